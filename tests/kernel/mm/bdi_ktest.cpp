// Backing devices: a new record's start state, the built-in devices,
// registration and its undoing, the ratio limits, and congestion with its
// waits.
#include <initializer_list>

#include <tovix/backing-dev.h>
#include <tovix/err.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mmzone.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/sysfs.h>
#include <tovix/string.h>

namespace {

struct backing_dev_info *new_bdi(ktest *t, unsigned int caps)
{
    auto *bdi = (struct backing_dev_info *)kzalloc(sizeof(struct backing_dev_info), GFP_KERNEL_CTX);
    if (!bdi) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        return nullptr;
    }
    bdi->name = "bdi_test";
    bdi->capabilities = caps;
    if (bdi_init(bdi)) {
        kfree(bdi);
        ktest_fail(t, __FILE__, __LINE__, "bdi_init failed");
        return nullptr;
    }
    return bdi;
}

void free_bdi(struct backing_dev_info *bdi)
{
    if (bdi) {
        bdi_destroy(bdi);
        kfree(bdi);
    }
}

void init_state(ktest *t)
{
    struct backing_dev_info *bdi = new_bdi(t, 0);
    if (!bdi)
        return;
    KT_EXPECT(t, bdi->dev == nullptr);
    KT_EXPECT_EQ(t, bdi->min_ratio, 0);
    KT_EXPECT_EQ(t, bdi->max_ratio, 100);
    KT_EXPECT_EQ(t, bdi->max_prop_frac, 1024);
    KT_EXPECT_EQ(t, bdi->write_bandwidth, 25600);
    KT_EXPECT_EQ(t, bdi->avg_write_bandwidth, 25600);
    KT_EXPECT_EQ(t, bdi->dirty_ratelimit, 25600);
    KT_EXPECT_EQ(t, bdi->balanced_dirty_ratelimit, 25600);
    KT_EXPECT(t, bdi->wb.bdi == bdi);
    KT_EXPECT(t, !bdi_has_dirty_io(bdi));
    for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
        KT_EXPECT(t, percpu_counter_initialized(&bdi->bdi_stat[i]) && percpu_counter_sum(&bdi->bdi_stat[i]) == 0);
    KT_EXPECT(t, percpu_counter_initialized(&bdi->completions.events));
    free_bdi(bdi);
}

void builtin_devices(ktest *t)
{
    struct Case {
        struct backing_dev_info *bdi;
        const char *name;
        unsigned int caps;
        unsigned long ra_pages;
        bool registered;
    } cases[] = {
        {&default_backing_dev_info, "default", BDICAP_MAP_COPY, 32, true},
        {&noop_backing_dev_info, "noop", BDICAP_NO_ACCT_AND_WRITEBACK, 0, false},
    };
    KT_EXPECT_EQ(t, BDICAP_NO_ACCT_AND_WRITEBACK, 0x83);
    for (const Case &c : cases) {
        KT_EXPECT_STREQ(t, c.bdi->name, c.name);
        KT_EXPECT_EQ(t, c.bdi->capabilities, c.caps);
        KT_EXPECT_EQ(t, c.bdi->ra_pages, c.ra_pages);
        KT_EXPECT_EQ(t, c.bdi->max_ratio, 100); // initialised at boot
        KT_EXPECT(t, percpu_counter_initialized(&c.bdi->bdi_stat[BDI_RECLAIMABLE]));
        // Registered: a class device, on the list, work may be queued.
        KT_EXPECT_EQ(t, c.bdi->dev != nullptr, c.registered);
        KT_EXPECT_EQ(t, (c.bdi->state & (1ul << BDI_registered)) != 0, c.registered);
        KT_EXPECT_EQ(t, !list_empty(&c.bdi->bdi_list), c.registered);
    }
    if (default_backing_dev_info.dev)
        KT_EXPECT_STREQ(t, dev_name(default_backing_dev_info.dev), "default");
}

bool on_bdi_list(struct backing_dev_info *bdi)
{
    bool found = false;
    spin_lock_bh(&bdi_lock);
    struct backing_dev_info *p;
    list_for_each_entry(p, &bdi_list, bdi_list) {
        if (p == bdi)
            found = true;
    }
    spin_unlock_bh(&bdi_lock);
    return found;
}

