// Whole-mount change listeners and directory-change signals as a program
// sees them: the listener's call checks, records and their descriptors,
// merging, the queue and mark limits (as an ordinary user given only the
// administration capability), ignored masks, directories, the listener's
// /proc fdinfo lines; and F_NOTIFY's one-shot and multishot requests, the
// operations each bit answers, and requests leaving with their descriptor.
//
// Every case works on a tmpfs of its own, so no other case's files or
// marks reach its listener.
#include "runtime/ulib.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/dnotify.h>
#include <uapi/tovix/fanotify.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr int CAP_SYS_ADMIN_BIT = 21;

struct pollfd {
    int fd;
    short events, revents;
};

long fan_init(unsigned flags, unsigned evf) { return sys(__NR_fanotify_init, (long)flags, (long)evf); }
long fan_mark(long fd, unsigned flags, u64 mask, long dfd, const char *path)
{
    return sys(__NR_fanotify_mark, fd, (long)flags, (long)(u32)mask, (long)(u32)(mask >> 32), dfd, L(path));
}
long fcntl(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl64, fd, cmd, arg); }
long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }
long rename(const char *a, const char *b) { return sys(__NR_rename, L(a), L(b)); }
long rmdir(const char *p) { return sys(__NR_rmdir, L(p)); }
long fstat(long fd, struct stat64 *st) { return sys(__NR_fstat64, fd, L(st)); }
long stat(const char *p, struct stat64 *st) { return sys(__NR_stat64, L(p), L(st)); }

// A fresh tmpfs at dir.
bool fresh_fs(const char *dir)
{
    sys_mkdir(dir, 0755);
    return sys(__NR_mount, L("tmpfs"), L(dir), L("tmpfs"), 0, L("size=64m")) == 0;
}

long touch(const char *path)
{
    long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}

// Opens and closes path read-only: the open's result.
long open_close(const char *path, int flags = O_RDONLY)
{
    long fd = sys_open(path, flags);
    if (fd >= 0)
        sys_close((int)fd);
    return fd < 0 ? fd : 0;
}

long queued(long fan)
{
    int n = -1;
    long r = ioctl(fan, FIONREAD, &n);
    return r < 0 ? r : n;
}

// Reads one record; its descriptor (if any) stays open for the caller.
long read_one(long fan, fanotify_event_metadata *m)
{
    return sys_read((int)fan, m, sizeof(*m));
}

bool record_ok(const fanotify_event_metadata &m)
{
    return m.event_len == 24 && m.vers == FANOTIFY_METADATA_VERSION && m.reserved == 0 && m.metadata_len == 24;
}

unsigned long long ino_of_fd(long fd)
{
    struct stat64 st;
    return fstat(fd, &st) == 0 ? st.__st_ino : 0;
}
unsigned long long ino_of(const char *p)
{
    struct stat64 st;
    return stat(p, &st) == 0 ? st.__st_ino : ~0ull;
}

// path = dir + "/" + name + number.
char *join(char *out, const char *dir, const char *name, long n = -1)
{
    size_t a = strlen(dir), b = strlen(name);
    memcpy(out, dir, a);
    out[a] = '/';
    memcpy(out + a + 1, name, b);
    out[a + 1 + b] = '\0';
    if (n >= 0)
        utoa((unsigned long)n, out + a + 1 + b);
    return out;
}

char text[8192];


// The fdinfo text of our descriptor fd, in `text`.
bool read_fdinfo(long fd)
{
    char path[64] = "/proc/self/fdinfo/";
    utoa((unsigned long)fd, path + strlen(path));
    long f = sys_open(path, O_RDONLY);
    if (f < 0)
        return false;
    long n = sys_read((int)f, text, sizeof(text) - 1);
    sys_close((int)f);
    if (n < 0)
        return false;
    text[n] = '\0';
    return true;
}

// Appends s, then v in hex.
char *cat_hex(char *out, const char *s, unsigned long long v)
{
    size_t n = strlen(out);
    size_t m = strlen(s);
    memcpy(out + n, s, m + 1);
    utoa((unsigned long)v, out + n + m, 16);
    return out;
}

