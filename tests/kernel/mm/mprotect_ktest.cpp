// mprotect and mremap on a borrowed test address space: the areas they
// leave (splits, merges, moves), the entries they rewrite or move, the
// commit charge they take once, and their refusals.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

extern "C" struct percpu_counter vm_committed_as;

namespace {

unsigned long map_anon(unsigned long addr, unsigned long pages, unsigned long prot)
{
    return vm_mmap(nullptr, addr, pages * PAGE_SIZE, prot, MAP_PRIVATE | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0);
}

s64 committed() { return percpu_counter_sum(&vm_committed_as); }

unsigned long flags_at(struct mm_struct *mm, unsigned long addr)
{
    struct vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v->vm_flags : 0;
}


// The refusals that come before any area is looked at.
void mprotect_argument_checks(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = map_anon(0, 2, PROT_READ);
    struct row {
        unsigned long start;
        size_t len;
        unsigned long prot;
        long want;
    };
    const row rows[] = {
        {a, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {a + 1, PAGE_SIZE, PROT_READ, -EINVAL},
        {a, 0, PROT_READ, 0},
        {a, PAGE_SIZE, 0x10, -EINVAL},
        {a, ~0ul - a, PROT_READ, -ENOMEM},
        {a, PAGE_SIZE, PROT_READ | PROT_SEM, 0},
        // No area grows down here, none ever grows up.
        {a, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN, -EINVAL},
        {a, PAGE_SIZE, PROT_READ | PROT_GROWSUP, -EINVAL},
        {a + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ, -ENOMEM},
    };
    for (const row &r : rows)
        KT_EXPECT_EQ(t, sys_mprotect(r.start, r.len, r.prot), r.want);
    vm_space_end(&s);
}

// A private read-only range made writable in its middle splits in three
// and is charged for the middle; writable -> read-only -> writable does
// not charge again; making the whole range writable charges the rest and
// merges the three back into one.
void mprotect_splits_merges_and_charges_once(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long a = map_anon(0, 4, PROT_READ);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT(t, vm_read_user_byte(a + PAGE_SIZE) >= 0); // an entry to rewrite
    const int base = mm->map_count;
    const s64 c0 = committed();

    KT_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
    KT_EXPECT_EQ(t, mm->map_count, base + 2);
    KT_EXPECT_EQ(t, committed() - c0, 2);
    KT_EXPECT(t, flags_at(mm, a + PAGE_SIZE) & VMA_CHARGED);
    KT_EXPECT(t, !(flags_at(mm, a) & VMA_WRITE));
    KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE, 0x77) && !vm_write_user_byte(a, 0x77));

    KT_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ), 0);
    KT_EXPECT(t, !pte_write(vm_entry_of(mm, a + PAGE_SIZE)));
    KT_EXPECT(t, !vm_write_user_byte(a + PAGE_SIZE, 0x77) && vm_read_user_byte(a + PAGE_SIZE) >= 0);
    KT_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
    KT_EXPECT_EQ(t, committed() - c0, 2);

    KT_EXPECT_EQ(t, sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
    KT_EXPECT_EQ(t, committed() - c0, 4);
    KT_EXPECT_EQ(t, mm->map_count, base);
    struct vm_area_struct *v = find_vma(mm, a);
    KT_EXPECT(t, v && v->vm_start == a && v->vm_end == a + 4 * PAGE_SIZE);
    KT_EXPECT(t, vm_write_user_byte(a, 0x77) && vm_write_user_byte(a + 3 * PAGE_SIZE, 0x77));

    vm_space_end(&s);
    KT_EXPECT_EQ(t, committed(), c0 - 0);
}

