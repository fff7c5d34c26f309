# ---- System-call auditing: contexts, the records of a call, rule matching.
# The path arithmetic of collected names is portable (host tests).
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/audit/audit_path.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/audit/auditsc.cpp
    kernel/audit/audit_syscall_log.cpp
    kernel/audit/audit_match.cpp
)
list(APPEND TOVIX_HOST_SUPPORT_SOURCES
    tests/host/support/audit_host.cpp
)
# The matcher runs in the host tests over fixture tasks, contexts and names.
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/auditsc_test.cpp
    kernel/audit/audit_match.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/audit/auditsc_ktest.cpp
)
