// The OOM killer seen from user space, on a small machine without swap.
//
// Each row of the table starts a few "hog" processes that fill part of the
// free memory with pages carrying their owner, their index and a checksum,
// each with its own oom_score_adj, with or without the administrator's
// capabilities, with threads or with children of its own.  Then an
// allocator (oom_score_adj -1000 unless the row wants it killed) touches
// pages until the kernel log names a victim.  The row checks the one
// "Killed process" line, and the "Kill process" line before it, against
// the pids it expects; that the victim died of SIGKILL; that every
// survivor's pages are intact; and, before the shortage, that
// /proc/PID/oom_score follows the badness formula for every hog.
//
// Sizes are shares of MemFree at the start of the row (the program's own
// archive sits in RAM), so the table holds whatever the machine's size.
// Every task of a row waits in a pipe read or a thread wait, so a victim
// always dies when it is told to; the allocator stops as soon as the log
// shows a kill, so the row needs exactly one.
#include "runtime/ulib.h"

namespace {

constexpr unsigned long PAGE = 4096;
constexpr int MAX_TASKS = 6;
constexpr int ALLOCATOR = -2; // the allocator, in place of a task index
constexpr int NONE = -1;

long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long setuid(long uid) { return sys(__NR_setuid, uid); }
long pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }

// ---- a row of the table

struct hog_desc {
    int permille; // resident size in thousandths of MemFree; 0 ends the list
    short adj;    // oom_score_adj
    bool admin;   // keeps root's capabilities (otherwise runs as uid 1000)
    int parent;   // index of the hog that forks it, or NONE for the case
    int threads;  // extra threads beside the leader
};

struct row {
    const char *name;
    hog_desc tasks[MAX_TASKS];
    short alloc_adj;       // the allocator's oom_score_adj
    bool kill_allocating;  // vm.oom_kill_allocating_task=1 for this row
    int chosen;            // whom "Kill process" names (a task index or ALLOCATOR)
    int victim;            // whom "Killed process" names
};

// What the tasks of a row share with the case (one shared anonymous page).
struct shared_page {
    volatile int pid[MAX_TASKS];
    volatile int intact[MAX_TASKS];        // 1: pages intact, 2: corrupt
    volatile int child_status[MAX_TASKS];  // wait status seen by a hog's parent hog
    volatile int child_reaped[MAX_TASKS];
    volatile u32 thread_tid[MAX_TASKS][4];
};

shared_page *shared;
int ready_pipe[2], go_pipe[2];
const row *cur;
long budget_pages; // MemFree at the start of the row

char rec[2048];

// ---- filling and checking pages

u32 page_sum(const u32 *w)
{
    u32 s = 0x9e3779b9;
    for (unsigned i = 0; i < PAGE / 4 - 1; i++)
        s = (s ^ w[i]) * 16777619u;
    return s;
}

// Every page: owner, index, a few words of pattern, and the sum in the last
// word.
void fill(char *base, long pages, u32 owner)
{
    for (long i = 0; i < pages; i++) {
        u32 *w = (u32 *)(base + i * PAGE);
        w[0] = owner;
        w[1] = (u32)i;
        w[511] = owner * 2654435761u + (u32)i;
        w[1022] = ~(u32)i;
        w[PAGE / 4 - 1] = page_sum(w);
    }
}

bool intact(const char *base, long pages, u32 owner)
{
    for (long i = 0; i < pages; i++) {
        const u32 *w = (const u32 *)(base + i * PAGE);
        if (w[0] != owner || w[1] != (u32)i || w[PAGE / 4 - 1] != page_sum(w))
            return false;
    }
    return true;
}

// ---- the hogs

long pages_of(int idx) { return budget_pages * cur->tasks[idx].permille / 1000; }

int thread_body(void *)
{
    char c;
    // Leaves when the process is told to go (end of file) or dies.
    while (sys_read(go_pipe[0], &c, 1) > 0) {
    }
    return 0;
}

alignas(16) char thread_stacks[4][16384];

[[noreturn]] void run_hog(int idx);

// Forks a hog of the row (its own process, then its memory).
long start_hog(int idx)
{
    long pid = sys_fork();
    if (pid == 0)
        run_hog(idx);
    return pid;
}

