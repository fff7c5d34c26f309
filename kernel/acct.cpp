// BSD process accounting: acct(2), the per-namespace accounting file, the
// record of an ended process and the pause while its filesystem is short
// of space.
//
// `acct_lock` guards every namespace's `bsd_acct_struct` and `acct_list`;
// it is never held across file I/O (statfs, the write, the close).  A
// writer holds its own reference on the file, so a switch-off or a
// replacement meanwhile cannot free the file under it.
//
// The accounting file's reference on its mount is turned into a pin while
// it is open: the mount counts as unused, an unmount goes through, and
// the release of the mount's last reference switches accounting off
// (`acct_auto_close_mnt`).  A read-only remount does the same for every
// file on the filesystem (`acct_auto_close`), which must find no writer
// left: so a closed accounting file is released before the close
// returns, by a worker (only a kernel thread may release a file at once).
#include <tovix/acct.h>

#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/list.h>
#include <tovix/math64.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/tty.h>
#include <tovix/uidgid.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/stat.h>

struct bsd_acct_struct {
    int active;                // 1 while records are written, 0 while paused
    unsigned long needcheck;   // jiffies of the next free-space check
    struct file *file;         // null while accounting is off
    struct pid_namespace *ns;  // the namespace the file belongs to
    struct list_head list;     // in acct_list while a file is open
};

extern "C" {
int acct_parm[3] = {4, 2, 30};
}

