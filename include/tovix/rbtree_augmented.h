// Augmented red-black trees: every node keeps a summary of its subtree (a
// maximum, a count, a gap) and the tree calls back into the user whenever a
// rotation or an erase changes which nodes sit below which.
//
// Only users that keep such a summary include this header; plain trees need
// <tovix/rbtree.h> alone.
#pragma once

#include <tovix/rbtree.h>

struct rb_augment_callbacks {
    // Recompute `node` and its ancestors up to, not including, `stop` (NULL:
    // up to the root); may stop early once a value comes out unchanged.
    void (*propagate)(rb_node *node, rb_node *stop);
    // Give `new_node` the summary of `old`.
    void (*copy)(rb_node *old, rb_node *new_node);
    // After a rotation put `new_node` where `old` was: `new_node` takes
    // `old`'s summary and `old`'s is recomputed from itself and its children.
    void (*rotate)(rb_node *old, rb_node *new_node);
};

extern "C" {
// As rb_insert_color(), calling `augment_rotate` after every rotation.
void __rb_insert_augmented(rb_node *node, rb_root *root,
                           void (*augment_rotate)(rb_node *old, rb_node *new_node));
// Rebalancing half of an augmented erase: restores the black height below
// `parent`, one of whose subtrees just lost a black node.
void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old, rb_node *new_node));
}

static inline bool __rb_is_black(const rb_node *node) { return node->__rb_parent_color & RB_BLACK; }
static inline bool __rb_is_red(const rb_node *node) { return !__rb_is_black(node); }

static inline void rb_set_parent(rb_node *node, rb_node *parent)
{
    node->__rb_parent_color = (unsigned long)parent | (node->__rb_parent_color & RB_BLACK);
}

static inline void rb_set_parent_color(rb_node *node, rb_node *parent, unsigned long color)
{
    node->__rb_parent_color = (unsigned long)parent | color;
}

// Points whatever pointed at `old` (the parent's child link, or the root)
// at `new_node`.
static inline void __rb_change_child(rb_node *old, rb_node *new_node, rb_node *parent, rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            parent->rb_left = new_node;
        else
            parent->rb_right = new_node;
    } else {
        root->rb_node = new_node;
    }
}

// Unlinks `node` and keeps the summaries right; returns the node below which
// a black node went missing (the rebalancing must start there), or NULL.
// `Hooks` is rb_augment_callbacks or any type with the same three callables,
// so a caller whose hooks are known at compile time gets them inlined.
template <typename Hooks>
__always_inline rb_node *__rb_erase_augmented(rb_node *node, rb_root *root, const Hooks &augment)
{
    rb_node *child = node->rb_right;
    rb_node *tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // At most a right child, which is then a red leaf: it takes the
        // node's word and with it the node's black.
        pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & RB_BLACK) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child: the same, mirrored.
        tmp->__rb_parent_color = pc = node->__rb_parent_color;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the in-order successor moves into the node's place.
        rb_node *successor = child, *child2;

        tmp = child->rb_left;
        if (!tmp) {
            // The successor is the right child itself and keeps its own
            // right subtree.
            parent = successor;
            child2 = successor->rb_right;
            augment.copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            parent->rb_left = child2;
            successor->rb_right = child;
            rb_set_parent(child, successor);
            augment.copy(node, successor);
            augment.propagate(parent, successor);
        }

        tmp = node->rb_left;
        successor->rb_left = tmp;
        rb_set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            // The successor's lone right child is red; painting it black
            // makes up for the successor moving away.
            successor->__rb_parent_color = pc;
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            unsigned long pc2 = successor->__rb_parent_color;
            successor->__rb_parent_color = pc;
            rebalance = (pc2 & RB_BLACK) ? parent : nullptr;
        }
        tmp = successor;
    }

    augment.propagate(tmp, nullptr);
    return rebalance;
}

template <typename Hooks>
__always_inline void rb_erase_augmented(rb_node *node, rb_root *root, const Hooks &augment)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment.rotate);
}

static inline void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_erase_augmented(node, root, *augment);
}

// The caller linked `node` with rb_link_node() and already set its summary
// and raised those of the nodes it passed on the way down.
static inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

// The three callbacks for a summary that is a function of a node and its
// children's summaries.  Traits supplies:
//   using node_type;                         // the user's record
//   static node_type *entry(rb_node *);      // record of an embedded node
//   static auto &summary(node_type *);       // the stored summary
//   static auto compute(node_type *);        // recomputed from the node and
//                                            // its children's summaries
// `callbacks` is the C-style table; an rb_augment_ops<Traits>{} object can be
// handed to the templates above to have the calls inlined.
template <typename Traits>
struct rb_augment_ops {
    static void propagate(rb_node *rb, rb_node *stop)
    {
        while (rb != stop) {
            typename Traits::node_type *n = Traits::entry(rb);
            auto value = Traits::compute(n);
            if (Traits::summary(n) == value)
                break;
            Traits::summary(n) = value;
            rb = rb_parent(rb);
        }
    }

    static void copy(rb_node *rb_old, rb_node *rb_new)
    {
        Traits::summary(Traits::entry(rb_new)) = Traits::summary(Traits::entry(rb_old));
    }

    static void rotate(rb_node *rb_old, rb_node *rb_new)
    {
        typename Traits::node_type *old = Traits::entry(rb_old), *new_node = Traits::entry(rb_new);
        Traits::summary(new_node) = Traits::summary(old);
        Traits::summary(old) = Traits::compute(old);
    }

    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};
