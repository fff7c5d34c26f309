// The device sleep phases on a small tree of test devices whose callbacks
// log "name:op" (or "name:source.op" where the table matters): the order
// of each phase with and without asynchronous devices, which table a
// device's callback comes from, how a failed phase unwinds and with which
// event, and the list itself (devices added while the system is prepared,
// reordering on move).
//
// The whole system's devices go through the same phases; only the test
// devices log, so the cases look at their own entries alone.
#include <initializer_list>

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/pm.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/vsprintf.h>

#include "../capture.h"
#include "../fs/sysfs_mount.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using ktest_util::capture;

namespace {

// ---- The log.

struct call_log {
    spinlock_t lock;
    char text[4096];
    size_t len;
    int in_workers; // callbacks that ran outside the test's own task
};
call_log clog;
struct task_struct *test_task;

void log_reset()
{
    clog.len = 0;
    clog.text[0] = '\0';
    clog.in_workers = 0;
}

void log_add(const char *entry)
{
    unsigned long flags;
    spin_lock_irqsave(&clog.lock, flags);
    size_t n = strlen(entry);
    if (clog.len + n + 2 < sizeof(clog.text)) {
        memcpy(clog.text + clog.len, entry, n);
        clog.len += n;
        clog.text[clog.len++] = ' ';
        clog.text[clog.len] = '\0';
    }
    if (current != test_task)
        clog.in_workers++;
    spin_unlock_irqrestore(&clog.lock, flags);
}

// ---- Test devices and their scripted failures.

struct tdev {
    struct device dev;
    bool used;
};

struct failure {
    struct device *dev; // null: nobody fails
    const char *op;
    int error;
    int eagain; // prepare answers -EAGAIN this many times first
    struct device *wake; // reports a wake-up event of this device instead
};
failure fail;

enum op_id {
    OP_PREPARE, OP_SUSPEND, OP_RESUME, OP_FREEZE, OP_THAW, OP_POWEROFF, OP_RESTORE,
    OP_SUSPEND_LATE, OP_RESUME_EARLY, OP_FREEZE_LATE, OP_THAW_EARLY, OP_POWEROFF_LATE, OP_RESTORE_EARLY,
    OP_SUSPEND_NOIRQ, OP_RESUME_NOIRQ, OP_FREEZE_NOIRQ, OP_THAW_NOIRQ, OP_POWEROFF_NOIRQ, OP_RESTORE_NOIRQ,
    OP_COMPLETE,
};
const char *const op_names[] = {
    "prepare", "suspend", "resume", "freeze", "thaw", "poweroff", "restore",
    "suspend_late", "resume_early", "freeze_late", "thaw_early", "poweroff_late", "restore_early",
    "suspend_noirq", "resume_noirq", "freeze_noirq", "thaw_noirq", "poweroff_noirq", "restore_noirq",
    "complete",
};

// Tables differ only in the source tag they log; "" logs "name:op".
enum src_id { S_PLAIN, S_DOM, S_TYPE, S_CLASS, S_BUS, S_DRV };
const char *const src_names[] = {"", "dom.", "type.", "class.", "bus.", "drv."};

int note(struct device *dev, int src, int op)
{
    char entry[64];
    snprintf(entry, sizeof(entry), "%s:%s%s", dev_name(dev), src_names[src], op_names[op]);
    log_add(entry);
    if (fail.dev == dev && !strcmp(fail.op, op_names[op])) {
        if (op == OP_PREPARE && fail.eagain > 0) {
            fail.eagain--;
            return -EAGAIN;
        }
        if (fail.wake)
            pm_wakeup_event(fail.wake, 0);
        else if (fail.error)
            return fail.error;
    }
    return 0;
}

template <int Src, int Op> int cb(struct device *dev) { return note(dev, Src, Op); }
template <int Src> void cb_complete(struct device *dev) { note(dev, Src, OP_COMPLETE); }

template <int S> constexpr struct dev_pm_ops make_ops()
{
    struct dev_pm_ops o{};
    o.prepare = cb<S, OP_PREPARE>;
    o.complete = cb_complete<S>;
    o.suspend = cb<S, OP_SUSPEND>;
    o.resume = cb<S, OP_RESUME>;
    o.freeze = cb<S, OP_FREEZE>;
    o.thaw = cb<S, OP_THAW>;
    o.poweroff = cb<S, OP_POWEROFF>;
    o.restore = cb<S, OP_RESTORE>;
    o.suspend_late = cb<S, OP_SUSPEND_LATE>;
    o.resume_early = cb<S, OP_RESUME_EARLY>;
    o.freeze_late = cb<S, OP_FREEZE_LATE>;
    o.thaw_early = cb<S, OP_THAW_EARLY>;
    o.poweroff_late = cb<S, OP_POWEROFF_LATE>;
    o.restore_early = cb<S, OP_RESTORE_EARLY>;
    o.suspend_noirq = cb<S, OP_SUSPEND_NOIRQ>;
    o.resume_noirq = cb<S, OP_RESUME_NOIRQ>;
    o.freeze_noirq = cb<S, OP_FREEZE_NOIRQ>;
    o.thaw_noirq = cb<S, OP_THAW_NOIRQ>;
    o.poweroff_noirq = cb<S, OP_POWEROFF_NOIRQ>;
    o.restore_noirq = cb<S, OP_RESTORE_NOIRQ>;
    return o;
}

constinit const struct dev_pm_ops plain_ops = make_ops<S_PLAIN>();
constinit const struct dev_pm_ops bus_ops = make_ops<S_BUS>();
constinit const struct dev_pm_ops type_ops = make_ops<S_TYPE>();
constinit const struct dev_pm_ops class_ops = make_ops<S_CLASS>();
constinit const struct dev_pm_ops drv_ops = make_ops<S_DRV>();
// A bus table without resume callbacks: the driver's table fills in.
constinit const struct dev_pm_ops bus_no_resume_ops = [] {
    struct dev_pm_ops o = make_ops<S_BUS>();
    o.resume = nullptr;
    o.resume_early = nullptr;
    o.resume_noirq = nullptr;
    return o;
}();
struct dev_pm_domain test_domain = {make_ops<S_DOM>()};

int legacy_suspend_cb(struct device *dev, pm_message_t state)
{
    char entry[64];
    snprintf(entry, sizeof(entry), "%s:legacy.suspend(%d)", dev_name(dev), state.event);
    log_add(entry);
    return 0;
}
int legacy_resume_cb(struct device *dev)
{
    char entry[64];
    snprintf(entry, sizeof(entry), "%s:legacy.resume", dev_name(dev));
    log_add(entry);
    return 0;
}

struct bus_type tree_bus = {.name = "dpmt", .pm = &plain_ops};
struct bus_type src_bus = {.name = "dpms", .pm = &bus_ops};
struct bus_type partial_bus = {.name = "dpmp", .pm = &bus_no_resume_ops};
struct bus_type legacy_bus = {.name = "dpml", .suspend = legacy_suspend_cb, .resume = legacy_resume_cb};
struct class_ src_class = {.name = "dpmc", .pm = &class_ops};
struct class_ legacy_class = {.name = "dpmlc", .suspend = legacy_suspend_cb, .resume = legacy_resume_cb};
const struct device_type src_type = {.name = "dpmtype", .pm = &type_ops};
struct device_driver src_driver = {.name = "dpmdrv", .pm = &drv_ops};

void tdev_release(struct device *dev) { container_of(dev, struct tdev, dev)->used = false; }

tdev pool[12];

// A registered test device; set-up hooks run before it is added.
template <typename Setup>
struct device *add_dev(ktest *t, const char *name, struct device *parent, Setup setup)
{
    for (tdev &td : pool) {
        if (td.used)
            continue;
        memset(&td, 0, sizeof(td));
        td.used = true;
        device_initialize(&td.dev);
        td.dev.parent = parent;
        td.dev.release = tdev_release;
        dev_set_name(&td.dev, "%s", name);
        setup(&td.dev);
        int err = device_add(&td.dev);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            put_device(&td.dev);
            return nullptr;
        }
        return &td.dev;
    }
    KT_EXPECT(t, !"test device pool exhausted");
    return nullptr;
}

