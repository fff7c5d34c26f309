# Tests of this area.
# The core's kernel suite (its source is listed with the sources) runs in
# the frame buffers' shared boot.
list(APPEND TOVIX_FB_SUITES fb_core)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 15")

# Colour maps and the drawing helpers on the host, against the host's user
# copies (with a faulting range) and a stand-in for the frame buffer lock.
if(TOVIX_HOST_TESTS)
    add_executable(fbcore_host_tests
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/fbcmap.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/fbmem_helpers.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbcore_cmap_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_link_libraries(fbcore_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fbcore_host_tests)
endif()

# /dev/fbN, its requests and the class device's files from user space
# (tests/user/fb/core): the firmware frame buffer of a 1024x768x32 mode
# beside a 640x480x16 test frame buffer with room to pan.
tovix_user_program(t_fbcore SOURCES ${user_src}/fb/core/fbcore_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fb_fbcore_user.list ${TOVIX_USER_DIR}/fb_fbcore_user.list COPYONLY)
tovix_newc_archive(fb_fbcore_user_archive ${TOVIX_USER_DIR}/fb_fbcore_user.list
    ${TOVIX_USER_DIR}/fb_fbcore_user.cpio.gz COMPRESS gzip)
add_dependencies(fb_fbcore_user_archive user_t_fbcore)
add_custom_target(fb_fbcore_user_tests ALL DEPENDS fb_fbcore_user_archive)
tovix_user_test(user.fbcore INITRD ${TOVIX_USER_DIR}/fb_fbcore_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 tfb=640x480x16,virt=640x960,ypan rdinit=/bin/t_fbcore"
    EXTRA --init-verdict)

# stress-ng's device stressor on /dev/fb0 (usr/real-programs/tests/
# stress-ng-fb.sh), in a boot with a frame buffer.
tovix_user_test(real.fbcore.stress-ng LABEL real TIMEOUT 900 INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 tfb=640x480x16 real_only=stress-ng-fb.sh real_verbose=1"
    EXTRA --init-verdict --memory 512M --tail 80 --reject-output "segfault at"
          --expect-output "real: ok stress-ng-fb.sh" --expect-output "ok fb0 exercised")
