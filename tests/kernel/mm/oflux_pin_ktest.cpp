// Pinning a task's mappings for the co-kernel, called as the co-kernel
// would for a user task: the test thread borrows a test address space
// (vm_fixture.h) and, while it calls, stands as a user thread (no
// PF_KTHREAD).  Pinning faults the private writable areas in once, fork
// of a pinned space copies its locked private pages, mprotect re-pins a
// locked area.  Then the raw-frame helpers: single frames, a physical
// range over a whole area, and a callback on every entry of a range.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/pagewalk.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

bool pinned(struct mm_struct *mm) { return mm->flags & (1ul << ASPACE_OFLUX_PINNED); }

// The pinning call as the co-kernel makes it for a user task.
int pin_as_user_task()
{
    const unsigned int kthread = current->flags & PF_KTHREAD;
    current->flags &= ~PF_KTHREAD;
    int ret = __oflux_disable_ondemand_mappings(current);
    current->flags |= kthread;
    return ret;
}

bool present(struct mm_struct *mm, unsigned long addr, bool *write = nullptr)
{
    pte_t v = vm_entry_of(mm, addr);
    if (write)
        *write = pte_write(v);
    return pte_present(v);
}

// Whether every page of [a, a + n pages) is present and writable.
bool all_writable(struct mm_struct *mm, unsigned long a, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        bool w = false;
        if (!present(mm, a + i * P, &w) || !w)
            return false;
    }
    return true;
}

bool none_present(struct mm_struct *mm, unsigned long a, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (present(mm, a + i * P))
            return false;
    return true;
}

// Pinning faults in exactly the private writable areas (copy-on-write
// broken: every page its own and writable), marks the space, and a second
// call does nothing: an area mapped in between stays unfaulted.
void pinning_twice_pins_once(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 2, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long priv = vm_map_anon(0, 3 * P, RW);
    unsigned long ro = vm_map_anon(0, 2 * P, PROT_READ);
    unsigned long shared = vm_fixture_mmap(&f, 0, 2 * P, RW, MAP_SHARED, 0);
    KT_EXPECT(t, !(priv & ~PAGE_MASK) && !(ro & ~PAGE_MASK) && !(shared & ~PAGE_MASK));
    KT_EXPECT(t, !pinned(mm));

    KT_EXPECT_EQ(t, pin_as_user_task(), 0);
    KT_EXPECT(t, pinned(mm));
    KT_EXPECT(t, all_writable(mm, priv, 3));
    for (unsigned long i = 0; i < 3; i++) {
        struct page *pg = vm_page_of(mm, priv + i * P);
        KT_EXPECT(t, pg && PageAnon(pg)); // not the shared zero page
    }
    KT_EXPECT(t, none_present(mm, ro, 2));
    KT_EXPECT(t, none_present(mm, shared, 2));
    KT_EXPECT_EQ(t, atomic_read(&f.faults), 0);

    unsigned long later = vm_map_anon(0, 2 * P, RW);
    KT_EXPECT(t, !(later & ~PAGE_MASK));
    KT_EXPECT_EQ(t, pin_as_user_task(), 0);
    KT_EXPECT(t, none_present(mm, later, 2));
    vm_fixture_end(&f, &s);
}

