// Suite fb_backlight: the backlight class through its files in a private
// sysfs mount, its driver calls as the test backlight tbl records them,
// and its coupling to the blanking of test frame buffers.
#include <tovix/backlight.h>
#include <tovix/console.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/kobject.h>
#include <tovix/notifier.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../fs/sysfs_mount.h"
#include "tbl.h"
#include "tfb.h"

namespace {

// The change events of one backlight, seen through its class's uevent
// hook (the class has none of its own; a case installs it and takes it
// away again).
struct uevent_log {
    int count;
    char source[32];
};
uevent_log bl_events;

int record_uevent(struct device *, struct kobj_uevent_env *env)
{
    bl_events.count++;
    bl_events.source[0] = 0;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "SOURCE=", 7))
            strlcpy(bl_events.source, env->envp[i] + 7, sizeof(bl_events.source));
    return 0;
}

struct uevent_watch {
    struct class_ *cls;
    explicit uevent_watch(struct backlight_device *bd) : cls(bd->dev.class_)
    {
        bl_events = {};
        cls->dev_uevent = record_uevent;
    }
    ~uevent_watch() { cls->dev_uevent = nullptr; }
};

void path_of(char *buf, size_t len, const char *name, const char *file)
{
    snprintf(buf, len, "class/backlight/%s/%s", name, file);
}

ssize_t bl_read(sysfs_mount &m, const char *name, const char *file, char *buf, size_t len,
                umode_t *mode = nullptr)
{
    char path[96];
    path_of(path, sizeof(path), name, file);
    return m.read(path, buf, len, mode);
}

ssize_t bl_write(sysfs_mount &m, const char *name, const char *file, const char *text)
{
    char path[96];
    path_of(path, sizeof(path), name, file);
    return m.write(path, text);
}

// The class's own attribute of that name, to call after the files are gone.
struct device_attribute *class_attr(struct backlight_device *bd, const char *name)
{
    for (const struct attribute_group *const *g = bd->dev.class_->dev_groups; g && *g; g++)
        for (struct attribute **a = (*g)->attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, struct device_attribute, attr);
    return nullptr;
}

void files_read_their_values(ktest *t)
{
    sysfs_mount m;
    KT_EXPECT(t, m.mnt);
    if (!m.mnt)
        return;
    tbl_options o;
    o.name = "tbl_files";
    o.brightness = 40;
    o.max_brightness = 100;
    o.type = BACKLIGHT_PLATFORM;
    o.actual = 37;
    struct backlight_device *bd = tbl_create(&o);
    KT_EXPECT(t, !IS_ERR(bd));
    if (IS_ERR(bd))
        return;
    static const struct {
        const char *file;
        const char *text;
        umode_t mode;
    } files[] = {
        {"bl_power", "0\n", 0644},          {"brightness", "40\n", 0644}, {"actual_brightness", "37\n", 0444},
        {"max_brightness", "100\n", 0444}, {"type", "platform\n", 0444},
    };
    for (const auto &f : files) {
        char buf[32];
        umode_t mode = 0;
        ssize_t n = bl_read(m, o.name, f.file, buf, sizeof(buf), &mode);
        KT_EXPECT_EQ(t, n, (ssize_t)strlen(f.text));
        KT_EXPECT_STREQ(t, buf, f.text);
        KT_EXPECT_EQ(t, mode, f.mode);
    }
    // A second backlight of the same name is refused and leaves the first
    // as it was.
    struct backlight_device *dup = backlight_device_register(o.name, nullptr, nullptr, nullptr, nullptr);
    KT_EXPECT(t, IS_ERR(dup));
    if (!IS_ERR(dup))
        backlight_device_unregister(dup);
    char buf[32];
    KT_EXPECT_EQ(t, bl_read(m, o.name, "brightness", buf, sizeof(buf)), 3);
    KT_EXPECT(t, bd->ops != nullptr);
    tbl_destroy(bd);
    KT_EXPECT(t, !m.exists("class/backlight/tbl_files"));
}

