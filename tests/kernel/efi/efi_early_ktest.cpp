// "earlyprintk=efi,keep" on a 32-bit linear frame buffer (the boot hands
// one over at 1024x768x32): the kept console draws its text row by row
// with the built-in font, white on black, and scrolls up a row past the
// bottom.  The suite writes through the console and reads the pixels back.
#include <tovix/console.h>
#include <tovix/efi.h>
#include <tovix/font.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/early_printk.h>

namespace {

struct screen {
    u32 w, h, stride;
    volatile u8 *fb;
    u32 pixel(u32 x, u32 y) const { return *reinterpret_cast<volatile u32 *>(fb + y * stride + x * 4); }
};

// Whether text row `top` (pixels) shows `s` from column 0, glyph by glyph,
// and black after it.
bool row_shows(ktest *t, const screen &sc, const font_desc *f, u32 top, const char *s)
{
    const u32 n = strlen(s);
    for (int gy = 0; gy < f->height; gy++) {
        for (u32 x = 0; x < (n + 1) * (u32)f->width; x++) {
            u32 ci = x / f->width;
            bool on = false;
            if (ci < n) {
                u8 bits = static_cast<const u8 *>(f->data)[(unsigned char)s[ci] * f->height + gy];
                on = bits & (0x80 >> (x % f->width));
            }
            u32 want = on ? 0xffffff : 0;
            if ((sc.pixel(x, top + gy) & 0xffffff) != want) {
                ktest_fail(t, __FILE__, __LINE__, "\"%s\" at row %u: pixel (%u,%u) is 0x%x", s, top, x,
                           top + gy, sc.pixel(x, top + gy));
                return false;
            }
        }
    }
    return true;
}

void early_efi_draws_and_scrolls(ktest *t)
{
    const struct screen_info &si = boot_params.screen_info;
    KT_EXPECT_EQ(t, (int)si.lfb_depth, 32);
    KT_EXPECT(t, early_console == &early_efi_console);
    // Kept: still registered after the real console came.
    KT_EXPECT(t, !(early_efi_console.flags & CON_BOOT));
    if (si.lfb_depth != 32 || early_console != &early_efi_console)
        return;
    const font_desc *f = get_default_font(si.lfb_width, si.lfb_height, ~0u, ~0u);
    KT_EXPECT(t, f != nullptr);
    if (!f)
        return;
    screen sc{si.lfb_width, si.lfb_height, si.lfb_linelength, nullptr};
    sc.fb = static_cast<volatile u8 *>(ioremap_nocache(si.lfb_base, sc.stride * sc.h));
    KT_EXPECT(t, sc.fb != nullptr);
    if (!sc.fb)
        return;
    const u32 last = sc.h / f->height * f->height - f->height;

    // Every kernel line ends in a newline: the cursor is at the start of
    // the last row.
    early_efi_console.write(&early_efi_console, "Tovix 0x1F", 10);
    row_shows(t, sc, f, last, "Tovix 0x1F");
    // A newline past the bottom moves the screen up one row.
    early_efi_console.write(&early_efi_console, "\nAB", 3);
    row_shows(t, sc, f, last - f->height, "Tovix 0x1F");
    row_shows(t, sc, f, last, "AB");
    // A NUL ends the text before the count does.
    early_efi_console.write(&early_efi_console, "\ncd\0zz", 6);
    row_shows(t, sc, f, last - 2 * f->height, "Tovix 0x1F");
    row_shows(t, sc, f, last - f->height, "AB");
    row_shows(t, sc, f, last, "cd");
    early_efi_console.write(&early_efi_console, "\n", 1);
    iounmap(sc.fb);
}

} // namespace

KTEST_SUITE(xk_efi_early, KTEST_CASE(early_efi_draws_and_scrolls));
