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
    target_link_libraries(fbmodes_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(fbmodes_host_tests)
endif()