// Keeps only the administration capability across a change to uid 1000,
// so the per-user limits are the ones in the way.
bool become_uid1000_admin()
{
    if (sys(__NR_prctl, PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return false;
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return false;
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_SYS_ADMIN_BIT;
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

bool drop_admin()
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

// ---------------------------------------------------------------- fanotify

int init_flags()
{
    struct row {
        unsigned flags, evf;
        long want;
    };
    const row rows[] = {
        {0, O_RDONLY, 0},
        {FAN_CLASS_CONTENT, O_RDWR | O_LARGEFILE, 0},
        {FAN_CLASS_PRE_CONTENT | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS, O_WRONLY | O_APPEND, 0},
        {0, O_RDONLY | O_NONBLOCK | O_DSYNC | O_NOATIME | O_CLOEXEC | O_SYNC, 0},
        {FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT, O_RDONLY, -EINVAL},
        {0x40, O_RDONLY, -EINVAL},
        {0x80000000u, O_RDONLY, -EINVAL},
        {0, 3, -EINVAL},
        {0, O_RDONLY | O_CREAT, -EINVAL},
        {0, O_RDONLY | O_TRUNC, -EINVAL},
        {0, O_RDONLY | O_DIRECTORY, -EINVAL},
    };
    for (const row &r : rows) {
        long fd = fan_init(r.flags, r.evf);
        CHECK(r.want ? fd == r.want : fd >= 0);
        if (fd >= 0)
            sys_close((int)fd);
    }

    long a = fan_init(FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    long b = fan_init(0, O_RDONLY);
    CHECK(a >= 0 && b >= 0);
    CHECK(fcntl(a, F_GETFD) == FD_CLOEXEC && fcntl(b, F_GETFD) == 0);
    CHECK((fcntl(a, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == (O_NONBLOCK | O_RDWR));
    CHECK((fcntl(b, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == O_RDWR);
    fanotify_event_metadata m;
    CHECK(read_one(a, &m) == -EAGAIN);
    CHECK(sys_write((int)a, &m, sizeof(m)) == -EINVAL);
    int n = 5;
    CHECK(ioctl(a, 0x5401 /* a terminal's request */, &n) == -ENOTTY);
    CHECK(queued(a) == 0);
    CHECK(ioctl(a, FIONREAD, (void *)16) == -EFAULT);
    char link[64];
    char self[64] = "/proc/self/fd/";
    CHECK(proc_ready());
    utoa((unsigned long)a, self + strlen(self));
    long len = sys(__NR_readlink, L(self), L(link), sizeof(link));
    CHECK(len == 21 && memcmp(link, "anon_inode:[fanotify]", 21) == 0);
    return 0;
}

int mark_arguments()
{
    CHECK(fresh_fs("/fa"));
    CHECK(touch("/fa/file") == 0);
    long fan = fan_init(0, O_RDONLY);
    long file = sys_open("/fa/file", O_RDONLY);
    int pipefd[2];
    CHECK(sys(__NR_pipe, L(pipefd)) == 0);
    CHECK(fan >= 0 && file >= 0);
    struct row {
        long fd;
        unsigned flags;
        u64 mask;
        long dfd;
        const char *path;
        long want;
    };
    const long cwd = -100; // the current directory
    const row rows[] = {
        {fan, FAN_MARK_ADD, 1ull << 32 | FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, 0x100, FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD | FAN_MARK_FLUSH, FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_FLUSH | FAN_MARK_ONLYDIR, 0, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_DONT_FOLLOW, FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD, 0, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_REMOVE, 0, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD, FAN_OPEN_PERM, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD, FAN_ACCESS_PERM | FAN_OPEN, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD, 0x4 /* attributes */, cwd, "/fa", -EINVAL},
        {fan, FAN_MARK_ADD, FAN_Q_OVERFLOW, cwd, "/fa", -EINVAL},
        {pipefd[0], FAN_MARK_ADD, FAN_OPEN, cwd, "/fa", -EINVAL},
        {file, FAN_MARK_ADD, FAN_OPEN, cwd, "/fa", -EINVAL},
        {-1, FAN_MARK_ADD, FAN_OPEN, cwd, "/fa", -EBADF},
        {999, FAN_MARK_ADD, FAN_OPEN, cwd, "/fa", -EBADF},
        {fan, FAN_MARK_ADD, FAN_OPEN, cwd, "/fa/none", -ENOENT},
        {fan, FAN_MARK_ADD, FAN_OPEN, cwd, (const char *)16, -EFAULT},
        {fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, cwd, "/fa/file", -ENOTDIR},
        {fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN, file, nullptr, -ENOTDIR},
        {fan, FAN_MARK_ADD, FAN_OPEN, 999, nullptr, -EBADF},
        {fan, FAN_MARK_REMOVE, FAN_OPEN, cwd, "/fa/file", -ENOENT},
        {fan, FAN_MARK_REMOVE | FAN_MARK_MOUNT, FAN_OPEN, cwd, "/fa", -ENOENT},
        {fan, FAN_MARK_ADD, FAN_OPEN, file, nullptr, 0},
        {fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN | FAN_ONDIR | FAN_EVENT_ON_CHILD, cwd, "/fa", 0},
        {fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ALL_EVENTS, cwd, "/fa", 0},
        {fan, FAN_MARK_REMOVE, FAN_OPEN, cwd, "/fa/file", 0},
        {fan, FAN_MARK_REMOVE, FAN_OPEN, cwd, "/fa/file", -ENOENT},
        {fan, FAN_MARK_FLUSH, 0, cwd, "/fa", 0},
        {fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, cwd, "/fa", 0},
        {fan, FAN_MARK_REMOVE, FAN_OPEN, cwd, "/fa", -ENOENT},
        {fan, FAN_MARK_REMOVE | FAN_MARK_MOUNT, FAN_OPEN, cwd, "/fa", -ENOENT},
    };
    for (const row &r : rows) {
        long got = fan_mark(r.fd, r.flags, r.mask, r.dfd, r.path);
        if (got != r.want) {
            print_num("fanotify_mark row mask", (long)r.mask);
            print_num("  got", got);
        }
        CHECK(got == r.want);
    }
    return 0;
}

// A mount mark for FAN_OPEN: every open of a file on the mount, a fresh
// descriptor of it in the event-flag mode, the opener's pid; the reader's
// use of that descriptor is no event.
int mount_mark_open()
{
    CHECK(fresh_fs("/fb"));
    CHECK(touch("/fb/file") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/fb") == 0);
    CHECK(queued(fan) == 0);
    CHECK(open_close("/fb/file", O_WRONLY) == 0);
    CHECK(queued(fan) == 24);
    pollfd p = {(int)fan, POLLIN | POLLRDNORM, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));

    fanotify_event_metadata m;
    CHECK(read_one(fan, &m) == 24);
    CHECK(record_ok(m) && m.mask == FAN_OPEN && m.pid == sys_getpid() && m.fd >= 0);
    CHECK(ino_of_fd(m.fd) == ino_of("/fb/file"));
    CHECK((fcntl(m.fd, F_GETFL) & O_ACCMODE) == O_RDONLY);
    CHECK(fcntl(m.fd, F_GETFD) == 0);
    char c;
    CHECK(sys_read(m.fd, &c, 1) == 0);
    sys_close(m.fd);
    CHECK(queued(fan) == 0 && read_one(fan, &m) == -EAGAIN);
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);

    // Another process's open: its pid.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(open_close("/fb/file") == 0 ? 0 : 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == FAN_OPEN && m.pid == pid);
    sys_close(m.fd);

    // Other mounts are not watched.
    CHECK(fresh_fs("/fb/inner"));
    CHECK(touch("/fb/inner/x") == 0 && open_close("/fb/inner/x") == 0);
    CHECK(queued(fan) == 0);
    return 0;
}

// The descriptor of a record honours the listener's event flags; reads
// too small for a record and into unmapped memory.
int record_reads()
{
    CHECK(fresh_fs("/fc"));
    CHECK(touch("/fc/file") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDWR | O_CLOEXEC | O_APPEND);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, "/fc/file") == 0);
    CHECK(open_close("/fc/file") == 0);
    fanotify_event_metadata m;
    CHECK(sys_read((int)fan, &m, 23) == -EINVAL);
    CHECK(queued(fan) == 24);
    CHECK(read_one(fan, &m) == 24 && m.mask == FAN_OPEN);
    CHECK((fcntl(m.fd, F_GETFL) & (O_ACCMODE | O_APPEND)) == (O_RDWR | O_APPEND));
    CHECK(fcntl(m.fd, F_GETFD) == FD_CLOEXEC);
    CHECK(sys_write(m.fd, "x", 1) == 1);
    sys_close(m.fd);

    // A fault consumes the event and gives back its descriptor.
    CHECK(open_close("/fc/file") == 0);
    long next = sys(__NR_dup, 0);
    sys_close((int)next);
    CHECK(sys_read((int)fan, (void *)16, 24) == -EFAULT);
    CHECK(queued(fan) == 0);
    long again = sys(__NR_dup, 0);
    CHECK(again == next);
    sys_close((int)again);

    // Two records in one read; the room left for a third is too small.
    CHECK(touch("/fc/other") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, "/fc/other") == 0);
    CHECK(open_close("/fc/file") == 0 && open_close("/fc/other") == 0 && open_close("/fc/file", O_WRONLY) == 0);
    // The third open merges into the first: same file, same process.
    CHECK(queued(fan) == 48);
    fanotify_event_metadata two[3];
    CHECK(sys_read((int)fan, two, 2 * 24 + 10) == 48);
    CHECK(ino_of_fd(two[0].fd) == ino_of("/fc/file") && ino_of_fd(two[1].fd) == ino_of("/fc/other"));
    sys_close(two[0].fd);
    sys_close(two[1].fd);
    return 0;
}

// Merging: one record for the same file opened twice by one process while
// the first is queued; two for two processes; modify and close-write of
// one file fold into one record.
int merging()
{
    CHECK(fresh_fs("/fd"));
    CHECK(touch("/fd/file") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE, -100, "/fd") ==
          0);
    CHECK(open_close("/fd/file") == 0 && open_close("/fd/file") == 0);
    CHECK(queued(fan) == 24);
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(open_close("/fd/file") == 0 ? 0 : 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    CHECK(queued(fan) == 48);
    fanotify_event_metadata m[2];
    CHECK(sys_read((int)fan, m, sizeof(m)) == 48);
    CHECK(m[0].pid == sys_getpid() && m[1].pid == pid && m[0].mask == FAN_OPEN && m[1].mask == FAN_OPEN);
    sys_close(m[0].fd);
    sys_close(m[1].fd);

    long fd = sys_open("/fd/file", O_WRONLY);
    CHECK(fd >= 0 && sys_write((int)fd, "ab", 2) == 2);
    sys_close((int)fd);
    CHECK(queued(fan) == 24);
    CHECK(read_one(fan, m) == 24 && m[0].mask == (FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE));
    sys_close(m[0].fd);
    return 0;
}

// Ignored masks: not set on a file open for writing unless they survive
// modification; a modification clears one that does not survive; the last
// ignored bit removed takes the mark with it.
int ignored_masks()
{
    CHECK(fresh_fs("/fe"));
    CHECK(touch("/fe/file") == 0 && touch("/fe/two") == 0 && touch("/fe/three") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE_NOWRITE, -100, "/fe") == 0);
    fanotify_event_metadata m;

    long writer = sys_open("/fe/file", O_WRONLY);
    CHECK(writer >= 0);
    CHECK(read_one(fan, &m) == 24);
    sys_close(m.fd);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN, -100, "/fe/file") == 0);
    CHECK(open_close("/fe/file") == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == (FAN_OPEN | FAN_CLOSE_NOWRITE));
    sys_close(m.fd);
    // Nothing was set, so there is no mark to remove from.
    CHECK(fan_mark(fan, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN, -100, "/fe/file") == -ENOENT);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_OPEN, -100,
                   "/fe/file") == 0);
    CHECK(sys_write((int)writer, "x", 1) == 1);
    CHECK(open_close("/fe/file") == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == FAN_CLOSE_NOWRITE);
    sys_close(m.fd);
    sys_close((int)writer);
    CHECK(read_one(fan, &m) == -EAGAIN);

    // Without survive-modify, a write clears the ignored mask, even though
    // no one asked for modifications.
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN | FAN_CLOSE_NOWRITE, -100, "/fe/two") == 0);
    CHECK(open_close("/fe/two") == 0);
    CHECK(read_one(fan, &m) == -EAGAIN);
    long w = sys_open("/fe/two", O_WRONLY);
    CHECK(w >= 0);
    CHECK(read_one(fan, &m) == -EAGAIN);
    CHECK(sys_write((int)w, "y", 1) == 1);
    sys_close((int)w);
    CHECK(open_close("/fe/two") == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == (FAN_OPEN | FAN_CLOSE_NOWRITE));
    sys_close(m.fd);

    // The last ignored bit removed destroys the mark though its event mask
    // is not empty.
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_ONDIR, -100, "/fe/three") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN | FAN_ONDIR, -100, "/fe/three") == 0);
    CHECK(fan_mark(fan, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN, -100, "/fe/three") == 0);
    CHECK(fan_mark(fan, FAN_MARK_REMOVE, FAN_CLOSE_WRITE, -100, "/fe/three") == -ENOENT);
    return 0;
}

