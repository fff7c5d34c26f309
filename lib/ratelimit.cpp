// Rate limiting of repeated messages.
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/spinlock.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    if (!rs->interval)
        return 1;

    // A caller that finds the state busy is by definition one of a crowd
    // printing too much: it stays silent rather than wait.
    unsigned long flags;
    local_irq_save(flags);
    if (!raw_spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }

    if (!rs->begin)
        rs->begin = jiffies;

    if (time_is_before_jiffies(rs->begin + (unsigned long)rs->interval)) {
        if (rs->missed)
            printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        // The next call opens the next window.
        rs->begin = 0;
        rs->printed = 0;
        rs->missed = 0;
    }

    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    raw_spin_unlock(&rs->lock);
    local_irq_restore(flags);
    return ret;
}
