# The local APIC timer: calibrated against the PM timer on the default
# processor (no TSC-deadline timer); on "max" the suite checks the mode
# the processor offers (QEMU's software emulation offers no TSC-deadline
# timer, so it calibrates too).  Either way the boot CPU's tick device,
# switched to high resolution.  "noapictimer" leaves it out.
# The PM timer either finds the 25 global ticks 100 ms long, or (a host
# that delayed the tick's interrupts) scales the count to what it saw.
tovix_boot_test(kernel.lapic_timer.calibrated
    APPEND "${TOVIX_TEST_CONSOLE} apic=debug ktest=lapic_timer"
    EXPECT "Using local APIC timer interrupts\\.\n[^\n]*calibrating APIC timer \\.\\.\\.\n"
           "\\.\\.\\. PM-Timer delta = [0-9]+\n[^\n]*(\\.\\.\\. PM-Timer result ok|APIC calibration not consistent with PM-Timer: [0-9]+ms instead of 100ms\n[^\n]*APIC delta adjusted to PM-Timer: [0-9]+ \\([0-9]+\\))\n"
           "\\.\\.\\.\\.\\. calibration result: [0-9]+\n"
           "\\.\\.\\.\\.\\. host bus clock speed is [0-9]+\\.[0-9][0-9][0-9][0-9] MHz\\.\n"
    REJECT "APIC timer disabled" "Spurious LAPIC timer interrupt" "cannot use LAPIC")
add_test(NAME kernel.lapic_timer.cpu-max
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --cpu max --timeout ${TOVIX_QEMU_LIMIT}
            --append "${TOVIX_TEST_CONSOLE} apic=debug loglevel=8 ktest=lapic_timer"
            --reject-output "Spurious LAPIC timer interrupt" --reject-output "APIC timer disabled")
set_tests_properties(kernel.lapic_timer.cpu-max PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
foreach(option noapictimer nolapic_timer)
    tovix_boot_test(kernel.lapic_timer.${option}
        APPEND "${TOVIX_TEST_CONSOLE} ${option} ktest=lapic_timer"
        EXPECT "Disabling APIC timer\n"
        REJECT "calibrating APIC timer")
endforeach()
# The co-kernel's timer suite with the local APIC timer as CPU 0's
# pipeline timer (and the PIT, registered without the HPET, behind it),
# under the counted clock that keeps the tick exact.
add_test(NAME kernel.lapic_timer.cokernel
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --icount 0 --icount-sleep-off
            --append "${TOVIX_TEST_CONSOLE} hpet=disable ktest.icount ktest=cokernel_timer")
set_tests_properties(kernel.lapic_timer.cokernel PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
