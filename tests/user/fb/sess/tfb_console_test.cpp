// The console drawn on test frame buffers of 8, 16 and 24 bits per pixel
// (booted with "tfb=640x480x8 tfb=640x480x16 tfb=640x480x24"): console 2
// is mapped onto each in turn and shown, coloured text is written to it,
// and the frame buffer's memory, read through /dev/fbN, must equal a
// rendering of /dev/vcsa2 with the font CON_FONT_OP get returns on tty2:
// every cell an 8 x 16 glyph, foreground where its bit is set and
// background elsewhere, in the pixel value of the attribute's colour
// (the colour number itself on a pseudo-colour screen, the console's
// palette packed into the channels on a true-colour one).  The cursor is
// switched off and its cell left out.  Console 2 goes back to the frame
// buffer it was on, and console 1 is shown again.
#include "runtime/ulib.h"

#include <uapi/tovix/fb.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/vt.h>

namespace {

// The console's default palette (the colour numbers of the screen
// buffer, VGA order).
constexpr unsigned char kPalette[16][3] = {
    {0, 0, 0},       {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
    {170, 0, 0},     {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
    {85, 85, 85},    {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},   {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
};

constexpr unsigned kMaxCells = 128 * 64;
unsigned char vcsa[4 + 2 * kMaxCells];
unsigned char glyphs[FONT_GET_BUFFER];
unsigned char memory[640 * 480 * 4];

// A pixel value of a colour number on this screen.
unsigned pixel_of(unsigned n, const fb_var_screeninfo &var, const fb_fix_screeninfo &fix)
{
    if (fix.visual == FB_VISUAL_PSEUDOCOLOR)
        return n;
    auto pack = [](unsigned c, const fb_bitfield &f) {
        return ((c * 0x101u) >> (16 - f.length)) << f.offset;
    };
    return pack(kPalette[n][0], var.red) | pack(kPalette[n][1], var.green) | pack(kPalette[n][2], var.blue);
}

unsigned pixel_at(const unsigned char *line, unsigned x, unsigned bpp)
{
    unsigned v = 0;
    for (unsigned b = 0; b < bpp / 8; b++)
        v |= static_cast<unsigned>(line[x * (bpp / 8) + b]) << (8 * b);
    return v;
}

long read_all(const char *path, unsigned char *buf, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned long done = 0;
    while (done < size) {
        long n = sys_read(fd, buf + done, size - done);
        if (n < 0) {
            sys_close(fd);
            return n;
        }
        if (n == 0)
            break;
        done += n;
    }
    sys_close(fd);
    return static_cast<long>(done);
}

bool write_text(int fd, const char *s)
{
    return sys_write(fd, s, strlen(s)) == static_cast<long>(strlen(s));
}

// The frame buffer whose /proc/fb line is "N tfb" and whose depth is bpp.
int find_tfb(unsigned bpp)
{
    static char text[1024];
    if (!proc_ready())
        return -1;
    long n = read_file("/proc/fb", text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        int node = 0;
        char *p = line;
        while (*p >= '0' && *p <= '9')
            node = node * 10 + (*p++ - '0');
        if (p != line && starts_with(p, " tfb")) {
            char dev[24];
            char num[12];
            join_into(dev, sizeof dev, "/dev/fb", utoa(node, num));
            long fd = sys_open(dev, O_RDONLY);
            if (fd >= 0) {
                fb_var_screeninfo var = {};
                long rc = sys(__NR_ioctl, fd, FBIO_GET_VAR, L(&var));
                sys_close(fd);
                if (rc == 0 && var.bits_per_pixel == bpp)
                    return node;
            }
        }
        line = *end ? end + 1 : end;
    }
    return -1;
}

long show_console(long tty, int n)
{
    long rc = sys(__NR_ioctl, tty, VT_REQ_ACTIVATE, n);
    return rc ? rc : sys(__NR_ioctl, tty, VT_REQ_WAIT_ACTIVE, n);
}

int drawn_at(unsigned bpp)
{
    const int node = find_tfb(bpp);
    CHECK(node >= 0);
    char dev[24], num[12];
    join_into(dev, sizeof dev, "/dev/fb", utoa(node, num));
    long fb = sys_open(dev, O_RDWR);
    CHECK(fb >= 0);
    fb_var_screeninfo var = {};
    fb_fix_screeninfo fix = {};
    CHECK(sys(__NR_ioctl, fb, FBIO_GET_VAR, L(&var)) == 0);
    CHECK(sys(__NR_ioctl, fb, FBIO_GET_FIX, L(&fix)) == 0);
    CHECK(var.bits_per_pixel == bpp && var.xres == 640 && var.yres == 480);
    CHECK(fix.line_length * var.yres <= sizeof memory);

    fb_con2fbmap before = {2, 0};
    CHECK(sys(__NR_ioctl, fb, FBIO_GET_CON_MAP, L(&before)) == 0);
    fb_con2fbmap map = {2, static_cast<__u32>(node)};
    CHECK(sys(__NR_ioctl, fb, FBIO_SET_CON_MAP, L(&map)) == 0);
    fb_con2fbmap now = {2, 0};
    CHECK(sys(__NR_ioctl, fb, FBIO_GET_CON_MAP, L(&now)) == 0);
    CHECK(now.framebuffer == static_cast<__u32>(node));

    long tty = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
    CHECK(tty >= 0);
    CHECK(show_console(tty, 2) == 0);
    // Cursor off, screen cleared, enough plain lines to scroll it, then
    // every colour as foreground and as background, and a row of glyphs
    // beyond ASCII.
    CHECK(write_text(tty, "\033[?25l\033[H\033[2J"));
    for (int i = 0; i < 40; i++)
        CHECK(write_text(tty, "line of plain text to scroll the console a little\r\n"));
    static const char *const fg[] = {"30", "31", "32", "33", "34", "35", "36", "37"};
    for (int bold = 0; bold < 2; bold++)
        for (int i = 0; i < 8; i++) {
            char seq[48];
            join_into(seq, sizeof seq, bold ? "\033[1;" : "\033[0;", fg[i], "m fg-colour ");
            CHECK(write_text(tty, seq));
        }
    CHECK(write_text(tty, "\033[0m\r\n"));
    for (int i = 0; i < 8; i++) {
        char seq[48];
        join_into(seq, sizeof seq, "\033[30;4", utoa(i, num), "m bg-colour ");
        CHECK(write_text(tty, seq));
    }
    CHECK(write_text(tty, "\033[0m\r\n\033[7m reverse \033[0m \016abcdefg\017 box\r\n"));
    CHECK(write_text(tty, "\033[1;44;33m the last line \033[0m"));

    console_font_op op = {};
    op.op = KD_FONT_OP_GET;
    op.width = MAX_FONT_WIDTH;
    op.height = MAX_FONT_HEIGHT;
    op.charcount = 512;
    op.data = glyphs;
    CHECK(sys(__NR_ioctl, tty, CON_FONT_OP, L(&op)) == 0);
    CHECK(op.width == 8 && op.height == 16);

    long got = read_all("/dev/vcsa2", vcsa, sizeof vcsa);
    CHECK(got >= 4);
    const unsigned rows = vcsa[0], cols = vcsa[1], cx = vcsa[2], cy = vcsa[3];
    CHECK(cols == 80 && rows == 30);
    CHECK(got == static_cast<long>(4 + 2 * rows * cols));
    const unsigned long size = static_cast<unsigned long>(fix.line_length) * var.yres;
    CHECK(read_all(dev, memory, size) == static_cast<long>(size));

    unsigned bad = 0;
    for (unsigned y = 0; y < rows; y++)
        for (unsigned x = 0; x < cols; x++) {
            if (x == cx && y == cy)
                continue;
            const unsigned ch = vcsa[4 + 2 * (y * cols + x)], attr = vcsa[5 + 2 * (y * cols + x)];
            const unsigned want_fg = pixel_of(attr & 0xf, var, fix), want_bg = pixel_of(attr >> 4, var, fix);
            bool same = true;
            for (unsigned r = 0; r < 16 && same; r++) {
                const unsigned char *line = memory + static_cast<unsigned long>(y * 16 + r) * fix.line_length;
                for (unsigned b = 0; b < 8 && same; b++) {
                    unsigned want = glyphs[32 * ch + r] & (0x80 >> b) ? want_fg : want_bg;
                    same = pixel_at(line, x * 8 + b, bpp) == want;
                }
            }
            if (!same && bad++ < 4) {
                char buf[16];
                print("tfb_console: cell ");
                print(utoa(x, buf));
                print(",");
                print(utoa(y, buf));
                print(" glyph ");
                print(utoa(ch, buf, 16));
                print(" attribute ");
                print(utoa(attr, buf, 16));
                print(" differs from the rendering\n");
            }
        }
    print_num("tfb_console: differing cells ", bad);

    CHECK(write_text(tty, "\033[?25h"));
    CHECK(sys(__NR_ioctl, fb, FBIO_SET_CON_MAP, L(&before)) == 0);
    CHECK(show_console(tty, 1) == 0);
    sys_close(tty);
    sys_close(fb);
    CHECK(bad == 0);
    return 0;
}

int drawn_at_8() { return drawn_at(8); }
int drawn_at_16() { return drawn_at(16); }
int drawn_at_24() { return drawn_at(24); }

} // namespace

CASES({"console drawn on an 8-bpp tfb", drawn_at_8},
      {"console drawn on a 16-bpp tfb", drawn_at_16},
      {"console drawn on a 24-bpp tfb", drawn_at_24})
