// Drawing on the boot frame buffer, run in the kernel by "ktest=bench_fb"
// with "handoff.video=1024x768x32" (`make bench` boots the test image under
// -icount shift=0, where the time-stamp counter counts guest instructions).
//
// Figure: one full-screen cfb_fillrect of the 1024x768 32-bit screen.
// Floor: what filling the screen cannot do without, a bare copy of its
// 3 MiB into the frame buffer.  Without a boot frame buffer of that mode
// (a boot without the video option) both run on a test frame buffer in
// ordinary memory, and say so.  Nothing here passes or fails on the
// numbers; a case fails only when it has no screen to draw on.
#include "kernel_bench.h"

#include <tovix/err.h>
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
        unsigned long floor = per_screen([&] {
            memcpy(info->screen_base, src, bytes);
            __asm__ __volatile__("" : : "r"(info->screen_base) : "memory");
        });
        report("cfb_fillrect 1024x768x32 (floor: 3 MiB copy)", "fb_fillrect_screen", ticks, floor);
        // Leave the screen black.
        struct fb_fillrect black = {0, 0, XRES, YRES, 0, ROP_COPY};
        cfb_fillrect(info, &black);
        vfree(src);
    }
    if (made)
        tfb_destroy(info);
}

} // namespace

KTEST_SUITE(bench_fb, KTEST_CASE(fillrect_full_screen));
