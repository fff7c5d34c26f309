// Sleepable RCU.  Each domain counts its readers per CPU and per index; a
// grace period is two checks of an index's counters with a flip between
// them.  Callbacks pass through four batches: queued, waiting for the
// first check and the flip, waiting for the second check, done.  Whoever
// sets `running` owns the three later batches: the work item, which
// reschedules itself each jiffy until all four are empty, or a synchronous
// waiter that found the domain idle and advances it once by itself.
#include <tovix/srcu.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/kernel.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/rcutree.h>
#include <tovix/spinlock.h>

namespace {

constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr unsigned long SRCU_INTERVAL = 1;
constexpr unsigned long SRCU_RETRY_CHECK_DELAY = 5; // microseconds
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void batch_init(rcu_batch *b)
{
    b->head = nullptr;
    b->tail = &b->head;
}

bool batch_empty(const rcu_batch *b) { return b->tail == &b->head; }

void batch_queue(rcu_batch *b, callback_head *head)
{
    *b->tail = head;
    b->tail = &head->next;
}

callback_head *batch_peek(rcu_batch *b) { return b->head; }

callback_head *batch_dequeue(rcu_batch *b)
{
    callback_head *head = b->head;
    if (!head)
        return nullptr;
    b->head = head->next;
    if (b->tail == &head->next)
        b->tail = &b->head;
    return head;
}

// Appends all of `from` to `to`, leaving `from` empty.
void batch_move(rcu_batch *to, rcu_batch *from)
{
    if (batch_empty(from))
        return;
    *to->tail = from->head;
    to->tail = from->tail;
    batch_init(from);
}

unsigned long readers_seq_idx(srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
    return sum;
}

unsigned long readers_active_idx(srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]);
    return sum;
}

