// File locks and leases: POSIX record locks (merging, splitting, the
// answers of F_GETLK, deadlock detection along chains of owners), OFD and
// flock locks and when each kind ends, mandatory locks on a filesystem
// mounted for them, /proc/locks, and leases broken by opens and truncation.
//
// Other processes hold locks in children; a case waits for a child to be
// blocked by watching its waiter line appear in /proc/locks, never by
// sleeping a guessed time.
#include "runtime/ulib.h"

#include <uapi/tovix/flock.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

namespace {

const char FILE_PATH[] = "/tmp/lockfile";
const char MAND_DIR[] = "/tmp/mandlk";
const char MAND_FILE[] = "/tmp/mandlk/f";
constexpr long long OFF_MAX = 0x7fffffffffffffffLL;
// POLL_MSG as a user sees it (the kernel keeps its class in the high bits).
constexpr int POLL_MSG_CODE = 3;
constexpr int LEASE_SIG = 40;

long fcntl(int fd, int cmd, long arg) { return sys(__NR_fcntl, fd, cmd, arg); }
long lk64(int fd, int cmd, int type, long long start, long long len, int whence = SEEK_SET, int pid = 0)
{
    struct flock64 l = {(short)type, (short)whence, start, len, pid};
    return sys(__NR_fcntl64, fd, cmd, L(&l));
}
long flock(int fd, int cmd) { return sys(__NR_flock, fd, cmd); }
long open_file(const char *path = FILE_PATH, int flags = O_RDWR) { return sys_open(path, flags | O_CREAT, 0644); }

void on_alarm(int) {}

// A fresh 64-byte file.
bool fresh_file(const char *path = FILE_PATH)
{
    sys_unlink(path);
    long fd = sys_open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return false;
    char buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = (char)('a' + i % 26);
    bool ok = sys_write((int)fd, buf, 64) == 64;
    sys_close((int)fd);
    return ok;
}

// ---- /proc/locks

char procbuf[16384];

long read_proc_locks()
{
    if (!proc_ready())
        return -1;
    long fd = sys_open("/proc/locks", O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, r;
    while ((r = sys_read((int)fd, procbuf + n, sizeof(procbuf) - 1 - n)) > 0)
        n += r;
    sys_close((int)fd);
    procbuf[n] = '\0';
    return n;
}

struct lock_line {
    long id;
    bool waiter;
    char kind[8];  // POSIX, OFDLCK, FLOCK, LEASE, ACCESS
    char mode[10]; // ADVISORY, MANDATORY, ACTIVE, BREAKING, ...
    char type[6];  // READ, WRITE, UNLCK
    int pid;
    long long start, end; // end OFF_MAX for EOF
    const char *text;     // the line after "ID:"
    int len;
};

void copy_word(char *dst, int cap, const char *s, int n)
{
    int i = 0;
    for (; i < n && i < cap - 1; i++)
        dst[i] = s[i];
    dst[i] = '\0';
}

long long to_ll(const char *s, int n)
{
    long long v = 0;
    bool neg = n > 0 && *s == '-';
    for (int i = neg ? 1 : 0; i < n; i++)
        v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

// Parses every line of procbuf; returns the count.
int parse_locks(lock_line *out, int max)
{
    int count = 0;
    for (const char *p = procbuf; *p && count < max;) {
        const char *eol = p;
        while (*eol && *eol != '\n')
            eol++;
        lock_line &l = out[count];
        memset(&l, 0, sizeof(l));
        const char *words[12];
        int lens[12], nw = 0;
        for (const char *q = p; q < eol && nw < 12;) {
            while (q < eol && *q == ' ')
                q++;
            if (q == eol)
                break;
            words[nw] = q;
            while (q < eol && *q != ' ')
                q++;
            lens[nw] = (int)(q - words[nw]);
            nw++;
        }
        int w = 0;
        if (nw >= 8) {
            l.id = (long)to_ll(words[0], lens[0] - 1);
            const char *colon = words[0] + lens[0];
            l.text = colon;
            l.len = (int)(eol - colon);
            w = 1;
            if (lens[1] == 2 && words[1][0] == '-' && words[1][1] == '>') {
                l.waiter = true;
                w = 2;
            }
            copy_word(l.kind, sizeof(l.kind), words[w], lens[w]);
            copy_word(l.mode, sizeof(l.mode), words[w + 1], lens[w + 1]);
            copy_word(l.type, sizeof(l.type), words[w + 2], lens[w + 2]);
            l.pid = (int)to_ll(words[w + 3], lens[w + 3]);
            l.start = to_ll(words[w + 5], lens[w + 5]);
            l.end = (lens[w + 6] == 3 && words[w + 6][0] == 'E') ? OFF_MAX : to_ll(words[w + 6], lens[w + 6]);
            count++;
        }
        p = *eol ? eol + 1 : eol;
    }
    return count;
}

lock_line lines[128];

// The applied locks (not waiters) of `pid`, sorted by start.
int locks_of(int pid, lock_line *out, int max)
{
    if (read_proc_locks() < 0)
        return -1;
    int n = parse_locks(lines, 128), k = 0;
    for (int i = 0; i < n; i++) {
        if (lines[i].waiter || lines[i].pid != pid || k == max)
            continue;
        int j = k++;
        while (j > 0 && out[j - 1].start > lines[i].start) {
            out[j] = out[j - 1];
            j--;
        }
        out[j] = lines[i];
    }
    return k;
}

int waiters_now()
{
    if (read_proc_locks() < 0)
        return -1;
    int n = parse_locks(lines, 128), k = 0;
    for (int i = 0; i < n; i++)
        k += lines[i].waiter;
    return k;
}

// Waits until `n` requests are blocked (generous: the children may be
// slow to get there on a busy host).
bool await_waiters(int n)
{
    for (int i = 0; i < 6000; i++) {
        if (waiters_now() >= n)
            return true;
        sys_nanosleep(0, 10 * 1000 * 1000);
    }
    return false;
}

// ---- children that hold locks

struct child {
    long pid;
    int go; // write end: a byte lets it go on
};

// Forks a child that runs `body(arg)` after telling the parent it is
// ready through a pipe; body gets the read end of the "go" pipe.
child spawn(int (*body)(long, int), long arg)
{
    int ready[2], go[2];
    child c = {-1, -1};
    if (sys(__NR_pipe, L(ready)) < 0 || sys(__NR_pipe, L(go)) < 0)
        return c;
    long pid = sys_fork();
    if (pid == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        sys_exit(body(arg, ready[1] * 256 + go[0]));
    }
    sys_close(ready[1]);
    sys_close(go[0]);
    char b;
    if (pid > 0 && sys_read(ready[0], &b, 1) != 1)
        pid = -1;
    sys_close(ready[0]);
    c.pid = pid;
    c.go = go[1];
    return c;
}

void signal_ready(int fds)
{
    char b = 'r';
    sys_write(fds / 256, &b, 1);
    sys_close(fds / 256);
}
void wait_go(int fds)
{
    char b;
    sys_read(fds % 256, &b, 1);
}
void let_go(const child &c)
{
    char b = 'g';
    sys_write(c.go, &b, 1);
}
int reap(const child &c)
{
    int st = 0;
    if (sys_wait4((int)c.pid, &st, 0) < 0)
        return -1;
    sys_close(c.go);
    return st;
}
void kill_and_reap(const child &c)
{
    sys_kill((int)c.pid, SIGKILL);
    reap(c);
}

// Holds a write lock on [arg >> 32 ... ) of FILE_PATH: arg packs start and
// length (length 0 = to the end) and waits for "go".
int hold_write(long arg, int fds)
{
    long fd = open_file();
    if (fd < 0 || lk64((int)fd, F_SETLK64, F_WRLCK, arg >> 16, arg & 0xffff) != 0)
        return 2;
    signal_ready(fds);
    wait_go(fds);
    return 0;
}
child hold(long start, long len) { return spawn(hold_write, start << 16 | len); }

// Sends SIGALRM to the parent once `n` requests are blocked (the
// parent's own among them): the parent's wait is known to be a sleep.
int alarm_when_waiting(long n, int fds)
{
    signal_ready(fds);
    if (!await_waiters((int)n))
        return 2;
    sys_kill((int)sys_getppid(), SIGALRM);
    return 0;
}
child interrupt_at(int waiters) { return spawn(alarm_when_waiting, waiters); }

// ---- POSIX locks

struct range_step {
    int type;
    long long start, len;
};
struct expect_lock {
    char type; // 'R' or 'W'
    long long start, end;
};

int posix_ranges()
{
    struct {
        const char *what;
        range_step steps[4];
        int nsteps;
        expect_lock want[4];
        int nwant;
    } cases[] = {
        {"adjacent same type merges", {{F_WRLCK, 0, 10}, {F_WRLCK, 10, 10}}, 2, {{'W', 0, 19}}, 1},
        {"unlocking the middle splits", {{F_WRLCK, 0, 20}, {F_UNLCK, 5, 5}}, 2, {{'W', 0, 4}, {'W', 10, 19}}, 2},
        {"write in a read lock gives three pieces",
         {{F_RDLCK, 0, 30}, {F_WRLCK, 10, 10}},
         2,
         {{'R', 0, 9}, {'W', 10, 19}, {'R', 20, 29}},
         3},
        {"a bridge joins two locks", {{F_RDLCK, 0, 10}, {F_RDLCK, 20, 10}, {F_RDLCK, 10, 10}}, 3, {{'R', 0, 29}}, 1},
        {"overlap of the same type merges", {{F_RDLCK, 0, 10}, {F_RDLCK, 5, 10}}, 2, {{'R', 0, 14}}, 1},
        {"whole-range type change", {{F_RDLCK, 0, 10}, {F_WRLCK, 0, 10}}, 2, {{'W', 0, 9}}, 1},
        {"to the end, then cut the tail", {{F_WRLCK, 0, 0}, {F_UNLCK, 100, 0}}, 2, {{'W', 0, 99}}, 1},
        {"negative length ends before the start", {{F_WRLCK, 10, -5}}, 1, {{'W', 5, 9}}, 1},
        {"a gap of one byte keeps two locks", {{F_WRLCK, 0, 10}, {F_WRLCK, 11, 5}}, 2, {{'W', 0, 9}, {'W', 11, 15}}, 2},
        {"different types touching stay apart", {{F_RDLCK, 0, 10}, {F_WRLCK, 10, 5}}, 2, {{'R', 0, 9}, {'W', 10, 14}}, 2},
        {"unlock over everything", {{F_RDLCK, 0, 10}, {F_WRLCK, 20, 5}, {F_UNLCK, 0, 0}}, 3, {}, 0},
    };
    CHECK(fresh_file());
    int pid = (int)sys_getpid();
    for (auto &c : cases) {
        long fd = open_file();
        CHECK(fd >= 0);
        for (int i = 0; i < c.nsteps; i++)
            CHECK(lk64((int)fd, F_SETLK64, c.steps[i].type, c.steps[i].start, c.steps[i].len) == 0);
        lock_line got[8];
        int n = locks_of(pid, got, 8);
        bool ok = n == c.nwant;
        for (int i = 0; ok && i < n; i++) {
            ok = got[i].start == c.want[i].start && got[i].end == c.want[i].end &&
                 got[i].type[0] == c.want[i].type && streq(got[i].kind, "POSIX");
        }
        if (!ok) {
            print(c.what);
            print_num(": locks seen ", n);
        }
        CHECK(ok);
        sys_close((int)fd); // releases them all
        CHECK(locks_of(pid, got, 8) == 0);
    }
    return 0;
}

int getlk_answers()
{
    CHECK(fresh_file());
    child c = hold(10, 10);
    CHECK(c.pid > 0);
    long fd = open_file();
    CHECK(fd >= 0);

    struct {
        int type, whence;
        long long start, len;
        int want_type;
        long long want_start, want_len;
        bool unchanged;
    } cases[] = {
        {F_RDLCK, SEEK_SET, 0, 10, F_UNLCK, 0, 10, true},
        {F_RDLCK, SEEK_SET, 20, 0, F_UNLCK, 20, 0, true},
        {F_WRLCK, SEEK_SET, 15, 1, F_WRLCK, 10, 10, false},
        {F_RDLCK, SEEK_SET, 0, 0, F_WRLCK, 10, 10, false},
        {F_RDLCK, SEEK_END, -54, 1, F_WRLCK, 10, 10, false},  // byte 10 from the end of 64
        {F_RDLCK, SEEK_SET, 25, -10, F_WRLCK, 10, 10, false}, // bytes 15..24
    };
    for (auto &k : cases) {
        struct flock64 l = {(short)k.type, (short)k.whence, k.start, k.len, 4321};
        CHECK(sys(__NR_fcntl64, fd, F_GETLK64, L(&l)) == 0);
        CHECK(l.l_type == k.want_type);
        if (k.unchanged) {
            CHECK(l.l_whence == k.whence && l.l_start == k.start && l.l_len == k.len && l.l_pid == 4321);
        } else {
            CHECK(l.l_whence == SEEK_SET && l.l_start == k.want_start && l.l_len == k.want_len);
            CHECK(l.l_pid == c.pid);
        }
    }
    // The 32-bit record says the same.
    struct flock s = {F_RDLCK, SEEK_SET, 0, 0, 0};
    CHECK(fcntl((int)fd, F_GETLK, L(&s)) == 0);
    CHECK(s.l_type == F_WRLCK && s.l_start == 10 && s.l_len == 10 && s.l_pid == c.pid);
    kill_and_reap(c);

    // An OFD lock shows no pid; one past 2 GiB does not fit the small record.
    long other = open_file();
    CHECK(other >= 0);
    CHECK(lk64((int)other, F_OFD_SETLK, F_WRLCK, 0x80000000LL, 10) == 0);
    struct flock64 l = {F_RDLCK, SEEK_SET, 0, 0, 0};
    CHECK(sys(__NR_fcntl64, fd, F_OFD_GETLK, L(&l)) == 0);
    CHECK(l.l_type == F_WRLCK && l.l_pid == -1 && l.l_start == 0x80000000LL && l.l_len == 10);
    s = {F_RDLCK, SEEK_SET, 0, 0, 0};
    CHECK(fcntl((int)fd, F_GETLK, L(&s)) == -EOVERFLOW);
    return 0;
}

int bad_requests()
{
    CHECK(fresh_file());
    long rw = open_file(), ro = open_file(FILE_PATH, O_RDONLY), wo = open_file(FILE_PATH, O_WRONLY);
    CHECK(rw >= 0 && ro >= 0 && wo >= 0);
    struct {
        int fd;
        int cmd, type, whence;
        long long start, len;
        int pid;
        long want;
    } cases[] = {
        {(int)rw, F_GETLK64, F_UNLCK, SEEK_SET, 0, 0, 0, -EINVAL},
        {(int)rw, F_SETLK64, 7, SEEK_SET, 0, 0, 0, -EINVAL},
        {(int)rw, F_SETLK64, F_WRLCK, 3, 0, 0, 0, -EINVAL},
        {(int)rw, F_SETLK64, F_WRLCK, SEEK_SET, -10, 5, 0, -EINVAL},
        {(int)rw, F_SETLK64, F_WRLCK, SEEK_SET, 3, -5, 0, -EINVAL},
        {(int)rw, F_SETLK64, F_WRLCK, SEEK_SET, OFF_MAX, 2, 0, -EOVERFLOW},
        {(int)rw, F_SETLK64, F_WRLCK, SEEK_END, OFF_MAX, 1, 0, -EOVERFLOW},
        {(int)rw, F_OFD_SETLK, F_WRLCK, SEEK_SET, 0, 0, 1, -EINVAL},
        {(int)rw, F_OFD_GETLK, F_WRLCK, SEEK_SET, 0, 0, 1, -EINVAL},
        {(int)ro, F_SETLK64, F_WRLCK, SEEK_SET, 0, 0, 0, -EBADF},
        {(int)wo, F_SETLK64, F_RDLCK, SEEK_SET, 0, 0, 0, -EBADF},
        {(int)ro, F_SETLK64, F_RDLCK, SEEK_SET, OFF_MAX, 1, 0, 0},
        {(int)wo, F_SETLK64, F_UNLCK, SEEK_SET, 0, 0, 0, 0},
    };
    for (auto &k : cases) {
        long r = lk64(k.fd, k.cmd, k.type, k.start, k.len, k.whence, k.pid);
        if (r != k.want)
            print_num("request answered ", r);
        CHECK(r == k.want);
    }
    CHECK(fcntl((int)rw, F_SETLK, 0) == -EFAULT);
    CHECK(fcntl((int)rw, F_GETLK, 0) == -EFAULT);
    CHECK(sys(__NR_fcntl64, rw, F_SETLKW64, 0) == -EFAULT);
    // The small call has no OFD or 64-bit commands.
    struct flock s = {F_WRLCK, SEEK_SET, 0, 0, 0};
    CHECK(fcntl((int)rw, F_OFD_SETLK, L(&s)) == -EINVAL);
    return 0;
}

// ---- deadlocks

// Owner k of a chain of arg owners: holds byte k, then waits for byte k+1
// (the last one for byte 0, the parent's).
int chain_link(long arg, int fds)
{
    int n = (int)(arg >> 8), k = (int)(arg & 0xff);
    long fd = open_file();
    if (fd < 0 || lk64((int)fd, F_SETLK64, F_WRLCK, k, 1) != 0)
        return 2;
    signal_ready(fds);
    wait_go(fds);
    long r = lk64((int)fd, F_SETLKW64, F_WRLCK, (k + 1) % n, 1);
    return r == 0 ? 0 : 3;
}

int deadlock_chains()
{
    struct {
        int owners;
        bool detected;
    } cases[] = {{2, true}, {12, true}, {13, false}};
    CHECK(set_handler(SIGALRM, (void *)on_alarm, 0) == 0);
    for (auto &k : cases) {
        CHECK(fresh_file());
        long fd = open_file();
        CHECK(fd >= 0);
        CHECK(lk64((int)fd, F_SETLK64, F_WRLCK, 0, 1) == 0);
        child kids[16];
        for (int i = 1; i < k.owners; i++) {
            kids[i] = spawn(chain_link, (long)k.owners << 8 | i);
            CHECK(kids[i].pid > 0);
        }
        for (int i = 1; i < k.owners; i++)
            let_go(kids[i]);
        CHECK(await_waiters(k.owners - 1));
        // A chain too long to follow is taken for no deadlock: the request
        // sleeps until a signal ends it.
        child intr = {-1, -1};
        if (!k.detected)
            intr = interrupt_at(k.owners);
        long r = lk64((int)fd, F_SETLKW64, F_WRLCK, 1, 1);
        if (intr.pid > 0)
            reap(intr);
        if (r != (k.detected ? -EDEADLK : -EINTR))
            print_num("owners in the cycle ", k.owners);
        CHECK(r == (k.detected ? -EDEADLK : -EINTR));
        for (int i = 1; i < k.owners; i++)
            kill_and_reap(kids[i]);
        sys_close((int)fd);
    }
    return 0;
}

// OFD locks take part in no deadlock walk: the same two-owner cycle sleeps.
int ofd_no_deadlock()
{
    CHECK(fresh_file());
    CHECK(set_handler(SIGALRM, (void *)on_alarm, 0) == 0);
    long a = open_file(), b = open_file();
    CHECK(a >= 0 && b >= 0);
    CHECK(lk64((int)a, F_OFD_SETLK, F_WRLCK, 0, 1) == 0);
    CHECK(lk64((int)b, F_OFD_SETLK, F_WRLCK, 1, 1) == 0);
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(lk64((int)b, F_OFD_SETLKW, F_WRLCK, 0, 1) == 0 ? 0 : 3);
    CHECK(await_waiters(1));
    child intr = interrupt_at(2);
    CHECK(lk64((int)a, F_OFD_SETLKW, F_WRLCK, 1, 1) == -EINTR);
    reap(intr);
    // Lifting a's lock lets the child through.
    CHECK(lk64((int)a, F_OFD_SETLK, F_UNLCK, 0, 1) == 0);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    return 0;
}

// A signal ends F_SETLKW; the request leaves no lock and no waiter behind.
int signal_ends_wait()
{
    CHECK(fresh_file());
    CHECK(set_handler(SIGALRM, (void *)on_alarm, 0) == 0);
    child c = hold(0, 0);
    CHECK(c.pid > 0);
    long fd = open_file();
    CHECK(fd >= 0);
    child intr = interrupt_at(1);
    CHECK(lk64((int)fd, F_SETLKW64, F_WRLCK, 0, 10) == -EINTR);
    reap(intr);
    lock_line got[4];
    CHECK(locks_of((int)sys_getpid(), got, 4) == 0);
    CHECK(waiters_now() == 0);
    kill_and_reap(c);
    struct flock64 l = {F_WRLCK, SEEK_SET, 0, 0, 0};
    CHECK(sys(__NR_fcntl64, fd, F_GETLK64, L(&l)) == 0 && l.l_type == F_UNLCK);
    return 0;
}

// ---- when locks end

int close_releases()
{
    enum { POSIX_LK, OFD_LK, FLOCK_LK };
    struct {
        int kind;
        bool survives_other_close;
    } cases[] = {{POSIX_LK, false}, {OFD_LK, true}, {FLOCK_LK, true}};
    int pid = (int)sys_getpid();
    lock_line got[4];
    for (auto &k : cases) {
        CHECK(fresh_file());
        long fd = open_file(), other = open_file();
        CHECK(fd >= 0 && other >= 0);
        long r = k.kind == POSIX_LK ? lk64((int)fd, F_SETLK64, F_WRLCK, 0, 0)
                 : k.kind == OFD_LK ? lk64((int)fd, F_OFD_SETLK, F_WRLCK, 0, 0)
                                    : flock((int)fd, LOCK_EX);
        CHECK(r == 0);
        CHECK(locks_of(pid, got, 4) == 1);
        // Another open file of the same inode.
        sys_close((int)other);
        CHECK(locks_of(pid, got, 4) == (k.survives_other_close ? 1 : 0));
        // A duplicate of the locking descriptor.
        long dup = sys(__NR_dup, fd);
        CHECK(dup >= 0);
        sys_close((int)dup);
        CHECK(locks_of(pid, got, 4) == (k.survives_other_close ? 1 : 0));
        sys_close((int)fd);
        CHECK(locks_of(pid, got, 4) == 0);
    }
    return 0;
}

int lock_everything(long, int fds)
{
    long fd = open_file(), f2 = open_file();
    if (fd < 0 || f2 < 0)
        return 2;
    if (lk64((int)fd, F_SETLK64, F_WRLCK, 0, 10) || lk64((int)f2, F_OFD_SETLK, F_WRLCK, 20, 10) ||
        flock((int)fd, LOCK_EX))
        return 3;
    signal_ready(fds);
    wait_go(fds);
    return 0; // exits with every descriptor still open
}

int exit_releases()
{
    CHECK(fresh_file());
    child c = spawn(lock_everything, 0);
    CHECK(c.pid > 0);
    lock_line got[4];
    CHECK(locks_of((int)c.pid, got, 4) == 3);
    let_go(c);
    int st = reap(c);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(locks_of((int)c.pid, got, 4) == 0);
    long fd = open_file();
    CHECK(fd >= 0);
    CHECK(lk64((int)fd, F_SETLK64, F_WRLCK, 0, 0) == 0);
    CHECK(flock((int)fd, LOCK_EX | LOCK_NB) == 0);
    return 0;
}

// ---- flock

int flock_cases()
{
    CHECK(fresh_file());
    long a = open_file(), b = open_file(), none = sys_open(FILE_PATH, 3);
    CHECK(a >= 0 && b >= 0 && none >= 0);
    int pid = (int)sys_getpid();
    struct {
        int fd;
        int cmd;
        long want;
        int locks;        // this process's locks afterwards
        const char *type; // of the first, when one
    } steps[] = {
        {(int)a, LOCK_EX, 0, 1, "WRITE"},
        {(int)a, LOCK_EX, 0, 1, "WRITE"}, // twice: no change
        {(int)b, LOCK_SH | LOCK_NB, -EAGAIN, 1, "WRITE"},
        {(int)a, LOCK_SH, 0, 1, "READ"}, // converted
        {(int)b, LOCK_SH | LOCK_NB, 0, 2, "READ"},
        {(int)b, LOCK_EX | LOCK_NB, -EAGAIN, 1, "READ"}, // b's shared lock went in the attempt
        {(int)a, LOCK_UN, 0, 0, nullptr},
        {(int)b, LOCK_EX | LOCK_NB, 0, 1, "WRITE"},
        {(int)a, LOCK_UN, 0, 1, "WRITE"}, // nothing to unlock
        {(int)none, LOCK_MAND | LOCK_READ, 0, 2, nullptr},
        {(int)none, LOCK_SH, -EBADF, 2, nullptr},
        {(int)a, 0, -EINVAL, 2, nullptr},
        {(int)a, LOCK_SH | LOCK_EX, -EINVAL, 2, nullptr},
        {999, LOCK_SH, -EBADF, 2, nullptr},
    };
    int i = 0;
    for (auto &s : steps) {
        i++;
        long r = flock(s.fd, s.cmd);
        lock_line got[4];
        int n = locks_of(pid, got, 4);
        if (r != s.want || n != s.locks) {
            print_num("flock step ", i);
            print_num("  answered ", r);
            print_num("  locks ", n);
        }
        CHECK(r == s.want && n == s.locks);
        if (s.type)
            CHECK(streq(got[0].type, s.type) && streq(got[0].kind, "FLOCK"));
    }
    // The shared-mode lock shows its kind and conflicts with nothing.
    CHECK(read_proc_locks() > 0);
    int n = parse_locks(lines, 128);
    bool mand = false;
    for (int k = 0; k < n; k++)
        mand |= lines[k].pid == pid && streq(lines[k].mode, "MSNFS") && streq(lines[k].type, "READ");
    CHECK(mand);
    return 0;
}

// ---- /proc/locks

int proc_lines()
{
    CHECK(fresh_file());
    long fd = open_file();
    CHECK(fd >= 0);
    struct stat64 st;
    CHECK(sys(__NR_fstat64, fd, L(&st)) == 0);
    unsigned int major = (unsigned int)(st.st_dev >> 8) & 0xfff;
    unsigned int minor = (unsigned int)((st.st_dev & 0xff) | ((st.st_dev >> 12) & 0xfff00));
    int pid = (int)sys_getpid();
    CHECK(lk64((int)fd, F_SETLK64, F_WRLCK, 0, 0) == 0);
    long ofd = open_file();
    CHECK(ofd >= 0 && flock((int)ofd, LOCK_SH) == 0);

    // "PID MAJ:MIN:INO " in the kernel's spelling.
    char tail[64], num[24];
    tail[0] = '\0';
    auto add = [&](const char *s) {
        size_t n = strlen(tail);
        memcpy(tail + n, s, strlen(s) + 1);
    };
    auto hex2 = [&](unsigned int v) {
        char *s = utoa(v, num, 16);
        if (strlen(s) < 2)
            add("0");
        add(s);
    };
    add(utoa((unsigned long)pid, num));
    add(" ");
    hex2(major);
    add(":");
    hex2(minor);
    add(":");
    add(utoa((unsigned long)st.st_ino, num));

    // A second process waits behind the write lock.
    long child = sys_fork();
    if (child == 0) {
        long f = open_file();
        sys_exit(lk64((int)f, F_SETLKW64, F_WRLCK, 5, 10) == 0 ? 0 : 3);
    }
    CHECK(await_waiters(1));
    CHECK(read_proc_locks() > 0);
    int n = parse_locks(lines, 128);
    const lock_line *w = nullptr, *posix = nullptr, *fl = nullptr;
    for (int i = 0; i < n; i++) {
        if (lines[i].waiter)
            w = &lines[i];
        else if (lines[i].pid == pid && streq(lines[i].kind, "POSIX"))
            posix = &lines[i];
        else if (lines[i].pid == pid && streq(lines[i].kind, "FLOCK"))
            fl = &lines[i];
    }
    CHECK(w && posix && fl);
    struct {
        const lock_line *line;
        const char *head;
        bool pid_is_child;
        const char *range;
    } want[] = {
        {posix, " POSIX  ADVISORY  WRITE ", false, " 0 EOF"},
        {fl, " FLOCK  ADVISORY  READ  ", false, " 0 EOF"},
        {w, " -> POSIX  ADVISORY  WRITE ", true, " 5 14"},
    };
    for (auto &k : want) {
        const char *t = k.line->text;
        size_t hl = strlen(k.head);
        CHECK(memcmp(t, k.head, hl) == 0);
        if (!k.pid_is_child) {
            CHECK(memcmp(t + hl, tail, strlen(tail)) == 0);
        } else {
            CHECK(k.line->pid == child);
        }
        size_t rl = strlen(k.range);
        CHECK(k.line->len > (int)rl && memcmp(t + k.line->len - rl, k.range, rl) == 0);
    }
    // The waiter carries the id of the lock it waits on.
    CHECK(w->id == posix->id);
    sys_close((int)fd);
    int stt;
    CHECK(sys_wait4((int)child, &stt, 0) == child && exited(stt) && exit_code(stt) == 0);
    return 0;
}

// ---- mandatory locks

long do_mount(const char *src, const char *dst, const char *type, unsigned long flags)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, 0);
}

int mand_reader(long, int fds)
{
    long nb = sys_open(MAND_FILE, O_RDWR | O_NONBLOCK);
    long fd = sys_open(MAND_FILE, O_RDONLY);
    if (nb < 0 || fd < 0)
        return 2;
    char buf[4];
    struct {
        int fd;
        long pos;
        long want;
    } reads[] = {
        {(int)nb, 0, -EAGAIN}, // inside the write lock
        {(int)nb, 20, 4},      // beside it
    };
    for (auto &r : reads) {
        if (sys(__NR_pread64, r.fd, L(buf), 4, r.pos, 0) != r.want)
            return 3;
    }
    if (sys(__NR_write, nb, L("zz"), 2) != -EAGAIN)
        return 4;
    if (sys(__NR_ftruncate, nb, 5) != -EAGAIN)
        return 5;
    signal_ready(fds);
    // Blocks until the parent lifts its lock.
    if (sys_read((int)fd, buf, 4) != 4 || memcmp(buf, "abcd", 4) != 0)
        return 6;
    return 0;
}

int mandatory_locks()
{
    sys_mkdir(MAND_DIR, 0755);
    CHECK(do_mount("none", MAND_DIR, "tmpfs", MOUNT_MANDLOCK) == 0);
    int result = 1;
    CHECK(fresh_file(MAND_FILE));
    CHECK(sys_chmod(MAND_FILE, 02644) == 0);
    {
        long fd = sys_open(MAND_FILE, O_RDWR);
        CHECK(fd >= 0);
        // A shared writable mapping and mandatory locks cannot both hold.
        void *m = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
        CHECK((unsigned long)m < 0xfffff000ul);
        CHECK(lk64((int)fd, F_SETLK64, F_WRLCK, 0, 10) == -EAGAIN);
        sys_munmap(m, 4096);
        CHECK(lk64((int)fd, F_SETLK64, F_WRLCK, 0, 10) == 0);

        child c = spawn(mand_reader, 0);
        CHECK(c.pid > 0);
        CHECK(await_waiters(1));
        CHECK(read_proc_locks() > 0);
        int n = parse_locks(lines, 128);
        bool access_waiter = false, mand_lock = false;
        for (int i = 0; i < n; i++) {
            access_waiter |= lines[i].waiter && streq(lines[i].kind, "ACCESS") && streq(lines[i].mode, "MANDATORY");
            mand_lock |= !lines[i].waiter && streq(lines[i].kind, "POSIX") && streq(lines[i].mode, "MANDATORY");
        }
        CHECK(access_waiter && mand_lock);
        CHECK(lk64((int)fd, F_SETLK64, F_UNLCK, 0, 10) == 0);
        int st = reap(c);
        if (!exited(st) || exit_code(st) != 0)
            print_num("reader ended with ", st);
        CHECK(exited(st) && exit_code(st) == 0);
        sys_close((int)fd);
        result = 0;
    }
    sys_unlink(MAND_FILE);
    CHECK(sys(__NR_umount, L(MAND_DIR), 0) == 0);
    return result;
}

// ---- leases

bool write_text(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = sys_write((int)fd, text, strlen(text)) == (long)strlen(text);
    sys_close((int)fd);
    return ok;
}

struct lease_guard {
    bool ok;
    lease_guard() { ok = proc_ready() && write_text("/proc/sys/fs/lease-break-time", "2\n"); }
    ~lease_guard()
    {
        write_text("/proc/sys/fs/lease-break-time", "45\n");
        write_text("/proc/sys/fs/leases-enable", "1\n");
    }
};

// Waits (with a generous limit) for the lease signal; its code must name a
// lease break and its descriptor ours.
bool took_lease_signal(int fd)
{
    sigset_t set = sigset_of(LEASE_SIG);
    siginfo_t info;
    timespec limit = {30, 0};
    long sig = sys(__NR_rt_sigtimedwait, L(&set), L(&info), L(&limit), 8);
    if (sig != LEASE_SIG || info.si_code != POLL_MSG_CODE || info._sifields._sigpoll._fd != fd) {
        print_num("lease signal ", sig);
        print_num("  code ", info.si_code);
        print_num("  fd ", info._sifields._sigpoll._fd);
    }
    return sig == LEASE_SIG && info.si_code == POLL_MSG_CODE && info._sifields._sigpoll._fd == fd;
}

const char *breaker_path = FILE_PATH;

int breaker(long flags, int fds)
{
    signal_ready(fds);
    if (flags == -1)
        return sys(__NR_truncate, L(breaker_path), 0) == 0 ? 0 : 3;
    long fd = sys_open(breaker_path, (int)flags);
    if (flags & O_NONBLOCK)
        return fd == -EWOULDBLOCK ? 0 : 4;
    return fd >= 0 ? 0 : 5;
}

bool lease_line_breaking()
{
    if (read_proc_locks() < 0)
        return false;
    int n = parse_locks(lines, 128);
    for (int i = 0; i < n; i++) {
        if (!lines[i].waiter && streq(lines[i].kind, "LEASE") && streq(lines[i].mode, "BREAKING") &&
            streq(lines[i].type, "READ"))
            return true;
    }
    return false;
}

// How a break goes on.  HOLDER_ACTS runs without a break time, so the
// breaker waits for the holder however slow the host: the pending state
// is looked at there, and still there a while later.  BREAK_TIME_ENDS_IT
// leaves the lease alone for the 2 s break time.  REFUSED is a
// non-blocking breaker.
enum break_course { HOLDER_ACTS, BREAK_TIME_ENDS_IT, REFUSED };

struct lease_break_case {
    const char *path;
    int lease;          // held: F_RDLCK or F_WRLCK
    long breaker_flags; // open flags; -1 truncates
    break_course course;
    int pending;   // F_GETLEASE while the break is pending
    int holder_to; // what the holder sets when it acts
    int after;     // F_GETLEASE once the breaker is through
};

int run_lease_break(const lease_break_case &k)
{
    CHECK(write_text("/proc/sys/fs/lease-break-time", k.course == HOLDER_ACTS ? "0\n" : "2\n"));
    breaker_path = k.path;
    long fd = sys_open(k.path, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(fcntl((int)fd, F_SETSIG, LEASE_SIG) == 0);
    CHECK(fcntl((int)fd, F_SETLEASE, k.lease) == 0);
    CHECK(fcntl((int)fd, F_GETLEASE, 0) == k.lease);
    child c = spawn(breaker, k.breaker_flags);
    CHECK(c.pid > 0);
    CHECK(took_lease_signal((int)fd));
    if (k.course != BREAK_TIME_ENDS_IT)
        CHECK(fcntl((int)fd, F_GETLEASE, 0) == k.pending);
    if (k.course == HOLDER_ACTS) {
        CHECK(await_waiters(1));
        CHECK(lease_line_breaking());
        // Still held back after a while.  With no break time the breaker
        // looks again every tick, leaving the block list for a moment
        // each time, so one sample on another CPU may miss it.
        sys_nanosleep(0, 300 * 1000 * 1000);
        CHECK(await_waiters(1));
        CHECK(fcntl((int)fd, F_SETLEASE, k.holder_to) == 0);
    }
    int st = reap(c);
    CHECK(exited(st) && exit_code(st) == 0);
    if (k.course != REFUSED)
        CHECK(fcntl((int)fd, F_GETLEASE, 0) == k.after);
    sys_close((int)fd);
    return 0;
}

// Leases broken by opens and truncation, on tmpfs (whose own pin on a
// name is no second user) and on a proc file.
int lease_breaks()
{
    lease_guard g;
    CHECK(g.ok);
    sigset_t block = sigset_of(LEASE_SIG);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &block, nullptr) == 0);
    const char *proc_file = "/proc/version";
    const lease_break_case cases[] = {
        // A read lease and writers.
        {FILE_PATH, F_RDLCK, O_WRONLY, HOLDER_ACTS, F_UNLCK, F_UNLCK, F_UNLCK},
        {FILE_PATH, F_RDLCK, O_WRONLY, BREAK_TIME_ENDS_IT, F_UNLCK, F_UNLCK, F_UNLCK},
        {FILE_PATH, F_RDLCK, -1, HOLDER_ACTS, F_UNLCK, F_UNLCK, F_UNLCK},
        {FILE_PATH, F_RDLCK, O_RDWR | O_NONBLOCK, REFUSED, F_UNLCK, F_UNLCK, F_UNLCK},
        // A write lease and readers: a downgrade is asked for.
        {FILE_PATH, F_WRLCK, O_RDONLY, HOLDER_ACTS, F_RDLCK, F_RDLCK, F_RDLCK},
        {proc_file, F_WRLCK, O_RDONLY, HOLDER_ACTS, F_RDLCK, F_UNLCK, F_UNLCK},
        {FILE_PATH, F_WRLCK, O_RDONLY, BREAK_TIME_ENDS_IT, F_RDLCK, F_RDLCK, F_RDLCK},
        {proc_file, F_WRLCK, O_RDONLY | O_NONBLOCK, REFUSED, F_RDLCK, F_RDLCK, F_RDLCK},
    };
    int row = 0;
    for (auto &k : cases) {
        row++;
        if (k.path == FILE_PATH)
            CHECK(fresh_file());
        int r = run_lease_break(k);
        if (r)
            print_num("lease break row ", row);
        CHECK(r == 0);
    }
    return 0;
}

