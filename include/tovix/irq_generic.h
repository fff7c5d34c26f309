// Generic interrupt chips: a simple memory-mapped controller describes
// its registers (offsets from one window) and gets ready-made chip
// operations, mask caches and an IRQ domain mapping.  Register writes and
// cache updates run under the chip's hard lock with hardware interrupts
// masked, so the pipeline's acknowledge step may use them from any domain.
#pragma once

#include <tovix/irq.h>
#include <tovix/list.h>
#include <tovix/oflux.h>

struct irq_chip_regs {
    unsigned long enable;
    unsigned long disable;
    unsigned long mask;
    unsigned long ack;
    unsigned long eoi;
    unsigned long type;
    unsigned long polarity;
};

struct irq_chip_type {
    struct irq_chip chip;
    struct irq_chip_regs regs;
    irq_flow_handler_t handler;
    u32 type; // the trigger types this chip type serves
    u32 mask_cache_priv;
    u32 *mask_cache;
};

struct irq_chip_generic;

// Set-up flags of generic chips.
enum irq_gc_flags {
    IRQ_GC_INIT_MASK_CACHE = 1u << 0,
    IRQ_GC_INIT_NESTED_LOCK = 1u << 1,
    IRQ_GC_MASK_CACHE_PER_TYPE = 1u << 2,
    IRQ_GC_NO_MASK = 1u << 3,
};

// The generic chips of an IRQ domain.
struct irq_domain_chip_generic {
    unsigned int irqs_per_chip;
    unsigned int num_chips;
    unsigned int irq_flags_to_clear;
    unsigned int irq_flags_to_set;
    enum irq_gc_flags gc_flags;
    struct irq_chip_generic *gc[];
};

extern "C" {
// Generic chip operations (the chip data is the generic chip).
void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
                                                void *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                   enum irq_gc_flags flags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq);
struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc);
// System sleep of the generic chips (their syscore operations).
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);
} // extern "C"

struct irq_chip_generic {
    __oflux_spinlock_t lock;
    void *reg_base;
    unsigned int irq_base;
    unsigned int irq_cnt;
    u32 mask_cache;
    u32 type_cache;
    u32 polarity_cache;
    u32 wake_enabled;
    u32 wake_active;
    unsigned int num_ct;
    void *private_data; // the driver's
    unsigned long installed;
    unsigned long unused;
    struct irq_domain *domain;
    struct list_head list;
    struct irq_chip_type chip_types[];
};

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
    return container_of(d->chip, struct irq_chip_type, chip);
}
