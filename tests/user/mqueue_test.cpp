// POSIX message queues through the raw calls 277-282 and the mqueue
// filesystem: ordering, limits, timeouts, hand-over, notification, the
// queue files and poll.  Queues are shared by the whole IPC namespace, so
// every case removes the names it made.
#include "runtime/ulib.h"
#include <uapi/tovix/mqueue.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sigevent.h>

namespace {

constexpr int CLOCK_REALTIME_ID = 0;

long mq_open(const char *name, int oflag, int mode = 0, const mq_attr *attr = nullptr)
{
    return sys(__NR_mq_open, L(name), oflag, mode, L(attr));
}
long mq_unlink(const char *name) { return sys(__NR_mq_unlink, L(name)); }
long mq_send(int fd, const void *buf, size_t len, unsigned prio, const timespec *abs = nullptr)
{
    return sys(__NR_mq_timedsend, fd, L(buf), (long)len, (long)prio, L(abs));
}
long mq_receive(int fd, void *buf, size_t len, unsigned *prio = nullptr, const timespec *abs = nullptr)
{
    return sys(__NR_mq_timedreceive, fd, L(buf), (long)len, L(prio), L(abs));
}
long mq_notify(int fd, const sigevent *ev) { return sys(__NR_mq_notify, fd, L(ev)); }
long mq_getsetattr(int fd, const mq_attr *set, mq_attr *old) { return sys(__NR_mq_getsetattr, fd, L(set), L(old)); }

mq_attr attr_of(long maxmsg, long msgsize)
{
    mq_attr a = {};
    a.mq_maxmsg = maxmsg;
    a.mq_msgsize = msgsize;
    return a;
}

// A fresh queue of that name (any leftover is removed first).
long make_queue(const char *name, long maxmsg = 4, long msgsize = 16, int extra = 0)
{
    mq_unlink(name);
    mq_attr a = attr_of(maxmsg, msgsize);
    return mq_open(name, O_CREAT | O_EXCL | O_RDWR | extra, 0600, &a);
}

long curmsgs(int fd)
{
    mq_attr a = {};
    if (mq_getsetattr(fd, nullptr, &a) != 0)
        return -1;
    return a.mq_curmsgs;
}

timespec now_rt()
{
    timespec t = {};
    sys(__NR_clock_gettime, CLOCK_REALTIME_ID, L(&t));
    return t;
}
timespec plus_ms(timespec t, long ms)
{
    t.tv_nsec += (ms % 1000) * 1000000;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}
bool not_before(timespec a, timespec b) { return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec); }

sigevent signal_event(int signo, int value)
{
    sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = signo;
    ev.sigev_value.sival_int = value;
    return ev;
}

// What the SA_SIGINFO handler saw.
volatile int got_count;
siginfo_t got_info;
void on_signal(int, siginfo_t *info, void *)
{
    got_count = got_count + 1;
    memcpy(&got_info, info, sizeof(got_info));
}
void on_signal_plain(int) {}

// Waits until the task is asleep (state S in /proc/PID/stat), so that it
// really is the sleeper a hand-over must find.
bool wait_sleeping(long pid)
{
    char path[40] = "/proc/", num[16], buf[256];
    utoa((unsigned long)pid, num);
    memcpy(path + 6, num, strlen(num));
    memcpy(path + 6 + strlen(num), "/stat", 6);
    for (int i = 0; i < 2000; i++) {
        if (read_file(path, buf, sizeof(buf)) > 0) {
            const char *p = buf;
            while (*p && *p != ')')
                p++;
            if (p[0] == ')' && p[2] == 'S')
                return true;
        }
        sleep_ms(5);
    }
    return false;
}

// ---- ordering and limits

