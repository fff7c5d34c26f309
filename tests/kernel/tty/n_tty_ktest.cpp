// The default line discipline on the test driver: line editing, echo and
// input translation as one table (bytes and settings in, what reads
// return and what the driver was given out), output processing with a
// driver that has little room, the VMIN/VTIME timings, signal characters,
// flow control, the two receive-room limits, the fall-back when N_TTY
// itself cannot be opened, a producer in timer context against a small
// flip-buffer limit, and discipline switches in the middle of a burst.
//
// Every case opens line 0 through a node on a private ramfs (with
// O_NOCTTY: the runner must not gain a controlling terminal); the driver
// resets the settings on every first open.
#include "ttytest.h"

#include "../fs/fs_fixture.h"
#include "../sched/ktask.h"

#include <tovix/err.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/sys_task.h>
#include <tovix/timer.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/stat.h>

namespace {

// ------------------------------------------------------------ fixture

struct line_fixture {
    fs_fixture fs;
    struct dentry *node;
    struct file *file;
    tty_struct *tty;
};

// Opens line `index` (O_RDWR | O_NOCTTY | extra): 0, or the failure
// reported on t with nothing held.
int line_open(ktest *t, line_fixture *f, int index, int extra = O_NONBLOCK)
{
    *f = {};
    int err = ttytest_register();
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "ttytest registration: %d", err);
        return err;
    }
    ttytest_reset(index);
    ttytest_reset(index ^ 1);
    if (fsfix_mount_ramfs(t, &f->fs))
        return -1;
    char name[16] = "ttytestN";
    name[7] = (char)('0' + index);
    f->node = fsfix_mknod(f->fs.root, name, S_IFCHR | 0600, MKDEV(TTYTEST_MAJOR, index));
    if (IS_ERR(f->node)) {
        ktest_fail(t, __FILE__, __LINE__, "mknod: %ld", PTR_ERR(f->node));
        fsfix_unmount(&f->fs);
        return -1;
    }
    f->file = fsfix_open(&f->fs, f->node, O_RDWR | O_NOCTTY | extra);
    if (IS_ERR(f->file)) {
        ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(f->file));
        dput(f->node);
        fsfix_unmount(&f->fs);
        return -1;
    }
    f->tty = file_tty(f->file);
    return 0;
}

// Another file on the same node.
struct file *line_reopen(line_fixture *f, int extra = O_NONBLOCK)
{
    return fsfix_open(&f->fs, f->node, O_RDWR | O_NOCTTY | extra);
}

void line_close(line_fixture *f)
{
    fsfix_close(f->file);
    dput(f->node);
    fsfix_unmount(&f->fs);
}

struct settings {
    tcflag_t iset, iclr, oset, oclr, lset, lclr;
    unsigned char vmin, vtime;
};

void apply(tty_struct *tty, const settings &s)
{
    struct ktermios kt = tty->termios;
    kt.c_iflag = (kt.c_iflag | s.iset) & ~s.iclr;
    kt.c_oflag = (kt.c_oflag | s.oset) & ~s.oclr;
    kt.c_lflag = (kt.c_lflag | s.lset) & ~s.lclr;
    kt.c_cc[VMIN] = s.vmin;
    kt.c_cc[VTIME] = s.vtime;
    tty_set_termios(tty, &kt);
}

// Raw input: no translation, no echo, no signals, reads return what is
// there.
constexpr settings RAW = {0, ICRNL | IXON, 0, OPOST, 0, ICANON | ECHO | ISIG | IEXTEN, 1, 0};

// Flag letters of the table: '.' normal, B break, P parity, F frame, O overrun.
char flag_of(char letter)
{
    switch (letter) {
    case 'B':
        return TTY_BREAK;
    case 'P':
        return TTY_PARITY;
    case 'F':
        return TTY_FRAME;
    case 'O':
        return TTY_OVERRUN;
    default:
        return TTY_NORMAL;
    }
}

// Input as the line receives it: through the flip buffer, delivered
// before this returns.
void feed(line_fixture *f, int index, const char *bytes, size_t n, const char *flag_letters = nullptr)
{
    char flags[256];
    const char *fp = nullptr;
    if (flag_letters) {
        for (size_t i = 0; i < n && i < sizeof(flags); i++)
            flags[i] = flag_of(flag_letters[i]);
        fp = flags;
    }
    ttytest_receive(index, reinterpret_cast<const unsigned char *>(bytes), fp, n);
    tty_flush_to_ldisc(f->tty);
}

ssize_t kread(struct file *file, void *buf, size_t n)
{
    loff_t pos = 0;
    return fsfix_read(file, buf, n, &pos);
}

ssize_t kwrite(struct file *file, const void *buf, size_t n)
{
    loff_t pos = 0;
    return fsfix_write(file, buf, n, &pos);
}

long kioctl(struct file *file, unsigned int cmd, void *arg)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long r = vfs_ioctl(file, cmd, (unsigned long)arg);
    set_fs(old);
    return r;
}

// Reads a non-blocking file until it has nothing more, each read's bytes
// followed by '|' (so an end-of-file read shows as a lone '|').
size_t read_transcript(struct file *file, char *out, size_t size)
{
    size_t len = 0;
    for (int reads = 0; reads < 64; reads++) {
        char buf[512];
        ssize_t n = kread(file, buf, sizeof(buf));
        if (n < 0)
            break;
        for (ssize_t i = 0; i < n && len < size; i++)
            out[len++] = buf[i];
        if (len < size)
            out[len++] = '|';
    }
    return len;
}

struct bytes {
    const char *p;
    size_t n;
};
#define B(s) bytes{s, sizeof(s) - 1}
constexpr bytes NONE = {"", 0};

