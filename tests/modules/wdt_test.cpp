// Test watchdog drivers (test builds only), as hardware drivers would
// register them with the watchdog core:
// - "wdt_test timer": a deadline on the tick counter stands in for the
//   hardware's counter, and each deadline that passes while the dog runs
//   counts one expiry (the module may not arm kernel timers, so the
//   passing is seen when the count is read or the dog is next called;
//   seen late, it still counts once); magic close, settable time-out (limits 1..60,
//   30 to start), keep-alive, a status and a boot status, time left.
// - "wdt_test plain": no limits, no magic close, no keep-alive option, no
//   ping operation (a ping starts it again), and a time-out setter that
//   leaves the time-out at 0.
// - with ib700=1, first of all "ib700": QEMU's ib700 board; a write of a
//   time code to port 0x443 starts (and restarts) it, a write to 0x441
//   stops it; code n means 30 - 2n seconds, so 14 is 2 s.
//
// What the back ends saw is in the read-only parameters: counters, and
// "log", one letter per call (S start, T stop, P ping, O time-out set,
// E expiry seen), cleared by writing to it.  Writing to "unregister"
// unregisters the timer dog while its files may still be open.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/watchdog.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/io.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

bool ib700;
module_param(ib700, bool, 0444);

unsigned int starts, stops, pings, timeouts_set;
unsigned int plain_starts, plain_stops, plain_timeout_calls;
unsigned int ib_starts, ib_stops, ib_pings, ib_code;
module_param(starts, uint, 0444);
module_param(stops, uint, 0444);
module_param(pings, uint, 0444);
module_param(timeouts_set, uint, 0444);
module_param(plain_starts, uint, 0444);
module_param(plain_stops, uint, 0444);
module_param(plain_timeout_calls, uint, 0444);
module_param(ib_starts, uint, 0444);
module_param(ib_stops, uint, 0444);
module_param(ib_pings, uint, 0444);
module_param(ib_code, uint, 0444);

// ---- the call log, shared with reads of the parameters: a spinlock.

DEFINE_SPINLOCK(log_lock);
char log_text[64];
unsigned int log_len;

void log_op(char c)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    if (log_len + 1 < sizeof log_text) {
        log_text[log_len++] = c;
        log_text[log_len] = '\0';
    }
    spin_unlock_irqrestore(&log_lock, flags);
}

int log_get(char *buffer, const struct kernel_param *)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    int n = (int)log_len;
    memcpy(buffer, log_text, log_len);
    spin_unlock_irqrestore(&log_lock, flags);
    buffer[n++] = '\n';
    buffer[n] = '\0';
    return n;
}

int log_clear(const char *, const struct kernel_param *)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    log_len = 0;
    log_text[0] = '\0';
    spin_unlock_irqrestore(&log_lock, flags);
    return 0;
}

const struct kernel_param_ops log_ops = {0, log_clear, log_get};
module_param_cb(log, &log_ops, nullptr, 0644);

// ---- the timer dog

constexpr unsigned int TIMER_STATUS = 0x1;      // what its status operation says
constexpr unsigned int TIMER_BOOTSTATUS = 0x20; // as if the last reset was its own

// The deadline and whether it is armed; the log lock guards both, since
// a read of "expiries" looks at them outside the core's mutex.
unsigned long deadline;
bool armed;
unsigned int expiries;

// Counts a deadline that has passed; the log lock is held.
void see_expiry_locked()
{
    if (armed && (long)(jiffies - deadline) >= 0) {
        armed = false;
        expiries++;
        if (log_len + 1 < sizeof log_text) {
            log_text[log_len++] = 'E';
            log_text[log_len] = '\0';
        }
    }
}

void set_deadline(bool on, unsigned int seconds)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    see_expiry_locked();
    armed = on;
    deadline = jiffies + seconds * HZ;
    spin_unlock_irqrestore(&log_lock, flags);
}

int expiries_get(char *buffer, const struct kernel_param *)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    see_expiry_locked();
    unsigned int n = expiries;
    spin_unlock_irqrestore(&log_lock, flags);
    return snprintf(buffer, 4096, "%u\n", n);
}

const struct kernel_param_ops expiries_ops = {0, nullptr, expiries_get};
module_param_cb(expiries, &expiries_ops, nullptr, 0444);

void arm(struct watchdog_device *wdd) { set_deadline(true, wdd->timeout); }

int timer_start(struct watchdog_device *wdd)
{
    starts++;
    log_op('S');
    arm(wdd);
    return 0;
}

int timer_stop(struct watchdog_device *)
{
    stops++;
    log_op('T');
    set_deadline(false, 0);
    return 0;
}

int timer_ping(struct watchdog_device *wdd)
{
    pings++;
    log_op('P');
    arm(wdd);
    return 0;
}

unsigned int timer_status(struct watchdog_device *) { return TIMER_STATUS; }

