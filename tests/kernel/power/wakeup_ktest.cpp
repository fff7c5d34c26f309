// Wakeup sources from inside the kernel: what each report and deactivation
// does to the shared counter and to the source's own counts, the 16-bit
// wrap of the registered count, the wakeup check a suspend asks (armed by a
// current count, tripped by an event in the window, refused for a stale
// count or an event in progress), timed events measured in jiffies, the
// log of the sources when a suspend is aborted, and per-device wake-up.
//
// Other sources of the system share the counter, so the cases compare
// counts before and after rather than against fixed values.
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>

#include "../capture.h"

namespace {

unsigned int registered_now()
{
    unsigned int c;
    pm_get_wakeup_count(&c, false);
    return c;
}

// Registered events, modulo 65536, between two readings.
unsigned int registered_since(unsigned int before) { return (registered_now() - before) & 0xFFFF; }

// 'S' stay awake, 'R' relax, 'E' an event that ends at once.
void run_ops(struct wakeup_source *ws, const char *ops)
{
    for (const char *p = ops; *p; p++) {
        if (*p == 'S')
            __pm_stay_awake(ws);
        else if (*p == 'R')
            __pm_relax(ws);
        else if (*p == 'E')
            __pm_wakeup_event(ws, 0);
    }
}

struct counter_row {
    const char *ops;
    unsigned int registered; // added to the registered half
    bool active;             // still in progress afterwards
    unsigned long event_count, active_count, relax_count;
};

constexpr counter_row counter_rows[] = {
    {"S", 0, true, 1, 1, 0},
    {"SR", 1, false, 1, 1, 1},
    {"SSR", 1, false, 2, 1, 1},  // a second report while active is one activation
    {"R", 0, false, 0, 0, 0},    // relaxing an inactive source changes nothing
    {"SRR", 1, false, 1, 1, 1},
    {"E", 1, false, 1, 1, 1},
    {"SE", 1, false, 2, 1, 1},   // an instant event ends the running activation too
    {"EESR", 3, false, 3, 3, 3},
};

void reports_fold_into_the_counter(ktest *t)
{
    for (const counter_row &row : counter_rows) {
        int failures_before = t->failures;
        struct wakeup_source *ws = wakeup_source_register("ktest_ws");
        KT_EXPECT(t, ws != nullptr);
        if (!ws)
            return;
        unsigned int before = registered_now();
        unsigned int inpr_before = pm_wakeup_active_count();
        run_ops(ws, row.ops);
        KT_EXPECT_EQ(t, registered_since(before), row.registered);
        KT_EXPECT_EQ(t, pm_wakeup_active_count() - inpr_before, row.active ? 1u : 0u);
        KT_EXPECT_EQ(t, (bool)ws->active, row.active);
        KT_EXPECT_EQ(t, ws->event_count, row.event_count);
        KT_EXPECT_EQ(t, ws->active_count, row.active_count);
        KT_EXPECT_EQ(t, ws->relax_count, row.relax_count);
        KT_EXPECT_EQ(t, ws->expire_count, 0ul);
        if (row.active_count == 0)
            KT_EXPECT_EQ(t, ws->total_time, (ktime_t)0);
        // Unregistering an active source takes its event out of progress.
        wakeup_source_unregister(ws);
        KT_EXPECT_EQ(t, pm_wakeup_active_count(), inpr_before);
        if (t->failures != failures_before)
            ktest_fail(t, __FILE__, __LINE__, "row \"%s\"", row.ops);
    }
    // Every call takes NULL.
    run_ops(nullptr, "SRE");
    __pm_wakeup_event(nullptr, 100);
    wakeup_source_unregister(nullptr);
    wakeup_source_destroy(nullptr);
    wakeup_source_drop(nullptr);
    pm_stay_awake(nullptr);
    pm_relax(nullptr);
    pm_wakeup_event(nullptr, 0);
}

void registered_count_wraps_at_16_bits(ktest *t)
{
    struct wakeup_source *ws = wakeup_source_register("ktest_wrap");
    KT_EXPECT(t, ws != nullptr);
    if (!ws)
        return;
    unsigned int before = registered_now();
    unsigned int inpr_before = pm_wakeup_active_count();
    for (int i = 0; i < 65535; i++)
        __pm_wakeup_event(ws, 0);
    KT_EXPECT_EQ(t, registered_now(), (before + 0xFFFF) & 0xFFFF);
    __pm_wakeup_event(ws, 0);
    KT_EXPECT_EQ(t, registered_now(), before);
    // The carry out of the registered half went nowhere else.
    KT_EXPECT_EQ(t, pm_wakeup_active_count(), inpr_before);
    KT_EXPECT_EQ(t, ws->event_count, 65536ul);
    wakeup_source_unregister(ws);
}

struct check_row {
    const char *name;
    const char *before_save; // between reading the count and writing it back
    const char *after_save;  // inside the check window
    bool armed;              // pm_save_wakeup_count's answer
    bool pending;            // the first pm_wakeup_pending after the window
    unsigned long wakeup_count;
};

constexpr check_row check_rows[] = {
    {"quiet window", "", "", true, false, 0},
    {"event in the window", "", "E", true, true, 1},
    {"event in progress in the window", "", "S", true, true, 1},
    {"finished activation in the window", "", "SR", true, true, 1},
    {"stale count", "E", "", false, false, 0},
    {"stale count, later event", "E", "E", false, false, 0},
    {"event in progress at the write", "S", "", false, false, 0},
};

void the_check_window_aborts_a_sleep(ktest *t)
{
    for (const check_row &row : check_rows) {
        int failures_before = t->failures;
        struct wakeup_source *ws = wakeup_source_register("ktest_check");
        KT_EXPECT(t, ws != nullptr);
        if (!ws)
            return;
        unsigned int count;
        // A reading with nothing of ours in progress.
        KT_EXPECT(t, pm_get_wakeup_count(&count, true));
        run_ops(ws, row.before_save);
        bool armed = pm_save_wakeup_count(count);
        KT_EXPECT_EQ(t, armed, row.armed);
        KT_EXPECT_EQ(t, events_check_enabled, row.armed);
        run_ops(ws, row.after_save);
        bool pending;
        {
            ktest_util::capture cap;
            pending = pm_wakeup_pending();
            const char *log = cap.finish();
            KT_EXPECT_EQ(t, strstr(log, "PM: Wakeup pending, aborting suspend") != nullptr, row.pending);
        }
        KT_EXPECT_EQ(t, pending, row.pending);
        // A pending event disarms the check; a quiet one leaves it armed.
        KT_EXPECT_EQ(t, events_check_enabled, row.armed && !row.pending);
        KT_EXPECT(t, !pm_wakeup_pending());
        KT_EXPECT_EQ(t, ws->wakeup_count, row.wakeup_count);
        events_check_enabled = false;
        wakeup_source_unregister(ws);
        if (t->failures != failures_before)
            ktest_fail(t, __FILE__, __LINE__, "row \"%s\"", row.name);
    }
}

void unarmed_check_never_pends(ktest *t)
{
    struct wakeup_source *ws = wakeup_source_register("ktest_unarmed");
    KT_EXPECT(t, ws != nullptr);
    if (!ws)
        return;
    events_check_enabled = false;
    __pm_stay_awake(ws);
    KT_EXPECT(t, !pm_wakeup_pending());
    KT_EXPECT_EQ(t, ws->wakeup_count, 0ul);
    unsigned int count;
    // In progress: the reading says so, and writing it back is refused.
    KT_EXPECT(t, !pm_get_wakeup_count(&count, false));
    KT_EXPECT(t, !pm_save_wakeup_count(count));
    __pm_relax(ws);
    wakeup_source_unregister(ws);
}

struct blocked_reader {
    unsigned int count;
    bool quiet;
    struct completion done;
};

int blocked_reader_fn(void *data)
{
    auto *r = static_cast<blocked_reader *>(data);
    r->quiet = pm_get_wakeup_count(&r->count, true);
    complete(&r->done);
    return 0;
}

void blocking_read_waits_for_the_last_event(ktest *t)
{
    struct wakeup_source *ws = wakeup_source_register("ktest_block");
    KT_EXPECT(t, ws != nullptr);
    if (!ws)
        return;
    unsigned int before = registered_now();
    __pm_stay_awake(ws);
    blocked_reader r = {};
    init_completion(&r.done);
    struct task_struct *task = kthread_run(blocked_reader_fn, &r, "ktest_wcount");
    KT_EXPECT(t, !IS_ERR(task));
    if (IS_ERR(task)) {
        wakeup_source_unregister(ws);
        return;
    }
    __pm_relax(ws);
    wait_for_completion(&r.done);
    // Whenever the reader ran, it could only return once ours had ended:
    // no event in progress, and ours counted.
    KT_EXPECT(t, r.quiet);
    KT_EXPECT_EQ(t, (r.count - before) & 0xFFFF, 1u);
    wakeup_source_unregister(ws);
}

// Waits until the source's timer has ended it; a bound of minutes means hung.
bool wait_inactive(struct wakeup_source *ws)
{
    for (int i = 0; i < 60000 && ws->active; i++)
        msleep(10);
    return !ws->active;
}

struct timed_row {
    unsigned int first_ms, second_ms;
};

constexpr timed_row timed_rows[] = {
    {100, 50},  // the earlier second expiry does not shorten the first
    {50, 100},  // the later one pushes it out
    {100, 100},
};

void timed_events_count_in_jiffies(ktest *t)
{
    for (const timed_row &row : timed_rows) {
        int failures_before = t->failures;
        struct wakeup_source *ws = wakeup_source_register("ktest_timed");
        KT_EXPECT(t, ws != nullptr);
        if (!ws)
            return;
        unsigned long j0 = jiffies;
        __pm_wakeup_event(ws, row.first_ms);
        unsigned long j1 = jiffies;
        unsigned long first = ws->timer_expires;
        __pm_wakeup_event(ws, row.second_ms);
        unsigned long j2 = jiffies;
        KT_EXPECT(t, !time_before(first, j0 + msecs_to_jiffies(row.first_ms)));
        KT_EXPECT(t, !time_after(first, j1 + msecs_to_jiffies(row.first_ms)));
        unsigned long expires = ws->timer_expires;
        if (row.second_ms <= row.first_ms)
            KT_EXPECT_EQ(t, expires, first);
        if (row.second_ms > row.first_ms) {
            KT_EXPECT(t, !time_before(expires, j1 + msecs_to_jiffies(row.second_ms)));
            KT_EXPECT(t, !time_after(expires, j2 + msecs_to_jiffies(row.second_ms)));
        }
        KT_EXPECT(t, ws->active);
        KT_EXPECT(t, timer_pending(&ws->timer));

        // The timer's function run before the expiry leaves the source up.
        // Checked only when the reading ends before the expiry: until then
        // the real timer cannot have run either.
        ws->timer.function(ws->timer.data);
        bool still = ws->active;
        unsigned long still_expired = ws->expire_count;
        if (time_before(jiffies, expires)) {
            KT_EXPECT(t, still);
            KT_EXPECT_EQ(t, still_expired, 0ul);
        }

        KT_EXPECT(t, wait_inactive(ws));
        unsigned long seen = jiffies;
        KT_EXPECT(t, !time_before(seen, expires));
        KT_EXPECT_EQ(t, ws->expire_count, 1ul);
        KT_EXPECT_EQ(t, ws->active_count, 1ul);
        KT_EXPECT_EQ(t, ws->relax_count, 1ul);
        KT_EXPECT_EQ(t, ws->event_count, 2ul);
        KT_EXPECT_EQ(t, ws->timer_expires, 0ul);
        KT_EXPECT(t, ws->total_time > 0);
        KT_EXPECT_EQ(t, ws->max_time, ws->total_time);
        wakeup_source_unregister(ws);
        if (t->failures != failures_before)
            ktest_fail(t, __FILE__, __LINE__, "row %u then %u ms", row.first_ms, row.second_ms);
    }
}

void staying_awake_cancels_the_timeout(ktest *t)
{
    struct wakeup_source *ws = wakeup_source_register("ktest_cancel");
    KT_EXPECT(t, ws != nullptr);
    if (!ws)
        return;
    __pm_wakeup_event(ws, 10000);
    KT_EXPECT(t, timer_pending(&ws->timer));
    __pm_stay_awake(ws);
    KT_EXPECT(t, !timer_pending(&ws->timer));
    KT_EXPECT_EQ(t, ws->timer_expires, 0ul);
    KT_EXPECT(t, ws->active);
    KT_EXPECT_EQ(t, ws->active_count, 1ul);
    // A relax ends it; a timed event armed afterwards is cancelled by the
    // drop of unregistration.
    __pm_relax(ws);
    KT_EXPECT(t, !ws->active);
    __pm_wakeup_event(ws, 10000);
    KT_EXPECT(t, ws->active);
    unsigned int inpr = pm_wakeup_active_count();
    wakeup_source_unregister(ws);
    KT_EXPECT_EQ(t, pm_wakeup_active_count(), inpr - 1);
}

void aborted_sleep_names_the_sources(ktest *t)
{
    struct wakeup_source *a = wakeup_source_register("ktest_older");
    struct wakeup_source *b = wakeup_source_register("ktest_newer");
    KT_EXPECT(t, a && b);
    if (!a || !b) {
        wakeup_source_unregister(a);
        wakeup_source_unregister(b);
        return;
    }
    unsigned int count;
    KT_EXPECT(t, pm_get_wakeup_count(&count, true));
    KT_EXPECT(t, pm_save_wakeup_count(count));
    run_ops(b, "SR");
    run_ops(a, "SR"); // a deactivated last
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pm_wakeup_pending());
        const char *log = cap.finish();
        const char *msg = strstr(log, "PM: Wakeup pending, aborting suspend");
        KT_EXPECT(t, msg != nullptr);
        const char *last = msg ? strstr(msg, "last active wakeup source: ktest_older") : nullptr;
        KT_EXPECT(t, last != nullptr);
        KT_EXPECT(t, !strstr(log, "ktest_newer"));
    }

    KT_EXPECT(t, pm_get_wakeup_count(&count, true));
    KT_EXPECT(t, pm_save_wakeup_count(count));
    __pm_stay_awake(b);
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pm_wakeup_pending());
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "active wakeup source: ktest_newer") != nullptr);
        KT_EXPECT(t, !strstr(log, "last active wakeup source"));
    }
    __pm_relax(b);
    events_check_enabled = false;
    wakeup_source_unregister(a);
    wakeup_source_unregister(b);
}

