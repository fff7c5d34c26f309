// Wait-queue heads, their entries and wake-ups, and the hashed bit waits.
//
// Every queue operation holds the queue's lock with the root stage
// stalled, so wake-ups may come from root-domain interrupt handlers.  The
// prepare operations set the task state with a full barrier under the
// lock, so a waker that changes the condition and then wakes the queue
// cannot slip between the waiter's condition test and its sleep.
#include <tovix/bitops.h>
#include <tovix/export.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>

#include "../locking/sched_calls.h"

namespace {

inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n) { list_add(&n->task_list, &head->task_list); }

inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *n)
{
    list_add_tail(&n->task_list, &head->task_list);
}


// The caller holds the queue lock.  Non-exclusive entries sit at the head
// and are all called; the walk stops after nr_exclusive exclusive entries
// have woken (0: never).
void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags, void *key)
{
    wait_queue_t *curr, *next;
    list_for_each_entry_safe(curr, next, &q->task_list, task_list)
    {
        unsigned flags = curr->flags;
        if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

} // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}
EXPORT_SYMBOL(__init_waitqueue_head);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, wait);
    spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue_tail(q, wait);
    spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        __add_wait_queue(q, wait);
    lock_set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        __add_wait_queue_tail(q, wait);
    lock_set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    current->state = TASK_RUNNING;
    // An entry that a wake function removed is self-linked: no lock needed.
    if (!list_empty_careful(&wait->task_list)) {
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
    }
}

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    if (lock_signal_pending_state(state, current))
        return -ERESTARTSYS;

    wait->private_ = current;
    wait->func = autoremove_wake_function;

    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list)) {
        if (wait->flags & WQ_FLAG_EXCLUSIVE)
            __add_wait_queue_tail(q, wait);
        else
            __add_wait_queue(q, wait);
    }
    lock_set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
    return 0;
}

void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key)
{
    unsigned long flags;
    current->state = TASK_RUNNING;
    spin_lock_irqsave(&q->lock, flags);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
    else if (waitqueue_active(q))
        // Our entry was woken and removed, but we will not use the wake-up:
        // pass it on to the next exclusive waiter.
        __wake_up_locked_key(q, mode, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_common(q, mode, nr_exclusive, 0, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr) { __wake_up_common(q, mode, nr, 0, nullptr); }

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key) { __wake_up_common(q, mode, 1, 0, key); }

void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    if (!q)
        return;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_common(q, mode, nr_exclusive, nr_exclusive == 1 ? 1 : 0, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
    __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *)
{
    return try_to_wake_up((struct task_struct *)wait->private_, mode, flags);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}

int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = (struct wait_bit_key *)arg;
    struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);
    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, (volatile bitmap_word *)key->flags))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// The queue of the zone that holds the word: no record needs a queue head
// of its own to be waited on.
wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
    const struct zone *zone = page_zone(virt_to_page(word));
    u32 val = ((u32)(unsigned long)word << 5) | (u32)bit;
    u32 h = (val * 0x9e370001u) >> (32 - zone->wait_table_bits);
    return &zone->wait_table[h];
}

void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
    struct wait_bit_key key = {word, bit};
    if (waitqueue_active(wq))
        __wake_up(wq, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = (struct wait_bit_key *)arg;
    struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);
    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        __atomic_load_n((int *)key->flags, __ATOMIC_SEQ_CST) != 0)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

void wake_up_atomic_t(void *p) { __wake_up_bit(bit_waitqueue(p, 0), p, -1); }

int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f action, unsigned mode)
{
    int ret = 0;
    do {
        prepare_to_wait(wq, &q->wait, (int)mode);
        if (test_bit(q->key.bit_nr, (volatile bitmap_word *)q->key.flags))
            ret = action(q->key.flags);
    } while (test_bit(q->key.bit_nr, (volatile bitmap_word *)q->key.flags) && !ret);
    finish_wait(wq, &q->wait);
    return ret;
}

int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f action, unsigned mode)
{
    do {
        prepare_to_wait_exclusive(wq, &q->wait, (int)mode);
        if (!test_bit(q->key.bit_nr, (volatile bitmap_word *)q->key.flags))
            continue;
        int ret = action(q->key.flags);
        if (!ret)
            continue;
        abort_exclusive_wait(wq, &q->wait, mode, &q->key);
        return ret;
    } while (test_and_set_bit(q->key.bit_nr, (volatile bitmap_word *)q->key.flags));
    finish_wait(wq, &q->wait);
    return 0;
}


int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &q, action, mode);
}

// Waits for the counter at p to read 0; `action` sleeps and answers
// nonzero to give up.  The counter's queue is the hashed one of (p, 0),
// keyed with bit -1.
int out_of_line_wait_on_atomic_t(void *p, wait_bit_action_f action, unsigned mode)
{
    wait_queue_head_t *wq = bit_waitqueue(p, 0);
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, p, -1);
    q.wait.func = wake_atomic_t_function;
    int ret = 0;
    do {
        prepare_to_wait(wq, &q.wait, (int)mode);
        if (__atomic_load_n((int *)p, __ATOMIC_SEQ_CST) == 0)
            break;
        ret = action(p);
    } while (!ret && __atomic_load_n((int *)p, __ATOMIC_SEQ_CST) != 0);
    finish_wait(wq, &q.wait);
    return ret;
}

} // extern "C"
