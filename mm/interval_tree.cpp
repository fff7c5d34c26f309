// The two interval trees of the reverse map: a file's areas in its
// mapping's i_mmap, keyed by the page-offset range each area maps, and an
// anon_vma's chains, keyed by the range of the chain's area.  The callers
// hold the tree's lock (i_mmap_mutex, the anon_vma root's rwsem).
#include <tovix/interval_tree_generic.h>
#include <tovix/mm.h>
#include <tovix/rmap.h>

namespace {

unsigned long vma_start_pgoff(const vm_area_struct *v) { return v->vm_pgoff; }
unsigned long vma_last_pgoff(const vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }

struct vma_traits {
    using node_type = vm_area_struct;
    using key_type = unsigned long;
    static rb_node *rb(node_type *v) { return &v->shared.linear.rb; }
    static node_type *entry(rb_node *rb) { return rb_entry(rb, vm_area_struct, shared.linear.rb); }
    static key_type start(const node_type *v) { return vma_start_pgoff(v); }
    static key_type last(const node_type *v) { return vma_last_pgoff(v); }
    static key_type &subtree_last(node_type *v) { return v->shared.linear.rb_subtree_last; }
};
using vma_itree = interval_tree_generic<vma_traits>;

struct avc_traits {
    using node_type = anon_vma_chain;
    using key_type = unsigned long;
    static rb_node *rb(node_type *c) { return &c->rb; }
    static node_type *entry(rb_node *rb) { return rb_entry(rb, anon_vma_chain, rb); }
    static key_type start(const node_type *c) { return vma_start_pgoff(c->vma); }
    static key_type last(const node_type *c) { return vma_last_pgoff(c->vma); }
    static key_type &subtree_last(node_type *c) { return c->rb_subtree_last; }
};
using avc_itree = interval_tree_generic<avc_traits>;

} // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root) { vma_itree::insert(node, root); }

// A fork's copy goes right after its parent's area, which has the same
// range: the right subtree of prev when it has none, else the leftmost
// node of that subtree's left spine.  Every node passed on that spine may
// now end later.
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root *root)
{
    unsigned long last = vma_last_pgoff(node);
    rb_node **link, *rb_parent;
    vm_area_struct *parent;

    if (!prev->shared.linear.rb.rb_right) {
        parent = prev;
        link = &prev->shared.linear.rb.rb_right;
    } else {
        parent = vma_traits::entry(prev->shared.linear.rb.rb_right);
        if (parent->shared.linear.rb_subtree_last < last)
            parent->shared.linear.rb_subtree_last = last;
        while (parent->shared.linear.rb.rb_left) {
            parent = vma_traits::entry(parent->shared.linear.rb.rb_left);
            if (parent->shared.linear.rb_subtree_last < last)
                parent->shared.linear.rb_subtree_last = last;
        }
        link = &parent->shared.linear.rb.rb_left;
    }
    rb_parent = &parent->shared.linear.rb;

    // prev and its ancestors already reach `last`: prev has the same range.
    node->shared.linear.rb_subtree_last = last;
    rb_link_node(&node->shared.linear.rb, rb_parent, link);
    rb_insert_augmented(&node->shared.linear.rb, root, &vma_itree::augment::callbacks);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root) { vma_itree::remove(node, root); }

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start, unsigned long last)
{
    return vma_itree::iter_first(root, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
                                                   unsigned long last)
{
    return vma_itree::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
    avc_itree::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
    avc_itree::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
                                                         unsigned long last)
{
    return avc_itree::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
                                                        unsigned long last)
{
    return avc_itree::iter_next(node, start, last);
}

} // extern "C"
