// What IPv4 and IPv6 address messages share: the IFA_CACHEINFO record,
// its time stamps in hundredths of a second since boot and the lifetimes
// as they have run down since the address's last update.
#pragma once

#include <tovix/jiffies.h>
#include <tovix/nlattr.h>
#include <tovix/types.h>
#include <uapi/tovix/if_addr.h>

// Hundredths of a second since boot; boot starts at INITIAL_JIFFIES.
static inline u32 cstamp_delta(unsigned long cstamp)
{
    u32 t = (u32)(cstamp - INITIAL_JIFFIES);
    // t * 100 / HZ without overflow or a 64-bit division.
    return t / HZ * 100 + (t % HZ) * 100 / HZ;
}

static inline int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred,
                                u32 valid)
{
    struct ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

// A finite preferred lifetime counts down (and a finite valid one with
// it) by the whole seconds since `tstamp`, stopping at 0; all ones is
// infinite.
static inline void ifa_lifetimes_left(unsigned long now, unsigned long tstamp, u32 *preferred, u32 *valid)
{
    constexpr u32 infinite = 0xFFFFFFFFu;
    if (*preferred == infinite)
        return;
    u32 tval = (u32)((long)(now - tstamp) / HZ);
    *preferred = *preferred > tval ? *preferred - tval : 0;
    if (*valid != infinite)
        *valid = *valid > tval ? *valid - tval : 0;
}
