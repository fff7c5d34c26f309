// Advice about the use of memory ranges: access-pattern hints and fork or
// dump inheritance recorded in the area flags, pages dropped or read in
// ahead, holes punched in shared files, and poison injected on request.
//
// Flag advice takes mmap_sem for writing (areas split and merge) once a
// look under the read lock found an area to change; the advice that only
// looks at pages (DONTNEED, WILLNEED, REMOVE) reads it.
// REMOVE drops it around the hole punch, so the walk looks its next area
// up again by address.
#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ksm.h>
#include <tovix/mm.h>
#include <tovix/memory-failure.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/pagewalk.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <climits>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <uapi/tovix/falloc.h>

namespace {

constexpr int MADV_NORMAL = 0;
constexpr int MADV_RANDOM = 1;
constexpr int MADV_SEQUENTIAL = 2;
constexpr int MADV_WILLNEED = 3;
constexpr int MADV_DONTNEED = 4;
constexpr int MADV_REMOVE = 9;
constexpr int MADV_DONTFORK = 10;
constexpr int MADV_DOFORK = 11;
constexpr int MADV_MERGEABLE = 12;
constexpr int MADV_UNMERGEABLE = 13;
constexpr int MADV_DONTDUMP = 16;
constexpr int MADV_DODUMP = 17;
constexpr int MADV_HWPOISON = 100;
constexpr int MADV_SOFT_OFFLINE = 101;

bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_MERGEABLE:
    case MADV_UNMERGEABLE:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
        return true;
    default:
        return false;
    }
}

// The advice that only looks at pages keeps the area list as it is.
bool madvise_need_mmap_write(int behavior)
{
    return behavior != MADV_REMOVE && behavior != MADV_WILLNEED && behavior != MADV_DONTNEED;
}

// The flags flag advice gives vma over [start, end), or the error it
// fails with.  Nothing is changed: the caller may hold mmap_sem for
// reading only.
int madvise_new_flags(struct vm_area_struct *vma, unsigned long start, unsigned long end, int behavior,
                      unsigned long *flags)
{
    unsigned long new_flags = vma->vm_flags;
    switch (behavior) {
    case MADV_NORMAL:
        new_flags &= ~(VMA_RANDOM_HINT | VMA_SEQ_HINT);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VMA_RANDOM_HINT) | VMA_SEQ_HINT;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VMA_SEQ_HINT) | VMA_RANDOM_HINT;
        break;
    case MADV_DONTFORK:
        new_flags |= VMA_NO_FORK;
        break;
    case MADV_DOFORK:
        // Device memory is never copied into a child.
        if (vma->vm_flags & VMA_DEVICE_IO)
            return -EINVAL;
        new_flags &= ~VMA_NO_FORK;
        break;
    case MADV_DONTDUMP:
        new_flags |= VMA_NO_DUMP;
        break;
    case MADV_DODUMP:
        if (new_flags & VMA_SPECIAL_MASK)
            return -EINVAL;
        new_flags &= ~VMA_NO_DUMP;
        break;
    case MADV_MERGEABLE:
    case MADV_UNMERGEABLE: {
        int error = ksm_madvise(vma, start, end, behavior, &new_flags);
        if (error)
            return error;
        break;
    }
    }
    *flags = new_flags;
    return 0;
}

int madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                     unsigned long end, int behavior)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long new_flags;
    int error = madvise_new_flags(vma, start, end, behavior, &new_flags);
    if (error)
        goto out;
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        goto out;
    }
    {
        unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        struct vm_area_struct *merged =
            vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
        if (merged) {
            vma = merged;
            goto success;
        }
    }
    *prev = vma;
    if (start != vma->vm_start) {
        error = split_vma(mm, vma, start, 1);
        if (error)
            goto out;
    }
    if (end != vma->vm_end) {
        error = split_vma(mm, vma, end, 0);
        if (error)
            goto out;
    }
success:
    vma->vm_flags = new_flags;
    *prev = vma;
out:
    // Running out of memory while splitting is a passing condition.
    if (error == -ENOMEM)
        error = -EAGAIN;
    return error;
}

