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
