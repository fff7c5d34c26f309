// The per-process directories of /proc: one directory per process in the
// root, one per thread in its "task" directory, and the fixed tables of
// entries inside them.  Nothing is made at fork: every name is a dentry
// built on demand by lookup or listing, holding a reference to the pid
// (never the task), so an inode outlives its task harmlessly; the task is
// looked up again on every operation and a dentry whose task is gone fails
// its next revalidation.  Access follows the tracing check (read mode) and
// the mount's hidepid option.
#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/gfp.h>
#include <tovix/group_info.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/ptrace.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The root lists "self" here and process n at TGID_OFFSET + n; past every
// possible process number the listing is over.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 1;
constexpr loff_t PROC_PID_LIST_END = TGID_OFFSET + PID_MAX_LIMIT;
static_assert(PROC_PID_LIST_END == 33025);

// Room for a decimal process number and its terminator.
constexpr int PROC_NUMBUF = 13;

constexpr umode_t PID_DIR_MODE = S_IFDIR | S_IRUGO | S_IXUGO;

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

struct pid_namespace *sb_pid_ns(const struct super_block *sb) { return static_cast<struct pid_namespace *>(sb->s_fs_info); }

// Makes a fresh dentry findable with its inode.
void bind_dentry(struct dentry *dentry, struct inode *inode)
{
    d_instantiate(dentry, inode);
    d_rehash(dentry);
}

unsigned int pid_entry_count_dirs(const struct pid_entry *entries, unsigned int n)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(entries[i].mode))
            ++count;
    return count;
}

// The owner an inode of `task` shows: the task's effective ids for the
// process directories themselves and for a dumpable task, root otherwise,
// so that a process that made itself undumpable keeps its files private.
void task_inode_owner(struct task_struct *task, const struct inode *inode, kuid_t *uid, kgid_t *gid)
{
    if (inode->i_mode == PID_DIR_MODE || task_dumpable(task)) {
        rcu_read_lock();
        const struct cred *cred = __task_cred(task);
        *uid = cred->euid;
        *gid = cred->egid;
        rcu_read_unlock();
    } else {
        *uid = GLOBAL_ROOT_UID;
        *gid = GLOBAL_ROOT_GID;
    }
}

// The hidepid rule: below `hide_pid_min` everybody sees the task; above
// it the mount's gid= group and whoever may inspect the task do.
bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min)
{
    if (pid->hide_pid < hide_pid_min)
        return true;
    if (in_group_p(pid->pid_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ);
}

int proc_pid_permission(struct inode *inode, int mask)
{
    struct pid_namespace *pid = sb_pid_ns(inode->i_sb);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(pid, task, 1);
    put_task_struct(task);
    if (!has_perms) {
        // With hidepid=2 the directory must look absent, not forbidden.
        if (pid->hide_pid == 2)
            return -ENOENT;
        return -EPERM;
    }
    return generic_permission(inode, mask);
}

// ---- The path links: cwd, root, exe (and the map_files entries).

bool proc_fd_access_allowed(struct inode *inode)
{
    struct task_struct *task = get_proc_task(inode);
    bool allowed = false;
    if (task) {
        allowed = ptrace_may_access(task, PTRACE_MODE_READ);
        put_task_struct(task);
    }
    return allowed;
}

void *proc_pid_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return ERR_PTR(-EACCES);
    struct path path;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return ERR_PTR(error);
    nd_jump_link(nd, &path);
    return nullptr;
}

// The path's text, without a terminating NUL, cut to the caller's length.
int do_proc_readlink(struct path *path, char *buffer, int buflen)
{
    char *tmp = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL_CTX));
    if (!tmp)
        return -ENOMEM;
    char *pathname = d_path(path, tmp, PAGE_SIZE);
    int len = (int)PTR_ERR(pathname);
    if (!IS_ERR(pathname)) {
        len = (int)(tmp + PAGE_SIZE - 1 - pathname);
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (unsigned long)len))
            len = -EFAULT;
    }
    free_page(reinterpret_cast<unsigned long>(tmp));
    return len;
}

int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    struct path path;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return error;
    error = do_proc_readlink(&path, buffer, buflen);
    path_put(&path);
    return error;
}

int proc_cwd_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_pwd(task->fs, path);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

