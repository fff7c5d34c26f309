# Tests of this area.
# Handler threads on a real line: QEMU's edu device (level, through the I/O
# APIC; in slot 4 its pin reaches IRQ 11) on four CPUs, booted with
# "threadirqs" so that a plain handler is moved into a thread.  The test
# chips' suite runs here too, for its threads on four CPUs.
tovix_boot_test(kernel.irq.threads SMP 4
    QEMU "-device edu,addr=4"
    APPEND "${TOVIX_TEST_CONSOLE} threadirqs ktest=xk_irqthr,irqthread"
    EXPECT "irqthread: edu line served by irq/11-edu" "ktest: 11 passed, 0 failed")
