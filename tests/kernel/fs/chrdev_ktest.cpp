// Character devices: the region registry (dynamic majors counting down,
// regions of one major never sharing a minor, spans split at major
// boundaries and undone whole), and the open path of device nodes made on
// a ramfs instance: a node opens into its driver's operations, a number
// nobody serves gives -ENXIO, an open file keeps its cdev until the last
// close, after which a deleted cdev lets go of its inodes.
//
// Fixed majors 240-242 are used here; nothing else in the kernel registers
// them, and every case gives back what it registered.
#include <tovix/cdev.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "fs_fixture.h"

#include <initializer_list>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

long err_of(const struct file *file) { return IS_ERR(file) ? PTR_ERR(file) : 0; }

// The lines chrdev_show prints for one chain, in buf.
const char *shown(unsigned int chain, char *buf, size_t size)
{
    struct seq_file m;
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = size;
    chrdev_show(&m, chain);
    buf[m.count < size ? m.count : size - 1] = '\0';
    return buf;
}

// The highest dynamic major still free: drivers registered at start-up
// (bsg, for one) may hold the top ones.
unsigned int top_free_major()
{
    dev_t probe = 0;
    if (alloc_chrdev_region(&probe, 0, 1, "probe"))
        return 0;
    unregister_chrdev_region(probe, 1);
    return MAJOR(probe);
}

void dynamic_majors_count_down(ktest *t)
{
    const unsigned int top = top_free_major();
    dev_t a = 0, b = 0;
    KT_EXPECT_EQ(t, alloc_chrdev_region(&a, 3, 2, "dyn-a"), 0);
    KT_EXPECT_EQ(t, alloc_chrdev_region(&b, 0, 1, "dyn-b"), 0);
    KT_EXPECT_EQ(t, MAJOR(a), top);
    KT_EXPECT_EQ(t, MINOR(a), 3u);
    KT_EXPECT_EQ(t, b, MKDEV(top - 1, 0));

    // A fixed registration on a dynamic major is refused only where its
    // minors meet the region there.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(top, 4), 1, "fixed"), -EBUSY);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(top, 5), 1, "fixed"), 0);
    char buf[128];
    char want[64];
    snprintf(want, sizeof(want), "%u dyn-a\n%u fixed\n", top, top);
    KT_EXPECT_STREQ(t, shown(top, buf, sizeof(buf)), want);

    unregister_chrdev_region(MKDEV(top, 5), 1);
    unregister_chrdev_region(a, 2);
    unregister_chrdev_region(b, 1);
    KT_EXPECT_STREQ(t, shown(top, buf, sizeof(buf)), "");
    // Both majors are free again: the next one is the top one once more.
    dev_t c = 0;
    KT_EXPECT_EQ(t, alloc_chrdev_region(&c, 0, 1, "dyn-c"), 0);
    KT_EXPECT_EQ(t, MAJOR(c), top);
    unregister_chrdev_region(c, 1);
}

