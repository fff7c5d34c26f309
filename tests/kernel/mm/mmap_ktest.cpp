// The mapping calls on a borrowed test address space: where mmap places a
// range in both layouts, what MAP_FIXED replaces and splits, munmap at the
// area limit, brk and its free page, stack growth and its guard, the
// commit charge in each overcommit mode (and returned by every failed
// mapping), and the low-address check.  Areas are read straight off the
// space's list; no page is touched, so the cases show the area work alone,
// but for the one that checks munmap clears the entries it covers.
#include <initializer_list>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <uapi/tovix/resource.h>

#include "vm_fixture.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// A fresh test space borrowed for the case and put back at the end.  The
// area cache is cleared both ways, as exec clears it for a new space: the
// thread's slots must not carry areas of the last case's space.
struct space {
    vm_test_space s{};
    bool ok = false;
    explicit space(ktest *t)
    {
        ok = vm_space_begin_case(t, &s) == 0;
        if (!ok)
            return;
        clear_cache();
    }
    ~space()
    {
        if (!ok)
            return;
        clear_cache();
        vm_space_end(&s);
    }
    static void clear_cache()
    {
        for (auto &slot : current->vmacache)
            slot = nullptr;
    }
    mm_struct *mm() { return s.mm; }
};

// do_mmap_pgoff under mmap_sem, as the system call reaches it.
long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, file *f = nullptr,
         unsigned long pgoff = 0)
{
    mm_struct *mm = current->mm;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, pgoff, &populate);
    up_write(&mm->mmap_sem);
    return (long)r;
}

long committed() { return (long)percpu_counter_sum(&vm_committed_as); }

struct area {
    unsigned long start, end;
};

// The space's areas are exactly `want`, in order, with a consistent count,
// highest end and per-area totals.
void expect_areas(ktest *t, int line, mm_struct *mm, std::initializer_list<area> want)
{
    vm_area_struct *v = mm->mmap;
    int n = 0;
    unsigned long pages = 0;
    for (const area &a : want) {
        if (!v || v->vm_start != a.start || v->vm_end != a.end) {
            ktest_fail(t, __FILE__, line, "area %d: [%lx, %lx) want [%lx, %lx)", n, v ? v->vm_start : 0,
                       v ? v->vm_end : 0, a.start, a.end);
            return;
        }
        pages += vma_pages(v);
        v = v->vm_next;
        n++;
    }
    if (v)
        ktest_fail(t, __FILE__, line, "an extra area [%lx, %lx)", v->vm_start, v->vm_end);
    if (mm->map_count != n)
        ktest_fail(t, __FILE__, line, "map_count %d want %d", mm->map_count, n);
    if (mm->total_vm != pages)
        ktest_fail(t, __FILE__, line, "total_vm %lu want %lu", mm->total_vm, pages);
}
#define EXPECT_AREAS(t, mm, ...) expect_areas(t, __LINE__, mm, {__VA_ARGS__})

// Saves a setting and puts it back at the end of the case.
template <typename T>
struct saved {
    T &var;
    T old;
    explicit saved(T &v) : var(v), old(v) {}
    ~saved() { var = old; }
};

struct saved_rlimit {
    unsigned int which;
    unsigned long old;
    explicit saved_rlimit(unsigned int w) : which(w), old(current->signal->rlim[w].rlim_cur) {}
    void set(unsigned long v) { current->signal->rlim[which].rlim_cur = v; }
    ~saved_rlimit() { set(old); }
};

