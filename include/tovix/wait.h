// Wait queues and hashed bit waits.
//
// A queue head is a spinlock and a list of entries; a waiter puts an entry
// (usually on its own stack) on the list, sets its task state and sleeps,
// and whoever changes the condition wakes the queue.  Non-exclusive entries
// go to the head and exclusive ones to the tail, so one wake-up reaches
// every non-exclusive waiter and then the first `nr_exclusive` exclusive
// ones.  Every queue operation holds the queue's lock with the root stage
// stalled, so wake-ups may come from root-domain interrupt handlers.
//
// Waits on one bit of a word (a page flag, an inode state bit) share hashed
// queues: the table of the memory zone that holds the word.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/sched.h>
#include <tovix/spinlock_types.h>

extern "C" {

struct __wait_queue;
typedef struct __wait_queue wait_queue_t;
// Wakes the entry's task when its state is in `mode`; nonzero if it woke it.
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

struct __wait_queue_head {
    spinlock_t lock;
    struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

// The flag bit of an exclusive waiter.
#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
    unsigned int flags;
    void *private_; // the waiting task
    wait_queue_func_t func;
    struct list_head task_list;
};

// The key of a bit wait: the word and the bit (-1 for a counter reaching 0).
struct wait_bit_key {
    void *flags;
    int bit_nr;
};

struct wait_bit_queue {
    struct wait_bit_key key;
    wait_queue_t wait;
};

#ifndef TOVIX_HOST
static_assert(sizeof(wait_queue_head_t) == 12);
static_assert(sizeof(wait_queue_t) == 20);
static_assert(sizeof(wait_bit_queue) == 28);
#endif

// The bit-wait sleep: called with the word's address while the bit is set;
// 0 to keep waiting, nonzero to give up with that code.
typedef int (*wait_bit_action_f)(void *word);

// Zeroes the lock and empties the list; name and key are not used.
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
// Queues the entry (tail if exclusive, head otherwise) with the current
// task and autoremove_wake_function, and sets the task state; -ERESTARTSYS
// instead when a pending signal ends a wait in `state`.
long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state);
// An exclusive waiter gives up: dequeues its entry, or, if a wake-up had
// already removed it, passes that wake-up on to the next exclusive waiter.
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key);

// Runs the wake functions of the entries, stopping after nr_exclusive
// exclusive ones have woken (0: all).
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// The same with the queue lock already held.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
// A waiter for bit `bit` of the word at `word` (-1: any wake-up of the
// word), woken by wake_bit_function for the current task.
static inline void init_wait_bit_queue(struct wait_bit_queue *q, void *word, int bit)
{
    q->key.flags = word;
    q->key.bit_nr = bit;
    q->wait.flags = 0;
    q->wait.private_ = get_current();
    q->wait.func = wake_bit_function;
    INIT_LIST_HEAD(&q->wait.task_list);
}
int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

// The hashed queue for (word, bit): from the table of the word's zone.
wait_queue_head_t *bit_waitqueue(void *word, int bit);
void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f action, unsigned mode);
int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f action,
                       unsigned mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f action, unsigned mode);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f action, unsigned mode);
// Waits on / wakes the waiters of an int counter reaching 0.
int out_of_line_wait_on_atomic_t(void *p, wait_bit_action_f action, unsigned mode);
void wake_up_atomic_t(void *p);

} // extern "C"

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED((name).lock), LIST_HEAD_INIT((name).task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_waitqueue_head(wait_queue_head_t *q) { __init_waitqueue_head(q, nullptr, nullptr); }

// Whether anybody waits; without the lock, so only a hint unless the caller
// orders it against the waiter's condition test.
static inline bool waitqueue_active(wait_queue_head_t *q) { return !list_empty(&q->task_list); }

// Wakes every non-exclusive waiter and one exclusive one / all waiters.
#define wake_up(x) __wake_up((x), TASK_NORMAL, 1, nullptr)
#define wake_up_all(x) __wake_up((x), TASK_NORMAL, 0, nullptr)
