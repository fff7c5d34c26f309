// Page reclaim: the scan-balance and shrinker arithmetic by tables; LRU
// aging as seen from which pages stay cached; the reclaim walks of the
// reverse map; working-set refaults; the background thread waking below
// the low watermark and sleeping again; and direct reclaim freeing clean
// page cache so that an allocation larger than the free memory succeeds.
//
// The page-cache pages come from the page-cache fixture's pattern device:
// clean, evictable file pages with no tmpfs or ramfs behind them.  The
// suite boots with little memory so that pressure is cheap to make; every
// wait is bounded and counts events, never time.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/mmzone.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/shrinker.h>
#include <tovix/swap.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/mman.h>

#include "pagecache_fixture.h"
#include "vm_fixture.h"

namespace {

// The pressure cases need the suite's own small-memory boot; in a large
// one (the "all" run) they return at once.
bool small_memory() { return totalram_pages <= (96UL << (20 - PAGE_SHIFT)); }

unsigned long event(enum vm_event_item item)
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

unsigned long events_sum(enum vm_event_item first, int n)
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    unsigned long sum = 0;
    for (int i = 0; i < n; i++)
        sum += ev[first + i];
    return sum;
}

unsigned long zone_items(enum zone_stat_item item)
{
    unsigned long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone) sum += zone_page_state_snapshot(zone, item);
    return sum;
}

bool cached(pc_file *f, unsigned long index)
{
    struct page *page = find_get_page(f->mapping, index);
    if (!page)
        return false;
    put_page(page);
    return true;
}

// Reads page `index` through the cache: one access (the read marks it),
// as a read() would count it.
bool touch(pc_file *f, unsigned long index)
{
    struct page *page = pc_read_page(f, index);
    if (!page)
        return false;
    put_page(page);
    return true;
}

// ---- scan balance

struct scan_case {
    const char *name;
    unsigned long size[4];
    int priority, swappiness;
    bool may_swap;
    long free_swap;
    bool memcg, force, file_low;
    unsigned long rs[2], rr[2];
    enum scan_balance balance;
    unsigned long nr[4];
    unsigned long rs_after[2], rr_after[2];
};

const scan_case scan_cases[] = {
    {"no swap: file only", {8192, 8192, 8192, 8192}, 12, 60, true, 0, false, false, false, {0, 0}, {0, 0},
     SCAN_FILE, {0, 0, 2, 2}, {0, 0}, {0, 0}},
    {"may not swap", {8192, 8192, 8192, 8192}, 12, 60, false, 100, false, false, false, {0, 0}, {0, 0},
     SCAN_FILE, {0, 0, 2, 2}, {0, 0}, {0, 0}},
    {"cgroup swappiness 0", {8192, 8192, 8192, 16384}, 12, 0, true, 100, true, false, false, {0, 0}, {0, 0},
     SCAN_FILE, {0, 0, 2, 4}, {0, 0}, {0, 0}},
    {"priority 0 scans all equally", {100, 200, 300, 400}, 0, 60, true, 100, false, false, false, {0, 0},
     {0, 0}, SCAN_EQUAL, {100, 200, 300, 400}, {0, 0}, {0, 0}},
    {"priority 0 without swappiness", {100, 200, 300, 200}, 0, 0, true, 100, false, false, false, {0, 0},
     {0, 0}, SCAN_FILE, {0, 0, 300, 200}, {0, 0}, {0, 0}},
    {"file nearly gone: anon only", {8192, 8192, 8192, 8192}, 12, 0, true, 100, false, false, true, {0, 0},
     {0, 0}, SCAN_ANON, {2, 2, 0, 0}, {0, 0}, {0, 0}},
    {"big inactive file list", {8192, 8192, 8192, 4096}, 12, 60, true, 100, false, false, false, {0, 0},
     {0, 0}, SCAN_FILE, {0, 0, 2, 1}, {0, 0}, {0, 0}},
    {"fractions without history", {40960, 40960, 4096, 8192}, 12, 60, true, 100, false, false, false, {0, 0},
     {0, 0}, SCAN_FRACT, {2, 2, 0, 1}, {0, 0}, {0, 0}},
    {"fractions, stale file history halved", {40960, 40960, 4096, 8192}, 12, 60, true, 100, false, false, false,
     {20000, 5000}, {1000, 100}, SCAN_FRACT, {1, 1, 0, 1}, {20000, 2500}, {1000, 50}},
    {"small lists, not forced", {0, 0, 100, 50}, 12, 60, true, 0, false, false, false, {0, 0}, {0, 0},
     SCAN_FILE, {0, 0, 0, 0}, {0, 0}, {0, 0}},
    {"small lists, forced", {0, 0, 100, 50}, 12, 60, true, 0, false, true, false, {0, 0}, {0, 0}, SCAN_FILE,
     {0, 0, 32, 32}, {0, 0}, {0, 0}},
};

