// Run-time power management on unregistered test devices whose driver
// table logs every callback and answers what the case asks.  Queued
// requests are waited for by flushing the "pm" workqueue; timers by
// waiting for the state they lead to (a generous bound means "hung"), and
// their times are checked in jiffies against the armed expiry, never
// against the wall clock.
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

// Callback tables name only the entries they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

enum cb_kind { CB_IDLE, CB_SUSPEND, CB_RESUME };

struct tdev {
    struct device dev;
    struct device_driver drv;
    int answer[3];     // what each callback returns
    int calls[3];      // how often each ran
    unsigned long suspended_at; // jiffies of the last suspend callback
    bool irqs_off_in_cb;
    bool noio_in_cb;
};

// A shared log of (device, callback) in the order they ran.
struct log_entry {
    struct tdev *who;
    cb_kind what;
};
log_entry cb_log[32];
int cb_log_len;

tdev *to_tdev(struct device *dev) { return container_of(dev, struct tdev, dev); }

int record(struct device *dev, cb_kind k)
{
    tdev *d = to_tdev(dev);
    d->calls[k]++;
    d->irqs_off_in_cb = irqs_disabled();
    d->noio_in_cb = (current->flags & PF_MEMALLOC_NOIO) != 0;
    if (cb_log_len < 32)
        cb_log[cb_log_len++] = {d, k};
    return d->answer[k];
}

int t_idle(struct device *dev) { return record(dev, CB_IDLE); }
int t_suspend(struct device *dev)
{
    to_tdev(dev)->suspended_at = jiffies;
    return record(dev, CB_SUSPEND);
}
int t_resume(struct device *dev) { return record(dev, CB_RESUME); }

const struct dev_pm_ops t_ops = {
    .runtime_suspend = t_suspend,
    .runtime_resume = t_resume,
    .runtime_idle = t_idle,
};

void t_release(struct device *dev) { kfree(to_tdev(dev)); }

// An active, enabled device (optionally under a parent).
tdev *make_dev(struct device *parent = nullptr, bool active = true)
{
    auto *d = static_cast<tdev *>(kzalloc(sizeof(tdev), GFP_KERNEL_CTX));
    device_initialize(&d->dev);
    d->dev.parent = parent;
    d->dev.release = t_release;
    d->drv.name = "rpm_test";
    d->drv.pm = &t_ops;
    d->dev.driver = &d->drv;
    if (active)
        pm_runtime_set_active(&d->dev);
    pm_runtime_enable(&d->dev);
    return d;
}

void drop_dev(tdev *d)
{
    pm_runtime_disable(&d->dev);
    pm_runtime_remove(&d->dev);
    d->dev.parent = nullptr;
    put_device(&d->dev);
}

void reset_log() { cb_log_len = 0; }

// Waits (bounded: the bound means "hung") for a status the timer leads to.
bool wait_status(tdev *d, enum rpm_status s)
{
    for (int i = 0; i < 60 * HZ; i++) {
        if (d->dev.power.runtime_status == s)
            return true;
        schedule_timeout_uninterruptible(1);
    }
    return false;
}

// ---- Counts and simple results.

void idle_with_usage_count_queues_nothing(ktest *t)
{
    tdev *d = make_dev();
    pm_runtime_get_noresume(&d->dev);
    KT_EXPECT_EQ(t, pm_runtime_idle(&d->dev), -EAGAIN);
    KT_EXPECT_EQ(t, pm_request_idle(&d->dev), -EAGAIN);
    KT_EXPECT(t, !d->dev.power.request_pending);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, d->calls[CB_IDLE], 0);
    KT_EXPECT_EQ(t, d->calls[CB_SUSPEND], 0);
    pm_runtime_put_noidle(&d->dev);
    drop_dev(d);
}

