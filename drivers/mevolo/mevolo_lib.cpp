// The parts of the mevolo core that drivers call while they run:
// subdevice allocation, digital I/O state and direction bookkeeping, and
// the asynchronous buffer.  The device file and the driver list are in
// mevolo_dev.cpp.
#include <tovix/mevolo.h>

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

extern "C" const struct mevolo_lrange range_unipolar5 = {1, {{0, 5000000, 0}}};
EXPORT_SYMBOL(range_unipolar5);

namespace {

unsigned int mevolo_chan_mask(const struct mevolo_subdevice *s)
{
    return s->n_chan >= 32 ? ~0u : (1u << s->n_chan) - 1;
}

struct mevolo_irq_guard {
    spinlock_t *l;
    unsigned long flags;
    explicit mevolo_irq_guard(spinlock_t *lock) : l(lock) { spin_lock_irqsave(l, flags); }
    ~mevolo_irq_guard() { spin_unlock_irqrestore(l, flags); }
    mevolo_irq_guard(const mevolo_irq_guard &) = delete;
    mevolo_irq_guard &operator=(const mevolo_irq_guard &) = delete;
};

} // namespace

int mevolo_alloc_subdevices(struct mevolo_device *dev, int num_subdevices)
{
    if (num_subdevices < 1 || dev->subdevices)
        return -EINVAL;
    auto *subs = static_cast<struct mevolo_subdevice *>(
        kzalloc(sizeof(struct mevolo_subdevice) * size_t(num_subdevices), GFP_KERNEL_CTX));
    if (!subs)
        return -ENOMEM;
    dev->subdevices = subs;
    dev->n_subdevices = num_subdevices;
    for (int i = 0; i < num_subdevices; i++) {
        subs[i].device = dev;
        subs[i].async = static_cast<struct mevolo_async *>(kzalloc(sizeof(struct mevolo_async), GFP_KERNEL_CTX));
        if (!subs[i].async) {
            mevolo_free_subdevices(dev);
            return -ENOMEM;
        }
        spin_lock_init(&subs[i].async->lock);
    }
    return 0;
}
EXPORT_SYMBOL(mevolo_alloc_subdevices);

void mevolo_free_subdevices(struct mevolo_device *dev)
{
    for (int i = 0; i < dev->n_subdevices; i++) {
        kfree(dev->subdevices[i].private_data);
        kfree(dev->subdevices[i].async);
    }
    kfree(dev->subdevices);
    dev->subdevices = nullptr;
    dev->n_subdevices = 0;
}

void *mevolo_alloc_spriv(struct mevolo_subdevice *s, size_t size)
{
    kfree(s->private_data);
    s->private_data = kzalloc(size, GFP_KERNEL_CTX);
    return s->private_data;
}
EXPORT_SYMBOL(mevolo_alloc_spriv);

unsigned int mevolo_dio_update_state(struct mevolo_subdevice *s, unsigned int *data)
{
    unsigned int mask = data[0] & mevolo_chan_mask(s);
    if (mask)
        s->state = (s->state & ~mask) | (data[1] & mask);
    return mask;
}
EXPORT_SYMBOL(mevolo_dio_update_state);

int mevolo_dio_insn_config(struct mevolo_device *, struct mevolo_subdevice *s, struct mevolo_insn *insn,
                           unsigned int *data, unsigned int mask)
{
    unsigned int chan = insn->chanspec & 0xffff;
    if (chan >= unsigned(s->n_chan) || insn->n < 1)
        return -EINVAL;
    unsigned int chan_bit = 1u << chan;
    if (!mask)
        mask = chan_bit;

    switch (data[0]) {
    case MEVOLO_INSN_CONFIG_DIO_INPUT:
        s->io_bits &= ~mask;
        return 0;
    case MEVOLO_INSN_CONFIG_DIO_OUTPUT:
        s->io_bits |= mask;
        return 0;
    case MEVOLO_INSN_CONFIG_DIO_QUERY:
        if (insn->n < 2)
            return -EINVAL;
        data[1] = (s->io_bits & chan_bit) ? MEVOLO_OUTPUT : MEVOLO_INPUT;
        return int(insn->n);
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(mevolo_dio_insn_config);

unsigned int mevolo_buf_put(struct mevolo_subdevice *s, unsigned short sample)
{
    struct mevolo_async *a = s->async;
    mevolo_irq_guard g(&a->lock);
    if (a->head - a->tail >= MEVOLO_ASYNC_SAMPLES) {
        a->overruns++;
        return 0;
    }
    struct mevolo_sample &rec = a->buf[a->head % MEVOLO_ASYNC_SAMPLES];
    rec.subdev = u16(s - s->device->subdevices);
    rec.sample = sample;
    rec.events = 0;
    a->head++;
    return 1;
}
EXPORT_SYMBOL(mevolo_buf_put);

void mevolo_event(struct mevolo_device *, struct mevolo_subdevice *s)
{
    struct mevolo_async *a = s->async;
    mevolo_irq_guard g(&a->lock);
    // The events go with the last sample they follow; without a new sample
    // there is no record to carry them and they stay pending.
    if (a->head != a->delivered) {
        a->buf[(a->head - 1) % MEVOLO_ASYNC_SAMPLES].events |= a->events;
        a->events = 0;
        a->delivered = a->head;
    }
}
EXPORT_SYMBOL(mevolo_event);

int mevolo_take_samples(struct mevolo_device *dev, struct mevolo_sample *out, int max)
{
    int n = 0;
    for (int i = 0; i < dev->n_subdevices && n < max; i++) {
        struct mevolo_async *a = dev->subdevices[i].async;
        mevolo_irq_guard g(&a->lock);
        while (a->tail != a->delivered && n < max)
            out[n++] = a->buf[a->tail++ % MEVOLO_ASYNC_SAMPLES];
    }
    return n;
}
