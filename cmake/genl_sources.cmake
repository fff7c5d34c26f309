# Generic netlink: the family registry, request dispatch and the
# controller family "nlctrl", with the "genl" suite's test families.
list(APPEND TOVIX_KERNEL_SOURCES
    net/netlink/genetlink.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/genl_ktest.cpp
)
