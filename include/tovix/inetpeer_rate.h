// The rate decisions kept in a peer record, as pure arithmetic on the
// tick count so that they read (and test) without a clock: ICMP's token
// bucket, the route error replies' bucket and the redirect back-off.
// Ticks are unsigned and wrap; every comparison is on a difference.
#pragma once

#include <tovix/types.h>

// ICMP's bucket: up to 6 messages in a burst, then one per `timeout`.
static inline bool inet_peer_tokens_allow(u32 *rate_tokens, unsigned long *rate_last, unsigned long now, int timeout)
{
    unsigned long token = *rate_tokens + (now - *rate_last);
    unsigned long cap = 6ul * (unsigned long)timeout;
    if (token > cap)
        token = cap;
    *rate_last = now;
    bool allow = false;
    if (token >= (unsigned long)timeout) {
        token -= timeout;
        allow = true;
    }
    *rate_tokens = (u32)token;
    return allow;
}

// Unreachable replies of error routes: the bucket holds `burst` ticks
// and each reply costs `cost`.
static inline bool ip_rt_error_tokens_allow(u32 *rate_tokens, unsigned long *rate_last, unsigned long now,
                                            unsigned long cost, unsigned long burst)
{
    unsigned long token = *rate_tokens + (now - *rate_last);
    if (token > burst)
        token = burst;
    *rate_last = now;
    bool send = false;
    if (token >= cost) {
        token -= cost;
        send = true;
    }
    *rate_tokens = (u32)token;
    return send;
}

// Redirects to one host: the first at once, the next ones spaced
// load << n ticks apart, `number` in all; then silence until the host
// stays quiet for `silence` ticks.  `rate_tokens` counts redirects sent.
// True when a redirect goes now; the caller then calls
// ip_rt_redirect_sent.
static inline bool ip_rt_redirect_due(u32 *rate_tokens, unsigned long *rate_last, unsigned long now,
                                      unsigned long load, u32 number, unsigned long silence)
{
    if (now - *rate_last > silence)
        *rate_tokens = 0;
    if (*rate_tokens >= number) {
        *rate_last = now;
        return false;
    }
    if (*rate_tokens == 0)
        return true;
    // Spacing beyond the width of a tick count never comes due.
    if (*rate_tokens >= sizeof(unsigned long) * 8)
        return false;
    return now - *rate_last > (load << *rate_tokens);
}

// Records a redirect sent; true when that was the last one allowed.
static inline bool ip_rt_redirect_sent(u32 *rate_tokens, unsigned long *rate_last, unsigned long now, u32 number)
{
    *rate_last = now;
    ++*rate_tokens;
    return *rate_tokens == number;
}

// Time to live of an unreferenced peer record, in ticks: the longest
// while the tree is small, shrinking towards the shortest as it fills,
// none at all once it holds `threshold` records.
static inline unsigned long inet_peer_ttl(int total, int threshold, int minttl, int maxttl, int hz)
{
    if (total >= threshold)
        return 0;
    return (unsigned long)(maxttl - (maxttl - minttl) / hz * total / threshold * hz);
}
