// Sequence counts and sequence locks: readers never block writers.
//
// A reader samples the count (waiting while it is odd, i.e. a writer is
// inside), reads the data, and starts over if the count moved meanwhile.
// Writers of a bare seqcount_t bring their own exclusion; seqlock_t pairs
// the count with a spinlock for that.
#pragma once

#include <tovix/compiler.h>
#include <tovix/spinlock.h>

typedef struct seqcount {
    unsigned int sequence;
} seqcount_t;

typedef struct {
    struct seqcount seqcount;
    spinlock_t lock;
} seqlock_t;

static_assert(sizeof(seqlock_t) == 8);

#define SEQCNT_ZERO(name) {0}
#define __SEQLOCK_UNLOCKED(name) {SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED(name)}
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static __always_inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }
static __always_inline void seqlock_init(seqlock_t *sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}

// ---- Readers.

static __always_inline unsigned int __read_seqcount_begin(const seqcount_t *s)
{
    unsigned int ret;
    while ((ret = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1)
        arch_cpu_relax();
    return ret;
}

static __always_inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
    unsigned int ret = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return ret;
}

static __always_inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
    unsigned int ret = __read_seqcount_begin(s);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return ret;
}

static __always_inline int __read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
    return unlikely(__atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start);
}

static __always_inline int read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __read_seqcount_retry(s, start);
}

static __always_inline unsigned int read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static __always_inline int read_seqretry(const seqlock_t *sl, unsigned int start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}

// ---- Writers.

static __always_inline void write_seqcount_begin(seqcount_t *s)
{
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static __always_inline void write_seqcount_end(seqcount_t *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

static __always_inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

static __always_inline void write_seqlock_bh(seqlock_t *sl)
{
    spin_lock_bh(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock_bh(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_bh(&sl->lock);
}

static __always_inline void write_seqlock_irq(seqlock_t *sl)
{
    spin_lock_irq(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static __always_inline void write_sequnlock_irq(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irq(&sl->lock);
}

static __always_inline unsigned long __write_seqlock_irqsave(seqlock_t *sl)
{
    unsigned long flags;
    spin_lock_irqsave(&sl->lock, flags);
    write_seqcount_begin(&sl->seqcount);
    return flags;
}

#define write_seqlock_irqsave(lock, flags)             \
    do {                                               \
        (flags) = __write_seqlock_irqsave(lock);       \
    } while (0)

static __always_inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irqrestore(&sl->lock, flags);
}
