// devtmpfs: the nodes the kernel keeps for devices with numbers, seen
// through a user mount of "devtmpfs" (which must be the one instance the
// thread works in), and the boot-time mount with "devtmpfs.mount=1".
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../block/tbd/tbd.h"
#include "../capture.h"
#include "../fs/path_ops.h"

namespace {

using namespace path_ops;

constexpr const char *MNT = "/ktest-devtmpfs";
// A major nothing else registers: devtmpfs needs only the number.
constexpr unsigned int TEST_MAJOR = 242;

struct stat_result {
    bool found;
    umode_t mode;
    dev_t rdev;
    uid_t uid;
    gid_t gid;
};

stat_result stat_of(const char *rel)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/%s", MNT, rel);
    stat_result r = {};
    struct path p;
    if (kern_path(path, 0, &p))
        return r;
    struct kstat st;
    if (!vfs_getattr(&p, &st)) {
        r.found = true;
        r.mode = st.mode;
        r.rdev = st.rdev;
        r.uid = __kuid_val(st.uid);
        r.gid = __kgid_val(st.gid);
    }
    path_put(&p);
    return r;
}

// The instance on MNT for one case.
bool mount_instance(ktest *t)
{
    long err = do_mkdir(MNT, 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir %s: %ld", MNT, err);
        return false;
    }
    err = do_mount("devtmpfs", MNT, "devtmpfs", 0);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "mount -t devtmpfs: %ld", err);
        return false;
    }
    return true;
}

void unmount_instance()
{
    do_umount(MNT);
    do_rmdir(MNT);
}

// A class for a case's devices, with the devtmpfs instance they show in
// mounted; nullptr (the failure reported, nothing left behind) when either
// cannot be had.
struct class_ *class_with_instance(ktest *t, const char *name)
{
    struct class_ *cls = class_create(nullptr, name);
    if (IS_ERR(cls)) {
        ktest_fail(t, __FILE__, __LINE__, "class_create %s: %ld", name, PTR_ERR(cls));
        return nullptr;
    }
    if (!mount_instance(t)) {
        class_destroy(cls);
        return nullptr;
    }
    return cls;
}

void drop_class_and_instance(struct class_ *cls)
{
    unmount_instance();
    class_destroy(cls);
}

// ---- a test class whose devices choose name, mode and owner

struct node_choice {
    const char *node; // null: the device name
    umode_t mode;
    uid_t uid;
    gid_t gid;
};

char *test_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    auto *c = static_cast<const node_choice *>(dev_get_drvdata(dev));
    if (!c)
        return nullptr;
    if (mode)
        *mode = c->mode;
    if (uid)
        *uid = KUIDT_INIT(c->uid);
    if (gid)
        *gid = KGIDT_INIT(c->gid);
    return c->node ? kstrdup(c->node, GFP_KERNEL_CTX) : nullptr;
}

const struct device_type test_type = {
    .name = "ktest_devtmpfs",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = test_devnode,
    .release = nullptr,
    .pm = nullptr,
};

void test_release(struct device *dev) { kfree(dev); }

struct device *add_device(ktest *t, struct class_ *cls, unsigned int minor, const char *name, const node_choice *c)
{
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    if (!dev) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        return nullptr;
    }
    device_initialize(dev);
    dev->devt = MKDEV(TEST_MAJOR, minor);
    dev->class_ = cls;
    dev->type = &test_type;
    dev->release = test_release;
    dev_set_drvdata(dev, const_cast<node_choice *>(c));
    dev_set_name(dev, "%s", name);
    int err = device_add(dev);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "device_add %s: %d", name, err);
        put_device(dev);
        return nullptr;
    }
    return dev;
}

void remove_device(struct device *dev)
{
    device_del(dev);
    put_device(dev);
}

// ---- cases

