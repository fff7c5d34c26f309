# Tests of this area.

# ---- The AGP core on the software bus (suite swb_agp of the one
# software-bus boot, kernel.swbus and kernel.swbus.smp4).
list(APPEND TOVIX_SWB_SUITES swb_agp)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 8")
