// The records of freed vmalloc ranges and of retired vmap blocks go back
// to kmalloc once a grace period has passed: after many rounds, a purge
// and an rcu_barrier, no kmalloc cache holds more objects than before.
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/page.h>

#include "../slab_objects.h"

using slab_objects::objects_in_use;

namespace {

struct usage {
    long in_use[KMALLOC_CACHES];
};

// Every lazily freed range and every retired block is purged, and the
// frees that wait for a grace period have run.
void settle_and_count(usage *u)
{
    vm_unmap_aliases();
    rcu_barrier();
    for (int i = 0; i < KMALLOC_CACHES; i++)
        u->in_use[i] = kmalloc_caches[i] ? objects_in_use(kmalloc_caches[i]) : 0;
}

constexpr int RANGE_ROUNDS = 300;
constexpr int BLOCK_ROUNDS = 24;
// Pages of the largest mapping a block serves; eight of them fill one.
constexpr unsigned int BLOCK_MAP_PAGES = 32;
constexpr int MAPS_PER_BLOCK = 8;

struct page *block_pages[BLOCK_MAP_PAGES];

bool vmalloc_ranges(ktest *t)
{
    for (int i = 0; i < RANGE_ROUNDS; i++) {
        void *p = vmalloc(PAGE_SIZE);
        if (!p) {
            ktest_fail(t, __FILE__, __LINE__, "vmalloc failed in round %d", i);
            return false;
        }
        vfree(p);
    }
    return true;
}

// Each round fills a block and unmaps all of it, which retires the block
// and lazily frees its range.
bool vmap_blocks(ktest *t)
{
    for (int i = 0; i < BLOCK_ROUNDS; i++) {
        void *maps[MAPS_PER_BLOCK];
        for (void *&m : maps) {
            m = vm_map_ram(block_pages, BLOCK_MAP_PAGES, NUMA_NO_NODE, PAGE_KERNEL);
            if (!m) {
                ktest_fail(t, __FILE__, __LINE__, "vm_map_ram failed in round %d", i);
                return false;
            }
        }
        for (void *m : maps)
            vm_unmap_ram(m, BLOCK_MAP_PAGES);
    }
    return true;
}

void put_block_pages()
{
    for (struct page *&p : block_pages) {
        if (p)
            __free_page(p);
        p = nullptr;
    }
}

const struct workload {
    const char *name;
    bool (*round)(ktest *);
    int records; // what a leak would leave behind
} workloads[] = {
    {"vmalloc ranges", vmalloc_ranges, RANGE_ROUNDS},
    {"vmap blocks", vmap_blocks, BLOCK_ROUNDS},
};

// Kernel threads, timers and kworkers allocate meanwhile: a few objects
// either way, far below what any leak here leaves.
constexpr long slack = 8;
static_assert(BLOCK_ROUNDS > 2 * slack);

void records_come_back_after_a_grace_period(ktest *t)
{
    for (struct page *&p : block_pages) {
        p = alloc_page(GFP_KERNEL_CTX);
        if (!p) {
            KT_EXPECT(t, p != nullptr);
            put_block_pages();
            return;
        }
    }
    for (const workload &w : workloads) {
        static usage before, after;
        // A first pass fills the caches' slabs and stacks, so the
        // comparison sees only what the measured pass keeps.
        if (!w.round(t))
            break;
        settle_and_count(&before);
        if (!w.round(t))
            break;
        settle_and_count(&after);
        for (int i = 0; i < KMALLOC_CACHES; i++)
            if (after.in_use[i] > before.in_use[i] + slack)
                ktest_fail(t, __FILE__, __LINE__, "%s: %s holds %ld objects, %ld before (%d records)", w.name,
                           kmalloc_caches[i]->name, after.in_use[i], before.in_use[i], w.records);
    }
    put_block_pages();
}

} // namespace

KTEST_SUITE(vmap_rcu, KTEST_CASE(records_come_back_after_a_grace_period));
