// The plain interval tree: interval_tree_node keyed by its own fields.
#include <tovix/interval_tree.h>
#include <tovix/interval_tree_generic.h>

namespace {

struct itree_traits {
    using node_type = interval_tree_node;
    using key_type = u32;
    static rb_node *rb(node_type *n) { return &n->rb; }
    static node_type *entry(rb_node *rb) { return rb_entry(rb, interval_tree_node, rb); }
    static key_type start(const node_type *n) { return n->start; }
    static key_type last(const node_type *n) { return n->last; }
    static key_type &subtree_last(node_type *n) { return n->__subtree_last; }
};

using itree = interval_tree_generic<itree_traits>;

} // namespace

extern "C" {

void interval_tree_insert(interval_tree_node *node, rb_root *root)
{
    itree::insert(node, root);
}

void interval_tree_remove(interval_tree_node *node, rb_root *root)
{
    itree::remove(node, root);
}

interval_tree_node *interval_tree_iter_first(rb_root *root, u32 start, u32 last)
{
    return itree::iter_first(root, start, last);
}

interval_tree_node *interval_tree_iter_next(interval_tree_node *node, u32 start, u32 last)
{
    return itree::iter_next(node, start, last);
}

} // extern "C"
