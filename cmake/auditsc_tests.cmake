# ---- System-call audit contexts: the "auditsc" kernel suite, on one CPU
# and on four.
foreach(variant "kernel.auditsc;1" "kernel.auditsc-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ktest=auditsc")
endforeach()

# The records of audited calls read by a daemon of our own
# (tests/user/audit_sc_test.cpp), as /init's stand-in, on one CPU and on
# four (where four writers feed kauditd at once).
tovix_user_program(t_auditsc SOURCES ${user_src}/audit_sc_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/auditsc_user.list ${TOVIX_USER_DIR}/auditsc_user.list COPYONLY)
tovix_newc_archive(auditsc_user_archive ${TOVIX_USER_DIR}/auditsc_user.list
    ${TOVIX_USER_DIR}/auditsc_user.cpio.gz COMPRESS gzip)
add_dependencies(auditsc_user_archive user_t_auditsc)
add_custom_target(auditsc_user_tests ALL DEPENDS auditsc_user_archive)
foreach(variant "user.auditsc;1" "user.auditsc-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_user_test(${name} INITRD ${TOVIX_USER_DIR}/auditsc_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_auditsc" EXTRA --init-verdict --smp ${smp})
endforeach()
