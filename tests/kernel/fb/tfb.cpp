// The test frame buffer (see tfb.h): a vmalloc'd packed-pixel screen whose
// every driver operation is recorded.
//
// Recording may happen from any context the console draws in (the
// kernel-message path with interrupts disabled), so the ring is guarded by
// a spinlock with interrupts off and never allocates.  Each instance owns
// its fb_ops copy, because deferred I/O installs its mmap in the slot.
#include "tfb.h"

#include <initializer_list>

#include <tovix/backlight.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct tfb_par {
    struct tfb_options opt;
    char id[16];
    struct fb_ops ops;
    struct fb_tile_ops tileops;
    struct fb_deferred_io defio;
    void *mem;
    u32 pseudo_palette[16];
    bool cmap_allocated;
    struct list_head live; // on tfb_live while the record exists
    struct fb_info *self;
    struct backlight_device *bl;
    struct backlight_ops bl_ops;

    spinlock_t rec_lock;
    unsigned head; // next slot of the ring
    unsigned filled;
    unsigned counts[TFB_OP_NR];
    struct tfb_call ring[TFB_RING];
};

tfb_par *par_of(const struct fb_info *info) { return static_cast<tfb_par *>(info->par); }

// Every instance whose record still exists, so that destroying one the
// core has already freed (a replaced firmware instance) is harmless.
LIST_HEAD(tfb_live);
DEFINE_MUTEX(tfb_live_lock);

// Compares addresses only: `info` may point at freed memory.
bool is_live(const struct fb_info *info)
{
    bool live = false;
    mutex_lock(&tfb_live_lock);
    tfb_par *p;
    list_for_each_entry(p, &tfb_live, live) {
        if (p->self == info) {
            live = true;
            break;
        }
    }
    mutex_unlock(&tfb_live_lock);
    return live;
}

struct tfb_call *record_begin(tfb_par *p, tfb_op op, unsigned long *flags)
{
    spin_lock_irqsave(&p->rec_lock, *flags);
    struct tfb_call *c = &p->ring[p->head];
    p->head = (p->head + 1) % TFB_RING;
    if (p->filled < TFB_RING)
        p->filled++;
    p->counts[op]++;
    memset(c, 0, sizeof(*c));
    c->op = op;
    return c;
}

void record_end(tfb_par *p, unsigned long flags) { spin_unlock_irqrestore(&p->rec_lock, flags); }

// Records a call whose arguments are all plain numbers.
void record(struct fb_info *info, tfb_op op, int res, std::initializer_list<u32> args)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    struct tfb_call *c = record_begin(p, op, &flags);
    c->res = res;
    unsigned i = 0;
    for (u32 a : args)
        if (i < TFB_CALL_ARGS)
            c->a[i++] = a;
    record_end(p, flags);
}

bool depth_supported(u32 bpp)
{
    switch (bpp) {
    case 1: case 2: case 4: case 8: case 16: case 24: case 32:
        return true;
    default:
        return false;
    }
}

u32 line_length_of(u32 xres_virtual, u32 bpp)
{
    u64 bits = (u64)xres_virtual * bpp;
    return (u32)(((bits + 31) / 32) * 4);
}

void set_channels(struct fb_var_screeninfo *var)
{
    auto set = [](struct fb_bitfield &f, u32 offset, u32 length) {
        f.offset = offset;
        f.length = length;
        f.msb_right = 0;
    };
    set(var->transp, 0, 0);
    switch (var->bits_per_pixel) {
    case 16:
        set(var->red, 11, 5);
        set(var->green, 5, 6);
        set(var->blue, 0, 5);
        break;
    case 24:
    case 32:
        set(var->red, 16, 8);
        set(var->green, 8, 8);
        set(var->blue, 0, 8);
        break;
    default:
        set(var->red, 0, var->bits_per_pixel);
        set(var->green, 0, var->bits_per_pixel);
        set(var->blue, 0, var->bits_per_pixel);
        break;
    }
}