// A hole in the range: the part before it changed, -ENOMEM.  A right the
// area may not have: -EACCES, nothing changed.
void mprotect_hole_and_may_bits(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 1, &s))
        return;
    unsigned long a = map_anon(0, 3, PROT_READ);
    KT_EXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, sys_mprotect(a, 3 * PAGE_SIZE, PROT_NONE), -ENOMEM);
    KT_EXPECT_EQ(t, flags_at(s.mm, a) & (VMA_READ | VMA_WRITE | VMA_EXEC), 0);
    KT_EXPECT(t, flags_at(s.mm, a + 2 * PAGE_SIZE) & VMA_READ);

    // A shared mapping of a file opened read-only cannot become writable.
    f.file.f_mode = FM_READ;
    f.file.f_flags = 0;
    unsigned long m = vm_fixture_mmap(&f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT(t, !(m & ~PAGE_MASK));
    KT_EXPECT_EQ(t, sys_mprotect(m, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
    KT_EXPECT(t, !(flags_at(s.mm, m) & VMA_WRITE));
    vm_fixture_end(&f, &s);
}

// ---- mremap

void mremap_cases(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    // Work in a fixed window well away from what the layout hands out.
    const unsigned long w = 0x20000000;

    // Argument refusals.
    KT_EXPECT_EQ(t, (long)sys_mremap(w, PAGE_SIZE, PAGE_SIZE, 4, 0), -EINVAL);
    KT_EXPECT_EQ(t, (long)sys_mremap(w, PAGE_SIZE, PAGE_SIZE, MREMAP_FIXED, w + PAGE_SIZE), -EINVAL);
    KT_EXPECT_EQ(t, (long)sys_mremap(w + 1, PAGE_SIZE, PAGE_SIZE, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, (long)sys_mremap(w, PAGE_SIZE, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, (long)sys_mremap(w, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), -EFAULT); // nothing there

    // Shrink: same address, the tail gone.
    KT_EXPECT_EQ(t, map_anon(w, 4, PROT_READ | PROT_WRITE), w);
    KT_EXPECT_EQ(t, sys_mremap(w, 4 * PAGE_SIZE, 2 * PAGE_SIZE, 0, 0), w);
    struct vm_area_struct *v = find_vma(mm, w);
    KT_EXPECT(t, v && v->vm_end == w + 2 * PAGE_SIZE);
    KT_EXPECT(t, !find_vma_intersection(mm, w + 2 * PAGE_SIZE, w + 4 * PAGE_SIZE));

    // Grow in place: room after it.
    KT_EXPECT_EQ(t, sys_mremap(w, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0), w);
    v = find_vma(mm, w);
    KT_EXPECT(t, v && v->vm_start == w && v->vm_end == w + 3 * PAGE_SIZE);

    // Another area right after: growing needs a move.
    KT_EXPECT_EQ(t, map_anon(w + 3 * PAGE_SIZE, 1, PROT_READ), w + 3 * PAGE_SIZE);
    KT_EXPECT_EQ(t, (long)sys_mremap(w, 3 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), -ENOMEM);
    unsigned char data[3] = {0x31, 0x32, 0x33};
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, copy_to_user((void *)(w + i * PAGE_SIZE), &data[i], 1), 0);
    pte_t before = vm_entry_of(mm, w + PAGE_SIZE);
    unsigned long n = sys_mremap(w, 3 * PAGE_SIZE, 4 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
    KT_EXPECT(t, !(n & ~PAGE_MASK) && n != w);
    if (!(n & ~PAGE_MASK)) {
        // The entries moved: same frames at the new place, none at the old.
        KT_EXPECT_EQ(t, pte_pfn(vm_entry_of(mm, n + PAGE_SIZE)), pte_pfn(before));
        KT_EXPECT(t, !find_vma_intersection(mm, w, w + 3 * PAGE_SIZE));
        for (int i = 0; i < 3; i++) {
            unsigned char c = 0;
            KT_EXPECT_EQ(t, copy_from_user(&c, (const void *)(n + i * PAGE_SIZE), 1), 0);
            KT_EXPECT_EQ(t, c, data[i]);
        }
        v = find_vma(mm, n);
        KT_EXPECT(t, v && v->vm_end == n + 4 * PAGE_SIZE);

        // Fixed moves: overlapping ranges refused, a disjoint one taken.
        KT_EXPECT_EQ(t, (long)sys_mremap(n, 4 * PAGE_SIZE, 4 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED,
                                         n + 2 * PAGE_SIZE),
                     -EINVAL);
        KT_EXPECT_EQ(t, (long)sys_mremap(n, 4 * PAGE_SIZE, 4 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED,
                                         n - 2 * PAGE_SIZE),
                     -EINVAL);
        KT_EXPECT_EQ(t, sys_mremap(n, 4 * PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, w), w);
        unsigned char c = 0;
        KT_EXPECT_EQ(t, copy_from_user(&c, (const void *)(w + PAGE_SIZE), 1), 0);
        KT_EXPECT_EQ(t, c, data[1]);
        KT_EXPECT(t, !find_vma_intersection(mm, n, n + 4 * PAGE_SIZE));
    }
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(mprotect, KTEST_CASE(mprotect_argument_checks), KTEST_CASE(mprotect_splits_merges_and_charges_once),
            KTEST_CASE(mprotect_hole_and_may_bits), KTEST_CASE(mremap_cases));
