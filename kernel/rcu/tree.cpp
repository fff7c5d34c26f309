// The grace-period engine: the three flavours' states, the per-CPU
// callback lists, the grace-period kthreads, the tick and softirq hooks,
// and the waits built on callbacks (synchronous, expedited, barrier).
//
// One tree node per flavour (at most 8 CPUs): the root.  Its lock guards
// the node's masks, numbers and need_future_gp, and the CPU records' view
// of them; a CPU's callback list is touched only by that CPU with
// interrupts off.  Only the kthread advances gpnum and completed.
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/moduleparam.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/stop_machine.h>

// Grace-period numbers start 300 short of the wrap so that it is met
// soon after boot.
constexpr u32 RCU_GP_START = (u32)-300;

DEFINE_PER_CPU(struct rcu_data, rcu_preempt_data);
DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);

extern "C" {

void call_rcu(struct callback_head *head, rcu_callback_t func);
void call_rcu_sched(struct callback_head *head, rcu_callback_t func);
void call_rcu_bh(struct callback_head *head, rcu_callback_t func);

#define RCU_STATE_INITIALIZER(sname, sdata, sstr, sabbr, cr)                                        \
    {                                                                                   \
        .node = {}, .level = {&sname.node[0]}, .levelcnt = {1, 0, 0, 0, 0},             \
        .levelspread = {8}, .flavor_mask = 0, .rda = &sdata, .call = cr,         \
        .fqs_state = RCU_GP_IDLE, .boost = 0, .gpnum = RCU_GP_START,                   \
        .completed = RCU_GP_START, .gp_kthread = nullptr,                               \
        .gp_wq = __WAIT_QUEUE_HEAD_INITIALIZER(sname.gp_wq), .gp_flags = 0, .gp_state = 0, \
        .orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(sname.orphan_lock),                     \
        .orphan_nxtlist = nullptr, .orphan_nxttail = &sname.orphan_nxtlist,             \
        .orphan_donelist = nullptr, .orphan_donetail = &sname.orphan_donelist,          \
        .qlen_lazy = 0, .qlen = 0, .onoff_mutex = __MUTEX_INITIALIZER(sname.onoff_mutex), \
        .barrier_mutex = __MUTEX_INITIALIZER(sname.barrier_mutex),                      \
        .barrier_cpu_count = {0}, .barrier_completion = {}, .n_barrier_done = 0,        \
        .expedited_start = {}, .expedited_done = {}, .expedited_wrap = {},              \
        .expedited_tryfail = {}, .expedited_workdone1 = {}, .expedited_workdone2 = {},  \
        .expedited_normal = {}, .expedited_stoppedcpus = {}, .expedited_done_tries = {}, \
        .expedited_done_lost = {}, .expedited_done_exit = {}, .jiffies_force_qs = 0,    \
        .n_force_qs = 0, .n_force_qs_lh = 0, .n_force_qs_ngp = 0, .gp_start = 0,        \
        .jiffies_stall = 0, .jiffies_resched = 0, .gp_max = 0, .name = sstr,          \
        .abbr = sabbr, .flavors = {}                                                    \
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct rcu_state rcu_preempt_state = RCU_STATE_INITIALIZER(rcu_preempt_state, rcu_preempt_data, "rcu_preempt", 'p', call_rcu);
struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched_state, rcu_sched_data, "rcu_sched", 's', call_rcu_sched);
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh_state, rcu_bh_data, "rcu_bh", 'b', call_rcu_bh);
#pragma GCC diagnostic pop

LIST_HEAD(rcu_struct_flavors);

// 0 until the scheduler is about to switch for the first time: only one
// task runs, so every synchronous wait is already over.
int rcu_scheduler_active;
// Set once the kthreads exist: callbacks may run from then on.
int rcu_scheduler_fully_active;

long blimit = RCU_DEFAULT_BLIMIT;
long qhimark = RCU_DEFAULT_QHIMARK;
long qlowmark = RCU_DEFAULT_QLOWMARK;
unsigned long jiffies_till_first_fqs = ~0UL;
unsigned long jiffies_till_next_fqs = ~0UL;
unsigned long jiffies_till_sched_qs = 12;
int rcu_fanout_leaf = (int)RCU_FANOUT_LEAF;

} // extern "C"

module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(jiffies_till_first_fqs, ulong, 0644);
module_param(jiffies_till_next_fqs, ulong, 0644);
module_param(jiffies_till_sched_qs, ulong, 0644);
module_param(rcu_fanout_leaf, int, 0444);

namespace {

// Sleeps interruptibly on the state's gp_wq until cond() holds.
template <typename Cond> void gp_wait(struct rcu_state *rsp, Cond cond)
{
    wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
    for (;;) {
        prepare_to_wait(&rsp->gp_wq, &w, TASK_INTERRUPTIBLE);
        if (cond() || signal_pending(current))
            break;
        schedule();
    }
    finish_wait(&rsp->gp_wq, &w);
}

// As gp_wait, for at most `timeout` jiffies.  Answers 0 when the time ran
// out with cond() still false, else the jiffies left (at least 1).
template <typename Cond> long gp_wait_timeout(struct rcu_state *rsp, Cond cond, long timeout)
{
    wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
    long left = timeout;
    for (;;) {
        prepare_to_wait(&rsp->gp_wq, &w, TASK_INTERRUPTIBLE);
        if (cond()) {
            left = left ? left : 1;
            break;
        }
        if (!left || signal_pending(current))
            break;
        left = schedule_timeout(left);
    }
    finish_wait(&rsp->gp_wq, &w);
    return left;
}

// The target number of new callbacks: the next grace period if none is in
// progress at the root, else the one after.
u32 rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
    if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
        return rnp->completed + 1;
    return rnp->completed + 2;
}

