# ---- Watch and directory-tree rules on tmpfs mounts (the "audit_fs"
# suite).  A boot of its own with "audit=1": the suite reads the records
# it causes from the queue that keeps them for a daemon, which never
# registers there.
set(audit_fs_append "${TOVIX_TEST_CONSOLE} audit=1 ktest=audit_fs")
tovix_boot_test(kernel.audit_fs APPEND "${audit_fs_append}")
tovix_boot_test(kernel.audit_fs.smp4 SMP 4 APPEND "${audit_fs_append}")

# ---- Terminal input auditing on a pseudo-terminal pair, read back by the
# program as the registered audit daemon; on one CPU and on four (the
# reader, the writer side and the delivery thread then run at once).
tovix_user_program(t_ttyaudit SOURCES ${user_src}/tty_audit_test.cpp)
# Watch rules met by system calls, in the same archive and boots.
tovix_user_program(t_auditwatch SOURCES ${user_src}/audit_watch_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/tty_audit_user.list ${TOVIX_USER_DIR}/tty_audit_user.list COPYONLY)
tovix_newc_archive(tty_audit_user_archive ${TOVIX_USER_DIR}/tty_audit_user.list
    ${TOVIX_USER_DIR}/tty_audit_user.cpio.gz COMPRESS gzip)
add_dependencies(tty_audit_user_archive user_t_ttyaudit user_t_auditwatch)
add_custom_target(tty_audit_user_tests ALL DEPENDS tty_audit_user_archive)
tovix_user_test(user.audit_watch INITRD ${TOVIX_USER_DIR}/tty_audit_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_auditwatch" EXTRA --init-verdict)
tovix_user_test(user.audit_watch.smp4 INITRD ${TOVIX_USER_DIR}/tty_audit_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_auditwatch" EXTRA --init-verdict --smp 4)
tovix_user_test(user.tty_audit INITRD ${TOVIX_USER_DIR}/tty_audit_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ttyaudit" EXTRA --init-verdict)
tovix_user_test(user.tty_audit.smp4 INITRD ${TOVIX_USER_DIR}/tty_audit_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ttyaudit" EXTRA --init-verdict --smp 4)
