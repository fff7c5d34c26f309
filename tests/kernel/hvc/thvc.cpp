// thvc: the RAM back end of the hypervisor console tests (see thvc.h).
// Called with the framework's channel lock held and interrupts off: it
// only copies under its own spinlock.
#include "thvc.h"

#include <tovix/errno.h>
#include <tovix/string.h>

namespace {

struct thvc_channel channels[THVC_CHANNELS];

int thvc_get_chars(u32 vtermno, char *buf, int count)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    if (!c)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->get_calls++;
    int r;
    if (c->get_epipe) {
        r = -EPIPE;
    } else if (c->get_eagain > 0) {
        c->get_eagain--;
        r = -EAGAIN;
    } else {
        r = 0;
        while (r < count && c->in_len) {
            buf[r++] = c->in[c->in_head];
            c->in_head = (c->in_head + 1) % THVC_IN_SIZE;
            c->in_len--;
        }
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

int thvc_put_chars(u32 vtermno, const char *buf, int count)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    if (!c)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->put_calls++;
    int r = count;
    if (c->put_refuse || c->put_eagain > 0) {
        if (c->put_eagain > 0)
            c->put_eagain--;
        c->put_eagain_answers++;
        r = -EAGAIN;
    } else {
        for (int i = 0; i < count; i++)
            if (c->out_len < THVC_OUT_SIZE - 1)
                c->out[c->out_len++] = buf[i];
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

} // namespace

const struct hv_ops thvc_ops = {
    .get_chars = thvc_get_chars,
    .put_chars = thvc_put_chars,
    .notifier_add = nullptr,
    .notifier_del = nullptr,
    .notifier_hangup = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .dtr_rts = nullptr,
};

struct thvc_channel *thvc_chan(u32 vtermno) { return vtermno < THVC_CHANNELS ? &channels[vtermno] : nullptr; }

void thvc_reset(u32 vtermno)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->in_head = c->in_len = c->out_len = 0;
    c->put_eagain = c->get_eagain = 0;
    c->put_refuse = c->get_epipe = false;
    c->put_calls = c->get_calls = c->put_eagain_answers = 0;
    spin_unlock_irqrestore(&c->lock, flags);
}

unsigned int thvc_feed(u32 vtermno, const char *s, unsigned int n)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    unsigned long flags;
    unsigned int i = 0;
    spin_lock_irqsave(&c->lock, flags);
    for (; i < n && c->in_len < THVC_IN_SIZE; i++) {
        c->in[(c->in_head + c->in_len) % THVC_IN_SIZE] = s[i];
        c->in_len++;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return i;
}

unsigned int thvc_output(u32 vtermno, char *buf, unsigned int size)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    unsigned int n = c->out_len < size - 1 ? c->out_len : size - 1;
    memcpy(buf, c->out, n);
    buf[n] = '\0';
    spin_unlock_irqrestore(&c->lock, flags);
    return n;
}

void thvc_clear_output(u32 vtermno)
{
    struct thvc_channel *c = thvc_chan(vtermno);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->out_len = 0;
    spin_unlock_irqrestore(&c->lock, flags);
}
