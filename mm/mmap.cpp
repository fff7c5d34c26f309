// Memory areas and the calls that make and remove them.
//
// This file owns an address space's area set: linking areas into the
// address list, the gap tree (mmap_tree.cpp) and their file's interval
// tree; merging, splitting and adjusting them; the mmap, munmap and brk
// system calls, stack growth, special mappings and the teardown of a whole
// space; and the commit charge that private writable memory takes.
// Everything but the lookups runs with mmap_sem held for writing; stack
// growth runs under a read hold and serialises on the anon_vma root.
// Lock order: mmap_sem -> i_mmap_mutex -> anon_vma root -> page tables.
#include <tovix/auditsc.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/hugetlb.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mmu_notifier.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/shm.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/tlb.h>
#include <tovix/perf_event.h>
#include <tovix/uaccess.h>
#include <tovix/vmstat.h>
#include <tovix/x86/processor.h>
#include <tovix/profile.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/resource.h>

#include "mmap_tree.h"

extern "C" {

// ---- Settings (the vm sysctl table registers them when it exists)

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
int sysctl_max_map_count = 65530;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17; // 128 MiB
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13; // 8 MiB
int sysctl_legacy_va_layout;
int randomize_va_space = 2;

struct percpu_counter vm_committed_as;

// Indexed by VMA_READ | VMA_WRITE | VMA_EXEC | VMA_SHARED.  Private
// writable areas map read-only: the first write faults and copies.  NX is
// dropped at use on processors without it.
pgprot_t protection_map[16] = {
    __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED),                                   // ----
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX),            // r---
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX),            // -w-- private
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX),            // rw-- private
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // --x-
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // r-x-
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // -wx- private
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // rwx- private
    __pgprot(_PAGE_PROTNONE | _PAGE_ACCESSED),                                   // ---s
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX),            // r--s
    __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX), // -w-s
    __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX), // rw-s
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // --xs
    __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),                       // r-xs
    __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED),            // -wxs
    __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED),            // rwxs
};

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC | VMA_SHARED)];
}

// A shared writable area maps its pages read-only when someone must see
// the first write: the area's own page_mkwrite, or the dirty accounting of
// its backing device.
int vma_wants_writenotify(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;

    if ((vm_flags & (VMA_WRITE | VMA_SHARED)) != (VMA_WRITE | VMA_SHARED))
        return 0;
    if (vma->vm_ops && vma->vm_ops->page_mkwrite)
        return 1;
    if (pgprot_val(vma->vm_page_prot) != pgprot_val(vm_get_page_prot(vm_flags)))
        return 0;
    if (vm_flags & VMA_RAW_FRAMES)
        return 0;
    // Otherwise only when the file's backing device accounts dirty pages,
    // which none does before writeback exists.
    return 0;
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
    mm->total_vm += pages;
    if (file) {
        mm->shared_vm += pages;
        if ((flags & (VMA_EXEC | VMA_WRITE)) == VMA_EXEC)
            mm->exec_vm += pages;
    } else if (flags & VMA_GROWS_DOWN) {
        mm->stack_vm += pages;
    }
}

// ---- File references aware of vm_prfile

void vma_do_get_file(struct vm_area_struct *vma, const char *, int)
{
    get_file(vma->vm_file);
    if (vma->vm_prfile)
        get_file(vma->vm_prfile);
}

void vma_do_fput(struct vm_area_struct *vma, const char *, int)
{
    struct file *f = vma->vm_file, *pr = vma->vm_prfile;
    fput(f);
    if (f && pr)
        fput(pr);
}

struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *, int)
{
    return vma->vm_file && vma->vm_prfile ? vma->vm_prfile : vma->vm_file;
}

void vma_do_file_update_time(struct vm_area_struct *vma, const char *, int)
{
    file_update_time(vma->vm_file);
    if (vma->vm_file && vma->vm_prfile)
        file_update_time(vma->vm_prfile);
}

// ---- Freeing, lookups and linking

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
    struct vm_area_struct *next = vma->vm_next;

    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        vma_fput(vma);
    kmem_cache_free(vm_area_cachep, vma);
    return next;
}

} // extern "C"

