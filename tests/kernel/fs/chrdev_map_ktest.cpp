// The device-number map on a map of its own: the narrowest range holding
// a number is asked first, with the number's offset in that range; a probe
// that answers nothing leaves only narrower ranges to try (so a probe that
// registers a narrower owner, as a loaded driver does, is followed by a
// lookup that finds it); a lock callback can refuse a range; unmapping
// needs the exact range; a range over many majors answers in all of them.
#include <tovix/kdev_t.h>
#include <tovix/kobj_map.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/string.h>

namespace {

// Objects the probes hand out; only their addresses matter.
struct kobject wide_obj, narrow_obj, late_obj, other_obj;

// What the probes were asked, in order.
struct call {
    const char *who;
    dev_t dev;
    int index;
};
call calls[8];
unsigned int ncalls;
// Cleared when a probe runs under the map's lock or a lock callback
// without it.
bool callbacks_locked_right;

DEFINE_MUTEX(map_lock);
struct kobj_map *map;

void record(const char *who, dev_t dev, int index)
{
    if (ncalls < 8)
        calls[ncalls] = {who, dev, index};
    ncalls++;
}

// data: the object to answer (null: answer nothing).
struct kobject *owner_probe(dev_t dev, int *index, void *data)
{
    // Probes run without the map's lock: they may use the map themselves.
    if (mutex_is_locked(&map_lock))
        callbacks_locked_right = false;
    auto *obj = static_cast<struct kobject *>(data);
    record(obj == &wide_obj ? "wide" : obj == &narrow_obj ? "narrow" : obj == &late_obj ? "late" : "other", dev,
           *index);
    return obj;
}

struct kobject *silent_probe(dev_t dev, int *index, void *)
{
    record("silent", dev, *index);
    return nullptr;
}

// The base: for major 7 it registers an owner of 7:0-7 the first time, as
// a driver module loaded on request would, and answers nothing itself.
bool base_registers;
struct kobject *base_probe(dev_t dev, int *index, void *)
{
    record("base", dev, *index);
    if (base_registers && MAJOR(dev) == 7) {
        base_registers = false;
        kobj_map(map, MKDEV(7, 0), 8, nullptr, owner_probe, nullptr, &late_obj);
    }
    return nullptr;
}

int refuse(dev_t, void *) { return -1; }
int accept(dev_t, void *)
{
    if (!mutex_is_locked(&map_lock))
        callbacks_locked_right = false;
    return 0;
}

bool setup(ktest *t)
{
    if (!map)
        map = kobj_map_init(base_probe, &map_lock);
    KT_EXPECT(t, map != nullptr);
    ncalls = 0;
    base_registers = false;
    callbacks_locked_right = true;
    return map != nullptr;
}

struct kobject *lookup(dev_t dev, int *index)
{
    *index = -1;
    return kobj_lookup(map, dev, index);
}

void narrowest_range_is_asked_first(ktest *t)
{
    if (!setup(t))
        return;
    // The narrow range first: its place in the chain comes from its width,
    // not from the order of registration.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(8, 16), 16, nullptr, owner_probe, nullptr, &narrow_obj), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(8, 0), 256, nullptr, owner_probe, nullptr, &wide_obj), 0);
    struct {
        dev_t dev;
        struct kobject *obj;
        int index;
        const char *asked; // the one probe asked
    } cases[] = {
        {MKDEV(8, 20), &narrow_obj, 4, "narrow"}, {MKDEV(8, 16), &narrow_obj, 0, "narrow"},
        {MKDEV(8, 31), &narrow_obj, 15, "narrow"}, {MKDEV(8, 32), &wide_obj, 32, "wide"},
        {MKDEV(8, 15), &wide_obj, 15, "wide"},     {MKDEV(8, 255), &wide_obj, 255, "wide"},
        {MKDEV(8, 256), nullptr, 0x800100 - 1, "base"}, // the base range starts at number 1
        {MKDEV(263, 20), nullptr, static_cast<int>(MKDEV(263, 20) - 1), "base"}, // major 8's chain, another major
    };
    for (auto &c : cases) {
        ncalls = 0;
        int index;
        struct kobject *obj = lookup(c.dev, &index);
        if (obj != c.obj || index != c.index || ncalls != 1 || strcmp(calls[0].who, c.asked) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%u:%u: object %p index %d, %u calls, first %s", MAJOR(c.dev),
                       MINOR(c.dev), obj, index, ncalls, ncalls ? calls[0].who : "-");
    }
    kobj_unmap(map, MKDEV(8, 16), 16);
    int index;
    KT_EXPECT(t, lookup(MKDEV(8, 20), &index) == &wide_obj);
    KT_EXPECT_EQ(t, index, 20);
    kobj_unmap(map, MKDEV(8, 0), 256);
    KT_EXPECT(t, lookup(MKDEV(8, 20), &index) == nullptr);
    KT_EXPECT(t, callbacks_locked_right);
}

void failed_probe_leaves_only_narrower_ranges(ktest *t)
{
    if (!setup(t))
        return;
    // The narrow owner answers nothing: the wider one is not asked.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(8, 0), 256, nullptr, owner_probe, nullptr, &wide_obj), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(8, 16), 16, nullptr, silent_probe, nullptr, nullptr), 0);
    int index;
    KT_EXPECT(t, lookup(MKDEV(8, 20), &index) == nullptr);
    KT_EXPECT_EQ(t, ncalls, 1u);
    KT_EXPECT_STREQ(t, calls[0].who, "silent");
    kobj_unmap(map, MKDEV(8, 16), 16);
    kobj_unmap(map, MKDEV(8, 0), 256);

    // The base answers nothing but registers an owner meanwhile: the
    // lookup starts over and finds the new, narrower range.
    ncalls = 0;
    base_registers = true;
    KT_EXPECT(t, lookup(MKDEV(7, 3), &index) == &late_obj);
    KT_EXPECT_EQ(t, index, 3);
    KT_EXPECT_EQ(t, ncalls, 2u);
    KT_EXPECT_STREQ(t, calls[0].who, "base");
    KT_EXPECT_STREQ(t, calls[1].who, "late");
    KT_EXPECT(t, callbacks_locked_right);
    kobj_unmap(map, MKDEV(7, 0), 8);
}

void lock_callback_can_refuse(ktest *t)
{
    if (!setup(t))
        return;
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(9, 0), 4, nullptr, owner_probe, accept, &narrow_obj), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(9, 4), 4, nullptr, owner_probe, refuse, &wide_obj), 0);
    int index;
    KT_EXPECT(t, lookup(MKDEV(9, 1), &index) == &narrow_obj);
    KT_EXPECT(t, callbacks_locked_right);
    ncalls = 0;
    KT_EXPECT(t, lookup(MKDEV(9, 5), &index) == nullptr);
    KT_EXPECT_EQ(t, ncalls, 0u); // neither the refused owner nor the wider base
    kobj_unmap(map, MKDEV(9, 0), 4);
    kobj_unmap(map, MKDEV(9, 4), 4);
}

