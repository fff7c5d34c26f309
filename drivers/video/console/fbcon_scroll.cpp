// Moving text on a frame-buffer console: clearing, drawing and copying
// cells, scrolling a region the way the console's scroll mode asks
// (copy, pan, wrap or redraw only what changed), and the two scrollback
// views: the software ring of rows that left the foreground console, and
// without it the rows still above the panned window.
//
// Everything runs under console_lock and may run from the kernel-log
// path: nothing here sleeps except console_conditional_schedule, which
// yields only where that is allowed.  Drawing goes through the back end
// in the frame buffer's fbcon_ops with physical rows (real_y).
#include "fbcon_private.h"

#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/kd.h>

extern "C" {

int scrollback_phys_max;
int scrollback_max;
int scrollback_current;

} // extern "C"

namespace {

inline u16 scr_readw(const u16 *p) { return *(const volatile u16 *)p; }
inline void scr_writew(u16 v, u16 *p) { *(volatile u16 *)p = v; }
inline void scr_memsetw(u16 *s, u16 c, unsigned int bytes)
{
    for (bytes /= 2; bytes; bytes--)
        *s++ = c;
}

struct ctx {
    struct fb_info *info;
    struct fbcon_ops *ops;
    struct display *p;
};

// The console's frame buffer, its record and display; false when the
// console has none or must not draw.
bool drawable(struct vc_data *vc, ctx *c)
{
    c->info = fbcon_info_of(vc->vc_num);
    if (!c->info || fbcon_is_inactive(vc, c->info))
        return false;
    c->ops = fbcon_ops_of(c->info);
    c->p = &fb_display[vc->vc_num];
    return true;
}

u16 *row_of(struct vc_data *vc, int line)
{
    return reinterpret_cast<u16 *>(vc->vc_origin + static_cast<unsigned long>(vc->vc_size_row) * line);
}

void fbcon_bmove_rec(struct vc_data *vc, const ctx &c, int sy, int sx, int dy, int dx, int height,
                     int width, int y_break)
{
    if (sy < y_break && sy + height > y_break) {
        int b = y_break - sy;
        if (dy < sy) {
            fbcon_bmove_rec(vc, c, sy, sx, dy, dx, b, width, y_break);
            fbcon_bmove_rec(vc, c, sy + b, sx, dy + b, dx, height - b, width, y_break);
        } else {
            fbcon_bmove_rec(vc, c, sy + b, sx, dy + b, dx, height - b, width, y_break);
            fbcon_bmove_rec(vc, c, sy, sx, dy, dx, b, width, y_break);
        }
        return;
    }
    if (dy < y_break && dy + height > y_break) {
        int b = y_break - dy;
        if (dy < sy) {
            fbcon_bmove_rec(vc, c, sy, sx, dy, dx, b, width, y_break);
            fbcon_bmove_rec(vc, c, sy + b, sx, dy + b, dx, height - b, width, y_break);
        } else {
            fbcon_bmove_rec(vc, c, sy + b, sx, dy + b, dx, height - b, width, y_break);
            fbcon_bmove_rec(vc, c, sy, sx, dy, dx, b, width, y_break);
        }
        return;
    }
    c.ops->bmove(vc, c.info, real_y(c.p, sy), sx, real_y(c.p, dy), dx, height, width);
}

// Draws count buffer rows from line at screen rows dy onwards, in runs of
// one attribute, without comparing or moving the buffer.
void fbcon_redraw_move(struct vc_data *vc, int line, int count, int dy)
{
    u16 *s = row_of(vc, line);
    while (count-- > 0) {
        u16 *start = s;
        u16 *le = s + vc->vc_cols;
        u16 attr = 1;
        int x = 0;
        do {
            u16 cell = scr_readw(s);
            if (attr != (cell & 0xff00)) {
                attr = cell & 0xff00;
                if (s > start) {
                    fbcon_putcs(vc, start, static_cast<int>(s - start), dy, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
            console_conditional_schedule();
            s++;
        } while (s < le);
        if (s > start)
            fbcon_putcs(vc, start, static_cast<int>(s - start), dy, x);
        console_conditional_schedule();
        dy++;
    }
}

// Copies on the screen, one row high, the runs of cells that differ
// between the destination rows (from line) and the source rows ycount
// rows away, moving the buffer cell by cell as it goes.
void fbcon_redraw_blit(struct vc_data *vc, const ctx &c, int line, int count, int ycount)
{
    int cols = static_cast<int>(vc->vc_cols);
    u16 *d = row_of(vc, line);
    u16 *s = d + ycount * cols;
    while (count-- > 0) {
        u16 *start = s;
        u16 *le = s + cols;
        int x = 0;
        do {
            u16 cell = scr_readw(s);
            if (cell == scr_readw(d)) {
                if (s > start) {
                    c.ops->bmove(vc, c.info, real_y(c.p, line + ycount), x, real_y(c.p, line), x, 1,
                                 static_cast<int>(s - start));
                    x += static_cast<int>(s - start) + 1;
                    start = s + 1;
                } else {
                    x++;
                    start++;
                }
            }
            scr_writew(cell, d);
            console_conditional_schedule();
            s++;
            d++;
        } while (s < le);
        if (s > start)
            c.ops->bmove(vc, c.info, real_y(c.p, line + ycount), x, real_y(c.p, line), x, 1,
                         static_cast<int>(s - start));
        console_conditional_schedule();
        if (ycount > 0) {
            line++;
        } else {
            line--;
            s -= 2 * cols;
            d -= 2 * cols;
        }
    }
}

// Redraws only the cells of count rows from line that differ from the
// rows offset cells away, moving the buffer as it draws.
void fbcon_redraw(struct vc_data *vc, int line, int count, int offset)
{
    int cols = static_cast<int>(vc->vc_cols);
    u16 *d = row_of(vc, line);
    u16 *s = d + offset;
    while (count-- > 0) {
        u16 *start = s;
        u16 *le = s + cols;
        u16 attr = 1;
        int x = 0;
        do {
            u16 cell = scr_readw(s);
            if (attr != (cell & 0xff00)) {
                attr = cell & 0xff00;
                if (s > start) {
                    fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
            if (cell == scr_readw(d)) {
                if (s > start) {
                    fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start) + 1;
                    start = s + 1;
                } else {
                    x++;
                    start++;
                }
            }
            scr_writew(cell, d);
            console_conditional_schedule();
            s++;
            d++;
        } while (s < le);
        if (s > start)
            fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
        console_conditional_schedule();
        if (offset > 0) {
            line++;
        } else {
            line--;
            s -= 2 * cols;
            d -= 2 * cols;
        }
    }
}

void pan_to(struct vc_data *vc, const ctx &c, bool wrap)
{
    c.ops->var.xoffset = 0;
    c.ops->var.yoffset = static_cast<u32>(c.p->yscroll) * vc->vc_font.height;
    if (wrap)
        c.ops->var.vmode |= FB_VM_YWRAP;
    else
        c.ops->var.vmode &= ~FB_VM_YWRAP;
    c.ops->update_start(c.info);
}

void scrollback_grow(int count)
{
    scrollback_max += count;
    if (scrollback_max > scrollback_phys_max)
        scrollback_max = scrollback_phys_max;
    scrollback_current = 0;
}

void scrollback_shrink(int count)
{
    scrollback_max -= count;
    if (scrollback_max < 0)
        scrollback_max = 0;
    scrollback_current = 0;
}

void ywrap_up(struct vc_data *vc, const ctx &c, int count)
{
    c.p->yscroll += count;
    if (c.p->yscroll >= c.p->vrows)
        c.p->yscroll -= c.p->vrows;
    pan_to(vc, c, true);
    scrollback_grow(count);
}

void ywrap_down(struct vc_data *vc, const ctx &c, int count)
{
    c.p->yscroll -= count;
    if (c.p->yscroll < 0)
        c.p->yscroll += c.p->vrows;
    pan_to(vc, c, true);
    scrollback_shrink(count);
}

void ypan_up(struct vc_data *vc, const ctx &c, int count)
{
    int rows = static_cast<int>(vc->vc_rows);
    c.p->yscroll += count;
    if (c.p->yscroll > c.p->vrows - rows) {
        c.ops->bmove(vc, c.info, c.p->vrows - rows, 0, 0, 0, rows, static_cast<int>(vc->vc_cols));
        c.p->yscroll -= c.p->vrows - rows;
    }
    pan_to(vc, c, false);
    fbcon_clear_margins(vc, 1);
    scrollback_grow(count);
}

void ypan_up_redraw(struct vc_data *vc, const ctx &c, int t, int count)
{
    int rows = static_cast<int>(vc->vc_rows);
    bool redraw = false;
    c.p->yscroll += count;
    if (c.p->yscroll > c.p->vrows - rows) {
        c.p->yscroll -= c.p->vrows - rows;
        redraw = true;
    }
    pan_to(vc, c, false);
    if (redraw)
        fbcon_redraw_move(vc, t + count, rows - count, t);
    fbcon_clear_margins(vc, 1);
    scrollback_grow(count);
}

void ypan_down(struct vc_data *vc, const ctx &c, int count)
{
    int rows = static_cast<int>(vc->vc_rows);
    c.p->yscroll -= count;
    if (c.p->yscroll < 0) {
        c.ops->bmove(vc, c.info, 0, 0, c.p->vrows - rows, 0, rows, static_cast<int>(vc->vc_cols));
        c.p->yscroll += c.p->vrows - rows;
    }
    pan_to(vc, c, false);
    fbcon_clear_margins(vc, 1);
    scrollback_shrink(count);
}

void ypan_down_redraw(struct vc_data *vc, const ctx &c, int t, int count)
{
    int rows = static_cast<int>(vc->vc_rows);
    bool redraw = false;
    c.p->yscroll -= count;
    if (c.p->yscroll < 0) {
        c.p->yscroll += c.p->vrows - rows;
        redraw = true;
    }
    pan_to(vc, c, false);
    if (redraw)
        fbcon_redraw_move(vc, t, rows - count, t + count);
    fbcon_clear_margins(vc, 1);
    scrollback_shrink(count);
}

void fbcon_softback_note(struct vc_data *vc, int t, int count)
{
    if (vc->vc_num != fg_console)
        return;
    if (t + count > static_cast<int>(vc->vc_rows))
        count = static_cast<int>(vc->vc_rows) - t;
    if (count <= 0)
        return;
    fbcon_softback_append(row_of(vc, t), count, vc->vc_size_row);
}

void fill_erase(struct vc_data *vc, int from, int count)
{
    scr_memsetw(row_of(vc, from), vc->vc_video_erase_char, vc->vc_size_row * count);
}

int scroll_up(struct vc_data *vc, const ctx &c, int t, int b, int count)
{
    int rows = static_cast<int>(vc->vc_rows), cols = static_cast<int>(vc->vc_cols);
    bool partial = c.info->flags & FBF_PARTIAL_PAN;
    bool region_big = b - t - count > 3 * rows / 4;
    bool pan_fits = c.p->yscroll + count <= 2 * (c.p->vrows - rows) &&
                    ((!partial && b - t == rows) || (partial && region_big));

    if (softback_top)
        fbcon_softback_note(vc, t, count);
    if (logo_shown >= 0)
        goto redraw_up;
    switch (c.p->scrollmode) {
    case SCRL_BLIT:
        fbcon_redraw_blit(vc, c, t, b - t - count, count);
        fbcon_clear(vc, b - count, 0, count, cols);
        fill_erase(vc, b - count, count);
        return 1;
    case SCRL_WRAP_BLIT:
        if (region_big) {
            if (t > 0)
                fbcon_bmove(vc, 0, 0, count, 0, t, cols);
            ywrap_up(vc, c, count);
            if (rows - b > 0)
                fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
        } else if (c.info->flags & FBF_READS_FAST) {
            fbcon_bmove(vc, t + count, 0, t, 0, b - t - count, cols);
        } else {
            goto redraw_up;
        }
        fbcon_clear(vc, b - count, 0, count, cols);
        return 0;
    case SCRL_PAN_REDRAW:
        if (pan_fits) {
            if (t > 0)
                fbcon_redraw_move(vc, 0, t, count);
            ypan_up_redraw(vc, c, t, count);
            if (rows - b > 0)
                fbcon_redraw_move(vc, b, rows - b, b);
        } else {
            fbcon_redraw_move(vc, t + count, b - t - count, t);
        }
        fbcon_clear(vc, b - count, 0, count, cols);
        return 0;
    case SCRL_PAN_BLIT:
        if (pan_fits) {
            if (t > 0)
                fbcon_bmove(vc, 0, 0, count, 0, t, cols);
            ypan_up(vc, c, count);
            if (rows - b > 0)
                fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
        } else if (c.info->flags & FBF_READS_FAST) {
            fbcon_bmove(vc, t + count, 0, t, 0, b - t - count, cols);
        } else {
            goto redraw_up;
        }
        fbcon_clear(vc, b - count, 0, count, cols);
        return 0;
    default:
        break;
    }
redraw_up:
    fbcon_redraw(vc, t, b - t - count, count * cols);
    fbcon_clear(vc, b - count, 0, count, cols);
    fill_erase(vc, b - count, count);
    return 1;
}

int scroll_down(struct vc_data *vc, const ctx &c, int t, int b, int count)
{
    int rows = static_cast<int>(vc->vc_rows), cols = static_cast<int>(vc->vc_cols);
    bool partial = c.info->flags & FBF_PARTIAL_PAN;
    bool region_big = b - t - count > 3 * rows / 4;
    bool pan_fits = count - c.p->yscroll <= c.p->vrows - rows &&
                    ((!partial && b - t == rows) || (partial && region_big));

    if (logo_shown >= 0)
        goto redraw_down;
    switch (c.p->scrollmode) {
    case SCRL_BLIT:
        fbcon_redraw_blit(vc, c, b - 1, b - t - count, -count);
        fbcon_clear(vc, t, 0, count, cols);
        fill_erase(vc, t, count);
        return 1;
    case SCRL_WRAP_BLIT:
        if (region_big) {
            if (rows - b > 0)
                fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
            ywrap_down(vc, c, count);
            if (t > 0)
                fbcon_bmove(vc, count, 0, 0, 0, t, cols);
        } else if (c.info->flags & FBF_READS_FAST) {
            fbcon_bmove(vc, t, 0, t + count, 0, b - t - count, cols);
        } else {
            goto redraw_down;
        }
        fbcon_clear(vc, t, 0, count, cols);
        return 0;
    case SCRL_PAN_BLIT:
        if (pan_fits) {
            if (rows - b > 0)
                fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
            ypan_down(vc, c, count);
            if (t > 0)
                fbcon_bmove(vc, count, 0, 0, 0, t, cols);
        } else if (c.info->flags & FBF_READS_FAST) {
            fbcon_bmove(vc, t, 0, t + count, 0, b - t - count, cols);
        } else {
            goto redraw_down;
        }
        fbcon_clear(vc, t, 0, count, cols);
        return 0;
    case SCRL_PAN_REDRAW:
        if (pan_fits) {
            if (rows - b > 0)
                fbcon_redraw_move(vc, b, rows - b, b - count);
            ypan_down_redraw(vc, c, t, count);
            if (t > 0)
                fbcon_redraw_move(vc, count, t, 0);
        } else {
            fbcon_redraw_move(vc, t, b - t - count, t + count);
        }
        fbcon_clear(vc, t, 0, count, cols);
        return 0;
    default:
        break;
    }
redraw_down:
    fbcon_redraw(vc, b - 1, b - t - count, -count * cols);
    fbcon_clear(vc, t, 0, count, cols);
    fill_erase(vc, t, count);
    return 1;
}

} // namespace

extern "C" {

void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos)
{
    ctx c;
    if (count <= 0 || !drawable(vc, &c))
        return;
    u16 first = scr_readw(s);
    c.ops->putcs(vc, c.info, s, count, real_y(c.p, ypos), xpos, get_color(vc, c.info, first, 1),
                 get_color(vc, c.info, first, 0));
}

void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos)
{
    unsigned short chr = static_cast<unsigned short>(c);
    fbcon_putcs(vc, &chr, 1, ypos, xpos);
}

void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width)
{
    ctx c;
    if (!drawable(vc, &c) || !height || !width)
        return;
    if (sy < static_cast<int>(vc->vc_top) && static_cast<int>(vc->vc_top) == logo_lines) {
        vc->vc_top = 0;
        fbcon_clear_margins(vc, 0);
    }
    int y_break = c.p->vrows - c.p->yscroll;
    if (sy < y_break && sy + height - 1 >= y_break) {
        int b = y_break - sy;
        c.ops->clear(vc, c.info, real_y(c.p, sy), sx, b, width);
        c.ops->clear(vc, c.info, real_y(c.p, sy + b), sx, height - b, width);
    } else {
        c.ops->clear(vc, c.info, real_y(c.p, sy), sx, height, width);
    }
}

void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width)
{
    ctx c;
    if (!drawable(vc, &c) || !width || !height)
        return;
    fbcon_bmove_rec(vc, c, sy, sx, dy, dx, height, width, c.p->vrows - c.p->yscroll);
}

int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count)
{
    ctx c;
    if (!drawable(vc, &c))
        return -EINVAL;
    fbcon_cursor(vc, CUR_OP_ERASE);
    if (count > static_cast<int>(vc->vc_rows))
        count = static_cast<int>(vc->vc_rows);
    if (count <= 0 || t < 0 || b > static_cast<int>(vc->vc_rows) || t + count > b)
        return 0;
    if (dir == SM_UP)
        return scroll_up(vc, c, t, b, count);
    if (dir == SM_DOWN)
        return scroll_down(vc, c, t, b, count);
    return 0;
}