// A record of the caller's: named without a copy, counted like any other,
// and still the caller's after removal.
struct wakeup_source caller_ws;
const char caller_name[] = "ktest_caller";

void caller_records_join_and_leave(ktest *t)
{
    wakeup_source_prepare(&caller_ws, caller_name);
    KT_EXPECT(t, caller_ws.name == caller_name);
    KT_EXPECT_EQ(t, caller_ws.event_count, 0ul);
    wakeup_source_add(&caller_ws);
    KT_EXPECT(t, caller_ws.last_time > 0);
    unsigned int before = registered_now();
    __pm_wakeup_event(&caller_ws, 0);
    KT_EXPECT_EQ(t, registered_since(before), 1u);
    unsigned int count;
    KT_EXPECT(t, pm_get_wakeup_count(&count, true));
    KT_EXPECT(t, pm_save_wakeup_count(count));
    __pm_stay_awake(&caller_ws);
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pm_wakeup_pending());
        KT_EXPECT(t, strstr(cap.finish(), "active wakeup source: ktest_caller") != nullptr);
    }
    wakeup_source_remove(&caller_ws);
    // Off the list it still holds its event in progress until dropped, and
    // an abort afterwards does not name it.
    KT_EXPECT(t, pm_get_wakeup_count(&count, false) == false);
    wakeup_source_drop(&caller_ws);
    KT_EXPECT(t, !caller_ws.active);
    KT_EXPECT(t, pm_get_wakeup_count(&count, true));
    KT_EXPECT(t, pm_save_wakeup_count(count));
    struct wakeup_source *other = wakeup_source_register("ktest_other");
    __pm_wakeup_event(other, 0);
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pm_wakeup_pending());
        KT_EXPECT(t, !strstr(cap.finish(), "ktest_caller"));
    }
    wakeup_source_unregister(other);
    KT_EXPECT(t, caller_ws.name == caller_name);
}

