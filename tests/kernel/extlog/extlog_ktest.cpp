// The extended error log on a generated SSDT (tools/aml/gen_extlog_ssdt.cpp)
// whose \_SB._DSM names a directory in a memory window kept with memmap=.
// The suite plays firmware: at boot the window is empty, so the start-up
// found nothing to parse; the suite writes a directory and an error block,
// starts the log again and feeds machine-check records to the log.  A
// record whose bank has a pending block is printed and consumed; one whose
// block was already taken, or whose index lies past the directory, goes on
// to /dev/mcelog's log.  The boot's option stands in for MCG_CAP bit 26.
// The same boot carries the generated HEST of the APEI boots: a memory
// error its polled source reports becomes a bank-1 record in the log.
#include <initializer_list>

#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>
#include <tovix/acpi/ghes.h>
#include <tovix/delay.h>
#include <tovix/edac.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>

#include "../../../drivers/acpi/acpi_extlog.h"
#include "../capture.h"

namespace {

constexpr u64 WINDOW = 0x0E000000;
constexpr u64 ELOG = WINDOW + 0x1000;
constexpr u32 ENTRIES = 10;

u32 log_next() { return __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE); }

void log_record(u8 bank)
{
    struct mce m;
    memset(&m, 0, sizeof(m));
    m.bank = bank;
    m.status = MCI_STATUS_VAL | MCI_STATUS_EN | 0x9f;
    m.extcpu = 0;
    mce_log(&m);
}

void records_consumed_printed_and_left(ktest *t)
{
    auto *win = static_cast<u8 *>((void *)ioremap_cache((resource_size_t)WINDOW, 0x4000));
    KT_EXPECT(t, win != nullptr);
    if (!win)
        return;
    memset(win, 0, 0x4000);
    auto *head = reinterpret_cast<extlog_l1_head *>(win);
    head->total_len = EXTLOG_L1_HEAD_SIZE + ENTRIES * 8;
    head->elog_base = ELOG;
    head->elog_len = 0x2000;
    head->entries = ENTRIES;
    auto *entry = reinterpret_cast<u64 *>(win + EXTLOG_L1_HEAD_SIZE);
    entry[1] = EXTLOG_ENTRY_VALID | ELOG; // APIC ID 0, bank 1
    auto *blk = reinterpret_cast<acpi_generic_status *>(win + 0x1000);
    blk->block_status = 1;
    blk->error_severity = CPER_SEV_CORRECTED;

    const int edac_before = edac_report_status;
    {
        // Reporting forced on through EDAC keeps the log off, whatever
        // firmware offers, and touches nothing.
        ktest_util::capture cap;
        edac_report_status = EDAC_REPORTING_FORCE;
        KT_EXPECT_EQ(t, extlog_init(), -EPERM);
        KT_EXPECT(t, strstr(cap.finish(), "Not loading eMCA, error reporting force-enabled through EDAC.\n"));
        KT_EXPECT_EQ(t, edac_report_status, EDAC_REPORTING_FORCE);
        KT_EXPECT_EQ(t, head->flags & 1, 0);
        edac_report_status = edac_before;
    }
    KT_EXPECT_EQ(t, extlog_init(), 0);
    KT_EXPECT_EQ(t, edac_report_status, EDAC_REPORTING_DISABLED);
    KT_EXPECT_EQ(t, head->flags & 1, 1);

    {
        ktest_util::capture cap;
        const u32 before = log_next();
        log_record(1);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "{1}Hardware error detected on CPU0\n"));
        KT_EXPECT(t, strstr(text, "{1}It has been corrected by h/w and requires no further action\n"));
        KT_EXPECT_EQ(t, blk->block_status, 0);
        KT_EXPECT_EQ(t, log_next(), before);
    }
    // The block is taken, and bank 12 of APIC ID 0 lies past the
    // directory's ten entries: both records reach the log unprinted.
    for (u8 bank : {(u8)1, (u8)12}) {
        ktest_util::capture cap;
        const u32 before = log_next();
        log_record(bank);
        KT_EXPECT(t, !strstr(cap.finish(), "Hardware error detected"));
        KT_EXPECT_EQ(t, log_next(), before + 1);
    }

    extlog_exit();
    KT_EXPECT_EQ(t, edac_report_status, edac_before);
    KT_EXPECT_EQ(t, head->flags & 1, 0);
    iounmap(win);
}

acpi_hest_generic *polled;

int find_polled(acpi_hest_header *h, void *)
{
    auto *g = reinterpret_cast<acpi_hest_generic *>(h);
    if (h->type == ACPI_HEST_TYPE_GENERIC_ERROR && g->notify.type == ACPI_HEST_NOTIFY_POLLED)
        polled = g;
    return 0;
}

void hest_memory_error_reaches_the_log(ktest *t)
{
    KT_EXPECT_EQ(t, apei_hest_parse(find_polled, nullptr), 0);
    if (!polled) {
        ktest_fail(t, __FILE__, __LINE__, "no polled generic source in the HEST");
        return;
    }
    // Registers at the window's start, the polled source's block one page on.
    const u64 reg_phys = polled->error_status_address.address;
    const u64 block_phys = (reg_phys & ~(u64)(PAGE_SIZE - 1)) + PAGE_SIZE;
    auto *reg = static_cast<u64 *>((void *)ioremap_cache((resource_size_t)reg_phys, 8));
    auto *block = static_cast<u8 *>((void *)ioremap_cache((resource_size_t)block_phys, PAGE_SIZE));
    KT_EXPECT(t, reg && block);
    if (reg && block) {
        memset(block, 0, PAGE_SIZE);
        auto *st = reinterpret_cast<acpi_generic_status *>(block);
        auto *gdata = reinterpret_cast<acpi_generic_data *>(st + 1);
        auto *mem = reinterpret_cast<cper_sec_mem_err *>(gdata + 1);
        const guid_le mem_type = CPER_SEC_PLATFORM_MEM;
        memcpy(gdata->section_type, mem_type.b, 16);
        gdata->error_severity = CPER_SEV_CORRECTED;
        gdata->error_data_length = sizeof(*mem);
        mem->validation_bits = CPER_MEM_VALID_PA;
        mem->physical_addr = 0x01234000;
        st->data_length = sizeof(*gdata) + sizeof(*mem);
        st->error_severity = CPER_SEV_CORRECTED;
        const u32 before = log_next();
        st->block_status = 1;
        *reg = block_phys;
        // Waits for the poll: up to ten minutes of guest time, so only a
        // driver that never gets there fails.
        for (int i = 0; i < 60000 && log_next() == before; i++)
            msleep(10);
        KT_EXPECT_EQ(t, log_next(), before + 1);
        if (log_next() == before + 1) {
            const struct mce &m = mcelog.entry[before];
            KT_EXPECT_EQ(t, m.bank, 1);
            KT_EXPECT_EQ(t, m.status, MCI_STATUS_VAL | MCI_STATUS_EN | MCI_STATUS_ADDRV | 0x9f);
            KT_EXPECT_EQ(t, m.addr, 0x01234000);
        }
        *reg = 0;
    }
    if (reg)
        iounmap(reg);
    if (block)
        iounmap(block);
}

} // namespace

KTEST_SUITE(xcpu_extlog, KTEST_CASE(records_consumed_printed_and_left),
            KTEST_CASE(hest_memory_error_reaches_the_log));