int mq_priority_order()
{
    long fd = make_queue("prio");
    CHECK(fd >= 0);
    CHECK(mq_send(fd, "a", 1, 5) == 0);
    CHECK(mq_send(fd, "b", 1, 9) == 0);
    CHECK(mq_send(fd, "c", 1, 5) == 0);
    static const struct {
        char text;
        unsigned prio;
    } want[] = {{'b', 9}, {'a', 5}, {'c', 5}};
    for (auto &w : want) {
        char buf[16] = {};
        unsigned prio = 77;
        CHECK(mq_receive(fd, buf, sizeof(buf), &prio) == 1);
        CHECK(buf[0] == w.text && prio == w.prio);
    }
    CHECK(curmsgs(fd) == 0);
    CHECK(mq_unlink("prio") == 0);
    return 0;
}

int mq_size_and_priority_limits()
{
    long fd = make_queue("lim", 4, 16);
    CHECK(fd >= 0);
    char buf[32] = {};
    CHECK(mq_send(fd, "x", 1, 0) == 0);
    // The buffer must hold the largest message, whatever is queued.
    CHECK(mq_receive(fd, buf, 15) == -EMSGSIZE);
    CHECK(curmsgs(fd) == 1);
    CHECK(mq_send(fd, buf, 17, 0) == -EMSGSIZE);
    CHECK(mq_send(fd, buf, 16, 0) == 0);
    CHECK(mq_send(fd, "p", 1, 32768) == -EINVAL);
    CHECK(mq_send(fd, "p", 1, 32767) == 0);
    unsigned prio = 0;
    CHECK(mq_receive(fd, buf, 16, &prio) == 1 && prio == 32767);
    CHECK(mq_unlink("lim") == 0);
    return 0;
}

int mq_nonblock_and_timeouts()
{
    long fd = make_queue("tmo", 1, 16, O_NONBLOCK);
    CHECK(fd >= 0);
    char buf[16];
    CHECK(mq_receive(fd, buf, 16) == -EAGAIN);
    CHECK(mq_send(fd, "1", 1, 0) == 0);
    CHECK(mq_send(fd, "2", 1, 0) == -EAGAIN);

    mq_attr blocking = {};
    CHECK(mq_getsetattr(fd, &blocking, nullptr) == 0);
    const timespec past = {1, 0};
    CHECK(mq_send(fd, "2", 1, 0, &past) == -ETIMEDOUT);
    CHECK(mq_receive(fd, buf, 16) == 1);
    CHECK(mq_receive(fd, buf, 16, nullptr, &past) == -ETIMEDOUT);

    static const timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
    for (auto &b : bad)
        CHECK(mq_receive(fd, buf, 16, nullptr, &b) == -EINVAL);
    CHECK(mq_receive(fd, buf, 16, nullptr, (const timespec *)1) == -EFAULT);

    // A relative 50 ms turned absolute on the realtime clock: never early.
    timespec deadline = plus_ms(now_rt(), 50);
    CHECK(mq_receive(fd, buf, 16, nullptr, &deadline) == -ETIMEDOUT);
    CHECK(not_before(now_rt(), deadline));
    CHECK(mq_unlink("tmo") == 0);
    return 0;
}

// ---- mq_open

