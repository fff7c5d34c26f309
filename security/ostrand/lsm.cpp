// Ostrand's hook table, its start-up, its boot option and parameters.
//
// The module is either off (`ostrand_enabled` clear: "security=" named
// another module, "ostrand=0" or "ostrand.enabled=0", or start-up failed)
// with no state at all, or initialised for good: there is no unloading.
// The parameters are plain variables that hooks read without a lock; their
// operations here add the capability test and the refusals.
#define MODULE_PARAM_PREFIX "ostrand."

#include <tovix/capability.h>
#include <tovix/compiler.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/context.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/ipc.h"
#include "include/ostrand.h"
#include "include/params.h"
#include "include/policy.h"
#include "include/procattr.h"
#include "include/resource.h"

extern "C" {

bool ostrand_enabled = true;
bool ostrand_initialized;
unsigned int ostrand_path_max = 8192;
bool ostrand_logsyscall;
bool ostrand_lock_policy;
bool ostrand_audit_header = true;
bool ostrand_debug;
int ostrand_g_audit = AUDIT_NORMAL;
int ostrand_g_profile_mode = OSTRAND_ENFORCE;

const char *const ozr_profile_mode_names[4] = {"enforce", "complain", "kill", "unconfined"};
const char *const audit_mode_names[5] = {"normal", "quiet_denied", "quiet", "noquiet", "all"};

} // extern "C"

namespace {

// Every slot not named keeps the framework default (filled at registration).
constexpr struct security_operations make_ostrand_ops()
{
    struct security_operations t{};
    const char name[] = "ostrand";
    for (unsigned i = 0; i < sizeof(name); i++)
        t.name[i] = name[i];
    t.ptrace_access_check = ostrand_ptrace_access_check;
    t.ptrace_traceme = ostrand_ptrace_traceme;
    t.capget = ostrand_capget;
    t.capable = ostrand_capable;
    t.bprm_set_creds = ostrand_bprm_set_creds;
    t.bprm_secureexec = ostrand_bprm_secureexec;
    t.bprm_committing_creds = ostrand_bprm_committing_creds;
    t.bprm_committed_creds = ostrand_bprm_committed_creds;
    t.path_unlink = ostrand_path_unlink;
    t.path_mkdir = ostrand_path_mkdir;
    t.path_rmdir = ostrand_path_rmdir;
    t.path_mknod = ostrand_path_mknod;
    t.path_truncate = ostrand_path_truncate;
    t.path_symlink = ostrand_path_symlink;
    t.path_link = ostrand_path_link;
    t.path_rename = ostrand_path_rename;
    t.path_chmod = ostrand_path_chmod;
    t.path_chown = ostrand_path_chown;
    t.inode_getattr = ostrand_inode_getattr;
    t.file_permission = ostrand_file_permission;
    t.file_alloc_security = ostrand_file_alloc_security;
    t.file_free_security = ostrand_file_free_security;
    t.mmap_addr = cap_mmap_addr;
    t.mmap_file = ostrand_mmap_file;
    t.file_mprotect = ostrand_file_mprotect;
    t.file_lock = ostrand_file_lock;
    t.file_open = ostrand_file_open;
    t.cred_alloc_blank = ostrand_cred_alloc_blank;
    t.cred_free = ostrand_cred_free;
    t.cred_prepare = ostrand_cred_prepare;
    t.cred_transfer = ostrand_cred_transfer;
    t.task_setrlimit = ostrand_task_setrlimit;
    t.getprocattr = ostrand_getprocattr;
    t.setprocattr = ostrand_setprocattr;
    return t;
}

} // namespace

extern "C" {

constinit struct security_operations ostrand_ops = make_ostrand_ops();

} // extern "C"

namespace {

// ---------------------------------------------------------------- parameters

// The command line is applied before the framework can answer capability
// questions; from then on every access to a 0600 parameter needs
// CAP_MAC_ADMIN.
bool may_access_params()
{
    return !security_ops || capable(CAP_MAC_ADMIN);
}

int admin_set_bool(const char *val, const struct kernel_param *kp)
{
    if (!may_access_params())
        return -EPERM;
    return param_set_bool(val, kp);
}

int admin_get_bool(char *buffer, const struct kernel_param *kp)
{
    if (!may_access_params())
        return -EPERM;
    return param_get_bool(buffer, kp);
}

int admin_set_uint(const char *val, const struct kernel_param *kp)
{
    if (!may_access_params())
        return -EPERM;
    return param_set_uint(val, kp);
}

int admin_get_uint(char *buffer, const struct kernel_param *kp)
{
    if (!may_access_params())
        return -EPERM;
    return param_get_uint(buffer, kp);
}

// Set once, it stays: policy stays frozen until the next boot.
int set_lock_policy(const char *val, const struct kernel_param *kp)
{
    if (!may_access_params())
        return -EPERM;
    if (READ_ONCE(ostrand_lock_policy))
        return -EACCES;
    return param_set_bool(val, kp);
}

// Exact, case-sensitive names only: "Enforce" is not a mode.
int name_index(const char *val, const char *const *names, int count)
{
    if (!val)
        return -EINVAL;
    for (int i = 0; i < count; i++)
        if (!strcmp(val, names[i]))
            return i;
    return -EINVAL;
}

int set_named(const char *val, const struct kernel_param *kp, const char *const *names, int count)
{
    if (!may_access_params())
        return -EPERM;
    if (!ostrand_enabled)
        return -EINVAL;
    int i = name_index(val, names, count);
    if (i < 0)
        return i;
    WRITE_ONCE(*static_cast<int *>(kp->arg), i);
    return 0;
}

int get_named(char *buffer, const struct kernel_param *kp, const char *const *names, int count)
{
    if (!may_access_params())
        return -EPERM;
    if (!ostrand_enabled)
        return -EINVAL;
    int i = READ_ONCE(*static_cast<int *>(kp->arg));
    if (i < 0 || i >= count)
        return -EINVAL;
    return scnprintf(buffer, PAGE_SIZE, "%s", names[i]);
}

int set_mode(const char *val, const struct kernel_param *kp)
{
    return set_named(val, kp, ozr_profile_mode_names, 4);
}
int get_mode(char *buffer, const struct kernel_param *kp)
{
    return get_named(buffer, kp, ozr_profile_mode_names, 4);
}
int set_audit(const char *val, const struct kernel_param *kp)
{
    return set_named(val, kp, audit_mode_names, 5);
}
int get_audit(char *buffer, const struct kernel_param *kp)
{
    return get_named(buffer, kp, audit_mode_names, 5);
}

constexpr struct kernel_param_ops admin_bool_ops = {
    .flags = KERNEL_PARAM_FL_NOARG, .set = admin_set_bool, .get = admin_get_bool, .free = nullptr};
constexpr struct kernel_param_ops admin_uint_ops = {
    .flags = 0, .set = admin_set_uint, .get = admin_get_uint, .free = nullptr};
constexpr struct kernel_param_ops lock_policy_ops = {
    .flags = KERNEL_PARAM_FL_NOARG, .set = set_lock_policy, .get = admin_get_bool, .free = nullptr};
constexpr struct kernel_param_ops mode_ops = {.flags = 0, .set = set_mode, .get = get_mode, .free = nullptr};
constexpr struct kernel_param_ops audit_ops = {.flags = 0, .set = set_audit, .get = get_audit, .free = nullptr};

} // namespace

