// Per-CPU areas: every CPU's copy of the static per-CPU section, and
// per-CPU variables allocated at run time.
//
// A per-CPU pointer is an address in the linked static section (or, for
// an allocation, the same distance from it as in the first chunk); adding
// CPU c's offset, __per_cpu_offset[c], gives c's copy, and adding this
// CPU's `this_cpu_off` (percpu.h) gives this CPU's.  Nothing keeps an
// absolute address of a copy across the switch to the real areas.
//
// Memory comes in chunks with one unit per possible CPU, all at the same
// distances from the chunk's base as the units of the first chunk, which
// setup_per_cpu_areas lays out at boot (from boot memory, fully populated,
// never freed).  Later chunks live in the vmalloc area and get pages only
// when an allocation first reaches them.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

// The smallest unit, and the dynamic room the first chunk must offer
// before the area maps can grow.
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
// The dynamic room the architecture asks for in the first chunk.
#define PERCPU_DYNAMIC_RESERVE (20 << 10)

// First-chunk allocators ("percpu_alloc=").
enum pcpu_fc {
    PCPU_FC_AUTO,
    PCPU_FC_EMBED,
    PCPU_FC_PAGE,
    PCPU_FC_NR,
};

extern "C" {

extern unsigned long __per_cpu_offset[NR_CPUS];
// The linked static section.
extern char __per_cpu_start[], __per_cpu_end[];
// The base of the first chunk, and each CPU's unit offset from it.
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
extern enum pcpu_fc pcpu_chosen_fc;
extern const char *const pcpu_fc_names[PCPU_FC_NR];

// One group of units at local distance; cpu_map holds the CPU of each
// unit (NR_CPUS: unused).
struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};

// The layout of the first chunk.
struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;
    int nr_groups;
    struct pcpu_group_info groups[];
};

typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

// ---- Run time: zero-filled in every CPU's copy; may sleep.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
// Null is ignored; callable from atomic context.
void free_percpu(void *ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);

// ---- Start-up
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                              pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
                           pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
                          pcpu_fc_populate_pte_fn_t populate_pte_fn);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
// The architecture's: the first chunk, every possible CPU's offset, and
// the boot CPU's per-CPU segment.
void setup_per_cpu_areas(void);
// The first chunk's area maps move to the slab allocator.
void percpu_init_late(void);

} // extern "C"

#define per_cpu_offset(cpu) (__per_cpu_offset[cpu])

// CPU cpu's copy of the per-CPU object at ptr.
template <typename T> static inline T *per_cpu_ptr(T *ptr, unsigned int cpu)
{
#ifdef TOVIX_HOST
    (void)cpu;
    return ptr;
#else
    return (T *)((char *)ptr + __per_cpu_offset[cpu]);
#endif
}
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