// Will-need on anonymous memory: every real swap entry of the range starts
// its read.
int swapin_walk_pmd_entry(pmd_t *pmd, unsigned long start, unsigned long end, struct mm_walk *walk)
{
    auto *vma = static_cast<struct vm_area_struct *>(walk->private_data);
    if (pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
        return 0;
    for (unsigned long index = start; index != end; index += PAGE_SIZE) {
        spinlock_t *ptl;
        pte_t *orig = pte_offset_map_lock(vma->vm_mm, pmd, start, &ptl);
        pte_t pte = *(orig + ((index - start) / PAGE_SIZE));
        pte_unmap_unlock(orig, ptl);
        if (pte_present(pte) || pte_none(pte) || pte_file(pte))
            continue;
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (non_swap_entry(entry))
            continue;
        struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE_CTX, vma, index);
        if (page)
            put_page(page);
    }
    return 0;
}

void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_walk walk = {};
    walk.mm = vma->vm_mm;
    walk.pmd_entry = swapin_walk_pmd_entry;
    walk.private_data = vma;
    walk_page_range(start, end, &walk);
    lru_add_drain();
}

// Will-need on tmpfs: the range's pages that went to swap are read back.
void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                struct address_space *mapping)
{
    for (unsigned long index = start; index < end; index += PAGE_SIZE) {
        pgoff_t off = ((index - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
        void *entry = find_get_entry(mapping, off);
        if (!entry)
            continue;
        if (!((unsigned long)entry & SWP_RADIX_EXCEPTIONAL)) {
            put_page(static_cast<struct page *>(entry));
            continue;
        }
        struct page *page = read_swap_cache_async(radix_to_swp_entry(entry), GFP_HIGHUSER_MOVABLE_CTX, nullptr, 0);
        if (page)
            put_page(page);
    }
    lru_add_drain();
}

long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end)
{
    struct file *file = vma->vm_file;
    *prev = vma;
    if (!file) {
        force_swapin_readahead(vma, start, end);
        return 0;
    }
    struct address_space *mapping = file->f_mapping;
    if (shmem_mapping(mapping)) {
        force_shm_swapin_readahead(vma, start, end, mapping);
        return 0;
    }
    // Execute-in-place memory is never cached.
    if (mapping->a_ops && mapping->a_ops->get_xip_mem)
        return 0;
    pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    unsigned long nr = (end - start) >> PAGE_SHIFT;
    force_page_cache_readahead(mapping, file, first, nr);
    return 0;
}

long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end)
{
    *prev = vma;
    if (vma->vm_flags & (VMA_LOCKED | VMA_HUGE_POOL | VMA_RAW_FRAMES))
        return -EINVAL;
    if (vma->vm_flags & VMA_NONLINEAR) {
        // Any file offset may sit anywhere in the range.
        struct zap_details details = {};
        details.nonlinear_vma = vma;
        details.last_index = ULONG_MAX;
        zap_page_range(vma, start, end - start, &details);
    } else {
        zap_page_range(vma, start, end - start, nullptr);
    }
    return 0;
}

long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                    unsigned long end)
{
    // mmap_sem goes: the caller must look the area up again.
    *prev = nullptr;
    if (vma->vm_flags & (VMA_LOCKED | VMA_NONLINEAR | VMA_HUGE_POOL))
        return -EINVAL;
    struct file *f = vma->vm_file;
    if (!f || !f->f_mapping || !f->f_mapping->host)
        return -EINVAL;
    if ((vma->vm_flags & (VMA_SHARED | VMA_WRITE)) != (VMA_SHARED | VMA_WRITE))
        return -EACCES;

    loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    // The file stays while the semaphore is away; the area may not.
    get_file(f);
    up_read(&current->mm->mmap_sem);
    int error = do_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
    fput(f);
    down_read(&current->mm->mmap_sem);
    return error;
}

