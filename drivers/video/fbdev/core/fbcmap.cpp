// Colour maps: runs of 16-bit red, green, blue (and transparency)
// intensities for consecutive palette registers, the four built-in
// default palettes, loading a map into the hardware and the copies to and
// from user space behind FBIO_GET_CMAP and FBIO_SET_CMAP.
//
// Callers of fb_set_cmap hold the frame buffer's lock; fb_set_user_cmap
// takes it itself.  The default palettes are shared, writable data that
// only fb_invert_cmaps changes, without a lock.  No function here leaves
// a half-built map behind: a failed allocation frees what it got.
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

struct fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
struct fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
struct fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
struct fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};

// The part of two register runs that both cover.  Starts are unsigned
// 32-bit numbers, so the offsets are worked out in 64 bits; a run that
// does not reach the other gives a count of 0 or less.
struct overlap {
    u32 fromoff;
    u32 tooff;
    long long count;
};

overlap cmap_overlap(const struct fb_cmap *from, u32 to_start, u32 to_len)
{
    long long fromoff = 0, tooff = 0;
    if (to_start > from->start)
        fromoff = (long long)to_start - from->start;
    else
        tooff = (long long)from->start - to_start;
    long long to_left = (long long)to_len - tooff;
    long long from_left = (long long)from->len - fromoff;
    overlap o{};
    o.count = to_left < from_left ? to_left : from_left;
    if (o.count > 0) {
        o.fromoff = (u32)fromoff;
        o.tooff = (u32)tooff;
    }
    return o;
}

void invert(u16 *values, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        values[i] = (u16)~values[i];
}

} // namespace

extern "C" {

int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags)
{
    if (len < 0)
        return -EINVAL;
    if ((u32)len != cmap->len) {
        fb_dealloc_cmap(cmap);
        if (!len)
            return 0;
        size_t size = (size_t)len * sizeof(u16);
        cmap->red = static_cast<u16 *>(kmalloc(size, flags));
        cmap->green = static_cast<u16 *>(kmalloc(size, flags));
        cmap->blue = static_cast<u16 *>(kmalloc(size, flags));
        if (transp)
            cmap->transp = static_cast<u16 *>(kmalloc(size, flags));
        if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
            fb_dealloc_cmap(cmap);
            return -ENOMEM;
        }
    }
    cmap->start = 0;
    cmap->len = (u32)len;
    // An empty map has nothing to take from a palette.
    if (!len)
        return 0;
    int ret = fb_copy_cmap(fb_default_cmap(len), cmap);
    if (ret)
        fb_dealloc_cmap(cmap);
    return ret;
}

int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp)
{
    return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC_CTX);
}

void fb_dealloc_cmap(struct fb_cmap *cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->start = cmap->len = 0;
}

const struct fb_cmap *fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2_colors;
    if (len <= 4)
        return &default_4_colors;
    if (len <= 8)
        return &default_8_colors;
    return &default_16_colors;
}

int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to)
{
    overlap o = cmap_overlap(from, to->start, to->len);
    if (o.count <= 0)
        return -EINVAL;
    size_t size = (size_t)o.count * sizeof(u16);
    memcpy(to->red + o.tooff, from->red + o.fromoff, size);
    memcpy(to->green + o.tooff, from->green + o.fromoff, size);
    memcpy(to->blue + o.tooff, from->blue + o.fromoff, size);
    if (from->transp && to->transp)
        memcpy(to->transp + o.tooff, from->transp + o.fromoff, size);
    return 0;
}

int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to)
{
    overlap o = cmap_overlap(from, to->start, to->len);
    if (o.count <= 0)
        return -EINVAL;
    size_t size = (size_t)o.count * sizeof(u16);
    if (copy_to_user(to->red + o.tooff, from->red + o.fromoff, size) ||
        copy_to_user(to->green + o.tooff, from->green + o.fromoff, size) ||
        copy_to_user(to->blue + o.tooff, from->blue + o.fromoff, size))
        return -EFAULT;
    if (from->transp && to->transp && copy_to_user(to->transp + o.tooff, from->transp + o.fromoff, size))
        return -EFAULT;
    return 0;
}

int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info)
{
    struct fb_ops *ops = info->fbops;
    if ((int)cmap->start < 0 || (!ops->fb_setcmap && !ops->fb_setcolreg))
        return -EINVAL;

    int rc = 0;
    if (ops->fb_setcmap) {
        rc = ops->fb_setcmap(cmap, info);
    } else {
        // A register the driver refuses ends the run; what was loaded so
        // far stays, and the map is still recorded as current.
        for (u32 i = 0; i < cmap->len; i++) {
            unsigned transp = cmap->transp ? cmap->transp[i] : 0xffff;
            if (ops->fb_setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i], transp, info))
                break;
        }
    }
    if (rc == 0)
        fb_copy_cmap(cmap, &info->cmap);
    return rc;
}

int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info)
{
    // Both the entry count and its size in bytes must stay positive ints.
    if (cmap->len > 0x7fffffffu / sizeof(u16))
        return -E2BIG;

    struct fb_cmap umap {};
    int rc = fb_alloc_cmap_gfp(&umap, (int)cmap->len, cmap->transp != nullptr, GFP_KERNEL_CTX);
    if (rc)
        return rc;

    size_t size = (size_t)cmap->len * sizeof(u16);
    if (copy_from_user(umap.red, cmap->red, size) || copy_from_user(umap.green, cmap->green, size) ||
        copy_from_user(umap.blue, cmap->blue, size) ||
        (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
        rc = -EFAULT;
        goto out;
    }
    umap.start = cmap->start;
    if (!lock_fb_info(info)) {
        rc = -ENODEV;
        goto out;
    }
    rc = fb_set_cmap(&umap, info);
    unlock_fb_info(info);
out:
    fb_dealloc_cmap(&umap);
    return rc;
}

void fb_invert_cmaps(void)
{
    struct fb_cmap *maps[] = {&default_2_colors, &default_4_colors, &default_8_colors, &default_16_colors};
    for (struct fb_cmap *map : maps) {
        invert(map->red, map->len);
        invert(map->green, map->len);
        invert(map->blue, map->len);
    }
}

} // extern "C"