namespace {

// The file index's side of an area: write denial, writable-mapping count
// and the interval tree (or, nonlinear, the list).  i_mmap_mutex held.
void __remove_shared_vm_struct(vm_area_struct *vma, file *f, address_space *mapping)
{
    if (vma->vm_flags & VMA_DENY_WRITE)
        atomic_inc(&file_inode(f)->i_writecount);
    if (vma->vm_flags & VMA_SHARED)
        mapping_unmap_writable(mapping);
    if (vma->vm_flags & VMA_NONLINEAR)
        list_del_init(&vma->shared.nonlinear);
    else
        vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void __vma_link_file(vm_area_struct *vma)
{
    file *f = vma->vm_file;
    if (!f)
        return;
    address_space *mapping = f->f_mapping;
    if (vma->vm_flags & VMA_DENY_WRITE)
        atomic_dec(&file_inode(f)->i_writecount);
    if (vma->vm_flags & VMA_SHARED)
        atomic_inc(&mapping->i_mmap_writable);
    if (vma->vm_flags & VMA_NONLINEAR)
        list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
    else
        vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent)
{
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Links an area that must not overlap anything: a split's other half.
void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
    vm_area_struct *prev;
    rb_node **rb_link, *rb_parent;

    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        BUG();
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    mm->map_count++;
}

// Out of the tree first (its gap is measured to the list neighbour), then
// out of the list.  The caller fixes the successor's gap.
void __vma_unlink(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
    vma_rb_erase(vma, &mm->mm_rb);
    vm_area_struct *next = vma->vm_next;
    prev->vm_next = next;
    if (next)
        next->vm_prev = prev;
    vmacache_invalidate(mm);
}

// An area's chains leave their anon_vmas' trees while its range changes
// (the trees are keyed by it) and come back after.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma)
{
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma)
{
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

} // namespace

extern "C" {

void unlink_file_vma(struct vm_area_struct *vma)
{
    struct file *f = vma->vm_file;
    if (!f)
        return;
    struct address_space *mapping = f->f_mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    __remove_shared_vm_struct(vma, f, mapping);
    mutex_unlock(&mapping->i_mmap_mutex);
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    struct vm_area_struct *vma = vmacache_find(mm, addr);
    if (vma)
        return vma;

    struct rb_node *rb = mm->mm_rb.rb_node;
    while (rb) {
        struct vm_area_struct *tmp = rb_entry(rb, struct vm_area_struct, vm_rb);
        if (tmp->vm_end > addr) {
            vma = tmp;
            if (tmp->vm_start <= addr)
                break;
            rb = rb->rb_left;
        } else {
            rb = rb->rb_right;
        }
    }
    if (vma)
        vmacache_update(addr, vma);
    return vma;
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    struct vm_area_struct *vma = find_vma(mm, start);
    if (vma && end <= vma->vm_start)
        vma = nullptr;
    return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        // Nothing ends above addr: the predecessor is the highest area.
        struct rb_node *rb = mm->mm_rb.rb_node;
        *pprev = nullptr;
        while (rb) {
            *pprev = rb_entry(rb, struct vm_area_struct, vm_rb);
            rb = rb->rb_right;
        }
    }
    return vma;
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent)
{
    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;

    if (mapping)
        mutex_lock(&mapping->i_mmap_mutex);
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    __vma_link_file(vma);
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
    mm->map_count++;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;

    // An anonymous area's offset is its page number, so that a later
    // mapping next to it merges with it.
    if (!vma->vm_file) {
        BUG_ON(vma->anon_vma);
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if ((vma->vm_flags & VMA_CHARGED) && security_vm_enough_memory_mm(mm, vma_pages(vma)))
        return -ENOMEM;
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

// ---- Adjusting, merging and splitting

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert)
{
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *next = vma->vm_next;
    struct vm_area_struct *importer = nullptr;
    struct address_space *mapping = nullptr;
    struct rb_root *root = nullptr;
    struct anon_vma *anon_vma = nullptr;
    struct file *file = vma->vm_file;
    bool start_changed = false, end_changed = false;
    long adjust_next = 0;
    int remove_next = 0;
    bool again = false;

    for (;;) {
        if (next && !insert) {
            struct vm_area_struct *exporter = nullptr;

            if (again || end >= next->vm_end) {
                // vma swallows next, and perhaps the area after it too
                // (a second pass).
                remove_next = 1 + (end > next->vm_end);
                end = next->vm_end;
                exporter = next;
                importer = vma;
            } else if (end > next->vm_start) {
                // vma takes the start of next.
                adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
                exporter = next;
                importer = vma;
            } else if (end < vma->vm_end) {
                // next takes the end of vma.
                adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
                exporter = vma;
                importer = next;
            }

            // The area that gains pages must reach the anonymous pages it
            // gains: it shares the other's anon_vma, chains cloned first.
            if (exporter && exporter->anon_vma && !importer->anon_vma) {
                if (anon_vma_clone(importer, exporter))
                    return -ENOMEM;
                importer->anon_vma = exporter->anon_vma;
            }
        }

        if (file) {
            mapping = file->f_mapping;
            if (!(vma->vm_flags & VMA_NONLINEAR))
                root = &mapping->i_mmap;
            mutex_lock(&mapping->i_mmap_mutex);
            if (insert) {
                // Into the file index now, so that a reverse-map walk that
                // runs once the lock drops sees both halves.
                __vma_link_file(insert);
            }
        }

        anon_vma = vma->anon_vma;
        if (!anon_vma && adjust_next)
            anon_vma = next->anon_vma;
        if (anon_vma) {
            anon_vma_lock_write(anon_vma);
            anon_vma_interval_tree_pre_update_vma(vma);
            if (adjust_next)
                anon_vma_interval_tree_pre_update_vma(next);
        }

        if (root) {
            vma_interval_tree_remove(vma, root);
            if (adjust_next)
                vma_interval_tree_remove(next, root);
        }

        if (start != vma->vm_start) {
            vma->vm_start = start;
            start_changed = true;
        }
        if (end != vma->vm_end) {
            vma->vm_end = end;
            end_changed = true;
        }
        vma->vm_pgoff = pgoff;
        if (adjust_next) {
            next->vm_start += adjust_next * (long)PAGE_SIZE;
            next->vm_pgoff += adjust_next;
        }

        if (root) {
            if (adjust_next)
                vma_interval_tree_insert(next, root);
            vma_interval_tree_insert(vma, root);
        }

        if (remove_next) {
            __vma_unlink(mm, next, vma);
            if (file)
                __remove_shared_vm_struct(next, file, mapping);
        } else if (insert) {
            __insert_vm_struct(mm, insert);
        } else {
            if (start_changed)
                vma_gap_update(vma);
            if (end_changed) {
                if (!next)
                    mm->highest_vm_end = end;
                else if (!adjust_next)
                    vma_gap_update(next);
            }
        }

        if (anon_vma) {
            anon_vma_interval_tree_post_update_vma(vma);
            if (adjust_next)
                anon_vma_interval_tree_post_update_vma(next);
            anon_vma_unlock_write(anon_vma);
        }
        if (mapping)
            mutex_unlock(&mapping->i_mmap_mutex);

        if (!remove_next)
            break;

        if (file)
            vma_fput(next);
        if (next->anon_vma)
            unlink_anon_vmas(next);
        mm->map_count--;
        kmem_cache_free(vm_area_cachep, next);

        // A range that ran past the swallowed area swallows the next one
        // as well; otherwise the area now after vma has a new gap below.
        next = vma->vm_next;
        if (remove_next == 2) {
            again = true;
            remove_next = 0;
            insert = nullptr;
            mapping = nullptr;
            root = nullptr;
            continue;
        }
        if (next)
            vma_gap_update(next);
        else
            mm->highest_vm_end = end;
        break;
    }
    return 0;
}

} // extern "C"

namespace {

// The decision and its one adjustment, kept out of vma_merge so that its
// common no-neighbour answer needs no frame for the plan.
noinline vm_area_struct *vma_merge_slow(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                                        unsigned long vm_flags, anon_vma *anon_vma, file *file, unsigned long pgoff)
{
    vma_merge_plan plan = vma_merge_decide(mm, prev, addr, end, vm_flags, anon_vma, file, pgoff);
    if (plan.kind == vma_merge_plan::NONE)
        return nullptr;
    if (vma_adjust(plan.vma, plan.start, plan.end, plan.pgoff, nullptr))
        return nullptr;
    return plan.result;
}

} // namespace

extern "C" {

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff, void *)
{
    // Every merge needs a neighbour that touches the range and carries
    // the same flags; most requests have none, and need not ask for the
    // whole decision.
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    if (next && next->vm_end == end)
        next = next->vm_next;
    if (!(prev && prev->vm_end == addr && prev->vm_flags == vm_flags) &&
        !(next && next->vm_start == end && next->vm_flags == vm_flags))
        return nullptr;
    return vma_merge_slow(mm, prev, addr, end, vm_flags, anon_vma, file, pgoff);
}

} // extern "C"

namespace {

// a and b touch, map the same file contiguously, and differ at most in
// their access bits: one anon_vma may serve both.
bool anon_vma_compatible(vm_area_struct *a, vm_area_struct *b)
{
    return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
           !((a->vm_flags ^ b->vm_flags) & ~(VMA_READ | VMA_WRITE | VMA_EXEC)) &&
           b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

// old's anon_vma, when old holds only its own chain (nothing inherited).
anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b)
{
    if (anon_vma_compatible(a, b)) {
        anon_vma *av = READ_ONCE(old->anon_vma);
        if (av && list_is_singular(&old->anon_vma_chain))
            return av;
    }
    return nullptr;
}

} // namespace

extern "C" {

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
    struct anon_vma *av = nullptr;
    if (vma->vm_next)
        av = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
    if (!av && vma->vm_prev)
        av = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
    return av;
}

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    (void)mm;
    // A huge-page area splits only at its page size.
    if (is_vm_hugetlb_page(vma) && (addr & ~huge_page_mask(hstate_vma(vma))))
        return -EINVAL;
    struct vm_area_struct *new_vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL_CTX);
    if (!new_vma)
        return -ENOMEM;

    *new_vma = *vma;
    INIT_LIST_HEAD(&new_vma->anon_vma_chain);
    if (new_below) {
        new_vma->vm_end = addr;
    } else {
        new_vma->vm_start = addr;
        new_vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }

    int err = anon_vma_clone(new_vma, vma);
    if (err)
        goto out_free;
    if (new_vma->vm_file)
        vma_get_file(new_vma);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);

    if (new_below)
        err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - new_vma->vm_start) >> PAGE_SHIFT),
                         new_vma);
    else
        err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, new_vma);
    if (!err)
        return 0;

    if (new_vma->vm_ops && new_vma->vm_ops->close)
        new_vma->vm_ops->close(new_vma);
    if (new_vma->vm_file)
        vma_fput(new_vma);
    unlink_anon_vmas(new_vma);
