// Terminals as a program sees them, on the second serial line: settings in
// their three user forms, window sizes, exclusive use, controlling
// terminals and job control, hangup, asynchronous input, and the refusals
// of bad requests.  The line has nothing attached, so every case that
// needs input puts the UART into loop mode (TTY_SET_MODEM_BITS with LOOP):
// what it sends comes straight back in.
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>

namespace {

constexpr const char *kLine = "/dev/ttyS1";
constexpr unsigned kLineDevice = 0x441; // 4:65 in the user encoding
constexpr unsigned kConsoleDevice = 0x440; // 4:64: the console runs on ttyS0
constexpr long kUser = 1000;                // an unprivileged user

// SERIAL_GET_INFO's record, as the ABI lays it out.
static_assert(sizeof(serial_struct) == 60);

// An argument passed as it is, or through a pointer (an int's address for
// the commands that read or write one).
long ioctl_val(long fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long ioctl(long fd, unsigned long cmd, const void *arg = nullptr) { return ioctl_val(fd, cmd, L(arg)); }
long ioctl_int(long fd, unsigned long cmd, int v) { return ioctl(fd, cmd, &v); }
long fcntl(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl, fd, cmd, arg); }
long setsid() { return sys(__NR_setsid); }
long setpgid(long pid, long pgid) { return sys(__NR_setpgid, pid, pgid); }
long getpgrp() { return sys(__NR_getpgrp); }
long setuid(long uid) { return sys(__NR_setuid, uid); }

// Waits up to ms milliseconds for a counter a handler raises.
bool wait_for(volatile int &counter, int want, long ms = 3000)
{
    for (long waited = 0; counter < want && waited < ms; waited += 10)
        sleep_ms(10);
    return counter >= want;
}

// The settings every case starts from: 8 bits at 115200 without a carrier
// (CLOCAL: opens and closes never wait for one), no input or output
// processing, no echo (in loop mode an echo would come back as input and
// be echoed again), reads return each byte.
termios plain_settings(long fd)
{
    // The usual special characters, but VMIN 1: cases change them, and a
    // line keeps its settings from one open to the next.
    static const cc_t cc[NCCS] = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0, 1, 0, 0x11, 0x13,
                                  0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 0, 0, 0};
    termios t = {};
    ioctl(fd, TTY_GET_SETTINGS, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_line = N_TTY;
    memcpy(t.c_cc, cc, sizeof(cc));
    return t;
}

long set_loop(long fd, bool on)
{
    return ioctl_int(fd, on ? TTY_SET_MODEM_BITS : TTY_CLEAR_MODEM_BITS, TIOCM_LOOP);
}

// Opens the line with the plain settings, then lflag and the given
// special characters on top, and loop mode as asked; the input queue
// starts empty.  The open itself never blocks; the file does afterwards.
long open_line(int extra_flags, bool loop, tcflag_t lflag = 0)
{
    long fd = sys_open(kLine, O_RDWR | O_NONBLOCK | extra_flags);
    if (fd < 0)
        return fd;
    termios t = plain_settings(fd);
    t.c_lflag = lflag;
    long r = fcntl(fd, F_SETFL, 0);
    if (r == 0)
        r = ioctl(fd, TTY_SET_SETTINGS, &t);
    if (r == 0)
        r = set_loop(fd, loop);
    if (r == 0)
        r = ioctl_val(fd, TTY_FLUSH, TCIFLUSH);
    if (r < 0) {
        sys_close(fd);
        return r;
    }
    return fd;
}

// Reads until n bytes arrived or the line stayed quiet for a second.
long read_all(long fd, char *buf, long n)
{
    termios t = {}, quiet;
    ioctl(fd, TTY_GET_SETTINGS, &t);
    quiet = t;
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 10;
    ioctl(fd, TTY_SET_SETTINGS, &quiet);
    long got = 0;
    while (got < n) {
        long r = sys_read(fd, buf + got, n - got);
        if (r <= 0)
            break;
        got += r;
    }
    ioctl(fd, TTY_SET_SETTINGS, &t);
    return got;
}

volatile int sig_count[65];
volatile int sig_order[8];
volatile int sig_seen;

void record_handler(int sig)
{
    sig_count[sig] = sig_count[sig] + 1;
    if (sig_seen < 8)
        sig_order[sig_seen] = sig;
    sig_seen = sig_seen + 1;
}

long catch_signal(int sig) { return set_handler(sig, (void *)record_handler, 0); }

long ignore_signal(int sig)
{
    k_sigaction_user act = {};
    act.handler = (void *)SIG_IGN;
    return sys_rt_sigaction(sig, &act, nullptr);
}

// ---- data through the loop, and the queue counts

int test_loop()
{
    long fd = open_line(O_NOCTTY, true);
    CHECK(fd >= 0);
    int bits = 0;
    CHECK(ioctl(fd, TTY_GET_MODEM, &bits) == 0 && (bits & TIOCM_LOOP));

    char out[200], in[200];
    for (int i = 0; i < 200; i++)
        out[i] = (char)(i * 7 + 1);
    CHECK(sys_write(fd, out, 10) == 10);
    // Ten bytes come back and wait in the input queue.
    int queued = 0;
    for (int i = 0; i < 300 && queued < 10; i++) {
        sleep_ms(10);
        CHECK(ioctl(fd, TTY_INPUT_QUEUED, &queued) == 0);
    }
    CHECK(queued == 10);
    CHECK(ioctl(fd, TTY_OUTPUT_QUEUED, &queued) == 0 && queued == 0);
    CHECK(read_all(fd, in, 10) == 10 && memcmp(in, out, 10) == 0);

    CHECK(sys_write(fd, out, sizeof(out)) == (long)sizeof(out));
    CHECK(read_all(fd, in, sizeof(in)) == (long)sizeof(in));
    CHECK(memcmp(in, out, sizeof(in)) == 0);
    // Out of loop mode nothing comes back.
    CHECK(set_loop(fd, false) == 0);
    CHECK(sys_write(fd, "x", 1) == 1);
    CHECK(read_all(fd, in, 1) == 0);
    return 0;
}

// ---- settings: termios, termio and termios2 round trips

int test_settings_round_trip()
{
    long fd = open_line(O_NOCTTY, false);
    CHECK(fd >= 0);

    // The 36-byte record comes back as it was set.
    termios t = plain_settings(fd);
    t.c_iflag = ICRNL | IXON | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ISIG | IEXTEN | ECHOK | EXTPROC;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 7;
    t.c_cc[VEOL] = 'x';
    t.c_cc[VEOL2] = 'y';
    CHECK(ioctl(fd, TTY_SET_SETTINGS, &t) == 0);
    termios back = {};
    CHECK(ioctl(fd, TTY_GET_SETTINGS, &back) == 0);
    CHECK(memcmp(&back, &t, sizeof(t)) == 0);

    // termio: the low 16 bits of each flag word and the first 8
    // characters; the upper bits (EXTPROC) and the later characters stay.
    termio o = {};
    CHECK(ioctl(fd, TTY_GET_TERMIO, &o) == 0);
    CHECK(o.c_iflag == (unsigned short)t.c_iflag && o.c_oflag == (unsigned short)t.c_oflag);
    CHECK(o.c_cflag == (unsigned short)t.c_cflag && o.c_lflag == (unsigned short)t.c_lflag);
    CHECK(o.c_line == 0 && memcmp(o.c_cc, t.c_cc, NCC) == 0);
    o.c_iflag = 0;
    o.c_lflag = ISIG;
    o.c_cc[VMIN] = 9;
    CHECK(ioctl(fd, TTY_SET_TERMIO, &o) == 0);
    CHECK(ioctl(fd, TTY_GET_SETTINGS, &back) == 0);
    CHECK(back.c_iflag == 0 && back.c_oflag == t.c_oflag && back.c_cflag == t.c_cflag);
    CHECK(back.c_lflag == (ISIG | EXTPROC));
    CHECK(back.c_cc[VMIN] == 9 && back.c_cc[VTIME] == 7);
    CHECK(back.c_cc[VEOL] == 'x' && back.c_cc[VEOL2] == 'y');

    // termios2 carries the speeds: the table's 115200 ...
    termios2 t2 = {};
    CHECK(ioctl(fd, TTY_GET_SETTINGS2, &t2) == 0);
    CHECK((t2.c_cflag & CBAUD) == B115200 && t2.c_ospeed == 115200 && t2.c_ispeed == 115200);
    CHECK(memcmp(&t2, &back, sizeof(back)) == 0);
    // ... a rate given by number that the table has becomes its code ...
    t2.c_cflag = (t2.c_cflag & ~(tcflag_t)CBAUD) | BOTHER;
    t2.c_ospeed = t2.c_ispeed = 57600;
    CHECK(ioctl(fd, TTY_SET_SETTINGS2, &t2) == 0);
    termios2 b2 = {};
    CHECK(ioctl(fd, TTY_GET_SETTINGS2, &b2) == 0);
    CHECK((b2.c_cflag & CBAUD) == B57600 && b2.c_ospeed == 57600 && b2.c_ispeed == 57600);
    // ... and one it has not stays a number.
    t2.c_ospeed = t2.c_ispeed = 100000;
    CHECK(ioctl(fd, TTY_SET_SETTINGS2, &t2) == 0);
    CHECK(ioctl(fd, TTY_GET_SETTINGS2, &b2) == 0);
    CHECK((b2.c_cflag & CBAUD) == BOTHER && b2.c_ospeed == 100000 && b2.c_ispeed == 100000);
    CHECK((b2.c_cflag & CIBAUD) == 0);
    // The old forms read the same record.
    CHECK(ioctl(fd, TTY_GET_SETTINGS, &back) == 0 && memcmp(&back, &b2, sizeof(back)) == 0);
    return 0;
}

// ---- window sizes

int test_winsize_signals()
{
    CHECK(setsid() == sys_getpid());
    long fd = open_line(0, false);
    CHECK(fd >= 0);
    CHECK(catch_signal(SIGWINCH) == 0);

    winsize start = {11, 22, 0, 0};
    CHECK(ioctl(fd, TTY_SET_WINSIZE, &start) == 0);
    int base = sig_count[SIGWINCH];
    CHECK(base <= 1);

    struct step {
        winsize ws;
        int signals; // SIGWINCH seen since `start`
    } const steps[] = {
        {{24, 80, 0, 0}, 1},
        {{24, 80, 0, 0}, 1},   // the same size again: no signal
        {{50, 132, 0, 0}, 2},
        {{50, 132, 640, 0}, 3}, // any byte of the record counts
        {{50, 132, 640, 0}, 3},
    };
    for (const step &s : steps) {
        CHECK(ioctl(fd, TTY_SET_WINSIZE, &s.ws) == 0);
        CHECK(sig_count[SIGWINCH] - base == s.signals);
        winsize back = {};
        CHECK(ioctl(fd, TTY_GET_WINSIZE, &back) == 0 && memcmp(&back, &s.ws, sizeof(back)) == 0);
    }
    return 0;
}

// ---- exclusive use

int open_as_user(long)
{
    if (setuid(kUser) != 0)
        return 100;
    long fd = sys_open(kLine, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0)
        sys_close(fd);
    return fd >= 0 ? 0 : (int)-fd;
}

int test_exclusive()
{
    long fd = open_line(O_NOCTTY, false);
    CHECK(fd >= 0);
    int excl = -1;
    CHECK(ioctl(fd, TTY_GET_EXCLUSIVE, &excl) == 0 && excl == 0);
    CHECK(exited_with(reap(spawn(open_as_user)), 0));

    CHECK(ioctl(fd, TTY_SET_EXCLUSIVE) == 0);
    CHECK(ioctl(fd, TTY_GET_EXCLUSIVE, &excl) == 0 && excl == 1);
    CHECK(exited_with(reap(spawn(open_as_user)), EBUSY));
    // The administrator may still open it.
    long second = sys_open(kLine, O_RDWR | O_NONBLOCK | O_NOCTTY);
    CHECK(second >= 0);
    CHECK(sys_close(second) == 0);

    CHECK(ioctl(fd, TTY_CLEAR_EXCLUSIVE) == 0);
    CHECK(exited_with(reap(spawn(open_as_user)), 0));
    return 0;
}

// ---- controlling terminals

int no_ctty_from_console(long)
{
    if (setsid() != sys_getpid())
        return 1;
    long fd = sys_open("/dev/console", O_RDWR);
    if (fd < 0)
        return 2;
    int sid = 0;
    unsigned dev = 0;
    if (ioctl(fd, TTY_GET_SID, &sid) != -ENOTTY)
        return 3;
    if (sys_open("/dev/tty", O_RDWR) != -ENXIO)
        return 4;
    if (ioctl(fd, TTY_GET_DEVICE, &dev) != 0 || dev != kConsoleDevice)
        return 5;
    return sys_write(fd, "", 0) == 0 ? 0 : 6;
}

// A second session cannot take the line unless it steals it as the
// administrator; the first session then has lost it.
int steal_ctty(long)
{
    if (setsid() != sys_getpid())
        return 1;
    long fd = sys_open(kLine, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return 2;
    int sid = 0;
    if (ioctl(fd, TTY_GET_SID, &sid) != -ENOTTY)
        return 3;
    if (ioctl_val(fd, TTY_SET_CTTY, 0) != -EPERM)
        return 4;
    if (ioctl_val(fd, TTY_SET_CTTY, 1) != 0)
        return 5;
    if (ioctl(fd, TTY_GET_SID, &sid) != 0 || sid != sys_getpid())
        return 6;
    // Give the line up before leaving: a session leader's exit hangs its
    // controlling terminal up, and the case goes on using the line.
    ignore_signal(SIGHUP);
    return ioctl(fd, TTY_DROP_CTTY) == 0 ? 0 : 7;
}

int test_controlling_tty()
{
    // The test programs run without a controlling terminal.
    CHECK(sys_open("/dev/tty", O_RDWR) == -ENXIO);
    CHECK(setsid() == sys_getpid());
    long noctty = open_line(O_NOCTTY, false);
    CHECK(noctty >= 0);
    int sid = 0, pgrp = 0;
    CHECK(ioctl(noctty, TTY_GET_SID, &sid) == -ENOTTY);
    CHECK(sys_open("/dev/tty", O_RDWR) == -ENXIO);

    // A session leader without one acquires the line it opens.
    long fd = sys_open(kLine, O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, TTY_GET_SID, &sid) == 0 && sid == sys_getpid());
    CHECK(ioctl(fd, TTY_GET_PGRP, &pgrp) == 0 && pgrp == getpgrp());
    CHECK(ioctl(noctty, TTY_GET_SID, &sid) == 0 && sid == sys_getpid());
    // /dev/tty is that line now.
    long tty = sys_open("/dev/tty", O_RDWR);
    CHECK(tty >= 0);
    unsigned dev = 0;
    CHECK(ioctl(tty, TTY_GET_DEVICE, &dev) == 0 && dev == kLineDevice);
    CHECK(ioctl(fd, TTY_GET_DEVICE, &dev) == 0 && dev == kLineDevice);
    CHECK(sys_write(tty, "t", 1) == 1);
    CHECK(sys_close(tty) == 0);

    // /dev/console never becomes one.
    CHECK(exited_with(reap(spawn(no_ctty_from_console)), 0));

    // Another session cannot take it without stealing it.
    CHECK(exited_with(reap(spawn(steal_ctty)), 0));
    CHECK(ioctl(fd, TTY_GET_SID, &sid) == -ENOTTY);
    CHECK(sys_open("/dev/tty", O_RDWR) == -ENXIO);
    return 0;
}

int test_drop_ctty()
{
    CHECK(setsid() == sys_getpid());
    long fd = open_line(0, false);
    CHECK(fd >= 0);
    long tty = sys_open("/dev/tty", O_RDWR);
    CHECK(tty >= 0);
    // Giving the terminal up signals the foreground group: this one.
    CHECK(catch_signal(SIGHUP) == 0 && catch_signal(SIGCONT) == 0);
    CHECK(ioctl(fd, TTY_DROP_CTTY) == 0);
    CHECK(sig_count[SIGHUP] == 1 && sig_count[SIGCONT] == 1);
    CHECK(sys_open("/dev/tty", O_RDWR) == -ENXIO);
    CHECK(ioctl(fd, TTY_DROP_CTTY) == -ENOTTY);
    // The files stay usable.
    CHECK(sys_write(fd, "d", 1) == 1 && sys_write(tty, "d", 1) == 1);
    return 0;
}

// ---- job control: background reads and writes

long g_line; // the line's descriptor, inherited by a case's helpers

// Moves into a process group of its own: the background.
int background_reader(long)
{
    if (setpgid(0, 0) != 0)
        return 1;
    char c;
    // SIGTTIN to the group, and the read is cut short.
    if (catch_signal(SIGTTIN) != 0)
        return 2;
    if (sys_read(g_line, &c, 1) != -EINTR || sig_count[SIGTTIN] != 1)
        return 3;
    // Ignored or blocked: EIO at once.
    if (ignore_signal(SIGTTIN) != 0 || sys_read(g_line, &c, 1) != -EIO)
        return 4;
    catch_signal(SIGTTIN);
    sigset_t ttin = sigset_of(SIGTTIN);
    if (sys_rt_sigprocmask(SIG_BLOCK, &ttin, nullptr) != 0 || sys_read(g_line, &c, 1) != -EIO)
        return 5;
    if (sig_count[SIGTTIN] != 1)
        return 6;
    // Writes pass without TOSTOP; settings changes never do.
    if (sys_write(g_line, "b", 1) != 1)
        return 7;
    if (catch_signal(SIGTTOU) != 0)
        return 8;
    termios t = {};
    if (ioctl(g_line, TTY_GET_SETTINGS, &t) != 0 || ioctl(g_line, TTY_SET_SETTINGS, &t) != -EINTR)
        return 9;
    return sig_count[SIGTTOU] == 1 ? 0 : 10;
}

int background_writer(long)
{
    if (setpgid(0, 0) != 0)
        return 1;
    if (catch_signal(SIGTTOU) != 0)
        return 2;
    if (sys_write(g_line, "w", 1) != -EINTR || sig_count[SIGTTOU] != 1)
        return 3;
    // With SIGTTOU ignored the write goes out.
    if (ignore_signal(SIGTTOU) != 0 || sys_write(g_line, "w", 1) != 1)
        return 4;
    return 0;
}

int foreground_group(long)
{
    setpgid(0, 0);
    sleep_ms(5000);
    return 0;
}

int test_job_control()
{
    CHECK(setsid() == sys_getpid());
    g_line = open_line(0, false);
    CHECK(g_line >= 0);
    CHECK(exited_with(reap(spawn(background_reader)), 0));

    termios t = plain_settings(g_line);
    t.c_lflag = TOSTOP;
    CHECK(ioctl(g_line, TTY_SET_SETTINGS, &t) == 0);
    CHECK(exited_with(reap(spawn(background_writer)), 0));

    // The foreground must be a group of this session.
    CHECK(ioctl_int(g_line, TTY_SET_PGRP, -1) == -EINVAL);
    CHECK(ioctl_int(g_line, TTY_SET_PGRP, 30000) == -ESRCH);

    // Hand the foreground to another group: this process is then in the
    // background, and its group is orphaned (its parent is in another
    // session), so job control answers EIO instead of signalling it.
    long fg = spawn(foreground_group);
    CHECK(fg > 0);
    setpgid(fg, fg);
    CHECK(ioctl_int(g_line, TTY_SET_PGRP, (int)fg) == 0);
    int pgrp = 0;
    CHECK(ioctl(g_line, TTY_GET_PGRP, &pgrp) == 0 && pgrp == fg);
    char c;
    CHECK(sys_read(g_line, &c, 1) == -EIO);
    CHECK(sys_write(g_line, "o", 1) == -EIO);
    // Taking the foreground back is a change from the background too.
    CHECK(ioctl_int(g_line, TTY_SET_PGRP, (int)getpgrp()) == -ENOTTY);
    sys_kill((int)fg, SIGKILL);
    reap(fg);
    return 0;
}

// ---- ^C through the loop

int not_foreground(long)
{
    if (setpgid(0, 0) != 0 || catch_signal(SIGINT) != 0)
        return 100;
    sleep_ms(1500);
    return sig_count[SIGINT];
}

int test_intr_through_loop()
{
    CHECK(setsid() == sys_getpid());
    long fd = open_line(0, true, ISIG | ICANON);
    CHECK(fd >= 0);
    CHECK(catch_signal(SIGINT) == 0);
    long bg = spawn(not_foreground);
    CHECK(bg > 0);
    sleep_ms(100);

    CHECK(sys_write(fd, "\x03", 1) == 1);
    CHECK(wait_for(sig_count[SIGINT], 1));
    sleep_ms(100);
    CHECK(sig_count[SIGINT] == 1);
    // The character itself is not input.
    int queued = -1;
    CHECK(ioctl(fd, TTY_INPUT_QUEUED, &queued) == 0 && queued == 0);
    // The line still carries ordinary lines.
    CHECK(sys_write(fd, "ab\n", 3) == 3);
    char buf[8] = {};
    CHECK(sys_read(fd, buf, sizeof(buf)) == 3 && memcmp(buf, "ab\n", 3) == 0);
    // Only the foreground group was signalled.
    CHECK(exited_with(reap(bg), 0));
    return 0;
}

// ---- hangup

int blocked_reader(long)
{
    char c;
    long r = sys_read(g_line, &c, 1);
    return r == 0 ? 0 : 50 + (int)(r < 0 ? -r : 40);
}

int vhangup_as_user(long)
{
    if (setuid(kUser) != 0)
        return 100;
    return ioctl(g_line, TTY_VHANGUP) == -EPERM ? 0 : 1;
}

int test_vhangup()
{
    CHECK(setsid() == sys_getpid());
    g_line = open_line(0, false, ICANON);
    CHECK(g_line >= 0);
    // Both signals are pending when the ioctl returns; SIGCONT waits for
    // the SIGHUP handler to finish, so the handlers run in the order the
    // signals are taken.
    sigset_t cont = sigset_of(SIGCONT);
    CHECK(set_handler(SIGHUP, (void *)record_handler, 0, &cont) == 0 && catch_signal(SIGCONT) == 0);
    CHECK(exited_with(reap(spawn(vhangup_as_user)), 0));
    CHECK(sig_seen == 0);

    long reader = spawn(blocked_reader);
    CHECK(reader > 0);
    sleep_ms(200);
    CHECK(ioctl(g_line, TTY_VHANGUP) == 0);
    // The session leader hears SIGHUP, then SIGCONT; nobody else is told.
    CHECK(sig_seen == 2 && sig_order[0] == SIGHUP && sig_order[1] == SIGCONT);
    CHECK(exited_with(reap(reader), 0));

    // The file is cut off from the line.
    char c;
    CHECK(sys_write(g_line, "h", 1) == -EIO);
    CHECK(sys_read(g_line, &c, 1) == 0);
    termios t = {};
    CHECK(ioctl(g_line, TTY_GET_SETTINGS, &t) == -EIO);
    CHECK(ioctl_int(g_line, TTY_SET_PGRP, (int)getpgrp()) == -ENOTTY);
    CHECK(sys_open("/dev/tty", O_RDWR) == -ENXIO);
    // A new open gets a working line.
    long again = sys_open(kLine, O_RDWR | O_NONBLOCK | O_NOCTTY);
    CHECK(again >= 0);
    CHECK(sys_write(again, "h", 1) == 1);
    CHECK(ioctl(again, TTY_GET_SETTINGS, &t) == 0);
    return 0;
}

// ---- asynchronous input

int test_sigio()
{
    long fd = open_line(O_NOCTTY, true);
    CHECK(fd >= 0);
    CHECK(catch_signal(SIGIO) == 0);
    char c = 0;
    // Without FIOASYNC, input arrives silently.
    CHECK(sys_write(fd, "y", 1) == 1);
    CHECK(read_all(fd, &c, 1) == 1 && c == 'y');
    CHECK(sig_count[SIGIO] == 0);

    CHECK(ioctl_int(fd, FIOASYNC, 1) == 0);
    CHECK(fcntl(fd, F_SETOWN, sys_getpid()) == 0);
    CHECK(fcntl(fd, F_GETOWN) == sys_getpid());
    CHECK(sys_write(fd, "z", 1) == 1);
    CHECK(wait_for(sig_count[SIGIO], 1));
    CHECK(read_all(fd, &c, 1) == 1 && c == 'z');

    // Switched off again: silence.
    CHECK(ioctl_int(fd, FIOASYNC, 0) == 0);
    int before = sig_count[SIGIO];
    CHECK(sys_write(fd, "q", 1) == 1);
    CHECK(read_all(fd, &c, 1) == 1 && c == 'q');
    CHECK(sig_count[SIGIO] == before);
    return 0;
}

// ---- a port the machine does not have

int test_absent_port()
{
    long fd = sys_open("/dev/ttyS3", O_RDWR | O_NONBLOCK | O_NOCTTY);
    CHECK(fd >= 0);
    serial_struct si = {};
    CHECK(ioctl(fd, SERIAL_GET_INFO, &si) == 0);
    CHECK(si.type == 0 && si.line == 3);
    CHECK(sys_write(fd, "a", 1) == -EIO);
    char c;
    CHECK(sys_read(fd, &c, 1) == -EIO);
    return 0;
}

// ---- records read out whole

// A record the kernel fills is copied out whole, the bytes no field owns
// included: those must read 0, not whatever lay on the kernel's stack.  The
// buffer starts as 0xAA so a byte left alone shows too.
int test_records_zero_padding()
{
    long fd = open_line(O_NOCTTY, false);
    CHECK(fd >= 0);
    struct {
        const char *what;
        unsigned long cmd;
        unsigned int size;
        unsigned int pad[3]; // offsets of the unowned bytes; 0 ends the list
    } const records[] = {
        {"termio", TTY_GET_TERMIO, sizeof(termio), {17}},
        {"serial_struct", SERIAL_GET_INFO, sizeof(serial_struct), {35, 50, 51}},
    };
    static_assert(sizeof(termio) == 18 && __builtin_offsetof(termio, c_cc) + NCC == 17);
    static_assert(__builtin_offsetof(serial_struct, reserved_char) == 35);
    static_assert(__builtin_offsetof(serial_struct, iomem_reg_shift) == 48);
    static_assert(__builtin_offsetof(serial_struct, port_high) == 52);
    for (const auto &r : records) {
        unsigned char buf[64];
        memset(buf, 0xaa, sizeof(buf));
        CHECK(ioctl(fd, r.cmd, buf) == 0);
        for (unsigned int off : r.pad) {
            if (!off)
                break;
            if (buf[off] != 0) {
                print(r.what);
                print_num(": byte ", off);
                print_num(" holds ", buf[off]);
                print("\n");
            }
            CHECK(buf[off] == 0);
        }
        // Nothing beyond the record is touched.
        CHECK(buf[r.size] == 0xaa);
    }
    sys_close(fd);
    return 0;
}

// ---- bad requests

int set_info_as_user(long)
{
    serial_struct si = {};
    if (ioctl(g_line, SERIAL_GET_INFO, &si) != 0)
        return 1;
    if (setuid(kUser) != 0)
        return 100;
    // What a user may touch: nothing else changes, so it is accepted.
    if (ioctl(g_line, SERIAL_SET_INFO, &si) != 0)
        return 2;
    serial_struct slow = si;
    slow.baud_base = 9600;
    if (ioctl(g_line, SERIAL_SET_INFO, &slow) != -EPERM)
        return 3;
    termios t = {};
    if (ioctl(g_line, TTY_SET_LOCKED_SETTINGS, &t) != -EPERM)
        return 4;
    // Pushing input needs the line as controlling terminal.
    if (ioctl(g_line, TIOCSTI, "x") != -EPERM)
        return 5;
    if (ioctl(g_line, SERIAL_AUTOCONFIG) != -EPERM)
        return 6;
    serial_struct back = {};
    if (ioctl(g_line, SERIAL_GET_INFO, &back) != 0 || back.baud_base != si.baud_base)
        return 7;
    return 0;
}

const int kLdisc[] = {NR_LDISCS, -1, NR_LDISCS - 1, N_TTY};

int test_bad_requests()
{
    g_line = open_line(O_NOCTTY, false);
    CHECK(g_line >= 0);

    struct request {
        unsigned long cmd;
        long arg;
        long result;
    } const requests[] = {
        {0x54FF, 0, -ENOTTY},                   // nobody's command
        {TTY_SET_LDISC, L(&kLdisc[0]), -EINVAL}, // past the last discipline
        {TTY_SET_LDISC, L(&kLdisc[1]), -EINVAL},
        {TTY_SET_LDISC, L(&kLdisc[2]), -EINVAL}, // none registered there
        {TTY_SET_LDISC, 0, -EFAULT},
        {TTY_GET_SETTINGS, 0, -EFAULT},
        {TTY_SET_SETTINGS2, (long)0xC0000000u, -EFAULT},
        {TTY_GET_WINSIZE, 16, -EFAULT},
        {TTY_FLUSH, 5, -EINVAL},
        {TTY_FLOW_CONTROL, 7, -EINVAL},
        {TTY_SET_LDISC, L(&kLdisc[3]), 0}, // the one it has
    };
    for (const request &r : requests) {
        long got = ioctl_val(g_line, r.cmd, r.arg);
        if (got != r.result) {
            char buf[16];
            print("  ioctl 0x");
            print(utoa(r.cmd, buf, 16));
            print_num(" returned ", got);
        }
        CHECK(got == r.result);
    }
    int ld = -1;
    CHECK(ioctl(g_line, TTY_GET_LDISC, &ld) == 0 && ld == N_TTY);

    // The line as the driver found it.
    serial_struct si = {};
    CHECK(ioctl(g_line, SERIAL_GET_INFO, &si) == 0);
    CHECK(si.line == 1 && si.port == 0x2f8 && si.irq == 3);
    CHECK(si.type == 4 && si.xmit_fifo_size == 16 && si.baud_base == 115200);

    CHECK(exited_with(reap(spawn(set_info_as_user)), 0));
    return 0;
}

} // namespace

CASES({"loop", test_loop}, {"settings_round_trip", test_settings_round_trip},
      {"winsize_signals", test_winsize_signals}, {"exclusive", test_exclusive},
      {"controlling_tty", test_controlling_tty}, {"drop_ctty", test_drop_ctty},
      {"job_control", test_job_control}, {"intr_through_loop", test_intr_through_loop},
      {"vhangup", test_vhangup}, {"sigio", test_sigio}, {"absent_port", test_absent_port},
      {"bad_requests", test_bad_requests}, {"records_zero_padding", test_records_zero_padding})
