# ---- Console maps on the host (program host_consolemap): the same
# drivers/tty/vt/consolemap.cpp as the kernel, seeing a console record
# of just the fields it reads (tests/host/vt/consolemap_shadow) and a
# console table of the test's own.
if(TARGET tovix_host_lib)
    add_executable(host_consolemap
        ${CMAKE_SOURCE_DIR}/drivers/tty/vt/consolemap.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_host.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(host_consolemap BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_shadow)
    target_link_libraries(host_consolemap PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(host_consolemap)
endif()

# ---- From user space: sel_test (tests/user/vt/sel_test.cpp), selection
# requests by table with their errors, paste into a reader that is not
# reading, and a new selection made while a paste waits; sel_vcs_test
# (tests/user/vt/sel_vcs_test.cpp), /dev/vcs and /dev/vcsa with a console
# released under an open file, on the VGA console and on the dummy one.
tovix_user_program(sel_test SOURCES ${user_src}/vt/sel_test.cpp)
tovix_user_program(sel_vcs_test SOURCES ${user_src}/vt/sel_vcs_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/vt_vtsel_user.list ${TOVIX_USER_DIR}/vt_vtsel_user.list COPYONLY)
tovix_newc_archive(vt_vtsel_user_archive ${TOVIX_USER_DIR}/vt_vtsel_user.list
    ${TOVIX_USER_DIR}/vt_vtsel_user.cpio.gz COMPRESS gzip)
add_dependencies(vt_vtsel_user_archive user_sel_test user_sel_vcs_test)
add_custom_target(vt_vtsel_user_tests ALL DEPENDS vt_vtsel_user_archive)
# ttyS0 is named as the console: without it the console core's tty0
# would take the kernel messages, and the verdict with them.
tovix_user_test(user.vtsel.sel INITRD ${TOVIX_USER_DIR}/vt_vtsel_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/sel_test" EXTRA --init-verdict)
tovix_user_test(user.vtsel.sel.smp4 INITRD ${TOVIX_USER_DIR}/vt_vtsel_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/sel_test" EXTRA --init-verdict --smp 4)
tovix_user_test(user.vtsel.vcs INITRD ${TOVIX_USER_DIR}/vt_vtsel_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/sel_vcs_test" EXTRA --init-verdict)
tovix_user_test(user.vtsel.vcs.dummy INITRD ${TOVIX_USER_DIR}/vt_vtsel_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/sel_vcs_test" EXTRA --init-verdict --qemu-arg=-vga --qemu-arg=none)
