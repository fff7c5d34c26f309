// The LRU lists through their per-CPU batches: when a page reaches a
// list and which one, where deactivation puts it, and that the last
// reference takes it off again.  The pages are fresh kernel pages made to
// look like user pages; the cases run in the init thread, which stays on
// its CPU, so this CPU's batches are the ones filled.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>

namespace {

struct page *new_page(bool anon)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (page && anon)
        SetPageSwapBacked(page);
    return page;
}

// How many of the given pages sit on their zone's list (other tasks may
// add and remove pages of their own meanwhile, so the zone's totals are
// no measure; and a long run may hand out pages of more than one zone).
long on_list(struct page *const *pages, unsigned n, enum lru_list lru)
{
    long found = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        spin_lock_irq(&zone->lru_lock);
        struct list_head *head = &zone->lruvec.lists[lru];
        for (struct list_head *p = head->next; p != head; p = p->next)
            for (unsigned i = 0; i < n; i++)
                if (p == &pages[i]->lru)
                    found++;
        spin_unlock_irq(&zone->lru_lock);
    }
    return found;
}

bool at_head(struct page *page, enum lru_list lru) { return page_zone(page)->lruvec.lists[lru].next == &page->lru; }
bool at_tail(struct page *page, enum lru_list lru) { return page_zone(page)->lruvec.lists[lru].prev == &page->lru; }

// A full add batch is drained before the next page goes in; the drained
// pages land on the inactive list with the batch's reference gone, and
// their last put takes them off the list and frees them.
void add_batch_drains_when_full(ktest *t)
{
    lru_add_drain();
    struct page *pages[PAGEVEC_SIZE + 1] = {};
    for (auto &p : pages) {
        p = new_page(true);
        if (!p) {
            KT_EXPECT(t, !"out of pages");
            for (auto &q : pages)
                if (q)
                    __free_page(q);
            return;
        }
    }
    const unsigned n = PAGEVEC_SIZE + 1;
    for (unsigned i = 0; i < PAGEVEC_SIZE; i++)
        lru_cache_add_anon(pages[i]);
    for (unsigned i = 0; i < PAGEVEC_SIZE; i++)
        if (PageLRU(pages[i]) || page_count(pages[i]) != 2)
            ktest_fail(t, __FILE__, __LINE__, "page %u left the batch early (count %d)", i, page_count(pages[i]));
    KT_EXPECT_EQ(t, on_list(pages, n, LRU_INACTIVE_ANON), 0);

    lru_cache_add_anon(pages[PAGEVEC_SIZE]);
    for (unsigned i = 0; i < PAGEVEC_SIZE; i++)
        if (!PageLRU(pages[i]) || PageActive(pages[i]) || page_count(pages[i]) != 1)
            ktest_fail(t, __FILE__, __LINE__, "page %u not drained to the inactive list", i);
    KT_EXPECT(t, !PageLRU(pages[PAGEVEC_SIZE]));
    KT_EXPECT_EQ(t, page_count(pages[PAGEVEC_SIZE]), 2);
    KT_EXPECT_EQ(t, on_list(pages, n, LRU_INACTIVE_ANON), (long)PAGEVEC_SIZE);

    lru_add_drain();
    KT_EXPECT(t, PageLRU(pages[PAGEVEC_SIZE]) && at_head(pages[PAGEVEC_SIZE], LRU_INACTIVE_ANON));
    KT_EXPECT_EQ(t, on_list(pages, n, LRU_INACTIVE_ANON), (long)n);

    // Isolation takes a page off with a reference; put-back returns it.
    KT_EXPECT_EQ(t, isolate_lru_page(pages[3]), 0);
    KT_EXPECT(t, !PageLRU(pages[3]) && page_count(pages[3]) == 2);
    KT_EXPECT_EQ(t, isolate_lru_page(pages[3]), -EBUSY);
    putback_lru_page(pages[3]);
    lru_add_drain();
    KT_EXPECT(t, PageLRU(pages[3]) && page_count(pages[3]) == 1);

    // Half by put_page, half as one batch release: a put that is not the
    // last leaves the pages listed, the last one unlinks them (the walk
    // compares list links only, so it may look for pages already freed).
    for (unsigned i = 0; i < n; i++)
        get_page(pages[i]);
    for (unsigned i = 0; i < 7; i++)
        put_page(pages[i]);
    release_pages(pages + 7, n - 7, false);
    KT_EXPECT_EQ(t, on_list(pages, n, LRU_INACTIVE_ANON), (long)n);
    for (unsigned i = 0; i < 7; i++)
        put_page(pages[i]);
    release_pages(pages + 7, n - 7, false);
    KT_EXPECT_EQ(t, on_list(pages, n, LRU_INACTIVE_ANON), 0);
}

