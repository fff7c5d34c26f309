// zswap: the frontswap backend that keeps swapped-out pages compressed in
// a zbud pool, so that a swap-in is a decompression instead of device I/O.
// One search tree of entries per swap area, keyed by slot; the pool is
// shared and capped at a percentage of the RAM, and its least recently
// filled page is evicted by writing its entries to their real slots.
//
// Locks: a tree's spinlock guards the tree and every entry's refcount;
// compression and decompression run outside it, under a reference.  The
// per-CPU transform and output buffer are used with preemption disabled.
// Off (nothing registered, nothing allocated) unless "zswap.enabled".
#define MODULE_PARAM_PREFIX "zswap."

#include "zswap_internal.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/crypto.h>
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/moduleparam.h>
#include <tovix/page-flags.h>
#include <tovix/pagemap.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>

namespace {

constexpr const char ZSWAP_COMPRESSOR_DEFAULT[] = "lzo";
// Compressed output may be longer than the page it came from.
constexpr unsigned ZSWAP_DSTMEM_SIZE = PAGE_SIZE * 2;

} // namespace

extern "C" {

bool zswap_enabled;
char *zswap_compressor = const_cast<char *>(ZSWAP_COMPRESSOR_DEFAULT);
unsigned int zswap_max_pool_percent = 20;

u64 zswap_pool_limit_hit;
u64 zswap_reject_reclaim_fail;
u64 zswap_reject_alloc_fail;
u64 zswap_reject_kmemcache_fail;
u64 zswap_reject_compress_poor;
u64 zswap_written_back_pages;
u64 zswap_duplicate_entry;
u64 zswap_pool_pages;
atomic_t zswap_stored_pages;

struct zswap_tree *zswap_trees[ZSWAP_MAX_SWAPFILES];
struct zbud_pool *zswap_pool;

} // extern "C"

module_param_named(enabled, zswap_enabled, bool, 0444);
module_param_named(compressor, zswap_compressor, charp, 0444);
module_param_named(max_pool_percent, zswap_max_pool_percent, uint, 0644);

namespace {

struct kmem_cache *zswap_entry_cache;
struct crypto_comp **zswap_comp_pcpu_tfms;
DEFINE_PER_CPU(u8 *, zswap_dstmem);
// Publishing and withdrawing a tree against writebacks that look it up.
DEFINE_SPINLOCK(zswap_trees_lock);

// ---- Entries and trees

struct zswap_entry *zswap_entry_cache_alloc(gfp_t gfp)
{
    struct zswap_entry *entry = (struct zswap_entry *)kmem_cache_alloc(zswap_entry_cache, gfp);
    if (!entry)
        return nullptr;
    entry->refcount = 1;
    RB_CLEAR_NODE(&entry->rbnode);
    return entry;
}

void zswap_entry_cache_free(struct zswap_entry *entry) { kmem_cache_free(zswap_entry_cache, entry); }

void zswap_update_total_size() { zswap_pool_pages = zbud_get_pool_size(zswap_pool); }

struct zswap_entry *zswap_rb_search(struct rb_root *root, pgoff_t offset)
{
    struct rb_node *node = root->rb_node;
    while (node) {
        struct zswap_entry *entry = rb_entry(node, struct zswap_entry, rbnode);
        if (entry->offset > offset)
            node = node->rb_left;
        else if (entry->offset < offset)
            node = node->rb_right;
        else
            return entry;
    }
    return nullptr;
}

// 0, or -EEXIST with the entry already there in *dupentry.
int zswap_rb_insert(struct rb_root *root, struct zswap_entry *entry, struct zswap_entry **dupentry)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        struct zswap_entry *e = rb_entry(parent, struct zswap_entry, rbnode);
        if (e->offset > entry->offset) {
            link = &parent->rb_left;
        } else if (e->offset < entry->offset) {
            link = &parent->rb_right;
        } else {
            *dupentry = e;
            return -EEXIST;
        }
    }
    rb_link_node(&entry->rbnode, parent, link);
    rb_insert_color(&entry->rbnode, root);
    return 0;
}

