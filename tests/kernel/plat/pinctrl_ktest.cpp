// Pin control in the kernel: which controllers registration refuses (and
// that a refused one leaves no pin behind), which map tables it refuses,
// the errors of building a handle (a missing controller defers, one naming
// the device itself fails, and the first failing entry decides even when
// later entries would succeed), states with and without dummies, GPIO
// ranges, the map-building helpers, and, over the test module's
// controller and consumer, a probe deferred until its controller appears
// and then seeing its "default" state, with the debugfs files' texts.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/klist.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pinctrl/consumer.h>
#include <tovix/pinctrl/devinfo.h>
#include <tovix/pinctrl/machine.h>
#include <tovix/pinctrl/pinctrl.h>
#include <tovix/platform_device.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "../../../drivers/pinctrl/core.h"
#include "../../../drivers/base/base.h"
#include "../capture.h"
#include "../fs/path_ops.h"
#include <uapi/tovix/fcntl.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- a controller of the suite's own

constexpr unsigned grp_a_pins[] = {1, 2};

int groups_count(struct pinctrl_dev *) { return 1; }
const char *group_name(struct pinctrl_dev *, unsigned) { return "grp_a"; }
int group_pins(struct pinctrl_dev *, unsigned, const unsigned **pins, unsigned *n)
{
    *pins = grp_a_pins;
    *n = 2;
    return 0;
}
int to_map(struct pinctrl_dev *, struct device_node *, struct pinctrl_map **, unsigned *) { return -EINVAL; }
void free_map(struct pinctrl_dev *, struct pinctrl_map *, unsigned) {}

void dbg_show(struct pinctrl_dev *, struct seq_file *s, unsigned offset) { seq_printf(s, "dbg%u", offset); }

const struct pinctrl_ops good_ops = {groups_count, group_name, group_pins, dbg_show, nullptr, nullptr};
const struct pinctrl_ops no_name_ops = {groups_count, nullptr, group_pins, nullptr, nullptr, nullptr};
const struct pinctrl_ops half_dt_ops = {groups_count, group_name, group_pins, nullptr, to_map, nullptr};
const struct pinctrl_ops full_dt_ops = {groups_count, group_name, group_pins, nullptr, to_map, free_map};

constexpr struct pinctrl_pin_desc good_pins[] = {{0, "p0", nullptr}, {1, "p1", nullptr}, {2, nullptr, nullptr},
                                                 {7, "p7", nullptr}};
constexpr struct pinctrl_pin_desc dup_pins[] = {{0, "p0", nullptr}, {1, "p1", nullptr}, {1, "again", nullptr}};

const char *const CTL = "plat-pinctrl-ctl";
const char *const CONS = "plat-pinctrl-c";

struct platform_device *make_dev(ktest *t, const char *name)
{
    struct platform_device *pdev = platform_device_register_simple(name, -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        ktest_fail(t, __FILE__, __LINE__, "registering %s: %ld", name, PTR_ERR(pdev));
        return nullptr;
    }
    return pdev;
}

bool has_handle(struct device *dev)
{
    mutex_guard g(pinctrl_list_mutex);
    struct pinctrl *p;
    list_for_each_entry(p, &pinctrl_list, node)
    {
        if (p->dev == dev)
            return true;
    }
    return false;
}

size_t count_states(struct pinctrl *p)
{
    size_t n = 0;
    struct pinctrl_state *s;
    list_for_each_entry(s, &p->states, node) n++;
    return n;
}

size_t count_settings(struct pinctrl_state *st)
{
    size_t n = 0;
    struct pinctrl_setting *s;
    list_for_each_entry(s, &st->settings, node) n++;
    return n;
}

bool starts_with(const char *s, const char *head) { return !strncmp(s, head, strlen(head)); }

// A debugfs file's text, built by its show function into a buffer.
class shown {
public:
    shown(int (*show)(struct seq_file *, void *), void *data)
    {
        buf_ = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL_CTX));
        if (!buf_)
            return;
        seq_file seq = {};
        seq.buf = buf_;
        seq.size = SIZE - 1;
        seq.private_data = data;
        ret_ = show(&seq, nullptr);
        buf_[seq.count < SIZE ? seq.count : SIZE - 1] = 0;
    }
    ~shown() { kfree(buf_); }
    const char *text() const { return buf_ ? buf_ : ""; }
    int ret() const { return ret_; }

private:
    static constexpr size_t SIZE = 8192;
    char *buf_ = nullptr;
    int ret_ = -ENOMEM;
};

// The files as a reader sees them: through a mount of debugfs, opened
// and read to the end.
class debugfs_reader {
public:
    debugfs_reader()
    {
        struct file_system_type *type = get_fs_type("debugfs");
        if (!type)
            return;
        struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
        put_filesystem(type);
        if (!IS_ERR(mnt))
            mnt_ = mnt;
    }
    ~debugfs_reader()
    {
        if (mnt_)
            kern_unmount(mnt_);
    }
    debugfs_reader(const debugfs_reader &) = delete;
    debugfs_reader &operator=(const debugfs_reader &) = delete;

