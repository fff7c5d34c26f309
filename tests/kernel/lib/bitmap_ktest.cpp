// Bit operations and bitmaps as the target runs them: 32-bit words, the
// lock-prefixed single-bit instructions, and the counting routines'
// calling convention.
#include <tovix/bitmap.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

namespace {

// The geometry: bit n is bit n % 32 of word n / 32, and the word is the
// target's unsigned long.
void word_geometry(ktest *t)
{
    static_assert(sizeof(bitmap_word) == sizeof(unsigned long), "a bitmap word is a long on the target");
    DECLARE_BITMAP(map, 96) = {};
    KT_EXPECT_EQ(t, sizeof(map), 12u);
    __set_bit(31, map);
    __set_bit(32, map);
    __set_bit(64, map);
    KT_EXPECT_EQ(t, map[0], 0x80000000u);
    KT_EXPECT_EQ(t, map[1], 1u);
    KT_EXPECT_EQ(t, map[2], 1u);
    KT_EXPECT(t, test_bit(31, map) && test_bit(32, map) && test_bit(64, map));
    KT_EXPECT(t, !test_bit(30, map) && !test_bit(33, map) && !test_bit(63, map));
    KT_EXPECT_EQ(t, bitmap_weight(map, 96), 3);
    KT_EXPECT_EQ(t, bitmap_weight(map, 64), 2);
}

// The locked instructions, with the bit number as an immediate (constant)
// and in a register (variable), on both sides of the word boundaries.
void atomic_ops(ktest *t)
{
    static bitmap_word map[3];
    memset(map, 0, sizeof(map));

    set_bit(31, map);
    set_bit(0, map);
    KT_EXPECT_EQ(t, map[0], 0x80000001u);
    clear_bit(31, map);
    KT_EXPECT_EQ(t, map[0], 1u);
    change_bit(63, map);
    KT_EXPECT_EQ(t, map[1], 0x80000000u);
    KT_EXPECT(t, !test_and_set_bit(64, map));
    KT_EXPECT(t, test_and_set_bit(64, map));
    KT_EXPECT(t, test_and_clear_bit(63, map));
    KT_EXPECT(t, !test_and_clear_bit(63, map));
    KT_EXPECT(t, !test_and_change_bit(95, map));
    KT_EXPECT(t, test_and_change_bit(95, map));
    KT_EXPECT_EQ(t, map[0], 1u);
    KT_EXPECT_EQ(t, map[1], 0u);
    KT_EXPECT_EQ(t, map[2], 1u);

    // The same through registers.
    static const unsigned long bits[] = {0, 1, 30, 31, 32, 33, 63, 64, 94, 95};
    for (unsigned long nr : bits) {
        volatile unsigned long v = nr;
        unsigned long b = v;
        memset(map, 0, sizeof(map));
        KT_EXPECT(t, !test_and_set_bit(b, map));
        KT_EXPECT(t, test_and_set_bit(b, map));
        KT_EXPECT_EQ(t, map[b / 32], 1u << (b % 32));
        KT_EXPECT_EQ(t, bitmap_weight(map, 96), 1);
        change_bit(b, map);
        KT_EXPECT(t, bitmap_empty(map, 96));
        set_bit(b, map);
        KT_EXPECT(t, test_and_clear_bit(b, map));
        KT_EXPECT(t, !test_and_change_bit(b, map));
        KT_EXPECT(t, test_bit(b, map));
        clear_bit(b, map);
        KT_EXPECT(t, bitmap_empty(map, 96));
        // Neighbours are left alone.
        bitmap_fill(map, 96);
        clear_bit(b, map);
        KT_EXPECT_EQ(t, bitmap_weight(map, 96), 95);
        KT_EXPECT(t, !test_and_set_bit_lock(b, map));
        clear_bit_unlock(b, map);
        KT_EXPECT_EQ(t, find_first_zero_bit(map, 96), b);
    }
}

void search_across_words(ktest *t)
{
    DECLARE_BITMAP(map, 96) = {};
    __set_bit(31, map);
    __set_bit(32, map);
    __set_bit(95, map);
    KT_EXPECT_EQ(t, find_first_bit(map, 96), 31u);
    KT_EXPECT_EQ(t, find_next_bit(map, 96, 32), 32u);
    KT_EXPECT_EQ(t, find_next_bit(map, 96, 33), 95u);
    KT_EXPECT_EQ(t, find_next_bit(map, 95, 33), 95u); // bit 95 lies outside
    KT_EXPECT_EQ(t, find_next_bit(map, 96, 96), 96u);
    KT_EXPECT_EQ(t, find_last_bit(map, 96), 95u);
    KT_EXPECT_EQ(t, find_last_bit(map, 95), 32u);
    KT_EXPECT_EQ(t, find_last_bit(map, 32), 31u);
    KT_EXPECT_EQ(t, find_last_bit(map, 31), 31u);

    bitmap_fill(map, 96);
    KT_EXPECT_EQ(t, find_first_zero_bit(map, 96), 96u);
    __clear_bit(64, map);
    KT_EXPECT_EQ(t, find_next_zero_bit(map, 96, 1), 64u);
    KT_EXPECT_EQ(t, find_next_zero_bit(map, 64, 1), 64u);

    unsigned long bit, n = 0, sum = 0;
    bitmap_zero(map, 96);
    bitmap_set(map, 30, 4);
    for_each_set_bit(bit, map, 96UL) {
        n++;
        sum += bit;
    }
    KT_EXPECT_EQ(t, n, 4u);
    KT_EXPECT_EQ(t, sum, 30u + 31 + 32 + 33);
}

void single_word_helpers(ktest *t)
{
    volatile bitmap_word top = 0x80000000u, low = 1;
    KT_EXPECT_EQ(t, __ffs(top), 31u);
    KT_EXPECT_EQ(t, __fls(top), 31u);
    KT_EXPECT_EQ(t, __ffs(low), 0u);
    KT_EXPECT_EQ(t, ffz(~top), 31u);
    KT_EXPECT_EQ(t, fls((int)top), 32);
    KT_EXPECT_EQ(t, fls(0), 0);
    volatile u64 big = 1ull << 40;
    KT_EXPECT_EQ(t, fls64(big), 41);
    // The compiler turns a 64-bit trailing-zero count into a call of
    // __ctzdi2 here; the image's routine must take the whole value.
    KT_EXPECT_EQ(t, __builtin_ctzll(big), 40);
    KT_EXPECT_EQ(t, __ctzdi2(big), 40);
    KT_EXPECT_EQ(t, __clzdi2(big), 23);
    KT_EXPECT_EQ(t, __clzsi2(0), 32);
    KT_EXPECT_EQ(t, __ctzsi2(top), 31);
}

// The software counts touch no register besides the result, so a call
// site may be patched into a population-count instruction.
void hweight_preserves_registers(ktest *t)
{
    u32 res, c = 0x11111111, d = 0x22222222, w = 0xf0f0f0f1;
    __asm__ __volatile__("pushl %[w]\n\t"
                         "call __sw_hweight32\n\t"
                         "addl $4, %%esp"
                         : "=a"(res), "+c"(c), "+d"(d)
                         : [w] "r"(w)
                         : "memory", "cc");
    KT_EXPECT_EQ(t, res, 17u);
    KT_EXPECT_EQ(t, c, 0x11111111u);
    KT_EXPECT_EQ(t, d, 0x22222222u);

    // The 64-bit count comes back in EAX alone.
    c = 0x33333333;
    d = 0x66666666;
    u32 whi = 0xffffffff, wlo = 0x1;
    __asm__ __volatile__("pushl %[hi]\n\t"
                         "pushl %[lo]\n\t"
                         "call __sw_hweight64\n\t"
                         "addl $8, %%esp"
                         : "=a"(res), "+c"(c), "+d"(d)
                         : [hi] "r"(whi), [lo] "r"(wlo)
                         : "memory", "cc");
    KT_EXPECT_EQ(t, res, 33u);
    KT_EXPECT_EQ(t, c, 0x33333333u);
    KT_EXPECT_EQ(t, d, 0x66666666u);

    c = 0x44444444;
    d = 0x55555555;
    w = 0x1ff;
    __asm__ __volatile__("pushl %[w]\n\t"
                         "call __sw_hweight8\n\t"
                         "addl $4, %%esp"
                         : "=a"(res), "+c"(c), "+d"(d)
                         : [w] "r"(w)
                         : "memory", "cc");
    KT_EXPECT_EQ(t, res, 8u);
    KT_EXPECT_EQ(t, c, 0x44444444u);
    KT_EXPECT_EQ(t, d, 0x55555555u);
}

void shifts_and_text(ktest *t)
{
    DECLARE_BITMAP(map, 72) = {0x80000001u, 0x80000000u, 0xffu};
    bitmap_shift_left(map, map, 1, 72);
    KT_EXPECT_EQ(t, map[0], 2u);
    KT_EXPECT_EQ(t, map[1], 1u);
    KT_EXPECT_EQ(t, map[2], 0xffu); // bit 71 shifted out, bit 64 came from bit 63
    bitmap_shift_right(map, map, 33, 72);
    KT_EXPECT_EQ(t, map[0], 0x80000000u);
    KT_EXPECT_EQ(t, map[1], 0x7fu);
    KT_EXPECT_EQ(t, map[2], 0u);

    char buf[64];
    DECLARE_BITMAP(m40, 40) = {0xffffffffu, 0xffu};
    KT_EXPECT_EQ(t, bitmap_scnprintf(buf, sizeof(buf), m40, 40), 11);
    KT_EXPECT_STREQ(t, buf, "ff,ffffffff");
    KT_EXPECT_EQ(t, bitmap_scnlistprintf(buf, sizeof(buf), m40, 40), 4);
    KT_EXPECT_STREQ(t, buf, "0-39");
    KT_EXPECT_EQ(t, bitmap_parselist("31-32,63", m40, 40), -ERANGE);
    KT_EXPECT_EQ(t, bitmap_parselist("31-32,39", m40, 40), 0);
    KT_EXPECT_EQ(t, m40[0], 0x80000000u);
    KT_EXPECT_EQ(t, m40[1], 0x81u);
    KT_EXPECT_EQ(t, bitmap_parselist("", m40, 40), 0);
    KT_EXPECT(t, bitmap_empty(m40, 40));
    KT_EXPECT_EQ(t, bitmap_parselist("1,,3", m40, 40), -EINVAL);
    KT_EXPECT_EQ(t, bitmap_parse("80,00000001", 11, m40, 40), 0);
    KT_EXPECT_EQ(t, m40[0], 1u);
    KT_EXPECT_EQ(t, m40[1], 0x80u);
}

void regions(ktest *t)
{
    DECLARE_BITMAP(map, 128) = {};
    KT_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 0), 0);
    KT_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 5), 32);
    KT_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 6), 64);
    KT_EXPECT_EQ(t, map[1], 0xffffffffu);
    KT_EXPECT_EQ(t, map[2], 0xffffffffu);
    KT_EXPECT_EQ(t, map[3], 0xffffffffu);
    KT_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 5), -ENOMEM);
    KT_EXPECT_EQ(t, bitmap_find_free_region(map, 128, 4), 16);
    bitmap_release_region(map, 64, 6);
    KT_EXPECT_EQ(t, bitmap_allocate_region(map, 96, 5), 0);
    KT_EXPECT_EQ(t, bitmap_allocate_region(map, 96, 5), -EBUSY);
    KT_EXPECT_EQ(t, bitmap_find_next_zero_area(map, 128, 0, 16, 15), 64u);
}

