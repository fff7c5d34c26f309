# Tests of this area.
# Handler threads on a real line: QEMU's edu device (level, through the I/O
# APIC; "-device edu,addr=5" puts its pin on IRQ 11) on four CPUs, booted
# with "threadirqs" so that a plain handler is moved into a thread.
tovix_boot_test(kernel.irq.threads SMP 4
    QEMU "-device edu,addr=5"
    APPEND "${TOVIX_TEST_CONSOLE} threadirqs ktest=xk_irqthr,irqthread"
    EXPECT "ktest: 10 passed, 0 failed")
