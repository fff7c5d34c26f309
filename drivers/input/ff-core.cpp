// Force feedback: the effects uploaded by the users of a device, their
// ownership per open file, the rumble-to-periodic conversion, and the
// play, gain and autocenter events routed to the driver.  Also the copies
// of the user event and effect records.
//
// Uploads and erasures of one device are serialised by ff->mutex; the
// effect array and its owners change under the device's event lock, so
// that play events arriving through the event path see them whole.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

int check_effect_access(struct ff_device *ff, int effect_id, struct file *file)
{
    if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
        return -EINVAL;
    if (file && ff->effect_owners[effect_id] != file)
        return -EACCES;
    return 0;
}

bool check_effects_compatible(const struct ff_effect *e1, const struct ff_effect *e2)
{
    return e1->type == e2->type && (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

// Turns an effect the driver cannot play into one it can.
int compat_effect(struct ff_device *ff, struct ff_effect *effect)
{
    if (effect->type == FF_RUMBLE && !test_bit(FF_RUMBLE, ff->ffbit)) {
        if (!test_bit(FF_PERIODIC, ff->ffbit))
            return -EINVAL;
        effect->type = FF_PERIODIC;
        effect->u.periodic.waveform = FF_SINE;
        effect->u.periodic.period = 50;
        effect->u.periodic.magnitude = 0x7fff;
        effect->u.periodic.offset = 0;
        effect->u.periodic.phase = 0;
        effect->u.periodic.envelope = {};
    }
    return 0;
}

// Caller holds ff->mutex.
int erase_effect(struct input_dev *dev, int effect_id, struct file *file)
{
    struct ff_device *ff = dev->ff;
    int error = check_effect_access(ff, effect_id, file);
    if (error)
        return error;

    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    ff->playback(dev, effect_id, 0);
    struct file *owner = ff->effect_owners[effect_id];
    ff->effect_owners[effect_id] = nullptr;
    spin_unlock_irqrestore(&dev->event_lock, flags);

    if (ff->erase) {
        error = ff->erase(dev, effect_id);
        if (error) {
            spin_lock_irqsave(&dev->event_lock, flags);
            ff->effect_owners[effect_id] = owner;
            spin_unlock_irqrestore(&dev->event_lock, flags);
            return error;
        }
    }
    return 0;
}

int flush_effects(struct input_dev *dev, struct file *file)
{
    struct ff_device *ff = dev->ff;
    pr_debug("ff_core: flushing now\n");
    mutex_lock(&ff->mutex);
    for (int i = 0; i < ff->max_effects; i++)
        erase_effect(dev, i, file);
    mutex_unlock(&ff->mutex);
    return 0;
}

} // namespace

extern "C" {

int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file)
{
    struct ff_device *ff = dev->ff;

    if (!test_bit(EV_FF, dev->evbit))
        return -ENOSYS;

    if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !test_bit(effect->type, dev->ffbit)) {
        pr_debug("ff_core: invalid or not supported effect type in upload\n");
        return -EINVAL;
    }
    if (effect->type == FF_PERIODIC &&
        (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
         !test_bit(effect->u.periodic.waveform, dev->ffbit))) {
        pr_debug("ff_core: invalid or not supported wave form in upload\n");
        return -EINVAL;
    }

    if (!test_bit(effect->type, ff->ffbit)) {
        int ret = compat_effect(ff, effect);
        if (ret)
            return ret;
    }

    int ret = 0;
    struct ff_effect *old = nullptr;
    mutex_lock(&ff->mutex);

    if (effect->id == -1) {
        int id;
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id])
                break;
        if (id >= ff->max_effects) {
            ret = -ENOSPC;
            goto out;
        }
        effect->id = (s16)id;
    } else {
        int id = effect->id;
        ret = check_effect_access(ff, id, file);
        if (ret)
            goto out;
        old = &ff->effects[id];
        if (!check_effects_compatible(effect, old)) {
            ret = -EINVAL;
            goto out;
        }
    }

    ret = ff->upload(dev, effect, old);
    if (ret)
        goto out;

    {
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        ff->effects[effect->id] = *effect;
        ff->effect_owners[effect->id] = file;
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }

out:
    mutex_unlock(&ff->mutex);
    return ret;
}

int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file)
{
    struct ff_device *ff = dev->ff;
    if (!test_bit(EV_FF, dev->evbit))
        return -ENOSYS;
    mutex_lock(&ff->mutex);
    int ret = erase_effect(dev, effect_id, file);
    mutex_unlock(&ff->mutex);
    return ret;
}

int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    struct ff_device *ff = dev->ff;

    if (type != EV_FF)
        return 0;

    switch (code) {
    case FF_GAIN:
        if (!test_bit(FF_GAIN, dev->ffbit) || value > 0xffff)
            break;
        if (ff->set_gain)
            ff->set_gain(dev, (u16)value);
        break;
    case FF_AUTOCENTER:
        if (!test_bit(FF_AUTOCENTER, dev->ffbit) || value > 0xffff)
            break;
        if (ff->set_autocenter)
            ff->set_autocenter(dev, (u16)value);
        break;
    default:
        if (check_effect_access(ff, (int)code, nullptr) == 0)
            ff->playback(dev, (int)code, value);
        break;
    }
    return 0;
}

int input_ff_create(struct input_dev *dev, unsigned int max_effects)
{
    if (!max_effects) {
        pr_err("ff_core: cannot allocate device without any effects\n");
        return -EINVAL;
    }
    if (max_effects > (0x7fffffffu - sizeof(struct ff_device)) / sizeof(struct file *))
        return -EINVAL;

    auto *ff = static_cast<struct ff_device *>(
        kzalloc(sizeof(struct ff_device) + max_effects * sizeof(struct file *), GFP_KERNEL_CTX));
    if (!ff)
        return -ENOMEM;
    ff->effects = static_cast<struct ff_effect *>(kzalloc(max_effects * sizeof(struct ff_effect), GFP_KERNEL_CTX));
    if (!ff->effects) {
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = (int)max_effects;
    mutex_init(&ff->mutex);

    dev->ff = ff;
    dev->flush = flush_effects;
    dev->event = input_ff_event;
    __set_bit(EV_FF, dev->evbit);

    for (unsigned int i = 0; i <= FF_MAX; i++)
        if (test_bit(i, dev->ffbit))
            __set_bit(i, ff->ffbit);

    // Any device that plays periodic effects can play a rumble through the
    // conversion above.
    if (test_bit(FF_PERIODIC, ff->ffbit))
        __set_bit(FF_RUMBLE, dev->ffbit);
    return 0;
}

void input_ff_destroy(struct input_dev *dev)
{
    struct ff_device *ff = dev->ff;
    __clear_bit(EV_FF, dev->evbit);
    if (ff) {
        if (ff->destroy)
            ff->destroy(ff);
        kfree(ff->private_);
        kfree(ff->effects);
        kfree(ff);
        dev->ff = nullptr;
    }
}

int input_event_from_user(const char *buffer, struct input_event *event)
{
    if (copy_from_user(event, buffer, sizeof(struct input_event)))
        return -EFAULT;
    return 0;
}

int input_event_to_user(char *buffer, const struct input_event *event)
{
    if (copy_to_user(buffer, event, sizeof(struct input_event)))
        return -EFAULT;
    return 0;
}

int input_ff_effect_from_user(const char *buffer, size_t size, struct ff_effect *effect)
{
    if (size != sizeof(struct ff_effect))
        return -EINVAL;
    if (copy_from_user(effect, buffer, size))
        return -EFAULT;
    return 0;
}

} // extern "C"
