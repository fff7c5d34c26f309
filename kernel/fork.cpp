// Task creation: copy_process builds a child as a copy of the caller,
// sharing or duplicating each resource as the clone flags ask, gives it a
// PID and links it into the process tree; do_fork wakes it.  The task
// record's life (its cache, reference count and final free) is here too.
//
// Every failure of copy_process undoes exactly the steps made so far, in
// reverse order.  The final test for a pending signal and the linking run
// under the task-list lock and the caller's siglock together, so a fork
// never escapes a signal sent to the caller's whole group.
#include <tovix/cgroup.h>
#include <tovix/delayacct.h>
#include <tovix/auditsc.h>
#include <tovix/hugetlb.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cn_proc.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/freezer.h>
#include <tovix/fs_struct.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/ksm.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/mmu_notifier.h>
#include <tovix/nsproxy.h>
#include <tovix/oflux.h>
#include <tovix/perf_event.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/random.h>
#include <tovix/rmap.h>
#include <tovix/rtmutex.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/sem.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/task_args.h>
#include <tovix/taskstats_kern.h>
#include <tovix/timekeeping.h>
#include <tovix/tsacct_kern.h>
#include <tovix/uaccess.h>
#include <tovix/vmstat.h>
#include <tovix/aio.h>
#include <tovix/fs.h>
#include <tovix/iocontext.h>
#include <tovix/mutex.h>
#include <tovix/tty.h>
#include <tovix/signalfd.h>
#include <tovix/module.h>
#include <tovix/personality.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/profile.h>
#include <uapi/tovix/sched.h>

extern "C" {
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void arch_task_cache_init(void);
void arch_release_task_struct(struct task_struct *tsk);
int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p);
void release_thread(struct task_struct *dead_task);

// Guards the task list and the parent/child links.
DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
// Whether a task without sys_admin may create a user namespace.
int unprivileged_userns_clone;
// Thread-group leaders created on each CPU.
DEFINE_PER_CPU(unsigned long, process_counts);

struct kmem_cache *vm_area_cachep;
// Guards the list of spaces that may hold swap entries (init_mm.mmlist).
DEFINE_SPINLOCK(mmlist_lock);
// The dump filter of a space made for a task that has none.
unsigned long default_dump_filter = 0xCC;
#ifdef CONFIG_KTEST
// Test hook: the copy of the area with this index (from 0) finds no
// memory, as an allocation failure in the middle of a duplicate would.
int dup_mmap_fail_at = -1;
#endif
}

namespace {

// Written just above thread_info: a stack that grew into it overwrote this.
constexpr unsigned long kStackEndMagic = 0x57ac6e9d;
constexpr unsigned int kThreadSizeOrder = 1;

struct kmem_cache *task_struct_cachep;

void account_kernel_stack(struct thread_info *ti, int account)
{
    mod_zone_page_state(page_zone(virt_to_page(ti)), NR_KERNEL_STACK, account);
}

void free_task(struct task_struct *tsk)
{
    put_seccomp_filter(tsk);
    delayacct_tsk_free(tsk);
    account_kernel_stack(task_thread_info(tsk), -1);
    arch_release_task_struct(tsk);
    free_pages((unsigned long)tsk->stack, kThreadSizeOrder);
    kmem_cache_free(task_struct_cachep, tsk);
}

struct task_struct *dup_task_struct(struct task_struct *orig)
{
    auto *tsk = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL_CTX));
    if (!tsk)
        return nullptr;
    auto *ti = reinterpret_cast<thread_info *>(__get_free_pages(GFP_KERNEL_CTX, kThreadSizeOrder));
    if (!ti) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    if (arch_dup_task_struct(tsk, orig)) {
        free_pages((unsigned long)ti, kThreadSizeOrder);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }

    // The child shares the parent's seccomp filters.
    get_seccomp_filter(tsk);
    tsk->stack = ti;
    *ti = *task_thread_info(orig);
    ti->task = tsk;
    // The co-kernel's view of a task starts empty: nothing it attached to
    // the parent belongs to the child.
    ti->oflux_flags = 0;
    memset(&ti->oflux_data, 0, sizeof(ti->oflux_data));
    clear_tsk_thread_flag(tsk, TIF_USER_RETURN_NOTIFY);
    clear_tsk_thread_flag(tsk, TIF_NEED_RESCHED);
    // An OOM victim's child was not chosen: it gets no reserves.
    clear_tsk_thread_flag(tsk, TIF_MEMDIE);
    *reinterpret_cast<unsigned long *>(ti + 1) = kStackEndMagic;
    // A new task starts with the first dirtying allowance.
    tsk->nr_dirtied = 0;
    tsk->nr_dirtied_pause = 32;
    tsk->dirty_paused_when = 0;

    tsk->stack_canary = get_random_int();
    atomic_set(&tsk->usage, 2); // the creator's and the scheduler's
    account_kernel_stack(ti, 1);
    return tsk;
}

