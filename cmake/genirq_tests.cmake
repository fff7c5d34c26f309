# ---- The generic IRQ layer's watchdogs, steering and domains
# (tests/kernel/genirq/).  kernel.all runs the suites on the default boot;
# here they run again with misrouted-IRQ polling on, so that every timer
# interrupt walks the other shared lines while the cases run, and on four
# processors.
tovix_boot_test(kernel.genirq.irqpoll
    APPEND "${TOVIX_TEST_CONSOLE} irqpoll ktest=genirq,irqdomain"
    EXPECT "Misrouted IRQ fixup and polling support enabled\n" "This may significantly impact system performance\n")
tovix_boot_test(kernel.genirq.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=genirq,irqdomain")

# The other two options say what they do.
tovix_boot_test(kernel.genirq.irqfixup
    APPEND "${TOVIX_TEST_CONSOLE} irqfixup ktest=boot"
    EXPECT "Misrouted IRQ fixup support enabled\\.\n" "This may impact system performance\\.\n")
tovix_boot_test(kernel.genirq.noirqdebug
    APPEND "${TOVIX_TEST_CONSOLE} noirqdebug ktest=boot"
    EXPECT "IRQ lockup detection disabled\n")
