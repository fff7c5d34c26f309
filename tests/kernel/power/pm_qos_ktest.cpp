// The quality-of-service engine through the system classes and through
// per-device constraints: aggregates, notifications only on a change,
// timed reverts, misuse refused without changes, teardown, and run-time
// PM refusing a device whose resume-latency aggregate is negative.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

// Callback tables name only the entries they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct counting_nb {
    struct notifier_block nb;
    int calls;
    unsigned long last;
    void *last_data;
};

int count_event(struct notifier_block *nb, unsigned long value, void *data)
{
    auto *c = container_of(nb, struct counting_nb, nb);
    c->calls++;
    c->last = value;
    c->last_data = data;
    return NOTIFY_OK;
}

// ---- System classes.

void class_aggregates(ktest *t)
{
    struct row {
        int cls;
        s32 first, second; // requested in this order
        s32 both;          // the aggregate with both
        s32 after_second_goes;
        s32 empty;
    };
    static const row rows[] = {
        {PM_QOS_CPU_DMA_LATENCY, 100, 50, 50, 100, 2000000000},
        {PM_QOS_NETWORK_LATENCY, 30, 70, 30, 30, 2000000000},
        {PM_QOS_NETWORK_THROUGHPUT, 100, 50, 100, 100, 0},
        {PM_QOS_NETWORK_THROUGHPUT, 5, 9, 9, 5, 0},
    };
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, pm_qos_request(r.cls), r.empty);
        counting_nb c = {};
        c.nb.notifier_call = count_event;
        KT_EXPECT_EQ(t, pm_qos_add_notifier(r.cls, &c.nb), 0);
        struct pm_qos_request a = {}, b = {};
        pm_qos_add_request(&a, r.cls, r.first);
        KT_EXPECT(t, pm_qos_request_active(&a));
        pm_qos_add_request(&b, r.cls, r.second);
        KT_EXPECT_EQ(t, pm_qos_request(r.cls), r.both);
        int changes = 1 + (r.both != r.first);
        KT_EXPECT_EQ(t, c.calls, changes);
        KT_EXPECT_EQ(t, (s32)c.last, r.both);
        // A change that leaves the aggregate alone tells nobody.
        pm_qos_update_request(&b, r.second);
        KT_EXPECT_EQ(t, c.calls, changes);
        pm_qos_remove_request(&b);
        KT_EXPECT(t, !pm_qos_request_active(&b));
        KT_EXPECT_EQ(t, pm_qos_request(r.cls), r.after_second_goes);
        changes += r.after_second_goes != r.both;
        KT_EXPECT_EQ(t, c.calls, changes);
        pm_qos_remove_request(&a);
        KT_EXPECT_EQ(t, pm_qos_request(r.cls), r.empty);
        KT_EXPECT_EQ(t, c.calls, changes + 1);
        KT_EXPECT_EQ(t, (s32)c.last, r.empty);
        KT_EXPECT_EQ(t, pm_qos_remove_notifier(r.cls, &c.nb), 0);
    }
}

void default_value_request(ktest *t)
{
    struct pm_qos_request a = {}, b = {};
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 10);
    pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, PM_QOS_DEFAULT_VALUE);
    KT_EXPECT_EQ(t, b.node.prio, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 10);
    pm_qos_remove_request(&a);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
    pm_qos_remove_request(&b);
}

// Misuse warns and changes nothing; null requests are ignored.
void request_misuse(ktest *t)
{
    struct row {
        const char *warning;
        int step; // 0 add twice, 1 update inactive, 2 remove inactive
    };
    static const row rows[] = {
        {"pm_qos_add_request() called for already added request", 0},
        {"pm_qos_update_request() called for unknown object", 1},
        {"pm_qos_remove_request() called for unknown object", 2},
        {"pm_qos_update_request_timeout called for unknown object.", 3},
    };
    for (const row &r : rows) {
        struct pm_qos_request a = {};
        if (r.step == 0)
            pm_qos_add_request(&a, PM_QOS_NETWORK_LATENCY, 40);
        ktest_capture_begin();
        switch (r.step) {
        case 0:
            pm_qos_add_request(&a, PM_QOS_NETWORK_LATENCY, 5);
            break;
        case 1:
            pm_qos_update_request(&a, 5);
            break;
        case 2:
            pm_qos_remove_request(&a);
            break;
        case 3:
            pm_qos_update_request_timeout(&a, 5, 1000);
            break;
        }
        const char *log = ktest_capture_end();
        if (!log || !strstr(log, r.warning))
            ktest_fail(t, __FILE__, __LINE__, "no warning \"%s\"", r.warning);
        KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), r.step == 0 ? 40 : 2000000000);
        if (r.step == 0)
            pm_qos_remove_request(&a);
    }
    pm_qos_add_request(nullptr, PM_QOS_NETWORK_LATENCY, 1);
    pm_qos_update_request(nullptr, 1);
    pm_qos_update_request_timeout(nullptr, 1, 1);
    pm_qos_remove_request(nullptr);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
}