// Directories are reported only with FAN_ONDIR; a directory's inode mark
// reports its children only with FAN_EVENT_ON_CHILD.
int directories()
{
    CHECK(fresh_fs("/ff"));
    CHECK(sys_mkdir("/ff/dir", 0755) == 0 && touch("/ff/dir/child") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    fanotify_event_metadata m;
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/ff") == 0);
    CHECK(open_close("/ff/dir", O_RDONLY | O_DIRECTORY) == 0);
    CHECK(read_one(fan, &m) == -EAGAIN);
    // Asking for directories later does not undo the first add's ignoring
    // of them; a new mark does.
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_ONDIR, -100, "/ff") == 0);
    CHECK(open_close("/ff/dir", O_RDONLY | O_DIRECTORY) == 0);
    CHECK(read_one(fan, &m) == -EAGAIN);
    CHECK(fan_mark(fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, -100, "/ff") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_ONDIR, -100, "/ff") == 0);
    CHECK(open_close("/ff/dir", O_RDONLY | O_DIRECTORY) == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == FAN_OPEN);
    CHECK(ino_of_fd(m.fd) == ino_of("/ff/dir"));
    sys_close(m.fd);
    CHECK(fan_mark(fan, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, -100, "/ff") == 0);
    CHECK(open_close("/ff/dir/child") == 0 && read_one(fan, &m) == -EAGAIN);

    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, "/ff/dir") == 0);
    CHECK(open_close("/ff/dir/child") == 0 && read_one(fan, &m) == -EAGAIN);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, -100, "/ff/dir") == 0);
    CHECK(open_close("/ff/dir/child") == 0);
    CHECK(read_one(fan, &m) == 24 && m.mask == FAN_OPEN && ino_of_fd(m.fd) == ino_of("/ff/dir/child"));
    sys_close(m.fd);
    // Inode marks flushed; the directory no longer reports.
    CHECK(fan_mark(fan, FAN_MARK_FLUSH, 0, -100, "/ff") == 0);
    CHECK(open_close("/ff/dir/child") == 0 && read_one(fan, &m) == -EAGAIN);
    CHECK(fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, -100, "/ff/dir") == -ENOENT);
    return 0;
}

