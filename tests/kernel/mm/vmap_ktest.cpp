// Small mappings from per-CPU vmap blocks, mappings of their own above the
// block limit, the congruent range groups of the per-CPU allocator, and
// per-CPU memory beyond the first chunk.
#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/page.h>

namespace {

constexpr unsigned long block_size = 1UL << 20;

struct page *pages[64];

bool get_pages(ktest *t, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        pages[i] = alloc_page(GFP_KERNEL_CTX);
        KT_EXPECT(t, pages[i] != nullptr);
        if (!pages[i])
            return false;
        memset(page_address(pages[i]), (int)('a' + i % 26), PAGE_SIZE);
    }
    return true;
}

void put_pages(unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        if (pages[i])
            __free_page(pages[i]);
        pages[i] = nullptr;
    }
}

// The mapping shows each page in order.
bool maps_pages(const char *p, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        if (p[i * PAGE_SIZE] != (char)('a' + i % 26) || p[i * PAGE_SIZE + PAGE_SIZE - 1] != (char)('a' + i % 26))
            return false;
    return true;
}

void zero_pages_warn(ktest *t)
{
    ktest_capture_begin();
    void *p = vm_map_ram(pages, 0, NUMA_NO_NODE, PAGE_KERNEL);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, p == nullptr);
    KT_EXPECT(t, strstr(out, "WARNING") != nullptr);
}

// vmap: caller pages into an area of their own with a guard page; vunmap
// leaves the pages to the caller.
void vmap_maps_caller_pages(ktest *t)
{
    if (!get_pages(t, 3))
        return;
    char *p = (char *)vmap(pages, 3, VM_AREA_MAP, PAGE_KERNEL);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        KT_EXPECT(t, maps_pages(p, 3));
        struct vm_struct *vm = find_vm_area(p);
        KT_EXPECT(t, vm && vm->size == 4 * PAGE_SIZE && vm->flags == VM_AREA_MAP);
        KT_EXPECT(t, vmalloc_to_page(p + PAGE_SIZE) == pages[1]);
        p[PAGE_SIZE] = 'z'; // the same page as the caller's
        KT_EXPECT_EQ(t, ((char *)page_address(pages[1]))[0], 'z');
        vunmap(p);
        KT_EXPECT(t, find_vm_area(p) == nullptr);
    }
    put_pages(3);
}

// Up to 32 pages come from a block: the first mapping of a fresh block
// starts on its 1 MiB boundary and the next follows it; 33 pages get a
// range of their own.
void block_limit_is_32_pages(ktest *t)
{
    if (!get_pages(t, 33))
        return;
    vm_unmap_aliases();
    char *a = (char *)vm_map_ram(pages, 32, NUMA_NO_NODE, PAGE_KERNEL);
    char *b = (char *)vm_map_ram(pages, 32, NUMA_NO_NODE, PAGE_KERNEL);
    char *c = (char *)vm_map_ram(pages, 33, NUMA_NO_NODE, PAGE_KERNEL);
    KT_EXPECT(t, a && b && c);
    if (a && b && c) {
        KT_EXPECT(t, maps_pages(a, 32));
        KT_EXPECT(t, maps_pages(c, 33));
        KT_EXPECT(t, is_vmalloc_addr(a) && is_vmalloc_addr(c));
        // a and b share a block; c does not lie in it.
        KT_EXPECT_EQ(t, (unsigned long)b / block_size, (unsigned long)a / block_size);
        KT_EXPECT_EQ(t, b - a, (long)(32 * PAGE_SIZE));
        KT_EXPECT(t, (unsigned long)c / block_size != (unsigned long)a / block_size ||
                         c + 33 * PAGE_SIZE <= a || c >= b + 32 * PAGE_SIZE);
        KT_EXPECT(t, find_vm_area(c) == nullptr); // no descriptor: not a vmalloc area
    }
    if (c)
        vm_unmap_ram(c, 33);
    if (b)
        vm_unmap_ram(b, 32);
    if (a)
        vm_unmap_ram(a, 32);
    vm_unmap_aliases();
    put_pages(33);
}

