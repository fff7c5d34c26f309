// Red-black tree rebalancing and walks.
//
// The plain and the augmented trees share one body each for insert and
// erase rebalancing, instantiated with a rotation hook that is either empty
// (and vanishes) or the caller's callback.
#include <tovix/rbtree.h>
#include <tovix/rbtree_augmented.h>

namespace {

inline void set_black(rb_node *node) { node->__rb_parent_color |= RB_BLACK; }

// After a rotation `new_node` stands where `old` stood: it inherits `old`'s
// parent and colour, and `old` hangs below it with `color`.
inline void rotate_set_parents(rb_node *old, rb_node *new_node, rb_root *root, unsigned long color)
{
    rb_node *parent = rb_parent(old);
    new_node->__rb_parent_color = old->__rb_parent_color;
    rb_set_parent_color(old, new_node, color);
    __rb_change_child(old, new_node, parent, root);
}

struct no_rotate {
    void operator()(rb_node *, rb_node *) const {}
};

struct call_rotate {
    void (*fn)(rb_node *old, rb_node *new_node);
    void operator()(rb_node *old, rb_node *new_node) const { fn(old, new_node); }
};

struct no_hooks {
    static void propagate(rb_node *, rb_node *) {}
    static void copy(rb_node *, rb_node *) {}
};

// `node` is red and linked; its parent may be red too.  Each pass either
// stops or moves the red-red conflict two levels up.
template <typename Rotate>
__always_inline void insert_fixup(rb_node *node, rb_root *root, Rotate rotate)
{
    rb_node *parent = rb_parent(node), *gparent, *tmp;

    for (;;) {
        if (!parent) {
            rb_set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (__rb_is_black(parent))
            break;

        // A red parent is never the root, so the grandparent exists.
        gparent = rb_parent(parent);
        tmp = gparent->rb_right;
        if (parent != tmp) {
            // Parent is the left child; tmp is the uncle.
            if (tmp && __rb_is_red(tmp)) {
                // Push the grandparent's black down to both children.
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }

            tmp = parent->rb_right;
            if (node == tmp) {
                // Inner child: rotate left at the parent so that the
                // conflict lies on the outside.
                tmp = node->rb_left;
                parent->rb_right = tmp;
                node->rb_left = parent;
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }

            // Outer child: rotate right at the grandparent and swap colours.
            gparent->rb_left = tmp;
            parent->rb_right = gparent;
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            break;
        } else {
            tmp = gparent->rb_left;
            if (tmp && __rb_is_red(tmp)) {
                rb_set_parent_color(tmp, gparent, RB_BLACK);
                rb_set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = rb_parent(node);
                rb_set_parent_color(node, parent, RB_RED);
                continue;
            }

            tmp = parent->rb_left;
            if (node == tmp) {
                tmp = node->rb_right;
                parent->rb_left = tmp;
                node->rb_right = parent;
                if (tmp)
                    rb_set_parent_color(tmp, parent, RB_BLACK);
                rb_set_parent_color(parent, node, RB_RED);
                rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }

            gparent->rb_right = tmp;
            parent->rb_left = gparent;
            if (tmp)
                rb_set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            rotate(gparent, parent);
            break;
        }
    }
}

// One subtree of `parent` (the one holding `node`, NULL at first) is a
// black node short.  Borrow from the sibling side or pass the debt upwards.
template <typename Rotate>
__always_inline void erase_fixup(rb_node *parent, rb_root *root, Rotate rotate)
{
    rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        sibling = parent->rb_right;
        if (node != sibling) {
            // node is the left child.  The short side has a sibling, and a
            // red sibling has two black children.
            if (__rb_is_red(sibling)) {
                // Rotate left at the parent so that the sibling is black.
                tmp1 = sibling->rb_left;
                parent->rb_right = tmp1;
                sibling->rb_left = parent;
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (!tmp1 || __rb_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (!tmp2 || __rb_is_black(tmp2)) {
                    // Both nephews black: shorten the sibling's side too
                    // and settle the debt at the parent, or move up.
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (__rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                // Near nephew red, far one black: rotate right at the
                // sibling so that the red one is on the far side.  The
                // colours are settled by the final rotation below.
                tmp1 = tmp2->rb_right;
                sibling->rb_left = tmp1;
                tmp2->rb_right = sibling;
                parent->rb_right = tmp2;
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            // Far nephew red: rotate left at the parent; the sibling takes
            // the parent's colour and both of its children are black.
            tmp2 = sibling->rb_left;
            parent->rb_right = tmp2;
            sibling->rb_left = parent;
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            break;
        } else {
            sibling = parent->rb_left;
            if (__rb_is_red(sibling)) {
                tmp1 = sibling->rb_right;
                parent->rb_left = tmp1;
                sibling->rb_right = parent;
                rb_set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (!tmp1 || __rb_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (!tmp2 || __rb_is_black(tmp2)) {
                    rb_set_parent_color(sibling, parent, RB_RED);
                    if (__rb_is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rb_parent(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                tmp1 = tmp2->rb_left;
                sibling->rb_right = tmp1;
                tmp2->rb_left = sibling;
                parent->rb_left = tmp2;
                if (tmp1)
                    rb_set_parent_color(tmp1, sibling, RB_BLACK);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            parent->rb_left = tmp2;
            sibling->rb_right = parent;
            rb_set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                rb_set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            rotate(parent, sibling);
            break;
        }
    }
}

// Deepest node reached by preferring left children: the first node in
// post-order of the subtree.
rb_node *left_deepest(const rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return const_cast<rb_node *>(node);
    }
}

} // namespace

extern "C" {

void rb_insert_color(rb_node *node, rb_root *root)
{
    insert_fixup(node, root, no_rotate{});
}

void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, no_hooks{});
    if (rebalance)
        erase_fixup(rebalance, root, no_rotate{});
}

void __rb_insert_augmented(rb_node *node, rb_root *root,
                           void (*augment_rotate)(rb_node *old, rb_node *new_node))
{
    insert_fixup(node, root, call_rotate{augment_rotate});
}

void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old, rb_node *new_node))
{
    erase_fixup(parent, root, call_rotate{augment_rotate});
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    rb_node *parent;

    if (RB_EMPTY_NODE(node))
        return nullptr;

    // With a right subtree, its leftmost node; otherwise the first ancestor
    // reached from its left side.
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node *>(node);
    }
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    rb_node *parent;

    if (RB_EMPTY_NODE(node))
        return nullptr;

    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node *>(node);
    }
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root)
{
    rb_node *parent = rb_parent(victim);

    *new_node = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, new_node);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, new_node);
    __rb_change_child(victim, new_node, parent, root);
}

rb_node *rb_first_postorder(const rb_root *root)
{
    if (!root->rb_node)
        return nullptr;
    return left_deepest(root->rb_node);
}

rb_node *rb_next_postorder(const rb_node *node)
{
    rb_node *parent;

    if (!node)
        return nullptr;
    parent = rb_parent(node);
    // Coming up from a left child, the right subtree is still to do.
    if (parent && node == parent->rb_left && parent->rb_right)
        return left_deepest(parent->rb_right);
    return parent;
}

} // extern "C"