    // The text of dir/name (NUL-terminated) and its mode, or an error.
    long read(struct dentry *dir, const char *name, char *buf, size_t size, umode_t *mode)
    {
        if (!mnt_ || !dir)
            return -ENODEV;
        mutex_lock(&dir->d_inode->i_mutex);
        struct dentry *d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
        mutex_unlock(&dir->d_inode->i_mutex);
        if (IS_ERR(d))
            return PTR_ERR(d);
        if (!d->d_inode) {
            dput(d);
            return -ENOENT;
        }
        *mode = d->d_inode->i_mode;
        struct path path = {mnt_, d};
        struct file *f = dentry_open(&path, O_RDONLY, current_cred());
        dput(d);
        if (IS_ERR(f))
            return PTR_ERR(f);
        long total = 0;
        {
            path_ops::kernel_ds_scope ds;
            loff_t pos = 0;
            for (;;) {
                ssize_t n = vfs_read(f, buf + total, size - 1 - total, &pos);
                if (n <= 0) {
                    if (n < 0)
                        total = n;
                    break;
                }
                total += n;
            }
        }
        if (total >= 0)
            buf[total] = 0;
        fput(f);
        return total;
    }

private:
    struct vfsmount *mnt_ = nullptr;
};

// Each file, read as a file, says exactly what its show function builds.
void files_match_shown(ktest *t, struct pinctrl_dev *pctldev)
{
    struct dentry *own = pctldev->device_root;
    KT_EXPECT(t, own != nullptr);
    if (!own)
        return;
    struct fmt {
        struct dentry *dir;
        const char *name;
        int (*show)(struct seq_file *, void *);
        void *data;
    };
    const fmt files[] = {
        {own->d_parent, "pinctrl-devices", pinctrl_devices_show, nullptr},
        {own->d_parent, "pinctrl-maps", pinctrl_maps_show, nullptr},
        {own->d_parent, "pinctrl-handles", pinctrl_show, nullptr},
        {own, "pins", pinctrl_pins_show, pctldev},
        {own, "pingroups", pinctrl_groups_show, pctldev},
        {own, "gpio-ranges", pinctrl_gpioranges_show, pctldev},
    };
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(own->d_name.name), "pinctrl-test");
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(own->d_parent->d_name.name), "pinctrl");
    constexpr size_t SIZE = 8192;
    char *buf = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL_CTX));
    if (!buf)
        return;
    debugfs_reader reader;
    for (const fmt &f : files) {
        umode_t mode = 0;
        long n = reader.read(f.dir, f.name, buf, SIZE, &mode);
        if (n < 0) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", f.name, n);
            continue;
        }
        if ((mode & 0777) != 0444)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", f.name, mode & 0777);
        shown want(f.show, f.data);
        if (strcmp(buf, want.text()))
            ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", not \"%s\"", f.name, buf, want.text());
    }
    kfree(buf);
}

