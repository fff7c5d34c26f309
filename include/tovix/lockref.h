// A spinlock and a reference count changed together.  Every change takes
// the lock (no combined atomic fast path); a count of -128 marks a dead
// object that no one may take a new reference to.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/types.h>

struct lockref {
    spinlock_t lock;
    int count;
};

constexpr int LOCKREF_DEAD = -128;

extern "C" {
// Increment unconditionally.
void lockref_get(struct lockref *lockref);
// Increment unless the count is zero or below: 1 when taken.
int lockref_get_not_zero(struct lockref *lockref);
// Decrement unless the count is 1 or below (the caller must then take the
// slow path): 1 when done.
int lockref_put_or_lock(struct lockref *lockref);
// As lockref_put_or_lock, but returns 0 with the lock held when the count
// would reach zero.
int lockref_put_return(struct lockref *lockref);
// Mark dead (caller holds the lock).
void lockref_mark_dead(struct lockref *lockref);
// Increment unless dead: 1 when taken.
int lockref_get_not_dead(struct lockref *lockref);
// Increment, or return 0 with the lock held when the count is zero or below.
int lockref_get_or_lock(struct lockref *lockref);
}

static inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
