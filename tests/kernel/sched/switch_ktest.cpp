// The task switch by hand: a copy of the boot task on a stack of its own,
// built by copy_thread and entered through switch_to, switches back and
// forth with the boot task while root is stalled and hardware interrupts
// are off (the scheduler is not involved).  Also the slow-path switch
// work on a scratch TSS, the SYSENTER selector cache, the wait channel and
// the stack dump of a switched-out task, and the idle routine choice.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/switch_to.h>
#include <tovix/x86/thread_info.h>

#include <initializer_list>

namespace {

// ---- A hand-made task.

struct hand_task {
    task_struct *task;
    unsigned long stack;
};

// What the hand task saw each time it ran.
struct hand_view {
    task_struct *current_task;
    unsigned long kernel_stack;
    unsigned long tss_sp0;
    int preempt_count;
    unsigned long canary;
    unsigned long tls_a; // GDT TLS slot 0, first word
};

task_struct *boot_task;
task_struct *hand;
int hand_runs;
hand_view hand_seen[4];
task_struct *hand_last[4]; // switch_to's `last` inside the hand task
unsigned long hand_wait_site;

hand_view look()
{
    hand_view v;
    v.current_task = current;
    v.kernel_stack = this_cpu_read(kernel_stack);
    v.tss_sp0 = this_cpu_ptr(&init_tss)->x86_tss.sp0;
    v.preempt_count = this_cpu_read(__preempt_count);
    v.canary = this_cpu_read(stack_canary.canary);
    v.tls_a = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_TLS_MIN].a;
    return v;
}

// Switches from the hand task back to the boot task; it resumes here when
// the boot task switches to it again.
noinline void hand_sleep()
{
    hand_wait_site = (unsigned long)__builtin_return_address(0);
    task_struct *last;
    hand->state = TASK_UNINTERRUPTIBLE;
    switch_to(hand, boot_task, last);
    hand_last[hand_runs < 4 ? hand_runs : 3] = last;
}

// Entered by __switch_to's return on the frame copy_thread built; it never
// returns (nothing above it on the stack to return to).
[[noreturn]] void hand_main()
{
    for (;;) {
        if (hand_runs < 4)
            hand_seen[hand_runs] = look();
        hand_runs++;
        hand_sleep();
    }
}

int never_called(void *) { return 0; }

hand_task hand_create(unsigned long extra_flags = 0)
{
    hand_task h{};
    h.task = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    h.stack = __get_free_pages(GFP_KERNEL_CTX, 1);
    if (!h.task || !h.stack)
        return h;
    memcpy(h.task, current, sizeof(task_struct));
    memcpy((void *)h.stack, current->stack, sizeof(thread_info));
    h.task->stack = (void *)h.stack;
    task_thread_info(h.task)->task = h.task;
    h.task->flags = current->flags | PF_KTHREAD | extra_flags;
    return h;
}

void hand_free(hand_task &h)
{
    if (h.stack)
        free_pages(h.stack, 1);
    kfree(h.task);
    h = {};
}

// Switches to the hand task and back, as the scheduler would: root
// stalled, hardware interrupts off, one level of preemption held.
// The boot task's count as its switch to the hand task saved it, read
// before anything else can switch it out again.
int boot_saved_count;

task_struct *switch_to_hand()
{
    task_struct *last;
    preempt_disable();
    unsigned long flags;
    local_irq_save(flags);
    unsigned long hflags = hard_local_irq_save();
    switch_to(boot_task, hand, last);
    boot_saved_count = task_thread_info(boot_task)->saved_preempt_count;
    hard_local_irq_restore(hflags);
    local_irq_restore(flags);
    preempt_enable();
    return last;
}

// ---- copy_thread

