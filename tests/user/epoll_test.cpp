// Epoll sets as a program sees them: argument checks of every call, the
// three trigger modes on pipes, nesting (loops, depth, wake-up paths),
// records that fault part-way, items kept by a file's other descriptors,
// the wakeup bit without its capability, /proc fdinfo, the watch limit,
// epoll_pwait's mask, an instance polled by poll() and by another
// instance, two processes on one instance, a terminal and every kind of
// event descriptor as a target, and the rules of exclusive registrations.
//
// Wake-ups come from pipes written by a helper process; the terminal is
// the second serial line in loop mode, so what it is sent comes back as
// input.
#include "runtime/serial_line.h"
#include "runtime/ulib.h"

#include <uapi/tovix/eventfd.h>
#include <uapi/tovix/eventpoll.h>
#include <uapi/tovix/fanotify.h>
#include <uapi/tovix/inotify.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>
#include <uapi/tovix/timerfd.h>

namespace {

constexpr int kMaxEvents = 178956970; // the most records one wait may ask for

long epoll_create(int size) { return sys(__NR_epoll_create, size); }
long epoll_create1(int flags) { return sys(__NR_epoll_create1, flags); }
long epoll_ctl(long ep, int op, long fd, const epoll_event *ev) { return sys(__NR_epoll_ctl, ep, op, fd, L(ev)); }
long epoll_wait(long ep, epoll_event *evs, int max, int timeout)
{
    return sys(__NR_epoll_wait, ep, L(evs), max, timeout);
}
long epoll_pwait(long ep, epoll_event *evs, int max, int timeout, const sigset_t *mask, long size = 8)
{
    return sys(__NR_epoll_pwait, ep, L(evs), max, timeout, L(mask), size);
}
long fcntl(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl, fd, cmd, arg); }
long dup(long fd) { return sys(__NR_dup, fd); }
long dup2(long fd, long to) { return sys(__NR_dup2, fd, to); }

struct pollfd {
    int fd;
    short events;
    short revents;
};
long poll(pollfd *fds, unsigned n, int timeout_ms) { return sys(__NR_poll, L(fds), (long)n, timeout_ms); }

// Adds fd with the mask and its own number as data.
long add(long ep, long fd, unsigned events, int op = EPOLL_CTL_ADD)
{
    epoll_event ev = {events, (u64)fd};
    return epoll_ctl(ep, op, fd, &ev);
}

struct pipe_pair {
    int r = -1, w = -1;
    bool open() { return sys(__NR_pipe2, L(&r), O_NONBLOCK) == 0; }
};

// Writes one byte to descriptor `fd` after a pause.
int write_later(long fd)
{
    sleep_ms(50);
    return sys_write((int)fd, "x", 1) == 1 ? 0 : 1;
}


// The fdinfo text of our descriptor fd.
long fdinfo(long fd, char *buf, size_t size)
{
    char path[64] = "/proc/self/fdinfo/", num[16];
    utoa((unsigned long)fd, num);
    memcpy(path + strlen(path), num, strlen(num) + 1);
    return read_file(path, buf, size);
}

const char *find(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return hay;
    return nullptr;
}

// ---- cases

// Creation: sizes and flags refused, close-on-exec honoured.
int test_create()
{
    struct {
        long got, want;
    } const rows[] = {
        {epoll_create(0), -EINVAL},
        {epoll_create(-1), -EINVAL},
        {epoll_create1(1), -EINVAL},
        {epoll_create1(O_NONBLOCK), -EINVAL},
        {epoll_create1(EPOLL_CLOEXEC | O_NONBLOCK), -EINVAL},
    };
    for (const auto &r : rows)
        CHECK(r.got == r.want);
    long a = epoll_create(1), b = epoll_create1(0), c = epoll_create1(EPOLL_CLOEXEC);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    CHECK(fcntl(a, F_GETFD) == 0 && fcntl(b, F_GETFD) == 0 && fcntl(c, F_GETFD) == FD_CLOEXEC);
    CHECK((fcntl(a, F_GETFL) & O_ACCMODE) == O_RDWR);
    // No read or write on an instance.
    char byte;
    CHECK(sys_read((int)a, &byte, 1) == -EINVAL);
    CHECK(sys_write((int)a, &byte, 1) == -EINVAL);
    return 0;
}