int check(struct fb_var_screeninfo *var, u32 mem_len)
{
    if (!var->xres || !var->yres)
        return -EINVAL;
    if (var->xres_virtual < var->xres || var->yres_virtual < var->yres)
        return -EINVAL;
    if (!depth_supported(var->bits_per_pixel) || var->rotate > 3)
        return -EINVAL;
    if ((u64)var->xoffset + var->xres > var->xres_virtual)
        return -EINVAL;
    if (var->vmode & FB_VM_YWRAP) {
        if (var->yoffset >= var->yres_virtual)
            return -EINVAL;
    } else if ((u64)var->yoffset + var->yres > var->yres_virtual) {
        return -EINVAL;
    }
    if ((u64)line_length_of(var->xres_virtual, var->bits_per_pixel) * var->yres_virtual > mem_len)
        return -EINVAL;
    set_channels(var);
    return 0;
}

int tfb_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
    u32 xres = var->xres, yres = var->yres, bpp = var->bits_per_pixel, rotate = var->rotate;
    int ret = check(var, info->fix.smem_len);
    record(info, TFB_OP_CHECK_VAR, ret, {xres, yres, bpp, rotate});
    return ret;
}

void apply_par(struct fb_info *info)
{
    info->fix.visual = info->var.bits_per_pixel <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    info->fix.line_length = line_length_of(info->var.xres_virtual, info->var.bits_per_pixel);
}

int tfb_set_par(struct fb_info *info)
{
    apply_par(info);
    record(info, TFB_OP_SET_PAR, 0, {info->var.xres, info->var.yres, info->var.bits_per_pixel});
    return 0;
}

int tfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                  struct fb_info *info)
{
    int ret = 0;
    if (regno > 255) {
        ret = -EINVAL;
    } else if (info->fix.visual == FB_VISUAL_TRUECOLOR && regno < 16) {
        const struct fb_var_screeninfo &v = info->var;
        auto chan = [](unsigned val, const struct fb_bitfield &f) -> u32 {
            return f.length ? ((val >> (16 - f.length)) << f.offset) : 0;
        };
        par_of(info)->pseudo_palette[regno] = chan(red, v.red) | chan(green, v.green) | chan(blue, v.blue);
    }
    record(info, TFB_OP_SETCOLREG, ret, {regno, red, green, blue, transp});
    return ret;
}

int tfb_blank(int blank, struct fb_info *info)
{
    int ret = par_of(info)->opt.blank_result;
    record(info, TFB_OP_BLANK, ret, {(u32)blank});
    return ret;
}

int tfb_pan_display(struct fb_var_screeninfo *var, struct fb_info *info)
{
    record(info, TFB_OP_PAN, 0, {var->xoffset, var->yoffset, var->vmode});
    return 0;
}

void tfb_fillrect(struct fb_info *info, const struct fb_fillrect *r)
{
    record(info, TFB_OP_FILLRECT, 0, {r->dx, r->dy, r->width, r->height, r->color, r->rop});
    cfb_fillrect(info, r);
}

void tfb_copyarea(struct fb_info *info, const struct fb_copyarea *a)
{
    record(info, TFB_OP_COPYAREA, 0, {a->dx, a->dy, a->width, a->height, a->sx, a->sy});
    cfb_copyarea(info, a);
}

void tfb_imageblit(struct fb_info *info, const struct fb_image *im)
{
    record(info, TFB_OP_IMAGEBLIT, 0,
           {im->dx, im->dy, im->width, im->height, im->fg_color, im->bg_color, im->depth});
    cfb_imageblit(info, im);
}

int tfb_open(struct fb_info *info, int user)
{
    record(info, TFB_OP_OPEN, 0, {(u32)user});
    return 0;
}

int tfb_release(struct fb_info *info, int user)
{
    record(info, TFB_OP_RELEASE, 0, {(u32)user});
    return 0;
}

int tfb_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
    // Refuses an area longer than the memory, like the core's own mapping.
    return remap_vmalloc_range(vma, par_of(info)->mem, vma->vm_pgoff);
}

void tfb_get_caps(struct fb_info *info, struct fb_blit_caps *caps, struct fb_var_screeninfo *)
{
    const struct tfb_options &o = par_of(info)->opt;
    caps->x = o.caps_x;
    caps->y = o.caps_y;
    caps->len = o.caps_len;
    caps->flags = o.caps_flags;
    record(info, TFB_OP_GET_CAPS, 0, {o.caps_x, o.caps_y, o.caps_len, o.caps_flags});
}

