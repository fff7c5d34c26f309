// The tree start-up unpacked into rootfs, seen where the first program
// would see it: after the start-up files were released.  The built-in
// archive's tree is there in every boot.  Boots with a test RAM disk say
// which one on the command line:
//   ktest.initramfs_tree     the tree of tests/initramfs/tree-{a,b}.list
//   ktest.initramfs_damaged  before.list followed by a broken victim.list
#include <tovix/bootmem.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/initrd.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/page-flags.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "initramfs_view.h"

namespace {

bool tree_boot() { return ktest_cmdline_has("ktest.initramfs_tree"); }

// What one name must show.
struct expected_node {
    const char *path;
    unsigned int mode; // type and permission bits
    unsigned int uid, gid;
    long mtime;
    unsigned int rdev_major, rdev_minor;
};

void expect_node(ktest *t, const expected_node &e)
{
    rootfs_node n;
    const int err = rootfs_lstat(e.path, &n);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "%s: lstat %d", e.path, err);
        return;
    }
    if (n.mode != e.mode || n.uid != e.uid || n.gid != e.gid || n.mtime != e.mtime ||
        n.rdev_major != e.rdev_major || n.rdev_minor != e.rdev_minor)
        ktest_fail(t, __FILE__, __LINE__,
                   "%s: mode %#o uid %u gid %u mtime %ld dev %u:%u, expected %#o %u %u %ld %u:%u", e.path, n.mode,
                   n.uid, n.gid, n.mtime, n.rdev_major, n.rdev_minor, e.mode, e.uid, e.gid, e.mtime, e.rdev_major,
                   e.rdev_minor);
}

// The whole body of path, which must be exactly want.
void expect_body(ktest *t, const char *path, const char *want)
{
    char buf[128];
    const long n = rootfs_read(path, buf, sizeof(buf) - 1);
    if (n < 0) {
        ktest_fail(t, __FILE__, __LINE__, "%s: read %ld", path, n);
        return;
    }
    buf[n] = '\0';
    if (strcmp(buf, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "%s holds \"%s\", expected \"%s\"", path, buf, want);
}

// ---- the built-in archive: in every boot, however the RAM disk went

void builtin_tree(ktest *t)
{
    // Its times are the archive's, not checked; owners root.
    static const struct {
        const char *path;
        unsigned int mode, major, minor;
    } builtin[] = {
        {"/dev", S_IFDIR | 0755, 0, 0},
        {"/dev/console", S_IFCHR | 0600, 5, 1},
        {"/root", S_IFDIR | 0700, 0, 0},
    };
    for (const auto &b : builtin) {
        rootfs_node n;
        const int err = rootfs_lstat(b.path, &n);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "%s: lstat %d", b.path, err);
            continue;
        }
        if (n.mode != b.mode || n.uid || n.gid || n.rdev_major != b.major || n.rdev_minor != b.minor)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode %#o owner %u:%u dev %u:%u", b.path, n.mode, n.uid, n.gid,
                       n.rdev_major, n.rdev_minor);
    }
}

// rootfs is tmpfs, unless a root device or a "rootfstype=" list without
// tmpfs asks for ramfs.
void rootfs_filesystem(ktest *t)
{
    const long want = ktest_cmdline_has("ktest.rootfs_ramfs") ? 0x858458f6 : 0x01021994;
    KT_EXPECT_EQ(t, rootfs_statfs_type("/"), want);
}

// ---- the test tree