int proc_root_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_root(task->fs, path);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    struct file *exe_file = get_mm_exe_file(mm);
    mmput(mm);
    if (!exe_file)
        return -ENOENT;
    *exe_path = exe_file->f_path;
    path_get(&exe_file->f_path);
    fput(exe_file);
    return 0;
}

// ---- Table directories.

int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    const struct pid_entry *p = static_cast<const struct pid_entry *>(ptr);
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = p->mode;
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iop)
        inode->i_op = p->iop;
    if (p->fop)
        inode->i_fop = p->fop;
    ei->op = p->op;
    d_set_d_op(dentry, &pid_dentry_operations);
    bind_dentry(dentry, inode);
    // The task may have died while the inode was made.
    if (pid_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
                                  unsigned int nents)
{
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return err_ptr<struct dentry>(-ENOENT);
    int error = -ENOENT;
    for (unsigned int i = 0; i < nents; i++) {
        const struct pid_entry *p = &ents[i];
        if (p->len != (int)dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, p->name, (size_t)p->len)) {
            error = proc_pident_instantiate(dir, dentry, task, p);
            break;
        }
    }
    put_task_struct(task);
    return err_ptr<struct dentry>(error);
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                        unsigned int nents)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (proc_dir_emit_dots(file, ctx) && ctx->pos < (loff_t)nents + 2) {
        for (const struct pid_entry *p = ents + (ctx->pos - 2); p != ents + nents; p++) {
            if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

// ---- attr

const struct pid_entry attr_dir_stuff[] = {
    REG("current", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("prev", S_IRUGO, proc_pid_attr_operations),
    REG("exec", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("fscreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("keycreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
    REG("sockcreate", S_IRUGO | S_IWUGO, proc_pid_attr_operations),
};
static_assert(ARRAY_SIZE(attr_dir_stuff) == 6);

int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_pident_lookup(dir, dentry, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

constinit const struct file_operations proc_attr_dir_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_attr_dir_readdir,
};

constinit const struct inode_operations proc_attr_dir_inode_operations = {
    .lookup = proc_attr_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// ---- map_files: one link per memory area that maps a file, named by
// its bounds.

// Parses "start-end" in lower-case hexadecimal without leading zeros; the
// exact form is what the listing produces, so nothing else resolves.
bool dname_to_vma_addr(const struct dentry *dentry, unsigned long *start, unsigned long *end)
{
    const unsigned char *s = dentry->d_name.name;
    unsigned int len = dentry->d_name.len;
    unsigned int i = 0;
    unsigned long vals[2] = {0, 0};
    for (int part = 0; part < 2; part++) {
        unsigned int first = i;
        while (i < len && s[i] != '-') {
            unsigned char c = s[i];
            unsigned int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return false;
            if (vals[part] >> (sizeof(unsigned long) * 8 - 4))
                return false;
            vals[part] = vals[part] << 4 | digit;
            i++;
        }
        if (i == first || (i - first > 1 && s[first] == '0'))
            return false;
        if (part == 0) {
            if (i == len)
                return false;
            i++; // the '-'
        }
    }
    if (i != len)
        return false;
    *start = vals[0];
    *end = vals[1];
    return true;
}

// The area with exactly these bounds (mmap_sem held).
struct vm_area_struct *find_exact_area(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    struct vm_area_struct *vma = find_vma(mm, start);
    if (vma && (vma->vm_start != start || vma->vm_end != end))
        vma = nullptr;
    return vma;
}

int map_files_d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    if (!capable(CAP_SYS_ADMIN)) {
        d_drop(dentry);
        return -EPERM;
    }
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    if (!task) {
        d_drop(dentry);
        return 0;
    }
    bool exact_vma_exists = false;
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
    if (!IS_ERR_OR_NULL(mm)) {
        unsigned long start, end;
        if (dname_to_vma_addr(dentry, &start, &end)) {
            down_read(&mm->mmap_sem);
            exact_vma_exists = find_exact_area(mm, start, end) != nullptr;
            up_read(&mm->mmap_sem);
        }
        mmput(mm);
    }
    int status = 0;
    if (exact_vma_exists) {
        task_inode_owner(task, inode, &inode->i_uid, &inode->i_gid);
        security_task_to_inode(task, inode);
        status = 1;
    }
    put_task_struct(task);
    if (!status)
        d_drop(dentry);
    return status;
}

constinit const struct dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

int proc_map_files_get_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    int rc = -EINVAL;
    unsigned long start, end;
    if (dname_to_vma_addr(dentry, &start, &end)) {
        rc = -ENOENT;
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = find_exact_area(mm, start, end);
        if (vma && vma->vm_file) {
            *path = vma->vm_file->f_path;
            path_get(path);
            rc = 0;
        }
        up_read(&mm->mmap_sem);
    }
    mmput(mm);
    return rc;
}

// The file's open mode as the link's permission bits.
int proc_map_files_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                               const void *ptr)
{
    fmode_t mode = (fmode_t)(unsigned long)ptr;
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->op.proc_get_link = proc_map_files_get_link;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    inode->i_mode = S_IFLNK;
    if (mode & FM_READ)
        inode->i_mode |= S_IRUSR;
    if (mode & FM_WRITE)
        inode->i_mode |= S_IWUSR;
    d_set_d_op(dentry, &tid_map_files_dentry_operations);
    bind_dentry(dentry, inode);
    return 0;
}

struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    if (!capable(CAP_SYS_ADMIN))
        return err_ptr<struct dentry>(-EPERM);
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return err_ptr<struct dentry>(-ENOENT);
    int result = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        result = -ENOENT;
        unsigned long start, end;
        struct mm_struct *mm = dname_to_vma_addr(dentry, &start, &end) ? get_task_mm(task) : nullptr;
        if (mm) {
            down_read(&mm->mmap_sem);
            struct vm_area_struct *vma = find_exact_area(mm, start, end);
            if (vma && vma->vm_file)
                result = proc_map_files_instantiate(dir, dentry, task,
                                                    (void *)(unsigned long)vma->vm_file->f_mode);
            up_read(&mm->mmap_sem);
            mmput(mm);
        }
    }
    put_task_struct(task);
    return err_ptr<struct dentry>(result);
}

// One collected name: the areas are read under mmap_sem, emitted after it.
struct map_files_info {
    fmode_t mode;
    unsigned int len;
    char name[4 * sizeof(long) + 2]; // max: %lx-%lx\0
};

int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    int ret = -EACCES;
    if (!ptrace_may_access(task, PTRACE_MODE_READ))
        goto out_put_task;
    ret = 0;
    if (!proc_dir_emit_dots(file, ctx))
        goto out_put_task;
    {
        struct mm_struct *mm = get_task_mm(task);
        if (!mm)
            goto out_put_task;
        down_read(&mm->mmap_sem);
        unsigned long nr_files = 0;
        loff_t pos = 2;
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (vma->vm_file && ++pos > ctx->pos)
                nr_files++;
        }
        struct map_files_info *info = nullptr;
        if (nr_files) {
            info = static_cast<struct map_files_info *>(kmalloc(nr_files * sizeof(*info), GFP_KERNEL_CTX));
            if (!info) {
                ret = -ENOMEM;
                up_read(&mm->mmap_sem);
                mmput(mm);
                goto out_put_task;
            }
            unsigned long i = 0;
            pos = 2;
            for (struct vm_area_struct *vma = mm->mmap; vma && i < nr_files; vma = vma->vm_next) {
                if (!vma->vm_file || ++pos <= ctx->pos)
                    continue;
                info[i].mode = vma->vm_file->f_mode;
                info[i].len = (unsigned int)snprintf(info[i].name, sizeof(info[i].name), "%lx-%lx", vma->vm_start,
                                                     vma->vm_end);
                i++;
            }
        }
        up_read(&mm->mmap_sem);
        for (unsigned long i = 0; i < nr_files; i++) {
            if (!proc_fill_cache(file, ctx, info[i].name, (int)info[i].len, proc_map_files_instantiate, task,
                                 (void *)(unsigned long)info[i].mode))
                break;
            ctx->pos++;
        }
        kfree(info);
        mmput(mm);
    }
