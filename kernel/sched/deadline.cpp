// The deadline class: earliest deadline first, each task a constant-
// bandwidth server of dl_runtime per dl_period that is throttled when its
// runtime runs out and replenished by its timer at the deadline.
//
// Like the real-time class it pushes waiting tasks that could run
// elsewhere to CPUs whose earliest deadline is later (the root domain's
// deadline heap finds them) and pulls earlier ones when it schedules.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/math64.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_clock.h>

extern "C" {

struct dl_bandwidth def_dl_bandwidth;

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    raw_spin_lock_init(&dl_b->dl_runtime_lock);
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}

} // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ULL;

u64 global_rt_period() { return (u64)sysctl_sched_rt_period * 1000; }
u64 global_rt_runtime()
{
    if (sysctl_sched_rt_runtime < 0)
        return RUNTIME_INF;
    return (u64)sysctl_sched_rt_runtime * 1000;
}

} // namespace

extern "C" {

// runtime / period in 20-bit fixed point.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return 1ULL << 20;
    if (period == 0)
        return 0;
    return div64_u64(runtime << 20, period);
}

void setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
    struct sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = attr->sched_runtime;
    dl_se->dl_deadline = attr->sched_deadline;
    dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
    dl_se->flags = (unsigned int)attr->sched_flags;
    dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    dl_se->dl_throttled = 0;
    dl_se->dl_new = 1;
    dl_se->dl_yielded = 0;
}

// Deadline bandwidth is admitted per root domain: the admitted tasks'
// ratios may not add up to more than bw on each of its active CPUs.
bool dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
    struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = policy == SCHED_DEADLINE ? to_ratio(period, attr->sched_runtime) : 0;
    if (new_bw == p->dl.dl_bw)
        return false;
    struct cpumask active;
    cpumask_and(&active, &task_rq(p)->rd->span, cpu_active_mask);
    u64 cpus = cpumask_weight(&active);
    auto overflows = [&](u64 total) { return dl_b->bw != (u64)-1 && dl_b->bw * cpus < total; };
    bool err = true;
    raw_spin_lock(&dl_b->lock);
    if (policy == SCHED_DEADLINE && !task_has_dl_policy(p)) {
        if (!overflows(dl_b->total_bw + new_bw)) {
            dl_b->total_bw += new_bw;
            err = false;
        }
    } else if (policy == SCHED_DEADLINE && task_has_dl_policy(p)) {
        u64 total = dl_b->total_bw - p->dl.dl_bw + new_bw;
        if (!overflows(total)) {
            dl_b->total_bw = total;
            err = false;
        }
    } else if (policy != SCHED_DEADLINE && task_has_dl_policy(p)) {
        dl_b->total_bw -= p->dl.dl_bw;
        err = false;
    }
    raw_spin_unlock(&dl_b->lock);
    return err;
}

void init_dl_bw(struct dl_bw *dl_b)
{
    raw_spin_lock_init(&dl_b->lock);
    raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
    if (global_rt_runtime() == RUNTIME_INF)
        dl_b->bw = (u64)-1;
    else
        dl_b->bw = to_ratio(global_rt_period(), global_rt_runtime());
    raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
    dl_b->total_bw = 0;
}

void init_dl_rq(struct dl_rq *dl_rq, struct rq *)
{
    dl_rq->rb_root = RB_ROOT;
    dl_rq->rb_leftmost = nullptr;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_dl.curr = 0;
    dl_rq->earliest_dl.next = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->pushable_dl_tasks_root = RB_ROOT;
    dl_rq->pushable_dl_tasks_leftmost = nullptr;
}


} // extern "C"

namespace {

enum hrtimer_restart dl_task_timer(struct hrtimer *timer);

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se) { return container_of(dl_se, struct task_struct, dl); }
inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq) { return container_of(dl_rq, struct rq, dl); }
inline struct rq *rq_of_dl_se(struct sched_dl_entity *dl_se) { return task_rq(dl_task_of(dl_se)); }
inline bool on_dl_rq(const struct sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }
inline bool dl_entity_preempt(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
    return dl_time_before(a->deadline, b->deadline);
}
inline bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq) { return dl_rq->rb_leftmost == &p->dl.rb_node; }
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

