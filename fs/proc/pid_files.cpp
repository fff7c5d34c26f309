// The small files of a process or thread directory: the two generic kinds
// (read-once text files and single-record seq files) that carry most
// reports, the address-space files "environ" and "mem", and the control
// files (command name, core dump filter, security attributes ...).
//
// Every call finds its task afresh through the inode's pid: a task that is
// gone answers -ESRCH.  "environ" and "mem" keep only the address space's
// structure pinned between calls and take a user reference for each call,
// so an exited process gives 0-byte transfers, never a stale page.
#include <tovix/cgroup.h>
#include <tovix/cpuset.h>
#include <tovix/auditsc.h>
#include <tovix/binfmts.h>
#include <tovix/bitops.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kallsyms.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/oom.h>
#include <tovix/swap.h>
#include <tovix/posix-timers.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/user_namespace.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/task_syscall.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A read-once file's text is built anew for every read call, at most this long.
constexpr size_t PROC_BLOCK_SIZE = 3 * 1024;

// ---- read-once files

ssize_t proc_info_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    if (count > PROC_BLOCK_SIZE)
        count = PROC_BLOCK_SIZE;
    ssize_t length = -ENOMEM;
    unsigned long page = __get_free_page(GFP_KERNEL_CTX);
    if (page) {
        length = PROC_I(inode)->op.proc_read(task, reinterpret_cast<char *>(page));
        if (length >= 0)
            length = simple_read_from_buffer(buf, count, ppos, reinterpret_cast<char *>(page),
                                             static_cast<size_t>(length));
        free_page(page);
    }
    put_task_struct(task);
    return length;
}

// ---- single-record seq files

int proc_single_show(struct seq_file *m, void *)
{
    auto *inode = static_cast<struct inode *>(m->private_data);
    struct pid_namespace *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
    struct pid *pid = proc_pid(inode);
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
    put_task_struct(task);
    return ret;
}

int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

// ---- environ and mem

// Pins the task's address space structure (not its memory) in the file,
// after the access check of `mode`.  No address space: the file reads and
// writes nothing.
int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = mm_access(task, mode);
    put_task_struct(task);
    if (IS_ERR(mm))
        return static_cast<int>(PTR_ERR(mm));
    if (mm) {
        atomic_inc(&mm->mm_count);
        mmput(mm);
    }
    file->private_data = mm;
    return 0;
}

int mem_open(struct inode *inode, struct file *file)
{
    int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
    // Addresses above 2 GiB are positions with the top bit set.
    file->f_mode |= FM_UNSIGNED_OFFSET;
    return ret;
}

int environ_open(struct inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

int mem_release(struct inode *, struct file *file)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    if (mm)
        mmdrop(mm);
    return 0;
}

// A user reference for the length of one call; false once the process
// has let go of its memory.
bool mm_get_users(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    if (!mm)
        return 0;
    auto *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    unsigned long addr = static_cast<unsigned long>(*ppos);
    if (!mm_get_users(mm))
        goto free;
    while (count > 0) {
        int this_len = static_cast<int>(count < PAGE_SIZE ? count : PAGE_SIZE);
        if (write && copy_from_user(page, buf, static_cast<unsigned long>(this_len))) {
            copied = -EFAULT;
            break;
        }
        this_len = access_remote_vm(mm, addr, page, this_len, write);
        if (!this_len) {
            if (!copied)
                copied = -EIO;
            break;
        }
        if (!write && copy_to_user(buf, page, static_cast<unsigned long>(this_len))) {
            copied = -EFAULT;
            break;
        }
        buf += this_len;
        addr += static_cast<unsigned long>(this_len);
        copied += this_len;
        count -= static_cast<size_t>(this_len);
    }
    *ppos = addr;
    mmput(mm);
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, 0);
}

ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, const_cast<char *>(buf), count, ppos, 1);
}