void tree_members(ktest *t)
{
    if (!tree_boot())
        return;
    // Directories keep the times of their own headers although members
    // were made inside them later; symbolic links have their own times
    // and owners.
    static const expected_node nodes[] = {
        {"/d", S_IFDIR | 0755, 0, 0, 1400000000, 0, 0},
        {"/d/sub", S_IFDIR | 0750, 1000, 100, 1400000100, 0, 0},
        {"/d/sub/hello", S_IFREG | 0640, 1000, 100, 1400000200, 0, 0},
        {"/d/rel", S_IFLNK | 0777, 1000, 100, 1400000400, 0, 0},
        {"/d/abs", S_IFLNK | 0777, 0, 0, 1400000500, 0, 0},
        {"/d/null", S_IFCHR | 0666, 0, 0, 1400000600, 1, 3},
        {"/d/disk", S_IFBLK | 0660, 0, 6, 1400000700, 8, 300},
        {"/d/fifo", S_IFIFO | 0620, 1000, 100, 1400000800, 0, 0},
        {"/d/sock", S_IFSOCK | 0755, 0, 0, 1400000900, 0, 0},
        {"/init", S_IFREG | 0755, 0, 0, 1400001000, 0, 0},
        // The second archive, compressed after NUL padding.
        {"/late", S_IFDIR | 0700, 2000, 2000, 1400002000, 0, 0},
        {"/late/note", S_IFREG | 0600, 2000, 2000, 1400002100, 0, 0},
    };
    for (const auto &e : nodes)
        expect_node(t, e);
    expect_body(t, "/d/sub/hello", "hello, rootfs\n");
    expect_body(t, "/late/note", "from the second archive\n");
}

// Three members of one inode, the body only with the last: three names of
// one inode, each with the body.
void three_links_one_inode(ktest *t)
{
    if (!tree_boot())
        return;
    static const char *const names[] = {"/d/one", "/d/two", "/d/sub/three"};
    rootfs_node first;
    KT_EXPECT_EQ(t, rootfs_lstat(names[0], &first), 0);
    for (const char *name : names) {
        rootfs_node n;
        KT_EXPECT_EQ(t, rootfs_lstat(name, &n), 0);
        KT_EXPECT_EQ(t, n.ino, first.ino);
        KT_EXPECT_EQ(t, n.nlink, 3);
        KT_EXPECT_EQ(t, n.mode, S_IFREG | 0604);
        KT_EXPECT_EQ(t, n.size, 22);
        expect_body(t, name, "one body, three names\n");
    }
}

void symlink_targets(ktest *t)
{
    if (!tree_boot())
        return;
    char buf[64];
    KT_EXPECT_EQ(t, rootfs_readlink("/d/rel", buf, sizeof(buf)), 9);
    KT_EXPECT_STREQ(t, buf, "sub/hello");
    KT_EXPECT_EQ(t, rootfs_readlink("/d/abs", buf, sizeof(buf)), 12);
    KT_EXPECT_STREQ(t, buf, "/d/sub/hello");
    // Both lead to the file.
    expect_body(t, "/d/rel", "hello, rootfs\n");
    expect_body(t, "/d/abs", "hello, rootfs\n");
}

