// The memory controller from user space, on a 128 MiB kernel with swap on
// a partition of the test block driver's disk 0: the control files' write
// rules, a hog held to its group's limit by reclaim and swap while a task
// outside keeps its memory intact, a swapped-out page charged back to the
// group that swapped it out whoever faults it in, the statistics text, and
// removal of a group handing its pages to the parent.
//
// Pages carry a checksum (swap/page_stamp.h), so a page that comes back
// wrong is caught; waits are for conditions the kernel reports (counters in
// the group's files), bounded, never for a guessed time.
#include "cpu_pin.h"
#include "runtime/ulib.h"
#include "swap/page_stamp.h"
#include <initializer_list>

namespace {

constexpr long PG = 4096;
constexpr long MB = 1L << 20;
constexpr const char *kRoot = "/tmp/mem";
constexpr const char *SWAPDEV = "/tmp/tbd0p2";
constexpr int SIGKILL_ = 9;

char text[16384];

long swapon(const char *path) { return sys(__NR_swapon, L(path), 0); }
long swapoff(const char *path) { return sys(__NR_swapoff, L(path)); }
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }
long sys_pipe(int *fds) { return sys(__NR_pipe, L(fds)); }
long mlock(const void *a, long n) { return sys(__NR_mlock, L(a), n); }

// kRoot/dir/file, in one of four buffers used in turn.
const char *cg(const char *dir, const char *file)
{
    static char bufs[4][160];
    static int next;
    char *b = bufs[next++ % 4];
    size_t n = 0;
    for (const char *s : {kRoot, "/", dir, dir[0] ? "/" : "", file})
        for (; *s && n < 159; s++)
            b[n++] = *s;
    b[n] = 0;
    return b;
}

long long num(const char *dir, const char *file) { return read_number_file(cg(dir, file)); }
long put(const char *dir, const char *file, const char *value) { return write_text_file(cg(dir, file), value); }
long put_num(const char *dir, const char *file, long long v) { return write_number_file(cg(dir, file), v); }

