// Memory pools: a reserve of elements for allocations that must make
// progress under memory pressure (see include/tovix/mempool.h).
//
// The element allocator always goes first, without the system's own
// reserves, retries or failure reports: the pool is the reserve.  The
// pool's reserve is used only when the allocator fails, and a freed
// element tops the reserve up before anything goes back to the allocator.
#include <tovix/mempool.h>

#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/wait.h>

namespace {

// Reserve pushes and pops are the caller's to keep in bounds.
inline void add_element(mempool_t *pool, void *element)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

inline void *remove_element(mempool_t *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

void free_pool(mempool_t *pool)
{
    while (pool->curr_nr)
        pool->free(remove_element(pool), pool->pool_data);
    kfree(pool->elements);
    kfree(pool);
}

// A wake-up lost between the waiter's check and its sleep costs at most
// this long; a free normally ends the wait long before.
constexpr long ELEMENT_WAIT_TIMEOUT = 5 * HZ;

// Called with pool->lock held (irqsave, flags) and an empty reserve;
// returns with the lock dropped.  The entry goes on the queue before the
// lock is released, so a free that refills the reserve after our check
// finds us there and wakes us.
void wait_for_element(mempool_t *pool, unsigned long flags)
{
    wait_queue_t wait = {0, get_current(), autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait(&pool->wait, &wait, (int)TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(ELEMENT_WAIT_TIMEOUT);
    finish_wait(&pool->wait, &wait);
}

} // namespace

extern "C" {

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL_CTX, NUMA_NO_NODE);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data, gfp_t gfp_mask, int nid)
{
    (void)nid;
    auto *pool = (mempool_t *)kzalloc(sizeof(mempool_t), gfp_mask);
    if (!pool)
        return nullptr;
    pool->elements = (void **)kmalloc(min_nr * sizeof(void *), gfp_mask);
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    init_waitqueue_head(&pool->wait);
    pool->alloc = alloc_fn;
    pool->free = free_fn;

    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (unlikely(!element)) {
            free_pool(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}

void mempool_destroy(mempool_t *pool)
{
    free_pool(pool);
}

int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
    BUG_ON(new_min_nr <= 0);
    unsigned long flags;

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    auto **new_elements = (void **)kmalloc(new_min_nr * sizeof(void *), gfp_mask);
    if (!new_elements)
        return -ENOMEM;

    spin_lock_irqsave(&pool->lock, flags);
    if (unlikely(new_min_nr <= pool->min_nr)) {
        // A resize meanwhile grew the pool as far already.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;
    }
    memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(void *));
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;

    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (!element)
            return 0;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            // Frees filled the reserve meanwhile.
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    gfp_mask |= GFP_NO_RESERVES | GFP_FAIL_FAST | GFP_QUIET;
    // The first try must not sleep or start I/O: the reserve may answer.
    gfp_t gfp_temp = gfp_mask & ~(GFP_MAY_WAIT | GFP_MAY_IO);

    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (likely(element))
            return element;

        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->curr_nr)) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Pairs with the barrier in mempool_free: the element's
            // contents are read after it left the reserve.
            __atomic_thread_fence(__ATOMIC_RELEASE);
            return element;
        }

        if (gfp_temp != gfp_mask) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            continue;
        }

        // Nor may a caller sleep while start-up forbids it to
        // (gfp_allowed_mask): nothing could wake it.
        if (!(gfp_mask & gfp_allowed_mask & GFP_MAY_WAIT)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        wait_for_element(pool, flags);
    }
}

void mempool_free(void *element, mempool_t *pool)
{
    if (unlikely(!element))
        return;

    // Unlocked first look: a full reserve (the usual case) needs no lock.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (unlikely(pool->curr_nr < pool->min_nr)) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->curr_nr < pool->min_nr)) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}

// ---- Ready-made element allocators

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free((struct kmem_cache *)pool_data, element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }

void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}

void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages((struct page *)element, (unsigned int)(long)pool_data);
}

} // extern "C"
