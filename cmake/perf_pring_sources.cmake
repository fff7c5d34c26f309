# The event ring, sample and side-band output, call chains, overflow
# handling and throttling.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/ring_buffer.cpp
    kernel/events/output.cpp
    kernel/events/callchain.cpp
    kernel/events/overflow.cpp
    kernel/events/scaffold_pring.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/perf/ring_ktest.cpp
)
