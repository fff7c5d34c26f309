// Demand faults on a borrowed test address space, reached the way the
// kernel reaches them: through the user-copy routines (a kernel-mode
// fault on a user address) or handle_mm_fault itself.  The cases read
// the page tables back and count the pages, so a fault that maps the
// wrong page, the wrong protection or the wrong counter shows.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/pagemap.h>
#include <tovix/rcupdate.h>
#include <tovix/rmap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/signal_types.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/traps.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/mman.h>

#include "../capture.h"
#include "../sched/ktask.h"
#include "mm_ktest_util.h"
#include "vm_fixture.h"

namespace {

constexpr unsigned long kRW = PROT_READ | PROT_WRITE;

long counter(struct mm_struct *mm, int member)
{
    sync_mm_rss(mm);
    return atomic_long_read(&mm->rss_stat.count[member]);
}

// A read maps the shared zero page (special, no counters); the first
// write replaces it with a private zeroed page and reports the write.
void zero_page_then_write(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_map_anon(0, 2 * PAGE_SIZE, kRW);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 100), 0);
        pte_t e = vm_entry_of(s.mm, a);
        KT_EXPECT(t, pte_present(e));
        KT_EXPECT_EQ(t, pte_pfn(e), zero_pfn);
        KT_EXPECT(t, pte_special(e));
        KT_EXPECT(t, !pte_write(e));
        KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), 0);

        KT_EXPECT(t, vm_write_user_byte(a + 100, 0x5A));
        e = vm_entry_of(s.mm, a);
        KT_EXPECT(t, pte_pfn(e) != zero_pfn);
        KT_EXPECT(t, !pte_special(e));
        KT_EXPECT(t, pte_write(e) && pte_dirty(e));
        KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), 1);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 100), 0x5A);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 101), 0);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE - 1), 0);
        // The zero page itself was never written.
        KT_EXPECT_EQ(t, empty_zero_page[100], 0);

        // The same on the second page through handle_mm_fault's result.
        down_read(&s.mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(s.mm, a + PAGE_SIZE);
        KT_EXPECT(t, vma);
        if (vma) {
            KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, a + PAGE_SIZE, 0), 0);
            KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, a + PAGE_SIZE, FLT_WRITE) & FAULT_RES_WRITE, FAULT_RES_WRITE);
            // A write on an already writable entry changes nothing more.
            KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, a + PAGE_SIZE, FLT_WRITE), 0);
        }
        up_read(&s.mm->mmap_sem);
        KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), 2);
    }
    vm_space_end(&s);
}

