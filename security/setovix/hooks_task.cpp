// SETovix hooks for operations between tasks (signals, scheduling,
// tracing, wait), capability use and the system-wide operations (kernel
// log, quota, module loading, the memory-commit reserve).  Where a
// capability rule also applies it runs first and its refusal wins.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mman.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/syslog.h>
#include <tovix/tsm_audit.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/quota.h>
#include <uapi/tovix/signal.h>

#include "include/hooks.h"
#include "include/setovix.h"

// The process permission a signal asks for: the null signal, SIGKILL,
// SIGCHLD and SIGSTOP have their own, every other one is `signal`.
u32 signal_to_av(int sig)
{
    switch (sig) {
    case 0:
        return PROCESS__SIGNULL;
    case SIGKILL:
        return PROCESS__SIGKILL;
    case SIGCHLD:
        return PROCESS__SIGCHLD;
    case SIGSTOP:
        return PROCESS__SIGSTOP;
    default:
        return PROCESS__SIGNAL;
    }
}

namespace {

// ---- tasks

int setovix_task_create(unsigned long) { return current_has_perm(current, PROCESS__FORK); }

int setovix_task_setpgid(struct task_struct *p, pid_t) { return current_has_perm(p, PROCESS__SETPGID); }

int setovix_task_getpgid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETPGID); }

int setovix_task_getsid(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSESSION); }

void setovix_task_getsecid(struct task_struct *p, u32 *secid) { *secid = task_sid(p); }

int setovix_task_setnice(struct task_struct *p, int nice)
{
    int rc = cap_task_setnice(p, nice);
    return rc ? rc : current_has_perm(p, PROCESS__SETSCHED);
}

int setovix_task_setioprio(struct task_struct *p, int ioprio)
{
    int rc = cap_task_setioprio(p, ioprio);
    return rc ? rc : current_has_perm(p, PROCESS__SETSCHED);
}

int setovix_task_setscheduler(struct task_struct *p)
{
    int rc = cap_task_setscheduler(p);
    return rc ? rc : current_has_perm(p, PROCESS__SETSCHED);
}

int setovix_task_getioprio(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }

int setovix_task_getscheduler(struct task_struct *p) { return current_has_perm(p, PROCESS__GETSCHED); }

int setovix_task_movememory(struct task_struct *p) { return current_has_perm(p, PROCESS__SETSCHED); }

int setovix_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
    // Only the hard limit is the domain's to guard; a soft limit moves
    // freely below it.
    if (p->signal->rlim[resource].rlim_max != new_rlim->rlim_max)
        return current_has_perm(p, PROCESS__SETRLIMIT);
    return 0;
}

int setovix_task_kill(struct task_struct *p, struct siginfo *, int sig, u32 secid)
{
    u32 perm = signal_to_av(sig);
    // A signal sent for another context (asynchronous I/O completion)
    // is that context's.
    if (secid)
        return avc_has_perm(secid, task_sid(p), SECCLASS_PROCESS, perm, nullptr);
    return current_has_perm(p, perm);
}

int setovix_task_wait(struct task_struct *p) { return task_has_perm(p, current, PROCESS__SIGCHLD); }

void setovix_task_to_inode(struct task_struct *p, struct inode *inode)
{
    auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
    isec->sid = task_sid(p);
    isec->initialized = 1;
}

// ---- tracing

int setovix_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int rc = cap_ptrace_access_check(child, mode);
    if (rc)
        return rc;
    // Reading another task's state through /proc is a read of it, not a
    // right to control it.
    if (mode & PTRACE_MODE_READ)
        return avc_has_perm(current_sid(), task_sid(child), SECCLASS_FILE, FILE__READ, nullptr);
    return current_has_perm(child, PROCESS__PTRACE);
}

int setovix_ptrace_traceme(struct task_struct *parent)
{
    int rc = cap_ptrace_traceme(parent);
    return rc ? rc : task_has_perm(parent, current, PROCESS__PTRACE);
}

// ---- capabilities

int setovix_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                   kernel_cap_t *permitted)
{
    int rc = current_has_perm(target, PROCESS__GETCAP);
    return rc ? rc : cap_capget(target, effective, inheritable, permitted);
}

int setovix_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
                   const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    int rc = cap_capset(new_cred, old, effective, inheritable, permitted);
    return rc ? rc : cred_has_perm(old, new_cred, PROCESS__SETCAP);
}

int setovix_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
    int rc = cap_capable(cred, ns, cap, audit);
    return rc ? rc : cred_has_capability(cred, cap, audit);
}

int setovix_vm_enough_memory(struct mm_struct *mm, long pages)
{
    bool admin = setovix_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0;
    return __vm_enough_memory(mm, pages, admin ? 1 : 0);
}

// ---- system operations

int setovix_syslog(int type)
{
    switch (type) {
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_SIZE_BUFFER:
        return task_has_system(current, SYSTEM__SYSLOG_READ);
    case SYSLOG_ACTION_CONSOLE_OFF:
    case SYSLOG_ACTION_CONSOLE_ON:
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        return task_has_system(current, SYSTEM__SYSLOG_CONSOLE);
    default:
        return task_has_system(current, SYSTEM__SYSLOG_MOD);
    }
}

int setovix_kernel_module_request(char *kmod_name)
{
    struct common_audit_data ad;
    ad.type = TSM_AUDIT_DATA_KMOD;
    ad.u.kmod_name = kmod_name;
    return avc_has_perm(current_sid(), SECINITSID_KERNEL, SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, &ad);
}

int setovix_quotactl(int cmds, int, int, struct super_block *sb)
{
    if (!sb)
        return 0;
    const struct cred *cred = current_cred();
    switch (cmds) {
    case Q_SYNC:
    case Q_QUOTAON:
    case Q_QUOTAOFF:
    case Q_SETINFO:
    case Q_SETQUOTA:
        return superblock_has_perm(cred, sb, FILESYSTEM__QUOTAMOD, nullptr);
    case Q_GETFMT:
    case Q_GETINFO:
    case Q_GETQUOTA:
        return superblock_has_perm(cred, sb, FILESYSTEM__QUOTAGET, nullptr);
    default:
        return 0;
    }
}

int setovix_quota_on(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__QUOTAON); }

} // namespace

void setovix_install_task_hooks(struct security_operations *ops)
{
    ops->ptrace_access_check = setovix_ptrace_access_check;
    ops->ptrace_traceme = setovix_ptrace_traceme;
    ops->capget = setovix_capget;
    ops->capset = setovix_capset;
    ops->capable = setovix_capable;
    ops->quotactl = setovix_quotactl;
    ops->quota_on = setovix_quota_on;
    ops->syslog = setovix_syslog;
    ops->vm_enough_memory = setovix_vm_enough_memory;
    ops->task_create = setovix_task_create;
    ops->kernel_module_request = setovix_kernel_module_request;
    ops->task_setpgid = setovix_task_setpgid;
    ops->task_getpgid = setovix_task_getpgid;
    ops->task_getsid = setovix_task_getsid;
    ops->task_getsecid = setovix_task_getsecid;
    ops->task_setnice = setovix_task_setnice;
    ops->task_setioprio = setovix_task_setioprio;
    ops->task_getioprio = setovix_task_getioprio;
    ops->task_setrlimit = setovix_task_setrlimit;
    ops->task_setscheduler = setovix_task_setscheduler;
    ops->task_getscheduler = setovix_task_getscheduler;
    ops->task_movememory = setovix_task_movememory;
    ops->task_kill = setovix_task_kill;
    ops->task_wait = setovix_task_wait;
    ops->task_to_inode = setovix_task_to_inode;
}
