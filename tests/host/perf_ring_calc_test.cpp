// The event ring's and the overflow path's arithmetic: mapping shapes and
// charges, free space and wakeup points, the user-stack dump that must
// keep a record inside its 16-bit size, and the frequency-mode period
// against an exact 128-bit reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "../../kernel/events/overflow_calc.h"
#include "../../kernel/events/ring_calc.h"

namespace {

using namespace ring_calc;
using namespace overflow_calc;

TEST(PerfRingCalc, MappingShapes)
{
    struct {
        unsigned long len, pgoff;
        long want;
    } rows[] = {
        {4096, 0, 0},          // control page only
        {2 * 4096, 0, 1},      // 1 + 1
        {3 * 4096, 0, 2},      // 1 + 2
        {4 * 4096, 0, -1},     // 1 + 3: not a power of two
        {5 * 4096, 0, 4},      // 1 + 4
        {9 * 4096, 0, 8},      // 1 + 8
        {7 * 4096, 0, -1},     // 1 + 6
        {4096 + 1, 0, -1},     // not whole pages
        {2048, 0, -1},         // less than the control page
        {0, 0, -1},
        {3 * 4096, 1, -1},     // offset not 0
        {(1 + 1024) * 4096UL, 0, 1024},
    };
    for (auto &r : rows)
        EXPECT_EQ(mmap_data_pages(r.len, r.pgoff), r.want) << r.len << " at " << r.pgoff;
}

TEST(PerfRingCalc, ChargesAndLimit)
{
    // 516 KiB is 129 pages a CPU.
    EXPECT_EQ(mmap_charge_for(0, 9, 516, 1).user_limit, 129u);
    EXPECT_EQ(mmap_charge_for(0, 9, 516, 4).user_limit, 516u);
    struct {
        unsigned long locked, extra;
        unsigned int cpus;
        unsigned long pinned;
    } rows[] = {
        {0, 9, 1, 0},       // well inside
        {120, 9, 1, 0},     // exactly at the allowance
        {121, 9, 1, 1},     // one page past
        {0, 257, 1, 128},   // a mapping bigger than the allowance
        {0, 257, 2, 0},     // two CPUs double it
        {200, 5, 1, 76},    // already past: the whole excess counts
    };
    for (auto &r : rows)
        EXPECT_EQ(mmap_charge_for(r.locked, r.extra, 516, r.cpus).pinned, r.pinned)
            << r.locked << "+" << r.extra << " on " << r.cpus;
    // A negative allowance counts as none.
    EXPECT_EQ(mmap_charge_for(0, 3, -4, 2).pinned, 3u);

    // The limit in bytes, the pinned pages in pages.
    EXPECT_TRUE(mmap_charge_allowed(0, 16, 16 * 4096, 1, false));
    EXPECT_FALSE(mmap_charge_allowed(0, 17, 16 * 4096, 1, false));
    EXPECT_FALSE(mmap_charge_allowed(10, 7, 16 * 4096, 0, false));
    EXPECT_TRUE(mmap_charge_allowed(10, 7, 16 * 4096, 1, true));   // CAP_IPC_LOCK
    EXPECT_TRUE(mmap_charge_allowed(10, 7, 16 * 4096, -1, false)); // paranoid -1
    EXPECT_TRUE(mmap_charge_allowed(0, 0, 0, 2, false));           // nothing past the allowance
}

TEST(PerfRingCalc, FreeSpaceKeepsOneByte)
{
    const u64 size = 8192;
    EXPECT_EQ(ring_free_space(0, 0, size), size - 1);
    EXPECT_EQ(ring_free_space(0, size - 1, size), 0u);
    EXPECT_EQ(ring_free_space(100, 100, size), size - 1);
    EXPECT_EQ(ring_free_space(100, 200, size), size - 101);
    // Positions are running counts: the reader is far past the first lap.
    EXPECT_EQ(ring_free_space(5 * size + 8, 6 * size, size), 7u);
    // 32-bit wrap of the positions changes nothing.
    EXPECT_EQ(ring_free_space(0xfffffff8ULL, 0x100000008ULL, size), size - 17);

    EXPECT_TRUE(ring_fits(0, 0, size, size - 1, false));
    EXPECT_FALSE(ring_fits(0, 0, size, size, false));
    EXPECT_FALSE(ring_fits(0, size - 8, size, 8, false));
    EXPECT_TRUE(ring_fits(0, size - 8, size, 8, true)); // read-only: overwrite

    // The writer's 32-bit form agrees with the full one, across wraps.
    std::mt19937_64 rng(1040);
    for (int i = 0; i < 100000; i++) {
        u64 sz = 4096ULL << (rng() % 10);
        u64 head = rng();
        u64 tail = head - (rng() % sz);
        u64 want = rng() % (sz + 16);
        bool ow = rng() & 1;
        ASSERT_EQ(ring_fits32((u32)tail, (u32)head, (u32)sz, (u32)want, ow), ring_fits(tail, head, sz, want, ow))
            << tail << " " << head << " " << sz << " " << want;
    }
}

TEST(PerfRingCalc, WakeupPoints)
{
    EXPECT_EQ(ring_watermark(8192, 0), 4096u);
    EXPECT_EQ(ring_watermark(8192, 100), 100u);
    EXPECT_EQ(ring_watermark(8192, 100000), 8192u);
    EXPECT_EQ(ring_watermark(0, 0), 0u);

    // One step per watermark passed, and only when strictly past it.
    EXPECT_EQ(ring_wakeup_after<u32>(4096, 0, 4096), 0u);
    EXPECT_EQ(ring_wakeup_after<u32>(4097, 0, 4096), 4096u);
    EXPECT_EQ(ring_wakeup_after<u32>(4097, 4096, 4096), 4096u);
    EXPECT_EQ(ring_wakeup_after<u32>(100, 0, 0), 0u);
    // Across the 32-bit wrap of the positions.
    EXPECT_EQ(ring_wakeup_after<u32>(0x10u, 0xfffff000u, 0x800u), 0xfffff800u);
}

TEST(PerfRingCalc, StackDumpSize)
{
    const unsigned long top = 0xc0000000UL;
    struct {
        u32 asked;
        unsigned long sp;
        u32 header;
        bool regs;
        u32 want;
    } rows[] = {
        {0, top - 4096, 64, true, 0},             // nothing asked: only the size word
        {512, top - 4096, 64, true, 512},
        {8192, top - 4096, 64, true, 4096},       // cut at the top of user space
        {8192, top - 4092, 64, true, 4088},       // whole words below an unaligned sp
        {512, 0, 64, true, 0},                    // no stack pointer
        {512, top, 64, true, 0},                  // not below the top
        {512, top - 4096, 64, false, 0},          // no user registers
        {65528, top - 0x100000, 8, true, 65504},  // the largest dump that fits
        {65528, top - 0x100000, 64, true, 65448},
        {65528, top - 0x100000, 1020, true, 64496},
        {65535, top - 0x100000, 24, true, 65488},
        {40000, top - 0x100000, 24, true, 40000}, // fits as asked
    };
    for (auto &r : rows) {
        u32 dump = stack_user_dump_size(r.asked, r.sp, top, r.header, r.regs);
        EXPECT_EQ(dump, r.want) << r.asked << " at sp " << std::hex << r.sp << std::dec << " after " << r.header;
        EXPECT_EQ(dump % 8, 0u);
        EXPECT_LE(r.header + stack_user_part_size(dump), MAX_RECORD_SIZE) << r.asked << " after " << r.header;
    }
    // Every header size a sample can have: the record never outgrows its
    // size field and loses no more than the word alignment needs.
    for (u32 header = 8; header <= 4096; header += 8) {
        u32 dump = stack_user_dump_size(65528, top - 0x100000, top, header, true);
        u32 total = header + stack_user_part_size(dump);
        ASSERT_LE(total, MAX_RECORD_SIZE) << header;
        ASSERT_GT(total + 8, MAX_RECORD_SIZE) << header;
    }
    EXPECT_EQ(stack_user_part_size(0), 8u);
    EXPECT_EQ(stack_user_part_size(512), 528u);
}

TEST(PerfRingCalc, NamesPadToWords)
{
    EXPECT_EQ(record_name_size(0), 8u);
    EXPECT_EQ(record_name_size(6), 8u);  // "//anon"
    EXPECT_EQ(record_name_size(7), 8u);  // "[stack]"
    EXPECT_EQ(record_name_size(8), 16u);
    EXPECT_EQ(record_name_size(15), 16u);
}

using u128 = unsigned __int128;

u64 reference_period(u64 nsec, u64 count, u64 freq)
{
    u128 divisor = (u128)nsec * freq;
    u128 dividend = (u128)count * ONE_SEC_NS;
    return divisor ? (u64)(dividend / divisor) : (u64)dividend;
}

int bits(u128 v)
{
    int n = 0;
    while (v) {
        v >>= 1;
        n++;
    }
    return n;
}

TEST(PerfOverflowCalc, PeriodExactWhileProductsFit)
{
    struct {
        u64 nsec, count, freq, want;
    } rows[] = {
        {4000000, 4000, 1000, 1000},       // 1000 events a tick at 1000 Hz
        {4000000, 1, 4000, 0},             // less than one event a sample
        {1000000000, 1000000000, 1, 1000000000},
        {3, 7, 5, 466666666},
        {4000000, 0, 1000, 0},
        {1, 1, 1, 1000000000},
        {0xffffffffULL, 0xffffffffULL, 0xffffffffULL, 0},
        {4000000, 0x3ffffffffULL, 1, 4294967295750ULL},
    };
    for (auto &r : rows) {
        EXPECT_EQ(calculate_period(r.nsec, r.count, r.freq), r.want) << r.nsec << " " << r.count << " " << r.freq;
        EXPECT_EQ(calculate_period(r.nsec, r.count, r.freq), reference_period(r.nsec, r.count, r.freq));
    }
    // Random operands whose products fit: the shedding never starts, so
    // the result is exact.
    std::mt19937_64 rng(88);
    for (int i = 0; i < 20000; i++) {
        u64 count = rng() >> (34 + rng() % 30);
        u64 nsec = (rng() >> (rng() % 64)) | 1;
        u64 freq = (rng() >> (rng() % 64)) | 1;
        if (bits((u128)nsec) + bits((u128)freq) > 64)
            continue;
        ASSERT_EQ(calculate_period(nsec, count, freq), reference_period(nsec, count, freq))
            << nsec << " " << count << " " << freq;
    }
}

TEST(PerfOverflowCalc, PeriodCloseWhenBitsAreShed)
{
    // Operands too wide for 64-bit products: the larger factor loses low
    // bits, so the result keeps roughly the precision of the narrower
    // operands that remain.  Each halving of a factor of b bits changes it
    // by less than 2^-(b-1); with every factor kept at 24 bits or more the
    // total stays well under 2^-12.
    std::mt19937_64 rng(336);
    int shed = 0;
    for (int i = 0; i < 20000; i++) {
        u64 count = (rng() >> (rng() % 24)) | (1ULL << 40);
        u64 nsec = (rng() >> (rng() % 24)) | (1ULL << 40);
        u64 freq = (rng() >> (rng() % 40)) | (1ULL << 24);
        u64 want = reference_period(nsec, count, freq);
        u64 got = calculate_period(nsec, count, freq);
        if (bits((u128)nsec) + bits((u128)freq) > 64 || bits((u128)count) + 30 > 64)
            shed++;
        u64 diff = got > want ? got - want : want - got;
        ASSERT_LE(diff, want / 4096 + 1) << nsec << " " << count << " " << freq << ": " << got << " for " << want;
    }
    EXPECT_GT(shed, 10000); // the cases really took the shedding paths
}

TEST(PerfOverflowCalc, PeriodEdges)
{
    // No elapsed time or no rate: the divisor is 0 and the dividend stands.
    EXPECT_EQ(calculate_period(0, 5, 1000), 5 * ONE_SEC_NS);
    EXPECT_EQ(calculate_period(4000000, 5, 0), 5 * ONE_SEC_NS);
    // A divisor shed to nothing while the dividend is narrowed.
    u64 got = calculate_period(1, ~0ULL, 1);
    EXPECT_NE(got, 0u);
    // Huge operands on both sides still agree with the reference closely.
    u64 nsec = ~0ULL >> 1, count = ~0ULL >> 2, freq = ~0ULL >> 3;
    u64 want = reference_period(nsec, count, freq);
    got = calculate_period(nsec, count, freq);
    EXPECT_NEAR((double)got, (double)want, (double)want / 1024 + 1);
}

TEST(PerfOverflowCalc, AdjustStepsAnEighth)
{
    struct {
        u64 period, target, want;
    } rows[] = {
        {1, 1, 1},
        {1, 9, 2},          // (8 + 7) / 8 = 1
        {1, 1001, 126},     // (1000 + 7) / 8 = 125
        {1000, 1, 876},     // (-999 + 7) / 8 = -124
        {1000, 993, 1000},  // (-7 + 7) / 8 = 0
        {1000, 992, 1000},  // (-8 + 7) / 8 = 0: division toward zero
        {8, 0, 8},          // (-8 + 7) / 8 = 0
        {2, 0, 2},
        {16, 0, 15},        // (-16 + 7) / 8 = -1
    };
    for (auto &r : rows)
        EXPECT_EQ(adjust_period_step(r.period, r.target), r.want)
            << r.period << " -> " << r.target;

    // A period converges on its target from period 1.
    u64 p = 1;
    for (int i = 0; i < 200; i++)
        p = adjust_period_step(p, 100000);
    EXPECT_GE(p, 99990u);
    EXPECT_LE(p, 100000u);
}

TEST(PerfOverflowCalc, SysctlDerivedValues)
{
    struct {
        int rate;
        int per_tick;
        u64 period_ns;
    } rows[] = {
        {100000, 400, 10000},
        {1000, 4, 1000000},
        {250, 1, 4000000},
        {251, 2, 3984063},
        {1, 1, 1000000000},
    };
    for (auto &r : rows) {
        EXPECT_EQ(max_samples_per_tick(r.rate), r.per_tick) << r.rate;
        EXPECT_EQ(sample_period_ns(r.rate), r.period_ns) << r.rate;
    }
    EXPECT_EQ(sample_allowed_ns(10000, 25), 2500u);
    EXPECT_EQ(sample_allowed_ns(10000, 0), 0u);
    EXPECT_EQ(sample_allowed_ns(1000000000, 100), 1000000000u);
}

TEST(PerfOverflowCalc, RunningAverageDecays)
{
    u64 sum = 0;
    for (int i = 0; i < 2000; i++)
        sum = running_sample_step(sum, 5000);
    // Converges on len * 128 from below.
    EXPECT_LE(running_sample_avg(sum), 5000u);
    EXPECT_GE(running_sample_avg(sum), 4990u);
    for (int i = 0; i < 2000; i++)
        sum = running_sample_step(sum, 0);
    EXPECT_LT(running_sample_avg(sum), 10u);
}

} // namespace
