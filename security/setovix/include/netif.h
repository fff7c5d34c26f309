// Interface labels: the SID the policy gives a network interface, kept per
// interface index so packet checks do not ask the security server each
// time.  Read under RCU from packet context; filled under a spinlock with
// bottom halves off; emptied on every policy change and per interface
// when it goes down.
#pragma once

#include <tovix/types.h>

struct netif_security_struct {
    int ifindex;
    u32 sid;
};

extern "C" {

// *sid = the label of the interface with index `ifindex` (initial name
// space): 0, -ENOENT for no such interface, -ENOMEM, -ENOSPC when the
// cache is full, or the security server's error.
int stx_netif_sid(int ifindex, u32 *sid);

// For the kernel suites: 1 when `ifindex` has an entry; the entry count.
int stx_netif_cached(int ifindex);
int stx_netif_count(void);

} // extern "C"