// Top-down from mmap_base in the default layout, bottom-up from the
// legacy base in the other; a free hint wins in both; a hint below
// mmap_min_addr is raised to it; like neighbours merge.
void placement_in_both_layouts(ktest *t)
{
    struct {
        const char *what;
        bool legacy;
    } layouts[] = {{"top-down", false}, {"bottom-up", true}};

    for (auto &l : layouts) {
        space s(t);
        if (!s.ok)
            return;
        mm_struct *mm = s.mm();
        if (l.legacy) {
            mm->mmap_base = LEGACY_MMAP_BASE;
            mm->get_unmapped_area = arch_get_unmapped_area;
        }
        unsigned long base = mm->mmap_base;
        // Each next mapping goes below (top-down) or above (bottom-up).
        auto at = [&](unsigned long off, unsigned long len) { return l.legacy ? base + off : base - off - len; };

        long a = map(0, 3 * P, RW, ANON);
        long b = map(0, 2 * P, PROT_READ, ANON);
        long c = map(0, 3 * P, PROT_READ, ANON); // same flags as b: one area with it
        if (a != (long)at(0, 3 * P) || b != (long)at(3 * P, 2 * P) || c != (long)at(5 * P, 3 * P)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %lx %lx %lx from base %lx", l.what, a, b, c, base);
            continue;
        }
        if (l.legacy)
            EXPECT_AREAS(t, mm, {base, base + 3 * P}, {base + 3 * P, base + 8 * P});
        else
            EXPECT_AREAS(t, mm, {base - 8 * P, base - 3 * P}, {base - 3 * P, base});

        // A free hint is taken; a taken one falls back to the search; a
        // low one is raised to mmap_min_addr first.
        KT_EXPECT_EQ(t, map(0x10000000, P, RW, ANON), 0x10000000);
        long d = map(0x10000000, P, RW, ANON);
        KT_EXPECT(t, d != 0x10000000 && !(d & ~PAGE_MASK));
        KT_EXPECT_EQ(t, map(P, P, PROT_READ, ANON), (long)PAGE_ALIGN(mmap_min_addr));
    }
}

// Nothing fits between mmap_min_addr and a very low mmap_base: the
// top-down search falls back to the bottom-up one above the legacy base.
void topdown_falls_back_bottom_up(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    s.mm()->mmap_base = mmap_min_addr + 4 * P;
    KT_EXPECT_EQ(t, map(0, 4 * P, RW, ANON), (long)(mmap_min_addr));
    KT_EXPECT_EQ(t, map(0, 8 * P, RW, ANON), (long)LEGACY_MMAP_BASE);
}

