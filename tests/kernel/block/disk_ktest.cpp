// Disks on the test block driver: disk 0 holds an MBR with p1, p2, an
// extended p3 and the logical p5 and p6; disk 1 is blank.  The files of
// /proc and /sys are read through private mounts, as user space reads them.
#include <climits>

#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/pid_namespace.h>
#include <tovix/sched.h>
#include <tovix/vsprintf.h>
#include <tovix/writeback.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../fs/fs_fixture.h"
#include "tbd/tbd.h"

namespace {

// A private mount of a pseudo filesystem ("proc", "sysfs").
struct pseudo_mount {
    struct vfsmount *mnt = nullptr;
    explicit pseudo_mount(const char *type_name)
    {
        struct file_system_type *type = get_fs_type(type_name);
        if (type) {
            // proc is mounted for a pid namespace: the test's own.
            void *data = strcmp(type_name, "proc") ? nullptr : task_active_pid_ns(current);
            mnt = kern_mount_data(type, data);
            put_filesystem(type);
            if (IS_ERR(mnt))
                mnt = nullptr;
        }
    }
    ~pseudo_mount()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    struct file *open(const char *name, int flags)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return (struct file *)ERR_PTR(err);
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, flags);
        path_put(&path);
        return file;
    }
    ssize_t read(const char *name, char *buf, size_t size)
    {
        struct file *file = open(name, O_RDONLY);
        if (IS_ERR(file))
            return PTR_ERR(file);
        ssize_t n = fsfix_read_all(file, buf, size - 1, 4096);
        fsfix_close(file);
        buf[n > 0 ? n : 0] = 0;
        return n;
    }
    ssize_t write(const char *name, const char *text)
    {
        struct file *file = open(name, O_WRONLY);
        if (IS_ERR(file))
            return PTR_ERR(file);
        loff_t pos = 0;
        ssize_t n = fsfix_write(file, text, strlen(text), &pos);
        fsfix_close(file);
        return n;
    }
};

constexpr size_t TEXT = 8192;

char *text_buf() { return (char *)kzalloc(TEXT, GFP_KERNEL_CTX); }

struct gendisk *disk0(ktest *t)
{
    struct tbd_device *dev = tbd_get(0);
    KT_EXPECT(t, dev != nullptr);
    return dev ? dev->disk : nullptr;
}

// ---- The table read at registration, names and numbers.

struct expected_part {
    int partno;
    sector_t start;
    sector_t size; // 0: the slot must be empty
    const char *name;
};

void partitions_from_table(ktest *t)
{
    struct gendisk *disk = disk0(t);
    if (!disk)
        return;
    // The extended partition shows only its first two sectors.
    static const expected_part cases[] = {
        {1, 64, 100, "tbd0p1"}, {2, 164, 100, "tbd0p2"}, {3, 1000, 2, "tbd0p3"},
        {4, 0, 0, nullptr},     {5, 1010, 200, "tbd0p5"}, {6, 1520, 300, "tbd0p6"},
    };
    char name[DISK_NAME_LEN];
    for (const expected_part &c : cases) {
        struct hd_struct *p = disk_get_part(disk, c.partno);
        if (!c.size) {
            KT_EXPECT(t, p == nullptr);
            continue;
        }
        KT_EXPECT(t, p != nullptr);
        if (!p)
            continue;
        KT_EXPECT_EQ(t, p->start_sect, c.start);
        KT_EXPECT_EQ(t, part_nr_sects_read(p), c.size);
        KT_EXPECT_STREQ(t, disk_name(disk, c.partno, name), c.name);
        KT_EXPECT_STREQ(t, dev_name(part_to_dev(p)), c.name);
        // Numbers of the disk's own range, and the way back from them.
        KT_EXPECT_EQ(t, part_devt(p), MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + c.partno)));
        int partno = -1;
        struct gendisk *found = get_gendisk(part_devt(p), &partno);
        KT_EXPECT(t, found == disk);
        KT_EXPECT_EQ(t, partno, c.partno);
        if (found)
            put_disk(found);
        put_device(part_to_dev(p));
    }
    KT_EXPECT_EQ(t, blk_lookup_devt("tbd0", 3), MKDEV((unsigned)disk->major, (unsigned)disk->first_minor + 3));
    // A sector inside p5 is accounted to p5, one in the gap to the disk.
    rcu_read_lock();
    KT_EXPECT_EQ(t, disk_map_sector_rcu(disk, 1100)->partno, 5);
    KT_EXPECT_EQ(t, disk_map_sector_rcu(disk, 500)->partno, 0);
    rcu_read_unlock();
}

