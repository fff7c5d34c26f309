// Locked memory: faulting ranges in (MAP_POPULATE and the lock calls
// share __mm_populate), and the per-page locked-in-memory state that moves
// a page to and from the unevictable list.
//
// The lock calls set VMA_LOCKED on areas (and in def_flags for later
// mappings), charge locked_vm against RLIMIT_MEMLOCK under mmap_sem held
// for writing, and fault the range in after releasing it.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/resource.h>

namespace {

// A page just taken off its LRU list whose locked mark went: unless
// another locking area still maps it, it is plainly unlocked now; back on
// the list its flags choose either way.
void munlock_isolated_page(struct page *page)
{
    // Another locking area re-marks the page; it then stays unevictable.
    int ret = RMAP_WALK_AGAIN;
    if (page_mapcount(page) > 1)
        ret = try_to_munlock(page);
    if (ret != RMAP_WALK_LOCKED)
        count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    putback_lru_page(page);
}

} // namespace

extern "C" {

bool can_do_mlock(void)
{
    if (rlimit(RLIMIT_MEMLOCK) != 0)
        return true;
    return capable(CAP_IPC_LOCK);
}

void mlock_vma_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!TestSetPageMlocked(page)) {
        mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGMLOCKED);
        if (!isolate_lru_page(page))
            putback_lru_page(page);
    }
}

unsigned int munlock_vma_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!TestClearPageMlocked(page))
        return 0;
    mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    if (!isolate_lru_page(page)) {
        munlock_isolated_page(page);
    } else {
        // Not on a list: someone else has it isolated.
        count_vm_event(PageUnevictable(page) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED);
    }
    return 0; // pages of the (never huge) page minus one
}

void clear_page_mlock(struct page *page)
{
    if (!TestClearPageMlocked(page))
        return;
    mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGCLEARED);
    if (!isolate_lru_page(page))
        putback_lru_page(page);
    else if (PageUnevictable(page))
        count_vm_event(UNEVICTABLE_PGSTRANDED);
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    vma->vm_flags &= ~VMA_LOCKED;
    while (start < end) {
        unsigned int page_mask = 0;
        // The zero page and holes are skipped: GUP_DUMP leaves them out.
        struct page *page = follow_page_mask(vma, start, GUP_GET | GUP_DUMP, &page_mask);
        if (page && !IS_ERR(page)) {
            lock_page(page);
            munlock_vma_page(page);
            unlock_page(page);
            put_page(page);
        }
        start += PAGE_SIZE;
        cond_resched();
    }
}

long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long nr_pages = (end - start) / PAGE_SIZE;
    unsigned int gup_flags = GUP_TOUCH | GUP_MLOCK;
    // Break copy-on-write now for writable private areas; shared pages are
    // not dirtied by populating them.
    if ((vma->vm_flags & (VMA_WRITE | VMA_SHARED)) == VMA_WRITE)
        gup_flags |= GUP_WRITE;
    // An area with any access right is populated even where the right is
    // not the one a plain read would need.
    if (vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC))
        gup_flags |= GUP_FORCE;
    // The guard page of a downward stack stays unfaulted unless the area
    // below continues the stack.
    long skipped = 0;
    if ((vma->vm_flags & VMA_GROWS_DOWN) && start == vma->vm_start) {
        struct vm_area_struct *prev = vma->vm_prev;
        if (!(prev && prev->vm_end == start && (prev->vm_flags & VMA_GROWS_DOWN))) {
            start += PAGE_SIZE;
            nr_pages--;
            skipped = 1;
            if (!nr_pages)
                return skipped;
        }
    }
    long ret = __get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
    // The caller continues after what was done, the skipped page included.
    return ret < 0 ? ret : ret + skipped;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    struct mm_struct *mm = current->mm;
    unsigned long end = start + len;
    struct vm_area_struct *vma = nullptr;
    int locked = 0;
    long ret = 0;
    unsigned long nstart = start;
    while (nstart < end) {
        // The fault path may have dropped mmap_sem: look the area up again.
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        unsigned long nend = end < vma->vm_end ? end : vma->vm_end;
        if (vma->vm_flags & (VMA_DEVICE_IO | VMA_RAW_FRAMES)) {
            nstart = nend;
            continue;
        }
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = __mlock_vma_pages_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                nstart = nend;
                continue;
            }
            if (ret == -EFAULT)
                ret = -ENOMEM;
            else if (ret == -ENOMEM)
                ret = -EAGAIN;
            break;
        }
        nstart += (unsigned long)ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return (int)ret;
}

