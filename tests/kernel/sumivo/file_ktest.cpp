// Sumivo's file, mount and network checks called as the hooks call them,
// from a test domain whose profile is chosen per case: which entries grant
// which request (directory names with their slash, pivot_root's order,
// device numbers, number ranges, the open permissions, conditions on the
// objects and the link target), the mount translation with the errors that
// come in every mode, and the socket requests (the raw socket's protocol
// as port, IPv4-mapped destinations, Unix names, calls that are not
// examined).
//
// The suite marks the policy loaded only while a case runs and puts the
// earlier state back, with the profiles it defined removed, so suites after
// it still see what they expect.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/net.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/srcu.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/un.h>

#include "../../../security/sumivo/checks.h"
#include "../../../security/sumivo/domain.h"
#include "../../../security/sumivo/policy.h"
#include "../fs/path_ops.h"

namespace {

// The test profiles: number PROFILE_BASE + mode runs every operation in
// that mode, with no logs wanted.
constexpr int PROFILE_BASE = 240;
constexpr const char *DOMAIN = "<kernel> /sufile-ktest";

// A case's world: the test domain as the current task's, its profiles,
// the policy marked loaded; all undone at the end.
struct fixture {
    ktest *t;
    bool was_loaded;
    struct sumivo_domain_info *dom = nullptr;
    struct cred *cred = nullptr;
    const struct cred *old = nullptr;
    bool made[4] = {};

    explicit fixture(ktest *kt) : t(kt), was_loaded(READ_ONCE(sumivo_policy_loaded))
    {
        for (int m = 0; m < 4; m++) {
            if (sumivo_kernel_namespace.profile_ptr[PROFILE_BASE + m])
                continue;
            auto *p = static_cast<struct sumivo_profile *>(kzalloc(sizeof(struct sumivo_profile), GFP_KERNEL_CTX));
            if (!p)
                continue;
            p->default_config = (u8)m;
            memset(p->config, SUMIVO_CONFIG_USE_DEFAULT, sizeof(p->config));
            p->pref[SUMIVO_PREF_MAX_LEARNING_ENTRY] = 2048;
            rcu_assign_pointer(sumivo_kernel_namespace.profile_ptr[PROFILE_BASE + m], p);
            made[m] = true;
        }
        const int idx = srcu_read_lock(&sumivo_ss);
        dom = sumivo_assign_domain(DOMAIN, false);
        srcu_read_unlock(&sumivo_ss, idx);
        KT_EXPECT(t, dom != nullptr);
        cred = prepare_creds();
        KT_EXPECT(t, cred != nullptr);
        if (!dom || !cred)
            return;
        sumivo_put_domain(sumivo_cred_domain(cred));
        sumivo_get_domain(dom);
        cred->security = dom;
        old = override_creds(cred);
        WRITE_ONCE(sumivo_policy_loaded, true);
        mode(SUMIVO_CONFIG_ENFORCING);
    }

    ~fixture()
    {
        WRITE_ONCE(sumivo_policy_loaded, was_loaded);
        if (old)
            revert_creds(old);
        if (cred)
            put_cred(cred);
        for (int m = 0; m < 4; m++)
            if (made[m]) {
                struct sumivo_profile *p = sumivo_kernel_namespace.profile_ptr[PROFILE_BASE + m];
                WRITE_ONCE(sumivo_kernel_namespace.profile_ptr[PROFILE_BASE + m], nullptr);
                synchronize_srcu(&sumivo_ss);
                kfree(p);
            }
    }
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;

    bool ready() const { return dom && old; }
    void mode(int m) { WRITE_ONCE(dom->profile, (u8)(PROFILE_BASE + m)); }