[[noreturn]] void run_hog(int idx)
{
    const hog_desc &t = cur->tasks[idx];
    sys_alarm(120);
    // Only the case may write to the go pipe, or the end of file never
    // comes; only the case reads the ready pipe.
    sys_close(go_pipe[1]);
    sys_close(ready_pipe[0]);
    char num[16];
    const char *adj = t.adj < 0 ? "-" : "";
    char buf[24];
    buf[0] = 0;
    memcpy(buf, adj, strlen(adj) + 1);
    utoa((unsigned long)(t.adj < 0 ? -t.adj : t.adj), num);
    memcpy(buf + strlen(buf), num, strlen(num) + 1);
    if (write_text_file("/proc/self/oom_score_adj", buf) < 0)
        sys_exit(90);
    shared->pid[idx] = (int)sys_getpid();
    // Children first: forked later they would share this hog's pages.
    long kids[MAX_TASKS];
    int nkids = 0;
    for (int i = 0; cur->tasks[i].permille; i++)
        if (cur->tasks[i].parent == idx)
            kids[nkids++] = i;
    long kid_pid[MAX_TASKS];
    for (int k = 0; k < nkids; k++)
        kid_pid[k] = start_hog((int)kids[k]);
    if (!t.admin && setuid(1000) != 0)
        sys_exit(91);
    for (int k = 0; k < t.threads && k < 4; k++) {
        long tid = spawn_thread(thread_body, nullptr, thread_stacks[k], sizeof thread_stacks[k], 0);
        if (tid <= 0)
            sys_exit(92);
        shared->thread_tid[idx][k] = (u32)tid;
    }
    long pages = pages_of(idx);
    char *mem = (char *)sys_mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)mem < 0 && (long)mem > -4096)
        sys_exit(93);
    fill(mem, pages, (u32)shared->pid[idx]);
    char c = 'r';
    sys_write(ready_pipe[1], &c, 1);
    while (sys_read(go_pipe[0], &c, 1) > 0) {
    }
    shared->intact[idx] = intact(mem, pages, (u32)shared->pid[idx]) ? 1 : 2;
    for (int k = 0; k < nkids; k++) {
        int st = -1;
        if (sys_wait4((int)kid_pid[k], &st, 0) == kid_pid[k]) {
            shared->child_status[kids[k]] = st;
            shared->child_reaped[kids[k]] = 1;
        }
    }
    sys_exit(0);
}

// ---- the allocator