void kernel_thread_frame(ktest *t)
{
    hand_task h = hand_create();
    KT_EXPECT(t, h.task);
    if (!h.task)
        return;
    int arg;
    h.task->thread.io_bitmap_ptr = (unsigned long *)0x1234;
    h.task->thread.fpu_counter = 7;
    set_tsk_thread_flag(h.task, TIF_IO_BITMAP);
    memset((void *)(h.stack + THREAD_SIZE - 8 - sizeof(pt_regs)), 0xa5, sizeof(pt_regs));

    KT_EXPECT_EQ(t, copy_thread(0, (unsigned long)never_called, (unsigned long)&arg, h.task), 0);

    auto *regs = (pt_regs *)h.task->thread.sp;
    KT_EXPECT_EQ(t, h.task->thread.sp, h.stack + THREAD_SIZE - 8 - 68);
    KT_EXPECT_EQ(t, h.task->thread.sp0, h.stack + THREAD_SIZE - 8);
    KT_EXPECT_EQ(t, h.task->thread.ip, (unsigned long)ret_from_kernel_thread);
    KT_EXPECT_EQ(t, regs->bx, (unsigned long)never_called);
    KT_EXPECT_EQ(t, regs->bp, (unsigned long)&arg);
    KT_EXPECT_EQ(t, regs->flags, 0x202);
    KT_EXPECT_EQ(t, regs->gs, 0xe0);
    KT_EXPECT_EQ(t, regs->ds, 0x7b);
    KT_EXPECT_EQ(t, regs->es, 0x7b);
    KT_EXPECT_EQ(t, regs->fs, 0xd8);
    KT_EXPECT_EQ(t, regs->cs, 0x60);
    KT_EXPECT_EQ(t, regs->orig_ax, -1ul);
    // Everything else in the frame is zero, not what the stack held.
    for (unsigned long v : {regs->ax, regs->cx, regs->dx, regs->si, regs->di, regs->ip, regs->sp, regs->ss})
        KT_EXPECT_EQ(t, v, 0);
    KT_EXPECT(t, !h.task->thread.io_bitmap_ptr);
    KT_EXPECT(t, !test_tsk_thread_flag(h.task, TIF_IO_BITMAP));
    KT_EXPECT_EQ(t, h.task->thread.fpu_counter, 0);
    for (perf_event *bp : h.task->thread.ptrace_bps)
        KT_EXPECT(t, !bp);
    hand_free(h);
}

// A forked user task: the parent's frame with 0 as the fork result, the
// new stack pointer, and a private copy of the parent's port bitmap.
void user_task_frame(ktest *t)
{
    hand_task h = hand_create();
    KT_EXPECT(t, h.task);
    if (!h.task)
        return;
    h.task->flags &= ~PF_KTHREAD;
    task_struct *me = current;
    const pt_regs *parent = (const pt_regs *)((char *)me->stack + THREAD_SIZE - 8) - 1;

    // Give the parent a bitmap for the duration (preemption off: no switch
    // may see the borrowed flag).
    static unsigned long bitmap[IO_BITMAP_LONGS];
    memset(bitmap, 0xff, sizeof(bitmap));
    bitmap[0] = 0x0ff00f0f;
    bitmap[1] = 0x12345678;
    preempt_disable();
    unsigned long *saved_ptr = me->thread.io_bitmap_ptr;
    unsigned int saved_max = me->thread.io_bitmap_max;
    me->thread.io_bitmap_ptr = bitmap;
    me->thread.io_bitmap_max = 8;
    h.task->thread.io_bitmap_max = 8; // the record copy carries it
    set_tsk_thread_flag(me, TIF_IO_BITMAP);
    int ret = copy_thread(0, 0xbfff1230, 0, h.task);
    clear_tsk_thread_flag(me, TIF_IO_BITMAP);
    me->thread.io_bitmap_ptr = saved_ptr;
    me->thread.io_bitmap_max = saved_max;
    preempt_enable();

    KT_EXPECT_EQ(t, ret, 0);
    auto *regs = (pt_regs *)h.task->thread.sp;
    KT_EXPECT_EQ(t, h.task->thread.ip, (unsigned long)ret_from_fork);
    KT_EXPECT_EQ(t, regs->ax, 0);
    KT_EXPECT_EQ(t, regs->sp, 0xbfff1230);
    KT_EXPECT_EQ(t, regs->gs, parent->gs & 0xffff);
    KT_EXPECT_EQ(t, regs->bx, parent->bx);
    KT_EXPECT_EQ(t, regs->ip, parent->ip);
    KT_EXPECT_EQ(t, regs->flags, parent->flags);
    KT_EXPECT(t, test_tsk_thread_flag(h.task, TIF_IO_BITMAP));
    unsigned long *copy = h.task->thread.io_bitmap_ptr;
    KT_EXPECT(t, copy && copy != bitmap);
    if (copy) {
        KT_EXPECT(t, !memcmp(copy, bitmap, IO_BITMAP_BYTES));
        kfree(copy);
    }

    // Without a parent frame's stack pointer the child keeps the parent's.
    h.task->thread.io_bitmap_ptr = nullptr;
    clear_tsk_thread_flag(h.task, TIF_IO_BITMAP);
    KT_EXPECT_EQ(t, copy_thread(0, 0, 0, h.task), 0);
    KT_EXPECT_EQ(t, ((pt_regs *)h.task->thread.sp)->sp, parent->sp);
    hand_free(h);
}

