// The fair class: normal, batch and idle-policy tasks share a CPU by
// virtual runtime.
//
// Every slot runs under the CPU's run-queue lock with the root stage
// stalled, except task_fork_fair (takes this CPU's lock itself) and
// task_waking_fair (runs under the task's pi_lock only, so it reads
// min_vruntime through its copy).  Nothing here allocates or sleeps.
//
// Virtual runtimes are compared by the sign of their 64-bit difference, so
// the order survives the wrap through zero that the start value of
// min_vruntime makes happen about a millisecond after boot.
//
// The entity hierarchy is walked from the task up through `parent`; today
// only the root task group exists, so every task entity sits directly on
// its CPU's `cfs`, but nothing below assumes it.
#include "sched.h"

#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/math64.h>
#include <tovix/rcupdate.h>
#include <tovix/rculist.h>

#include "load_math.h"

extern "C" {

// Tunables, in ns; the first three are scaled by the number of online CPUs
// from their one-CPU ("normalized") values.
unsigned int sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
// Entities that fit into one latency period at the minimum granularity.
unsigned int sched_nr_latency = 8;
unsigned int sysctl_sched_child_runs_first = 0;
unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_nr_migrate = 32;
unsigned int sysctl_sched_shares_window = 10000000;

// Weight of nice -20 .. 19; each step is about 1.25 times the next.
const int prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, //
    29154, 23254, 18705, 14949, 11916, //
    9548,  7620,  6100,  4904,  3906,  //
    3121,  2501,  1991,  1586,  1277,  //
    1024,  820,   655,   526,   423,   //
    335,   272,   215,   172,   137,   //
    110,   87,    70,    56,    45,    //
    36,    29,    23,    18,    15,    //
};

// 2^32 / prio_to_weight[i]: a division by a weight becomes a multiply.
const u32 prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    //
    147320,    184698,    229616,    287308,    360437,    //
    449829,    563644,    704093,    875809,    1099582,   //
    1376151,   1717300,   2157191,   2708050,   3363326,   //
    4194304,   5237765,   6557202,   8165337,   10153587,  //
    12820798,  15790321,  19976592,  24970740,  31350126,  //
    39045157,  49367440,  61356676,  76695844,  95443717,  //
    119304647, 148102320, 186737708, 238609294, 286331153, //
};

} // extern "C"

namespace {

// ---- entities and their queues

inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return cfs_rq->rq; }
inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }
inline bool entity_is_task(const struct sched_entity *se) { return !se->my_q; }
inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return se->cfs_rq; }
inline struct cfs_rq *group_cfs_rq(struct sched_entity *se) { return se->my_q; }
inline struct sched_entity *parent_entity(struct sched_entity *se) { return se->parent; }
inline struct cfs_rq *task_cfs_rq(struct task_struct *p) { return p->se.cfs_rq; }

#define for_each_sched_entity(se) for (; se; se = (se)->parent)

// The run queue both entities are queued on, or NULL.
inline struct cfs_rq *is_same_group(struct sched_entity *se, struct sched_entity *pse)
{
    return se->cfs_rq == pse->cfs_rq ? se->cfs_rq : nullptr;
}

// Raises *se and *pse until they are queued on the same run queue.
void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
    int se_depth = (*se)->depth, pse_depth = (*pse)->depth;
    while (se_depth > pse_depth) {
        se_depth--;
        *se = parent_entity(*se);
    }
    while (pse_depth > se_depth) {
        pse_depth--;
        *pse = parent_entity(*pse);
    }
    while (!is_same_group(*se, *pse)) {
        *se = parent_entity(*se);
        *pse = parent_entity(*pse);
    }
}

// Points p's entity at its group's queue and parent on `cpu`.
void bind_task_rq(struct task_struct *p, unsigned int cpu)
{
    struct task_group *tg = p->sched_task_group ? p->sched_task_group : &root_task_group;
    p->se.cfs_rq = tg->cfs_rq[cpu];
    p->se.parent = tg->se[cpu];
}

inline void update_depth(struct sched_entity *se) { se->depth = se->parent ? se->parent->depth + 1 : 0; }

// ---- weights

inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
    lw->weight += inc;
    lw->inv_weight = 0;
}
inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}
inline void update_load_set(struct load_weight *lw, unsigned long w)
{
    lw->weight = w;
    lw->inv_weight = 0;
}

void update_inv_weight(struct load_weight *lw)
{
    if (lw->inv_weight)
        return;
    // Weights fit in 32 bits; the width is fixed so the host agrees.
    u32 w = (u32)lw->weight;
    lw->inv_weight = w ? 0xffffffffu / w : 0xffffffffu;
}

// (a * mul) >> shift with the 96-bit product kept whole: the target has no
// 128-bit type, so the two 32-bit halves of `a` are multiplied apart.
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
    u64 lo = (u64)(u32)a * mul;
    u64 hi = (a >> 32) * mul;
    if (shift == 0)
        return lo + (hi << 32);
    return (lo >> shift) + (hi << (32 - shift));
}

