// The security framework: the default table after start-up, registration
// of a module table, "security=", and the wrappers that do more than call
// their slot (Kesh first, private inodes, rename exchange, the effective
// protection of a mapping, the attributes of a new inode, the permission
// events of file access).
//
// The test program starts like the kernel: security_init runs once before
// any test (the environment below), with the host task as root.  Cases that
// register a module put the default table back when they end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host_support.h"
#include "security_host.h"

#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <tovix/xattr.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>

#include "../../fs/mount.h"

// ---------------------------------------------------------------- the security initcall list
//
// The kernel's linker script gathers the list; the test program lays down
// its own: one initialiser that records the table it found active and then
// does what the case asks.
namespace {
struct security_operations *table_seen_by_initcall;
int initcalls_run;
std::function<void()> initcall_action;
} // namespace

extern "C" int host_security_initcall(void)
{
    ++initcalls_run;
    table_seen_by_initcall = security_ops;
    if (initcall_action)
        initcall_action();
    return 0;
}

asm(".pushsection .data.rel.ro.host_security_initcalls,\"aw\"\n"
    ".balign 8\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".quad host_security_initcall\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");

// ---------------------------------------------------------------- Kesh
//
// The framework asks Kesh before the table in four wrappers.  These take
// the place of Kesh (and of its stand-ins) in the test program: they
// answer what the case set and record the order of the calls.
namespace {
int kesh_ptrace_answer, kesh_traceme_answer;
int kesh_prctl_answer = -ENOSYS;
std::vector<std::string> call_order;
} // namespace

extern "C" {
int kesh_ptrace_access_check(struct task_struct *, unsigned int)
{
    call_order.push_back("kesh");
    return kesh_ptrace_answer;
}
int kesh_ptrace_traceme(struct task_struct *)
{
    call_order.push_back("kesh");
    return kesh_traceme_answer;
}
void kesh_task_free(struct task_struct *) { call_order.push_back("kesh"); }
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
    call_order.push_back("kesh");
    return kesh_prctl_answer;
}
}

namespace {

// ---------------------------------------------------------------- start-up for the whole program

struct cred host_root;

class SecurityBoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        host_root.uid = host_root.euid = host_root.suid = host_root.fsuid = GLOBAL_ROOT_UID;
        host_root.gid = host_root.egid = host_root.sgid = host_root.fsgid = GLOBAL_ROOT_GID;
        host_root.cap_permitted = host_root.cap_effective = host_root.cap_bset = CAP_FULL_SET;
        host_root.user_ns = &init_user_ns;
        atomic_set(&host_root.usage, 1);
        get_current()->cred = get_current()->real_cred = &host_root;
        security_init();
    }
};
[[maybe_unused]] ::testing::Environment *const security_boot = ::testing::AddGlobalTestEnvironment(new SecurityBoot);

// The hook slots of a table, as an array.
void **slots(struct security_operations *t) { return reinterpret_cast<void **>(&t->ptrace_access_check); }

struct security_operations named(const char *name)
{
    struct security_operations t;
    memset(&t, 0, sizeof(t));
    strncpy(t.name, name, SECURITY_NAME_MAX);
    return t;
}

// A module's refusal, distinct from every default answer.
constexpr int REFUSED = -EACCES;
int module_calls;

// Cases that register a module or change the choice put everything back.
class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_calls = 0;
        call_order.clear();
        host_printk_log().clear();
    }
    void TearDown() override
    {
        reset_security_ops();
        char empty[] = "";
        choose_tsm(empty);
        initcall_action = nullptr;
        kesh_ptrace_answer = kesh_traceme_answer = 0;
        kesh_prctl_answer = -ENOSYS;
        get_current()->personality = 0;
    }
    // Registers `t` (its own slots kept, the others defaults).
    void activate(struct security_operations *t) { ASSERT_EQ(register_security(t), 0); }
};

TEST_F(Framework, StartUpFillsEverySlotThenRunsTheInitcalls)
{
    initcalls_run = 0;
    table_seen_by_initcall = nullptr;
    security_init();
    EXPECT_NE(host_printk_log().find("Security Framework initialized\n"), std::string::npos);
    EXPECT_EQ(security_ops, &default_security_ops);
    EXPECT_STREQ(default_security_ops.name, "default");
    for (unsigned i = 0; i < SECURITY_NR_HOOKS; i++)
        EXPECT_NE(slots(&default_security_ops)[i], nullptr) << "slot " << i;
    // The list runs once, with the default table already active.
    EXPECT_EQ(initcalls_run, 1);
    EXPECT_EQ(table_seen_by_initcall, &default_security_ops);
}

