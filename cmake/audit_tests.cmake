# ---- Auditing.  The "audit" suite, in a boot without the boot option and
# in one with "audit=1" (records kept for a later daemon), on one CPU and
# on four: mode 1 reports a loss on the console, mode 0 never does, and a
# daemon whose socket closed is reported once.
set(audit_no_daemon "audit: \\*NO\\* daemon at audit_pid=2147479552")
foreach(variant "kernel.audit;1;audit_backlog_limit=64" "kernel.audit-smp4;4;audit_backlog_limit=64"
                "kernel.audit-on;1;audit=1" "kernel.audit-on-smp4;4;audit=1")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    list(GET variant 2 option)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ${option} ktest=audit"
        EXPECT "audit: ktest failure mode one" "${audit_no_daemon}"
        REJECT "audit: ktest failure mode zero" "audit: ktest failure mode two"
               "${audit_no_daemon}(.|\n)*${audit_no_daemon}" "ktest-event-end")
endforeach()

# The boot option "audit=0": the line saying so, and no record at all.
tovix_boot_test(kernel.audit-off APPEND "${TOVIX_TEST_CONSOLE} audit=0 ktest=libmisc"
    EXPECT "audit: disabled \\(until reboot\\)"
    REJECT "audit: initializing netlink subsys" "audit: type=")
