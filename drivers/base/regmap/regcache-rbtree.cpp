// The rbtree register cache: blocks of consecutive registers in a
// red-black tree ordered by base register, each with a presence bitmap.
// Registers written near an existing block widen it, so that a sync sends
// long raw runs; the block found last is remembered, so runs of nearby
// accesses skip the tree walk.  Runs under the map's lock.
#include "internal.h"

#include <initializer_list>

#include <tovix/bitmap.h>
#include <tovix/errno.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct regcache_rbtree_node {
    void *block;
    bitmap_word *cache_present;
    unsigned int base_reg;
    unsigned int blklen;
    struct rb_node node;
};

struct regcache_rbtree_ctx {
    struct rb_root root;
    struct regcache_rbtree_node *cached_rbnode;
};

// How far from a block a register may lie and still join it: one node
// record's worth (28 bytes on this machine) of register words.
constexpr unsigned int rbtree_join_bytes = 28;

void node_range(struct regmap *map, const struct regcache_rbtree_node *n, unsigned int *base, unsigned int *top)
{
    *base = n->base_reg;
    *top = n->base_reg + (n->blklen - 1) * map->reg_stride;
}

struct regcache_rbtree_node *rbtree_lookup(struct regmap *map, unsigned int reg)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    unsigned int base, top;
    struct regcache_rbtree_node *n = ctx->cached_rbnode;
    if (n) {
        node_range(map, n, &base, &top);
        if (reg >= base && reg <= top)
            return n;
    }
    struct rb_node *node = ctx->root.rb_node;
    while (node) {
        n = rb_entry(node, struct regcache_rbtree_node, node);
        node_range(map, n, &base, &top);
        if (reg >= base && reg <= top) {
            ctx->cached_rbnode = n;
            return n;
        }
        node = reg < base ? node->rb_left : node->rb_right;
    }
    return nullptr;
}

void rbtree_insert(struct regmap *map, struct rb_root *root, struct regcache_rbtree_node *n)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        struct regcache_rbtree_node *cur = rb_entry(parent, struct regcache_rbtree_node, node);
        link = n->base_reg < cur->base_reg ? &parent->rb_left : &parent->rb_right;
    }
    (void)map;
    rb_link_node(&n->node, parent, link);
    rb_insert_color(&n->node, root);
}

void rbtree_set(struct regmap *map, struct regcache_rbtree_node *n, unsigned int idx, unsigned int val)
{
    regcache_set_val(map, n->block, idx, val);
    __set_bit(idx, n->cache_present);
}

// Widens n to new_base .. new_top; an allocation failure leaves it as it was.
int rbtree_resize(struct regmap *map, struct regcache_rbtree_node *n, unsigned int new_base, unsigned int new_top)
{
    unsigned int blklen = (new_top - new_base) / map->reg_stride + 1;
    unsigned int offset = (n->base_reg - new_base) / map->reg_stride;
    bitmap_word *present = (bitmap_word *)kzalloc(BITS_TO_LONGS(blklen) * sizeof(bitmap_word), map->alloc_flags);
    if (!present)
        return -ENOMEM;
    void *blk = krealloc(n->block, (size_t)blklen * map->cache_word_size, map->alloc_flags);
    if (!blk) {
        kfree(present);
        return -ENOMEM;
    }
    // Values and their presence move up together when the base moves down.
    if (offset)
        memmove((u8 *)blk + offset * map->cache_word_size, blk, (size_t)n->blklen * map->cache_word_size);
    for (unsigned int i = 0; i < n->blklen; i++)
        if (test_bit(i, n->cache_present))
            __set_bit(i + offset, present);
    kfree(n->cache_present);
    n->block = blk;
    n->cache_present = present;
    n->base_reg = new_base;
    n->blklen = blklen;
    return 0;
}

int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    struct regcache_rbtree_node *n = rbtree_lookup(map, reg);
    if (!n)
        return -ENOENT;
    unsigned int idx = (reg - n->base_reg) / map->reg_stride;
    if (!test_bit(idx, n->cache_present))
        return -ENOENT;
    *value = regcache_get_val(map, n->block, idx);
    return 0;
}

