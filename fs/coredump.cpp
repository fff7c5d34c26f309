// Core dumps: when a task dies of a signal whose default is to dump core,
// every other user of its address space is stopped, the target named by
// kernel.core_pattern is opened (a file, or a pipe to a helper program),
// and the format that loaded the image writes the dump through the
// forward-only primitives here.
#include <tovix/auditsc.h>
#include <tovix/argv_split.h>
#include <tovix/binfmts.h>
#include <tovix/completion.h>
#include <tovix/coredump.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/freezer.h>
#include <tovix/fs.h>
#include <tovix/kmod.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/nsproxy.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/siginfo_user.h>
#include <tovix/wait.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/uidgid.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/signal.h>

extern "C" {
int core_uses_pid;
int core_pipe_limit;
}

namespace {

int core_name_size = 128; // raised whenever a name needed more
atomic_t core_dump_count = ATOMIC_INIT(0);

struct core_name {
    char *corename;
    int used, size;
};

int cn_grow(struct core_name *cn, int need)
{
    int size = cn->size;
    while (size < cn->used + need + 1)
        size *= 2;
    if (size == cn->size)
        return 0;
    char *bigger = static_cast<char *>(krealloc(cn->corename, size, GFP_KERNEL_CTX));
    if (!bigger)
        return -ENOMEM;
    cn->corename = bigger;
    cn->size = size;
    // A lost update between two dumpers only costs the next one a regrowth.
    if (size > READ_ONCE(core_name_size))
        WRITE_ONCE(core_name_size, size);
    return 0;
}

int cn_append(struct core_name *cn, const char *s, int len)
{
    int err = cn_grow(cn, len);
    if (err)
        return err;
    memcpy(cn->corename + cn->used, s, len);
    cn->used += len;
    cn->corename[cn->used] = '\0';
    return 0;
}

int cn_str(struct core_name *cn, const char *s) { return cn_append(cn, s, strlen(s)); }

int cn_num(struct core_name *cn, unsigned long v, bool is_signed)
{
    char buf[24];
    int n = is_signed ? snprintf(buf, sizeof(buf), "%ld", (long)v) : snprintf(buf, sizeof(buf), "%lu", v);
    return cn_append(cn, buf, n);
}

// A name part from the task's own data must not add directories.
int cn_esc_str(struct core_name *cn, const char *s)
{
    int start = cn->used;
    int err = cn_str(cn, s);
    if (err)
        return err;
    for (int i = start; i < cn->used; i++)
        if (cn->corename[i] == '/')
            cn->corename[i] = '!';
    return 0;
}

int cn_print_exe_file(struct core_name *cn)
{
    struct mm_struct *mm = current->mm;
    struct file *exe = mm ? mm->exe_file : nullptr;
    if (!exe) {
        int err = cn_esc_str(cn, current->comm);
        return err ? err : cn_str(cn, " (path unknown)");
    }
    char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    char *path = d_path(&exe->f_path, buf, 4096);
    int err = IS_ERR(path) ? PTR_ERR(path) : cn_esc_str(cn, path);
    kfree(buf);
    return err;
}

// Builds the target's name; answers whether it names a pipe helper.
int format_corename(struct core_name *cn, struct coredump_params *cprm, bool *ispipe)
{
    const struct cred *cred = current_cred();
    const char *pat = core_pattern;
    *ispipe = *pat == '|';
    if (*ispipe)
        pat++;
    bool pid_in_pattern = false;
    cn->used = 0;
    cn->size = READ_ONCE(core_name_size);
    cn->corename = static_cast<char *>(kmalloc(cn->size, GFP_KERNEL_CTX));
    if (!cn->corename)
        return -ENOMEM;
    cn->corename[0] = '\0';
    int err = 0;
    for (; *pat && !err; pat++) {
        if (*pat != '%') {
            err = cn_append(cn, pat, 1);
            continue;
        }
        pat++;
        switch (*pat) {
        case '\0':
            pat--; // a lone "%" at the end is dropped
            break;
        case '%':
            err = cn_append(cn, "%", 1);
            break;
        case 'p':
            pid_in_pattern = true;
            err = cn_num(cn, task_tgid_vnr(current), true);
            break;
        case 'P':
            err = cn_num(cn, current->tgid, true);
            break;
        case 'u':
            err = cn_num(cn, __kuid_val(cred->uid), false);
            break;
        case 'g':
            err = cn_num(cn, __kgid_val(cred->gid), false);
            break;
        case 'd':
            err = cn_num(cn, cprm->mm_flags & MMF_DUMPABLE_MASK, false);
            break;
        case 's':
            err = cn_num(cn, cprm->siginfo->si_signo, true);
            break;
        case 't':
            err = cn_num(cn, get_seconds(), false);
            break;
        case 'h': {
            char node[__NEW_UTS_LEN + 1];
            down_read(&uts_sem);
            memcpy(node, current->nsproxy->uts_ns->name.nodename, sizeof(node));
            up_read(&uts_sem);
            node[__NEW_UTS_LEN] = '\0';
            err = cn_esc_str(cn, node);
            break;
        }
        case 'e':
            err = cn_esc_str(cn, current->comm);
            break;
        case 'E':
            err = cn_print_exe_file(cn);
            break;
        case 'c':
            err = cn_num(cn, cprm->limit, false);
            break;
        default:
            break;
        }
    }
    if (!err && !*ispipe && !pid_in_pattern && core_uses_pid) {
        char buf[24];
        int n = snprintf(buf, sizeof(buf), ".%d", task_tgid_vnr(current));
        err = cn_append(cn, buf, n);
    }
    return err;
}

// Kills every thread of `start`'s group but the caller; answers how many
// still have an address space to leave.
int zap_process(struct task_struct *start, int exit_code)
{
    int nr = 0;
    start->signal->group_exit_code = exit_code;
    start->signal->group_stop_count = 0;
    struct task_struct *t = start;
    do {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        if (t != current && t->mm) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
            nr++;
        }
    } while ((t = next_thread(t)) != start);
    return nr;
}

