# Moving tasks between CPUs and stopping CPUs, on four CPUs (the suite
# also runs in the one-CPU "ktest=all" boot, where the cases that need
# more CPUs return at once).
tovix_boot_test(kernel.migrate.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=migrate,stop_machine,setsched"
    EXPECT "migrate: 4 CPUs online" "migrate: stop_machine held 4 CPUs under the head timer")
tovix_boot_test(kernel.migrate.smp2 SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=migrate"
    EXPECT "migrate: 2 CPUs online")
# CPU hotplug of the run queues: the highest CPU goes down and comes back.
tovix_boot_test(kernel.migrate.hotplug SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ktest=migrate_hotplug,stop_machine"
    EXPECT "migrate: pinned task ([0-9]+) goes\n(.*\n)*.*process \\1 \\(kt-pinned\\) no longer affine to cpu3"
           "smpboot: CPU 3 is now offline")