void tfb_settile(struct fb_info *info, struct fb_tilemap *map)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    struct tfb_call *c = record_begin(p, TFB_OP_SETTILE, &flags);
    c->a[0] = map->width;
    c->a[1] = map->height;
    c->a[2] = map->depth;
    c->a[3] = map->length;
    c->ptr = map->data;
    record_end(p, flags);
}

void tfb_tilecopy(struct fb_info *info, struct fb_tilearea *a)
{
    record(info, TFB_OP_TILECOPY, 0, {a->sx, a->sy, a->dx, a->dy, a->width, a->height});
}

void tfb_tilefill(struct fb_info *info, struct fb_tilerect *r)
{
    record(info, TFB_OP_TILEFILL, 0, {r->sx, r->sy, r->width, r->height, r->index, r->fg, r->bg, r->rop});
}

void tfb_tileblit(struct fb_info *info, struct fb_tileblit *b)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    struct tfb_call *c = record_begin(p, TFB_OP_TILEBLIT, &flags);
    u32 v[] = {b->sx, b->sy, b->width, b->height, b->fg, b->bg, b->length};
    memcpy(c->a, v, sizeof(v));
    for (u32 i = 0; i < b->length && i < TFB_CALL_IDX; i++)
        c->idx[i] = b->indices[i];
    record_end(p, flags);
}

void tfb_tilecursor(struct fb_info *info, struct fb_tilecursor *cur)
{
    record(info, TFB_OP_TILECURSOR, 0, {cur->sx, cur->sy, cur->mode, cur->shape, cur->fg, cur->bg});
}

int tfb_get_tilemax(struct fb_info *info)
{
    u32 max = par_of(info)->opt.tilemax ? par_of(info)->opt.tilemax : 256;
    record(info, TFB_OP_GET_TILEMAX, (int)max, {});
    return (int)max;
}

void tfb_first_io(struct fb_info *info) { record(info, TFB_OP_FIRST_IO, 0, {}); }

void tfb_deferred_io(struct fb_info *info, struct list_head *pagelist)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    struct tfb_call *c = record_begin(p, TFB_OP_DEFERRED_IO, &flags);
    u32 n = 0;
    struct page *page;
    list_for_each_entry(page, pagelist, lru) {
        if (n < TFB_CALL_IDX)
            c->idx[n] = (u32)page->index;
        n++;
    }
    c->a[0] = n;
    record_end(p, flags);
}

// The backlight follows this frame buffer only.
int tfb_bl_check_fb(struct backlight_device *bd, struct fb_info *info) { return bl_get_data(bd) == info; }
int tfb_bl_update_status(struct backlight_device *) { return 0; }

void tfb_fb_destroy(struct fb_info *info)
{
    tfb_par *p = par_of(info);
    mutex_lock(&tfb_live_lock);
    list_del(&p->live);
    mutex_unlock(&tfb_live_lock);
    if (p->bl) {
        info->bl_dev = nullptr;
        backlight_device_unregister(p->bl);
    }
    if (info->fbdefio)
        fb_deferred_io_cleanup(info);
    if (p->cmap_allocated)
        fb_dealloc_cmap(&info->cmap);
    vfree(p->mem);
    framebuffer_release(info);
}

} // namespace