module_param_named(enabled, ostrand_enabled, bool, 0444);
module_param_cb(paranoid_load, &admin_bool_ops, &ostrand_paranoid_load, 0600);
module_param_cb(path_max, &admin_uint_ops, &ostrand_path_max, 0600);
module_param_cb(logsyscall, &admin_bool_ops, &ostrand_logsyscall, 0600);
module_param_cb(lock_policy, &lock_policy_ops, &ostrand_lock_policy, 0600);
module_param_cb(audit_header, &admin_bool_ops, &ostrand_audit_header, 0600);
module_param_cb(audit, &audit_ops, &ostrand_g_audit, 0600);
module_param_cb(debug, &admin_bool_ops, &ostrand_debug, 0600);
module_param_cb(mode, &mode_ops, &ostrand_g_profile_mode, 0600);

namespace {

// "ostrand=N": any number, any base prefix; anything else changes nothing.
int __init ostrand_enabled_setup(char *str)
{
    unsigned long enabled;
    if (!kstrtoul(str, 0, &enabled))
        ostrand_enabled = enabled != 0;
    return 1;
}

// ---------------------------------------------------------------- identifiers

DEFINE_SPINLOCK(sid_lock);
u32 global_sid;

// ---------------------------------------------------------------- start-up

// Test images define this (tests/kernel/ostrand/boot_ktest.cpp): with
// "ktest.ostrand_fail=ns|context|register" that step of start-up fails, so
// that its undo is seen to leave the defaults in force.  Resolved weakly,
// so that this file is the same object in every image and its start-up
// keeps its place among the security modules'.
extern "C" bool ostrand_ktest_init_fault(const char *step) __weak;

bool __init init_fault(const char *step)
{
    return ostrand_ktest_init_fault && ostrand_ktest_init_fault(step);
}

int __init ostrand_init(void)
{
    if (!ostrand_enabled || !security_module_enable(&ostrand_ops)) {
        ozr_info_message("Ostrand disabled by boot time parameter");
        ostrand_enabled = false;
        return 0;
    }

    if (init_fault("ns") || ozr_alloc_root_ns() != 0) {
        ozr_error("Unable to allocate default profile namespace");
        ostrand_enabled = false;
        return -ENOMEM;
    }

    // The start-up credential is the ancestor of every other: its context
    // is the only one not made by the credential hooks.
    struct cred *cred = const_cast<struct cred *>(get_current()->real_cred);
    struct ozr_task_cxt *cxt = init_fault("context") ? nullptr : ozr_alloc_task_context(GFP_KERNEL_CTX);
    if (!cxt) {
        ozr_error("Failed to set context on init task");
        ozr_free_root_ns();
        ostrand_enabled = false;
        return -ENOMEM;
    }
    cxt->profile = ozr_get_profile(root_ns->unconfined);
    cred->security = cxt;

    int error = init_fault("register") ? -EINVAL : register_security(&ostrand_ops);
    if (error) {
        cred->security = nullptr;
        ozr_free_task_context(cxt);
        ozr_error("Unable to register Ostrand");
        ozr_free_root_ns();
        ostrand_enabled = false;
        return error;
    }

    ostrand_initialized = true;
    if (ostrand_g_profile_mode == OSTRAND_COMPLAIN)
        ozr_info_message("Ostrand initialized: complain mode enabled");
    else if (ostrand_g_profile_mode == OSTRAND_KILL)
        ozr_info_message("Ostrand initialized: kill mode enabled");
    else
        ozr_info_message("Ostrand initialized");
    return 0;
}

} // namespace

__setup("ostrand=", ostrand_enabled_setup);
security_initcall(ostrand_init);

extern "C" {

u32 ozr_alloc_sid(void)
{
    spin_lock(&sid_lock);
    u32 sid = ++global_sid;
    spin_unlock(&sid_lock);
    return sid;
}

void ozr_free_sid(u32) {}

} // extern "C"