// A user mount gets the instance the thread keeps: the nodes of devices
// registered at boot are there, with the modes their classes chose.
void user_mount_holds_every_device(ktest *t)
{
    if (!mount_instance(t))
        return;
    static const struct {
        const char *name;
        umode_t mode;
        unsigned int major, minor;
    } nodes[] = {
        {"null", S_IFCHR | 0666, 1, 3},   {"zero", S_IFCHR | 0666, 1, 5},   {"console", S_IFCHR | 0600, 5, 1},
        {"tty", S_IFCHR | 0666, 5, 0},    {"ttyS0", S_IFCHR | 0600, 4, 64}, {"ttyS1", S_IFCHR | 0600, 4, 65},
        {"kmsg", S_IFCHR | 0644, 1, 11},
    };
    for (const auto &n : nodes) {
        stat_result s = stat_of(n.name);
        if (!s.found) {
            ktest_fail(t, __FILE__, __LINE__, "/dev/%s missing", n.name);
            continue;
        }
        if (s.mode != n.mode || s.rdev != MKDEV(n.major, n.minor) || s.uid || s.gid)
            ktest_fail(t, __FILE__, __LINE__, "/dev/%s: mode 0%o %u:%u owner %u:%u, want 0%o %u:%u 0:0", n.name,
                       s.mode, MAJOR(s.rdev), MINOR(s.rdev), s.uid, s.gid, n.mode, n.major, n.minor);
    }
    // The root directory of the instance.
    stat_result root = stat_of("");
    KT_EXPECT(t, root.found && root.mode == (S_IFDIR | 0755));
    unmount_instance();
}

// Nodes come with the device and go with it; a nested name makes its
// directory and takes it away again.
void node_follows_device(ktest *t)
{
    static const node_choice plain_mode0 = {nullptr, 0, 0, 0};
    static const node_choice owned = {nullptr, 0640, 12, 34};
    static const node_choice nested = {"tovix/dev0", 0660, 0, 5};
    static const node_choice deeper = {"tovix/a/b/dev1", 0600, 0, 0};
    static const struct {
        const char *dev_name;
        const node_choice *choice;
        const char *node;
        umode_t mode;
        uid_t uid;
        gid_t gid;
        const char *dirs[3]; // made for the node, removed with it
    } cases[] = {
        {"ktdt_plain", &plain_mode0, "ktdt_plain", S_IFCHR | 0600, 0, 0, {}},
        {"ktdt_owned", &owned, "ktdt_owned", S_IFCHR | 0640, 12, 34, {}},
        {"ktdt_nested", &nested, "tovix/dev0", S_IFCHR | 0660, 0, 5, {"tovix"}},
        {"ktdt_deeper", &deeper, "tovix/a/b/dev1", S_IFCHR | 0600, 0, 0, {"tovix", "tovix/a", "tovix/a/b"}},
        // '!' in a device name stands for '/'.
        {"ktbang!sub!dev2", nullptr, "ktbang/sub/dev2", S_IFCHR | 0600, 0, 0, {"ktbang", "ktbang/sub"}},
    };

    struct class_ *cls = class_with_instance(t, "ktest_devtmpfs");
    if (!cls)
        return;
    unsigned int minor = 0;
    for (const auto &c : cases) {
        struct device *dev = add_device(t, cls, minor, c.dev_name, c.choice);
        if (!dev)
            continue;
        stat_result s = stat_of(c.node);
        if (!s.found)
            ktest_fail(t, __FILE__, __LINE__, "%s: no node %s", c.dev_name, c.node);
        else if (s.mode != c.mode || s.rdev != MKDEV(TEST_MAJOR, minor) || s.uid != c.uid || s.gid != c.gid)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode 0%o rdev %u:%u owner %u:%u, want 0%o %u:%u %u:%u",
                       c.dev_name, s.mode, MAJOR(s.rdev), MINOR(s.rdev), s.uid, s.gid, c.mode, TEST_MAJOR, minor,
                       c.uid, c.gid);
        for (const char *d : c.dirs) {
            if (!d)
                continue;
            stat_result ds = stat_of(d);
            if (!ds.found || ds.mode != (S_IFDIR | 0755))
                ktest_fail(t, __FILE__, __LINE__, "%s: directory %s found %d mode 0%o", c.dev_name, d, ds.found,
                           ds.mode);
        }

        remove_device(dev);
        if (stat_of(c.node).found)
            ktest_fail(t, __FILE__, __LINE__, "%s: node %s left behind", c.dev_name, c.node);
        for (const char *d : c.dirs)
            if (d && stat_of(d).found)
                ktest_fail(t, __FILE__, __LINE__, "%s: directory %s left behind", c.dev_name, d);
        minor++;
    }
    drop_class_and_instance(cls);
}

