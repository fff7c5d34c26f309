// Generic PHYs in the kernel, over the test module's provider and
// consumer: the PHY device in the class "phy" and its name, a consumer
// that finds no PHY declining and binding once the provider is there,
// the module and device references a consumer holds, one provider call
// for several users of the counts (and a failing exit or power-on leaving
// its count alone), the runtime PM reference held while powered, the
// lookup errors, and the managed put, destroy and unregister running the
// record's release.
#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kernfs.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/phy/phy.h>
#include <tovix/platform_device.h>
#include <tovix/pm_runtime.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/base/base.h"
#include "../../../drivers/phy/phy-core.h"
#include "../../modules/phy_test.h"
#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct platform_device *make_dev(ktest *t, const char *name)
{
    struct platform_device *pdev = platform_device_register_simple(name, -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        ktest_fail(t, __FILE__, __LINE__, "registering %s: %ld", name, PTR_ERR(pdev));
        return nullptr;
    }
    return pdev;
}

// Whether /sys/class/<cls> has an entry of that name.
bool in_class(struct class_ *cls, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(cls->p->subsys.kobj.sd, name);
    if (!kn)
        return false;
    kernfs_put(kn);
    return true;
}

bool provider_listed(struct phy_provider *prov)
{
    mutex_guard g(phy_provider_mutex);
    struct phy_provider *p;
    list_for_each_entry(p, &phy_provider_list, list)
    {
        if (p == prov)
            return true;
    }
    return false;
}

int refs(struct phy *phy) { return atomic_read(&phy->dev.kobj.kref.refcount); }

struct phy_test_counts *counts(struct phy *phy) { return static_cast<struct phy_test_counts *>(phy_get_drvdata(phy)); }

// The module's provider bound to its device, and its PHY.
struct fixture {
    struct platform_device *prov = nullptr;
    struct phy *phy = nullptr;

    bool up(ktest *t)
    {
        KT_EXPECT_EQ(t, request_module("phy_test"), 0);
        prov = make_dev(t, "phy-test-prov");
        if (!prov)
            return false;
        if (!prov->dev.driver) {
            ktest_fail(t, __FILE__, __LINE__, "the test provider did not bind");
            return false;
        }
        phy = static_cast<struct phy *>(platform_get_drvdata(prov));
        return phy != nullptr;
    }
    ~fixture()
    {
        if (prov)
            platform_device_unregister(prov);
    }
};

void provider_consumer_and_class(ktest *t)
{
    // A consumer before any PHY: its lookup finds nothing and it declines.
    KT_EXPECT_EQ(t, request_module("phy_test"), 0);
    struct platform_device *cons = make_dev(t, "phy-test-cons");
    if (!cons)
        return;
    KT_EXPECT(t, cons->dev.driver == nullptr);

    fixture f;
    if (!f.up(t)) {
        platform_device_unregister(cons);
        return;
    }
    struct phy *phy = f.phy;
    struct class_ *cls = phy->dev.class_;
    char name[40];
    snprintf(name, sizeof(name), "phy-phy-test-prov.%d", phy->id);
    KT_EXPECT_STREQ(t, dev_name(&phy->dev), name);
    KT_EXPECT_STREQ(t, cls->name, "phy");
    KT_EXPECT_STREQ(t, kobject_name(&cls->p->subsys.kobj), "phy");
    KT_EXPECT(t, in_class(cls, name));
    KT_EXPECT(t, phy->dev.parent == &f.prov->dev);
    KT_EXPECT_EQ(t, phy_get_bus_width(phy), 8);

    // The consumer binds now, and holds the provider's module and the
    // PHY device while bound.
    struct module *owner = phy->ops->owner;
    unsigned long mods = module_refcount(owner);
    int devrefs = refs(phy);
    KT_EXPECT_EQ(t, device_attach(&cons->dev), 1);
    KT_EXPECT_EQ(t, module_refcount(owner), mods + 1);
    KT_EXPECT_EQ(t, refs(phy), devrefs + 1);
    KT_EXPECT_EQ(t, counts(phy)->init, 1);
    KT_EXPECT_EQ(t, counts(phy)->power_on, 1);
    KT_EXPECT_EQ(t, phy->init_count, 1);
    KT_EXPECT_EQ(t, phy->power_count, 1);

    // Unbinding powers off, exits and gives both references back.
    device_release_driver(&cons->dev);
    KT_EXPECT_EQ(t, counts(phy)->power_off, 1);
    KT_EXPECT_EQ(t, counts(phy)->exit, 1);
    KT_EXPECT_EQ(t, phy->init_count, 0);
    KT_EXPECT_EQ(t, phy->power_count, 0);
    KT_EXPECT_EQ(t, module_refcount(owner), mods);
    KT_EXPECT_EQ(t, refs(phy), devrefs);
    platform_device_unregister(cons);

    // The provider's unbinding destroys its PHY and its provider record.
    platform_device_unregister(f.prov);
    f.prov = nullptr;
    KT_EXPECT(t, !in_class(cls, name));
    mutex_guard g(phy_provider_mutex);
    KT_EXPECT(t, list_empty(&phy_provider_list));
}

