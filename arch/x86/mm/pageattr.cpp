// Attributes of kernel mappings after they exist (change_page_attr): a
// request walks the kernel page tables page by page, keeps a 2 MiB page
// whole where every one of its pages can take the new attributes, splits
// it into 512 small pages where they cannot, makes the direct-mapping
// alias of each frame follow a vmalloc or ioremap mapping, then flushes
// the TLBs of every CPU and, for a new caching mode, the cache lines.
//
// cpa_lock serialises the steps of all changes; pgd_lock guards the
// check and rewrite of a large entry against other splitters.  Entries
// are written with one 64-bit store, so a walker sees the old entry or
// the new one, never half of each.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

#include "mm_internal.h"

extern "C" {
extern char __start_rodata[], __end_rodata[];

unsigned long direct_pages_count[PG_LEVEL_NUM];
int pcibios_enabled;
}

namespace {

constexpr int CPA_FLUSHTLB = 0x1;
constexpr int CPA_ARRAY = 0x2;
constexpr int CPA_PAGES_ARRAY = 0x4;

struct cpa_data {
    unsigned long *vaddr;
    pgd_t *pgd;
    pgprot_t mask_set;
    pgprot_t mask_clr;
    int numpages;
    int flags;
    unsigned long pfn;
    unsigned force_split : 1;
    int curpage;
    struct page **pages;
};

DEFINE_SPINLOCK(cpa_lock);

inline bool within(unsigned long addr, unsigned long start, unsigned long end)
{
    return addr >= start && addr < end;
}

unsigned long direct_map_end() { return PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT); }

inline bool in_direct_map(unsigned long addr) { return addr >= PAGE_OFFSET && addr < direct_map_end(); }

// Bits a change may never set on this page, whatever the caller asks.
pgprot_t static_protections(pgprot_t prot, unsigned long address, unsigned long pfn)
{
    pgprotval_t forbidden = 0;
    // The PCI BIOS runs from the BIOS area.
    if (pcibios_enabled && within(pfn, 0xA0000 >> PAGE_SHIFT, 0x100000 >> PAGE_SHIFT))
        forbidden |= _PAGE_NX;
    if (within(address, (unsigned long)_text, (unsigned long)_etext))
        forbidden |= _PAGE_NX;
    if (within(pfn, __pa(__start_rodata) >> PAGE_SHIFT, PFN_UP(__pa(__end_rodata))))
        forbidden |= _PAGE_RW;
    return __pgprot(pgprot_val(prot) & ~forbidden);
}

// Each CPU flushes its whole TLB, global entries included; a caching
// change on a CPU without clflush also writes back the caches.
void cpa_flush_all_one(void *arg)
{
    unsigned long cache = (unsigned long)arg;
    __flush_tlb_all();
    if (cache && boot_cpu_data.x86 >= 4)
        __asm__ __volatile__("wbinvd" ::: "memory");
}

void cpa_flush_range_one(void *) { __flush_tlb_all(); }

// The cross-CPU call waits for the others: it needs interrupts.
void check_flush_context()
{
    BUG_ON(irqs_disabled());
}

void cpa_flush_all(unsigned long cache)
{
    check_flush_context();
    on_each_cpu(cpa_flush_all_one, (void *)cache, 1);
}

void cpa_flush_range(unsigned long start, int numpages, int cache)
{
    check_flush_context();
    WARN_ON(PAGE_ALIGN(start) != start);
    on_each_cpu(cpa_flush_range_one, nullptr, 1);
    if (!cache)
        return;
    // Only pages still mapped have lines to write back.
    for (int i = 0; i < numpages; i++) {
        unsigned long addr = start + (unsigned long)i * PAGE_SIZE;
        unsigned int level;
        pte_t *pte = lookup_address(addr, &level);
        if (pte && (pte_val(*pte) & _PAGE_PRESENT))
            clflush_cache_range((void *)addr, PAGE_SIZE);
    }
}

