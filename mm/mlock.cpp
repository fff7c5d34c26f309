// Locked memory: faulting ranges in (MAP_POPULATE and the lock calls
// share __mm_populate), and the per-page locked-in-memory state that moves
// a page to and from the unevictable list.
//
// The lock system calls themselves are not built: no area is ever
// VMA_LOCKED, so the page state here is only ever cleared by its own
// paths (clear_page_mlock at the last unmap, munlock of a locked area)
// once the calls exist.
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

// ---- The lock calls: not built.  Without them no area is ever locked.

long sys_mlock(unsigned long, size_t)
{
    NOT_BUILT("mlock (locking memory ranges)");
    return -ENOSYS;
}

long sys_munlock(unsigned long, size_t)
{
    NOT_BUILT("munlock (unlocking memory ranges)");
    return -ENOSYS;
}

long sys_mlockall(int)
{
    NOT_BUILT("mlockall (locking a whole address space)");
    return -ENOSYS;
}

long sys_munlockall(void)
{
    NOT_BUILT("munlockall (unlocking a whole address space)");
    return -ENOSYS;
}

} // extern "C"
