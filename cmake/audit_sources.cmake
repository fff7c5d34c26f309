# Auditing: the control plane and its netlink protocol, record buffers and
# delivery, rule lists, and (as they are built) system-call contexts,
# records and matching, watches and trees.
# The rule records and the record text are portable: the host tests parse
# rules and write text.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/audit/auditfilter_parse.cpp
    kernel/audit/audit_text.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/audit_test.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/audit/audit.cpp
    kernel/audit/audit_buffer.cpp
    kernel/audit/auditfilter.cpp
    kernel/audit/kauditd.cpp
)
# The record path in the kernel: backlog, rate limit, hold queue, failure
# modes, delivery to a daemon socket and its disappearance.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/audit/audit_ktest.cpp
)
# Watches and directory trees: rules bound to inodes through notification
# marks (their suite boots alone, cmake/audit_fs_tests.cmake).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/audit/audit_tree.cpp
    kernel/audit/audit_watch.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/audit/audit_fs_ktest.cpp
)