ssize_t environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    if (!mm)
        return 0;
    auto *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    unsigned long src = static_cast<unsigned long>(*ppos);
    if (!mm_get_users(mm))
        goto free;
    while (count > 0) {
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        if (src >= env_end - env_start)
            break;
        unsigned long this_len = env_end - (env_start + src);
        if (this_len > PAGE_SIZE)
            this_len = PAGE_SIZE;
        if (this_len > count)
            this_len = count;
        int got = access_remote_vm(mm, env_start + src, page, static_cast<int>(this_len), 0);
        if (got <= 0)
            break;
        if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
            ret = -EFAULT;
            break;
        }
        ret += got;
        src += static_cast<unsigned long>(got);
        buf += got;
        count -= static_cast<size_t>(got);
    }
    *ppos = src;
    mmput(mm);
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

// ---- comm

int comm_show(struct seq_file *m, void *)
{
    auto *inode = static_cast<struct inode *>(m->private_data);
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    task_lock(p);
    seq_printf(m, "%s\n", p->comm);
    task_unlock(p);
    put_task_struct(p);
    return 0;
}

int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    char buffer[TASK_COMM_LEN] = {};
    size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, len))
        return -EFAULT;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    // Only a thread of the writer's own process may be renamed.
    ssize_t ret = static_cast<ssize_t>(count);
    if (same_thread_group(current, p))
        __set_task_comm(p, buffer, false);
    else
        ret = -EINVAL;
    put_task_struct(p);
    return ret;
}

// ---- sched: the task's scheduling statistics; a write resets them

int sched_show(struct seq_file *m, void *)
{
    auto *inode = static_cast<struct inode *>(m->private_data);
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    proc_sched_show_task(p, m);
    put_task_struct(p);
    return 0;
}

int sched_open(struct inode *inode, struct file *filp) { return single_open(filp, sched_show, inode); }

ssize_t sched_write(struct file *file, const char __user *, size_t count, loff_t *)
{
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    proc_sched_set_task(p);
    put_task_struct(p);
    return static_cast<ssize_t>(count);
}

// ---- autogroup: the session group's id and nice, and setting that nice

int autogroup_show(struct seq_file *m, void *)
{
    auto *inode = static_cast<struct inode *>(m->private_data);
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    proc_sched_autogroup_show_task(p, m);
    put_task_struct(p);
    return 0;
}

int autogroup_open(struct inode *inode, struct file *filp) { return single_open(filp, autogroup_show, inode); }

ssize_t autogroup_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    char buffer[13] = {};
    size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, len))
        return -EFAULT;
    int nice;
    int err = kstrtoint(strim(buffer), 0, &nice);
    if (err < 0)
        return err;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    err = proc_sched_autogroup_set_nice(p, nice);
    put_task_struct(p);
    return err ? err : static_cast<ssize_t>(count);
}

// ---- coredump_filter: bits 2 to 8 of the address space's flags

constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned int MMF_DUMP_FILTER_BITS = 7;

ssize_t proc_coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t ret = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        char buffer[13];
        unsigned long filter = (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1ul << MMF_DUMP_FILTER_BITS) - 1);
        int len = scnprintf(buffer, sizeof(buffer), "%08lx\n", filter);
        mmput(mm);
        ret = simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
    }
    put_task_struct(task);
    return ret;
}

ssize_t proc_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    char buffer[13] = {};
    size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, len))
        return -EFAULT;
    char *end;
    unsigned long val = simple_strtoul(buffer, &end, 0);
    if (end == buffer)
        return -EINVAL;
    if (*end == '\n')
        end++;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
            if (val & (1ul << i))
                set_bit(i + MMF_DUMP_FILTER_SHIFT, reinterpret_cast<volatile bitmap_word *>(&mm->flags));
            else
                clear_bit(i + MMF_DUMP_FILTER_SHIFT, reinterpret_cast<volatile bitmap_word *>(&mm->flags));
        }
        mmput(mm);
    }
    put_task_struct(task);
    // The characters taken: the digits and one newline after them.
    return end - buffer;
}

// ---- attr: the security module's per-task attributes, named like the file

ssize_t proc_pid_attr_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char *p = nullptr;
    ssize_t length = security_getprocattr(task, const_cast<char *>(reinterpret_cast<const char *>(
                                                    file->f_path.dentry->d_name.name)),
                                          &p);
    put_task_struct(task);
    if (length > 0)
        length = simple_read_from_buffer(buf, count, ppos, p, static_cast<size_t>(length));
    kfree(p);
    return length;
}