// The fixture file through its three fault cases: a read maps the file's
// page, a private write copies it (counted anonymous, the file untouched),
// a shared write calls page_mkwrite and writes the file's page.
void file_faults(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 4, &s))
        return;
    unsigned long sh = vm_fixture_mmap(&f, 0, 4 * PAGE_SIZE, kRW, MAP_SHARED, 0);
    unsigned long pr = vm_fixture_mmap(&f, 0, 4 * PAGE_SIZE, kRW, MAP_PRIVATE, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(sh) && !IS_ERR_VALUE(pr));
    if (!IS_ERR_VALUE(sh) && !IS_ERR_VALUE(pr)) {
        // Read: the file's own page, read-only, counted as a file page.
        KT_EXPECT_EQ(t, vm_read_user_byte(sh + 10), vm_fixture_byte(0));
        pte_t e = vm_entry_of(s.mm, sh);
        KT_EXPECT_EQ(t, pte_pfn(e), page_to_pfn(f.pages[0]));
        KT_EXPECT(t, !pte_write(e));
        KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 1);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 1);
        KT_EXPECT_EQ(t, atomic_read(&f.faults), 1);
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 0);
        KT_EXPECT(t, !PageLocked(f.pages[0]));

        // Private write without a read first: a copy, the file unchanged.
        KT_EXPECT(t, vm_write_user_byte(pr + PAGE_SIZE + 10, 0x11));
        e = vm_entry_of(s.mm, pr + PAGE_SIZE);
        KT_EXPECT(t, pte_pfn(e) != page_to_pfn(f.pages[1]));
        KT_EXPECT(t, pte_write(e));
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + PAGE_SIZE + 10), 0x11);
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + PAGE_SIZE + 11), vm_fixture_byte(1));
        KT_EXPECT(t, vm_fixture_page_intact(&f, 1));
        KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), 1);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[1]), 0);

        // Private read, then write: the file page is mapped, then copied;
        // one file count turns into an anonymous one.
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + 2 * PAGE_SIZE), vm_fixture_byte(2));
        KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 2);
        KT_EXPECT(t, vm_write_user_byte(pr + 2 * PAGE_SIZE, 0x22));
        KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 1);
        KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), 2);
        KT_EXPECT(t, vm_fixture_page_intact(&f, 2));
        KT_EXPECT_EQ(t, page_mapcount(f.pages[2]), 0);
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 0);

        // Shared write on the page already mapped read-only: the file
        // hears of it once, and the write lands in the file's page.
        KT_EXPECT(t, vm_write_user_byte(sh + 10, 0x33));
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 1);
        e = vm_entry_of(s.mm, sh);
        KT_EXPECT_EQ(t, pte_pfn(e), page_to_pfn(f.pages[0]));
        KT_EXPECT(t, pte_write(e) && pte_dirty(e));
        KT_EXPECT(t, vm_write_user_byte(sh + 11, 0x34));
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 1);
        {
            unsigned char *k = (unsigned char *)kmap_atomic(f.pages[0]);
            KT_EXPECT_EQ(t, k[10], 0x33);
            KT_EXPECT_EQ(t, k[11], 0x34);
            kunmap_atomic(k);
        }

        // Shared write on an untouched page: fault and page_mkwrite both.
        KT_EXPECT(t, vm_write_user_byte(sh + 3 * PAGE_SIZE, 0x44));
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 2);
        KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 2);

        // Cleaning the page write-protects its entries: the next write
        // tells the file again.
        lock_page(f.pages[0]);
        KT_EXPECT_EQ(t, page_mkclean(f.pages[0]), 1);
        unlock_page(f.pages[0]);
        e = vm_entry_of(s.mm, sh);
        KT_EXPECT(t, !pte_write(e) && !pte_dirty(e));
        KT_EXPECT(t, vm_write_user_byte(sh + 12, 0x35));
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), 3);
        KT_EXPECT(t, pte_write(vm_entry_of(s.mm, sh)));

    }
    vm_space_end(&s);
    for (unsigned int p = 0; p < 4; p++) {
        KT_EXPECT_EQ(t, page_mapcount(f.pages[p]), 0);
        KT_EXPECT_EQ(t, page_count(f.pages[p]), 1);
    }
    vm_fixture_file_destroy(&f);
}

// A truncation removes the file's pages from its mappings; the private
// copies go only when asked for (even_cows).
void unmap_mapping_keeps_private_copies(ktest *t)
{
    for (int even_cows = 0; even_cows <= 1; even_cows++) {
        vm_fixture_file f;
        vm_test_space s;
        if (vm_fixture_begin(t, &f, 2, &s))
            return;
        unsigned long pr = vm_fixture_mmap(&f, 0, 2 * PAGE_SIZE, kRW, MAP_PRIVATE, 0);
        KT_EXPECT(t, !IS_ERR_VALUE(pr));
        if (!IS_ERR_VALUE(pr)) {
            KT_EXPECT_EQ(t, vm_read_user_byte(pr), vm_fixture_byte(0));
            KT_EXPECT(t, vm_write_user_byte(pr + PAGE_SIZE, 0x77));
            unmap_mapping_range(f.inode.i_mapping, 0, 0, even_cows);
            KT_EXPECT(t, pte_none(vm_entry_of(s.mm, pr)));
            KT_EXPECT_EQ(t, pte_none(vm_entry_of(s.mm, pr + PAGE_SIZE)), even_cows == 1);
            KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 0);
            KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 0);
            KT_EXPECT_EQ(t, counter(s.mm, MM_ANONPAGES), even_cows ? 0 : 1);
            // What is gone faults back in from the file.
            KT_EXPECT_EQ(t, vm_read_user_byte(pr + PAGE_SIZE), even_cows ? vm_fixture_byte(1) : 0x77);
        }
        vm_fixture_end(&f, &s);
    }
}