int mq_open_rules()
{
    long fd = make_queue("opn");
    CHECK(fd >= 0);
    CHECK(sys(__NR_fcntl, fd, F_GETFD) == 1); // close-on-exec always

    mq_attr zero_max = attr_of(0, 16), zero_size = attr_of(4, 0), neg = attr_of(-1, 16);
    static const struct {
        const char *name;
        int oflag;
        const mq_attr *attr;
        long want;
    } rows[] = {
        {"opn", O_CREAT | O_EXCL | O_RDWR, nullptr, -EEXIST},
        {"opn-none", O_RDWR, nullptr, -ENOENT},
        {"opn", O_RDWR | O_WRONLY, nullptr, -EINVAL},
        {"opn-a", O_CREAT | O_RDWR, &zero_max, -EINVAL},
        {"opn-b", O_CREAT | O_RDWR, &zero_size, -EINVAL},
        {"opn-c", O_CREAT | O_RDWR, &neg, -EINVAL},
        {"", O_CREAT | O_RDWR, nullptr, -ENOENT},
    };
    for (auto &r : rows)
        CHECK(mq_open(r.name, r.oflag, 0600, r.attr) == r.want);
    CHECK(mq_open("opn", O_CREAT | O_RDWR, 0600, (const mq_attr *)1) == -EFAULT);
    CHECK(mq_unlink("opn-none") == -ENOENT);

    // The direction of each descriptor is enforced.
    long ro = mq_open("opn", O_RDONLY), wo = mq_open("opn", O_WRONLY);
    CHECK(ro >= 0 && wo >= 0);
    char buf[16];
    CHECK(mq_send(ro, "x", 1, 0) == -EBADF);
    CHECK(mq_receive(wo, buf, 16) == -EBADF);
    CHECK(mq_send(wo, "x", 1, 0) == 0);
    CHECK(mq_receive(ro, buf, 16) == 1);
    // An existing open with O_CREAT ignores the attributes.
    long again = mq_open("opn", O_CREAT | O_RDWR, 0600, &zero_max);
    CHECK(again >= 0);
    int p[2];
    CHECK(sys(__NR_pipe, L(p)) == 0);
    CHECK(mq_send(p[1], "x", 1, 0) == -EBADF);
    CHECK(mq_getsetattr(p[0], nullptr, nullptr) == -EBADF);
    CHECK(mq_notify(p[0], nullptr) == -EBADF);
    CHECK(mq_unlink("opn") == 0);
    return 0;
}

int unprivileged_checks(long)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 10;
    static const struct {
        long maxmsg, msgsize, want;
    } rows[] = {{11, 16, -EINVAL}, {10, 8193, -EINVAL}, {10, 8192, 0}};
    int line = 20;
    for (auto &r : rows) {
        mq_attr a = attr_of(r.maxmsg, r.msgsize);
        long fd = mq_open("unpriv-own", O_CREAT | O_EXCL | O_RDWR, 0600, &a);
        if (r.want ? fd != r.want : fd < 0)
            return line;
        line++;
        mq_unlink("unpriv-own");
    }
    if (mq_open("unpriv-root", O_RDONLY) != -EACCES)
        return 30;
    // The directory is sticky: only the owner removes a name.
    if (mq_unlink("unpriv-root") != -EPERM)
        return 31;
    return 0;
}

int mq_unprivileged_limits()
{
    // CAP_SYS_RESOURCE lifts the namespace's limits to the hard ceilings.
    long fd = make_queue("unpriv-root", 11, 16);
    CHECK(fd >= 0);
    mq_attr big = attr_of(65537, 1);
    CHECK(mq_open("unpriv-big", O_CREAT | O_RDWR, 0600, &big) == -EINVAL);
    int st = reap(spawn(unprivileged_checks));
    CHECK(exited_with(st, 0));
    CHECK(mq_unlink("unpriv-root") == 0);
    return 0;
}

constexpr int QUEUES_MAX = 256;

void count_name(char *buf, int i)
{
    char num[16];
    memcpy(buf, "cnt", 3);
    utoa((unsigned long)i, num);
    memcpy(buf + 3, num, strlen(num) + 1);
}

int fill_as_user(long)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 10;
    mq_attr a = attr_of(1, 1);
    char name[16];
    for (int i = 0; i < QUEUES_MAX; i++) {
        count_name(name, i);
        long fd = mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &a);
        if (fd < 0)
            return 11;
        sys_close((int)fd);
    }
    count_name(name, QUEUES_MAX);
    return mq_open(name, O_CREAT | O_EXCL | O_RDWR, 0600, &a) == -ENOSPC ? 0 : 12;
}