void del_dev(struct device *dev)
{
    if (!dev)
        return;
    dev->driver = nullptr;
    device_unregister(dev);
}

// The tree: a with children b and c, d under b; added a, b, d, c.
struct tree {
    struct device *a, *b, *c, *d;
    explicit tree(ktest *t, unsigned async_mask = 0)
    {
        auto on_bus = [async_mask](const char *n) {
            return [async_mask, n](struct device *dev) {
                dev->bus = &tree_bus;
                dev->power.async_suspend = (async_mask >> (n[0] - 'a')) & 1;
            };
        };
        a = add_dev(t, "a", nullptr, on_bus("a"));
        b = add_dev(t, "b", a, on_bus("b"));
        d = add_dev(t, "d", b, on_bus("d"));
        c = add_dev(t, "c", a, on_bus("c"));
    }
    ~tree()
    {
        del_dev(d);
        del_dev(c);
        del_dev(b);
        del_dev(a);
    }
};
constexpr unsigned A = 1, B = 2, C = 4, D = 8;

// The calling code's sequence: a failure of either suspend half ends the
// transition with the event that undoes it.
int cycle(pm_message_t down, pm_message_t up)
{
    int err = dpm_suspend_start(down);
    if (err) {
        dpm_resume_end(up);
        return err;
    }
    err = dpm_suspend_end(down);
    if (err) {
        dpm_resume_end(up);
        return err;
    }
    dpm_resume_start(up);
    dpm_resume_end(up);
    return 0;
}

// Position of "name:op " in the log, or -1.
int pos_of(const char *name, const char *op)
{
    char entry[64];
    snprintf(entry, sizeof(entry), "%s:%s ", name, op);
    const char *p = clog.text;
    size_t n = strlen(entry);
    while ((p = strstr(p, entry))) {
        if (p == clog.text || p[-1] == ' ')
            return static_cast<int>(p - clog.text);
        p += n;
    }
    return -1;
}

int count_of(const char *name, const char *op)
{
    char entry[64];
    snprintf(entry, sizeof(entry), " %s:%s ", name, op);
    char padded[sizeof(clog.text) + 2];
    snprintf(padded, sizeof(padded), " %s", clog.text);
    int n = 0;
    for (const char *p = padded; (p = strstr(p, entry)); p += strlen(entry) - 1)
        n++;
    return n;
}

class async_mode {
public:
    explicit async_mode(int on) : old_(pm_async_enabled) { pm_async_enabled = on; }
    ~async_mode() { pm_async_enabled = old_; }

private:
    int old_;
};

// ---- Cases.

const char full_sync_suspend[] =
    "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend b:suspend a:suspend "
    "c:suspend_late d:suspend_late b:suspend_late a:suspend_late "
    "c:suspend_noirq d:suspend_noirq b:suspend_noirq a:suspend_noirq "
    "a:resume_noirq b:resume_noirq d:resume_noirq c:resume_noirq "
    "a:resume_early b:resume_early d:resume_early c:resume_early "
    "a:resume b:resume d:resume c:resume c:complete d:complete b:complete a:complete ";