// Page tables: two areas in one 2 MiB span share a table, which outlives
// the first unmapping; the whole space's exit frees every table.
void page_tables_shared_and_freed(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    atomic_inc(&mm->mm_count); // readable after mmput
    const unsigned long base = 0x10000000;
    unsigned long a = vm_map_anon(base, PAGE_SIZE, kRW, MAP_FIXED);
    unsigned long b = vm_map_anon(base + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED);
    unsigned long c = vm_map_anon(base + 8 * PMD_SIZE, PAGE_SIZE, kRW, MAP_FIXED);
    KT_EXPECT(t, a == base && b == base + 2 * PAGE_SIZE && c == base + 8 * PMD_SIZE);
    if (a == base && b == base + 2 * PAGE_SIZE) {
        KT_EXPECT(t, vm_write_user_byte(a, 1));
        KT_EXPECT_EQ(t, vm_read_user_byte(b), 0);
        KT_EXPECT(t, vm_write_user_byte(c, 3));
        KT_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 2);
        // Not a raw-frame area: refused, nothing removed.
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(mm, a);
        KT_EXPECT(t, vma && zap_vma_ptes(vma, a, PAGE_SIZE) == -1);
        up_read(&mm->mmap_sem);
        KT_EXPECT(t, pte_present(vm_entry_of(mm, a)));

        KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 2);
        KT_EXPECT(t, pte_present(vm_entry_of(mm, b)));
        KT_EXPECT_EQ(t, vm_read_user_byte(b), 0);
        KT_EXPECT_EQ(t, vm_munmap(b, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 1);
    }
    vm_space_end(&s);
    KT_EXPECT_EQ(t, atomic_long_read(&mm->nr_ptes), 0);
    mmdrop(mm);
}

// The page lock's fault form: with retry allowed it never returns with
// the lock, and lets mmap_sem go unless told not to wait.
void lock_page_or_retry_cases(ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    struct mm_struct *mm = mm_alloc();
    KT_EXPECT(t, page && mm);
    if (page && mm) {
        struct {
            unsigned int flags;
            int expect;
            bool sem_released;
            bool page_locked;
        } cases[] = {
            {FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT, 0, false, false},
            {FLT_ALLOW_RETRY, 0, true, false},
            {FLT_ALLOW_RETRY | FLT_KILLABLE, 0, true, false},
            {0, 1, false, true},
            {FLT_KILLABLE, 1, false, true},
        };
        for (auto &c : cases) {
            down_read(&mm->mmap_sem);
            int got = __lock_page_or_retry(page, mm, c.flags);
            KT_EXPECT_EQ(t, got, c.expect);
            KT_EXPECT_EQ(t, PageLocked(page), c.page_locked);
            bool writable = down_write_trylock(&mm->mmap_sem);
            KT_EXPECT_EQ(t, writable, c.sem_released);
            if (writable)
                up_write(&mm->mmap_sem);
            else
                up_read(&mm->mmap_sem);
            if (PageLocked(page))
                unlock_page(page);
        }
        KT_EXPECT(t, trylock_page(page));
        KT_EXPECT(t, !trylock_page(page));
        unlock_page(page);
        KT_EXPECT(t, !PageLocked(page));
    }
    if (page)
        __free_page(page);
    if (mm)
        mmput(mm);
}

