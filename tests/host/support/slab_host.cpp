// Host stand-ins for the slab caches and for what the memory pools and
// the library's caches call beyond kmalloc.
//
// A cache's objects come from __kmalloc (kernel_services.cpp), so the
// allocation failures a test injects reach them too and AddressSanitizer
// watches every object; the constructor runs on each allocation, which is
// what a fresh slab object would have had.  Cache records stay reachable
// until the program ends (tests create caches in every SetUp).
//
// The page allocator's entry, its start-up mask, its report and counters,
// the CPU notifier chain and the wait-queue calls are weak: the real
// definitions win where their code is portable and linked in as well.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tovix/cpu.h>
#include <tovix/gfp.h>
#include <tovix/mmzone.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/wait.h>

namespace {
// Never destroyed, so the records stay reachable for the leak check at exit.
std::vector<struct kmem_cache *> &caches()
{
    static auto *all = new std::vector<struct kmem_cache *>;
    return *all;
}
}

extern "C" {

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *))
{
    auto *s = static_cast<struct kmem_cache *>(std::calloc(1, sizeof(struct kmem_cache)));
    s->name = name;
    s->object_size = (int)size;
    s->size = (unsigned int)size;
    s->align = (int)align;
    s->flags = (unsigned int)flags;
    s->ctor = ctor;
    s->refcount = 1;
    caches().push_back(s);
    return s;
}

void kmem_cache_destroy(struct kmem_cache *s) { s->refcount--; }

int kmem_cache_shrink(struct kmem_cache *) { return 0; }

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
    void *p = __kmalloc(s->object_size, flags & ~GFP_ZEROED);
    if (p && s->ctor)
        s->ctor(p);
    if (p && (flags & GFP_ZEROED))
        memset(p, 0, s->object_size);
    return p;
}

void kmem_cache_free(struct kmem_cache *, void *objp) { kfree(objp); }

// Start-up's value, the only one this kernel has yet: no caller may sleep.
__attribute__((weak)) gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
__attribute__((weak)) struct pglist_data contig_page_data;
__attribute__((weak)) int movable_zone;

// No pages on the host.
__attribute__((weak)) struct page *__alloc_pages_nodemask(gfp_t, unsigned int, struct zonelist *, nodemask_t *)
{
    return nullptr;
}
__attribute__((weak)) void __free_pages(struct page *, unsigned int) { std::abort(); }
__attribute__((weak)) void show_free_areas(unsigned int) {}

// No CPU comes or goes in the test program.
__attribute__((weak)) int register_cpu_notifier(struct notifier_block *) { return 0; }

// One thread: nobody waits, so there is nobody to wake.
__attribute__((weak)) void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    q->lock = spinlock_t{};
    INIT_LIST_HEAD(&q->task_list);
}
__attribute__((weak)) void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}

// A memory pool's wait for an element: with one thread nothing but its
// time-out can end it, and the time-out passes at once.
__attribute__((weak)) void prepare_to_wait(wait_queue_head_t *, wait_queue_t *, int) {}
__attribute__((weak)) void finish_wait(wait_queue_head_t *, wait_queue_t *) {}
__attribute__((weak)) int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 0; }
__attribute__((weak)) long io_schedule_timeout(long) { return 0; }

} // extern "C"