void controller_registration(ktest *t)
{
    struct platform_device *pdev = make_dev(t, CTL);
    if (!pdev)
        return;
    struct row {
        const char *what;
        const char *name;
        const struct pinctrl_ops *ops;
        const struct pinctrl_pin_desc *pins;
        unsigned npins;
        bool ok;
    };
    const row rows[] = {
        {"duplicate pin number", "dup", &good_ops, dup_pins, 3, false},
        {"no name", nullptr, &good_ops, good_pins, 4, false},
        {"no operations", "noops", nullptr, good_pins, 4, false},
        {"no group names", "nonames", &no_name_ops, good_pins, 4, false},
        {"map parser without its free", "halfdt", &half_dt_ops, good_pins, 4, false},
        {"map parser with its free", "fulldt", &full_dt_ops, good_pins, 4, true},
        {"plain", "good", &good_ops, good_pins, 4, true},
    };
    for (const row &r : rows) {
        struct pinctrl_desc desc = {r.name, r.pins, r.npins, r.ops, nullptr, nullptr, nullptr};
        struct pinctrl_dev *pctldev = pinctrl_register(&desc, &pdev->dev, nullptr);
        if ((pctldev != nullptr) != r.ok)
            ktest_fail(t, __FILE__, __LINE__, "%s: registered %d", r.what, pctldev != nullptr);
        // A refused controller is nowhere to be found.
        struct pinctrl_dev *found = get_pinctrl_dev_from_devname(CTL);
        if (found != pctldev)
            ktest_fail(t, __FILE__, __LINE__, "%s: lookup finds %p, not %p", r.what, found, pctldev);
        if (pctldev)
            pinctrl_unregister(pctldev);
    }

    // After a refusal for a duplicate, every number is free again: the
    // same controller with distinct numbers registers whole.
    struct pinctrl_desc dup = {"dup", dup_pins, 3, &good_ops, nullptr, nullptr, nullptr};
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pinctrl_register(&dup, &pdev->dev, nullptr) == nullptr);
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "pinctrl core: pin 1 already registered on dup\n") != nullptr);
        KT_EXPECT(t, strstr(log, "error during pin registration") != nullptr);
    }

    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &pdev->dev, nullptr);
    KT_EXPECT(t, pctldev != nullptr);
    if (pctldev) {
        KT_EXPECT_STREQ(t, pinctrl_dev_get_name(pctldev), "good");
        KT_EXPECT_STREQ(t, pinctrl_dev_get_devname(pctldev), CTL);
        KT_EXPECT_STREQ(t, pin_get_name(pctldev, 2), "PIN2"); // generated
        KT_EXPECT(t, pin_get_name(pctldev, 3) == nullptr);
        KT_EXPECT_EQ(t, pin_get_from_name(pctldev, "p7"), 7);
        KT_EXPECT_EQ(t, pin_get_from_name(pctldev, "p9"), -EINVAL);
        KT_EXPECT(t, pin_is_valid(pctldev, 7));
        KT_EXPECT(t, !pin_is_valid(pctldev, 3));
        KT_EXPECT(t, !pin_is_valid(pctldev, -1));
        KT_EXPECT_EQ(t, pinctrl_get_group_selector(pctldev, "grp_a"), 0);
        KT_EXPECT_EQ(t, pinctrl_get_group_selector(pctldev, "grp_b"), -EINVAL);
        const unsigned *pins = nullptr;
        unsigned n = 0;
        KT_EXPECT_EQ(t, pinctrl_get_group_pins(pctldev, "grp_a", &pins, &n), 0);
        KT_EXPECT_EQ(t, n, 2);
        {
            shown pins_file(pinctrl_pins_show, pctldev);
            KT_EXPECT_STREQ(t, pins_file.text(),
                            "registered pins: 4\npin 0 (p0) dbg0\npin 1 (p1) dbg1\npin 2 (PIN2) dbg2\n"
                            "pin 7 (p7) dbg7\n");
            shown groups_file(pinctrl_groups_show, pctldev);
            KT_EXPECT_STREQ(t, groups_file.text(), "registered pin groups:\ngroup: grp_a\npin 1 (p1)\npin 2 (PIN2)\n\n");
        }
        // No maps for the controller: no hog states, and forcing them is
        // a no-op.
        KT_EXPECT(t, IS_ERR(pctldev->hog_default));
        KT_EXPECT_EQ(t, pinctrl_force_default(pctldev), 0);
        KT_EXPECT_EQ(t, pinctrl_force_sleep(pctldev), 0);
        pinctrl_unregister(pctldev);
    }
    KT_EXPECT(t, get_pinctrl_dev_from_devname(CTL) == nullptr);
    KT_EXPECT(t, !has_handle(&pdev->dev));
    platform_device_unregister(pdev);
}

void map_validation(ktest *t)
{
    struct row {
        const char *what;
        struct pinctrl_map map;
        int want;
        const char *msg; // part of the error line
    };
    const row rows[] = {
        {"no device", {nullptr, "default", PIN_MAP_TYPE_MUX_GROUP, "c", {}}, -EINVAL, "no device given"},
        {"no state name", {"d", nullptr, PIN_MAP_TYPE_MUX_GROUP, "c", {}}, -EINVAL, "no map name given"},
        {"no controller", {"d", "default", PIN_MAP_TYPE_CONFIGS_PIN, nullptr, {}}, -EINVAL,
         "no pin control device given"},
        {"type 0", {"d", "default", PIN_MAP_TYPE_INVALID, "c", {}}, -EINVAL, "invalid type given"},
        {"type 5", {"d", "default", static_cast<enum pinctrl_map_type>(5), "c", {}}, -EINVAL,
         "invalid type given"},
        {"dummy without controller", {"d", "default", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}}, 0, nullptr},
        {"configs group", {"d", "default", PIN_MAP_TYPE_CONFIGS_GROUP, "c", {}}, 0, nullptr},
    };
    for (const row &r : rows) {
        // A bad entry anywhere refuses the whole table.
        struct pinctrl_map table[2] = {{"d", "ok", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}}, r.map};
        ktest_util::capture cap;
        int got = pinctrl_register_map(table, 2, false, false);
        const char *log = cap.finish();
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.what, got, r.want);
        if (r.msg && !strstr(log, r.msg))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in \"%s\"", r.what, r.msg, log);
        if (got == 0)
            pinctrl_unregister_map(table);
    }
    // An empty table is accepted.
    struct pinctrl_map none[1] = {};
    KT_EXPECT_EQ(t, pinctrl_register_map(none, 0, false, false), 0);
    pinctrl_unregister_map(none);
}

