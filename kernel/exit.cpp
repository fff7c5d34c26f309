// Task exit: do_exit lets go of every resource in a fixed order, hands the
// children to a new parent, tells its own parent and leaves the CPU for
// good; the record stays as a zombie until release_task unlinks it (the
// task itself when nobody will wait, else the parent's wait).  Also here:
// the group exit, the orphaned-process-group rule and the parent's wake-up.
//
// Reparenting, the report to the parent and unhashing run under the task
// list lock (writer, interrupts off); the per-group accounting of a dead
// thread runs under its siglock.
#include <tovix/cgroup.h>
#include <tovix/acct.h>
#include <tovix/cn_proc.h>
#include <tovix/auditsc.h>
#include <tovix/iocontext.h>
#include <tovix/rcupdate.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/coredump.h>
#include <tovix/cred.h>
#include <tovix/fdtable.h>
#include <tovix/ptrace.h>
#include <tovix/fs_struct.h>
#include <tovix/futex.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/oom.h>
#include <tovix/nsproxy.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/perf_event.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pid_namespace.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/kernel_stat.h>
#include <tovix/posix-timers.h>
#include <tovix/sched_task.h>
#include <tovix/sem.h>
#include <tovix/shm.h>
#include <tovix/slab.h>
#include <tovix/task_work.h>
#include <tovix/taskstats_kern.h>
#include <tovix/tsacct_kern.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/x86/processor.h>
#include <tovix/module.h>
#include <tovix/personality.h>
#include <tovix/x86/thread_info.h>
#include <tovix/profile.h>

extern "C" {
void exit_thread(void);
void release_thread(struct task_struct *dead_task);
void put_task_struct_rcu(struct task_struct *tsk);
void __cleanup_sighand(struct sighand_struct *sighand);
void flush_sigqueue(struct sigpending *queue);
DECLARE_PER_CPU(unsigned long, process_counts);
}

namespace {

bool is_global_init(const struct task_struct *t) { return t->tgid == 1; }

#define for_each_pgrp_task(p, pgrp) hlist_for_each_entry(p, &(pgrp)->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)

bool has_stopped_jobs(struct pid *pgrp)
{
    struct task_struct *p;
    for_each_pgrp_task(p, pgrp) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    }
    return false;
}

// tasklist_lock held for writing.
void __unhash_process(struct task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        (*this_cpu_ptr(&process_counts))--;
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

// A dead thread's share of the group's statistics stays with the group.
void __exit_signal(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    struct sighand_struct *sighand = tsk->sighand;
    struct tty_struct *tty = nullptr;
    spin_lock(&sighand->siglock);

    // Its CPU timers lose their clock; the process's go with the leader
    // (or with the thread an exec made leader).
    posix_cpu_timers_exit(tsk);
    if (group_dead || task_pid(tsk) == sig->leader_pid)
        posix_cpu_timers_exit_group(tsk);
    if (group_dead) {
        // The group's reference on its controlling terminal goes once the
        // locks are dropped: its last one may queue the terminal's release.
        tty = sig->tty;
        sig->tty = nullptr;
    } else {
        // A group exit or exec waiting for the other threads to go.
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exit_task);
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
        sig->utime += tsk->utime;
        sig->stime += tsk->stime;
        sig->gtime += tsk->gtime;
        sig->min_flt += tsk->min_flt;
        sig->maj_flt += tsk->maj_flt;
        sig->nvcsw += tsk->nvcsw;
        sig->nivcsw += tsk->nivcsw;
        // With the slice it is running now: the process clock included
        // it a moment ago and must not go back.
        sig->sum_sched_runtime += task_sched_runtime(tsk);
    }
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);

    flush_sigqueue(&tsk->pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    if (group_dead) {
        flush_sigqueue(&sig->shared_pending);
        tty_kref_put(tty);
    }
}

