// B+trees with nodes of one 32-word block.
//
// Inner nodes: value i is child i and key i is (at most) the smallest key
// stored below child i, so child i holds the keys from key i up to, but not
// including, key i-1.  Leaves hold the user's values.  Entries are never
// borrowed from a neighbour; an underfull node is merged with a neighbour
// when the two fit in one node, else left as it is, so no two neighbours
// could ever be merged.
#include <tovix/btree.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/mempool.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

extern "C" {
constexpr struct btree_geo btree_geo32 = {1, 16, 16};
constexpr struct btree_geo btree_geo64 = {2, 10, 20};
constexpr struct btree_geo btree_geo128 = {4, 6, 24};
}

namespace {

constexpr int NODE_WORDS = 32;
constexpr size_t NODESIZE = NODE_WORDS * sizeof(unsigned long);
constexpr int MAX_KEYLEN = 4;

constexpr bool fits(const struct btree_geo &g) { return g.no_longs + g.no_pairs <= NODE_WORDS; }
static_assert(fits(btree_geo32) && fits(btree_geo64) && fits(btree_geo128) &&
                  btree_geo128.keylen <= MAX_KEYLEN,
              "every geometry fits in one node");

// Nodes come from the tree's memory pool, which by default keeps no
// reserve over the "btree_node" cache.
struct kmem_cache *btree_cachep;
DEFINE_MUTEX(btree_cache_mutex);

void *btree_alloc(gfp_t gfp_mask, void *) { return kmem_cache_alloc(btree_cachep, gfp_mask); }
void btree_free(void *element, void *) { kmem_cache_free(btree_cachep, element); }

// The cache is made by the first tree that needs it: nothing runs the
// start-up calls of library code yet.
bool btree_cache_ready()
{
    mutex_guard guard(btree_cache_mutex);
    if (!btree_cachep)
        btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_ALIGN_CACHELINE, nullptr);
    return btree_cachep != nullptr;
}

unsigned long *node_alloc(struct btree_head *head, gfp_t gfp)
{
    auto *node = static_cast<unsigned long *>(mempool_alloc(head->mempool, gfp));
    if (node)
        memset(node, 0, NODESIZE);
    return node;
}

void node_free(struct btree_head *head, unsigned long *node) { mempool_free(node, head->mempool); }

using geo_t = const struct btree_geo;

void longcpy(unsigned long *dest, const unsigned long *src, int n)
{
    for (int i = 0; i < n; i++)
        dest[i] = src[i];
}

void longset(unsigned long *s, unsigned long c, int n)
{
    for (int i = 0; i < n; i++)
        s[i] = c;
}

int longcmp(const unsigned long *l1, const unsigned long *l2, int n)
{
    for (int i = 0; i < n; i++) {
        if (l1[i] < l2[i])
            return -1;
        if (l1[i] > l2[i])
            return 1;
    }
    return 0;
}

// Subtracts one, borrowing from the last word towards word 0.
void dec_key(geo_t *geo, unsigned long *key)
{
    for (int i = geo->keylen - 1; i >= 0; i--) {
        unsigned long val = key[i];
        key[i] = val - 1;
        if (val)
            break;
    }
}

bool keyzero(geo_t *geo, const unsigned long *key)
{
    for (int i = 0; i < geo->keylen; i++)
        if (key[i])
            return false;
    return true;
}

unsigned long *bkey(geo_t *geo, unsigned long *node, int n) { return &node[n * geo->keylen]; }

void *bval(geo_t *geo, unsigned long *node, int n)
{
    return reinterpret_cast<void *>(node[geo->no_longs + n]);
}

unsigned long *bchild(geo_t *geo, unsigned long *node, int n)
{
    return static_cast<unsigned long *>(bval(geo, node, n));
}

void setkey(geo_t *geo, unsigned long *node, int n, const unsigned long *key)
{
    longcpy(bkey(geo, node, n), key, geo->keylen);
}

void setval(geo_t *geo, unsigned long *node, int n, void *val)
{
    node[geo->no_longs + n] = reinterpret_cast<unsigned long>(val);
}

void clearpair(geo_t *geo, unsigned long *node, int n)
{
    longset(bkey(geo, node, n), 0, geo->keylen);
    node[geo->no_longs + n] = 0;
}

