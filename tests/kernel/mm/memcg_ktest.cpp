// The memory controller from inside, on a hierarchy of its own: the
// per-CPU stock of pre-charged pages and its drains (a charge to another
// group on the same CPU, the CPU going offline), reparenting at removal,
// moving a page's account, the reclaim walk that must not resume from a
// group removed since, a flat child of a real group, and the soft-limit
// tree's order.  Charges are made on pages the test owns, so every count
// it reads is its own.
#include <tovix/cgroup.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/page_cgroup.h>
#include <tovix/res_counter.h>
#include <tovix/sched.h>
#include <tovix/swap.h>

#include "../../../mm/memcontrol_internal.h"
#include "../cgroup/cgroup_ktest.h"

namespace {

constexpr u64 PG = PAGE_SIZE;

// The shared fixture's task mover is not needed here.
[[maybe_unused]] auto *const unused_attach = &attach;

struct mem_cgroup *memcg_of(cgroup *c) { return c ? mem_cgroup_from_css(c->subsys[memory_cgrp_id]) : nullptr; }
u64 usage(struct mem_cgroup *m) { return res_counter_read_u64(&m->res, RES_USAGE); }

// The test thread on one CPU for a while (stocks are per CPU).
struct pinned {
    struct cpumask saved;
    explicit pinned(unsigned cpu) : saved(current->cpus_allowed) { set_cpus_allowed_ptr(current, cpumask_of(cpu)); }
    void move(unsigned cpu) { set_cpus_allowed_ptr(current, cpumask_of(cpu)); }
    ~pinned() { set_cpus_allowed_ptr(current, &saved); }
};

// Removal finishes in the hierarchy's work items: run them.
int remove(hierarchy &h, cgroup *c)
{
    int ret = h.rmdir(c);
    cgroup_flush_teardown();
    return ret;
}

// Booted without "cgroup_enable=memory" (the whole-kernel run) the
// controller is off: its hierarchy cannot be mounted, and the cases that
// need groups have nothing to do.
bool controller_on(ktest *t, hierarchy &h)
{
    if (mem_cgroup_disabled()) {
        KT_EXPECT_EQ(t, h.ok() ? 0L : PTR_ERR(h.root), (long)-ENOENT);
        return false;
    }
    KT_EXPECT(t, h.ok());
    return h.ok();
}

// A page charged to m as page cache, on no list.
struct page *charged_page(struct mem_cgroup *m)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (!page)
        return nullptr;
    if (mem_cgroup_try_charge(m, GFP_KERNEL_CTX, 1, false)) {
        __free_page(page);
        return nullptr;
    }
    __mem_cgroup_commit_charge(m, page, 1, MEM_CGROUP_CHARGE_TYPE_CACHE, false);
    return page;
}

void stock_and_drains(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    cgroup *ca = h.mkdir("a"), *cb = h.mkdir("b");
    struct mem_cgroup *a = memcg_of(ca), *b = memcg_of(cb);
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    {
        pinned pin(0);
        // The first page charges a batch of 32; the rest wait in the stock.
        KT_EXPECT_EQ(t, mem_cgroup_try_charge(a, GFP_KERNEL_CTX, 1, false), 0);
        KT_EXPECT_EQ(t, usage(a), 32 * PG);
        for (int i = 0; i < 31; i++)
            KT_EXPECT_EQ(t, mem_cgroup_try_charge(a, GFP_KERNEL_CTX, 1, false), 0);
        KT_EXPECT_EQ(t, usage(a), 32 * PG);
        // The 33rd takes a new batch.
        KT_EXPECT_EQ(t, mem_cgroup_try_charge(a, GFP_KERNEL_CTX, 1, false), 0);
        KT_EXPECT_EQ(t, usage(a), 64 * PG);
        // Another group on this CPU takes the stock over: a's unused 31 go back.
        KT_EXPECT_EQ(t, mem_cgroup_try_charge(b, GFP_KERNEL_CTX, 1, false), 0);
        KT_EXPECT_EQ(t, usage(a), 33 * PG);
        KT_EXPECT_EQ(t, usage(b), 32 * PG);

        // A CPU going offline gives its stock back.
        if (num_online_cpus() > 1 && cpu_online(1)) {
            pin.move(1);
            KT_EXPECT_EQ(t, mem_cgroup_try_charge(a, GFP_KERNEL_CTX, 1, false), 0);
            KT_EXPECT_EQ(t, usage(a), 65 * PG);
            pin.move(0);
            KT_EXPECT_EQ(t, cpu_down(1), 0);
            KT_EXPECT_EQ(t, usage(a), 34 * PG);
            KT_EXPECT_EQ(t, cpu_up(1), 0);
            __mem_cgroup_cancel_charge(a, 1);
        }
        __mem_cgroup_cancel_charge(a, 33);
        __mem_cgroup_cancel_charge(b, 1);
    }
    // Removal drains b's stock wherever it is.
    KT_EXPECT_EQ(t, remove(h, cb), 0);
    KT_EXPECT_EQ(t, remove(h, ca), 0);
}

