// Process tracing: the access check that decides whether the caller may
// look into another task (its /proc files, its memory, its descriptors) or
// become its tracer.  Attach, detach and the requests are not here yet:
// the call itself still answers through its table slot's marker.
#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>

namespace {

// The caller's tracing capability in the target's user namespace; the
// no-audit mode asks without leaving a trace of a refusal.
bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
    if (mode & PTRACE_MODE_NOAUDIT)
        return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
    return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

} // namespace

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    // A thread may always look at its own process: its files under /proc
    // must stay readable even after it made itself undumpable.
    if (same_thread_group(task, current))
        return 0;

    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(task);
    bool allowed = (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
                    uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
                    gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid)) ||
                   ptrace_has_cap(tcred->user_ns, mode);
    if (!allowed) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();

    // The dumpable setting is read after the credentials: exec changes the
    // credentials first and the setting after them.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    int dumpable = 0;
    if (task->mm)
        dumpable = get_dumpable(task->mm);
    if (dumpable != SUID_DUMP_USER) {
        rcu_read_lock();
        bool cap = ptrace_has_cap(__task_cred(task)->user_ns, mode);
        rcu_read_unlock();
        if (!cap)
            return -EPERM;
    }
    return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

} // extern "C"
