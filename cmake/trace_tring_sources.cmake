# The trace ring buffer and the trace clocks: a library for modules (the
# image itself writes no trace buffer).  The record encoding is portable:
# the host tests compile it too.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/trace/ring_buffer.cpp
    kernel/trace/ring_buffer_read.cpp
    kernel/trace/trace_clock.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/trace/ring_buffer_event.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/trace_ring_event_test.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/trace/ring_buffer_ktest.cpp
    tests/kernel/trace/trace_clock_ktest.cpp
    bench/trace_ring_bench.cpp
)