// Each write of the table, in order, on one backlight (max 100, start 40).
void writes_get_their_results(ktest *t)
{
    sysfs_mount m;
    KT_EXPECT(t, m.mnt);
    if (!m.mnt)
        return;
    tbl_options o;
    o.name = "tbl_writes";
    o.brightness = 40;
    o.max_brightness = 100;
    struct backlight_device *bd = tbl_create(&o);
    KT_EXPECT(t, !IS_ERR(bd));
    if (IS_ERR(bd))
        return;
    tbl_state *st = tbl_state_of(bd);
    uevent_watch watch(bd);
    static const struct {
        const char *file;
        const char *text;
        ssize_t result;   // 0: the byte count
        int brightness;   // afterwards
        int power;
        unsigned updates; // driver calls caused
        int events;       // change events caused
    } steps[] = {
        {"brightness", "100", 0, 100, 0, 1, 1},       // the maximum itself
        {"brightness", "101", -EINVAL, 100, 0, 0, 1}, // refused, still announced
        {"brightness", "0x20\n", 0, 32, 0, 1, 1},     // base detection
        {"brightness", "010", 0, 8, 0, 1, 1},         // octal
        {"brightness", "abc", -EINVAL, 8, 0, 0, 0},   // not a number: no event
        {"brightness", "-1", -EINVAL, 8, 0, 0, 0},
        {"bl_power", "4", 0, 8, 4, 1, 0},
        {"bl_power", "4", 0, 8, 4, 0, 0},             // same value: the driver is not called
        {"bl_power", "0", 0, 8, 0, 1, 0},
        {"bl_power", "x", -EINVAL, 8, 0, 0, 0},
    };
    for (const auto &s : steps) {
        unsigned before = st->updates;
        int events = bl_events.count;
        ssize_t n = bl_write(m, o.name, s.file, s.text);
        ssize_t want = s.result ? s.result : (ssize_t)strlen(s.text);
        if (n != want)
            ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %zd, want %zd", s.file, s.text, n, want);
        KT_EXPECT_EQ(t, bd->props.brightness, s.brightness);
        KT_EXPECT_EQ(t, bd->props.power, s.power);
        KT_EXPECT_EQ(t, st->updates - before, s.updates);
        KT_EXPECT_EQ(t, bl_events.count - events, s.events);
        if (s.events)
            KT_EXPECT_STREQ(t, bl_events.source, "sysfs");
    }
    KT_EXPECT_EQ(t, st->last.brightness, 8);
    KT_EXPECT_EQ(t, st->unlocked_updates, 0u);
    tbl_destroy(bd);
}

void type_outside_the_range_registers_raw(ktest *t)
{
    sysfs_mount m;
    KT_EXPECT(t, m.mnt);
    if (!m.mnt)
        return;
    static const struct {
        int type;
        bool no_props;
        const char *text;
    } cases[] = {
        {0, false, "raw\n"}, {4, false, "raw\n"}, {7, false, "raw\n"}, {3, false, "firmware\n"}, {2, true, "raw\n"},
    };
    for (const auto &c : cases) {
        tbl_options o;
        o.name = "tbl_type";
        o.type = c.type;
        o.no_props = c.no_props;
        o.brightness = 5;
        o.max_brightness = 9;
        struct backlight_device *bd = tbl_create(&o);
        KT_EXPECT(t, !IS_ERR(bd));
        if (IS_ERR(bd))
            continue;
        char buf[32];
        bl_read(m, o.name, "type", buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, c.text);
        // Without properties everything but the type starts at 0.
        KT_EXPECT_EQ(t, bd->props.max_brightness, c.no_props ? 0 : 9);
        tbl_destroy(bd);
    }
}

