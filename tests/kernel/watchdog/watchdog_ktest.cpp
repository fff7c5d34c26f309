// The watchdog core's registration rules in the kernel: the devices it
// refuses, the limits it drops, the time-out a driver starts with, and
// the numbering (0 with the misc node, then 1, 0 reused once free; 1
// first when an older driver holds the misc minor).  The
// device files are exercised from user space (t_wdt over wdt_test).
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/miscdevice.h>
#include <tovix/fs.h>
#include <tovix/string.h>
#include <tovix/watchdog.h>

#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int op_ok(struct watchdog_device *) { return 0; }

constexpr struct watchdog_info info = {WDIOF_SETTIMEOUT, 0, "ktest dog"};
constexpr struct watchdog_ops full_ops = {nullptr, op_ok, op_ok};
constexpr struct watchdog_ops no_start = {nullptr, nullptr, op_ok};
constexpr struct watchdog_ops no_stop = {nullptr, op_ok, nullptr};

void incomplete_devices_refused(ktest *t)
{
    KT_EXPECT_EQ(t, watchdog_register_device(nullptr), -EINVAL);
    struct row {
        const struct watchdog_info *info;
        const struct watchdog_ops *ops;
    };
    const row rows[] = {{nullptr, &full_ops}, {&info, nullptr}, {&info, &no_start}, {&info, &no_stop}};
    for (const row &r : rows) {
        struct watchdog_device wdd = {};
        wdd.info = r.info;
        wdd.ops = r.ops;
        KT_EXPECT_EQ(t, watchdog_register_device(&wdd), -EINVAL);
        KT_EXPECT(t, wdd.dev == nullptr);
    }
}

void init_timeout(ktest *t)
{
    struct row {
        unsigned int min, max, start, parm;
        bool firmware_node;
        int want;
        unsigned int timeout; // afterwards
    };
    constexpr row rows[] = {
        {1, 60, 30, 10, false, 0, 10},       // valid: taken
        {1, 60, 30, 61, false, -EINVAL, 30}, // above the limits
        {5, 60, 30, 4, false, -EINVAL, 30},  // below them
        {1, 60, 30, 0, false, 0, 30},        // none given: kept
        {0, 0, 30, 1000, false, 0, 1000},    // no limits: anything
        {1, 60, 30, 0, true, -EINVAL, 30},   // nothing read from the firmware node
        {1, 60, 30, 20, true, 0, 20},        // a valid value wins over the node
    };
    static int node_stand_in;
    for (const row &r : rows) {
        struct watchdog_device wdd = {};
        wdd.min_timeout = r.min;
        wdd.max_timeout = r.max;
        wdd.timeout = r.start;
        struct device dev = {};
        dev.of_node = r.firmware_node ? reinterpret_cast<struct device_node *>(&node_stand_in) : nullptr;
        int got = watchdog_init_timeout(&wdd, r.parm, &dev);
        if (got != r.want || wdd.timeout != r.timeout)
            ktest_fail(t, __FILE__, __LINE__, "limits %u..%u, parm %u: %d, timeout %u", r.min, r.max, r.parm, got,
                       wdd.timeout);
    }
}

void contradicting_limits_dropped(ktest *t)
{
    struct watchdog_device wdd = {};
    wdd.min_timeout = 10;
    wdd.max_timeout = 5;
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, watchdog_init_timeout(&wdd, 100, nullptr), 0);
    KT_EXPECT(t, strstr(cap.finish(), "watchdog: Invalid min and max timeout values, resetting to 0!") != nullptr);
    KT_EXPECT_EQ(t, wdd.min_timeout, 0u);
    KT_EXPECT_EQ(t, wdd.max_timeout, 0u);
    KT_EXPECT_EQ(t, wdd.timeout, 100u);
}

void numbering(ktest *t)
{
    struct watchdog_device a = {}, b = {}, c = {};
    struct watchdog_device *all[] = {&a, &b, &c};
    for (struct watchdog_device *w : all) {
        w->info = &info;
        w->ops = &full_ops;
    }
    KT_EXPECT_EQ(t, watchdog_register_device(&a), 0);
    KT_EXPECT_EQ(t, watchdog_register_device(&b), 0);
    KT_EXPECT_EQ(t, a.id, 0);
    KT_EXPECT_EQ(t, b.id, 1);
    if (a.dev && b.dev) {
        KT_EXPECT_STREQ(t, dev_name(a.dev), "watchdog0");
        KT_EXPECT_STREQ(t, dev_name(b.dev), "watchdog1");
        KT_EXPECT_EQ(t, MAJOR(a.dev->devt), MAJOR(b.dev->devt));
        KT_EXPECT_EQ(t, MINOR(b.dev->devt), 1u);
    }
    watchdog_unregister_device(&a);
    KT_EXPECT(t, a.dev == nullptr);
    KT_EXPECT(t, a.status & (1UL << WDOG_UNREGISTERED));
    // The freed number 0 comes back, with the misc node.
    KT_EXPECT_EQ(t, watchdog_register_device(&c), 0);
    KT_EXPECT_EQ(t, c.id, 0);
    watchdog_unregister_device(&c);
    watchdog_unregister_device(&b);
}

// An older driver that owns the traditional node: the first core
// watchdog goes without it, as watchdog1, and says why.
void held_misc_minor(ktest *t)
{
    static const struct file_operations legacy_fops = {};
    struct miscdevice legacy = {};
    legacy.minor = WATCHDOG_MINOR;
    legacy.name = "watchdog";
    legacy.fops = &legacy_fops;
    KT_EXPECT_EQ(t, misc_register(&legacy), 0);

    struct watchdog_device wdd = {};
    wdd.info = &info;
    wdd.ops = &full_ops;
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, watchdog_register_device(&wdd), 0);
    const char *log = cap.finish();
    KT_EXPECT(t, strstr(log, "watchdog: ktest dog: cannot register miscdev on minor=130 (err=-16).") != nullptr);
    KT_EXPECT(t, strstr(log, "watchdog: ktest dog: a legacy watchdog module is probably present.") != nullptr);
    KT_EXPECT_EQ(t, wdd.id, 1);
    if (wdd.dev)
        KT_EXPECT_STREQ(t, dev_name(wdd.dev), "watchdog1");
    watchdog_unregister_device(&wdd);
    // The node stayed the old driver's throughout.
    KT_EXPECT_EQ(t, misc_deregister(&legacy), 0);

    // With the minor free again, the next watchdog is 0 once more.
    struct watchdog_device again = {};
    again.info = &info;
    again.ops = &full_ops;
    KT_EXPECT_EQ(t, watchdog_register_device(&again), 0);
    KT_EXPECT_EQ(t, again.id, 0);
    watchdog_unregister_device(&again);
}

} // namespace

KTEST_SUITE(watchdog, KTEST_CASE(incomplete_devices_refused), KTEST_CASE(init_timeout),
            KTEST_CASE(contradicting_limits_dropped), KTEST_CASE(numbering), KTEST_CASE(held_misc_minor));