void expect_bytes(ktest *t, const char *what, const char *name, const void *got, size_t got_n, bytes want)
{
    if (got_n == want.n && !memcmp(got, want.p, want.n))
        return;
    char shown[160];
    size_t k = 0;
    const unsigned char *g = static_cast<const unsigned char *>(got);
    for (size_t i = 0; i < got_n && k + 5 < sizeof(shown); i++) {
        unsigned char c = g[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown[k++] = (char)c;
        } else {
            static const char hex[] = "0123456789abcdef";
            shown[k++] = '\\';
            shown[k++] = 'x';
            shown[k++] = hex[c >> 4];
            shown[k++] = hex[c & 15];
        }
    }
    shown[k] = '\0';
    ktest_fail(t, __FILE__, __LINE__, "%s: %s: got %zu bytes \"%s\", want %zu", name, what, got_n, shown, want.n);
}

// ------------------------------------------------------------ the table

struct edit_case {
    const char *name;
    settings s;
    bytes in;          // first batch
    const char *flags; // flag letters of the first batch, or null
    bytes in2;         // a second batch
    bytes reads;       // the read transcript
    bytes echo;        // what the driver was given
};

constexpr tcflag_t NONCANON_LCLR = ICANON | ECHO | ISIG | IEXTEN;
constexpr settings STD = {0, 0, 0, 0, 0, 0, 1, 0};
// Non-canonical, no echo or signals, input flags as given.
constexpr settings flags_in(tcflag_t iset, tcflag_t iclr = ICRNL | IXON)
{
    return {iset, iclr, 0, 0, 0, NONCANON_LCLR, 1, 0};
}

const edit_case edit_cases[] = {
    {"erase", STD, B("abc\x7f\n"), nullptr, NONE, B("ab\n|"), B("abc\b \b\r\n")},
    {"erase without ECHOE shows the character", {0, 0, 0, 0, 0, ECHOE, 1, 0}, B("abc\x7f\n"), nullptr, NONE,
     B("ab\n|"), B("abc^?\r\n")},
    {"erase on an empty line", STD, B("\x7f\x7fz\n"), nullptr, NONE, B("z\n|"), B("z\r\n")},
    {"werase takes trailing blanks and a word", STD, B("foo bar  \x17\n"), nullptr, NONE, B("foo \n|"),
     B("foo bar  \b \b\b \b\b \b\b \b\b \b\r\n")},
    {"kill erases character by character", STD, B("abc\x15x\n"), nullptr, NONE, B("x\n|"),
     B("abc\b \b\b \b\b \bx\r\n")},
    {"kill without ECHOKE", {0, 0, 0, 0, 0, ECHOKE, 1, 0}, B("abc\x15x\n"), nullptr, NONE, B("x\n|"),
     B("abc^U\r\nx\r\n")},
    {"kill without ECHO", {0, 0, 0, 0, 0, ECHO, 1, 0}, B("abc\x15x\n"), nullptr, NONE, B("x\n|"), NONE},
    {"tab erase from the line start", STD, B("ab\t\x7f\n"), nullptr, NONE, B("ab\n|"),
     B("ab\t\b\b\b\b\b\b\r\n")},
    {"tab erase after a tab", STD, B("\tab\t\x7f\n"), nullptr, NONE, B("\tab\n|"),
     B("\tab\t\b\b\b\b\b\b\r\n")},
    {"IUTF8 erases a whole character", {IUTF8, 0, 0, 0, 0, 0, 1, 0}, B("a\xc3\xa9\x7f\n"), nullptr, NONE,
     B("a\n|"), B("a\xc3\xa9\b \b\r\n")},
    {"without IUTF8 one byte goes", STD, B("a\xc3\xa9\x7f\n"), nullptr, NONE, B("a\xc3\n|"),
     B("a\xc3\xa9\b \b\r\n")},
    {"ECHOCTL caret form and its erase", STD, B("\x01\x7f\n"), nullptr, NONE, B("\n|"),
     B("^A\b \b\b \b\r\n")},
    {"control characters without ECHOCTL", {0, 0, 0, 0, 0, ECHOCTL, 1, 0}, B("\x01\x02\x7f\n"), nullptr, NONE,
     B("\x01\n|"), B("\x01\x02\r\n")},
    {"ICRNL", STD, B("a\r"), nullptr, NONE, B("a\n|"), B("a\r\n")},
    {"IGNCR", {IGNCR, 0, 0, 0, 0, 0, 1, 0}, B("a\rb\n"), nullptr, NONE, B("ab\n|"), B("ab\r\n")},
    {"INLCR", {INLCR, ICRNL | IXON, 0, 0, 0, NONCANON_LCLR, 1, 0}, B("a\nb\r"), nullptr, NONE, B("a\rb\r|"),
     NONE},
    {"EOF at the start of a line reads as end of file", STD, B("\x04"), nullptr, NONE, B("|"), NONE},
    {"EOF ends a line without a newline", STD, B("ab\x04" "cd\n"), nullptr, NONE, B("ab|cd\n|"), B("abcd\r\n")},
    {"EOF after a complete line", STD, B("ab\n\x04"), nullptr, NONE, B("ab\n||"), B("ab\r\n")},
    {"LNEXT takes the next character literally", STD, B("\x16\x03\n"), nullptr, NONE, B("\x03\n|"),
     B("^\b^C\r\n")},
    {"LNEXT at the end of one batch applies to the next", STD, B("\x16"), nullptr, B("\x7f\n"), B("\x7f\n|"),
     B("^\b^?\r\n")},
    {"REPRINT", STD, B("ab\x12" "c\n"), nullptr, NONE, B("abc\n|"), B("ab^R\r\nabc\r\n")},
    {"INTR flushes the line and echoes", STD, B("ab"), nullptr, B("\x03" "cd\n"), B("cd\n|"),
     B("ab^Ccd\r\n")},
    {"INTR with NOFLSH keeps the line", {0, 0, 0, 0, NOFLSH, 0, 1, 0}, B("ab"), nullptr, B("\x03" "cd\n"),
     B("abcd\n|"), B("ab^Ccd\r\n")},
    {"ISIG off: INTR is data", {0, 0, 0, 0, 0, ISIG, 1, 0}, B("a\x03\n"), nullptr, NONE, B("a\x03\n|"),
     B("a^C\r\n")},
    {"STOP and START are consumed", STD, B("a\x13" "b\x11" "c\n"), nullptr, NONE, B("abc\n|"), B("abc\r\n")},
    {"ISTRIP", {ISTRIP, 0, 0, 0, 0, 0, 1, 0}, B("\xe1\n"), nullptr, NONE, B("a\n|"), B("a\r\n")},
    {"break under BRKINT flushes", flags_in(BRKINT), B("abc"), "..B", B("d"), B("d|"), NONE},
    {"break under IGNBRK", flags_in(IGNBRK | BRKINT), B("abc"), ".B.", NONE, B("ac|"), NONE},
    {"break marked by PARMRK", flags_in(PARMRK), B("abc"), ".B.", NONE, B("a\xff\0\0c|"), NONE},
    {"break as a zero byte", flags_in(0), B("abc"), ".B.", NONE, B("a\0c|"), NONE},
    {"parity error marked under INPCK and PARMRK", flags_in(INPCK | PARMRK), B("axc"), ".P.", NONE,
     B("a\xff\0xc|"), NONE},
    {"framing error marked under INPCK and PARMRK", flags_in(INPCK | PARMRK), B("axc"), ".F.", NONE,
     B("a\xff\0xc|"), NONE},
    {"parity error as zero under INPCK", flags_in(INPCK), B("axc"), ".P.", NONE, B("a\0c|"), NONE},
    {"parity error dropped under IGNPAR", flags_in(INPCK | IGNPAR | PARMRK), B("axc"), ".P.", NONE, B("ac|"),
     NONE},
    {"parity error passed without INPCK", flags_in(PARMRK), B("axc"), ".P.", NONE, B("axc|"), NONE},
    {"PARMRK doubles a received 0xff", flags_in(PARMRK), B("a\xff" "c"), nullptr, NONE, B("a\xff\xff" "c|"),
     NONE},
    {"an overrun stores nothing", flags_in(0), B("abc"), ".O.", NONE, B("ac|"), NONE},
};

