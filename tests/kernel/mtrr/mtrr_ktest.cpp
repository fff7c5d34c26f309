// The range registers on the emulated machine: the types the firmware's
// layout gives the page-attribute code, and every processor holding the
// same registers after bring-up, after an add and a delete, and after a
// processor went down and came back (also across an add made while it
// was down).  Every case leaves the registers as it found them.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/mtrr.h>

namespace {

constexpr u64 MTRR_KT_GiB = 1ull << 30;

void lookup_types(ktest *t)
{
    const struct {
        const char *what;
        u64 start, end;
        u8 want;
    } cases[] = {
        {"RAM", 16 << 20, 17 << 20, MTRR_TYPE_WRBACK},
        {"RAM below 640K", 0x1000, 0x2000, MTRR_TYPE_WRBACK},
        {"the VGA hole", 0xA0000, 0xA1000, MTRR_TYPE_UNCACHABLE},
        {"the option ROMs", 0xC0000, 0xC1000, MTRR_TYPE_WRPROT},
        {"the PCI hole", 0xFEC00000, 0xFEC01000, MTRR_TYPE_UNCACHABLE},
        {"across 2 GiB", 2 * MTRR_KT_GiB - 0x1000, 2 * MTRR_KT_GiB + 0x1000, MTRR_TYPE_UNCACHABLE},
    };
    for (const auto &c : cases) {
        u8 got = mtrr_type_lookup(c.start, c.end);
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: type %u, want %u", c.what, got, c.want);
    }
}

// The registers of one processor, read on it.
struct mtrr_regs {
    u64 var[16];
    u64 fixed[11];
    u64 def;
};

constexpr u32 fixed_msrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

bool read_regs(unsigned cpu, mtrr_regs *r)
{
    for (unsigned i = 0; i < 8; i++)
        if (rdmsrl_safe_on_cpu(cpu, MTRRphysBase_MSR(i), &r->var[2 * i]) ||
            rdmsrl_safe_on_cpu(cpu, MTRRphysMask_MSR(i), &r->var[2 * i + 1]))
            return false;
    for (unsigned i = 0; i < 11; i++)
        if (rdmsrl_safe_on_cpu(cpu, fixed_msrs[i], &r->fixed[i]))
            return false;
    return rdmsrl_safe_on_cpu(cpu, MSR_MTRRdefType, &r->def) == 0;
}

// Every online processor against the first; a register disabled on one
// and not on another shows as a mask difference.
void expect_all_equal(ktest *t, const char *when)
{
    mtrr_regs first, other;
    unsigned cpu0 = cpumask_first(cpu_online_mask);
    if (!read_regs(cpu0, &first)) {
        ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u: registers unreadable", when, cpu0);
        return;
    }
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if (cpu == cpu0)
            continue;
        if (!read_regs(cpu, &other)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u: registers unreadable", when, cpu);
            continue;
        }
        for (unsigned i = 0; i < 16; i++)
            if (first.var[i] != other.var[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u: variable MSR %#x: %llx, CPU%u has %llx", when, cpu,
                           0x200 + i, (unsigned long long)other.var[i], cpu0, (unsigned long long)first.var[i]);
        for (unsigned i = 0; i < 11; i++)
            if (first.fixed[i] != other.fixed[i])
                ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u: fixed MSR %#x differs", when, cpu, fixed_msrs[i]);
        if (first.def != other.def)
            ktest_fail(t, __FILE__, __LINE__, "%s: CPU%u: default type differs", when, cpu);
    }
}

void equal_after_bringup(ktest *t)
{
    expect_all_equal(t, "bring-up");
    mtrr_regs r;
    KT_EXPECT(t, read_regs(0, &r));
    // The firmware's one range: 2 GiB at 2 GiB, uncachable, valid.
    KT_EXPECT_EQ(t, r.var[0] & ~0xFFFull, 2 * MTRR_KT_GiB);
    KT_EXPECT_EQ(t, (unsigned)(r.var[0] & 0xFF), (unsigned)MTRR_TYPE_UNCACHABLE);
    KT_EXPECT(t, r.var[1] & 0x800);
}

// A write-combining range inside the uncachable hole: a new register on
// every processor, then none.
void add_and_delete(ktest *t)
{
    const unsigned long base = 0xF8000000ul, size = 0x100000;
    int reg = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
    KT_EXPECT(t, reg > 0);
    if (reg <= 0)
        return;
    expect_all_equal(t, "after the add");
    mtrr_regs r;
    KT_EXPECT(t, read_regs(1 < num_online_cpus() ? 1 : 0, &r));
    KT_EXPECT_EQ(t, r.var[2 * reg] & ~0xFFFull, (u64)base);
    KT_EXPECT_EQ(t, (unsigned)(r.var[2 * reg] & 0xFF), (unsigned)MTRR_TYPE_WRCOMB);
    KT_EXPECT_EQ(t, r.var[2 * reg + 1], 0xFFFF00800ull);
    // Uncachable over write-combining: the stricter type wins.
    KT_EXPECT_EQ(t, mtrr_type_lookup(base, base + 0x1000), (u8)MTRR_TYPE_UNCACHABLE);
    // The same range again shares the register; two deletes free it.
    KT_EXPECT_EQ(t, mtrr_add(base, size, MTRR_TYPE_WRCOMB, true), reg);
    KT_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
    KT_EXPECT(t, read_regs(0, &r) && (r.var[2 * reg + 1] & 0x800));
    KT_EXPECT_EQ(t, mtrr_del(-1, base, size), reg);
    expect_all_equal(t, "after the delete");
    KT_EXPECT(t, read_regs(0, &r) && !(r.var[2 * reg + 1] & 0x800));
    KT_EXPECT_EQ(t, mtrr_del(reg, 0, 0), -EINVAL);
}

// The last processor goes down; a range is added while it is away; it
// comes back with the range; the range goes and it still agrees.
void equal_after_hotplug(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    unsigned last = 0, cpu;
    for_each_online_cpu(cpu)
        last = cpu;
    KT_EXPECT_EQ(t, cpu_down(last), 0);
    int reg = mtrr_add(0xF8000000ul, 0x100000, MTRR_TYPE_WRCOMB, true);
    KT_EXPECT(t, reg > 0);
    KT_EXPECT_EQ(t, cpu_up(last), 0);
    KT_EXPECT(t, cpu_online(last));
    expect_all_equal(t, "after coming back");
    if (reg > 0)
        KT_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
    expect_all_equal(t, "after the delete");
}

} // namespace

KTEST_SUITE(mtrr, {"lookup_types", lookup_types}, {"equal_after_bringup", equal_after_bringup},
            {"add_and_delete", add_and_delete}, {"equal_after_hotplug", equal_after_hotplug});
