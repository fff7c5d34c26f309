// Terminal input auditing on a pseudo-terminal pair, read back as the
// registered audit daemon: one record per canonical line, nothing for a
// password typed with echo off unless passwords are logged, raw input in
// 4096-byte records with the rest flushed when the mode changes, nothing
// for the master side, the record of a TIOCSTI after the input collected
// before it, and the switches a child inherits with its buffer flushed at
// its exit.
//
// Each case registers itself (its own process) as the daemon on a fresh
// audit socket, so the records reach it in the order they were written.
// A record that must not exist is shown absent by the next one received
// being the marker line read after it.
#include "audit_daemon.h"
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/termbits.h>

namespace {

long ioctl(long fd, unsigned long cmd, const void *arg = nullptr) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

using namespace audit_daemon;

const char *next_tty_record(audit_sock &s) { return next_record(s, AUDIT_REC_TTY); }

// The record's data= field as bytes into out; their count or -1.
long record_data(const char *rec, char *out, long max)
{
    const char *d = nullptr;
    for (const char *q = rec; *q && !d; q++)
        if (starts_with(q, " data="))
            d = q + 6;
    if (!d)
        return -1;
    long n = 0;
    auto nib = [](char c) { return c >= 'A' ? c - 'A' + 10 : c - '0'; };
    while (d[0] && d[1] && d[0] != ' ' && n < max) {
        out[n++] = (char)(nib(d[0]) << 4 | nib(d[1]));
        d += 2;
    }
    return n;
}

// Whether the record is terminal input of `text` exactly.
bool is_input(const char *rec, const char *text)
{
    static char data[8192];
    if (!rec || !starts_with(rec, "tty pid="))
        return false;
    long n = record_data(rec, data, sizeof(data));
    return n == (long)strlen(text) && memcmp(data, text, n) == 0;
}

// ---- the pair

bool pts_mounted()
{
    struct stat64 st;
    if (sys(__NR_stat64, L("/dev/pts/ptmx"), L(&st)) == 0)
        return true;
    sys_mkdir("/dev/pts", 0755);
    return sys(__NR_mount, L("devpts"), L("/dev/pts"), L("devpts"), 0, L("")) == 0;
}

struct pty_pair {
    long master = -1, slave = -1;
    unsigned n = 0;
    bool open()
    {
        if (!pts_mounted())
            return false;
        master = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
        int unlock = 0;
        if (master < 0 || ioctl(master, PTY_GET_NUMBER, &n) != 0 || ioctl(master, PTY_SET_LOCK, &unlock) != 0)
            return false;
        char path[32] = "/dev/pts/";
        utoa(n, path + 9);
        slave = sys_open(path, O_RDWR | O_NOCTTY);
        return slave >= 0;
    }
    ~pty_pair()
    {
        if (slave >= 0)
            sys_close((int)slave);
        if (master >= 0)
            sys_close((int)master);
    }
    // Canonical or raw, with or without echo; no output processing.
    bool mode(bool canonical, bool echo)
    {
        termios t = {};
        if (ioctl(slave, TTY_GET_SETTINGS, &t))
            return false;
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = (canonical ? ICANON : 0) | (echo ? ECHO : 0);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        return ioctl(slave, TTY_SET_SETTINGS, &t) == 0;
    }
    bool type(const char *text) { return sys_write((int)master, text, strlen(text)) == (long)strlen(text); }
    // One read of the slave: what it returned, as text.
    const char *read_slave()
    {
        static char buf[512];
        long r = sys_read((int)slave, buf, sizeof(buf) - 1);
        buf[r > 0 ? r : 0] = '\0';
        return buf;
    }
    // Drains what the master has (the echo) without blocking.
    long read_master()
    {
        static char buf[512];
        long total = 0;
        for (;;) {
            pollfd_t p = {(int)master, 0x1, 0};
            if (sys(__NR_poll, L(&p), 1, 0) != 1)
                return total;
            long r = sys_read((int)master, buf, sizeof(buf));
            if (r <= 0)
                return total;
            total += r;
        }
    }
    struct pollfd_t {
        int fd;
        short events;
        short revents;
    };
};

// ---- cases

int canonical_lines()
{
    audit_sock s;
    CHECK(become_daemon(s));
    pty_pair p;
    CHECK(p.open() && p.mode(true, true));

    CHECK(p.type("ls -l\n"));
    CHECK(streq(p.read_slave(), "ls -l\n"));
    const char *rec = next_tty_record(s);
    CHECK(is_input(rec, "ls -l\n"));
    char v[64], want[16];
    CHECK(streq(field(rec, "pid", v, sizeof(v)), utoa(sys_getpid(), want)));
    CHECK(streq(field(rec, "uid", v, sizeof(v)), "0"));
    CHECK(streq(field(rec, "major", v, sizeof(v)), "136"));
    CHECK(streq(field(rec, "minor", v, sizeof(v)), utoa(p.n, want)));
    CHECK(streq(field(rec, "comm", v, sizeof(v)), "\"t_ttyaudit\""));

    // Two lines typed at once are read, and recorded, one by one.
    CHECK(p.type("a\nb\n"));
    CHECK(streq(p.read_slave(), "a\n"));
    CHECK(streq(p.read_slave(), "b\n"));
    CHECK(is_input(next_tty_record(s), "a\n"));
    CHECK(is_input(next_tty_record(s), "b\n"));

    // The master reads the echo: never recorded, not even when the
    // slave's next line changes the buffer's terminal.
    CHECK(p.read_master() > 0);
    CHECK(p.type("mark\n"));
    CHECK(streq(p.read_slave(), "mark\n"));
    rec = next_tty_record(s);
    CHECK(is_input(rec, "mark\n"));
    CHECK(streq(field(rec, "major", v, sizeof(v)), "136"));
    return 0;
}

int password_only_with_log_passwd()
{
    audit_sock s;
    CHECK(become_daemon(s));
    pty_pair p;
    CHECK(p.open() && p.mode(true, false));

    CHECK(p.type("secret\n"));
    CHECK(streq(p.read_slave(), "secret\n"));
    CHECK(p.mode(true, true));
    CHECK(p.type("mark\n"));
    CHECK(streq(p.read_slave(), "mark\n"));
    CHECK(is_input(next_tty_record(s), "mark\n"));

    CHECK(set_tty(s, 1, 1) == 0);
    CHECK(p.mode(true, false));
    CHECK(p.type("secret\n"));
    CHECK(streq(p.read_slave(), "secret\n"));
    CHECK(is_input(next_tty_record(s), "secret\n"));

    // Values other than 0 and 1 are refused.
    CHECK(set_tty(s, 2, 0) == -EINVAL);
    return 0;
}

int raw_input_in_blocks()
{
    audit_sock s;
    CHECK(become_daemon(s));
    pty_pair p;
    CHECK(p.open() && p.mode(false, false));

    static char sent[5000], got[5000];
    for (int i = 0; i < 5000; i++)
        sent[i] = (char)('A' + i % 26);
    long have = 0;
    for (int off = 0; off < 5000; off += 500) {
        CHECK(sys_write((int)p.master, sent + off, 500) == 500);
        while (have < off + 500) {
            long r = sys_read((int)p.slave, got + have, (size_t)(off + 500 - have));
            CHECK(r > 0);
            have += r;
        }
    }
    CHECK(memcmp(sent, got, 5000) == 0);

    // The block filled once; the rest waits for a flush.
    static char data[8192];
    const char *rec = next_tty_record(s);
    CHECK(rec && starts_with(rec, "tty pid="));
    CHECK(record_data(rec, data, sizeof(data)) == 4096);
    CHECK(memcmp(data, sent, 4096) == 0);

    // A canonical read of the same terminal flushes the raw bytes as
    // their own record first.
    CHECK(p.mode(true, true));
    CHECK(p.type("x\n"));
    CHECK(streq(p.read_slave(), "x\n"));
    rec = next_tty_record(s);
    CHECK(rec && record_data(rec, data, sizeof(data)) == 904);
    CHECK(memcmp(data, sent + 4096, 904) == 0);
    CHECK(is_input(next_tty_record(s), "x\n"));
    return 0;
}

int tiocsti_after_pending_input()
{
    audit_sock s;
    CHECK(become_daemon(s));
    pty_pair p;
    CHECK(p.open() && p.mode(false, false));

    CHECK(p.type("abc"));
    char buf[8];
    CHECK(sys_read((int)p.slave, buf, 3) == 3);
    char ch = 'z';
    CHECK(ioctl(p.slave, TIOCSTI, &ch) == 0);
    CHECK(is_input(next_tty_record(s), "abc"));
    const char *rec = next_tty_record(s);
    CHECK(rec && starts_with(rec, "ioctl=TIOCSTI pid="));
    char v[64], want[16];
    CHECK(streq(field(rec, "data", v, sizeof(v)), "7A"));
    CHECK(streq(field(rec, "minor", v, sizeof(v)), utoa(p.n, want)));
    // The pushed character is input like any other.
    CHECK(sys_read((int)p.slave, buf, 1) == 1 && buf[0] == 'z');
    return 0;
}

int child_inherits_and_exit_flushes()
{
    audit_sock s;
    CHECK(become_daemon(s));
    pty_pair p;
    CHECK(p.open() && p.mode(false, false));

    CHECK(p.type("q"));
    long pid = sys_fork();
    if (pid == 0) {
        char c;
        sys_exit(sys_read((int)p.slave, &c, 1) == 1 ? 0 : 1);
    }
    CHECK(pid > 0);
    int st = reap(pid);
    CHECK(exited_with(st, 0));
    // The earlier cases' own input may still be on its way to the daemon
    // (the queue is drained by a thread of its own): the child's record is
    // the first with its pid, and holds exactly what it read.
    char v[64], want[16];
    const char *rec;
    do {
        rec = next_tty_record(s);
        CHECK(rec);
    } while (!streq(field(rec, "pid", v, sizeof(v)), utoa(pid, want)));
    CHECK(is_input(rec, "q"));
    return 0;
}

const user_case cases[] = {
    {"canonical_lines", canonical_lines},
    {"password_only_with_log_passwd", password_only_with_log_passwd},
    {"raw_input_in_blocks", raw_input_in_blocks},
    {"tiocsti_after_pending_input", tiocsti_after_pending_input},
    {"child_inherits_and_exit_flushes", child_inherits_and_exit_flushes},
};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