out_put_task:
    put_task_struct(task);
    return ret;
}

constinit const struct inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

constinit const struct file_operations proc_map_files_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_map_files_readdir,
};

// ---- task: the threads of a process.

int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr);

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    int result = -ENOENT;
    struct task_struct *leader = get_proc_task(dir);
    if (!leader)
        return err_ptr<struct dentry>(result);
    unsigned int tid = name_to_int(&dentry->d_name);
    if (tid != ~0U) {
        struct pid_namespace *ns = sb_pid_ns(dentry->d_sb);
        rcu_read_lock();
        struct task_struct *task = find_task_by_pid_ns((int)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            if (same_thread_group(leader, task))
                result = proc_task_instantiate(dir, dentry, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return err_ptr<struct dentry>(result);
}

// The first thread to list: the one whose emit was refused last time when
// it is still in the group, else the (f_pos)-th in thread order.
struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
    unsigned long nr = (unsigned long)f_pos;
    if ((loff_t)nr != f_pos)
        return nullptr;
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(pid, PIDTYPE_PID);
    if (task) {
        if (tid && nr) {
            struct task_struct *found = find_task_by_pid_ns(tid, ns);
            if (found && same_thread_group(found, task))
                pos = found;
        }
        if (!pos && nr < (unsigned long)get_nr_threads(task)) {
            struct task_struct *leader = task->group_leader;
            struct task_struct *t = leader;
            for (;;) {
                if (!nr--) {
                    pos = t;
                    break;
                }
                t = next_thread(t);
                if (t == leader)
                    break;
            }
        }
        if (pos)
            get_task_struct(pos);
    }
    rcu_read_unlock();
    return pos;
}

// The thread after `start`, dropping `start`; none once it has exited or
// the list wraps to the leader.
struct task_struct *next_tid(struct task_struct *start)
{
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    if (start->pids[PIDTYPE_PID].pid) {
        pos = next_thread(start);
        if (pos == start->group_leader)
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

bool proc_inode_is_dead(struct inode *inode) { return !proc_pid(inode)->tasks[PIDTYPE_PID].first; }

int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (proc_inode_is_dead(inode))
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        return 0;
    // f_version keeps the thread whose emit was refused: positions move
    // when threads exit, the thread itself does not.
    struct pid_namespace *ns = sb_pid_ns(inode->i_sb);
    int tid = (int)file->f_version;
    file->f_version = 0;
    for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
         task = next_tid(task), ctx->pos++) {
        char name[PROC_NUMBUF];
        tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
        int len = snprintf(name, sizeof(name), "%d", tid);
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            file->f_version = (u64)tid;
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct task_struct *p = get_proc_task(inode);
    if (p) {
        stat->nlink += (unsigned int)get_nr_threads(p);
        put_task_struct(p);
    }
    return 0;
}

constinit const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

constinit const struct file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_readdir,
};

// ---- The two tables.

const struct pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations, proc_map_files_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
    REG("autogroup", S_IRUGO | S_IWUSR, proc_pid_sched_autogroup_operations),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("syscall", S_IRUSR, proc_pid_syscall),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    REG("cpuset", S_IRUGO, proc_cpuset_operations),
    REG("cgroup", S_IRUGO, proc_cgroup_operations),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
    REG("sessionid", S_IRUGO, proc_sessionid_operations),
    REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
    INF("io", S_IRUSR, proc_tgid_io_accounting),
    REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
    REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
    REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
    REG("timers", S_IRUGO, proc_timers_operations),
};
static_assert(ARRAY_SIZE(tgid_base_stuff) == 44);