// After unregistration the driver is out of reach: every access that needs
// it answers -ENXIO, with the device itself still alive through a reference.
void unregistered_backlight_answers_enxio(ktest *t)
{
    tbl_options o;
    o.name = "tbl_gone";
    o.max_brightness = 10;
    struct backlight_device *bd = backlight_device_register(o.name, nullptr, nullptr, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(bd));
    if (IS_ERR(bd))
        return;
    get_device(&bd->dev);
    backlight_device_unregister(bd);
    KT_EXPECT(t, bd->ops == nullptr);
    static const struct {
        const char *attr;
        const char *text; // null: read
    } cases[] = {
        {"actual_brightness", nullptr},
        {"brightness", "1"},
        {"bl_power", "1"},
    };
    for (const auto &c : cases) {
        struct device_attribute *a = class_attr(bd, c.attr);
        KT_EXPECT(t, a);
        if (!a)
            continue;
        char buf[64];
        ssize_t n = c.text ? a->store(&bd->dev, a, c.text, strlen(c.text)) : a->show(&bd->dev, a, buf);
        KT_EXPECT_EQ(t, n, -ENXIO);
    }
    put_device(&bd->dev);
    // The null device is ignored.
    backlight_device_unregister(nullptr);
}

// Without get_brightness, actual_brightness has nothing to report.
void actual_brightness_needs_the_driver(ktest *t)
{
    sysfs_mount m;
    KT_EXPECT(t, m.mnt);
    if (!m.mnt)
        return;
    tbl_options o;
    o.name = "tbl_noget";
    o.no_get_brightness = true;
    struct backlight_device *bd = tbl_create(&o);
    KT_EXPECT(t, !IS_ERR(bd));
    if (IS_ERR(bd))
        return;
    char buf[32];
    KT_EXPECT_EQ(t, bl_read(m, o.name, "actual_brightness", buf, sizeof(buf)), -ENXIO);
    tbl_destroy(bd);
}

struct chain_log {
    struct notifier_block nb;
    int registered, unregistered;
    void *last;
};
chain_log chain;

int chain_event(struct notifier_block *, unsigned long event, void *data)
{
    if (event == BACKLIGHT_REGISTERED)
        chain.registered++;
    else if (event == BACKLIGHT_UNREGISTERED)
        chain.unregistered++;
    chain.last = data;
    return 0;
}

// The arrival/departure chain, the registered-type query, the managed
// registration that goes with its device, and the forced update.
void arrival_departure_and_forced_update(ktest *t)
{
    chain = {};
    chain.nb.notifier_call = chain_event;
    KT_EXPECT_EQ(t, backlight_register_notifier(&chain.nb), 0);
    bool firmware_before = backlight_device_registered(BACKLIGHT_FIRMWARE);

    tbl_options o;
    o.name = "tbl_fw";
    o.type = BACKLIGHT_FIRMWARE;
    o.max_brightness = 50;
    o.brightness = 10;
    o.actual = 22;
    struct backlight_device *bd = tbl_create(&o);
    KT_EXPECT(t, !IS_ERR(bd));
    if (!IS_ERR(bd)) {
        KT_EXPECT_EQ(t, chain.registered, 1);
        KT_EXPECT(t, chain.last == bd);
        KT_EXPECT(t, backlight_device_registered(BACKLIGHT_FIRMWARE));
        {
            uevent_watch watch(bd);
            backlight_force_update(bd, BACKLIGHT_UPDATE_HOTKEY);
            KT_EXPECT_EQ(t, bd->props.brightness, 22);
            KT_EXPECT_EQ(t, bl_events.count, 1);
            KT_EXPECT_STREQ(t, bl_events.source, "hotkey");
            backlight_force_update(bd, static_cast<enum backlight_update_reason>(5));
            KT_EXPECT_STREQ(t, bl_events.source, "unknown");
        }
        tbl_destroy(bd);
        KT_EXPECT_EQ(t, chain.unregistered, 1);
        KT_EXPECT(t, chain.last == bd);
    }
    KT_EXPECT_EQ(t, backlight_device_registered(BACKLIGHT_FIRMWARE), firmware_before);

    // Managed: unregistered when the owning device goes.
    struct device *root = root_device_register("tbl_owner");
    KT_EXPECT(t, !IS_ERR(root));
    if (!IS_ERR(root)) {
        tbl_options d;
        d.name = "tbl_devm";
        // Owned by root but not its child: a child would keep root alive.
        d.devm_owner = root;
        d.type = BACKLIGHT_FIRMWARE;
        struct backlight_device *dbd = tbl_create(&d);
        KT_EXPECT(t, !IS_ERR(dbd));
        if (!IS_ERR(dbd)) {
            KT_EXPECT_EQ(t, chain.registered, 2);
            void *drv = bl_get_data(dbd);
            root_device_unregister(root);
            KT_EXPECT_EQ(t, chain.unregistered, 2);
            KT_EXPECT_EQ(t, backlight_device_registered(BACKLIGHT_FIRMWARE), firmware_before);
            kfree(drv); // tbl's state: the device went without tbl_destroy
        } else {
            root_device_unregister(root);
        }
    }
    KT_EXPECT_EQ(t, backlight_unregister_notifier(&chain.nb), 0);
}