void editing_table(ktest *t)
{
    for (const edit_case &c : edit_cases) {
        line_fixture f;
        if (line_open(t, &f, 0))
            return;
        // Flags must reach the discipline even in raw mode.
        ttytest_set_real_raw(false);
        apply(f.tty, c.s);
        feed(&f, 0, c.in.p, c.in.n, c.flags);
        if (c.in2.n)
            feed(&f, 0, c.in2.p, c.in2.n);

        char got[512];
        size_t n = read_transcript(f.file, got, sizeof(got));
        expect_bytes(t, "reads", c.name, got, n, c.reads);

        unsigned char out[512];
        size_t on = ttytest_take_output(0, out, sizeof(out));
        expect_bytes(t, "echo", c.name, out, on, c.echo);
        ttytest_set_real_raw(true);
        line_close(&f);
    }
}

// A tab typed on a line that began at column 3 (after a prompt) is erased
// back to column 3.
void tab_erase_after_prompt(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    KT_EXPECT_EQ(t, kwrite(f.file, "ab>", 3), 3);
    feed(&f, 0, "\t\x7fz\t\x7f\n", 6);
    unsigned char out[64];
    size_t on = ttytest_take_output(0, out, sizeof(out));
    expect_bytes(t, "echo", "tab after a prompt", out, on,
                 B("ab>\t\b\b\b\b\bz\t\b\b\b\b\r\n"));
    line_close(&f);
}

// ------------------------------------------------------------ output

struct output_case {
    const char *name;
    tcflag_t oset, oclr;
    int room;      // the driver's budget
    bytes data;
    long written;  // the write's result
    bytes out;     // what the driver was given
};

const output_case output_cases[] = {
    {"ONLCR with one byte of room writes nothing", 0, 0, 1, B("\n"), -EAGAIN, NONE},
    {"ONLCR with room", 0, 0, TTYTEST_ROOM_UNLIMITED, B("a\nb"), 3, B("a\r\nb")},
    {"ONLCR stops after the bytes that fitted", 0, 0, 2, B("a\nb"), 1, B("a")},
    {"XTABS at column 3", XTABS, 0, TTYTEST_ROOM_UNLIMITED, B("abc\tX"), 5, B("abc     X")},
    {"XTABS with one byte of room", XTABS, 0, 1, B("\t"), -EAGAIN, NONE},
    {"tab kept without XTABS", 0, 0, TTYTEST_ROOM_UNLIMITED, B("a\tb"), 3, B("a\tb")},
    {"OCRNL", OCRNL, 0, TTYTEST_ROOM_UNLIMITED, B("a\r"), 2, B("a\n")},
    {"ONOCR drops a return at column 0", ONOCR, 0, TTYTEST_ROOM_UNLIMITED, B("\ra\r"), 3, B("a\r")},
    {"OLCUC", OLCUC, 0, TTYTEST_ROOM_UNLIMITED, B("aB1"), 3, B("AB1")},
    {"no OPOST passes bytes through", 0, OPOST, 2, B("\n\tx"), 2, B("\n\t")},
};

void output_table(ktest *t)
{
    for (const output_case &c : output_cases) {
        line_fixture f;
        if (line_open(t, &f, 0))
            return;
        apply(f.tty, {0, 0, c.oset, c.oclr, 0, 0, 1, 0});
        ttytest_set_room(0, c.room);
        long r = kwrite(f.file, c.data.p, c.data.n);
        if (r != c.written)
            ktest_fail(t, __FILE__, __LINE__, "%s: write gave %ld, want %ld", c.name, r, c.written);
        unsigned char out[64];
        size_t on = ttytest_take_output(0, out, sizeof(out));
        expect_bytes(t, "output", c.name, out, on, c.out);
        line_close(&f);
    }
}

// A write that found no room finishes once the driver has room again.
struct blocked_writer {
    struct file *file;
    long result;
};

int write_newline(void *arg)
{
    blocked_writer *w = static_cast<blocked_writer *>(arg);
    w->result = kwrite(w->file, "x\n", 2);
    return 0;
}

