// Weak stand-ins for the calls the reverse map, the LRU and the user-page
// access code make into services built alongside them; each answers what
// "nothing there" means and is overridden by the real definition at link
// time.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/sysctl.h>

extern "C" {

__attribute__((weak)) struct address_space *page_mapping(struct page *page)
{
    // No swap cache and no merged pages: a file page's owner, else none.
    unsigned long m = (unsigned long)page->mapping;
    return (m & PAGE_MAPPING_ANON) ? nullptr : (struct address_space *)m;
}

__attribute__((weak)) int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *)
{
    NOT_BUILT("proc_doulongvec_minmax (sysctl unsigned-long handler)");
    return -ENOSYS;
}

__attribute__((weak)) struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *)
{
    // No neighbour to share with: the area gets an anon_vma of its own.
    NOT_BUILT("find_mergeable_anon_vma");
    return nullptr;
}

__attribute__((weak)) struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *, unsigned long,
                                                                         unsigned long)
{
    NOT_BUILT("vma_interval_tree_iter_first");
    return nullptr;
}

__attribute__((weak)) struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *, unsigned long,
                                                                        unsigned long)
{
    NOT_BUILT("vma_interval_tree_iter_next");
    return nullptr;
}

__attribute__((weak)) pte_t *pte_offset_map(pmd_t *, unsigned long)
{
    NOT_BUILT("pte_offset_map");
    return nullptr;
}

__attribute__((weak)) void pte_unmap(pte_t *) { NOT_BUILT("pte_unmap"); }

__attribute__((weak)) void clear_page_mlock(struct page *) { NOT_BUILT("clear_page_mlock"); }

__attribute__((weak)) void sync_mm_rss(struct mm_struct *) { NOT_BUILT("sync_mm_rss"); }

__attribute__((weak)) void __mmdrop(struct mm_struct *) { NOT_BUILT("__mmdrop"); }

} // extern "C"
