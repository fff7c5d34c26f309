# Tests of this area.
# ---- The calendar arithmetic runs in host_tests (tests/host/rtc/): every
# conversion, validity, leap years and the 2038 and 2106 ends of the 32-bit
# counts.
# ---- The class over the test clock "trtc": suite "rtccore_class" makes
# and removes its clocks within each case, so it runs in the whole-suite
# boots beside the CMOS clock.  Suite "dev_rtccore" needs the test clock to
# be rtc0 and the alarm timers' clock, so its boot keeps the CMOS driver
# out; it sets the system time, which no other suite should see.
tovix_boot_test(kernel.dev_rtccore
    APPEND "${TOVIX_TEST_CONSOLE} initcall_blacklist=add_rtc_cmos,cmos_init ktest=dev_rtccore")
