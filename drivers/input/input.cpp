// The input core: device and handler registries, the event path, software
// autorepeat, keymap access, minors of major 13, /proc/bus/input and the
// class "input".
//
// The event path (input_event down to the handlers) runs under the
// device's event_lock with interrupts disabled and never allocates: the
// batch array is sized at registration from the device's capabilities.
// Handles are walked under RCU; everything that unlinks a handle, closes
// its last open or releases a grab waits for a grace period, so no event
// reaches a handle after those calls return.
#include <tovix/atomic.h>
#include <tovix/bitmap.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/input_mt.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/idr.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
// Guards both lists and every connect and disconnect.
DEFINE_MUTEX(input_mutex);
DEFINE_IDA(input_ida);
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
// Bumped on every change of either list; /proc pollers compare it.
int input_devices_state;
atomic_t input_no = ATOMIC_INIT(0);

constexpr unsigned int INPUT_IGNORE_EVENT = 0;
constexpr unsigned int INPUT_PASS_TO_HANDLERS = 1;
constexpr unsigned int INPUT_PASS_TO_DEVICE = 2;
constexpr unsigned int INPUT_SLOT = 4;
constexpr unsigned int INPUT_FLUSH = 8;
constexpr unsigned int INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE;

class irqsave_lock {
public:
    explicit irqsave_lock(spinlock_t &l) : lock_(l) { spin_lock_irqsave(&lock_, flags_); }
    ~irqsave_lock() { spin_unlock_irqrestore(&lock_, flags_); }
    irqsave_lock(const irqsave_lock &) = delete;
    irqsave_lock &operator=(const irqsave_lock &) = delete;

private:
    spinlock_t &lock_;
    unsigned long flags_ = 0;
};

class mutex_hold {
public:
    explicit mutex_hold(struct mutex &m) : m_(m) { mutex_lock(&m_); }
    ~mutex_hold() { mutex_unlock(&m_); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;

private:
    struct mutex &m_;
};

void input_wakeup_procfs_readers(void)
{
    input_devices_state++;
    wake_up(&input_devices_poll_wait);
}

bool is_event_supported(unsigned int code, const bitmap_word *bm, unsigned int max)
{
    return code <= max && test_bit(code, bm);
}

int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
    if (fuzz) {
        if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
            return old_val;
        if (value > old_val - fuzz && value < old_val + fuzz)
            return (old_val * 3 + value) / 4;
        if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
            return (old_val + value) / 2;
    }
    return value;
}

// ---- autorepeat

void input_start_autorepeat(struct input_dev *dev, unsigned int code)
{
    if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.function) {
        dev->repeat_key = code;
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]));
    }
}

void input_stop_autorepeat(struct input_dev *dev) { del_timer(&dev->timer); }

// ---- delivery

// Runs the handle's filter over the frame, compacting it in place, then
// hands what is left to the handler.  Returns the events left.
unsigned int input_to_handler(struct input_handle *handle, struct input_value *vals, unsigned int count)
{
    struct input_handler *handler = handle->handler;
    struct input_value *end = vals;

    if (handler->filter) {
        for (unsigned int i = 0; i < count; i++) {
            struct input_value *v = &vals[i];
            if (handler->filter(handle, v->type, v->code, v->value))
                continue;
            if (end != v)
                *end = *v;
            end++;
        }
        count = (unsigned int)(end - vals);
    }
    if (!count)
        return 0;

    if (handler->events)
        handler->events(handle, vals, count);
    else if (handler->event)
        for (unsigned int i = 0; i < count; i++)
            handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
    return count;
}

// Called with the event lock held and interrupts disabled.
void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count)
{
    if (!count)
        return;

    rcu_read_lock();
    struct input_handle *handle = rcu_dereference(dev->grab);
    if (handle) {
        count = input_to_handler(handle, vals, count);
    } else {
        list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
            if (handle->open) {
                count = input_to_handler(handle, vals, count);
                if (!count)
                    break;
            }
        }
    }
    rcu_read_unlock();

    if (!count)
        return;
    add_input_randomness(vals->type, vals->code, (unsigned int)vals->value);

    // A frame can carry several key events; the last press or release wins.
    if (test_bit(EV_REP, dev->evbit) && test_bit(EV_KEY, dev->evbit)) {
        for (unsigned int i = 0; i < count; i++) {
            if (vals[i].type == EV_KEY && vals[i].value != 2) {
                if (vals[i].value)
                    input_start_autorepeat(dev, vals[i].code);
                else
                    input_stop_autorepeat(dev);
            }
        }
    }
}

void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    struct input_value vals[] = {{(u16)type, (u16)code, value}};
    input_pass_values(dev, vals, 1);
}

void input_repeat_key(unsigned long data)
{
    auto *dev = reinterpret_cast<struct input_dev *>(data);
    irqsave_lock guard(dev->event_lock);

    if (test_bit(dev->repeat_key, dev->key) && is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
        struct input_value vals[] = {
            {(u16)EV_KEY, (u16)dev->repeat_key, 2},
            {(u16)EV_SYN, (u16)SYN_REPORT, 1},
        };
        input_pass_values(dev, vals, 2);
        if (dev->rep[REP_PERIOD])
            mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_PERIOD]));
    }
}

// ---- the disposition step

unsigned int input_handle_abs_event(struct input_dev *dev, unsigned int code, int *pval)
{
    struct input_mt *mt = dev->mt;

    if (code == ABS_MT_SLOT) {
        if (mt && *pval >= 0 && *pval < mt->num_slots)
            mt->slot = *pval;
        return INPUT_IGNORE_EVENT;
    }

    bool is_mt = input_is_mt_value((int)code);
    int *pold;
    if (!is_mt)
        pold = &dev->absinfo[code].value;
    else if (mt)
        pold = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
    else
        return INPUT_PASS_TO_HANDLERS;

    *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo[code].fuzz);
    if (*pold == *pval)
        return INPUT_IGNORE_EVENT;
    *pold = *pval;

    if (is_mt && mt && mt->slot != dev->absinfo[ABS_MT_SLOT].value) {
        dev->absinfo[ABS_MT_SLOT].value = mt->slot;
        return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
    }
    return INPUT_PASS_TO_HANDLERS;
}