void regions_of_a_major_share_no_minor(ktest *t)
{
    // Minors 10-19 and 40-49 of major 240 are taken.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 10), 10, "low"), 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 40), 10, "high"), 0);
    struct {
        unsigned int major, base, count;
        int err;
    } cases[] = {
        {240, 5, 10, -EBUSY},  // reaches into the start of 10-19
        {240, 19, 1, -EBUSY},  // its last minor
        {240, 12, 3, -EBUSY},  // inside it
        {240, 10, 10, -EBUSY}, // the same range
        {240, 5, 30, -EBUSY},  // surrounds 10-19 without meeting 40-49
        {240, 0, 41, -EBUSY},  // surrounds 10-19, ends inside 40-49
        {240, 0, 100, -EBUSY}, // surrounds both
        {240, 35, 10, -EBUSY}, // starts in the gap, ends inside 40-49
        {240, 0, 10, 0},       // ends right before 10
        {240, 20, 20, 0},      // the whole gap
        {240, 50, 1, 0},       // right after 49
        {241, 10, 10, 0},      // the same minors of another major
    };
    for (auto &c : cases) {
        int err = register_chrdev_region(MKDEV(c.major, c.base), c.count, "probe");
        if (err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%u:%u+%u: %d, expected %d", c.major, c.base, c.count, err, c.err);
        if (!err)
            unregister_chrdev_region(MKDEV(c.major, c.base), c.count);
    }

    // Registered out of order, the regions of a major are listed by minor.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 20), 20, "mid"), 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), 1, "first"), 0);
    char buf[128];
    KT_EXPECT_STREQ(t, shown(240, buf, sizeof(buf)), "240 first\n240 low\n240 mid\n240 high\n");
    // Unregistering names a region exactly: a different count removes nothing.
    unregister_chrdev_region(MKDEV(240, 20), 19);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 39), 1, "probe"), -EBUSY);
    unregister_chrdev_region(MKDEV(240, 20), 20);
    unregister_chrdev_region(MKDEV(240, 0), 1);
    unregister_chrdev_region(MKDEV(240, 10), 10);
    unregister_chrdev_region(MKDEV(240, 40), 10);
    KT_EXPECT_STREQ(t, shown(240, buf, sizeof(buf)), "");
}

void span_over_a_major_boundary_is_split_and_undone_whole(ktest *t)
{
    const dev_t from = MKDEV(241, MINORMASK - 1); // the last two minors of 241, the first two of 242
    char buf[128];
    KT_EXPECT_EQ(t, register_chrdev_region(from, 4, "span"), 0);
    KT_EXPECT_STREQ(t, shown(241, buf, sizeof(buf)), "241 span\n");
    KT_EXPECT_STREQ(t, shown(242, buf, sizeof(buf)), "242 span\n");
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(242, 1), 1, "probe"), -EBUSY);
    unregister_chrdev_region(from, 4);
    KT_EXPECT_STREQ(t, shown(241, buf, sizeof(buf)), "");
    KT_EXPECT_STREQ(t, shown(242, buf, sizeof(buf)), "");

    // The second half fails: the first half does not stay behind.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(242, 1), 1, "blocker"), 0);
    KT_EXPECT_EQ(t, register_chrdev_region(from, 4, "span"), -EBUSY);
    KT_EXPECT_STREQ(t, shown(241, buf, sizeof(buf)), "");
    unregister_chrdev_region(MKDEV(242, 1), 1);

    // The last major has no successor to wrap into.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(4095, MINORMASK), 2, "wrap"), -EINVAL);
    KT_EXPECT_STREQ(t, shown(4095 % 255, buf, sizeof(buf)), "");
}

// ---- a test driver: opens and reads are counted and answered with the
// minor, so a file that reached it is recognisable.
struct test_driver {
    int opens;
    int open_error; // what open answers
    unsigned int last_minor;
    struct inode *last_inode;
};
test_driver drv;

int drv_open(struct inode *inode, struct file *file)
{
    drv.opens++;
    drv.last_minor = iminor(inode);
    drv.last_inode = inode;
    file->private_data = &drv;
    return drv.open_error;
}

ssize_t drv_read(struct file *file, char *buf, size_t size, loff_t *)
{
    if (file->private_data != &drv || size < 1)
        return -EIO;
    char c = static_cast<char>('0' + iminor(file_inode(file)));
    return copy_to_user(buf, &c, 1) ? -EFAULT : 1;
}

const struct file_operations drv_fops = {
    .read = drv_read,
    .open = drv_open,
};

// A parent for the cdev: its release shows that the cdev's own release
// ran (which drops the parent reference cdev_add took).
int parent_releases;
void parent_release(struct kobject *) { parent_releases++; }
struct kobj_type parent_ktype = {.release = parent_release};

int refs(struct cdev *c) { return atomic_read(&c->kobj.kref.refcount); }

// Nodes 240:0-3 on a ramfs instance; the driver serves 240:1-2.
struct node_fixture {
    fs_fixture f;
    struct dentry *node[4];
};

