// The device model beyond adding and removing devices: renaming and
// moving (the glue directories left behind, the events), online control,
// the order of system-core callbacks, the processor devices, attribute
// containers and transport classes, component aggregation and the ISA
// bus.
#include <tovix/attribute_container.h>
#include <tovix/component.h>
#include <tovix/container.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/isa.h>
#include <tovix/kernfs.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/percpu-alloc.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/apic.h>
#include <tovix/transport_class.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/page.h>
#include <tovix/x86/topology.h>

#include "../../../drivers/base/base.h"
#include "../capture.h"
#include "../fs/fs_fixture.h"
#include "../fs/sysfs_mount.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" struct syscore_ops i8259_syscore_ops;
extern "C" int total_cpus;

namespace {

int refs(struct kobject *kobj) { return atomic_read(&kobj->kref.refcount); }

// The last event a test class or bus saw: its action and paths.
struct event_log {
    int count;
    char action[16];
    char devpath[128];
    char devpath_old[128];
};

event_log events;

void copy_var(struct kobj_uevent_env *env, const char *key, char *out, size_t len)
{
    size_t klen = strlen(key);
    out[0] = 0;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], key, klen))
            strlcpy(out, env->envp[i] + klen, len);
}

int record_event(struct device *, struct kobj_uevent_env *env)
{
    events.count++;
    copy_var(env, "ACTION=", events.action, sizeof(events.action));
    copy_var(env, "DEVPATH=", events.devpath, sizeof(events.devpath));
    copy_var(env, "DEVPATH_OLD=", events.devpath_old, sizeof(events.devpath_old));
    return 0;
}

// Glue directories of a class whose parent is this directory.
int glue_dirs_under(struct class_ *cls, struct kobject *parent)
{
    int n = 0;
    struct kobject *k;
    spin_lock(&cls->p->glue_dirs.list_lock);
    list_for_each_entry (k, &cls->p->glue_dirs.list, entry)
        if (k->parent == parent)
            n++;
    spin_unlock(&cls->p->glue_dirs.list_lock);
    return n;
}

