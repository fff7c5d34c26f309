// The device model: naming, where class devices sit (glue directories),
// the event variables of devices with and without numbers, probe results
// and the managed resources a failed probe gives back, deferred probing
// (at start-up's late level and during another probe), the order of
// unbinding, platform device names and resource conflicts; beside them
// the library code the model stands on (kobject names and events, klist
// walks).
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/kdev_t.h>
#include <tovix/klist.h>
#include <tovix/ktest.h>
#include <tovix/platform_device.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/base/base.h"
#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int list_count_nodes(struct list_head *head)
{
    int n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// ---- a small bus: a driver matches a device whose name starts with the
// driver's name.

int prefix_match(struct device *dev, struct device_driver *drv)
{
    return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

struct tdev {
    struct device dev;
    int released;
};

void tdev_release(struct device *dev) { container_of(dev, struct tdev, dev)->released++; }

// Registers a fresh device on a bus under a name; 0 or the error.
int tdev_add(struct tdev *d, struct bus_type *bus, const char *name, struct device *parent = nullptr)
{
    *d = {};
    device_initialize(&d->dev);
    d->dev.bus = bus;
    d->dev.parent = parent;
    d->dev.release = tdev_release;
    if (name)
        dev_set_name(&d->dev, "%s", name);
    return device_add(&d->dev);
}

// What a device's "add" event would carry, one string per variable.
struct env_copy {
    struct kobj_uevent_env env;
    bool has(const char *var) const
    {
        for (int i = 0; i < env.envp_idx; i++)
            if (!strcmp(env.envp[i], var))
                return true;
        return false;
    }
    bool has_key(const char *key) const
    {
        for (int i = 0; i < env.envp_idx; i++)
            if (!strncmp(env.envp[i], key, strlen(key)))
                return true;
        return false;
    }
};

void device_env(struct device *dev, env_copy *e)
{
    memset(&e->env, 0, sizeof(e->env));
    devices_kset->uevent_ops->uevent(devices_kset, &dev->kobj, &e->env);
}

// ---- kobjects and events

struct kobj_type plain_ktype = {[](struct kobject *kobj) { kfree(kobj); }};

void kobject_names_paths_and_events(ktest *t)
{
    struct kset *set = kset_create_and_add("dmtest_set", nullptr, nullptr);
    KT_EXPECT(t, set != nullptr);
    if (!set)
        return;

    // A name is one path component.
    auto *a = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL_CTX));
    kobject_init(a, &plain_ktype);
    a->kset = set;
    KT_EXPECT_EQ(t, kobject_add(a, nullptr, "a/%s", "b"), 0);
    KT_EXPECT_STREQ(t, kobject_name(a), "a!b");
    // A member without a parent lives in its kset's directory.
    KT_EXPECT(t, a->parent == &set->kobj);
    char *path = kobject_get_path(a, GFP_KERNEL_CTX);
    KT_EXPECT_STREQ(t, path, "/dmtest_set/a!b");
    kfree(path);

    struct kobject *found = kset_find_obj(set, "a!b");
    KT_EXPECT(t, found == a);
    kobject_put(found);
    KT_EXPECT(t, kset_find_obj(set, "nothing") == nullptr);

    // Renaming needs a parent and keeps the count either way; it takes
    // the name as given and announces a move.
    struct kobject *lone = kobject_create();
    KT_EXPECT_EQ(t, kobject_rename(lone, "x"), -EINVAL);
    KT_EXPECT_EQ(t, atomic_read(&lone->kref.refcount), 1);
    kobject_put(lone);
    u64 seq = uevent_seqnum;
    KT_EXPECT_EQ(t, kobject_rename(a, "c/d"), 0);
    KT_EXPECT_STREQ(t, kobject_name(a), "c/d");
    KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    KT_EXPECT_EQ(t, atomic_read(&a->kref.refcount), 1);
    KT_EXPECT_EQ(t, kobject_rename(a, "a!b"), 0);
    // Moving without a new parent goes to the kset's directory.
    KT_EXPECT_EQ(t, kobject_move(a, nullptr), 0);
    KT_EXPECT(t, a->parent == &set->kobj);
    KT_EXPECT_EQ(t, atomic_read(&set->kobj.kref.refcount), 3);

    // Events: consecutive numbers, none consumed by a suppressed one.
    u64 before = uevent_seqnum;
    KT_EXPECT_EQ(t, kobject_uevent(a, KOBJ_ADD), 0);
    KT_EXPECT(t, a->state_add_uevent_sent);
    KT_EXPECT_EQ(t, kobject_uevent(a, KOBJ_CHANGE), 0);
    KT_EXPECT_EQ(t, uevent_seqnum, before + 2);
    a->uevent_suppress = 1;
    KT_EXPECT_EQ(t, kobject_uevent(a, KOBJ_CHANGE), 0);
    KT_EXPECT_EQ(t, uevent_seqnum, before + 2);
    a->uevent_suppress = 0;

    // The last put answers the "add" with a "remove" and leaves the kset.
    kobject_put(a);
    KT_EXPECT_EQ(t, uevent_seqnum, before + 3);
    KT_EXPECT(t, list_empty(&set->list));
    kset_unregister(set);

    static const struct {
        const char *buf;
        size_t count;
        int ret;
        kobject_action action;
    } words[] = {
        {"change\n", 7, 0, KOBJ_CHANGE}, {"change", 6, 0, KOBJ_CHANGE}, {"offline", 8, 0, KOBJ_OFFLINE},
        {"chang", 5, -EINVAL, KOBJ_ADD}, {"changes", 7, -EINVAL, KOBJ_ADD}, {"\n", 1, -EINVAL, KOBJ_ADD},
        {"", 0, -EINVAL, KOBJ_ADD},
    };
    for (const auto &w : words) {
        kobject_action action = KOBJ_ADD;
        KT_EXPECT_EQ(t, kobject_action_type(w.buf, w.count, &action), w.ret);
        if (w.ret == 0)
            KT_EXPECT_EQ(t, action, w.action);
    }

    // The 33rd variable and a text beyond the buffer are refused.
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL_CTX));
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        KT_EXPECT_EQ(t, add_uevent_var(env, "V%d=%d", i, i), 0);
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, add_uevent_var(env, "X=1"), -ENOMEM);
        KT_EXPECT(t, strstr(cap.finish(), "too many keys"));
    }
    memset(env, 0, sizeof(*env));
    char big[UEVENT_BUFFER_SIZE];
    memset(big, 'x', sizeof(big) - 1);
    big[sizeof(big) - 1] = 0;
    {
        ktest_util::capture cap;
        // 2047 characters and the NUL fill the buffer exactly; one more overflows.
        KT_EXPECT_EQ(t, add_uevent_var(env, "%sx", big), -ENOMEM);
        KT_EXPECT(t, strstr(cap.finish(), "buffer size too small"));
    }
    KT_EXPECT_EQ(t, env->envp_idx, 0);
    KT_EXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
    kfree(env);
}

