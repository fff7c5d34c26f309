// The per-process directories of /proc as ps, top and a shell's
// /proc/self/exe see them: the root's process listing and its positions,
// names that must not resolve, threads found by number though unlisted,
// the links (self, exe, cwd, fd/N, ns/*) and who may follow them, the
// descriptor entries' modes and fdinfo text, hidepid, and a process's
// names vanishing once it is reaped; and /proc/kmsg shared by readers on
// every CPU at once, and its poll once the log's ring has wrapped.
//
// The program mounts its own proc on /tmp/pd (the archive has no /proc).
// Mount options belong to the PID namespace, not to one mount: the hidepid
// case puts hidepid=0 back before it ends.
#include "runtime/ulib.h"

#include <uapi/tovix/dirent.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *PROC = "/tmp/pd";
constexpr unsigned int UNPRIVILEGED = 1000;

long sys_mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long readlink(const char *path, char *buf, long n) { return sys(__NR_readlink, L(path), L(buf), n); }
long stat64(const char *path, struct stat64 *st) { return sys(__NR_stat64, L(path), L(st)); }
long lstat64(const char *path, struct stat64 *st) { return sys(__NR_lstat64, L(path), L(st)); }
long fstat64(int fd, struct stat64 *st) { return sys(__NR_fstat64, fd, L(st)); }
long getdents64(int fd, void *buf, unsigned int n) { return sys(__NR_getdents64, fd, L(buf), n); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long chdir(const char *path) { return sys(__NR_chdir, L(path)); }
long setuid(unsigned int uid) { return sys(__NR_setuid, uid); }
long setgid(unsigned int gid) { return sys(__NR_setgid, gid); }
long syslog(int type, char *buf, int len) { return sys(__NR_syslog, type, L(buf), len); }

struct pollfd {
    int fd;
    short events;
    short revents;
};
long poll(pollfd *fds, unsigned n, int timeout_ms) { return sys(__NR_poll, L(fds), (long)n, timeout_ms); }

// Joins up to five pieces into buf.
const char *cat(char *buf, const char *a, const char *b = "", const char *c = "", const char *d = "",
                const char *e = "")
{
    char *p = buf;
    const char *const parts[] = {a, b, c, d, e};
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    return buf;
}

const char *num(long v)
{
    static char bufs[4][16];
    static int next;
    char *b = bufs[next++ & 3];
    return utoa((unsigned long)v, b);
}

// Whether readlink of path gives exactly want.
bool link_is(const char *path, const char *want)
{
    char buf[256];
    long n = readlink(path, buf, sizeof(buf));
    return n == (long)strlen(want) && memcmp(buf, want, (size_t)n) == 0;
}

// Mounts proc on dir unless it is there already; options always mount
// again, since they apply to the namespace's one superblock.
bool mount_proc(const char *dir, const char *options = nullptr)
{
    char path[64];
    struct stat64 st;
    if (!options && lstat64(cat(path, dir, "/self"), &st) == 0)
        return true;
    sys_mkdir(dir, 0755);
    return sys_mount("proc", dir, "proc", 0, options) == 0;
}

// A directory's names, in listing order, as NUL-separated strings.  `chunk`
// is the getdents64 buffer size: small ones force one entry per call.
struct listing {
    char names[16384];
    int count;
    int used;
    long end_pos; // the position once the listing returned nothing
    bool ok;
};

bool has(const listing &l, const char *name)
{
    const char *p = l.names;
    for (int i = 0; i < l.count; i++, p += strlen(p) + 1)
        if (streq(p, name))
            return true;
    return false;
}

void list_dir(const char *path, unsigned int chunk, listing *out)
{
    out->count = 0;
    out->used = 0;
    out->ok = false;
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    alignas(8) static char buf[4096];
    for (;;) {
        long n = getdents64((int)fd, buf, chunk);
        if (n < 0) {
            sys_close((int)fd);
            return;
        }
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<tovix_dirent64 *>(buf + off);
            size_t len = strlen(d->d_name) + 1;
            if (out->used + (int)len > (int)sizeof(out->names))
                return;
            memcpy(out->names + out->used, d->d_name, len);
            out->used += (int)len;
            out->count++;
            off += d->d_reclen;
        }
    }
    out->end_pos = lseek((int)fd, 0, SEEK_CUR);
    sys_close((int)fd);
    out->ok = true;
}