// epoll_ctl's refusals, in the order they are checked.
int test_ctl_errors()
{
    long ep = epoll_create1(0), other = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && other >= 0 && p.open());
    long null_fd = sys_open("/dev/null", O_RDWR);
    CHECK(null_fd >= 0);
    epoll_event ev = {EPOLLIN, 0};
    auto *bad = reinterpret_cast<const epoll_event *>(0xc0000000);
    struct {
        long epfd;
        int op;
        long fd;
        const epoll_event *ev;
        long want;
    } const rows[] = {
        {ep, EPOLL_CTL_ADD, p.r, bad, -EFAULT},           // the record is read first
        {ep, EPOLL_CTL_MOD, p.r, nullptr, -EFAULT},       //
        {99, EPOLL_CTL_ADD, p.r, &ev, -EBADF},            // no such instance descriptor
        {ep, EPOLL_CTL_ADD, 99, &ev, -EBADF},             // no such target
        {ep, EPOLL_CTL_ADD, null_fd, &ev, -EPERM},        // a target that cannot be polled
        {ep, EPOLL_CTL_ADD, ep, &ev, -EINVAL},            // itself
        {p.r, EPOLL_CTL_ADD, p.w, &ev, -EINVAL},          // not an instance
        {ep, 0, p.r, &ev, -EINVAL},                       // unknown operations
        {ep, 4, p.r, &ev, -EINVAL},                       //
        {ep, EPOLL_CTL_DEL, p.r, nullptr, -ENOENT},       // not registered
        {ep, EPOLL_CTL_MOD, p.r, &ev, -ENOENT},           //
        {ep, EPOLL_CTL_ADD, p.r, &ev, 0},                 //
        {ep, EPOLL_CTL_ADD, p.r, &ev, -EEXIST},           //
        {ep, EPOLL_CTL_MOD, p.r, &ev, 0},                 //
        {ep, EPOLL_CTL_ADD, other, &ev, 0},               // an instance in an instance
        {ep, EPOLL_CTL_DEL, p.r, bad, 0},                 // DEL never reads the record
        {ep, EPOLL_CTL_DEL, other, nullptr, 0},           //
        {ep, EPOLL_CTL_DEL, p.r, nullptr, -ENOENT},       //
    };
    for (const auto &r : rows) {
        long got = epoll_ctl(r.epfd, r.op, r.fd, r.ev);
        if (got != r.want) {
            print_num("row fd", r.fd);
            print_num("row op", r.op);
            print_num("got", got);
        }
        CHECK(got == r.want);
    }
    // The same file under two descriptors is two items.
    long r2 = dup(p.r);
    CHECK(add(ep, p.r, EPOLLIN) == 0 && add(ep, r2, EPOLLIN) == 0);
    CHECK(sys_write(p.w, "x", 1) == 1);
    epoll_event out[4] = {};
    CHECK(epoll_wait(ep, out, 4, 0) == 2);
    CHECK(out[0].data + out[1].data == (u64)(p.r + r2));
    return 0;
}

// epoll_wait's argument checks; a zero timeout never sleeps.
int test_wait_bounds()
{
    static epoll_event area[4];
    long ep = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && p.open());
    struct {
        long epfd;
        epoll_event *evs;
        int max;
        long want;
    } const rows[] = {
        {ep, area, 0, -EINVAL},
        {ep, area, -1, -EINVAL},
        {ep, area, kMaxEvents + 1, -EINVAL},
        // The area must lie in user space, mapped or not.
        {ep, reinterpret_cast<epoll_event *>(0xc0000000), 1, -EFAULT},
        {ep, reinterpret_cast<epoll_event *>(0xbffffff8), 1, -EFAULT},
        {99, area, 1, -EBADF},
        {p.r, area, 1, -EINVAL},
        // An empty instance with a zero timeout: nothing at once.
        {ep, area, 1, 0},
        {ep, area, kMaxEvents, 0},
    };
    for (const auto &r : rows)
        CHECK(epoll_wait(r.epfd, r.evs, r.max, 0) == r.want);
    // A bad argument fails before any wait.
    CHECK(epoll_wait(ep, area, 0, -1) == -EINVAL);
    // A timeout ends an empty wait.
    CHECK(epoll_wait(ep, area, 1, 30) == 0);
    return 0;
}

