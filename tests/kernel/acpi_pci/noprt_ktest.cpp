// A PCI root whose firmware gives no _PRT (the machine's DSDT replaced
// from the RAM disk by one with \_SB.PCI0 alone): no routing entry on the
// root or on any bridge, so each edu function keeps the line the BIOS
// wrote, registered level triggered and active low.  QEMU's PCI lines are
// active high; what the test shows is what becomes of the function's
// interrupt when the line is programmed the other way, and that nothing
// crashes or hangs.
#include <tovix/acpi_bus.h>
#include <tovix/delay.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/io_apic.h>

#include "../pci/edu_test.h"

namespace {

edu::test_driver edu_driver;

void root_without_prt(ktest *t)
{
    acpi_handle h = nullptr;
    KT_EXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB.PCI0", &h), AE_OK);
    KT_EXPECT(t, h && acpi_is_root_bridge(h));
    KT_EXPECT(t, h && !acpi_has_method(h, "_PRT"));
    // Both edu functions, the one behind the bridge as well, are PCI
    // functions of that root.
    KT_EXPECT(t, pci_find_bus(0, 0) != nullptr);
}

void edu_on_bios_line(ktest *t)
{
    KT_EXPECT_EQ(t, edu::register_driver(&edu_driver, "acpi_noprt_test"), 0);
    KT_EXPECT_EQ(t, edu_driver.n, 2);
    bool apic = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC;
    KT_EXPECT(t, apic);
    for (int i = 0; i < edu_driver.n; i++) {
        edu::bound *b = &edu_driver.dev[i];
        KT_EXPECT_EQ(t, b->ident, edu::IDENT_VALUE);
        // The BIOS's line, one of the ISA interrupts the chipset routes
        // PCI to, is kept.
        KT_EXPECT(t, b->fw_line >= 1 && b->fw_line <= 15);
        KT_EXPECT_EQ(t, b->irq, (unsigned int)b->fw_line);
        KT_EXPECT_EQ(t, b->irq_err, 0);
        if (apic) {
            struct irq_cfg *cfg = irq_cfg(b->irq);
            KT_EXPECT(t, cfg && cfg->irq_2_pin);
            if (cfg && cfg->irq_2_pin) {
                struct IO_APIC_route_entry e = ioapic_read_entry(cfg->irq_2_pin->apic, cfg->irq_2_pin->pin);
                KT_EXPECT_EQ(t, e.trigger, 1u);  // level
                KT_EXPECT_EQ(t, e.polarity, 1u); // active low
            }
        }
        if (b->irq_err || !b->regs)
            continue;
        unsigned int taken = 0;
        for (unsigned int n = 1; n <= 3; n++)
            taken += edu::raise_and_wait(b, n);
        msleep(50);
        pr_info("acpi_noprt: %s: IRQ %u level/low: %u of 3 raised taken, %u foreign\n", pci_name(b->dev), b->irq,
                edu::hits(b), __atomic_load_n(&b->foreign, __ATOMIC_SEQ_CST));
        // QEMU's I/O APIC takes the pin's level as it is: the inverted
        // polarity changes nothing there, each raise is taken once.
        KT_EXPECT_EQ(t, taken, 3u);
        KT_EXPECT_EQ(t, edu::hits(b), 3u);
    }
    edu::unregister_driver(&edu_driver);
    for (int i = 0; i < edu_driver.n; i++)
        KT_EXPECT(t, edu_driver.dev[i].removed);
}

} // namespace

KTEST_SUITE(acpi_pci_noprt, KTEST_CASE(root_without_prt), KTEST_CASE(edu_on_bios_line));
