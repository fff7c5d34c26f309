# The options parser and the header walks on the host, against stand-ins
# for the ICMPv6 error and the buffer release they call.
if(TOVIX_HOST_TESTS)
    add_executable(ipv6_exthdr_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_exthdr_host.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/ipv6_exthdr_host_tests.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(ipv6_exthdr_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(ipv6_exthdr_host_tests PRIVATE tovix_host_lib
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(ipv6_exthdr_host_tests)
endif()
# ---- IPv6 fragments from user space on lo, and the corked UDP datagram
# whose device drops its fragmentation offload between two sends.  On four
# CPUs as well, where lo's backlog, the reassembly timers and the memory
# counter's batches run on every CPU.
tovix_user_program(t_frag6 SOURCES ${user_src}/ipv6/frag_test.cpp)
tovix_user_test(user.frag6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_frag6" EXTRA --init-verdict)
tovix_user_test(user.frag6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_frag6" EXTRA --init-verdict --smp 4)
# The "frag6" kernel suite runs in the ktest=all boots: fragments leaving
# B, an unfragmentable part against a small route, and one datagram's
# fragments received on every CPU at once (the four-CPU boot; alone:
# ktest=frag6).
