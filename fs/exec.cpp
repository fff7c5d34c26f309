// Program execution: the exec calls, the list of program formats, and the
// helpers a format's loader calls to replace the caller's image.
//
// An exec builds the new address space beside the old one: a one-page
// stack at the top of user space receives the file name, the environment
// and the arguments, page by page through get_user_pages.  The formats are
// then asked in turn; the one that accepts the file calls flush_old_exec,
// after which the old image, the other threads and a shared handler table
// are gone and the loader's failures kill the task.  cred_guard_mutex is
// held from prepare_bprm_creds until the new credentials are installed or
// the exec fails, so that no tracer attaches in the middle.
#include <tovix/auditsc.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/cn_proc.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/highmem.h>
#include <tovix/kmod.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pid.h>
#include <tovix/posix-timers.h>
#include <tovix/ptrace.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/tlb.h>
#include <tovix/tsacct_kern.h>
#include <tovix/uaccess.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/perf_event.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/resource.h>

#include "file_events.h"

extern "C" {
int suid_dumpable = 0;
// The process code's; its header does not declare it.
void __cleanup_sighand(struct sighand_struct *sighand);
}

namespace {

LIST_HEAD(formats);
DEFINE_RWLOCK(binfmt_lock);

// The temporary stack: one page just below the kernel.
constexpr unsigned long kStackTop = TASK_SIZE;
// Bits of a stack area whose pages are still being placed.
constexpr unsigned long kStackIncompleteSetup = VMA_SEQ_HINT | VMA_RANDOM_HINT;
constexpr unsigned long kStackFlags = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC |
                                      VMA_GROWS_DOWN | VMA_CHARGED;
// How far setup_arg_pages grows the final stack below its strings.
constexpr unsigned long kStackExpand = 131072;
// Task flags an exec clears.
constexpr unsigned int kExecClearedFlags = PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY;

// The exec-time open: read access for the loader, execute permission, and
// no regular file on a noexec mount.
struct file *do_open_exec(struct filename *name)
{
    struct open_flags op = {
        .open_flag = O_LARGEFILE,
        .mode = 0,
        .acc_mode = PERM_EXEC | PERM_OPEN,
        .intent = (int)LK_OPEN,
        .lookup_flags = (int)LK_FOLLOW,
    };
    struct file *file = do_filp_open(AT_FDCWD, name, &op);
    if (IS_ERR(file))
        return file;

    int err = -EACCES;
    if (!S_ISREG(file_inode(file)->i_mode) || (file->f_path.mnt->mnt_flags & MNTF_NOEXEC))
        goto exit;
    fsnotify_open(file);
    err = deny_write_access(file);
    if (err)
        goto exit;
    return file;

exit:
    fput(file);
    return static_cast<struct file *>(ERR_PTR(err));
}

// Charges the stack area's growth to the caller's anonymous pages, so that
// a huge argument list shows in the caller's footprint while it is built.
void acct_arg_size(struct tovix_binprm *bprm, unsigned long pages)
{
    struct mm_struct *mm = current->mm;
    long diff = (long)(pages - bprm->vma_pages);
    if (!mm || !diff)
        return;
    bprm->vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

// The page of the new stack at `pos`, pinned; null when it cannot be had
// or the strings outgrow what the caller's stack limit allows.
struct page *get_arg_page(struct tovix_binprm *bprm, unsigned long pos, int write)
{
    struct page *page;
    // Nobody else knows the new space yet, but its fault path (and the
    // stack growth in it) expects the lock held as for any other.
    down_read(&bprm->mm->mmap_sem);
    long ret = get_user_pages(current, bprm->mm, pos, 1, write, 1, &page, nullptr);
    up_read(&bprm->mm->mmap_sem);
    if (ret <= 0)
        return nullptr;
    if (write) {
        unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
        acct_arg_size(bprm, size / PAGE_SIZE);
        // Whatever the limit, 32 pages of strings are allowed; beyond
        // them at most a quarter of the stack limit, so the program keeps
        // room for its own stack.
        if (size > ARG_STRINGS_FLOOR && size > rlimit(RLIMIT_STACK) / 4) {
            put_page(page);
            return nullptr;
        }
    }
    return page;
}

int __bprm_mm_init(struct tovix_binprm *bprm)
{
    struct mm_struct *mm = bprm->mm;
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL_CTX));
    if (!vma)
        return -ENOMEM;
    bprm->vma = vma;

