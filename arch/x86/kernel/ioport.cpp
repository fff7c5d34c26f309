// Direct access to I/O ports from user mode: port by port through the
// thread's permission bitmap (ioperm), or all ports at once by raising the
// I/O privilege level in EFLAGS (iopl).
//
// The bitmap belongs to the thread; the TSS of a CPU holds a copy of the
// running thread's leading io_bitmap_max bytes, everything past them all
// ones.  Only the CPU itself writes its TSS bitmap, here with preemption
// disabled and in the context switch with interrupts off, so the copy
// always matches what the running thread may do.  Fork copies the bitmap,
// exit frees it (process.cpp, process_32.cpp).
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>

namespace {

constexpr unsigned long kEflagsIopl = 0x3000;
constexpr unsigned int kIoplShift = 12;

// Bit ops on the bitmap's words: a set bit denies its port.
void set_ports(unsigned long *map, unsigned long from, unsigned long num, bool deny)
{
    for (unsigned long port = from; port < from + num; port++) {
        unsigned long mask = 1ul << (port % 32);
        if (deny)
            map[port / 32] |= mask;
        else
            map[port / 32] &= ~mask;
    }
}

} // namespace

extern "C" {

long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
    if (from + num <= from || from + num > IO_BITMAP_BITS)
        return -EINVAL;
    if (turn_on && !capable(CAP_SYS_RAWIO))
        return -EPERM;

    task_struct *tsk = current;
    thread_struct *t = &tsk->thread;
    if (!t->io_bitmap_ptr) {
        auto *bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL_CTX);
        if (!bitmap)
            return -ENOMEM;
        memset(bitmap, 0xff, IO_BITMAP_BYTES);
        // The switch code looks at the flag, then at the pointer: set the
        // pointer first.  The bitmap is all ones, so io_bitmap_max's old
        // value (0) is still right.
        t->io_bitmap_ptr = bitmap;
        set_tsk_thread_flag(tsk, TIF_IO_BITMAP);
    }

    preempt_disable();
    tss_struct *tss = this_cpu_ptr(&init_tss);
    set_ports(t->io_bitmap_ptr, from, num, !turn_on);

    // The last word holding a permitted port bounds what the TSS needs.
    unsigned int last = 0;
    for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++) {
        if (t->io_bitmap_ptr[i] != ~0ul)
            last = i;
    }
    unsigned int bytes = (last + 1) * sizeof(long);
    // Bytes that turned back to ones past the new bound are refreshed too.
    unsigned int copy = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;
    memcpy(tss->io_bitmap, t->io_bitmap_ptr, copy);
    t->io_bitmap_max = bytes;
    preempt_enable();
    return 0;
}

long sys_iopl(unsigned int level)
{
    if (level > 3)
        return -EINVAL;
    pt_regs *regs = current_pt_regs();
    unsigned int old = (regs->flags & kEflagsIopl) >> kIoplShift;
    if (level > old && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    regs->flags = (regs->flags & ~kEflagsIopl) | ((unsigned long)level << kIoplShift);
    current->thread.iopl = (unsigned long)level << kIoplShift;
    // The kernel's own EFLAGS follow the task through switches (switch_to
    // saves and restores them), so they carry the level too.
    unsigned long flags;
    __asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
    flags = (flags & ~kEflagsIopl) | current->thread.iopl;
    __asm__ __volatile__("pushl %0; popfl" ::"r"(flags) : "memory", "cc");
    return 0;
}

} // extern "C"
