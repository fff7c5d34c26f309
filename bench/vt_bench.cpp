// Console write throughput: 256 KiB of text with colour sequences written
// to the visible console tty1 (the VGA text console scrolls in hardware),
// against the same bytes through a pseudo-terminal pair in the same run,
// the pair's master drained as the slave is written.  Run as /init of its
// archive under -icount shift=0, where the time-stamp counter counts guest
// instructions; prints ticks per KiB of each and their ratio (target: the
// console within twice the pair).  Exits 0 unless an operation failed.
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/termbits.h>

extern "C" void bench_profile_begin(void);
extern "C" void bench_profile_end(void);

namespace {

constexpr unsigned int kTotal = 256 * 1024;
constexpr unsigned int kChunk = 1024;
char text[kTotal];

u64 rdtsc()
{
    unsigned int lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

// Lines of 72 visible characters in changing colours, each ending in a
// reset and CR LF, repeated to fill the buffer exactly.
void make_text()
{
    static const char *const colours[] = {"\033[31m", "\033[32;1m", "\033[33m", "\033[34;44m",
                                          "\033[35m", "\033[36;2m", "\033[37m", "\033[38;5;196m"};
    unsigned int n = 0, line = 0;
    while (n < kTotal) {
        for (unsigned int word = 0; word < 8 && n < kTotal; word++) {
            for (const char *c = colours[(line + word) % 8]; *c && n < kTotal; c++)
                text[n++] = *c;
            for (unsigned int i = 0; i < 9 && n < kTotal; i++)
                text[n++] = (char)('a' + (line + word + i) % 26);
        }
        for (const char *c = "\033[0m\r\n"; *c && n < kTotal; c++)
            text[n++] = *c;
        line++;
    }
}

long write_all(long fd, const char *p, unsigned int n)
{
    while (n) {
        long w = sys_write(fd, p, n);
        if (w <= 0)
            return w;
        p += w;
        n -= (unsigned int)w;
    }
    return 0;
}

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

// Ticks for the whole buffer through the console; 0 on failure.
u64 through_console()
{
    long fd = sys_open("/dev/tty1", O_WRONLY | O_NOCTTY);
    if (fd < 0) {
        print_num("bench: vt: open /dev/tty1", fd);
        return 0;
    }
    // Raw like the pair's slave: the same bytes reach both drivers.
    if (make_raw(fd)) {
        print("bench: vt: tty1 settings\n");
        return 0;
    }
    // For tools/profile-bench.py ("bench_profile=vt_write_tty1_kib"): the window
    // below counts per KiB written.
    const char *key = getenv("bench_profile");
    if (key && streq(key, "vt_write_tty1_kib"))
        print("bench-profile: vt_write_tty1_kib 256 operations\n");
    bench_profile_begin();
    u64 start = rdtsc();
    for (unsigned int off = 0; off < kTotal; off += kChunk)
        if (write_all(fd, text + off, kChunk) != 0) {
            print("bench: vt: write to tty1 failed\n");
            sys_close(fd);
            return 0;
        }
    u64 ticks = rdtsc() - start;
    bench_profile_end();
    sys_close(fd);
    return ticks;
}

// Ticks for the whole buffer through a raw pair, each chunk read back from
// the master before the next is written; 0 on failure.
u64 through_pty()
{
    sys_mkdir("/dev/pts", 0755);
    sys(__NR_mount, L("devpts"), L("/dev/pts"), L("devpts"), 0, L(""));
    long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
    unsigned int n = 0;
    int unlock = 0;
    if (m < 0 || ioctl(m, PTY_GET_NUMBER, &n) || ioctl(m, PTY_SET_LOCK, &unlock)) {
        print_num("bench: vt: ptmx", m);
        return 0;
    }
    char name[32], num[12];
    join_into(name, sizeof(name), "/dev/pts/", utoa(n, num));
    long s = sys_open(name, O_RDWR | O_NOCTTY);
    if (s < 0 || make_raw(s) || make_raw(m)) {
        print_num("bench: vt: pts", s);
        return 0;
    }
    static char back[kChunk];
    u64 start = rdtsc();
    for (unsigned int off = 0; off < kTotal; off += kChunk) {
        if (write_all(s, text + off, kChunk) != 0)
            return 0;
        for (unsigned int got = 0; got < kChunk;) {
            long r = sys_read(m, back + got, kChunk - got);
            if (r <= 0)
                return 0;
            got += (unsigned int)r;
        }
    }
    u64 ticks = rdtsc() - start;
    sys_close(s);
    sys_close(m);
    return ticks;
}

} // namespace

// Marks for tools/profile-bench.py around the console half.
extern "C" __attribute__((noinline)) void bench_profile_begin(void) { __asm__ __volatile__("" ::: "memory"); }
extern "C" __attribute__((noinline)) void bench_profile_end(void) { __asm__ __volatile__("" ::: "memory"); }

int main(int, char **, char **)
{
    make_text();
    u64 pty = through_pty();
    u64 vt = through_console();
    if (!pty || !vt)
        return 1;
    // 256 KiB: per KiB is a shift (no 64-bit division in this runtime).
    static_assert(kTotal == 1024u << 8);
    unsigned long vt_kib = (unsigned long)(vt >> 8), pty_kib = (unsigned long)(pty >> 8);
    unsigned long per_cent = pty_kib / 100 ? pty_kib / 100 : 1;
    char buf[24];
    print("bench: vt_write_tty1 ");
    print(utoa(vt_kib, buf));
    print(" ticks/KiB, pty_pair ");
    print(utoa(pty_kib, buf));
    print(" ticks/KiB, ratio x100 ");
    print(utoa(vt_kib / per_cent, buf));
    print("\n");
    // For the table of `make bench`: a KiB through tty1, against the same
    // KiB through the pseudo-terminal pair as its floor.
    print("bench-data: vt_write_tty1_kib ");
    print(utoa(vt_kib, buf));
    print(" ");
    print(utoa(pty_kib, buf));
    print("\n");
    return 0;
}
