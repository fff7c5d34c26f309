// The backlight class: /sys/class/backlight/NAME and its coupling to frame
// buffer blanking.
//
// Lock order: ops_lock, then update_lock; update_status is called only
// with update_lock held.  The frame-buffer notifier runs with console_lock
// and the frame buffer's lock held by its sender and takes ops_lock below
// them.  backlight_dev_list_mutex guards only the list.  A backlight whose
// ops are cleared is unregistered: everything that needs the driver then
// answers -ENXIO, while the memory lives on until the last reference to
// the class device goes.
#include <tovix/backlight.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fb.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct class_ *backlight_class;
LIST_HEAD(backlight_dev_list);
DEFINE_MUTEX(backlight_dev_list_mutex);
BLOCKING_NOTIFIER_HEAD(backlight_notifier);

// Indexed by backlight_type.
const char *const backlight_types[] = {nullptr, "raw", "platform", "firmware"};

void backlight_generate_event(struct backlight_device *bd, enum backlight_update_reason reason)
{
    char env[16];
    switch (reason) {
    case BACKLIGHT_UPDATE_SYSFS:
        strcpy(env, "SOURCE=sysfs");
        break;
    case BACKLIGHT_UPDATE_HOTKEY:
        strcpy(env, "SOURCE=hotkey");
        break;
    default:
        strcpy(env, "SOURCE=unknown");
        break;
    }
    char *envp[] = {env, nullptr};
    kobject_uevent_env(&bd->dev.kobj, KOBJ_CHANGE, envp);
    sysfs_notify(&bd->dev.kobj, nullptr, "actual_brightness");
}

// Switches the backlight off once every frame buffer it belongs to is
// blanked and on again at the first unblank; repeats change nothing.
int fb_notifier_callback(struct notifier_block *self, unsigned long event, void *data)
{
    if (event != FB_EV_BLANK && event != FB_EV_CONBLANK)
        return 0;
    struct backlight_device *bd = container_of(self, struct backlight_device, fb_notif);
    auto *evdata = static_cast<struct fb_event *>(data);
    struct fb_info *info = evdata->info;
    int node = info->node;
    if (node < 0 || node >= BL_FB_SLOTS)
        return 0;
    mutex_lock(&bd->ops_lock);
    if (bd->ops && (!bd->ops->check_fb || bd->ops->check_fb(bd, info))) {
        int blank = *static_cast<int *>(evdata->data);
        if (blank == FB_BLANK_UNBLANK && !bd->fb_bl_on[node]) {
            bd->fb_bl_on[node] = true;
            if (!bd->use_count++) {
                bd->props.state &= ~BL_STATE_FBBLANK;
                bd->props.fb_blank = FB_BLANK_UNBLANK;
                backlight_update_status(bd);
            }
        } else if (blank != FB_BLANK_UNBLANK && bd->fb_bl_on[node]) {
            bd->fb_bl_on[node] = false;
            if (!--bd->use_count) {
                bd->props.state |= BL_STATE_FBBLANK;
                bd->props.fb_blank = blank;
                backlight_update_status(bd);
            }
        }
    }
    mutex_unlock(&bd->ops_lock);
    return 0;
}

int backlight_register_fb(struct backlight_device *bd)
{
    memset(&bd->fb_notif, 0, sizeof(bd->fb_notif));
    bd->fb_notif.notifier_call = fb_notifier_callback;
    return fb_register_client(&bd->fb_notif);
}

void backlight_unregister_fb(struct backlight_device *bd) { fb_unregister_client(&bd->fb_notif); }

// Parses a written number the way every file of the class does: base
// detection, one trailing newline allowed.
int parse_value(const char *buf, size_t count, unsigned long *val)
{
    char tmp[32];
    if (count >= sizeof(tmp))
        return -EINVAL;
    memcpy(tmp, buf, count);
    tmp[count] = '\0';
    return kstrtoul(tmp, 0, val);
}

ssize_t bl_power_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.power);
}