int lease_refusals()
{
    lease_guard g;
    CHECK(g.ok);
    // Breaking our own lease still signals us.
    sigset_t block = sigset_of(SIGIO);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &block, nullptr) == 0);
    CHECK(fresh_file());
    long fd = sys_open(FILE_PATH, O_RDONLY), fd2 = sys_open(FILE_PATH, O_RDONLY);
    CHECK(fd >= 0 && fd2 >= 0);
    long dir = sys_open("/tmp", O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);
    struct {
        int fd;
        long arg;
        long want;
    } cases[] = {
        {(int)fd, F_UNLCK, -EAGAIN}, // none held
        {(int)fd, 7, -EINVAL},
        {(int)dir, F_RDLCK, -EINVAL},
        {(int)fd, F_WRLCK, -EAGAIN}, // another open file
        {(int)fd, F_RDLCK, 0},
        {(int)fd2, F_RDLCK, 0}, // readers share
        {(int)fd2, F_UNLCK, 0},
    };
    for (auto &k : cases)
        CHECK(fcntl(k.fd, F_SETLEASE, k.arg) == k.want);
    // The holder's own open for writing would break its own lease.
    CHECK(sys_open(FILE_PATH, O_WRONLY) == -EWOULDBLOCK);
    CHECK(fcntl((int)fd, F_SETLEASE, F_UNLCK) == 0);

    // Open for writing anywhere: no read lease.
    long w = sys_open(FILE_PATH, O_WRONLY);
    CHECK(w >= 0);
    CHECK(fcntl((int)fd, F_SETLEASE, F_RDLCK) == -EAGAIN);
    sys_close((int)w);

    // Disabled leases: no new one, but a held one still changes.
    CHECK(fcntl((int)fd, F_SETLEASE, F_RDLCK) == 0);
    CHECK(write_text("/proc/sys/fs/leases-enable", "0\n"));
    CHECK(fcntl((int)fd2, F_SETLEASE, F_RDLCK) == -EINVAL);
    CHECK(fcntl((int)fd, F_SETLEASE, F_RDLCK) == 0);
    CHECK(fcntl((int)fd, F_SETLEASE, F_UNLCK) == 0);
    CHECK(write_text("/proc/sys/fs/leases-enable", "1\n"));

    // Someone else's file without the lease capability.
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setuid, 1000) != 0)
            sys_exit(2);
        sys_exit(fcntl((int)fd, F_SETLEASE, F_RDLCK) == -EACCES ? 0 : 3);
    }
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);

    // The only open file of a tmpfs name may take a write lease.
    sys_close((int)fd2);
    CHECK(fcntl((int)fd, F_SETLEASE, F_WRLCK) == 0);
    CHECK(fcntl((int)fd, F_SETLEASE, F_UNLCK) == 0);
    return 0;
}

