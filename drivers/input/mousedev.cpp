// The mouse device: an input handler that turns the events of mice,
// touchpads and tablets into the byte stream of a PS/2 mouse.  Each
// matching device gets /dev/input/mouseN; /dev/input/mice (and the misc
// device psaux) mixes all of them.
//
// Events arrive in the input event path (interrupts off, the device's
// event lock held); each reader's ring and answer buffer are guarded by
// its packet_lock, which readers and writers take with interrupts off.
// The reader list is walked under RCU and changed under client_lock.
// Button bits change atomically because one device's events also change
// the state of "mice".
#include <tovix/bitops.h>
#include <tovix/cdev.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/list.h>
#include <tovix/miscdevice.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/net.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <initializer_list>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/signal.h>

#include "mousedev_proto.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int MOUSEDEV_MINOR_BASE = 32;
constexpr int MOUSEDEV_MINORS = 31;
constexpr int MOUSEDEV_MIX = 63;
constexpr int FRACTION_DENOM = 128;

unsigned int xres = 1024;
unsigned int yres = 768;
unsigned int tap_time = 200;

} // namespace

module_param(xres, uint, 0644);
module_param(yres, uint, 0644);
module_param(tap_time, uint, 0644);

namespace {

struct mousedev {
    int open;
    struct input_handle handle;
    wait_queue_head_t wait;
    struct list_head client_list;
    spinlock_t client_lock;
    struct mutex mutex;
    struct device dev;
    struct cdev cdev;
    bool exist;

    struct list_head mixdev_node;
    bool opened_by_mixdev;

    struct mousedev_hw_data packet;
    unsigned int pkt_count;
    int old_x[4], old_y[4];
    int frac_dx, frac_dy;
    unsigned long touch;

    int (*open_device)(struct mousedev *mousedev);
    void (*close_device)(struct mousedev *mousedev);
};

struct mousedev_client {
    struct fasync_struct *fasync;
    struct mousedev *mousedev;
    struct list_head node;

    struct mousedev_motion packets[MOUSEDEV_PACKET_QUEUE_LEN];
    unsigned int head, tail;
    spinlock_t packet_lock;
    int pos_x, pos_y;

    unsigned char ps2[6];
    unsigned char ready, buffer, bufsiz;
    unsigned char imexseq, impsseq;
    enum mousedev_emul mode;
    unsigned int last_buttons;
};

struct mousedev *mousedev_mix;
LIST_HEAD(mousedev_mix_list);

int fx(struct mousedev *m, unsigned int i) { return m->old_x[(m->pkt_count - i) & 3]; }
int fy(struct mousedev *m, unsigned int i) { return m->old_y[(m->pkt_count - i) & 3]; }

int abs_min(struct input_dev *dev, unsigned int axis) { return dev->absinfo ? dev->absinfo[axis].minimum : 0; }
int abs_max(struct input_dev *dev, unsigned int axis) { return dev->absinfo ? dev->absinfo[axis].maximum : 0; }

void mousedev_touchpad_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
    int size, tmp;

    switch (code) {
    case ABS_X:
        mousedev->old_x[mousedev->pkt_count & 3] = value;
        if (mousedev->touch && mousedev->pkt_count >= 2) {
            size = abs_max(dev, ABS_X) - abs_min(dev, ABS_X);
            if (size == 0)
                size = 256 * 2;
            tmp = ((value - fx(mousedev, 2)) * 256 * FRACTION_DENOM) / size;
            tmp += mousedev->frac_dx;
            mousedev->packet.dx = tmp / FRACTION_DENOM;
            mousedev->frac_dx = tmp - mousedev->packet.dx * FRACTION_DENOM;
        }
        break;
    case ABS_Y:
        mousedev->old_y[mousedev->pkt_count & 3] = value;
        if (mousedev->touch && mousedev->pkt_count >= 2) {
            // The width of X scales both axes, as on a real pad.
            size = abs_max(dev, ABS_X) - abs_min(dev, ABS_X);
            if (size == 0)
                size = 256 * 2;
            tmp = -((value - fy(mousedev, 2)) * 256 * FRACTION_DENOM) / size;
            tmp += mousedev->frac_dy;
            mousedev->packet.dy = tmp / FRACTION_DENOM;
            mousedev->frac_dy = tmp - mousedev->packet.dy * FRACTION_DENOM;
        }
        break;
    }
}

