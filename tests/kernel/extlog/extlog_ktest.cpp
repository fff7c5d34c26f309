// The extended error log on a generated SSDT (tools/aml/gen_extlog_ssdt.cpp)
// whose \_SB._DSM names a directory in a memory window kept with memmap=.
// The suite plays firmware: at boot the window is empty, so the start-up
// found nothing to parse; the suite writes a directory and an error block,
// starts the log again and feeds machine-check records to the log.  A
// record whose bank has a pending block is printed and consumed; one whose
// block was already taken, or whose index lies past the directory, goes on
// to /dev/mcelog's log.  The boot's option stands in for MCG_CAP bit 26.
#include <tovix/acpi/cper.h>
#include <tovix/edac.h>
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

} // namespace

KTEST_SUITE(xcpu_extlog, KTEST_CASE(records_consumed_printed_and_left));
