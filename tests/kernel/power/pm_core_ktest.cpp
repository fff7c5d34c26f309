// System sleep's core: the files of /sys/power, the state labels and the
// platform operations behind them, every test level, the entry sequence's
// order and its unwinding when a step fails, suspend to idle woken by a
// wake-up event, the sleep statistics and the clocks across a sleep.
//
// A test platform stands in for the firmware: it logs each of its slots as
// it is called and fails the one a case chooses.  Each case registers it,
// and puts back the platform, labels, test level and statistics it found.
#include <initializer_list>

#include <tovix/clocksource.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/hibernation.h>
#include <tovix/irqflags.h>
#include <tovix/kernfs.h>
#include <tovix/kobject.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/kthread.h>
#include <tovix/ktime.h>
#include <tovix/notifier.h>
#include <tovix/pm_wakeup.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/x86_init.h>

#include "../capture.h"

extern "C" const struct platform_suspend_ops *suspend_ops;

namespace {

// ---- The test platform.

struct tplat_state {
    bool valid[PM_SUSPEND_MAX];
    const char *fail_slot; // the slot that answers fail_err
    int fail_err;
    struct wakeup_source *event_at_prepare_late; // reported there
    char log[256];
    int cpus_at_enter;
};
tplat_state tp;

void tlog(const char *slot)
{
    size_t n = strlen(tp.log);
    snprintf(tp.log + n, sizeof(tp.log) - n, "%s%s", n ? " " : "", slot);
}

int tanswer(const char *slot)
{
    tlog(slot);
    return tp.fail_slot && !strcmp(tp.fail_slot, slot) ? tp.fail_err : 0;
}

const struct platform_suspend_ops tplat_ops = {
    [](suspend_state_t s) -> int { return s > 0 && s < PM_SUSPEND_MAX && tp.valid[s]; },
    [](suspend_state_t) { return tanswer("begin"); },
    [] { return tanswer("prepare"); },
    [] {
        if (tp.event_at_prepare_late)
            __pm_stay_awake(tp.event_at_prepare_late);
        return tanswer("prepare_late");
    },
    [](suspend_state_t) {
        tp.cpus_at_enter = static_cast<int>(num_online_cpus());
        return tanswer("enter");
    },
    [] { tlog("wake"); },
    [] { tlog("finish"); },
    nullptr,
    [] { tlog("end"); },
    [] { tlog("recover"); },
};

// What a case changes, put back when it ends.
struct pm_scope {
    const struct platform_suspend_ops *ops = suspend_ops;
    int level = pm_test_level;
    bool relative = relative_states;
    struct pm_sleep_state states[PM_SUSPEND_MAX];
    pm_scope()
    {
        memcpy(states, pm_states, sizeof(states));
        tp = {};
        // The cases' labels name their own states.
        relative_states = false;
        suspend_set_ops(ops);
    }
    ~pm_scope()
    {
        relative_states = relative;
        suspend_set_ops(ops);
        memcpy(pm_states, states, sizeof(states));
        pm_test_level = level;
    }
};

void use_platform(bool standby, bool mem)
{
    tp.valid[PM_SUSPEND_STANDBY] = standby;
    tp.valid[PM_SUSPEND_MEM] = mem;
    suspend_set_ops(&tplat_ops);
}

// ---- /sys/power's files, reached the way a read or write reaches them.

struct kobj_attribute *power_attr(const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(power_kobj->sd, name);
    if (!kn)
        return nullptr;
    auto *a = static_cast<struct attribute *>(kn->priv);
    kernfs_put(kn);
    return container_of(a, struct kobj_attribute, attr);
}

// The file's text, or "<error N>".
const char *show(const char *name)
{
    static char buf[4096];
    struct kobj_attribute *a = power_attr(name);
    if (!a)
        return "<missing>";
    ssize_t n = a->show(power_kobj, a, buf);
    if (n < 0)
        snprintf(buf, sizeof(buf), "<error %d>", static_cast<int>(n));
    else
        buf[n] = '\0';
    return buf;
}

ssize_t store(const char *name, const char *text)
{
    struct kobj_attribute *a = power_attr(name);
    if (!a)
        return -ENOENT;
    return a->store(power_kobj, a, text, strlen(text));
}

// The sleep recorded so far, exactly: the boot-minus-monotonic offset.
s64 total_sleep_ns()
{
    struct timespec xt, wtom, sleep;
    get_xtime_and_monotonic_and_sleep_offset(&xt, &wtom, &sleep);
    return timespec_to_ns(&sleep);
}

// ---- Cases.

// Which labels the platform makes available, and which state each enters.
void state_labels(ktest *t)
{
    struct row {
        bool platform, standby, mem, relative;
        const char *listed;
        suspend_state_t freeze_to, standby_to, mem_to;
    };
    const row rows[] = {
        {false, false, false, false, "freeze\n", 1, 0, 0},
        {true, false, true, false, "freeze mem\n", 1, 0, 3},
        {true, true, true, false, "freeze standby mem\n", 1, 2, 3},
        {true, false, false, false, "freeze\n", 1, 0, 0},
        // Relative: the deepest state is always "mem", the next label down
        // gets the next state, suspend to idle the shallowest label left.
        {true, false, true, true, "standby mem\n", 0, 1, 3},
        {true, true, true, true, "freeze standby mem\n", 1, 2, 3},
        {false, false, false, true, "mem\n", 0, 0, 1},
    };
    for (const row &r : rows) {
        pm_scope scope;
        relative_states = r.relative;
        if (r.platform)
            use_platform(r.standby, r.mem);
        else
            suspend_set_ops(nullptr);
        const char *listed = show("state");
        // Hibernation, when it can run, is listed last whatever the platform.
        char want[64];
        snprintf(want, sizeof(want), "%.*s%s\n", (int)strlen(r.listed) - 1, r.listed,
                 hibernation_available() ? " disk" : "");
        if (strcmp(listed, want) || pm_states[1].state != r.freeze_to || pm_states[2].state != r.standby_to ||
            pm_states[3].state != r.mem_to)
            ktest_fail(t, __FILE__, __LINE__, "standby %d mem %d relative %d: \"%s\" (not \"%s\") %d %d %d", r.standby,
                       r.mem, r.relative, listed, want, pm_states[1].state, pm_states[2].state, pm_states[3].state);
    }
}

// The order of the platform's slots at each test level and without one,
// for mem; the wait message; success counted; all CPUs back.
void mem_test_levels(ktest *t)
{
    struct row {
        int level;
        const char *written;
        const char *calls;
    };
    const row rows[] = {
        {TEST_FREEZER, "mem", ""},
        {TEST_DEVICES, "mem\n", "begin recover end"},
        {TEST_PLATFORM, "mem", "begin prepare prepare_late wake finish end"},
        {TEST_CPUS, "mem\n", "begin prepare prepare_late wake finish end"},
        {TEST_CORE, "mem", "begin prepare prepare_late wake finish end"},
        {TEST_NONE, "mem\n", "begin prepare prepare_late enter wake finish end"},
    };
    unsigned int cpus = num_online_cpus();
    for (const row &r : rows) {
        pm_scope scope;
        use_platform(false, true);
        pm_test_level = r.level;
        int success = suspend_stats.success, fail = suspend_stats.fail;
        s64 slept = total_sleep_ns();
        ktest_util::capture cap;
        ssize_t n = store("state", r.written);
        const char *log = cap.finish();
        slept = total_sleep_ns() - slept;
        bool waited = strstr(log, "suspend debug: Waiting for 5 seconds.\n") != nullptr;
        if (n != static_cast<ssize_t>(strlen(r.written)) || strcmp(tp.log, r.calls) || waited != (r.level != TEST_NONE))
            ktest_fail(t, __FILE__, __LINE__, "level %d: %d, calls \"%s\", waited %d", r.level, static_cast<int>(n),
                       tp.log, waited);
        KT_EXPECT_EQ(t, suspend_stats.success, success + 1);
        KT_EXPECT_EQ(t, suspend_stats.fail, fail);
        KT_EXPECT_EQ(t, num_online_cpus(), cpus);
        KT_EXPECT(t, ktest_util::said_in_two_parts(log, "PM: Syncing filesystems ... ", "done.\n"));
        KT_EXPECT(t, ktest_util::said_in_two_parts(log, "Restarting tasks ... ", "done.\n"));
        if (r.level == TEST_NONE)
            KT_EXPECT_EQ(t, tp.cpus_at_enter, 1);
        // The clocks stood still only where the system core was suspended:
        // the five seconds waited there count as slept.  The persistent
        // clock has whole seconds, and the suspend keeps the previous
        // wall-minus-persistent difference while the new one is within two
        // seconds of it (so that short sleeps do not add up rounding): the
        // wall clock's drift since the last sleep, up to that, is charged
        // to this one.  At least three of the five seconds always count.
        if (r.level == TEST_CORE) {
            if (slept < 3LL * NSEC_PER_SEC || slept > 60LL * NSEC_PER_SEC)
                ktest_fail(t, __FILE__, __LINE__, "core level: slept %lld ns", slept);
        } else if (r.level != TEST_NONE) {
            KT_EXPECT_EQ(t, slept, 0);
        }
    }
}

// Suspend to idle: the test levels it allows return 0 after the wait; the
// two that need processors offline are refused before anything happens.
void freeze_test_levels(ktest *t)
{
    struct row {
        int level;
        int result;
    };
    const row rows[] = {
        {TEST_FREEZER, 0}, {TEST_DEVICES, 0}, {TEST_PLATFORM, 0}, {TEST_CPUS, -EAGAIN}, {TEST_CORE, -EAGAIN},
    };
    for (const row &r : rows) {
        pm_scope scope;
        use_platform(false, true);
        pm_test_level = r.level;
        int success = suspend_stats.success, fail = suspend_stats.fail;
        ktest_util::capture cap;
        ssize_t n = store("state", "freeze");
        const char *log = cap.finish();
        bool waited = strstr(log, "suspend debug: Waiting for 5 seconds.\n") != nullptr;
        ssize_t want = r.result ? r.result : 6;
        if (n != want || waited != (r.result == 0) || tp.log[0])
            ktest_fail(t, __FILE__, __LINE__, "level %d: %d, waited %d, platform \"%s\"", r.level,
                       static_cast<int>(n), waited, tp.log);
        if (r.result) {
            KT_EXPECT(t, strstr(log, "PM: Unsupported test mode for freeze state,please choose "
                                     "none/freezer/devices/platform.\n") != nullptr);
            KT_EXPECT_EQ(t, suspend_stats.fail, fail + 1);
        } else {
            KT_EXPECT_EQ(t, suspend_stats.success, success + 1);
        }
    }
}

// Suspend to idle with no test level waits until a wake-up event: here a
// test wakeup source's timer, armed when the sleep begins, so that nothing
// but the event can end the wait.
struct freeze_wake_case {
    struct timer_list timer;
    struct wakeup_source *ws;
    volatile int fired;
    volatile int began, ended;
};
freeze_wake_case fw;

void freeze_woken_by_wakeup_source(ktest *t)
{
    pm_scope scope;
    fw = {};
    fw.ws = wakeup_source_register("pm_core_test");
    KT_EXPECT(t, fw.ws != nullptr);
    init_timer(&fw.timer);
    fw.timer.function = [](unsigned long) {
        fw.fired = fw.fired + 1;
        __pm_wakeup_event(fw.ws, 0);
    };
    static const struct platform_freeze_ops fops = {
        [] {
            fw.began = fw.began + 1;
            mod_timer(&fw.timer, jiffies + 25);
            return 0;
        },
        [] { fw.ended = fw.ended + 1; },
    };
    freeze_set_ops(&fops);
    pm_test_level = TEST_NONE;
    int success = suspend_stats.success;
    ssize_t n = store("state", "freeze\n");
    freeze_set_ops(nullptr);
    KT_EXPECT_EQ(t, n, 7);
    KT_EXPECT_EQ(t, fw.began, 1);
    KT_EXPECT_EQ(t, fw.fired, 1);
    KT_EXPECT_EQ(t, fw.ended, 1);
    KT_EXPECT_EQ(t, suspend_stats.success, success + 1);
    // The platform of the other states has no part in suspend to idle.
    KT_EXPECT_STREQ(t, tp.log, "");
    del_timer_sync(&fw.timer);
    wakeup_source_unregister(fw.ws);
}

// A failing platform slot unwinds exactly the steps taken before it; the
// error is returned and counted.
void platform_failures(ktest *t)
{
    struct row {
        const char *slot;
        int err;
        const char *calls;
    };
    const row rows[] = {
        {"begin", -EIO, "begin end"},
        {"prepare", -ENODEV, "begin prepare finish end"},
        {"prepare_late", -EBUSY, "begin prepare prepare_late wake finish end"},
        {"enter", -EIO, "begin prepare prepare_late enter wake finish end"},
    };
    for (const row &r : rows) {
        pm_scope scope;
        use_platform(false, true);
        pm_test_level = TEST_NONE;
        tp.fail_slot = r.slot;
        tp.fail_err = r.err;
        int fail = suspend_stats.fail, success = suspend_stats.success;
        int err = pm_suspend(PM_SUSPEND_MEM);
        if (err != r.err || strcmp(tp.log, r.calls))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, calls \"%s\"", r.slot, err, tp.log);
        KT_EXPECT_EQ(t, suspend_stats.fail, fail + 1);
        KT_EXPECT_EQ(t, suspend_stats.success, success);
        int last = (suspend_stats.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
        KT_EXPECT_EQ(t, suspend_stats.errno[last], r.err);
        KT_EXPECT(t, !pm_freezing && atomic_read(&system_freezing_cnt) == 0);
    }
}

// A wake-up event after the devices went down skips the platform's entry:
// a successful but aborted sleep.
void wakeup_event_aborts_entry(ktest *t)
{
    pm_scope scope;
    use_platform(false, true);
    pm_test_level = TEST_NONE;
    struct wakeup_source *ws = wakeup_source_register("pm_core_abort");
    unsigned int count;
    KT_EXPECT(t, pm_get_wakeup_count(&count, false));
    KT_EXPECT(t, pm_save_wakeup_count(count));
    tp.event_at_prepare_late = ws;
    int success = suspend_stats.success;
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), 0);
    KT_EXPECT_STREQ(t, tp.log, "begin prepare prepare_late wake finish end");
    KT_EXPECT_EQ(t, suspend_stats.success, success + 1);
    __pm_relax(ws);
    wakeup_source_unregister(ws);
    events_check_enabled = false;
}

