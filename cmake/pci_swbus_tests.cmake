# Tests of this area.
# The software bus's BARs lie in RAM this reserve keeps from the page
# allocator; every suite of the software-bus boot relies on it.
list(APPEND TOVIX_SWB_APPEND "memmap=16M$0x0D000000")
list(APPEND TOVIX_SWB_SUITES swb_bus)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 5")
# The CompactPCI engine with the polled test controller over boards on the
# software bus.
tovix_module(cpci_test IMAGE vmtovix-test DIR ${TOVIX_SWB_MODULE_DIR} SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/cpci_test.cpp)
list(APPEND TOVIX_SWB_MODULES cpci_test)
list(APPEND TOVIX_SWB_SUITES swb_cpci)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 6")
