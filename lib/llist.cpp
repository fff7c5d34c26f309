#include <tovix/llist.h>

namespace {

// Full-barrier compare-and-exchange of the head; returns the value found.
llist_node *cmpxchg_first(llist_head *head, llist_node *old, llist_node *new_)
{
    __atomic_compare_exchange_n(&head->first, &old, new_, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return old;
}

} // namespace

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head)
{
    llist_node *first = READ_ONCE(head->first);
    for (;;) {
        new_last->next = first;
        llist_node *seen = cmpxchg_first(head, first, new_first);
        if (seen == first)
            break;
        first = seen;
    }
    return first == nullptr;
}

struct llist_node *llist_del_first(struct llist_head *head)
{
    llist_node *entry = READ_ONCE(head->first);
    for (;;) {
        if (!entry)
            return nullptr;
        // Safe only because no other remover runs: entry cannot be taken,
        // freed and re-added between this read of next and the exchange.
        llist_node *next = READ_ONCE(entry->next);
        llist_node *seen = cmpxchg_first(head, entry, next);
        if (seen == entry)
            return entry;
        entry = seen;
    }
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
    llist_node *new_head = nullptr;

    while (head) {
        llist_node *tmp = head;
        head = head->next;
        tmp->next = new_head;
        new_head = tmp;
    }
    return new_head;
}