unsigned int input_get_disposition(struct input_dev *dev, unsigned int type, unsigned int code, int *pval)
{
    int value = *pval;

    switch (type) {
    case EV_SYN:
        switch (code) {
        case SYN_REPORT:
            return INPUT_PASS_TO_HANDLERS | INPUT_FLUSH;
        case SYN_CONFIG:
            return INPUT_PASS_TO_ALL;
        case SYN_MT_REPORT:
            return INPUT_PASS_TO_HANDLERS;
        }
        return INPUT_IGNORE_EVENT;

    case EV_KEY:
        if (is_event_supported(code, dev->keybit, KEY_MAX)) {
            if (value == 2)
                return INPUT_PASS_TO_HANDLERS;
            if (!!test_bit(code, dev->key) != !!value) {
                __change_bit(code, dev->key);
                return INPUT_PASS_TO_HANDLERS;
            }
        }
        return INPUT_IGNORE_EVENT;

    case EV_SW:
        if (is_event_supported(code, dev->swbit, SW_MAX) && !!test_bit(code, dev->sw) != !!value) {
            __change_bit(code, dev->sw);
            return INPUT_PASS_TO_HANDLERS;
        }
        return INPUT_IGNORE_EVENT;

    case EV_ABS:
        if (is_event_supported(code, dev->absbit, ABS_MAX) && dev->absinfo)
            return input_handle_abs_event(dev, code, pval);
        return INPUT_IGNORE_EVENT;

    case EV_REL:
        if (is_event_supported(code, dev->relbit, REL_MAX) && value)
            return INPUT_PASS_TO_HANDLERS;
        return INPUT_IGNORE_EVENT;

    case EV_MSC:
        if (is_event_supported(code, dev->mscbit, MSC_MAX))
            return INPUT_PASS_TO_ALL;
        return INPUT_IGNORE_EVENT;

    case EV_LED:
        if (is_event_supported(code, dev->ledbit, LED_MAX) && !!test_bit(code, dev->led) != !!value) {
            __change_bit(code, dev->led);
            return INPUT_PASS_TO_ALL;
        }
        return INPUT_IGNORE_EVENT;

    case EV_SND:
        if (is_event_supported(code, dev->sndbit, SND_MAX)) {
            if (!!test_bit(code, dev->snd) != !!value)
                __change_bit(code, dev->snd);
            return INPUT_PASS_TO_ALL;
        }
        return INPUT_IGNORE_EVENT;

    case EV_REP:
        if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
            dev->rep[code] = value;
            return INPUT_PASS_TO_ALL;
        }
        return INPUT_IGNORE_EVENT;

    case EV_FF:
        if (value >= 0)
            return INPUT_PASS_TO_ALL;
        return INPUT_IGNORE_EVENT;

    case EV_PWR:
        return INPUT_PASS_TO_ALL;
    }
    return INPUT_IGNORE_EVENT;
}

// Called with the event lock held and interrupts disabled.
void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    unsigned int disposition = input_get_disposition(dev, type, code, &value);

    if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
        dev->event(dev, type, code, value);

    if (!dev->vals)
        return;

    if (disposition & INPUT_PASS_TO_HANDLERS) {
        if (disposition & INPUT_SLOT) {
            struct input_value *v = &dev->vals[dev->num_vals++];
            v->type = (u16)EV_ABS;
            v->code = (u16)ABS_MT_SLOT;
            v->value = dev->mt->slot;
        }
        struct input_value *v = &dev->vals[dev->num_vals++];
        v->type = (u16)type;
        v->code = (u16)code;
        v->value = value;
    }

    if (disposition & INPUT_FLUSH) {
        if (dev->num_vals >= 2)
            input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        struct input_value *v = &dev->vals[dev->num_vals++];
        v->type = (u16)EV_SYN;
        v->code = (u16)SYN_REPORT;
        v->value = 1;
        input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

// Called with the event lock held and interrupts disabled.
void input_dev_release_keys(struct input_dev *dev)
{
    if (!test_bit(EV_KEY, dev->evbit))
        return;
    for (unsigned int code = 0; code <= KEY_MAX; code++)
        if (is_event_supported(code, dev->keybit, KEY_MAX) && __test_and_clear_bit(code, dev->key))
            input_pass_event(dev, EV_KEY, code, 0);
    input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
}

// Re-sends (or turns off) LEDs, sounds and the repeat rate at the driver.
void input_dev_toggle(struct input_dev *dev, bool activate)
{
    if (!dev->event)
        return;
    if (test_bit(EV_LED, dev->evbit)) {
        for (unsigned int i = 0; i < LED_MAX; i++) {
            if (!test_bit(i, dev->ledbit))
                continue;
            bool lit = test_bit(i, dev->led);
            if (lit || activate)
                dev->event(dev, EV_LED, i, activate ? lit : 0);
        }
    }
    if (test_bit(EV_SND, dev->evbit)) {
        for (unsigned int i = 0; i < SND_MAX; i++) {
            if (!test_bit(i, dev->sndbit))
                continue;
            bool on = test_bit(i, dev->snd);
            if (on || activate)
                dev->event(dev, EV_SND, i, activate ? on : 0);
        }
    }
    if (activate && test_bit(EV_REP, dev->evbit)) {
        dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
        dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
    }
}

// ---- default keymap access

unsigned int input_fetch_keycode(struct input_dev *dev, unsigned int index)
{
    switch (dev->keycodesize) {
    case 1:
        return static_cast<u8 *>(dev->keycode)[index];
    case 2:
        return static_cast<u16 *>(dev->keycode)[index];
    default:
        return static_cast<u32 *>(dev->keycode)[index];
    }
}

int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
    unsigned int index;

    if (!dev->keycodesize)
        return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, &index);
        if (error)
            return error;
    }
    if (index >= dev->keycodemax)
        return -EINVAL;

    ke->keycode = input_fetch_keycode(dev, index);
    ke->index = (u16)index;
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *old_keycode)
{
    unsigned int index;

    if (!dev->keycodesize)
        return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, &index);
        if (error)
            return error;
    }
    if (index >= dev->keycodemax)
        return -EINVAL;
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
        return -EINVAL;

    switch (dev->keycodesize) {
    case 1: {
        u8 *k = static_cast<u8 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = (u8)ke->keycode;
        break;
    }
    case 2: {
        u16 *k = static_cast<u16 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = (u16)ke->keycode;
        break;
    }
    default: {
        u32 *k = static_cast<u32 *>(dev->keycode);
        *old_keycode = k[index];
        k[index] = ke->keycode;
        break;
    }
    }

    if (*old_keycode <= KEY_MAX) {
        __clear_bit(*old_keycode, dev->keybit);
        for (unsigned int i = 0; i < dev->keycodemax; i++) {
            if (input_fetch_keycode(dev, i) == *old_keycode) {
                __set_bit(*old_keycode, dev->keybit);
                break;
            }
        }
    }
    if (ke->keycode <= KEY_MAX)
        __set_bit(ke->keycode, dev->keybit);
    return 0;
}

