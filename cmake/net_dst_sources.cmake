# Destination cache entries, generic statistics and rate estimators.  The
# estimator's smoothing step is plain arithmetic and runs in the host
# tests as well.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/dst.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/dst_ktest.cpp
)