// A new TLS descriptor comes from the description the clone call points
// at with ESI (here the parent frame's SI): one the TLS code refuses fails
// the fork and leaves the child without a bitmap; a good one lands in the
// child's slot and nowhere else.
void user_task_tls_fails(ktest *t)
{
    hand_task h = hand_create();
    KT_EXPECT(t, h.task);
    if (!h.task)
        return;
    h.task->flags &= ~PF_KTHREAD;
    pt_regs *parent = (pt_regs *)((char *)current->stack + THREAD_SIZE - 8) - 1;
    unsigned long saved_si = parent->si;

    user_desc d{};
    d.entry_number = 5; // not a TLS slot
    d.base_addr = 0x1234000;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    parent->si = (unsigned long)&d;
    h.task->thread.io_bitmap_max = 8;
    KT_EXPECT_EQ(t, copy_thread(0x80000, 0, 0, h.task), -EINVAL);
    KT_EXPECT(t, !h.task->thread.io_bitmap_ptr);
    KT_EXPECT_EQ(t, h.task->thread.io_bitmap_max, 0);

    // No free-slot search for a child: entry -1 is refused too.
    d.entry_number = ~0u;
    KT_EXPECT_EQ(t, copy_thread(0x80000, 0, 0, h.task), -EINVAL);

    desc_struct mine = current->thread.tls_array[1];
    memset(h.task->thread.tls_array, 0, sizeof(h.task->thread.tls_array));
    d.entry_number = 7;
    KT_EXPECT_EQ(t, copy_thread(0x80000, 0, 0, h.task), 0);
    desc_struct want = fill_ldt(&d);
    KT_EXPECT_EQ(t, h.task->thread.tls_array[1].a, want.a);
    KT_EXPECT_EQ(t, h.task->thread.tls_array[1].b, want.b);
    KT_EXPECT_EQ(t, h.task->thread.tls_array[0].b, 0u);
    KT_EXPECT_EQ(t, current->thread.tls_array[1].a, mine.a);
    KT_EXPECT_EQ(t, current->thread.tls_array[1].b, mine.b);

    parent->si = saved_si;
    hand_free(h);
}

// ---- switch_to and __switch_to

