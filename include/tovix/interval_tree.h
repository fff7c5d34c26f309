// Interval tree of closed 32-bit ranges [start, last].
//
// Several nodes may hold the same or overlapping ranges.  Queries take a
// closed range too: a node that merely touches the query at either end
// overlaps it.
//
//     for (n = interval_tree_iter_first(root, a, b); n;
//          n = interval_tree_iter_next(n, a, b))
//         ...   // every node overlapping [a, b], by ascending start
#pragma once

#include <tovix/rbtree.h>
#include <tovix/types.h>

struct interval_tree_node {
    rb_node rb;
    u32 start;
    u32 last;
    u32 __subtree_last; // largest `last` in the subtree rooted here
};

extern "C" {
void interval_tree_insert(interval_tree_node *node, rb_root *root);
void interval_tree_remove(interval_tree_node *node, rb_root *root);
interval_tree_node *interval_tree_iter_first(rb_root *root, u32 start, u32 last);
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, u32 start, u32 last);
}