// ---- klists

int klist_puts;
void count_put(struct klist_node *) { klist_puts++; }

void klist_delete_under_walker(ktest *t)
{
    struct klist k;
    struct klist_node n[4];
    klist_init(&k, nullptr, count_put);
    klist_puts = 0;
    for (auto &node : n)
        klist_add_tail(&node, &k);

    struct klist_iter it;
    klist_iter_init(&k, &it);
    KT_EXPECT(t, klist_next(&it) == &n[0]);
    KT_EXPECT(t, klist_next(&it) == &n[1]);
    // Deleting the node the walker stands on, and every other one: the
    // walk goes on to the end and sees no deleted node but its own.
    for (auto &node : n)
        klist_del(&node);
    KT_EXPECT_EQ(t, klist_puts, 3);
    KT_EXPECT(t, klist_node_attached(&n[1]));
    KT_EXPECT(t, klist_next(&it) == nullptr);
    KT_EXPECT_EQ(t, klist_puts, 4);
    KT_EXPECT(t, !klist_node_attached(&n[1]));
    klist_iter_exit(&it);
    KT_EXPECT(t, list_empty(&k.k_list));

    // Starting after a node; adding after the tail makes a new tail.
    struct klist_node a, b, c;
    klist_add_tail(&a, &k);
    klist_add_after(&b, &a);
    klist_add_before(&c, &b);
    klist_iter_init_node(&k, &it, &a);
    KT_EXPECT(t, klist_next(&it) == &c);
    KT_EXPECT(t, klist_next(&it) == &b);
    KT_EXPECT(t, klist_next(&it) == nullptr);
    klist_iter_exit(&it);
    klist_remove(&a);
    klist_remove(&b);
    klist_remove(&c);
    KT_EXPECT(t, list_empty(&k.k_list));
}

