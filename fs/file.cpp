// Descriptor tables: the lowest-free search, growth, the lookups that turn
// a descriptor into a file, installing, closing, duplication, the copy at
// fork and the teardown at exit.
//
// Every change of a table (slots, bitmaps, next_fd, the array itself) is
// made under its file_lock, a spinlock: growth drops it around the
// allocation and makes its caller search again.  Lookups read the array
// under RCU; replaced arrays are freed after a grace period, and files
// found there are referenced only if their count is not already zero.
// filp_close is never called with file_lock held.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/resource.h>

#include "fdtable_size.h"

extern "C" {

unsigned int sysctl_nr_open = 1024 * 1024;
const unsigned int sysctl_nr_open_min = 32;
const unsigned int sysctl_nr_open_max = 0x3fffffe0;

struct kmem_cache *files_cachep;

// The boot task's table: the inline array only, shared by nothing yet.
struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .fdt = &init_files.fdtab,
    .fdtab =
        {
            .max_fds = NR_OPEN_DEFAULT,
            .fd = &init_files.fd_array[0],
            .close_on_exec = init_files.close_on_exec_init,
            .open_fds = init_files.open_fds_init,
            .rcu = {},
        },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .fd_array = {},
};

} // extern "C"

namespace {

void *alloc_fdmem(size_t size)
{
    if (fdtable_array_from_kmalloc(size)) {
        void *data = kmalloc(size, GFP_KERNEL_CTX | GFP_QUIET | GFP_FAIL_FAST);
        if (data)
            return data;
    }
    return vmalloc(size);
}

void free_fdtable_now(struct fdtable *fdt)
{
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable_now(container_of(rcu, struct fdtable, rcu)); }

// The tables' bitmaps are arrays of the target's 32-bit longs: the bitmap
// words of the bit operations.
static_assert(sizeof(unsigned long) == sizeof(bitmap_word));
inline bitmap_word *words(unsigned long *map) { return reinterpret_cast<bitmap_word *>(map); }

inline void set_open_fd(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, words(fdt->open_fds)); }
inline void clear_open_fd(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, words(fdt->open_fds)); }
inline bool fd_is_open(unsigned int fd, struct fdtable *fdt) { return test_bit(fd, words(fdt->open_fds)); }
inline void set_cloexec(unsigned int fd, struct fdtable *fdt) { __set_bit(fd, words(fdt->close_on_exec)); }
inline void clear_cloexec(unsigned int fd, struct fdtable *fdt) { __clear_bit(fd, words(fdt->close_on_exec)); }

inline void put_unused_fd_locked(struct files_struct *files, unsigned int fd)
{
    clear_open_fd(fd, files_fdtable(files));
    if (fd < (unsigned int)files->next_fd)
        files->next_fd = (int)fd;
}

// The old slots and bitmaps move over; the rest of the new table is empty.
void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt)
{
    size_t cpy = ofdt->max_fds * sizeof(struct file *);
    size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset((char *)nfdt->fd + cpy, 0, set);

    cpy = ofdt->max_fds / 8;
    set = (nfdt->max_fds - ofdt->max_fds) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set);
}

// Entered and left with file_lock held, dropped in between: 1 when the
// caller must search again, or -ENOMEM / -EMFILE.
int expand_fdtable(struct files_struct *files, unsigned int nr)
{
    spin_unlock(&files->file_lock);
    struct fdtable *new_fdt = alloc_fdtable(nr);
    spin_lock(&files->file_lock);
    if (!new_fdt)
        return -ENOMEM;
    // Only a capped table can be too small: the bound was reached.
    if (unlikely(new_fdt->max_fds <= nr)) {
        free_fdtable_now(new_fdt);
        return -EMFILE;
    }
    struct fdtable *cur_fdt = files_fdtable(files);
    if (nr >= cur_fdt->max_fds) {
        copy_fdtable(new_fdt, cur_fdt);
        rcu_assign_pointer(files->fdt, new_fdt);
        if (cur_fdt != &files->fdtab)
            call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
    } else {
        // Another thread grew it meanwhile.
        free_fdtable_now(new_fdt);
    }
    return 1;
}

// 0 when the table already holds `nr`, 1 when it grew (lock dropped),
// or -EMFILE / -ENOMEM.  file_lock held.
int expand_files(struct files_struct *files, unsigned int nr)
{
    struct fdtable *fdt = files_fdtable(files);
    if (nr < fdt->max_fds)
        return 0;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    return expand_fdtable(files, nr);
}

// Descriptors up to the last nonzero word of the open bitmap.
unsigned int count_open_files(const struct fdtable *fdt)
{
    unsigned int words = fdt->max_fds / BITMAP_WORD_BITS;
    while (words > 0 && !fdt->open_fds[words - 1])
        words--;
    return words * BITMAP_WORD_BITS;
}

