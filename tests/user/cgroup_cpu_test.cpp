// The "cpu" and "cpuacct" controllers from user space, on a hierarchy of
// the two: "cpu.shares" and its limits, the refusal of tasks outside the
// fair class, CPU time divided by weight between spinning groups (in a
// cpuset of one CPU and over every CPU), the "cpuacct.usage" reset, and a
// nested group's time charged to its ancestors.
//
// Run under -icount with idle sleeps skipped: the measuring windows are
// guest time, and the figures are the kernel's own (cpuacct), so a busy
// host changes nothing.
#include "cgroup_mount.h"
#include "runtime/ulib.h"

#include <uapi/tovix/mman.h>
#include <uapi/tovix/sched.h>

#include <initializer_list>

namespace {

constexpr int SCHED_OTHER = 0, SCHED_FIFO = 1;
constexpr const char *kRoot = "/tmp/cgc";
constexpr long kWindowMs = 2000;

long mount_cpu_hierarchy()
{
    sys_mkdir(kRoot, 0755);
    return sys(__NR_mount, L("cgroup"), L(kRoot), L("cgroup"), 0, L("cpu,cpuacct"));
}
long umount_cpu_hierarchy() { return sys(__NR_umount, L(kRoot), 0); }
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }

// kRoot/group/file (group "" for the root).
const char *path_of(const char *group, const char *file)
{
    static char buf[4][128];
    static int turn;
    char *p = buf[turn++ % 4];
    size_t n = strlen(kRoot);
    memcpy(p, kRoot, n);
    p[n++] = '/';
    for (const char *s : {group, *group ? "/" : "", file}) {
        size_t k = strlen(s);
        memcpy(p + n, s, k);
        n += k;
    }
    p[n] = '\0';
    return p;
}

long put_task(const char *group, long pid) { return write_number_file(path_of(group, "tasks"), pid); }
long long usage(const char *group) { return read_number_file(path_of(group, "cpuacct.usage")); }

// Whether the group's "tasks" lists pid.
bool lists(const char *group, long pid)
{
    static char buf[4096];
    if (read_file(path_of(group, "tasks"), buf, sizeof buf) < 0)
        return false;
    long cur = 0;
    for (const char *p = buf; *p; p++) {
        if (*p == '\n') {
            if (cur == pid)
                return true;
            cur = 0;
        } else {
            cur = cur * 10 + (*p - '0');
        }
    }
    return false;
}

// "cpuacct.usage_percpu": one value per CPU, each followed by a space,
// then a newline.  The count of values, or -1 for another shape.
int usage_percpu(const char *group, long long out[8])
{
    char buf[256];
    long n = read_file(path_of(group, "cpuacct.usage_percpu"), buf, sizeof buf);
    if (n < 2 || buf[n - 1] != '\n' || buf[n - 2] != ' ')
        return -1;
    int count = 0;
    const char *p = buf;
    while (*p != '\n') {
        if (count == 8 || *p < '0' || *p > '9')
            return -1;
        long long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        if (*p++ != ' ')
            return -1;
        out[count++] = v;
    }
    return count;
}

long set_policy(long pid, int policy, int prio)
{
    struct sched_param p = {prio};
    return sys(__NR_sched_setscheduler, pid, policy, L(&p));
}

int spin_forever(long)
{
    for (;;)
        __asm__ __volatile__("" ::: "memory");
}

int pause_forever(long)
{
    for (;;)
        sys_pause();
}

void end(long pid)
{
    sys_kill((int)pid, SIGKILL);
    reap(pid);
}

// Keeps a task on `cpu` alone: in a cpuset of that CPU, on a hierarchy of
// its own beside the cpu one.
long confine(long pid, int cpu)
{
    constexpr const char *kCpusets = "/tmp/cgcs";
    if (!cgroup_mounted(kCpusets, "cpuset"))
        return -1;
    char name[8] = "cpu";
    name[3] = (char)('0' + cpu);
    name[4] = '\0';
    char rel[32];
    size_t n = strlen(name);
    memcpy(rel, name, n);
    sys_mkdir(cgroup_path(kCpusets, name), 0755);
    memcpy(rel + n, "/cpuset.cpus", 13);
    if (write_number_file(cgroup_path(kCpusets, rel), cpu) <= 0)
        return -1;
    memcpy(rel + n, "/cpuset.mems", 13);
    if (write_number_file(cgroup_path(kCpusets, rel), 0) <= 0)
        return -1;
    memcpy(rel + n, "/tasks", 7);
    return write_number_file(cgroup_path(kCpusets, rel), pid) > 0 ? 0 : -1;
}