void fbcon_redraw_softback(struct vc_data *vc, struct display *, long delta)
{
    int count = static_cast<int>(vc->vc_rows);
    u16 *d = reinterpret_cast<u16 *>(softback_curr);
    if (softback_curr == softback_in)
        d = reinterpret_cast<u16 *>(vc->vc_origin);
    unsigned long n = fbcon_softback_step(static_cast<int>(delta), vc->vc_size_row);
    if (n == softback_curr)
        return;
    softback_curr = n;
    u16 *s = reinterpret_cast<u16 *>(softback_curr);
    if (softback_curr == softback_in)
        s = reinterpret_cast<u16 *>(vc->vc_origin);
    int line = 0;
    auto wrap = [vc](u16 *q) {
        if (reinterpret_cast<unsigned long>(q) == softback_end)
            q = reinterpret_cast<u16 *>(softback_buf);
        if (reinterpret_cast<unsigned long>(q) == softback_in)
            q = reinterpret_cast<u16 *>(vc->vc_origin);
        return q;
    };
    while (count-- > 0) {
        u16 *start = s;
        u16 *le = s + vc->vc_cols;
        u16 attr = 1;
        int x = 0;
        do {
            u16 cell = scr_readw(s);
            if (attr != (cell & 0xff00)) {
                attr = cell & 0xff00;
                if (s > start) {
                    fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
            if (cell == scr_readw(d)) {
                if (s > start) {
                    fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start) + 1;
                    start = s + 1;
                } else {
                    x++;
                    start++;
                }
            }
            s++;
            d++;
        } while (s < le);
        if (s > start)
            fbcon_putcs(vc, start, static_cast<int>(s - start), line, x);
        line++;
        d = wrap(d);
        s = wrap(s);
    }
}

int fbcon_scrolldelta(struct vc_data *vc, int lines)
{
    struct fb_info *info = fbcon_info_of(fg_console);
    struct fbcon_ops *ops = info ? fbcon_ops_of(info) : nullptr;
    if (!ops)
        return 0;
    struct display *p = &fb_display[fg_console];

    if (softback_top) {
        if (vc->vc_num != fg_console || vc->vc_mode != KD_TEXT || !lines)
            return 0;
        // The ring holds rows of the size it was fitted to; a console of
        // another size starts it over instead of reading rows across it.
        if (fbcon_softback_row_size() != vc->vc_size_row) {
            fbcon_update_softback(vc);
            return 0;
        }
        if (logo_shown >= 0) {
            struct vc_data *conp2 = vc_cons[logo_shown].d;
            if (conp2 && conp2->vc_top == static_cast<unsigned>(logo_lines) &&
                conp2->vc_bottom == conp2->vc_rows)
                conp2->vc_top = 0;
            if (logo_shown == vc->vc_num) {
                int i = logo_lines;
                u16 *r = row_of(vc, logo_lines);
                while (i > 0 && softback_in != softback_top) {
                    if (softback_in == softback_buf)
                        softback_in = softback_end;
                    softback_in -= vc->vc_size_row;
                    r -= vc->vc_cols;
                    memcpy(r, reinterpret_cast<void *>(softback_in), vc->vc_size_row);
                    i--;
                }
                softback_curr = softback_in;
                int moved = logo_lines - i;
                if (moved > 0)
                    update_region(vc, reinterpret_cast<unsigned long>(r), moved * vc->vc_cols);
            }
            logo_shown = LOGO_CAN_SHOW;
        }
        fbcon_cursor(vc, CUR_OP_ERASE | CUR_OP_SOFTBACK);
        fbcon_redraw_softback(vc, p, lines);
        fbcon_cursor(vc, CUR_OP_DRAW | CUR_OP_SOFTBACK);
        return 0;
    }

    if (!scrollback_phys_max)
        return -ENOSYS;
    int scrollback_old = scrollback_current;
    scrollback_current -= lines;
    if (scrollback_current < 0)
        scrollback_current = 0;
    else if (scrollback_current > scrollback_max)
        scrollback_current = scrollback_max;
    if (scrollback_current == scrollback_old)
        return 0;
    if (fbcon_is_inactive(vc, info))
        return 0;

    fbcon_cursor(vc, CUR_OP_ERASE);
    int offset = p->yscroll - scrollback_current;
    int limit = p->vrows;
    switch (p->scrollmode) {
    case SCRL_WRAP_BLIT:
        ops->var.vmode |= FB_VM_YWRAP;
        break;
    case SCRL_PAN_BLIT:
    case SCRL_PAN_REDRAW:
        limit -= static_cast<int>(vc->vc_rows);
        ops->var.vmode &= ~FB_VM_YWRAP;
        break;
    default:
        break;
    }
    if (offset < 0)
        offset += limit;
    else if (offset >= limit)
        offset -= limit;
    ops->var.xoffset = 0;
    ops->var.yoffset = static_cast<u32>(offset) * vc->vc_font.height;
    ops->update_start(info);
    if (!scrollback_current)
        fbcon_cursor(vc, CUR_OP_DRAW);
    return 0;
}

int fbcon_set_origin(struct vc_data *vc)
{
    if (softback_lines)
        fbcon_scrolldelta(vc, softback_lines);
    return 0;
}

u16 *fbcon_screen_pos(struct vc_data *vc, int offset)
{
    if (vc->vc_num != fg_console || !softback_lines)
        return reinterpret_cast<u16 *>(vc->vc_origin + offset);
    int line = offset / static_cast<int>(vc->vc_size_row);
    if (line >= softback_lines)
        return reinterpret_cast<u16 *>(vc->vc_origin + offset -
                                       static_cast<unsigned long>(softback_lines) * vc->vc_size_row);
    unsigned long p = softback_curr + offset;
    if (p >= softback_end)
        p += softback_buf - softback_end;
    return reinterpret_cast<u16 *>(p);
}

unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py)
{
    unsigned long ret;
    int x, y;
    int cols = static_cast<int>(vc->vc_cols);
    if (pos >= vc->vc_origin && pos < vc->vc_scr_end) {
        unsigned long offset = (pos - vc->vc_origin) / 2;
        x = static_cast<int>(offset % cols);
        y = static_cast<int>(offset / cols);
        if (vc->vc_num == fg_console)
            y += softback_lines;
        ret = pos + (cols - x) * 2;
    } else if (vc->vc_num == fg_console && softback_lines && pos >= softback_buf && pos < softback_end) {
        unsigned long offset = pos - softback_curr;
        if (pos < softback_curr)
            offset += softback_end - softback_buf;
        offset /= 2;
        x = static_cast<int>(offset % cols);
        y = static_cast<int>(offset / cols);
        ret = pos + (cols - x) * 2;
        if (ret == softback_end)
            ret = softback_buf;
        if (ret == softback_in)
            ret = vc->vc_origin;
    } else {
        x = y = 0;
        ret = vc->vc_origin;
    }
    if (px)
        *px = x;
    if (py)
        *py = y;
    return ret;
}

