// Namespaces: PID namespaces (an init that reaps orphans and takes its
// namespace down with it, reboot from inside, nesting depth, ns_last_pid,
// setns for future children), UTS names kept apart, user namespaces (map
// writes, nesting depth, setns refusals), unshare's edge cases, the
// namespaces that do not exist yet (IPC, network), and mount namespaces
// with shared, slave and unbindable propagation and pivot_root.
//
// The archive has no /proc: cases that need one mount it on /tmp/nsproc.
// Cases that mount first move into a mount namespace of their own, so the
// other programs never see their mounts.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/reboot.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *PROC = "/tmp/nsproc";
constexpr unsigned kUser = 1000;

long clone_flags(unsigned long flags) { return sys(__NR_clone, (long)(flags | SIGCHLD), 0, 0, 0, 0); }
long unshare(unsigned long flags) { return sys(__NR_unshare, (long)flags); }
long setns(int fd, int type) { return sys(__NR_setns, fd, type); }
long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long umount(const char *path, int flags = 0) { return sys(__NR_umount, L(path), flags); }
long pivot_root(const char *n, const char *o) { return sys(__NR_pivot_root, L(n), L(o)); }
long chroot(const char *p) { return sys(__NR_chroot, L(p)); }
long chdir(const char *p) { return sys(__NR_chdir, L(p)); }
long readlink(const char *p, char *buf, size_t n) { return sys(__NR_readlink, L(p), L(buf), (long)n); }
long sethostname(const char *n, size_t len) { return sys(__NR_sethostname, L(n), (long)len); }
long reboot(unsigned long cmd)
{
    return sys(__NR_reboot, (long)LINUX_REBOOT_MAGIC1, (long)LINUX_REBOOT_MAGIC2, (long)cmd, 0);
}
long pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }
long exists(const char *path)
{
    struct stat64 st;
    return sys(__NR_stat64, L(path), L(&st)) == 0;
}

char *cat(char *buf, const char *a, const char *b = "", const char *c = "", const char *d = "")
{
    char *p = buf;
    const char *parts[] = {a, b, c, d};
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    return buf;
}
const char *num(long v)
{
    static char bufs[4][16];
    static int i;
    char *b = bufs[i++ % 4];
    return utoa((unsigned long)v, b);
}

bool mount_proc()
{
    sys_mkdir(PROC, 0755);
    char path[64];
    if (exists(cat(path, PROC, "/self")))
        return true;
    return mount("proc", PROC, "proc", 0) == 0;
}

// Writes text to a file: the write's result, or the open's error.
long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return r;
}

long create_file(const char *path)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    sys_close((int)fd);
    return 0;
}

// One byte through a pipe: the children and parents of these cases step
// in turn.
void signal_fd(int fd) { sys_write(fd, "x", 1); }
bool wait_fd(int fd)
{
    char c;
    return sys_read(fd, &c, 1) == 1;
}

long nodename(char *out)
{
    struct {
        char f[6][65];
    } u;
    long r = sys(__NR_newuname, L(&u));
    memcpy(out, u.f[1], 65);
    return r;
}

// ---- a second thread, for the callers that must be alone in their memory

char thread_stack[16384] __attribute__((aligned(16)));
volatile bool thread_may_exit;
volatile long thread_started;

int ns_test_thread(void *)
{
    thread_started = 1;
    while (!thread_may_exit)
        sys_nanosleep(0, 1000000);
    return 0;
}

bool start_thread()
{
    long r = spawn_thread(ns_test_thread, nullptr, thread_stack, sizeof(thread_stack), 0);
    if (r < 0)
        return false;
    while (!thread_started)
        sys_nanosleep(0, 1000000);
    return true;
}

// ---- PID namespaces

// The first task of a new namespace is its PID 1 and sees no parent; an
// orphan made inside is reparented to it and reaped by it; when it exits,
// every other task of the namespace dies with it.
int test_pidns_init()
{
    int fds[2];
    CHECK(pipe(fds) == 0);
    long init = clone_flags(CLONE_NEWPID);
    if (init == 0) {
        sys_close(fds[0]);
        if (sys_getpid() != 1 || sys_getppid() != 0)
            sys_exit(10);
        // A middle child that leaves its own child behind.
        long mid = sys_fork();
        if (mid == 0) {
            long orphan = sys_fork();
            if (orphan == 0) {
                while (sys_getppid() != 1)
                    sys_nanosleep(0, 1000000);
                sys_exit(7);
            }
            sys_exit(3);
        }
        int st;
        if (sys_wait4((int)mid, &st, 0) != mid || exit_code(st) != 3)
            sys_exit(11);
        // The orphan is ours now.
        if (sys_wait4(-1, &st, 0) <= 0 || exit_code(st) != 7)
            sys_exit(12);
        // A sleeper holds the pipe's write end: it must die with us.
        if (sys_fork() == 0) {
            for (;;)
                sys_pause();
        }
        sys_close(fds[1]);
        sys_exit(0);
    }
    CHECK(init > 1);
    sys_close(fds[1]);
    int st;
    CHECK(sys_wait4((int)init, &st, 0) == init);
    CHECK(exited(st) && exit_code(st) == 0);
    // Every writer is gone: the namespace's tasks were killed.
    char c;
    CHECK(sys_read(fds[0], &c, 1) == 0);
    return 0;
}