// Order with the switch off and on, all, some or none of the tree
// asynchronous: without asynchronous devices the order is exact; with them
// every device is called once per phase, children before parents going
// down and after them coming back, the asynchronous ones in workers.
void phase_order(ktest *t)
{
    struct row {
        int pm_async;
        unsigned async_mask;
        int in_workers; // callbacks expected outside the test task
    } rows[] = {
        {0, A | B | C | D, 0},
        {1, 0, 0},
        {1, A | B | C | D, 4 * 6},
        {1, B | C, 2 * 6},
        {1, A | D, 2 * 6},
    };
    const char *const down[] = {"suspend", "suspend_late", "suspend_noirq"};
    const char *const up[] = {"resume_noirq", "resume_early", "resume"};
    const char *const names[] = {"a", "b", "c", "d"};
    // child, parent pairs of the tree
    const char *const edges[][2] = {{"b", "a"}, {"c", "a"}, {"d", "b"}};

    for (const row &r : rows) {
        async_mode m(r.pm_async);
        tree tr(t, r.async_mask);
        log_reset();
        KT_EXPECT_EQ(t, cycle(PMSG_SUSPEND, PMSG_RESUME), 0);
        if (r.in_workers == 0) {
            KT_EXPECT_STREQ(t, clog.text, full_sync_suspend);
        } else {
            for (const char *n : names) {
                for (const char *op : down)
                    KT_EXPECT_EQ(t, count_of(n, op), 1);
                for (const char *op : up)
                    KT_EXPECT_EQ(t, count_of(n, op), 1);
            }
            for (auto &e : edges) {
                for (const char *op : down)
                    KT_EXPECT(t, pos_of(e[0], op) < pos_of(e[1], op));
                for (const char *op : up)
                    KT_EXPECT(t, pos_of(e[0], op) > pos_of(e[1], op));
            }
            // prepare and complete always run in the caller, in list order.
            KT_EXPECT(t, pos_of("a", "prepare") < pos_of("b", "prepare"));
            KT_EXPECT(t, pos_of("d", "prepare") < pos_of("c", "prepare"));
            KT_EXPECT(t, pos_of("c", "complete") < pos_of("a", "complete"));
        }
        KT_EXPECT_EQ(t, clog.in_workers, r.in_workers);
        for (struct device *dev : {tr.a, tr.b, tr.c, tr.d}) {
            KT_EXPECT(t, !dev->power.is_prepared && !dev->power.is_suspended);
            KT_EXPECT(t, !dev->power.is_late_suspended && !dev->power.is_noirq_suspended);
        }
    }
}

// Where a device's callbacks come from: domain over type over class over
// bus over driver; old single operations of a class or bus in the main
// phases only; a table's empty slot falls back to the driver; a device
// without any table and a system-core device pass through uncalled.
void callback_sources(ktest *t)
{
    struct row {
        const char *name;
        void (*setup)(struct device *);
        bool with_driver;
        const char *expect; // this device's whole log for a suspend cycle
    } rows[] = {
        {"dom", [](struct device *d) { d->pm_domain = &test_domain; d->class_ = &src_class; },
         true,
         "dom:dom.prepare dom:dom.suspend dom:dom.suspend_late dom:dom.suspend_noirq dom:dom.resume_noirq "
         "dom:dom.resume_early dom:dom.resume dom:dom.complete "},
        {"typ", [](struct device *d) { d->type = &src_type; d->class_ = &src_class; }, true,
         "typ:type.prepare typ:type.suspend typ:type.suspend_late typ:type.suspend_noirq typ:type.resume_noirq "
         "typ:type.resume_early typ:type.resume typ:type.complete "},
        {"cls", [](struct device *d) { d->class_ = &src_class; }, true,
         "cls:class.prepare cls:class.suspend cls:class.suspend_late cls:class.suspend_noirq "
         "cls:class.resume_noirq cls:class.resume_early cls:class.resume cls:class.complete "},
        // The old class operations stand in for the main phases only; the
        // other phases find no table and take the driver's.
        {"lcl", [](struct device *d) { d->class_ = &legacy_class; }, true,
         "lcl:drv.prepare lcl:legacy.suspend(2) lcl:drv.suspend_late lcl:drv.suspend_noirq lcl:drv.resume_noirq "
         "lcl:drv.resume_early lcl:legacy.resume lcl:drv.complete "},
        {"bus", [](struct device *d) { d->bus = &src_bus; }, true,
         "bus:bus.prepare bus:bus.suspend bus:bus.suspend_late bus:bus.suspend_noirq bus:bus.resume_noirq "
         "bus:bus.resume_early bus:bus.resume bus:bus.complete "},
        {"lbu", [](struct device *d) { d->bus = &legacy_bus; }, true,
         "lbu:drv.prepare lbu:legacy.suspend(2) lbu:drv.suspend_late lbu:drv.suspend_noirq lbu:drv.resume_noirq "
         "lbu:drv.resume_early lbu:legacy.resume lbu:drv.complete "},
        {"par", [](struct device *d) { d->bus = &partial_bus; }, true,
         "par:bus.prepare par:bus.suspend par:bus.suspend_late par:bus.suspend_noirq par:drv.resume_noirq "
         "par:drv.resume_early par:drv.resume par:bus.complete "},
        {"drv", [](struct device *) {}, true,
         "drv:drv.prepare drv:drv.suspend drv:drv.suspend_late drv:drv.suspend_noirq drv:drv.resume_noirq "
         "drv:drv.resume_early drv:drv.resume drv:drv.complete "},
        {"non", [](struct device *) {}, false, ""},
        {"sys", [](struct device *d) { d->bus = &src_bus; d->power.syscore = true; }, true, ""},
    };

    for (const row &r : rows) {
        async_mode m(0);
        struct device *dev = add_dev(t, r.name, nullptr, r.setup);
        if (!dev)
            continue;
        if (r.with_driver)
            dev->driver = &src_driver;
        log_reset();
        KT_EXPECT_EQ(t, cycle(PMSG_SUSPEND, PMSG_RESUME), 0);
        if (strcmp(clog.text, r.expect) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" != \"%s\"", r.name, clog.text, r.expect);
        // Back on the device list, every phase flag clear.
        KT_EXPECT(t, !dev->power.is_prepared && !dev->power.is_suspended && !dev->power.is_late_suspended);
        int seen = 0;
        dpm_for_each_dev(&seen, [](struct device *d, void *p) {
            if (d->release == tdev_release)
                ++*static_cast<int *>(p);
        });
        KT_EXPECT_EQ(t, seen, 1);
        del_dev(dev);
    }
}