const struct pid_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    INF("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    INF("limits", S_IRUGO, proc_pid_limits),
    REG("sched", S_IRUGO | S_IWUSR, proc_pid_sched_operations),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    INF("syscall", S_IRUSR, proc_pid_syscall),
    INF("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_tid_maps_operations),
    REG("children", S_IRUGO, proc_tid_children_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
    INF("wchan", S_IRUGO, proc_pid_wchan),
    REG("cpuset", S_IRUGO, proc_cpuset_operations),
    REG("cgroup", S_IRUGO, proc_cgroup_operations),
    INF("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
    REG("sessionid", S_IRUGO, proc_sessionid_operations),
    INF("io", S_IRUSR, proc_tid_io_accounting),
    REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
    REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
    REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
};
static_assert(ARRAY_SIZE(tid_base_stuff) == 38);

int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

constinit const struct file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};

constinit const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

constinit const struct file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

constinit const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = PID_DIR_MODE;
    inode->i_op = &proc_tid_base_inode_operations;
    inode->i_fop = &proc_tid_base_operations;
    inode->i_flags |= IFL_IMMUTABLE;
    set_nlink(inode, 2 + pid_entry_count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));
    d_set_d_op(dentry, &pid_dentry_operations);
    bind_dentry(dentry, inode);
    if (pid_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = PID_DIR_MODE;
    inode->i_op = &proc_tgid_base_inode_operations;
    inode->i_fop = &proc_tgid_base_operations;
    inode->i_flags |= IFL_IMMUTABLE;
    set_nlink(inode, 2 + pid_entry_count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));
    d_set_d_op(dentry, &pid_dentry_operations);
    bind_dentry(dentry, inode);
    if (pid_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

// ---- The process listing of the root.

struct tgid_iter {
    unsigned int tgid;
    struct task_struct *task;
};

// The next thread-group leader at or above iter.tgid, with a reference;
// the previous one's reference is dropped.
struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
    if (iter.task)
        put_task_struct(iter.task);
    rcu_read_lock();
    for (;;) {
        iter.task = nullptr;
        struct pid *pid = find_ge_pid((int)iter.tgid, ns);
        if (!pid)
            break;
        iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
        iter.task = pid_task(pid, PIDTYPE_PID);
        // A thread's number is a task's but not a process's: only the
        // leader's pid stands for the group.
        if (iter.task && has_group_leader_pid(iter.task)) {
            get_task_struct(iter.task);
            break;
        }
        iter.tgid += 1;
    }
    rcu_read_unlock();
    return iter;
}

// Drops the cached names of one task from one proc mount: its own
// directory and its entry under its leader's "task".
void proc_flush_task_mnt(struct vfsmount *mnt, int pid, int tgid)
{
    char buf[PROC_NUMBUF];
    struct qstr name;
    name.name = reinterpret_cast<const unsigned char *>(buf);
    name.len = (u32)snprintf(buf, sizeof(buf), "%d", pid);
    struct dentry *dentry = d_hash_and_lookup(mnt->mnt_root, &name);
    if (dentry && !IS_ERR(dentry)) {
        shrink_dcache_parent(dentry);
        d_drop(dentry);
        dput(dentry);
    }

    name.name = reinterpret_cast<const unsigned char *>(buf);
    name.len = (u32)snprintf(buf, sizeof(buf), "%d", tgid);
    struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &name);
    if (!leader || IS_ERR(leader))
        return;

    name.name = reinterpret_cast<const unsigned char *>("task");
    name.len = 4;
    struct dentry *dir = d_hash_and_lookup(leader, &name);
    if (dir && !IS_ERR(dir)) {
        name.name = reinterpret_cast<const unsigned char *>(buf);
        name.len = (u32)snprintf(buf, sizeof(buf), "%d", pid);
        dentry = d_hash_and_lookup(dir, &name);
        if (dentry && !IS_ERR(dentry)) {
            shrink_dcache_parent(dentry);
            d_drop(dentry);
            dput(dentry);
        }
        dput(dir);
    }
    dput(leader);
}

} // namespace

