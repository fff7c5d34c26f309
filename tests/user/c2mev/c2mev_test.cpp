// The C2 port core and the mevolo core with the 8255 driver, from user
// space.  "c2port": core.ko with c2port_test.ko's simulated target, through
// the files of /sys/class/c2port/c2port0.  "ppidio": mevolo.ko and
// ppidio.ko attached to the isa-debugcon ports at 0x300-0x303 (reads give
// 0x5a; the runner checks afterwards what each port took) and to the
// serial port's range, which is taken.  "board": mevolo_board_test.ko's
// own 8255, its command test and its interrupt's samples.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mevolo.h>
#include <uapi/tovix/stat.h>

#include <initializer_list>

namespace {

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";
constexpr const char *PORT = "/tmp/sys/class/c2port/c2port0/";
constexpr const char *KNOBS = "/tmp/sys/module/c2port_test/parameters/";

long init_module(const void *image, unsigned long len, const char *args)
{
    return sys(__NR_init_module, L(image), (long)len, L(args));
}
long delete_module(const char *name) { return sys(__NR_delete_module, L(name), O_NONBLOCK); }

char image[262144];
char text[8192];

void cat(char *dst, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
}

long load(const char *name)
{
    char path[128];
    cat(path, moddir, name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = sys_read((int)fd, image + len, sizeof(image) - len)) > 0)
        len += n;
    sys_close((int)fd);
    if (n < 0)
        return n;
    return init_module(image, (unsigned long)len, "");
}

// ---------------------------------------------------------------- C2 port