void counted_calls(ktest *t)
{
    fixture f;
    if (!f.up(t))
        return;
    struct phy *phy = f.phy;
    struct phy_test_counts *c = counts(phy);
    struct platform_device *cons = make_dev(t, "phy-test-cons");
    struct platform_device *user = make_dev(t, "plat-phy-user");
    if (!cons || !user)
        goto out;
    {
        KT_EXPECT(t, cons->dev.driver != nullptr);
        struct phy *mine = phy_get(&user->dev, "usb");
        KT_EXPECT(t, mine == phy);
        if (mine != phy)
            goto out;

        // A second user: counted, no provider call.
        KT_EXPECT_EQ(t, phy_init(phy), 0);
        KT_EXPECT_EQ(t, phy_power_on(phy), 0);
        KT_EXPECT_EQ(t, c->init, 1);
        KT_EXPECT_EQ(t, c->power_on, 1);
        KT_EXPECT_EQ(t, phy->init_count, 2);
        KT_EXPECT_EQ(t, phy->power_count, 2);
        KT_EXPECT_EQ(t, phy_power_off(phy), 0);
        KT_EXPECT_EQ(t, c->power_off, 0);
        KT_EXPECT_EQ(t, phy->power_count, 1);

        // The last power-off calls the provider; an exit that is not the
        // last does not.
        device_release_driver(&cons->dev);
        KT_EXPECT_EQ(t, c->power_off, 1);
        KT_EXPECT_EQ(t, c->exit, 0);
        KT_EXPECT_EQ(t, phy->init_count, 1);

        // A failing exit keeps the count, so the retry calls it again.
        c->fail_exit = 1;
        {
            ktest_util::capture cap;
            KT_EXPECT_EQ(t, phy_exit(phy), -EIO);
            KT_EXPECT(t, strstr(cap.finish(), "phy exit failed --> -5") != nullptr);
        }
        KT_EXPECT_EQ(t, phy->init_count, 1);
        KT_EXPECT_EQ(t, phy_exit(phy), 0);
        KT_EXPECT_EQ(t, c->exit, 2);
        KT_EXPECT_EQ(t, phy->init_count, 0);
        // Only the first init calls the provider again.
        KT_EXPECT_EQ(t, phy_init(phy), 0);
        KT_EXPECT_EQ(t, c->init, 2);

        // A failing power-on is not counted.
        c->fail_power_on = 1;
        KT_EXPECT_EQ(t, phy_power_on(phy), -EIO);
        KT_EXPECT_EQ(t, phy->power_count, 0);
        KT_EXPECT_EQ(t, phy_power_on(phy), 0);
        KT_EXPECT_EQ(t, c->power_on, 3);
        KT_EXPECT_EQ(t, phy_power_off(phy), 0);
        KT_EXPECT_EQ(t, c->power_off, 2);
        // One power-off too many changes nothing.
        KT_EXPECT_EQ(t, phy_power_off(phy), 0);
        KT_EXPECT_EQ(t, phy->power_count, 0);
        KT_EXPECT_EQ(t, c->power_off, 2);
        KT_EXPECT_EQ(t, phy_exit(phy), 0);
        KT_EXPECT_EQ(t, c->exit, 3);

        // The provider's device has no runtime PM, so neither has the PHY.
        KT_EXPECT_EQ(t, phy_pm_runtime_get_sync(phy), -ENOTSUPP);
        KT_EXPECT_EQ(t, phy_pm_runtime_get(phy), -ENOTSUPP);
        KT_EXPECT_EQ(t, phy_pm_runtime_put(phy), -ENOTSUPP);
        KT_EXPECT_EQ(t, phy_pm_runtime_put_sync(phy), -ENOTSUPP);
        phy_put(mine);
    }
out:
    if (user)
        platform_device_unregister(user);
    if (cons)
        platform_device_unregister(cons);
}