// Map tables for the suite's consumer, each built into a handle.
void handle_errors(ktest *t)
{
    struct platform_device *ctl = make_dev(t, CTL);
    struct platform_device *cons = make_dev(t, CONS);
    if (!ctl || !cons)
        return;
    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &ctl->dev, nullptr);
    KT_EXPECT(t, pctldev != nullptr);

    const struct pinctrl_map valid = {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, CTL, {}};
    const struct pinctrl_map absent = {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, "plat-pinctrl-none", {}};
    const struct pinctrl_map itself = {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, CONS, {}};
    const struct pinctrl_map dummy = {CONS, "idle", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}};
    const struct pinctrl_map other_dev = {"plat-pinctrl-other", "default", PIN_MAP_TYPE_MUX_GROUP, "x", {}};
    struct row {
        const char *what;
        struct pinctrl_map maps[3];
        unsigned n;
        int want;
    };
    const row rows[] = {
        {"controller not there yet", {absent}, 1, -EPROBE_DEFER},
        {"the device as its own controller", {itself}, 1, -ENODEV},
        // The first failure ends the walk: a later good entry must not
        // turn a handle missing a setting into a success.
        {"own controller, then a good entry", {itself, valid}, 2, -ENODEV},
        {"own controller, then a dummy", {itself, dummy}, 2, -ENODEV},
        {"missing controller, then a good entry", {absent, valid}, 2, -EPROBE_DEFER},
        {"good entry, then own controller", {valid, itself}, 2, -ENODEV},
        {"another device's bad entry is not ours", {other_dev, valid, dummy}, 3, 0},
    };
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, pinctrl_register_map(r.maps, r.n, false, false), 0);
        struct pinctrl *p = pinctrl_get(&cons->dev);
        long got = IS_ERR(p) ? PTR_ERR(p) : 0;
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, want %d", r.what, got, r.want);
        if (IS_ERR(p) && has_handle(&cons->dev))
            ktest_fail(t, __FILE__, __LINE__, "%s: a failed handle stays listed", r.what);
        if (!IS_ERR(p)) {
            KT_EXPECT_EQ(t, count_states(p), 2);
            pinctrl_put(p);
        }
        pinctrl_unregister_map(r.maps);
    }

    // One handle per device, counted.
    KT_EXPECT_EQ(t, pinctrl_register_map(&valid, 1, false, false), 0);
    struct pinctrl *a = pinctrl_get(&cons->dev);
    struct pinctrl *b = pinctrl_get(&cons->dev);
    KT_EXPECT(t, !IS_ERR(a) && a == b);
    if (!IS_ERR(a)) {
        KT_EXPECT_EQ(t, a->users, 2);
        pinctrl_put(b);
        KT_EXPECT(t, has_handle(&cons->dev));
        pinctrl_put(a);
    }
    KT_EXPECT(t, !has_handle(&cons->dev));
    pinctrl_unregister_map(&valid);

    pinctrl_unregister(pctldev);
    platform_device_unregister(cons);
    platform_device_unregister(ctl);
}

void states_and_dummies(ktest *t)
{
    struct platform_device *ctl = make_dev(t, CTL);
    struct platform_device *cons = make_dev(t, CONS);
    if (!ctl || !cons)
        return;
    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &ctl->dev, nullptr);
    struct pinctrl_map maps[3] = {
        {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, CTL, {}},
        {CONS, "default", PIN_MAP_TYPE_CONFIGS_PIN, CTL, {}},
        {CONS, "sleep", PIN_MAP_TYPE_CONFIGS_GROUP, CTL, {}},
    };
    KT_EXPECT_EQ(t, pinctrl_register_map(maps, 3, false, false), 0);
    struct pinctrl *p = pinctrl_get(&cons->dev);
    KT_EXPECT(t, !IS_ERR(p));
    if (IS_ERR(p))
        goto out;
    {
        struct pinctrl_state *def = pinctrl_lookup_state(p, "default");
        struct pinctrl_state *sleep = pinctrl_lookup_state(p, "sleep");
        KT_EXPECT(t, !IS_ERR(def) && !IS_ERR(sleep));
        if (IS_ERR(def) || IS_ERR(sleep))
            goto put;
        KT_EXPECT_EQ(t, count_settings(def), 2);
        KT_EXPECT_EQ(t, count_settings(sleep), 1);
        KT_EXPECT(t, p->state == nullptr);
        // Names compare exactly.
        KT_EXPECT_EQ(t, PTR_ERR(pinctrl_lookup_state(p, "Default")), -ENODEV);
        KT_EXPECT_EQ(t, PTR_ERR(pinctrl_lookup_state(p, "defaul")), -ENODEV);

        KT_EXPECT_EQ(t, pinctrl_select_state(p, def), 0);
        KT_EXPECT(t, p->state == def);
        KT_EXPECT_EQ(t, pinctrl_select_state(p, def), 0);
        KT_EXPECT_EQ(t, pinctrl_select_state(p, sleep), 0);
        KT_EXPECT(t, p->state == sleep);

        // With dummies, a state nobody mapped is an empty one that
        // selects; without, it is -ENODEV (as above).
        bool was = pinctrl_dummy_state;
        pinctrl_provide_dummies();
        struct pinctrl_state *dummy = pinctrl_lookup_state(p, "nowhere");
        KT_EXPECT(t, !IS_ERR(dummy));
        if (!IS_ERR(dummy)) {
            KT_EXPECT_STREQ(t, dummy->name, "nowhere");
            KT_EXPECT_EQ(t, count_settings(dummy), 0);
            KT_EXPECT(t, pinctrl_lookup_state(p, "nowhere") == dummy);
            KT_EXPECT_EQ(t, pinctrl_select_state(p, dummy), 0);
            KT_EXPECT(t, p->state == dummy);
        }
        pinctrl_dummy_state = was;

        // A device the core bound no pins for selects nothing and succeeds.
        KT_EXPECT(t, cons->dev.pins == nullptr);
        KT_EXPECT_EQ(t, pinctrl_pm_select_default_state(&cons->dev), 0);
        KT_EXPECT_EQ(t, pinctrl_pm_select_sleep_state(&cons->dev), 0);
        KT_EXPECT_EQ(t, pinctrl_pm_select_idle_state(&cons->dev), 0);
    }