// One read of a port file: its text, or the error the read gave.
long port_read(const char *file, char *buf, size_t size)
{
    char path[128];
    cat(path, PORT, file);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

long port_write(const char *file, const char *v)
{
    char path[128];
    cat(path, PORT, file);
    return write_text_file(path, v);
}

long knob(const char *name)
{
    char path[128];
    cat(path, KNOBS, name);
    return (long)read_number_file(path);
}

long set_knob(const char *name, const char *v)
{
    char path[128];
    cat(path, KNOBS, name);
    return write_text_file(path, v);
}

long flash_fd(int flags)
{
    char path[128];
    cat(path, PORT, "flash_data");
    return sys_open(path, flags);
}

long pread(long fd, void *buf, size_t n, long off) { return sys(__NR_pread64, fd, L(buf), (long)n, off, 0); }
long pwrite(long fd, const void *buf, size_t n, long off) { return sys(__NR_pwrite64, fd, L(buf), (long)n, off, 0); }

// The simulated target's flash before any write: byte i is i * 7 + 3.
unsigned char initial(long i) { return (unsigned char)(i * 7 + 3); }

int c2port()
{
    CHECK(sysfs_ready());
    kmsg::mark();
    CHECK(load("core.ko") == 0);
    CHECK(kmsg::find("Silicon Labs C2 port support v. 0.51.0"));
    CHECK(load("c2port_test.ko") == 0);
    CHECK(kmsg::find("C2 port c2port_test added"));
    CHECK(kmsg::find("c2port_test flash has 2 blocks x 256 bytes (512 bytes total)"));

    struct {
        const char *file, *text;
    } fixed[] = {
        {"name", "c2port_test\n"}, {"flash_blocks_num", "2\n"}, {"flash_block_size", "256\n"},
        {"flash_size", "512\n"},   {"access", "0\n"},           {"flash_access", "0\n"},
    };
    for (auto &f : fixed) {
        CHECK(port_read(f.file, text, sizeof text) > 0);
        CHECK(streq(text, f.text));
    }

    // With access off every transaction is refused before a line moves.
    long ops = knob("pin_ops");
    CHECK(ops >= 1);
    CHECK(port_read("dev_id", text, sizeof text) == -EBUSY);
    CHECK(port_read("rev_id", text, sizeof text) == -EBUSY);
    CHECK(port_write("reset", "1") == -EBUSY);
    CHECK(port_write("flash_access", "1") == -EBUSY);
    CHECK(port_write("flash_erase", "1") == -EBUSY);
    CHECK(knob("pin_ops") == ops);

    for (const char *bad : {"x", "on", "-"}) {
        CHECK(port_write("access", bad) == -EINVAL);
        CHECK(port_write("flash_access", bad) == -EINVAL);
    }
    CHECK(port_write("access", "1") == 1);
    CHECK(port_read("access", text, sizeof text) > 0 && streq(text, "1\n"));
    CHECK(port_read("dev_id", text, sizeof text) > 0 && streq(text, "22\n"));
    CHECK(port_read("rev_id", text, sizeof text) > 0 && streq(text, "2\n"));

    // Flash programming still off: the flash file refuses.
    long fd = flash_fd(O_RDWR);
    CHECK(fd >= 0);
    static unsigned char buf[512];
    CHECK(pread(fd, buf, 16, 0) == -EBUSY);
    CHECK(port_write("flash_access", "1") == 1);

    struct {
        long off, count, want;
    } reads[] = {{0, 300, 128}, {448, 128, 64}, {511, 300, 1}, {512, 10, 0}};
    for (auto &r : reads) {
        memset(buf, 0, sizeof buf);
        CHECK(pread(fd, buf, (size_t)r.count, r.off) == r.want);
        for (long i = 0; i < r.want; i++)
            CHECK(buf[i] == initial(r.off + i));
    }

    kmsg::mark();
    CHECK(pwrite(fd, "abcd", 4, 512) == -EINVAL);
    CHECK(kmsg::find("cannot write c2port_test flash"));
    CHECK(pwrite(fd, "abcd", 4, 100) == 4);
    CHECK(pread(fd, buf, 6, 99) == 6);
    CHECK(buf[0] == initial(99) && memcmp(buf + 1, "abcd", 4) == 0 && buf[5] == initial(104));

    CHECK(port_write("flash_erase", "1") == 1);
    for (long off = 0; off < 512; off += 128) {
        CHECK(pread(fd, buf, 128, off) == 128);
        for (int i = 0; i < 128; i++)
            CHECK(buf[i] == 0xff);
    }

    // The target's faults: a data line that never rises, a refused command.
    CHECK(set_knob("stuck", "1") == 1);
    kmsg::mark();
    CHECK(port_read("dev_id", text, sizeof text) == -EIO);
    CHECK(kmsg::find("cannot read from c2port_test"));
    CHECK(set_knob("stuck", "0") == 1);
    CHECK(port_write("access", "0") == 1);
    CHECK(port_write("access", "1") == 1);
    CHECK(port_read("dev_id", text, sizeof text) > 0 && streq(text, "22\n"));
    CHECK(port_write("flash_access", "1") == 1);
    CHECK(set_knob("bad_status", "1") == 1);
    kmsg::mark();
    CHECK(port_write("flash_erase", "1") == -EBUSY);
    CHECK(kmsg::find("cannot erase c2port_test flash"));
    CHECK(set_knob("bad_status", "0") == 1);

    // Reset drops flash programming.
    CHECK(port_write("reset", "1") == 1);
    CHECK(port_read("flash_access", text, sizeof text) > 0 && streq(text, "0\n"));
    CHECK(pread(fd, buf, 16, 0) == -EBUSY);
    sys_close((int)fd);

    CHECK(delete_module("core") == -EWOULDBLOCK);
    kmsg::mark();
    CHECK(delete_module("c2port_test") == 0);
    CHECK(kmsg::find("C2 port c2port_test removed"));
    CHECK(port_read("name", text, sizeof text) < 0);
    CHECK(delete_module("core") == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ----------------------------------------------------------------- mevolo

long open_mevolo()
{
    char dev[32];
    CHECK(read_file("/tmp/sys/class/misc/mevolo0/dev", dev, sizeof dev) > 0);
    unsigned major = 0, minor = 0;
    const char *p = dev;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + unsigned(*p++ - '0');
    if (*p++ != ':')
        return -EINVAL;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + unsigned(*p++ - '0');
    sys_unlink("/tmp/mevolo0");
    long dv = (long)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    long r = sys(__NR_mknod, L("/tmp/mevolo0"), S_IFCHR | 0600, dv);
    if (r < 0)
        return r;
    return sys_open("/tmp/mevolo0", O_RDWR);
}

long ioctl(long fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

long attach(long fd, const char *name, std::initializer_list<int> opts)
{
    mevolo_devconfig cfg;
    memset(&cfg, 0, sizeof cfg);
    memcpy(cfg.board_name, name, strlen(name) + 1);
    int i = 0;
    for (int o : opts)
        cfg.options[i++] = o;
    return ioctl(fd, MEVOLO_DEVCONFIG, &cfg);
}

long insn(long fd, unsigned kind, unsigned subdev, unsigned chan, unsigned d0, unsigned d1, unsigned *out = nullptr)
{
    mevolo_insn in;
    memset(&in, 0, sizeof in);
    in.insn = kind;
    in.n = 2;
    in.subdev = subdev;
    in.chanspec = chan;
    in.data[0] = d0;
    in.data[1] = d1;
    long r = ioctl(fd, MEVOLO_INSN, &in);
    if (out)
        *out = in.data[1];
    return r;
}

long subdinfo(long fd, unsigned subdev, mevolo_subdinfo *info)
{
    memset(info, 0, sizeof *info);
    info->subdev = subdev;
    return ioctl(fd, MEVOLO_SUBDINFO, info);
}

int ppidio()
{
    CHECK(sysfs_ready());
    CHECK(load("mevolo.ko") == 0);
    CHECK(load("ppidio.ko") == 0);
    long fd = open_mevolo();
    CHECK(fd >= 0);
    CHECK(attach(fd, "nothing", {0x300}) == -ENODEV);

    kmsg::mark();
    CHECK(attach(fd, "ppidio", {}) == -EINVAL);
    CHECK(kmsg::find("no devices specified"));
    CHECK(attach(fd, "ppidio", {0, 0x300}) == -EINVAL);

    // Two chips: the debugcons at 0x300, and nothing at 0x310 (reads 0xff).
    CHECK(attach(fd, "ppidio", {0x300, 0x310, 0, 0x320}) == 0);
    CHECK(attach(fd, "ppidio", {0x330}) == -EBUSY);
    mevolo_subdinfo info;
    for (unsigned sd = 0; sd < 2; sd++) {
        CHECK(subdinfo(fd, sd, &info) == 0);
        CHECK(info.type == 5 && info.n_chan == 24 && info.subdev_flags == 0x30000 && info.maxdata == 1);
        CHECK(info.len_chanlist == 0 && info.io_bits == 0);
    }
    CHECK(subdinfo(fd, 2, &info) == -EINVAL);
    CHECK(read_file("/proc/ioports", text, sizeof text) > 0);
    CHECK(contains(text, "0300-0303 : ppidio"));
    CHECK(contains(text, "0310-0313 : ppidio"));
    CHECK(!contains(text, "0320-0323"));

    CHECK(insn(fd, MEVOLO_INSN_CONFIG, 0, 3, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0) == 2);   // 0x8b
    CHECK(insn(fd, MEVOLO_INSN_CONFIG, 0, 18, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0) == 2);  // 0x8a
    CHECK(subdinfo(fd, 0, &info) == 0 && info.io_bits == 0x0f00ff);
    unsigned dir = 7;
    CHECK(insn(fd, MEVOLO_INSN_CONFIG, 0, 17, MEVOLO_INSN_CONFIG_DIO_QUERY, 0, &dir) == 2 && dir == MEVOLO_OUTPUT);
    CHECK(insn(fd, MEVOLO_INSN_CONFIG, 0, 24, MEVOLO_INSN_CONFIG_DIO_OUTPUT, 0) == -EINVAL);
    unsigned bits = 0;
    CHECK(insn(fd, MEVOLO_INSN_BITS, 0, 0, 0x000100, 0x000100, &bits) == 2);           // port B: 0x01
    CHECK(bits == 0x5a5a5a);
    CHECK(insn(fd, MEVOLO_INSN_BITS, 1, 0, 0, 0, &bits) == 2 && bits == 0xffffff);
    CHECK(insn(fd, 99, 0, 0, 0, 0) == -EINVAL);
    // Bad records and requests from user space.
    for (unsigned req : {MEVOLO_DEVCONFIG, MEVOLO_INSN, MEVOLO_CMDTEST, MEVOLO_SUBDINFO})
        CHECK(ioctl(fd, req, (void *)16) == -EFAULT);
    CHECK(ioctl(fd, 0x4d7f, nullptr) == -ENOTTY);
    mevolo_insn big;
    memset(&big, 0, sizeof big);
    big.insn = MEVOLO_INSN_BITS;
    big.n = MEVOLO_INSN_MAXDATA + 1;
    CHECK(ioctl(fd, MEVOLO_INSN, &big) == -EINVAL);
    CHECK(insn(fd, MEVOLO_INSN_BITS, 5, 0, 0, 0) == -EINVAL);
    // No command support without the board's interrupt.
    mevolo_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    CHECK(ioctl(fd, MEVOLO_CMDTEST, &cmd) == -EIO);

    CHECK(delete_module("mevolo") == -EWOULDBLOCK);
    CHECK(delete_module("ppidio") == -EWOULDBLOCK); // attached
    CHECK(ioctl(fd, MEVOLO_DETACH, nullptr) == 0);
    CHECK(ioctl(fd, MEVOLO_DETACH, nullptr) == -ENODEV);
    CHECK(read_file("/proc/ioports", text, sizeof text) > 0);
    CHECK(!contains(text, ": ppidio"));

    // The serial port holds 0x3f8: that subdevice stays unused, and detach
    // leaves the serial port's range where it was.
    CHECK(contains(text, "03f8-03ff : serial"));
    CHECK(attach(fd, "ppidio", {0x300, 0x3f8}) == 0);                                    // 0x9b
    CHECK(subdinfo(fd, 1, &info) == 0 && info.type == 0);
    CHECK(insn(fd, MEVOLO_INSN_BITS, 1, 0, 0, 0) == -EIO);
    CHECK(ioctl(fd, MEVOLO_DETACH, nullptr) == 0);
    CHECK(read_file("/proc/ioports", text, sizeof text) > 0);
    CHECK(!contains(text, ": ppidio"));
    CHECK(contains(text, "03f8-03ff : serial"));

    sys_close((int)fd);
    CHECK(delete_module("mevolo") == -EWOULDBLOCK);
    CHECK(delete_module("ppidio") == 0);
    CHECK(delete_module("mevolo") == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

int board()
{
    CHECK(sysfs_ready());
    CHECK(load("mevolo.ko") == 0);
    CHECK(load("ppidio.ko") == 0);
    CHECK(load("mevolo_board_test.ko") == 0);
    long fd = open_mevolo();
    CHECK(fd >= 0);
    CHECK(attach(fd, "mevolo_board_test", {0x12, 0x34, 0x56}) == 0);
    mevolo_subdinfo info;
    CHECK(subdinfo(fd, 0, &info) == 0 && info.type == 5 && info.len_chanlist == 1);

    const mevolo_cmd good = {0, 0, TRIG_NOW, 0, TRIG_EXT, 0, TRIG_FOLLOW, 0, TRIG_COUNT, 1, TRIG_NONE, 0, 1};
    struct {
        unsigned scan_begin_src, scan_end_arg;
        long want;
    } tests[] = {{TRIG_EXT, 1, 0}, {TRIG_TIMER, 1, 1}, {TRIG_EXT, 2, 3}};
    for (auto &t : tests) {
        mevolo_cmd cmd = good;
        cmd.scan_begin_src = t.scan_begin_src;
        cmd.scan_end_arg = t.scan_end_arg;
        CHECK(ioctl(fd, MEVOLO_CMDTEST, &cmd) == t.want);
        if (t.want == 3)
            CHECK(cmd.scan_end_arg == 1);
    }

    mevolo_sample recs[4];
    CHECK(sys_read((int)fd, recs, sizeof recs) == 0);
    CHECK(sys_read((int)fd, recs, 4) == -EINVAL);
    for (int i = 0; i < 2; i++)
        CHECK(insn(fd, MEVOLO_INSN_BITS, 1, 0, 1, 1) == 2);
    CHECK(insn(fd, MEVOLO_INSN_BITS, 1, 0, 1, 0) == 2); // not a request
    CHECK(sys_read((int)fd, recs, sizeof recs) == 2 * (long)sizeof(mevolo_sample));
    for (int i = 0; i < 2; i++)
        CHECK(recs[i].subdev == 0 && recs[i].sample == 0x3412 && recs[i].events == MEVOLO_CB_EOS);
    CHECK(sys_read((int)fd, recs, sizeof recs) == 0);

    CHECK(delete_module("mevolo_board_test") == -EWOULDBLOCK);
    CHECK(ioctl(fd, MEVOLO_DETACH, nullptr) == 0);
    sys_close((int)fd);
    CHECK(delete_module("mevolo_board_test") == 0);
    CHECK(delete_module("ppidio") == 0);
    CHECK(delete_module("mevolo") == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"c2port", c2port}, {"ppidio", ppidio}, {"board", board})