void zswap_rb_erase(struct rb_root *root, struct zswap_entry *entry)
{
    if (!RB_EMPTY_NODE(&entry->rbnode)) {
        rb_erase(&entry->rbnode, root);
        RB_CLEAR_NODE(&entry->rbnode);
    }
}

void zswap_free_entry(struct zswap_entry *entry)
{
    zbud_free(zswap_pool, entry->handle);
    zswap_entry_cache_free(entry);
    atomic_dec(&zswap_stored_pages);
    zswap_update_total_size();
}

// Under the tree lock.
void zswap_entry_get(struct zswap_entry *entry) { entry->refcount++; }

// Under the tree lock: the last reference takes the entry out of the tree
// (if it is still in it) and frees it.
void zswap_entry_put(struct zswap_tree *tree, struct zswap_entry *entry)
{
    int refcount = --entry->refcount;
    BUG_ON(refcount < 0);
    if (refcount == 0) {
        zswap_rb_erase(&tree->rbroot, entry);
        zswap_free_entry(entry);
    }
}

// Under the tree lock.
struct zswap_entry *zswap_entry_find_get_locked(struct rb_root *root, pgoff_t offset)
{
    struct zswap_entry *entry = zswap_rb_search(root, offset);
    if (entry)
        zswap_entry_get(entry);
    return entry;
}

// Under the tree lock: the slot's entry leaves the tree (its tree
// reference dropped); loads or writebacks holding it finish first.
void zswap_drop_slot_locked(struct zswap_tree *tree, pgoff_t offset)
{
    struct zswap_entry *entry = zswap_rb_search(&tree->rbroot, offset);
    if (!entry)
        return;
    zswap_rb_erase(&tree->rbroot, entry);
    zswap_entry_put(tree, entry);
}

// ---- Per-CPU compression state

