// Dynamic queue limits.  On each completion the limit grows when the queue
// ran dry while over its limit (the device starved), and shrinks by the
// smallest slack seen over a hold interval while the queue stayed busy.
// Counters are free-running: every comparison is a signed difference.
#include <tovix/bug.h>
#include <tovix/dynamic_queue_limits.h>
#include <tovix/jiffies.h>

namespace {

// a - b when positive as a signed difference, else 0.
inline unsigned int posdiff(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a - b : 0; }
inline bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }

} // namespace

extern "C" {

void dql_completed(struct dql *dql, unsigned int count)
{
    unsigned int num_queued = __atomic_load_n(&dql->num_queued, __ATOMIC_RELAXED);

    // Completing more than is queued is a driver bug.
    BUG_ON(count > num_queued - dql->num_completed);

    unsigned int completed = dql->num_completed + count;
    unsigned int limit = dql->limit;
    unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
    unsigned int inprogress = num_queued - completed;
    unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
    bool all_prev_completed = after_eq(completed, dql->prev_num_queued);

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: grow by what went out beyond the previous enqueue total
        // and by the previous overshoot.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = ~0u;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy throughout: the slack is what the limit holds beyond twice
        // this completion (at least the previous last enqueue's excess).
        unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * count);
        unsigned int slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        if (slack_last_objs > slack)
            slack = slack_last_objs;
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;
        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = jiffies;
            dql->lowest_slack = ~0u;
        }
    }

    if (limit < dql->min_limit)
        limit = dql->min_limit;
    if (limit > dql->max_limit)
        limit = dql->max_limit;
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }

    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
    dql->limit = dql->min_limit;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->adj_limit = dql->limit;
    dql->lowest_slack = ~0u;
    dql->slack_start_time = jiffies;
}

int dql_init(struct dql *dql, unsigned int hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
    return 0;
}

} // extern "C"
