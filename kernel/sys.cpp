// The process and system calls that are neither identity nor process
// groups: scheduling priorities, process times, resource limits, the
// file-creation mask, the current CPU, the system's totals (sysinfo) and
// the host and domain names.
#include <tovix/cn_proc.h>
#include <tovix/sys.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/binfmts.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/seccomp.h>
#include <tovix/fs_struct.h>
#include <tovix/jiffies.h>
#include <tovix/mm.h>
#include <tovix/swap.h>
#include <tovix/kernel_stat.h>
#include <tovix/nsproxy.h>
#include <tovix/perf_event.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/utsname.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/sysinfo.h>
#include <uapi/tovix/times.h>

namespace {

constexpr int kMinNice = -20;
constexpr int kMaxNice = 19;

// ---- priorities

// One task of setpriority's selection.  The running result starts as
// -ESRCH: a success clears only that, and every failure replaces it.
int set_one_prio(struct task_struct *p, int niceval, int error)
{
    const struct cred *cred = current_cred();
    const struct cred *pcred = __task_cred(p);
    if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
        !ns_capable(pcred->user_ns, CAP_SYS_NICE))
        return -EPERM;
    if (niceval < TASK_NICE(p) && !can_nice(p, niceval))
        return -EACCES;
    int no_nice = security_task_setnice(p, niceval);
    if (no_nice)
        return no_nice;
    set_user_nice(p, niceval);
    return error == -ESRCH ? 0 : error;
}

