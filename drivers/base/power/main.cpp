// The system-sleep phases of devices.  Every registered device sits on one
// of five lists; a phase takes devices off one list (children before
// parents going down, parents before children coming back) and puts them
// on the next, so that a failure part-way leaves exactly the devices that
// went through the phase on its output list, ready to be walked back.
//
// dpm_list_mtx guards the lists and is dropped around every callback; a
// device is pinned by a reference meanwhile and may leave its list (it was
// removed), which the `list_empty(&entry)` tests after each call notice.
// Asynchronous devices run in the async workers; order between a parent
// and its children is kept by the per-device completion, reset before each
// phase and signalled when the device is done with it.
#include <tovix/async.h>
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/interrupt.h>
#include <tovix/kernel.h>
#include <tovix/ktime.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/mutex.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/suspend.h>
#include <tovix/timekeeping.h>

namespace {

LIST_HEAD(dpm_list);
LIST_HEAD(dpm_prepared_list);
LIST_HEAD(dpm_suspended_list);
LIST_HEAD(dpm_late_early_list);
LIST_HEAD(dpm_noirq_list);
DEFINE_MUTEX(dpm_list_mtx);

// The event the async workers use; set before any worker of a phase runs.
pm_message_t pm_transition;
// The first failure of the phase that runs now, from any device.
int async_error;

typedef int (*pm_callback_t)(struct device *);
typedef int (*legacy_suspend_t)(struct device *, pm_message_t);

inline struct device *entry_to_dev(struct list_head *e) { return container_of(e, struct device, power.entry); }

inline int read_async_error() { return READ_ONCE(async_error); }
inline void set_async_error(int e) { WRITE_ONCE(async_error, e); }

bool may_wakeup(struct device *dev) { return dev->power.can_wakeup && dev->power.wakeup; }

const char *pm_verb(int event)
{
    switch (event) {
    case PM_EVENT_SUSPEND:
        return "suspend";
    case PM_EVENT_RESUME:
        return "resume";
    case PM_EVENT_FREEZE:
        return "freeze";
    case PM_EVENT_QUIESCE:
        return "quiesce";
    case PM_EVENT_HIBERNATE:
        return "hibernate";
    case PM_EVENT_THAW:
        return "thaw";
    case PM_EVENT_RESTORE:
        return "restore";
    case PM_EVENT_RECOVER:
        return "recover";
    default:
        return "(unknown PM event)";
    }
}

// The event that undoes a suspend-side event, for unwinding a failed phase.
pm_message_t resume_event(pm_message_t sleep_state)
{
    switch (sleep_state.event) {
    case PM_EVENT_SUSPEND:
        return PMSG_RESUME;
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE:
        return PMSG_RECOVER;
    case PM_EVENT_HIBERNATE:
        return PMSG_RESTORE;
    default:
        return PMSG_ON;
    }
}

// ---- Callback choice.

enum phase { PHASE_MAIN, PHASE_LATE_EARLY, PHASE_NOIRQ };

pm_callback_t pm_op(const struct dev_pm_ops *ops, pm_message_t state, phase ph)
{
    switch (state.event) {
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE:
        return ph == PHASE_MAIN ? ops->freeze : ph == PHASE_LATE_EARLY ? ops->freeze_late : ops->freeze_noirq;
    case PM_EVENT_SUSPEND:
        return ph == PHASE_MAIN ? ops->suspend : ph == PHASE_LATE_EARLY ? ops->suspend_late : ops->suspend_noirq;
    case PM_EVENT_HIBERNATE:
        return ph == PHASE_MAIN ? ops->poweroff : ph == PHASE_LATE_EARLY ? ops->poweroff_late : ops->poweroff_noirq;
    case PM_EVENT_RESUME:
        return ph == PHASE_MAIN ? ops->resume : ph == PHASE_LATE_EARLY ? ops->resume_early : ops->resume_noirq;
    case PM_EVENT_THAW:
    case PM_EVENT_RECOVER:
        return ph == PHASE_MAIN ? ops->thaw : ph == PHASE_LATE_EARLY ? ops->thaw_early : ops->thaw_noirq;
    case PM_EVENT_RESTORE:
        return ph == PHASE_MAIN ? ops->restore : ph == PHASE_LATE_EARLY ? ops->restore_early : ops->restore_noirq;
    default:
        return nullptr;
    }
}

// Where the chosen table came from; indexes the texts below.
enum source { SRC_DOMAIN, SRC_TYPE, SRC_CLASS, SRC_BUS, SRC_DRIVER, SRC_LEGACY_CLASS, SRC_LEGACY_BUS, SRC_NONE };

// The text of a choice by the phase's prefix and the source.
enum prefix { PFX_NONE, PFX_LATE, PFX_EARLY, PFX_NOIRQ, PFX_COMPLETING };
const char *const choice_text[5][7] = {
    {"power domain ", "type ", "class ", "bus ", "driver ", "legacy class ", "legacy bus "},
    {"late power domain ", "late type ", "late class ", "late bus ", "late driver ", "", ""},
    {"early power domain ", "early type ", "early class ", "early bus ", "early driver ", "", ""},
    {"noirq power domain ", "noirq type ", "noirq class ", "noirq bus ", "noirq driver ", "", ""},
    {"completing power domain ", "completing type ", "completing class ", "completing bus ",
     "completing driver ", "", ""},
};

struct choice {
    pm_callback_t cb;
    legacy_suspend_t legacy_suspend;
    source src;
};

// The table of the first of domain, type, class and bus that has one; the
// main phases also take a class's or a bus's single old-style operation in
// place of a table.  An empty entry falls back to the driver's table.
template <typename Op>
choice choose(struct device *dev, Op op, bool legacy, bool resuming)
{
    choice c{nullptr, nullptr, SRC_NONE};
    const struct dev_pm_ops *table = nullptr;

    if (dev->pm_domain) {
        table = &dev->pm_domain->ops;
        c.src = SRC_DOMAIN;
    } else if (dev->type && dev->type->pm) {
        table = dev->type->pm;
        c.src = SRC_TYPE;
    } else if (dev->class_ && dev->class_->pm) {
        table = dev->class_->pm;
        c.src = SRC_CLASS;
    } else if (legacy && dev->class_ && (resuming ? !!dev->class_->resume : !!dev->class_->suspend)) {
        c.src = SRC_LEGACY_CLASS;
        if (resuming)
            c.cb = dev->class_->resume;
        else
            c.legacy_suspend = dev->class_->suspend;
        return c;
    } else if (dev->bus && dev->bus->pm) {
        table = dev->bus->pm;
        c.src = SRC_BUS;
    } else if (legacy && dev->bus && (resuming ? !!dev->bus->resume : !!dev->bus->suspend)) {
        c.src = SRC_LEGACY_BUS;
        if (resuming)
            c.cb = dev->bus->resume;
        else
            c.legacy_suspend = dev->bus->suspend;
        return c;
    }
    if (table)
        c.cb = op(table);
    if (!c.cb && dev->driver && dev->driver->pm) {
        c.cb = op(dev->driver->pm);
        c.src = SRC_DRIVER;
    }
    return c;
}

choice choose_phase(struct device *dev, pm_message_t state, phase ph, bool resuming)
{
    return choose(dev, [&](const struct dev_pm_ops *ops) { return pm_op(ops, state, ph); }, ph == PHASE_MAIN,
                  resuming);
}

const char *text_of(const choice &c, prefix p) { return c.src == SRC_NONE ? "" : choice_text[p][c.src]; }

// ---- Running a callback.

void pm_dev_dbg(struct device *dev, pm_message_t state, const char *info)
{
    dev_dbg(dev, "%s%s%s\n", info, pm_verb(state.event),
            ((state.event & PM_EVENT_SLEEP) && may_wakeup(dev)) ? ", may wakeup" : "");
}

void pm_dev_err(struct device *dev, pm_message_t state, const char *info, int error)
{
    pr_err("PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_verb(state.event), info, error);
}

ktime_t initcall_debug_start(struct device *dev)
{
    if (!pm_print_times_enabled)
        return 0;
    pr_info("calling  %s+ @ %i, parent: %s\n", dev_name(dev), current->pid,
            dev->parent ? dev_name(dev->parent) : "none");
    return ktime_get();
}

void initcall_debug_report(struct device *dev, ktime_t calltime, int error)
{
    if (!pm_print_times_enabled)
        return;
    s64 nsecs = ktime_to_ns(ktime_sub(ktime_get(), calltime));
    pr_info("call %s+ returned %d after %lld usecs\n", dev_name(dev), error, (long long)(nsecs >> 10));
}

int dpm_run_callback(pm_callback_t cb, struct device *dev, pm_message_t state, const char *info)
{
    if (!cb)
        return 0;
    ktime_t calltime = initcall_debug_start(dev);
    pm_dev_dbg(dev, state, info);
    int error = cb(dev);
    __suspend_report_result("dpm_run_callback", reinterpret_cast<void *>(cb), error);
    initcall_debug_report(dev, calltime, error);
    return error;
}

int legacy_suspend(struct device *dev, pm_message_t state, legacy_suspend_t cb, const char *info)
{
    ktime_t calltime = initcall_debug_start(dev);
    pm_dev_dbg(dev, state, info);
    int error = cb(dev, state);
    __suspend_report_result("legacy_suspend", reinterpret_cast<void *>(cb), error);
    initcall_debug_report(dev, calltime, error);
    return error;
}

int run_choice(const choice &c, struct device *dev, pm_message_t state, const char *info)
{
    if (c.legacy_suspend)
        return legacy_suspend(dev, state, c.legacy_suspend, info);
    return dpm_run_callback(c.cb, dev, state, info);
}

void dpm_show_time(ktime_t starttime, pm_message_t state, const char *info)
{
    u64 usecs64 = static_cast<u64>(ktime_to_ns(ktime_sub(ktime_get(), starttime)));
    do_div(usecs64, 1000u);
    unsigned long usecs = static_cast<unsigned long>(usecs64);
    if (usecs == 0)
        usecs = 1;
    pr_info("PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "", info ? " " : "",
            pm_verb(state.event), static_cast<long>(usecs / 1000), static_cast<long>(usecs % 1000));
}

// ---- Ordering.

bool is_async(struct device *dev) { return dev->power.async_suspend && pm_async_enabled; }

void dpm_wait(struct device *dev, bool async)
{
    if (!dev)
        return;
    if (async || is_async(dev))
        wait_for_completion(&dev->power.completion);
}

int dpm_wait_fn(struct device *dev, void *async_ptr)
{
    dpm_wait(dev, *static_cast<bool *>(async_ptr));
    return 0;
}

void dpm_wait_for_children(struct device *dev, bool async) { device_for_each_child(dev, &async, dpm_wait_fn); }

// ---- Resume side, one device.

int device_resume_noirq(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;

    if (dev->power.syscore || dev->power.direct_complete)
        goto out;
    if (!dev->power.is_noirq_suspended)
        goto out;
    dpm_wait(dev->parent, async);
    {
        choice c = choose_phase(dev, state, PHASE_NOIRQ, true);
        error = run_choice(c, dev, state, text_of(c, PFX_NOIRQ));
    }
    dev->power.is_noirq_suspended = false;
out:
    complete_all(&dev->power.completion);
    return error;
}

int device_resume_early(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;

    if (dev->power.syscore || dev->power.direct_complete)
        goto out;
    if (!dev->power.is_late_suspended)
        goto out;
    dpm_wait(dev->parent, async);
    {
        choice c = choose_phase(dev, state, PHASE_LATE_EARLY, true);
        error = run_choice(c, dev, state, text_of(c, PFX_EARLY));
    }
    dev->power.is_late_suspended = false;
out:
    // The late phase disabled run-time PM of every device it reached.
    pm_runtime_enable(dev);
    complete_all(&dev->power.completion);
    return error;
}

int device_resume(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;

    if (dev->power.syscore)
        goto complete;
    if (dev->power.direct_complete) {
        // It stayed run-time suspended throughout; undo the disable of
        // the suspend phase.
        pm_runtime_enable(dev);
        goto complete;
    }
    dpm_wait(dev->parent, async);
    device_lock(dev);
    // Children may be added below a resumed device before it completes.
    dev->power.is_prepared = false;
    if (dev->power.is_suspended) {
        choice c = choose_phase(dev, state, PHASE_MAIN, true);
        error = run_choice(c, dev, state, text_of(c, PFX_NONE));
        dev->power.is_suspended = false;
    }
    device_unlock(dev);
complete:
    complete_all(&dev->power.completion);
    return error;
}

void async_resume_noirq(void *data, async_cookie_t)
{
    auto *dev = static_cast<struct device *>(data);
    int error = device_resume_noirq(dev, pm_transition, true);
    if (error)
        pm_dev_err(dev, pm_transition, " async", error);
    put_device(dev);
}

void async_resume_early(void *data, async_cookie_t)
{
    auto *dev = static_cast<struct device *>(data);
    int error = device_resume_early(dev, pm_transition, true);
    if (error)
        pm_dev_err(dev, pm_transition, " async", error);
    put_device(dev);
}

void async_resume(void *data, async_cookie_t)
{
    auto *dev = static_cast<struct device *>(data);
    int error = device_resume(dev, pm_transition, true);
    if (error)
        pm_dev_err(dev, pm_transition, " async", error);
    put_device(dev);
}

// The shared walk of the two resume phases that move each device at once.
// `one` is the synchronous step, `worker` the async one.
void resume_walk(struct list_head *from, struct list_head *to, pm_message_t state,
                 int (*one)(struct device *, pm_message_t, bool), async_func_t worker, const char *info,
                 int *failed_counter, enum suspend_stat_step step)
{
    struct device *dev;

    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    // Start every async device first, so that they overlap with the
    // synchronous ones and with each other.
    list_for_each_entry (dev, from, power.entry) {
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);
            async_schedule(worker, dev);
        }
    }
    while (!list_empty(from)) {
        dev = entry_to_dev(from->next);
        get_device(dev);
        list_move_tail(&dev->power.entry, to);
        mutex_unlock(&dpm_list_mtx);
        if (!is_async(dev)) {
            int error = one(dev, state, false);
            if (error) {
                (*failed_counter)++;
                dpm_save_failed_step(step);
                dpm_save_failed_dev(dev_name(dev));
                pm_dev_err(dev, state, info, error);
            }
        }
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
}

// ---- Suspend side, one device.

// The two phases after the main one stop at the same points and differ only
// in the callbacks chosen and the mark a success leaves on the device.
int suspend_after_main(struct device *dev, pm_message_t state, bool async, phase ph, prefix pfx)
{
    int error = 0;

    if (read_async_error())
        goto complete;
    if (pm_wakeup_pending()) {
        set_async_error(-EBUSY);
        goto complete;
    }
    if (dev->power.syscore || dev->power.direct_complete)
        goto complete;
    dpm_wait_for_children(dev, async);
    {
        choice c = choose_phase(dev, state, ph, false);
        error = run_choice(c, dev, state, text_of(c, pfx));
    }
    if (error)
        set_async_error(error);
    else if (ph == PHASE_NOIRQ)
        dev->power.is_noirq_suspended = true;
    else
        dev->power.is_late_suspended = true;
complete:
    complete_all(&dev->power.completion);
    return error;
}

int __device_suspend_noirq(struct device *dev, pm_message_t state, bool async)
{
    return suspend_after_main(dev, state, async, PHASE_NOIRQ, PFX_NOIRQ);
}

int __device_suspend_late(struct device *dev, pm_message_t state, bool async)
{
    __pm_runtime_disable(dev, false);
    return suspend_after_main(dev, state, async, PHASE_LATE_EARLY, PFX_LATE);
}

int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;

