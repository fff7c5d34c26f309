// The memory devices, the misc registry and the random devices, opened
// through nodes on a private ramfs instance: the minor table of major 1
// and what each device does with reads, writes and seeks; /dev/mem's page
// and range checks; the misc registry's minors, opens, node naming and
// listing; the random devices' reads, ioctls and poll.
//
// The misc cases use the names "kt-misc-*" and give back every minor they
// take; the random cases put the pools' counts back.
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/irqflags.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/percpu-alloc.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/random.h>

#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>

#include "../../../drivers/char/random_pool.h"
#include "../fs/fs_fixture.h"
#include "../fs/path_ops.h"
#include "../fs/scoped_creds.h"
#include "../sched/ktask.h"

#include <initializer_list>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using path_ops::kernel_ds_scope;

// A ramfs instance with one node at a time.
struct node_scope {
    fs_fixture f;
    struct dentry *node = nullptr;
    bool ok = false;

    node_scope(ktest *t, unsigned int major, unsigned int minor)
    {
        if (fsfix_mount_ramfs(t, &f))
            return;
        node = fsfix_mknod(f.root, "node", S_IFCHR | 0666, MKDEV(major, minor));
        if (IS_ERR(node)) {
            ktest_fail(t, __FILE__, __LINE__, "mknod %u:%u: %ld", major, minor, PTR_ERR(node));
            fsfix_unmount(&f);
            return;
        }
        ok = true;
    }
    ~node_scope()
    {
        if (!ok)
            return;
        dput(node);
        fsfix_unmount(&f);
    }
    node_scope(const node_scope &) = delete;
    node_scope &operator=(const node_scope &) = delete;

    // The open file, or the open's error (-EIO without a node).
    struct file *open(int flags = O_RDWR)
    {
        return ok ? fsfix_open(&f, node, flags) : static_cast<struct file *>(ERR_PTR(-EIO));
    }
    // 0 or the open's error; the file is closed again.
    long open_error(int flags = O_RDWR)
    {
        struct file *file = open(flags);
        if (IS_ERR(file))
            return PTR_ERR(file);
        fsfix_close(file);
        return 0;
    }
};

// Sets TIF_SIGPENDING for the scope: the task looks as if a signal waited.
class signal_pending_scope {
public:
    signal_pending_scope() { __atomic_or_fetch(&ti()->flags, 1u << TIF_SIGPENDING, __ATOMIC_SEQ_CST); }
    ~signal_pending_scope() { __atomic_and_fetch(&ti()->flags, ~(1u << TIF_SIGPENDING), __ATOMIC_SEQ_CST); }

private:
    static thread_info *ti() { return static_cast<thread_info *>(current->stack); }
};

bool all_bytes(const void *p, size_t n, unsigned char v)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != v)
            return false;
    return true;
}

// ---------------------------------------------------------------- major 1

// Which minors open, and what the opened ones do with the simple
// operations.
void memory_minors_dispatch(ktest *t)
{
    struct {
        unsigned int minor;
        long open_err;
    } cases[] = {
        {0, -ENXIO}, {1, 0}, {2, -ENXIO}, {3, 0}, {4, 0}, {5, 0}, {6, -ENXIO},
        {7, 0},      {8, 0}, {9, 0},      {10, -ENXIO}, {11, 0}, {12, -ENXIO}, {255, -ENXIO},
    };
    for (auto &c : cases) {
        node_scope n(t, 1, c.minor);
        if (!n.ok)
            return;
        long err = n.open_error();
        if (err != c.open_err)
            ktest_fail(t, __FILE__, __LINE__, "minor %u: open %ld, expected %ld", c.minor, err, c.open_err);
    }

    char buf[64];
    loff_t pos = 0;
    {
        node_scope n(t, 1, 3);
        struct file *f = n.open();
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT_EQ(t, fsfix_write(f, buf, sizeof(buf), &pos), sizeof(buf));
            KT_EXPECT_EQ(t, fsfix_read(f, buf, sizeof(buf), &pos), 0);
            f->f_pos = 77;
            KT_EXPECT_EQ(t, fsfix_llseek(f, 10, SEEK_END), 0);
            KT_EXPECT_EQ(t, f->f_pos, 0);
            KT_EXPECT(t, !(f->f_mode & FM_UNSIGNED_OFFSET));
            fsfix_close(f);
        }
    }
    {
        node_scope n(t, 1, 7);
        struct file *f = n.open();
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT_EQ(t, fsfix_write(f, buf, 1, &pos), -ENOSPC);
            memset(buf, 0xAA, sizeof(buf));
            KT_EXPECT_EQ(t, fsfix_read(f, buf, 10, &pos), 10);
            KT_EXPECT(t, all_bytes(buf, 10, 0) && buf[10] == (char)0xAA);
            fsfix_close(f);
        }
    }
    {
        // /dev/mem's positions are physical addresses: unsigned.
        node_scope n(t, 1, 1);
        struct file *f = n.open();
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT(t, f->f_mode & FM_UNSIGNED_OFFSET);
            fsfix_close(f);
        }
    }
    fsfix_settle();
}

