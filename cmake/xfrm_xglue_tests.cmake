# IPsec glue tests: the suite xfrm_glue (tests/kernel/xfrm/glue_ktest.cpp)
# runs in the whole-suite boots, kernel.all and kernel.all.smp4.
# ---- The IPv6 order of templates and states on the host.
if(TOVIX_HOST_TESTS)
    add_executable(xfrm_glue_host_tests ${CMAKE_SOURCE_DIR}/tests/host/xfrm_glue_test.cpp)
    target_include_directories(xfrm_glue_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host ${CMAKE_SOURCE_DIR}/tests/host/support)
    target_link_libraries(xfrm_glue_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(xfrm_glue_host_tests)
endif()
