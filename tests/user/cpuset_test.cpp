// Cpusets from user space: the configuration rules of the "cpus", "mems",
// exclusive and relax-level files, a moved task's affinity following its
// cpuset, a CPU taken offline leaving every cpuset (and the tasks of an
// emptied one moving to its parent), the legacy "cpuset" filesystem with
// its unprefixed files, and the cpuset lines of /proc.
//
// The CPU rows need four CPUs; on fewer the cases that need them say so
// and pass without running (the single-CPU rows run everywhere).
#include "runtime/ulib.h"

#include <uapi/tovix/mount.h>
#include <uapi/tovix/sched.h>

#include <initializer_list>

namespace {

long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long umount(const char *path) { return sys(__NR_umount, L(path), 0); }
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }

long write_num(const char *path, long v)
{
    char buf[24];
    if (v < 0) {
        buf[0] = '-';
        utoa((unsigned long)-v, buf + 1);
    } else {
        utoa((unsigned long)v, buf);
    }
    return write_text_file(path, buf);
}

// The file's whole text equals `want`.
bool reads(const char *path, const char *want)
{
    static char buf[4096];
    return read_file(path, buf, sizeof buf) >= 0 && streq(buf, want);
}

// "/proc/PID/<what>".
const char *proc_path(long pid, const char *what)
{
    static char path[64];
    memcpy(path, "/proc/", 7);
    utoa((unsigned long)pid, path + 6);
    size_t n = strlen(path);
    path[n++] = '/';
    memcpy(path + n, what, strlen(what) + 1);
    return path;
}

unsigned long affinity(long pid)
{
    unsigned long mask = 0;
    if (sys(__NR_sched_getaffinity, pid, sizeof(mask), L(&mask)) < 0)
        return ~0ul;
    return mask;
}

long set_affinity(long pid, unsigned long mask)
{
    return sys(__NR_sched_setaffinity, pid, sizeof(mask), L(&mask));
}

// The number of online CPUs, from the sysfs list ("0" or "0-3").
int online_cpu_count()
{
    char buf[32];
    if (!sysfs_ready() || read_file("/tmp/sys/devices/system/cpu/online", buf, sizeof buf) < 0)
        return 0;
    if (streq(buf, "0\n"))
        return 1;
    return buf[0] == '0' && buf[1] == '-' ? buf[2] - '0' + 1 : 0;
}

// Whether the CPU is in a scheduling domain: its first domain's sysctl
// directory exists.
bool has_domain(int cpu)
{
    char path[] = "/proc/sys/kernel/sched_domain/cpu0/domain0";
    path[33] = (char)('0' + cpu);
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0;
}

int pause_forever(long)
{
    for (;;)
        sys_pause();
}

// A case's cpuset hierarchy on /tmp/cs; every directory below is removed
// again by the case, so the next mount starts from a fresh hierarchy.
constexpr const char *kRoot = "/tmp/cs";

bool mount_cpusets()
{
    sys_mkdir(kRoot, 0755);
    return proc_ready() && mount("cgroup", kRoot, "cgroup", 0, "cpuset") == 0;
}

// One step of a configuration sequence: a write and what it must give
// (the byte count is "ok").
struct step {
    const char *file; // below kRoot
    const char *text;
    long err;         // 0: accepted
    const char *why;
};

int run_steps(const step *steps, size_t n)
{
    char path[128];
    for (size_t i = 0; i < n; i++) {
        const step &s = steps[i];
        size_t rl = strlen(kRoot), fl = strlen(s.file);
        memcpy(path, kRoot, rl);
        path[rl] = '/';
        memcpy(path + rl + 1, s.file, fl + 1);
        long r = write_text_file(path, s.text);
        long want = s.err ? s.err : (long)strlen(s.text);
        if (r != want) {
            print(s.why);
            print("\n");
            print_num("  got", r);
            print_num("  wanted", want);
            return 1;
        }
    }
    return 0;
}

