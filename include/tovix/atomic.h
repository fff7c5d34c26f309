// 32-bit atomic counters.  Each read-modify-write is a locked instruction
// (the compiler's __atomic builtins) and a full memory barrier; plain reads
// and writes are single aligned accesses.
#pragma once

#include <tovix/alternative.h>
#include <tovix/types.h>

typedef struct {
    int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v)
{
    return READ_ONCE(v->counter);
}

static inline void atomic_set(atomic_t *v, int i)
{
    WRITE_ONCE(v->counter, i);
}

static inline int atomic_add_return(int i, atomic_t *v)
{
#ifdef TOVIX_HOST
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
#else
    // Written out so that its lock prefix is recorded.
    int old = i;
    __asm__ __volatile__(LOCK_PREFIX "xaddl %0, %1" : "+r"(old), "+m"(v->counter) : : "memory", "cc");
    return old + i;
#endif
}

static inline int atomic_sub_return(int i, atomic_t *v) { return atomic_add_return(-i, v); }

static inline void atomic_inc(atomic_t *v) { (void)atomic_add_return(1, v); }
static inline void atomic_dec(atomic_t *v) { (void)atomic_sub_return(1, v); }
static inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }

// Stores n if the counter holds old; returns what it held.
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

// Adds a unless the counter holds u; true if it added.
static inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        int seen = atomic_cmpxchg(v, c, c + a);
        if (seen == c)
            return true;
        c = seen;
    }
    return false;
}

static inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

// A counter as wide as a pointer: the memory statistics keep page counts in
// these.  Same rules as atomic_t.
typedef struct {
    long counter;
} atomic_long_t;

#define ATOMIC_LONG_INIT(i) { (i) }

static inline long atomic_long_read(const atomic_long_t *v) { return READ_ONCE(v->counter); }
static inline void atomic_long_set(atomic_long_t *v, long i) { WRITE_ONCE(v->counter, i); }
static inline long atomic_long_add_return(long i, atomic_long_t *v)
{
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
static inline void atomic_long_add(long i, atomic_long_t *v) { (void)atomic_long_add_return(i, v); }
static inline void atomic_long_sub(long i, atomic_long_t *v) { (void)atomic_long_add_return(-i, v); }
static inline void atomic_long_inc(atomic_long_t *v) { (void)atomic_long_add_return(1, v); }
static inline void atomic_long_dec(atomic_long_t *v) { (void)atomic_long_add_return(-1, v); }
static inline long atomic_long_xchg(atomic_long_t *v, long n)
{
    return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST);
}
