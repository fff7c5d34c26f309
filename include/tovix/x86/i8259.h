// The legacy pair of 8259A interrupt controllers (master at 0x20/0x21,
// slave at 0xA0/0xA1 on the master's input 2) for IRQs 0-15.
//
// All access goes through the `legacy_pic` record, so that a machine
// without a PIC runs on a record of no-ops.  Every port access runs under
// `i8259A_lock`, a pipeline hard spinlock, because the co-kernel masks and
// acknowledges PIC interrupts from the head domain too; masking from the
// root domain is mirrored into the pipeline's per-IRQ lock state.  The
// mask registers are only ever written from `cached_irq_mask`.
#pragma once

#include <tovix/compiler.h>
#include <tovix/oflux.h>
#include <tovix/types.h>

struct irq_chip;
struct irq_data;
struct irqaction;

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_CASCADE_IR 2
// Edge/level control registers of the PIIX.
#define PIC_ELCR1 0x4d0
#define PIC_ELCR2 0x4d1

struct legacy_pic {
    int nr_legacy_irqs;
    struct irq_chip *chip;
    void (*mask)(unsigned int irq);
    void (*unmask)(unsigned int irq);
    void (*mask_all)(void);
    void (*restore_mask)(void);
    void (*init)(int auto_eoi);
    int (*irq_pending)(unsigned int irq);
    void (*make_irq)(unsigned int irq);
};

extern "C" {

extern struct legacy_pic *legacy_pic;
extern struct legacy_pic default_legacy_pic;
extern struct legacy_pic null_legacy_pic;
extern struct irq_chip i8259A_chip;
extern unsigned int cached_irq_mask;
extern __oflux_spinlock_t i8259A_lock;
extern int i8259A_auto_eoi;

void mask_8259A_irq(unsigned int irq);
void unmask_8259A_irq(unsigned int irq);
void mask_8259A(void);
void unmask_8259A(void);
int i8259A_irq_pending(unsigned int irq);
void make_8259A_irq(unsigned int irq);
void init_8259A(int auto_eoi);
void mask_and_ack_8259A(struct irq_data *data);
void disable_8259A_irq(struct irq_data *data);
void enable_8259A_irq(struct irq_data *data);
int i8259A_suspend(void);
void i8259A_resume(void);
void i8259A_shutdown(void);
int i8259A_init_ops(void);

// The legacy IRQ set-up: the PIC initialised with auto-EOI off, and its
// chip with the level flow on every legacy IRQ.
void init_ISA_irqs(void);
// The cascade action of IRQ 2 (the slave's input on the master).
extern struct irqaction irq2;

} // extern "C"

static inline int nr_legacy_irqs(void) { return legacy_pic->nr_legacy_irqs; }