void mousedev_abs_event(struct input_dev *dev, struct mousedev *mousedev, unsigned int code, int value)
{
    int min, max, size;

    switch (code) {
    case ABS_X:
        min = abs_min(dev, ABS_X);
        max = abs_max(dev, ABS_X);
        size = max - min;
        if (size == 0)
            size = xres ? (int)xres : 1;
        value = value < min ? min : value > max ? max : value;
        mousedev->packet.x = (int)(((long long)(value - min) * xres) / size);
        mousedev->packet.abs_event = 1;
        break;
    case ABS_Y:
        min = abs_min(dev, ABS_Y);
        max = abs_max(dev, ABS_Y);
        size = max - min;
        if (size == 0)
            size = yres ? (int)yres : 1;
        value = value < min ? min : value > max ? max : value;
        mousedev->packet.y = (int)yres - (int)(((long long)(value - min) * yres) / size);
        mousedev->packet.abs_event = 1;
        break;
    }
}

void mousedev_rel_event(struct mousedev *mousedev, unsigned int code, int value)
{
    switch (code) {
    case REL_X:
        mousedev->packet.dx += value;
        break;
    case REL_Y:
        mousedev->packet.dy -= value;
        break;
    case REL_WHEEL:
        mousedev->packet.dz -= value;
        break;
    }
}

int mousedev_button_index(unsigned int code)
{
    switch (code) {
    case BTN_0:
    case BTN_LEFT:
    case BTN_TOUCH:
        return 0;
    case BTN_1:
    case BTN_RIGHT:
    case BTN_STYLUS:
        return 1;
    case BTN_2:
    case BTN_MIDDLE:
    case BTN_FORWARD:
    case BTN_STYLUS2:
        return 2;
    case BTN_3:
    case BTN_SIDE:
    case BTN_BACK:
        return 3;
    case BTN_4:
    case BTN_EXTRA:
        return 4;
    }
    return -1;
}

void mousedev_key_event(struct mousedev *mousedev, unsigned int code, int value)
{
    int index = mousedev_button_index(code);
    if (index < 0)
        return;
    if (value) {
        set_bit((unsigned long)index, &mousedev->packet.buttons);
        set_bit((unsigned long)index, &mousedev_mix->packet.buttons);
    } else {
        clear_bit((unsigned long)index, &mousedev->packet.buttons);
        clear_bit((unsigned long)index, &mousedev_mix->packet.buttons);
    }
}

void mousedev_notify_readers(struct mousedev *mousedev, const struct mousedev_hw_data *packet)
{
    bool wake = false;

    rcu_read_lock();
    struct mousedev_client *client;
    list_for_each_entry_rcu(client, &mousedev->client_list, node) {
        spin_lock(&client->packet_lock);
        bool ready = mousedev_queue_motion(client, packet, mousedev->packet.buttons, (int)xres, (int)yres);
        spin_unlock(&client->packet_lock);
        if (ready) {
            kill_fasync(&client->fasync, SIGIO, POLL_IN);
            wake = true;
        }
    }
    rcu_read_unlock();

    if (wake)
        wake_up(&mousedev->wait);
}

void mousedev_touchpad_touch(struct mousedev *mousedev, int value)
{
    if (!value) {
        if (mousedev->touch && time_before(jiffies, mousedev->touch + msecs_to_jiffies(tap_time))) {
            // A short touch is a click: press and release in two packets.
            set_bit(0, &mousedev->packet.buttons);
            set_bit(0, &mousedev_mix->packet.buttons);
            mousedev_notify_readers(mousedev, &mousedev_mix->packet);
            mousedev_notify_readers(mousedev_mix, &mousedev_mix->packet);
            clear_bit(0, &mousedev->packet.buttons);
            clear_bit(0, &mousedev_mix->packet.buttons);
        }
        mousedev->touch = mousedev->pkt_count = 0;
        mousedev->frac_dx = 0;
        mousedev->frac_dy = 0;
    } else if (!mousedev->touch) {
        // A touch starting at tick 0 still counts as touching.
        mousedev->touch = jiffies ? jiffies : 1;
    }
}