struct lock_waiter {
    struct page *page;
    volatile int state; // 1: waiting for the lock, 2: held it
};

int take_page_lock(void *arg)
{
    lock_waiter *w = (lock_waiter *)arg;
    w->state = 1;
    lock_page(w->page);
    w->state = 2;
    unlock_page(w->page);
    return 0;
}

// A sleeper on a locked page waits until the holder unlocks it, and the
// unlock wakes it (the page's hashed queue, keyed by page and bit).
void lock_page_sleeps_until_unlock(ktest *t)
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
    KT_EXPECT(t, page);
    if (!page)
        return;
    lock_page(page);
    lock_waiter w = {page, 0};
    task_struct *task = ktask_start(take_page_lock, &w, "page-locker");
    for (int i = 0; i < 100 && w.state != 1; i++)
        msleep(5);
    msleep(20);
    KT_EXPECT_EQ(t, w.state, 1);
    unlock_page(page);
    ktask_wait_dead(task);
    KT_EXPECT_EQ(t, w.state, 2);
    KT_EXPECT(t, !PageLocked(page));
    __free_page(page);
}

// What the last map_pages call was asked to map.
struct {
    unsigned long address, pgoff, max_pgoff;
    int calls;
} around;

// Maps the fixture's pages the way a page cache maps what it holds
// already: without blocking, only into empty entries.
void fixture_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    vm_fixture_file *f = container_of(vma->vm_file, vm_fixture_file, file);
    around.address = (unsigned long)vmf->virtual_address;
    around.pgoff = vmf->pgoff;
    around.max_pgoff = vmf->max_pgoff;
    around.calls++;
    pte_t *pte = vmf->pte;
    unsigned long addr = around.address;
    for (unsigned long pgoff = vmf->pgoff; pgoff <= vmf->max_pgoff && pgoff < f->nr_pages;
         pgoff++, pte++, addr += PAGE_SIZE) {
        if (!pte_none(*pte))
            continue;
        struct page *page = f->pages[pgoff];
        if (!trylock_page(page))
            continue;
        get_page(page);
        do_set_pte(vma, addr, page, pte, false, false);
        unlock_page(page);
    }
}

// A read fault in an area with map_pages maps the window of
// fault_around_bytes around it (clipped to the area), and the fault
// itself is then not needed.
void fault_around_window(ktest *t)
{
    unsigned long saved = fault_around_bytes;
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 16, &s))
        return;
    f.vm_ops.map_pages = fixture_map_pages;
    KT_EXPECT_EQ(t, fault_around_bytes_set(4 * PAGE_SIZE), 0);
    const unsigned long base = 0x20000000; // 2 MiB aligned
    // The whole file at base; the window of page 5 is pages 4-7.
    unsigned long a = vm_fixture_mmap(&f, base, 16 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
    // Pages 2-15 at base + 34 pages: the window of its first page starts
    // at the area, not below it.
    unsigned long b = vm_fixture_mmap(&f, base + 34 * PAGE_SIZE, 14 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 2);
    KT_EXPECT(t, a == base && b == base + 34 * PAGE_SIZE);
    if (a == base && b == base + 34 * PAGE_SIZE) {
        around.calls = 0;
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 5 * PAGE_SIZE), vm_fixture_byte(5));
        KT_EXPECT_EQ(t, around.calls, 1);
        KT_EXPECT_EQ(t, around.address, a + 4 * PAGE_SIZE);
        KT_EXPECT_EQ(t, around.pgoff, 4);
        KT_EXPECT_EQ(t, around.max_pgoff, 7);
        KT_EXPECT_EQ(t, atomic_read(&f.faults), 0);
        for (unsigned int p = 0; p < 16; p++)
            KT_EXPECT_EQ(t, pte_present(vm_entry_of(s.mm, a + p * PAGE_SIZE)), p >= 4 && p <= 7);
        KT_EXPECT_EQ(t, counter(s.mm, MM_FILEPAGES), 4);

        // A second fault in the window's neighbour starts past the
        // entries already there.
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 3 * PAGE_SIZE), vm_fixture_byte(3));
        KT_EXPECT_EQ(t, around.pgoff, 0);
        KT_EXPECT_EQ(t, around.max_pgoff, 3);

        KT_EXPECT_EQ(t, vm_read_user_byte(b), vm_fixture_byte(2));
        KT_EXPECT_EQ(t, around.address, b);
        KT_EXPECT_EQ(t, around.pgoff, 2);
        // The window counts its pages from where the area cut it.
        KT_EXPECT_EQ(t, around.max_pgoff, 5);
        KT_EXPECT(t, pte_present(vm_entry_of(s.mm, b + 3 * PAGE_SIZE)));
        KT_EXPECT(t, !pte_present(vm_entry_of(s.mm, b + 4 * PAGE_SIZE)));

        // One page: no fault-around, the fault maps the page itself.
        KT_EXPECT_EQ(t, fault_around_bytes_set(PAGE_SIZE), 0);
        int calls = around.calls;
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 12 * PAGE_SIZE), vm_fixture_byte(12));
        KT_EXPECT_EQ(t, around.calls, calls);
        KT_EXPECT_EQ(t, atomic_read(&f.faults), 1);
    }
    fault_around_bytes = saved;
    vm_fixture_end(&f, &s);
}

