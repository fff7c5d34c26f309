# Auditing: the control plane and its netlink protocol, record buffers and
# delivery, rule lists, and (as they are built) system-call contexts,
# records and matching, watches and trees.
# The rule records are portable: the host tests parse them.
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/audit/auditfilter_parse.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/audit/audit.cpp
    kernel/audit/audit_buffer.cpp
    kernel/audit/auditfilter.cpp
    kernel/audit/kauditd.cpp
    kernel/audit/audit_pending.cpp
)
