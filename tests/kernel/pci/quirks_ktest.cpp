// PCI fix-ups in the running kernel: the phase ranges of the linked image
// hold rows only (no gap reads as a row), the functions QEMU presents went
// through their phases, and the PM timer's chipset checks switch the clock
// source to its careful read unless the timer was declared good.
#include <tovix/acpi_pmtmr.h>
#include <tovix/clocksource.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/pci.h>
#include <tovix/string.h>
#include <tovix/x86/io_apic.h>

#include "../../../drivers/pci/quirks.h"

namespace {

struct phase {
    const char *name;
    enum pci_fixup_pass pass;
    const struct pci_fixup *rows;
    size_t nrows;
};

void table_sections(ktest *t)
{
    const phase phases[] = {
        {"early", pci_fixup_early, quirk_rows_early, 33},
        {"header", pci_fixup_header, quirk_rows_header, 189},
        {"final", pci_fixup_final, quirk_rows_final, 131},
        {"enable", pci_fixup_enable, quirk_rows_enable, 3},
        {"resume", pci_fixup_resume, quirk_rows_resume, 26},
        {"resume_early", pci_fixup_resume_early, quirk_rows_resume_early, 37},
        {"suspend", pci_fixup_suspend, quirk_rows_suspend, 1},
    };
    for (const auto &p : phases) {
        const struct pci_fixup_range r = pci_fixup_section(p.pass);
        // The quirk table's own rows lie whole inside their phase's range;
        // rows other files place may come before or after them.
        KT_EXPECT(t, p.rows >= r.start && p.rows + p.nrows <= r.end);
        for (const struct pci_fixup *f = r.start; f < r.end; f++)
            if (!f->hook) {
                ktest_fail(t, __FILE__, __LINE__, "phase %s: row %d has no hook", p.name, (int)(f - r.start));
                break;
            }
    }
}

// What the early, header and final phases left on QEMU's functions.
void boot_functions(ktest *t)
{
    struct pci_dev *dev = nullptr;
    bool natoma = false, piix3 = false, host_bridge = false;

    KT_EXPECT(t, pci_apply_fixup_final_quirks);
    KT_EXPECT(t, pci_cache_line_size != 0);
    for_each_pci_dev(dev) {
        if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
            host_bridge = true;
            KT_EXPECT(t, dev->mmio_always_on);
        }
        if (dev->vendor == PCI_VENDOR_ID_INTEL && dev->device == 0x1237)
            natoma = true;
        if (dev->vendor == PCI_VENDOR_ID_INTEL && dev->device == PCI_DEVICE_ID_INTEL_82371SB_0) {
            piix3 = true;
            u8 dlc;
            pci_read_config_byte(dev, 0x82, &dlc);
            KT_EXPECT(t, dlc & 0x02); // passive release on
        }
        if (dev->vendor == PCI_VENDOR_ID_INTEL && dev->device == 0x7113)
            KT_EXPECT_EQ(t, dev->irq, 9u);
    }
    KT_EXPECT(t, host_bridge);
    KT_EXPECT_EQ(t, !!(pci_pci_problems & PCIPCI_NATOMA), natoma);
    KT_EXPECT_EQ(t, isa_dma_bridge_buggy, piix3 ? 1 : 0);
}

bool acpi_pm_is_registered()
{
    return clocksource_acpi_pm.list.next && !list_empty(&clocksource_acpi_pm.list);
}

void restore_acpi_pm(u64 (*read)(struct clocksource *), int rating)
{
    clocksource_acpi_pm.read = read;
    if (acpi_pm_is_registered())
        clocksource_change_rating(&clocksource_acpi_pm, rating);
    else
        clocksource_acpi_pm.rating = rating;
}

// The PIIX4 check takes revisions 0-2 only; the ICH4/ServerWorks check
// every revision; "acpi_pm_good" turns both off.
void pm_timer_checks(ktest *t)
{
    const bool good = strstr(saved_command_line, "acpi_pm_good") != nullptr;
    u64 (*const read)(struct clocksource *) = clocksource_acpi_pm.read;
    const int rating = clocksource_acpi_pm.rating;
    KT_EXPECT(t, read == acpi_pm_read);
    KT_EXPECT_EQ(t, rating, 200);

    struct pci_dev fake {};
    fake.vendor = PCI_VENDOR_ID_INTEL;
    fake.device = 0x7113;
    const struct {
        bool gray;
        u8 revision;
        bool slowed;
    } cases[] = {{false, 3, false}, {false, 0x10, false}, {false, 2, true}, {false, 0, true}, {true, 0x30, true}};
    for (const auto &c : cases) {
        fake.revision = c.revision;
        if (c.gray)
            acpi_pm_check_graylist(&fake);
        else
            acpi_pm_check_blacklist(&fake);
        const bool slowed = c.slowed && !good;
        KT_EXPECT(t, (clocksource_acpi_pm.read == acpi_pm_read_verified) == slowed);
        KT_EXPECT_EQ(t, clocksource_acpi_pm.rating, slowed ? 120 : 200);
        if (clocksource_acpi_pm.read != read || clocksource_acpi_pm.rating != rating)
            restore_acpi_pm(read, rating);
    }
}

} // namespace

KTEST_SUITE(pci_quirks, KTEST_CASE(table_sections), KTEST_CASE(boot_functions), KTEST_CASE(pm_timer_checks));
