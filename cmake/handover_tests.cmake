# ---- What a CPU going offline hands to the others, and the per-CPU set-up
# of secondaries (tests/kernel/handover)
# Four CPUs listed, two started: the other two are possible but offline,
# which the cancelled-bring-up case needs.
tovix_boot_test(kernel.handover.smp4
    SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} maxcpus=2 ktest=handover")
# CPU 2 taken down and brought back, tickless and with the periodic tick
# (where only the jiffies duty's hand-over keeps jiffies moving).
tovix_boot_test(kernel.handover.hotplug
    SMP 4
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} ktest=handover_secondary,handover_hotplug")
tovix_boot_test(kernel.handover.hotplug.periodic
    SMP 4
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} nohz=off ktest=handover_secondary,handover_hotplug")
# Physical destinations: one CPU per device vector, so an affinity change
# moves the vector and the move clean-up vector frees the old one.
tovix_boot_test(kernel.handover.edu-move
    SMP 4
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} apic=bigsmp ktest=handover_edu")
# The hotplug cases again under physical destinations, where every move of
# a device IRQ is a move of its vector.
tovix_boot_test(kernel.handover.hotplug.bigsmp
    SMP 4
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} apic=bigsmp ktest=handover_hotplug")
# No local timers: every CPU's tick comes through the PIT's broadcast, and
# a CPU that goes leaves the broadcast masks.
tovix_boot_test(kernel.handover.hotplug.pit
    SMP 4
    QEMU -device edu
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=handover_secondary,handover_hotplug")
# An edge line raised while fixup_irqs moves it off the CPU going down is
# delivered once: moved in one destination write (flat destinations, the
# vector stays), and masked then raised again where the vector moves too.
tovix_boot_test(kernel.handover.edge-move
    SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=handover_edge")
tovix_boot_test(kernel.handover.edge-move.bigsmp
    SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} apic=bigsmp ktest=handover_edge")