// The directory holds exactly the archive's names, each with its type.
void directory_listing(ktest *t)
{
    if (!tree_boot())
        return;
    static const struct {
        const char *name;
        unsigned char type;
    } want[] = {
        {".", DT_DIR},   {"..", DT_DIR},  {"sub", DT_DIR},  {"one", DT_REG},   {"two", DT_REG},  {"rel", DT_LNK},
        {"abs", DT_LNK}, {"null", DT_CHR}, {"disk", DT_BLK}, {"fifo", DT_FIFO}, {"sock", DT_SOCK},
    };
    constexpr unsigned int kWant = sizeof(want) / sizeof(want[0]);
    rootfs_dirent got[16];
    const int n = rootfs_list("/d", got, 16);
    KT_EXPECT_EQ(t, n, kWant);
    for (const auto &w : want) {
        int found = 0;
        for (int i = 0; i < n; i++)
            if (strcmp(got[i].name, w.name) == 0) {
                found++;
                if (got[i].type != w.type)
                    ktest_fail(t, __FILE__, __LINE__, "%s: type %u, expected %u", w.name, got[i].type, w.type);
            }
        if (found != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s listed %d times", w.name, found);
    }
}

// The unpacker's writes were released before the first program would
// start: executing "/init" (which denies writers) must not meet one.
void init_has_no_writer(ktest *t)
{
    if (!tree_boot())
        return;
    struct file *f = filp_open("/init", O_RDONLY, 0);
    KT_EXPECT(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    KT_EXPECT_EQ(t, atomic_read(&file_inode(f)->i_writecount), 0);
    KT_EXPECT_EQ(t, deny_write_access(f), 0);
    allow_write_access(f);
    fput(f);
}

// The RAM disk is gone once unpacked: forgotten, and its pages given back
// unless "retain_initrd" keeps them.
void ramdisk_released(ktest *t)
{
    KT_EXPECT_EQ(t, initrd_start, 0);
    KT_EXPECT_EQ(t, initrd_end, 0);
    const unsigned long image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
    // Where the loader put it (these machines keep it in the direct mapping,
    // so it was never moved).
    if (!image || !size || PFN_UP(image + size) > max_low_pfn)
        return;
    const bool retained = ktest_cmdline_has("retain_initrd");
    unsigned long wrong = 0;
    for (unsigned long pa = image & PAGE_MASK; pa < image + size; pa += PAGE_SIZE)
        if (PageReserved(pfn_to_page(pa >> PAGE_SHIFT)) != retained)
            wrong++;
    if (wrong)
        ktest_fail(t, __FILE__, __LINE__, "%lu RAM-disk pages %s", wrong, retained ? "freed" : "still reserved");
}

// ---- a damaged RAM disk: what came before the damage is all there, the
// broken member is not

void damaged_archive(ktest *t)
{
    if (!ktest_cmdline_has("ktest.initramfs_damaged"))
        return;
    expect_node(t, {"/before", S_IFDIR | 0755, 0, 0, 1400003000, 0, 0});
    expect_node(t, {"/before/kept", S_IFREG | 0644, 0, 0, 1400003100, 0, 0});
    expect_body(t, "/before/kept", "kept through the damage that follows\n");
    rootfs_node n;
    KT_EXPECT_EQ(t, rootfs_lstat("/victim", &n), -ENOENT);
}

// ---- what prepare_namespace asks of the RAM-disk loader (start-up code)

void initrd_load_node(ktest *t)
{
    // A leftover image goes; the RAM-disk node is made afresh over an old one.
    const long fd = sys_open("/initrd.image", O_WRONLY | O_CREAT, 0600);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0)
        sys_close((unsigned int)fd);
    KT_EXPECT_EQ(t, sys_mknod("/dev/ram", S_IFIFO | 0644, 0), 0);
    KT_EXPECT_EQ(t, initrd_load(), 0);
    rootfs_node n;
    KT_EXPECT_EQ(t, rootfs_lstat("/initrd.image", &n), -ENOENT);
    // "noinitrd" leaves the old object alone.
    KT_EXPECT_EQ(t, rootfs_lstat("/dev/ram", &n), 0);
    if (mount_initrd) {
        KT_EXPECT_EQ(t, n.mode, S_IFBLK | 0600);
        KT_EXPECT_EQ(t, n.rdev_major, 1);
        KT_EXPECT_EQ(t, n.rdev_minor, 0);
    } else {
        KT_EXPECT_EQ(t, n.mode, S_IFIFO | 0644);
    }
    sys_unlink("/dev/ram");
}

} // namespace

KTEST_BOOT_SUITE(initrd_load, KTEST_CASE(initrd_load_node));

KTEST_SUITE(initramfs, KTEST_CASE(builtin_tree), KTEST_CASE(rootfs_filesystem), KTEST_CASE(tree_members), KTEST_CASE(three_links_one_inode),
            KTEST_CASE(symlink_targets), KTEST_CASE(directory_listing), KTEST_CASE(init_has_no_writer),
            KTEST_CASE(ramdisk_released), KTEST_CASE(damaged_archive));