// A failure in each phase: the devices that went through the failed phase
// come back with the resume event of the failed one, the failing device
// and those after it are not resumed from a phase they never entered, the
// error is returned, counted and the step and device recorded.
void failure_unwinds(ktest *t)
{
    struct row {
        pm_message_t down, up;
        char dev;
        const char *op;
        int error;
        int suspend_stats::*counter;
        enum suspend_stat_step step;
        const char *expect;
    } rows[] = {
        {PMSG_SUSPEND, PMSG_RESUME, 'a', "prepare", -EINVAL, &suspend_stats::failed_prepare, SUSPEND_PREPARE,
         "a:prepare "},
        {PMSG_SUSPEND, PMSG_RESUME, 'd', "suspend", -EIO, &suspend_stats::failed_suspend, SUSPEND_SUSPEND,
         "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend c:resume "
         "c:complete d:complete b:complete a:complete "},
        {PMSG_SUSPEND, PMSG_RESUME, 'b', "suspend_late", -EIO, &suspend_stats::failed_suspend_late,
         SUSPEND_SUSPEND_LATE,
         "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend b:suspend a:suspend "
         "c:suspend_late d:suspend_late b:suspend_late d:resume_early c:resume_early "
         "a:resume b:resume d:resume c:resume c:complete d:complete b:complete a:complete "},
        {PMSG_FREEZE, PMSG_RECOVER, 'a', "freeze_noirq", -EBUSY, &suspend_stats::failed_suspend_noirq,
         SUSPEND_SUSPEND_NOIRQ,
         "a:prepare b:prepare d:prepare c:prepare c:freeze d:freeze b:freeze a:freeze "
         "c:freeze_late d:freeze_late b:freeze_late a:freeze_late "
         "c:freeze_noirq d:freeze_noirq b:freeze_noirq a:freeze_noirq "
         "b:thaw_noirq d:thaw_noirq c:thaw_noirq a:thaw_early b:thaw_early d:thaw_early c:thaw_early "
         "a:thaw b:thaw d:thaw c:thaw c:complete d:complete b:complete a:complete "},
        {PMSG_HIBERNATE, PMSG_RESTORE, 'c', "poweroff_late", -ENOMEM, &suspend_stats::failed_suspend_late,
         SUSPEND_SUSPEND_LATE,
         "a:prepare b:prepare d:prepare c:prepare c:poweroff d:poweroff b:poweroff a:poweroff "
         "c:poweroff_late a:restore b:restore d:restore c:restore c:complete d:complete b:complete a:complete "},
    };

    for (const row &r : rows) {
        async_mode m(0);
        tree tr(t);
        struct device *devs[] = {tr.a, tr.b, tr.c, tr.d};
        struct device *victim = devs[r.dev - 'a'];
        int before = suspend_stats.*r.counter;
        fail = failure{victim, r.op, r.error, 0, nullptr};
        log_reset();
        int err;
        {
            capture cap;
            err = cycle(r.down, r.up);
            const char *text = cap.finish();
            if (r.counter != &suspend_stats::failed_prepare) {
                char msg[96];
                snprintf(msg, sizeof(msg), "PM: Device %c failed to ", r.dev);
                KT_EXPECT(t, strstr(text, msg));
            } else {
                KT_EXPECT(t, strstr(text, "PM: Device a not prepared for power transition: code -22"));
            }
        }
        fail = failure{};
        KT_EXPECT_EQ(t, err, r.error);
        if (strcmp(clog.text, r.expect) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s@%c: \"%s\" != \"%s\"", r.op, r.dev, clog.text, r.expect);
        KT_EXPECT_EQ(t, suspend_stats.*r.counter, before + 1);
        int last = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
        KT_EXPECT_EQ(t, suspend_stats.failed_steps[last], r.step);
        if (r.counter != &suspend_stats::failed_prepare) {
            int ld = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
            char name[2] = {r.dev, 0};
            KT_EXPECT_STREQ(t, suspend_stats.failed_devs[ld], name);
        }
        for (struct device *dev : devs) {
            KT_EXPECT(t, !dev->power.is_prepared && !dev->power.is_suspended && !dev->power.is_late_suspended &&
                             !dev->power.is_noirq_suspended);
            // Run-time PM is back as it was, the failing device's too
            // (the late phase disables it before calling).
            KT_EXPECT_EQ(t, dev->power.disable_depth, 1u);
        }
    }
}

