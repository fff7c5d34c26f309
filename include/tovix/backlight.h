// include/tovix/backlight.h — the backlight class.
//
// Every display backlight is a device of the class "backlight" with the
// files bl_power, brightness, actual_brightness, max_brightness and type.
// The class serialises changes towards the driver: `update_status` always
// runs with `update_lock` held, and `ops_lock` (taken first) guards `ops`
// and the properties.  Once unregistered, `ops` is null and every access
// that needs the driver fails with -ENXIO.  Each backlight listens to the
// frame-buffer blank events and is switched off while every frame buffer
// it belongs to is blanked.
#pragma once

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/types.h>

struct fb_info;

enum backlight_update_reason {
    BACKLIGHT_UPDATE_HOTKEY = 0,
    BACKLIGHT_UPDATE_SYSFS = 1,
};

enum backlight_type {
    BACKLIGHT_RAW = 1,
    BACKLIGHT_PLATFORM = 2,
    BACKLIGHT_FIRMWARE = 3,
    BACKLIGHT_TYPE_MAX = 4,
};

// Events of the arrival/departure chain; the data is the backlight_device.
enum backlight_notification {
    BACKLIGHT_REGISTERED = 0,
    BACKLIGHT_UNREGISTERED = 1,
};

constexpr unsigned int BL_STATE_SUSPENDED = 1u << 0;  // the system is suspended
constexpr unsigned int BL_STATE_FBBLANK = 1u << 1;    // every coupled frame buffer is blanked

constexpr unsigned int BL_OPT_SUSPENDRESUME = 1u << 0;  // call update_status around suspend/resume

constexpr int BL_FB_SLOTS = 32;  // one per frame-buffer slot

struct backlight_device;

struct backlight_ops {
    unsigned int options;
    int (*update_status)(struct backlight_device *bd);
    int (*get_brightness)(struct backlight_device *bd);
    int (*check_fb)(struct backlight_device *bd, struct fb_info *info);
};

struct backlight_properties {
    int brightness;
    int max_brightness;
    int power;     // a frame-buffer blank level, 0 = on
    int fb_blank;  // the blank level coming from frame-buffer events
    enum backlight_type type;
    unsigned int state;  // BL_STATE_* bits
};

struct backlight_device {
    struct backlight_properties props;
    struct mutex update_lock;
    struct mutex ops_lock;
    const struct backlight_ops *ops;
    struct notifier_block fb_notif;
    struct list_head entry;
    struct device dev;
    bool fb_bl_on[BL_FB_SLOTS];
    int use_count;
};

static inline void *bl_get_data(struct backlight_device *bd) { return dev_get_drvdata(&bd->dev); }

static inline struct backlight_device *to_backlight_device(struct device *dev)
{
    return container_of(dev, struct backlight_device, dev);
}

extern "C" {
struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
                                                   const struct backlight_ops *ops,
                                                   const struct backlight_properties *props);
void backlight_device_unregister(struct backlight_device *bd);
struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
                                                        struct device *parent, void *devdata,
                                                        const struct backlight_ops *ops,
                                                        const struct backlight_properties *props);
void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd);
bool backlight_device_registered(enum backlight_type type);
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason);
int backlight_register_notifier(struct notifier_block *nb);
int backlight_unregister_notifier(struct notifier_block *nb);
}

// Applies bd->props under update_lock, as every class path does.
static inline int backlight_update_status(struct backlight_device *bd)
{
    int ret = -ENOENT;
    mutex_lock(&bd->update_lock);
    if (bd->ops && bd->ops->update_status)
        ret = bd->ops->update_status(bd);
    mutex_unlock(&bd->update_lock);
    return ret;
}
