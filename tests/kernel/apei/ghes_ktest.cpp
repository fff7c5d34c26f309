// Generic hardware error sources against a generated HEST with a polled
// source and an NMI source (tools/aml/apei_tables.cpp): these suites play
// firmware.  They write a status block into the reserved window, point
// the source's register at it, and wait for the driver to print,
// de-duplicate and clear it.  Polled: a block longer than the source
// allows is refused and cleared unprinted; memory errors that ask for it
// reach the memory-failure queue.  NMI ("apei_ghes_nmi", with QEMU's
// monitor sending each NMI when the suite asks): the block is printed once
// from the IRQ work, the same block again is only cleared, and an NMI
// with nothing pending is left to the others.  The boot gives the window
// with memmap= and the table with -acpitable.
#include <tovix/acpi/apei.h>
#include <tovix/acpi/ghes.h>
#include <tovix/gfp.h>
#include <tovix/io.h>
#include <tovix/irq_work.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/nmi.h>

#include "../capture.h"
#include "../time/sysctl_file.h"

namespace {

acpi_hest_generic *found;
u8 wanted_notify;

int find_source(acpi_hest_header *h, void *)
{
    if (h->type != ACPI_HEST_TYPE_GENERIC_ERROR)
        return 0;
    auto *g = reinterpret_cast<acpi_hest_generic *>(h);
    if (g->notify.type == wanted_notify)
        found = g;
    return 0;
}

// The window: registers at its start, the polled source's status block
// one page on, the NMI source's three.
struct window {
    u64 *reg = nullptr;
    u8 *block = nullptr;
    u64 block_phys = 0;

    bool map(ktest *t, u8 notify = ACPI_HEST_NOTIFY_POLLED)
    {
        found = nullptr;
        wanted_notify = notify;
        KT_EXPECT_EQ(t, apei_hest_parse(find_source, nullptr), 0);
        if (!found) {
            ktest_fail(t, __FILE__, __LINE__, "no generic source notified by type %u in the HEST", notify);
            return false;
        }
        const u64 reg_phys = found->error_status_address.address;
        const u64 window_phys = reg_phys & ~(u64)(PAGE_SIZE - 1);
        block_phys = window_phys + (notify == ACPI_HEST_NOTIFY_NMI ? 3 : 1) * PAGE_SIZE;
        reg = static_cast<u64 *>((void *)ioremap_cache((resource_size_t)reg_phys, 8));
        block = static_cast<u8 *>((void *)ioremap_cache((resource_size_t)block_phys, PAGE_SIZE));
        KT_EXPECT(t, reg && block);
        return reg && block;
    }
    ~window()
    {
        if (reg)
            iounmap(reg);
        if (block)
            iounmap(block);
    }

    auto *status() { return reinterpret_cast<volatile acpi_generic_status *>(block); }