// Synchronous resume from each starting point.
void resume_results(ktest *t)
{
    struct row {
        const char *what;
        bool start_active;
        bool disabled;
        bool system_suspended;
        int result;
        int resume_calls;
    };
    static const row rows[] = {
        {"active", true, false, false, 1, 0},
        {"suspended", false, false, false, 0, 1},
        {"disabled", false, true, false, -EACCES, 0},
        {"disabled active", true, true, false, -EACCES, 0},
        {"system-suspended, depth 1, active", true, true, true, 1, 0},
        {"system-suspended but suspended", false, true, true, -EACCES, 0},
    };
    for (const row &r : rows) {
        tdev *d = make_dev(nullptr, r.start_active);
        if (r.disabled)
            pm_runtime_disable(&d->dev);
        d->dev.power.is_suspended = r.system_suspended;
        int ret = pm_runtime_resume(&d->dev);
        if (ret != r.result || d->calls[CB_RESUME] != r.resume_calls)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %d calls %d", r.what, ret, d->calls[CB_RESUME]);
        d->dev.power.is_suspended = false;
        if (r.disabled)
            pm_runtime_enable(&d->dev);
        drop_dev(d);
    }
}

// What a failing suspend callback leaves behind.
void suspend_callback_errors(ktest *t)
{
    struct row {
        int answer;
        int result;
        int kept_error;
        int next_resume;
        int next_suspend;
    };
    static const row rows[] = {
        {-EBUSY, -EBUSY, 0, 1, -EBUSY},
        {-EAGAIN, -EAGAIN, 0, 1, -EAGAIN},
        {-EIO, -EIO, -EIO, -EINVAL, -EINVAL},
        // -EACCES would read as "disabled": it comes back as -EIO.
        {-EACCES, -EIO, -EACCES, -EINVAL, -EINVAL},
    };
    for (const row &r : rows) {
        tdev *d = make_dev();
        d->answer[CB_SUSPEND] = r.answer;
        int ret = pm_runtime_suspend(&d->dev);
        KT_EXPECT_EQ(t, ret, r.result);
        KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
        KT_EXPECT_EQ(t, d->dev.power.runtime_error, r.kept_error);
        KT_EXPECT_EQ(t, pm_runtime_resume(&d->dev), r.next_resume);
        KT_EXPECT_EQ(t, pm_runtime_suspend(&d->dev), r.next_suspend);
        if (r.kept_error) {
            // Only setting the status clears a hard error.
            d->answer[CB_SUSPEND] = 0;
            KT_EXPECT_EQ(t, pm_runtime_set_active(&d->dev), 0);
            KT_EXPECT_EQ(t, d->dev.power.runtime_error, 0);
            KT_EXPECT_EQ(t, pm_runtime_suspend(&d->dev), 0);
        }
        drop_dev(d);
    }
}

// A failed resume leaves the device suspended with the error kept.
void resume_callback_error_keeps_device_suspended(ktest *t)
{
    tdev *d = make_dev(nullptr, false);
    d->answer[CB_RESUME] = -ENXIO;
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&d->dev), -ENXIO);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
    KT_EXPECT_EQ(t, d->dev.power.runtime_error, -ENXIO);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 1);
    pm_runtime_put_noidle(&d->dev);
    drop_dev(d);
}

void unbalanced_enable_warns(ktest *t)
{
    tdev *d = make_dev();
    ktest_capture_begin();
    pm_runtime_enable(&d->dev);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, log && strstr(log, "Unbalanced pm_runtime_enable!"));
    KT_EXPECT_EQ(t, d->dev.power.disable_depth, 0u);
    // Still enabled: one disable turns it off.
    pm_runtime_disable(&d->dev);
    KT_EXPECT(t, !pm_runtime_enabled(&d->dev));
    pm_runtime_enable(&d->dev);
    drop_dev(d);
}