void sighand_ctor(void *data)
{
    auto *sighand = static_cast<sighand_struct *>(data);
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sighand->count);
        return 0;
    }
    auto *sig = static_cast<sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL_CTX));
    rcu_assign_pointer(tsk->sighand, sig);
    if (!sig)
        return -ENOMEM;
    atomic_set(&sig->count, 1);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    return 0;
}

void free_signal_struct(struct signal_struct *sig)
{
    sched_autogroup_exit(sig);
    taskstats_tgid_free(sig);
    kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(struct signal_struct *sig)
{
    if (atomic_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    auto *sig = static_cast<signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL_CTX));
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    sig->nr_threads = 1;
    sched_autogroup_fork(sig);
    atomic_set(&sig->live, 1);
    atomic_set(&sig->sigcnt, 1);
    // The child's node joins the list when it is linked into the tree; the
    // list starts with it alone, as a one-thread group has it.
    sig->thread_head.next = sig->thread_head.prev = &tsk->thread_node;
    tsk->thread_node.next = tsk->thread_node.prev = &sig->thread_head;
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    sigemptyset(&sig->shared_pending.signal);
    INIT_LIST_HEAD(&sig->posix_timers);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.function = it_real_fn;

    task_struct *leader = current->group_leader;
    spin_lock(&leader->alloc_lock);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    spin_unlock(&leader->alloc_lock);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    // A finite CPU limit needs the process totals and the tick's check
    // from the start.
    raw_spin_lock_init(&sig->cputimer.lock);
    unsigned long cpu_limit = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
    if (cpu_limit != RLIM_INFINITY) {
        sig->cputime_expires.stime = (u32)(cpu_limit * HZ);
        sig->cputimer.running = 1;
    }
    for (auto &head : sig->cpu_timers)
        INIT_LIST_HEAD(&head);

    init_rwsem(&sig->group_rwsem);
    sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    mutex_init(&sig->cred_guard_mutex);
    // Terminal auditing's switches are inherited; the buffer is not.
    tty_audit_fork(sig);
    return 0;
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
    struct files_struct *oldf = current->files;
    // A task that let go of its table (exiting) hands none on.
    if (!oldf)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        return 0;
    }
    int error;
    struct files_struct *newf = dup_fd(oldf, &error);
    if (!newf)
        return error;
    tsk->files = newf;
    return 0;
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = tsk->active_mm = nullptr;
    struct mm_struct *oldmm = current->mm;
    // A kernel thread's child has no memory of its own either.
    if (!oldmm)
        return 0;
    // The parent's cached areas are not the child's to trust.
    memset(tsk->vmacache, 0, sizeof(tsk->vmacache));
    if (clone_flags & CLONE_VM) {
        atomic_inc(&oldmm->mm_users);
        tsk->mm = tsk->active_mm = oldmm;
        return 0;
    }
    struct mm_struct *mm = dup_mm(tsk);
    if (!mm)
        return -ENOMEM;
    tsk->mm = tsk->active_mm = mm;
    return 0;
}

struct task_struct *fork_error(long err) { return static_cast<task_struct *>(ERR_PTR(err)); }

struct clone_caller caller_of(struct task_struct *me, unsigned long clone_flags)
{
    struct clone_caller c = {};
    c.unkillable_init = (me->signal->flags & SIGNAL_UNKILLABLE) != 0;
    // Asked only for a new user namespace: a capability that is used
    // marks the task as having used privilege (its accounting record's
    // flag), which a plain fork must not.
    c.may_new_userns = unprivileged_userns_clone || ((clone_flags & CLONE_NEWUSER) && capable(CAP_SYS_ADMIN));
    c.pid_ns_for_children_differs = task_active_pid_ns(me) != me->nsproxy->pid_ns_for_children;
    return c;
}

