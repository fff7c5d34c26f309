// Generic statistics of traffic-control objects: the writer that puts
// them into a netlink message (nested attributes, optionally the older
// flat record as well) and the rate estimators, smoothed averages of
// bytes and packets per second that timers sample at one of six
// intervals.
//
// Writer: every function answers 0, or -1 once the message ran out of
// room, in which case the dump's lock has already been released and the
// caller only cancels its message.
//
// Estimators are created and killed under the RTNL.  A killed estimator
// is never sampled again once gen_kill_estimator returns, so the caller
// may free its counters then.
#pragma once

#include <tovix/compiler.h>
#include <tovix/gen_estimator_calc.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/gen_stats.h>
#include <uapi/tovix/netlink.h>

struct sk_buff;

// The running counters of an object.
struct gnet_stats_basic_packed {
    __u64 bytes;
    __u32 packets;
} __attribute__((packed));

struct gnet_dump {
    spinlock_t *lock;
    struct sk_buff *skb;
    struct nlattr *tail;
    int compat_tc_stats;
    int compat_xstats;
    void *xstats;
    int xstats_len;
    struct tc_stats tc_stats;
};

extern "C" {

int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
                                 spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_packed *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r);
int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *q);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

// 0, -EINVAL (attribute shorter than gnet_estimator, interval outside
// -2..3) or -ENOBUFS.
int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
                      spinlock_t *stats_lock, struct nlattr *opt);
void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est);
int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
                          spinlock_t *stats_lock, struct nlattr *opt);
bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats, const struct gnet_stats_rate_est64 *rate_est);

} // extern "C"
