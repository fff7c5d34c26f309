// Kobject references: the put that drops the last one calls the type's
// release exactly once, before the object's name is freed; broken calls
// (no type, a second initialisation) are reported and leave a usable
// object or none.
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct tracked {
    struct kobject kobj;
    int releases;
    char name_at_release[16];
};

void tracked_release(struct kobject *kobj)
{
    auto *t = container_of(kobj, struct tracked, kobj);
    t->releases++;
    strlcpy(t->name_at_release, kobj->name ? kobj->name : "(none)", sizeof(t->name_at_release));
}

struct kobj_type tracked_ktype = {.release = tracked_release};

int count(struct kobject *kobj) { return atomic_read(&kobj->kref.refcount); }

void last_put_releases_once(ktest *t)
{
    tracked o = {};
    kobject_init(&o.kobj, &tracked_ktype);
    KT_EXPECT_EQ(t, count(&o.kobj), 1);
    KT_EXPECT(t, o.kobj.state_initialized);
    KT_EXPECT(t, list_empty(&o.kobj.entry));
    // The name belongs to the object: still there for release, freed after.
    o.kobj.name = kstrdup("obj", GFP_KERNEL_CTX);

    KT_EXPECT(t, kobject_get(&o.kobj) == &o.kobj);
    KT_EXPECT(t, kobject_get(&o.kobj) == &o.kobj);
    KT_EXPECT_EQ(t, count(&o.kobj), 3);
    kobject_put(&o.kobj);
    kobject_put(&o.kobj);
    KT_EXPECT_EQ(t, o.releases, 0);
    kobject_put(&o.kobj);
    KT_EXPECT_EQ(t, o.releases, 1);
    KT_EXPECT_STREQ(t, o.name_at_release, "obj");

    // Null is passed through and ignored.
    KT_EXPECT(t, kobject_get(nullptr) == nullptr);
    kobject_put(nullptr);
}

void broken_initialisation_is_reported(ktest *t)
{
    tracked o = {};
    {
        ktest_util::capture cap;
        kobject_init(&o.kobj, nullptr);
        KT_EXPECT(t, strstr(cap.finish(), "must have a ktype to be initialized properly!") != nullptr);
    }
    KT_EXPECT(t, !o.kobj.state_initialized);

    kobject_init(&o.kobj, &tracked_ktype);
    kobject_get(&o.kobj);
    {
        ktest_util::capture cap;
        kobject_init(&o.kobj, &tracked_ktype);
        KT_EXPECT(t, strstr(cap.finish(), "tried to init an initialized object") != nullptr);
    }
    // Initialised again all the same: one put releases it.
    KT_EXPECT_EQ(t, count(&o.kobj), 1);
    kobject_put(&o.kobj);
    KT_EXPECT_EQ(t, o.releases, 1);
    KT_EXPECT_STREQ(t, o.name_at_release, "(none)");
}

} // namespace

KTEST_SUITE(kobject, KTEST_CASE(last_put_releases_once), KTEST_CASE(broken_initialisation_is_reported));
