// The radix tree (see include/tovix/radix-tree.h).
//
// Shape: the root holds either nothing, one item for index 0 (height 0), or
// a node pointer with bit 0 set.  Inner nodes hold plain child pointers,
// leaves hold the items.  Every node knows its parent and, in `path`, its
// height and its slot in the parent, so changes can climb back up without
// a recorded path.  A node's tag map has bit i set when slot i holds a
// tagged item or leads to one; the root's flags in gfp_mask do the same for
// the top.
#include <tovix/radix-tree.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

constexpr unsigned int ROOT_TAG_SHIFT = 25; // root tag flags: gfp_mask bits 25-27
constexpr gfp_t ROOT_GFP_MASK = (1u << ROOT_TAG_SHIFT) - 1;

// Largest index a tree of each height can hold; filled by radix_tree_init.
u32 height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

// ---- The node cache, "radix_tree_node": its objects are kept zeroed
// (the constructor zeroes a new slab's nodes; a node is cleared again
// before it goes back).
struct kmem_cache *radix_tree_node_cachep;

void radix_tree_node_ctor(void *arg)
{
    auto *node = static_cast<radix_tree_node *>(arg);
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

radix_tree_node *node_cache_alloc(gfp_t gfp)
{
    return static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
}

void node_cache_free(radix_tree_node *node) { kmem_cache_free(radix_tree_node_cachep, node); }

// ---- Pointer marks, heights and tags.

inline bool is_indirect(const void *p) { return (uintptr_t)p & RADIX_TREE_INDIRECT_PTR; }
inline void *ptr_to_indirect(void *p) { return (void *)((uintptr_t)p | RADIX_TREE_INDIRECT_PTR); }
inline radix_tree_node *indirect_to_ptr(void *p)
{
    return (radix_tree_node *)((uintptr_t)p & ~(uintptr_t)RADIX_TREE_INDIRECT_PTR);
}

inline unsigned int node_height(const radix_tree_node *node) { return node->path & RADIX_TREE_HEIGHT_MASK; }
inline unsigned int node_offset(const radix_tree_node *node) { return node->path >> RADIX_TREE_HEIGHT_SHIFT; }
inline u32 maxindex(unsigned int height) { return height_to_maxindex[height]; }
// Shift that brings a node's slot digit to the bottom.
inline unsigned int level_shift(unsigned int height) { return (height - 1) * RADIX_TREE_MAP_SHIFT; }
inline unsigned int digit(u32 index, unsigned int shift) { return (index >> shift) & RADIX_TREE_MAP_MASK; }

inline void tag_set(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __set_bit(offset, node->tags[tag]);
}
inline void tag_clear(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    __clear_bit(offset, node->tags[tag]);
}
inline bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    return test_bit(offset, node->tags[tag]);
}
inline bool any_tag_set(const radix_tree_node *node, unsigned int tag)
{
    for (unsigned int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
        if (node->tags[tag][i])
            return true;
    return false;
}
// First tagged slot at or after offset, or RADIX_TREE_MAP_SIZE.
inline unsigned int next_tagged(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    for (; offset < RADIX_TREE_MAP_SIZE; offset++)
        if (tag_get(node, tag, offset))
            break;
    return offset;
}

inline bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
    return root->gfp_mask & (1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_set(radix_tree_root *root, unsigned int tag)
{
    root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT);
}
inline void root_tag_clear(radix_tree_root *root, unsigned int tag)
{
    root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(radix_tree_root *root) { root->gfp_mask &= ROOT_GFP_MASK; }

// ---- Node life cycle.

radix_tree_node *node_alloc(radix_tree_root *root)
{
    gfp_t gfp = root->gfp_mask & ROOT_GFP_MASK;
    radix_tree_node *node = nullptr;

    // A caller that cannot sleep is expected to have preloaded; interrupt
    // handlers have no claim on a reserve they did not fill.
    if (!(gfp & GFP_MAY_WAIT) && !in_interrupt()) {
        struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr) {
            node = rtp->nodes[rtp->nr - 1];
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    if (!node)
        node = node_cache_alloc(gfp);
    BUG_ON(is_indirect(node)); // the allocator handed out a misaligned node
    return node;
}

void node_rcu_free(callback_head *head)
{
    radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
    // What a retired node can still hold: the slot-0 child moved up by a
    // shrink and its tag bits.  The cache keeps only zeroed nodes.
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        node->tags[tag][0] = 0;
    node->slots[0] = nullptr;
    node->count = 0;
    node_cache_free(node);
}

// Readers may still be walking the node.
void node_free(radix_tree_node *node) { call_rcu(&node->rcu_head, node_rcu_free); }

int fill_preloads(gfp_t gfp)
{
    preempt_disable();
    struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < (int)ARRAY_SIZE(rtp->nodes)) {
        preempt_enable();
        radix_tree_node *node = node_cache_alloc(gfp);
        if (!node)
            return -ENOMEM;
        preempt_disable();
        // We may have moved to another CPU, whose reserve may be full.
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
            rtp->nodes[rtp->nr++] = node;
        else
            node_cache_free(node);
    }
    return 0;
}

// ---- Growing and shrinking at the top.

// Adds levels above the root until index fits.
int extend(radix_tree_root *root, u32 index)
{
    unsigned int height = root->height + 1;
    while (index > maxindex(height))
        height++;

    if (!root->rnode) {
        root->height = height;
        return 0;
    }
    do {
        unsigned int new_height = root->height + 1;
        radix_tree_node *node = node_alloc(root);
        if (!node)
            return -ENOMEM;
        // The old root becomes slot 0 and brings its tags along.
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);
        node->path = new_height;
        node->count = 1;
        node->parent = nullptr;
        void *old = root->rnode;
        if (new_height > 1) {
            radix_tree_node *child = indirect_to_ptr(old);
            child->parent = node;
            old = child;
        }
        node->slots[0] = old;
        rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(node));
        root->height = new_height;
    } while (height > root->height);
    return 0;
}

