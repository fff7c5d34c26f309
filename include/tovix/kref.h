// Reference counts for objects with a release function: whoever drops the
// count to zero calls the release function it passed.
#pragma once

#include <tovix/atomic.h>

struct kref {
    atomic_t refcount;
};

// Count 1: the creator's reference.
static inline void kref_init(struct kref *kref)
{
    atomic_set(&kref->refcount, 1);
}

// Takes a reference; the caller must already hold one.
static inline void kref_get(struct kref *kref)
{
    atomic_inc(&kref->refcount);
}

// Drops count references; calls release (and returns 1) when that was the
// last of them.
static inline int kref_sub(struct kref *kref, unsigned int count, void (*release)(struct kref *kref))
{
    if (atomic_sub_and_test((int)count, &kref->refcount)) {
        release(kref);
        return 1;
    }
    return 0;
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    return kref_sub(kref, 1, release);
}

// Takes a reference unless the count already reached zero (the object is
// being released); for lookups that found the object without holding one.
static inline int __must_check kref_get_unless_zero(struct kref *kref)
{
    return atomic_inc_not_zero(&kref->refcount);
}
