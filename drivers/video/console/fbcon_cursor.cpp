// The look of a frame-buffer console: the cursor and its blink timer,
// the colours of a cell, blanking, the text palette, the font requests
// (read, load, default, copy) with the sharing of user fonts, the boot
// logo's reserved rows and the kernel debugger's entry and exit.
//
// Everything runs under console_lock except the blink timer's handler,
// which only queues the frame buffer's work item; the work takes the lock
// with a try-lock and skips a blink when it is busy, so a holder of the
// lock that stops the timer never waits on it.
#include "fbcon_private.h"

#include <tovix/console.h>
#include <tovix/crc32.h>
#include <tovix/errno.h>
#include <tovix/font.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vt_kern.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/kd.h>

namespace {

// The blink period: 50 ticks, 200 ms at 250 ticks per second.
constexpr unsigned long FBCON_BLINK_TICKS = HZ / 5;
static_assert(FBCON_BLINK_TICKS == 50);

constexpr size_t FONT_HEADER_BYTES = FBCON_FONT_EXTRA_WORDS * sizeof(int);

inline u16 scr_readw(const u16 *p) { return *(const volatile u16 *)p; }
inline void scr_writew(u16 v, u16 *p) { *(volatile u16 *)p = v; }

void cursor_timer_handler(unsigned long data)
{
    auto *info = reinterpret_cast<struct fb_info *>(data);
    struct fbcon_ops *ops = fbcon_ops_of(info);
    queue_work(system_power_efficient_wq, &info->queue);
    mod_timer(&ops->cursor_timer, jiffies + FBCON_BLINK_TICKS);
}

void fbcon_generic_blank(struct vc_data *vc, struct fb_info *info, int blank)
{
    if (blank) {
        unsigned short charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
        unsigned short oldc = vc->vc_video_erase_char;
        vc->vc_video_erase_char &= charmask;
        fbcon_clear(vc, 0, 0, static_cast<int>(vc->vc_rows), static_cast<int>(vc->vc_cols));
        vc->vc_video_erase_char = oldc;
    }
    if (!lock_fb_info(info))
        return;
    struct fb_event event = {info, &blank};
    fb_notifier_call_chain(FB_EV_CONBLANK, &event);
    unlock_fb_info(info);
}

bool fbcon_invalid_charcount(struct fb_info *info, unsigned charcount)
{
    if ((info->flags & FBF_TILEBLIT) && info->tileops && info->tileops->fb_get_tilemax)
        return static_cast<unsigned>(info->tileops->fb_get_tilemax(info)) < charcount;
    return false;
}

// The rotation a console is drawn with on info.
int rotation_of(struct fb_info *info, struct vc_data *vc)
{
    if (info->flags & FBF_TILEBLIT)
        return 0;
    int r = fb_display[vc->vc_num].con_rotate;
    return r >= 0 && r < 4 ? r : 0;
}

// A glyph of w x h fits info's visible screen at least once.
bool glyph_fits(struct fb_info *info, struct vc_data *vc, unsigned w, unsigned h)
{
    unsigned cols, rows;
    fbcon_swapped_size(info, rotation_of(info, vc), w, h, &cols, &rows);
    return cols && rows;
}

void free_user_font(const u8 *data)
{
    kfree(const_cast<u8 *>(data) - FONT_HEADER_BYTES);
}

void convert_cells(struct vc_data *vc, u16 (*conv)(u16))
{
    u16 *cp = reinterpret_cast<u16 *>(vc->vc_origin);
    for (unsigned count = vc->vc_screenbuf_size / 2; count; count--, cp++)
        scr_writew(conv(scr_readw(cp)), cp);
    vc->vc_video_erase_char = conv(vc->vc_video_erase_char);
}

int fbcon_do_set_font(struct vc_data *vc, unsigned w, unsigned h, const u8 *data, int userfont)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
    if (!ops || !data)
        return -EINVAL;
    if (!glyph_fits(info, vc, w, h))
        return -EINVAL;
    struct display *p = &fb_display[vc->vc_num];

    if (con_is_visible(vc) && softback_lines)
        fbcon_set_origin(vc);

    bool resize = w != vc->vc_font.width || h != vc->vc_font.height;
    const u8 *old_data = p->userfont ? p->fontdata : nullptr;
    int cnt = userfont ? fbcon_font_charcount(data) : 256;

