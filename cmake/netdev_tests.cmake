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
# Netpoll over a test device that answers polls: frames, the deferred
# queue, polling, set-up and clean-up; on two CPUs as well (the receive
# soft interrupt and netpoll share the NAPI poll lock).
tovix_boot_test(kernel.netpoll APPEND "${TOVIX_TEST_CONSOLE} ktest=netpoll")
tovix_boot_test(kernel.netpoll-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=netpoll")
# The class "net" from inside: restarts on a busy RTNL, the steering
# switch's count, queue objects as the real counts change.
tovix_boot_test(kernel.net_sysfs APPEND "${TOVIX_TEST_CONSOLE} ktest=net_sysfs")
# Queueing disciplines: the run loop, requeue and the busy lock are shared
# by the CPUs sending on one queue.
tovix_boot_test(kernel.qdisc APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
tovix_boot_test(kernel.qdisc-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
tovix_boot_test(kernel.qdisc-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=qdisc")