void mousedev_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    auto *mousedev = static_cast<struct mousedev *>(handle->private_);
    struct input_dev *dev = handle->dev;

    switch (type) {
    case EV_ABS:
        if (test_bit(BTN_TRIGGER, dev->keybit))
            return;
        if (test_bit(BTN_TOOL_FINGER, dev->keybit))
            mousedev_touchpad_event(dev, mousedev, code, value);
        else
            mousedev_abs_event(dev, mousedev, code, value);
        break;
    case EV_REL:
        mousedev_rel_event(mousedev, code, value);
        break;
    case EV_KEY:
        if (value != 2) {
            if (code == BTN_TOUCH && test_bit(BTN_TOOL_FINGER, dev->keybit))
                mousedev_touchpad_touch(mousedev, value);
            else
                mousedev_key_event(mousedev, code, value);
        }
        break;
    case EV_SYN:
        if (code == SYN_REPORT) {
            if (mousedev->touch) {
                mousedev->pkt_count++;
                // Repeated identical positions are not delivered: carry the
                // last one forward.
                mousedev->old_x[mousedev->pkt_count & 3] = fx(mousedev, 1);
                mousedev->old_y[mousedev->pkt_count & 3] = fy(mousedev, 1);
            }
            mousedev_notify_readers(mousedev, &mousedev->packet);
            mousedev_notify_readers(mousedev_mix, &mousedev->packet);
            mousedev->packet.dx = mousedev->packet.dy = mousedev->packet.dz = 0;
            mousedev->packet.abs_event = 0;
        }
        break;
    }
}

// ---- opening and closing

int mousedev_open_device(struct mousedev *mousedev)
{
    int retval = mutex_lock_interruptible(&mousedev->mutex);
    if (retval)
        return retval;
    if (!mousedev->exist) {
        retval = -ENODEV;
    } else if (!mousedev->open++) {
        retval = input_open_device(&mousedev->handle);
        if (retval)
            mousedev->open--;
    }
    mutex_unlock(&mousedev->mutex);
    return retval;
}

void mousedev_close_device(struct mousedev *mousedev)
{
    mutex_lock(&mousedev->mutex);
    if (mousedev->exist && !--mousedev->open)
        input_close_device(&mousedev->handle);
    mutex_unlock(&mousedev->mutex);
}

// "mice" opens every device that feeds it on its first open; a device
// that fails to open is left out, the open still succeeds.
int mixdev_open_devices(struct mousedev *mixdev)
{
    int error = mutex_lock_interruptible(&mixdev->mutex);
    if (error)
        return error;
    if (!mixdev->open++) {
        struct mousedev *mousedev;
        list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
            if (!mousedev->opened_by_mixdev) {
                if (mousedev_open_device(mousedev))
                    continue;
                mousedev->opened_by_mixdev = true;
            }
        }
    }
    mutex_unlock(&mixdev->mutex);
    return 0;
}

void mixdev_close_devices(struct mousedev *mixdev)
{
    mutex_lock(&mixdev->mutex);
    if (!--mixdev->open) {
        struct mousedev *mousedev;
        list_for_each_entry(mousedev, &mousedev_mix_list, mixdev_node) {
            if (mousedev->opened_by_mixdev) {
                mousedev->opened_by_mixdev = false;
                mousedev_close_device(mousedev);
            }
        }
    }
    mutex_unlock(&mixdev->mutex);
}

void mousedev_attach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
    spin_lock(&mousedev->client_lock);
    list_add_tail_rcu(&client->node, &mousedev->client_list);
    spin_unlock(&mousedev->client_lock);
}

void mousedev_detach_client(struct mousedev *mousedev, struct mousedev_client *client)
{
    spin_lock(&mousedev->client_lock);
    list_del_rcu(&client->node);
    spin_unlock(&mousedev->client_lock);
    synchronize_rcu();
}

int mousedev_open(struct inode *inode, struct file *file)
{
    struct mousedev *mousedev;
    if (imajor(inode) == MISC_MAJOR)
        mousedev = mousedev_mix;
    else
        mousedev = container_of(inode->i_cdev, struct mousedev, cdev);

    auto *client = static_cast<struct mousedev_client *>(kzalloc(sizeof(struct mousedev_client), GFP_KERNEL_CTX));
    if (!client)
        return -ENOMEM;
    spin_lock_init(&client->packet_lock);
    client->pos_x = (int)(xres / 2);
    client->pos_y = (int)(yres / 2);
    client->mousedev = mousedev;
    mousedev_attach_client(mousedev, client);

    int error = mousedev->open_device(mousedev);
    if (error) {
        mousedev_detach_client(mousedev, client);
        kfree(client);
        return error;
    }
    file->private_data = client;
    nonseekable_open(inode, file);
    return 0;
}