bool rcu_future_needs_gp(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    int idx = (int)((READ_ONCE(rnp->completed) + 1) & 1);
    return READ_ONCE(rnp->need_future_gp[idx]) != 0;
}

// Records the need for grace period c; true: the kthread must be woken.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp, u32 *c_out)
{
    struct rcu_state *rsp = rdp->rsp;
    struct rcu_node *rnp_root = rcu_get_root(rsp);
    bool ret = false;
    u32 c = rcu_cbs_completed(rsp, rnp);
    if (rnp->need_future_gp[c & 1]) {
        if (c_out)
            *c_out = c;
        return false;
    }
    if (rnp->gpnum != rnp->completed || READ_ONCE(rnp->gpnum) != READ_ONCE(rnp->completed)) {
        rnp->need_future_gp[c & 1]++;
        if (c_out)
            *c_out = c;
        return false;
    }
    if (rnp != rnp_root)
        raw_spin_lock(&rnp_root->lock);
    c = rcu_cbs_completed(rsp, rnp_root);
    for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rcu_gp_lt(c, rdp->nxtcompleted[i]))
            rdp->nxtcompleted[i] = c;
    if (!rnp_root->need_future_gp[c & 1]) {
        rnp_root->need_future_gp[c & 1]++;
        if (rnp_root->gpnum == rnp_root->completed)
            ret = rcu_start_gp(rsp);
    }
    if (rnp != rnp_root)
        raw_spin_unlock(&rnp_root->lock);
    if (c_out)
        *c_out = c;
    return ret;
}

// Clears the finished grace period's request; true if another is wanted.
bool rcu_future_gp_cleanup(struct rcu_state *, struct rcu_node *rnp)
{
    int c = (int)(rnp->completed & 1);
    rnp->need_future_gp[c] = 0;
    return rnp->need_future_gp[(rnp->completed + 1) & 1] != 0;
}

void __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp, bool *wake)
{
    if (rdp->completed == rnp->completed) {
        *wake |= rcu_accelerate_cbs(rsp, rnp, rdp);
    } else {
        *wake |= rcu_advance_cbs(rsp, rnp, rdp);
        rdp->completed = rnp->completed;
    }
    if (rdp->gpnum != rnp->gpnum) {
        rdp->gpnum = rnp->gpnum;
        rdp->passed_quiesce = false;
        rdp->qs_pending = (rnp->qsmask & rdp->grpmask) != 0;
    }
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_node *rnp = rdp->mynode;
    if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed)) ||
        !raw_spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    bool wake = false;
    __note_gp_changes(rsp, rnp, rdp, &wake);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    if (wake)
        rcu_gp_kthread_wake(rsp);
}

// ---- The grace-period kthread.

bool rcu_gp_init(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    raw_spin_lock_irq(&rnp->lock);
    if (!READ_ONCE(rsp->gp_flags)) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    WRITE_ONCE(rsp->gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    unsigned long j = jiffies;
    int timeout = rcu_jiffies_till_stall_check();
    rsp->gp_start = j;
    rsp->jiffies_stall = j + (unsigned long)timeout;
    rsp->jiffies_resched = j + (unsigned long)timeout / 2;
    __atomic_store_n(&rsp->gpnum, rsp->gpnum + 1, __ATOMIC_RELEASE);
    raw_spin_unlock_irq(&rnp->lock);

    mutex_lock(&rsp->onoff_mutex);
    for (unsigned int i = 0; i < RCU_SUM_NODES; i++) {
        rnp = &rsp->node[i];
        raw_spin_lock_irq(&rnp->lock);
        rcu_preempt_check_blocked_tasks(rnp);
        rnp->qsmask = rnp->qsmaskinit;
        WRITE_ONCE(rnp->gpnum, rsp->gpnum);
        WARN_ON_ONCE(rnp->completed != rsp->completed);
        WRITE_ONCE(rnp->completed, rsp->completed);
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        bool wake = false;
        if (rnp == rdp->mynode)
            __note_gp_changes(rsp, rnp, rdp, &wake);
        raw_spin_unlock_irq(&rnp->lock);
        cond_resched();
    }
    mutex_unlock(&rsp->onoff_mutex);
    return true;
}

// One forcing pass; the first takes the dynticks snapshots.
void rcu_gp_fqs(struct rcu_state *rsp, int fqs_state_in)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    rsp->n_force_qs++;
    bool isidle = false;
    unsigned long maxj = 0;
    if (fqs_state_in == RCU_SAVE_DYNTICK) {
        force_qs_rnp(rsp, dyntick_save_progress_counter, &isidle, &maxj);
        rsp->fqs_state = RCU_FORCE_QS;
    } else {
        force_qs_rnp(rsp, rcu_implicit_dynticks_qs, &isidle, &maxj);
    }
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
        raw_spin_unlock_irq(&rnp->lock);
    }
}

