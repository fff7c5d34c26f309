// Preemptible readers: a section is a depth in the task, so a reader can
// be preempted.  A reader preempted inside its section goes on its node's
// blkd_tasks list; while it sits at or behind gp_tasks it holds up the
// current grace period, and the outermost unlock takes it off again.
// List fields are guarded by the node lock, taken with interrupts off.
#include "tree.h"

#include <climits>

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/delay.h>
#include <tovix/hardirq.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>

// rcupdate.h reaches these fields before task_struct is complete.
static_assert(__builtin_offsetof(struct task_struct, rcu_read_lock_nesting) == TASK_RCU_READ_LOCK_NESTING_OFFSET,
              "TASK_RCU_READ_LOCK_NESTING_OFFSET no longer matches task_struct");
static_assert(__builtin_offsetof(struct task_struct, rcu_read_unlock_special) ==
                  TASK_RCU_READ_UNLOCK_SPECIAL_OFFSET,
              "TASK_RCU_READ_UNLOCK_SPECIAL_OFFSET no longer matches task_struct");

namespace {

DEFINE_MUTEX(sync_rcu_preempt_exp_mutex);
DECLARE_WAIT_QUEUE_HEAD(sync_rcu_preempt_exp_wq);
unsigned long sync_rcu_preempt_exp_count;

struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
    struct list_head *np = t->rcu_node_entry.next;
    return np == &rnp->blkd_tasks ? nullptr : np;
}

bool sync_rcu_preempt_exp_done(struct rcu_node *rnp) { return !rnp->exp_tasks && rnp->expmask == 0; }

// Node lock held; released here.
void rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
    for (;;) {
        if (!sync_rcu_preempt_exp_done(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->parent) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            if (wake) {
                rcu_full_barrier();
                wake_up(&sync_rcu_preempt_exp_wq);
            }
            return;
        }
        unsigned long mask = rnp->grpmask;
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
        rnp->expmask &= ~mask;
    }
}

// Node lock held; released here.
void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags)
{
    if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    struct rcu_node *rnp_p = rnp->parent;
    if (!rnp_p) {
        rcu_report_qs_rsp(&rcu_preempt_state, flags);
        return;
    }
    unsigned long mask = rnp->grpmask;
    raw_spin_unlock(&rnp->lock);
    raw_spin_lock(&rnp_p->lock);
    rcu_report_qs_rnp(mask, &rcu_preempt_state, rnp_p, flags);
}

void rcu_read_unlock_special(struct task_struct *t)
{
    if (in_nmi())
        return;
    unsigned long flags;
    local_irq_save(flags);
    char special = t->rcu_read_unlock_special;
    if (special & RCU_READ_UNLOCK_NEED_QS) {
        rcu_preempt_qs(raw_smp_processor_id());
        if (!t->rcu_read_unlock_special) {
            local_irq_restore(flags);
            return;
        }
    }
    if (in_irq() || in_serving_softirq()) {
        WARN_ONCE(1, "rcu_read_unlock() from irq or softirq with blocking in critical section!!!\n");
        local_irq_restore(flags);
        return;
    }
    if (special & RCU_READ_UNLOCK_BLOCKED) {
        t->rcu_read_unlock_special &= (char)~RCU_READ_UNLOCK_BLOCKED;
        struct rcu_node *rnp;
        for (;;) {
            rnp = t->rcu_blocked_node;
            raw_spin_lock(&rnp->lock);
            if (rnp == t->rcu_blocked_node)
                break;
            raw_spin_unlock(&rnp->lock);
        }
        bool empty = !rcu_preempt_blocked_readers_cgp(rnp);
        bool empty_exp = !rnp->exp_tasks;
        struct list_head *np = rcu_next_node_entry(t, rnp);
        list_del_init(&t->rcu_node_entry);
        t->rcu_blocked_node = nullptr;
        if (&t->rcu_node_entry == rnp->gp_tasks)
            rnp->gp_tasks = np;
        if (&t->rcu_node_entry == rnp->exp_tasks)
            rnp->exp_tasks = np;
        bool now_empty_exp = !rnp->exp_tasks;
        if (!empty && !rcu_preempt_blocked_readers_cgp(rnp)) {
            rcu_report_unblock_qs_rnp(rnp, flags);
        } else {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
        }
        if (!empty_exp && now_empty_exp) {
            raw_spin_lock_irqsave(&rnp->lock, flags);
            rcu_report_exp_rnp(rnp, true, flags);
        }
    } else {
        local_irq_restore(flags);
    }
}

} // namespace

bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp) { return rnp->gp_tasks != nullptr; }

// At grace-period start: the readers that blocked the last one must be gone.
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp)
{
    WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
    if (!list_empty(&rnp->blkd_tasks))
        rnp->gp_tasks = rnp->blkd_tasks.next;
    WARN_ON_ONCE(rnp->qsmask);
}

void rcu_preempt_qs(int cpu)
{
    struct rcu_data *rdp = &per_cpu(rcu_preempt_data, (unsigned int)cpu);
    if (!rdp->passed_quiesce)
        rdp->passed_quiesce = true;
    current->rcu_read_unlock_special &= (char)~RCU_READ_UNLOCK_NEED_QS;
}