// A private file mapping that was only read maps the file's pages
// read-only; pinning gives it its own writable copies, so the writes that
// follow take no fault and leave the file as it was.
void private_file_mapping_read_before(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 2, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long a = vm_fixture_mmap(&f, 0, 2 * P, RW, MAP_PRIVATE, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT_EQ(t, vm_read_user_byte(a), vm_fixture_byte(0));
    bool w = true;
    KT_EXPECT(t, present(mm, a, &w) && !w && vm_page_of(mm, a) == f.pages[0]);

    KT_EXPECT_EQ(t, pin_as_user_task(), 0);
    KT_EXPECT(t, all_writable(mm, a, 2));
    struct page *copy0 = vm_page_of(mm, a), *copy1 = vm_page_of(mm, a + P);
    KT_EXPECT(t, copy0 && copy0 != f.pages[0] && PageAnon(copy0));
    KT_EXPECT(t, copy1 && copy1 != f.pages[1] && PageAnon(copy1));

    const unsigned long min_flt = current->min_flt, maj_flt = current->maj_flt;
    const int faults = atomic_read(&f.faults);
    KT_EXPECT(t, vm_write_user_byte(a + 7, 0x3c) && vm_write_user_byte(a + P + 9, 0x3d));
    KT_EXPECT_EQ(t, current->min_flt, min_flt);
    KT_EXPECT_EQ(t, current->maj_flt, maj_flt);
    KT_EXPECT_EQ(t, atomic_read(&f.faults), faults);
    KT_EXPECT(t, vm_page_of(mm, a) == copy0 && vm_page_of(mm, a + P) == copy1);
    KT_EXPECT_EQ(t, vm_read_user_byte(a + 7), 0x3c);
    KT_EXPECT_EQ(t, vm_read_user_byte(a + 8), vm_fixture_byte(0));
    KT_EXPECT(t, vm_fixture_page_intact(&f, 0) && vm_fixture_page_intact(&f, 1));
    vm_fixture_end(&f, &s);
}

// Fork of a pinned space: a locked private page is copied for the child
// and the parent keeps its writable entry on its own page; an unlocked
// private page is shared copy-on-write as ever.  The child's copy starts
// read-only, its first write keeps the page; the child's space is not
// marked.  Unpinned, the locked page is shared like the other.
void fork_of_a_pinned_space(ktest *t)
{
    for (bool pin : {true, false}) {
        vm_test_space s;
        if (vm_space_begin_case(t, &s))
            return;
        struct mm_struct *parent = s.mm;
        unsigned long a = vm_map_anon(0, 3 * P, RW);
        KT_EXPECT(t, !(a & ~PAGE_MASK));
        for (unsigned long i = 0; i < 3; i++)
            KT_EXPECT(t, vm_write_user_byte(a + i * P, (unsigned char)(0x50 + i)));
        KT_EXPECT_EQ(t, sys_mlock(a, 2 * P), 0); // pages 0 and 1; page 2 stays unlocked
        if (pin)
            KT_EXPECT_EQ(t, pin_as_user_task(), 0);
        struct page *orig[3];
        for (unsigned long i = 0; i < 3; i++)
            orig[i] = vm_page_of(parent, a + i * P);

        struct mm_struct *child = dup_mm(current);
        KT_EXPECT(t, child);
        if (!child) {
            vm_space_end(&s);
            return;
        }
        KT_EXPECT(t, !pinned(child));
        for (unsigned long i = 0; i < 2; i++) {
            bool pw = false, cw = true;
            KT_EXPECT(t, present(parent, a + i * P, &pw) && present(child, a + i * P, &cw));
            struct page *cp = vm_page_of(child, a + i * P);
            KT_EXPECT(t, vm_page_of(parent, a + i * P) == orig[i]);
            KT_EXPECT_EQ(t, pw, pin);
            KT_EXPECT(t, !cw);
            KT_EXPECT_EQ(t, cp != orig[i], pin);
            if (cp)
                KT_EXPECT_EQ(t, page_mapcount(cp), pin ? 1 : 2);
        }
        bool pw = true;
        KT_EXPECT(t, present(parent, a + 2 * P, &pw) && !pw);
        KT_EXPECT(t, vm_page_of(child, a + 2 * P) == orig[2]);
        sync_mm_rss(parent);
        KT_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 3);

        unuse_mm(parent);
        use_mm(child);
        for (unsigned long i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, vm_read_user_byte(a + i * P), 0x50 + i);
        struct page *before = vm_page_of(child, a);
        KT_EXPECT(t, vm_write_user_byte(a + 1, 0xc1));
        KT_EXPECT_EQ(t, vm_page_of(child, a) == before, pin);
        sync_mm_rss(child);
        unuse_mm(child);
        use_mm(parent);
        mmput(child);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 1), 0);
        // The parent writes its locked page in place: no break was needed.
        KT_EXPECT(t, vm_write_user_byte(a, 0xa0));
        KT_EXPECT(t, vm_page_of(parent, a) == orig[0]);
        vm_space_end(&s);
    }
}