// The default queue holds 16384 records; the 16385th event becomes one
// overflow record (no descriptor) and later ones are dropped.
int queue_overflow()
{
    constexpr long LIMIT = 16384;
    CHECK(fresh_fs("/fg"));
    char path[64];
    for (long i = 0; i < LIMIT + 2; i++)
        CHECK(touch(join(path, "/fg", "f", i)) == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/fg") == 0);
    for (long i = 0; i < LIMIT + 2; i++)
        CHECK(open_close(join(path, "/fg", "f", i)) == 0);
    CHECK(queued(fan) == 24 * (LIMIT + 1));
    fanotify_event_metadata m;
    for (long i = 0; i < LIMIT; i++) {
        CHECK(read_one(fan, &m) == 24 && m.mask == FAN_OPEN && m.fd >= 0);
        sys_close(m.fd);
    }
    CHECK(read_one(fan, &m) == 24 && record_ok(m));
    CHECK(m.mask == FAN_Q_OVERFLOW && m.fd == FAN_NOFD);
    CHECK(read_one(fan, &m) == -EAGAIN);
    return 0;
}

// As uid 1000 with only the administration capability: 129 listeners
// exist, the 130th is refused; 8193 marks exist, the next is refused;
// without the capability nothing is allowed.
int user_limits()
{
    CHECK(fresh_fs("/fh"));
    constexpr long MARKS = 8192;
    char path[64];
    for (long i = 0; i < MARKS + 2; i++)
        CHECK(touch(join(path, "/fh", "f", i)) == 0);
    CHECK(become_uid1000_admin());
    CHECK(sys(__NR_getuid) == 1000);
    long first = -1;
    for (int i = 0; i < 129; i++) {
        long fd = fan_init(0, O_RDONLY);
        CHECK(fd >= 0);
        if (first < 0)
            first = fd;
    }
    CHECK(fan_init(0, O_RDONLY) == -EMFILE);
    sys_close((int)first);
    long fan = fan_init(0, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_init(0, O_RDONLY) == -EMFILE);
    for (long i = 0; i <= MARKS; i++)
        CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, join(path, "/fh", "f", i)) == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, join(path, "/fh", "f", MARKS + 1)) == -ENOSPC);
    // Another bit on an existing mark is no new mark.
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_MODIFY, -100, join(path, "/fh", "f", 5)) == 0);
    CHECK(fan_mark(fan, FAN_MARK_REMOVE, FAN_OPEN, -100, join(path, "/fh", "f", 7)) == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN, -100, join(path, "/fh", "f", MARKS + 1)) == 0);

    CHECK(drop_admin());
    CHECK(fan_init(0, O_RDONLY) == -EPERM);
    return 0;
}

