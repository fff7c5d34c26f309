// MMU notifiers: a test notifier registered on a borrowed address space
// hears of munmap, mprotect, copy-on-write, reclaim's unmapping and page
// migration, its ageing
// calls combine as specified, and teardown calls release exactly once even
// when the notifier is unregistered afterwards.
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

namespace {

struct recorder {
    struct mmu_notifier mn;
    int releases;
    int starts, ends;
    int change_ptes;
    int invalidate_pages;
    int young_calls;
    int young_answer;
    unsigned long last_start, last_end;
    unsigned long last_page;
};

recorder *rec_of(struct mmu_notifier *mn) { return container_of(mn, recorder, mn); }

void rec_release(struct mmu_notifier *mn, struct mm_struct *) { rec_of(mn)->releases++; }
int rec_clear_flush_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
    rec_of(mn)->young_calls++;
    return rec_of(mn)->young_answer;
}
int rec_test_young(struct mmu_notifier *mn, struct mm_struct *, unsigned long)
{
    rec_of(mn)->young_calls++;
    return rec_of(mn)->young_answer;
}
void rec_change_pte(struct mmu_notifier *mn, struct mm_struct *, unsigned long, pte_t) { rec_of(mn)->change_ptes++; }
void rec_invalidate_page(struct mmu_notifier *mn, struct mm_struct *, unsigned long address)
{
    rec_of(mn)->invalidate_pages++;
    rec_of(mn)->last_page = address;
}
void rec_start(struct mmu_notifier *mn, struct mm_struct *, unsigned long start, unsigned long end)
{
    recorder *r = rec_of(mn);
    r->starts++;
    r->last_start = start;
    r->last_end = end;
}
void rec_end(struct mmu_notifier *mn, struct mm_struct *, unsigned long, unsigned long) { rec_of(mn)->ends++; }

const struct mmu_notifier_ops rec_ops = {
    .release = rec_release,
    .clear_flush_young = rec_clear_flush_young,
    .test_young = rec_test_young,
    .change_pte = rec_change_pte,
    .invalidate_page = rec_invalidate_page,
    .invalidate_range_start = rec_start,
    .invalidate_range_end = rec_end,
};

void rec_init(recorder *r)
{
    *r = recorder{};
    r->mn.ops = &rec_ops;
}

// Whether the last range announced covers [start, end), and every start
// was matched by an end.
bool covered(const recorder *r, unsigned long start, unsigned long end)
{
    return r->starts == r->ends && r->last_start <= start && r->last_end >= end;
}

void range_changes_are_announced(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm; // outlives the space: the notifiers hold it
    recorder r;
    rec_init(&r);
    KT_EXPECT_EQ(t, mmu_notifier_register(&r.mn, s.mm), 0);

    unsigned long a = vm_map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, vm_write_user_byte(a, 1));

    // Protection change.
    int starts = r.starts;
    KT_EXPECT_EQ(t, sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ), 0);
    KT_EXPECT(t, r.starts > starts);
    KT_EXPECT(t, covered(&r, a, a + 4 * PAGE_SIZE));
    KT_EXPECT_EQ(t, sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0);

    // Copy-on-write of the zero page read in first.
    KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE), 0);
    starts = r.starts;
    int changes = r.change_ptes;
    KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE, 2));
    KT_EXPECT_EQ(t, r.starts, starts + 1);
    KT_EXPECT(t, covered(&r, a + PAGE_SIZE, a + 2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, r.change_ptes, changes + 1);

    // Unmapping.
    starts = r.starts;
    KT_EXPECT_EQ(t, vm_munmap(a + 2 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
    KT_EXPECT(t, r.starts > starts);
    KT_EXPECT(t, covered(&r, a + 2 * PAGE_SIZE, a + 4 * PAGE_SIZE));

    KT_EXPECT_EQ(t, r.releases, 0);
    vm_space_end(&s);
    // Teardown released it; unregistering afterwards does not again.
    KT_EXPECT_EQ(t, r.releases, 1);
    mmu_notifier_unregister(&r.mn, mm);
    KT_EXPECT_EQ(t, r.releases, 1);
}

// Moving a mapped page clears its entry: the notifier drops its copy.
void migration_invalidates_the_page(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm; // outlives the space: the notifiers hold it
    recorder r;
    rec_init(&r);
    KT_EXPECT_EQ(t, mmu_notifier_register(&r.mn, s.mm), 0);
    unsigned long a = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, vm_write_user_byte(a, 9));
    struct page *page = vm_page_of(s.mm, a);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        lru_add_drain_all();
        get_page(page);
        KT_EXPECT_EQ(t, isolate_lru_page(page), 0);
        put_page(page);
        inc_zone_page_state(page, NR_ISOLATED_ANON);
        LIST_HEAD(list);
        list_add(&page->lru, &list);
        int pages = r.invalidate_pages;
        KT_EXPECT_EQ(t, migrate_pages(
                            &list, [](struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE_CTX); },
                            nullptr, 0, MIGRATE_SYNC, MR_SYSCALL),
                     0);
        KT_EXPECT(t, r.invalidate_pages > pages);
        KT_EXPECT_EQ(t, r.last_page, a);
        KT_EXPECT_EQ(t, vm_read_user_byte(a), 9);
    }
    vm_space_end(&s);
    mmu_notifier_unregister(&r.mn, mm);
    KT_EXPECT_EQ(t, r.releases, 1);
}