int count_child(struct device *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

int children(struct device *dev)
{
    int n = 0;
    device_for_each_child(dev, &n, count_child);
    return n;
}

bool has_child(struct device *parent, struct device *child)
{
    struct device *found =
        device_find_child(parent, child, [](struct device *d, void *data) -> int { return d == data; });
    put_device(found);
    return found == child;
}

// ---- what sysfs shows

// The node of `name` in a directory, or null.
struct kernfs_node *sysfs_child(struct kernfs_node *dir, const char *name)
{
    if (!dir)
        return nullptr;
    struct kernfs_node *kn = kernfs_find_and_get(dir, name);
    // The directory keeps the node; the case only compares it.
    kernfs_put(kn);
    return kn;
}

// What a link in a directory points at, or null when it is no link.
struct kernfs_node *link_target(struct kernfs_node *dir, const char *name)
{
    struct kernfs_node *kn = sysfs_child(dir, name);
    return kn && kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn : nullptr;
}


// ---- renaming and moving

void rename_and_move(ktest *t)
{
    struct class_ *cls = class_create(nullptr, "dmt_cls");
    KT_EXPECT(t, !IS_ERR_OR_NULL(cls));
    if (IS_ERR_OR_NULL(cls))
        return;
    cls->dev_uevent = record_event;
    struct device *pa = root_device_register("dmt_pa");
    struct device *pb = root_device_register("dmt_pb");
    KT_EXPECT(t, !IS_ERR(pa) && !IS_ERR(pb));

    // Two class devices under one parent share its glue directory.
    struct device *c0 = device_create(cls, pa, 0, nullptr, "c0");
    struct device *c2 = device_create(cls, pa, 0, nullptr, "c2");
    KT_EXPECT(t, !IS_ERR(c0) && !IS_ERR(c2));
    struct kobject *glue_a = c0->kobj.parent;
    KT_EXPECT(t, glue_a == c2->kobj.parent);
    KT_EXPECT_STREQ(t, kobject_name(glue_a), "dmt_cls");
    KT_EXPECT(t, glue_a->parent == &pa->kobj);
    int pa_refs = refs(&pa->kobj);

    // Renaming: the kobject takes the name, the event tells both paths.
    events = {};
    KT_EXPECT_EQ(t, device_rename(c0, "c1"), 0);
    KT_EXPECT_STREQ(t, dev_name(c0), "c1");
    KT_EXPECT_EQ(t, events.count, 1);
    KT_EXPECT_STREQ(t, events.action, "move");
    KT_EXPECT_STREQ(t, events.devpath, "/devices/dmt_pa/dmt_cls/c1");
    KT_EXPECT_STREQ(t, events.devpath_old, "/devices/dmt_pa/dmt_cls/c0");
    // The directory and the class directory's link follow the name.
    struct kernfs_node *class_dir = cls->p->subsys.kobj.sd;
    KT_EXPECT(t, sysfs_child(glue_a->sd, "c1") == c0->kobj.sd);
    KT_EXPECT(t, sysfs_child(glue_a->sd, "c0") == nullptr);
    KT_EXPECT(t, link_target(class_dir, "c1") == c0->kobj.sd);
    KT_EXPECT(t, sysfs_child(class_dir, "c0") == nullptr);
    KT_EXPECT_EQ(t, device_rename(nullptr, "x"), -EINVAL);

    // Moving the first out: the shared glue directory stays for the other.
    events = {};
    KT_EXPECT_EQ(t, device_move(c0, pb, 0), 0);
    KT_EXPECT(t, c0->parent == pb);
    KT_EXPECT_STREQ(t, kobject_name(c0->kobj.parent), "dmt_cls");
    KT_EXPECT(t, c0->kobj.parent->parent == &pb->kobj);
    KT_EXPECT(t, has_child(pb, c0));
    KT_EXPECT(t, !has_child(pa, c0));
    KT_EXPECT(t, has_child(pa, c2));
    KT_EXPECT_EQ(t, glue_dirs_under(cls, &pa->kobj), 1);
    KT_EXPECT_EQ(t, glue_dirs_under(cls, &pb->kobj), 1);
    KT_EXPECT_STREQ(t, events.action, "move");
    KT_EXPECT_STREQ(t, events.devpath, "/devices/dmt_pb/dmt_cls/c1");
    KT_EXPECT_STREQ(t, events.devpath_old, "/devices/dmt_pa/dmt_cls/c1");
    // Its directory, its "device" link and the class link follow it.
    KT_EXPECT(t, c0->kobj.sd && c0->kobj.sd->parent == c0->kobj.parent->sd);
    KT_EXPECT(t, link_target(c0->kobj.sd, "device") == pb->kobj.sd);
    KT_EXPECT(t, link_target(class_dir, "c1") == c0->kobj.sd);
    KT_EXPECT(t, sysfs_child(glue_a->sd, "c1") == nullptr);
    // The device holds its new parent instead of the old one.
    KT_EXPECT_EQ(t, refs(&pa->kobj), pa_refs - 1);

    // Moving the last one out takes the old glue directory away.
    KT_EXPECT_EQ(t, device_move(c2, pb, 0), 0);
    KT_EXPECT_EQ(t, glue_dirs_under(cls, &pa->kobj), 0);
    KT_EXPECT_EQ(t, glue_dirs_under(cls, &pb->kobj), 1);
    KT_EXPECT(t, sysfs_child(pa->kobj.sd, "dmt_cls") == nullptr);
    KT_EXPECT(t, sysfs_child(pb->kobj.sd, "dmt_cls") == c2->kobj.parent->sd);
    KT_EXPECT(t, c0->kobj.parent == c2->kobj.parent);
    KT_EXPECT_EQ(t, children(pa), 0);
    KT_EXPECT_EQ(t, children(pb), 2);

    // Without a parent a class device lives in the virtual directory.
    KT_EXPECT_EQ(t, device_move(c2, nullptr, 0), 0);
    KT_EXPECT(t, c2->parent == nullptr);
    KT_EXPECT_STREQ(t, events.devpath, "/devices/virtual/dmt_cls/c2");
    // A device without a class moves into its new parent's directory.
    struct device *plain = root_device_register("dmt_plain");
    KT_EXPECT_EQ(t, device_move(plain, pa, 0), 0);
    KT_EXPECT(t, plain->kobj.parent == &pa->kobj);
    KT_EXPECT(t, sysfs_child(pa->kobj.sd, "dmt_plain") == plain->kobj.sd);
    KT_EXPECT(t, has_child(pa, plain));
    KT_EXPECT_EQ(t, device_move(nullptr, pa, 0), -EINVAL);

    root_device_unregister(plain);
    device_unregister(c0);
    device_unregister(c2);
    KT_EXPECT_EQ(t, glue_dirs_under(cls, &pb->kobj), 0);
    root_device_unregister(pa);
    root_device_unregister(pb);
    class_destroy(cls);
}

// ---- online control

struct ol_bus_state {
    int online_calls, offline_calls;
    int result; // what the bus's callbacks answer
} ol;

int ol_online(struct device *)
{
    ol.online_calls++;
    return ol.result;
}

int ol_offline(struct device *)
{
    ol.offline_calls++;
    return ol.result;
}

struct bus_type ol_bus = {.name = "dmt_olbus", .uevent = record_event, .online = ol_online, .offline = ol_offline};
struct bus_type plain_bus = {.name = "dmt_plainbus"};

struct ol_dev {
    struct device dev;
};

void ol_release(struct device *dev) { kfree(container_of(dev, struct ol_dev, dev)); }

struct device *ol_add(struct bus_type *bus, const char *name, struct device *parent, bool disabled)
{
    auto *d = static_cast<struct ol_dev *>(kzalloc(sizeof(struct ol_dev), GFP_KERNEL_CTX));
    device_initialize(&d->dev);
    d->dev.bus = bus;
    d->dev.parent = parent;
    d->dev.release = ol_release;
    d->dev.offline_disabled = disabled;
    dev_set_name(&d->dev, "%s", name);
    if (device_add(&d->dev)) {
        put_device(&d->dev);
        return nullptr;
    }
    return &d->dev;
}

void online_and_offline(ktest *t)
{
    KT_EXPECT_EQ(t, bus_register(&ol_bus), 0);
    KT_EXPECT_EQ(t, bus_register(&plain_bus), 0);
    struct device *parent = ol_add(&ol_bus, "olp", nullptr, false);
    struct device *child = ol_add(&ol_bus, "olc", parent, false);
    struct device *fixed = ol_add(&ol_bus, "olf", nullptr, true);
    struct device *plain = ol_add(&plain_bus, "olx", nullptr, false);
    KT_EXPECT(t, parent && child && fixed && plain);
    if (!parent || !child || !fixed || !plain)
        return;

    // Each step: the call, its answer, whether the device is offline
    // afterwards, the bus callbacks it reached and the event it sent.
    struct step {
        const char *what;
        struct device **dev;
        bool offline; // device_offline, else device_online
        int bus_result;
        int ret;
        bool after;
        int calls;
        const char *event;
    };
    static const step steps[] = {
        {"never offline", &fixed, true, 0, -EPERM, false, 0, nullptr},
        {"online child", &parent, true, 0, -EBUSY, false, 0, nullptr},
        {"bus refuses", &child, true, -EIO, -EIO, false, 1, nullptr},
        {"child down", &child, true, 0, 0, true, 1, "offline"},
        {"child again", &child, true, 0, 1, true, 0, nullptr},
        {"parent down", &parent, true, 0, 0, true, 1, "offline"},
        {"parent up", &parent, false, 0, 0, false, 1, "online"},
        {"parent again", &parent, false, 0, 1, false, 0, nullptr},
        {"no support down", &plain, true, 0, 0, false, 0, nullptr},
        {"no support up", &plain, false, 0, 0, false, 0, nullptr},
    };
    for (const step &s : steps) {
        struct device *dev = *s.dev;
        ol.result = s.bus_result;
        int before = ol.online_calls + ol.offline_calls;
        events = {};
        int ret = s.offline ? device_offline(dev) : device_online(dev);
        if (ret != s.ret)
            ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, not %d", s.what, ret, s.ret);
        if (dev->offline != s.after)
            ktest_fail(t, __FILE__, __LINE__, "%s: offline is %d", s.what, dev->offline);
        if (ol.online_calls + ol.offline_calls - before != s.calls)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d bus calls", s.what, ol.online_calls + ol.offline_calls - before);
        if (s.event ? strcmp(events.action, s.event) != 0 : events.count != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: event '%s'", s.what, events.action);
    }

    // The "online" file drives the same calls; a device that may never
    // go offline has none.
    {
        sysfs_mount sys;
        char buf[16];
        KT_EXPECT(t, sys.mnt != nullptr);
        if (sys.mnt) {
            KT_EXPECT_EQ(t, sys.read("devices/olp/olc/online", buf, sizeof(buf)), 2);
            KT_EXPECT_STREQ(t, buf, "0\n");
            KT_EXPECT_EQ(t, sys.write("devices/olp/olc/online", "1\n"), 2);
            KT_EXPECT(t, !child->offline);
            KT_EXPECT_EQ(t, sys.read("devices/olp/olc/online", buf, sizeof(buf)), 2);
            KT_EXPECT_STREQ(t, buf, "1\n");
            KT_EXPECT_EQ(t, sys.write("devices/olp/online", "0"), -EBUSY);
            KT_EXPECT_EQ(t, sys.write("devices/olp/online", "maybe"), -EINVAL);
            KT_EXPECT_EQ(t, sys.read("devices/olf/online", buf, sizeof(buf)), -ENOENT);
        }
    }

    device_unregister(child);
    device_unregister(parent);
    device_unregister(fixed);
    device_unregister(plain);
    bus_unregister(&ol_bus);
    bus_unregister(&plain_bus);
}

// A container goes offline when its own callback lets it.
int container_refuses(struct container_dev *) { return -EBUSY; }
void container_release(struct device *) {}

void containers(ktest *t)
{
    static const struct {
        int (*offline)(struct container_dev *);
        int ret;
    } rows[] = {{nullptr, 0}, {container_refuses, -EBUSY}};
    for (const auto &r : rows) {
        struct container_dev cdev = {};
        cdev.offline = r.offline;
        cdev.dev.bus = &container_subsys;
        cdev.dev.id = 7;
        cdev.dev.release = container_release;
        KT_EXPECT_EQ(t, device_register(&cdev.dev), 0);
        KT_EXPECT_STREQ(t, dev_name(&cdev.dev), "container7");
        KT_EXPECT(t, cdev.dev.kobj.parent == &container_subsys.dev_root->kobj);
        KT_EXPECT_EQ(t, device_offline(&cdev.dev), r.ret);
        KT_EXPECT_EQ(t, cdev.dev.offline, r.ret == 0);
        KT_EXPECT_EQ(t, device_online(&cdev.dev), r.ret == 0 ? 0 : 1);
        device_unregister(&cdev.dev);
    }
}

// ---- processors

void cpu_devices(ktest *t)
{
    struct device *root = cpu_subsys.dev_root;
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    KT_EXPECT_STREQ(t, kobject_name(&root->kobj), "cpu");
    KT_EXPECT_STREQ(t, kobject_name(root->kobj.parent), "system");

    struct device *cpu0 = get_cpu_device(0);
    KT_EXPECT(t, cpu0 != nullptr);
    if (!cpu0)
        return;
    KT_EXPECT_STREQ(t, dev_name(cpu0), "cpu0");
    KT_EXPECT(t, cpu0->bus == &cpu_subsys);
    KT_EXPECT(t, device_is_registered(cpu0));
    KT_EXPECT(t, !cpu0->offline);
    // The boot processor is fixed: it may never go offline.
    KT_EXPECT(t, !cpu_is_hotpluggable(0));
    KT_EXPECT(t, cpu0->offline_disabled);
    KT_EXPECT_EQ(t, device_offline(cpu0), -EPERM);
    KT_EXPECT(t, !cpu0->offline);
    KT_EXPECT(t, get_cpu_device(NR_CPUS) == nullptr);
    KT_EXPECT(t, get_cpu_device(nr_cpu_ids) == nullptr);

    // Bringing up a processor that runs already is refused, through the
    // subsystem's online control too.
    KT_EXPECT_EQ(t, cpu_up(0), -EINVAL);
    KT_EXPECT_EQ(t, cpu_subsys.online(cpu0), -EINVAL);
    // The last processor online cannot be taken down.  With others online
    // the boot processor's take-down would succeed (only its device refuses,
    // above): the CPU hotplug suites take the others down and up.
    if (num_online_cpus() == 1) {
        KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);
        KT_EXPECT_EQ(t, cpu_subsys.offline(cpu0), -EBUSY);
    }
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, cpu_up(NR_CPUS - 1 + (nr_cpu_ids == NR_CPUS)), -EINVAL);
        KT_EXPECT(t, strstr(cap.finish(), "because it is not configured as may-hotadd at boot time"));
    }

    // The processor's event names what can drive it, on one line.
    struct kobj_uevent_env *env =
        static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL_CTX));
    KT_EXPECT_EQ(t, devices_kset->uevent_ops->uevent(devices_kset, &cpu0->kobj, env), 0);
    const char *alias = nullptr;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "MODALIAS=", 9))
            alias = env->envp[i] + 9;
    KT_EXPECT(t, alias && !strncmp(alias, "cpu:type:x86,ven", 16));
    KT_EXPECT(t, alias && strstr(alias, ":feature:,"));
    KT_EXPECT(t, alias && !strchr(alias, '\n'));
    kfree(env);
}

