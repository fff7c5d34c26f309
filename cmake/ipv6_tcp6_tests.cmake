# ---- TCP over IPv6 on the host: the SYN-cookie arithmetic of IPv6
# listeners (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(tcp6_host_tests ${CMAKE_SOURCE_DIR}/tests/host/tcp6_syncookie_test.cpp)
    target_include_directories(tcp6_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(tcp6_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(tcp6_host_tests)
endif()
# ---- TCP over IPv6 from a program on lo (tests/user/ipv6/tcp6_test.cpp):
# connect to ::, mapped connects, dual-stack and IPv6-only listeners, the
# signature option's bad input and /proc/net/tcp6; also on four CPUs.
tovix_user_program(t_tcp6 SOURCES ${user_src}/ipv6/tcp6_test.cpp)
add_dependencies(ipv6_user_archive user_t_tcp6)
tovix_user_test(user.ipv6.tcp6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp6" EXTRA --init-verdict)
tovix_user_test(user.ipv6.tcp6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp6" EXTRA --init-verdict --smp 4)
