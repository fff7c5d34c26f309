// The memory controller's out-of-memory handling and events from user
// space, on a 128 MiB kernel swapping to partition 2 of the test block
// driver's disk 0: a hog in a limited group is killed inside it while a
// task outside keeps its data; with the killer disabled the hog sleeps
// until "oom_control" is cleared; usage thresholds, OOM notifications and
// pressure levels reach their eventfds; charges follow a task into a
// group that asks for them.
//
// Every page carries its number and a checksum.  Waits are for a
// condition (an eventfd count, a pipe byte, a file's value), bounded by
// the case's alarm, never for a length of time.
#include "runtime/ulib.h"
#include "swap/page_stamp.h"

#include <uapi/tovix/mount.h>

#include <initializer_list>

namespace {

constexpr long PG = 4096;
constexpr long MiB = 1024 * 1024;
constexpr const char *kRoot = "/tmp/memcg";
constexpr const char *SWAPDEV = "/tmp/tbd0p2";
constexpr int EFD_NONBLOCK = O_NONBLOCK;

char text[16384];
char logtext[65536];

long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long eventfd(int flags = 0) { return sys(__NR_eventfd2, 0, flags); }
long swapon(const char *path) { return sys(__NR_swapon, L(path), 0); }

// kRoot/dir/file (file may be empty).
const char *cg(const char *dir, const char *file)
{
    static char p[256];
    size_t n = 0;
    for (const char *s : {kRoot, "/", dir, "/", file})
        for (; *s && n < sizeof p - 1; s++)
            p[n++] = *s;
    p[n] = 0;
    return p;
}

long long cg_number(const char *dir, const char *file) { return read_number_file(cg(dir, file)); }
long cg_write(const char *dir, const char *file, const char *value) { return write_text_file(cg(dir, file), value); }
long cg_stat(const char *dir, const char *key) { return file_number(cg(dir, "memory.stat"), key); }
long join(const char *dir, long pid) { return write_number_file(cg(dir, "tasks"), pid); }

long meminfo_swap_kb() { return file_number("/proc/meminfo", "SwapTotal:"); }

// The hierarchy with the memory controller on kRoot, swap on, and the
// group dir made fresh (a case's group of an earlier run is removed).
bool setup(const char *dir)
{
    if (!proc_ready() || !sysfs_ready())
        return false;
    sys_mkdir(kRoot, 0755);
    long r = mount("cgroup", kRoot, "cgroup", 0, "memory");
    if (r && r != -EBUSY)
        return false;
    if (meminfo_swap_kb() <= 0) {
        if (make_block_node("tbd0p2", SWAPDEV) != 0 || write_swap_header(SWAPDEV) != 0 || swapon(SWAPDEV) != 0)
            return false;
    }
    r = sys_mkdir(cg(dir, ""), 0755);
    return r == 0 || r == -EEXIST;
}

char *anon(long bytes) { return (char *)sys_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS); }
bool mapped(const void *p) { return (unsigned long)p < 0xfffff000ul; }

void fill(char *a, long bytes, unsigned owner)
{
    for (long i = 0; i < bytes / PG; i++)
        page_stamp((unsigned *)(a + i * PG), owner, i, 1);
}

bool intact(const char *a, long bytes, unsigned owner)
{
    for (long i = 0; i < bytes / PG; i++)
        if (!page_stamp_intact((const unsigned *)(a + i * PG), owner, i, 1))
            return false;
    return true;
}

// "efd cfd args" into dir's cgroup.event_control for the control file
// `file` of group `filedir`: the write's result (or the open's error).
long register_event(const char *dir, int efd, const char *filedir, const char *file, const char *args)
{
    long cfd = sys_open(cg(filedir, file), O_RDONLY);
    if (cfd < 0)
        return cfd;
    char line[96], etext[16], ctext[16];
    const char *parts[] = {utoa((unsigned long)efd, etext), " ", utoa((unsigned long)cfd, ctext), args ? " " : "",
                           args ? args : ""};
    size_t n = 0;
    for (const char *s : parts)
        for (; *s && n < sizeof line - 1; s++)
            line[n++] = *s;
    line[n] = 0;
    long r = cg_write(dir, "cgroup.event_control", line);
    sys_close((int)cfd);
    return r;
}

// The count an eventfd holds (blocking unless it was made non-blocking):
// 0 for none.
u64 event_count(int efd)
{
    u64 v = 0;
    return sys_read(efd, &v, sizeof v) == (long)sizeof v ? v : 0;
}

// Everything the kernel log took since fd was opened at its end.
const char *log_since(int fd)
{
    size_t n = 0;
    for (;;) {
        if (n + 1024 >= sizeof logtext)
            break;
        long r = sys_read(fd, logtext + n, sizeof logtext - 1 - n);
        if (r == -EPIPE)
            continue; // records overwritten under us: read on
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    logtext[n] = 0;
    return logtext;
}

long open_log_end()
{
    long fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd >= 0)
        lseek((int)fd, 0, 2);
    return fd;
}