// Suspend, freeze and power-off mark the backlight suspended, resume, thaw
// and restore clear it; only a driver that asked is told.
void suspend_and_resume_tell_drivers_that_ask(ktest *t)
{
    tbl_options asks;
    asks.name = "tbl_pm";
    asks.options = BL_OPT_SUSPENDRESUME;
    tbl_options quiet;
    quiet.name = "tbl_pm_quiet";
    struct backlight_device *a = tbl_create(&asks);
    struct backlight_device *q = tbl_create(&quiet);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(q));
    if (!IS_ERR(a) && !IS_ERR(q)) {
        const struct dev_pm_ops *pm = a->dev.class_->pm;
        KT_EXPECT(t, pm);
        if (pm) {
            static const struct {
                int (*const dev_pm_ops::*op)(struct device *);
                bool suspended;
            } steps[] = {
                {&dev_pm_ops::suspend, true}, {&dev_pm_ops::resume, false}, {&dev_pm_ops::freeze, true},
                {&dev_pm_ops::thaw, false},   {&dev_pm_ops::poweroff, true}, {&dev_pm_ops::restore, false},
            };
            for (const auto &s : steps) {
                auto fn = pm->*(s.op);
                KT_EXPECT(t, fn);
                if (!fn)
                    continue;
                unsigned ua = tbl_state_of(a)->updates, uq = tbl_state_of(q)->updates;
                KT_EXPECT_EQ(t, fn(&a->dev), 0);
                KT_EXPECT_EQ(t, fn(&q->dev), 0);
                KT_EXPECT_EQ(t, tbl_state_of(a)->updates - ua, 1u);
                KT_EXPECT_EQ(t, tbl_state_of(q)->updates - uq, 0u);
                KT_EXPECT_EQ(t, !!(tbl_state_of(a)->last.state & BL_STATE_SUSPENDED), s.suspended);
                KT_EXPECT_EQ(t, q->props.state & BL_STATE_SUSPENDED, 0u);
            }
            KT_EXPECT_EQ(t, tbl_state_of(a)->unlocked_updates, 0u);
        }
    }
    if (!IS_ERR(a))
        tbl_destroy(a);
    if (!IS_ERR(q))
        tbl_destroy(q);
}

int blank_under_console_lock(struct fb_info *info, int level)
{
    console_lock();
    int ret = fb_blank(info, level);
    console_unlock();
    return ret;
}