int mousedev_fasync(int fd, struct file *file, int on)
{
    auto *client = static_cast<struct mousedev_client *>(file->private_data);
    return fasync_helper(fd, file, on, &client->fasync);
}

int mousedev_release(struct inode *, struct file *file)
{
    auto *client = static_cast<struct mousedev_client *>(file->private_data);
    struct mousedev *mousedev = client->mousedev;
    mousedev_detach_client(mousedev, client);
    kfree(client);
    mousedev->close_device(mousedev);
    return 0;
}

// Sleeps interruptibly on wq until ready(); 0 or the wait's error.
template <typename Ready> int mousedev_wait(wait_queue_head_t *wq, Ready ready)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int ret = 0;
    for (;;) {
        long intr = prepare_to_wait_event(wq, &wait, TASK_INTERRUPTIBLE);
        if (ready())
            break;
        if (intr) {
            ret = (int)intr;
            break;
        }
        schedule();
    }
    finish_wait(wq, &wait);
    return ret;
}

ssize_t mousedev_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<struct mousedev_client *>(file->private_data);

    for (size_t i = 0; i < count; i++) {
        unsigned char c;
        if (copy_from_user(&c, buffer + i, 1))
            return -EFAULT;
        unsigned long flags;
        spin_lock_irqsave(&client->packet_lock, flags);
        mousedev_command(client, c);
        spin_unlock_irqrestore(&client->packet_lock, flags);
    }

    kill_fasync(&client->fasync, SIGIO, POLL_IN);
    wake_up(&client->mousedev->wait);
    return (ssize_t)count;
}

ssize_t mousedev_read(struct file *file, char *buffer, size_t count, loff_t *)
{
    auto *client = static_cast<struct mousedev_client *>(file->private_data);
    struct mousedev *mousedev = client->mousedev;
    unsigned char data[sizeof(client->ps2)];

    auto has_data = [&] { return !READ_ONCE(mousedev->exist) || READ_ONCE(client->ready) || READ_ONCE(client->buffer); };
    if (!client->ready && !client->buffer && mousedev->exist && (file->f_flags & O_NONBLOCK))
        return -EAGAIN;
    int retval = mousedev_wait(&mousedev->wait, has_data);
    if (retval)
        return retval;
    if (!mousedev->exist)
        return -ENODEV;

    unsigned long flags;
    spin_lock_irqsave(&client->packet_lock, flags);
    unsigned int n = mousedev_take(client, data, count > sizeof(data) ? (unsigned int)sizeof(data) : (unsigned int)count);
    spin_unlock_irqrestore(&client->packet_lock, flags);

    if (copy_to_user(buffer, data, n))
        return -EFAULT;
    return (ssize_t)n;
}

