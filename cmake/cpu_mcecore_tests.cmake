# Tests of this area.

# ---- Host: the machine-check log's lock-free writers, its full state and
# the drain into a decoder; the source is the kernel's.
if(TOVIX_HOST_TESTS)
    add_executable(mce_log_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/mce/log_test.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/cpu/mcheck/mce-log.cpp)
    target_include_directories(mce_log_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(mce_log_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(mce_log_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" GTest::gtest
                          GTest::gtest_main)
    tovix_host_test_program(mce_log_host_tests)
endif()