    down_write(&mm->mmap_sem);
    vma->vm_mm = mm;
    vma->vm_end = kStackTop;
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    vma->vm_flags = kStackFlags | kStackIncompleteSetup;
    if (current->personality & READ_IMPLIES_EXEC)
        vma->vm_flags |= VMA_EXEC;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        up_write(&mm->mmap_sem);
        bprm->vma = nullptr;
        kmem_cache_free(vm_area_cachep, vma);
        return err;
    }
    mm->stack_vm = mm->total_vm = 1;
    up_write(&mm->mmap_sem);
    bprm->p = vma->vm_end - sizeof(void *);
    return 0;
}

int bprm_mm_init(struct tovix_binprm *bprm)
{
    struct mm_struct *mm = bprm->mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    int err = init_new_context(current, mm);
    if (!err)
        err = __bprm_mm_init(bprm);
    if (err) {
        bprm->mm = nullptr;
        mmput(mm);
    }
    return err;
}

// A vector of user (or, lifted, kernel) string pointers.
const char *get_user_arg_ptr(const char *const *argv, int nr)
{
    const char *ptr;
    if (get_user(ptr, argv + nr))
        return static_cast<const char *>(ERR_PTR(-EFAULT));
    return ptr;
}

int count(const char *const *argv)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char *p = get_user_arg_ptr(argv, i);
        if (!p)
            break;
        if (IS_ERR(p))
            return -EFAULT;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// Undoes what the exec took, from the latest to the earliest.
void free_bprm(struct tovix_binprm *bprm)
{
    if (bprm->cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    kfree(bprm);
}

int prepare_bprm_creds(struct tovix_binprm *bprm)
{
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    bprm->cred = prepare_exec_creds();
    if (likely(bprm->cred))
        return 0;
    mutex_unlock(&current->signal->cred_guard_mutex);
    return -ENOMEM;
}

// The unsafe bits the security hooks weigh, and whether the filesystem
// context is shared outside the thread group (then nobody else may rely on
// it not changing under an exec).
void check_unsafe_exec(struct tovix_binprm *bprm)
{
    struct task_struct *p = current;
    // A tracer that could not have attached to the new credentials keeps
    // the program from gaining them.
    if (p->ptrace)
        bprm->unsafe |= (p->ptrace & PTF_PTRACE_CAP) ? TSM_UNSAFE_PTRACE_CAP : TSM_UNSAFE_PTRACE;
    if (p->no_new_privs)
        bprm->unsafe |= TSM_UNSAFE_NO_NEW_PRIVS;

    spin_lock(&p->fs->lock);
    rcu_read_lock();
    unsigned int n_fs = 1;
    for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
        if (t->fs == p->fs)
            n_fs++;
    }
    rcu_read_unlock();
    if ((unsigned int)p->fs->users > n_fs)
        bprm->unsafe |= TSM_UNSAFE_SHARE;
    else
        p->fs->in_exec = 1;
    spin_unlock(&p->fs->lock);
}

int unshare_files(struct files_struct **displaced)
{
    struct files_struct *old = current->files;
    *displaced = nullptr;
    if (!old || atomic_read(&old->count) == 1)
        return 0;
    int error = 0;
    struct files_struct *copy = dup_fd(old, &error);
    if (!copy)
        return error;
    *displaced = old;
    task_lock(current);
    current->files = copy;
    task_unlock(current);
    return 0;
}

int exec_mmap(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    struct mm_struct *old_mm = current->mm;
    mm_release(tsk, old_mm);

    if (old_mm) {
        sync_mm_rss(old_mm);
        down_read(&old_mm->mmap_sem);
    }
    task_lock(tsk);
    struct mm_struct *active_mm = tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    // A co-kernel interrupt must never see the task between the two spaces.
    unsigned long flags = hard_local_irq_save();
    activate_mm(active_mm, mm);
    hard_local_irq_restore(flags);
    tsk->mm->vmacache_seqnum = 0;
    for (auto &slot : tsk->vmacache)
        slot = nullptr;
    task_unlock(tsk);
    if (old_mm) {
        up_read(&old_mm->mmap_sem);
        unsigned long hiwater = get_mm_rss(old_mm);
        if (hiwater < old_mm->hiwater_rss)
            hiwater = old_mm->hiwater_rss;
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
        mm_update_next_owner(old_mm);
        mmput(old_mm);
        return 0;
    }
    mmdrop(active_mm);
    return 0;
}

