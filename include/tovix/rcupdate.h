// Read-copy update: the reader side and deferred freeing, as far as the
// library's RCU-read containers need them.
//
// RCU here is the non-preemptible kind: a read-side critical section is a
// stretch with preemption disabled, so a CPU that passes through the
// scheduler has left every section it was in.  Writers publish a filled
// record with rcu_assign_pointer() and free a record that readers may still
// see through call_rcu(), which runs the callback once every CPU has passed
// such a point.
#pragma once

#include <tovix/compiler.h>
#include <tovix/preempt.h>

extern "C" {

// A queued callback; embedded in the record it frees.
struct callback_head {
    struct callback_head *next;
    void (*func)(struct callback_head *head);
};

// Runs func(head) after a grace period: every reader that could see the
// record when call_rcu was called has left its critical section.
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));

} // extern "C"

// The older spelling of the same record: `struct rcu_head` and a member
// named `rcu_head` must both keep working, so a macro, not an alias.
#define rcu_head callback_head

static __always_inline void rcu_read_lock(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock(void) { preempt_enable(); }

// Reads a pointer that a writer may replace concurrently.  On x86 loads are
// not reordered with dependent loads, so one untorn load is enough.
// (__typeof__, unlike decltype, never yields a reference, so any lvalue
// works: a slot, an array element, a dereferenced pointer.)
#define rcu_dereference(p) (*(const volatile __typeof__(p) *)&(p))
// The same read, for code that runs either under rcu_read_lock() or under
// the writer's lock.
#define rcu_dereference_raw(p) rcu_dereference(p)

// Publishes v: everything written to *v before is visible to a reader that
// sees the new pointer.  x86 keeps stores in order, so only the compiler
// has to be held back.
#define rcu_assign_pointer(p, v)                     \
    do {                                             \
        barrier();                                   \
        *(volatile __typeof__(p) *)&(p) = (v);       \
    } while (0)

// Stores without ordering: for NULL, or before any reader can see p.
#define RCU_INIT_POINTER(p, v)                       \
    do {                                             \
        *(volatile __typeof__(p) *)&(p) = (v);       \
    } while (0)

extern "C" {
// Waits until every reader that was inside a critical section when it was
// called has left it.  May sleep.
void synchronize_rcu(void);
}