bool make_nodes(ktest *t, node_fixture *n)
{
    if (fsfix_mount_ramfs(t, &n->f))
        return false;
    static const char *names[] = {"c0", "c1", "c2", "c3"};
    for (unsigned int i = 0; i < 4; i++) {
        n->node[i] = fsfix_mknod(n->f.root, names[i], S_IFCHR | 0600, MKDEV(240, i));
        KT_EXPECT(t, !IS_ERR(n->node[i]));
        if (IS_ERR(n->node[i])) {
            while (i--)
                dput(n->node[i]);
            fsfix_unmount(&n->f);
            return false;
        }
    }
    return true;
}

void drop_nodes(node_fixture *n)
{
    for (auto *d : n->node)
        dput(d);
    fsfix_unmount(&n->f);
}

// Opens and closes node i: 0 or the open's error.  The close is complete
// (no deferred release left) when it returns.
long open_error(node_fixture *n, unsigned int i)
{
    struct file *file = fsfix_open(&n->f, n->node[i], O_RDONLY);
    if (IS_ERR(file))
        return PTR_ERR(file);
    fsfix_close(file);
    fsfix_settle();
    return 0;
}

void node_opens_into_its_driver(ktest *t)
{
    struct fsfix_counts objects = fsfix_count();
    node_fixture n;
    if (!make_nodes(t, &n))
        return;
    drv = {};
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), 4, "ktest"), 0);
    struct cdev *c = cdev_alloc();
    KT_EXPECT(t, c != nullptr);
    if (!c) {
        unregister_chrdev_region(MKDEV(240, 0), 4);
        drop_nodes(&n);
        return;
    }
    c->ops = &drv_fops;
    KT_EXPECT_EQ(t, cdev_add(c, MKDEV(240, 1), 2), 0);

    struct inode *inode = n.node[2]->d_inode;
    struct file *file = fsfix_open(&n.f, n.node[2], O_RDONLY);
    KT_EXPECT(t, !IS_ERR(file));
    if (!IS_ERR(file)) {
        KT_EXPECT(t, file->f_op == &drv_fops);
        KT_EXPECT_EQ(t, drv.opens, 1);
        KT_EXPECT_EQ(t, drv.last_minor, 2u);
        KT_EXPECT(t, drv.last_inode == inode);
        KT_EXPECT(t, inode->i_cdev == c);
        char ch = 0;
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(file, &ch, 1, &pos), 1);
        KT_EXPECT_EQ(t, ch, '2');
        fsfix_close(file);
        fsfix_settle();
    }
    // The binding stays for the next open, which needs no lookup.
    KT_EXPECT(t, inode->i_cdev == c);
    KT_EXPECT_EQ(t, open_error(&n, 2), 0);
    KT_EXPECT_EQ(t, open_error(&n, 1), 0);
    KT_EXPECT_EQ(t, drv.last_minor, 1u);
    KT_EXPECT_EQ(t, drv.opens, 3);

    // Numbers outside the cdev: inside the region, and in no region.
    KT_EXPECT_EQ(t, open_error(&n, 0), -ENXIO);
    KT_EXPECT_EQ(t, open_error(&n, 3), -ENXIO);
    KT_EXPECT(t, n.node[3]->d_inode->i_cdev == nullptr);
    KT_EXPECT_EQ(t, drv.opens, 3);

    // A path-only open never reaches the driver, nor holds the cdev.
    int before = refs(c);
    struct file *path = fsfix_open(&n.f, n.node[1], O_PATH);
    KT_EXPECT(t, !IS_ERR(path));
    if (!IS_ERR(path)) {
        KT_EXPECT_EQ(t, drv.opens, 3);
        KT_EXPECT_EQ(t, refs(c), before);
        fsfix_close(path);
        fsfix_settle();
        KT_EXPECT_EQ(t, refs(c), before);
    }

    cdev_del(c);
    unregister_chrdev_region(MKDEV(240, 0), 4);
    drop_nodes(&n);
    fsfix_expect_counts(t, objects, "after the unmount");
}