// ---- naming

struct bus_type cpu_like_bus = {"dmtest_cpu", "dmcpu", nullptr};
struct bus_type plain_bus = {"dmtest_plain", nullptr, nullptr};

void device_naming(ktest *t)
{
    static const struct {
        const char *init_name; // the initial name, if any
        const char *set_name;  // a name set before adding, if any
        struct bus_type *bus;
        u32 id;
        const char *name; // what the device is called once added
        int err;
    } cases[] = {
        {"alpha", nullptr, nullptr, 0, "alpha", 0},
        {nullptr, nullptr, &cpu_like_bus, 3, "dmcpu3", 0},
        // The initial name beats the bus's numbering.
        {"beta", nullptr, &cpu_like_bus, 5, "beta", 0},
        {nullptr, "gamma", &cpu_like_bus, 6, "gamma", 0},
        // A name is one path component.
        {nullptr, "a/b", nullptr, 0, "a!b", 0},
        // Nothing to name it by: refused, and still releasable.
        {nullptr, nullptr, &plain_bus, 1, nullptr, -EINVAL},
        {nullptr, nullptr, nullptr, 0, nullptr, -EINVAL},
    };

    KT_EXPECT_EQ(t, bus_register(&cpu_like_bus), 0);
    KT_EXPECT_EQ(t, bus_register(&plain_bus), 0);

    for (const auto &c : cases) {
        struct tdev d = {};
        device_initialize(&d.dev);
        d.dev.init_name = c.init_name;
        d.dev.bus = c.bus;
        d.dev.id = c.id;
        d.dev.release = tdev_release;
        if (c.set_name)
            dev_set_name(&d.dev, "%s", c.set_name);
        KT_EXPECT_EQ(t, device_add(&d.dev), c.err);
        KT_EXPECT(t, d.dev.init_name == nullptr || c.err);
        if (c.err == 0) {
            KT_EXPECT_STREQ(t, dev_name(&d.dev), c.name);
            device_del(&d.dev);
        } else {
            KT_EXPECT(t, d.dev.p == nullptr);
        }
        put_device(&d.dev);
        KT_EXPECT_EQ(t, d.released, 1);
    }

    // A subsystem finds its numbered device, first after the hint.
    struct tdev numbered[2];
    for (int i = 0; i < 2; i++) {
        numbered[i] = {};
        device_initialize(&numbered[i].dev);
        numbered[i].dev.bus = &cpu_like_bus;
        numbered[i].dev.id = 4 + i;
        numbered[i].dev.release = tdev_release;
        KT_EXPECT_EQ(t, device_add(&numbered[i].dev), 0);
    }
    struct tdev &c3 = numbered[0], &c4 = numbered[1];
    struct device *found = subsys_find_device_by_id(&cpu_like_bus, 5, &c3.dev);
    KT_EXPECT(t, found == &c4.dev);
    put_device(found);
    KT_EXPECT(t, subsys_find_device_by_id(&cpu_like_bus, 9, nullptr) == nullptr);
    device_unregister(&c4.dev);
    device_unregister(&c3.dev);

    bus_unregister(&plain_bus);
    bus_unregister(&cpu_like_bus);
    KT_EXPECT(t, plain_bus.p == nullptr);
}

// ---- classes, glue directories and device numbers

