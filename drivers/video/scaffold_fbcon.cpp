// Stand-ins the frame-buffer console links against until the mode
// database and the drawing back ends are merged.  The back ends here draw
// nothing: no console test may depend on pixels until the real ones come.
#include <tovix/fb.h>
#include <tovix/list.h>

#include "console/fbcon.h"

extern "C" {

namespace {
void nop_bmove(struct vc_data *, struct fb_info *, int, int, int, int, int, int) {} // SCAFFOLD
void nop_clear(struct vc_data *, struct fb_info *, int, int, int, int) {} // SCAFFOLD
void nop_putcs(struct vc_data *, struct fb_info *, const unsigned short *, int, int, int, int, int) {} // SCAFFOLD
void nop_margins(struct vc_data *, struct fb_info *, int) {} // SCAFFOLD
void nop_cursor(struct vc_data *, struct fb_info *, int, int, int, int) {} // SCAFFOLD
// SCAFFOLD
int pan_start(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    int err = fb_pan_display(info, &ops->var);
    ops->var.xoffset = info->var.xoffset;
    ops->var.yoffset = info->var.yoffset;
    ops->var.vmode = info->var.vmode;
    return err;
}
// SCAFFOLD
void install(struct fbcon_ops *ops)
{
    ops->bmove = nop_bmove;
    ops->clear = nop_clear;
    ops->putcs = nop_putcs;
    ops->clear_margins = nop_margins;
    ops->cursor = nop_cursor;
    ops->update_start = pan_start;
}
} // namespace

// SCAFFOLD
void fbcon_set_bitops(struct fbcon_ops *ops)
{
    install(ops);
    ops->rotate_font = nullptr;
    if (ops->rotate)
        fbcon_set_rotate(ops);
}

// SCAFFOLD
void fbcon_set_tileops(struct vc_data *, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    install(ops);
    ops->rotate_font = nullptr;
}

// SCAFFOLD
int fbcon_rotate_font(struct fb_info *, struct vc_data *) { return 0; }

// SCAFFOLD
void fbcon_set_rotate(struct fbcon_ops *ops)
{
    ops->rotate_font = fbcon_rotate_font;
    install(ops);
}

void fbcon_rotate_cw(struct fbcon_ops *ops) { install(ops); }  // SCAFFOLD
void fbcon_rotate_ud(struct fbcon_ops *ops) { install(ops); }  // SCAFFOLD
void fbcon_rotate_ccw(struct fbcon_ops *ops) { install(ops); } // SCAFFOLD

} // extern "C"