void scan_count_table(ktest *t)
{
    for (const scan_case &c : scan_cases) {
        scan_count_input in = {};
        for (int i = 0; i < 4; i++)
            in.size[i] = c.size[i];
        in.priority = c.priority;
        in.swappiness = c.swappiness;
        in.may_swap = c.may_swap;
        in.free_swap = c.free_swap;
        in.memcg = c.memcg;
        in.force_scan = c.force;
        in.file_low = c.file_low;
        for (int i = 0; i < 2; i++) {
            in.recent_scanned[i] = c.rs[i];
            in.recent_rotated[i] = c.rr[i];
        }
        unsigned long nr[4] = {~0UL, ~0UL, ~0UL, ~0UL};
        enum scan_balance b = get_scan_count_calc(&in, nr);
        bool ok = b == c.balance;
        for (int i = 0; i < 4; i++)
            ok = ok && nr[i] == c.nr[i];
        for (int i = 0; i < 2; i++)
            ok = ok && in.recent_scanned[i] == c.rs_after[i] && in.recent_rotated[i] == c.rr_after[i];
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "%s: balance %d nr %lu %lu %lu %lu rs %lu %lu rr %lu %lu", c.name,
                       (int)b, nr[0], nr[1], nr[2], nr[3], in.recent_scanned[0], in.recent_scanned[1],
                       in.recent_rotated[0], in.recent_rotated[1]);
    }
}

// ---- shrinkers

struct slab_case {
    long nr;
    unsigned long scanned, lru_pages;
    int seeks;
    unsigned long freeable;
    long total; // -1: overflow reported to the caller as negative
};

const slab_case slab_cases[] = {
    {0, 32, 1000, 2, 1000, 63},       // a small share of a small scan
    {0, 1000, 1000, 2, 1000, 1998},   // the whole list scanned: about twice the cache
    {0, 10000, 1000, 2, 1000, 2000},  // capped at twice the cache
    {900, 32, 1000, 2, 1000, 500},    // deferred work alone: at most half
    {0, 32, 0, 2, 100, 200},          // no LRU pages at all
    {0, 32, 1000, 4, 1000, 31},       // costlier objects: half the share
    {0, 0, 1000, 2, 1000, 0},         // nothing scanned, nothing deferred
    {0x7ffffff0L, 1000, 1000, 2, 1000, -1},
};

void shrink_slab_arithmetic_table(ktest *t)
{
    for (const slab_case &c : slab_cases) {
        long delta;
        long total = shrink_slab_total(c.nr, c.scanned, c.lru_pages, c.seeks, c.freeable, &delta);
        bool ok = c.total < 0 ? total < 0 : total == c.total;
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "nr %ld scanned %lu lru %lu seeks %d freeable %lu: %ld, not %ld", c.nr,
                       c.scanned, c.lru_pages, c.seeks, c.freeable, total, c.total);
    }
}

struct test_shrinker {
    struct shrinker s;
    unsigned long count;
    unsigned long calls;
    unsigned long scanned;
    bool stop;
};

unsigned long ts_count(struct shrinker *s, struct shrink_control *)
{
    return container_of(s, test_shrinker, s)->count;
}

unsigned long ts_scan(struct shrinker *s, struct shrink_control *sc)
{
    test_shrinker *ts = container_of(s, test_shrinker, s);
    ts->calls++;
    if (ts->stop)
        return SHRINK_STOP;
    ts->scanned += sc->nr_to_scan;
    return sc->nr_to_scan;
}

