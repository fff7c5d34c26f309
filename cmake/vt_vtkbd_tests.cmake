# ---- The keyboard and SysRq from user space (tests/user/vt): the
# /proc/sysrq-trigger writes and kernel.sysrq, with their errors.
tovix_user_program(t_kbd_sysrq SOURCES ${user_src}/vt/kbd_sysrq_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_vtkbd_user.list ${TOVIX_USER_DIR}/vt_vtkbd_user.list COPYONLY)
tovix_newc_archive(vt_vtkbd_user_archive ${TOVIX_USER_DIR}/vt_vtkbd_user.list
    ${TOVIX_USER_DIR}/vt_vtkbd_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_vtkbd_user_archive user_t_kbd_sysrq)
add_custom_target(vt_vtkbd_user_tests ALL DEPENDS vt_vtkbd_user_archive)
tovix_user_test(user.kbd_sysrq INITRD ${TOVIX_USER_DIR}/vt_vtkbd_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_kbd_sysrq" EXTRA --init-verdict)
