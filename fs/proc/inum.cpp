// Inode numbers for /proc entries and namespace files: 0xF0000000 plus the
// lowest free ID, so they never meet the numbers the rest of /proc uses.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/idr.h>
#include <tovix/proc_fs.h>
#include <tovix/spinlock.h>

namespace {

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;

DEFINE_IDA(proc_inum_ida);
spinlock_t proc_inum_lock = {};

} // namespace

extern "C" {

int proc_alloc_inum(unsigned int *inum)
{
    int i;
    for (;;) {
        spin_lock_irq(&proc_inum_lock);
        int error = ida_get_new_above(&proc_inum_ida, 0, &i);
        spin_unlock_irq(&proc_inum_lock);
        if (error == -EAGAIN) {
            // The allocator needs memory that may only be had sleeping.
            if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL_CTX))
                return -ENOMEM;
            continue;
        }
        if (error)
            return error;
        break;
    }
    if ((unsigned int)i > 0x0FFFFFFFU) {
        spin_lock_irq(&proc_inum_lock);
        ida_remove(&proc_inum_ida, i);
        spin_unlock_irq(&proc_inum_lock);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
    return 0;
}

void proc_free_inum(unsigned int inum)
{
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
    spin_unlock_irqrestore(&proc_inum_lock, flags);
}

} // extern "C"