// file_lock held; it is released before the old file is closed.
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
    struct fdtable *fdt = files_fdtable(files);
    struct file *tofree = fdt->fd[fd];
    // Reserved by an open that has not installed its file yet: taking the
    // slot now would make that open's install overwrite it.
    if (!tofree && fd_is_open(fd, fdt)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        set_cloexec(fd, fdt);
    else
        clear_cloexec(fd, fdt);
    spin_unlock(&files->file_lock);
    if (tofree)
        filp_close(tofree, files);
    return (int)fd;
}

// A reference taken under RCU: a file whose count already reached zero
// is being released and must not come back.
bool get_file_unless_zero(struct file *file)
{
    long c = atomic_long_read(&file->f_count);
    while (c != 0) {
        if (__atomic_compare_exchange_n(&file->f_count.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

void close_files(struct files_struct *files)
{
    // The last user is gone: nothing else can change the table.
    struct fdtable *fdt = rcu_dereference_raw(files->fdt);
    unsigned int i = 0;
    for (unsigned int j = 0;; j++) {
        i = j * BITMAP_WORD_BITS;
        if (i >= fdt->max_fds)
            break;
        unsigned long set = fdt->open_fds[j];
        for (; set; i++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_SEQ_CST);
            if (file) {
                filp_close(file, files);
                cond_resched();
            }
        }
    }
}

inline struct file *fcheck(unsigned int fd) { return __fcheck_files(current->files, fd); }

} // namespace

extern "C" {

struct fdtable *alloc_fdtable(unsigned int nr)
{
    unsigned int slots = fdtable_slots(nr, sysctl_nr_open);
    struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(struct fdtable), GFP_KERNEL_CTX);
    if (!fdt)
        return nullptr;
    fdt->max_fds = slots;
    fdt->fd = (struct file **)alloc_fdmem(slots * sizeof(struct file *));
    if (!fdt->fd)
        goto out_fdt;
    {
        char *bits = (char *)alloc_fdmem(fdtable_bitmap_bytes(slots));
        if (!bits)
            goto out_arr;
        fdt->open_fds = (unsigned long *)bits;
        fdt->close_on_exec = (unsigned long *)(bits + slots / 8);
    }
    return fdt;

out_arr:
    kvfree(fdt->fd);
out_fdt:
    kfree(fdt);
    return nullptr;
}

int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
    int error;
    unsigned int fd;
    struct fdtable *fdt;

    spin_lock(&files->file_lock);
repeat:
    fdt = files_fdtable(files);
    fd = start;
    if (fd < (unsigned int)files->next_fd)
        fd = (unsigned int)files->next_fd;
    if (fd < fdt->max_fds)
        fd = (unsigned int)find_next_zero_bit(words(fdt->open_fds), fdt->max_fds, fd);

    error = -EMFILE;
    if (fd >= end)
        goto out;

    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    if (error)
        goto repeat;
    fdt = files_fdtable(files);

    if (start <= (unsigned int)files->next_fd)
        files->next_fd = (int)fd + 1;
    set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        set_cloexec(fd, fdt);
    else
        clear_cloexec(fd, fdt);
    error = (int)fd;
    if (unlikely(fdt->fd[fd] != nullptr)) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", (int)fd);
        rcu_assign_pointer(fdt->fd[fd], nullptr);
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

int get_unused_fd_flags(unsigned int flags)
{
    return __alloc_fd(current->files, 0, (unsigned int)rlimit(RLIMIT_NOFILE), flags);
}

void put_unused_fd(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    put_unused_fd_locked(files, fd);
    spin_unlock(&files->file_lock);
}

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
    spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file) { __fd_install(current->files, fd, file); }

int __close_fd(struct files_struct *files, unsigned int fd)
{
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
    if (!file) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    rcu_assign_pointer(fdt->fd[fd], nullptr);
    clear_cloexec(fd, fdt);
    put_unused_fd_locked(files, fd);
    spin_unlock(&files->file_lock);
    return filp_close(file, files);
}

struct file *__fget(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    rcu_read_lock();
    struct file *file = __fcheck_files(files, fd);
    if (file && ((file->f_mode & mask) || !get_file_unless_zero(file)))
        file = nullptr;
    rcu_read_unlock();
    return file;
}

struct file *fget(unsigned int fd) { return __fget(fd, FM_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// A table no other task shares cannot lose the descriptor during the
// caller's system call: the file is used without a reference.
unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    if (atomic_read(&files->count) == 1) {
        struct file *file = __fcheck_files(files, fd);
        if (!file || unlikely(file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = __fget(fd, mask);
    if (!file)
        return 0;
    return FDPUT_FPUT | (unsigned long)file;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FM_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd)
{
    unsigned long v = __fdget(fd);
    struct file *file = (struct file *)(v & ~3ul);
    if (file && (file->f_mode & FM_ATOMIC_POS)) {
        if (file_count(file) > 1) {
            v |= FDPUT_POS_UNLOCK;
            mutex_lock(&file->f_pos_lock);
        }
    }
    return v;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

void set_close_on_exec(unsigned int fd, int flag)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    if (flag)
        set_cloexec(fd, fdt);
    else
        clear_cloexec(fd, fdt);
    spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
    struct files_struct *files = current->files;
    rcu_read_lock();
    struct fdtable *fdt = files_fdtable(files);
    bool res = fd < fdt->max_fds && test_bit(fd, words(fdt->close_on_exec));
    rcu_read_unlock();
    return res;
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
    struct files_struct *files = current->files;
    if (!file)
        return __close_fd(files, fd);
    if (fd >= rlimit(RLIMIT_NOFILE))
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
    unsigned long limit = rlimit(RLIMIT_NOFILE);
    if (from >= limit)
        return -EINVAL;
    int err = __alloc_fd(current->files, from, (unsigned int)limit, flags);
    if (err >= 0) {
        get_file(file);
        fd_install((unsigned int)err, file);
    }
    return err;
}

int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
               const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_lock(&files->file_lock);
    for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
        struct file *file = fdt->fd[n];
        if (!file)
            continue;
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
    *errorp = -ENOMEM;
    struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL_CTX);
    if (!newf)
        return nullptr;

    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->file_lock);
    newf->next_fd = 0;
    struct fdtable *new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->fd = &newf->fd_array[0];

    spin_lock(&oldf->file_lock);
    struct fdtable *old_fdt = files_fdtable(oldf);
    unsigned int open_files = count_open_files(old_fdt);

    // The inline array is too small: allocate one that holds every open
    // descriptor, re-counting after the lock was dropped.
    while (unlikely(open_files > new_fdt->max_fds)) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            free_fdtable_now(new_fdt);
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (unlikely(new_fdt->max_fds < open_files)) {
            free_fdtable_now(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = count_open_files(old_fdt);
    }

    memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
    memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
    for (unsigned int i = 0; i < open_files; i++) {
        struct file *f = old_fdt->fd[i];
        if (f)
            get_file(f);
        else
            // Reserved in the parent but not installed yet: the open that
            // reserved it installs into the parent's table only.
            clear_open_fd(i, new_fdt);
        new_fdt->fd[i] = f;
    }
    spin_unlock(&oldf->file_lock);

    memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    memset((char *)new_fdt->open_fds + open_files / 8, 0, (new_fdt->max_fds - open_files) / 8);
    memset((char *)new_fdt->close_on_exec + open_files / 8, 0, (new_fdt->max_fds - open_files) / 8);

    rcu_assign_pointer(newf->fdt, new_fdt);
    *errorp = 0;
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

struct files_struct *get_files_struct(struct task_struct *task)
{
    task_lock(task);
    struct files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    task_unlock(task);
    return files;
}

void put_files_struct(struct files_struct *files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    close_files(files);
    // No one else can reach the table: a grown array goes at once.
    struct fdtable *fdt = rcu_dereference_raw(files->fdt);
    if (fdt != &files->fdtab)
        free_fdtable_now(fdt);
    kmem_cache_free(files_cachep, files);
}

void reset_files_struct(struct files_struct *files)
{
    struct task_struct *tsk = current;
    struct files_struct *old = tsk->files;
    task_lock(tsk);
    tsk->files = files;
    task_unlock(tsk);
    put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (!files)
        return;
    task_lock(tsk);
    tsk->files = nullptr;
    task_unlock(tsk);
    put_files_struct(files);
}

void do_close_on_exec(struct files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        // Re-read: the table may have grown while the lock was dropped.
        struct fdtable *fdt = files_fdtable(files);
        unsigned int fd = i * BITMAP_WORD_BITS;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], nullptr);
            put_unused_fd_locked(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
            fdt = files_fdtable(files);
        }
    }
    spin_unlock(&files->file_lock);
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    struct files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= rlimit(RLIMIT_NOFILE))
        return -EBADF;

    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    struct file *file = fcheck(oldfd);
    if (unlikely(!file)) {
        err = -EBADF;
        goto out_unlock;
    }
    if (unlikely(err < 0)) {
        // A descriptor past the system's bound is as bad as a closed one.
        if (err == -EMFILE)
            err = -EBADF;
        goto out_unlock;
    }
    return do_dup2(files, file, newfd, (unsigned int)flags);

out_unlock:
    spin_unlock(&files->file_lock);
    return err;
}

long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    if (unlikely(newfd == oldfd)) {
        rcu_read_lock();
        long retval = __fcheck_files(current->files, oldfd) ? (long)oldfd : -EBADF;
        rcu_read_unlock();
        return retval;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes)
{
    long ret = -EBADF;
    struct file *file = fget_raw(fildes);
    if (file) {
        ret = get_unused_fd_flags(0);
        if (ret >= 0)
            fd_install((unsigned int)ret, file);
        else
            fput(file);
    }
    return ret;
}

} // extern "C"