void node_without_a_driver_is_enxio(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    // 239:7 lies in no region; 240:5 in a region that no cdev serves.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 0), 8, "empty"), 0);
    static const dev_t numbers[] = {MKDEV(239, 7), MKDEV(240, 5), MKDEV(4095, MINORMASK)};
    for (dev_t dev : numbers) {
        struct dentry *d = fsfix_mknod(f.root, "nod", S_IFCHR | 0666, dev);
        KT_EXPECT(t, !IS_ERR(d));
        if (IS_ERR(d))
            continue;
        struct path p = {f.mnt, d};
        for (int flags : {O_RDONLY, O_RDWR}) {
            struct file *file = dentry_open(&p, flags, current_cred());
            long err = err_of(file);
            if (!IS_ERR(file))
                fput(file);
            if (err != -ENXIO)
                ktest_fail(t, __FILE__, __LINE__, "%u:%u flags %d: %ld", MAJOR(dev), MINOR(dev), flags, err);
        }
        KT_EXPECT(t, d->d_inode->i_cdev == nullptr);
        KT_EXPECT_EQ(t, fsfix_unlink(f.root, d), 0);
        dput(d);
    }
    unregister_chrdev_region(MKDEV(240, 0), 8);
    fsfix_unmount(&f);
}

void open_file_holds_the_cdev_until_last_close(ktest *t)
{
    node_fixture n;
    if (!make_nodes(t, &n))
        return;
    drv = {};
    parent_releases = 0;
    struct kobject parent = {};
    kobject_init(&parent, &parent_ktype);
    struct cdev *c = cdev_alloc();
    KT_EXPECT(t, c != nullptr);
    if (!c) {
        kobject_put(&parent);
        drop_nodes(&n);
        return;
    }
    c->ops = &drv_fops;
    c->kobj.parent = &parent;
    KT_EXPECT_EQ(t, cdev_add(c, MKDEV(240, 1), 2), 0);
    KT_EXPECT_EQ(t, atomic_read(&parent.kref.refcount), 2);
    KT_EXPECT_EQ(t, refs(c), 1);

    struct inode *inode = n.node[1]->d_inode;
    struct file *a = fsfix_open(&n.f, n.node[1], O_RDONLY);
    struct file *b = fsfix_open(&n.f, n.node[1], O_RDONLY);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    if (IS_ERR(a) || IS_ERR(b)) {
        if (!IS_ERR(a))
            fsfix_close(a);
        if (!IS_ERR(b))
            fsfix_close(b);
        fsfix_settle();
        cdev_del(c);
        kobject_put(&parent);
        drop_nodes(&n);
        return;
    }
    KT_EXPECT_EQ(t, refs(c), 3); // the driver's and one per open file

    // The driver deletes its cdev: new numbers are not found any more, but
    // the open files keep the object and still reach the driver.
    cdev_del(c);
    KT_EXPECT_EQ(t, refs(c), 2);
    KT_EXPECT_EQ(t, open_error(&n, 2), -ENXIO);
    char ch = 0;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_read(b, &ch, 1, &pos), 1);
    KT_EXPECT_EQ(t, ch, '1');

    fsfix_close(a);
    fsfix_settle();
    KT_EXPECT_EQ(t, refs(c), 1);
    KT_EXPECT(t, inode->i_cdev == c);
    KT_EXPECT_EQ(t, parent_releases, 0);

    // The last close releases it: the inode is unbound, the parent let go,
    // and the number is looked up afresh (and not found).
    fsfix_close(b);
    fsfix_settle();
    KT_EXPECT(t, inode->i_cdev == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&parent.kref.refcount), 1);
    KT_EXPECT_EQ(t, open_error(&n, 1), -ENXIO);
    kobject_put(&parent);
    KT_EXPECT_EQ(t, parent_releases, 1);
    drop_nodes(&n);
}