void write_waits_for_room(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0, 0))
        return;
    ttytest_set_room(0, 2);
    blocked_writer w = {f.file, -1};
    task_struct *p = ktask_start(write_newline, &w, "kt-ttywrite");
    // The "x" fits; the newline then waits for room.
    for (int i = 0; i < 500 && !READ_ONCE(ttytest_get_line(0)->out_len); i++)
        schedule_timeout_uninterruptible(1);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT_EQ(t, READ_ONCE(w.result), -1);
    unsigned char out[16];
    size_t on = ttytest_take_output(0, out, sizeof(out));
    expect_bytes(t, "before room", "blocked write", out, on, B("x"));
    ttytest_set_room(0, TTYTEST_ROOM_UNLIMITED);
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, w.result, 2);
    on = ttytest_take_output(0, out, sizeof(out));
    expect_bytes(t, "after room", "blocked write", out, on, B("\r\n"));
    line_close(&f);
}

// A hangup ends a read that waits for a line with end of file; the
// hung-up file's writes then fail.
struct blocked_reader {
    struct file *file;
    volatile bool started;
    long result;
};

int read_a_line(void *arg)
{
    blocked_reader *r = static_cast<blocked_reader *>(arg);
    char buf[16];
    r->started = true;
    r->result = kread(r->file, buf, sizeof(buf));
    return 0;
}

void hangup_ends_a_read(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0, 0))
        return;
    feed(&f, 0, "partial", 7);
    blocked_reader r = {f.file, false, -1};
    task_struct *p = ktask_start(read_a_line, &r, "kt-ttyread");
    while (!r.started)
        schedule_timeout_uninterruptible(1);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT_EQ(t, READ_ONCE(r.result), -1);

    tty_vhangup(f.tty);
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, r.result, 0);
    KT_EXPECT_EQ(t, kwrite(f.file, "x", 1), -EIO);
    line_close(&f);
}

// ------------------------------------------------------------ VMIN and VTIME

struct late_input {
    line_fixture *f;
    long delay;
    const char *bytes;
};

int feed_later(void *arg)
{
    late_input *l = static_cast<late_input *>(arg);
    schedule_timeout_uninterruptible(l->delay);
    ttytest_receive(0, reinterpret_cast<const unsigned char *>(l->bytes), nullptr, strlen(l->bytes));
    return 0;
}

void vmin_vtime(ktest *t)
{
    struct timing_case {
        const char *name;
        unsigned char vmin, vtime;
        const char *now;   // there before the read
        const char *later; // arrives 20 ticks into the read (or null)
        long result;
        // A lower bound shows the read waited; an upper bound below the
        // time limit shows it did not.  Otherwise the result tells, and a
        // host that stalls the guest cannot fail the case.
        long min_ticks, max_ticks;
    };
    static const timing_case cases[] = {
        // Returns at once with what is there, possibly nothing.
        {"VMIN 0 VTIME 0, empty", 0, 0, "", nullptr, 0, 0, 250},
        {"VMIN 0 VTIME 0, two bytes", 0, 0, "ab", nullptr, 2, 0, 250},
        // Waits up to half a second for the first byte; with a five-second
        // limit, a byte after 20 ticks ends the read long before it.
        {"VMIN 0 VTIME 5, nothing comes", 0, 5, "", nullptr, 0, 125, 1000},
        {"VMIN 0 VTIME 50, a byte comes", 0, 50, "", "z", 1, 15, 1249},
        // Waits for four bytes, however long.
        {"VMIN 4 VTIME 0", 4, 0, "ab", "cd", 4, 15, 1000},
        // The inter-byte timer runs once bytes have come.  With the rest
        // on its way the timer is the longest there is (25.5 s), so that a
        // feeder held back by the host still comes first.
        {"VMIN 4 VTIME 2", 4, 2, "ab", nullptr, 2, 50, 1000},
        {"VMIN 4 VTIME 255, enough bytes", 4, 255, "ab", "cd", 4, 15, 6374},
    };

    for (const timing_case &c : cases) {
        line_fixture f;
        if (line_open(t, &f, 0, 0))
            return;
        settings s = RAW;
        s.vmin = c.vmin;
        s.vtime = c.vtime;
        apply(f.tty, s);
        if (*c.now)
            feed(&f, 0, c.now, strlen(c.now));

        late_input l = {&f, 20, c.later};
        task_struct *p = c.later ? ktask_start(feed_later, &l, "kt-ttyfeed") : nullptr;
        char buf[16];
        unsigned long start = jiffies;
        long r = kread(f.file, buf, sizeof(buf));
        long took = (long)(jiffies - start);
        if (p)
            ktask_wait_dead(p);

        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: read gave %ld, want %ld", c.name, r, c.result);
        if (took < c.min_ticks || took > c.max_ticks)
            ktest_fail(t, __FILE__, __LINE__, "%s: read took %ld ticks, want %ld-%ld", c.name, took, c.min_ticks,
                       c.max_ticks);
        line_close(&f);
    }
}

// ------------------------------------------------------------ signals

struct sig_target {
    volatile bool ready;
    volatile bool done;
};

int catch_signals(void *arg)
{
    sig_target *s = static_cast<sig_target *>(arg);
    sys_setsid();
    // Handlers that never run (a kernel thread never returns to user
    // mode) keep the signals pending where the case can see them.
    auto handler = reinterpret_cast<__sighandler_t>(0x8048000);
    current->sighand->action[SIGINT - 1].sa.sa_handler = handler;
    current->sighand->action[SIGQUIT - 1].sa.sa_handler = handler;
    current->sighand->action[SIGTSTP - 1].sa.sa_handler = handler;
    current->sighand->action[SIGIO - 1].sa.sa_handler = handler;
    s->ready = true;
    while (!s->done)
        schedule_timeout_uninterruptible(1);
    flush_signals(current);
    return 0;
}