// A device whose prepare says it may stay run-time suspended, and is, skips
// every callback of a suspend to RAM but complete; active, or in another
// transition, it goes through them all.  Run-time PM comes back balanced.
void direct_complete(ktest *t)
{
    struct row {
        bool runtime_active;
        pm_message_t down, up;
        const char *expect;
    } rows[] = {
        {false, PMSG_SUSPEND, PMSG_RESUME, "x:prepare x:complete "},
        {true, PMSG_SUSPEND, PMSG_RESUME,
         "x:prepare x:suspend x:suspend_late x:suspend_noirq x:resume_noirq x:resume_early x:resume x:complete "},
        {false, PMSG_FREEZE, PMSG_THAW,
         "x:prepare x:freeze x:freeze_late x:freeze_noirq x:thaw_noirq x:thaw_early x:thaw x:complete "},
    };
    async_mode m(0);
    for (const row &r : rows) {
        struct device *x = add_dev(t, "x", nullptr, [](struct device *d) { d->bus = &tree_bus; });
        if (!x)
            continue;
        if (r.runtime_active)
            pm_runtime_set_active(x);
        pm_runtime_get_noresume(x); // keep it as it is meanwhile
        pm_runtime_enable(x);
        fail = failure{x, "prepare", 1, 0, nullptr};
        log_reset();
        KT_EXPECT_EQ(t, cycle(r.down, r.up), 0);
        fail = failure{};
        if (strcmp(clog.text, r.expect) != 0)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" != \"%s\"", clog.text, r.expect);
        KT_EXPECT_EQ(t, x->power.disable_depth, 0u);
        KT_EXPECT(t, !x->power.direct_complete || r.runtime_active == false);
        KT_EXPECT_EQ(t, x->power.runtime_status, r.runtime_active ? RPM_ACTIVE : RPM_SUSPENDED);
        pm_runtime_disable(x);
        pm_runtime_put_noidle(x);
        del_dev(x);
    }
}

// An asynchronous failure: the parent waiting for the failed child skips
// its own callback, and only the device that did suspend comes back.
void async_failure(ktest *t)
{
    async_mode m(1);
    tree tr(t, B | D);
    fail = failure{tr.d, "suspend", -EIO, 0, nullptr};
    log_reset();
    int err;
    {
        capture cap;
        err = cycle(PMSG_SUSPEND, PMSG_RESUME);
        KT_EXPECT(t, strstr(cap.finish(), "PM: Device d failed to suspend async: error -5"));
    }
    fail = failure{};
    KT_EXPECT_EQ(t, err, -EIO);
    KT_EXPECT_EQ(t, count_of("c", "suspend"), 1);
    KT_EXPECT_EQ(t, count_of("d", "suspend"), 1);
    KT_EXPECT_EQ(t, count_of("b", "suspend"), 0);
    KT_EXPECT_EQ(t, count_of("a", "suspend"), 0);
    KT_EXPECT_EQ(t, count_of("c", "resume"), 1);
    for (const char *n : {"a", "b", "d"})
        KT_EXPECT_EQ(t, count_of(n, "resume"), 0);
    for (const char *n : {"a", "b", "c", "d"})
        KT_EXPECT_EQ(t, count_of(n, "complete"), 1);
}

// prepare answering -EAGAIN is asked again at once; a device added under
// a prepared parent is warned about and stays out of the transition,
// behind the old devices on the list.
void list_edges(ktest *t)
{
    async_mode m(0);
    tree tr(t);
    fail = failure{tr.b, "prepare", 0, 2, nullptr};
    log_reset();
    KT_EXPECT_EQ(t, dpm_prepare(PMSG_SUSPEND), 0);
    fail = failure{};
    KT_EXPECT_STREQ(t, clog.text, "a:prepare b:prepare b:prepare b:prepare d:prepare c:prepare ");
    KT_EXPECT(t, tr.b->power.is_prepared);

    struct device *e;
    {
        capture cap;
        e = add_dev(t, "e", tr.a, [](struct device *dev) { dev->bus = &tree_bus; });
        KT_EXPECT(t, strstr(cap.finish(), "parent a should not be sleeping"));
    }
    log_reset();
    dpm_complete(PMSG_RESUME);
    KT_EXPECT_STREQ(t, clog.text, "c:complete d:complete b:complete a:complete ");

    char order[32] = "";
    dpm_for_each_dev(order, [](struct device *d, void *p) {
        if (d->release == tdev_release) {
            strlcat(static_cast<char *>(p), dev_name(d), 32);
        }
    });
    KT_EXPECT_STREQ(t, order, "abdce");
    del_dev(e);
}

// device_move reorders the suspend list as asked.
void move_reorders(ktest *t)
{
    struct row {
        int order;
        const char *expect;
    } rows[] = {
        {DPM_ORDER_NONE, "abdc"},
        {DPM_ORDER_DEV_AFTER_PARENT, "adcb"},   // b moves under c, after it
        {DPM_ORDER_PARENT_BEFORE_DEV, "acbd"},  // c moves before b
        {DPM_ORDER_DEV_LAST, "adcb"},           // b to the end
    };
    for (const row &r : rows) {
        tree tr(t);
        KT_EXPECT_EQ(t, device_move(tr.b, tr.c, r.order), 0);
        char order[32] = "";
        dpm_for_each_dev(order, [](struct device *d, void *p) {
            if (d->release == tdev_release)
                strlcat(static_cast<char *>(p), dev_name(d), 32);
        });
        KT_EXPECT_STREQ(t, order, r.expect);
        // d is b's child: put b back under a so the tree comes apart in order.
        KT_EXPECT_EQ(t, device_move(tr.b, tr.a, DPM_ORDER_NONE), 0);
    }
}

