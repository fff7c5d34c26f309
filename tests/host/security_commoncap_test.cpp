// The capability rules on fixture credentials: the user-namespace walk of
// cap_capable, capset's refusals in their order, the file capability
// attribute by size and revision, the credentials of an exec, the
// capabilities that follow user-id changes, the prctl controls, and the
// smaller rules (attribute names, ptrace, nice, the commit charge, the
// lowest mappable address).
//
// The host task runs with the credentials a case installs; the credential
// changes of prctl land on copies the stand-ins keep until the case ends.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host_support.h"
#include "security_host.h"

#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/capability.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/securebits.h>

// Capability sets compare and print as their two words.
bool operator==(const kernel_cap_t &a, const kernel_cap_t &b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }
std::ostream &operator<<(std::ostream &os, const kernel_cap_t &c)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "{%08x %08x}", c.cap[0], c.cap[1]);
    return os << buf;
}

namespace {

kernel_cap_t capset_of(std::initializer_list<int> caps)
{
    kernel_cap_t c = CAP_EMPTY_SET;
    for (int cap : caps)
        cap_raise(c, cap);
    return c;
}

kernel_cap_t all_but(std::initializer_list<int> caps)
{
    kernel_cap_t c = CAP_FULL_SET;
    for (int cap : caps)
        cap_lower(c, cap);
    return c;
}


// Every id `uid` (and the group of the same number), in `ns`.
struct cred ids(u32 uid, kernel_cap_t effective = CAP_EMPTY_SET, struct user_namespace *ns = &init_user_ns)
{
    struct cred c;
    memset(&c, 0, sizeof(c));
    atomic_set(&c.usage, 1);
    c.uid = c.euid = c.suid = c.fsuid = KUIDT_INIT(uid);
    c.gid = c.egid = c.sgid = c.fsgid = KGIDT_INIT(uid);
    c.cap_effective = c.cap_permitted = effective;
    c.cap_bset = CAP_FULL_SET;
    c.user_ns = ns;
    return c;
}

struct user_namespace child_ns(struct user_namespace *parent, u32 owner)
{
    struct user_namespace ns;
    memset(&ns, 0, sizeof(ns));
    ns.parent = parent;
    ns.level = parent->level + 1;
    ns.owner = KUIDT_INIT(owner);
    // uid 0 inside is kernel uid 100000 + level.
    ns.uid_map.nr_extents = 1;
    ns.uid_map.extent[0] = {0, 100000u + ns.level, 1};
    return ns;
}

// The host task acts with the credentials a case installs.
class Caps : public ::testing::Test {
protected:
    void SetUp() override
    {
        task_ = get_current();
        saved_cred_ = task_->cred;
        saved_real_ = task_->real_cred;
        task_->flags &= ~PF_SUPERPRIV;
        host_creds_reset();
        host_printk_log().clear();
    }
    void TearDown() override
    {
        task_->cred = saved_cred_;
        task_->real_cred = saved_real_;
        task_->flags &= ~PF_SUPERPRIV;
        host_creds_reset();
        file_caps_enabled = 1;
    }
    void run_as(const struct cred &c)
    {
        current_ = c;
        task_->cred = task_->real_cred = &current_;
    }
    struct task_struct *task_ = nullptr;
    const struct cred *saved_cred_ = nullptr, *saved_real_ = nullptr;
    struct cred current_;
};

// ---------------------------------------------------------------- the namespace walk

TEST_F(Caps, CapableWalksTowardsTheRootNamespace)
{
    struct user_namespace a = child_ns(&init_user_ns, 1000); // owned by uid 1000
    struct user_namespace b = child_ns(&a, 2000);            // inside a, owned by 2000
    struct user_namespace c = child_ns(&init_user_ns, 3000);

    const struct cred admin = ids(0, capset_of({CAP_SYS_ADMIN}));
    const struct cred owner = ids(1000);
    const struct cred root_in_a = ids(0, CAP_FULL_SET, &a);
    const struct cred owner_of_b = ids(2000, CAP_EMPTY_SET, &a);
    struct {
        const char *what;
        const struct cred *cred;
        struct user_namespace *ns;
        int cap;
        int expect;
    } const cases[] = {
        {"own namespace, effective", &admin, &init_user_ns, CAP_SYS_ADMIN, 0},
        {"own namespace, not effective", &admin, &init_user_ns, CAP_KILL, -EPERM},
        {"descendant decided by the effective set", &admin, &b, CAP_SYS_ADMIN, 0},
        {"descendant, not effective", &admin, &b, CAP_KILL, -EPERM},
        {"owner of a child, empty effective set", &owner, &a, CAP_SYS_ADMIN, 0},
        {"owner of a child's child", &owner, &b, CAP_SETUID, 0},
        {"another's child", &owner, &c, CAP_SYS_ADMIN, -EPERM},
        {"owner in the root namespace", &owner, &init_user_ns, CAP_SYS_ADMIN, -EPERM},
        {"child namespace looking up", &root_in_a, &init_user_ns, CAP_KILL, -EPERM},
        {"child namespace, its own", &root_in_a, &a, CAP_KILL, 0},
        {"child namespace, its descendant", &root_in_a, &b, CAP_KILL, 0},
        {"child namespace, a sibling", &root_in_a, &c, CAP_KILL, -EPERM},
        {"owner inside the parent", &owner_of_b, &b, CAP_SYS_ADMIN, 0},
        {"owner's own namespace, empty set", &owner_of_b, &a, CAP_SYS_ADMIN, -EPERM},
    };
    for (const auto &t : cases)
        EXPECT_EQ(cap_capable(t.cred, t.ns, t.cap, SECURITY_CAP_AUDIT), t.expect) << t.what;
}

// ---------------------------------------------------------------- capset

TEST_F(Caps, CapsetRefusesStepByStep)
{
    struct cred old = ids(1000);
    old.cap_permitted = capset_of({CAP_CHOWN, CAP_KILL});
    old.cap_effective = capset_of({CAP_KILL});
    old.cap_inheritable = capset_of({CAP_LEASE});
    old.cap_bset = all_but({CAP_SYS_MODULE});
    const kernel_cap_t none = CAP_EMPTY_SET;
    struct {
        const char *what;
        bool setpcap; // the caller holds CAP_SETPCAP
        kernel_cap_t effective, inheritable, permitted;
        int expect;
    } const cases[] = {
        {"keep everything", false, capset_of({CAP_KILL}), capset_of({CAP_LEASE}), old.cap_permitted, 0},
        {"permitted made inheritable", false, none, capset_of({CAP_KILL, CAP_LEASE}), old.cap_permitted, 0},
        {"inheritable beyond permitted", false, none, capset_of({CAP_NET_ADMIN}), old.cap_permitted, -EPERM},
        {"... with CAP_SETPCAP", true, none, capset_of({CAP_NET_ADMIN}), old.cap_permitted, 0},
        {"inheritable beyond the bounding set", true, none, capset_of({CAP_SYS_MODULE}), old.cap_permitted, -EPERM},
        {"permitted grows", true, none, none, capset_of({CAP_CHOWN, CAP_SETUID}), -EPERM},
        {"permitted shrinks", false, none, none, capset_of({CAP_CHOWN}), 0},
        {"effective beyond permitted", true, capset_of({CAP_KILL}), none, capset_of({CAP_CHOWN}), -EPERM},
    };
    for (const auto &t : cases) {
        struct cred me = old;
        if (t.setpcap)
            cap_raise(me.cap_effective, CAP_SETPCAP);
        run_as(me);
        struct cred new_cred = old;
        int ret = cap_capset(&new_cred, &old, &t.effective, &t.inheritable, &t.permitted);
        EXPECT_EQ(ret, t.expect) << t.what;
        if (ret == 0) {
            EXPECT_EQ(new_cred.cap_effective, t.effective) << t.what;
            EXPECT_EQ(new_cred.cap_inheritable, t.inheritable) << t.what;
            EXPECT_EQ(new_cred.cap_permitted, t.permitted) << t.what;
        } else {
            EXPECT_EQ(new_cred.cap_permitted, old.cap_permitted) << t.what << ": refused, yet changed";
            EXPECT_EQ(new_cred.cap_inheritable, old.cap_inheritable) << t.what << ": refused, yet changed";
        }
    }
}

// ---------------------------------------------------------------- the file capability attribute

// A file system that keeps one "security.capability" value, or fails.
std::vector<u8> stored_attr;
int attr_error;
std::string attr_asked, attr_removed;
int getxattr_calls;

ssize_t fake_getxattr(struct dentry *, const char *name, void *buffer, size_t size)
{
    ++getxattr_calls;
    attr_asked = name;
    if (attr_error)
        return attr_error;
    if (!buffer)
        return (ssize_t)stored_attr.size();
    if (stored_attr.size() > size)
        return -ERANGE;
    memcpy(buffer, stored_attr.data(), stored_attr.size());
    return (ssize_t)stored_attr.size();
}

int fake_removexattr(struct dentry *, const char *name)
{
    attr_removed = name;
    return -EROFS;
}

const struct inode_operations xattr_iops = {.getxattr = fake_getxattr, .removexattr = fake_removexattr};
const struct inode_operations bare_iops = {nullptr, nullptr};

// The attribute's bytes: magic, then permitted/inheritable pairs, cut or
// padded to `size`.
std::vector<u8> attr(u32 magic, std::initializer_list<u32> words, size_t size)
{
    std::vector<u8> v;
    auto put = [&v](u32 w) {
        for (int i = 0; i < 4; i++)
            v.push_back((u8)(w >> (8 * i)));
    };
    put(magic);
    for (u32 w : words)
        put(w);
    v.resize(size, 0);
    return v;
}

constexpr u32 REV1 = VFS_CAP_REVISION_1, REV2 = VFS_CAP_REVISION_2, EFF = VFS_CAP_FLAGS_EFFECTIVE;

TEST_F(Caps, FileCapabilityAttributeBySizeAndRevision)
{
    struct {
        const char *what;
        std::vector<u8> value;
        int error;
        int expect;
        u32 magic, p0, i0, p1, i1;
    } const cases[] = {
        {"absent", {}, -ENODATA, -ENODATA, 0, 0, 0, 0, 0},
        {"nowhere to keep attributes", {}, -EOPNOTSUPP, -ENODATA, 0, 0, 0, 0, 0},
        {"read error", {}, -EIO, -EIO, 0, 0, 0, 0, 0},
        {"3 bytes", attr(REV2, {}, 3), 0, -EINVAL, 0, 0, 0, 0, 0},
        {"revision 1, 12 bytes", attr(REV1 | EFF, {0x1001, 0x20}, 12), 0, 0, REV1 | EFF, 0x1001, 0x20, 0, 0},
        {"revision 1, 13 bytes", attr(REV1, {0x1001, 0x20}, 13), 0, -EINVAL, REV1, 0, 0, 0, 0},
        {"revision 2, 12 bytes", attr(REV2, {0x1001, 0x20}, 12), 0, -EINVAL, REV2, 0, 0, 0, 0},
        // Word 1 holds capabilities 32-37 only: the rest is dropped.
        {"revision 2, 20 bytes", attr(REV2, {0x3, 0x4, 0xffffffc1, 0x40}, 20), 0, 0, REV2, 0x3, 0x4, 0x1, 0},
        {"revision 2, 21 bytes", attr(REV2, {0x3, 0x4, 0x1, 0x2}, 21), 0, -ERANGE, 0, 0, 0, 0, 0},
        {"revision 3, 20 bytes", attr(0x03000000, {0x3, 0x4, 0x1, 0x2}, 20), 0, -EINVAL, 0x03000000, 0, 0, 0, 0},
    };
    struct inode ino = {};
    ino.i_op = &xattr_iops;
    struct dentry d = {.d_inode = &ino};
    for (const auto &t : cases) {
        stored_attr = t.value;
        attr_error = t.error;
        struct cpu_vfs_cap_data caps;
        memset(&caps, 0xa5, sizeof(caps));
        EXPECT_EQ(get_vfs_caps_from_disk(&d, &caps), t.expect) << t.what;
        EXPECT_EQ(attr_asked, "security.capability");
        EXPECT_EQ(caps.magic_etc, t.magic) << t.what;
        EXPECT_EQ(caps.permitted.cap[0], t.p0) << t.what;
        EXPECT_EQ(caps.inheritable.cap[0], t.i0) << t.what;
        EXPECT_EQ(caps.permitted.cap[1], t.p1) << t.what;
        EXPECT_EQ(caps.inheritable.cap[1], t.i1) << t.what;
    }
    attr_error = 0;

    // No inode, or no attribute operation: nothing stored.
    struct cpu_vfs_cap_data caps;
    struct dentry negative = {.d_inode = nullptr};
    EXPECT_EQ(get_vfs_caps_from_disk(&negative, &caps), -ENODATA);
    ino.i_op = &bare_iops;
    memset(&caps, 0xa5, sizeof(caps));
    EXPECT_EQ(get_vfs_caps_from_disk(&d, &caps), -ENODATA);
    EXPECT_EQ(caps.magic_etc | caps.permitted.cap[0] | caps.inheritable.cap[1], 0u);
}

TEST_F(Caps, KillprivFollowsTheAttribute)
{
    struct inode ino = {};
    ino.i_op = &xattr_iops;
    struct dentry d = {.d_inode = &ino};
    stored_attr = attr(REV2, {1, 0, 0, 0}, 20);
    attr_error = 0;
    EXPECT_EQ(cap_inode_need_killpriv(&d), 1);
    attr_error = -ENODATA;
    EXPECT_EQ(cap_inode_need_killpriv(&d), 0);
    attr_error = 0;
    stored_attr.clear();
    EXPECT_EQ(cap_inode_need_killpriv(&d), 0);
    attr_removed.clear();
    EXPECT_EQ(cap_inode_killpriv(&d), -EROFS);
    EXPECT_EQ(attr_removed, "security.capability");

    ino.i_op = &bare_iops;
    EXPECT_EQ(cap_inode_need_killpriv(&d), 0);
    EXPECT_EQ(cap_inode_killpriv(&d), 0);
}

TEST_F(Caps, SecurityAttributesNeedTheirCapability)
{
    struct {
        const char *name;
        int needs; // -1: none
    } const names[] = {
        {"security.capability", CAP_SETFCAP}, {"security.setovix", CAP_SYS_ADMIN}, {"security.", CAP_SYS_ADMIN},
        {"user.mime", -1},  {"trusted.x", -1}, {"securityx", -1}, {"security.capabilityx", CAP_SYS_ADMIN},
    };
    for (const auto &n : names) {
        for (int held : {CAP_SETFCAP, CAP_SYS_ADMIN, -1}) {
            run_as(ids(0, held < 0 ? CAP_EMPTY_SET : capset_of({held})));
            int expect = n.needs < 0 || n.needs == held ? 0 : -EPERM;
            EXPECT_EQ(cap_inode_setxattr(nullptr, n.name, nullptr, 0, 0), expect) << n.name << " holding " << held;
            EXPECT_EQ(cap_inode_removexattr(nullptr, n.name), expect) << n.name << " holding " << held;
        }
    }
}

// ---------------------------------------------------------------- exec

// One exec: the program on its mount, and the new credentials (a copy of
// the caller's, with the ids a set-id bit gave).
struct exec_fixture {
    struct inode ino = {};
    struct dentry d = {.d_inode = &ino};
    struct vfsmount mnt = {nullptr, nullptr, 0};
    struct file f = {};
    struct cred new_cred;
    struct tovix_binprm bprm = {};
    explicit exec_fixture(const struct cred &old) : new_cred(old)
    {
        ino.i_op = &xattr_iops;
        f.f_path = {&mnt, &d};
        f.f_inode = &ino;
        bprm.file = &f;
        bprm.cred = &new_cred;
        bprm.filename = "/bin/prog";
    }
};

struct exec_case {
    const char *what;
    // The caller (uid 1000 unless `caller_uid`) and what it runs.
    u32 caller_uid = 1000;
    kernel_cap_t caller_effective = CAP_EMPTY_SET, caller_permitted = CAP_EMPTY_SET;
    kernel_cap_t caller_inheritable = CAP_EMPTY_SET, bset = CAP_FULL_SET;
    unsigned securebits = 0;
    u32 set_euid = 1000; // the effective id the set-user-ID bit gave
    int unsafe = 0;
    std::vector<u8> file_attr = {}; // empty: none stored
    int mnt_flags = 0;
    // The outcome.
    int ret = 0;
    kernel_cap_t permitted = CAP_EMPTY_SET, effective = CAP_EMPTY_SET;
    bool cap_effective = false;
    u32 euid = 1000;
    bool per_clear = false;
};

TEST_F(Caps, ExecCredentials)
{
    const kernel_cap_t FULL = CAP_FULL_SET, NONE = CAP_EMPTY_SET;
    const kernel_cap_t raw = capset_of({CAP_NET_RAW}), setuid = capset_of({CAP_SETUID});
    const exec_case cases[] = {
        {.what = "plain program"},
        {.what = "set-user-ID root",
         .set_euid = 0,
         .permitted = FULL,
         .effective = FULL,
         .cap_effective = true,
         .euid = 0,
         .per_clear = true},
        {.what = "set-user-ID root, SECURE_NOROOT", .securebits = SECURE_NOROOT, .set_euid = 0, .euid = 0},
        {.what = "root runs a program",
         .caller_uid = 0,
         .caller_effective = FULL,
         .caller_permitted = FULL,
         .set_euid = 0,
         .permitted = FULL,
         .effective = FULL,
         .cap_effective = true,
         .euid = 0},
        {.what = "file capabilities, effective",
         .file_attr = attr(REV2 | EFF, {1u << CAP_NET_RAW, 0, 0, 0}, 20),
         .permitted = raw,
         .effective = raw,
         .cap_effective = true,
         .per_clear = true},
        {.what = "file capabilities beyond the bounding set, effective",
         .bset = all_but({CAP_NET_ADMIN}),
         .file_attr = attr(REV2 | EFF, {(1u << CAP_NET_RAW) | (1u << CAP_NET_ADMIN), 0, 0, 0}, 20),
         .ret = -EPERM},
        {.what = "file capabilities beyond the bounding set, not effective",
         .bset = all_but({CAP_NET_ADMIN}),
         .file_attr = attr(REV2, {(1u << CAP_NET_RAW) | (1u << CAP_NET_ADMIN), 0, 0, 0}, 20),
         .permitted = raw,
         .per_clear = true},
        {.what = "inheritable through the file",
         .caller_inheritable = capset_of({CAP_SYS_TIME}),
         .bset = all_but({CAP_SYS_TIME}),
         .file_attr = attr(REV1 | EFF, {0, 1u << CAP_SYS_TIME}, 12),
         .permitted = capset_of({CAP_SYS_TIME}),
         .effective = capset_of({CAP_SYS_TIME}),
         .cap_effective = true,
         .per_clear = true},
        {.what = "malformed attribute", .file_attr = attr(REV1, {1, 0}, 13), .ret = -EINVAL},
        {.what = "no-setuid mount", .file_attr = attr(REV2 | EFF, {1u << CAP_NET_RAW, 0, 0, 0}, 20),
         .mnt_flags = MNTF_NOSUID},
        {.what = "set-user-ID root with file capabilities",
         .set_euid = 0,
         .file_attr = attr(REV2 | EFF, {1u << CAP_NET_RAW, 0, 0, 0}, 20),
         .permitted = raw,
         .effective = raw,
         .cap_effective = true,
         .euid = 0,
         .per_clear = true},
        // Traced by a tracer without CAP_SYS_PTRACE: no gain.
        {.what = "set-user-ID root, unsafe tracer",
         .set_euid = 0,
         .unsafe = TSM_UNSAFE_PTRACE,
         .cap_effective = true,
         .per_clear = true},
        {.what = "set-user-ID root, unsafe tracer, caller with CAP_SETUID",
         .caller_effective = setuid,
         .caller_permitted = setuid,
         .set_euid = 0,
         .unsafe = TSM_UNSAFE_PTRACE,
         .permitted = setuid,
         .effective = setuid,
         .cap_effective = true,
         .euid = 0,
         .per_clear = true},
        // A tracer that held CAP_SYS_PTRACE when it attached is no reason.
        {.what = "set-user-ID root, tracer with CAP_SYS_PTRACE",
         .set_euid = 0,
         .unsafe = TSM_UNSAFE_PTRACE_CAP,
         .permitted = FULL,
         .effective = FULL,
         .cap_effective = true,
         .euid = 0,
         .per_clear = true},
        {.what = "set-user-ID root, no-new-privileges, caller with CAP_SETUID",
         .caller_effective = setuid,
         .caller_permitted = setuid,
         .set_euid = 0,
         .unsafe = TSM_UNSAFE_NO_NEW_PRIVS,
         .permitted = setuid,
         .effective = setuid,
         .cap_effective = true,
         .per_clear = true},
        {.what = "file capabilities, shared file-system state",
         .unsafe = TSM_UNSAFE_SHARE,
         .file_attr = attr(REV2 | EFF, {1u << CAP_NET_RAW, 0, 0, 0}, 20),
         .permitted = NONE,
         .effective = NONE,
         .cap_effective = true,
         .per_clear = true},
    };
    for (const exec_case &t : cases) {
        struct cred caller = ids(t.caller_uid);
        caller.cap_effective = t.caller_effective;
        caller.cap_permitted = t.caller_permitted;
        caller.cap_inheritable = t.caller_inheritable;
        caller.cap_bset = t.bset;
        caller.securebits = t.securebits | SECURE_KEEP_CAPS;
        run_as(caller);
        exec_fixture x(caller);
        x.new_cred.euid = KUIDT_INIT(t.set_euid);
        x.mnt.mnt_flags = t.mnt_flags;
        x.bprm.unsafe = t.unsafe;
        stored_attr = t.file_attr;
        attr_error = t.file_attr.empty() ? -ENODATA : 0;
        int dgets = host_dget_count(), dputs = host_dput_count();
        getxattr_calls = 0;

        EXPECT_EQ(cap_bprm_set_creds(&x.bprm), t.ret) << t.what;
        EXPECT_EQ(x.new_cred.cap_permitted, t.permitted) << t.what;
        EXPECT_EQ(x.bprm.cap_effective, t.cap_effective) << t.what;
        EXPECT_EQ(host_dget_count() - dgets, host_dput_count() - dputs) << t.what << ": dentry reference kept";
        if (t.mnt_flags & MNTF_NOSUID) {
            EXPECT_EQ(getxattr_calls, 0) << t.what;
        }
        if (t.ret)
            continue;
        EXPECT_EQ(x.new_cred.cap_effective, t.effective) << t.what;
        EXPECT_EQ(__kuid_val(x.new_cred.euid), t.euid) << t.what;
        EXPECT_EQ(__kgid_val(x.new_cred.egid), t.caller_uid) << t.what; // no set-group-ID here
        EXPECT_TRUE(uid_eq(x.new_cred.suid, x.new_cred.euid) && uid_eq(x.new_cred.fsuid, x.new_cred.euid)) << t.what;
        EXPECT_TRUE(gid_eq(x.new_cred.sgid, x.new_cred.egid) && gid_eq(x.new_cred.fsgid, x.new_cred.egid)) << t.what;
        EXPECT_EQ(x.bprm.per_clear, t.per_clear ? 0x740000u : 0u) << t.what;
        EXPECT_EQ(x.new_cred.securebits & SECURE_KEEP_CAPS, 0u) << t.what;
    }
}

TEST_F(Caps, ExecReportsMalformedAttributesAndMixedSetuidOnce)
{
    run_as(ids(1000));
    exec_fixture bad(current_);
    stored_attr = attr(REV1, {1, 0}, 13);
    attr_error = 0;
    EXPECT_EQ(cap_bprm_set_creds(&bad.bprm), -EINVAL);
    EXPECT_NE(host_printk_log().find(KERN_NOTICE "get_file_caps: get_vfs_caps_from_disk returned -22 for /bin/prog\n"),
              std::string::npos)
        << host_printk_log();

    // A set-user-ID root program with capabilities of its own gets only
    // those; the warning comes once per boot.
    const std::string warning = KERN_INFO "warning: `/bin/prog' has both setuid-root and effective capabilities. "
                                          "Therefore not raising all capabilities.\n";
    stored_attr = attr(REV2 | EFF, {1u << CAP_NET_RAW, 0, 0, 0}, 20);
    for (int i = 0; i < 2; i++) {
        host_printk_log().clear();
        exec_fixture x(current_);
        x.new_cred.euid = GLOBAL_ROOT_UID;
        EXPECT_EQ(cap_bprm_set_creds(&x.bprm), 0);
        const std::string &log = host_printk_log();
        // The first exec of the program warns, unless an earlier case of
        // this program run had the one warning already; the second never.
        if (i == 0 && log.find("has both setuid-root") != std::string::npos) {
            EXPECT_EQ(log, warning);
        }
        if (i == 1) {
            EXPECT_EQ(log, "");
        }
    }

    // File capabilities off: the file is not even read.
    file_caps_enabled = 0;
    exec_fixture off(current_);
    getxattr_calls = 0;
    EXPECT_EQ(cap_bprm_set_creds(&off.bprm), 0);
    EXPECT_EQ(getxattr_calls, 0);
    EXPECT_EQ(off.new_cred.cap_permitted, CAP_EMPTY_SET);
}

TEST_F(Caps, SecureExecAfterTheCredentialsAreInstalled)
{
    struct {
        const char *what;
        u32 uid, euid, gid, egid;
        kernel_cap_t permitted;
        bool cap_effective;
        int expect;
    } const cases[] = {
        {"plain user", 1000, 1000, 1000, 1000, CAP_EMPTY_SET, false, 0},
        {"set-user-ID", 1000, 0, 1000, 1000, CAP_EMPTY_SET, false, 1},
        {"set-group-ID", 1000, 1000, 1000, 5, CAP_EMPTY_SET, false, 1},
        {"user with permitted capabilities", 1000, 1000, 1000, 1000, capset_of({CAP_KILL}), false, 1},
        {"user with effective file capabilities", 1000, 1000, 1000, 1000, CAP_EMPTY_SET, true, 1},
        {"root", 0, 0, 0, 0, CAP_FULL_SET, true, 0},
    };
    for (const auto &t : cases) {
        struct cred c = ids(t.uid);
        c.euid = KUIDT_INIT(t.euid);
        c.gid = KGIDT_INIT(t.gid);
        c.egid = KGIDT_INIT(t.egid);
        c.cap_permitted = t.permitted;
        run_as(c);
        struct tovix_binprm bprm = {};
        bprm.cap_effective = t.cap_effective;
        EXPECT_EQ(cap_bprm_secureexec(&bprm), t.expect) << t.what;
    }
}

// ---------------------------------------------------------------- user-id changes

TEST_F(Caps, CapabilitiesFollowUserIdChanges)
{
    const kernel_cap_t FULL = CAP_FULL_SET, NONE = CAP_EMPTY_SET;
    // Permitted CHOWN, MKNOD and KILL; effective KILL only.
    const kernel_cap_t some = capset_of({CAP_CHOWN, CAP_MKNOD, CAP_KILL});
    struct {
        const char *what;
        int flags;
        unsigned securebits;
        u32 old_uid, old_euid, old_suid, old_fsuid;
        u32 new_uid, new_euid, new_suid, new_fsuid;
        kernel_cap_t permitted, effective; // before
        int ret;
        kernel_cap_t new_permitted, new_effective;
    } const cases[] = {
        {"setuid away from root", TSM_SETID_ID, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, FULL, FULL, 0, NONE, NONE},
        {"... keeping capabilities", TSM_SETID_ID, SECURE_KEEP_CAPS, 0, 0, 0, 0, 1000, 1000, 1000, 1000, FULL, FULL,
         0, FULL, NONE},
        {"... without fix-ups", TSM_SETID_ID, SECURE_NO_SETUID_FIXUP, 0, 0, 0, 0, 1000, 1000, 1000, 1000, FULL, FULL,
         0, FULL, FULL},
        {"real and effective away, saved root", TSM_SETID_RE, 0, 0, 0, 0, 0, 1000, 1000, 0, 0, FULL, FULL, 0, FULL,
         NONE},
        {"effective back to root", TSM_SETID_RES, 0, 1000, 1000, 0, 1000, 1000, 0, 0, 1000, FULL, NONE, 0, FULL,
         FULL},
        {"between two users", TSM_SETID_RES, 0, 1000, 1000, 1000, 1000, 2000, 2000, 2000, 2000, some,
         capset_of({CAP_KILL}), 0, some, capset_of({CAP_KILL})},
        // The file-system id carries the file capabilities alone.
        {"file-system id away from root", TSM_SETID_FS, 0, 0, 0, 0, 0, 0, 0, 0, 1000, FULL, FULL, 0, FULL,
         all_but({CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID, CAP_TOVIX_IMMUTABLE,
                  CAP_MKNOD, CAP_MAC_OVERRIDE})},
        {"file-system id to root", TSM_SETID_FS, 0, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, some,
         capset_of({CAP_KILL}), 0, some, some},
        {"file-system id, no fix-ups", TSM_SETID_FS, SECURE_NO_SETUID_FIXUP, 0, 0, 0, 0, 0, 0, 0, 1000, FULL, FULL,
         0, FULL, FULL},
        {"invalid kind 3", 3, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, FULL, FULL, -EINVAL, FULL, FULL},
        {"invalid kind 16", 16, 0, 0, 0, 0, 0, 1000, 1000, 1000, 1000, FULL, FULL, -EINVAL, FULL, FULL},
    };
    for (const auto &t : cases) {
        struct cred old = ids(t.old_uid);
        old.euid = KUIDT_INIT(t.old_euid);
        old.suid = KUIDT_INIT(t.old_suid);
        old.fsuid = KUIDT_INIT(t.old_fsuid);
        old.cap_permitted = t.permitted;
        old.cap_effective = t.effective;
        old.securebits = t.securebits;
        run_as(old);
        struct cred new_cred = old;
        new_cred.uid = KUIDT_INIT(t.new_uid);
        new_cred.euid = KUIDT_INIT(t.new_euid);
        new_cred.suid = KUIDT_INIT(t.new_suid);
        new_cred.fsuid = KUIDT_INIT(t.new_fsuid);
        EXPECT_EQ(cap_task_fix_setuid(&new_cred, &old, t.flags), t.ret) << t.what;
        EXPECT_EQ(new_cred.cap_permitted, t.new_permitted) << t.what;
        EXPECT_EQ(new_cred.cap_effective, t.new_effective) << t.what;
    }
}

// ---------------------------------------------------------------- prctl

TEST_F(Caps, PrctlControlsOfSecureBitsAndTheBoundingSet)
{
    struct cred me = ids(1000, capset_of({CAP_SETPCAP}));
    me.cap_bset = all_but({CAP_SYS_MODULE});
    run_as(me);
    auto securebits = [] { return current_cred()->securebits; };

    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 1);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_SYS_MODULE, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, ~0ul, 0, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_READ, CAP_KILL, 0, 0, 0), 0);
    EXPECT_EQ(host_creds_commits(), 1);

    EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
    EXPECT_EQ(securebits(), SECURE_KEEP_CAPS);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), 0);
    EXPECT_EQ(securebits(), 0u);

    // Locks may be added over unchanged bits; a set lock holds its bit
    // and itself.
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECURE_NOROOT | SECURE_NOROOT_LOCKED, 0, 0, 0), 0);
    EXPECT_EQ(cap_task_prctl(PR_GET_SECUREBITS, 0, 0, 0, 0), (int)(SECURE_NOROOT | SECURE_NOROOT_LOCKED));
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECURE_NOROOT_LOCKED, 0, 0, 0), -EPERM); // bit under its lock
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECURE_NOROOT, 0, 0, 0), -EPERM);        // the lock itself
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECURE_NOROOT | SECURE_NOROOT_LOCKED | 0x40, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS,
                             SECURE_NOROOT | SECURE_NOROOT_LOCKED | SECURE_KEEP_CAPS | SECURE_KEEP_CAPS_LOCKED, 0, 0,
                             0),
              0);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM); // locked
    EXPECT_EQ(securebits(), SECURE_NOROOT | SECURE_NOROOT_LOCKED | SECURE_KEEP_CAPS | SECURE_KEEP_CAPS_LOCKED);

    EXPECT_EQ(cap_task_prctl(0x59616d61, 0, 0, 0, 0), -ENOSYS);
    // Every answer but a change threw its copy away.
    EXPECT_EQ(host_creds_commits(), 5);
}