void rcu_gp_cleanup(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    bool needgp = false;
    raw_spin_lock_irq(&rnp->lock);
    unsigned long gp_duration = jiffies - rsp->gp_start;
    if (gp_duration > rsp->gp_max)
        rsp->gp_max = gp_duration;
    raw_spin_unlock_irq(&rnp->lock);

    for (unsigned int i = 0; i < RCU_SUM_NODES; i++) {
        rnp = &rsp->node[i];
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rnp->completed, rsp->gpnum);
        struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
        bool wake = false;
        if (rnp == rdp->mynode)
            __note_gp_changes(rsp, rnp, rdp, &wake);
        needgp = wake || needgp;
        if (rcu_future_gp_cleanup(rsp, rnp))
            needgp = true;
        raw_spin_unlock_irq(&rnp->lock);
        cond_resched();
    }
    rnp = rcu_get_root(rsp);
    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rsp->completed, rsp->gpnum);
    rsp->fqs_state = RCU_GP_IDLE;
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
    if (needgp || cpu_needs_another_gp(rsp, rdp))
        WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    raw_spin_unlock_irq(&rnp->lock);
}

unsigned long clamp_fqs_param(unsigned long *param, bool raise_to_one)
{
    unsigned long j = *param;
    if (j > 250) {
        j = 250;
        *param = 250;
    } else if (raise_to_one && j < 1) {
        j = 1;
        *param = 1;
    }
    return j;
}

int rcu_gp_kthread(void *arg)
{
    struct rcu_state *rsp = (struct rcu_state *)arg;
    struct rcu_node *rnp = rcu_get_root(rsp);
    for (;;) {
        for (;;) {
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
            gp_wait(rsp, [rsp] { return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT) != 0; });
            if ((READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT) && rcu_gp_init(rsp))
                break;
            cond_resched();
            flush_signals(current);
        }

        int fqs_state = RCU_SAVE_DYNTICK;
        rsp->fqs_state = RCU_SAVE_DYNTICK;
        unsigned long j = clamp_fqs_param(&jiffies_till_first_fqs, false);
        unsigned long ret = 0;
        for (;;) {
            if (!ret)
                rsp->jiffies_force_qs = jiffies + j;
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
            ret = (unsigned long)gp_wait_timeout(
                rsp,
                [rsp, rnp] {
                    return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) ||
                           (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp));
                },
                (long)j);
            if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
                break;
            if (rcu_gp_ge((u32)jiffies, (u32)rsp->jiffies_force_qs) ||
                (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS)) {
                rcu_gp_fqs(rsp, fqs_state);
                fqs_state = rsp->fqs_state;
                cond_resched();
                ret = 0;
            } else {
                cond_resched();
                flush_signals(current);
                ret = 1;
            }
            j = clamp_fqs_param(&jiffies_till_next_fqs, true);
        }
        rcu_gp_cleanup(rsp);
    }
    return 0;
}

// ---- Callback invocation.

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    WARN_ON_ONCE(!cpu_online((unsigned int)raw_smp_processor_id()));
    long bl = rdp->blimit;
    struct callback_head *list = rdp->nxtlist;
    rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    struct callback_head **tail = rdp->nxttail[RCU_DONE_TAIL];
    for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
        if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
            rdp->nxttail[i] = &rdp->nxtlist;
    local_irq_restore(flags);

    long count = 0, count_lazy = 0;
    while (list) {
        struct callback_head *next = list->next;
        unsigned long offset = (unsigned long)list->func;
        if (__is_kfree_rcu_offset(offset)) {
            kfree((char *)list - offset);
            count_lazy++;
        } else {
            list->func(list);
        }
        list = next;
        if (++count >= bl && (need_resched() || !is_idle_task(current)))
            break;
    }

    local_irq_save(flags);
    if (list) {
        *tail = rdp->nxtlist;
        rdp->nxtlist = list;
        for (int i = 0; i < RCU_NEXT_SIZE; i++) {
            if (&rdp->nxtlist == rdp->nxttail[i])
                rdp->nxttail[i] = tail;
            else
                break;
        }
    }
    rcu_full_barrier();
    rdp->qlen_lazy -= count_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen - count);
    rdp->n_cbs_invoked += (unsigned long)count;
    if (rdp->blimit == RCU_BLIMIT_NONE && rdp->qlen <= qlowmark)
        rdp->blimit = blimit;
    if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = rsp->n_force_qs;
    } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = rdp->qlen;
    }
    WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
    local_irq_restore(flags);
    if (&rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL])
        invoke_rcu_core();
}

bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
    return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != nullptr;
}

// ---- The softirq.