    dpm_wait_for_children(dev, async);
    if (read_async_error())
        goto complete;
    // A run-time resume that was about to happen is a wake-up request.
    if (pm_runtime_barrier(dev) && may_wakeup(dev))
        pm_wakeup_event(dev, 0);
    if (pm_wakeup_pending()) {
        set_async_error(-EBUSY);
        goto complete;
    }
    if (dev->power.syscore)
        goto complete;
    if (dev->power.direct_complete) {
        if (pm_runtime_status_suspended(dev)) {
            pm_runtime_disable(dev);
            // Still suspended, and only this call keeps run-time PM off:
            // it stays as it is through the whole transition.
            if (pm_runtime_status_suspended(dev) && dev->power.disable_depth == 1)
                goto complete;
            pm_runtime_enable(dev);
        }
        dev->power.direct_complete = false;
    }

    device_lock(dev);
    {
        choice c = choose_phase(dev, state, PHASE_MAIN, false);
        error = run_choice(c, dev, state, text_of(c, PFX_NONE));
    }
    if (!error) {
        dev->power.is_suspended = true;
        struct device *parent = dev->parent;
        if (parent) {
            spin_lock_irq(&parent->power.lock);
            parent->power.direct_complete = false;
            if (dev->power.wakeup_path && !parent->power.ignore_children)
                parent->power.wakeup_path = true;
            spin_unlock_irq(&parent->power.lock);
        }
    }
    device_unlock(dev);
complete:
    // The failure is visible before anyone waiting on this device wakes:
    // a parent then skips its own callback instead of racing the flag.
    if (error)
        set_async_error(error);
    complete_all(&dev->power.completion);
    return error;
}

