// The last-resort paths: panic, the warning reports, the bracketing of
// oops reports, and the taint mask.
#include <tovix/bug.h>
#include <tovix/nmi.h>
#include <tovix/console.h>
#include <tovix/crash_core.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kmsg_dump.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#ifndef TOVIX_HOST
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#endif

extern "C" {
unsigned long tainted_mask;
int panic_timeout;
int panic_on_oops;
int pause_on_oops;
bool crash_kexec_post_notifiers;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
}

core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

namespace {

// The panic loops advance in steps of this many milliseconds, and blink the
// lights at this many toggles per 3.6 s (every 200 ms).
constexpr long kPanicTimerStep = 100;
constexpr long kPanicBlinkSpd = 18;

// The letters of taint flags 1 to 13, in the order they are printed; a
// flag that is not set prints as a blank.
constexpr char kTaintLetters[] = "FSRMBUDAWCIOE";
constexpr unsigned kFirstTaintLetter = 1;

#ifdef TOVIX_HOST
// The host test program plays the boot task.
int current_pid() { return 0; }
#else
int current_pid() { return current->pid; }
#endif

long no_blink(int) { return 0; }


// A second CPU that panics while the first one runs the sequence.
[[noreturn]] void panic_smp_self_stop()
{
    for (;;)
        arch_cpu_relax();
}

// ---- The oops pause: with "pause_on_oops", oopses on several CPUs are
// printed one at a time, with the pause between them.

DEFINE_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;
int spin_counter;
u64 oops_id;

void spin_msec(int msecs)
{
    for (int i = 0; i < msecs; i++) {
        touch_nmi_watchdog();
        mdelay(1);
    }
}

void do_oops_enter_exit()
{
    if (!pause_on_oops)
        return;

    unsigned long flags;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (pause_on_oops_flag == 0) {
        // Nobody is printing: this CPU may.
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        // This CPU counts the pause down for everyone.
        spin_counter = pause_on_oops;
        do {
            spin_unlock(&pause_on_oops_lock);
            spin_msec(1000);
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        // Another CPU is counting: wait for it.
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            spin_msec(1);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

struct warn_args {
    const char *fmt;
    va_list args;
};

void warn_slowpath_common(const char *file, int line, void *caller, unsigned taint, warn_args *args)
{
    pr_warn("------------[ cut here ]------------\n");
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS()\n", raw_smp_processor_id(), current_pid(), file, line, caller);
    if (args)
        vprintk(args->fmt, args->args);
    print_modules();
    dump_stack();
    print_oops_end_marker();
    // A warning says nothing about the state of the locks.
    add_taint(taint, LOCKDEP_STILL_OK);
}

// ---- Boot options.

int oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}

int setup_crash_kexec_post_notifiers(char *)
{
    crash_kexec_post_notifiers = true;
    return 0;
}

} // namespace

early_param("oops", oops_setup);
early_param("crash_kexec_post_notifiers", setup_crash_kexec_post_notifiers);

extern "C" {

void panic(const char *fmt, ...)
{
    static DEFINE_SPINLOCK(panic_lock);
    static char buf[1024];
    long i, i_next = 0;
    int state = 0;

    // Exactly one CPU runs the sequence; the root stage stays stalled so
    // nothing this CPU was doing gets to run again.
    local_irq_disable();
    if (!spin_trylock(&panic_lock))
        panic_smp_self_stop();

    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    bust_spinlocks(1);
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", buf);
    // An oops already printed the stack of its fault.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

#ifndef TOVIX_HOST
    // A loaded capture kernel takes over here; without one this returns.
    if (!crash_kexec_post_notifiers)
        crash_kexec(nullptr);
    smp_send_stop();
#endif

    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    kmsg_dump(KMSG_DUMP_PANIC);
#ifndef TOVIX_HOST
    crash_kexec(nullptr);
#endif

    bust_spinlocks(0);
    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..", panic_timeout);
        for (i = 0; i < panic_timeout * 1000L; i += kPanicTimerStep) {
            touch_nmi_watchdog();
            if (i >= i_next) {
                i += panic_blink(state ^= 1);
                i_next = i + 3600 / kPanicBlinkSpd;
            }
            mdelay(kPanicTimerStep);
        }
    }
    if (panic_timeout != 0)
        emergency_restart();

    pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
    local_irq_enable();
    for (i = 0;; i += kPanicTimerStep) {
        touch_softlockup_watchdog();
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 3600 / kPanicBlinkSpd;
        }
        mdelay(kPanicTimerStep);
    }
}

void add_taint(unsigned flag, enum lockdep_ok lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && __debug_locks_off())
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
}

int test_taint(unsigned flag) { return (READ_ONCE(tainted_mask) >> flag) & 1; }

unsigned long get_taint(void) { return READ_ONCE(tainted_mask); }

const char *print_tainted(void)
{
    static char buf[24];
    unsigned long mask = READ_ONCE(tainted_mask);
    if (!mask) {
        strcpy(buf, "Not tainted");
        return buf;
    }
    char *s = buf;
    static constexpr char kPrefix[] = "Tainted: ";
    memcpy(s, kPrefix, sizeof(kPrefix) - 1);
    s += sizeof(kPrefix) - 1;
    for (unsigned i = 0; i < sizeof(kTaintLetters) - 1; i++)
        *s++ = ((mask >> (kFirstTaintLetter + i)) & 1) ? kTaintLetters[i] : ' ';
    *s = '\0';
    return buf;
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, &args);
    va_end(args.args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), taint, &args);
    va_end(args.args);
}

void warn_slowpath_null(const char *file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr);
}

int init_oops_id(void)
{
    if (!oops_id)
        get_random_bytes(&oops_id, sizeof(oops_id));
    else
        oops_id++;
    return 0;
}

void print_oops_end_marker(void)
{
    init_oops_id();
    pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_enter(void)
{
    // Locks may be held by whatever just broke.
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit(void)
{
    do_oops_enter_exit();
    print_oops_end_marker();
    kmsg_dump(KMSG_DUMP_OOPS);
}

int oops_may_print(void) { return pause_on_oops_flag == 0; }

} // extern "C"
