// The per-thread area cache: four recently found areas of the current
// task's own address space, slotted by page number.  A task touches only
// its own slots, so no lock; the address space's sequence number, changed
// under mmap_sem held for writing, invalidates every thread's copy at once.
#include <tovix/bug.h>
#include <tovix/mm.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>

namespace {

unsigned int vmacache_hash(unsigned long addr) { return (addr >> PAGE_SHIFT) & VMACACHE_MASK; }

void vmacache_flush(task_struct *tsk)
{
    for (auto &slot : tsk->vmacache)
        slot = nullptr;
}

// Only the current task's own space, and never for kernel threads, which
// may borrow a space whose sequence number their cache never saw.
// `current` is read once by the callers: each read is a segment load the
// compiler may not merge.
bool vmacache_valid_mm(task_struct *curr, mm_struct *mm) { return curr->mm == mm && !(curr->flags & PF_KTHREAD); }

// Brings the current task's slots up to the space's number; false when
// they were stale (and are now empty).
bool vmacache_sync(task_struct *curr, mm_struct *mm)
{
    if (mm->vmacache_seqnum != curr->vmacache_seqnum) {
        // Stale: the first look after an invalidation clears the slots.
        curr->vmacache_seqnum = mm->vmacache_seqnum;
        vmacache_flush(curr);
        return false;
    }
    return true;
}

bool vmacache_valid(task_struct *curr, mm_struct *mm) { return vmacache_valid_mm(curr, mm) && vmacache_sync(curr, mm); }

} // namespace

extern "C" {

// After 2^32 invalidations a thread that slept through all of them would
// see its old number again: clear every sharing thread's slots, the
// caller's own too.  A sole user is no exception: it may have filled its
// slots at the number the counter now wraps back to and freed an area
// since without a lookup in between (a mapping that merges its
// neighbours does).  The wrap is rare enough for the full walk; the
// caller holds mmap_sem for writing, so no owner is reading its slots.
void vmacache_flush_all(struct mm_struct *mm)
{
    rcu_read_lock();
    task_struct *g;
    for_each_process(g) {
        task_struct *t;
        for_each_thread(g->signal, t) {
            if (t->mm == mm)
                vmacache_flush(t);
        }
    }
    rcu_read_unlock();
}

void vmacache_invalidate(struct mm_struct *mm)
{
    mm->vmacache_seqnum++;
    if (mm->vmacache_seqnum == 0)
        vmacache_flush_all(mm);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
    task_struct *curr = current;
    if (vmacache_valid_mm(curr, newvma->vm_mm))
        curr->vmacache[vmacache_hash(addr)] = newvma;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
    task_struct *curr = current;
    if (!vmacache_valid(curr, mm))
        return nullptr;
    for (vm_area_struct *vma : curr->vmacache) {
        if (!vma)
            continue;
        if (WARN_ON_ONCE(vma->vm_mm != mm))
            break;
        if (vma->vm_start <= addr && vma->vm_end > addr)
            return vma;
    }
    return nullptr;
}

} // extern "C"
