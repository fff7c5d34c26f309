# The attribute calls' suite in a boot of its own, and again on four
# processors, where a list is replaced under RCU-mode checks.
set(xattr_append "${TOVIX_TEST_CONSOLE} ktest=xattr,shmem_xattr")
tovix_boot_test(kernel.xattr APPEND "${xattr_append}")
tovix_boot_test(kernel.xattr-smp4 SMP 4 APPEND "${xattr_append}")

# Attributes and access control lists from user space, on one processor
# and on four.
# Disk 0 of the test block driver starts as an empty tbfs on its first
# partition.
tovix_user_program(t_xattr SOURCES ${user_src}/xattr_test.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/xattr.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs1k mbr-extended ${TOVIX_USER_DIR}/xattr.img
    DEPENDS mkdiskimg)
configure_file(${CMAKE_SOURCE_DIR}/usr/xattr_user.list ${TOVIX_USER_DIR}/xattr_user.list COPYONLY)
tovix_newc_archive(xattr_user_archive ${TOVIX_USER_DIR}/xattr_user.list ${TOVIX_USER_DIR}/xattr_user.cpio.gz
    COMPRESS gzip)
add_dependencies(xattr_user_archive user_t_xattr)
add_custom_target(xattr_user_tests ALL DEPENDS xattr_user_archive ${TOVIX_USER_DIR}/xattr.img)
set(xattr_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_xattr tbd.nr=1 tbd.size_mb=4 tbd.image=/disk/xattr.img")
tovix_user_test(user.xattr INITRD ${TOVIX_USER_DIR}/xattr_user.cpio.gz
    APPEND "${xattr_user_append}" EXTRA --init-verdict)
tovix_user_test(user.xattr.smp4 INITRD ${TOVIX_USER_DIR}/xattr_user.cpio.gz
    APPEND "${xattr_user_append}" EXTRA --init-verdict --smp 4)
