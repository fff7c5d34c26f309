// Stand-ins for what the boot memory map and setup_arch call in code that
// other parts of the memory bring-up build.  Each function reports itself
// and gives the failure answer its interface allows; each object is only
// the storage its owner defines.  Every entry goes when its owner's real
// definition arrives (a duplicate symbol points at it); the file goes
// when empty.
#include <tovix/bootmem.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/not_built.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

extern "C" {

// ---- x86 paging and CPU identification

// Owned by the CPU identification and the page tables.
u32 cpu_caps_cleared[NCAPINTS];
struct mm_struct init_mm;

void early_cpu_init(void) { NOT_BUILT("early_cpu_init (waits for CPU identification)"); }

void early_ioremap_init(void) { NOT_BUILT("early_ioremap_init (waits for the early mappings)"); }

void *early_memremap(phys_addr_t, unsigned long)
{
    NOT_BUILT("early_memremap (waits for the early mappings)");
    return nullptr;
}

void early_iounmap(void *, unsigned long) { NOT_BUILT("early_iounmap (waits for the early mappings)"); }

void x86_configure_nx(void) { NOT_BUILT("x86_configure_nx (waits for the page tables)"); }

void x86_report_nx(void) { NOT_BUILT("x86_report_nx (waits for the page tables)"); }

void find_low_pfn_range(void) { NOT_BUILT("find_low_pfn_range (waits for the page tables)"); }

void early_alloc_pgt_buf(void) { NOT_BUILT("early_alloc_pgt_buf (waits for the page tables)"); }

void init_mem_mapping(void) { NOT_BUILT("init_mem_mapping (waits for the page tables)"); }

void initmem_init(void) { NOT_BUILT("initmem_init (waits for the page tables)"); }

void native_pagetable_init(void) { NOT_BUILT("native_pagetable_init (waits for the page tables)"); }

// ---- the possible CPUs

void prefill_possible_map(void) { NOT_BUILT("prefill_possible_map (waits for the per-CPU areas)"); }

} // extern "C"