// The unlimited options need the administration capability.
int unlimited_needs_admin()
{
    CHECK(become_uid1000_admin());
    long fd = fan_init(FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(drop_admin());
    CHECK(fan_init(FAN_UNLIMITED_QUEUE, O_RDONLY) == -EPERM);
    CHECK(fan_init(FAN_UNLIMITED_MARKS, O_RDONLY) == -EPERM);
    return 0;
}

// /proc/PID/fdinfo: the class and limits, then one line per mark.
int fdinfo_lines()
{
    CHECK(proc_ready());
    CHECK(fresh_fs("/fi"));
    CHECK(touch("/fi/file") == 0);
    struct row {
        unsigned flags, evf;
        const char *head;
    };
    const row rows[] = {
        {0, O_RDONLY, "fanotify flags:0 event-flags:0\n"},
        {FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE, O_RDWR | O_LARGEFILE, "fanotify flags:14 event-flags:8002\n"},
        {FAN_CLASS_PRE_CONTENT | FAN_UNLIMITED_MARKS | FAN_NONBLOCK, O_WRONLY, "fanotify flags:28 event-flags:1\n"},
    };
    for (const row &r : rows) {
        long fan = fan_init(r.flags, r.evf);
        CHECK(fan >= 0 && read_fdinfo(fan));
        CHECK(contains(text, r.head));
        CHECK(!contains(text, "fanotify ino:") && !contains(text, "fanotify mnt_id:"));
        sys_close((int)fan);
    }

    long fan = fan_init(0, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_MODIFY, -100, "/fi/file") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY, FAN_CLOSE_NOWRITE, -100,
                   "/fi/file") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE | FAN_ONDIR, -100, "/fi") == 0);
    struct stat64 st;
    CHECK(stat("/fi/file", &st) == 0);
    char want[160] = "";
    cat_hex(want, "fanotify ino:", st.__st_ino);
    cat_hex(want, " sdev:", st.st_dev);
    cat_hex(want, " mflags:40 mask:", FAN_OPEN | FAN_MODIFY);
    cat_hex(want, " ignored_mask:", FAN_ONDIR | FAN_CLOSE_NOWRITE);
    // The file handle follows on the same line.
    size_t wl = strlen(want);
    memcpy(want + wl, " fhandle-bytes:", 16);
    CHECK(read_fdinfo(fan));
    CHECK(contains(text, want));

    // The mount's id as the directory's own fdinfo gives it (decimal).
    long dir = sys_open("/fi", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0 && read_fdinfo(dir));
    const char *p = text;
    while (*p && !starts_with(p, "mnt_id:\t"))
        p++;
    CHECK(*p);
    unsigned long id = 0;
    for (p += 8; *p >= '0' && *p <= '9'; p++)
        id = id * 10 + (unsigned long)(*p - '0');
    char mnt[160] = "";
    cat_hex(mnt, "fanotify mnt_id:", id);
    cat_hex(mnt, " mflags:0 mask:", FAN_CLOSE);
    cat_hex(mnt, " ignored_mask:", 0);
    size_t n = strlen(mnt);
    mnt[n] = '\n';
    mnt[n + 1] = '\0';
    CHECK(read_fdinfo(fan));
    CHECK(contains(text, mnt));
    return 0;
}

