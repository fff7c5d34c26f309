// Stable merge sort of a list_head list.
#pragma once

#include <tovix/list.h>

extern "C" {
// Sorts the entries of head in place.  cmp(priv, a, b) > 0 puts a after b;
// entries that compare <= 0 keep their order.  cmp is also called with two
// equal arguments while the final pass relinks the tail, so it must cope
// with a == b.  No allocation.
void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
}
