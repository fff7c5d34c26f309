// Control groups from user space, as root and as uid 1000 where refusals
// matter: the "cgroup" filesystem's mounts (named hierarchies, reuse, the
// option errors), directories, the task lists and moves through "tasks"
// and "cgroup.procs", /proc/PID/cgroup and /proc/cgroups, the release
// agent started once per emptied group, and the default hierarchy.
//
// Run with an argument that is a path, the program is the release agent:
// it appends that path as a line to kAgentLog.
#include "genl_client.h"
#include "runtime/ulib.h"

#include <uapi/tovix/mount.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/taskstats.h>
#include <uapi/tovix/wait.h>

#include <initializer_list>

namespace {

constexpr const char *kAgentLog = "/tmp/agent.log";

long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long umount(const char *path) { return sys(__NR_umount, L(path), 0); }
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }
long sys_rename(const char *a, const char *b) { return sys(__NR_rename, L(a), L(b)); }

long mount_cg(const char *dir, const char *opts)
{
    sys_mkdir(dir, 0755);
    return mount("cgroup", dir, "cgroup", 0, opts);
}

// Writes the number as text to a control file: the write's result.
long write_num(const char *path, long v)
{
    char buf[24];
    utoa((unsigned long)v, buf);
    return write_text_file(path, buf);
}

// Whether the list file (one number a line) holds `v`, and how often.
int count_in(const char *path, long v)
{
    static char buf[8192];
    if (read_file(path, buf, sizeof buf) < 0)
        return -1;
    int n = 0;
    long cur = 0;
    bool any = false;
    for (const char *p = buf; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            cur = cur * 10 + (*p - '0');
            any = true;
        } else if (*p == '\n') {
            n += any && cur == v;
            cur = 0;
            any = false;
        }
    }
    return n;
}

int lines(const char *path)
{
    static char buf[8192];
    if (read_file(path, buf, sizeof buf) < 0)
        return -1;
    int n = 0;
    for (const char *p = buf; *p; p++)
        n += *p == '\n';
    return n;
}

// The number of controllers /proc/cgroups shows enabled.
int enabled_controllers()
{
    static char buf[2048];
    if (read_file("/proc/cgroups", buf, sizeof buf) < 0)
        return -1;
    int n = 0;
    for (const char *p = buf; *p; p++)
        if (*p == '\n' && p[-1] == '1' && p[-2] == '\t')
            n++;
    return n;
}

// Whether the path opens (the descriptor is closed again): 0 or the error.
long opens(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}

int pause_forever(long)
{
    for (;;)
        sys_pause();
}

