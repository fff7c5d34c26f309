// /sys/firmware/acpi and the SCI on the machine's own firmware (pc, or
// q35 under "ktest.q35"): every table file holds the kit's table byte for
// byte; the interrupt counter files read, enable, disable, clear and set a
// GPE the suite gives a handler; and, under "ktest.acpi_powerdown", QEMU's
// power button with no driver bound: one SCI, counted in ff_pwr_btn and
// sci, the event disabled, and the SCI's line quiet afterwards; and the
// SCI's removal freeing the line its installation requested.
#include <tovix/acpi.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/timer.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../fs/sysfs_mount.h"

namespace {

constexpr size_t BUF = 64 * 1024;

void table_files_hold_the_tables(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    KT_EXPECT(t, buf != nullptr);
    if (!buf)
        return;
    const char *const names[] = {"DSDT", "FACP", "APIC"};
    for (const char *name : names) {
        acpi_table_header *table = nullptr;
        KT_EXPECT_EQ(t, acpi_get_table(name, 0, &table), AE_OK);
        if (!table)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "firmware/acpi/tables/%s", name);
        umode_t mode = 0;
        ssize_t n = sys.read(path, buf, BUF, &mode);
        KT_EXPECT_EQ(t, n, (ssize_t)table->length);
        KT_EXPECT_EQ(t, mode, (umode_t)0400);
        if (n == (ssize_t)table->length && memcmp(buf, table, table->length))
            ktest_fail(t, __FILE__, __LINE__, "%s differs from the firmware's table", name);
        acpi_put_table(table);
    }
    KT_EXPECT(t, sys.exists("firmware/acpi/tables/dynamic"));
    KT_EXPECT(t, !sys.exists("firmware/acpi/tables/DSDT1"));
    KT_EXPECT(t, sys.read("firmware/acpi/pm_profile", buf, BUF) > 0);
    KT_EXPECT(t, sys.exists("firmware/acpi/hotplug/force_remove"));
    kfree(buf);
}

