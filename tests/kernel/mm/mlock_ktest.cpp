// Faulting ranges in ahead of use (MAP_POPULATE and the lock calls share
// __mm_populate), the lock calls' absence, and the choices a new address
// space starts from: its layout and the strict commit limit.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/resource.h>

#include "vm_fixture.h"

namespace {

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

void lock_calls_are_absent(ktest *t)
{
    KT_EXPECT_EQ(t, sys_mlock(0x10000000, PAGE_SIZE), -ENOSYS);
    KT_EXPECT_EQ(t, sys_munlock(0x10000000, PAGE_SIZE), -ENOSYS);
    KT_EXPECT_EQ(t, sys_mlockall(1), -ENOSYS);
    KT_EXPECT_EQ(t, sys_munlockall(), -ENOSYS);
    KT_EXPECT_EQ(t, sys_madvise(0x10000000, PAGE_SIZE, 0), -ENOSYS);
    KT_EXPECT_EQ(t, sys_mincore(0x10000000, PAGE_SIZE, nullptr), -ENOSYS);
    KT_EXPECT_EQ(t, sys_msync(0x10000000, PAGE_SIZE, 0), -ENOSYS);
    KT_EXPECT_EQ(t, sys_remap_file_pages(0x10000000, PAGE_SIZE, 0, 0, 0), -ENOSYS);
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
            KTEST_CASE(lock_calls_are_absent), KTEST_CASE(layout_choice), KTEST_CASE(commit_limit));
