// Node labels: the SID the policy gives an IPv4 or IPv6 address, cached in
// 256 buckets of at most 16 entries (the oldest goes first).  Read under
// RCU from packet context, emptied on every policy change.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct netnode_security_struct {
    union {
        __be32 ipv4; // network byte order
        struct in6_addr ipv6;
    } addr;
    u32 sid;
    u16 family; // AF_INET or AF_INET6
};

extern "C" {

// *sid = the label of the 4-byte (AF_INET) or 16-byte (AF_INET6) address
// at `addr`: 0, -ENOMEM or the security server's error.
int stx_netnode_sid(const void *addr, u16 family, u32 *sid);

// For the kernel suites: 1 when the address has an entry; the number of
// entries in the address's bucket.
int stx_netnode_cached(const void *addr, u16 family);
unsigned int stx_netnode_bucket_size(const void *addr, u16 family);

} // extern "C"
