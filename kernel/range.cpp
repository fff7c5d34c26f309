// Range arithmetic over a caller's array (see range.h).  Starts and ends
// are full 64-bit physical addresses even on a 32-bit kernel: every
// comparison keeps all 64 bits.
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/range.h>
#include <tovix/sort.h>
#include <tovix/string.h>

namespace {

bool is_empty(const struct range &r) { return r.end == 0; }

void clear(struct range &r) { r.start = r.end = 0; }

int cmp_range(const void *x1, const void *x2)
{
    const auto *r1 = (const struct range *)x1, *r2 = (const struct range *)x2;
    return (r1->start > r2->start) - (r1->start < r2->start);
}

} // namespace

extern "C" {

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end || nr_range >= az)
        return nr_range;
    range[nr_range].start = start;
    range[nr_range].end = end;
    return nr_range + 1;
}
EXPORT_SYMBOL(add_range);

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    for (int i = 0; i < nr_range; i++) {
        struct range &r = range[i];
        if (is_empty(r))
            continue;
        // Disjoint and not even touching.
        if ((r.start > start ? r.start : start) > (r.end < end ? r.end : end))
            continue;
        start = r.start < start ? r.start : start;
        end = r.end > end ? r.end : end;
        memmove(&range[i], &range[i + 1], (size_t)(nr_range - (i + 1)) * sizeof(range[i]));
        clear(range[nr_range - 1]);
        nr_range--;
        // Slot i now holds the next entry.
        i--;
    }
    return add_range(range, az, nr_range, start, end);
}
EXPORT_SYMBOL(add_range_with_merge);

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
    if (start >= end)
        return;
    for (int j = 0; j < az; j++) {
        struct range &r = range[j];
        if (is_empty(r))
            continue;
        if (start <= r.start && end >= r.end) {
            clear(r);
        } else if (start <= r.start && end < r.end && r.start < end) {
            r.start = end;
        } else if (start > r.start && end >= r.end && r.end > start) {
            r.end = start;
        } else if (start > r.start && end < r.end) {
            int i = 0;
            while (i < az && !is_empty(range[i]))
                i++;
            if (i < az) {
                range[i].start = end;
                range[i].end = r.end;
            } else {
                pr_err("%s: run out of slot in ranges\n", __func__);
            }
            r.end = start;
        }
    }
}
EXPORT_SYMBOL(subtract_range);

int clean_sort_range(struct range *range, int az)
{
    int k = az - 1;
    for (int i = 0; i < k; i++) {
        if (!is_empty(range[i]))
            continue;
        // The highest entry above the hole fills it.
        int j = k;
        while (j > i && is_empty(range[j]))
            j--;
        if (j == i)
            break;
        range[i] = range[j];
        clear(range[j]);
        k = j - 1;
    }
    int nr_range = az;
    for (int i = 0; i < az; i++) {
        if (is_empty(range[i])) {
            nr_range = i;
            break;
        }
    }
    sort_range(range, nr_range);
    return nr_range;
}
EXPORT_SYMBOL(clean_sort_range);

void sort_range(struct range *range, int nr_range)
{
    if (nr_range > 1)
        sort(range, (size_t)nr_range, sizeof(*range), cmp_range, nullptr);
}
EXPORT_SYMBOL(sort_range);

} // extern "C"
