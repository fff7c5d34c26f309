// Associative arrays: the walk readers and writers share, edit preparation
// (the only place that allocates), the edit script and its deferred frees,
// and garbage collection by copying.
//
// Every writer entry runs under the user's lock.  No code here takes a
// lock or sleeps except through the allocations of preparation; the edit
// script only stores pointers and counts.  The tree a writer prepares
// against is the one it applies to: nothing else changes it in between.
//
// A position in the tree (the root, a node's slot, a shortcut's next_node)
// works at a level: the root at 0, a slot of a node working at L at L + 4.
// A shortcut placed at level P compares the key words from P's word up to
// its skip_to_level; the bits below P in that word are the path's own, so
// the comparison may start at the word's first bit.
#include <tovix/assoc_array_priv.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kernel.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include <climits>

namespace {

constexpr u8 SEGMENT_META = 0xff;

int level_of_bit(int bit) { return bit & ~ASSOC_ARRAY_LEVEL_STEP_MASK; }

int slot_at(unsigned long chunk, int level)
{
    return int((u32(chunk) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

int key_words(int skip_to_level) { return (skip_to_level + ASSOC_ARRAY_KEY_CHUNK_MASK) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT; }

// The bits of a key word below skip_to_level (all of them for a word that
// ends before it).
u32 word_mask(int word, int skip_to_level)
{
    int end = skip_to_level - word * ASSOC_ARRAY_KEY_CHUNK_SIZE;
    return end >= ASSOC_ARRAY_KEY_CHUNK_SIZE ? ~u32(0) : (u32(1) << end) - 1;
}

void *meta_address(const assoc_array_ptr *p) { return (void *)((unsigned long)p & ~ASSOC_ARRAY_PTR_TAG_MASK); }

assoc_array_node *new_node() { return (assoc_array_node *)kzalloc(sizeof(assoc_array_node), GFP_KERNEL_CTX); }

assoc_array_shortcut *new_shortcut(int skip_to_level)
{
    size_t size = sizeof(assoc_array_shortcut) + key_words(skip_to_level) * sizeof(unsigned long);
    auto *sc = (assoc_array_shortcut *)kzalloc(size, GFP_KERNEL_CTX);
    if (sc)
        sc->skip_to_level = skip_to_level;
    return sc;
}

// Where the record whose parent is back_pointer (at parent_slot) hangs.
assoc_array_ptr **hanging_place(assoc_array *array, assoc_array_ptr *back_pointer, int parent_slot)
{
    if (!back_pointer)
        return &array->root;
    if (assoc_array_ptr_is_shortcut(back_pointer))
        return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
    return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

// The node above a node, passing over a shortcut; NULL at the top.
assoc_array_node *parent_node(const assoc_array_node *node)
{
    assoc_array_ptr *up = node->back_pointer;
    if (up && assoc_array_ptr_is_shortcut(up))
        up = assoc_array_ptr_to_shortcut(up)->back_pointer;
    return up ? assoc_array_ptr_to_node(up) : nullptr;
}

bool node_has_meta(const assoc_array_node *node)
{
    for (assoc_array_ptr *ptr : node->slots)
        if (ptr && assoc_array_ptr_is_meta(ptr))
            return true;
    return false;
}

// ---------------------------------------------------------------- readers

// Calls iterator on every object below root: a node's leaves first, then
// its metadata in slot order; the climb back ends at stop, root's parent.
// Under RCU the tree may change during the walk, which may then see an
// object twice or miss one; every pointer it follows stays valid until
// the grace period ends, and each climb reads a back pointer before the
// parent slot that goes with it (the edit script stores them the other
// way round).
int iterate_subtree(const assoc_array_ptr *root, const assoc_array_ptr *stop,
                    int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
    const assoc_array_ptr *cursor = root;
    const assoc_array_node *node;
    int slot;

begin_node:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = rcu_dereference(assoc_array_ptr_to_shortcut(cursor)->next_node);
    node = assoc_array_ptr_to_node(cursor);
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
            if (ret)
                return ret;
        }
    }
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }

    {
        const assoc_array_ptr *up = rcu_dereference(node->back_pointer);
        slot = READ_ONCE(node->parent_slot);
        if (up == stop)
            return 0;
        if (assoc_array_ptr_is_shortcut(up)) {
            const assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(up);
            up = rcu_dereference(sc->back_pointer);
            slot = READ_ONCE(sc->parent_slot);
            if (up == stop)
                return 0;
        }
        node = assoc_array_ptr_to_node(up);
        slot++;
        goto continue_node;
    }
}

enum walk_status { walk_empty, walk_found_terminal_node, walk_found_wrong_shortcut };

struct walk_result {
    struct {
        assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_array_shortcut *shortcut;
        int level;     // where the shortcut is placed
        int sc_level;  // the first bit of the word that differs
        u32 sc_segments;
        u32 dissimilarity;
    } wrong_shortcut;
};

// Follows the key down to the node its walk ends in, or to the shortcut it
// leaves.
walk_status walk(const assoc_array *array, const assoc_array_ops *ops, const void *index_key, walk_result *result)
{
    assoc_array_ptr *cursor = rcu_dereference(array->root);
    if (!cursor)
        return walk_empty;
    int level = 0;
    for (;;) {
        if (assoc_array_ptr_is_shortcut(cursor)) {
            assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
            int skip = sc->skip_to_level;
            BUG_ON(level > skip);
            for (int word = level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT; word * ASSOC_ARRAY_KEY_CHUNK_SIZE < skip; word++) {
                u32 key = u32(ops->get_key_chunk(index_key, word * ASSOC_ARRAY_KEY_CHUNK_SIZE));
                u32 dissimilarity = (key ^ u32(sc->index_key[word])) & word_mask(word, skip);
                if (dissimilarity) {
                    result->wrong_shortcut.shortcut = sc;
                    result->wrong_shortcut.level = level;
                    result->wrong_shortcut.sc_level = word * ASSOC_ARRAY_KEY_CHUNK_SIZE;
                    result->wrong_shortcut.sc_segments = key;
                    result->wrong_shortcut.dissimilarity = dissimilarity;
                    return walk_found_wrong_shortcut;
                }
            }
            cursor = rcu_dereference(sc->next_node);
            level = skip;
        }
        assoc_array_node *node = assoc_array_ptr_to_node(cursor);
        int slot = slot_at(ops->get_key_chunk(index_key, level), level);
        assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return walk_found_terminal_node;
        }
        cursor = ptr;
        level += ASSOC_ARRAY_LEVEL_STEP;
    }
}

// The slot of a leaf in node with that key, or -1; the leaf as it was
// read through *leaf.
int find_leaf(const assoc_array_node *node, const assoc_array_ops *ops, const void *index_key,
              assoc_array_ptr **leaf = nullptr)
{
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = rcu_dereference(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            if (leaf)
                *leaf = ptr;
            return slot;
        }
    }
    return -1;
}