// Level reports until drained, edge once per new write, one-shot once
// until MOD, which re-arms it and reports at once what is waiting.
int test_trigger_modes()
{
    struct {
        unsigned mode;
        int reports_again; // a second wait without a new write
        int after_write;   // a wait after another write
    } const rows[] = {
        {0, 1, 1},
        {EPOLLET, 0, 1},
        {EPOLLONESHOT, 0, 0},
        {EPOLLONESHOT | EPOLLET, 0, 0},
    };
    for (const auto &r : rows) {
        long ep = epoll_create1(0);
        pipe_pair p;
        CHECK(ep >= 0 && p.open());
        CHECK(add(ep, p.r, EPOLLIN | r.mode) == 0);
        epoll_event out[2] = {};
        CHECK(epoll_wait(ep, out, 2, 0) == 0);
        CHECK(sys_write(p.w, "a", 1) == 1);
        CHECK(epoll_wait(ep, out, 2, 0) == 1);
        CHECK(out[0].events == EPOLLIN && out[0].data == (u64)p.r);
        CHECK(epoll_wait(ep, out, 2, 0) == r.reports_again);
        CHECK(sys_write(p.w, "b", 1) == 1);
        CHECK(epoll_wait(ep, out, 2, 0) == r.after_write);
        if (r.mode & EPOLLONESHOT) {
            // Disabled, not removed: MOD re-arms and queues it at once.
            CHECK(add(ep, p.r, EPOLLIN | r.mode) == -EEXIST);
            epoll_event ev = {EPOLLIN | r.mode, 77};
            CHECK(epoll_ctl(ep, EPOLL_CTL_MOD, p.r, &ev) == 0);
            CHECK(epoll_wait(ep, out, 2, 0) == 1 && out[0].data == 77);
            CHECK(epoll_wait(ep, out, 2, 0) == 0);
        }
        // Drained: even level-triggered has nothing left.
        char buf[4];
        CHECK(sys_read(p.r, buf, sizeof(buf)) == 2);
        CHECK(epoll_wait(ep, out, 2, 0) == 0);
        // A hung-up pipe reports HUP although only IN was asked for.
        sys_close(p.w);
        CHECK(epoll_wait(ep, out, 2, 0) == ((r.mode & EPOLLONESHOT) ? 0 : 1));
        if (!(r.mode & EPOLLONESHOT))
            CHECK(out[0].events == EPOLLHUP);
        sys_close(p.r);
        sys_close((int)ep);
    }
    return 0;
}

// The record area ends three records in: three come back, and the fourth
// ready item is the first reported next time.
int test_faulting_records()
{
    long ep = epoll_create1(0);
    CHECK(ep >= 0);
    pipe_pair p[4];
    for (auto &pp : p) {
        CHECK(pp.open());
        CHECK(add(ep, pp.r, EPOLLIN) == 0);
        CHECK(sys_write(pp.w, "x", 1) == 1);
    }
    auto *page = static_cast<char *>(sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    CHECK((unsigned long)page < 0xfffff000ul);
    CHECK(sys_munmap(page + 4096, 4096) == 0);
    auto *recs = reinterpret_cast<epoll_event *>(page + 4096 - 3 * sizeof(epoll_event));
    CHECK(epoll_wait(ep, recs, 4, 0) == 3);
    u64 seen = 0;
    for (int i = 0; i < 3; i++)
        seen |= 1ull << recs[i].data;
    epoll_event out[4] = {};
    CHECK(epoll_wait(ep, out, 1, 0) == 1);
    CHECK(!(seen >> out[0].data & 1) && out[0].events == EPOLLIN);
    // No record fits at all: the fault itself is the answer.
    CHECK(epoll_wait(ep, reinterpret_cast<epoll_event *>(page + 4096), 1, 0) == -EFAULT);
    CHECK(epoll_wait(ep, out, 4, 0) == 4);
    return 0;
}

// Closing one descriptor of a file keeps its item while another refers to
// the file; the last close removes it.  The item keeps its descriptor
// number (fdinfo) although that descriptor is closed.
int test_item_follows_file()
{
    long ep = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && p.open());
    long r2 = dup(p.r);
    CHECK(r2 >= 0 && add(ep, p.r, EPOLLIN) == 0);
    sys_close(p.r);
    CHECK(sys_write(p.w, "x", 1) == 1);
    epoll_event out[2] = {};
    CHECK(epoll_wait(ep, out, 2, 0) == 1 && out[0].data == (u64)p.r);
    char text[512], want[64] = "tfd: ", num[16];
    CHECK(fdinfo(ep, text, sizeof(text)) > 0);
    // "tfd: %8d": the number right-aligned in eight columns.
    utoa((unsigned long)p.r, num);
    size_t pad = 8 - strlen(num);
    memset(want + 5, ' ', pad);
    memcpy(want + 5 + pad, num, strlen(num) + 1);
    CHECK(find(text, want));
    // The file's last descriptor goes: so does the item.
    sys_close((int)r2);
    CHECK(fdinfo(ep, text, sizeof(text)) > 0);
    CHECK(!find(text, "tfd:"));
    CHECK(epoll_wait(ep, out, 2, 0) == 0);
    // The number is free for a new registration.
    pipe_pair q;
    CHECK(q.open());
    CHECK(add(ep, q.r, EPOLLIN) == 0);
    return 0;
}