// /dev/mem and /dev/port open only with CAP_SYS_RAWIO; the others for
// anybody the node lets in.
void raw_devices_need_rawio(ktest *t)
{
    for (unsigned int minor : {1u, 3u, 4u, 5u, 9u}) {
        node_scope n(t, 1, minor);
        if (!n.ok)
            return;
        long expect = minor == 1 || minor == 4 ? -EPERM : 0;
        {
            as_user user(1000);
            KT_EXPECT(t, user.ok());
            long err = n.open_error();
            if (err != expect)
                ktest_fail(t, __FILE__, __LINE__, "minor %u unprivileged: %ld, expected %ld", minor, err, expect);
        }
        KT_EXPECT_EQ(t, n.open_error(), 0);
    }
    fsfix_settle();
}

// Reads of /dev/zero: cleared a page at a time, a pending signal ends the
// read after the page in hand.
void zero_reads_by_pages(ktest *t)
{
    node_scope n(t, 1, 5);
    struct file *f = n.open();
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    constexpr size_t size = 10000;
    auto *buf = static_cast<unsigned char *>(kmalloc(size + 1, GFP_KERNEL_CTX));
    KT_EXPECT(t, buf != nullptr);
    if (buf) {
        loff_t pos = 0;
        memset(buf, 0xAA, size + 1);
        KT_EXPECT_EQ(t, fsfix_read(f, buf, size, &pos), (long)size);
        KT_EXPECT(t, all_bytes(buf, size, 0) && buf[size] == 0xAA);
        KT_EXPECT_EQ(t, fsfix_read(f, buf, 0, &pos), 0);
        {
            signal_pending_scope sig;
            memset(buf, 0xAA, size + 1);
            KT_EXPECT_EQ(t, fsfix_read(f, buf, size, &pos), (long)PAGE_SIZE);
            KT_EXPECT(t, all_bytes(buf, PAGE_SIZE, 0) && buf[PAGE_SIZE] == 0xAA);
            // A read of one page or less is done before the signal is seen.
            KT_EXPECT_EQ(t, fsfix_read(f, buf, 100, &pos), 100);
        }
        kfree(buf);
    }
    fsfix_close(f);
    fsfix_settle();
}

