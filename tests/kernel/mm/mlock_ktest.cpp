// Faulting ranges in ahead of use (MAP_POPULATE and the lock calls share
// __mm_populate), the lock calls on a no-access area, the page-table walk
// and single-page insertion, and the choices a new address
// space starts from: its layout and the strict commit limit.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagewalk.h>
#include <tovix/rwsem.h>
#include <tovix/gfp.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/resource.h>

#include "vm_fixture.h"

namespace {

// A precondition of the rest of a case: reported, then the space goes.
#define MUST(t, cond)                                                                                        \
    do {                                                                                                     \
        KT_EXPECT(t, cond);                                                                                  \
        if (!(cond)) {                                                                                       \
            vm_space_end(&s);                                                                                \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

// Whether addr has a present entry in mm; *write: whether it is writable.
bool present(struct mm_struct *mm, unsigned long addr, bool *write = nullptr)
{
    pte_t v = vm_entry_of(mm, addr);
    if (write)
        *write = pte_write(v);
    return pte_present(v);
}

// MAP_POPULATE faults every page in before mmap returns: writable private
// memory gets its own pages (copy-on-write broken now), read-only memory
// the zero page; a no-access area is left alone.
void populate_faults_in_ahead(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    sync_mm_rss(mm);
    unsigned long anon0 = get_mm_counter(mm, MM_ANONPAGES);
    unsigned long rw = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, 0);
    unsigned long ro = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, 0);
    unsigned long none = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, 0);
    KT_EXPECT(t, !(rw & ~PAGE_MASK) && !(ro & ~PAGE_MASK) && !(none & ~PAGE_MASK));
    for (unsigned long i = 0; i < 4; i++) {
        bool w = false;
        KT_EXPECT(t, present(mm, rw + i * PAGE_SIZE, &w));
        KT_EXPECT(t, w);
    }
    for (unsigned long i = 0; i < 2; i++)
        KT_EXPECT(t, present(mm, ro + i * PAGE_SIZE));
    KT_EXPECT(t, !present(mm, none));
    sync_mm_rss(mm);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES) - anon0, 4);

    // Directly: a range with a hole populates both sides; without
    // ignore_errors a refused area (no access) ends it with -ENOMEM.
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, __mm_populate(a, 3 * PAGE_SIZE, 0), 0);
    KT_EXPECT(t, present(mm, a) && present(mm, a + 2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, __mm_populate(none, PAGE_SIZE, 0), -ENOMEM);
    KT_EXPECT_EQ(t, __mm_populate(none, PAGE_SIZE, 1), 0);
    vm_space_end(&s);
}

// A downward stack's lowest page is its guard: populating leaves it.
void populate_skips_the_stack_guard(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long st = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, 0);
    KT_EXPECT(t, !(st & ~PAGE_MASK));
    KT_EXPECT_EQ(t, __mm_populate(st, 3 * PAGE_SIZE, 0), 0);
    KT_EXPECT(t, !present(s.mm, st));
    KT_EXPECT(t, present(s.mm, st + PAGE_SIZE) && present(s.mm, st + 2 * PAGE_SIZE));
    vm_space_end(&s);
}