int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    struct regcache_rbtree_node *n = rbtree_lookup(map, reg);
    if (n) {
        rbtree_set(map, n, (reg - n->base_reg) / map->reg_stride, value);
        return 0;
    }

    // The blocks just below and just above the register: only these can
    // grow to take it without running into another block.
    struct regcache_rbtree_node *below = nullptr, *above = nullptr;
    for (struct rb_node *node = ctx->root.rb_node; node;) {
        struct regcache_rbtree_node *cur = rb_entry(node, struct regcache_rbtree_node, node);
        if (reg < cur->base_reg) {
            above = cur;
            node = node->rb_left;
        } else {
            below = cur;
            node = node->rb_right;
        }
    }

    unsigned int dist = map->reg_stride * rbtree_join_bytes / map->cache_word_size;
    unsigned int min = reg > dist ? reg - dist : 0;
    unsigned int max = reg + dist < reg ? ~0u : reg + dist;
    for (struct regcache_rbtree_node *cand : {below, above}) {
        if (!cand)
            continue;
        unsigned int base, top;
        node_range(map, cand, &base, &top);
        if (base <= max && top >= min) {
            unsigned int new_base = reg < base ? reg : base;
            unsigned int new_top = reg > top ? reg : top;
            int ret = rbtree_resize(map, cand, new_base, new_top);
            if (ret)
                return ret;
            rbtree_set(map, cand, (reg - cand->base_reg) / map->reg_stride, value);
            ctx->cached_rbnode = cand;
            return 0;
        }
    }

    // A new block: the whole readable range the register lies in, cut
    // back so that it stays clear of its neighbours, or just the register.
    unsigned int lo = reg, hi = reg;
    if (map->rd_table) {
        for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
            const struct regmap_range *r = &map->rd_table->yes_ranges[i];
            if (reg >= r->range_min && reg <= r->range_max) {
                lo = reg - (reg - r->range_min) / map->reg_stride * map->reg_stride;
                hi = reg + (r->range_max - reg) / map->reg_stride * map->reg_stride;
                break;
            }
        }
        unsigned int base, top;
        if (below) {
            node_range(map, below, &base, &top);
            if (lo <= top)
                lo = reg - (reg - top - 1) / map->reg_stride * map->reg_stride;
        }
        if (above && hi >= above->base_reg)
            hi = reg + (above->base_reg - 1 - reg) / map->reg_stride * map->reg_stride;
    }
    n = (struct regcache_rbtree_node *)kzalloc(sizeof(*n), map->alloc_flags);
    if (!n)
        return -ENOMEM;
    n->base_reg = lo;
    n->blklen = (hi - lo) / map->reg_stride + 1;
    n->block = kmalloc((size_t)n->blklen * map->cache_word_size, map->alloc_flags);
    n->cache_present = (bitmap_word *)kzalloc(BITS_TO_LONGS(n->blklen) * sizeof(bitmap_word), map->alloc_flags);
    if (!n->block || !n->cache_present) {
        kfree(n->block);
        kfree(n->cache_present);
        kfree(n);
        return -ENOMEM;
    }
    rbtree_set(map, n, (reg - lo) / map->reg_stride, value);
    rbtree_insert(map, &ctx->root, n);
    ctx->cached_rbnode = n;
    return 0;
}

int regcache_rbtree_exit(struct regmap *map)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    if (!ctx)
        return 0;
    struct rb_node *next = rb_first(&ctx->root);
    while (next) {
        struct regcache_rbtree_node *n = rb_entry(next, struct regcache_rbtree_node, node);
        next = rb_next(&n->node);
        rb_erase(&n->node, &ctx->root);
        kfree(n->cache_present);
        kfree(n->block);
        kfree(n);
    }
    kfree(ctx);
    map->cache = nullptr;
    return 0;
}

int regcache_rbtree_init(struct regmap *map)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL_CTX);
    if (!ctx)
        return -ENOMEM;
    ctx->root = RB_ROOT;
    ctx->cached_rbnode = nullptr;
    map->cache = ctx;
    for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
        int ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
        if (ret) {
            regcache_rbtree_exit(map);
            return ret;
        }
    }
    return 0;
}

// The entries of n inside [min, max]: start .. end - 1; false when none.
bool node_span(struct regmap *map, struct regcache_rbtree_node *n, unsigned int min, unsigned int max,
               unsigned int *start, unsigned int *end)
{
    unsigned int base, top;
    node_range(map, n, &base, &top);
    if (top < min || base > max)
        return false;
    *start = min > base ? (min - base + map->reg_stride - 1) / map->reg_stride : 0;
    *end = max < top ? (max - base) / map->reg_stride + 1 : n->blklen;
    return *start < *end;
}

int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
        if (n->base_reg > max)
            break;
        unsigned int start, end;
        if (!node_span(map, n, min, max, &start, &end))
            continue;
        int ret = regcache_sync_block(map, n->block, n->cache_present, n->base_reg, start, end);
        if (ret)
            return ret;
    }
    // Under a spinlock the wait is left to the sync's caller, which waits
    // after unlocking.
    if (map->lock_spins)
        return 0;
    return regmap_async_complete(map);
}

int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
        if (n->base_reg > max)
            break;
        unsigned int start, end;
        if (!node_span(map, n, min, max, &start, &end))
            continue;
        bitmap_clear(n->cache_present, start, end - start);
    }
    return 0;
}

} // namespace

int regcache_rbtree_show(struct seq_file *s, struct regmap *map)
{
    map->lock(map->lock_arg);
    struct regcache_rbtree_ctx *ctx = (struct regcache_rbtree_ctx *)map->cache;
    int nodes = 0, registers = 0;
    size_t mem_size = sizeof(*ctx);
    for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
        unsigned int base, top;
        node_range(map, n, &base, &top);
        seq_printf(s, "%x-%x (%d)\n", base, top, (int)n->blklen);
        nodes++;
        registers += (int)n->blklen;
        mem_size += sizeof(*n) + (size_t)n->blklen * map->cache_word_size +
                    BITS_TO_LONGS(n->blklen) * sizeof(bitmap_word);
    }
    int average = nodes ? registers / nodes : 0;
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes, registers, average,
               mem_size);
    map->unlock(map->lock_arg);
    return 0;
}

const struct regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = regcache_rbtree_init,
    .exit = regcache_rbtree_exit,
    .debugfs_init = regcache_rbtree_debugfs_init,
    .read = regcache_rbtree_read,
    .write = regcache_rbtree_write,
    .sync = regcache_rbtree_sync,
    .drop = regcache_rbtree_drop,
};