void fbcon_invert_region(struct vc_data *vc, u16 *p, int count)
{
    while (count-- > 0) {
        u16 a = scr_readw(p);
        if (!vc->vc_can_do_color)
            a ^= 0x800;
        else if (vc->vc_hi_font_mask == 0x100)
            a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
        else
            a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
        scr_writew(a, p++);
        if (softback_end && reinterpret_cast<unsigned long>(p) == softback_end)
            p = reinterpret_cast<u16 *>(softback_buf);
        if (softback_in && reinterpret_cast<unsigned long>(p) == softback_in)
            p = reinterpret_cast<u16 *>(vc->vc_origin);
    }
}

void fbcon_clear_margins(struct vc_data *vc, int bottom_only)
{
    ctx c;
    if (drawable(vc, &c))
        c.ops->clear_margins(vc, c.info, bottom_only);
}

void fbcon_update_softback(struct vc_data *vc)
{
    fbcon_softback_fit(vc->vc_size_row);
}

int fbcon_softback_alloc(void)
{
    if (fbcon_softback_size) {
        if (!softback_buf) {
            void *buf = kmalloc(static_cast<size_t>(fbcon_softback_size), GFP_KERNEL_CTX);
            if (!buf) {
                fbcon_softback_size = 0;
                softback_top = 0;
                return -ENOMEM;
            }
            softback_buf = reinterpret_cast<unsigned long>(buf);
            softback_end = 0;
        }
    } else if (softback_buf) {
        fbcon_softback_free();
    }
    return 0;
}

void fbcon_softback_free(void)
{
    kfree(reinterpret_cast<void *>(softback_buf));
    softback_buf = softback_curr = softback_in = softback_top = softback_end = 0;
    softback_lines = 0;
}

} // extern "C"