void reparent_keeps_parent_usage(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    cgroup *cp = h.mkdir("p");
    struct mem_cgroup *p = memcg_of(cp);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    p->use_hierarchy = true;
    cgroup *cc = h.mkdir("c", cp);
    struct mem_cgroup *c = memcg_of(cc);
    KT_EXPECT(t, c && c->res.parent == &p->res);
    if (!c)
        return;
    struct page *pages[3];
    for (auto &pg : pages) {
        pg = charged_page(c);
        KT_EXPECT(t, pg != nullptr);
        if (!pg)
            return;
        lru_cache_add_file(pg);
    }
    lru_add_drain_all();
    drain_all_stock_sync(c);
    KT_EXPECT_EQ(t, usage(c), 3 * PG);
    KT_EXPECT_EQ(t, usage(p), 3 * PG);

    KT_EXPECT_EQ(t, remove(h, cc), 0);
    // The pages are p's now, and p's counter held them all along.
    KT_EXPECT_EQ(t, usage(p), 3 * PG);
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(p, MEM_CGROUP_STAT_CACHE), 3L);
    // Put back through the removing CPU's batch: on the lists once drained.
    lru_add_drain_all();
    for (struct page *pg : pages) {
        struct page_cgroup *pc = lookup_page_cgroup(pg);
        KT_EXPECT(t, PageCgroupUsed(pc) && pc->mem_cgroup == p);
        KT_EXPECT(t, PageLRU(pg));
        KT_EXPECT_EQ(t, isolate_lru_page(pg), 0);
        mem_cgroup_uncharge_cache_page(pg);
        put_page(pg);
        put_page(pg);
    }
    KT_EXPECT_EQ(t, usage(p), 0ULL);
    KT_EXPECT_EQ(t, remove(h, cp), 0);
}

void move_account(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    cgroup *ca = h.mkdir("from"), *cb = h.mkdir("to");
    struct mem_cgroup *a = memcg_of(ca), *b = memcg_of(cb);
    struct page *page = a ? charged_page(a) : nullptr;
    KT_EXPECT(t, a && b && page);
    if (!a || !b || !page)
        return;
    struct page_cgroup *pc = lookup_page_cgroup(page);
    KT_EXPECT_EQ(t, mem_cgroup_move_account(page, 1, pc, a, b), 0);
    KT_EXPECT(t, pc->mem_cgroup == b && PageCgroupUsed(pc));
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(a, MEM_CGROUP_STAT_CACHE), 0L);
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(b, MEM_CGROUP_STAT_CACHE), 1L);
    // Not a's any more: refused, nothing changes.
    KT_EXPECT_EQ(t, mem_cgroup_move_account(page, 1, pc, a, b), -EINVAL);
    KT_EXPECT_EQ(t, mem_cgroup_read_stat(b, MEM_CGROUP_STAT_CACHE), 1L);
    // The counters are the caller's to move.
    KT_EXPECT_EQ(t, mem_cgroup_try_charge(b, GFP_KERNEL_CTX, 1, false), 0);
    __mem_cgroup_cancel_charge(a, 1);
    mem_cgroup_uncharge_cache_page(page);
    KT_EXPECT(t, !PageCgroupUsed(pc));
    __free_page(page);
    KT_EXPECT_EQ(t, remove(h, ca), 0);
    KT_EXPECT_EQ(t, remove(h, cb), 0);
}

