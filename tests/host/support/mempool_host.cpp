// Host stand-ins for what the memory pools call beyond kmalloc: the page
// allocator's entry, its start-up mask, slab caches and wait-queue heads.
// Weak, so that the real definitions win once their code is portable and
// linked into the test program too.  The pool tests use element allocators
// of their own; these only have to link and answer sensibly.
#include <cstdlib>

#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/wait.h>

extern "C" {

__attribute__((weak)) gfp_t gfp_allowed_mask = GFP_BITS_MASK;
__attribute__((weak)) struct pglist_data contig_page_data;

// No pages on the host.
__attribute__((weak)) struct page *__alloc_pages_nodemask(gfp_t, unsigned int, struct zonelist *, nodemask_t *)
{
    return nullptr;
}
__attribute__((weak)) void __free_pages(struct page *, unsigned int) { std::abort(); }

// A cache's objects come from the heap; the record is never read.
__attribute__((weak)) void *kmem_cache_alloc(struct kmem_cache *, gfp_t) { return std::malloc(64); }
__attribute__((weak)) void kmem_cache_free(struct kmem_cache *, void *objp) { std::free(objp); }

// One thread: nobody waits, so there is nobody to wake.
__attribute__((weak)) void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    q->lock = spinlock_t{};
    INIT_LIST_HEAD(&q->task_list);
}
__attribute__((weak)) void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}

} // extern "C"
