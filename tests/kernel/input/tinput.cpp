// tinput: test input devices with chosen capabilities.  Suites create
// them and inject events directly; user tests drive three devices through
// the debugfs files tinput/mouse (buttons 272-274, X, Y, wheel),
// tinput/tablet (touch 330, absolute X and Y 0-1000) and tinput/touchpad
// (touch, finger 325, left button, absolute X, Y, pressure and width):
//   "add"            register the device
//   "del"            unregister it
//   "rel DX DY"      relative motion and a synchronisation
//   "abs X Y"        absolute X and Y and a synchronisation
//   "wheel N"        wheel motion and a synchronisation
//   "key CODE VALUE" a key or button and a synchronisation
//   "tap"            touch 1 and 0, each with a synchronisation
// Writes answer -ENODEV without the device, -EINVAL for anything else.
#include "tinput.h"

#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Under the device's event lock: records what the core forwards.
int tinput_dev_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    auto *t = static_cast<struct tinput *>(input_get_drvdata(dev));
    if (t->nout < TINPUT_OUT_MAX)
        t->out[t->nout++] = {type, code, value};
    return 0;
}

int tinput_dev_open(struct input_dev *dev)
{
    static_cast<struct tinput *>(input_get_drvdata(dev))->opens++;
    return 0;
}

void tinput_dev_close(struct input_dev *dev) { static_cast<struct tinput *>(input_get_drvdata(dev))->closes++; }

template <unsigned int N> void set_list(struct input_dev *dev, unsigned int type, const int (&codes)[N])
{
    for (unsigned int i = 0; i < N && codes[i] >= 0; i++)
        input_set_capability(dev, type, (unsigned int)codes[i]);
}

} // namespace

struct tinput_caps tinput_caps_empty(void)
{
    struct tinput_caps c = {};
    for (int &k : c.keys)
        k = -1;
    for (int &k : c.rels)
        k = -1;
    for (int &k : c.abs)
        k = -1;
    for (int &k : c.leds)
        k = -1;
    for (int &k : c.snds)
        k = -1;
    for (int &k : c.mscs)
        k = -1;
    return c;
}

struct tinput *tinput_create(const struct tinput_caps *caps)
{
    auto *t = static_cast<struct tinput *>(kzalloc(sizeof(struct tinput), GFP_KERNEL_CTX));
    if (!t)
        return nullptr;
    struct input_dev *dev = input_allocate_device();
    if (!dev) {
        kfree(t);
        return nullptr;
    }
    t->dev = dev;
    dev->name = caps->name ? caps->name : "tinput";
    dev->phys = "tinput/input0";
    dev->id = caps->id;
    dev->event = tinput_dev_event;
    dev->open = tinput_dev_open;
    dev->close = tinput_dev_close;
    dev->hint_events_per_packet = caps->hint_events_per_packet;
    input_set_drvdata(dev, t);

    set_list(dev, EV_KEY, caps->keys);
    set_list(dev, EV_REL, caps->rels);
    for (unsigned int i = 0; i < 8 && caps->abs[i] >= 0; i++)
        input_set_abs_params(dev, (unsigned int)caps->abs[i], 0, caps->abs_max, caps->abs_fuzz, 0);
    set_list(dev, EV_LED, caps->leds);
    set_list(dev, EV_SND, caps->snds);
    set_list(dev, EV_MSC, caps->mscs);
    if (caps->rep)
        __set_bit(EV_REP, dev->evbit);
    dev->rep[REP_DELAY] = caps->rep_delay;
    dev->rep[REP_PERIOD] = caps->rep_period;

    if (!caps->no_register && input_register_device(dev)) {
        input_free_device(dev);
        kfree(t);
        return nullptr;
    }
    return t;
}

void tinput_destroy(struct tinput *t)
{
    if (!t)
        return;
    if (t->dev->vals)  // registered
        input_unregister_device(t->dev);
    else
        input_free_device(t->dev);
    kfree(t);
}

void tinput_event(struct tinput *t, unsigned int type, unsigned int code, int value)
{
    input_event(t->dev, type, code, value);
}

void tinput_key(struct tinput *t, unsigned int code, int down)
{
    input_event(t->dev, EV_KEY, code, down);
    input_sync(t->dev);
}

void tinput_rel(struct tinput *t, int dx, int dy)
{
    if (dx)
        input_event(t->dev, EV_REL, REL_X, dx);
    if (dy)
        input_event(t->dev, EV_REL, REL_Y, dy);
    input_sync(t->dev);
}

struct tinput *tinput_create_mouse(void)
{
    struct tinput_caps c = tinput_caps_empty();
    c.name = "tinput mouse";
    c.id = {BUS_VIRTUAL, 0x7e57, 0x0002, 1};
    c.keys[0] = BTN_LEFT;
    c.keys[1] = BTN_RIGHT;
    c.keys[2] = BTN_MIDDLE;
    c.rels[0] = REL_X;
    c.rels[1] = REL_Y;
    c.rels[2] = REL_WHEEL;
    return tinput_create(&c);
}