// ---- matching and attaching

bool bitmap_subset_words(const bitmap_word *sub, const bitmap_word *set, unsigned int max)
{
    // Codes 0..max-1 are compared; the highest code of each range is not.
    for (unsigned int i = 0; i < max; i++)
        if (test_bit(i, sub) && !test_bit(i, set))
            return false;
    return true;
}

const struct input_device_id *input_match_device(struct input_handler *handler, struct input_dev *dev)
{
    for (const struct input_device_id *id = handler->id_table; id->flags || id->driver_info; id++) {
        if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
            continue;
        if (!bitmap_subset_words(id->evbit, dev->evbit, EV_MAX) ||
            !bitmap_subset_words(id->keybit, dev->keybit, KEY_MAX) ||
            !bitmap_subset_words(id->relbit, dev->relbit, REL_MAX) ||
            !bitmap_subset_words(id->absbit, dev->absbit, ABS_MAX) ||
            !bitmap_subset_words(id->mscbit, dev->mscbit, MSC_MAX) ||
            !bitmap_subset_words(id->ledbit, dev->ledbit, LED_MAX) ||
            !bitmap_subset_words(id->sndbit, dev->sndbit, SND_MAX) ||
            !bitmap_subset_words(id->ffbit, dev->ffbit, FF_MAX) ||
            !bitmap_subset_words(id->swbit, dev->swbit, SW_MAX))
            continue;
        if (!handler->match || handler->match(handler, dev))
            return id;
    }
    return nullptr;
}

// Caller holds input_mutex.
int input_attach_handler(struct input_dev *dev, struct input_handler *handler)
{
    const struct input_device_id *id = input_match_device(handler, dev);
    if (!id)
        return -ENODEV;
    int error = handler->connect(handler, dev, id);
    if (error && error != -ENODEV)
        pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
               kobject_name(&dev->dev.kobj), error);
    return error;
}

// ---- text forms

// Prints a bitmap of max+1 bits as 32-bit words, most significant first,
// leading zero words skipped, "0" when empty.  Returns the length.
int input_print_bitmap(char *buf, int buf_size, const bitmap_word *bitmap, unsigned int max, bool add_cr)
{
    int len = 0;
    bool skip_empty = true;

    for (int i = (int)BITS_TO_LONGS(max + 1) - 1; i >= 0; i--) {
        if (skip_empty && !bitmap[i])
            continue;
        skip_empty = false;
        len += scnprintf(buf + len, (size_t)(buf_size - len > 0 ? buf_size - len : 0), "%lx%s",
                         (unsigned long)bitmap[i], i > 0 ? " " : "");
    }
    if (len == 0)
        len = scnprintf(buf, (size_t)buf_size, "%d", 0);
    if (add_cr)
        len += scnprintf(buf + len, (size_t)(buf_size - len > 0 ? buf_size - len : 0), "\n");
    return len;
}

int input_print_modalias_bits(char *buf, int size, char name, const bitmap_word *bm, unsigned int min_bit,
                              unsigned int max_bit)
{
    int len = 0;
    len += scnprintf(buf + len, (size_t)(size > len ? size - len : 0), "%c", name);
    for (unsigned int i = min_bit; i < max_bit; i++)
        if (test_bit(i, bm))
            len += scnprintf(buf + len, (size_t)(size > len ? size - len : 0), "%X,", i);
    return len;
}

int input_print_modalias(char *buf, int size, struct input_dev *id, bool add_cr)
{
    int len = scnprintf(buf, (size_t)size, "input:b%04Xv%04Xp%04Xe%04X-", id->id.bustype, id->id.vendor,
                        id->id.product, id->id.version);
    auto rest = [&] { return size > len ? size - len : 0; };
    len += input_print_modalias_bits(buf + len, rest(), 'e', id->evbit, 0, EV_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'k', id->keybit, 113, KEY_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'r', id->relbit, 0, REL_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'a', id->absbit, 0, ABS_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'm', id->mscbit, 0, MSC_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'l', id->ledbit, 0, LED_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 's', id->sndbit, 0, SND_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'f', id->ffbit, 0, FF_MAX);
    len += input_print_modalias_bits(buf + len, rest(), 'w', id->swbit, 0, SW_MAX);
    if (add_cr)
        len += scnprintf(buf + len, (size_t)rest(), "\n");
    return len;
}

// ---- /proc/bus/input

struct proc_dir_entry *proc_bus_input_dir;

struct input_seq_state {
    unsigned short pos;
    bool mutex_acquired;
    int input_devices_state;
};

