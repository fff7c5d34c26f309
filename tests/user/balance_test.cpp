// How tasks spread over the CPUs, as a program sees it on a machine with
// several CPUs: busy tasks settle one and then two per CPU, a CPU left idle
// takes work from a busier one, a real-time task woken where a more urgent
// one runs goes to a free CPU, two deadline tasks that each need more than
// half a CPU run side by side, "isolcpus=" keeps tasks off a CPU unless
// they are pinned there, and each CPU's domains are listed under
// /proc/sys/kernel/sched_domain.
//
// Placement is read from field 39 of /proc/PID/stat.  The emulator runs
// each CPU as a host thread that a busy host may stall for a while, so a
// placement is checked as "reached, and then kept for a second", within an
// outer limit far above what an idle host needs; the time it took is
// printed.  The "isolcpus" case only runs in the boot that isolates CPU 3.
#include "runtime/ulib.h"

#include <uapi/tovix/mman.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr int SCHED_FIFO = 1, SCHED_DEADLINE = 6;
constexpr int kMaxTasks = 16;
constexpr long kOuterLimitMs = 30000;
constexpr long kStableMs = 1000;

long now_ms()
{
    timespec ts = {};
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

template <typename T> T *shared_page()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    return (long)p < 0 && (long)p > -4096 ? nullptr : (T *)p;
}

long set_affinity(long pid, u32 mask) { return sys(__NR_sched_setaffinity, pid, 4, L(&mask)); }