void signal_characters(ktest *t)
{
    sig_target s = {};
    task_struct *p = ktask_start(catch_signals, &s, "kt-ttysig");
    while (!s.ready)
        schedule_timeout_uninterruptible(1);

    line_fixture f;
    if (line_open(t, &f, 0)) {
        s.done = true;
        ktask_wait_dead(p);
        return;
    }
    spin_lock_irq(&f.tty->ctrl_lock);
    struct pid *old = f.tty->pgrp;
    f.tty->pgrp = get_pid(task_pgrp(p));
    spin_unlock_irq(&f.tty->ctrl_lock);

    struct {
        const char *in;
        int sig;
    } chars[] = {{"\x03", SIGINT}, {"\x1c", SIGQUIT}, {"\x1a", SIGTSTP}};
    for (auto &c : chars) {
        feed(&f, 0, c.in, 1);
        if (!sigismember(&p->signal->shared_pending.signal, c.sig))
            ktest_fail(t, __FILE__, __LINE__, "signal %d not sent to the foreground group", c.sig);
    }
    // A break under BRKINT interrupts too.
    flush_signals(p);
    apply(f.tty, flags_in(BRKINT));
    feed(&f, 0, "x", 1, "B");
    KT_EXPECT(t, sigismember(&p->signal->shared_pending.signal, SIGINT));

    spin_lock_irq(&f.tty->ctrl_lock);
    put_pid(f.tty->pgrp);
    f.tty->pgrp = old;
    spin_unlock_irq(&f.tty->ctrl_lock);
    line_close(&f);
    s.done = true;
    ktask_wait_dead(p);
}

bool sigio_pending(task_struct *p)
{
    return sigismember(&p->pending.signal, SIGIO) || sigismember(&p->signal->shared_pending.signal, SIGIO);
}

// With asynchronous notification on, input raises SIGIO for the file's
// owner, and so does room for a write that found none.
void sigio_notification(ktest *t)
{
    sig_target s = {};
    task_struct *p = ktask_start(catch_signals, &s, "kt-ttyio");
    while (!s.ready)
        schedule_timeout_uninterruptible(1);

    line_fixture f;
    if (line_open(t, &f, 0)) {
        s.done = true;
        ktask_wait_dead(p);
        return;
    }
    apply(f.tty, RAW);
    KT_EXPECT(t, f.file->f_op->fasync(3, f.file, 1) >= 0);
    struct pid *owner = get_pid(task_pid(p));
    KT_EXPECT_EQ(t, __f_setown(f.file, owner, PIDTYPE_PID, 1), 0);
    put_pid(owner);

    KT_EXPECT(t, !sigio_pending(p));
    feed(&f, 0, "a", 1);
    KT_EXPECT(t, sigio_pending(p));
    flush_signals(p);

    ttytest_set_room(0, 0);
    KT_EXPECT_EQ(t, kwrite(f.file, "x", 1), -EAGAIN);
    KT_EXPECT(t, !sigio_pending(p));
    ttytest_set_room(0, TTYTEST_ROOM_UNLIMITED);
    KT_EXPECT(t, sigio_pending(p));

    f.file->f_op->fasync(3, f.file, 0);
    line_close(&f);
    s.done = true;
    ktask_wait_dead(p);
}

// ------------------------------------------------------------ flow control

void flow_control(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    ttytest_line *line = ttytest_get_line(0);

    feed(&f, 0, "\x13", 1);
    KT_EXPECT(t, f.tty->stopped);
    KT_EXPECT_EQ(t, line->stop_calls, 1);
    // Without IXANY only START restarts output.
    feed(&f, 0, "a", 1);
    KT_EXPECT(t, f.tty->stopped);
    feed(&f, 0, "\x11", 1);
    KT_EXPECT(t, !f.tty->stopped);
    KT_EXPECT_EQ(t, line->start_calls, 1);

    // With IXANY any character restarts it, and is stored.
    apply(f.tty, {IXANY, 0, 0, 0, 0, 0, 1, 0});
    feed(&f, 0, "\x13", 1);
    KT_EXPECT(t, f.tty->stopped);
    feed(&f, 0, "b\n", 2);
    KT_EXPECT(t, !f.tty->stopped);
    char got[32];
    size_t n = read_transcript(f.file, got, sizeof(got));
    expect_bytes(t, "reads", "IXANY", got, n, B("ab\n|"));

    // Switching IXON off restarts stopped output.
    feed(&f, 0, "\x13", 1);
    KT_EXPECT(t, f.tty->stopped);
    apply(f.tty, {0, IXON, 0, 0, 0, 0, 1, 0});
    KT_EXPECT(t, !f.tty->stopped);
    line_close(&f);
}

// ------------------------------------------------------------ the receive-room limits

// Ordinary bytes beyond what a canonical line may hold are dropped; a line
// end still fits, ERASE and KILL still act, and a reader gets a whole,
// uncorrupted line.
void canonical_ring_full(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    apply(f.tty, {0, 0, 0, 0, 0, ECHO, 1, 0});

    static char junk[5000];
    for (size_t i = 0; i < sizeof(junk); i++)
        junk[i] = (char)('a' + i % 26);
    feed(&f, 0, junk, sizeof(junk));

    unsigned int queued = 0;
    KT_EXPECT_EQ(t, kioctl(f.file, TTY_INPUT_QUEUED, &queued), 0);
    KT_EXPECT_EQ(t, queued, 0); // no complete line yet
    // Nothing is readable, and nothing is left waiting in the flip buffer.
    char probe;
    KT_EXPECT_EQ(t, kread(f.file, &probe, 1), -EAGAIN);

    // ERASE removes the last stored byte; the newline then ends the line.
    feed(&f, 0, "\x7f\n", 2);
    static char line[4200];
    long n = kread(f.file, line, sizeof(line));
    KT_EXPECT_EQ(t, n, 4093 + 1);
    bool intact = true;
    for (long i = 0; i < n - 1; i++)
        intact &= line[i] == junk[i];
    KT_EXPECT(t, intact);
    KT_EXPECT_EQ(t, line[n - 1], '\n');

    // Full again: KILL empties the line, and a new one reads normally.
    feed(&f, 0, junk, sizeof(junk));
    feed(&f, 0, "\x15" "ok\n", 4);
    n = kread(f.file, line, sizeof(line));
    expect_bytes(t, "line after kill", "full ring", line, n > 0 ? n : 0, B("ok\n"));
    line_close(&f);
}