int keycmp(geo_t *geo, unsigned long *node, int pos, const unsigned long *key)
{
    return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

// Index of the first unused pair at or after start.
int getfill(geo_t *geo, unsigned long *node, int start)
{
    int i;
    for (i = start; i < geo->no_pairs; i++)
        if (!bval(geo, node, i))
            break;
    return i;
}

// The first pair whose key is at or below key (unused pairs hold key 0).
int getpos(geo_t *geo, unsigned long *node, const unsigned long *key)
{
    int i;
    for (i = 0; i < geo->no_pairs; i++)
        if (keycmp(geo, node, i, key) <= 0)
            break;
    return i;
}

void init_head(struct btree_head *head)
{
    head->node = nullptr;
    head->height = 0;
}

// The node at `level` (leaves are 1) that covers key.  A key below every key
// of an inner node goes to its last child, whose key is lowered to it so
// inner keys stay the minimum of their subtrees.
unsigned long *find_level(struct btree_head *head, geo_t *geo, const unsigned long *key, int level)
{
    unsigned long *node = head->node;
    for (int height = head->height; height > level; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs || !bval(geo, node, i)) {
            i--;
            setkey(geo, node, i, key);
        }
        node = bchild(geo, node, i);
    }
    return node;
}

int btree_grow(struct btree_head *head, geo_t *geo, gfp_t gfp)
{
    unsigned long *node = node_alloc(head, gfp);
    if (!node)
        return -ENOMEM;
    if (head->node) {
        int fill = getfill(geo, head->node, 0);
        setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
        setval(geo, node, 0, head->node);
    }
    head->node = node;
    head->height++;
    return 0;
}

// The root has one child left: that child becomes the root.
void btree_shrink(struct btree_head *head, geo_t *geo)
{
    if (head->height <= 1)
        return;
    unsigned long *node = head->node;
    head->node = bchild(geo, node, 0);
    head->height--;
    node_free(head, node);
}

int btree_insert_level(struct btree_head *head, geo_t *geo, const unsigned long *key, void *val,
                       int level, gfp_t gfp)
{
    if (head->height < level) {
        int err = btree_grow(head, geo, gfp);
        if (err)
            return err;
    }

    for (;;) {
        unsigned long *node = find_level(head, geo, key, level);
        int pos = getpos(geo, node, key);
        int fill = getfill(geo, node, pos);
        // A key stored twice would break every search: the caller's bug.
        BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

        if (fill < geo->no_pairs) {
            for (int i = fill; i > pos; i--) {
                setkey(geo, node, i, bkey(geo, node, i - 1));
                setval(geo, node, i, bval(geo, node, i - 1));
            }
            setkey(geo, node, pos, key);
            setval(geo, node, pos, val);
            return 0;
        }

        // Full: the larger half moves to a new node, which the level above
        // learns about first so a failure leaves this node untouched.
        unsigned long *fresh = node_alloc(head, gfp);
        if (!fresh)
            return -ENOMEM;
        unsigned long split_key[MAX_KEYLEN];
        longcpy(split_key, bkey(geo, node, fill / 2 - 1), geo->keylen);
        int err = btree_insert_level(head, geo, split_key, fresh, level + 1, gfp);
        if (err) {
            node_free(head, fresh);
            return err;
        }
        int i;
        for (i = 0; i < fill / 2; i++) {
            setkey(geo, fresh, i, bkey(geo, node, i));
            setval(geo, fresh, i, bval(geo, node, i));
            setkey(geo, node, i, bkey(geo, node, i + fill / 2));
            setval(geo, node, i, bval(geo, node, i + fill / 2));
            clearpair(geo, node, i + fill / 2);
        }
        if (fill & 1) {
            setkey(geo, node, i, bkey(geo, node, fill - 1));
            setval(geo, node, i, bval(geo, node, fill - 1));
            clearpair(geo, node, fill - 1);
        }
    }
}

void *btree_remove_level(struct btree_head *head, geo_t *geo, const unsigned long *key, int level);

// Appends right's pairs to left (which holds the larger keys) and drops right.
void merge(struct btree_head *head, geo_t *geo, int level, unsigned long *left, int lfill,
           unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
    for (int i = 0; i < rfill; i++) {
        setkey(geo, left, lfill + i, bkey(geo, right, i));
        setval(geo, left, lfill + i, bval(geo, right, i));
    }
    // The parent's pair for the right node (keyed by the merged node's
    // smallest key) now leads to the left node; the left pair goes.
    setval(geo, parent, lpos, right);
    setval(geo, parent, lpos + 1, left);
    unsigned long gone[MAX_KEYLEN];
    longcpy(gone, bkey(geo, parent, lpos), geo->keylen);
    btree_remove_level(head, geo, gone, level + 1);
    node_free(head, right);
}