out_free:
    kmem_cache_free(vm_area_cachep, new_vma);
    return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// ---- The commit charge

unsigned long vm_memory_committed(void) { return (unsigned long)percpu_counter_read_positive(&vm_committed_as); }

void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

// Signed throughout: once the reserves are taken off, what is left may be
// below zero, and that must refuse, not wrap into a huge allowance.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;

    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        long free = (long)global_page_state(NR_FREE_PAGES);
        free += (long)global_page_state(NR_FILE_PAGES);
        // Shared memory is counted as file cache but cannot be dropped.
        free -= (long)global_page_state(NR_SHMEM);
        free += get_nr_swap_pages() > 0 ? get_nr_swap_pages() : 0;
        free += (long)global_page_state(NR_SLAB_RECLAIMABLE);

        if (free <= (long)totalreserve_pages)
            goto error;
        free -= (long)totalreserve_pages;
        if (!cap_sys_admin)
            free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (free > pages)
            return 0;
        goto error;
    }

    {
        long allowed = (long)vm_commit_limit();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            long share = (long)(mm->total_vm / 32);
            allowed -= share < reserve ? share : reserve;
        }
        if (percpu_counter_read_positive(&vm_committed_as) < allowed)
            return 0;
    }
error:
    vm_unacct_memory(pages);
    return -ENOMEM;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
    unsigned long lim = rlimit(RLIMIT_AS) >> PAGE_SHIFT;
    return mm->total_vm + npages <= lim;
}

