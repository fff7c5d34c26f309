# I/O APIC routing: entry layout, pin set-up, affinity and start-up on a pin
# no board device drives, vector assignment and the per-CPU vector table;
# then interrupts through the I/O APIC from QEMU's edu device (level) and
# the serial port (edge): counting and /proc/interrupts rows, disable and
# enable at the pin, the co-kernel holding the line, a level interrupt
# taken as edge.  With "irqpoll", the misrouted-IRQ poll finds the edu
# handler on the wrong line.
foreach(machine pc q35)
    tovix_boot_test(kernel.ioapic.${machine} MACHINE ${machine} SMP 4
        QEMU -device edu
        APPEND "${TOVIX_TEST_CONSOLE} ktest=ioapic,ioapic_edu"
        EXPECT "ktest: 12 passed, 0 failed")
endforeach()
tovix_boot_test(kernel.ioapic.irqpoll
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} irqpoll ktest=ioapic_irqpoll"
    EXPECT "ktest: 1 passed, 0 failed")
