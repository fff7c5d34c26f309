# SETovix superblock, inode and file hook tests: the "setovix_fs" kernel
# suite runs in the kernel.setovix boots (listed in
# setovix_hkfs_sources.cmake); the file checks from user space run in the
# SETovix user archive behind t_stx_init, enforcing and permissive in one
# boot, at one and four CPUs.
tovix_user_program(t_stx_files SOURCES ${user_src}/setovix/files_test.cpp)
add_dependencies(setovix_user_archive user_t_stx_files)
tovix_user_test(user.setovix.files INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_files" EXTRA --init-verdict)
tovix_user_test(user.setovix.files.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_files" EXTRA --init-verdict --smp 4)
