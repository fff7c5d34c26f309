# Tests of this area.
# The software bus's BARs lie in RAM this reserve keeps from the page
# allocator; every suite of the software-bus boot relies on it.
list(APPEND TOVIX_SWB_APPEND "memmap=64M$0x0A000000")
list(APPEND TOVIX_SWB_SUITES swb_bus)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 5")
# The CompactPCI engine with the polled test controller over boards on the
# software bus.
tovix_module(cpci_test IMAGE vmtovix-test DIR ${TOVIX_SWB_MODULE_DIR} SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/cpci_test.cpp)
list(APPEND TOVIX_SWB_MODULES cpci_test)
list(APPEND TOVIX_SWB_SUITES swb_cpci)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 9")
# The O2 Micro programmes on a made-up function.  A program of its own: it
# brings the configuration accessors, which the PCI tests linked into
# host_tests define differently.
if(TOVIX_HOST_TESTS)
    add_executable(o2micro_host_tests ${CMAKE_SOURCE_DIR}/drivers/mmc/host/sdhci-pci-o2micro.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/o2micro/o2micro_test.cpp)
    target_include_directories(o2micro_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/host)
    target_compile_definitions(o2micro_host_tests PRIVATE TOVIX_HOST=1)
    target_compile_options(o2micro_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(o2micro_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(o2micro_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(o2micro_host_tests)
endif()
