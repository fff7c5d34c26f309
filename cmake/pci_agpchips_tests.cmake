# Tests of this area.

# ---- The VIA, ATI, AMD K7 and Efficeon chipset drivers on the software bus (suite
# swb_agpchips of the one software-bus boot, kernel.swbus and
# kernel.swbus.smp4).
list(APPEND TOVIX_SWB_SUITES swb_agpchips)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 6")

# ---- The other chipset programmes on made-up functions: a program of its
# own, since the AGP core, the PCI core's lookups and the register windows
# are stood in for here.
if(TOVIX_HOST_TESTS)
    add_executable(agpchips_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/agpchips/chipsets_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/agpchips/agpchips_fakes.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/twolevel-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/ali-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/ati-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/amd-k7-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/amd64-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/efficeon-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/nvidia-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/sis-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/sworks-agp.cpp
        ${CMAKE_SOURCE_DIR}/drivers/char/agp/via-agp.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(agpchips_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" GTest::gtest GTest::gtest_main)
    # Pages for the tables come from the host heap, and device messages
    # name the made-up function.
    target_link_options(agpchips_host_tests PRIVATE -Wl,--wrap=get_zeroed_page -Wl,--wrap=free_pages
        -Wl,--wrap=_dev_info -Wl,--wrap=dev_err)
    tovix_host_test_program(agpchips_host_tests)
endif()
