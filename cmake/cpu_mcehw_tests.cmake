# Tests of this area.
# ---- Host: the machine-check hardware helpers' arithmetic from the
# kernel's own header: the severity rules, the corrected-error interrupt's
# storm machine and bank claim, the AMD threshold block programming and
# the thermal report limits, over recorded register values and a fake
# tick count.
if(TOVIX_HOST_TESTS)
    add_executable(mcehw_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/mce/severity_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/mce/cmci_storm_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/mce/threshold_block_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/mce/therm_throt_test.cpp)
    target_compile_features(mcehw_host_tests PRIVATE cxx_std_20)
    target_link_libraries(mcehw_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(mcehw_host_tests)
endif()
