// The extended log's lookup over a fake directory and error-log area: the
// firmware's index, entry and block address decide nothing on their own; an
// index past the table or a block outside the area is no entry, and a copy
// near the area's end stops there.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "acpi_extlog.h"

namespace {

constexpr u64 ELOG_PHYS = 0x7f000000;

struct firmware {
    std::vector<u64> entries;
    std::vector<u8> elog;
    extlog_area area{};

    firmware(u32 percpu, u32 nr_entries, u32 elog_size) : entries(nr_entries, 0), elog(elog_size + 64, 0xee)
    {
        std::fill(elog.begin(), elog.begin() + elog_size, 0);
        area.l1_entry_base = entries.data();
        area.l1_size = EXTLOG_L1_HEAD_SIZE + nr_entries * 8;
        area.l1_percpu_entry = percpu;
        area.elog_base = ELOG_PHYS;
        area.elog_size = elog_size;
        area.elog_addr = elog.data();
    }

    // A pending block at byte off of the area, listed at index idx.
    acpi_generic_status *block(u32 idx, u64 off, u32 data_length = 0, u32 sev = CPER_SEV_CORRECTED)
    {
        entries[idx] = EXTLOG_ENTRY_VALID | (ELOG_PHYS + off);
        auto *b = reinterpret_cast<acpi_generic_status *>(elog.data() + off);
        b->block_status = 1;
        b->data_length = data_length;
        b->error_severity = sev;
        return b;
    }
};

TEST(ExtlogLookup, FindsTheBlockOfApicIdAndBank)
{
    firmware fw(10, 40, 0x4000);
    acpi_generic_status *b = fw.block(2 * 10 + 3, 0x1000);
    u32 len = 0;
    EXPECT_EQ(extlog_find_block(&fw.area, 2, 3, &len), b);
    EXPECT_EQ(len, 4096u);
    // Neighbours of that entry have nothing.
    EXPECT_EQ(extlog_find_block(&fw.area, 2, 4, &len), nullptr);
    EXPECT_EQ(extlog_find_block(&fw.area, 3, 3, &len), nullptr);
}

TEST(ExtlogLookup, EntriesAndBlocksFirmwareGotWrongAreNoEntry)
{
    struct row {
        const char *what;
        u32 apicid, bank;
        u32 at;    // the table slot that holds a pending block
        u64 entry; // 0: a proper entry for a block at 0x100
        u32 block_status;
    } rows[] = {
        // ASan also catches a read of the slot past the table.
        {"index one past the table", 4, 0, 39, 0, 1},
        {"index far past the table", 1000, 9, 0, 0, 1},
        // 0x1999999a * 10 is 4 modulo 2^32: slot 4 is where a wrap lands.
        {"apic id times entries wraps 32 bits", 0x1999999a, 0, 4, 0, 1},
        {"bad apic id", 0xffffffff, 0, 0, 0, 1},
        {"valid bit clear", 0, 0, 0, ELOG_PHYS + 0x100, 1},
        {"block below the area", 0, 0, 0, EXTLOG_ENTRY_VALID | (ELOG_PHYS - 0x100), 1},
        {"block at the area's end", 0, 0, 0, EXTLOG_ENTRY_VALID | (ELOG_PHYS + 0x2000), 1},
        {"header crosses the area's end", 0, 0, 0, EXTLOG_ENTRY_VALID | (ELOG_PHYS + 0x2000 - 19), 1},
        {"block far above the area", 0, 0, 0, EXTLOG_ENTRY_VALID | (ELOG_PHYS + 0x100000000ull), 1},
        {"empty block", 0, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        firmware fw(10, 40, 0x2000);
        acpi_generic_status *b = fw.block(r.at, 0x100);
        b->block_status = r.block_status;
        if (r.entry)
            fw.entries[r.at] = r.entry;
        u32 len = 0;
        EXPECT_EQ(extlog_find_block(&fw.area, r.apicid, r.bank, &len), nullptr);
    }
}

TEST(ExtlogLookup, DirectoryShorterThanItsHeaderHasNoEntries)
{
    firmware fw(1, 1, 0x1000);
    fw.block(0, 0);
    u32 len = 0;
    for (u32 size : {0u, 63u, 64u, 71u}) {
        fw.area.l1_size = size;
        EXPECT_EQ(extlog_find_block(&fw.area, 0, 0, &len), nullptr) << size;
    }
    fw.area.l1_size = 72;
    EXPECT_NE(extlog_find_block(&fw.area, 0, 0, &len), nullptr);
}

TEST(ExtlogTake, CopyStopsAtTheAreasEndAndFreesTheSlot)
{
    struct row {
        u64 off;
        u32 data_length;
        u32 want_len, want_data_length;
    } rows[] = {
        {0x0, 100, 4096, 100},                // whole page inside, honest length
        {0x0, 0xfffffff0, 4096, 4096 - 20},   // length beyond the copy is cut
        {0x2000 - 64, 40, 64, 40},            // 64 bytes left, fits
        {0x2000 - 64, 4000, 64, 64 - 20},     // 64 bytes left, length cut
        {0x2000 - 20, 0, 20, 0},              // just the header
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.off);
        firmware fw(1, 1, 0x2000);
        acpi_generic_status *b = fw.block(0, r.off, r.data_length, CPER_SEV_FATAL);
        u32 len = 0;
        volatile acpi_generic_status *found = extlog_find_block(&fw.area, 0, 0, &len);
        ASSERT_EQ(found, b);
        EXPECT_EQ(len, r.want_len);
        std::vector<u8> buf(EXTLOG_BUF_SIZE, 0xaa);
        extlog_take_block(found, len, buf.data());
        EXPECT_EQ(b->block_status, 0u);
        auto *copy = reinterpret_cast<acpi_generic_status *>(buf.data());
        EXPECT_EQ(copy->block_status, 1u);
        EXPECT_EQ(copy->error_severity, (u32)CPER_SEV_FATAL);
        EXPECT_EQ(copy->data_length, r.want_data_length);
        // Nothing past the area (filled with 0xee) got into the buffer.
        for (u32 i = len; i < EXTLOG_BUF_SIZE; i++)
            ASSERT_EQ(buf[i], 0) << i;
        // Taken once: the slot is free for firmware again.
        EXPECT_EQ(extlog_find_block(&fw.area, 0, 0, &len), nullptr);
    }
}

} // namespace