void switch_round_trips(ktest *t)
{
    hand_task h = hand_create();
    KT_EXPECT(t, h.task);
    if (!h.task)
        return;
    boot_task = current;
    hand = h.task;
    hand_runs = 0;
    KT_EXPECT_EQ(t, copy_thread(0, (unsigned long)never_called, 0, hand), 0);
    // Enter hand_main directly: ret_from_kernel_thread would finish a
    // scheduler switch that never started.
    hand->thread.ip = (unsigned long)hand_main;
    hand->stack_canary = boot_task->stack_canary ^ 0x5a5aa5a5;
    hand->thread.tls_array[0] = {0x0000ffff, 0x00cff300};
    task_thread_info(hand)->saved_preempt_count = 0x80000007;

    hand_view before = look();
    u32 ebx_in = 0x11223344, esi_in = 0x55667788, edi_in = 0x99aabbcc, ebx_out, esi_out, edi_out;
    // Values in callee-saved registers across the switch survive it.
    __asm__ __volatile__("" : "+b"(ebx_in), "+S"(esi_in), "+D"(edi_in));
    task_struct *last1 = switch_to_hand();
    ebx_out = ebx_in, esi_out = esi_in, edi_out = edi_in;
    task_struct *last2 = switch_to_hand();
    hand_view after = look();

    KT_EXPECT_EQ(t, hand_runs, 2);
    KT_EXPECT(t, last1 == hand && last2 == hand);
    KT_EXPECT(t, hand_last[1] == boot_task); // the second run resumed inside hand_sleep
    KT_EXPECT(t, ebx_out == 0x11223344 && esi_out == 0x55667788 && edi_out == 0x99aabbcc);
    for (int i = 0; i < 2; i++) {
        const hand_view &v = hand_seen[i];
        KT_EXPECT(t, v.current_task == hand);
        KT_EXPECT_EQ(t, v.kernel_stack, h.stack + THREAD_SIZE - 20);
        KT_EXPECT_EQ(t, v.tss_sp0, h.stack + THREAD_SIZE - 8);
        KT_EXPECT_EQ(t, v.canary, hand->stack_canary);
        KT_EXPECT_EQ(t, v.tls_a, 0x0000ffff);
    }
    // The count the hand task started with, and the boot task's as it left.
    KT_EXPECT_EQ(t, hand_seen[0].preempt_count, (int)0x80000007);
    KT_EXPECT_EQ(t, boot_saved_count, before.preempt_count + 1);
    // Back on the boot task, everything is the boot task's again.
    KT_EXPECT(t, after.current_task == boot_task);
    KT_EXPECT_EQ(t, after.kernel_stack, before.kernel_stack);
    KT_EXPECT_EQ(t, after.tss_sp0, boot_task->thread.sp0);
    KT_EXPECT_EQ(t, after.tss_sp0, before.tss_sp0);
    KT_EXPECT_EQ(t, after.canary, boot_task->stack_canary);
    KT_EXPECT_EQ(t, after.preempt_count, before.preempt_count);
    KT_EXPECT_EQ(t, after.tls_a, boot_task->thread.tls_array[0].a);
    // The hand task's preemption count went home with it.
    KT_EXPECT_EQ(t, task_thread_info(hand)->saved_preempt_count, (int)0x80000007);
    KT_EXPECT(t, !hand->thread.fpu.has_fpu);
    KT_EXPECT_EQ(t, hand->thread.fpu.last_cpu, ~0u);

    // ---- The hand task is switched out: its wait channel and its stack.
    // The word three above the saved stack pointer: past the saved EBP and
    // EFLAGS, the first word of the switching function's frame.
    KT_EXPECT_EQ(t, thread_saved_pc(hand), ((unsigned long *)hand->thread.sp)[3]);
    KT_EXPECT_EQ(t, get_wchan(hand), hand_wait_site);
    KT_EXPECT_EQ(t, get_wchan(nullptr), 0);
    KT_EXPECT_EQ(t, get_wchan(current), 0);
    long state = hand->state;
    hand->state = TASK_RUNNING;
    KT_EXPECT_EQ(t, get_wchan(hand), 0);
    hand->state = state;
    // A saved frame pointer that leaves the stack ends the walk.
    unsigned long *saved_bp = (unsigned long *)hand->thread.sp;
    unsigned long bp = *saved_bp;
    for (unsigned long bad : {h.stack - 4, h.stack + THREAD_SIZE - 4, 0ul}) {
        *saved_bp = bad;
        KT_EXPECT_EQ(t, get_wchan(hand), 0);
    }
    *saved_bp = bp;
    unsigned long sp = hand->thread.sp;
    hand->thread.sp = h.stack + THREAD_SIZE;
    KT_EXPECT_EQ(t, get_wchan(hand), 0);
    hand->thread.sp = sp;

    ktest_capture_begin();
    show_stack(hand, nullptr);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Call Trace:") != nullptr);
    KT_EXPECT(t, strstr(out, "not running") == nullptr);
    // The frame the switch left: the return into the code that slept.
    KT_EXPECT(t, strstr(out, "hand_main+") != nullptr);
    if (t->failures)
        printk(KERN_ERR "ktest: captured:\n%s", out);
    hand_free(h);
}

// ---- The slow path of a switch, on a scratch TSS.

tss_struct scratch_tss;
task_struct xtra_task[2];
thread_info xtra_ti[2];

void xtra_reset()
{
    memset(&scratch_tss, 0, sizeof(scratch_tss));
    for (int i = 0; i < 2; i++) {
        memset(&xtra_task[i], 0, sizeof(task_struct));
        memset(&xtra_ti[i], 0, sizeof(thread_info));
        xtra_task[i].stack = &xtra_ti[i];
    }
}