// Field 39 of /proc/PID/stat: the CPU the task last ran on; -1 if unknown.
int task_cpu_of(long pid)
{
    char path[64] = "/proc/";
    utoa((unsigned long)pid, path + strlen(path));
    memcpy(path + strlen(path), "/stat", 6);
    char buf[512];
    long n = read_file(path, buf, sizeof(buf));
    if (n <= 0)
        return -1;
    // The name in parentheses may hold spaces: count from its end.
    char *c = nullptr;
    for (char *h = buf; *h; h++)
        if (*h == ')')
            c = h;
    if (!c)
        return -1;
    int field = 2;
    for (; *c && field < 39; c++)
        if (*c == ' ')
            field++;
    if (field != 39)
        return -1;
    int v = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

// se.sum_exec_runtime of /proc/PID/sched, in ms; -1 if unreadable.
long long sum_exec_ms(long pid)
{
    char path[64] = "/proc/";
    utoa((unsigned long)pid, path + strlen(path));
    memcpy(path + strlen(path), "/sched", 7);
    static char buf[4096];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return -1;
    const char *c = nullptr;
    for (const char *h = buf; *h && !c; h++)
        if (starts_with(h, "se.sum_exec_runtime"))
            c = h;
    if (!c)
        return -1;
    while (*c && *c != ':')
        c++;
    if (!*c)
        return -1;
    c++;
    while (*c == ' ')
        c++;
    long long ms = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        ms = ms * 10 + (*c - '0');
    return ms;
}

bool cmdline_has(const char *word)
{
    char buf[1024];
    if (read_file("/proc/cmdline", buf, sizeof(buf)) <= 0)
        return false;
    for (const char *h = buf; *h; h++)
        if (starts_with(h, word))
            return true;
    return false;
}

// Busy children that spin until *stop.
struct spinners {
    long pid[kMaxTasks];
    int n = 0;
    volatile int *stop = nullptr;

    bool start(int count, u32 mask = 0)
    {
        stop = shared_page<volatile int>();
        if (!stop)
            return false;
        for (; n < count; n++) {
            long pid = sys_fork();
            if (pid == 0) {
                if (mask)
                    set_affinity(0, mask);
                while (!*stop)
                    ;
                sys_exit(0);
            }
            if (pid < 0)
                return false;
            pid_at(n) = pid;
        }
        return true;
    }
    long &pid_at(int i) { return pid[i]; }
    void finish()
    {
        if (stop)
            *stop = 1;
        for (int i = 0; i < n; i++) {
            int st;
            sys_wait4((int)pid[i], &st, 0);
        }
        n = 0;
    }
    ~spinners() { finish(); }
};

// Tasks per CPU of the spinners now; false if a placement could not be read.
bool per_cpu_counts(spinners &s, int counts[8])
{
    for (int c = 0; c < 8; c++)
        counts[c] = 0;
    for (int i = 0; i < s.n; i++) {
        int cpu = task_cpu_of(s.pid[i]);
        if (cpu < 0 || cpu >= 8)
            return false;
        counts[cpu]++;
    }
    return true;
}

// Waits until every one of the first `cpus` CPUs holds exactly `each`
// spinners and that stays so for kStableMs; the time it first held, or -1.
long settle(spinners &s, int cpus, int each)
{
    long start = now_ms(), since = -1;
    while (now_ms() - start < kOuterLimitMs) {
        int counts[8];
        bool even = per_cpu_counts(s, counts);
        for (int c = 0; c < cpus && even; c++)
            even = counts[c] == each;
        if (!even) {
            since = -1;
        } else {
            if (since < 0)
                since = now_ms();
            if (now_ms() - since >= kStableMs)
                return since - start;
        }
        sleep_ms(50);
    }
    return -1;
}

int test_one_per_cpu()
{
    CHECK(proc_ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 2 && cpus <= 8);
    spinners s;
    CHECK(s.start(cpus));
    long t = settle(s, cpus, 1);
    print_num("balance: one per CPU after ms ", t);
    CHECK(t >= 0);
    return 0;
}

int test_two_per_cpu()
{
    CHECK(proc_ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 2 && cpus <= 8);
    spinners s;
    CHECK(s.start(2 * cpus));
    long t = settle(s, cpus, 2);
    print_num("balance: two per CPU after ms ", t);
    CHECK(t >= 0);
    return 0;
}

// One spinner too many: when the spinner alone on a CPU ends, that CPU
// goes idle and takes one of the pair from the busiest CPU.
int test_idle_cpu_pulls()
{
    CHECK(proc_ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 2 && cpus <= 7);
    spinners s;
    CHECK(s.start(cpus + 1));
    // Settled: one CPU runs two.
    long start = now_ms();
    int counts[8], doubled = -1;
    while (now_ms() - start < kOuterLimitMs) {
        int ones = 0, twos = 0;
        if (per_cpu_counts(s, counts)) {
            for (int c = 0; c < cpus; c++) {
                ones += counts[c] == 1;
                if (counts[c] == 2) {
                    twos++;
                    doubled = c;
                }
            }
        }
        if (ones == cpus - 1 && twos == 1)
            break;
        doubled = -1;
        sleep_ms(50);
    }
    CHECK(doubled >= 0);
    // End a lone spinner (one whose CPU is not the doubled one) by killing it.
    int victim = -1;
    for (int i = 0; i < s.n && victim < 0; i++) {
        int cpu = task_cpu_of(s.pid[i]);
        if (cpu >= 0 && cpu != doubled)
            victim = i;
    }
    CHECK(victim >= 0);
    int freed = task_cpu_of(s.pid[victim]);
    sys_kill((int)s.pid[victim], SIGKILL);
    int st;
    sys_wait4((int)s.pid[victim], &st, 0);
    s.pid[victim] = s.pid[--s.n];
    // The freed CPU gets work again and every CPU ends with one.
    long t = settle(s, cpus, 1);
    print_num("balance: idle CPU busy again after ms ", t);
    print_num("balance: freed CPU ", freed);
    CHECK(t >= 0);
    return 0;
}

// A FIFO task woken on a CPU where a more urgent FIFO task spins runs on
// another CPU at once: left there it would wait for the spinner.
int test_fifo_goes_to_free_cpu()
{
    CHECK(proc_ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 2);
    struct shared {
        volatile int stop;
        volatile int high_running;
        volatile int woken_cpu;
        volatile int woken_ran;
    };
    auto *sh = shared_page<shared>();
    CHECK(sh != nullptr);
    sh->woken_cpu = -1;
    // This process stays off CPU 0.
    CHECK(set_affinity(0, ((1u << cpus) - 1) & ~1u) == 0);

    int fds[2];
    CHECK(sys(__NR_pipe, L(fds)) == 0);
    long low = sys_fork();
    if (low == 0) {
        // First run on CPU 0 so that it sleeps with CPU 0 as its CPU.
        set_affinity(0, 1);
        sched_param p = {10};
        if (sys(__NR_sched_setscheduler, 0, SCHED_FIFO, L(&p)) != 0)
            sys_exit(2);
        set_affinity(0, (1u << cpus) - 1);
        char c;
        sys_read(fds[0], &c, 1);
        unsigned cpu = 99;
        sys(__NR_getcpu, L(&cpu), 0, 0);
        sh->woken_cpu = (int)cpu;
        sh->woken_ran = 1;
        sys_exit(0);
    }
    // Let it block first.
    sleep_ms(200);
    long high = sys_fork();
    if (high == 0) {
        set_affinity(0, 1);
        sched_param p = {50};
        if (sys(__NR_sched_setscheduler, 0, SCHED_FIFO, L(&p)) != 0)
            sys_exit(2);
        sh->high_running = 1;
        long start = now_ms();
        while (!sh->stop && now_ms() - start < 20000)
            ;
        sys_exit(0);
    }
    while (!sh->high_running)
        sleep_ms(10);
    sleep_ms(100);
    CHECK(sys_write(fds[1], "x", 1) == 1);
    long start = now_ms();
    while (!sh->woken_ran && now_ms() - start < 15000)
        sleep_ms(10);
    int woke_cpu = sh->woken_cpu;
    bool ran_while_high_spun = sh->woken_ran && !sh->stop;
    sh->stop = 1;
    int st;
    CHECK(sys_wait4((int)low, &st, 0) == low && exited_with(st, 0));
    CHECK(sys_wait4((int)high, &st, 0) == high && exited_with(st, 0));
    print_num("balance: woken FIFO task ran on CPU ", woke_cpu);
    CHECK(ran_while_high_spun);
    CHECK(woke_cpu > 0 && woke_cpu < cpus);
    return 0;
}

// Two deadline tasks of 60 ms every 100 ms: one CPU cannot carry both, so
// together they get more than one CPU's worth of time.
int test_deadline_pair_in_parallel()
{
    CHECK(proc_ready());
    int cpus = allowed_cpu_count();
    CHECK(cpus >= 2);
    struct shared {
        volatile int go;
        volatile int stop;
        volatile int ready;
        volatile int failed;
    };
    auto *sh = shared_page<shared>();
    CHECK(sh != nullptr);
    long kids[2];
    for (long &k : kids) {
        k = sys_fork();
        if (k == 0) {
            sched_attr a = {};
            a.size = sizeof(a);
            a.sched_policy = SCHED_DEADLINE;
            a.sched_runtime = 60ull * 1000000;
            a.sched_deadline = 100ull * 1000000;
            a.sched_period = 100ull * 1000000;
            if (sys(__NR_sched_setattr, 0, L(&a), 0) != 0)
                __atomic_fetch_add(&sh->failed, 1, __ATOMIC_SEQ_CST);
            __atomic_fetch_add(&sh->ready, 1, __ATOMIC_SEQ_CST);
            while (!sh->stop)
                ;
            sys_exit(0);
        }
    }
    while (sh->ready < 2)
        sleep_ms(10);
    CHECK(!sh->failed);
    // Warm up, then measure windows of two seconds.  Each holds 60 %; on
    // one CPU both together could not pass 100 %.  A guest held up by a
    // busy host replenishes them late and loses some of the 120 % they
    // could get: a window that falls short is measured again, a few times
    // in all, while two tasks sharing one CPU fall short every time.
    sleep_ms(500);
    bool parallel = false, each = false, read = true;
    for (int tries = 0; tries < 4 && !(parallel && each); tries++) {
        long t0 = now_ms();
        long long a0 = sum_exec_ms(kids[0]), b0 = sum_exec_ms(kids[1]);
        sleep_ms(2000);
        long long a1 = sum_exec_ms(kids[0]), b1 = sum_exec_ms(kids[1]);
        long window = now_ms() - t0;
        int cpu_a = task_cpu_of(kids[0]), cpu_b = task_cpu_of(kids[1]);
        read = a0 >= 0 && b0 >= 0 && a1 >= 0 && b1 >= 0;
        if (!read)
            break;
        long long ran = (a1 - a0) + (b1 - b0);
        print_num("balance: deadline pair ran ms ", (long)ran);
        print_num("balance: over a window of ms ", window);
        print_num("balance: deadline CPUs (a) ", cpu_a);
        print_num("balance: deadline CPUs (b) ", cpu_b);
        parallel = ran * 100 > (long long)window * 110;
        each = (a1 - a0) * 100 > (long long)window * 40 && (b1 - b0) * 100 > (long long)window * 40;
    }
    sh->stop = 1;
    int st;
    for (long k : kids)
        CHECK(sys_wait4((int)k, &st, 0) == k && exited_with(st, 0));
    CHECK(read);
    CHECK(parallel);
    CHECK(each);
    return 0;
}

// /proc/sys/kernel/sched_domain/cpuN/domainM: present, named, writable.
int test_domain_sysctl()
{
    CHECK(proc_ready());
    char buf[64];
    CHECK(read_file("/proc/sys/kernel/sched_domain/cpu0/domain0/name", buf, sizeof(buf)) > 0);
    print("balance: cpu0 domain0 is ");
    print(buf);
    long long flags = read_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/flags");
    // Balances, at least.
    CHECK(flags > 0 && (flags & 1));
    long long pct = read_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/imbalance_pct");
    CHECK(pct > 100);
    CHECK(write_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/busy_idx", 3) > 0);
    CHECK(read_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/busy_idx") == 3);
    // Load indexes stop at 4.
    CHECK(write_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/busy_idx", 5) == -EINVAL);
    CHECK(write_number_file("/proc/sys/kernel/sched_domain/cpu0/domain0/busy_idx", 2) > 0);
    CHECK(write_text_file("/proc/sys/kernel/sched_domain/cpu0/domain0/name", "x") < 0);
    return 0;
}

// Booted with "isolcpus=3": busy tasks never run there unless pinned to it,
// and CPU 3 has no domains.
int test_isolcpus()
{
    CHECK(proc_ready());
    if (!cmdline_has("isolcpus=3")) {
        print("balance: isolcpus case needs isolcpus=3, skipped\n");
        return 0;
    }
    int cpus = allowed_cpu_count();
    // The boot task's mask no longer holds CPU 3, and neither does ours.
    CHECK(cpus == 3);
    char buf[64];
    CHECK(read_file("/proc/sys/kernel/sched_domain/cpu3/domain0/name", buf, sizeof(buf)) < 0);
    CHECK(read_file("/proc/sys/kernel/sched_domain/cpu0/domain0/name", buf, sizeof(buf)) > 0);
    spinners s;
    CHECK(s.start(8, 0xF));
    long start = now_ms();
    while (now_ms() - start < 3000) {
        int counts[8];
        CHECK(per_cpu_counts(s, counts));
        CHECK(counts[3] == 0);
        sleep_ms(50);
    }
    // Pinned there, a task goes there.
    CHECK(set_affinity(s.pid[0], 1u << 3) == 0);
    start = now_ms();
    while (task_cpu_of(s.pid[0]) != 3 && now_ms() - start < kOuterLimitMs)
        sleep_ms(20);
    CHECK(task_cpu_of(s.pid[0]) == 3);
    return 0;
}

// Booted with "relax_domain_level=N": the levels up to N balance on
// wake-up and on becoming idle, the levels above do neither.  A level's
// number is its place in the topology table (SMT, MC, DIE), built from the
// lowest up even where a level is then removed as degenerate.
int test_relax_domain_level()
{
    CHECK(proc_ready());
    char cmdline[1024];
    CHECK(read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0);
    const char *opt = nullptr;
    for (const char *h = cmdline; *h && !opt; h++)
        if (starts_with(h, "relax_domain_level="))
            opt = h + sizeof("relax_domain_level=") - 1;
    if (!opt || *opt < '0' || *opt > '9') {
        print("balance: relax_domain_level case needs relax_domain_level=N\n");
        return 0;
    }
    int relax = *opt - '0';
    constexpr long kWakeIdle = 0x10 | 0x02;
    static const char *const levels[] = {"SMT", "MC", "DIE"};
    int cpus = allowed_cpu_count();
    CHECK(cpus > 1);
    int seen = 0;
    for (int cpu = 0; cpu < cpus; cpu++) {
        for (int d = 0;; d++) {
            // /proc/sys/kernel/sched_domain/cpuC/domainD/ with C and D single digits.
            char file[64] = "/proc/sys/kernel/sched_domain/cpuC/domainD/";
            size_t dir = strlen(file);
            file[dir - 10] = (char)('0' + cpu);
            file[dir - 2] = (char)('0' + d);
            char name[32] = {};
            memcpy(file + dir, "name", 5);
            if (read_file(file, name, sizeof(name) - 1) <= 0)
                break;
            int level = -1;
            for (int l = 0; l < 3; l++)
                if (starts_with(name, levels[l]))
                    level = l;
            CHECK(level >= 0);
            memcpy(file + dir, "flags", 6);
            long long flags = read_number_file(file);
            CHECK(flags > 0);
            CHECK((flags & kWakeIdle) == (level <= relax ? kWakeIdle : 0));
            seen++;
        }
    }
    // Every CPU has a domain at least.
    CHECK(seen >= cpus);
    return 0;
}

} // namespace

CASES({"domain_sysctl", test_domain_sysctl}, {"one_per_cpu", test_one_per_cpu}, {"two_per_cpu", test_two_per_cpu},
      {"idle_cpu_pulls", test_idle_cpu_pulls}, {"fifo_goes_to_free_cpu", test_fifo_goes_to_free_cpu},
      {"deadline_pair_in_parallel", test_deadline_pair_in_parallel}, {"isolcpus", test_isolcpus},
      {"relax_domain_level", test_relax_domain_level})
