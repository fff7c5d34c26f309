# Tests of this area.

# ---- The VIA and ATI chipset drivers on the software bus (suite
# swb_agpchips of the one software-bus boot, kernel.swbus and
# kernel.swbus.smp4).
list(APPEND TOVIX_SWB_SUITES swb_agpchips)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 4")
