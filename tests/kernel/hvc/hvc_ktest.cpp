// The hypervisor console framework over thvc, the RAM back end: console
// output with its carriage returns, the Ctrl-O SysRq escape on the console
// channel, output held while the back end answers -EAGAIN, input retried
// after -EAGAIN, the hangup on -EPIPE and on removal, and the index limits.
//
// Booted with "console=hvc0" (before the serial console, which stays the
// selected one), so that the first channel's index is the console's.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/hvc_console.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/sysrq.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/tty.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/stat.h>

#include "thvc.h"

namespace {

constexpr int kOutbuf = 128;
// Terminal numbers of the two channels the cases share: the first takes
// console index 0.
constexpr u32 kConsoleTerm = 0;
constexpr u32 kLineTerm = 1;

struct hvc_struct *console_hp;
struct hvc_struct *line_hp;

bool ensure_channels(ktest *t)
{
    if (console_hp && line_hp)
        return true;
    thvc_reset(kConsoleTerm);
    thvc_reset(kLineTerm);
    console_hp = hvc_alloc(kConsoleTerm, 0, &thvc_ops, kOutbuf);
    if (IS_ERR(console_hp)) {
        ktest_fail(t, __FILE__, __LINE__, "hvc_alloc: %ld", PTR_ERR(console_hp));
        console_hp = nullptr;
        return false;
    }
    line_hp = hvc_alloc(kLineTerm, 0, &thvc_ops, kOutbuf);
    if (IS_ERR(line_hp)) {
        ktest_fail(t, __FILE__, __LINE__, "hvc_alloc: %ld", PTR_ERR(line_hp));
        line_hp = nullptr;
        return false;
    }
    KT_EXPECT_EQ(t, console_hp->index, 0);
    KT_EXPECT_EQ(t, line_hp->index, 1);
    return true;
}

// Polls cond, kicking the poller, until it holds; false after a bound that
// only a hung framework reaches.
template <typename F> bool wait_until(F cond)
{
    for (unsigned int i = 0; i < 20 * HZ; i++) {
        if (cond())
            return true;
        hvc_kick();
        msleep(4);
    }
    return cond();
}

// /dev/hvcN, raw and non-blocking.
struct hvc_line {
    file *f = nullptr;