// Setting the status: refused while enabled, bad values, a suspended
// parent that minds its children.
void set_status_rules(ktest *t)
{
    tdev *d = make_dev();
    KT_EXPECT_EQ(t, __pm_runtime_set_status(&d->dev, RPM_SUSPENDED), -EAGAIN);
    pm_runtime_disable(&d->dev);
    KT_EXPECT_EQ(t, __pm_runtime_set_status(&d->dev, RPM_RESUMING), -EINVAL);
    KT_EXPECT_EQ(t, __pm_runtime_set_status(&d->dev, RPM_SUSPENDED), 0);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
    pm_runtime_enable(&d->dev);

    tdev *p = make_dev(nullptr, false);
    tdev *c = make_dev(&p->dev, false);
    pm_runtime_disable(&c->dev);
    KT_EXPECT_EQ(t, pm_runtime_set_active(&c->dev), -EBUSY);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 0);
    p->dev.power.ignore_children = true;
    KT_EXPECT_EQ(t, pm_runtime_set_active(&c->dev), 0);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 1);
    pm_runtime_set_suspended(&c->dev);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 0);
    pm_runtime_enable(&c->dev);
    drop_dev(c);
    drop_dev(p);
    drop_dev(d);
}

// ---- Parents and children.

void resume_brings_up_the_parent_first(ktest *t)
{
    tdev *p = make_dev(nullptr, false);
    tdev *c = make_dev(&p->dev, false);
    reset_log();
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&c->dev), 0);
    KT_EXPECT_EQ(t, cb_log_len, 2);
    KT_EXPECT(t, cb_log[0].who == p && cb_log[0].what == CB_RESUME);
    KT_EXPECT(t, cb_log[1].who == c && cb_log[1].what == CB_RESUME);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 1);
    flush_workqueue(pm_wq);
    // The parent holds no usage reference of the child's: only the child count.
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), 0);
    KT_EXPECT_EQ(t, p->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&p->dev), -EBUSY);

    // The child's suspend hands the parent an idle request, which
    // suspends it.
    reset_log();
    KT_EXPECT_EQ(t, pm_runtime_put_sync(&c->dev), 0);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, c->dev.power.runtime_status, RPM_SUSPENDED);
    KT_EXPECT_EQ(t, p->dev.power.runtime_status, RPM_SUSPENDED);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 0);
    KT_EXPECT_EQ(t, p->calls[CB_IDLE], 1);

    // A parent that ignores its children suspends under an active one.
    p->dev.power.ignore_children = true;
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&p->dev), 0);
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&c->dev), 0);
    pm_runtime_put_noidle(&p->dev);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&p->dev), 0);
    KT_EXPECT_EQ(t, c->dev.power.runtime_status, RPM_ACTIVE);
    pm_runtime_put_noidle(&c->dev);
    drop_dev(c);
    drop_dev(p);
}

// A parent that fails to resume keeps the child down with -EBUSY.
void parent_resume_failure_is_ebusy(ktest *t)
{
    tdev *p = make_dev(nullptr, false);
    tdev *c = make_dev(&p->dev, false);
    p->answer[CB_RESUME] = -EIO;
    KT_EXPECT_EQ(t, pm_runtime_resume(&c->dev), -EBUSY);
    KT_EXPECT_EQ(t, c->calls[CB_RESUME], 0);
    KT_EXPECT_EQ(t, c->dev.power.runtime_status, RPM_SUSPENDED);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), 0);
    p->answer[CB_RESUME] = 0;
    pm_runtime_disable(&p->dev);
    pm_runtime_set_suspended(&p->dev);
    pm_runtime_enable(&p->dev);
    drop_dev(c);
    drop_dev(p);
}

// ---- Asynchronous requests and the timer.