unsigned int input_proc_devices_poll(struct file *file, poll_table *wait)
{
    poll_wait(file, &input_devices_poll_wait, wait);
    auto *m = static_cast<struct seq_file *>(file->private_data);
    auto *state = static_cast<struct input_seq_state *>(m->private_data);
    if (state->input_devices_state != input_devices_state) {
        state->input_devices_state = input_devices_state;
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

void *input_seq_start(struct list_head *head, struct seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<struct input_seq_state *>(seq->private_data);
    int error = mutex_lock_interruptible(&input_mutex);
    if (error) {
        state->mutex_acquired = false;
        return ERR_PTR(error);
    }
    state->mutex_acquired = true;
    return seq_list_start(head, *pos);
}

void input_seq_stop(struct seq_file *seq, void *)
{
    auto *state = static_cast<struct input_seq_state *>(seq->private_data);
    if (state->mutex_acquired)
        mutex_unlock(&input_mutex);
}

void *input_devices_seq_start(struct seq_file *seq, loff_t *pos) { return input_seq_start(&input_dev_list, seq, pos); }
void *input_devices_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &input_dev_list, pos); }

void input_seq_print_bitmap(struct seq_file *seq, const char *name, const bitmap_word *bitmap, unsigned int max)
{
    char buf[(KEY_CNT / 32) * 9 + 8];
    input_print_bitmap(buf, sizeof(buf), bitmap, max, false);
    seq_printf(seq, "B: %s=%s\n", name, buf);
}

int input_devices_seq_show(struct seq_file *seq, void *v)
{
    struct input_dev *dev = container_of(static_cast<struct list_head *>(v), struct input_dev, node);
    char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL_CTX);

    seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
               dev->id.product, dev->id.version);
    seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
    seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
    seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
    seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
    seq_puts(seq, "H: Handlers=");
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->h_list, d_node)
        seq_printf(seq, "%s ", handle->name);
    seq_putc(seq, '\n');

    input_seq_print_bitmap(seq, "PROP", dev->propbit, INPUT_PROP_MAX);
    input_seq_print_bitmap(seq, "EV", dev->evbit, EV_MAX);
    if (test_bit(EV_KEY, dev->evbit))
        input_seq_print_bitmap(seq, "KEY", dev->keybit, KEY_MAX);
    if (test_bit(EV_REL, dev->evbit))
        input_seq_print_bitmap(seq, "REL", dev->relbit, REL_MAX);
    if (test_bit(EV_ABS, dev->evbit))
        input_seq_print_bitmap(seq, "ABS", dev->absbit, ABS_MAX);
    if (test_bit(EV_MSC, dev->evbit))
        input_seq_print_bitmap(seq, "MSC", dev->mscbit, MSC_MAX);
    if (test_bit(EV_LED, dev->evbit))
        input_seq_print_bitmap(seq, "LED", dev->ledbit, LED_MAX);
    if (test_bit(EV_SND, dev->evbit))
        input_seq_print_bitmap(seq, "SND", dev->sndbit, SND_MAX);
    if (test_bit(EV_FF, dev->evbit))
        input_seq_print_bitmap(seq, "FF", dev->ffbit, FF_MAX);
    if (test_bit(EV_SW, dev->evbit))
        input_seq_print_bitmap(seq, "SW", dev->swbit, SW_MAX);
    seq_putc(seq, '\n');
    kfree(path);
    return 0;
}

constinit const struct seq_operations input_devices_seq_ops = {
    .start = input_devices_seq_start,
    .stop = input_seq_stop,
    .next = input_devices_seq_next,
    .show = input_devices_seq_show,
};

int input_seq_open_state(struct file *file, const struct seq_operations *ops)
{
    int err = seq_open(file, ops);
    if (err)
        return err;
    auto *m = static_cast<struct seq_file *>(file->private_data);
    auto *state = static_cast<struct input_seq_state *>(kzalloc(sizeof(struct input_seq_state), GFP_KERNEL_CTX));
    if (!state) {
        seq_release(file->f_inode, file);
        return -ENOMEM;
    }
    m->private_data = state;
    return 0;
}

int input_seq_release(struct inode *inode, struct file *file)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    kfree(m->private_data);
    m->private_data = nullptr;
    return seq_release(inode, file);
}

int input_proc_devices_open(struct inode *, struct file *file)
{
    return input_seq_open_state(file, &input_devices_seq_ops);
}

constinit const struct file_operations input_devices_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = input_proc_devices_poll,
    .open = input_proc_devices_open,
    .release = input_seq_release,
};

void *input_handlers_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *state = static_cast<struct input_seq_state *>(seq->private_data);
    state->pos = (unsigned short)*pos;
    return input_seq_start(&input_handler_list, seq, pos);
}

void *input_handlers_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *state = static_cast<struct input_seq_state *>(seq->private_data);
    state->pos = (unsigned short)(*pos + 1);
    return seq_list_next(v, &input_handler_list, pos);
}

int input_handlers_seq_show(struct seq_file *seq, void *v)
{
    struct input_handler *handler = container_of(static_cast<struct list_head *>(v), struct input_handler, node);
    auto *state = static_cast<struct input_seq_state *>(seq->private_data);
    seq_printf(seq, "N: Number=%u Name=%s", state->pos, handler->name);
    if (handler->filter)
        seq_puts(seq, " (filter)");
    if (handler->legacy_minors)
        seq_printf(seq, " Minor=%d", handler->minor);
    seq_putc(seq, '\n');
    return 0;
}

constinit const struct seq_operations input_handlers_seq_ops = {
    .start = input_handlers_seq_start,
    .stop = input_seq_stop,
    .next = input_handlers_seq_next,
    .show = input_handlers_seq_show,
};

int input_proc_handlers_open(struct inode *, struct file *file)
{
    return input_seq_open_state(file, &input_handlers_seq_ops);
}

constinit const struct file_operations input_handlers_fileops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = input_proc_handlers_open,
    .release = input_seq_release,
};