void rebalance(struct btree_head *head, geo_t *geo, const unsigned long *key, int level,
               unsigned long *child, int fill)
{
    if (fill == 0) {
        // Nothing is ever borrowed from neighbours, so a node can empty out.
        btree_remove_level(head, geo, key, level + 1);
        node_free(head, child);
        return;
    }

    unsigned long *parent = find_level(head, geo, key, level + 1);
    int i = getpos(geo, parent, key);
    if (bchild(geo, parent, i) != child)
        return; // cannot happen while the tree is sound

    if (i > 0) {
        unsigned long *left = bchild(geo, parent, i - 1);
        int no_left = getfill(geo, left, 0);
        if (fill + no_left <= geo->no_pairs) {
            merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
            return;
        }
    }
    if (i + 1 < getfill(geo, parent, i)) {
        unsigned long *right = bchild(geo, parent, i + 1);
        int no_right = getfill(geo, right, 0);
        if (fill + no_right <= geo->no_pairs) {
            merge(head, geo, level, child, fill, right, no_right, parent, i);
            return;
        }
    }
    // Neither neighbour has room: stay underfull.
}

void *btree_remove_level(struct btree_head *head, geo_t *geo, const unsigned long *key, int level)
{
    if (level > head->height) {
        // The recursion passed the root: the tree is gone.
        head->height = 0;
        head->node = nullptr;
        return nullptr;
    }

    unsigned long *node = find_level(head, geo, key, level);
    int pos = getpos(geo, node, key);
    int fill = getfill(geo, node, pos);
    if (level == 1 && (pos == fill || keycmp(geo, node, pos, key) != 0))
        return nullptr;
    void *ret = bval(geo, node, pos);

    for (int i = pos; i < fill - 1; i++) {
        setkey(geo, node, i, bkey(geo, node, i + 1));
        setval(geo, node, i, bval(geo, node, i + 1));
    }
    clearpair(geo, node, fill - 1);

    if (fill - 1 < geo->no_pairs / 2) {
        if (level < head->height)
            rebalance(head, geo, key, level, node, fill - 1);
        else if (fill - 1 == 1)
            btree_shrink(head, geo);
    }
    return ret;
}

size_t for_each_entry(struct btree_head *head, geo_t *geo, unsigned long *node,
                      unsigned long opaque, btree_visitor_fn func, void *func2, bool reap,
                      int height, size_t count)
{
    for (int i = 0; i < geo->no_pairs; i++) {
        void *child = bval(geo, node, i);
        if (!child)
            break;
        if (height > 1)
            count = for_each_entry(head, geo, static_cast<unsigned long *>(child), opaque, func,
                                   func2, reap, height - 1, count);
        else if (func2)
            func(child, opaque, bkey(geo, node, i), count++, func2);
        else
            count++;
    }
    if (reap)
        node_free(head, node);
    return count;
}

} // namespace

extern "C" {

void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
    init_head(head);
    head->mempool = mempool;
}

int btree_init(struct btree_head *head)
{
    init_head(head);
    head->mempool = btree_cache_ready() ? mempool_create(0, btree_alloc, btree_free, nullptr) : nullptr;
    return head->mempool ? 0 : -ENOMEM;
}

void btree_destroy(struct btree_head *head)
{
    if (head->mempool) {
        mempool_free(head->node, head->mempool);
        mempool_destroy(head->mempool);
    }
    init_head(head);
    head->mempool = nullptr;
}

void *btree_lookup(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
    int height = head->height;
    unsigned long *node = head->node;
    if (height == 0)
        return nullptr;

    for (; height > 1; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs)
            return nullptr;
        node = bchild(geo, node, i);
        if (!node)
            return nullptr;
    }
    // Only used pairs count: an unused one holds key 0 too.
    for (int i = 0; i < geo->no_pairs && bval(geo, node, i); i++)
        if (keycmp(geo, node, i, key) == 0)
            return bval(geo, node, i);
    return nullptr;
}