// Work goes out in batches; what is less than a batch is carried to the
// next call; an empty cache is not asked and its carry stays; a shrinker
// that cannot go on keeps the whole remainder for later.
void shrink_slab_node_batches_and_defers(ktest *t)
{
    test_shrinker ts = {};
    ts.s.count_objects = ts_count;
    ts.s.scan_objects = ts_scan;
    ts.s.seeks = DEFAULT_SEEKS;
    ts.count = 1000;
    if (register_shrinker(&ts.s)) {
        KT_EXPECT(t, !"shrinker not registered");
        return;
    }
    struct shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    unsigned long slabs = event(SLABS_SCANNED);

    // 1998 to scan: 15 batches of 128, 78 carried.
    KT_EXPECT_EQ(t, shrink_slab_node(&sc, &ts.s, 1000, 1000), 1920ul);
    KT_EXPECT_EQ(t, ts.calls, 15ul);
    KT_EXPECT_EQ(t, atomic_long_read(&ts.s.nr_deferred[0]), 78);
    KT_EXPECT(t, event(SLABS_SCANNED) >= slabs + 1920);

    ts.count = 0;
    KT_EXPECT_EQ(t, shrink_slab_node(&sc, &ts.s, 1000, 1000), 0ul);
    KT_EXPECT_EQ(t, ts.calls, 15ul);
    KT_EXPECT_EQ(t, atomic_long_read(&ts.s.nr_deferred[0]), 78);

    // The carry joins the next call's share: 63 + 78 = 141, one batch.
    ts.count = 1000;
    KT_EXPECT_EQ(t, shrink_slab_node(&sc, &ts.s, 32, 1000), 128ul);
    KT_EXPECT_EQ(t, atomic_long_read(&ts.s.nr_deferred[0]), 13);

    ts.stop = true;
    unsigned long calls = ts.calls;
    KT_EXPECT_EQ(t, shrink_slab_node(&sc, &ts.s, 1000, 1000), 0ul);
    KT_EXPECT_EQ(t, ts.calls, calls + 1);
    KT_EXPECT_EQ(t, atomic_long_read(&ts.s.nr_deferred[0]), 1998 + 13 > 2000 ? 2000 : 1998 + 13);

    // Through the list: the registered shrinker is among those called.
    ts.stop = false;
    calls = ts.calls;
    shrink_slab(&sc, 1000, 1000);
    KT_EXPECT(t, ts.calls > calls);
    unregister_shrinker(&ts.s);
}

// ---- reclaim of single pages

// Takes a cached page of the file off its list and runs it through
// shrink_page_list as reclaim would, without the reference check: whether
// it was freed.  A page that stays goes back to its list.
bool evict(pc_file *f, unsigned long index)
{
    struct page *page = find_get_page(f->mapping, index);
    if (!page)
        return false;
    lru_add_drain_all();
    if (isolate_lru_page(page)) {
        put_page(page);
        return false;
    }
    put_page(page); // the isolation's reference and the cache's remain
    ClearPageActive(page);
    LIST_HEAD(list);
    list_add(&page->lru, &list);
    struct scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL_CTX;
    sc.priority = DEF_PRIORITY;
    sc.may_unmap = 1;
    sc.may_writepage = 1;
    sc.nr_to_reclaim = 1;
    unsigned long d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
    unsigned long freed = shrink_page_list(&list, page_zone(page), &sc, TTU_UNMAP, &d1, &d2, &d3, &d4, &d5, true);
    while (!list_empty(&list)) {
        struct page *p = list_entry(list.next, struct page, lru);
        list_del(&p->lru);
        putback_lru_page(p);
    }
    return freed == 1;
}

// A page read again right after its eviction refaults within the working
// set and comes back active; one whose distance exceeds the active file
// list comes back inactive and counts only as a refault.
void refault_activates_within_working_set(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 64 * PAGE_SIZE);
    if (!f)
        return;
    KT_EXPECT(t, touch(f, 3));
    KT_EXPECT(t, evict(f, 3));
    KT_EXPECT(t, !cached(f, 3));
    KT_EXPECT_EQ(t, f->mapping->nrshadows, 1ul);

    unsigned long refault = zone_items(WORKINGSET_REFAULT), activate = zone_items(WORKINGSET_ACTIVATE);
    struct page *page = pc_read_page(f, 3);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        KT_EXPECT(t, PageActive(page));
        put_page(page);
    }
    KT_EXPECT_EQ(t, zone_items(WORKINGSET_REFAULT), refault + 1);
    KT_EXPECT_EQ(t, zone_items(WORKINGSET_ACTIVATE), activate + 1);
    KT_EXPECT_EQ(t, f->mapping->nrshadows, 0ul);

    // A long way back: push the clock of the page's zone past the active
    // list (only distances matter, so this harms nobody).
    KT_EXPECT(t, touch(f, 5));
    struct page *p5 = find_get_page(f->mapping, 5);
    struct zone *zone = p5 ? page_zone(p5) : nullptr;
    if (p5)
        put_page(p5);
    KT_EXPECT(t, evict(f, 5));
    if (zone)
        atomic_long_add((long)zone_page_state(zone, NR_ACTIVE_FILE) + 1000, &zone->inactive_age);
    refault = zone_items(WORKINGSET_REFAULT);
    activate = zone_items(WORKINGSET_ACTIVATE);
    page = pc_read_page(f, 5);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        lru_add_drain_all();
        KT_EXPECT(t, !PageActive(page));
        put_page(page);
    }
    KT_EXPECT_EQ(t, zone_items(WORKINGSET_REFAULT), refault + 1);
    KT_EXPECT_EQ(t, zone_items(WORKINGSET_ACTIVATE), activate);
    pc_file_free(f);
}

