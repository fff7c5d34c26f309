// The security context record: user, role and type values of the policy
// and, with MLS, a range.  A context with `len` nonzero is unmapped: the
// policy in force did not know it, and it carries only the string it was
// made from.  Contexts are owned by whoever holds them (a SID table node,
// a caller's stack); the helpers here never take a lock.
#pragma once

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include "mls_types.h"

struct context {
    u32 user;
    u32 role;
    u32 type;
    u32 len;                 // length of `str` for an unmapped context, else 0
    struct mls_range range;
    char *str;               // the unmapped context's string, else null
};

static inline void mls_context_init(struct context *c)
{
    mls_level_init(&c->range.level[0]);
    mls_level_init(&c->range.level[1]);
}

static inline void context_init(struct context *c)
{
    c->user = c->role = c->type = 0;
    c->len = 0;
    c->str = nullptr;
    mls_context_init(c);
}

// Copies src's range into dst's; 0 or -ENOMEM (atomic).
static inline int mls_context_cpy(struct context *dst, const struct context *src)
{
    int rc = mls_level_cpy(&dst->range.level[0], &src->range.level[0]);
    if (!rc)
        rc = mls_level_cpy(&dst->range.level[1], &src->range.level[1]);
    return rc;
}

// dst's range becomes src's low level, twice.
static inline int mls_context_cpy_low(struct context *dst, const struct context *src)
{
    int rc = mls_level_cpy(&dst->range.level[0], &src->range.level[0]);
    if (!rc)
        rc = mls_level_cpy(&dst->range.level[1], &src->range.level[0]);
    return rc;
}

// dst's range becomes src's high level, twice.
static inline int mls_context_cpy_high(struct context *dst, const struct context *src)
{
    int rc = mls_level_cpy(&dst->range.level[0], &src->range.level[1]);
    if (!rc)
        rc = mls_level_cpy(&dst->range.level[1], &src->range.level[1]);
    return rc;
}

// 1 when both ranges are equal.
static inline int mls_context_cmp(const struct context *c1, const struct context *c2)
{
    return mls_level_eq(&c1->range.level[0], &c2->range.level[0]) &&
           mls_level_eq(&c1->range.level[1], &c2->range.level[1]);
}

static inline void mls_context_destroy(struct context *c)
{
    mls_range_destroy(&c->range);
}

// Deep copy (string and range) with allocations of `gfp`; 0 or -ENOMEM,
// and on failure dst holds nothing to free.
static inline int context_cpy_gfp(struct context *dst, const struct context *src, gfp_t gfp)
{
    dst->user = src->user;
    dst->role = src->role;
    dst->type = src->type;
    dst->len = 0;
    dst->str = nullptr;
    mls_context_init(dst);
    if (src->str) {
        dst->str = static_cast<char *>(kmalloc(src->len + 1, gfp));
        if (!dst->str)
            return -ENOMEM;
        memcpy(dst->str, src->str, src->len);
        dst->str[src->len] = '\0';
        dst->len = src->len;
    }
    int rc = mls_context_cpy(dst, src);
    if (rc) {
        kfree(dst->str);
        dst->str = nullptr;
        dst->len = 0;
        mls_context_destroy(dst);
        mls_context_init(dst);
    }
    return rc;
}

// Deep copy with atomic allocations.
static inline int context_cpy(struct context *dst, const struct context *src)
{
    return context_cpy_gfp(dst, src, GFP_ATOMIC_CTX);
}

// Frees the string and the range; the record reads as empty afterwards.
static inline void context_destroy(struct context *c)
{
    kfree(c->str);
    mls_context_destroy(c);
    context_init(c);
}

// 1 when equal: both unmapped with the same string, or both mapped with
// the same values and range.
static inline int context_cmp(const struct context *c1, const struct context *c2)
{
    if (c1->len && c2->len)
        return c1->len == c2->len && !strcmp(c1->str, c2->str);
    if (c1->len || c2->len)
        return 0;
    return c1->user == c2->user && c1->role == c2->role && c1->type == c2->type &&
           mls_context_cmp(c1, c2);
}