// A processor list as the sysfs files print it ("0-2,5"), built here on its
// own so that the files are checked against the masks, not against the
// printing code they share.
const char *cpu_list_text(const struct cpumask *m, char *buf, size_t len)
{
    size_t n = 0;
    buf[0] = '\0';
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpumask_test_cpu(cpu, m))
            continue;
        unsigned int last = cpu;
        while (last + 1 < nr_cpu_ids && cpumask_test_cpu(last + 1, m))
            last++;
        const char *sep = n ? "," : "";
        if (last == cpu)
            n += snprintf(buf + n, len - n, "%s%u", sep, cpu);
        else
            n += snprintf(buf + n, len - n, "%s%u-%u", sep, cpu, last);
        cpu = last;
    }
    return buf;
}

// The text a device attribute of a group shows.
const char *attr_text(struct device *dev, const struct attribute_group *grp, const char *name, char *buf)
{
    for (struct attribute **a = grp->attrs; *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        auto *da = container_of(*a, struct device_attribute, attr);
        memset(buf, 0, 4096);
        return da->show(dev, da, buf) > 0 ? buf : nullptr;
    }
    return nullptr;
}

void cpu_files(ktest *t)
{
    struct device *root = cpu_subsys.dev_root;
    struct device *cpu0 = get_cpu_device(0);
    KT_EXPECT(t, root && cpu0);
    if (!root || !cpu0)
        return;
    char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL_CTX));
    const struct attribute_group *rg = root->groups[0];

    char expect[32], online[40], present[40], list[32];
    snprintf(expect, sizeof(expect), "0-%u\n", nr_cpu_ids - 1);
    snprintf(online, sizeof(online), "%s\n", cpu_list_text(cpu_online_mask, list, sizeof(list)));
    snprintf(present, sizeof(present), "%s\n", cpu_list_text(cpu_present_mask, list, sizeof(list)));
    const struct {
        const char *file;
        const char *text; // null: the possible-processor list above
    } root_files[] = {
        {"kernel_max", "7\n"},
        {"online", online},
        {"present", present},
        {"possible", nullptr},
    };
    for (const auto &f : root_files) {
        const char *want = f.text ? f.text : (nr_cpu_ids == 1 ? "0\n" : expect);
        const char *got = attr_text(root, rg, f.file, buf);
        if (!got || strcmp(got, want))
            ktest_fail(t, __FILE__, __LINE__, "%s reads '%s', not '%s'", f.file, got ? got : "(none)", want);
    }
    // Possible but not online (every processor but the boot one), then
    // those the firmware or "possible_cpus" named beyond the limit.
    static const struct {
        unsigned int possible;
        int total;
        const char *text;
    } offline_rows[] = {
        {1, 1, "\n"}, {4, 4, "1-3\n"}, {8, 9, "1-7,8\n"}, {8, 10, "1-7,8-9\n"},
    };
    if (num_online_cpus() == 1) {
        bool known = false;
        for (const auto &r : offline_rows) {
            if (r.possible != nr_cpu_ids || r.total != total_cpus)
                continue;
            known = true;
            KT_EXPECT_STREQ(t, attr_text(root, rg, "offline", buf), r.text);
        }
        if (!known)
            ktest_fail(t, __FILE__, __LINE__, "no offline row for %u possible of %d", nr_cpu_ids, total_cpus);
    } else {
        // Other processors online: the possible ones that are not, then the
        // same tail beyond the limit.
        struct cpumask off;
        cpumask_andnot(&off, cpu_possible_mask, cpu_online_mask);
        char want[48];
        size_t n = strlen(cpu_list_text(&off, want, sizeof(want)));
        if (total_cpus > (int)nr_cpu_ids) {
            const char *sep = n ? "," : "";
            if (total_cpus == (int)nr_cpu_ids + 1)
                n += snprintf(want + n, sizeof(want) - n, "%s%u", sep, nr_cpu_ids);
            else
                n += snprintf(want + n, sizeof(want) - n, "%s%u-%d", sep, nr_cpu_ids, total_cpus - 1);
        }
        snprintf(want + n, sizeof(want) - n, "\n");
        KT_EXPECT_STREQ(t, attr_text(root, rg, "offline", buf), want);
    }

    // The crash notes: 176 zeroed bytes at the address shown.
    const struct attribute_group *cg = cpu0->groups[0];
    KT_EXPECT_STREQ(t, attr_text(cpu0, cg, "crash_notes_size", buf), "176\n");
    const char *addr_text = attr_text(cpu0, cg, "crash_notes", buf);
    KT_EXPECT(t, addr_text != nullptr);
    if (addr_text) {
        unsigned long long phys = simple_strtoull(addr_text, nullptr, 16);
        KT_EXPECT(t, phys != 0);
        const u8 *notes = reinterpret_cast<const u8 *>(static_cast<unsigned long>(phys) + __PAGE_OFFSET);
        KT_EXPECT(t, notes == per_cpu_ptr(static_cast<u8 *>(crash_notes), 0));
        bool zero = true;
        for (int i = 0; i < CRASH_NOTE_BYTES; i++)
            zero = zero && notes[i] == 0;
        KT_EXPECT(t, zero);
    }
    for (struct attribute **a = cg->attrs; *a; a++)
        KT_EXPECT_EQ(t, (*a)->mode, 0400);
    kfree(buf);
}

