// The unpacker on archives built here, member by member: the cases a
// RAM disk of its own per case would be too dear for.  unpack_to_rootfs is
// start-up code, so this is a boot suite; it works in "/unpack" of rootfs.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/initrd.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "initramfs_view.h"

namespace {

// An archive under construction.
struct archive {
    char *buf;
    unsigned long len, size;
};

void pad4(archive &a)
{
    while (a.len & 3)
        a.buf[a.len++] = '\0';
}

// One member; name_size 0 means the name's length plus its NUL.
void member(archive &a, const char *name, unsigned int mode, const char *body, unsigned long body_len,
            unsigned int ino = 0, unsigned int nlink = 1, unsigned long name_size = 0)
{
    if (!name_size)
        name_size = strlen(name) + 1;
    if (a.len + 110 + name_size + body_len + 8 > a.size)
        return;
    char hdr[111];
    snprintf(hdr, sizeof(hdr), "070701%08X%08X%08X%08X%08X%08X%08lX%08X%08X%08X%08X%08lX%08X", ino, mode, 0u, 0u,
             nlink, 1400000000u, body_len, 0u, 0u, 0u, 0u, name_size, 0u);
    memcpy(a.buf + a.len, hdr, 110);
    a.len += 110;
    // The name as stored: name_size bytes, whatever they hold.
    memcpy(a.buf + a.len, name, name_size);
    a.len += name_size;
    pad4(a);
    memcpy(a.buf + a.len, body, body_len);
    a.len += body_len;
    pad4(a);
}

void trailer(archive &a) { member(a, "TRAILER!!!", 0, "", 0); }

struct archive_guard {
    archive a;
    archive_guard() : a{static_cast<char *>(kmalloc(16384, GFP_KERNEL_CTX)), 0, 16384} {}
    ~archive_guard() { kfree(a.buf); }
};

bool setup(ktest *t)
{
    const long err = sys_mkdir("unpack", 0755);
    if (err && err != -EEXIST) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir unpack: %ld", err);
        return false;
    }
    return true;
}

unsigned int type_of(const char *path)
{
    rootfs_node n;
    return rootfs_lstat(path, &n) ? 0 : n.mode & S_IFMT;
}

void expect_text(ktest *t, const char *path, const char *want)
{
    char buf[32];
    const long n = rootfs_read(path, buf, sizeof(buf) - 1);
    buf[n < 0 ? 0 : n] = '\0';
    if (n < 0 || strcmp(buf, want) != 0)
        ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\", expected \"%s\"", path, n, buf, want);
}

// An object of another type under the member's name goes first: an empty
// directory for a file, a file for a directory.
void replaces_other_types(ktest *t)
{
    archive_guard g;
    if (!g.a.buf || !setup(t))
        return;
    member(g.a, "unpack/was-dir", S_IFDIR | 0755, "", 0);
    member(g.a, "unpack/was-file", S_IFREG | 0644, "x", 1);
    member(g.a, "unpack/was-dir", S_IFREG | 0644, "file", 4);
    member(g.a, "unpack/was-file", S_IFDIR | 0700, "", 0);
    trailer(g.a);
    KT_EXPECT(t, unpack_to_rootfs(g.a.buf, g.a.len) == nullptr);
    KT_EXPECT_EQ(t, type_of("/unpack/was-dir"), S_IFREG);
    expect_text(t, "/unpack/was-dir", "file");
    KT_EXPECT_EQ(t, type_of("/unpack/was-file"), S_IFDIR);
}

// A link target longer than a path may be is skipped, silently; the next
// member is still made.
void overlong_symlink_skipped(ktest *t)
{
    archive_guard g;
    if (!g.a.buf || !setup(t))
        return;
    char *target = static_cast<char *>(kmalloc(4097, GFP_KERNEL_CTX));
    if (!target)
        return;
    memset(target, 'a', 4097);
    member(g.a, "unpack/long", S_IFLNK | 0777, target, 4097);
    member(g.a, "unpack/after-long", S_IFREG | 0644, "ok", 2);
    trailer(g.a);
    kfree(target);
    KT_EXPECT(t, unpack_to_rootfs(g.a.buf, g.a.len) == nullptr);
    KT_EXPECT_EQ(t, type_of("/unpack/long"), 0);
    expect_text(t, "/unpack/after-long", "ok");
}