int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *core_state, int exit_code)
{
    int nr = -EAGAIN;
    spin_lock_irq(&tsk->sighand->siglock);
    if (!signal_group_exit(tsk->signal)) {
        mm->core_state = core_state;
        nr = zap_process(tsk, exit_code);
        tsk->signal->group_exit_task = tsk;
        // Every signal but SIGKILL is ignored from here on.
        tsk->signal->flags = SIGNAL_GROUP_COREDUMP;
        clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (unlikely(nr < 0))
        return nr;

    tsk->flags |= PF_DUMPCORE;
    if (atomic_read(&mm->mm_users) == nr + 1)
        return nr;

    // Other processes share the space (vfork, CLONE_VM without a group).
    rcu_read_lock();
    struct task_struct *g;
    for_each_process(g) {
        if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
            continue;
        struct task_struct *p = g;
        do {
            if (p->mm) {
                if (unlikely(p->mm == mm)) {
                    spin_lock_irq(&p->sighand->siglock);
                    nr += zap_process(p, exit_code);
                    p->signal->flags = SIGNAL_GROUP_EXIT;
                    spin_unlock_irq(&p->sighand->siglock);
                }
                break;
            }
        } while ((p = next_thread(p)) != g);
    }
    rcu_read_unlock();
    return nr;
}

int coredump_wait(int exit_code, struct core_state *core_state)
{
    struct task_struct *tsk = current;
    struct mm_struct *mm = tsk->mm;
    int core_waiters = -EBUSY;
    init_completion(&core_state->startup);
    core_state->dumper.task = tsk;
    core_state->dumper.next = nullptr;

    down_write(&mm->mmap_sem);
    if (!mm->core_state)
        core_waiters = zap_threads(tsk, mm, core_state, exit_code);
    // Exiting users look for core_state under mmap_sem for reading: none
    // can count itself in before the count is there.
    if (core_waiters > 0)
        atomic_set(&core_state->nr_threads, core_waiters);
    up_write(&mm->mmap_sem);

    if (core_waiters > 0) {
        wait_for_completion(&core_state->startup);
        // Their registers are read from memory: wait until they are off
        // their processors.
        for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
            wait_task_inactive(ptr->task, 0);
    }
    return core_waiters;
}

void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
    spin_lock_irq(&current->sighand->siglock);
    if (core_dumped && !fatal_signal_pending(current))
        current->signal->group_exit_code |= 0x80;
    current->signal->group_exit_task = nullptr;
    current->signal->flags = SIGNAL_GROUP_EXIT;
    spin_unlock_irq(&current->sighand->siglock);

    struct core_thread *next = mm->core_state->dumper.next;
    while (next) {
        struct core_thread *curr = next;
        struct task_struct *task = curr->task;
        next = curr->next;
        // Once task is cleared the parked task may return and free `curr`.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        WRITE_ONCE(curr->task, nullptr);
        wake_up_process(task);
    }
    mm->core_state = nullptr;
}