// fdinfo gives each item's descriptor, stored mask and data: POLLERR and
// POLLHUP added, the wakeup bit only for a caller holding the capability.
// The caller registers in a child (one that gives up root must); the
// parent reads the child's fdinfo while the child waits.
int test_fdinfo_and_keep_awake()
{
    struct {
        unsigned ask;
        bool drop_cap;
        const char *line;
    } const rows[] = {
        {EPOLLIN, false, "tfd:        5 events:       19 data:                7\n"},
        {EPOLLIN | EPOLLET | EPOLLONESHOT, false, "tfd:        5 events: c0000019 data:                7\n"},
        {EPOLLIN | EPOLLWAKEUP, false, "tfd:        5 events: 20000019 data:                7\n"},
        {EPOLLIN | EPOLLWAKEUP, true, "tfd:        5 events:       19 data:                7\n"},
    };
    CHECK(proc_ready());
    for (const auto &r : rows) {
        pipe_pair ready;
        CHECK(ready.open());
        long pid = sys_fork();
        if (pid == 0) {
            if (r.drop_cap && sys(__NR_setresuid, 1000, 1000, 1000) != 0)
                sys_exit(2);
            pipe_pair p;
            if (!p.open() || dup2(p.r, 5) != 5)
                sys_exit(3);
            long ep = epoll_create1(0);
            if (ep < 0)
                sys_exit(3);
            epoll_event ev = {r.ask, 7};
            // MOD from the same caller treats the bit alike.
            long e1 = epoll_ctl(ep, EPOLL_CTL_ADD, 5, &ev), e2 = epoll_ctl(ep, EPOLL_CTL_MOD, 5, &ev);
            if (e1 != 0 || e2 != 0) {
                print_num("add", e1);
                print_num("mod", e2);
                sys_exit(4);
            }
            char c = (char)ep;
            sys_write(ready.w, &c, 1);
            // Until the parent has read the text.
            for (;;)
                sys_pause();
        }
        CHECK(pid > 0);
        char c = 0;
        pollfd pf = {ready.r, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1 || sys_read(ready.r, &c, 1) != 1) {
            sys_kill((int)pid, SIGKILL);
            print_num("registering child's status", reap(pid));
            return 1;
        }
        char path[64] = "/proc/", num[16], text[512];
        utoa((unsigned long)pid, num);
        memcpy(path + strlen(path), num, strlen(num) + 1);
        memcpy(path + strlen(path), "/fdinfo/", 9);
        utoa((unsigned long)c, num);
        memcpy(path + strlen(path), num, strlen(num) + 1);
        long n = read_file(path, text, sizeof(text));
        sys_kill((int)pid, SIGKILL);
        int st = reap(pid);
        if (!killed_by(st, SIGKILL))
            print_num("registering child's status", st);
        CHECK(killed_by(st, SIGKILL));
        CHECK(n > 0);
        const char *line = find(text, "tfd:");
        if (!line || !streq(line, r.line))
            print(text);
        CHECK(line && streq(line, r.line));
    }
    return 0;
}