// Touches pages until the log names a victim, then lets them go.  The
// reader is placed after the newest record before the first page.
[[noreturn]] void run_allocator(short adj, int log_fd)
{
    sys_alarm(120);
    char buf[16], num[16];
    buf[0] = 0;
    if (adj < 0)
        memcpy(buf, "-", 2);
    utoa((unsigned long)(adj < 0 ? -adj : adj), num);
    memcpy(buf + strlen(buf), num, strlen(num) + 1);
    if (write_text_file("/proc/self/oom_score_adj", buf) < 0)
        sys_exit(80);
    // More than is free: no commit charge, or the mapping is refused
    // before a page is touched.
    long most = budget_pages;
    char *mem = (char *)sys_mmap(nullptr, most * PAGE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
    if ((long)mem < 0 && (long)mem > -4096)
        sys_exit(81);
    for (long i = 0; i < most; i++) {
        mem[i * PAGE] = 1;
        if (i % 32)
            continue;
        long n;
        while ((n = sys_read(log_fd, rec, sizeof rec - 1)) != -EAGAIN) {
            if (n == -EPIPE)
                continue; // overrun: the reader goes on at the oldest record
            if (n <= 0)
                sys_exit(82);
            rec[n] = 0;
            for (char *p = rec; *p; p++)
                if (starts_with(p, "Killed process ")) {
                    sys_munmap(mem, most * PAGE);
                    sys_exit(0);
                }
        }
    }
    sys_exit(83); // all of MemFree and no kill
}

// ---- the log

// Reads every record after the reader's place; for the "Killed process"
// and "Kill process" lines (those of the OOM killer) the pids they name.
struct log_verdict {
    int killed[4];
    int nkilled;
    int chosen[4];
    int nchosen;
    int chosen_score[4];
};

long parse_num(const char *&p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

log_verdict read_verdict(int fd)
{
    log_verdict v = {};
    for (;;) {
        long n = sys_read(fd, rec, sizeof rec - 1);
        if (n == -EPIPE)
            continue;
        if (n <= 0)
            break;
        rec[n] = 0;
        const char *p = rec;
        while (*p && *p != ';')
            p++;
        if (*p)
            p++;
        if (starts_with(p, "Killed process ")) {
            p += 15;
            if (v.nkilled < 4)
                v.killed[v.nkilled] = (int)parse_num(p);
            v.nkilled++;
            continue;
        }
        // "<message>: Kill process %d (%s) score %d or sacrifice child"
        for (const char *q = p; *q; q++) {
            if (!starts_with(q, ": Kill process "))
                continue;
            q += 15;
            int pid = (int)parse_num(q);
            const char *s = q;
            while (*s && !starts_with(s, ") score "))
                s++;
            int score = -1;
            if (*s) {
                s += 8;
                score = (int)parse_num(s);
            }
            if (v.nchosen < 4) {
                v.chosen[v.nchosen] = pid;
                v.chosen_score[v.nchosen] = score;
            }
            v.nchosen++;
            break;
        }
    }
    return v;
}

// ---- the score

char path[64];

const char *proc_path(long pid, const char *file, long tid = 0)
{
    char num[16];
    path[0] = 0;
    auto add = [](const char *s) { memcpy(path + strlen(path), s, strlen(s) + 1); };
    add("/proc/");
    add(utoa((unsigned long)pid, num));
    if (tid) {
        add("/task/");
        add(utoa((unsigned long)tid, num));
    }
    add("/");
    add(file);
    return path;
}

// What /proc/PID/oom_score must say, from the task's own status: resident,
// page-table and swapped pages; 3 % off for an administrator; the signed
// adjustment in thousandths of all memory; at least 1; then as thousandths
// of all memory.
long expected_score(long pid, const hog_desc &t, unsigned long total)
{
    if (t.adj == -1000)
        return 0;
    long rss = file_number(proc_path(pid, "status"), "VmRSS");
    long pte = file_number(proc_path(pid, "status"), "VmPTE");
    long swp = file_number(proc_path(pid, "status"), "VmSwap");
    if (rss < 0 || pte < 0 || swp < 0)
        return -1;
    // Small machines only: every product below fits in 32 bits.
    long points = (rss + pte + swp) / 4;
    if (t.admin)
        points -= points * 3 / 100;
    points += (long)t.adj * (long)(total / 1000);
    if (points < 1)
        points = 1;
    return (long)((unsigned long)points * 1000 / total);
}

// ---- one row

int run_row(const row &r)
{
    cur = &r;
    // A hang guard only: a row fills most of memory twice over.
    sys_alarm(150);
    CHECK(proc_ready());
    long free_kb = file_number("/proc/meminfo", "MemFree");
    long total_kb = file_number("/proc/meminfo", "MemTotal");
    long swap_kb = file_number("/proc/meminfo", "SwapTotal");
    CHECK(free_kb > 8192 && total_kb > 0 && swap_kb == 0);
    budget_pages = free_kb / 4;
    unsigned long total = (unsigned long)(total_kb + swap_kb) / 4;

    shared = (shared_page *)sys_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)shared > 0 || (long)shared < -4096);
    memset((void *)shared, 0, sizeof *shared);
    CHECK(pipe(ready_pipe) == 0 && pipe(go_pipe) == 0);
    CHECK(write_number_file("/proc/sys/vm/oom_kill_allocating_task", r.kill_allocating ? 1 : 0) >= 0);

    int ntasks = 0;
    while (ntasks < MAX_TASKS && r.tasks[ntasks].permille)
        ntasks++;
    long top[MAX_TASKS];
    int ntop = 0;
    for (int i = 0; i < ntasks; i++)
        if (r.tasks[i].parent == NONE) {
            top[ntop] = start_hog(i);
            CHECK(top[ntop] > 0);
            ntop++;
        }
    sys_close(ready_pipe[1]);
    sys_close(go_pipe[0]);
    char c;
    for (int i = 0; i < ntasks; i++)
        CHECK(sys_read(ready_pipe[0], &c, 1) == 1);

    // Before the shortage: every hog's score by the formula, the threads'
    // the same as their process's.
    for (int i = 0; i < ntasks; i++) {
        long want = expected_score(shared->pid[i], r.tasks[i], total);
        CHECK(want >= 0);
        long got = read_number_file(proc_path(shared->pid[i], "oom_score"));
        if (got != want) {
            print_num("task", i);
            print_num("oom_score", got);
            print_num("formula", want);
        }
        CHECK(got == want);
        for (int k = 0; k < r.tasks[i].threads; k++)
            CHECK(read_number_file(proc_path(shared->pid[i], "oom_score", shared->thread_tid[i][k])) == want);
    }

    long log_fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(log_fd >= 0);
    CHECK(lseek((int)log_fd, 0, 2) == 0);
    long alloc_log = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(alloc_log >= 0);
    CHECK(lseek((int)alloc_log, 0, 2) == 0);
    long alloc = sys_fork();
    if (alloc == 0)
        run_allocator(r.alloc_adj, (int)alloc_log);
    CHECK(alloc > 0);
    int alloc_status = reap(alloc);
    sys_close((int)alloc_log);

    // The hogs that are direct children: the victim among them is dead
    // already; the others check their pages once told to go.
    log_verdict v = read_verdict((int)log_fd);
    int victim_status = -1;
    int victim_pid = r.victim == ALLOCATOR ? (int)alloc : shared->pid[r.victim];
    int chosen_pid = r.chosen == ALLOCATOR ? (int)alloc : shared->pid[r.chosen];
    sys_close(go_pipe[1]);
    for (int j = 0; j < ntop; j++) {
        int st = reap(top[j]);
        if (top[j] == victim_pid) {
            victim_status = st;
        } else {
            if (!exited_with(st, 0)) {
                print_num("survivor", top[j]);
                print_num("status", st);
            }
            CHECK(exited_with(st, 0));
        }
    }
    if (r.victim == ALLOCATOR)
        victim_status = alloc_status;
    else {
        if (!exited_with(alloc_status, 0))
            print_num("allocator status", alloc_status);
        CHECK(exited_with(alloc_status, 0));
    }
    if (r.victim >= 0 && r.tasks[r.victim].parent != NONE) {
        CHECK(shared->child_reaped[r.victim]);
        victim_status = shared->child_status[r.victim];
    }
    // The same write went to kill the allocating task and the victim: the
    // log has the whole story once every task is reaped.
    log_verdict rest = read_verdict((int)log_fd);
    for (int i = 0; i < rest.nkilled && v.nkilled < 4; i++)
        v.killed[v.nkilled++] = rest.killed[i];
    for (int i = 0; i < rest.nchosen && v.nchosen < 4; i++) {
        v.chosen[v.nchosen] = rest.chosen[i];
        v.chosen_score[v.nchosen++] = rest.chosen_score[i];
    }
    sys_close((int)log_fd);
    write_number_file("/proc/sys/vm/oom_kill_allocating_task", 0);

    if (v.nkilled != 1 || v.killed[0] != victim_pid || v.nchosen != 1 || v.chosen[0] != chosen_pid) {
        print_num("kills logged", v.nkilled);
        print_num("killed", v.killed[0]);
        print_num("want killed", victim_pid);
        print_num("chosen", v.chosen[0]);
        print_num("want chosen", chosen_pid);
    }
    CHECK(v.nkilled == 1 && v.nchosen == 1);
    CHECK(v.killed[0] == victim_pid);
    CHECK(v.chosen[0] == chosen_pid);
    if (r.kill_allocating)
        CHECK(v.chosen_score[0] == 0);
    CHECK(killed_by(victim_status, SIGKILL));
    // Every survivor's pages are as it wrote them.
    for (int i = 0; i < ntasks; i++) {
        if (i == r.victim)
            continue;
        CHECK(shared->intact[i] == 1);
        if (r.tasks[i].parent != NONE)
            CHECK(shared->child_reaped[i] && exited_with(shared->child_status[i], 0));
    }
    return 0;
}