// ---- The lock calls

namespace {

constexpr int MCL_CURRENT = 1;
constexpr int MCL_FUTURE = 2;

// The locked-memory limit in pages.
unsigned long lock_limit_pages(void) { return rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

} // namespace

// Sets or clears VMA_LOCKED on [start, end) of vma, splitting or merging
// as needed; *prev is the area the range ended up in.  Pages are faulted
// in by the caller (__mm_populate) after mmap_sem goes.  mmap_sem held
// for writing.
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = 0;
    // Special and huge-page areas are never locked page by page.
    if (newflags == vma->vm_flags || (vma->vm_flags & (VMA_SPECIAL_MASK | VMA_HUGE_POOL))) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    struct vm_area_struct *merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff,
                                              nullptr);
    if (merged) {
        vma = merged;
    } else {
        if (start != vma->vm_start) {
            ret = split_vma(mm, vma, start, 1);
            if (ret)
                goto out;
        }
        if (end != vma->vm_end) {
            ret = split_vma(mm, vma, end, 0);
            if (ret)
                goto out;
        }
    }
    {
        long nr_pages = (long)((end - start) >> PAGE_SHIFT);
        bool lock = (newflags & VMA_LOCKED) != 0;
        mm->locked_vm += lock ? nr_pages : -nr_pages;
        if (lock)
            vma->vm_flags = newflags;
        else
            munlock_vma_pages_range(vma, start, end);
    }
out:
    *prev = vma;
    return ret;
}

int do_mlock(unsigned long start, size_t len, int on)
{
    struct mm_struct *mm = current->mm;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    struct vm_area_struct *vma = find_vma(mm, start);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    struct vm_area_struct *prev = start > vma->vm_start ? vma : vma->vm_prev;
    int error = 0;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
        if (on)
            newflags |= VMA_LOCKED;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            break;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
    }
    return error;
}

int do_mlockall(int flags)
{
    struct mm_struct *mm = current->mm;
    if (flags & MCL_FUTURE)
        mm->def_flags |= VMA_LOCKED;
    else
        mm->def_flags &= ~VMA_LOCKED;
    if (flags == MCL_FUTURE)
        return 0;
    struct vm_area_struct *prev = nullptr;
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = vma->vm_flags & ~VMA_LOCKED;
        if (flags & MCL_CURRENT)
            newflags |= VMA_LOCKED;
        // An area that cannot change stays as it is; the rest go on.
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

long sys_mlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;
    if (!can_do_mlock())
        return -EPERM;
    lru_add_drain_all();
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;

    long error = -ENOMEM;
    down_write(&mm->mmap_sem);
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
    if (locked <= lock_limit_pages() || capable(CAP_IPC_LOCK))
        error = do_mlock(start, len, 1);
    up_write(&mm->mmap_sem);
    if (!error)
        error = __mm_populate(start, len, 0);
    return error;
}

long sys_munlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    down_write(&mm->mmap_sem);
    long ret = do_mlock(start, len, 0);
    up_write(&mm->mmap_sem);
    return ret;
}

long sys_mlockall(int flags)
{
    struct mm_struct *mm = current->mm;
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    if (flags & MCL_CURRENT)
        lru_add_drain_all();

    long ret = -ENOMEM;
    down_write(&mm->mmap_sem);
    if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit_pages() || capable(CAP_IPC_LOCK))
        ret = do_mlockall(flags);
    up_write(&mm->mmap_sem);
    // Every area of user space, errors (no-access areas) passed over.
    if (!ret && (flags & MCL_CURRENT))
        mm_populate(0, TASK_SIZE);
    return ret;
}

long sys_munlockall(void)
{
    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    long ret = do_mlockall(0);
    up_write(&mm->mmap_sem);
    return ret;
}

} // extern "C"