int timer_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
    timeouts_set++;
    log_op('O');
    wdd->timeout = t;
    return 0;
}

unsigned int timer_timeleft(struct watchdog_device *)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    see_expiry_locked();
    long left = armed ? (long)(deadline - jiffies) : 0;
    spin_unlock_irqrestore(&log_lock, flags);
    return left > 0 ? (unsigned int)((left + HZ - 1) / HZ) : 0;
}

const struct watchdog_info timer_info = {WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING, 1,
                                         "wdt_test timer"};
const struct watchdog_ops timer_ops = {
    .owner = THIS_MODULE,
    .start = timer_start,
    .stop = timer_stop,
    .ping = timer_ping,
    .status = timer_status,
    .set_timeout = timer_set_timeout,
    .get_timeleft = timer_timeleft,
};
struct watchdog_device timer_dog = {
    .info = &timer_info,
    .ops = &timer_ops,
    .bootstatus = TIMER_BOOTSTATUS,
    .timeout = 30,
    .min_timeout = 1,
    .max_timeout = 60,
};
bool timer_dog_registered;
DEFINE_MUTEX(unregister_lock);

int unregister_set(const char *, const struct kernel_param *)
{
    mutex_lock(&unregister_lock);
    if (timer_dog_registered) {
        watchdog_unregister_device(&timer_dog);
        timer_dog_registered = false;
    }
    mutex_unlock(&unregister_lock);
    return 0;
}

const struct kernel_param_ops unregister_ops = {0, unregister_set, nullptr};
module_param_cb(unregister, &unregister_ops, nullptr, 0200);

// ---- the plain dog

int plain_start(struct watchdog_device *)
{
    plain_starts++;
    return 0;
}

int plain_stop(struct watchdog_device *)
{
    plain_stops++;
    return 0;
}

int plain_set_timeout(struct watchdog_device *, unsigned int)
{
    plain_timeout_calls++;
    return 0;
}

const struct watchdog_info plain_info = {WDIOF_SETTIMEOUT, 0, "wdt_test plain"};
const struct watchdog_ops plain_ops = {
    .owner = THIS_MODULE,
    .start = plain_start,
    .stop = plain_stop,
    .set_timeout = plain_set_timeout,
};
struct watchdog_device plain_dog = {.info = &plain_info, .ops = &plain_ops};

// ---- QEMU's ib700

constexpr u16 IB700_STOP_PORT = 0x441;
constexpr u16 IB700_START_PORT = 0x443;
constexpr unsigned int IB700_MAX_SECONDS = 30;

unsigned int ib700_code(unsigned int seconds) { return (IB700_MAX_SECONDS - seconds) / 2; }

void ib700_kick(struct watchdog_device *wdd)
{
    ib_code = ib700_code(wdd->timeout);
    outb((u8)ib_code, IB700_START_PORT);
}

int ib700_start(struct watchdog_device *wdd)
{
    ib_starts++;
    ib700_kick(wdd);
    return 0;
}

int ib700_stop(struct watchdog_device *)
{
    ib_stops++;
    outb(0, IB700_STOP_PORT);
    return 0;
}

int ib700_ping(struct watchdog_device *wdd)
{
    ib_pings++;
    ib700_kick(wdd);
    return 0;
}

// The board counts in steps of 2 s: an odd time-out rounds up.
int ib700_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
    wdd->timeout = IB700_MAX_SECONDS - ib700_code(t) * 2;
    return 0;
}

const struct watchdog_info ib700_info = {WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING, 0, "ib700"};
const struct watchdog_ops ib700_ops = {
    .owner = THIS_MODULE,
    .start = ib700_start,
    .stop = ib700_stop,
    .ping = ib700_ping,
    .set_timeout = ib700_set_timeout,
};
struct watchdog_device ib700_dog = {
    .info = &ib700_info,
    .ops = &ib700_ops,
    .timeout = 30,
    .min_timeout = 2,
    .max_timeout = IB700_MAX_SECONDS,
};

int wdt_test_init(void)
{
    int err;
    if (ib700 && (err = watchdog_register_device(&ib700_dog)))
        return err;
    if ((err = watchdog_register_device(&timer_dog)))
        goto out_ib700;
    timer_dog_registered = true;
    if ((err = watchdog_register_device(&plain_dog)))
        goto out_timer;
    return 0;

out_timer:
    watchdog_unregister_device(&timer_dog);
out_ib700:
    if (ib700)
        watchdog_unregister_device(&ib700_dog);
    return err;
}

void wdt_test_exit(void)
{
    watchdog_unregister_device(&plain_dog);
    unregister_set(nullptr, nullptr);
    if (ib700)
        watchdog_unregister_device(&ib700_dog);
}

} // namespace

module_init(wdt_test_init);
module_exit(wdt_test_exit);
