// Stand-ins for what the signal code reaches in the process tree, PIDs and
// credentials before those exist.  Each is weak: the real one replaces it
// by being linked in.
#include <tovix/compiler.h>
#include <tovix/not_built.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/spinlock_types.h>
#include <tovix/wait.h>

struct pid;
struct pid_namespace;
struct siginfo;
struct user_struct;

extern "C" {

__weak DEFINE_RWLOCK(tasklist_lock);

__weak struct pid_namespace *task_active_pid_ns(struct task_struct *)
{
    NOT_BUILT("task_active_pid_ns (PID namespaces)");
    return nullptr;
}

// With one PID namespace a task's number in it is its own.
__weak int task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *)
{
    NOT_BUILT("task_pid_nr_ns (PID numbers per namespace)");
    return tsk->pid;
}
__weak int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *)
{
    NOT_BUILT("task_tgid_nr_ns (PID numbers per namespace)");
    return tsk->tgid;
}

__weak struct task_struct *pid_task(struct pid *, int)
{
    NOT_BUILT("pid_task (the PID hash)");
    return nullptr;
}

__weak struct pid *task_session(struct task_struct *)
{
    NOT_BUILT("task_session (sessions)");
    return nullptr;
}

// Every task runs with the boot credentials: the same uids everywhere.
__weak bool kill_ok_by_cred(struct task_struct *)
{
    NOT_BUILT("kill_ok_by_cred (credentials)");
    return true;
}
__weak unsigned int task_uid_seen_by(struct task_struct *, struct task_struct *)
{
    NOT_BUILT("task_uid_seen_by (credentials and user namespaces)");
    return 0;
}

// Nothing is charged: the per-user count of pending signals needs the user records.
__weak struct user_struct *sigqueue_charge_user(struct task_struct *, int *count)
{
    NOT_BUILT("sigqueue_charge_user (per-user pending-signal count)");
    *count = 0;
    return nullptr;
}
__weak void sigqueue_uncharge_user(struct user_struct *) {}

// No security module: every signal that passed the uid rule is allowed.
__weak int security_task_kill(struct task_struct *, struct siginfo *, int, u32) { return 0; }

__weak void __wake_up_parent(struct task_struct *, struct task_struct *)
{
    NOT_BUILT("__wake_up_parent (waiting for children)");
}

} // extern "C"
