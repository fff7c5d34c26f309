# Dynamic debug.  The kernel suite in a boot of its own: its boot options
# are the queries it checks were run ("ddebug_query=" also leaves its two
# lines in the log), and it counts every descriptor of the image, so no
# module may be loaded.  Then the control file from user space: t_ddebug
# alone as the first program (it rides in the user-test archive but is not
# one of /init's programs: it changes flags the others' messages follow).
tovix_boot_test(kernel.dynamic_debug
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dynamic_debug ddebug_query=\"func ddebug_ktest_boot_site +p\" dynamic_debug_ktest.dyndbg=\"func ddebug_ktest_dyndbg_site +pf\""
    EXPECT "ddebug_query param name is deprecated, change it to dyndbg" "\\b1 changes by ddebug_query"
    REJECT "not built: dynamic debug" "_ddebug table is empty")

tovix_user_program(t_ddebug SOURCES ${user_src}/ddebug_test.cpp)
add_dependencies(user_archive user_t_ddebug)
tovix_user_test(user.ddebug INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ddebug" EXTRA --init-verdict --reject-output "not built: dynamic debug")

# A "ddebug_query=" of 1024 characters or more is refused whole.
string(REPEAT "x" 1100 long_name)
tovix_boot_test(kernel.dynamic_debug.query-too-large
    APPEND "${TOVIX_TEST_CONSOLE} ktest=kobject ddebug_query=\"func ${long_name} +p\""
    EXPECT "ddebug boot param string too large"
    REJECT "ddebug_query param name is deprecated" "changes by ddebug_query" "Invalid ddebug boot param")
