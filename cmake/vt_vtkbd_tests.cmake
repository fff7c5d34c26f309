# ---- The keyboard and SysRq from user space (tests/user/vt), one archive:
# t_kbd_sysrq, the /proc/sysrq-trigger writes, kernel.sysrq and the reset
# combination's parameters with their errors; t_kbd_ioctl, the console
# keyboard requests on tty1 (registered once the console core and the
# console requests are in the tree).
tovix_user_program(t_kbd_sysrq SOURCES ${user_src}/vt/kbd_sysrq_test.cpp)
tovix_user_program(t_kbd_ioctl SOURCES ${user_src}/vt/kbd_ioctl_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_vtkbd_user.list ${TOVIX_USER_DIR}/vt_vtkbd_user.list COPYONLY)
tovix_newc_archive(vt_vtkbd_user_archive ${TOVIX_USER_DIR}/vt_vtkbd_user.list
    ${TOVIX_USER_DIR}/vt_vtkbd_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_vtkbd_user_archive user_t_kbd_sysrq user_t_kbd_ioctl)
add_custom_target(vt_vtkbd_user_tests ALL DEPENDS vt_vtkbd_user_archive)
tovix_user_test(user.kbd_sysrq INITRD ${TOVIX_USER_DIR}/vt_vtkbd_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_kbd_sysrq" EXTRA --init-verdict)
tovix_user_test(user.kbd_ioctl INITRD ${TOVIX_USER_DIR}/vt_vtkbd_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} consoleblank=0 rdinit=/bin/t_kbd_ioctl" EXTRA --init-verdict)
