// The test backlight (see tbl.h).
#include "tbl.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct tbl_drv {
    struct tbl_state state;
    struct backlight_ops ops;
    struct fb_info *fbs[TBL_MAX_FBS];
    struct device *devm_parent;
};

tbl_drv *drv_of(struct backlight_device *bd) { return static_cast<tbl_drv *>(bl_get_data(bd)); }

int tbl_update_status(struct backlight_device *bd)
{
    tbl_drv *d = drv_of(bd);
    d->state.updates++;
    if (!mutex_is_locked(&bd->update_lock))
        d->state.unlocked_updates++;
    d->state.last = bd->props;
    return 0;
}

int tbl_get_brightness(struct backlight_device *bd)
{
    tbl_drv *d = drv_of(bd);
    d->state.get_brightness_calls++;
    return d->state.actual;
}

int tbl_check_fb(struct backlight_device *bd, struct fb_info *info)
{
    for (struct fb_info *fb : drv_of(bd)->fbs)
        if (fb && fb == info)
            return 1;
    return 0;
}

} // namespace

struct backlight_device *tbl_create(const struct tbl_options *opt)
{
    auto *d = static_cast<tbl_drv *>(kzalloc(sizeof(tbl_drv), GFP_KERNEL_CTX));
    if (!d)
        return static_cast<struct backlight_device *>(ERR_PTR(-ENOMEM));
    d->state.actual = opt->actual;
    d->ops.options = opt->options;
    d->ops.update_status = tbl_update_status;
    if (!opt->no_get_brightness)
        d->ops.get_brightness = tbl_get_brightness;
    bool any = false;
    for (unsigned i = 0; i < TBL_MAX_FBS; i++) {
        d->fbs[i] = opt->fbs[i];
        any = any || opt->fbs[i];
    }
    if (any && !opt->no_check_fb)
        d->ops.check_fb = tbl_check_fb;
    struct backlight_properties props = {};
    props.brightness = opt->brightness;
    props.max_brightness = opt->max_brightness;
    props.type = static_cast<enum backlight_type>(opt->type);
    struct backlight_device *bd;
    if (opt->devm_owner) {
        d->devm_parent = opt->devm_owner;
        bd = devm_backlight_device_register(opt->devm_owner, opt->name, opt->parent, d, &d->ops,
                                            opt->no_props ? nullptr : &props);
    } else {
        bd = backlight_device_register(opt->name, opt->parent, d, &d->ops, opt->no_props ? nullptr : &props);
    }
    if (IS_ERR(bd))
        kfree(d);
    return bd;
}

void tbl_destroy(struct backlight_device *bd)
{
    if (!bd)
        return;
    tbl_drv *d = drv_of(bd);
    if (d->devm_parent)
        devm_backlight_device_unregister(d->devm_parent, bd);
    else
        backlight_device_unregister(bd);
    kfree(d);
}

struct tbl_state *tbl_state_of(struct backlight_device *bd) { return &drv_of(bd)->state; }