extern "C" {

struct fb_info *tfb_create(const struct tfb_options *opt)
{
    if (!opt || !opt->xres || !opt->yres || !depth_supported(opt->bits_per_pixel))
        return static_cast<struct fb_info *>(ERR_PTR(-EINVAL));
    struct fb_var_screeninfo var = {};
    var.xres = opt->xres;
    var.yres = opt->yres;
    var.xres_virtual = opt->xres_virtual ? opt->xres_virtual : opt->xres;
    var.yres_virtual = opt->yres_virtual ? opt->yres_virtual : opt->yres;
    var.bits_per_pixel = opt->bits_per_pixel;
    // A 60 Hz-like timing so that mode conversions have numbers to work on.
    var.pixclock = 39721;
    var.left_margin = 48;
    var.right_margin = 16;
    var.upper_margin = 33;
    var.lower_margin = 10;
    var.hsync_len = 96;
    var.vsync_len = 2;
    var.height = 0xFFFFFFFF;
    var.width = 0xFFFFFFFF;
    u64 need = (u64)line_length_of(var.xres_virtual, var.bits_per_pixel) * var.yres_virtual;
    u64 mem_len = opt->mem_bytes ? opt->mem_bytes : PAGE_ALIGN(need);
    if (mem_len > (64u << 20) || check(&var, (u32)mem_len))
        return static_cast<struct fb_info *>(ERR_PTR(-EINVAL));

    struct fb_info *info = framebuffer_alloc(sizeof(tfb_par), nullptr);
    if (!info)
        return static_cast<struct fb_info *>(ERR_PTR(-ENOMEM));
    tfb_par *p = par_of(info);
    p->opt = *opt;
    p->opt.id = nullptr;
    spin_lock_init(&p->rec_lock);
    strlcpy(p->id, opt->id ? opt->id : "tfb", sizeof(p->id));
    p->mem = vmalloc_user((unsigned long)PAGE_ALIGN(mem_len));
    if (!p->mem) {
        framebuffer_release(info);
        return static_cast<struct fb_info *>(ERR_PTR(-ENOMEM));
    }
    p->self = info;
    mutex_lock(&tfb_live_lock);
    list_add(&p->live, &tfb_live);
    mutex_unlock(&tfb_live_lock);

    p->ops.fb_open = tfb_open;
    p->ops.fb_release = tfb_release;
    if (!(opt->flags & TFB_NO_CHECK_VAR)) {
        p->ops.fb_check_var = tfb_check_var;
        p->ops.fb_set_par = tfb_set_par;
    }
    p->ops.fb_setcolreg = tfb_setcolreg;
    if (!(opt->flags & TFB_NO_BLANK))
        p->ops.fb_blank = tfb_blank;
    if (!(opt->flags & TFB_NO_PAN))
        p->ops.fb_pan_display = tfb_pan_display;
    p->ops.fb_fillrect = tfb_fillrect;
    p->ops.fb_copyarea = tfb_copyarea;
    p->ops.fb_imageblit = tfb_imageblit;
    p->ops.fb_mmap = tfb_mmap;
    if (opt->flags & TFB_GET_CAPS)
        p->ops.fb_get_caps = tfb_get_caps;
    p->ops.fb_destroy = tfb_fb_destroy;
    info->fbops = &p->ops;

    info->var = var;
    memcpy(info->fix.id, p->id, sizeof(info->fix.id));
    info->fix.smem_start = (u32)opt->aperture_base;
    info->fix.smem_len = (u32)mem_len;
    info->fix.type = FB_TYPE_PACKED_PIXELS;
    info->fix.xpanstep = opt->xpanstep;
    info->fix.ypanstep = opt->ypanstep;
    info->fix.ywrapstep = opt->ywrapstep;
    apply_par(info);
    info->screen_base = static_cast<char *>(p->mem);
    info->screen_size = (unsigned long)mem_len;
    info->pseudo_palette = p->pseudo_palette;
    info->flags = FBF_VIRTUAL | opt->info_flags;
    if (opt->flags & TFB_FIRMWARE)
        info->flags |= FBF_FIRMWARE;

    // Every instance has an aperture record; only a given range is owned.
    info->apertures = static_cast<struct apertures_struct *>(
        kzalloc(sizeof(struct apertures_struct) + sizeof(struct aperture), GFP_KERNEL_CTX));
    if (info->apertures && opt->aperture_size) {
        info->apertures->count = 1;
        info->apertures->ranges[0].base = opt->aperture_base;
        info->apertures->ranges[0].size = opt->aperture_size;
    }

    if (fb_alloc_cmap(&info->cmap, info->var.bits_per_pixel <= 8 ? 1 << info->var.bits_per_pixel : 16, 0) == 0)
        p->cmap_allocated = true;

    if (opt->flags & TFB_TILEBLIT) {
        p->tileops.fb_settile = tfb_settile;
        p->tileops.fb_tilecopy = tfb_tilecopy;
        p->tileops.fb_tilefill = tfb_tilefill;
        p->tileops.fb_tileblit = tfb_tileblit;
        p->tileops.fb_tilecursor = tfb_tilecursor;
        p->tileops.fb_get_tilemax = tfb_get_tilemax;
        info->tileops = &p->tileops;
        info->flags |= FBF_TILEBLIT;
    }
    if (opt->flags & TFB_DEFIO) {
        p->defio.delay = opt->defio_delay;
        p->defio.first_io = tfb_first_io;
        p->defio.deferred_io = tfb_deferred_io;
        info->fbdefio = &p->defio;
        fb_deferred_io_init(info);
    }

    if (!(opt->flags & TFB_NO_REGISTER)) {
        int err = register_framebuffer(info);
        if (err) {
            tfb_fb_destroy(info);
            return static_cast<struct fb_info *>(ERR_PTR(err));
        }
    }
    if (opt->flags & TFB_BACKLIGHT) {
        char name[24];
        snprintf(name, sizeof(name), "tfb%d_bl", (opt->flags & TFB_NO_REGISTER) ? -1 : info->node);
        p->bl_ops.update_status = tfb_bl_update_status;
        p->bl_ops.check_fb = tfb_bl_check_fb;
        struct backlight_properties props = {};
        props.max_brightness = 255;
        props.brightness = 255;
        props.type = BACKLIGHT_RAW;
        struct backlight_device *bd = backlight_device_register(name, nullptr, info, &p->bl_ops, &props);
        if (IS_ERR(bd)) {
            int err = (int)PTR_ERR(bd);
            tfb_destroy(info);
            return static_cast<struct fb_info *>(ERR_PTR(err));
        }
        p->bl = bd;
        info->bl_dev = bd;
    }
    return info;
}

int tfb_destroy(struct fb_info *info)
{
    if (!info || !is_live(info))
        return 0;
    int node = info->node;
    if (node >= 0 && node < FB_MAX && registered_fb[node] == info) {
        // The registration's reference goes with it: the core calls
        // fb_destroy once the last open file is closed.
        return unregister_framebuffer(info);
    }
    tfb_fb_destroy(info);
    return 0;
}

bool tfb_is_tfb(const struct fb_info *info)
{
    return info && info->fbops && info->fbops->fb_destroy == tfb_fb_destroy;
}

unsigned tfb_calls(struct fb_info *info, struct tfb_call *out, unsigned max)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    spin_lock_irqsave(&p->rec_lock, flags);
    unsigned n = p->filled < max ? p->filled : max;
    // The oldest kept call sits `filled` slots behind the head.
    unsigned first = (p->head + TFB_RING - p->filled) % TFB_RING;
    for (unsigned i = 0; i < n; i++)
        out[i] = p->ring[(first + i) % TFB_RING];
    spin_unlock_irqrestore(&p->rec_lock, flags);
    return n;
}

