// The argument rules of fork and the wait calls: see task_args.h.
#include <tovix/task_args.h>

#include <tovix/errno.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

namespace {

// The pid_type values, without pulling in the PID header.
constexpr int kTypePid = 0;
constexpr int kTypePgid = 1;
constexpr int kTypeAny = 3;

constexpr int kInternalBits = __WNOTHREAD | __WCLONE | __WALL;

} // namespace

extern "C" {

int clone_flags_check(unsigned long flags, const struct clone_caller *caller)
{
    if ((flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    if ((flags & CLONE_NEWUSER) && !caller->may_new_userns)
        return -EPERM;
    // A thread shares the handlers its group's signals run.
    if ((flags & CLONE_THREAD) && !(flags & CLONE_SIGHAND))
        return -EINVAL;
    // Handlers are addresses in one address space.
    if ((flags & CLONE_SIGHAND) && !(flags & CLONE_VM))
        return -EINVAL;
    // A namespace's init has no parent inside it to share.
    if ((flags & CLONE_PARENT) && caller->unkillable_init)
        return -EINVAL;
    if ((flags & CLONE_SIGHAND) && (flags & (CLONE_NEWUSER | CLONE_NEWPID)))
        return -EINVAL;
    if ((flags & CLONE_SIGHAND) && caller->pid_ns_for_children_differs)
        return -EINVAL;
    return 0;
}

int wait4_select(int upid, int *options, struct wait_select *sel)
{
    if (*options & ~(WNOHANG | WUNTRACED | WCONTINUED | kInternalBits))
        return -EINVAL;
    *options |= WEXITED;
    sel->own_pgrp = false;
    sel->nr = 0;
    if (upid == -1) {
        sel->type = kTypeAny;
    } else if (upid < 0) {
        // The most negative number has no positive group number to name.
        if (upid == -2147483647 - 1)
            return -ECHILD;
        sel->type = kTypePgid;
        sel->nr = -upid;
    } else if (upid == 0) {
        sel->type = kTypePgid;
        sel->own_pgrp = true;
    } else {
        sel->type = kTypePid;
        sel->nr = upid;
    }
    return 0;
}

int waitid_select(int which, int upid, int options, struct wait_select *sel)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    sel->own_pgrp = false;
    sel->nr = 0;
    switch (which) {
    case P_ALL:
        sel->type = kTypeAny;
        return 0;
    case P_PID:
    case P_PGID:
        if (upid <= 0)
            return -EINVAL;
        sel->type = which == P_PID ? kTypePid : kTypePgid;
        sel->nr = upid;
        return 0;
    default:
        return -EINVAL;
    }
}

void wait_exit_reason(int exit_code, int *why, int *status)
{
    if (exit_code & 0x7f) {
        *why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
        *status = exit_code & 0x7f;
    } else {
        *why = CLD_EXITED;
        *status = exit_code >> 8;
    }
}

} // extern "C"
