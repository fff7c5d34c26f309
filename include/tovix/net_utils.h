// Small shared services of the network core: the rate limit of network log
// messages and one-time random seeds for the hash functions.  Both are
// safe in any context.
#pragma once

#include <tovix/jump_label.h>
#include <tovix/ratelimit.h>
#include <tovix/types.h>

extern "C" {

// Interval 1250 ticks (5 s) and burst 10; the net.core sysctls
// message_cost and message_burst are its fields.
extern struct ratelimit_state net_ratelimit_state;
// True if a network message may be printed now.
int net_ratelimit(void);
// Non-zero: networking code prints its rate-limited informational
// messages (net.core.warnings, 1 at boot).
extern int net_msg_warn;

// Fills buf once: under a global lock, false if done is already set, else
// fills it, sets done and returns true; then turns once_key off so later
// callers of net_get_random_once skip the call.
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key);

} // extern "C"

// The once-check at a call site: the key starts enabled and is turned off
// after the fill, so the usual path is the static branch alone.
#define net_get_random_once(buf, nbytes)                                             \
    ({                                                                               \
        bool ___ret = false;                                                         \
        static bool ___done = false;                                                 \
        static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;                 \
        if (static_key_true(&___once_key))                                           \
            ___ret = __net_get_random_once(buf, nbytes, &___done, &___once_key);     \
        ___ret;                                                                      \
    })
