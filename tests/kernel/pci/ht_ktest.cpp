// HyperTransport interrupts on a made-up function whose interrupt
// capability keeps its message table behind the index/data pair, as the
// hardware does: the interrupt gets a vector and the "PCI-HT" chip, its
// message carries that vector and starts masked, starting and stopping the
// interrupt flips the mask bit, the chip's affinity step rewrites vector
// and destination, and destroying it frees the number.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/htirq.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>

namespace {

constexpr int HT_POS = 0x40;
constexpr u32 LAST_ENTRY = 1;

struct ht_rig {
    struct pci_bus bus;
    struct pci_dev dev;
    u8 cfg[256];
    u8 index;
    u32 table[0x20]; // the message words behind the window
};

ht_rig *rig;

int ht_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
    if (devfn != 0 || where < 0 || where + size > 256) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    if (where == HT_POS + 4 && size == 4) {
        *val = rig->index == 1 ? LAST_ENTRY << 16 : rig->table[rig->index & 0x1f];
        return 0;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)rig->cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int ht_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn != 0 || where < 0 || where + size > 256)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (where == HT_POS + 2 && size == 1) {
        rig->index = (u8)val;
        return 0;
    }
    if (where == HT_POS + 4 && size == 4) {
        rig->table[rig->index & 0x1f] = val;
        return 0;
    }
    for (int i = 0; i < size; i++)
        rig->cfg[where + i] = (u8)(val >> (8 * i));
    return 0;
}

struct pci_ops ht_ops = {ht_read, ht_write};

ht_rig *rig_new()
{
    rig = static_cast<ht_rig *>(kzalloc(sizeof(ht_rig), GFP_KERNEL_CTX));
    if (!rig)
        return nullptr;
    INIT_LIST_HEAD(&rig->bus.devices);
    INIT_LIST_HEAD(&rig->bus.children);
    rig->bus.ops = &ht_ops;
    rig->dev.bus = &rig->bus;
    rig->dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
    rig->dev.cfg_size = 256;
    rig->dev.dev.init_name = "ht-fake";
    rig->cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    rig->cfg[PCI_CAPABILITY_LIST] = HT_POS;
    rig->cfg[HT_POS] = PCI_CAP_ID_HT;
    rig->cfg[HT_POS + 3] = PCI_HT_CAP_IRQ;
    return rig;
}

// Entry 0's words.
u32 msg_lo() { return rig->table[0x10]; }
u32 msg_hi() { return rig->table[0x11]; }
unsigned int msg_vector() { return (msg_lo() >> 16) & 0xff; }
unsigned int msg_dest() { return ((msg_lo() >> 8) & 0xff) | (msg_hi() & 0xffffff) << 8; }

irqreturn_t never(int, void *) { return IRQ_NONE; }

void ht_interrupt_life(ktest *t)
{
    if (!rig_new()) {
        ktest_fail(t, __FILE__, __LINE__, "no memory for the rig");
        return;
    }
    KT_EXPECT_EQ(t, ht_create_irq(&rig->dev, LAST_ENTRY + 1), -EINVAL);

    int irq = ht_create_irq(&rig->dev, 0);
    KT_EXPECT(t, irq > 0);
    if (irq <= 0) {
        kfree(rig);
        return;
    }
    struct irq_desc *desc = irq_to_desc((unsigned int)irq);
    struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
    KT_EXPECT(t, desc && cfg);
    if (!desc || !cfg) {
        kfree(rig);
        return;
    }
    KT_EXPECT_STREQ(t, desc->irq_data.chip->name, "PCI-HT");
    KT_EXPECT_STREQ(t, desc->name, "edge");

    // The message names the vector the interrupt got, and is masked.
    KT_EXPECT_EQ(t, msg_lo() & 0xff000001u, 0xf8000001u);
    KT_EXPECT_EQ(t, msg_vector(), cfg->vector);
    KT_EXPECT(t, cfg->vector >= FIRST_EXTERNAL_VECTOR);

    // Requested: started, so unmasked; freed: masked again.
    KT_EXPECT_EQ(t, request_irq((unsigned int)irq, never, 0, "ht-test", rig), 0);
    KT_EXPECT_EQ(t, msg_lo() & 1u, 0u);
    if (num_online_cpus() > 1) {
        unsigned int before = msg_dest();
        unsigned int cpu = cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask);
        // The chip step itself: the layer defers a move to the line's next
        // interrupt, which this device never raises.
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        int err = irq_do_set_affinity(&desc->irq_data, cpumask_of(cpu), false);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT(t, cpumask_equal(&desc->irq_data.affinity, cpumask_of(cpu)));
        KT_EXPECT_EQ(t, msg_vector(), cfg->vector);
        KT_EXPECT(t, msg_dest() != before);
        KT_EXPECT_EQ(t, msg_lo() & 1u, 0u);
    }
    free_irq((unsigned int)irq, rig);
    KT_EXPECT_EQ(t, msg_lo() & 1u, 1u);

    ht_destroy_irq((unsigned int)irq);
    KT_EXPECT(t, irq_to_desc((unsigned int)irq) == nullptr);
    kfree(rig);
    rig = nullptr;
}

} // namespace

KTEST_SUITE(pci_ht, KTEST_CASE(ht_interrupt_life));
