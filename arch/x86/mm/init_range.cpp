// How the direct mapping cuts a physical range into pieces by page size.
// Kept free of page-table code so the host tests can check it.
#include "mm_internal.h"

namespace {

constexpr unsigned long kPmdSize = 1ul << 21;
constexpr unsigned long kPudSize = 1ul << 30;
constexpr unsigned int kPageShift = 12;

unsigned long round_down_to(unsigned long x, unsigned long a) { return x & ~(a - 1); }
unsigned long round_up_to(unsigned long x, unsigned long a) { return round_down_to(x + a - 1, a); }

int add_range(struct map_range *mr, int n, unsigned long start, unsigned long end, unsigned int mask)
{
    if (start >= end)
        return n;
    if (n > 0 && mr[n - 1].end == start && mr[n - 1].page_size_mask == mask) {
        mr[n - 1].end = end;
        return n;
    }
    mr[n] = {start, end, mask};
    return n + 1;
}

} // namespace

int split_mem_range(struct map_range *mr, unsigned long start, unsigned long end, unsigned int page_size_mask)
{
    unsigned int large = page_size_mask & (1u << PG_LEVEL_2M);
    // The first 2 MiB never take a large page: the head of a range at 0
    // covers all of them.
    unsigned long head_end = start == 0 ? kPmdSize : round_up_to(start, kPmdSize);
    if (head_end > end)
        head_end = end;
    unsigned long mid_end = round_down_to(end, kPmdSize);
    if (mid_end < head_end)
        mid_end = head_end;

    int n = 0;
    n = add_range(mr, n, start, head_end, 0);
    n = add_range(mr, n, head_end, mid_end, large);
    n = add_range(mr, n, mid_end, end, 0);
    return n;
}

void adjust_range_page_size_mask(struct map_range *mr, int nr_range, unsigned int page_size_mask,
                                 unsigned long max_low_pfn, bool (*is_memory)(unsigned long, unsigned long))
{
    static constexpr struct {
        unsigned int bit;
        unsigned long size;
    } levels[] = {{PG_LEVEL_2M, kPmdSize}, {PG_LEVEL_1G, kPudSize}};

    for (int i = 0; i < nr_range; i++) {
        for (const auto &l : levels) {
            unsigned int bit = 1u << l.bit;
            if (!(page_size_mask & bit) || (mr[i].page_size_mask & bit))
                continue;
            unsigned long start = round_down_to(mr[i].start, l.size);
            unsigned long end = round_up_to(mr[i].end, l.size);
            // A large page past the end of low memory, or over a hole,
            // would map what must stay unmapped.
            if (end < mr[i].end || (end >> kPageShift) > max_low_pfn)
                continue;
            if (is_memory(start, end - start))
                mr[i].page_size_mask |= bit;
        }
    }
}

const char *page_size_string(const struct map_range *mr)
{
    if (mr->page_size_mask & (1u << PG_LEVEL_1G))
        return "1G";
    if (mr->page_size_mask & (1u << PG_LEVEL_2M))
        return "2M";
    return "4k";
}

int add_pfn_range(struct pfn_range *ranges, int nr, int max, unsigned long start, unsigned long end)
{
    // The ranges it overlaps or touches form one run [first, last).
    int first = 0;
    while (first < nr && ranges[first].end < start)
        first++;
    int last = first;
    while (last < nr && ranges[last].start <= end) {
        if (ranges[last].start < start)
            start = ranges[last].start;
        if (ranges[last].end > end)
            end = ranges[last].end;
        last++;
    }
    int new_nr = nr - (last - first) + 1;
    if (new_nr > max)
        return -1;
    // Close the gap (or open one slot) at first, then store the union.
    int tail = nr - last;
    int to = first + 1;
    if (to != last) {
        if (to < last) {
            for (int i = 0; i < tail; i++)
                ranges[to + i] = ranges[last + i];
        } else {
            for (int i = tail - 1; i >= 0; i--)
                ranges[to + i] = ranges[last + i];
        }
    }
    ranges[first] = {start, end};
    return new_nr;
}
