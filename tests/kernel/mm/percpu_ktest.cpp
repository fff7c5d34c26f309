// Per-CPU areas: every possible CPU has a copy of its own, reached through
// its offset, and the boot CPU runs on its copy (segment, GDT, canary);
// run-time per-CPU allocations exist, zeroed, on every possible CPU.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pfn.h>
#include <tovix/string.h>
#include <tovix/types.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/smp.h>

namespace {

DEFINE_PER_CPU(unsigned long, ktest_pcpu_word) = 0x5eed;

unsigned long desc_base(const desc_struct &d)
{
    return (d.a >> 16) | ((d.b & 0xff) << 16) | (d.b & 0xff000000);
}

const desc_struct *current_gdt()
{
    struct __attribute__((packed)) {
        u16 limit;
        u32 base;
    } gdtr;
    __asm__ __volatile__("sgdt %0" : "=m"(gdtr));
    return reinterpret_cast<const desc_struct *>(gdtr.base);
}

// Every possible CPU: its own area (no two overlap, none is the linked
// copy), its number and offset in its own copy, and a GDT of its own whose
// per-CPU and canary entries point into that area.
void every_possible_cpu_has_an_area(ktest *t)
{
    const unsigned long static_size = (unsigned long)(__per_cpu_end - __per_cpu_start);
    KT_EXPECT(t, num_possible_cpus() >= 1);
    unsigned int cpu, other;
    for_each_possible_cpu(cpu) {
        unsigned long off = per_cpu_offset(cpu);
        KT_EXPECT(t, off != 0);
        KT_EXPECT_EQ(t, per_cpu(cpu_number, cpu), (int)cpu);
        KT_EXPECT_EQ(t, per_cpu(this_cpu_off, cpu), off);
        for_each_possible_cpu(other) {
            if (other == cpu)
                continue;
            unsigned long d = per_cpu_offset(other) - off;
            KT_EXPECT(t, d >= static_size && -d >= static_size);
        }
        const desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
        KT_EXPECT_EQ(t, desc_base(gdt[GDT_ENTRY_PERCPU]), off);
        KT_EXPECT_EQ(t, desc_base(gdt[GDT_ENTRY_STACK_CANARY]), (unsigned long)&per_cpu(stack_canary, cpu));
        // The limits and attributes are the template's (the processor
        // may have marked the loaded ones accessed).
        KT_EXPECT_EQ(t, gdt[GDT_ENTRY_PERCPU].b & 0x00fffe00, 0x00cf9200u); // bit 8: accessed
        KT_EXPECT_EQ(t, gdt[GDT_ENTRY_PERCPU].a & 0xffff, 0xffffu);
        KT_EXPECT_EQ(t, gdt[GDT_ENTRY_STACK_CANARY].a & 0xffff, 0x17u);
        // A fresh copy of the template for a CPU that never ran.
        if (cpu != 0)
            KT_EXPECT_EQ(t, per_cpu(ktest_pcpu_word, cpu), 0x5eedUL);
    }
    // Not possible: no area.
    for (cpu = nr_cpu_ids; cpu < NR_CPUS; cpu++)
        KT_EXPECT_EQ(t, per_cpu_offset(cpu), 0UL);
}

// The boot CPU runs on its copy: the loaded GDT is CPU 0's, and the
// segment-relative accessors and per_cpu(x, 0) are one and the same.
void boot_cpu_runs_on_its_copy(ktest *t)
{
    KT_EXPECT_EQ(t, raw_smp_processor_id(), 0);
    KT_EXPECT(t, current_gdt() == per_cpu(gdt_page, 0).gdt);
    KT_EXPECT_EQ(t, this_cpu_read(this_cpu_off), per_cpu_offset(0));
    KT_EXPECT(t, this_cpu_ptr(&ktest_pcpu_word) == &per_cpu(ktest_pcpu_word, 0));

    unsigned long saved = this_cpu_read(ktest_pcpu_word);
    this_cpu_write(ktest_pcpu_word, 0xc0ffee01UL);
    KT_EXPECT_EQ(t, per_cpu(ktest_pcpu_word, 0), 0xc0ffee01UL);
    per_cpu(ktest_pcpu_word, 0) = 0xc0ffee02UL;
    KT_EXPECT_EQ(t, this_cpu_read(ktest_pcpu_word), 0xc0ffee02UL);
    // The linked copy is nobody's.
    KT_EXPECT(t, ktest_pcpu_word != 0xc0ffee02UL);
    this_cpu_write(ktest_pcpu_word, saved);

    // Prepared for SMP: called out and online.
    KT_EXPECT(t, cpumask_test_cpu(0, &cpu_callout_mask));
    KT_EXPECT_EQ(t, per_cpu(cpu_state, 0), CPU_ONLINE);

    // The canary the compiled code reads through GS is this CPU's copy.
    unsigned long canary;
    __asm__ __volatile__("movl %%gs:20, %0" : "=r"(canary));
    KT_EXPECT_EQ(t, canary, per_cpu(stack_canary, 0).canary);
}

struct sample {
    unsigned long words[15];
    unsigned int cpu;
};

bool all_zero(const void *p, size_t n)
{
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (c[i])
            return false;
    return true;
}

// An allocation is zeroed on every possible CPU, each CPU's copy is its
// own, and a freed area comes back zeroed again.
void allocation_on_every_possible_cpu(ktest *t)
{
    sample *p = alloc_percpu(sample);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    unsigned int cpu, other;
    for_each_possible_cpu(cpu)
        KT_EXPECT(t, all_zero(per_cpu_ptr(p, cpu), sizeof(sample)));
    for_each_possible_cpu(cpu) {
        sample *s = per_cpu_ptr(p, cpu);
        for (unsigned long &w : s->words)
            w = 0xa5000000UL | cpu;
        s->cpu = cpu;
    }
    for_each_possible_cpu(cpu) {
        sample *s = per_cpu_ptr(p, cpu);
        KT_EXPECT_EQ(t, s->cpu, cpu);
        KT_EXPECT_EQ(t, s->words[0], 0xa5000000UL | cpu);
        KT_EXPECT_EQ(t, s->words[14], 0xa5000000UL | cpu);
        for_each_possible_cpu(other)
            if (other != cpu)
                KT_EXPECT(t, per_cpu_ptr(p, other) != s);
    }
    KT_EXPECT(t, this_cpu_ptr(p) == per_cpu_ptr(p, 0));

    free_percpu(p);
    sample *q = alloc_percpu(sample);
    KT_EXPECT(t, q == p); // first fit: the same place again
    if (!q)
        return;
    for_each_possible_cpu(cpu)
        KT_EXPECT(t, all_zero(per_cpu_ptr(q, cpu), sizeof(sample)));
    free_percpu(q);
}

// Sizes and alignments: odd sizes round up, alignment 1 acts as 2, the
// requested alignment holds, and requests beyond the limits are refused
// with the warning.
void sizes_and_alignments(ktest *t)
{
    char *a = (char *)__alloc_percpu(1, 1);
    char *b = (char *)__alloc_percpu(1, 1);
    KT_EXPECT(t, a && b);
    if (a && b)
        KT_EXPECT_EQ(t, b - a, 2);
    void *c = __alloc_percpu(24, 64);
    KT_EXPECT(t, c != nullptr);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        KT_EXPECT_EQ(t, (unsigned long)per_cpu_ptr(c, cpu) & 63, 0UL);
    free_percpu(c);
    free_percpu(b);
    free_percpu(a);

    struct {
        size_t size, align;
        const char *report;
    } refused[] = {
        {PCPU_MIN_UNIT_SIZE + 1, 4, "illegal size (32770) or align (4) for percpu allocation"},
        {8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
        {0, 4, "illegal size (0) or align (4) for percpu allocation"},
    };
    for (auto &r : refused) {
        ktest_capture_begin();
        void *p = __alloc_percpu(r.size, r.align);
        const char *out = ktest_capture_end();
        KT_EXPECT(t, p == nullptr);
        KT_EXPECT(t, strstr(out, r.report) != nullptr);
    }

    free_percpu(nullptr); // nothing happens
}

// Per-CPU addresses: the static copies of every possible CPU are kernel
// per-CPU addresses, and each translates to the frame that holds it (read
// back through a mapping of that frame).
void addresses_and_translation(ktest *t)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        unsigned long *w = &per_cpu(ktest_pcpu_word, cpu);
        unsigned long saved = *w;
        *w = 0x7a000000UL | cpu;
        KT_EXPECT(t, is_kernel_percpu_address((unsigned long)w));
        phys_addr_t phys = per_cpu_ptr_to_phys(w);
        KT_EXPECT_EQ(t, phys & ~PAGE_MASK, (unsigned long)w & ~PAGE_MASK);
        char *map = (char *)kmap_atomic_pfn((unsigned long)(phys >> PAGE_SHIFT));
        KT_EXPECT_EQ(t, *(unsigned long *)(map + (phys & ~PAGE_MASK)), 0x7a000000UL | cpu);
        kunmap_atomic(map);
        *w = saved;
    }
    KT_EXPECT(t, !is_kernel_percpu_address((unsigned long)&current_gdt));
}

} // namespace

KTEST_SUITE(percpu, KTEST_CASE(every_possible_cpu_has_an_area), KTEST_CASE(boot_cpu_runs_on_its_copy),
            KTEST_CASE(allocation_on_every_possible_cpu), KTEST_CASE(sizes_and_alignments),
            KTEST_CASE(addresses_and_translation));