void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
    note_gp_changes(rsp, rdp);
    if (!rdp->qs_pending || !rdp->passed_quiesce)
        return;
    unsigned long flags;
    struct rcu_node *rnp = rdp->mynode;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (rdp->passed_quiesce == 0 || rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum) {
        rdp->passed_quiesce = false;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->grpmask;
    if (!(rnp->qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rdp->qs_pending = false;
    bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
    rcu_report_qs_rnp(mask, rsp, rnp, flags);
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

void __rcu_process_callbacks(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    WARN_ON_ONCE(!rdp->beenonline);
    rcu_check_quiescent_state(rsp, rdp);
    unsigned long flags;
    local_irq_save(flags);
    if (cpu_needs_another_gp(rsp, rdp)) {
        struct rcu_node *rnp = rcu_get_root(rsp);
        raw_spin_lock(&rnp->lock);
        bool needwake = rcu_start_gp(rsp);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        if (needwake)
            rcu_gp_kthread_wake(rsp);
    } else {
        local_irq_restore(flags);
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
        rcu_do_batch(rsp, rdp);
}

void rcu_process_callbacks(struct softirq_action *)
{
    if (!cpu_online((unsigned int)raw_smp_processor_id()))
        return;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        __rcu_process_callbacks(rsp);
}

// ---- The tick's test: does this CPU need the softirq?

int __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
    struct rcu_node *rnp = rdp->mynode;
    rdp->n_rcu_pending++;
    check_cpu_stall(rsp, rdp);
    if (rcu_scheduler_fully_active && rdp->qs_pending && !rdp->passed_quiesce) {
        rdp->n_rp_qs_pending++;
    } else if (rdp->qs_pending && rdp->passed_quiesce) {
        rdp->n_rp_report_qs++;
        return 1;
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp)) {
        rdp->n_rp_cb_ready++;
        return 1;
    }
    if (cpu_needs_another_gp(rsp, rdp)) {
        rdp->n_rp_cpu_needs_gp++;
        return 1;
    }
    if (READ_ONCE(rnp->completed) != rdp->completed) {
        rdp->n_rp_gp_completed++;
        return 1;
    }
    if (READ_ONCE(rnp->gpnum) != rdp->gpnum) {
        rdp->n_rp_gp_started++;
        return 1;
    }
    rdp->n_rp_need_nothing++;
    return 0;
}

int rcu_pending(int cpu)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        if (__rcu_pending(rsp, rcu_cpu_data(rsp, cpu)))
            return 1;
    return 0;
}

// ---- Queueing.

void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct callback_head *head, unsigned long flags)
{
    if (!rcu_is_watching() && cpu_online((unsigned int)rdp->cpu))
        invoke_rcu_core();
    if (irqs_disabled_flags(flags) || !cpu_online((unsigned int)rdp->cpu))
        return;
    if (rdp->qlen > rdp->qlen_last_fqs_check + qhimark) {
        note_gp_changes(rsp, rdp);
        if (!rcu_gp_in_progress(rsp)) {
            struct rcu_node *rnp_root = rcu_get_root(rsp);
            raw_spin_lock(&rnp_root->lock);
            bool needwake = rcu_start_gp(rsp);
            raw_spin_unlock(&rnp_root->lock);
            if (needwake)
                rcu_gp_kthread_wake(rsp);
        } else {
            rdp->blimit = RCU_BLIMIT_NONE;
            if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
                force_quiescent_state(rsp);
            rdp->n_force_qs_snap = rsp->n_force_qs;
            rdp->qlen_last_fqs_check = rdp->qlen;
        }
    }
}

void __call_rcu(struct callback_head *head, rcu_callback_t func, struct rcu_state *rsp, bool lazy)
{
    WARN_ON_ONCE((unsigned long)head & 0x3);
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
        WARN_ON_ONCE(1); // this CPU takes no callbacks: the record is leaked
        local_irq_restore(flags);
        return;
    }
    WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
    if (lazy)
        rdp->qlen_lazy++;
    else
        this_cpu_ptr(&rcu_dynticks)->nonlazy_posted++;
    rcu_full_barrier();
    *rdp->nxttail[RCU_NEXT_TAIL] = head;
    rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
    __call_rcu_core(rsp, rdp, head, flags);
    local_irq_restore(flags);
}

// ---- Barriers.

void rcu_barrier_callback(struct callback_head *rhp)
{
    struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
    struct rcu_state *rsp = rdp->rsp;
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
}

int rcu_barrier_func(void *arg)
{
    struct rcu_state *rsp = (struct rcu_state *)arg;
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    atomic_inc(&rsp->barrier_cpu_count);
    rsp->call(&rdp->barrier_head, rcu_barrier_callback);
    return 0;
}

void _rcu_barrier(struct rcu_state *rsp)
{
    unsigned long snap = READ_ONCE(rsp->n_barrier_done);
    mutex_lock(&rsp->barrier_mutex);
    rcu_full_barrier();
    unsigned long snap_done = rsp->n_barrier_done;
    if (rcu_gp_ge((u32)snap_done, (u32)((snap + 3) & ~1UL))) {
        rcu_full_barrier();
        mutex_unlock(&rsp->barrier_mutex);
        return;
    }
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    WARN_ON_ONCE((rsp->n_barrier_done & 1) != 1);
    rcu_full_barrier();
    init_completion(&rsp->barrier_completion);
    atomic_set(&rsp->barrier_cpu_count, 1);
    get_online_cpus();
    int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online((unsigned int)cpu))
            continue;
        struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
        if (!READ_ONCE(rdp->qlen))
            continue;
        // Queued by the CPU itself, so it lands behind that CPU's callbacks.
        // The stopper stands in for the cross-CPU function call.
        if (cpu == raw_smp_processor_id()) {
            preempt_disable();
            rcu_barrier_func(rsp);
            preempt_enable();
        } else {
            stop_one_cpu((unsigned int)cpu, rcu_barrier_func, rsp);
        }
    }
    put_online_cpus();
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
    rcu_full_barrier();
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    WARN_ON_ONCE((rsp->n_barrier_done & 1) != 0);
    rcu_full_barrier();
    wait_for_completion(&rsp->barrier_completion);
    mutex_unlock(&rsp->barrier_mutex);
}

