// Huge-page pools, reservations and faults on a borrowed test address
// space.  The boot gives the pool 8 pages ("hugepages=8"); every case
// leaves it as it found it: 8 free, nothing reserved, no surplus.  Files
// are unlinked hugetlbfs files from the internal mount; counts are read
// straight off the pool record.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/hugetlb.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>

#include "vm_fixture.h"

namespace {

constexpr unsigned long HP = PMD_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

struct hstate *pool() { return default_hstate(); }

// A hugetlbfs file of size bytes; with reserve, its pages are reserved now
// (as a huge-page segment's), else each mapping reserves its own.
struct file *huge_file(unsigned long size, bool reserve)
{
    struct user_struct *user = nullptr;
    return hugetlb_file_setup("kt-huge", size, reserve ? 0 : VMA_NO_CHARGE, &user, HUGETLB_ANONHUGE_INODE, 0);
}

// The last reference goes at once, not one tick later: the inode's pages
// and reservations must be back before the case looks.
void drop_file(struct file *f) { __fput_sync(f); }

long map(struct file *f, unsigned long len, unsigned long flags, unsigned long pgoff = 0, unsigned long prot = RW)
{
    mm_struct *mm = current->mm;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    unsigned long r = do_mmap_pgoff(f, 0, len, prot, flags, pgoff, &populate);
    up_write(&mm->mmap_sem);
    return (long)r;
}

int unmap(unsigned long addr, unsigned long len) { return vm_munmap(addr, len); }

int fault(unsigned long addr, bool write)
{
    mm_struct *mm = current->mm;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    int ret = vma ? handle_mm_fault(mm, vma, addr, write ? FLT_WRITE : 0) : -1;
    up_read(&mm->mmap_sem);
    return ret;
}

struct page *huge_page_at(unsigned long addr)
{
    pte_t *ptep = huge_pte_offset(current->mm, addr & PMD_MASK);
    if (!ptep || !pte_present(*ptep))
        return nullptr;
    return pte_page(*ptep);
}

struct counts {
    unsigned long nr, free, resv, surplus;
};
counts now()
{
    struct hstate *h = pool();
    return {h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages};
}

#define EXPECT_POOL(t, n, f, r, s)                                                   \
    do {                                                                             \
        counts c_ = now();                                                           \
        KT_EXPECT_EQ(t, c_.nr, n);                                                   \
        KT_EXPECT_EQ(t, c_.free, f);                                                 \
        KT_EXPECT_EQ(t, c_.resv, r);                                                 \
        KT_EXPECT_EQ(t, c_.surplus, s);                                              \
    } while (0)

// The boot filled the pool and named it after its size.
void boot_pool(ktest *t)
{
    struct hstate *h = pool();
    KT_EXPECT_EQ(t, h->order, 9);
    KT_EXPECT_EQ(t, huge_page_size(h), HP);
    KT_EXPECT_EQ(t, h->max_huge_pages, 8);
    KT_EXPECT_STREQ(t, h->name, "hugepages-2048kB");
    EXPECT_POOL(t, 8, 8, 0, 0);
    KT_EXPECT_EQ(t, hugetlb_total_pages(), 8 * 512);
}

// Reservation maps as ranges of huge-page indices.
void region_maps(ktest *t)
{
    struct resv_map *m = resv_map_alloc();
    KT_EXPECT(t, m != nullptr);
    if (!m)
        return;
    // Two shared mappings of the same 4 pages reserve them once.
    KT_EXPECT_EQ(t, region_chg(m, 0, 4), 4);
    region_add(m, 0, 4);
    KT_EXPECT_EQ(t, region_chg(m, 0, 4), 0);
    // Overlapping and adjoining ranges merge; only the new part counts.
    KT_EXPECT_EQ(t, region_chg(m, 2, 6), 2);
    region_add(m, 2, 6);
    KT_EXPECT_EQ(t, region_count(m, 0, 10), 6);
    KT_EXPECT_EQ(t, region_chg(m, 8, 10), 2);
    region_add(m, 8, 10);
    KT_EXPECT_EQ(t, region_chg(m, 5, 9), 2);
    KT_EXPECT_EQ(t, region_count(m, 5, 9), 2);
    KT_EXPECT_EQ(t, region_count(m, 0, 100), 8);
    // Truncation at 2 removes everything from there on.
    KT_EXPECT_EQ(t, region_truncate(m, 2), 6);
    KT_EXPECT_EQ(t, region_count(m, 0, 100), 2);
    kref_put(&m->refs, resv_map_release);
}

// A subpool refuses the page beyond its budget.
void subpool_budget(ktest *t)
{
    struct hugepage_subpool *sp = hugepage_new_subpool(4);
    KT_EXPECT(t, sp != nullptr);
    if (!sp)
        return;
    KT_EXPECT_EQ(t, hugepage_subpool_get_pages(sp, 4), 0);
    KT_EXPECT_EQ(t, hugepage_subpool_get_pages(sp, 1), -ENOMEM);
    hugepage_subpool_put_pages(sp, 2);
    KT_EXPECT_EQ(t, hugepage_subpool_get_pages(sp, 2), 0);
    KT_EXPECT_EQ(t, sp->used_hpages, 4);
    hugepage_subpool_put_pages(sp, 4);
    hugepage_put_subpool(sp);
    // A null subpool (an unlimited mount) takes everything.
    KT_EXPECT_EQ(t, hugepage_subpool_get_pages(nullptr, 1000), 0);
}

// A shared mapping reserves at mmap; a fault consumes one reservation; a
// second mapping of the same range reserves nothing more; the file keeps
// its page and reservations until it goes.
void shared_reservation(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct file *f = huge_file(0, false);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        vm_space_end(&s);
        return;
    }
    long a = map(f, 4 * HP, MAP_SHARED);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    KT_EXPECT_EQ(t, (unsigned long)a & (HP - 1), 0);
    KT_EXPECT_EQ(t, i_size_read(file_inode(f)), (loff_t)(4 * HP));
    EXPECT_POOL(t, 8, 8, 4, 0);
    KT_EXPECT(t, vm_write_user_byte(a + HP + 5, 0x5a));
    EXPECT_POOL(t, 8, 7, 3, 0);
    long b = map(f, 4 * HP, MAP_SHARED);
    KT_EXPECT(t, !IS_ERR_VALUE(b));
    EXPECT_POOL(t, 8, 7, 3, 0);
    // The second mapping sees the same page.
    KT_EXPECT_EQ(t, vm_read_user_byte(b + HP + 5), 0x5a);
    KT_EXPECT(t, huge_page_at(a + HP) == huge_page_at(b + HP));
    KT_EXPECT(t, huge_page_at(a + HP) && PageHeadHuge(huge_page_at(a + HP)));
    // gup hands out the base pages of the huge page.
    struct page *pages[2];
    long got = get_user_pages(current, current->mm, a + HP + 511 * PAGE_SIZE, 2, 1, 0, pages, nullptr);
    KT_EXPECT_EQ(t, got, 2);
    if (got == 2) {
        KT_EXPECT(t, pages[0] == huge_page_at(a + HP) + 511);
        KT_EXPECT(t, PageHuge(pages[0]));
        KT_EXPECT(t, pages[1] == huge_page_at(a + 2 * HP));
        put_page(pages[0]);
        put_page(pages[1]);
    }
    EXPECT_POOL(t, 8, 6, 2, 0);
    // An unaligned split is refused.
    KT_EXPECT_EQ(t, unmap(a + PAGE_SIZE, PAGE_SIZE), -EINVAL);
    KT_EXPECT_EQ(t, unmap(a, 4 * HP), 0);
    KT_EXPECT_EQ(t, unmap(b, 4 * HP), 0);
    EXPECT_POOL(t, 8, 6, 2, 0);
    drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);
    vm_space_end(&s);
}

