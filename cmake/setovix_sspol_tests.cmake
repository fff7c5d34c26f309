# Host tests of the SETovix policy reader and writer: compiled images of
# every version written back byte for byte, hostile images refused without
# a leak (its own program, under AddressSanitizer like the others).
if(TOVIX_HOST_TESTS)
    add_executable(setovix_sspol_host_tests ${CMAKE_SOURCE_DIR}/tests/host/setovix_sspol_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(setovix_sspol_host_tests PRIVATE tovix_host_lib setovix_polc GTest::gtest
        GTest::gtest_main)
    # The shipped policy is compiled from its sources (a path define on the
    # one source only: on the target it would make every object differ).
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/setovix_sspol_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS SETOVIX_POLICY_DIR="${CMAKE_SOURCE_DIR}/policy/setovix")
    tovix_host_test_program(setovix_sspol_host_tests)
endif()