int mounts_by_the_table()
{
    CHECK(proc_ready());
    CHECK(sysfs_ready());
    // The mount point exists and is empty.
    long fd = sys_open("/tmp/sys/fs/cgroup", O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    sys_close((int)fd);

    struct row {
        const char *opts;
        long err;
    } refused[] = {
        {"name=none_yet", -EINVAL}, // a name alone finds no hierarchy
        {"none", -EINVAL},
        {"bogus", -ENOENT},
        {"memory", -ENOENT},        // disabled unless enabled at boot
        {"name=a b", -EINVAL},
        {"name=", -EINVAL},
        {"none,,name=x", -EINVAL},
        {"__DEVEL__sane_behavior,name=x", -EINVAL},
    };
    for (const row &r : refused) {
        long got = mount_cg("/tmp/cgbad", r.opts);
        if (got != r.err)
            print(r.opts);
        CHECK(got == r.err);
    }
    // Without options every enabled controller is bound: none enabled, so
    // there is nothing to mount.
    if (enabled_controllers() == 0)
        CHECK(mount_cg("/tmp/cgbad", nullptr) == -EINVAL);

    CHECK(mount_cg("/tmp/cg1", "none,name=x") == 0);
    // The name alone now finds it: the second mount shows the same tree.
    CHECK(mount_cg("/tmp/cg2", "name=x") == 0);
    CHECK(sys_mkdir("/tmp/cg1/seen", 0755) == 0);
    CHECK(opens("/tmp/cg2/seen/tasks") == 0);
    // A second name is a second hierarchy.
    CHECK(mount_cg("/tmp/cg3", "none,name=y") == 0);
    CHECK(opens("/tmp/cg3/seen") == -ENOENT);
    // The root's files; release_agent only there.
    CHECK(opens("/tmp/cg1/release_agent") == 0);
    CHECK(opens("/tmp/cg1/seen/release_agent") == -ENOENT);
    CHECK(opens("/tmp/cg1/seen/cgroup.populated") == -ENOENT);
    CHECK(opens("/tmp/cg1/seen/notify_on_release") == 0);
    CHECK(opens("/tmp/cg1/seen/cgroup.clone_children") == 0);
    char buf[256];
    CHECK(read_file("/tmp/cg1/cgroup.sane_behavior", buf, sizeof buf) == 2 && streq(buf, "0\n"));

    // 70 characters are kept as 63.
    char opts[96] = "none,name=";
    size_t off = strlen(opts);
    for (int i = 0; i < 70; i++)
        opts[off + i] = (char)('a' + i % 26);
    opts[off + 70] = '\0';
    CHECK(mount_cg("/tmp/cg4", opts) == 0);
    static char cg[2048];
    CHECK(read_file("/proc/self/cgroup", cg, sizeof cg) > 0);
    char want[80] = "name=";
    memcpy(want + 5, opts + off, 63);
    want[68] = ':';
    want[69] = '\0';
    CHECK(contains(cg, want));
    opts[off + 63] = 'Z'; // 64 characters: one too many to be the same name
    CHECK(contains(cg, "name=x:/\n") && contains(cg, "name=y:/\n"));

    CHECK(sys_rmdir("/tmp/cg1/seen") == 0);
    for (const char *d : {"/tmp/cg1", "/tmp/cg2", "/tmp/cg3", "/tmp/cg4"}) {
        long r = umount(d);
        if (r)
            print_num(d, r);
        CHECK(r == 0);
    }
    // Unmounted without cgroups, x is gone: its name alone fails again.
    CHECK(mount_cg("/tmp/cg1", "name=x") == -EINVAL);
    return 0;
}

bool default_controllers(char *out, size_t size);

// Mounts that bind controllers: no options binds every enabled one, and
// a second such mount is the same hierarchy; a set that overlaps a
// mounted hierarchy's without being it is refused, as is "noprefix" with
// cpu.
int controller_sets()
{
    CHECK(enabled_controllers() > 1);
    CHECK(mount_cg("/tmp/cga", nullptr) == 0);
    CHECK(mount_cg("/tmp/cgb", nullptr) == 0);
    CHECK(sys_mkdir("/tmp/cga/both", 0755) == 0);
    CHECK(opens("/tmp/cgb/both/tasks") == 0);
    CHECK(opens("/tmp/cgb/both/cpu.shares") == 0);
    CHECK(opens("/tmp/cgb/both/freezer.state") == 0);
    // Every enabled controller left the default hierarchy for it.
    static char left[256];
    CHECK(default_controllers(left, sizeof left) && left[0] == '\0');
    struct row {
        const char *opts;
        long err;
    } refused[] = {
        {"cpu", -EBUSY},
        {"freezer,devices", -EBUSY},
        {"noprefix,cpu", -EINVAL},
    };
    for (const row &r : refused) {
        long got = mount_cg("/tmp/cgbad", r.opts);
        if (got != r.err)
            print_num(r.opts, got);
        CHECK(got == r.err);
    }
    CHECK(sys_rmdir("/tmp/cga/both") == 0);
    CHECK(umount("/tmp/cgb") == 0);
    CHECK(umount("/tmp/cga") == 0);
    // The last mount gone with no groups left, the controllers are free
    // again: one alone mounts.
    CHECK(mount_cg("/tmp/cga", "cpu") == 0);
    CHECK(opens("/tmp/cga/cpu.shares") == 0);
    CHECK(opens("/tmp/cga/freezer.state") == -ENOENT);
    CHECK(umount("/tmp/cga") == 0);
    return 0;
}

// Booted with "cgroup_disable=freezer,bogus": /proc/cgroups shows freezer
// disabled, the unknown word changed nothing, and freezer does not mount.
int freezer_disabled_at_boot()
{
    CHECK(proc_ready());
    static char table[2048];
    CHECK(read_file("/proc/cgroups", table, sizeof table) > 0);
    CHECK(contains(table, "\nfreezer\t0\t1\t0\n"));
    CHECK(contains(table, "\ndevices\t0\t1\t1\n"));
    CHECK(mount_cg("/tmp/cgoff", "freezer") == -ENOENT);
    CHECK(mount_cg("/tmp/cgoff", "devices") == 0);
    CHECK(opens("/tmp/cgoff/devices.list") == 0);
    CHECK(umount("/tmp/cgoff") == 0);
    return 0;
}

int directories_and_proc_lines()
{
    CHECK(proc_ready());
    CHECK(mount_cg("/tmp/cgd", "none,name=dirs") == 0);
    CHECK(sys_mkdir("/tmp/cgd/a", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgd/a/b", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgd/c", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgd/a\nb", 0755) == -EINVAL);
    CHECK(sys_rename("/tmp/cgd/a/b", "/tmp/cgd/c/b") == -EIO);
    CHECK(sys_rename("/tmp/cgd/c", "/tmp/cgd/d") == 0);
    // A hierarchy with cgroups is not remounted; its options show.
    CHECK(mount("cgroup", "/tmp/cgd", "cgroup", MOUNT_REMOUNT, "none,name=dirs") == -EBUSY);
    CHECK(mount("cgroup", "/tmp/cgd", "cgroup", MOUNT_REMOUNT, "none,name=other") == -EINVAL);
    static char mounts[4096];
    CHECK(read_file("/proc/mounts", mounts, sizeof mounts) > 0);
    CHECK(contains(mounts, " /tmp/cgd cgroup ") && contains(mounts, ",name=dirs"));

    long child = spawn(pause_forever);
    CHECK(child > 0);
    CHECK(write_num("/tmp/cgd/a/b/cgroup.procs", child) > 0);
    CHECK(count_in("/tmp/cgd/a/b/tasks", child) == 1);
    CHECK(count_in("/tmp/cgd/tasks", child) == 0);
    CHECK(sys_rmdir("/tmp/cgd/a/b") == -EBUSY);
    CHECK(sys_rmdir("/tmp/cgd/a") == -EBUSY);

    char path[64] = "/proc/";
    utoa((unsigned long)child, path + 6);
    size_t n = strlen(path);
    memcpy(path + n, "/cgroup", 8);
    static char buf[2048];
    CHECK(read_file(path, buf, sizeof buf) > 0);
    CHECK(contains(buf, ":name=dirs:/a/b\n"));
    // Every line is "id:controllers:path".
    static char header[256];
    CHECK(read_file("/proc/cgroups", header, sizeof header) > 0);
    CHECK(starts_with(header, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"));

    sys_kill((int)child, SIGKILL);
    reap(child);
    CHECK(lines("/tmp/cgd/a/b/tasks") == 0);
    CHECK(sys_rmdir("/tmp/cgd/a/b") == 0);
    CHECK(sys_rmdir("/tmp/cgd/a") == 0);
    CHECK(sys_rmdir("/tmp/cgd/d") == 0);
    CHECK(umount("/tmp/cgd") == 0);
    return 0;
}

char thread_stack[16384] __attribute__((aligned(16)));
volatile u32 thread_tid;

int sleeping_thread(void *)
{
    for (;;)
        sys_pause();
}

int threads_and_processes()
{
    CHECK(mount_cg("/tmp/cgt", "none,name=tl") == 0);
    CHECK(sys_mkdir("/tmp/cgt/one", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgt/all", 0755) == 0);
    long tid = spawn_thread(sleeping_thread, nullptr, thread_stack, sizeof thread_stack,
                            CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &thread_tid);
    CHECK(tid > 0);
    long pid = sys_getpid();

    // "tasks" moves one thread; its process shows in both groups' procs.
    CHECK(write_num("/tmp/cgt/one/tasks", tid) > 0);
    CHECK(count_in("/tmp/cgt/one/tasks", tid) == 1);
    CHECK(count_in("/tmp/cgt/one/tasks", pid) == 0);
    CHECK(count_in("/tmp/cgt/one/cgroup.procs", pid) == 1);
    CHECK(count_in("/tmp/cgt/cgroup.procs", pid) == 1);

    // "cgroup.procs" with the thread's id moves the whole process; its ID
    // is listed once for two threads.
    CHECK(write_num("/tmp/cgt/all/cgroup.procs", tid) > 0);
    CHECK(count_in("/tmp/cgt/all/tasks", tid) == 1);
    CHECK(count_in("/tmp/cgt/all/tasks", pid) == 1);
    CHECK(count_in("/tmp/cgt/all/cgroup.procs", pid) == 1);
    CHECK(lines("/tmp/cgt/all/cgroup.procs") == 1);
    CHECK(lines("/tmp/cgt/one/tasks") == 0);

    // 0 is the writer itself (this thread alone for "tasks").
    CHECK(write_text_file("/tmp/cgt/one/tasks", "0\n") > 0);
    CHECK(count_in("/tmp/cgt/one/tasks", pid) == 1);
    CHECK(count_in("/tmp/cgt/all/tasks", tid) == 1);

    struct row {
        const char *text;
        long err;
    } refused[] = {
        {"-1", -EINVAL}, {"x", -EINVAL}, {"", -EINVAL}, {"99999", -ESRCH}, {"2", -EINVAL}, // 2: kthreadd
    };
    for (const row &r : refused)
        CHECK(write_text_file("/tmp/cgt/one/tasks", r.text) == r.err);

    // As uid 1000 in a group of its own: its own process moves, root's
    // does not.
    CHECK(sys_chmod("/tmp/cgt", 0777) == 0);
    long root_child = spawn(pause_forever);
    CHECK(root_child > 0);
    struct ids {
        long root_child;
    } id = {root_child};
    int st = in_child(
        [](void *arg) -> int {
            auto *p = static_cast<ids *>(arg);
            if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
                return 10;
            if (sys_mkdir("/tmp/cgt/mine", 0755) != 0)
                return 11;
            if (write_text_file("/tmp/cgt/mine/cgroup.procs", "0") <= 0)
                return 12;
            if (count_in("/tmp/cgt/mine/cgroup.procs", sys_getpid()) != 1)
                return 13;
            if (write_num("/tmp/cgt/mine/cgroup.procs", p->root_child) != -EACCES)
                return 14;
            if (write_num("/tmp/cgt/mine/tasks", p->root_child) != -EACCES)
                return 15;
            // The root directory's files stay root's.
            if (write_text_file("/tmp/cgt/tasks", "0") != -EACCES)
                return 16;
            return 0;
        },
        &id);
    CHECK(exited_with(st, 0));
    sys_kill((int)root_child, SIGKILL);
    reap(root_child);

    CHECK(write_text_file("/tmp/cgt/cgroup.procs", "0") > 0);
    return 0; // the exit ends the sleeping thread too
}

int release_agent_once()
{
    sys_unlink(kAgentLog);
    CHECK(mount_cg("/tmp/cgr", "none,name=rel,release_agent=/bin/t_cgroup") == 0);
    char buf[256];
    CHECK(read_file("/tmp/cgr/release_agent", buf, sizeof buf) > 0 && streq(buf, "/bin/t_cgroup\n"));
    CHECK(sys_mkdir("/tmp/cgr/a", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgr/a/b", 0755) == 0);
    CHECK(sys_mkdir("/tmp/cgr/a/c", 0755) == 0);
    CHECK(read_file("/tmp/cgr/a/b/notify_on_release", buf, sizeof buf) > 0 && streq(buf, "0\n"));
    CHECK(write_text_file("/tmp/cgr/a/b/notify_on_release", "1") > 0);
    CHECK(write_text_file("/tmp/cgr/a/c/notify_on_release", "1") > 0);

    // Each group, once empty after having had a task, starts the agent
    // once with its path; waiting for c's line after b's proves b's
    // agent ran once.
    const char *groups[] = {"/tmp/cgr/a/b/cgroup.procs", "/tmp/cgr/a/c/cgroup.procs"};
    const char *want[] = {"/a/b\n", "/a/b\n/a/c\n"};
    for (int i = 0; i < 2; i++) {
        long child = spawn(pause_forever);
        CHECK(child > 0);
        CHECK(write_num(groups[i], child) > 0);
        sys_kill((int)child, SIGKILL);
        reap(child);
        long start = clock_ms();
        while (read_file(kAgentLog, buf, sizeof buf) < (long)strlen(want[i]) && clock_ms() - start < 20000)
            sys_yield();
        CHECK(read_file(kAgentLog, buf, sizeof buf) > 0);
        CHECK(streq(buf, want[i]));
    }
    CHECK(sys_rmdir("/tmp/cgr/a/b") == 0);
    CHECK(sys_rmdir("/tmp/cgr/a/c") == 0);
    CHECK(sys_rmdir("/tmp/cgr/a") == 0);
    CHECK(umount("/tmp/cgr") == 0);
    return 0;
}

// The first c in s, or its terminator.
const char *strchr_or_end(const char *s, char c)
{
    while (*s && *s != c)
        s++;
    return s;
}

// What the default hierarchy's root lists in "cgroup.controllers": the
// enabled controllers /proc/cgroups shows on hierarchy 0, space-separated,
// with a newline after the last.
bool default_controllers(char *out, size_t size)
{
    static char buf[2048];
    if (read_file("/proc/cgroups", buf, sizeof buf) < 0)
        return false;
    size_t n = 0;
    const char *line = strchr_or_end(buf, '\n');
    while (*line == '\n' && line[1]) {
        line++;
        const char *name = line, *tab = strchr_or_end(line, '\t');
        const char *end = strchr_or_end(line, '\n');
        // name, hierarchy, cgroups, enabled
        if (*tab == '\t' && tab[1] == '0' && tab[2] == '\t' && end[-1] == '1' && end[-2] == '\t') {
            size_t len = (size_t)(tab - name);
            if (n + len + 2 > size)
                return false;
            if (n)
                out[n++] = ' ';
            memcpy(out + n, name, len);
            n += len;
        }
        line = end;
    }
    if (n)
        out[n++] = '\n';
    out[n] = '\0';
    return true;
}

// "+cpu" and "-cpu" on the default hierarchy, with `task` in /tmp/cgu/k:
// the children gain and lose the controller's files, a group that enables
// it for its own children takes no task, and the root keeps it while a
// child still enables it below.
int cpu_in_subtree_control(long task)
{
    char buf[64];
    CHECK(write_text_file("/tmp/cgu/cgroup.subtree_control", "+cpu") > 0);
    CHECK(read_file("/tmp/cgu/cgroup.subtree_control", buf, sizeof buf) > 0 && streq(buf, "cpu\n"));
    CHECK(read_file("/tmp/cgu/k/cgroup.controllers", buf, sizeof buf) > 0 && streq(buf, "cpu\n"));
    CHECK(read_file("/tmp/cgu/k/cpu.shares", buf, sizeof buf) > 0 && streq(buf, "1024\n"));
    CHECK(write_text_file("/tmp/cgu/k/cpu.shares", "2048") > 0);
    CHECK(sys_mkdir("/tmp/cgu/k2", 0755) == 0);
    CHECK(write_text_file("/tmp/cgu/k2/cgroup.subtree_control", "+cpu") > 0);
    CHECK(write_num("/tmp/cgu/k2/cgroup.procs", task) == -EBUSY);
    CHECK(write_text_file("/tmp/cgu/cgroup.subtree_control", "-cpu") == -EBUSY);
    CHECK(write_text_file("/tmp/cgu/k2/cgroup.subtree_control", "-cpu") > 0);
    CHECK(sys_rmdir("/tmp/cgu/k2") == 0);
    CHECK(write_text_file("/tmp/cgu/cgroup.subtree_control", "-cpu") > 0);
    CHECK(read_file("/tmp/cgu/cgroup.subtree_control", buf, sizeof buf) == 0);
    CHECK(opens("/tmp/cgu/k/cpu.shares") == -ENOENT);
    // Its task stayed in k, and moves on as before.
    CHECK(count_in("/tmp/cgu/k/cgroup.procs", task) == 1);
    return 0;
}

int default_hierarchy()
{
    CHECK(proc_ready());
    CHECK(mount_cg("/tmp/cgu", "__DEVEL__sane_behavior") == 0);
    char buf[256];
    // The controllers left on the default hierarchy, in id order (an empty
    // file, no newline, for none); none is enabled for children yet.
    char want[256];
    CHECK(default_controllers(want, sizeof want));
    CHECK(read_file("/tmp/cgu/cgroup.controllers", buf, sizeof buf) >= 0 && streq(buf, want));
    CHECK(read_file("/tmp/cgu/cgroup.subtree_control", buf, sizeof buf) == 0);
    // The default hierarchy itself was made with no options: it keeps
    // the classic files.
    CHECK(read_file("/tmp/cgu/cgroup.sane_behavior", buf, sizeof buf) > 0 && streq(buf, "0\n"));
    CHECK(sys_mkdir("/tmp/cgu/k", 0755) == 0);
    CHECK(read_file("/tmp/cgu/k/cgroup.populated", buf, sizeof buf) > 0 && streq(buf, "0\n"));
    for (const char *bad : {"+bogus", "cpu", "+memory"})
        CHECK(write_text_file("/tmp/cgu/cgroup.subtree_control", bad) == -EINVAL);
    CHECK(write_text_file("/tmp/cgu/cgroup.subtree_control", "  ") > 0); // nothing asked: done

    long child = spawn(pause_forever);
    CHECK(child > 0);
    CHECK(write_num("/tmp/cgu/k/cgroup.procs", child) > 0);
    CHECK(read_file("/tmp/cgu/k/cgroup.populated", buf, sizeof buf) > 0 && streq(buf, "1\n"));
    char path[64] = "/proc/";
    utoa((unsigned long)child, path + 6);
    size_t n = strlen(path);
    memcpy(path + n, "/cgroup", 8);
    static char cg[2048];
    CHECK(read_file(path, cg, sizeof cg) > 0);
    // "0:", the controllers comma-separated, ":/k".
    char line[280] = "0:";
    size_t at = 2;
    for (const char *w = want; *w && *w != '\n'; w++)
        line[at++] = *w == ' ' ? ',' : *w;
    memcpy(line + at, ":/k\n", 5);
    CHECK(contains(cg, line));
    // A remount of the default hierarchy is refused.
    CHECK(mount("cgroup", "/tmp/cgu", "cgroup", MOUNT_REMOUNT, "__DEVEL__sane_behavior") == -EINVAL);
    if (contains(want, "cpu ") || contains(want, "cpu\n"))
        CHECK(cpu_in_subtree_control(child) == 0);
    sys_kill((int)child, SIGKILL);
    reap(child);
    CHECK(read_file("/tmp/cgu/k/cgroup.populated", buf, sizeof buf) > 0 && streq(buf, "0\n"));
    CHECK(sys_rmdir("/tmp/cgu/k") == 0);
    CHECK(umount("/tmp/cgu") == 0);
    return 0;
}

int spin_forever(long)
{
    for (;;) {
    }
}

// The task-state counts of the group whose directory `dir_fd` is, asked
// of the "TASKSTATS" family: 0 with *out filled, or the error.
int cgroupstats_of(long dir_fd, cgroupstats *out)
{
    static unsigned char buf[4096];
    long fd = nl_open(NETLINK_GENERIC);
    if (fd < 0)
        return (int)fd;
    int ret = -EPROTO;
    u16 id = genl_family_id(fd, TASKSTATS_GENL_NAME, buf, sizeof buf);
    if (id) {
        request r(id, 0, CGROUPSTATS_CMD_GET, 2);
        r.put_u32(CGROUPSTATS_CMD_ATTR_FD, (u32)dir_fd);
        send_kernel(fd, r.bytes, r.nlh.nlmsg_len);
        long n = recv_nb(fd, buf, sizeof buf);
        const nlmsghdr *nlh = (const nlmsghdr *)buf;
        if (n < 0) {
            ret = (int)n;
        } else if (nlh->nlmsg_type == NLMSG_ERROR) {
            ret = ((const nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
        } else if (nlh->nlmsg_type == id) {
            const nlattr *tb[CGROUPSTATS_TYPE_CGROUP_STATS + 1];
            attrs(buf + NLMSG_HDRLEN + GENL_HDRLEN, (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, tb,
                  CGROUPSTATS_TYPE_CGROUP_STATS);
            const nlattr *a = tb[CGROUPSTATS_TYPE_CGROUP_STATS];
            if (a && payload_len(a) == (int)sizeof(cgroupstats)) {
                memcpy(out, payload(a), sizeof(cgroupstats));
                ret = 0;
            }
        }
    }
    sys_close((int)fd);
    return ret;
}

// cgroupstats counts the group's tasks by state: a spinner running, a
// pauser asleep, one stopped.
int cgroupstats_by_state()
{
    CHECK(proc_ready());
    CHECK(mount_cg("/tmp/cgs", "none,name=st") == 0);
    CHECK(sys_mkdir("/tmp/cgs/s", 0755) == 0);
    long spinner = spawn(spin_forever), sleeper = spawn(pause_forever), stopped = spawn(pause_forever);
    CHECK(spinner > 0 && sleeper > 0 && stopped > 0);
    for (long pid : {spinner, sleeper, stopped})
        CHECK(write_num("/tmp/cgs/s/cgroup.procs", pid) > 0);
    CHECK(wait_task_sleeping(sleeper));
    CHECK(sys_kill((int)stopped, SIGSTOP) == 0);
    int st = 0;
    CHECK(sys_wait4((int)stopped, &st, WUNTRACED) == stopped && stopped_by(st, SIGSTOP));

    long dir = sys_open("/tmp/cgs/s", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);
    cgroupstats cs;
    CHECK(cgroupstats_of(dir, &cs) == 0);
    CHECK(cs.nr_running == 1 && cs.nr_sleeping == 1 && cs.nr_stopped == 1);
    CHECK(cs.nr_uninterruptible == 0 && cs.nr_io_wait == 0);
    sys_close((int)dir);
    // A control file is no group directory.
    long file = sys_open("/tmp/cgs/s/tasks", O_RDONLY);
    CHECK(file >= 0);
    CHECK(cgroupstats_of(file, &cs) == -EINVAL);
    sys_close((int)file);

    for (long pid : {spinner, sleeper, stopped}) {
        sys_kill((int)pid, SIGKILL);
        reap(pid);
    }
    CHECK(sys_rmdir("/tmp/cgs/s") == 0);
    CHECK(umount("/tmp/cgs") == 0);
    return 0;
}

const user_case cases[] = {
    {"cgroupstats_by_state", cgroupstats_by_state},
    {"mounts_by_the_table", mounts_by_the_table},
    {"controller_sets", controller_sets},
    {"directories_and_proc_lines", directories_and_proc_lines},
    {"threads_and_processes", threads_and_processes},
    {"release_agent_once", release_agent_once},
    {"default_hierarchy", default_hierarchy},
};

// Only in the boot that disables freezer, which names it.
const user_case disabled_cases[] = {
    {"freezer_disabled_at_boot", freezer_disabled_at_boot},
};

} // namespace

int main(int argc, char **argv, char **)
{
    // Started as the release agent: the emptied group's path.
    if (argc == 2 && argv[1][0] == '/') {
        long fd = sys_open(kAgentLog, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0)
            sys_exit(1);
        char line[4096];
        size_t n = strlen(argv[1]);
        if (n > sizeof line - 2)
            sys_exit(2);
        memcpy(line, argv[1], n);
        line[n] = '\n';
        sys_write((int)fd, line, n + 1);
        sys_exit(0);
    }
    if (argc == 2 && streq(argv[1], disabled_cases[0].name))
        run_cases(argv[0], disabled_cases, 1, 1, argv);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