// A listing taken while processes come and go (kernel workers on every
// CPU start and end as they please): each name in both the listing before
// and the one after was there throughout and must be in it once; a name
// listed twice means a call resumed at an entry already returned.
bool steady_names_listed_once(const listing &before, const listing &during, const listing &after)
{
    const char *p = during.names;
    for (int i = 0; i < during.count; i++, p += strlen(p) + 1) {
        const char *q = p + strlen(p) + 1;
        for (int j = i + 1; j < during.count; j++, q += strlen(q) + 1)
            if (streq(p, q))
                return false;
    }
    p = before.names;
    for (int i = 0; i < before.count; i++, p += strlen(p) + 1)
        if (has(after, p) && !has(during, p))
            return false;
    return true;
}

listing big, small, after;

// ---- cases

int test_self_and_exe()
{
    CHECK(mount_proc(PROC));
    char path[64], want[16];
    CHECK(link_is(cat(path, PROC, "/self"), utoa((unsigned long)sys_getpid(), want)));
    struct stat64 st;
    CHECK(lstat64(path, &st) == 0 && st.st_mode == (S_IFLNK | 0777));
    // Through the link: our own directory.
    CHECK(stat64(path, &st) == 0 && S_ISDIR(st.st_mode));
    CHECK(link_is(cat(path, PROC, "/self/exe"), "/bin/t_proc"));
    CHECK(link_is(cat(path, PROC, "/self/root"), "/"));
    CHECK(chdir("/tmp") == 0);
    CHECK(link_is(cat(path, PROC, "/self/cwd"), "/tmp"));
    // A short buffer gets the start of the text, no terminator.
    char two[2];
    CHECK(readlink(cat(path, PROC, "/self/cwd"), two, 2) == 2 && two[0] == '/' && two[1] == 't');
    return 0;
}

int test_names_that_do_not_resolve()
{
    CHECK(mount_proc(PROC));
    static const char *const bad[] = {"0", "00", "01", "4294967295", "4294967296", "99999999999", "1x", "-1", "+1"};
    char path[64];
    struct stat64 st;
    for (const char *name : bad)
        CHECK(stat64(cat(path, PROC, "/", name), &st) == -ENOENT);
    CHECK(stat64(cat(path, PROC, "/1"), &st) == 0 && S_ISDIR(st.st_mode));
    CHECK(stat64(cat(path, PROC, "/self/fd/01"), &st) == -ENOENT);
    CHECK(stat64(cat(path, PROC, "/self/nosuchentry"), &st) == -ENOENT);
    // The net directory shows the task's namespace's /proc/net.
    CHECK(stat64(cat(path, PROC, "/self/net/stat"), &st) == 0 && S_ISDIR(st.st_mode));
    CHECK(stat64(cat(path, PROC, "/self/net/nosuchentry"), &st) == -ENOENT);
    return 0;
}

int test_listing_one_entry_at_a_time()
{
    CHECK(mount_proc(PROC));
    list_dir(PROC, 4096, &big);
    CHECK(big.ok);
    // Room for exactly one record per call: every call must resume at the
    // entry after the last one returned.
    list_dir(PROC, 40, &small);
    CHECK(small.ok);
    list_dir(PROC, 4096, &after);
    CHECK(after.ok);
    CHECK(steady_names_listed_once(big, small, after));
    CHECK(streq(big.names, ".") && streq(big.names + 2, ".."));
    CHECK(has(big, "self") && has(big, "1") && has(big, num(sys_getpid())) && has(big, num(sys_getppid())));
    // Past the last possible process the listing is over.
    CHECK(big.end_pos == 33025 && small.end_pos == 33025);
    return 0;
}