// Errors before anything starts, and which of them the statistics count.
void entry_errors(ktest *t)
{
    static const struct platform_suspend_ops no_enter = {
        [](suspend_state_t s) -> int { return s == PM_SUSPEND_MEM; },
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    struct row {
        const char *what;
        const struct platform_suspend_ops *ops;
        suspend_state_t state;
        bool hold_lock;
        int err;
        bool counted;
    };
    const row rows[] = {
        {"state 0", &tplat_ops, 0, false, -EINVAL, false},
        {"state 4", &tplat_ops, PM_SUSPEND_MAX, false, -EINVAL, false},
        {"standby not valid", &tplat_ops, PM_SUSPEND_STANDBY, false, -EINVAL, true},
        {"mem without a platform", nullptr, PM_SUSPEND_MEM, false, -EINVAL, true},
        {"platform without enter", &no_enter, PM_SUSPEND_MEM, false, -EPERM, true},
        {"transition in progress", &tplat_ops, PM_SUSPEND_FREEZE, true, -EBUSY, true},
    };
    for (const row &r : rows) {
        pm_scope scope;
        tp.valid[PM_SUSPEND_MEM] = true;
        suspend_set_ops(r.ops);
        pm_test_level = TEST_FREEZER;
        int fail = suspend_stats.fail;
        if (r.hold_lock)
            mutex_lock(&pm_mutex);
        int err = pm_suspend(r.state);
        if (r.hold_lock)
            mutex_unlock(&pm_mutex);
        if (err != r.err || suspend_stats.fail != fail + (r.counted ? 1 : 0) || tp.log[0])
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, fail %d -> %d, platform \"%s\"", r.what, err, fail,
                       suspend_stats.fail, tp.log);
    }
    // Labels that are not available never reach a state.
    pm_scope scope;
    use_platform(false, true);
    int fail = suspend_stats.fail;
    for (const char *label : {"standby", "disk ", "me", "mem2", ""})
        if (store("state", label) != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" accepted", label);
    KT_EXPECT_EQ(t, suspend_stats.fail, fail);
}

