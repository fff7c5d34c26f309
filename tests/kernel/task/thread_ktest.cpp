// The processor half of fork and exit: the record copy, and exit's
// release of the I/O ports with the TSS closed behind them.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/thread_info.h>

namespace {

void dup_copies_the_record(ktest *t)
{
    auto *dst = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    auto *before = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    memset(dst, 0x5a, sizeof(*dst));
    // The tick updates the running task's statistics: hold it off so the
    // comparison sees the record as it was copied.  The save area's
    // allocation may sleep after the copy: compare with the record as it
    // was when the copy began.
    unsigned long flags;
    local_irq_save(flags);
    memcpy(before, current, sizeof(*before));
    int err = arch_dup_task_struct(dst, current);
    local_irq_restore(flags);
    // Everything but the FPU record, which names the child's own area.
    struct fpu own = dst->thread.fpu;
    dst->thread.fpu = before->thread.fpu;
    int diff = memcmp(dst, before, sizeof(*dst));
    dst->thread.fpu = own;
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, diff, 0);
    arch_release_task_struct(dst);
    kfree(before);
    kfree(dst);
}

// The child gets a save area of its own holding the parent's image, never
// the parent's area itself.
void dup_gives_an_own_fpu_area(ktest *t)
{
    auto *src = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    auto *dst = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    src->thread.fpu.state = static_cast<union thread_xstate *>(kzalloc(xstate_size, GFP_KERNEL_CTX));
    memset(src->thread.fpu.state, 0x3c, xstate_size);
    KT_EXPECT_EQ(t, arch_dup_task_struct(dst, src), 0);
    KT_EXPECT(t, dst->thread.fpu.state != nullptr && dst->thread.fpu.state != src->thread.fpu.state);
    if (dst->thread.fpu.state)
        KT_EXPECT_EQ(t, memcmp(dst->thread.fpu.state, src->thread.fpu.state, xstate_size), 0);
    arch_release_task_struct(dst);
    KT_EXPECT(t, dst->thread.fpu.state == nullptr);
    kfree(src->thread.fpu.state);
    kfree(src);
    kfree(dst);
}

// The task holds ports 0..31 open in its bitmap and in this CPU's TSS;
// exit_thread must free the bitmap and close the TSS bytes it opened.
void exit_closes_the_ports(ktest *t)
{
    constexpr unsigned kBytes = 4;
    auto *bitmap = static_cast<unsigned long *>(kmalloc(kBytes, GFP_KERNEL_CTX));
    memset(bitmap, 0, kBytes);
    thread_struct *th = &current->thread;

    preempt_disable();
    th->io_bitmap_ptr = bitmap;
    th->io_bitmap_max = kBytes;
    set_tsk_thread_flag(current, TIF_IO_BITMAP);
    tss_struct *tss = this_cpu_ptr(&init_tss);
    memset(tss->io_bitmap, 0, kBytes);
    exit_thread();
    unsigned char closed = 0xff;
    for (unsigned i = 0; i < kBytes; i++)
        closed &= reinterpret_cast<unsigned char *>(tss->io_bitmap)[i];
    preempt_enable();

    KT_EXPECT_EQ(t, closed, 0xff);
    KT_EXPECT(t, th->io_bitmap_ptr == nullptr);
    KT_EXPECT_EQ(t, th->io_bitmap_max, 0u);
    KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_IO_BITMAP));
    KT_EXPECT_EQ(t, th->fpu_counter, 0);
}

// Without ports exit_thread changes nothing but the FPU counter.
void exit_without_ports(ktest *t)
{
    thread_struct *th = &current->thread;
    th->fpu_counter = 3;
    exit_thread();
    KT_EXPECT(t, th->io_bitmap_ptr == nullptr);
    KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_IO_BITMAP));
    KT_EXPECT_EQ(t, th->fpu_counter, 0);
}

} // namespace

KTEST_SUITE(task_thread, KTEST_CASE(dup_copies_the_record), KTEST_CASE(dup_gives_an_own_fpu_area),
            KTEST_CASE(exit_closes_the_ports), KTEST_CASE(exit_without_ports));
