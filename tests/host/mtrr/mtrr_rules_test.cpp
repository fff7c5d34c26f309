// The range registers' rules over states built here: the machine's own
// layout (default write-back, 2 mtrr_GiB at 2 mtrr_GiB uncachable, the fixed ranges
// of the first megabyte), overlapping and straddled registers, the AMD
// top-of-memory-2 range; the checks an add makes before it picks a
// register; and the encodings of the K6, Cyrix and Centaur registers.
#include <gtest/gtest.h>

#include <cstring>

#include <tovix/errno.h>
#include <tovix/x86/mtrr.h>

namespace mtrr_host_test {

using namespace mtrr_rules;

constexpr u64 mtrr_MiB = 1ull << 20, mtrr_GiB = 1ull << 30;

// A variable register as the firmware writes it, for a 36-bit width.
void mtrr_set_var(mtrr_state_type &st, unsigned i, u64 base, u64 size, u8 type)
{
    u64 mask = ~(size - 1) & ((1ull << 36) - 1);
    st.var_ranges[i].base_lo = (u32)(base & ~0xFFFull) | type;
    st.var_ranges[i].base_hi = (u32)(base >> 32);
    st.var_ranges[i].mask_lo = (u32)(mask & ~0xFFFull) | 0x800;
    st.var_ranges[i].mask_hi = (u32)(mask >> 32);
}

mtrr_state_type mtrr_blank(u8 def_type)
{
    mtrr_state_type st;
    memset(&st, 0, sizeof(st));
    st.enabled = MTRR_STATE_MTRR_ENABLED | MTRR_STATE_MTRR_FIXED_ENABLED;
    st.def_type = def_type;
    return st;
}

// The emulated machine's firmware layout.
mtrr_state_type mtrr_machine()
{
    mtrr_state_type st = mtrr_blank(MTRR_TYPE_WRBACK);
    st.have_fixed = 1;
    for (unsigned i = 0; i < 88; i++)
        st.fixed_ranges[i] = i < 8 + 8 ? MTRR_TYPE_WRBACK : i < 24 ? MTRR_TYPE_UNCACHABLE : MTRR_TYPE_WRPROT;
    // 0x80000..0x9FFFF are the first eight 16 KiB ranges: RAM up to 640K.
    mtrr_set_var(st, 0, 2 * mtrr_GiB, 2 * mtrr_GiB, MTRR_TYPE_UNCACHABLE);
    return st;
}

struct mtrr_lookup_case {
    const char *what;
    u64 start, end;
    u8 want;
};

TEST(MtrrLookup, MachineLayout)
{
    mtrr_state_type st = mtrr_machine();
    const mtrr_lookup_case cases[] = {
        {"RAM above 1 mtrr_MiB", 16 * mtrr_MiB, 17 * mtrr_MiB, MTRR_TYPE_WRBACK},
        {"RAM below 640K", 0x1000, 0x2000, MTRR_TYPE_WRBACK},
        {"the VGA hole", 0xA0000, 0xA1000, MTRR_TYPE_UNCACHABLE},
        {"the option ROMs", 0xC0000, 0xC1000, MTRR_TYPE_WRPROT},
        {"last fixed 4K range", 0xFF000, 0x100000, MTRR_TYPE_WRPROT},
        {"start below 1 mtrr_MiB takes the first byte's type", 0x9F000, 64 * mtrr_MiB, MTRR_TYPE_WRBACK},
        {"the PCI hole", 0xE0000000, 0xE0001000, MTRR_TYPE_UNCACHABLE},
        {"a range across 2 mtrr_GiB", 2 * mtrr_GiB - 0x1000, 2 * mtrr_GiB + 0x1000, MTRR_TYPE_UNCACHABLE},
        {"last page below 4 mtrr_GiB", 4 * mtrr_GiB - 0x1000, 4 * mtrr_GiB, MTRR_TYPE_UNCACHABLE},
        {"above 4 mtrr_GiB, default again", 4 * mtrr_GiB, 4 * mtrr_GiB + 0x1000, MTRR_TYPE_WRBACK},
    };
    for (const auto &c : cases)
        EXPECT_EQ(type_lookup(st, 8, 0, c.start, c.end), c.want) << c.what;
}

TEST(MtrrLookup, EnableBits)
{
    mtrr_state_type st = mtrr_machine();
    st.enabled = 0;
    EXPECT_EQ(type_lookup(st, 8, 0, 16 * mtrr_MiB, 17 * mtrr_MiB), MTRR_TYPE_INVALID);
    // Fixed ranges answer whatever the E bit; above 1 mtrr_MiB only the default.
    st.enabled = MTRR_STATE_MTRR_FIXED_ENABLED;
    st.def_type = MTRR_TYPE_UNCACHABLE;
    EXPECT_EQ(type_lookup(st, 8, 0, 0xC0000, 0xC1000), MTRR_TYPE_WRPROT);
    EXPECT_EQ(type_lookup(st, 8, 0, 3 * mtrr_GiB, 3 * mtrr_GiB + 0x1000), MTRR_TYPE_UNCACHABLE);
    EXPECT_EQ(type_lookup(st, 8, 0, 16 * mtrr_MiB, 17 * mtrr_MiB), MTRR_TYPE_UNCACHABLE);
}

// Default uncachable, 0..1 mtrr_GiB write-back, 0..256 mtrr_MiB also write-through,
// 512 mtrr_MiB..+4 KiB also write-combining: overlaps combine, straddles cut.
TEST(MtrrLookup, OverlapsAndStraddles)
{
    mtrr_state_type st = mtrr_blank(MTRR_TYPE_UNCACHABLE);
    mtrr_set_var(st, 0, 0, mtrr_GiB, MTRR_TYPE_WRBACK);
    mtrr_set_var(st, 1, 0, 256 * mtrr_MiB, MTRR_TYPE_WRTHROUGH);
    mtrr_set_var(st, 2, 512 * mtrr_MiB, 0x1000, MTRR_TYPE_WRCOMB);
    const mtrr_lookup_case cases[] = {
        {"write-back only", 300 * mtrr_MiB, 301 * mtrr_MiB, MTRR_TYPE_WRBACK},
        {"write-through over write-back", 100 * mtrr_MiB, 101 * mtrr_MiB, MTRR_TYPE_WRTHROUGH},
        {"straddling the write-through end", 200 * mtrr_MiB, 300 * mtrr_MiB, MTRR_TYPE_WRTHROUGH},
        {"across the write-back end into the default", mtrr_GiB - 0x1000, mtrr_GiB + 0x1000, MTRR_TYPE_UNCACHABLE},
        {"write-combining over write-back conflicts", 512 * mtrr_MiB, 512 * mtrr_MiB + 0x1000, MTRR_TYPE_UNCACHABLE},
        {"a range holding the write-combining page", 510 * mtrr_MiB, 514 * mtrr_MiB, MTRR_TYPE_UNCACHABLE},
        {"the default", 2 * mtrr_GiB, 2 * mtrr_GiB + 0x1000, MTRR_TYPE_UNCACHABLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(type_lookup(st, 8, 0, c.start, c.end), c.want) << c.what;
    // Registers past the count in use are not looked at.
    EXPECT_EQ(type_lookup(st, 1, 0, 100 * mtrr_MiB, 101 * mtrr_MiB), MTRR_TYPE_WRBACK);
}

TEST(MtrrLookup, TopOfMemory2)
{
    mtrr_state_type st = mtrr_blank(MTRR_TYPE_UNCACHABLE);
    mtrr_set_var(st, 0, 0, 2 * mtrr_GiB, MTRR_TYPE_WRBACK);
    const u64 tom2 = 8 * mtrr_GiB;
    EXPECT_EQ(type_lookup(st, 8, tom2, 5 * mtrr_GiB, 5 * mtrr_GiB + 0x1000), MTRR_TYPE_WRBACK);
    EXPECT_EQ(type_lookup(st, 8, tom2, 8 * mtrr_GiB, 8 * mtrr_GiB + 0x1000), MTRR_TYPE_UNCACHABLE);
    EXPECT_EQ(type_lookup(st, 8, tom2, 3 * mtrr_GiB, 3 * mtrr_GiB + 0x1000), MTRR_TYPE_UNCACHABLE);
    EXPECT_EQ(type_lookup(st, 8, 0, 5 * mtrr_GiB, 5 * mtrr_GiB + 0x1000), MTRR_TYPE_UNCACHABLE);
}

TEST(MtrrAdd, SizeAndAlignment)
{
    struct {
        unsigned long base, size;
        bool ok;
    } cases[] = {
        {0x80000, 0x80000, true}, {0, 1, true},         {0xE0000, 0x100, true}, {0xE0080, 0x100, false},
        {0xE0000, 0x180, false}, {0xE0000, 0x300, false}, {0x1, 0x1, true},     {0x2, 0x4, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pow2_aligned(c.base, c.size), c.ok) << std::hex << c.base << "+" << c.size;
}

// Registers in use (pages): 0 holds 0x10000+0x1000 write-back, 1 holds
// 0x20000+0x100 write-back, 2 holds 0x20200+0x100 write-back, 3 is free.
TEST(MtrrAdd, OverlapPlan)
{
    const unsigned long bases[] = {0x10000, 0x20000, 0x20200, 0};
    const unsigned long sizes[] = {0x1000, 0x100, 0x100, 0};
    const mtrr_type types[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, 0};
    struct {
        const char *what;
        unsigned long base, size;
        unsigned type;
        int want, replace, conflict;
        bool mismatch;
    } cases[] = {
        {"identical: the same register", 0x10000, 0x1000, MTRR_TYPE_WRBACK, 0, -1, -1, false},
        {"inside, same type: the same register", 0x10800, 0x100, MTRR_TYPE_WRBACK, 0, -1, -1, false},
        {"uncachable inside write-back: a new one", 0x10800, 0x100, MTRR_TYPE_UNCACHABLE, -1, -1, -1, false},
        {"write-through inside write-back: a new one", 0x10800, 0x100, MTRR_TYPE_WRTHROUGH, -1, -1, -1, false},
        {"write-combining inside write-back: mismatch", 0x10800, 0x100, MTRR_TYPE_WRCOMB, -EINVAL, -1, 0, true},
        {"encloses one of its type: replace it", 0xF000, 0x4000, MTRR_TYPE_WRBACK, -1, 0, -1, false},
        {"encloses two of its type", 0x20000, 0x400, MTRR_TYPE_WRBACK, -1, -2, -1, false},
        {"encloses, compatible type", 0x20000, 0x400, MTRR_TYPE_UNCACHABLE, -1, -1, -1, false},
        {"encloses, other type: overlap", 0x20000, 0x400, MTRR_TYPE_WRCOMB, -EINVAL, -1, 1, false},
        {"half over the end: overlap", 0x10800, 0x1000, MTRR_TYPE_WRBACK, -EINVAL, -1, 0, false},
        {"disjoint", 0x30000, 0x100, MTRR_TYPE_WRCOMB, -1, -1, -1, false},
        {"adjacent above", 0x11000, 0x1000, MTRR_TYPE_WRCOMB, -1, -1, -1, false},
    };
    for (const auto &c : cases) {
        int replace, conflict;
        bool mismatch;
        int got = add_plan(bases, sizes, types, 4, c.base, c.size, c.type, &replace, &conflict, &mismatch);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(replace, c.replace) << c.what;
        EXPECT_EQ(conflict, c.conflict) << c.what;
        EXPECT_EQ(mismatch, c.mismatch) << c.what;
    }
}

TEST(MtrrAdd, CompatibleTypes)
{
    EXPECT_TRUE(types_compatible(MTRR_TYPE_UNCACHABLE, MTRR_TYPE_WRCOMB));
    EXPECT_TRUE(types_compatible(MTRR_TYPE_WRPROT, MTRR_TYPE_UNCACHABLE));
    EXPECT_TRUE(types_compatible(MTRR_TYPE_WRTHROUGH, MTRR_TYPE_WRBACK));
    EXPECT_TRUE(types_compatible(MTRR_TYPE_WRBACK, MTRR_TYPE_WRTHROUGH));
    EXPECT_FALSE(types_compatible(MTRR_TYPE_WRCOMB, MTRR_TYPE_WRBACK));
    EXPECT_FALSE(types_compatible(MTRR_TYPE_WRPROT, MTRR_TYPE_WRBACK));
}

// The firmware's mask in pages; size_or_mask for 36 bits.
TEST(MtrrRegister, MaskToSize)
{
    const u64 size_or_mask = ~((1ull << 24) - 1);
    bool fixed;
    EXPECT_EQ(var_size_pages(0xF80000, size_or_mask, &fixed), 0x80000u);
    EXPECT_FALSE(fixed);
    // A mask that stops short of the width is extended and reported.
    EXPECT_EQ(var_size_pages(0x380000, size_or_mask, &fixed), 0x80000u);
    EXPECT_TRUE(fixed);
    EXPECT_EQ(var_size_pages(0, size_or_mask, &fixed), 0u);
}

TEST(MtrrVendor, K6)
{
    EXPECT_EQ(k6_encode(0x100, 32, MTRR_TYPE_WRCOMB), 0x0011FFFEu);
    EXPECT_EQ(k6_encode(0xE0000, 0x400, MTRR_TYPE_UNCACHABLE), 0xE001FF81u);
    EXPECT_EQ(k6_encode(0, 0, 0), 0u);
    struct {
        unsigned long base, size;
        unsigned type;
    } round[] = {{0x100, 32, MTRR_TYPE_WRCOMB}, {0xE0000, 0x400, MTRR_TYPE_UNCACHABLE}, {0xF0000, 0x10000, 1}};
    for (const auto &r : round) {
        unsigned long b, s;
        mtrr_type t;
        k6_decode(k6_encode(r.base, r.size, r.type), &b, &s, &t);
        EXPECT_EQ(b, r.base);
        EXPECT_EQ(s, r.size);
        EXPECT_EQ(t, r.type);
    }
    unsigned long b, s;
    mtrr_type t;
    k6_decode(0xE001FF80u, &b, &s, &t);
    EXPECT_EQ(s, 0u) << "no type bit: unused";
    EXPECT_TRUE(k6_valid(0x100, 32, MTRR_TYPE_WRCOMB));
    EXPECT_FALSE(k6_valid(0x100, 16, MTRR_TYPE_WRCOMB)) << "below 128 KiB";
    EXPECT_FALSE(k6_valid(0x110, 32, MTRR_TYPE_WRCOMB)) << "misaligned";
    EXPECT_FALSE(k6_valid(0x100, 48, MTRR_TYPE_WRCOMB)) << "not a power of two";
    EXPECT_FALSE(k6_valid(0x100, 32, MTRR_TYPE_WRBACK)) << "write-back";
}

TEST(MtrrVendor, CyrixArrs)
{
    u8 arr[3], rcr;
    cyrix_encode(0, 0xE0000, 0x100, MTRR_TYPE_WRCOMB, arr, &rcr);
    EXPECT_EQ(arr[0], 0xE0);
    EXPECT_EQ(arr[1], 0x00);
    EXPECT_EQ(arr[2], 0x09);
    EXPECT_EQ(rcr, 9);
    cyrix_encode(7, 0x12345, 64, MTRR_TYPE_WRBACK, arr, &rcr);
    EXPECT_EQ(arr[0], 0x12);
    EXPECT_EQ(arr[1], 0x34);
    EXPECT_EQ(arr[2], 0x51);
    EXPECT_EQ(rcr, 9);
    struct {
        unsigned reg;
        unsigned long base, size;
        unsigned type;
        u8 rcr;
    } round[] = {{0, 0xE0000, 0x100, MTRR_TYPE_UNCACHABLE, 1}, {3, 0x80, 1, MTRR_TYPE_WRTHROUGH, 24},
                 {6, 0x1000, 0x1000, MTRR_TYPE_WRBACK, 8},     {7, 0x40000, 0x40000, MTRR_TYPE_UNCACHABLE, 0},
                 {7, 0x100, 0x100, MTRR_TYPE_WRCOMB, 8},       {7, 0x200, 0x200, MTRR_TYPE_WRTHROUGH, 25}};
    for (const auto &r : round) {
        cyrix_encode(r.reg, r.base, r.size, r.type, arr, &rcr);
        EXPECT_EQ(rcr, r.rcr) << "ARR" << r.reg;
        unsigned long b, s;
        mtrr_type t;
        cyrix_decode(r.reg, arr, rcr, &b, &s, &t);
        EXPECT_EQ(b, r.base) << "ARR" << r.reg;
        EXPECT_EQ(s, r.size) << "ARR" << r.reg;
        EXPECT_EQ(t, r.type) << "ARR" << r.reg;
    }
}

TEST(MtrrVendor, CyrixFreeRegion)
{
    unsigned long none[8] = {};
    unsigned long low_full[8] = {1, 1, 1, 1, 1, 1, 1, 0};
    unsigned long all_full[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    unsigned long only7[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(cyrix_free_region(none, 0x10, -1), 0);
    EXPECT_EQ(cyrix_free_region(none, 0x4000, -1), 7) << "large requests take ARR7";
    EXPECT_EQ(cyrix_free_region(only7, 0x4000, -1), -ENOSPC);
    EXPECT_EQ(cyrix_free_region(low_full, 0x40, -1), 7);
    EXPECT_EQ(cyrix_free_region(low_full, 0x20, -1), -ENOSPC) << "ARR7 needs 64 pages";
    EXPECT_EQ(cyrix_free_region(all_full, 0x40, -1), -ENOSPC);
    EXPECT_EQ(cyrix_free_region(all_full, 0x10, 3), 3);
    EXPECT_EQ(cyrix_free_region(all_full, 0x40, 7), 7);
    EXPECT_EQ(cyrix_free_region(none, 0x20, 7), 0) << "ARR7 too small to replace into";
}

TEST(MtrrVendor, CentaurMcrs)
{
    u32 lo, hi;
    centaur_encode(0xE0000, 0x1000, &lo, &hi);
    EXPECT_EQ(hi, 0xE0000000u);
    EXPECT_EQ(lo, 0xFF00001Fu);
    unsigned long b, s;
    mtrr_type t;
    centaur_decode(lo, hi, &b, &s, &t);
    EXPECT_EQ(b, 0xE0000u);
    EXPECT_EQ(s, 0x1000u);
    EXPECT_EQ(t, MTRR_TYPE_WRCOMB);
    centaur_encode(0xE0000, 0, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
    centaur_decode(0, 0, &b, &s, &t);
    EXPECT_EQ(s, 0u);
}

} // namespace mtrr_host_test

namespace mtrr_host_test {

// The trim's view: write-back less uncachable, plus TOM2, against the end
// of RAM (pages).
TEST(MtrrTrim, UncoveredRam)
{
    using mtrr_rules::trim_gaps;
    u64 gaps[8][2];
    {
        // 0..2 GiB write-back, RAM to 3 GiB: the last GiB goes.
        const unsigned long b[] = {0}, s[] = {0x80000};
        const mtrr_type t[] = {MTRR_TYPE_WRBACK};
        ASSERT_EQ(trim_gaps(b, s, t, 1, 0, 0xC0000, gaps, 8), 1u);
        EXPECT_EQ(gaps[0][0], 0x80000u);
        EXPECT_EQ(gaps[0][1], 0xC0000u);
    }
    {
        // 0..4 GiB write-back with an uncachable hole at 1..1.25 GiB; TOM2
        // covers 4..6 GiB; RAM ends at 8 GiB.
        const unsigned long b[] = {0, 0x40000}, s[] = {0x100000, 0x10000};
        const mtrr_type t[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_UNCACHABLE};
        ASSERT_EQ(trim_gaps(b, s, t, 2, 0x180000, 0x200000, gaps, 8), 2u);
        EXPECT_EQ(gaps[0][0], 0x40000u);
        EXPECT_EQ(gaps[0][1], 0x50000u);
        EXPECT_EQ(gaps[1][0], 0x180000u);
        EXPECT_EQ(gaps[1][1], 0x200000u);
    }
    {
        // Two write-back ranges with a hole between, and RAM below the first.
        const unsigned long b[] = {0x100, 0x20000}, s[] = {0x100, 0x20000};
        const mtrr_type t[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK};
        ASSERT_EQ(trim_gaps(b, s, t, 2, 0, 0x40000, gaps, 8), 2u);
        EXPECT_EQ(gaps[0][0], 0u);
        EXPECT_EQ(gaps[0][1], 0x100u);
        EXPECT_EQ(gaps[1][0], 0x200u);
        EXPECT_EQ(gaps[1][1], 0x20000u);
    }
    {
        // Fully covered: nothing.
        const unsigned long b[] = {0, 0x10000}, s[] = {0x10000, 0x10000};
        const mtrr_type t[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK};
        EXPECT_EQ(trim_gaps(b, s, t, 2, 0, 0x20000, gaps, 8), 0u);
    }
}

} // namespace mtrr_host_test

namespace mtrr_host_test {

// The start-up cleanup's arithmetic (pages: 1 MiB is 256).
constexpr u64 pg_MiB = mtrr_MiB >> 12, pg_GiB = mtrr_GiB >> 12;

TEST(MtrrCleanup, RamRangesMergeAndCut)
{
    u64 ram[8][2];
    // Touching write-back registers make one range; the uncachable one
    // cuts its top; a register of another type stops the cleanup.
    const unsigned long b[] = {0, 2 * pg_GiB, 3 * pg_GiB + 512 * pg_MiB, 0x100000 - 256};
    const unsigned long s[] = {2 * pg_GiB, 2 * pg_GiB, 512 * pg_MiB, 0};
    mtrr_type t[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, MTRR_TYPE_UNCACHABLE, MTRR_TYPE_WRCOMB};
    ASSERT_EQ(cleanup_ram_ranges(b, s, t, 4, ram, 8), 1u) << "an unused register's type does not count";
    EXPECT_EQ(ram[0][0], 0u);
    EXPECT_EQ(ram[0][1], 3 * pg_GiB + 512 * pg_MiB);
    const unsigned long s2[] = {2 * pg_GiB, 2 * pg_GiB, 512 * pg_MiB, 256};
    EXPECT_EQ(cleanup_ram_ranges(b, s2, t, 4, ram, 8), CLEANUP_OTHER_TYPE);
}

// A firmware layout of five write-back registers for 3520 MiB of RAM: the
// cleanup covers it with three (4 GiB write-back, two uncachable holes),
// and the first such result in search order is a 64 KiB granule with a
// 1 GiB chunk.
TEST(MtrrCleanup, FragmentedLayoutTakesFewerRegisters)
{
    const unsigned long b[] = {0, 2 * pg_GiB, 3 * pg_GiB, 3 * pg_GiB + 256 * pg_MiB, 3 * pg_GiB + 384 * pg_MiB};
    const unsigned long s[] = {2 * pg_GiB, pg_GiB, 256 * pg_MiB, 128 * pg_MiB, 64 * pg_MiB};
    const mtrr_type t[] = {MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK,
                           MTRR_TYPE_WRBACK};
    u64 ram[8][2];
    ASSERT_EQ(cleanup_ram_ranges(b, s, t, 5, ram, 8), 1u);
    ASSERT_EQ(ram[0][1], 3520 * pg_MiB);

    static cleanup_result results[CLEANUP_RESULTS];
    int best = cleanup_search(ram, 1, 8, 1, results);
    // The search order: 16 granules, each with the chunks from it to 2 GiB.
    EXPECT_EQ(results[0].gran, 16u);
    EXPECT_EQ(results[0].chunk, 16u);
    EXPECT_EQ(results[CLEANUP_RESULTS - 1].gran, 2 * pg_GiB);
    EXPECT_EQ(results[CLEANUP_RESULTS - 1].chunk, 2 * pg_GiB);
    ASSERT_GE(best, 0);
    EXPECT_EQ(results[best].gran, 16u);
    EXPECT_EQ(results[best].chunk, pg_GiB);
    EXPECT_EQ(results[best].regs, 3u);
    EXPECT_EQ(results[best].lost, 0u);

    cleanup_reg regs[8];
    u64 lost;
    ASSERT_EQ(cleanup_layout(ram, 1, results[best].gran, results[best].chunk, regs, 8, &lost), 3u);
    EXPECT_EQ(lost, 0u);
    const cleanup_reg want[] = {{0, 4 * pg_GiB, MTRR_TYPE_WRBACK},
                                {3520 * pg_MiB, 64 * pg_MiB, MTRR_TYPE_UNCACHABLE},
                                {3584 * pg_MiB, 512 * pg_MiB, MTRR_TYPE_UNCACHABLE}};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(regs[i].base, want[i].base) << i;
        EXPECT_EQ(regs[i].size, want[i].size) << i;
        EXPECT_EQ(regs[i].type, want[i].type) << i;
    }
    // Every register is a naturally aligned power of two.
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(regs[i].size & (regs[i].size - 1), 0u);
        EXPECT_EQ(regs[i].base % regs[i].size, 0u);
    }
}

TEST(MtrrCleanup, LossHolesAndLimits)
{
    u64 lost;
    {
        // RAM ending 64 KiB past 1 GiB: a 128 KiB granule loses those 16
        // pages; a 64 KiB one covers it with two registers.
        const u64 ram[][2] = {{0, pg_GiB + 16}};
        EXPECT_EQ(cleanup_layout(ram, 1, 32, 32, nullptr, 0, &lost), 1u);
        EXPECT_EQ(lost, 16u);
        EXPECT_EQ(cleanup_layout(ram, 1, 16, 16, nullptr, 0, &lost), 2u);
        EXPECT_EQ(lost, 0u);
    }
    {
        // The hole above a range may not reach the next range's RAM: with
        // RAM again at 3 GiB a 2 GiB chunk cannot round 2.5 GiB up to 4 GiB.
        const u64 ram[][2] = {{0, 2 * pg_GiB + 512 * pg_MiB}, {3 * pg_GiB, 3 * pg_GiB + 512 * pg_MiB}};
        cleanup_reg regs[8];
        unsigned n = cleanup_layout(ram, 2, 16, 2 * pg_GiB, regs, 8, &lost);
        EXPECT_EQ(lost, 0u);
        for (unsigned i = 0; i < n; i++)
            if (regs[i].type == MTRR_TYPE_UNCACHABLE)
                EXPECT_TRUE(regs[i].base + regs[i].size <= 3 * pg_GiB || regs[i].base >= 3 * pg_GiB + 512 * pg_MiB)
                    << "hole over RAM at register " << i;
    }
    static cleanup_result results[CLEANUP_RESULTS];
    {
        // Three separate ranges need three registers: two registers with
        // one spare leave one, so nothing is usable.
        const u64 ram[][2] = {{0, pg_GiB}, {2 * pg_GiB, 3 * pg_GiB}, {3 * pg_GiB + 512 * pg_MiB, 3 * pg_GiB + 768 * pg_MiB}};
        EXPECT_EQ(cleanup_search(ram, 3, 2, 1, results), -1);
        EXPECT_TRUE(results[0].bad);
        // With eight registers they fit.
        int best = cleanup_search(ram, 3, 8, 1, results);
        ASSERT_GE(best, 0);
        EXPECT_EQ(results[best].regs, 3u);
    }
    {
        // The spare count never takes the last register.
        const u64 ram[][2] = {{0, 2 * pg_GiB}};
        int best = cleanup_search(ram, 1, 1, 5, results);
        ASSERT_GE(best, 0);
        EXPECT_EQ(results[best].regs, 1u);
        EXPECT_FALSE(results[best].bad);
    }
}

} // namespace mtrr_host_test
