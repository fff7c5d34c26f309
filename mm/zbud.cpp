// zbud: two buddies per pool page, found first-fit by free chunks and
// evicted least-recently-allocated-into first.  The page header lives in
// the page's first chunk; the pool lock guards every list and header.
// Nothing here sleeps under the lock: a new page is allocated with it
// dropped, and the owner's evict runs with it dropped.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/zbud.h>

enum buddy { FIRST = 0, LAST = 1 };

struct zbud_pool {
    spinlock_t lock;
    struct list_head unbuddied[ZBUD_NCHUNKS]; // by free chunks, one buddy in use
    struct list_head buddied;                  // both buddies in use
    struct list_head lru;                      // most recently allocated-into first
    u64 pages_nr;
    struct zbud_ops *ops;
};

struct zbud_header {
    struct list_head buddy;
    struct list_head lru;
    unsigned int first_chunks;
    unsigned int last_chunks;
    bool under_reclaim;
};
static_assert(sizeof(struct zbud_header) <= ZBUD_CHUNK_SIZE, "the header fits its chunk");

namespace {

zbud_header *init_zbud_page(unsigned long addr)
{
    zbud_header *zhdr = (zbud_header *)addr;
    zhdr->first_chunks = 0;
    zhdr->last_chunks = 0;
    INIT_LIST_HEAD(&zhdr->buddy);
    INIT_LIST_HEAD(&zhdr->lru);
    zhdr->under_reclaim = false;
    return zhdr;
}

zbud_header *handle_to_zbud_header(unsigned long handle) { return (zbud_header *)(handle & ~(unsigned long)(ZBUD_PAGE_SIZE - 1)); }

unsigned long encode_handle(zbud_header *zhdr, enum buddy bud)
{
    unsigned long addr = (unsigned long)zhdr;
    return bud == FIRST ? zbud_first_handle(addr) : zbud_last_handle(addr, zhdr->last_chunks);
}

unsigned num_free_chunks(const zbud_header *zhdr) { return zbud_free_chunks(zhdr->first_chunks, zhdr->last_chunks); }

// Under the lock: a page with one buddy in use goes on its size list,
// one with both on the buddied list.
void file_page(zbud_pool *pool, zbud_header *zhdr)
{
    if (zhdr->first_chunks == 0 || zhdr->last_chunks == 0)
        list_add(&zhdr->buddy, &pool->unbuddied[num_free_chunks(zhdr)]);
    else
        list_add(&zhdr->buddy, &pool->buddied);
}

// Under the lock: the empty page leaves the pool.
void free_zbud_page(zbud_pool *pool, zbud_header *zhdr)
{
    free_page((unsigned long)zhdr);
    pool->pages_nr--;
}

} // namespace

extern "C" {

struct zbud_pool *zbud_create_pool(gfp_t gfp, struct zbud_ops *ops)
{
    zbud_pool *pool = (zbud_pool *)kmalloc(sizeof(*pool), gfp);
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    for (auto &l : pool->unbuddied)
        INIT_LIST_HEAD(&l);
    INIT_LIST_HEAD(&pool->buddied);
    INIT_LIST_HEAD(&pool->lru);
    pool->pages_nr = 0;
    pool->ops = ops;
    return pool;
}
EXPORT_SYMBOL(zbud_create_pool);

void zbud_destroy_pool(struct zbud_pool *pool) { kfree(pool); }
EXPORT_SYMBOL(zbud_destroy_pool);

int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle)
{
    int err = zbud_check_size(size, gfp);
    if (err)
        return err;
    unsigned chunks = zbud_size_to_chunks(size);
    zbud_header *zhdr = nullptr;
    enum buddy bud = FIRST;

    spin_lock(&pool->lock);
    for (unsigned i = chunks; i < ZBUD_NCHUNKS; i++) {
        if (list_empty(&pool->unbuddied[i]))
            continue;
        zhdr = list_first_entry(&pool->unbuddied[i], zbud_header, buddy);
        list_del(&zhdr->buddy);
        bud = zhdr->first_chunks == 0 ? FIRST : LAST;
        break;
    }
    if (!zhdr) {
        spin_unlock(&pool->lock);
        unsigned long addr = __get_free_page(gfp);
        if (!addr)
            return -ENOMEM;
        spin_lock(&pool->lock);
        pool->pages_nr++;
        zhdr = init_zbud_page(addr);
        bud = FIRST;
    }

    if (bud == FIRST)
        zhdr->first_chunks = chunks;
    else
        zhdr->last_chunks = chunks;
    file_page(pool, zhdr);
    // A fresh page's lru link is empty; an old one is on the list.
    if (!list_empty(&zhdr->lru))
        list_del(&zhdr->lru);
    list_add(&zhdr->lru, &pool->lru);
    *handle = encode_handle(zhdr, bud);
    spin_unlock(&pool->lock);
    return 0;
}
EXPORT_SYMBOL(zbud_alloc);

