// IRQ descriptors: one per allocated IRQ number of the generic IRQ layer.
//
// A descriptor holds the IRQ's chip binding, its flow handler with the
// pipeline's acknowledge and end routines, the chain of installed handlers,
// the state bits and the statistics.  `lock` is an ordinary raw spinlock:
// its _irqsave form stalls the root stage only, so head-domain interrupts
// stay live while it is held.  Flow handlers take it without saving, since
// the pipeline's replay enters them with the root stage already stalled.
// Lookups take no lock; allocation and freeing are serialised by a mutex
// and happen in process context only.
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/irq.h>
#include <tovix/percpu-alloc.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;
struct module;

// Core state bits (`core_internal_state__do_not_mess_with_it`).
#define IRQS_AUTODETECT 0x1u
#define IRQS_SPURIOUS_DISABLED 0x2u
#define IRQS_POLL_INPROGRESS 0x8u
#define IRQS_ONESHOT 0x20u
#define IRQS_REPLAY 0x40u
#define IRQS_WAITING 0x80u
#define IRQS_PENDING 0x200u
#define IRQS_SUSPENDED 0x800u
// The line was shut down through the chip's shutdown operation and must be
// started up again before it is enabled.
#define OFLUX_IRQS_NEEDS_STARTUP 0x80000000u

struct irq_desc {
    struct irq_data irq_data;
    unsigned int *kstat_irqs; // per CPU
    void (*oflux_ack)(unsigned int irq, struct irq_desc *desc);
    void (*oflux_end)(unsigned int irq, struct irq_desc *desc);
    irq_flow_handler_t handle_irq;
    struct irqaction *action;
    unsigned int status_use_accessors;                 // settings: IRQ_TYPE_*, IRQ_* bits
    unsigned int core_internal_state__do_not_mess_with_it; // IRQS_* bits
    unsigned int depth;      // disable nesting; 0 = enabled
    unsigned int wake_depth; // wake-up enable nesting
    unsigned int irq_count;
    unsigned long last_unhandled; // jiffies
    unsigned int irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    raw_spinlock_t lock;
    struct cpumask *percpu_enabled;
    const struct cpumask *affinity_hint;
    struct irq_affinity_notify *affinity_notify;
    cpumask pending_mask;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head_t wait_for_threads;
    struct proc_dir_entry *dir;
    int parent_irq;
    struct module *owner;
    const char *name;
};

// Modes of __irq_get_desc_lock's check.
#define IRQ_GET_DESC_CHECK_GLOBAL 0x1u // refuse per-CPU-devid IRQs
#define IRQ_GET_DESC_CHECK_PERCPU 0x2u // refuse all others

extern "C" {

extern cpumask irq_default_affinity;
// Boot option "noirqdebug": no spurious-interrupt accounting at all.
extern bool noirqdebug;
// 0 off; 1 ("irqfixup") try other shared lines' handlers on an unhandled
// interrupt; 2 ("irqpoll") also on every interrupt of IRQ 0 and of lines
// requested with IRQ_REQ_IRQPOLL.
extern int irqfixup;
int noirqdebug_setup(char *str);

// ---- /proc/irq (process context).
void init_irq_proc(void);
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);

// Descriptor or NULL; lock-free.
struct irq_desc *irq_to_desc(unsigned int irq);
// Runs the IRQ's flow handler (out of line, for callers that see an
// incomplete type).
void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc);
// -EINVAL without descriptor, else runs the flow handler and returns 0.
int generic_handle_irq(unsigned int irq);

// Lookup plus `desc->lock` with the root stage stalled (*flags keeps the
// previous state); with bus, the chip's bus lock around it.  NULL when the
// IRQ has no descriptor or fails the check.
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

int early_irq_init(void);

// ---- Statistics.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);

} // extern "C"

static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_data.handler_data; }

static inline bool irq_desc_is_chained(const struct irq_desc *desc)
{
    return desc->handle_irq == __oflux_chained_irq;
}

// Holds a descriptor's lock with the root stage stalled until the end of
// the scope; evaluates false when the IRQ has no matching descriptor.
class irq_desc_guard {
public:
    irq_desc_guard(unsigned int irq, bool bus, unsigned int check)
        : desc_(__irq_get_desc_lock(irq, &flags_, bus, check)), bus_(bus)
    {
    }
    ~irq_desc_guard()
    {
        if (desc_)
            __irq_put_desc_unlock(desc_, flags_, bus_);
    }
    irq_desc_guard(const irq_desc_guard &) = delete;
    irq_desc_guard &operator=(const irq_desc_guard &) = delete;
    explicit operator bool() const { return desc_ != nullptr; }
    struct irq_desc *operator->() const { return desc_; }
    struct irq_desc *get() const { return desc_; }

private:
    unsigned long flags_ = 0;
    struct irq_desc *desc_;
    bool bus_;
};
