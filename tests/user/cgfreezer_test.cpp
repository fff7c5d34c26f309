// The freezer controller from user space: a group of spinners and a
// sleeper frozen and thawed (FREEZING before FROZEN, every task in D with
// its user time stopped, all running again after THAWED), and the parent
// and child rows: a child frozen through its parent, a child made under a
// frozen parent, words the state file refuses, tasks moved in and out.
//
// FREEZING is seen for certain by holding one task of the group off the
// CPU: it is pinned to this program's CPU, where this program runs at a
// real-time priority, so it cannot reach its freezing point before this
// program next sleeps.  Every wait polls the state until it reads what it
// must; the test runner's time-out bounds it.
#include "cgroup_mount.h"
#include "runtime/ulib.h"

#include <uapi/tovix/sched.h>

#include <initializer_list>

namespace {

constexpr const char *kRoot = "/tmp/cgf";

long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }

bool freezer_root() { return cgroup_mounted(kRoot, "freezer"); }

const char *at(const char *rel) { return cgroup_path(kRoot, rel); }

long write_num(const char *path, long v)
{
    char buf[24];
    utoa((unsigned long)v, buf);
    return write_text_file(path, buf);
}

// Whether the file reads exactly `want` and a newline.
bool reads(const char *path, const char *want)
{
    char buf[64];
    long n = read_file(path, buf, sizeof buf);
    size_t len = strlen(want);
    return n == (long)len + 1 && !memcmp(buf, want, len) && buf[len] == '\n';
}

// Polls a state file until it reads `want`; false if it ever reads
// something that may not come before it (THAWED while freezing).
bool wait_state(const char *path, const char *want)
{
    for (;;) {
        if (reads(path, want))
            return true;
        if (!streq(want, "THAWED") && reads(path, "THAWED"))
            return false;
        sleep_ms(1);
    }
}

// The state letter and user time (clock ticks) of /proc/PID/stat.
bool proc_stat(long pid, char *state, unsigned long *utime)
{
    char path[40] = "/proc/", buf[512];
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    long n = read_file(path, buf, sizeof buf);
    long at = n - 1;
    while (at > 0 && buf[at] != ')')
        at--;
    if (at <= 0 || at + 2 >= n)
        return false;
    *state = buf[at + 2];
    // After the state: ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt, then utime.
    const char *p = buf + at + 3;
    for (int field = 0; field < 11; field++) {
        while (*p == ' ')
            p++;
        if (field == 10)
            break;
        while (*p && *p != ' ')
            p++;
    }
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (unsigned long)(*p++ - '0');
    *utime = v;
    return true;
}

char state_of(long pid)
{
    char s = '?';
    unsigned long u;
    proc_stat(pid, &s, &u);
    return s;
}

unsigned long utime_of(long pid)
{
    char s;
    unsigned long u = 0;
    proc_stat(pid, &s, &u);
    return u;
}

// Polls until pid's user time passes `since`: it runs.
void wait_runs(long pid, unsigned long since)
{
    while (utime_of(pid) <= since)
        sleep_ms(1);
}

int spin_forever(long)
{
    for (;;) {
    }
}

int pause_forever(long)
{
    for (;;)
        sys_pause();
}

long set_affinity(long pid, u32 mask) { return sys(__NR_sched_setaffinity, pid, 4, L(&mask)); }

long set_fifo(int prio)
{
    sched_param p = {prio};
    return sys(__NR_sched_setscheduler, 0, prio ? 1 /* FIFO */ : 0, L(&p));
}

// A spinner that cannot run until this program sleeps: it shares this
// program's CPU (CPU 0), where this program then runs at real-time
// priority.  Call once per case, before any other real-time change.
long held_spinner()
{
    if (set_affinity(0, 1) != 0)
        return -1;
    long pid = spawn(spin_forever);
    if (pid <= 0 || set_fifo(1) != 0)
        return -1;
    return pid;
}

void kill_all(std::initializer_list<long> pids)
{
    for (long pid : pids) {
        sys_kill((int)pid, SIGKILL);
        reap(pid);
    }
}

int freeze_and_thaw()
{
    CHECK(proc_ready());
    CHECK(freezer_root());
    // The root group never freezes: it has no state file.
    CHECK(sys_open(at("freezer.state"), O_RDONLY) == -ENOENT);
    CHECK(sys_mkdir(at("g"), 0755) == 0);
    CHECK(reads(at("g/freezer.state"), "THAWED"));

    long spinners[4];
    for (long &s : spinners) {
        s = spawn(spin_forever);
        CHECK(s > 0);
    }
    long sleeper = spawn(pause_forever);
    CHECK(sleeper > 0);
    long held = held_spinner();
    CHECK(held > 0);
    for (long pid : {spinners[0], spinners[1], spinners[2], spinners[3], sleeper, held})
        CHECK(write_num(at("g/cgroup.procs"), pid) > 0);
    CHECK(wait_task_sleeping(sleeper));

    CHECK(write_text_file(at("g/freezer.state"), "FROZEN\n") > 0);
    CHECK(reads(at("g/freezer.state"), "FREEZING")); // the held spinner has not run
    CHECK(reads(at("g/freezer.self_freezing"), "1"));
    CHECK(reads(at("g/freezer.parent_freezing"), "0"));
    CHECK(wait_state(at("g/freezer.state"), "FROZEN"));

    const long all[] = {spinners[0], spinners[1], spinners[2], spinners[3], sleeper, held};
    unsigned long before[6];
    for (int i = 0; i < 6; i++) {
        char s = '?';
        CHECK(proc_stat(all[i], &s, &before[i]));
        CHECK(s == 'D');
    }
    // Spinning tasks would gain ticks over this stretch; frozen ones gain
    // none, however slow the host.
    sleep_ms(300);
    for (int i = 0; i < 6; i++) {
        char s = '?';
        unsigned long u = 0;
        CHECK(proc_stat(all[i], &s, &u));
        CHECK(s == 'D' && u == before[i]);
    }
    CHECK(reads(at("g/freezer.state"), "FROZEN"));

    CHECK(write_text_file(at("g/freezer.state"), "THAWED") > 0);
    CHECK(reads(at("g/freezer.state"), "THAWED"));
    CHECK(reads(at("g/freezer.self_freezing"), "0"));
    for (int i = 0; i < 4; i++)
        wait_runs(spinners[i], before[i]);
    wait_runs(held, before[5]);
    CHECK(wait_task_sleeping(sleeper));

    kill_all({spinners[0], spinners[1], spinners[2], spinners[3], sleeper, held});
    CHECK(sys_rmdir(at("g")) == 0);
    return 0;
}

