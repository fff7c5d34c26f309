// Physical memory for the ACPI table manager in host tests: a handful of
// regions, each an exact-size heap buffer, so a read past a region's end
// is an AddressSanitizer report and a mapping that does not fit inside
// one region fails, as a table running past the memory it lies in must.
// Every mapping must be given back with the size it was taken with; the
// fixture checks that after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/acpi/acpi_tables.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_fake_memory {

struct region {
    acpi_physical_address base;
    std::vector<u8> bytes;
};

inline std::vector<std::unique_ptr<region>> g_regions;
inline std::map<void *, u32> g_live; // mapping -> size
inline int g_bad_unmaps;
// What the platform names as the root pointer (0: none, scan for it).
inline acpi_physical_address g_root_pointer;

inline void *host_map(acpi_physical_address phys, u32 size)
{
    for (auto &r : g_regions) {
        if (phys >= r->base && (u64)phys + size <= (u64)r->base + r->bytes.size()) {
            // Two live mappings of one address would share a g_live slot
            // and hide a leak.
            void *p = r->bytes.data() + (phys - r->base);
            if (g_live.count(p))
                ADD_FAILURE() << "address mapped twice without an unmap: 0x" << std::hex << phys;
            g_live[p] = size;
            return p;
        }
    }
    return nullptr;
}

inline void host_unmap(void *virt, u32 size)
{
    auto it = g_live.find(virt);
    if (it == g_live.end() || it->second != size)
        g_bad_unmaps++;
    else
        g_live.erase(it);
}

inline acpi_physical_address host_root_pointer() { return g_root_pointer; }

inline const acpi_table_mem_ops host_ops = {host_map, host_unmap, host_root_pointer};

// The byte at physical address a, or nullptr outside every region.
inline u8 *phys(acpi_physical_address a)
{
    for (auto &r : g_regions)
        if (a >= r->base && a - r->base < r->bytes.size())
            return r->bytes.data() + (a - r->base);
    return nullptr;
}

inline std::string hex8(u32 v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08X", v);
    return b;
}

// The wide register blocks of a revision-1 FADT laid out as QEMU's pc
// machine has it (PM1 event 0x600, PM1 control 0x604, PM timer 0x608,
// GPE0 0xAFE0, nothing else), once widened from the legacy fields: I/O
// blocks with no access width, the absent ones empty.
inline void expect_qemu_legacy_blocks(const acpi_table_fadt &f)
{
    const struct {
        const char *name;
        const acpi_generic_address &gas;
        u64 address;
        u8 bits;
    } blocks[] = {
        {"PM1a event", f.xpm1a_event_block, 0x600, 32},
        {"PM1a control", f.xpm1a_control_block, 0x604, 16},
        {"PM timer", f.xpm_timer_block, 0x608, 32},
        {"GPE0", f.xgpe0_block, 0xAFE0, 32},
        {"PM1b event", f.xpm1b_event_block, 0, 0},
        {"PM1b control", f.xpm1b_control_block, 0, 0},
        {"PM2 control", f.xpm2_control_block, 0, 0},
        {"GPE1", f.xgpe1_block, 0, 0},
    };
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.gas.address, b.address);
        EXPECT_EQ(b.gas.bit_width, b.bits);
        EXPECT_EQ(b.gas.space_id, b.address ? ACPI_ADR_SPACE_SYSTEM_IO : 0);
        EXPECT_EQ(b.gas.access_width, 0);
    }
}

// Installs the fake memory before each test (tests that loop over cases
// call SetUp and TearDown around each one) and checks afterwards that
// every mapping was given back.
class fake_memory_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_printk_log().clear();
        g_live.clear();
        g_bad_unmaps = 0;
        g_root_pointer = 0;
        acpi_tables_set_mem_ops(&host_ops);
        acpi_tables_reset();
        acpi_gbl_verify_table_checksum = 1;
    }
    void TearDown() override
    {
        EXPECT_TRUE(g_live.empty()) << g_live.size() << " mappings never given back";
        EXPECT_EQ(g_bad_unmaps, 0) << "unmaps of something not mapped, or with another size";
        acpi_tables_reset();
        acpi_gbl_verify_table_checksum = 1;
        g_regions.clear();
    }
    acpi_status init() { return acpi_initialize_tables(initial_, 128, 0); }
    static std::string log() { return host_printk_text(); }
    static bool logged(const std::string &s) { return host_printk_logged(s); }
    // Where the table the manager hands out lies, or 0 when it has none.
    static acpi_physical_address found(const char *sig, u32 instance = 0)
    {
        acpi_table_header *t = nullptr;
        if (acpi_get_table(sig, instance, &t) != AE_OK)
            return 0;
        acpi_physical_address at = 0;
        for (auto &r : g_regions)
            if ((u8 *)t >= r->bytes.data() && (u8 *)t < r->bytes.data() + r->bytes.size())
                at = r->base + (acpi_physical_address)((u8 *)t - r->bytes.data());
        EXPECT_EQ(memcmp(t->signature, sig, 4), 0);
        acpi_put_table(t);
        return at;
    }
    acpi_table_desc initial_[128];
};

} // namespace acpi_fake_memory
