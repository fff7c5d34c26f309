# The link layers of Fibre Channel, FDDI and HIPPI, MPLS segmentation and
# DCB configuration over route Netlink.
list(APPEND TOVIX_KERNEL_SOURCES
    net/802/fc.cpp
    net/802/fddi.cpp
    net/802/hippi.cpp
    net/mpls/mpls_gso.cpp
)

# The "linklayer" kernel suite: FC, FDDI and HIPPI test devices, their
# headers and receive classification, and MPLS segmentation.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/net/linklayer_ktest.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES net/dcb/dcbnl.cpp)
# Their interface headers compile on their own.
list(APPEND TOVIX_CHECKED_HEADERS tovix/fcdevice.h tovix/fddidevice.h tovix/hippidevice.h tovix/mpls_gso.h
    tovix/dcbnl.h uapi/tovix/if_fc.h uapi/tovix/if_fddi.h uapi/tovix/if_hippi.h uapi/tovix/dcbnl.h)
