// Drawing on the boot frame buffer, run in the kernel by "ktest=bench_fb"
// with "handoff.video=1024x768x32" (`make bench` boots the test image under
// -icount shift=0, where the time-stamp counter counts guest instructions).
//
// Figures: one full-screen cfb_fillrect of the 1024x768 32-bit screen, and
// one line of scrolling of the frame-buffer console's full 128x48 screen
// there (every cell of it changing).  Floor of both: what covering the
// screen cannot do without, a bare copy of its 3 MiB into the frame
// buffer.  Without a boot frame buffer of that mode
// (a boot without the video option) both run on a test frame buffer in
// ordinary memory, and say so.  Nothing here passes or fails on the
// numbers; a case fails only when it has no screen to draw on.
#include "kernel_bench.h"

#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/err.h>
#include <tovix/fbcon.h>
#include <tovix/vt_kern.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "../tests/kernel/fb/tfb.h"

namespace {

using bench::report;

constexpr u32 XRES = 1024, YRES = 768, BPP = 32;
// Whole screens are long operations: a few rounds give a steady figure.
constexpr unsigned int SCREEN_ROUNDS = 8;

template <typename Op> unsigned long per_screen(Op op, const char *key = nullptr)
{
    op();
    bool profiled = key && bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, SCREEN_ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < SCREEN_ROUNDS; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)(ticks / SCREEN_ROUNDS);
}

// fb0 when the boot set the benchmark's mode, else a test frame buffer
// (created; *made tells the caller to destroy it).
struct fb_info *screen(bool *made)
{
    struct fb_info *fb0 = registered_fb[0];
    *made = false;
    if (fb0 && fb0->var.xres == XRES && fb0->var.yres == YRES && fb0->var.bits_per_pixel == BPP &&
        fb0->fix.line_length == XRES * 4)
        return fb0;
    struct tfb_options o;
    o.xres = XRES;
    o.yres = YRES;
    o.bits_per_pixel = BPP;
    o.flags = TFB_NO_REGISTER;
    struct fb_info *info = tfb_create(&o);
    if (IS_ERR(info))
        return nullptr;
    pr_info("bench: no %ux%ux%u boot frame buffer: drawing into ordinary memory\n", XRES, YRES, BPP);
    *made = true;
    return info;
}

unsigned long screen_copy(struct fb_info *info, u8 *src, u32 bytes)
{
    return per_screen([&] {
        memcpy(info->screen_base, src, bytes);
        __asm__ __volatile__("" : : "r"(info->screen_base) : "memory");
    });
}

void fillrect_full_screen(ktest *t)
{
    bool made;
    struct fb_info *info = screen(&made);
    KT_EXPECT(t, info != nullptr);
    if (!info)
        return;
    u32 bytes = XRES * YRES * 4;
    u8 *src = static_cast<u8 *>(vmalloc(bytes));
    KT_EXPECT(t, src != nullptr);
    if (src) {
        memset(src, 0x5a, bytes);
        struct fb_fillrect rect = {0, 0, XRES, YRES, 7, ROP_COPY};
        unsigned long ticks = per_screen([&] { cfb_fillrect(info, &rect); }, "fb_fillrect_screen");
        unsigned long floor = screen_copy(info, src, bytes);
        report("cfb_fillrect 1024x768x32 (floor: 3 MiB copy)", "fb_fillrect_screen", ticks, floor);
        // Leave the screen black.
        struct fb_fillrect black = {0, 0, XRES, YRES, 0, ROP_COPY};
        cfb_fillrect(info, &black);
        vfree(src);
    }
    if (made)
        tfb_destroy(info);
}

// The text of row `row` at phase k, in the default colours: every cell
// differs from the one below, so a one-line scroll changes the whole
// screen.
void fill_row(struct vc_data *vc, unsigned row, unsigned k)
{
    u16 *cells = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * row);
    for (unsigned c = 0; c < vc->vc_cols; c++)
        cells[c] = (u16)(0x0700 | ('A' + (row + c + k) % 26));
}

void scroll_full_console(ktest *t)
{
    struct fb_info *info = registered_fb[0];
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    bool ready = info && vc && vc->vc_sw == &fb_con && vc->vc_cols == 128 && vc->vc_rows == 48 &&
                 info->var.bits_per_pixel == BPP;
    console_unlock();
    if (!ready) {
        pr_info("bench: no 128x48 frame-buffer console on fb0: one-line scroll not measured\n");
        return;
    }
    u32 bytes = XRES * YRES * 4;
    u8 *src = static_cast<u8 *>(vmalloc(bytes));
    KT_EXPECT(t, src != nullptr);
    if (!src)
        return;
    memset(src, 0, bytes);
    unsigned long floor = screen_copy(info, src, bytes);

    console_lock();
    for (unsigned r = 0; r < vc->vc_rows; r++)
        fill_row(vc, r, 0);
    redraw_screen(vc, 0);
    // Each scroll timed alone: the new bottom row is written between them
    // (into the screen buffer only), so every scroll changes every cell.
    u64 ticks = 0;
    bool profiled = bench_profiling("fb_scroll_line");
    if (profiled) {
        pr_info("bench-profile: fb_scroll_line %u operations\n", SCREEN_ROUNDS);
        bench_profile_begin();
    }
    for (unsigned k = 1; k <= SCREEN_ROUNDS + 1; k++) {
        u64 start = rdtsc();
        scrup(vc, 0, vc->vc_rows, 1);
        u64 end = rdtsc();
        if (k > 1) // the first one warms up
            ticks += end - start;
        fill_row(vc, vc->vc_rows - 1, k);
    }
    if (profiled)
        bench_profile_end();
    console_unlock();
    report("one-line scroll of 128x48 on fb0 (floor: 3 MiB copy)", "fb_scroll_line",
           (unsigned long)(ticks / SCREEN_ROUNDS), floor);
    vfree(src);
}

} // namespace

KTEST_SUITE(bench_fb, KTEST_CASE(fillrect_full_screen), KTEST_CASE(scroll_full_console));