// ---- Start-up and CPU bring-up.

void rcu_boot_init_percpu_data(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
    struct rcu_node *rnp = rcu_get_root(rsp);
    rdp->grpmask = 1UL << (cpu - rnp->grplo);
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = nullptr; // accepts callbacks once the CPU is prepared
    rdp->qlen_lazy = 0;
    rdp->qlen = 0;
    rdp->dynticks = &per_cpu(rcu_dynticks, (unsigned int)cpu);
    WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
    WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
    rdp->cpu = cpu;
    rdp->rsp = rsp;
    rdp->mynode = rnp;
}

void rcu_init_one(struct rcu_state *rsp, u8 flavor_mask)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    raw_spin_lock_init(&rnp->lock);
    raw_spin_lock_init(&rnp->fqslock);
    rnp->gpnum = rsp->gpnum;
    rnp->completed = rsp->completed;
    rnp->qsmask = 0;
    rnp->qsmaskinit = 0;
    rnp->grplo = 0;
    rnp->grphi = (int)nr_cpu_ids - 1;
    rnp->grpmask = 0;
    rnp->grpnum = 0;
    rnp->level = 0;
    rnp->parent = nullptr;
    INIT_LIST_HEAD(&rnp->blkd_tasks);
    rnp->gp_tasks = nullptr;
    rnp->exp_tasks = nullptr;
    rsp->flavor_mask = flavor_mask;
    init_waitqueue_head(&rsp->gp_wq);
    init_completion(&rsp->barrier_completion);
    int cpu;
    for_each_possible_cpu(cpu)
        rcu_boot_init_percpu_data(cpu, rsp);
    list_add_tail(&rsp->flavors, &rcu_struct_flavors);
}

void rcu_init_percpu_data(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
    struct rcu_node *rnp = rcu_get_root(rsp);
    mutex_lock(&rsp->onoff_mutex);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rdp->beenonline = true;
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
    rdp->blimit = blimit;
    if (!rdp->nxtlist) {
        for (int i = 0; i < RCU_NEXT_SIZE; i++)
            rdp->nxttail[i] = &rdp->nxtlist;
    }
    rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~1) + 1);
    rnp->qsmaskinit |= rdp->grpmask;
    rdp->gpnum = rnp->completed;
    rdp->completed = rnp->completed;
    rdp->passed_quiesce = false;
    rdp->qs_pending = false;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    mutex_unlock(&rsp->onoff_mutex);
}

void rcu_prepare_cpu(int cpu)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        rcu_init_percpu_data(cpu, rsp);
}

struct notifier_block rcu_cpu_nb = {.notifier_call = rcu_cpu_notify, .next = nullptr, .priority = 0};

int rcu_spawn_gp_kthread(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct task_struct *t = kthread_create_on_node(rcu_gp_kthread, rsp, -1, "%s", rsp->name);
        BUG_ON(IS_ERR(t));
        struct rcu_node *rnp = rcu_get_root(rsp);
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        rsp->gp_kthread = t;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        wake_up_process(t);
    }
    return 0;
}

int rcu_scheduler_really_started(void)
{
    WRITE_ONCE(rcu_scheduler_fully_active, 1);
    return 0;
}

} // namespace

early_initcall(rcu_spawn_gp_kthread);
early_initcall(rcu_scheduler_really_started);

// ---- The steps other RCU files call.

bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return false;
    u32 c = rcu_cbs_completed(rsp, rnp);
    int i;
    for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
        if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !rcu_gp_ge(rdp->nxtcompleted[i], c))
            break;
    if (++i >= RCU_NEXT_TAIL)
        return false;
    for (; i <= RCU_NEXT_TAIL; i++) {
        rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
        rdp->nxtcompleted[i] = c;
    }
    return rcu_start_future_gp(rnp, rdp, nullptr);
}

bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return false;
    int i, j;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (rcu_gp_lt(rnp->completed, rdp->nxtcompleted[i]))
            break;
        rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
    }
    for (j = RCU_WAIT_TAIL; j < i; j++)
        rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
            break;
        rdp->nxttail[j] = rdp->nxttail[i];
        rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
    }
    return rcu_accelerate_cbs(rsp, rnp, rdp);
}

bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_gp_in_progress(rsp))
        return false;
    if (rcu_future_needs_gp(rsp))
        return true;
    if (!rdp->nxttail[RCU_NEXT_TAIL])
        return false;
    if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
        return true;
    for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
            rcu_gp_lt(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
            return true;
    return false;
}

bool rcu_start_gp(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    struct rcu_node *rnp = rcu_get_root(rsp);
    bool ret = rcu_advance_cbs(rsp, rnp, rdp);
    if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
        return ret;
    WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    return true;
}