ssize_t proc_pid_attr_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    ssize_t length;
    char *page;
    if (count > PAGE_SIZE)
        count = PAGE_SIZE;
    // No partial writes.
    length = -EINVAL;
    if (*ppos != 0)
        goto out;
    length = -ENOMEM;
    page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!page)
        goto out;
    length = -EFAULT;
    if (copy_from_user(page, buf, count))
        goto out_free;
    // An exec that changes credentials must not come in between.
    length = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
    if (length < 0)
        goto out_free;
    length = security_setprocattr(task,
                                  const_cast<char *>(reinterpret_cast<const char *>(file->f_path.dentry->d_name.name)),
                                  page, count);
    mutex_unlock(&task->signal->cred_guard_mutex);
out_free:
    free_page(reinterpret_cast<unsigned long>(page));
out:
    put_task_struct(task);
    return length;
}

// ---- loginuid and sessionid: the audit identity of the task, shown in
// the reader's user namespace (unset shows as 4294967295).

ssize_t proc_loginuid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char tmpbuf[21];
    int length = scnprintf(tmpbuf, sizeof(tmpbuf), "%u", from_kuid(file->f_cred->user_ns, task->loginuid));
    put_task_struct(task);
    return simple_read_from_buffer(buf, count, ppos, tmpbuf, static_cast<size_t>(length));
}

ssize_t proc_loginuid_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    rcu_read_lock();
    bool self = pid_task(proc_pid(inode), PIDTYPE_PID) == current;
    rcu_read_unlock();
    if (!self)
        return -EPERM;
    if (count >= PAGE_SIZE)
        count = PAGE_SIZE - 1;
    if (*ppos != 0)
        return -EINVAL;
    auto *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!page)
        return -ENOMEM;
    ssize_t ret = -EFAULT;
    unsigned int loginuid;
    kuid_t kloginuid = INVALID_UID;
    if (copy_from_user(page, buf, count))
        goto out_free;
    page[count] = '\0';
    ret = kstrtouint(page, 10, &loginuid);
    if (ret < 0)
        goto out_free;
    // All ones asks for the login uid to be unset.
    if (loginuid != 4294967295u) {
        kloginuid = make_kuid(file->f_cred->user_ns, loginuid);
        if (!uid_valid(kloginuid)) {
            ret = -EINVAL;
            goto out_free;
        }
    }
    ret = audit_set_loginuid(kloginuid);
    if (!ret)
        ret = (ssize_t)count;
out_free:
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

ssize_t proc_sessionid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char tmpbuf[21];
    int length = scnprintf(tmpbuf, sizeof(tmpbuf), "%u", task->sessionid);
    put_task_struct(task);
    return simple_read_from_buffer(buf, count, ppos, tmpbuf, static_cast<size_t>(length));
}

// ---- oom_score_adj and its legacy scale oom_adj

// The reported adjustment, or `fallback` when the task's signal record is
// gone.
short read_oom_score_adj(struct task_struct *task, short fallback)
{
    unsigned long flags;
    short adj = fallback;
    if (lock_task_sighand(task, &flags)) {
        adj = task->signal->oom_score_adj;
        unlock_task_sighand(task, &flags);
    }
    return adj;
}

// Copies at most 12 bytes, strips white space and parses an int in any
// base.
int parse_oom_value(const char __user *buf, size_t count, int *value)
{
    char buffer[13] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    return kstrtoint(strim(buffer), 0, value);
}