// Milliseconds of guest time pass for the parent, which sleeps meanwhile.
void let_run(long ms)
{
    long until = clock_ms() + ms;
    for (long now = clock_ms(); now < until; now = clock_ms())
        sleep_ms(until - now);
}

int shares_by_the_table()
{
    CHECK(mount_cpu_hierarchy() == 0);
    CHECK(sys_mkdir(path_of("", "g"), 0755) == 0);
    CHECK(read_number_file(path_of("g", "cpu.shares")) == 1024);
    struct row {
        long long written, read;
    } rows[] = {
        {1, 2},
        {0, 2},
        {3, 3},
        {2048, 2048},
        {262144, 262144},
        {1000000, 262144},
        {4294967297LL, 262144}, // clamped whole, not narrowed to 1 first
    };
    for (const row &r : rows) {
        long w = write_number_file(path_of("g", "cpu.shares"), r.written);
        long long got = read_number_file(path_of("g", "cpu.shares"));
        if (w <= 0 || got != r.read)
            print_num("shares written", (long)r.written);
        CHECK(w > 0 && got == r.read);
    }
    // The root group's weight is not the controller's to set.
    CHECK(read_number_file(path_of("", "cpu.shares")) == 1024);
    CHECK(write_number_file(path_of("", "cpu.shares"), 2048) == -EINVAL);
    CHECK(read_number_file(path_of("", "cpu.shares")) == 1024);
    CHECK(sys_rmdir(path_of("", "g")) == 0);
    CHECK(umount_cpu_hierarchy() == 0);
    return 0;
}

// The FIFO thread's id, for the parent: in a page the fork shares.
volatile long *fifo_tid;

int fifo_thread(void *)
{
    if (set_policy(0, SCHED_FIFO, 1) != 0)
        return 1;
    *fifo_tid = sys_gettid();
    for (;;)
        sys_pause();
}

// A process whose main thread is fair and whose second thread is FIFO.
int mixed_process(long)
{
    static char stack[16384];
    if (spawn_thread(fifo_thread, nullptr, stack, sizeof stack, 0) < 0)
        return 1;
    for (;;)
        sys_pause();
}

int only_fair_tasks_move()
{
    CHECK(mount_cpu_hierarchy() == 0);
    CHECK(sys_mkdir(path_of("", "g"), 0755) == 0);

    // A fair task moves in; made FIFO there, it cannot leave, not even for
    // the root group; fair again, it can.
    long t = spawn(pause_forever);
    CHECK(t > 0);
    CHECK(put_task("g", t) > 0 && lists("g", t));
    CHECK(set_policy(t, SCHED_FIFO, 1) == 0);
    CHECK(put_task("", t) == -EINVAL);
    CHECK(lists("g", t) && !lists("", t));
    CHECK(set_policy(t, SCHED_OTHER, 0) == 0);
    CHECK(put_task("", t) > 0 && lists("", t) && !lists("g", t));

    // A FIFO task in the root group does not get in.
    CHECK(set_policy(t, SCHED_FIFO, 1) == 0);
    CHECK(put_task("g", t) == -EINVAL);
    CHECK(lists("", t) && !lists("g", t));
    end(t);

    // One FIFO thread refuses its whole process: the fair one stays too.
    void *page = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK(!((long)page < 0 && (long)page > -4096));
    fifo_tid = (volatile long *)page;
    long p = spawn(mixed_process);
    CHECK(p > 0);
    while (!*fifo_tid)
        sys_yield();
    long fifo = *fifo_tid;
    CHECK(write_number_file(path_of("g", "cgroup.procs"), p) == -EINVAL);
    CHECK(lists("", p) && lists("", fifo) && !lists("g", p) && !lists("g", fifo));
    // The fair thread alone moves.
    CHECK(put_task("g", p) > 0 && lists("g", p) && lists("", fifo));
    end(p);

    CHECK(sys_rmdir(path_of("", "g")) == 0);
    CHECK(umount_cpu_hierarchy() == 0);
    return 0;
}

