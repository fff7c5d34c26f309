# Model-specific registers (tests/kernel/msr/) and CPU reverse maps
# (tests/kernel/lib/cpu_rmap_ktest.cpp).
#
# The MSR suite, on one CPU and on four, with the boot's MSR dump: the
# first show_msr CPUs each print the registers that read, the boot CPU's
# from its identification and the others' as they arrive.
tovix_boot_test(kernel.msr APPEND "${TOVIX_TEST_CONSOLE} ktest=msr show_msr=1"
    EXPECT " MSR00000010: [0-9a-f]{16}$" " MSR0000001b: [0-9a-f]{16}$"
    REJECT "not built: print_cpu_msr")
tovix_boot_test(kernel.msr.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=msr ktest.msr_cpus=4 show_msr=2"
    EXPECT "(?s) MSR0000001b: [0-9a-f]{16}$.* MSR0000001b: [0-9a-f]{16}$"
    REJECT "not built: print_cpu_msr")

# Two packages of two cores: an object's package neighbour and the other
# package are at different distances.
tovix_boot_test(kernel.cpu_rmap.sockets2 SMP 4,sockets=2,cores=2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=cpu_rmap ktest.rmap_topology")