void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
    if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread)
        return;
    wake_up(&rsp->gp_wq);
}

void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags)
{
    WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
    raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
    // Woken even without a flag: the kthread waits for the empty mask.
    if (rsp->gp_kthread && current != rsp->gp_kthread)
        wake_up(&rsp->gp_wq);
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, unsigned long flags)
{
    for (;;) {
        if (!(rnp->qsmask & mask)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->qsmask &= ~mask;
        if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        mask = rnp->grpmask;
        if (!rnp->parent)
            break;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        struct rcu_node *child = rnp;
        rnp = rnp->parent;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        WARN_ON_ONCE(child->qsmask);
    }
    rcu_report_qs_rsp(rsp, flags);
}

void force_qs_rnp(struct rcu_state *rsp, bool (*f)(struct rcu_data *, bool *, unsigned long *), bool *isidle,
                  unsigned long *maxj)
{
    for (unsigned int n = 0; n < RCU_SUM_NODES; n++) {
        struct rcu_node *rnp = &rsp->node[n];
        cond_resched();
        unsigned long flags, mask = 0;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (!rcu_gp_in_progress(rsp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (rnp->qsmask == 0) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            continue;
        }
        int cpu = rnp->grplo;
        for (unsigned long bit = 1; cpu <= rnp->grphi; cpu++, bit <<= 1) {
            if (!(rnp->qsmask & bit))
                continue;
            if (rnp->qsmaskinit & bit)
                *isidle = false;
            if (f(rcu_cpu_data(rsp, cpu), isidle, maxj))
                mask |= bit;
        }
        if (mask)
            rcu_report_qs_rnp(mask, rsp, rnp, flags);
        else
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    struct rcu_node *root = rcu_get_root(rsp);
    if (!READ_ONCE(root->qsmask)) {
        raw_spin_lock_irq(&root->lock);
        raw_spin_unlock_irq(&root->lock);
    }
}

void force_quiescent_state(struct rcu_state *rsp)
{
    struct rcu_node *rnp = this_cpu_ptr(rsp->rda)->mynode;
    struct rcu_node *rnp_old = nullptr;
    for (; rnp; rnp = rnp->parent) {
        bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
        if (rnp_old)
            raw_spin_unlock(&rnp_old->fqslock);
        if (ret) {
            rsp->n_force_qs_lh++;
            return;
        }
        rnp_old = rnp;
    }
    unsigned long flags;
    struct rcu_node *root = rnp_old;
    raw_spin_lock_irqsave(&root->lock, flags);
    raw_spin_unlock(&root->fqslock);
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        rsp->n_force_qs_lh++;
        raw_spin_unlock_irqrestore(&root->lock, flags);
        return;
    }
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
    raw_spin_unlock_irqrestore(&root->lock, flags);
    rcu_gp_kthread_wake(rsp);
}

void invoke_rcu_core(void)
{
    if (cpu_online((unsigned int)raw_smp_processor_id()))
        raise_softirq(RCU_SOFTIRQ);
}

bool rcu_cpu_has_callbacks_flavor(struct rcu_data *rdp) { return rdp->nxtlist != nullptr; }

// ---- The named interface.

extern "C" {

void rcu_sched_qs(int cpu)
{
    struct rcu_data *rdp = &per_cpu(rcu_sched_data, (unsigned int)cpu);
    if (rdp->passed_quiesce == 0)
        rdp->passed_quiesce = true;
}

void rcu_bh_qs(int cpu)
{
    struct rcu_data *rdp = &per_cpu(rcu_bh_data, (unsigned int)cpu);
    if (rdp->passed_quiesce == 0)
        rdp->passed_quiesce = true;
}

void rcu_check_callbacks(int cpu, int user)
{
    if (user || this_cpu_ptr(&rcu_dynticks)->dynticks_nesting <= 1) {
        rcu_sched_qs(cpu);
        rcu_bh_qs(cpu);
    } else if (!in_softirq()) {
        rcu_bh_qs(cpu);
    }
    rcu_preempt_check_callbacks(cpu);
    if (rcu_pending(cpu))
        invoke_rcu_core();
}

void call_rcu(struct callback_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_preempt_state, false); }
void call_rcu_sched(struct callback_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(struct callback_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_state, false); }
void kfree_call_rcu(struct callback_head *head, rcu_callback_t offset)
{
    __call_rcu(head, offset, &rcu_preempt_state, true);
}

void synchronize_rcu(void)
{
    if (!rcu_scheduler_active)
        return;
    if (rcu_expedited)
        synchronize_rcu_expedited();
    else
        wait_rcu_gp(call_rcu);
}

static bool rcu_blocking_is_gp(void)
{
    preempt_disable();
    bool ret = num_online_cpus() <= 1;
    preempt_enable();
    return ret;
}

void synchronize_sched(void)
{
    if (rcu_blocking_is_gp())
        return;
    if (rcu_expedited)
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu_bh(void)
{
    if (rcu_blocking_is_gp())
        return;
    if (rcu_expedited)
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_bh);
}

static int synchronize_sched_expedited_cpu_stop(void *) { return 0; }

void synchronize_sched_expedited(void)
{
    struct rcu_state *rsp = &rcu_sched_state;
    if (rcu_gp_ge((u32)atomic_long_read(&rsp->expedited_start),
                  (u32)atomic_long_read(&rsp->expedited_done) + 536870911u)) {
        wait_rcu_gp(call_rcu_sched);
        atomic_long_add(1, &rsp->expedited_wrap);
        return;
    }
    long snap = atomic_long_add_return(1, &rsp->expedited_start);
    long firstsnap = snap;
    rcu_full_barrier();
    get_online_cpus();
    WARN_ON_ONCE(!cpu_online((unsigned int)raw_smp_processor_id()));
    int trycount = 0;
    while (try_stop_cpus(cpu_online_mask, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
        put_online_cpus();
        atomic_long_add(1, &rsp->expedited_tryfail);
        if (rcu_gp_ge((u32)atomic_long_read(&rsp->expedited_done), (u32)firstsnap)) {
            atomic_long_add(1, &rsp->expedited_workdone1);
            return;
        }
        if (trycount++ < 10) {
            udelay((unsigned long)trycount * num_online_cpus());
        } else {
            wait_rcu_gp(call_rcu_sched);
            atomic_long_add(1, &rsp->expedited_normal);
            return;
        }
        if (rcu_gp_ge((u32)atomic_long_read(&rsp->expedited_done), (u32)firstsnap)) {
            atomic_long_add(1, &rsp->expedited_workdone2);
            return;
        }
        get_online_cpus();
        snap = atomic_long_read(&rsp->expedited_start);
        rcu_full_barrier();
    }
    atomic_long_add(1, &rsp->expedited_stoppedcpus);
    atomic_long_add(1, &rsp->expedited_done_tries);
    long s = atomic_long_read(&rsp->expedited_done);
    while (!rcu_gp_ge((u32)s, (u32)snap)) {
        long seen = __sync_val_compare_and_swap(&rsp->expedited_done.counter, s, snap);
        if (seen == s)
            break;
        atomic_long_add(1, &rsp->expedited_done_lost);
        s = seen;
    }
    atomic_long_add(1, &rsp->expedited_done_exit);
    put_online_cpus();
}

void rcu_barrier(void) { _rcu_barrier(&rcu_preempt_state); }
void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_bh(void) { _rcu_barrier(&rcu_bh_state); }

unsigned long rcu_batches_completed_preempt(void) { return rcu_preempt_state.completed; }
unsigned long rcu_batches_completed(void) { return rcu_batches_completed_preempt(); }
unsigned long rcu_batches_completed_sched(void) { return rcu_sched_state.completed; }
unsigned long rcu_batches_completed_bh(void) { return rcu_bh_state.completed; }

unsigned long get_state_synchronize_rcu(void)
{
    rcu_full_barrier();
    return READ_ONCE(rcu_preempt_state.gpnum);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    u32 newstate = READ_ONCE(rcu_preempt_state.completed);
    if (rcu_gp_ge((u32)oldstate, newstate))
        synchronize_rcu();
}

void rcu_force_quiescent_state(void) { force_quiescent_state(&rcu_preempt_state); }
void rcu_sched_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state(void) { force_quiescent_state(&rcu_bh_state); }

void show_rcu_gp_kthreads(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp)
        pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
                rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : 0UL);
}

static unsigned long rcutorture_testseq, rcutorture_vernum;
void rcutorture_record_test_transition(void)
{
    rcutorture_testseq++;
    rcutorture_vernum = 0;
}
void rcutorture_record_progress(unsigned long) { rcutorture_vernum++; }
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed)
{
    struct rcu_state *rsp = nullptr;
    if (test_type == 0)
        rsp = &rcu_preempt_state;
    else if (test_type == 1)
        rsp = &rcu_bh_state;
    else if (test_type == 2)
        rsp = &rcu_sched_state;
    *flags = rsp ? (int)READ_ONCE(rsp->gp_flags) : 0;
    *gpnum = rsp ? READ_ONCE(rsp->gpnum) : 0;
    *completed = rsp ? READ_ONCE(rsp->completed) : 0;
}
void do_trace_rcu_torture_read(const char *, struct callback_head *, unsigned long, unsigned long, unsigned long) {}