// A no-access area: mlock marks it locked and charges it, then fails to
// fault it in (-ENOMEM); lock-all over it succeeds and leaves it
// unfaulted; unlock-all takes flag and charge away again.
void lock_of_a_no_access_area(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long none = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    unsigned long rw = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    MUST(t, !(none & ~PAGE_MASK) && !(rw & ~PAGE_MASK));
    KT_EXPECT_EQ(t, sys_mlock(none, 2 * PAGE_SIZE), -ENOMEM);
    KT_EXPECT(t, (find_vma(mm, none)->vm_flags & VMA_LOCKED) != 0);
    KT_EXPECT_EQ(t, mm->locked_vm, 2);
    KT_EXPECT(t, !present(mm, none));
    KT_EXPECT_EQ(t, sys_munlock(none, 2 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, mm->locked_vm, 0);

    KT_EXPECT_EQ(t, sys_mlockall(1), 0);
    KT_EXPECT(t, (find_vma(mm, none)->vm_flags & VMA_LOCKED) != 0);
    KT_EXPECT(t, !present(mm, none));
    KT_EXPECT(t, present(mm, rw) && present(mm, rw + PAGE_SIZE));
    KT_EXPECT_EQ(t, mm->locked_vm, mm->total_vm);
    KT_EXPECT_EQ(t, sys_munlockall(), 0);
    KT_EXPECT_EQ(t, mm->locked_vm, 0);
    KT_EXPECT(t, !(find_vma(mm, rw)->vm_flags & VMA_LOCKED));
    KT_EXPECT(t, !(mm->def_flags & VMA_LOCKED));
    vm_space_end(&s);
}

struct walk_counts {
    unsigned long pgd, pmd, pte, hole_pages, stop_at;
    unsigned long next_hole; // holes must come in order, without gaps
    bool ordered;
};

int count_pgd(pgd_t *, unsigned long, unsigned long, mm_walk *w)
{
    static_cast<walk_counts *>(w->private_data)->pgd++;
    return 0;
}
int count_pmd(pmd_t *, unsigned long, unsigned long, mm_walk *w)
{
    static_cast<walk_counts *>(w->private_data)->pmd++;
    return 0;
}
int count_pte(pte_t *, unsigned long addr, unsigned long, mm_walk *w)
{
    auto *c = static_cast<walk_counts *>(w->private_data);
    c->pte++;
    return c->stop_at && addr == c->stop_at ? 7 : 0;
}
int count_hole(unsigned long addr, unsigned long next, mm_walk *w)
{
    auto *c = static_cast<walk_counts *>(w->private_data);
    if (c->next_hole && addr != c->next_hole)
        c->ordered = false;
    c->next_hole = next;
    c->hole_pages += (next - addr) >> PAGE_SHIFT;
    return 0;
}

// A range without page tables reaches only pte_hole (and pgd_entry); a
// populated table reaches every entry of it; a callback's non-zero result
// stops the walk and comes back.
void walk_page_range_callbacks(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    walk_counts c = {};
    c.ordered = true;
    mm_walk walk = {};
    walk.pgd_entry = count_pgd;
    walk.pmd_entry = count_pmd;
    walk.pte_entry = count_pte;
    walk.pte_hole = count_hole;
    walk.mm = mm;
    walk.private_data = &c;

    down_read(&mm->mmap_sem);
    // 8 MiB across a 1 GiB boundary, nothing mapped there.
    const unsigned long lo = 0x40000000 - 0x400000, hi = 0x40000000 + 0x400000;
    KT_EXPECT_EQ(t, walk_page_range(lo, hi, &walk), 0);
    KT_EXPECT_EQ(t, c.pmd, 0);
    KT_EXPECT_EQ(t, c.pte, 0);
    KT_EXPECT_EQ(t, c.pgd, 2);
    KT_EXPECT_EQ(t, c.hole_pages, (hi - lo) >> PAGE_SHIFT);
    KT_EXPECT(t, c.ordered && c.next_hole == hi);
    KT_EXPECT_EQ(t, walk_page_range(hi, lo, &walk), 0);
    up_read(&mm->mmap_sem);

    // One touched page: its table's every entry is visited.
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    MUST(t, !(a & ~PAGE_MASK));
    KT_EXPECT(t, vm_write_user_byte(a, 1));
    unsigned long span = a & PMD_MASK;
    c = {};
    c.ordered = true;
    down_read(&mm->mmap_sem);
    KT_EXPECT_EQ(t, walk_page_range(span, span + PMD_SIZE, &walk), 0);
    KT_EXPECT_EQ(t, c.pmd, 1);
    KT_EXPECT_EQ(t, c.pte, PTRS_PER_PTE);
    KT_EXPECT_EQ(t, c.hole_pages, 0);
    c = {};
    c.stop_at = a;
    KT_EXPECT_EQ(t, walk_page_range(span, span + PMD_SIZE, &walk), 7);
    KT_EXPECT_EQ(t, c.pte, ((a - span) >> PAGE_SHIFT) + 1);
    walk.mm = nullptr;
    KT_EXPECT_EQ(t, walk_page_range(span, span + PMD_SIZE, &walk), -EINVAL);
    walk.mm = mm;
    up_read(&mm->mmap_sem);

    // A raw-frame area is not looked into: a hole to the walker, even
    // where a table exists, so page-counting walks stay in step.
    unsigned long raw = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    MUST(t, !(raw & ~PAGE_MASK));
    KT_EXPECT(t, vm_write_user_byte(raw, 1));
    down_write(&mm->mmap_sem);
    struct vm_area_struct *rv = find_vma(mm, raw);
    unsigned long saved = rv->vm_flags;
    rv->vm_flags |= VMA_RAW_FRAMES;
    c = {};
    c.ordered = true;
    KT_EXPECT_EQ(t, walk_page_range(raw, raw + 2 * PAGE_SIZE, &walk), 0);
    KT_EXPECT_EQ(t, c.pte, 0);
    KT_EXPECT_EQ(t, c.hole_pages, 2);
    rv->vm_flags = saved;
    up_write(&mm->mmap_sem);
    vm_space_end(&s);
}

// vm_insert_page maps a kernel page once; the same address again is
// -EBUSY, outside the area -EFAULT.  The area turns mixed-frame.
void insert_page_once(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    MUST(t, page != nullptr);
    static_cast<unsigned char *>(page_address(page))[5] = 0x6b;
    unsigned long a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    MUST(t, !(a & ~PAGE_MASK));
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, a);
    KT_EXPECT_EQ(t, vm_insert_page(vma, a, page), 0);
    KT_EXPECT_EQ(t, vm_insert_page(vma, a, page), -EBUSY);
    KT_EXPECT_EQ(t, vm_insert_page(vma, a + 2 * PAGE_SIZE, page), -EFAULT);
    KT_EXPECT(t, (vma->vm_flags & VMA_MIXED_FRAMES) != 0);
    up_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, page_count(page), 2);
    KT_EXPECT_EQ(t, vm_read_user_byte(a + 5), 0x6b);
    KT_EXPECT(t, vm_page_of(mm, a) == page);
    vm_space_end(&s);
    KT_EXPECT_EQ(t, page_count(page), 1);
    __free_page(page);
}

