// Extended attributes and access control lists as a program sees them:
// the size and name limits, the create/replace flags and the name-space
// rules on tmpfs through the path, "l" and "f" forms of every call; bad
// pointers; file capabilities refused to an ordinary user; the inotify
// event of a change; a sysfs value that outlives its inode; a socket's
// protocol name; and an access control list whose ids are rewritten
// between a user namespace and the kernel's.
#include "runtime/ulib.h"

#include <uapi/tovix/inotify.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/posix_acl_xattr.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/statfs.h>
#include <uapi/tovix/xattr.h>

namespace {

constexpr const char *MNT = "/xt";
constexpr const char *FILE = "/xt/f";
constexpr const char *LINK = "/xt/l"; // -> f
constexpr const char *NODE = "/xt/null";

void *const BAD = reinterpret_cast<void *>(0xc0001000); // kernel memory
const char *const BAD_NAME = reinterpret_cast<const char *>(BAD);

long mount(const char *src, const char *dst, const char *type)
{
    return sys(__NR_mount, L(src), L(dst), L(type), 0, 0);
}
long umount(const char *dst) { return sys(__NR_umount, L(dst), 0); }

// One form of the calls: by path (following a link), by "l" path, or by
// a descriptor of the path's file.
enum form { PATH, LPATH, FD };

struct target {
    form how;
    const char *path;
    long fd;
};

long setx(const target &t, const char *name, const void *value, size_t size, int flags = 0)
{
    switch (t.how) {
    case PATH:
        return sys(__NR_setxattr, L(t.path), L(name), L(value), (long)size, flags);
    case LPATH:
        return sys(__NR_lsetxattr, L(t.path), L(name), L(value), (long)size, flags);
    default:
        return sys(__NR_fsetxattr, t.fd, L(name), L(value), (long)size, flags);
    }
}

long getx(const target &t, const char *name, void *value, size_t size)
{
    switch (t.how) {
    case PATH:
        return sys(__NR_getxattr, L(t.path), L(name), L(value), (long)size);
    case LPATH:
        return sys(__NR_lgetxattr, L(t.path), L(name), L(value), (long)size);
    default:
        return sys(__NR_fgetxattr, t.fd, L(name), L(value), (long)size);
    }
}

long listx(const target &t, char *list, size_t size)
{
    switch (t.how) {
    case PATH:
        return sys(__NR_listxattr, L(t.path), L(list), (long)size);
    case LPATH:
        return sys(__NR_llistxattr, L(t.path), L(list), (long)size);
    default:
        return sys(__NR_flistxattr, t.fd, L(list), (long)size);
    }
}

long removex(const target &t, const char *name)
{
    switch (t.how) {
    case PATH:
        return sys(__NR_removexattr, L(t.path), L(name));
    case LPATH:
        return sys(__NR_lremovexattr, L(t.path), L(name));
    default:
        return sys(__NR_fremovexattr, t.fd, L(name));
    }
}

// A fresh tmpfs on /xt holding the file f, the link l and the node null.
bool fresh_tmpfs()
{
    sys_mkdir(MNT, 0755);
    umount(MNT);
    if (mount("none", MNT, "tmpfs") != 0)
        return false;
    long fd = sys_open(FILE, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return sys(__NR_symlink, L("f"), L(LINK)) == 0 &&
           sys(__NR_mknod, L(NODE), S_IFCHR | 0666, (1 << 8) | 3) == 0;
}

// "trusted." and a name of `len` bytes in all.
const char *name_of_length(char *buf, size_t len)
{
    memcpy(buf, "trusted.", 8);
    for (size_t i = 8; i < len; i++)
        buf[i] = (char)('a' + i % 26);
    buf[len] = 0;
    return buf;
}

char big[XATTR_SIZE_MAX + 2];

// Every limit and flag rule, in each of the three forms.
int limits_in_three_forms()
{
    CHECK(fresh_tmpfs());
    for (int how = PATH; how <= FD; how++) {
        long fd = sys_open(FILE, O_RDWR);
        CHECK(fd >= 0);
        target t = {(form)how, FILE, fd};
        char name[300];

        // Names: 255 bytes is the most, 256 and 0 are out of range.
        CHECK(setx(t, name_of_length(name, 255), "v", 1) == 0);
        CHECK(getx(t, name, nullptr, 0) == 1);
        CHECK(removex(t, name) == 0);
        CHECK(setx(t, name_of_length(name, 256), "v", 1) == -ERANGE);
        CHECK(getx(t, name, nullptr, 0) == -ERANGE);
        CHECK(removex(t, name) == -ERANGE);
        CHECK(setx(t, "", "v", 1) == -ERANGE);
        CHECK(getx(t, "", nullptr, 0) == -ERANGE);

        // Values: 65536 bytes is the most.
        for (size_t i = 0; i < sizeof(big); i++)
            big[i] = (char)i;
        CHECK(setx(t, "trusted.big", big, XATTR_SIZE_MAX) == 0);
        CHECK(setx(t, "trusted.big", big, XATTR_SIZE_MAX + 1) == -E2BIG);
        CHECK(getx(t, "trusted.big", nullptr, 0) == XATTR_SIZE_MAX); // the length alone
        static char back[XATTR_SIZE_MAX + 16];
        CHECK(getx(t, "trusted.big", back, XATTR_SIZE_MAX - 1) == -ERANGE);
        CHECK(getx(t, "trusted.big", back, sizeof(back)) == XATTR_SIZE_MAX);
        CHECK(memcmp(back, big, XATTR_SIZE_MAX) == 0);
        CHECK(removex(t, "trusted.big") == 0);

        // An empty value is a value.
        CHECK(setx(t, "trusted.empty", "", 0) == 0);
        CHECK(getx(t, "trusted.empty", back, 16) == 0);

        // Create and replace.
        CHECK(setx(t, "trusted.x", "one", 3, XATTR_MUST_CREATE) == 0);
        CHECK(setx(t, "trusted.x", "two", 3, XATTR_MUST_CREATE) == -EEXIST);
        CHECK(setx(t, "trusted.y", "two", 3, XATTR_MUST_REPLACE) == -ENODATA);
        CHECK(setx(t, "trusted.x", "three", 5, XATTR_MUST_REPLACE) == 0);
        CHECK(setx(t, "trusted.x", "v", 1, 4) == -EINVAL);
        CHECK(getx(t, "trusted.x", back, 16) == 5 && memcmp(back, "three", 5) == 0);
        CHECK(getx(t, "trusted.y", back, 16) == -ENODATA);
        CHECK(removex(t, "trusted.y") == -ENODATA);

        // The list: size 0 asks for its length; a short buffer is ERANGE.
        long need = listx(t, nullptr, 0);
        CHECK(need == (long)sizeof("trusted.empty") + (long)sizeof("trusted.x"));
        char list[64];
        CHECK(listx(t, list, (size_t)need - 1) == -ERANGE);
        CHECK(listx(t, list, sizeof(list)) == need);
        CHECK(contains(list, "trusted.") && list[need - 1] == 0);
        CHECK(removex(t, "trusted.x") == 0);
        CHECK(removex(t, "trusted.empty") == 0);
        CHECK(listx(t, nullptr, 0) == 0);

        // tmpfs keeps no user data; "os2." and bare prefixes are nobody's.
        CHECK(setx(t, "user.x", "v", 1) == -EOPNOTSUPP);
        CHECK(getx(t, "user.x", back, 16) == -EOPNOTSUPP);
        CHECK(setx(t, "os2.x", "v", 1) == -EOPNOTSUPP);

        // Bad pointers.
        CHECK(setx(t, BAD_NAME, "v", 1) == -EFAULT);
        CHECK(setx(t, "trusted.x", BAD, 4) == -EFAULT);
        CHECK(setx(t, "trusted.x", "abcd", 4) == 0);
        CHECK(getx(t, "trusted.x", BAD, 16) == -EFAULT);
        CHECK(getx(t, BAD_NAME, back, 16) == -EFAULT);
        CHECK(listx(t, static_cast<char *>(BAD), 64) == -EFAULT);
        CHECK(removex(t, BAD_NAME) == -EFAULT);
        CHECK(removex(t, "trusted.x") == 0);
        sys_close((int)fd);
    }

    // The "l" forms act on the link itself, the others on its target;
    // "user." never lives on a link or a device node.
    target follow = {PATH, LINK, -1}, nofollow = {LPATH, LINK, -1}, node = {LPATH, NODE, -1};
    char v[8];
    CHECK(setx(follow, "trusted.t", "f", 1) == 0);
    CHECK(setx(nofollow, "trusted.t", "ll", 2) == 0);
    CHECK(getx(follow, "trusted.t", v, 8) == 1);
    CHECK(getx(nofollow, "trusted.t", v, 8) == 2);
    CHECK(setx(nofollow, "user.x", "v", 1) == -EPERM);
    CHECK(getx(nofollow, "user.x", v, 8) == -ENODATA);
    CHECK(setx(node, "user.x", "v", 1) == -EPERM);
    CHECK(getx(node, "user.x", v, 8) == -ENODATA);
    CHECK(removex(node, "user.x") == -EPERM);
    // Descriptors: a bad one, and a read-only mount.
    target badfd = {FD, nullptr, 99};
    CHECK(setx(badfd, "trusted.x", "v", 1) == -EBADF);
    CHECK(getx(badfd, "trusted.x", v, 8) == -EBADF);
    CHECK(sys(__NR_mount, L("none"), L(MNT), L("tmpfs"), MOUNT_REMOUNT | MS_RDONLY, 0) == 0);
    CHECK(setx(follow, "trusted.t", "f", 1) == -EROFS);
    CHECK(removex(follow, "trusted.t") == -EROFS);
    CHECK(getx(follow, "trusted.t", v, 8) == 1);
    CHECK(umount(MNT) == 0);
    return 0;
}

int become_user()
{
    return sys(__NR_setresgid, 1000, 1000, 1000) == 0 && sys(__NR_setresuid, 1000, 1000, 1000) == 0 ? 0 : -1;
}

// "trusted." is the administrator's: an ordinary user neither sees nor
// sets it, nor gives a file capabilities, even its own.
int ordinary_user_rules()
{
    CHECK(fresh_tmpfs());
    CHECK(sys(__NR_chown, L(FILE), 1000, 1000) == 0);
    CHECK(sys(__NR_setxattr, L(FILE), L("trusted.secret"), L("s"), 1, 0) == 0);
    CHECK(sys(__NR_setxattr, L(FILE), L("security.label"), L("l"), 1, 0) == 0);
    int st = in_child([](void *) -> int {
        if (become_user())
            return 10;
        char buf[64];
        if (sys(__NR_getxattr, L(FILE), L("trusted.secret"), L(buf), 64) != -ENODATA)
            return 11;
        if (sys(__NR_setxattr, L(FILE), L("trusted.mine"), L("m"), 1, 0) != -EPERM)
            return 12;
        // The list leaves the trusted name out.
        long n = sys(__NR_listxattr, L(FILE), L(buf), 64);
        if (n != (long)sizeof("security.label") || !streq(buf, "security.label"))
            return 13;
        // File capabilities: version 2, one permitted bit.
        u32 caps[5] = {0x02000001, 1u << 2, 0, 0, 0};
        if (sys(__NR_setxattr, L(FILE), L(XATTR_NAME_CAPS), L(caps), sizeof(caps), 0) != -EPERM)
            return 14;
        if (sys(__NR_setxattr, L(FILE), L("security.label"), L("x"), 1, 0) != -EPERM)
            return 15;
        return 0;
    });
    CHECK(exited_with(st, 0));
    // The administrator may.
    u32 caps[5] = {0x02000001, 1u << 2, 0, 0, 0};
    CHECK(sys(__NR_setxattr, L(FILE), L(XATTR_NAME_CAPS), L(caps), sizeof(caps), 0) == 0);
    CHECK(sys(__NR_getxattr, L(FILE), L(XATTR_NAME_CAPS), 0, 0) == (long)sizeof(caps));
    CHECK(umount(MNT) == 0);
    return 0;
}

int change_reported_to_inotify()
{
    CHECK(fresh_tmpfs());
    long in = sys(__NR_inotify_init1, IN_NONBLOCK);
    CHECK(in >= 0);
    CHECK(sys(__NR_inotify_add_watch, in, L(FILE), IN_ATTRIB) >= 0);
    CHECK(sys(__NR_inotify_add_watch, in, L(MNT), IN_ATTRIB) >= 0);
    alignas(inotify_event) char buf[256];
    struct {
        long nr;
        const char *name;
    } const changes[] = {{__NR_setxattr, "trusted.a"}, {__NR_removexattr, "trusted.a"}};
    for (const auto &c : changes) {
        long r = c.nr == __NR_setxattr ? sys(c.nr, L(FILE), L(c.name), L("v"), 1, 0) : sys(c.nr, L(FILE), L(c.name));
        CHECK(r == 0);
        // One record to the file's watch, one to its directory's (named).
        long n = sys_read((int)in, buf, sizeof(buf));
        CHECK(n > 0);
        int seen = 0;
        for (long off = 0; off < n;) {
            auto *ev = reinterpret_cast<inotify_event *>(buf + off);
            CHECK(ev->mask == IN_ATTRIB);
            seen += ev->len ? (streq(ev->name, "f") ? 2 : 100) : 1;
            off += (long)sizeof(*ev) + ev->len;
        }
        CHECK(seen == 3);
    }
    // A refused change says nothing.
    CHECK(sys(__NR_removexattr, L(FILE), L("trusted.a")) == -ENODATA);
    CHECK(sys_read((int)in, buf, sizeof(buf)) == -EAGAIN);
    sys_close((int)in);
    CHECK(umount(MNT) == 0);
    return 0;
}

// sysfs keeps its values with its nodes, not with the inodes and dentries
// reclaim may drop.
int sysfs_value_outlives_inode()
{
    sys_mkdir("/xs", 0755);
    CHECK(mount("sysfs", "/xs", "sysfs") == 0);
    CHECK(sys(__NR_setxattr, L("/xs/kernel"), L("trusted.keep"), L("kept"), 4, 0) == 0);
    CHECK(umount("/xs") == 0);
    CHECK(proc_ready());
    CHECK(write_text_file("/proc/sys/vm/drop_caches", "2") == 1);
    CHECK(mount("sysfs", "/xs", "sysfs") == 0);
    char v[16] = {};
    CHECK(sys(__NR_getxattr, L("/xs/kernel"), L("trusted.keep"), L(v), sizeof(v)) == 4);
    CHECK(memcmp(v, "kept", 4) == 0);
    CHECK(sys(__NR_removexattr, L("/xs/kernel"), L("trusted.keep")) == 0);
    CHECK(umount("/xs") == 0);
    return 0;
}

long sc(int call, long a0, long a1, long a2)
{
    long args[3] = {a0, a1, a2};
    return sys(__NR_socketcall, call, L(args));
}

int socket_protocol_name()
{
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    char v[16];
    CHECK(sys(__NR_fgetxattr, fd, L("system.sockprotoname"), L(v), sizeof(v)) == 4);
    CHECK(streq(v, "TCP"));
    CHECK(sys(__NR_fgetxattr, fd, L("system.sockprotoname"), 0, 0) == 4);
    CHECK(sys(__NR_fgetxattr, fd, L("system.sockprotoname"), L(v), 3) == -ERANGE);
    CHECK(sys(__NR_fgetxattr, fd, L("system.other"), L(v), sizeof(v)) == -ENODATA);
    char list[64];
    CHECK(sys(__NR_flistxattr, fd, L(list), sizeof(list)) == 21);
    CHECK(streq(list, "system.sockprotoname"));
    sys_close((int)fd);
    return 0;
}

// ---- Access control lists

// owner rw, a named user r, mask r, other nothing: the owning group
// comes between the named user and the mask.
struct acl5 {
    u32 version;
    posix_acl_xattr_entry e[5];
};

acl5 acl_naming(u32 uid)
{
    return {POSIX_ACL_XATTR_VERSION,
            {{0x01, 6, ACL_UNDEFINED_ID},
             {0x02, 4, uid},
             {0x04, 4, ACL_UNDEFINED_ID},
             {0x10, 4, ACL_UNDEFINED_ID},
             {0x20, 0, ACL_UNDEFINED_ID}}};
}

constexpr const char *ACCESS = XATTR_NAME_POSIX_ACL_ACCESS;

// The list is enforced: uid 1000 reads through its named entry and no
// more; crafted values are refused and leave the list as it was.
int acl_enforced_and_crafted()
{
    CHECK(fresh_tmpfs());
    CHECK(sys_chmod(FILE, 0600) == 0);
    acl5 a = acl_naming(1000);
    CHECK(sys(__NR_setxattr, L(FILE), L(ACCESS), L(&a), sizeof(a), 0) == 0);
    struct stat64 st = {};
    CHECK(sys(__NR_stat64, L(FILE), L(&st)) == 0);
    CHECK((st.st_mode & 07777) == 0640); // the mask shows as the group bits
    acl5 back = {};
    CHECK(sys(__NR_getxattr, L(FILE), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(memcmp(&back, &a, sizeof(a)) == 0);
    int status = in_child([](void *) -> int {
        if (become_user())
            return 10;
        long fd = sys_open(FILE, O_RDONLY);
        if (fd < 0)
            return 11;
        sys_close((int)fd);
        return sys_open(FILE, O_WRONLY) == -EACCES ? 0 : 12;
    });
    CHECK(exited_with(status, 0));

    // Crafted values, every one refused with the list untouched.
    static unsigned char raw[96];
    struct {
        size_t size;
        u32 version;
        u16 tag;
        u32 id;
        long want;
    } const crafted[] = {
        {3, 2, 0x01, 0, -EINVAL},                  // shorter than a header
        {4 + 7, 2, 0x01, 0, -EINVAL},              // a partial entry
        {4 + 8 * 3, 1, 0x01, 0, -EOPNOTSUPP},      // another version
        {4 + 8 * 3, 2, 0x40, 0, -EINVAL},          // an unknown tag
        {4 + 8 * 3, 2, 0xffff, 0, -EINVAL},        // every tag bit
        {4 + 8 * 3, 2, 0x02, ACL_UNDEFINED_ID, -EINVAL}, // a named user without an id
        {4 + 8 * 3, 2, 0x01, 0, -EINVAL},          // owner three times
        {4 + 8 * 11, 2, 0x20, 0, -EINVAL},         // eleven "other" entries
    };
    for (const auto &c : crafted) {
        memset(raw, 0, sizeof(raw));
        memcpy(raw, &c.version, 4);
        for (size_t off = 4; off + 8 <= c.size; off += 8) {
            memcpy(raw + off, &c.tag, 2);
            memcpy(raw + off + 4, &c.id, 4);
        }
        CHECK(sys(__NR_setxattr, L(FILE), L(ACCESS), L(raw), (long)c.size, 0) == c.want);
    }
    CHECK(sys(__NR_getxattr, L(FILE), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(memcmp(&back, &a, sizeof(a)) == 0);
    // The header alone removes it.
    CHECK(sys(__NR_setxattr, L(FILE), L(ACCESS), L(&a), 4, 0) == 0);
    CHECK(sys(__NR_getxattr, L(FILE), L(ACCESS), L(&back), sizeof(back)) == -ENODATA);
    CHECK(umount(MNT) == 0);
    return 0;
}

// Inside a user namespace whose uid 5000 is the kernel's 0, a list naming
// 5000 is stored as 0 and read back as 5000; an id the namespace does not
// map is refused.
int acl_ids_across_user_namespace()
{
    CHECK(proc_ready());
    CHECK(fresh_tmpfs());
    int status = in_child([](void *) -> int {
        if (sys(__NR_unshare, CLONE_NEWUSER) != 0)
            return 10;
        if (write_text_file("/proc/self/uid_map", "5000 0 1\n") != 9)
            return 11;
        acl5 a = acl_naming(5000);
        if (sys(__NR_setxattr, L(FILE), L(ACCESS), L(&a), sizeof(a), 0) != 0)
            return 12;
        acl5 back = {};
        if (sys(__NR_getxattr, L(FILE), L(ACCESS), L(&back), sizeof(back)) != (long)sizeof(back))
            return 13;
        if (back.e[1].e_id != 5000)
            return 14;
        acl5 unmapped = acl_naming(5001);
        if (sys(__NR_setxattr, L(FILE), L(ACCESS), L(&unmapped), sizeof(unmapped), 0) != -EINVAL)
            return 15;
        return 0;
    });
    CHECK(exited_with(status, 0));
    acl5 back = {};
    CHECK(sys(__NR_getxattr, L(FILE), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(back.e[1].e_tag == 0x02 && back.e[1].e_id == 0);
    CHECK(umount(MNT) == 0);
    return 0;
}

// ---- tbfs: every name space and the lists, kept on disk

constexpr const char *TB = "/tmp/tm";

long mount_tbfs()
{
    long err = make_block_node("tbd0p1", "/tmp/tbd0p1");
    if (err)
        return err;
    sys_mkdir(TB, 0755);
    return mount("/tmp/tbd0p1", TB, "tbfs");
}

long free_blocks()
{
    struct statfs64 st = {};
    if (sys(__NR_statfs64, L(TB), (long)sizeof(st), L(&st)) != 0)
        return -1;
    return (long)st.f_bfree;
}

long value_is(const char *path, const char *name, const char *want)
{
    char v[64] = {};
    long n = sys(__NR_getxattr, L(path), L(name), L(v), sizeof(v) - 1);
    return n == (long)strlen(want) && streq(v, want);
}

int tbfs_attributes_and_lists()
{
    CHECK(mount_tbfs() == 0);
    CHECK(sys_mkdir("/tmp/tm/d", 0777) == 0);
    CHECK(sys_mkdir("/tmp/tm/s", 01777) == 0);
    CHECK(sys_chmod("/tmp/tm/d", 0777) == 0 && sys_chmod("/tmp/tm/s", 01777) == 0); // past the umask
    long fd = sys_open("/tmp/tm/f", O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    // What the names took (the root's entry block stays with it).
    long before = free_blocks();
    CHECK(before > 0);

    // All four name spaces on a file, "user." on a directory too.
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("user.a"), L("fv"), 2, 0) == 0);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("trusted.t"), L("tv"), 2, 0) == 0);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("security.s"), L("sv"), 2, 0) == 0);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/d"), L("user.a"), L("dv"), 2, 0) == 0);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("user.a"), L("x"), 1, XATTR_MUST_CREATE) == -EEXIST);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("user."), L("x"), 1, 0) == -EINVAL);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L("user.big"), L(big), 2000, 0) == -ENOSPC);
    acl5 a = acl_naming(1000);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/f"), L(ACCESS), L(&a), sizeof(a), 0) == 0);
    CHECK(sys(__NR_setxattr, L("/tmp/tm/d"), L(XATTR_NAME_POSIX_ACL_DEFAULT), L(&a), sizeof(a), 0) == 0);
    fd = sys_open("/tmp/tm/d/child", O_WRONLY | O_CREAT, 0666);
    CHECK(fd >= 0);
    sys_close((int)fd);

    // An ordinary user: the file's bits and list, and the sticky rule.
    int st = in_child([](void *) -> int {
        if (become_user())
            return 10;
        if (sys(__NR_setxattr, L("/tmp/tm/f"), L("user.u"), L("v"), 1, 0) != -EACCES)
            return 11; // read only, through the list
        if (sys(__NR_setxattr, L("/tmp/tm/d"), L("user.u"), L("v"), 1, 0) != 0)
            return 12;
        if (sys(__NR_setxattr, L("/tmp/tm/s"), L("user.u"), L("v"), 1, 0) != -EPERM)
            return 13; // sticky, and not its owner
        if (sys(__NR_getxattr, L("/tmp/tm/f"), L("trusted.t"), 0, 0) != -ENODATA)
            return 14;
        char list[128];
        long n = sys(__NR_listxattr, L("/tmp/tm/f"), L(list), sizeof(list));
        // Both list names (the handlers name them whether or not a list
        // is stored), user.a and security.s: no trusted name.
        if (n != 24 + 25 + 7 + 11)
            return 15;
        return 0;
    });
    CHECK(exited_with(st, 0));
    CHECK(sys(__NR_chown, L("/tmp/tm/s"), 1000, 1000) == 0);
    st = in_child([](void *) -> int {
        if (become_user())
            return 10;
        return sys(__NR_setxattr, L("/tmp/tm/s"), L("user.u"), L("v"), 1, 0) == 0 ? 0 : 11;
    });
    CHECK(exited_with(st, 0));

    // A remount reads it all back from the disk.
    CHECK(umount(TB) == 0);
    CHECK(mount_tbfs() == 0);
    CHECK(value_is("/tmp/tm/f", "user.a", "fv"));
    CHECK(value_is("/tmp/tm/f", "trusted.t", "tv"));
    CHECK(value_is("/tmp/tm/f", "security.s", "sv"));
    CHECK(value_is("/tmp/tm/d", "user.a", "dv"));
    CHECK(value_is("/tmp/tm/d", "user.u", "v"));
    CHECK(value_is("/tmp/tm/s", "user.u", "v"));
    acl5 back = {};
    CHECK(sys(__NR_getxattr, L("/tmp/tm/f"), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(memcmp(&back, &a, sizeof(a)) == 0);
    CHECK(sys(__NR_getxattr, L("/tmp/tm/d"), L(XATTR_NAME_POSIX_ACL_DEFAULT), L(&back), sizeof(back)) ==
          (long)sizeof(back));
    CHECK(memcmp(&back, &a, sizeof(a)) == 0);
    // The child inherited the default list as its access list, the mode
    // cut by it rather than the umask: rw-, r (mask), ---.
    struct stat64 sb = {};
    CHECK(sys(__NR_stat64, L("/tmp/tm/d/child"), L(&sb)) == 0);
    CHECK((sb.st_mode & 0777) == 0640);
    CHECK(sys(__NR_getxattr, L("/tmp/tm/d/child"), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(back.e[1].e_tag == 0x02 && back.e[1].e_id == 1000);
    // Enforced after the remount.
    st = in_child([](void *) -> int {
        if (become_user())
            return 10;
        long fd = sys_open("/tmp/tm/f", O_RDONLY);
        if (fd < 0)
            return 11;
        sys_close((int)fd);
        return sys_open("/tmp/tm/f", O_WRONLY) == -EACCES ? 0 : 12;
    });
    CHECK(exited_with(st, 0));
    // chmod rewrites the mask, on disk too.
    CHECK(sys_chmod("/tmp/tm/f", 0670) == 0);
    CHECK(umount(TB) == 0);
    CHECK(mount_tbfs() == 0);
    CHECK(sys(__NR_getxattr, L("/tmp/tm/f"), L(ACCESS), L(&back), sizeof(back)) == (long)sizeof(back));
    CHECK(back.e[0].e_perm == 6 && back.e[3].e_tag == 0x10 && back.e[3].e_perm == 7 && back.e[4].e_perm == 0);

    // Everything removed, every attribute and directory block is back.
    CHECK(sys(__NR_removexattr, L("/tmp/tm/f"), L("user.a")) == 0);
    CHECK(sys(__NR_removexattr, L("/tmp/tm/f"), L("user.a")) == -ENODATA);
    CHECK(sys_unlink("/tmp/tm/f") == 0);
    CHECK(sys_unlink("/tmp/tm/d/child") == 0);
    CHECK(sys(__NR_rmdir, L("/tmp/tm/d")) == 0);
    CHECK(sys(__NR_rmdir, L("/tmp/tm/s")) == 0);
    CHECK(umount(TB) == 0);
    CHECK(mount_tbfs() == 0);
    long after = free_blocks();
    if (after != before) {
        print_num("free blocks before", before);
        print_num("free blocks after", after);
    }
    CHECK(after == before);
    CHECK(umount(TB) == 0);
    return 0;
}

} // namespace

CASES({"limits_in_three_forms", limits_in_three_forms}, {"ordinary_user_rules", ordinary_user_rules},
      {"change_reported_to_inotify", change_reported_to_inotify},
      {"sysfs_value_outlives_inode", sysfs_value_outlives_inode}, {"socket_protocol_name", socket_protocol_name},
      {"acl_enforced_and_crafted", acl_enforced_and_crafted},
      {"acl_ids_across_user_namespace", acl_ids_across_user_namespace},
      {"tbfs_attributes_and_lists", tbfs_attributes_and_lists})