// Seeks of /dev/mem and /dev/port: set and current, positions below
// 0xFFFFF001 only, and a refused seek leaves the position.
void memory_seek_limits(ktest *t)
{
    node_scope n(t, 1, 1);
    struct file *f = n.open();
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    struct {
        loff_t offset;
        int whence;
        loff_t result;
        loff_t pos_after;
    } cases[] = {
        {0x1000, SEEK_SET, 0x1000, 0x1000},
        {0x10, SEEK_CUR, 0x1010, 0x1010},
        {-0x10, SEEK_CUR, 0x1000, 0x1000},
        {0xFFFFF000, SEEK_SET, 0xFFFFF000, 0xFFFFF000},
        {0xFFFFF001, SEEK_SET, -EOVERFLOW, 0xFFFFF000},
        {1, SEEK_CUR, -EOVERFLOW, 0xFFFFF000},
        {-1, SEEK_SET, -EOVERFLOW, 0xFFFFF000},
        {0x100000000ll, SEEK_SET, -EOVERFLOW, 0xFFFFF000},
        {0, SEEK_END, -EINVAL, 0xFFFFF000},
        {0, 3, -EINVAL, 0xFFFFF000},
        {0, SEEK_SET, 0, 0},
        {-1, SEEK_CUR, -EOVERFLOW, 0},
    };
    for (auto &c : cases) {
        loff_t r = fsfix_llseek(f, c.offset, c.whence);
        if (r != c.result || f->f_pos != c.pos_after)
            ktest_fail(t, __FILE__, __LINE__, "seek %llx/%d: %llx at %llx, expected %llx at %llx", c.offset,
                       c.whence, r, f->f_pos, c.result, c.pos_after);
    }
    fsfix_close(f);
    fsfix_settle();
}

// RAM in the first megabyte reads; RAM above it is refused and the
// program named; anything past the directly mapped memory is out of
// range.  (Page 0 is the BIOS's, not RAM: reading it needs an I/O
// mapping.)
void devmem_page_checks(ktest *t)
{
    node_scope n(t, 1, 1);
    struct file *f = n.open();
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    u8 buf[32], before[32];
    loff_t pos = 0x1010;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
    KT_EXPECT_EQ(t, pos, 0x1010 + (loff_t)sizeof(buf));
    KT_EXPECT(t, !memcmp(buf, __va(0x1010), sizeof(buf)));

    // Kernel RAM at 2 MiB: neither read nor written.
    memcpy(before, __va(0x200000), sizeof(before));
    memset(buf, 0x5A, sizeof(buf));
    pos = 0x200000;
    ktest_capture_begin();
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 16, &pos), -EPERM);
    KT_EXPECT_EQ(t, fsfix_write(f, buf, 16, &pos), -EPERM);
    const char *log = ktest_capture_end();
    char line[96];
    snprintf(line, sizeof(line), "Program %s tried to access /dev/mem between 200000->200010.", current->comm);
    KT_EXPECT(t, strstr(log, line) != nullptr);
    KT_EXPECT_EQ(t, pos, 0x200000);
    KT_EXPECT(t, !memcmp(before, __va(0x200000), sizeof(before)));

    // A read is checked over all of it before anything is copied; from
    // the last page below 1 MiB into the first one above.
    pos = 0xFFFF8;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 16, &pos), -EPERM);
    KT_EXPECT_EQ(t, pos, 0xFFFF8);

    // The end of the directly mapped memory bounds every access.
    u64 end = (u64)__pa(high_memory);
    pos = (loff_t)end - 8;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 16, &pos), -EFAULT);
    pos = 0xFFFFF000;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 16, &pos), -EFAULT);
    KT_EXPECT_EQ(t, fsfix_write(f, buf, 0x2000, &pos), -EFAULT);
    fsfix_close(f);
    fsfix_settle();
}

// /dev/port stops at the last port.
void port_stops_at_the_last_port(ktest *t)
{
    node_scope n(t, 1, 4);
    struct file *f = n.open();
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    u8 buf[16];
    loff_t pos = 65530;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 10, &pos), 6);
    KT_EXPECT_EQ(t, pos, 65536);
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 10, &pos), 0);
    KT_EXPECT_EQ(t, fsfix_write(f, buf, 10, &pos), 0);
    KT_EXPECT_EQ(t, pos, 65536);
    fsfix_close(f);
    fsfix_settle();
}

// ---------------------------------------------------------------- misc

struct misc_driver {
    int opens;
    struct file *last_file;
    void *private_seen;
};
misc_driver mdrv;

int mdrv_open(struct inode *, struct file *file)
{
    mdrv.opens++;
    mdrv.last_file = file;
    mdrv.private_seen = file->private_data;
    return 0;
}

ssize_t mdrv_read(struct file *, char *, size_t, loff_t *) { return -EIO; }