// Kills the other threads and, from a non-leader, takes the leader's place
// (its PID, process group and session), so that the process keeps the
// identity the rest of the system knows it by.
int de_thread(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct sighand_struct *oldsighand = tsk->sighand;
    spinlock_t *lock = &oldsighand->siglock;

    if (thread_group_empty(tsk))
        goto no_thread_group;

    spin_lock_irq(lock);
    if (signal_group_exit(sig)) {
        // Another exec or a group exit is already under way.
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exit_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    if (!thread_group_leader(tsk))
        sig->notify_count--;

    while (sig->notify_count) {
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (unlikely(fatal_signal_pending(tsk)))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    if (!thread_group_leader(tsk)) {
        struct task_struct *leader = tsk->group_leader;
        sig->notify_count = -1;
        for (;;) {
            down_read(&sig->group_rwsem);
            write_lock_irq(&tasklist_lock);
            if (likely(leader->exit_state))
                break;
            __set_current_state(TASK_KILLABLE);
            write_unlock_irq(&tasklist_lock);
            up_read(&sig->group_rwsem);
            schedule();
            if (unlikely(fatal_signal_pending(tsk)))
                goto killed;
        }

        // The process started when its leader did.
        tsk->start_time = leader->start_time;
        tsk->real_start_time = leader->real_start_time;

        BUG_ON(!same_thread_group(leader, tsk));
        BUG_ON(has_group_leader_pid(tsk));
        tsk->pid = leader->pid;
        change_pid(tsk, PIDTYPE_PID, task_pid(leader));
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);

        list_replace_rcu(&leader->tasks, &tsk->tasks);
        list_replace_init(&leader->sibling, &tsk->sibling);

        tsk->group_leader = tsk;
        leader->group_leader = tsk;

        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;

        BUG_ON(leader->exit_state != EXIT_ZOMBIE);
        leader->exit_state = EXIT_DEAD;
        // Its tracer may be waiting to collect it.
        if (unlikely(leader->ptrace))
            __wake_up_parent(leader, leader->parent);

        write_unlock_irq(&tasklist_lock);
        up_read(&sig->group_rwsem);

        release_task(leader);
    }

    sig->group_exit_task = nullptr;
    sig->notify_count = 0;

no_thread_group:
    tsk->exit_signal = SIGCHLD;
    exit_itimers(sig);
    flush_itimer_signals();

    if (atomic_read(&oldsighand->count) != 1) {
        // The handler table is shared with another process: this image
        // gets its own copy, so the flush below does not reach the others.
        auto *newsighand = static_cast<sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL_CTX));
        if (!newsighand)
            return -ENOMEM;
        atomic_set(&newsighand->count, 1);
        memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));

        write_lock_irq(&tasklist_lock);
        spin_lock(&oldsighand->siglock);
        rcu_assign_pointer(tsk->sighand, newsighand);
        spin_unlock(&oldsighand->siglock);
        write_unlock_irq(&tasklist_lock);

        __cleanup_sighand(oldsighand);
    }
    BUG_ON(!thread_group_leader(tsk));
    return 0;

killed:
    read_lock(&tasklist_lock);
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    read_unlock(&tasklist_lock);
    return -EAGAIN;
}

// Moves the stack area, pages and page tables, down by `shift`: the strings
// were copied at the top of user space, the program wants them at its own
// (possibly randomised) stack top.
int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start;
    unsigned long old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift;
    unsigned long new_end = old_end - shift;

    BUG_ON(new_start > new_end);
    if (vma != find_vma(mm, new_start))
        return -EFAULT;
    if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, old_start, old_end);
    unsigned long ceiling = vma->vm_next ? vma->vm_next->vm_start : 0;
    if (new_end > old_start)
        free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
    else
        free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
    tlb_finish_mmu(&tlb, old_start, old_end);

    vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
    return 0;
}