// Stores `adj` as the task's adjustment.  `legacy`: a lowering needs
// CAP_SYS_RESOURCE against the current value and the floor is left
// alone; otherwise against the floor, and a privileged writer moves the
// floor with it.
int store_oom_score_adj(struct task_struct *task, short adj, bool legacy)
{
    int err = 0;
    task_lock(task);
    if (!task->mm) {
        task_unlock(task);
        return -EINVAL;
    }
    unsigned long flags;
    if (!lock_task_sighand(task, &flags)) {
        task_unlock(task);
        return -ESRCH;
    }
    short floor = legacy ? task->signal->oom_score_adj : task->signal->oom_score_adj_min;
    if (adj < floor && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
    } else {
        task->signal->oom_score_adj = adj;
        if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
            task->signal->oom_score_adj_min = adj;
    }
    unlock_task_sighand(task, &flags);
    task_unlock(task);
    return err;
}

ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    short adj = read_oom_score_adj(task, OOM_SCORE_ADJ_MIN);
    put_task_struct(task);
    char buffer[13];
    int len = scnprintf(buffer, sizeof(buffer), "%hd\n", adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    int value;
    int err = parse_oom_value(buf, count, &value);
    if (err)
        return err;
    if (value < OOM_SCORE_ADJ_MIN || value > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    err = store_oom_score_adj(task, static_cast<short>(value), false);
    put_task_struct(task);
    return err ? err : static_cast<ssize_t>(count < 12 ? count : 12);
}

ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int adj = -16;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        int s = task->signal->oom_score_adj;
        adj = s == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : s * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
        unlock_task_sighand(task, &flags);
    }
    put_task_struct(task);
    char buffer[13];
    int len = scnprintf(buffer, sizeof(buffer), "%d\n", adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    int value;
    int err = parse_oom_value(buf, count, &value);
    if (err)
        return err;
    if ((value < OOM_ADJUST_MIN || value > OOM_ADJUST_MAX) && value != OOM_DISABLE)
        return -EINVAL;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    // The old scale's ends map onto the new one's ends.
    int adj = value == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : value * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
    err = store_oom_score_adj(task, static_cast<short>(adj), true);
    static bool warned;
    if (!err && !__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
        pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                current->comm, task_pid_vnr(current), task_pid_vnr(task), task_pid_vnr(task));
    put_task_struct(task);
    return err ? err : static_cast<ssize_t>(count < 12 ? count : 12);
}

// ---- uid_map, gid_map, projid_map: the maps of the task's user namespace,
// which the open file keeps alive.

int id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    rcu_read_lock();
    struct user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    put_task_struct(task);
    int ret = seq_open(file, seq_ops);
    if (ret) {
        put_user_ns(ns);
        return ret;
    }
    static_cast<struct seq_file *>(file->private_data)->private_data = ns;
    return 0;
}

int id_map_release(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    put_user_ns(static_cast<struct user_namespace *>(seq->private_data));
    return seq_release(inode, file);
}

int uid_map_open(struct inode *inode, struct file *file) { return id_map_open(inode, file, &proc_uid_seq_operations); }
int gid_map_open(struct inode *inode, struct file *file) { return id_map_open(inode, file, &proc_gid_seq_operations); }
int projid_map_open(struct inode *inode, struct file *file)
{
    return id_map_open(inode, file, &proc_projid_seq_operations);
}

// ---- timers: the process's POSIX timers, four lines each

struct timers_private {
    struct pid *pid;
    struct task_struct *task;
    struct sighand_struct *sighand;
    struct pid_namespace *ns;
    unsigned long flags;
};

void *timers_start(struct seq_file *m, loff_t *pos)
{
    auto *tp = static_cast<timers_private *>(m->private_data);
    tp->task = get_pid_task(tp->pid, PIDTYPE_PID);
    if (!tp->task)
        return ERR_PTR(-ESRCH);
    tp->sighand = lock_task_sighand(tp->task, &tp->flags);
    if (!tp->sighand)
        return ERR_PTR(-ESRCH);
    return seq_list_start(&tp->task->signal->posix_timers, *pos);
}

void *timers_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *tp = static_cast<timers_private *>(m->private_data);
    return seq_list_next(v, &tp->task->signal->posix_timers, pos);
}

void timers_stop(struct seq_file *m, void *)
{
    auto *tp = static_cast<timers_private *>(m->private_data);
    if (tp->sighand) {
        unlock_task_sighand(tp->task, &tp->flags);
        tp->sighand = nullptr;
    }
    if (tp->task) {
        put_task_struct(tp->task);
        tp->task = nullptr;
    }
}

