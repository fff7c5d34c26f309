// The ECN field: the low two bits of the IPv4 TOS byte.
#pragma once

#include <tovix/checksum.h>
#include <tovix/types.h>
#include <uapi/tovix/ip.h>

enum {
    INET_ECN_NOT_ECT = 0,
    INET_ECN_ECT_1 = 1,
    INET_ECN_ECT_0 = 2,
    INET_ECN_CE = 3,
    INET_ECN_MASK = 3,
};

static inline int INET_ECN_is_ce(u8 dsfield) { return (dsfield & INET_ECN_MASK) == INET_ECN_CE; }
static inline int INET_ECN_is_not_ect(u8 dsfield) { return (dsfield & INET_ECN_MASK) == INET_ECN_NOT_ECT; }
static inline int INET_ECN_is_capable(u8 dsfield) { return dsfield & INET_ECN_ECT_0; }

// The outer TOS of an encapsulation: the inner ECN, CE turned into ECT(0).
static inline u8 INET_ECN_encapsulate(u8 outer, u8 inner)
{
    outer &= ~INET_ECN_MASK;
    outer |= !INET_ECN_is_ce(inner) ? (inner & INET_ECN_MASK) : INET_ECN_ECT_0;
    return outer;
}

// Marks congestion on an ECN-capable header, keeping its checksum right
// incrementally; 1 when the header now says CE, 0 when it cannot.
static inline int IP_ECN_set_ce(struct iphdr *iph)
{
    u32 ecn = (iph->tos + 1) & INET_ECN_MASK;
    // ECT(1) and ECT(0) become 2 and 3 after the +1; 0 (not ECT) becomes 1
    // and CE becomes 0: neither changes.
    if (!(ecn & 2))
        return !ecn;
    // The first header word grows by 4 - ecn; subtracting that in one's
    // complement is adding 0xFFFB + ecn (byte order does not matter).
    u32 check = iph->check;
    check += cpu_to_be16((u16)(0xFFFB + ecn));
    iph->check = (u16)((check & 0xFFFF) + (check >> 16));
    iph->tos |= INET_ECN_CE;
    return 1;
}

static inline void IP_ECN_clear(struct iphdr *iph) { iph->tos &= ~INET_ECN_MASK; }
