// Stand-ins for what the page allocator calls in work not merged yet.
// Each reports itself once and gives the failure answer its interface
// allows; the variables hold their values from before their owners run.
// Every entry goes when its owner's work is merged.
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/smp.h>
#include <tovix/vmalloc.h>

extern "C" {

// ---- Paging and high memory (waits for the page tables)

void *high_memory;
unsigned long totalhigh_pages;

void *kmap_atomic(struct page *) { NOT_BUILT_HALT("kmap_atomic (waits for the page tables)"); }

void __kunmap_atomic(void *) { NOT_BUILT("__kunmap_atomic (waits for the page tables)"); }

void on_each_cpu_mask(const struct cpumask *, smp_call_func_t, void *, bool)
{
    NOT_BUILT_HALT("on_each_cpu_mask (waits for the cross-CPU calls)");
}

// ---- Per-CPU areas (waits for the per-CPU allocator)

unsigned long __per_cpu_offset[NR_CPUS];

void *__alloc_percpu(size_t, size_t)
{
    NOT_BUILT("__alloc_percpu (waits for the per-CPU allocator)");
    return nullptr;
}

void free_percpu(void *) { NOT_BUILT("free_percpu (waits for the per-CPU allocator)"); }

// ---- vmalloc (waits for the vmalloc area)

void *vmalloc(unsigned long)
{
    NOT_BUILT("vmalloc (waits for the vmalloc area)");
    return nullptr;
}

} // extern "C"