// ---- /proc/partitions, /proc/diskstats, /proc/devices.

void proc_files(ktest *t)
{
    struct gendisk *disk = disk0(t);
    pseudo_mount proc("proc");
    char *buf = text_buf();
    char line[96];
    KT_EXPECT(t, proc.mnt != nullptr);
    if (!disk || !proc.mnt || !buf)
        goto out;

    KT_EXPECT(t, proc.read("partitions", buf, TEXT) > 0);
    KT_EXPECT(t, strncmp(buf, "major minor  #blocks  name\n\n", 28) == 0);
    snprintf(line, sizeof(line), "%4d  %7d %10llu %s\n", disk->major, disk->first_minor, 4096ull, "tbd0");
    KT_EXPECT(t, strstr(buf, line) != nullptr);
    snprintf(line, sizeof(line), "%4d  %7d %10llu %s\n", disk->major, disk->first_minor + 6, 150ull, "tbd0p6");
    KT_EXPECT(t, strstr(buf, line) != nullptr);
    KT_EXPECT(t, strstr(buf, "tbd0p4") == nullptr);

    KT_EXPECT(t, proc.read("diskstats", buf, TEXT) > 0);
    // A partition nobody read: eleven zero counters after its name.
    snprintf(line, sizeof(line), "%4d %7d tbd0p2 0 0 0 0 0 0 0 0 0 0 0\n", disk->major, disk->first_minor + 2);
    KT_EXPECT(t, strstr(buf, line) != nullptr);
    snprintf(line, sizeof(line), "%4d %7d tbd0 ", disk->major, disk->first_minor);
    KT_EXPECT(t, strstr(buf, line) != nullptr);

    KT_EXPECT(t, proc.read("devices", buf, TEXT) > 0);
    snprintf(line, sizeof(line), "\n%3d tbd\n", disk->major);
    KT_EXPECT(t, strstr(buf, "\nBlock devices:\n") != nullptr);
    KT_EXPECT(t, strstr(buf, line) != nullptr);
    KT_EXPECT(t, strstr(buf, "\n259 blkext\n") != nullptr);
out:
    kfree(buf);
}

// ---- /sys/block/<disk>: the disk, a partition, the queue directory.

struct sysfs_read_case {
    const char *name;
    const char *text;
};

