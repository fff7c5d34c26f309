# The socket's route cache (the destination cache entries themselves are
# listed with the socket buffers), generic statistics and rate estimators.  The
# estimator's smoothing step is plain arithmetic and runs in the host
# tests as well.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/gen_stats.cpp
    net/core/gen_estimator.cpp
    net/core/sock_dst.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/dst_ktest.cpp
    tests/kernel/net/gen_stats_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/gen_stats_test.cpp
)