unsigned tfb_count(struct fb_info *info, enum tfb_op op)
{
    if (op >= TFB_OP_NR)
        return 0;
    tfb_par *p = par_of(info);
    unsigned long flags;
    spin_lock_irqsave(&p->rec_lock, flags);
    unsigned n = p->counts[op];
    spin_unlock_irqrestore(&p->rec_lock, flags);
    return n;
}

void tfb_clear_calls(struct fb_info *info)
{
    tfb_par *p = par_of(info);
    unsigned long flags;
    spin_lock_irqsave(&p->rec_lock, flags);
    p->head = 0;
    p->filled = 0;
    memset(p->counts, 0, sizeof(p->counts));
    spin_unlock_irqrestore(&p->rec_lock, flags);
}

void tfb_set_blank_result(struct fb_info *info, int result) { par_of(info)->opt.blank_result = result; }

} // extern "C"

// ---- The boot option: instances registered at start-up for user tests.

namespace {

constexpr unsigned TFB_BOOT_MAX = 8;
char *boot_args[TFB_BOOT_MAX];
unsigned boot_nargs;
struct fb_info *boot_instances[TFB_BOOT_MAX];
unsigned boot_ninstances;

int __init tfb_setup(char *str)
{
    if (boot_nargs < TFB_BOOT_MAX)
        boot_args[boot_nargs++] = str;
    return 1;
}
__setup("tfb=", tfb_setup);

// Reads "AxB" or "AxBxC" (count numbers) at s; returns the end or null.
const char *parse_dims(const char *s, u32 *out, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        char *end;
        unsigned long v = simple_strtoul(s, &end, 10);
        if (end == s)
            return nullptr;
        out[i] = (u32)v;
        s = end;
        if (i + 1 < count) {
            if (*s != 'x')
                return nullptr;
            s++;
        }
    }
    return s;
}

