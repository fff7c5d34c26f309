# Network devices: the "netdev" kernel suite (test Ethernet device and
# loopback) and the moves between namespaces, on one, two and four CPUs
# (backlogs, NAPI and the transmit locks are per CPU or shared by them).
tovix_boot_test(kernel.netdev APPEND "${TOVIX_TEST_CONSOLE} ktest=netdev,netdev_netns")
tovix_boot_test(kernel.netdev-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=netdev,netdev_netns")
tovix_boot_test(kernel.netdev-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=netdev,netdev_netns")
# After the suites that borrow soft-interrupt numbers for their own
# actions, as in kernel.all: frames still reach their handlers.
tovix_boot_test(kernel.netdev.after-softirq-suites
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=softirq,smpboot,netdev")
# Queueing disciplines: the run loop, requeue and the busy lock are shared
# by the CPUs sending on one queue.
tovix_boot_test(kernel.qdisc APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
tovix_boot_test(kernel.qdisc-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
tovix_boot_test(kernel.qdisc-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