// The processor files as user space reads them.
void cpu_sysfs_files(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL_CTX));
    // The lists follow the masks: the boot processor alone on one CPU, its
    // package's and core's processors on more.
    char list[32], online[40], present[40], threads[40], cores[40], core_map[8];
    snprintf(online, sizeof(online), "%s\n", cpu_list_text(cpu_online_mask, list, sizeof(list)));
    snprintf(present, sizeof(present), "%s\n", cpu_list_text(cpu_present_mask, list, sizeof(list)));
    snprintf(threads, sizeof(threads), "%s\n", cpu_list_text(topology_thread_cpumask(0), list, sizeof(list)));
    snprintf(cores, sizeof(cores), "%s\n", cpu_list_text(topology_core_cpumask(0), list, sizeof(list)));
    unsigned int core_bits = 0;
    for (unsigned int cpu = 0; cpu < 8; cpu++)
        if (cpumask_test_cpu(cpu, topology_core_cpumask(0)))
            core_bits |= 1u << cpu;
    snprintf(core_map, sizeof(core_map), "%02x\n", core_bits);
    KT_EXPECT(t, cpumask_test_cpu(0, topology_thread_cpumask(0)));
    KT_EXPECT(t, cpumask_subset(topology_thread_cpumask(0), topology_core_cpumask(0)));
    const struct {
        const char *path;
        const char *text;
        umode_t mode;
    } files[] = {
        {"devices/system/cpu/online", online, 0444},
        {"devices/system/cpu/kernel_max", "7\n", 0444},
        {"devices/system/cpu/present", present, 0444},
        {"devices/system/cpu/cpu0/crash_notes_size", "176\n", 0400},
        {"devices/system/cpu/cpu0/topology/physical_package_id", "0\n", 0444},
        {"devices/system/cpu/cpu0/topology/core_id", "0\n", 0444},
        {"devices/system/cpu/cpu0/topology/thread_siblings_list", threads, 0444},
        {"devices/system/cpu/cpu0/topology/core_siblings", core_map, 0444},
        {"devices/system/cpu/cpu0/subsystem/devices/cpu0/topology/core_siblings_list", cores, 0444},
    };
    for (const auto &f : files) {
        umode_t mode = 0;
        ssize_t n = sys.read(f.path, buf, 4096, &mode);
        if (n < 0 || strcmp(buf, f.text) || mode != f.mode)
            ktest_fail(t, __FILE__, __LINE__, "%s: %zd '%s' mode %o", f.path, n, n < 0 ? "" : buf, mode);
    }
    // A fixed processor has no "online" file.
    KT_EXPECT_EQ(t, sys.read("devices/system/cpu/cpu0/online", buf, 4096), -ENOENT);
    KT_EXPECT(t, sys.read("devices/system/cpu/cpu0/crash_notes", buf, 4096) > 1);
    KT_EXPECT(t, sys.read("devices/system/cpu/modalias", buf, 4096) > 0 && !strncmp(buf, "cpu:type:x86,ven", 16));
    kfree(buf);
}