extern "C" {

constinit const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

constinit const struct inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

constinit const struct dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

unsigned int name_to_int(const struct qstr *qstr)
{
    const unsigned char *name = qstr->name;
    unsigned int len = qstr->len;
    unsigned int n = 0;
    if (len > 1 && *name == '0')
        return ~0U;
    while (len-- > 0) {
        unsigned int c = (unsigned int)*name++ - '0';
        if (c > 9)
            return ~0U;
        // One more digit must keep the value below 4294967295.
        if (n >= (~0U - 9) / 10)
            return ~0U;
        n = n * 10 + c;
    }
    return n;
}

bool proc_dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *dentry = file->f_path.dentry;
        spin_lock(&dentry->d_lock);
        unsigned long ino = dentry->d_parent->d_inode->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

bool task_dumpable(struct task_struct *task)
{
    int dumpable = 0;
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm)
        dumpable = get_dumpable(mm);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    inode->i_op = &proc_def_inode_operations;
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    if (task_dumpable(task)) {
        rcu_read_lock();
        const struct cred *cred = __task_cred(task);
        inode->i_uid = cred->euid;
        inode->i_gid = cred->egid;
        rcu_read_unlock();
    }
    security_task_to_inode(task, inode);
    return inode;
}

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = inode ? get_proc_task(inode) : nullptr;
    if (task) {
        task_inode_owner(task, inode, &inode->i_uid, &inode->i_gid);
        inode->i_mode &= ~(S_ISUID | S_ISGID);
        security_task_to_inode(task, inode);
        put_task_struct(task);
        return 1;
    }
    d_drop(dentry);
    return 0;
}