// ---- LRU aging

// Pages read twice are promoted and outlive pages read once while reclaim
// takes pages off the inactive tails.  Allocations spread the file over
// the zones and each zone ages its own lists, so the order holds per zone:
// no twice-read page of a zone goes while a once-read page of it is left.
void aging_twice_read_outlives_once_read(ktest *t)
{
    if (!small_memory())
        return;
    constexpr unsigned long N = 256;
    pc_file *f = pc_file_new(t, 0, 2 * N * PAGE_SIZE);
    if (!f)
        return;
    static struct zone *zone_of[2 * N];
    // Twice: pages 0..N-1; once: pages N..2N-1 (read later, so younger).
    for (unsigned long i = 0; i < N; i++)
        KT_EXPECT(t, touch(f, i) && touch(f, i));
    for (unsigned long i = N; i < 2 * N; i++)
        KT_EXPECT(t, touch(f, i));
    lru_add_drain_all();
    unsigned long active = 0;
    for (unsigned long i = 0; i < 2 * N; i++) {
        struct page *page = find_get_page(f->mapping, i);
        zone_of[i] = page ? page_zone(page) : nullptr;
        if (page) {
            active += i < N && PageActive(page);
            put_page(page);
        }
    }
    KT_EXPECT_EQ(t, active, N);

    auto left = [&](unsigned long from, unsigned long to, struct zone *zone) {
        unsigned long n = 0;
        for (unsigned long i = from; i < to; i++)
            if (!zone || zone_of[i] == zone)
                n += cached(f, i);
        return n;
    };
    auto in_zone = [&](unsigned long from, unsigned long to, struct zone *zone) {
        unsigned long n = 0;
        for (unsigned long i = from; i < to; i++)
            n += zone_of[i] == zone;
        return n;
    };
    // Reclaim until every once-read page is gone (bounded).
    bool order_kept = true;
    for (int round = 0; round < 2000 && left(N, 2 * N, nullptr); round++) {
        shrink_all_memory(SWAP_CLUSTER_MAX);
        struct zone *zone;
        for_each_populated_zone(zone) {
            if (left(0, N, zone) < in_zone(0, N, zone) && left(N, 2 * N, zone)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: %lu twice-read pages gone, %lu once-read left", zone->name,
                           in_zone(0, N, zone) - left(0, N, zone), left(N, 2 * N, zone));
                order_kept = false;
            }
        }
        if (!order_kept)
            break;
    }
    KT_EXPECT_EQ(t, left(N, 2 * N, nullptr), 0ul);
    // Promoted pages are still there.  How many depends on how the file
    // fell over the zones: a zone whose once-read pages run out first
    // goes on into its promoted ones while another zone still holds
    // once-read pages (the order check above holds within each zone), so
    // with the boot's own allocations placed differently the share left
    // moves a lot; only "not all of them" is the kernel's to keep.
    KT_EXPECT(t, left(0, N, nullptr) > 0);
    pc_file_free(f);
}

// ---- reverse-map walks

constexpr unsigned long kRW = PROT_READ | PROT_WRITE;