// The boot CPU is in every global mask, the walks and counts of the online
// mask agree with each other whatever the number of CPUs, and the masks
// print as 8-bit maps.
void cpu_masks(ktest *t)
{
    KT_EXPECT(t, cpu_online(0));
    KT_EXPECT(t, cpu_possible(0) && cpu_present(0) && cpu_active(0));
    unsigned int online = num_online_cpus();
    KT_EXPECT(t, online >= 1u && online <= nr_cpu_ids);
    unsigned int cpu, n = 0, second = nr_cpu_ids, fifth = nr_cpu_ids;
    for_each_online_cpu(cpu) {
        KT_EXPECT(t, cpu_possible(cpu) && cpu_present(cpu));
        if (n == 1)
            second = cpu;
        if (n == 5 % online)
            fifth = cpu;
        n++;
    }
    KT_EXPECT_EQ(t, n, online);
    // Any online CPU but the boot one: none when it runs alone, else the
    // lowest other one.
    unsigned int other = cpumask_any_but(cpu_online_mask, 0);
    if (online == 1)
        KT_EXPECT(t, other >= nr_cpu_ids);
    else
        KT_EXPECT_EQ(t, other, second);

    cpumask m;
    cpumask_setall(&m);
    char buf[16];
    KT_EXPECT_EQ(t, cpumask_scnprintf(buf, sizeof(buf), &m), 2);
    KT_EXPECT_STREQ(t, buf, "ff");
    // The i-th online CPU, counted round the online ones.
    cpumask_clear(&m);
    KT_EXPECT_EQ(t, cpumask_set_cpu_local_first(5, -1, &m), 0);
    KT_EXPECT_EQ(t, cpumask_weight(&m), 1u);
    KT_EXPECT_EQ(t, cpumask_first(&m), fifth);
}

} // namespace

KTEST_SUITE(bitmap, KTEST_CASE(word_geometry), KTEST_CASE(atomic_ops), KTEST_CASE(search_across_words),
            KTEST_CASE(single_word_helpers), KTEST_CASE(hweight_preserves_registers), KTEST_CASE(shifts_and_text),
            KTEST_CASE(regions), KTEST_CASE(cpu_masks));
