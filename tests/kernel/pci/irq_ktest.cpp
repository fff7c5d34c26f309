// PCI interrupts end to end: a test driver binds every edu function by its
// ID table, enables it, claims and maps BAR 0, checks the identification
// and liveness registers, and has the device raise an interrupt, which must
// arrive on the line the routing gave the function and is acknowledged at
// the device.  With the I/O APIC routing PCI, the functions keep the line
// the firmware wrote; with "noapic" the firmware's "$PIR" table and the
// chipset's router give it, and the ELCR must have the line level
// triggered.  Unbinding gives back the IRQ, the mapping and the regions.
//
// Also the rules a routing table must pass before it is believed, and the
// report a driver asks for when its interrupt never comes.
#include <tovix/acpi_bus.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/irqdesc.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci_irq.h>

#include "../capture.h"
#include "edu_test.h"

namespace {

edu::test_driver edu_driver;

bool region_free(struct pci_dev *dev, int bar)
{
    struct resource *r = request_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar), "probe");
    if (!r)
        return false;
    release_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
    return true;
}

bool action_ours(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return false;
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a->dev_id == dev_id)
            return true;
    return false;
}

// The line "$PIR" and the router give the function: the router's value
// for the link its slot's pin reaches.
int table_line(struct pci_dev *dev)
{
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    int n = ((int)pirq_table->size - 32) / 16;
    for (int i = 0; i < n; i++) {
        const struct irq_info *info = &pirq_table->slots[i];
        if (info->bus != dev->bus->number || PCI_SLOT(info->devfn) != PCI_SLOT(dev->devfn))
            continue;
        int link = info->irq[pin - 1].link;
        if (!link || !pirq_router.get)
            return -1;
        return pirq_router.get(pirq_router_dev, dev, link);
    }
    return -1;
}

void edu_interrupt_on_routed_line(ktest *t)
{
    KT_EXPECT_EQ(t, edu::register_driver(&edu_driver, "pci_irq_test"), 0);
    int nbound = edu_driver.n;
    KT_EXPECT(t, nbound > 0);
    bool apic = io_apic_assign_pci_irqs();
    // Without the I/O APIC the table and a known router must be in use.
    if (!apic) {
        KT_EXPECT(t, pirq_table != nullptr);
        KT_EXPECT_STREQ(t, pirq_router.name, "PIIX/ICH");
        if (!pirq_table)
            nbound = 0;
    }

    int table_routed = 0;
    for (int i = 0; i < nbound; i++) {
        edu::bound *b = &edu_driver.dev[i];
        pr_info("pci_irq: %s: firmware line %u, IRQ %u\n", pci_name(b->dev), b->fw_line, b->irq);
        KT_EXPECT_EQ(t, b->ident, edu::IDENT_VALUE);
        KT_EXPECT_EQ(t, b->liveness, ~0x0f0f1234u);
        KT_EXPECT(t, pci_is_enabled(b->dev));
        KT_EXPECT(t, !region_free(b->dev, 0));
        KT_EXPECT_EQ(t, b->irq_err, 0);
        // ACPI's _PRT routes when the namespace is in use: a link's ISA
        // interrupt, or one of q35's GSIs 16-23; level triggered.
        bool acpi_routes = !acpi_disabled && !acpi_noirq;
        KT_EXPECT(t, b->irq > 0 && b->irq < (acpi_routes ? 24u : 16u));
        if (apic && acpi_routes) {
            struct irq_cfg *cfg = irq_cfg(b->irq);
            KT_EXPECT(t, cfg && cfg->irq_2_pin);
            if (cfg && cfg->irq_2_pin)
                KT_EXPECT_EQ(t, ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin).trigger, 1);
        } else if (apic) {
            // No PCI entries in the MP-style routing: the firmware's line
            // stays, and its pin is level triggered.
            KT_EXPECT_EQ(t, b->irq, (unsigned int)b->fw_line);
            struct irq_cfg *cfg = irq_cfg(b->irq);
            KT_EXPECT(t, cfg && cfg->irq_2_pin);
            if (cfg && cfg->irq_2_pin)
                KT_EXPECT_EQ(t, ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin).trigger, 1);
        } else {
            int want = table_line(b->dev);
            if (want >= 0) {
                // Routed through the table: the line the router drives,
                // level triggered at the 8259s.
                table_routed++;
                KT_EXPECT_EQ(t, b->irq, (unsigned int)want);
                KT_EXPECT(t, edu::elcr_level(b->irq));
            } else {
                // A function the table does not list keeps the firmware's
                // line.
                KT_EXPECT_EQ(t, b->irq, (unsigned int)b->fw_line);
            }
        }
        if (b->irq_err)
            continue;

        // Raised three times, taken three times on that line; each
        // acknowledgement lowers the line, so none repeats.
        for (unsigned int n = 1; n <= 3; n++)
            KT_EXPECT(t, edu::raise_and_wait(b, n));
        msleep(50);
        KT_EXPECT_EQ(t, edu::hits(b), 3u);
        KT_EXPECT_EQ(t, readl(b->regs + edu::STATUS), 0u);
    }

    // The edu on the root bus is in the firmware's table.
    if (!apic)
        KT_EXPECT(t, table_routed > 0);

    struct pci_dev *devs[edu::MAX_BOUND];
    int n = nbound;
    for (int i = 0; i < n; i++)
        devs[i] = pci_dev_get(edu_driver.dev[i].dev);
    edu::unregister_driver(&edu_driver);
    for (int i = 0; i < n; i++) {
        edu::bound *b = &edu_driver.dev[i];
        KT_EXPECT(t, b->removed);
        KT_EXPECT(t, !action_ours(b->irq, b));
        KT_EXPECT(t, region_free(devs[i], 0));
        KT_EXPECT(t, !pci_is_enabled(devs[i]));
        pci_dev_put(devs[i]);
    }
}