    // Adds (or deletes) one ACL line of the domain; the writer's result.
    int line(const char *text, bool is_delete = false)
    {
        char buf[256];
        strlcpy(buf, text, sizeof(buf));
        const int idx = srcu_read_lock(&sumivo_ss);
        const int rc = sumivo_write_domain2(dom->ns, &dom->acl_info_list, buf, is_delete);
        srcu_read_unlock(&sumivo_ss, idx);
        return rc;
    }
};

// A path looked up for a case and put back at its end.
struct looked_up {
    struct path p = {};
    bool ok;
    explicit looked_up(const char *name) : ok(path_ops::lookup(name, &p) == 0) {}
    ~looked_up()
    {
        if (ok)
            path_put(&p);
    }
};

// A path whose last component does not exist yet (as a create hook sees
// it): the parent's mount with a negative dentry of the name.
struct to_create {
    struct path p = {};
    bool ok = false;
    explicit to_create(const char *name)
    {
        struct path parent;
        const char *slash = strrchr(name, '/');
        char dir[64];
        memcpy(dir, name, slash - name);
        dir[slash - name] = '\0';
        if (path_ops::lookup(dir, &parent))
            return;
        mutex_lock(&parent.dentry->d_inode->i_mutex);
        struct dentry *d = lookup_one_len(slash + 1, parent.dentry, strlen(slash + 1));
        mutex_unlock(&parent.dentry->d_inode->i_mutex);
        if (IS_ERR(d)) {
            path_put(&parent);
            return;
        }
        p.mnt = parent.mnt;
        p.dentry = d;
        mntget(p.mnt);
        path_put(&parent);
        ok = true;
    }
    ~to_create()
    {
        if (ok)
            path_put(&p);
    }
};

void make_objects()
{
    path_ops::do_mkdir("/sfk", 0755);
    path_ops::do_mkdir("/sfk/d", 0755);
    path_ops::do_mkdir("/sfk/e", 0755);
    path_ops::do_mkfile("/sfk/f", 0644);
}

unsigned int devnum(unsigned int major, unsigned int minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// ---------------------------------------------------------------- files

enum file_op {
    UNLINK,
    RMDIR,
    CHROOT,
    MKDIR_0750,
    PIVOT_ROOT_D_E,
    RENAME_F_G,
    RENAME_D_E,
    MKCHAR_8_300,
    IOCTL_5401,
    CHOWN_1500,
    CHOWN_2000,
    OPEN_READ,
    OPEN_WRITE,
    OPEN_APPEND,
    OPEN_READ_WRITE,
    SYMLINK_TGT,
    SYMLINK_OTHER,
    TRUNCATE,
};

int do_file_op(file_op op)
{
    switch (op) {
    case UNLINK:
    case TRUNCATE: {
        looked_up f("/sfk/f");
        return f.ok ? sumivo_path_perm(op == UNLINK ? SUMIVO_TYPE_UNLINK : SUMIVO_TYPE_TRUNCATE, &f.p, nullptr)
                    : -1000;
    }
    case RMDIR:
    case CHROOT: {
        looked_up d("/sfk/d");
        return d.ok ? sumivo_path_perm(op == RMDIR ? SUMIVO_TYPE_RMDIR : SUMIVO_TYPE_CHROOT, &d.p, nullptr) : -1000;
    }
    case MKDIR_0750: {
        to_create n("/sfk/n");
        return n.ok ? sumivo_path_number_perm(SUMIVO_TYPE_MKDIR, &n.p, 0750) : -1000;
    }
    case PIVOT_ROOT_D_E: {
        looked_up d("/sfk/d"), e("/sfk/e");
        return d.ok && e.ok ? sumivo_path2_perm(SUMIVO_TYPE_PIVOT_ROOT, &d.p, &e.p) : -1000;
    }
    case RENAME_F_G: {
        looked_up f("/sfk/f");
        to_create g("/sfk/g");
        return f.ok && g.ok ? sumivo_path2_perm(SUMIVO_TYPE_RENAME, &f.p, &g.p) : -1000;
    }
    case RENAME_D_E: {
        looked_up d("/sfk/d"), e("/sfk/e");
        return d.ok && e.ok ? sumivo_path2_perm(SUMIVO_TYPE_RENAME, &d.p, &e.p) : -1000;
    }
    case MKCHAR_8_300: {
        to_create n("/sfk/n");
        return n.ok ? sumivo_mkdev_perm(SUMIVO_TYPE_MKCHAR, &n.p, 0600, devnum(8, 300)) : -1000;
    }
    case IOCTL_5401:
    case CHOWN_1500:
    case CHOWN_2000: {
        looked_up f("/sfk/f");
        if (!f.ok)
            return -1000;
        if (op == IOCTL_5401)
            return sumivo_path_number_perm(SUMIVO_TYPE_IOCTL, &f.p, 0x5401);
        return sumivo_path_number_perm(SUMIVO_TYPE_CHOWN, &f.p, op == CHOWN_1500 ? 1500 : 2000);
    }
    case OPEN_READ:
    case OPEN_WRITE:
    case OPEN_APPEND:
    case OPEN_READ_WRITE: {
        static constexpr int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY | O_APPEND, O_RDWR};
        looked_up f("/sfk/f");
        return f.ok ? sumivo_check_open_permission(nullptr, &f.p, flags[op - OPEN_READ]) : -1000;
    }
    case SYMLINK_TGT:
    case SYMLINK_OTHER: {
        to_create n("/sfk/l");
        return n.ok ? sumivo_path_perm(SUMIVO_TYPE_SYMLINK, &n.p, op == SYMLINK_TGT ? "tgt x" : "other") : -1000;
    }
    }
    return -1000;
}

// Which line grants which file request, in enforcing mode.
void file_entries_grant_their_requests(ktest *t)
{
    make_objects();
    fixture fx(t);
    if (!fx.ready())
        return;
    static const struct {
        file_op op;
        const char *grant; // nullptr: nothing granted
        int want;
    } table[] = {
        {UNLINK, nullptr, -EPERM},
        {UNLINK, "file unlink /sfk/f", 0},
        {UNLINK, "file unlink /sfk/\\*", 0},
        {UNLINK, "file unlink /sfk/g", -EPERM},
        {UNLINK, "file read/unlink /sfk/f", 0},
        {UNLINK, "file truncate /sfk/f", -EPERM},
        {TRUNCATE, "file truncate /sfk/f", 0},
        // A directory is named with its slash.
        {RMDIR, "file rmdir /sfk/d/", 0},
        {RMDIR, "file rmdir /sfk/d", -EPERM},
        {RMDIR, "file rmdir /sfk/\\*/", 0},
        {CHROOT, "file chroot /sfk/d/", 0},
        {CHROOT, "file chroot /sfk/d", -EPERM},
        {MKDIR_0750, "file mkdir /sfk/n/ 0750", 0},
        {MKDIR_0750, "file mkdir /sfk/n/ 0700-0777", 0},
        {MKDIR_0750, "file mkdir /sfk/n/ 0755", -EPERM},
        {MKDIR_0750, "file mkdir /sfk/n 0750", -EPERM},
        // The new root first, both with their slash.
        {PIVOT_ROOT_D_E, "file pivot_root /sfk/d/ /sfk/e/", 0},
        {PIVOT_ROOT_D_E, "file pivot_root /sfk/e/ /sfk/d/", -EPERM},
        {PIVOT_ROOT_D_E, "file pivot_root /sfk/d /sfk/e", -EPERM},
        {RENAME_F_G, "file rename /sfk/f /sfk/g", 0},
        {RENAME_F_G, "file link /sfk/f /sfk/g", -EPERM},
        {RENAME_D_E, "file rename /sfk/d/ /sfk/e/", 0},
        {RENAME_D_E, "file rename /sfk/d /sfk/e", -EPERM},
        // Major 8, minor 300: minor's high bits lie above the major.
        {MKCHAR_8_300, "file mkchar /sfk/n 0600 8 300", 0},
        {MKCHAR_8_300, "file mkchar /sfk/n 0600 8 44", -EPERM},
        {MKCHAR_8_300, "file mkchar /sfk/n 0600 1 300", -EPERM},
        {MKCHAR_8_300, "file mkblock /sfk/n 0600 8 300", -EPERM},
        {MKCHAR_8_300, "file mkchar /sfk/n 0644 8 300", -EPERM},
        {IOCTL_5401, "file ioctl /sfk/f 0x5400-0x54FF", 0},
        {IOCTL_5401, "file ioctl /sfk/f 0x5402-0x54FF", -EPERM},
        {CHOWN_1500, "file chown /sfk/f 1000-1999", 0},
        {CHOWN_2000, "file chown /sfk/f 1000-1999", -EPERM},
        {CHOWN_1500, "file chgrp /sfk/f 1000-1999", -EPERM},
        {OPEN_READ, "file read /sfk/f", 0},
        {OPEN_WRITE, "file read /sfk/f", -EPERM},
        {OPEN_WRITE, "file write /sfk/f", 0},
        // Appending needs "append"; "write" does not do.
        {OPEN_APPEND, "file write /sfk/f", -EPERM},
        {OPEN_APPEND, "file append /sfk/f", 0},
        {OPEN_READ_WRITE, "file read/write /sfk/f", 0},
        {OPEN_READ_WRITE, "file write /sfk/f", -EPERM},
        {OPEN_READ_WRITE, "file read /sfk/f", -EPERM},
        // Conditions see the objects and the link's target.
        {UNLINK, "file unlink /sfk/f path1.uid=0 path1.type=file", 0},
        {UNLINK, "file unlink /sfk/f path1.uid=1", -EPERM},
        {UNLINK, "file unlink /sfk/f path1.parent.perm=0755", 0},
        {SYMLINK_TGT, "file symlink /sfk/l symlink.target=\"tgt\\040x\"", 0},
        {SYMLINK_OTHER, "file symlink /sfk/l symlink.target=\"tgt\\040x\"", -EPERM},
        {SYMLINK_OTHER, "file symlink /sfk/l", 0},
    };
    for (const auto &row : table) {
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant), 0);
        const int rc = do_file_op(row.op);
        if (rc != row.want)
            ktest_fail(t, __FILE__, __LINE__, "op %d with \"%s\": %d, want %d", row.op,
                       row.grant ? row.grant : "(nothing)", rc, row.want);
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant, true), 0);
    }
}

