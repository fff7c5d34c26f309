// Timer queues: a red-black tree ordered by expiry plus a cached leftmost
// node.
#include <tovix/bug.h>
#include <tovix/timerqueue.h>

extern "C" {

void timerqueue_add(timerqueue_head *head, timerqueue_node *node)
{
    // A node that is not cleared may still sit in some queue; linking it
    // again would knot that tree.  Say so once and go on, as the node is
    // most likely only uninitialised.
    WARN_ONCE(!RB_EMPTY_NODE(&node->node), "timerqueue_add of a node that is not cleared (%p)\n", node);

    rb_node **link = &head->head.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        timerqueue_node *ptr = rb_entry(parent, timerqueue_node, node);
        // Equal expiries go right: behind the ones already queued.
        if (node->expires < ptr->expires)
            link = &parent->rb_left;
        else
            link = &parent->rb_right;
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &head->head);

    if (!head->next || node->expires < head->next->expires)
        head->next = node;
}

void timerqueue_del(timerqueue_head *head, timerqueue_node *node)
{
    // A cleared node is in no queue: there is nothing to unlink, and
    // erasing it would touch the tree through its self-pointing word.
    if (WARN_ONCE(RB_EMPTY_NODE(&node->node), "timerqueue_del of a node that is not queued (%p)\n", node))
        return;

    if (head->next == node)
        head->next = timerqueue_iterate_next(node);
    rb_erase(&node->node, &head->head);
    RB_CLEAR_NODE(&node->node);
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node)
{
    if (!node)
        return nullptr;
    rb_node *next = rb_next(&node->node);
    return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

} // extern "C"
