# ---- net_cls and net_prio in the kernel: sockets tagged by their maker's
# group and re-tagged by a move, a frame's priority from the device's map,
# the map's growth; the memory controller turned on by the command line,
# and perf_event's bare css; on one CPU and four.
set(cgroup_net_append "${TOVIX_TEST_CONSOLE} cgroup_enable=memory ktest=cgroup_net")
# The four controllers' start-up lines, in table order.
set(cgroup_net_expect "allocated [0-9]+ bytes of page_cgroup"
    "(?s)cgroup subsys memory.*cgroup subsys net_cls.*cgroup subsys perf_event.*cgroup subsys net_prio")
tovix_boot_test(kernel.cgroup_net APPEND "${cgroup_net_append}" EXPECT ${cgroup_net_expect})
tovix_boot_test(kernel.cgroup_net-smp4 SMP 4 APPEND "${cgroup_net_append}" EXPECT ${cgroup_net_expect})