// ---------------------------------------------------------------- destruction

// Frees every node and shortcut below root (whose back pointer is NULL)
// and, with ops, every object.  The walk checks each record's links
// against the way it came.
void destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
    if (!root)
        return;
    assoc_array_ptr *cursor = root, *parent = nullptr;
    assoc_array_node *node;
    int slot = 0;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(sc->back_pointer != parent);
        BUG_ON(parent && sc->parent_slot != slot);
        parent = cursor;
        cursor = sc->next_node;
        BUG_ON(!cursor || !assoc_array_ptr_is_node(cursor));
    }
    node = assoc_array_ptr_to_node(cursor);
    BUG_ON(node->back_pointer != parent);
    BUG_ON(parent && assoc_array_ptr_is_node(parent) && node->parent_slot != slot);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            parent = assoc_array_node_to_ptr(node);
            cursor = ptr;
            goto descend;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }

    {
        assoc_array_ptr *freed = assoc_array_node_to_ptr(node);
        assoc_array_ptr *up = node->back_pointer;
        slot = node->parent_slot;
        kfree(node);
        if (!up)
            return;
        if (assoc_array_ptr_is_shortcut(up)) {
            assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(up);
            BUG_ON(sc->next_node != freed);
            freed = up;
            up = sc->back_pointer;
            slot = sc->parent_slot;
            kfree(sc);
            if (!up)
                return;
        }
        node = assoc_array_ptr_to_node(up);
        BUG_ON(node->slots[slot] != freed);
        slot++;
        goto continue_node;
    }
}

