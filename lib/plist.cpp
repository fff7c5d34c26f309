#include <tovix/plist.h>
#include <tovix/bug.h>

void plist_add(struct plist_node *node, struct plist_head *head)
{
    struct plist_node *first, *iter, *prev = nullptr;
    struct list_head *node_next = &head->node_list;

    // A node already on a list would corrupt both; say so, then go on as
    // asked, as the list code always has.
    WARN(!plist_node_empty(node) || !list_empty(&node->prio_list),
         "plist_add: node %p (prio %d) is already on a list\n", node, node->prio);

    if (plist_head_empty(head))
        goto ins_node;

    // Walk the representatives of each priority: stop at the first with a
    // greater prio value.
    first = iter = plist_first(head);
    do {
        if (node->prio < iter->prio) {
            node_next = &iter->node_list;
            break;
        }
        prev = iter;
        iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
    } while (iter != first);

    // A new priority gets its own entry on prio_list (at the end of the
    // circle when the walk went all the way round).
    if (!prev || prev->prio != node->prio)
        list_add_tail(&node->prio_list, &iter->prio_list);
ins_node:
    list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            struct plist_node *next =
                list_entry(node->node_list.next, struct plist_node, node_list);
            // A follower that is not itself a representative has the same
            // priority: it represents that priority from now on.
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }
    list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
    struct plist_node *iter;
    struct list_head *node_next = &head->node_list;

    // Requeueing on an empty list, or a node on no list, is a caller's bug
    // that would corrupt memory: stop here.
    BUG_ON(plist_head_empty(head) || plist_node_empty(node));

    if (node == plist_last(head))
        return;
    iter = plist_next(node);
    if (node->prio != iter->prio)
        return;

    plist_del(node, head);

    // Behind the last node of the same priority; it stays off prio_list,
    // since an earlier node represents its priority.
    plist_for_each_continue(iter, head) {
        if (node->prio != iter->prio) {
            node_next = &iter->node_list;
            break;
        }
    }
    list_add_tail(&node->node_list, node_next);
}