// While the top node holds only its slot 0, let that child be the root.
bool shrink(radix_tree_root *root)
{
    bool shrunk = false;
    while (root->height > 0) {
        radix_tree_node *top = indirect_to_ptr(root->rnode);
        if (top->count != 1 || !top->slots[0])
            break;
        void *child = top->slots[0];
        if (root->height > 1) {
            static_cast<radix_tree_node *>(child)->parent = nullptr;
            child = ptr_to_indirect(child);
        }
        rcu_assign_pointer(root->rnode, (radix_tree_node *)child);
        root->height--;
        // A reader still holding the old slot 0 of a leaf now finds the
        // node mark on it and repeats its lookup from the new root.
        if (root->height == 0)
            RCU_INIT_POINTER(top->slots[0], ptr_to_indirect(top->slots[0]));
        node_free(top);
        shrunk = true;
    }
    return shrunk;
}

// ---- Walks.

// Advances to the next leaf that may hold item at or after `index` and
// compares its slots.  Returns where the next pass starts (0 after the last
// index or once found).
u32 locate_in(radix_tree_node *node, void *item, u32 index, u32 *found)
{
    unsigned int height = node_height(node);
    unsigned int shift = level_shift(height);

    for (; height > 1; height--, shift -= RADIX_TREE_MAP_SHIFT) {
        unsigned int offset = digit(index, shift);
        while (!rcu_dereference_raw(node->slots[offset])) {
            // Nothing below this slot: on to the start of the next span.
            u64 next = ((u64)index & ~(((u64)1 << shift) - 1)) + ((u64)1 << shift);
            if (next > 0xffffffffull)
                return 0;
            index = (u32)next;
            if (++offset == RADIX_TREE_MAP_SIZE)
                return index; // the next pass starts from the root again
        }
        node = rcu_dereference_raw(((radix_tree_node **)node->slots)[offset]);
        if (!node)
            return index;
    }
    u32 base = index & ~RADIX_TREE_MAP_MASK;
    for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        if (rcu_dereference_raw(node->slots[i]) == item) {
            *found = base + i;
            return 0;
        }
    }
    return base + RADIX_TREE_MAP_SIZE; // 0 after the last leaf
}

// A CPU that is gone leaves its reserve to the cache.
int radix_tree_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, (unsigned int)(long)hcpu);
        while (rtp->nr) {
            node_cache_free(rtp->nodes[rtp->nr - 1]);
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    return NOTIFY_OK;
}

struct notifier_block radix_tree_nb = {.notifier_call = radix_tree_callback, .next = nullptr, .priority = 0};

// Yield between the passes of a long scan.
void locate_resched(void)
{
#ifndef TOVIX_HOST
    cond_resched();
#endif
}

} // namespace