void zbud_free(struct zbud_pool *pool, unsigned long handle)
{
    spin_lock(&pool->lock);
    zbud_header *zhdr = handle_to_zbud_header(handle);
    if (zbud_handle_is_first(handle))
        zhdr->first_chunks = 0;
    else
        zhdr->last_chunks = 0;
    // The reclaim loop owns the page's links until it is done.
    if (zhdr->under_reclaim) {
        spin_unlock(&pool->lock);
        return;
    }
    list_del(&zhdr->buddy);
    if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
        list_del(&zhdr->lru);
        free_zbud_page(pool, zhdr);
    } else {
        list_add(&zhdr->buddy, &pool->unbuddied[num_free_chunks(zhdr)]);
    }
    spin_unlock(&pool->lock);
}
EXPORT_SYMBOL(zbud_free);

int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries)
{
    spin_lock(&pool->lock);
    if (!pool->ops || !pool->ops->evict || list_empty(&pool->lru) || retries == 0) {
        spin_unlock(&pool->lock);
        return -EINVAL;
    }
    for (unsigned int i = 0; i < retries; i++) {
        if (list_empty(&pool->lru))
            break;
        zbud_header *zhdr = list_last_entry(&pool->lru, zbud_header, lru);
        list_del(&zhdr->lru);
        list_del(&zhdr->buddy);
        zhdr->under_reclaim = true;
        unsigned long first_handle = zhdr->first_chunks ? encode_handle(zhdr, FIRST) : 0;
        unsigned long last_handle = zhdr->last_chunks ? encode_handle(zhdr, LAST) : 0;
        spin_unlock(&pool->lock);

        int ret = 0;
        if (first_handle)
            ret = pool->ops->evict(pool, first_handle);
        if (ret == 0 && last_handle)
            ret = pool->ops->evict(pool, last_handle);

        spin_lock(&pool->lock);
        zhdr->under_reclaim = false;
        if (zhdr->first_chunks == 0 && zhdr->last_chunks == 0) {
            free_zbud_page(pool, zhdr);
            spin_unlock(&pool->lock);
            return 0;
        }
        // An object that could not go: the page is the most recent now,
        // and the next try takes the next least recent.
        file_page(pool, zhdr);
        list_add(&zhdr->lru, &pool->lru);
    }
    spin_unlock(&pool->lock);
    return -EAGAIN;
}
EXPORT_SYMBOL(zbud_reclaim_page);

void *zbud_map(struct zbud_pool *, unsigned long handle) { return (void *)handle; }
EXPORT_SYMBOL(zbud_map);

void zbud_unmap(struct zbud_pool *, unsigned long) {}
EXPORT_SYMBOL(zbud_unmap);

u64 zbud_get_pool_size(struct zbud_pool *pool)
{
    // Under the lock: a 64-bit count is two loads here.
    spin_lock(&pool->lock);
    u64 n = pool->pages_nr;
    spin_unlock(&pool->lock);
    return n;
}
EXPORT_SYMBOL(zbud_get_pool_size);

} // extern "C"

namespace {

int __init init_zbud(void)
{
    pr_info("zbud: loaded\n");
    return 0;
}

} // namespace

device_initcall(init_zbud);