// ---- Overload state, pushable tree, earliest deadlines.

void dl_set_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    cpumask_set_cpu((unsigned)rq->cpu, &rq->rd->dlo_mask);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    atomic_inc(&rq->rd->dlo_count);
}

void dl_clear_overload(struct rq *rq)
{
    if (!rq->online)
        return;
    atomic_dec(&rq->rd->dlo_count);
    cpumask_clear_cpu((unsigned)rq->cpu, &rq->rd->dlo_mask);
}

void update_dl_migration(struct dl_rq *dl_rq)
{
    if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
        if (!dl_rq->overloaded) {
            dl_set_overload(rq_of_dl_rq(dl_rq));
            dl_rq->overloaded = 1;
        }
    } else if (dl_rq->overloaded) {
        dl_clear_overload(rq_of_dl_rq(dl_rq));
        dl_rq->overloaded = 0;
    }
}

bool has_pushable_dl_tasks(struct rq *rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root); }

void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
    struct rb_node **link = &dl_rq->pushable_dl_tasks_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        struct task_struct *entry = rb_entry(parent, struct task_struct, pushable_dl_tasks);
        if (dl_entity_preempt(&p->dl, &entry->dl)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_tasks;
    rb_link_node(&p->pushable_dl_tasks, parent, link);
    rb_insert_color(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
}

void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    struct dl_rq *dl_rq = &rq->dl;
    if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
        return;
    if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks)
        dl_rq->pushable_dl_tasks_leftmost = rb_next(&p->pushable_dl_tasks);
    rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

// The earliest deadline after the leftmost among tasks that could be
// pushed from here; 0 when none.
u64 next_deadline(struct rq *rq)
{
    if (!rq->dl.rb_leftmost)
        return 0;
    for (struct rb_node *n = rb_next(rq->dl.rb_leftmost); n; n = rb_next(n)) {
        struct task_struct *p = dl_task_of(rb_entry(n, struct sched_dl_entity, rb_node));
        if (!task_running(rq, p) && cpumask_test_cpu((unsigned)rq->cpu, &p->cpus_allowed) && task_may_migrate(p))
            return p->dl.deadline;
    }
    return 0;
}

void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
    struct rq *rq = rq_of_dl_rq(dl_rq);
    if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
        dl_rq->earliest_dl.next = dl_rq->earliest_dl.curr;
        dl_rq->earliest_dl.curr = deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
    } else if (dl_rq->earliest_dl.next == 0 || dl_time_before(deadline, dl_rq->earliest_dl.next)) {
        dl_rq->earliest_dl.next = next_deadline(rq);
    }
}

void dec_dl_deadline(struct dl_rq *dl_rq)
{
    struct rq *rq = rq_of_dl_rq(dl_rq);
    if (!dl_rq->dl_nr_running) {
        dl_rq->earliest_dl.curr = 0;
        dl_rq->earliest_dl.next = 0;
        cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    } else {
        struct sched_dl_entity *entry = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
        dl_rq->earliest_dl.curr = entry->deadline;
        dl_rq->earliest_dl.next = next_deadline(rq);
        cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
    }
}

void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    struct dl_rq *dl_rq = &rq->dl;
    BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
    struct rb_node **link = &dl_rq->rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        struct sched_dl_entity *entry = rb_entry(parent, struct sched_dl_entity, rb_node);
        if (dl_time_before(dl_se->deadline, entry->deadline)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        dl_rq->rb_leftmost = &dl_se->rb_node;
    rb_link_node(&dl_se->rb_node, parent, link);
    rb_insert_color(&dl_se->rb_node, &dl_rq->rb_root);

    struct task_struct *p = dl_task_of(dl_se);
    WARN_ON(!dl_prio(p->prio));
    dl_rq->dl_nr_running++;
    add_nr_running(rq, 1);
    inc_dl_deadline(dl_rq, dl_se->deadline);
    if (task_may_migrate(p))
        dl_rq->dl_nr_migratory++;
    update_dl_migration(dl_rq);
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
    if (RB_EMPTY_NODE(&dl_se->rb_node))
        return;
    struct rq *rq = rq_of_dl_se(dl_se);
    struct dl_rq *dl_rq = &rq->dl;
    if (dl_rq->rb_leftmost == &dl_se->rb_node)
        dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
    rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
    RB_CLEAR_NODE(&dl_se->rb_node);

    struct task_struct *p = dl_task_of(dl_se);
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    sub_nr_running(rq, 1);
    dec_dl_deadline(dl_rq);
    if (task_may_migrate(p))
        dl_rq->dl_nr_migratory--;
    update_dl_migration(dl_rq);
}

