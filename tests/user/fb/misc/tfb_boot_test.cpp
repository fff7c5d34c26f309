// The test frame buffers a boot option registers, seen from user space as
// the other frame-buffer tests use them: found by name in /proc/fb, with
// the geometry their options give, the mode checks their driver makes,
// mappings bounded by their memory, the deferred-I/O flush behind fsync
// and a blank that the driver refuses.  The boot names
//   tfb=64x32x8;64x32x16,ypan,virt=64x64,id=tfbx tfb=64x32x24,tile,defio
//   tfb=64x32x32,blankfail,id=tfbfail
#include "runtime/ulib.h"

#include <initializer_list>

#include <uapi/tovix/fb.h>

namespace {

long ioctl(long fd, unsigned cmd, const void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }
long ioctl(long fd, unsigned cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

constexpr int kInstances = 4;
const char *const kIds[kInstances] = {"tfb", "tfbx", "tfb", "tfbfail"};

// The frame-buffer numbers of the boot's instances in /proc/fb, in the
// order the option named them (the core takes the lowest free slots, so
// their order is the registration order); false when one is missing.
bool find_instances(int *node)
{
    char buf[1024];
    long n = read_file("/proc/fb", buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    int found = 0;
    for (char *line = buf; *line && found < kInstances;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        // "%d %s"
        int num = 0;
        char *p = line;
        while (*p >= '0' && *p <= '9')
            num = num * 10 + (*p++ - '0');
        if (*p == ' ' && streq(p + 1, kIds[found]))
            node[found++] = num;
        *end = saved;
        line = saved ? end + 1 : end;
    }
    return found == kInstances;
}

long open_fb(int node)
{
    char path[16], num[8];
    join_into(path, sizeof path, "/dev/fb", utoa((unsigned long)node, num));
    return sys_open(path, O_RDWR);
}

long open_instance(int i)
{
    int node[kInstances];
    if (!find_instances(node))
        return -ENODEV;
    return open_fb(node[i]);
}

int instances_have_their_geometry()
{
    static const struct {
        unsigned xres, yres, xv, yv, bpp, line, smem, visual, ypanstep;
    } want[kInstances] = {
        {64, 32, 64, 32, 8, 64, 4096, FB_VISUAL_PSEUDOCOLOR, 0},
        {64, 32, 64, 64, 16, 128, 8192, FB_VISUAL_TRUECOLOR, 1},
        {64, 32, 64, 32, 24, 192, 8192, FB_VISUAL_TRUECOLOR, 0},
        {64, 32, 64, 32, 32, 256, 8192, FB_VISUAL_TRUECOLOR, 0},
    };
    for (int i = 0; i < kInstances; i++) {
        long fd = open_instance(i);
        CHECK(fd >= 0);
        fb_var_screeninfo var = {};
        fb_fix_screeninfo fix = {};
        CHECK(ioctl(fd, FBIO_GET_VAR, &var) == 0);
        CHECK(ioctl(fd, FBIO_GET_FIX, &fix) == 0);
        const auto &w = want[i];
        CHECK(var.xres == w.xres && var.yres == w.yres);
        CHECK(var.xres_virtual == w.xv && var.yres_virtual == w.yv);
        CHECK(var.bits_per_pixel == w.bpp);
        CHECK(fix.line_length == w.line);
        CHECK(fix.smem_len == w.smem);
        CHECK(fix.visual == w.visual);
        CHECK(fix.ypanstep == w.ypanstep);
        CHECK(fix.type == FB_TYPE_PACKED_PIXELS);
        CHECK(streq(fix.id, kIds[i]));
        sys_close((int)fd);
    }
    return 0;
}

// The driver's mode check on the 8-bpp instance (one page of memory),
// asked with FB_ACT_TEST so nothing is applied.
int mode_checks_of_the_driver()
{
    long fd = open_instance(0);
    CHECK(fd >= 0);
    fb_var_screeninfo cur = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);
    static const struct {
        unsigned xres, yres, xv, yv, bpp, rotate;
        long result;
    } cases[] = {
        {0, 32, 64, 32, 8, 0, -EINVAL},  // no width
        {64, 32, 64, 32, 7, 0, -EINVAL}, // depths it has not
        {64, 32, 64, 32, 33, 0, -EINVAL},
        {64, 32, 64, 16, 8, 0, -EINVAL}, // virtual below visible
        {64, 32, 64, 32, 8, 4, -EINVAL}, // no such rotation
        {64, 65, 64, 65, 8, 0, -EINVAL}, // one line past the memory
        {64, 64, 64, 64, 8, 0, 0},       // exactly the memory
        {64, 32, 64, 32, 16, 3, 0},
        {32, 16, 64, 64, 8, 0, 0},
    };
    for (const auto &c : cases) {
        fb_var_screeninfo v = cur;
        v.xres = c.xres;
        v.yres = c.yres;
        v.xres_virtual = c.xv;
        v.yres_virtual = c.yv;
        v.bits_per_pixel = c.bpp;
        v.rotate = c.rotate;
        v.activate = FB_ACT_TEST;
        long r = ioctl(fd, FBIO_SET_VAR, &v);
        if (r != c.result) {
            print_num("mode check: xres", c.xres);
            print_num("  bpp", c.bpp);
            print_num("  result", r);
        }
        CHECK(r == c.result);
        if (r == 0 && c.bpp == 16) {
            // The driver writes the 5:6:5 layout into the answer.
            CHECK(v.red.offset == 11 && v.red.length == 5);
            CHECK(v.green.offset == 5 && v.green.length == 6);
            CHECK(v.blue.offset == 0 && v.blue.length == 5);
        }
    }
    fb_var_screeninfo after = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &after) == 0);
    CHECK(after.bits_per_pixel == 8 && after.xres == 64 && after.yres == 32);
    sys_close((int)fd);
    return 0;
}