void ktest_dev_release(struct device *dev) { kfree(dev); }

struct device *make_device(const char *name)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    if (!dev)
        return nullptr;
    device_initialize(dev);
    dev->release = ktest_dev_release;
    if (dev_set_name(dev, "%s", name)) {
        put_device(dev);
        return nullptr;
    }
    return dev;
}

void device_wakeup_follows_capability(ktest *t)
{
    KT_EXPECT_EQ(t, device_init_wakeup(nullptr, true), -EINVAL);
    KT_EXPECT_EQ(t, device_set_wakeup_enable(nullptr, true), -EINVAL);
    KT_EXPECT_EQ(t, device_wakeup_enable(nullptr), -EINVAL);
    KT_EXPECT(t, !device_may_wakeup(nullptr));

    struct device *dev = make_device("ktest_wakedev");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // Not capable: enabling and disabling are refused, reports are no-ops.
    KT_EXPECT_EQ(t, device_wakeup_enable(dev), -EINVAL);
    KT_EXPECT_EQ(t, device_wakeup_disable(dev), -EINVAL);
    KT_EXPECT_EQ(t, device_set_wakeup_enable(dev, true), -EINVAL);
    pm_stay_awake(dev);
    pm_wakeup_event(dev, 0);
    pm_relax(dev);
    KT_EXPECT(t, dev->power.wakeup == nullptr);

    device_set_wakeup_capable(dev, true);
    KT_EXPECT(t, device_can_wakeup(dev));
    KT_EXPECT(t, !device_may_wakeup(dev));
    KT_EXPECT_EQ(t, device_set_wakeup_enable(dev, true), 0);
    struct wakeup_source *ws = dev->power.wakeup;
    KT_EXPECT(t, ws != nullptr);
    KT_EXPECT(t, device_may_wakeup(dev));
    if (ws)
        KT_EXPECT_STREQ(t, ws->name, "ktest_wakedev");
    // A second source is refused and the first stays.
    KT_EXPECT_EQ(t, device_wakeup_enable(dev), -EEXIST);
    KT_EXPECT(t, dev->power.wakeup == ws);

    unsigned int before = registered_now();
    pm_stay_awake(dev);
    KT_EXPECT(t, ws && ws->active);
    pm_relax(dev);
    pm_wakeup_event(dev, 0);
    KT_EXPECT_EQ(t, registered_since(before), 2u);
    if (ws)
        KT_EXPECT_EQ(t, ws->event_count, 2ul);

    KT_EXPECT_EQ(t, device_set_wakeup_enable(dev, false), 0);
    KT_EXPECT(t, dev->power.wakeup == nullptr);
    KT_EXPECT(t, device_can_wakeup(dev));

    // init: capability and a source in one step, and both gone again.
    device_set_wakeup_capable(dev, false);
    KT_EXPECT_EQ(t, device_init_wakeup(dev, true), 0);
    KT_EXPECT(t, device_may_wakeup(dev));
    KT_EXPECT_EQ(t, device_init_wakeup(dev, false), 0);
    KT_EXPECT(t, !device_can_wakeup(dev));
    KT_EXPECT(t, dev->power.wakeup == nullptr);
    put_device(dev);
}

} // namespace

KTEST_SUITE(wakeup, KTEST_CASE(reports_fold_into_the_counter), KTEST_CASE(registered_count_wraps_at_16_bits),
            KTEST_CASE(the_check_window_aborts_a_sleep), KTEST_CASE(unarmed_check_never_pends),
            KTEST_CASE(blocking_read_waits_for_the_last_event), KTEST_CASE(timed_events_count_in_jiffies),
            KTEST_CASE(staying_awake_cancels_the_timeout), KTEST_CASE(aborted_sleep_names_the_sources),
            KTEST_CASE(caller_records_join_and_leave),
            KTEST_CASE(device_wakeup_follows_capability));
