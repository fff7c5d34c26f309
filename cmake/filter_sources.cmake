# Socket filters: attaching, reading back and running classic programs on
# received packets (the checker, converter and interpreter are the portable
# lib/bpf_filter.cpp), and the PTP event classifier made from one at
# start-up.  The "filter" kernel suite runs both on real socket buffers.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/filter.cpp
    net/core/ptp_classifier.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/filter_ktest.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/bpf_packet_test.cpp
)
