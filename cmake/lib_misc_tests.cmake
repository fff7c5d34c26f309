# ---- The small library services (cmake/lib_misc_sources.cmake)

# The fonts in lib/fonts are what tools/vgafont.py makes of the installed
# SeaBIOS VGA image; the tool's search, on images built around the tables.
add_test(NAME host.vgafont COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/vgafont.py --check)
add_test(NAME host.vgafont-search COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-vgafont.py)
set_tests_properties(host.vgafont host.vgafont-search PROPERTIES LABELS host)

# Another task's system call, the single-threaded test, UUIDs and the
# audit classifiers; the read-write semaphore's stubs and wake-up rule.
# The audit classes register with the rule lists at start-up.
foreach(variant "kernel.libmisc;1" "kernel.libmisc-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} APPEND "${TOVIX_TEST_CONSOLE} ktest=libmisc,rwsem_stubs"
        REJECT "not built: task_current_syscall" "not built: audit_register_class")
endforeach()

# /proc/PID/syscall from user space (tests/user/proc_syscall_test.cpp),
# as /init's stand-in, on one CPU and on four.
tovix_user_program(t_pidsyscall SOURCES ${user_src}/proc_syscall_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/proc_syscall_user.list ${TOVIX_USER_DIR}/proc_syscall_user.list COPYONLY)
tovix_newc_archive(proc_syscall_user_archive ${TOVIX_USER_DIR}/proc_syscall_user.list
    ${TOVIX_USER_DIR}/proc_syscall_user.cpio.gz COMPRESS gzip)
add_dependencies(proc_syscall_user_archive user_t_pidsyscall)
add_custom_target(proc_syscall_user_tests ALL DEPENDS proc_syscall_user_archive)
foreach(variant "user.proc.syscall;1" "user.proc.syscall-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_user_test(${name} INITRD ${TOVIX_USER_DIR}/proc_syscall_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pidsyscall" EXTRA --init-verdict --smp ${smp})
endforeach()