// Calls fn on every task of getpriority's and setpriority's selection,
// under RCU and the task-list read lock; -ESRCH when `who` names a user
// without an accounting record, else 0.
template <typename Fn> int for_each_prio_task(int which, int who, Fn fn)
{
    int err = 0;
    rcu_read_lock();
    read_lock(&tasklist_lock);
    switch (which) {
    case PRIO_PROCESS: {
        struct task_struct *p = who ? find_task_by_vpid(who) : current;
        if (p)
            fn(p);
        break;
    }
    case PRIO_PGRP: {
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        if (!pgrp)
            break;
        struct task_struct *leader;
        hlist_for_each_entry(leader, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
            struct task_struct *t;
            for_each_thread(leader->signal, t)
                fn(t);
        }
        break;
    }
    case PRIO_USER: {
        const struct cred *cred = current_cred();
        kuid_t uid = who ? make_kuid(cred->user_ns, (uid_t)who) : cred->uid;
        struct user_struct *user = uid_eq(uid, cred->uid) ? nullptr : find_user(uid);
        if (!uid_eq(uid, cred->uid) && !user) {
            err = -ESRCH;
            break;
        }
        struct task_struct *g;
        for_each_process(g) {
            struct task_struct *t;
            for_each_thread(g->signal, t)
                if (uid_eq(__task_cred(t)->uid, uid))
                    fn(t);
        }
        if (user)
            free_uid(user);
        break;
    }
    }
    read_unlock(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

// ---- limits

// prlimit64's values: anything from 0xffffffff up is infinity.
unsigned long rlim64_to_rlim(unsigned long long v) { return v >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v; }
unsigned long long rlim_to_rlim64(unsigned long v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : v; }

// Another process's limits are the caller's business when it is that
// process's user in every sense, or holds CAP_SYS_RESOURCE over it.
int check_prlimit_permission(struct task_struct *task)
{
    if (task == current)
        return 0;
    const struct cred *cred = current_cred();
    const struct cred *tcred = __task_cred(task);
    if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
        gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
        return 0;
    if (ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
        return 0;
    return -EPERM;
}

// ---- names

struct new_utsname *utsname(void) { return &current->nsproxy->uts_ns->name; }

// Stores len bytes as the new name (field of the caller's UTS record) and
// zeroes the rest of its 65 bytes.
long set_uts_name(char *(*field)(struct new_utsname *), enum uts_proc which, const char __user *name, int len)
{
    if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (len < 0 || (unsigned)len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    down_write(&uts_sem);
    long err = -EFAULT;
    if (!copy_from_user(tmp, name, (unsigned long)len)) {
        char *dst = field(utsname());
        memcpy(dst, tmp, (size_t)len);
        memset(dst + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
        err = 0;
    }
    up_write(&uts_sem);
    if (!err)
        uts_proc_notify(which); // wakes pollers of the sysctl file
    return err;
}

} // namespace

// prctl's helpers.
namespace {

// Machine-check kill policy: the task has its own, and it is "early".
constexpr unsigned int PF_MCE_PROCESS = 0x00000080;
constexpr unsigned int PF_MCE_EARLY = 0x08000000;
// The area flag of the memory's default that keeps huge pages away.
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
// The memory's executable file was replaced once already.
constexpr int MMF_EXE_FILE_CHANGED = 18;
constexpr unsigned long USER_ADDR_LIMIT = 0xc0000000;

int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
    struct fd exe = fdget(fd);
    if (!exe.file)
        return -EBADF;
    struct inode *inode = file_inode(exe.file);
    int err = -EACCES;
    if (!S_ISREG(inode->i_mode) || (exe.file->f_path.mnt->mnt_flags & MNTF_NOEXEC))
        goto exit;
    err = inode_permission(inode, PERM_EXEC);
    if (err)
        goto exit;

    down_write(&mm->mmap_sem);
    // While the old executable is still mapped, the memory is that
    // program's: the link to it cannot be replaced.
    err = -EBUSY;
    if (mm->exe_file) {
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (vma->vm_file && path_equal(&vma->vm_file->f_path, &mm->exe_file->f_path))
                goto exit_unlock;
        }
    }
    err = -EPERM;
    if (__atomic_fetch_or(&mm->flags, 1ul << MMF_EXE_FILE_CHANGED, __ATOMIC_SEQ_CST) &
        (1ul << MMF_EXE_FILE_CHANGED))
        goto exit_unlock;
    err = 0;
    set_mm_exe_file(mm, exe.file);
exit_unlock:
    up_write(&mm->mmap_sem);
exit:
    fdput(exe);
    return err;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    struct mm_struct *mm = current->mm;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (addr >= USER_ADDR_LIMIT || addr < mmap_min_addr)
        return -EINVAL;

    int error = -EINVAL;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    unsigned long rlim = rlimit(RLIMIT_DATA);
    switch (opt) {
    case PR_SET_MM_START_CODE:
        mm->start_code = addr;
        break;
    case PR_SET_MM_END_CODE:
        mm->end_code = addr;
        break;
    case PR_SET_MM_START_DATA:
        mm->start_data = addr;
        break;
    case PR_SET_MM_END_DATA:
        mm->end_data = addr;
        break;
    case PR_SET_MM_START_BRK:
        if (addr <= mm->end_data)
            goto out;
        if (rlim < RLIM_INFINITY && (mm->brk - addr) + (mm->end_data - mm->start_data) > rlim)
            goto out;
        mm->start_brk = addr;
        break;
    case PR_SET_MM_BRK:
        if (addr <= mm->end_data)
            goto out;
        if (rlim < RLIM_INFINITY && (addr - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
            goto out;
        mm->brk = addr;
        break;
    case PR_SET_MM_START_STACK:
    case PR_SET_MM_ARG_START:
    case PR_SET_MM_ARG_END:
    case PR_SET_MM_ENV_START:
    case PR_SET_MM_ENV_END:
        if (!vma) {
            error = -EFAULT;
            goto out;
        }
        if (opt == PR_SET_MM_START_STACK)
            mm->start_stack = addr;
        else if (opt == PR_SET_MM_ARG_START)
            mm->arg_start = addr;
        else if (opt == PR_SET_MM_ARG_END)
            mm->arg_end = addr;
        else if (opt == PR_SET_MM_ENV_START)
            mm->env_start = addr;
        else
            mm->env_end = addr;
        break;
    case PR_SET_MM_AUXV: {
        // The vector's last pair stays the terminating AT_NULL.
        if (arg4 > sizeof(mm->saved_auxv))
            goto out;
        up_read(&mm->mmap_sem);
        unsigned long user_auxv[AT_VECTOR_SIZE];
        if (copy_from_user(user_auxv, (const void __user *)addr, arg4))
            return -EFAULT;
        user_auxv[AT_VECTOR_SIZE - 2] = 0;
        user_auxv[AT_VECTOR_SIZE - 1] = 0;
        task_lock(current);
        memcpy(mm->saved_auxv, user_auxv, arg4);
        task_unlock(current);
        return 0;
    }
    default:
        goto out;
    }
    error = 0;
out:
    up_read(&mm->mmap_sem);
    return error;
}

int prctl_mce_kill(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    if (arg4 || arg5)
        return -EINVAL;
    switch (arg2) {
    case PR_MCE_KILL_CLEAR:
        if (arg3)
            return -EINVAL;
        current->flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        current->flags |= PF_MCE_PROCESS;
        if (arg3 == PR_MCE_KILL_EARLY)
            current->flags |= PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_LATE)
            current->flags &= ~PF_MCE_EARLY;
        else if (arg3 == PR_MCE_KILL_DEFAULT)
            current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

} // namespace

extern "C" int get_tsc_mode(unsigned long adr);
extern "C" int set_tsc_mode(unsigned int val);

extern "C" {

long sys_setpriority(int which, int who, int niceval)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    if (niceval < kMinNice)
        niceval = kMinNice;
    if (niceval > kMaxNice)
        niceval = kMaxNice;
    int error = -ESRCH;
    int err = for_each_prio_task(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
    return err ? err : error;
}

// The largest of 20 - nice over the selection (1 to 40), which the C
// library turns back into a nice value.
long sys_getpriority(int which, int who)
{
    if (which < PRIO_PROCESS || which > PRIO_USER)
        return -EINVAL;
    long retval = -ESRCH;
    int err = for_each_prio_task(which, who, [&](struct task_struct *p) {
        long niceval = 20 - TASK_NICE(p);
        if (niceval > retval)
            retval = niceval;
    });
    return err ? err : retval;
}

long sys_times(struct tms __user *tbuf)
{
    if (tbuf) {
        struct tms tmp;
        struct signal_struct *sig = current->signal;
        unsigned long ut, st;
        thread_group_cputime_adjusted(current, &ut, &st);
        spin_lock_irq(&current->sighand->siglock);
        unsigned long cut = sig->cutime, cst = sig->cstime;
        spin_unlock_irq(&current->sighand->siglock);
        tmp.tms_utime = jiffies_to_clock_t(ut);
        tmp.tms_stime = jiffies_to_clock_t(st);
        tmp.tms_cutime = jiffies_to_clock_t(cut);
        tmp.tms_cstime = jiffies_to_clock_t(cst);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    if (new_rlim) {
        if (new_rlim->rlim_cur > new_rlim->rlim_max)
            return -EINVAL;
        if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
            return -EPERM;
    }

    int retval = 0;
    read_lock(&tasklist_lock);
    if (!tsk->sighand) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    struct rlimit *rlim = tsk->signal->rlim + resource;
    task_lock(tsk->group_leader);
    if (new_rlim) {
        if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
            retval = -EPERM;
        if (!retval)
            retval = security_task_setrlimit(tsk->group_leader, resource, new_rlim);
        // 0 would read as "never set".
        if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
            new_rlim->rlim_cur = 1;
    }
    if (!retval) {
        if (old_rlim)
            *old_rlim = *rlim;
        if (new_rlim)
            *rlim = *new_rlim;
    }
    task_unlock(tsk->group_leader);
    read_unlock(&tasklist_lock);

    if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
        update_rlimit_cpu(tsk, new_rlim->rlim_cur);
    return retval;
}

long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim)
{
    struct rlimit value;
    int ret = do_prlimit(current, resource, nullptr, &value);
    if (!ret && copy_to_user(rlim, &value, sizeof(value)))
        ret = -EFAULT;
    return ret;
}

long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim)
{
    struct rlimit new_rlim;
    if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
        return -EFAULT;
    return do_prlimit(current, resource, &new_rlim, nullptr);
}

// The first getrlimit, for programs that take infinity to be the largest
// signed value.
long sys_old_getrlimit(unsigned int resource, struct rlimit __user *rlim)
{
    if (resource >= RLIM_NLIMITS)
        return -EINVAL;
    task_lock(current->group_leader);
    struct rlimit x = current->signal->rlim[resource];
    task_unlock(current->group_leader);
    if (x.rlim_cur > 0x7fffffff)
        x.rlim_cur = 0x7fffffff;
    if (x.rlim_max > 0x7fffffff)
        x.rlim_max = 0x7fffffff;
    return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
                   struct rlimit64 __user *old_rlim)
{
    struct rlimit new_value, old_value;
    if (new_rlim) {
        struct rlimit64 new64;
        if (copy_from_user(&new64, new_rlim, sizeof(new64)))
            return -EFAULT;
        new_value.rlim_cur = rlim64_to_rlim(new64.rlim_cur);
        new_value.rlim_max = rlim64_to_rlim(new64.rlim_max);
    }

    rcu_read_lock();
    struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk) {
        rcu_read_unlock();
        return -ESRCH;
    }
    int ret = check_prlimit_permission(tsk);
    if (ret) {
        rcu_read_unlock();
        return ret;
    }
    get_task_struct(tsk);
    rcu_read_unlock();

    ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old_value : nullptr);
    if (!ret && old_rlim) {
        struct rlimit64 old64 = {rlim_to_rlim64(old_value.rlim_cur), rlim_to_rlim64(old_value.rlim_max)};
        if (copy_to_user(old_rlim, &old64, sizeof(old64)))
            ret = -EFAULT;
    }
    put_task_struct(tsk);
    return ret;
}

long sys_umask(int mask)
{
    return __atomic_exchange_n(&current->fs->umask, mask & S_IRWXUGO, __ATOMIC_SEQ_CST);
}

long sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *)
{
    int err = 0;
    unsigned cpu = (unsigned)raw_smp_processor_id();
    if (cpup)
        err |= put_user(cpu, cpup);
    if (nodep)
        err |= put_user(0u, nodep);
    return err ? -EFAULT : 0;
}

long sys_sysinfo(struct sysinfo __user *info)
{
    struct sysinfo val;
    memset(&val, 0, sizeof(val));

    struct timespec tp;
    get_monotonic_boottime(&tp);
    val.uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
    // 16 fractional bits here, 11 in the scheduler's.
    get_avenrun(val.loads, 0, 16 - 11);
    val.procs = (unsigned short)nr_threads;

    si_meminfo(&val);
    si_swapinfo(&val);

    // In bytes when every figure fits 32 bits, else in pages.
    unsigned long long total = ((unsigned long long)val.totalram + val.totalswap) * val.mem_unit;
    if (total <= 0xffffffffULL) {
        unsigned long unit = val.mem_unit;
        val.totalram *= unit;
        val.freeram *= unit;
        val.sharedram *= unit;
        val.bufferram *= unit;
        val.totalswap *= unit;
        val.freeswap *= unit;
        val.totalhigh *= unit;
        val.freehigh *= unit;
        val.mem_unit = 1;
    }
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

long sys_sethostname(const char __user *name, int len)
{
    return set_uts_name([](struct new_utsname *u) { return u->nodename; }, UTS_PROC_HOSTNAME, name, len);
}

long sys_setdomainname(const char __user *name, int len)
{
    return set_uts_name([](struct new_utsname *u) { return u->domainname; }, UTS_PROC_DOMAINNAME, name, len);
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    struct task_struct *me = current;
    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (arg2 > _NSIG)
            return -EINVAL;
        me->pdeath_signal = (int)arg2;
        break;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, (int __user *)arg2);
    case PR_GET_DUMPABLE:
        return get_dumpable(me->mm);
    case PR_SET_DUMPABLE:
        if (arg2 > 1) // mode 2 comes from suid_dumpable only
            return -EINVAL;
        set_dumpable(me->mm, (int)arg2);
        break;
    case PR_GET_TIMING:
        return PR_TIMING_STATISTICAL;
    case PR_SET_TIMING:
        return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN];
        comm[sizeof(comm) - 1] = 0;
        if (strncpy_from_user(comm, (const char __user *)arg2, sizeof(comm) - 1) < 0)
            return -EFAULT;
        __set_task_comm(me, comm, false);
        proc_comm_connector(me);
        break;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, me);
        if (copy_to_user((void __user *)arg2, comm, sizeof(comm)))
            return -EFAULT;
        break;
    }
    case PR_GET_SECCOMP:
        return prctl_get_seccomp();
    case PR_SET_SECCOMP:
        return prctl_set_seccomp(arg2, (char __user *)arg3);
    case PR_GET_TSC:
        return get_tsc_mode(arg2);
    case PR_SET_TSC:
        return set_tsc_mode((unsigned int)arg2);
    case PR_SET_TIMERSLACK:
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        break;
    case PR_GET_TIMERSLACK:
        return (long)me->timer_slack_ns;
    case PR_TASK_PERF_EVENTS_DISABLE:
        return perf_event_task_disable();
    case PR_TASK_PERF_EVENTS_ENABLE:
        return perf_event_task_enable();
    case PR_MCE_KILL:
        return prctl_mce_kill(arg2, arg3, arg4, arg5);
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        if (me->flags & PF_MCE_PROCESS)
            return (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
        return PR_MCE_KILL_DEFAULT;
    case PR_SET_MM:
        return prctl_set_mm((int)arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        me->signal->is_child_subreaper = !!arg2;
        break;
    case PR_GET_CHILD_SUBREAPER:
        return put_user((int)me->signal->is_child_subreaper, (int __user *)arg2);
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        WRITE_ONCE(me->no_new_privs, 1);
        break;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return me->no_new_privs ? 1 : 0;
    case PR_GET_TID_ADDRESS:
        return put_user(me->clear_child_tid, (int __user *__user *)arg2);
    case PR_SET_THP_DISABLE:
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        down_write(&me->mm->mmap_sem);
        if (arg2)
            me->mm->def_flags |= VM_NOHUGEPAGE;
        else
            me->mm->def_flags &= ~VM_NOHUGEPAGE;
        up_write(&me->mm->mmap_sem);
        break;
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return (me->mm->def_flags & VM_NOHUGEPAGE) ? 1 : 0;
    default:
        return -EINVAL;
    }
    return error;
}

} // extern "C"
