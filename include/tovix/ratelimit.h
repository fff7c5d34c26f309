// Rate limiting of repeated messages: at most `burst` events in each window
// of `interval` ticks; the ones refused are counted and their number is
// reported when the next window opens.
#pragma once

#include <tovix/jiffies.h>
#include <tovix/spinlock_types.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
    raw_spinlock_t lock; // only ever tried, never waited for
    int interval;        // window length in ticks; 0: no limit
    int burst;           // events allowed in one window
    int printed;         // allowed so far in this window
    int missed;          // refused so far in this window
    unsigned long begin; // tick the window opened at; 0: none open
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
    {                                                         \
        .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),          \
        .interval = (interval_init),                          \
        .burst = (burst_init),                                \
        .printed = 0,                                         \
        .missed = 0,                                          \
        .begin = 0,                                           \
    }

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
    *rs = ratelimit_state{};
    rs->interval = interval;
    rs->burst = burst;
}

extern "C" {
// 1: the caller may go ahead now; 0: it must stay silent.  Never waits, so
// any context may ask.  func names the caller in the suppression report.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