    // Reports the block, then waits for the driver to clear it: a few
    // poll intervals normally, far longer allowed for a loaded host.
    bool report_and_wait(ktest *t)
    {
        *reg = block_phys;
        for (int i = 0; i < 6000 && status()->block_status; i++)
            msleep(10);
        KT_EXPECT_EQ(t, status()->block_status, 0);
        return status()->block_status == 0;
    }
};

// Up to ten minutes of guest time in 10 ms sleeps: only a driver that
// never gets there fails.
template <typename Pred> bool wait_until(Pred pred)
{
    for (int i = 0; i < 60000; i++) {
        if (pred())
            return true;
        msleep(10);
    }
    return pred();
}

// A corrected memory error at a fixed address.
u32 fill_memory_error(u8 *block, const char *fru = "DIMM_A1")
{
    memset(block, 0, PAGE_SIZE);
    auto *st = reinterpret_cast<acpi_generic_status *>(block);
    auto *gdata = reinterpret_cast<acpi_generic_data *>(st + 1);
    auto *mem = reinterpret_cast<cper_sec_mem_err *>(gdata + 1);
    const guid_le mem_type = CPER_SEC_PLATFORM_MEM;
    memcpy(gdata->section_type, mem_type.b, 16);
    gdata->error_severity = CPER_SEV_CORRECTED;
    gdata->error_data_length = sizeof(*mem);
    gdata->validation_bits = ACPI_HEST_GEN_VALID_FRU_STRING;
    memcpy(gdata->fru_text, fru, strlen(fru));
    mem->validation_bits = CPER_MEM_VALID_PA | CPER_MEM_VALID_ERROR_TYPE;
    mem->physical_addr = 0x01234000;
    mem->error_type = 2;
    st->data_length = sizeof(*gdata) + sizeof(*mem);
    st->error_severity = CPER_SEV_CORRECTED;
    st->block_status = 1;
    return sizeof(*st) + st->data_length;
}

void polled_block_is_printed_once_and_cleared(ktest *t)
{
    window w;
    if (!w.map(t))
        return;
    {
        ktest_util::capture cap;
        fill_memory_error(w.block);
        w.report_and_wait(t);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 1\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]: It has been corrected by h/w and requires no further action\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  Error 0, type: corrected\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  fru_text: DIMM_A1\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  section_type: memory error\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:   physical_address: 0x0000000001234000\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:   error_type: 2, single-bit ECC\n"));
    }
    // The same block again within 10 s: cleared, not printed.
    {
        ktest_util::capture cap;
        fill_memory_error(w.block);
        w.report_and_wait(t);
        KT_EXPECT(t, !strstr(cap.finish(), "Hardware error from APEI"));
    }
    *w.reg = 0;
}

void overlong_block_is_refused_and_cleared(ktest *t)
{
    window w;
    if (!w.map(t))
        return;
    ktest_util::capture cap;
    fill_memory_error(w.block);
    // Raw data claimed past the source's block length.
    w.status()->raw_data_offset = 0x100;
    w.status()->raw_data_length = found->error_block_length;
    w.report_and_wait(t);
    const char *text = cap.finish();
    KT_EXPECT(t, strstr(text, "[Firmware Warn]: GHES: Failed to read error status block!\n"));
    KT_EXPECT(t, !strstr(text, "Hardware error from APEI"));
    *w.reg = 0;
}

// A memory error the driver hands to the memory-failure queue: a
// recoverable one for recovery, a corrected one past its threshold (entry
// flag bit 3) for soft off-lining, a corrected one below it not at all.
// The page is one of ours, marked poisoned beforehand, so that both paths
// only say so.
void memory_errors_reach_the_failure_queue(ktest *t)
{
    window w;
    if (!w.map(t))
        return;
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    SetPageHWPoison(page);
    const unsigned long pfn = page_to_pfn(page);
    char recovered[64], offlined[64];
    snprintf(recovered, sizeof(recovered), "MCE %#lx: already hardware poisoned", pfn);
    snprintf(offlined, sizeof(offlined), "soft offline: %#lx page already poisoned", pfn);
    struct {
        int block_sev, entry_sev;
        u8 entry_flags;
        bool recovery, soft_offline;
    } rows[] = {
        {CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE, 0, true, false},
        {CPER_SEV_CORRECTED, CPER_SEV_CORRECTED, 0x08, false, true},
        {CPER_SEV_CORRECTED, CPER_SEV_CORRECTED, 0, false, false},
    };
    for (const auto &row : rows) {
        ktest_util::capture cap;
        fill_memory_error(w.block, "DIMM_C3");
        auto *st = reinterpret_cast<acpi_generic_status *>(w.block);
        auto *gdata = reinterpret_cast<acpi_generic_data *>(st + 1);
        auto *mem = reinterpret_cast<cper_sec_mem_err *>(gdata + 1);
        st->error_severity = (u32)row.block_sev;
        gdata->error_severity = (u32)row.entry_sev;
        gdata->flags = row.entry_flags;
        mem->physical_addr = (u64)pfn << PAGE_SHIFT;
        w.report_and_wait(t);
        // The queue's work item runs on the system work queue.
        flush_scheduled_work();
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, strstr(text, recovered) != nullptr, row.recovery);
        KT_EXPECT_EQ(t, strstr(text, offlined) != nullptr, row.soft_offline);
    }
    *w.reg = 0;
    ClearPageHWPoison(page);
    __free_page(page);
}

