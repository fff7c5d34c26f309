// /dev/fbN, its requests and its class device's files from user space:
// every bad size, offset, number, record and address gets its error and
// changes nothing.  The boot gives a firmware frame buffer (1024x768x32
// set by the hand-off) and a test frame buffer "tfb" registered at
// start-up; a case that needs the firmware one, or a console on frame
// buffers, says so and passes over that part when the boot lacks it.
#include "runtime/ulib.h"

#include <initializer_list>

#include <uapi/tovix/fb.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/termbits.h>

namespace {

constexpr long PAGE = 4096;

long ioctl(long fd, unsigned cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long ioctl(long fd, unsigned cmd, const void *arg) { return ioctl(fd, cmd, L(arg)); }
long seek(long fd, long off) { return sys(__NR_lseek, fd, off, 0 /* SEEK_SET */); }

// An address with nothing mapped behind it.
void *unmapped()
{
    void *p = sys_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    sys_munmap(p, PAGE);
    return p;
}

bool is_err(const void *p) { return (long)p < 0 && (long)p > -4096; }

long parse_num(const char *&p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// The node of the first frame buffer in /proc/fb whose name starts with
// `name`, or -1.
int fb_node(const char *name)
{
    char buf[1024];
    if (read_file("/proc/fb", buf, sizeof buf) < 0)
        return -1;
    for (const char *p = buf; *p;) {
        const char *line = p;
        long node = parse_num(p);
        if (*p == ' ' && starts_with(p + 1, name) && p != line)
            return (int)node;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

// The firmware frame buffer: the one that is not tfb.
int firmware_node()
{
    char buf[1024];
    if (read_file("/proc/fb", buf, sizeof buf) < 0)
        return -1;
    for (const char *p = buf; *p;) {
        long node = parse_num(p);
        if (*p == ' ' && !starts_with(p + 1, "tfb"))
            return (int)node;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

long open_fb(int node)
{
    char path[16], num[8];
    join_into(path, sizeof path, "/dev/fb", utoa((unsigned long)node, num));
    return sys_open(path, O_RDWR);
}

char *class_file(char *out, size_t size, int node, const char *file)
{
    char num[8];
    return join_into(out, size, "/tmp/sys/class/graphics/fb", utoa((unsigned long)node, num), "/", file);
}

// The frame buffers a case works on: the firmware one when there is one,
// and tfb.
int case_nodes(int *nodes)
{
    int n = 0;
    int fw = firmware_node();
    if (fw >= 0)
        nodes[n++] = fw;
    else
        print("fbcore: no firmware frame buffer in this boot\n");
    int t = fb_node("tfb");
    if (t >= 0)
        nodes[n++] = t;
    return n;
}

// One read of a file: its result, or the error of open.
long read_once(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys_read((int)fd, buf, size);
    sys_close(fd);
    return r;
}

int names_in_proc_fb()
{
    CHECK(fb_node("tfb") >= 0);
    char buf[1024];
    CHECK(read_file("/proc/fb", buf, sizeof buf) > 0);
    // One "N name" line per frame buffer, nodes from 0.
    CHECK(buf[0] >= '0' && buf[0] <= '9');
    int fw = firmware_node();
    if (fw >= 0)
        CHECK(fw == 0);
    return 0;
}

int mmap_bounds()
{
    int nodes[2];
    int n = case_nodes(nodes);
    CHECK(n > 0);
    for (int i = 0; i < n; i++) {
        long fd = open_fb(nodes[i]);
        CHECK(fd >= 0);
        struct fb_fix_screeninfo fix = {};
        CHECK(ioctl(fd, FBIO_GET_FIX, &fix) == 0);
        long len = (fix.smem_len + PAGE - 1) / PAGE * PAGE;
        CHECK(len > 0);
        void *p = sys_mmap(nullptr, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
        CHECK(!is_err(p));
        volatile u32 *px = static_cast<volatile u32 *>(p);
        px[0] = 0x00ff00u;
        CHECK(px[0] == 0x00ff00u);
        CHECK(sys_munmap(p, (size_t)len) == 0);
        // One page too long, and a whole page past the end.
        void *q = sys_mmap(nullptr, (size_t)len + PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
        CHECK((long)q == -EINVAL);
        q = sys_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, (int)fd, len / PAGE);
        CHECK(is_err(q));
        sys_close(fd);
    }
    return 0;
}

int read_write_bounds()
{
    int nodes[2];
    int n = case_nodes(nodes);
    CHECK(n > 0);
    static char buf[2 * 8192];
    for (int i = 0; i < n; i++) {
        long fd = open_fb(nodes[i]);
        CHECK(fd >= 0);
        struct fb_fix_screeninfo fix = {};
        CHECK(ioctl(fd, FBIO_GET_FIX, &fix) == 0);
        long size = fix.smem_len;
        struct {
            long pos, count;
            bool write;
            long result;
        } cases[] = {
            {size - 10, 100, false, 10},     // clipped at the end
            {size, 100, false, 0},           // at the end: nothing
            {size + 4096, 100, false, 0},
            {size - 10, 100, true, 10},      // up to the end
            {size, 1, true, -ENOSPC},        // at the end
            {size + 1, 1, true, -EFBIG},     // past the end
            {size, 0, true, 0},
            {0, 8192, true, 8192},           // more than one chunk
            {100, 8192, false, 8192},
        };
        for (auto &c : cases) {
            CHECK(seek(fd, c.pos) == c.pos);
            long r = c.write ? sys_write((int)fd, buf, (size_t)c.count) : sys_read((int)fd, buf, (size_t)c.count);
            if (r != c.result) {
                print_num("fbcore: position", c.pos);
                print_num("fbcore: result", r);
            }
            CHECK(r == c.result);
        }
        // Unmapped buffers: the copy fails, nothing else happens.
        CHECK(seek(fd, 0) == 0);
        CHECK(sys_read((int)fd, unmapped(), 64) == -EFAULT);
        CHECK(sys_write((int)fd, unmapped(), 64) == -EFAULT);
        sys_close(fd);
    }
    return 0;
}

int winsize_of_tty1(struct winsize *ws)
{
    long tty = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
    if (tty < 0)
        return -1;
    long r = ioctl(tty, TTY_GET_WINSIZE, ws);
    sys_close(tty);
    return (int)r;
}

int firmware_set_var_keeps_the_mode()
{
    int fw = firmware_node();
    if (fw < 0) {
        print("fbcore: no firmware frame buffer: firmware_set_var_keeps_the_mode passed over\n");
        return 0;
    }
    long fd = open_fb(fw);
    CHECK(fd >= 0);
    struct fb_var_screeninfo cur = {}, var;
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);
    CHECK(cur.xres == 1024 && cur.yres == 768 && cur.bits_per_pixel == 32);
    struct winsize before = {}, after = {};
    int have_tty = winsize_of_tty1(&before);
    // Garbage of every kind comes back as the current var.
    u32 fill[] = {0, 0xffffffffu, 0x12345678u};
    for (u32 f : fill) {
        u32 *w = reinterpret_cast<u32 *>(&var);
        for (unsigned i = 0; i < sizeof(var) / 4; i++)
            w[i] = f ^ (i * 0x9e3779b9u);
        var.activate = FB_ACT_FORCE;
        CHECK(ioctl(fd, FBIO_SET_VAR, &var) == 0);
        CHECK(memcmp(&var, &cur, sizeof(var)) == 0);
    }
    struct fb_var_screeninfo now = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
    CHECK(memcmp(&now, &cur, sizeof(now)) == 0);
    // No mode event: the console keeps its size.
    if (have_tty == 0) {
        CHECK(winsize_of_tty1(&after) == 0);
        CHECK(after.ws_col == before.ws_col && after.ws_row == before.ws_row);
    }
    sys_close(fd);
    return 0;
}

int set_var_on_tfb()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    struct fb_var_screeninfo cur = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);

    struct {
        const char *what;
        u32 xres, yres, xres_virtual, yres_virtual, bpp, rotate;
    } refused[] = {
        {"xres 0", 0, cur.yres, cur.xres_virtual, cur.yres_virtual, cur.bits_per_pixel, 0},
        {"virtual below visible", cur.xres, cur.yres, cur.xres - 8, cur.yres_virtual, cur.bits_per_pixel, 0},
        {"bpp 7", cur.xres, cur.yres, cur.xres_virtual, cur.yres_virtual, 7, 0},
        {"bpp 33", cur.xres, cur.yres, cur.xres_virtual, cur.yres_virtual, 33, 0},
        {"past the memory", 4096, 4096, 4096, 4096, 32, 0},
        {"rotate 4", cur.xres, cur.yres, cur.xres_virtual, cur.yres_virtual, cur.bits_per_pixel, 4},
    };
    for (auto &c : refused) {
        struct fb_var_screeninfo var = cur;
        var.xres = c.xres;
        var.yres = c.yres;
        var.xres_virtual = c.xres_virtual;
        var.yres_virtual = c.yres_virtual;
        var.bits_per_pixel = c.bpp;
        var.rotate = c.rotate;
        long r = ioctl(fd, FBIO_SET_VAR, &var);
        if (r != -EINVAL) {
            print(c.what);
            print_num(": result", r);
        }
        CHECK(r == -EINVAL);
        struct fb_var_screeninfo now = {};
        CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
        CHECK(memcmp(&now, &cur, sizeof(now)) == 0);
    }

    // A test request answers with the adjusted var and applies nothing.
    struct fb_var_screeninfo var = cur;
    var.bits_per_pixel = 8;
    var.red = var.green = var.blue = {5, 5, 5};
    var.activate = FB_ACT_TEST;
    CHECK(ioctl(fd, FBIO_SET_VAR, &var) == 0);
    CHECK(var.red.offset == 0 && var.red.length == 8);
    struct fb_var_screeninfo now = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
    CHECK(now.bits_per_pixel == cur.bits_per_pixel);

    // A change it accepts is applied and reported back.
    var = cur;
    var.yres = cur.yres / 2;
    CHECK(ioctl(fd, FBIO_SET_VAR, &var) == 0);
    CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
    CHECK(now.yres == cur.yres / 2);
    var = cur;
    CHECK(ioctl(fd, FBIO_SET_VAR, &var) == 0);

    // Records at addresses with nothing behind them.
    CHECK(ioctl(fd, FBIO_SET_VAR, unmapped()) == -EFAULT);
    CHECK(ioctl(fd, FBIO_GET_VAR, unmapped()) == -EFAULT);
    CHECK(ioctl(fd, FBIO_GET_FIX, unmapped()) == -EFAULT);
    sys_close(fd);
    return 0;
}

// The fault: with a console drawn on tfb, a visible size below the glyph
// is refused; the console is then put back where it was.
int size_below_the_font()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    struct fb_con2fbmap map = {2, 0};
    CHECK(ioctl(fd, FBIO_GET_CON_MAP, &map) == 0);
    u32 was = map.framebuffer;
    if (was == 0xffffffffu) {
        print("fbcore: no console on frame buffers: size_below_the_font passed over\n");
        sys_close(fd);
        return 0;
    }
    // The console exists once its terminal is open.
    long tty = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
    CHECK(tty >= 0);
    map = {2, (u32)t};
    CHECK(ioctl(fd, FBIO_SET_CON_MAP, &map) == 0);
    map = {2, 0};
    CHECK(ioctl(fd, FBIO_GET_CON_MAP, &map) == 0);
    CHECK(map.framebuffer == (u32)t);
    struct fb_var_screeninfo cur = {}, var;
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);
    // Narrower, then lower, than one glyph; a test request alike.
    struct {
        u32 xres, yres, activate;
    } cases[] = {{4, cur.yres, 0}, {cur.xres, 8, 0}, {4, cur.yres, FB_ACT_TEST}};
    for (auto &c : cases) {
        var = cur;
        var.xres = c.xres;
        var.yres = c.yres;
        var.activate = c.activate;
        CHECK(ioctl(fd, FBIO_SET_VAR, &var) == -EINVAL);
    }
    struct fb_var_screeninfo now = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
    CHECK(now.xres == cur.xres && now.yres == cur.yres);
    map = {2, was};
    CHECK(ioctl(fd, FBIO_SET_CON_MAP, &map) == 0);
    sys_close(tty);
    sys_close(fd);
    return 0;
}

int pan_past_the_end()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    struct fb_var_screeninfo cur = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);
    CHECK(cur.yres_virtual > cur.yres);
    u32 room = cur.yres_virtual - cur.yres;
    struct {
        u32 xoffset, yoffset;
        long result;
    } cases[] = {{0, room, 0}, {0, room + 1, -EINVAL}, {0, 0xffffffffu, -EINVAL}, {1, 0, -EINVAL}, {0, 0, 0}};
    for (auto &c : cases) {
        struct fb_var_screeninfo var = cur;
        var.xoffset = c.xoffset;
        var.yoffset = c.yoffset;
        CHECK(ioctl(fd, FBIO_PAN, &var) == c.result);
        struct fb_var_screeninfo now = {};
        CHECK(ioctl(fd, FBIO_GET_VAR, &now) == 0);
        if (c.result == 0)
            CHECK(now.yoffset == c.yoffset);
    }
    CHECK(ioctl(fd, FBIO_PAN, unmapped()) == -EFAULT);
    sys_close(fd);
    return 0;
}

int colour_map_requests()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    u16 red[16], green[16], blue[16];
    for (int i = 0; i < 16; i++) {
        red[i] = (u16)(0x1000 * i);
        green[i] = (u16)(0x0100 * i);
        blue[i] = (u16)(0x0010 * i);
    }
    struct {
        u32 start, len;
        bool bad_pointer;
        long result;
    } cases[] = {
        {0, 16, false, 0},
        {0, 0x40000000u, false, -E2BIG},
        {0xffffffffu, 1, false, -EINVAL}, // start -1
        {0, 16, true, -EFAULT},
    };
    for (auto &c : cases) {
        struct fb_cmap_user cmap = {c.start, c.len, red, c.bad_pointer ? (u16 *)unmapped() : green, blue, nullptr};
        CHECK(ioctl(fd, FBIO_SET_CMAP, &cmap) == c.result);
    }
    // What was loaded reads back.
    u16 r2[16] = {}, g2[16] = {}, b2[16] = {};
    struct fb_cmap_user get = {0, 16, r2, g2, b2, nullptr};
    CHECK(ioctl(fd, FBIO_GET_CMAP, &get) == 0);
    CHECK(r2[15] == 0xf000 && g2[3] == 0x0300 && b2[1] == 0x0010);
    get.green = (u16 *)unmapped();
    CHECK(ioctl(fd, FBIO_GET_CMAP, &get) == -EFAULT);
    CHECK(ioctl(fd, FBIO_SET_CMAP, unmapped()) == -EFAULT);
    sys_close(fd);
    return 0;
}

