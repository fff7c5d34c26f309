// The global load averages (runnable plus uninterruptible tasks, sampled
// every 5 s and decayed over 1, 5 and 15 minutes) and each CPU's load
// history for the load balancer.  Every CPU folds its change of active
// tasks into one global count at the window's start; the timekeeping CPU
// samples ten ticks later.  A CPU that stops its tick folds into one of
// two idle buckets, so that a window it sleeps through is still counted.
#include "sched.h"
#include "load_math.h"

#include <tovix/atomic.h>
#include <tovix/jiffies.h>

using namespace sched_math;

namespace {

constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;

unsigned long avenrun[3];
atomic_long_t calc_load_tasks;
unsigned long calc_load_update;
atomic_long_t calc_load_idle[2];
int calc_load_idx;

inline bool time_reached(unsigned long now, unsigned long when) { return (long)(now - when) >= 0; }

long calc_load_fold_active(struct rq *this_rq)
{
    long nr_active = (long)this_rq->nr_running + (long)this_rq->nr_uninterruptible;
    long delta = 0;
    if (nr_active != this_rq->calc_load_active) {
        delta = nr_active - this_rq->calc_load_active;
        this_rq->calc_load_active = nr_active;
    }
    return delta;
}

void calc_load_account_active(struct rq *this_rq)
{
    if (!time_reached(jiffies, this_rq->calc_load_update))
        return;
    long delta = calc_load_fold_active(this_rq);
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
    this_rq->calc_load_update += LOAD_FREQ;
}

} // namespace

extern "C" {

// CPU hotplug: a CPU coming up samples at the global window; a dead CPU's
// remaining contribution stays in the global count.
void calc_load_stamp_rq(struct rq *rq) { rq->calc_load_update = calc_load_update; }

void calc_load_migrate(struct rq *rq)
{
    long delta = calc_load_fold_active(rq);
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
}

} // extern "C"

namespace {

long calc_load_fold_idle()
{
    int idx = calc_load_idx & 1;
    if (atomic_long_read(&calc_load_idle[idx]))
        return atomic_long_xchg(&calc_load_idle[idx], 0);
    return 0;
}

unsigned long active_fixed()
{
    long active = atomic_long_read(&calc_load_tasks);
    return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}

// Every window missed while all CPUs slept, in one step each.
void calc_global_nohz()
{
    if (!time_reached(jiffies, calc_load_update + 10))
        return;
    unsigned long n = 1 + (jiffies - calc_load_update - 10) / LOAD_FREQ;
    unsigned long active = active_fixed();
    avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, (unsigned)n);
    avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, (unsigned)n);
    avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, (unsigned)n);
    calc_load_update += n * LOAD_FREQ;
}

} // namespace

extern "C" {

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

void calc_global_load(unsigned long)
{
    if (!time_reached(jiffies, calc_load_update + 10))
        return;
    long delta = calc_load_fold_idle();
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
    unsigned long active = active_fixed();
    avenrun[0] = calc_load(avenrun[0], EXP_1, active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, active);
    calc_load_update += LOAD_FREQ;
    calc_global_nohz();
    // Deltas folded from now on belong to the next window.
    __atomic_store_n(&calc_load_idx, calc_load_idx + 1, __ATOMIC_RELEASE);
}

void calc_load_enter_idle(void)
{
    struct rq *this_rq = this_rq();
    long delta = calc_load_fold_active(this_rq);
    if (delta) {
        int idx = __atomic_load_n(&calc_load_idx, __ATOMIC_ACQUIRE);
        if (time_reached(jiffies, calc_load_update))
            idx++;
        atomic_long_add(delta, &calc_load_idle[idx & 1]);
    }
}

void calc_load_exit_idle(void)
{
    struct rq *this_rq = this_rq();
    if (!time_reached(jiffies, this_rq->calc_load_update))
        return;
    // Counted through the idle buckets: skip this window.
    this_rq->calc_load_update = calc_load_update;
    if (!time_reached(jiffies, calc_load_update + 10))
        this_rq->calc_load_update += LOAD_FREQ;
}

void calc_load_init(void) { calc_load_update = jiffies + LOAD_FREQ; }

void update_cpu_load_active(struct rq *this_rq)
{
    this_rq->last_load_update_tick = jiffies;
    this_rq->nr_load_updates++;
    update_cpu_load_history(this_rq->cpu_load, this_rq->cfs.runnable_load_avg, 1);
    sched_avg_update(this_rq);
    calc_load_account_active(this_rq);
}

// A CPU whose tick stopped: its history decays as if the missed ticks had
// no load.  Run-queue lock held.
void update_cpu_load_nohz_locked(struct rq *this_rq)
{
    unsigned long curr_jiffies = jiffies;
    unsigned long pending = curr_jiffies - this_rq->last_load_update_tick;
    if (!pending)
        return;
    this_rq->last_load_update_tick = curr_jiffies;
    this_rq->nr_load_updates++;
    update_cpu_load_history(this_rq->cpu_load, 0, pending);
    sched_avg_update(this_rq);
}

// The same from the tick's restart at idle exit.
void update_cpu_load_nohz(void)
{
    struct rq *this_rq = this_rq();
    if (READ_ONCE(jiffies) == this_rq->last_load_update_tick)
        return;
    raw_spin_lock(&this_rq->lock);
    update_cpu_load_nohz_locked(this_rq);
    raw_spin_unlock(&this_rq->lock);
}

unsigned long this_cpu_load(void) { return this_rq()->cpu_load[0]; }

} // extern "C"
