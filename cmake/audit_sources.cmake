# Auditing: the control plane and its netlink protocol, record buffers and
# delivery, rule lists, and (as they are built) system-call contexts,
# records and matching, watches and trees.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/audit/auditfilter.cpp
    kernel/audit/audit_pending.cpp
)
