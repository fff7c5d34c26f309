// The interval tree of memory-type reservations: a red-black tree ordered
// by start (an equal start goes left), each node carrying the largest end
// of its subtree, so the lowest reservation overlapping a range is found
// in one descent.  Every operation runs under memtype_lock.
#include <tovix/errno.h>
#include <tovix/rbtree_augmented.h>
#include <tovix/sched.h>
#include <tovix/string.h>

#include "pat_internal.h"

namespace {

rb_root memtype_rbroot = RB_ROOT;

inline memtype *node_of(rb_node *n) { return n ? rb_entry(n, memtype, rb) : nullptr; }

u64 compute_subtree_max_end(const memtype *data)
{
    u64 max_end = data->end;
    if (memtype *l = node_of(data->rb.rb_left); l && l->subtree_max_end > max_end)
        max_end = l->subtree_max_end;
    if (memtype *r = node_of(data->rb.rb_right); r && r->subtree_max_end > max_end)
        max_end = r->subtree_max_end;
    return max_end;
}

void augment_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        memtype *node = node_of(rb);
        u64 max_end = compute_subtree_max_end(node);
        if (node->subtree_max_end == max_end)
            break;
        node->subtree_max_end = max_end;
        rb = rb_parent(&node->rb);
    }
}

void augment_copy(rb_node *old, rb_node *new_node)
{
    node_of(new_node)->subtree_max_end = node_of(old)->subtree_max_end;
}

void augment_rotate(rb_node *old, rb_node *new_node)
{
    memtype *o = node_of(old);
    node_of(new_node)->subtree_max_end = o->subtree_max_end;
    o->subtree_max_end = compute_subtree_max_end(o);
}

const rb_augment_callbacks memtype_rb_augment_cb = {augment_propagate, augment_copy, augment_rotate};

// The lowest (in start order) node overlapping [start, end).
memtype *memtype_rb_lowest_match(rb_root *root, u64 start, u64 end)
{
    rb_node *node = root->rb_node;
    memtype *last_lower = nullptr;
    while (node) {
        memtype *data = node_of(node);
        memtype *left = node_of(node->rb_left);
        if (left && left->subtree_max_end > start) {
            node = node->rb_left;
        } else if (data->start < end && data->end > start) {
            last_lower = data;
            break;
        } else if (start >= data->start) {
            node = node->rb_right;
        } else {
            break;
        }
    }
    return last_lower;
}

memtype *memtype_rb_exact_match(rb_root *root, u64 start, u64 end)
{
    memtype *match = memtype_rb_lowest_match(root, start, end);
    while (match && match->start < end) {
        if (match->start == start && match->end == end)
            return match;
        match = node_of(rb_next(&match->rb));
    }
    return nullptr;
}

int memtype_rb_check_conflict(rb_root *root, u64 start, u64 end, unsigned long reqtype, unsigned long *newtype)
{
    memtype *match = memtype_rb_lowest_match(root, start, end);
    if (!match || match->start >= end)
        goto success;
    {
        unsigned long found_type = match->type;
        if (match->type != reqtype && !newtype)
            goto failure_found;
        dprintk("Overlap at 0x%Lx-0x%Lx\n", match->start, match->end);
        for (rb_node *node = rb_next(&match->rb); node; node = rb_next(node)) {
            match = node_of(node);
            if (match->start >= end)
                break;
            if (match->end > start && match->type != found_type)
                goto failure_found;
        }
        if (newtype)
            *newtype = found_type;
        return 0;
failure_found:
        pr_info("%s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm, current->pid, start, end,
                cattr_name(found_type), cattr_name(match->type));
        return -EBUSY;
    }
success:
    if (newtype)
        *newtype = reqtype;
    return 0;
}

void memtype_rb_insert(rb_root *root, memtype *newdata)
{
    rb_node **node = &root->rb_node;
    rb_node *parent = nullptr;
    while (*node) {
        memtype *data = node_of(*node);
        parent = *node;
        if (data->subtree_max_end < newdata->end)
            data->subtree_max_end = newdata->end;
        if (newdata->start <= data->start)
            node = &(*node)->rb_left;
        else
            node = &(*node)->rb_right;
    }
    newdata->subtree_max_end = newdata->end;
    rb_link_node(&newdata->rb, parent, node);
    rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

} // namespace

extern "C" {

int rbt_memtype_check_insert(struct memtype *new_node, unsigned long *ret_type)
{
    int err = memtype_rb_check_conflict(&memtype_rbroot, new_node->start, new_node->end, new_node->type, ret_type);
    if (!err) {
        if (ret_type)
            new_node->type = *ret_type;
        new_node->subtree_max_end = new_node->end;
        memtype_rb_insert(&memtype_rbroot, new_node);
    }
    return err;
}

struct memtype *rbt_memtype_erase(u64 start, u64 end)
{
    memtype *data = memtype_rb_exact_match(&memtype_rbroot, start, end);
    if (!data)
        return nullptr;
    rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
    return data;
}

struct memtype *rbt_memtype_lookup(u64 addr)
{
    return memtype_rb_lowest_match(&memtype_rbroot, addr, addr + PAGE_SIZE);
}

int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos)
{
    int i = 1;
    rb_node *node = rb_first(&memtype_rbroot);
    while (node && pos != i) {
        node = rb_next(node);
        i++;
    }
    if (!node)
        return 1;
    memcpy(out, node_of(node), sizeof(*out));
    return 0;
}

} // extern "C"