// reboot inside a namespace ends it; the init's parent sees the command's
// signal.  Other commands are refused there.
int test_pidns_reboot()
{
    struct {
        unsigned long cmd;
        int sig;
    } const rows[] = {
        {LINUX_REBOOT_CMD_RESTART, SIGHUP},
        {LINUX_REBOOT_CMD_HALT, SIGINT},
        {LINUX_REBOOT_CMD_POWER_OFF, SIGINT},
    };
    for (const auto &row : rows) {
        long init = clone_flags(CLONE_NEWPID);
        if (init == 0) {
            if (sys_fork() == 0) {
                for (;;)
                    sys_pause();
            }
            if (reboot(LINUX_REBOOT_CMD_CAD_ON) != -EINVAL)
                sys_exit(1);
            reboot(row.cmd);
            sys_exit(2);
        }
        int st;
        CHECK(sys_wait4((int)init, &st, 0) == init);
        CHECK(killed_by(st, row.sig));
    }
    return 0;
}

// Levels 1 to 32 can be made; the 33rd is refused.
int test_pidns_depth()
{
    for (int level = 1;; level++) {
        long r = unshare(CLONE_NEWPID);
        if (level == 33)
            return r == -EINVAL ? 0 : 50;
        if (r != 0)
            return 40 + (level > 9 ? 9 : level);
        long child = sys_fork();
        if (child < 0)
            return 60;
        if (child > 0) {
            int st;
            if (sys_wait4((int)child, &st, 0) != child || !exited(st))
                sys_exit(61);
            sys_exit(exit_code(st));
        }
        if (sys_getpid() != 1)
            sys_exit(62);
    }
}