// ---- Free-range searches

unsigned long unmapped_area(struct vm_unmapped_area_info *info) { return mm_unmapped_area(current->mm, info); }

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
    return mm_unmapped_area_topdown(current->mm, info);
}

} // extern "C"

namespace {

unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }
unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }

unsigned long vm_unmapped_area(vm_unmapped_area_info *info)
{
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown(info);
    return unmapped_area(info);
}

// A hint is taken as it is when it lies in user space above
// mmap_min_addr and nothing is mapped there.
bool hint_is_free(mm_struct *mm, unsigned long addr, unsigned long len)
{
    if (!addr)
        return false;
    if (TASK_SIZE - len < addr || addr < mmap_min_addr)
        return false;
    vm_area_struct *vma = find_vma(mm, addr);
    return !vma || addr + len <= vma->vm_start;
}

// What both layouts answer without a search: -ENOMEM for a length that
// cannot fit above mmap_min_addr, the address itself under MAP_FIXED, a
// page-aligned hint that is free.  True with *addr the answer; false when
// the layout's own search decides.
bool unmapped_area_without_search(mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags)
{
    if (len > TASK_SIZE - mmap_min_addr) {
        *addr = -ENOMEM;
        return true;
    }
    if (flags & MAP_FIXED)
        return true;
    if (*addr) {
        unsigned long hint = PAGE_ALIGN(*addr);
        if (hint_is_free(mm, hint, len)) {
            *addr = hint;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

unsigned long arch_get_unmapped_area(struct file *, unsigned long addr, unsigned long len, unsigned long,
                                     unsigned long flags)
{
    struct mm_struct *mm = current->mm;

    if (unmapped_area_without_search(mm, &addr, len, flags))
        return addr;

    vm_unmapped_area_info info{};
    info.flags = 0;
    info.length = len;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    info.align_mask = 0;
    return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *, unsigned long addr0, unsigned long len, unsigned long,
                                             unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    unsigned long addr = addr0;

    if (unmapped_area_without_search(mm, &addr, len, flags))
        return addr;

    vm_unmapped_area_info info{};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = PAGE_SIZE > mmap_min_addr ? PAGE_SIZE : mmap_min_addr;
    info.high_limit = mm->mmap_base;
    info.align_mask = 0;
    addr = vm_unmapped_area(&info);

    // Nothing below the base: the room above the legacy base may do.
    if (addr & ~PAGE_MASK) {
        WARN_ON_ONCE(addr != (unsigned long)-ENOMEM);
        info.flags = 0;
        info.low_limit = LEGACY_MMAP_BASE;
        info.high_limit = TASK_SIZE;
        addr = vm_unmapped_area(&info);
    }
    return addr;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    if (len > TASK_SIZE)
        return -ENOMEM;

    unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
        current->mm->get_unmapped_area;
    if (file && file->f_op && file->f_op->get_unmapped_area)
        get_area = file->f_op->get_unmapped_area;
    addr = get_area(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;

    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;

    int error = security_mmap_addr(addr);
    return error ? (unsigned long)error : addr;
}

} // extern "C"

namespace {

// Pages of the areas inside [addr, end) that a MAP_FIXED mapping replaces.
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end)
{
    vm_area_struct *vma = find_vma_intersection(mm, addr, end);
    if (!vma)
        return 0;

    unsigned long nr_pages = (min_ul(end, vma->vm_end) - max_ul(addr, vma->vm_start)) >> PAGE_SHIFT;
    for (vma = vma->vm_next; vma; vma = vma->vm_next) {
        if (vma->vm_start > end)
            break;
        unsigned long overlap_len = min_ul(end, vma->vm_end) - vma->vm_start;
        nr_pages += overlap_len >> PAGE_SHIFT;
    }
    return nr_pages;
}

// Private writable memory is charged; shared and read-only memory, and
// areas that opted out, are not.
bool accountable_mapping(file *, unsigned long vm_flags)
{
    return (vm_flags & (VMA_NO_CHARGE | VMA_SHARED | VMA_WRITE)) == VMA_WRITE;
}

// The locked-memory limit in pages, or no limit for a task that may lock
// without one.
bool mlock_limit_ok(mm_struct *mm, unsigned long pages)
{
    unsigned long locked = mm->locked_vm + pages;
    unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    return locked <= lock_limit || capable(CAP_IPC_LOCK);
}

} // namespace

extern "C" {

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    unsigned long charged = 0;
    int error;

    // The address-space limit counts the pages this mapping replaces as
    // gone.
    if (!may_expand_vm(mm, len >> PAGE_SHIFT)) {
        unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
        if (!may_expand_vm(mm, (len >> PAGE_SHIFT) - nr_pages))
            return -ENOMEM;
    }

    // Clear the range.
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }

    if (accountable_mapping(file, vm_flags)) {
        charged = len >> PAGE_SHIFT;
        if (security_vm_enough_memory_mm(mm, charged))
            return -ENOMEM;
        vm_flags |= VMA_CHARGED;
    }

    vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr);
    if (vma)
        goto out;

    vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL_CTX);
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;
    INIT_LIST_HEAD(&vma->anon_vma_chain);

    if (file) {
        if (vm_flags & VMA_DENY_WRITE) {
            error = deny_write_access(file);
            if (error)
                goto free_vma;
        }
        if (vm_flags & VMA_SHARED) {
            error = mapping_map_writable(file->f_mapping);
            if (error)
                goto allow_write_and_free_vma;
        }
        vma->vm_file = get_file(file);
        error = file->f_op->mmap(file, vma);
        if (error)
            goto unmap_and_free_vma;

        // A driver may move the start; the tree search below then uses
        // the area's own start.
        WARN_ON_ONCE(addr != vma->vm_start);
        addr = vma->vm_start;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VMA_SHARED) {
        // Shared anonymous memory is a file of the internal tmpfs.
        error = shmem_zero_setup(vma);
        if (error)
            goto free_vma;
    }

    if (vma_wants_writenotify(vma)) {
        pgprot_t pprot = vma->vm_page_prot;
        // Shared pages map read-only until the first write is seen.
        vma->vm_page_prot = vm_get_page_prot(vm_flags & ~VMA_SHARED);
        // An uncached mapping stays uncached (the cache-disable bit
        // exists from the 486 on).
        if (boot_cpu_data.x86 > 3 && (pgprot_val(pprot) & _PAGE_PCD))
            vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
    }

    // A driver may have moved the area: find its place again.  Nothing
    // else moves it, and mmap_sem has kept the tree as the first search
    // saw it, so an anonymous area keeps the place found then.
    if (file && find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        BUG();
    vma_link(mm, vma, prev, rb_link, rb_parent);
    // The linked area holds the file's writable-mapping count and write
    // denial now; drop the ones taken for the set-up.
    if (file) {
        if (vm_flags & VMA_SHARED)
            mapping_unmap_writable(file->f_mapping);
        if (vm_flags & VMA_DENY_WRITE)
            allow_write_access(file);
    }
    file = vma->vm_file;

out:
    perf_event_mmap(vma);
    vm_stat_account(mm, vm_flags, file, (long)(len >> PAGE_SHIFT));
    if (vm_flags & VMA_LOCKED) {
        if ((vm_flags & VMA_SPECIAL_MASK) || (vm_flags & VMA_HUGE_POOL))
            vma->vm_flags &= ~VMA_LOCKED;
        else
            mm->locked_vm += len >> PAGE_SHIFT;
    }
    return addr;

unmap_and_free_vma:
    vma->vm_file = nullptr;
    fput(file);
    // Undo whatever the driver mapped before it failed.
    unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
    if (vm_flags & VMA_SHARED)
        mapping_unmap_writable(file->f_mapping);
allow_write_and_free_vma:
    if (vm_flags & VMA_DENY_WRITE)
        allow_write_access(file);
free_vma:
    kmem_cache_free(vm_area_cachep, vma);
unacct_error:
    // Every error path returns the charge it took, a failed file mmap
    // operation included.
    if (charged)
        vm_unacct_memory((long)charged);
    return (unsigned long)error;
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate)
{
    struct mm_struct *mm = current->mm;
    unsigned long vm_flags;

    *populate = 0;

    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!(file && file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNTF_NOEXEC)))
            prot |= PROT_EXEC;

    if (!len)
        return -EINVAL;

    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }

    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
        return -EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;

    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    if (addr & ~PAGE_MASK)
        return addr;

    vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_LOCKED)) |
               mm->def_flags | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;

    if (flags & MAP_LOCKED)
        if (!can_do_mlock())
            return -EPERM;
    if ((vm_flags & VMA_LOCKED) && !mlock_limit_ok(mm, len >> PAGE_SHIFT))
        return -EAGAIN;

    if (file) {
        struct inode *inode = file_inode(file);

        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(file->f_mode & FM_WRITE))
                return -EACCES;
            // Writes into an append-only file through a mapping would
            // land anywhere.
            if ((inode->i_flags & IFL_APPEND) && (file->f_mode & FM_WRITE))
                return -EACCES;
            // Mandatory locking needs a mount that allows it; no super
            // block carries that option yet, so no lock can bar the way.
            vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
            if (!(file->f_mode & FM_WRITE))
                vm_flags &= ~(VMA_MAY_WRITE | VMA_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(file->f_mode & FM_READ))
                return -EACCES;
            if (file->f_path.mnt && (file->f_path.mnt->mnt_flags & MNTF_NOEXEC)) {
                if (vm_flags & VMA_EXEC)
                    return -EPERM;
                vm_flags &= ~VMA_MAY_EXEC;
            }
            if (!file->f_op || !file->f_op->mmap)
                return -ENODEV;
            if (vm_flags & VMA_GROWS_DOWN)
                return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VMA_GROWS_DOWN)
                return -EINVAL;
            pgoff = 0;
            vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
            break;
        case MAP_PRIVATE:
            // An anonymous area's offset is its page number: neighbours
            // then merge.
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }

    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VMA_NO_CHARGE;

    addr = mmap_region(file, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) && ((vm_flags & VMA_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;

    if (!(flags & MAP_ANONYMOUS)) {
        audit_mmap_fd((int)fd, (int)flags);
        file = fget((unsigned int)fd);
        if (!file)
            return -EBADF;
        bool huge = is_file_hugetlbfs(file) || is_file_shm_hugepages(file);
        if (huge)
            len = ALIGN(len, huge_page_size(hstate_inode(file_inode(file))));
        if ((flags & MAP_HUGETLB) && !huge) {
            fput(file);
            return -EINVAL;
        }
    } else if (flags & MAP_HUGETLB) {
        int log = (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK);
        struct hstate *hs = log ? size_to_hstate(1UL << log) : (hugetlb_max_hstate ? default_hstate() : nullptr);
        if (!hs)
            return -EINVAL;
        len = ALIGN(len, huge_page_size(hs));
        struct user_struct *user = nullptr;
        file = hugetlb_file_setup("anon_hugepage", len, VMA_NO_CHARGE, &user, HUGETLB_ANONHUGE_INODE, log);
        if (IS_ERR(file))
            return PTR_ERR(file);
    }
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    long retval = (long)vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return retval;
}

// The old entry: its six arguments in a user block, the offset in bytes.
long sys_old_mmap(unsigned long arg)
{
    struct {
        u32 addr, len, prot, flags, fd, offset;
    } a;
    if (_copy_from_user(&a, (const void __user *)arg, sizeof(a)))
        return -EFAULT;
    if (a.offset & ~PAGE_MASK)
        return -EINVAL;
    return sys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

} // extern "C"

// ---- Unmapping

namespace {

// Takes the run of areas from vma up to `end` out of the list and tree;
// they stay linked to each other (the last one's vm_next is null).
void detach_vmas_to_be_unmapped(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end)
{
    vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
    vm_area_struct *tail_vma = nullptr;

    vma->vm_prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->mm_rb);
        mm->map_count--;
        tail_vma = vma;
        vma = vma->vm_next;
    } while (vma && vma->vm_start < end);
    *insertion_point = vma;
    if (vma) {
        vma->vm_prev = prev;
        vma_gap_update(vma);
    } else {
        mm->highest_vm_end = prev ? prev->vm_end : 0;
    }
    tail_vma->vm_next = nullptr;

    vmacache_invalidate(mm);
}