void glue_directories(ktest *t)
{
    struct class_ *cls = class_create(nullptr, "dmtest_cls");
    struct class_ *other = class_create(nullptr, "dmtest_other");
    KT_EXPECT(t, !IS_ERR(cls) && !IS_ERR(other));
    if (IS_ERR(cls) || IS_ERR(other))
        return;

    struct tdev parent;
    KT_EXPECT_EQ(t, tdev_add(&parent, nullptr, "dmtest_parent"), 0);

    // Two class devices under one parent share one glue directory named
    // after the class, which goes with the last of them.
    struct device *a = device_create(cls, &parent.dev, 0, nullptr, "dmtest_a");
    struct device *b = device_create(cls, &parent.dev, 0, nullptr, "dmtest_b");
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    struct kobject *glue = a->kobj.parent;
    KT_EXPECT(t, glue && glue == b->kobj.parent);
    KT_EXPECT_STREQ(t, kobject_name(glue), "dmtest_cls");
    KT_EXPECT(t, glue->parent == &parent.dev.kobj);
    KT_EXPECT_EQ(t, list_count_nodes(&cls->p->glue_dirs.list), 1);
    device_unregister(a);
    KT_EXPECT_EQ(t, list_count_nodes(&cls->p->glue_dirs.list), 1);
    device_unregister(b);
    KT_EXPECT(t, list_empty(&cls->p->glue_dirs.list));

    // Without a parent: /devices/virtual/<class>/<name>.
    struct device *v = device_create(cls, nullptr, 0, nullptr, "dmtest_v");
    char *path = kobject_get_path(&v->kobj, GFP_KERNEL_CTX);
    KT_EXPECT_STREQ(t, path, "/devices/virtual/dmtest_cls/dmtest_v");
    kfree(path);

    // Under a parent that has a class: right in the parent's directory.
    struct device *w = device_create(other, v, 0, nullptr, "dmtest_w");
    KT_EXPECT(t, w->kobj.parent == &v->kobj);

    // Device numbers: none for major 0; MAJOR, MINOR and DEVNAME (with
    // '!' standing for '/') otherwise.
    struct device *num = device_create(cls, nullptr, MKDEV(240, 7), nullptr, "dmtest!n%d", 1);
    env_copy *e = static_cast<env_copy *>(kzalloc(sizeof(env_copy), GFP_KERNEL_CTX));
    device_env(w, e);
    KT_EXPECT(t, !e->has_key("MAJOR=") && !e->has_key("MINOR=") && !e->has_key("DEVNAME="));
    device_env(num, e);
    KT_EXPECT(t, e->has("MAJOR=240") && e->has("MINOR=7") && e->has("DEVNAME=dmtest/n1"));
    kfree(e);
    KT_EXPECT(t, class_find_device(cls, nullptr, &num->devt, [](struct device *dev, const void *data) {
                     return static_cast<int>(dev->devt == *static_cast<const dev_t *>(data));
                 }) == num);
    put_device(num);
    device_destroy(cls, MKDEV(240, 7));
    KT_EXPECT(t, class_find_device(cls, nullptr, &num, [](struct device *, const void *) { return 1; }) == v);
    put_device(v);

    device_unregister(w);
    device_unregister(v);
    device_unregister(&parent.dev);
    class_destroy(other);
    class_destroy(cls);
    // An error pointer from a failed class_create is ignored.
    class_destroy(static_cast<struct class_ *>(ERR_PTR(-ENOMEM)));

    // Queries on a class that was never registered warn and fail.
    struct class_ never = {"dmtest_never"};
    ktest_util::capture cap;
    KT_EXPECT(t, class_find_device(&never, nullptr, nullptr, [](struct device *, const void *) { return 1; }) ==
                     nullptr);
    KT_EXPECT(t, strstr(cap.finish(), "before it was initialized"));
}

// ---- probing

struct probe_log {
    int code;            // what the first driver's probe answers
    int order[8];        // managed actions, in the order they ran
    int n;
    int second_probes;
} plog;

void log_action(void *data) { plog.order[plog.n++] = static_cast<int>(reinterpret_cast<long>(data)); }

int first_probe(struct device *dev)
{
    // Three managed blocks and three actions, which must go newest first.
    for (long i = 1; i <= 3; i++) {
        devm_kmalloc(dev, 16, GFP_KERNEL_CTX);
        devm_add_action(dev, log_action, reinterpret_cast<void *>(i));
    }
    return plog.code;
}

int second_probe(struct device *)
{
    plog.second_probes++;
    return 0;
}

struct bus_type probe_bus = {"dmtest_probe", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, prefix_match};
struct device_driver first_drv = {"pr", &probe_bus, nullptr, nullptr, false, nullptr, nullptr, first_probe};
struct device_driver second_drv = {"prob", &probe_bus, nullptr, nullptr, false, nullptr, nullptr, second_probe};