// Hard links are matched within one archive: the same inode number in the
// next archive is another file.
void links_do_not_cross_archives(ktest *t)
{
    archive_guard g;
    if (!g.a.buf || !setup(t))
        return;
    member(g.a, "unpack/h1", S_IFREG | 0644, "", 0, 900, 2);
    member(g.a, "unpack/h2", S_IFREG | 0644, "one", 3, 900, 2);
    trailer(g.a);
    member(g.a, "unpack/h3", S_IFREG | 0644, "two", 3, 900, 2);
    trailer(g.a);
    KT_EXPECT(t, unpack_to_rootfs(g.a.buf, g.a.len) == nullptr);
    rootfs_node n1, n2, n3;
    KT_EXPECT_EQ(t, rootfs_lstat("/unpack/h1", &n1), 0);
    KT_EXPECT_EQ(t, rootfs_lstat("/unpack/h2", &n2), 0);
    KT_EXPECT_EQ(t, rootfs_lstat("/unpack/h3", &n3), 0);
    KT_EXPECT_EQ(t, n1.ino, n2.ino);
    KT_EXPECT(t, n3.ino != n1.ino);
    expect_text(t, "/unpack/h1", "one");
    expect_text(t, "/unpack/h3", "two");
}

// How an archive may go wrong, and what must be true afterwards.
void damaged_members(ktest *t)
{
    if (!setup(t))
        return;
    char body[64];
    memset(body, 'b', sizeof(body));
    static const struct {
        const char *what, *message;
    } cases[] = {
        {"body cut", "truncated archive"},
        {"linked body cut", "truncated archive"},
        {"link name unterminated", "broken name"},
        {"padding", "broken padding"},
    };
    for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        archive_guard g;
        if (!g.a.buf)
            return;
        unsigned long cut = 0;
        switch (i) {
        case 0:
            member(g.a, "unpack/cut", S_IFREG | 0644, body, sizeof(body));
            cut = 20;
            break;
        case 1:
            // The first name has no body; the last one's is cut off: the
            // first goes back to the empty file it was.
            member(g.a, "unpack/l1", S_IFREG | 0644, "", 0, 901, 2);
            member(g.a, "unpack/l2", S_IFREG | 0644, body, sizeof(body), 901, 2);
            cut = 20;
            break;
        case 2:
            member(g.a, "unpack/sl-bad", S_IFLNK | 0777, "target", 6, 0, 1, 13);
            break;
        case 3:
            member(g.a, "unpack/pad", S_IFREG | 0644, "p", 1);
            trailer(g.a);
            g.a.buf[g.a.len++] = '\0';
            g.a.buf[g.a.len++] = '\0';
            member(g.a, "unpack/after-pad", S_IFREG | 0644, "q", 1);
            break;
        }
        const char *msg = unpack_to_rootfs(g.a.buf, g.a.len - cut);
        if (!msg || strcmp(msg, cases[i].message) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", cases[i].what, msg ? msg : "(none)",
                       cases[i].message);
    }
    KT_EXPECT_EQ(t, type_of("/unpack/cut"), 0);
    KT_EXPECT_EQ(t, type_of("/unpack/l2"), 0);
    rootfs_node n;
    KT_EXPECT_EQ(t, rootfs_lstat("/unpack/l1", &n), 0);
    KT_EXPECT_EQ(t, n.size, 0);
    KT_EXPECT_EQ(t, n.nlink, 1);
    KT_EXPECT_EQ(t, type_of("/unpack/sl-bad"), 0);
    // Made before the bad padding, and nothing after it.
    expect_text(t, "/unpack/pad", "p");
    KT_EXPECT_EQ(t, type_of("/unpack/after-pad"), 0);
}

} // namespace

KTEST_BOOT_SUITE(unpack, KTEST_CASE(replaces_other_types), KTEST_CASE(overlong_symlink_skipped),
                 KTEST_CASE(links_do_not_cross_archives), KTEST_CASE(damaged_members));
