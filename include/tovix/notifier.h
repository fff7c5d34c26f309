// Notifier chains: priority-ordered lists of callbacks through which one
// subsystem tells the others about an event.
//
// A chain is a singly linked list of `notifier_block`s owned by their
// registrants, kept in non-increasing `priority` order; blocks of equal
// priority stay in registration order.  A walk calls each block with
// (block, action, data) until a callback answers with NOTIFY_STOP_MASK set.
// The next link is read before each call, so a callback may unregister its
// own block.
//
// The kinds differ in their locking and in what a callback may do:
//   atomic    changes under a spinlock, walks under RCU: callable from any
//             context, callbacks must not sleep; unregistering waits until
//             no walker can still see the block.
//   blocking  a read-write semaphore: callbacks may sleep.  While the
//             system is booting, registration takes no lock.
//   raw       no locking at all: the owner serialises everything.
#pragma once

#include <tovix/compiler.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock.h>

struct notifier_block;

typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

// Callback answers.  NOTIFY_STOP and NOTIFY_BAD end the walk.
constexpr int NOTIFY_DONE = 0x0000;      // nothing to say
constexpr int NOTIFY_OK = 0x0001;        // handled, go on
constexpr int NOTIFY_STOP_MASK = 0x8000; // no further callback runs
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;

extern "C" {

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority; // higher runs first
};

struct atomic_notifier_head {
    spinlock_t lock;
    struct notifier_block *head;
};

struct blocking_notifier_head {
    struct rw_semaphore rwsem;
    struct notifier_block *head;
};

struct raw_notifier_head {
    struct notifier_block *head;
};

// Registration answers 0; unregistration 0, or -ENOENT when the block is
// not on the chain.  A block registered a second time is reported and left
// where it is.
//
// The counted calls run at most nr_to_call callbacks (-1: all) and, when
// nr_calls is not NULL, add one to *nr_calls for each callback run.  Every
// call answers the last callback's result, or NOTIFY_DONE when none ran.

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
// Returns only when no walker can still be using the block.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                 int *nr_calls);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
// Registers nb unless the chain already holds it, always under the
// semaphore.
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
// May sleep (the callbacks may).  An empty chain is answered without
// touching the semaphore.
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                              int *nr_calls);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);

} // extern "C"

#define ATOMIC_NOTIFIER_INIT(name) { __SPIN_LOCK_UNLOCKED((name).lock), nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { __RWSEM_INITIALIZER((name).rwsem), nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

#define ATOMIC_INIT_NOTIFIER_HEAD(nh)       \
    do {                                    \
        spin_lock_init(&(nh)->lock);        \
        (nh)->head = nullptr;               \
    } while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(nh)     \
    do {                                    \
        init_rwsem(&(nh)->rwsem);           \
        (nh)->head = nullptr;               \
    } while (0)
#define RAW_INIT_NOTIFIER_HEAD(nh)          \
    do {                                    \
        (nh)->head = nullptr;               \
    } while (0)

// Errors carried through a chain: a callback that fails with a negative
// error answers notifier_from_errno(err), which stops the walk; the caller
// turns the chain's answer back with notifier_to_errno: NOTIFY_DONE and
// NOTIFY_OK (with or without the stop bit) are success, any larger value v
// is the error 1 - v (so NOTIFY_BAD is -EPERM).
static inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