// The argument checks, before anything is mapped.
void refused_requests(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    struct {
        const char *what;
        unsigned long len, prot, flags;
        long want;
    } cases[] = {
        {"length 0", 0, RW, ANON, -EINVAL},
        {"length past 4 GiB once rounded", 0xfffff001ul, RW, ANON, -ENOMEM},
        {"longer than user space", 0xc0001000ul, RW, ANON, -ENOMEM},
        {"no type", P, RW, MAP_ANONYMOUS, -EINVAL},
        {"both types", P, RW, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
        {"shared growing down", P, RW, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, -EINVAL},
    };
    for (auto &c : cases) {
        long r = map(0, c.len, c.prot, c.flags);
        if (r != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld want %ld", c.what, r, c.want);
    }
    EXPECT_AREAS(t, s.mm());

    // The system call's own refusals.
    KT_EXPECT_EQ(t, sys_mmap_pgoff(0, P, RW, MAP_PRIVATE, 3, 0), -EBADF);
    // A huge-page size the pool lacks.
    KT_EXPECT_EQ(t, sys_mmap_pgoff(0, P, RW, ANON | MAP_HUGETLB | 30UL << MAP_HUGE_SHIFT, -1, 0), -EINVAL);
}

// MAP_FIXED over existing areas replaces them, splitting what it cuts;
// the address-space limit counts the replaced pages as gone.
void fixed_replaces_and_splits(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long A = 0x20000000;

    KT_EXPECT_EQ(t, map(A, 8 * P, RW, ANON | MAP_FIXED), (long)A);
    KT_EXPECT_EQ(t, map(A + 2 * P, 2 * P, PROT_READ, ANON | MAP_FIXED), (long)(A + 2 * P));
    EXPECT_AREAS(t, mm, {A, A + 2 * P}, {A + 2 * P, A + 4 * P}, {A + 4 * P, A + 8 * P});
    vm_area_struct *mid = find_vma(mm, A + 2 * P);
    KT_EXPECT(t, mid && !(mid->vm_flags & VMA_WRITE));

    // Across two areas and into a hole: one new area in place of the cut parts.
    KT_EXPECT_EQ(t, map(A + 3 * P, 7 * P, PROT_READ | PROT_EXEC, ANON | MAP_FIXED), (long)(A + 3 * P));
    EXPECT_AREAS(t, mm, {A, A + 2 * P}, {A + 2 * P, A + 3 * P}, {A + 3 * P, A + 10 * P});

    // Back to the first flags everywhere: the pieces merge into one.
    KT_EXPECT_EQ(t, map(A + 2 * P, 8 * P, RW, ANON | MAP_FIXED), (long)(A + 2 * P));
    EXPECT_AREAS(t, mm, {A, A + 10 * P});

    // At the address-space limit a replacement still fits, growth does not.
    saved_rlimit as(RLIMIT_AS);
    as.set(mm->total_vm * P);
    KT_EXPECT_EQ(t, map(A + 4 * P, 4 * P, PROT_READ, ANON | MAP_FIXED), (long)(A + 4 * P));
    KT_EXPECT_EQ(t, map(A + 8 * P, 3 * P, PROT_READ, ANON | MAP_FIXED), -ENOMEM);
    KT_EXPECT_EQ(t, map(0, P, PROT_READ, ANON), -ENOMEM);
    EXPECT_AREAS(t, mm, {A, A + 4 * P}, {A + 4 * P, A + 8 * P}, {A + 8 * P, A + 10 * P});
}

// Unmapping the middle of an area needs one area more: refused at the
// limit, while cutting an end is not; ranges without areas are fine.
void munmap_at_the_area_limit(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long A = 0x20000000;
    saved<int> limit(sysctl_max_map_count);

    KT_EXPECT_EQ(t, map(A, 8 * P, RW, ANON | MAP_FIXED), (long)A);
    KT_EXPECT_EQ(t, map(A + 10 * P, P, RW, ANON | MAP_FIXED), (long)(A + 10 * P));
    sysctl_max_map_count = mm->map_count;

    KT_EXPECT_EQ(t, vm_munmap(A + 2 * P, 2 * P), -ENOMEM);
    EXPECT_AREAS(t, mm, {A, A + 8 * P}, {A + 10 * P, A + 11 * P});
    KT_EXPECT_EQ(t, vm_munmap(A, P), 0);
    KT_EXPECT_EQ(t, vm_munmap(A + 7 * P, P), 0);
    EXPECT_AREAS(t, mm, {A + P, A + 7 * P}, {A + 10 * P, A + 11 * P});

    // One below the limit, the split is allowed.
    sysctl_max_map_count = mm->map_count + 1;
    KT_EXPECT_EQ(t, vm_munmap(A + 3 * P, P), 0);
    EXPECT_AREAS(t, mm, {A + P, A + 3 * P}, {A + 4 * P, A + 7 * P}, {A + 10 * P, A + 11 * P});

    // A range over several areas and the holes between them.
    KT_EXPECT_EQ(t, vm_munmap(A + 2 * P, 9 * P), 0);
    EXPECT_AREAS(t, mm, {A + P, A + 2 * P});
    KT_EXPECT_EQ(t, vm_munmap(0x30000000, 16 * P), 0);
    KT_EXPECT_EQ(t, vm_munmap(A + 1, P), -EINVAL);
    KT_EXPECT_EQ(t, vm_munmap(A, 0), -EINVAL);
    KT_EXPECT_EQ(t, vm_munmap(0xbffff000ul, 2 * P), -EINVAL);
    EXPECT_AREAS(t, mm, {A + P, A + 2 * P});
}

// The heap grows while one free page stays above the new break, shrinks
// by unmapping, and never answers with an error: a refusal returns the
// old break.
void brk_growth_and_the_free_page(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long B = 0x08100000;
    mm->start_brk = mm->brk = B;
    // Another mapping five pages above the heap's start.
    KT_EXPECT_EQ(t, map(B + 5 * P, P, PROT_READ, ANON | MAP_FIXED), (long)(B + 5 * P));

    struct {
        unsigned long ask, want_brk, want_heap_end; // heap_end 0: no heap area
    } steps[] = {
        {B - P, B, 0},                      // below the start: unchanged
        {B + 100, B + 100, B + P},          // the first page
        {B + 2 * P, B + 2 * P, B + 2 * P},  // growth next to the heap itself
        {B + 2 * P - 8, B + 2 * P - 8, B + 2 * P}, // within the last page: only the break moves
        {B + 4 * P, B + 4 * P, B + 4 * P},  // one free page left below the mapping
        {B + 5 * P, B + 4 * P, B + 4 * P},  // none left: refused
        {B + 4 * P + 1, B + 4 * P, B + 4 * P}, // rounds up onto the mapping: refused
        {B + P, B + P, B + P},              // shrinking unmaps
        {B, B, 0},
    };
    for (auto &st : steps) {
        long r = sys_brk(st.ask);
        vm_area_struct *heap = find_vma(mm, B);
        unsigned long heap_end = heap && heap->vm_start == B ? heap->vm_end : 0;
        if (r != (long)st.want_brk || mm->brk != st.want_brk || heap_end != st.want_heap_end)
            ktest_fail(t, __FILE__, __LINE__, "brk(%lx): %lx, brk %lx, heap to %lx; want %lx, heap to %lx", st.ask,
                       r, mm->brk, heap_end, st.want_brk, st.want_heap_end);
    }

    // The data limit bounds heap and data together.
    saved_rlimit data(RLIMIT_DATA);
    mm->start_data = 0x08048000;
    mm->end_data = mm->start_data + 2 * P;
    data.set(4 * P);
    KT_EXPECT_EQ(t, sys_brk(B + 2 * P), (long)(B + 2 * P));
    KT_EXPECT_EQ(t, sys_brk(B + 3 * P), (long)(B + 2 * P));
}

// A stack grows down page by page, never onto the end of an area that is
// not a stack, never past its offset or the stack limit; refusals leave it
// as it was.
void stack_growth_and_guard(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long S = 0x30000000;

    KT_EXPECT_EQ(t, map(S, 2 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN), (long)S);
    // A plain area ending three pages below the stack.
    KT_EXPECT_EQ(t, map(S - 8 * P, 5 * P, RW, ANON | MAP_FIXED), (long)(S - 8 * P));
    vm_area_struct *stack = find_vma(mm, S);
    if (!stack || !(stack->vm_flags & VMA_GROWS_DOWN)) {
        ktest_fail(t, __FILE__, __LINE__, "no stack area");
        return;
    }
    unsigned long pgoff = stack->vm_pgoff;
    unsigned long stack_vm = mm->stack_vm;
    long before = committed();

    down_read(&mm->mmap_sem);
    KT_EXPECT(t, find_extend_vma(mm, S - P + 12) == stack);
    KT_EXPECT_EQ(t, stack->vm_start, S - P);
    KT_EXPECT_EQ(t, stack->vm_pgoff, pgoff - 1);
    KT_EXPECT_EQ(t, mm->stack_vm, stack_vm + 1);
    KT_EXPECT_EQ(t, committed(), before + 1);
    KT_EXPECT(t, find_vma(mm, S - P) == stack); // the lookup sees the new start

    // Right up to the plain area's end is allowed; onto it, not.
    KT_EXPECT_EQ(t, expand_stack(stack, S - 2 * P), 0);
    KT_EXPECT_EQ(t, expand_stack(stack, S - 3 * P), -ENOMEM);
    KT_EXPECT(t, find_extend_vma(mm, S - 3 * P) == nullptr);
    KT_EXPECT_EQ(t, stack->vm_start, S - 2 * P);

    // Growth beyond the area's offset is refused.
    unsigned long real_pgoff = stack->vm_pgoff;
    stack->vm_pgoff = 0;
    KT_EXPECT_EQ(t, expand_downwards(stack, S - 3 * P), -ENOMEM);
    stack->vm_pgoff = real_pgoff;
    up_read(&mm->mmap_sem);

    // So is a size past the stack limit.
    down_write(&mm->mmap_sem);
    do_munmap(mm, S - 8 * P, 5 * P);
    up_write(&mm->mmap_sem);
    saved_rlimit lim(RLIMIT_STACK);
    lim.set(5 * P);
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, expand_stack(stack, S - 2 * P + 8), 0); // within the area: nothing to do
    KT_EXPECT_EQ(t, expand_stack(stack, S - 3 * P), 0);     // five pages in all
    KT_EXPECT_EQ(t, expand_stack(stack, S - 4 * P), -ENOMEM);
    KT_EXPECT_EQ(t, stack->vm_start, S - 3 * P);
    up_read(&mm->mmap_sem);
    // Three pages of growth charged; the plain area's five went back.
    KT_EXPECT_EQ(t, committed(), before + 3 - 5);
}

// Mode 1 accepts anything; mode 2 charges against the commit limit and
// refuses once the reserves take the allowance below zero; a refusal
// leaves the count as it was, and unmapping returns a charge.
void overcommit_modes(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    saved<int> mode(sysctl_overcommit_memory);
    saved<int> ratio(sysctl_overcommit_ratio);
    saved<unsigned long> kbytes(sysctl_overcommit_kbytes);
    long start = committed();

    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    KT_EXPECT_EQ(t, __vm_enough_memory(mm, 1L << 30, 0), 0);
    KT_EXPECT_EQ(t, committed(), start + (1L << 30));
    vm_unacct_memory(1L << 30);
    KT_EXPECT_EQ(t, committed(), start);

    // Heuristic mode: more than all memory is refused, count unchanged.
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    KT_EXPECT_EQ(t, __vm_enough_memory(mm, (long)totalram_pages * 2, 1), -ENOMEM);
    KT_EXPECT_EQ(t, committed(), start);

    // Strict, with no allowance: limit 0 less the reserves is negative.
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_ratio = 0;
    sysctl_overcommit_kbytes = 0;
    KT_EXPECT_EQ(t, __vm_enough_memory(mm, 1, 0), -ENOMEM);
    KT_EXPECT_EQ(t, __vm_enough_memory(nullptr, 1, 0), -ENOMEM);
    KT_EXPECT_EQ(t, map(0, P, RW, ANON), -ENOMEM);
    KT_EXPECT_EQ(t, map(0, P, RW, ANON | MAP_NORESERVE), -ENOMEM); // no opting out here
    long ro = map(0, P, PROT_READ, ANON);                          // never charged
    KT_EXPECT(t, !(ro & ~PAGE_MASK));
    KT_EXPECT_EQ(t, committed(), start);

    // Room for the mapping: it is charged, and unmapping returns it.
    sysctl_overcommit_kbytes = (unsigned long)(start + 4096) * (PAGE_SIZE / 1024);
    long a = map(0, 4 * P, RW, ANON);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT_EQ(t, committed(), start + 4);
    vm_area_struct *v = find_vma(mm, a);
    KT_EXPECT(t, v && (v->vm_flags & VMA_CHARGED));
    KT_EXPECT_EQ(t, vm_munmap(a + P, P), 0); // a split: both halves keep the flag
    KT_EXPECT_EQ(t, committed(), start + 3);
    KT_EXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
    KT_EXPECT_EQ(t, committed(), start);

    // Outside strict mode MAP_NORESERVE takes no charge.
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
    long nr = map(0, 4 * P, RW, ANON | MAP_NORESERVE);
    KT_EXPECT(t, !(nr & ~PAGE_MASK));
    KT_EXPECT_EQ(t, committed(), start);
}

int failing_mmap(struct file *, struct vm_area_struct *) { return -EIO; }

// File mappings: the descriptor's mode decides what may be shared and
// written; a file mmap operation that fails leaves no area, no file
// reference and no charge behind.
void file_mappings(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    vm_fixture_file f;
    if (vm_fixture_file_init(&f, 4)) {
        ktest_fail(t, __FILE__, __LINE__, "no fixture file");
        return;
    }
    mm_struct *mm = s.mm();
    long start = committed();

    f.file.f_mode = FM_READ;
    KT_EXPECT_EQ(t, map(0, 4 * P, RW, MAP_SHARED, &f.file), -EACCES);
    long a = map(0, 4 * P, PROT_READ, MAP_SHARED, &f.file);
    vm_area_struct *v = find_vma(mm, a);
    KT_EXPECT(t, v && v->vm_start == (unsigned long)a);
    if (v) {
        KT_EXPECT(t, !(v->vm_flags & (VMA_MAY_WRITE | VMA_SHARED)));
        KT_EXPECT(t, v->vm_flags & VMA_MAY_SHARE);
        KT_EXPECT(t, v->vm_file == &f.file);
    }
    KT_EXPECT_EQ(t, atomic_long_read(&f.file.f_count), 2);
    KT_EXPECT(t, vma_interval_tree_iter_first(&f.inode.i_data.i_mmap, 0, 3) == v);

    f.file.f_mode = FM_WRITE;
    KT_EXPECT_EQ(t, map(0, P, PROT_READ, MAP_PRIVATE, &f.file), -EACCES);
    f.file.f_mode = FM_READ | FM_WRITE;
    KT_EXPECT_EQ(t, map(0, P, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, &f.file), -EINVAL);
    KT_EXPECT_EQ(t, map(0, P, PROT_READ, MAP_PRIVATE, &f.file, ~0ul), -EOVERFLOW);

    // A shared writable mapping counts in the mapping until it goes.
    long w = map(0, 2 * P, RW, MAP_SHARED, &f.file, 2);
    KT_EXPECT(t, !(w & ~PAGE_MASK));
    KT_EXPECT_EQ(t, atomic_read(&f.inode.i_data.i_mmap_writable), 1);
    KT_EXPECT_EQ(t, committed(), start); // shared memory is not charged
    KT_EXPECT_EQ(t, vm_munmap(w, 2 * P), 0);
    KT_EXPECT_EQ(t, atomic_read(&f.inode.i_data.i_mmap_writable), 0);

    // The driver refuses: everything taken for the set-up is given back.
    f.fops.mmap = failing_mmap;
    int areas = mm->map_count;
    KT_EXPECT_EQ(t, map(0, 4 * P, RW, MAP_PRIVATE, &f.file), -EIO);
    KT_EXPECT_EQ(t, committed(), start);
    KT_EXPECT_EQ(t, mm->map_count, areas);
    KT_EXPECT_EQ(t, atomic_long_read(&f.file.f_count), 2);
    KT_EXPECT_EQ(t, map(0, 4 * P, RW, MAP_SHARED, &f.file), -EIO);
    KT_EXPECT_EQ(t, atomic_read(&f.inode.i_data.i_mmap_writable), 0);

    // A file without an mmap operation cannot be mapped.
    f.fops.mmap = nullptr;
    KT_EXPECT_EQ(t, map(0, P, PROT_READ, MAP_PRIVATE, &f.file), -ENODEV);

    KT_EXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
    KT_EXPECT_EQ(t, atomic_long_read(&f.file.f_count), 1);
    KT_EXPECT(t, !mapping_mapped(&f.inode.i_data));
    vm_fixture_file_destroy(&f);
}

// Below mmap_min_addr only a task with CAP_SYS_RAWIO may map.
void low_fixed_mapping_needs_rawio(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    struct cred *c = prepare_creds();
    cap_lower(c->cap_effective, CAP_SYS_RAWIO);
    const struct cred *old = override_creds(c);
    long r = map(P, P, PROT_READ, ANON | MAP_FIXED);
    revert_creds(old);
    put_cred(c);
    KT_EXPECT_EQ(t, r, -EPERM);
    KT_EXPECT_EQ(t, map(P, P, PROT_READ, ANON | MAP_FIXED), (long)P);
}

// A special mapping hands out its fixed pages by offset from the area's
// start, refuses past the end of its array, never merges or overlaps.
void special_mappings(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    struct page *pages[3] = {alloc_page(GFP_KERNEL_CTX), alloc_page(GFP_KERNEL_CTX), nullptr};
    if (!pages[0] || !pages[1]) {
        ktest_fail(t, __FILE__, __LINE__, "no pages");
        return;
    }
    static const vm_special_mapping spec = {"[test]", nullptr};
    vm_special_mapping named = spec;
    named.pages = pages;
    const unsigned long V = 0x50000000;

    down_write(&mm->mmap_sem);
    vm_area_struct *v = _install_special_mapping(mm, V, 3 * P, VMA_READ | VMA_MAY_READ, &named);
    KT_EXPECT(t, !IS_ERR(v));
    KT_EXPECT_EQ(t, install_special_mapping(mm, V + 2 * P, P, VMA_READ, pages), -ENOMEM); // overlaps
    KT_EXPECT_EQ(t, install_special_mapping(mm, V + 3 * P, P, VMA_READ | VMA_MAY_READ, pages), 0);
    up_write(&mm->mmap_sem);
    EXPECT_AREAS(t, mm, {V, V + 3 * P}, {V + 3 * P, V + 4 * P});
    if (IS_ERR(v)) {
        __free_page(pages[0]);
        __free_page(pages[1]);
        return;
    }
    KT_EXPECT(t, v->vm_flags & VMA_NO_EXPAND);
    KT_EXPECT_STREQ(t, v->vm_ops->name(v), "[test]");
    KT_EXPECT(t, v->vm_next->vm_ops->name == nullptr);

    for (unsigned long i = 0; i < 3; i++) {
        vm_fault vmf{};
        vmf.pgoff = v->vm_pgoff + i;
        int r = v->vm_ops->fault(v, &vmf);
        if (i < 2) {
            KT_EXPECT_EQ(t, r, 0);
            KT_EXPECT(t, vmf.page == pages[i]);
            KT_EXPECT_EQ(t, page_count(pages[i]), 2);
            put_page(pages[i]);
        } else {
            KT_EXPECT_EQ(t, r, FAULT_RES_SIGBUS);
        }
    }
    KT_EXPECT_EQ(t, vm_munmap(V, 4 * P), 0);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

// Every file mapping of the space is locked once however many areas map
// it, and marked; dropping clears the marks.  A pending signal stops the
// walk with everything released.
void take_all_locks(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    vm_fixture_file f;
    if (vm_fixture_file_init(&f, 4)) {
        ktest_fail(t, __FILE__, __LINE__, "no fixture file");
        return;
    }
    address_space *mapping = &f.inode.i_data;
    long a = map(0, 2 * P, PROT_READ, MAP_PRIVATE, &f.file);
    long b = map(0, 2 * P, PROT_READ, MAP_SHARED, &f.file, 2);
    KT_EXPECT(t, !(a & ~PAGE_MASK) && !(b & ~PAGE_MASK));

    down_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, mm_take_all_locks(mm), 0);
    KT_EXPECT(t, mutex_is_locked(&mapping->i_mmap_mutex));
    KT_EXPECT(t, mapping->flags & (1UL << AS_MM_ALL_LOCKS));
    mm_drop_all_locks(mm);
    KT_EXPECT(t, !mutex_is_locked(&mapping->i_mmap_mutex));
    KT_EXPECT(t, !(mapping->flags & (1UL << AS_MM_ALL_LOCKS)));

    set_tsk_thread_flag(current, TIF_SIGPENDING);
    int r = mm_take_all_locks(mm);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    KT_EXPECT_EQ(t, r, -EINTR);
    KT_EXPECT(t, !mutex_is_locked(&mapping->i_mmap_mutex));
    up_write(&mm->mmap_sem);

    vm_munmap(a, 2 * P);
    vm_munmap(b, 2 * P);
    vm_fixture_file_destroy(&f);
}

// The area cache across its sequence number's wrap in a space with one
// user.  The thread filled its cache at number 0, then (standing for 2^32-1
// invalidations by a sharer that has since gone) the space's number is set
// just short of the wrap.  A fixed mapping into the gap merges the areas on
// both sides and frees the upper one without a lookup first, and its
// invalidation wraps the number back to the thread's own: the thread's
// slots must be empty by then, or find_vma hands back the freed area.
void area_cache_cleared_at_the_wrap(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long A = 0x20000000;
    // A thread of a user process: its cache is used.
    const unsigned int kthread = current->flags & PF_KTHREAD;
    current->flags &= ~PF_KTHREAD;

    KT_EXPECT_EQ(t, map(A, 2 * P, RW, ANON | MAP_FIXED), (long)A);
    KT_EXPECT_EQ(t, map(A + 3 * P, 2 * P, RW, ANON | MAP_FIXED), (long)(A + 3 * P));
    down_write(&mm->mmap_sem);
    mm->vmacache_seqnum = 0;
    current->vmacache_seqnum = 0;
    vm_area_struct *upper = find_vma(mm, A + 3 * P);
    KT_EXPECT(t, upper && upper->vm_start == A + 3 * P && upper != mm->mmap);
    KT_EXPECT(t, vmacache_find(mm, A + 3 * P) == upper);
    mm->vmacache_seqnum = ~0u;
    up_write(&mm->mmap_sem);

    KT_EXPECT_EQ(t, map(A + 2 * P, P, RW, ANON | MAP_FIXED), (long)(A + 2 * P));
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, mm->vmacache_seqnum, 0u);
    // Compared by address only: the upper area's memory is freed.
    vm_area_struct *found = find_vma(mm, A + 3 * P);
    KT_EXPECT(t, found == mm->mmap);
    KT_EXPECT(t, found && found->vm_start == A && found->vm_end == A + 5 * P);
    up_read(&mm->mmap_sem);
    EXPECT_AREAS(t, mm, {A, A + 5 * P});

    current->flags |= kthread;
    KT_EXPECT_EQ(t, vm_munmap(A, 5 * P), 0);
}

