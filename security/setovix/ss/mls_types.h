// MLS levels and ranges and their comparisons.  A level is a sensitivity
// (1-based value) and a bitmap of category values - 1.
#pragma once

#include "ebitmap.h"

struct mls_level {
    u32 sens;            // sensitivity value, ordered by value
    struct ebitmap cat;  // category values - 1
};

struct mls_range {
    struct mls_level level[2];  // low (0) and high (1)
};

static inline void mls_level_init(struct mls_level *l)
{
    l->sens = 0;
    ebitmap_init(&l->cat);
}

static inline void mls_level_destroy(struct mls_level *l)
{
    ebitmap_destroy(&l->cat);
    mls_level_init(l);
}

// 0 or -ENOMEM.
static inline int mls_level_cpy(struct mls_level *dst, const struct mls_level *src)
{
    dst->sens = src->sens;
    return ebitmap_cpy(&dst->cat, &src->cat);
}

static inline bool mls_level_eq(const struct mls_level *l1, const struct mls_level *l2)
{
    return l1->sens == l2->sens && ebitmap_cmp(&l1->cat, &l2->cat);
}

// l1 dominates l2.
static inline bool mls_level_dom(const struct mls_level *l1, const struct mls_level *l2)
{
    return l1->sens >= l2->sens && ebitmap_contains(&l1->cat, &l2->cat, 0);
}

static inline bool mls_level_incomp(const struct mls_level *l1, const struct mls_level *l2)
{
    return !mls_level_dom(l1, l2) && !mls_level_dom(l2, l1);
}

// a <= l <= b.
static inline bool mls_level_between(const struct mls_level *l, const struct mls_level *a,
                                     const struct mls_level *b)
{
    return mls_level_dom(l, a) && mls_level_dom(b, l);
}

// r1 contains r2.
static inline bool mls_range_contains(const struct mls_range *r1, const struct mls_range *r2)
{
    return mls_level_dom(&r2->level[0], &r1->level[0]) && mls_level_dom(&r1->level[1], &r2->level[1]);
}

static inline void mls_range_destroy(struct mls_range *r)
{
    mls_level_destroy(&r->level[0]);
    mls_level_destroy(&r->level[1]);
}