int test_process_directory_tables()
{
    CHECK(mount_proc(PROC));
    char path[64];
    list_dir(cat(path, PROC, "/self"), 4096, &big);
    CHECK(big.ok && big.count == 44 + 2);
    static const char *const some[] = {"task", "fd", "fdinfo", "ns", "net", "attr", "stat", "cmdline", "exe",
                                       "mounts", "timers", "map_files"};
    for (const char *name : some)
        CHECK(has(big, name));
    struct stat64 st;
    CHECK(stat64(cat(path, PROC, "/self"), &st) == 0);
    CHECK(st.st_mode == (S_IFDIR | 0555) && st.st_nlink == 9 && st.st_uid == 0);
    CHECK(lstat64(cat(path, PROC, "/self/ns"), &st) == 0 && st.st_mode == (S_IFDIR | 0511));
    CHECK(lstat64(cat(path, PROC, "/self/exe"), &st) == 0 && st.st_mode == (S_IFLNK | 0777));
    CHECK(lstat64(cat(path, PROC, "/self/fd"), &st) == 0 && st.st_mode == (S_IFDIR | 0500));
    list_dir(cat(path, PROC, "/self/task/", num(sys_getpid())), 4096, &big);
    CHECK(big.ok && big.count == 38 + 2 && has(big, "children") && !has(big, "task"));
    list_dir(cat(path, PROC, "/self/attr"), 4096, &big);
    CHECK(big.ok && big.count == 6 + 2 && has(big, "sockcreate"));
    list_dir(cat(path, PROC, "/self/ns"), 40, &big);
    CHECK(big.ok && big.count == 6 + 2 && has(big, "uts") && has(big, "mnt") && has(big, "net"));
    return 0;
}

// ---- a second thread

char thread_stack[16384] __attribute__((aligned(16)));
volatile long thread_tid;
volatile bool thread_may_exit;

int proc_test_thread(void *)
{
    thread_tid = sys_gettid();
    while (!thread_may_exit)
        sys_nanosleep(0, 1000000);
    return 0;
}