void failed_driver_open_keeps_no_reference(ktest *t)
{
    node_fixture n;
    if (!make_nodes(t, &n))
        return;
    drv = {};
    drv.open_error = -EIO;
    struct cdev c;
    cdev_init(&c, &drv_fops);
    KT_EXPECT_EQ(t, cdev_add(&c, MKDEV(240, 1), 1), 0);
    // Twice: the first open binds the inode, the second finds it bound.
    KT_EXPECT_EQ(t, open_error(&n, 1), -EIO);
    KT_EXPECT_EQ(t, open_error(&n, 1), -EIO);
    KT_EXPECT_EQ(t, drv.opens, 2);
    KT_EXPECT_EQ(t, refs(&c), 1);
    // A cdev without operations has nothing to open.
    c.ops = nullptr;
    KT_EXPECT_EQ(t, open_error(&n, 1), -ENXIO);
    KT_EXPECT_EQ(t, refs(&c), 1);
    c.ops = &drv_fops;
    drv.open_error = 0;
    KT_EXPECT_EQ(t, open_error(&n, 1), 0);
    fsfix_settle();
    KT_EXPECT_EQ(t, refs(&c), 1);
    KT_EXPECT(t, n.node[1]->d_inode->i_cdev == &c);

    // The inode goes before the cdev: eviction unbinds it, so the cdev's
    // own release later finds no inode to touch.
    drop_nodes(&n);
    KT_EXPECT(t, list_empty(&c.list));
    cdev_del(&c);
}

void register_chrdev_serves_its_range(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    drv = {};
    const unsigned int top = top_free_major();
    // Major 0: the chosen major comes back; a fixed major: 0.
    int major = __register_chrdev(0, 4, 2, "whole", &drv_fops);
    KT_EXPECT_EQ(t, major, (int)top);
    KT_EXPECT_EQ(t, __register_chrdev(240, 4, 2, "fixed", &drv_fops), 0);
    KT_EXPECT_EQ(t, __register_chrdev(240, 5, 1, "again", &drv_fops), -EBUSY);
    struct dentry *d = fsfix_mknod(f.root, "w5", S_IFCHR | 0600, MKDEV(top, 5));
    struct dentry *x = fsfix_mknod(f.root, "x4", S_IFCHR | 0600, MKDEV(240, 4));
    KT_EXPECT(t, !IS_ERR(d) && !IS_ERR(x));
    for (struct dentry *node : {d, x}) {
        if (IS_ERR(node))
            continue;
        struct file *file = fsfix_open(&f, node, O_RDONLY);
        KT_EXPECT_EQ(t, err_of(file), 0);
        if (!IS_ERR(file))
            fsfix_close(file);
    }
    KT_EXPECT_EQ(t, drv.opens, 2);
    fsfix_settle();

    if (major > 0)
        __unregister_chrdev(static_cast<unsigned int>(major), 4, 2, "whole");
    __unregister_chrdev(240, 4, 2, "fixed");
    // The cdevs went with their regions: the nodes find nothing.
    for (struct dentry *node : {d, x}) {
        if (IS_ERR(node))
            continue;
        struct path p = {f.mnt, node};
        struct file *file = dentry_open(&p, O_RDONLY, current_cred());
        KT_EXPECT_EQ(t, err_of(file), -ENXIO);
        if (!IS_ERR(file))
            fput(file);
        KT_EXPECT(t, node->d_inode->i_cdev == nullptr);
        dput(node);
    }
    dev_t dev = 0;
    KT_EXPECT_EQ(t, alloc_chrdev_region(&dev, 0, 1, "probe"), 0);
    KT_EXPECT_EQ(t, MAJOR(dev), top);
    unregister_chrdev_region(dev, 1);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(240, 4), 2, "probe"), 0);
    unregister_chrdev_region(MKDEV(240, 4), 2);
    fsfix_unmount(&f);
}

} // namespace

KTEST_SUITE(chrdev, KTEST_CASE(dynamic_majors_count_down), KTEST_CASE(regions_of_a_major_share_no_minor),
            KTEST_CASE(span_over_a_major_boundary_is_split_and_undone_whole),
            KTEST_CASE(node_opens_into_its_driver), KTEST_CASE(node_without_a_driver_is_enxio),
            KTEST_CASE(open_file_holds_the_cdev_until_last_close),
            KTEST_CASE(failed_driver_open_keeps_no_reference), KTEST_CASE(register_chrdev_serves_its_range));