bool item_is(const char *s, size_t len, const char *word)
{
    return strlen(word) == len && strncmp(s, word, len) == 0;
}

// One instance: "WxHxBPP[,item]..." ending at `end`; the id buffer must
// outlive tfb_create only (the id is copied).
int __init parse_instance(const char *s, const char *end, struct tfb_options *o, char *id, size_t idlen)
{
    u32 dims[3];
    const char *p = parse_dims(s, dims, 3);
    if (!p || p > end)
        return -EINVAL;
    o->xres = dims[0];
    o->yres = dims[1];
    o->bits_per_pixel = dims[2];
    while (p < end) {
        if (*p != ',')
            return -EINVAL;
        p++;
        const char *q = p;
        while (q < end && *q != ',')
            q++;
        size_t len = (size_t)(q - p);
        if (len > 5 && strncmp(p, "virt=", 5) == 0) {
            u32 v[2];
            const char *e = parse_dims(p + 5, v, 2);
            if (e != q)
                return -EINVAL;
            o->xres_virtual = v[0];
            o->yres_virtual = v[1];
        } else if (len > 4 && strncmp(p, "mem=", 4) == 0) {
            char *e;
            o->mem_bytes = (u32)simple_strtoul(p + 4, &e, 0);
            if (e != q)
                return -EINVAL;
        } else if (len > 3 && strncmp(p, "id=", 3) == 0) {
            size_t n = len - 3 < idlen - 1 ? len - 3 : idlen - 1;
            memcpy(id, p + 3, n);
            id[n] = '\0';
            o->id = id;
        } else if (item_is(p, len, "ypan")) {
            o->ypanstep = 1;
            o->info_flags |= FBF_HW_YPAN;
        } else if (item_is(p, len, "ywrap")) {
            o->ywrapstep = 1;
            o->info_flags |= FBF_HW_YWRAP;
        } else if (item_is(p, len, "xpan")) {
            o->xpanstep = 1;
        } else if (item_is(p, len, "tile")) {
            o->flags |= TFB_TILEBLIT;
        } else if (item_is(p, len, "defio")) {
            o->flags |= TFB_DEFIO;
        } else if (item_is(p, len, "caps")) {
            o->flags |= TFB_GET_CAPS;
        } else if (item_is(p, len, "nocheck")) {
            o->flags |= TFB_NO_CHECK_VAR;
        } else if (item_is(p, len, "noblank")) {
            o->flags |= TFB_NO_BLANK;
        } else if (item_is(p, len, "backlight")) {
            o->flags |= TFB_BACKLIGHT;
        } else if (item_is(p, len, "blankfail")) {
            o->blank_result = -EIO;
        } else {
            return -EINVAL;
        }
        p = q;
    }
    return 0;
}

int __init tfb_boot_init()
{
    for (unsigned a = 0; a < boot_nargs; a++) {
        const char *s = boot_args[a];
        while (*s) {
            const char *end = strchr(s, ';');
            if (!end)
                end = s + strlen(s);
            struct tfb_options o = {};
            char id[16];
            int err = parse_instance(s, end, &o, id, sizeof(id));
            struct fb_info *info = nullptr;
            if (!err && boot_ninstances == TFB_BOOT_MAX)
                err = -ENOSPC;
            if (!err) {
                info = tfb_create(&o);
                if (IS_ERR(info)) {
                    err = (int)PTR_ERR(info);
                    info = nullptr;
                }
            }
            if (err)
                pr_err("tfb: cannot create \"%.*s\": %d\n", (int)(end - s), s, err);
            else
                boot_instances[boot_ninstances++] = info;
            if (info)
                pr_info("tfb: fb%d %ux%ux%u\n", info->node, o.xres, o.yres, o.bits_per_pixel);
            s = *end ? end + 1 : end;
        }
    }
    return 0;
}
late_initcall(tfb_boot_init);

} // namespace

extern "C" struct fb_info *tfb_boot_instance(unsigned n)
{
    return n < boot_ninstances ? boot_instances[n] : nullptr;
}
