// The area map of a per-CPU chunk: carving blocks out of one unit's worth
// of offsets and merging them back.  Pure arithmetic on the chunk record:
// it never allocates, locks or prints; the caller holds pcpu_lock and
// grew the map beforehand so that two more entries fit.
#include "percpu-internal.h"
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/kernel.h>
#include <tovix/string.h>

extern "C" {
int pcpu_unit_size;
int pcpu_nr_slots;
}

namespace {

inline int imax(int a, int b) { return a > b ? a : b; }

// A block smaller than this is never kept on its own: it could hold no
// allocation and would only lengthen the map.
constexpr int min_block = (int)sizeof(int);

inline bool in_use(int entry) { return entry & 1; }
inline int start_of(int entry) { return entry & ~1; }

int size_to_slot_raw(int size) { return imax(fls(size) - PCPU_SLOT_BASE_SHIFT + 2, 1); }

} // namespace

int pcpu_slots_for_unit_size(int unit_size) { return size_to_slot_raw(unit_size) + 2; }

int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_nr_slots - 1;
    return size_to_slot_raw(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
    if (chunk->free_size < min_block || chunk->contig_hint < min_block)
        return 0;
    return pcpu_size_to_slot(chunk->free_size);
}

int pcpu_need_to_extend(const struct pcpu_chunk *chunk)
{
    if (chunk->map_alloc >= chunk->map_used + 3)
        return 0;
    int new_alloc = PCPU_DFL_MAP_ALLOC;
    while (new_alloc < chunk->map_used + 3)
        new_alloc *= 2;
    return new_alloc;
}

// First fit from first_free.  A head cut off by alignment is given to the
// block before when that one is free (or when it is too small to stand
// alone); a tail too small to stand alone stays with the allocation.
// Every free block passed over bounds contig_hint, so a scan that reached
// the last block leaves it exact.
int pcpu_map_alloc_area(struct pcpu_chunk *chunk, int size, int align)
{
    int max_contig = 0;
    bool seen_free = false;
    int *p = chunk->map + chunk->first_free;

    for (int i = chunk->first_free; i < chunk->map_used; i++, p++) {
        int off = *p;
        if (in_use(off))
            continue;

        int head = ALIGN(off, align) - off;
        int this_size = start_of(p[1]) - off;
        if (this_size < head + size) {
            if (!seen_free) {
                chunk->first_free = i;
                seen_free = true;
            }
            max_contig = imax(this_size, max_contig);
            continue;
        }

        // Block 0 starts at offset 0, so a head never occurs there and
        // p[-1] exists.
        if (head && (head < min_block || !in_use(p[-1]))) {
            *p = off += head;
            if (in_use(p[-1]))
                chunk->free_size -= head;
            else
                max_contig = imax(*p - p[-1], max_contig);
            this_size -= head;
            head = 0;
        }

        int tail = this_size - head - size;
        if (tail < min_block) {
            tail = 0;
            size = this_size - head;
        }

        if (head || tail) {
            int nr_extra = !!head + !!tail;
            // Entries i + 1 up to the sentinel move up.
            memmove(p + nr_extra + 1, p + 1, sizeof(*p) * (size_t)(chunk->map_used - i));
            chunk->map_used += nr_extra;
            if (head) {
                if (!seen_free) {
                    chunk->first_free = i;
                    seen_free = true;
                }
                *++p = off += head;
                ++i;
                max_contig = imax(head, max_contig);
            }
            if (tail) {
                p[1] = off + size;
                max_contig = imax(tail, max_contig);
            }
        }

        if (!seen_free)
            chunk->first_free = i + 1;
        if (i + 1 == chunk->map_used)
            chunk->contig_hint = max_contig;
        else
            chunk->contig_hint = imax(chunk->contig_hint, max_contig);

        chunk->free_size -= size;
        *p |= 1;
        return off;
    }

    chunk->contig_hint = max_contig;
    return -1;
}

void pcpu_map_free_area(struct pcpu_chunk *chunk, int offset)
{
    int freeme = offset | 1;
    int i = 0, j = chunk->map_used;
    while (i != j) {
        int k = (i + j) / 2;
        int off = chunk->map[k];
        if (off < freeme) {
            i = k + 1;
        } else if (off > freeme) {
            j = k;
        } else {
            i = k;
            break;
        }
    }
    BUG_ON(chunk->map[i] != freeme);

    if (i < chunk->first_free)
        chunk->first_free = i;

    int *p = chunk->map + i;
    int off = *p &= ~1;
    chunk->free_size += start_of(p[1]) - off;

    int to_free = 0;
    if (!in_use(p[1]))
        to_free++;
    if (i > 0 && !in_use(p[-1])) {
        to_free++;
        i--;
        p--;
    }
    if (to_free) {
        chunk->map_used -= to_free;
        memmove(p + 1, p + 1 + to_free, (size_t)(chunk->map_used - i) * sizeof(*p));
    }

    // The block after the merged one is in use (or the sentinel).
    chunk->contig_hint = imax(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
}