// Writes to the fault-around window: whole pages, at most 512 of them,
// rounded down to a power of two.
void fault_around_bytes_rule(ktest *t)
{
    unsigned long saved = fault_around_bytes;
    struct {
        unsigned long long val;
        int ret;
        unsigned long now;
    } cases[] = {
        {12288, 0, 8192},       {4095, 0, 4096},       {1, 0, 4096},          {4096, 0, 4096},
        {65536, 0, 65536},      {2097152, 0, 2097152}, {0x200fff, 0, 2097152}, {2101248, -EINVAL, 2097152},
        {1ull << 32, -EINVAL, 2097152},
    };
    for (auto &c : cases) {
        KT_EXPECT_EQ(t, fault_around_bytes_set(c.val), c.ret);
        KT_EXPECT_EQ(t, fault_around_bytes, c.now);
    }
    fault_around_bytes = saved;
}

// The fast pin: a mapped writable buffer is pinned without mmap_sem (held
// for writing here, so any attempt to take it would hang); a read-only
// copy-on-write page stops the walk and the fallback breaks the sharing.
void fast_pin(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 2, &s))
        return;
    struct page *pages[4] = {};
    unsigned long a = vm_map_anon(0, 4 * PAGE_SIZE, kRW);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        for (unsigned int i = 0; i < 4; i++)
            KT_EXPECT(t, vm_write_user_byte(a + i * PAGE_SIZE, (unsigned char)(0x60 + i)));
        // New pages wait in this CPU's LRU add batch with a reference.
        lru_add_drain();
        down_write(&s.mm->mmap_sem);
        KT_EXPECT_EQ(t, __get_user_pages_fast(a + 5, 4, 1, pages), 4);
        for (unsigned int i = 0; i < 4; i++) {
            KT_EXPECT(t, pages[i] && pte_pfn(vm_entry_of(s.mm, a + i * PAGE_SIZE)) == page_to_pfn(pages[i]));
            if (pages[i]) {
                KT_EXPECT_EQ(t, page_count(pages[i]), 2);
                KT_EXPECT(t, PageReferenced(pages[i]));
                put_page(pages[i]);
                pages[i] = nullptr;
            }
        }
        KT_EXPECT_EQ(t, get_user_pages_fast(a, 4, 1, pages), 4);
        up_write(&s.mm->mmap_sem);
        for (struct page *&p : pages)
            if (p) {
                put_page(p);
                p = nullptr;
            }
    }

    unsigned long pr = vm_fixture_mmap(&f, 0, 2 * PAGE_SIZE, kRW, MAP_PRIVATE, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(pr));
    if (!IS_ERR_VALUE(pr)) {
        KT_EXPECT(t, vm_write_user_byte(pr, 0x70));
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + PAGE_SIZE), vm_fixture_byte(1));
        // Page 1 maps the file's page read-only: a write pin stops there.
        KT_EXPECT_EQ(t, __get_user_pages_fast(pr, 2, 1, pages), 1);
        if (pages[0])
            put_page(pages[0]);
        pages[0] = nullptr;
        // A read pin takes both.
        KT_EXPECT_EQ(t, __get_user_pages_fast(pr, 2, 0, pages), 2);
        KT_EXPECT(t, pages[1] == f.pages[1]);
        for (struct page *&p : pages)
            if (p) {
                put_page(p);
                p = nullptr;
            }
        // The full call falls back for page 1 and breaks the sharing.
        KT_EXPECT_EQ(t, get_user_pages_fast(pr, 2, 1, pages), 2);
        KT_EXPECT(t, pages[1] && pages[1] != f.pages[1]);
        KT_EXPECT(t, pte_write(vm_entry_of(s.mm, pr + PAGE_SIZE)));
        KT_EXPECT(t, vm_fixture_page_intact(&f, 1));
        for (struct page *&p : pages)
            if (p) {
                put_page(p);
                p = nullptr;
            }
    }
    // Nothing mapped at the start: the walk pins nothing.
    KT_EXPECT_EQ(t, __get_user_pages_fast(0x1000, 1, 0, pages), 0);
    vm_fixture_end(&f, &s);
}