// With PARMRK every received byte may take three ring bytes: a flood of
// parity errors must neither overrun the ring nor lose order; what does
// not fit waits in the flip buffer until a reader makes room.
void parmrk_room(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    apply(f.tty, flags_in(INPCK | PARMRK));

    constexpr int COUNT = 3000;
    static unsigned char data[COUNT];
    static char flags[COUNT];
    for (int i = 0; i < COUNT; i++) {
        data[i] = (unsigned char)(1 + i % 200);
        flags[i] = TTY_PARITY;
    }
    tty_port *port = &ttytest_get_line(0)->port;
    KT_EXPECT_EQ(t, tty_insert_flip_string_flags(port, data, flags, COUNT), COUNT);
    tty_flip_buffer_push(port);
    tty_flush_to_ldisc(f.tty);

    unsigned int queued = 0;
    KT_EXPECT_EQ(t, kioctl(f.file, TTY_INPUT_QUEUED, &queued), 0);
    KT_EXPECT(t, queued <= N_TTY_BUF_SIZE - 1);
    KT_EXPECT_EQ(t, queued % 3, 0);

    static unsigned char got[3 * COUNT];
    size_t have = 0;
    // The push to the line discipline is a work item, which may run on
    // another CPU and be held back there: an empty read waits a little,
    // bounded generously, before it asks again.
    for (int rounds = 0; rounds < 5000 && have < sizeof(got); rounds++) {
        long n = kread(f.file, got + have, sizeof(got) - have);
        if (n == -EAGAIN) {
            tty_flush_to_ldisc(f.tty);
            if (rounds >= 100)
                msleep(1);
            continue;
        }
        if (n <= 0)
            break;
        have += n;
    }
    KT_EXPECT_EQ(t, have, sizeof(got));
    bool intact = true;
    for (size_t i = 0; i + 2 < have; i += 3)
        intact &= got[i] == 0xff && got[i + 1] == 0 && got[i + 2] == data[i / 3];
    KT_EXPECT(t, intact);
    line_close(&f);
}

// Overruns are reported at most once a second, with the count since the
// last report.
void overrun_reports(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    // Real raw input would pass the flags by.
    ttytest_set_real_raw(false);
    apply(f.tty, flags_in(0));

    ktest_capture_begin();
    feed(&f, 0, "ab", 2, "OO");
    const char *early = ktest_capture_end();
    KT_EXPECT(t, !strstr(early, "input overrun"));

    schedule_timeout_uninterruptible(HZ + 2);
    ktest_capture_begin();
    feed(&f, 0, "c", 1, "O");
    feed(&f, 0, "d", 1, "O");
    const char *late = ktest_capture_end();
    KT_EXPECT(t, strstr(late, "ttytest0: 3 input overrun(s)") != nullptr);
    KT_EXPECT(t, !strstr(late, "1 input overrun(s)"));
    ttytest_set_real_raw(true);
    line_close(&f);
}

// ------------------------------------------------------------ input queries

void input_queued(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    feed(&f, 0, "ab\n\x04" "cd", 6);
    unsigned int queued = 0;
    KT_EXPECT_EQ(t, kioctl(f.file, TTY_INPUT_QUEUED, &queued), 0);
    KT_EXPECT_EQ(t, queued, 3); // "ab\n"; the EOF marker and the open line do not count
    int out = -1;
    KT_EXPECT_EQ(t, kioctl(f.file, TTY_OUTPUT_QUEUED, &out), 0);
    KT_EXPECT_EQ(t, out, 0);

    // A partly read line, then its EOF: the marker is consumed and the
    // read keeps waiting (here: EAGAIN) instead of reporting end of file.
    feed(&f, 0, "\n", 1);
    char buf[8];
    read_transcript(f.file, buf, sizeof(buf));
    feed(&f, 0, "xy\x04", 3);
    KT_EXPECT_EQ(t, kread(f.file, buf, 2), 2);
    KT_EXPECT_EQ(t, kread(f.file, buf, sizeof(buf)), -EAGAIN);
    line_close(&f);
}

// Readiness as poll sees it: writable while the driver has room, readable
// once a line is complete, and in non-canonical mode with VMIN set and no
// VTIME only once VMIN bytes are there (a read is satisfied earlier).
void poll_readiness(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    constexpr unsigned int IN = 0x041, OUT = 0x104;
    auto poll = [&]() { return tty_ldisc_N_TTY.poll(f.tty, f.file, nullptr); };

    KT_EXPECT_EQ(t, poll(), OUT);
    feed(&f, 0, "ab", 2);
    KT_EXPECT_EQ(t, poll(), OUT);
    feed(&f, 0, "\n", 1);
    KT_EXPECT_EQ(t, poll(), IN | OUT);
    ttytest_set_room(0, 0);
    KT_EXPECT_EQ(t, poll(), IN);
    ttytest_set_room(0, TTYTEST_ROOM_UNLIMITED);

    settings s = RAW;
    s.vmin = 3;
    apply(f.tty, s);
    char buf[8];
    read_transcript(f.file, buf, sizeof(buf));
    feed(&f, 0, "xy", 2);
    KT_EXPECT_EQ(t, poll(), OUT);
    feed(&f, 0, "z", 1);
    KT_EXPECT_EQ(t, poll(), IN | OUT);
    line_close(&f);
}

// Switching ICANON on turns what was typed into a line at once.
void canonical_switch(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    apply(f.tty, RAW);
    feed(&f, 0, "abc", 3);
    apply(f.tty, {0, ICRNL | IXON, 0, OPOST, ICANON, ECHO | ISIG | IEXTEN, 1, 0});
    feed(&f, 0, "de\n", 3);
    char got[32];
    size_t n = read_transcript(f.file, got, sizeof(got));
    expect_bytes(t, "reads", "ICANON switched on", got, n, B("abc|de\n|"));
    line_close(&f);
}

// ------------------------------------------------------------ throttling