// A timed value reverts to the class default, unless updated or removed
// first (then no revert is left queued).
void timed_update_reverts(ktest *t)
{
    struct pm_qos_request a = {};
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 300);
    pm_qos_update_request_timeout(&a, 20, 20000);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 20);
    KT_EXPECT(t, delayed_work_pending(&a.work));
    bool reverted = false;
    for (int i = 0; i < 60 * HZ && !reverted; i++) {
        reverted = a.node.prio == PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE;
        if (!reverted)
            schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT(t, reverted);
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);

    pm_qos_update_request_timeout(&a, 20, 20000);
    pm_qos_update_request(&a, 60);
    KT_EXPECT(t, !delayed_work_pending(&a.work));
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 60);
    pm_qos_update_request_timeout(&a, 20, 20000);
    pm_qos_remove_request(&a);
    KT_EXPECT(t, !delayed_work_pending(&a.work));
    KT_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
}

void flags_union(ktest *t)
{
    struct pm_qos_flags f = {};
    INIT_LIST_HEAD(&f.list);
    struct pm_qos_flags_request a = {}, b = {};
    KT_EXPECT(t, pm_qos_update_flags(&f, &a, PM_QOS_ADD_REQ, 1));
    KT_EXPECT(t, pm_qos_update_flags(&f, &b, PM_QOS_ADD_REQ, 2));
    KT_EXPECT_EQ(t, f.effective_flags, 3);
    KT_EXPECT(t, !pm_qos_update_flags(&f, &b, PM_QOS_UPDATE_REQ, 3));
    KT_EXPECT(t, !pm_qos_update_flags(&f, &a, PM_QOS_REMOVE_REQ, 0));
    KT_EXPECT_EQ(t, f.effective_flags, 3);
    KT_EXPECT(t, pm_qos_update_flags(&f, &b, PM_QOS_UPDATE_REQ, 2));
    KT_EXPECT_EQ(t, f.effective_flags, 2);
    KT_EXPECT(t, pm_qos_update_flags(&f, &b, PM_QOS_REMOVE_REQ, 0));
    KT_EXPECT_EQ(t, f.effective_flags, 0);
}

// ---- Device constraints.

struct qdev {
    struct device dev;
    struct device_driver drv;
    s32 tolerance_seen;
    int tolerance_calls;
    int suspends;
};

int q_suspend(struct device *dev)
{
    container_of(dev, struct qdev, dev)->suspends++;
    return 0;
}
int q_resume(struct device *) { return 0; }
const struct dev_pm_ops q_ops = {.runtime_suspend = q_suspend, .runtime_resume = q_resume};

void q_tolerance(struct device *dev, s32 v)
{
    auto *q = container_of(dev, struct qdev, dev);
    q->tolerance_seen = v;
    q->tolerance_calls++;
}

void q_release(struct device *dev) { kfree(container_of(dev, struct qdev, dev)); }

qdev *make_qdev(struct device *parent = nullptr)
{
    auto *q = static_cast<qdev *>(kzalloc(sizeof(qdev), GFP_KERNEL_CTX));
    device_initialize(&q->dev);
    q->dev.parent = parent;
    q->dev.release = q_release;
    q->drv.name = "qos_test";
    q->drv.pm = &q_ops;
    q->dev.driver = &q->drv;
    pm_runtime_set_active(&q->dev);
    pm_runtime_enable(&q->dev);
    return q;
}

void drop_qdev(qdev *q)
{
    dev_pm_qos_constraints_destroy(&q->dev);
    pm_runtime_disable(&q->dev);
    pm_runtime_remove(&q->dev);
    q->dev.parent = nullptr;
    put_device(&q->dev);
}