void cpa_flush_array(unsigned long *start, int numpages, int cache, int in_flags, struct page **pages)
{
    check_flush_context();
    bool do_wbinvd = cache && numpages >= 1024;
    on_each_cpu(cpa_flush_all_one, (void *)(unsigned long)do_wbinvd, 1);
    if (!cache || do_wbinvd)
        return;
    for (int i = 0; i < numpages; i++) {
        unsigned long addr;
        if (in_flags & CPA_PAGES_ARRAY) {
            if (PageHighMem(pages[i]))
                continue;
            addr = (unsigned long)page_address(pages[i]);
        } else {
            addr = start[i];
        }
        unsigned int level;
        pte_t *pte = lookup_address(addr, &level);
        if (pte && (pte_val(*pte) & _PAGE_PRESENT))
            clflush_cache_range((void *)addr, PAGE_SIZE);
    }
}

void set_pte_atomic(pte_t *ptep, pte_t pte) { set_64bit(&ptep->pte, pte.pte); }

pte_t *cpa_lookup(struct cpa_data *cpa, unsigned long address, unsigned int *level)
{
    if (cpa->pgd)
        return lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
    return lookup_address(address, level);
}

// 0 when the request was handled on the large page (kept), 1 when the
// page must be split, a negative error otherwise.
int try_preserve_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
    if (cpa->force_split)
        return 1;

    int do_split = 1;
    unsigned long flags;
    spin_lock_irqsave(&pgd_lock, flags);
    unsigned int level;
    pte_t *tmp = cpa_lookup(cpa, address, &level);
    if (tmp != kpte)
        goto out_unlock;

    if (level != PG_LEVEL_2M) {
        do_split = -EINVAL;
        goto out_unlock;
    }
    {
        unsigned long psize = PMD_SIZE, pmask = PMD_MASK;
        unsigned long nextpage_addr = (address + psize) & pmask;
        unsigned long numpages = (nextpage_addr - address) >> PAGE_SHIFT;
        if (numpages < (unsigned long)cpa->numpages)
            cpa->numpages = (int)numpages;

        pte_t old_pte = *kpte;
        pgprotval_t old = pte_val(old_pte) & PTE_FLAGS_MASK;
        pgprotval_t req = (old & ~pgprot_val(cpa->mask_clr)) | pgprot_val(cpa->mask_set);
        if (req & _PAGE_PRESENT)
            req |= _PAGE_PSE | _PAGE_GLOBAL;
        else
            req &= ~(_PAGE_PSE | _PAGE_GLOBAL);
        req = pgprot_val(massage_pgprot(__pgprot(req)));

        unsigned long pfn = (unsigned long)((pte_val(old_pte) & PTE_PFN_MASK & ~(u64)_PAGE_PAT_LARGE) >> PAGE_SHIFT);
        pfn &= ~(unsigned long)(PTRS_PER_PTE - 1);
        cpa->pfn = pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

        unsigned long large_start = address & pmask;
        pgprotval_t new_prot = pgprot_val(static_protections(__pgprot(req), address, cpa->pfn));
        // Every page of the large page must come out the same.
        unsigned long addr = large_start;
        for (unsigned long i = 0; i < PTRS_PER_PTE; i++, addr += PAGE_SIZE) {
            pgprotval_t chk = pgprot_val(static_protections(__pgprot(req), addr, pfn + i));
            if (chk != new_prot)
                goto out_unlock;
        }

        if (new_prot == old) {
            do_split = 0;
            goto out_unlock;
        }
        if (address == large_start && cpa->numpages == PTRS_PER_PTE) {
            set_pte_atomic(kpte, __pte((pte_val(old_pte) & PTE_PFN_MASK) | new_prot));
            cpa->flags |= CPA_FLUSHTLB;
            do_split = 0;
        }
    }
out_unlock:
    spin_unlock_irqrestore(&pgd_lock, flags);
    return do_split;
}