// Young bits are counted once per mapping and cleared; unmapping a file
// page mapped in two address spaces clears both entries, after refusing
// while a mapping was used since the last look.
void unmap_and_reference_file_page_in_two_spaces(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s1, s2 = {};
    if (vm_fixture_begin(t, &f, 1, &s1))
        return;
    const unsigned long a1 = 0x60000000, a2 = 0x61000000;
    unsigned long got1 = vm_fixture_mmap(&f, a1, PAGE_SIZE, kRW, MAP_SHARED | MAP_FIXED, 0);
    KT_EXPECT_EQ(t, got1, a1);
    KT_EXPECT_EQ(t, vm_read_user_byte(a1), (int)vm_fixture_byte(0));
    sync_mm_rss(s1.mm);
    unuse_mm(s1.mm);
    if (vm_space_begin_case(t, &s2)) {
        use_mm(s1.mm);
        vm_fixture_end(&f, &s1);
        return;
    }
    unsigned long got2 = vm_fixture_mmap(&f, a2, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
    KT_EXPECT_EQ(t, got2, a2);
    KT_EXPECT_EQ(t, vm_read_user_byte(a2), (int)vm_fixture_byte(0));
    struct page *page = f.pages[0];
    KT_EXPECT_EQ(t, page_mapcount(page), 2);

    unsigned long vm_flags;
    KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 2);
    KT_EXPECT(t, vm_flags & VMA_SHARED);
    KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 0);
    KT_EXPECT_EQ(t, vm_flags, 0ul);
    KT_EXPECT_EQ(t, vm_read_user_byte(a2), (int)vm_fixture_byte(0));
    KT_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 1);

    // Used through s2 since: the walk refuses and clears that young bit.
    KT_EXPECT_EQ(t, vm_read_user_byte(a2), (int)vm_fixture_byte(0));
    lock_page(page);
    KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), RMAP_WALK_FAIL);
    KT_EXPECT(t, page_mapped(page));
    KT_EXPECT_EQ(t, try_to_unmap(page, TTU_UNMAP), RMAP_WALK_DONE);
    unlock_page(page);
    KT_EXPECT_EQ(t, page_mapcount(page), 0);
    KT_EXPECT(t, pte_none(vm_entry_of(s1.mm, a1)));
    KT_EXPECT(t, pte_none(vm_entry_of(s2.mm, a2)));

    // The next access faults the page in again.
    int faults = atomic_read(&f.faults);
    KT_EXPECT_EQ(t, vm_read_user_byte(a2), (int)vm_fixture_byte(0));
    KT_EXPECT_EQ(t, atomic_read(&f.faults), faults + 1);
    vm_space_end(&s2);
    use_mm(s1.mm);
    vm_fixture_end(&f, &s1);
}

// An anonymous page with no swap slot cannot be unmapped by reclaim: its
// entry stays and so do its contents.
void anon_page_without_swap_stays_mapped(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    const unsigned long a = 0x50000000;
    KT_EXPECT_EQ(t, vm_map_anon(a, PAGE_SIZE, kRW, MAP_FIXED), a);
    KT_EXPECT(t, vm_write_user_byte(a, 0x5a));
    struct page *page = vm_page_of(s.mm, a);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        get_page(page);
        lock_page(page);
        KT_EXPECT_EQ(t, try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)), RMAP_WALK_FAIL);
        unlock_page(page);
        KT_EXPECT_EQ(t, page_mapcount(page), 1);
        KT_EXPECT(t, vm_page_of(s.mm, a) == page);
        put_page(page);
        KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x5a);
    }
    vm_space_end(&s);
}

// ---- the background thread

bool kswapd_asleep(pg_data_t *pgdat)
{
    struct task_struct *k = pgdat->kswapd;
    return k && waitqueue_active(&pgdat->kswapd_wait) && READ_ONCE(k->state) == TASK_INTERRUPTIBLE;
}

// Fills the page cache with clean pages of f, up to `pages` or until the
// free pages fall to `stop_free`: pages read.
unsigned long fill_cache(pc_file *f, unsigned long pages, unsigned long stop_free)
{
    unsigned long i;
    for (i = 0; i < pages; i++) {
        if (global_page_state(NR_FREE_PAGES) <= stop_free)
            break;
        if (!touch(f, i))
            break;
    }
    return i;
}

unsigned long low_marks()
{
    unsigned long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone) sum += zone->watermark[WMARK_LOW];
    return sum;
}

