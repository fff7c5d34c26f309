// The per-CPU allocator's private records: chunks, their area maps and the
// layout of the first chunk, shared by the allocator (percpu.cpp), the
// area-map arithmetic (percpu-map.cpp, portable) and the tests.
#pragma once

#include <tovix/bitops.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct vm_struct;

// One chunk: a unit per possible CPU, at pcpu_unit_offsets[cpu] from
// base_addr.  The map describes one unit (every unit is laid out alike):
// entry i is the start of block i with bit 0 set while it is in use, and
// entry map_used is the sentinel pcpu_unit_size | 1.
struct pcpu_chunk {
    struct list_head list;  // in one of the pcpu_slot lists
    int free_size;          // free bytes in a unit
    int contig_hint;        // no free block is larger (exact after a full scan)
    void *base_addr;
    int map_used;           // blocks described by map
    int map_alloc;          // capacity of map, in entries
    int *map;
    void *data;             // chunks made at run time: their vm_struct array
    int first_free;         // no free block before this index
    bool immutable;         // the first chunk: never populated or depopulated
    bitmap_word populated[]; // pcpu_unit_pages bits
};

// Entries of the static maps of the first chunk, and the first capacity of
// a map that grows.
constexpr int PCPU_DFL_MAP_ALLOC = 16;
constexpr int PCPU_STATIC_MAP_ALLOC = 128;
// Slots bucket chunks by their free bytes, one slot per power of two from
// 32 bytes on.
constexpr int PCPU_SLOT_BASE_SHIFT = 5;

extern "C" {
// Fixed once the first chunk is set up.
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern struct list_head *pcpu_slot;
}

// ---- Area-map arithmetic (percpu-map.cpp).  The caller holds pcpu_lock
// and moves the chunk between slots afterwards (pcpu_chunk_relocate).

// The slot of `size` free bytes: the last one for a whole unit, otherwise
// one per power of two from 32 bytes on (1 below that).  A chunk with less
// than 4 bytes free or contiguous sits in slot 0.
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
// The slot count for a unit of unit_size bytes.
int pcpu_slots_for_unit_size(int unit_size);
// The capacity the map must grow to before the next allocation (it needs
// two spare entries and the sentinel), or 0 when it has room.
int pcpu_need_to_extend(const struct pcpu_chunk *chunk);
// Carves size bytes aligned to align out of the map; the offset, or -1
// with contig_hint corrected when nothing fits.  size and align are even.
int pcpu_map_alloc_area(struct pcpu_chunk *chunk, int size, int align);
// Frees the block that starts at offset, merging it with free neighbours;
// an offset that starts no block in use stops the system.
void pcpu_map_free_area(struct pcpu_chunk *chunk, int offset);