const struct file_operations mdrv_fops = {.read = mdrv_read, .open = mdrv_open};
const struct file_operations mdrv_noopen_fops = {.read = mdrv_read};

struct miscdevice make_misc(int minor, const char *name, const struct file_operations *fops = &mdrv_fops)
{
    struct miscdevice m = {};
    m.minor = minor;
    m.name = name;
    m.fops = fops;
    return m;
}

// Other parts of the system hold dynamic minors of their own from boot
// (the QoS devices, say): the cases count from the first one still free,
// found by asking for one and giving it back.
int first_free_dynamic_minor()
{
    struct miscdevice probe = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-probe");
    if (misc_register(&probe))
        return -1;
    int minor = probe.minor;
    misc_deregister(&probe);
    return minor;
}

// Dynamic minors 0-63 that are taken now, by anybody.
int dynamic_minors_in_use()
{
    int used = 0;
    for (int m = 0; m < 64; m++) {
        struct miscdevice probe = make_misc(m, "kt-misc-probe");
        if (misc_register(&probe))
            used++;
        else
            misc_deregister(&probe);
    }
    return used;
}

// Dynamic minors count down from 63: the first free one, then the next; a
// freed one is handed out again; a fixed minor in the range is passed over.
void dynamic_minors_count_down(ktest *t)
{
    int top = first_free_dynamic_minor();
    KT_EXPECT(t, top > 2);
    if (top <= 2)
        return;
    struct miscdevice a = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-a");
    struct miscdevice b = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-b");
    struct miscdevice c = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-c");
    struct miscdevice fixed = make_misc(top, "kt-misc-fixed");

    KT_EXPECT_EQ(t, misc_register(&a), 0);
    KT_EXPECT_EQ(t, a.minor, top);
    KT_EXPECT_EQ(t, misc_register(&b), 0);
    KT_EXPECT_EQ(t, b.minor, top - 1);
    KT_EXPECT(t, a.this_device && !IS_ERR(a.this_device));
    if (a.this_device && !IS_ERR(a.this_device)) {
        KT_EXPECT_EQ(t, a.this_device->devt, MKDEV(MISC_MAJOR, top));
        KT_EXPECT(t, dev_get_drvdata(a.this_device) == &a);
    }

    KT_EXPECT_EQ(t, misc_deregister(&a), 0);
    // A device that had a dynamic minor asks for one again.
    KT_EXPECT_EQ(t, a.minor, MISC_DYNAMIC_MINOR);
    KT_EXPECT_EQ(t, misc_register(&c), 0);
    KT_EXPECT_EQ(t, c.minor, top);
    KT_EXPECT_EQ(t, misc_deregister(&c), 0);

    // The top one held by a fixed registration: the dynamic one takes the
    // next free below b's.
    KT_EXPECT_EQ(t, misc_register(&fixed), 0);
    KT_EXPECT_EQ(t, misc_register(&c), 0);
    KT_EXPECT_EQ(t, c.minor, top - 2);
    KT_EXPECT_EQ(t, misc_deregister(&fixed), 0);
    KT_EXPECT_EQ(t, fixed.minor, top);
    KT_EXPECT_EQ(t, misc_deregister(&c), 0);
    KT_EXPECT_EQ(t, misc_deregister(&b), 0);
}