// The first live thread of the group, else the nearest subreaper
// ancestor with a live thread, else the namespace's init.  Called and
// returns with tasklist_lock held for writing; dropped around a panic.
struct task_struct *find_new_reaper(struct task_struct *father)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(father);
    struct task_struct *thread;
    for_each_thread(father->signal, thread) {
        if (thread == father || (thread->flags & PF_EXITING))
            continue;
        if (pid_ns->child_reaper == father)
            pid_ns->child_reaper = thread;
        return thread;
    }

    if (pid_ns->child_reaper == father) {
        write_unlock_irq(&tasklist_lock);
        if (pid_ns == &init_pid_ns)
            panic("Attempted to kill init! exitcode=0x%08x\n",
                  father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
        // The namespace dies with its init: every other task of it is
        // killed and reaped before the init goes on exiting.
        zap_pid_ns_processes(pid_ns);
        write_lock_irq(&tasklist_lock);
    }

    if (father->signal->has_child_subreaper) {
        struct task_struct *reaper = father;
        while (!same_thread_group(reaper, pid_ns->child_reaper)) {
            reaper = reaper->real_parent;
            if (reaper == &init_task)
                break;
            if (!reaper->signal->is_child_subreaper)
                continue;
            for_each_thread(reaper->signal, thread) {
                if (!(thread->flags & PF_EXITING))
                    return reaper;
            }
        }
    }
    return pid_ns->child_reaper;
}

// A child moves to the reaper's list; a zombie the reaper's group does not
// want goes on `dead` for release.
void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
    list_move_tail(&p->sibling, &p->real_parent->children);
    if (p->exit_state == EXIT_DEAD)
        return;
    // Within the group the exit signal and the orphan test stay as they are.
    if (same_thread_group(p->real_parent, father))
        return;
    p->exit_signal = SIGCHLD;
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_move_tail(&p->sibling, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

void forget_original_parent(struct task_struct *father)
{
    LIST_HEAD(dead_children);
    struct task_struct *reaper = find_new_reaper(father);
    struct task_struct *p, *n;
    list_for_each_entry_safe(p, n, &father->children, sibling) {
        struct task_struct *t;
        for_each_thread(p->signal, t) {
            t->real_parent = reaper;
            if (t->parent == father)
                t->parent = t->real_parent;
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, SIGINFO_NONE, t);
        }
        reparent_leader(father, p, &dead_children);
    }
    write_unlock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&father->children));
    list_for_each_entry_safe(p, n, &dead_children, sibling) {
        list_del_init(&p->sibling);
        release_task(p);
    }
    write_lock_irq(&tasklist_lock);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
    write_lock_irq(&tasklist_lock);
    if (unlikely(!list_empty(&tsk->ptraced)))
        exit_ptrace(tsk);
    forget_original_parent(tsk);

    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        // The tracer hears first; it is told with SIGCHLD unless it is
        // also the real parent of a group leader.
        int sig = (thread_group_leader(tsk) && same_thread_group(tsk->real_parent, tsk->parent))
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }

    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    // An exec waits for the old leader to be gone.
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exit_task);
    write_unlock_irq(&tasklist_lock);

    if (autoreap)
        release_task(tsk);
}

} // namespace

#ifdef CONFIG_KTEST
void (*mm_release_vfork_hook)(struct task_struct *tsk, struct completion *vfork);
#endif