u32 test_gpe_calls;
u32 test_gpe_handler(acpi_handle, u32, void *)
{
    test_gpe_calls++;
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

// The counter file's text without its leading blanks.
const char *trimmed(char *buf)
{
    size_t n = strlen(buf);
    if (n && buf[n - 1] == '\n')
        buf[n - 1] = 0;
    while (*buf == ' ')
        buf++;
    return buf;
}

void gpe_counter_files(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    KT_EXPECT(t, acpi_current_gpe_count >= 16);
    const char *const fixed[] = {"sci", "sci_not", "gpe_all", "error", "ff_pmtimer", "ff_gbl_lock",
                                 "ff_pwr_btn", "ff_slp_btn", "ff_rt_clk", "gpe00"};
    char path[64], buf[64];
    for (const char *f : fixed) {
        snprintf(path, sizeof(path), "firmware/acpi/interrupts/%s", f);
        KT_EXPECT(t, sys.exists(path));
    }
    // The last GPE of the block: no firmware method on either machine.
    u32 gpe = acpi_current_gpe_count - 1;
    snprintf(path, sizeof(path), "firmware/acpi/interrupts/gpe%02X", gpe);
    KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
    KT_EXPECT(t, !strcmp(trimmed(buf), "0   invalid"));
    KT_EXPECT_EQ(t, sys.write(path, "enable\n"), (ssize_t)-EINVAL);

    KT_EXPECT_EQ(t, acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, test_gpe_handler, nullptr),
                 AE_OK);
    sys.read(path, buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "0   disabled"));
    KT_EXPECT_EQ(t, sys.write(path, "enable\n"), (ssize_t)7);
    sys.read(path, buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "0   enabled"));
    acpi_event_status st = 0;
    KT_EXPECT_EQ(t, acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KT_EXPECT(t, st & ACPI_EVENT_FLAG_ENABLE_SET);
    // A number sets the count and leaves the GPE as it was.
    KT_EXPECT_EQ(t, sys.write(path, "5"), (ssize_t)1);
    sys.read(path, buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "5   enabled"));
    KT_EXPECT_EQ(t, sys.write(path, "clear\n"), (ssize_t)6);
    KT_EXPECT_EQ(t, sys.write(path, "disable\n"), (ssize_t)8);
    sys.read(path, buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "5   disabled"));
    KT_EXPECT_EQ(t, acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
    KT_EXPECT(t, !(st & ACPI_EVENT_FLAG_ENABLE_SET));
    KT_EXPECT_EQ(t, sys.write(path, "bogus"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(t, acpi_remove_gpe_handler(nullptr, gpe, test_gpe_handler), AE_OK);
    KT_EXPECT_EQ(t, sys.write("firmware/acpi/interrupts/gpe_all", "disable\n"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(t, test_gpe_calls, 0u);
}

// Reads a counter file's number.
long counter(sysfs_mount &sys, const char *name)
{
    char path[64], buf[64];
    snprintf(path, sizeof(path), "firmware/acpi/interrupts/%s", name);
    if (sys.read(path, buf, sizeof(buf)) <= 0)
        return -1;
    return simple_strtol(trimmed(buf), nullptr, 10);
}

void power_button_without_driver(ktest *t)
{
    acpi_event_status st = 0;
    KT_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st), AE_OK);
    if (!ktest_cmdline_has("ktest.acpi_powerdown")) {
        // Armed at start-up although nobody handles it yet.
        KT_EXPECT(t, st & ACPI_EVENT_FLAG_ENABLE_SET);
        KT_EXPECT(t, !(st & ACPI_EVENT_FLAG_HAS_HANDLER));
        return;
    }
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    unsigned int irq = acpi_gsi_to_irq_number(acpi_gbl_FADT.sci_interrupt);
    unsigned int before = kstat_irqs(irq);
    pr_info("ktest acpi_events: waiting for system_powerdown\n");
    // Generous: the emulator may be slow to deliver.
    for (int i = 0; i < 1200 && !acpi_fixed_event_count[ACPI_EVENT_POWER_BUTTON]; i++)
        msleep(100);
    KT_EXPECT_EQ(t, counter(sys, "ff_pwr_btn"), 1L);
    KT_EXPECT_EQ(t, counter(sys, "sci"), 1L);
    KT_EXPECT_EQ(t, counter(sys, "sci_not"), 0L);
    char buf[64];
    sys.read("firmware/acpi/interrupts/ff_pwr_btn", buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "1   invalid"));
    KT_EXPECT_EQ(t, acpi_get_event_status(ACPI_EVENT_POWER_BUTTON, &st), AE_OK);
    KT_EXPECT(t, !(st & ACPI_EVENT_FLAG_ENABLE_SET));
    KT_EXPECT(t, !(st & ACPI_EVENT_FLAG_STATUS_SET));
    // A storm would have counted thousands by now.
    msleep(1000);
    KT_EXPECT_EQ(t, kstat_irqs(irq) - before, 1u);
    KT_EXPECT_EQ(t, counter(sys, "sci"), 1L);
}

// Under "ktest.acpi_hotplug" (pc): QEMU's PCI hot plug raises GPE 1,
// whose firmware method _E01 runs through the kit's deferred work; the
// GPE's counter file counts it and the GPE is enabled again afterwards.
void firmware_gpe_method_runs(ktest *t)
{
    if (!ktest_cmdline_has("ktest.acpi_hotplug"))
        return;
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char buf[64];
    sys.read("firmware/acpi/interrupts/gpe01", buf, sizeof(buf));
    KT_EXPECT(t, !strcmp(trimmed(buf), "0   enabled"));
    pr_info("ktest acpi_events: waiting for device_add\n");
    for (int i = 0; i < 1200 && counter(sys, "gpe01") < 1; i++)
        msleep(100);
    KT_EXPECT_EQ(t, counter(sys, "gpe01"), 1L);
    KT_EXPECT(t, counter(sys, "gpe_all") >= 1);
    KT_EXPECT(t, counter(sys, "sci") >= 1);
    // The method ran and the GPE came back on.
    acpi_os_wait_events_complete();
    acpi_event_status st = 0;
    KT_EXPECT_EQ(t, acpi_get_gpe_status(nullptr, 1, &st), AE_OK);
    KT_EXPECT(t, st & ACPI_EVENT_FLAG_ENABLE_SET);
    KT_EXPECT(t, !(st & ACPI_EVENT_FLAG_STATUS_SET));
}

u32 stand_in_sci(void *) { return ACPI_INTERRUPT_HANDLED; }

// An SCI whose GSI is not its IRQ number: removal frees the IRQ that
// installation requested, not the line numbered like the GSI.  GSI 0 is
// such a one on these machines (no ISA IRQ routes to it, so it maps past
// the legacy numbers).  The kit's own SCI is taken down for the case and
// put back after it.
void sci_removal_frees_the_requested_line(ktest *t)
{
    const u32 real_gsi = acpi_gbl_FADT.sci_interrupt;
    const unsigned int irq = acpi_gsi_to_irq_number(0);
    KT_EXPECT(t, irq != 0);
    if (irq == 0)
        return;
    bool made = false;
    if (!irq_to_desc(irq)) {
        KT_EXPECT_EQ(t, irq_alloc_desc_at(irq, -1), (int)irq);
        if (!irq_to_desc(irq))
            return;
        irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
        made = true;
    }
    struct irqaction *timer_action = irq_to_desc(0) ? irq_to_desc(0)->action : nullptr;

    KT_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(real_gsi, acpi_ev_sci_handler), AE_OK);
    acpi_gbl_FADT.sci_interrupt = 0;
    KT_EXPECT_EQ(t, acpi_os_install_interrupt_handler(0, stand_in_sci, nullptr), AE_OK);
    struct irq_desc *desc = irq_to_desc(irq);
    KT_EXPECT(t, desc->action != nullptr);
    KT_EXPECT_EQ(t, acpi_os_remove_interrupt_handler(0, stand_in_sci), AE_OK);
    // The requested line is free again, and IRQ 0 (the number of the
    // GSI's ISA alias) kept what it had.
    KT_EXPECT(t, desc->action == nullptr);
    KT_EXPECT(t, (irq_to_desc(0) ? irq_to_desc(0)->action : nullptr) == timer_action);
    if (desc->action)
        free_irq(irq, desc->action->dev_id);

    acpi_gbl_FADT.sci_interrupt = real_gsi;
    KT_EXPECT_EQ(t, acpi_os_install_interrupt_handler(real_gsi, acpi_ev_sci_handler, nullptr), AE_OK);
    KT_EXPECT(t, irq_to_desc(acpi_gsi_to_irq_number(real_gsi))->action != nullptr);
    if (made)
        irq_free_desc(irq);
}

} // namespace

KTEST_SUITE(acpi_events, KTEST_CASE(table_files_hold_the_tables), KTEST_CASE(gpe_counter_files),
            KTEST_CASE(power_button_without_driver), KTEST_CASE(firmware_gpe_method_runs),
            KTEST_CASE(sci_removal_frees_the_requested_line));
