// Same-page merging inside a borrowed address space, with the scanner
// driven batch by batch from the case (ksmd itself idles: "run" is 0 at
// this point of boot), so every merge happens at a known step.  A write
// to a merged page gives the writer its own copy; a merged page migrates
// with its node and mappings; unmerging stops at a pending signal; a page
// someone else holds a reference to (direct I/O) is left alone; swap-in
// copies a page that is not the faulting area's own.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ksm.h>
#include <tovix/ktest.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

namespace {

constexpr int MADV_MERGEABLE = 12;
constexpr int MADV_UNMERGEABLE = 13;
constexpr unsigned long kRW = PROT_READ | PROT_WRITE;
constexpr unsigned int kPages = 4;

// Page i of the area: pages 0 and 1 hold one pattern, 2 and 3 another.
inline unsigned char pattern_of(unsigned int i) { return i < 2 ? 0x5a : 0xc3; }

unsigned char page_buf[PAGE_SIZE];

bool fill_user_page(unsigned long addr, unsigned char b)
{
    memset(page_buf, b, sizeof page_buf);
    return copy_to_user((void *)addr, page_buf, PAGE_SIZE) == 0;
}

// Whether the page at addr holds b in every byte (and 0x11 at offset 7
// when `written`).
bool user_page_is(unsigned long addr, unsigned char b, bool written = false)
{
    if (copy_from_user(page_buf, (const void *)addr, PAGE_SIZE))
        return false;
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        if (page_buf[i] != (written && i == 7 ? 0x11 : b))
            return false;
    return true;
}

// Full scans until the count advanced by n (every batch is large enough
// to reach the end of a full scan), or until no space is left to scan.
void full_scans(unsigned int n)
{
    unsigned long target = ksm_full_scans() + n;
    while (ksm_full_scans() < target && ksm_scan_batch(1u << 20)) {
    }
}

struct ksm_case {
    vm_test_space s;
    unsigned long a;
    unsigned long shared0, sharing0;
    bool ok;
};

// The borrowed space with kPages written pages in a mergeable area.
bool ksm_begin(ktest *t, ksm_case *c)
{
    int fails0 = t->failures;
    c->ok = false;
    c->s.mm = nullptr;
    c->shared0 = ksm_pages_shared;
    c->sharing0 = ksm_pages_sharing;
    if (vm_space_begin_case(t, &c->s))
        return false;
    c->a = vm_map_anon(0, kPages * PAGE_SIZE, kRW);
    KT_EXPECT(t, !IS_ERR_VALUE(c->a));
    if (IS_ERR_VALUE(c->a))
        return false;
    for (unsigned int i = 0; i < kPages; i++)
        KT_EXPECT(t, fill_user_page(c->a + i * PAGE_SIZE, pattern_of(i)));
    KT_EXPECT_EQ(t, sys_madvise(c->a, kPages * PAGE_SIZE, MADV_MERGEABLE), 0);
    c->ok = t->failures == fails0;
    return c->ok;
}

void ksm_end(ktest *t, ksm_case *c)
{
    vm_space_end(&c->s);
    // The space's slot and items go with the next full scan.
    full_scans(1);
    KT_EXPECT_EQ(t, ksm_pages_shared, c->shared0);
    KT_EXPECT_EQ(t, ksm_pages_sharing, c->sharing0);
}

struct page *page_at(ksm_case *c, unsigned int i) { return vm_page_of(c->s.mm, c->a + i * PAGE_SIZE); }

// Both pairs merged: one merged page per pattern, mapped twice.
bool pairs_merged(ktest *t, ksm_case *c)
{
    int fails0 = t->failures;
    struct page *p0 = page_at(c, 0), *p2 = page_at(c, 2);
    KT_EXPECT(t, p0 && PageKsm(p0) && page_at(c, 1) == p0);
    KT_EXPECT(t, p2 && PageKsm(p2) && page_at(c, 3) == p2 && p2 != p0);
    KT_EXPECT_EQ(t, ksm_pages_shared - c->shared0, 2);
    KT_EXPECT_EQ(t, ksm_pages_sharing - c->sharing0, 2);
    return t->failures == fails0;
}

// ksm_begin, then the scans that merge both pairs.
bool ksm_begin_merged(ktest *t, ksm_case *c)
{
    if (!ksm_begin(t, c))
        return false;
    full_scans(3);
    return pairs_merged(t, c);
}

// The first scan records checksums, the second merges; a third finds
// nothing more to do.
void merged_page_breaks_on_write(ktest *t)
{
    ksm_case c;
    if (!ksm_begin(t, &c))
        goto out;
    full_scans(1);
    KT_EXPECT(t, page_at(&c, 0) != page_at(&c, 1));
    full_scans(2);
    if (!pairs_merged(t, &c))
        goto out;
    {
        struct page *kpage = page_at(&c, 0);
        // Read-only in every mapping: a write must fault.
        KT_EXPECT(t, !pte_write(vm_entry_of(c.s.mm, c.a)));
        KT_EXPECT(t, vm_write_user_byte(c.a + 7, 0x11));
        struct page *own = page_at(&c, 0);
        KT_EXPECT(t, own && own != kpage && !PageKsm(own));
        KT_EXPECT(t, page_at(&c, 1) == kpage && PageKsm(kpage));
        KT_EXPECT(t, user_page_is(c.a, pattern_of(0), true));
        for (unsigned int i = 1; i < kPages; i++)
            KT_EXPECT(t, user_page_is(c.a + i * PAGE_SIZE, pattern_of(i)));
        // The next scan drops the written page's item from the node,
        // which keeps its other mapping.
        full_scans(1);
        KT_EXPECT_EQ(t, ksm_pages_shared - c.shared0, 2);
        KT_EXPECT_EQ(t, ksm_pages_sharing - c.sharing0, 1);
        KT_EXPECT(t, page_at(&c, 1) == kpage && page_at(&c, 0) == own);
    }
out:
    if (c.s.mm)
        ksm_end(t, &c);
}

struct page *new_target(struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE_CTX); }

