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

// ---- Per-CPU areas (waits for the per-CPU allocator)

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
