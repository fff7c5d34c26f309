// "earlyprintk=efi,keep" on a 32-bit linear frame buffer (the boot hands
// one over at 1024x768x32): the kept console draws its text row by row
// with the built-in font, white on black, and scrolls up a row past the
// bottom.  The suite writes through the console and reads the pixels back.
// In a boot flagged "ktest.efi_screendump" it then leaves the screen as it
// is and waits while the runner takes the display's own picture (QEMU's
// screendump), which must show the same rows; the monitor's NMI after the
// picture ends the wait.
#include <tovix/console.h>
#include <tovix/efi.h>
#include <tovix/font.h>
#include <tovix/io.h>
#include <tovix/atomic.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/early_printk.h>
#include <tovix/x86/nmi.h>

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

atomic_t monitor_nmis = ATOMIC_INIT(0);

int count_monitor_nmi(unsigned int, struct pt_regs *)
{
    atomic_inc(&monitor_nmis);
    return NMI_HANDLED;
}

void display_shows_the_rows(ktest *t)
{
    if (!ktest_cmdline_has("ktest.efi_screendump"))
        return;
    // Nothing draws after this: the picture is the screen the case above
    // left, with the lines logged between the two cases under it.
    KT_EXPECT_EQ(t, unregister_console(&early_efi_console), 0);
    KT_EXPECT_EQ(t, register_nmi_handler(NMI_UNKNOWN, count_monitor_nmi, 0, "efi_screendump"), 0);
    pr_info("ktest: efi early: waiting for the monitor's screendump\n");
    // Long only when the host is slow.
    for (int i = 0; i < 120 * 10 && !atomic_read(&monitor_nmis); i++)
        msleep(100);
    unregister_nmi_handler(NMI_UNKNOWN, "efi_screendump");
    KT_EXPECT(t, atomic_read(&monitor_nmis) > 0);
}

} // namespace

KTEST_SUITE(xk_efi_early, KTEST_CASE(early_efi_draws_and_scrolls), KTEST_CASE(display_shows_the_rows));
