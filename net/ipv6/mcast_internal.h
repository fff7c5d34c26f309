// What the multicast-listening files share among themselves: the group
// records' references and report hooks (mcast.cpp), the messages
// (mcast_report.cpp) and the namespace's control socket.
#pragma once

#include <tovix/if_inet6.h>
#include <tovix/mld.h>

extern "C" {

// ---- mcast.cpp
void ma_put(struct ifmcaddr6 *mc);
// The interface's unsolicited report interval in ticks (at least 1).
unsigned long mld_unsolicited_interval(const struct inet6_dev *idev);

// ---- mcast_report.cpp
// One version 1 Report (131) or Done (132) for `addr` on `dev`.
void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type);
// Current-state report for `pmc`, or for every group when null.
void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc);
// State-change report of every pending change.
void mld_send_cr(struct inet6_dev *idev);
// Full-state change report of every group (nothing in version 1 mode).
void mld_send_initial_cr(struct inet6_dev *idev);
// Frees a source list (the group's lock held or the list unlinked).
void ip6_sf_list_free(struct ip6_sf_list *psf);

} // extern "C"
