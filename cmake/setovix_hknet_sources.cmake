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
# The kernel suite of the network labels, packet controls and IPsec labels
# (kernel.setovix boots).
list(APPEND TOVIX_SETOVIX_SUITES setovix_net)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/net_ktest.cpp
)
# The user archive also carries the variant of the test policy with every
# packet checked (compiled in setovix_hknet_tests.cmake), when the policy
# compiler is part of the tree.
set(SETOVIX_NET_POLICY_LINE "")
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/setovix_policy.cmake)
    set(SETOVIX_NET_POLICY_LINE "file etc/setovix/net.pol net.pol 0644 0 0 0")
endif()
