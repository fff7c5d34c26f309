// Device memory mapped into the vmalloc area with an explicit caching
// mode, after that mode is reserved in the memory-type record (pat.cpp).
// The legacy ISA window is handed out through the direct mapping; RAM in
// use is never remapped (its direct mapping is write-back, and a second
// mapping with another mode would corrupt it).
//
// The family sleeps and runs in process context.  iounmap looks the area
// up without a lock before removing it: one mapping must not be unmapped
// from two CPUs at once.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/highmem.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/mm.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/x86/x86_init.h>

extern "C" {
// Set once the vmalloc area's start is known (low memory sized).
bool __vmalloc_start_set = true;
#ifdef CONFIG_KTEST
bool ioremap_fail_next_table;
#endif
}

namespace {

constexpr u64 ISA_START_ADDRESS = 0xA0000;
constexpr u64 ISA_END_ADDRESS = 0x100000;

inline bool is_ISA_range(u64 start, u64 last) { return start >= ISA_START_ADDRESS && last < ISA_END_ADDRESS; }

// 1 at the first frame of the run that is RAM in use.
int check_ram_in_use(unsigned long start_pfn, unsigned long nr_pages, void *arg)
{
    for (unsigned long i = 0; i < nr_pages; i++) {
        if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
            return 1;
    }
    // A run of reserved pages only (firmware tables) may be mapped: note
    // its first frame for the warning.
    auto *first_reserved = static_cast<unsigned long *>(arg);
    if (*first_reserved == ~0ul)
        *first_reserved = start_pfn;
    return 0;
}

pgprot_t io_prot_of(unsigned long type)
{
    switch (type) {
    case _PAGE_CACHE_UC:
        return PAGE_KERNEL_IO_NOCACHE;
    case _PAGE_CACHE_WC:
        return PAGE_KERNEL_IO_WC;
    case _PAGE_CACHE_WB:
        return PAGE_KERNEL_IO;
    case _PAGE_CACHE_UC_MINUS:
    default:
        return PAGE_KERNEL_IO_UC_MINUS;
    }
}

// A page table for the walk; in the test image one allocation can be made
// to fail, so that a walk can stop part way.
int alloc_walk_table(pmd_t *pmd, unsigned long addr)
{
#ifdef CONFIG_KTEST
    if (__atomic_exchange_n(&ioremap_fail_next_table, false, __ATOMIC_RELAXED))
        return -ENOMEM;
#endif
    return __pte_alloc_kernel(pmd, addr);
}

void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size, unsigned long prot_val,
                               const void *caller)
{
    const resource_size_t unaligned_phys_addr = phys_addr;
    const unsigned long unaligned_size = size;
    resource_size_t last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;

    unsigned int bits = boot_cpu_data.x86_phys_bits ? boot_cpu_data.x86_phys_bits : 36;
    if (bits < 64 && (phys_addr >> bits)) {
        pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
        WARN_ON_ONCE(1);
        return nullptr;
    }

    // The ISA window is always mapped.
    if (is_ISA_range(phys_addr, last_addr))
        return (void __iomem *)__va((unsigned long)phys_addr);

    unsigned long pfn = (unsigned long)(phys_addr >> PAGE_SHIFT);
    unsigned long last_pfn = (unsigned long)(last_addr >> PAGE_SHIFT);
    unsigned long first_reserved = ~0ul;
    if (walk_system_ram_range(pfn, last_pfn - pfn + 1, &first_reserved, check_ram_in_use) == 1)
        return nullptr;
    if (first_reserved != ~0ul)
        WARN_ONCE(1, "ioremap on RAM pfn 0x%lx\n", first_reserved);

    unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
    phys_addr &= PTE_PFN_MASK;
    size = (unsigned long)(PAGE_ALIGN(last_addr + 1) - phys_addr);

    unsigned long new_prot_val;
    int retval = reserve_memtype(phys_addr, phys_addr + size, prot_val, &new_prot_val);
    if (retval) {
        printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
        return nullptr;
    }

    if (prot_val != new_prot_val) {
        if (!is_new_memtype_allowed(phys_addr, size, prot_val, new_prot_val)) {
            printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%lx, got 0x%lx\n",
                   (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size), prot_val, new_prot_val);
            goto err_free_memtype;
        }
        prot_val = new_prot_val;
    }

    {
        pgprot_t prot = io_prot_of(prot_val);
        struct vm_struct *area = get_vm_area_caller(size, VM_AREA_IOREMAP, caller);
        if (!area)
            goto err_free_memtype;
        area->phys_addr = phys_addr;
        unsigned long vaddr = (unsigned long)area->addr;

        if (kernel_map_sync_memtype(phys_addr, size, prot_val))
            goto err_free_area;
        if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot))
            goto err_free_area;

        // Straddling the edge of a resource nobody claimed is legal.
        if (iomem_map_sanity_check(unaligned_phys_addr, unaligned_size))
            WARN_ONCE(1, "Info: mapping multiple BARs. Your kernel is fine.");
        return (void __iomem *)(vaddr + offset);

err_free_area:
        free_vm_area(area);
    }
