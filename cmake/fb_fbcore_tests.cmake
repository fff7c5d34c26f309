# Tests of this area.
# The core's kernel suite (its source is listed with the sources) runs in
# the frame buffers' shared boot.
list(APPEND TOVIX_FB_SUITES fb_core)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 10")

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
