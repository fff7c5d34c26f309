# Relay channels (an exported library for modules) and the statistical
# profiler of kernel text with its /proc/profile.
list(APPEND TOVIX_KERNEL_SOURCES
    kernel/relay.cpp
    kernel/profile.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/profile/profile_ktest.cpp
)
