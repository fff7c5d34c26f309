// The input core: drivers that report events (input devices) joined to
// consumers of events (input handlers) through handles.
//
// Every event of a device passes through one disposition step under the
// device's `event_lock` (a spinlock taken with interrupts disabled): it
// drops no-op and unsupported events, keeps the device state, batches the
// events into frames ended by a synchronisation report and hands whole
// frames to filter handlers first, then to the others.  Handlers' `event`,
// `events` and `filter` and a driver's `event` run under that lock and
// must not sleep.  Lock order: `input_mutex`, a device `mutex`, its
// `event_lock`.  Every connect and disconnect runs under `input_mutex`.
#pragma once

#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/input.h>

struct file;
struct ff_device;
struct input_mt;
struct input_handle;

constexpr unsigned int INPUT_MAJOR = 13;
// Minors of major 13 handed out to handlers: legacy ones below 256,
// dynamic ones 256-1023.
constexpr int INPUT_FIRST_DYNAMIC_DEV = 256;
constexpr int INPUT_MAX_CHAR_DEVICES = 1024;

// Default software autorepeat, in milliseconds.
constexpr int INPUT_REP_DELAY_DEFAULT = 250;
constexpr int INPUT_REP_PERIOD_DEFAULT = 33;

// One batched event.
struct input_value {
    __u16 type;
    __u16 code;
    __s32 value;
};

struct input_dev {
    const char *name;
    const char *phys;
    const char *uniq;
    struct input_id id;

    DECLARE_BITMAP(propbit, INPUT_PROP_CNT);
    DECLARE_BITMAP(evbit, EV_CNT);
    DECLARE_BITMAP(keybit, KEY_CNT);
    DECLARE_BITMAP(relbit, REL_CNT);
    DECLARE_BITMAP(absbit, ABS_CNT);
    DECLARE_BITMAP(mscbit, MSC_CNT);
    DECLARE_BITMAP(ledbit, LED_CNT);
    DECLARE_BITMAP(sndbit, SND_CNT);
    DECLARE_BITMAP(ffbit, FF_CNT);
    DECLARE_BITMAP(swbit, SW_CNT);

    unsigned int hint_events_per_packet;

    unsigned int keycodemax;
    unsigned int keycodesize;
    void *keycode;
    int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *old_keycode);
    int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);

    struct ff_device *ff;

    unsigned int repeat_key;
    struct timer_list timer;
    int rep[REP_CNT];

    struct input_mt *mt;
    struct input_absinfo *absinfo;

    DECLARE_BITMAP(key, KEY_CNT);
    DECLARE_BITMAP(led, LED_CNT);
    DECLARE_BITMAP(snd, SND_CNT);
    DECLARE_BITMAP(sw, SW_CNT);

    int (*open)(struct input_dev *dev);
    void (*close)(struct input_dev *dev);
    int (*flush)(struct input_dev *dev, struct file *file);
    int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

    struct input_handle *grab;  // read under RCU

    spinlock_t event_lock;
    struct mutex mutex;
    unsigned int users;
    bool going_away;

    struct device dev;
    struct list_head h_list;
    struct list_head node;

    unsigned int num_vals;
    unsigned int max_vals;
    struct input_value *vals;

    bool devres_managed;
};

#define to_input_dev(d) container_of(d, struct input_dev, dev)

// Flags of an id-table row.
constexpr unsigned long INPUT_DEVICE_ID_MATCH_BUS = 1;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_VENDOR = 2;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_PRODUCT = 4;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_VERSION = 8;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_EVBIT = 0x0010;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_KEYBIT = 0x0020;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_RELBIT = 0x0040;
constexpr unsigned long INPUT_DEVICE_ID_MATCH_ABSBIT = 0x0080;

// One row of a handler's id table; flags 0 and driver_info 0 end it.
struct input_device_id {
    unsigned long flags;
    __u16 bustype;
    __u16 vendor;
    __u16 product;
    __u16 version;
    DECLARE_BITMAP(evbit, EV_CNT);
    DECLARE_BITMAP(keybit, KEY_CNT);
    DECLARE_BITMAP(relbit, REL_CNT);
    DECLARE_BITMAP(absbit, ABS_CNT);
    DECLARE_BITMAP(mscbit, MSC_CNT);
    DECLARE_BITMAP(ledbit, LED_CNT);
    DECLARE_BITMAP(sndbit, SND_CNT);
    DECLARE_BITMAP(ffbit, FF_CNT);
    DECLARE_BITMAP(swbit, SW_CNT);
    unsigned long driver_info;
};

struct input_handler {
    void *private_;  // the handler's own datum
    void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
    void (*events)(struct input_handle *handle, const struct input_value *vals, unsigned int count);
    bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
    bool (*match)(struct input_handler *handler, struct input_dev *dev);
    int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
    void (*disconnect)(struct input_handle *handle);
    void (*start)(struct input_handle *handle);
    bool legacy_minors;
    int minor;
    const char *name;
    const struct input_device_id *id_table;
    struct list_head h_list;
    struct list_head node;
};

struct input_handle {
    void *private_;
    int open;
    const char *name;
    struct input_dev *dev;
    struct input_handler *handler;
    struct list_head d_node;
    struct list_head h_node;
};

extern "C" {
// Device side.
struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(struct input_dev *dev);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat);
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);
void input_reset_device(struct input_dev *dev);

// Handler side.
int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *handle, void *data));
int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

// Force feedback (ff-core.cpp).
int input_ff_create(struct input_dev *dev, unsigned int max_effects);
void input_ff_destroy(struct input_dev *dev);
int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
int input_event_from_user(const char *buffer, struct input_event *event);
int input_event_to_user(char *buffer, const struct input_event *event);
int input_ff_effect_from_user(const char *buffer, size_t size, struct ff_effect *effect);

extern struct class_ input_class;
}

// Force-feedback state of one device.
struct ff_device {
    int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
    int (*erase)(struct input_dev *dev, int effect_id);
    int (*playback)(struct input_dev *dev, int effect_id, int value);
    void (*set_gain)(struct input_dev *dev, u16 gain);
    void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
    void (*destroy)(struct ff_device *ff);
    void *private_;
    DECLARE_BITMAP(ffbit, FF_CNT);
    struct mutex mutex;
    int max_effects;
    struct ff_effect *effects;
    struct file *effect_owners[];
};

// Small helpers for drivers and handlers.
static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_KEY, code, !!value);
}
static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_REL, code, value);
}
static inline void input_report_abs(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_ABS, code, value);
}
static inline void input_sync(struct input_dev *dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }
static inline void *input_get_drvdata(struct input_dev *dev) { return dev_get_drvdata(&dev->dev); }
static inline void input_set_drvdata(struct input_dev *dev, void *data) { dev_set_drvdata(&dev->dev, data); }
static inline struct input_dev *input_get_device(struct input_dev *dev)
{
    return dev ? to_input_dev(get_device(&dev->dev)) : nullptr;
}
static inline void input_put_device(struct input_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}