void sysfs_files(ktest *t)
{
    pseudo_mount sys("sysfs");
    char *buf = text_buf();
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt || !buf) {
        kfree(buf);
        return;
    }
    static const sysfs_read_case reads[] = {
        {"block/tbd0/size", "8192\n"},
        {"block/tbd0/range", "16\n"},
        {"block/tbd0/ext_range", "16\n"},
        {"block/tbd0/removable", "0\n"},
        {"block/tbd0/ro", "0\n"},
        {"block/tbd0/capability", "10\n"},
        {"block/tbd0/inflight", "       0        0\n"},
        {"block/tbd0/tbd0p1/start", "64\n"},
        {"block/tbd0/tbd0p1/size", "100\n"},
        {"block/tbd0/tbd0p1/partition", "1\n"},
        {"block/tbd0/tbd0p5/start", "1010\n"},
        {"block/tbd0/tbd0p2/stat",
         "       0        0        0        0        0        0        0        0        0        0        0\n"},
        {"block/tbd0/queue/logical_block_size", "512\n"},
        {"block/tbd0/queue/hw_sector_size", "512\n"},
        {"block/tbd0/queue/rotational", "1\n"},
        {"block/tbd1/size", "8192\n"},
    };
    for (const sysfs_read_case &c : reads) {
        ssize_t n = sys.read(c.name, buf, TEXT);
        if (n < 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.name, (int)n);
        else
            KT_EXPECT_STREQ(t, buf, c.text);
    }
    // The disk's statistics line has eleven counters.
    KT_EXPECT(t, sys.read("block/tbd0/stat", buf, TEXT) > 0);
    int fields = 0;
    for (char *p = buf; *p; p++)
        if (*p != ' ' && *p != '\n' && (p == buf || p[-1] == ' '))
            fields++;
    KT_EXPECT_EQ(t, fields, 11);

    // Tunables: what a write stores and what it refuses.
    struct write_case {
        const char *name;
        const char *text;
        ssize_t result; // the write's: its length or an error
        const char *after;
    };
    static const write_case writes[] = {
        {"block/tbd0/queue/max_sectors_kb", "3", -EINVAL, nullptr},
        {"block/tbd0/queue/max_sectors_kb", "64", 2, "64\n"},
        {"block/tbd0/queue/max_sectors_kb", "abc", -EINVAL, "64\n"},
        {"block/tbd0/queue/read_ahead_kb", "130", 3, "128\n"},
        {"block/tbd0/queue/nomerges", "5", 1, "1\n"},
        {"block/tbd0/queue/nomerges", "0", 1, "0\n"},
        {"block/tbd0/queue/rq_affinity", "2", 1, "2\n"},
        {"block/tbd0/queue/rq_affinity", "1", 1, "1\n"},
        {"block/tbd0/queue/rq_affinity", "7", 1, "1\n"},
        {"block/tbd0/queue/rotational", "0", 1, "0\n"},
        {"block/tbd0/queue/rotational", "1", 1, "1\n"},
        {"block/tbd0/queue/max_hw_sectors_kb", "4", -EACCES, nullptr},
    };
    for (const write_case &c : writes) {
        ssize_t n = sys.write(c.name, c.text);
        if (n != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %d, expected %d", c.name, c.text, (int)n, (int)c.result);
        if (c.after) {
            sys.read(c.name, buf, TEXT);
            if (strcmp(buf, c.after))
                ktest_fail(t, __FILE__, __LINE__, "%s <- %s: reads %s", c.name, c.text, buf);
        }
    }
    kfree(buf);
}

// ---- Partitions through the kernel interface, and the rescan.

void partition_api(ktest *t)
{
    struct tbd_device *dev = tbd_get(1);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct gendisk *disk = dev->disk;
    // Held open, as a program asking for a re-read holds it.
    struct block_device *whole = blkdev_get_by_dev(disk_devt(disk), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(whole));
    if (IS_ERR(whole))
        return;
    mutex_lock(&whole->bd_mutex);
    struct hd_struct *p = add_partition(disk, 2, 2048, 1024, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, PTR_ERR(add_partition(disk, 2, 4096, 8, 0, nullptr)), -EBUSY);
    // Slots 0-15 are the disk's own: 16 is beyond its maximum.
    KT_EXPECT_EQ(t, PTR_ERR(add_partition(disk, 16, 4096, 8, 0, nullptr)), -EINVAL);
    if (!IS_ERR(p)) {
        part_nr_sects_write(p, 512);
        KT_EXPECT_EQ(t, part_nr_sects_read(p), 512u);
    }
    mutex_unlock(&whole->bd_mutex);

    // The new partition opens with the size it was given.
    struct block_device *pb = blkdev_get_by_dev(MKDEV((unsigned)disk->major, (unsigned)disk->first_minor + 2),
                                                FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(pb));
    if (!IS_ERR(pb)) {
        KT_EXPECT_EQ(t, i_size_read(pb->bd_inode), 512 * 512);
        KT_EXPECT_EQ(t, whole->bd_part_count, 1u);
        KT_EXPECT_EQ(t, whole->bd_openers, 2);
        // An open partition keeps the table as it is.
        mutex_lock(&whole->bd_mutex);
        KT_EXPECT_EQ(t, rescan_partitions(disk, whole), -EBUSY);
        mutex_unlock(&whole->bd_mutex);
        KT_EXPECT(t, disk_get_part(disk, 2) != nullptr);
        put_device(part_to_dev(disk_get_part(disk, 2)));
        put_device(part_to_dev(disk_get_part(disk, 2)));
        blkdev_put(pb, FM_READ);
    }

    // Deleting empties the slot; a rescan of a blank disk finds nothing.
    mutex_lock(&whole->bd_mutex);
    delete_partition(disk, 2);
    delete_partition(disk, 9); // beyond the table: nothing
    KT_EXPECT(t, disk_get_part(disk, 2) == nullptr);
    p = add_partition(disk, 3, 100, 100, 0, nullptr);
    KT_EXPECT(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, rescan_partitions(disk, whole), 0);
    KT_EXPECT(t, disk_get_part(disk, 3) == nullptr);
    mutex_unlock(&whole->bd_mutex);
    blkdev_put(whole, FM_READ);
}

