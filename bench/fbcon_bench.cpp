// The frame-buffer console scrolling, run in the kernel by
// "ktest=bench_fbcon" with "handoff.video=1024x768x32" (under -icount
// shift=0 the time-stamp counter counts guest instructions).
//
// Figure: a one-line scroll of a full 128x48 screen on fb0, every cell of
// it changed by the scroll (rows alternate, so the redraw of changed
// characters redraws them all), as the console core asks for it.
// Floor: a bare copy of the screen's 3 MiB into the frame buffer.
// Without a boot frame buffer of that mode the console is put on a test
// frame buffer in ordinary memory for the run, and says so.  Nothing here
// passes or fails on the numbers; a case fails only when it has no screen.
#include "kernel_bench.h"

#include <tovix/console.h>
#include <tovix/err.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vt_kern.h>

#include "../drivers/video/console/fbcon_private.h"
#include "../tests/kernel/fb/tfb.h"

namespace {

using bench::report;

constexpr u32 XRES = 1024, YRES = 768, BPP = 32;
constexpr unsigned int SCROLL_ROUNDS = 8;

template <typename Op> unsigned long per_round(Op op, const char *key = nullptr)
{
    op();
    bool profiled = key && bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, SCROLL_ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < SCROLL_ROUNDS; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)(ticks / SCROLL_ROUNDS);
}

bool is_bench_mode(struct fb_info *fb)
{
    return fb && fb->var.xres == XRES && fb->var.yres == YRES && fb->var.bits_per_pixel == BPP &&
           fb->fix.line_length == XRES * 4;
}

void scroll_full_screen_one_line(ktest *t)
{
    struct fb_info *made = nullptr;
    console_lock();
    int old_map = con2fb_map[fg_console];
    struct fb_info *fb = fbcon_info_of(fg_console);
    console_unlock();
    if (!is_bench_mode(fb)) {
        struct tfb_options o;
        o.xres = XRES;
        o.yres = YRES;
        o.bits_per_pixel = BPP;
        o.id = "bench";
        made = tfb_create(&o);
        KT_EXPECT(t, !IS_ERR(made));
        if (IS_ERR(made))
            return;
        pr_info("bench: no %ux%ux%u boot frame buffer: the console scrolls in ordinary memory\n", XRES,
                YRES, BPP);
        console_lock();
        set_con2fb_map(fg_console, made->node, 0);
        fb = fbcon_info_of(fg_console);
        console_unlock();
    }
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    bool ready = fb && vc && vc->vc_cols == XRES / 8 && vc->vc_rows == YRES / 16;
    console_unlock();
    KT_EXPECT(t, ready);
    u32 bytes = XRES * YRES * 4;
    u8 *src = static_cast<u8 *>(vmalloc(bytes));
    KT_EXPECT(t, src != nullptr);
    if (ready && src) {
        memset(src, 0x5a, bytes);
        auto scroll = [&] {
            console_lock();
            u16 *cell = reinterpret_cast<u16 *>(vc->vc_origin);
            for (unsigned r = 0; r < vc->vc_rows; r++)
                for (unsigned c = 0; c < vc->vc_cols; c++)
                    *cell++ = static_cast<u16>(0x0700 | ((r & 1) ? 'x' : 'o'));
            scrup(vc, 0, vc->vc_rows, 1);
            console_unlock();
        };
        unsigned long ticks = per_round(scroll, "fbcon_scroll_screen");
        unsigned long floor = per_round([&] {
            memcpy(fb->screen_base, src, bytes);
            __asm__ __volatile__("" : : "r"(fb->screen_base) : "memory");
        });
        report("console scroll 128x48 (floor: 3 MiB copy)", "fbcon_scroll_screen", ticks, floor);
        console_lock();
        memset(reinterpret_cast<void *>(vc->vc_origin), 0, vc->vc_screenbuf_size);
        redraw_screen(vc, 0);
        console_unlock();
    }
    if (src)
        vfree(src);
    if (made) {
        console_lock();
        if (old_map >= 0 && registered_fb[old_map])
            set_con2fb_map(fg_console, old_map, 0);
        console_unlock();
        tfb_destroy(made);
    }
}

} // namespace

KTEST_SUITE(bench_fbcon, KTEST_CASE(scroll_full_screen_one_line));