int mq_queue_count_limit()
{
    int st = reap(spawn(fill_as_user));
    // The privileged creator may go past the count.
    mq_attr a = attr_of(1, 1);
    long extra = mq_open("cnt-root", O_CREAT | O_EXCL | O_RDWR, 0600, &a);
    char name[16];
    for (int i = 0; i <= QUEUES_MAX; i++) {
        count_name(name, i);
        mq_unlink(name);
    }
    mq_unlink("cnt-root");
    CHECK(exited_with(st, 0));
    CHECK(extra >= 0);
    // Removing them gave the count back.
    // Removing them (and closing the last one still open) gave the count back.
    CHECK(sys_close((int)extra) == 0);
    CHECK(exited_with(reap(spawn(fill_as_user)), 0));
    for (int i = 0; i <= QUEUES_MAX; i++) {
        count_name(name, i);
        mq_unlink(name);
    }
    return 0;
}

// ---- attributes

int mq_getsetattr_flags()
{
    long fd = make_queue("attr", 4, 16);
    CHECK(fd >= 0);
    long other = mq_open("attr", O_RDWR);
    CHECK(other >= 0);
    CHECK(mq_send(fd, "x", 1, 0) == 0);

    mq_attr old = {};
    CHECK(mq_getsetattr(fd, nullptr, &old) == 0);
    CHECK(old.mq_flags == 0 && old.mq_maxmsg == 4 && old.mq_msgsize == 16 && old.mq_curmsgs == 1);

    mq_attr set = attr_of(99, 99);
    set.mq_flags = O_NONBLOCK;
    CHECK(mq_getsetattr(fd, &set, &old) == 0);
    CHECK(old.mq_flags == 0);
    CHECK(mq_getsetattr(fd, nullptr, &old) == 0);
    CHECK(old.mq_flags == O_NONBLOCK && old.mq_maxmsg == 4 && old.mq_msgsize == 16);
    // Only this open file became non-blocking.
    CHECK(mq_getsetattr(other, nullptr, &old) == 0 && old.mq_flags == 0);

    static const long bad_flags[] = {O_NONBLOCK | O_APPEND, O_RDWR, O_CREAT};
    for (long f : bad_flags) {
        set.mq_flags = f;
        CHECK(mq_getsetattr(fd, &set, nullptr) == -EINVAL);
    }
    CHECK(mq_getsetattr(fd, nullptr, &old) == 0 && old.mq_flags == O_NONBLOCK);
    CHECK(mq_getsetattr(fd, (const mq_attr *)1, nullptr) == -EFAULT);
    CHECK(mq_getsetattr(fd, nullptr, (mq_attr *)1) == -EFAULT);
    char buf[16];
    CHECK(mq_receive(fd, buf, 16) == 1);
    CHECK(mq_receive(fd, buf, 16) == -EAGAIN);
    CHECK(mq_unlink("attr") == 0);
    return 0;
}

// ---- notification

int send_one(long fd)
{
    long own = mq_open("note", O_WRONLY);
    (void)fd;
    return own >= 0 && mq_send(own, "n", 1, 0) == 0 ? 0 : 1;
}

int mq_notify_signal()
{
    CHECK(set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO | SA_RESTART) == 0);
    long fd = make_queue("note", 4, 16);
    CHECK(fd >= 0);
    sigevent ev = signal_event(SIGUSR1, 0x1234);
    CHECK(mq_notify(fd, &ev) == 0);

    long child = spawn(send_one, fd);
    CHECK(exited_with(reap(child), 0));
    CHECK(got_count == 1);
    CHECK(got_info.si_signo == SIGUSR1 && got_info.si_code == SI_MESGQ);
    CHECK(got_info._sifields._rt._pid == child);
    CHECK(got_info._sifields._rt._uid == 0);
    CHECK(got_info._sifields._rt._sigval.sival_int == 0x1234);

    // One shot: empty again and refilled, nothing more arrives.
    char buf[16];
    CHECK(mq_receive(fd, buf, 16) == 1);
    CHECK(exited_with(reap(spawn(send_one, fd)), 0));
    CHECK(got_count == 1);
    // The slot is free for a new registration.
    CHECK(mq_receive(fd, buf, 16) == 1);
    CHECK(mq_notify(fd, &ev) == 0);
    CHECK(mq_send(fd, "m", 1, 0) == 0);
    CHECK(got_count == 2);

    static const struct {
        int notify, signo;
    } bad[] = {{3, SIGUSR1}, {-1, SIGUSR1}, {SIGEV_SIGNAL, 65}, {SIGEV_SIGNAL, -1}};
    for (auto &b : bad) {
        sigevent e = signal_event(b.signo, 0);
        e.sigev_notify = b.notify;
        CHECK(mq_notify(fd, &e) == -EINVAL);
    }
    CHECK(mq_notify(fd, (const sigevent *)1) == -EFAULT);
    CHECK(mq_unlink("note") == 0);
    return 0;
}