    p->fontdata = data;
    vc->vc_font.data = const_cast<unsigned char *>(data);
    p->userfont = userfont;
    if (userfont)
        fbcon_font_refcount(data)++;
    vc->vc_font.width = w;
    vc->vc_font.height = h;
    vc->vc_font.charcount = static_cast<unsigned>(cnt);

    if (vc->vc_hi_font_mask && cnt == 256) {
        vc->vc_hi_font_mask = 0;
        if (vc->vc_can_do_color) {
            vc->vc_complement_mask >>= 1;
            vc->vc_s_complement_mask >>= 1;
            convert_cells(vc, [](u16 c) -> u16 { return static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff)); });
            vc->vc_attr >>= 1;
        }
    } else if (!vc->vc_hi_font_mask && cnt == 512) {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color) {
            vc->vc_complement_mask <<= 1;
            vc->vc_s_complement_mask <<= 1;
            convert_cells(vc, [](u16 c) -> u16 { return static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff)); });
            vc->vc_attr <<= 1;
        } else {
            convert_cells(vc, [](u16 c) -> u16 { return static_cast<u16>(c & ~0x100); });
        }
    }

    if (resize) {
        unsigned cols, rows;
        fbcon_swapped_size(info, ops->rotate, w, h, &cols, &rows);
        vc_resize(vc, cols, rows);
        if (con_is_visible(vc) && softback_buf)
            fbcon_update_softback(vc);
    } else if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
        fbcon_clear_margins(vc, 0);
        redraw_screen(vc, 0);
    }

    if (old_data && --fbcon_font_refcount(old_data) == 0)
        free_user_font(old_data);
    return 0;
}

} // namespace

extern "C" {

int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg)
{
    int depth = fb_get_color_depth(&info->var, &info->fix);
    int shift = vc->vc_hi_font_mask ? 1 : 0;
    int color = 0;

    if (console_blanked) {
        unsigned short charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
        c = vc->vc_video_erase_char & charmask;
    }
    if (depth != 1)
        color = is_fg ? attr_fgcol(shift, c) : attr_bgcol(shift, c);

    switch (depth) {
    case 1: {
        int col = mono_col(info);
        int fg = info->fix.visual != FB_VISUAL_MONO01 ? col : 0;
        int bg = info->fix.visual != FB_VISUAL_MONO01 ? 0 : col;
        if (console_blanked)
            fg = bg;
        color = is_fg ? fg : bg;
        break;
    }
    case 2:
        if (color == 0)
            color = 0;
        else if (color <= 6)
            color = 2;
        else if (color <= 8)
            color = 1;
        else
            color = 3;
        break;
    case 3:
        color &= 7;
        break;
    default:
        break;
    }
    return color;
}

void fbcon_cursor(struct vc_data *vc, int mode)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    if (!info || fbcon_is_inactive(vc, info) || !vc->vc_deccm)
        return;
    struct fbcon_ops *ops = fbcon_ops_of(info);
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));

    if (vc->vc_cursor_type & CUR_SW)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);

    ops->cursor_flash = mode == CUR_OP_ERASE ? 0 : 1;
    int y;
    if (mode & CUR_OP_SOFTBACK) {
        mode &= ~CUR_OP_SOFTBACK;
        y = softback_lines;
    } else {
        if (softback_lines)
            fbcon_set_origin(vc);
        y = 0;
    }
    ops->cursor(vc, info, mode, y, get_color(vc, info, c, 1), get_color(vc, info, c, 0));
}

void fb_flashcursor(struct work_struct *work)
{
    struct fb_info *info = container_of(work, struct fb_info, queue);
    if (!console_trylock())
        return;
    struct fbcon_ops *ops = fbcon_ops_of(info);
    struct vc_data *vc = nullptr;
    if (ops && ops->currcon != -1)
        vc = vc_cons[ops->currcon].d;
    // The console may have gone into graphics mode or been remapped since
    // the timer queued this blink: it must not touch the screen then.
    if (!vc || !con_is_visible(vc) || fbcon_info_of(vc->vc_num) != info || vc->vc_deccm != 1 ||
        fbcon_is_inactive(vc, info)) {
        console_unlock();
        return;
    }
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    int mode = (!ops->cursor_flash || ops->cursor_state.enable) ? CUR_OP_ERASE : CUR_OP_DRAW;
    ops->cursor(vc, info, mode, softback_lines, get_color(vc, info, c, 1), get_color(vc, info, c, 0));
    console_unlock();
}

