# ---- UDP over IPv6 on the host: the secondary-chain hash of mapped
# addresses against IPv4's, the local-address overlap table, and the
# receive checksum set-up over UDP-Lite coverages (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_udp_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_udp_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_udp_host.cpp)
    target_include_directories(ipv6_udp_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(ipv6_udp_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_udp_host_tests)
endif()
# ---- UDP and UDP-Lite over IPv6 from user space on lo: datagrams over ::1
# and to ::, the dual-stack paths, the bind overlap rule, the send errors,
# corking, port unreachable, UDP-Lite coverages and /proc/net/udp6 and
# udplite6; on four CPUs as well, where lo's backlog runs on every CPU.
tovix_user_program(t_udp6 SOURCES ${user_src}/ipv6/udp_test.cpp)
add_dependencies(ipv6_user_archive user_t_udp6 kmod_dummy_test)
tovix_user_test(user.ipv6.udp INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_udp6" EXTRA --init-verdict)
tovix_user_test(user.ipv6.udp.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_udp6" EXTRA --init-verdict --smp 4)
# ---- Raw IPv6 sockets from user space on lo: echo with the type filter,
# the filter and checksum options, checksum offsets, the zero-checksum
# rule of UDP-protocol sockets, bind, header inclusion and /proc/net/raw6.
tovix_user_program(t_raw6 SOURCES ${user_src}/ipv6/raw_test.cpp)
add_dependencies(ipv6_user_archive user_t_raw6)
tovix_user_test(user.ipv6.raw INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_raw6" EXTRA --init-verdict)
