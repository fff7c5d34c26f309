// Bottom-up merge sort with a binary counter of sorted runs: slot k holds a
// run of 2^k entries, so merges stay balanced without knowing the length
// up front and without any allocation.  The runs are NULL-terminated
// singly linked while sorting; the prev links are rebuilt in the last pass.
#include <tovix/list_sort.h>
#include <tovix/printk.h>

namespace {

// Slots 0..kMaxLevel-1; a run that would need slot kMaxLevel stays in the
// slot below it (merges then grow unbalanced, which only costs time).
constexpr int kMaxLevel = 20;

using cmp_fn = int (*)(void *, list_head *, list_head *);

// Merges two NULL-terminated runs; a holds the earlier entries, and ties go
// to a, which is what keeps the sort stable.
list_head *merge(void *priv, cmp_fn cmp, list_head *a, list_head *b)
{
    list_head head, *tail = &head;

    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The final merge: also restores the prev links and closes the circle
// through head.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, list_head *head,
                                  list_head *a, list_head *b)
{
    list_head *tail = head;

    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;

    do {
        // No comparison is needed for the leftover run, but the callback
        // still runs once per entry: a caller sorting a very long list can
        // use it as its point to reschedule.
        cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    } while (tail->next);

    tail->next = head;
    head->prev = tail;
}

} // namespace

void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b))
{
    list_head *part[kMaxLevel + 1] = {};
    int lev, max_lev = 0;
    static bool warned;

    if (list_empty(head))
        return;

    head->prev->next = nullptr;
    list_head *list = head->next;

    while (list) {
        list_head *cur = list;
        list = list->next;
        cur->next = nullptr;

        for (lev = 0; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            if (unlikely(lev >= kMaxLevel)) {
                if (!warned) {
                    warned = true;
                    printk(KERN_DEBUG "list passed to list_sort() too long for efficiency\n");
                }
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (lev = 0; lev < max_lev; lev++)
        if (part[lev])
            list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
