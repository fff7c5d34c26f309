// Interrupt handlers, soft interrupts and tasklets.
//
// Drivers install an `irqaction` on an IRQ with request_irq (or a
// caller-owned one with setup_irq); the first handler starts the line, the
// last one to go shuts it down.  Primary handlers run in the root domain's
// hard-interrupt context with the root stage stalled, and must leave it so.
//
// Soft interrupts are the deferred halves: a handler raises one of ten
// per-CPU pending bits, and the marked actions run when the CPU leaves its
// outermost hard interrupt or re-enables bottom halves.  They run with the
// root stage unstalled, so hard interrupts and the head domain preempt them.
// Tasklets are serialised callbacks on two of them (HI and TASKLET): one
// tasklet never runs on two CPUs at once.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/compiler.h>
#include <tovix/irqreturn.h>
#include <tovix/irqnr.h>
#include <tovix/kernel_stat.h>
#include <tovix/kref.h>
#include <tovix/workqueue.h>
#include <tovix/preempt.h>
#include <tovix/types.h>

struct task_struct;
struct proc_dir_entry;

// Request flags (`flags` of irqaction); bits 0-3 are a trigger type.
#define IRQ_REQ_TRIGGER_MASK 0xfu
#define IRQ_REQ_SHARED 0x80u
#define IRQ_REQ_PROBE_SHARED 0x100u
#define IRQ_REQ_TIMER 0x200u
#define IRQ_REQ_PERCPU 0x400u
#define IRQ_REQ_NOBALANCING 0x800u
#define IRQ_REQ_IRQPOLL 0x1000u
#define IRQ_REQ_ONESHOT 0x2000u
#define IRQ_REQ_NO_SUSPEND 0x4000u
#define IRQ_REQ_FORCE_RESUME 0x8000u
#define IRQ_REQ_NO_THREAD 0x10000u
#define IRQ_REQ_EARLY_RESUME 0x20000u

// Bit numbers in an action's `thread_flags`.
enum {
    IRQTF_RUNTHREAD = 0,
    IRQTF_WARNED = 1,
    IRQTF_AFFINITY = 2,
    IRQTF_FORCED_THREAD = 3,
};

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id;
    struct irqaction *next;
    irq_handler_t thread_fn;
    struct task_struct *thread;
    unsigned int irq;
    unsigned int flags;
    bitmap_word thread_flags; // IRQTF_* bit numbers
    unsigned long thread_mask;
    const char *name;
    struct proc_dir_entry *dir;
};

// Soft interrupts, in the order they run.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
};
static_assert(RCU_SOFTIRQ + 1 == NR_SOFTIRQS);

struct softirq_action {
    void (*action)(struct softirq_action *h);
};

// A tasklet is idle, queued (SCHED), running (RUN), or queued while it
// runs (both).  A nonzero `count` disables it: it stays queued unrun.
enum {
    TASKLET_STATE_SCHED = 0,
    TASKLET_STATE_RUN = 1,
};

struct tasklet_struct {
    struct tasklet_struct *next;
    bitmap_word state;
    atomic_t count;
    void (*func)(unsigned long data);
    unsigned long data;
};

#define DECLARE_TASKLET(name, fn, d) struct tasklet_struct name = {nullptr, 0, {0}, fn, d}
#define DECLARE_TASKLET_DISABLED(name, fn, d) struct tasklet_struct name = {nullptr, 0, {1}, fn, d}

struct device;

// How request_any_context_irq installed a handler.
enum {
    IRQC_IS_HARDIRQ = 0,
    IRQC_IS_NESTED = 1,
};

extern "C" {

extern const char *const softirq_to_name[NR_SOFTIRQS];

// ---- Requesting and freeing handlers.
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
void free_irq(unsigned int irq, void *dev_id);
// 0 when the IRQ cannot take a request with these flags now.
int can_request_irq(unsigned int irq, unsigned long irqflags);
// IRQC_IS_HARDIRQ or IRQC_IS_NESTED (how the handler was installed), or
// a negative error.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
// Wakes the handler thread of the action with dev_id as if its primary
// handler had asked for it.
void irq_wake_thread(unsigned int irq, void *dev_id);

// ---- Per-CPU-devid IRQs: one action, a cookie per CPU, each CPU turns
// the line on and off for itself.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
// Refused with a warning, the action kept, while a CPU has it enabled.
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
// On the calling CPU; type 0 keeps the line's trigger.
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

// ---- Requests tied to a device's lifetime: freed when it goes away.
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

// ---- Wake-up lines and device interrupts around system sleep.
// Counts the line in (on) or out as a system wake-up source.
int irq_set_irq_wake(unsigned int irq, unsigned int on);
void suspend_device_irqs(void);
void resume_device_irqs(void);
// Only the lines requested with IRQ_REQ_EARLY_RESUME.
void irq_pm_syscore_resume(void);
// -EBUSY when a wake-up line fired after its suspend; masks the others
// whose chip asks for it.
int check_wakeup_irqs(void);

// ---- Disabling and enabling lines (nesting).
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
// Waits until no primary handler of the IRQ runs anywhere.
void synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

// The handler of cascade and placeholder actions: never ours.
irqreturn_t no_action(int irq, void *dev_id);

// ---- Soft interrupts.
void open_softirq(int nr, void (*action)(struct softirq_action *));
// An action entered and left with the root stage stalled: a pass with
// nothing else pending neither unstalls before it nor stalls after it.
void open_softirq_stalled(int nr, void (*action)(struct softirq_action *));
// The action `nr` has now: whoever borrows a number (a test) gives it back.
void (*softirq_action_of(int nr))(struct softirq_action *);
void softirq_init(void);
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void wakeup_softirqd(void);
void do_softirq(void);
void __do_softirq(void);
// Runs __do_softirq on this CPU's soft-interrupt stack (architecture).
void do_softirq_own_stack(void);

// ---- Tasklets.
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);

} // extern "C"

static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                              void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                   unsigned long irqflags, const char *devname, void *dev_id)
{
    return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

static inline void tasklet_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}
// The root stage must be stalled.
static inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule_first(t);
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
    atomic_inc(&t->count);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// Disables and waits until the tasklet does not run anywhere.
static inline void tasklet_disable(struct tasklet_struct *t)
{
    tasklet_disable_nosync(t);
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        __builtin_ia32_pause();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void tasklet_enable(struct tasklet_struct *t)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_dec(&t->count);
}

// A driver's wish to hear of its IRQ's affinity changes: `notify` runs in
// process context (system work queue) with the mask in force; the last
// reference dropped calls `release`.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct work_struct work;
    void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
    void (*release)(struct kref *ref);
};

extern "C" {
// True when the IRQ exists, may be balanced and its chip can move it.
int irq_can_set_affinity(unsigned int irq);
extern bool force_irqthreads;
// Set: affinity writes through /proc are refused (a chipset quirk).
extern int no_irq_affinity;

// Sets the CPUs that receive the IRQ (deferred to its next interrupt when
// the line may not move from process context); 0 or negative error.
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
// The driver's hint for user-space balancers; the pointer is kept.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
// Installs (NULL: removes) the notifier; 0 or -EINVAL.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
// The default choice again (online CPUs of the earlier set or of
// irq_default_affinity); `mask` is scratch space.
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_select_affinity(unsigned int irq);

// ---- Autoprobing for legacy drivers (process context; sleeps).
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
}

static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
    return __irq_set_affinity(irq, cpumask, false);
}
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
    return __irq_set_affinity(irq, cpumask, true);
}