// Flag advice's first look, under mmap_sem held for reading: true when
// the walk would change no area of [start, end), with *result what it
// would return (an error met before any change, the hole's -ENOMEM, or 0).
// Areas that already carry the flags are common (advice repeated on a
// range, hints set page by page), and those need no writer: threads
// faulting or advising the same address space then do not queue behind
// it.
bool madvise_changes_nothing(struct mm_struct *mm, unsigned long start, unsigned long end, int behavior,
                             long *result)
{
    long unmapped_error = 0;
    struct vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        *result = -ENOMEM;
        if (!vma)
            return true;
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                return true;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        // Merging advice that changes an area registers the space or
        // breaks merged pages: the writer's work.
        if ((behavior == MADV_MERGEABLE || behavior == MADV_UNMERGEABLE) &&
            ksm_advice_changes(vma->vm_flags, behavior))
            return false;
        unsigned long new_flags;
        int error = madvise_new_flags(vma, start, tmp, behavior, &new_flags);
        if (error) {
            *result = error == -ENOMEM ? -EAGAIN : error;
            return true;
        }
        if (new_flags != vma->vm_flags)
            return false;
        start = tmp;
        *result = unmapped_error;
        if (start >= end)
            return true;
        vma = vma->vm_next;
    }
}

long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
                 int behavior)
{
    switch (behavior) {
    case MADV_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case MADV_DONTNEED:
        return madvise_dontneed(vma, prev, start, end);
    default:
        return madvise_behavior(vma, prev, start, end, behavior);
    }
}

// Poison or soft-offline every page of the range, as a test of the
// memory-failure handling.
int madvise_hwpoison(int behavior, unsigned long start, unsigned long end)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    for (; start < end; start += PAGE_SIZE) {
        struct page *p = nullptr;
        int ret = get_user_pages_fast(start, 1, 0, &p);
        if (ret != 1)
            return ret;
        unsigned int order = compound_order(compound_head(p));
        if (PageHWPoison(p)) {
            put_page(p);
            start += (PAGE_SIZE << order) - PAGE_SIZE;
            continue;
        }
        if (behavior == MADV_SOFT_OFFLINE) {
            pr_info("Soft offlining page %#lx at %#lx\n", page_to_pfn(p), start);
            ret = soft_offline_page(p, MF_COUNT_INCREASED);
            if (ret)
                return ret;
        } else {
            pr_info("Injecting memory failure for page %#lx at %#lx\n", page_to_pfn(p), start);
            // The reference taken here is the handler's to drop.
            (void)memory_failure(page_to_pfn(p), 0, MF_COUNT_INCREASED);
        }
        start += (PAGE_SIZE << order) - PAGE_SIZE;
    }
    return 0;
}

} // namespace

extern "C" {

long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
    if (behavior == MADV_HWPOISON || behavior == MADV_SOFT_OFFLINE)
        return madvise_hwpoison(behavior, start, start + len_in);
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    // A length that rounds to nothing.
    if (len_in && !len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;

    struct mm_struct *mm = current->mm;
    bool write = madvise_need_mmap_write(behavior);
    if (write) {
        // The writer only for a range where some area changes.
        down_read(&mm->mmap_sem);
        long result;
        bool nothing = madvise_changes_nothing(mm, start, end, behavior, &result);
        up_read(&mm->mmap_sem);
        if (nothing)
            return result;
        down_write(&mm->mmap_sem);
    } else {
        down_read(&mm->mmap_sem);
    }

    struct blk_plug plug;
    blk_start_plug(&plug);
    int unmapped_error = 0;
    long error = -ENOMEM;
    // The first area ending above start, with its predecessor: a range
    // starting in a hole is advised from the next area on.
    struct vm_area_struct *prev;
    struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    for (;;) {
        error = -ENOMEM;
        if (!vma)
            break;
        // Here start < vma->vm_end.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma(vma, &prev, start, tmp, behavior);
        if (error)
            break;
        start = tmp;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        error = unmapped_error;
        if (start >= end)
            break;
        if (prev)
            vma = prev->vm_next;
        else // mmap_sem was released: look again.
            vma = find_vma(mm, start);
    }
    blk_finish_plug(&plug);
    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}

} // extern "C"
