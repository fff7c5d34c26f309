// PCI on QEMU's ACPI namespace: the root bridge record of \_SB.PCI0 and its
// bus, the _OSC control request's refusals, the walk from an ACPI object to
// its PCI function, and the edu device's interrupt routed through _PRT (a
// link on pc, GSI 16-23 on q35, the PIC links with "noapic") arriving on
// the line it was given.
#include <tovix/acpi_bus.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci.h>

#include "../pci/edu_test.h"

namespace {

// The q35 host bridge; anything else here is pc's i440FX.
bool machine_is_q35()
{
    struct pci_dev *host = pci_get_slot(pci_find_bus(0, 0), 0);
    bool q35 = host && host->vendor == 0x8086 && host->device == 0x29c0;
    if (host)
        pci_dev_put(host);
    return q35;
}

acpi_handle pci0()
{
    acpi_handle h = nullptr;
    acpi_get_handle(nullptr, "\\_SB.PCI0", &h);
    return h;
}

void root_bridge_record(ktest *t)
{
    acpi_handle h = pci0();
    KT_EXPECT(t, h != nullptr);
    if (!h)
        return;
    KT_EXPECT(t, acpi_is_root_bridge(h));
    acpi_handle sb = nullptr;
    acpi_get_handle(nullptr, "\\_SB", &sb);
    KT_EXPECT(t, !acpi_is_root_bridge(sb));
    KT_EXPECT(t, acpi_pci_find_root(sb) == nullptr);

    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    KT_EXPECT_EQ(t, root->segment, 0);
    KT_EXPECT_EQ(t, (u64)root->secondary.start, 0ull);
    KT_EXPECT_EQ(t, (u64)root->secondary.end, 0xffull);
    KT_EXPECT(t, root->bus == pci_find_bus(0, 0));
    // This system never asks for control.
    KT_EXPECT_EQ(t, root->osc_control_set, 0u);
    KT_EXPECT_STREQ(t, acpi_device_name(root->device), "PCI Root Bridge");
    KT_EXPECT_STREQ(t, acpi_device_class(root->device), "pci_bridge");
    // The host bridge device knows its ACPI object.
    struct pci_host_bridge *bridge = pci_find_host_bridge(root->bus);
    KT_EXPECT(t, bridge && ACPI_COMPANION(&bridge->dev) == root->device);
    // q35's _CBA-less root still has MMCONFIG from the MCFG table.
    if (machine_is_q35())
        KT_EXPECT(t, pci_ext_cfg_avail());
}

void osc_control_refusals(ktest *t)
{
    acpi_handle h = pci0();
    acpi_handle sb = nullptr;
    acpi_get_handle(nullptr, "\\_SB", &sb);
    u32 mask = OSC_PCI_EXPRESS_NATIVE_HP_CONTROL;
    KT_EXPECT_EQ(t, acpi_pci_osc_control_set(h, &mask, OSC_PCI_EXPRESS_PME_CONTROL), AE_TYPE);
    mask = OSC_PCI_EXPRESS_PME_CONTROL;
    KT_EXPECT_EQ(t, acpi_pci_osc_control_set(sb, &mask, OSC_PCI_EXPRESS_PME_CONTROL), AE_NOT_EXIST);
    KT_EXPECT_EQ(t, acpi_pci_osc_control_set(h, nullptr, 0), AE_BAD_PARAMETER);
    struct acpi_pci_root *root = acpi_pci_find_root(h);
    KT_EXPECT(t, root && root->osc_control_set == 0);
}

void acpi_object_to_pci_function(ktest *t)
{
    // Every function with a companion is found again from it.
    struct pci_dev *dev = nullptr;
    int checked = 0;
    for_each_pci_dev(dev) {
        acpi_handle h = ACPI_HANDLE(&dev->dev);
        if (!h)
            continue;
        struct pci_dev *back = acpi_get_pci_dev(h);
        KT_EXPECT(t, back == dev);
        if (back)
            pci_dev_put(back);
        checked++;
    }
    KT_EXPECT(t, checked > 0);
    // The root itself is no function.
    KT_EXPECT(t, acpi_get_pci_dev(pci0()) == nullptr);
}

// ---- the edu's interrupt through _PRT -------------------------------------------

edu::test_driver edu_driver;

void edu_interrupt_through_prt(ktest *t)
{
    KT_EXPECT_EQ(t, edu::register_driver(&edu_driver, "acpi_pci_test"), 0);
    KT_EXPECT(t, edu_driver.n > 0);
    bool apic = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC;
    bool q35 = machine_is_q35();
    for (int i = 0; i < edu_driver.n; i++) {
        edu::bound *b = &edu_driver.dev[i];
        pr_info("acpi_pci: %s: IRQ %u (%s)\n", pci_name(b->dev), b->irq, apic ? "IOAPIC" : "PIC");
        KT_EXPECT_EQ(t, b->irq_err, 0);
        if (apic && q35) {
            // GSIA-H: the I/O APIC's pins 16-23, level, active high.
            KT_EXPECT(t, b->irq >= 16 && b->irq <= 23);
        } else {
            // A link: one of its _PRS interrupts {5, 10, 11}.
            KT_EXPECT(t, b->irq == 5 || b->irq == 10 || b->irq == 11);
        }
        if (apic) {
            struct irq_cfg *cfg = irq_cfg(b->irq);
            KT_EXPECT(t, cfg && cfg->irq_2_pin);
            if (cfg && cfg->irq_2_pin) {
                struct IO_APIC_route_entry e = ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin);
                KT_EXPECT_EQ(t, e.trigger, 1);  // level
                KT_EXPECT_EQ(t, e.polarity, 0); // active high
            }
        } else {
            KT_EXPECT(t, edu::elcr_level(b->irq));
        }
        if (b->irq_err || !b->regs)
            continue;
        for (unsigned int n = 1; n <= 3; n++)
            KT_EXPECT(t, edu::raise_and_wait(b, n));
        msleep(50);
        KT_EXPECT_EQ(t, edu::hits(b), 3u);
    }
    edu::unregister_driver(&edu_driver);
}

} // namespace

KTEST_SUITE(acpi_pci, KTEST_CASE(root_bridge_record), KTEST_CASE(osc_control_refusals),
            KTEST_CASE(acpi_object_to_pci_function), KTEST_CASE(edu_interrupt_through_prt));