// What an applied edit leaves for after the grace period.
void edit_rcu_cleanup(struct rcu_head *head)
{
    auto *edit = container_of(head, struct assoc_array_edit, rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr *meta : edit->excised_meta)
        if (meta)
            kfree(meta_address(meta));
    if (assoc_array_ptr *top = edit->excised_subtree) {
        if (assoc_array_ptr_is_shortcut(top))
            assoc_array_ptr_to_shortcut(top)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_node(top)->back_pointer = nullptr;
        destroy_subtree(top, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

// ---------------------------------------------------------------- insertion

bool insert_into_empty_tree(assoc_array_edit *edit)
{
    assoc_array_node *node = new_node();
    if (!node)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(node);
    edit->leaf_p = &node->slots[0];
    edit->adjust_count_on = node;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(node);
    return true;
}

// Splits the full node into new_a, which takes its place (its position
// and links already set by the caller), and new_b in new_a's slot that
// two or more of the 17 entries of the segment cache share.  Metadata keeps
// its slot; its back pointers move to new_a when the edit is applied.
void split_into(assoc_array_edit *edit, assoc_array_node *node, assoc_array_node *new_a, assoc_array_node *new_b)
{
    const u8 *seg = edit->segment_cache;
    int uses[ASSOC_ARRAY_FAN_OUT] = {};
    for (u8 s : edit->segment_cache)
        if (s != SEGMENT_META)
            uses[s]++;
    int shared = 0;
    while (shared < ASSOC_ARRAY_FAN_OUT && uses[shared] < 2)
        shared++;
    BUG_ON(shared == ASSOC_ARRAY_FAN_OUT);

    new_a->nr_leaves_on_branch = node->nr_leaves_on_branch;
    int nr_bp = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!assoc_array_ptr_is_meta(ptr))
            continue;
        new_a->slots[i] = ptr;
        edit->set_backpointers[nr_bp++] = assoc_array_ptr_is_shortcut(ptr)
                                              ? &assoc_array_ptr_to_shortcut(ptr)->back_pointer
                                              : &assoc_array_ptr_to_node(ptr)->back_pointer;
    }
    edit->set_backpointers_to = assoc_array_node_to_ptr(new_a);

    BUG_ON(new_a->slots[shared]);
    new_a->slots[shared] = assoc_array_node_to_ptr(new_b);
    new_b->back_pointer = assoc_array_node_to_ptr(new_a);
    new_b->parent_slot = u8(shared);

    int nr_b = 0, a_free = 0;
    auto next_free_in_a = [&]() {
        while (a_free < ASSOC_ARRAY_FAN_OUT && new_a->slots[a_free])
            a_free++;
        BUG_ON(a_free == ASSOC_ARRAY_FAN_OUT);
        return a_free;
    };
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr))
            continue;
        if (seg[i] == shared)
            new_b->slots[nr_b++] = ptr;
        else
            new_a->slots[next_free_in_a()] = ptr;
    }
    new_b->nr_leaves_on_branch = nr_b;
    if (seg[ASSOC_ARRAY_FAN_OUT] == shared) {
        edit->leaf_p = &new_b->slots[nr_b];
        edit->adjust_count_on = new_b;
    } else {
        edit->leaf_p = &new_a->slots[next_free_in_a()];
        edit->adjust_count_on = new_a;
    }
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
}

