# ---- IPv6 routing: the tree engine on the host (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(fib6_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/fib6_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/ip6_fib_tree.cpp)
    target_link_libraries(fib6_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fib6_host_tests)
endif()

# Route selection and maintenance in the kernel are the "route6" suite of
# the ktest=all boots; the four-CPU one has the lookups racing route
# changes (alone: ktest=route6).
