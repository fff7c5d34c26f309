// The list of slab caches, their creation and destruction, and the kmalloc
// size classes: what sits above the object paths of slab.cpp.
//
// Caches are never merged and names need not be unique: each
// kmem_cache_create makes a cache of its own.  Creation and destruction
// hold `slab_mutex` with CPU hotplug held off, so the per-CPU stacks made
// for a cache cover exactly the online CPUs.
#include "slab.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/export.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {

struct kmem_cache *kmalloc_caches[KMALLOC_CACHES];
EXPORT_SYMBOL(kmalloc_caches);
struct kmem_cache *kmalloc_dma_caches[KMALLOC_CACHES];

// The class of each request of 1 to 192 bytes, by (size - 1) / 8.
s8 size_index[slab_layout::SIZE_INDEX_ENTRIES] = SLAB_SIZE_INDEX_INIT;

size_t calculate_alignment(unsigned long flags, size_t align, size_t size)
{
    return slab_layout::calculate_alignment(flags, align, size, cache_line_size());
}

bool slab_is_available(void) { return slab_state >= UP; }

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *))
{
    struct kmem_cache *s = nullptr;
    char *cache_name = nullptr;
    int err = 0;

    get_online_cpus();
    mutex_lock(&slab_mutex);

    flags &= SLAB_CREATE_MASK;
    cache_name = kstrdup(name, GFP_KERNEL_CTX);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }
    s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL_CTX);
    if (!s) {
        err = -ENOMEM;
        goto out_unlock;
    }
    s->name = cache_name;
    s->size = (unsigned int)size;
    s->object_size = (int)size;
    s->align = (int)calculate_alignment(flags, align, size);
    s->ctor = ctor;
    err = __kmem_cache_create(s, flags);
    if (err) {
        kmem_cache_free(kmem_cache, s);
        s = nullptr;
        goto out_unlock;
    }
    s->refcount = 1;
    list_add(&s->list, &slab_caches);

out_unlock:
    mutex_unlock(&slab_mutex);
    put_online_cpus();

    if (err) {
        kfree(cache_name);
        if (flags & SLAB_PANIC_ON_FAILURE)
            panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
    kfree(s->name);
    kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
    get_online_cpus();
    mutex_lock(&slab_mutex);

    s->refcount--;
    if (s->refcount) {
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return;
    }
    if (__kmem_cache_shutdown(s) != 0) {
        pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
        dump_stack();
        mutex_unlock(&slab_mutex);
        put_online_cpus();
        return;
    }
    list_del(&s->list);
    mutex_unlock(&slab_mutex);

    // Pages of such a cache may still be queued for freeing after a grace
    // period: they go back to the cache, which must outlive them.
    if (s->flags & SLAB_RCU_FREE_PAGES)
        rcu_barrier();
    slab_kmem_cache_release(s);
    put_online_cpus();
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    if (unlikely(!size))
        return (struct kmem_cache *)ZERO_SIZE_PTR;
    if (unlikely(size > KMALLOC_MAX_SIZE)) {
        WARN_ON_ONCE(!(flags & GFP_QUIET));
        return nullptr;
    }
    int index = slab_layout::size_class_index(size_index, size);
    if (unlikely(flags & GFP_ZONE_DMA))
        return kmalloc_dma_caches[index];
    return kmalloc_caches[index];
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
    (void)size;
    // Like every kmalloc object these must have a kernel address.
    BUG_ON(flags & GFP_ZONE_HIGHMEM);
    struct page *page = alloc_kmem_pages(flags | GFP_COMPOUND, order);
    return page ? lowmem_page_address(page) : nullptr;
}

// ---- The boot sequence's cache making: any failure stops the system.

void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags)
{
    s->name = name;
    s->size = (unsigned int)size;
    s->object_size = (int)size;
    s->align = (int)calculate_alignment(flags, 8, size);
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
    s->refcount = -1;
}

struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
    auto *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT_CTX);
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags);
    list_add(&s->list, &slab_caches);
    s->refcount = 1;
    return s;
}

void create_kmalloc_caches(unsigned long flags)
{
    // No class below 32 bytes.
    for (int i = 0; i < slab_layout::SIZE_INDEX_BOOT_ENTRIES; i++)
        size_index[i] = INDEX_AC;

    for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (!kmalloc_caches[i])
            kmalloc_caches[i] = create_kmalloc_cache(nullptr, (size_t)1 << i, flags);
        // 96 and 192 sit between the powers of two; each is made after the
        // class below it.
        if (i == 6 && !kmalloc_caches[1])
            kmalloc_caches[1] = create_kmalloc_cache(nullptr, 96, flags);
        if (i == 7 && !kmalloc_caches[2])
            kmalloc_caches[2] = create_kmalloc_cache(nullptr, 192, flags);
    }

    slab_state = UP;

    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        struct kmem_cache *s = kmalloc_caches[i];
        if (!s)
            continue;
        char *name = kasprintf(GFP_NOWAIT_CTX, "kmalloc-%d", (int)slab_layout::class_size(i));
        BUG_ON(!name);
        s->name = name;
    }
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (!kmalloc_caches[i])
            continue;
        size_t size = slab_layout::class_size(i);
        char *name = kasprintf(GFP_NOWAIT_CTX, "dma-kmalloc-%d", (int)size);
        BUG_ON(!name);
        kmalloc_dma_caches[i] = create_kmalloc_cache(name, size, flags | SLAB_ZONE_DMA);
    }
}

} // extern "C"