void rcu_preempt_check_callbacks(int cpu)
{
    struct task_struct *t = current;
    if (t->rcu_read_lock_nesting == 0) {
        rcu_preempt_qs(cpu);
        return;
    }
    if (t->rcu_read_lock_nesting > 0 && per_cpu(rcu_preempt_data, (unsigned int)cpu).qs_pending)
        t->rcu_read_unlock_special |= RCU_READ_UNLOCK_NEED_QS;
}

void rcu_preempt_note_context_switch(int cpu)
{
    struct task_struct *t = current;
    if (t->rcu_read_lock_nesting > 0 && !(t->rcu_read_unlock_special & RCU_READ_UNLOCK_BLOCKED)) {
        struct rcu_data *rdp = &per_cpu(rcu_preempt_data, (unsigned int)cpu);
        struct rcu_node *rnp = rdp->mynode;
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        t->rcu_read_unlock_special |= RCU_READ_UNLOCK_BLOCKED;
        t->rcu_blocked_node = rnp;
        WARN_ON_ONCE((rdp->grpmask & rnp->qsmaskinit) == 0);
        WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
        if ((rnp->qsmask & rdp->grpmask) && rnp->gp_tasks) {
            list_add(&t->rcu_node_entry, rnp->gp_tasks->prev);
            rnp->gp_tasks = &t->rcu_node_entry;
        } else {
            list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
            if (rnp->qsmask & rdp->grpmask)
                rnp->gp_tasks = &t->rcu_node_entry;
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    } else if (t->rcu_read_lock_nesting < 0 && t->rcu_read_unlock_special) {
        rcu_read_unlock_special(t);
    }
    // Most switches find this CPU's quiescent state already noted and
    // nothing asked of the task: then there is nothing to write, and no
    // need to shut interrupts out.  An interrupt that resets either flag
    // after these reads can only cost this switch its report, never make
    // one that is false.
    if (READ_ONCE(per_cpu(rcu_preempt_data, (unsigned int)cpu).passed_quiesce) &&
        !(READ_ONCE(t->rcu_read_unlock_special) & RCU_READ_UNLOCK_NEED_QS))
        return;
    unsigned long flags;
    local_irq_save(flags);
    rcu_preempt_qs(cpu);
    local_irq_restore(flags);
}

extern "C" {

// The read side is inline (rcupdate.h); these are its callable forms.
void __rcu_read_lock(void) { rcu_read_lock(); }

void __rcu_read_unlock(void) { rcu_read_unlock(); }

void __rcu_read_unlock_special(void) { rcu_read_unlock_special(current); }

void rcu_note_context_switch(int cpu)
{
    rcu_sched_qs(cpu);
    rcu_preempt_note_context_switch(cpu);
    if (unlikely(*this_cpu_ptr(&rcu_sched_qs_mask)))
        rcu_momentary_dyntick_idle();
}

void exit_rcu(void)
{
    struct task_struct *t = current;
    if (likely(list_empty(&current->rcu_node_entry)))
        return;
    t->rcu_read_lock_nesting = 1;
    barrier();
    t->rcu_read_unlock_special = RCU_READ_UNLOCK_BLOCKED;
    __rcu_read_unlock();
}

void synchronize_rcu_expedited(void)
{
    struct rcu_state *rsp = &rcu_preempt_state;
    unsigned long snap = READ_ONCE(sync_rcu_preempt_exp_count) + 1;
    rcu_full_barrier();
    get_online_cpus();
    int trycount = 0;
    while (!mutex_trylock(&sync_rcu_preempt_exp_mutex)) {
        put_online_cpus();
        if (rcu_gp_ge((u32)READ_ONCE(sync_rcu_preempt_exp_count), (u32)snap + 1))
            goto mb_ret;
        if (trycount++ < 10) {
            udelay((unsigned long)trycount * num_online_cpus());
        } else {
            wait_rcu_gp(call_rcu);
            return;
        }
        get_online_cpus();
    }
    if (rcu_gp_ge((u32)READ_ONCE(sync_rcu_preempt_exp_count), (u32)snap + 1)) {
        put_online_cpus();
        goto unlock_mb_ret;
    }
    synchronize_sched_expedited();
    for (unsigned int i = 0; i < RCU_SUM_NODES; i++) {
        struct rcu_node *rnp = &rsp->node[i];
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (list_empty(&rnp->blkd_tasks)) {
            rcu_report_exp_rnp(rnp, false, flags);
        } else {
            rnp->exp_tasks = rnp->blkd_tasks.next;
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
        }
    }
    put_online_cpus();
    {
        struct rcu_node *root = rcu_get_root(rsp);
        wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
        for (;;) {
            prepare_to_wait(&sync_rcu_preempt_exp_wq, &w, TASK_UNINTERRUPTIBLE);
            if (sync_rcu_preempt_exp_done(root))
                break;
            schedule();
        }
        finish_wait(&sync_rcu_preempt_exp_wq, &w);
    }
    rcu_full_barrier();
    WRITE_ONCE(sync_rcu_preempt_exp_count, sync_rcu_preempt_exp_count + 1);
unlock_mb_ret:
    mutex_unlock(&sync_rcu_preempt_exp_mutex);
mb_ret:
    rcu_full_barrier();
}

} // extern "C"