// Spaces with anonymous, zero, file, copied and shared pages, put again:
// every page and table comes back, and the counters balanced.
void spaces_leave_nothing(ktest *t)
{
    // A first round settles whatever the first use of the caches keeps.
    for (int round = 0; round < 2; round++) {
        unsigned long before = settled_free_pages();
        ktest_util::capture log;
        vm_fixture_file f;
        if (vm_fixture_file_init(&f, 4)) {
            KT_EXPECT(t, !"no fixture file");
            return;
        }
        for (int i = 0; i < 2; i++) {
            vm_test_space s;
            if (vm_space_begin_case(t, &s))
                break;
            unsigned long a = vm_map_anon(0, 8 * PAGE_SIZE, kRW);
            unsigned long sh = vm_fixture_mmap(&f, 0, 4 * PAGE_SIZE, kRW, MAP_SHARED, 0);
            unsigned long pr = vm_fixture_mmap(&f, 0, 4 * PAGE_SIZE, kRW, MAP_PRIVATE, 0);
            if (!IS_ERR_VALUE(a) && !IS_ERR_VALUE(sh) && !IS_ERR_VALUE(pr)) {
                for (unsigned int p = 0; p < 8; p++)
                    (p & 1) ? (void)vm_write_user_byte(a + p * PAGE_SIZE, 1) : (void)vm_read_user_byte(a + p * PAGE_SIZE);
                for (unsigned int p = 0; p < 4; p++) {
                    vm_read_user_byte(sh + p * PAGE_SIZE);
                    vm_write_user_byte(pr + p * PAGE_SIZE, 2);
                }
                vm_write_user_byte(sh, 3);
            } else {
                KT_EXPECT(t, !"mapping failed");
            }
            vm_space_end(&s);
        }
        vm_fixture_file_destroy(&f);
        unsigned long after = settled_free_pages();
        const char *text = log.finish();
        if (round == 1) {
            KT_EXPECT_EQ(t, after, before);
            KT_EXPECT(t, !strstr(text, "Bad rss-counter state"));
            KT_EXPECT(t, !strstr(text, "Bad page map"));
            KT_EXPECT(t, !strstr(text, "Bad page state"));
        }
    }
}


