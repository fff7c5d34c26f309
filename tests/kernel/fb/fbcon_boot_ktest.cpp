// The frame-buffer console as start-up left it, before any other suite
// runs: with a boot frame buffer the consoles are on it, turned as
// "fbcon=rotate:" asks (the cached font turned glyph by glyph), in the
// font "fbcon=font:" names (else the default for the screen), sized to
// match, with the blink timer running and the "fbcon" device's files;
// without one, nothing is bound and no console is mapped.
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/fb.h>
#include <tovix/fbcon.h>
#include <tovix/font.h>
#include <tovix/ktest.h>
#include <tovix/string.h>

#include "../../../drivers/video/console/fbcon_private.h"
#include "fbcon_glyphs.h"

namespace {

void console_follows_the_boot_frame_buffer_and_option(ktest *t)
{
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!num_registered_fb) {
        KT_EXPECT(t, !con_is_bound(&fb_con));
        KT_EXPECT_EQ(t, info_idx, -1);
        for (int i = 0; i < MAX_NR_CONSOLES; i++)
            if (con2fb_map[i] != -1)
                ktest_fail(t, __FILE__, __LINE__, "console %d mapped to fb%d without frame buffers", i,
                           con2fb_map[i]);
        console_unlock();
        return;
    }
    struct fb_info *info = info_idx >= 0 ? registered_fb[info_idx] : nullptr;
    KT_EXPECT(t, info != nullptr);
    KT_EXPECT(t, con_is_bound(&fb_con));
    KT_EXPECT(t, vc != nullptr);
    if (!info || !vc) {
        console_unlock();
        return;
    }
    KT_EXPECT_EQ(t, con2fb_map[fg_console], info_idx);
    KT_EXPECT_EQ(t, con2fb_map[last_fb_vc], info_idx);
    KT_EXPECT_EQ(t, fbcon_has_sysfs, 1);
    struct fbcon_ops *ops = fbcon_ops_of(info);
    KT_EXPECT(t, ops != nullptr);
    if (!ops) {
        console_unlock();
        return;
    }
    KT_EXPECT(t, ops->flags & FBCON_F_BLINK_TIMER);

    const struct font_desc *want = fontname[0] ? find_font(fontname) : nullptr;
    if (!want)
        want = get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
                                info->pixmap.blit_x, info->pixmap.blit_y);
    KT_EXPECT(t, vc->vc_font.data == want->data);
    KT_EXPECT_EQ(t, vc->vc_font.width, want->width);
    KT_EXPECT_EQ(t, vc->vc_font.height, want->height);

    int rotate = initial_rotation;
    KT_EXPECT_EQ(t, fb_display[fg_console].con_rotate, rotate);
    KT_EXPECT_EQ(t, ops->rotate, rotate);
    bool side = rotate == 1 || rotate == 3;
    unsigned cols = (side ? info->var.yres : info->var.xres) / want->width;
    unsigned rows = (side ? info->var.xres : info->var.yres) / want->height;
    KT_EXPECT_EQ(t, vc->vc_cols, cols);
    KT_EXPECT_EQ(t, vc->vc_rows, rows);
    if (rotate) {
        KT_EXPECT_EQ(t, ops->cur_rotate, rotate);
        KT_EXPECT(t, ops->fontbuffer != nullptr);
        if (ops->fontbuffer)
            KT_EXPECT_EQ(t,
                         fbcon_glyphs::wrong_glyphs(static_cast<const u8 *>(want->data), ops->fontbuffer, 256,
                                                    want->width, want->height, rotate),
                         0);
    }
    console_unlock();
}

} // namespace

KTEST_BOOT_SUITE(fb_fbcon_boot, KTEST_CASE(console_follows_the_boot_frame_buffer_and_option));
