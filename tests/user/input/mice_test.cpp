// The mouse device from user space, with a tinput mouse that the test
// drives through /tmp/dbg/tinput/mouse: /dev/input/mice and psaux answer
// the PS/2 commands (ids 0, 3 and 4, reset), motion of +300 reads as
// packets of 127, 127 and 46, a reader of a device that went away gets
// -ENODEV and a hang-up, and the device shows in /proc/bus/input and in
// the class "input" with its capabilities; a tablet's absolute position
// maps onto the screen and a short touch on a touchpad is a click.
#include "runtime/ulib.h"

#include <uapi/tovix/poll.h>

#include <initializer_list>

namespace {

struct poll_record {
    int fd;
    short events, revents;
};
static_assert(sizeof(poll_record) == 8);

bool debugfs_ready()
{
    sys_mkdir("/tmp/dbg", 0755);
    long r = sys(__NR_mount, L("debugfs"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    return r == 0 || r == -EBUSY;
}

long device_cmd(const char *file, const char *cmd)
{
    char path[64];
    join_into(path, sizeof path, "/tmp/dbg/tinput/", file);
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, cmd, strlen(cmd));
    sys_close((int)fd);
    return r;
}

long mouse_cmd(const char *cmd) { return device_cmd("mouse", cmd); }

// Plugs a tinput device in (each case runs in a child; the device outlives
// it) and returns its mouseN number from /proc/bus/input/devices, or -1.
long plug(const char *file, const char *name)
{
    if (!debugfs_ready())
        return -1;
    long r = device_cmd(file, "add");
    if (r < 0 && r != -EBUSY)
        return -1;
    static char buf[8192];
    if (read_file("/proc/bus/input/devices", buf, sizeof buf) <= 0)
        return -1;
    for (const char *p = buf; *p; p++) {
        if (!starts_with(p, "N: Name=\"") || !starts_with(p + 9, name) || p[9 + strlen(name)] != '"')
            continue;
        for (const char *q = p; *q && !(q[0] == '\n' && q[1] == '\n'); q++) {
            if (!starts_with(q, "mouse") || q[5] < '0' || q[5] > '9')
                continue;
            long n = 0;
            for (const char *d = q + 5; *d >= '0' && *d <= '9'; d++)
                n = n * 10 + (*d - '0');
            return n;
        }
    }
    return -1;
}

long plug_mouse() { return plug("mouse", "tinput mouse"); }

// A node for mouseN under /dev (0, or the error of mknod).
long mouse_node(long n, char *node, size_t size)
{
    char num[8];
    join_into(node, size, "/dev/mouse", utoa((unsigned long)n, num));
    sys_unlink(node);
    return sys(__NR_mknod, L(node), 020600, (13 << 8) | (32 + n));
}

// Reads packets until none is left; sums their motion and keeps the
// first bytes of each.
struct drained {
    int packets, dx, dy;
    unsigned char first[8];
};
drained drain(int fd)
{
    drained d = {};
    unsigned char b[3];
    while (sys_read(fd, b, 3) == 3) {
        if (d.packets < 8)
            d.first[d.packets] = b[0];
        d.packets++;
        d.dx += (signed char)b[1];
        d.dy += (signed char)b[2];
    }
    return d;
}

// Reads exactly n bytes (a blocking reader gets them as they come).
bool read_bytes(int fd, unsigned char *out, long n)
{
    long got = 0;
    while (got < n) {
        long r = sys_read(fd, out + got, (size_t)(n - got));
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

bool answers(int fd, const unsigned char *cmd, long ncmd, const unsigned char *want, long nwant)
{
    if (sys_write(fd, cmd, (size_t)ncmd) != ncmd)
        return false;
    unsigned char buf[8];
    if (nwant > (long)sizeof buf || !read_bytes(fd, buf, nwant))
        return false;
    return !memcmp(buf, want, (size_t)nwant);
}

// The command exchanges, on one open file in order.
int protocol_on(const char *path)
{
    CHECK(plug_mouse() >= 0);
    long fd = sys_open(path, O_RDWR);
    CHECK(fd >= 0);
    int f = (int)fd;
    static const unsigned char get_id[] = {0xf2};
    static const unsigned char imps[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
    static const unsigned char imex[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
    static const unsigned char reset[] = {0xff};
    static const unsigned char status[] = {0xe9};
    struct {
        const unsigned char *cmd;
        long ncmd;
        unsigned char want[4];
        long nwant;
    } const rows[] = {
        {get_id, 1, {0xfa, 0x00}, 2},
        {imps, 6, {0xfa}, 1},  // only the last byte's answer stays
        {get_id, 1, {0xfa, 0x03}, 2},
        {imex, 6, {0xfa}, 1},
        {get_id, 1, {0xfa, 0x04}, 2},
        {status, 1, {0xfa, 0x60, 0x03, 0xc8}, 4},
        {reset, 1, {0xfa, 0xaa, 0x00}, 3},
        {get_id, 1, {0xfa, 0x00}, 2},
    };
    for (const auto &r : rows)
        CHECK(answers(f, r.cmd, r.ncmd, r.want, r.nwant));

    // Nothing queued: a non-blocking reader is told to come back.
    long nb = sys_open(path, O_RDONLY | O_NONBLOCK);
    CHECK(nb >= 0);
    unsigned char b[16];
    CHECK(sys_read((int)nb, b, sizeof b) == -EAGAIN);

    // +300 in X: three packets.
    CHECK(mouse_cmd("rel 300 0") > 0);
    static const unsigned char want[] = {0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0};
    CHECK(read_bytes(f, b, 9));
    CHECK(!memcmp(b, want, 9));
    // The other reader saw the same motion, packet by packet.
    CHECK(sys_read((int)nb, b, sizeof b) == 3);
    CHECK(b[0] == 0x08 && b[1] == 127);

    // IntelliMouse packets carry the wheel and a button in 4 bytes; the
    // wheel frame joins the unread packet of the press (same buttons).
    CHECK(answers(f, imps, 6, (const unsigned char *)"\xfa", 1));
    CHECK(mouse_cmd("key 272 1") > 0);
    CHECK(mouse_cmd("wheel 2") > 0);
    static const unsigned char imps_want[] = {0x09, 0, 0, 0xfe};
    CHECK(read_bytes(f, b, 4));
    CHECK(!memcmp(b, imps_want, 4));
    CHECK(mouse_cmd("key 272 0") > 0);
    CHECK(read_bytes(f, b, 4));
    CHECK(b[0] == 0x08);
    sys_close((int)nb);
    sys_close(f);
    return 0;
}

int mice_protocol() { return protocol_on("/dev/input/mice"); }
int psaux_protocol() { return protocol_on("/dev/psaux"); }

int bad_requests()
{
    CHECK(plug_mouse() >= 0);
    long fd = sys_open("/dev/input/mice", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    int f = (int)fd;
    CHECK(sys(__NR_lseek, f, 0, 0) == -ESPIPE);
    CHECK(sys_write(f, (const void *)16, 4) == -EFAULT);
    CHECK(mouse_cmd("rel 5 5") > 0);
    CHECK(sys_read(f, (void *)16, 3) == -EFAULT);
    CHECK(mouse_cmd("jump 1") == -EINVAL);
    CHECK(mouse_cmd("add") == -EBUSY);
    sys_close(f);
    return 0;
}

int gone_device()
{
    long n = plug_mouse();
    CHECK(n >= 0);
    char node[32];
    CHECK(mouse_node(n, node, sizeof node) == 0);
    long fd = sys_open(node, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(mouse_cmd("del") > 0);
    unsigned char b[4];
    CHECK(sys_read((int)fd, b, sizeof b) == -ENODEV);
    poll_record p = {(int)fd, POLLIN, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK((p.revents & (POLLHUP | POLLERR)) == (POLLHUP | POLLERR));
    sys_close((int)fd);
    // A device going away does not take "mice" with it.
    long mice = sys_open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    CHECK(mice >= 0);
    CHECK(sys_read((int)mice, b, sizeof b) == -EAGAIN);
    sys_close((int)mice);
    return 0;
}

int listed()
{
    long n = plug_mouse();
    CHECK(n >= 0);
    static char buf[8192];
    CHECK(read_file("/proc/bus/input/devices", buf, sizeof buf) > 0);
    char want[96];
    char num[8];
    join_into(want, sizeof want, "H: Handlers=mouse", utoa((unsigned long)n, num), " \n");
    const char *at = nullptr;
    for (const char *p = buf; *p; p++)
        if (starts_with(p, "N: Name=\"tinput mouse\"")) {
            at = p;
            break;
        }
    CHECK(at != nullptr);
    CHECK(contains(at, want));
    CHECK(contains(at, "B: PROP=0\nB: EV=7\nB: KEY=70000 0 0 0 0 0 0 0 0\nB: REL=103\n\n"));
    CHECK(contains(at, "P: Phys=tinput/input0\n"));

    // The list's poll: readable once after each change since the last poll.
    long pfd = sys_open("/proc/bus/input/devices", O_RDONLY);
    CHECK(pfd >= 0);
    poll_record p = {(int)pfd, POLLIN, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1 && (p.revents & POLLIN));
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(device_cmd("tablet", "add") > 0);
    p.events = POLLIN | POLLRDNORM;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1 && p.revents == (POLLIN | POLLRDNORM));
    CHECK(device_cmd("tablet", "del") > 0);
    sys_close((int)pfd);

    CHECK(read_file("/proc/bus/input/handlers", buf, sizeof buf) > 0);
    CHECK(contains(buf, " Name=mousedev Minor=32\n"));

    // The class: the device's attributes, found through its mouseN child.
    CHECK(sysfs_ready());
    char path[96];
    join_into(path, sizeof path, "/tmp/sys/class/input/mouse", utoa((unsigned long)n, num), "/device/name");
    CHECK(read_file(path, buf, sizeof buf) > 0);
    CHECK(streq(buf, "tinput mouse\n"));
    struct {
        const char *file, *text;
    } const rows[] = {
        {"/device/id/bustype", "0006\n"},
        {"/device/id/vendor", "7e57\n"},
        {"/device/capabilities/rel", "103\n"},
        {"/device/capabilities/key", "70000 0 0 0 0 0 0 0 0\n"},
        {"/device/capabilities/abs", "0\n"},
        {"/device/properties", "0\n"},
        {"/device/modalias", "input:b0006v7E57p0002e0001-e0,1,2,k110,111,112,r0,1,8,amlsfw\n"},
        {"/dev", "13:"},
    };
    for (const auto &r : rows) {
        join_into(path, sizeof path, "/tmp/sys/class/input/mouse", utoa((unsigned long)n, num), r.file);
        CHECK(read_file(path, buf, sizeof buf) > 0);
        CHECK(starts_with(buf, r.text));
    }
    // The device's uevent variables, in their order.
    join_into(path, sizeof path, "/tmp/sys/class/input/mouse", utoa((unsigned long)n, num), "/device/uevent");
    CHECK(read_file(path, buf, sizeof buf) > 0);
    CHECK(contains(buf, "PRODUCT=6/7e57/2/1\nNAME=\"tinput mouse\"\nPHYS=\"tinput/input0\"\nPROP=0\nEV=7\n"
                        "KEY=70000 0 0 0 0 0 0 0 0\nREL=103\n"
                        "MODALIAS=input:b0006v7E57p0002e0001-e0,1,2,k110,111,112,r0,1,8,amlsfw\n"));
    CHECK(read_file("/tmp/sys/class/input/mice/dev", buf, sizeof buf) > 0);
    CHECK(streq(buf, "13:63\n"));
    return 0;
}

// A tablet's absolute position becomes motion from the tracked position
// (the screen's middle for a new reader): Y at the axis maximum is the
// top row, at the minimum the bottom one.
int tablet_absolute()
{
    CHECK(plug("tablet", "tinput tablet") >= 0);
    long fd = sys_open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(device_cmd("tablet", "abs 500 1000") > 0);
    drained d = drain((int)fd);
    CHECK(d.dx == 0 && d.dy == -384);
    CHECK(d.packets == 4 && d.first[0] == 0x28);
    CHECK(device_cmd("tablet", "abs 500 0") > 0);
    d = drain((int)fd);
    CHECK(d.dx == 0 && d.dy == 768);
    CHECK(d.packets == 7 && d.first[0] == 0x08);
    sys_close((int)fd);
    CHECK(device_cmd("tablet", "del") > 0);
    return 0;
}

// A short touch on a touchpad is a click: a press and a release packet,
// on the pad's own device and on "mice".
int touchpad_tap()
{
    long n = plug("touchpad", "tinput touchpad");
    CHECK(n >= 0);
    char node[32];
    CHECK(mouse_node(n, node, sizeof node) == 0);
    long own = sys_open(node, O_RDONLY | O_NONBLOCK);
    long mice = sys_open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    CHECK(own >= 0 && mice >= 0);
    CHECK(device_cmd("touchpad", "tap") > 0);
    for (long fd : {own, mice}) {
        drained d = drain((int)fd);
        CHECK(d.packets == 2);
        CHECK(d.first[0] == 0x09 && d.first[1] == 0x08);
        CHECK(d.dx == 0 && d.dy == 0);
    }
    sys_close((int)own);
    sys_close((int)mice);
    CHECK(device_cmd("touchpad", "del") > 0);
    return 0;
}

} // namespace

CASES({"tablet_absolute", tablet_absolute}, {"touchpad_tap", touchpad_tap}, {"mice_protocol", mice_protocol}, {"psaux_protocol", psaux_protocol}, {"bad_requests", bad_requests},
      {"listed", listed}, {"gone_device", gone_device})
