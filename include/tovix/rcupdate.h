// Read-copy update: the reader side, deferred freeing and the waits.
//
// Three flavours.  rcu_read_lock() opens a section of the preemptible
// flavour: it only counts a nesting depth in the task, so a reader may be
// preempted; a preempted reader holds up the grace period, not its CPU.
// rcu_read_lock_sched() readers are regions with preemption (or
// interrupts) disabled, rcu_read_lock_bh() readers regions with soft
// interrupts disabled.  Writers publish a filled record with
// rcu_assign_pointer() and free a record that readers may still see
// through call_rcu() (or the flavour's own), which runs the callback once
// every reader of that flavour that could see it has left its section.
#pragma once

#include <tovix/compiler.h>
#include <tovix/preempt.h>

extern "C" {

// A queued callback; embedded in the record it frees.
struct callback_head {
    struct callback_head *next;
    void (*func)(struct callback_head *head);
};

typedef void (*rcu_callback_t)(struct callback_head *head);

// Runs func(head) after a grace period: every reader that could see the
// record when call_rcu was called has left its critical section.  The
// callback runs in soft-interrupt context on the calling CPU.
void call_rcu(struct callback_head *head, rcu_callback_t func);
void call_rcu_sched(struct callback_head *head, rcu_callback_t func);
void call_rcu_bh(struct callback_head *head, rcu_callback_t func);
// Frees the kmalloc'ed object that holds head at byte `offset`.
void kfree_call_rcu(struct callback_head *head, rcu_callback_t offset);

// The preemptible flavour's section: a depth in the current task.
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
// The outermost unlock's deferred work (the reader was preempted or a
// quiescent state is wanted from it); the task's depth reads INT_MIN.
void __rcu_read_unlock_special(void);

} // extern "C"

// The older spelling of the same record: `struct rcu_head` and a member
// named `rcu_head` must both keep working, so a macro, not an alias.
#define rcu_head callback_head

#ifdef TOVIX_HOST
// The host stand-ins play the task.
static __always_inline void rcu_read_lock(void) { __rcu_read_lock(); }
static __always_inline void rcu_read_unlock(void) { __rcu_read_unlock(); }
#else
struct task_struct;
DECLARE_PER_CPU(struct task_struct *, current_task);

// task_struct is not complete here (sched.h comes after this header), so
// the reader's depth and its unlock flags are reached through their
// offsets; kernel/rcu/tree_plugin.cpp checks the numbers.
#define TASK_RCU_READ_LOCK_NESTING_OFFSET 968
#define TASK_RCU_READ_UNLOCK_SPECIAL_OFFSET 972

static __always_inline int *__rcu_read_lock_nesting(struct task_struct *t)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(t) + TASK_RCU_READ_LOCK_NESTING_OFFSET);
}

static __always_inline char __rcu_read_unlock_special_flags(struct task_struct *t)
{
    return *reinterpret_cast<volatile char *>(reinterpret_cast<char *>(t) +
                                              TASK_RCU_READ_UNLOCK_SPECIAL_OFFSET);
}

// The depth belongs to the task, not the CPU: a reader preempted and
// moved to another CPU still counts in the same place.  Only the task
// itself changes it; the scheduler and interrupts only read it, on this
// CPU, so the compiler barriers are all the ordering it needs.
static __always_inline void rcu_read_lock(void)
{
    ++*__rcu_read_lock_nesting(this_cpu_read(current_task));
    barrier();
}

// The outermost unlock parks the depth at INT_MIN while it looks at the
// flags, so a preemption or interrupt in between sees a reader that is
// leaving (not one still inside) and does the deferred work itself.
static __always_inline void rcu_read_unlock(void)
{
    struct task_struct *t = this_cpu_read(current_task);
    int *nesting = __rcu_read_lock_nesting(t);
    barrier();
    if (*nesting != 1) {
        --*nesting;
        return;
    }
    *nesting = -__INT_MAX__ - 1;
    barrier();
    if (unlikely(__rcu_read_unlock_special_flags(t)))
        __rcu_read_unlock_special();
    barrier();
    *nesting = 0;
}
#endif
static __always_inline void rcu_read_lock_sched(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock_sched(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_bh(void) { local_bh_disable(); }
static __always_inline void rcu_read_unlock_bh(void) { local_bh_enable(); }

// A func value below this is the offset of the head in a kmalloc'ed object.
#define __is_kfree_rcu_offset(offset) ((unsigned long)(offset) < 4096)
// Frees ptr (kmalloc'ed) after a grace period through its member `field`.
#define kfree_rcu(ptr, field)                                                        \
    kfree_call_rcu(&(ptr)->field, (rcu_callback_t)(unsigned long)__builtin_offsetof( \
                                      __typeof__(*(ptr)), field))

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
void synchronize_sched(void);
void synchronize_rcu_bh(void);
// The same waits, faster and at a higher cost to the other CPUs.
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
static inline void synchronize_rcu_bh_expedited(void) { synchronize_sched_expedited(); }
// Wait until every callback queued before the call has run.
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);

// A grace period through a call_rcu-like function: queues a callback that
// completes a completion, and waits for it.
void wait_rcu_gp(void (*crf)(struct callback_head *head, rcu_callback_t func));
// Called when a task exits inside (or listed by) a read-side section.
void exit_rcu(void);
// Stall-warning timeout in jiffies, the parameter clamped to 3..300 s.
int rcu_jiffies_till_stall_check(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
}