void fbcon_add_cursor_timer(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops)
        return;
    if ((!info->queue.func || info->queue.func == fb_flashcursor) &&
        !(ops->flags & FBCON_F_BLINK_TIMER) && !fbcon_cursor_noblink) {
        if (!info->queue.func)
            INIT_WORK(&info->queue, fb_flashcursor);
        init_timer(&ops->cursor_timer);
        ops->cursor_timer.function = cursor_timer_handler;
        ops->cursor_timer.data = reinterpret_cast<unsigned long>(info);
        mod_timer(&ops->cursor_timer, jiffies + FBCON_BLINK_TICKS);
        ops->flags |= FBCON_F_BLINK_TIMER;
    }
}

void fbcon_del_cursor_timer(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops)
        return;
    if (info->queue.func == fb_flashcursor && (ops->flags & FBCON_F_BLINK_TIMER)) {
        del_timer_sync(&ops->cursor_timer);
        ops->flags &= ~FBCON_F_BLINK_TIMER;
    }
}

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
    if (!ops)
        return 0;

    if (mode_switch) {
        struct fb_var_screeninfo var = info->var;
        ops->graphics = 1;
        if (!blank) {
            var.activate = FB_ACT_NOW | FB_ACT_FORCE;
            fb_set_var(info, &var);
            ops->graphics = 0;
            ops->var = info->var;
        }
    }

    if (!fbcon_is_inactive(vc, info)) {
        if (ops->blank_state != blank) {
            ops->blank_state = blank;
            fbcon_cursor(vc, blank ? CUR_OP_ERASE : CUR_OP_DRAW);
            ops->cursor_flash = !blank;
            if (!(info->flags & FBF_USER_EVENT) && fb_blank(info, blank))
                fbcon_generic_blank(vc, info, blank);
        }
        if (!blank)
            redraw_screen(vc, 0);
    }

    if (mode_switch || fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    return 0;
}

int fbcon_do_set_palette(struct vc_data *vc, const unsigned char *table)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    if (!info || fbcon_is_inactive(vc, info))
        return -EINVAL;
    if (!con_is_visible(vc))
        return 0;
    int depth = fb_get_color_depth(&info->var, &info->fix);
    if (depth > 3) {
        for (int i = 0, j = 0; i < 16; i++) {
            int k = table[i] & 0xf;
            u16 val = vc->vc_palette[j++];
            palette_red[k] = static_cast<u16>((val << 8) | val);
            val = vc->vc_palette[j++];
            palette_green[k] = static_cast<u16>((val << 8) | val);
            val = vc->vc_palette[j++];
            palette_blue[k] = static_cast<u16>((val << 8) | val);
        }
        palette_cmap.start = 0;
        palette_cmap.len = 16;
    } else {
        fb_copy_cmap(fb_default_cmap(1 << depth), &palette_cmap);
    }
    return fb_set_cmap(&palette_cmap, info);
}

void fbcon_set_palette(struct vc_data *vc, const unsigned char *table)
{
    fbcon_do_set_palette(vc, table);
}

int fbcon_get_font(struct vc_data *vc, struct console_font *font)
{
    const u8 *fontdata = vc->vc_font.data;
    u8 *data = font->data;
    font->width = vc->vc_font.width;
    font->height = vc->vc_font.height;
    font->charcount = vc->vc_hi_font_mask ? 512 : 256;
    if (!font->data)
        return 0;
    if (!fontdata || font->height > 32 || font->width > 32 || !font->width)
        return -EINVAL;
    // Every glyph goes into a slot of 32 rows of (width + 7) / 8 bytes.
    unsigned pitch = (font->width + 7) / 8;
    unsigned glyph = font->height * pitch;
    unsigned slot = 32 * pitch;
    for (unsigned i = 0; i < font->charcount; i++) {
        memcpy(data, fontdata, glyph);
        memset(data + glyph, 0, slot - glyph);
        data += slot;
        fontdata += glyph;
    }
    return 0;
}

