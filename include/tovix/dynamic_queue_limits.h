// Dynamic queue limits: how many bytes (or objects) a transmit queue may
// hold so that the device never starves while latency stays low.
//
// The enqueue side (dql_queued, dql_avail) runs under the queue's transmit
// lock; dql_completed runs in the completion path, serialised by the
// driver.  The two groups of fields sit on separate cache lines so the two
// sides do not bounce one line.  Every counter is a free-running unsigned
// 32-bit value compared by signed difference.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

extern "C" {

struct dql {
    // Enqueue side.
    unsigned int num_queued;   // total objects queued
    unsigned int adj_limit;    // limit + num_completed
    unsigned int last_obj_cnt; // count of the last enqueue

    // Completion side.
    unsigned int limit __aligned(64);
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;
    unsigned long slack_start_time;

    // Configuration.
    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;
};

constexpr unsigned int DQL_MAX_OBJECT = 0x7fffffff / 16;
constexpr unsigned int DQL_MAX_LIMIT = 0x70000000;

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned int hold_time);

} // extern "C"

// Records count objects queued.  The transmit lock is held.
static inline void dql_queued(struct dql *dql, unsigned int count)
{
    dql->last_obj_cnt = count;
    // The completion side reads num_queued without the lock: the store
    // must come after last_obj_cnt's.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    dql->num_queued += count;
}
// Space left below the limit: negative when over it.
static inline int dql_avail(const struct dql *dql)
{
    return (int)(__atomic_load_n(&dql->adj_limit, __ATOMIC_RELAXED) -
                 __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED));
}