ssize_t bl_power_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct backlight_device *bd = to_backlight_device(dev);
    unsigned long power;
    int rc = parse_value(buf, count, &power);
    if (rc)
        return rc;
    ssize_t ret = -ENXIO;
    mutex_lock(&bd->ops_lock);
    if (bd->ops) {
        pr_debug("backlight: set power to %lu\n", power);
        if (bd->props.power != (int)power) {
            bd->props.power = (int)power;
            backlight_update_status(bd);
        }
        ret = (ssize_t)count;
    }
    mutex_unlock(&bd->ops_lock);
    return ret;
}

ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.brightness);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct backlight_device *bd = to_backlight_device(dev);
    unsigned long brightness;
    int rc = parse_value(buf, count, &brightness);
    if (rc)
        return rc;
    ssize_t ret = -ENXIO;
    mutex_lock(&bd->ops_lock);
    if (bd->ops) {
        if (brightness > (unsigned long)bd->props.max_brightness) {
            ret = -EINVAL;
        } else {
            pr_debug("backlight: set brightness to %lu\n", brightness);
            bd->props.brightness = (int)brightness;
            backlight_update_status(bd);
            ret = (ssize_t)count;
        }
    }
    mutex_unlock(&bd->ops_lock);
    // Every write is announced, a refused one too: listeners re-read.
    backlight_generate_event(bd, BACKLIGHT_UPDATE_SYSFS);
    return ret;
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct backlight_device *bd = to_backlight_device(dev);
    return sprintf(buf, "%s\n", backlight_types[bd->props.type]);
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.max_brightness);
}

ssize_t actual_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct backlight_device *bd = to_backlight_device(dev);
    ssize_t rc = -ENXIO;
    mutex_lock(&bd->ops_lock);
    if (bd->ops && bd->ops->get_brightness)
        rc = sprintf(buf, "%d\n", bd->ops->get_brightness(bd));
    mutex_unlock(&bd->ops_lock);
    return rc;
}

struct device_attribute dev_attr_bl_power = {{"bl_power", 0644}, bl_power_show, bl_power_store};
struct device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
struct device_attribute dev_attr_actual_brightness = {{"actual_brightness", 0444}, actual_brightness_show, nullptr};
struct device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
struct device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};

struct attribute *bl_device_attrs[] = {
    &dev_attr_bl_power.attr,       &dev_attr_brightness.attr, &dev_attr_actual_brightness.attr,
    &dev_attr_max_brightness.attr, &dev_attr_type.attr,       nullptr,
};
const struct attribute_group bl_device_group = {.name = nullptr, .is_visible = nullptr, .attrs = bl_device_attrs};
const struct attribute_group *bl_device_groups[] = {&bl_device_group, nullptr};

// Suspend, freeze and power-off mark the backlight suspended; resume, thaw
// and restore clear the mark; only drivers that asked are told.
int backlight_pm_set(struct device *dev, bool suspended)
{
    struct backlight_device *bd = to_backlight_device(dev);
    mutex_lock(&bd->ops_lock);
    if (bd->ops && (bd->ops->options & BL_OPT_SUSPENDRESUME)) {
        if (suspended)
            bd->props.state |= BL_STATE_SUSPENDED;
        else
            bd->props.state &= ~BL_STATE_SUSPENDED;
        backlight_update_status(bd);
    }
    mutex_unlock(&bd->ops_lock);
    return 0;
}

int backlight_suspend(struct device *dev) { return backlight_pm_set(dev, true); }
int backlight_resume(struct device *dev) { return backlight_pm_set(dev, false); }

const struct dev_pm_ops backlight_class_dev_pm_ops = {
    .suspend = backlight_suspend,
    .resume = backlight_resume,
    .freeze = backlight_suspend,
    .thaw = backlight_resume,
    .poweroff = backlight_suspend,
    .restore = backlight_resume,
};

void bl_device_release(struct device *dev) { kfree(to_backlight_device(dev)); }

void devm_backlight_device_release(struct device *, void *res)
{
    backlight_device_unregister(*static_cast<struct backlight_device **>(res));
}

int devm_backlight_device_match(struct device *, void *res, void *data)
{
    return *static_cast<struct backlight_device **>(res) == data;
}

int __init backlight_class_init()
{
    backlight_class = class_create(nullptr, "backlight");
    if (IS_ERR(backlight_class)) {
        long err = PTR_ERR(backlight_class);
        pr_warn("backlight: Unable to create backlight class; errno = %ld\n", err);
        backlight_class = nullptr;
        return (int)err;
    }
    backlight_class->dev_groups = bl_device_groups;
    backlight_class->pm = &backlight_class_dev_pm_ops;
    return 0;
}

} // namespace

