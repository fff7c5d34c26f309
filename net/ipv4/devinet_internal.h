// Shared between the address code (devinet.cpp) and the per-device
// configuration (devinet_conf.cpp).  Not for other users.
#pragma once

#include <tovix/inetdevice.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/sysctl.h>


// Lifetime work: a full scan every 120 s at least; ages are rounded up by
// 5 jiffies; never rescheduled sooner than one second.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = 5;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MIN = HZ;

// ---- devinet_conf.cpp
// The device's "net/ipv4/conf/<name>" directory and its ARP parameters'.
int devinet_sysctl_register(struct in_device *in_dev);
void devinet_sysctl_unregister(struct in_device *in_dev);
// The namespace records ("all", "default", ip_forward).
void devinet_conf_init(void);
void devinet_conf_register_af(void);
void devinet_conf_register_netconf(void);

// ---- devinet.cpp: the ARP parameters' sysctl directory of a device.
int devinet_arp_sysctl_register(struct in_device *in_dev);
void devinet_arp_sysctl_unregister(struct in_device *in_dev);

// ---- sysctl_net_ipv4.cpp: the net/ipv4 tables (called by ipv4_proc_init).
int ipv4_sysctl_init(void);