// Only enforcing refuses; a disabled operation builds no name at all.
void file_refusal_only_when_enforcing(ktest *t)
{
    make_objects();
    fixture fx(t);
    if (!fx.ready())
        return;
    static const struct {
        int mode;
        int want;
    } table[] = {
        {SUMIVO_CONFIG_ENFORCING, -EPERM},
        {SUMIVO_CONFIG_PERMISSIVE, 0},
        {SUMIVO_CONFIG_LEARNING, 0},
        {SUMIVO_CONFIG_DISABLED, 0},
    };
    for (const auto &row : table) {
        fx.mode(row.mode);
        static constexpr file_op ops[] = {UNLINK, RMDIR, PIVOT_ROOT_D_E, MKCHAR_8_300, OPEN_APPEND, SYMLINK_TGT};
        for (file_op op : ops)
            if (do_file_op(op) != row.want)
                ktest_fail(t, __FILE__, __LINE__, "op %d in mode %d: %d, want %d", op, row.mode, do_file_op(op),
                           row.want);
        // Learning may have added what it saw: start the next mode bare.
        const char *learned[] = {"file unlink /sfk/f", "file rmdir /sfk/d/", "file pivot_root /sfk/d/ /sfk/e/",
                                 "file mkchar /sfk/n 0600 8 300", "file append /sfk/f",
                                 "file symlink /sfk/l symlink.target=\"tgt\\040x\""};
        for (const char *l : learned)
            fx.line(l, true);
    }
}