// ---- Opens and exclusive claims.

void open_claims(ktest *t)
{
    struct gendisk *disk = disk0(t);
    if (!disk)
        return;
    auto devt = [disk](int partno) { return MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + partno)); };
    int holder_a, holder_b, holder_c;
    const fmode_t excl = FM_READ | FM_EXCL;

    struct block_device *p1 = blkdev_get_by_dev(devt(1), excl, &holder_a);
    KT_EXPECT(t, !IS_ERR(p1));
    if (IS_ERR(p1))
        return;
    struct block_device *whole = p1->bd_contains;
    KT_EXPECT(t, whole != nullptr && whole != p1);
    KT_EXPECT_EQ(t, i_size_read(p1->bd_inode), 100 * 512);
    // The same holder again; another holder is refused.
    struct block_device *p1_again = blkdev_get_by_dev(devt(1), excl, &holder_a);
    KT_EXPECT(t, !IS_ERR(p1_again));
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(devt(1), excl, &holder_b)), -EBUSY);
    // Another partition by another holder is fine; the whole disk is not.
    struct block_device *p2 = blkdev_get_by_dev(devt(2), excl, &holder_b);
    KT_EXPECT(t, !IS_ERR(p2));
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(devt(0), excl, &holder_c)), -EBUSY);
    // Opens without a claim never conflict.
    struct block_device *shared = blkdev_get_by_dev(devt(0), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(shared));
    // p1's second open does not pass through the disk again.
    KT_EXPECT_EQ(t, whole->bd_part_count, 2u);
    KT_EXPECT_EQ(t, whole->bd_openers, 3);

    if (!IS_ERR(shared))
        blkdev_put(shared, FM_READ);
    if (!IS_ERR(p2))
        blkdev_put(p2, excl);
    if (!IS_ERR(p1_again))
        blkdev_put(p1_again, excl);
    blkdev_put(p1, excl);
    // With every claim gone the whole disk can be claimed.
    struct block_device *w = blkdev_get_by_dev(devt(0), excl, &holder_c);
    KT_EXPECT(t, !IS_ERR(w));
    if (!IS_ERR(w)) {
        KT_EXPECT_EQ(t, w->bd_openers, 1);
        KT_EXPECT_EQ(t, w->bd_part_count, 0u);
        blkdev_put(w, excl);
    }
    // A partition that does not exist.
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(devt(4), FM_READ, nullptr)), -ENXIO);
}

// ---- Sizes.

void block_sizes(ktest *t)
{
    struct gendisk *disk = disk0(t);
    if (!disk)
        return;
    struct block_device *b = blkdev_get_by_dev(disk_devt(disk), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(b));
    if (IS_ERR(b))
        return;
    unsigned old = b->bd_block_size;
    static const struct {
        int size;
        int result;
    } cases[] = {{3072, -EINVAL}, {256, -EINVAL}, {8192, -EINVAL}, {1024, 0}, {4096, 0}, {512, 0}};
    for (auto &c : cases) {
        KT_EXPECT_EQ(t, set_blocksize(b, c.size), c.result);
        if (!c.result) {
            KT_EXPECT_EQ(t, b->bd_block_size, (unsigned)c.size);
            KT_EXPECT_EQ(t, 1u << b->bd_inode->i_blkbits, (unsigned)c.size);
        }
    }
    loff_t size = i_size_read(b->bd_inode);
    bd_set_size(b, 1536);
    KT_EXPECT_EQ(t, b->bd_block_size, 512u);
    bd_set_size(b, 8192);
    KT_EXPECT_EQ(t, b->bd_block_size, 4096u);
    bd_set_size(b, size);
    set_blocksize(b, (int)old);
    blkdev_put(b, FM_READ);
}

// ---- A block special file: through the page cache to the driver and back.