// Subsystem data is shared by reference; the last user frees it.
void subsys_data(ktest *t)
{
    struct device *dev = add_dev(t, "sd", nullptr, [](struct device *) {});
    if (!dev)
        return;
    KT_EXPECT_EQ(t, dev_pm_put_subsys_data(dev), 1); // none yet
    KT_EXPECT_EQ(t, dev_pm_get_subsys_data(dev), 0);
    struct pm_subsys_data *psd = dev->power.subsys_data;
    KT_EXPECT(t, psd && psd->refcount == 1);
    KT_EXPECT_EQ(t, pm_clk_create(dev), 0);
    KT_EXPECT(t, dev->power.subsys_data == psd && psd->refcount == 2);
    // No clock answers to "bus": the entry is kept in error state.
    KT_EXPECT_EQ(t, pm_clk_add(dev, "bus"), 0);
    KT_EXPECT(t, !list_empty(&psd->clock_list) &&
                     list_first_entry(&psd->clock_list, struct pm_clock_entry, node)->status == PCE_STATUS_ERROR);
    KT_EXPECT_EQ(t, pm_clk_suspend(dev), 0);
    KT_EXPECT_EQ(t, pm_clk_resume(dev), 0);
    KT_EXPECT_EQ(t, dev_pm_put_subsys_data(dev), 0);
    KT_EXPECT(t, dev->power.subsys_data == psd && psd->refcount == 1);
    pm_clk_destroy(dev);
    KT_EXPECT(t, dev->power.subsys_data == nullptr);
    del_dev(dev);
}

// The generic callbacks forward to the driver's slot, or succeed.
void generic_ops(ktest *t)
{
    struct device *dev = add_dev(t, "gen", nullptr, [](struct device *) {});
    if (!dev)
        return;
    log_reset();
    KT_EXPECT_EQ(t, pm_generic_suspend(dev), 0); // no driver
    dev->driver = &src_driver;
    fail = failure{dev, "poweroff_noirq", -EIO, 0, nullptr};
    KT_EXPECT_EQ(t, pm_generic_poweroff_noirq(dev), -EIO);
    fail = failure{};
    KT_EXPECT_EQ(t, pm_generic_thaw_early(dev), 0);
    KT_EXPECT_EQ(t, pm_generic_prepare(dev), 0);
    pm_generic_complete(dev);
    KT_EXPECT_STREQ(t, clog.text, "gen:drv.poweroff_noirq gen:drv.thaw_early gen:drv.prepare gen:drv.complete ");
    del_dev(dev);
}


// The power/ directory: the groups present by the device's capabilities,
// the words each switch takes, "async" ignored while the device is in a
// transition, an empty wake-up count without a source, and the QoS
// files' parsing.
void power_directory(ktest *t)
{
    sysfs_mount sm;
    KT_EXPECT(t, sm.mnt != nullptr);
    if (!sm.mnt)
        return;
    struct device *cap = add_dev(t, "pwcap", nullptr, [](struct device *d) {
        d->power.can_wakeup = true;
        d->power.set_latency_tolerance = [](struct device *, s32) {};
    });
    struct device *bare = add_dev(t, "pwbare", nullptr, [](struct device *d) { d->power.no_callbacks = true; });
    if (!cap || !bare)
        return;
    char buf[64];

    struct {
        const char *path;
        bool present;
    } files[] = {
        {"devices/pwcap/power/async", true},
        {"devices/pwcap/power/control", true},
        {"devices/pwcap/power/wakeup", true},
        {"devices/pwcap/power/wakeup_last_time_ms", true},
        {"devices/pwcap/power/pm_qos_latency_tolerance_us", true},
        {"devices/pwcap/power/pm_qos_resume_latency_us", false},
        {"devices/pwbare/power/runtime_status", true},
        {"devices/pwbare/power/control", false},
        {"devices/pwbare/power/autosuspend_delay_ms", false},
        {"devices/pwbare/power/wakeup", false},
        {"devices/pwbare/power/pm_qos_latency_tolerance_us", false},
    };
    for (auto &f : files)
        if (sm.exists(f.path) != f.present)
            ktest_fail(t, __FILE__, __LINE__, "%s present %d", f.path, !f.present);

    KT_EXPECT_EQ(t, sm.read("devices/pwcap/power/wakeup", buf, sizeof buf), 9);
    KT_EXPECT_STREQ(t, buf, "disabled\n");
    KT_EXPECT_EQ(t, sm.read("devices/pwcap/power/wakeup_count", buf, sizeof buf), 1);
    KT_EXPECT_STREQ(t, buf, "\n");
    struct {
        const char *path, *text;
        ssize_t ret;
    } writes[] = {
        {"devices/pwcap/power/wakeup", "enabled", 7},
        {"devices/pwcap/power/wakeup", "enable", -EINVAL},
        {"devices/pwcap/power/pm_qos_latency_tolerance_us", "foo", -EINVAL},
        {"devices/pwcap/power/pm_qos_latency_tolerance_us", "autox", -EINVAL},
        {"devices/pwcap/power/control", "Auto", -EINVAL},
        {"devices/pwcap/power/control", "automatic", -EINVAL},
        {"devices/pwcap/power/autosuspend_delay_ms", "10", -EIO},
    };
    for (auto &w : writes) {
        ssize_t got = sm.write(w.path, w.text);
        if (got != w.ret)
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %d != %d", w.path, w.text, (int)got, (int)w.ret);
    }
    // The exposed QoS files refuse what they cannot parse before asking
    // the QoS code anything.
    KT_EXPECT_EQ(t, pm_qos_sysfs_add_flags(cap), 0);
    KT_EXPECT_EQ(t, pm_qos_sysfs_add_resume_latency(cap), 0);
    KT_EXPECT_EQ(t, sm.write("devices/pwcap/power/pm_qos_no_power_off", "2"), -EINVAL);
    KT_EXPECT_EQ(t, sm.write("devices/pwcap/power/pm_qos_remote_wakeup", "on"), -EINVAL);
    KT_EXPECT_EQ(t, sm.write("devices/pwcap/power/pm_qos_resume_latency_us", "-1"), -EINVAL);
    pm_qos_sysfs_remove_flags(cap);
    pm_qos_sysfs_remove_resume_latency(cap);
    KT_EXPECT(t, !sm.exists("devices/pwcap/power/pm_qos_no_power_off"));
    KT_EXPECT(t, sm.exists("devices/pwcap/power/async"));

    // "async" while prepared: accepted, ignored.
    KT_EXPECT_EQ(t, dpm_prepare(PMSG_SUSPEND), 0);
    KT_EXPECT_EQ(t, sm.write("devices/pwcap/power/async", "enabled"), 7);
    KT_EXPECT(t, !cap->power.async_suspend);
    dpm_complete(PMSG_RESUME);
    KT_EXPECT_EQ(t, sm.write("devices/pwcap/power/async", "enabled\n"), 8);
    KT_EXPECT(t, cap->power.async_suspend);
    KT_EXPECT_EQ(t, sm.read("devices/pwcap/power/async", buf, sizeof buf), 8);
    KT_EXPECT_STREQ(t, buf, "enabled\n");

    del_dev(cap);
    del_dev(bare);
    KT_EXPECT(t, !sm.exists("devices/pwcap"));
}