struct pipe_setup {
    struct coredump_params *cprm;
};

// Runs in the helper before it executes: its standard input is the read
// end of a new pipe whose write end becomes the dump's target, and a crash
// of the helper itself can never dump through the same pipe.
int umh_pipe_setup(struct subprocess_info *info, struct cred *)
{
    struct coredump_params *cprm = static_cast<struct coredump_params *>(info->data);
    struct file *files[2];
    int err = create_pipe_files(files, 0);
    if (err)
        return err;
    cprm->file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    current->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
    current->signal->rlim[RLIMIT_CORE].rlim_max = 1;
    return err;
}

// Holds the dump open until the helper has closed its end of the pipe, so
// that it can read /proc of the dead process meanwhile.
void wait_for_dump_helpers(struct file *file)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, nullptr);
    kill_fasync(&pipe->fasync_readers, SIGIO, SICLASS_POLL | 1);
    // Interruptible: the helper may never close, and SIGKILL ends the wait.
    while (pipe->readers > 1 && !signal_pending(current))
        pipe_wait(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// Opens the file target and checks it is a plain file of the dumping user
// that nobody else reaches through another name.
struct file *open_core_file(const char *name, bool need_excl)
{
    int flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | (need_excl ? O_EXCL : 0);
    struct file *file = filp_open(name, flags, 0600);
    if (IS_ERR(file))
        return nullptr;
    struct inode *inode = file_inode(file);
    if (inode->i_nlink > 1 || d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode) ||
        !uid_eq(inode->i_uid, current_fsuid()) || !file->f_op->write ||
        do_truncate(file->f_path.dentry, 0, 0, file)) {
        filp_close(file, nullptr);
        return nullptr;
    }
    return file;
}

// Pages never stored to were left as holes: a file whose last pages are
// holes would end before the position its headers describe.
void extend_to_written(struct coredump_params *cprm)
{
    struct file *file = cprm->file;
    if (!file->f_op->llseek || file->f_op->llseek == no_llseek || !S_ISREG(file_inode(file)->i_mode))
        return;
    if (i_size_read(file_inode(file)) < file->f_pos)
        do_truncate(file->f_path.dentry, file->f_pos, 0, file);
}

} // namespace

