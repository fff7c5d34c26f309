// Pinning user pages without mmap_sem: a walk of the current page tables
// with the root stage stalled.  A CPU that frees page tables or pages of
// this space first flushes every CPU's TLB by a cross-CPU call, and that
// call cannot run here until the walk is over: nothing the walk reads
// can be freed under it.  What the walk cannot take (an absent entry, a
// read-only one for a write, a special entry) falls back to
// get_user_pages.
#include <tovix/highmem.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <tovix/x86/pgtable.h>

namespace {

// A 64-bit entry read in two halves: low, high, and low again until the
// low word holds still, so a half-updated entry is never used.
pte_t gup_get_pte(const pte_t *ptep)
{
    pte_t pte;
    for (;;) {
        pte.pte_low = READ_ONCE(ptep->pte_low);
        barrier();
        pte.pte_high = READ_ONCE(ptep->pte_high);
        barrier();
        if (pte.pte_low == READ_ONCE(ptep->pte_low))
            return pte;
    }
}

void pin_page(struct page *page, struct page **pages, int *nr)
{
    get_page(compound_head(page));
    SetPageReferenced(page);
    pages[(*nr)++] = page;
}

bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, int write, struct page **pages, int *nr)
{
    // Special entries have no page record to pin.
    u64 mask = _PAGE_PRESENT | _PAGE_USER | _PAGE_SPECIAL | (write ? _PAGE_RW : 0);
    u64 want = mask & ~_PAGE_SPECIAL;
    pte_t *table = (pte_t *)kmap_atomic(pmd_page(pmd));
    pte_t *ptep = table + pte_index(addr);
    bool ok = true;
    do {
        pte_t pte = gup_get_pte(ptep);
        if ((pte.pte & mask) != want) {
            ok = false;
            break;
        }
        pin_page(pte_page(pte), pages, nr);
    } while (ptep++, addr += PAGE_SIZE, addr != end);
    kunmap_atomic(table);
    return ok;
}

// A 2 MiB page: each small page of the range is stored, the head takes
// one reference per page.
bool gup_huge_pmd(pmd_t pmd, unsigned long addr, unsigned long end, int write, struct page **pages, int *nr)
{
    u64 mask = _PAGE_PRESENT | _PAGE_USER | (write ? _PAGE_RW : 0);
    if ((pmd.pmd & mask) != mask)
        return false;
    struct page *head = pmd_page(pmd);
    struct page *page = head + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
    int refs = 0;
    do {
        // Tails of a transparent compound page count their mappings.
        if (PageTail(page) && !PageSlab(head))
            atomic_inc(&page->_mapcount);
        pages[(*nr)++] = page;
        page++;
        refs++;
    } while (addr += PAGE_SIZE, addr != end);
    (void)atomic_add_return(refs, &head->_count);
    SetPageReferenced(head);
    return true;
}

// The walk of [addr, end) of the current space; the pinned count in *nr.
void gup_walk(unsigned long addr, unsigned long end, int write, struct page **pages, int *nr)
{
    pgd_t *pgdp = pgd_offset(current->mm, addr);
    do {
        pgd_t pgd = *pgdp;
        unsigned long next = pgd_addr_end(addr, end);
        if (pgd_none(pgd))
            return;
        if ((pgd.pgd & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE))
            return; // no 1 GiB pages on this processor's PAE top level
        pmd_t *pmdp = pmd_offset(&pgd, addr);
        unsigned long pmd_addr = addr;
        do {
            pmd_t pmd = *pmdp;
            unsigned long pmd_next = pmd_addr_end(pmd_addr, next);
            if (!(u32)pmd.pmd)
                return;
            if (pmd_large(pmd)) {
                if (!gup_huge_pmd(pmd, pmd_addr, pmd_next, write, pages, nr))
                    return;
            } else if (!gup_pte_range(pmd, pmd_addr, pmd_next, write, pages, nr)) {
                return;
            }
            pmd_addr = pmd_next;
        } while (pmdp++, pmd_addr != next);
        addr = next;
    } while (pgdp++, addr != end);
}

} // namespace

extern "C" {

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    unsigned long end = start + len;
    if (end < start || end > get_fs().seg)
        return 0;
    int nr = 0;
    if (!len)
        return 0;
    unsigned long flags;
    local_irq_save(flags);
    gup_walk(start, end, write, pages, &nr);
    local_irq_restore(flags);
    return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
    start &= PAGE_MASK;
    unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
    unsigned long end = start + len;
    int nr = 0;
    // Kernel addresses fail the user-bit test and take the fallback.
    if (end > start) {
        local_irq_disable();
        gup_walk(start, end, write, pages, &nr);
        local_irq_enable();
        if (nr == nr_pages)
            return nr;
    }

    struct mm_struct *mm = current->mm;
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(current, mm, start + ((unsigned long)nr << PAGE_SHIFT), (unsigned long)(nr_pages - nr),
                              write, 0, pages + nr, nullptr);
    up_read(&mm->mmap_sem);
    if (nr > 0)
        return ret < 0 ? nr : nr + (int)ret;
    return (int)ret;
}

} // extern "C"
