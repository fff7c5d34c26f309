// Heapsort over byte offsets: no recursion, no allocation, and a bounded
// O(n log n) worst case, which is what callers sorting tables at start-up
// or under a lock want more than stability.
#include <tovix/sort.h>

namespace {

void u32_swap(void *a, void *b, int)
{
    u32 t = *(u32 *)a;
    *(u32 *)a = *(u32 *)b;
    *(u32 *)b = t;
}

void generic_swap(void *a, void *b, int size)
{
    char *x = (char *)a, *y = (char *)b;
    do {
        char t = *x;
        *x++ = *y;
        *y++ = t;
    } while (--size > 0);
}

} // namespace

void sort(void *base, size_t num, size_t size,
          int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size))
{
    char *b = (char *)base;

    if (num < 2 || size == 0)
        return;
    // Word loads need word-aligned elements: a 4-byte record in a packed
    // table may sit anywhere.
    if (!swap)
        swap = size == 4 && (uintptr_t)base % alignof(u32) == 0 ? u32_swap : generic_swap;

    // Sifts the element at byte offset r down a heap of n bytes.
    auto sift_down = [&](size_t r, size_t n) {
        while (r * 2 + size < n) {
            size_t c = r * 2 + size;
            if (c < n - size && cmp(b + c, b + c + size) < 0)
                c += size;
            if (cmp(b + r, b + c) >= 0)
                break;
            swap(b + r, b + c, (int)size);
            r = c;
        }
    };

    size_t n = num * size;
    // Build the max-heap from the last parent up to the root.
    for (size_t i = num / 2; i-- > 0;)
        sift_down(i * size, n);
    // Move the maximum behind the shrinking heap, one element at a time.
    for (size_t i = n - size; i > 0; i -= size) {
        swap(b, b + i, (int)size);
        sift_down(0, i);
    }
}