int do_execve_common(struct filename *filename, const char *const *argv, const char *const *envp)
{
    if (IS_ERR(filename))
        return (int)PTR_ERR(filename);

    // A set*uid() that took the caller over its process limit let it run
    // on; the exec of a new program is where that limit bites.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
        putname(filename);
        return -EAGAIN;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    struct files_struct *displaced;
    int retval = unshare_files(&displaced);
    if (retval)
        goto out_ret;

    struct tovix_binprm *bprm;
    retval = -ENOMEM;
    bprm = static_cast<tovix_binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL_CTX));
    if (!bprm)
        goto out_files;

    retval = prepare_bprm_creds(bprm);
    if (retval)
        goto out_free;

    check_unsafe_exec(bprm);
    current->in_execve = 1;

    {
        struct file *file = do_open_exec(filename);
        retval = (int)PTR_ERR(file);
        if (IS_ERR(file))
            goto out_unmark;
        bprm->file = file;
    }
    sched_exec();
    bprm->filename = bprm->interp = filename->name;

    retval = bprm_mm_init(bprm);
    if (retval)
        goto out_unmark;

    bprm->argc = count(argv);
    if ((retval = bprm->argc) < 0)
        goto out;
    bprm->envc = count(envp);
    if ((retval = bprm->envc) < 0)
        goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;

    retval = copy_strings_kernel(1, &bprm->filename, bprm);
    if (retval < 0)
        goto out;
    bprm->exec = bprm->p;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out;

    {
        // The tracer learns the pid it knew the task by before the exec
        // (a thread that takes over its group's leader changes pid).
        int old_vpid = task_pid_vnr(current);
        retval = search_binary_handler(bprm);
        if (retval < 0)
            goto out;
        if (unlikely(current->ptrace))
            ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
        proc_exec_connector(current);
    }
    // The old image's share of the memory integrals ends here.
    acct_update_integrals(current);

    current->fs->in_exec = 0;
    current->in_execve = 0;
    free_bprm(bprm);
    putname(filename);
    if (displaced)
        put_files_struct(displaced);
    return retval;

out:
    if (bprm->mm) {
        acct_arg_size(bprm, 0);
        mmput(bprm->mm);
    }
out_unmark:
    current->fs->in_exec = 0;
    current->in_execve = 0;
out_free:
    free_bprm(bprm);
out_files:
    if (displaced)
        reset_files_struct(displaced);
out_ret:
    putname(filename);
    return retval;
}

} // namespace

extern "C" {

void __register_binfmt(struct tovix_binfmt *fmt, int insert)
{
    if (WARN_ON(!fmt->load_binary))
        return;
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct tovix_binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

struct file *open_exec(const char *name)
{
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return static_cast<struct file *>(static_cast<void *>(filename));
    struct file *f = do_open_exec(filename);
    putname(filename);
    return f;
}

int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = offset;
    ssize_t result = vfs_read(file, addr, count, &pos);
    set_fs(old_fs);
    return (int)result;
}

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
    return vfs_read(file, reinterpret_cast<char *>(addr), len, &pos);
}

int copy_strings(int argc, const char *const *argv, struct tovix_binprm *bprm)
{
    struct page *kmapped_page = nullptr;
    char *kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;

    while (argc-- > 0) {
        const char *str = get_user_arg_ptr(argv, argc);
        ret = -EFAULT;
        if (IS_ERR(str))
            goto out;
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len)
            goto out;
        ret = -E2BIG;
        if (len > MAX_ARG_STRLEN)
            goto out;

        // Copied backwards, a chunk per page of the new stack, so that a
        // page is fetched once however many strings it holds.
        unsigned long pos = bprm->p;
        str += len;
        bprm->p -= (unsigned long)len;

        while (len > 0) {
            ret = -ERESTARTNOHAND;
            if (fatal_signal_pending(current))
                goto out;
            cond_resched();

            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            long bytes_to_copy = (long)offset;
            if (bytes_to_copy > len)
                bytes_to_copy = len;
            offset -= (unsigned long)bytes_to_copy;
            pos -= (unsigned long)bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;

            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                struct page *page = get_arg_page(bprm, pos, 1);
                if (!page) {
                    ret = -E2BIG;
                    goto out;
                }
                if (kmapped_page) {
                    kunmap(kmapped_page);
                    put_page(kmapped_page);
                }
                kmapped_page = page;
                kaddr = static_cast<char *>(kmap(kmapped_page));
                kpos = pos & PAGE_MASK;
            }
            if (copy_from_user(kaddr + offset, str, (unsigned long)bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    if (kmapped_page) {
        kunmap(kmapped_page);
        put_page(kmapped_page);
    }
    return ret;
}

int copy_strings_kernel(int argc, const char *const *argv, struct tovix_binprm *bprm)
{
    mm_segment_t oldfs = get_fs();
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, argv, bprm);
    set_fs(oldfs);
    return r;
}

int remove_arg_zero(struct tovix_binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    int ret = 0;
    unsigned long offset;
    char *kaddr;
    struct page *page;
    do {
        offset = bprm->p & ~PAGE_MASK;
        page = get_arg_page(bprm, bprm->p, 0);
        if (!page)
            return -EFAULT;
        kaddr = static_cast<char *>(kmap_atomic(page));
        for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
            ;
        kunmap_atomic(kaddr);
        put_page(page);
        if (offset == PAGE_SIZE)
            continue;
        break;
    } while (true);
    bprm->p++;
    bprm->argc--;
    return ret;
}

int bprm_change_interp(const char *interp, struct tovix_binprm *bprm)
{
    if (bprm->interp != bprm->filename)
        kfree(bprm->interp);
    bprm->interp = kstrdup(interp, GFP_KERNEL_CTX);
    if (!bprm->interp)
        return -ENOMEM;
    return 0;
}

int prepare_binprm(struct tovix_binprm *bprm)
{
    struct inode *inode = file_inode(bprm->file);
    umode_t mode = inode->i_mode;

    bprm->cred->euid = current_euid();
    bprm->cred->egid = current_egid();

    if (!(bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID) &&
        kuid_has_mapping(bprm->cred->user_ns, inode->i_uid) &&
        kgid_has_mapping(bprm->cred->user_ns, inode->i_gid)) {
        if (mode & S_ISUID) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            bprm->cred->euid = inode->i_uid;
        }
        // Set-group-ID without group execute marks mandatory locking.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            bprm->per_clear |= PER_CLEAR_ON_SETID;
            bprm->cred->egid = inode->i_gid;
        }
    }

    int retval = security_bprm_set_creds(bprm);
    if (retval)
        return retval;
    bprm->cred_prepared = 1;

    memset(bprm->buf, 0, BINPRM_BUF_SIZE);
    return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