void queued_requests_run_on_the_pm_workqueue(ktest *t)
{
    tdev *d = make_dev(nullptr, false);
    // The worker may take the request at once: only its effect is checked.
    KT_EXPECT_EQ(t, pm_request_resume(&d->dev), 0);
    KT_EXPECT_EQ(t, d->calls[CB_RESUME] + d->dev.power.request_pending, 1);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, d->calls[CB_RESUME], 1);
    // The resume's own idle request ran too: idle, then suspend.
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, d->calls[CB_IDLE], 1);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);

    // A queued resume is honoured by disabling (I/O waits for it),
    // whether or not the worker got to it first, and nothing stays queued.
    pm_runtime_get_noresume(&d->dev);
    KT_EXPECT_EQ(t, pm_request_resume(&d->dev), 0);
    pm_runtime_disable(&d->dev);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT(t, !d->dev.power.request_pending);
    KT_EXPECT_EQ(t, d->calls[CB_RESUME], 2);
    pm_runtime_enable(&d->dev);
    pm_runtime_put_noidle(&d->dev);
    drop_dev(d);
}

// A resume asked for while the suspend callback runs is done as soon as
// the suspend ends, and the suspend reports -EAGAIN.
struct held_suspend {
    tdev *d;
    struct completion entered, release, done;
    int result;
};
held_suspend *holder;

int holding_suspend(struct device *dev)
{
    complete(&holder->entered);
    wait_for_completion(&holder->release);
    return t_suspend(dev);
}

int suspend_in_thread(void *arg)
{
    auto *h = static_cast<held_suspend *>(arg);
    h->result = pm_runtime_suspend(&h->d->dev);
    complete(&h->done);
    return 0;
}

void resume_during_suspend_is_deferred(ktest *t)
{
    static const struct dev_pm_ops holding_ops = {
        .runtime_suspend = holding_suspend,
        .runtime_resume = t_resume,
    };
    held_suspend h = {};
    h.d = make_dev();
    h.d->drv.pm = &holding_ops;
    init_completion(&h.entered);
    init_completion(&h.release);
    init_completion(&h.done);
    holder = &h;
    struct task_struct *k = kthread_run(suspend_in_thread, &h, "rpm-suspender");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    wait_for_completion(&h.entered);
    KT_EXPECT_EQ(t, h.d->dev.power.runtime_status, RPM_SUSPENDING);
    // May not wait: the resume is noted for later.
    KT_EXPECT_EQ(t, pm_request_resume(&h.d->dev), 0);
    KT_EXPECT(t, h.d->dev.power.deferred_resume);
    KT_EXPECT_EQ(t, pm_runtime_idle(&h.d->dev), -EAGAIN);
    // Keeps the resumed device from idling straight back down.
    pm_runtime_get_noresume(&h.d->dev);
    complete(&h.release);
    wait_for_completion(&h.done);
    KT_EXPECT_EQ(t, h.result, -EAGAIN);
    KT_EXPECT_EQ(t, h.d->calls[CB_SUSPEND], 1);
    KT_EXPECT_EQ(t, h.d->calls[CB_RESUME], 1);
    KT_EXPECT_EQ(t, h.d->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT(t, !h.d->dev.power.deferred_resume);
    pm_runtime_put_noidle(&h.d->dev);
    holder = nullptr;
    drop_dev(h.d);
}

void scheduled_suspend_fires(ktest *t)
{
    tdev *d = make_dev();
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, pm_schedule_suspend(&d->dev, 100), 0);
    unsigned long armed = d->dev.power.timer_expires;
    KT_EXPECT(t, armed != 0);
    KT_EXPECT(t, !d->dev.power.timer_autosuspends);
    KT_EXPECT(t, !time_before(armed, before + msecs_to_jiffies(100)));
    KT_EXPECT(t, wait_status(d, RPM_SUSPENDED));
    KT_EXPECT(t, !time_before(d->suspended_at, armed));
    KT_EXPECT_EQ(t, d->dev.power.timer_expires, 0ul);
    // Already suspended: nothing to arm.
    KT_EXPECT_EQ(t, pm_schedule_suspend(&d->dev, 100), 1);
    KT_EXPECT_EQ(t, d->dev.power.timer_expires, 0ul);
    drop_dev(d);
}

