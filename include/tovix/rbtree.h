// Intrusive red-black trees.
//
// The node lives inside the user's record and the tree never allocates or
// compares keys: the caller walks down with its own ordering, links the new
// node as a red leaf with rb_link_node() and then asks rb_insert_color() to
// restore the balance.
//
//     rb_node **link = &root->rb_node, *parent = nullptr;
//     while (*link) {
//         parent = *link;
//         link = key < rb_entry(parent, item, rb)->key ? &parent->rb_left
//                                                        : &parent->rb_right;
//     }
//     rb_link_node(&it->rb, parent, link);
//     rb_insert_color(&it->rb, root);
//
// The parent pointer and the colour share one word: nodes are at least
// 4-byte aligned, bit 0 holds the colour (0 red, 1 black) and bit 1 is
// always clear.  A node whose word holds its own address is in no tree.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct rb_node {
    unsigned long __rb_parent_color;
    rb_node *rb_right;
    rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
    struct rb_node *rb_node;
};

#ifndef TOVIX_HOST
static_assert(sizeof(rb_node) == 12, "rb_node is three 32-bit words");
static_assert(offsetof(rb_node, rb_right) == 4 && offsetof(rb_node, rb_left) == 8);
#endif

// Colour bit values.
constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

#define RB_ROOT (rb_root{nullptr})
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

static inline rb_node *__rb_parent(unsigned long pc) { return (rb_node *)(pc & ~3UL); }
static inline rb_node *rb_parent(const rb_node *node) { return __rb_parent(node->__rb_parent_color); }

static inline bool RB_EMPTY_ROOT(const rb_root *root) { return root->rb_node == nullptr; }
static inline bool RB_EMPTY_NODE(const rb_node *node)
{
    return node->__rb_parent_color == (unsigned long)node;
}
static inline void RB_CLEAR_NODE(rb_node *node) { node->__rb_parent_color = (unsigned long)node; }

// Links `node` as a red leaf below `parent` at *rb_link (the root pointer
// when parent is NULL).  rb_insert_color() must follow.
static inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}

extern "C" {

void rb_insert_color(rb_node *node, rb_root *root);
// The node's own fields are left as they were.
void rb_erase(rb_node *node, rb_root *root);

rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
// NULL past either end, and for a node that is in no tree.
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);

// Puts `new_node` where `victim` is without rebalancing; the caller
// guarantees that it sorts at the same place.
void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root);

// Post-order walk: both subtrees before their node, the root last, so the
// caller may free each node once it has fetched the next one.
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);

}
