// Pseudo-terminals: masters from /dev/ptmx and their slaves in devpts, the
// master's ioctls, data and packet mode across the pair, window sizes and
// their signals, the pair limits, private devpts instances and their
// options, and refusals of bad requests.  With the argument "session" the
// program instead drives busybox's interactive shell on a slave, job
// control and all (the real-programs archive runs it: it has busybox).
//
// The archive has /dev/ptmx (5:2) and an empty /dev/pts; the initial
// devpts instance is mounted there by the cases that need its slaves.
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/termbits.h>

namespace {

struct pollfd {
    int fd;
    short events;
    short revents;
};

long ioctl(long fd, unsigned long cmd, const void *arg = nullptr) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }
long ioctl_int(long fd, unsigned long cmd, int v) { return ioctl(fd, cmd, &v); }
long setsid() { return sys(__NR_setsid); }
long setpgid(long pid, long pgid) { return sys(__NR_setpgid, pid, pgid); }
long dup2(long from, long to) { return sys(__NR_dup2, from, to); }
long pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }
long poll1(long fd, short events, long ms)
{
    pollfd p = {(int)fd, events, 0};
    long r = sys(__NR_poll, L(&p), 1, ms);
    return r < 0 ? r : p.revents;
}
long mount(const char *src, const char *dir, const char *type, unsigned long flags, const char *data)
{
    return sys(__NR_mount, L(src), L(dir), L(type), (long)flags, L(data));
}
long umount(const char *dir) { return sys(__NR_umount, L(dir), 0); }
long stat_path(const char *path, struct stat64 *st) { return sys(__NR_stat64, L(path), L(st)); }
long mknod(const char *path, unsigned mode, unsigned dev) { return sys(__NR_mknod, L(path), mode, dev); }

// A device number in the user encoding of stat's st_rdev.
unsigned long long user_dev(unsigned major, unsigned minor)
{
    return (minor & 0xff) | (major << 8) | ((unsigned long long)(minor & ~0xffu) << 12);
}

// "DIR/N" into buf.
const char *node_name(char *buf, const char *dir, unsigned n)
{
    size_t l = strlen(dir);
    memcpy(buf, dir, l);
    buf[l] = '/';
    utoa(n, buf + l + 1);
    return buf;
}

// The initial instance, where /dev/ptmx's slaves appear.
bool pts_mounted()
{
    struct stat64 st;
    if (stat_path("/dev/pts/ptmx", &st) == 0)
        return true;
    sys_mkdir("/dev/pts", 0755);
    return mount("devpts", "/dev/pts", "devpts", 0, "") == 0;
}

// A master from `ptmx`, its slave unlocked; *n gets the pair number.
long open_master(const char *ptmx, unsigned *n, bool unlock = true)
{
    long m = sys_open(ptmx, O_RDWR | O_NOCTTY);
    if (m < 0)
        return m;
    if (ioctl(m, PTY_GET_NUMBER, n) != 0 || (unlock && ioctl_int(m, PTY_SET_LOCK, 0) != 0)) {
        sys_close(m);
        return -1;
    }
    return m;
}

// No input processing, no echo, reads return what is there: the slave as
// a program that wants every byte sees it.
long make_raw(long fd)
{
    termios t = {};
    long r = ioctl(fd, TTY_GET_SETTINGS, &t);
    if (r)
        return r;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TTY_SET_SETTINGS, &t);
}

// A fresh pair whose slave (not this process's terminal) is raw: the
// master in *m, the slave in *s.
bool raw_pair(long *m, long *s)
{
    if (!pts_mounted())
        return false;
    unsigned n;
    *m = open_master("/dev/ptmx", &n);
    if (*m < 0)
        return false;
    char path[32];
    *s = sys_open(node_name(path, "/dev/pts", n), O_RDWR | O_NOCTTY);
    return *s >= 0 && make_raw(*s) == 0;
}

// Reads until `want` bytes came or a read fails; the count.
long read_all(long fd, char *buf, long want)
{
    long got = 0;
    while (got < want) {
        long r = sys_read((int)fd, buf + got, (size_t)(want - got));
        if (r <= 0)
            break;
        got += r;
    }
    return got;
}

long read_int_file(const char *path)
{
    char buf[32];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return -1;
    long v = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

bool write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    long r = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return r == (long)strlen(text);
}