// Expiration arithmetic and what an autosuspend request does with it.
void autosuspend_expiration(ktest *t)
{
    struct row {
        int delay_ms;
        int busy_ago_ms;
        bool suspends_now;
    };
    static const row rows[] = {
        {2000, 3000, true},
        {2000, 1000, false}, // rounded to a whole second
        {500, 100, false},   // below a second: not rounded
        {500, 600, true},
    };
    for (const row &r : rows) {
        tdev *d = make_dev();
        pm_runtime_get_noresume(&d->dev);
        pm_runtime_set_autosuspend_delay(&d->dev, r.delay_ms);
        pm_runtime_use_autosuspend(&d->dev);
        unsigned long flags;
        spin_lock_irqsave(&d->dev.power.lock, flags);
        unsigned long last = jiffies - msecs_to_jiffies(r.busy_ago_ms);
        d->dev.power.last_busy = last;
        unsigned long want = last + msecs_to_jiffies(r.delay_ms);
        if (r.delay_ms >= 1000)
            want = round_jiffies(want);
        unsigned long exp = pm_runtime_autosuspend_expiration(&d->dev);
        spin_unlock_irqrestore(&d->dev.power.lock, flags);
        if (r.suspends_now) {
            KT_EXPECT_EQ(t, exp, 0ul);
        } else {
            KT_EXPECT_EQ(t, exp, want);
        }
        // An autosuspend request now (interrupts off so the jiffy stays).
        atomic_dec(&d->dev.power.usage_count);
        spin_lock_irqsave(&d->dev.power.lock, flags);
        d->dev.power.last_busy = last;
        spin_unlock_irqrestore(&d->dev.power.lock, flags);
        int ret = pm_runtime_autosuspend(&d->dev);
        KT_EXPECT_EQ(t, ret, 0);
        if (r.suspends_now) {
            KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
        } else {
            KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
            KT_EXPECT(t, d->dev.power.timer_autosuspends);
            KT_EXPECT_EQ(t, d->dev.power.timer_expires, want);
        }
        drop_dev(d);
    }

    // Not in use, or a negative delay: never expires.
    tdev *d = make_dev();
    pm_runtime_set_autosuspend_delay(&d->dev, 100);
    KT_EXPECT_EQ(t, pm_runtime_autosuspend_expiration(&d->dev), 0ul);
    drop_dev(d);
}

// An armed autosuspend timer for an earlier time is kept; the suspend
// happens at it, never before, and activity in between pushes it on.
void autosuspend_timer_in_jiffies(ktest *t)
{
    tdev *d = make_dev();
    pm_runtime_get_noresume(&d->dev);
    pm_runtime_set_autosuspend_delay(&d->dev, 200);
    pm_runtime_use_autosuspend(&d->dev);
    pm_runtime_mark_last_busy(&d->dev);
    unsigned long busy = d->dev.power.last_busy;
    KT_EXPECT_EQ(t, pm_runtime_put_autosuspend(&d->dev), 0);
    unsigned long armed = d->dev.power.timer_expires;
    KT_EXPECT_EQ(t, armed, busy + msecs_to_jiffies(200));
    // Activity a little later: a request for the later time leaves the
    // earlier timer alone, and when that fires it finds the device busy
    // too recently and waits on to the new time.
    pm_runtime_get_noresume(&d->dev);
    schedule_timeout_uninterruptible(1);
    pm_runtime_mark_last_busy(&d->dev);
    unsigned long later = d->dev.power.last_busy;
    KT_EXPECT(t, time_after(later, busy));
    KT_EXPECT_EQ(t, pm_runtime_put_autosuspend(&d->dev), 0);
    KT_EXPECT_EQ(t, d->dev.power.timer_expires, armed);
    KT_EXPECT(t, wait_status(d, RPM_SUSPENDED));
    KT_EXPECT(t, !time_before(d->suspended_at, later + msecs_to_jiffies(200)));
    KT_EXPECT_EQ(t, d->calls[CB_SUSPEND], 1);
    drop_dev(d);
}