void probe_results(ktest *t)
{
    static const struct {
        int code;
        struct device_driver *bound;
        const char *message;
    } cases[] = {
        {0, &first_drv, nullptr},
        {-ENODEV, &second_drv, nullptr},
        {-ENXIO, &second_drv, nullptr},
        {-EIO, &second_drv, "pr: probe of probe_dev failed with error -5"},
        {-EPROBE_DEFER, &second_drv, "Driver pr requests probe deferral"},
    };

    KT_EXPECT_EQ(t, bus_register(&probe_bus), 0);
    KT_EXPECT_EQ(t, driver_register(&first_drv), 0);
    KT_EXPECT_EQ(t, driver_register(&second_drv), 0);
    {
        ktest_util::capture cap;
        struct device_driver dup = {"pr", &probe_bus};
        KT_EXPECT_EQ(t, driver_register(&dup), -EBUSY);
        KT_EXPECT(t, strstr(cap.finish(), "Driver 'pr' is already registered"));
    }

    for (const auto &c : cases) {
        plog = {};
        plog.code = c.code;
        struct tdev d;
        const char *text;
        {
            ktest_util::capture cap;
            KT_EXPECT_EQ(t, tdev_add(&d, &probe_bus, "probe_dev"), 0);
            text = cap.finish();
        }
        KT_EXPECT(t, d.dev.driver == c.bound);
        if (c.message)
            KT_EXPECT(t, strstr(text, c.message));
        else
            KT_EXPECT(t, !strstr(text, "probe of"));
        if (c.code) {
            // The failed probe gave back what it took, newest first.
            KT_EXPECT_EQ(t, plog.n, 3);
            KT_EXPECT(t, plog.order[0] == 3 && plog.order[1] == 2 && plog.order[2] == 1);
            KT_EXPECT_EQ(t, plog.second_probes, 1);
        } else {
            KT_EXPECT_EQ(t, plog.n, 0);
        }
        KT_EXPECT(t, list_empty(&d.dev.p->deferred_probe));
        device_unregister(&d.dev);
        // Unbinding from the first driver releases its resources too.
        KT_EXPECT_EQ(t, plog.n, 3);
        KT_EXPECT_EQ(t, d.released, 1);
    }

    driver_unregister(&second_drv);
    driver_unregister(&first_drv);
    KT_EXPECT(t, first_drv.p == nullptr);
    bus_unregister(&probe_bus);
}

// ---- deferral while another device binds

struct bus_type defer_bus = {"dmtest_defer", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, prefix_match};
struct tdev helper_dev;
int waiter_probes;

int waiter_probe(struct device *)
{
    // The first probe binds another device before it defers: that
    // binding must count, so the deferred device is retried at once.
    if (waiter_probes++ == 0) {
        tdev_add(&helper_dev, &defer_bus, "helper");
        return -EPROBE_DEFER;
    }
    return 0;
}

int helper_probe(struct device *) { return 0; }

struct device_driver waiter_drv = {"waiter", &defer_bus, nullptr, nullptr, false, nullptr, nullptr, waiter_probe};
struct device_driver helper_drv = {"helper", &defer_bus, nullptr, nullptr, false, nullptr, nullptr, helper_probe};

void deferral_during_probe(ktest *t)
{
    waiter_probes = 0;
    KT_EXPECT_EQ(t, bus_register(&defer_bus), 0);
    KT_EXPECT_EQ(t, driver_register(&waiter_drv), 0);
    KT_EXPECT_EQ(t, driver_register(&helper_drv), 0);

    struct tdev w;
    KT_EXPECT_EQ(t, tdev_add(&w, &defer_bus, "waiter0"), 0);
    KT_EXPECT(t, helper_dev.dev.driver == &helper_drv);
    // The retry is a work item: bounded generously, a busy host may hold
    // the CPU of its worker back.
    // The driver pointer is set before the probe runs, so the count of
    // probes says when the retry has started; the probe count then says
    // when it has ended.
    for (int i = 0; i < 1000 && READ_ONCE(waiter_probes) < 2; i++)
        msleep(10);
    wait_for_device_probe();
    KT_EXPECT(t, w.dev.driver == &waiter_drv);
    KT_EXPECT_EQ(t, waiter_probes, 2);

    device_unregister(&w.dev);
    device_unregister(&helper_dev.dev);
    driver_unregister(&helper_drv);
    driver_unregister(&waiter_drv);
    bus_unregister(&defer_bus);
}