extern "C" {

struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
                                                   const struct backlight_ops *ops,
                                                   const struct backlight_properties *props)
{
    pr_debug("backlight: backlight_device_register: name=%s\n", name);
    if (!backlight_class)
        return static_cast<struct backlight_device *>(ERR_PTR(-ENODEV));
    auto *bd = static_cast<struct backlight_device *>(kzalloc(sizeof(struct backlight_device), GFP_KERNEL_CTX));
    if (!bd)
        return static_cast<struct backlight_device *>(ERR_PTR(-ENOMEM));
    mutex_init(&bd->update_lock);
    mutex_init(&bd->ops_lock);
    INIT_LIST_HEAD(&bd->entry);

    device_initialize(&bd->dev);
    bd->dev.class_ = backlight_class;
    bd->dev.parent = parent;
    bd->dev.release = bl_device_release;
    dev_set_name(&bd->dev, "%s", name);
    dev_set_drvdata(&bd->dev, devdata);

    if (props) {
        bd->props = *props;
        if (props->type <= 0 || props->type >= BACKLIGHT_TYPE_MAX) {
            WARN(1, "%s: invalid backlight type", name);
            bd->props.type = BACKLIGHT_RAW;
        }
    } else {
        bd->props.type = BACKLIGHT_RAW;
    }

    int rc = device_add(&bd->dev);
    if (rc) {
        put_device(&bd->dev);
        return static_cast<struct backlight_device *>(ERR_PTR(rc));
    }
    rc = backlight_register_fb(bd);
    if (rc) {
        device_unregister(&bd->dev);
        return static_cast<struct backlight_device *>(ERR_PTR(rc));
    }

    bd->ops = ops;
    mutex_lock(&backlight_dev_list_mutex);
    list_add(&bd->entry, &backlight_dev_list);
    mutex_unlock(&backlight_dev_list_mutex);
    blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_REGISTERED, bd);
    return bd;
}
EXPORT_SYMBOL(backlight_device_register);

void backlight_device_unregister(struct backlight_device *bd)
{
    if (!bd)
        return;
    mutex_lock(&backlight_dev_list_mutex);
    list_del_init(&bd->entry);
    mutex_unlock(&backlight_dev_list_mutex);
    blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_UNREGISTERED, bd);
    mutex_lock(&bd->ops_lock);
    bd->ops = nullptr;
    mutex_unlock(&bd->ops_lock);
    backlight_unregister_fb(bd);
    device_unregister(&bd->dev);
}
EXPORT_SYMBOL(backlight_device_unregister);

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
                                                        struct device *parent, void *devdata,
                                                        const struct backlight_ops *ops,
                                                        const struct backlight_properties *props)
{
    auto **ptr = static_cast<struct backlight_device **>(
        devres_alloc(devm_backlight_device_release, sizeof(struct backlight_device *), GFP_KERNEL_CTX));
    if (!ptr)
        return static_cast<struct backlight_device *>(ERR_PTR(-ENOMEM));
    struct backlight_device *bd = backlight_device_register(name, parent, devdata, ops, props);
    if (IS_ERR(bd)) {
        devres_free(ptr);
        return bd;
    }
    *ptr = bd;
    devres_add(dev, ptr);
    return bd;
}
EXPORT_SYMBOL(devm_backlight_device_register);

void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd)
{
    int rc = devres_release(dev, devm_backlight_device_release, devm_backlight_device_match, bd);
    WARN_ON(rc);
}
EXPORT_SYMBOL(devm_backlight_device_unregister);

bool backlight_device_registered(enum backlight_type type)
{
    bool found = false;
    mutex_lock(&backlight_dev_list_mutex);
    struct backlight_device *bd;
    list_for_each_entry(bd, &backlight_dev_list, entry) {
        if (bd->props.type == type) {
            found = true;
            break;
        }
    }
    mutex_unlock(&backlight_dev_list_mutex);
    return found;
}
EXPORT_SYMBOL(backlight_device_registered);

void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason)
{
    mutex_lock(&bd->ops_lock);
    if (bd->ops && bd->ops->get_brightness)
        bd->props.brightness = bd->ops->get_brightness(bd);
    mutex_unlock(&bd->ops_lock);
    backlight_generate_event(bd, reason);
}
EXPORT_SYMBOL(backlight_force_update);

int backlight_register_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_register_notifier);

int backlight_unregister_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_unregister_notifier);

} // extern "C"

postcore_initcall(backlight_class_init);