// ---- A CPU that went away: its callbacks move to the CPU doing the
// hotplug work, and it stops counting in grace periods.

namespace {

void init_callback_list(struct rcu_data *rdp)
{
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
}

// orphan_lock held.  The dead CPU runs nothing any more, so its list is
// ours to take apart.  Callbacks that still wait for a grace period start
// over: the dead CPU's view of the grace-period numbers means nothing to
// the CPU that adopts them.
void rcu_send_cbs_to_orphanage(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rdp->nxttail[RCU_NEXT_TAIL] == nullptr)
        return; // never came up, or already cleaned up
    if (rdp->nxtlist != nullptr) {
        rsp->qlen_lazy += rdp->qlen_lazy;
        rsp->qlen += rdp->qlen;
        rdp->n_cbs_orphaned += (unsigned long)rdp->qlen;
        rdp->qlen_lazy = 0;
        WRITE_ONCE(rdp->qlen, 0);
    }
    if (*rdp->nxttail[RCU_DONE_TAIL] != nullptr) {
        *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
        rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    }
    if (rdp->nxtlist != nullptr) {
        *rsp->orphan_donetail = rdp->nxtlist;
        rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
    }
    init_callback_list(rdp);
}

// orphan_lock held, interrupts off: this CPU's list is changed only by
// this CPU with interrupts off, which is what we are.
void rcu_adopt_orphan_cbs(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    rdp->qlen_lazy += rsp->qlen_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen + rsp->qlen);
    rdp->n_cbs_adopted += (unsigned long)rsp->qlen;
    if (rsp->qlen_lazy != rsp->qlen)
        this_cpu_ptr(&rcu_dynticks)->nonlazy_posted++;
    rsp->qlen_lazy = 0;
    rsp->qlen = 0;

    // Ready ones go at the end of our ready segment: they already waited.
    if (rsp->orphan_donelist != nullptr) {
        *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
        struct callback_head **old_done = rdp->nxttail[RCU_DONE_TAIL];
        for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
            if (rdp->nxttail[i] == old_done)
                rdp->nxttail[i] = rsp->orphan_donetail;
        rsp->orphan_donelist = nullptr;
        rsp->orphan_donetail = &rsp->orphan_donelist;
    }
    // The rest wait for a grace period of ours, from the start.
    if (rsp->orphan_nxtlist != nullptr) {
        *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
        rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
        rsp->orphan_nxtlist = nullptr;
        rsp->orphan_nxttail = &rsp->orphan_nxtlist;
    }
}

} // namespace