// ---- what makes a routing table believable

// A header and two slot entries.
struct fake_table {
    alignas(4) u8 bytes[32 + 2 * 16];
    struct irq_routing_table *hdr() { return reinterpret_cast<struct irq_routing_table *>(bytes); }
};

void seal(fake_table *ft)
{
    ft->hdr()->checksum = 0;
    u8 sum = 0;
    for (unsigned int i = 0; i < ft->hdr()->size && i < sizeof(ft->bytes); i++)
        sum = (u8)(sum + ft->bytes[i]);
    ft->hdr()->checksum = (u8)-sum;
}

void table_checks(ktest *t)
{
    struct row {
        const char *what;
        void (*spoil)(fake_table *);
        bool sealed;
        bool valid;
    };
    static const row rows[] = {
        {"good", [](fake_table *) {}, true, true},
        {"header only", [](fake_table *f) { f->hdr()->size = 32; }, true, true},
        {"bad checksum", [](fake_table *f) { f->hdr()->rtr_devfn ^= 1; }, false, false},
        {"signature", [](fake_table *f) { f->hdr()->signature = 0x52495025; }, true, false},
        {"version", [](fake_table *f) { f->hdr()->version = 0x0200; }, true, false},
        {"size not a multiple of 16", [](fake_table *f) { f->hdr()->size = 40; }, true, false},
        {"size below the header", [](fake_table *f) { f->hdr()->size = 16; }, true, false},
    };
    for (const row &r : rows) {
        fake_table ft{};
        ft.hdr()->signature = PIRQ_SIGNATURE;
        ft.hdr()->version = PIRQ_VERSION;
        ft.hdr()->size = sizeof(ft.bytes);
        ft.hdr()->rtr_devfn = 0x08;
        ft.hdr()->slots[0].irq[0].link = 0x60;
        ft.hdr()->slots[0].irq[0].bitmap = 0xdef8;
        r.spoil(&ft);
        seal(&ft);
        if (!r.sealed)
            r.spoil(&ft);
        struct irq_routing_table *got = pirq_check_routing_table(ft.bytes);
        if ((got != nullptr) != r.valid)
            ktest_fail(t, __FILE__, __LINE__, "%s: table %s", r.what, got ? "believed" : "refused");
    }
}

// ---- the report of an interrupt that never came

void lost_interrupt_report(ktest *t)
{
    struct pci_dev *dev = pci_get_device(edu::VENDOR, edu::DEVICE, nullptr);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // Without message-signalled interrupts the answer turns on whether
    // ACPI routes interrupts ("pci=noacpi" says it does not).
    bool acpi_routes = !acpi_disabled && !acpi_noirq;
    struct row {
        bool msi, msix;
        enum pci_lost_interrupt_reason want;
        const char *reason;
    };
    const row rows[] = {
        {false, true, PCI_LOST_IRQ_DISABLE_MSIX, "MSIX routing failure"},
        {true, true, PCI_LOST_IRQ_DISABLE_MSIX, "MSIX routing failure"},
        {true, false, PCI_LOST_IRQ_DISABLE_MSI, "MSI routing failure"},
        {false, false, acpi_routes ? PCI_LOST_IRQ_DISABLE_ACPI : PCI_LOST_IRQ_NO_INFORMATION,
         acpi_routes ? "Potential ACPI misrouting please reboot with acpi=noirq" : "unknown cause (not MSI or ACPI)"},
    };
    for (const row &r : rows) {
        // Only the flags the report reads: nothing is enabled.
        dev->msi_enabled = r.msi;
        dev->msix_enabled = r.msix;
        ktest_util::capture cap;
        enum pci_lost_interrupt_reason got = pci_lost_interrupt(dev);
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, (int)got, (int)r.want);
        KT_EXPECT(t, strstr(text, "Potentially misrouted IRQ (Bridge ") != nullptr);
        KT_EXPECT(t, strstr(text, r.reason) != nullptr);
    }
    dev->msi_enabled = 0;
    dev->msix_enabled = 0;
    pci_dev_put(dev);
}

// ---- the driver of I/O APICs on the PCI bus

// Registered under its name; a function without a GSI base in its ACPI
// object (or without an object) is refused before anything is enabled or claimed.
void ioapic_driver_needs_acpi_object(ktest *t)
{
    struct device_driver *drv = driver_find("ioapic", &pci_bus_type);
    KT_EXPECT(t, drv != nullptr);
    struct pci_dev *dev = pci_get_device(edu::VENDOR, edu::DEVICE, nullptr);
    KT_EXPECT(t, dev != nullptr);
    if (!drv || !dev) {
        if (dev)
            pci_dev_put(dev);
        return;
    }
    // Either no ACPI object, or one without _GSB (the namespace's slot
    // objects have none).
    struct acpi_device *adev = dev->dev.acpi_node.companion;
    KT_EXPECT(t, !adev || !acpi_has_method(adev->handle, "_GSB"));
    KT_EXPECT_EQ(t, to_pci_driver(drv)->probe(dev, nullptr), -EINVAL);
    KT_EXPECT(t, !pci_is_enabled(dev));
    KT_EXPECT(t, region_free(dev, 0));
    pci_dev_put(dev);
}

} // namespace

KTEST_SUITE(pci_irq, KTEST_CASE(edu_interrupt_on_routed_line), KTEST_CASE(table_checks),
            KTEST_CASE(lost_interrupt_report), KTEST_CASE(ioapic_driver_needs_acpi_object));