// A child that joins `dir`, fills `bytes` of anonymous memory, reports
// on `ready` and waits for a byte (or end of file) on `go` before it
// checks its pages: exit 0 when intact.
int toucher(const char *dir, long bytes, int ready, int go)
{
    if (dir && join(dir, sys_getpid()) < 0)
        return 10;
    char *a = anon(bytes);
    if (!mapped(a))
        return 11;
    fill(a, bytes, 7);
    char c = 1;
    if (ready >= 0 && sys_write(ready, &c, 1) != 1)
        return 12;
    if (go >= 0)
        sys_read(go, &c, 1);
    return intact(a, bytes, 7) ? 0 : 13;
}

long start_toucher(const char *dir, long bytes, int ready[2], int go[2])
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        sys_exit(toucher(dir, bytes, ready[1], go[0]));
    }
    return pid;
}

// ---- the cases

// A hog touching 64 MiB in a group of 16 MiB memory and 24 MiB memory
// plus swap is killed inside the group, with the group's report in the
// log; a task outside the group holding 32 MiB keeps every page intact.
int oom_kill_in_group()
{
    CHECK(setup("hog"));
    CHECK(cg_write("hog", "memory.oom_control", "0") >= 0);
    CHECK(cg_write("hog", "memory.limit_in_bytes", "16M") >= 0);
    CHECK(cg_write("hog", "memory.memsw.limit_in_bytes", "24M") >= 0);
    CHECK(cg_number("hog", "memory.limit_in_bytes") == 16 * MiB);

    int ready[2], go[2];
    CHECK(pipe(ready) == 0 && pipe(go) == 0);
    long keeper = start_toucher(nullptr, 32 * MiB, ready, go);
    CHECK(keeper > 0);
    sys_close(ready[1]);
    sys_close(go[0]);
    char c;
    CHECK(sys_read(ready[0], &c, 1) == 1);

    long log = open_log_end();
    CHECK(log >= 0);
    int hready[2], hgo[2];
    CHECK(pipe(hready) == 0 && pipe(hgo) == 0);
    long hog = start_toucher("hog", 64 * MiB, hready, hgo);
    CHECK(hog > 0);
    sys_close(hready[1]);
    sys_close(hgo[0]);
    int st = reap(hog);
    if (!killed_by(st, SIGKILL))
        print_num("hog status", st);
    CHECK(killed_by(st, SIGKILL));

    const char *t = log_since((int)log);
    CHECK(contains(t, "Memory cgroup out of memory: Kill process"));
    CHECK(contains(t, "Task in /hog killed as a result of limit of /hog"));
    CHECK(contains(t, "memory: usage "));
    CHECK(contains(t, "memory+swap: usage "));
    CHECK(contains(t, "Memory cgroup stats for /hog:"));
    // Reclaim ran first and never let usage past the limits.
    CHECK(cg_number("hog", "memory.failcnt") > 0);
    CHECK(cg_number("hog", "memory.max_usage_in_bytes") <= 16 * MiB);
    CHECK(cg_number("hog", "memory.memsw.max_usage_in_bytes") <= 24 * MiB);
    CHECK(cg_number("hog", "memory.memsw.max_usage_in_bytes") > cg_number("hog", "memory.max_usage_in_bytes"));
    CHECK(read_file(cg("hog", "memory.oom_control"), text, sizeof text) > 0 && contains(text, "under_oom 0"));

    // The task outside: alive, every page as written.
    sys_close(go[1]);
    CHECK(exited_with(reap(keeper), 0));
    CHECK(!kernel_log_warned());
    return 0;
}