void io_bitmap_switch(ktest *t)
{
    static unsigned long next_bitmap[IO_BITMAP_LONGS];
    task_struct *prev = &xtra_task[0], *next = &xtra_task[1];
    const u8 *tb = (const u8 *)scratch_tss.io_bitmap;

    // From a task whose bitmap permits ports in its first 8 bytes to one
    // without: exactly those 8 bytes deny again.
    xtra_reset();
    set_tsk_thread_flag(prev, TIF_IO_BITMAP);
    prev->thread.io_bitmap_max = 8;
    __switch_to_xtra(prev, next, &scratch_tss);
    for (int i = 0; i < 8; i++)
        KT_EXPECT_EQ(t, tb[i], 0xff);
    KT_EXPECT_EQ(t, tb[8], 0);

    // To a task with a bitmap: as many bytes as the longer of the two.
    xtra_reset();
    memset(next_bitmap, 0xff, sizeof(next_bitmap));
    next_bitmap[0] = 0x00ff00f0;
    set_tsk_thread_flag(prev, TIF_IO_BITMAP);
    prev->thread.io_bitmap_max = 12;
    set_tsk_thread_flag(next, TIF_IO_BITMAP);
    next->thread.io_bitmap_ptr = next_bitmap;
    next->thread.io_bitmap_max = 4;
    __switch_to_xtra(prev, next, &scratch_tss);
    KT_EXPECT(t, !memcmp(tb, next_bitmap, 12));
    KT_EXPECT_EQ(t, tb[12], 0);

    prev->thread.io_bitmap_max = 2;
    next->thread.io_bitmap_max = 6;
    memset(&scratch_tss, 0, sizeof(scratch_tss));
    __switch_to_xtra(prev, next, &scratch_tss);
    KT_EXPECT(t, !memcmp(tb, next_bitmap, 6));
    KT_EXPECT_EQ(t, tb[6], 0);

    // Neither has one: the TSS bitmap is not touched.
    xtra_reset();
    __switch_to_xtra(prev, next, &scratch_tss);
    KT_EXPECT_EQ(t, tb[0], 0);
}

void xtra_flags_move(ktest *t)
{
    task_struct *prev = &xtra_task[0], *next = &xtra_task[1];

    // The user-return notifier follows the CPU to the next task.
    xtra_reset();
    set_tsk_thread_flag(prev, TIF_USER_RETURN_NOTIFY);
    __switch_to_xtra(prev, next, &scratch_tss);
    KT_EXPECT(t, !test_tsk_thread_flag(prev, TIF_USER_RETURN_NOTIFY));
    KT_EXPECT(t, test_tsk_thread_flag(next, TIF_USER_RETURN_NOTIFY));

    // RDTSC is restricted exactly while a no-TSC task runs.
    unsigned long cr4 = read_cr4();
    xtra_reset();
    set_tsk_thread_flag(next, TIF_NOTSC);
    __switch_to_xtra(prev, next, &scratch_tss);
    KT_EXPECT(t, read_cr4() & X86_CR4_TSD);
    __switch_to_xtra(next, prev, &scratch_tss);
    KT_EXPECT(t, !(read_cr4() & X86_CR4_TSD));
    // Both alike: CR4 stays as it is.
    write_cr4(cr4 | X86_CR4_TSD);
    __switch_to_xtra(prev, prev, &scratch_tss);
    KT_EXPECT(t, read_cr4() & X86_CR4_TSD);
    write_cr4(cr4);
}