put:
    pinctrl_put(p);
out:
    pinctrl_unregister_map(maps);
    pinctrl_unregister(pctldev);
    platform_device_unregister(cons);
    platform_device_unregister(ctl);
}

// The managed handle goes with the device's resources or at once by
// hand; a managed put of a handle the device does not hold as a resource
// only warns.
void managed_handles(ktest *t)
{
    struct platform_device *ctl = make_dev(t, CTL);
    struct platform_device *cons = make_dev(t, CONS);
    if (!ctl || !cons)
        return;
    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &ctl->dev, nullptr);
    const struct pinctrl_map valid = {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, CTL, {}};
    KT_EXPECT_EQ(t, pinctrl_register_map(&valid, 1, false, false), 0);

    struct pinctrl *p = devm_pinctrl_get(&cons->dev);
    KT_EXPECT(t, !IS_ERR(p));
    KT_EXPECT(t, !list_empty(&cons->dev.devres_head));
    devm_pinctrl_put(p);
    KT_EXPECT(t, !has_handle(&cons->dev));
    KT_EXPECT(t, list_empty(&cons->dev.devres_head));

    struct pinctrl *plain = pinctrl_get(&cons->dev);
    KT_EXPECT(t, !IS_ERR(plain));
    if (!IS_ERR(plain)) {
        {
            ktest_util::capture cap;
            devm_pinctrl_put(plain);
            KT_EXPECT(t, strstr(cap.finish(), "WARNING") != nullptr);
        }
        KT_EXPECT(t, has_handle(&cons->dev));
        pinctrl_put(plain);
    }
    KT_EXPECT(t, !has_handle(&cons->dev));

    // A failed managed get leaves no record.
    pinctrl_unregister_map(&valid);
    const struct pinctrl_map absent = {CONS, "default", PIN_MAP_TYPE_MUX_GROUP, "plat-pinctrl-none", {}};
    KT_EXPECT_EQ(t, pinctrl_register_map(&absent, 1, false, false), 0);
    KT_EXPECT_EQ(t, PTR_ERR(devm_pinctrl_get(&cons->dev)), -EPROBE_DEFER);
    KT_EXPECT(t, list_empty(&cons->dev.devres_head));
    pinctrl_unregister_map(&absent);

    pinctrl_unregister(pctldev);
    platform_device_unregister(cons);
    platform_device_unregister(ctl);
}