void device_file_io(ktest *t)
{
    struct tbd_device *dev = tbd_get(0);
    struct fs_fixture f;
    if (!dev || fsfix_mount_ramfs(t, &f))
        return;
    dev_t p5 = MKDEV((unsigned)dev->disk->major, (unsigned)dev->disk->first_minor + 5);
    struct dentry *node = fsfix_mknod(f.root, "tbd0p5", S_IFBLK | 0600, p5);
    KT_EXPECT(t, !IS_ERR_OR_NULL(node));
    if (IS_ERR_OR_NULL(node)) {
        fsfix_unmount(&f);
        return;
    }
    struct file *file = fsfix_open(&f, node, O_RDWR);
    KT_EXPECT(t, !IS_ERR(file));
    if (!IS_ERR(file)) {
        const loff_t size = 200 * 512;
        char *buf = (char *)kmalloc(3000, GFP_KERNEL_CTX);
        char *back = (char *)kzalloc(3000, GFP_KERNEL_CTX);
        for (int i = 0; i < 3000; i++)
            buf[i] = (char)(i * 7 + 3);
        // Across a page boundary of the device.
        loff_t pos = 3000;
        KT_EXPECT_EQ(t, fsfix_write(file, buf, 3000, &pos), 3000);
        // Each dirty page goes out through the device's writepage, as
        // the writeback of the mapping hands them over.
        struct address_space *mapping = file->f_mapping;
        for (pgoff_t idx = 0; idx < 2; idx++) {
            struct page *page = find_lock_page(mapping, idx);
            KT_EXPECT(t, page != nullptr);
            if (!page)
                continue;
            struct writeback_control wbc = {};
            wbc.nr_to_write = 1;
            wbc.sync_mode = WB_SYNC_ALL;
            if (clear_page_dirty_for_io(page))
                KT_EXPECT_EQ(t, mapping->a_ops->writepage(page, &wbc), 0);
            else
                unlock_page(page);
            wait_on_page_writeback(page);
            put_page(page);
        }
        // The driver's storage holds it, at the partition's offset.
        tbd_copy_out(dev, 1010ull * 512 + 3000, back, 3000);
        KT_EXPECT(t, memcmp(buf, back, 3000) == 0);
        // Changed behind the cache, seen after the cache is dropped.
        memset(back, 0x5a, 512);
        tbd_copy_in(dev, 1010ull * 512 + 3000, back, 512);
        invalidate_bdev(I_BDEV(file->f_mapping->host));
        pos = 3000;
        KT_EXPECT_EQ(t, fsfix_read(file, back, 3000, &pos), 3000);
        KT_EXPECT_EQ(t, (unsigned char)back[0], 0x5a);
        KT_EXPECT(t, memcmp(buf + 512, back + 512, 3000 - 512) == 0);
        // The end of the device: reads stop there, writes find no room.
        pos = size;
        KT_EXPECT_EQ(t, fsfix_read(file, back, 100, &pos), 0);
        pos = size - 100;
        KT_EXPECT_EQ(t, fsfix_read(file, back, 3000, &pos), 100);
        pos = size;
        KT_EXPECT_EQ(t, fsfix_write(file, buf, 10, &pos), -ENOSPC);
        pos = size - 10;
        KT_EXPECT_EQ(t, fsfix_write(file, buf, 100, &pos), 10);
        KT_EXPECT_EQ(t, fsfix_llseek(file, 0, 2 /* SEEK_END */), size);
        kfree(buf);
        kfree(back);
        fsfix_close(file);
    }
    dput(node);
    fsfix_unmount(&f);
}

// ---- A disk removed while a file on it is open.

void teardown_while_open(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    struct tbd_device *dev = tbd_create(&p);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    dev_t devt = disk_devt(dev->disk);
    struct block_device *b = blkdev_get_by_dev(devt, FM_READ | FM_WRITE, nullptr);
    KT_EXPECT(t, !IS_ERR(b));
    if (IS_ERR(b))
        return;
    // Registration opened it once to read its table.
    KT_EXPECT_EQ(t, atomic_read(&dev->opens), 2);
    char name[DISK_NAME_LEN];
    strcpy(name, dev->disk->disk_name);

    tbd_destroy(dev);
    int transfers = atomic_read(&dev->transfers);
    // The number serves nothing any more, and the disk left the files.
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(devt, FM_READ, nullptr)), -ENXIO);
    pseudo_mount proc("proc");
    char *buf = text_buf();
    if (proc.mnt && buf) {
        proc.read("partitions", buf, TEXT);
        KT_EXPECT(t, strstr(buf, name) == nullptr);
    }
    kfree(buf);
    // Reading through the open device fails without reaching the driver.
    struct page *page = read_mapping_page(b->bd_inode->i_mapping, 3, nullptr);
    KT_EXPECT(t, IS_ERR(page) || PageError(page));
    if (!IS_ERR(page))
        put_page(page);
    KT_EXPECT_EQ(t, atomic_read(&dev->transfers), transfers);
    blkdev_put(b, FM_READ | FM_WRITE);
    KT_EXPECT_EQ(t, tbd_late_calls(), 0);
}

