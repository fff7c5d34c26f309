// The watchdog core: one user interface for every hardware watchdog.
// A driver fills a `watchdog_device` (identity, operations, time-out
// limits) and registers it; the core gives it a character device
// "watchdog%d" and, to the first one, the misc node "watchdog" (minor 130).
// Opening starts the watchdog, writes and the keep-alive command ping it,
// and closing stops it only after the magic 'V' or for a driver without
// magic close.
//
// Every call into the driver's operations is made under the device's
// mutex, never once the device is unregistered (such calls answer
// -ENODEV); a file opened before unregistration stays valid until it is
// released.  The driver's `unref` runs after the last close and may free
// the device.
#pragma once

#include <tovix/cdev.h>
#include <tovix/mutex.h>
#include <tovix/types.h>
#include <uapi/tovix/watchdog.h>

struct device;
struct module;
struct watchdog_device;

struct watchdog_ops {
    struct module *owner;
    int (*start)(struct watchdog_device *);  // required
    int (*stop)(struct watchdog_device *);   // required
    int (*ping)(struct watchdog_device *);   // without it a ping calls start
    unsigned int (*status)(struct watchdog_device *);
    int (*set_timeout)(struct watchdog_device *, unsigned int);
    unsigned int (*get_timeleft)(struct watchdog_device *);
    void (*ref)(struct watchdog_device *);   // on open
    void (*unref)(struct watchdog_device *); // after close; may free the device
    // Tried first for every command; -ENOIOCTLCMD hands it to the core.
    long (*ioctl)(struct watchdog_device *, unsigned int, unsigned long);
};

struct watchdog_device {
    int id; // 0-31
    struct cdev cdev;
    struct device *dev;
    struct device *parent;
    const struct watchdog_info *info;
    const struct watchdog_ops *ops;
    unsigned int bootstatus;
    unsigned int timeout;     // seconds
    unsigned int min_timeout; // seconds
    unsigned int max_timeout; // seconds; 0: the limits are not used
    void *driver_data;
    struct mutex lock;
    unsigned long status; // WDOG_* bits, changed atomically
};

// Bit numbers of watchdog_device.status.
constexpr int WDOG_ACTIVE = 0;
constexpr int WDOG_DEV_OPEN = 1;
constexpr int WDOG_ALLOW_RELEASE = 2;
constexpr int WDOG_NO_WAY_OUT = 3; // set by drivers: closing never stops it
constexpr int WDOG_UNREGISTERED = 4;

// Identifiers, and so character-device minors, per watchdog.
constexpr int MAX_DOGS = 32;

struct file_operations;

extern "C" {
// ---- drivers/watchdog/watchdog_core.cpp
// 0, or -EINVAL for an incomplete device, the identifier allocator's
// error, or the device file's or class device's error.
int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
// A valid nonzero `timeout_parm` becomes the time-out (0); otherwise
// -EINVAL for a nonzero one or when `dev` has a firmware node, else 0.
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);

extern struct class_ *watchdog_class;

// ---- drivers/watchdog/watchdog_dev.cpp
extern const struct file_operations watchdog_fops;
// The device file of a registering watchdog, and its removal.
int watchdog_dev_register(struct watchdog_device *wdd);
int watchdog_dev_unregister(struct watchdog_device *wdd);
// The 32 device numbers "watchdog" at start-up, and their release.
int watchdog_dev_init(void);
void watchdog_dev_exit(void);
extern dev_t watchdog_devt;
}

static inline bool watchdog_active(struct watchdog_device *wdd) { return wdd->status & (1UL << WDOG_ACTIVE); }
static inline void watchdog_set_drvdata(struct watchdog_device *wdd, void *data) { wdd->driver_data = data; }
static inline void *watchdog_get_drvdata(struct watchdog_device *wdd) { return wdd->driver_data; }
// Whether `t` lies outside the device's limits (no limits: always valid).
static inline bool watchdog_timeout_invalid(struct watchdog_device *wdd, unsigned int t)
{
    return wdd->max_timeout && (t < wdd->min_timeout || t > wdd->max_timeout);
}