// ---- deferral at start-up: a device that defers at the device level is
// retried by the late pass, before that pass's initcall returns.

struct bus_type late_bus = {"dmtest_late", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, prefix_match};
int late_probes;
bool late_level_over;
bool retried_before_level_over;
struct tdev late_dev;

int late_probe(struct device *)
{
    if (late_probes++ == 0)
        return -EPROBE_DEFER;
    retried_before_level_over = !late_level_over;
    return 0;
}

struct device_driver late_drv = {"late", &late_bus, nullptr, nullptr, false, nullptr, nullptr, late_probe};

int __init late_defer_setup(void)
{
    if (bus_register(&late_bus) || driver_register(&late_drv))
        return 0;
    tdev_add(&late_dev, &late_bus, "late0");
    return 0;
}

int __init late_defer_mark(void)
{
    late_level_over = true;
    return 0;
}

void deferral_at_late_start_up(ktest *t)
{
    KT_EXPECT_EQ(t, late_probes, 2);
    KT_EXPECT(t, late_dev.dev.driver == &late_drv);
    KT_EXPECT(t, retried_before_level_over);
}

// ---- unbinding order and callbacks

int unbind_order[4];
int unbinds;
int bus_removes;
bool resources_held_at_remove;

int order_probe(struct device *) { return 0; }
int order_remove(struct device *dev)
{
    unbind_order[unbinds++] = static_cast<int>(dev->id);
    return 0;
}
int order_bus_remove(struct device *dev)
{
    bus_removes++;
    resources_held_at_remove = !list_empty(&dev->devres_head);
    return 0;
}
int order_probe_devres(struct device *dev)
{
    devm_kmalloc(dev, 8, GFP_KERNEL_CTX);
    return 0;
}

struct bus_type order_bus = {"dmtest_order", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, prefix_match};
struct bus_type remove_bus = {"dmtest_rm",    nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr,        prefix_match, nullptr, nullptr, order_bus_remove};
struct device_driver order_drv = {"ord", &order_bus, nullptr, nullptr, false, nullptr,
                                  nullptr, order_probe, order_remove};
struct device_driver rm_drv = {"rmd", &remove_bus, nullptr, nullptr, false, nullptr,
                               nullptr, order_probe_devres, order_remove};

void detach_order(ktest *t)
{
    unbinds = 0;
    KT_EXPECT_EQ(t, bus_register(&order_bus), 0);
    KT_EXPECT_EQ(t, driver_register(&order_drv), 0);
    struct tdev d[3];
    for (int i = 0; i < 3; i++) {
        char name[16];
        snprintf(name, sizeof(name), "ord%d", i);
        KT_EXPECT_EQ(t, tdev_add(&d[i], &order_bus, name), 0);
        d[i].dev.id = i;
    }
    // Unregistering the driver unbinds the newest binding first.
    driver_unregister(&order_drv);
    KT_EXPECT_EQ(t, unbinds, 3);
    KT_EXPECT(t, unbind_order[0] == 2 && unbind_order[1] == 1 && unbind_order[2] == 0);
    for (auto &x : d) {
        KT_EXPECT(t, x.dev.driver == nullptr);
        device_unregister(&x.dev);
    }
    bus_unregister(&order_bus);

    // A bus with its own remove is asked instead of the driver.
    unbinds = bus_removes = 0;
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, bus_register(&remove_bus), 0);
    KT_EXPECT_EQ(t, driver_register(&rm_drv), 0);
    KT_EXPECT(t, strstr(cap.finish(), "Driver 'rmd' needs updating"));
    struct tdev r;
    KT_EXPECT_EQ(t, tdev_add(&r, &remove_bus, "rmd0"), 0);
    KT_EXPECT(t, r.dev.driver == &rm_drv);
    device_release_driver(&r.dev);
    KT_EXPECT_EQ(t, bus_removes, 1);
    KT_EXPECT_EQ(t, unbinds, 0);
    // The probe's resources are released after the remove callback.
    KT_EXPECT(t, resources_held_at_remove);
    KT_EXPECT(t, list_empty(&r.dev.devres_head));
    device_unregister(&r.dev);
    driver_unregister(&rm_drv);
    bus_unregister(&remove_bus);
}

// ---- managed resource groups

