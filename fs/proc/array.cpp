// The per-process status files: "stat" (one line of 52 fields, whole
// process or one thread), "status" (labelled lines), "statm" (seven page
// counts) and a thread's "children" list.
//
// Every value is read at the moment of the read and nothing is cached.
// The signal lock is held while the signal-group, terminal and per-thread
// sums are gathered so that they agree with each other; credentials, the
// address space and the task lock are read separately.
#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/cpuset.h>
#include <tovix/delayacct.h>
#include <tovix/kernel_stat.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/group_info.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/tty.h>
#include <tovix/uidgid.h>
#include <tovix/x86/ptrace.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
// The scheduler's view of a task's priority (kernel/sched/core.cpp; its
// declaration lives in the scheduler's private header).
int task_prio(const struct task_struct *p);
}

namespace {

// Indexed by the highest set bit of (state | exit state) in the six low
// bits, plus one; 0 when none is set.
constexpr const char *task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

const char *get_task_state(struct task_struct *tsk)
{
    unsigned int state = (static_cast<unsigned int>(tsk->state) | static_cast<unsigned int>(tsk->exit_state)) & 0x3f;
    unsigned int index = state ? 32 - static_cast<unsigned int>(__builtin_clz(state)) : 0;
    return task_state_array[index];
}

bool pid_alive(const struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }

struct pid_namespace *inode_pid_ns(const struct inode *inode)
{
    return static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
}

// Signals whose handler is "ignore", and signals with a handler of their own.
void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catched)
{
    struct k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        if (k->sa.sa_handler == SIG_IGN)
            sigaddset(ign, i);
        else if (k->sa.sa_handler != SIG_DFL)
            sigaddset(catched, i);
    }
}


void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
    seq_puts(m, header);
    for (int i = static_cast<int>(_KERNEL_CAPABILITY_U32S) - 1; i >= 0; --i)
        seq_printf(m, "%08x", a->cap[i]);
    seq_putc(m, '\n');
}

// The command name with backslashes doubled and newlines as "\n".
void task_name(struct seq_file *m, struct task_struct *p)
{
    char tcomm[TASK_COMM_LEN];
    get_task_comm(tcomm, p);
    seq_puts(m, "Name:\t");
    for (unsigned int i = 0; i < sizeof(tcomm) && tcomm[i]; ++i) {
        char c = tcomm[i];
        if (c == '\\') {
            seq_puts(m, "\\\\");
        } else if (c == '\n') {
            seq_puts(m, "\\n");
        } else {
            seq_putc(m, c);
        }
    }
    seq_putc(m, '\n');
}

void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
    struct user_namespace *user_ns = m->user_ns;
    rcu_read_lock();
    int ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
    int tpid = 0;
    if (pid_alive(p) && p->ptrace) {
        struct task_struct *tracer = rcu_dereference(p->parent);
        if (tracer)
            tpid = __task_pid_nr_ns(tracer, PIDTYPE_PID, ns);
    }
    const struct cred *cred = get_cred(__task_cred(p));
    seq_printf(m,
               "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
               get_task_state(p), task_tgid_nr_ns(p, ns), 0, pid_nr_ns(pid, ns), ppid, tpid,
               from_kuid_munged(user_ns, cred->uid), from_kuid_munged(user_ns, cred->euid),
               from_kuid_munged(user_ns, cred->suid), from_kuid_munged(user_ns, cred->fsuid),
               from_kgid_munged(user_ns, cred->gid), from_kgid_munged(user_ns, cred->egid),
               from_kgid_munged(user_ns, cred->sgid), from_kgid_munged(user_ns, cred->fsgid));
    rcu_read_unlock();

    task_lock(p);
    unsigned int max_fds = p->files ? files_fdtable(p->files)->max_fds : 0;
    task_unlock(p);
    seq_printf(m, "FDSize:\t%d\nGroups:\t", static_cast<int>(max_fds));
    const struct group_info *group_info = cred->group_info;
    for (int g = 0; group_info && g < group_info->ngroups; g++)
        seq_printf(m, "%d ", from_kgid_munged(user_ns, GROUP_AT(group_info, g)));
    put_cred(cred);
    seq_putc(m, '\n');
}