int register_other(long expect)
{
    long fd = mq_open("busy", O_RDWR);
    sigevent ev = {};
    ev.sigev_notify = SIGEV_NONE;
    if (fd < 0)
        return 10;
    // Not the registrant: removing does nothing.
    if (mq_notify(fd, nullptr) != 0)
        return 11;
    return mq_notify(fd, &ev) == expect ? 0 : 12;
}

// The queue file's NOTIFY_PID field.
long notify_pid_of(const char *path)
{
    char buf[128];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return -1;
    const char *p = buf;
    while (*p && !starts_with(p, "NOTIFY_PID:"))
        p++;
    if (!*p)
        return -1;
    p += 11;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// Read by another process: closing a descriptor of the queue, even one
// opened to read its file, drops the closer's own registration.
const char *registrant_path;
int registrant_matches(long pid) { return notify_pid_of(registrant_path) == pid ? 0 : 1; }
bool registrant_is(const char *path, long pid)
{
    registrant_path = path;
    return exited_with(reap(spawn(registrant_matches, pid)), 0);
}

bool mount_mqueue()
{
    sys_mkdir("/dev/mqueue", 0755);
    long r = sys(__NR_mount, L("none"), L("/dev/mqueue"), L("mqueue"), 0, 0);
    return r == 0 || r == -EBUSY;
}

int mq_notify_busy_and_close()
{
    CHECK(mount_mqueue());
    long fd = make_queue("busy", 4, 16);
    CHECK(fd >= 0);
    sigevent ev = signal_event(SIGUSR2, 0);
    CHECK(mq_notify(fd, &ev) == 0);
    CHECK(exited_with(reap(spawn(register_other, -EBUSY)), 0));
    CHECK(registrant_is("/dev/mqueue/busy", sys_getpid()));

    // Closing any descriptor of the queue drops our registration.
    long second = mq_open("busy", O_RDONLY);
    CHECK(second >= 0);
    CHECK(sys_close((int)second) == 0);
    CHECK(registrant_is("/dev/mqueue/busy", 0));
    CHECK(exited_with(reap(spawn(register_other, 0)), 0));
    // The other process's exit closed its descriptor and its registration.
    CHECK(registrant_is("/dev/mqueue/busy", 0));
    // Reading the file through our own descriptor is a close too.
    CHECK(mq_notify(fd, &ev) == 0);
    CHECK(notify_pid_of("/dev/mqueue/busy") == sys_getpid());
    CHECK(registrant_is("/dev/mqueue/busy", 0));
    CHECK(mq_unlink("busy") == 0);
    return 0;
}

int receive_one(long fd)
{
    char buf[16] = {};
    timespec limit = plus_ms(now_rt(), 8000);
    return mq_receive((int)fd, buf, 16, nullptr, &limit) == 2 && buf[0] == 'h' && buf[1] == 'o' ? 0 : 1;
}

int mq_handover_no_notify()
{
    CHECK(proc_ready());
    CHECK(mount_mqueue());
    CHECK(set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO | SA_RESTART) == 0);
    long fd = make_queue("hand", 4, 16);
    CHECK(fd >= 0);
    sigevent ev = signal_event(SIGUSR1, 7);
    CHECK(mq_notify(fd, &ev) == 0);

    long child = spawn(receive_one, fd);
    CHECK(wait_sleeping(child));
    CHECK(mq_send(fd, "ho", 2, 0) == 0);
    CHECK(exited_with(reap(child), 0));
    // The message never sat in the queue: nobody was told, and the
    // registration is still ours.
    CHECK(got_count == 0);
    CHECK(curmsgs(fd) == 0);
    CHECK(registrant_is("/dev/mqueue/hand", sys_getpid()));
    CHECK(mq_send(fd, "q", 1, 0) == 0);
    CHECK(got_count == 1);
    CHECK(mq_unlink("hand") == 0);
    return 0;
}