namespace {

// kernel.acct, read where used: a write takes effect at the next check.
int resume_percent() { return acct_parm[0]; }
int suspend_percent() { return acct_parm[1]; }
unsigned long check_interval() { return (unsigned long)acct_parm[2] * HZ; }

// Records are kept in 1/100 s, whatever the tick.
constexpr u32 AHZ = 100;
constexpr u32 NSEC_PER_AHZ = 1000000000 / AHZ;

DEFINE_SPINLOCK(acct_lock);
LIST_HEAD(acct_list);

// Whether records may be written now: at most once per interval the
// filesystem's free space is compared with the two levels.
int check_free_space(struct bsd_acct_struct *acct, struct file *file)
{
    spin_lock(&acct_lock);
    int res = acct->active;
    // A file already switched off is looked at whatever the deadline: it
    // is getting its last record, and its state was cleared with it.
    if (!file || (file == acct->file && time_before(jiffies, acct->needcheck))) {
        spin_unlock(&acct_lock);
        return res;
    }
    spin_unlock(&acct_lock);

    struct kstatfs sbuf;
    if (vfs_statfs(&file->f_path, &sbuf))
        return res;
    u64 suspend = sbuf.f_blocks * (u64)suspend_percent();
    do_div(suspend, 100u);
    u64 resume = sbuf.f_blocks * (u64)resume_percent();
    do_div(resume, 100u);
    int act = 0;
    if (sbuf.f_bavail <= suspend)
        act = -1;
    else if (sbuf.f_bavail >= resume)
        act = 1;

    spin_lock(&acct_lock);
    if (file != acct->file) {
        // Replaced while we looked: leave the new file's state alone.
        if (act)
            res = act > 0;
        spin_unlock(&acct_lock);
        return res;
    }
    if (acct->active) {
        if (act < 0) {
            acct->active = 0;
            pr_info("Process accounting paused\n");
        }
    } else if (act > 0) {
        acct->active = 1;
        pr_info("Process accounting resumed\n");
    }
    acct->needcheck = jiffies + check_interval();
    res = acct->active;
    spin_unlock(&acct_lock);
    return res;
}

// CPU ticks into 1/100 s: ticks × (1 s / HZ) / (1 s / AHZ), which for
// 4 ms ticks is × 2 / 5, truncated.
unsigned long ticks_to_ahz(unsigned long ticks)
{
    u64 v = (u64)ticks * (1000000000u / HZ);
    do_div(v, NSEC_PER_AHZ);
    return (unsigned long)v;
}

// Appends the record of the current process to `file`, with the ids as
// `ns` sees them.
void do_acct_process(struct bsd_acct_struct *acct, struct pid_namespace *ns, struct file *file)
{
    // The write is the opener's, not the exiting task's.
    const struct cred *orig_cred = override_creds(file->f_cred);
    if (!check_free_space(acct, file)) {
        revert_creds(orig_cred);
        return;
    }

    struct acct_v3 ac = {};
    ac.ac_version = (char)ACCT_VERSION;
    strlcpy(ac.ac_comm, current->comm, sizeof(ac.ac_comm));

    u64 elapsed = (u64)ktime_to_ns(ktime_get()) - current->group_leader->start_time;
    do_div(elapsed, NSEC_PER_AHZ);
    ac.ac_etime = encode_float(elapsed);
    u64 secs = elapsed;
    do_div(secs, AHZ);
    ac.ac_btime = (u32)(get_seconds() - (unsigned long)secs);

    struct user_namespace *opener_ns = file->f_cred->user_ns;
    ac.ac_uid = from_kuid_munged(opener_ns, orig_cred->uid);
    ac.ac_gid = from_kgid_munged(opener_ns, orig_cred->gid);
    ac.ac_pid = (u32)task_tgid_nr_ns(current, ns);
    rcu_read_lock();
    ac.ac_ppid = (u32)task_tgid_nr_ns(rcu_dereference(current->real_parent), ns);
    rcu_read_unlock();

    struct pacct_struct *pacct = &current->signal->pacct;
    spin_lock_irq(&current->sighand->siglock);
    struct tty_struct *tty = current->signal->tty;
    ac.ac_tty = tty ? old_encode_dev(tty_devnum(tty)) : 0;
    ac.ac_utime = encode_comp_t(ticks_to_ahz(pacct->ac_utime));
    ac.ac_stime = encode_comp_t(ticks_to_ahz(pacct->ac_stime));
    ac.ac_flag = (char)pacct->ac_flag;
    ac.ac_mem = encode_comp_t(pacct->ac_mem);
    ac.ac_minflt = encode_comp_t(pacct->ac_minflt);
    ac.ac_majflt = encode_comp_t(pacct->ac_majflt);
    ac.ac_exitcode = (u32)pacct->ac_exitcode;
    spin_unlock_irq(&current->sighand->siglock);

    // A frozen filesystem loses the record rather than stall the exit.
    struct super_block *sb = file_inode(file)->i_sb;
    bool regular = S_ISREG(file_inode(file)->i_mode);
    if (!regular || __sb_start_write(sb, SB_FREEZE_WRITE, false)) {
        // A size limit of the exiting process does not cut its record.
        struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
        unsigned long flim = fsize->rlim_cur;
        fsize->rlim_cur = RLIM_INFINITY;
        __kernel_write(file, reinterpret_cast<const char *>(&ac), sizeof(ac), &file->f_pos);
        fsize->rlim_cur = flim;
        if (regular)
            __sb_end_write(sb, SB_FREEZE_WRITE);
    }
    revert_creds(orig_cred);
}

// The last release of a closed accounting file, in a worker (or in the
// kernel thread that closes it).
struct acct_close {
    struct work_struct work;
    struct file *file;
};

void acct_close_work(struct work_struct *work)
{
    __fput_sync(container_of(work, struct acct_close, work)->file);
}

// Drops the accounting's reference on `file` and waits until, if it was
// the last, the file is released (its write access and mount given back).
void acct_close_file(struct file *file)
{
    if (current->flags & PF_KTHREAD) {
        __fput_sync(file);
        return;
    }
    struct acct_close c = {.work = {}, .file = file};
    INIT_WORK(&c.work, acct_close_work);
    schedule_work(&c.work);
    flush_work(&c.work);
}

// Switches the namespace's accounting to `file` (or off, for null).  The
// old file gets the current process's record before it is closed.
// Called with acct_lock held; drops it around the I/O.
void acct_file_reopen(struct bsd_acct_struct *acct, struct file *file, struct pid_namespace *ns)
{
    struct file *old_file = acct->file;
    struct pid_namespace *old_ns = acct->ns;
    if (old_file) {
        acct->active = 0;
        acct->file = nullptr;
        acct->ns = nullptr;
        list_del(&acct->list);
    }
    if (file) {
        acct->file = file;
        acct->ns = ns;
        acct->needcheck = jiffies + check_interval();
        acct->active = 1;
        list_add(&acct->list, &acct_list);
    }
    if (old_file) {
        mnt_unpin(old_file->f_path.mnt);
        spin_unlock(&acct_lock);
        do_acct_process(acct, old_ns, old_file);
        acct_close_file(old_file);
        spin_lock(&acct_lock);
    }
}

int acct_on(struct filename *pathname)
{
    struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
    // A directory, refused by the open itself, is no regular file either.
    if (PTR_ERR(file) == -EISDIR)
        return -EACCES;
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    if (!S_ISREG(file_inode(file)->i_mode)) {
        filp_close(file, nullptr);
        return -EACCES;
    }
    if (!(file->f_mode & FM_CAN_WRITE)) {
        filp_close(file, nullptr);
        return -EIO;
    }

    struct pid_namespace *ns = task_active_pid_ns(current);
    struct bsd_acct_struct *acct = nullptr;
    if (!ns->bacct) {
        acct = static_cast<struct bsd_acct_struct *>(kzalloc(sizeof(*acct), GFP_KERNEL_CTX));
        if (!acct) {
            filp_close(file, nullptr);
            return -ENOMEM;
        }
        INIT_LIST_HEAD(&acct->list);
    }

    spin_lock(&acct_lock);
    if (!ns->bacct) {
        ns->bacct = acct;
        acct = nullptr;
    }
    // The file's own mount reference becomes the pin: released below.
    struct vfsmount *mnt = file->f_path.mnt;
    mnt_pin(mnt);
    acct_file_reopen(ns->bacct, file, ns);
    spin_unlock(&acct_lock);
    mntput(mnt);
    kfree(acct);
    return 0;
}

// Switches off the first accounting whose file `match` accepts; false
// when none is left.
template <typename Match> bool acct_close_one(Match match)
{
    spin_lock(&acct_lock);
    struct bsd_acct_struct *acct;
    list_for_each_entry(acct, &acct_list, list) {
        if (acct->file && match(acct->file)) {
            acct_file_reopen(acct, nullptr, nullptr);
            spin_unlock(&acct_lock);
            return true;
        }
    }
    spin_unlock(&acct_lock);
    return false;
}

} // namespace

