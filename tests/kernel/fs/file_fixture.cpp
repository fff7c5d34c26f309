// The stand-alone open file of the descriptor and I/O suites (see
// file_fixture.h).
#include "file_fixture.h"

#include <tovix/err.h>
#include <tovix/init.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/mm.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/wait.h>

namespace {

// Every superblock has its operations, even when none is filled in.
const struct super_operations no_super_ops = {};
const struct address_space_operations no_aops = {};

struct file_fixture *of(struct file *file) { return (struct file_fixture *)file->private_data; }

ssize_t fixture_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    struct file_fixture *f = of(file);
    atomic_inc(&f->reads);
    f->last_count = count;
    f->last_pos = *pos;
    loff_t size = i_size_read(f->inode);
    if (*pos >= size)
        return 0;
    size_t n = (size_t)(size - *pos) < count ? (size_t)(size - *pos) : count;
    if (copy_to_user(buf, f->data + *pos, n))
        return -EFAULT;
    *pos += (loff_t)n;
    return (ssize_t)n;
}

ssize_t fixture_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    struct file_fixture *f = of(file);
    atomic_inc(&f->writes);
    f->last_count = count;
    f->last_pos = *pos;
    if (*pos >= (loff_t)FILE_FIXTURE_SIZE)
        return -ENOSPC;
    size_t n = FILE_FIXTURE_SIZE - (size_t)*pos < count ? FILE_FIXTURE_SIZE - (size_t)*pos : count;
    if (copy_from_user(f->data + *pos, buf, n))
        return -EFAULT;
    *pos += (loff_t)n;
    if (*pos > i_size_read(f->inode))
        i_size_write(f->inode, *pos);
    return (ssize_t)n;
}

int fixture_release(struct inode *, struct file *file)
{
    atomic_inc(&of(file)->releases);
    return 0;
}

int fixture_flush(struct file *file, fl_owner_t)
{
    atomic_inc(&of(file)->flushes);
    return 0;
}

long fixture_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct file_fixture *f = of(file);
    f->fallocate_args[0] = mode;
    f->fallocate_args[1] = (long)offset;
    f->fallocate_args[2] = (long)len;
    return 0;
}

long fixture_ioctl(struct file *file, unsigned int, unsigned long) { return of(file)->ioctl_result; }

void free_parts(struct file_fixture *f)
{
    if (f->sb) {
        for (auto &c : f->sb->s_writers.counter)
            percpu_counter_destroy(&c);
    }
    kfree(f->inode);
    kfree(f->sb);
    kfree(f->data);
    f->inode = nullptr;
    f->sb = nullptr;
    f->data = nullptr;
}

} // namespace

int file_fixture_begin(ktest *t, struct file_fixture *f, fmode_t mode)
{
    *f = {};
    if (!nr_files.counters) {
        KT_EXPECT(t, !"no open-file caches: run the file_boot suite first");
        return -ENODEV;
    }
    f->sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL_CTX);
    f->inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL_CTX);
    f->data = (unsigned char *)kzalloc(FILE_FIXTURE_SIZE, GFP_KERNEL_CTX);
    if (!f->sb || !f->inode || !f->data) {
        free_parts(f);
        KT_EXPECT(t, !"no memory for the file fixture");
        return -ENOMEM;
    }

    struct super_block *sb = f->sb;
    sb->s_op = &no_super_ops;
    sb->s_maxbytes = 0x7fffffffffffffffLL;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    init_rwsem(&sb->s_umount);
    for (auto &c : sb->s_writers.counter)
        percpu_counter_init(&c, 0);
    init_waitqueue_head(&sb->s_writers.wait);
    init_waitqueue_head(&sb->s_writers.wait_unfrozen);

    struct inode *inode = f->inode;
    inode->i_mode = S_IFREG | 0644;
    inode->i_sb = sb;
    inode->i_op = &f->iops;
    inode->i_fop = &f->fops;
    inode->i_mapping = &inode->i_data;
    inode->i_data.host = inode;
    inode->i_data.a_ops = &no_aops;
    inode->i_blkbits = 12;
    spin_lock_init(&inode->i_lock);
    mutex_init(&inode->i_mutex);
    seqcount_init(&inode->i_size_seqcount);
    atomic_set(&inode->i_count, 1);

    f->fops.llseek = generic_file_llseek;
    f->fops.read = fixture_read;
    f->fops.write = fixture_write;
    f->fops.release = fixture_release;
    f->fops.flush = fixture_flush;
    f->fops.fallocate = fixture_fallocate;
    f->fops.unlocked_ioctl = fixture_ioctl;
    f->ioctl_result = -ENOIOCTLCMD;

    struct file *file = get_empty_filp();
    if (IS_ERR(file)) {
        free_parts(f);
        KT_EXPECT(t, !"no file for the fixture");
        return (int)PTR_ERR(file);
    }
    file->f_inode = inode;
    file->f_mapping = inode->i_mapping;
    file->f_op = &f->fops;
    file->f_mode = mode | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_NONOTIFY | FM_ATOMIC_POS;
    if (mode & FM_READ)
        file->f_mode |= FM_CAN_READ;
    if (mode & FM_WRITE)
        file->f_mode |= FM_CAN_WRITE;
    file->f_flags = (unsigned int)((mode & FM_READ) && (mode & FM_WRITE) ? O_RDWR : (mode & FM_WRITE) ? O_WRONLY : O_RDONLY);
    file->private_data = f;
    f->file = file;
    return 0;
}

