// The task switch with the scheduler: how a new kernel task first runs,
// and what a sleeping task's wait channel and stack dump show.  Test
// tasks come from the fixture (ktask.h).
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/switch_to.h>

#include "ktask.h"

namespace {

// ---- First run.

struct first_run {
    void *arg;
    unsigned long return_address;
    unsigned long eflags;
    unsigned short gs;
    bool ran;
};

noinline int first_run_fn(void *arg)
{
    auto *r = static_cast<first_run *>(arg);
    r->arg = arg;
    // The fixture's body calls this; the body itself is called from the
    // new task's first code.
    // Frame pointers are kept: the caller's frame holds its return address.
    auto *caller = static_cast<unsigned long *>(__builtin_frame_address(0));
    r->return_address = ((unsigned long *)caller[0])[1];
    r->eflags = hard_local_save_flags();
    __asm__ __volatile__("movw %%gs, %0" : "=rm"(r->gs));
    r->ran = true;
    return 0;
}

// A new kernel task is entered from ret_from_kernel_thread with its
// argument, hardware interrupts on and the canary segment in GS.
void new_task_first_run(ktest *t)
{
    static first_run r;
    memset(&r, 0, sizeof(r));
    task_struct *p = ktask_start(first_run_fn, &r, "first_run");
    KT_EXPECT(t, p);
    if (!p)
        return;
    ktask_wait_dead(p);
    KT_EXPECT(t, r.ran);
    KT_EXPECT(t, r.arg == &r);
    unsigned long entry = (unsigned long)ret_from_kernel_thread;
    KT_EXPECT(t, r.return_address > entry && r.return_address < entry + 64);
    KT_EXPECT(t, r.eflags & 0x200);
    KT_EXPECT_EQ(t, r.gs, 0xe0);
}

// ---- A sleeper.

volatile unsigned long sleep_site;
volatile bool sleeper_woke;

// Scheduler text: the wait-channel walk passes over this frame as it does
// over schedule's.
__sched noinline void sleep_in_sched_text()
{
    sleep_site = (unsigned long)__builtin_return_address(0);
    schedule();
}

noinline int sleeper_fn(void *)
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    sleep_in_sched_text();
    sleeper_woke = true;
    return 0;
}

// Lets the tick hand the CPU to the test task until it is off the CPU in
// an uninterruptible sleep; false after a second without that.
bool wait_until_asleep(task_struct *p)
{
    unsigned long until = jiffies + HZ;
    while (READ_ONCE(p->state) != TASK_UNINTERRUPTIBLE || READ_ONCE(p->on_cpu)) {
        if (time_after(jiffies, until))
            return false;
        cpu_relax();
    }
    return true;
}

void sleeper_wchan_and_stack(ktest *t)
{
    sleep_site = 0;
    sleeper_woke = false;
    task_struct *p = ktask_start(sleeper_fn, nullptr, "sleeper");
    KT_EXPECT(t, p);
    if (!p)
        return;
    KT_EXPECT(t, wait_until_asleep(p));

    // The wait site: the return into sleeper_fn, past both scheduler frames.
    KT_EXPECT(t, sleep_site != 0);
    KT_EXPECT_EQ(t, get_wchan(p), sleep_site);
    KT_EXPECT(t, p->nvcsw >= 1);

    ktest_capture_begin();
    show_stack(p, nullptr);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Call Trace:") != nullptr);
    KT_EXPECT(t, strstr(out, "sleeper_fn+") != nullptr);
    KT_EXPECT(t, strstr(out, "not running") == nullptr);
    if (t->failures)
        printk(KERN_ERR "ktest: captured:\n%s", out);

    wake_up_process(p);
    ktask_wait_dead(p);
    KT_EXPECT(t, sleeper_woke);
    // Once it ran again, nothing is left to report.
    KT_EXPECT_EQ(t, get_wchan(current), 0);
}

} // namespace

KTEST_SUITE(switch_task, KTEST_CASE(new_task_first_run), KTEST_CASE(sleeper_wchan_and_stack));
