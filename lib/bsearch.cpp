#include <tovix/bsearch.h>

void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt))
{
    size_t start = 0, end = num;

    while (start < end) {
        size_t mid = start + (end - start) / 2;
        const char *elt = (const char *)base + mid * size;
        int r = cmp(key, elt);

        if (r < 0)
            end = mid;
        else if (r > 0)
            start = mid + 1;
        else
            return (void *)elt;
    }
    return nullptr;
}