template <int (*Step)(struct device *, pm_message_t, bool)>
void async_suspend_worker(void *data, async_cookie_t)
{
    auto *dev = static_cast<struct device *>(data);
    int error = Step(dev, pm_transition, true);
    if (error) {
        dpm_save_failed_dev(dev_name(dev));
        pm_dev_err(dev, pm_transition, " async", error);
    }
    put_device(dev);
}

// Resets the completion and runs the step now, or hands the device to a
// worker (which drops the reference taken here).
template <int (*Step)(struct device *, pm_message_t, bool)>
int device_suspend_step(struct device *dev)
{
    reinit_completion(&dev->power.completion);
    if (is_async(dev)) {
        get_device(dev);
        async_schedule(async_suspend_worker<Step>, dev);
        return 0;
    }
    return Step(dev, pm_transition, false);
}

// The suspend-side walk shared by the three phases: last device first,
// each moved to the head of `to` unless it failed synchronously.
int suspend_walk(struct list_head *from, struct list_head *to, pm_message_t state, int (*step)(struct device *),
                 const char *info, bool reenable_on_error)
{
    int error = 0;

    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    set_async_error(0);
    while (!list_empty(from)) {
        struct device *dev = entry_to_dev(from->prev);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        error = step(dev);
        mutex_lock(&dpm_list_mtx);
        if (error) {
            // The late step disabled run-time PM before it failed; the
            // device stays behind and no early resume will see it.
            if (reenable_on_error)
                pm_runtime_enable(dev);
            pm_dev_err(dev, state, info, error);
            dpm_save_failed_dev(dev_name(dev));
            put_device(dev);
            break;
        }
        if (!list_empty(&dev->power.entry))
            list_move(&dev->power.entry, to);
        put_device(dev);
        if (read_async_error())
            break;
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
    if (!error)
        error = read_async_error();
    return error;
}

// ---- Prepare and complete.

int device_prepare(struct device *dev, pm_message_t state)
{
    int ret = 0;

    if (dev->power.syscore)
        return 0;
    // No run-time suspend from here to complete; a pending resume still runs.
    pm_runtime_get_noresume(dev);
    device_lock(dev);
    dev->power.wakeup_path = may_wakeup(dev);
    choice c = choose(dev, [](const struct dev_pm_ops *ops) { return ops->prepare; }, false, false);
    if (c.cb)
        ret = c.cb(dev);
    device_unlock(dev);
    if (ret < 0) {
        __suspend_report_result("device_prepare", reinterpret_cast<void *>(c.cb), ret);
        pm_runtime_put(dev);
        return ret;
    }
    // A positive answer: the device may stay run-time suspended through a
    // suspend to RAM.
    spin_lock_irq(&dev->power.lock);
    dev->power.direct_complete = ret > 0 && state.event == PM_EVENT_SUSPEND;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

typedef void (*complete_cb_t)(struct device *);

void device_complete(struct device *dev, pm_message_t state)
{
    if (dev->power.syscore)
        return;
    device_lock(dev);
    // complete has no result; the choice works on its slot's address.
    const struct dev_pm_ops *table = nullptr;
    source src = SRC_NONE;
    if (dev->pm_domain) {
        table = &dev->pm_domain->ops;
        src = SRC_DOMAIN;
    } else if (dev->type && dev->type->pm) {
        table = dev->type->pm;
        src = SRC_TYPE;
    } else if (dev->class_ && dev->class_->pm) {
        table = dev->class_->pm;
        src = SRC_CLASS;
    } else if (dev->bus && dev->bus->pm) {
        table = dev->bus->pm;
        src = SRC_BUS;
    }
    complete_cb_t cb = table ? table->complete : nullptr;
    if (!cb && dev->driver && dev->driver->pm) {
        cb = dev->driver->pm->complete;
        src = SRC_DRIVER;
    }
    if (cb) {
        pm_dev_dbg(dev, state, choice_text[PFX_COMPLETING][src]);
        cb(dev);
    }
    device_unlock(dev);
    pm_runtime_put(dev);
}

int suspend_noirq_one(struct device *dev) { return device_suspend_step<__device_suspend_noirq>(dev); }
int suspend_late_one(struct device *dev) { return device_suspend_step<__device_suspend_late>(dev); }
int suspend_one(struct device *dev) { return device_suspend_step<__device_suspend>(dev); }

} // namespace

extern "C" {

// ---- The device list.

void device_pm_sleep_init(struct device *dev)
{
    dev->power.is_prepared = false;
    dev->power.is_suspended = false;
    dev->power.is_noirq_suspended = false;
    dev->power.is_late_suspended = false;
    init_completion(&dev->power.completion);
    complete_all(&dev->power.completion);
    dev->power.wakeup = nullptr;
    INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_init(struct device *dev)
{
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        dev->power.early_init = true;
    }
    device_pm_sleep_init(dev);
    pm_runtime_init(dev);
}

void device_pm_lock(void) { mutex_lock(&dpm_list_mtx); }
void device_pm_unlock(void) { mutex_unlock(&dpm_list_mtx); }

static const char *bus_name_of(struct device *dev) { return dev->bus ? dev->bus->name : "No Bus"; }

void device_pm_add(struct device *dev)
{
    pr_debug("PM: Adding info for %s:%s\n", bus_name_of(dev), dev_name(dev));
    mutex_lock(&dpm_list_mtx);
    if (dev->parent && dev->parent->power.is_prepared)
        dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
    list_add_tail(&dev->power.entry, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void device_pm_remove(struct device *dev)
{
    pr_debug("PM: Removing info for %s:%s\n", bus_name_of(dev), dev_name(dev));
    // Nobody waits for a device that is gone.
    complete_all(&dev->power.completion);
    mutex_lock(&dpm_list_mtx);
    list_del_init(&dev->power.entry);
    mutex_unlock(&dpm_list_mtx);
    device_wakeup_disable(dev);
    pm_runtime_remove(dev);
}

void device_pm_move_before(struct device *deva, struct device *devb)
{
    pr_debug("PM: Moving %s:%s before %s:%s\n", bus_name_of(deva), dev_name(deva), bus_name_of(devb),
             dev_name(devb));
    list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_after(struct device *deva, struct device *devb)
{
    pr_debug("PM: Moving %s:%s after %s:%s\n", bus_name_of(deva), dev_name(deva), bus_name_of(devb),
             dev_name(devb));
    list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_last(struct device *dev)
{
    pr_debug("PM: Moving %s:%s to end of list\n", bus_name_of(dev), dev_name(dev));
    list_move_tail(&dev->power.entry, &dpm_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
    struct device *dev;

    if (!fn)
        return;
    device_pm_lock();
    list_for_each_entry (dev, &dpm_list, power.entry)
        fn(dev, data);
    device_pm_unlock();
}
EXPORT_SYMBOL_GPL(dpm_for_each_dev);

int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
    dpm_wait(dev, subordinate->power.async_suspend);
    return read_async_error();
}
EXPORT_SYMBOL_GPL(device_pm_wait_for_dev);

void __suspend_report_result(const char *function, void *fn, int ret)
{
    if (ret)
        pr_err("%s(): %pF returns %d\n", function, fn, ret);
}
EXPORT_SYMBOL_GPL(__suspend_report_result);

// ---- Resume side.

void dpm_resume_noirq(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    resume_walk(&dpm_noirq_list, &dpm_late_early_list, state, device_resume_noirq, async_resume_noirq, " noirq",
                &suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ);
    dpm_show_time(starttime, state, "noirq");
    resume_device_irqs();
}

void dpm_resume_early(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    resume_walk(&dpm_late_early_list, &dpm_suspended_list, state, device_resume_early, async_resume_early,
                " early", &suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY);
    dpm_show_time(starttime, state, "early");
}

void dpm_resume_start(pm_message_t state)
{
    dpm_resume_noirq(state);
    dpm_resume_early(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_start);

void dpm_resume(pm_message_t state)
{
    struct device *dev;
    ktime_t starttime = ktime_get();

    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    set_async_error(0);
    list_for_each_entry (dev, &dpm_suspended_list, power.entry) {
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);
            async_schedule(async_resume, dev);
        }
    }
    while (!list_empty(&dpm_suspended_list)) {
        dev = entry_to_dev(dpm_suspended_list.next);
        get_device(dev);
        if (!is_async(dev)) {
            mutex_unlock(&dpm_list_mtx);
            int error = device_resume(dev, state, false);
            if (error) {
                suspend_stats.failed_resume++;
                dpm_save_failed_step(SUSPEND_RESUME);
                dpm_save_failed_dev(dev_name(dev));
                pm_dev_err(dev, state, "", error);
            }
            mutex_lock(&dpm_list_mtx);
        }
        if (!list_empty(&dev->power.entry))
            list_move_tail(&dev->power.entry, &dpm_prepared_list);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
    dpm_show_time(starttime, state, nullptr);
}

void dpm_complete(pm_message_t state)
{
    LIST_HEAD(list);

    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_prepared_list)) {
        struct device *dev = entry_to_dev(dpm_prepared_list.prev);
        get_device(dev);
        dev->power.is_prepared = false;
        list_move(&dev->power.entry, &list);
        mutex_unlock(&dpm_list_mtx);
        device_complete(dev, state);
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    // Devices added during the transition stay behind the old ones.
    list_splice(&list, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void dpm_resume_end(pm_message_t state)
{
    dpm_resume(state);
    dpm_complete(state);
}
EXPORT_SYMBOL_GPL(dpm_resume_end);

// ---- Suspend side.

int dpm_prepare(pm_message_t state)
{
    int error = 0;

    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_list)) {
        struct device *dev = entry_to_dev(dpm_list.next);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        error = device_prepare(dev, state);
        mutex_lock(&dpm_list_mtx);
        if (error) {
            if (error == -EAGAIN) {
                // Asked to be tried again: it is still first.
                put_device(dev);
                error = 0;
                continue;
            }
            pr_info("PM: Device %s not prepared for power transition: code %d\n", dev_name(dev), error);
            put_device(dev);
            break;
        }
        dev->power.is_prepared = true;
        if (!list_empty(&dev->power.entry))
            list_move_tail(&dev->power.entry, &dpm_prepared_list);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    return error;
}

int dpm_suspend(pm_message_t state)
{
    ktime_t starttime = ktime_get();

    int error = suspend_walk(&dpm_prepared_list, &dpm_suspended_list, state, suspend_one, "", false);
    if (error) {
        suspend_stats.failed_suspend++;
        dpm_save_failed_step(SUSPEND_SUSPEND);
    } else {
        dpm_show_time(starttime, state, nullptr);
    }
    return error;
}

int dpm_suspend_start(pm_message_t state)
{
    int error = dpm_prepare(state);
    if (error) {
        suspend_stats.failed_prepare++;
        dpm_save_failed_step(SUSPEND_PREPARE);
        return error;
    }
    return dpm_suspend(state);
}
EXPORT_SYMBOL_GPL(dpm_suspend_start);

int dpm_suspend_late(pm_message_t state)
{
    ktime_t starttime = ktime_get();

    int error = suspend_walk(&dpm_suspended_list, &dpm_late_early_list, state, suspend_late_one, " late", true);
    if (error) {
        suspend_stats.failed_suspend_late++;
        dpm_save_failed_step(SUSPEND_SUSPEND_LATE);
        dpm_resume_early(resume_event(state));
    } else {
        dpm_show_time(starttime, state, "late");
    }
    return error;
}

int dpm_suspend_noirq(pm_message_t state)
{
    ktime_t starttime = ktime_get();

    suspend_device_irqs();
    int error = suspend_walk(&dpm_late_early_list, &dpm_noirq_list, state, suspend_noirq_one, " noirq", false);
    if (error) {
        suspend_stats.failed_suspend_noirq++;
        dpm_save_failed_step(SUSPEND_SUSPEND_NOIRQ);
        dpm_resume_noirq(resume_event(state));
    } else {
        dpm_show_time(starttime, state, "noirq");
    }
    return error;
}

int dpm_suspend_end(pm_message_t state)
{
    int error = dpm_suspend_late(state);
    if (error)
        return error;
    error = dpm_suspend_noirq(state);
    if (error) {
        // The noirq unwind left the late-suspended devices for us.
        dpm_resume_early(resume_event(state));
        return error;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(dpm_suspend_end);

} // extern "C"