// ---- GPT headers that lie about their entry array (images of
// tools/mkdiskimg in the boot's RAM disk), scanned on a disk of their size
// so that the alternate header sits at the last LBA.  Neither copy may be
// believed: no partition, no read past the disk, the table unrecognised.

struct hostile_table {
    const char *image;
    const char *what;
};

const hostile_table kHostileGpt[] = {
    // 0x02000001 entries of 128 bytes: 128 bytes in 32-bit arithmetic,
    // and the array's CRC is made for those 128 bytes.
    {"/disk/gpt-wrapped-count.img", "entry count whose byte size wraps"},
    {"/disk/gpt-array-past-end.img", "entry array running past the last LBA"},
};

void hostile_gpt_headers(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    for (const hostile_table &c : kHostileGpt) {
        struct tbd_device *dev = tbd_create(&p);
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            return;
        struct gendisk *disk = dev->disk;
        KT_EXPECT_EQ(t, tbd_load_image(dev, c.image), 0);
        struct block_device *whole = blkdev_get_by_dev(disk_devt(disk), FM_READ, nullptr);
        KT_EXPECT(t, !IS_ERR(whole));
        if (IS_ERR(whole)) {
            tbd_destroy(dev);
            return;
        }
        char unknown[48];
        snprintf(unknown, sizeof(unknown), " %s: unknown partition table\n", disk->disk_name);
        mutex_lock(&whole->bd_mutex);
        ktest_capture_begin();
        int res = rescan_partitions(disk, whole);
        const char *log = ktest_capture_end();
        mutex_unlock(&whole->bd_mutex);
        KT_EXPECT_EQ(t, res, 0);
        if (!strstr(log, unknown))
            ktest_fail(t, __FILE__, __LINE__, "%s: the scan said \"%s\"", c.what, log);
        KT_EXPECT(t, !strstr(log, "beyond EOD"));
        for (int partno = 1; partno < disk_max_parts(disk); partno++) {
            struct hd_struct *part = disk_get_part(disk, partno);
            if (part) {
                ktest_fail(t, __FILE__, __LINE__, "%s: partition %d at %llu", c.what, partno,
                           (unsigned long long)part->start_sect);
                put_device(part_to_dev(part));
            }
        }
        blkdev_put(whole, FM_READ);
        tbd_destroy(dev);
    }
}

// ---- Majors, extended numbers, disks without partition numbers, read-only.

void majors(ktest *t)
{
    int first = register_blkdev(0, "disk_ktest_a");
    KT_EXPECT(t, first > 0 && first < 255 && first != BLOCK_EXT_MAJOR % 255);
    int second = register_blkdev(0, "disk_ktest_twenty_chars");
    KT_EXPECT(t, second > 0 && second < first);
    KT_EXPECT_EQ(t, register_blkdev((unsigned)first, "again"), -EBUSY);
    pseudo_mount proc("proc");
    char *buf = text_buf();
    char line[64];
    if (proc.mnt && buf && proc.read("devices", buf, TEXT) > 0) {
        // Names keep their first 15 characters.
        snprintf(line, sizeof(line), "\n%3d disk_ktest_twen\n", second);
        KT_EXPECT(t, strstr(buf, line) != nullptr);
    }
    unregister_blkdev((unsigned)second, "disk_ktest_twenty_chars");
    unregister_blkdev((unsigned)first, "disk_ktest_a");
    if (proc.mnt && buf && proc.read("devices", buf, TEXT) > 0)
        KT_EXPECT(t, strstr(buf, "disk_ktest") == nullptr);
    kfree(buf);
}