// Sixty-four dynamic minors (those others hold included), then -EBUSY;
// fixed minors are refused twice.
void minors_run_out_and_collide(ktest *t)
{
    constexpr int total = 64;
    const int n = total - dynamic_minors_in_use();
    KT_EXPECT(t, n > 0);
    if (n <= 0)
        return;
    auto *devs = static_cast<struct miscdevice *>(kzalloc((n + 1) * sizeof(struct miscdevice), GFP_KERNEL_CTX));
    KT_EXPECT(t, devs != nullptr);
    if (!devs)
        return;
    int registered = 0;
    // Each its own name: sysfs refuses a second device of one name.
    static char names[total + 1][16];
    for (int i = 0; i <= n; i++) {
        snprintf(names[i], sizeof(names[i]), "kt-misc-dyn%d", i);
        devs[i] = make_misc(MISC_DYNAMIC_MINOR, names[i]);
        int err = misc_register(&devs[i]);
        if (i < n) {
            if (err)
                ktest_fail(t, __FILE__, __LINE__, "registration %d: %d", i + 1, err);
            else
                registered++;
        } else {
            KT_EXPECT_EQ(t, err, -EBUSY);
            KT_EXPECT_EQ(t, devs[i].minor, MISC_DYNAMIC_MINOR);
        }
    }
    KT_EXPECT_EQ(t, registered, n);
    KT_EXPECT_EQ(t, devs[n - 1].minor, 0);
    for (int i = 0; i < registered; i++)
        misc_deregister(&devs[i]);
    kfree(devs);

    // A fixed minor nobody holds from boot (/dev/hpet holds 228).
    struct miscdevice h1 = make_misc(AGPGART_MINOR, "kt-misc-fixed");
    struct miscdevice h2 = make_misc(AGPGART_MINOR, "kt-misc-fixed2");
    KT_EXPECT_EQ(t, misc_register(&h1), 0);
    KT_EXPECT_EQ(t, misc_register(&h2), -EBUSY);
    KT_EXPECT_EQ(t, misc_deregister(&h1), 0);
    KT_EXPECT_EQ(t, misc_register(&h2), 0);
    KT_EXPECT_EQ(t, misc_deregister(&h2), 0);
    // Not registered (any more): refused with a warning.
    KT_EXPECT_EQ(t, misc_deregister(&h2), -EINVAL);
}

// An open of major 10 reaches the registered device's operations, with
// the device in private_data when it has an open routine; an unregistered
// minor gives -ENODEV.
void opens_reach_the_device(ktest *t)
{
    struct miscdevice m = make_misc(200, "kt-misc-open");
    struct miscdevice bare = make_misc(201, "kt-misc-bare", &mdrv_noopen_fops);
    KT_EXPECT_EQ(t, misc_register(&m), 0);
    KT_EXPECT_EQ(t, misc_register(&bare), 0);
    mdrv = {};
    {
        node_scope n(t, MISC_MAJOR, 200);
        struct file *f = n.open(O_RDONLY);
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT(t, f->f_op == &mdrv_fops);
            KT_EXPECT_EQ(t, mdrv.opens, 1);
            KT_EXPECT(t, mdrv.last_file == f);
            KT_EXPECT(t, mdrv.private_seen == &m);
            fsfix_close(f);
        }
    }
    {
        node_scope n(t, MISC_MAJOR, 201);
        struct file *f = n.open(O_RDONLY);
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT(t, f->f_op == &mdrv_noopen_fops);
            KT_EXPECT(t, f->private_data == nullptr);
            fsfix_close(f);
        }
    }
    {
        node_scope n(t, MISC_MAJOR, 202);
        if (n.ok)
            KT_EXPECT_EQ(t, n.open_error(O_RDONLY), -ENODEV);
    }
    KT_EXPECT_EQ(t, misc_deregister(&bare), 0);
    KT_EXPECT_EQ(t, misc_deregister(&m), 0);
    {
        // Gone with its registration.
        node_scope n(t, MISC_MAJOR, 200);
        if (n.ok)
            KT_EXPECT_EQ(t, n.open_error(O_RDONLY), -ENODEV);
    }
    KT_EXPECT_EQ(t, mdrv.opens, 1);
    fsfix_settle();
}

