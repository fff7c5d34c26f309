// CPU time accounting by sampling: each tick is charged whole to the task
// it interrupted (user, system or guest time) and to the CPU's counters by
// category.  What programs are shown is that tick ratio applied to the
// scheduler's precise run time, and never goes back.
#include "sched.h"
#include "load_math.h"

#include <tovix/hardirq.h>
#include <tovix/kernel_stat.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/time.h>
#include <tovix/tsacct_kern.h>

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

namespace {

// The interrupt part of the preempt count: hard, soft and NMI nesting.
constexpr unsigned int IRQ_NESTING_MASK = 0x1fff00;

inline void add_cpustat(int index, unsigned long cputime)
{
    // Each CPU writes its own counters only, with the tick's interrupts off.
    this_cpu_ptr(&kernel_cpustat)->cpustat[index] += cputime;
}

} // namespace

extern "C" {

void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled)
{
    p->utime += cputime;
    p->utimescaled += cputime_scaled;
    account_group_user_time(p, cputime);
    int index = TASK_NICE(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
    add_cpustat(index, cputime);
    cpuacct_account_field(p, index, cputime);
    acct_account_cputime(p);
}

void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled)
{
    unsigned int nesting = (unsigned int)preempt_count() & IRQ_NESTING_MASK;
    if ((p->flags & PF_VCPU) && nesting - (unsigned int)hardirq_offset == 0) {
        p->utime += cputime;
        p->utimescaled += cputime_scaled;
        p->gtime += cputime;
        account_group_user_time(p, cputime);
        if (TASK_NICE(p) > 0) {
            add_cpustat(CPUTIME_NICE, cputime);
            add_cpustat(CPUTIME_GUEST_NICE, cputime);
        } else {
            add_cpustat(CPUTIME_USER, cputime);
            add_cpustat(CPUTIME_GUEST, cputime);
        }
        acct_account_cputime(p);
        return;
    }
    int index;
    if (hardirq_count() - (unsigned int)hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    p->stime += cputime;
    p->stimescaled += cputime_scaled;
    account_group_system_time(p, cputime);
    add_cpustat(index, cputime);
    cpuacct_account_field(p, index, cputime);
    acct_account_cputime(p);
}

void account_steal_time(unsigned long cputime) { add_cpustat(CPUTIME_STEAL, cputime); }

void account_idle_time(unsigned long cputime)
{
    if (atomic_read(&this_rq()->nr_iowait) > 0)
        add_cpustat(CPUTIME_IOWAIT, cputime);
    else
        add_cpustat(CPUTIME_IDLE, cputime);
}

void account_steal_ticks(unsigned long ticks) { account_steal_time(ticks); }
void account_idle_ticks(unsigned long ticks) { account_idle_time(ticks); }

void account_process_tick(struct task_struct *p, int user_tick)
{
    if (user_tick)
        account_user_time(p, 1, 1);
    else if (p != this_rq()->idle || ((unsigned int)preempt_count() & IRQ_NESTING_MASK) != HARDIRQ_OFFSET)
        account_system_time(p, HARDIRQ_OFFSET, 1, 1);
    else
        account_idle_time(1);
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
    struct signal_struct *sig = tsk->signal;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    rcu_read_lock();
    // A task being reaped has left its group: its times are in sig already.
    if (task_pid(tsk)) {
        struct task_struct *t;
        for_each_thread(sig, t) {
            times->utime += t->utime;
            times->stime += t->stime;
            times->sum_exec_runtime += task_sched_runtime(t);
        }
    }
    rcu_read_unlock();
}

void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    sched_math::cputime_adjust(p->utime, p->stime, nsecs_to_jiffies(p->se.sum_exec_runtime), &p->prev_cputime, ut,
                               st);
}

void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    struct task_cputime cputime;
    thread_group_cputime(p, &cputime);
    sched_math::cputime_adjust(cputime.utime, cputime.stime, nsecs_to_jiffies(cputime.sum_exec_runtime),
                               &p->signal->prev_cputime, ut, st);
}

} // extern "C"
