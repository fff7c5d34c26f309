# ---- The memory controller's events: the pressure and threshold
# arithmetic on the host.
if(TOVIX_HOST_TESTS)
    add_executable(memcg_ev_host_tests ${CMAKE_SOURCE_DIR}/tests/host/memcg_ev_test.cpp)
    target_link_libraries(memcg_ev_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(memcg_ev_host_tests)
endif()
