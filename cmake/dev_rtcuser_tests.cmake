# Tests of this area.
# ---- The user interfaces on the test clock: suite "rtcuser_files" makes
# and removes its clocks within each case, so it runs in the whole-suite
# boots (kernel.all, kernel.all.smp4).
# ---- t_rtc (tests/user/rtc/t_rtc.cpp): rtc0 from user space on a running
# clock: /dev/rtc0's ioctls and refusals, update, periodic and alarm
# events, poll and SIGIO, the sysfs files and wakealarm, /proc/driver/rtc,
# the alarm clocks and the suspend they refuse.  Once with the HPET
# standing in for the clock's interrupt, once without an HPET on four CPUs.
tovix_user_program(t_rtc SOURCES ${user_src}/rtc/t_rtc.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_rtcuser_user.list ${TOVIX_USER_DIR}/dev_rtcuser_user.list COPYONLY)
tovix_newc_archive(dev_rtcuser_user_archive ${TOVIX_USER_DIR}/dev_rtcuser_user.list
    ${TOVIX_USER_DIR}/dev_rtcuser_user.cpio.gz COMPRESS gzip)
add_dependencies(dev_rtcuser_user_archive user_t_rtc)
add_custom_target(dev_rtcuser_user_tests ALL DEPENDS dev_rtcuser_user_archive)
# The running clock is the CMOS clock (rtc0).
tovix_user_test(user.dev_rtcuser INITRD ${TOVIX_USER_DIR}/dev_rtcuser_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rtc" EXTRA --init-verdict)
tovix_user_test(user.dev_rtcuser.nohpet.smp4 INITRD ${TOVIX_USER_DIR}/dev_rtcuser_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rtc" EXTRA --init-verdict --smp 4 --qemu-arg=-no-hpet)