// Applying a depth changes the fixed information with it, and back.
int depth_change_follows_into_fix()
{
    long fd = open_instance(0);
    CHECK(fd >= 0);
    fb_var_screeninfo v = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &v) == 0);
    for (unsigned bpp : {16u, 8u}) {
        v.bits_per_pixel = bpp;
        v.activate = FB_ACT_NOW;
        CHECK(ioctl(fd, FBIO_SET_VAR, &v) == 0);
        fb_fix_screeninfo fix = {};
        CHECK(ioctl(fd, FBIO_GET_FIX, &fix) == 0);
        CHECK(fix.line_length == 64 * bpp / 8);
        CHECK(fix.visual == (bpp == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR));
    }
    sys_close((int)fd);
    return 0;
}

// A mapping of the whole memory shows what read() shows; one page more is
// refused.
int mapping_is_bounded_by_the_memory()
{
    for (int i : {0, 2}) { // plain and deferred I/O
        long fd = open_instance(i);
        CHECK(fd >= 0);
        fb_fix_screeninfo fix = {};
        CHECK(ioctl(fd, FBIO_GET_FIX, &fix) == 0);
        void *p = sys_mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
        CHECK((unsigned long)p < (unsigned long)-4096);
        auto *bytes = static_cast<unsigned char *>(p);
        for (unsigned off = 0; off < fix.smem_len; off += 509)
            bytes[off] = (unsigned char)(off * 7 + i);
        unsigned char buf[512];
        for (unsigned off = 0; off < fix.smem_len; off += 509) {
            CHECK(sys(__NR_lseek, fd, (long)off, 0) == (long)off);
            CHECK(sys_read((int)fd, buf, 1) == 1);
            CHECK(buf[0] == (unsigned char)(off * 7 + i));
        }
        CHECK(sys_munmap(p, fix.smem_len) == 0);
        if (i == 0) {
            // Deferred I/O maps on demand and bounds by its faults instead.
            void *q = sys_mmap(nullptr, fix.smem_len + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
            CHECK((long)q == -EINVAL);
        }
        sys_close((int)fd);
    }
    return 0;
}

// fsync on the deferred-I/O instance runs the flush at once (1); on a
// plain one there is nothing to flush (0).
int fsync_flushes_deferred_io()
{
    long plain = open_instance(0), defio = open_instance(2);
    CHECK(plain >= 0 && defio >= 0);
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)defio);
    CHECK((unsigned long)p < (unsigned long)-4096);
    static_cast<unsigned char *>(p)[100] = 0x5a;
    CHECK(sys(__NR_fsync, defio) == 1);
    CHECK(sys(__NR_fsync, plain) == 0);
    CHECK(sys_munmap(p, 4096) == 0);
    sys_close((int)plain);
    sys_close((int)defio);
    return 0;
}

// The "blankfail" instance's driver refuses every blank; the others blank.
int a_refused_blank_is_reported()
{
    long ok = open_instance(0), fail = open_instance(3);
    CHECK(ok >= 0 && fail >= 0);
    CHECK(ioctl(fail, FBIO_SET_BLANK, (long)FB_BLANK_NORMAL) == -EIO);
    CHECK(ioctl(fail, FBIO_SET_BLANK, (long)FB_BLANK_UNBLANK) == -EIO);
    CHECK(ioctl(ok, FBIO_SET_BLANK, (long)FB_BLANK_POWERDOWN) == 0);
    CHECK(ioctl(ok, FBIO_SET_BLANK, (long)FB_BLANK_UNBLANK) == 0);
    sys_close((int)ok);
    sys_close((int)fail);
    return 0;
}

// The "backlight" item gives the instance a backlight of its own, which
// the frame buffer's bl_curve file then reaches.
int an_instance_with_a_backlight()
{
    int node[kInstances];
    CHECK(find_instances(node));
    CHECK(sysfs_ready());
    char num[8], path[96], buf[512];
    utoa((unsigned long)node[0], num);
    join_into(path, sizeof path, "/tmp/sys/class/backlight/tfb", num, "_bl/max_brightness");
    CHECK(read_file(path, buf, sizeof buf) == 4 && memcmp(buf, "255\n", 4) == 0);
    join_into(path, sizeof path, "/tmp/sys/class/graphics/fb", num, "/bl_curve");
    CHECK(read_file(path, buf, sizeof buf) == 384);
    // The other instances have none.
    utoa((unsigned long)node[1], num);
    join_into(path, sizeof path, "/tmp/sys/class/graphics/fb", num, "/bl_curve");
    long fd = sys_open(path, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_read((int)fd, buf, sizeof buf) == -ENODEV);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"an_instance_with_a_backlight", an_instance_with_a_backlight},
      {"instances_have_their_geometry", instances_have_their_geometry},
      {"mode_checks_of_the_driver", mode_checks_of_the_driver},
      {"depth_change_follows_into_fix", depth_change_follows_into_fix},
      {"mapping_is_bounded_by_the_memory", mapping_is_bounded_by_the_memory},
      {"fsync_flushes_deferred_io", fsync_flushes_deferred_io},
      {"a_refused_blank_is_reported", a_refused_blank_is_reported})