// ---- User-mode faults on a synthetic ring-3 frame

enum class frame_kind { unmapped, read_only, kernel_address, stack_reach, stack_beyond, past_file };

struct frame_case {
    const char *what;
    frame_kind kind;
    unsigned long error_code; // what the processor pushed
    // Results, filled by the task.
    bool setup_ok;
    unsigned long fault_address;
    int signo;
    int si_code;
    unsigned long fault_si_addr;
    unsigned long cr2, recorded_error, trap_nr;
    bool mapped_after;   // the faulting page has an entry
    bool area_covers;    // an area now contains the faulting address
    bool kernel_copy_failed; // past_file: a kernel copy from there fails
};

// The file of the past_file case: two pages, mapped with four.
vm_fixture_file frame_file;

constexpr unsigned long kStackTop = 0x70000000;
constexpr unsigned long kStackPages = 16;

// Runs in a task of its own: the fault signal is fatal to its receiver.
int run_frame_case(void *arg)
{
    frame_case *c = (frame_case *)arg;
    vm_test_space s;
    if (vm_space_begin(&s))
        return -ENOMEM;
    struct pt_regs regs = {};
    regs.cs = __USER_CS;
    regs.ss = __USER_DS;
    regs.ds = regs.es = __USER_DS;
    regs.flags = X86_EFLAGS_IF | 0x2;
    // The faulting instruction lies in a file mapping: the report names
    // the area.
    regs.ip = 0x38000010;
    regs.sp = 0x60000000;
    unsigned long addr = 0;
    c->setup_ok =
        vm_fixture_mmap(&frame_file, 0x38000000, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0) == 0x38000000;
    switch (c->kind) {
    case frame_kind::unmapped:
        addr = 0x20000123;
        break;
    case frame_kind::read_only:
        addr = vm_map_anon(0x30000000, PAGE_SIZE, PROT_READ, MAP_FIXED) + 0x10;
        c->setup_ok = c->setup_ok && addr == 0x30000010;
        break;
    case frame_kind::kernel_address:
        addr = PAGE_OFFSET + 0x100000;
        break;
    case frame_kind::past_file:
        addr = 0x38000000 + 3 * PAGE_SIZE;
        if (c->setup_ok) {
            unsigned char b;
            c->kernel_copy_failed = copy_from_user(&b, (const void *)addr, 1) != 0;
        }
        break;
    case frame_kind::stack_reach:
    case frame_kind::stack_beyond: {
        unsigned long start = kStackTop - kStackPages * PAGE_SIZE;
        c->setup_ok = c->setup_ok && vm_map_anon(start, kStackPages * PAGE_SIZE, kRW, MAP_FIXED | 0x0100) == start;
        regs.sp = start + 8 * PAGE_SIZE;
        addr = regs.sp - (c->kind == frame_kind::stack_reach ? 65664 : 65665);
        break;
    }
    }
    c->fault_address = addr;
    struct task_struct *tsk = current;
    if (c->setup_ok) {
        __do_page_fault(&regs, c->error_code, addr);
        siginfo_t info = {};
        unsigned long flags;
        spin_lock_irqsave(&tsk->sighand->siglock, flags);
        c->signo = dequeue_signal(tsk, &tsk->blocked, &info);
        spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
        c->si_code = info.si_code;
        c->fault_si_addr = (unsigned long)info.si_addr;
        c->cr2 = tsk->thread.cr2;
        c->recorded_error = tsk->thread.error_code;
        c->trap_nr = tsk->thread.trap_nr;
        if (addr < PAGE_OFFSET) {
            c->mapped_after = pte_present(vm_entry_of(s.mm, addr));
            down_read(&s.mm->mmap_sem);
            struct vm_area_struct *vma = find_vma(s.mm, addr);
            c->area_covers = vma && vma->vm_start <= addr;
            up_read(&s.mm->mmap_sem);
        }
        flush_signals(tsk);
    }
    vm_space_end(&s);
    return 0;
}