int send_second(long)
{
    long fd = mq_open("full", O_WRONLY);
    return fd >= 0 && mq_send(fd, "x2", 2, 0) == 0 ? 0 : 1;
}

int mq_blocked_sender_and_signal()
{
    CHECK(proc_ready());
    long fd = make_queue("full", 1, 16);
    CHECK(fd >= 0);
    CHECK(mq_send(fd, "x1", 2, 0) == 0);
    long child = spawn(send_second);
    CHECK(wait_sleeping(child));
    // Taking the first message lets the sleeping sender's one in.
    char buf[16] = {};
    CHECK(mq_receive(fd, buf, 16) == 2 && buf[1] == '1');
    CHECK(exited_with(reap(child), 0));
    CHECK(curmsgs(fd) == 1);
    CHECK(mq_receive(fd, buf, 16) == 2 && buf[1] == '2');

    // A handled signal without SA_RESTART ends a blocked receive.
    CHECK(set_handler(SIGALRM, (void *)on_signal_plain, 0) == 0);
    sys_alarm(1);
    CHECK(mq_receive(fd, buf, 16) == -EINTR);
    CHECK(mq_unlink("full") == 0);
    return 0;
}

int mq_notify_thread_refused()
{
    long fd = make_queue("thr", 4, 16);
    CHECK(fd >= 0);
    int p[2];
    CHECK(sys(__NR_pipe, L(p)) == 0);
    char cookie[NOTIFY_COOKIE_LEN] = {};
    sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_value.sival_ptr = cookie;

    static const struct {
        int which; // 0 a pipe, 1 a closed descriptor, 2 a bad cookie
        long want;
    } rows[] = {{0, -ENOTSOCK}, {1, -EBADF}, {2, -EFAULT}};
    for (auto &r : rows) {
        ev.sigev_signo = r.which == 1 ? 900 : p[0];
        ev.sigev_value.sival_ptr = r.which == 2 ? (void *)1 : cookie;
        CHECK(mq_notify(fd, &ev) == r.want);
    }
    // Nothing was registered.
    sigevent none = {};
    none.sigev_notify = SIGEV_NONE;
    CHECK(exited_with(reap(spawn([](long) -> int {
              long q = mq_open("thr", O_RDONLY);
              sigevent e = {};
              e.sigev_notify = SIGEV_NONE;
              return q >= 0 && mq_notify((int)q, &e) == 0 ? 0 : 1;
          })),
                      0));
    CHECK(mq_notify(fd, &none) == 0);
    CHECK(mq_unlink("thr") == 0);
    return 0;
}

