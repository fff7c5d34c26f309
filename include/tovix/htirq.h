// Interrupts of HyperTransport devices: one entry of a device's HT
// interrupt table per interrupt, its two message words kept in step with
// the interrupt's mask and routing.
#pragma once

#include <tovix/types.h>

struct irq_data;
struct pci_dev;

struct ht_irq_msg {
    u32 address_lo; // bit 0: masked
    u32 address_hi;
};

typedef void(ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

struct ht_irq_cfg {
    struct pci_dev *dev;
    ht_irq_update_t *update;
    unsigned int pos; // the HT interrupt capability
    unsigned int idx; // its register index: 0x10 + 2 x table entry
    struct ht_irq_msg msg;
};

extern "C" {

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(struct irq_data *data);
void unmask_ht_irq(struct irq_data *data);

int ht_create_irq(struct pci_dev *dev, int idx);
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update);
void ht_destroy_irq(unsigned int irq);

// The architecture's part: a vector, the message, the chip.
int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev);
// Undoes arch_setup_ht_irq: the vector and the chip's data go.
void arch_teardown_ht_irq(unsigned int irq);

} // extern "C"