// An instance cannot end up watching itself, directly or through others,
// and chains are at most five instances deep below the one added to.
int test_loops_and_depth()
{
    long a = epoll_create1(0), b = epoll_create1(0), c = epoll_create1(0);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    CHECK(add(a, a, EPOLLIN) == -EINVAL);
    CHECK(add(a, b, EPOLLIN) == 0);
    CHECK(add(b, a, EPOLLIN) == -ELOOP);
    CHECK(add(b, c, EPOLLIN) == 0);
    CHECK(add(c, a, EPOLLIN) == -ELOOP);
    // The refused ADDs left nothing behind.
    CHECK(epoll_ctl(b, EPOLL_CTL_DEL, a, nullptr) == -ENOENT);
    CHECK(epoll_ctl(c, EPOLL_CTL_DEL, a, nullptr) == -ENOENT);

    // X0 watches X1 ... X(n-1): ADD of X0 into a top instance.
    struct {
        int chain;
        long want;
    } const rows[] = {{5, 0}, {6, -ELOOP}};
    for (const auto &r : rows) {
        long x[6];
        for (int i = 0; i < r.chain; i++)
            CHECK((x[i] = epoll_create1(0)) >= 0);
        for (int i = r.chain - 1; i > 0; i--)
            CHECK(add(x[i - 1], x[i], EPOLLIN) == 0);
        long top = epoll_create1(0);
        CHECK(top >= 0);
        CHECK(add(top, x[0], EPOLLIN) == r.want);
        for (int i = 0; i < r.chain; i++)
            sys_close((int)x[i]);
        sys_close((int)top);
    }
    return 0;
}

// A pipe may sit in any number of unwatched instances, but at most 500
// wake-up paths may pass through one intermediate instance.
int test_wakeup_paths()
{
    rlimit lim = {2048, 2048};
    CHECK(sys(__NR_setrlimit, RLIMIT_NOFILE, L(&lim)) == 0);
    pipe_pair p;
    CHECK(p.open());
    for (int i = 0; i < 600; i++) {
        long e = epoll_create1(0);
        CHECK(e >= 0);
        CHECK(add(e, p.r, EPOLLIN) == 0);
    }
    pipe_pair q;
    CHECK(q.open());
    for (int i = 0; i < 501; i++) {
        long top = epoll_create1(0), e = epoll_create1(0);
        CHECK(top >= 0 && e >= 0);
        CHECK(add(top, e, EPOLLIN) == 0);
        long got = add(e, q.r, EPOLLIN);
        if (i < 500) {
            CHECK(got == 0);
        } else {
            CHECK(got == -EINVAL);
            // The same path made the other way round is refused alike.
            long e2 = epoll_create1(0), top2 = epoll_create1(0);
            CHECK(add(e2, q.r, EPOLLIN) == 0);
            CHECK(add(top2, e2, EPOLLIN) == -EINVAL);
        }
    }
    return 0;
}

// fs.epoll.max_user_watches caps one user's items over all instances.
int test_watch_limit()
{
    char text[32];
    CHECK(read_file("/proc/sys/fs/epoll/max_user_watches", text, sizeof(text)) > 0);
    CHECK(text[0] >= '1' && text[0] <= '9');
    long ctl = sys_open("/proc/sys/fs/epoll/max_user_watches", O_WRONLY);
    CHECK(ctl >= 0);
    CHECK(sys_write((int)ctl, "2\n", 2) == 2);
    long ep1 = epoll_create1(0), ep2 = epoll_create1(0);
    pipe_pair p;
    CHECK(ep1 >= 0 && ep2 >= 0 && p.open());
    long r1 = add(ep1, p.r, EPOLLIN), r2 = add(ep2, p.r, EPOLLIN), r3 = add(ep2, p.w, EPOLLOUT);
    // A removed item gives its watch back.
    long r4 = epoll_ctl(ep1, EPOLL_CTL_DEL, p.r, nullptr), r5 = add(ep2, p.w, EPOLLOUT);
    sys_write((int)ctl, text, strlen(text));
    sys_close((int)ctl);
    CHECK(r1 == 0 && r2 == 0 && r3 == -ENOSPC && r4 == 0 && r5 == 0);
    return 0;
}

int got_signal;
void on_usr1(int) { got_signal++; }

// epoll_pwait swaps the blocked mask for the wait: a pending signal the
// wait's mask lets through ends it with -EINTR, its handler runs, and the
// old mask is back afterwards.
int test_pwait_mask()
{
    long ep = epoll_create1(0);
    CHECK(ep >= 0);
    epoll_event out[1];
    sigset_t none = {}, usr1 = sigset_of(SIGUSR1), now = {};
    CHECK(epoll_pwait(ep, out, 1, 0, &none, 7) == -EINVAL);
    CHECK(epoll_pwait(ep, out, 1, 0, &none, 16) == -EINVAL);
    CHECK(epoll_pwait(ep, out, 1, 0, reinterpret_cast<sigset_t *>(0xc0000000)) == -EFAULT);
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, 0) == 0);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr1, nullptr) == 0);
    CHECK(sys_kill((int)sys_getpid(), SIGUSR1) == 0);
    // Blocked by the wait's mask too: a plain time-out.
    CHECK(epoll_pwait(ep, out, 1, 20, &usr1) == 0 && got_signal == 0);
    CHECK(epoll_pwait(ep, out, 1, -1, &none) == -EINTR);
    CHECK(got_signal == 1);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigset_has(now, SIGUSR1));
    // Without a mask it is epoll_wait.
    CHECK(epoll_pwait(ep, out, 1, 0, nullptr, 7) == 0);
    return 0;
}

