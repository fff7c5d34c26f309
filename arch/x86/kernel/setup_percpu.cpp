// The per-CPU areas of every possible CPU: the first chunk from boot
// memory, each CPU's offset, and the two GDT entries that point a CPU's
// FS and GS at its own copy.  The boot CPU moves onto its copy here.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/memblock.h>
#include <tovix/mmzone.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pfn.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>
#include <tovix/export.h>

extern "C" {
// Until the areas exist every CPU's offset is 0: the linked copy.
unsigned long __per_cpu_offset[NR_CPUS];
EXPORT_SYMBOL(__per_cpu_offset);
}

namespace {

// Units come from above the DMA zone, which is kept for the devices that
// need it.
void *__init pcpu_fc_alloc(unsigned int, size_t size, size_t align)
{
    return __alloc_bootmem_nopanic(size, align, (unsigned long)PFN_PHYS(MAX_DMA_PFN));
}

void __init pcpu_fc_free(void *ptr, size_t size) { free_bootmem(__pa(ptr), size); }

// Every CPU is at local distance: one node.
int __init pcpu_cpu_distance(unsigned int, unsigned int) { return 10; }

// The "page" first chunk maps its pages in the vmalloc area before the
// page allocator exists: the page table under each address comes from
// boot memory.
void __init pcpup_populate_pte(unsigned long addr)
{
    pmd_t *pmd = pmd_offset(pgd_offset_k(addr), addr);
    if (pmd_none(*pmd)) {
        auto *pte = (pte_t *)alloc_low_pages(1);
        set_pmd(pmd, pmd_t{__pa(pte) | _KERNPG_TABLE});
    }
}

// The CPU's own GDT: FS at its per-CPU area, GS at its canary.
void setup_percpu_segments(unsigned int cpu)
{
    desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
    set_desc_base(&gdt[GDT_ENTRY_PERCPU], per_cpu_offset(cpu));
    set_desc_base(&gdt[GDT_ENTRY_STACK_CANARY], (unsigned long)&per_cpu(stack_canary, cpu));
}

// Offsets and the per-CPU words that depend on them.
void setup_cpu_area(unsigned int cpu, unsigned long delta)
{
    per_cpu_offset(cpu) = delta + pcpu_unit_offsets[cpu];
    per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
    per_cpu(cpu_number, cpu) = (int)cpu;
    setup_percpu_segments(cpu);
}

} // namespace

extern "C" void __init setup_per_cpu_areas(void)
{
    int rc = -EINVAL;

    if (pcpu_chosen_fc != PCPU_FC_PAGE) {
        rc = pcpu_embed_first_chunk(0, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, pcpu_cpu_distance, pcpu_fc_alloc,
                                    pcpu_fc_free);
        if (rc < 0)
            pr_warn("%s allocator failed (%d), falling back to page size\n", pcpu_fc_names[pcpu_chosen_fc],
                    rc);
    }
    if (rc < 0)
        rc = pcpu_page_first_chunk(0, pcpu_fc_alloc, pcpu_fc_free, pcpup_populate_pte);
    if (rc < 0)
        panic("cannot initialize percpu area (err=%d)", rc);

    const unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);

    // The boot CPU has gone on using the linked copy since the first chunk
    // copied it: copy it again, with nothing able to run in between, and
    // move onto the copy at once.  Its other units are fresh copies, which
    // is what another CPU must start from.
    unsigned long flags = hard_local_irq_save();
    const unsigned int boot_cpu = (unsigned int)raw_smp_processor_id();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu == boot_cpu)
            memcpy(__per_cpu_start + delta + pcpu_unit_offsets[cpu], __per_cpu_start, static_size);
        setup_cpu_area(cpu, delta);
    }
    switch_to_new_gdt((int)boot_cpu);
    hard_local_irq_restore(flags);
}
