// HyperTransport interrupts: a device's HT interrupt capability holds a
// table of two-word messages behind an index/data register pair.  Each
// interrupt created here owns one entry; the interrupt layer composes the
// message (vector, destination, mode) and writes it through these helpers,
// which touch only the words that changed.
#include <tovix/errno.h>
#include <tovix/htirq.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/oflux.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>

namespace {

// Serialises the index/data pair of every HT interrupt capability; taken
// with interrupts masked in hardware, from affinity changes too.
DEFINE_OFLUX_SPINLOCK(ht_irq_lock);

constexpr int HT_INDEX = 2;
constexpr int HT_DATA = 4;

struct ht_irq_cfg *cfg_of(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? static_cast<struct ht_irq_cfg *>(irq_desc_get_handler_data(desc)) : nullptr;
}

void write_masked(struct irq_data *data, bool masked)
{
    auto *cfg = static_cast<struct ht_irq_cfg *>(data->handler_data);
    struct ht_irq_msg msg = cfg->msg;
    if (masked)
        msg.address_lo |= 1;
    else
        msg.address_lo &= ~1u;
    write_ht_irq_msg(data->irq, &msg);
}

} // namespace

extern "C" {

void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
    struct ht_irq_cfg *cfg = cfg_of(irq);
    if (!cfg)
        return;
    unsigned long flags = __oflux_spin_lock_irqsave(&ht_irq_lock);
    if (cfg->msg.address_lo != msg->address_lo) {
        pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_INDEX, (u8)cfg->idx);
        pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_DATA, msg->address_lo);
    }
    if (cfg->msg.address_hi != msg->address_hi) {
        pci_write_config_byte(cfg->dev, (int)cfg->pos + HT_INDEX, (u8)(cfg->idx + 1));
        pci_write_config_dword(cfg->dev, (int)cfg->pos + HT_DATA, msg->address_hi);
    }
    if (cfg->update)
        cfg->update(cfg->dev, (int)irq, msg);
    cfg->msg = *msg;
    __oflux_spin_unlock_irqrestore(&ht_irq_lock, flags);
}

void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
    struct ht_irq_cfg *cfg = cfg_of(irq);
    if (cfg)
        *msg = cfg->msg;
}

void mask_ht_irq(struct irq_data *data) { write_masked(data, true); }

void unmask_ht_irq(struct irq_data *data) { write_masked(data, false); }

int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update)
{
    int pos = pci_find_ht_capability(dev, PCI_HT_CAP_IRQ);
    if (!pos)
        return -EINVAL;

    // Register 1 of the table describes it: bits 16-23 its last entry.
    unsigned long flags = __oflux_spin_lock_irqsave(&ht_irq_lock);
    pci_write_config_byte(dev, pos + HT_INDEX, 1);
    u32 data = 0;
    pci_read_config_dword(dev, pos + HT_DATA, &data);
    __oflux_spin_unlock_irqrestore(&ht_irq_lock, flags);
    int max_irq = (int)((data >> 16) & 0xff);
    if (idx < 0 || idx > max_irq)
        return -EINVAL;

    auto *cfg = static_cast<struct ht_irq_cfg *>(kmalloc(sizeof(struct ht_irq_cfg), GFP_KERNEL_CTX));
    if (!cfg)
        return -ENOMEM;
    cfg->dev = dev;
    cfg->update = update;
    cfg->pos = (unsigned int)pos;
    cfg->idx = 0x10 + (unsigned int)idx * 2;
    // Nothing cached matches: the first write reaches both words.
    cfg->msg.address_lo = 0xffffffff;
    cfg->msg.address_hi = 0xffffffff;

    int irq = irq_alloc_desc(0);
    if (irq < 0) {
        kfree(cfg);
        return -EBUSY;
    }
    irq_set_handler_data((unsigned int)irq, cfg);
    if (arch_setup_ht_irq((unsigned int)irq, dev) < 0) {
        ht_destroy_irq((unsigned int)irq);
        return -EBUSY;
    }
    return irq;
}

int ht_create_irq(struct pci_dev *dev, int idx) { return __ht_create_irq(dev, idx, nullptr); }

void ht_destroy_irq(unsigned int irq)
{
    struct ht_irq_cfg *cfg = cfg_of(irq);
    arch_teardown_ht_irq(irq);
    irq_set_chip(irq, nullptr);
    irq_set_handler_data(irq, nullptr);
    irq_free_desc(irq);
    kfree(cfg);
}

} // extern "C"