// What user space put in place of a node, or beside it, stays when the
// device goes: a file under the node's name, a node of its own with the
// same number, a file in a directory devtmpfs made.
void user_space_entries_stay(ktest *t)
{
    static const node_choice nested = {"ktuser/dev", 0600, 0, 0};
    struct class_ *cls = class_with_instance(t, "ktest_devtmpfs_user");
    if (!cls)
        return;

    enum { REPLACE_FILE, REPLACE_NODE, FILE_BESIDE };
    static const struct {
        const char *what;
        int how;
    } cases[] = {
        {"regular file in its place", REPLACE_FILE},
        {"own node with the same number", REPLACE_NODE},
        {"file beside it in a made directory", FILE_BESIDE},
    };
    unsigned int minor = 20;
    for (const auto &c : cases) {
        struct device *dev = add_device(t, cls, minor, "ktuser_dev", &nested);
        if (!dev)
            continue;
        char node[64], mine[64];
        snprintf(node, sizeof(node), "%s/ktuser/dev", MNT);
        snprintf(mine, sizeof(mine), "%s/ktuser/mine", MNT);
        const char *kept = "ktuser/dev";
        umode_t kept_type = S_IFREG;
        long err = 0;
        switch (c.how) {
        case REPLACE_FILE:
            err = do_unlink(node);
            if (!err)
                err = do_mkfile(node, 0644);
            break;
        case REPLACE_NODE: {
            err = do_unlink(node);
            kernel_ds_scope ds;
            if (!err)
                err = sys_mknod(node, S_IFCHR | 0600, new_encode_dev(MKDEV(TEST_MAJOR, minor)));
            kept_type = S_IFCHR;
            break;
        }
        case FILE_BESIDE:
            err = do_mkfile(mine, 0644);
            kept = "ktuser/mine";
            break;
        }
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "%s: set-up %ld", c.what, err);

        remove_device(dev);
        stat_result s = stat_of(kept);
        if (!s.found || (s.mode & S_IFMT) != kept_type)
            ktest_fail(t, __FILE__, __LINE__, "%s: %s gone (found %d mode 0%o)", c.what, kept, s.found, s.mode);
        if (!stat_of("ktuser").found)
            ktest_fail(t, __FILE__, __LINE__, "%s: its directory went", c.what);
        if (c.how == FILE_BESIDE && stat_of("ktuser/dev").found)
            ktest_fail(t, __FILE__, __LINE__, "%s: the device's own node stayed", c.what);

        // Clean up as user space would.
        do_unlink(node);
        do_unlink(mine);
        snprintf(node, sizeof(node), "%s/ktuser", MNT);
        do_rmdir(node);
        minor++;
    }
    drop_class_and_instance(cls);
}

// "devtmpfs.mount=1" mounts the instance where the root-mount code asks;
// without it nothing is mounted and nothing said.
void boot_mount_option(ktest *t)
{
    const bool asked = ktest_cmdline_has("devtmpfs.mount=1");
    constexpr const char *dir = "/ktest-devtmpfs-boot";
    long err = do_mkdir(dir, 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir: %ld", err);
        return;
    }
    ktest_util::capture cap;
    const int ret = devtmpfs_mount(dir);
    const char *log = cap.finish();
    KT_EXPECT_EQ(t, ret, 0);
    const bool said = strstr(log, "devtmpfs: mounted\n") != nullptr;
    const bool mounted = exists("/ktest-devtmpfs-boot/null");
    if (said != asked || mounted != asked)
        ktest_fail(t, __FILE__, __LINE__, "devtmpfs.mount=%d: message %d, null node %d", asked, said, mounted);
    if (mounted)
        do_umount(dir);
    do_rmdir(dir);
}

// A disk's node is a block special file with the disk's number; it goes
// with the disk.
void disk_node_is_block_special(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    struct tbd_device *d = tbd_create(&p);
    if (!d) {
        ktest_fail(t, __FILE__, __LINE__, "no test disk");
        return;
    }
    char name[sizeof(d->disk->disk_name)];
    memcpy(name, d->disk->disk_name, sizeof(name));
    if (mount_instance(t)) {
        stat_result s = stat_of(name);
        if (!s.found || s.mode != (S_IFBLK | 0600) || s.rdev != disk_devt(d->disk))
            ktest_fail(t, __FILE__, __LINE__, "/dev/%s: found %d mode 0%o %u:%u", name, s.found, s.mode,
                       MAJOR(s.rdev), MINOR(s.rdev));
        tbd_destroy(d);
        KT_EXPECT(t, !stat_of(name).found);
        unmount_instance();
    } else {
        tbd_destroy(d);
    }
}

} // namespace

KTEST_SUITE(devtmpfs, KTEST_CASE(user_mount_holds_every_device), KTEST_CASE(node_follows_device),
            KTEST_CASE(user_space_entries_stay), KTEST_CASE(boot_mount_option),
            KTEST_CASE(disk_node_is_block_special));