int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    if (!info || !info->fbcon_par || !font->data)
        return -EINVAL;
    unsigned w = font->width, h = font->height, charcount = font->charcount;
    if (charcount != 256 && charcount != 512)
        return -EINVAL;
    if (w < 1 || w > 32 || h < 1 || h > 32)
        return -EINVAL;
    if (!(info->pixmap.blit_x & (1u << (w - 1))) || !(info->pixmap.blit_y & (1u << (h - 1))))
        return -EINVAL;
    if (fbcon_invalid_charcount(info, charcount))
        return -EINVAL;
    // A glyph larger than the screen would leave no column or row.
    if (!glyph_fits(info, vc, w, h))
        return -EINVAL;

    unsigned pitch = (w + 7) / 8;
    unsigned size = h * pitch * charcount;
    auto *block = static_cast<u8 *>(kmalloc(FONT_HEADER_BYTES + size, GFP_USER_CTX));
    if (!block)
        return -ENOMEM;
    u8 *new_data = block + FONT_HEADER_BYTES;
    fbcon_font_size(new_data) = static_cast<int>(size);
    fbcon_font_charcount(new_data) = static_cast<int>(charcount);
    fbcon_font_refcount(new_data) = 0;
    for (unsigned i = 0; i < charcount; i++)
        memcpy(new_data + i * h * pitch, font->data + i * 32 * pitch, h * pitch);
    u32 csum = crc32_le(0, new_data, size);
    fbcon_font_sum(new_data) = static_cast<int>(csum);

    // The same font on another console of the range is shared.
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *tmp = vc_cons[i].d;
        const struct display *d = &fb_display[i];
        if (!tmp || !d->userfont || !d->fontdata)
            continue;
        if (static_cast<u32>(fbcon_font_sum(d->fontdata)) == csum &&
            fbcon_font_size(d->fontdata) == static_cast<int>(size) &&
            fbcon_font_charcount(d->fontdata) == static_cast<int>(charcount) &&
            tmp->vc_font.width == w && tmp->vc_font.height == h && !memcmp(d->fontdata, new_data, size)) {
            kfree(block);
            new_data = const_cast<u8 *>(d->fontdata);
            break;
        }
    }
    int ret = fbcon_do_set_font(vc, w, h, new_data, 1);
    if (ret && fbcon_font_refcount(new_data) == 0)
        free_user_font(new_data);
    return ret;
}

int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    if (!info)
        return -EINVAL;
    const struct font_desc *f;
    if (!name)
        f = get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
                             info->pixmap.blit_x, info->pixmap.blit_y);
    else if (!(f = find_font(name)))
        return -ENOENT;
    if (!f)
        return -ENOENT;
    font->width = static_cast<unsigned>(f->width);
    font->height = static_cast<unsigned>(f->height);
    return fbcon_do_set_font(vc, static_cast<unsigned>(f->width), static_cast<unsigned>(f->height),
                             static_cast<const u8 *>(f->data), 0);
}

int fbcon_copy_font(struct vc_data *vc, int con)
{
    if (con < 0 || con >= MAX_NR_CONSOLES)
        return -EINVAL;
    struct display *od = &fb_display[con];
    if (od->fontdata == vc->vc_font.data)
        return 0;
    // The glyphs are read with the size they were made for: another
    // console's font taken at this console's size would be read past its
    // end when this one's glyphs are larger.
    struct vc_data *src = vc_cons[con].d;
    if (!od->fontdata || !src)
        return -EINVAL;
    return fbcon_do_set_font(vc, src->vc_font.width, src->vc_font.height, od->fontdata, od->userfont);
}

void fbcon_free_font(struct display *p, bool freefont)
{
    if (freefont && p->userfont && p->fontdata && --fbcon_font_refcount(p->fontdata) == 0)
        free_user_font(p->fontdata);
    p->fontdata = nullptr;
    p->userfont = 0;
}

const struct font_desc *fbcon_pick_font(struct fb_info *info)
{
    if (fontname[0]) {
        const struct font_desc *f = find_font(fontname);
        if (f)
            return f;
    }
    return get_default_font(static_cast<int>(info->var.xres), static_cast<int>(info->var.yres),
                            info->pixmap.blit_x, info->pixmap.blit_y);
}