// The notifier chain's answers: what pm_notifier_call_chain makes of them,
// and a refusal of the preparation ending the sleep before anything froze,
// with the closing event still sent.
struct chain_case {
    int answer;
    char seen[64];
};
chain_case cc;

int recorder(struct notifier_block *, unsigned long event, void *)
{
    size_t n = strlen(cc.seen);
    snprintf(cc.seen + n, sizeof(cc.seen) - n, "%lu%s", event, pm_freezing ? "f " : " ");
    return event == PM_SUSPEND_PREPARE ? cc.answer : NOTIFY_DONE;
}

void notifier_chain(ktest *t)
{
    static struct notifier_block nb = {recorder, nullptr, 0};
    KT_EXPECT_EQ(t, register_pm_notifier(&nb), 0);
    struct row {
        int answer;
        int chain_result;
    };
    const row rows[] = {
        {NOTIFY_DONE, 0},
        {NOTIFY_OK, 0},
        {NOTIFY_STOP, 0},
        {NOTIFY_BAD, -EPERM},
        {notifier_from_errno(-ENOMEM), -ENOMEM},
    };
    for (const row &r : rows) {
        cc = {};
        cc.answer = r.answer;
        KT_EXPECT_EQ(t, pm_notifier_call_chain(PM_SUSPEND_PREPARE), r.chain_result);

        pm_scope scope;
        pm_test_level = TEST_FREEZER;
        cc.seen[0] = '\0';
        int failed_freeze = suspend_stats.failed_freeze;
        int err = pm_suspend(PM_SUSPEND_FREEZE);
        // Both events come with the tasks running; the sleep's freezing is
        // between them.
        if (err != r.chain_result || strcmp(cc.seen, "3 4 "))
            ktest_fail(t, __FILE__, __LINE__, "answer %#x: %d, events \"%s\"", r.answer, err, cc.seen);
        KT_EXPECT_EQ(t, suspend_stats.failed_freeze, failed_freeze);
    }
    KT_EXPECT_EQ(t, unregister_pm_notifier(&nb), 0);
}