// ---- Pushing and pulling between CPUs.

DEFINE_PER_CPU(struct cpumask, local_cpu_mask_dl);
constexpr int DL_MAX_TRIES = 3;

// A CPU where task's deadline would run first, close to the task's CPU;
// -1 when none.
int find_later_rq(struct task_struct *task)
{
    struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
    int this_cpu = raw_smp_processor_id();
    int cpu = (int)task_cpu(task);
    struct sched_domain *sd;

    if (!task_may_migrate(task))
        return -1;
    int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
    if (best_cpu == -1)
        return -1;
    if (cpumask_test_cpu((unsigned)cpu, later_mask))
        return cpu;
    if (!cpumask_test_cpu((unsigned)this_cpu, later_mask))
        this_cpu = -1;

    rcu_read_lock();
    for_each_domain(cpu, sd) {
        if (!(sd->flags & SD_WAKE_AFFINE))
            continue;
        if (this_cpu != -1 && cpumask_test_cpu((unsigned)this_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return this_cpu;
        }
        if (best_cpu < (int)nr_cpu_ids && cpumask_test_cpu((unsigned)best_cpu, sched_domain_span(sd))) {
            rcu_read_unlock();
            return best_cpu;
        }
    }
    rcu_read_unlock();

    if (this_cpu != -1)
        return this_cpu;
    unsigned int any = cpumask_any(later_mask);
    return any < nr_cpu_ids ? (int)any : -1;
}

struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
    return find_lock_target_rq(task, rq, DL_MAX_TRIES, find_later_rq, [task](struct rq *later_rq) {
        return !later_rq->dl.dl_nr_running || dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl.curr);
    });
}

struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
    if (!has_pushable_dl_tasks(rq))
        return nullptr;
    struct task_struct *p = rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
    BUG_ON(rq->cpu != (int)task_cpu(p));
    BUG_ON(task_current(rq, p));
    BUG_ON(!task_may_migrate(p));
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!dl_task(p));
    return p;
}

int push_dl_task(struct rq *rq)
{
    struct task_struct *next_task;
    struct rq *later_rq;

    if (!rq->dl.overloaded)
        return 0;
    next_task = pick_next_pushable_dl_task(rq);
    if (!next_task)
        return 0;
retry:
    if (unlikely(next_task == rq->curr)) {
        WARN_ON(1);
        return 0;
    }
    // It should run here instead of the current task.
    if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
        task_may_migrate(rq->curr)) {
        resched_task(rq->curr);
        return 0;
    }
    get_task_struct(next_task);
    later_rq = find_lock_later_rq(next_task, rq);
    if (!later_rq) {
        struct task_struct *task = pick_next_pushable_dl_task(rq);
        if ((int)task_cpu(next_task) == rq->cpu && task == next_task) {
            // Nowhere to go now: others will pull it.
            dequeue_pushable_dl_task(rq, next_task);
            goto out;
        }
        if (!task)
            goto out;
        put_task_struct(next_task);
        next_task = task;
        goto retry;
    }
    deactivate_task(rq, next_task, 0);
    set_task_cpu(next_task, (unsigned)later_rq->cpu);
    activate_task(later_rq, next_task, 0);
    resched_task(later_rq->curr);
    double_unlock_balance(rq, later_rq);
out:
    put_task_struct(next_task);
    return 1;
}

void push_dl_tasks(struct rq *rq)
{
    while (push_dl_task(rq))
        ;
}

// The earliest task after the leftmost that could run on cpu instead.
struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
    if (!rq->dl.rb_leftmost)
        return nullptr;
    for (struct rb_node *n = rb_next(rq->dl.rb_leftmost); n; n = rb_next(n)) {
        struct task_struct *p = dl_task_of(rb_entry(n, struct sched_dl_entity, rb_node));
        if (!task_running(rq, p) && cpumask_test_cpu((unsigned)cpu, &p->cpus_allowed) && task_may_migrate(p))
            return p;
    }
    return nullptr;
}