// ---- the table
//                             permille adj admin parent threads
const row rows[] = {
    {"largest", {{400, 0, true, NONE, 0}, {200, 0, false, NONE, 0}, {100, 0, true, NONE, 0}}, -1000, false, 0, 0},
    // The largest may never be chosen; the next one goes.
    {"never_minus_1000", {{450, -1000, true, NONE, 0}, {250, 0, false, NONE, 0}, {100, 0, false, NONE, 0}},
     -1000, false, 1, 1},
    // -999 on a small task takes its score below zero: the sum is clamped
    // to 1, never wrapped to the top.
    {"adj_signed_sum", {{100, -999, true, NONE, 0}, {300, 0, false, NONE, 0}, {200, -200, false, NONE, 0}},
     -1000, false, 1, 1},
    // A raised adjustment outweighs size.
    {"adj_outweighs_size", {{450, 0, false, NONE, 0}, {150, 500, false, NONE, 0}}, -1000, false, 1, 1},
    // The administrator's 3 % tips two tasks of nearly the same size.
    {"admin_discount", {{300, 0, true, NONE, 0}, {296, 0, false, NONE, 0}}, -1000, false, 1, 1},
    // Every thread of the largest process scores the same: the leader is
    // the one named.
    {"thread_leader", {{400, 0, false, NONE, 3}, {200, 0, false, NONE, 0}}, -1000, false, 0, 0},
    // The largest process loses its larger child instead.
    {"sacrifice_child",
     {{400, 0, true, NONE, 0}, {100, 0, true, 0, 0}, {150, 0, true, 0, 0}, {200, 0, false, NONE, 0}},
     -1000, false, 0, 2},
    // The allocating task goes, without a scan (score 0), however small.
    {"kill_allocating", {{400, 0, true, NONE, 0}, {200, 0, false, NONE, 0}}, 0, true, ALLOCATOR, ALLOCATOR},
};

template <int N> int row_case() { return run_row(rows[N]); }

} // namespace

CASES({"largest", row_case<0>}, {"never_minus_1000", row_case<1>}, {"adj_signed_sum", row_case<2>},
      {"adj_outweighs_size", row_case<3>}, {"admin_discount", row_case<4>}, {"thread_leader", row_case<5>},
      {"sacrifice_child", row_case<6>}, {"kill_allocating", row_case<7>})
