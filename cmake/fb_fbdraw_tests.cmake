# Tests of this area.
# ---- Host: the packed-pixel drawing at every depth against a plain pixel
# writer, and the rotation of console glyphs; the sources are the kernel's.
if(TOVIX_HOST_TESTS)
    add_executable(fbdraw_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbdraw_cfb_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbdraw_host_log.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/cfbfillrect.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/cfbcopyarea.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/cfbimgblt.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbdraw_rotate_test.cpp)
    target_compile_options(fbdraw_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(fbdraw_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>" GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fbdraw_host_tests)
endif()

# ---- Kernel: suite fb_draw (tests/kernel/fb/fbdraw_ktest.cpp), the tile
# back end's calls and the pixels of the upright and rotated back ends on
# unregistered test frame buffers; in the frame buffers' shared boot.
list(APPEND TOVIX_FB_SUITES fb_draw)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 9")