// ---- system-core callbacks

char trail[32];
int trail_len;
int b_suspend_result;

void mark(char what, char who)
{
    if (trail_len + 2 < static_cast<int>(sizeof(trail))) {
        trail[trail_len++] = what;
        trail[trail_len++] = who;
        trail[trail_len] = 0;
    }
}

int sus_a() { return mark('s', 'A'), 0; }
int sus_b() { return mark('s', 'B'), b_suspend_result; }
int sus_c() { return mark('s', 'C'), 0; }
void res_a() { mark('r', 'A'); }
void res_b() { mark('r', 'B'); }
void res_c() { mark('r', 'C'); }
void down_a() { mark('d', 'A'); }
void down_b() { mark('d', 'B'); }
void down_c() { mark('d', 'C'); }

struct syscore_ops ops_a = {{}, sus_a, res_a, down_a};
struct syscore_ops ops_b = {{}, sus_b, res_b, down_b};
struct syscore_ops ops_c = {{}, sus_c, res_c, down_c};

void syscore_order(ktest *t)
{
    // The system's own records (the interrupt controllers, timekeeping)
    // step aside for the case: suspending them for real while the other
    // CPUs run would stop the clock under their ticks.
    // The 8259's record is there exactly when the 8259 is the legacy PIC.
    bool linked = i8259_syscore_ops.node.next && i8259_syscore_ops.node.next != LIST_POISON1;
    KT_EXPECT_EQ(t, linked, legacy_pic == &default_legacy_pic);
    LIST_HEAD(system_ops);
    syscore_swap_list(&system_ops);
    KT_EXPECT(t, !list_empty(&system_ops));
    register_syscore_ops(&ops_a);
    register_syscore_ops(&ops_b);
    register_syscore_ops(&ops_c);

    static const struct {
        int b_result;
        int ret;
        const char *suspend;
    } rows[] = {
        {0, 0, "sCsBsA"},
        // B fails: C, already suspended, resumes; A is never suspended.
        {-EBUSY, -EBUSY, "sCsBrC"},
    };
    for (const auto &r : rows) {
        b_suspend_result = r.b_result;
        trail_len = 0;
        trail[0] = 0;
        int ret;
        {
            ktest_util::capture cap;
            local_irq_disable();
            ret = syscore_suspend();
            local_irq_enable();
            const char *log = cap.finish();
            KT_EXPECT(t, !r.ret || strstr(log, "PM: System core suspend callback"));
        }
        KT_EXPECT_EQ(t, ret, r.ret);
        KT_EXPECT_STREQ(t, trail, r.suspend);
    }

    trail_len = 0;
    local_irq_disable();
    syscore_resume();
    local_irq_enable();
    KT_EXPECT_STREQ(t, trail, "rArBrC");
    trail_len = 0;
    syscore_shutdown();
    KT_EXPECT_STREQ(t, trail, "dCdBdA");

    // Gone records are not called.
    unregister_syscore_ops(&ops_b);
    trail_len = 0;
    syscore_shutdown();
    KT_EXPECT_STREQ(t, trail, "dCdA");
    unregister_syscore_ops(&ops_a);
    unregister_syscore_ops(&ops_c);
    syscore_swap_list(&system_ops);
    KT_EXPECT(t, list_empty(&system_ops));
}