// The slave stays closed to everybody until the owner unlocks it, opens
// any number of times after, and not at all once the master is gone.
int locked_slave()
{
    CHECK(pts_mounted());
    unsigned n = 99;
    long m = open_master("/dev/ptmx", &n, false);
    CHECK(m >= 0);
    int locked = -1;
    CHECK(ioctl(m, PTY_GET_LOCK, &locked) == 0 && locked == 1);

    char path[32];
    node_name(path, "/dev/pts", n);
    struct stat64 st;
    CHECK(stat_path(path, &st) == 0);
    CHECK(st.st_mode == (S_IFCHR | 0600));
    CHECK(st.st_rdev == user_dev(136, n));
    CHECK(st.st_ino == n + 3);

    CHECK(sys_open(path, O_RDWR | O_NOCTTY) == -EIO);
    CHECK(ioctl_int(m, PTY_SET_LOCK, 0) == 0);
    CHECK(ioctl(m, PTY_GET_LOCK, &locked) == 0 && locked == 0);
    long s = sys_open(path, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    long s2 = sys_open(path, O_RDWR | O_NOCTTY);
    CHECK(s2 >= 0);
    sys_close((int)s2);

    // Both ways: a line to the slave's reader, the slave's output (with
    // its newline turned into CR LF) to the master.
    CHECK(sys_write((int)m, "hi\n", 3) == 3);
    char buf[16] = {};
    CHECK(sys_read((int)s, buf, sizeof(buf)) == 3 && !memcmp(buf, "hi\n", 3));
    CHECK(read_all(m, buf, 4) == 4 && !memcmp(buf, "hi\r\n", 4)); // the slave's echo
    CHECK(sys_write((int)s, "ok\n", 3) == 3);
    CHECK(read_all(m, buf, 4) == 4 && !memcmp(buf, "ok\r\n", 4));

    // The master goes: the slave reads end, its node goes with the pair.
    sys_close((int)m);
    CHECK(sys_read((int)s, buf, sizeof(buf)) <= 0);
    CHECK(sys_open(path, O_RDWR | O_NOCTTY) < 0);
    sys_close((int)s);
    CHECK(stat_path(path, &st) == -ENOENT);
    return 0;
}

// Packet mode: data comes behind a 0 byte, a flush of the slave's input
// alone as the status byte 0x01, announced to poll as priority data.
int packet_mode()
{
    long m, s;
    CHECK(raw_pair(&m, &s));
    int on = -1;
    CHECK(ioctl(m, PTY_GET_PACKET_MODE, &on) == 0 && on == 0);
    CHECK(ioctl_int(m, PTY_PACKET_MODE, 1) == 0);
    CHECK(ioctl(m, PTY_GET_PACKET_MODE, &on) == 0 && on == 1);

    CHECK(sys_write((int)s, "ab", 2) == 2);
    char buf[8] = {};
    CHECK(read_all(m, buf, 3) == 3);
    CHECK(buf[0] == 0 && buf[1] == 'a' && buf[2] == 'b');

    CHECK(sys(__NR_ioctl, s, TTY_FLUSH, TCIFLUSH) == 0);
    CHECK((poll1(m, POLLPRI, 5000) & POLLPRI) != 0);
    memset(buf, 0x55, sizeof(buf));
    CHECK(sys_read((int)m, buf, sizeof(buf)) == 1);
    CHECK(buf[0] == 0x01);

    // Out of packet mode, data comes as it is.
    CHECK(ioctl_int(m, PTY_PACKET_MODE, 0) == 0);
    CHECK(sys_write((int)s, "c", 1) == 1);
    CHECK(sys_read((int)m, buf, sizeof(buf)) == 1 && buf[0] == 'c');
    sys_close((int)s);
    sys_close((int)m);
    return 0;
}

// Writing to a master whose slave nobody reads: 10000 bytes fit in the
// slave's buffers; writing on, the master stops being writable and a
// non-blocking write is refused; every byte written arrives, in order,
// once the slave reads, and the master is writable again.
int write_room()
{
    long m, s;
    CHECK(raw_pair(&m, &s));

    static char out[10000];
    for (int i = 0; i < 10000; i++)
        out[i] = (char)(i * 7 + i / 251);
    CHECK(sys_write((int)m, out, sizeof(out)) == (long)sizeof(out));

    CHECK(sys(__NR_fcntl, m, F_SETFL, O_NONBLOCK) == 0);
    static char fill[4096];
    long more = 0, r;
    for (int i = 0; i < 4096; i++)
        fill[i] = (char)(10000 + i) * 7;
    // On several CPUs the worker that moves input on to the slave's line
    // discipline runs beside this writer: until the discipline's own buffer
    // is full it may free a chunk after a refusal, and the master becomes
    // writable again (a second poll may see room the first did not).  Only
    // that worker makes room and only this writer takes it, so room a poll
    // shows must still be there for the next write, which takes at least
    // a byte.  Write on until a refusal is followed by a poll without room.
    bool full = false;
    for (int tries = 0; tries < 100 && !full; tries++) {
        if (tries > 0) {
            r = sys_write((int)m, fill, sizeof(fill));
            CHECK(r > 0);
            more += r;
        }
        while ((r = sys_write((int)m, fill, sizeof(fill))) > 0 && more < (1 << 22))
            more += r;
        CHECK(r == -EAGAIN);
        full = (poll1(m, POLLOUT, 0) & POLLOUT) == 0;
        if (!full)
            sleep_ms(10);
    }
    CHECK(full);

    static char in[10000];
    CHECK(read_all(s, in, sizeof(in)) == (long)sizeof(in));
    CHECK(!memcmp(in, out, sizeof(in)));
    long drained = 0;
    while (drained < more) {
        long want = more - drained < (long)sizeof(in) ? more - drained : (long)sizeof(in);
        long got = read_all(s, in, want);
        CHECK(got == want);
        drained += got;
    }
    CHECK((poll1(m, POLLOUT, 5000) & POLLOUT) != 0);
    sys_close((int)s);
    sys_close((int)m);
    return 0;
}

volatile int winch_count;
void on_winch(int) { winch_count = winch_count + 1; }

struct winch_setup {
    long master;
    char slave[32];
    int to_parent[2];
    int to_child[2];
};
winch_setup ws_setup;

// A fresh pair for a window-size case: its master and its slave's name in
// ws_setup, and the pipes to and from the case's helper.
bool ws_new_pair()
{
    if (!pts_mounted())
        return false;
    unsigned n;
    long m = open_master("/dev/ptmx", &n);
    if (m < 0)
        return false;
    ws_setup.master = m;
    node_name(ws_setup.slave, "/dev/pts", n);
    return pipe(ws_setup.to_parent) == 0 && pipe(ws_setup.to_child) == 0;
}

void tell(int fd, char c) { sys_write(fd, &c, 1); }
char hear(int fd)
{
    char c = 0;
    return sys_read(fd, &c, 1) == 1 ? c : 0;
}

// The slave's controller: its session's foreground group gets the slave's
// signals; reports how many SIGWINCH came when told to finish.
int slave_side(long)
{
    // Each handler holds the other signal off: one arriving between the
    // other's read and write of the count would lose an increment.
    sigset_t both = sigset_of(SIGWINCH);
    both.sig[0] |= sigset_of(SIGUSR1).sig[0];
    set_handler(SIGWINCH, (void *)on_winch, 0, &both);
    set_handler(SIGUSR1, (void *)on_winch, 0, &both);
    if (setsid() < 0)
        return 90;
    long s = sys_open(ws_setup.slave, O_RDWR);
    if (s < 0)
        return 91;
    tell(ws_setup.to_parent[1], 'r');
    // A signal cuts the read short: what was sent before the word has
    // been delivered once the word comes.
    while (hear(ws_setup.to_child[0]) != 'q')
        ;
    return winch_count;
}

// A master's size is the pair's: both sides' foreground groups get
// SIGWINCH once, the same size again sends nothing.  A group that is both
// sides' foreground group gets it once.  PTY_SEND_SIGNAL reaches the
// slave's group.
int winsize_signals()
{
    CHECK(ws_new_pair());
    long m = ws_setup.master;

    long child = spawn(slave_side);
    CHECK(hear(ws_setup.to_parent[0]) == 'r');

    // This process: a session of its own with the master as its terminal.
    CHECK(setsid() > 0);
    CHECK(ioctl_int(m, TTY_SET_CTTY, 0) == 0);
    set_handler(SIGWINCH, (void *)on_winch, 0);

    winsize w = {24, 80, 0, 0};
    CHECK(ioctl(m, TTY_SET_WINSIZE, &w) == 0);
    CHECK(ioctl(m, TTY_SET_WINSIZE, &w) == 0);
    CHECK(winch_count == 1);
    winsize back = {};
    long s = sys_open(ws_setup.slave, O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    CHECK(ioctl(s, TTY_GET_WINSIZE, &back) == 0 && back.ws_row == 24 && back.ws_col == 80);
    sys_close((int)s);
    CHECK(sys(__NR_ioctl, m, (long)PTY_SEND_SIGNAL, SIGUSR1) == 0);

    tell(ws_setup.to_child[1], 'q');
    // The resize once, the signal once.
    CHECK(exited_with(reap(child), 2));
    sys_close((int)m);
    return 0;
}

// One group in front on both sides: a session whose leader left its own
// group for a while so that the slave's foreground group could outlive it,
// then came back as leader of a new session with the master.
int shared_group_leader(long)
{
    set_handler(SIGWINCH, (void *)on_winch, 0);
    if (setpgid(0, 0) < 0)
        return 80;
    tell(ws_setup.to_parent[1], 'g');
    if (hear(ws_setup.to_child[0]) != 'p')
        return 81;
    // Back in the parent's group, so that this pid names no group: setsid
    // makes the same pid a group again, now of a new session.
    if (setpgid(0, sys_getppid()) < 0)
        return 82;
    if (setsid() < 0)
        return 83;
    if (ioctl_int(ws_setup.master, TTY_SET_CTTY, 0) != 0)
        return 84;
    winsize w = {30, 100, 0, 0};
    if (ioctl(ws_setup.master, TTY_SET_WINSIZE, &w) != 0)
        return 85;
    return winch_count;
}

int winsize_shared_group()
{
    CHECK(ws_new_pair());
    long m = ws_setup.master;

    CHECK(setsid() > 0);
    long s = sys_open(ws_setup.slave, O_RDWR);
    CHECK(s >= 0);
    long child = spawn(shared_group_leader);
    CHECK(hear(ws_setup.to_parent[0]) == 'g');
    CHECK(ioctl(s, TTY_SET_PGRP, &child) == 0);
    tell(ws_setup.to_child[1], 'p');
    CHECK(exited_with(reap(child), 1));
    // The master's close hangs up the slave, this session's terminal.
    set_handler(SIGHUP, (void *)SIG_IGN, 0);
    sys_close((int)s);
    sys_close((int)m);
    return 0;
}

// kernel.pty.max bounds the pairs of every instance; kernel.pty.nr counts
// them; a private instance stops kernel.pty.reserve pairs short of it.
int pair_limits()
{
    CHECK(pts_mounted());
    long nr = read_int_file("/proc/sys/kernel/pty/nr");
    long max = read_int_file("/proc/sys/kernel/pty/max");
    long reserve = read_int_file("/proc/sys/kernel/pty/reserve");
    CHECK(nr >= 0 && max == 4096 && reserve == 1024);
    char num[16];

    CHECK(write_file("/proc/sys/kernel/pty/max", utoa((unsigned long)nr + 2, num)));
    unsigned a, b, c;
    long ma = open_master("/dev/ptmx", &a);
    long mb = open_master("/dev/ptmx", &b);
    CHECK(ma >= 0 && mb >= 0);
    CHECK(read_int_file("/proc/sys/kernel/pty/nr") == nr + 2);
    CHECK(sys_open("/dev/ptmx", O_RDWR | O_NOCTTY) == -ENOSPC);
    sys_close((int)mb);
    CHECK(read_int_file("/proc/sys/kernel/pty/nr") == nr + 1);
    // The freed number is the lowest again.
    long mc = open_master("/dev/ptmx", &c);
    CHECK(mc >= 0 && c == b);

    // A private instance may not take the reserve.
    CHECK(write_file("/proc/sys/kernel/pty/max", utoa((unsigned long)nr + 4, num)));
    CHECK(write_file("/proc/sys/kernel/pty/reserve", "1"));
    sys_mkdir("/tmp/ptsl", 0755);
    CHECK(mount("devpts", "/tmp/ptsl", "devpts", 0, "newinstance,ptmxmode=0666") == 0);
    unsigned p;
    long mp = open_master("/tmp/ptsl/ptmx", &p);
    CHECK(mp >= 0 && p == 0);
    CHECK(sys_open("/tmp/ptsl/ptmx", O_RDWR | O_NOCTTY) == -ENOSPC);
    unsigned d;
    long md = open_master("/dev/ptmx", &d);
    CHECK(md >= 0);
    CHECK(sys_open("/dev/ptmx", O_RDWR | O_NOCTTY) == -ENOSPC);

    sys_close((int)mp);
    sys_close((int)md);
    sys_close((int)mc);
    sys_close((int)ma);
    CHECK(umount("/tmp/ptsl") == 0);
    CHECK(write_file("/proc/sys/kernel/pty/max", "4096"));
    CHECK(write_file("/proc/sys/kernel/pty/reserve", "1024"));
    CHECK(read_int_file("/proc/sys/kernel/pty/nr") == nr);
    return 0;
}

// The line of /proc/mounts for a mount point, into buf.
bool mount_line(const char *dir, char *line, size_t size)
{
    static char all[8192];
    if (read_file("/proc/mounts", all, sizeof(all)) <= 0)
        return false;
    for (char *p = all; *p;) {
        char *end = p;
        while (*end && *end != '\n')
            end++;
        char *sp = p;
        while (sp < end && *sp != ' ')
            sp++;
        size_t dl = strlen(dir);
        if (sp + 1 + dl <= end && !memcmp(sp + 1, dir, dl) && sp[1 + dl] == ' ') {
            size_t l = (size_t)(end - p) < size - 1 ? (size_t)(end - p) : size - 1;
            memcpy(line, p, l);
            line[l] = 0;
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

// A private instance numbers from 0 whatever the initial one holds; its
// nodes and options; a remount without options puts the defaults back.
int private_instance()
{
    CHECK(pts_mounted());
    unsigned first;
    long initial = open_master("/dev/ptmx", &first);
    CHECK(initial >= 0);

    sys_mkdir("/tmp/ptsn", 0755);
    CHECK(mount("devpts", "/tmp/ptsn", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620,gid=5") == 0);
    struct stat64 st;
    CHECK(stat_path("/tmp/ptsn", &st) == 0 && st.st_ino == 1 && st.st_mode == (S_IFDIR | 0755));
    CHECK(stat_path("/tmp/ptsn/ptmx", &st) == 0);
    CHECK(st.st_ino == 2 && st.st_mode == (S_IFCHR | 0666) && st.st_rdev == user_dev(5, 2));
    char line[256];
    CHECK(mount_line("/tmp/ptsn", line, sizeof(line)));
    CHECK(contains(line, ",gid=5,mode=620,ptmxmode=666"));
    CHECK(!contains(line, "max="));

    long masters[8];
    for (unsigned i = 0; i < 8; i++) {
        unsigned n = 99;
        masters[i] = open_master("/tmp/ptsn/ptmx", &n);
        CHECK(masters[i] >= 0 && n == i);
    }
    CHECK(stat_path("/tmp/ptsn/7", &st) == 0);
    CHECK(st.st_ino == 10 && st.st_mode == (S_IFCHR | 0620) && st.st_gid == 5 && st.st_rdev == user_dev(136, 7));
    // Its slave is this instance's, not the initial one's.
    long s = sys_open("/tmp/ptsn/7", O_RDWR | O_NOCTTY);
    CHECK(s >= 0);
    CHECK(sys_write((int)masters[7], "x\n", 2) == 2);
    char buf[4];
    CHECK(sys_read((int)s, buf, sizeof(buf)) == 2 && buf[0] == 'x');
    sys_close((int)s);

    // A remount with no options: defaults again, the node follows.
    CHECK(mount("devpts", "/tmp/ptsn", "devpts", MOUNT_REMOUNT, "") == 0);
    CHECK(stat_path("/tmp/ptsn/ptmx", &st) == 0 && st.st_mode == (S_IFCHR | 0000));
    CHECK(mount_line("/tmp/ptsn", line, sizeof(line)));
    CHECK(contains(line, ",mode=600,ptmxmode=000"));
    CHECK(!contains(line, "gid="));
    sys_close((int)masters[3]);
    long again = sys_open("/tmp/ptsn/ptmx", O_RDWR | O_NOCTTY); // root passes mode 0
    CHECK(again >= 0);
    CHECK(ioctl_int(again, PTY_SET_LOCK, 0) == 0);
    CHECK(stat_path("/tmp/ptsn/3", &st) == 0 && st.st_mode == (S_IFCHR | 0600) && st.st_gid == 0);
    sys_close((int)again);
    for (int i = 0; i < 8; i++)
        if (i != 3)
            sys_close((int)masters[i]);
    CHECK(umount("/tmp/ptsn") == 0);
    sys_close((int)initial);
    return 0;
}

// Options: the per-instance bound at both ends, numbers that do not parse,
// unknown words.
int mount_options()
{
    sys_mkdir("/tmp/ptso", 0755);
    struct {
        const char *options;
        long mount_result;
        long open_result;   // of DIR/ptmx when mounted
        long second_result; // of a second open beside the first
    } const table[] = {
        {"newinstance,ptmxmode=0666,max=0", 0, -ENOSPC, -ENOSPC},
        {"newinstance,ptmxmode=0666,max=1", 0, 0, -ENOSPC},
        {"newinstance,ptmxmode=0666,max=1048576", 0, 0, 0},
        {"newinstance,ptmxmode=0666,max=1048577", -EINVAL, 0, 0},
        {"newinstance,max=-1", -EINVAL, 0, 0},
        {"newinstance,mode=9", -EINVAL, 0, 0},
        {"newinstance,uid=x", -EINVAL, 0, 0},
        {"newinstance,bogus", -EINVAL, 0, 0},
        {"newinstance,,ptmxmode=0666,", 0, 0, 0},
    };
    for (const auto &row : table) {
        long r = mount("devpts", "/tmp/ptso", "devpts", 0, row.options);
        if (r != row.mount_result)
            print(row.options), print_num(": mount", r);
        CHECK(r == row.mount_result);
        if (r)
            continue;
        unsigned n = 99;
        long m = open_master("/tmp/ptso/ptmx", &n);
        if ((m < 0 ? m : 0) != row.open_result)
            print(row.options), print_num(": open", m);
        CHECK((m < 0 ? m : 0) == row.open_result);
        if (m >= 0) {
            CHECK(n == 0);
            long second = sys_open("/tmp/ptso/ptmx", O_RDWR | O_NOCTTY);
            CHECK((second < 0 ? second : 0) == row.second_result);
            if (second >= 0)
                sys_close((int)second);
            sys_close((int)m);
        }
        CHECK(umount("/tmp/ptso") == 0);
    }
    // A bad remount still resets the modes it reached.
    CHECK(mount("devpts", "/tmp/ptso", "devpts", 0, "newinstance,ptmxmode=0666") == 0);
    CHECK(mount("devpts", "/tmp/ptso", "devpts", MOUNT_REMOUNT, "bogus") == -EINVAL);
    struct stat64 st;
    CHECK(stat_path("/tmp/ptso/ptmx", &st) == 0 && st.st_mode == (S_IFCHR | 0000));
    CHECK(umount("/tmp/ptso") == 0);
    return 0;
}

// A user namespace may mount only private instances.
int user_namespace_mount()
{
    sys_mkdir("/tmp/ptsu", 0755);
    CHECK(sys(__NR_unshare, CLONE_NEWUSER | CLONE_NEWNS) == 0);
    // Root inside is root outside: the new instance's ptmx has an owner.
    CHECK(write_file("/proc/self/uid_map", "0 0 1\n"));
    CHECK(write_file("/proc/self/gid_map", "0 0 1\n"));
    CHECK(mount("devpts", "/tmp/ptsu", "devpts", 0, "") == -EINVAL);
    CHECK(mount("devpts", "/tmp/ptsu", "devpts", 0, "newinstance") == 0);
    struct stat64 st;
    CHECK(stat_path("/tmp/ptsu/ptmx", &st) == 0 && st.st_ino == 2);
    return 0;
}

// Refusals that must stay refusals.
int bad_requests()
{
    CHECK(pts_mounted());
    unsigned n;
    long m = open_master("/dev/ptmx", &n);
    CHECK(m >= 0);
    void *bad = (void *)0xc0000000;
    struct {
        unsigned long cmd;
        long arg;
        long result;
    } const table[] = {
        {0x54ff, 0, -ENOTTY},
        {0x80045499u, 0, -ENOTTY},
        {PTY_SET_LOCK, L(bad), -EFAULT},
        {PTY_GET_LOCK, L(bad), -EFAULT},
        {PTY_PACKET_MODE, L(bad), -EFAULT},
        {PTY_GET_PACKET_MODE, L(bad), -EFAULT},
        {PTY_GET_NUMBER, L(bad), -EFAULT},
        {PTY_SEND_SIGNAL, 0, -EINVAL},
        {PTY_SEND_SIGNAL, 100000, -EINVAL},
        {PTY_SEND_SIGNAL, -1, -EINVAL},
        {PTY_SEND_SIGNAL, SIGUSR1, 0}, // nobody in front: nothing sent
    };
    for (const auto &row : table) {
        long r = sys(__NR_ioctl, m, (long)row.cmd, row.arg);
        if (r != row.result)
            print_num("ioctl result", r);
        CHECK(r == row.result);
    }
    // A master is reached only through ptmx; a slave node outside devpts
    // names no pair.
    CHECK(mknod("/tmp/ptm0", S_IFCHR | 0600, (128 << 8) | 0) == 0);
    CHECK(sys_open("/tmp/ptm0", O_RDWR | O_NOCTTY) == -EIO);
    CHECK(mknod("/tmp/pts0", S_IFCHR | 0600, (136 << 8) | (n & 0xff)) == 0);
    CHECK(sys_open("/tmp/pts0", O_RDWR | O_NOCTTY) == -EIO);
    sys_unlink("/tmp/ptm0");
    sys_unlink("/tmp/pts0");
    CHECK(sys_open("/dev/pts/4000", O_RDWR | O_NOCTTY) == -ENOENT);
    sys_close((int)m);
    return 0;
}

// ---- busybox's interactive shell on a slave

char session_out[65536];
long session_len;

// Reads the master until `want` shows after position `from`, up to `ms`
// milliseconds of silence; true when it came.  The position after the
// match is left in *end.
bool expect(long m, const char *want, long from, long *end, long ms = 60000)
{
    size_t wl = strlen(want);
    for (;;) {
        for (long i = from; i + (long)wl <= session_len; i++)
            if (!memcmp(session_out + i, want, wl)) {
                *end = i + (long)wl;
                return true;
            }
        long p = poll1(m, POLLIN, ms);
        if (p <= 0 || !(p & POLLIN))
            break;
        long r = sys_read((int)m, session_out + session_len, sizeof(session_out) - 1 - (size_t)session_len);
        if (r <= 0)
            break;
        session_len += r;
        session_out[session_len] = 0;
    }
    print("session: no '");
    print(want);
    print("' in:\n");
    sys_write(1, session_out + from, (size_t)(session_len - from));
    print("\n");
    return false;
}

bool type(long m, const char *text) { return sys_write((int)m, text, strlen(text)) == (long)strlen(text); }

int shell_session()
{
    sys_alarm(600);
    CHECK(pts_mounted());
    unsigned n;
    long m = open_master("/dev/ptmx", &n);
    CHECK(m >= 0);
    char path[32];
    node_name(path, "/dev/pts", n);
    winsize w = {24, 80, 0, 0};
    CHECK(ioctl(m, TTY_SET_WINSIZE, &w) == 0);

    long shell = sys_fork();
    if (shell == 0) {
        setsid();
        long s = sys_open(path, O_RDWR); // the session's terminal
        if (s < 0)
            sys_exit(70);
        dup2(s, 0), dup2(s, 1), dup2(s, 2);
        if (s > 2)
            sys_close((int)s);
        sys_close((int)m);
        const char *const argv[] = {"sh", "-i", nullptr};
        const char *const envp[] = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "HOME=/", "TERM=dumb", "PS1=$ ",
                                    nullptr};
        sys_execve("/bin/busybox", argv, envp);
        sys_exit(71);
    }
    CHECK(shell > 0);
    long at = 0, end = 0;
    CHECK(expect(m, "$ ", at, &end));
    at = end;

    // A background job and its listing.  Each command ends with a marker
    // whose typed form differs from its output.
    CHECK(type(m, "sleep 100 &\n"));
    CHECK(type(m, "echo M$?:1\n"));
    CHECK(expect(m, "M0:1", at, &end));
    CHECK(type(m, "jobs; echo M$?:2\n"));
    CHECK(expect(m, "Running", end, &end));
    CHECK(expect(m, "sleep 100", at, &end));
    CHECK(expect(m, "M0:2", at, &end));
    at = end;

    // A foreground cat: it answers a line, stops on ^Z, comes back with
    // fg, and ^C ends it.  It announces itself, so that nothing is typed
    // while the shell's line editor still reads.
    CHECK(type(m, "sh -c 'echo R$((40+2)); exec cat'\n"));
    // The line's end too: a write's output processing may let an echo in
    // between the text and its "\r\n", so typing before it is seen could
    // interleave the two.
    CHECK(expect(m, "R42\r\n", at, &end));
    at = end;
    CHECK(type(m, "first line\n"));
    CHECK(expect(m, "first line\r\nfirst line", at, &end));
    at = end;
    CHECK(type(m, "\x1a"));
    CHECK(expect(m, "Stopped", at, &end));
    CHECK(expect(m, "$ ", end, &end));
    at = end;
    CHECK(type(m, "fg\n"));
    CHECK(expect(m, "exec cat\"\r\n", at, &end)); // fg shows the command as the shell holds it
    CHECK(type(m, "second line\n"));
    CHECK(expect(m, "second line\r\nsecond line", at, &end));
    at = end;
    CHECK(type(m, "\x03"));
    CHECK(expect(m, "$ ", at, &end));
    CHECK(type(m, "echo M$?:3\n"));
    CHECK(expect(m, "M130:3", at, &end));
    at = end;

    // The background job is still there; end it and the shell.
    CHECK(type(m, "kill %1; echo M$?:4\n"));
    CHECK(expect(m, "M0:4", at, &end));
    CHECK(type(m, "exit\n"));
    int status = reap(shell);
    CHECK(exited_with(status, 0));
    sys_close((int)m);
    // The whole exchange, control characters shown as '.', for the log.
    for (long i = 0; i < session_len; i++)
        if ((session_out[i] < ' ' && session_out[i] != '\n') || session_out[i] == 0x7f)
            session_out[i] = '.';
    sys_write(1, session_out, (size_t)session_len);
    print("\nok pty session\n");
    return 0;
}

// ---- tcdrain and a drained settings change under a stream of signals.
// A pty queues nothing (chars_in_buffer is 0): both calls only check for
// a signal after the empty wait.  TTY_SEND_BREAK with a non-zero argument
// (tcdrain) then ends with EINTR whether or not the handler asked for
// SA_RESTART; TTY_SET_SETTINGS_DRAIN (tcsetattr TCSADRAIN) ends with
// ERESTARTSYS, which a SA_RESTART handler turns into a transparent
// restart.  Either may end interrupted only when a handler actually ran
// during the call: an EINTR without a signal taken is the kernel's fault.
volatile long drain_handled;
void on_drain_signal(int) { drain_handled = drain_handled + 1; }

int drain_signaller(long target)
{
    for (;;)
        if (sys_kill((int)target, SIGALRM) != 0)
            return 1;
}

struct drain_counts {
    long calls, eintr, other;
};

bool drain_round(long s, bool restart, bool settings, long ms, drain_counts *c)
{
    if (set_handler(SIGALRM, (void *)on_drain_signal, restart ? SA_RESTART : 0) != 0)
        return false;
    termios t = {};
    if (ioctl(s, TTY_GET_SETTINGS, &t) != 0)
        return false;
    long helper = spawn(drain_signaller, sys_getpid());
    if (helper <= 0)
        return false;
    *c = {};
    bool ok = true;
    for (long end = clock_ms() + ms; clock_ms() < end;) {
        long before = drain_handled;
        long r = settings ? sys(__NR_ioctl, s, TTY_SET_SETTINGS_DRAIN, L(&t)) : sys(__NR_ioctl, s, TTY_SEND_BREAK, 1);
        c->calls++;
        if (r == 0)
            continue;
        if (r == -EINTR && drain_handled != before && !(settings && restart)) {
            c->eintr++;
            continue;
        }
        c->other++;
        print_num(settings ? "TTY_SET_SETTINGS_DRAIN result " : "TTY_SEND_BREAK(1) result ", r);
        print_num(" with handler runs during the call ", drain_handled - before);
        print(restart ? " (SA_RESTART)\n" : " (no SA_RESTART)\n");
        ok = false;
    }
    // The last signals of the stream must not end the wait for the helper
    // (it would end with EINTR: this handler has no SA_RESTART).
    sigset_t alrm = sigset_of(SIGALRM), none = {};
    sys_rt_sigprocmask(SIG_BLOCK, &alrm, nullptr);
    sys_kill((int)helper, SIGKILL);
    int status = reap(helper);
    set_handler(SIGALRM, (void *)1 /* SIG_IGN: drops the one still pending */, 0);
    set_handler(SIGALRM, nullptr /* SIG_DFL: the case's own alarm */, 0);
    sys_rt_sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!killed_by(status, SIGKILL))
        print_num("signal helper's wait status ", status);
    return ok && killed_by(status, SIGKILL);
}

int drain_under_signals()
{
    long m, s;
    CHECK(raw_pair(&m, &s));
    for (int settings = 0; settings < 2; settings++)
        for (int restart = 0; restart < 2; restart++) {
            drain_counts c = {};
            bool ok = drain_round(s, restart, settings, 1500, &c);
            char line[160], calls[16], eintr[16], other[16];
            join_into(line, sizeof(line), settings ? "TTY_SET_SETTINGS_DRAIN" : "TTY_SEND_BREAK(1)",
                      restart ? " SA_RESTART: calls " : " no SA_RESTART: calls ", utoa((unsigned long)c.calls, calls),
                      ", EINTR after a handler ran ", utoa((unsigned long)c.eintr, eintr));
            print(line);
            print(join_into(line, sizeof(line), ", wrong ", utoa((unsigned long)c.other, other), "\n"));
            CHECK(ok);
        }
    sys_close((int)s);
    sys_close((int)m);
    return 0;
}

// The multiplexer is a device of the tty class, 5:2.
int ptmx_class_device()
{
    struct stat64 st;
    if (stat_path("/sys/class", &st) != 0) {
        sys_mkdir("/sys", 0755);
        CHECK(mount("sysfs", "/sys", "sysfs", 0, "") == 0);
    }
    char buf[32] = {};
    CHECK(read_file("/sys/class/tty/ptmx/dev", buf, sizeof(buf)) > 0);
    CHECK(streq(buf, "5:2\n"));
    return 0;
}

const user_case cases[] = {
    {"locked_slave", locked_slave},
    {"packet_mode", packet_mode},
    {"write_room", write_room},
    {"winsize_signals", winsize_signals},
    {"winsize_shared_group", winsize_shared_group},
    {"pair_limits", pair_limits},
    {"private_instance", private_instance},
    {"mount_options", mount_options},
    {"user_namespace_mount", user_namespace_mount},
    {"bad_requests", bad_requests},
    {"ptmx_class_device", ptmx_class_device},
    {"drain_under_signals", drain_under_signals},
};

} // namespace

int main(int argc, char **argv, char **)
{
    // The shell session needs busybox: only an archive with it asks.
    if (argc > 1 && streq(argv[1], "session"))
        sys_exit(shell_session());
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