void gpio_ranges(ktest *t)
{
    struct platform_device *ctl = make_dev(t, CTL);
    if (!ctl)
        return;
    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &ctl->dev, nullptr);
    KT_EXPECT(t, pctldev != nullptr);
    if (!pctldev) {
        platform_device_unregister(ctl);
        return;
    }
    static const unsigned listed[] = {5, 7, 9};
    struct pinctrl_gpio_range ranges[3] = {};
    ranges[0] = {{}, "chipA", 0, 200, 0, nullptr, 4, nullptr};
    ranges[1] = {{}, "chipB", 1, 210, 0, listed, 3, nullptr};
    ranges[2] = {{}, "chipC", 2, 220, 0, listed, 1, nullptr};
    pinctrl_add_gpio_ranges(pctldev, ranges, 3);

    struct prow {
        unsigned pin;
        int range; // -1: none
    };
    constexpr prow prows[] = {{0, 0}, {3, 0}, {4, -1}, {5, 1}, {6, -1}, {7, 1}, {9, 1}, {10, -1}};
    for (const prow &r : prows) {
        struct pinctrl_gpio_range *got = pinctrl_find_gpio_range_from_pin(pctldev, r.pin);
        struct pinctrl_gpio_range *want = r.range < 0 ? nullptr : &ranges[r.range];
        if (got != want)
            ktest_fail(t, __FILE__, __LINE__, "pin %u: range %p, want %p", r.pin, got, want);
    }

    struct grow {
        unsigned gpio;
        int want;
    };
    constexpr grow grows[] = {{199, -EPROBE_DEFER}, {200, 0}, {203, 0}, {204, -EPROBE_DEFER}, {212, 0},
                              {220, 0},             {221, -EPROBE_DEFER}};
    for (const grow &r : grows) {
        int in = pinctrl_gpio_direction_input(r.gpio);
        int out = pinctrl_gpio_direction_output(r.gpio);
        if (in != r.want || out != r.want)
            ktest_fail(t, __FILE__, __LINE__, "gpio %u: %d/%d, want %d", r.gpio, in, out, r.want);
    }
    KT_EXPECT_EQ(t, pinctrl_request_gpio(201), 0);
    pinctrl_free_gpio(201);
    // A number of a chip no controller covers.
    KT_EXPECT_EQ(t, pinctrl_request_gpio(250), -EPROBE_DEFER);

    {
        shown s(pinctrl_gpioranges_show, pctldev);
        KT_EXPECT_EQ(t, s.ret(), 0);
        KT_EXPECT_STREQ(t, s.text(),
                        "GPIO ranges handled:\n"
                        "0: chipA GPIOS [200 - 203] PINS [0 - 3]\n"
                        "1: chipB GPIOS [210 - 212] PINS {5, 7, 9}\n"
                        "2: chipC GPIOS [220 - 220] PINS {5}\n");
    }

    struct pinctrl_gpio_range late = {{}, "late", 3, 230, 0, nullptr, 2, nullptr};
    KT_EXPECT(t, pinctrl_find_and_add_gpio_range(CTL, &late) == pctldev);
    KT_EXPECT_EQ(t, PTR_ERR(pinctrl_find_and_add_gpio_range("plat-pinctrl-none", &late)), -EPROBE_DEFER);
    KT_EXPECT_EQ(t, pinctrl_gpio_direction_input(231), 0);
    pinctrl_remove_gpio_range(pctldev, &late);
    KT_EXPECT_EQ(t, pinctrl_gpio_direction_input(231), -EPROBE_DEFER);
    pinctrl_remove_gpio_range(pctldev, &ranges[1]);
    KT_EXPECT(t, pinctrl_find_gpio_range_from_pin(pctldev, 7) == nullptr);

    // Unregistering lets go of the remaining ranges (they are the caller's).
    pinctrl_unregister(pctldev);
    KT_EXPECT_EQ(t, pinctrl_gpio_direction_input(200), -EPROBE_DEFER);
    platform_device_unregister(ctl);
}