int console_map_requests()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    struct {
        unsigned cmd;
        u32 console, framebuffer;
        long result;
    } cases[] = {
        {FBIO_SET_CON_MAP, 0, 0, -EINVAL},  {FBIO_SET_CON_MAP, 64, 0, -EINVAL},
        {FBIO_SET_CON_MAP, 1, 32, -EINVAL}, {FBIO_SET_CON_MAP, 1, 31, -EINVAL}, // nobody in slot 31
        {FBIO_GET_CON_MAP, 0, 0, -EINVAL},  {FBIO_GET_CON_MAP, 64, 0, -EINVAL},
        {FBIO_GET_CON_MAP, 63, 0, 0},
    };
    for (auto &c : cases) {
        struct fb_con2fbmap map = {c.console, c.framebuffer};
        CHECK(ioctl(fd, c.cmd, &map) == c.result);
    }
    CHECK(ioctl(fd, FBIO_GET_CON_MAP, unmapped()) == -EFAULT);
    CHECK(ioctl(fd, FBIO_SET_CON_MAP, unmapped()) == -EFAULT);
    sys_close(fd);
    return 0;
}

int blank_and_other_requests()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    long fd = open_fb(t);
    CHECK(fd >= 0);
    // Levels past the deepest mean the deepest; each is undone.
    for (long level : {1L, 4L, 7L, 1000L}) {
        CHECK(ioctl(fd, FBIO_SET_BLANK, level) == 0);
        CHECK(ioctl(fd, FBIO_SET_BLANK, 0L) == 0);
    }
    u8 cursor[72] = {};
    CHECK(ioctl(fd, FBIO_HW_CURSOR, cursor) == -EINVAL);
    CHECK(ioctl(fd, 0x46ffu, 0L) == -ENOTTY);
    CHECK(ioctl(fd, 0x5401u, 0L) == -ENOTTY); // a terminal's request
    sys_close(fd);
    // Minors without a frame buffer.
    CHECK(open_fb(31) == -ENODEV);
    return 0;
}