void undo_resources(unsigned long clone_flags, struct task_struct *p, int done)
{
    // `done` counts the resource copies that succeeded, in their order:
    // files, fs, sighand, signal, mm, namespaces, I/O context.
    if (done > 6)
        exit_io_context(p);
    if (done > 5)
        exit_task_namespaces(p);
    if (done > 4 && p->mm)
        mmput(p->mm);
    if (done > 3 && !(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
    if (done > 2 && p->sighand && atomic_dec_and_test(&p->sighand->count))
        kmem_cache_free(sighand_cachep, p->sighand);
    if (done > 1)
        exit_fs(p);
    if (done > 0)
        exit_files(p);
    exit_sem(p);
}

struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                 unsigned long stack_size, int *child_tidptr, struct pid *pid, int trace,
                                 bool idle)
{
    int retval;
    if (!idle) {
        struct clone_caller c = caller_of(current, clone_flags);
        retval = clone_flags_check(clone_flags, &c);
        if (retval)
            return fork_error(retval);
    }
    retval = security_task_create(clone_flags);
    if (retval)
        return fork_error(retval);

    struct task_struct *p = dup_task_struct(current);
    if (!p)
        return fork_error(-ENOMEM);
    p->audit_context = nullptr;

    rt_mutex_init_task(p);
    // The copy starts outside any RCU read-side section.
    p->rcu_read_lock_nesting = 0;
    p->rcu_read_unlock_special = 0;
    p->rcu_blocked_node = nullptr;
    INIT_LIST_HEAD(&p->rcu_node_entry);
    p->ioac = {};
    // Delay accounting and the memory integrals start afresh; from here
    // on free_task lets go of the record.
    delayacct_tsk_init(p);
    acct_clear_integrals(p);

    struct user_struct *user = p->real_cred->user;
    if ((unsigned long)atomic_read(&user->processes) >= task_rlimit(p, RLIMIT_NPROC) &&
        user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
        free_task(p);
        return fork_error(-EAGAIN);
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    retval = copy_creds(p, clone_flags);
    if (retval < 0) {
        free_task(p);
        return fork_error(retval);
    }

    // The limit holds for every caller, privileged or not.
    retval = -EAGAIN;
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    spin_lock_init(&p->alloc_lock);
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->vfork_done = nullptr;
    INIT_LIST_HEAD(&p->pending.list);
    sigemptyset(&p->pending.signal);
    p->utime = p->stime = p->gtime = 0;
    p->utimescaled = p->stimescaled = 0;
    p->prev_cputime = {};
    p->cputime_expires = {};
    for (auto &head : p->cpu_timers)
        INIT_LIST_HEAD(&head);
    // The parent's unfolded resident-page deltas are its own space's.
    memset(&p->rss_stat, 0, sizeof(p->rss_stat));
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->start_time = (u64)ktime_to_ns(ktime_get());
    p->real_start_time = (u64)ktime_to_ns(ktime_get_boottime());

    // Control groups: the child shares the init set, unlinked, until
    // cgroup_post_fork links it to its parent's.
    cgroup_fork(p);
    // Cpusets: the parent's node mask is the child's; its spreading starts over.
    p->cpuset_mem_spread_rotor = NUMA_NO_NODE;
    p->cpuset_slab_spread_rotor = NUMA_NO_NODE;
    seqcount_init(&p->mems_allowed_seq);

    if (clone_flags & CLONE_THREAD)
        down_read(&current->signal->group_rwsem);

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_threadgroup;
    // Inheritable performance events are copied into the child; a child
    // that cannot have them all is not made.
    retval = perf_event_init_task(p);
    if (retval)
        goto bad_fork_cleanup_threadgroup;
    // The parent's audit context is its own: the child gets one of its
    // own or none, and a fork that cannot have one fails.
    retval = audit_alloc(p);
    if (retval)
        goto bad_fork_cleanup_perf;

    // Nothing to unwind when it fails; undo_resources leaves the list on
    // any later failure.
    retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_audit;

    {
        int done = 0;
        if ((retval = copy_files(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_fs(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_sighand(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_signal(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_mm(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_namespaces(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_io(clone_flags, p)))
            goto bad_fork_cleanup_resources;
        done++;
        if ((retval = copy_thread(clone_flags, stack_start, stack_size, p)))
            goto bad_fork_cleanup_resources;

        if (pid != &init_struct_pid) {
            retval = -ENOMEM;
            pid = alloc_pid(p->nsproxy->pid_ns_for_children);
            if (!pid)
                goto bad_fork_cleanup_thread;
        }

        p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
        p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
        // A new thread registers its own robust list.
        p->robust_list = nullptr;
        p->plug = nullptr;
        p->bio_list = nullptr;

        // A thread sharing the caller's memory must not run on its
        // signal stack.
        if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM)
            p->sas_ss_sp = p->sas_ss_size = 0;
        clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
        clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

        p->pid = pid_nr(pid);
        if (clone_flags & CLONE_THREAD) {
            p->exit_signal = -1;
            p->group_leader = current->group_leader;
            p->tgid = current->tgid;
        } else {
            p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                          : (int)(clone_flags & CSIGNAL);
            p->group_leader = p;
            p->tgid = p->pid;
        }
        p->pdeath_signal = 0;
        INIT_LIST_HEAD(&p->thread_group);
        p->task_works = nullptr;

        write_lock_irq(&tasklist_lock);
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
            p->real_parent = current->real_parent;
            p->parent_exec_id = current->parent_exec_id;
        } else {
            p->real_parent = current;
            p->parent_exec_id = current->self_exec_id;
        }

        spin_lock(&current->sighand->siglock);
        recalc_sigpending();
        if (signal_pending(current)) {
            spin_unlock(&current->sighand->siglock);
            write_unlock_irq(&tasklist_lock);
            retval = -ERESTARTNOINTR;
            goto bad_fork_free_pid;
        }

        if (p->pid) {
            INIT_LIST_HEAD(&p->ptrace_entry);
            INIT_LIST_HEAD(&p->ptraced);
            p->jobctl = 0;
            p->ptrace = 0;
            p->parent = p->real_parent;
            // A traced parent's child starts traced by the same tracer
            // when the caller or the tracer's options ask for it, and
            // stops before its first instruction.
            if (unlikely(trace || (clone_flags & CLONE_PTRACE)) && current->ptrace) {
                p->ptrace = current->ptrace;
                __ptrace_link(p, current->parent);
                if (p->ptrace & PTF_SEIZED)
                    task_set_jobctl_pending(p, JOBCTL_TRAP_STOP);
                else
                    sigaddset(&p->pending.signal, SIGSTOP);
                set_tsk_thread_flag(p, TIF_SIGPENDING);
            }

            p->pids[PIDTYPE_PID].pid = pid;
            if (thread_group_leader(p)) {
                p->pids[PIDTYPE_PGID].pid = current->group_leader->pids[PIDTYPE_PGID].pid;
                p->pids[PIDTYPE_SID].pid = current->group_leader->pids[PIDTYPE_SID].pid;
                struct pid_namespace *ns = ns_of_pid(pid);
                if (pid->numbers[pid->level].nr == 1) {
                    ns->child_reaper = p;
                    p->signal->flags |= SIGNAL_UNKILLABLE;
                }
                p->signal->leader_pid = pid;
                p->signal->tty = tty_kref_get(current->signal->tty);
                list_add_tail(&p->sibling, &p->real_parent->children);
                list_add_tail_rcu(&p->tasks, &init_task.tasks);
                attach_pid(p, PIDTYPE_PGID);
                attach_pid(p, PIDTYPE_SID);
                (*this_cpu_ptr(&process_counts))++;
            } else {
                current->signal->nr_threads++;
                atomic_inc(&current->signal->live);
                atomic_inc(&current->signal->sigcnt);
                list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
                list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
            }
            attach_pid(p, PIDTYPE_PID);
            nr_threads++;
        }
        total_forks++;
        spin_unlock(&current->sighand->siglock);
        write_unlock_irq(&tasklist_lock);

        proc_fork_connector(p);
        perf_event_fork(p);
        // On the task list now: a first mount's walk or this links it.
        cgroup_post_fork(p);

        if (clone_flags & CLONE_THREAD)
            up_read(&current->signal->group_rwsem);
        memset(&task_thread_info(p)->oflux_data, 0, sizeof(task_thread_info(p)->oflux_data));
        // The child runs in its parent's execution domain: one more pin on
        // the domain's module, dropped when the child leaves it or exits.
        __module_get(task_thread_info(p)->exec_domain->module);
        return p;

    bad_fork_free_pid:
        if (pid != &init_struct_pid)
            free_pid(pid);
    bad_fork_cleanup_thread:
        // Ports the creator had are the only thing copy_thread allocates.
        kfree(p->thread.io_bitmap_ptr);
    bad_fork_cleanup_resources:
        undo_resources(clone_flags, p, done);
    }
bad_fork_cleanup_audit:
    audit_free(p);
bad_fork_cleanup_perf:
    perf_event_free_task(p);
bad_fork_cleanup_threadgroup:
    if (clone_flags & CLONE_THREAD)
        up_read(&current->signal->group_rwsem);
bad_fork_cleanup_count:
    atomic_dec(&p->cred->user->processes);
    exit_creds(p);
    free_task(p);
    return fork_error(retval);
}

} // namespace

// ---- Address spaces of tasks
//
// mm_users counts the tasks (and temporary users such as get_task_mm's
// callers) of a space; all of them together hold one mm_count, the
// reference to the record itself, which lazy-TLB borrowers also take.
// The last mmput tears the mappings down; the last mmdrop frees the page
// directory and the record.

namespace {

struct kmem_cache *mm_cachep;

struct mm_struct *allocate_mm(void) { return static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL_CTX)); }
void free_mm(struct mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

// The child's copy of every area the parent does not mark do-not-copy,
// with its page tables copied (copy-on-write for private pages).  Both
// mmap_sems are held for writing, the parent's first.
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
    down_write(&oldmm->mmap_sem);
    down_write(&mm->mmap_sem);

    mm->locked_vm = 0;
    mm->mmap = nullptr;
    mm->vmacache_seqnum = 0;
    mm->map_count = 0;
    cpumask_clear(mm_cpumask(mm));
    mm->mm_rb = RB_ROOT;
    struct rb_node **rb_link = &mm->mm_rb.rb_node;
    struct rb_node *rb_parent = nullptr;
    struct vm_area_struct **pprev = &mm->mmap;
    struct vm_area_struct *prev = nullptr;
    // A mergeable parent's child is scanned too.
    int retval = ksm_fork(mm, oldmm);
    int index = 0;
    for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt && !retval; mpnt = mpnt->vm_next, index++) {
        if (mpnt->vm_flags & VMA_NO_FORK) {
            vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
            continue;
        }
        unsigned long charge = 0;
        if (mpnt->vm_flags & VMA_CHARGED) {
            unsigned long len = vma_pages(mpnt);
            if (security_vm_enough_memory_mm(oldmm, (long)len)) {
                retval = -ENOMEM;
                break;
            }
            charge = len;
        }
        struct vm_area_struct *tmp = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL_CTX));
#ifdef CONFIG_KTEST
        if (tmp && index == dup_mmap_fail_at) {
            kmem_cache_free(vm_area_cachep, tmp);
            tmp = nullptr;
        }
#endif
        if (!tmp) {
            vm_unacct_memory((long)charge);
            retval = -ENOMEM;
            break;
        }
        *tmp = *mpnt;
        INIT_LIST_HEAD(&tmp->anon_vma_chain);
        tmp->vm_mm = mm;
        if (anon_vma_fork(tmp, mpnt)) {
            kmem_cache_free(vm_area_cachep, tmp);
            vm_unacct_memory((long)charge);
            retval = -ENOMEM;
            break;
        }
        // Locks are not inherited: the child's pages are not locked.
        tmp->vm_flags &= ~VMA_LOCKED;
        tmp->vm_next = tmp->vm_prev = nullptr;
        if (struct file *file = tmp->vm_file) {
            struct inode *inode = file_inode(file);
            struct address_space *mapping = file->f_mapping;
            vma_get_file(tmp);
            if (tmp->vm_flags & VMA_DENY_WRITE)
                atomic_dec(&inode->i_writecount);
            mutex_lock(&mapping->i_mmap_mutex);
            if (tmp->vm_flags & VMA_SHARED)
                atomic_inc(&mapping->i_mmap_writable);
            if (tmp->vm_flags & VMA_NONLINEAR)
                list_add_tail(&tmp->shared.nonlinear, &mapping->i_mmap_nonlinear);
            else
                vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            mutex_unlock(&mapping->i_mmap_mutex);
        }
        // The child's private huge-page area owns no reservation.
        if (is_vm_hugetlb_page(tmp))
            reset_vma_resv_huge_pages(tmp);

        *pprev = tmp;
        pprev = &tmp->vm_next;
        tmp->vm_prev = prev;
        prev = tmp;
        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->vm_rb.rb_right;
        rb_parent = &tmp->vm_rb;
        mm->map_count++;

        retval = copy_page_range(mm, oldmm, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            break;
    }
    up_write(&mm->mmap_sem);
    // The parent's private pages just became write-protected.
    flush_tlb_mm_range(oldmm, 0, TLB_FLUSH_ALL, 0);
    up_write(&oldmm->mmap_sem);
    return retval;
}

void dup_mm_exe_file(struct mm_struct *oldmm, struct mm_struct *newmm)
{
    newmm->exe_file = get_mm_exe_file(oldmm);
}

// The thread of g that decides whether g uses mm: its first one with
// memory.
struct task_struct *first_user_thread(struct task_struct *g, struct mm_struct *mm)
{
    struct task_struct *c;
    for_each_thread(g->signal, c) {
        if (c->mm)
            return c->mm == mm ? c : nullptr;
    }
    return nullptr;
}

// tasklist_lock held for reading.
struct task_struct *find_next_owner(struct mm_struct *mm)
{
    struct task_struct *c;
    list_for_each_entry(c, &current->children, sibling) {
        if (c->mm == mm)
            return c;
    }
    list_for_each_entry(c, &current->real_parent->children, sibling) {
        if (c->mm == mm)
            return c;
    }
    struct task_struct *g;
    for_each_process(g) {
        if (g->flags & PF_KTHREAD)
            continue;
        if (struct task_struct *t = first_user_thread(g, mm))
            return t;
    }
    return nullptr;
}

} // namespace

extern "C" {

struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    INIT_LIST_HEAD(&mm->mmlist);
    atomic_long_set(&mm->nr_ptes, 0);
    memset(&mm->rss_stat, 0, sizeof(mm->rss_stat));
    spin_lock_init(&mm->page_table_lock);
    mm->owner = p;
    // A copy of a live space inherits its CPU mask; the new one is loaded
    // nowhere yet, and a flush of it must not reach the parent's CPUs.
    cpumask_clear(mm_cpumask(mm));
    mm->tlb_flush_pending = false;
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    if (current->mm) {
        mm->flags = current->mm->flags & 0x1FF;
        mm->def_flags = current->mm->def_flags & VMA_NOHUGE_ADVISED;
    } else {
        mm->flags = default_dump_filter;
        mm->def_flags = 0;
    }
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        free_mm(mm);
        return nullptr;
    }
    mm->mmu_notifier_mm = nullptr;
    mm->core_state = nullptr;
    return mm;
}

