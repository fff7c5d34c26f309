// Clock event devices: programmable timers that interrupt once at a
// programmed time or periodically.  Drivers fill a `clock_event_device`
// and register it; the tick layer (tick.h) decides which device serves
// which CPU and installs the event handler.
//
// Every registration first offers the device to the pipeline, and the
// co-kernel may later take it over: it then swaps `mult`, `shift`,
// `set_mode` and `set_next_event` for its own emulation.  So nothing here
// or in the tick layer caches those four fields: they are read from the
// device at every call.  Programming runs with interrupts disabled on the
// CPU that owns the device; the registry is guarded by `clockevents_lock`.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/list.h>
#include <tovix/types.h>

#include <tovix/ktime.h>

struct module;
struct oflux_timer;

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN = 1,
    CLOCK_EVT_MODE_PERIODIC = 2,
    CLOCK_EVT_MODE_ONESHOT = 3,
    CLOCK_EVT_MODE_RESUME = 4,
};

// The reasons of clockevents_notify.
enum clock_event_nofitiers {
    CLOCK_EVT_NOTIFY_ADD = 0,
    CLOCK_EVT_NOTIFY_BROADCAST_ON = 1,
    CLOCK_EVT_NOTIFY_BROADCAST_OFF = 2,
    CLOCK_EVT_NOTIFY_BROADCAST_FORCE = 3,
    CLOCK_EVT_NOTIFY_BROADCAST_ENTER = 4,
    CLOCK_EVT_NOTIFY_BROADCAST_EXIT = 5,
    CLOCK_EVT_NOTIFY_SUSPEND = 6,
    CLOCK_EVT_NOTIFY_RESUME = 7,
    CLOCK_EVT_NOTIFY_CPU_DYING = 8,
    CLOCK_EVT_NOTIFY_CPU_DEAD = 9,
};

#define CE_FEAT_PERIODIC 0x01
#define CE_FEAT_ONESHOT 0x02
#define CE_FEAT_KTIME 0x04
#define CE_FEAT_C3STOP 0x08
#define CE_FEAT_DUMMY 0x10
#define CE_FEAT_DYNIRQ 0x20
#define CE_FEAT_PERCPU 0x40
#define CE_FEAT_HRTIMER 0x80

// Programming gives up once the minimum delta reaches one tick (4 ms).
#define MIN_DELTA_LIMIT 4000000ULL

extern "C" {

struct clock_event_device {
    void (*event_handler)(struct clock_event_device *dev);
    int (*set_next_event)(unsigned long delta, struct clock_event_device *dev);
    int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_mode mode;
    unsigned int features;
    unsigned long retries;
    void (*broadcast)(const struct cpumask *mask);
    void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
    void (*suspend)(struct clock_event_device *dev);
    void (*resume)(struct clock_event_device *dev);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char *name;
    int rating;
    int irq;
    int bound_on;
    const struct cpumask *cpumask;
    struct list_head list;
    struct module *owner;
    struct oflux_timer *oflux_timer;
    unsigned int oflux_stolen;
};

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
// Device ticks to ns, rounded up (but for the maximum of a device whose
// tick is shorter than a ns), at least 1000.
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
void clockevents_shutdown(struct clock_event_device *dev);
// 0, or -62 (-ETIME) for an expiry that passed (unless forced) or a device
// that cannot be programmed even at its widest minimum delta.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *dev);
int clockevents_notify(unsigned long reason, void *arg);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);

} // extern "C"
