// Binary search over a sorted array.
#pragma once

#include <tovix/types.h>

extern "C" {
// The element of base[0..num) that cmp(key, element) calls equal, or NULL.
// The array must be sorted consistently with cmp; with several equal
// elements any one of them may be returned.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt));
}