// The class's node callback: the device's mode when set, its node name
// when it has one.  Both take dynamic minors: the fixed ones belong to
// drivers that may be registered (the microcode loader holds its own).
void node_names_and_modes(ktest *t)
{
    struct miscdevice plain = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-plain");
    struct miscdevice named = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-ucode");
    named.nodename = "cpu/kt-microcode";
    named.mode = 0600;
    KT_EXPECT_EQ(t, misc_register(&plain), 0);
    KT_EXPECT_EQ(t, misc_register(&named), 0);
    for (struct miscdevice *m : {&plain, &named}) {
        struct device *dev = m->this_device;
        KT_EXPECT(t, dev && !IS_ERR(dev) && dev->class_ && dev->class_->devnode);
        if (!dev || IS_ERR(dev) || !dev->class_ || !dev->class_->devnode)
            continue;
        umode_t mode = 0;
        char *name = dev->class_->devnode(dev, &mode);
        if (m == &plain) {
            KT_EXPECT(t, name == nullptr);
            KT_EXPECT_EQ(t, mode, 0);
        } else {
            KT_EXPECT_STREQ(t, name, "cpu/kt-microcode");
            KT_EXPECT_EQ(t, mode, 0600);
        }
        kfree(name);
    }
    misc_deregister(&named);
    misc_deregister(&plain);
}

// The listing: newest first, minors right-aligned in three columns, an
// empty name for a device without one.
void listing_format(ktest *t)
{
    int top = first_free_dynamic_minor();
    struct miscdevice a = make_misc(MISC_DYNAMIC_MINOR, "kt-misc-list");
    struct miscdevice b = make_misc(229, nullptr);
    KT_EXPECT_EQ(t, misc_register(&a), 0);
    KT_EXPECT_EQ(t, misc_register(&b), 0);

    char buf[256];
    struct seq_file m;
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = sizeof(buf);
    loff_t pos = 0;
    for (void *v = misc_seq_ops.start(&m, &pos); v; v = misc_seq_ops.next(&m, v, &pos))
        misc_seq_ops.show(&m, v);
    misc_seq_ops.stop(&m, nullptr);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';

    char expect[32];
    snprintf(expect, sizeof(expect), "229 \n%3d kt-misc-list\n", a.minor);
    KT_EXPECT_EQ(t, a.minor, top);
    KT_EXPECT(t, !strncmp(buf, expect, strlen(expect)));
    misc_deregister(&b);
    misc_deregister(&a);
}

// ---------------------------------------------------------------- random

// The pools' counts, put back at the end of the scope.
class saved_counts {
public:
    saved_counts()
    {
        for (int i = 0; i < 3; i++)
            saved_[i] = pools[i]->entropy_count;
    }
    ~saved_counts()
    {
        for (int i = 0; i < 3; i++)
            WRITE_ONCE(pools[i]->entropy_count, saved_[i]);
    }
    saved_counts(const saved_counts &) = delete;
    saved_counts &operator=(const saved_counts &) = delete;

    static void set(int input, int blocking)
    {
        WRITE_ONCE(input_pool.entropy_count, input);
        WRITE_ONCE(blocking_pool.entropy_count, blocking);
    }

    static constexpr entropy_store *pools[3] = {&input_pool, &blocking_pool, &nonblocking_pool};

private:
    int saved_[3];
};

long ioctl(struct file *f, unsigned int cmd, void *arg)
{
    kernel_ds_scope ds;
    return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg);
}

// Reads of /dev/random: nothing for nothing, -EAGAIN without an estimate
// for a non-blocking file, at most 512 bytes, and only what the estimate
// allows.
void random_reads_follow_the_estimate(ktest *t)
{
    saved_counts saved;
    node_scope n(t, 1, 8);
    struct file *f = n.open(O_RDWR | O_NONBLOCK);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    u8 buf[1000];
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 0, &pos), 0);

    saved_counts::set(0, 0);
    KT_EXPECT_EQ(t, fsfix_read(f, buf, 100, &pos), -EAGAIN);

    // 112 bytes' worth in the input pool (just short of a background push):
    // a transfer moves them into the blocking pool, whose estimate then
    // allows fewer whole bytes, and the read gives exactly those.
    constexpr int input_eighths = 112 * 64;
    const int blocking_bytes = credit_entropy_count(blocking_pool.poolinfo, 0, 112 * 8) / 64;
    saved_counts::set(input_eighths, 0);
    ssize_t got = fsfix_read(f, buf, sizeof(buf), &pos);
    KT_EXPECT_EQ(t, got, blocking_bytes);
    KT_EXPECT(t, got > 0 && got < 112);
    // Writing mixes in and credits nothing.
    saved_counts::set(0, 800);
    KT_EXPECT_EQ(t, fsfix_write(f, buf, 300, &pos), 300);
    KT_EXPECT_EQ(t, blocking_pool.entropy_count, 800);
    fsfix_close(f);

    // /dev/urandom never waits.
    node_scope u(t, 1, 9);
    f = u.open(O_RDONLY | O_NONBLOCK);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        saved_counts::set(0, 0);
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, fsfix_read(f, buf, sizeof(buf), &pos), (long)sizeof(buf));
        KT_EXPECT(t, !all_bytes(buf, sizeof(buf), 0));
        KT_EXPECT(t, f->f_op->poll == nullptr);
        fsfix_close(f);
    }
    fsfix_settle();
}