// A private mapping reserves its whole size; a write copies the file's
// page, leaving the file alone; unmapping gives the unused reservations
// back.
void private_copy_on_write(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct file *f = huge_file(0, false);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        vm_space_end(&s);
        return;
    }
    long sh = map(f, 2 * HP, MAP_SHARED);
    KT_EXPECT(t, !IS_ERR_VALUE(sh));
    KT_EXPECT(t, vm_write_user_byte(sh + 100, 'A'));
    EXPECT_POOL(t, 8, 7, 1, 0);
    long pr = map(f, 3 * HP, MAP_PRIVATE);
    KT_EXPECT(t, !IS_ERR_VALUE(pr));
    EXPECT_POOL(t, 8, 7, 4, 0);
    // A read maps the file's own page.
    KT_EXPECT_EQ(t, vm_read_user_byte(pr + 100), 'A');
    KT_EXPECT(t, huge_page_at(pr) == huge_page_at(sh));
    // The write takes one fault and a private copy.
    KT_EXPECT_EQ(t, fault(pr + 100, true), 0);
    struct page *copy = huge_page_at(pr);
    KT_EXPECT(t, copy && copy != huge_page_at(sh));
    KT_EXPECT(t, copy && PageAnon(copy));
    pte_t *ptep = huge_pte_offset(current->mm, pr);
    KT_EXPECT(t, ptep && pte_write(*ptep) && pmd_large(*reinterpret_cast<pmd_t *>(ptep)));
    KT_EXPECT(t, vm_write_user_byte(pr + 100, 'B'));
    KT_EXPECT_EQ(t, vm_read_user_byte(sh + 100), 'A');
    KT_EXPECT_EQ(t, vm_read_user_byte(pr + 100), 'B');
    // The rest of the copy is the file's (zeroed) contents.
    KT_EXPECT_EQ(t, vm_read_user_byte(pr + HP - 1), 0);
    EXPECT_POOL(t, 8, 6, 3, 0);
    // A first write to a private page that the file lacks: one fault,
    // a writable private page, no file page.
    KT_EXPECT_EQ(t, fault(pr + 2 * HP, true), 0);
    KT_EXPECT(t, huge_page_at(pr + 2 * HP) && PageAnon(huge_page_at(pr + 2 * HP)));
    KT_EXPECT_EQ(t, file_inode(f)->i_mapping->nrpages, 1);
    EXPECT_POOL(t, 8, 5, 2, 0);
    // Unmapping returns the one private reservation never used.
    KT_EXPECT_EQ(t, unmap(pr, 3 * HP), 0);
    EXPECT_POOL(t, 8, 7, 1, 0);
    KT_EXPECT_EQ(t, unmap(sh, 2 * HP), 0);
    drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);
    vm_space_end(&s);
}