// Writing the same mask again to a cpuset of its own waits for any queued
// hotplug processing: the point after which every cpuset shows its result.
constexpr const char *kSync = "/tmp/cs/sync/cpuset.cpus";
bool hotplug_settled() { return write_text_file(kSync, "0") == 1; }

// ---- cases

// The rules that hold on one CPU: the root's masks are its own, a CPU that
// is not active and a node that does not exist are refused, a cpuset with
// tasks keeps a CPU and a node, an empty one takes no task, the relax
// level's range, the meter files.
int rules_on_any_cpus()
{
    CHECK(mount_cpusets());
    CHECK(sys_mkdir("/tmp/cs/a", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cs/e", 0755) == 0);
    // A new cpuset starts empty and balancing, at the default relax level.
    CHECK(reads("/tmp/cs/a/cpuset.cpus", "\n") && reads("/tmp/cs/a/cpuset.mems", "\n"));
    CHECK(reads("/tmp/cs/a/cpuset.sched_load_balance", "1\n") && reads("/tmp/cs/a/cpuset.sched_relax_domain_level", "-1\n"));
    CHECK(reads("/tmp/cs/cpuset.cpu_exclusive", "1\n") && reads("/tmp/cs/cpuset.mem_exclusive", "1\n"));

    const step steps[] = {
        {"cpuset.cpus", "0", -EACCES, "the root's CPUs follow hotplug only"},
        {"cpuset.mems", "0", -EACCES, "the root's nodes likewise"},
        {"a/cpuset.cpus", "7", -EINVAL, "CPU 7 is not active"},
        {"a/cpuset.cpus", "0-9", -ERANGE, "past the last possible CPU"},
        {"a/cpuset.cpus", "0-", -EINVAL, "a broken list"},
        {"a/cpuset.mems", "1", -ERANGE, "one memory node"},
        {"a/cpuset.cpus", "0", 0, "CPU 0"},
        {"a/cpuset.cpus", "0", 0, "the same mask again"},
        {"a/cpuset.mems", "0", 0, "node 0"},
        {"a/cpuset.sched_relax_domain_level", "-1", 0, "the default level"},
        {"a/cpuset.sched_relax_domain_level", "-2", -EINVAL, "below the default"},
        {"a/cpuset.sched_relax_domain_level", "1000", -EINVAL, "past the deepest domain level"},
        {"a/cpuset.memory_pressure", "1", -EACCES, "the meter is read-only"},
        {"cpuset.memory_pressure_enabled", "1", 0, "the meter's switch, on the root"},
        {"cpuset.memory_pressure_enabled", "0", 0, "and off"},
        {"a/cpuset.memory_spread_page", "1", 0, "a spread flag"},
    };
    if (int r = run_steps(steps, sizeof steps / sizeof steps[0]))
        return r;
    CHECK(reads("/tmp/cs/a/cpuset.cpus", "0\n") && reads("/tmp/cs/a/cpuset.mems", "0\n"));
    CHECK(reads("/tmp/cs/a/cpuset.memory_pressure", "0\n") && reads("/tmp/cs/a/cpuset.memory_spread_page", "1\n"));
    // The switch exists on the root only.
    char buf[16];
    CHECK(read_file("/tmp/cs/a/cpuset.memory_pressure_enabled", buf, sizeof buf) == -ENOENT);

    // An empty cpuset takes no task.
    long child = spawn(pause_forever);
    CHECK(child > 0);
    CHECK(write_num("/tmp/cs/e/tasks", child) == -ENOSPC);
    CHECK(write_text_file("/tmp/cs/e/cpuset.cpus", "0") == 1);
    CHECK(write_num("/tmp/cs/e/tasks", child) == -ENOSPC); // still without a node
    // A cpuset with a task keeps a CPU and a node.
    CHECK(write_num("/tmp/cs/a/tasks", child) > 0);
    const step with_task[] = {
        {"a/cpuset.cpus", "\n", -ENOSPC, "emptying the CPUs of a cpuset with a task"},
        {"a/cpuset.mems", "\n", -ENOSPC, "emptying its nodes"},
    };
    if (int r = run_steps(with_task, 2))
        return r;
    // A child inherits the spread flags.
    CHECK(sys_mkdir("/tmp/cs/a/k", 0755) == 0);
    CHECK(reads("/tmp/cs/a/k/cpuset.memory_spread_page", "1\n") && reads("/tmp/cs/a/k/cpuset.memory_spread_slab", "0\n"));
    CHECK(sys_rmdir("/tmp/cs/a/k") == 0);

    sys_kill((int)child, SIGKILL);
    reap(child);
    // Without tasks it may be emptied.
    CHECK(write_text_file("/tmp/cs/a/cpuset.cpus", "\n") == 1);
    CHECK(reads("/tmp/cs/a/cpuset.cpus", "\n"));
    CHECK(sys_rmdir("/tmp/cs/a") == 0 && sys_rmdir("/tmp/cs/e") == 0);
    CHECK(umount(kRoot) == 0);
    return 0;
}

// Nesting and exclusivity between cpusets over four CPUs.
int rules_on_four_cpus()
{
    if (online_cpu_count() < 4) {
        print("rules_on_four_cpus: fewer than four CPUs, not run\n");
        return 0;
    }
    CHECK(mount_cpusets());
    for (const char *d : {"/tmp/cs/a", "/tmp/cs/a/b", "/tmp/cs/c"})
        CHECK(sys_mkdir(d, 0755) == 0);
    const step steps[] = {
        {"a/cpuset.cpus", "0-1", 0, "a: CPUs 0-1"},
        {"a/b/cpuset.cpus", "2", -EACCES, "a child outside its parent"},
        {"a/b/cpuset.cpus", "1", 0, "b: CPU 1, within a"},
        {"a/cpuset.cpus", "0", -EBUSY, "a parent shrinking below its child"},
        {"a/cpuset.cpus", "0-2", 0, "a parent growing"},
        {"a/cpuset.cpus", "1-2", 0, "and shrinking to what the child keeps"},
        {"a/b/cpuset.cpu_exclusive", "1", -EACCES, "exclusive under a parent that is not"},
        {"c/cpuset.cpus", "2-3", 0, "c: CPUs 2-3, overlapping a"},
        {"a/cpuset.cpu_exclusive", "1", -EINVAL, "exclusive over an overlapping sibling"},
        {"c/cpuset.cpus", "3", 0, "c: CPU 3 alone"},
        {"a/cpuset.cpu_exclusive", "1", 0, "a exclusive, disjoint from c"},
        {"c/cpuset.cpus", "2-3", -EINVAL, "a sibling growing into an exclusive one"},
        {"c/cpuset.cpu_exclusive", "1", 0, "both exclusive"},
        {"a/cpuset.cpus", "1-3", -EINVAL, "an exclusive one growing into another"},
        {"a/cpuset.mems", "0", 0, "a: node 0"},
        {"c/cpuset.mems", "0", 0, "c: node 0 as well"},
        {"a/cpuset.mem_exclusive", "1", -EINVAL, "node-exclusive over a sibling with the node"},
    };
    if (int r = run_steps(steps, sizeof steps / sizeof steps[0]))
        return r;
    // The scheduling domains the cpusets ask for, seen as which CPUs are
    // in one.  The root balancing: one domain over all.
    CHECK(has_domain(0) && has_domain(3));
    // The root not balancing: a (1-2, b inside it) and c (3) each balance
    // on their own; CPU 0 is in no domain, c's single CPU makes none.
    CHECK(write_text_file("/tmp/cs/cpuset.sched_load_balance", "0") == 1);
    CHECK(!has_domain(0) && has_domain(1) && has_domain(2) && !has_domain(3));
    // Overlapping balancing cpusets merge into one domain.
    const step overlap[] = {
        {"a/cpuset.cpu_exclusive", "0", 0, "a no longer exclusive"},
        {"c/cpuset.cpu_exclusive", "0", 0, "nor c"},
        {"c/cpuset.cpus", "2-3", 0, "c overlapping a"},
    };
    if (int r = run_steps(overlap, sizeof overlap / sizeof overlap[0]))
        return r;
    CHECK(!has_domain(0) && has_domain(1) && has_domain(3));
    // c not balancing: only a's CPUs are balanced.
    CHECK(write_text_file("/tmp/cs/c/cpuset.sched_load_balance", "0") == 1);
    CHECK(!has_domain(0) && has_domain(1) && !has_domain(3));
    CHECK(write_text_file("/tmp/cs/cpuset.sched_load_balance", "1") == 1);
    CHECK(has_domain(0) && has_domain(3));
    CHECK(reads("/tmp/cs/a/cpuset.cpus", "1-2\n") && reads("/tmp/cs/a/b/cpuset.cpus", "1\n") && reads("/tmp/cs/c/cpuset.cpus", "2-3\n"));
    CHECK(reads("/tmp/cs/a/cpuset.cpu_exclusive", "0\n") && reads("/tmp/cs/a/cpuset.sched_relax_domain_level", "-1\n"));
    for (const char *d : {"/tmp/cs/a/b", "/tmp/cs/a", "/tmp/cs/c"})
        CHECK(sys_rmdir(d) == 0);
    CHECK(umount(kRoot) == 0);
    return 0;
}

// A task moved into a cpuset runs on its CPUs: its affinity equals the
// cpuset's, follows a change of "cpus", and an affinity asked for later
// is cut to the cpuset.  /proc shows the cpuset and the node lines.
int affinity_follows_cpuset()
{
    const int ncpu = online_cpu_count();
    CHECK(ncpu >= 1);
    CHECK(mount_cpusets());
    CHECK(sys_mkdir("/tmp/cs/p", 0755) == 0);
    const char *first = ncpu >= 4 ? "2-3" : "0";
    const unsigned long first_mask = ncpu >= 4 ? 0xc : 0x1;
    CHECK(write_text_file("/tmp/cs/p/cpuset.cpus", first) > 0 && write_text_file("/tmp/cs/p/cpuset.mems", "0") > 0);

    long child = spawn(pause_forever);
    CHECK(child > 0);
    CHECK(reads(proc_path(child, "cpuset"), "/\n"));
    CHECK(affinity(child) == (1ul << ncpu) - 1);
    CHECK(write_num("/tmp/cs/p/tasks", child) > 0);
    CHECK(affinity(child) == first_mask);
    CHECK(reads(proc_path(child, "cpuset"), "/p\n"));

    static char status[4096];
    CHECK(read_file(proc_path(child, "status"), status, sizeof status) > 0);
    CHECK(contains(status, "\nMems_allowed:\t1\nMems_allowed_list:\t0\n"));

    if (ncpu >= 4) {
        // The cpuset's change reaches its task.
        CHECK(write_text_file("/tmp/cs/p/cpuset.cpus", "1") == 1);
        CHECK(affinity(child) == 0x2);
        CHECK(write_text_file("/tmp/cs/p/cpuset.cpus", "1-3") == 3);
        CHECK(affinity(child) == 0xe);
        // An affinity asked for is cut to the cpuset's CPUs; one wholly
        // outside it is refused.
        CHECK(set_affinity(child, 0x3) == 0);
        CHECK(affinity(child) == 0x2);
        CHECK(set_affinity(child, 0x1) == -EINVAL);
        CHECK(affinity(child) == 0x2);
        // A child cpuset without CPUs of its own takes no task.
        CHECK(sys_mkdir("/tmp/cs/p/q", 0755) == 0);
        CHECK(write_num("/tmp/cs/p/q/tasks", child) == -ENOSPC);
        CHECK(sys_rmdir("/tmp/cs/p/q") == 0);
    }
    // Back in the root, every CPU is the task's again.
    CHECK(write_num("/tmp/cs/tasks", child) > 0);
    CHECK(affinity(child) == (1ul << ncpu) - 1);
    CHECK(reads(proc_path(child, "cpuset"), "/\n"));

    sys_kill((int)child, SIGKILL);
    reap(child);
    CHECK(sys_rmdir("/tmp/cs/p") == 0);
    CHECK(umount(kRoot) == 0);
    return 0;
}

// CPU 3 offline: it leaves every cpuset; a cpuset left without CPUs hands
// its task to its parent, whose CPUs the task then runs on.  Back online,
// only the root has it again.
int cpu_offline_leaves_cpusets()
{
    if (online_cpu_count() < 4) {
        print("cpu_offline_leaves_cpusets: fewer than four CPUs, not run\n");
        return 0;
    }
    CHECK(mount_cpusets());
    for (const char *d : {"/tmp/cs/sync", "/tmp/cs/p", "/tmp/cs/p/q", "/tmp/cs/p/r"})
        CHECK(sys_mkdir(d, 0755) == 0);
    const step steps[] = {
        {"sync/cpuset.cpus", "0", 0, "the settling cpuset"},
        {"p/cpuset.cpus", "2-3", 0, "p: CPUs 2-3"},
        {"p/cpuset.mems", "0", 0, "p: node 0"},
        {"p/q/cpuset.cpus", "3", 0, "q: CPU 3 alone"},
        {"p/q/cpuset.mems", "0", 0, "q: node 0"},
        {"p/r/cpuset.cpus", "2-3", 0, "r: both"},
        {"p/r/cpuset.mems", "0", 0, "r: node 0"},
    };
    if (int r = run_steps(steps, sizeof steps / sizeof steps[0]))
        return r;
    long in_q = spawn(pause_forever), in_r = spawn(pause_forever);
    CHECK(in_q > 0 && in_r > 0);
    CHECK(write_num("/tmp/cs/p/q/tasks", in_q) > 0 && write_num("/tmp/cs/p/r/tasks", in_r) > 0);
    CHECK(affinity(in_q) == 0x8 && affinity(in_r) == 0xc);

    CHECK(write_text_file("/tmp/sys/devices/system/cpu/cpu3/online", "0") == 1);
    CHECK(hotplug_settled());
    CHECK(reads("/tmp/cs/cpuset.cpus", "0-2\n"));
    CHECK(reads("/tmp/cs/p/cpuset.cpus", "2\n") && reads("/tmp/cs/p/r/cpuset.cpus", "2\n") && reads("/tmp/cs/p/q/cpuset.cpus", "\n"));
    // q's task is p's now and runs on p's CPUs; r's runs on what r kept.
    CHECK(reads("/tmp/cs/p/q/tasks", ""));
    CHECK(reads(proc_path(in_q, "cpuset"), "/p\n"));
    CHECK(affinity(in_q) == 0x4 && affinity(in_r) == 0x4);

    CHECK(write_text_file("/tmp/sys/devices/system/cpu/cpu3/online", "1") == 1);
    CHECK(hotplug_settled());
    CHECK(reads("/tmp/cs/cpuset.cpus", "0-3\n") && reads("/tmp/cs/p/cpuset.cpus", "2\n"));

    for (long pid : {in_q, in_r}) {
        sys_kill((int)pid, SIGKILL);
        reap(pid);
    }
    for (const char *d : {"/tmp/cs/p/q", "/tmp/cs/p/r", "/tmp/cs/p", "/tmp/cs/sync"})
        CHECK(sys_rmdir(d) == 0);
    CHECK(umount(kRoot) == 0);
    return 0;
}

// The legacy filesystem: a cpuset hierarchy without file prefixes and
// with its own release agent.
int legacy_filesystem()
{
    CHECK(proc_ready());
    sys_mkdir("/tmp/legacy", 0755);
    CHECK(mount("none", "/tmp/legacy", "cpuset", 0) == 0);
    char buf[64];
    CHECK(read_file("/tmp/legacy/cpus", buf, sizeof buf) > 0);
    CHECK(reads("/tmp/legacy/mems", "0\n"));
    CHECK(read_file("/tmp/legacy/sched_load_balance", buf, sizeof buf) > 0);
    CHECK(read_file("/tmp/legacy/cpuset.cpus", buf, sizeof buf) == -ENOENT);
    CHECK(reads("/tmp/legacy/release_agent", "/sbin/cpuset_release_agent\n"));
    static char cg[1024];
    CHECK(read_file("/proc/self/cgroup", cg, sizeof cg) > 0 && contains(cg, ":cpuset:/\n"));
    CHECK(sys_mkdir("/tmp/legacy/x", 0755) == 0);
    CHECK(reads("/tmp/legacy/x/cpus", "\n"));
    CHECK(sys_rmdir("/tmp/legacy/x") == 0);
    CHECK(umount("/tmp/legacy") == 0);
    return 0;
}

// A move refused by a later controller is taken back by the earlier ones:
// on a hierarchy of cpuset and cpu, a real-time task passes cpuset's check
// and fails cpu's, so cpuset is told the move is off and nothing moves.  A
// cpuset still counting a move in progress could not be emptied.
int refused_move_is_taken_back()
{
    CHECK(proc_ready());
    sys_mkdir("/tmp/csx", 0755);
    CHECK(mount("cgroup", "/tmp/csx", "cgroup", 0, "cpuset,cpu") == 0);
    CHECK(sys_mkdir("/tmp/csx/g", 0755) == 0);
    CHECK(write_text_file("/tmp/csx/g/cpuset.cpus", "0") == 1);
    CHECK(write_text_file("/tmp/csx/g/cpuset.mems", "0") == 1);
    long child = spawn(pause_forever);
    CHECK(child > 0);
    struct sched_param rt = {1}, fair = {0};
    CHECK(sys(__NR_sched_setscheduler, child, 1 /* FIFO */, L(&rt)) == 0);
    CHECK(write_num("/tmp/csx/g/tasks", child) == -EINVAL);
    char buf[64];
    CHECK(read_file("/tmp/csx/g/tasks", buf, sizeof buf) == 0);
    CHECK(read_file(proc_path(child, "cpuset"), buf, sizeof buf) > 0 && streq(buf, "/\n"));
    CHECK(write_text_file("/tmp/csx/g/cpuset.cpus", "\n") == 1);
    // Back in the fair class it moves, and then holds the cpuset's CPU.
    CHECK(sys(__NR_sched_setscheduler, child, 0, L(&fair)) == 0);
    CHECK(write_text_file("/tmp/csx/g/cpuset.cpus", "0") == 1);
    CHECK(write_num("/tmp/csx/g/tasks", child) > 0);
    CHECK(write_text_file("/tmp/csx/g/cpuset.cpus", "\n") == -ENOSPC);
    sys_kill((int)child, SIGKILL);
    reap(child);
    CHECK(sys_rmdir("/tmp/csx/g") == 0);
    CHECK(umount("/tmp/csx") == 0);
    return 0;
}

const user_case cases[] = {
    {"rules_on_any_cpus", rules_on_any_cpus},
    {"rules_on_four_cpus", rules_on_four_cpus},
    {"affinity_follows_cpuset", affinity_follows_cpuset},
    {"cpu_offline_leaves_cpusets", cpu_offline_leaves_cpusets},
    {"legacy_filesystem", legacy_filesystem},
    {"refused_move_is_taken_back", refused_move_is_taken_back},
};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
