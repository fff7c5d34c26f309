// The per-process status files' text, produced straight into a record
// buffer for tasks the suite controls: PID 1 (a kernel thread while the
// suites run: no address space), its signal sets and an odd command name,
// and a kernel test task asleep in an uninterruptible wait.  The files'
// paths through /proc are the user programs' to show.
#include <tovix/binfmts.h>
#include <tovix/completion.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

#include <initializer_list>

#include "../../../fs/proc/internal.h"
#include "../sched/ktask.h"
#include "../text_buf.h"

namespace {


using show_fn = int (*)(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *);

const char *show(text_buf &b, show_fn fn, struct task_struct *task)
{
    int r = fn(&b.m, task_active_pid_ns(task), task_pid(task), task);
    return r == 0 && !seq_has_overflowed(&b.m) ? b.str() : "";
}

// Fields of a "stat" line after the closing bracket: f[3] is the state
// letter, f[4..52] the numbers.  Returns how many fields the line had.
int stat_fields(const char *s, long long *f)
{
    const char *close = strrchr(s, ')');
    if (!close || close[1] != ' ')
        return 0;
    const char *p = close + 2;
    f[3] = *p++;
    int n = 3;
    while (*p == ' ' && n < 52) {
        p++;
        bool neg = *p == '-';
        if (neg)
            p++;
        unsigned long long v = 0;
        if (*p < '0' || *p > '9')
            return 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (unsigned)(*p++ - '0');
        f[++n] = neg ? -(long long)v : (long long)v;
    }
    return *p == '\n' ? n : 0;
}

bool has_line(const char *text, const char *line)
{
    size_t n = strlen(line);
    for (const char *p = text; *p;) {
        if (strncmp(p, line, n) == 0 && p[n] == '\n')
            return true;
        p = strchr(p, '\n');
        if (!p)
            break;
        p++;
    }
    return false;
}

// PID 1 before its program: every address-space field is 0.
void kernel_thread_files(ktest *t)
{
    text_buf b;
    const char *s = show(b, proc_tgid_stat, current);
    long long f[53] = {};
    KT_EXPECT_EQ(t, stat_fields(s, f), 52);
    KT_EXPECT(t, strncmp(s, "1 (", 3) == 0);
    KT_EXPECT_EQ(t, f[3], 'R');
    KT_EXPECT_EQ(t, f[20], 1);
    for (int i : {23, 24, 26, 27, 28, 45, 46, 47, 48, 49, 50, 51})
        KT_EXPECT_EQ(t, f[i], 0);

    text_buf m;
    KT_EXPECT_STREQ(t, show(m, proc_pid_statm, current), "0 0 0 0 0 0 0\n");

    text_buf st;
    s = show(st, proc_pid_status, current);
    KT_EXPECT(t, has_line(s, "State:\tR (running)"));
    KT_EXPECT(t, has_line(s, "Pid:\t1"));
    KT_EXPECT(t, has_line(s, "PPid:\t0"));
    KT_EXPECT(t, has_line(s, "Uid:\t0\t0\t0\t0"));
    KT_EXPECT(t, has_line(s, "Seccomp:\t0"));
    KT_EXPECT(t, !strstr(s, "VmSize"));
    KT_EXPECT(t, strstr(s, "\nvoluntary_ctxt_switches:\t") != nullptr);
}

// Signal sets run from signal 64 down; a name's backslash and newline are
// escaped in "status" and left raw in "stat".
void status_signals_and_name(ktest *t)
{
    char saved_comm[TASK_COMM_LEN];
    get_task_comm(saved_comm, current);
    sigset_t saved = current->blocked;
    sigset_t block = saved;
    sigaddset(&block, 1);
    sigaddset(&block, 64);
    spin_lock_irq(&current->sighand->siglock);
    current->blocked = block;
    spin_unlock_irq(&current->sighand->siglock);
    __set_task_comm(current, "a\\b\nc", false);

    text_buf st;
    const char *s = show(st, proc_pid_status, current);
    KT_EXPECT(t, has_line(s, "Name:\ta\\\\b\\nc"));
    KT_EXPECT(t, has_line(s, "SigBlk:\t8000000000000001"));
    text_buf sb;
    s = show(sb, proc_tid_stat, current);
    KT_EXPECT(t, strncmp(s, "1 (a\\b\nc) R ", 12) == 0);
    long long f[53] = {};
    KT_EXPECT_EQ(t, stat_fields(s, f), 52);
    KT_EXPECT_EQ(t, f[32], 1); // blocked: signal 64 is beyond the first word

    spin_lock_irq(&current->sighand->siglock);
    current->blocked = saved;
    spin_unlock_irq(&current->sighand->siglock);
    __set_task_comm(current, saved_comm, false);
}

struct completion sleeper_go;

int sleeper(void *)
{
    wait_for_completion(&sleeper_go);
    return 0;
}

// A task asleep uninterruptibly: "D" in "stat", its text in "status", and
// the parent is the suite runner.
void sleeping_task(ktest *t)
{
    init_completion(&sleeper_go);
    task_struct *task = ktask_start(sleeper, nullptr, "pf_sleeper");
    for (int i = 0; i < 1000 && READ_ONCE(task->state) != TASK_UNINTERRUPTIBLE; i++)
        schedule_timeout_uninterruptible(1);
    text_buf b;
    const char *s = show(b, proc_tid_stat, task);
    long long f[53] = {};
    KT_EXPECT_EQ(t, stat_fields(s, f), 52);
    KT_EXPECT_EQ(t, f[3], 'D');
    KT_EXPECT_EQ(t, f[4], 1);
    KT_EXPECT(t, strstr(s, " (pf_sleeper) D ") != nullptr);
    text_buf st;
    s = show(st, proc_pid_status, task);
    KT_EXPECT(t, has_line(s, "State:\tD (disk sleep)"));
    KT_EXPECT(t, has_line(s, "Name:\tpf_sleeper"));
    complete(&sleeper_go);
    ktask_wait_dead(task);
}

// "limits": a header, then one row per limit; rows without a unit end
// right after the hard limit's column.
void limits_text(ktest *t)
{
    auto *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    int n = proc_pid_limits(current, page);
    KT_EXPECT(t, n > 0 && n < 4096);
    page[n > 0 ? n : 0] = '\0';
    KT_EXPECT(t, has_line(page, "Limit                     Soft Limit           Hard Limit           Units     "));
    KT_EXPECT(t, has_line(page, "Max nice priority         0                    0                    "));
    int lines = 0;
    for (const char *p = page; *p; p++)
        lines += *p == '\n';
    KT_EXPECT_EQ(t, lines, 17);
    free_page(reinterpret_cast<unsigned long>(page));
}

} // namespace

KTEST_SUITE(proc_files, KTEST_CASE(kernel_thread_files), KTEST_CASE(status_signals_and_name),
            KTEST_CASE(sleeping_task), KTEST_CASE(limits_text));
