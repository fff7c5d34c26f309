# Network devices: the device core, its address lists, link watch, device
# ioctls and /proc/net files, the queueing-discipline core with its simple
# disciplines (pfifo_fast, the fifo family, mq, blackhole),
# Ethernet's link layer and the loopback device.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/dev.cpp
    net/core/dev_rx.cpp
    net/core/dev_xmit.cpp
    net/core/dev_adjacency.cpp
    net/core/dev_addr_lists.cpp
    net/core/dev_ioctl.cpp
    net/core/link_watch.cpp
    net/sched/sch_generic.cpp
    net/sched/sch_fifo.cpp
    net/sched/sch_mq.cpp
    net/sched/sch_blackhole.cpp
    net/ethernet/eth.cpp
    drivers/net/loopback.cpp
)

# The "netdev" kernel suite and its test Ethernet device.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/testeth.cpp
    tests/kernel/net/netdev_ktest.cpp
    tests/kernel/net/netdev_netns_ktest.cpp
)
list(APPEND TOVIX_KTEST_SOURCES bench/netdev_bench.cpp)
# The "qdisc" kernel suite: queueing disciplines on a device of its own.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/net/qdisc_ktest.cpp)

# Local (Unix-domain) sockets: names, connections, data transfer, the
# passed-file collector and net.unix.
list(APPEND TOVIX_KERNEL_SOURCES
    net/unix/af_unix.cpp
    net/unix/garbage.cpp
    net/unix/sysctl_net_unix.cpp
)
# The "unix_gc" suite: the collector of passed local sockets.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/net/unix_gc_ktest.cpp)

# pfifo_fast's band maps and the rate precomputation, on the host.
list(APPEND TOVIX_HOST_TEST_SOURCES tests/host/sch_generic_calc_test.cpp)