void throttling(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    ttytest_line *line = ttytest_get_line(0);
    apply(f.tty, RAW);
    static char data[6000];
    memset(data, 'q', sizeof(data));
    feed(&f, 0, data, sizeof(data));
    KT_EXPECT(t, line->throttled);
    KT_EXPECT(t, line->throttle_calls >= 1);

    // Reading drains the ring: the driver is let go once at most 128
    // bytes wait, and the rest of the flip buffer comes in.
    static char buf[6000];
    size_t have = 0;
    for (int rounds = 0; rounds < 50 && have < sizeof(data); rounds++) {
        long n = kread(f.file, buf + have, sizeof(buf) - have);
        if (n == -EAGAIN) {
            tty_flush_to_ldisc(f.tty);
            continue;
        }
        if (n <= 0)
            break;
        have += n;
    }
    KT_EXPECT_EQ(t, have, sizeof(data));
    KT_EXPECT(t, !line->throttled);
    KT_EXPECT(t, line->unthrottle_calls >= 1);
    line_close(&f);
}

// ------------------------------------------------------------ real raw

void real_raw_path(ktest *t)
{
    for (int on = 0; on < 2; on++) {
        line_fixture f;
        if (line_open(t, &f, 0))
            return;
        ttytest_set_real_raw(on);
        apply(f.tty, RAW);
        // The fast path ignores flags; the raw one still marks breaks.
        feed(&f, 0, "abc", 3, ".B.");
        char got[16];
        size_t n = read_transcript(f.file, got, sizeof(got));
        expect_bytes(t, "reads", on ? "real raw" : "raw", got, n, on ? B("abc|") : B("a\0c|"));
        ttytest_set_real_raw(true);
        line_close(&f);
    }
}

// ------------------------------------------------------------ N_TTY cannot open

int refuse_open(tty_struct *) { return -ENOMEM; }

// A discipline record of the suite's own: everything else empty.
tty_ldisc_ops test_ldisc(const char *name, int (*open)(tty_struct *),
                         int (*receive)(tty_struct *, const unsigned char *, char *, int))
{
    tty_ldisc_ops ops{};
    ops.magic = TTY_LDISC_MAGIC;
    ops.name = name;
    ops.open = open;
    ops.receive_buf2 = receive;
    return ops;
}

tty_ldisc_ops refusing_ldisc;

// A switch to a discipline that cannot open falls back to the old one,
// then to N_TTY; when even N_TTY cannot open the terminal is left without
// a discipline and fails its I/O with EIO, and the next open installs
// N_TTY again.
void ntty_open_fails(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;

    refusing_ldisc = test_ldisc("ktrefuse", refuse_open, nullptr);
    KT_EXPECT_EQ(t, tty_register_ldisc(29, &refusing_ldisc), 0);
    // The old discipline is N_TTY and opens again: the switch fails
    // cleanly.
    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, 29), -ENOMEM);
    KT_EXPECT(t, f.tty->ldisc && f.tty->ldisc->ops == &tty_ldisc_N_TTY);
    KT_EXPECT_EQ(t, f.tty->termios.c_line, 0);

    // N_TTY itself refusing: slot 0 briefly holds the refusing record.
    // Registration resets a record's instance count; N_TTY's is kept.
    KT_EXPECT_EQ(t, tty_register_ldisc(0, &refusing_ldisc), 0);
    int err = tty_set_ldisc(f.tty, 29);
    int live = tty_ldisc_N_TTY.refcount;
    tty_register_ldisc(0, &tty_ldisc_N_TTY);
    tty_ldisc_N_TTY.refcount = live;
    KT_EXPECT(t, err < 0);
    KT_EXPECT(t, f.tty->ldisc == nullptr);
    KT_EXPECT(t, test_bit(TTY_IO_ERROR, reinterpret_cast<bitmap_word *>(&f.tty->flags)));
    char c;
    KT_EXPECT_EQ(t, kread(f.file, &c, 1), -EIO);
    KT_EXPECT_EQ(t, kwrite(f.file, "x", 1), -EIO);
    // Input meets no discipline and is dropped.
    feed(&f, 0, "lost", 4);

    struct file *again = line_reopen(&f);
    KT_EXPECT(t, !IS_ERR(again));
    if (!IS_ERR(again)) {
        KT_EXPECT(t, f.tty->ldisc && f.tty->ldisc->ops == &tty_ldisc_N_TTY);
        KT_EXPECT_EQ(t, kread(again, &c, 1), -EAGAIN);
        feed(&f, 0, "ok\n", 3);
        char got[8];
        size_t n = read_transcript(again, got, sizeof(got));
        expect_bytes(t, "reads", "after the reopen", got, n, B("ok\n|"));
        fsfix_close(again);
    }
    tty_unregister_ldisc(29);
    line_close(&f);
}

// ------------------------------------------------------------ bursts

// A discipline that keeps what it receives.
struct recording {
    unsigned char buf[8192];
    size_t n;
};
recording rec[2];

int record_into(int which, const unsigned char *cp, int count)
{
    recording *r = &rec[which];
    for (int i = 0; i < count && r->n < sizeof(r->buf); i++)
        r->buf[r->n++] = cp[i];
    return count;
}

int rec0_receive(tty_struct *, const unsigned char *cp, char *, int count) { return record_into(0, cp, count); }
int rec1_receive(tty_struct *, const unsigned char *cp, char *, int count) { return record_into(1, cp, count); }
int rec_open(tty_struct *) { return 0; }

tty_ldisc_ops recorder_ops[2];
constexpr int REC_DISC = 27;

void recorders_init(void)
{
    recorder_ops[0] = test_ldisc("ktrec0", rec_open, rec0_receive);
    recorder_ops[1] = test_ldisc("ktrec1", rec_open, rec1_receive);
    rec[0].n = rec[1].n = 0;
}

inline unsigned char seq(size_t i) { return (unsigned char)(i * 7 + i / 256); }

