// Hash chains whose end marker is an odd "nulls" value instead of null:
// a lockless reader that was moved to another chain while walking sees
// which chain it ended on and can restart.  Only the node and head types
// and the plain operations live here.
#pragma once

#include <tovix/types.h>

struct hlist_nulls_head {
    struct hlist_nulls_node *first;
};

struct hlist_nulls_node {
    struct hlist_nulls_node *next, **pprev;
};

// The end marker carrying `value` (bit 0 set).
#define NULLS_MARKER(value) (1UL | (((long)(value)) << 1))

static inline void INIT_HLIST_NULLS_HEAD(struct hlist_nulls_head *h, unsigned long nulls)
{
    h->first = reinterpret_cast<struct hlist_nulls_node *>(NULLS_MARKER(nulls));
}

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr)
{
    return (reinterpret_cast<unsigned long>(ptr) & 1) != 0;
}

static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
    return reinterpret_cast<unsigned long>(ptr) >> 1;
}

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h) { return !h->pprev; }