// Registration makes the class device (named by the format), puts the
// device on the list and lets work be queued; unregistering undoes all
// of it and may be repeated.
void registration(ktest *t)
{
    struct backing_dev_info *bdi = new_bdi(t, 0);
    if (!bdi)
        return;
    KT_EXPECT_EQ(t, bdi_register(bdi, nullptr, "test-%d", 1), 0);
    KT_EXPECT(t, bdi->dev != nullptr && (bdi->state & (1ul << BDI_registered)));
    if (bdi->dev)
        KT_EXPECT_STREQ(t, dev_name(bdi->dev), "test-1");
    KT_EXPECT(t, on_bdi_list(bdi));

    // Drivers that share one queue register it twice.
    struct device *dev = bdi->dev;
    unsigned long state = bdi->state;
    KT_EXPECT_EQ(t, bdi_register(bdi, nullptr, "test-%d", 2), 0);
    KT_EXPECT(t, bdi->dev == dev && bdi->state == state);

    bdi_unregister(bdi);
    KT_EXPECT(t, bdi->dev == nullptr && !(bdi->state & (1ul << BDI_registered)));
    KT_EXPECT(t, !on_bdi_list(bdi));
    bdi_unregister(bdi); // not registered: nothing to undo
    free_bdi(bdi);

    struct backing_dev_info other = {};
    KT_EXPECT_EQ(t, bdi_setup_and_register(&other, "other", BDICAP_NO_WRITEBACK), 0);
    KT_EXPECT_EQ(t, other.capabilities, BDICAP_NO_WRITEBACK);
    if (other.dev)
        KT_EXPECT(t, strncmp(dev_name(other.dev), "other-", 6) == 0);
    KT_EXPECT(t, on_bdi_list(&other));
    bdi_destroy(&other);
    // Never writing back does not keep a gone device on the list.
    KT_EXPECT(t, other.dev == nullptr && !on_bdi_list(&other));
}

// The attribute of a registered device's class directory by name, as
// sysfs finds it.
struct device_attribute *bdi_attr(struct backing_dev_info *bdi, const char *name)
{
    for (const struct attribute_group **g = bdi->dev->class_->dev_groups; g && *g; g++)
        for (struct attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, struct device_attribute, attr);
    return nullptr;
}

// /sys/class/bdi/<name>/: values in and out, refusals leave the device
// as it was.
void class_attributes(ktest *t)
{
    struct backing_dev_info *bdi = new_bdi(t, BDICAP_STABLE_WRITES);
    if (!bdi)
        return;
    if (bdi_register(bdi, nullptr, "attr-test")) {
        ktest_fail(t, __FILE__, __LINE__, "registration failed");
        free_bdi(bdi);
        return;
    }
    struct Case {
        const char *attr;
        const char *write; // null: read only
        ssize_t ret;
        const char *reads;
    } cases[] = {
        {"read_ahead_kb", "256", 3, "256\n"},
        {"read_ahead_kb", "x", -EINVAL, "256\n"},
        {"min_ratio", "30", 2, "30\n"},
        {"max_ratio", "20", -EINVAL, "100\n"}, // below the minimum
        {"max_ratio", "101", -EINVAL, "100\n"},
        {"max_ratio", "50", 2, "50\n"},
        {"min_ratio", "60", -EINVAL, "30\n"}, // above the maximum
        {"min_ratio", "0", 1, "0\n"},
        {"stable_pages_required", nullptr, 0, "1\n"},
    };
    static char buf[PAGE_SIZE];
    for (const Case &c : cases) {
        struct device_attribute *da = bdi_attr(bdi, c.attr);
        KT_EXPECT(t, da != nullptr);
        if (!da)
            continue;
        KT_EXPECT_EQ(t, da->store != nullptr, c.write != nullptr);
        if (c.write && da->store)
            KT_EXPECT_EQ(t, da->store(bdi->dev, da, c.write, strlen(c.write)), c.ret);
        ssize_t n = da->show(bdi->dev, da, buf);
        KT_EXPECT(t, n > 0 && (size_t)n < sizeof(buf));
        if (n > 0 && (size_t)n < sizeof(buf)) {
            buf[n] = 0;
            KT_EXPECT_STREQ(t, buf, c.reads);
        }
    }
    KT_EXPECT_EQ(t, bdi->ra_pages, 64);
    free_bdi(bdi);
}