void fill_segments(assoc_array_edit *edit, const assoc_array_ops *ops, const assoc_array_node *node,
                   const void *index_key, int level)
{
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        edit->segment_cache[i] = assoc_array_ptr_is_meta(ptr)
                                     ? SEGMENT_META
                                     : u8(slot_at(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level));
    }
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = u8(slot_at(ops->get_key_chunk(index_key, level), level));
}

// The object does not fit in the full node working at level.
bool insert_into_full_node(assoc_array_edit *edit, const assoc_array_ops *ops, const void *index_key,
                           assoc_array_node *node, int level)
{
    assoc_array_node *new_a = new_node();
    if (!new_a)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_a);
    assoc_array_node *new_b = new_node();
    if (!new_b)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(new_b);

    fill_segments(edit, ops, node, index_key, level);
    const u8 *seg = edit->segment_cache;
    bool one_slot = true;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        if (seg[i] == SEGMENT_META || seg[i] != seg[0])
            one_slot = false;
    assoc_array_ptr **place = hanging_place(edit->array, node->back_pointer, node->parent_slot);

    if (one_slot && seg[ASSOC_ARRAY_FAN_OUT] != seg[0]) {
        // Sixteen leaves of one slot move down whole into new_b; the
        // object stays beside them in new_a.
        int s = seg[0];
        new_a->back_pointer = node->back_pointer;
        new_a->parent_slot = node->parent_slot;
        new_a->nr_leaves_on_branch = node->nr_leaves_on_branch;
        new_b->back_pointer = assoc_array_node_to_ptr(new_a);
        new_b->parent_slot = u8(s);
        new_b->nr_leaves_on_branch = node->nr_leaves_on_branch;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            new_b->slots[i] = node->slots[i];
        new_a->slots[s] = assoc_array_node_to_ptr(new_b);
        edit->leaf_p = &new_a->slots[seg[ASSOC_ARRAY_FAN_OUT]];
        edit->adjust_count_on = new_a;
        edit->excised_meta[0] = assoc_array_node_to_ptr(node);
        edit->set[0].ptr = place;
        edit->set[0].to = assoc_array_node_to_ptr(new_a);
        return true;
    }

    if (one_slot) {
        // All seventeen keys agree here: skip to the first level where
        // one of them differs and split there.
        int diff = INT_MAX;
        for (assoc_array_ptr *ptr : node->slots) {
            int d = ops->diff_objects(assoc_array_ptr_to_leaf(ptr), index_key);
            if (d < diff)
                diff = d;
        }
        BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
        int skip = level_of_bit(diff);
        assoc_array_shortcut *sc = new_shortcut(skip);
        if (!sc)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(sc);
        // Below a shortcut already, the new one replaces it: it runs from
        // the old one's place (its key holds the bits from 0 up), and a
        // shortcut never leads to another.
        assoc_array_ptr *above = node->back_pointer;
        bool below_shortcut = above && assoc_array_ptr_is_shortcut(above);
        if (below_shortcut) {
            assoc_array_shortcut *old_sc = assoc_array_ptr_to_shortcut(above);
            sc->back_pointer = old_sc->back_pointer;
            sc->parent_slot = old_sc->parent_slot;
            place = hanging_place(edit->array, old_sc->back_pointer, old_sc->parent_slot);
        } else {
            sc->back_pointer = node->back_pointer;
            sc->parent_slot = node->parent_slot;
        }
        int words = key_words(skip);
        for (int w = 0; w < words; w++)
            sc->index_key[w] = u32(ops->get_key_chunk(index_key, w * ASSOC_ARRAY_KEY_CHUNK_SIZE)) & word_mask(w, skip);
        sc->next_node = assoc_array_node_to_ptr(new_a);
        new_a->back_pointer = assoc_array_shortcut_to_ptr(sc);
        new_a->parent_slot = 0;
        fill_segments(edit, ops, node, index_key, skip);
        split_into(edit, node, new_a, new_b);
        if (below_shortcut) {
            // The old shortcut and the node of leaves below it go together.
            edit->excised_meta[0] = nullptr;
            edit->excised_subtree = above;
        }
        edit->set[0].ptr = place;
        edit->set[0].to = assoc_array_shortcut_to_ptr(sc);
        return true;
    }

    new_a->back_pointer = node->back_pointer;
    new_a->parent_slot = node->parent_slot;
    split_into(edit, node, new_a, new_b);
    edit->set[0].ptr = place;
    edit->set[0].to = assoc_array_node_to_ptr(new_a);
    return true;
}

bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops, const void *index_key,
                               const walk_result *result)
{
    assoc_array_node *node = result->terminal_node.node;
    int same = find_leaf(node, ops, index_key);
    if (same >= 0) {
        edit->leaf_p = &node->slots[same];
        edit->dead_leaf = node->slots[same];
        return true;
    }
    for (int slot = ASSOC_ARRAY_FAN_OUT - 1; slot >= 0; slot--) {
        if (!node->slots[slot]) {
            edit->leaf_p = &node->slots[slot];
            edit->adjust_count_on = node;
            return true;
        }
    }
    return insert_into_full_node(edit, ops, index_key, node, result->terminal_node.level);
}

// The key leaves the shortcut's path: a node at the first level where they
// differ takes the shortcut's place, shortcuts before and after it keeping
// the runs of levels that remain shared.
bool insert_mid_shortcut(assoc_array_edit *edit, const walk_result *result)
{
    assoc_array_shortcut *sc = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    BUG_ON(sc->back_pointer && assoc_array_ptr_is_shortcut(sc->back_pointer));
    int diff = result->wrong_shortcut.sc_level + level_of_bit(__builtin_ctz(result->wrong_shortcut.dissimilarity));
    BUG_ON(diff < level || diff >= sc->skip_to_level);

    assoc_array_node *new_a = new_node();
    if (!new_a)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_a);
    assoc_array_node *target = assoc_array_ptr_to_node(sc->next_node);
    assoc_array_ptr **place = hanging_place(edit->array, sc->back_pointer, sc->parent_slot);

    if (diff > level) {
        assoc_array_shortcut *before = new_shortcut(diff);
        if (!before)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(before);
        before->back_pointer = sc->back_pointer;
        before->parent_slot = sc->parent_slot;
        for (int w = 0; w < key_words(diff); w++)
            before->index_key[w] = u32(sc->index_key[w]) & word_mask(w, diff);
        before->next_node = assoc_array_node_to_ptr(new_a);
        new_a->back_pointer = assoc_array_shortcut_to_ptr(before);
        new_a->parent_slot = 0;
        edit->set[0].to = assoc_array_shortcut_to_ptr(before);
    } else {
        new_a->back_pointer = sc->back_pointer;
        new_a->parent_slot = u8(sc->parent_slot);
        edit->set[0].to = assoc_array_node_to_ptr(new_a);
    }
    edit->set[0].ptr = place;

    int old_slot = slot_at(sc->index_key[diff >> ASSOC_ARRAY_KEY_CHUNK_SHIFT], diff);
    if (diff + ASSOC_ARRAY_LEVEL_STEP < sc->skip_to_level) {
        assoc_array_shortcut *after = new_shortcut(sc->skip_to_level);
        if (!after)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(after);
        memcpy(after->index_key, sc->index_key, key_words(sc->skip_to_level) * sizeof(unsigned long));
        after->back_pointer = assoc_array_node_to_ptr(new_a);
        after->parent_slot = old_slot;
        after->next_node = sc->next_node;
        new_a->slots[old_slot] = assoc_array_shortcut_to_ptr(after);
        edit->set_backpointers_to = assoc_array_shortcut_to_ptr(after);
    } else {
        new_a->slots[old_slot] = sc->next_node;
        edit->set_parent_slot[0].p = &target->parent_slot;
        edit->set_parent_slot[0].to = u8(old_slot);
        edit->set_backpointers_to = assoc_array_node_to_ptr(new_a);
    }
    edit->set_backpointers[0] = &target->back_pointer;

    new_a->nr_leaves_on_branch = target->nr_leaves_on_branch;
    edit->leaf_p = &new_a->slots[old_slot == 0 ? 1 : 0];
    edit->adjust_count_on = new_a;
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(sc);
    return true;
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_ops *ops)
{
    auto *edit = (assoc_array_edit *)kzalloc(sizeof(assoc_array_edit), GFP_KERNEL_CTX);
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

// ---------------------------------------------------------------- deletion

struct collapse_state {
    assoc_array_node *node;
    const void *skip;
    int next;
};

int collapse_one(const void *object, void *data)
{
    auto *st = (collapse_state *)data;
    if (object == st->skip)
        return 0;
    BUG_ON(st->next >= ASSOC_ARRAY_FAN_OUT);
    st->node->slots[st->next++] = assoc_array_leaf_to_ptr(object);
    return 0;
}

// ---------------------------------------------------------------- collection

// The place in the copy where a record whose parent is up (at up_slot)
// hangs.
assoc_array_ptr **copy_place(assoc_array_ptr **new_root, assoc_array_ptr *up, int up_slot)
{
    if (!up)
        return new_root;
    if (assoc_array_ptr_is_shortcut(up))
        return &assoc_array_ptr_to_shortcut(up)->next_node;
    return &assoc_array_ptr_to_node(up)->slots[up_slot];
}

// Moves the leaves of child (at slot) into node's free slots, lowest first.
void fold_child(assoc_array_node *node, int slot, assoc_array_node *child)
{
    node->slots[slot] = nullptr;
    int to = 0;
    for (assoc_array_ptr *ptr : child->slots) {
        if (!ptr)
            continue;
        while (node->slots[to])
            to++;
        node->slots[to] = ptr;
    }
    kfree(child);
}

int free_slots(const assoc_array_node *node)
{
    int n = 0;
    for (assoc_array_ptr *ptr : node->slots)
        n += !ptr;
    return n;
}

// Reshapes a node of the copy once everything below it is copied: counts
// its branch, folds in children whose leaves fit, and drops the node or
// the shortcut above it where they no longer separate anything.  A node
// left with 16 leaves or fewer holds only leaves, so its level no longer
// matters and it can hang anywhere.
void gc_reshape(assoc_array_ptr **new_root, assoc_array_node *node)
{
    // Empty children first: they cost no slot, and kept for the slot
    // order below they could keep a larger sibling from folding in.
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_node(ptr)) {
            assoc_array_node *child = assoc_array_ptr_to_node(ptr);
            if (child->nr_leaves_on_branch == 0 && !node_has_meta(child)) {
                node->slots[slot] = nullptr;
                kfree(child);
            }
        }
    }
    int nr_free = free_slots(node);
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr || assoc_array_ptr_is_leaf(ptr))
            continue;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            node->nr_leaves_on_branch +=
                assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(ptr)->next_node)->nr_leaves_on_branch;
            continue;
        }
        assoc_array_node *child = assoc_array_ptr_to_node(ptr);
        node->nr_leaves_on_branch += child->nr_leaves_on_branch;
        if (!node_has_meta(child) && child->nr_leaves_on_branch <= unsigned(nr_free + 1)) {
            nr_free = nr_free + 1 - int(child->nr_leaves_on_branch);
            fold_child(node, slot, child);
        }
    }

    assoc_array_ptr *up = node->back_pointer;
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        assoc_array_ptr *only = nullptr;
        for (assoc_array_ptr *ptr : node->slots)
            if (ptr)
                only = ptr;
        if (assoc_array_ptr_is_shortcut(only)) {
            assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(only);
            int up_slot = node->parent_slot;
            if (up && assoc_array_ptr_is_shortcut(up)) {
                assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(up);
                up = above->back_pointer;
                up_slot = above->parent_slot;
                kfree(above);
            }
            sc->back_pointer = up;
            sc->parent_slot = up_slot;
            *copy_place(new_root, up, up_slot) = only;
            kfree(node);
            return;
        }
    }
    if (up && assoc_array_ptr_is_shortcut(up) && node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT &&
        !node_has_meta(node)) {
        assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(up);
        node->back_pointer = above->back_pointer;
        node->parent_slot = u8(above->parent_slot);
        *copy_place(new_root, above->back_pointer, above->parent_slot) = assoc_array_node_to_ptr(node);
        kfree(above);
    }
}

} // namespace