// Lines the file parser refuses leave the domain as it was.
void file_lines_refused(ktest *t)
{
    fixture fx(t);
    if (!fx.ready())
        return;
    static const char *const bad[] = {
        "file nosuch /sfk/f",
        "file read",
        "file read /sfk/\\q",
        "file rename /sfk/f",
        "file mkdir /sfk/n/ 0755-0700",
        "file mkchar /sfk/n 0600 8",
        "file mount none /sfk/e/ tmpfs",
        "file read /sfk/f task.nosuch=0",
        "file mount /sfk/d/ /sfk/e/ --bind 0 bad",
    };
    for (const char *line : bad) {
        const int rc = fx.line(line);
        if (rc != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, want -EINVAL", line, rc);
    }
    struct sumivo_acl_info *acl;
    int live = 0;
    list_for_each_entry(acl, &fx.dom->acl_info_list, list) live += !acl->is_deleted;
    KT_EXPECT_EQ(t, live, 0);
}

// ---------------------------------------------------------------- mounts

void mount_translation(ktest *t)
{
    make_objects();
    fixture fx(t);
    if (!fx.ready())
        return;
    looked_up e("/sfk/e");
    if (!e.ok) {
        KT_EXPECT(t, e.ok);
        return;
    }
    static const struct {
        int mode;
        const char *dev;
        const char *type;
        unsigned long flags;
        const char *grant;
        int want;
    } table[] = {
        // Refused before any request, in every mode that examines mounts.
        {SUMIVO_CONFIG_LEARNING, "none", nullptr, MOUNT_SHARED | MOUNT_PRIVATE, nullptr, -EINVAL},
        {SUMIVO_CONFIG_PERMISSIVE, "none", nullptr, MOUNT_SLAVE | MOUNT_UNBINDABLE, nullptr, -EINVAL},
        {SUMIVO_CONFIG_PERMISSIVE, "none", "nosuchfs", 0, nullptr, -ENODEV},
        {SUMIVO_CONFIG_ENFORCING, "none", "nosuchfs", 0, "file mount none /sfk/e/ nosuchfs 0", -ENODEV},
        // A pseudo type's name without its flag is only a name.
        {SUMIVO_CONFIG_PERMISSIVE, "/sfk/d", "--bind", 0, nullptr, -ENODEV},
        {SUMIVO_CONFIG_PERMISSIVE, "/sfk/nothing", nullptr, MOUNT_BIND, nullptr, -ENOENT},
        {SUMIVO_CONFIG_PERMISSIVE, nullptr, "tbfs", 0, nullptr, -ENOENT},
        {SUMIVO_CONFIG_DISABLED, "none", "nosuchfs", MOUNT_SHARED | MOUNT_PRIVATE, nullptr, 0},
        // The source directory is the device of a bind.
        {SUMIVO_CONFIG_ENFORCING, "/sfk/d", nullptr, MOUNT_BIND, nullptr, -EPERM},
        {SUMIVO_CONFIG_ENFORCING, "/sfk/d", nullptr, MOUNT_BIND, "file mount /sfk/d/ /sfk/e/ --bind 0", 0},
        {SUMIVO_CONFIG_ENFORCING, "/sfk/d", nullptr, MOUNT_BIND | MOUNT_REC, "file mount /sfk/d/ /sfk/e/ --bind 0",
         -EPERM},
        {SUMIVO_CONFIG_ENFORCING, "/sfk/d", nullptr, MOUNT_MOVE, "file mount /sfk/d/ /sfk/e/ --move 0", 0},
        // A remount ignores the device; the old magic number goes.
        {SUMIVO_CONFIG_ENFORCING, "anything", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY,
         "file mount other /sfk/e/ --remount 1", 0},
        {SUMIVO_CONFIG_ENFORCING, "anything", nullptr, MOUNT_MAGIC_VALUE | MOUNT_REMOUNT | MOUNT_RDONLY,
         "file mount other /sfk/e/ --remount 1", 0},
        {SUMIVO_CONFIG_ENFORCING, nullptr, nullptr, MOUNT_PRIVATE, "file mount x /sfk/e/ --make-private 0", 0},
        {SUMIVO_CONFIG_ENFORCING, nullptr, nullptr, MOUNT_SHARED, "file mount x /sfk/e/ --make-private 0", -EPERM},
        // A block-device file system names its device file.
        {SUMIVO_CONFIG_ENFORCING, "/sfk/f", "tbfs", 0, "file mount /sfk/f /sfk/e/ tbfs 0", 0},
        {SUMIVO_CONFIG_ENFORCING, "/sfk/f", "tbfs", 0, "file mount /sfk/g /sfk/e/ tbfs 0", -EPERM},
        {SUMIVO_CONFIG_ENFORCING, "none", "tmpfs", 0x400, "file mount none /sfk/e/ tmpfs 0-0x3ff", -EPERM},
        {SUMIVO_CONFIG_ENFORCING, "none", "tmpfs", 0x400, "file mount none /sfk/e/ tmpfs 0-0x400", 0},
        {SUMIVO_CONFIG_ENFORCING, "none", "tmpfs", 0, "file mount none /sfk/d/ tmpfs 0", -EPERM},
    };
    for (const auto &row : table) {
        fx.mode(row.mode);
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant), 0);
        const int rc = sumivo_mount_permission(row.dev, &e.p, row.type, row.flags);
        if (rc != row.want)
            ktest_fail(t, __FILE__, __LINE__, "mount %s %s 0x%lx with \"%s\": %d, want %d", row.dev ? row.dev : "-",
                       row.type ? row.type : "-", row.flags, row.grant ? row.grant : "(nothing)", rc, row.want);
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant, true), 0);
    }
}