// With "oom_control" 1 the hog sleeps in its fault: the group reads
// under_oom 1 and the OOM notification's eventfd is signalled; writing 0
// wakes it, and its retried fault ends in the group's killer.
int oom_disabled_sleeps()
{
    CHECK(setup("sleepy"));
    CHECK(cg_write("sleepy", "memory.limit_in_bytes", "8M") >= 0);
    CHECK(cg_write("sleepy", "memory.memsw.limit_in_bytes", "8M") >= 0);
    CHECK(cg_write("sleepy", "memory.oom_control", "1") >= 0);
    CHECK(read_file(cg("sleepy", "memory.oom_control"), text, sizeof text) > 0);
    CHECK(contains(text, "oom_kill_disable 1\n") && contains(text, "under_oom 0\n"));
    // The root's killer cannot be switched off.
    CHECK(write_text_file("/tmp/memcg/memory.oom_control", "1") == -EINVAL);
    CHECK(cg_write("sleepy", "memory.oom_control", "2") == -EINVAL);

    long efd = eventfd();
    CHECK(efd >= 0);
    // Two numbers only: an OOM notification.
    CHECK(register_event("sleepy", (int)efd, "sleepy", "memory.oom_control", nullptr) > 0);

    int ready[2], go[2];
    CHECK(pipe(ready) == 0 && pipe(go) == 0);
    long hog = start_toucher("sleepy", 32 * MiB, ready, go);
    CHECK(hog > 0);
    sys_close(ready[1]);
    sys_close(go[0]);
    CHECK(event_count((int)efd) >= 1);
    // Under OOM until woken: the notification comes after the mark.
    CHECK(read_file(cg("sleepy", "memory.oom_control"), text, sizeof text) > 0);
    CHECK(contains(text, "under_oom 1\n"));
    int st = 0;
    CHECK(sys_wait4((int)hog, &st, WNOHANG) == 0);

    CHECK(cg_write("sleepy", "memory.oom_control", "0") >= 0);
    st = reap(hog);
    if (!killed_by(st, SIGKILL))
        print_num("hog status", st);
    CHECK(killed_by(st, SIGKILL));
    CHECK(read_file(cg("sleepy", "memory.oom_control"), text, sizeof text) > 0);
    CHECK(contains(text, "oom_kill_disable 0\n") && contains(text, "under_oom 0\n"));
    sys_close((int)efd);
    return 0;
}

// Joins `thresh`, fills 8 MiB, reports, then on a byte from go unmaps it
// a page at a time (one uncharge per call, so the threshold checks see
// the usage fall) and reports again.
int threshold_toucher(int ready, int go)
{
    if (join("thresh", sys_getpid()) < 0)
        return 10;
    char *a = anon(8 * MiB);
    if (!mapped(a))
        return 11;
    fill(a, 8 * MiB, 3);
    char c = 1;
    if (sys_write(ready, &c, 1) != 1 || sys_read(go, &c, 1) != 1)
        return 12;
    if (!intact(a, 8 * MiB, 3))
        return 13;
    for (long off = 0; off < 8 * MiB; off += PG)
        if (sys_munmap(a + off, PG) != 0)
            return 14;
    return sys_write(ready, &c, 1) == 1 ? 0 : 15;
}

// A usage threshold is signalled once when usage climbs past it and once
// when it falls back; registrations that name no usable control file
// are refused and leave nothing behind.
int threshold_and_refusals()
{
    CHECK(setup("thresh") && setup("other"));
    CHECK(cg_write("thresh", "memory.limit_in_bytes", "32M") >= 0);
    long efd = eventfd(EFD_NONBLOCK);
    long notfd = sys_open("/dev/null", O_RDONLY);
    CHECK(efd >= 0 && notfd >= 0);

    struct refusal {
        int efd;
        const char *dir, *file, *args;
        long err;
    } const refusals[] = {
        {(int)efd, "other", "memory.usage_in_bytes", "4M", -EINVAL},     // another group's file
        {(int)efd, "thresh", "memory.stat", "4M", -EINVAL},              // no event file
        {(int)efd, "thresh", "memory.pressure_level", "high", -EINVAL},  // no such level
        {(int)efd, "thresh", "memory.pressure_level", nullptr, -EINVAL}, // no level at all
        {(int)efd, "thresh", "memory.usage_in_bytes", "-2", -EINVAL},    // no threshold
        {(int)notfd, "thresh", "memory.usage_in_bytes", "4M", -EINVAL},  // no eventfd
        {999, "thresh", "memory.usage_in_bytes", "4M", -EBADF},          // no descriptor
    };
    for (const refusal &r : refusals) {
        long got = register_event("thresh", r.efd, r.dir, r.file, r.args);
        if (got != r.err) {
            print(r.file);
            print_num(" registration", got);
        }
        CHECK(got == r.err);
    }
    CHECK(cg_write("thresh", "cgroup.event_control", "3") == -EINVAL);
    CHECK(cg_write("thresh", "cgroup.event_control", "3x 4") == -EINVAL);

    CHECK(register_event("thresh", (int)efd, "thresh", "memory.usage_in_bytes", "4M") > 0);
    CHECK(event_count((int)efd) == 0);
    // The same on memory plus swap, at another mark.
    long swfd = eventfd(EFD_NONBLOCK);
    CHECK(swfd >= 0);
    CHECK(register_event("thresh", (int)swfd, "thresh", "memory.memsw.usage_in_bytes", "6M") > 0);
    CHECK(event_count((int)swfd) == 0);
    // A second threshold on the same file, gone again with its eventfd:
    // the one that stays keeps its position in the array.
    long gone = eventfd(EFD_NONBLOCK);
    CHECK(gone >= 0);
    CHECK(register_event("thresh", (int)gone, "thresh", "memory.usage_in_bytes", "2M") > 0);
    sys_close((int)gone);

    // Up past 4 MiB: one signal.
    int ready[2], go[2];
    CHECK(pipe(ready) == 0 && pipe(go) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        sys_exit(threshold_toucher(ready[1], go[0]));
    }
    CHECK(pid > 0);
    sys_close(ready[1]);
    sys_close(go[0]);
    char c = 1;
    CHECK(sys_read(ready[0], &c, 1) == 1);
    CHECK(cg_number("thresh", "memory.usage_in_bytes") >= 8 * MiB);
    CHECK(event_count((int)efd) == 1);
    CHECK(event_count((int)swfd) == 1);
    // Down again as the toucher's memory goes: one more.
    CHECK(sys_write(go[1], &c, 1) == 1);
    CHECK(sys_read(ready[0], &c, 1) == 1);
    CHECK(cg_number("thresh", "memory.usage_in_bytes") < 4 * MiB);
    CHECK(event_count((int)efd) == 1);
    CHECK(event_count((int)swfd) == 1);
    sys_close((int)swfd);
    sys_close(go[1]);
    CHECK(!kernel_log_warned());
    CHECK(exited_with(reap(pid), 0));
    sys_close((int)efd);
    sys_close((int)notfd);
    return 0;
}