void on_usr1(int) {}

// A blocking read sleeps until another process's open, and a signal ends
// a read with nothing to show (no SA_RESTART: -EINTR).
int blocking_read()
{
    CHECK(fresh_fs("/fj"));
    CHECK(touch("/fj/file") == 0);
    long fan = fan_init(0, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/fj") == 0);
    long pid = sys_fork();
    if (pid == 0) {
        sys_nanosleep(0, 50 * 1000 * 1000);
        sys_exit(open_close("/fj/file") == 0 ? 0 : 1);
    }
    fanotify_event_metadata m;
    CHECK(read_one(fan, &m) == 24 && m.pid == pid && m.mask == FAN_OPEN);
    sys_close(m.fd);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);

    CHECK(set_handler(SIGUSR1, (void *)on_usr1, 0) == 0);
    long me = sys_getpid();
    pid = sys_fork();
    if (pid == 0) {
        sys_nanosleep(0, 50 * 1000 * 1000);
        sys_exit(sys_kill((int)me, SIGUSR1) == 0 ? 0 : 1);
    }
    CHECK(read_one(fan, &m) == -EINTR);
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    return 0;
}

// Unmounting a filesystem takes the listener's marks on it and its mount
// with it; the listener goes on.
int unmount_drops_marks()
{
    CHECK(proc_ready());
    CHECK(fresh_fs("/fk"));
    CHECK(touch("/fk/file") == 0);
    long fan = fan_init(FAN_NONBLOCK, O_RDONLY);
    CHECK(fan >= 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/fk") == 0);
    CHECK(fan_mark(fan, FAN_MARK_ADD, FAN_CLOSE, -100, "/fk/file") == 0);
    CHECK(read_fdinfo(fan) && contains(text, "fanotify ino:") && contains(text, "fanotify mnt_id:"));
    CHECK(sys(__NR_umount, L("/fk"), 0) == 0);
    CHECK(read_fdinfo(fan) && !contains(text, "fanotify ino:") && !contains(text, "fanotify mnt_id:"));
    fanotify_event_metadata m;
    CHECK(read_one(fan, &m) == -EAGAIN);
    // A new filesystem in the same place is not watched.
    CHECK(fresh_fs("/fk") && touch("/fk/file") == 0 && open_close("/fk/file") == 0);
    CHECK(read_one(fan, &m) == -EAGAIN);
    CHECK(fan_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, -100, "/fk") == 0);
    CHECK(open_close("/fk/file") == 0 && read_one(fan, &m) == 24);
    sys_close(m.fd);
    return 0;
}

// ----------------------------------------------------------------- dnotify

constexpr int DSIG = SIGRTMIN + 2;
volatile int sig_count;
volatile int sig_fd[16];
volatile int sig_code[16];

void on_sig(int, siginfo_t *si, void *)
{
    int n = sig_count;
    if (n < 16) {
        sig_fd[n] = si->si_fd;
        sig_code[n] = si->si_code;
    }
    sig_count = n + 1;
}

// Directory-change signals arrive as queued real-time signals: blocked
// while events happen, then taken together.
bool dn_setup()
{
    sig_count = 0;
    if (set_handler(DSIG, (void *)on_sig, SA_SIGINFO) != 0)
        return false;
    sigset_t s = sigset_of(DSIG);
    return sys_rt_sigprocmask(SIG_BLOCK, &s, nullptr) == 0;
}
int dn_take()
{
    sig_count = 0;
    sigset_t s = sigset_of(DSIG);
    sys_rt_sigprocmask(SIG_UNBLOCK, &s, nullptr);
    sys_rt_sigprocmask(SIG_BLOCK, &s, nullptr);
    return sig_count;
}
long dir_watch(const char *dir, unsigned long arg)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fd;
    long r = fcntl(fd, F_SETSIG, DSIG);
    if (r == 0)
        r = fcntl(fd, F_NOTIFY, (long)arg);
    return r < 0 ? r : fd;
}