extern "C" {

void radix_tree_init(void)
{
    for (unsigned int height = 0; height <= RADIX_TREE_MAX_PATH; height++) {
        unsigned int bits = height * RADIX_TREE_MAP_SHIFT;
        height_to_maxindex[height] = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    }
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC_ON_FAILURE | SLAB_RECLAIMABLE, radix_tree_node_ctor);
    register_cpu_notifier(&radix_tree_nb);
}

int radix_tree_preload(gfp_t gfp_mask)
{
    // Only a sleeping allocation can promise the reserve.
    WARN_ONCE(!(gfp_mask & GFP_MAY_WAIT), "radix_tree_preload: allocation mask %#x cannot sleep\n", gfp_mask);
    return fill_preloads(gfp_mask);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    if (gfp_mask & GFP_MAY_WAIT)
        return fill_preloads(gfp_mask);
    preempt_disable();
    return 0;
}

int __radix_tree_create(struct radix_tree_root *root, u32 index,
                        struct radix_tree_node **nodep, void ***slotp)
{
    if (index > maxindex(root->height)) {
        int err = extend(root, index);
        if (err)
            return err;
    }

    unsigned int height = root->height;
    unsigned int shift = height ? level_shift(height) : 0;
    radix_tree_node *node = nullptr;
    unsigned int offset = 0;
    void **slot = (void **)&root->rnode;
    void *child = indirect_to_ptr(root->rnode);

    while (height > 0) {
        if (!child) {
            radix_tree_node *fresh = node_alloc(root);
            if (!fresh) {
                // Take back what this call built: no empty node stays
                // behind for nobody to free.
                if (node && !node->count)
                    __radix_tree_delete_node(root, node);
                else if (!root->rnode)
                    root->height = 0;
                return -ENOMEM;
            }
            fresh->path = height;
            fresh->parent = node;
            if (node) {
                fresh->path |= offset << RADIX_TREE_HEIGHT_SHIFT;
                rcu_assign_pointer(*slot, (void *)fresh);
                node->count++;
            } else {
                rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(fresh));
            }
            child = fresh;
        }
        node = static_cast<radix_tree_node *>(child);
        offset = digit(index, shift);
        slot = &node->slots[offset];
        child = *slot;
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }

    if (nodep)
        *nodep = node;
    if (slotp)
        *slotp = slot;
    return 0;
}

int radix_tree_insert(struct radix_tree_root *root, u32 index, void *item)
{
    BUG_ON(is_indirect(item)); // bit 0 is the node mark: such an item cannot be stored

    radix_tree_node *node;
    void **slot;
    int err = __radix_tree_create(root, index, &node, &slot);
    if (err)
        return err;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);

    // An empty slot never carries tags 0 or 1; if it does, the maps are corrupt.
    if (node) {
        unsigned int offset = index & RADIX_TREE_MAP_MASK;
        node->count++;
        BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset)); // tag maps out of step with the slots
    } else {
        BUG_ON(root_tag_get(root, 0) || root_tag_get(root, 1)); // root flags out of step with the empty root
    }
    return 0;
}

void *__radix_tree_lookup(struct radix_tree_root *root, u32 index,
                          struct radix_tree_node **nodep, void ***slotp)
{
    void *top = rcu_dereference_raw(root->rnode);
    if (!top)
        return nullptr;
    if (!is_indirect(top)) {
        if (index)
            return nullptr;
        if (nodep)
            *nodep = nullptr;
        if (slotp)
            *slotp = (void **)&root->rnode;
        return top;
    }

    radix_tree_node *node = indirect_to_ptr(top);
    // The node's own height: the root's may already be changing.
    unsigned int height = node_height(node);
    if (index > maxindex(height))
        return nullptr;

    unsigned int shift = level_shift(height);
    radix_tree_node *parent;
    void **slot;
    void *entry;
    for (;;) {
        parent = node;
        slot = &node->slots[digit(index, shift)];
        entry = rcu_dereference_raw(*slot);
        if (!entry)
            return nullptr;
        if (--height == 0)
            break;
        node = static_cast<radix_tree_node *>(entry);
        shift -= RADIX_TREE_MAP_SHIFT;
    }
    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return entry;
}

