# Secondary CPU bring-up.  Two, four and eight CPUs: the configuration
# line with every CPU on it, the summary, each CPU called in with its own
# timer ticking; the real-mode blob's copy and fix-ups.
foreach(n 2 4 8)
    tovix_boot_test(kernel.smpboot.smp${n} SMP ${n}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_bringup,realmode"
        EXPECT "x86: Booting SMP configuration:\n"
               "\\.\\.\\.\\. node  #0, CPUs: "
               "smpboot: Allowing ${n} CPUs, 0 hotplug CPUs\n"
               "x86: Booted up 1 node, ${n} CPUs\n"
               "smpboot: Total of ${n} processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)\n"
        REJECT "Not responding" "Stuck \\?\\?" "do_boot_cpu failed" "IPI on offline CPU")
endforeach()
# "maxcpus=2" on four: two brought up, the other two present and offline
# (the suite's bring-up case checks both halves).
tovix_boot_test(kernel.smpboot.maxcpus2 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} maxcpus=2 ktest=smp_bringup"
    EXPECT "x86: Booted up 1 node, 2 CPUs\n")
# "nosmp": the boot CPU alone, still on its APIC timer and with the I/O
# APIC routing the legacy interrupts.
tovix_boot_test(kernel.smpboot.nosmp SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} nosmp ktest=smp_bringup,realmode,ioapic"
    EXPECT "smpboot: SMP mode deactivated\n"
           "Enabling APIC mode:  Flat\.  Using 1 I/O APICs\n"
           "x86: Booted up 1 node, 1 CPUs\n"
    REJECT "Booting SMP configuration")
# "nr_cpus=2" on four: only two possible.
tovix_boot_test(kernel.smpboot.nr_cpus2 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} nr_cpus=2 ktest=smp_bringup"
    EXPECT "x86: Booted up 1 node, 2 CPUs\n")
# Four present CPUs and four the firmware lists disabled: eight possible,
# four of them hot-pluggable and refused (no APIC to start); the spare
# possible CPUs also stand in for a new core of the package.
tovix_boot_test(kernel.smpboot.hotplug-cpus SMP 4,maxcpus=8
    APPEND "${TOVIX_TEST_CONSOLE} ktest=smp_bringup"
    EXPECT "smpboot: Allowing 8 CPUs, 4 hotplug CPUs\n"
           "x86: Booted up 1 node, 4 CPUs\n")
# Nine possible CPUs named: eight, with the limit message.
tovix_boot_test(kernel.smpboot.possible-cpus-9 SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} possible_cpus=9 ktest=smp_bringup"
    EXPECT "smpboot: 9 Processors exceeds NR_CPUS limit of 8\n"
           "smpboot: Allowing 8 CPUs, 6 hotplug CPUs\n"
           "x86: Booted up 1 node, 2 CPUs\n")
# CPU hotplug on four CPUs: the events and their order, the refusals, the
# readers, the suspend pair, the sysfs file, and cycles of every CPU; a
# dead CPU is never sent an IPI.
tovix_boot_test(kernel.smpboot.hotplug SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=cpu_hotplug"
    REJECT "IPI on offline CPU" "didn't die" "Not responding" "Stuck \\?\\?")
# A hundred rounds.
tovix_boot_test(kernel.smpboot.hotplug-long SMP 4 TIMEOUT 900
    APPEND "${TOVIX_TEST_CONSOLE} ktest.hotplug_long ktest=cpu_hotplug"
    REJECT "IPI on offline CPU" "didn't die")