// Called with cpa_lock held; drops it around the allocation.
int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
    spin_unlock(&cpa_lock);
    struct page *base = alloc_page(GFP_KERNEL_CTX);
    spin_lock(&cpa_lock);
    if (!base)
        return -ENOMEM;

    unsigned long flags;
    spin_lock_irqsave(&pgd_lock, flags);
    unsigned int level;
    pte_t *tmp = cpa_lookup(cpa, address, &level);
    if (tmp != kpte || level != PG_LEVEL_2M) {
        // Another CPU split it meanwhile: the retry sees its tables.
        spin_unlock_irqrestore(&pgd_lock, flags);
        __free_page(base);
        return 0;
    }
    pte_t *pbase = (pte_t *)page_address(base);
    pgprotval_t prot = pte_val(*kpte) & PTE_FLAGS_MASK & ~(_PAGE_PSE | _PAGE_GLOBAL);
    if (prot & _PAGE_PRESENT)
        prot |= _PAGE_GLOBAL;
    prot = pgprot_val(massage_pgprot(__pgprot(prot)));
    unsigned long pfn = (unsigned long)((pte_val(*kpte) & PTE_PFN_MASK & ~(u64)_PAGE_PAT_LARGE) >> PAGE_SHIFT);
    for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
        pbase[i] = __pte(((pteval_t)(pfn + i) << PAGE_SHIFT) | prot);

    if (in_direct_map(address)) {
        direct_pages_count[PG_LEVEL_2M]--;
        direct_pages_count[PG_LEVEL_4K] += PTRS_PER_PTE;
    }
    // The kernel's middle-level table is shared by every address space:
    // one store changes them all.
    set_pte_atomic(kpte, __pte((pteval_t)page_to_pfn(base) << PAGE_SHIFT |
                               pgprot_val(massage_pgprot(__pgprot(_KERNPG_TABLE)))));
    __flush_tlb_all();
    spin_unlock_irqrestore(&pgd_lock, flags);
    return 0;
}

int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
    if (!primary)
        return 0;
    // Holes of the direct mapping are expected.
    if (in_direct_map(vaddr)) {
        cpa->numpages = 1;
        cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
        return 0;
    }
    WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, *cpa->vaddr);
    return -EFAULT;
}

int __change_page_attr(struct cpa_data *cpa, int primary)
{
    unsigned long address;
    if (cpa->flags & CPA_PAGES_ARRAY) {
        struct page *page = cpa->pages[cpa->curpage];
        if (PageHighMem(page))
            return 0;
        address = (unsigned long)page_address(page);
    } else if (cpa->flags & CPA_ARRAY) {
        address = cpa->vaddr[cpa->curpage];
    } else {
        address = *cpa->vaddr;
    }
repeat:
    unsigned int level;
    pte_t *kpte = cpa_lookup(cpa, address, &level);
    if (!kpte)
        return __cpa_process_fault(cpa, address, primary);

    pte_t old_pte = *kpte;
    if (!pte_val(old_pte))
        return __cpa_process_fault(cpa, address, primary);

    if (level == PG_LEVEL_4K) {
        pgprotval_t prot = pte_val(old_pte) & PTE_FLAGS_MASK;
        unsigned long pfn = pte_pfn(old_pte);
        prot &= ~pgprot_val(cpa->mask_clr);
        prot |= pgprot_val(cpa->mask_set);
        prot = pgprot_val(static_protections(__pgprot(prot), address, pfn));
        if (prot & _PAGE_PRESENT)
            prot |= _PAGE_GLOBAL;
        else
            prot &= ~_PAGE_GLOBAL;
        prot = pgprot_val(massage_pgprot(__pgprot(prot)));
        pte_t new_pte = __pte(((pteval_t)pfn << PAGE_SHIFT) | prot);
        cpa->pfn = pfn;
        if (pte_val(old_pte) != pte_val(new_pte)) {
            set_pte_atomic(kpte, new_pte);
            cpa->flags |= CPA_FLUSHTLB;
        }
        cpa->numpages = 1;
        return 0;
    }

    int do_split = try_preserve_large_page(kpte, address, cpa);
    if (do_split <= 0)
        return do_split;

    int err = split_large_page(cpa, kpte, address);
    if (err)
        return err;
    // No CPU with stale large translations may change attributes inside
    // the page before every TLB has dropped them.
    flush_tlb_all();
    goto repeat;
}

int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias);

