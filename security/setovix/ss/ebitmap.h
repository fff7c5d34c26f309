// Extensible bitmaps: sparse sets of non-negative bit numbers, as the
// policy keeps role and user membership, type attributes, categories,
// constraint names, capabilities and permissive types.
//
// In memory a bitmap is a list of nodes of EBITMAP_SIZE bits in increasing
// `startbit` order; no node is empty.  In the policy image the unit is 64
// bits; ebitmap_read and ebitmap_write convert.  A bitmap has no lock: it
// belongs to a policy (built by one loader, then read under the policy
// lock) or to a context held by its owner.
#pragma once

#include <tovix/types.h>

struct policy_file;

constexpr u32 EBITMAP_UNIT_NUMS = 6;                  // 32-bit words per node
constexpr u32 EBITMAP_UNIT_SIZE = 32;
constexpr u32 EBITMAP_SIZE = EBITMAP_UNIT_NUMS * EBITMAP_UNIT_SIZE;  // bits per node (192)
constexpr u32 EBITMAP_DISK_UNIT = 64;                 // bits per record in the image

struct ebitmap_node {
    struct ebitmap_node *next;
    u32 maps[EBITMAP_UNIT_NUMS];  // bit b of the node is bit b % 32 of word b / 32
    u32 startbit;                 // a multiple of EBITMAP_SIZE
};

struct ebitmap {
    struct ebitmap_node *node;    // first node, or null
    u32 highbit;                  // one past the last bit covered; 0 when empty
};

extern "C" {
// 1 when `bit` is set.
int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
// Sets or clears one bit; 0, -ENOMEM (atomic allocation) or -EINVAL for a
// bit whose node would end past the 32-bit cover.
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
// 1 when both hold the same nodes with the same words.
int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
// Deep copy into dst (whose old nodes are not freed); 0 or -ENOMEM (dst
// left empty).  Atomic allocations.
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
// 1 when e1 holds every bit of e2 and, with a nonzero last_e2bit, e2 has
// no bit above it.
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
// Frees every node; the bitmap is empty afterwards.
void ebitmap_destroy(struct ebitmap *e);
// Image encoding: 0, -EINVAL or -ENOMEM (e is empty on failure).
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
// 0 or the cursor's error.
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);
}

static inline void ebitmap_init(struct ebitmap *e)
{
    e->node = nullptr;
    e->highbit = 0;
}

// Iteration over the set bits in increasing order.
static inline unsigned int ebitmap_node_get_bit(const struct ebitmap_node *n, unsigned int bit)
{
    unsigned int off = bit - n->startbit;
    return (n->maps[off / EBITMAP_UNIT_SIZE] >> (off % EBITMAP_UNIT_SIZE)) & 1u;
}

// First set bit at or after `bit`, starting the search in *n; moves *n to
// the node holding it.  Returns e->highbit when none is left.
static inline unsigned int ebitmap_next_positive(const struct ebitmap *e, struct ebitmap_node **n,
                                                 unsigned int bit)
{
    for (; *n; *n = (*n)->next) {
        unsigned int off = bit > (*n)->startbit ? bit - (*n)->startbit : 0;
        for (; off < EBITMAP_SIZE; off++) {
            unsigned int w = (*n)->maps[off / EBITMAP_UNIT_SIZE] >> (off % EBITMAP_UNIT_SIZE);
            if (!w) {
                off |= EBITMAP_UNIT_SIZE - 1;   // rest of this word is clear
                continue;
            }
            off += static_cast<unsigned int>(__builtin_ctz(w));
            return (*n)->startbit + off;
        }
    }
    return e->highbit;
}

static inline unsigned int ebitmap_start_positive(const struct ebitmap *e, struct ebitmap_node **n)
{
    *n = e->node;
    return ebitmap_next_positive(e, n, 0);
}

#define ebitmap_for_each_positive_bit(e, n, bit)                  \
    for ((bit) = ebitmap_start_positive(e, &(n)); (bit) < (e)->highbit; \
         (bit) = ebitmap_next_positive(e, &(n), (bit) + 1))