// A private area of raw frames (remap_pfn_range over all of it) in a
// pinned space whose future mappings are locked: fork copies its frame
// into an anonymous page of the child, read through the parent's user
// address, although the area never had anonymous pages of its own.
void fork_copies_raw_frames(ktest *t)
{
    struct page *frame = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, frame);
    if (!frame)
        return;
    memset(page_address(frame), 0x6d, P);
    vm_test_space s;
    if (vm_space_begin_case(t, &s)) {
        __free_page(frame);
        return;
    }
    struct mm_struct *parent = s.mm;
    unsigned long a = vm_map_anon(0, P, RW);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    down_write(&parent->mmap_sem);
    struct vm_area_struct *vma = find_vma(parent, a);
    KT_EXPECT(t, !vma->anon_vma);
    KT_EXPECT_EQ(t, remap_pfn_range(vma, a, page_to_pfn(frame), P, vma->vm_page_prot), 0);
    up_write(&parent->mmap_sem);
    KT_EXPECT_EQ(t, sys_mlockall(2), 0); // future mappings locked: def_flags
    KT_EXPECT(t, parent->def_flags & VMA_LOCKED);
    KT_EXPECT_EQ(t, pin_as_user_task(), 0);

    struct mm_struct *child = dup_mm(current);
    KT_EXPECT(t, child);
    if (child) {
        struct page *cp = vm_page_of(child, a);
        KT_EXPECT(t, cp && cp != frame && PageAnon(cp));
        KT_EXPECT_EQ(t, pte_pfn(vm_entry_of(parent, a)), page_to_pfn(frame));
        unuse_mm(parent);
        use_mm(child);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 100), 0x6d);
        unuse_mm(child);
        use_mm(parent);
        mmput(child);
    }
    vm_space_end(&s);
    KT_EXPECT_EQ(t, page_count(frame), 1);
    __free_page(frame);
}

// mprotect from read-only to read-write of a locked private area in a
// pinned space leaves every page present and writable (anonymous memory
// that mapped the zero page, and a file mapping that mapped the file's
// pages); without the pinning the entries stay read-only until written.
void mprotect_of_a_locked_area(ktest *t)
{
    for (bool pin : {true, false}) {
        vm_fixture_file f;
        vm_test_space s;
        if (vm_fixture_begin(t, &f, 3, &s))
            return;
        struct mm_struct *mm = s.mm;
        unsigned long anon = vm_map_anon(0, 3 * P, PROT_READ);
        unsigned long file = vm_fixture_mmap(&f, 0, 3 * P, PROT_READ, MAP_PRIVATE, 0);
        KT_EXPECT(t, !(anon & ~PAGE_MASK) && !(file & ~PAGE_MASK));
        KT_EXPECT_EQ(t, sys_mlock(anon, 3 * P), 0);
        KT_EXPECT_EQ(t, sys_mlock(file, 3 * P), 0);
        if (pin)
            KT_EXPECT_EQ(t, pin_as_user_task(), 0);
        KT_EXPECT_EQ(t, sys_mprotect(anon, 3 * P, RW), 0);
        KT_EXPECT_EQ(t, sys_mprotect(file, 3 * P, RW), 0);
        for (unsigned long base : {anon, file}) {
            KT_EXPECT_EQ(t, all_writable(mm, base, 3), pin);
            for (unsigned long i = 0; i < 3; i++)
                KT_EXPECT(t, present(mm, base + i * P));
        }
        if (pin)
            for (unsigned int i = 0; i < 3; i++) {
                KT_EXPECT(t, vm_page_of(mm, file + i * P) != f.pages[i]);
                KT_EXPECT_EQ(t, vm_read_user_byte(file + i * P), vm_fixture_byte(i));
            }
        vm_fixture_end(&f, &s);
    }
}

// Only a task with an address space of its own is pinned: a kernel
// thread gets -1, borrowed space or not, and the space is left alone.
void kernel_thread_gets_minus_one(ktest *t)
{
    KT_EXPECT(t, current->flags & PF_KTHREAD);
    KT_EXPECT_EQ(t, __oflux_disable_ondemand_mappings(current), -1);
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_map_anon(0, 2 * P, RW);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT_EQ(t, __oflux_disable_ondemand_mappings(current), -1);
    KT_EXPECT(t, !pinned(s.mm));
    KT_EXPECT(t, none_present(s.mm, a, 2));
    vm_space_end(&s);
}

// ---- Raw frames and entry callbacks

struct vm_area_struct *area_of(struct mm_struct *mm, unsigned long a) { return find_vma(mm, a); }

