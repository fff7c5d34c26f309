// Statistics records of traffic-control objects as they travel in
// netlink messages, inside the nested statistics attribute.
#pragma once

#include <tovix/types.h>

enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC = 1,
    TCA_STATS_RATE_EST = 2,
    TCA_STATS_QUEUE = 3,
    TCA_STATS_APP = 4,
    TCA_STATS_RATE_EST64 = 5,
    __TCA_STATS_MAX,
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

// 64-bit fields at 4-byte alignment, as the 32-bit layout has them.
struct gnet_stats_basic {
    __u64 bytes;
    __u32 packets;
} __attribute__((packed, aligned(4)));

struct gnet_stats_rate_est {
    __u32 bps;
    __u32 pps;
};

struct gnet_stats_rate_est64 {
    __u64 bps;
    __u64 pps;
} __attribute__((packed, aligned(4)));

struct gnet_stats_queue {
    __u32 qlen;
    __u32 backlog;
    __u32 drops;
    __u32 requeues;
    __u32 overlimits;
};

// Estimator parameters: sampling every 2^(interval + 2) quarter seconds,
// smoothing weight 2^-ewma_log.
struct gnet_estimator {
    signed char interval;
    unsigned char ewma_log;
};

// The older flat record.
struct tc_stats {
    __u64 bytes;
    __u32 packets;
    __u32 drops;
    __u32 overlimits;
    __u32 bps;
    __u32 pps;
    __u32 qlen;
    __u32 backlog;
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct gnet_stats_basic) == 12);
static_assert(sizeof(struct gnet_stats_rate_est) == 8);
static_assert(sizeof(struct gnet_stats_rate_est64) == 16);
static_assert(sizeof(struct gnet_stats_queue) == 20);
static_assert(sizeof(struct gnet_estimator) == 2);
static_assert(sizeof(struct tc_stats) == 36);