// The control files: their texts and the input they refuse.
void control_files(ktest *t)
{
    pm_scope scope;
    int async = pm_async_enabled;
    bool times = pm_print_times_enabled;
    unsigned int timeout = freeze_timeout_msecs;

    struct row {
        const char *file;
        const char *written;
        ssize_t result; // 0: the byte count
        const char *shown;
    };
    const row rows[] = {
        {"pm_test", "devices", 0, "none core processors platform [devices] freezer\n"},
        {"pm_test", "core\n", 0, "none [core] processors platform devices freezer\n"},
        {"pm_test", "dev", -EINVAL, "none [core] processors platform devices freezer\n"},
        {"pm_test", "freezers", -EINVAL, "none [core] processors platform devices freezer\n"},
        {"pm_test", "none", 0, "[none] core processors platform devices freezer\n"},
        {"pm_async", "0", 0, "0\n"},
        {"pm_async", "2", -EINVAL, "0\n"},
        {"pm_async", "-1", -EINVAL, "0\n"},
        {"pm_async", "1\n", 0, "1\n"},
        {"pm_print_times", "1", 0, "1\n"},
        {"pm_print_times", "x", -EINVAL, "1\n"},
        {"pm_print_times", "0\n", 0, "0\n"},
        {"pm_freeze_timeout", "1234\n", 0, "1234\n"},
        {"pm_freeze_timeout", "12ab", -EINVAL, "1234\n"},
        {"pm_freeze_timeout", "-5", -EINVAL, "1234\n"},
    };
    for (const row &r : rows) {
        ssize_t want = r.result ? r.result : static_cast<ssize_t>(strlen(r.written));
        ssize_t got = store(r.file, r.written);
        const char *shown = show(r.file);
        if (got != want || strcmp(shown, r.shown))
            ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %d, shows \"%s\"", r.file, r.written,
                       static_cast<int>(got), shown);
    }
    pm_async_enabled = async;
    pm_print_times_enabled = times;
    freeze_timeout_msecs = timeout;

    // The wake-up count handshake: the count just read arms the check, a
    // stale one does not.
    unsigned int count = 0;
    KT_EXPECT_EQ(t, sscanf(show("wakeup_count"), "%u", &count), 1);
    char text[16];
    snprintf(text, sizeof(text), "%u\n", count);
    KT_EXPECT_EQ(t, store("wakeup_count", text), static_cast<ssize_t>(strlen(text)));
    KT_EXPECT(t, events_check_enabled);
    events_check_enabled = false;
    snprintf(text, sizeof(text), "%u", count + 1);
    KT_EXPECT_EQ(t, store("wakeup_count", text), -EINVAL);
    KT_EXPECT(t, !events_check_enabled);
    KT_EXPECT_EQ(t, store("wakeup_count", "x"), -EINVAL);
    // Every file is there, the hibernation ones aside.
    for (const char *f : {"state", "pm_async", "wakeup_count", "pm_test", "pm_print_times", "pm_freeze_timeout"})
        if (!power_attr(f))
            ktest_fail(t, __FILE__, __LINE__, "no /sys/power/%s", f);
}