// With call times on, every device that has a callback logs its start
// and end; one without callbacks logs nothing.
void call_times(ktest *t)
{
    async_mode m(0);
    bool old = pm_print_times_enabled;
    struct device *timed = add_dev(t, "timed", nullptr, [](struct device *d) { d->bus = &tree_bus; });
    struct device *quiet = add_dev(t, "quiet", nullptr, [](struct device *) {});
    pm_print_times_enabled = true;
    const char *text;
    {
        capture cap;
        KT_EXPECT_EQ(t, cycle(PMSG_SUSPEND, PMSG_RESUME), 0);
        text = cap.finish();
        pm_print_times_enabled = old;
        KT_EXPECT(t, strstr(text, "calling  timed+ @ "));
        KT_EXPECT(t, strstr(text, ", parent: none"));
        KT_EXPECT(t, strstr(text, "call timed+ returned 0 after "));
        KT_EXPECT(t, !strstr(text, "calling  quiet+"));
        KT_EXPECT(t, strstr(text, "PM: noirq suspend of devices complete after "));
        KT_EXPECT(t, strstr(text, "PM: late suspend of devices complete after "));
        KT_EXPECT(t, strstr(text, "PM: resume of devices complete after "));
    }
    del_dev(timed);
    del_dev(quiet);
}



// A device removed between phases leaves the transition at once: the later
// phases neither call it nor trip over its list entry.
void removal_mid_transition(ktest *t)
{
    async_mode m(0);
    tree tr(t);
    log_reset();
    KT_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), 0);
    del_dev(tr.c);
    tr.c = nullptr;
    KT_EXPECT_EQ(t, dpm_suspend_end(PMSG_SUSPEND), 0);
    dpm_resume_start(PMSG_RESUME);
    dpm_resume_end(PMSG_RESUME);
    KT_EXPECT_STREQ(t, clog.text,
                    "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend b:suspend a:suspend "
                    "d:suspend_late b:suspend_late a:suspend_late d:suspend_noirq b:suspend_noirq a:suspend_noirq "
                    "a:resume_noirq b:resume_noirq d:resume_noirq a:resume_early b:resume_early d:resume_early "
                    "a:resume b:resume d:resume d:complete b:complete a:complete ");
}

// A wake-up event reported while the check is armed ends the phase it
// falls into with -EBUSY: the devices after the reporting one are not
// called in that phase, and those that went through it come back.
void wakeup_event_aborts(ktest *t)
{
    struct row {
        const char *op;
        int suspend_stats::*counter;
        const char *expect;
    } rows[] = {
        {"suspend", &suspend_stats::failed_suspend,
         "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend d:resume c:resume "
         "c:complete d:complete b:complete a:complete "},
        {"suspend_late", &suspend_stats::failed_suspend_late,
         "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend b:suspend a:suspend "
         "c:suspend_late d:suspend_late d:resume_early c:resume_early a:resume b:resume d:resume c:resume "
         "c:complete d:complete b:complete a:complete "},
        {"suspend_noirq", &suspend_stats::failed_suspend_noirq,
         "a:prepare b:prepare d:prepare c:prepare c:suspend d:suspend b:suspend a:suspend "
         "c:suspend_late d:suspend_late b:suspend_late a:suspend_late c:suspend_noirq d:suspend_noirq "
         "d:resume_noirq c:resume_noirq a:resume_early b:resume_early d:resume_early c:resume_early "
         "a:resume b:resume d:resume c:resume c:complete d:complete b:complete a:complete "},
    };
    async_mode m(0);
    struct device *w = add_dev(t, "waker", nullptr, [](struct device *) {});
    if (!w)
        return;
    device_set_wakeup_capable(w, true);
    KT_EXPECT_EQ(t, device_wakeup_enable(w), 0);
    for (const row &r : rows) {
        tree tr(t);
        unsigned int count;
        KT_EXPECT(t, pm_get_wakeup_count(&count, false));
        KT_EXPECT(t, pm_save_wakeup_count(count));
        int before = suspend_stats.*r.counter;
        fail = failure{tr.d, r.op, 0, 0, w};
        log_reset();
        int err;
        {
            capture cap;
            err = cycle(PMSG_SUSPEND, PMSG_RESUME);
            KT_EXPECT(t, strstr(cap.finish(), "PM: Wakeup pending, aborting suspend"));
        }
        fail = failure{};
        events_check_enabled = false;
        KT_EXPECT_EQ(t, err, -EBUSY);
        KT_EXPECT_EQ(t, suspend_stats.*r.counter, before + 1);
        if (strcmp(clog.text, r.expect) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" != \"%s\"", r.op, clog.text, r.expect);
    }
    // Without the check armed the same event stops nothing.
    {
        tree tr(t);
        fail = failure{tr.d, "suspend", 0, 0, w};
        KT_EXPECT_EQ(t, cycle(PMSG_SUSPEND, PMSG_RESUME), 0);
        fail = failure{};
    }
    device_wakeup_disable(w);
    del_dev(w);
}

