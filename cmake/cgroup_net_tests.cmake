# ---- net_cls and net_prio in the kernel: sockets tagged by their maker's
# group and re-tagged by a move, a frame's priority from the device's map,
# the map's growth; on one CPU and four.
set(cgroup_net_append "${TOVIX_TEST_CONSOLE} ktest=cgroup_net")
tovix_boot_test(kernel.cgroup_net APPEND "${cgroup_net_append}")
tovix_boot_test(kernel.cgroup_net-smp4 SMP 4 APPEND "${cgroup_net_append}")