struct blocked_reader {
    struct file *file;
    ssize_t result;
};

int read_blocking(void *arg)
{
    auto *r = static_cast<blocked_reader *>(arg);
    u8 buf[16];
    loff_t pos = 0;
    r->result = fsfix_read(r->file, buf, sizeof(buf), &pos);
    return 0;
}

// A blocking reader sleeps until the input pool holds a wake-up's worth,
// or until a signal comes.
void blocking_reader_waits_for_entropy(ktest *t)
{
    saved_counts saved;
    node_scope n(t, 1, 8);
    struct file *f = n.open(O_RDONLY);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    saved_counts::set(0, 0);
    {
        // A signal ends the wait before it starts.
        signal_pending_scope sig;
        u8 buf[16];
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(f, buf, sizeof(buf), &pos), -ERESTARTSYS);
    }
    blocked_reader r = {f, -1};
    task_struct *task = ktask_start(read_blocking, &r, "kt-random-rd");
    for (int i = 0; i < 20; i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, r.result, -1);
    credit_entropy_bits(&input_pool, 4096);
    ktask_wait_dead(task);
    KT_EXPECT(t, r.result > 0 && r.result <= 16);
    fsfix_close(f);
    fsfix_settle();
}

void random_ioctls(ktest *t)
{
    saved_counts saved;
    node_scope n(t, 1, 9);
    struct file *f = n.open(O_RDONLY);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    int v = -1;
    unsigned long flags;

    local_irq_save(flags);
    saved_counts::set(800, 0);
    long r = ioctl(f, RANDOM_GET_ENTROPY_COUNT, &v);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_EQ(t, v, 100);

    // A debit never takes the estimate below 0; a credit is clamped.
    saved_counts::set(800, 0);
    v = -1000;
    KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_TO_ENTROPY_COUNT, &v), 0);
    KT_EXPECT(t, input_pool.entropy_count >= 0 && input_pool.entropy_count < 64);
    v = 0x7FFFFFFF;
    KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_TO_ENTROPY_COUNT, &v), 0);
    // (A background push may already have drawn up to 128 bytes' worth.)
    KT_EXPECT(t, input_pool.entropy_count > input_pool.poolinfo->poolfracbits / 2);

    // Adding entropy with a negative credit mixes nothing.
    struct {
        random_entropy_input head;
        u32 words[4];
    } in = {{-8, 16}, {1, 2, 3, 4}};
    saved_counts::set(0, 0);
    KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_ENTROPY, &in), -EINVAL);
    in.head.entropy_count = 8;
    in.head.buf_size = -1;
    KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_ENTROPY, &in), -EINVAL);
    KT_EXPECT(t, input_pool.entropy_count < 8);
    in.head.buf_size = 16;
    KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_ENTROPY, &in), 0);
    KT_EXPECT(t, input_pool.entropy_count >= 6 * 8);

    // Zapping empties every estimate.
    for (unsigned int cmd : {RANDOM_ZAP_ENTROPY_COUNT, RANDOM_CLEAR_POOL}) {
        for (entropy_store *p : saved_counts::pools)
            WRITE_ONCE(p->entropy_count, 800);
        KT_EXPECT_EQ(t, ioctl(f, cmd, nullptr), 0);
        KT_EXPECT(t, input_pool.entropy_count < 64 && blocking_pool.entropy_count == 0 &&
                         nonblocking_pool.entropy_count == 0);
    }

    KT_EXPECT_EQ(t, ioctl(f, 0x5205, nullptr), -EINVAL);
    {
        as_user user(1000);
        v = 8;
        KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_TO_ENTROPY_COUNT, &v), -EPERM);
        KT_EXPECT_EQ(t, ioctl(f, RANDOM_ADD_ENTROPY, &in), -EPERM);
        KT_EXPECT_EQ(t, ioctl(f, RANDOM_CLEAR_POOL, nullptr), -EPERM);
        KT_EXPECT_EQ(t, ioctl(f, RANDOM_GET_ENTROPY_COUNT, &v), 0);
    }
    fsfix_close(f);
    fsfix_settle();
}

