# Netlink: the attribute and message codec (portable: the host tests run
# it), the sockets with their dumps and acknowledgements, and the kernel
# and user tests of both.
list(APPEND TOVIX_PORTABLE_SOURCES
    lib/nlattr.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/nlattr_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    net/netlink/af_netlink.cpp
    net/netlink/netlink_dump.cpp
    net/netlink/netlink_proc.cpp
)
# The netlink test protocol (protocol 31, test images only) that the user
# tests drive the kernel side through, and the "netlink" suite of the
# kernel-only interfaces.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/netlink_test_proto.cpp
    tests/kernel/net/netlink_ktest.cpp
)