int pull_dl_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    bool bounded = false;
    u64 dmin = 0;
    unsigned int cpu;

    if (!atomic_read(&this_rq->rd->dlo_count))
        return 0;
    __atomic_thread_fence(__ATOMIC_ACQUIRE); // pairs with dl_set_overload

    for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
        if ((int)cpu == this_cpu)
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        // A hint; looked at again under the lock.
        if (this_rq->dl.dl_nr_running &&
            dl_time_before(this_rq->dl.earliest_dl.curr, READ_ONCE(src_rq->dl.earliest_dl.next)))
            continue;
        double_lock_balance(this_rq, src_rq);
        if (src_rq->dl.dl_nr_running > 1) {
            struct task_struct *p = pick_next_earliest_dl_task(src_rq, this_cpu);
            // Later sources must beat what was already pulled.
            if (p && (!bounded || dl_time_before(p->dl.deadline, dmin)) &&
                (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
                WARN_ON(p == src_rq->curr);
                WARN_ON(!task_on_rq_queued(p));
                // About to run where it is.
                if (!dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) {
                    ret = 1;
                    deactivate_task(src_rq, p, 0);
                    set_task_cpu(p, (unsigned)this_cpu);
                    activate_task(this_rq, p, 0);
                    dmin = p->dl.deadline;
                    bounded = true;
                }
            }
        }
        double_unlock_balance(this_rq, src_rq);
    }
    return ret;
}

// ---- The constant-bandwidth server.

void setup_new_dl_entity(struct sched_dl_entity *dl_se, const struct sched_dl_entity *pi_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    WARN_ON(!dl_se->dl_new || dl_se->dl_throttled);
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
    dl_se->dl_new = 0;
}

// Remaining runtime over remaining time above the reserved bandwidth, at
// microsecond granularity so that the products fit 64 bits.
bool dl_entity_overflow(const struct sched_dl_entity *dl_se, const struct sched_dl_entity *pi_se, u64 t)
{
    u64 left = (pi_se->dl_period >> DL_SCALE) * (u64)(dl_se->runtime >> DL_SCALE);
    u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);
    return dl_time_before(right, left);
}

