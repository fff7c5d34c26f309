// The hung-task detector in guest time (the boot runs under -icount with
// sleep off): with a 2-s interval a task in uninterruptible sleep is
// reported with the hint line and its stack, the reports left count down
// (-1: no limit), a task that keeps waking is never reported, and an
// interval of 0 or a check count of 0 stops the checks.
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/nmi.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>

#include "../capture.h"
#include "../sched/ktask.h"
#include "sysctl_file.h"

namespace {

// Seconds here are guest seconds: only the boots under -icount with sleep
// off name the option; the whole-suite boots pass over these cases.
bool guest_time() { return ktest_cmdline_has("ktest.hung_task"); }

using ktest_util::capture;
using ktest_util::count_of;
using ktest_util::proc_sys;

struct sleeper {
    bool keeps_waking;
    int release;
};

int sleeper_fn(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    for (;;) {
        if (s->keeps_waking) {
            if (READ_ONCE(s->release))
                break;
            // Uninterruptible, but never for a whole interval.
            schedule_timeout_uninterruptible(HZ / 2);
            continue;
        }
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(s->release))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// PID 1 waits in short naps: a long uninterruptible one would make it a
// hung task itself.
void wait_ms(unsigned int ms)
{
    for (unsigned int done = 0; done < ms; done += 250)
        msleep(250);
}

void hung_tasks(ktest *t)
{
    if (!guest_time())
        return;
    proc_sys sys("/ktest_hung_proc");
    KT_EXPECT(t, sys.ok());
    KT_EXPECT_EQ(t, sys.read_long("hung_task_timeout_secs"), 120);
    KT_EXPECT_EQ(t, sys.read_long("hung_task_warnings"), 10);
    KT_EXPECT_EQ(t, sys.read_long("hung_task_check_count"), 32768);
    KT_EXPECT_EQ(t, sys.write("hung_task_warnings", "-2"), -EINVAL);
    // Past the most jiffies a sleep can take: skipped, as unsigned-long
    // vectors skip values out of range.
    KT_EXPECT_EQ(t, sys.write("hung_task_timeout_secs", "8589935"), 7);
    KT_EXPECT_EQ(t, sys.read_long("hung_task_timeout_secs"), 120);
    KT_EXPECT_EQ(t, sys.write("hung_task_panic", "2"), -EINVAL);

    static const struct {
        const char *name;
        const char *warnings;
        const char *timeout;
        const char *check_count;
        bool keeps_waking;
        unsigned int ms;
        int min_reports, max_reports;
        long warnings_after; // -2: warnings minus the reports
    } cases[] = {
        // Blocked from about the start: recorded at the first check,
        // reported at the second, and again at the third.
        {"hung-one", "10", "2", "32768", false, 5000, 1, 2, -2},
        // Blocked through four or more checks: two reports, then quiet.
        {"hung-two", "2", "2", "32768", false, 9000, 2, 2, 0},
        {"hung-many", "-1", "2", "32768", false, 9000, 3, 4, -1},
        {"hung-woken", "10", "2", "32768", true, 9000, 0, 0, 10},
        // No checks at all; checks that examine no task.
        {"hung-off", "10", "0", "32768", false, 5000, 0, 0, 10},
        {"hung-count0", "10", "2", "0", false, 5000, 0, 0, 10},
    };
    for (const auto &c : cases) {
        KT_EXPECT(t, sys.write("hung_task_warnings", c.warnings) > 0);
        KT_EXPECT(t, sys.write("hung_task_check_count", c.check_count) > 0);
        sleeper s = {c.keeps_waking, 0};
        capture cap;
        // The write wakes the detector: the new interval applies at once.
        KT_EXPECT(t, sys.write("hung_task_timeout_secs", c.timeout) > 0);
        task_struct *task = ktask_start(sleeper_fn, &s, c.name);
        KT_EXPECT(t, task != nullptr);
        int pid = task ? task->pid : 0;
        wait_ms(c.ms);
        WRITE_ONCE(s.release, 1);
        if (task) {
            wake_up_process(task);
            ktask_wait_dead(task);
        }
        KT_EXPECT(t, sys.write("hung_task_timeout_secs", "120") > 0);
        KT_EXPECT(t, sys.write("hung_task_check_count", "32768") > 0);
        const char *log = cap.finish();

        char want[96];
        snprintf(want, sizeof(want), "INFO: task %s:%d blocked for more than %s seconds.", c.name, pid, c.timeout);
        int reports = count_of(log, want);
        long left = sys.read_long("hung_task_warnings");
        long want_left = c.warnings_after == -2 ? 10 - reports : c.warnings_after;
        if (reports < c.min_reports || reports > c.max_reports || left != want_left)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d reports (want %d..%d), %ld warnings left (want %ld)", c.name,
                       reports, c.min_reports, c.max_reports, left, want_left);
        // Nothing else is reported: the other tasks keep running.
        KT_EXPECT_EQ(t, count_of(log, "INFO: task "), reports);
        if (!reports)
            continue;
        KT_EXPECT_EQ(t, count_of(log, "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n"),
                     reports);
        // The taint, release and version line, and the task's own stack.
        char version[32];
        snprintf(version, sizeof(version), " %s %.*s\n", init_uts_ns.name.release,
                 (int)strcspn(init_uts_ns.name.version, " "), init_uts_ns.name.version);
        KT_EXPECT(t, strstr(log, version) != nullptr);
        char state[32];
        snprintf(state, sizeof(state), "%-15.15s D", c.name);
        KT_EXPECT_EQ(t, count_of(log, state), reports);
        KT_EXPECT(t, strstr(log, "Call Trace:") != nullptr);
        KT_EXPECT(t, strstr(log, "sleeper_fn") != nullptr);
    }
    KT_EXPECT(t, sys.write("hung_task_warnings", "10") > 0);
}

} // namespace

KTEST_SUITE(hung_task, KTEST_CASE(hung_tasks));