struct tinput *tinput_create_keyboard(void)
{
    struct tinput *t;
    struct tinput_caps c = tinput_caps_empty();
    c.name = "tinput keyboard";
    c.id = {BUS_VIRTUAL, 0x7e57, 0x0001, 1};
    c.no_register = true;
    c.leds[0] = LED_NUML;
    c.leds[1] = LED_CAPSL;
    c.leds[2] = LED_SCROLLL;
    c.snds[0] = SND_BELL;
    c.snds[1] = SND_TONE;
    c.mscs[0] = MSC_SCAN;
    c.rep = true;
    t = tinput_create(&c);
    if (!t)
        return nullptr;
    for (unsigned int k = 1; k < 128; k++)
        input_set_capability(t->dev, EV_KEY, k);
    if (input_register_device(t->dev)) {
        input_free_device(t->dev);
        kfree(t);
        return nullptr;
    }
    return t;
}

// ---- the debugfs devices for user tests

namespace {

struct tinput *create_tablet(void)
{
    struct tinput_caps c = tinput_caps_empty();
    c.name = "tinput tablet";
    c.id = {BUS_VIRTUAL, 0x7e57, 0x0003, 1};
    c.keys[0] = BTN_TOUCH;
    c.abs[0] = ABS_X;
    c.abs[1] = ABS_Y;
    c.abs_max = 1000;
    return tinput_create(&c);
}

struct tinput *create_touchpad(void)
{
    struct tinput_caps c = tinput_caps_empty();
    c.name = "tinput touchpad";
    c.id = {BUS_VIRTUAL, 0x7e57, 0x0004, 1};
    c.keys[0] = BTN_TOUCH;
    c.keys[1] = BTN_TOOL_FINGER;
    c.keys[2] = BTN_LEFT;
    c.abs[0] = ABS_X;
    c.abs[1] = ABS_Y;
    c.abs[2] = ABS_PRESSURE;
    c.abs[3] = ABS_TOOL_WIDTH;
    c.abs_max = 1000;
    return tinput_create(&c);
}

struct dbg_device {
    const char *file;
    struct tinput *(*create)(void);
    struct tinput *t;
};

DEFINE_MUTEX(dbg_mutex);
struct dbg_device dbg_devices[] = {
    {"mouse", tinput_create_mouse, nullptr},
    {"tablet", create_tablet, nullptr},
    {"touchpad", create_touchpad, nullptr},
};

ssize_t dbg_write(struct file *file, const char *ubuf, size_t count, loff_t *)
{
    auto *d = static_cast<struct dbg_device *>(file->f_inode->i_private);
    char buf[64];
    if (count == 0 || count >= sizeof(buf))
        return -EINVAL;
    if (copy_from_user(buf, ubuf, count))
        return -EFAULT;
    buf[count] = 0;

    int a = 0, b = 0;
    mutex_lock(&dbg_mutex);
    ssize_t ret = (ssize_t)count;
    struct tinput *t = d->t;
    if (!strncmp(buf, "add", 3)) {
        if (t)
            ret = -EBUSY;
        else if (!(d->t = d->create()))
            ret = -ENOMEM;
    } else if (!strncmp(buf, "del", 3)) {
        if (!t)
            ret = -ENODEV;
        tinput_destroy(t);
        d->t = nullptr;
    } else if (!t) {
        ret = -ENODEV;
    } else if (sscanf(buf, "rel %d %d", &a, &b) == 2) {
        tinput_rel(t, a, b);
    } else if (sscanf(buf, "abs %d %d", &a, &b) == 2) {
        input_event(t->dev, EV_ABS, ABS_X, a);
        input_event(t->dev, EV_ABS, ABS_Y, b);
        input_sync(t->dev);
    } else if (sscanf(buf, "wheel %d", &a) == 1) {
        input_event(t->dev, EV_REL, REL_WHEEL, a);
        input_sync(t->dev);
    } else if (sscanf(buf, "key %d %d", &a, &b) == 2 && a >= 0) {
        tinput_key(t, (unsigned int)a, b);
    } else if (!strncmp(buf, "tap", 3)) {
        // A touch and its end in one call: far shorter than any tap time.
        tinput_key(t, BTN_TOUCH, 1);
        tinput_key(t, BTN_TOUCH, 0);
    } else {
        ret = -EINVAL;
    }
    mutex_unlock(&dbg_mutex);
    return ret;
}

constinit const struct file_operations dbg_fops = {
    .write = dbg_write,
};

__init int tinput_debugfs_init(void)
{
    struct dentry *dir = debugfs_create_dir("tinput", nullptr);
    if (IS_ERR_OR_NULL(dir))
        return 0;
    for (auto &d : dbg_devices)
        debugfs_create_file(d.file, 0200, dir, &d, &dbg_fops);
    return 0;
}
late_initcall(tinput_debugfs_init);

} // namespace
