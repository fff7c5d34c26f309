// Which pages of a range are resident: one byte per page, 1 when the page
// is in memory and up to date.  The answer is filled a page of bytes at a
// time into a bounce page under mmap_sem (read), then copied out with the
// semaphore released, so a fault on the user's vector cannot deadlock.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/uaccess.h>

namespace {

// A page of the cache (or, for tmpfs, of the swap cache behind a slot in
// the tree) that is up to date.
unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff)
{
    struct page *page;
    if (shmem_mapping(mapping)) {
        void *entry = find_get_entry(mapping, pgoff);
        if (entry && ((unsigned long)entry & SWP_RADIX_EXCEPTIONAL))
            page = lookup_swap_cache(radix_to_swp_entry(entry));
        else
            page = static_cast<struct page *>(entry);
    } else {
        page = find_get_page(mapping, pgoff);
    }
    if (!page)
        return 0;
    unsigned char present = PageUptodate(page) ? 1 : 0;
    put_page(page);
    return present;
}

// A range of an area without page tables: the file's cache state, or
// nothing for anonymous memory.
void mincore_unmapped_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (vma->vm_file) {
        pgoff_t pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
        for (unsigned long i = 0; i < nr; i++, pgoff++)
            vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
    } else {
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = 0;
    }
}

void mincore_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
                       unsigned char *vec)
{
    spinlock_t *ptl;
    pte_t *orig = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    pte_t *ptep = orig;
    for (; addr != end; ptep++, addr += PAGE_SIZE, vec++) {
        pte_t pte = *ptep;
        if (pte_none(pte)) {
            mincore_unmapped_range(vma, addr, addr + PAGE_SIZE, vec);
        } else if (pte_present(pte)) {
            *vec = 1;
        } else if (pte_file(pte)) {
            *vec = vma->vm_file ? mincore_page(vma->vm_file->f_mapping, pte_to_pgoff(pte)) : 0;
        } else {
            swp_entry_t entry = pte_to_swp_entry(pte);
            if (non_swap_entry(entry)) {
                // Poisoned and migrating pages count as resident.
                *vec = 1;
            } else {
                struct page *page = lookup_swap_cache(entry);
                *vec = page && PageUptodate(page) ? 1 : 0;
                if (page)
                    put_page(page);
            }
        }
    }
    pte_unmap_unlock(orig, ptl);
}

// A huge-page area: whether a huge entry maps the 2 MiB page of each page.
void mincore_hugetlb(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    for (; addr != end; addr += PAGE_SIZE, vec++) {
        pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
        unsigned char present = 0;
        if (pgd_present(*pgd)) {
            pmd_t *pmd = pmd_offset(pgd, addr);
            present = !pmd_none(*pmd) && pmd_present(*pmd) ? 1 : 0;
        }
        *vec = present;
    }
}

void mincore_page_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    if (vma->vm_flags & VMA_HUGE_POOL) {
        mincore_hugetlb(vma, addr, end, vec);
        return;
    }
    while (addr != end) {
        unsigned long next = pmd_addr_end(addr, end);
        pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
        pmd_t *pmd = pgd_present(*pgd) ? pmd_offset(pgd, addr) : nullptr;
        if (!pmd || pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
            mincore_unmapped_range(vma, addr, next, vec);
        else
            mincore_pte_range(vma, pmd, addr, next, vec);
        vec += (next - addr) >> PAGE_SHIFT;
        addr = next;
    }
}

// Up to pages entries from addr, all inside one area: the count filled,
// or -ENOMEM when addr is in no area.
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
    struct vm_area_struct *vma = find_vma(current->mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    unsigned long room = (vma->vm_end - addr) >> PAGE_SHIFT;
    if (pages > room)
        pages = room;
    unsigned long end = addr + (pages << PAGE_SHIFT);
    mincore_page_range(vma, addr, end, vec);
    return (long)pages;
}

} // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!access_ok((const void __user *)start, len))
        return -ENOMEM;
    unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
    if (!access_ok((const void __user *)vec, pages))
        return -EFAULT;

    auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER_CTX));
    if (!tmp)
        return -EAGAIN;
    long retval = 0;
    while (pages) {
        down_read(&current->mm->mmap_sem);
        retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
        up_read(&current->mm->mmap_sem);
        if (retval <= 0)
            break;
        if (_copy_to_user((void __user *)vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page(reinterpret_cast<unsigned long>(tmp));
    return retval;
}
