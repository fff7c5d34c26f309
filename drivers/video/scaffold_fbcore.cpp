// Stand-ins for services other parts of the frame buffer work provide,
// until their code is merged.
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/fbcon.h>
#include <tovix/list.h>
#include <tovix/slab.h>

extern "C" {

// SCAFFOLD
int fbcon_modechange_possible(struct fb_info *, struct fb_var_screeninfo *) { return 0; }

// SCAFFOLD
void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VM_MASK;
    mode->flag = FB_MODE_FROM_VAR;
    mode->refresh = 0;
    if (!var->pixclock)
        return;
    u32 rate = (1000000000u / var->pixclock) * 1000u;
    u32 htotal = var->xres + var->left_margin + var->right_margin + var->hsync_len;
    u32 vtotal = var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
    if (var->vmode & FB_VM_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VM_DOUBLE)
        vtotal *= 2;
    if (htotal && vtotal)
        mode->refresh = rate / htotal / vtotal;
}

// SCAFFOLD
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VM_MASK;
}

// SCAFFOLD
int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}

// SCAFFOLD
int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *m;
    list_for_each_entry(m, head, list) {
        if (fb_mode_is_equal(&m->mode, mode))
            return 0;
    }
    m = static_cast<struct fb_modelist *>(kmalloc(sizeof(*m), GFP_KERNEL_CTX));
    if (!m)
        return -ENOMEM;
    m->mode = *mode;
    list_add(&m->list, head);
    return 0;
}

// SCAFFOLD
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        struct fb_modelist *m = list_entry(pos, struct fb_modelist, list);
        if (fb_mode_is_equal(&m->mode, mode)) {
            list_del(pos);
            kfree(m);
        }
    }
}

// SCAFFOLD
void fb_destroy_modelist(struct list_head *head)
{
    struct list_head *pos, *n;
    list_for_each_safe(pos, n, head) {
        list_del(pos);
        kfree(list_entry(pos, struct fb_modelist, list));
    }
}

// SCAFFOLD
int fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++) {
        if (fb_add_videomode(&modedb[i], head))
            return -ENOMEM;
    }
    return 0;
}

} // extern "C"