// A walk over a merged page: the areas and addresses it offers.
struct walk_seen {
    int calls;
    unsigned long addrs[4];
};

int note_mapping(struct page *, struct vm_area_struct *, unsigned long addr, void *arg)
{
    walk_seen *w = (walk_seen *)arg;
    if (w->calls < 4)
        w->addrs[w->calls] = addr;
    w->calls++;
    return RMAP_WALK_AGAIN;
}

// Migration moves the merged page's contents, both of its mappings and
// its node: the node then finds the new page (a stale node would be
// dropped by the next scan and the counters would fall).
void merged_page_migrates(ktest *t)
{
    ksm_case c;
    if (!ksm_begin_merged(t, &c))
        goto out;
    {
        struct page *kpage = page_at(&c, 0);
        get_page(kpage);
        LIST_HEAD(list);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, isolate_lru_page(kpage), 0);
        inc_zone_page_state(kpage, NR_ISOLATED_ANON);
        list_add(&kpage->lru, &list);
        put_page(kpage);
        KT_EXPECT_EQ(t, migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
        struct page *moved = page_at(&c, 0);
        KT_EXPECT(t, moved && moved != kpage && PageKsm(moved));
        KT_EXPECT(t, page_at(&c, 1) == moved);
        KT_EXPECT(t, user_page_is(c.a, pattern_of(0)) && user_page_is(c.a + PAGE_SIZE, pattern_of(1)));
        if (moved) {
            walk_seen w = {};
            struct rmap_walk_control rwc = {};
            rwc.arg = &w;
            rwc.rmap_one = note_mapping;
            lock_page(moved);
            rmap_walk(moved, &rwc);
            unlock_page(moved);
            KT_EXPECT_EQ(t, w.calls, 2);
            KT_EXPECT(t, (w.addrs[0] == c.a && w.addrs[1] == c.a + PAGE_SIZE) ||
                             (w.addrs[1] == c.a && w.addrs[0] == c.a + PAGE_SIZE));
        }
        full_scans(1);
        KT_EXPECT_EQ(t, ksm_pages_shared - c.shared0, 2);
        KT_EXPECT_EQ(t, ksm_pages_sharing - c.sharing0, 2);
        KT_EXPECT(t, page_at(&c, 1) == moved);
        // The moved page still breaks on write ...
        KT_EXPECT(t, vm_write_user_byte(c.a + PAGE_SIZE + 7, 0x11));
        KT_EXPECT(t, page_at(&c, 1) != moved && page_at(&c, 0) == moved);
        KT_EXPECT(t, user_page_is(c.a + PAGE_SIZE, pattern_of(1), true));
        // ... and the tree finds it by its node: equal contents written
        // again merge into it.
        KT_EXPECT(t, fill_user_page(c.a + PAGE_SIZE, pattern_of(1)));
        full_scans(2);
        KT_EXPECT(t, page_at(&c, 1) == moved && page_at(&c, 0) == moved);
        KT_EXPECT_EQ(t, ksm_pages_shared - c.shared0, 2);
        KT_EXPECT_EQ(t, ksm_pages_sharing - c.sharing0, 2);
    }
out:
    if (c.s.mm)
        ksm_end(t, &c);
}