int input_proc_init(void)
{
    proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
    if (!proc_bus_input_dir)
        return -ENOMEM;
    if (!proc_create("devices", 0, proc_bus_input_dir, &input_devices_fileops))
        goto fail;
    if (!proc_create("handlers", 0, proc_bus_input_dir, &input_handlers_fileops)) {
        remove_proc_entry("devices", proc_bus_input_dir);
        goto fail;
    }
    return 0;
fail:
    remove_proc_entry("bus/input", nullptr);
    return -ENOMEM;
}

void input_proc_exit(void)
{
    remove_proc_entry("devices", proc_bus_input_dir);
    remove_proc_entry("handlers", proc_bus_input_dir);
    remove_proc_entry("bus/input", nullptr);
}

// ---- sysfs

constexpr int INPUT_PAGE = 4096;

#define INPUT_STRING_ATTR(field)                                                            \
    ssize_t input_dev_show_##field(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                       \
        struct input_dev *input_dev = to_input_dev(dev);                                   \
        return scnprintf(buf, INPUT_PAGE, "%s\n", input_dev->field ? input_dev->field : "");  \
    }                                                                                       \
    struct device_attribute dev_attr_##field = {                                            \
        .attr = {.name = #field, .mode = 0444}, .show = input_dev_show_##field, .store = nullptr};

INPUT_STRING_ATTR(name)
INPUT_STRING_ATTR(phys)
INPUT_STRING_ATTR(uniq)

ssize_t input_dev_show_modalias(struct device *dev, struct device_attribute *, char *buf)
{
    return input_print_modalias(buf, INPUT_PAGE, to_input_dev(dev), true);
}
struct device_attribute dev_attr_modalias = {
    .attr = {.name = "modalias", .mode = 0444}, .show = input_dev_show_modalias, .store = nullptr};

ssize_t input_dev_show_properties(struct device *dev, struct device_attribute *, char *buf)
{
    return input_print_bitmap(buf, INPUT_PAGE, to_input_dev(dev)->propbit, INPUT_PROP_MAX, true);
}
struct device_attribute dev_attr_properties = {
    .attr = {.name = "properties", .mode = 0444}, .show = input_dev_show_properties, .store = nullptr};

struct attribute *input_dev_attrs[] = {&dev_attr_name.attr,     &dev_attr_phys.attr,       &dev_attr_uniq.attr,
                                       &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
struct attribute_group input_dev_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = input_dev_attrs};

#define INPUT_ID_ATTR(field)                                                                   \
    ssize_t input_dev_show_id_##field(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                          \
        return scnprintf(buf, INPUT_PAGE, "%04x\n", to_input_dev(dev)->id.field);              \
    }                                                                                          \
    struct device_attribute dev_attr_id_##field = {                                            \
        .attr = {.name = #field, .mode = 0444}, .show = input_dev_show_id_##field, .store = nullptr};

INPUT_ID_ATTR(bustype)
INPUT_ID_ATTR(vendor)
INPUT_ID_ATTR(product)
INPUT_ID_ATTR(version)

struct attribute *input_dev_id_attrs[] = {&dev_attr_id_bustype.attr, &dev_attr_id_vendor.attr,
                                          &dev_attr_id_product.attr, &dev_attr_id_version.attr, nullptr};
struct attribute_group input_dev_id_attr_group = {.name = "id", .is_visible = nullptr, .attrs = input_dev_id_attrs};

#define INPUT_CAP_ATTR(bm, max)                                                                     \
    ssize_t input_dev_show_cap_##bm(struct device *dev, struct device_attribute *, char *buf)        \
    {                                                                                               \
        return input_print_bitmap(buf, INPUT_PAGE, to_input_dev(dev)->bm##bit, max, true);           \
    }                                                                                               \
    struct device_attribute dev_attr_cap_##bm = {                                                   \
        .attr = {.name = #bm, .mode = 0444}, .show = input_dev_show_cap_##bm, .store = nullptr};

INPUT_CAP_ATTR(ev, EV_MAX)
INPUT_CAP_ATTR(key, KEY_MAX)
INPUT_CAP_ATTR(rel, REL_MAX)
INPUT_CAP_ATTR(abs, ABS_MAX)
INPUT_CAP_ATTR(msc, MSC_MAX)
INPUT_CAP_ATTR(led, LED_MAX)
INPUT_CAP_ATTR(snd, SND_MAX)
INPUT_CAP_ATTR(ff, FF_MAX)
INPUT_CAP_ATTR(sw, SW_MAX)

struct attribute *input_dev_caps_attrs[] = {
    &dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr, &dev_attr_cap_abs.attr,
    &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr, &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,
    &dev_attr_cap_sw.attr,  nullptr};
struct attribute_group input_dev_caps_attr_group = {
    .name = "capabilities", .is_visible = nullptr, .attrs = input_dev_caps_attrs};

const struct attribute_group *input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
                                                         &input_dev_caps_attr_group, nullptr};

void input_dev_release(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
}

// Appends "NAME=<bitmap>" to the environment; -ENOMEM when it does not fit.
int input_add_uevent_bm_var(struct kobj_uevent_env *env, const char *name, const bitmap_word *bitmap,
                            unsigned int max)
{
    if (add_uevent_var(env, "%s", name))
        return -ENOMEM;
    int room = (int)sizeof(env->buf) - env->buflen;
    // The variable just added ends in its terminator; write over it.
    int len = input_print_bitmap(&env->buf[env->buflen - 1], room + 1, bitmap, max, false);
    // The printers clip at the end of the buffer: a text that filled it was cut.
    if (len >= room)
        return -ENOMEM;
    env->buflen += len;
    return 0;
}

int input_add_uevent_modalias_var(struct kobj_uevent_env *env, struct input_dev *dev)
{
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    int room = (int)sizeof(env->buf) - env->buflen;
    int len = input_print_modalias(&env->buf[env->buflen - 1], room + 1, dev, false);
    if (len >= room)
        return -ENOMEM;
    env->buflen += len;
    return 0;
}

int input_dev_uevent(struct device *device, struct kobj_uevent_env *env)
{
    struct input_dev *dev = to_input_dev(device);

    if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
                       dev->id.version))
        return -ENOMEM;
    if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
        return -ENOMEM;
    if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
        return -ENOMEM;
    if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
        return -ENOMEM;
    if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, INPUT_PROP_MAX) ||
        input_add_uevent_bm_var(env, "EV=", dev->evbit, EV_MAX))
        return -ENOMEM;
    struct {
        unsigned int type;
        const char *name;
        const bitmap_word *bm;
        unsigned int max;
    } const caps[] = {
        {EV_KEY, "KEY=", dev->keybit, KEY_MAX}, {EV_REL, "REL=", dev->relbit, REL_MAX},
        {EV_ABS, "ABS=", dev->absbit, ABS_MAX}, {EV_MSC, "MSC=", dev->mscbit, MSC_MAX},
        {EV_LED, "LED=", dev->ledbit, LED_MAX}, {EV_SND, "SND=", dev->sndbit, SND_MAX},
        {EV_FF, "FF=", dev->ffbit, FF_MAX},     {EV_SW, "SW=", dev->swbit, SW_MAX},
    };
    for (const auto &c : caps)
        if (test_bit(c.type, dev->evbit) && input_add_uevent_bm_var(env, c.name, c.bm, c.max))
            return -ENOMEM;
    return input_add_uevent_modalias_var(env, dev);
}