// No requests: latency 0, suspend allowed.  A negative aggregate blocks
// run-time suspend until raised or removed; -1 asks for the default (0).
void resume_latency_gates_runtime_suspend(ktest *t)
{
    struct row {
        s32 value;
        int suspend_result;
    };
    static const row rows[] = {
        {PM_QOS_DEFAULT_VALUE, 0},
        {-2, -EPERM},
        {0, 0},
        {100, 0},
    };
    for (const row &r : rows) {
        qdev *q = make_qdev();
        KT_EXPECT_EQ(t, dev_pm_qos_read_value(&q->dev), 0);
        struct dev_pm_qos_request req = {};
        KT_EXPECT(t, dev_pm_qos_add_request(&q->dev, &req, DEV_PM_QOS_RESUME_LATENCY, r.value) >= 0);
        KT_EXPECT_EQ(t, pm_runtime_suspend(&q->dev), r.suspend_result);
        if (r.suspend_result) {
            KT_EXPECT_EQ(t, q->suspends, 0);
            KT_EXPECT_EQ(t, dev_pm_qos_update_request(&req, 10), 1);
            KT_EXPECT_EQ(t, pm_runtime_suspend(&q->dev), 0);
        }
        KT_EXPECT_EQ(t, q->suspends, 1);
        KT_EXPECT(t, dev_pm_qos_remove_request(&req) >= 0);
        KT_EXPECT(t, !dev_pm_qos_request_active(&req));
        KT_EXPECT_EQ(t, dev_pm_qos_read_value(&q->dev), 0);
        drop_qdev(q);
    }
}

void latency_tolerance_reaches_the_device(ktest *t)
{
    qdev *q = make_qdev();
    struct dev_pm_qos_request a = {}, b = {};
    // Only a device with the operation takes tolerance requests.
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &a, DEV_PM_QOS_LATENCY_TOLERANCE, 50), -EINVAL);
    q->dev.power.set_latency_tolerance = q_tolerance;
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &a, DEV_PM_QOS_LATENCY_TOLERANCE, 50), 1);
    KT_EXPECT_EQ(t, q->tolerance_seen, 50);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &b, DEV_PM_QOS_LATENCY_TOLERANCE, 20), 1);
    KT_EXPECT_EQ(t, q->tolerance_seen, 20);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), 1);
    KT_EXPECT_EQ(t, q->tolerance_seen, 50);
    KT_EXPECT_EQ(t, q->tolerance_calls, 3);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&a), 1);
    KT_EXPECT_EQ(t, q->tolerance_seen, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT);

    // The user's request behind the sysfs file.
    KT_EXPECT_EQ(t, dev_pm_qos_get_user_latency_tolerance(&q->dev), -1);
    KT_EXPECT_EQ(t, dev_pm_qos_update_user_latency_tolerance(&q->dev, -1), -EINVAL);
    KT_EXPECT(t, dev_pm_qos_update_user_latency_tolerance(&q->dev, 30) >= 0);
    KT_EXPECT_EQ(t, dev_pm_qos_get_user_latency_tolerance(&q->dev), 30);
    KT_EXPECT_EQ(t, q->tolerance_seen, 30);
    KT_EXPECT(t, dev_pm_qos_update_user_latency_tolerance(&q->dev, PM_QOS_LATENCY_ANY) >= 0);
    KT_EXPECT_EQ(t, q->tolerance_seen, PM_QOS_LATENCY_ANY);
    KT_EXPECT_EQ(t, dev_pm_qos_update_user_latency_tolerance(&q->dev, -1), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_get_user_latency_tolerance(&q->dev), -1);
    KT_EXPECT_EQ(t, q->tolerance_seen, PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT);
    drop_qdev(q);
}

void device_flags(ktest *t)
{
    qdev *q = make_qdev();
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&q->dev, 3), PM_QOS_FLAGS_UNDEFINED);
    struct dev_pm_qos_request req = {};
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &req, DEV_PM_QOS_FLAGS, 1), 1);
    struct row {
        s32 mask;
        enum pm_qos_flags_status want;
    };
    static const row rows[] = {
        {3, PM_QOS_FLAGS_SOME},
        {1, PM_QOS_FLAGS_ALL},
        {2, PM_QOS_FLAGS_NONE},
    };
    for (const row &r : rows)
        KT_EXPECT_EQ(t, dev_pm_qos_flags(&q->dev, r.mask), r.want);
    // The same flags again: nothing to do.
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&req, 1), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&req, 3), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&q->dev, 3), PM_QOS_FLAGS_ALL);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&req), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&q->dev, 3), PM_QOS_FLAGS_UNDEFINED);
    drop_qdev(q);
}