// ---------------------------------------------------------------- sockets

struct user_ds_scope {
    mm_segment_t old = get_fs();
    user_ds_scope() { set_fs(USER_DS); }
    ~user_ds_scope() { set_fs(old); }
};

struct kernel_socket {
    struct socket *sock = nullptr;
    kernel_socket(int family, int type, int protocol = 0) { sock_create_kern(family, type, protocol, &sock); }
    ~kernel_socket()
    {
        if (sock)
            sock_release(sock);
    }
};

struct sockaddr_in v4(u32 a, u32 b, u32 c, u32 d, u16 port)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(a << 24 | b << 16 | c << 8 | d);
    return sin;
}

struct sockaddr_in6 v6(const u8 (&addr)[16], u16 port)
{
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    memcpy(&sin6.sin6_addr, addr, 16);
    return sin6;
}

int unix_addr(struct sockaddr_un *sun, const char *name, size_t len)
{
    memset(sun, 0, sizeof(*sun));
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, name, len);
    return (int)(2 + len);
}

enum net_op {
    INET_DGRAM_BIND,
    INET_STREAM_CONNECT_10_0_0_7_80,
    INET_STREAM_CONNECT_10_0_1_7_80,
    INET_STREAM_CONNECT_10_0_0_7_1024,
    INET6_MAPPED_DGRAM_CONNECT,
    INET6_LOOPBACK_STREAM_BIND,
    INET_RAW_SENDMSG_PROTO_1,
    INET_DGRAM_SENDMSG_NO_ADDRESS,
    INET_SHORT_BIND,
    UNIX_ABSTRACT_BIND,
    UNIX_PATH_BIND_WITH_TAIL,
    UNIX_UNBOUND_LISTEN,
    UNIX_DGRAM_CONNECT,
    KERNEL_SERVICE_BIND,
};

