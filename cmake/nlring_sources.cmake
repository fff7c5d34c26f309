# Socket diagnostics (netlink protocol 4) and the memory-mapped rings of
# netlink sockets, with the "sock_diag" kernel suite.
list(APPEND TOVIX_KERNEL_SOURCES
    net/core/sock_diag.cpp
    net/core/ring_pages.cpp
    net/netlink/netlink_mmap.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/sock_diag_ktest.cpp
)
