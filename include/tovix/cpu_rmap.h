// CPU reverse maps: for a set of objects (a device's queues, each with its
// interrupt), which object is nearest each CPU.  An object's own CPUs are
// at distance 0; other CPUs take the object of a sibling thread (1), of a
// CPU of their package (2) or of their node (3), nearest first.  The
// interrupt form keeps the map current through each object's interrupt
// affinity notifier.
//
// The map takes no lock.  Its owner adds every object before the first
// update; updates may then meet (two interrupts' notifiers can run at once
// on different CPUs), which may leave a CPU with a neighbour's older
// choice until the next update, but always with an object the map has.
// Readers look at near[cpu] directly.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/kref.h>
#include <tovix/types.h>

#define CPU_RMAP_DIST_INF 0xffff

extern "C" {

// obj points right behind near, which has an entry per possible CPU ID.
struct cpu_rmap {
    struct kref refcount;
    u16 size; // object slots
    u16 used; // slots filled
    void **obj;
    struct {
        u16 index; // the nearest object
        u16 dist;  // 0..3, or CPU_RMAP_DIST_INF: unknown
    } near[];
};

// A map for size objects (1..0xffff) with one reference, every possible
// CPU on object (cpu mod size) at unknown distance; NULL for a bad size or
// on no memory.
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
// Drops a reference; whether that freed the map.
int cpu_rmap_put(struct cpu_rmap *rmap);
// Stores obj in the next slot and returns its index.  Past size: BUG.
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
// Object index is now served by the CPUs of affinity: the nearest objects
// are worked out again.  Returns 0.
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

// Adds an object for irq and follows its affinity from now on; the glue
// holds a map reference until the notifier is released.  0, -ENOMEM, or
// the notifier registration's error (then nothing is added).
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
// Stops following every object's interrupt and drops the caller's
// reference; NULL is ignored.
void free_irq_cpu_rmap(struct cpu_rmap *rmap);

} // extern "C"

#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(struct cpu_rmap, size) == 4 && offsetof(struct cpu_rmap, used) == 6 &&
              offsetof(struct cpu_rmap, obj) == 8 && offsetof(struct cpu_rmap, near) == 12 &&
              sizeof(struct cpu_rmap) == 12);
#endif
