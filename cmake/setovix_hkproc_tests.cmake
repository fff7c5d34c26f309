# SETovix process, task, IPC and key hooks from user space, behind the
# test policy's loader (policy/setovix/test/proc.tp holds the domains):
# t_stx_proc for /proc/PID/attr, exec transitions and what they take
# away, signals and other task operations, limits, capabilities, the
# kernel log and module requests; t_stx_ipc for
# System V objects, messages and keys.  Enforcing and permissive in each
# boot; both on four CPUs as well.
set(stx_user_src ${CMAKE_SOURCE_DIR}/tests/user/setovix)
tovix_user_program(t_stx_proc SOURCES ${stx_user_src}/proc_test.cpp)
tovix_user_program(t_stx_ipc SOURCES ${stx_user_src}/ipc_test.cpp)
add_dependencies(setovix_user_archive user_t_stx_proc user_t_stx_ipc)
tovix_user_test(user.setovix.proc INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_proc" EXTRA --init-verdict)
tovix_user_test(user.setovix.proc.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_proc" EXTRA --init-verdict --smp 4)
tovix_user_test(user.setovix.ipc INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_ipc" EXTRA --init-verdict)
tovix_user_test(user.setovix.ipc.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_ipc" EXTRA --init-verdict --smp 4)