    bool open(ktest *t, int index)
    {
        char node[32];
        snprintf(node, sizeof(node), "/dev/ktest-hvc%d", index);
        sys_mkdir("/dev", 0755);
        long r = sys_mknod(node, S_IFCHR | 0600, new_encode_dev(MKDEV(HVC_MAJOR, index)));
        if (r != 0 && r != -EEXIST) {
            ktest_fail(t, __FILE__, __LINE__, "mknod %s: %ld", node, r);
            return false;
        }
        f = filp_open(node, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        if (IS_ERR(f)) {
            ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", node, PTR_ERR(f));
            f = nullptr;
            return false;
        }
        ktermios k;
        KT_EXPECT_EQ(t, vfs_ioctl(f, TTY_GET_SETTINGS, reinterpret_cast<unsigned long>(&k)), 0);
        k.c_iflag = 0;
        k.c_oflag = 0;
        k.c_lflag = 0;
        k.c_cc[VMIN] = 1;
        k.c_cc[VTIME] = 0;
        KT_EXPECT_EQ(t, vfs_ioctl(f, TTY_SET_SETTINGS, reinterpret_cast<unsigned long>(&k)), 0);
        return true;
    }

    ~hvc_line()
    {
        if (f) {
            filp_close(f, nullptr);
            flush_delayed_fput();
        }
    }

    ssize_t write(const char *s, size_t n)
    {
        loff_t pos = 0;
        return vfs_write(f, s, n, &pos);
    }

    // Reads until `want` bytes arrived (or the bound); returns the count.
    unsigned int read_all(char *buf, unsigned int want)
    {
        unsigned int got = 0;
        wait_until([&] {
            loff_t pos = 0;
            ssize_t r = vfs_read(f, buf + got, want - got, &pos);
            if (r > 0)
                got += static_cast<unsigned int>(r);
            return got >= want;
        });
        return got;
    }
};

char out[THVC_OUT_SIZE];

void console_output(ktest *t)
{
    if (!ensure_channels(t))
        return;
    thvc_clear_output(kConsoleTerm);
    printk(KERN_WARNING "hvc-ktest: one\nhvc-ktest: two\n");
    unsigned int n = thvc_output(kConsoleTerm, out, sizeof(out));
    KT_EXPECT(t, strstr(out, "hvc-ktest: one\r\n") != nullptr);
    KT_EXPECT(t, strstr(out, "hvc-ktest: two\r\n") != nullptr);
    // Every newline got exactly one carriage return before it.
    for (unsigned int i = 0; i < n; i++) {
        if (out[i] == '\n')
            KT_EXPECT(t, i > 0 && out[i - 1] == '\r' && (i < 2 || out[i - 2] != '\r'));
    }

    // -EAGAIN from the back end: the console retries until it is taken.
    thvc_clear_output(kConsoleTerm);
    thvc_chan(kConsoleTerm)->put_eagain_answers = 0;
    thvc_chan(kConsoleTerm)->put_eagain = 5;
    printk(KERN_WARNING "hvc-ktest: retried after EAGAIN\n");
    thvc_output(kConsoleTerm, out, sizeof(out));
    KT_EXPECT(t, strstr(out, "hvc-ktest: retried after EAGAIN\r\n") != nullptr);
    KT_EXPECT_EQ(t, thvc_chan(kConsoleTerm)->put_eagain_answers, 5u);
}

void sysrq_escape(ktest *t)
{
    if (!ensure_channels(t))
        return;
    hvc_line line;
    if (!line.open(t, console_hp->index))
        return;
    int saved_mask = sysrq_enabled;
    sysrq_toggle_support(1);
    ktest_capture_begin();
    // a, Ctrl-O t (SysRq t), Ctrl-O Ctrl-O (one Ctrl-O), b
    thvc_feed(kConsoleTerm, "a\x0ft\x0f\x0f" "b", 6);
    char buf[8] = {};
    unsigned int got = line.read_all(buf, 3);
    const char *log = ktest_capture_end();
    sysrq_toggle_support(saved_mask);
    KT_EXPECT_EQ(t, got, 3u);
    KT_EXPECT(t, memcmp(buf, "a\x0f" "b", 3) == 0);
    KT_EXPECT(t, log && strstr(log, "SysRq : Show State") != nullptr);
}

void output_waits_while_back_end_refuses(ktest *t)
{
    if (!ensure_channels(t))
        return;
    hvc_line line;
    if (!line.open(t, line_hp->index))
        return;
    thvc_clear_output(kLineTerm);
    thvc_chan(kLineTerm)->put_refuse = true;
    char msg[300];
    for (unsigned int i = 0; i < sizeof(msg); i++)
        msg[i] = static_cast<char>('A' + i % 26);
    // Only what the buffer holds is taken; then nothing more.
    KT_EXPECT_EQ(t, line.write(msg, sizeof(msg)), kOutbuf);
    KT_EXPECT_EQ(t, line.write(msg + kOutbuf, sizeof(msg) - kOutbuf), -EAGAIN);
    KT_EXPECT_EQ(t, thvc_chan(kLineTerm)->out_len, 0u);
    // The back end takes output again: the poller drains the buffer.
    thvc_chan(kLineTerm)->put_refuse = false;
    KT_EXPECT(t, wait_until([] { return thvc_chan(kLineTerm)->out_len >= (unsigned)kOutbuf; }));
    unsigned int sent = kOutbuf;
    wait_until([&] {
        ssize_t w = line.write(msg + sent, sizeof(msg) - sent);
        if (w > 0)
            sent += static_cast<unsigned int>(w);
        return sent == sizeof(msg);
    });
    KT_EXPECT_EQ(t, sent, sizeof(msg));
    KT_EXPECT(t, wait_until([] { return thvc_chan(kLineTerm)->out_len >= sizeof(msg); }));
    unsigned int n = thvc_output(kLineTerm, out, sizeof(out));
    KT_EXPECT_EQ(t, n, sizeof(msg));
    KT_EXPECT(t, memcmp(out, msg, sizeof(msg)) == 0);
}

void input_retried_after_eagain(ktest *t)
{
    if (!ensure_channels(t))
        return;
    hvc_line line;
    if (!line.open(t, line_hp->index))
        return;
    struct thvc_channel *c = thvc_chan(kLineTerm);
    unsigned int calls = c->get_calls;
    c->get_eagain = 3;
    thvc_feed(kLineTerm, "xyz", 3);
    char buf[4] = {};
    KT_EXPECT_EQ(t, line.read_all(buf, 3), 3u);
    KT_EXPECT(t, memcmp(buf, "xyz", 3) == 0);
    KT_EXPECT_EQ(t, c->get_eagain, 0);
    KT_EXPECT(t, c->get_calls >= calls + 4);
    // Ctrl-O off the console channel is an ordinary character.
    thvc_feed(kLineTerm, "\x0ft", 2);
    KT_EXPECT_EQ(t, line.read_all(buf, 2), 2u);
    KT_EXPECT(t, memcmp(buf, "\x0ft", 2) == 0);
}

void epipe_hangs_up(ktest *t)
{
    if (!ensure_channels(t))
        return;
    {
        hvc_line line;
        if (!line.open(t, line_hp->index))
            return;
        thvc_chan(kLineTerm)->get_epipe = true;
        KT_EXPECT(t, wait_until([&] { return tty_hung_up_p(line.f) != 0; }));
        KT_EXPECT_EQ(t, line.write("x", 1), -EIO);
        thvc_chan(kLineTerm)->get_epipe = false;
    }
    // Hung up and closed: the line opens afresh and works.
    hvc_line again;
    if (!again.open(t, line_hp->index))
        return;
    thvc_clear_output(kLineTerm);
    KT_EXPECT_EQ(t, again.write("ok", 2), 2);
    KT_EXPECT(t, wait_until([] { return thvc_chan(kLineTerm)->out_len == 2; }));
}

void index_limits(ktest *t)
{
    if (!ensure_channels(t))
        return;
    KT_EXPECT_EQ(t, hvc_instantiate(9, MAX_NR_HVC_CONSOLES, &thvc_ops), -1);
    KT_EXPECT_EQ(t, hvc_instantiate(9, -1, &thvc_ops), -1);
    KT_EXPECT_EQ(t, hvc_instantiate(9, console_hp->index, &thvc_ops), -1); // bound
    KT_EXPECT_EQ(t, hvc_instantiate(9, line_hp->index, &thvc_ops), -1);

    // Channels up to index 8: the terminal driver has lines 0..7 only.
    struct hvc_struct *extra[7] = {};
    for (unsigned int i = 0; i < 7; i++) {
        thvc_reset(2 + i);
        extra[i] = hvc_alloc(2 + i, 0, &thvc_ops, kOutbuf);
        KT_EXPECT(t, !IS_ERR(extra[i]));
        if (IS_ERR(extra[i])) {
            extra[i] = nullptr;
            break;
        }
        KT_EXPECT_EQ(t, extra[i]->index, static_cast<int>(2 + i));
    }
    if (extra[6]) {
        sys_mkdir("/dev", 0755);
        sys_mknod("/dev/ktest-hvc8", S_IFCHR | 0600, new_encode_dev(MKDEV(HVC_MAJOR, 8)));
        file *f = filp_open("/dev/ktest-hvc8", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        KT_EXPECT(t, IS_ERR(f));
        if (!IS_ERR(f)) {
            filp_close(f, nullptr);
            flush_delayed_fput();
        }
        // Index 7 is a line like any other.
        hvc_line seven;
        if (seven.open(t, 7))
            KT_EXPECT_EQ(t, seven.write("7", 1), 1);
    }
    for (auto *hp : extra)
        if (hp)
            KT_EXPECT_EQ(t, hvc_remove(hp), 0);
}

// Last: removal hangs up the open terminal of a channel.
void remove_hangs_up(ktest *t)
{
    if (!ensure_channels(t))
        return;
    hvc_line line;
    if (!line.open(t, line_hp->index))
        return;
    KT_EXPECT_EQ(t, hvc_remove(line_hp), 0);
    line_hp = nullptr;
    KT_EXPECT(t, tty_hung_up_p(line.f) != 0);
    KT_EXPECT_EQ(t, line.write("x", 1), -EIO);
}

} // namespace

KTEST_SUITE(hvc, KTEST_CASE(console_output), KTEST_CASE(sysrq_escape),
            KTEST_CASE(output_waits_while_back_end_refuses), KTEST_CASE(input_retried_after_eagain),
            KTEST_CASE(epipe_hangs_up), KTEST_CASE(index_limits), KTEST_CASE(remove_hangs_up));
