# ---- The level-41 options and sendmsg control messages from user space
# on ICMPv6 raw sockets: values read back, short, huge, negative lengths
# and unmapped buffers, malformed control messages, flow-label leases with
# headers, a mapped TCP socket converted to IPv4, datagram connect, the
# control messages of recvmsg, options of stream sockets, an ICMPv6 error on
# the error queue, an unprivileged user; on four CPUs as well.
tovix_user_program(t_sockopt6 SOURCES ${user_src}/ipv6/sockopt_test.cpp)
add_dependencies(ipv6_user_archive user_t_sockopt6)
tovix_user_test(user.sockopt6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sockopt6" EXTRA --init-verdict)
tovix_user_test(user.sockopt6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_sockopt6" EXTRA --init-verdict --smp 4)
