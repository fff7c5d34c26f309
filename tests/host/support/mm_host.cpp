// Host stand-ins for what the page allocator calls outside its own files:
// boot allocations on the host heap, frame contents for the temporary
// mappings, per-CPU allocations, the CPU hotplug read side and the current
// task; and the tests' boot memory map, kept in the real one.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "mm_host.h"
#include "../../../mm/internal.h"

#include <tovix/backing-dev.h>
#include <tovix/compaction.h>
#include <tovix/cpu.h>
#include <tovix/cpuset.h>
#include <tovix/highmem.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/oom.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/vmalloc.h>
#include <tovix/vmscan.h>
#include <tovix/wait.h>

namespace {

std::vector<void *> g_boot_allocs;
std::map<unsigned long, std::vector<unsigned char>> g_frames;
int g_kmap_depth;
host_image_layout_fn g_layout;
thread_info g_thread_info;
task_struct g_task = {.state = 0, .stack = &g_thread_info, .comm = "host"};

} // namespace

// The tests' memory map lives in the real boot memory map, with small
// "physical" addresses that nothing dereferences.
void host_memblock_reset()
{
    memblock_remove(0, ~(phys_addr_t)0);
    memblock_free(0, ~(phys_addr_t)0);
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
}
void host_memblock_add(phys_addr_t base, phys_addr_t size) { memblock_add(base, size); }
void host_memblock_reserve(phys_addr_t base, phys_addr_t size) { memblock_reserve(base, size); }

void host_mm_free_all()
{
    for (void *p : g_boot_allocs)
        std::free(p);
    g_boot_allocs.clear();
    g_frames.clear();
}

unsigned char *host_frame(unsigned long pfn)
{
    auto &v = g_frames[pfn];
    if (v.empty())
        v.assign(PAGE_SIZE, 0xa5); // stale contents until someone writes
    return v.data();
}

int host_kmap_depth() { return g_kmap_depth; }
task_struct *host_task() { return &g_task; }
void host_set_image_layout(host_image_layout_fn fn) { g_layout = fn; }

extern "C" {

void *high_memory;
unsigned long totalhigh_pages;

task_struct *get_current(void) { return &g_task; }

void *host_boot_alloc(phys_addr_t size)
{
    void *p = std::calloc(1, size);
    g_boot_allocs.push_back(p);
    return p;
}

void *kmap_atomic(struct page *page)
{
    ++g_kmap_depth;
    return host_frame(page_to_pfn(page));
}

void __kunmap_atomic(void *) { --g_kmap_depth; }

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool)
{
    if (cpumask_test_cpu(0, mask))
        func(info);
}

void *__alloc_percpu(size_t size, size_t) { return std::calloc(1, size); }
void free_percpu(void *ptr) { std::free(ptr); }
void *vmalloc(unsigned long size) { return std::calloc(1, size); }
void *vmalloc_user(unsigned long size) { return std::calloc(1, size); }
void vfree(const void *addr) { std::free(const_cast<void *>(addr)); }

void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void get_online_cpus(void) {}
void put_online_cpus(void) {}
int register_cpu_notifier(struct notifier_block *) { return 0; }

// The release of pages lives with the LRU lists in the kernel image; no
// host page is ever on a list, so the last reference frees it directly
// (a compound page through its destructor) and there is no batch to drain.
void put_page(struct page *page)
{
    struct page *head = compound_head(page);
    if (!put_page_testzero(head))
        return;
    if (PageHead(head))
        (*get_compound_page_dtor(head))(head);
    else
        free_hot_cold_page(head, false);
}
void lru_add_drain_cpu(int) {}
// No huge-page pool exists on the host: the memory report has no pool lines.
void hugetlb_show_meminfo(void) {}

// The host has no backing devices, so none is ever congested: the kernel's
// answer then is to yield and hand back the whole timeout.
long wait_iff_congested(struct zone *, int, long timeout) { return timeout; }
long schedule_timeout_uninterruptible(long) { return 0; }

// The OOM killer: the host's one task is the only one there is to kill,
// so each call marks it, as the kernel's killer would mark its victim.
bool oom_killer_disabled;
unsigned int host_oom_kills;
bool try_set_zonelist_oom(struct zonelist *, gfp_t) { return true; }
void clear_zonelist_oom(struct zonelist *, gfp_t) {}
void out_of_memory(struct zonelist *, gfp_t, int, nodemask_t *, bool)
{
    host_oom_kills++;
    set_tsk_thread_flag(&g_task, TIF_MEMDIE);
}
// No victim ever gives memory back here: every kill stands.
unsigned int oom_release_generation(void) { return 0; }
void out_of_memory_since(unsigned int, struct zonelist *z, gfp_t gfp, int order, nodemask_t *nodes, bool force)
{
    out_of_memory(z, gfp, order, nodes, force);
}
bool tsk_is_oom_victim(struct task_struct *tsk) { return test_tsk_thread_flag(tsk, TIF_MEMDIE); }
// No page of the host is ever dirty.
bool zone_dirty_ok(struct zone *) { return true; }

// Host pages are never on an LRU list: compaction has nothing to move.
unsigned long try_to_compact_pages(struct zonelist *, int, gfp_t, nodemask_t *, enum migrate_mode, bool *contended)
{
    *contended = false;
    return COMPACTION_SKIPPED;
}
// One host task: nobody to yield to.
int _cond_resched(void) { return 0; }
// The host's pages are on no LRU list and there is no reclaim thread:
// direct reclaim frees nothing and there is nobody to wake.
unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, nodemask_t *) { return 0; }
// The host task has no delay record: its reclaim is never timed.
void __delayacct_freepages_start(void) {}
void __delayacct_freepages_end(void) {}
void wake_all_kswapds(unsigned int, struct zonelist *, enum zone_type, enum zone_type) {}
// No cpuset but the root on the host: the allocator's cpuset tests are
// skipped, and the host task may use every node.
struct static_key cpusets_enabled_key = STATIC_KEY_INIT_FALSE;
int cpuset_memory_pressure_enabled;
int __cpuset_node_allowed_softwall(int, gfp_t) { return 1; }
void __cpuset_memory_pressure_bump(void) {}
void cpuset_init_current_mems_allowed(void) { bitmap_fill(current->mems_allowed.bits, MAX_NUMNODES); }

void mem_image_layout(struct image_layout *l)
{
    memset(l, 0, sizeof(*l));
    if (g_layout)
        g_layout(l);
}

} // extern "C"