// An instance is itself pollable: poll() and another instance see it
// readable while it has a ready item, and a write wakes their sleep.
int test_polled_instance()
{
    long ep = epoll_create1(0), outer = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && outer >= 0 && p.open());
    CHECK(add(ep, p.r, EPOLLIN) == 0);
    CHECK(add(outer, ep, EPOLLIN) == 0);
    pollfd pf = {(int)ep, POLLIN | POLLOUT, -1};
    CHECK(poll(&pf, 1, 0) == 0 && pf.revents == 0);
    epoll_event out[2] = {};
    CHECK(epoll_wait(outer, out, 2, 0) == 0);

    long pid = spawn(write_later, p.w);
    CHECK(poll(&pf, 1, 5000) == 1 && pf.revents == POLLIN);
    CHECK(exited_with(reap(pid), 0));
    CHECK(epoll_wait(outer, out, 2, 0) == 1 && out[0].events == EPOLLIN && out[0].data == (u64)ep);
    char buf[4];
    CHECK(sys_read(p.r, buf, sizeof(buf)) == 1);
    // Drained: the stale ready item is found not ready and dropped.
    CHECK(poll(&pf, 1, 0) == 0);
    CHECK(epoll_wait(outer, out, 2, 0) == 0);

    // The outer instance sleeps until the inner one becomes ready.
    pid = spawn(write_later, p.w);
    CHECK(epoll_wait(outer, out, 2, 5000) == 1 && out[0].data == (u64)ep);
    CHECK(exited_with(reap(pid), 0));
    CHECK(epoll_wait(ep, out, 2, 0) == 1 && out[0].data == (u64)p.r);
    return 0;
}

long g_ep = -1;

// Waits once on the shared instance: exit code 10 + records seen.
int wait_once(long)
{
    epoll_event out[2];
    long n = epoll_wait(g_ep, out, 2, 1500);
    return n < 0 ? 1 : 10 + (int)n;
}

// Two processes sleep on one instance; one event-counter write wakes
// exactly one of them.
int test_two_waiters()
{
    g_ep = epoll_create1(0);
    long efd = sys(__NR_eventfd2, 0, EFD_NONBLOCK);
    CHECK(g_ep >= 0 && efd >= 0);
    CHECK(add(g_ep, efd, EPOLLIN | EPOLLET) == 0);
    long a = spawn(wait_once), b = spawn(wait_once);
    CHECK(a > 0 && b > 0);
    sleep_ms(100);
    u64 one = 1;
    CHECK(sys_write((int)efd, &one, 8) == 8);
    int sa = reap(a), sb = reap(b);
    CHECK(exited(sa) && exited(sb));
    CHECK(exit_code(sa) + exit_code(sb) == 21);
    sys_close((int)efd);
    sys_close((int)g_ep);
    return 0;
}

// Every kind of event descriptor as a level-triggered target: not ready,
// ready once its event happens, not ready again once it is consumed.
struct event_target {
    long fd;
    bool (*make_ready)(event_target &);
    bool (*consume)(event_target &);
    long aux; // a second descriptor some kinds need
};

char target_buf[512];

bool read_some(event_target &t) { return sys_read((int)t.fd, target_buf, sizeof(target_buf)) > 0; }

bool counter_ready(event_target &t)
{
    u64 one = 1;
    return sys_write((int)t.fd, &one, 8) == 8;
}

bool timer_ready(event_target &t)
{
    long spec[4] = {0, 0, 0, 1000000}; // one shot, 1 ms from now
    if (sys(__NR_timerfd_settime, t.fd, 0, L(spec), 0) != 0)
        return false;
    sleep_ms(20);
    return true;
}

bool signal_ready(event_target &) { return sys_kill((int)sys_getpid(), SIGUSR2) == 0; }