void ring3_frame_faults(ktest *t)
{
    constexpr int kSegv = 11;
    constexpr int kBus = 7;
    constexpr unsigned long kUserRead = 4, kUserWrite = 6, kUserProtWrite = 7;
    frame_case cases[] = {
        {"unmapped", frame_kind::unmapped, kUserRead, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"read-only", frame_kind::read_only, kUserProtWrite, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"kernel address", frame_kind::kernel_address, kUserRead, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"65664 below sp", frame_kind::stack_reach, kUserWrite, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"65665 below sp", frame_kind::stack_beyond, kUserWrite, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
        {"past the file", frame_kind::past_file, kUserRead, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
    };
    struct {
        int signo;
        int si_code;
        unsigned long error;
        bool mapped;
    } expect[] = {
        {kSegv, SICLASS_FAULT | SEGV_MAPERR, kUserRead, false},
        {kSegv, SICLASS_FAULT | SEGV_ACCERR, kUserProtWrite, false},
        {kSegv, SICLASS_FAULT | SEGV_MAPERR, kUserRead | 1, false},
        {0, 0, 0, true},
        {kSegv, SICLASS_FAULT | SEGV_MAPERR, kUserWrite, false},
        {kBus, SICLASS_FAULT | BUS_ADRERR, kUserRead, false},
    };
    if (vm_fixture_file_init(&frame_file, 2)) {
        KT_EXPECT(t, !"no fixture file");
        return;
    }
    ktest_util::capture log;
    for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        frame_case &c = cases[i];
        task_struct *task = ktask_start(run_frame_case, &c, "fault-frame");
        ktask_wait_dead(task);
        if (!c.setup_ok) {
            ktest_fail(t, __FILE__, __LINE__, "%s: the mapping could not be made", c.what);
            continue;
        }
        if (c.signo != expect[i].signo || c.si_code != expect[i].si_code || c.mapped_after != expect[i].mapped)
            ktest_fail(t, __FILE__, __LINE__, "%s: signal %d code %#x mapped %d, expected %d %#x %d", c.what, c.signo,
                       c.si_code, c.mapped_after, expect[i].signo, expect[i].si_code, expect[i].mapped);
        if (expect[i].signo) {
            if (c.fault_si_addr != c.fault_address || c.cr2 != c.fault_address || c.trap_nr != 14 ||
                c.recorded_error != expect[i].error)
                ktest_fail(t, __FILE__, __LINE__, "%s: addr %#lx cr2 %#lx trap %lu error %lu, expected %#lx, error %lu",
                           c.what, c.fault_si_addr, c.cr2, c.trap_nr, c.recorded_error, c.fault_address,
                           expect[i].error);
        } else {
            KT_EXPECT(t, c.area_covers);
        }
    }
    KT_EXPECT(t, cases[5].kernel_copy_failed);
    vm_fixture_file_destroy(&frame_file);
    // The report of a killing fault names the address and the error.
    KT_EXPECT(t, strstr(log.finish(), "segfault at 30000010 ip 38000010 sp 60000000 error 7 in ?[38000000+4000]"));
}

} // namespace

KTEST_SUITE(fault, KTEST_CASE(zero_page_then_write), KTEST_CASE(file_faults),
            KTEST_CASE(unmap_mapping_keeps_private_copies), KTEST_CASE(page_tables_shared_and_freed),
            KTEST_CASE(lock_page_or_retry_cases),
            KTEST_CASE(lock_page_sleeps_until_unlock), KTEST_CASE(fault_around_bytes_rule),
            KTEST_CASE(fault_around_window), KTEST_CASE(fast_pin),
            KTEST_CASE(spaces_leave_nothing));
KTEST_SUITE(fault_user, KTEST_CASE(ring3_frame_faults));