int rpm_power_on_calls;
int rpm_on(struct phy *)
{
    rpm_power_on_calls++;
    return 0;
}
const struct phy_ops rpm_ops = {nullptr, nullptr, rpm_on, nullptr, nullptr};

void runtime_pm_reference(ktest *t)
{
    struct platform_device *pdev = make_dev(t, "plat-phy-rpm");
    if (!pdev)
        return;
    pm_runtime_no_callbacks(&pdev->dev);
    pm_runtime_enable(&pdev->dev);
    struct phy *phy = phy_create(&pdev->dev, &rpm_ops, nullptr);
    KT_EXPECT(t, !IS_ERR(phy));
    if (!IS_ERR(phy)) {
        atomic_t *usage = &phy->dev.power.usage_count;
        KT_EXPECT(t, pm_runtime_enabled(&phy->dev));
        // init and exit give their reference back; power-on keeps one
        // until the matching power-off.
        KT_EXPECT_EQ(t, phy_init(phy), 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 0);
        KT_EXPECT_EQ(t, phy_power_on(phy), 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 1);
        KT_EXPECT_EQ(t, phy_power_on(phy), 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 2);
        KT_EXPECT_EQ(t, rpm_power_on_calls, 1);
        KT_EXPECT_EQ(t, phy_power_off(phy), 0);
        KT_EXPECT_EQ(t, phy_power_off(phy), 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 0);
        KT_EXPECT_EQ(t, phy_exit(phy), 0);
        KT_EXPECT(t, phy_pm_runtime_get_sync(phy) >= 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 1);
        KT_EXPECT(t, phy_pm_runtime_put_sync(phy) >= 0);
        KT_EXPECT_EQ(t, atomic_read(usage), 0);
        phy_destroy(phy);
    }
    pm_runtime_disable(&pdev->dev);
    platform_device_unregister(pdev);
}

void lookup_errors(ktest *t)
{
    fixture f;
    if (!f.up(t))
        return;
    struct platform_device *user = make_dev(t, "plat-phy-user");
    struct platform_device *other = make_dev(t, "plat-phy-none");
    if (user && other) {
        struct row {
            const char *what;
            struct device *dev;
            const char *port;
            long want;
        };
        const row rows[] = {
            {"no port name", &user->dev, nullptr, -EINVAL},
            {"a port nobody lists", &user->dev, "sata", -ENODEV},
            {"a device nobody lists", &other->dev, "usb", -ENODEV},
        };
        for (const row &r : rows) {
            struct phy *p = phy_get(r.dev, r.port);
            long got = IS_ERR(p) ? PTR_ERR(p) : 0;
            if (got != r.want)
                ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", r.what, got, r.want);
            phy_put(p);
        }
        KT_EXPECT(t, phy_optional_get(&user->dev, "sata") == nullptr);
        KT_EXPECT(t, devm_phy_optional_get(&user->dev, "sata") == nullptr);
        KT_EXPECT_EQ(t, PTR_ERR(of_phy_get(nullptr, "usb")), -ENODEV);
        KT_EXPECT_EQ(t, PTR_ERR(devm_phy_get(&user->dev, "sata")), -ENODEV);
        KT_EXPECT_EQ(t, PTR_ERR(devm_of_phy_get(&user->dev, nullptr, "usb")), -ENODEV);
        // Failed managed lookups leave no record behind.
        KT_EXPECT(t, list_empty(&user->dev.devres_head));
        // Nothing to release: none and error pointers are ignored.
        phy_put(nullptr);
        phy_put(static_cast<struct phy *>(ERR_PTR(-ENODEV)));
        devm_phy_put(&user->dev, nullptr);
        KT_EXPECT_EQ(t, phy_init(nullptr), 0);
        KT_EXPECT_EQ(t, phy_exit(nullptr), 0);
        KT_EXPECT_EQ(t, phy_power_on(nullptr), 0);
        KT_EXPECT_EQ(t, phy_power_off(nullptr), 0);
    }
    if (other)
        platform_device_unregister(other);
    if (user)
        platform_device_unregister(user);
}