void unmap_needs_the_exact_range(ktest *t)
{
    if (!setup(t))
        return;
    int index;
    // Equal ranges: the newest is asked first and unmapped first.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(10, 0), 16, nullptr, owner_probe, nullptr, &wide_obj), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(10, 0), 16, nullptr, owner_probe, nullptr, &other_obj), 0);
    KT_EXPECT(t, lookup(MKDEV(10, 3), &index) == &other_obj);
    kobj_unmap(map, MKDEV(10, 0), 15);
    kobj_unmap(map, MKDEV(10, 1), 16);
    KT_EXPECT(t, lookup(MKDEV(10, 3), &index) == &other_obj);
    kobj_unmap(map, MKDEV(10, 0), 16);
    KT_EXPECT(t, lookup(MKDEV(10, 3), &index) == &wide_obj);
    kobj_unmap(map, MKDEV(10, 0), 16);
    KT_EXPECT(t, lookup(MKDEV(10, 3), &index) == nullptr);
    // An empty range holds no number and hides none.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(10, 5), 0, nullptr, owner_probe, nullptr, &other_obj), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(10, 0), 16, nullptr, owner_probe, nullptr, &wide_obj), 0);
    KT_EXPECT(t, lookup(MKDEV(10, 5), &index) == &wide_obj);
    kobj_unmap(map, MKDEV(10, 0), 16);
    kobj_unmap(map, MKDEV(10, 5), 0);
}

void range_over_many_majors(ktest *t)
{
    if (!setup(t))
        return;
    // 300 majors from 1: more majors than chains.
    const dev_t start = MKDEV(1, 0);
    const unsigned long range = 300ul << 20;
    KT_EXPECT_EQ(t, kobj_map(map, start, range, nullptr, owner_probe, nullptr, &wide_obj), 0);
    // Two minors on each side of the boundary of majors 20 and 21.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(20, MINORMASK - 1), 4, nullptr, owner_probe, nullptr, &narrow_obj), 0);
    struct {
        dev_t dev;
        struct kobject *obj;
    } cases[] = {
        {MKDEV(1, 0), &wide_obj},           {MKDEV(254, 5), &wide_obj},
        {MKDEV(255, 0), &wide_obj},         {MKDEV(256, 7), &wide_obj},
        {MKDEV(300, MINORMASK), &wide_obj}, {MKDEV(301, 0), nullptr},
        {MKDEV(20, MINORMASK - 1), &narrow_obj}, {MKDEV(21, 1), &narrow_obj},
        {MKDEV(21, 2), &wide_obj},
    };
    for (auto &c : cases) {
        int index;
        struct kobject *obj = lookup(c.dev, &index);
        dev_t first = c.obj == &narrow_obj ? MKDEV(20, MINORMASK - 1) : start;
        if (obj != c.obj || (obj && index != static_cast<int>(c.dev - first)))
            ktest_fail(t, __FILE__, __LINE__, "%u:%u: object %p index %d", MAJOR(c.dev), MINOR(c.dev), obj, index);
    }
    kobj_unmap(map, MKDEV(20, MINORMASK - 1), 4);
    kobj_unmap(map, start, range);
    for (auto &c : cases) {
        int index;
        if (lookup(c.dev, &index) != nullptr)
            ktest_fail(t, __FILE__, __LINE__, "%u:%u still mapped", MAJOR(c.dev), MINOR(c.dev));
    }
}

} // namespace

KTEST_SUITE(chrdev_map, KTEST_CASE(narrowest_range_is_asked_first), KTEST_CASE(failed_probe_leaves_only_narrower_ranges),
            KTEST_CASE(lock_callback_can_refuse), KTEST_CASE(unmap_needs_the_exact_range),
            KTEST_CASE(range_over_many_majors));