// Readable while the input pool holds a reader's wake-up, writable while
// it is below the writers' mark.
void random_poll_mask(ktest *t)
{
    saved_counts saved;
    node_scope n(t, 1, 8);
    struct file *f = n.open(O_RDONLY);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    constexpr unsigned int in = 0x41, out = 0x104;
    struct {
        int bits;
        unsigned int mask;
    } cases[] = {
        {0, out},
        {random_read_wakeup_bits - 1, out},
        {random_read_wakeup_bits, in | out},
        {random_write_wakeup_bits - 1, in | out},
        {random_write_wakeup_bits, in},
        {4096, in},
    };
    for (auto &c : cases) {
        unsigned long flags;
        local_irq_save(flags);
        saved_counts::set(c.bits << ENTROPY_SHIFT, 0);
        unsigned int mask = f->f_op->poll(f, nullptr);
        local_irq_restore(flags);
        if (mask != c.mask)
            ktest_fail(t, __FILE__, __LINE__, "%d bits: mask %#x, expected %#x", c.bits, mask, c.mask);
    }
    fsfix_close(f);
    fsfix_settle();
}

// A module's device keeps its module while a file has it open: the open
// takes the owner's reference the close gives back, and an owner on its
// way out refuses the open.
void a_module_device_pins_its_module(ktest *t)
{
    struct module owner = {};
    owner.state = MODULE_STATE_LIVE;
    owner.refptr = alloc_percpu(struct module_ref);
    if (!owner.refptr) {
        ktest_fail(t, __FILE__, __LINE__, "no per-CPU counts");
        return;
    }
    struct file_operations fops = mdrv_fops;
    fops.owner = &owner;
    struct miscdevice m = make_misc(203, "kt-misc-owned", &fops);
    KT_EXPECT_EQ(t, misc_register(&m), 0);
    {
        node_scope n(t, MISC_MAJOR, 203);
        struct file *f = n.open(O_RDONLY);
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT_EQ(t, module_refcount(&owner), 1ul);
            fsfix_close(f);
            fsfix_settle();
        }
        KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
        owner.state = MODULE_STATE_GOING;
        if (n.ok)
            KT_EXPECT_EQ(t, n.open_error(O_RDONLY), -ENODEV);
        KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    }
    KT_EXPECT_EQ(t, misc_deregister(&m), 0);
    fsfix_settle();
    free_percpu(owner.refptr);
}

KTEST_SUITE(chardev, KTEST_CASE(memory_minors_dispatch), KTEST_CASE(raw_devices_need_rawio),
            KTEST_CASE(zero_reads_by_pages), KTEST_CASE(memory_seek_limits), KTEST_CASE(devmem_page_checks),
            KTEST_CASE(port_stops_at_the_last_port), KTEST_CASE(dynamic_minors_count_down),
            KTEST_CASE(minors_run_out_and_collide), KTEST_CASE(opens_reach_the_device), KTEST_CASE(a_module_device_pins_its_module),
            KTEST_CASE(node_names_and_modes), KTEST_CASE(listing_format),
            KTEST_CASE(random_reads_follow_the_estimate), KTEST_CASE(blocking_reader_waits_for_entropy),
            KTEST_CASE(random_ioctls), KTEST_CASE(random_poll_mask));

} // namespace