void **radix_tree_lookup_slot(struct radix_tree_root *root, u32 index)
{
    void **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void *radix_tree_lookup(struct radix_tree_root *root, u32 index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void *radix_tree_tag_set(struct radix_tree_root *root, u32 index, unsigned int tag)
{
    unsigned int height = root->height;
    BUG_ON(index > maxindex(height)); // tagging an index the tree cannot hold

    void *slot = indirect_to_ptr(root->rnode);
    unsigned int shift = height ? level_shift(height) : 0;
    for (; height > 0; height--, shift -= RADIX_TREE_MAP_SHIFT) {
        radix_tree_node *node = static_cast<radix_tree_node *>(slot);
        unsigned int offset = digit(index, shift);
        if (!tag_get(node, tag, offset))
            tag_set(node, tag, offset);
        slot = node->slots[offset];
        BUG_ON(!slot); // tagging an item that is not there
    }
    BUG_ON(!slot); // tagging an item that is not there
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return slot;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, u32 index, unsigned int tag)
{
    unsigned int height = root->height;
    if (index > maxindex(height))
        return nullptr;

    radix_tree_node *node = nullptr;
    unsigned int offset = 0;
    void *slot = indirect_to_ptr(root->rnode);
    unsigned int shift = height ? level_shift(height) : 0;
    for (; height > 0; height--, shift -= RADIX_TREE_MAP_SHIFT) {
        if (!slot)
            return nullptr;
        node = static_cast<radix_tree_node *>(slot);
        offset = digit(index, shift);
        slot = node->slots[offset];
    }
    if (!slot)
        return nullptr;

    // Bottom-up: an ancestor keeps its bit while any other slot below it
    // is still tagged.
    while (node) {
        if (!tag_get(node, tag, offset))
            return slot;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return slot;
        offset = node_offset(node);
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
    return slot;
}

int radix_tree_tag_get(struct radix_tree_root *root, u32 index, unsigned int tag)
{
    if (!root_tag_get(root, tag))
        return 0;
    void *top = rcu_dereference_raw(root->rnode);
    if (!top)
        return 0;
    if (!is_indirect(top))
        return index == 0;

    radix_tree_node *node = indirect_to_ptr(top);
    unsigned int height = node_height(node);
    if (index > maxindex(height))
        return 0;
    unsigned int shift = level_shift(height);
    for (;;) {
        unsigned int offset = digit(index, shift);
        if (!tag_get(node, tag, offset))
            return 0;
        if (height-- == 1)
            return 1;
        node = rcu_dereference_raw(((radix_tree_node **)node->slots)[offset]);
        if (!node)
            return 0;
        shift -= RADIX_TREE_MAP_SHIFT;
    }
}

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
    return root_tag_get(root, tag);
}

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
    bool deleted = false;
    do {
        if (node->count) {
            if (node == indirect_to_ptr(root->rnode))
                deleted |= shrink(root);
            return deleted;
        }
        radix_tree_node *parent = node->parent;
        if (parent) {
            parent->slots[node_offset(node)] = nullptr;
            parent->count--;
        } else {
            root_tag_clear_all(root);
            root->height = 0;
            root->rnode = nullptr;
        }
        node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

void *radix_tree_delete_item(struct radix_tree_root *root, u32 index, void *item)
{
    radix_tree_node *node;
    void **slot;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!entry)
        return nullptr;
    if (item && entry != item)
        return nullptr;

    if (!node) {
        root_tag_clear_all(root);
        root->rnode = nullptr;
        return entry;
    }

    unsigned int offset = index & RADIX_TREE_MAP_MASK;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(node, tag, offset))
            radix_tree_tag_clear(root, index, tag);
    node->slots[offset] = nullptr;
    node->count--;
    __radix_tree_delete_node(root, node);
    return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, u32 index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, u32 *first_indexp,
                                             u32 last_index, unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag)
{
    unsigned int height = root->height;
    if (last_index > maxindex(height))
        last_index = maxindex(height);
    if (*first_indexp > last_index || !nr_to_tag)
        return 0;
    if (!root_tag_get(root, iftag)) {
        *first_indexp = last_index + 1;
        return 0;
    }
    if (height == 0) {
        *first_indexp = last_index + 1;
        root_tag_set(root, settag);
        return 1;
    }

    unsigned long tagged = 0;
    u32 index = *first_indexp;
    unsigned int shift = level_shift(height);
    radix_tree_node *node = indirect_to_ptr(root->rnode);
    for (;;) {
        unsigned int offset = digit(index, shift);
        void *slot = node->slots[offset];
        if (slot && tag_get(node, iftag, offset)) {
            if (shift) {
                node = static_cast<radix_tree_node *>(slot);
                shift -= RADIX_TREE_MAP_SHIFT;
                continue;
            }
            // An item: tag it, then its ancestors up to the first that
            // already carries the tag.
            tagged++;
            tag_set(node, settag, offset);
            for (radix_tree_node *n = node; n->parent; n = n->parent) {
                if (tag_get(n->parent, settag, node_offset(n)))
                    break;
                tag_set(n->parent, settag, node_offset(n));
            }
        }

        // The next slot at this level.
        u64 next = (((u64)index >> shift) + 1) << shift;
        if (next > 0xffffffffull) {
            index = 0; // wrapped past the last index
            break;
        }
        index = (u32)next;
        if (index > last_index || tagged >= nr_to_tag)
            break;
        // Climb out of every node this step finished.  The top never
        // finishes: last_index lies inside it.
        while (digit(index, shift) == 0) {
            node = node->parent;
            shift += RADIX_TREE_MAP_SHIFT;
        }
    }
    if (tagged)
        root_tag_set(root, settag);
    *first_indexp = index;
    return tagged;
}

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                             unsigned int flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;

    if (tagged && !root_tag_get(root, tag))
        return nullptr;
    u32 index = iter->next_index;
    if (!index && iter->index)
        return nullptr; // the previous chunk ended the index space

    void *top = rcu_dereference_raw(root->rnode);
    if (!is_indirect(top)) {
        if (top && !index) {
            iter->index = 0;
            iter->next_index = 1;
            iter->tags = 1;
            return (void **)&root->rnode;
        }
        return nullptr;
    }
    radix_tree_node *rnode = indirect_to_ptr(top);

restart:
    unsigned int shift = level_shift(node_height(rnode));
    unsigned int offset = index >> shift;
    if (offset >= RADIX_TREE_MAP_SIZE)
        return nullptr;

    radix_tree_node *node = rnode;
    for (;;) {
        bool hole = tagged ? !tag_get(node, tag, offset) : !rcu_dereference_raw(node->slots[offset]);
        if (hole) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (tagged) {
                offset = next_tagged(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (rcu_dereference_raw(node->slots[offset]))
                        break;
            }
            // Keep the digits above this node, start at the slot found.
            u64 span = (u64)RADIX_TREE_MAP_SIZE << shift;
            u64 next = ((u64)index & ~(span - 1)) + ((u64)offset << shift);
            if (next > 0xffffffffull)
                return nullptr;
            index = (u32)next;
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
        }
        if (!shift)
            break;
        node = rcu_dereference_raw(((radix_tree_node **)node->slots)[offset]);
        if (!node)
            goto restart;
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = digit(index, shift);
    }

    iter->index = index;
    iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;
    if (tagged) {
        unsigned int word = offset / 32, bit = offset % 32;
        iter->tags = node->tags[tag][word] >> bit;
        if (word < RADIX_TREE_TAG_LONGS - 1) {
            // The tags word holds 32 slots: cut the chunk to that.
            if (bit)
                iter->tags |= node->tags[tag][word + 1] << (32 - bit);
            iter->next_index = index + 32;
        }
    }
    return &node->slots[offset];
}

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    u32 first_index, unsigned int max_items)
{
    if (!max_items)
        return 0;
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                         u32 *indices, u32 first_index, unsigned int max_items)
{
    if (!max_items)
        return 0;
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = slot;
        if (indices)
            indices[ret] = iter.index;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        u32 first_index, unsigned int max_items,
                                        unsigned int tag)
{
    if (!max_items)
        return 0;
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = indirect_to_ptr(rcu_dereference_raw(*slot));
        if (!results[ret])
            continue;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
                                             u32 first_index, unsigned int max_items,
                                             unsigned int tag)
{
    if (!max_items)
        return 0;
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

u32 radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
    u32 found = ~0u;
    u32 index = 0;
    do {
        rcu_read_lock();
        void *top = rcu_dereference_raw(root->rnode);
        if (!is_indirect(top)) {
            rcu_read_unlock();
            if (top && top == item)
                found = 0;
            break;
        }
        radix_tree_node *node = indirect_to_ptr(top);
        u32 max = maxindex(node_height(node));
        if (index > max) {
            rcu_read_unlock();
            break;
        }
        index = locate_in(node, item, index, &found);
        rcu_read_unlock();
        locate_resched();
    } while (found == ~0u && index != 0);
    return found;
}

} // extern "C"