struct mm_struct *mm_alloc(void)
{
    struct mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    return mm_init(mm, current);
}

struct mm_struct *dup_mm(struct task_struct *tsk)
{
    struct mm_struct *oldmm = current->mm;
    if (!oldmm)
        return nullptr;
    struct mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk))
        return nullptr;
    if (init_new_context(tsk, mm)) {
        pgd_free(mm, mm->pgd);
        free_mm(mm);
        return nullptr;
    }
    dup_mm_exe_file(oldmm, mm);
    if (dup_mmap(mm, oldmm)) {
        // Whatever was copied goes the ordinary way, clean-up event and all.
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    // Program formats are built in: no module to pin.
    return mm;
}

// The init_mm record is static and never comes here.
void __mmdrop(struct mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    pgd_free(mm, mm->pgd);
    destroy_context(mm);
    mmu_notifier_mm_destroy(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_long_read(&mm->rss_stat.count[i]);
        if (unlikely(x))
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
    }
    free_mm(mm);
}

void mmput(struct mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    exit_aio(mm);
    ksm_exit(mm);
    (void)__oflux_notify_kevent(OFLUX_KEVT_CLEANUP, mm);
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        list_del(&mm->mmlist);
        spin_unlock(&mmlist_lock);
    }
    mmdrop(mm);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    struct mm_struct *mm;
    task_lock(task);
    mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            atomic_inc(&mm->mm_users);
    }
    task_unlock(task);
    return mm;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return static_cast<mm_struct *>(ERR_PTR(err));
    struct mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = static_cast<mm_struct *>(ERR_PTR(-EACCES));
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    return mm;
}