// ---- power management

int input_dev_suspend(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    irqsave_lock guard(dev->event_lock);
    input_dev_release_keys(dev);
    input_dev_toggle(dev, false);
    return 0;
}

int input_dev_resume(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    irqsave_lock guard(dev->event_lock);
    input_dev_toggle(dev, true);
    return 0;
}

int input_dev_freeze(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    irqsave_lock guard(dev->event_lock);
    input_dev_release_keys(dev);
    return 0;
}

int input_dev_poweroff(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    irqsave_lock guard(dev->event_lock);
    input_dev_toggle(dev, false);
    return 0;
}

constinit const struct dev_pm_ops input_dev_pm_ops = {
    .suspend = input_dev_suspend,
    .resume = input_dev_resume,
    .freeze = input_dev_freeze,
    .poweroff = input_dev_poweroff,
    .restore = input_dev_resume,
};

constinit const struct device_type input_dev_type = {
    .name = nullptr,
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .devnode = nullptr,
    .release = input_dev_release,
    .pm = &input_dev_pm_ops,
};

char *input_devnode(struct device *dev, umode_t *)
{
    return kasprintf(GFP_KERNEL_CTX, "input/%s", dev_name(dev));
}

// ---- managed devices

struct input_devres {
    struct input_dev *input;
};

int devm_input_device_match(struct device *, void *res, void *data)
{
    return static_cast<struct input_devres *>(res)->input == data;
}

void devm_input_device_release(struct device *, void *res)
{
    struct input_dev *input = static_cast<struct input_devres *>(res)->input;
    input_put_device(input);
}

void input_unregister_device_core(struct input_dev *dev);

// The parent's binding ended: its record is already gone, and the
// allocation record drops the last reference after this one.
void devm_input_device_unregister(struct device *, void *res)
{
    struct input_dev *input = static_cast<struct input_devres *>(res)->input;
    pr_debug("%s: unregistering device %s\n", __func__, dev_name(&input->dev));
    input_unregister_device_core(input);
}

// ---- unregistration

void input_disconnect_device(struct input_dev *dev)
{
    {
        mutex_hold guard(dev->mutex);
        dev->going_away = true;
    }
    irqsave_lock guard(dev->event_lock);
    input_dev_release_keys(dev);
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->h_list, d_node)
        handle->open = 0;
}

void input_cleanse_bitmasks(struct input_dev *dev)
{
    struct {
        unsigned int type;
        bitmap_word *bm;
        unsigned int bits;
    } const masks[] = {
        {EV_KEY, dev->keybit, KEY_CNT}, {EV_REL, dev->relbit, REL_CNT}, {EV_ABS, dev->absbit, ABS_CNT},
        {EV_MSC, dev->mscbit, MSC_CNT}, {EV_LED, dev->ledbit, LED_CNT}, {EV_SND, dev->sndbit, SND_CNT},
        {EV_FF, dev->ffbit, FF_CNT},    {EV_SW, dev->swbit, SW_CNT},
    };
    for (const auto &m : masks)
        if (!test_bit(m.type, dev->evbit))
            memset(m.bm, 0, BITS_TO_LONGS(m.bits) * sizeof(bitmap_word));
}

unsigned int input_estimate_events_per_packet(struct input_dev *dev)
{
    unsigned int mt_slots = 0;
    if (dev->mt) {
        mt_slots = (unsigned int)dev->mt->num_slots;
    } else if (test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
        int n = dev->absinfo[ABS_MT_TRACKING_ID].maximum - dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = (unsigned int)(n < 2 ? 2 : n > 32 ? 32 : n);
    } else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
        mt_slots = 2;
    }

    unsigned int events = mt_slots + 1;
    if (test_bit(EV_ABS, dev->evbit))
        for (unsigned int i = 0; i < ABS_CNT; i++)
            if (test_bit(i, dev->absbit))
                events += (i == ABS_MT_SLOT || input_is_mt_value((int)i)) ? mt_slots : 1;
    if (test_bit(EV_REL, dev->evbit))
        for (unsigned int i = 0; i < REL_CNT; i++)
            if (test_bit(i, dev->relbit))
                events++;
    events += 7;
    return events;
}

} // namespace

extern "C" {

struct class_ input_class = {
    .name = "input",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = input_devnode,
};

struct input_dev *input_allocate_device(void)
{
    auto *dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL_CTX));
    if (!dev)
        return nullptr;
    dev->dev.type = &input_dev_type;
    dev->dev.class_ = &input_class;
    device_initialize(&dev->dev);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->event_lock);
    init_timer(&dev->timer);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    dev_set_name(&dev->dev, "input%ld", (long)(atomic_add_return(1, &input_no) - 1));
    return dev;
}

