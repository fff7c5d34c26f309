// Port labels: the SID the policy gives a (protocol, port), cached in 256
// buckets by the port's low byte, at most 16 entries a bucket (the oldest
// goes first).  Read under RCU from packet context, emptied on every
// policy change.
#pragma once

#include <tovix/types.h>

struct netport_security_struct {
    u32 sid;
    u16 port; // host order
    u8 protocol;
};

extern "C" {

// *sid = the label of port `pnum` (host order) of IP protocol `protocol`:
// 0, -ENOMEM or the security server's error.
int stx_netport_sid(u8 protocol, u16 pnum, u32 *sid);

// For the kernel suites: 1 when (protocol, port) has an entry; the number
// of entries in the port's bucket.
int stx_netport_cached(u8 protocol, u16 pnum);
int stx_netport_bucket_size(u16 pnum);

} // extern "C"