long do_write(const char *p)
{
    long fd = sys_open(p, O_WRONLY);
    long r = fd < 0 ? fd : sys_write((int)fd, "z", 1);
    if (fd >= 0)
        sys_close((int)fd);
    return r == 1 ? 0 : -1;
}
long do_read(const char *p)
{
    long fd = sys_open(p, O_RDONLY);
    char c;
    long r = fd < 0 ? fd : sys_read((int)fd, &c, 1);
    if (fd >= 0)
        sys_close((int)fd);
    return r >= 0 ? 0 : -1;
}

// Which operations inside the directory each argument bit answers.
int dnotify_bits()
{
    CHECK(fresh_fs("/da"));
    CHECK(sys_mkdir("/da/w", 0755) == 0);
    CHECK(dn_setup());
    enum op { CREATE, MKDIR, UNLINK, RMDIR, RENAME_IN_DIR, MOVE_IN, MOVE_OUT, WRITE, READ, CHMOD };
    struct row {
        unsigned long arg;
        op what;
        int want;
    };
    const row rows[] = {
        {DN_CREATE, CREATE, 1},        {DN_CREATE, MKDIR, 1},         {DN_CREATE, MOVE_IN, 1},
        {DN_CREATE, UNLINK, 0},        {DN_CREATE, WRITE, 0},         {DN_DELETE, UNLINK, 1},
        {DN_DELETE, RMDIR, 1},         {DN_DELETE, MOVE_OUT, 1},      {DN_DELETE, CREATE, 0},
        {DN_RENAME, RENAME_IN_DIR, 1}, {DN_RENAME, CREATE, 0},        {DN_MODIFY, WRITE, 1},
        {DN_MODIFY, READ, 0},          {DN_ACCESS, READ, 1},          {DN_ACCESS, CHMOD, 0},
        {DN_ATTRIB, CHMOD, 1},         {DN_ATTRIB, WRITE, 0},         {0x40 /* ignored bit */, CREATE, 0},
    };
    int i = 0, wrong = 0;
    for (const row &r : rows) {
        // Every row starts from the same directory: w/f and w/d exist.
        touch("/da/w/f");
        sys_mkdir("/da/w/d", 0755);
        touch("/da/out");
        sys_unlink("/da/w/g");
        sys_unlink("/da/w/new");
        long fd = dir_watch("/da/w", r.arg | DN_MULTISHOT);
        CHECK(fd >= 0);
        long res = 0;
        switch (r.what) {
        case CREATE: res = touch("/da/w/new"); break;
        case MKDIR: res = sys_mkdir("/da/w/d2", 0755); sys(__NR_rmdir, L("/da/w/d2")); break;
        case UNLINK: res = sys_unlink("/da/w/f"); break;
        case RMDIR: res = rmdir("/da/w/d"); break;
        case RENAME_IN_DIR: res = rename("/da/w/f", "/da/w/g"); break;
        case MOVE_IN: sys_unlink("/da/w/f"); res = rename("/da/out", "/da/w/f"); break;
        case MOVE_OUT: res = rename("/da/w/f", "/da/out"); break;
        case WRITE: res = do_write("/da/w/f"); break;
        case READ: res = do_read("/da/w/f"); break;
        case CHMOD: res = sys_chmod("/da/w/f", 0600); break;
        }
        CHECK(res == 0);
        sys_close((int)fd);
        int got = dn_take();
        if ((got > 0) != (r.want > 0)) {
            print_num("dnotify row", i);
            wrong++;
        }
        i++;
    }
    CHECK(wrong == 0);
    return 0;
}