// Halves fact until it fits in 32 bits, taking one from shift each time:
// one shift by the number of bits above bit 31.  An idle-policy task's
// inverse weight makes the product 41 bits wide, and a bit at a time cost
// its every charge some thirty instructions.
inline void fit_fact(u64 &fact, unsigned int &shift)
{
    u32 high = (u32)(fact >> 32);
    if (high) {
        unsigned int bits = 32 - (unsigned int)__builtin_clz(high);
        fact >>= bits;
        shift -= bits;
    }
}

// ---- virtual runtime order and the timeline

inline u64 max_vruntime(u64 max, u64 v) { return (s64)(v - max) > 0 ? v : max; }
inline u64 min_vruntime(u64 min, u64 v) { return (s64)(v - min) < 0 ? v : min; }
inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
    return (s64)(a->vruntime - b->vruntime) < 0;
}

void update_min_vruntime(struct cfs_rq *cfs_rq)
{
    const struct sched_entity *curr = cfs_rq->curr;
    const struct rb_node *left = cfs_rq->rb_leftmost;
    u64 min = cfs_rq->min_vruntime;
    if (curr || left) {
        u64 vruntime;
        if (!curr) {
            vruntime = rb_entry(left, struct sched_entity, run_node)->vruntime;
        } else {
            vruntime = curr->vruntime;
            if (left)
                vruntime = min_vruntime(vruntime, rb_entry(left, struct sched_entity, run_node)->vruntime);
        }
        if ((s64)(vruntime - min) > 0) {
            min = vruntime;
            cfs_rq->min_vruntime = min;
        }
    }
    // Lock-free readers take the value once both copies agree.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(cfs_rq->min_vruntime_copy, min);
}

// Equal keys go right: entities with the same vruntime run in arrival order.
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    struct rb_node **link = &cfs_rq->tasks_timeline.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
        if (entity_before(se, entry)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        cfs_rq->rb_leftmost = &se->run_node;
    rb_link_node(&se->run_node, parent, link);
    rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (cfs_rq->rb_leftmost == &se->run_node)
        cfs_rq->rb_leftmost = rb_next(&se->run_node);
    rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
    struct rb_node *left = cfs_rq->rb_leftmost;
    return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
    struct rb_node *next = rb_next(&se->run_node);
    return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

// ---- load tracking: decaying averages of runnable time, weighted by load

using sched_math::decay_load;

inline u64 div_u64(u64 n, u32 d)
{
    do_div(n, d);
    return n;
}

inline u64 cfs_rq_clock_task(struct cfs_rq *cfs_rq) { return rq_of(cfs_rq)->clock_task; }

// Publishes the run queue's runnable fraction to its group when it moved
// by more than 1/64.
void __update_tg_runnable_avg(struct sched_avg *sa, struct cfs_rq *cfs_rq)
{
    long contrib = (long)div_u64((u64)sa->runnable_avg_sum << NICE_0_SHIFT, sa->runnable_avg_period + 1);
    contrib -= (long)cfs_rq->tg_runnable_contrib;
    long limit = (long)(cfs_rq->tg_runnable_contrib / 64);
    if (contrib > limit || -contrib > limit) {
        (void)atomic_add_return((int)contrib, &cfs_rq->tg->runnable_avg);
        cfs_rq->tg_runnable_contrib += (u32)contrib;
    }
}

void __update_group_entity_contrib(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = group_cfs_rq(se);
    struct task_group *tg = cfs_rq->tg;
    u64 contrib = (u64)(u32)cfs_rq->tg_load_contrib * (u32)tg->shares;
    se->avg.load_avg_contrib = (unsigned long)div_u64(contrib, (u32)(atomic_long_read(&tg->load_avg) + 1));
    // A group using less than one CPU in all is scaled down by its use.
    int runnable_avg = atomic_read(&tg->runnable_avg);
    if (runnable_avg < NICE_0_LOAD) {
        se->avg.load_avg_contrib *= (unsigned long)runnable_avg;
        se->avg.load_avg_contrib >>= NICE_0_SHIFT;
    }
}

void __update_task_entity_contrib(struct sched_entity *se)
{
    u64 contrib = (u64)se->avg.runnable_avg_sum * se->load.weight;
    se->avg.load_avg_contrib = (unsigned long)div_u64(contrib, se->avg.runnable_avg_period + 1);
}

// The change of the entity's contribution.
long __update_entity_load_avg_contrib(struct sched_entity *se)
{
    long old_contrib = (long)se->avg.load_avg_contrib;
    if (entity_is_task(se)) {
        __update_task_entity_contrib(se);
    } else {
        __update_tg_runnable_avg(&se->avg, group_cfs_rq(se));
        __update_group_entity_contrib(se);
    }
    return (long)se->avg.load_avg_contrib - old_contrib;
}

inline void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, unsigned long load_contrib)
{
    cfs_rq->blocked_load_avg = load_contrib < cfs_rq->blocked_load_avg ? cfs_rq->blocked_load_avg - load_contrib : 0;
}