// True when no reader holds idx.  The lock-entry sums around the count
// catch a reader whose increment of c the count summed too early to see.
bool readers_active_idx_check(srcu_struct *sp, int idx)
{
    unsigned long seq = readers_seq_idx(sp, idx);
    full_barrier();
    if (readers_active_idx(sp, idx) != 0)
        return false;
    full_barrier();
    return readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(srcu_struct *sp, int idx, int trycount)
{
    for (;;) {
        if (readers_active_idx_check(sp, idx))
            return true;
        if (--trycount <= 0)
            return false;
        udelay(SRCU_RETRY_CHECK_DELAY);
    }
}

void srcu_flip(srcu_struct *sp)
{
    full_barrier();
    WRITE_ONCE(sp->completed, sp->completed + 1);
    full_barrier();
}

void srcu_advance_batches(srcu_struct *sp, int trycount)
{
    if (batch_empty(&sp->batch_check0) && batch_empty(&sp->batch_check1))
        return;
    // The index new readers do not take: only readers older than the
    // last flip can hold it.
    int idx = 1 - (int)(READ_ONCE(sp->completed) & 1);
    if (!try_check_zero(sp, idx, trycount))
        return;
    // Those in check1 were queued before the last flip: both indexes have
    // now drained behind them.
    batch_move(&sp->batch_done, &sp->batch_check1);
    if (batch_empty(&sp->batch_check0))
        return;
    srcu_flip(sp);
    batch_move(&sp->batch_check1, &sp->batch_check0);
    // The index just left by new readers; its readers are likely few.
    trycount = trycount < 2 ? 2 : trycount;
    if (!try_check_zero(sp, idx ^ 1, trycount))
        return;
    batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct *sp)
{
    for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
        callback_head *head = batch_dequeue(&sp->batch_done);
        if (!head)
            break;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

// Gives up ownership once all four batches are empty; else runs again a
// jiffy later.
void srcu_reschedule(srcu_struct *sp)
{
    bool pending = true;
    if (batch_empty(&sp->batch_done) && batch_empty(&sp->batch_check1) && batch_empty(&sp->batch_check0)) {
        spin_lock_irq(&sp->queue_lock);
        if (batch_empty(&sp->batch_queue)) {
            sp->running = false;
            pending = false;
        }
        spin_unlock_irq(&sp->queue_lock);
    }
    if (pending)
        queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void process_srcu(struct work_struct *work)
{
    srcu_struct *sp = container_of(to_delayed_work(work), srcu_struct, work);
    spin_lock_irq(&sp->queue_lock);
    batch_move(&sp->batch_check0, &sp->batch_queue);
    spin_unlock_irq(&sp->queue_lock);
    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}

struct rcu_synchronize_srcu {
    callback_head head;
    completion done;
};

void wakeme_after_srcu(callback_head *head)
{
    complete(&container_of(head, rcu_synchronize_srcu, head)->done);
}

void __synchronize_srcu(srcu_struct *sp, int trycount)
{
    rcu_synchronize_srcu rcu;
    callback_head *head = &rcu.head;
    bool done = false;
    init_completion(&rcu.done);
    head->next = nullptr;
    head->func = wakeme_after_srcu;

    spin_lock_irq(&sp->queue_lock);
    if (!sp->running) {
        // Idle: take ownership and advance here, with no work item.
        sp->running = true;
        batch_queue(&sp->batch_check0, head);
        spin_unlock_irq(&sp->queue_lock);
        srcu_advance_batches(sp, trycount);
        if (!batch_empty(&sp->batch_done)) {
            BUG_ON(batch_peek(&sp->batch_done) != head);
            batch_dequeue(&sp->batch_done);
            done = true;
        }
        srcu_reschedule(sp);
    } else {
        batch_queue(&sp->batch_queue, head);
        spin_unlock_irq(&sp->queue_lock);
    }
    if (!done)
        wait_for_completion(&rcu.done);
}

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    spin_lock_init(&sp->queue_lock);
    sp->running = false;
    batch_init(&sp->batch_queue);
    batch_init(&sp->batch_check0);
    batch_init(&sp->batch_check1);
    batch_init(&sp->batch_done);
    INIT_DELAYED_WORK(&sp->work, process_srcu);
    sp->per_cpu_ref = (srcu_struct_array *)__alloc_percpu(sizeof(srcu_struct_array), 4);
    return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
    if (WARN_ON(readers_active_idx(sp, 0) || readers_active_idx(sp, 1)))
        return; // a reader is still inside: freeing would be worse than leaking
    free_percpu(sp->per_cpu_ref);
    sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(struct srcu_struct *sp)
{
    preempt_disable();
    int idx = (int)(READ_ONCE(sp->completed) & 1);
    srcu_struct_array *a = this_cpu_ptr(sp->per_cpu_ref);
    WRITE_ONCE(a->c[idx], a->c[idx] + 1);
    full_barrier(); // the count is seen before anything the section reads
    WRITE_ONCE(a->seq[idx], a->seq[idx] + 1);
    preempt_enable();
    return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    full_barrier(); // the section's accesses finish before the count drops
    preempt_disable();
    srcu_struct_array *a = this_cpu_ptr(sp->per_cpu_ref);
    WRITE_ONCE(a->c[idx], a->c[idx] - 1);
    preempt_enable();
}

void call_srcu(struct srcu_struct *sp, struct callback_head *head, void (*func)(struct callback_head *head))
{
    head->next = nullptr;
    head->func = func;
    unsigned long flags;
    spin_lock_irqsave(&sp->queue_lock, flags);
    batch_queue(&sp->batch_queue, head);
    if (!sp->running) {
        sp->running = true;
        queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
    }
    spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void synchronize_srcu(struct srcu_struct *sp)
{
    __synchronize_srcu(sp, rcu_expedited ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

void srcu_barrier(struct srcu_struct *sp) { synchronize_srcu(sp); }

unsigned long srcu_batches_completed(struct srcu_struct *sp) { return READ_ONCE(sp->completed); }

} // extern "C"