// A full N_TTY ring leaves the rest in the flip buffer; after a switch
// the new discipline receives exactly that rest.
void switch_hands_over_buffered_input(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    apply(f.tty, RAW);
    static unsigned char data[6000];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = seq(i);
    feed(&f, 0, reinterpret_cast<const char *>(data), sizeof(data));

    recorders_init();
    KT_EXPECT_EQ(t, tty_register_ldisc(REC_DISC, &recorder_ops[0]), 0);
    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, REC_DISC), 0);
    tty_flush_to_ldisc(f.tty);
    size_t rest = sizeof(data) - (N_TTY_BUF_SIZE - 1);
    KT_EXPECT_EQ(t, rec[0].n, rest);
    KT_EXPECT(t, rec[0].n == rest && !memcmp(rec[0].buf, data + N_TTY_BUF_SIZE - 1, rest));
    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, 0), 0);
    tty_unregister_ldisc(REC_DISC);
    line_close(&f);
}

// A producer in timer context: as much as the flip buffer takes each
// tick, retrying the rest on the next one.
struct timed_producer {
    struct timer_list timer;
    struct tty_port *port;
    size_t total, sent;
    size_t step;
    int refused;
    volatile bool finished;
};

void produce(unsigned long data)
{
    timed_producer *p = reinterpret_cast<timed_producer *>(data);
    while (p->sent < p->total) {
        unsigned char chunk[128];
        size_t n = p->total - p->sent < p->step ? p->total - p->sent : p->step;
        for (size_t i = 0; i < n; i++)
            chunk[i] = seq(p->sent + i);
        int took = tty_insert_flip_string(p->port, chunk, n);
        p->sent += took;
        if ((size_t)took < n) {
            p->refused++;
            break;
        }
        if (p->step < 128)
            break; // a slow line: one step per tick
    }
    tty_flip_buffer_push(p->port);
    if (p->sent < p->total)
        mod_timer(&p->timer, jiffies + 1);
    else
        p->finished = true;
}

void producer_start(timed_producer *p, struct tty_port *port, size_t total, size_t step)
{
    *p = {};
    p->port = port;
    p->total = total;
    p->step = step;
    init_timer(&p->timer);
    p->timer.function = produce;
    p->timer.data = reinterpret_cast<unsigned long>(p);
    mod_timer(&p->timer, jiffies + 1);
}

// mem_limit 256: the producer is refused again and again, yet a reader
// gets every byte, in order.
void timer_producer_small_limit(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0, 0))
        return;
    settings s = RAW;
    s.vmin = 0;
    s.vtime = 10;
    apply(f.tty, s);
    tty_port *port = &ttytest_get_line(0)->port;
    KT_EXPECT_EQ(t, tty_buffer_set_limit(port, 255), -EINVAL);
    KT_EXPECT_EQ(t, tty_buffer_set_limit(port, 256), 0);

    constexpr size_t TOTAL = 8192;
    static unsigned char got[TOTAL];
    static timed_producer p;
    producer_start(&p, port, TOTAL, 128);
    size_t have = 0;
    while (have < TOTAL) {
        long n = kread(f.file, got + have, TOTAL - have);
        if (n <= 0)
            break;
        have += n;
    }
    del_timer_sync(&p.timer);
    KT_EXPECT_EQ(t, have, TOTAL);
    bool ordered = true;
    for (size_t i = 0; i < have; i++)
        ordered &= got[i] == seq(i);
    KT_EXPECT(t, ordered);
    KT_EXPECT(t, p.refused > 0);
    tty_buffer_set_limit(port, TTYB_DEFAULT_MEM_LIMIT);
    line_close(&f);
}

// A switch between two disciplines while a timer keeps pushing: the two
// records together are the whole stream, in order.
void switch_mid_burst(ktest *t)
{
    line_fixture f;
    if (line_open(t, &f, 0))
        return;
    recorders_init();
    KT_EXPECT_EQ(t, tty_register_ldisc(REC_DISC, &recorder_ops[0]), 0);
    KT_EXPECT_EQ(t, tty_register_ldisc(REC_DISC + 1, &recorder_ops[1]), 0);
    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, REC_DISC), 0);

    constexpr size_t TOTAL = 4000;
    static timed_producer p;
    producer_start(&p, &ttytest_get_line(0)->port, TOTAL, 16);
    while (p.sent < TOTAL / 2)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, REC_DISC + 1), 0);
    while (!p.finished)
        schedule_timeout_uninterruptible(1);
    del_timer_sync(&p.timer);
    tty_flush_to_ldisc(f.tty);

    KT_EXPECT_EQ(t, rec[0].n + rec[1].n, TOTAL);
    KT_EXPECT(t, rec[0].n > 0 && rec[1].n > 0);
    bool ordered = true;
    for (size_t i = 0; i < rec[0].n; i++)
        ordered &= rec[0].buf[i] == seq(i);
    for (size_t i = 0; i < rec[1].n; i++)
        ordered &= rec[1].buf[i] == seq(rec[0].n + i);
    KT_EXPECT(t, ordered);

    KT_EXPECT_EQ(t, tty_set_ldisc(f.tty, 0), 0);
    tty_unregister_ldisc(REC_DISC + 1);
    tty_unregister_ldisc(REC_DISC);
    line_close(&f);
}

// Gives major 240 back to the other suites.
void release_driver(ktest *) { ttytest_unregister(); }

} // namespace

KTEST_SUITE(n_tty, KTEST_CASE(editing_table), KTEST_CASE(tab_erase_after_prompt), KTEST_CASE(output_table), KTEST_CASE(write_waits_for_room), KTEST_CASE(hangup_ends_a_read),
            KTEST_CASE(vmin_vtime), KTEST_CASE(signal_characters), KTEST_CASE(sigio_notification), KTEST_CASE(flow_control),
            KTEST_CASE(canonical_ring_full), KTEST_CASE(parmrk_room), KTEST_CASE(overrun_reports), KTEST_CASE(input_queued), KTEST_CASE(poll_readiness),
            KTEST_CASE(canonical_switch), KTEST_CASE(throttling), KTEST_CASE(real_raw_path),
            KTEST_CASE(ntty_open_fails), KTEST_CASE(switch_hands_over_buffered_input),
            KTEST_CASE(timer_producer_small_limit), KTEST_CASE(switch_mid_burst), KTEST_CASE(release_driver));