// 256 one-page mappings fill exactly one block, in order; the 257th opens
// another.  A fresh block hands out its first page at its 1 MiB boundary,
// which no block does twice: mappings are made until one lands there,
// using up whatever blocks this CPU still had open.
void single_pages_fill_one_block(ktest *t)
{
    if (!get_pages(t, 1))
        return;
    static char *filler[1024];
    static char *maps[257];
    unsigned int nfill = 0, n = 0;
    char *fresh = nullptr;
    while (nfill < 1024) {
        char *p = (char *)vm_map_ram(pages, 1, NUMA_NO_NODE, PAGE_KERNEL);
        KT_EXPECT(t, p != nullptr);
        if (!p)
            break;
        if (!((unsigned long)p & (block_size - 1))) {
            fresh = p;
            break;
        }
        filler[nfill++] = p;
    }
    KT_EXPECT(t, fresh != nullptr);
    if (fresh) {
        maps[n++] = fresh;
        for (; n < 257; n++) {
            maps[n] = (char *)vm_map_ram(pages, 1, NUMA_NO_NODE, PAGE_KERNEL);
            KT_EXPECT(t, maps[n] != nullptr);
            if (!maps[n])
                break;
        }
    }
    if (n == 257) {
        bool in_order = true, mapped = true;
        for (unsigned int i = 0; i < 256; i++) {
            in_order &= maps[i] == fresh + i * PAGE_SIZE;
            mapped &= maps[i][0] == 'a';
        }
        KT_EXPECT(t, in_order);
        KT_EXPECT(t, mapped);
        KT_EXPECT(t, (unsigned long)maps[256] / block_size != (unsigned long)fresh / block_size);
    }
    for (unsigned int i = 0; i < n; i++)
        vm_unmap_ram(maps[i], 1);
    for (unsigned int i = 0; i < nfill; i++)
        vm_unmap_ram(filler[i], 1);
    vm_unmap_aliases();
    put_pages(1);
}

// Two ranges 4 MiB apart, placed together as high as they fit.
void congruent_groups(ktest *t)
{
    const unsigned long offsets[] = {0, 4UL << 20};
    const size_t sizes[] = {1UL << 20, 1UL << 20};
    struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, PAGE_SIZE);
    KT_EXPECT(t, vms != nullptr);
    if (!vms)
        return;
    unsigned long a = (unsigned long)vms[0]->addr, b = (unsigned long)vms[1]->addr;
    KT_EXPECT_EQ(t, b - a, 4UL << 20);
    KT_EXPECT_EQ(t, vms[0]->size, 1UL << 20);
    KT_EXPECT(t, b + (1UL << 20) <= VMALLOC_END);
    KT_EXPECT(t, a >= VMALLOC_START);
    KT_EXPECT(t, find_vm_area((void *)a) == vms[0]);
    // As high as possible: a second group lands right below the first.
    struct vm_struct **again = pcpu_get_vm_areas(offsets, sizes, 2, PAGE_SIZE);
    KT_EXPECT(t, again != nullptr);
    if (again) {
        unsigned long a2 = (unsigned long)again[0]->addr;
        KT_EXPECT(t, a2 < a);
        KT_EXPECT_EQ(t, (unsigned long)again[1]->addr - a2, 4UL << 20);
        pcpu_free_vm_areas(again, 2);
    }
    pcpu_free_vm_areas(vms, 2);
    purge_vmap_area_lazy();
}

// Per-CPU memory past the first chunk: a new chunk in the vmalloc area,
// populated on every possible CPU, zeroed, and each CPU's copy its own.
void percpu_beyond_the_first_chunk(ktest *t)
{
    static void *held[64];
    unsigned int n = 0;
    void *beyond = nullptr;
    // 4 KiB at a time until one comes from outside the first chunk.
    for (; n < 64; n++) {
        held[n] = __alloc_percpu(4096, 4096);
        KT_EXPECT(t, held[n] != nullptr);
        if (!held[n])
            break;
        if (!is_kernel_percpu_address((unsigned long)per_cpu_ptr(held[n], 0)) &&
            is_vmalloc_addr(per_cpu_ptr(held[n], 0))) {
            beyond = held[n];
            n++;
            break;
        }
    }
    KT_EXPECT(t, beyond != nullptr);
    if (beyond) {
        unsigned int cpu, other;
        for_each_possible_cpu(cpu) {
            unsigned long *w = (unsigned long *)per_cpu_ptr(beyond, cpu);
            bool zero = true;
            for (int i = 0; i < 1024; i++)
                zero &= w[i] == 0;
            KT_EXPECT(t, zero);
            for (int i = 0; i < 1024; i++)
                w[i] = 0x77000000UL | cpu;
        }
        for_each_possible_cpu(cpu) {
            unsigned long *w = (unsigned long *)per_cpu_ptr(beyond, cpu);
            KT_EXPECT_EQ(t, w[0], 0x77000000UL | cpu);
            KT_EXPECT_EQ(t, w[1023], 0x77000000UL | cpu);
            for_each_possible_cpu(other)
                if (other != cpu)
                    KT_EXPECT(t, per_cpu_ptr(beyond, other) != (void *)w);
            KT_EXPECT_EQ(t, per_cpu_ptr_to_phys(w), page_to_phys(vmalloc_to_page(w)));
        }
    }
    while (n)
        free_percpu(held[--n]);
}

} // namespace

KTEST_SUITE(vmap, KTEST_CASE(zero_pages_warn), KTEST_CASE(vmap_maps_caller_pages), KTEST_CASE(block_limit_is_32_pages),
            KTEST_CASE(single_pages_fill_one_block), KTEST_CASE(congruent_groups),
            KTEST_CASE(percpu_beyond_the_first_chunk));
