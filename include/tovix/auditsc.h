// System-call auditing as the rest of the kernel calls it: cheap inline
// guards in front of the event hooks of <tovix/audit.h>.
//
// Every guard tests the current task's context first: a task without one,
// or whose current call began while no system-call rule existed (a dummy
// context), reports nothing and pays one call and one test.  The __audit_*
// bodies behind the guards are called only with a live context.
#pragma once

#include <tovix/audit.h>

#ifndef __user
#define __user
#endif

extern "C" {
// True when the current task reports nothing for its current call.
bool audit_dummy_context(void);
// Asked by the signal permission check: 0, or -ENOMEM when a target could
// not be recorded (the signal is then refused).
int audit_signal_info(int sig, struct task_struct *t);
}

static inline void audit_free(struct task_struct *tsk) { __audit_free(tsk); }

static inline void audit_getname(struct filename *name)
{
    if (!audit_dummy_context())
        __audit_getname(name);
}
static inline struct filename *audit_reusename(const char __user *uptr)
{
    return audit_dummy_context() ? nullptr : __audit_reusename(uptr);
}
static inline void audit_inode(struct filename *name, const struct dentry *dentry, unsigned int parent)
{
    if (!audit_dummy_context())
        __audit_inode(name, dentry, parent ? AUDIT_INODE_PARENT : 0u);
}
static inline void audit_inode_child(const struct inode *parent, const struct dentry *dentry, unsigned char type)
{
    if (!audit_dummy_context())
        __audit_inode_child(parent, dentry, type);
}
static inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
    if (!audit_dummy_context())
        __audit_ipc_obj(ipcp);
}
static inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
    if (!audit_dummy_context())
        __audit_ipc_set_perm(qbytes, uid, gid, mode);
}
static inline void audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
    if (!audit_dummy_context())
        __audit_mq_open(oflag, mode, attr);
}
static inline void audit_mq_sendrecv(int mqdes, size_t len, unsigned int prio, const struct timespec *t)
{
    if (!audit_dummy_context())
        __audit_mq_sendrecv(mqdes, len, prio, t);
}
static inline void audit_mq_notify(int mqdes, const struct sigevent *n)
{
    if (!audit_dummy_context())
        __audit_mq_notify(mqdes, n);
}
static inline void audit_mq_getsetattr(int mqdes, struct mq_attr *a)
{
    if (!audit_dummy_context())
        __audit_mq_getsetattr(mqdes, a);
}
static inline void audit_bprm(struct tovix_binprm *bprm)
{
    if (!audit_dummy_context())
        __audit_bprm(bprm);
}
static inline int audit_socketcall(int nargs, unsigned long *args)
{
    return audit_dummy_context() ? 0 : __audit_socketcall(nargs, args);
}
static inline void audit_fd_pair(int fd1, int fd2)
{
    if (!audit_dummy_context())
        __audit_fd_pair(fd1, fd2);
}
static inline int audit_sockaddr(int len, void *addr)
{
    return audit_dummy_context() ? 0 : __audit_sockaddr(len, addr);
}
static inline void audit_mmap_fd(int fd, int flags)
{
    if (!audit_dummy_context())
        __audit_mmap_fd(fd, flags);
}
static inline void audit_log_capset(const struct cred *new_cred, const struct cred *old_cred)
{
    if (!audit_dummy_context())
        __audit_log_capset(new_cred, old_cred);
}
static inline void audit_ptrace(struct task_struct *t)
{
    if (!audit_dummy_context())
        __audit_ptrace(t);
}
static inline int audit_log_bprm_fcaps(struct tovix_binprm *bprm, const struct cred *n, const struct cred *o)
{
    return audit_dummy_context() ? 0 : __audit_log_bprm_fcaps(bprm, n, o);
}
