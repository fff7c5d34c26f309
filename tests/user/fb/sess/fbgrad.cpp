// Draws on the frame buffer the way a graphics program does: the console
// is put in graphics mode (so it stops drawing), /dev/fbN is mapped, and a
// picture whose every pixel is known on the host is written into it:
// a gradient over the whole screen (red growing to the right, green
// downwards, blue along the diagonal) with four marked 16 x 16 corners,
// red top left, green top right, blue bottom left, white bottom right.
// tools/fb-screendump.py's "gradient" check computes the same picture.
//   fbgrad draw [TTY [FB]]   graphics mode, then the picture
//   fbgrad text [TTY]        back to text mode (the console redraws)
// Prints "fbgrad: drawn WxHxBPP" or "fbgrad: text mode".
#include "runtime/ulib.h"

#include <uapi/tovix/fb.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/mman.h>

namespace {

constexpr unsigned kMark = 16;

struct rgb {
    unsigned r, g, b;
};

rgb picture(unsigned x, unsigned y, unsigned w, unsigned h)
{
    if (x < kMark && y < kMark)
        return {255, 0, 0};
    if (x >= w - kMark && y < kMark)
        return {0, 255, 0};
    if (x < kMark && y >= h - kMark)
        return {0, 0, 255};
    if (x >= w - kMark && y >= h - kMark)
        return {255, 255, 255};
    return {x * 255 / (w - 1), y * 255 / (h - 1), (x + y) * 255 / (w + h - 2)};
}

unsigned channel(unsigned v, const fb_bitfield &f)
{
    return f.length >= 8 ? v << (f.offset + f.length - 8) : (v >> (8 - f.length)) << f.offset;
}

int fail(const char *what, long rc)
{
    print_num(what, rc);
    return 1;
}

long set_mode(const char *tty, long mode)
{
    long fd = sys_open(tty, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return fd;
    long rc = sys(__NR_ioctl, fd, CON_SET_MODE, mode);
    sys_close(fd);
    return rc;
}

int draw(const char *tty, const char *fbdev)
{
    long fb = sys_open(fbdev, O_RDWR);
    if (fb < 0)
        return fail("fbgrad: open the frame buffer", fb);
    fb_var_screeninfo var = {};
    fb_fix_screeninfo fix = {};
    long rc = sys(__NR_ioctl, fb, FBIO_GET_VAR, L(&var));
    if (rc == 0)
        rc = sys(__NR_ioctl, fb, FBIO_GET_FIX, L(&fix));
    if (rc != 0)
        return fail("fbgrad: the frame buffer's screen information", rc);
    const unsigned bpp = var.bits_per_pixel;
    if (fix.visual != FB_VISUAL_TRUECOLOR || (bpp != 16 && bpp != 24 && bpp != 32)) {
        print("fbgrad: needs a true-colour frame buffer of 16, 24 or 32 bits per pixel\n");
        return 1;
    }
    if (var.xres < 2 * kMark || var.yres < 2 * kMark ||
        static_cast<unsigned long>(fix.line_length) * (var.yoffset + var.yres) > fix.smem_len)
        return fail("fbgrad: a screen that does not fit its memory, lines", var.yres);
    rc = set_mode(tty, KD_GRAPHICS);
    if (rc != 0)
        return fail("fbgrad: graphics mode", rc);
    void *map = sys_mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (reinterpret_cast<unsigned long>(map) >= -4095ul)
        return fail("fbgrad: mmap", reinterpret_cast<long>(map));
    unsigned char *base = static_cast<unsigned char *>(map) +
        static_cast<unsigned long>(var.yoffset) * fix.line_length + var.xoffset * (bpp / 8);
    for (unsigned y = 0; y < var.yres; y++) {
        unsigned char *line = base + static_cast<unsigned long>(y) * fix.line_length;
        for (unsigned x = 0; x < var.xres; x++) {
            rgb c = picture(x, y, var.xres, var.yres);
            unsigned v = channel(c.r, var.red) | channel(c.g, var.green) | channel(c.b, var.blue);
            for (unsigned b = 0; b < bpp / 8; b++)
                line[x * (bpp / 8) + b] = static_cast<unsigned char>(v >> (8 * b));
        }
    }
    sys_munmap(map, fix.smem_len);
    sys_close(fb);
    char buf[24];
    print("fbgrad: drawn ");
    print(utoa(var.xres, buf));
    print("x");
    print(utoa(var.yres, buf));
    print("x");
    print(utoa(bpp, buf));
    print("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 2 && streq(argv[1], "draw") && argc <= 4)
        return draw(argc > 2 ? argv[2] : "/dev/tty1", argc > 3 ? argv[3] : "/dev/fb0");
    if (argc >= 2 && streq(argv[1], "text") && argc <= 3) {
        long rc = set_mode(argc > 2 ? argv[2] : "/dev/tty1", KD_TEXT);
        if (rc != 0)
            return fail("fbgrad: text mode", rc);
        print("fbgrad: text mode\n");
        return 0;
    }
    print("usage: fbgrad draw [TTY [FB]] | fbgrad text [TTY]\n");
    return 2;
}