void map_utils(ktest *t)
{
    struct platform_device *ctl = make_dev(t, CTL);
    if (!ctl)
        return;
    struct pinctrl_desc good = {"good", good_pins, 4, &good_ops, nullptr, nullptr, nullptr};
    struct pinctrl_dev *pctldev = pinctrl_register(&good, &ctl->dev, nullptr);
    if (!pctldev) {
        ktest_fail(t, __FILE__, __LINE__, "no controller");
        platform_device_unregister(ctl);
        return;
    }
    struct pinctrl_map *map = nullptr;
    unsigned reserved = 0, num = 0;
    KT_EXPECT_EQ(t, pinctrl_utils_reserve_map(pctldev, &map, &reserved, &num, 2), 0);
    KT_EXPECT_EQ(t, reserved, 2);
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(pctldev, &map, &reserved, &num, "grp_a", "fn"), 0);
    // Growing keeps the entries and zero-fills the new room.
    KT_EXPECT_EQ(t, pinctrl_utils_reserve_map(pctldev, &map, &reserved, &num, 3), 0);
    KT_EXPECT_EQ(t, reserved, 4);
    KT_EXPECT_EQ(t, pinctrl_utils_reserve_map(pctldev, &map, &reserved, &num, 1), 0);
    KT_EXPECT_EQ(t, reserved, 4);
    if (map) {
        KT_EXPECT_EQ(t, map[0].type, PIN_MAP_TYPE_MUX_GROUP);
        KT_EXPECT_STREQ(t, map[0].data.mux.function, "fn");
        KT_EXPECT_EQ(t, map[3].type, PIN_MAP_TYPE_INVALID);
        KT_EXPECT(t, map[3].data.mux.group == nullptr);
    }

    unsigned long *configs = nullptr;
    unsigned nconfigs = 0;
    KT_EXPECT_EQ(t, pinctrl_utils_add_config(pctldev, &configs, &nconfigs, 0xa), 0);
    KT_EXPECT_EQ(t, pinctrl_utils_add_config(pctldev, &configs, &nconfigs, 0xb), 0);
    KT_EXPECT_EQ(t, nconfigs, 2);
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_configs(pctldev, &map, &reserved, &num, "p1", configs, nconfigs,
                                                  PIN_MAP_TYPE_CONFIGS_PIN),
                 0);
    if (map) {
        // The entry holds a copy: the caller's array may go.
        KT_EXPECT(t, map[1].data.configs.configs != configs);
        configs[0] = 0;
        KT_EXPECT_EQ(t, map[1].data.configs.configs[0], 0xa);
        KT_EXPECT_EQ(t, map[1].data.configs.num_configs, 2);
    }
    kfree(configs);
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(pctldev, &map, &reserved, &num, "grp_a", "fn2"), 0);
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(pctldev, &map, &reserved, &num, "grp_a", "fn3"), 0);
    KT_EXPECT_EQ(t, num, 4);
    // Full: no room without reserving more.
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_mux(pctldev, &map, &reserved, &num, "grp_a", "fn4"), -ENOSPC);
    unsigned long one = 1;
    KT_EXPECT_EQ(t, pinctrl_utils_add_map_configs(pctldev, &map, &reserved, &num, "p1", &one, 1,
                                                  PIN_MAP_TYPE_CONFIGS_PIN),
                 -ENOSPC);
    KT_EXPECT_EQ(t, num, 4);
    pinctrl_utils_dt_free_map(pctldev, map, num);
    pinctrl_unregister(pctldev);
    platform_device_unregister(ctl);
}

// Bound: on its driver's list, which only a finished, successful probe
// does (the driver pointer is set before the probe runs).
bool is_bound(struct device *dev) { return klist_node_attached(&dev->p->knode_driver); }

// Waits until the deferred-probe worker has bound the device; the limit
// is only there to end a hung run.
bool wait_bound(struct device *dev)
{
    for (int i = 0; i < 3000 && !is_bound(dev); i++)
        msleep(10);
    return is_bound(dev);
}

struct pinctrl_dev *find_module_controller()
{
    return get_pinctrl_dev_from_devname("pinctrl-test");
}

