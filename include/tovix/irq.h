// Interrupt-controller chips and their binding to IRQs.
//
// A controller driver describes its operations in an `irq_chip` and binds
// each IRQ to a chip and a flow handler.  The flow handler runs in the root
// domain when the pipeline replays the IRQ, with the root stage stalled; it
// no longer acknowledges the controller, because the pipeline did so when
// the interrupt arrived, through the descriptor's `oflux_ack`.  Binding a
// flow handler picks that acknowledge routine and the matching `oflux_end`
// (the late unmask or release), so the two halves always agree.
//
// Configuration entry points return -EINVAL for an IRQ without descriptor.
// Chip operations that root code calls to unmask or enable a line run with
// hardware interrupts masked: the pipeline may touch the same chip from
// the head domain at any time.
#pragma once

#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/irqreturn.h>
#include <tovix/irqnr.h>
#include <tovix/types.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct seq_file;
struct module;

// Trigger types: bits 0-3 of the settings word and of a request's flags.
#define IRQ_TYPE_NONE 0x0u
#define IRQ_TYPE_EDGE_RISING 0x1u
#define IRQ_TYPE_EDGE_FALLING 0x2u
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x4u
#define IRQ_TYPE_LEVEL_LOW 0x8u
#define IRQ_TYPE_LEVEL_MASK (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH)
#define IRQ_TYPE_SENSE_MASK 0xfu
#define IRQ_TYPE_DEFAULT IRQ_TYPE_SENSE_MASK
#define IRQ_TYPE_PROBE 0x10u

// The descriptor's settings word (`status_use_accessors`).
#define IRQ_LEVEL 0x100u
#define IRQ_PER_CPU 0x200u
#define IRQ_NOPROBE 0x400u
#define IRQ_NOREQUEST 0x800u
#define IRQ_NOAUTOEN 0x1000u
#define IRQ_NO_BALANCING 0x2000u
#define IRQ_MOVE_PCNTXT 0x4000u
#define IRQ_NESTED_THREAD 0x8000u
#define IRQ_NOTHREAD 0x10000u
#define IRQ_PER_CPU_DEVID 0x20000u
#define IRQ_IS_POLLED 0x40000u
// The bits irq_modify_status may change.
#define _IRQF_MODIFY_MASK                                                                                  \
    (IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT | IRQ_LEVEL |    \
     IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD | IRQ_PER_CPU_DEVID | IRQ_IS_POLLED)
static_assert(_IRQF_MODIFY_MASK == 0x7ff0f);

// The chip-facing state of `irq_data` (`state_use_accessors`).
#define IRQD_TRIGGER_MASK 0xfu
#define IRQD_SETAFFINITY_PENDING 0x100u
#define IRQD_NO_BALANCING 0x400u
#define IRQD_PER_CPU 0x800u
#define IRQD_AFFINITY_SET 0x1000u
#define IRQD_LEVEL 0x2000u
#define IRQD_WAKEUP_STATE 0x4000u
#define IRQD_MOVE_PCNTXT 0x8000u
#define IRQD_IRQ_DISABLED 0x10000u
#define IRQD_IRQ_MASKED 0x20000u
#define IRQD_IRQ_INPROGRESS 0x40000u

// Answers of a chip's irq_set_affinity and irq_set_type.
#define IRQ_SET_MASK_OK 0
#define IRQ_SET_MASK_OK_NOCOPY 1

// irq_chip flags.
#define IRQCHIP_SET_TYPE_MASKED 0x1ul
#define IRQCHIP_EOI_IF_HANDLED 0x2ul
#define IRQCHIP_MASK_ON_SUSPEND 0x4ul
#define IRQCHIP_ONOFFLINE_ENABLED 0x8ul
#define IRQCHIP_SKIP_SET_WAKE 0x10ul
#define IRQCHIP_ONESHOT_SAFE 0x20ul
#define IRQCHIP_EOI_THREADED 0x40ul

struct irq_chip;

// What a chip operation sees of an IRQ.
struct irq_data {
    u32 mask;                          // the line's bit, for generic chips
    unsigned int irq;
    unsigned long hwirq;               // the controller's own number
    unsigned int node;                 // memory node; -1 none
    unsigned int state_use_accessors;  // IRQD_* bits
    struct irq_chip *chip;             // never NULL: no_irq_chip when unset
    struct irq_domain *domain;
    void *handler_data;
    void *chip_data;
    struct msi_desc *msi_desc;
    cpumask affinity;
};

struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(struct irq_data *data);
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);
    void (*irq_disable)(struct irq_data *data);
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
    int (*irq_retrigger)(struct irq_data *data);
    int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(struct irq_data *data, unsigned int on);
    void (*irq_bus_lock)(struct irq_data *data);
    void (*irq_bus_sync_unlock)(struct irq_data *data);
    void (*irq_move)(struct irq_data *data);
    // Pipeline: quiet the line when it arrives, and undo that once handled.
    void (*irq_hold)(struct irq_data *data);
    void (*irq_release)(struct irq_data *data);
    void (*irq_cpu_online)(struct irq_data *data);
    void (*irq_cpu_offline)(struct irq_data *data);
    void (*irq_suspend)(struct irq_data *data);
    void (*irq_resume)(struct irq_data *data);
    void (*irq_pm_shutdown)(struct irq_data *data);
    void (*irq_calc_mask)(struct irq_data *data);
    void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
    int (*irq_request_resources)(struct irq_data *data);
    void (*irq_release_resources)(struct irq_data *data);
    unsigned long flags;
};

typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

static inline unsigned int irqd_get_trigger_type(const struct irq_data *d)
{
    return d->state_use_accessors & IRQD_TRIGGER_MASK;
}
static inline bool irqd_irq_disabled(const struct irq_data *d)
{
    return d->state_use_accessors & IRQD_IRQ_DISABLED;
}
static inline bool irqd_irq_masked(const struct irq_data *d) { return d->state_use_accessors & IRQD_IRQ_MASKED; }
static inline bool irqd_irq_inprogress(const struct irq_data *d)
{
    return d->state_use_accessors & IRQD_IRQ_INPROGRESS;
}
static inline bool irqd_is_per_cpu(const struct irq_data *d) { return d->state_use_accessors & IRQD_PER_CPU; }
static inline bool irqd_is_level_type(const struct irq_data *d) { return d->state_use_accessors & IRQD_LEVEL; }
static inline bool irqd_is_setaffinity_pending(const struct irq_data *d)
{
    return d->state_use_accessors & IRQD_SETAFFINITY_PENDING;
}
static inline bool irqd_can_balance(const struct irq_data *d)
{
    return !(d->state_use_accessors & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}
static inline bool irqd_affinity_was_set(const struct irq_data *d) { return d->state_use_accessors & IRQD_AFFINITY_SET; }
static inline bool irqd_can_move_in_process_context(const struct irq_data *d)
{
    return d->state_use_accessors & IRQD_MOVE_PCNTXT;
}
// A move to `pending_mask` waits for the line's next interrupt.
static inline void irqd_set_move_pending(struct irq_data *d) { d->state_use_accessors |= IRQD_SETAFFINITY_PENDING; }
static inline void irqd_clr_move_pending(struct irq_data *d) { d->state_use_accessors &= ~IRQD_SETAFFINITY_PENDING; }

extern "C" {

// The placeholder chips: every new descriptor has `no_irq_chip`;
// `dummy_irq_chip` serves lines that need no controller action.
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

// ---- Flow handlers (root domain, root stage stalled).
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// ---- The pipeline's acknowledge and end routines (hardware interrupts
// masked).  __oflux_chained_irq is the flow handler of a chained IRQ; the
// dispatcher recognises it by its identity and never logs that IRQ.
void __oflux_ack_level_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_end_level_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_ack_edge_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_ack_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_end_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_ack_percpu_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_nop_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_chained_irq(unsigned int irq, struct irq_desc *desc);
void __oflux_ack_bad_irq(unsigned int irq, struct irq_desc *desc);
// Starts or enables a line for the co-kernel, leaving `depth` alone.
void oflux_enable_irq(unsigned int irq);

// ---- Configuration.
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
// Every allocated line's chip is told that this CPU comes or goes.
void irq_cpu_online(void);
void irq_cpu_offline(void);

struct irq_data *irq_get_irq_data(unsigned int irq);

// ---- Affinity (desc->lock held for the _locked and move forms).
// Sets the CPUs of a line now when it may move from process context, else
// records them as pending for the line's next interrupt.
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
// The chip step alone: copies the mask on IRQ_SET_MASK_OK; 0 or the chip's error.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
// Deferred move, called from a controller's acknowledge path: the pending
// mask takes effect while the line is quiet.  irq_move_irq masks an
// unmasked line around the move; irq_move_masked_irq expects it masked.
void irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);

// ---- Descriptor allocation.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
unsigned int irq_alloc_hwirqs(int cnt, int node);
void irq_free_hwirqs(unsigned int from, int cnt);
int irq_set_percpu_devid(unsigned int irq);

// ---- Architecture hooks the generic layer calls (x86: io_apic.cpp).
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_setup_hwirq(unsigned int irq, int node);
void arch_teardown_hwirq(unsigned int irq);

} // extern "C"

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

