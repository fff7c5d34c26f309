# Network devices: the "netdev" kernel suite (test Ethernet device and
# loopback) and the moves between namespaces, on one and on two CPUs.
tovix_boot_test(kernel.netdev APPEND "${TOVIX_TEST_CONSOLE} ktest=netdev,netdev_netns")
tovix_boot_test(kernel.netdev-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=netdev,netdev_netns")