unsigned int mousedev_poll(struct file *file, poll_table *wait)
{
    auto *client = static_cast<struct mousedev_client *>(file->private_data);
    struct mousedev *mousedev = client->mousedev;

    poll_wait(file, &mousedev->wait, wait);
    unsigned int mask = mousedev->exist ? POLLOUT | POLLWRNORM : POLLHUP | POLLERR;
    if (client->ready || client->buffer)
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

constinit const struct file_operations mousedev_fops = {
    .llseek = no_llseek,
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .fasync = mousedev_fasync,
};

// ---- creating and destroying

void mousedev_free(struct device *dev)
{
    struct mousedev *mousedev = container_of(dev, struct mousedev, dev);
    input_put_device(mousedev->handle.dev);
    kfree(mousedev);
}

void mousedev_mark_dead(struct mousedev *mousedev)
{
    mutex_lock(&mousedev->mutex);
    mousedev->exist = false;
    mutex_unlock(&mousedev->mutex);
}

void mousedev_hangup(struct mousedev *mousedev)
{
    spin_lock(&mousedev->client_lock);
    struct mousedev_client *client;
    list_for_each_entry(client, &mousedev->client_list, node)
        kill_fasync(&client->fasync, SIGIO, POLL_HUP);
    spin_unlock(&mousedev->client_lock);
    wake_up(&mousedev->wait);
}

void mousedev_cleanup(struct mousedev *mousedev)
{
    struct input_handle *handle = &mousedev->handle;
    mousedev_mark_dead(mousedev);
    mousedev_hangup(mousedev);
    cdev_del(&mousedev->cdev);
    // A device still open was opened by readers or by "mice".
    if (mousedev->open)
        input_close_device(handle);
}

int mousedev_reserve_minor(bool mixdev)
{
    int minor;
    if (mixdev) {
        minor = input_get_new_minor(MOUSEDEV_MIX, 1, false);
        if (minor < 0)
            pr_err("mousedev: failed to reserve mixdev minor: %d\n", minor);
    } else {
        minor = input_get_new_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
        if (minor < 0)
            pr_err("mousedev: failed to reserve new minor: %d\n", minor);
    }
    return minor;
}

struct mousedev *mousedev_create(struct input_dev *dev, struct input_handler *handler, bool mixdev)
{
    int minor = mousedev_reserve_minor(mixdev);
    if (minor < 0)
        return static_cast<struct mousedev *>(ERR_PTR(minor));

    auto *mousedev = static_cast<struct mousedev *>(kzalloc(sizeof(struct mousedev), GFP_KERNEL_CTX));
    if (!mousedev) {
        input_free_minor((unsigned int)minor);
        return static_cast<struct mousedev *>(ERR_PTR(-ENOMEM));
    }

    INIT_LIST_HEAD(&mousedev->client_list);
    INIT_LIST_HEAD(&mousedev->mixdev_node);
    spin_lock_init(&mousedev->client_lock);
    mutex_init(&mousedev->mutex);
    init_waitqueue_head(&mousedev->wait);

    if (mixdev) {
        dev_set_name(&mousedev->dev, "mice");
        mousedev->open_device = mixdev_open_devices;
        mousedev->close_device = mixdev_close_devices;
    } else {
        int dev_no = minor;
        if (dev_no < MOUSEDEV_MINOR_BASE + MOUSEDEV_MINORS)
            dev_no -= MOUSEDEV_MINOR_BASE;
        dev_set_name(&mousedev->dev, "mouse%d", dev_no);
        mousedev->open_device = mousedev_open_device;
        mousedev->close_device = mousedev_close_device;
    }
    mousedev->exist = true;
    mousedev->handle.dev = input_get_device(dev);
    mousedev->handle.name = dev_name(&mousedev->dev);
    mousedev->handle.handler = handler;
    mousedev->handle.private_ = mousedev;

    mousedev->dev.class_ = &input_class;
    if (dev)
        mousedev->dev.parent = &dev->dev;
    mousedev->dev.devt = MKDEV(INPUT_MAJOR, (unsigned int)minor);
    mousedev->dev.release = mousedev_free;
    device_initialize(&mousedev->dev);

    int error;
    if (!mixdev) {
        error = input_register_handle(&mousedev->handle);
        if (error)
            goto err_free;
    }

    cdev_init(&mousedev->cdev, &mousedev_fops);
    error = cdev_add(&mousedev->cdev, mousedev->dev.devt, 1);
    if (error)
        goto err_unregister;
    error = device_add(&mousedev->dev);
    if (error)
        goto err_cleanup;
    return mousedev;

err_cleanup:
    mousedev_cleanup(mousedev);
err_unregister:
    if (!mixdev)
        input_unregister_handle(&mousedev->handle);
err_free:
    put_device(&mousedev->dev);
    input_free_minor((unsigned int)minor);
    return static_cast<struct mousedev *>(ERR_PTR(error));
}

void mousedev_destroy(struct mousedev *mousedev)
{
    unsigned int minor = MINOR(mousedev->dev.devt);
    device_del(&mousedev->dev);
    mousedev_cleanup(mousedev);
    input_free_minor(minor);
    if (mousedev != mousedev_mix)
        input_unregister_handle(&mousedev->handle);
    put_device(&mousedev->dev);
}

int mixdev_add_device(struct mousedev *mousedev)
{
    int retval = mutex_lock_interruptible(&mousedev_mix->mutex);
    if (retval)
        return retval;
    if (mousedev_mix->open) {
        retval = mousedev_open_device(mousedev);
        if (retval)
            goto out;
        mousedev->opened_by_mixdev = true;
    }
    get_device(&mousedev->dev);
    list_add_tail(&mousedev->mixdev_node, &mousedev_mix_list);
out:
    mutex_unlock(&mousedev_mix->mutex);
    return retval;
}

void mixdev_remove_device(struct mousedev *mousedev)
{
    mutex_lock(&mousedev_mix->mutex);
    if (mousedev->opened_by_mixdev) {
        mousedev->opened_by_mixdev = false;
        mousedev_close_device(mousedev);
    }
    list_del_init(&mousedev->mixdev_node);
    mutex_unlock(&mousedev_mix->mutex);
    put_device(&mousedev->dev);
}

int mousedev_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    struct mousedev *mousedev = mousedev_create(dev, handler, false);
    if (IS_ERR(mousedev))
        return (int)PTR_ERR(mousedev);
    int error = mixdev_add_device(mousedev);
    if (error) {
        mousedev_destroy(mousedev);
        return error;
    }
    return 0;
}