// ---- attribute containers and transport classes

struct tc_counts {
    int setup, configure, remove;
} tcc;

int tc_setup(struct transport_class *, struct device *, struct device *) { return ++tcc.setup, 0; }
int tc_configure(struct transport_class *, struct device *, struct device *classdev)
{
    // An anonymous class configures without a companion.
    if (!classdev)
        tcc.configure += 100;
    return ++tcc.configure, 0;
}
int tc_remove(struct transport_class *, struct device *, struct device *) { return ++tcc.remove, 0; }

int match_dmt(struct attribute_container *, struct device *dev) { return !strncmp(dev_name(dev), "dmt_ac", 6); }

ssize_t ac_show(struct device *dev, struct device_attribute *, char *buf) { return sprintf(buf, "%s\n", dev_name(dev)); }
struct device_attribute ac_attr = {{"dmt_attr", 0444}, ac_show, nullptr};
struct device_attribute *ac_attrs[] = {&ac_attr, nullptr};
struct attribute *stat_attrs[] = {&ac_attr.attr, nullptr};
const struct attribute_group stat_group = {"statistics", nullptr, stat_attrs, nullptr};

int triggered;
int count_trigger(struct attribute_container *, struct device *) { return ++triggered, 0; }

void attribute_containers(ktest *t)
{
    struct transport_class tc1 = {}, tc2 = {};
    tc1.class_.name = "dmt_tc1";
    tc2.class_.name = "dmt_tc2";
    tc1.setup = tc2.setup = tc_setup;
    tc1.configure = tc2.configure = tc_configure;
    tc1.remove = tc2.remove = tc_remove;
    KT_EXPECT_EQ(t, transport_class_register(&tc1), 0);
    KT_EXPECT_EQ(t, transport_class_register(&tc2), 0);
    struct transport_container cont1 = {}, cont2 = {};
    cont1.ac.class_ = &tc1.class_;
    cont1.ac.match = match_dmt;
    cont1.ac.attrs = ac_attrs;
    cont2.statistics = &stat_group;
    cont2.ac.class_ = &tc2.class_;
    cont2.ac.match = match_dmt;
    KT_EXPECT_EQ(t, transport_container_register(&cont1), 0);
    KT_EXPECT_EQ(t, transport_container_register(&cont2), 0);

    struct device *dev = root_device_register("dmt_acdev");
    struct device *other = root_device_register("dmt_other");
    int dev_refs = refs(&dev->kobj);

    // One companion per container, named like the device, in each
    // class's glue directory under it.
    tcc = {};
    transport_setup_device(dev);
    transport_setup_device(other);
    KT_EXPECT_EQ(t, tcc.setup, 2);
    struct device *cd1 = attribute_container_find_class_device(&cont1.ac, dev);
    struct device *cd2 = attribute_container_find_class_device(&cont2.ac, dev);
    KT_EXPECT(t, cd1 && cd2 && cd1 != cd2);
    KT_EXPECT(t, attribute_container_find_class_device(&cont1.ac, other) == nullptr);
    if (!cd1 || !cd2)
        return;
    KT_EXPECT_STREQ(t, dev_name(cd1), "dmt_acdev");
    KT_EXPECT(t, cd1->parent == dev && cd1->class_ == &tc1.class_ && cd2->class_ == &tc2.class_);
    KT_EXPECT(t, attribute_container_classdev_to_container(cd2) == &cont2.ac);
    KT_EXPECT(t, !device_is_registered(cd1));
    KT_EXPECT_EQ(t, transport_add_device(dev), 0);
    KT_EXPECT(t, device_is_registered(cd1) && device_is_registered(cd2));
    KT_EXPECT_STREQ(t, kobject_name(cd1->kobj.parent), "dmt_tc1");
    KT_EXPECT(t, cd1->kobj.parent->parent == &dev->kobj);
    KT_EXPECT_STREQ(t, kobject_name(cd2->kobj.parent), "dmt_tc2");
    // The first shows the container's attribute, the second its statistics.
    KT_EXPECT(t, sysfs_child(cd1->kobj.sd, "dmt_attr") != nullptr);
    KT_EXPECT(t, sysfs_child(sysfs_child(cd2->kobj.sd, "statistics"), "dmt_attr") != nullptr);
    KT_EXPECT(t, sysfs_child(cd2->kobj.sd, "dmt_attr") == nullptr);
    transport_configure_device(dev);
    KT_EXPECT_EQ(t, tcc.configure, 2);

    // A container with a companion stays registered.
    KT_EXPECT_EQ(t, attribute_container_unregister(&cont1.ac), -EBUSY);
    triggered = 0;
    attribute_container_trigger(dev, count_trigger);
    KT_EXPECT_EQ(t, triggered, 2);

    transport_remove_device(dev);
    KT_EXPECT_EQ(t, tcc.remove, 2);
    KT_EXPECT(t, !device_is_registered(cd1));
    transport_destroy_device(dev);
    KT_EXPECT(t, attribute_container_find_class_device(&cont1.ac, dev) == nullptr);
    // The companions are gone and hold the device no more.
    KT_EXPECT_EQ(t, refs(&dev->kobj), dev_refs);
    KT_EXPECT_EQ(t, attribute_container_unregister(&cont1.ac), 0);
    KT_EXPECT_EQ(t, attribute_container_unregister(&cont2.ac), 0);

    // An anonymous class only calls back: no companion appears.
    struct anon_transport_class anon = {};
    anon.tclass.class_.name = "dmt_anon";
    anon.tclass.configure = tc_configure;
    anon.container.match = match_dmt;
    KT_EXPECT_EQ(t, anon_transport_class_register(&anon), 0);
    tcc = {};
    transport_setup_device(dev);
    KT_EXPECT_EQ(t, transport_add_device(dev), 0);
    transport_configure_device(dev);
    KT_EXPECT_EQ(t, tcc.configure, 101);
    KT_EXPECT(t, attribute_container_find_class_device(&anon.container, dev) == nullptr);
    KT_EXPECT_EQ(t, refs(&dev->kobj), dev_refs);
    transport_remove_device(dev);
    transport_destroy_device(dev);
    anon_transport_class_unregister(&anon);

    root_device_unregister(dev);
    root_device_unregister(other);
    transport_class_unregister(&tc1);
    transport_class_unregister(&tc2);
}