// Frees a detached run of areas, returning the commit charge they held.
void remove_vma_list(mm_struct *mm, vm_area_struct *vma)
{
    unsigned long nr_accounted = 0;

    if (mm->hiwater_vm < mm->total_vm)
        mm->hiwater_vm = mm->total_vm;
    do {
        long nrpages = (long)vma_pages(vma);
        if (vma->vm_flags & VMA_CHARGED)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
        vma = remove_vma(vma);
    } while (vma);
    vm_unacct_memory((long)nr_accounted);
}

void update_hiwater_rss(mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

} // namespace

extern "C" {

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end)
{
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    struct mmu_gather tlb;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, vma, start, end);
    free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
    tlb_finish_mmu(&tlb, start, end);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
    unsigned long end;
    struct vm_area_struct *vma, *prev, *last;

    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;

    vma = find_vma(mm, start);
    if (!vma)
        return 0;
    prev = vma->vm_prev;
    end = start + len;
    if (vma->vm_start >= end)
        return 0;

    // Unmapping the middle of an area leaves two: one more than before,
    // which the area count must allow before anything changes.
    if (start > vma->vm_start) {
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        prev = vma;
        last = find_vma(mm, end);
    } else if (end <= vma->vm_end) {
        // The range ends in the area it starts in, so no second lookup:
        // that area is split at `end` unless it ends there.
        last = end < vma->vm_end ? vma : nullptr;
    } else {
        last = find_vma(mm, end);
    }

    if (last && end > last->vm_start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    vma = prev ? prev->vm_next : mm->mmap;

    if (mm->locked_vm) {
        for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
            if (tmp->vm_flags & VMA_LOCKED) {
                mm->locked_vm -= vma_pages(tmp);
                munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
            }
        }
    }

    detach_vmas_to_be_unmapped(mm, vma, prev, end);
    unmap_region(mm, vma, prev, start, end);
    remove_vma_list(mm, vma);
    return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, start, len);
    up_write(&mm->mmap_sem);
    return ret;
}