struct spin_group {
    const char *name;
    long shares;
    long pids[8];
    int count;
};

// Groups of spinners with their weights, each confined to `cpu` before it
// joins its group, or with cpu kSpread the i-th spinner of every group to
// CPU i mod `cpus`; the counters start once all are in.  The window is
// measured in guest time.
constexpr int kSpread = -1;

bool spin_in_groups(spin_group *groups, int ngroups, int cpu, int cpus = 1)
{
    for (int g = 0; g < ngroups; g++) {
        spin_group &sg = groups[g];
        if (sys_mkdir(path_of("", sg.name), 0755) != 0 || write_number_file(path_of(sg.name, "cpu.shares"), sg.shares) <= 0)
            return false;
        for (int i = 0; i < sg.count; i++) {
            long pid = sg.pids[i] = spawn(spin_forever);
            int where = cpu == kSpread ? i % cpus : cpu;
            if (pid <= 0 || confine(pid, where) != 0 || put_task(sg.name, pid) <= 0)
                return false;
        }
    }
    for (int g = 0; g < ngroups; g++)
        if (write_number_file(path_of(groups[g].name, "cpuacct.usage"), 0) <= 0)
            return false;
    let_run(kWindowMs);
    return true;
}

void end_groups(spin_group *groups, int ngroups)
{
    for (int g = 0; g < ngroups; g++) {
        for (int i = 0; i < groups[g].count; i++)
            if (groups[g].pids[i] > 0)
                end(groups[g].pids[i]);
        sys_rmdir(path_of("", groups[g].name));
    }
}

// a / b in hundredths, of figures below 2^42 ns (no 64-bit division here).
long ratio_100(long long a, long long b)
{
    unsigned long ua = (unsigned long)(a >> 10), ub = (unsigned long)(b >> 10);
    return a >= 0 && ub > 0 ? (long)(ua * 100 / ub) : -1;
}

int weights_on_one_cpu()
{
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 1);
    int cpu = cpus > 1 ? 1 : 0;
    CHECK(mount_cpu_hierarchy() == 0);
    spin_group groups[2] = {{"heavy", 2048, {}, 2}, {"light", 1024, {}, 2}};
    bool ok = spin_in_groups(groups, 2, cpu);
    long long heavy = usage("heavy"), light = usage("light");
    long long per[2][8];
    int n0 = usage_percpu("heavy", per[0]), n1 = usage_percpu("light", per[1]);
    end_groups(groups, 2);
    CHECK(ok);
    long r = ratio_100(heavy, light);
    print_num("one CPU: heavy/light x100", r);
    CHECK(r >= 180 && r <= 220);
    // Both groups together had the CPU for most of the window.
    CHECK((heavy + light) * 10 >= kWindowMs * 1000000LL * 9);
    CHECK(n0 == cpus && n1 == cpus);
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < cpus; i++)
            CHECK((per[g][i] != 0) == (i == cpu));
    CHECK(umount_cpu_hierarchy() == 0);
    return 0;
}

int weights_over_all_cpus()
{
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 1 && cpus <= 4);
    CHECK(mount_cpu_hierarchy() == 0);
    // Every CPU runs one spinner of each group: a group's weight is spread
    // over the CPUs by its load there, so each CPU divides its time 2:1.
    // Where the balancer would put free spinners is not what this measures:
    // it may leave a CPU with one group's tasks only, where weights divide
    // nothing.
    spin_group groups[2] = {{"heavy", 2048, {}, 4}, {"light", 1024, {}, 4}};
    bool ok = spin_in_groups(groups, 2, kSpread, cpus);
    long long heavy = usage("heavy"), light = usage("light");
    end_groups(groups, 2);
    CHECK(ok);
    long r = ratio_100(heavy, light);
    print_num("all CPUs: heavy/light x100", r);
    CHECK(r >= 160 && r <= 240);
    CHECK((heavy + light) * 10 >= cpus * kWindowMs * 1000000LL * 9);
    CHECK(umount_cpu_hierarchy() == 0);
    return 0;
}