// ---- component aggregation

struct cm_state {
    char trail[64];
    int len;
    int fail_bind; // 1-based index of the component whose bind fails
    int actions;   // managed actions run (released resources)
} cm;

void cm_mark(const char *s)
{
    int n = strlen(s);
    if (cm.len + n + 1 < static_cast<int>(sizeof(cm.trail))) {
        memcpy(cm.trail + cm.len, s, n);
        cm.len += n;
        cm.trail[cm.len++] = ' ';
        cm.trail[cm.len] = 0;
    }
}

void cm_reset()
{
    cm.len = 0;
    cm.trail[0] = 0;
}

struct device cm_dev[3]; // master, component 1, component 2
void cm_dev_release(struct device *) {}

void cm_action(void *) { cm.actions++; }

int comp_bind(struct device *comp, struct device *, void *)
{
    int which = comp == &cm_dev[1] ? 1 : 2;
    cm_mark(which == 1 ? "b1" : "b2");
    // What the bind acquires goes with its unbind.
    devm_add_action(comp, cm_action, nullptr);
    return cm.fail_bind == which ? -EIO : 0;
}

void comp_unbind(struct device *comp, struct device *, void *) { cm_mark(comp == &cm_dev[1] ? "u1" : "u2"); }

const struct component_ops comp_ops = {comp_bind, comp_unbind};

int compare_dev(struct device *dev, void *data) { return dev == data; }

int master_add_components(struct device *, struct master *m)
{
    for (int i = 1; i <= 2; i++)
        if (component_master_add_child(m, compare_dev, &cm_dev[i]))
            return 1;
    return 0;
}

int master_bind(struct device *dev)
{
    cm_mark("M");
    return component_bind_all(dev, nullptr);
}

void master_unbind(struct device *dev)
{
    cm_mark("m");
    component_unbind_all(dev, nullptr);
}

const struct component_master_ops master_ops = {master_add_components, master_bind, master_unbind};