void probe_sees_default_state(ktest *t)
{
    KT_EXPECT_EQ(t, request_module("pinctrl_test"), 0);

    // The consumer first: its map names a controller that is not there.
    struct platform_device *cons = nullptr;
    {
        ktest_util::capture cap;
        cons = make_dev(t, "pinctrl-cons");
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "unknown pinctrl device pinctrl-test in map entry, deferring probe") != nullptr);
        KT_EXPECT(t, strstr(log, "Driver pinctrl-cons requests probe deferral") != nullptr);
    }
    if (!cons)
        return;
    KT_EXPECT(t, !is_bound(&cons->dev));
    KT_EXPECT(t, cons->dev.pins == nullptr);
    KT_EXPECT(t, !has_handle(&cons->dev));

    struct platform_device *ctl = make_dev(t, "pinctrl-test");
    if (!ctl) {
        platform_device_unregister(cons);
        return;
    }
    KT_EXPECT(t, is_bound(&ctl->dev));
    struct pinctrl_dev *pctldev = find_module_controller();
    KT_EXPECT(t, pctldev != nullptr);
    if (pctldev) {
        // The controller's own "default" is its hog, selected at
        // registration; it has no "sleep".
        KT_EXPECT(t, !IS_ERR_OR_NULL(pctldev->p) && !IS_ERR(pctldev->hog_default));
        if (!IS_ERR_OR_NULL(pctldev->p))
            KT_EXPECT(t, pctldev->p->state == pctldev->hog_default);
        KT_EXPECT_EQ(t, PTR_ERR(pctldev->hog_sleep), -ENODEV);
        KT_EXPECT_EQ(t, pinctrl_force_sleep(pctldev), 0);
        KT_EXPECT_EQ(t, pinctrl_force_default(pctldev), 0);
    }

    // The controller's binding retries the consumer, whose probe accepts
    // only a device already in its "default" state.
    KT_EXPECT(t, wait_bound(&cons->dev));
    struct dev_pin_info *pins = cons->dev.pins;
    KT_EXPECT(t, pins != nullptr);
    if (pins && is_bound(&cons->dev)) {
        KT_EXPECT(t, pins->p->state == pins->default_state);
        KT_EXPECT(t, !IS_ERR(pins->sleep_state) && !IS_ERR(pins->idle_state));
        KT_EXPECT_EQ(t, pinctrl_pm_select_sleep_state(&cons->dev), 0);
        KT_EXPECT(t, pins->p->state == pins->sleep_state);
        KT_EXPECT_EQ(t, pinctrl_pm_select_idle_state(&cons->dev), 0);
        KT_EXPECT(t, pins->p->state == pins->idle_state);
        KT_EXPECT_EQ(t, count_settings(pins->idle_state), 0);
        KT_EXPECT_EQ(t, pinctrl_pm_select_default_state(&cons->dev), 0);
        KT_EXPECT(t, pins->p->state == pins->default_state);
    }

    // The debugfs texts over the module's controller and consumer.
    if (pctldev) {
        shown pins_file(pinctrl_pins_show, pctldev);
        KT_EXPECT_STREQ(t, pins_file.text(),
                        "registered pins: 6\n"
                        "pin 0 (uart_tx) \n"
                        "pin 1 (uart_rx) \n"
                        "pin 2 (spi_clk) \n"
                        "pin 3 (spi_mosi) \n"
                        "pin 4 (PIN4) \n"
                        "pin 10 (gpio_a) \n");
        shown groups_file(pinctrl_groups_show, pctldev);
        KT_EXPECT_STREQ(t, groups_file.text(),
                        "registered pin groups:\n"
                        "group: uart_grp\npin 0 (uart_tx)\npin 1 (uart_rx)\n\n"
                        "group: spi_grp\npin 2 (spi_clk)\npin 3 (spi_mosi)\n\n"
                        "broken_grp [ERROR GETTING PINS]\n");
        shown ranges_file(pinctrl_gpioranges_show, pctldev);
        KT_EXPECT_STREQ(t, ranges_file.text(), "GPIO ranges handled:\n");
    }
    {
        shown devices(pinctrl_devices_show, nullptr);
        KT_EXPECT(t, starts_with(devices.text(), "name [pinmux] [pinconf]\n"));
        KT_EXPECT(t, strstr(devices.text(), "\npinctrl-test no no\n") != nullptr);
        shown maps(pinctrl_maps_show, nullptr);
        KT_EXPECT(t, starts_with(maps.text(), "Pinctrl maps:\n"));
        KT_EXPECT(t, strstr(maps.text(), "device pinctrl-cons\nstate default\ntype MUX_GROUP (2)\n"
                                         "controlling device pinctrl-test\n\n"
                                         "device pinctrl-cons\nstate default\ntype CONFIGS_GROUP (4)\n"
                                         "controlling device pinctrl-test\n\n"
                                         "device pinctrl-cons\nstate sleep\ntype CONFIGS_PIN (3)\n"
                                         "controlling device pinctrl-test\n\n"
                                         "device pinctrl-cons\nstate idle\ntype DUMMY_STATE (1)\n\n"
                                         "device pinctrl-test\nstate default\ntype MUX_GROUP (2)\n"
                                         "controlling device pinctrl-test\n\n") != nullptr);
        shown handles(pinctrl_show, nullptr);
        KT_EXPECT(t, starts_with(handles.text(), "Requested pin control handlers their pinmux maps:\n"));
        KT_EXPECT(t, strstr(handles.text(), "device: pinctrl-cons current state: default\n"
                                            "  state: default\n"
                                            "    type: MUX_GROUP controller pinctrl-test "
                                            "    type: CONFIGS_GROUP controller pinctrl-test "
                                            "  state: sleep\n"
                                            "    type: CONFIGS_PIN controller pinctrl-test "
                                            "  state: idle\n") != nullptr);
        KT_EXPECT(t, strstr(handles.text(), "device: pinctrl-test current state: default\n"
                                            "  state: default\n"
                                            "    type: MUX_GROUP controller pinctrl-test ") != nullptr);
    }

    if (pctldev)
        files_match_shown(t, pctldev);

    // Unbinding gives the consumer's managed handle back, and the device
    // keeps no pointer to the freed pin record.
    device_release_driver(&cons->dev);
    KT_EXPECT(t, cons->dev.pins == nullptr);
    KT_EXPECT(t, !has_handle(&cons->dev));
    KT_EXPECT_EQ(t, pinctrl_pm_select_sleep_state(&cons->dev), 0);
    platform_device_unregister(cons);
    platform_device_unregister(ctl);
    KT_EXPECT(t, find_module_controller() == nullptr);
    shown handles(pinctrl_show, nullptr);
    KT_EXPECT(t, strstr(handles.text(), "pinctrl-cons") == nullptr);
    KT_EXPECT(t, strstr(handles.text(), "pinctrl-test") == nullptr);
}

} // namespace

KTEST_SUITE(plat_pinctrl, KTEST_CASE(controller_registration), KTEST_CASE(map_validation),
            KTEST_CASE(handle_errors), KTEST_CASE(states_and_dummies), KTEST_CASE(managed_handles), KTEST_CASE(gpio_ranges),
            KTEST_CASE(map_utils), KTEST_CASE(probe_sees_default_state));