constexpr u8 V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 V6_MAPPED[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

int do_net_op(net_op op)
{
    user_ds_scope user;
    struct sockaddr_un sun;
    switch (op) {
    case INET_DGRAM_BIND:
    case INET_SHORT_BIND:
    case KERNEL_SERVICE_BIND: {
        kernel_socket s(AF_INET, SOCK_DGRAM);
        struct sockaddr_in sin = v4(127, 0, 0, 1, 40000);
        if (op == KERNEL_SERVICE_BIND) {
            set_fs(KERNEL_DS);
            return sumivo_socket_bind_permission(s.sock, (struct sockaddr *)&sin, sizeof(sin));
        }
        return sumivo_socket_bind_permission(s.sock, (struct sockaddr *)&sin, op == INET_SHORT_BIND ? 8 : sizeof(sin));
    }
    case INET_STREAM_CONNECT_10_0_0_7_80:
    case INET_STREAM_CONNECT_10_0_1_7_80:
    case INET_STREAM_CONNECT_10_0_0_7_1024: {
        kernel_socket s(AF_INET, SOCK_STREAM);
        struct sockaddr_in sin = op == INET_STREAM_CONNECT_10_0_0_7_80   ? v4(10, 0, 0, 7, 80)
                                 : op == INET_STREAM_CONNECT_10_0_1_7_80 ? v4(10, 0, 1, 7, 80)
                                                                         : v4(10, 0, 0, 7, 1024);
        return sumivo_socket_connect_permission(s.sock, (struct sockaddr *)&sin, sizeof(sin));
    }
    case INET6_MAPPED_DGRAM_CONNECT: {
        kernel_socket s(AF_INET6, SOCK_DGRAM);
        struct sockaddr_in6 sin6 = v6(V6_MAPPED, 40001);
        return sumivo_socket_connect_permission(s.sock, (struct sockaddr *)&sin6, sizeof(sin6));
    }
    case INET6_LOOPBACK_STREAM_BIND: {
        kernel_socket s(AF_INET6, SOCK_STREAM);
        struct sockaddr_in6 sin6 = v6(V6_LOOPBACK, 40002);
        return sumivo_socket_bind_permission(s.sock, (struct sockaddr *)&sin6, 24);
    }
    case INET_RAW_SENDMSG_PROTO_1:
    case INET_DGRAM_SENDMSG_NO_ADDRESS: {
        const bool raw = op == INET_RAW_SENDMSG_PROTO_1;
        kernel_socket s(AF_INET, raw ? SOCK_RAW : SOCK_DGRAM, raw ? 1 : 0);
        struct sockaddr_in sin = v4(10, 0, 0, 1, 7);
        struct msghdr msg = {};
        if (raw) {
            msg.msg_name = &sin;
            msg.msg_namelen = sizeof(sin);
        }
        return sumivo_socket_sendmsg_permission(s.sock, &msg, 0);
    }
    case UNIX_ABSTRACT_BIND: {
        kernel_socket s(AF_UNIX, SOCK_STREAM);
        const int len = unix_addr(&sun, "\0a b", 4);
        return sumivo_socket_bind_permission(s.sock, (struct sockaddr *)&sun, len);
    }
    case UNIX_PATH_BIND_WITH_TAIL: {
        kernel_socket s(AF_UNIX, SOCK_DGRAM);
        const int len = unix_addr(&sun, "/sfk/s\0tail", 11);
        return sumivo_socket_bind_permission(s.sock, (struct sockaddr *)&sun, len);
    }
    case UNIX_UNBOUND_LISTEN: {
        kernel_socket s(AF_UNIX, SOCK_SEQPACKET);
        return sumivo_socket_listen_permission(s.sock);
    }
    case UNIX_DGRAM_CONNECT: {
        kernel_socket s(AF_UNIX, SOCK_DGRAM);
        const int len = unix_addr(&sun, "/sfk/s", 6);
        return sumivo_socket_connect_permission(s.sock, (struct sockaddr *)&sun, len);
    }
    }
    return -1000;
}

void socket_entries_grant_their_requests(ktest *t)
{
    fixture fx(t);
    if (!fx.ready())
        return;
    static const struct {
        net_op op;
        const char *grant;
        int want;
    } table[] = {
        {INET_DGRAM_BIND, nullptr, -EPERM},
        {INET_DGRAM_BIND, "network inet dgram bind 127.0.0.1 40000", 0},
        // The entry's protocol is not compared.
        {INET_DGRAM_BIND, "network inet stream bind 127.0.0.1 40000", 0},
        {INET_DGRAM_BIND, "network inet dgram send 127.0.0.1 40000", -EPERM},
        {INET_DGRAM_BIND, "network inet dgram bind 127.0.0.1 40001-65535", -EPERM},
        {INET_DGRAM_BIND, "network inet dgram bind ::ffff:127.0.0.1 40000", -EPERM},
        {INET_STREAM_CONNECT_10_0_0_7_80, "network inet stream connect 10.0.0.0-10.0.0.255 1-1023", 0},
        {INET_STREAM_CONNECT_10_0_1_7_80, "network inet stream connect 10.0.0.0-10.0.0.255 1-1023", -EPERM},
        {INET_STREAM_CONNECT_10_0_0_7_1024, "network inet stream connect 10.0.0.0-10.0.0.255 1-1023", -EPERM},
        // Mapped: an IPv6 request that no IPv4 entry grants.
        {INET6_MAPPED_DGRAM_CONNECT, "network inet dgram send 127.0.0.1 40001", -EPERM},
        {INET6_MAPPED_DGRAM_CONNECT, "network inet dgram send ::ffff:127.0.0.1 40001", 0},
        {INET6_MAPPED_DGRAM_CONNECT, "network inet dgram connect ::ffff:127.0.0.1 40001", -EPERM},
        {INET6_LOOPBACK_STREAM_BIND, "network inet stream bind ::1 40002", 0},
        {INET6_LOOPBACK_STREAM_BIND, "network inet stream bind ::-::2 40002", 0},
        {INET6_LOOPBACK_STREAM_BIND, "network inet stream bind ::2-::3 40002", -EPERM},
        // A raw socket's port is its protocol.
        {INET_RAW_SENDMSG_PROTO_1, "network inet raw send 10.0.0.1 1", 0},
        {INET_RAW_SENDMSG_PROTO_1, "network inet raw send 10.0.0.1 7", -EPERM},
        {INET_DGRAM_SENDMSG_NO_ADDRESS, nullptr, 0},
        {INET_SHORT_BIND, nullptr, 0},
        {KERNEL_SERVICE_BIND, nullptr, 0},
        {UNIX_ABSTRACT_BIND, "network unix stream bind \\000a\\040b", 0},
        {UNIX_ABSTRACT_BIND, "network unix stream bind \\000a", -EPERM},
        {UNIX_PATH_BIND_WITH_TAIL, "network unix dgram bind /sfk/s", 0},
        {UNIX_UNBOUND_LISTEN, "network unix seqpacket listen anonymous", 0},
        {UNIX_UNBOUND_LISTEN, "network unix seqpacket bind anonymous", -EPERM},
        {UNIX_DGRAM_CONNECT, "network unix dgram send /sfk/s", 0},
        {UNIX_DGRAM_CONNECT, "network unix dgram connect /sfk/s", -EPERM},
    };
    for (const auto &row : table) {
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant), 0);
        const int rc = do_net_op(row.op);
        if (rc != row.want)
            ktest_fail(t, __FILE__, __LINE__, "net op %d with \"%s\": %d, want %d", row.op,
                       row.grant ? row.grant : "(nothing)", rc, row.want);
        if (row.grant)
            KT_EXPECT_EQ(t, fx.line(row.grant, true), 0);
    }
    // Permissive and learning record and let through.
    static constexpr int modes[] = {SUMIVO_CONFIG_PERMISSIVE, SUMIVO_CONFIG_DISABLED};
    for (int mode : modes) {
        fx.mode(mode);
        KT_EXPECT_EQ(t, do_net_op(INET_DGRAM_BIND), 0);
        KT_EXPECT_EQ(t, do_net_op(UNIX_ABSTRACT_BIND), 0);
    }
}

