// Weak stand-ins for the address-space services the fork, protection,
// remapping and locking code calls before their own files land.  Each
// reports itself and answers what its interface gives when there is
// nothing to act on; the real definitions replace them at link time.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/not_built.h>
#include <tovix/rmap.h>
#include <tovix/swap.h>

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN int sysctl_max_map_count = 65530;
STANDIN int sysctl_overcommit_ratio = 50;
STANDIN unsigned long sysctl_overcommit_kbytes;
STANDIN int sysctl_legacy_va_layout;
STANDIN long total_swap_pages;

STANDIN void vm_stat_account(struct mm_struct *, unsigned long, struct file *, long) { NOT_BUILT("vm_stat_account"); }
STANDIN void vm_unacct_memory(long) { NOT_BUILT("vm_unacct_memory"); }
STANDIN void vma_interval_tree_insert_after(struct vm_area_struct *, struct vm_area_struct *, struct rb_root *)
{
    NOT_BUILT("vma_interval_tree_insert_after");
}
STANDIN void __vma_link_rb(struct mm_struct *, struct vm_area_struct *, struct rb_node **, struct rb_node *)
{
    NOT_BUILT("__vma_link_rb");
}
STANDIN void vma_do_get_file(struct vm_area_struct *vma, const char *, int)
{
    NOT_BUILT("vma_do_get_file");
    get_file(vma->vm_file);
}
STANDIN void fput(struct file *) { NOT_BUILT("fput"); }
STANDIN void exit_mmap(struct mm_struct *) { NOT_BUILT("exit_mmap"); }
STANDIN struct vm_area_struct *find_vma(struct mm_struct *, unsigned long)
{
    NOT_BUILT("find_vma");
    return nullptr;
}
STANDIN int find_vma_links(struct mm_struct *, unsigned long, unsigned long, struct vm_area_struct **,
                           struct rb_node ***, struct rb_node **)
{
    NOT_BUILT("find_vma_links");
    return -ENOMEM;
}
STANDIN void vma_link(struct mm_struct *, struct vm_area_struct *, struct vm_area_struct *, struct rb_node **,
                      struct rb_node *)
{
    NOT_BUILT("vma_link");
}
STANDIN struct vm_area_struct *vma_merge(struct mm_struct *, struct vm_area_struct *, unsigned long, unsigned long,
                                         unsigned long, struct anon_vma *, struct file *, unsigned long, void *)
{
    NOT_BUILT("vma_merge");
    return nullptr;
}
STANDIN int split_vma(struct mm_struct *, struct vm_area_struct *, unsigned long, int)
{
    NOT_BUILT("split_vma");
    return -ENOMEM;
}
STANDIN int vma_adjust(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, struct vm_area_struct *)
{
    NOT_BUILT("vma_adjust");
    return -ENOMEM;
}
STANDIN pgprot_t vm_get_page_prot(unsigned long)
{
    NOT_BUILT("vm_get_page_prot");
    return __pgprot(0);
}
STANDIN int vma_wants_writenotify(struct vm_area_struct *)
{
    NOT_BUILT("vma_wants_writenotify");
    return 0;
}
STANDIN int do_munmap(struct mm_struct *, unsigned long, size_t)
{
    NOT_BUILT("do_munmap");
    return -ENOMEM;
}
STANDIN unsigned long get_unmapped_area(struct file *, unsigned long, unsigned long, unsigned long, unsigned long)
{
    NOT_BUILT("get_unmapped_area");
    return (unsigned long)-ENOMEM;
}
STANDIN unsigned long arch_get_unmapped_area(struct file *, unsigned long, unsigned long, unsigned long,
                                             unsigned long)
{
    NOT_BUILT("arch_get_unmapped_area");
    return (unsigned long)-ENOMEM;
}
STANDIN unsigned long arch_get_unmapped_area_topdown(struct file *, unsigned long, unsigned long, unsigned long,
                                                     unsigned long)
{
    NOT_BUILT("arch_get_unmapped_area_topdown");
    return (unsigned long)-ENOMEM;
}
STANDIN bool may_expand_vm(struct mm_struct *, unsigned long)
{
    NOT_BUILT("may_expand_vm");
    return false;
}
STANDIN unsigned long do_mmap_pgoff(struct file *, unsigned long, unsigned long, unsigned long, unsigned long,
                                    unsigned long, unsigned long *)
{
    NOT_BUILT("do_mmap_pgoff");
    return (unsigned long)-ENOMEM;
}