// A lease goes with the last close of its file.
int lease_released_on_close()
{
    lease_guard g;
    CHECK(g.ok);
    CHECK(fresh_file());
    long fd = sys_open(FILE_PATH, O_RDONLY);
    CHECK(fd >= 0 && fcntl((int)fd, F_SETLEASE, F_RDLCK) == 0);
    lock_line got[4];
    CHECK(locks_of((int)sys_getpid(), got, 4) == 1 && streq(got[0].kind, "LEASE") && streq(got[0].mode, "ACTIVE"));
    sys_close((int)fd);
    CHECK(locks_of((int)sys_getpid(), got, 4) == 0);
    // A writer now gets in at once.
    long w = sys_open(FILE_PATH, O_WRONLY | O_NONBLOCK);
    CHECK(w >= 0);
    return 0;
}

} // namespace

CASES({"posix ranges merge and split", posix_ranges}, {"F_GETLK answers", getlk_answers},
      {"bad requests", bad_requests}, {"deadlock chains of 2, 12 and 13 owners", deadlock_chains},
      {"OFD locks sleep instead of deadlocking", ofd_no_deadlock}, {"a signal ends F_SETLKW", signal_ends_wait},
      {"close releases by kind", close_releases}, {"exit releases every lock", exit_releases},
      {"flock conversions and refusals", flock_cases}, {"/proc/locks lines and a waiter", proc_lines},
      {"mandatory locks block a reader", mandatory_locks}, {"leases broken by opens and truncation", lease_breaks},
      {"lease refusals", lease_refusals}, {"a lease ends with its file", lease_released_on_close})
