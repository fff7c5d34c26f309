# ---- Auditing.  The "audit" suite, in a boot without the boot option and
# in one with "audit=1" (records kept for a later daemon), on one CPU and
# on four: mode 1 reports a loss on the console, mode 0 never does, and a
# daemon whose socket closed is reported once.
set(audit_no_daemon "audit: \\*NO\\* daemon at audit_pid=2147479552")
# Each boot's options and the line that shows them parsed.
foreach(variant "kernel.audit;1;audit_backlog_limit=0x40;audit: audit_backlog_limit: 64"
                "kernel.audit-smp4;4;audit_backlog_limit=64;audit: initializing netlink subsys \\(disabled\\)"
                "kernel.audit-on;1;audit=1;audit: enabled \\(after initialization\\)"
                "kernel.audit-on-smp4;4;audit=1;audit: initializing netlink subsys \\(enabled\\)")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    list(GET variant 2 option)
    list(GET variant 3 parsed)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ${option} ktest=audit"
        EXPECT "${parsed}" "audit: ktest failure mode one" "${audit_no_daemon}"
        REJECT "audit: ktest failure mode zero" "audit: ktest failure mode two"
               "${audit_no_daemon}(.|\n)*${audit_no_daemon}" "ktest-event-end")
endforeach()

# The boot option "audit=0": the line saying so, and no record at all.
tovix_boot_test(kernel.audit-off APPEND "${TOVIX_TEST_CONSOLE} audit=0 ktest=libmisc"
    EXPECT "audit: disabled \\(until reboot\\)"
    REJECT "audit: initializing netlink subsys" "audit: type=")

# The protocol from user space (tests/user/audit_test.cpp) as /init's
# stand-in, on one CPU and on four.
tovix_user_program(t_audit SOURCES ${user_src}/audit_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/audit_user.list ${TOVIX_USER_DIR}/audit_user.list COPYONLY)
tovix_newc_archive(audit_user_archive ${TOVIX_USER_DIR}/audit_user.list ${TOVIX_USER_DIR}/audit_user.cpio.gz
    COMPRESS gzip)
add_dependencies(audit_user_archive user_t_audit)
add_custom_target(audit_user_tests ALL DEPENDS audit_user_archive)
foreach(variant "user.audit;1" "user.audit-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_user_test(${name} INITRD ${TOVIX_USER_DIR}/audit_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_audit" EXTRA --init-verdict --smp ${smp})
endforeach()

# A refused symlink follow (the fs_lookup suite's protected_symlinks case)
# leaves its 1702 record and the PATH record of the link.
tovix_boot_test(kernel.audit-link-denied APPEND "${TOVIX_TEST_CONSOLE} ktest=fs_lookup"
    EXPECT "audit: type=1702 audit\\([0-9]+\\.[0-9]{3}:[0-9]+\\): op=follow_link ppid=0 pid=1 auid=4294967295 uid=0 gid=0 euid=0 suid=0 fsuid=1000 egid=0 sgid=0 fsgid=0 tty=\\(none\\) ses=4294967295 comm=\"swapper/0\" exe=\\(null\\) res=0"
           "audit: type=1302 audit\\([0-9.]+:[0-9]+\\): item=0 name=\"/tmp/evil\" inode=[0-9]+ dev=00:[0-9a-f]+ mode=0120777 ouid=3000 ogid=0 rdev=00:00 nametype=NORMAL")