// Reclaim inside a group is heard by a "low" listener of its pressure;
// a group nobody listens to passes it to its hierarchical parent.
int pressure_low_under_reclaim()
{
    CHECK(setup("press"));
    CHECK(cg_write("press", "memory.use_hierarchy", "1") >= 0);
    CHECK(setup("press/kid"));
    CHECK(cg_write("press/kid", "memory.limit_in_bytes", "8M") >= 0);
    long efd = eventfd();
    CHECK(efd >= 0);
    CHECK(register_event("press", (int)efd, "press", "memory.pressure_level", "low") > 0);
    long failed0 = cg_number("press/kid", "memory.failcnt");

    int ready[2], go[2];
    CHECK(pipe(ready) == 0 && pipe(go) == 0);
    long pid = start_toucher("press/kid", 24 * MiB, ready, go);
    CHECK(pid > 0);
    sys_close(ready[1]);
    sys_close(go[0]);
    char c;
    CHECK(sys_read(ready[0], &c, 1) == 1);
    // The group's limit was hit: reclaim ran for it and swapped.
    CHECK(cg_number("press/kid", "memory.failcnt") > failed0);
    CHECK(cg_stat("press/kid", "swap") > 0);
    // Evaluated by a work item: wait for its signal.
    CHECK(event_count((int)efd) >= 1);
    sys_close(go[1]);
    CHECK(exited_with(reap(pid), 0));
    sys_close((int)efd);
    return 0;
}

// With "move_charge_at_immigrate" 1 a task's anonymous charge follows it
// into the group; with 0 it stays where it was.
int charges_move_with_task()
{
    CHECK(setup("mvfrom") && setup("mvto1") && setup("mvto0"));
    CHECK(cg_write("mvto1", "memory.move_charge_at_immigrate", "1") >= 0);
    CHECK(cg_write("mvto0", "memory.move_charge_at_immigrate", "0") >= 0);
    CHECK(cg_write("mvto1", "memory.move_charge_at_immigrate", "4") == -EINVAL);
    CHECK(cg_number("mvto1", "memory.move_charge_at_immigrate") == 1);

    int ready[2], go[2];
    CHECK(pipe(ready) == 0 && pipe(go) == 0);
    long pid = start_toucher("mvfrom", 4 * MiB, ready, go);
    CHECK(pid > 0);
    sys_close(ready[1]);
    sys_close(go[0]);
    char c;
    CHECK(sys_read(ready[0], &c, 1) == 1);
    long rss = cg_stat("mvfrom", "rss");
    CHECK(rss >= 4 * MiB);
    long long usage = cg_number("mvfrom", "memory.usage_in_bytes");

    CHECK(join("mvto1", pid) >= 0);
    CHECK(cg_stat("mvto1", "rss") == rss);
    CHECK(cg_stat("mvfrom", "rss") == 0);
    CHECK(cg_number("mvto1", "memory.usage_in_bytes") >= rss);
    CHECK(cg_number("mvfrom", "memory.usage_in_bytes") <= usage - rss);

    CHECK(join("mvto0", pid) >= 0);
    CHECK(cg_stat("mvto1", "rss") == rss);
    CHECK(cg_stat("mvto0", "rss") == 0);

    sys_close(go[1]);
    CHECK(exited_with(reap(pid), 0));
    return 0;
}

} // namespace

CASES({"oom_kill_in_group", oom_kill_in_group}, {"oom_disabled_sleeps", oom_disabled_sleeps},
      {"threshold_and_refusals", threshold_and_refusals}, {"pressure_low_under_reclaim", pressure_low_under_reclaim},
      {"charges_move_with_task", charges_move_with_task})
