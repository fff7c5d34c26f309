// Device interrupts through the I/O APIC, driven by QEMU's `edu` test
// device (a level-triggered PCI source: its INTx reaches IRQ 10 on `pc`)
// and by the serial port's transmitter (IRQ 4, edge): arrival, counting
// and the /proc/interrupts row; the pin's mask under disable_irq and
// enable_irq; the co-kernel holding the line; a level interrupt the local
// APIC took as edge; and, booted with "irqpoll", a handler registered on
// the wrong line found by the misrouted-IRQ poll.
//
// The device is found by raw configuration cycles: no PCI layer exists.
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/oflux.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>

#include "../oflux/cokernel_tcok.h"

extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {

// ---- the device

constexpr u16 EDU_VENDOR = 0x1234;
constexpr u16 EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_STATUS = 0x24;
constexpr unsigned int EDU_RAISE = 0x60;
constexpr unsigned int EDU_LOWER = 0x64;

u32 pci_conf_read(unsigned int dev, unsigned int reg)
{
    outl(0x80000000u | dev << 11 | (reg & 0xfc), 0xcf8);
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"((u16)0xcfc));
    return v;
}

struct edu {
    volatile u8 __iomem *regs;
    unsigned int irq;
};
edu dev;

bool find_edu(ktest *t)
{
    if (dev.regs)
        return true;
    for (unsigned int slot = 0; slot < 32; slot++) {
        u32 id = pci_conf_read(slot, 0);
        if ((id & 0xffff) != EDU_VENDOR || (id >> 16) != EDU_DEVICE)
            continue;
        u32 bar0 = pci_conf_read(slot, 0x10) & ~0xfu;
        dev.irq = pci_conf_read(slot, 0x3c) & 0xff;
        // ACPI's interrupt links start disabled: enabling the function
        // through the PCI core routes its pin, and its IRQ is the routed one.
        struct pci_dev *pdev = pci_get_slot(pci_find_bus(0, 0), PCI_DEVFN(slot, 0));
        if (pdev) {
            if (!pci_enable_device(pdev))
                dev.irq = pdev->irq;
            pci_dev_put(pdev);
        }
        dev.regs = static_cast<volatile u8 __iomem *>(ioremap_nocache(bar0, 4096));
        KT_EXPECT(t, dev.regs != nullptr);
        return dev.regs != nullptr;
    }
    ktest_fail(t, __FILE__, __LINE__, "no edu device on bus 0 (boot with -device edu)");
    return false;
}

u32 edu_read(unsigned int reg) { return readl(dev.regs + reg); }
void edu_write(unsigned int reg, u32 v) { writel(v, dev.regs + reg); }

// The device's part of every handler: an interrupt it raised is taken
// back, which lowers its line.
bool edu_serve()
{
    u32 status = edu_read(EDU_STATUS);
    if (!status)
        return false;
    edu_write(EDU_LOWER, status);
    return true;
}

unsigned int edu_hits;
irqreturn_t edu_handler(int, void *)
{
    if (!edu_serve())
        return IRQ_NONE;
    __atomic_add_fetch(&edu_hits, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

// Waits for *counter to reach want: a guard against a hang, not a time
// limit (10 s of a slow, shared host).
bool wait_for(unsigned int *counter, unsigned int want)
{
    unsigned long end = jiffies + 10 * HZ;
    while (__atomic_load_n(counter, __ATOMIC_SEQ_CST) < want) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

// Gives an interrupt that should not come the time to come.
void settle() { msleep(50); }

struct IO_APIC_route_entry irq_entry(unsigned int irq)
{
    struct irq_cfg *cfg = irq_cfg(irq);
    return ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin);
}

// The IRQ's /proc/interrupts row.
void proc_row(unsigned int irq, char *buf, size_t size)
{
    struct seq_file m;
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = size - 1;
    loff_t pos = irq;
    show_interrupts(&m, &pos);
    buf[m.count < size ? m.count : size - 1] = '\0';
}

bool routed_through_ioapic(ktest *t, unsigned int irq, const char *flow)
{
    struct irq_desc *desc = irq_to_desc(irq);
    struct irq_cfg *cfg = irq_cfg(irq);
    KT_EXPECT(t, desc && cfg && cfg->irq_2_pin);
    if (!desc || !cfg || !cfg->irq_2_pin)
        return false;
    KT_EXPECT_STREQ(t, desc->irq_data.chip->name, "IO-APIC");
    KT_EXPECT_STREQ(t, desc->name, flow);
    return strcmp(desc->irq_data.chip->name, "IO-APIC") == 0;
}

// Raised n times, the device's IRQ runs the handler n times and counts
// each; its row names the chip and the flow.
void edu_arrives_and_is_counted(ktest *t)
{
    if (!find_edu(t))
        return;
    if (!routed_through_ioapic(t, dev.irq, "fasteoi"))
        return;
    KT_EXPECT_EQ(t, irq_entry(dev.irq).trigger, 1);

    edu_hits = 0;
    KT_EXPECT_EQ(t, request_irq(dev.irq, edu_handler, 0, "edu-ktest", &edu_hits), 0);
    unsigned int before = kstat_irqs(dev.irq);
    for (unsigned int i = 1; i <= 3; i++) {
        edu_write(EDU_RAISE, 1);
        KT_EXPECT(t, wait_for(&edu_hits, i));
    }
    settle();
    KT_EXPECT_EQ(t, edu_hits, 3u);
    KT_EXPECT_EQ(t, kstat_irqs(dev.irq) - before, 3u);

    static char row[256];
    proc_row(dev.irq, row, sizeof(row));
    KT_EXPECT(t, strstr(row, "IO-APIC") != nullptr);
    KT_EXPECT(t, strstr(row, "fasteoi") != nullptr);
    KT_EXPECT(t, strstr(row, "edu-ktest") != nullptr);
    if (!strstr(row, "fasteoi"))
        ktest_fail(t, __FILE__, __LINE__, "row: %s", row);
    free_irq(dev.irq, &edu_hits);
}

// A disabled line is masked at the pin by the first interrupt that comes,
// and the interrupt it held back arrives once enable_irq unmasks it.
void disable_and_enable_mask_the_pin(ktest *t)
{
    if (!find_edu(t) || !routed_through_ioapic(t, dev.irq, "fasteoi"))
        return;
    edu_hits = 0;
    KT_EXPECT_EQ(t, request_irq(dev.irq, edu_handler, 0, "edu-ktest", &edu_hits), 0);
    KT_EXPECT_EQ(t, irq_entry(dev.irq).mask, 0);

    disable_irq(dev.irq);
    edu_write(EDU_RAISE, 1);
    unsigned long end = jiffies + 10 * HZ;
    while (!irq_entry(dev.irq).mask && !time_after(jiffies, end))
        msleep(1);
    KT_EXPECT_EQ(t, irq_entry(dev.irq).mask, 1);
    settle();
    KT_EXPECT_EQ(t, edu_hits, 0u);
    KT_EXPECT(t, edu_read(EDU_STATUS) != 0);

    enable_irq(dev.irq);
    KT_EXPECT(t, wait_for(&edu_hits, 1));
    settle();
    KT_EXPECT_EQ(t, edu_hits, 1u);
    KT_EXPECT_EQ(t, irq_entry(dev.irq).mask, 0);
    free_irq(dev.irq, &edu_hits);
}

// The I/O APIC EOIs issued, seen through the replaceable operation.
struct eoi_seen {
    unsigned int calls;
    int apic, pin, vector;
};
eoi_seen eois;
void (*native_eoi)(int, int, int);
void counting_eoi(int apic, int pin, int vector)
{
    eois.calls++;
    eois.apic = apic;
    eois.pin = pin;
    eois.vector = vector;
    native_eoi(apic, pin, vector);
}

// The pin programmed edge while the flow stays fasteoi: the local APIC
// takes the vector as edge and its EOI would not reach the I/O APIC, so
// each interrupt counts one mismatch and gets the explicit EOI on its pin.
void level_seen_as_edge_gets_the_ioapic_eoi(ktest *t)
{
    if (!find_edu(t) || !routed_through_ioapic(t, dev.irq, "fasteoi"))
        return;
    struct irq_cfg *cfg = irq_cfg(dev.irq);
    int apic = cfg->irq_2_pin->apic, pin = cfg->irq_2_pin->pin;

    edu_hits = 0;
    KT_EXPECT_EQ(t, request_irq(dev.irq, edu_handler, 0, "edu-ktest", &edu_hits), 0);
    struct IO_APIC_route_entry level = ioapic_read_entry(apic, pin);
    struct IO_APIC_route_entry edge = level;
    edge.trigger = IOAPIC_EDGE;
    ioapic_write_entry(apic, pin, edge);

    memset(&eois, 0, sizeof(eois));
    native_eoi = x86_io_apic_ops.eoi_ioapic_pin;
    x86_io_apic_ops.eoi_ioapic_pin = counting_eoi;

    int mis = atomic_read(&irq_mis_count);
    for (unsigned int i = 1; i <= 2; i++) {
        edu_write(EDU_RAISE, 1);
        KT_EXPECT(t, wait_for(&edu_hits, i));
    }
    settle();
    KT_EXPECT_EQ(t, edu_hits, 2u);
    KT_EXPECT_EQ(t, atomic_read(&irq_mis_count) - mis, 2);
    KT_EXPECT_EQ(t, eois.calls, 2u);
    KT_EXPECT_EQ(t, eois.apic, apic);
    KT_EXPECT_EQ(t, eois.pin, pin);
    KT_EXPECT_EQ(t, eois.vector, cfg->vector);

    // Back to level: the local EOI is enough again.
    ioapic_write_entry(apic, pin, level);
    mis = atomic_read(&irq_mis_count);
    edu_write(EDU_RAISE, 1);
    KT_EXPECT(t, wait_for(&edu_hits, 3));
    settle();
    KT_EXPECT_EQ(t, atomic_read(&irq_mis_count), mis);
    KT_EXPECT_EQ(t, eois.calls, 2u);
    KT_EXPECT_EQ(t, ioapic_read_entry(apic, pin).irr, 0);
    x86_io_apic_ops.eoi_ioapic_pin = native_eoi;
    free_irq(dev.irq, &edu_hits);
}

// ---- the co-kernel holding the line

struct hold_seen {
    unsigned int runs;
    unsigned int masked_in_handler;
    unsigned int unmasked_after_release;
};
hold_seen held;

void serve_held(unsigned int irq)
{
    if (irq != dev.irq)
        return;
    if (irq_entry(irq).mask)
        held.masked_in_handler++;
    edu_serve();
    // The co-kernel ends the IRQ itself: the pipeline's end routine.
    struct irq_desc *desc = irq_to_desc(irq);
    desc->oflux_end(irq, desc);
    if (!irq_entry(irq).mask)
        held.unmasked_after_release++;
    __atomic_add_fetch(&held.runs, 1, __ATOMIC_SEQ_CST);
}

void cokernel_holds_the_line(ktest *t)
{
    if (!find_edu(t) || !routed_through_ioapic(t, dev.irq, "fasteoi"))
        return;
    memset(&held, 0, sizeof(held));
    tcok::start();
    tcok::seen.serve_device = serve_held;
    KT_EXPECT_EQ(t, tcok::claim(dev.irq), 0);
    oflux_enable_irq(dev.irq);
    for (unsigned int i = 1; i <= 3; i++) {
        edu_write(EDU_RAISE, 1);
        KT_EXPECT(t, wait_for(&held.runs, i));
    }
    settle();
    KT_EXPECT_EQ(t, held.runs, 3u);
    KT_EXPECT_EQ(t, held.masked_in_handler, 3u);
    KT_EXPECT_EQ(t, held.unmasked_after_release, 3u);
    int head_runs = 0;
    for (int i = 0; i < tcok::seen.nirqs; i++)
        if (tcok::seen.irqs[i].irq == dev.irq && tcok::seen.irqs[i].over_head)
            head_runs++;
    KT_EXPECT_EQ(t, head_runs, 3);
    tcok::release(dev.irq);
    tcok::seen.serve_device = nullptr;
    tcok::stop();
    // Nobody's any more: quiet at the pin.
    struct irq_data *data = irq_get_irq_data(dev.irq);
    data->chip->irq_mask(data);
}

// ---- the serial port: IRQ 4, edge

constexpr u16 COM1 = 0x3f8;
unsigned int uart_hits;
irqreturn_t uart_handler(int, void *)
{
    // Reading the identification register clears the transmitter's
    // interrupt; switching it off stops the next.
    u8 iir = inb(COM1 + 2);
    if (iir & 1)
        return IRQ_NONE;
    outb(0, COM1 + 1);
    __atomic_add_fetch(&uart_hits, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

void serial_arrives_as_edge(ktest *t)
{
    const unsigned int irq = 4;
    if (!routed_through_ioapic(t, irq, "edge"))
        return;
    KT_EXPECT_EQ(t, irq_entry(irq).trigger, 0);
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc->action) {
        // The console's driver has the line; its own traffic counts.
        KT_EXPECT(t, kstat_irqs(irq) > 0);
        return;
    }
    uart_hits = 0;
    KT_EXPECT_EQ(t, request_irq(irq, uart_handler, 0, "uart-ktest", &uart_hits), 0);
    unsigned int before = kstat_irqs(irq);
    u8 ier = inb(COM1 + 1), mcr = inb(COM1 + 4);
    for (unsigned int i = 1; i <= 2; i++) {
        // OUT2 gates the line on a PC; an empty transmitter interrupts at
        // once.
        outb(mcr | 0x08, COM1 + 4);
        outb(0x02, COM1 + 1);
        KT_EXPECT(t, wait_for(&uart_hits, i));
    }
    settle();
    outb(ier, COM1 + 1);
    outb(mcr, COM1 + 4);
    KT_EXPECT_EQ(t, uart_hits, 2u);
    KT_EXPECT(t, kstat_irqs(irq) - before >= 2);
    static char row[256];
    proc_row(irq, row, sizeof(row));
    KT_EXPECT(t, strstr(row, "IO-APIC") != nullptr);
    KT_EXPECT(t, strstr(row, "edge") != nullptr);
    free_irq(irq, &uart_hits);
}

// ---- "irqpoll": the edu handler on a line the device does not use

unsigned int none_calls;
irqreturn_t nobody(int, void *)
{
    __atomic_add_fetch(&none_calls, 1, __ATOMIC_SEQ_CST);
    return IRQ_NONE;
}

void misrouted_handler_is_found_by_the_poll(ktest *t)
{
    if (!find_edu(t) || !routed_through_ioapic(t, dev.irq, "fasteoi"))
        return;
    // The wrong line: a free pin set up for the occasion.
    const unsigned int wrong = 23;
    struct io_apic_irq_attr attr;
    set_io_apic_irq_attr(&attr, 0, 23, IOAPIC_LEVEL, 1);
    KT_EXPECT_EQ(t, io_apic_setup_irq_pin_once(wrong, 0, &attr), 0);

    edu_hits = 0;
    none_calls = 0;
    KT_EXPECT_EQ(t, request_irq(wrong, edu_handler, IRQ_REQ_SHARED, "edu-wrong", &edu_hits), 0);
    KT_EXPECT_EQ(t, request_irq(dev.irq, nobody, IRQ_REQ_SHARED, "nobody", &none_calls), 0);
    edu_write(EDU_RAISE, 1);
    KT_EXPECT(t, wait_for(&edu_hits, 1));
    KT_EXPECT(t, none_calls >= 1);
    KT_EXPECT_EQ(t, edu_read(EDU_STATUS), 0u);
    free_irq(dev.irq, &none_calls);
    free_irq(wrong, &edu_hits);
}

} // namespace

KTEST_SUITE(ioapic_edu, KTEST_CASE(edu_arrives_and_is_counted), KTEST_CASE(disable_and_enable_mask_the_pin),
            KTEST_CASE(level_seen_as_edge_gets_the_ioapic_eoi), KTEST_CASE(cokernel_holds_the_line),
            KTEST_CASE(serial_arrives_as_edge));
KTEST_SUITE(ioapic_irqpoll, KTEST_CASE(misrouted_handler_is_found_by_the_poll));
