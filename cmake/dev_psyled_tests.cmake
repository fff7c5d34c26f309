# Tests of this area.

# ---- On the host: the LED blink and one-shot state machine over a fake
# clock (tests/host/leds/led_blink_test.cpp).
if(TOVIX_HOST_TESTS)
    add_executable(leds_host_tests ${CMAKE_SOURCE_DIR}/tests/host/leds/led_blink_test.cpp)
    target_include_directories(leds_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_link_libraries(leds_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(leds_host_tests)
endif()

# ---- From user space: t_psyled (tests/user/psyled/t_psyled.cpp) over the
# test modules led_test and psy_test: the supplies' files, writes and
# refusals, two changes folded into one uevent, a feeder's change reaching
# the battery, the trigger and brightness files, the battery's triggers
# turning LEDs on, off and blinking, and unloading.  Once on one CPU and
# once on four (the change work and the blink timer run on any CPU).
tovix_module(led_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/led_test.cpp)
tovix_module(psy_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/psy_test.cpp)
tovix_user_program(t_psyled SOURCES ${user_src}/psyled/t_psyled.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_psyled_user.list ${TOVIX_USER_DIR}/dev_psyled_user.list COPYONLY)
tovix_newc_archive(dev_psyled_user_archive ${TOVIX_USER_DIR}/dev_psyled_user.list
    ${TOVIX_USER_DIR}/dev_psyled_user.cpio.gz COMPRESS gzip)
add_dependencies(dev_psyled_user_archive user_t_psyled kmod_led_test_test kmod_psy_test_test)
add_custom_target(dev_psyled_user_tests ALL DEPENDS dev_psyled_user_archive)
tovix_user_test(user.psyled INITRD ${TOVIX_USER_DIR}/dev_psyled_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_psyled" EXTRA --init-verdict)
tovix_user_test(user.psyled.smp4 INITRD ${TOVIX_USER_DIR}/dev_psyled_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_psyled" EXTRA --init-verdict --smp 4)