// Misuse is refused with -EINVAL; after teardown adds fail with -ENODEV
// and requests that were left on the device are cleared.
void device_request_lifecycle(ktest *t)
{
    qdev *q = make_qdev();
    struct dev_pm_qos_request a = {}, left = {};
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(nullptr, &a, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, nullptr, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&a, 5), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&a), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &a, DEV_PM_QOS_RESUME_LATENCY, 40), 1);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &a, DEV_PM_QOS_RESUME_LATENCY, 40), -EINVAL);
    KT_EXPECT_EQ(t, dev_pm_qos_update_request(&a, 40), 0);

    counting_nb own = {}, global = {};
    own.nb.notifier_call = count_event;
    global.nb.notifier_call = count_event;
    KT_EXPECT_EQ(t, dev_pm_qos_add_notifier(&q->dev, &own.nb), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_add_global_notifier(&global.nb), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &left, DEV_PM_QOS_RESUME_LATENCY, 25), 1);
    KT_EXPECT_EQ(t, own.calls, 1);
    KT_EXPECT_EQ(t, (s32)own.last, 25);
    KT_EXPECT_EQ(t, global.calls, 1);
    KT_EXPECT(t, global.last_data == &left);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_request(&a), 0);
    KT_EXPECT_EQ(t, own.calls, 1);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_notifier(&q->dev, &own.nb), 0);

    dev_pm_qos_constraints_destroy(&q->dev);
    KT_EXPECT(t, !dev_pm_qos_request_active(&left));
    KT_EXPECT_EQ(t, global.calls, 2);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(&q->dev), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_add_request(&q->dev, &a, DEV_PM_QOS_RESUME_LATENCY, 1), -ENODEV);
    KT_EXPECT_EQ(t, dev_pm_qos_add_notifier(&q->dev, &own.nb), -ENODEV);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_notifier(&q->dev, &own.nb), 0);
    KT_EXPECT_EQ(t, dev_pm_qos_flags(&q->dev, 1), PM_QOS_FLAGS_UNDEFINED);
    KT_EXPECT_EQ(t, dev_pm_qos_remove_global_notifier(&global.nb), 0);
    drop_qdev(q);
}

void ancestor_requests(ktest *t)
{
    qdev *top = make_qdev();
    qdev *mid = make_qdev(&top->dev);
    qdev *leaf = make_qdev(&mid->dev);
    struct dev_pm_qos_request req = {};
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf->dev, &req, DEV_PM_QOS_RESUME_LATENCY, 7), -ENODEV);
    KT_EXPECT(t, !dev_pm_qos_request_active(&req));
    top->dev.power.ignore_children = true;
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf->dev, &req, DEV_PM_QOS_RESUME_LATENCY, 7), 1);
    KT_EXPECT(t, req.dev == &top->dev);
    KT_EXPECT_EQ(t, dev_pm_qos_read_value(&top->dev), 7);
    dev_pm_qos_remove_request(&req);
    mid->dev.power.set_latency_tolerance = q_tolerance;
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf->dev, &req, DEV_PM_QOS_LATENCY_TOLERANCE, 9), 1);
    KT_EXPECT(t, req.dev == &mid->dev);
    KT_EXPECT_EQ(t, mid->tolerance_seen, 9);
    dev_pm_qos_remove_request(&req);
    KT_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&leaf->dev, &req, DEV_PM_QOS_FLAGS, 1), -ENODEV);
    drop_qdev(leaf);
    drop_qdev(mid);
    drop_qdev(top);
}

} // namespace

KTEST_SUITE(pm_qos, KTEST_CASE(class_aggregates), KTEST_CASE(default_value_request), KTEST_CASE(request_misuse),
            KTEST_CASE(timed_update_reverts), KTEST_CASE(flags_union),
            KTEST_CASE(resume_latency_gates_runtime_suspend), KTEST_CASE(latency_tolerance_reaches_the_device),
            KTEST_CASE(device_flags), KTEST_CASE(device_request_lifecycle), KTEST_CASE(ancestor_requests));