// The direct mapping of a frame follows a vmalloc or ioremap mapping of it.
int cpa_process_alias(struct cpa_data *cpa)
{
    unsigned long vaddr;
    if (cpa->flags & CPA_PAGES_ARRAY) {
        struct page *page = cpa->pages[cpa->curpage];
        if (PageHighMem(page))
            return 0;
        vaddr = (unsigned long)page_address(page);
    } else if (cpa->flags & CPA_ARRAY) {
        vaddr = cpa->vaddr[cpa->curpage];
    } else {
        vaddr = *cpa->vaddr;
    }
    if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
        return 0;
    if (vaddr >= PAGE_OFFSET && vaddr < direct_map_end())
        return 0;

    unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
    struct cpa_data alias_cpa = *cpa;
    alias_cpa.vaddr = &laddr;
    alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
    int ret = __change_page_attr_set_clr(&alias_cpa, 0);
    if (ret)
        return ret;
    // The alias's flush need is ours too.
    cpa->flags |= alias_cpa.flags & CPA_FLUSHTLB;
    return 0;
}

int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias)
{
    int numpages = cpa->numpages;
    while (numpages) {
        // The array forms never keep large pages.
        cpa->numpages = (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)) ? 1 : numpages;
        spin_lock(&cpa_lock);
        int ret = __change_page_attr(cpa, checkalias);
        spin_unlock(&cpa_lock);
        if (ret)
            return ret;
        if (checkalias) {
            ret = cpa_process_alias(cpa);
            if (ret)
                return ret;
        }
        BUG_ON(cpa->numpages > numpages);
        numpages -= cpa->numpages;
        if (cpa->flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
            cpa->curpage++;
        else
            *cpa->vaddr += (unsigned long)cpa->numpages * PAGE_SIZE;
    }
    return 0;
}

int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set, pgprot_t mask_clr,
                             int force_split, int in_flag, struct page **pages)
{
    mask_set = massage_pgprot(mask_set);
    mask_clr = massage_pgprot(mask_clr);
    if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
        return 0;

    unsigned long baddr = 0;
    if (in_flag & CPA_ARRAY) {
        for (int i = 0; i < numpages; i++) {
            if (addr[i] & ~PAGE_MASK) {
                addr[i] &= PAGE_MASK;
                WARN_ON_ONCE(1);
            }
        }
    } else if (!(in_flag & CPA_PAGES_ARRAY)) {
        if (*addr & ~PAGE_MASK) {
            *addr &= PAGE_MASK;
            WARN_ON_ONCE(1);
        }
        baddr = *addr;
    }

    // No stale alias of the pages may survive in a kmap or lazily
    // unmapped vmalloc range.
    kmap_flush_unused();
    vm_unmap_aliases();

    struct cpa_data cpa = {};
    cpa.vaddr = addr;
    cpa.pages = pages;
    cpa.numpages = numpages;
    cpa.mask_set = mask_set;
    cpa.mask_clr = mask_clr;
    cpa.flags = 0;
    cpa.curpage = 0;
    cpa.force_split = force_split ? 1 : 0;
    if (in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY))
        cpa.flags |= in_flag;

    // Changing no-execute alone needs no alias.
    int checkalias = (pgprot_val(mask_set) | pgprot_val(mask_clr)) != _PAGE_NX;
    int ret = __change_page_attr_set_clr(&cpa, checkalias);
    if (!(cpa.flags & CPA_FLUSHTLB))
        return ret;

    int cache = (pgprot_val(mask_set) & _PAGE_CACHE_ATTR_MASK) != 0;
    if (!ret && boot_cpu_has(X86_FEATURE_CLFLUSH)) {
        if (cpa.flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
            cpa_flush_array(addr, numpages, cache, cpa.flags, pages);
        else
            cpa_flush_range(baddr, numpages, cache);
    } else {
        cpa_flush_all((unsigned long)cache);
    }
    return ret;
}

int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
    return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0, array ? CPA_ARRAY : 0, nullptr);
}

int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
    return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0, array ? CPA_ARRAY : 0, nullptr);
}

int cpa_set_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
    return change_page_attr_set_clr(nullptr, numpages, mask, __pgprot(0), 0, CPA_PAGES_ARRAY, pages);
}

int cpa_clear_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
    return change_page_attr_set_clr(nullptr, numpages, __pgprot(0), mask, 0, CPA_PAGES_ARRAY, pages);
}