// ---- notified by NMI

// True when no CPU has IRQ work queued.  Asked on each CPU in a call with
// interrupts off: IRQ work runs there with interrupts off too, so an item
// taken off the queue has also finished.
bool irq_work_idle_everywhere()
{
    bool busy = false;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        smp_call_function_single(
            (int)cpu, [](void *b) {
                if (irq_work_needs_cpu())
                    *static_cast<bool *>(b) = true;
            },
            &busy, 1);
    }
    return !busy;
}

// Asks the runner for QEMU's monitor NMI number n, then waits until the
// NMI came and went and the IRQ work it queued has run: the block is
// cleared (or, with nothing pending, the NMI was counted as nobody's) and
// no CPU has IRQ work left.
bool nmi_from_monitor(ktest *t, int n, bool (*done)())
{
    pr_info("ktest: apei_ghes_nmi: waiting for NMI %d\n", n);
    const bool ok = wait_until([done] { return done() && irq_work_idle_everywhere(); });
    KT_EXPECT(t, ok);
    return ok;
}

window *nmi_window;
unsigned int unknown_before;

unsigned int unknown_nmis()
{
    unsigned int n = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        n += per_cpu(nmi_stats, cpu).unknown;
    return n;
}

void nmi_block_is_printed_once_and_cleared(ktest *t)
{
    window w;
    if (!w.map(t, ACPI_HEST_NOTIFY_NMI))
        return;
    nmi_window = &w;
    const char *const line = "[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 2\n";
    {
        ktest_util::capture cap;
        fill_memory_error(w.block, "DIMM_B2");
        *w.reg = w.block_phys;
        nmi_from_monitor(t, 1, [] { return nmi_window->status()->block_status == 0; });
        const char *text = cap.finish();
        KT_EXPECT_EQ(t, ktest_util::count_of(text, line), 1);
        KT_EXPECT(t, strstr(text, "[Hardware Error]:  fru_text: DIMM_B2\n"));
        KT_EXPECT(t, strstr(text, "[Hardware Error]:   physical_address: 0x0000000001234000\n"));
        KT_EXPECT(t, !strstr(text, "NMI received for unknown reason"));
    }
    // The same block again within 10 s: cleared, not printed.
    {
        ktest_util::capture cap;
        fill_memory_error(w.block, "DIMM_B2");
        nmi_from_monitor(t, 2, [] { return nmi_window->status()->block_status == 0; });
        const char *text = cap.finish();
        KT_EXPECT(t, !strstr(text, "Hardware error from APEI"));
        KT_EXPECT(t, !strstr(text, "NMI received for unknown reason"));
    }
    // Nothing pending: not the driver's NMI.
    {
        ktest_util::capture cap;
        *w.reg = 0;
        unknown_before = unknown_nmis();
        nmi_from_monitor(t, 3, [] { return unknown_nmis() != unknown_before; });
        KT_EXPECT_EQ(t, unknown_nmis() - unknown_before, 1u);
        KT_EXPECT(t, !strstr(cap.finish(), "Hardware error from APEI"));
    }
    nmi_window = nullptr;
}

} // namespace

KTEST_SUITE(apei_ghes, KTEST_CASE(polled_block_is_printed_once_and_cleared),
            KTEST_CASE(overlong_block_is_refused_and_cleared));
// The NMI boot also checks what the polled source hands on: that prints
// more blocks than the boot of "apei_ghes" allows, and comes after the NMI
// case, whose block would otherwise meet the print limits used up.
KTEST_SUITE(apei_ghes_nmi, KTEST_CASE(nmi_block_is_printed_once_and_cleared),
            KTEST_CASE(memory_errors_reach_the_failure_queue));