void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
    struct rcu_node *rnp = rdp->mynode;
    mutex_lock(&rsp->onoff_mutex);

    unsigned long flags;
    raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
    rcu_send_cbs_to_orphanage(rsp, rdp);
    rcu_adopt_orphan_cbs(rsp);
    // The adopted ready callbacks run at once, not at some later tick.
    if (cpu_has_callbacks_ready_to_invoke(this_cpu_ptr(rsp->rda)))
        invoke_rcu_core();

    // One level: the CPU's node is the root.  The CPU's bit may still owe
    // the current grace period; the next forcing pass finds it offline.
    raw_spin_lock(&rnp->lock);
    rnp->qsmaskinit &= ~rdp->grpmask;
    WARN_ONCE(rnp->qsmaskinit == 0, "Last CPU thought to be offlined?");
    raw_spin_unlock(&rnp->lock);
    raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);

    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              (unsigned long)rdp->qlen, rdp->nxtlist);
    local_irq_save(flags);
    init_callback_list(rdp);
    rdp->qlen = 0;
    rdp->qlen_lazy = 0;
    rdp->nxttail[RCU_NEXT_TAIL] = nullptr; // takes no more callbacks
    local_irq_restore(flags);
    mutex_unlock(&rsp->onoff_mutex);
}

int rcu_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    struct rcu_state *rsp;
    switch (action) {
    case 3:  // up-prepare
    case 19: // up-prepare while freezing
        rcu_prepare_cpu(cpu);
        break;
    case 4:  // bring-up cancelled
    case 7:  // dead
    case 20:
    case 23:
        for_each_rcu_flavor(rsp)
            rcu_cleanup_dead_cpu(cpu, rsp);
        break;
    default:
        break;
    }
    return 1;
}

void rcu_init(void)
{
    pr_info("Preemptible hierarchical RCU implementation.\n");
    pr_info("\tRCU dyntick-idle grace-period acceleration is enabled.\n");
    if (rcu_fanout_leaf != (int)RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, (int)nr_cpu_ids);
    unsigned long d = 1 + nr_cpu_ids / 256;
    if (jiffies_till_first_fqs == ~0UL)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ~0UL)
        jiffies_till_next_fqs = d;
    if (rcu_fanout_leaf != (int)RCU_FANOUT_LEAF || nr_cpu_ids != NR_CPUS) {
        pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
                (int)nr_cpu_ids);
        if (rcu_fanout_leaf < (int)RCU_FANOUT_LEAF || rcu_fanout_leaf > 32) {
            WARN_ON(1);
            rcu_fanout_leaf = (int)RCU_FANOUT_LEAF;
        }
        // Up to 8 CPUs fit in one leaf of any allowed fanout: one level.
        if (nr_cpu_ids > (unsigned int)rcu_fanout_leaf)
            panic("rcu_init_one: rcu_num_lvls overflow");
    }
    rcu_init_one(&rcu_bh_state, 1);
    rcu_init_one(&rcu_sched_state, 2);
    rcu_init_one(&rcu_preempt_state, 4);
    // The walk runs in the order preempt, sched, bh.
    list_move(&rcu_preempt_state.flavors, &rcu_struct_flavors);
    list_move_tail(&rcu_sched_state.flavors, &rcu_struct_flavors);
    list_move_tail(&rcu_bh_state.flavors, &rcu_struct_flavors);
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
    register_cpu_notifier(&rcu_cpu_nb);
    // No power-management notifier chain exists yet: nothing to register with.
    int cpu;
    for_each_online_cpu(cpu)
        rcu_prepare_cpu(cpu);
}

void rcu_scheduler_starting(void)
{
    WARN_ON(num_online_cpus() != 1);
    rcu_scheduler_active = 1;
}

} // extern "C"
