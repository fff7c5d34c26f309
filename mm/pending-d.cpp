// Stand-ins for what the slab allocator, the memory pools and the memory
// utilities call in the streams not merged into this branch yet.  Each
// reports itself once and gives the failure answer its interface allows;
// each goes when the real definition arrives.  (The page allocator's
// entry points, __alloc_pages_nodemask and __free_pages, stand in
// mm/pending-e.cpp; contig_page_data, max_mapnr and __wake_up in
// mm/pending-b.cpp.)
#include <tovix/cpu.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>

extern "C" {

// ---- The page allocator (waits for the page-allocator stream)

// Start-up's value until the page allocator's own definition replaces it.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

struct page *alloc_kmem_pages(gfp_t, unsigned int)
{
    NOT_BUILT("alloc_kmem_pages (waits for the page allocator)");
    return nullptr;
}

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

} // extern "C"