// A period ended: the entity's contribution and its run queue's sums.
noinline void update_entity_load_contrib(struct sched_entity *se, struct cfs_rq *cfs_rq,
                                         int update_cfs_rq)
{
    long contrib_delta = __update_entity_load_avg_contrib(se);
    if (!update_cfs_rq)
        return;
    if (se->on_rq)
        cfs_rq->runnable_load_avg += (unsigned long)contrib_delta;
    else
        subtract_blocked_load_contrib(cfs_rq, (unsigned long)-contrib_delta);
}

// Inline: on every wake-up, pick and sleep it is usually a few additions.
__always_inline void update_entity_load_avg(struct sched_entity *se, int update_cfs_rq)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    if (sched_math::update_entity_runnable_avg(cfs_rq_clock_task(cfs_rq), &se->avg, se->on_rq))
        update_entity_load_contrib(se, cfs_rq, update_cfs_rq);
}

// Decays the load of the sleepers as one sum, takes what migrated away,
// and publishes the run queue's load to its group.
void update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, int force_update)
{
    u64 now = cfs_rq_clock_task(cfs_rq) >> 20;
    u64 decays = now - cfs_rq->last_decay;
    if (!decays && !force_update)
        return;
    if (atomic_long_read(&cfs_rq->removed_load)) {
        unsigned long removed = (unsigned long)atomic_long_xchg(&cfs_rq->removed_load, 0);
        subtract_blocked_load_contrib(cfs_rq, removed);
    }
    if (decays) {
        cfs_rq->blocked_load_avg = (unsigned long)decay_load(cfs_rq->blocked_load_avg, decays);
        atomic64_add((s64)decays, &cfs_rq->decay_counter);
        cfs_rq->last_decay = now;
    }
    long tg_contrib = (long)(cfs_rq->runnable_load_avg + cfs_rq->blocked_load_avg) - cfs_rq->tg_load_contrib;
    if (tg_contrib && (force_update || tg_contrib > cfs_rq->tg_load_contrib / 8 ||
                       -tg_contrib > cfs_rq->tg_load_contrib / 8)) {
        atomic_long_add(tg_contrib, &cfs_rq->tg->load_avg);
        cfs_rq->tg_load_contrib += tg_contrib;
    }
}

// Brings a sleeper's contribution up to date with its run queue's decays.
u64 __synchronize_entity_decay(struct sched_entity *se)
{
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    u64 decays = (u64)atomic64_read(&cfs_rq->decay_counter);
    decays -= (u64)se->avg.decay_count;
    if (!decays)
        return 0;
    se->avg.load_avg_contrib = (unsigned long)decay_load(se->avg.load_avg_contrib, decays);
    se->avg.decay_count = 0;
    return decays;
}

void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup)
{
    if (se->avg.decay_count <= 0) {
        // New, or migrated: its sleep elsewhere counts as not runnable.
        se->avg.last_runnable_update = rq_of(cfs_rq)->clock_task;
        if (se->avg.decay_count) {
            se->avg.last_runnable_update -= (u64)(-se->avg.decay_count) << 20;
            update_entity_load_avg(se, 0);
            se->avg.decay_count = 0;
        }
        wakeup = 0;
    } else {
        __synchronize_entity_decay(se);
    }
    if (wakeup) {
        subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
        update_entity_load_avg(se, 0);
    }
    cfs_rq->runnable_load_avg += se->avg.load_avg_contrib;
    update_cfs_rq_blocked_load(cfs_rq, !wakeup);
}

void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep)
{
    update_entity_load_avg(se, 1);
    update_cfs_rq_blocked_load(cfs_rq, !sleep);
    cfs_rq->runnable_load_avg -= se->avg.load_avg_contrib;
    if (sleep) {
        cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
        se->avg.decay_count = atomic64_read(&cfs_rq->decay_counter);
    }
}

// The root queue's fraction changes by little within a period: it is
// published when a period ends (the 1/64 threshold would hold it back in
// between anyway), which keeps a division off every wake-up and sleep.
void update_rq_runnable_avg(struct rq *rq, int runnable)
{
    if (sched_math::update_entity_runnable_avg(rq->clock_task, &rq->avg, runnable))
        __update_tg_runnable_avg(&rq->avg, &rq->cfs);
}

// The weight of the group entity that owns cfs_rq: the group's shares in
// the proportion of this CPU's load to the group's whole load.
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);