extern "C" {

long sys_acct(const char __user *name)
{
    if (!capable(CAP_SYS_PACCT))
        return -EPERM;
    if (name) {
        struct filename *tmp = getname(name);
        if (IS_ERR(tmp))
            return PTR_ERR(tmp);
        int error = acct_on(tmp);
        putname(tmp);
        return error;
    }
    struct pid_namespace *ns = task_active_pid_ns(current);
    spin_lock(&acct_lock);
    if (ns->bacct)
        acct_file_reopen(ns->bacct, nullptr, nullptr);
    spin_unlock(&acct_lock);
    return 0;
}

void acct_auto_close_mnt(struct vfsmount *mnt)
{
    // A switch-off drops the lock: rescan from the start each time.
    while (acct_close_one([mnt](struct file *f) { return f->f_path.mnt == mnt; })) {
    }
}

void acct_auto_close(struct super_block *sb)
{
    while (acct_close_one([sb](struct file *f) { return file_inode(f)->i_sb == sb; })) {
    }
}

void acct_exit_ns(struct pid_namespace *ns)
{
    struct bsd_acct_struct *acct = ns->bacct;
    if (!acct)
        return;
    spin_lock(&acct_lock);
    if (acct->file)
        acct_file_reopen(acct, nullptr, nullptr);
    ns->bacct = nullptr;
    spin_unlock(&acct_lock);
    kfree(acct);
}

void acct_collect(long exitcode, int group_dead)
{
    struct task_struct *tsk = current;
    unsigned long vsize = 0;
    if (group_dead && tsk->mm) {
        down_read(&tsk->mm->mmap_sem);
        for (struct vm_area_struct *vma = tsk->mm->mmap; vma; vma = vma->vm_next)
            vsize += vma->vm_end - vma->vm_start;
        up_read(&tsk->mm->mmap_sem);
    }

    struct pacct_struct *pacct = &tsk->signal->pacct;
    spin_lock_irq(&tsk->sighand->siglock);
    if (group_dead)
        pacct->ac_mem = vsize / 1024;
    if (thread_group_leader(tsk)) {
        pacct->ac_exitcode = exitcode;
        if (tsk->flags & PF_FORKNOEXEC)
            pacct->ac_flag |= AFORK;
    }
    if (tsk->flags & PF_SUPERPRIV)
        pacct->ac_flag |= ASU;
    if (tsk->flags & PF_DUMPCORE)
        pacct->ac_flag |= ACORE;
    if (tsk->flags & PF_SIGNALED)
        pacct->ac_flag |= AXSIG;
    pacct->ac_utime += tsk->utime;
    pacct->ac_stime += tsk->stime;
    pacct->ac_minflt += tsk->min_flt;
    pacct->ac_majflt += tsk->maj_flt;
    spin_unlock_irq(&tsk->sighand->siglock);
}

void acct_process(void)
{
    // Nothing on the path to the root: one walk and done.
    struct pid_namespace *ns = task_active_pid_ns(current);
    for (; ns; ns = ns->parent)
        if (ns->bacct)
            break;
    for (; ns; ns = ns->parent) {
        spin_lock(&acct_lock);
        struct bsd_acct_struct *acct = ns->bacct;
        struct file *file = acct ? acct->file : nullptr;
        if (!file) {
            spin_unlock(&acct_lock);
            continue;
        }
        get_file(file);
        spin_unlock(&acct_lock);
        do_acct_process(acct, ns, file);
        fput(file);
    }
}

} // extern "C"