int pid_delete_dentry(const struct dentry *dentry)
{
    // A dead task's names are of no further use: drop them at once.
    return dentry->d_inode && proc_inode_is_dead(dentry->d_inode);
}

int pid_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct pid_namespace *pid = sb_pid_ns(inode->i_sb);
    generic_fillattr(inode, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    struct task_struct *task = get_proc_task(inode);
    if (task) {
        if (!has_pid_permissions(pid, task, 2)) {
            put_task_struct(task);
            // With hidepid=2 others' processes look absent.
            return -ENOENT;
        }
        task_inode_owner(task, inode, &stat->uid, &stat->gid);
        put_task_struct(task);
    }
    return 0;
}

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    if (attr->ia_valid & IA_MODE)
        return -EPERM;
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    struct dentry *dir = file->f_path.dentry;
    struct qstr qname = QSTR_INIT(name, (u32)len);
    struct dentry *child = d_hash_and_lookup(dir, &qname);
    if (IS_ERR(child))
        child = nullptr;
    if (!child) {
        child = d_alloc(dir, &qname);
        if (!child)
            return dir_emit(ctx, name, len, 1, DT_UNKNOWN);
        if (instantiate(dir->d_inode, child, task, ptr) < 0) {
            dput(child);
            return dir_emit(ctx, name, len, 1, DT_UNKNOWN);
        }
    }
    struct inode *inode = child->d_inode;
    unsigned long ino = inode ? inode->i_ino : 1;
    unsigned int type = inode ? inode->i_mode >> 12 : DT_UNKNOWN;
    dput(child);
    return dir_emit(ctx, name, len, ino, type);
}

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    int result = -ENOENT;
    unsigned int tgid = name_to_int(&dentry->d_name);
    if (tgid == ~0U)
        return err_ptr<struct dentry>(result);
    // Any task number resolves, a thread's too, though only leaders are
    // listed.
    struct pid_namespace *ns = sb_pid_ns(dentry->d_sb);
    rcu_read_lock();
    struct task_struct *task = find_task_by_pid_ns((int)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (task) {
        result = proc_pid_instantiate(dir, dentry, task, nullptr);
        put_task_struct(task);
    }
    return err_ptr<struct dentry>(result);
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    struct pid_namespace *ns = sb_pid_ns(file_inode(file)->i_sb);
    loff_t pos = ctx->pos;
    if (pos >= PROC_PID_LIST_END)
        return 0;
    struct tgid_iter iter;
    if (pos <= FIRST_PROCESS_ENTRY) {
        struct dentry *self = ns->proc_self;
        if (self && self->d_inode && !dir_emit(ctx, "self", 4, self->d_inode->i_ino, DT_LNK))
            return 0;
        iter.tgid = 0;
    } else {
        iter.tgid = (unsigned int)(pos - TGID_OFFSET);
    }
    iter.task = nullptr;
    for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
        if (!has_pid_permissions(ns, iter.task, 2))
            continue;
        char name[PROC_NUMBUF];
        int len = snprintf(name, sizeof(name), "%u", iter.tgid);
        ctx->pos = iter.tgid + TGID_OFFSET;
        if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
            put_task_struct(iter.task);
            return 0;
        }
    }
    ctx->pos = PROC_PID_LIST_END;
    return 0;
}

void proc_flush_task(struct task_struct *task)
{
    struct pid *pid = task_pid(task);
    struct pid *tgid = task_tgid(task);
    if (!pid || !tgid)
        return;
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = &pid->numbers[i];
        // A namespace whose proc is not mounted yet has nothing cached.
        if (upid->ns->proc_mnt)
            proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, tgid->numbers[i].nr);
    }
}

} // extern "C"