err_free_memtype:
    free_memtype(phys_addr, phys_addr + size);
    return nullptr;
}

} // namespace

extern "C" {

// Maps [addr, end) to the frames from phys_addr with prot.  Then the
// range is pinned into every page directory, also when the walk stopped
// part way: the tables it did fill are in init_mm already, and a directory
// that missed them would fault on them later.  Not in interrupt context:
// a mapping made there can only fill page tables that exist (it cannot
// allocate), and those were pinned when they were made.
int ioremap_page_range(unsigned long addr, unsigned long end, u64 phys_addr, pgprot_t prot)
{
    BUG_ON(addr >= end);
    const unsigned long start = addr;
    const pgprot_t p = massage_pgprot(prot);
    int err = 0;
    do {
        pmd_t *pmd = pmd_offset(pgd_offset_k(addr), addr);
        if (pmd_none(*pmd) && alloc_walk_table(pmd, addr)) {
            err = -ENOMEM;
            break;
        }
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 > end - 1)
            next = end;
        pte_t *pte = pte_offset_kernel(pmd, addr);
        for (; addr != next; addr += PAGE_SIZE, phys_addr += PAGE_SIZE, pte++) {
            BUG_ON(!pte_none(*pte));
            set_pte(pte, __pte((phys_addr & PTE_PFN_MASK) | pgprot_val(p)));
        }
    } while (addr != end);
    if (!in_interrupt())
        __oflux_pin_range_globally(start, end);
    return err;
}
EXPORT_SYMBOL(ioremap_page_range);

int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val)
{
    int nrpages = (int)(size >> PAGE_SHIFT);
    switch (prot_val) {
    case _PAGE_CACHE_WB:
        return _set_memory_wb(vaddr, nrpages);
    case _PAGE_CACHE_WC:
        return _set_memory_wc(vaddr, nrpages);
    case _PAGE_CACHE_UC:
    case _PAGE_CACHE_UC_MINUS:
    default:
        return _set_memory_uc(vaddr, nrpages);
    }
}

void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
    return __ioremap_caller(phys_addr, size, _PAGE_CACHE_UC_MINUS, __builtin_return_address(0));
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
    unsigned long type = pat_enabled ? _PAGE_CACHE_WC : _PAGE_CACHE_UC_MINUS;
    return __ioremap_caller(phys_addr, size, type, __builtin_return_address(0));
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
    return __ioremap_caller(phys_addr, size, _PAGE_CACHE_WB, __builtin_return_address(0));
}

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
    return __ioremap_caller(phys_addr, size, prot_val & _PAGE_CACHE_MASK, __builtin_return_address(0));
}

void iounmap(volatile void __iomem *addr)
{
    if ((unsigned long)addr <= (unsigned long)high_memory)
        return;
    void *aligned = (void *)(PAGE_MASK & (unsigned long)addr);
    struct vm_struct *p = find_vm_area(aligned);
    if (!p) {
        printk(KERN_ERR "iounmap: bad address %p\n", aligned);
        dump_stack();
        return;
    }
    // The guard page is not part of the reservation.
    free_memtype(p->phys_addr, p->phys_addr + p->size - PAGE_SIZE);
    struct vm_struct *o = remove_vm_area(aligned);
    BUG_ON(p != o || o == nullptr);
    kfree(p);
}

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
    unsigned long start = (unsigned long)(phys & PAGE_MASK);
    if (page_is_ram((unsigned long)(phys >> PAGE_SHIFT)))
        return __va((unsigned long)phys);
    void *addr = (void *)ioremap_cache(start, PAGE_SIZE);
    if (addr)
        addr = (void *)((unsigned long)addr | (unsigned long)(phys & ~PAGE_MASK));
    return addr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
    if (page_is_ram((unsigned long)(phys >> PAGE_SHIFT)))
        return;
    iounmap((void __iomem *)((unsigned long)addr & PAGE_MASK));
}

int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot)
{
    unsigned long flag = _PAGE_CACHE_WC;
    int ret = io_reserve_memtype(base, base + size, &flag);
    if (ret)
        return ret;
    *prot = __pgprot(__PAGE_KERNEL_EXEC | _PAGE_NX | flag);
    return 0;
}

void iomap_free(resource_size_t base, unsigned long size) { io_free_memtype(base, base + size); }

void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
    // Without PAT the write-through bit would make the page uncached where
    // the range registers say write-combining; uncached-minus lets them
    // decide.
    if (!pat_enabled && pgprot_val(prot) == (__PAGE_KERNEL_EXEC | _PAGE_NX | _PAGE_CACHE_WC))
        prot = __pgprot(__PAGE_KERNEL_EXEC | _PAGE_NX | _PAGE_CACHE_UC_MINUS);
    return kmap_atomic_prot_pfn(pfn, prot);
}

bool __virt_addr_valid(unsigned long x)
{
    if (x < PAGE_OFFSET)
        return false;
    if (__vmalloc_start_set && is_vmalloc_addr((void *)x))
        return false;
    if (x >= FIXADDR_START)
        return false;
    return pfn_valid(__pa(x) >> PAGE_SHIFT);
}

} // extern "C"
