# Tests of this area.
# The software bus's BARs lie in RAM this reserve keeps from the page
# allocator; every suite of the software-bus boot relies on it.
list(APPEND TOVIX_SWB_APPEND "memmap=16M$0x0D000000")
list(APPEND TOVIX_SWB_SUITES swb_bus)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 5")
