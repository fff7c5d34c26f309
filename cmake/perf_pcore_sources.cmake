# The performance-event core: the PMU registry and "event_source" bus,
# event and context life, install, enable, read and free, kernel counters,
# and the scheduling of groups onto the PMU with their rotation.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/core.cpp
    kernel/events/core_sched.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/perf_event.h)
# tpmu and the "perf" suite (test images only, as tbd stands in for a disk).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/perf/tpmu.cpp
    tests/kernel/perf/perf_ktest.cpp
)
