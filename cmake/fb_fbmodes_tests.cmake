# Tests of this area.
# ---- Host: the mode tables and mode strings, CVT, EDID and monitor
# limits, and the HDMI infoframe packers, from the kernel's own sources.
if(TOVIX_HOST_TESTS)
    add_executable(fbmodes_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_modedb_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_cvt_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_edid_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_hdmi_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_host_standins.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/modedb.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/fbcvt.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/fbdev/core/fbmon.cpp
        ${CMAKE_SOURCE_DIR}/drivers/video/hdmi.cpp)
    target_include_directories(fbmodes_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/fb)
    target_compile_options(fbmodes_host_tests PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/host/serio/uapi_types_host.h)
    target_link_libraries(fbmodes_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    # The captured boot EDID, found from the build directory the test runs in.
    tovix_build_relative(fbmodes_data_dir ${CMAKE_SOURCE_DIR}/tests/host/fb/data)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/fb/fbmodes_edid_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS FBMODES_DATA_DIR="${fbmodes_data_dir}")
    tovix_host_test_program(fbmodes_host_tests)
endif()

# ---- Kernel: suite "fb_modes" (tests/kernel/fb/fbmodes_ktest.cpp), in the
# frame buffers' boot: the boot display's EDID through fb_firmware_edid
# the mode arithmetic on the 32-bit target, mode strings against a test
# frame buffer that refuses what does not fit its memory (its source is listed with
# the area's sources: the test image is defined before the tests).
list(APPEND TOVIX_FB_SUITES fb_modes)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 4")