bool create_ready(event_target &)
{
    long f = sys_open("/tmp/epoll_target", O_CREAT | O_WRONLY, 0644);
    if (f < 0)
        return false;
    sys_close((int)f);
    return sys_unlink("/tmp/epoll_target") == 0;
}

bool fanotify_ready(event_target &)
{
    long f = sys_open("/tmp/epoll_fan", O_RDONLY);
    if (f < 0)
        return false;
    sys_close((int)f);
    return true;
}

bool fanotify_consume(event_target &t)
{
    long n = sys_read((int)t.fd, target_buf, sizeof(target_buf));
    // Each record carries an open descriptor of the file: close them.
    for (long at = 0; at + 24 <= n;) {
        fanotify_event_metadata m;
        memcpy(&m, target_buf + at, sizeof(m));
        if (m.fd >= 0)
            sys_close(m.fd);
        if (m.event_len < 24)
            return false;
        at += m.event_len;
    }
    return n > 0;
}

bool pipe_ready(event_target &t) { return sys_write((int)t.aux, "x", 1) == 1; }

int test_event_descriptor_targets()
{
    sigset_t usr2 = sigset_of(SIGUSR2);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0);
    long fan_file = sys_open("/tmp/epoll_fan", O_CREAT | O_WRONLY, 0644);
    CHECK(fan_file >= 0);
    sys_close((int)fan_file);

    event_target targets[6] = {
        {sys(__NR_eventfd2, 0, EFD_NONBLOCK), counter_ready, read_some, -1},
        {sys(__NR_timerfd_create, 1 /* CLOCK_MONOTONIC */, TFD_NONBLOCK), timer_ready, read_some, -1},
        {sys(__NR_signalfd4, -1, L(&usr2), 8, O_NONBLOCK), signal_ready, read_some, -1},
        {sys(__NR_inotify_init1, IN_NONBLOCK), create_ready, read_some, -1},
        {sys(__NR_fanotify_init, FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY), fanotify_ready,
         fanotify_consume, -1},
        {epoll_create1(0), pipe_ready, nullptr, -1},
    };
    CHECK(sys(__NR_inotify_add_watch, targets[3].fd, L("/tmp"), IN_CREATE) > 0);
    CHECK(sys(__NR_fanotify_mark, targets[4].fd, FAN_MARK_ADD, FAN_OPEN, 0, AT_FDCWD, L("/tmp/epoll_fan")) == 0);
    pipe_pair inner;
    CHECK(inner.open() && add(targets[5].fd, inner.r, EPOLLIN) == 0);
    targets[5].aux = inner.w;

    for (event_target &t : targets) {
        CHECK(t.fd >= 0);
        long ep = epoll_create1(0);
        CHECK(ep >= 0 && add(ep, t.fd, EPOLLIN) == 0);
        epoll_event out[2];
        CHECK(epoll_wait(ep, out, 2, 0) == 0);
        CHECK(t.make_ready(t));
        CHECK(epoll_wait(ep, out, 2, 1000) == 1 && out[0].data == (u64)t.fd && (out[0].events & EPOLLIN));
        // Level-triggered: still ready until it is consumed.
        CHECK(epoll_wait(ep, out, 2, 0) == 1);
        if (t.consume)
            CHECK(t.consume(t));
        else
            CHECK(sys_read(inner.r, target_buf, 1) == 1);
        CHECK(epoll_wait(ep, out, 2, 0) == 0);
        sys_close((int)ep);
        sys_close((int)t.fd);
    }
    sys_close(inner.r);
    sys_close(inner.w);
    sys_unlink("/tmp/epoll_fan");
    CHECK(sys_rt_sigprocmask(SIG_UNBLOCK, &usr2, nullptr) == 0);
    return 0;
}

// A terminal as a target: writable at once, readable when its input comes.
int test_tty_target()
{
    long line = open_serial_line(true, true);
    CHECK(line >= 0);
    long ep = epoll_create1(0);
    CHECK(ep >= 0);
    CHECK(add(ep, line, EPOLLIN | EPOLLOUT | EPOLLET) == 0);
    epoll_event out[2] = {};
    CHECK(epoll_wait(ep, out, 2, 0) == 1 && out[0].events == EPOLLOUT);
    CHECK(epoll_wait(ep, out, 2, 0) == 0);
    CHECK(add(ep, line, EPOLLIN, EPOLL_CTL_MOD) == 0);
    long pid = spawn(write_later, line);
    CHECK(epoll_wait(ep, out, 2, 5000) == 1 && out[0].events == EPOLLIN && out[0].data == (u64)line);
    CHECK(exited_with(reap(pid), 0));
    char c;
    CHECK(sys_read((int)line, &c, 1) == 1 && c == 'x');
    CHECK(epoll_wait(ep, out, 2, 0) == 0);
    return 0;
}