void update_cfs_shares(struct cfs_rq *cfs_rq)
{
    struct task_group *tg = cfs_rq->tg;
    struct sched_entity *se = tg->se[rq_of(cfs_rq)->cpu];
    if (!se)
        return;
    long tg_weight = atomic_long_read(&tg->load_avg);
    tg_weight -= cfs_rq->tg_load_contrib;
    tg_weight += (long)cfs_rq->load.weight;
    long shares = (long)(tg->shares * cfs_rq->load.weight);
    if (tg_weight)
        shares /= tg_weight;
    if (shares < (long)MIN_SHARES)
        shares = (long)MIN_SHARES;
    if (shares > (long)tg->shares)
        shares = (long)tg->shares;
    // Mostly the weight it has: touching the queue's load then would only
    // throw away the cached inverse weights of the hot paths.
    if (se->load.weight == (unsigned long)shares)
        return;
    reweight_entity(cfs_rq_of(se), se, (unsigned long)shares);
}

// The CPU's list of run queues with load, children before their parents.
void list_add_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    if (cfs_rq->on_list)
        return;
    struct task_group *parent = cfs_rq->tg->parent;
    int cpu = rq_of(cfs_rq)->cpu;
    if (parent && parent->cfs_rq[cpu]->on_list)
        list_add_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
    else
        list_add_tail_rcu(&cfs_rq->leaf_cfs_rq_list, &rq_of(cfs_rq)->leaf_cfs_rq_list);
    cfs_rq->on_list = 1;
    // Its sleepers' decay starts now.
    update_cfs_rq_blocked_load(cfs_rq, 0);
}

void list_del_leaf_cfs_rq(struct cfs_rq *cfs_rq)
{
    if (!cfs_rq->on_list)
        return;
    list_del_rcu(&cfs_rq->leaf_cfs_rq_list);
    cfs_rq->on_list = 0;
}

// ---- the high-resolution slice end waits for high-resolution timers; the
// tick alone ends slices.
inline void hrtick_update(struct rq *) {}

// ---- accounting

inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
    if (se->load.weight != NICE_0_LOAD)
        delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

// True when it charged the current entity and so refreshed min_vruntime.
bool update_curr(struct cfs_rq *cfs_rq)
{
    struct sched_entity *curr = cfs_rq->curr;
    if (!curr)
        return false;
    u64 now = rq_of(cfs_rq)->clock_task;
    u64 delta_exec = now - curr->exec_start;
    if ((s64)delta_exec <= 0)
        return false;
    curr->exec_start = now;
    curr->sum_exec_runtime += delta_exec;
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    update_min_vruntime(cfs_rq);
    if (entity_is_task(curr)) {
        cpuacct_charge(task_of(curr), delta_exec);
        account_group_exec_runtime(task_of(curr), delta_exec);
    }
    return true;
}

void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    update_load_add(&cfs_rq->load, se->load.weight);
    if (!parent_entity(se))
        update_load_add(&rq_of(cfs_rq)->load, se->load.weight);
    if (entity_is_task(se))
        list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
    cfs_rq->nr_running++;
}

void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    update_load_sub(&cfs_rq->load, se->load.weight);
    if (!parent_entity(se))
        update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
    if (entity_is_task(se))
        list_del_init(&se->group_node);
    cfs_rq->nr_running--;
}

// ---- placement

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
    u64 vruntime = cfs_rq->min_vruntime;
    // A new task starts one slice in debt, so forking cannot be used to
    // stay ahead of the others.
    if (initial && sched_feat(START_DEBIT))
        vruntime += sched_vslice(cfs_rq, se);
    // A sleeper gets some credit, but no more than half a period by default.
    if (!initial) {
        u64 thresh = sysctl_sched_latency;
        if (sched_feat(GENTLE_FAIR_SLEEPERS))
            thresh >>= 1;
        vruntime -= thresh;
    }
    // Never gain time by being placed.
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// ---- buddies

void set_last_buddy(struct sched_entity *se)
{
    if (entity_is_task(se) && task_of(se)->policy == SCHED_IDLE)
        return;
    for_each_sched_entity(se) cfs_rq_of(se)->last = se;
}

void set_next_buddy(struct sched_entity *se)
{
    if (entity_is_task(se) && task_of(se)->policy == SCHED_IDLE)
        return;
    for_each_sched_entity(se) cfs_rq_of(se)->next = se;
}

void set_skip_buddy(struct sched_entity *se)
{
    for_each_sched_entity(se) cfs_rq_of(se)->skip = se;
}

template <sched_entity *cfs_rq::*Buddy> void clear_buddy_upwards(struct sched_entity *se)
{
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        if (cfs_rq->*Buddy != se)
            break;
        cfs_rq->*Buddy = nullptr;
    }
}

void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (cfs_rq->last == se)
        clear_buddy_upwards<&cfs_rq::last>(se);
    if (cfs_rq->next == se)
        clear_buddy_upwards<&cfs_rq::next>(se);
    if (cfs_rq->skip == se)
        clear_buddy_upwards<&cfs_rq::skip>(se);
}

// ---- enqueue and dequeue of one entity