void walk_skips_removed_position(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    cgroup *cp = h.mkdir("p");
    struct mem_cgroup *p = memcg_of(cp);
    if (!p)
        return;
    p->use_hierarchy = true;
    cgroup *c1 = h.mkdir("c1", cp), *c2 = h.mkdir("c2", cp);
    KT_EXPECT(t, c1 && c2);
    if (!c1 || !c2)
        return;
    struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    struct mem_cgroup_reclaim_cookie cookie = {zone, 0, 0};
    struct mem_cgroup *it = mem_cgroup_iter(p, nullptr, &cookie);
    KT_EXPECT(t, it == p);
    it = mem_cgroup_iter(p, it, &cookie);
    KT_EXPECT(t, it == memcg_of(c1));
    // The round stops at c1 (the shared position), which then goes away.
    mem_cgroup_iter_break(p, it);
    int dead = atomic_read(&p->dead_count);
    KT_EXPECT_EQ(t, remove(h, c1), 0);
    KT_EXPECT_EQ(t, atomic_read(&p->dead_count), dead + 1);
    // A new reclaimer must not resume after the removed group: it starts
    // over, and sees the survivors only.
    struct mem_cgroup_reclaim_cookie again = {zone, 0, 0};
    struct mem_cgroup *seen[4] = {};
    int n = 0;
    for (it = mem_cgroup_iter(p, nullptr, &again); it && n < 4; it = mem_cgroup_iter(p, it, &again))
        seen[n++] = it;
    if (it)
        mem_cgroup_iter_break(p, it);
    KT_EXPECT_EQ(t, n, 2);
    KT_EXPECT(t, seen[0] == p && seen[1] == memcg_of(c2));
    KT_EXPECT_EQ(t, remove(h, c2), 0);
    KT_EXPECT_EQ(t, remove(h, cp), 0);
}

void flat_child_breaks_hierarchy(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    memory_cgrp_subsys.broken_hierarchy = false;
    // Flat under the root: the usual set-up, nothing broken.
    cgroup *ca = h.mkdir("a");
    KT_EXPECT(t, ca != nullptr);
    KT_EXPECT(t, !memory_cgrp_subsys.broken_hierarchy);
    // Flat under a real group: its limits do not reach the child.
    cgroup *cb = h.mkdir("b", ca);
    struct mem_cgroup *b = memcg_of(cb);
    KT_EXPECT(t, b != nullptr);
    KT_EXPECT(t, memory_cgrp_subsys.broken_hierarchy);
    if (b) {
        KT_EXPECT(t, b->res.parent == nullptr && b->memsw.parent == nullptr && parent_mem_cgroup(b) == nullptr);
        // Its charges stay its own.
        KT_EXPECT_EQ(t, mem_cgroup_try_charge(b, GFP_KERNEL_CTX, 1, false), 0);
        KT_EXPECT_EQ(t, usage(memcg_of(ca)), 0ULL);
        __mem_cgroup_cancel_charge(b, 1);
        KT_EXPECT_EQ(t, remove(h, cb), 0);
    }
    KT_EXPECT_EQ(t, remove(h, ca), 0);
}

struct mem_cgroup_per_zone *rightmost(struct mem_cgroup_tree_per_zone *mctz, int back)
{
    struct rb_node *n = rb_last(&mctz->rb_root);
    while (n && back--)
        n = rb_prev(n);
    return n ? rb_entry(n, struct mem_cgroup_per_zone, tree_node) : nullptr;
}

