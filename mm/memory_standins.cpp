// Weak stand-ins for the address-space calls the fault, table and test
// code makes into services built alongside it; each answers what "nothing
// there" means and is overridden by the real definition at link time.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/fs.h>
#include <tovix/memcontrol.h>
#include <tovix/mmu_context.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>
#include <tovix/not_built.h>

extern "C" {

__attribute__((weak)) struct mm_struct *mm_alloc(void)
{
    NOT_BUILT("mm_alloc");
    return nullptr;
}

__attribute__((weak)) void mmput(struct mm_struct *)
{
    NOT_BUILT_HALT("mmput");
}

__attribute__((weak)) void __mmdrop(struct mm_struct *)
{
    NOT_BUILT("__mmdrop");
}

__attribute__((weak)) void arch_pick_mmap_layout(struct mm_struct *)
{
    NOT_BUILT("arch_pick_mmap_layout");
}

__attribute__((weak)) void use_mm(struct mm_struct *)
{
    NOT_BUILT_HALT("use_mm");
}

__attribute__((weak)) void unuse_mm(struct mm_struct *)
{
    NOT_BUILT_HALT("unuse_mm");
}

__attribute__((weak)) unsigned long vm_mmap(struct file *, unsigned long, unsigned long, unsigned long,
                                            unsigned long, unsigned long)
{
    NOT_BUILT("vm_mmap");
    return (unsigned long)-ENOSYS;
}

// ---- Reverse map, LRU, swap answers, memory cgroup

__attribute__((weak)) int anon_vma_prepare(struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_prepare");
    return -ENOMEM;
}

__attribute__((weak)) void page_add_new_anon_rmap(struct page *, struct vm_area_struct *, unsigned long)
{
    NOT_BUILT("page_add_new_anon_rmap");
}

__attribute__((weak)) void page_add_file_rmap(struct page *) { NOT_BUILT("page_add_file_rmap"); }
__attribute__((weak)) void page_remove_rmap(struct page *) { NOT_BUILT("page_remove_rmap"); }

__attribute__((weak)) void page_move_anon_rmap(struct page *, struct vm_area_struct *, unsigned long)
{
    NOT_BUILT("page_move_anon_rmap");
}

__attribute__((weak)) int page_mkclean(struct page *)
{
    NOT_BUILT("page_mkclean");
    return 0;
}

__attribute__((weak)) void unlink_anon_vmas(struct vm_area_struct *) { NOT_BUILT("unlink_anon_vmas"); }

__attribute__((weak)) int reuse_swap_page(struct page *)
{
    NOT_BUILT("reuse_swap_page");
    return 0;
}

__attribute__((weak)) void free_pages_and_swap_cache(struct page **pages, int nr)
{
    NOT_BUILT("free_pages_and_swap_cache");
    for (int i = 0; i < nr; i++)
        put_page(pages[i]);
}

__attribute__((weak)) void mark_page_accessed(struct page *) { NOT_BUILT("mark_page_accessed"); }
__attribute__((weak)) void lru_add_drain(void) { NOT_BUILT("lru_add_drain"); }

__attribute__((weak)) int mem_cgroup_charge_anon(struct page *, struct mm_struct *, gfp_t)
{
    NOT_BUILT("mem_cgroup_charge_anon");
    return 0;
}

__attribute__((weak)) void mem_cgroup_uncharge_page(struct page *) { NOT_BUILT("mem_cgroup_uncharge_page"); }
__attribute__((weak)) void mem_cgroup_uncharge_start(void) { NOT_BUILT("mem_cgroup_uncharge_start"); }
__attribute__((weak)) void mem_cgroup_uncharge_end(void) { NOT_BUILT("mem_cgroup_uncharge_end"); }
__attribute__((weak)) void mem_cgroup_count_vm_event(struct mm_struct *, int) { NOT_BUILT("mem_cgroup_count_vm_event"); }
__attribute__((weak)) void mem_cgroup_oom_enable(void) { NOT_BUILT("mem_cgroup_oom_enable"); }
__attribute__((weak)) void mem_cgroup_oom_disable(void) { NOT_BUILT("mem_cgroup_oom_disable"); }

__attribute__((weak)) long get_user_pages(struct task_struct *, struct mm_struct *, unsigned long, unsigned long, int,
                                          int, struct page **, struct vm_area_struct **)
{
    NOT_BUILT("get_user_pages");
    return -EFAULT;
}

// ---- Areas

__attribute__((weak)) struct vm_area_struct *find_vma(struct mm_struct *, unsigned long)
{
    NOT_BUILT("find_vma");
    return nullptr;
}

__attribute__((weak)) int expand_stack(struct vm_area_struct *, unsigned long)
{
    NOT_BUILT("expand_stack");
    return -ENOMEM;
}

__attribute__((weak)) int expand_downwards(struct vm_area_struct *, unsigned long)
{
    NOT_BUILT("expand_downwards");
    return -ENOMEM;
}

__attribute__((weak)) int vm_munmap(unsigned long, size_t)
{
    NOT_BUILT("vm_munmap");
    return -ENOSYS;
}

__attribute__((weak)) void unlink_file_vma(struct vm_area_struct *) { NOT_BUILT("unlink_file_vma"); }

__attribute__((weak)) struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *, unsigned long,
                                                                          unsigned long)
{
    NOT_BUILT("vma_interval_tree_iter_first");
    return nullptr;
}

__attribute__((weak)) struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *, unsigned long,
                                                                         unsigned long)
{
    return nullptr;
}

__attribute__((weak)) void vma_do_file_update_time(struct vm_area_struct *, const char *, int)
{
    NOT_BUILT("vma_do_file_update_time");
}

__attribute__((weak)) void file_update_time(struct file *) { NOT_BUILT("file_update_time"); }

__attribute__((weak)) unsigned int munlock_vma_page(struct page *)
{
    NOT_BUILT("munlock_vma_page");
    return 0;
}

} // extern "C"