// A fault that has no reservation and finds no page gets a bus error, as
// does a fault beyond the file's end.
void fault_without_reservation(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    // A segment-like file takes every page of the pool.
    struct file *all = huge_file(8 * HP, true);
    KT_EXPECT(t, !IS_ERR(all));
    struct file *f = huge_file(2 * HP, false);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(all) || IS_ERR(f)) {
        if (!IS_ERR(all))
            drop_file(all);
        if (!IS_ERR(f))
            drop_file(f);
        vm_space_end(&s);
        return;
    }
    EXPECT_POOL(t, 8, 8, 8, 0);
    // A reserving mapping cannot get a page: mmap fails.
    KT_EXPECT_EQ(t, map(f, 2 * HP, MAP_PRIVATE), -ENOMEM);
    // Without the reservation the mapping is made; its fault finds every
    // free page promised and no surplus allowed.
    long a = map(f, 2 * HP, MAP_PRIVATE | MAP_NORESERVE);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    KT_EXPECT_EQ(t, fault(a, true), FAULT_RES_SIGBUS);
    KT_EXPECT_EQ(t, fault(a, false), FAULT_RES_SIGBUS);
    EXPECT_POOL(t, 8, 8, 8, 0);
    KT_EXPECT_EQ(t, unmap(a, 2 * HP), 0);
    // Beyond the file's end (a read-only map does not extend it).
    drop_file(all);
    long b = map(f, 4 * HP, MAP_SHARED, 0, PROT_READ);
    KT_EXPECT(t, !IS_ERR_VALUE(b));
    KT_EXPECT_EQ(t, fault(b + 3 * HP, false), FAULT_RES_SIGBUS);
    KT_EXPECT_EQ(t, fault(b, false), 0);
    KT_EXPECT_EQ(t, unmap(b, 4 * HP), 0);
    drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);
    vm_space_end(&s);
}