int class_files()
{
    int t = fb_node("tfb");
    CHECK(t >= 0);
    CHECK(sysfs_ready());
    char path[96], buf[4096];
    long fd = open_fb(t);
    CHECK(fd >= 0);
    struct fb_var_screeninfo cur = {};
    CHECK(ioctl(fd, FBIO_GET_VAR, &cur) == 0);

    CHECK(read_file(class_file(path, sizeof path, t, "name"), buf, sizeof buf) > 0);
    CHECK(streq(buf, "tfb\n"));
    CHECK(read_file(class_file(path, sizeof path, t, "pan"), buf, sizeof buf) > 0);
    CHECK(streq(buf, "0,0\n"));
    CHECK(read_file(class_file(path, sizeof path, t, "bits_per_pixel"), buf, sizeof buf) > 0);
    char num[12];
    CHECK(starts_with(buf, utoa(cur.bits_per_pixel, num)));
    CHECK(read_once(class_file(path, sizeof path, t, "bl_curve"), buf, sizeof buf) == -ENODEV);
    CHECK(write_text_file(class_file(path, sizeof path, t, "bl_curve"), "00") == -ENODEV);

    // Two numbers need their separator.
    CHECK(write_text_file(class_file(path, sizeof path, t, "virtual_size"), "1024") == -EINVAL);
    CHECK(write_text_file(class_file(path, sizeof path, t, "pan"), "0") == -EINVAL);
    char text[32], a[12], b[12];
    join_into(text, sizeof text, utoa(cur.xres_virtual, a), ",", utoa(cur.yres_virtual, b));
    CHECK(write_text_file(class_file(path, sizeof path, t, "virtual_size"), text) > 0);

    // No mode chosen yet: "mode" is empty; choosing one from "modes" works.
    CHECK(read_file(class_file(path, sizeof path, t, "mode"), buf, sizeof buf) == 0);
    CHECK(read_file(class_file(path, sizeof path, t, "modes"), buf, sizeof buf) > 0);
    char first[64];
    size_t n = 0;
    while (buf[n] && buf[n] != '\n' && n + 2 < sizeof first) {
        first[n] = buf[n];
        n++;
    }
    first[n++] = '\n';
    first[n] = '\0';
    CHECK(contains(first, ":") && contains(first, "x"));
    CHECK(write_text_file(class_file(path, sizeof path, t, "mode"), first) == (long)n);
    CHECK(read_file(class_file(path, sizeof path, t, "mode"), buf, sizeof buf) == (long)n);
    CHECK(streq(buf, first));
    CHECK(write_text_file(class_file(path, sizeof path, t, "mode"), "U:1x1p-0\n") == -EINVAL);

    // "modes": whole records only; a list the driver takes none of leaves
    // the old one.
    char before[4096];
    CHECK(read_file(class_file(path, sizeof path, t, "modes"), before, sizeof before) > 0);
    long mfd = sys_open(class_file(path, sizeof path, t, "modes"), O_WRONLY);
    CHECK(mfd >= 0);
    struct fb_videomode bad[2] = {};
    bad[0].xres = 0; // refused by the driver
    bad[0].yres = 0;
    bad[1].xres = 100000;
    bad[1].yres = 100000;
    CHECK(sys_write((int)mfd, bad, 57) == -EINVAL);
    CHECK(sys_write((int)mfd, bad, sizeof bad) == 0);
    sys_close(mfd);
    CHECK(read_file(class_file(path, sizeof path, t, "modes"), buf, sizeof buf) > 0);
    CHECK(streq(buf, before));
    // A list the driver takes replaces the old one, and its mode strings
    // select its modes.
    struct fb_videomode vesa = {};
    vesa.xres = cur.xres;
    vesa.yres = cur.yres;
    vesa.refresh = 60;
    vesa.flag = FB_MODE_VESA;
    mfd = sys_open(class_file(path, sizeof path, t, "modes"), O_WRONLY);
    CHECK(mfd >= 0);
    CHECK(sys_write((int)mfd, &vesa, sizeof vesa) == 0);
    sys_close(mfd);
    char want[32], x[12], y[12];
    join_into(want, sizeof want, "V:", utoa(cur.xres, x), "x", utoa(cur.yres, y), "p-60\n");
    CHECK(read_file(class_file(path, sizeof path, t, "modes"), buf, sizeof buf) > 0);
    CHECK(streq(buf, want));
    CHECK(read_file(class_file(path, sizeof path, t, "mode"), buf, sizeof buf) == 0); // the old choice is gone
    CHECK(write_text_file(class_file(path, sizeof path, t, "mode"), want) == (long)strlen(want));
    CHECK(read_file(class_file(path, sizeof path, t, "mode"), buf, sizeof buf) > 0);
    CHECK(streq(buf, want));

    // Rotation, blanking and the suspend state.
    CHECK(write_text_file(class_file(path, sizeof path, t, "rotate"), "4") == -EINVAL);
    CHECK(read_file(class_file(path, sizeof path, t, "rotate"), buf, sizeof buf) > 0);
    CHECK(streq(buf, "0\n"));
    CHECK(write_text_file(class_file(path, sizeof path, t, "blank"), "1") == 1);
    CHECK(write_text_file(class_file(path, sizeof path, t, "blank"), "0") == 1);
    CHECK(read_file(class_file(path, sizeof path, t, "blank"), buf, sizeof buf) == 0);
    CHECK(write_text_file(class_file(path, sizeof path, t, "state"), "1") == 1);
    CHECK(read_file(class_file(path, sizeof path, t, "state"), buf, sizeof buf) > 0);
    CHECK(streq(buf, "1\n"));
    CHECK(seek(fd, 0) == 0);
    CHECK(sys_read((int)fd, buf, 16) == -EPERM);
    CHECK(sys_write((int)fd, buf, 16) == -EPERM);
    CHECK(write_text_file(class_file(path, sizeof path, t, "state"), "0") == 1);
    CHECK(sys_read((int)fd, buf, 16) == 16);
    CHECK(read_file(class_file(path, sizeof path, t, "stride"), buf, sizeof buf) > 0);
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"names_in_proc_fb", names_in_proc_fb}, {"mmap_bounds", mmap_bounds}, {"read_write_bounds", read_write_bounds},
      {"firmware_set_var_keeps_the_mode", firmware_set_var_keeps_the_mode}, {"set_var_on_tfb", set_var_on_tfb},
      {"size_below_the_font", size_below_the_font}, {"pan_past_the_end", pan_past_the_end},
      {"colour_map_requests", colour_map_requests}, {"console_map_requests", console_map_requests},
      {"blank_and_other_requests", blank_and_other_requests}, {"class_files", class_files})
