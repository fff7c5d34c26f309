// Flexible arrays: fixed-size elements in memory that never comes in
// blocks larger than a page.  The 4096-byte base block holds the elements
// themselves when they fit, otherwise pointers to 4096-byte parts that are
// allocated when an element of theirs is first stored or on request.
// Unused bytes hold the poison 0x6c (unless the caller asked for zeroed
// memory), so that parts nobody uses any more can be found and freed.
//
// No locking: the owner serialises its calls.  Allocations follow the
// caller's gfp flags.
#pragma once

#include <tovix/gfp.h>
#include <tovix/reciprocal_div.h>
#include <tovix/types.h>

constexpr unsigned int FLEX_ARRAY_PART_SIZE = 4096;
constexpr unsigned int FLEX_ARRAY_BASE_SIZE = 4096;
constexpr u8 FLEX_ARRAY_FREE = 0x6c;

struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

// The fields before the part pointers, up to the pointers' alignment (20
// bytes on the target).
constexpr unsigned int FLEX_ARRAY_HEADER_SIZE =
    (3 * sizeof(int) + sizeof(struct reciprocal_value) + alignof(void *) - 1) & ~(alignof(void *) - 1);
constexpr unsigned int FLEX_ARRAY_BASE_BYTES_LEFT = FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_HEADER_SIZE;
// 1019 on the 32-bit target.
constexpr unsigned int FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *);

struct flex_array {
    union {
        struct {
            int element_size;
            int total_nr_elements;
            int elems_per_part;  // 0 for sizes 0 and above a part
            struct reciprocal_value reciprocal_elems;  // only when elems_per_part is nonzero
            struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
        };
        char padding[FLEX_ARRAY_BASE_SIZE];
    };
};

static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(__builtin_offsetof(struct flex_array, parts) == FLEX_ARRAY_HEADER_SIZE);
#if UINTPTR_MAX == 0xffffffffu
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019);
#endif

extern "C" {
// NULL when total exceeds FLEX_ARRAY_NR_BASE_PTRS parts' worth, or on no
// memory.
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
// 0, -ENOSPC (nr out of range), -ENOMEM.
int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
// 0, -ENOSPC, -ENOMEM; element size 0 stores nothing and answers 0.
int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
// 0, -ENOSPC, -EINVAL when the element's part was never allocated.
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
// Frees the parts whose bytes are all poison; returns how many.
int flex_array_shrink(struct flex_array *fa);
}