// One backlight belonging to frame buffers A and B (not C): it goes off
// only when both are blanked and on again at the first unblank; repeats,
// C's events and a blank the driver refused change nothing.
void follows_the_blanking_of_its_frame_buffers(ktest *t)
{
    tfb_options fo;
    fo.xres = 64;
    fo.yres = 32;
    fo.bits_per_pixel = 16;
    struct fb_info *fb[3];
    for (auto &f : fb)
        f = tfb_create(&fo);
    bool ok = true;
    for (auto *f : fb) {
        KT_EXPECT(t, !IS_ERR(f));
        ok = ok && !IS_ERR(f);
    }
    struct backlight_device *bd = nullptr;
    if (ok) {
        tbl_options o;
        o.name = "tbl_fbs";
        o.max_brightness = 10;
        o.fbs[0] = fb[0];
        o.fbs[1] = fb[1];
        bd = tbl_create(&o);
        KT_EXPECT(t, !IS_ERR(bd));
        if (IS_ERR(bd)) {
            bd = nullptr;
            ok = false;
        }
    }
    if (ok) {
        tbl_state *st = tbl_state_of(bd);
        enum { A, B, C };
        static const struct {
            int fb;
            int level;
            int driver_result; // what the frame buffer's fb_blank answers
            bool conblank;     // sent as the console's blank event instead
            unsigned updates;  // backlight driver calls caused
            bool off;          // BL_STATE_FBBLANK afterwards
            int fb_blank;      // props.fb_blank afterwards
            int use_count;
        } steps[] = {
            {A, 0, 0, false, 1, false, 0, 1},   // first unblank switches on
            {B, 0, 0, false, 0, false, 0, 2},
            {A, 0, 0, false, 0, false, 0, 2},   // repeated unblank: nothing
            {C, 4, 0, false, 0, false, 0, 2},   // not its frame buffer
            {A, 1, 0, false, 0, false, 0, 1},   // B still on
            {A, 3, 0, false, 0, false, 0, 1},   // repeated blank: nothing
            {B, 7, -EIO, false, 0, false, 0, 1}, // the driver refused: no event
            {B, 2, 0, true, 1, true, 2, 0},     // console blank of the last: off, its level
            {C, 0, 0, false, 0, true, 2, 0},
            {B, 0, 0, false, 1, false, 0, 1},   // either unblank switches on
            {A, 0, 0, false, 0, false, 0, 2},
            {A, 1, 0, false, 0, false, 0, 1},
            {B, 9, 0, false, 1, true, 4, 0},    // level above 4 counts as 4
        };
        int i = 0;
        for (const auto &s : steps) {
            unsigned before = st->updates;
            if (s.conblank) {
                int level = s.level;
                struct fb_event ev = {fb[s.fb], &level};
                console_lock();
                fb_notifier_call_chain(FB_EV_CONBLANK, &ev);
                console_unlock();
            } else {
                tfb_set_blank_result(fb[s.fb], s.driver_result);
                KT_EXPECT_EQ(t, blank_under_console_lock(fb[s.fb], s.level), s.driver_result);
                tfb_set_blank_result(fb[s.fb], 0);
            }
            if (st->updates - before != s.updates || bd->use_count != s.use_count)
                ktest_fail(t, __FILE__, __LINE__, "step %d: %u updates, use_count %d", i, st->updates - before,
                           bd->use_count);
            KT_EXPECT_EQ(t, !!(bd->props.state & BL_STATE_FBBLANK), s.off);
            KT_EXPECT_EQ(t, bd->props.fb_blank, s.fb_blank);
            if (s.updates)
                KT_EXPECT_EQ(t, st->last.fb_blank, s.fb_blank);
            i++;
        }
        KT_EXPECT_EQ(t, st->unlocked_updates, 0u);
    }
    if (bd)
        tbl_destroy(bd);
    for (auto *f : fb)
        if (!IS_ERR(f)) {
            blank_under_console_lock(f, 0);
            KT_EXPECT_EQ(t, tfb_destroy(f), 0);
        }
}

} // namespace

KTEST_SUITE(fb_backlight, KTEST_CASE(files_read_their_values), KTEST_CASE(writes_get_their_results),
            KTEST_CASE(type_outside_the_range_registers_raw), KTEST_CASE(unregistered_backlight_answers_enxio),
            KTEST_CASE(actual_brightness_needs_the_driver), KTEST_CASE(arrival_departure_and_forced_update),
            KTEST_CASE(suspend_and_resume_tell_drivers_that_ask),
            KTEST_CASE(follows_the_blanking_of_its_frame_buffers));