void soft_limit_order(ktest *t)
{
    hierarchy h("memory");
    if (!controller_on(t, h))
        return;
    cgroup *c10 = h.mkdir("over10"), *c20 = h.mkdir("over20");
    struct mem_cgroup *g10 = memcg_of(c10), *g20 = memcg_of(c20);
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, g10 && g20 && page);
    if (!g10 || !g20 || !page)
        return;
    struct zone *zone = page_zone(page);
    struct mem_cgroup_tree_per_zone *mctz =
        &soft_limit_tree.rb_tree_per_node[0]->rb_tree_per_zone[zone_idx(zone)];
    struct res_counter *fail;
    // Usage without pages: nothing to reclaim, only the order to show.
    KT_EXPECT_EQ(t, res_counter_charge(&g10->res, 10 << 20, &fail), 0);
    KT_EXPECT_EQ(t, res_counter_charge(&g20->res, 20 << 20, &fail), 0);
    res_counter_set_soft_limit(&g10->res, 0);
    res_counter_set_soft_limit(&g20->res, 0);
    mem_cgroup_update_tree(g10, page);
    mem_cgroup_update_tree(g20, page);
    struct mem_cgroup_per_zone *mz10 = mem_cgroup_zoneinfo(g10, 0, zone_idx(zone));
    struct mem_cgroup_per_zone *mz20 = mem_cgroup_zoneinfo(g20, 0, zone_idx(zone));
    // The furthest over is the rightmost.
    KT_EXPECT(t, rightmost(mctz, 0) == mz20 && rightmost(mctz, 1) == mz10);
    KT_EXPECT_EQ(t, mz20->usage_in_excess, 20ULL << 20);

    // A high-order reclaim does none.
    unsigned long scanned = 0;
    KT_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(zone, 1, GFP_KERNEL_CTX, &scanned), 0UL);
    KT_EXPECT_EQ(t, scanned, 0UL);
    KT_EXPECT(t, mz10->on_tree && mz20->on_tree);
    // Order 0: the 20 MiB group first, then (nothing reclaimed) the other;
    // both go back in their places.
    KT_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(zone, 0, GFP_KERNEL_CTX, &scanned), 0UL);
    KT_EXPECT(t, rightmost(mctz, 0) == mz20 && rightmost(mctz, 1) == mz10);
    // Under its soft limit now: met as the next candidate, dropped from the tree.
    res_counter_set_soft_limit(&g10->res, 20 << 20);
    KT_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(zone, 0, GFP_KERNEL_CTX, &scanned), 0UL);
    KT_EXPECT(t, !mz10->on_tree && mz20->on_tree);

    res_counter_uncharge(&g10->res, 10 << 20);
    res_counter_uncharge(&g20->res, 20 << 20);
    mem_cgroup_update_tree(g20, page);
    KT_EXPECT(t, !mz20->on_tree);
    __free_page(page);
    KT_EXPECT_EQ(t, remove(h, c10), 0);
    KT_EXPECT_EQ(t, remove(h, c20), 0);
}

// Off, every entry takes its disabled answer: charges succeed uncounted,
// a page's lists are its zone's own, no walk, no soft-limit reclaim.
void disabled_answers(ktest *t)
{
    if (!mem_cgroup_disabled())
        return;
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    struct zone *zone = page_zone(page);
    KT_EXPECT_EQ(t, mem_cgroup_charge_file(page, nullptr, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, mem_cgroup_charge_anon(page, current->mm, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, lookup_page_cgroup(page) == nullptr); // no array was allocated
    KT_EXPECT(t, mem_cgroup_page_lruvec(page, zone) == &zone->lruvec);
    KT_EXPECT(t, mem_cgroup_zone_lruvec(zone, nullptr) == &zone->lruvec);
    KT_EXPECT(t, mem_cgroup_iter(nullptr, nullptr, nullptr) == nullptr);
    KT_EXPECT(t, try_get_mem_cgroup_from_page(page) == nullptr);
    unsigned long scanned = 0;
    KT_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(zone, 0, GFP_KERNEL_CTX, &scanned), 0UL);
    KT_EXPECT_EQ(t, mem_cgroup_swappiness(nullptr), vm_swappiness);
    mem_cgroup_uncharge_cache_page(page);
    __free_page(page);
}

} // namespace

KTEST_SUITE(memcg, KTEST_CASE(stock_and_drains), KTEST_CASE(reparent_keeps_parent_usage), KTEST_CASE(move_account),
            KTEST_CASE(walk_skips_removed_position), KTEST_CASE(flat_child_breaks_hierarchy),
            KTEST_CASE(soft_limit_order), KTEST_CASE(disabled_answers));