// A freezing failure counts as such and records its step and error.
void freeze_failure_statistics(ktest *t)
{
    pm_scope scope;
    pm_test_level = TEST_FREEZER;
    unsigned int timeout = freeze_timeout_msecs;
    freeze_timeout_msecs = 100;
    // A freezable kernel thread that never reaches its freezing point.
    static volatile bool freezable;
    freezable = false;
    struct task_struct *k = kthread_run(
        [](void *) -> int {
            set_freezable();
            freezable = true;
            while (!kthread_should_stop())
                schedule_timeout_interruptible(1);
            return 0;
        },
        nullptr, "pm_refuser");
    while (!freezable)
        schedule_timeout_uninterruptible(1);
    struct suspend_stats before = suspend_stats;
    int err = pm_suspend(PM_SUSPEND_FREEZE);
    kthread_stop(k);
    freeze_timeout_msecs = timeout;
    KT_EXPECT_EQ(t, err, -EBUSY);
    KT_EXPECT_EQ(t, suspend_stats.fail, before.fail + 1);
    KT_EXPECT_EQ(t, suspend_stats.failed_freeze, before.failed_freeze + 1);
    KT_EXPECT_EQ(t, suspend_stats.success, before.success);
    int e = (suspend_stats.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    int s = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    KT_EXPECT_EQ(t, suspend_stats.errno[e], -EBUSY);
    KT_EXPECT_EQ(t, suspend_stats.failed_steps[s], SUSPEND_FREEZE);
    // The rings moved by one.
    KT_EXPECT_EQ(t, suspend_stats.last_failed_errno, (before.last_failed_errno + 1) % REC_FAILED_NUM);
    KT_EXPECT_EQ(t, suspend_stats.last_failed_step, (before.last_failed_step + 1) % REC_FAILED_NUM);
    // User space was thawed with the kernel threads.
    KT_EXPECT(t, !pm_freezing && !pm_nosig_freezing && atomic_read(&system_freezing_cnt) == 0);
}

// The sleep-length histogram's bins, and sleeps the persistent clock
// already measures are not added twice.
void sleep_time_bins(ktest *t)
{
    struct row {
        long sec, nsec;
        unsigned int bin;
    };
    const row rows[] = {
        {0, 500000000, 0}, {1, 0, 1}, {3, 999999999, 2}, {5, 0, 3}, {7, 0, 3}, {8, 0, 4}, {1L << 30, 0, 31},
    };
    for (const row &r : rows) {
        unsigned int before[NUM_BINS];
        memcpy(before, sleep_time_bin, sizeof(before));
        struct timespec d = {r.sec, r.nsec};
        tk_debug_account_sleep_time(&d);
        for (unsigned int b = 0; b < NUM_BINS; b++)
            if (sleep_time_bin[b] != before[b] + (b == r.bin ? 1 : 0))
                ktest_fail(t, __FILE__, __LINE__, "%ld.%09ld s: bin %u moved", r.sec, r.nsec, b);
        memcpy(sleep_time_bin, before, sizeof(before));
    }
    // This machine's CMOS clock measures sleeps: an injected one is not
    // added on top.
    KT_EXPECT(t, persistent_clock_exist);
    s64 slept = total_sleep_ns();
    struct timespec d = {100, 0};
    timekeeping_inject_sleeptime(&d);
    KT_EXPECT_EQ(t, total_sleep_ns(), slept);
}

// Where the sleep's length comes from: the clock source's counter when it
// runs on through suspend, else the persistent clock.  A stand-in for the
// CMOS clock reads 100000 s later at resume than at suspend; the counter
// knows better.  Timekeeping is suspended and resumed the way the system
// core does it, on the last CPU with interrupts off.
struct timekeeper *tk_seen;

int tk_notice(struct notifier_block *, unsigned long, void *data)
{
    if (!tk_seen)
        tk_seen = static_cast<struct timekeeper *>(data);
    return NOTIFY_DONE;
}

void (*real_wallclock)(struct timespec *);
int wallclock_reads;

void later_wallclock(struct timespec *ts)
{
    real_wallclock(ts);
    if (wallclock_reads++ > 0)
        ts->tv_sec += 100000;
}

void sleep_length_source(ktest *t)
{
    static struct notifier_block nb = {tk_notice, nullptr, 0};
    tk_seen = nullptr;
    pvclock_gtod_register_notifier(&nb);
    pvclock_gtod_unregister_notifier(&nb);
    KT_EXPECT(t, tk_seen && tk_seen->clock);
    if (!tk_seen || !tk_seen->clock)
        return;
    struct clocksource *clock = tk_seen->clock;

    struct row {
        bool nonstop;
        s64 min_ns, max_ns;
    };
    // Counted since the counter last started: the boot at most, which is
    // far below the persistent clock's answer.
    const row rows[] = {
        {false, 99998LL * NSEC_PER_SEC, 100002LL * NSEC_PER_SEC},
        {true, 1, 10000LL * NSEC_PER_SEC},
    };
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, disable_nonboot_cpus(), 0);
        local_irq_disable();
        unsigned long flags = clock->flags;
        if (r.nonstop)
            clock->flags |= CS_FLAG_SUSPEND_NONSTOP;
        else
            clock->flags &= ~CS_FLAG_SUSPEND_NONSTOP;
        real_wallclock = x86_platform.get_wallclock;
        wallclock_reads = 0;
        x86_platform.get_wallclock = later_wallclock;
        s64 before = total_sleep_ns();
        struct timespec wall0, wall1;
        getnstimeofday(&wall0);
        ktime_t mono0 = ktime_get();

        KT_EXPECT_EQ(t, timekeeping_suspend(), 0);
        mdelay(20);
        timekeeping_resume();

        x86_platform.get_wallclock = real_wallclock;
        clock->flags = flags;
        local_irq_enable();
        enable_nonboot_cpus();

        s64 slept = total_sleep_ns() - before;
        getnstimeofday(&wall1);
        s64 wall_moved = timespec_to_ns(&wall1) - timespec_to_ns(&wall0);
        s64 mono_moved = ktime_get() - mono0;
        if (slept < r.min_ns || slept > r.max_ns)
            ktest_fail(t, __FILE__, __LINE__, "nonstop %d: slept %lld ns", r.nonstop, slept);
        // Wall time moved by the sleep too, monotonic time did not.
        if (wall_moved < slept || mono_moved >= slept)
            ktest_fail(t, __FILE__, __LINE__, "nonstop %d: wall %lld ns, monotonic %lld ns for %lld ns slept",
                       r.nonstop, wall_moved, mono_moved, slept);
        KT_EXPECT_EQ(t, wallclock_reads, 2);
    }
}

void relative_states_option(ktest *t)
{
    // This boot has "relative_sleep_states=1": suspend to idle is no
    // longer "freeze" but the shallowest label left, and "mem" is there
    // whatever the platform offers.
    KT_EXPECT(t, relative_states);
    KT_EXPECT_EQ(t, pm_states[PM_SUSPEND_FREEZE].state, 0);
    KT_EXPECT(t, pm_states[PM_SUSPEND_MEM].state != 0);
}

} // namespace

KTEST_SUITE(pm_core, KTEST_CASE(relative_states_option), KTEST_CASE(state_labels), KTEST_CASE(control_files), KTEST_CASE(entry_errors),
            KTEST_CASE(notifier_chain), KTEST_CASE(platform_failures), KTEST_CASE(wakeup_event_aborts_entry),
            KTEST_CASE(freeze_failure_statistics), KTEST_CASE(sleep_time_bins), KTEST_CASE(mem_test_levels),
            KTEST_CASE(freeze_test_levels), KTEST_CASE(freeze_woken_by_wakeup_source),
            KTEST_CASE(sleep_length_source));