int btree_update(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
                 void *val)
{
    int height = head->height;
    unsigned long *node = head->node;
    if (height == 0)
        return -ENOENT;

    for (; height > 1; height--) {
        int i = getpos(geo, node, key);
        if (i == geo->no_pairs)
            return -ENOENT;
        node = bchild(geo, node, i);
        if (!node)
            return -ENOENT;
    }
    for (int i = 0; i < geo->no_pairs && bval(geo, node, i); i++) {
        if (keycmp(geo, node, i, key) == 0) {
            setval(geo, node, i, val);
            return 0;
        }
    }
    return -ENOENT;
}

int btree_insert(struct btree_head *head, const struct btree_geo *geo, unsigned long *key,
                 void *val, gfp_t gfp)
{
    // A null value would read as an unused pair.
    BUG_ON(!val);
    return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
    if (head->height == 0)
        return nullptr;
    return btree_remove_level(head, geo, key, 1);
}

void *btree_last(struct btree_head *head, const struct btree_geo *geo, unsigned long *key)
{
    int height = head->height;
    unsigned long *node = head->node;
    if (height == 0)
        return nullptr;
    for (; height > 1; height--)
        node = bchild(geo, node, 0);
    longcpy(key, bkey(geo, node, 0), geo->keylen);
    return bval(geo, node, 0);
}

void *btree_get_prev(struct btree_head *head, const struct btree_geo *geo, unsigned long *__key)
{
    if (keyzero(geo, __key) || head->height == 0)
        return nullptr;

    unsigned long key[MAX_KEYLEN];
    longcpy(key, __key, geo->keylen);
    for (;;) {
        dec_key(geo, key);
        const unsigned long *retry_key = nullptr;
        unsigned long *node = head->node;
        int height;
        for (height = head->height; height > 1; height--) {
            int i = getpos(geo, node, key);
            if (i == geo->no_pairs)
                break;
            unsigned long *parent = node;
            node = bchild(geo, node, i);
            if (!node)
                break;
            retry_key = bkey(geo, parent, i);
        }
        if (height == 1) {
            int i = getpos(geo, node, key);
            if (i < geo->no_pairs && bval(geo, node, i)) {
                longcpy(__key, bkey(geo, node, i), geo->keylen);
                return bval(geo, node, i);
            }
        }
        // Nothing at or below key under the last inner pair taken: the
        // answer lies below that pair's key.  An inner key of zero has
        // nothing below it (decrementing it would wrap to the largest key).
        if (!retry_key || keyzero(geo, retry_key))
            return nullptr;
        longcpy(key, retry_key, geo->keylen);
    }
}

int btree_merge(struct btree_head *target, struct btree_head *victim,
                const struct btree_geo *geo, gfp_t gfp)
{
    if (target == victim) {
        pr_warn("btree: merging a tree into itself\n");
        return -EINVAL;
    }
    if (!victim->node)
        return 0;
    if (!target->node) {
        // An empty target just takes over the victim's nodes.
        target->node = victim->node;
        target->height = victim->height;
        init_head(victim);
        return 0;
    }

    unsigned long key[MAX_KEYLEN];
    for (;;) {
        void *val = btree_last(victim, geo, key);
        if (!val)
            break;
        int err = btree_insert(target, geo, key, val, gfp);
        if (err)
            return err;
        btree_remove(victim, geo, key);
    }
    return 0;
}

size_t btree_visitor(struct btree_head *head, const struct btree_geo *geo, unsigned long opaque,
                     btree_visitor_fn func, void *func2)
{
    if (!head->node)
        return 0;
    return for_each_entry(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

size_t btree_grim_visitor(struct btree_head *head, const struct btree_geo *geo,
                          unsigned long opaque, btree_visitor_fn func, void *func2)
{
    size_t count = 0;
    if (head->node)
        count = for_each_entry(head, geo, head->node, opaque, func, func2, true, head->height, 0);
    init_head(head);
    return count;
}

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<visitorl_t>(func2)(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<visitor32_t>(func2)(elem, opaque, static_cast<u32>(*key), index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<visitor64_t>(func2)(elem, opaque, btree_keys::join64(key), index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
    reinterpret_cast<visitor128_t>(func2)(elem, opaque, btree_keys::join64(key),
                                          btree_keys::join64(key + 2), index);
}

} // extern "C"
