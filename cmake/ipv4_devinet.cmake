# IPv4 interface addresses, per-device configuration, the net/ipv4 sysctls
# and the IPv4 counters under /proc/net.
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/devinet.cpp
    net/ipv4/devinet_conf.cpp
    net/ipv4/proc.cpp
    net/ipv4/sysctl_net_ipv4.cpp
)

# The "devinet" kernel suite: address messages, ioctls, promotion,
# lifetimes, the loopback address and netconf.
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/ipv4/devinet_ktest.cpp)