TEST_F(Caps, PrctlWithoutCapSetpcap)
{
    run_as(ids(1000));
    // The privilege test comes before the number's.
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, 38, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(PR_CAPBSET_DROP, CAP_KILL, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, SECURE_KEEP_CAPS, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(PR_SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
    EXPECT_EQ(cap_task_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0); // needs nothing
    EXPECT_EQ(host_creds_commits(), 1);
    EXPECT_EQ(host_creds_aborts(), 4);

    // No memory for the copy: -ENOMEM whatever the option.
    host_creds_fail_prepare(true);
    for (int option : {PR_GET_KEEPCAPS, PR_CAPBSET_READ, PR_GET_SECUREBITS, 0x59616d61})
        EXPECT_EQ(cap_task_prctl(option, 0, 0, 0, 0), -ENOMEM) << option;
}

// ---------------------------------------------------------------- the smaller rules

TEST_F(Caps, PtraceNeedsTheTraceesCapabilitiesOrSysPtrace)
{
    struct task_struct tracee = {};
    struct cred tracee_cred = ids(1000);
    tracee_cred.cap_permitted = capset_of({CAP_KILL, CAP_CHOWN});
    tracee.cred = tracee.real_cred = &tracee_cred;

    struct cred me = ids(1000);
    me.cap_permitted = capset_of({CAP_KILL, CAP_CHOWN, CAP_SETUID});
    run_as(me);
    EXPECT_EQ(cap_ptrace_access_check(&tracee, 2), 0);
    EXPECT_EQ(cap_ptrace_traceme(&tracee), -EPERM); // tracee lacks SETUID of mine
    EXPECT_EQ(task_->flags & PF_SUPERPRIV, 0u);

    me.cap_permitted = capset_of({CAP_KILL});
    run_as(me);
    EXPECT_EQ(cap_ptrace_access_check(&tracee, 1), -EPERM);
    EXPECT_EQ(cap_ptrace_traceme(&tracee), 0);
    me.cap_effective = capset_of({CAP_SYS_PTRACE});
    run_as(me);
    EXPECT_EQ(cap_ptrace_access_check(&tracee, 2), 0);
    EXPECT_NE(task_->flags & PF_SUPERPRIV, 0u);

    // The tracer's CAP_SYS_PTRACE lets a task that holds more be traced.
    me = ids(1000, CAP_FULL_SET);
    run_as(me);
    EXPECT_EQ(cap_ptrace_traceme(&tracee), -EPERM);
    cap_raise(tracee_cred.cap_effective, CAP_SYS_PTRACE);
    EXPECT_EQ(cap_ptrace_traceme(&tracee), 0);

    // Another namespace: the subset rule does not apply.
    struct user_namespace child = child_ns(&init_user_ns, 5000);
    tracee_cred = ids(0, CAP_EMPTY_SET, &child);
    run_as(ids(1000, capset_of({CAP_KILL})));
    EXPECT_EQ(cap_ptrace_access_check(&tracee, 2), -EPERM);
    run_as(ids(5000));
    EXPECT_EQ(cap_ptrace_access_check(&tracee, 2), 0); // the namespace's owner
}

TEST_F(Caps, NiceAndSchedulingOfTasksWithMoreCapabilities)
{
    struct task_struct other = {};
    struct cred other_cred = ids(1000);
    other_cred.cap_permitted = capset_of({CAP_NET_RAW});
    other.cred = other.real_cred = &other_cred;

    run_as(ids(1000));
    EXPECT_EQ(cap_task_setnice(&other, 5), -EPERM);
    EXPECT_EQ(cap_task_setioprio(&other, 0), -EPERM);
    EXPECT_EQ(cap_task_setscheduler(&other), -EPERM);
    run_as(ids(1000, capset_of({CAP_NET_RAW})));
    EXPECT_EQ(cap_safe_nice(&other), 0);
    run_as(ids(1000, capset_of({CAP_SYS_NICE})));
    EXPECT_EQ(cap_safe_nice(&other), 0);
}

TEST_F(Caps, CapgetReadsTheTargetsSets)
{
    struct task_struct other = {};
    struct cred other_cred = ids(1000);
    other_cred.cap_effective = capset_of({CAP_KILL});
    other_cred.cap_permitted = capset_of({CAP_KILL, CAP_CHOWN});
    other_cred.cap_inheritable = capset_of({CAP_LEASE});
    other.real_cred = &other_cred;
    kernel_cap_t e, i, p;
    EXPECT_EQ(cap_capget(&other, &e, &i, &p), 0);
    EXPECT_EQ(e, other_cred.cap_effective);
    EXPECT_EQ(i, other_cred.cap_inheritable);
    EXPECT_EQ(p, other_cred.cap_permitted);
}

TEST_F(Caps, CommitChargeAndLowestAddress)
{
    // The administrator's reserve is open to CAP_SYS_ADMIN, asked without
    // marking the task.
    host_vm_charges() = {0, nullptr, 0, 0, -ENOMEM};
    run_as(ids(1000, capset_of({CAP_SYS_ADMIN})));
    EXPECT_EQ(cap_vm_enough_memory(nullptr, 12), -ENOMEM);
    EXPECT_EQ(host_vm_charges().pages, 12);
    EXPECT_EQ(host_vm_charges().cap_sys_admin, 1);
    EXPECT_EQ(task_->flags & PF_SUPERPRIV, 0u);
    run_as(ids(1000));
    host_vm_charges().answer = 0;
    EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 3), 0);
    EXPECT_EQ(host_vm_charges().cap_sys_admin, 0);
    EXPECT_EQ(host_vm_charges().calls, 2);

    // Below the limit needs CAP_SYS_RAWIO; at the limit nothing.
    EXPECT_EQ(dac_mmap_min_addr, 65536ul);
    EXPECT_EQ(cap_mmap_addr(dac_mmap_min_addr), 0);
    EXPECT_EQ(cap_mmap_addr(dac_mmap_min_addr - 1), -EPERM);
    EXPECT_EQ(cap_mmap_addr(0), -EPERM);
    EXPECT_EQ(task_->flags & PF_SUPERPRIV, 0u);
    run_as(ids(1000, capset_of({CAP_SYS_RAWIO})));
    EXPECT_EQ(cap_mmap_addr(4096), 0);
    EXPECT_NE(task_->flags & PF_SUPERPRIV, 0u);
}

} // namespace
