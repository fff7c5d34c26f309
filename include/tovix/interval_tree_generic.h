// Interval trees over any record that embeds an rb_node and has a closed
// range [start, last].  The tree is ordered by start (equal starts go to the
// right) and each node keeps the largest `last` of its subtree, which lets a
// stabbing query skip every subtree that ends before the query begins.
//
// Traits supplies:
//   using node_type;                              // the record
//   using key_type;                               // an unsigned endpoint type
//   static rb_node *rb(node_type *);              // its embedded tree node
//   static node_type *entry(rb_node *);           // and back
//   static key_type start(const node_type *);
//   static key_type last(const node_type *);
//   static key_type &subtree_last(node_type *);   // the summary field
//
// interval_tree_generic<Traits>::insert/remove/iter_first/iter_next are the
// operations; a user wraps them in its own named functions.
#pragma once

#include <tovix/rbtree_augmented.h>

template <typename Traits>
struct interval_tree_generic {
    using node_type = typename Traits::node_type;
    using key_type = typename Traits::key_type;

    struct summary_traits {
        using node_type = typename Traits::node_type;
        static node_type *entry(rb_node *rb) { return Traits::entry(rb); }
        static key_type &summary(node_type *n) { return Traits::subtree_last(n); }
        // max(own last, children's subtree_last)
        static key_type compute(node_type *n)
        {
            key_type max = Traits::last(n);
            rb_node *rb = Traits::rb(n);
            if (rb->rb_left) {
                key_type sub = Traits::subtree_last(Traits::entry(rb->rb_left));
                if (max < sub)
                    max = sub;
            }
            if (rb->rb_right) {
                key_type sub = Traits::subtree_last(Traits::entry(rb->rb_right));
                if (max < sub)
                    max = sub;
            }
            return max;
        }
    };
    using augment = rb_augment_ops<summary_traits>;

    static void insert(node_type *node, rb_root *root)
    {
        rb_node **link = &root->rb_node, *rb_parent = nullptr;
        key_type start = Traits::start(node), last = Traits::last(node);

        while (*link) {
            rb_parent = *link;
            node_type *parent = Traits::entry(rb_parent);
            // The new node will sit below every node it passes.
            if (Traits::subtree_last(parent) < last)
                Traits::subtree_last(parent) = last;
            if (start < Traits::start(parent))
                link = &rb_parent->rb_left;
            else
                link = &rb_parent->rb_right;
        }

        Traits::subtree_last(node) = last;
        rb_link_node(Traits::rb(node), rb_parent, link);
        rb_insert_augmented(Traits::rb(node), root, &augment::callbacks);
    }

    static void remove(node_type *node, rb_root *root)
    {
        rb_erase_augmented(Traits::rb(node), root, augment{});
    }

    // The first node in start order of the subtree at `node` that overlaps
    // [start, last], or NULL.  Going left is final: if the left subtree
    // reaches `start` but holds no match, whatever ends that late there
    // begins after `last`, and so does everything further right.
    static node_type *subtree_search(node_type *node, key_type start, key_type last)
    {
        for (;;) {
            rb_node *rb = Traits::rb(node);
            if (rb->rb_left) {
                node_type *left = Traits::entry(rb->rb_left);
                if (start <= Traits::subtree_last(left)) {
                    node = left;
                    continue;
                }
            }
            if (last < Traits::start(node))
                return nullptr;
            if (start <= Traits::last(node))
                return node;
            if (!rb->rb_right)
                return nullptr;
            node = Traits::entry(rb->rb_right);
            if (Traits::subtree_last(node) < start)
                return nullptr;
        }
    }

    static node_type *iter_first(rb_root *root, key_type start, key_type last)
    {
        if (!root->rb_node)
            return nullptr;
        node_type *node = Traits::entry(root->rb_node);
        if (Traits::subtree_last(node) < start)
            return nullptr;
        return subtree_search(node, start, last);
    }

    // The next overlapping node after `node` in start order.
    static node_type *iter_next(node_type *node, key_type start, key_type last)
    {
        rb_node *rb = Traits::rb(node)->rb_right, *prev;

        for (;;) {
            // Everything left of `node` and `node` itself are done.
            if (rb) {
                node_type *right = Traits::entry(rb);
                if (start <= Traits::subtree_last(right))
                    return subtree_search(right, start, last);
            }

            // Climb to the first ancestor that `node` lies to the left of.
            do {
                rb = rb_parent(Traits::rb(node));
                if (!rb)
                    return nullptr;
                prev = Traits::rb(node);
                node = Traits::entry(rb);
                rb = rb->rb_right;
            } while (prev == rb);

            if (last < Traits::start(node))
                return nullptr;
            if (start <= Traits::last(node))
                return node;
        }
    }
};