void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    // Everything but a plain wake-up arrives with a relative vruntime.
    if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
        se->vruntime += cfs_rq->min_vruntime;
    update_curr(cfs_rq);
    enqueue_entity_load_avg(cfs_rq, se, flags & ENQUEUE_WAKEUP);
    account_entity_enqueue(cfs_rq, se);
    update_cfs_shares(cfs_rq);
    if (flags & ENQUEUE_WAKEUP)
        place_entity(cfs_rq, se, 0);
    if (se != cfs_rq->curr)
        __enqueue_entity(cfs_rq, se);
    se->on_rq = 1;
    if (cfs_rq->nr_running == 1)
        list_add_leaf_cfs_rq(cfs_rq);
}

void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
    bool min_fresh = update_curr(cfs_rq);
    dequeue_entity_load_avg(cfs_rq, se, flags & DEQUEUE_SLEEP);
    clear_buddies(cfs_rq, se);
    if (se != cfs_rq->curr)
        __dequeue_entity(cfs_rq, se);
    se->on_rq = 0;
    account_entity_dequeue(cfs_rq, se);
    // A sleeper keeps its absolute vruntime; anything else leaves relative.
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs_rq->min_vruntime;
    // A current entity going to sleep leaves the tree, cfs_rq->curr and its
    // vruntime as update_curr just saw them: min_vruntime would come out
    // the same again.
    if (!(min_fresh && se == cfs_rq->curr && (flags & DEQUEUE_SLEEP)))
        update_min_vruntime(cfs_rq);
    update_cfs_shares(cfs_rq);
}

void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
    if (se->on_rq) {
        if (cfs_rq->curr == se)
            update_curr(cfs_rq);
        account_entity_dequeue(cfs_rq, se);
    }
    update_load_set(&se->load, weight);
    if (se->on_rq)
        account_entity_enqueue(cfs_rq, se);
}

// ---- picking

// -1: se is not behind curr; 1: it is behind by more than the wake-up
// granularity (in se's virtual time); 0: in between.
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
    s64 vdiff = (s64)(curr->vruntime - se->vruntime);
    if (vdiff <= 0)
        return -1;
    s64 gran = (s64)calc_delta_fair(sysctl_sched_wakeup_granularity, se);
    return vdiff > gran ? 1 : 0;
}

struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
    struct sched_entity *left = __pick_first_entity(cfs_rq);
    if (!left || (curr && entity_before(curr, left)))
        left = curr;
    struct sched_entity *se = left;

    // Pass over a yielding entity if the next one is not too far behind.
    if (cfs_rq->skip == se) {
        struct sched_entity *second;
        if (se == curr) {
            second = __pick_first_entity(cfs_rq);
        } else {
            second = __pick_next_entity(se);
            if (!second || (curr && entity_before(curr, second)))
                second = curr;
        }
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }
    // Give the preempted entity its CPU back, unless that is too unfair.
    if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
        se = cfs_rq->last;
    // The wakee that asked to run next beats the preempted one.
    if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
        se = cfs_rq->next;

    clear_buddies(cfs_rq, se);
    return se;
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    if (se->on_rq) {
        __dequeue_entity(cfs_rq, se);
        update_entity_load_avg(se, 1);
    }
    se->exec_start = rq_of(cfs_rq)->clock_task;
    cfs_rq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
    if (prev->on_rq) {
        update_curr(cfs_rq);
        __enqueue_entity(cfs_rq, prev);
        update_entity_load_avg(prev, 1);
    }
    cfs_rq->curr = nullptr;
}

// ---- tick

// Runtimes are 32-bit here: a slice is far below four seconds.
void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
    u32 ideal_runtime = (u32)sched_slice(cfs_rq, curr);
    u32 delta_exec = (u32)(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
    if (delta_exec > ideal_runtime) {
        resched_task(rq_of(cfs_rq)->curr);
        // The slice is used up: no buddy may bring it straight back.
        clear_buddies(cfs_rq, curr);
        return;
    }
    // Keep the CPU for at least the minimum granularity.
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    struct sched_entity *se = __pick_first_entity(cfs_rq);
    s64 delta = (s64)(curr->vruntime - se->vruntime);
    if (delta < 0)
        return;
    if (delta > (s64)ideal_runtime)
        resched_task(rq_of(cfs_rq)->curr);
}

void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
    update_curr(cfs_rq);
    update_entity_load_avg(curr, 1);
    update_cfs_rq_blocked_load(cfs_rq, 1);
    update_cfs_shares(cfs_rq);
    // From the slice timer: the slice has ended.  Without that timer no
    // slice end is armed, so the tick always checks the slice itself.
    if (queued) {
        resched_task(rq_of(cfs_rq)->curr);
        return;
    }
    if (cfs_rq->nr_running > 1)
        check_preempt_tick(cfs_rq, curr);
}

// ---- scaling of the tunables with the number of CPUs