void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    if (new_exe_file)
        get_file(new_exe_file);
    if (mm->exe_file)
        fput(mm->exe_file);
    mm->exe_file = new_exe_file;
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
    down_read(&mm->mmap_sem);
    struct file *exe_file = mm->exe_file;
    if (exe_file)
        get_file(exe_file);
    up_read(&mm->mmap_sem);
    return exe_file;
}

void mm_update_next_owner(struct mm_struct *mm)
{
    struct task_struct *p = current;
retry:
    if (mm->owner != p)
        return;
    if (atomic_read(&mm->mm_users) <= 1) {
        mm->owner = nullptr;
        return;
    }
    read_lock(&tasklist_lock);
    struct task_struct *c = find_next_owner(mm);
    if (!c) {
        read_unlock(&tasklist_lock);
        mm->owner = nullptr;
        return;
    }
    get_task_struct(c);
    task_lock(c);
    read_unlock(&tasklist_lock);
    if (c->mm != mm) {
        task_unlock(c);
        put_task_struct(c);
        goto retry;
    }
    mm->owner = c;
    task_unlock(c);
    put_task_struct(c);
}

} // extern "C"

extern "C" {

void __put_task_struct(struct task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);

    security_task_free(tsk);
    exit_creds(tsk);
    put_signal_struct(tsk->signal);
    if (!profile_handoff_task(tsk))
        free_task(tsk);
}