// A negative delay holds the device through a usage reference.
void negative_delay_holds_the_device(ktest *t)
{
    tdev *d = make_dev(nullptr, false);
    pm_runtime_use_autosuspend(&d->dev);
    pm_runtime_set_autosuspend_delay(&d->dev, -1);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 1);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    // Setting it negative again takes no second reference.
    pm_runtime_set_autosuspend_delay(&d->dev, -5);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 1);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&d->dev), -EAGAIN);
    pm_runtime_set_autosuspend_delay(&d->dev, 0);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 0);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
    drop_dev(d);
}

// User-space control: "on" holds the device active, "auto" lets it go.
void forbid_and_allow(ktest *t)
{
    tdev *d = make_dev(nullptr, false);
    pm_runtime_forbid(&d->dev);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 1);
    pm_runtime_forbid(&d->dev);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 1);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&d->dev), -EAGAIN);
    pm_runtime_allow(&d->dev);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 0);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
    pm_runtime_allow(&d->dev);
    KT_EXPECT_EQ(t, atomic_read(&d->dev.power.usage_count), 0);
    drop_dev(d);
}

// ---- Special devices.

void no_callbacks_device_always_succeeds(ktest *t)
{
    tdev *p = make_dev(nullptr, true);
    tdev *d = make_dev(&p->dev, false);
    pm_runtime_no_callbacks(&d->dev);
    pm_runtime_get_noresume(&p->dev);
    // The parent is active: the child comes up without resuming it.
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&d->dev), 1);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 1);
    pm_runtime_put_noidle(&d->dev);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&d->dev), 0);
    KT_EXPECT_EQ(t, d->calls[CB_SUSPEND] + d->calls[CB_RESUME] + d->calls[CB_IDLE], 0);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.child_count), 0);
    pm_runtime_put_noidle(&p->dev);
    drop_dev(d);
    drop_dev(p);
}

void irq_safe_callbacks_keep_interrupts_off(ktest *t)
{
    tdev *p = make_dev(nullptr, false);
    tdev *d = make_dev(&p->dev, false);
    pm_runtime_irq_safe(&d->dev);
    // The parent is up for good, through a reference of its own.
    KT_EXPECT_EQ(t, p->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), 1);
    KT_EXPECT_EQ(t, pm_runtime_get_sync(&d->dev), 0);
    KT_EXPECT(t, d->irqs_off_in_cb);
    KT_EXPECT_EQ(t, pm_runtime_put_sync_suspend(&d->dev), 0);
    KT_EXPECT(t, d->irqs_off_in_cb);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, p->dev.power.runtime_status, RPM_ACTIVE);
    // Removing the child gives the parent back.
    drop_dev(d);
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, atomic_read(&p->dev.power.usage_count), 0);
    KT_EXPECT_EQ(t, p->dev.power.runtime_status, RPM_SUSPENDED);
    drop_dev(p);
}

void memalloc_noio_marks_ancestors(ktest *t)
{
    tdev *p = make_dev(nullptr, true);
    tdev *a = make_dev(&p->dev, true);
    tdev *b = make_dev(&p->dev, true);
    pm_runtime_set_memalloc_noio(&a->dev, true);
    KT_EXPECT(t, a->dev.power.memalloc_noio && p->dev.power.memalloc_noio);
    KT_EXPECT(t, !b->dev.power.memalloc_noio);
    pm_runtime_get_noresume(&p->dev);
    KT_EXPECT_EQ(t, pm_runtime_suspend(&a->dev), 0);
    KT_EXPECT_EQ(t, pm_runtime_resume(&a->dev), 0);
    KT_EXPECT(t, a->noio_in_cb);
    KT_EXPECT(t, !(current->flags & PF_MEMALLOC_NOIO));
    KT_EXPECT_EQ(t, pm_runtime_suspend(&b->dev), 0);
    KT_EXPECT(t, !b->noio_in_cb);
    pm_runtime_set_memalloc_noio(&a->dev, false);
    KT_EXPECT(t, !a->dev.power.memalloc_noio && !p->dev.power.memalloc_noio);
    pm_runtime_put_noidle(&p->dev);
    drop_dev(a);
    drop_dev(b);
    drop_dev(p);
}