unsigned int get_update_sysctl_factor(void)
{
    unsigned int cpus = num_online_cpus();
    if (cpus > 8)
        cpus = 8;
    if (cpus == 0)
        cpus = 1;
    switch (sysctl_sched_tunable_scaling) {
    case SCHED_TUNABLESCALING_NONE:
        return 1;
    case SCHED_TUNABLESCALING_LINEAR:
        return cpus;
    case SCHED_TUNABLESCALING_LOG:
    default:
        return 1 + (31 - __builtin_clz(cpus));
    }
}

void update_sysctl(void)
{
    unsigned int factor = get_update_sysctl_factor();
    sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
    sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
    sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

// ---- the class slots

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    for_each_sched_entity(se) {
        if (se->on_rq)
            break;
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        enqueue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running++;
        flags = ENQUEUE_WAKEUP;
    }
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running++;
        update_cfs_shares(cfs_rq);
        update_entity_load_avg(se, 1);
    }
    if (!se) {
        update_rq_runnable_avg(rq, rq->nr_running);
        add_nr_running(rq, 1);
    }
    hrtick_update(rq);
}

void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    struct sched_entity *se = &p->se;
    int task_sleep = flags & DEQUEUE_SLEEP;
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        dequeue_entity(cfs_rq, se, flags);
        cfs_rq->h_nr_running--;
        if (cfs_rq->load.weight) {
            // The group keeps other members: let it keep the CPU too.
            if (task_sleep && parent_entity(se))
                set_next_buddy(parent_entity(se));
            se = parent_entity(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for_each_sched_entity(se) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        cfs_rq->h_nr_running--;
        update_cfs_shares(cfs_rq);
        update_entity_load_avg(se, 1);
    }
    if (!se) {
        sub_nr_running(rq, 1);
        update_rq_runnable_avg(rq, 1);
    }
    hrtick_update(rq);
}

void yield_task_fair(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct cfs_rq *cfs_rq = task_cfs_rq(curr);
    struct sched_entity *se = &curr->se;
    if (rq->nr_running == 1)
        return;
    clear_buddies(cfs_rq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs_rq);
        // The clock was just updated: the schedule loop need not do it again.
        rq->skip_clock_update = 1;
    }
    set_skip_buddy(se);
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool)
{
    struct sched_entity *se = &p->se;
    if (!se->on_rq)
        return false;
    set_next_buddy(se);
    yield_task_fair(rq);
    return true;
}

void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    struct task_struct *curr = rq->curr;
    struct sched_entity *se = &curr->se, *pse = &p->se;
    struct cfs_rq *cfs_rq = task_cfs_rq(curr);
    bool scale = cfs_rq->nr_running >= sched_nr_latency;
    bool next_buddy_marked = false;

    if (se == pse)
        return;
    if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
        set_next_buddy(pse);
        next_buddy_marked = true;
    }
    if (test_tsk_need_resched(curr))
        return;
    if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)
        goto preempt;
    // Batch and idle tasks never preempt on wake-up.
    if (p->policy != SCHED_NORMAL || !sched_feat(WAKEUP_PREEMPTION))
        return;

    find_matching_se(&se, &pse);
    update_curr(cfs_rq_of(se));
    if (wakeup_preempt_entity(se, pse) == 1) {
        if (!next_buddy_marked)
            set_next_buddy(pse);
        goto preempt;
    }
    return;

preempt:
    resched_task(curr);
    // Let the preempted task have the CPU back soon, if it is fair: its
    // cache is still warm.  Only under load, where it matters.
    if (!se->on_rq || curr == rq->idle)
        return;
    if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
        set_last_buddy(se);
}

void put_prev_task_fair(struct rq *, struct task_struct *prev)
{
    struct sched_entity *se = &prev->se;
    for_each_sched_entity(se) put_prev_entity(cfs_rq_of(se), se);
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
    struct cfs_rq *cfs_rq;
    struct sched_entity *se;
    struct task_struct *p;
    int new_tasks;

again:
    cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        goto idle;
    if (prev->sched_class != &fair_sched_class)
        goto simple;

    // Descend with prev still current on every level, then switch only
    // the levels where prev's and p's chains differ.
    do {
        struct sched_entity *curr = cfs_rq->curr;
        if (curr) {
            if (curr->on_rq)
                update_curr(cfs_rq);
            else
                curr = nullptr;
        }
        se = pick_next_entity(cfs_rq, curr);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    p = task_of(se);

    if (prev != p) {
        struct sched_entity *pse = &prev->se;
        while (!(cfs_rq = is_same_group(se, pse))) {
            int se_depth = se->depth, pse_depth = pse->depth;
            if (se_depth <= pse_depth) {
                put_prev_entity(cfs_rq_of(pse), pse);
                pse = parent_entity(pse);
            }
            if (se_depth >= pse_depth) {
                set_next_entity(cfs_rq_of(se), se);
                se = parent_entity(se);
            }
        }
        put_prev_entity(cfs_rq, pse);
        set_next_entity(cfs_rq, se);
    }
    return p;

simple:
    cfs_rq = &rq->cfs;
    if (!cfs_rq->nr_running)
        goto idle;
    prev->sched_class->put_prev_task(rq, prev);
    do {
        se = pick_next_entity(cfs_rq, nullptr);
        set_next_entity(cfs_rq, se);
        cfs_rq = group_cfs_rq(se);
    } while (cfs_rq);
    return task_of(se);

idle:
    new_tasks = idle_balance(rq);
    // A higher class became runnable while the lock was dropped.
    if (new_tasks < 0)
        return RETRY_TASK;
    if (new_tasks > 0)
        goto again;
    return nullptr;
}

// A sleeper leaving this CPU takes its load from the old run queue's
// blocked sum at that queue's next update.
void migrate_task_rq_fair(struct task_struct *p, int)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    if (se->avg.decay_count) {
        se->avg.decay_count = -(s64)__synchronize_entity_decay(se);
        atomic_long_add((long)se->avg.load_avg_contrib, &cfs_rq->removed_load);
    }
    // Not cache-hot any more.
    se->exec_start = 0;
}