void update_dl_entity(struct sched_dl_entity *dl_se, const struct sched_dl_entity *pi_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    if (dl_se->dl_new) {
        setup_new_dl_entity(dl_se, pi_se);
        return;
    }
    if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock)) {
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

// A timer at the deadline, translated from the run-queue clock to the
// timer's; 0 when the deadline has passed already (or the task is boosted).
int start_dl_timer(struct task_struct *p, bool boosted)
{
    if (boosted)
        return 0;
    struct sched_dl_entity *dl_se = &p->dl;
    struct rq *rq = task_rq(p);
    struct hrtimer *timer = &p->dl_timer;
    ktime_t now = timer->base->get_time();
    ktime_t act = (ktime_t)dl_se->deadline + (now - (ktime_t)rq->clock);
    if ((act - now) / 1000 < 0)
        return 0;
    hrtimer_set_expires(timer, act);
    // No wake-up of the timer soft interrupt: the run-queue lock is held.
    __hrtimer_start_range_ns(timer, act, 0, HRTIMER_MODE_ABS, 0);
    return hrtimer_active(timer);
}

bool dl_runtime_exceeded(struct rq *rq, struct sched_dl_entity *dl_se)
{
    bool dmiss = dl_time_before(dl_se->deadline, rq->clock);
    bool rorun = dl_se->runtime <= 0;
    if (!rorun && !dmiss)
        return false;
    // A missed deadline also charges the time since it.
    if (dmiss) {
        dl_se->runtime = rorun ? dl_se->runtime : 0;
        dl_se->runtime -= (s64)(rq->clock - dl_se->deadline);
    }
    return true;
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);

void update_curr_dl(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct sched_dl_entity *dl_se = &curr->dl;
    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    u64 delta_exec = rq->clock_task - curr->se.exec_start;
    if ((s64)delta_exec <= 0)
        return;
    curr->se.sum_exec_runtime += delta_exec;
    curr->se.exec_start = rq->clock_task;
    cpuacct_charge(curr, delta_exec);
    account_group_exec_runtime(curr, delta_exec);
    rq->rt_avg += delta_exec;
    sched_avg_update(rq);

    dl_se->runtime -= (s64)delta_exec;
    if (dl_runtime_exceeded(rq, dl_se)) {
        __dequeue_dl_entity(dl_se);
        dequeue_pushable_dl_task(rq, curr);
        if (likely(start_dl_timer(curr, dl_se->dl_boosted)))
            dl_se->dl_throttled = 1;
        else
            enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        if (!is_leftmost(curr, &rq->dl))
            resched_task(curr);
    }

    // Deadline time counts against the real-time limit too.
    if (rt_bandwidth_enabled()) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        if (sched_rt_bandwidth_account(rt_rq))
            rt_rq->rt_time += delta_exec;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
}

// ---- Class operations.

void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_may_migrate(rq->curr) || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
        return;
    if (task_may_migrate(p) && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
        return;
    resched_task(rq->curr);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int)
{
    if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
        resched_task(rq->curr);
        return;
    }
    if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_dl(rq, p);
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    // Inherited parameters come with priority inheritance; a task's own
    // are used until then.
    const struct sched_dl_entity *pi_se = &p->dl;
    struct sched_dl_entity *dl_se = &p->dl;
    // Throttled: its timer puts it back.
    if (dl_se->dl_throttled)
        return;
    BUG_ON(on_dl_rq(dl_se));
    if ((flags & ENQUEUE_REPLENISH) && !dl_se->dl_new)
        dl_replenish(dl_se, pi_se, rq->clock);
    else
        update_dl_entity(dl_se, pi_se);
    __enqueue_dl_entity(dl_se);
    if (!task_current(rq, p) && task_may_migrate(p))
        enqueue_pushable_dl_task(rq, p);
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int)
{
    update_curr_dl(rq);
    __dequeue_dl_entity(&p->dl);
    dequeue_pushable_dl_task(rq, p);
}

// Gives up the rest of this instance: throttled until the deadline, then
// the next instance.
void yield_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    if (p->dl.runtime > 0) {
        p->dl.dl_yielded = 1;
        p->dl.runtime = 0;
    }
    update_curr_dl(rq);
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
    struct dl_rq *dl_rq = &rq->dl;
    if (dl_task(prev) && pull_dl_task(rq)) {
        if (rq->stop && task_on_rq_queued(rq->stop))
            return RETRY_TASK;
    }
    if (prev->sched_class == &dl_sched_class)
        update_curr_dl(rq);
    if (unlikely(!dl_rq->dl_nr_running))
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    BUG_ON(!dl_rq->rb_leftmost);
    struct sched_dl_entity *dl_se = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
    struct task_struct *p = dl_task_of(dl_se);
    p->se.exec_start = rq->clock_task;
    // The running task is never pushable.
    dequeue_pushable_dl_task(rq, p);
    rq->post_schedule = has_pushable_dl_tasks(rq);
    return p;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
    update_curr_dl(rq);
    if (on_dl_rq(&p->dl) && task_may_migrate(p))
        enqueue_pushable_dl_task(rq, p);
}

// The slice timer waits for high-resolution timers: the tick alone ends
// an instance.
void task_tick_dl(struct rq *rq, struct task_struct *, int) { update_curr_dl(rq); }

// A deadline task cannot fork (sched_fork answers -EAGAIN).
void task_fork_dl(struct task_struct *) {}

void task_dead_dl(struct task_struct *p)
{
    struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    dl_b->total_bw -= p->dl.dl_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    hrtimer_cancel(&p->dl_timer);
}

void set_curr_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_dl_task(rq, p);
}

int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int)
{
    if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
        return cpu;
    rcu_read_lock();
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && dl_task(curr) && (!task_may_migrate(curr) || !dl_entity_preempt(&p->dl, &curr->dl)) &&
        task_may_migrate(p)) {
        int target = find_later_rq(p);
        if (target != -1)
            cpu = target;
    }
    rcu_read_unlock();
    return cpu;
}