// Single frames: vm_insert_pfn in a raw-frame area and vm_insert_mixed in
// a mixed one map the frame at once; the same address again is -EBUSY,
// outside the area -EFAULT; the frame is reached through the entry and
// holds no reference for it.
void insert_single_frames(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page);
    if (!page) {
        vm_space_end(&s);
        return;
    }
    memset(page_address(page), 0x5e, P);
    const unsigned long pfn = page_to_pfn(page);
    unsigned long raw = vm_mmap(nullptr, 0, 2 * P, RW, MAP_SHARED | MAP_ANONYMOUS, 0);
    unsigned long mixed = vm_map_anon(0, 2 * P, PROT_READ);
    KT_EXPECT(t, !(raw & ~PAGE_MASK) && !(mixed & ~PAGE_MASK));
    down_write(&mm->mmap_sem);
    struct vm_area_struct *rv = area_of(mm, raw), *mv = area_of(mm, mixed);
    // What a driver's mmap sets for frames its fault handler inserts.
    rv->vm_flags |= VMA_DEVICE_IO | VMA_RAW_FRAMES | VMA_NO_EXPAND;
    mv->vm_flags |= VMA_MIXED_FRAMES;
    struct row {
        const char *what;
        int (*insert)(struct vm_area_struct *, unsigned long, unsigned long);
        struct vm_area_struct *vma;
        unsigned long addr;
        int result;
    };
    const row rows[] = {
        {"pfn", vm_insert_pfn, rv, raw + P + 12, 0},      {"pfn again", vm_insert_pfn, rv, raw + P, -EBUSY},
        {"pfn past", vm_insert_pfn, rv, raw + 2 * P, -EFAULT}, {"pfn below", vm_insert_pfn, rv, raw - 1, -EFAULT},
        {"mixed", vm_insert_mixed, mv, mixed, 0},          {"mixed again", vm_insert_mixed, mv, mixed, -EBUSY},
        {"mixed past", vm_insert_mixed, mv, mixed + 2 * P, -EFAULT},
    };
    for (const row &r : rows) {
        int ret = r.insert(r.vma, r.addr, pfn);
        KT_EXPECT_EQ(t, ret, r.result);
        if (ret != r.result)
            printk("oflux_pin: %s\n", r.what);
    }
    up_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, page_count(page), 1);
    KT_EXPECT_EQ(t, vm_read_user_byte(raw + P + 3), 0x5e);
    KT_EXPECT_EQ(t, vm_read_user_byte(mixed + 3), 0x5e);
    KT_EXPECT(t, !present(mm, raw) && !present(mm, mixed + P));
    // Raw entries have no page record to the walkers.
    KT_EXPECT(t, !vm_page_of(mm, raw + P) && !vm_page_of(mm, mixed));
    vm_space_end(&s);
    KT_EXPECT_EQ(t, page_count(page), 1);
    __free_page(page);
}

// vm_iomap_memory maps a physical range over a whole area, vm_pgoff pages
// into it; an area longer than what the range leaves is -EINVAL and the
// area is left as it was.
void iomap_a_physical_range(ktest *t)
{
    struct page *pages = alloc_pages(GFP_KERNEL_CTX, 2);
    KT_EXPECT(t, pages);
    if (!pages)
        return;
    for (unsigned int i = 0; i < 4; i++)
        memset(page_address(pages + i), 0x70 + i, P);
    const phys_addr_t base = page_to_phys(pages);
    struct row {
        unsigned long area_pages, pgoff;
        unsigned long start_off, len;
        int result;
    };
    const row rows[] = {
        {3, 0, 0, 3 * P, 0},
        {3, 0, 0, 2 * P, -EINVAL},             // one page too long
        {3, 0, 100, 3 * P - 100, 0},           // the range's first page counts whole
        {3, 0, 100, 2 * P, 0},                 // ends inside its third page
        {3, 0, 100, 2 * P - 100, -EINVAL},
        {3, 1, 0, 4 * P, 0},
        {3, 1, 0, 3 * P, -EINVAL},
        {1, 5, 0, 4 * P, -EINVAL},             // the offset past the range
        {1, 0, 0, ~0ul, 0},                    // far longer than the area
    };
    for (const row &r : rows) {
        vm_test_space s;
        if (vm_space_begin_case(t, &s))
            break;
        struct mm_struct *mm = s.mm;
        unsigned long a = vm_mmap(nullptr, 0, r.area_pages * P, RW, MAP_SHARED | MAP_ANONYMOUS, 0);
        KT_EXPECT(t, !(a & ~PAGE_MASK));
        down_write(&mm->mmap_sem);
        struct vm_area_struct *vma = area_of(mm, a);
        const unsigned long flags = vma->vm_flags, pgoff = vma->vm_pgoff;
        vma->vm_pgoff = r.pgoff;
        int ret = vm_iomap_memory(vma, base + r.start_off, r.len);
        KT_EXPECT_EQ(t, ret, r.result);
        if (ret)
            KT_EXPECT_EQ(t, vma->vm_flags, flags);
        else
            KT_EXPECT(t, (vma->vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES)) == (VMA_DEVICE_IO | VMA_RAW_FRAMES));
        if (ret)
            vma->vm_pgoff = pgoff;
        // A range that wraps the physical addresses.
        KT_EXPECT_EQ(t, vm_iomap_memory(vma, ~(phys_addr_t)0 - 10, P), -EINVAL);
        up_write(&mm->mmap_sem);
        if (!ret)
            for (unsigned long i = 0; i < r.area_pages; i++)
                KT_EXPECT_EQ(t, vm_read_user_byte(a + i * P + 1), 0x70 + r.pgoff + i);
        if (ret != r.result)
            printk("oflux_pin: iomap row pgoff %lu off %lu len %lu\n", r.pgoff, r.start_off, r.len);
        vm_space_end(&s);
    }
    __free_pages(pages, 2);
}

