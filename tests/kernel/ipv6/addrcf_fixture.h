// Test Ethernet devices for the address-configuration suites, beyond the
// two-device fixture: devices made under chosen "default" settings (a
// device's record copies them when it registers), devices whose own
// link-local address is already confirmed or taken away, and waits on
// address states that poll rather than assume a speed.
#pragma once

#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>

#include "ip6_fixture.h"

namespace addrcffx {

using ip6fx::link_local_of;

// "default" settings of the initial namespace changed for the guard's
// life: devices registered meanwhile copy them.
struct dflt_guard {
    struct ipv6_devconf saved;
    dflt_guard() { saved = *init_net.ipv6.devconf_dflt; }
    ~dflt_guard() { *init_net.ipv6.devconf_dflt = saved; }
    struct ipv6_devconf *operator->() { return init_net.ipv6.devconf_dflt; }
    dflt_guard(const dflt_guard &) = delete;
    dflt_guard &operator=(const dflt_guard &) = delete;
};

// The address's flags and detection state, or false when the device does
// not have it.
bool addr_state(struct net_device *dev, const struct in6_addr &addr, u32 *flags, int *state = nullptr);
// The device has the address, neither tentative nor failed.
bool confirmed(struct net_device *dev, const struct in6_addr &addr);
// Deletes every address of the device (its prefix routes with them).
void strip_addresses(struct net_device *dev);
// An up test device that sends nothing of its own accord: no detection,
// no router solicitation; its link-local address confirmed.
struct net_device *quiet_device(ktest *t);
// An up test device without any address.
struct net_device *bare_device(ktest *t);

} // namespace addrcffx
