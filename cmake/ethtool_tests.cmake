# ethtool over the test Ethernet device and the wireless-extensions glue
# over a test handler table, on one and on two CPUs (the identify command
# sleeps without the RTNL; events are sent by a work item).
tovix_boot_test(kernel.ethtool APPEND "${TOVIX_TEST_CONSOLE} ktest=ethtool,wext")
tovix_boot_test(kernel.ethtool-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=ethtool,wext")
