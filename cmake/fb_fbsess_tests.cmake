# Tests of this area: the frame-buffer console as a user sees it.

# ---- Host tools.  fb-screendump.py checks a graphics-mode screen dump
# against a rendering of /dev/vcsaN; fbfont writes the kernel's built-in
# fonts (lib/fonts, compiled for the host) as CON_FONT_OP get reports
# them, for the sessions to compare and render with.
add_test(NAME host.fb-screendump COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-fb-screendump.py)
set_tests_properties(host.fb-screendump PROPERTIES LABELS host TIMEOUT 300)
add_executable(fbfont ${CMAKE_SOURCE_DIR}/tools/fbfont/fbfont.cpp
    ${CMAKE_SOURCE_DIR}/lib/fonts/font_8x8.cpp ${CMAKE_SOURCE_DIR}/lib/fonts/font_8x16.cpp)
target_include_directories(fbfont PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(fbfont PRIVATE TOVIX_HOST=1)
target_compile_options(fbfont PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)

# ---- The console on test frame buffers of 8, 16 and 24 bits per pixel
# (the test image's tfb boot option), compared from user space with a
# rendering of /dev/vcsa2.
tovix_user_program(t_fbtfb SOURCES ${user_src}/fb/sess/tfb_console_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fb_fbsess_user.list ${TOVIX_USER_DIR}/fb_fbsess_user.list COPYONLY)
tovix_newc_archive(fb_fbsess_user_archive ${TOVIX_USER_DIR}/fb_fbsess_user.list
    ${TOVIX_USER_DIR}/fb_fbsess_user.cpio.gz COMPRESS gzip)
add_dependencies(fb_fbsess_user_archive user_t_fbtfb)
add_custom_target(fb_fbsess_user_tests ALL DEPENDS fb_fbsess_user_archive)
tovix_user_test(user.fb.tfb-console INITRD ${TOVIX_USER_DIR}/fb_fbsess_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} tfb=640x480x8 tfb=640x480x16 tfb=640x480x24 rdinit=/bin/t_fbtfb"
    EXTRA --init-verdict)

# ---- Headless sessions (tests/user/fb/sess/fb_sessions.py): the busybox
# archive with the drawing program, on a machine whose hand-off set a
# graphics mode, the kernel's messages on the console too.
tovix_user_program(fbgrad SOURCES ${user_src}/fb/sess/fbgrad.cpp)
file(READ ${TOVIX_BUSYBOX_ARCHIVE_DIR}/busybox.list fb_sess_list)
string(APPEND fb_sess_list "# The frame-buffer sessions' drawing program.\n"
    "file sbin/fbgrad ../user/fbgrad 0755 0 0 0\n")
file(CONFIGURE OUTPUT ${TOVIX_BUSYBOX_ARCHIVE_DIR}/fb-sess.list CONTENT "${fb_sess_list}" @ONLY)
set(TOVIX_FB_SESS_ARCHIVE ${TOVIX_BUSYBOX_ARCHIVE_DIR}/fb-sess.cpio.gz)
tovix_newc_archive(fb_sess_archive ${TOVIX_BUSYBOX_ARCHIVE_DIR}/fb-sess.list ${TOVIX_FB_SESS_ARCHIVE}
    COMPRESS gzip)
add_dependencies(fb_sess_archive busybox_archive user_fbgrad)
add_custom_target(fb_sessions ALL DEPENDS fb_sess_archive fbfont)

set(fb_sess_env "TOVIX_FBFONT=$<TARGET_FILE:fbfont>")
set(fb_sess_console "console=tty0 ${TOVIX_PLAIN_CONSOLE}")
# (name, script, boot options, CPUs)
foreach(session
        "fb.smp1|fb|handoff.video=1024x768x32|1"
        "fb.smp4|fb|handoff.video=1024x768x32|4"
        "fb-rotate2|fb-rotate2|handoff.video=1024x768x32 fbcon=rotate:2|1"
        "fb-font8|fb-font8|handoff.video=1024x768x32 fbcon=font:VGA8x8|1"
        "fb-8bpp|fb-8bpp|handoff.video=1024x768x8|1")
    string(REPLACE "|" ";" parts "${session}")
    list(GET parts 0 name)
    list(GET parts 1 script)
    list(GET parts 2 options)
    list(GET parts 3 smp)
    add_test(NAME real.session.${name}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_FB_SESS_ARCHIVE}
                --append "${options} ${fb_sess_console}" --script ${script}
                --smp ${smp} --step-timeout 180)
    set_tests_properties(real.session.${name} PROPERTIES LABELS real TIMEOUT 1800
        ENVIRONMENT "${fb_sess_env}")
endforeach()
# The distribution's fbset and con2fbmap from the real-programs archive,
# booted as make run boots it.
add_test(NAME real.session.fb-real
    COMMAND ${TOVIX_SESSION} --make-run --make-var BUILD=${CMAKE_BINARY_DIR} --make-var ARCHIVE=real
            --make-var NET=none "--make-var=APPEND=handoff.video=1024x768x32 console=tty0"
            --script fb-real --greeting "^dash on ttyS0" --step-timeout 120)
set_tests_properties(real.session.fb-real PROPERTIES LABELS real TIMEOUT 1800)
