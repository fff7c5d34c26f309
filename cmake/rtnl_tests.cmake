# The routing netlink protocol: the "rtnl" kernel suite (the handler
# table's fallbacks, policy rules with a test family), on one and on two
# CPUs.
tovix_boot_test(kernel.rtnl APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl")
tovix_boot_test(kernel.rtnl-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=rtnl")