// "ns_last_pid" belongs to the caller's namespace: 999 makes the next
// number 1000 there.
int test_ns_last_pid()
{
    CHECK(mount_proc());
    long init = clone_flags(CLONE_NEWPID);
    if (init == 0) {
        char path[64];
        if (write_file(cat(path, PROC, "/sys/kernel/ns_last_pid"), "999") != 3)
            sys_exit(1);
        long c = sys_fork();
        if (c == 0)
            sys_exit(sys_getpid() == 1000 ? 0 : 1);
        int st;
        sys_wait4((int)c, &st, 0);
        sys_exit(c == 1000 && exited(st) && exit_code(st) == 0 ? 0 : 2);
    }
    int st;
    CHECK(sys_wait4((int)init, &st, 0) == init);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// setns into a descendant namespace changes where later children go, not
// the caller's own number; a sibling namespace and an ancestor are refused.
int test_pidns_setns()
{
    CHECK(mount_proc());
    int a_go[2], b_go[2];
    CHECK(pipe(a_go) == 0 && pipe(b_go) == 0);
    long a = clone_flags(CLONE_NEWPID);
    if (a == 0) {
        wait_fd(a_go[0]);
        sys_exit(0);
    }
    long b = clone_flags(CLONE_NEWPID);
    if (b == 0) {
        // Inside B, A's namespace is a sibling.  /tmp/nsproc shows the
        // first namespace's numbers, so A's number from here is ours.
        char path[64];
        int afd = (int)sys_open(cat(path, "/tmp/nsproc/", num(a), "/ns/pid"), O_RDONLY);
        wait_fd(b_go[0]);
        if (afd < 0)
            sys_exit(1);
        sys_exit(setns(afd, CLONE_NEWPID) == -EINVAL ? 0 : 2);
    }
    char path[64];
    signal_fd(b_go[1]);
    int st;
    CHECK(sys_wait4((int)b, &st, 0) == b);
    CHECK(exited(st) && exit_code(st) == 0);

    int fd = (int)sys_open(cat(path, PROC, "/", num(a), "/ns/pid"), O_RDONLY);
    CHECK(fd >= 0);
    long me = sys_getpid();
    CHECK(setns(fd, CLONE_NEWUTS) == -EINVAL); // the wrong kind
    CHECK(setns(fd, CLONE_NEWPID) == 0);
    CHECK(sys_getpid() == me);
    int fds[2];
    CHECK(pipe(fds) == 0);
    long c = sys_fork();
    if (c == 0) {
        long inner = sys_getpid();
        sys_write(fds[1], &inner, sizeof(inner));
        sys_exit(0);
    }
    long inner = 0;
    CHECK(sys_read(fds[0], &inner, sizeof(inner)) == sizeof(inner));
    // The child is numbered in A's namespace (2, after A's init) as well
    // as ours.
    CHECK(inner == 2 && c != inner);
    CHECK(sys_wait4((int)c, &st, 0) == c);
    // An ancestor (ours, seen from A's) is refused: a child in A cannot
    // go back up.
    int own = (int)sys_open(cat(path, PROC, "/", num(me), "/ns/pid"), O_RDONLY);
    CHECK(own >= 0);
    c = sys_fork();
    if (c == 0)
        sys_exit(setns(own, CLONE_NEWPID) == -EINVAL ? 0 : 1);
    CHECK(sys_wait4((int)c, &st, 0) == c && exited(st) && exit_code(st) == 0);
    signal_fd(a_go[1]);
    CHECK(sys_wait4((int)a, &st, 0) == a);
    // Not a namespace file at all.
    CHECK(setns(fds[0], 0) == -EINVAL);
    CHECK(setns(99, 0) == -EBADF);
    return 0;
}

// ---- UTS namespaces

int test_uts_apart()
{
    char before[65], name[65];
    CHECK(nodename(before) == 0);
    int fds[2], go[2];
    CHECK(pipe(fds) == 0 && pipe(go) == 0);
    long c = clone_flags(CLONE_NEWUTS);
    if (c == 0) {
        sethostname("inner", 5);
        signal_fd(fds[1]);
        wait_fd(go[0]);
        sys_exit(0);
    }
    CHECK(c > 0);
    CHECK(wait_fd(fds[0]));
    CHECK(nodename(name) == 0);
    CHECK(streq(name, before));
    // Joining the child's namespace shows its name; ours stays.
    CHECK(mount_proc());
    char path[64];
    int fd = (int)sys_open(cat(path, PROC, "/", num(c), "/ns/uts"), O_RDONLY);
    CHECK(fd >= 0);
    long j = sys_fork();
    if (j == 0) {
        if (setns(fd, CLONE_NEWUTS) != 0)
            sys_exit(1);
        nodename(name);
        sys_exit(streq(name, "inner") ? 0 : 2);
    }
    int st;
    CHECK(sys_wait4((int)j, &st, 0) == j && exited(st) && exit_code(st) == 0);
    // A name set in a fresh namespace by its creator stays there.
    j = clone_flags(CLONE_NEWUTS);
    if (j == 0)
        sys_exit(sethostname("other", 5) == 0 ? 0 : 1);
    CHECK(sys_wait4((int)j, &st, 0) == j && exited(st) && exit_code(st) == 0);
    CHECK(nodename(name) == 0 && streq(name, before));
    signal_fd(go[1]);
    CHECK(sys_wait4((int)c, &st, 0) == c);
    return 0;
}

// ---- user namespaces

bool set_userns_clone(const char *v)
{
    char path[64];
    return write_file(cat(path, PROC, "/sys/kernel/unprivileged_userns_clone"), v) == 1;
}

bool become_user()
{
    return sys(__NR_setresgid, kUser, kUser, kUser) == 0 && sys(__NR_setresuid, kUser, kUser, kUser) == 0;
}

// An unprivileged user may make a namespace when the sysctl allows it and
// map its own uid there once; maps are checked line by line.
int test_userns_unprivileged()
{
    CHECK(mount_proc());
    CHECK(set_userns_clone("0"));
    CHECK(become_user());
    CHECK(unshare(CLONE_NEWUSER) == -EPERM);
    return 0;
}

// Run as uid 1000 through exec (a process that dropped root by setresuid
// is not dumpable, and its /proc files belong to root).
int userns_maps_unprivileged()
{
    // A new UTS namespace needs privilege over the child's user namespace:
    // refused alone, granted with a new user namespace of its own.
    if (clone_flags(CLONE_NEWUTS) != -EPERM)
        return 30;
    long c = clone_flags(CLONE_NEWUSER | CLONE_NEWUTS);
    if (c == 0)
        sys_exit(sethostname("mine", 4) == 0 ? 0 : 1);
    int st;
    if (c < 0 || sys_wait4((int)c, &st, 0) != c || !exited(st) || exit_code(st) != 0)
        return 31;
    if (unshare(CLONE_NEWUSER) != 0)
        return 2;
    char path[64];
    const char *map = cat(path, PROC, "/self/uid_map");
    // Unmapped inside until the map is written.
    if (sys(__NR_getuid) != 65534)
        return 3;
    if (write_file(map, "0 1000 1\n") != 9)
        return 4;
    if (write_file(map, "0 1000 1\n") != -EPERM)
        return 5;
    if (sys(__NR_getuid) != 0)
        return 6;
    char gpath[64];
    const char *gmap = cat(gpath, PROC, "/self/gid_map");
    struct {
        const char *text;
        long want;
    } const rows[] = {
        {"0 1000 1\n1 1001 1\n2 1002 1\n3 1003 1\n4 1004 1\n5 1005 1\n", -EINVAL}, // six lines
        {"0 1000 1 x\n", -EINVAL},                                               // trailing text
        {"0 1000 0\n", -EINVAL},                                                 // zero count
        {"0 1000 2\n1 2000 1\n", -EINVAL},                                      // overlapping inside
        {"4294967295 1000 1\n", -EINVAL},                                        // -1 is no id
        {"\n", -EINVAL},                                                          // an empty line
        {"0 2000 1\n", -EPERM}, // a gid that is not ours, without privilege
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        if (write_file(gmap, rows[i].text) != rows[i].want)
            return 10 + (int)i;
    }
    // The map reads back in the parent's numbering.
    long fd = sys_open(map, O_RDONLY);
    char buf[64] = {};
    if (fd < 0 || sys_read((int)fd, buf, sizeof(buf) - 1) != 33)
        return 20;
    if (!streq(buf, "         0       1000          1\n"))
        return 21;
    return 0;
}

// An unprivileged user may make a namespace when the sysctl allows it and
// map its own uid there once; maps are checked line by line.
int test_userns_maps()
{
    CHECK(mount_proc());
    CHECK(set_userns_clone("1"));
    long c = sys_fork();
    if (c == 0) {
        if (!become_user())
            sys_exit(1);
        const char *argv[] = {"/bin/t_ns", "userns_maps_unprivileged", nullptr};
        const char *envp[] = {nullptr};
        sys_execve(argv[0], argv, envp);
        sys_exit(99);
    }
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    CHECK(set_userns_clone("0"));
    if (!exited(st) || exit_code(st) != 0)
        print_num("userns_maps: unprivileged part status", st);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// 33 levels of nesting below the first, each mapping its root onto the
// level above; the 34th is refused.
int test_userns_depth()
{
    CHECK(mount_proc());
    char upath[64], gpath[64];
    cat(upath, PROC, "/self/uid_map");
    cat(gpath, PROC, "/self/gid_map");
    // Root of a namespace below the first is not privileged enough to make
    // another unless the switch allows it.
    CHECK(set_userns_clone("1"));
    long c = sys_fork();
    if (c == 0) {
        for (int level = 1; level <= 33; level++) {
            if (unshare(CLONE_NEWUSER) != 0 || write_file(upath, "0 0 1") != 5 || write_file(gpath, "0 0 1") != 5)
                sys_exit(level);
        }
        sys_exit(unshare(CLONE_NEWUSER) == -EUSERS ? 0 : 100);
    }
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    CHECK(set_userns_clone("0"));
    if (!exited(st) || exit_code(st) != 0)
        print_num("userns_depth: failed at level", exit_code(st));
    CHECK(exited(st) && exit_code(st) == 0);
    // With the switch off, a namespace's root cannot nest another.
    c = sys_fork();
    if (c == 0)
        sys_exit(unshare(CLONE_NEWUSER) == 0 && unshare(CLONE_NEWUSER) == -EPERM ? 0 : 1);
    CHECK(sys_wait4((int)c, &st, 0) == c && exited(st) && exit_code(st) == 0);
    return 0;
}

// setns into the caller's own user namespace, or from a caller that
// shares its memory with a thread, is refused.
int test_userns_setns_refused()
{
    CHECK(mount_proc());
    int go[2];
    CHECK(pipe(go) == 0);
    long c = clone_flags(CLONE_NEWUSER);
    if (c == 0) {
        wait_fd(go[0]);
        sys_exit(0);
    }
    CHECK(c > 0);
    char path[64];
    int other = (int)sys_open(cat(path, PROC, "/", num(c), "/ns/user"), O_RDONLY);
    int own = (int)sys_open(cat(path, PROC, "/self/ns/user"), O_RDONLY);
    CHECK(other >= 0 && own >= 0);
    CHECK(setns(own, CLONE_NEWUSER) == -EINVAL);
    CHECK(start_thread());
    CHECK(setns(other, CLONE_NEWUSER) == -EINVAL);
    thread_may_exit = true;
    signal_fd(go[1]);
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    return 0;
}

// ---- unshare

int test_unshare_edges()
{
    // Nothing to unshare in a single-threaded process: accepted, nothing done.
    CHECK(unshare(CLONE_THREAD) == 0);
    CHECK(unshare(CLONE_VM | CLONE_SIGHAND) == 0);
    CHECK(unshare(CLONE_FILES) == 0);
    CHECK(unshare(CLONE_FS) == 0);
    CHECK(unshare(CLONE_VFORK) == -EINVAL); // not a flag unshare knows
    CHECK(start_thread());
    CHECK(unshare(CLONE_THREAD) == -EINVAL);
    CHECK(unshare(CLONE_VM) == -EINVAL);
    CHECK(unshare(CLONE_SIGHAND) == -EINVAL);
    thread_may_exit = true;
    return 0;
}

// A child sharing its filesystem information gets its own copy with a new
// mount namespace: its chdir does not move the parent.
int test_unshare_newns_private_fs()
{
    CHECK(chdir("/") == 0);
    long c = sys(__NR_clone, (long)(CLONE_FS | SIGCHLD), 0, 0, 0, 0);
    if (c == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            sys_exit(1);
        sys_exit(chdir("/tmp") == 0 ? 0 : 2);
    }
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c && exited(st) && exit_code(st) == 0);
    char cwd[64];
    CHECK(sys(__NR_getcwd, L(cwd), sizeof(cwd)) > 0);
    CHECK(streq(cwd, "/"));
    return 0;
}

// A new IPC namespace with a shared undo list is refused (the list would
// span two namespaces), and nothing else asked for at the same time is
// made.
int test_ipc_sysvsem_refused()
{
    CHECK(mount_proc());
    char path[64], before[64] = {}, after[64] = {};
    cat(path, PROC, "/self/ns/uts");
    CHECK(readlink(path, before, sizeof(before)) > 0);
    CHECK(clone_flags(CLONE_NEWIPC | CLONE_SYSVSEM | CLONE_NEWUTS) == -EINVAL);
    CHECK(readlink(path, after, sizeof(after)) > 0);
    CHECK(streq(before, after));
    // No child was left behind by the refused clone.
    int st;
    CHECK(sys_wait4(-1, &st, WNOHANG) == -ECHILD);
    return 0;
}

// ---- network namespaces

// "net:[inode]" of our namespace link (empty on failure).
void net_link(char *out, size_t size)
{
    char path[64];
    long n = readlink(cat(path, PROC, "/self/ns/net"), out, size - 1);
    out[n > 0 ? n : 0] = 0;
}

long long somaxconn()
{
    char path[80];
    return read_number_file(cat(path, PROC, "/sys/net/core/somaxconn"));
}
long set_somaxconn(const char *v)
{
    char path[80];
    return write_file(cat(path, PROC, "/sys/net/core/somaxconn"), v);
}

// Steps of the child: its exit code names the first that failed.
int netns_child(int own_fd, const char *outer)
{
    char link[64];
    if (unshare(CLONE_NEWNET) != 0)
        return 1;
    net_link(link, sizeof(link));
    if (!starts_with(link, "net:[") || streq(link, outer))
        return 2;
    // A fresh namespace: its own somaxconn at the default, its own
    // /proc/net.
    if (somaxconn() != 128)
        return 3;
    if (set_somaxconn("70000") != -EINVAL || set_somaxconn("-1") != -EINVAL)
        return 4;
    if (set_somaxconn("1000") <= 0 || somaxconn() != 1000)
        return 5;
    char path[64];
    if (!exists(cat(path, PROC, "/self/net/stat")))
        return 6;
    // Back into the first namespace through the file opened there.
    if (setns(own_fd, CLONE_NEWNET) != 0)
        return 7;
    net_link(link, sizeof(link));
    if (!streq(link, outer))
        return 8;
    if (somaxconn() != 200)
        return 9;
    // Another kind of namespace file is not a network one.
    int uts = (int)sys_open(cat(path, PROC, "/self/ns/uts"), O_RDONLY);
    if (uts < 0 || setns(uts, CLONE_NEWNET) != -EINVAL)
        return 10;
    return 0;
}

int test_netns_apart()
{
    CHECK(mount_proc());
    char outer[64], path[64];
    net_link(outer, sizeof(outer));
    CHECK(starts_with(outer, "net:["));
    int own = (int)sys_open(cat(path, PROC, "/self/ns/net"), O_RDONLY);
    CHECK(own >= 0);
    CHECK(set_somaxconn("200") > 0);

    long c = sys_fork();
    if (c == 0)
        sys_exit(netns_child(own, outer));
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    // The child's value stayed in its namespace.
    long long kept = somaxconn();
    CHECK(set_somaxconn("128") > 0);
    if (!exited_with(st, 0))
        print_num("netns_child step", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    CHECK(kept == 200);

    // clone with the flag: the child starts in a namespace of its own.
    int fds[2];
    CHECK(pipe(fds) == 0);
    c = clone_flags(CLONE_NEWNET);
    if (c == 0) {
        char link[64];
        net_link(link, sizeof(link));
        sys_exit(starts_with(link, "net:[") && !streq(link, outer) ? 0 : 1);
    }
    CHECK(c > 0);
    CHECK(sys_wait4((int)c, &st, 0) == c && exited_with(st, 0));
    char now[64];
    net_link(now, sizeof(now));
    CHECK(streq(now, outer));
    sys_close(own);
    return 0;
}

// The net.core table: start values, the entries with rules of their own
// and the refused values (each leaving the old value).
struct core_case {
    const char *name;
    const char *write; // nullptr: read only
    long result;       // of the write: 0 for success (bytes written)
    long long after;   // what reads back
};

const core_case core_cases[] = {
    {"wmem_max", nullptr, 0, 163840},
    {"rmem_max", nullptr, 0, 163840},
    {"wmem_default", nullptr, 0, 163840},
    {"rmem_default", nullptr, 0, 163840},
    {"dev_weight", nullptr, 0, 64},
    {"netdev_max_backlog", nullptr, 0, 1000},
    {"netdev_tstamp_prequeue", nullptr, 0, 1},
    {"message_cost", nullptr, 0, 5},
    {"message_burst", nullptr, 0, 10},
    {"optmem_max", nullptr, 0, 10240},
    {"busy_poll", nullptr, 0, 0},
    {"busy_read", nullptr, 0, 0},
    {"netdev_budget", nullptr, 0, 300},
    {"warnings", nullptr, 0, 1},
    {"somaxconn", nullptr, 0, 128},
    {"rps_sock_flow_entries", nullptr, 0, 0},
    {"flow_limit_table_len", nullptr, 0, 4096},
    // Minimum 1, no upper limit.
    {"wmem_max", "0", -EINVAL, 163840},
    {"wmem_max", "1", 0, 1},
    {"wmem_max", "2147483647", 0, 2147483647},
    {"wmem_max", "163840", 0, 163840},
    {"rmem_default", "-5", -EINVAL, 163840},
    // Sizes round up to a power of two; 0 removes the table.
    {"rps_sock_flow_entries", "100", 0, 128},
    {"rps_sock_flow_entries", "128", 0, 128},
    {"rps_sock_flow_entries", "1073741825", -EINVAL, 128},
    {"rps_sock_flow_entries", "0", 0, 0},
    // Powers of two only.
    {"flow_limit_table_len", "1000", -EINVAL, 4096},
    {"flow_limit_table_len", "0", -EINVAL, 4096},
    {"flow_limit_table_len", "8192", 0, 8192},
    {"flow_limit_table_len", "4096", 0, 4096},
    {"somaxconn", "70000", -EINVAL, 128},
    {"somaxconn", "65535", 0, 65535},
    {"somaxconn", "128", 0, 128},
    // Shown in seconds, kept in ticks.
    {"message_cost", "7", 0, 7},
    {"message_cost", "5", 0, 5},
};

int test_net_core_table()
{
    CHECK(mount_proc());
    int failed = 0;
    for (const core_case &c : core_cases) {
        char path[96];
        cat(path, PROC, "/sys/net/core/", c.name);
        bool ok = true;
        if (c.write) {
            long r = write_file(path, c.write);
            ok = c.result ? r == c.result : r == (long)strlen(c.write);
        }
        long long v = read_number_file(path);
        if (!ok || v != c.after) {
            print(c.name);
            print(c.write ? " write " : " read");
            print(c.write ? c.write : "");
            print_num(" reads", (long)v);
            failed++;
        }
    }
    CHECK(failed == 0);
    return 0;
}

// ---- mount namespaces

bool mkdirs(const char *const *dirs, int n)
{
    for (int i = 0; i < n; i++) {
        long r = sys_mkdir(dirs[i], 0755);
        if (r != 0 && r != -EEXIST)
            return false;
    }
    return true;
}

// A mount in a child's new namespace is not seen by the parent, and the
// child keeps seeing the parent's earlier mounts.
int test_mntns_private()
{
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/priv"};
    CHECK(mkdirs(dirs, 2));
    CHECK(unshare(CLONE_NEWNS) == 0);
    int up[2], go[2];
    CHECK(pipe(up) == 0 && pipe(go) == 0);
    long c = clone_flags(CLONE_NEWNS);
    if (c == 0) {
        if (mount("none", "/tmp/ns/priv", "tmpfs", 0) != 0 || create_file("/tmp/ns/priv/child") != 0)
            sys_exit(1);
        signal_fd(up[1]);
        wait_fd(go[0]);
        sys_exit(0);
    }
    CHECK(wait_fd(up[0]));
    CHECK(!exists("/tmp/ns/priv/child"));
    signal_fd(go[1]);
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c && exited(st) && exit_code(st) == 0);
    return 0;
}

// A shared mount keeps its peer in a copied namespace: mounts below it
// travel both ways.  A slave receives its master's mounts but sends none.
int test_mntns_shared_and_slave()
{
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/sh"};
    CHECK(mkdirs(dirs, 2));
    CHECK(unshare(CLONE_NEWNS) == 0);
    CHECK(mount("none", "/tmp/ns/sh", "tmpfs", 0) == 0);
    CHECK(mount(nullptr, "/tmp/ns/sh", nullptr, MOUNT_SHARED) == 0);
    const char *inner[] = {"/tmp/ns/sh/a", "/tmp/ns/sh/b", "/tmp/ns/sh/c"};
    CHECK(mkdirs(inner, 3));

    int up[2], go[2];
    CHECK(pipe(up) == 0 && pipe(go) == 0);
    long c = clone_flags(CLONE_NEWNS);
    if (c == 0) {
        // Peer: our mount on a reaches the parent.
        if (mount("none", "/tmp/ns/sh/a", "tmpfs", 0) != 0 || create_file("/tmp/ns/sh/a/from_child") != 0)
            sys_exit(1);
        signal_fd(up[1]);
        wait_fd(go[0]);
        // The parent's mount on b reached us.
        if (!exists("/tmp/ns/sh/b/from_parent"))
            sys_exit(2);
        // Now a slave: what we mount on c stays here ...
        if (mount(nullptr, "/tmp/ns/sh", nullptr, MOUNT_SLAVE) != 0)
            sys_exit(3);
        if (mount("none", "/tmp/ns/sh/c", "tmpfs", 0) != 0 || create_file("/tmp/ns/sh/c/slave_only") != 0)
            sys_exit(4);
        signal_fd(up[1]);
        wait_fd(go[0]);
        // ... and what the master mounts still arrives.
        if (!exists("/tmp/ns/sh/b/again/from_master"))
            sys_exit(5);
        sys_exit(0);
    }
    CHECK(wait_fd(up[0]));
    CHECK(exists("/tmp/ns/sh/a/from_child"));
    CHECK(mount("none", "/tmp/ns/sh/b", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/sh/b/from_parent") == 0);
    signal_fd(go[1]);
    CHECK(wait_fd(up[0]));
    CHECK(!exists("/tmp/ns/sh/c/slave_only"));
    CHECK(sys_mkdir("/tmp/ns/sh/b/again", 0755) == 0);
    CHECK(mount("none", "/tmp/ns/sh/b/again", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/sh/b/again/from_master") == 0);
    signal_fd(go[1]);
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// The propagation fields of the caller's /proc/self/mountinfo line for
// `path`: the peer group ("shared:N") and the master's ("master:N"), 0
// when absent; false when no line names the path.
bool propagation_of(const char *path, long *shared, long *master)
{
    static char buf[8192];
    char p[64];
    long fd = sys_open(cat(p, PROC, "/self/mountinfo"), O_RDONLY);
    if (fd < 0)
        return false;
    long n = 0, r;
    while ((r = sys_read((int)fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
        n += r;
    sys_close((int)fd);
    buf[n] = 0;
    bool found = false;
    for (char *line = buf; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char *fields[32];
        int nf = 0;
        for (char *q = line; q < end && nf < 32;) {
            while (q < end && *q == ' ')
                *q++ = 0;
            if (q < end)
                fields[nf++] = q;
            while (q < end && *q != ' ')
                q++;
        }
        bool last = !*end;
        *end = 0;
        if (nf > 6 && streq(fields[4], path)) {
            found = true;
            *shared = *master = 0;
            for (int i = 6; i < nf && !streq(fields[i], "-"); i++) {
                long *out = starts_with(fields[i], "shared:") ? shared : starts_with(fields[i], "master:") ? master : nullptr;
                if (!out)
                    continue;
                long v = 0;
                for (const char *d = fields[i] + 7; *d >= '0' && *d <= '9'; d++)
                    v = v * 10 + (*d - '0');
                *out = v;
            }
        }
        if (last)
            break;
        line = end + 1;
    }
    return found;
}

// A mount below a shared mount whose peers lie in two namespaces: one
// copy in each, and the copies are peers of the first, in a group of
// their own.  A peer made a slave shows its old group as its master.
int test_mntns_peer_groups()
{
    CHECK(mount_proc());
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/g"};
    CHECK(mkdirs(dirs, 2));
    CHECK(unshare(CLONE_NEWNS) == 0);
    CHECK(mount("none", "/tmp/ns/g", "tmpfs", 0) == 0);
    long g0 = -1, m0 = -1;
    CHECK(propagation_of("/tmp/ns/g", &g0, &m0) && g0 == 0 && m0 == 0);
    CHECK(mount(nullptr, "/tmp/ns/g", nullptr, MOUNT_SHARED) == 0);
    CHECK(propagation_of("/tmp/ns/g", &g0, &m0) && g0 > 0 && m0 == 0);
    CHECK(sys_mkdir("/tmp/ns/g/x", 0755) == 0);
    int up[2], go[2], ids[2];
    CHECK(pipe(up) == 0 && pipe(go) == 0 && pipe(ids) == 0);
    long c = sys_fork();
    if (c == 0) {
        long g, m;
        if (unshare(CLONE_NEWNS) != 0 || !propagation_of("/tmp/ns/g", &g, &m) || g != g0)
            sys_exit(1);
        signal_fd(up[1]);
        wait_fd(go[0]);
        if (!propagation_of("/tmp/ns/g/x", &g, &m))
            sys_exit(2);
        sys_write(ids[1], &g, sizeof(g));
        if (mount(nullptr, "/tmp/ns/g", nullptr, MOUNT_SLAVE) != 0)
            sys_exit(3);
        if (!propagation_of("/tmp/ns/g", &g, &m) || g != 0 || m != g0)
            sys_exit(4);
        sys_exit(0);
    }
    CHECK(wait_fd(up[0]));
    CHECK(mount("none", "/tmp/ns/g/x", "tmpfs", 0) == 0);
    long gx = -1, mx = -1;
    CHECK(propagation_of("/tmp/ns/g/x", &gx, &mx) && gx > 0 && gx != g0 && mx == 0);
    signal_fd(go[1]);
    long child_gx = -1;
    CHECK(sys_read(ids[0], &child_gx, sizeof(child_gx)) == sizeof(child_gx));
    CHECK(child_gx == gx);
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// A mount namespace copied for a less privileged owner (a new user
// namespace) turns shared mounts into slaves: it still receives, and its
// own mounts stay at home.
int test_mntns_userns_copy_is_slave()
{
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/u"};
    CHECK(mkdirs(dirs, 2));
    CHECK(unshare(CLONE_NEWNS) == 0);
    CHECK(mount("none", "/tmp/ns/u", "tmpfs", 0) == 0);
    CHECK(mount(nullptr, "/tmp/ns/u", nullptr, MOUNT_SHARED) == 0);
    const char *inner[] = {"/tmp/ns/u/a", "/tmp/ns/u/b", "/tmp/ns/u/c"};
    CHECK(mkdirs(inner, 3));
    CHECK(create_file("/tmp/ns/u/a/fa") == 0);
    int up[2], go[2];
    CHECK(pipe(up) == 0 && pipe(go) == 0);
    long c = sys_fork();
    if (c == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            sys_exit(1);
        if (mount("/tmp/ns/u/a", "/tmp/ns/u/b", nullptr, MOUNT_BIND) != 0 || !exists("/tmp/ns/u/b/fa"))
            sys_exit(2);
        signal_fd(up[1]);
        wait_fd(go[0]);
        sys_exit(exists("/tmp/ns/u/c/fc") ? 0 : 3);
    }
    CHECK(wait_fd(up[0]));
    CHECK(!exists("/tmp/ns/u/b/fa"));
    CHECK(mount("none", "/tmp/ns/u/c", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/u/c/fc") == 0);
    signal_fd(go[1]);
    int st;
    CHECK(sys_wait4((int)c, &st, 0) == c);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

// Propagation's edge cases, one namespace each.
int prop_bad_flags()
{
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_SHARED | MOUNT_SLAVE) == -EINVAL);
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_SHARED | MOUNT_RDONLY) == -EINVAL);
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_PRIVATE | MOUNT_NOSUID) == 0);
    // Only the root of a mount changes type.
    CHECK(mount(nullptr, "/tmp/ns/p/x", nullptr, MOUNT_SHARED) == -EINVAL);
    return 0;
}

int prop_unbindable()
{
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_UNBINDABLE) == 0);
    CHECK(mount("/tmp/ns/p", "/tmp/ns/q", nullptr, MOUNT_BIND) == -EINVAL);
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_PRIVATE) == 0);
    CHECK(mount("/tmp/ns/p", "/tmp/ns/q", nullptr, MOUNT_BIND) == 0);
    return 0;
}

// A bind of a shared mount is its peer: mounts and unmounts below one are
// repeated below the other.
int prop_bind_peer_umount()
{
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_SHARED) == 0);
    CHECK(mount("/tmp/ns/p", "/tmp/ns/q", nullptr, MOUNT_BIND) == 0);
    CHECK(mount("none", "/tmp/ns/p/x", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/p/x/f") == 0);
    CHECK(exists("/tmp/ns/q/x/f"));
    CHECK(umount("/tmp/ns/p/x") == 0);
    CHECK(!exists("/tmp/ns/q/x/f"));
    return 0;
}

// An unmount is refused while the copy in a peer is busy.
int prop_umount_busy_copy()
{
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_SHARED) == 0);
    CHECK(mount("/tmp/ns/p", "/tmp/ns/q", nullptr, MOUNT_BIND) == 0);
    CHECK(mount("none", "/tmp/ns/p/x", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/p/x/f") == 0);
    long fd = sys_open("/tmp/ns/q/x/f", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(umount("/tmp/ns/p/x") == -EBUSY);
    sys_close((int)fd);
    CHECK(umount("/tmp/ns/p/x") == 0);
    return 0;
}

// A shared mount with a peer made a slave keeps receiving from the group.
int prop_slave_of_peer()
{
    CHECK(mount(nullptr, "/tmp/ns/p", nullptr, MOUNT_SHARED) == 0);
    CHECK(mount("/tmp/ns/p", "/tmp/ns/q", nullptr, MOUNT_BIND) == 0);
    CHECK(mount(nullptr, "/tmp/ns/q", nullptr, MOUNT_SLAVE) == 0);
    CHECK(mount("none", "/tmp/ns/p/x", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/p/x/f") == 0);
    CHECK(exists("/tmp/ns/q/x/f"));
    // Nothing goes back up from the slave.
    CHECK(mount("none", "/tmp/ns/q/y", "tmpfs", 0) == 0);
    CHECK(create_file("/tmp/ns/q/y/g") == 0);
    CHECK(!exists("/tmp/ns/p/y/g"));
    return 0;
}

int test_propagation_table()
{
    const struct {
        const char *name;
        int (*fn)();
    } rows[] = {
        {"bad_flags", prop_bad_flags},
        {"unbindable", prop_unbindable},
        {"bind_peer_umount", prop_bind_peer_umount},
        {"umount_busy_copy", prop_umount_busy_copy},
        {"slave_of_peer", prop_slave_of_peer},
    };
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/p", "/tmp/ns/q"};
    CHECK(mkdirs(dirs, 3));
    for (const auto &row : rows) {
        long c = sys_fork();
        if (c == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/tmp/ns/p", "tmpfs", 0) != 0)
                sys_exit(200);
            const char *inner[] = {"/tmp/ns/p/x", "/tmp/ns/p/y"};
            if (!mkdirs(inner, 2))
                sys_exit(201);
            sys_exit(row.fn());
        }
        int st;
        CHECK(sys_wait4((int)c, &st, 0) == c);
        if (!exited(st) || exit_code(st) != 0) {
            print("propagation row failed: ");
            print(row.name);
            print_num(" status", st);
            return 1;
        }
    }
    return 0;
}

// pivot_root into a tmpfs: the old root lands on put_old.  It needs the
// root to be a mount with a parent, so the case chroots into one first.
int test_pivot_root()
{
    const char *dirs[] = {"/tmp/ns", "/tmp/ns/pr"};
    CHECK(mkdirs(dirs, 2));
    CHECK(unshare(CLONE_NEWNS) == 0);
    CHECK(mount("none", "/tmp/ns/pr", "tmpfs", 0) == 0);
    const char *inner[] = {"/tmp/ns/pr/new", "/tmp/ns/pr/other"};
    CHECK(mkdirs(inner, 2));
    CHECK(create_file("/tmp/ns/pr/marker") == 0);
    CHECK(mount("none", "/tmp/ns/pr/new", "tmpfs", 0) == 0);
    CHECK(mount("none", "/tmp/ns/pr/other", "tmpfs", 0) == 0);
    CHECK(sys_mkdir("/tmp/ns/pr/new/old", 0755) == 0);
    // The initial root has no parent mount; a new root on the root mount
    // itself is busy.
    CHECK(pivot_root("/tmp/ns/pr/new", "/tmp/ns/pr/new/old") == -EINVAL);
    CHECK(pivot_root("/tmp/ns", "/tmp/ns/pr") == -EBUSY);
    CHECK(chroot("/tmp/ns/pr") == 0);
    CHECK(chdir("/") == 0);
    // put_old (a mount of its own) outside new_root; the root mount itself.
    CHECK(pivot_root("/new", "/other") == -EINVAL);
    CHECK(pivot_root("/", "/new/old") == -EBUSY);
    CHECK(pivot_root("/new", "/new/old") == 0);
    CHECK(exists("/old/marker"));
    CHECK(exists("/old/new"));
    CHECK(!exists("/marker"));
    return 0;
}

const user_case cases[] = {
    {"pidns_init", test_pidns_init},
    {"pidns_reboot", test_pidns_reboot},
    {"pidns_depth", test_pidns_depth},
    {"ns_last_pid", test_ns_last_pid},
    {"pidns_setns", test_pidns_setns},
    {"uts_apart", test_uts_apart},
    {"userns_unprivileged", test_userns_unprivileged},
    {"userns_maps", test_userns_maps},
    {"userns_depth", test_userns_depth},
    {"userns_setns_refused", test_userns_setns_refused},
    {"unshare_edges", test_unshare_edges},
    {"unshare_newns_private_fs", test_unshare_newns_private_fs},
    {"ipc_sysvsem_refused", test_ipc_sysvsem_refused},
    {"netns_apart", test_netns_apart},
    {"net_core_table", test_net_core_table},
    {"mntns_private", test_mntns_private},
    {"mntns_shared_and_slave", test_mntns_shared_and_slave},
    {"mntns_userns_copy_is_slave", test_mntns_userns_copy_is_slave},
    {"mntns_peer_groups", test_mntns_peer_groups},
    {"propagation_table", test_propagation_table},
    {"pivot_root", test_pivot_root},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && streq(argv[1], "userns_maps_unprivileged"))
        return userns_maps_unprivileged();
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