int thread_child(void *)
{
    long r = spawn_thread(proc_test_thread, nullptr, thread_stack, sizeof(thread_stack), 0);
    if (r < 0)
        return 90;
    while (!thread_tid)
        sys_nanosleep(0, 1000000);
    const char *tid = num(thread_tid);
    const char *pid = num(sys_getpid());
    char path[64];
    struct stat64 st;
    // A thread's number resolves in the root although only leaders are
    // listed there.
    if (stat64(cat(path, PROC, "/", tid), &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    list_dir(PROC, 4096, &big);
    if (!big.ok || has(big, tid) || !has(big, pid))
        return 2;
    // The task directory lists both threads, leader first.
    list_dir(cat(path, PROC, "/", pid, "/task"), 40, &small);
    if (!small.ok || small.count != 4 || !streq(small.names + 5, pid) || !has(small, tid))
        return 3;
    if (stat64(cat(path, PROC, "/", pid, "/task"), &st) != 0 || st.st_nlink != 2 + 2)
        return 4;
    if (stat64(cat(path, PROC, "/", pid, "/task/", tid), &st) != 0 || st.st_nlink != 6)
        return 5;
    // Another process's number is not a thread of this one.
    if (stat64(cat(path, PROC, "/", pid, "/task/1"), &st) != -ENOENT)
        return 6;
    // Once the thread has gone, so have its names, cached or not.
    thread_may_exit = true;
    for (int tries = 0; stat64(cat(path, PROC, "/", tid), &st) == 0; tries++) {
        if (tries == 10000)
            return 7;
        sys_nanosleep(0, 1000000);
    }
    if (stat64(cat(path, PROC, "/", pid, "/task/", tid), &st) != -ENOENT)
        return 8;
    list_dir(cat(path, PROC, "/", pid, "/task"), 4096, &small);
    if (!small.ok || small.count != 3 || has(small, tid))
        return 9;
    return 0;
}

int test_thread_resolves_unlisted()
{
    CHECK(mount_proc(PROC));
    CHECK(in_child(thread_child) == 0);
    return 0;
}

// ---- descriptors

int test_fd_links()
{
    CHECK(mount_proc(PROC));
    long ro = sys_open("/dev/null", O_RDONLY);
    long wo = sys_open("/dev/null", O_WRONLY);
    long rw = sys_open("/dev/null", O_RDWR | O_CLOEXEC);
    CHECK(ro >= 0 && wo >= 0 && rw >= 0);
    static constexpr unsigned int modes[] = {0500, 0300, 0700};
    long fds[] = {ro, wo, rw};
    char path[64];
    struct stat64 st;
    for (int i = 0; i < 3; i++) {
        cat(path, PROC, "/self/fd/", num(fds[i]));
        CHECK(lstat64(path, &st) == 0 && st.st_mode == (S_IFLNK | modes[i]));
        CHECK(link_is(path, "/dev/null"));
    }
    // fdinfo: the position, the flags in octal with close-on-exec added,
    // the mount.
    long info = sys_open(cat(path, PROC, "/self/fdinfo/", num(rw)), O_RDONLY);
    CHECK(info >= 0);
    char text[256] = {};
    long n = sys_read((int)info, text, sizeof(text) - 1);
    sys_close((int)info);
    CHECK(n > 0 && starts_with(text, "pos:\t0\nflags:\t02000002\nmnt_id:\t"));
    // A closed descriptor's entry goes; the number reused shows the new file.
    CHECK(sys_close((int)wo) == 0);
    cat(path, PROC, "/self/fd/", num(wo));
    CHECK(lstat64(path, &st) == -ENOENT);
    CHECK(sys_open("/dev/zero", O_RDONLY) == wo);
    CHECK(link_is(path, "/dev/zero") && lstat64(path, &st) == 0 && st.st_mode == (S_IFLNK | 0500));
    // Opening through the link opens the file itself.
    long again = sys_open(path, O_RDONLY);
    CHECK(again >= 0 && sys_read((int)again, text, 4) == 4 && text[0] == 0);
    // The listing holds every open descriptor and nothing else.
    list_dir(cat(path, PROC, "/self/fd"), 40, &small);
    CHECK(small.ok && has(small, num(ro)) && has(small, num(again)) && !has(small, "99"));
    return 0;
}

// ---- other users

int unprivileged_look(void *arg)
{
    long root_pid = (long)arg;
    if (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0)
        return 80;
    char path[64];
    // Another user's process: its links stay closed, its directory open.
    if (readlink(cat(path, PROC, "/", num(root_pid), "/cwd"), path, 64) != -EACCES)
        return 1;
    if (readlink(cat(path, PROC, "/", num(root_pid), "/exe"), path, 64) != -EACCES)
        return 2;
    if (readlink(cat(path, PROC, "/", num(root_pid), "/ns/uts"), path, 64) != -EACCES)
        return 3;
    struct stat64 st;
    if (stat64(cat(path, PROC, "/", num(root_pid)), &st) != 0 || st.st_uid != 0)
        return 4;
    if (readlink(cat(path, PROC, "/", num(root_pid), "/fd/0"), path, 64) != -EACCES)
        return 5;
    // Its own, yes.
    if (!link_is(cat(path, PROC, "/self/cwd"), "/"))
        return 6;
    if (stat64(cat(path, PROC, "/self"), &st) != 0 || st.st_uid != UNPRIVILEGED)
        return 7;
    // Changing uid made the process undumpable: its entries (but not its
    // directory) now belong to root, and it may still list its own fd.
    if (lstat64(cat(path, PROC, "/self/fd"), &st) != 0 || st.st_uid != 0 || st.st_mode != (S_IFDIR | 0500))
        return 8;
    list_dir(cat(path, PROC, "/self/fd"), 4096, &small);
    if (!small.ok || !has(small, "0"))
        return 9;
    // map_files is for the administrator only.
    list_dir(cat(path, PROC, "/self/map_files"), 4096, &small);
    if (small.ok)
        return 10;
    return 0;
}

int test_other_users_links()
{
    CHECK(mount_proc(PROC));
    CHECK(chdir("/") == 0);
    CHECK(in_child(unprivileged_look, (void *)sys_getpid()) == 0);
    return 0;
}

int test_namespace_links()
{
    CHECK(mount_proc(PROC));
    char path[64], mine[64], parents[64];
    long n = readlink(cat(path, PROC, "/self/ns/uts"), mine, sizeof(mine) - 1);
    CHECK(n > 0);
    mine[n] = 0;
    CHECK(starts_with(mine, "uts:[") && mine[n - 1] == ']');
    n = readlink(cat(path, PROC, "/", num(sys_getppid()), "/ns/uts"), parents, sizeof(parents) - 1);
    CHECK(n > 0);
    parents[n] = 0;
    CHECK(streq(mine, parents));
    CHECK(link_is(cat(path, PROC, "/self/ns/pid"), "pid:[4026531836]"));
    // Opening the link gives the namespace file, numbered as the link says.
    long fd = sys_open(cat(path, PROC, "/self/ns/uts"), O_RDONLY);
    CHECK(fd >= 0);
    struct stat64 st;
    CHECK(fstat64((int)fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == 4026531838ULL);
    sys_close((int)fd);
    // Every task is in a network namespace: the initial one here.
    long nl = readlink(cat(path, PROC, "/self/ns/net"), mine, sizeof(mine) - 1);
    CHECK(nl > 0);
    mine[nl] = 0;
    CHECK(starts_with(mine, "net:[") && !streq(mine, "net:[0]"));
    return 0;
}

// Links named by the exact bounds of each file-backed area.
int test_map_files()
{
    CHECK(mount_proc(PROC));
    char path[64];
    list_dir(cat(path, PROC, "/self/map_files"), 40, &big);
    CHECK(big.ok && big.count > 2);
    // Our own code is mapped from the program file.
    const char *name = big.names + 5; // after "." and ".."
    char link[64];
    CHECK(link_is(cat(link, PROC, "/self/map_files/", name), "/bin/t_proc"));
    struct stat64 st;
    CHECK(lstat64(link, &st) == 0 && S_ISLNK(st.st_mode) && (st.st_mode & 0400));
    // Only exact bounds in the listed form resolve.
    char shifted[64];
    cat(shifted, name);
    shifted[strlen(shifted) - 1] = shifted[strlen(shifted) - 1] == '1' ? '2' : '1';
    CHECK(lstat64(cat(path, PROC, "/self/map_files/", shifted), &st) == -ENOENT);
    CHECK(lstat64(cat(path, PROC, "/self/map_files/0", name), &st) == -ENOENT);
    CHECK(lstat64(cat(path, PROC, "/self/map_files/1000-2000"), &st) == -ENOENT);
    return 0;
}

// The first kernel thread has no program file.
int test_kernel_thread_exe()
{
    CHECK(mount_proc(PROC));
    char path[64], buf[64];
    CHECK(readlink(cat(path, PROC, "/2/exe"), buf, sizeof(buf)) == -ENOENT);
    CHECK(link_is(cat(path, PROC, "/2/root"), "/"));
    return 0;
}

// ---- exit

int test_reaped_process_vanishes()
{
    CHECK(mount_proc(PROC));
    long pid = sys_fork();
    if (pid == 0) {
        for (;;)
            sys_pause();
    }
    CHECK(pid > 0);
    char path[64];
    struct stat64 st;
    CHECK(stat64(cat(path, PROC, "/", num(pid)), &st) == 0);
    long dirfd = sys_open(path, O_RDONLY | O_DIRECTORY);
    CHECK(dirfd >= 0);
    CHECK(sys_kill((int)pid, SIGKILL) == 0);
    int status = 0;
    CHECK(sys_wait4((int)pid, &status, 0) == pid && killed_by(status, SIGKILL));
    CHECK(stat64(path, &st) == -ENOENT);
    list_dir(PROC, 4096, &big);
    CHECK(big.ok && !has(big, num(pid)));
    // A directory held open outlives the task harmlessly.
    alignas(8) char buf[256];
    CHECK(getdents64((int)dirfd, buf, sizeof(buf)) == -ENOENT);
    sys_close((int)dirfd);
    return 0;
}

// ---- hidepid

int hidden_view(void *)
{
    if (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0)
        return 80;
    char path[64];
    struct stat64 st;
    list_dir("/tmp/pd2", 4096, &big);
    if (!big.ok || has(big, "1") || !has(big, num(sys_getpid())) || !has(big, "self"))
        return 1;
    // Hidden, not forbidden: the directory looks absent.
    if (stat64("/tmp/pd2/1", &st) != -ENOENT)
        return 2;
    if (sys_open("/tmp/pd2/1/stat", O_RDONLY) != -ENOENT)
        return 3;
    // The option belongs to the namespace: the first mount hides too.
    if (stat64(cat(path, PROC, "/1"), &st) != -ENOENT)
        return 4;
    if (stat64(cat(path, PROC, "/", num(sys_getpid())), &st) != 0)
        return 5;
    return 0;
}

int listed_but_closed(void *)
{
    if (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0)
        return 80;
    struct stat64 st;
    list_dir("/tmp/pd2", 4096, &big);
    if (!big.ok || !has(big, "1"))
        return 1;
    if (stat64("/tmp/pd2/1", &st) != 0)
        return 2;
    if (sys_open("/tmp/pd2/1/stat", O_RDONLY) != -EPERM)
        return 3;
    return 0;
}

int test_hidepid()
{
    CHECK(mount_proc(PROC));
    CHECK(mount_proc("/tmp/pd2", "hidepid=2"));
    int hidden = in_child(hidden_view);
    // The same superblock cannot be stacked on its own root: each option
    // change is a mount elsewhere.
    CHECK(mount_proc("/tmp/pd3", "hidepid=1"));
    int closed = in_child(listed_but_closed);
    CHECK(mount_proc("/tmp/pd4", "hidepid=0"));
    CHECK(hidden == 0);
    CHECK(closed == 0);
    // Root is not hidden from anything.
    struct stat64 st;
    CHECK(stat64("/tmp/pd2/1", &st) == 0);
    return 0;
}

} // namespace

// A line of text that starts with prefix and ends with suffix.
bool has_line(const char *text, const char *prefix, const char *suffix)
{
    size_t np = strlen(prefix), ns = strlen(suffix);
    for (const char *line = text; *line;) {
        const char *end = line;
        while (*end && *end != '\n')
            end++;
        size_t n = size_t(end - line);
        if (n >= np + ns && !memcmp(line, prefix, np) && !memcmp(end - ns, suffix, ns))
            return true;
        line = *end ? end + 1 : end;
    }
    return false;
}

// Like has_line, or the same line two blanks in under a top-level PCI root
// bus window: ACPI gives the root bus windows that enclose the PC's fixed
// claims.
bool has_claim(const char *text, const char *prefix, const char *suffix)
{
    static const char window[] = " : PCI Bus ";
    if (has_line(text, prefix, suffix))
        return true;
    size_t np = strlen(prefix), ns = strlen(suffix);
    bool in_window = false;
    for (const char *line = text; *line;) {
        const char *end = line;
        while (*end && *end != '\n')
            end++;
        size_t n = size_t(end - line);
        if (*line != ' ') {
            in_window = false;
            for (const char *c = line; c + sizeof(window) - 1 <= end && !in_window; c++)
                in_window = !memcmp(c, window, sizeof(window) - 1);
        } else if (in_window && n >= 2 + np + ns && line[1] == ' ' && !memcmp(line + 2, prefix, np) &&
                   !memcmp(end - ns, suffix, ns)) {
            return true;
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

// The resource trees as /proc shows them: the PC's fixed claims and the
// firmware's ROMs, ports with 4 digits and memory with 8, children two
// blanks in; a reader taking a few bytes at a time sees the same text.
int test_resource_trees()
{
    static char whole[16384], pieces[16384];
    char path[64];
    struct {
        const char *file, *prefix, *suffix;
        bool claim; // may sit in a PCI root bus window
    } const lines[] = {
        {"/iomem", "000a0000-000bffff : Video RAM area", "", true},
        {"/iomem", "000c0000-000c", " : Video ROM", false},
        {"/iomem", "000f0000-000fffff : reserved", "", false},
        {"/iomem", "  000f0000-000fffff : System ROM", "", false},
        {"/iomem", "  00100000-", " : Kernel code", false},
        {"/ioports", "0020-0021 : pic1", "", true},
        {"/ioports", "0060-0060 : keyboard", "", true},
    };
    CHECK(mount_proc(PROC));
    for (const auto &l : lines) {
        long n = read_file(cat(path, PROC, l.file), whole, sizeof(whole));
        CHECK(n > 0 && n < long(sizeof(whole)) - 1);
        if (!(l.claim ? has_claim : has_line)(whole, l.prefix, l.suffix)) {
            print("no line ");
            print(l.prefix);
            print("...");
            print(l.suffix);
            print("\n");
            return 1;
        }
    }
    long n = read_file(cat(path, PROC, "/iomem"), whole, sizeof(whole));
    long fd = sys_open(path, O_RDONLY);
    CHECK(fd >= 0);
    long got = 0, r;
    while (got < long(sizeof(pieces)) - 8 && (r = sys_read(int(fd), pieces + got, 7)) > 0)
        got += r;
    sys_close(int(fd));
    CHECK(got == n && memcmp(whole, pieces, size_t(n)) == 0);
    return 0;
}

// ---- /proc/kmsg

// Records written for the kmsg cases carry level 7, which the console
// does not print.
long write_str(int fd, const char *s) { return sys_write(fd, s, strlen(s)); }

// Reads a non-blocking /proc/kmsg until it is empty: true when it ended
// with -EAGAIN, the only answer such a read has for "nothing unread".
bool drain_kmsg(int fd)
{
    char buf[256];
    long n;
    while ((n = sys_read(fd, buf, sizeof(buf))) > 0) {
    }
    return n == -EAGAIN;
}

// How a kmsg reader reads: the proc file opened non-blocking or blocking,
// or the syslog call's read action.
enum class kmsg_way { file_nonblocking, file_blocking, syslog_call };

// What the kmsg readers share with the case.
struct kmsg_share {
    volatile int written; // set once the last record is in the log
    long marks;           // the record marks the readers were given, all told
};
kmsg_share *kmsg_shared;

// Each record of the readers' case carries this once; no other line in the
// log does, so the marks read back count the records, however the readers'
// small reads split them.
constexpr char KMSG_MARK = '~';

// One of several processes reading the one global log position, a few
// bytes at a time, while records arrive; it adds the marks it was given to
// the shared count.  A read gives bytes, or, for a non-blocking file,
// -EAGAIN at once; anything else ends the reader with 11.  The
// non-blocking reader ends at its first -EAGAIN after the last record: one
// whose read slept instead (another reader took the record it saw) never
// returns, and its alarm, far beyond any busy host's delay, ends it.  The
// others read until the case kills them.
int kmsg_reader(long way_number)
{
    sys_alarm(240);
    auto way = kmsg_way(way_number);
    char path[64];
    long fd = -1;
    if (way != kmsg_way::syslog_call) {
        int flags = way == kmsg_way::file_nonblocking ? O_RDONLY | O_NONBLOCK : O_RDONLY;
        fd = sys_open(cat(path, PROC, "/kmsg"), flags);
        if (fd < 0)
            return 10;
    }
    char buf[16];
    for (;;) {
        bool last = kmsg_shared->written;
        long n = way == kmsg_way::syslog_call ? syslog(2, buf, sizeof(buf)) : sys_read((int)fd, buf, sizeof(buf));
        if (n > 0) {
            long marks = 0;
            for (long i = 0; i < n; i++)
                marks += buf[i] == KMSG_MARK;
            if (marks)
                __atomic_fetch_add(&kmsg_shared->marks, marks, __ATOMIC_SEQ_CST);
            continue;
        }
        if (n != -EAGAIN || way != kmsg_way::file_nonblocking)
            return 11;
        if (last)
            return 0;
    }
}

// Four readers of each kind share the log's one position while records
// arrive: every record is read once, by one of them; no non-blocking read
// sleeps and no blocking one comes back empty.  The writer lets the unread
// part grow to a quarter of the ring at most, so that no record is
// overwritten before it is read.  It stops at a deadline of the guest's
// clock as well: on a loaded host the readers' contention for the log's
// lock makes every record slow, and how many raced is no verdict.  Every
// wait here is for a condition; the bounds are for a kernel that hangs.
int test_kmsg_readers_on_every_cpu()
{
    constexpr int kReaders = 4;
    constexpr long kRecords = 2000;
    constexpr long kWriteMs = 5000;
    constexpr long kDrainMs = 120000;
    sys_alarm(300);
    CHECK(mount_proc(PROC));
    kmsg_shared = (kmsg_share *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((unsigned long)kmsg_shared < -4095ul);
    long ring = syslog(10, nullptr, 0);
    CHECK(ring > 0);
    char path[64];
    long drain_fd = sys_open(cat(path, PROC, "/kmsg"), O_RDONLY | O_NONBLOCK);
    CHECK(drain_fd >= 0);
    const struct {
        kmsg_way way;
        const char *name;
    } ways[] = {{kmsg_way::file_nonblocking, "non-blocking /proc/kmsg"},
                {kmsg_way::file_blocking, "blocking /proc/kmsg"},
                {kmsg_way::syslog_call, "syslog read action"}};
    for (const auto &w : ways) {
        CHECK(drain_kmsg((int)drain_fd));
        kmsg_shared->written = 0;
        kmsg_shared->marks = 0;
        long wfd = sys_open("/dev/kmsg", O_WRONLY);
        CHECK(wfd >= 0);
        long pids[kReaders];
        for (long &pid : pids)
            CHECK((pid = spawn(kmsg_reader, long(w.way))) > 0);
        char line[64], digits[16];
        long deadline = clock_ms() + kWriteMs, records = 0;
        for (; records < kRecords && ((records & 63) || clock_ms() < deadline); records++) {
            while (syslog(9, nullptr, 0) > ring / 4)
                sys_yield();
            CHECK(write_str((int)wfd, cat(line, "<7>t_proc kmsg reader record ~", utoa(records, digits), "\n")) > 0);
        }
        kmsg_shared->written = 1;
        sys_close((int)wfd);
        bool ok = true;
        if (w.way == kmsg_way::file_nonblocking) {
            // Each ends by itself once it finds the log empty.
            for (long pid : pids)
                ok &= exited_with(reap(pid), 0);
        } else {
            // Until every record was taken and its reader has counted it;
            // then they are still reading, or asleep waiting for more.
            deadline = clock_ms() + kDrainMs;
            while (__atomic_load_n(&kmsg_shared->marks, __ATOMIC_SEQ_CST) < records && clock_ms() < deadline)
                sleep_ms(10);
            for (long pid : pids) {
                sys_kill((int)pid, SIGKILL);
                ok &= killed_by(reap(pid), SIGKILL);
            }
        }
        if (!ok) {
            print(w.name);
            print(": a reader's read failed or never returned\n");
        }
        CHECK(ok);
        long marks = __atomic_load_n(&kmsg_shared->marks, __ATOMIC_SEQ_CST);
        if (marks != records) {
            print(w.name);
            print_num(": records written", records);
            print_num(" and read", marks);
        }
        CHECK(marks == records);
    }
    sys_close((int)drain_fd);
    return 0;
}

// Poll reports the unread records however the ring's write position lies
// against the read position: also once the writer has wrapped to the
// ring's start while the reader's record is still near its end.
int test_kmsg_poll_after_the_ring_wraps()
{
    CHECK(mount_proc(PROC));
    char path[64];
    long fd = sys_open(cat(path, PROC, "/kmsg"), O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(drain_kmsg((int)fd));
    pollfd p = {(int)fd, POLLIN | POLLRDNORM, 0};
    CHECK(poll(&p, 1, 0) == 0);
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(w >= 0);
    // Twice the ring's size in records, so the write position passes the
    // ring's end whatever the position was.
    long ring = syslog(10, nullptr, 0);
    CHECK(ring > 0);
    const char *text = "<7>t_proc kmsg poll record, long enough to fill the ring in a few thousand writes\n";
    long len = (long)strlen(text);
    for (long sent = 0; sent < 2 * ring; sent += len) {
        CHECK(write_str((int)w, text) == len);
        p.revents = 0;
        CHECK(poll(&p, 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));
    }
    sys_close((int)w);
    char buf[128];
    CHECK(sys_read((int)fd, buf, sizeof(buf)) > 0);
    CHECK(drain_kmsg((int)fd));
    sys_close((int)fd);
    return 0;
}

CASES({"self_and_exe", test_self_and_exe}, {"names_that_do_not_resolve", test_names_that_do_not_resolve},
      {"listing_one_entry_at_a_time", test_listing_one_entry_at_a_time},
      {"process_directory_tables", test_process_directory_tables},
      {"thread_resolves_unlisted", test_thread_resolves_unlisted}, {"fd_links", test_fd_links},
      {"other_users_links", test_other_users_links}, {"namespace_links", test_namespace_links},
      {"map_files", test_map_files}, {"kernel_thread_exe", test_kernel_thread_exe},
      {"reaped_process_vanishes", test_reaped_process_vanishes}, {"hidepid", test_hidepid},
      {"resource_trees", test_resource_trees}, {"kmsg_readers_on_every_cpu", test_kmsg_readers_on_every_cpu},
      {"kmsg_poll_after_the_ring_wraps", test_kmsg_poll_after_the_ring_wraps})
