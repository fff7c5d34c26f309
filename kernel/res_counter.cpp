// Resource counters: bytes charged against a limit at every level of a
// hierarchy.  A charge walks up the parent chain taking one level's lock at
// a time (interrupts off for the whole walk, so an uncharge from interrupt
// context cannot interleave), and undoes what it took when a level refuses.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/res_counter.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

int res_counter_charge_locked(struct res_counter *counter, unsigned long val, bool force)
{
    int ret = 0;
    if (counter->usage + val > counter->limit) {
        counter->failcnt++;
        ret = -ENOMEM;
        if (!force)
            return ret;
    }
    counter->usage += val;
    if (counter->usage > counter->max_usage)
        counter->max_usage = counter->usage;
    return ret;
}

u64 res_counter_uncharge_locked(struct res_counter *counter, unsigned long val)
{
    // Never below zero: an uncharge racing a reset must not wrap.
    if (counter->usage < val)
        val = (unsigned long)counter->usage;
    counter->usage -= val;
    return counter->usage;
}

int __res_counter_charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at,
                         bool force)
{
    int ret = 0;
    *limit_fail_at = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct res_counter *c;
    for (c = counter; c; c = c->parent) {
        spin_lock(&c->lock);
        int r = res_counter_charge_locked(c, val, force);
        spin_unlock(&c->lock);
        if (r < 0 && !ret) {
            ret = r;
            *limit_fail_at = c;
            if (!force)
                break;
        }
    }
    if (ret < 0 && !force) {
        for (struct res_counter *u = counter; u != c; u = u->parent) {
            spin_lock(&u->lock);
            res_counter_uncharge_locked(u, val);
            spin_unlock(&u->lock);
        }
    }
    local_irq_restore(flags);
    return ret;
}

u64 *member_of(struct res_counter *counter, int member)
{
    switch (member) {
    case RES_USAGE:
        return &counter->usage;
    case RES_MAX_USAGE:
        return &counter->max_usage;
    case RES_LIMIT:
        return &counter->limit;
    case RES_FAILCNT:
        return &counter->failcnt;
    case RES_SOFT_LIMIT:
        return &counter->soft_limit;
    }
    BUG();
    return nullptr;
}

} // namespace

extern "C" {

void res_counter_init(struct res_counter *counter, struct res_counter *parent)
{
    spin_lock_init(&counter->lock);
    counter->usage = 0;
    counter->max_usage = 0;
    counter->failcnt = 0;
    counter->limit = RES_COUNTER_MAX;
    counter->soft_limit = RES_COUNTER_MAX;
    counter->parent = parent;
}

int res_counter_charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at)
{
    return __res_counter_charge(counter, val, limit_fail_at, false);
}

int res_counter_charge_nofail(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at)
{
    return __res_counter_charge(counter, val, limit_fail_at, true);
}

u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top, unsigned long val)
{
    unsigned long flags;
    u64 ret = 0;
    local_irq_save(flags);
    for (struct res_counter *c = counter; c != top; c = c->parent) {
        spin_lock(&c->lock);
        u64 r = res_counter_uncharge_locked(c, val);
        if (c == counter)
            ret = r;
        spin_unlock(&c->lock);
    }
    local_irq_restore(flags);
    return ret;
}

u64 res_counter_uncharge(struct res_counter *counter, unsigned long val)
{
    return res_counter_uncharge_until(counter, nullptr, val);
}

u64 res_counter_read_u64(struct res_counter *counter, int member)
{
    // 64-bit values are read under the lock: a 32-bit CPU loads them in two halves.
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    u64 v = *member_of(counter, member);
    spin_unlock_irqrestore(&counter->lock, flags);
    return v;
}

ssize_t res_counter_read(struct res_counter *counter, int member, char *userbuf, size_t nbytes, loff_t *pos,
                         int (*read_strategy)(unsigned long long val, char *s))
{
    char buf[64];
    u64 v = res_counter_read_u64(counter, member);
    int len = read_strategy ? read_strategy(v, buf) : snprintf(buf, sizeof(buf), "%llu\n", (unsigned long long)v);
    return simple_read_from_buffer(userbuf, nbytes, pos, buf, (size_t)len);
}

void res_counter_reset_max(struct res_counter *counter)
{
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    counter->max_usage = counter->usage;
    spin_unlock_irqrestore(&counter->lock, flags);
}

void res_counter_reset_failcnt(struct res_counter *counter)
{
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    counter->failcnt = 0;
    spin_unlock_irqrestore(&counter->lock, flags);
}

int res_counter_set_limit(struct res_counter *counter, unsigned long long limit)
{
    unsigned long flags;
    int ret = -EBUSY;
    spin_lock_irqsave(&counter->lock, flags);
    if (counter->usage <= limit) {
        counter->limit = limit;
        ret = 0;
    }
    spin_unlock_irqrestore(&counter->lock, flags);
    return ret;
}

void res_counter_set_soft_limit(struct res_counter *counter, unsigned long long soft_limit)
{
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    counter->soft_limit = soft_limit;
    spin_unlock_irqrestore(&counter->lock, flags);
}

unsigned long long res_counter_soft_limit_excess(struct res_counter *counter)
{
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    unsigned long long excess = counter->usage > counter->soft_limit ? counter->usage - counter->soft_limit : 0;
    spin_unlock_irqrestore(&counter->lock, flags);
    return excess;
}

unsigned long long res_counter_margin(struct res_counter *counter)
{
    unsigned long flags;
    spin_lock_irqsave(&counter->lock, flags);
    unsigned long long margin = counter->limit > counter->usage ? counter->limit - counter->usage : 0;
    spin_unlock_irqrestore(&counter->lock, flags);
    return margin;
}

} // extern "C"