struct input_dev *devm_input_allocate_device(struct device *parent)
{
    auto *devres = static_cast<struct input_devres *>(
        devres_alloc(devm_input_device_release, sizeof(struct input_devres), GFP_KERNEL_CTX));
    if (!devres)
        return nullptr;
    struct input_dev *input = input_allocate_device();
    if (!input) {
        devres_free(devres);
        return nullptr;
    }
    input->dev.parent = parent;
    input->devres_managed = true;
    devres->input = input;
    devres_add(parent, devres);
    return input;
}

void input_free_device(struct input_dev *dev)
{
    if (!dev)
        return;
    if (dev->devres_managed)
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
    input_put_device(dev);
}

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
    switch (type) {
    case EV_KEY:
        __set_bit(code, dev->keybit);
        break;
    case EV_REL:
        __set_bit(code, dev->relbit);
        break;
    case EV_ABS:
        input_alloc_absinfo(dev);
        if (!dev->absinfo)
            return;
        __set_bit(code, dev->absbit);
        break;
    case EV_MSC:
        __set_bit(code, dev->mscbit);
        break;
    case EV_SW:
        __set_bit(code, dev->swbit);
        break;
    case EV_LED:
        __set_bit(code, dev->ledbit);
        break;
    case EV_SND:
        __set_bit(code, dev->sndbit);
        break;
    case EV_FF:
        __set_bit(code, dev->ffbit);
        break;
    case EV_PWR:
        break;
    default:
        pr_err("input: input_set_capability: unknown type %u (code %u)\n", type, code);
        dump_stack();
        return;
    }
    __set_bit(type, dev->evbit);
}

void input_alloc_absinfo(struct input_dev *dev)
{
    if (!dev->absinfo)
        dev->absinfo = static_cast<struct input_absinfo *>(
            kzalloc(ABS_CNT * sizeof(struct input_absinfo), GFP_KERNEL_CTX));
    WARN(!dev->absinfo, "%s(): kcalloc() failed?\n", __func__);
}

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat)
{
    input_alloc_absinfo(dev);
    if (!dev->absinfo)
        return;
    struct input_absinfo *absinfo = &dev->absinfo[axis];
    absinfo->minimum = min;
    absinfo->maximum = max;
    absinfo->fuzz = fuzz;
    absinfo->flat = flat;
    __set_bit(EV_ABS, dev->evbit);
    __set_bit(axis, dev->absbit);
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    irqsave_lock guard(dev->event_lock);
    input_handle_event(dev, type, code, value);
}

void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    struct input_dev *dev = handle->dev;
    if (type >= EV_CNT || !test_bit(type, dev->evbit))
        return;
    irqsave_lock guard(dev->event_lock);
    rcu_read_lock();
    struct input_handle *grab = rcu_dereference(dev->grab);
    if (!grab || grab == handle)
        input_handle_event(dev, type, code, value);
    rcu_read_unlock();
}

void input_reset_device(struct input_dev *dev)
{
    mutex_hold m(dev->mutex);
    irqsave_lock guard(dev->event_lock);
    input_dev_toggle(dev, true);
    input_dev_release_keys(dev);
}

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode)
{
    switch (ke->len) {
    case 1:
        *scancode = *reinterpret_cast<const u8 *>(ke->scancode);
        break;
    case 2: {
        u16 v;
        memcpy(&v, ke->scancode, sizeof(v));
        *scancode = v;
        break;
    }
    case 4: {
        u32 v;
        memcpy(&v, ke->scancode, sizeof(v));
        *scancode = v;
        break;
    }
    default:
        return -EINVAL;
    }
    return 0;
}

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
    irqsave_lock guard(dev->event_lock);
    return dev->getkeycode(dev, ke);
}

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
    unsigned int old_keycode;

    if (ke->keycode > KEY_MAX)
        return -EINVAL;

    irqsave_lock guard(dev->event_lock);
    int error = dev->setkeycode(dev, ke, &old_keycode);
    if (error)
        return error;

    __clear_bit(KEY_RESERVED, dev->keybit);

    // A key held while it lost its last mapping would never be released.
    if (old_keycode > KEY_MAX) {
        dev_warn(&dev->dev, "%s: got too big old keycode %#x\n", __func__, old_keycode);
    } else if (test_bit(EV_KEY, dev->evbit) && !is_event_supported(old_keycode, dev->keybit, KEY_MAX) &&
               __test_and_clear_bit(old_keycode, dev->key)) {
        struct input_value vals[] = {
            {(u16)EV_KEY, (u16)old_keycode, 0},
            {(u16)EV_SYN, (u16)SYN_REPORT, 1},
        };
        input_pass_values(dev, vals, 2);
    }
    return 0;
}

int input_register_device(struct input_dev *dev)
{
    struct input_devres *devres = nullptr;
    int error;

    if (dev->devres_managed) {
        devres = static_cast<struct input_devres *>(
            devres_alloc(devm_input_device_unregister, sizeof(struct input_devres), GFP_KERNEL_CTX));
        if (!devres)
            return -ENOMEM;
        devres->input = dev;
    }

    __set_bit(EV_SYN, dev->evbit);
    __clear_bit(KEY_RESERVED, dev->keybit);
    input_cleanse_bitmasks(dev);

    unsigned int packet_size = input_estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet_size)
        dev->hint_events_per_packet = packet_size;
    dev->max_vals = dev->hint_events_per_packet + 2;
    dev->vals = static_cast<struct input_value *>(kzalloc(dev->max_vals * sizeof(struct input_value), GFP_KERNEL_CTX));
    if (!dev->vals) {
        error = -ENOMEM;
        goto err_devres_free;
    }

    if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
        setup_timer(&dev->timer, input_repeat_key, reinterpret_cast<unsigned long>(dev));
        dev->rep[REP_DELAY] = INPUT_REP_DELAY_DEFAULT;
        dev->rep[REP_PERIOD] = INPUT_REP_PERIOD_DEFAULT;
    }
    if (!dev->getkeycode)
        dev->getkeycode = input_default_getkeycode;
    if (!dev->setkeycode)
        dev->setkeycode = input_default_setkeycode;

    error = device_add(&dev->dev);
    if (error)
        goto err_free_vals;

    {
        char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL_CTX);
        pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
        kfree(path);
    }

    error = mutex_lock_interruptible(&input_mutex);
    if (error)
        goto err_device_del;

    list_add_tail(&dev->node, &input_dev_list);
    {
        struct input_handler *handler;
        list_for_each_entry(handler, &input_handler_list, node)
            input_attach_handler(dev, handler);
    }
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    if (dev->devres_managed) {
        dev_dbg(dev->dev.parent, "%s: registering %s with devres.\n", __func__, dev_name(&dev->dev));
        devres_add(dev->dev.parent, devres);
    }
    return 0;