int search_binary_handler(struct tovix_binprm *bprm)
{
    bool need_retry = true;

    if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
        return -ELOOP;
    int retval = security_bprm_check(bprm);
    if (retval)
        return retval;
    audit_bprm(bprm);

    retval = -ENOENT;
retry:
    read_lock(&binfmt_lock);
    struct tovix_binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        // A format's module would be pinned here; the built-in formats
        // have none, and formats from modules come with the module loader.
        read_unlock(&binfmt_lock);
        bprm->recursion_depth++;
        retval = fmt->load_binary(bprm);
        bprm->recursion_depth--;
        // -ENOEXEC asks the next format, unless this one already let go
        // of the file or the new image.
        if (retval != -ENOEXEC || !bprm->mm || !bprm->file)
            return retval;
        read_lock(&binfmt_lock);
    }
    read_unlock(&binfmt_lock);

    if (need_retry && retval == -ENOEXEC) {
        auto printable = [](unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'; };
        const auto *b = reinterpret_cast<const unsigned char *>(bprm->buf);
        if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
            return retval;
        if (__request_module(true, "binfmt-%04x", (unsigned int)(b[2] | (b[3] << 8))) != 0)
            return retval;
        need_retry = false;
        goto retry;
    }
    return retval;
}

void would_dump(struct tovix_binprm *bprm, struct file *file)
{
    if (inode_permission(file_inode(file), PERM_READ) < 0)
        bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

int flush_old_exec(struct tovix_binprm *bprm)
{
    int retval = de_thread(current);
    if (retval)
        return retval;

    set_mm_exe_file(bprm->mm, bprm->file);

    // The new space's pages are its own from here on.
    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->mm);
    if (retval)
        return retval;

    bprm->mm = nullptr;
    set_fs(USER_DS);
    current->flags &= ~kExecClearedFlags;
    flush_thread();
    current->personality &= ~bprm->per_clear;
    return 0;
}

void setup_new_exec(struct tovix_binprm *bprm)
{
    arch_pick_mmap_layout(current->mm);
    // enable_on_exec events start counting with the new program.
    perf_event_exec();

    current->sas_ss_sp = current->sas_ss_size = 0;

    if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
        set_dumpable(current->mm, SUID_DUMP_USER);
    else
        set_dumpable(current->mm, suid_dumpable);

    const char *name = bprm->filename;
    for (const char *c = name; *c; c++) {
        if (*c == '/')
            name = c + 1;
    }
    __set_task_comm(current, name, true);

    current->mm->task_size = TASK_SIZE;

    if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_egid())) {
        current->pdeath_signal = 0;
    } else {
        would_dump(bprm, bprm->file);
        if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
            set_dumpable(current->mm, suid_dumpable);
    }

    current->self_exec_id++;
    flush_signal_handlers(current, 0);
    do_close_on_exec(current->files);
}

