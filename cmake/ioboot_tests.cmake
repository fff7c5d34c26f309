# The I/O APICs brought up at boot: the timer check's line and the wiring
# it settles on, per machine and per option.  Each boot runs the "ioboot"
# suite, which checks what the variant should have left.  The test-only
# options cut the timer's wirings for real (the pin stays masked, LINT0
# stays masked) so that the fallbacks run on the live boot.
set(TOVIX_TIMER_LINE "\\.\\.TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1")
set(TOVIX_TIMER_FALLBACK "MP-BIOS bug|trying to set up timer")

# On pc the `edu` device (enabled, its interrupt through an ACPI link:
# level, active low) shows that routing restored after a suspend delivers;
# the q35 boot goes without.
tovix_boot_test(kernel.ioboot.pc
    APPEND "${TOVIX_TEST_CONSOLE} ktest=ioboot"
    QEMU -device edu
    EXPECT "${TOVIX_TIMER_LINE}"
    REJECT "${TOVIX_TIMER_FALLBACK}" "no edu device")
tovix_boot_test(kernel.ioboot.q35
    APPEND "${TOVIX_TEST_CONSOLE} ktest=ioboot"
    MACHINE q35
    EXPECT "${TOVIX_TIMER_LINE}"
    REJECT "${TOVIX_TIMER_FALLBACK}")

# "noapic": the 8259 keeps every IRQ and no timer check runs.
tovix_boot_test(kernel.ioboot.noapic
    APPEND "${TOVIX_TEST_CONSOLE} noapic ktest=ioboot"
    REJECT "\\.\\.TIMER:")
# "noapic" on four CPUs: the secondaries start through their local APICs,
# every IRQ stays on the 8259.
tovix_boot_test(kernel.ioboot.noapic-smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} noapic ktest=ioboot"
    EXPECT "x86: Booted up 1 node, 4 CPUs"
    REJECT "\\.\\.TIMER:")

# "no_timer_check": the first wiring is taken untested, even with its pin
# cut for the test (which lets the pin go again once taken).  "pirq=" rides
# along: nothing on this machine uses pins 16-23.
tovix_boot_test(kernel.ioboot.no_timer_check
    APPEND "${TOVIX_TEST_CONSOLE} no_timer_check ktest.ioapic_hide_timer_pin pirq=3,4 ktest=ioboot"
    EXPECT "${TOVIX_TIMER_LINE}"
    REJECT "${TOVIX_TIMER_FALLBACK}")

# The table's pin cut: the firmware is blamed, the 8259 through the same
# pin fails too, the virtual wire works.
tovix_boot_test(kernel.ioboot.hidden-pin
    APPEND "${TOVIX_TEST_CONSOLE} ktest.ioapic_hide_timer_pin ktest=ioboot"
    EXPECT "${TOVIX_TIMER_LINE}\n.*\\.\\.MP-BIOS bug: 8254 timer not connected to IO-APIC\n.*\\.\\.\\.trying to set up timer \\(IRQ0\\) through the 8259A \\.\\.\\.\n.*\\.\\.\\.\\.\\. \\(found apic 0 pin 2\\) \\.\\.\\.\n.*\\.\\.\\.\\.\\.\\.\\. failed\\.\n.*\\.\\.\\.trying to set up timer as Virtual Wire IRQ\\.\\.\\.\n.*\\.\\.\\.\\.\\. works\\."
    REJECT "ExtINT IRQ")

# No table pin for IRQ 0 (its entry made an ExtINT one): the ExtINT pin is
# tried first without blaming the firmware; with it and the virtual wire
# cut, LINT0 in ExtINT mode carries the timer.
tovix_boot_test(kernel.ioboot.hidden-pin-no-entry
    APPEND "${TOVIX_TEST_CONSOLE} ktest.ioapic_timer_extint_entry ktest.ioapic_hide_timer_pin ktest.ioapic_timer_no_vwire ktest=ioboot"
    EXPECT "ExtINT not setup in hardware but reported by MP table"
           "\\.\\.TIMER: vector=0x30 apic1=-1 pin1=-1 apic2=0 pin2=2\n.*\\.\\.\\.trying to set up timer \\(IRQ0\\) through the 8259A \\.\\.\\.\n.*\\.\\.\\.\\.\\. \\(found apic 0 pin 2\\) \\.\\.\\.\n.*\\.\\.\\.\\.\\.\\.\\. failed\\.\n.*\\.\\.\\.trying to set up timer as Virtual Wire IRQ\\.\\.\\.\n.*\\.\\.\\.\\.\\. failed\\.\n.*\\.\\.\\.trying to set up timer as ExtINT IRQ\\.\\.\\.\n.*\\.\\.\\.\\.\\. works\\."
    REJECT "MP-BIOS bug")

# Every wiring cut: the system stops with its advice.
tovix_boot_test(kernel.ioboot.timer-dead
    APPEND "${TOVIX_TEST_CONSOLE} ktest.ioapic_timer_dead ktest=ioboot"
    EXPECT_FAILURE
    EXPECT "\\.\\.\\.\\.\\. failed :\\(\\.\n.*Kernel panic - not syncing: IO-APIC \\+ timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option\\.")