int parent_and_child()
{
    CHECK(proc_ready());
    CHECK(freezer_root());
    CHECK(sys_mkdir(at("p"), 0755) == 0);
    CHECK(sys_mkdir(at("p/c"), 0755) == 0);
    long a = spawn(spin_forever);
    CHECK(a > 0);
    CHECK(write_num(at("p/c/cgroup.procs"), a) > 0);

    // Frozen through the parent.
    CHECK(write_text_file(at("p/freezer.state"), "FROZEN") > 0);
    CHECK(reads(at("p/freezer.self_freezing"), "1") && reads(at("p/freezer.parent_freezing"), "0"));
    CHECK(reads(at("p/c/freezer.self_freezing"), "0") && reads(at("p/c/freezer.parent_freezing"), "1"));
    CHECK(wait_state(at("p/freezer.state"), "FROZEN"));
    CHECK(reads(at("p/c/freezer.state"), "FROZEN"));
    CHECK(state_of(a) == 'D');
    // Thawing the child alone is accepted; the parent keeps it frozen.
    CHECK(write_text_file(at("p/c/freezer.state"), "THAWED") > 0);
    CHECK(reads(at("p/c/freezer.state"), "FROZEN"));
    CHECK(state_of(a) == 'D');

    // A child made under a frozen parent is frozen at once.
    CHECK(sys_mkdir(at("p/d"), 0755) == 0);
    CHECK(reads(at("p/d/freezer.state"), "FROZEN"));
    CHECK(reads(at("p/d/freezer.parent_freezing"), "1"));

    // Only the two words; nothing changes otherwise.
    for (const char *bad : {"FREEZING", "frozen", "FROZEN THAWED", "bogus"})
        CHECK(write_text_file(at("p/freezer.state"), bad) == -EINVAL);
    CHECK(reads(at("p/freezer.state"), "FROZEN"));

    // A task moved into the frozen group freezes; the group is FREEZING
    // until it has.
    long b = held_spinner();
    CHECK(b > 0);
    unsigned long b_ran = utime_of(b);
    CHECK(write_num(at("p/cgroup.procs"), b) > 0);
    CHECK(reads(at("p/freezer.state"), "FREEZING"));
    CHECK(wait_state(at("p/freezer.state"), "FROZEN"));
    CHECK(state_of(b) == 'D');
    // Moved out into a thawed group, it runs again.
    CHECK(write_num(at("cgroup.procs"), b) > 0);
    wait_runs(b, b_ran);
    CHECK(reads(at("p/freezer.state"), "FROZEN"));

    // A child frozen by itself too stays frozen when the parent thaws.
    CHECK(write_text_file(at("p/c/freezer.state"), "FROZEN") > 0);
    CHECK(reads(at("p/c/freezer.self_freezing"), "1"));
    unsigned long a_ran = utime_of(a);
    CHECK(write_text_file(at("p/freezer.state"), "THAWED") > 0);
    CHECK(reads(at("p/freezer.state"), "THAWED"));
    CHECK(reads(at("p/d/freezer.state"), "THAWED"));
    CHECK(reads(at("p/c/freezer.parent_freezing"), "0"));
    CHECK(reads(at("p/c/freezer.state"), "FROZEN"));
    CHECK(state_of(a) == 'D' && utime_of(a) == a_ran);
    CHECK(write_text_file(at("p/c/freezer.state"), "THAWED") > 0);
    CHECK(reads(at("p/c/freezer.state"), "THAWED"));
    wait_runs(a, a_ran);

    // A group without tasks is frozen on the first read.
    CHECK(sys_mkdir(at("e"), 0755) == 0);
    CHECK(write_text_file(at("e/freezer.state"), "FROZEN") > 0);
    CHECK(reads(at("e/freezer.state"), "FROZEN"));
    CHECK(sys_rmdir(at("e")) == 0);

    kill_all({a, b});
    for (const char *d : {"p/c", "p/d", "p"})
        CHECK(sys_rmdir(at(d)) == 0);
    return 0;
}

} // namespace

CASES({"freeze_and_thaw", freeze_and_thaw}, {"parent_and_child", parent_and_child})