int set_memory_array_type(unsigned long *addr, int addrinarray, unsigned long new_type)
{
    int i, j, ret;
    for (i = 0; i < addrinarray; i++) {
        ret = reserve_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE, new_type, nullptr);
        if (ret)
            goto out_free;
    }
    ret = change_page_attr_set(addr, addrinarray, __pgprot(_PAGE_CACHE_UC_MINUS), 1);
    if (!ret && new_type == _PAGE_CACHE_WC)
        ret = change_page_attr_set_clr(addr, addrinarray, __pgprot(_PAGE_CACHE_WC), __pgprot(_PAGE_CACHE_MASK), 0,
                                       CPA_ARRAY, nullptr);
    if (ret)
        goto out_free;
    return 0;
out_free:
    for (j = 0; j < i; j++)
        free_memtype(__pa(addr[j]), __pa(addr[j]) + PAGE_SIZE);
    return ret;
}

int set_pages_array_type(struct page **pages, int addrinarray, unsigned long new_type)
{
    int i, free_idx, ret;
    for (i = 0; i < addrinarray; i++) {
        if (PageHighMem(pages[i]))
            continue;
        u64 start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
        if (reserve_memtype(start, start + PAGE_SIZE, new_type, nullptr))
            goto err_out;
    }
    ret = cpa_set_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_UC_MINUS));
    if (!ret && new_type == _PAGE_CACHE_WC)
        ret = change_page_attr_set_clr(nullptr, addrinarray, __pgprot(_PAGE_CACHE_WC),
                                       __pgprot(_PAGE_CACHE_MASK), 0, CPA_PAGES_ARRAY, pages);
    if (ret)
        goto err_out;
    return 0;
err_out:
    free_idx = i;
    for (i = 0; i < free_idx; i++) {
        if (PageHighMem(pages[i]))
            continue;
        u64 start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
        free_memtype(start, start + PAGE_SIZE);
    }
    return -EINVAL;
}

} // namespace

extern "C" {

pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
    *level = PG_LEVEL_NONE;
    if (pgd_val(*pgd) == 0)
        return nullptr;
    *level = PG_LEVEL_1G;
    // The top level of a PAE table is never large.
    if (!pgd_present(*pgd))
        return (pte_t *)pgd;
    pmd_t *pmd = pmd_offset(pgd, address);
    if ((u32)pmd_val(*pmd) == 0)
        return nullptr;
    *level = PG_LEVEL_2M;
    if (pmd_large(*pmd) || !pmd_present(*pmd))
        return (pte_t *)pmd;
    *level = PG_LEVEL_4K;
    return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
    return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}

u64 slow_virt_to_phys(void *__virt_addr)
{
    unsigned long virt_addr = (unsigned long)__virt_addr;
    unsigned int level;
    pte_t *pte = lookup_address(virt_addr, &level);
    BUG_ON(!pte);
    unsigned long psize = level == PG_LEVEL_1G ? PGDIR_SIZE : level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
    u64 phys = (u64)pte_pfn(*pte) << PAGE_SHIFT;
    if (level == PG_LEVEL_2M)
        phys &= ~(u64)(PMD_SIZE - 1);
    return phys | (virt_addr & (psize - 1));
}

void clflush_cache_range(void *vaddr, unsigned int size)
{
    unsigned int line = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 32;
    char *p = (char *)vaddr;
    char *vend = p + size - 1;
    __asm__ __volatile__("mfence" ::: "memory");
    for (; p < vend; p += line)
        __asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)p));
    // The last byte's line, in case the range ends unaligned.
    __asm__ __volatile__("clflush %0" : "+m"(*(volatile char *)vend));
    __asm__ __volatile__("mfence" ::: "memory");
}

void update_page_count(int level, unsigned long pages)
{
    unsigned long flags;
    spin_lock_irqsave(&pgd_lock, flags);
    direct_pages_count[level] += pages;
    spin_unlock_irqrestore(&pgd_lock, flags);
}

void arch_report_meminfo(struct seq_file *m)
{
    seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
    seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
}

int _set_memory_uc(unsigned long addr, int numpages)
{
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_CACHE_UC_MINUS), 0);
}

int set_memory_uc(unsigned long addr, int numpages)
{
    int ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE, _PAGE_CACHE_UC_MINUS, nullptr);
    if (ret)
        return ret;
    ret = _set_memory_uc(addr, numpages);
    if (ret)
        free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return ret;
}