struct entry_log {
    pte_t *ptes[8];
    unsigned long addrs[8];
    unsigned long pfns[8];
    struct page *tables[8];
    int n;
    int stop_at; // the call (from 1) that answers 9; 0: none
};

int log_entry(pte_t *pte, struct page *table, unsigned long addr, void *data)
{
    auto *l = static_cast<entry_log *>(data);
    if (l->n < 8) {
        l->ptes[l->n] = pte;
        l->addrs[l->n] = addr;
        l->pfns[l->n] = pte_present(*pte) ? pte_pfn(*pte) : 0;
        l->tables[l->n] = table;
    }
    l->n++;
    return l->n == l->stop_at ? 9 : 0;
}

// apply_to_page_range over a vmalloc range sees each of its entries in
// order, with the frames vmalloc put there and the table page that holds
// them; a non-zero answer stops the walk and is the result.  Over a user
// range without tables, the table is made and every entry is empty.
void apply_over_ranges(ktest *t)
{
    constexpr int N = 3;
    char *v = (char *)vmalloc(N * P);
    KT_EXPECT(t, v);
    if (!v)
        return;
    entry_log l = {};
    KT_EXPECT_EQ(t, apply_to_page_range(&init_mm, (unsigned long)v, N * P, log_entry, &l), 0);
    KT_EXPECT_EQ(t, l.n, N);
    for (int i = 0; i < N && i < l.n; i++) {
        KT_EXPECT_EQ(t, l.addrs[i], (unsigned long)v + (unsigned long)i * P);
        KT_EXPECT_EQ(t, l.pfns[i], vmalloc_to_pfn(v + i * P));
        // The kernel's tables are in low memory: the table page is the
        // one the entry lies in.
        KT_EXPECT(t, l.tables[i] && l.tables[i] == virt_to_page(l.ptes[i]));
    }
    l = {};
    l.stop_at = 2;
    KT_EXPECT_EQ(t, apply_to_page_range(&init_mm, (unsigned long)v, N * P, log_entry, &l), 9);
    KT_EXPECT_EQ(t, l.n, 2);
    vfree(v);

    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long a = vm_map_anon(0, 4 * P, RW);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    const long ptes = atomic_long_read(&mm->nr_ptes);
    l = {};
    down_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, apply_to_page_range(mm, a, 4 * P, log_entry, &l), 0);
    up_write(&mm->mmap_sem);
    KT_EXPECT_EQ(t, l.n, 4);
    for (int i = 0; i < 4 && i < l.n; i++)
        KT_EXPECT_EQ(t, l.pfns[i], 0);
    KT_EXPECT(t, atomic_long_read(&mm->nr_ptes) >= ptes + 1);
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(oflux_pin, KTEST_CASE(pinning_twice_pins_once), KTEST_CASE(private_file_mapping_read_before),
            KTEST_CASE(fork_of_a_pinned_space), KTEST_CASE(fork_copies_raw_frames),
            KTEST_CASE(mprotect_of_a_locked_area),
            KTEST_CASE(kernel_thread_gets_minus_one), KTEST_CASE(insert_single_frames),
            KTEST_CASE(iomap_a_physical_range), KTEST_CASE(apply_over_ranges));