void managed_release(ktest *t)
{
    fixture f;
    if (!f.up(t))
        return;
    struct phy *phy = f.phy;
    struct platform_device *user = make_dev(t, "plat-phy-user");
    struct platform_device *own = make_dev(t, "plat-phy-own");
    if (user && own) {
        // Put by hand: the reference goes at once.
        struct module *owner = phy->ops->owner;
        unsigned long mods = module_refcount(owner);
        int devrefs = refs(phy);
        struct phy *mine = devm_phy_get(&user->dev, "usb");
        KT_EXPECT(t, mine == phy);
        KT_EXPECT_EQ(t, refs(phy), devrefs + 1);
        devm_phy_put(&user->dev, mine);
        KT_EXPECT_EQ(t, refs(phy), devrefs);
        KT_EXPECT_EQ(t, module_refcount(owner), mods);
        KT_EXPECT(t, list_empty(&user->dev.devres_head));
        {
            ktest_util::capture cap;
            devm_phy_put(&user->dev, mine); // no record: a warning, nothing released
            KT_EXPECT(t, strstr(cap.finish(), "couldn't find PHY resource") != nullptr);
        }
        KT_EXPECT_EQ(t, refs(phy), devrefs);

        // Destroy by hand: the PHY leaves the class at once.
        struct phy_consumer cons[] = {{"plat-phy-user", "own"}};
        struct phy_init_data data = {1, cons};
        struct phy *made = devm_phy_create(&own->dev, &rpm_ops, &data);
        KT_EXPECT(t, !IS_ERR(made));
        if (!IS_ERR(made)) {
            struct class_ *cls = made->dev.class_;
            char name[40];
            snprintf(name, sizeof(name), "%s", dev_name(&made->dev));
            KT_EXPECT(t, in_class(cls, name));
            struct phy *found = phy_get(&user->dev, "own");
            KT_EXPECT(t, found == made);
            phy_put(found);
            devm_phy_destroy(&own->dev, made);
            KT_EXPECT(t, !in_class(cls, name));
            KT_EXPECT_EQ(t, PTR_ERR(phy_get(&user->dev, "own")), -ENODEV);
        }

        // Unregister by hand: the provider leaves the list at once.
        struct phy_provider *prov = __devm_of_phy_provider_register(&own->dev, nullptr, of_phy_simple_xlate);
        KT_EXPECT(t, !IS_ERR(prov));
        KT_EXPECT(t, provider_listed(prov));
        devm_of_phy_provider_unregister(&own->dev, prov);
        KT_EXPECT(t, !provider_listed(prov));
        KT_EXPECT(t, list_empty(&own->dev.devres_head));
    }
    if (own)
        platform_device_unregister(own);
    if (user)
        platform_device_unregister(user);
}

} // namespace

KTEST_SUITE(plat_phy, KTEST_CASE(provider_consumer_and_class), KTEST_CASE(counted_calls),
            KTEST_CASE(runtime_pm_reference), KTEST_CASE(lookup_errors), KTEST_CASE(managed_release));