void task_waking_fair(struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    u64 min_vruntime, min_vruntime_copy;
    // No run-queue lock here: read both copies until they agree.
    do {
        min_vruntime_copy = READ_ONCE(cfs_rq->min_vruntime_copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        min_vruntime = READ_ONCE(cfs_rq->min_vruntime);
    } while (min_vruntime != min_vruntime_copy);
    se->vruntime -= min_vruntime;

    // How often the waker switches partners, decayed each second.
    struct task_struct *waker = get_current();
    unsigned long now = jiffies;
    if (time_after(now, waker->wakee_flip_decay_ts + HZ)) {
        waker->wakee_flips >>= 1;
        waker->wakee_flip_decay_ts = now;
    }
    if (waker->last_wakee != p) {
        waker->last_wakee = p;
        waker->wakee_flips++;
    }
}

void rq_online_fair(struct rq *) { update_sysctl(); }
void rq_offline_fair(struct rq *) { update_sysctl(); }

void set_curr_task_fair(struct rq *rq)
{
    struct sched_entity *se = &rq->curr->se;
    for_each_sched_entity(se) set_next_entity(cfs_rq_of(se), se);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    struct sched_entity *se = &curr->se;
    for_each_sched_entity(se) entity_tick(cfs_rq_of(se), se, queued);
    update_rq_runnable_avg(rq, 1);
}

void task_fork_fair(struct task_struct *p)
{
    struct rq *rq = this_rq();
    struct sched_entity *se = &p->se;
    unsigned long flags;

    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    struct cfs_rq *cfs_rq = task_cfs_rq(rq->curr);
    struct sched_entity *curr = cfs_rq->curr;

    rcu_read_lock();
    bind_task_rq(p, rq->cpu);
    task_thread_info(p)->cpu = rq->cpu;
    rcu_read_unlock();

    update_curr(cfs_rq);
    if (curr)
        se->vruntime = curr->vruntime;
    place_entity(cfs_rq, se, 1);
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        resched_task(rq->curr);
    }
    // Enqueued later, perhaps elsewhere: carry it relative.
    se->vruntime -= cfs_rq->min_vruntime;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void task_move_group_fair(struct task_struct *p, int on_rq)
{
    struct sched_entity *se = &p->se;
    // Never run, or waking: its vruntime is relative already.
    if (!on_rq && (!se->sum_exec_runtime || p->state == TASK_WAKING))
        on_rq = 1;
    if (!on_rq)
        se->vruntime -= cfs_rq_of(se)->min_vruntime;
    bind_task_rq(p, task_cpu(p));
    update_depth(se);
    if (!on_rq) {
        struct cfs_rq *cfs_rq = cfs_rq_of(se);
        se->vruntime += cfs_rq->min_vruntime;
        // It sleeps here now: its load decays with this queue's.
        se->avg.decay_count = atomic64_read(&cfs_rq->decay_counter);
        cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
    }
}

void switched_from_fair(struct rq *, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    struct cfs_rq *cfs_rq = cfs_rq_of(se);
    // A sleeper leaving the class takes only the usual sleeper credit with
    // it, not the whole of its sleep.
    if (!se->on_rq && p->state != TASK_RUNNING) {
        place_entity(cfs_rq, se, 0);
        se->vruntime -= cfs_rq->min_vruntime;
    }
    // Its load no longer sleeps here.
    if (se->avg.decay_count) {
        __synchronize_entity_decay(se);
        subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
    }
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    update_depth(&p->se);
    if (!p->se.on_rq)
        return;
    if (rq->curr == p)
        resched_task(rq->curr);
    else
        check_preempt_curr(rq, p, 0);
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!p->se.on_rq)
        return;
    if (rq->curr == p) {
        if (p->prio > oldprio)
            resched_task(rq->curr);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    if (!rq->cfs.load.weight)
        return 0;
    u64 slice = sched_slice(cfs_rq_of(se), se);
    return (unsigned int)div64_u64(slice, NSEC_PER_SEC / HZ);
}

} // namespace