int show_timer(struct seq_file *m, void *v)
{
    // Notification kinds by number; any other kind without the thread
    // flag sends a signal too.
    static const char *const nstr[] = {"signal", "none", "thread"};
    auto *tp = static_cast<timers_private *>(m->private_data);
    struct k_itimer *timer = list_entry(static_cast<struct list_head *>(v), struct k_itimer, list);
    int notify = timer->it_sigev_notify;
    unsigned int kind = (unsigned int)(notify & ~SIGEV_THREAD_ID);
    seq_printf(m, "ID: %d\n", timer->it_id);
    seq_printf(m, "signal: %d/%p\n", timer->sigq->info.si_signo, timer->sigq->info.si_value.sival_ptr);
    seq_printf(m, "notify: %s/%s.%d\n", kind < 3 ? nstr[kind] : "signal",
               (notify & SIGEV_THREAD_ID) ? "tid" : "pid", pid_nr_ns(timer->it_pid, tp->ns));
    seq_printf(m, "ClockID: %d\n", timer->it_clock);
    return 0;
}

const struct seq_operations proc_timers_seq_ops = {
    .start = timers_start,
    .stop = timers_stop,
    .next = timers_next,
    .show = show_timer,
};

int proc_timers_open(struct inode *inode, struct file *file)
{
    auto *tp = static_cast<timers_private *>(__seq_open_private(file, &proc_timers_seq_ops, sizeof(timers_private)));
    if (!tp)
        return -ENOMEM;
    tp->pid = proc_pid(inode);
    tp->ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
    return 0;
}

// ---- limits

struct limit_name {
    const char *name;
    const char *unit;
};

constexpr limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},     {"Max file size", "bytes"},        {"Max data size", "bytes"},
    {"Max stack size", "bytes"},     {"Max core file size", "bytes"},   {"Max resident set", "bytes"},
    {"Max processes", "processes"},  {"Max open files", "files"},       {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},  {"Max file locks", "locks"},       {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},  {"Max nice priority", nullptr},    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

constexpr size_t KSYM_BUF = KSYM_NAME_LEN;

} // namespace

extern "C" {

// ---- read-once reports

int proc_pid_limits(struct task_struct *task, char *buffer)
{
    struct rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    if (!lock_task_sighand(task, &flags))
        return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);

    // At most about 1.3 KiB: well inside the page.
    int count = sprintf(buffer, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            count += sprintf(&buffer[count], "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            count += sprintf(&buffer[count], "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            count += sprintf(&buffer[count], "%-20s ", "unlimited");
        else
            count += sprintf(&buffer[count], "%-20lu ", rlim[i].rlim_max);
        if (lnames[i].unit)
            count += sprintf(&buffer[count], "%-10s\n", lnames[i].unit);
        else
            count += sprintf(&buffer[count], "\n");
    }
    return count;
}

int proc_pid_auxv(struct task_struct *task, char *buffer)
{
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return static_cast<int>(PTR_ERR(mm));
    if (!mm)
        return 0;
    // Pairs of (type, value) up to and including the terminating pair.
    unsigned int nwords = 0;
    do {
        nwords += 2;
    } while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
    int res = static_cast<int>(nwords * sizeof(mm->saved_auxv[0]));
    memcpy(buffer, mm->saved_auxv, static_cast<size_t>(res));
    mmput(mm);
    return res;
}

int proc_pid_syscall(struct task_struct *task, char *buffer)
{
    int res = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (res)
        return res;
    long nr;
    unsigned long args[6], sp, pc;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH))
        res = -EPERM;
    else if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
        res = sprintf(buffer, "running\n");
    else if (nr < 0)
        res = sprintf(buffer, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
    else
        res = sprintf(buffer, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1],
                      args[2], args[3], args[4], args[5], sp, pc);
    mutex_unlock(&task->signal->cred_guard_mutex);
    return res;
}

int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
    return get_cmdline(task, buffer, static_cast<int>(PAGE_SIZE));
}

int proc_pid_wchan(struct task_struct *task, char *buffer)
{
    char symname[KSYM_BUF];
    unsigned long wchan = get_wchan(task);
    if (lookup_symbol_name(wchan, symname) < 0) {
        if (!ptrace_may_access(task, PTRACE_MODE_READ))
            return 0;
        return sprintf(buffer, "%lu", wchan);
    }
    return sprintf(buffer, "%s", symname);
}

int proc_oom_score(struct task_struct *task, char *buffer)
{
    unsigned long totalpages = totalram_pages + (total_swap_pages > 0 ? (unsigned long)total_swap_pages : 0);
    unsigned long points = 0;
    read_lock(&tasklist_lock);
    if (task->pids[PIDTYPE_PID].pid)
        points = (unsigned long)((unsigned long long)oom_badness(task, nullptr, nullptr, totalpages) * 1000 /
                                 totalpages);
    read_unlock(&tasklist_lock);
    return sprintf(buffer, "%lu\n", points);
}

} // extern "C"

