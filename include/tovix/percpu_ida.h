// A tag allocator (integers 0..nr_tags-1) with a cache of free tags per
// CPU.  Allocation and freeing normally touch only this CPU's cache; an
// empty cache refills with a batch from the global stack, and when that
// is empty too, takes another CPU's whole cache.  A cache that fills up
// gives a batch back.  A tag may sit in any CPU's cache, so with many CPUs
// an allocation can fail (or wait) while a few tags are still free
// elsewhere only when every cache has been tried.
//
// Per-CPU cache locks nest inside the pool's lock, always with interrupts
// disabled.  Allocation with a sleeping state sleeps on the pool's wait
// queue; frees wake one waiter.
#pragma once

#include <tovix/cache.h>
#include <tovix/cpumask.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/wait.h>

extern "C" {

struct percpu_ida_cpu {
    spinlock_t lock;
    unsigned nr_free;
    unsigned freelist[]; // up to percpu_max_size tags, a stack
};

struct percpu_ida {
    unsigned nr_tags;
    unsigned percpu_max_size;
    unsigned percpu_batch_size;
    struct percpu_ida_cpu *tag_cpu; // per-CPU
    // CPUs whose cache may hold free tags: where stealing looks.
    cpumask_t cpus_have_tags;

    // The global part, on a cache line of its own.
    alignas(SMP_CACHE_BYTES) spinlock_t lock;
    unsigned cpu_last_stolen; // where the next steal starts looking
    wait_queue_head_t wait;
    unsigned nr_free;
    unsigned *freelist; // a stack of free tags, in whole pages
};

// All tags on the global stack; 0, -ENOMEM, or -EINVAL when nr_tags is
// above 2^31.  May sleep.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size);
// A free tag.  With state TASK_RUNNING (0) -ENOSPC when there is none;
// with a sleeping state it waits, and an interruptible wait ends with
// -ERESTARTSYS (-512) on a pending signal.
int percpu_ida_alloc(struct percpu_ida *pool, int state);
// Returns a tag; one at or above nr_tags is a fatal programming error.
void percpu_ida_free(struct percpu_ida *pool, unsigned tag);
typedef int (*percpu_ida_cb)(unsigned tag, void *data);
// fn(tag, data) for the free tags of every possible CPU's cache, then of
// the global stack, with interrupts disabled and the holder's lock held;
// the first nonzero answer stops the walk and is returned.
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
// The free tags in cpu's cache, or on the global stack for nr_cpu_ids.
unsigned percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
void percpu_ida_destroy(struct percpu_ida *pool);

} // extern "C"
