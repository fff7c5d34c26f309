# The network controllers (net_cls's class ids and net_prio's per-device
# priorities), perf_event's css and the memory controller's slot.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/netclassid_cgroup.cpp
    net/core/netprio_cgroup.cpp
    kernel/perf_cgroup.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/cgroup/cgroup_net_ktest.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/cls_cgroup.h tovix/netprio_cgroup.h)
