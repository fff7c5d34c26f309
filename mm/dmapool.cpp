// DMA pools: units of coherent memory cut into blocks that never cross the
// pool's boundary, the free chain threaded through the free blocks, the
// device's "pools" file and the managed pools.
//
// A pool's spinlock (interrupts off) guards its unit list and every free
// chain; it is dropped while a new unit is allocated.  `pools_lock`, a
// mutex, guards the devices' pool lists and their "pools" file, and is
// taken only by creation, destruction and the file's read.
#include <tovix/device.h>
#include <tovix/dma-mapping.h>
#include <tovix/dmapool.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {

struct dma_pool {
    struct list_head page_list; // units, newest first
    spinlock_t lock;
    u32 size;
    struct device *dev;
    u32 allocation; // bytes of one unit
    u32 boundary;
    char name[32];
    struct list_head pools; // in the device's dma_pools
};

struct dma_page {
    struct list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    u32 in_use;
    u32 offset; // first free block; >= allocation: none
};

} // extern "C"

namespace {

DEFINE_MUTEX(pools_lock);

ssize_t show_pools(struct device *dev, struct device_attribute *, char *buf)
{
    size_t size = PAGE_SIZE;
    char *next = buf;
    int temp = scnprintf(next, size, "poolinfo - 0.1\n");
    size -= temp;
    next += temp;

    mutex_lock(&pools_lock);
    for (dma_pool &pool : list_entries(&dev->dma_pools, dma_pool, pools)) {
        unsigned int pages = 0, blocks = 0;
        unsigned long flags;
        spin_lock_irqsave(&pool.lock, flags);
        for (dma_page &page : list_entries(&pool.page_list, dma_page, page_list)) {
            pages++;
            blocks += page.in_use;
        }
        spin_unlock_irqrestore(&pool.lock, flags);
        temp = scnprintf(next, size, "%-16s %4u %4Zu %4Zu %2u\n", pool.name, blocks,
                         static_cast<size_t>(pages * (pool.allocation / pool.size)),
                         static_cast<size_t>(pool.size), pages);
        size -= temp;
        next += temp;
    }
    mutex_unlock(&pools_lock);
    return PAGE_SIZE - size;
}

struct device_attribute dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};

constexpr bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

int &chain_link(const struct dma_page *page, u32 offset)
{
    return *reinterpret_cast<int *>(static_cast<char *>(page->vaddr) + offset);
}

// Threads the free chain through a new unit.  A block that ends exactly
// at a boundary does not cross it; one that would cross it, or run past
// the unit's end, is skipped.
void pool_initialise_page(const struct dma_pool *pool, struct dma_page *page)
{
    u32 offset = 0;
    u32 next_boundary = pool->boundary;
    do {
        u32 next = offset + pool->size;
        if (next + pool->size > next_boundary || next + pool->size > pool->allocation) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        chain_link(page, offset) = static_cast<int>(next);
        offset = next;
    } while (offset < pool->allocation);
}

struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
    auto *page = static_cast<struct dma_page *>(kmalloc(sizeof(struct dma_page), mem_flags));
    if (!page)
        return nullptr;
    page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
    dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
    list_del(&page->page_list);
    kfree(page);
}

// The pool's lock is held.
struct dma_page *pool_find_page(struct dma_pool *pool, dma_addr_t dma)
{
    for (dma_page &page : list_entries(&pool->page_list, dma_page, page_list))
        if (dma >= page.dma && dma < page.dma + pool->allocation)
            return &page;
    return nullptr;
}

void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*static_cast<struct dma_pool **>(res)); }

int dmam_pool_match(struct device *, void *res, void *match_data)
{
    return *static_cast<struct dma_pool **>(res) == match_data;
}

} // namespace

extern "C" {

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;
    if (size == 0)
        return nullptr;
    if (size < 4)
        size = 4;
    if (size % align)
        size = ALIGN(size, align);
    size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;
    // The chain works in 32-bit offsets.
    if (allocation > 0x7fffffffu || boundary > 0x7fffffffu)
        return nullptr;

    auto *pool = static_cast<struct dma_pool *>(kmalloc(sizeof(struct dma_pool), GFP_KERNEL_CTX));
    if (!pool)
        return nullptr;
    strlcpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = static_cast<u32>(size);
    pool->allocation = static_cast<u32>(allocation);
    pool->boundary = static_cast<u32>(boundary);
    INIT_LIST_HEAD(&pool->pools);

    if (dev) {
        mutex_lock(&pools_lock);
        int ret = list_empty(&dev->dma_pools) ? device_create_file(dev, &dev_attr_pools) : 0;
        if (!ret)
            list_add(&pool->pools, &dev->dma_pools);
        mutex_unlock(&pools_lock);
        if (ret) {
            kfree(pool);
            return nullptr;
        }
    }
    return pool;
}

void dma_pool_destroy(struct dma_pool *pool)
{
    if (!pool)
        return;
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    // A managed pool of a device that never had a driver goes at the
    // device's release, when its directory is gone already.
    if (pool->dev && list_empty(&pool->dev->dma_pools) && pool->dev->kobj.sd)
        device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_lock);

    while (!list_empty(&pool->page_list)) {
        auto *page = list_entry(pool->page_list.next, struct dma_page, page_list);
        if (page->in_use) {
            if (pool->dev)
                dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
            else
                printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
            // Whoever holds the block may still hand it to the device.
            list_del(&page->page_list);
            kfree(page);
        } else {
            pool_free_page(pool, page);
        }
    }
    kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    unsigned long flags;
    struct dma_page *page = nullptr;

    spin_lock_irqsave(&pool->lock, flags);
    for (dma_page &p : list_entries(&pool->page_list, dma_page, page_list)) {
        if (p.offset < pool->allocation) {
            page = &p;
            break;
        }
    }
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        page = pool_alloc_page(pool, mem_flags);
        if (!page)
            return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        list_add(&page->page_list, &pool->page_list);
    }
    page->in_use++;
    u32 offset = page->offset;
    page->offset = static_cast<u32>(chain_link(page, offset));
    void *ret = static_cast<char *>(page->vaddr) + offset;
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    return ret;
}

// A kernel address that does not match the bus address within the unit
// would thread a foreign location into the free chain: it is refused.
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    struct dma_page *page = pool_find_page(pool, dma);
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
                    static_cast<unsigned long>(dma));
        else
            printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
                   static_cast<unsigned long>(dma));
        return;
    }
    u32 offset = static_cast<u32>(dma - page->dma);
    if (static_cast<char *>(vaddr) != static_cast<char *>(page->vaddr) + offset) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            dev_err(pool->dev, "dma_pool_free %s, %p (bad vaddr)/%Lx\n", pool->name, vaddr,
                    static_cast<unsigned long long>(dma));
        else
            printk(KERN_ERR "dma_pool_free %s, %p (bad vaddr)/%Lx\n", pool->name, vaddr,
                   static_cast<unsigned long long>(dma));
        return;
    }
    page->in_use--;
    chain_link(page, offset) = static_cast<int>(page->offset);
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                  size_t allocation)
{
    struct dma_pool **ptr = static_cast<struct dma_pool **>(devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL_CTX));
    if (!ptr)
        return nullptr;
    struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
    struct device *dev = pool->dev;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

} // extern "C"