// SIGEV_THREAD: the 32-byte cookie goes to the netlink socket named, its
// last byte saying why (woken up by a message, or removed).
int mq_notify_thread_netlink()
{
    long fd = make_queue("thrn", 4, 16);
    CHECK(fd >= 0);
    long args[3] = {AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK};
    long s = sys(__NR_socketcall, SYS_SOCKET, L(args));
    CHECK(s >= 0);
    char cookie[NOTIFY_COOKIE_LEN];
    for (int i = 0; i < NOTIFY_COOKIE_LEN; i++)
        cookie[i] = (char)(0x40 + i);
    sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_signo = (int)s;
    ev.sigev_value.sival_ptr = cookie;

    char got[64];
    long rargs[4] = {s, L(got), sizeof(got), MSG_DONTWAIT};
    CHECK(mq_notify(fd, &ev) == 0);
    CHECK(sys(__NR_socketcall, SYS_RECV, L(rargs)) == -EAGAIN);
    // The queue's first message wakes the listener up.
    CHECK(mq_send((int)fd, "m", 1, 0) == 0);
    CHECK(sys(__NR_socketcall, SYS_RECV, L(rargs)) == NOTIFY_COOKIE_LEN);
    CHECK(memcmp(got, cookie, NOTIFY_COOKIE_LEN - 1) == 0 && got[NOTIFY_COOKIE_LEN - 1] == NOTIFY_WOKENUP);
    // One shot: a second message sends nothing.
    CHECK(mq_send((int)fd, "n", 1, 0) == 0);
    CHECK(sys(__NR_socketcall, SYS_RECV, L(rargs)) == -EAGAIN);

    // Removing the registration says so.
    CHECK(mq_notify(fd, &ev) == 0);
    CHECK(mq_notify(fd, nullptr) == 0);
    CHECK(sys(__NR_socketcall, SYS_RECV, L(rargs)) == NOTIFY_COOKIE_LEN);
    CHECK(got[NOTIFY_COOKIE_LEN - 1] == NOTIFY_REMOVED);

    // A socket of another family is no listener.
    long uargs[3] = {AF_UNIX, SOCK_DGRAM, 0};
    long u = sys(__NR_socketcall, SYS_SOCKET, L(uargs));
    if (u >= 0) {
        ev.sigev_signo = (int)u;
        CHECK(mq_notify(fd, &ev) == -EINVAL);
        sys_close((int)u);
    }
    sys_close((int)s);
    CHECK(mq_unlink("thrn") == 0);
    return 0;
}

// ---- the filesystem

int mq_queue_files()
{
    CHECK(mount_mqueue());
    long fd = make_queue("file", 4, 16);
    CHECK(fd >= 0);
    CHECK(mq_send(fd, "hello", 5, 3) == 0);
    sigevent ev = signal_event(SIGUSR2, 0);
    CHECK(mq_notify(fd, &ev) == 0);

    // Five bytes of text and one tree node of 24.
    char want[128], num[16];
    const char *head = "QSIZE:29         NOTIFY:0     SIGNO:12    NOTIFY_PID:";
    size_t n = strlen(head);
    memcpy(want, head, n);
    utoa((unsigned long)sys_getpid(), num);
    memcpy(want + n, num, strlen(num));
    n += strlen(num);
    for (size_t w = strlen(num); w < 6; w++)
        want[n++] = ' ';
    want[n++] = '\n';
    want[n] = 0;
    char got[128];
    CHECK(read_file("/dev/mqueue/file", got, sizeof(got)) == (long)n);
    CHECK(streq(got, want));

    // A queue made with open(2) in the directory gets the defaults.
    long plain = sys_open("/dev/mqueue/made-by-open", O_CREAT | O_RDWR, 0644);
    CHECK(plain >= 0);
    sys_close((int)plain);
    long q = mq_open("made-by-open", O_RDWR);
    CHECK(q >= 0);
    mq_attr a = {};
    CHECK(mq_getsetattr(q, nullptr, &a) == 0 && a.mq_maxmsg == 10 && a.mq_msgsize == 8192);

    // Removal through the directory: the name goes, open queues live on.
    CHECK(sys_unlink("/dev/mqueue/file") == 0);
    CHECK(mq_open("file", O_RDWR) == -ENOENT);
    char buf[16];
    unsigned prio = 0;
    CHECK(mq_receive(fd, buf, 16, &prio) == 5 && prio == 3);
    CHECK(sys_unlink("/dev/mqueue/made-by-open") == 0);
    CHECK(sys_open("/dev/mqueue/file", O_RDONLY) == -ENOENT);
    return 0;
}

struct pollfd_user {
    int fd;
    short events;
    short revents;
};

int send_later(long)
{
    sleep_ms(50);
    long fd = mq_open("poll", O_WRONLY);
    return fd >= 0 && mq_send(fd, "w", 1, 0) == 0 ? 0 : 1;
}

