# ---- The IPv6 core on the host: the address classification and the walk
# to a fragment header's place (its own program).
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_core_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_core_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/addr_type.cpp
        ${CMAKE_SOURCE_DIR}/net/ipv6/ipv6_wire.cpp)
    target_include_directories(ipv6_core_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(ipv6_core_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_core_host_tests)
endif()
# ---- IPv6 receive from user space on lo: crafted packets through a
# packet socket with their answers and /proc/net/snmp6 counters, and the
# family's socket answers; on four CPUs as well, where lo's backlog and
# the counters' per-CPU blocks run on every CPU; and a boot with
# "ipv6.disable=1", where the family is never registered.
tovix_user_program(t_rx6 SOURCES ${user_src}/ipv6/rx_test.cpp)
tovix_user_test(user.ipv6.rx INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rx6" EXTRA --init-verdict)
tovix_user_test(user.ipv6.rx.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rx6" EXTRA --init-verdict --smp 4)
tovix_user_test(user.ipv6.disabled INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rx6 ipv6.disable=1" EXTRA --init-verdict)
# IPv6 forwarding between two test Ethernet devices (hop limits, the
# forwarding MTU, a packet back out of its arrival link, the source's
# scope) is the "ip6fwd" kernel suite, listed with the core's sources: it
# runs in the ktest=all boots, the four-CPU one included (alone:
# ktest=ip6fwd).
