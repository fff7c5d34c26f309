# SETovix's network hooks: socket classes and checks, packet controls as
# Zarkle hooks, the interface, node and port label caches, IPsec labels.
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/hooks_sock.cpp
    security/setovix/hooks_pkt.cpp
    security/setovix/netif.cpp
    security/setovix/netnode.cpp
    security/setovix/netport.cpp
    security/setovix/xfrm.cpp
)