// Reservations beyond the pool take surplus pages up to the overcommit
// limit, and give them back with the reservation.
void surplus_pages(ktest *t)
{
    struct hstate *h = pool();
    // No overcommit: no surplus page, ever.
    struct file *f = huge_file(9 * HP, true);
    KT_EXPECT_EQ(t, PTR_ERR(f), -ENOMEM);
    if (!IS_ERR(f))
        drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);

    h->nr_overcommit_huge_pages = 2;
    f = huge_file(10 * HP, true);
    KT_EXPECT(t, !IS_ERR(f));
    EXPECT_POOL(t, 10, 10, 10, 2);
    // Persistent pages stay the configured 8.
    KT_EXPECT_EQ(t, h->max_huge_pages, 8);
    struct file *g = huge_file(1 * HP, true);
    KT_EXPECT_EQ(t, PTR_ERR(g), -ENOMEM);
    if (!IS_ERR(g))
        drop_file(g);
    if (!IS_ERR(f))
        drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);
    h->nr_overcommit_huge_pages = 0;
}

// Shrinking the pool below the pages in use turns those into surplus
// pages, which go back to the page allocator when freed.
void shrink_in_use(ktest *t)
{
    struct hstate *h = pool();
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct file *f = huge_file(0, false);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        vm_space_end(&s);
        return;
    }
    long a = map(f, 2 * HP, MAP_SHARED);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    KT_EXPECT(t, vm_write_user_byte(a, 1));
    KT_EXPECT(t, vm_write_user_byte(a + HP, 2));
    EXPECT_POOL(t, 8, 6, 0, 0);
    h->max_huge_pages = set_max_huge_pages(h, 0, nullptr);
    KT_EXPECT_EQ(t, h->max_huge_pages, 0);
    EXPECT_POOL(t, 2, 0, 0, 2);
    // The pages in use are untouched.
    KT_EXPECT_EQ(t, vm_read_user_byte(a + HP), 2);
    KT_EXPECT_EQ(t, unmap(a, 2 * HP), 0);
    drop_file(f);
    EXPECT_POOL(t, 0, 0, 0, 0);
    vm_space_end(&s);
    // Growing again takes fresh pages from the page allocator.
    h->max_huge_pages = set_max_huge_pages(h, 8, nullptr);
    KT_EXPECT_EQ(t, h->max_huge_pages, 8);
    EXPECT_POOL(t, 8, 8, 0, 0);
}

// Fork shares a private huge page read-only; the parent's write copies it.
void fork_copy(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct file *f = huge_file(0, false);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        vm_space_end(&s);
        return;
    }
    long a = map(f, HP, MAP_PRIVATE);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    KT_EXPECT(t, vm_write_user_byte(a + 7, 'p'));
    struct page *parent_page = huge_page_at(a);
    struct mm_struct *child = dup_mm(current);
    KT_EXPECT(t, child != nullptr);
    if (child) {
        pte_t *cp = huge_pte_offset(child, a);
        KT_EXPECT(t, cp && pte_present(*cp) && pte_page(*cp) == parent_page && !pte_write(*cp));
        KT_EXPECT_EQ(t, page_mapcount(parent_page), 2);
        pte_t *pp = huge_pte_offset(current->mm, a);
        KT_EXPECT(t, pp && !pte_write(*pp));
        // The owner copies; the child keeps the old page.
        KT_EXPECT(t, vm_write_user_byte(a + 7, 'q'));
        KT_EXPECT(t, huge_page_at(a) != parent_page);
        KT_EXPECT(t, cp && pte_page(*cp) == parent_page);
        mmput(child);
    }
    KT_EXPECT_EQ(t, vm_read_user_byte(a + 7), 'q');
    KT_EXPECT_EQ(t, unmap(a, HP), 0);
    drop_file(f);
    EXPECT_POOL(t, 8, 8, 0, 0);
    vm_space_end(&s);
}

KTEST_SUITE(hugetlb, KTEST_CASE(boot_pool), KTEST_CASE(region_maps), KTEST_CASE(subpool_budget),
            KTEST_CASE(shared_reservation), KTEST_CASE(private_copy_on_write), KTEST_CASE(fault_without_reservation),
            KTEST_CASE(surplus_pages), KTEST_CASE(shrink_in_use), KTEST_CASE(fork_copy));

} // namespace