int __zswap_cpu_notifier(unsigned long action, unsigned long cpu)
{
    switch (action) {
    case CPU_UP_PREPARE: {
        struct crypto_comp *tfm = crypto_alloc_comp(zswap_compressor, 0, 0);
        if (IS_ERR(tfm)) {
            pr_err("zswap: can't allocate compressor transform\n");
            return NOTIFY_BAD;
        }
        *per_cpu_ptr(zswap_comp_pcpu_tfms, (unsigned)cpu) = tfm;
        u8 *dst = (u8 *)kmalloc(ZSWAP_DSTMEM_SIZE, GFP_KERNEL_CTX);
        if (!dst) {
            pr_err("zswap: can't allocate compressor buffer\n");
            crypto_free_comp(tfm);
            *per_cpu_ptr(zswap_comp_pcpu_tfms, (unsigned)cpu) = nullptr;
            return NOTIFY_BAD;
        }
        per_cpu(zswap_dstmem, (unsigned)cpu) = dst;
        break;
    }
    case CPU_DEAD:
    case CPU_UP_CANCELED: {
        struct crypto_comp **slot = per_cpu_ptr(zswap_comp_pcpu_tfms, (unsigned)cpu);
        if (*slot) {
            crypto_free_comp(*slot);
            *slot = nullptr;
        }
        kfree(per_cpu(zswap_dstmem, (unsigned)cpu));
        per_cpu(zswap_dstmem, (unsigned)cpu) = nullptr;
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

int zswap_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu)
{
    return __zswap_cpu_notifier(action, (unsigned long)pcpu);
}

struct notifier_block zswap_cpu_notifier_block = {.notifier_call = zswap_cpu_notifier, .next = nullptr, .priority = 0};

// Any failure here leaves no transform or buffer behind.
int zswap_cpu_init()
{
    unsigned int cpu;
    cpu_maps_update_begin();
    for_each_online_cpu(cpu) {
        if (__zswap_cpu_notifier(CPU_UP_PREPARE, cpu) != NOTIFY_OK)
            goto cleanup;
    }
    __register_cpu_notifier(&zswap_cpu_notifier_block);
    cpu_maps_update_done();
    return 0;

cleanup:
    for_each_online_cpu(cpu) __zswap_cpu_notifier(CPU_UP_CANCELED, cpu);
    cpu_maps_update_done();
    return -ENOMEM;
}

} // namespace

// ---- The frontswap operations

extern "C" {

int zswap_comp_op(enum comp_op op, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    int ret;
    preempt_disable();
    struct crypto_comp *tfm = *per_cpu_ptr(zswap_comp_pcpu_tfms, (unsigned)raw_smp_processor_id());
    switch (op) {
    case ZSWAP_COMPOP_COMPRESS:
        ret = crypto_comp_compress(tfm, src, slen, dst, dlen);
        break;
    case ZSWAP_COMPOP_DECOMPRESS:
        ret = crypto_comp_decompress(tfm, src, slen, dst, dlen);
        break;
    default:
        ret = -EINVAL;
    }
    preempt_enable();
    return ret;
}

struct zswap_entry *zswap_entry_find_get(struct zswap_tree *tree, pgoff_t offset)
{
    spin_lock(&tree->lock);
    struct zswap_entry *entry = zswap_entry_find_get_locked(&tree->rbroot, offset);
    spin_unlock(&tree->lock);
    return entry;
}

void zswap_entry_put_unlocked(struct zswap_tree *tree, struct zswap_entry *entry)
{
    spin_lock(&tree->lock);
    zswap_entry_put(tree, entry);
    spin_unlock(&tree->lock);
}

void zswap_frontswap_init(unsigned type)
{
    struct zswap_tree *tree = (struct zswap_tree *)kzalloc(sizeof(*tree), GFP_KERNEL_CTX);
    if (!tree) {
        pr_err("zswap: alloc failed, zswap disabled for swap type %d\n", (int)type);
        return;
    }
    tree->rbroot = RB_ROOT;
    spin_lock_init(&tree->lock);
    atomic_set(&tree->writebacks, 0);
    spin_lock(&zswap_trees_lock);
    zswap_trees[type] = tree;
    spin_unlock(&zswap_trees_lock);
}

int zswap_frontswap_store(unsigned type, pgoff_t offset, struct page *page)
{
    struct zswap_tree *tree = zswap_trees[type];
    struct zswap_entry *entry, *dupentry;
    // The whole buffer is room: a page that does not compress comes out
    // longer than it went in, and is then refused for its length.
    unsigned int dlen = ZSWAP_DSTMEM_SIZE;
    unsigned long handle;
    int ret;

    if (!tree)
        return -ENODEV;

    // Over the cap: one eviction, and the store goes on either way.
    if (zswap_pool_pages > (u64)totalram_pages * zswap_max_pool_percent / 100) {
        zswap_pool_limit_hit++;
        if (zbud_reclaim_page(zswap_pool, 8)) {
            zswap_reject_reclaim_fail++;
            ret = -ENOMEM;
            goto reject;
        }
    }

    entry = zswap_entry_cache_alloc(GFP_KERNEL_CTX);
    if (!entry) {
        zswap_reject_kmemcache_fail++;
        ret = -ENOMEM;
        goto reject;
    }

    {
        preempt_disable();
        u8 *dst = per_cpu(zswap_dstmem, (unsigned)raw_smp_processor_id());
        u8 *src = (u8 *)kmap_atomic(page);
        ret = zswap_comp_op(ZSWAP_COMPOP_COMPRESS, src, PAGE_SIZE, dst, &dlen);
        kunmap_atomic(src);
        if (ret) {
            ret = -EINVAL;
            goto freepage;
        }
        // No sleeping here: the buffer is this processor's until copied.
        ret = zbud_alloc(zswap_pool, dlen + sizeof(struct zswap_header), GFP_FAIL_FAST | GFP_QUIET, &handle);
        if (ret == -ENOSPC) {
            zswap_reject_compress_poor++;
            goto freepage;
        }
        if (ret) {
            zswap_reject_alloc_fail++;
            goto freepage;
        }
        struct zswap_header *zhdr = (struct zswap_header *)zbud_map(zswap_pool, handle);
        zhdr->swpentry = (u32)swp_entry(type, offset).val;
        memcpy(zhdr + 1, dst, dlen);
        zbud_unmap(zswap_pool, handle);
        preempt_enable();
    }

    entry->offset = (u32)offset;
    entry->handle = handle;
    entry->length = dlen;

    spin_lock(&tree->lock);
    do {
        ret = zswap_rb_insert(&tree->rbroot, entry, &dupentry);
        if (ret == -EEXIST) {
            zswap_duplicate_entry++;
            zswap_rb_erase(&tree->rbroot, dupentry);
            zswap_entry_put(tree, dupentry);
        }
    } while (ret == -EEXIST);
    spin_unlock(&tree->lock);

    atomic_inc(&zswap_stored_pages);
    zswap_update_total_size();
    return 0;

freepage:
    preempt_enable();
    zswap_entry_cache_free(entry);
reject:
    // The page goes to the device now: an older copy of this slot kept
    // here must not outlive it (an eviction would write it over the new
    // data).
    spin_lock(&tree->lock);
    zswap_drop_slot_locked(tree, offset);
    spin_unlock(&tree->lock);
    return ret;
}

int zswap_frontswap_load(unsigned type, pgoff_t offset, struct page *page)
{
    struct zswap_tree *tree = zswap_trees[type];
    if (!tree)
        return -1;
    struct zswap_entry *entry = zswap_entry_find_get(tree, offset);
    if (!entry)
        return -1;

    unsigned int dlen = PAGE_SIZE;
    u8 *src = (u8 *)zbud_map(zswap_pool, entry->handle) + sizeof(struct zswap_header);
    u8 *dst = (u8 *)kmap_atomic(page);
    int ret = zswap_comp_op(ZSWAP_COMPOP_DECOMPRESS, src, entry->length, dst, &dlen);
    kunmap_atomic(dst);
    zbud_unmap(zswap_pool, entry->handle);
    BUG_ON(ret);

    // The copy stays: a later invalidation frees it.
    zswap_entry_put_unlocked(tree, entry);
    return 0;
}

void zswap_frontswap_invalidate_page(unsigned type, pgoff_t offset)
{
    struct zswap_tree *tree = zswap_trees[type];
    if (!tree)
        return;
    spin_lock(&tree->lock);
    zswap_drop_slot_locked(tree, offset);
    spin_unlock(&tree->lock);
}

} // extern "C"

namespace {

int wait_schedule(void *)
{
    schedule();
    return 0;
}

} // namespace

extern "C" {

void zswap_frontswap_invalidate_area(unsigned type)
{
    spin_lock(&zswap_trees_lock);
    struct zswap_tree *tree = zswap_trees[type];
    zswap_trees[type] = nullptr;
    spin_unlock(&zswap_trees_lock);
    if (!tree)
        return;
    // No load can be in flight (swapoff brought every page back), but an
    // eviction for another area's store may be writing one of ours.
    out_of_line_wait_on_atomic_t(&tree->writebacks, wait_schedule, TASK_UNINTERRUPTIBLE);

    spin_lock(&tree->lock);
    for (struct rb_node *n = rb_first_postorder(&tree->rbroot); n;) {
        struct zswap_entry *entry = rb_entry(n, struct zswap_entry, rbnode);
        n = rb_next_postorder(n);
        zswap_free_entry(entry);
    }
    tree->rbroot = RB_ROOT;
    spin_unlock(&tree->lock);
    kfree(tree);
}

} // extern "C"

namespace {

// A locked new swap-cache page for entry in *retpage (NEW), an existing
// one (EXIST, nothing kept), or FAIL.
enum zswap_get_swap_ret zswap_get_swap_cache_page(swp_entry_t entry, struct page **retpage)
{
    bool page_was_allocated;
    *retpage = __read_swap_cache_async(entry, GFP_KERNEL_CTX, &page_was_allocated);
    if (page_was_allocated)
        return ZSWAP_SWAPCACHE_NEW;
    if (!*retpage)
        return ZSWAP_SWAPCACHE_FAIL;
    put_page(*retpage);
    *retpage = nullptr;
    return ZSWAP_SWAPCACHE_EXIST;
}

struct zswap_tree *zswap_get_tree_for_writeback(unsigned type)
{
    spin_lock(&zswap_trees_lock);
    struct zswap_tree *tree = type < ZSWAP_MAX_SWAPFILES ? zswap_trees[type] : nullptr;
    if (tree)
        atomic_inc(&tree->writebacks);
    spin_unlock(&zswap_trees_lock);
    return tree;
}

void zswap_put_tree_for_writeback(struct zswap_tree *tree)
{
    if (atomic_dec_and_test(&tree->writebacks))
        wake_up_atomic_t(&tree->writebacks);
}

} // namespace

extern "C" {

int zswap_writeback_entry(struct zbud_pool *pool, unsigned long handle)
{
    struct zswap_header *zhdr = (struct zswap_header *)zbud_map(pool, handle);
    swp_entry_t swpentry{zhdr->swpentry};
    zbud_unmap(pool, handle);
    pgoff_t offset = swp_offset(swpentry);

    struct zswap_tree *tree = zswap_get_tree_for_writeback(swp_type(swpentry));
    // The area is going: its invalidation frees the entry.
    if (!tree)
        return 0;

    struct zswap_entry *entry = zswap_entry_find_get(tree, offset);
    if (!entry) {
        // Invalidated meanwhile: nothing to write.
        zswap_put_tree_for_writeback(tree);
        return 0;
    }
    BUG_ON(offset != entry->offset);

    struct page *page;
    int ret;
    switch (zswap_get_swap_cache_page(swpentry, &page)) {
    case ZSWAP_SWAPCACHE_FAIL:
        ret = -ENOMEM;
        goto fail;
    case ZSWAP_SWAPCACHE_EXIST:
        // The page is in memory already; it is written from there.
        ret = -EEXIST;
        goto fail;
    case ZSWAP_SWAPCACHE_NEW: {
        unsigned int dlen = PAGE_SIZE;
        u8 *src = (u8 *)zbud_map(pool, entry->handle) + sizeof(struct zswap_header);
        u8 *dst = (u8 *)kmap_atomic(page);
        ret = zswap_comp_op(ZSWAP_COMPOP_DECOMPRESS, src, entry->length, dst, &dlen);
        kunmap_atomic(dst);
        zbud_unmap(pool, entry->handle);
        BUG_ON(ret);
        BUG_ON(dlen != PAGE_SIZE);
        SetPageUptodate(page);
        break;
    }
    }

    {
        // To the tail of the inactive list once written.
        SetPageReclaim(page);
        struct writeback_control wbc {};
        wbc.sync_mode = WB_SYNC_NONE;
        __swap_writepage(page, &wbc, end_swap_bio_write);
        put_page(page);
        zswap_written_back_pages++;
    }

    spin_lock(&tree->lock);
    zswap_entry_put(tree, entry);
    // Still the slot's entry: its copy is on the device now.
    if (entry == zswap_rb_search(&tree->rbroot, offset)) {
        zswap_rb_erase(&tree->rbroot, entry);
        zswap_entry_put(tree, entry);
    }
    spin_unlock(&tree->lock);
    zswap_put_tree_for_writeback(tree);
    return 0;

fail:
    zswap_entry_put_unlocked(tree, entry);
    zswap_put_tree_for_writeback(tree);
    return ret;
}

struct frontswap_ops zswap_frontswap_ops = {
    .init = zswap_frontswap_init,
    .store = zswap_frontswap_store,
    .load = zswap_frontswap_load,
    .invalidate_page = zswap_frontswap_invalidate_page,
    .invalidate_area = zswap_frontswap_invalidate_area,
};

} // extern "C"

namespace {

struct zbud_ops zswap_zbud_ops = {.evict = zswap_writeback_entry};

void zswap_debugfs_init()
{
    struct dentry *root = debugfs_initialized() ? debugfs_create_dir("zswap", nullptr) : nullptr;
    if (!root) {
        pr_warn("zswap: debugfs initialization failed\n");
        return;
    }
    debugfs_create_u64("pool_limit_hit", 0444, root, &zswap_pool_limit_hit);
    debugfs_create_u64("reject_reclaim_fail", 0444, root, &zswap_reject_reclaim_fail);
    debugfs_create_u64("reject_alloc_fail", 0444, root, &zswap_reject_alloc_fail);
    debugfs_create_u64("reject_kmemcache_fail", 0444, root, &zswap_reject_kmemcache_fail);
    debugfs_create_u64("reject_compress_poor", 0444, root, &zswap_reject_compress_poor);
    debugfs_create_u64("written_back_pages", 0444, root, &zswap_written_back_pages);
    debugfs_create_u64("duplicate_entry", 0444, root, &zswap_duplicate_entry);
    debugfs_create_u64("pool_pages", 0444, root, &zswap_pool_pages);
    debugfs_create_atomic_t("stored_pages", 0444, root, &zswap_stored_pages);
}

bool zswap_compressor_available(const char *name)
{
    return crypto_has_alg(name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
}

int zswap_comp_init()
{
    if (!zswap_compressor_available(zswap_compressor)) {
        pr_info("zswap: %s compressor not available\n", zswap_compressor);
        zswap_compressor = const_cast<char *>(ZSWAP_COMPRESSOR_DEFAULT);
        if (!zswap_compressor_available(zswap_compressor))
            return -ENODEV;
    }
    pr_info("zswap: using %s compressor\n", zswap_compressor);
    zswap_comp_pcpu_tfms = alloc_percpu(struct crypto_comp *);
    return zswap_comp_pcpu_tfms ? 0 : -ENOMEM;
}

int __init init_zswap(void)
{
    if (!zswap_enabled)
        return 0;
    pr_info("zswap: loading zswap\n");

    zswap_pool = zbud_create_pool(GFP_KERNEL_CTX, &zswap_zbud_ops);
    if (!zswap_pool) {
        pr_err("zswap: zbud pool creation failed\n");
        return -ENOMEM;
    }
    zswap_entry_cache = kmem_cache_create("zswap_entry", sizeof(struct zswap_entry), 4, 0, nullptr);
    if (!zswap_entry_cache) {
        pr_err("zswap: entry cache creation failed\n");
        goto cachefail;
    }
    if (zswap_comp_init()) {
        pr_err("zswap: compressor initialization failed\n");
        goto compfail;
    }
    if (zswap_cpu_init()) {
        pr_err("zswap: per-cpu initialization failed\n");
        goto pcpufail;
    }
    // Areas enabled before now get their init here.
    frontswap_register_ops(&zswap_frontswap_ops);
    zswap_debugfs_init();
    return 0;

pcpufail:
    free_percpu(zswap_comp_pcpu_tfms);
    zswap_comp_pcpu_tfms = nullptr;
compfail:
    kmem_cache_destroy(zswap_entry_cache);
    zswap_entry_cache = nullptr;
cachefail:
    zbud_destroy_pool(zswap_pool);
    zswap_pool = nullptr;
    return -ENOMEM;
}

} // namespace

late_initcall(init_zswap);