int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
    return set_memory_array_type(addr, addrinarray, _PAGE_CACHE_UC_MINUS);
}

int set_memory_array_wc(unsigned long *addr, int addrinarray)
{
    return set_memory_array_type(addr, addrinarray, _PAGE_CACHE_WC);
}

int _set_memory_wc(unsigned long addr, int numpages)
{
    unsigned long addr_copy = addr;
    int ret = change_page_attr_set(&addr, numpages, __pgprot(_PAGE_CACHE_UC_MINUS), 0);
    if (!ret)
        ret = change_page_attr_set_clr(&addr_copy, numpages, __pgprot(_PAGE_CACHE_WC), __pgprot(_PAGE_CACHE_MASK),
                                       0, 0, nullptr);
    return ret;
}

int set_memory_wc(unsigned long addr, int numpages)
{
    if (!pat_enabled)
        return set_memory_uc(addr, numpages);
    int ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE, _PAGE_CACHE_WC, nullptr);
    if (ret)
        return ret;
    ret = _set_memory_wc(addr, numpages);
    if (ret)
        free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return ret;
}

int _set_memory_wb(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

int set_memory_wb(unsigned long addr, int numpages)
{
    int ret = _set_memory_wb(addr, numpages);
    if (ret)
        return ret;
    free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return 0;
}

int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
    int ret = change_page_attr_clear(addr, addrinarray, __pgprot(_PAGE_CACHE_MASK), 1);
    if (ret)
        return ret;
    for (int i = 0; i < addrinarray; i++)
        free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
    return 0;
}

int set_memory_x(unsigned long addr, int numpages)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return 0;
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_nx(unsigned long addr, int numpages)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return 0;
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}

int set_memory_ro(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_rw(unsigned long addr, int numpages)
{
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

int set_memory_np(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

int set_memory_4k(unsigned long addr, int numpages)
{
    return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

int set_pages_uc(struct page *page, int numpages)
{
    return set_memory_uc((unsigned long)page_address(page), numpages);
}

int set_pages_wb(struct page *page, int numpages)
{
    return set_memory_wb((unsigned long)page_address(page), numpages);
}

int set_pages_x(struct page *page, int numpages)
{
    return set_memory_x((unsigned long)page_address(page), numpages);
}

int set_pages_nx(struct page *page, int numpages)
{
    return set_memory_nx((unsigned long)page_address(page), numpages);
}

int set_pages_ro(struct page *page, int numpages)
{
    return set_memory_ro((unsigned long)page_address(page), numpages);
}

int set_pages_rw(struct page *page, int numpages)
{
    return set_memory_rw((unsigned long)page_address(page), numpages);
}

int set_pages_array_uc(struct page **pages, int addrinarray)
{
    return set_pages_array_type(pages, addrinarray, _PAGE_CACHE_UC_MINUS);
}

int set_pages_array_wc(struct page **pages, int addrinarray)
{
    return set_pages_array_type(pages, addrinarray, _PAGE_CACHE_WC);
}

int set_pages_array_wb(struct page **pages, int addrinarray)
{
    int retval = cpa_clear_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_MASK));
    if (retval)
        return retval;
    for (int i = 0; i < addrinarray; i++) {
        if (PageHighMem(pages[i]))
            continue;
        u64 start = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
        free_memtype(start, start + PAGE_SIZE);
    }
    return 0;
}

// The direct mapping as start-up left it, counted once its tables are
// final.
void __init direct_pages_count_init(void)
{
    for (unsigned long addr = PAGE_OFFSET; addr < direct_map_end();) {
        unsigned int level;
        pte_t *pte = lookup_address(addr, &level);
        if (pte && level == PG_LEVEL_2M && pmd_large(*(pmd_t *)pte)) {
            update_page_count(PG_LEVEL_2M, 1);
            addr = (addr & PMD_MASK) + PMD_SIZE;
            continue;
        }
        if (pte && level == PG_LEVEL_4K && (pte_val(*pte) & _PAGE_PRESENT))
            update_page_count(PG_LEVEL_4K, 1);
        addr += PAGE_SIZE;
        if (!addr)
            break;
    }
}

} // extern "C"