namespace {

int do_io_accounting(struct task_struct *task, char *buffer, bool whole)
{
    int result = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (result)
        return result;
    if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
        mutex_unlock(&task->signal->cred_guard_mutex);
        return -EACCES;
    }
    auto acct = task->ioac;
    unsigned long flags;
    // The process form adds the other live threads; the counters of
    // threads that have exited are not kept once they are gone.
    if (whole && lock_task_sighand(task, &flags)) {
        struct task_struct *t;
        for_each_thread(task->signal, t) {
            if (t == task)
                continue;
            acct.rchar += t->ioac.rchar;
            acct.wchar += t->ioac.wchar;
            acct.syscr += t->ioac.syscr;
            acct.syscw += t->ioac.syscw;
            acct.read_bytes += t->ioac.read_bytes;
            acct.write_bytes += t->ioac.write_bytes;
            acct.cancelled_write_bytes += t->ioac.cancelled_write_bytes;
        }
        unlock_task_sighand(task, &flags);
    }
    result = sprintf(buffer,
                     "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
                     "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
                     static_cast<unsigned long long>(acct.rchar), static_cast<unsigned long long>(acct.wchar),
                     static_cast<unsigned long long>(acct.syscr), static_cast<unsigned long long>(acct.syscw),
                     static_cast<unsigned long long>(acct.read_bytes),
                     static_cast<unsigned long long>(acct.write_bytes),
                     static_cast<unsigned long long>(acct.cancelled_write_bytes));
    mutex_unlock(&task->signal->cred_guard_mutex);
    return result;
}

} // namespace

extern "C" {

int proc_tgid_io_accounting(struct task_struct *task, char *buffer) { return do_io_accounting(task, buffer, true); }
int proc_tid_io_accounting(struct task_struct *task, char *buffer) { return do_io_accounting(task, buffer, false); }

int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return err;
    if (ptrace_may_access(task, PTRACE_MODE_ATTACH))
        seq_printf(m, "%08x\n", task->personality);
    else
        err = -EPERM;
    mutex_unlock(&task->signal->cred_guard_mutex);
    return err;
}

loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

// ---- the file-operation tables the per-process directories name

const struct file_operations proc_info_file_operations = {
    .llseek = generic_file_llseek,
    .read = proc_info_read,
};

const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

const struct file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

const struct file_operations proc_pid_attr_operations = {
    .llseek = generic_file_llseek,
    .read = proc_pid_attr_read,
    .write = proc_pid_attr_write,
};

const struct file_operations proc_loginuid_operations = {
    .llseek = generic_file_llseek,
    .read = proc_loginuid_read,
    .write = proc_loginuid_write,
};

const struct file_operations proc_sessionid_operations = {
    .llseek = generic_file_llseek,
    .read = proc_sessionid_read,
};

const struct file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

const struct file_operations proc_timers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_timers_open,
    .release = seq_release_private,
};

const struct file_operations proc_pid_sched_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sched_write,
    .open = sched_open,
    .release = single_release,
};

const struct file_operations proc_pid_sched_autogroup_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = autogroup_write,
    .open = autogroup_open,
    .release = single_release,
};

int proc_cgroup_open(struct inode *inode, struct file *file)
{
    return single_open(file, proc_cgroup_show, proc_pid(inode));
}

const struct file_operations proc_cgroup_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_cgroup_open,
    .release = single_release,
};

int proc_cpuset_open(struct inode *inode, struct file *file)
{
    return single_open(file, proc_cpuset_show, proc_pid(inode));
}

const struct file_operations proc_cpuset_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_cpuset_open,
    .release = single_release,
};

const struct file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

const struct file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

const struct file_operations proc_uid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_uid_map_write,
    .open = uid_map_open,
    .release = id_map_release,
};

const struct file_operations proc_gid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_gid_map_write,
    .open = gid_map_open,
    .release = id_map_release,
};

const struct file_operations proc_projid_map_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_projid_map_write,
    .open = projid_map_open,
    .release = id_map_release,
};

} // extern "C"
