# ---- IPv6 routing.
# The routing code calls the IPv6 family, addresses, neighbour table and
# route configuration of the same issue: until those link into the images
# it is compiled here on its own, with the kernel's flags.
tovix_kernel_object_library(ipv6_fib6_objs ${TOVIX_IPV6_FIB6_SOURCES})

# The tree engine on the host (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(fib6_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/fib6_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/ip6_fib_tree.cpp)
    target_link_libraries(fib6_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fib6_host_tests)
endif()