void devres_groups(ktest *t)
{
    struct tdev d;
    KT_EXPECT_EQ(t, tdev_add(&d, nullptr, "dmtest_groups"), 0);
    plog = {};

    // An open group with a closed one nested inside goes as a whole.
    void *g = devres_open_group(&d.dev, nullptr, GFP_KERNEL_CTX);
    KT_EXPECT(t, g != nullptr);
    devm_add_action(&d.dev, log_action, reinterpret_cast<void *>(1L));
    void *h = devres_open_group(&d.dev, nullptr, GFP_KERNEL_CTX);
    devm_add_action(&d.dev, log_action, reinterpret_cast<void *>(2L));
    devres_close_group(&d.dev, h);
    devm_add_action(&d.dev, log_action, reinterpret_cast<void *>(3L));
    KT_EXPECT_EQ(t, devres_release_group(&d.dev, nullptr), 3);
    KT_EXPECT(t, plog.n == 3 && plog.order[0] == 3 && plog.order[1] == 2 && plog.order[2] == 1);
    KT_EXPECT(t, list_empty(&d.dev.devres_head));

    // A removed group leaves its resources to the enclosing scope.
    plog = {};
    g = devres_open_group(&d.dev, nullptr, GFP_KERNEL_CTX);
    devm_add_action(&d.dev, log_action, reinterpret_cast<void *>(4L));
    devres_remove_group(&d.dev, g);
    KT_EXPECT_EQ(t, plog.n, 0);
    KT_EXPECT_EQ(t, devres_release_all(&d.dev), 1);
    KT_EXPECT(t, plog.n == 1 && plog.order[0] == 4);

    // devres_get keeps the record already there.
    auto rel = [](struct device *, void *) {};
    int *first = static_cast<int *>(devres_alloc(rel, sizeof(int), GFP_KERNEL_CTX));
    int *second = static_cast<int *>(devres_alloc(rel, sizeof(int), GFP_KERNEL_CTX));
    KT_EXPECT(t, devres_get(&d.dev, first, nullptr, nullptr) == first);
    KT_EXPECT(t, devres_get(&d.dev, second, nullptr, nullptr) == first);
    KT_EXPECT_EQ(t, devres_destroy(&d.dev, rel, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, devres_destroy(&d.dev, rel, nullptr, nullptr), -ENOENT);

    // Memory that is not the device's is not freed by devm_kfree.
    void *plain = kmalloc(16, GFP_KERNEL_CTX);
    {
        ktest_util::capture cap;
        devm_kfree(&d.dev, plain);
        KT_EXPECT(t, strstr(cap.finish(), "WARNING"));
    }
    kfree(plain);

    device_unregister(&d.dev);

    // A device that was never initialised has no list to release.
    struct device raw = {};
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, devres_release_all(&raw), -ENODEV);
}

// ---- platform devices

int plat_probe(struct platform_device *) { return 0; }

struct platform_device_id plat_ids[] = {{"dmtest_other"}, {""}};
struct platform_driver table_drv = {plat_probe, nullptr, nullptr, nullptr, nullptr, {"dmtest_plat"}, plat_ids};