void components(ktest *t)
{
    static const char *const names[] = {"dmt_master", "dmt_comp1", "dmt_comp2"};
    for (int i = 0; i < 3; i++) {
        memset(&cm_dev[i], 0, sizeof(cm_dev[i]));
        device_initialize(&cm_dev[i]);
        cm_dev[i].release = cm_dev_release;
        dev_set_name(&cm_dev[i], "%s", names[i]);
    }
    cm = {};

    // The master comes first and binds with the second component, not
    // the first.
    KT_EXPECT_EQ(t, component_master_add(&cm_dev[0], &master_ops), 0);
    KT_EXPECT_EQ(t, component_add(&cm_dev[1], &comp_ops), 0);
    KT_EXPECT_STREQ(t, cm.trail, "");
    KT_EXPECT_EQ(t, component_add(&cm_dev[2], &comp_ops), 0);
    KT_EXPECT_STREQ(t, cm.trail, "M b1 b2 ");

    // One component goes: the master and every component unbind, and
    // what their binds acquired is released.
    cm_reset();
    component_del(&cm_dev[1], &comp_ops);
    KT_EXPECT_STREQ(t, cm.trail, "m u2 u1 ");
    KT_EXPECT_EQ(t, cm.actions, 2);
    // It comes back: everything binds again.
    cm_reset();
    KT_EXPECT_EQ(t, component_add(&cm_dev[1], &comp_ops), 0);
    KT_EXPECT_STREQ(t, cm.trail, "M b1 b2 ");

    // The second component's bind fails: the first is undone, the
    // master stays unbound and the component that failed is refused.
    cm_reset();
    component_del(&cm_dev[2], &comp_ops);
    cm.fail_bind = 2;
    cm.actions = 0;
    cm_reset();
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, component_add(&cm_dev[2], &comp_ops), -EIO);
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "master bind failed: -5"));
        KT_EXPECT(t, strstr(log, "failed to bind dmt_comp2"));
    }
    KT_EXPECT_STREQ(t, cm.trail, "M b1 b2 u1 ");
    // Both binds' resources went back: the failed one's and the undone one's.
    KT_EXPECT_EQ(t, cm.actions, 2);
    // Nothing more to take down: the master never bound.
    cm_reset();
    cm.fail_bind = 0;
    component_master_del(&cm_dev[0], &master_ops);
    KT_EXPECT_STREQ(t, cm.trail, "");
    component_del(&cm_dev[1], &comp_ops);
    {
        // A component that was never added is warned about.
        ktest_util::capture cap;
        component_del(&cm_dev[2], &comp_ops);
        KT_EXPECT(t, strstr(cap.finish(), "WARNING"));
    }
    {
        // Outside a master's bind: warned about, and no master is found.
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, component_bind_all(&cm_dev[0], nullptr), -EINVAL);
        KT_EXPECT(t, strstr(cap.finish(), "WARNING"));
    }
    for (int i = 0; i < 3; i++)
        put_device(&cm_dev[i]);
}

// ---- the ISA bus

struct isa_case {
    unsigned int accept;  // bit n: match accepts instance n
    bool has_match;
    int probe_result;
} isa_now;

int isa_match(struct device *, unsigned int id) { return (isa_now.accept >> id) & 1; }
int isa_probe(struct device *, unsigned int) { return isa_now.probe_result; }

void isa_bus(ktest *t)
{
    static const struct {
        const char *name;
        isa_case c;
        unsigned int ndev;
        int ret;
        int kept[4]; // the driver's chain, -1 ends it
        bool bound;
    } rows[] = {
        {"dmtisa_some", {0xa, true, 0}, 4, 0, {3, 1, -1}, true},
        {"dmtisa_all", {0, false, -ENODEV}, 2, 0, {1, 0, -1}, false},
        {"dmtisa_none", {0, true, 0}, 3, -ENODEV, {-1}, false},
    };
    for (const auto &r : rows) {
        isa_now = r.c;
        struct isa_driver drv = {};
        if (r.c.has_match)
            drv.match = isa_match;
        drv.probe = isa_probe;
        drv.driver.name = r.name;
        int ret = isa_register_driver(&drv, r.ndev);
        if (ret != r.ret)
            ktest_fail(t, __FILE__, __LINE__, "%s: registered with %d, not %d", r.name, ret, r.ret);

        struct device *d = drv.devices;
        for (int i = 0; r.kept[i] >= 0; i++, d = d ? to_isa_dev(d)->next : nullptr) {
            char want[32];
            snprintf(want, sizeof(want), "%s.%d", r.name, r.kept[i]);
            if (!d || strcmp(dev_name(d), want)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: chain entry %d is %s, not %s", r.name, i,
                           d ? dev_name(d) : "(none)", want);
                break;
            }
            KT_EXPECT_STREQ(t, dev_name(d->parent), "isa");
            KT_EXPECT(t, sysfs_child(d->parent->kobj.sd, dev_name(d)) == d->kobj.sd);
            KT_EXPECT(t, d->dma_mask && *d->dma_mask == 0xffffff && d->coherent_dma_mask == 0xffffff);
            KT_EXPECT_EQ(t, d->driver != nullptr, r.bound);
        }
        if (d)
            ktest_fail(t, __FILE__, __LINE__, "%s: more devices than kept", r.name);
        // Those not kept are gone from the bus.
        for (unsigned int id = 0; id < r.ndev; id++) {
            char name[32];
            snprintf(name, sizeof(name), "%s.%u", r.name, id);
            struct device *found = bus_find_device_by_name(&isa_bus_type, nullptr, name);
            bool kept = false;
            for (int i = 0; r.kept[i] >= 0; i++)
                kept = kept || r.kept[i] == static_cast<int>(id);
            if (!!found != kept)
                ktest_fail(t, __FILE__, __LINE__, "%s is%s on the bus", name, found ? "" : " not");
            put_device(found);
        }
        if (ret == 0)
            isa_unregister_driver(&drv);
        // No driver directory is left either way.
        KT_EXPECT(t, driver_find(r.name, &isa_bus_type) == nullptr);
    }
}

} // namespace

KTEST_SUITE(devmodel, KTEST_CASE(rename_and_move), KTEST_CASE(online_and_offline), KTEST_CASE(containers), KTEST_CASE(cpu_devices),
            KTEST_CASE(cpu_files), KTEST_CASE(cpu_sysfs_files), KTEST_CASE(syscore_order), KTEST_CASE(attribute_containers),
            KTEST_CASE(components), KTEST_CASE(isa_bus));