// The wake-up and QoS files against the real wake-up source and requests:
// counts follow events, "disabled" takes the source away, the flag and
// latency files write the exposed requests and the tolerance words map to
// the user's request.
void power_files_live(ktest *t)
{
    sysfs_mount sm;
    if (!sm.mnt)
        return;
    struct device *dev = add_dev(t, "pwlive", nullptr, [](struct device *d) {
        d->power.set_latency_tolerance = [](struct device *, s32) {};
    });
    if (!dev)
        return;
    char buf[64];
    device_set_wakeup_capable(dev, true);
    KT_EXPECT(t, sm.exists("devices/pwlive/power/wakeup_count"));
    KT_EXPECT_EQ(t, sm.write("devices/pwlive/power/wakeup", "enabled\n"), 8);
    pm_wakeup_event(dev, 0);
    struct {
        const char *file, *text;
    } reads[] = {
        {"wakeup", "enabled\n"},       {"wakeup_count", "1\n"},        {"wakeup_active_count", "1\n"},
        {"wakeup_abort_count", "0\n"}, {"wakeup_expire_count", "0\n"}, {"wakeup_active", "0\n"},
    };
    for (auto &r : reads) {
        char path[96];
        snprintf(path, sizeof path, "devices/pwlive/power/%s", r.file);
        sm.read(path, buf, sizeof buf);
        if (strcmp(buf, r.text) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" != \"%s\"", r.file, buf, r.text);
    }
    KT_EXPECT_EQ(t, sm.write("devices/pwlive/power/wakeup", "disabled"), 8);
    KT_EXPECT(t, dev->power.wakeup == nullptr);
    sm.read("devices/pwlive/power/wakeup_count", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "\n");

    KT_EXPECT_EQ(t, dev_pm_qos_expose_flags(dev, 0), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(dev, 10), 0);
    struct {
        const char *file, *text;
        ssize_t ret;
        const char *after;
    } writes[] = {
        {"pm_qos_no_power_off", "0x1", 3, "1\n"},
        {"pm_qos_no_power_off", "2", -EINVAL, "1\n"},
        {"pm_qos_remote_wakeup", "1\n", 2, "1\n"},
        {"pm_qos_no_power_off", "0", 1, "0\n"},
        {"pm_qos_resume_latency_us", "20", 2, "20\n"},
        {"pm_qos_resume_latency_us", "-1", -EINVAL, "20\n"},
        {"pm_qos_latency_tolerance_us", "5", 1, "5\n"},
        {"pm_qos_latency_tolerance_us", "any", 3, "any\n"},
        {"pm_qos_latency_tolerance_us", "auto\n", 5, "auto\n"},
        {"pm_qos_latency_tolerance_us", "foo", -EINVAL, "auto\n"},
    };
    for (auto &w : writes) {
        char path[96];
        snprintf(path, sizeof path, "devices/pwlive/power/%s", w.file);
        ssize_t got = sm.write(path, w.text);
        sm.read(path, buf, sizeof buf);
        if (got != w.ret || strcmp(buf, w.after) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %d \"%s\"", w.file, w.text, (int)got, buf);
    }
    dev_pm_qos_hide_flags(dev);
    dev_pm_qos_hide_latency_limit(dev);
    KT_EXPECT(t, !sm.exists("devices/pwlive/power/pm_qos_no_power_off"));
    KT_EXPECT(t, !sm.exists("devices/pwlive/power/pm_qos_resume_latency_us"));
    del_dev(dev);
}

void dpm_setup(ktest *t)
{
    spin_lock_init(&clog.lock);
    test_task = current;
    KT_EXPECT_EQ(t, bus_register(&tree_bus), 0);
    KT_EXPECT_EQ(t, bus_register(&src_bus), 0);
    KT_EXPECT_EQ(t, bus_register(&partial_bus), 0);
    KT_EXPECT_EQ(t, bus_register(&legacy_bus), 0);
    KT_EXPECT_EQ(t, class_register(&src_class), 0);
    KT_EXPECT_EQ(t, class_register(&legacy_class), 0);
}

} // namespace

KTEST_SUITE(dpm, KTEST_CASE(dpm_setup), KTEST_CASE(phase_order), KTEST_CASE(callback_sources),
            KTEST_CASE(failure_unwinds), KTEST_CASE(async_failure), KTEST_CASE(list_edges), KTEST_CASE(move_reorders),
            KTEST_CASE(subsys_data), KTEST_CASE(generic_ops), KTEST_CASE(power_directory), KTEST_CASE(call_times), KTEST_CASE(wakeup_event_aborts), KTEST_CASE(direct_complete), KTEST_CASE(removal_mid_transition),
            KTEST_CASE(power_files_live));