// Address ranges read back as written; a port beyond 65535 or a mixed
// range is refused.
void address_text(ktest *t)
{
    static const struct {
        const char *token;
        bool ok;
        const char *text;
    } table[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"10.0.0.1-10.0.0.9", true, "10.0.0.1-10.0.0.9"},
        {"::1", true, "::1"},
        {"2001:db8:0:0:0:0:0:1-2001:db8::ff", true, "2001:db8::1-2001:db8::ff"},
        {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1"},
        {"10.0.0.1-::1", false, nullptr},
        {"::1-10.0.0.1", false, nullptr},
        {"10.0.0.256", false, nullptr},
        {"10.0.0.1-", false, nullptr},
        {"10.0.0.1x", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto &row : table) {
        char buf[64], out[96];
        strlcpy(buf, row.token, sizeof(buf));
        struct sumivo_acl_param param = {buf, nullptr, &sumivo_kernel_namespace, false};
        struct sumivo_ipaddr_union u = {};
        const bool ok = sumivo_parse_ipaddr_union(&param, &u);
        if (ok != row.ok)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" parsed: %d", row.token, ok);
        if (ok && row.text) {
            sumivo_print_ip(out, sizeof(out), &u);
            KT_EXPECT_STREQ(t, out, row.text);
        }
    }
    fixture fx(t);
    if (!fx.ready())
        return;
    KT_EXPECT_EQ(t, fx.line("network inet stream bind 127.0.0.1 1024-65536"), -EINVAL);
    KT_EXPECT_EQ(t, fx.line("network inet stream bind 127.0.0.1 65536"), -EINVAL);
    KT_EXPECT_EQ(t, fx.line("network inet stream bind 127.0.0.1 1024-65535"), 0);
    KT_EXPECT_EQ(t, fx.line("network inet stream bind 127.0.0.1 1024-65535", true), 0);
    KT_EXPECT_EQ(t, fx.line("network inet packet bind 127.0.0.1 80"), -EINVAL);
    KT_EXPECT_EQ(t, fx.line("network inet stream accept 127.0.0.1 80"), -EINVAL);
    KT_EXPECT_EQ(t, fx.line("network unix stream bind"), -EINVAL);
}

} // namespace

KTEST_SUITE(sumivo_file, KTEST_CASE(file_entries_grant_their_requests), KTEST_CASE(file_refusal_only_when_enforcing),
            KTEST_CASE(file_lines_refused), KTEST_CASE(mount_translation),
            KTEST_CASE(socket_entries_grant_their_requests), KTEST_CASE(address_text));
