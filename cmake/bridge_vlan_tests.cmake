# The VLAN core: the "vlan" kernel suite, on one and two CPUs.
tovix_boot_test(kernel.vlan APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")
tovix_boot_test(kernel.vlan-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")