// No profiler listens to unmaps yet; the call goes straight through.
long sys_munmap(unsigned long addr, size_t len)
{
    profile_munmap(addr);
    return vm_munmap(addr, len);
}

void exit_mmap(struct mm_struct *mm)
{
    struct mmu_gather tlb;
    struct vm_area_struct *vma;
    unsigned long nr_accounted = 0;

    mmu_notifier_release(mm);
    if (mm->locked_vm) {
        for (vma = mm->mmap; vma; vma = vma->vm_next)
            if (vma->vm_flags & VMA_LOCKED)
                munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
    }

    vma = mm->mmap;
    if (!vma) // a fork whose copy failed before the first area
        return;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, 0, ~0UL);
    unmap_vmas(&tlb, vma, 0, ~0UL);
    free_pgtables(&tlb, vma, 0, 0);
    tlb_finish_mmu(&tlb, 0, ~0UL);

    while (vma) {
        if (vma->vm_flags & VMA_CHARGED)
            nr_accounted += vma_pages(vma);
        vma = remove_vma(vma);
    }
    vm_unacct_memory((long)nr_accounted);

    WARN_ON(atomic_long_read(&mm->nr_ptes) > 0);
}

} // extern "C"

// ---- Special mappings

namespace {

int special_mapping_fault(vm_area_struct *vma, vm_fault *vmf);

const char *special_mapping_name(vm_area_struct *vma)
{
    return ((const vm_special_mapping *)vma->vm_private_data)->name;
}

void special_mapping_close(vm_area_struct *) {}

const vm_operations_struct legacy_special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .map_pages = nullptr,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
    .remap_pages = nullptr,
};

