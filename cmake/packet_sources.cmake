# Packet sockets: the family, fanout groups, memberships and the rings.
# Listed after the IPv4 transports: the family registers at device start-up
# after TCP's congestion control, as the start-up log shows.
list(APPEND TOVIX_KERNEL_SOURCES
    net/packet/af_packet.cpp
    net/packet/fanout.cpp
    net/packet/membership.cpp
    net/packet/rings.cpp
)
# The "packet" kernel suite.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/net/packet_ktest.cpp)
