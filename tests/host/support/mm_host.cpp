// Host stand-ins for what the page allocator calls outside its own files:
// a small boot memory map the tests fill in, boot allocations on the host
// heap, frame contents for the temporary mappings, per-CPU allocations,
// the CPU hotplug read side and the current task.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "mm_host.h"
#include "../../../mm/internal.h"

#include <tovix/cpu.h>
#include <tovix/highmem.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/vmalloc.h>
#include <tovix/wait.h>

namespace {

struct range {
    phys_addr_t base, size;
};

std::vector<range> g_memory;
std::vector<range> g_reserved;
std::vector<void *> g_boot_allocs;
std::map<unsigned long, std::vector<unsigned char>> g_frames;
int g_kmap_depth;
host_image_layout_fn g_layout;
task_struct g_task = {0, nullptr, 0, 0, 0, "host"};

// Free ranges: memory minus reserved, in address order.
std::vector<range> free_ranges()
{
    std::vector<range> out;
    for (const range &m : g_memory) {
        phys_addr_t cur = m.base, end = m.base + m.size;
        for (const range &r : g_reserved) {
            phys_addr_t rs = r.base, re = r.base + r.size;
            if (re <= cur || rs >= end)
                continue;
            if (rs > cur)
                out.push_back({cur, rs - cur});
            if (re > cur)
                cur = re;
        }
        if (cur < end)
            out.push_back({cur, end - cur});
    }
    return out;
}

} // namespace

void host_memblock_reset()
{
    g_memory.clear();
    g_reserved.clear();
}
void host_memblock_add(phys_addr_t base, phys_addr_t size) { g_memory.push_back({base, size}); }
void host_memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    // Kept sorted: the walk above relies on it.
    auto it = g_reserved.begin();
    while (it != g_reserved.end() && it->base < base)
        ++it;
    g_reserved.insert(it, {base, size});
}

void host_mm_free_all()
{
    for (void *p : g_boot_allocs)
        std::free(p);
    g_boot_allocs.clear();
    g_frames.clear();
}

unsigned char *host_frame(unsigned long pfn)
{
    auto &v = g_frames[pfn];
    if (v.empty())
        v.assign(PAGE_SIZE, 0xa5); // stale contents until someone writes
    return v.data();
}

int host_kmap_depth() { return g_kmap_depth; }
task_struct *host_task() { return &g_task; }
void host_set_image_layout(host_image_layout_fn fn) { g_layout = fn; }

extern "C" {

struct memblock memblock;
unsigned long max_low_pfn;
unsigned long max_pfn;
void *high_memory;
unsigned long totalhigh_pages;

task_struct *get_current(void) { return &g_task; }

void __next_mem_range(u64 *idx, int, struct memblock_type *, struct memblock_type *type_b, phys_addr_t *out_start,
                      phys_addr_t *out_end, int *out_nid)
{
    std::vector<range> ranges = type_b ? free_ranges() : g_memory;
    if (*idx >= ranges.size()) {
        *idx = ~(u64)0;
        return;
    }
    const range &r = ranges[*idx];
    if (out_start)
        *out_start = r.base;
    if (out_end)
        *out_end = r.base + r.size;
    if (out_nid)
        *out_nid = 0;
    ++*idx;
}

void __next_mem_pfn_range(int *idx, int, unsigned long *out_start_pfn, unsigned long *out_end_pfn, int *out_nid)
{
    for (++*idx; *idx < (int)g_memory.size(); ++*idx) {
        const range &r = g_memory[*idx];
        if (PFN_UP(r.base) >= PFN_DOWN(r.base + r.size))
            continue;
        if (out_start_pfn)
            *out_start_pfn = PFN_UP(r.base);
        if (out_end_pfn)
            *out_end_pfn = PFN_DOWN(r.base + r.size);
        if (out_nid)
            *out_nid = 0;
        return;
    }
    *idx = -1;
}

void *host_boot_alloc(phys_addr_t size)
{
    void *p = std::calloc(1, size);
    g_boot_allocs.push_back(p);
    return p;
}

phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *) { return 0; }
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *) { return 0; }

void *kmap_atomic(struct page *page)
{
    ++g_kmap_depth;
    return host_frame(page_to_pfn(page));
}

void __kunmap_atomic(void *) { --g_kmap_depth; }

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool)
{
    if (cpumask_test_cpu(0, mask))
        func(info);
}

void *__alloc_percpu(size_t size, size_t) { return std::calloc(1, size); }
void free_percpu(void *ptr) { std::free(ptr); }
void *vmalloc(unsigned long size) { return std::calloc(1, size); }

void __init_waitqueue_head(wait_queue_head_t *q, const char *, void *)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void get_online_cpus(void) {}
void put_online_cpus(void) {}
int register_cpu_notifier(struct notifier_block *) { return 0; }

void mem_image_layout(struct image_layout *l)
{
    memset(l, 0, sizeof(*l));
    if (g_layout)
        g_layout(l);
}

} // extern "C"