// What a task does when it lets go of its memory (exit, exec): a kernel
// thread has none, so only the vfork parent (or kthread_stop) is told.
extern "C" void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
    // Locks the task still holds are released as owner-died before the
    // memory that names them goes.
    if (unlikely(tsk->robust_list)) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    if (unlikely(!list_empty(&tsk->pi_state_list)))
        exit_pi_state_list(tsk);
    // The spare PI state is refilled on demand by the next lock.
    if (unlikely(tsk->pi_state_cache)) {
        kfree(tsk->pi_state_cache);
        tsk->pi_state_cache = nullptr;
    }
    if (tsk->clear_child_tid) {
        // The joiner waits on this word.  Nobody can see it when the whole
        // group was killed or this was the memory's last user.
        if (mm && !(tsk->flags & PF_SIGNALED) && atomic_read(&mm->mm_users) > 1) {
            put_user(0, tsk->clear_child_tid);
            do_futex((u32 __user *)tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (tsk->vfork_done) {
        // The completion lives on the parent's stack.  A killed parent
        // clears vfork_done under alloc_lock before it leaves do_fork, so
        // the completion must be done with before that lock is let go.
        spin_lock(&tsk->alloc_lock);
        struct completion *vfork = tsk->vfork_done;
        tsk->vfork_done = nullptr;
        if (vfork) {
#ifdef CONFIG_KTEST
            if (mm_release_vfork_hook)
                mm_release_vfork_hook(tsk, vfork);
#endif
            complete(vfork);
        }
        spin_unlock(&tsk->alloc_lock);
    }
}

namespace {

void exit_mm(struct task_struct *tsk)
{
    struct mm_struct *mm = tsk->mm;
    mm_release(tsk, mm);
    if (!mm)
        return;
    sync_mm_rss(mm);
    // A dump of this space waits for every user to park here, its
    // registers saved, before it reads them.
    down_read(&mm->mmap_sem);
    struct core_state *core_state = mm->core_state;
    if (core_state) {
        up_read(&mm->mmap_sem);
        coredump_check_in(core_state);
        down_read(&mm->mmap_sem);
    }
    // The CPU keeps the page directory loaded until the next switch: that
    // borrow holds the record (dropped by the scheduler after the switch).
    atomic_inc(&mm->mm_count);
    BUG_ON(mm != tsk->active_mm);
    task_lock(tsk);
    tsk->mm = nullptr;
    up_read(&mm->mmap_sem);
    enter_lazy_tlb(mm, current);
    task_unlock(tsk);
    mm_update_next_owner(mm);
    mmput(mm);
    // An OOM victim has given its memory back: the rest of its exit needs
    // no reserves, and while it kept the flag every later OOM scan would
    // stop at it, however long closing its files takes.
    exit_oom_victim(tsk);
}

// tasklist_lock held.
int will_become_orphaned(struct pid *pgrp, struct task_struct *ignored_task)
{
    struct task_struct *p;
    for_each_pgrp_task(p, pgrp) {
        if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
            return 0;
    }
    return 1;
}

} // namespace

extern "C" {

// Wakes the waiters for children of `parent`'s group; the child is the key,
// so a waiter asking for another child sleeps on.
void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
    return pgrp ? will_become_orphaned(pgrp, ignored_task) : 1;
}

int is_current_pgrp_orphaned(void)
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

struct pid *session_of_pgrp(struct pid *pgrp)
{
    struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    return p ? task_session(p) : nullptr;
}

// A group whose last link to a parent outside it in its session goes
// becomes orphaned; if some member is stopped, nobody would ever continue
// it, so the group is hung up and continued.  parent NULL: tsk itself is
// leaving (its own parent's view counts, tsk does not).
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
    struct pid *pgrp = task_pgrp(tsk);
    struct task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;

    if (pgrp && task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SIGINFO_KERNEL, pgrp);
        __kill_pgrp_info(SIGCONT, SIGINFO_KERNEL, pgrp);
    }
}

void release_task(struct task_struct *p)
{
    for (;;) {
        rcu_read_lock();
        atomic_dec(&__task_cred(p)->user->processes);
        rcu_read_unlock();
        proc_flush_task(p);

        write_lock_irq(&tasklist_lock);
        BUG_ON(!list_empty(&p->ptraced));
        // A tracee collected by its tracer leaves the tracer's list.
        if (unlikely(p->ptrace))
            __ptrace_unlink(p);
        __exit_signal(p);

        // The last thread gone: the zombie leader can be reported now.
        struct task_struct *leader = p->group_leader;
        bool again = false;
        if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
            if (do_notify_parent(leader, leader->exit_signal)) {
                leader->exit_state = EXIT_DEAD;
                again = true;
            }
        }
        write_unlock_irq(&tasklist_lock);
        release_thread(p);
        put_task_struct_rcu(p);
        if (!again)
            break;
        p = leader;
    }
}