// Allocations that take a zone below its low watermark wake the thread;
// it reclaims page cache until the zones are above their high watermarks
// and then sleeps again.
void kswapd_wakes_below_low_and_sleeps_at_high(ktest *t)
{
    pg_data_t *pgdat = NODE_DATA(0);
    KT_EXPECT(t, pgdat->kswapd != nullptr);
    if (!small_memory())
        return;
    if (!pgdat->kswapd)
        return;
    // Let the thread settle from whatever ran before.
    for (int i = 0; i < 400 && !kswapd_asleep(pgdat); i++)
        schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, kswapd_asleep(pgdat));

    const unsigned long file_pages = 8192; // 32 MiB at most
    pc_file *f = pc_file_new(t, 0, (loff_t)file_pages * PAGE_SIZE);
    if (!f)
        return;
    fill_cache(f, file_pages, low_marks() * 4);

    unsigned long runs = kswapd_runs;
    unsigned long outruns = event(PAGEOUTRUN);
    unsigned long scans = events_sum(PGSCAN_KSWAPD_DMA, 4);
    unsigned long steals = events_sum(PGSTEAL_KSWAPD_DMA, 4);
    LIST_HEAD(held);
    unsigned long nheld = 0;
    // Without sleeping: only the thread reclaims for these.
    for (unsigned long i = 0; i < 65536 && kswapd_runs == runs; i++) {
        struct page *page = alloc_page(GFP_NOWAIT_CTX | GFP_QUIET);
        if (!page) {
            schedule_timeout_uninterruptible(1);
            continue;
        }
        list_add(&page->lru, &held);
        nheld++;
    }
    KT_EXPECT(t, kswapd_runs > runs);
    // Give it the time to balance: it sleeps once the node is balanced.
    for (int i = 0; i < 2000 && !(kswapd_asleep(pgdat) && pgdat_balanced(pgdat, 0, pgdat->nr_zones - 1)); i++)
        schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, kswapd_asleep(pgdat));
    KT_EXPECT(t, event(PAGEOUTRUN) > outruns);
    KT_EXPECT(t, events_sum(PGSCAN_KSWAPD_DMA, 4) > scans);
    KT_EXPECT(t, events_sum(PGSTEAL_KSWAPD_DMA, 4) > steals);
    // Every populated zone is at its high watermark or has nothing left.
    struct zone *zone;
    for_each_populated_zone(zone) KT_EXPECT(t, zone_balanced(zone, 0, 0, 0) || !zone_reclaimable(zone));

    while (!list_empty(&held)) {
        struct page *page = list_entry(held.next, struct page, lru);
        list_del(&page->lru);
        __free_page(page);
    }
    (void)nheld;
    pc_file_free(f);
}

// ---- direct reclaim

// With the free memory taken up by clean page cache, a task that wants
// more pages than are free gets them: the allocations reclaim the cache.
void direct_reclaim_frees_clean_cache(ktest *t)
{
    if (!small_memory())
        return;
    const unsigned long file_pages = 16384; // 64 MiB at most
    pc_file *f = pc_file_new(t, 0, (loff_t)file_pages * PAGE_SIZE);
    if (!f)
        return;
    unsigned long read = fill_cache(f, file_pages, low_marks() * 2);
    unsigned long free_before = global_page_state(NR_FREE_PAGES);
    unsigned long want = free_before * 2 + 256;
    KT_EXPECT(t, read > want); // the cache holds more than the allocation needs

    unsigned long steals = events_sum(PGSTEAL_DIRECT_DMA, 4) + events_sum(PGSTEAL_KSWAPD_DMA, 4);
    LIST_HEAD(held);
    unsigned long got = 0;
    for (; got < want; got++) {
        struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_QUIET);
        if (!page)
            break;
        list_add(&page->lru, &held);
    }
    KT_EXPECT_EQ(t, got, want);
    KT_EXPECT(t, events_sum(PGSTEAL_DIRECT_DMA, 4) + events_sum(PGSTEAL_KSWAPD_DMA, 4) > steals);
    unsigned long still = 0;
    for (unsigned long i = 0; i < read; i++)
        still += cached(f, i);
    KT_EXPECT(t, still < read);
    while (!list_empty(&held)) {
        struct page *page = list_entry(held.next, struct page, lru);
        list_del(&page->lru);
        __free_page(page);
    }
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(reclaim, KTEST_CASE(scan_count_table), KTEST_CASE(shrink_slab_arithmetic_table),
            KTEST_CASE(shrink_slab_node_batches_and_defers), KTEST_CASE(refault_activates_within_working_set),
            KTEST_CASE(aging_twice_read_outlives_once_read), KTEST_CASE(unmap_and_reference_file_page_in_two_spaces),
            KTEST_CASE(anon_page_without_swap_stays_mapped), KTEST_CASE(kswapd_wakes_below_low_and_sleeps_at_high),
            KTEST_CASE(direct_reclaim_frees_clean_cache));