void task_sig(struct seq_file *m, struct task_struct *p)
{
    sigset_t pending, shpending, blocked, ignored, caught;
    sigemptyset(&pending);
    sigemptyset(&shpending);
    sigemptyset(&blocked);
    sigemptyset(&ignored);
    sigemptyset(&caught);
    int num_threads = 0;
    unsigned long qsize = 0, qlim = 0;
    unsigned long flags;
    if (lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = get_nr_threads(p);
        rcu_read_lock();
        qsize = static_cast<unsigned long>(atomic_read(&__task_cred(p)->user->sigpending));
        rcu_read_unlock();
        qlim = task_rlimit(p, RLIMIT_SIGPENDING);
        unlock_task_sighand(p, &flags);
    }
    seq_printf(m, "Threads:\t%d\n", num_threads);
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(struct seq_file *m, struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    kernel_cap_t cap_inheritable = cred->cap_inheritable;
    kernel_cap_t cap_permitted = cred->cap_permitted;
    kernel_cap_t cap_effective = cred->cap_effective;
    kernel_cap_t cap_bset = cred->cap_bset;
    rcu_read_unlock();
    render_cap_t(m, "CapInh:\t", &cap_inheritable);
    render_cap_t(m, "CapPrm:\t", &cap_permitted);
    render_cap_t(m, "CapEff:\t", &cap_effective);
    render_cap_t(m, "CapBnd:\t", &cap_bset);
}

void task_cpus_allowed(struct seq_file *m, struct task_struct *p)
{
    // The mask's words are 32 bits, as unsigned long is on this system.
    static_assert(sizeof(*cpumask_bits(&p->cpus_allowed)) == sizeof(unsigned long));
    auto *bits = reinterpret_cast<const unsigned long *>(cpumask_bits(&p->cpus_allowed));
    seq_puts(m, "Cpus_allowed:\t");
    seq_bitmap(m, bits, nr_cpu_ids);
    seq_puts(m, "\nCpus_allowed_list:\t");
    seq_bitmap_list(m, bits, nr_cpu_ids);
    seq_putc(m, '\n');
}

// The thread's own CPU times and the whole group's (live threads and what
// exited ones left behind), in jiffies: the tick split scaled to the
// precise run time.  The group's caller holds the signal lock.
void task_cputime(struct task_struct *p, unsigned long *ut, unsigned long *st) { task_cputime_adjusted(p, ut, st); }
void group_cputime(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    thread_group_cputime_adjusted(p, ut, st);
}

int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task, int whole)
{
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
    struct mm_struct *mm = get_task_mm(task);
    unsigned long vsize = 0, eip = 0, esp = 0;
    if (mm) {
        vsize = task_vsize(mm);
        if (permitted) {
            struct pt_regs *regs = task_pt_regs(task);
            eip = regs->ip;
            esp = regs->sp;
        }
    }

    char tcomm[TASK_COMM_LEN];
    get_task_comm(tcomm, task);

    sigset_t sigign, sigcatch;
    sigemptyset(&sigign);
    sigemptyset(&sigcatch);
    int tty_pgrp = -1, tty_nr = 0;
    int num_threads = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
    unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    unsigned long rsslim = 0;
    int sid = -1, ppid = 0, pgid = -1;
    unsigned long flags;
    if (lock_task_sighand(task, &flags)) {
        struct signal_struct *sig = task->signal;
        if (sig->tty) {
            struct pid *pgrp = tty_get_pgrp(sig->tty);
            tty_pgrp = pid_nr_ns(pgrp, ns);
            put_pid(pgrp);
            tty_nr = static_cast<int>(new_encode_dev(tty_devnum(sig->tty)));
        }
        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
        if (whole) {
            struct task_struct *t;
            for_each_thread(sig, t) {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            }
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            gtime += sig->gtime;
            group_cputime(task, &utime, &stime);
        }
        sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
        rcu_read_lock();
        ppid = task_tgid_nr_ns(rcu_dereference(task->real_parent), ns);
        rcu_read_unlock();
        pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
        unlock_task_sighand(task, &flags);
    }

    unsigned long wchan = ~0ul;
    if (permitted && (!whole || num_threads < 2))
        wchan = get_wchan(task);
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime(task, &utime, &stime);
        gtime = task->gtime;
    }

    int nice = task->static_prio - DEFAULT_PRIO;
    u64 start_time = nsec_to_clock_t(task->real_start_time);

    seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, *get_task_state(task));
    seq_put_decimal_ll(m, ' ', ppid);
    seq_put_decimal_ll(m, ' ', pgid);
    seq_put_decimal_ll(m, ' ', sid);
    seq_put_decimal_ll(m, ' ', tty_nr);
    seq_put_decimal_ll(m, ' ', tty_pgrp);
    seq_put_decimal_ull(m, ' ', task->flags);
    seq_put_decimal_ull(m, ' ', min_flt);
    seq_put_decimal_ull(m, ' ', cmin_flt);
    seq_put_decimal_ull(m, ' ', maj_flt);
    seq_put_decimal_ull(m, ' ', cmaj_flt);
    seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(utime)));
    seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(stime)));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cutime));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cstime));
    seq_put_decimal_ll(m, ' ', task_prio(task));
    seq_put_decimal_ll(m, ' ', nice);
    seq_put_decimal_ll(m, ' ', num_threads);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', start_time);
    seq_put_decimal_ull(m, ' ', vsize);
    seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, ' ', rsslim);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, ' ', esp);
    seq_put_decimal_ull(m, ' ', eip);
    // The bitmaps are too small for the real-time signals: user space
    // reads those from "status".
    seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffff);
    seq_put_decimal_ull(m, ' ', wchan);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ll(m, ' ', task->exit_signal);
    seq_put_decimal_ll(m, ' ', static_cast<int>(task_cpu(task)));
    seq_put_decimal_ull(m, ' ', task->rt_priority);
    seq_put_decimal_ull(m, ' ', task->policy);
    seq_put_decimal_ull(m, ' ', delayacct_blkio_ticks(task));
    seq_put_decimal_ull(m, ' ', static_cast<unsigned long>(jiffies_to_clock_t(gtime)));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cgtime));
    if (mm && permitted) {
        seq_put_decimal_ull(m, ' ', mm->start_data);
        seq_put_decimal_ull(m, ' ', mm->end_data);
        seq_put_decimal_ull(m, ' ', mm->start_brk);
        seq_put_decimal_ull(m, ' ', mm->arg_start);
        seq_put_decimal_ull(m, ' ', mm->arg_end);
        seq_put_decimal_ull(m, ' ', mm->env_start);
        seq_put_decimal_ull(m, ' ', mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

// ---- children

struct children_private {
    struct inode *inode;
    struct pid *prev; // the child shown last, referenced until the next step
};

// The child at `pos` of the thread, or the one after `prev` while `prev`
// is still its child; with a reference on its pid.
struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return nullptr;
    struct pid *pid = nullptr;
    read_lock(&tasklist_lock);
    if (pid_prev) {
        struct task_struct *start = pid_task(pid_prev, PIDTYPE_PID);
        if (start && start->real_parent == task && !list_empty(&start->sibling)) {
            if (start->sibling.next != &task->children) {
                struct task_struct *next = list_entry(start->sibling.next, struct task_struct, sibling);
                pid = get_pid(task_pid(next));
            }
            goto out;
        }
    }
    {
        struct task_struct *c;
        list_for_each_entry(c, &task->children, sibling) {
            if (pos-- == 0) {
                pid = get_pid(task_pid(c));
                break;
            }
        }
    }
out:
    read_unlock(&tasklist_lock);
    put_task_struct(task);
    return pid;
}

void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<children_private *>(seq->private_data);
    return get_children_pid(priv->inode, nullptr, *pos);
}