extern "C" {

void do_coredump(const struct siginfo *siginfo)
{
    struct core_state core_state;
    struct core_name cn = {};
    struct mm_struct *mm = current->mm;
    struct tovix_binfmt *binfmt = mm ? mm->binfmt : nullptr;
    bool ispipe = false;
    bool core_dumped = false;
    struct coredump_params cprm = {
        .siginfo = siginfo,
        .regs = task_pt_regs(current),
        .file = nullptr,
        .limit = rlimit(RLIMIT_CORE),
        .mm_flags = mm ? mm->flags : 0,
        .written = 0,
    };
    // The abnormal end is recorded whether or not a core gets written.
    audit_core_dumps(siginfo->si_signo);
    if (!binfmt || !binfmt->core_dump)
        return;
    if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
        return;

    struct cred *cred = prepare_creds();
    if (!cred)
        return;
    bool need_excl = false;
    if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
        // Root writes the dump, to a fresh file at an absolute path only.
        cred->fsuid = GLOBAL_ROOT_UID;
        need_excl = true;
    }

    if (coredump_wait(siginfo->si_signo, &core_state) < 0) {
        put_cred(cred);
        return;
    }
    const struct cred *old_cred = override_creds(cred);

    if (format_corename(&cn, &cprm, &ispipe)) {
        pr_warn("format_corename failed\n");
        pr_warn("Aborting core\n");
        goto fail_unlock;
    }

    if (ispipe) {
        if (cprm.limit == 1) {
            // The helper itself crashed: do not recurse through it.
            pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->comm);
            pr_warn("Aborting core\n");
            goto fail_unlock;
        }
        cprm.limit = RLIM_INFINITY;
        int dump_count = atomic_add_return(1, &core_dump_count);
        if (core_pipe_limit && core_pipe_limit < dump_count) {
            pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->comm);
            pr_warn("Skipping core dump\n");
            goto fail_dropcount;
        }
        int argc;
        char **helper_argv = argv_split(GFP_KERNEL_CTX, cn.corename, &argc);
        if (!helper_argv || argc == 0) {
            argv_free(helper_argv);
            pr_warn("%s failed to allocate memory\n", __func__);
            goto fail_dropcount;
        }
        int retval = -ENOMEM;
        struct subprocess_info *sub_info = call_usermodehelper_setup(
            helper_argv[0], helper_argv, nullptr, GFP_KERNEL_CTX, umh_pipe_setup, nullptr, &cprm);
        if (sub_info)
            retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
        argv_free(helper_argv);
        if (retval) {
            pr_info("Core dump to |%s pipe failed\n", cn.corename);
            if (cprm.file) {
                filp_close(cprm.file, nullptr);
                cprm.file = nullptr;
            }
            goto fail_dropcount;
        }
    } else {
        if (cprm.limit < binfmt->min_coredump)
            goto fail_unlock;
        if (need_excl && cn.corename[0] != '/') {
            pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
                    current->comm);
            pr_warn("Skipping core dump\n");
            goto fail_unlock;
        }
        cprm.file = open_core_file(cn.corename, need_excl);
        if (!cprm.file)
            goto fail_unlock;
    }

    // A descriptor table shared with a process outside this dump stays
    // that process's: the dumper goes on with a copy of its own.
    if (cprm.file && atomic_read(&current->files->count) > 1) {
        int err;
        struct files_struct *copy = dup_fd(current->files, &err);
        if (!copy) {
            filp_close(cprm.file, nullptr);
            cprm.file = nullptr;
        } else {
            reset_files_struct(copy);
        }
    }
    if (cprm.file && !signal_pending(current)) {
        bool regular = S_ISREG(file_inode(cprm.file)->i_mode);
        if (regular)
            file_start_write(cprm.file);
        core_dumped = binfmt->core_dump(&cprm);
        if (core_dumped)
            extend_to_written(&cprm);
        if (regular)
            file_end_write(cprm.file);
    }
    if (ispipe && core_pipe_limit && cprm.file)
        wait_for_dump_helpers(cprm.file);
    if (cprm.file)
        filp_close(cprm.file, nullptr);
fail_dropcount:
    if (ispipe)
        atomic_dec(&core_dump_count);
fail_unlock:
    kfree(cn.corename);
    coredump_finish(mm, core_dumped);
    revert_creds(old_cred);
    put_cred(cred);
}

void coredump_check_in(struct core_state *core_state)
{
    struct task_struct *tsk = current;
    struct core_thread self;
    self.task = tsk;
    self.next = __atomic_exchange_n(&core_state->dumper.next, &self, __ATOMIC_SEQ_CST);
    // The dumper reads our registers only after the last of us is parked.
    if (atomic_dec_and_test(&core_state->nr_threads))
        complete(&core_state->startup);
    for (;;) {
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(self.task))
            break;
        freezable_schedule();
    }
    __set_task_state(tsk, TASK_RUNNING);
}

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
    struct file *file = cprm->file;
    loff_t pos = file->f_pos;
    if (cprm->written + nr > (loff_t)cprm->limit)
        return 0;
    const char *p = static_cast<const char *>(addr);
    while (nr) {
        if (signal_pending(current))
            return 0;
        ssize_t n = __kernel_write(file, p, nr, &pos);
        if (n <= 0)
            return 0;
        file->f_pos = pos;
        cprm->written += n;
        p += n;
        nr -= n;
    }
    return 1;
}

int dump_skip(struct coredump_params *cprm, size_t nr)
{
    static const char zeroes[4096] = {};
    struct file *file = cprm->file;
    if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
        if (cprm->written + (loff_t)nr > (loff_t)cprm->limit)
            return 0;
        if (signal_pending(current) || file->f_op->llseek(file, nr, SEEK_CUR) < 0)
            return 0;
        cprm->written += nr;
        return 1;
    }
    while (nr > sizeof(zeroes)) {
        if (!dump_emit(cprm, zeroes, sizeof(zeroes)))
            return 0;
        nr -= sizeof(zeroes);
    }
    return dump_emit(cprm, zeroes, nr);
}

int dump_align(struct coredump_params *cprm, int align)
{
    if (align <= 0 || (align & (align - 1)))
        return 0;
    unsigned mod = cprm->written & (align - 1);
    return mod ? dump_skip(cprm, align - mod) : 1;
}

} // extern "C"