err_device_del:
    device_del(&dev->dev);
err_free_vals:
    kfree(dev->vals);
    dev->vals = nullptr;
err_devres_free:
    if (devres)
        devres_free(devres);
    return error;
}

} // extern "C"

namespace {

void input_unregister_device_core(struct input_dev *dev)
{
    input_disconnect_device(dev);

    mutex_lock(&input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
        handle->handler->disconnect(handle);
    WARN_ON(!list_empty(&dev->h_list));
    del_timer_sync(&dev->timer);
    list_del_init(&dev->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    device_del(&dev->dev);
}

} // namespace

extern "C" {

void input_unregister_device(struct input_dev *dev)
{
    if (dev->devres_managed) {
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
        input_unregister_device_core(dev);
        // The allocation record drops the last reference when the parent's
        // binding ends.
        return;
    }
    input_unregister_device_core(dev);
    input_put_device(dev);
}

int input_register_handler(struct input_handler *handler)
{
    int error = mutex_lock_interruptible(&input_mutex);
    if (error)
        return error;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    struct input_dev *dev;
    list_for_each_entry(dev, &input_dev_list, node)
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    return 0;
}

void input_unregister_handler(struct input_handler *handler)
{
    mutex_lock(&input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
        handler->disconnect(handle);
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
}

int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *handle, void *data))
{
    int retval = 0;
    rcu_read_lock();
    struct input_handle *handle;
    list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
        retval = fn(handle, data);
        if (retval)
            break;
    }
    rcu_read_unlock();
    return retval;
}

int input_register_handle(struct input_handle *handle)
{
    struct input_handler *handler = handle->handler;
    struct input_dev *dev = handle->dev;

    int error = mutex_lock_interruptible(&dev->mutex);
    if (error)
        return error;
    // Filters see events first, the newest filter before older ones.
    if (handler->filter)
        list_add_rcu(&handle->d_node, &dev->h_list);
    else
        list_add_tail_rcu(&handle->d_node, &dev->h_list);
    mutex_unlock(&dev->mutex);

    // Connects run under input_mutex, which guards the handler's list.
    list_add_tail_rcu(&handle->h_node, &handler->h_list);
    if (handler->start)
        handler->start(handle);
    return 0;
}

void input_unregister_handle(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    list_del_rcu(&handle->h_node);
    mutex_lock(&dev->mutex);
    list_del_rcu(&handle->d_node);
    mutex_unlock(&dev->mutex);
    synchronize_rcu();
}

int input_open_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;

    if (dev->going_away) {
        retval = -ENODEV;
        goto out;
    }
    handle->open++;
    if (!dev->users++ && dev->open)
        retval = dev->open(dev);
    if (retval) {
        dev->users--;
        if (!--handle->open)
            synchronize_rcu();
    }
out:
    mutex_unlock(&dev->mutex);
    return retval;
}

// Caller holds dev->mutex.
static void input_release_device_locked(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    struct input_handle *grabber = dev->grab;
    if (grabber != handle)
        return;
    rcu_assign_pointer(dev->grab, (struct input_handle *)nullptr);
    synchronize_rcu();
    struct input_handle *h;
    list_for_each_entry(h, &dev->h_list, d_node)
        if (h->open && h->handler->start)
            h->handler->start(h);
}

void input_close_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    mutex_hold m(dev->mutex);
    input_release_device_locked(handle);
    if (!--dev->users && dev->close)
        dev->close(dev);
    if (!--handle->open)
        synchronize_rcu();
}

int input_grab_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->grab)
        retval = -EBUSY;
    else
        rcu_assign_pointer(dev->grab, handle);
    mutex_unlock(&dev->mutex);
    return retval;
}

void input_release_device(struct input_handle *handle)
{
    mutex_hold m(handle->dev->mutex);
    input_release_device_locked(handle);
}

int input_flush_device(struct input_handle *handle, struct file *file)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->flush)
        retval = dev->flush(dev, file);
    mutex_unlock(&dev->mutex);
    return retval;
}

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
    if (legacy_base >= 0) {
        int minor = ida_simple_get(&input_ida, (unsigned int)legacy_base, (unsigned int)legacy_base + legacy_num,
                                   GFP_KERNEL_CTX);
        if (minor >= 0 || !allow_dynamic)
            return minor;
    }
    return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES, GFP_KERNEL_CTX);
}

void input_free_minor(unsigned int minor) { ida_simple_remove(&input_ida, minor); }

} // extern "C"

namespace {

__init int input_init(void)
{
    int err = class_register(&input_class);
    if (err) {
        pr_err("input: unable to register input_dev class\n");
        return err;
    }
    err = input_proc_init();
    if (err)
        goto fail1;
    err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MAX_CHAR_DEVICES, "input");
    if (err) {
        pr_err("input: unable to register char major %d", INPUT_MAJOR);
        goto fail2;
    }
    return 0;
fail2:
    input_proc_exit();
fail1:
    class_unregister(&input_class);
    return err;
}
subsys_initcall(input_init);

} // namespace
