// Sleepable RCU: read-side sections that may sleep, in domains of their
// own.  A grace period of one domain (`srcu_struct`) waits only for that
// domain's readers, so a sleeping reader holds up nobody else.
//
// Readers touch only their CPU's counters, one pair per index; the update
// side checks the counters of the index new readers no longer use, flips
// the index, and checks the other.  A delayed work item on the
// power-efficient system workqueue drives the callbacks; a synchronous
// waiter that finds the domain idle drives one advance itself and needs no
// work item at all.
#pragma once
#include <tovix/compiler.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock_types.h>
#include <tovix/workqueue.h>

extern "C" {

// One CPU's reader counts (c) and lock-entry counts (seq), per index.
struct srcu_struct_array {
    unsigned long c[2];
    unsigned long seq[2];
};

struct rcu_batch {
    struct callback_head *head;
    struct callback_head **tail;
};

struct srcu_struct {
    unsigned completed; // index flips; the low bit is the index new readers take
    struct srcu_struct_array *per_cpu_ref;
    spinlock_t queue_lock; // guards batch_queue and running
    bool running;          // the work item, or one synchronous waiter, owns the rest
    struct rcu_batch batch_queue;  // new callbacks
    struct rcu_batch batch_check0; // waiting for the first check and the flip
    struct rcu_batch batch_check1; // waiting for the second check
    struct rcu_batch batch_done;   // ready to run
    struct delayed_work work;
};

// 0, or -ENOMEM when the counters cannot be allocated.
int init_srcu_struct(struct srcu_struct *sp);
// Warns and frees nothing while any reader count is non-zero.
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct callback_head *head, void (*func)(struct callback_head *head));
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
// Callbacks run in order, so waiting for a new one waits for every earlier one.
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);

// SRCU notifier chains: changes under a mutex, walks inside a read-side
// section of the chain's own domain, so calling is cheap and unregistering
// waits for the walkers of this chain only.  Heads are set up at run time
// with srcu_init_notifier_head.
struct srcu_notifier_head {
    struct mutex mutex;
    struct srcu_struct srcu;
    struct notifier_block *head;
};

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
// Returns only when no walker can still be using the block (except while
// booting, when nothing walks concurrently).
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                               int *nr_calls);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

} // extern "C"

static inline int srcu_read_lock(struct srcu_struct *sp) { return __srcu_read_lock(sp); }
static inline void srcu_read_unlock(struct srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }
#define srcu_dereference(p, sp) rcu_dereference_raw(p)