extern "C" {

u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
    u64 fact = weight;
    unsigned int shift = 32;
    update_inv_weight(lw);
    fit_fact(fact, shift);
    fact = (u64)(u32)fact * lw->inv_weight;
    fit_fact(fact, shift);
    return mul_u64_u32_shr(delta_exec, (u32)fact, shift);
}

u64 __sched_period(unsigned long nr_running)
{
    if (nr_running > sched_nr_latency)
        return (u64)sysctl_sched_min_granularity * nr_running;
    return sysctl_sched_latency;
}

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
    for_each_sched_entity(se) {
        cfs_rq = cfs_rq_of(se);
        struct load_weight *load = &cfs_rq->load, lw;
        if (!se->on_rq) {
            lw = cfs_rq->load;
            update_load_add(&lw, se->load.weight);
            load = &lw;
        }
        slice = __calc_delta(slice, se->load.weight, load);
    }
    return slice;
}

u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
    return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

void sched_init_granularity(void) { update_sysctl(); }
unsigned int sched_tunable_factor(void) { return get_update_sysctl_factor(); }

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
    cfs_rq->tasks_timeline = RB_ROOT;
    cfs_rq->rb_leftmost = nullptr;
    // Starts just below the wrap so that unsafe comparisons fail early.
    cfs_rq->min_vruntime = (u64)(-(1LL << 20));
    cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
    atomic64_set(&cfs_rq->decay_counter, 1);
    atomic_long_set(&cfs_rq->removed_load, 0);
}

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
                       struct sched_entity *parent)
{
    struct rq *rq = cpu_rq(cpu);
    cfs_rq->tg = tg;
    cfs_rq->rq = rq;
    tg->cfs_rq[cpu] = cfs_rq;
    tg->se[cpu] = se;
    // The root group has no entity of its own.
    if (!se)
        return;
    if (!parent) {
        se->cfs_rq = &rq->cfs;
        se->depth = 0;
    } else {
        se->cfs_rq = parent->my_q;
        se->depth = parent->depth + 1;
    }
    se->my_q = cfs_rq;
    update_load_set(&se->load, NICE_0_LOAD);
    se->parent = parent;
}

// The loads the CPU choice and the balancer compare: a CPU's fair load, and
// its history entry biased low for a source and high for a target.
unsigned long weighted_cpuload(int cpu) { return cpu_rq(cpu)->cfs.runnable_load_avg; }

unsigned long source_load(int cpu, int type)
{
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    unsigned long hist = cpu_rq(cpu)->cpu_load[type - 1];
    return hist < total ? hist : total;
}

unsigned long target_load(int cpu, int type)
{
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !sched_feat(LB_BIAS))
        return total;
    unsigned long hist = cpu_rq(cpu)->cpu_load[type - 1];
    return hist > total ? hist : total;
}

unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }

// Decays every run queue's blocked load on a CPU, children first, and
// drops the group queues whose load is gone from the leaf list.
void update_blocked_averages(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    struct cfs_rq *cfs_rq, *next;
    list_for_each_entry_safe(cfs_rq, next, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list) {
        update_cfs_rq_blocked_load(cfs_rq, 1);
        struct sched_entity *se = cfs_rq->tg->se[cpu];
        if (se) {
            update_entity_load_avg(se, 1);
            if (!se->avg.runnable_avg_sum && !cfs_rq->nr_running)
                list_del_leaf_cfs_rq(cfs_rq);
        } else {
            update_rq_runnable_avg(rq, (int)rq->nr_running);
        }
    }
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void unregister_fair_sched_group(struct task_group *tg, int cpu)
{
    struct cfs_rq *cfs_rq = tg->cfs_rq[cpu];
    if (!cfs_rq->on_list)
        return;
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    list_del_leaf_cfs_rq(cfs_rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void sched_update_cfs_shares(struct cfs_rq *cfs_rq) { update_cfs_shares(cfs_rq); }

void idle_enter_fair(struct rq *this_rq) { update_rq_runnable_avg(this_rq, 1); }
void idle_exit_fair(struct rq *this_rq) { update_rq_runnable_avg(this_rq, 0); }

// A new task starts as runnable over one whole slice.
void init_task_runnable_average(struct task_struct *p)
{
    p->se.avg.decay_count = 0;
    u32 slice = (u32)(sched_slice(task_cfs_rq(p), &p->se) >> 10);
    p->se.avg.runnable_avg_sum = slice;
    p->se.avg.runnable_avg_period = slice;
    __update_task_entity_contrib(&p->se);
}

const struct sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .post_schedule = nullptr,
    .task_waking = task_waking_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = nullptr,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .task_move_group = task_move_group_fair,
};

} // extern "C"