// Reclaim's unmapping step on a file page: the notifier is asked whether
// the page was used (a young answer keeps it mapped, as a young entry
// does), then hears of the entry's removal at that address.
void reclaim_unmapping_invalidates_the_page(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 2, &s))
        return;
    struct mm_struct *mm = s.mm; // outlives the space: the notifiers hold it
    recorder r;
    rec_init(&r);
    KT_EXPECT_EQ(t, mmu_notifier_register(&r.mn, s.mm), 0);
    unsigned long a = vm_fixture_mmap(&f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    if (!(a & ~PAGE_MASK)) {
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE), (int)vm_fixture_byte(1));
        struct page *page = f.pages[1];
        // The processor's own accessed bit goes first: only the
        // notifier's answer decides below.
        unsigned long vm_flags;
        (void)page_referenced(page, 0, nullptr, &vm_flags);
        lock_page(page);
        r.young_answer = 1;
        int asked = r.young_calls;
        KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), RMAP_WALK_FAIL);
        KT_EXPECT(t, r.young_calls > asked);
        KT_EXPECT(t, page_mapped(page));
        r.young_answer = 0;
        int pages = r.invalidate_pages;
        KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), RMAP_WALK_DONE);
        unlock_page(page);
        KT_EXPECT_EQ(t, r.invalidate_pages, pages + 1);
        KT_EXPECT_EQ(t, r.last_page, a + PAGE_SIZE);
        KT_EXPECT(t, pte_none(vm_entry_of(s.mm, a + PAGE_SIZE)));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE), (int)vm_fixture_byte(1));
    }
    vm_fixture_end(&f, &s);
    mmu_notifier_unregister(&r.mn, mm);
    KT_EXPECT_EQ(t, r.releases, 1);
}

// Two notifiers: clear_flush_young asks both and ORs; test_young stops at
// the first young answer.  Unregistering first calls release once.
void ageing_combines_answers(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm; // outlives the space: the notifiers hold it
    recorder r1, r2;
    rec_init(&r1);
    rec_init(&r2);
    KT_EXPECT_EQ(t, mmu_notifier_register(&r1.mn, s.mm), 0);
    KT_EXPECT_EQ(t, mmu_notifier_register(&r2.mn, s.mm), 0);
    r1.young_answer = 1;
    r2.young_answer = 0;
    KT_EXPECT(t, mmu_notifier_clear_flush_young(s.mm, 0x10000) != 0);
    KT_EXPECT_EQ(t, r1.young_calls, 1);
    KT_EXPECT_EQ(t, r2.young_calls, 1);
    r1.young_answer = 0;
    KT_EXPECT_EQ(t, mmu_notifier_clear_flush_young(s.mm, 0x10000), 0);
    // The newest registration is asked first.
    r2.young_answer = 1;
    int calls1 = r1.young_calls;
    KT_EXPECT(t, mmu_notifier_test_young(s.mm, 0x10000) != 0);
    KT_EXPECT_EQ(t, r1.young_calls, calls1);

    mmu_notifier_unregister(&r1.mn, mm);
    KT_EXPECT_EQ(t, r1.releases, 1);
    vm_space_end(&s);
    KT_EXPECT_EQ(t, r1.releases, 1);
    KT_EXPECT_EQ(t, r2.releases, 1);
    mmu_notifier_unregister(&r2.mn, mm);
    KT_EXPECT_EQ(t, r2.releases, 1);
}

} // namespace

KTEST_SUITE(mmu_notifier, KTEST_CASE(range_changes_are_announced), KTEST_CASE(migration_invalidates_the_page),
            KTEST_CASE(reclaim_unmapping_invalidates_the_page),
            KTEST_CASE(ageing_combines_answers));