// One-shot, multishot, the signal's descriptor and code, and a repeated
// F_NOTIFY adding its bits to the same request.  Writes and reads of a
// file inside stand for any event.
int dnotify_shots()
{
    CHECK(fresh_fs("/db"));
    CHECK(touch("/db/f") == 0);
    CHECK(dn_setup());
    long fd = dir_watch("/db", DN_MODIFY);
    CHECK(fd >= 0);
    CHECK(do_write("/db/f") == 0 && do_write("/db/f") == 0);
    CHECK(dn_take() == 1);
    CHECK(sig_fd[0] == fd && sig_code[0] == 3 /* a message arrived */);
    CHECK(do_write("/db/f") == 0 && dn_take() == 0);
    CHECK(fcntl(fd, F_NOTIFY, DN_MODIFY) == 0);
    CHECK(do_write("/db/f") == 0 && dn_take() == 1);

    CHECK(fcntl(fd, F_NOTIFY, DN_MODIFY | DN_MULTISHOT) == 0);
    CHECK(do_write("/db/f") == 0 && do_write("/db/f") == 0 && do_write("/db/f") == 0);
    CHECK(dn_take() == 3);
    // A second F_NOTIFY on the same descriptor accumulates: both kinds
    // signal now, still multishot.
    CHECK(fcntl(fd, F_NOTIFY, DN_ACCESS) == 0);
    CHECK(do_read("/db/f") == 0 && do_write("/db/f") == 0 && do_read("/db/f") == 0);
    CHECK(dn_take() == 3);
    // With only the multishot bit the request goes.
    CHECK(fcntl(fd, F_NOTIFY, DN_MULTISHOT) == 0);
    CHECK(do_write("/db/f") == 0 && dn_take() == 0);
    CHECK(fcntl(fd, F_NOTIFY, 0) == 0);

    // The same for creations, one-shot then multishot.
    CHECK(fcntl(fd, F_NOTIFY, DN_CREATE) == 0);
    CHECK(touch("/db/a") == 0 && touch("/db/b") == 0 && dn_take() == 1);
    CHECK(touch("/db/c") == 0 && dn_take() == 0);
    CHECK(fcntl(fd, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0);
    CHECK(touch("/db/d") == 0 && sys_mkdir("/db/e", 0755) == 0 && touch("/db/g") == 0);
    CHECK(dn_take() == 3);
    return 0;
}

// A closed descriptor's request goes, leaving another open file's request
// on the same directory; F_NOTIFY 0 removes a request; a duplicate shares
// its open file, so closing the duplicate removes the request.
int dnotify_close()
{
    CHECK(fresh_fs("/dc"));
    CHECK(touch("/dc/f") == 0);
    CHECK(dn_setup());
    long a = dir_watch("/dc", DN_MODIFY | DN_MULTISHOT);
    long b = dir_watch("/dc", DN_MODIFY | DN_MULTISHOT);
    CHECK(a >= 0 && b >= 0);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 2);
    sys_close((int)a);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 1 && sig_fd[0] == b);
    CHECK(fcntl(b, F_NOTIFY, 0) == 0);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 0);

    CHECK(fcntl(b, F_NOTIFY, DN_MODIFY | DN_MULTISHOT) == 0);
    long c = sys(__NR_dup, b);
    CHECK(c >= 0);
    sys_close((int)c);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 0);

    // Another process's table has its own request on the inherited file:
    // the parent's close leaves it.
    CHECK(fcntl(b, F_NOTIFY, DN_MODIFY | DN_MULTISHOT) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        if (fcntl(b, F_NOTIFY, DN_MODIFY | DN_MULTISHOT) != 0)
            sys_exit(1);
        sys_close((int)b);
        sys_exit(0);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 1);
    sys_close((int)b);
    CHECK(do_write("/dc/f") == 0 && dn_take() == 0);
    return 0;
}

// Refusals: a regular file, and the switch turned off.
int dnotify_refusals()
{
    CHECK(fresh_fs("/dd"));
    CHECK(touch("/dd/file") == 0);
    long f = sys_open("/dd/file", O_RDONLY);
    CHECK(fcntl(f, F_NOTIFY, DN_CREATE) == -ENOTDIR);
    // Removal needs no directory.
    CHECK(fcntl(f, F_NOTIFY, 0) == 0);
    CHECK(proc_ready());
    long sw = sys_open("/proc/sys/fs/dir-notify-enable", O_RDWR);
    CHECK(sw >= 0);
    char v[4] = {};
    CHECK(sys_read((int)sw, v, sizeof(v)) == 2 && v[0] == '1');
    CHECK(sys(__NR_lseek, sw, 0, 0) == 0 && sys_write((int)sw, "0\n", 2) == 2);
    long d = sys_open("/dd", O_RDONLY | O_DIRECTORY);
    long off = fcntl(d, F_NOTIFY, DN_CREATE);
    long off0 = fcntl(d, F_NOTIFY, 0);
    CHECK(sys(__NR_lseek, sw, 0, 0) == 0 && sys_write((int)sw, "1\n", 2) == 2);
    CHECK(off == -EINVAL && off0 == -EINVAL);
    CHECK(fcntl(d, F_NOTIFY, DN_CREATE) == 0);
    return 0;
}

} // namespace

CASES({"init_flags", init_flags}, {"mark_arguments", mark_arguments}, {"mount_mark_open", mount_mark_open},
      {"record_reads", record_reads}, {"merging", merging}, {"ignored_masks", ignored_masks},
      {"directories", directories}, {"queue_overflow", queue_overflow}, {"user_limits", user_limits},
      {"unlimited_needs_admin", unlimited_needs_admin}, {"fdinfo_lines", fdinfo_lines},
      {"blocking_read", blocking_read}, {"unmount_drops_marks", unmount_drops_marks},
      {"dnotify_bits", dnotify_bits}, {"dnotify_shots", dnotify_shots}, {"dnotify_close", dnotify_close},
      {"dnotify_refusals", dnotify_refusals})