void post_schedule_dl(struct rq *rq) { push_dl_tasks(rq); }

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) &&
        task_may_migrate(p) && dl_task(rq->curr) &&
        (!task_may_migrate(rq->curr) || dl_entity_preempt(&rq->curr->dl, &p->dl)))
        push_dl_tasks(rq);
}

void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
    BUG_ON(!dl_task(p));
    if (!on_dl_rq(&p->dl))
        return;
    bool could = task_may_migrate(p);
    bool can = cpumask_weight(new_mask) > 1;
    if (could == can)
        return;
    struct rq *rq = task_rq(p);
    if (!can) {
        if (!task_current(rq, p))
            dequeue_pushable_dl_task(rq, p);
        BUG_ON(!rq->dl.dl_nr_migratory);
        rq->dl.dl_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_dl_task(rq, p);
        rq->dl.dl_nr_migratory++;
    }
    update_dl_migration(&rq->dl);
}

void rq_online_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_set_overload(rq);
    if (rq->dl.dl_nr_running > 0)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

void rq_offline_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        dl_clear_overload(rq);
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
    if (hrtimer_active(&p->dl_timer) && !task_has_dl_policy(p))
        hrtimer_try_to_cancel(&p->dl_timer);
    if (!rq->dl.dl_nr_running)
        pull_dl_task(rq);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
    // Throttled: the replenishment decides.
    if (p->dl.dl_throttled)
        return;
    if (!p->on_rq || rq->curr == p)
        return;
    if (task_may_migrate(p) && rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p))
        return;
    if (task_has_dl_policy(rq->curr))
        check_preempt_curr_dl(rq, p, 0);
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int)
{
    if (p->on_rq || rq->curr == p) {
        if (!rq->dl.overloaded)
            pull_dl_task(rq);
        if (rq->curr == p && rq->dl.earliest_dl.curr && dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
            resched_task(p);
    } else {
        switched_to_dl(rq, p);
    }
}

// The replenishment timer: the throttled task gets its next instance.
enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
    struct task_struct *p = container_of(timer, struct task_struct, dl_timer);
    struct sched_dl_entity *dl_se = &p->dl;
    struct rq *rq;
    for (;;) {
        rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (rq == task_rq(p))
            break;
        raw_spin_unlock(&rq->lock);
    }
    // Parameters changed meanwhile: the new ones start afresh.  No longer
    // throttled: new parameters or an inherited deadline already put the
    // task back (and may have consumed dl_new), so it must not be queued
    // a second time.
    if (!dl_task(p) || dl_se->dl_new || !dl_se->dl_throttled)
        goto unlock;
    sched_clock_tick();
    update_rq_clock(rq);
    dl_se->dl_throttled = 0;
    dl_se->dl_yielded = 0;
    if (p->on_rq) {
        enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
        if (task_has_dl_policy(rq->curr))
            check_preempt_curr_dl(rq, p, 0);
        else
            resched_task(rq->curr);
        if (has_pushable_dl_tasks(rq) && rq->dl.overloaded)
            push_dl_task(rq);
    }
unlock:
    raw_spin_unlock(&rq->lock);
    return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

// Pays an overrun back instance by instance; an instance still behind the
// clock afterwards starts afresh.
void dl_replenish(struct sched_dl_entity *dl_se, const struct sched_dl_entity *pi_se, u64 clock)
{
    BUG_ON((s64)pi_se->dl_runtime <= 0);
    // Inherited parameters only: start an instance with them.
    if (dl_se->dl_deadline == 0) {
        dl_se->deadline = clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi_se->dl_period;
        dl_se->runtime += (s64)pi_se->dl_runtime;
    }
    if (dl_time_before(dl_se->deadline, clock)) {
        static bool lagged;
        if (!lagged) {
            lagged = true;
            printk_deferred("sched: DL replenish lagged to much\n");
        }
        dl_se->deadline = clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

void init_dl_task_timer(struct task_struct *p)
{
    hrtimer_init(&p->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    p->dl_timer.function = dl_task_timer;
}

const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .migrate_task_rq = nullptr,
    .post_schedule = post_schedule_dl,
    .task_waking = nullptr,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .task_move_group = nullptr,
};

void init_sched_dl_class(void)
{
    unsigned int i;
    for_each_possible_cpu(i) cpumask_clear(&per_cpu(local_cpu_mask_dl, i));
}

} // extern "C"