// Sends SIGUSR1 to process `pid` after a pause.
int signal_later(long pid)
{
    sleep_ms(50);
    return sys_kill((int)pid, SIGUSR1) == 0 ? 0 : 1;
}

// A sleeping wait ends with -EINTR on a handled signal, even with
// SA_RESTART, and a write from another process ends it with the record.
int test_sleeping_wait()
{
    long ep = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && p.open());
    CHECK(add(ep, p.r, EPOLLIN) == 0);
    CHECK(set_handler(SIGUSR1, (void *)on_usr1, SA_RESTART) == 0);
    epoll_event out[2] = {};
    long pid = spawn(signal_later, sys_getpid());
    CHECK(epoll_wait(ep, out, 2, -1) == -EINTR && got_signal == 1);
    CHECK(exited_with(reap(pid), 0));
    pid = spawn(write_later, p.w);
    CHECK(epoll_wait(ep, out, 2, -1) == 1 && out[0].events == EPOLLIN);
    CHECK(exited_with(reap(pid), 0));
    return 0;
}

// An exclusive registration: only at ADD, never of a nested instance and
// with no bits outside the allowed set, and fixed once made.  A refused
// ADD leaves nothing behind, so the plain ADD of the same pair that
// follows works (a kernel that stored the bit answered it with -EEXIST).
int test_exclusive_items()
{
    long ep = epoll_create1(0), other = epoll_create1(0);
    pipe_pair p;
    CHECK(ep >= 0 && other >= 0 && p.open());
    epoll_event excl = {EPOLLEXCLUSIVE | EPOLLIN, 0}, plain = {EPOLLIN, 0};
    epoll_event excl_oneshot = {EPOLLEXCLUSIVE | EPOLLIN | EPOLLONESHOT, 0};
    epoll_event excl_only = {EPOLLEXCLUSIVE, 0};
    struct {
        int op;
        long fd;
        const epoll_event *ev;
        long want;
    } const rows[] = {
        {EPOLL_CTL_ADD, other, &excl, -EINVAL},        // a nested instance
        {EPOLL_CTL_ADD, other, &plain, 0},             // nothing was left of it
        {EPOLL_CTL_ADD, p.r, &excl_oneshot, -EINVAL},  // a bit outside the set
        {EPOLL_CTL_MOD, other, &excl, -EINVAL},        // never at MOD
        {EPOLL_CTL_ADD, p.r, &excl_only, 0},           //
        {EPOLL_CTL_MOD, p.r, &plain, -EINVAL},         // fixed once made
        {EPOLL_CTL_DEL, p.r, nullptr, 0},              //
        {EPOLL_CTL_ADD, p.r, &excl, 0},                //
    };
    for (const auto &r : rows) {
        long got = epoll_ctl(ep, r.op, r.fd, r.ev);
        if (got != r.want) {
            print_num("row fd", r.fd);
            print_num("row op", r.op);
            print_num("got", got);
            return 1;
        }
    }
    // The exclusive item still reports its events.
    CHECK(sys_write(p.w, "x", 1) == 1);
    epoll_event out[2] = {};
    CHECK(epoll_wait(ep, out, 2, 0) == 1 && out[0].events == EPOLLIN);
    return 0;
}

} // namespace

CASES({"create", test_create}, {"ctl_errors", test_ctl_errors}, {"wait_bounds", test_wait_bounds},
      {"trigger_modes", test_trigger_modes}, {"faulting_records", test_faulting_records},
      {"item_follows_file", test_item_follows_file}, {"fdinfo_and_keep_awake", test_fdinfo_and_keep_awake},
      {"loops_and_depth", test_loops_and_depth}, {"wakeup_paths", test_wakeup_paths},
      {"watch_limit", test_watch_limit}, {"pwait_mask", test_pwait_mask},
      {"polled_instance", test_polled_instance}, {"two_waiters", test_two_waiters},
      {"tty_target", test_tty_target}, {"sleeping_wait", test_sleeping_wait},
      {"event_descriptor_targets", test_event_descriptor_targets}, {"exclusive_items", test_exclusive_items})
