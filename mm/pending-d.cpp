// Stand-ins for what the slab allocator, the memory pools and the memory
// utilities call in the streams not merged into this branch yet.  Each
// reports itself once and gives the failure answer its interface allows;
// each goes when the real definition arrives.
#include <tovix/cpu.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/smp.h>
#include <tovix/vmalloc.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/x86/fixmap.h>

extern "C" {

// ---- The page allocator (waits for the page-allocator stream)

// Zero until the page allocator's own definitions replace them (mem_map
// and totalram_pages stand in mm/pending-a.cpp).
struct pglist_data contig_page_data;
unsigned long max_mapnr;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

struct page *__alloc_pages_nodemask(gfp_t, unsigned int, struct zonelist *, nodemask_t *)
{
    NOT_BUILT("__alloc_pages_nodemask (waits for the page allocator)");
    return nullptr;
}

struct page *alloc_kmem_pages(gfp_t, unsigned int)
{
    NOT_BUILT("alloc_kmem_pages (waits for the page allocator)");
    return nullptr;
}

// Nothing was handed out, so nothing comes back.
void __free_pages(struct page *, unsigned int) { NOT_BUILT("__free_pages (waits for the page allocator)"); }

void mod_zone_page_state(struct zone *, enum zone_stat_item, long)
{
    NOT_BUILT("mod_zone_page_state (waits for the page allocator)");
}

bool gfp_pfmemalloc_allowed(gfp_t)
{
    NOT_BUILT("gfp_pfmemalloc_allowed (waits for the page allocator)");
    return false;
}

int register_cpu_notifier(struct notifier_block *)
{
    NOT_BUILT("register_cpu_notifier (waits for the page-allocator stream's CPU notifiers)");
    return 0;
}

void get_online_cpus(void) { NOT_BUILT("get_online_cpus (waits for the page-allocator stream)"); }
void put_online_cpus(void) {}

void __init_waitqueue_head(wait_queue_head_t *, const char *, void *)
{
    NOT_BUILT("__init_waitqueue_head (waits for the page-allocator stream's wait queues)");
}

void __wake_up(wait_queue_head_t *, unsigned int, int, void *)
{
    NOT_BUILT("__wake_up (waits for the page-allocator stream's wait queues)");
}

// ---- Paging and cross-CPU calls (waits for the paging stream)

void *high_memory;
unsigned long __FIXADDR_TOP = 0xfffff000;

// Re-tuning and draining have no answer without it.
int on_each_cpu(smp_call_func_t, void *, int) { NOT_BUILT_HALT("on_each_cpu (waits for the paging stream)"); }

// ---- vmalloc (waits for the vmalloc stream)

void vfree(const void *) { NOT_BUILT("vfree (waits for vmalloc; the area is leaked)"); }

} // extern "C"
