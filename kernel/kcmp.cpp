// kcmp: tells whether two processes share a kernel object, and orders
// objects that differ, without showing their addresses.  Each kind of
// object has its own random pair (XOR value, odd multiplier with the top
// bit set), drawn once at start-up, so the order is stable within a boot
// and says nothing about the real addresses.
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/init.h>
#include <tovix/kcmp.h>
#include <tovix/mutex.h>
#include <tovix/pid.h>
#include <tovix/ptrace.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sem.h>

namespace {

u32 cookies[KCMP_TYPES][2];

long kptr_obfuscate(unsigned long v, int type)
{
    return (long)((u32)(v ^ cookies[type][0]) * cookies[type][1]);
}

// 0 equal, 1 the first orders before the second, 2 after.
int kcmp_ptr(void *v1, void *v2, int type)
{
    long t1 = kptr_obfuscate((unsigned long)v1, type);
    long t2 = kptr_obfuscate((unsigned long)v2, type);
    return (t1 < t2) | ((t1 > t2) << 1);
}

// The file at descriptor idx of the task, or null.  Only its address is
// used: no reference is taken.
struct file *get_file_raw_ptr(struct task_struct *task, unsigned long idx)
{
    struct file *file = nullptr;
    task_lock(task);
    rcu_read_lock();
    if (task->files)
        file = __fcheck_files(task->files, (unsigned int)idx);
    rcu_read_unlock();
    task_unlock(task);
    return file;
}

void kcmp_unlock(struct mutex *m1, struct mutex *m2)
{
    if (m2 != m1)
        mutex_unlock(m2);
    mutex_unlock(m1);
}

// Both mutexes, the one at the higher address first, so that two
// callers comparing the same pair in opposite orders cannot deadlock.
int kcmp_lock(struct mutex *m1, struct mutex *m2)
{
    if (m2 > m1) {
        struct mutex *t = m1;
        m1 = m2;
        m2 = t;
    }
    int err = mutex_lock_killable(m1);
    if (!err && m1 != m2) {
        err = mutex_lock_killable(m2);
        if (err)
            mutex_unlock(m1);
    }
    return err;
}

int __init kcmp_cookies_init(void)
{
    get_random_bytes(cookies, sizeof(cookies));
    for (auto &c : cookies)
        c[1] |= 0x80000001u;
    return 0;
}

} // namespace

arch_initcall(kcmp_cookies_init);

extern "C" {

long sys_kcmp(int pid1, int pid2, int type, unsigned long idx1, unsigned long idx2)
{
    rcu_read_lock();
    struct task_struct *task1 = find_task_by_vpid(pid1);
    struct task_struct *task2 = find_task_by_vpid(pid2);
    if (!task1 || !task2) {
        rcu_read_unlock();
        return -ESRCH;
    }
    get_task_struct(task1);
    get_task_struct(task2);
    rcu_read_unlock();

    long ret = kcmp_lock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
    if (ret)
        goto out_put;
    if (!ptrace_may_access(task1, PTRACE_MODE_READ) || !ptrace_may_access(task2, PTRACE_MODE_READ)) {
        ret = -EPERM;
        goto out_unlock;
    }

    switch (type) {
    case KCMP_FILE: {
        struct file *f1 = get_file_raw_ptr(task1, idx1);
        struct file *f2 = get_file_raw_ptr(task2, idx2);
        ret = f1 && f2 ? kcmp_ptr(f1, f2, KCMP_FILE) : -EBADF;
        break;
    }
    case KCMP_VM:
        ret = kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
        break;
    case KCMP_FILES:
        ret = kcmp_ptr(task1->files, task2->files, KCMP_FILES);
        break;
    case KCMP_FS:
        ret = kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
        break;
    case KCMP_SIGHAND:
        ret = kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
        break;
    case KCMP_IO:
        ret = kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
        break;
    case KCMP_SYSVSEM:
        ret = kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
        break;
    default:
        ret = -EINVAL;
        break;
    }

out_unlock:
    kcmp_unlock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
out_put:
    put_task_struct(task1);
    put_task_struct(task2);
    return ret;
}

} // extern "C"