void file_fixture_end(ktest *t, struct file_fixture *f)
{
    if (!f->file)
        return;
    KT_EXPECT_EQ(t, file_count(f->file), 1);
    if (f->fasync_list)
        fasync_helper(-1, f->file, 0, &f->fasync_list);
    // Never bound to a path: it goes as an unopened file would.
    if (file_count(f->file) == 1)
        put_filp(f->file);
    f->file = nullptr;
    free_parts(f);
}

int file_fixture_fasync(int fd, struct file *file, int on)
{
    struct file_fixture *f = of(file);
    atomic_inc(&f->fasyncs);
    return fasync_helper(fd, file, on, &f->fasync_list);
}

int file_fixture_install(struct file_fixture *f, unsigned int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    fd_install((unsigned int)fd, get_file(f->file));
    return fd;
}

void file_fixture_set_size(struct file_fixture *f, loff_t size)
{
    for (loff_t i = 0; i < size && i < (loff_t)FILE_FIXTURE_SIZE; i++)
        f->data[i] = (unsigned char)(i & 0xff);
    i_size_write(f->inode, size);
}

files_guard::files_guard() : saved_(current->files), mine_(nullptr)
{
    int err;
    struct files_struct *copy = dup_fd(saved_, &err);
    if (!copy)
        return;
    // The cases count descriptors from 0: what the thread holds open (PID
    // 1's console) is closed in the copy.
    for (unsigned int fd = 0; fd < files_fdtable(copy)->max_fds; fd++)
        if (files_fdtable(copy)->fd[fd])
            __close_fd(copy, fd);
    task_lock(current);
    current->files = copy;
    task_unlock(current);
    mine_ = copy;
}

void files_guard::release()
{
    if (!mine_)
        return;
    task_lock(current);
    current->files = saved_;
    task_unlock(current);
    put_files_struct(mine_);
    mine_ = nullptr;
}

namespace {

// Start-up makes the open-file caches and sets the limit; until the boot
// sequence calls files_init, this boot suite does it while start-up code
// is still there.  Either way the limit is a tenth of memory in KiB, and
// never below 8192.
void caches_and_limit(ktest *t)
{
    if (!nr_files.counters)
        files_init(totalram_pages);
    KT_EXPECT(t, nr_files.counters != nullptr);
    // Start-up frees a few pages after files_init (the SMP alternatives):
    // the limit is that of the memory counted then, a little below now.
    constexpr unsigned long freed_later = 8;
    auto limit = [](unsigned long pages) {
        unsigned long tenth = pages * (PAGE_SIZE / 1024) / 10;
        return tenth > NR_FILE ? tenth : NR_FILE;
    };
    if (get_max_files() > limit(totalram_pages) || get_max_files() < limit(totalram_pages - freed_later))
        ktest_fail(t, __FILE__, __LINE__, "file-max %lu, want %lu..%lu", get_max_files(),
                   limit(totalram_pages - freed_later), limit(totalram_pages));
    KT_EXPECT_EQ(t, files_stat.max_files, get_max_files());
    KT_EXPECT_EQ(t, files_stat.nr_free_files, 0);
}

} // namespace

KTEST_BOOT_SUITE(file_boot, KTEST_CASE(caches_and_limit));