// The layout a space starts with, from the stack limit, the personality
// and the randomisation flag.
void layout_choice(ktest *t)
{
    struct rlimit saved = current->signal->rlim[RLIMIT_STACK];
    unsigned int saved_pers = current->personality;
    unsigned long saved_flags = current->flags;
    struct mm_struct mm = {};
    struct row {
        unsigned long stack;
        unsigned int personality;
        bool randomise;
        unsigned long lo, hi; // mmap_base within [lo, hi]
        bool legacy;
    };
    const unsigned long top = 0xC0000000;
    const row rows[] = {
        {8ul << 20, 0, false, top - (128ul << 20), top - (128ul << 20), false},
        {512ul << 20, 0, false, top - (512ul << 20), top - (512ul << 20), false},
        {0xF0000000, 0, false, top - 0xA0000000, top - 0xA0000000, false}, // five sixths at most
        {RLIM_INFINITY, 0, false, 0x40000000, 0x40000000, true},
        {8ul << 20, ADDR_COMPAT_LAYOUT, false, 0x40000000, 0x40000000, true},
        // Randomised: the stack's own room below, then up to 255 pages.
        {8ul << 20, 0, true, top - (128ul << 20) - 0x7FF000 - 255 * PAGE_SIZE, top - (128ul << 20) - 0x7FF000,
         false},
        {8ul << 20, ADDR_NO_RANDOMIZE, true, top - (128ul << 20), top - (128ul << 20), false},
    };
    for (const row &r : rows) {
        current->signal->rlim[RLIMIT_STACK].rlim_cur = r.stack;
        current->personality = r.personality;
        current->flags = r.randomise ? (saved_flags | PF_RANDOMIZE) : (saved_flags & ~PF_RANDOMIZE);
        arch_pick_mmap_layout(&mm);
        KT_EXPECT(t, mm.mmap_base >= r.lo && mm.mmap_base <= r.hi);
        KT_EXPECT(t, !(mm.mmap_base & ~PAGE_MASK));
        KT_EXPECT_EQ(t, mm.mmap_legacy_base, 0x40000000);
        KT_EXPECT(t, mm.get_unmapped_area == (r.legacy ? arch_get_unmapped_area : arch_get_unmapped_area_topdown));
    }
    current->signal->rlim[RLIMIT_STACK] = saved;
    current->personality = saved_pers;
    current->flags = saved_flags;
}

// overcommit_kbytes, when set, replaces the ratio.
void commit_limit(ktest *t)
{
    unsigned long kb = sysctl_overcommit_kbytes;
    int ratio = sysctl_overcommit_ratio;
    sysctl_overcommit_kbytes = 4096;
    sysctl_overcommit_ratio = 50;
    KT_EXPECT_EQ(t, vm_commit_limit(), 1024);
    sysctl_overcommit_kbytes = 0;
    KT_EXPECT_EQ(t, vm_commit_limit(), totalram_pages * 50 / 100);
    sysctl_overcommit_ratio = 0;
    KT_EXPECT_EQ(t, vm_commit_limit(), 0);
    sysctl_overcommit_kbytes = kb;
    sysctl_overcommit_ratio = ratio;
}

} // namespace

KTEST_SUITE(mlock, KTEST_CASE(populate_faults_in_ahead), KTEST_CASE(populate_skips_the_stack_guard),
            KTEST_CASE(lock_of_a_no_access_area), KTEST_CASE(walk_page_range_callbacks),
            KTEST_CASE(insert_page_once), KTEST_CASE(layout_choice), KTEST_CASE(commit_limit));
