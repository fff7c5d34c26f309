# Bridge messages of the routing netlink protocol (family 7) and the VLAN
# core: the "rtnl_bridge" and "vlan" kernel suites, on one and two CPUs.
tovix_boot_test(kernel.rtnl_bridge APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl_bridge")
tovix_boot_test(kernel.rtnl_bridge-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl_bridge")
tovix_boot_test(kernel.vlan APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")
tovix_boot_test(kernel.vlan-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=vlan")
