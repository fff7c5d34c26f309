# The event ring, sample and side-band output, call chains, overflow
# handling and throttling.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/events/ring_buffer.cpp
    kernel/events/output.cpp
    kernel/events/callchain.cpp
    kernel/events/overflow.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/perf/ring_ktest.cpp
)
# The NMI writers over tpmu, where the test PMU is built (cases of "perf").
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/kernel/perf/tpmu.cpp)
    list(APPEND TOVIX_KTEST_SOURCES tests/kernel/perf/ring_nmi_ktest.cpp)
endif()