void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<children_private *>(seq->private_data);
    struct pid *prev = static_cast<struct pid *>(v);
    struct pid *pid = get_children_pid(priv->inode, prev, *pos + 1);
    put_pid(prev);
    ++*pos;
    return pid;
}

void children_seq_stop(struct seq_file *, void *v) { put_pid(static_cast<struct pid *>(v)); }

int children_seq_show(struct seq_file *seq, void *v)
{
    auto *priv = static_cast<children_private *>(seq->private_data);
    seq_printf(seq, "%d ", pid_nr_ns(static_cast<struct pid *>(v), inode_pid_ns(priv->inode)));
    return 0;
}

const struct seq_operations children_seq_ops = {
    .start = children_seq_start,
    .stop = children_seq_stop,
    .next = children_seq_next,
    .show = children_seq_show,
};

int children_seq_open(struct inode *inode, struct file *file)
{
    auto *priv = static_cast<children_private *>(__seq_open_private(file, &children_seq_ops, sizeof(children_private)));
    if (!priv)
        return -ENOMEM;
    priv->inode = inode;
    return 0;
}

int children_seq_release(struct inode *inode, struct file *file) { return seq_release_private(inode, file); }

} // namespace

extern "C" {

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident)
{
    *shared = get_mm_counter(mm, MM_FILEPAGES);
    *text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
    *data = mm->total_vm - mm->shared_vm;
    *resident = *shared + get_mm_counter(mm, MM_ANONPAGES);
    return mm->total_vm;
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
    constexpr unsigned int kb = PAGE_SHIFT - 10;
    unsigned long total_vm = mm->total_vm;
    unsigned long hiwater_vm = mm->hiwater_vm > total_vm ? mm->hiwater_vm : total_vm;
    unsigned long total_rss = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
    unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
    unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
    unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
    // A program whose first loaded segment is not executable (its headers
    // read-only before the code) has a text span larger than its executable
    // areas: no library pages then, never a wrapped-around count.
    unsigned long exec = mm->exec_vm << kb;
    unsigned long lib = exec > text ? exec - text : 0;
    unsigned long ptes = static_cast<unsigned long>(atomic_long_read(&mm->nr_ptes)) * (PAGE_SIZE >> 10);
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
               "VmPTE:\t%8lu kB\nVmSwap:\t%8lu kB\n",
               hiwater_vm << kb, total_vm << kb, mm->locked_vm << kb, mm->pinned_vm << kb, hiwater_rss << kb,
               total_rss << kb, data << kb, mm->stack_vm << kb, text, lib, ptes,
               get_mm_counter(mm, MM_SWAPENTS) << kb);
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    task_name(m, task);
    task_state(m, ns, pid, task);
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        task_mem(m, mm);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    seq_printf(m, "Seccomp:\t%d\n", READ_ONCE(task->seccomp.mode));
    task_cpus_allowed(m, task);
    cpuset_task_status_allowed(m, task);
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
    return 0;
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 0);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        size = task_statm(mm, &shared, &text, &data, &resident);
        mmput(mm);
    }
    seq_put_decimal_ull(m, 0, size);
    seq_put_decimal_ull(m, ' ', resident);
    seq_put_decimal_ull(m, ' ', shared);
    seq_put_decimal_ull(m, ' ', text);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', data);
    seq_put_decimal_ull(m, ' ', 0);
    seq_putc(m, '\n');
    return 0;
}

const struct file_operations proc_tid_children_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = children_seq_open,
    .release = children_seq_release,
};

} // extern "C"

// Sixteen hexadecimal digits from signal 64 down, four signals a digit.
extern "C" void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
    seq_puts(m, header);
    int i = _NSIG;
    do {
        unsigned int x = 0;
        i -= 4;
        if (sigismember(set, i + 1))
            x |= 1;
        if (sigismember(set, i + 2))
            x |= 2;
        if (sigismember(set, i + 3))
            x |= 4;
        if (sigismember(set, i + 4))
            x |= 8;
        seq_putc(m, "0123456789abcdef"[x]);
    } while (i >= 4);
    seq_putc(m, '\n');
}