// "stat" as the pair it shows; false for another shape.
bool stat_of(const char *group, long long &user, long long &system)
{
    char buf[128];
    if (read_file(path_of(group, "cpuacct.stat"), buf, sizeof buf) <= 0 || !starts_with(buf, "user "))
        return false;
    const char *p = buf + 5;
    user = system = 0;
    while (*p >= '0' && *p <= '9')
        user = user * 10 + (*p++ - '0');
    if (!starts_with(p, "\nsystem "))
        return false;
    p += 8;
    while (*p >= '0' && *p <= '9')
        system = system * 10 + (*p++ - '0');
    return streq(p, "\n");
}

// /proc/stat's "cpu" line: user + nice and system + irq + softirq, in the
// clock ticks it shows them in.
bool proc_stat_times(long long &user, long long &system)
{
    static char buf[4096];
    if (read_file("/proc/stat", buf, sizeof buf) <= 0 || !starts_with(buf, "cpu "))
        return false;
    long long f[7] = {};
    const char *p = buf + 4;
    for (long long &v : f) {
        while (*p == ' ')
            p++;
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
    }
    // user nice system idle iowait irq softirq
    user = f[0] + f[1];
    system = f[2] + f[5] + f[6];
    return true;
}

int usage_reset_and_ancestors()
{
    CHECK(mount_cpu_hierarchy() == 0);
    CHECK(sys_mkdir(path_of("", "p"), 0755) == 0);
    CHECK(sys_mkdir(path_of("", "p/c"), 0755) == 0);
    long long u, s;
    CHECK(stat_of("p/c", u, s) && u == 0 && s == 0);
    long long root_before = usage("");

    // A spinner in the child until the tick has charged it some user time.
    long t = spawn(spin_forever);
    CHECK(t > 0 && put_task("p/c", t) > 0);
    while (!stat_of("p/c", u, s) || u < 5)
        sleep_ms(20);
    // The scheduler's own report names the group by its path.
    CHECK(proc_ready());
    static char sched_text[65536];
    CHECK(read_file("/proc/sched_debug", sched_text, sizeof sched_text) > 0);
    CHECK(contains(sched_text, "]:/p/c\n"));
    end(t);

    long long child = usage("p/c"), parent = usage("p");
    CHECK(child > 0);
    // Charged to every ancestor once: the parent had no task of its own.
    CHECK(parent == child);
    CHECK(usage("") - root_before >= child);
    long long pu, ps;
    CHECK(stat_of("p", pu, ps) && stat_of("p/c", u, s) && pu == u && ps == s);
    // The root's categories are the system's own counters: as /proc/stat
    // shows them between two reads of it (which converts each category
    // apart, so its sum may lag by a tick a category).
    CHECK(proc_ready());
    long long u1, s1, ru, rs, u2, s2;
    CHECK(proc_stat_times(u1, s1) && stat_of("", ru, rs) && proc_stat_times(u2, s2));
    CHECK(u1 <= ru && ru <= u2 + 1 && s1 <= rs && rs <= s2 + 2);
    CHECK(ru >= u);

    // Only 0 is a value to write: it clears every CPU's figure.
    CHECK(write_number_file(path_of("p", "cpuacct.usage"), 5) == -EINVAL);
    CHECK(usage("p") == parent);
    CHECK(write_number_file(path_of("p", "cpuacct.usage"), 0) > 0);
    CHECK(usage("p") == 0 && usage("p/c") == child);
    long long per[8];
    int n = usage_percpu("p", per);
    CHECK(n == allowed_cpu_count());
    for (int i = 0; i < n; i++)
        CHECK(per[i] == 0);

    CHECK(sys_rmdir(path_of("", "p/c")) == 0);
    CHECK(sys_rmdir(path_of("", "p")) == 0);
    CHECK(umount_cpu_hierarchy() == 0);
    return 0;
}

const user_case cases[] = {
    {"shares_by_the_table", shares_by_the_table},
    {"only_fair_tasks_move", only_fair_tasks_move},
    {"weights_on_one_cpu", weights_on_one_cpu},
    {"weights_over_all_cpus", weights_over_all_cpus},
    {"usage_reset_and_ancestors", usage_reset_and_ancestors},
};

} // namespace

int main(int argc, char **argv, char **) { run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv); }