STANDIN int copy_page_range(struct mm_struct *, struct mm_struct *, struct vm_area_struct *)
{
    NOT_BUILT("copy_page_range");
    return 0;
}
STANDIN pgd_t *pgd_alloc(struct mm_struct *)
{
    NOT_BUILT("pgd_alloc");
    return nullptr;
}
STANDIN void pgd_free(struct mm_struct *, pgd_t *) { NOT_BUILT("pgd_free"); }
STANDIN void sync_mm_rss(struct mm_struct *) { NOT_BUILT("sync_mm_rss"); }
STANDIN pte_t *pte_offset_map(pmd_t *, unsigned long)
{
    NOT_BUILT_HALT("pte_offset_map");
}
STANDIN void pte_unmap(pte_t *) { NOT_BUILT("pte_unmap"); }
STANDIN void pmd_clear_bad(pmd_t *) { NOT_BUILT("pmd_clear_bad"); }
STANDIN void pgd_clear_bad(pgd_t *) { NOT_BUILT("pgd_clear_bad"); }
STANDIN int __pmd_alloc(struct mm_struct *, pud_t *, unsigned long)
{
    NOT_BUILT("__pmd_alloc");
    return -ENOMEM;
}
STANDIN int __pte_alloc(struct mm_struct *, struct vm_area_struct *, pmd_t *, unsigned long)
{
    NOT_BUILT("__pte_alloc");
    return -ENOMEM;
}
STANDIN int get_user_pages_fast(unsigned long, int, int, struct page **)
{
    NOT_BUILT("get_user_pages_fast");
    return -EFAULT;
}
STANDIN void __lock_page(struct page *) { NOT_BUILT_HALT("__lock_page"); }
STANDIN void unlock_page(struct page *) { NOT_BUILT("unlock_page"); }

STANDIN int anon_vma_fork(struct vm_area_struct *, struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_fork");
    return -ENOMEM;
}
STANDIN int anon_vma_clone(struct vm_area_struct *, struct vm_area_struct *)
{
    NOT_BUILT("anon_vma_clone");
    return -ENOMEM;
}
STANDIN int try_to_munlock(struct page *)
{
    NOT_BUILT("try_to_munlock");
    return RMAP_WALK_AGAIN;
}
STANDIN int init_new_context(struct task_struct *, struct mm_struct *)
{
    NOT_BUILT("init_new_context");
    return -ENOMEM;
}
STANDIN void destroy_context(struct mm_struct *) { NOT_BUILT("destroy_context"); }
STANDIN void enter_lazy_tlb(struct mm_struct *, struct task_struct *) { NOT_BUILT("enter_lazy_tlb"); }
STANDIN struct page *follow_page_mask(struct vm_area_struct *, unsigned long, unsigned int, unsigned int *)
{
    NOT_BUILT("follow_page_mask");
    return nullptr;
}
STANDIN long __get_user_pages(struct task_struct *, struct mm_struct *, unsigned long, unsigned long, unsigned int,
                              struct page **, struct vm_area_struct **, int *)
{
    NOT_BUILT("__get_user_pages");
    return -EFAULT;
}
STANDIN int access_process_vm(struct task_struct *, unsigned long, void *, int, int)
{
    NOT_BUILT("access_process_vm");
    return 0;
}
STANDIN int isolate_lru_page(struct page *)
{
    NOT_BUILT("isolate_lru_page");
    return -EBUSY;
}
STANDIN void putback_lru_page(struct page *) { NOT_BUILT("putback_lru_page"); }

} // extern "C"
