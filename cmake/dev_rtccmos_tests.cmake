# Tests of this area.
# ---- The CMOS clock's suite rewrites the clock's date and NVRAM, so it
# boots on its own: once with the HPET emulating the clock's interrupt
# (QEMU's default), once under -no-hpet where IRQ 8 comes from the clock.
tovix_boot_test(kernel.dev_rtccmos
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dev_rtccmos"
    EXPECT "rtc_cmos 00:06: alarms up to one day, y3k, 242 bytes nvram, hpet irqs\n")
tovix_boot_test(kernel.dev_rtccmos.no-hpet
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dev_rtccmos"
    QEMU "-no-hpet"
    EXPECT "rtc_cmos 00:06: alarms up to one day, y3k, 242 bytes nvram\n")
# ---- Sessions on busybox (tests/user/rtc/cmos/rtc_sessions.py adds its
# scripts to tools/shell-session.py's).  "rtc-real": QEMU's clock starts at
# 2030-01-01 and hwclock carries times both ways.  "rtc-wake" keeps the
# host clock (with clock=vm the clock stops while the guest sleeps, and
# its alarm never comes): the CMOS alarm itself wakes the machine.
tovix_user_program(t_alarm_wake SOURCES ${CMAKE_SOURCE_DIR}/tests/user/rtc/cmos/alarm_wake.cpp)
file(READ ${CMAKE_SOURCE_DIR}/usr/dev_rtccmos_user.list rtccmos_list)
file(CONFIGURE OUTPUT ${TOVIX_BUSYBOX_ARCHIVE_DIR}/dev_rtccmos_user.list
    CONTENT "${busybox_list}${rtccmos_list}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/dev_rtccmos_user.list)
set(rtccmos_archive ${TOVIX_BUSYBOX_ARCHIVE_DIR}/dev_rtccmos_user.cpio.gz)
tovix_newc_archive(rtccmos_user_archive ${TOVIX_BUSYBOX_ARCHIVE_DIR}/dev_rtccmos_user.list ${rtccmos_archive}
    COMPRESS gzip)
add_dependencies(rtccmos_user_archive user_t_alarm_wake busybox_archive)
add_custom_target(rtccmos_user_tests ALL DEPENDS rtccmos_user_archive)
set(rtccmos_session ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/rtc/cmos/rtc_sessions.py
    --kernel $<TARGET_FILE:vmtovix> --initrd ${rtccmos_archive}
    --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")
add_test(NAME real.session.rtc-real
    COMMAND ${rtccmos_session} --script rtc-real "--qemu-arg=-rtc base=2030-01-01T00:00:00")
add_test(NAME real.session.rtc-wake.smp4
    COMMAND ${rtccmos_session} --script rtc-wake --smp 4 --step-timeout 120)
set_tests_properties(real.session.rtc-real real.session.rtc-wake.smp4 PROPERTIES LABELS real TIMEOUT 900)