extern "C" {

int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
    const assoc_array_ptr *root = rcu_dereference(array->root);
    if (!root)
        return 0;
    return iterate_subtree(root, nullptr, iterator, iterator_data);
}
EXPORT_SYMBOL(assoc_array_iterate);

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
    walk_result result;
    if (walk(array, ops, index_key, &result) != walk_found_terminal_node)
        return nullptr;
    assoc_array_ptr *leaf;
    if (find_leaf(result.terminal_node.node, ops, index_key, &leaf) < 0)
        return nullptr;
    return assoc_array_ptr_to_leaf(leaf);
}
EXPORT_SYMBOL(assoc_array_find);

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}
EXPORT_SYMBOL(assoc_array_destroy);

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object)
{
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
    assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    walk_result result;
    bool ok = false;
    switch (walk(array, ops, index_key, &result)) {
    case walk_empty:
        ok = insert_into_empty_tree(edit);
        break;
    case walk_found_terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_found_wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    if (ok)
        return edit;
    assoc_array_cancel_edit(edit);
    return (assoc_array_edit *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(assoc_array_insert);

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}
EXPORT_SYMBOL(assoc_array_insert_set_object);

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key)
{
    walk_result result;
    if (walk(array, ops, index_key, &result) != walk_found_terminal_node)
        return nullptr;
    assoc_array_node *node = result.terminal_node.node;
    int slot = find_leaf(node, ops, index_key);
    if (slot < 0)
        return nullptr;

    assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->adjust_count_by = -1;
    edit->dead_leaf = node->slots[slot];

    if (array->nr_leaves_on_tree <= 1) {
        edit->set[0].ptr = &array->root;
        edit->set[0].to = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    // When the branch above will hold 16 objects or fewer, one new node
    // takes the highest such branch's place.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        assoc_array_node *topmost = node;
        for (assoc_array_node *up = parent_node(topmost);
             up && up->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1; up = parent_node(up))
            topmost = up;
        if (topmost != node || node_has_meta(node)) {
            assoc_array_node *collapsed = new_node();
            if (!collapsed) {
                kfree(edit);
                return (assoc_array_edit *)ERR_PTR(-ENOMEM);
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(collapsed);
            collapse_state st = {collapsed, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
            iterate_subtree(assoc_array_node_to_ptr(topmost), topmost->back_pointer, collapse_one, &st);
            collapsed->back_pointer = topmost->back_pointer;
            collapsed->parent_slot = topmost->parent_slot;
            collapsed->nr_leaves_on_branch = topmost->nr_leaves_on_branch;
            edit->adjust_count_on = collapsed;
            edit->set[0].ptr = hanging_place(array, topmost->back_pointer, topmost->parent_slot);
            edit->set[0].to = assoc_array_node_to_ptr(collapsed);
            edit->excised_subtree = assoc_array_node_to_ptr(topmost);
            return edit;
        }
    }

    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;
    return edit;
}
EXPORT_SYMBOL(assoc_array_delete);

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->set[0].ptr = &array->root;
    edit->set[0].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}
EXPORT_SYMBOL(assoc_array_clear);

// The stores go in the order that keeps readers safe: the new leaf and
// the new records' contents before anything links to them, a parent slot
// before the back pointer that goes with it.  x86 keeps stores in order;
// the compiler barriers keep the groups apart.
void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    barrier();
    if (edit->set_parent_slot[0].p)
        WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
    barrier();
    for (assoc_array_ptr **bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    barrier();
    for (auto &s : edit->set)
        if (s.ptr)
            rcu_assign_pointer(*s.ptr, s.to);

    assoc_array *array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        for (assoc_array_node *node = edit->adjust_count_on; node; node = parent_node(node))
            node->nr_leaves_on_branch += edit->adjust_count_by;
        array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu(&edit->rcu, edit_rcu_cleanup);
}
EXPORT_SYMBOL(assoc_array_apply_edit);

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
    for (assoc_array_ptr *meta : edit->new_meta)
        if (meta)
            kfree(meta_address(meta));
    kfree(edit);
}
EXPORT_SYMBOL(assoc_array_cancel_edit);

// Copies the tree depth-first, without recursion: the copy's own back
// pointers and the original's lead back up.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
    if (!array->root)
        return 0;
    assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return -ENOMEM;

    assoc_array_ptr *new_root = nullptr;
    assoc_array_ptr *cursor = array->root;
    assoc_array_ptr *new_parent = nullptr;
    int new_parent_slot = 0;
    assoc_array_node *node, *copy;
    int slot;

descend:
    {
        assoc_array_ptr **link = copy_place(&new_root, new_parent, new_parent_slot);
        assoc_array_shortcut *sc_copy = nullptr;
        if (assoc_array_ptr_is_shortcut(cursor)) {
            assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
            size_t size = sizeof(assoc_array_shortcut) + key_words(sc->skip_to_level) * sizeof(unsigned long);
            sc_copy = (assoc_array_shortcut *)kmalloc(size, GFP_KERNEL_CTX);
            if (!sc_copy)
                goto enomem;
            memcpy(sc_copy, sc, size);
            cursor = sc->next_node;
        }
        copy = new_node();
        if (!copy) {
            kfree(sc_copy);
            goto enomem;
        }
        if (sc_copy) {
            sc_copy->back_pointer = new_parent;
            sc_copy->parent_slot = new_parent_slot;
            sc_copy->next_node = assoc_array_node_to_ptr(copy);
            *link = assoc_array_shortcut_to_ptr(sc_copy);
            copy->back_pointer = assoc_array_shortcut_to_ptr(sc_copy);
            copy->parent_slot = 0;
        } else {
            copy->back_pointer = new_parent;
            copy->parent_slot = u8(new_parent_slot);
            *link = assoc_array_node_to_ptr(copy);
        }
    }
    node = assoc_array_ptr_to_node(cursor);
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && iterator(assoc_array_ptr_to_leaf(ptr), iterator_data)) {
            copy->slots[slot] = ptr;
            copy->nr_leaves_on_branch++;
        }
    }
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_meta(ptr)) {
            new_parent = assoc_array_node_to_ptr(copy);
            new_parent_slot = slot;
            cursor = ptr;
            goto descend;
        }
    }

    {
        // Where to carry on is read before the reshape frees anything.
        assoc_array_ptr *up = node->back_pointer;
        slot = node->parent_slot;
        if (up && assoc_array_ptr_is_shortcut(up)) {
            slot = assoc_array_ptr_to_shortcut(up)->parent_slot;
            up = assoc_array_ptr_to_shortcut(up)->back_pointer;
        }
        assoc_array_node *copy_up = parent_node(copy);
        gc_reshape(&new_root, copy);
        if (up) {
            node = assoc_array_ptr_to_node(up);
            copy = copy_up;
            slot++;
            goto continue_node;
        }
    }

    edit->set[0].ptr = &array->root;
    edit->set[0].to = new_root;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    assoc_array_apply_edit(edit);
    if (assoc_array_ptr_is_shortcut(new_root))
        array->nr_leaves_on_tree =
            assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(new_root)->next_node)->nr_leaves_on_branch;
    else
        array->nr_leaves_on_tree = assoc_array_ptr_to_node(new_root)->nr_leaves_on_branch;
    return 0;

enomem:
    // The objects kept so far hold the references the iterator took.
    destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
EXPORT_SYMBOL(assoc_array_gc);

} // extern "C"
