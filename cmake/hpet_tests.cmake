# The HPET and the ACPI PM timer.  The suite runs under the counted
# instruction clock, where the interrupt counts and the RTC periods it
# waits through repeat from run to run; the boot shows the HPET's tick and
# counter, then the TSC once refined.  The local APIC timer, which would
# take the tick from the HPET, is left out.
add_test(NAME kernel.time.hpet
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount 0 --icount-sleep-off
            --append "${TOVIX_TEST_CONSOLE} loglevel=8 noapictimer ktest.icount initcall_blacklist=add_rtc_cmos,cmos_init ktest=hpet"
            --expect-output "hpet clockevent registered"
            --expect-output "Switched to clocksource hpet\n(.*\n)*.*Switched to clocksource tsc")
set_tests_properties(kernel.time.hpet PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})

# No HPET, by the machine or by option: the PIT ticks and the PM timer
# counts until the TSC is refined against it.
foreach(variant "no-hpet||-no-hpet" "hpet-disable|hpet=disable|" "nohpet|nohpet|")
    string(REPLACE "|" ";" parts "${variant}")
    list(GET parts 0 name)
    list(GET parts 1 opts)
    list(GET parts 2 qemu)
    tovix_boot_test(kernel.time.pmtmr.${name}
        APPEND "${TOVIX_TEST_CONSOLE} loglevel=8 ${opts} ktest=boot"
        QEMU ${qemu}
        EXPECT "Switched to clocksource acpi_pm"
        REJECT "hpet clockevent registered")
endforeach()

# A port that is no PM timer (the POST port) fails the consistency check
# and never becomes a clock source.
tovix_boot_test(kernel.time.pmtmr.bad-port
    APPEND "${TOVIX_TEST_CONSOLE} pmtmr=0x80 ktest=boot"
    EXPECT "PMTMR IOPort override: 0x0608 -> 0x0080"
           "PM-Timer (failed consistency check  \\(0x[0-9a-f]+\\)|had inconsistent results: [^\n]*) - aborting\\."
    REJECT "acpi_pm")