// The SYSENTER selector MSR is written only when the next task's differs
// from the one the TSS caches: a sentinel left in the MSR shows whether a
// write happened.
void sysenter_cs_cached(ktest *t)
{
    constexpr u64 kSentinel = 0x4321;
    u64 saved = rdmsrl(MSR_IA32_SYSENTER_CS);
    thread_struct th{};
    th.sp0 = 0xc0ffee00;
    memset(&scratch_tss, 0, sizeof(scratch_tss));
    scratch_tss.x86_tss.ss1 = __KERNEL_CS;

    unsigned long flags = hard_local_irq_save();
    wrmsrl(MSR_IA32_SYSENTER_CS, kSentinel);
    th.sysenter_cs = __KERNEL_CS;
    load_sp0(&scratch_tss, &th);
    u64 same = rdmsrl(MSR_IA32_SYSENTER_CS);
    th.sysenter_cs = 0; // a vm86 task's
    load_sp0(&scratch_tss, &th);
    u64 changed = rdmsrl(MSR_IA32_SYSENTER_CS);
    wrmsrl(MSR_IA32_SYSENTER_CS, kSentinel);
    load_sp0(&scratch_tss, &th);
    u64 same_again = rdmsrl(MSR_IA32_SYSENTER_CS);
    wrmsrl(MSR_IA32_SYSENTER_CS, saved);
    hard_local_irq_restore(flags);

    KT_EXPECT_EQ(t, scratch_tss.x86_tss.sp0, 0xc0ffee00);
    KT_EXPECT_EQ(t, same, kSentinel);
    KT_EXPECT_EQ(t, changed, 0);
    KT_EXPECT_EQ(t, scratch_tss.x86_tss.ss1, 0);
    KT_EXPECT_EQ(t, same_again, kSentinel);
    // Every task starts from the boot task's selector, which the TSS holds.
    KT_EXPECT_EQ(t, current->thread.sysenter_cs, __KERNEL_CS);
    KT_EXPECT_EQ(t, this_cpu_ptr(&init_tss)->x86_tss.ss1, __KERNEL_CS);
}

// ---- Idle.

void idle_routine_choice(ktest *t)
{
    void (*saved_idle)(void) = x86_idle;
    unsigned long saved_override = boot_option_idle_override;
    int saved_siblings = smp_num_siblings;

    struct cpuinfo_x86 intel = boot_cpu_data;
    intel.x86_vendor = X86_VENDOR_INTEL;
    x86_idle = nullptr;
    boot_option_idle_override = IDLE_NO_OVERRIDE;
    select_idle_routine(&intel);
    KT_EXPECT(t, x86_idle == default_idle);
    // A choice once made stays.
    x86_idle = amd_e400_idle;
    select_idle_routine(&intel);
    KT_EXPECT(t, x86_idle == amd_e400_idle);
    // Polling idle chooses no routine, and warns once about sibling threads.
    // Other CPUs entering idle without a routine choose one themselves, from
    // these same settings: the capture listens before the settings change,
    // so that it hears the warning whoever gives it, and polling is set
    // before the routine is cleared, so that no CPU chooses one meanwhile.
    ktest_capture_begin();
    boot_option_idle_override = IDLE_POLL;
    smp_num_siblings = 2;
    x86_idle = nullptr;
    select_idle_routine(&intel);
    select_idle_routine(&intel);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, !x86_idle);
    const char *warn = "process: WARNING: polling idle and HT enabled, performance may degrade\n";
    const char *first = strstr(out, warn);
    KT_EXPECT(t, first && !strstr(first + 1, warn));

    x86_idle = saved_idle;
    smp_num_siblings = saved_siblings;
    boot_option_idle_override = saved_override;

    // The boot options: "idle=poll" in the test that boots with it.
    if (ktest_cmdline_has("idle=poll"))
        KT_EXPECT_EQ(t, boot_option_idle_override, IDLE_POLL);
    else
        KT_EXPECT_EQ(t, boot_option_idle_override, IDLE_NO_OVERRIDE);
}

// The halt leaves the root stage unstalled with interrupts on, whether it
// slept or played what was logged.
void default_idle_unstalls(ktest *t)
{
    for (int i = 0; i < 3; i++) {
        local_irq_disable();
        default_idle();
        KT_EXPECT(t, !oflux_test_root());
        KT_EXPECT(t, !hard_irqs_disabled());
    }
}

} // namespace

KTEST_SUITE(switch, KTEST_CASE(kernel_thread_frame), KTEST_CASE(user_task_frame), KTEST_CASE(user_task_tls_fails),
            KTEST_CASE(switch_round_trips), KTEST_CASE(io_bitmap_switch), KTEST_CASE(xtra_flags_move),
            KTEST_CASE(sysenter_cs_cached), KTEST_CASE(idle_routine_choice), KTEST_CASE(default_idle_unstalls));