void force_suspend_and_resume(ktest *t)
{
    tdev *d = make_dev();
    KT_EXPECT_EQ(t, pm_runtime_force_suspend(&d->dev), 0);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_SUSPENDED);
    KT_EXPECT(t, !pm_runtime_enabled(&d->dev));
    KT_EXPECT_EQ(t, pm_runtime_force_resume(&d->dev), 0);
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    KT_EXPECT(t, pm_runtime_enabled(&d->dev));
    // A refusing callback leaves it enabled and active.
    d->answer[CB_SUSPEND] = -EBUSY;
    KT_EXPECT_EQ(t, pm_runtime_force_suspend(&d->dev), -EBUSY);
    KT_EXPECT(t, pm_runtime_enabled(&d->dev));
    KT_EXPECT_EQ(t, d->dev.power.runtime_status, RPM_ACTIVE);
    drop_dev(d);
}

// Time goes to the state the device was in, and none while disabled.
void accounting_follows_the_status(ktest *t)
{
    tdev *d = make_dev();
    unsigned long flags;
    spin_lock_irqsave(&d->dev.power.lock, flags);
    update_pm_runtime_accounting(&d->dev);
    unsigned long act0 = d->dev.power.active_jiffies, sus0 = d->dev.power.suspended_jiffies;
    spin_unlock_irqrestore(&d->dev.power.lock, flags);
    schedule_timeout_uninterruptible(3);
    pm_runtime_suspend(&d->dev);
    spin_lock_irqsave(&d->dev.power.lock, flags);
    KT_EXPECT(t, d->dev.power.active_jiffies >= act0 + 3);
    KT_EXPECT_EQ(t, d->dev.power.suspended_jiffies, sus0);
    spin_unlock_irqrestore(&d->dev.power.lock, flags);
    schedule_timeout_uninterruptible(3);
    spin_lock_irqsave(&d->dev.power.lock, flags);
    update_pm_runtime_accounting(&d->dev);
    KT_EXPECT(t, d->dev.power.suspended_jiffies >= sus0 + 3);
    spin_unlock_irqrestore(&d->dev.power.lock, flags);
    drop_dev(d);
}

} // namespace

KTEST_SUITE(rpm, KTEST_CASE(idle_with_usage_count_queues_nothing), KTEST_CASE(resume_results),
            KTEST_CASE(suspend_callback_errors), KTEST_CASE(resume_callback_error_keeps_device_suspended),
            KTEST_CASE(unbalanced_enable_warns), KTEST_CASE(set_status_rules),
            KTEST_CASE(resume_brings_up_the_parent_first), KTEST_CASE(parent_resume_failure_is_ebusy),
            KTEST_CASE(queued_requests_run_on_the_pm_workqueue),
            KTEST_CASE(resume_during_suspend_is_deferred), KTEST_CASE(scheduled_suspend_fires),
            KTEST_CASE(autosuspend_expiration), KTEST_CASE(autosuspend_timer_in_jiffies),
            KTEST_CASE(negative_delay_holds_the_device), KTEST_CASE(forbid_and_allow),
            KTEST_CASE(no_callbacks_device_always_succeeds), KTEST_CASE(irq_safe_callbacks_keep_interrupts_off),
            KTEST_CASE(memalloc_noio_marks_ancestors), KTEST_CASE(force_suspend_and_resume),
            KTEST_CASE(accounting_follows_the_status));