__noreturn void do_exit(long code)
{
    struct task_struct *tsk = current;

    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");

    set_fs(USER_DS);
    // The tracer sees the task before anything of it is torn down.
    ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

    if (unlikely(tsk->flags & PF_EXITING)) {
        pr_alert("Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }

    profile_task_exit(tsk);
    exit_signals(tsk); // sets PF_EXITING
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    raw_spin_lock_irq(&tsk->pi_lock);
    raw_spin_unlock_irq(&tsk->pi_lock);

    if (task_thread_info(tsk)->oflux_flags & (1u << TIP_NOTIFY))
        __oflux_notify_kevent(OFLUX_KEVT_EXIT, tsk);

    // Held locks or preemption left disabled by the dying code.  The count
    // goes with the task: the final switch of an exiting task accepts it,
    // and the next task runs with its own.
    if (unlikely((unsigned int)preempt_count() & ~PREEMPT_ACTIVE))
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());

    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    // The last thread stops the real-time interval timer and deletes the
    // POSIX timers: their callbacks signal through this signal_struct.
    if (group_dead) {
        hrtimer_cancel(&tsk->signal->real_timer);
        exit_itimers(tsk->signal);
    }
    // A call that ends with its task is written while the task still
    // has its memory (the process title and the exec'd file).
    audit_free(tsk);
    tsk->exit_code = (int)code;
    // The group's collected terminal input leaves while it can be named.
    if (group_dead)
        tty_audit_exit();

    acct_update_integrals(tsk);

    // Process accounting: every thread adds its share while it still
    // has its address space; the last one writes the records after.
    acct_collect(code, group_dead);

    // With the exit code stored and the address space still there.
    taskstats_exit(tsk, group_dead);

    exit_mm(tsk);
    if (group_dead)
        acct_process();
    exit_sem(tsk);
    // After the mappings went: the segments it made and left unattached
    // lose their creator.
    exit_shm(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    // A session leader's death hangs up its controlling terminal.
    if (group_dead)
        disassociate_ctty(1);
    exit_task_namespaces(tsk);
    // The files' last releases queued above run here, before the task
    // can no longer take work.
    exit_task_work(tsk);
    exit_thread();
    // The pin its execution domain's module held for it.
    module_put(task_thread_info(tsk)->exec_domain->module);
    // Inherited performance events fold into the events they came from
    // before the parent can reap the task and read them.
    perf_event_exit_task(tsk);
    // Control groups: off its css_set, which may end and empty a cgroup.
    cgroup_exit(tsk);

    exit_notify(tsk, group_dead);
    proc_exit_connector(tsk);
    // A task that dies listed as a preempted RCU reader leaves that list.
    exit_rcu();
    // Schedulers learn that this task will issue no more I/O.
    if (tsk->io_context)
        exit_io_context(tsk);

    tsk->flags |= PF_EXITPIDONE;
    preempt_disable();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    raw_spin_lock_irq(&tsk->pi_lock);
    raw_spin_unlock_irq(&tsk->pi_lock);
    tsk->flags |= PF_NOFREEZE;
    tsk->state = TASK_DEAD;
    schedule();
    BUG();
    for (;;)
        cpu_relax();
}

__noreturn void complete_and_exit(struct completion *comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}

// The whole group ends with this code (the first group exit's code wins).
__noreturn void do_group_exit(int exit_code)
{
    BUG_ON(exit_code & 0x80); // a core dump is a group exit already under way
    struct signal_struct *sig = current->signal;
    if (signal_group_exit(sig)) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(current)) {
        struct sighand_struct *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (signal_group_exit(sig)) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

} // extern "C"