void mousedev_disconnect(struct input_handle *handle)
{
    auto *mousedev = static_cast<struct mousedev *>(handle->private_);
    mixdev_remove_device(mousedev);
    mousedev_destroy(mousedev);
}

constexpr struct input_device_id mousedev_row(unsigned long flags_bits, std::initializer_list<unsigned int> ev,
                                              std::initializer_list<unsigned int> keys,
                                              std::initializer_list<unsigned int> rels,
                                              std::initializer_list<unsigned int> abss)
{
    struct input_device_id id{};
    id.flags = flags_bits;
    for (unsigned int e : ev)
        id.evbit[BIT_WORD(e)] |= BIT_MASK(e);
    for (unsigned int k : keys)
        id.keybit[BIT_WORD(k)] |= BIT_MASK(k);
    for (unsigned int r : rels)
        id.relbit[BIT_WORD(r)] |= BIT_MASK(r);
    for (unsigned int a : abss)
        id.absbit[BIT_WORD(a)] |= BIT_MASK(a);
    return id;
}

constexpr unsigned long EV_KEY_REL =
    INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_RELBIT;
constexpr unsigned long EV_KEY_ABS =
    INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT | INPUT_DEVICE_ID_MATCH_ABSBIT;

constinit const struct input_device_id mousedev_ids[] = {
    // mice
    mousedev_row(EV_KEY_REL, {EV_KEY, EV_REL}, {BTN_LEFT}, {REL_X, REL_Y}, {}),
    // wheel-only devices
    mousedev_row(INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_RELBIT, {EV_KEY, EV_REL}, {}, {REL_WHEEL}, {}),
    // tablets and touchscreens
    mousedev_row(EV_KEY_ABS, {EV_KEY, EV_ABS}, {BTN_TOUCH}, {}, {ABS_X, ABS_Y}),
    // touchpads
    mousedev_row(EV_KEY_ABS, {EV_KEY, EV_ABS}, {BTN_TOOL_FINGER}, {}, {ABS_X, ABS_Y, ABS_PRESSURE, ABS_TOOL_WIDTH}),
    // absolute mice
    mousedev_row(EV_KEY_ABS, {EV_KEY, EV_ABS}, {BTN_LEFT}, {}, {ABS_X, ABS_Y}),
    {},
};

struct input_handler mousedev_handler = {
    .private_ = nullptr,
    .event = mousedev_event,
    .events = nullptr,
    .filter = nullptr,
    .match = nullptr,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .start = nullptr,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
};

struct miscdevice psaux_mouse = {
    .minor = PSMOUSE_MINOR,
    .name = "psaux",
    .fops = &mousedev_fops,
};

__init int mousedev_init(void)
{
    mousedev_mix = mousedev_create(nullptr, &mousedev_handler, true);
    if (IS_ERR(mousedev_mix)) {
        int err = (int)PTR_ERR(mousedev_mix);
        mousedev_mix = nullptr;
        return err;
    }

    int error = input_register_handler(&mousedev_handler);
    if (error) {
        mousedev_destroy(mousedev_mix);
        mousedev_mix = nullptr;
        return error;
    }

    error = misc_register(&psaux_mouse);
    if (error)
        pr_warn("mousedev: could not register psaux device, error: %d\n", error);

    pr_info("mousedev: PS/2 mouse device common for all mice\n");
    return 0;
}
device_initcall(mousedev_init);

} // namespace