void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows, int new_cols,
                        int new_rows)
{
    if (info->flags & FBF_MODULE) {
        logo_shown = LOGO_NEVER;
        return;
    }
    struct fbcon_ops *ops = fbcon_ops_of(info);
    u16 erase = vc->vc_video_erase_char;
    if (fb_get_color_depth(&info->var, &info->fix) == 1)
        erase &= ~0x400;
    int logo_height = fb_prepare_logo(info, ops ? ops->rotate : 0);
    int fh = static_cast<int>(vc->vc_font.height);
    logo_lines = fh ? (logo_height + fh - 1) / fh : 0;

    // The buffer already has the console's current size: the old area is
    // the part of it both sizes share.
    int stride = static_cast<int>(vc->vc_cols);
    if (rows > static_cast<int>(vc->vc_rows))
        rows = static_cast<int>(vc->vc_rows);
    if (cols > stride)
        cols = stride;
    if (new_cols > stride)
        new_cols = stride;

    if (logo_lines > 0 && logo_lines <= rows) {
        u16 *origin = reinterpret_cast<u16 *>(vc->vc_origin);
        u16 *q = origin + rows * stride;
        u16 *save = nullptr;
        bool blank = true;
        for (int r = rows - logo_lines; r < rows && blank; r++)
            for (int x = 0; x < cols; x++)
                if (scr_readw(origin + r * stride + x) != vc->vc_video_erase_char) {
                    blank = false;
                    break;
                }
        bool saved = false;
        if (!blank && new_rows >= rows + logo_lines && rows + logo_lines <= static_cast<int>(vc->vc_rows)) {
            save = static_cast<u16 *>(kmalloc(static_cast<size_t>(logo_lines) * new_cols * 2, GFP_KERNEL_CTX));
            if (save) {
                int n = cols < new_cols ? cols : new_cols;
                for (int i = 0; i < logo_lines * new_cols; i++)
                    save[i] = erase;
                for (int k = 0; k < logo_lines; k++)
                    memcpy(save + k * new_cols, origin + (rows - logo_lines + k) * stride, 2 * n);
                saved = true;
            }
        }
        if (blank || saved) {
            for (int r = rows - logo_lines - 1; r >= 0; r--)
                memmove(origin + (r + logo_lines) * stride, origin + r * stride, 2 * stride);
            if (!save) {
                int lines = static_cast<int>(vc->vc_y) + logo_lines >= rows
                                ? rows - static_cast<int>(vc->vc_y) - 1
                                : logo_lines;
                if (lines > 0) {
                    vc->vc_y += lines;
                    vc->vc_pos += static_cast<unsigned long>(lines) * vc->vc_size_row;
                }
            }
        }
        for (int i = 0; i < logo_lines * stride; i++)
            origin[i] = erase;
        if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
            fbcon_clear_margins(vc, 0);
            redraw_screen(vc, 0);
        }
        if (save) {
            for (int k = 0; k < logo_lines; k++)
                memcpy(q + k * stride, save + k * new_cols, 2 * new_cols);
            vc->vc_y += logo_lines;
            vc->vc_pos += static_cast<unsigned long>(logo_lines) * vc->vc_size_row;
            kfree(save);
        }
    } else if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
        fbcon_clear_margins(vc, 0);
        redraw_screen(vc, 0);
    }

    if (logo_lines > static_cast<int>(vc->vc_bottom)) {
        logo_shown = LOGO_CAN_SHOW;
        printk(KERN_INFO "fbcon_init: disable boot-logo (boot-logo bigger than screen).\n");
    } else if (logo_shown != LOGO_NEVER) {
        logo_shown = LOGO_DRAW;
        vc->vc_top = static_cast<unsigned>(logo_lines);
    }
}

int fbcon_debug_enter(struct vc_data *vc)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
    if (!ops)
        return 0;
    ops->save_graphics = ops->graphics;
    ops->graphics = 0;
    if (info->fbops->fb_debug_enter)
        info->fbops->fb_debug_enter(info);
    fbcon_do_set_palette(vc, color_table);
    return 0;
}

int fbcon_debug_leave(struct vc_data *vc)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
    if (!ops)
        return 0;
    ops->graphics = ops->save_graphics;
    if (info->fbops->fb_debug_leave)
        info->fbops->fb_debug_leave(info);
    return 0;
}

} // extern "C"