void ratio_limits(ktest *t)
{
    struct backing_dev_info *a = new_bdi(t, 0), *b = new_bdi(t, 0);
    if (!a || !b) {
        free_bdi(a);
        free_bdi(b);
        return;
    }
    struct Case {
        struct backing_dev_info *bdi;
        bool max;
        unsigned int ratio;
        int ret;
    } cases[] = {
        {a, true, 101, -EINVAL},
        {a, false, 60, 0},
        {b, false, 40, -EINVAL}, // the minimums would reach 100
        {b, false, 39, 0},
        {a, true, 50, -EINVAL},  // below its minimum
        {a, true, 60, 0},
        {a, false, 61, -EINVAL}, // above its maximum
        {a, false, 0, 0},
        {b, false, 0, 0},
    };
    for (const Case &c : cases) {
        int ret = c.max ? bdi_set_max_ratio(c.bdi, c.ratio) : bdi_set_min_ratio(c.bdi, c.ratio);
        KT_EXPECT_EQ(t, ret, c.ret);
    }
    KT_EXPECT_EQ(t, a->max_ratio, 60);
    KT_EXPECT_EQ(t, a->max_prop_frac, 1024 * 60 / 100);
    KT_EXPECT_EQ(t, a->min_ratio, 0);
    free_bdi(a);
    free_bdi(b);
}

struct clearer {
    struct backing_dev_info *bdi;
    int sync;
};

int clear_later(void *arg)
{
    clearer *c = (clearer *)arg;
    msleep(20);
    clear_bdi_congested(c->bdi, c->sync);
    return 0;
}

int fake_congested(void *data, int bits) { return (*(int *)data & bits) != 0; }

void congestion(ktest *t)
{
    struct backing_dev_info *bdi = new_bdi(t, 0);
    if (!bdi)
        return;
    for (int sync : {BLK_RW_ASYNC, BLK_RW_SYNC}) {
        int bit = sync ? BDI_sync_congested : BDI_async_congested;
        set_bdi_congested(bdi, sync);
        set_bdi_congested(bdi, sync);
        KT_EXPECT(t, bdi_congested(bdi, 1 << bit));
        KT_EXPECT(t, !bdi_congested(bdi, 1 << (sync ? BDI_async_congested : BDI_sync_congested)));
        // Nobody clears it: the wait runs out.
        KT_EXPECT_EQ(t, congestion_wait(sync, 2), 0);
        // Cleared meanwhile: the wait ends early.
        clearer c = {bdi, sync};
        struct task_struct *k = kthread_run(clear_later, &c, "bdi_clear");
        KT_EXPECT(t, !IS_ERR(k));
        if (!IS_ERR(k)) {
            long left = congestion_wait(sync, 5 * HZ);
            KT_EXPECT(t, left > 0);
        } else {
            clear_bdi_congested(bdi, sync);
        }
        KT_EXPECT(t, !bdi_congested(bdi, 1 << bit));
    }
    // A stacked device answers for itself.
    int fake = 1 << BDI_async_congested;
    bdi->congested_fn = fake_congested;
    bdi->congested_data = &fake;
    KT_EXPECT(t, bdi_write_congested(bdi));
    KT_EXPECT(t, !bdi_read_congested(bdi));
    bdi->congested_fn = nullptr;
    free_bdi(bdi);
}

// No congested device: wait_iff_congested only yields and hands back
// what is left of the timeout.
void wait_iff_congested_without_congestion(ktest *t)
{
    struct zone *zone = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    unsigned long start = jiffies;
    long left = wait_iff_congested(zone, BLK_RW_ASYNC, HZ);
    long spent = (long)(jiffies - start);
    KT_EXPECT(t, spent < HZ / 2);
    KT_EXPECT(t, left >= HZ - spent && left <= HZ);
}

} // namespace

KTEST_SUITE(bdi, KTEST_CASE(init_state), KTEST_CASE(builtin_devices), KTEST_CASE(registration), KTEST_CASE(class_attributes),
            KTEST_CASE(ratio_limits), KTEST_CASE(congestion), KTEST_CASE(wait_iff_congested_without_congestion));
