# ---- Console driver binding and switching in the kernel
# (tests/kernel/vt/vtbind_ktest.cpp): the "vtbind" suite runs in the
# whole-suite boots.

# ---- From user space (tests/user/vt): t_vtioctl's console requests on the
# console driver the boot has; once on the VGA text console and once with
# -vga none on the dummy console.
tovix_user_program(t_vtioctl SOURCES ${user_src}/vt/vt_ioctl_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_vtbind_user.list ${TOVIX_USER_DIR}/vt_vtbind_user.list COPYONLY)
tovix_newc_archive(vt_vtbind_user_archive ${TOVIX_USER_DIR}/vt_vtbind_user.list
    ${TOVIX_USER_DIR}/vt_vtbind_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_vtbind_user_archive user_t_vtioctl)
add_custom_target(vt_vtbind_user_tests ALL DEPENDS vt_vtbind_user_archive)
tovix_user_test(user.vtioctl INITRD ${TOVIX_USER_DIR}/vt_vtbind_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} consoleblank=0 rdinit=/bin/t_vtioctl" EXTRA --init-verdict)
tovix_user_test(user.vtioctl.dummy INITRD ${TOVIX_USER_DIR}/vt_vtbind_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} consoleblank=0 rdinit=/bin/t_vtioctl" EXTRA --init-verdict --qemu-arg=-vga --qemu-arg=none)