// A "name value" line of the group's stat file, or -1.
long long stat_of(const char *dir, const char *key)
{
    if (read_file(cg(dir, "memory.stat"), text, sizeof text) <= 0)
        return -1;
    size_t k = strlen(key);
    for (const char *l = text; *l;) {
        if (starts_with(l, key) && l[k] == ' ') {
            long long v = 0;
            for (const char *p = l + k + 1; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
        while (*l && *l != '\n')
            l++;
        if (*l)
            l++;
    }
    return -1;
}

bool under_oom(const char *dir)
{
    return read_file(cg(dir, "memory.oom_control"), text, sizeof text) > 0 && contains(text, "under_oom 1\n");
}

bool mounted()
{
    if (!proc_ready() || !sysfs_ready())
        return false;
    sys_mkdir(kRoot, 0755);
    long r = sys(__NR_mount, L("cgroup"), L(kRoot), L("cgroup"), 0, L("memory"));
    return r == 0 || r == -EBUSY;
}

bool swap_on()
{
    // One a failed case left on.
    swapoff(SWAPDEV);
    long r = make_block_node("tbd0p2", SWAPDEV);
    if (r == 0)
        r = write_swap_header(SWAPDEV);
    if (r == 0)
        r = swapon(SWAPDEV);
    if (r)
        print_num("swap on", r);
    return r == 0;
}

bool join(const char *dir) { return put_num(dir, "tasks", sys_getpid()) > 0; }

char *anon(long bytes) { return (char *)sys_mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS); }
void fill(char *a, long pages, unsigned owner)
{
    for (long i = 0; i < pages; i++)
        page_stamp((unsigned *)(a + i * PG), owner, (unsigned long)i, 1);
}
long first_bad(const char *a, long pages, unsigned owner)
{
    for (long i = 0; i < pages; i++)
        if (!page_stamp_intact((const unsigned *)(a + i * PG), owner, (unsigned long)i, 1))
            return i;
    return pages;
}

// Waits (bounded) until cond holds: the kernel reports the state through
// the group's files, which are polled.
template <typename F> bool wait_for(F cond)
{
    for (long start = clock_ms(); clock_ms() - start < 240000;) {
        if (cond())
            return true;
        sleep_ms(20);
    }
    return cond();
}

int pipe_fds[2], go_fds[2]; // child to parent, parent to child
char byte;

// ---- the write rules of the control files

int write_rules()
{
    CHECK(mounted());
    sys_mkdir(cg("rows", ""), 0755);
    struct row {
        const char *dir, *file, *value;
        long ret; // 0: the write is taken
    };
    const row rows[] = {
        // Memory+swap below the (unlimited) memory limit.
        {"rows", "memory.memsw.limit_in_bytes", "24M", -EINVAL},
        {"rows", "memory.limit_in_bytes", "16M", 0},
        {"rows", "memory.memsw.limit_in_bytes", "24M", 0},
        // Memory above memory+swap.
        {"rows", "memory.limit_in_bytes", "32M", -EINVAL},
        {"rows", "memory.memsw.limit_in_bytes", "8M", -EINVAL},
        {"rows", "memory.limit_in_bytes", "-2", -EINVAL},
        {"rows", "memory.limit_in_bytes", "12abc", -EINVAL},
        {"rows", "memory.swappiness", "101", -EINVAL},
        {"rows", "memory.swappiness", "30", 0},
        {"rows", "memory.move_charge_at_immigrate", "4", -EINVAL},
        {"rows", "memory.move_charge_at_immigrate", "3", 0},
        {"rows", "memory.move_charge_at_immigrate", "0", 0},
        {"rows", "memory.oom_control", "2", -EINVAL},
        {"rows", "memory.soft_limit_in_bytes", "4097", 0},
        // The root group's limit, emptying and OOM switch are not the user's.
        {"", "memory.limit_in_bytes", "16M", -EINVAL},
        {"", "memory.force_empty", "0", -EINVAL},
        {"", "memory.oom_control", "1", -EINVAL},
        {"", "memory.swappiness", "101", -EINVAL},
    };
    for (const row &r : rows) {
        long got = put(r.dir, r.file, r.value);
        if (got != r.ret && (r.ret || got <= 0)) {
            print(r.file);
            print_num(" refused or taken wrongly", got);
        }
        if (r.ret == 0)
            CHECK(got > 0);
        else
            CHECK(got == r.ret);
    }
    CHECK(num("rows", "memory.limit_in_bytes") == 16 * MB);
    CHECK(num("rows", "memory.memsw.limit_in_bytes") == 24 * MB);
    CHECK(num("rows", "memory.swappiness") == 30);
    CHECK(num("rows", "memory.soft_limit_in_bytes") == 8192);
    // The root's swappiness is vm.swappiness.
    long long vm = read_number_file("/proc/sys/vm/swappiness");
    CHECK(put("", "memory.swappiness", "33") > 0);
    CHECK(read_number_file("/proc/sys/vm/swappiness") == 33);
    CHECK(write_number_file("/proc/sys/vm/swappiness", vm) > 0);
    CHECK(read_file(cg("rows", "memory.oom_control"), text, sizeof text) > 0);
    CHECK(contains(text, "oom_kill_disable 0\nunder_oom 0\n"));

    // use_hierarchy: not with a child; its own value is always taken.
    sys_mkdir(cg("rows/child", ""), 0755);
    CHECK(put("rows", "memory.use_hierarchy", "1") == -EBUSY);
    CHECK(put("rows", "memory.use_hierarchy", "0") > 0);
    CHECK(sys_rmdir(cg("rows/child", "")) == 0);

    // A limit the group's locked pages cannot get under: -EBUSY, limit kept.
    CHECK(sys_pipe(pipe_fds) == 0 && sys_pipe(go_fds) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(120);
        // One byte tells the parent how far it got ('x': all of it).
        if (!join("rows")) {
            sys_write(pipe_fds[1], "j", 1);
            sys_exit(2);
        }
        char *a = anon(4 * MB);
        fill(a, 4 * MB / PG, 7);
        long r = mlock(a, 4 * MB);
        if (r != 0) {
            print_num("mlock", r);
            sys_write(pipe_fds[1], "m", 1);
            sys_exit(3);
        }
        sys_write(pipe_fds[1], "x", 1);
        sys_read(go_fds[0], &byte, 1); // until the parent is done
        sys_exit(first_bad(a, 4 * MB / PG, 7) == 4 * MB / PG ? 0 : 4);
    }
    CHECK(pid > 0);
    CHECK(sys_read(pipe_fds[0], &byte, 1) == 1);
    CHECK(byte == 'x');
    CHECK(num("rows", "memory.usage_in_bytes") >= 4 * MB);
    CHECK(put("rows", "memory.limit_in_bytes", "1M") == -EBUSY);
    CHECK(num("rows", "memory.limit_in_bytes") == 16 * MB);
    // Resets: max_usage to the usage now, failcnt to 0.
    CHECK(put("rows", "memory.max_usage_in_bytes", "0") > 0);
    CHECK(num("rows", "memory.max_usage_in_bytes") == num("rows", "memory.usage_in_bytes"));
    CHECK(put("rows", "memory.failcnt", "0") > 0);
    CHECK(num("rows", "memory.failcnt") == 0);
    CHECK(sys_write(go_fds[1], "x", 1) == 1);
    CHECK(exited_with(reap(pid), 0));
    for (int fd : {pipe_fds[0], pipe_fds[1], go_fds[0], go_fds[1]})
        sys_close(fd);
    CHECK(sys_rmdir(cg("rows", "")) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- a hog held to its group

int hog(long)
{
    if (!join("hog"))
        return 2;
    constexpr long pages = 64 * MB / PG;
    char *a = anon(64 * MB);
    // Written page by page: the group reclaims (swapping the oldest out)
    // until memory+swap is full too, and then the next fault sleeps in the
    // group's OOM until the hog is killed.
    fill(a, pages, 3);
    return first_bad(a, pages, 3) == pages ? 0 : 4;
}

int hog_held_to_its_limit()
{
    CHECK(mounted());
    CHECK(swap_on());
    sys_mkdir(cg("hog", ""), 0755);
    CHECK(put("hog", "memory.limit_in_bytes", "16M") > 0);
    CHECK(put("hog", "memory.memsw.limit_in_bytes", "24M") > 0);
    // The group's own killer would free the hog's pages and slots while
    // they are being read; asleep at its limit, the hog holds them until
    // it is killed below (the group's killer has its own test).
    CHECK(put("hog", "memory.oom_control", "1") > 0);

    // Outside the group: 32 MiB that must stay as written.
    constexpr long keep = 32 * MB / PG;
    char *mine = anon(32 * MB);
    fill(mine, keep, 5);

    long pid = spawn(hog);
    CHECK(pid > 0);
    // The hog has filled memory and memory+swap: its charges now fail.
    CHECK(wait_for([] { return under_oom("hog"); }));
    CHECK(num("hog", "memory.memsw.failcnt") > 0);
    CHECK(num("hog", "memory.failcnt") > 0);
    CHECK(num("hog", "memory.max_usage_in_bytes") <= 16 * MB);
    CHECK(num("hog", "memory.memsw.max_usage_in_bytes") <= 24 * MB);
    CHECK(num("hog", "memory.memsw.usage_in_bytes") > 16 * MB);
    CHECK(stat_of("hog", "swap") > 0);
    CHECK(stat_of("hog", "rss") > 0);
    // Killed in its sleep, having never run free.
    sys_kill((int)pid, SIGKILL_);
    int st = reap(pid);
    CHECK(killed_by(st, SIGKILL_));
    CHECK(first_bad(mine, keep, 5) == keep);
    CHECK(num("hog", "memory.max_usage_in_bytes") <= 16 * MB);
    // Its pages and swap slots went back with it (the CPUs' stocks aside).
    CHECK(wait_for([] { return stat_of("hog", "rss") == 0 && stat_of("hog", "swap") == 0; }));
    CHECK(num("hog", "memory.memsw.usage_in_bytes") <= 4L * 32 * PG * 4);
    CHECK(sys_rmdir(cg("hog", "")) == 0);
    CHECK(sys_munmap(mine, 32 * MB) == 0);
    CHECK(swapoff(SWAPDEV) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- swap-in charges the group that swapped the page out

constexpr long kShared = 4 * MB / PG;
int to_owner[2], from_owner[2], to_reader[2];

int reader_child(char *a)
{
    sys_read(to_reader[0], &byte, 1); // moved to the other group meanwhile
    return first_bad(a, kShared, 9) == kShared ? 0 : 4;
}

int owner(long)
{
    if (!join("swA"))
        return 2;
    char *a = anon(kShared * PG);
    fill(a, kShared, 9);
    long reader = sys_fork();
    if (reader == 0)
        sys_exit(reader_child(a));
    char pid_text[16];
    utoa((unsigned long)reader, pid_text);
    sys_write(from_owner[1], pid_text, strlen(pid_text) + 1);
    int st = reap(reader);
    sys_read(to_owner[0], &byte, 1);
    return exited_with(st, 0) ? 0 : 5;
}

int swapin_charges_recorded_group()
{
    CHECK(mounted());
    CHECK(swap_on());
    sys_mkdir(cg("swA", ""), 0755);
    sys_mkdir(cg("swB", ""), 0755);
    CHECK(sys_pipe(to_owner) == 0 && sys_pipe(from_owner) == 0 && sys_pipe(to_reader) == 0);
    long pid = spawn(owner);
    CHECK(pid > 0);
    char pid_text[16] = {};
    for (size_t n = 0; n < sizeof pid_text - 1;) {
        CHECK(sys_read(from_owner[0], pid_text + n, 1) == 1);
        if (!pid_text[n++])
            break;
    }
    // Squeezed out by a low limit: the slots record swA.
    CHECK(stat_of("swA", "rss") >= kShared * PG);
    CHECK(put("swA", "memory.limit_in_bytes", "512K") > 0);
    CHECK(stat_of("swA", "swap") >= (kShared - 128) * PG);
    CHECK(put("swA", "memory.limit_in_bytes", "-1") > 0);
    long long rss_a = stat_of("swA", "rss");
    // The reader moves to swB (its charges stay) and faults the pages in.
    CHECK(write_text_file(cg("swB", "tasks"), pid_text) > 0);
    CHECK(sys_write(to_reader[1], "x", 1) == 1);
    CHECK(wait_for([] { return stat_of("swA", "swap") < 64 * PG; }));
    CHECK(stat_of("swA", "rss") >= rss_a + (kShared - 192) * PG);
    CHECK(stat_of("swB", "rss") < 64 * PG);
    CHECK(sys_write(to_owner[1], "x", 1) == 1);
    CHECK(exited_with(reap(pid), 0));
    CHECK(sys_rmdir(cg("swA", "")) == 0);
    CHECK(sys_rmdir(cg("swB", "")) == 0);
    CHECK(swapoff(SWAPDEV) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- statistics and removal

int worker(long cpu)
{
    // Pages charged from every CPU, so that each holds a stock for the group.
    if (cpu >= 0 && !pin_to((int)cpu))
        return 3;
    char *a = anon(MB);
    fill(a, MB / PG, 11);
    sys_read(to_reader[0], &byte, 1);
    return first_bad(a, MB / PG, 11) == MB / PG ? 0 : 4;
}

int stat_and_removal()
{
    CHECK(mounted());
    sys_mkdir(cg("top", ""), 0755);
    CHECK(put("top", "memory.use_hierarchy", "1") > 0);
    sys_mkdir(cg("top/c", ""), 0755);
    CHECK(num("top/c", "memory.use_hierarchy") == 1);
    CHECK(sys_pipe(to_reader) == 0);
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n > 0);
    long pids[32];
    // Workers start in c, charge there, and leave for top (their charges stay in c).
    CHECK(join("top/c"));
    for (int i = 0; i < n; i++) {
        pids[i] = spawn(worker, cpus[i]);
        CHECK(pids[i] > 0);
    }
    CHECK(join(""));
    CHECK(wait_for([n] { return stat_of("top/c", "rss") >= n * MB; }));
    for (int i = 0; i < n; i++)
        CHECK(put_num("top", "tasks", pids[i]) > 0);

    CHECK(read_file(cg("top/c", "memory.stat"), text, sizeof text) > 0);
    for (const char *line : {"cache ", "rss ", "rss_huge ", "mapped_file ", "writeback ", "swap ", "pgpgin ",
                             "pgpgout ", "pgfault ", "pgmajfault ", "inactive_anon ", "active_anon ",
                             "inactive_file ", "active_file ", "unevictable ", "hierarchical_memory_limit ",
                             "hierarchical_memsw_limit ", "total_cache ", "total_rss ", "total_swap ",
                             "total_pgpgin ", "total_active_anon ", "total_unevictable "})
        CHECK(contains(text, line));
    // The parent's totals include the child's pages; its own count does not.
    CHECK(stat_of("top", "total_rss") >= n * MB);
    CHECK(stat_of("top", "rss") < 64 * PG);
    CHECK(put("top/c", "memory.limit_in_bytes", "64M") > 0);
    CHECK(read_file(cg("top/c", "memory.stat"), text, sizeof text) > 0);
    CHECK(contains(text, "\nhierarchical_memory_limit 67108864\n"));

    long long before = num("top", "memory.usage_in_bytes");
    CHECK(sys_rmdir(cg("top/c", "")) == 0);
    // The pages become the parent's own (the removal finishes after rmdir
    // returns); its usage held them all along (only the CPUs' unused stocks
    // went back).
    CHECK(wait_for([n] { return stat_of("top", "rss") >= n * MB; }));
    long long after = num("top", "memory.usage_in_bytes");
    CHECK(after <= before && after >= n * MB);
    for (int i = 0; i < n; i++)
        CHECK(sys_write(to_reader[1], "x", 1) == 1);
    for (int i = 0; i < n; i++)
        CHECK(exited_with(reap(pids[i]), 0));
    CHECK(sys_rmdir(cg("top", "")) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"write_rules", write_rules}, {"hog_held_to_its_limit", hog_held_to_its_limit},
      {"swapin_charges_recorded_group", swapin_charges_recorded_group}, {"stat_and_removal", stat_and_removal})