long anon_pages(mm_struct *mm)
{
    sync_mm_rss(mm);
    return atomic_long_read(&mm->rss_stat.count[MM_ANONPAGES]);
}

// munmap clears every entry of its range, whichever of them were filled:
// a range whose first entries are empty and a later one holds a page or
// the zero page, or none at all.  A neighbour keeps the page table alive,
// so each unmapping reads a table that stays; its page must stay mapped.
void munmap_clears_filled_entries(ktest *t)
{
    space s(t);
    if (!s.ok)
        return;
    mm_struct *mm = s.mm();
    const unsigned long A = 0x20000000, N = A + 16 * P;
    struct row {
        const char *name;
        unsigned long written, read; // page masks of the 8 touched before
        unsigned long first, pages;  // the range unmapped, in pages
    };
    const row rows[] = {
        {"last page written", 1ul << 7, 0, 0, 8},
        {"later pages written and read", (1ul << 5) | (1ul << 6), 1ul << 7, 0, 8},
        {"zero page only", 0, 1ul << 4, 0, 8},
        {"nothing touched", 0, 0, 0, 8},
        {"inside, empty start", 1ul << 6, 1ul << 1, 2, 5},
    };

    KT_EXPECT_EQ(t, map(N, P, RW, ANON | MAP_FIXED), (long)N);
    KT_EXPECT(t, vm_write_user_byte(N, 0x77));
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, map(A, 8 * P, RW, ANON | MAP_FIXED), (long)A);
        const long before = anon_pages(mm);
        long cleared = 0;
        for (unsigned long i = 0; i < 8; i++) {
            if (r.written & (1ul << i))
                KT_EXPECT(t, vm_write_user_byte(A + i * P, (unsigned char)(i + 1)));
            else if (r.read & (1ul << i))
                KT_EXPECT_EQ(t, vm_read_user_byte(A + i * P), 0);
            if ((r.written & (1ul << i)) && i >= r.first && i < r.first + r.pages)
                cleared++;
        }
        KT_EXPECT_EQ(t, vm_munmap(A + r.first * P, r.pages * P), 0);
        for (unsigned long i = r.first; i < r.first + r.pages; i++) {
            if (!pte_none(vm_entry_of(mm, A + i * P)))
                ktest_fail(t, __FILE__, __LINE__, "%s: page %lu still mapped", r.name, i);
        }
        if (anon_pages(mm) != before + __builtin_popcountl(r.written) - cleared)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld anonymous pages, want %ld", r.name, anon_pages(mm),
                       before + __builtin_popcountl(r.written) - cleared);
        KT_EXPECT_EQ(t, vm_munmap(A, 8 * P), 0);
        KT_EXPECT_EQ(t, anon_pages(mm), 1);
        KT_EXPECT_EQ(t, vm_read_user_byte(N), 0x77);
    }
    KT_EXPECT_EQ(t, vm_munmap(N, P), 0);
    KT_EXPECT_EQ(t, anon_pages(mm), 0);
}

} // namespace

KTEST_SUITE(mmap, KTEST_CASE(placement_in_both_layouts), KTEST_CASE(topdown_falls_back_bottom_up),
            KTEST_CASE(refused_requests), KTEST_CASE(fixed_replaces_and_splits),
            KTEST_CASE(munmap_at_the_area_limit), KTEST_CASE(brk_growth_and_the_free_page),
            KTEST_CASE(stack_growth_and_guard), KTEST_CASE(overcommit_modes), KTEST_CASE(file_mappings),
            KTEST_CASE(low_fixed_mapping_needs_rawio), KTEST_CASE(special_mappings), KTEST_CASE(take_all_locks),
            KTEST_CASE(area_cache_cleared_at_the_wrap), KTEST_CASE(munmap_clears_filled_entries));