void platform_ids(ktest *t)
{
    KT_EXPECT_EQ(t, platform_driver_register(&table_drv), 0);

    struct platform_device *none = platform_device_alloc("dmtest_plat", PLATFORM_DEVID_NONE);
    struct platform_device *zero = platform_device_alloc("dmtest_plat", 0);
    KT_EXPECT_EQ(t, platform_device_add(none), 0);
    KT_EXPECT_EQ(t, platform_device_add(zero), 0);
    KT_EXPECT_STREQ(t, dev_name(&none->dev), "dmtest_plat");
    KT_EXPECT_STREQ(t, dev_name(&zero->dev), "dmtest_plat.0");
    KT_EXPECT(t, none->dev.parent == &platform_bus);
    // A driver with an id table never matches by its own name.
    KT_EXPECT(t, none->dev.driver == nullptr);

    struct platform_device *aut = platform_device_alloc("dmtest_plat", PLATFORM_DEVID_AUTO);
    KT_EXPECT_EQ(t, platform_device_add(aut), 0);
    int first_id = aut->id;
    KT_EXPECT(t, aut->id_auto && first_id >= 0);
    char want[32];
    snprintf(want, sizeof(want), "dmtest_plat.%d.auto", first_id);
    KT_EXPECT_STREQ(t, dev_name(&aut->dev), want);
    platform_device_unregister(aut);
    aut = platform_device_alloc("dmtest_plat", PLATFORM_DEVID_AUTO);
    KT_EXPECT_EQ(t, platform_device_add(aut), 0);
    KT_EXPECT_EQ(t, aut->id, first_id);
    platform_device_unregister(aut);

    // By the table's name it binds; one interrupt resource: index 1 is absent.
    struct resource irq = {5, 5, nullptr, IORESOURCE_IRQ};
    struct platform_device *other = platform_device_register_simple("dmtest_other", -1, &irq, 1);
    KT_EXPECT(t, !IS_ERR(other));
    KT_EXPECT(t, other->dev.driver == &table_drv.driver);
    KT_EXPECT(t, other->id_entry == &plat_ids[0]);
    KT_EXPECT_EQ(t, platform_get_irq(other, 0), 5);
    KT_EXPECT_EQ(t, platform_get_irq(other, 1), -ENXIO);
    platform_device_unregister(other);

    platform_device_unregister(zero);
    platform_device_unregister(none);
    platform_driver_unregister(&table_drv);

    // Bind now or never: without a device, -ENODEV and no driver left.
    struct platform_driver once = {nullptr, nullptr, nullptr, nullptr, nullptr, {"dmtest_once"}};
    KT_EXPECT_EQ(t, platform_driver_probe(&once, plat_probe), -ENODEV);
    KT_EXPECT(t, driver_find("dmtest_once", &platform_bus_type) == nullptr);
}

void platform_resource_conflict(ktest *t)
{
    // Inserted where it fits: the hole may lie inside a PCI root window.
    struct resource busy = {0xd0000000, 0xd0000fff, "dmtest busy", IORESOURCE_MEM};
    KT_EXPECT_EQ(t, insert_resource(&iomem_resource, &busy), 0);

    struct resource res[] = {
        {0x9e00, 0x9e07, nullptr, IORESOURCE_IO},
        {0xd0000800, 0xd00017ff, nullptr, IORESOURCE_MEM},
    };
    struct platform_device *pdev = platform_device_alloc("dmtest_conflict", -1);
    KT_EXPECT_EQ(t, platform_device_add_resources(pdev, res, 2), 0);
    {
        ktest_util::capture cap;
        int err = platform_device_add(pdev);
        KT_EXPECT_EQ(t, err, -EBUSY);
        KT_EXPECT(t, strstr(cap.finish(), "failed to claim resource 1"));
        // A wrong success must not leave the claims behind for later tests.
        if (err == 0)
            platform_device_del(pdev);
    }
    // The earlier I/O range is free again.
    struct resource *probe = request_region(0x9e00, 8, "dmtest probe");
    KT_EXPECT(t, probe != nullptr);
    if (probe)
        release_region(0x9e00, 8);
    platform_device_put(pdev);

    // A managed region goes with the device's resources.
    struct tdev d;
    KT_EXPECT_EQ(t, tdev_add(&d, nullptr, "dmtest_region"), 0);
    KT_EXPECT(t, __devm_request_region(&d.dev, &ioport_resource, 0x9e00, 8, "dmtest managed") != nullptr);
    KT_EXPECT(t, request_region(0x9e00, 8, "dmtest again") == nullptr);
    devres_release_all(&d.dev);
    probe = request_region(0x9e00, 8, "dmtest again");
    KT_EXPECT(t, probe != nullptr);
    if (probe)
        release_region(0x9e00, 8);
    device_unregister(&d.dev);

    release_resource(&busy);
}

} // namespace

device_initcall(late_defer_setup);
late_initcall_sync(late_defer_mark);

KTEST_SUITE(dm, KTEST_CASE(kobject_names_paths_and_events), KTEST_CASE(klist_delete_under_walker),
            KTEST_CASE(device_naming), KTEST_CASE(glue_directories), KTEST_CASE(probe_results),
            KTEST_CASE(deferral_during_probe), KTEST_CASE(deferral_at_late_start_up), KTEST_CASE(detach_order),
            KTEST_CASE(devres_groups), KTEST_CASE(platform_ids), KTEST_CASE(platform_resource_conflict));