// Each list's count in its zone equals the list's length whenever the
// zone's lru_lock is held (every link and every count change happen under
// it): checked after a batch that mixes lists in short runs, which the
// drain counts once per run.
long list_length(struct list_head *head)
{
    long n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

void drain_counts_follow_lists(ktest *t)
{
    lru_add_drain();
    // anon inactive, anon active, file inactive, file active.
    static const int kinds[PAGEVEC_SIZE] = {0, 0, 2, 1, 1, 2, 0, 3, 3, 3, 0, 1, 2, 0};
    struct page *pages[PAGEVEC_SIZE] = {};
    for (unsigned i = 0; i < PAGEVEC_SIZE; i++) {
        pages[i] = new_page(kinds[i] < 2);
        if (!pages[i]) {
            KT_EXPECT(t, !"out of pages");
            for (auto *q : pages)
                if (q)
                    __free_page(q);
            return;
        }
        if (kinds[i] & 1)
            SetPageActive(pages[i]);
        __lru_cache_add(pages[i]);
    }
    lru_add_drain();
    const enum lru_list lists[] = {LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE};
    for (unsigned k = 0; k < 4; k++) {
        long want = 0;
        for (unsigned i = 0; i < PAGEVEC_SIZE; i++)
            want += kinds[i] == (int)k;
        KT_EXPECT_EQ(t, on_list(pages, PAGEVEC_SIZE, lists[k]), want);
    }
    struct zone *zone;
    for_each_populated_zone(zone) {
        spin_lock_irq(&zone->lru_lock);
        long len[4], count[4];
        for (unsigned k = 0; k < 4; k++) {
            len[k] = list_length(&zone->lruvec.lists[lists[k]]);
            count[k] = (long)zone_page_state_snapshot(zone, (enum zone_stat_item)((int)NR_LRU_BASE + (int)lists[k]));
        }
        spin_unlock_irq(&zone->lru_lock);
        for (unsigned k = 0; k < 4; k++)
            if (len[k] != count[k])
                ktest_fail(t, __FILE__, __LINE__, "zone %s list %u: %ld pages, counted %ld", zone->name, k, len[k],
                           count[k]);
    }
    release_pages(pages, PAGEVEC_SIZE, false);
    KT_EXPECT_EQ(t, on_list(pages, PAGEVEC_SIZE, LRU_INACTIVE_ANON) + on_list(pages, PAGEVEC_SIZE, LRU_ACTIVE_FILE), 0);
}

// The two-step activation: the second access promotes, whether the page
// is still in the add batch or already on its list.
void second_access_activates(ktest *t)
{
    static const struct {
        const char *what;
        int accesses;
        bool drain_first;
        enum lru_list expect;
    } cases[] = {
        {"once, in the batch", 1, false, LRU_INACTIVE_ANON},
        {"twice, in the batch", 2, false, LRU_ACTIVE_ANON},
        {"twice, on the list", 2, true, LRU_ACTIVE_ANON},
        {"three times, on the list", 3, true, LRU_ACTIVE_ANON},
    };
    for (const auto &c : cases) {
        lru_add_drain();
        struct page *page = new_page(true);
        if (!page) {
            KT_EXPECT(t, !"out of pages");
            return;
        }
        lru_cache_add_anon(page);
        if (c.drain_first)
            lru_add_drain();
        for (int i = 0; i < c.accesses; i++)
            mark_page_accessed(page);
        lru_add_drain();
        enum lru_list lru = page_lru(page);
        if (!PageLRU(page) || lru != c.expect || on_list(&page, 1, lru) != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: on list %d (lru %d), expected %d", c.what, (int)lru,
                       PageLRU(page), (int)c.expect);
        // Promotion spends the referenced mark; a single access keeps it.
        if (PageReferenced(page) != (c.accesses == 1 || c.accesses == 3))
            ktest_fail(t, __FILE__, __LINE__, "%s: referenced %d", c.what, PageReferenced(page));
        put_page(page);
    }
}

// Deactivation of a page-cache page that could not be dropped: a mapped
// page stays where it is, a dirty one goes to the inactive head marked
// for reclaim, a clean one straight to the inactive tail.
void deactivate_cases(ktest *t)
{
    static const struct {
        const char *what;
        bool mapped;
        bool dirty;
        enum lru_list expect;
        bool tail;
        bool reclaim;
    } cases[] = {
        {"mapped", true, false, LRU_ACTIVE_FILE, false, false},
        {"dirty", false, true, LRU_INACTIVE_FILE, false, true},
        {"clean", false, false, LRU_INACTIVE_FILE, true, false},
    };
    for (const auto &c : cases) {
        lru_add_drain();
        struct page *page = new_page(false);
        struct page *other = new_page(false);
        if (!page || !other) {
            KT_EXPECT(t, !"out of pages");
            if (page)
                __free_page(page);
            if (other)
                __free_page(other);
            return;
        }
        SetPageActive(page);
        lru_cache_add(page);
        lru_cache_add_file(other); // so head and tail differ on the inactive list
        lru_add_drain();
        KT_EXPECT(t, PageLRU(page) && PageActive(page));
        if (c.mapped)
            atomic_set(&page->_mapcount, 0);
        if (c.dirty)
            SetPageDirty(page);
        long deact = 0;
        {
            unsigned long ev[NR_VM_EVENT_ITEMS];
            all_vm_events(ev);
            deact = (long)ev[PGDEACTIVATE];
        }
        deactivate_page(page);
        KT_EXPECT_EQ(t, page_count(page), 2); // held by the batch until drained
        lru_add_drain();
        enum lru_list lru = page_lru(page);
        bool placed = c.tail ? at_tail(page, lru) : at_head(page, lru);
        if (lru != c.expect || !placed || PageReclaim(page) != c.reclaim)
            ktest_fail(t, __FILE__, __LINE__, "%s: list %d %s, reclaim %d", c.what, (int)lru,
                       placed ? "as expected" : "misplaced", PageReclaim(page));
        {
            unsigned long ev[NR_VM_EVENT_ITEMS];
            all_vm_events(ev);
            KT_EXPECT_EQ(t, (long)ev[PGDEACTIVATE] - deact, c.mapped ? 0 : 1);
        }
        KT_EXPECT_EQ(t, page_count(page), 1);
        if (c.mapped)
            page_mapcount_reset(page);
        ClearPageDirty(page);
        ClearPageReclaim(page);
        put_page(page);
        put_page(other);
    }
}

// Draining every CPU goes through per-CPU work and returns only when the
// batches it found are empty: pages added and activated here are on
// their lists afterwards.
void drain_all_empties_batches(ktest *t)
{
    lru_add_drain();
    struct page *a = new_page(true), *b = new_page(true);
    if (!a || !b) {
        KT_EXPECT(t, !"out of pages");
        if (a)
            __free_page(a);
        if (b)
            __free_page(b);
        return;
    }
    lru_cache_add_anon(a);
    lru_add_drain();
    lru_cache_add_anon(b);
    mark_page_accessed(a);
    mark_page_accessed(a); // queued for activation
    KT_EXPECT(t, !PageLRU(b) && !PageActive(a));
    lru_add_drain_all();
    KT_EXPECT(t, PageLRU(b) && page_count(b) == 1);
    KT_EXPECT(t, PageLRU(a) && PageActive(a) && page_count(a) == 1);
    put_page(a);
    put_page(b);
}

} // namespace

KTEST_SUITE(lru, KTEST_CASE(add_batch_drains_when_full), KTEST_CASE(drain_all_empties_batches), KTEST_CASE(drain_counts_follow_lists), KTEST_CASE(second_access_activates),
            KTEST_CASE(deactivate_cases));
