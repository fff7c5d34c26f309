// The I/O APIC as start-up left it, under each boot variant the suite is
// run with (the variants' log lines are checked by the runner): which
// wiring the timer check settled on and what /proc/interrupts says about
// IRQ 0, the I/O APICs' memory claims, "pirq=", and the suspend and
// resume of every routing entry, after which a device interrupt (QEMU's
// `edu` device, when the machine has one) must still arrive.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>

// /proc/interrupts' row printer (fs/proc/interrupts.cpp).
extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {

bool has(const char *opt) { return ktest_cmdline_has(opt); }

// Start-up routed through the I/O APIC (not "noapic", not a PIC-only
// machine).
bool ioapic_mode() { return io_apic_irqs != 0; }

// /proc/interrupts' row of one IRQ (without the heading line).
struct proc_row {
    struct seq_file m;
    char *buf;
    explicit proc_row(unsigned int irq)
    {
        memset(&m, 0, sizeof(m));
        buf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
        m.buf = buf;
        m.size = buf ? PAGE_SIZE : 0;
        if (!buf)
            return;
        loff_t pos = irq;
        show_interrupts(&m, &pos);
        buf[m.count < m.size ? m.count : m.size - 1] = '\0';
    }
    ~proc_row() { free_page(reinterpret_cast<unsigned long>(buf)); }
    proc_row(const proc_row &) = delete;
    proc_row &operator=(const proc_row &) = delete;
    const char *text() const
    {
        if (!buf)
            return "";
        const char *row = strstr(buf, " 0: ");
        return row ? row : buf;
    }
};

// ---- The timer's wiring -----------------------------------------------------

struct timer_wiring {
    const char *why;       // the variant
    bool (*applies)();     // recognises the variant from the command line
    const char *chip;      // IRQ 0's chip
};

const timer_wiring wirings[] = {
    {"noapic: the 8259 keeps IRQ 0", [] { return !ioapic_mode(); }, "XT-PIC"},
    {"every wiring cut but ExtINT: the 8259 through LINT0",
     [] { return has("ktest.ioapic_hide_timer_pin") && has("ktest.ioapic_timer_no_vwire") && !has("no_timer_check"); },
     "XT-PIC"},
    {"the I/O APIC pin cut: the virtual wire",
     [] { return has("ktest.ioapic_hide_timer_pin") && !has("no_timer_check"); }, "local-APIC"},
    {"the pin as the table or the ExtINT pin gives it", [] { return true; }, "IO-APIC"},
};

void timer_wiring_in_force(ktest *t)
{
    const timer_wiring *w = wirings;
    while (!w->applies())
        w++;
    struct irq_desc *desc = irq_to_desc(0);
    KT_EXPECT(t, desc != nullptr);
    if (!desc)
        return;
    if (strcmp(desc->irq_data.chip->name, w->chip) != 0)
        ktest_fail(t, __FILE__, __LINE__, "%s: IRQ 0 on chip %s", w->why, desc->irq_data.chip->name);
    // QEMU wires the 8259 to no I/O APIC pin: that fallback never works.
    KT_EXPECT_EQ(t, timer_through_8259, 0);
    if (!ioapic_mode())
        return;

    // Through the I/O APIC or LINT0 IRQ 0 is an edge IRQ (the chip and
    // flow /proc/interrupts shows) on the vector the check gave it; the
    // 8259 delivers on its own vector 0x30.
    KT_EXPECT_EQ(t, irq_cfg(0)->vector, 0x30);
    if (strcmp(w->chip, "XT-PIC") != 0)
        KT_EXPECT_STREQ(t, desc->name, "edge");

    // The timer check saw IRQ 0 arrive on the wiring it kept (unless the
    // check was switched off).
    if (!has("no_timer_check"))
        KT_EXPECT(t, kstat_irqs(0) > 4);
    proc_row row(0);
    const bool edge_flow = strcmp(w->chip, "XT-PIC") != 0;
    if (!strstr(row.text(), w->chip) || (edge_flow && !strstr(row.text(), "-edge")))
        ktest_fail(t, __FILE__, __LINE__, "%s: /proc/interrupts row \"%s\"", w->why, row.text());

    // The pin the I/O APIC wiring uses is IRQ 0's only pin.
    if (strcmp(w->chip, "IO-APIC") == 0) {
        struct irq_pin_list *p = irq_cfg(0)->irq_2_pin;
        KT_EXPECT(t, p != nullptr);
        if (p) {
            KT_EXPECT_EQ(t, p->apic, 0);
            KT_EXPECT_EQ(t, p->pin, 2);
            KT_EXPECT(t, p->next == nullptr);
            struct IO_APIC_route_entry e = ioapic_read_entry(0, 2);
            KT_EXPECT_EQ(t, e.vector, 0x30);
            KT_EXPECT_EQ(t, e.trigger, 0);
            KT_EXPECT_EQ(t, e.mask, 0);
        }
    }
}

// ---- Memory claims and options ---------------------------------------------

const struct resource *find_resource(const struct resource *r, const char *name)
{
    for (; r; r = r->sibling) {
        if (r->name && strcmp(r->name, name) == 0)
            return r;
        if (const struct resource *c = find_resource(r->child, name))
            return c;
    }
    return nullptr;
}

void ioapic_claims_its_window(ktest *t)
{
    if (!nr_ioapics)
        return;
    const struct resource *r = find_resource(iomem_resource.child, "IOAPIC 0");
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return;
    KT_EXPECT_EQ(t, r->start, mpc_ioapic_addr(0));
    KT_EXPECT_EQ(t, r->end, mpc_ioapic_addr(0) + 0x3ff);
    KT_EXPECT(t, (r->flags & (IORESOURCE_MEM | IORESOURCE_BUSY)) == (IORESOURCE_MEM | IORESOURCE_BUSY));
    KT_EXPECT(t, find_resource(iomem_resource.child, "IOAPIC 1") == nullptr || nr_ioapics > 1);
}

// "pirq=3,4" (when given): the first number is PIRQ7's, the second PIRQ6's;
// the rest keep -1.
void pirq_option(ktest *t)
{
    const bool given = has("pirq");
    for (int i = 0; i < MAX_PIRQS; i++) {
        int want = -1;
        if (given && i == 7)
            want = 3;
        if (given && i == 6)
            want = 4;
        if (pirq_entries[i] != want)
            ktest_fail(t, __FILE__, __LINE__, "pirq_entries[%d] = %d, not %d", i, pirq_entries[i], want);
    }
}

// Once the CPUs are up every connected pin gets its destination again:
// scrambled destinations come back.  The timer's pin is left alone, since
// a tick sent nowhere is lost for good.
void setup_ioapic_dest_reapplies_destinations(ktest *t)
{
    if (!ioapic_mode())
        return;
    const int pins = ioapics[0].nr_registers;
    u32 dest[MAX_IO_APIC_PINS];
    bool moved[MAX_IO_APIC_PINS] = {};
    int scrambled = 0;
    for (int pin = 0; pin < pins; pin++) {
        struct IO_APIC_route_entry e = ioapic_read_entry(0, pin);
        dest[pin] = e.dest;
        if (pin == 2 || !e.vector || find_irq_entry(0, pin, mp_INT) < 0)
            continue;
        e.dest = 0;
        ioapic_write_entry(0, pin, e);
        moved[pin] = true;
        scrambled++;
    }
    KT_EXPECT(t, scrambled > 0);
    setup_ioapic_dest();
    for (int pin = 0; pin < pins; pin++) {
        u32 now = ioapic_read_entry(0, pin).dest;
        if (moved[pin] && now != dest[pin])
            ktest_fail(t, __FILE__, __LINE__, "pin %d: destination %u, was %u", pin, now, dest[pin]);
    }
}

// ---- Suspend and resume ----------------------------------------------------

// QEMU's `edu` test device, enabled through the PCI core: its interrupt is
// routed (and its I/O APIC pin set up level, active low) only when the
// function is enabled; under ACPI the line register the BIOS left names no
// routing of its own.
struct edu_dev {
    struct pci_dev *pdev = nullptr;
    void __iomem *mmio = nullptr;
    unsigned int irq = 0;
};

bool find_edu(edu_dev *e)
{
    e->pdev = pci_get_device(0x1234, 0x11e8, nullptr);
    if (!e->pdev)
        return false;
    if (pci_enable_device(e->pdev) == 0) {
        e->irq = e->pdev->irq;
        e->mmio = ioremap_nocache(pci_resource_start(e->pdev, 0), 0x100);
        if (e->mmio)
            return true;
        pci_disable_device(e->pdev);
    }
    pci_dev_put(e->pdev);
    e->pdev = nullptr;
    return false;
}

void release_edu(edu_dev *e)
{
    iounmap(e->mmio);
    pci_disable_device(e->pdev);
    pci_dev_put(e->pdev);
}

constexpr unsigned int EDU_IRQ_STATUS = 0x24;
constexpr unsigned int EDU_IRQ_RAISE = 0x60;
constexpr unsigned int EDU_IRQ_ACK = 0x64;

volatile unsigned int edu_hits;

irqreturn_t edu_handler(int, void *dev)
{
    auto *e = static_cast<edu_dev *>(dev);
    u32 status = readl(static_cast<char __iomem *>(e->mmio) + EDU_IRQ_STATUS);
    if (!status)
        return IRQ_NONE;
    writel(status, static_cast<char __iomem *>(e->mmio) + EDU_IRQ_ACK);
    edu_hits = edu_hits + 1;
    return IRQ_HANDLED;
}

// Raises the device's interrupt and waits (generously) for its handler.
bool edu_interrupt_arrives(edu_dev *e)
{
    unsigned int before = edu_hits;
    writel(1, static_cast<char __iomem *>(e->mmio) + EDU_IRQ_RAISE);
    for (int i = 0; i < 5000 && edu_hits == before; i++)
        mdelay(1);
    return edu_hits == before + 1;
}

// The entry as the kernel wrote it: without the delivery status and the
// remote IRR, which the hardware owns.
u64 entry_bits(struct IO_APIC_route_entry e)
{
    e.delivery_status = 0;
    e.irr = 0;
    u64 v;
    memcpy(&v, &e, sizeof(v));
    return v;
}

void suspend_resume_restores_routing(ktest *t)
{
    if (!ioapic_mode())
        return;
    edu_dev edu;
    const bool with_edu = find_edu(&edu);
    if (!with_edu)
        printk(KERN_INFO "ioboot: no edu device: delivery after resume not checked\n");
    if (with_edu)
        KT_EXPECT_EQ(t, request_irq(edu.irq, edu_handler, IRQ_REQ_SHARED, "ioboot-edu", &edu), 0);

    const int pins = ioapics[0].nr_registers;
    u64 before[MAX_IO_APIC_PINS];
    for (int pin = 0; pin < pins; pin++)
        before[pin] = entry_bits(ioapic_read_entry(0, pin));
    unsigned long lock_flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    const unsigned int id = (io_apic_read(0, 0) >> 24) & 0xff;
    __oflux_spin_unlock_irqrestore(&ioapic_lock, lock_flags);

    unsigned long flags;
    local_irq_save(flags);
    KT_EXPECT_EQ(t, save_ioapic_entries(), 0);

    // Masking leaves every entry as saved, but masked.
    mask_ioapic_entries();
    for (int pin = 0; pin < pins; pin++) {
        struct IO_APIC_route_entry e = ioapic_read_entry(0, pin);
        KT_EXPECT_EQ(t, e.mask, 1);
        e.mask = ioapics[0].saved_registers[pin].mask;
        if (entry_bits(e) != before[pin])
            ktest_fail(t, __FILE__, __LINE__, "masked pin %d: %llx, saved %llx", pin, entry_bits(e), before[pin]);
    }

    // What a power cycle leaves: every entry reset, another ID.
    for (int pin = 0; pin < pins; pin++) {
        struct IO_APIC_route_entry reset;
        memset(&reset, 0, sizeof(reset));
        reset.mask = 1;
        ioapic_write_entry(0, pin, reset);
    }
    {
        unsigned long f = __oflux_spin_lock_irqsave(&ioapic_lock);
        io_apic_write(0, 0, (io_apic_read(0, 0) & 0x00ffffffu) | (((id + 1) & 0x0f) << 24));
        __oflux_spin_unlock_irqrestore(&ioapic_lock, f);
    }

    ioapic_resume();
    for (int pin = 0; pin < pins; pin++) {
        u64 now = entry_bits(ioapic_read_entry(0, pin));
        if (now != before[pin])
            ktest_fail(t, __FILE__, __LINE__, "pin %d after resume: %llx, before %llx", pin, now, before[pin]);
    }
    lock_flags = __oflux_spin_lock_irqsave(&ioapic_lock);
    const unsigned int id_after = (io_apic_read(0, 0) >> 24) & 0xff;
    __oflux_spin_unlock_irqrestore(&ioapic_lock, lock_flags);
    KT_EXPECT_EQ(t, id_after, (unsigned int)mpc_ioapic_id(0));

    // Without a save area nothing is saved or written back, and save says
    // so.
    struct IO_APIC_route_entry *area = ioapics[0].saved_registers;
    ioapics[0].saved_registers = nullptr;
    KT_EXPECT_EQ(t, save_ioapic_entries(), -ENOMEM);
    mask_ioapic_entries();
    KT_EXPECT_EQ(t, restore_ioapic_entries(), 0);
    ioapics[0].saved_registers = area;
    for (int pin = 0; pin < pins; pin++)
        KT_EXPECT_EQ(t, entry_bits(ioapic_read_entry(0, pin)), before[pin]);
    local_irq_restore(flags);

    // The restored routing delivers.
    if (with_edu) {
        KT_EXPECT(t, edu_interrupt_arrives(&edu));
        struct irq_desc *desc = irq_to_desc(edu.irq);
        KT_EXPECT_STREQ(t, desc->irq_data.chip->name, "IO-APIC");
        KT_EXPECT_STREQ(t, desc->name, "fasteoi");
        free_irq(edu.irq, &edu);
        release_edu(&edu);
    }
}

} // namespace

KTEST_SUITE(ioboot, KTEST_CASE(timer_wiring_in_force), KTEST_CASE(ioapic_claims_its_window), KTEST_CASE(pirq_option),
            KTEST_CASE(setup_ioapic_dest_reapplies_destinations),
            KTEST_CASE(suspend_resume_restores_routing));