struct vm_area_struct *area_of(ksm_case *c)
{
    down_read(&c->s.mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(c->s.mm, c->a);
    up_read(&c->s.mm->mmap_sem);
    return vma;
}

// The unmergeable advice with a signal pending stops before breaking a
// page, and leaves the area mergeable; without one it breaks every page.
void unmerge_stops_at_pending_signal(ktest *t)
{
    ksm_case c;
    if (!ksm_begin_merged(t, &c))
        goto out;
    {
        struct page *kpage = page_at(&c, 0);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        long err = sys_madvise(c.a, kPages * PAGE_SIZE, MADV_UNMERGEABLE);
        clear_tsk_thread_flag(current, TIF_SIGPENDING);
        KT_EXPECT_EQ(t, err, -ERESTARTSYS);
        KT_EXPECT(t, page_at(&c, 0) == kpage && page_at(&c, 1) == kpage);
        struct vm_area_struct *vma = area_of(&c);
        KT_EXPECT(t, vma && (vma->vm_flags & VMA_MERGEABLE));

        KT_EXPECT_EQ(t, sys_madvise(c.a, kPages * PAGE_SIZE, MADV_UNMERGEABLE), 0);
        vma = area_of(&c);
        KT_EXPECT(t, vma && !(vma->vm_flags & VMA_MERGEABLE));
        for (unsigned int i = 0; i < kPages; i++) {
            struct page *p = page_at(&c, i);
            KT_EXPECT(t, p && !PageKsm(p));
            KT_EXPECT(t, user_page_is(c.a + i * PAGE_SIZE, pattern_of(i)));
        }
        KT_EXPECT(t, page_at(&c, 0) != page_at(&c, 1));
        // Nothing mergeable is left: later scans merge nothing again.
        full_scans(2);
        for (unsigned int i = 0; i < kPages; i++)
            KT_EXPECT(t, !PageKsm(page_at(&c, i)));
    }
out:
    if (c.s.mm)
        ksm_end(t, &c);
}

// A reference beyond the mappings (as direct I/O holds while a device
// writes into the page) keeps a page out of any merge, however often it
// is scanned; its entry stays writable.  Dropped, the page merges.
void page_under_direct_io_not_merged(ktest *t)
{
    ksm_case c;
    if (!ksm_begin(t, &c))
        goto out;
    {
        struct page *pinned = nullptr;
        down_read(&c.s.mm->mmap_sem);
        long got = get_user_pages(nullptr, c.s.mm, c.a + PAGE_SIZE, 1, 1, 0, &pinned, nullptr);
        up_read(&c.s.mm->mmap_sem);
        KT_EXPECT_EQ(t, got, 1);
        if (got != 1)
            goto out;
        full_scans(4);
        KT_EXPECT(t, page_at(&c, 1) == pinned && !PageKsm(pinned));
        KT_EXPECT(t, page_at(&c, 0) != pinned && !PageKsm(page_at(&c, 0)));
        KT_EXPECT(t, pte_write(vm_entry_of(c.s.mm, c.a + PAGE_SIZE)));
        // The other pair merges meanwhile.
        KT_EXPECT(t, PageKsm(page_at(&c, 2)) && page_at(&c, 3) == page_at(&c, 2));
        KT_EXPECT_EQ(t, ksm_pages_shared - c.shared0, 1);
        KT_EXPECT_EQ(t, ksm_pages_sharing - c.sharing0, 1);
        put_page(pinned);
        full_scans(2);
        KT_EXPECT(t, PageKsm(page_at(&c, 0)) && page_at(&c, 1) == page_at(&c, 0));
        KT_EXPECT_EQ(t, ksm_pages_shared - c.shared0, 2);
        KT_EXPECT_EQ(t, ksm_pages_sharing - c.sharing0, 2);
    }
out:
    if (c.s.mm)
        ksm_end(t, &c);
}

// Swap-in of a page some space brought in: the faulting area keeps a
// page that is its own at this address, or merged with a node; any other
// anonymous page is copied for it (locked, up to date and dirty, as the
// fault expects), unless there is nothing sound to copy.
void swap_in_copies_a_foreign_page(ktest *t)
{
    ksm_case c;
    if (!ksm_begin_merged(t, &c))
        goto out;
    {
        // Page 0 written again: a private page of the area at c.a.
        KT_EXPECT(t, fill_user_page(c.a, pattern_of(0)));
        struct page *own = page_at(&c, 0), *kpage = page_at(&c, 1);
        struct vm_area_struct *vma = area_of(&c);
        struct page *loose = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
        KT_EXPECT(t, own && !PageKsm(own) && kpage && PageKsm(kpage) && vma && loose);
        if (!own || !kpage || !vma || !loose) {
            if (loose)
                put_page(loose);
            goto out;
        }
        struct {
            const char *what;
            struct page *page;
            unsigned long addr;
            bool copied;
        } rows[] = {
            {"own page at its address", own, c.a, false},
            {"own page at another address", own, c.a + 2 * PAGE_SIZE, true},
            {"merged page with a node", kpage, c.a + 3 * PAGE_SIZE, false},
            {"page that is not anonymous", loose, c.a + PAGE_SIZE, false},
        };
        for (auto &r : rows) {
            struct page *got = ksm_might_need_to_copy(r.page, vma, r.addr);
            if (!r.copied) {
                if (got != r.page)
                    ktest_fail(t, __FILE__, __LINE__, "%s: copied", r.what);
                continue;
            }
            if (!got || got == r.page) {
                ktest_fail(t, __FILE__, __LINE__, "%s: not copied", r.what);
                continue;
            }
            KT_EXPECT(t, PageLocked(got) && PageUptodate(got) && PageDirty(got) && !PageAnon(got));
            char *x = (char *)kmap_atomic(got);
            char *y = (char *)kmap_atomic(r.page);
            KT_EXPECT(t, memcmp(x, y, PAGE_SIZE) == 0);
            kunmap_atomic(y);
            kunmap_atomic(x);
            unlock_page(got);
            put_page(got);
        }
        // A page whose read failed is left for the fault to report.
        lock_page(own);
        ClearPageUptodate(own);
        KT_EXPECT(t, ksm_might_need_to_copy(own, vma, c.a + 2 * PAGE_SIZE) == own);
        SetPageUptodate(own);
        unlock_page(own);
        put_page(loose);
    }
out:
    if (c.s.mm)
        ksm_end(t, &c);
}

} // namespace

KTEST_SUITE(ksm, KTEST_CASE(merged_page_breaks_on_write), KTEST_CASE(merged_page_migrates),
            KTEST_CASE(unmerge_stops_at_pending_signal), KTEST_CASE(page_under_direct_io_not_merged),
            KTEST_CASE(swap_in_copies_a_foreign_page));