const vm_operations_struct special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .map_pages = nullptr,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .name = special_mapping_name,
    .remap_pages = nullptr,
};

int special_mapping_fault(vm_area_struct *vma, vm_fault *vmf)
{
    page **pages;
    if (vma->vm_ops == &legacy_special_mapping_vmops)
        pages = (page **)vma->vm_private_data;
    else
        pages = ((const vm_special_mapping *)vma->vm_private_data)->pages;

    // The offset is counted from the area's own start.
    for (unsigned long pgoff = vmf->pgoff - vma->vm_pgoff; pgoff && *pages; --pgoff)
        ++pages;
    if (*pages) {
        page *p = *pages;
        get_page(p);
        vmf->page = p;
        return 0;
    }
    return FAULT_RES_SIGBUS;
}

} // namespace

extern "C" {

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const struct vm_operations_struct *ops,
                                                 void *priv)
{
    struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL_CTX);
    if (!vma)
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);

    INIT_LIST_HEAD(&vma->anon_vma_chain);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags | mm->def_flags | VMA_NO_EXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;

    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        kmem_cache_free(vm_area_cachep, vma);
        return (struct vm_area_struct *)ERR_PTR(ret);
    }
    mm->total_vm += len >> PAGE_SHIFT;
    return vma;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec)
{
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, (void *)spec);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages)
{
    struct vm_area_struct *vma =
        __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, (void *)pages);
    return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

} // extern "C"

// ---- Taking every lock of an address space

namespace {

DEFINE_MUTEX(mm_all_locks_mutex);

// The root's tree pointer carries the mark in bit 0: each anon_vma is
// locked once however many areas share it.
void vm_lock_anon_vma(anon_vma *av)
{
    if (!test_bit(0, (const volatile bitmap_word *)&av->root->rb_root.rb_node)) {
        down_write(&av->root->rwsem);
        if (__test_and_set_bit(0, (volatile bitmap_word *)&av->root->rb_root.rb_node))
            BUG();
    }
}

void vm_lock_mapping(address_space *mapping)
{
    if (!test_bit(AS_MM_ALL_LOCKS, (const volatile bitmap_word *)&mapping->flags)) {
        if (test_and_set_bit(AS_MM_ALL_LOCKS, (volatile bitmap_word *)&mapping->flags))
            BUG();
        mutex_lock(&mapping->i_mmap_mutex);
    }
}

void vm_unlock_anon_vma(anon_vma *av)
{
    if (test_bit(0, (const volatile bitmap_word *)&av->root->rb_root.rb_node)) {
        if (!__test_and_clear_bit(0, (volatile bitmap_word *)&av->root->rb_root.rb_node))
            BUG();
        anon_vma_unlock_write(av);
    }
}

void vm_unlock_mapping(address_space *mapping)
{
    if (test_bit(AS_MM_ALL_LOCKS, (const volatile bitmap_word *)&mapping->flags)) {
        mutex_unlock(&mapping->i_mmap_mutex);
        if (!test_and_clear_bit(AS_MM_ALL_LOCKS, (volatile bitmap_word *)&mapping->flags))
            BUG();
    }
}

} // namespace

extern "C" {

int mm_take_all_locks(struct mm_struct *mm)
{
    struct vm_area_struct *vma;

    mutex_lock(&mm_all_locks_mutex);

    for (vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending(current))
            goto out_unlock;
        if (vma->vm_file && vma->vm_file->f_mapping)
            vm_lock_mapping(vma->vm_file->f_mapping);
    }
    for (vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending(current))
            goto out_unlock;
        if (vma->anon_vma) {
            anon_vma_chain *avc;
            list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_lock_anon_vma(avc->anon_vma);
        }
    }
    return 0;

out_unlock:
    mm_drop_all_locks(mm);
    return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->anon_vma) {
            anon_vma_chain *avc;
            list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_unlock_anon_vma(avc->anon_vma);
        }
        if (vma->vm_file && vma->vm_file->f_mapping)
            vm_unlock_mapping(vma->vm_file->f_mapping);
    }
    mutex_unlock(&mm_all_locks_mutex);
}

// ---- The heap

unsigned long do_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    unsigned long flags;
    struct rb_node **rb_link, *rb_parent;
    pgoff_t pgoff = addr >> PAGE_SHIFT;

    len = PAGE_ALIGN(len);
    if (!len)
        return addr;

    flags = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC | VMA_CHARGED | mm->def_flags;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VMA_EXEC;

    unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (error & ~PAGE_MASK)
        return error;

    if ((mm->def_flags & VMA_LOCKED) && !mlock_limit_ok(mm, len >> PAGE_SHIFT))
        return -EAGAIN;

    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }

    if (!may_expand_vm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;

    vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff, nullptr);
    if (vma)
        goto out;

    vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL_CTX);
    if (!vma) {
        vm_unacct_memory((long)(len >> PAGE_SHIFT));
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = pgoff;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
out:
    perf_event_mmap(vma);
    mm->total_vm += len >> PAGE_SHIFT;
    if (flags & VMA_LOCKED)
        mm->locked_vm += len >> PAGE_SHIFT;
    return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = current->mm;

    down_write(&mm->mmap_sem);
    unsigned long ret = do_brk(addr, len);
    bool populate = (mm->def_flags & VMA_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret))
        mm_populate(addr, len);
    return ret;
}