// What the default table answers where the answer is not 0 or nothing.
TEST_F(Framework, DefaultAnswers)
{
    struct inode ino = {};
    struct dentry d = {.d_inode = &ino};
    EXPECT_EQ(security_inode_getsecurity(&ino, "x", nullptr, false), -EOPNOTSUPP);
    EXPECT_EQ(security_inode_setsecurity(&ino, "x", nullptr, 0, 0), -EOPNOTSUPP);
    EXPECT_EQ(security_old_inode_init_security(&ino, nullptr, nullptr, nullptr, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(security_inode_init_security(&ino, nullptr, nullptr, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(security_dentry_init_security(&d, 0, nullptr, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(security_getprocattr(get_current(), nullptr, nullptr), -EINVAL);
    EXPECT_EQ(security_setprocattr(get_current(), nullptr, nullptr, 0), -EINVAL);
    EXPECT_EQ(security_secid_to_secctx(1, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(security_inode_getsecctx(&ino, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(security_socket_getpeersec_stream(nullptr, nullptr, nullptr, 0), -ENOPROTOOPT);
    EXPECT_EQ(security_socket_getpeersec_dgram(nullptr, nullptr, nullptr), -ENOPROTOOPT);
    EXPECT_EQ(security_xfrm_state_pol_flow_match(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(security_task_prctl(0x7fff, 0, 0, 0, 0), -ENOSYS);

    // Security ids and contexts come back empty.
    u32 secid = 0xdead;
    EXPECT_EQ(security_secctx_to_secid("ctx", 3, &secid), 0);
    EXPECT_EQ(secid, 0u);
    secid = 0xdead;
    security_inode_getsecid(&ino, &secid);
    EXPECT_EQ(secid, 0u);
    secid = 0xdead;
    security_task_getsecid(get_current(), &secid);
    EXPECT_EQ(secid, 0u);
    secid = 0xdead;
    security_ipc_getsecid(nullptr, &secid);
    EXPECT_EQ(secid, 0u);
    char *ctx = reinterpret_cast<char *>(1);
    EXPECT_EQ(security_key_getsecurity(nullptr, &ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    // A socket has no security id to give a flow: the key keeps its own.
    struct flowi fl = {};
    fl.u.__fl_common.flowic_secid = 77;
    security_sk_classify_flow(nullptr, &fl);
    EXPECT_EQ(fl.u.__fl_common.flowic_secid, 77u);

    // Mount options are refused only when there are any.
    struct security_mnt_opts opts = {nullptr, nullptr, 0};
    EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &opts, 0, nullptr), 0);
    opts.num_mnt_opts = 1;
    EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &opts, 0, nullptr), -EOPNOTSUPP);

    // The capability rule decides security_capable.
    struct cred c = host_root;
    EXPECT_EQ(security_capable(&c, &init_user_ns, CAP_SYS_ADMIN), 0);
    cap_lower(c.cap_effective, CAP_SYS_ADMIN);
    EXPECT_EQ(security_capable(&c, &init_user_ns, CAP_SYS_ADMIN), -EPERM);
    EXPECT_EQ(security_capable_noaudit(&c, &init_user_ns, CAP_SYS_ADMIN), -EPERM);
}

// ---------------------------------------------------------------- registration

int refuse_inode_permission(struct inode *, int)
{
    ++module_calls;
    return REFUSED;
}

int capable_audit_seen = -1;
int record_capable(const struct cred *, struct user_namespace *, int, int audit)
{
    capable_audit_seen = audit;
    return 0;
}

TEST_F(Framework, OneSlotModuleIsCompletedAtRegistration)
{
    struct security_operations mod = named("testmod");
    mod.inode_permission = refuse_inode_permission;
    activate(&mod);
    EXPECT_EQ(security_ops, &mod);
    for (unsigned i = 0; i < SECURITY_NR_HOOKS; i++) {
        if (&slots(&mod)[i] == reinterpret_cast<void **>(&mod.inode_permission))
            continue;
        EXPECT_EQ(slots(&mod)[i], slots(&default_security_ops)[i]) << "slot " << i;
    }
    EXPECT_TRUE(mod.inode_permission == refuse_inode_permission);

    struct inode ino = {};
    EXPECT_EQ(security_inode_permission(&ino, PERM_READ), REFUSED);
    // The filled slots answer as the default table does.
    EXPECT_EQ(security_getprocattr(get_current(), nullptr, nullptr), -EINVAL);
    EXPECT_EQ(security_settime(nullptr, nullptr), 0);

    // A second module is refused, its table completed all the same.
    struct security_operations second = named("second");
    EXPECT_EQ(register_security(&second), -EAGAIN);
    EXPECT_EQ(security_ops, &mod);
    for (unsigned i = 0; i < SECURITY_NR_HOOKS; i++)
        EXPECT_NE(slots(&second)[i], nullptr) << "slot " << i;

    EXPECT_EQ(register_security(nullptr), -EINVAL);
    EXPECT_EQ(security_ops, &mod);

    reset_security_ops();
    EXPECT_EQ(security_ops, &default_security_ops);
    EXPECT_EQ(security_inode_permission(&ino, PERM_READ), 0);
}

TEST_F(Framework, CapableWrappersSayWhetherToAudit)
{
    struct security_operations mod = named("testmod");
    mod.capable = record_capable;
    activate(&mod);
    security_capable(&host_root, &init_user_ns, CAP_KILL);
    EXPECT_EQ(capable_audit_seen, SECURITY_CAP_AUDIT);
    security_capable_noaudit(&host_root, &init_user_ns, CAP_KILL);
    EXPECT_EQ(capable_audit_seen, SECURITY_CAP_NOAUDIT);
}

TEST_F(Framework, SecurityOptionNamesTheModuleThatMayRegister)
{
    struct security_operations setovix = named("setovix"), sumivo = named("sumivo");
    EXPECT_EQ(security_module_enable(&setovix), 0); // no choice, no module

    char a[] = "setovix";
    EXPECT_EQ(choose_tsm(a), 1);
    EXPECT_EQ(security_module_enable(&setovix), 1);
    EXPECT_EQ(security_module_enable(&sumivo), 0);

    // The last value wins.
    char b[] = "sumivo";
    choose_tsm(b);
    EXPECT_EQ(security_module_enable(&setovix), 0);
    EXPECT_EQ(security_module_enable(&sumivo), 1);

    // Eleven characters keep ten: a longer name matches nothing.
    char c[] = "setovixABCD";
    choose_tsm(c);
    struct security_operations ten = named("setovixABC");
    EXPECT_EQ(security_module_enable(&setovix), 0);
    EXPECT_EQ(security_module_enable(&ten), 1);
}

TEST_F(Framework, ChosenModuleRegistersFromItsInitcall)
{
    struct security_operations mod = named("testmod");
    mod.inode_permission = refuse_inode_permission;
    initcall_action = [&mod] {
        if (security_module_enable(&mod))
            EXPECT_EQ(register_security(&mod), 0);
    };
    security_init();
    EXPECT_EQ(security_ops, &default_security_ops); // not chosen

    char name[] = "testmod";
    choose_tsm(name);
    security_init();
    EXPECT_EQ(security_ops, &mod);
}

// Every major module is built: the framework itself reports no choice,
// and a chosen module whose initcall does not register leaves the default
// table in force.
TEST_F(Framework, ChosenModuleThatDoesNotRegisterLeavesTheDefault)
{
    char name[] = "ostrand";
    choose_tsm(name);
    security_init();
    const std::string &log = host_printk_log();
    EXPECT_EQ(log.find("not built"), std::string::npos) << log;
    EXPECT_EQ(security_ops, &default_security_ops);
}

// ---------------------------------------------------------------- Kesh first

int table_answer;
int table_ptrace(struct task_struct *, unsigned int)
{
    call_order.push_back("table");
    return table_answer;
}
int table_traceme(struct task_struct *)
{
    call_order.push_back("table");
    return table_answer;
}
void table_task_free(struct task_struct *) { call_order.push_back("table"); }
int table_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
    call_order.push_back("table");
    return table_answer;
}

TEST_F(Framework, KeshIsAskedBeforeTheTable)
{
    struct security_operations mod = named("testmod");
    mod.ptrace_access_check = table_ptrace;
    mod.ptrace_traceme = table_traceme;
    mod.task_free = table_task_free;
    mod.task_prctl = table_prctl;
    activate(&mod);
    table_answer = -EACCES;
    using order = std::vector<std::string>;

    kesh_ptrace_answer = -EPERM;
    EXPECT_EQ(security_ptrace_access_check(get_current(), 2), -EPERM);
    EXPECT_EQ(call_order, order{"kesh"});
    call_order.clear();
    kesh_ptrace_answer = 0;
    EXPECT_EQ(security_ptrace_access_check(get_current(), 2), -EACCES);
    EXPECT_EQ(call_order, (order{"kesh", "table"}));

    call_order.clear();
    kesh_traceme_answer = -EPERM;
    EXPECT_EQ(security_ptrace_traceme(get_current()), -EPERM);
    EXPECT_EQ(call_order, order{"kesh"});
    call_order.clear();
    kesh_traceme_answer = 0;
    EXPECT_EQ(security_ptrace_traceme(get_current()), -EACCES);
    EXPECT_EQ(call_order, (order{"kesh", "table"}));

    call_order.clear();
    security_task_free(get_current());
    EXPECT_EQ(call_order, (order{"kesh", "table"}));

    // Any answer of Kesh's but "not mine" is final, 0 included.
    for (int answer : {0, 1, -EINVAL, -EPERM}) {
        call_order.clear();
        kesh_prctl_answer = answer;
        EXPECT_EQ(security_task_prctl(0x4B657368, 1, 0, 0, 0), answer);
        EXPECT_EQ(call_order, order{"kesh"});
    }
    call_order.clear();
    kesh_prctl_answer = -ENOSYS;
    EXPECT_EQ(security_task_prctl(1234, 0, 0, 0, 0), -EACCES);
    EXPECT_EQ(call_order, (order{"kesh", "table"}));
}

// ---------------------------------------------------------------- private inodes

// Every inode and path slot of the matrix refuses, counting its calls.
int refuse_int() { return ++module_calls, REFUSED; }
struct security_operations refusing_module()
{
    struct security_operations m = named("refuser");
    m.inode_create = [](struct inode *, struct dentry *, umode_t) { return refuse_int(); };
    m.inode_mkdir = [](struct inode *, struct dentry *, umode_t) { return refuse_int(); };
    m.inode_symlink = [](struct inode *, struct dentry *, const char *) { return refuse_int(); };
    m.inode_mknod = [](struct inode *, struct dentry *, umode_t, dev_t) { return refuse_int(); };
    m.inode_link = [](struct dentry *, struct inode *, struct dentry *) { return refuse_int(); };
    m.inode_unlink = [](struct inode *, struct dentry *) { return refuse_int(); };
    m.inode_rmdir = [](struct inode *, struct dentry *) { return refuse_int(); };
    m.inode_rename = [](struct inode *, struct dentry *, struct inode *, struct dentry *) { return refuse_int(); };
    m.inode_readlink = [](struct dentry *) { return refuse_int(); };
    m.inode_follow_link = [](struct dentry *, struct nameidata *) { return refuse_int(); };
    m.inode_setattr = [](struct dentry *, struct iattr *) { return refuse_int(); };
    m.inode_getattr = [](struct vfsmount *, struct dentry *) { return refuse_int(); };
    m.inode_setxattr = [](struct dentry *, const char *, const void *, size_t, int) { return refuse_int(); };
    m.inode_post_setxattr = [](struct dentry *, const char *, const void *, size_t, int) { refuse_int(); };
    m.inode_getxattr = [](struct dentry *, const char *) { return refuse_int(); };
    m.inode_listxattr = [](struct dentry *) { return refuse_int(); };
    m.inode_removexattr = [](struct dentry *, const char *) { return refuse_int(); };
    m.inode_killpriv = [](struct dentry *) { return refuse_int(); };
    m.inode_permission = [](struct inode *, int) { return refuse_int(); };
    m.inode_listsecurity = [](struct inode *, char *, size_t) { return refuse_int(); };
    m.inode_getsecurity = [](const struct inode *, const char *, void **, bool) { return refuse_int(); };
    m.inode_setsecurity = [](struct inode *, const char *, const void *, size_t, int) { return refuse_int(); };
    m.inode_init_security = [](struct inode *, struct inode *, const struct qstr *, const char **, void **,
                               size_t *) { return refuse_int(); };
    m.d_instantiate = [](struct dentry *, struct inode *) { refuse_int(); };
    m.path_mknod = [](struct path *, struct dentry *, umode_t, unsigned int) { return refuse_int(); };
    m.path_mkdir = [](struct path *, struct dentry *, umode_t) { return refuse_int(); };
    m.path_rmdir = [](struct path *, struct dentry *) { return refuse_int(); };
    m.path_unlink = [](struct path *, struct dentry *) { return refuse_int(); };
    m.path_symlink = [](struct path *, struct dentry *, const char *) { return refuse_int(); };
    m.path_truncate = [](struct path *) { return refuse_int(); };
    m.path_chmod = [](struct path *, umode_t) { return refuse_int(); };
    m.path_chown = [](struct path *, kuid_t, kgid_t) { return refuse_int(); };
    m.path_chroot = [](struct path *) { return refuse_int(); };
    m.path_link = [](struct dentry *, struct path *, struct dentry *) { return refuse_int(); };
    m.path_rename = [](struct path *, struct dentry *, struct path *, struct dentry *) { return refuse_int(); };
    return m;
}

int store_one_xattr(struct inode *, const struct xattr *, void *) { return 0; }

// The objects of one call: `mine` is the one the wrapper tests, `other`
// every other inode in the call.
// A rename tests both names: its cases put an inode that is never private
// (or none) on the side they do not test.
struct objects {
    struct inode *mine, *other;
    struct inode neutral = {};
    struct dentry d_mine, d_other, d_neutral = {.d_inode = &neutral}, d_negative = {.d_inode = nullptr};
    struct path p_mine, p_other;
    objects(struct inode *m, struct inode *o) : mine(m), other(o), d_mine{.d_inode = m}, d_other{.d_inode = o}, p_mine{nullptr, &d_mine},
                                                p_other{nullptr, &d_other}
    {
    }
};

struct private_case {
    const char *wrapper;
    std::function<int(objects &)> call;
    int private_answer;
    bool void_wrapper;
};

TEST_F(Framework, PrivateInodesAreAnsweredWithoutTheTable)
{
    const kuid_t uid = GLOBAL_ROOT_UID;
    const kgid_t gid = GLOBAL_ROOT_GID;
    const private_case cases[] = {
        {"inode_create", [](objects &o) { return security_inode_create(o.mine, &o.d_other, 0644); }, 0, false},
        {"inode_mkdir", [](objects &o) { return security_inode_mkdir(o.mine, &o.d_other, 0755); }, 0, false},
        {"inode_symlink", [](objects &o) { return security_inode_symlink(o.mine, &o.d_other, "t"); }, 0, false},
        {"inode_mknod", [](objects &o) { return security_inode_mknod(o.mine, &o.d_other, 0600, 0); }, 0, false},
        {"inode_link", [](objects &o) { return security_inode_link(&o.d_mine, o.other, &o.d_other); }, 0, false},
        {"inode_unlink", [](objects &o) { return security_inode_unlink(o.other, &o.d_mine); }, 0, false},
        {"inode_rmdir", [](objects &o) { return security_inode_rmdir(o.other, &o.d_mine); }, 0, false},
        {"inode_rename old",
         [](objects &o) { return security_inode_rename(o.other, &o.d_mine, o.other, &o.d_negative, 0); }, 0, false},
        {"inode_rename new",
         [](objects &o) { return security_inode_rename(o.other, &o.d_neutral, o.other, &o.d_mine, 0); }, 0, false},
        {"inode_readlink", [](objects &o) { return security_inode_readlink(&o.d_mine); }, 0, false},
        {"inode_follow_link", [](objects &o) { return security_inode_follow_link(&o.d_mine, nullptr); }, 0, false},
        {"inode_setattr", [](objects &o) { return security_inode_setattr(&o.d_mine, nullptr); }, 0, false},
        {"inode_getattr", [](objects &o) { return security_inode_getattr(nullptr, &o.d_mine); }, 0, false},
        {"inode_setxattr", [](objects &o) { return security_inode_setxattr(&o.d_mine, "user.a", "v", 1, 0); }, 0,
         false},
        {"inode_post_setxattr",
         [](objects &o) {
             security_inode_post_setxattr(&o.d_mine, "user.a", "v", 1, 0);
             return 0;
         },
         0, true},
        {"inode_getxattr", [](objects &o) { return security_inode_getxattr(&o.d_mine, "user.a"); }, 0, false},
        {"inode_listxattr", [](objects &o) { return security_inode_listxattr(&o.d_mine); }, 0, false},
        {"inode_removexattr", [](objects &o) { return security_inode_removexattr(&o.d_mine, "user.a"); }, 0, false},
        {"inode_permission", [](objects &o) { return security_inode_permission(o.mine, PERM_WRITE); }, 0, false},
        {"inode_listsecurity", [](objects &o) { return security_inode_listsecurity(o.mine, nullptr, 0); }, 0, false},
        {"inode_getsecurity", [](objects &o) { return security_inode_getsecurity(o.mine, "x", nullptr, true); },
         -EOPNOTSUPP, false},
        {"inode_setsecurity", [](objects &o) { return security_inode_setsecurity(o.mine, "x", "v", 1, 0); },
         -EOPNOTSUPP, false},
        {"old_inode_init_security",
         [](objects &o) {
             return security_old_inode_init_security(o.mine, o.other, nullptr, nullptr, nullptr, nullptr);
         },
         -EOPNOTSUPP, false},
        {"inode_init_security",
         [](objects &o) { return security_inode_init_security(o.mine, o.other, nullptr, store_one_xattr, nullptr); },
         0, false},
        {"d_instantiate",
         [](objects &o) {
             security_d_instantiate(&o.d_other, o.mine);
             return 0;
         },
         0, true},
        {"path_mknod", [](objects &o) { return security_path_mknod(&o.p_mine, &o.d_other, 0600, 0); }, 0, false},
        {"path_mkdir", [](objects &o) { return security_path_mkdir(&o.p_mine, &o.d_other, 0755); }, 0, false},
        {"path_rmdir", [](objects &o) { return security_path_rmdir(&o.p_mine, &o.d_other); }, 0, false},
        {"path_unlink", [](objects &o) { return security_path_unlink(&o.p_mine, &o.d_other); }, 0, false},
        {"path_symlink", [](objects &o) { return security_path_symlink(&o.p_mine, &o.d_other, "t"); }, 0, false},
        {"path_truncate", [](objects &o) { return security_path_truncate(&o.p_mine); }, 0, false},
        {"path_chmod", [](objects &o) { return security_path_chmod(&o.p_mine, 0600); }, 0, false},
        {"path_chown", [uid, gid](objects &o) { return security_path_chown(&o.p_mine, uid, gid); }, 0, false},
        {"path_link", [](objects &o) { return security_path_link(&o.d_mine, &o.p_other, &o.d_other); }, 0, false},
        {"path_rename old",
         [](objects &o) { return security_path_rename(&o.p_other, &o.d_mine, &o.p_other, &o.d_negative, 0); }, 0,
         false},
        {"path_rename new",
         [](objects &o) { return security_path_rename(&o.p_other, &o.d_neutral, &o.p_other, &o.d_mine, 0); }, 0,
         false},
    };
    struct security_operations mod = refusing_module();
    activate(&mod);
    struct inode priv = {}, pub = {};
    priv.i_flags = IFL_PRIVATE;
    for (const private_case &c : cases) {
        // The tested inode is private: answered here, the table not asked.
        objects tested_private(&priv, &pub);
        module_calls = 0;
        EXPECT_EQ(c.call(tested_private), c.private_answer) << c.wrapper;
        EXPECT_EQ(module_calls, 0) << c.wrapper;
        // Only the others are: the table decides.
        objects others_private(&pub, &priv);
        module_calls = 0;
        int answer = c.call(others_private);
        EXPECT_EQ(module_calls, 1) << c.wrapper;
        if (!c.void_wrapper)
            EXPECT_EQ(answer, REFUSED) << c.wrapper;
    }

    // The rest ask the table whatever the inode; d_instantiate passes a
    // missing inode on.
    struct dentry d_priv = {.d_inode = &priv};
    struct path p_priv = {nullptr, &d_priv};
    module_calls = 0;
    EXPECT_EQ(security_inode_killpriv(&d_priv), REFUSED);
    EXPECT_EQ(security_path_chroot(&p_priv), REFUSED);
    security_d_instantiate(&d_priv, nullptr);
    EXPECT_EQ(module_calls, 3);
}

TEST_F(Framework, InodeAllocClearsTheSecurityRecordFirst)
{
    struct inode ino = {};
    ino.i_security = &ino;
    EXPECT_EQ(security_inode_alloc(&ino), 0);
    EXPECT_EQ(ino.i_security, nullptr);
}

// ---------------------------------------------------------------- rename exchange

struct rename_call {
    const void *old_dir, *old_dentry, *new_dir, *new_dentry;
    bool operator==(const rename_call &) const = default;
};
std::vector<rename_call> renames;
std::vector<int> rename_answers; // consumed front first; 0 when empty

int next_rename_answer()
{
    if (rename_answers.empty())
        return 0;
    int a = rename_answers.front();
    rename_answers.erase(rename_answers.begin());
    return a;
}

TEST_F(Framework, RenameExchangeAsksTheReverseMoveFirst)
{
    struct security_operations mod = named("renamer");
    mod.inode_rename = [](struct inode *od, struct dentry *o, struct inode *nd, struct dentry *n) {
        renames.push_back({od, o, nd, n});
        return next_rename_answer();
    };
    mod.path_rename = [](struct path *od, struct dentry *o, struct path *nd, struct dentry *n) {
        renames.push_back({od, o, nd, n});
        return next_rename_answer();
    };
    activate(&mod);

    struct inode dir_a = {}, dir_b = {}, a = {}, b = {};
    struct dentry da = {.d_inode = &a}, db = {.d_inode = &b}, dda = {.d_inode = &dir_a}, ddb = {.d_inode = &dir_b};
    struct path pa = {nullptr, &dda}, pb = {nullptr, &ddb};
    struct {
        const char *wrapper;
        std::function<int(unsigned)> call;
        rename_call forward, reverse;
    } const wrappers[] = {
        {"inode", [&](unsigned f) { return security_inode_rename(&dir_a, &da, &dir_b, &db, f); },
         {&dir_a, &da, &dir_b, &db}, {&dir_b, &db, &dir_a, &da}},
        {"path", [&](unsigned f) { return security_path_rename(&pa, &da, &pb, &db, f); }, {&pa, &da, &pb, &db},
         {&pb, &db, &pa, &da}},
    };
    for (const auto &w : wrappers) {
        // Refused in reverse: that answer, the forward move never asked.
        renames.clear();
        rename_answers = {-EXDEV, -EPERM};
        EXPECT_EQ(w.call(RENAME_EXCHANGE), -EXDEV) << w.wrapper;
        EXPECT_EQ(renames, std::vector<rename_call>{w.reverse}) << w.wrapper;
        // Allowed in reverse: the forward move decides.
        renames.clear();
        rename_answers = {0, -EPERM};
        EXPECT_EQ(w.call(RENAME_EXCHANGE), -EPERM) << w.wrapper;
        EXPECT_EQ(renames, (std::vector<rename_call>{w.reverse, w.forward})) << w.wrapper;
        // A plain rename is one forward move.
        renames.clear();
        rename_answers = {-EPERM};
        EXPECT_EQ(w.call(0), -EPERM) << w.wrapper;
        EXPECT_EQ(renames, std::vector<rename_call>{w.forward}) << w.wrapper;
    }
    rename_answers.clear();
}

// ---------------------------------------------------------------- the protection of a mapping

struct mmap_seen {
    unsigned long reqprot, prot, flags;
};
mmap_seen last_mmap;

TEST_F(Framework, MappingGetsExecWhenReadImpliesIt)
{
    struct security_operations mod = named("mapper");
    mod.mmap_file = [](struct file *, unsigned long reqprot, unsigned long prot, unsigned long flags) {
        last_mmap = {reqprot, prot, flags};
        return 0;
    };
    activate(&mod);

    struct vfsmount exec_mnt = {nullptr, nullptr, 0}, noexec_mnt = {nullptr, nullptr, MNTF_NOEXEC};
    struct file on_exec = {}, on_noexec = {};
    on_exec.f_path.mnt = &exec_mnt;
    on_noexec.f_path.mnt = &noexec_mnt;

    constexpr unsigned long R = PROT_READ, W = PROT_WRITE, X = PROT_EXEC;
    // What each asked protection becomes when PROT_EXEC is added.
    struct {
        unsigned long asked, with_exec;
    } const prots[] = {{R, R | X}, {R | W, R | W | X}, {W, W}, {R | X, R | X}, {PROT_NONE, PROT_NONE}};
    struct {
        const char *what;
        unsigned int personality;
        struct file *file;
        bool adds_exec;
    } const sources[] = {
        {"anonymous", 0, nullptr, false},
        {"file", 0, &on_exec, false},
        {"no-exec file", 0, &on_noexec, false},
        {"anonymous, read implies exec", READ_IMPLIES_EXEC, nullptr, true},
        {"file, read implies exec", READ_IMPLIES_EXEC, &on_exec, true},
        {"no-exec file, read implies exec", READ_IMPLIES_EXEC, &on_noexec, false},
    };
    for (const auto &s : sources) {
        get_current()->personality = s.personality;
        for (const auto &p : prots) {
            last_mmap = {~0ul, ~0ul, ~0ul};
            EXPECT_EQ(security_mmap_file(s.file, p.asked, 0x22), 0);
            EXPECT_EQ(last_mmap.reqprot, p.asked) << s.what << " prot " << p.asked;
            EXPECT_EQ(last_mmap.prot, s.adds_exec ? p.with_exec : p.asked) << s.what << " prot " << p.asked;
            EXPECT_EQ(last_mmap.flags, 0x22u);
        }
    }
}

// ---------------------------------------------------------------- attributes of a new inode

struct init_security_answer {
    int result;
    bool fill; // hand back one attribute
};
init_security_answer init_answer;
bool hook_got_out_pointers;

int module_inode_init_security(struct inode *, struct inode *, const struct qstr *, const char **name, void **value,
                               size_t *len)
{
    ++module_calls;
    hook_got_out_pointers = name && value && len;
    if (init_answer.fill && hook_got_out_pointers) {
        *name = "testmod";
        *value = kmalloc(6, GFP_KERNEL_CTX);
        memcpy(*value, "label", 6);
        *len = 6;
    }
    return init_answer.result;
}

std::vector<xattr> stored;
int store_answer;
int store_xattrs(struct inode *, const struct xattr *array, void *fs_data)
{
    EXPECT_EQ(fs_data, &stored);
    for (const struct xattr *x = array; x->name; x++)
        stored.push_back({x->name, strcpy(new char[x->value_len], static_cast<char *>(x->value)), x->value_len});
    return store_answer;
}

void forget_stored()
{
    for (xattr &x : stored)
        delete[] static_cast<char *>(x.value);
    stored.clear();
}

TEST_F(Framework, NewInodeAttributesGoToTheFileSystem)
{
    struct security_operations mod = named("labeller");
    mod.inode_init_security = module_inode_init_security;
    activate(&mod);
    struct inode dir = {}, ino = {};

    struct {
        const char *what;
        init_security_answer hook;
        int store;
        int with_callback, without_callback; // the wrapper's answers
        size_t stored;
    } const cases[] = {
        // A module that keeps no attribute is no failure when the file
        // system asked for attributes.
        {"no attribute", {-EOPNOTSUPP, false}, 0, 0, -EOPNOTSUPP, 0},
        {"one attribute", {0, true}, 0, 0, 0, 1},
        {"store fails", {0, true}, -ENOSPC, -ENOSPC, 0, 1},
        {"store has nowhere to keep it", {0, true}, -EOPNOTSUPP, 0, 0, 1},
        {"module refuses", {-EACCES, false}, 0, -EACCES, -EACCES, 0},
    };
    for (const auto &c : cases) {
        init_answer = c.hook;
        store_answer = c.store;
        forget_stored();
        EXPECT_EQ(security_inode_init_security(&ino, &dir, nullptr, store_xattrs, &stored), c.with_callback)
            << c.what;
        EXPECT_TRUE(hook_got_out_pointers) << c.what;
        ASSERT_EQ(stored.size(), c.stored) << c.what;
        if (c.stored) {
            EXPECT_STREQ(stored[0].name, "testmod");
            EXPECT_STREQ(static_cast<char *>(stored[0].value), "label");
            EXPECT_EQ(stored[0].value_len, 6u);
        }
        // Without a callback the hook gets no out-pointers and its answer
        // is returned as it is.
        EXPECT_EQ(security_inode_init_security(&ino, &dir, nullptr, nullptr, nullptr), c.without_callback) << c.what;
        EXPECT_FALSE(hook_got_out_pointers) << c.what;
    }
    forget_stored();
    // The value the module allocated is freed whatever happened (the
    // sanitizer reports a leak otherwise).
}

// ---------------------------------------------------------------- permission events

int file_permission_answer;
TEST_F(Framework, FileAccessSendsPermissionEventsByMask)
{
    struct security_operations mod = named("files");
    mod.file_permission = [](struct file *, int) { return file_permission_answer; };
    mod.file_open = [](struct file *, const struct cred *) { return file_permission_answer; };
    activate(&mod);

    struct inode ino = {};
    // The file is told only what it or its mount watches for.
    ino.i_fsnotify_mask = FSNOTIFY_OPEN_PERM | FSNOTIFY_ACCESS_PERM;
    struct dentry d = {.d_inode = &ino};
    // The parent directory is told only while it watches its children.
    d.d_flags = DFL_PARENT_WATCHED;
    static struct mount m;
    struct file f = {};
    f.f_path = {&m.mnt, &d};
    f.f_inode = &ino;

    struct {
        int mask;
        fmode_t mode;
        u32 event; // 0: none
    } const cases[] = {
        {PERM_OPEN, FM_READ, FSNOTIFY_OPEN_PERM},
        {PERM_OPEN | PERM_READ, FM_READ, FSNOTIFY_OPEN_PERM},
        {PERM_READ, FM_READ, FSNOTIFY_ACCESS_PERM},
        {PERM_WRITE, FM_WRITE, 0},
        {PERM_EXEC, FM_READ, 0},
        {PERM_OPEN, FM_READ | FM_NONOTIFY, 0},
        {PERM_READ, FM_READ | FM_NONOTIFY, 0},
    };
    for (const auto &c : cases) {
        f.f_mode = c.mode;
        host_fsnotify_events().clear();
        EXPECT_EQ(security_file_permission(&f, c.mask), 0) << c.mask;
        const auto &ev = host_fsnotify_events();
        if (!c.event) {
            EXPECT_TRUE(ev.empty()) << "mask " << c.mask << " mode " << c.mode;
            continue;
        }
        ASSERT_EQ(ev.size(), 2u) << c.mask;
        // The parent directory's watchers first, then the file's.
        EXPECT_TRUE(ev[0].to_parent);
        EXPECT_EQ(ev[0].mask, c.event);
        EXPECT_EQ(ev[0].object, &f.f_path);
        EXPECT_EQ(ev[0].dentry_or_data, &d);
        EXPECT_FALSE(ev[1].to_parent);
        EXPECT_EQ(ev[1].mask, c.event);
        EXPECT_EQ(ev[1].object, &ino);
        EXPECT_EQ(ev[1].dentry_or_data, &f.f_path);
        EXPECT_EQ(ev[1].data_is, FSNOTIFY_DATA_PATH);
    }

    // A parent that does not watch its children is not asked; a file
    // whose mount watches the event is told it.
    f.f_mode = FM_READ;
    d.d_flags = 0;
    ino.i_fsnotify_mask = 0;
    m.mnt_fsnotify_mask = FSNOTIFY_ACCESS_PERM;
    host_fsnotify_events().clear();
    EXPECT_EQ(security_file_permission(&f, PERM_READ), 0);
    ASSERT_EQ(host_fsnotify_events().size(), 1u);
    EXPECT_FALSE(host_fsnotify_events()[0].to_parent);
    // Neither watching: nothing is sent.
    m.mnt_fsnotify_mask = 0;
    host_fsnotify_events().clear();
    EXPECT_EQ(security_file_permission(&f, PERM_READ), 0);
    EXPECT_TRUE(host_fsnotify_events().empty());
    d.d_flags = DFL_PARENT_WATCHED;
    ino.i_fsnotify_mask = FSNOTIFY_OPEN_PERM | FSNOTIFY_ACCESS_PERM;

    // A listener's refusal is the answer; the parent's ends the round.
    host_fsnotify_events().clear();
    host_fsnotify_answers(-EPERM, 0);
    EXPECT_EQ(security_file_permission(&f, PERM_READ), -EPERM);
    EXPECT_EQ(host_fsnotify_events().size(), 1u);
    host_fsnotify_events().clear();
    host_fsnotify_answers(0, -EACCES);
    EXPECT_EQ(security_file_open(&f, &host_root), -EACCES);
    ASSERT_EQ(host_fsnotify_events().size(), 2u);
    EXPECT_EQ(host_fsnotify_events()[1].mask, FSNOTIFY_OPEN_PERM);
    host_fsnotify_answers(0, 0);

    // The table's refusal comes first and sends nothing.
    file_permission_answer = -EACCES;
    host_fsnotify_events().clear();
    EXPECT_EQ(security_file_permission(&f, PERM_READ), -EACCES);
    EXPECT_EQ(security_file_open(&f, &host_root), -EACCES);
    EXPECT_TRUE(host_fsnotify_events().empty());
    file_permission_answer = 0;

    // An open sends the open event whatever the file's access mode.
    f.f_mode = FM_WRITE;
    EXPECT_EQ(security_file_open(&f, &host_root), 0);
    ASSERT_EQ(host_fsnotify_events().size(), 2u);
    EXPECT_EQ(host_fsnotify_events()[0].mask, FSNOTIFY_OPEN_PERM);
    host_fsnotify_events().clear();
}

// ---------------------------------------------------------------- flows

struct decode_seen {
    u32 *secid;
    int ckall;
};
decode_seen last_decode;

TEST_F(Framework, FlowClassificationAsksForTheFlowsSecurityId)
{
    struct security_operations mod = named("flows");
    mod.xfrm_decode_session = [](struct sk_buff *, u32 *secid, int ckall) {
        last_decode = {secid, ckall};
        *secid = 42;
        return 0;
    };
    mod.sk_getsecid = [](struct sock *, u32 *secid) { *secid = 43; };
    activate(&mod);

    struct flowi fl = {};
    security_skb_classify_flow(nullptr, &fl);
    EXPECT_EQ(last_decode.secid, &fl.u.__fl_common.flowic_secid);
    EXPECT_EQ(last_decode.ckall, 0);
    EXPECT_EQ(fl.u.__fl_common.flowic_secid, 42u);
    u32 secid = 0;
    EXPECT_EQ(security_xfrm_decode_session(nullptr, &secid), 0);
    EXPECT_EQ(last_decode.secid, &secid);
    EXPECT_EQ(last_decode.ckall, 1);
    security_sk_classify_flow(nullptr, &fl);
    EXPECT_EQ(fl.u.__fl_common.flowic_secid, 43u);
}

} // namespace