int mq_poll_readiness()
{
    long fd = make_queue("poll", 2, 16);
    CHECK(fd >= 0);
    pollfd_user p = {(int)fd, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM, 0};
    static const struct {
        int fill;
        short want;
    } rows[] = {{0, POLLOUT | POLLWRNORM}, {1, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM}, {2, POLLIN | POLLRDNORM}};
    int queued = 0;
    for (auto &r : rows) {
        while (queued < r.fill)
            CHECK(mq_send(fd, "x", 1, 0) == 0 && ++queued);
        p.revents = 0;
        CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
        CHECK(p.revents == r.want);
    }
    char buf[16];
    CHECK(mq_receive(fd, buf, 16) == 1 && mq_receive(fd, buf, 16) == 1);

    // A poll asleep on the empty queue wakes for the message.
    long child = spawn(send_later);
    p.events = POLLIN;
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 8000) == 1 && p.revents == POLLIN);
    CHECK(exited_with(reap(child), 0));
    CHECK(mq_unlink("poll") == 0);
    return 0;
}

// The fs.mqueue limits refuse values outside their bounds and keep the
// old value: the message count 1..65536, the message size 128..16777216.
int mq_sysctl_bounds()
{
    static const struct {
        const char *path;
        const char *value;
        long want; // the write's result
    } rows[] = {
        {"/proc/sys/fs/mqueue/msg_max", "0\n", -EINVAL},
        {"/proc/sys/fs/mqueue/msg_max", "65537\n", -EINVAL},
        {"/proc/sys/fs/mqueue/msgsize_max", "127\n", -EINVAL},
        {"/proc/sys/fs/mqueue/msgsize_max", "16777217\n", -EINVAL},
        {"/proc/sys/fs/mqueue/msg_default", "0\n", -EINVAL},
        {"/proc/sys/fs/mqueue/msgsize_default", "127\n", -EINVAL},
    };
    for (auto &r : rows) {
        char before[32] = {}, after[32] = {};
        CHECK(read_file(r.path, before, sizeof(before)) > 0);
        CHECK(write_text_file(r.path, r.value) == r.want);
        CHECK(read_file(r.path, after, sizeof(after)) > 0);
        CHECK(streq(before, after));
    }
    // In bounds: taken, and the old value goes back.
    char old[32] = {};
    CHECK(read_file("/proc/sys/fs/mqueue/msg_max", old, sizeof(old)) > 0);
    CHECK(write_text_file("/proc/sys/fs/mqueue/msg_max", "1\n") == 2);
    char now[32] = {};
    CHECK(read_file("/proc/sys/fs/mqueue/msg_max", now, sizeof(now)) > 0 && streq(now, "1\n"));
    CHECK(write_text_file("/proc/sys/fs/mqueue/msg_max", old) == (long)strlen(old));
    return 0;
}

} // namespace

CASES({"mq_priority_order", mq_priority_order}, {"mq_size_and_priority_limits", mq_size_and_priority_limits},
      {"mq_nonblock_and_timeouts", mq_nonblock_and_timeouts}, {"mq_open_rules", mq_open_rules},
      {"mq_unprivileged_limits", mq_unprivileged_limits}, {"mq_queue_count_limit", mq_queue_count_limit},
      {"mq_getsetattr_flags", mq_getsetattr_flags}, {"mq_notify_signal", mq_notify_signal},
      {"mq_notify_busy_and_close", mq_notify_busy_and_close}, {"mq_handover_no_notify", mq_handover_no_notify},
      {"mq_blocked_sender_and_signal", mq_blocked_sender_and_signal},
      {"mq_notify_thread_refused", mq_notify_thread_refused},
      {"mq_notify_thread_netlink", mq_notify_thread_netlink}, {"mq_queue_files", mq_queue_files},
      {"mq_poll_readiness", mq_poll_readiness}, {"mq_sysctl_bounds", mq_sysctl_bounds})