void extended_numbers(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    p.flags = GENHD_FL_EXT_DEVT;
    struct tbd_device *dev = tbd_create(&p);
    p.minors = 1;
    p.flags = 0;
    struct tbd_device *single = tbd_create(&p);
    KT_EXPECT(t, dev != nullptr && single != nullptr);
    if (!dev || !single)
        return;
    struct gendisk *disk = dev->disk;
    struct block_device *whole = blkdev_get_by_dev(disk_devt(disk), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(whole));
    if (!IS_ERR(whole)) {
        mutex_lock(&whole->bd_mutex);
        struct hd_struct *own = add_partition(disk, 15, 100, 10, 0, nullptr);
        struct hd_struct *ext = add_partition(disk, 16, 200, 10, 0, nullptr);
        KT_EXPECT(t, !IS_ERR(own) && !IS_ERR(ext));
        if (!IS_ERR(own) && !IS_ERR(ext)) {
            KT_EXPECT_EQ(t, MAJOR(part_devt(own)), (unsigned)disk->major);
            KT_EXPECT_EQ(t, MAJOR(part_devt(ext)), (unsigned)BLOCK_EXT_MAJOR);
            dev_t ext_devt = part_devt(ext);
            int partno = -1;
            struct gendisk *found = get_gendisk(ext_devt, &partno);
            KT_EXPECT(t, found == disk);
            KT_EXPECT_EQ(t, partno, 16);
            if (found)
                put_disk(found);
            // A freed extended number is handed out again.
            delete_partition(disk, 16);
            rcu_barrier();
            ext = add_partition(disk, 17, 300, 10, 0, nullptr);
            KT_EXPECT(t, !IS_ERR(ext));
            if (!IS_ERR(ext))
                KT_EXPECT_EQ(t, part_devt(ext), ext_devt);
        }
        // 256 slots with extended numbers: numbers past them, or below 0,
        // name no slot, and the table (its lookup cache just before slot
        // 0 included) stays as it was.
        struct disk_part_tbl *tbl = rcu_dereference_raw(disk->part_tbl);
        struct hd_struct *cached = rcu_dereference_raw(tbl->last_lookup);
        static const int refused[] = {256, 257, INT_MAX - 1, INT_MAX, -1, INT_MIN};
        for (int partno : refused) {
            struct hd_struct *p = add_partition(disk, partno, 400, 10, 0, nullptr);
            if (PTR_ERR(p) != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "partition %d: %ld", partno, PTR_ERR(p));
        }
        KT_EXPECT(t, rcu_dereference_raw(disk->part_tbl) == tbl);
        KT_EXPECT(t, rcu_dereference_raw(tbl->last_lookup) == cached);
        struct hd_struct *last = add_partition(disk, 255, 400, 10, 0, nullptr);
        KT_EXPECT(t, !IS_ERR(last));
        if (!IS_ERR(last))
            delete_partition(disk, 255);
        mutex_unlock(&whole->bd_mutex);
        // Read-only reaches every partition.
        set_disk_ro(disk, 1);
        struct hd_struct *p15 = disk_get_part(disk, 15);
        KT_EXPECT(t, p15 && p15->policy == 1);
        if (p15)
            put_device(part_to_dev(p15));
        KT_EXPECT_EQ(t, bdev_read_only(whole), 1);
        set_disk_ro(disk, 0);
        blkdev_put(whole, FM_READ);
    }
    // One minor and no extended numbers: no partitions at all.
    struct block_device *sw = blkdev_get_by_dev(disk_devt(single->disk), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(sw));
    if (!IS_ERR(sw)) {
        KT_EXPECT(t, !disk_part_scan_enabled(single->disk));
        mutex_lock(&sw->bd_mutex);
        KT_EXPECT_EQ(t, PTR_ERR(add_partition(single->disk, 1, 100, 10, 0, nullptr)), -EINVAL);
        mutex_unlock(&sw->bd_mutex);
        blkdev_put(sw, FM_READ);
    }
    tbd_destroy(single);
    tbd_destroy(dev);
}

} // namespace

KTEST_SUITE(disk, KTEST_CASE(majors), KTEST_CASE(extended_numbers), KTEST_CASE(partitions_from_table), KTEST_CASE(proc_files), KTEST_CASE(sysfs_files),
            KTEST_CASE(partition_api), KTEST_CASE(open_claims), KTEST_CASE(block_sizes), KTEST_CASE(device_file_io),
            KTEST_CASE(teardown_while_open), KTEST_CASE(hostile_gpt_headers));
