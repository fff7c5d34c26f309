# Cpusets: the controller; the memory-pressure meter's arithmetic is
# portable (the host tests run the kernel's own code).
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/cpuset.cpp
)
list(APPEND TOVIX_PORTABLE_SOURCES
    kernel/cpuset_fmeter.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/cpuset_fmeter_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS tovix/cpuset.h)