int setup_arg_pages(struct tovix_binprm *bprm, unsigned long stack_top, int executable_stack)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = bprm->vma;
    struct vm_area_struct *prev = nullptr;

    stack_top = arch_align_stack(stack_top);
    stack_top = PAGE_ALIGN(stack_top);
    if (unlikely(stack_top < mmap_min_addr) ||
        unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
        return -ENOMEM;

    unsigned long stack_shift = vma->vm_end - stack_top;
    bprm->p -= stack_shift;
    mm->arg_start = bprm->p;
    if (bprm->loader)
        bprm->loader -= stack_shift;
    bprm->exec -= stack_shift;

    down_write(&mm->mmap_sem);
    unsigned long vm_flags = kStackFlags;
    if (current->personality & READ_IMPLIES_EXEC)
        vm_flags |= VMA_EXEC;
    if (unlikely(executable_stack == EXSTACK_ENABLE_X))
        vm_flags |= VMA_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        vm_flags &= ~VMA_EXEC;
    vm_flags |= mm->def_flags;
    vm_flags |= kStackIncompleteSetup;

    int ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
    if (ret)
        goto out_unlock;
    BUG_ON(prev != vma);

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            goto out_unlock;
    }

    vma->vm_flags &= ~kStackIncompleteSetup;
    mm->start_stack = bprm->p;

    {
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long rlim_stack = rlimit(RLIMIT_STACK) & PAGE_MASK;
        unsigned long stack_base;
        if (stack_size + kStackExpand <= rlim_stack)
            stack_base = vma->vm_start - kStackExpand;
        else
            stack_base = vma->vm_end - rlim_stack;
        if (expand_stack(vma, stack_base))
            ret = -EFAULT;
    }

out_unlock:
    up_write(&mm->mmap_sem);
    return ret;
}

void install_exec_creds(struct tovix_binprm *bprm)
{
    security_bprm_committing_creds(bprm);
    commit_creds(bprm->cred);
    bprm->cred = nullptr;
    security_bprm_committed_creds(bprm);
    mutex_unlock(&current->signal->cred_guard_mutex);
}

// The core dump asks the format that loaded the image to write it.  The
// formats are built in and never unregistered: nothing to pin.
void set_binfmt(struct tovix_binfmt *new_fmt) { current->mm->binfmt = new_fmt; }

char *get_task_comm(char *buf, struct task_struct *tsk)
{
    task_lock(tsk);
    strncpy(buf, tsk->comm, sizeof(tsk->comm));
    task_unlock(tsk);
    return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
    task_lock(tsk);
    strlcpy(tsk->comm, buf, sizeof(tsk->comm));
    task_unlock(tsk);
    perf_event_comm(tsk, exec);
}

void set_dumpable(struct mm_struct *mm, int value)
{
    if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
        return;
    unsigned long old, next;
    do {
        old = READ_ONCE(mm->flags);
        next = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

int get_dumpable(struct mm_struct *mm) { return (int)(mm->flags & MMF_DUMPABLE_MASK); }

int do_execve(struct filename *filename, const char *const *argv, const char *const *envp)
{
    return do_execve_common(filename, argv, envp);
}

long sys_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return do_execve_common(getname(filename), argv, envp);
}

long sys_uselib(const char *library)
{
    struct filename *tmp = getname(library);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);

    struct open_flags op = {
        .open_flag = O_LARGEFILE,
        .mode = 0,
        .acc_mode = PERM_READ | PERM_EXEC | PERM_OPEN,
        .intent = (int)LK_OPEN,
        .lookup_flags = (int)LK_FOLLOW,
    };
    struct file *file = do_filp_open(AT_FDCWD, tmp, &op);
    putname(tmp);
    if (IS_ERR(file))
        return PTR_ERR(file);

    long error = -EINVAL;
    if (!S_ISREG(file_inode(file)->i_mode))
        goto exit;
    error = -EACCES;
    if (file->f_path.mnt->mnt_flags & MNTF_NOEXEC)
        goto exit;
    fsnotify_open(file);

    error = -ENOEXEC;
    read_lock(&binfmt_lock);
    struct tovix_binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        if (!fmt->load_shlib)
            continue;
        read_unlock(&binfmt_lock);
        error = fmt->load_shlib(file);
        read_lock(&binfmt_lock);
        if (error != -ENOEXEC)
            break;
    }
    read_unlock(&binfmt_lock);
exit:
    fput(file);
    return error;
}

} // extern "C"