// After a grace period nobody walking the lists under RCU can still see
// the task: the list's reference goes.
static void delayed_put_task_struct(struct callback_head *rhp)
{
    struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
    perf_event_delayed_put(tsk);
    put_task_struct(tsk);
}

void put_task_struct_rcu(struct task_struct *tsk) { call_rcu(&tsk->rcu, delayed_put_task_struct); }

void __cleanup_sighand(struct sighand_struct *sighand)
{
    if (atomic_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

void fork_init(unsigned long mempages)
{
    task_struct_cachep =
        kmem_cache_create("task_struct", sizeof(struct task_struct), 16, SLAB_PANIC_ON_FAILURE, nullptr);
    arch_task_cache_init();
    // At most an eighth of memory in kernel stacks.
    max_threads = (int)(mempages / (8 * THREAD_SIZE / PAGE_SIZE));
    if (max_threads < 20)
        max_threads = 20;
    init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
    init_task.signal->rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

void proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       SLAB_PANIC_ON_FAILURE | SLAB_RCU_FREE_PAGES, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    vm_area_cachep =
        kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    files_cachep =
        kmem_cache_create("files_cache", sizeof(struct files_struct), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    nsproxy_cache_init();
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
             int *child_tidptr)
{
    // The event a traced caller reports, when its tracer asked for it.
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & CSIGNAL) != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (likely(!ptrace_event_enabled(current, trace)))
            trace = 0;
    } else {
        clone_flags &= ~(unsigned long)CLONE_PTRACE;
    }
    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace, false);
    if (IS_ERR(p))
        return PTR_ERR(p);

    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (clone_flags & CLONE_PARENT_SETTID)
        (void)put_user((int)nr, parent_tidptr);

    struct completion vfork;
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }

    wake_up_new_task(p);

    if (unlikely(trace))
        ptrace_event(trace, (unsigned long)nr);

    if (clone_flags & CLONE_VFORK) {
        // A wait the freezer may leave alone: the parent freezes as soon
        // as it ends, if asked meanwhile.
        freezer_do_not_count();
        int killed = wait_for_completion_killable(&vfork);
        freezer_count();
        if (!killed) {
            if (unlikely(ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE)))
                ptrace_event(PTRACE_EVENT_VFORK_DONE, (unsigned long)nr);
        } else {
            // Killed first: the child must not complete a record that is
            // about to leave this stack.
            spin_lock(&p->alloc_lock);
            p->vfork_done = nullptr;
            spin_unlock(&p->alloc_lock);
        }
        put_task_struct(p);
    }
    put_pid(pid);
    return nr;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return (int)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
                        nullptr);
}

struct task_struct *fork_idle(int cpu)
{
    struct task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0, true);
    if (!IS_ERR(task)) {
        for (int type = 0; type < PIDTYPE_MAX; type++) {
            INIT_HLIST_NODE(&task->pids[type].node);
            task->pids[type].pid = &init_struct_pid;
        }
        init_idle(task, cpu);
    }
    return task;
}

int nr_processes(void)
{
    unsigned long total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return (int)total;
}

long sys_fork(void) { return do_fork(SIGCHLD, 0, 0, nullptr, nullptr); }

long sys_vfork(void) { return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, 0, 0, nullptr, nullptr); }

// The TLS argument reaches copy_thread through the saved registers.
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, int, int *child_tidptr)
{
    return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

long sys_set_tid_address(int *tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

} // extern "C"
