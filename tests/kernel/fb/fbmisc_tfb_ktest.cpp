// Suite fb_tfb: what the other frame-buffer suites rely on in the test
// frame buffer itself: options it cannot serve are refused before anything
// is registered, and its record keeps the last calls in order while the
// counts keep counting.
#include <tovix/backlight.h>
#include <tovix/console.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/vsprintf.h>

#include "tfb.h"

namespace {

void options_it_cannot_serve_are_refused(ktest *t)
{
    static const struct {
        uint32_t xres, yres, bpp, xv, yv, mem;
    } cases[] = {
        {0, 32, 8, 0, 0, 0},      // no width
        {64, 0, 8, 0, 0, 0},      // no height
        {64, 32, 7, 0, 0, 0},     // a depth it has not
        {64, 32, 12, 0, 0, 0},
        {64, 32, 8, 32, 32, 0},   // virtual narrower than visible
        {64, 32, 8, 0, 16, 0},    // virtual lower than visible
        {64, 32, 8, 0, 0, 2047},  // memory one byte short
    };
    int before = num_registered_fb;
    for (const auto &c : cases) {
        tfb_options o;
        o.xres = c.xres;
        o.yres = c.yres;
        o.bits_per_pixel = c.bpp;
        o.xres_virtual = c.xv;
        o.yres_virtual = c.yv;
        o.mem_bytes = c.mem;
        struct fb_info *info = tfb_create(&o);
        if (!IS_ERR(info)) {
            ktest_fail(t, __FILE__, __LINE__, "%ux%ux%u accepted", c.xres, c.yres, c.bpp);
            tfb_destroy(info);
            continue;
        }
        KT_EXPECT_EQ(t, PTR_ERR(info), -EINVAL);
    }
    KT_EXPECT_EQ(t, num_registered_fb, before);
    KT_EXPECT(t, IS_ERR(tfb_create(nullptr)));
}

// 300 calls into a ring of TFB_RING: the last TFB_RING remain, oldest
// first, and the count has all 300.
void the_record_keeps_the_last_calls(ktest *t)
{
    tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.flags = TFB_NO_REGISTER;
    struct fb_info *info = tfb_create(&o);
    KT_EXPECT(t, !IS_ERR(info));
    if (IS_ERR(info))
        return;
    KT_EXPECT(t, tfb_is_tfb(info));
    KT_EXPECT_EQ(t, info->flags & FBF_VIRTUAL, FBF_VIRTUAL);
    static struct tfb_call calls[TFB_RING + 8];
    constexpr unsigned kCalls = 300;
    for (unsigned i = 0; i < kCalls; i++) {
        tfb_set_blank_result(info, -(int)(i % 7));
        info->fbops->fb_blank((int)i, info);
    }
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_BLANK), kCalls);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_PAN), 0u);
    unsigned n = tfb_calls(info, calls, TFB_RING + 8);
    KT_EXPECT_EQ(t, n, TFB_RING);
    for (unsigned i = 0; i < n; i++) {
        unsigned want = kCalls - TFB_RING + i;
        if (calls[i].op != TFB_OP_BLANK || calls[i].a[0] != want || calls[i].res != -(int)(want % 7)) {
            ktest_fail(t, __FILE__, __LINE__, "entry %u: op %u level %u res %d", i, calls[i].op, calls[i].a[0],
                       calls[i].res);
            break;
        }
    }
    // A short buffer gets the oldest kept ones.
    KT_EXPECT_EQ(t, tfb_calls(info, calls, 2), 2u);
    KT_EXPECT_EQ(t, calls[1].a[0], kCalls - TFB_RING + 1);
    tfb_clear_calls(info);
    KT_EXPECT_EQ(t, tfb_calls(info, calls, TFB_RING), 0u);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_BLANK), 0u);
    KT_EXPECT_EQ(t, tfb_destroy(info), 0);
}

// A firmware instance that a later overlapping one replaced is gone with
// the core's last reference; destroying it again does nothing.
void destroying_a_replaced_instance_is_harmless(ktest *t)
{
    tfb_options fw;
    fw.xres = 64;
    fw.yres = 32;
    fw.bits_per_pixel = 16;
    fw.flags = TFB_FIRMWARE;
    fw.aperture_base = 0x7f000000;
    fw.aperture_size = 0x100000;
    struct fb_info *old = tfb_create(&fw);
    KT_EXPECT(t, !IS_ERR(old));
    if (IS_ERR(old))
        return;
    int node = old->node;
    tfb_options real = fw;
    real.flags = 0;
    real.aperture_base = 0x7eff0000; // holds the firmware instance's base
    real.aperture_size = 0x20000;
    struct fb_info *replacement = tfb_create(&real);
    KT_EXPECT(t, !IS_ERR(replacement));
    KT_EXPECT(t, registered_fb[node] != old);
    KT_EXPECT_EQ(t, tfb_destroy(old), 0);
    if (!IS_ERR(replacement))
        KT_EXPECT_EQ(t, tfb_destroy(replacement), 0);
}

// TFB_BACKLIGHT: the instance's own backlight, named after its node, in its
// bl_dev, following its blanking and no other frame buffer's.
void its_backlight_follows_it(ktest *t)
{
    tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.flags = TFB_BACKLIGHT;
    struct fb_info *lit = tfb_create(&o);
    o.flags = 0;
    struct fb_info *other = tfb_create(&o);
    KT_EXPECT(t, !IS_ERR(lit) && !IS_ERR(other));
    if (!IS_ERR(lit) && !IS_ERR(other)) {
        struct backlight_device *bd = lit->bl_dev;
        KT_EXPECT(t, bd);
        KT_EXPECT(t, other->bl_dev == nullptr);
        if (bd) {
            char name[24];
            snprintf(name, sizeof(name), "tfb%d_bl", lit->node);
            KT_EXPECT_STREQ(t, dev_name(&bd->dev), name);
            KT_EXPECT_EQ(t, bd->props.max_brightness, 255);
            static const struct {
                bool lit;
                int level;
                bool off;
            } steps[] = {{true, 0, false}, {false, 4, false}, {true, 4, true}, {false, 0, true}, {true, 0, false}};
            for (const auto &s : steps) {
                console_lock();
                KT_EXPECT_EQ(t, fb_blank(s.lit ? lit : other, s.level), 0);
                console_unlock();
                KT_EXPECT_EQ(t, !!(bd->props.state & BL_STATE_FBBLANK), s.off);
            }
        }
    }
    if (!IS_ERR(lit))
        KT_EXPECT_EQ(t, tfb_destroy(lit), 0);
    if (!IS_ERR(other))
        KT_EXPECT_EQ(t, tfb_destroy(other), 0);
}

} // namespace

KTEST_SUITE(fb_tfb, KTEST_CASE(options_it_cannot_serve_are_refused), KTEST_CASE(the_record_keeps_the_last_calls),
            KTEST_CASE(destroying_a_replaced_instance_is_harmless), KTEST_CASE(its_backlight_follows_it));