long sys_brk(unsigned long brk)
{
    struct mm_struct *mm = current->mm;
    unsigned long retval, newbrk, oldbrk;
    bool populate = false;

    down_write(&mm->mmap_sem);

    if (brk < mm->start_brk)
        goto out;

    // The data limit covers the heap and the data segment together.
    {
        unsigned long rlim = rlimit(RLIMIT_DATA);
        if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
            goto out;
    }

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    if (oldbrk == newbrk)
        goto set_brk;

    if (brk <= mm->brk) {
        if (!do_munmap(mm, newbrk, oldbrk - newbrk))
            goto set_brk;
        goto out;
    }

    // One free page must stay above the new break.  Only an area that
    // meets [oldbrk, newbrk + one page) is in the way: areas below the
    // old break, the heap's own included, are not.
    {
        struct vm_area_struct *next = find_vma(mm, oldbrk);
        if (next && newbrk + PAGE_SIZE > next->vm_start)
            goto out;
    }

    if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
        goto out;

set_brk:
    mm->brk = brk;
    populate = newbrk > oldbrk && (mm->def_flags & VMA_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate)
        mm_populate(oldbrk, newbrk - oldbrk);
    return (long)brk;

out:
    retval = mm->brk;
    up_write(&mm->mmap_sem);
    return (long)retval;
}

// ---- Stack growth

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
    if (anon_vma_prepare(vma))
        return -ENOMEM;

    address &= PAGE_MASK;
    int error = security_mmap_addr(address);
    if (error)
        return error;

    // The caller holds mmap_sem only for reading: the anon_vma root
    // serialises growers of the same stack.
    anon_vma_lock_write(vma->anon_vma);

    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        struct mm_struct *mm = vma->vm_mm;

        error = -ENOMEM;
        if (grow <= vma->vm_pgoff) {
            error = -ENOMEM;
            if (!may_expand_vm(mm, grow))
                goto unlock;
            if (size > rlimit(RLIMIT_STACK))
                goto unlock;
            if ((vma->vm_flags & VMA_LOCKED) && !mlock_limit_ok(mm, grow))
                goto unlock;
            if (security_vm_enough_memory_mm(mm, (long)grow))
                goto unlock;

            if (vma->vm_flags & VMA_LOCKED)
                mm->locked_vm += grow;
            vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)grow);
            spin_lock(&mm->page_table_lock);
            anon_vma_interval_tree_pre_update_vma(vma);
            vma->vm_start = address;
            vma->vm_pgoff -= grow;
            anon_vma_interval_tree_post_update_vma(vma);
            vma_gap_update(vma);
            spin_unlock(&mm->page_table_lock);
            error = 0;
            perf_event_mmap(vma);
        }
    } else {
        error = 0; // another thread grew it already
    }
unlock:
    anon_vma_unlock_write(vma->anon_vma);
    return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
    address &= PAGE_MASK;
    // The guard: a stack never grows onto the end of a non-stack area.
    struct vm_area_struct *prev = vma->vm_prev;
    if (prev && prev->vm_end == address && !(prev->vm_flags & VMA_GROWS_DOWN))
        return -ENOMEM;
    return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VMA_GROWS_DOWN))
        return nullptr;
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VMA_LOCKED)
        __mlock_vma_pages_range(vma, addr, start, nullptr);
    return vma;
}

// ---- Settings' handlers (registered with the vm sysctl table)

// vm.mmap_min_addr: changing where unprivileged mappings may start needs
// raw I/O rights, checked before anything is parsed.
int mmap_min_addr_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    mmap_min_addr = dac_mmap_min_addr;
    return ret;
}

int overcommit_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sysctl_overcommit_kbytes = 0;
    return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        sysctl_overcommit_ratio = 0;
    return ret;
}

} // extern "C"

// ---- Boot

namespace {

int __init mmap_init()
{
    int ret = percpu_counter_init(&vm_committed_as, 0);
    BUG_ON(ret);
    return 0;
}
core_initcall(mmap_init);

// A thirty-second of free memory, at most 128 MiB, is what one user's
// other programs keep in strict mode; at most 8 MiB is the
// administrator's way back in.
unsigned long free_kbytes_now()
{
    long free_pages = (long)global_page_state(NR_FREE_PAGES);
    if (free_pages < 0)
        free_pages = 0;
    return (unsigned long)free_pages << (PAGE_SHIFT - 10);
}

int __init init_user_reserve()
{
    unsigned long free_kbytes = free_kbytes_now();
    sysctl_user_reserve_kbytes = min_ul(free_kbytes / 32, 1UL << 17);
    return 0;
}
subsys_initcall(init_user_reserve);

int __init init_admin_reserve()
{
    unsigned long free_kbytes = free_kbytes_now();
    sysctl_admin_reserve_kbytes = min_ul(free_kbytes / 32, 1UL << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

int __init disable_randmaps(char *)
{
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

} // namespace
