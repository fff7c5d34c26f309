// memfd_create and seals: the name's limits and the flags, what a new
// memfd may be sealed with, the fcntl commands, a write seal refused while
// a shared writable mapping or an extra page reference exists, and the
// kernel's own tmpfs files (set-up limits, size accounting, shared
// anonymous memory).
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mman.h>
#include <tovix/pagemap.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/memfd.h>
#include <uapi/tovix/mman.h>

#include "../../../mm/shmem_internal.h"
#include "../fs/fs_fixture.h"
#include "../fs/path_ops.h"
#include "vm_fixture.h"

using path_ops::kernel_ds_scope;

namespace {

long memfd(const char *name, unsigned int flags)
{
    kernel_ds_scope ds;
    return sys_memfd_create(name, flags);
}

// The name's limit (249 characters), the flags, and what the file is.
void memfd_names_and_flags(ktest *t)
{
    static char name[260];
    struct {
        int len;
        unsigned int flags;
        long err;
    } cases[] = {
        {0, 0, 0},
        {3, MFD_CLOEXEC, 0},
        {249, MFD_ALLOW_SEALING, 0},
        {250, 0, -EINVAL},
        {255, 0, -EINVAL},
        {3, 4, -EINVAL},
        {3, ~0u, -EINVAL},
    };
    for (auto &c : cases) {
        memset(name, 'n', c.len);
        name[c.len] = '\0';
        long fd = memfd(name, c.flags);
        if (c.err) {
            KT_EXPECT_EQ(t, fd, c.err);
            if (fd >= 0)
                sys_close((unsigned int)fd);
            continue;
        }
        if (fd < 0) {
            ktest_fail(t, __FILE__, __LINE__, "name of %d, flags %x: %ld", c.len, c.flags, fd);
            continue;
        }
        KT_EXPECT_EQ(t, get_close_on_exec((unsigned int)fd), !!(c.flags & MFD_CLOEXEC));
        struct file *file = fget((unsigned int)fd);
        KT_EXPECT(t, file != nullptr);
        if (file) {
            struct inode *inode = file_inode(file);
            const char *dname = (const char *)file->f_path.dentry->d_name.name;
            KT_EXPECT(t, strncmp(dname, "memfd:", 6) == 0 && strlen(dname) == 6u + c.len);
            KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0777);
            KT_EXPECT_EQ(t, inode->i_nlink, 0u);
            KT_EXPECT_EQ(t, i_size_read(inode), 0);
            KT_EXPECT(t, (file->f_mode & (FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE)) ==
                             (FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE));
            KT_EXPECT(t, file->f_flags & O_LARGEFILE);
            KT_EXPECT(t, inode->i_sb == shm_mnt->mnt_sb);
            fput(file);
        }
        sys_close((unsigned int)fd);
    }
}

// A name the caller cannot read is -EFAULT, and leaves no descriptor.
void memfd_name_that_faults(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    long fd = sys_memfd_create((const char *)0x1000, 0);
    KT_EXPECT_EQ(t, fd, -EFAULT);
    vm_space_end(&s);
}

long fcntl(long fd, unsigned int cmd, unsigned long arg) { return sys_fcntl((unsigned int)fd, cmd, arg); }

// Seals come and go only as the rules allow.
void seals_added_and_read(ktest *t)
{
    // Without MFD_ALLOW_SEALING the file starts sealed against seals.
    long fd = memfd("plain", 0);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0) {
        KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), F_SEAL_SEAL);
        for (unsigned int s : std::initializer_list<unsigned int>{F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_WRITE, F_SEAL_SEAL, 0})
            KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, s), -EPERM);
        sys_close((unsigned int)fd);
    }

    fd = memfd("sealable", MFD_ALLOW_SEALING);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0)
        return;
    struct {
        unsigned long add;
        long err;
        long seals_after;
    } steps[] = {
        {0, 0, 0},
        {0x10, -EINVAL, 0},
        {F_SEAL_SHRINK, 0, F_SEAL_SHRINK},
        {F_SEAL_GROW | F_SEAL_SHRINK, 0, F_SEAL_SHRINK | F_SEAL_GROW},
        {F_SEAL_WRITE, 0, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE},
        {F_SEAL_SEAL, 0, 0xf},
        {0, -EPERM, 0xf},
        {F_SEAL_WRITE, -EPERM, 0xf},
    };
    for (auto &st : steps) {
        long err = fcntl(fd, F_ADD_SEALS, st.add);
        long seals = fcntl(fd, F_GET_SEALS, 0);
        if (err != st.err || seals != st.seals_after)
            ktest_fail(t, __FILE__, __LINE__, "add %lx: %ld, seals %lx", st.add, err, seals);
    }
    // The other commands of the family are no seal commands.
    struct file *file = fget((unsigned int)fd);
    if (file) {
        KT_EXPECT_EQ(t, shmem_fcntl(file, F_GETFL, 0), -EINVAL);
        fput(file);
    }
    sys_close((unsigned int)fd);
}

// Seals need a tmpfs file open for writing.
void seals_need_a_writable_tmpfs_file(ktest *t)
{
    long fd = memfd("ro", MFD_ALLOW_SEALING);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0)
        return;
    struct file *file = fget((unsigned int)fd);
    struct file *ro = file ? dentry_open(&file->f_path, O_RDONLY, current_cred()) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(ro));
    if (!IS_ERR_OR_NULL(ro)) {
        KT_EXPECT_EQ(t, shmem_add_seals(ro, F_SEAL_GROW), -EPERM);
        KT_EXPECT_EQ(t, shmem_get_seals(ro), 0);
        fput(ro);
    }
    if (file)
        fput(file);
    sys_close((unsigned int)fd);

    // A file of another filesystem.
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_create(f.root, "r", 0644);
    struct file *rf = IS_ERR(d) ? nullptr : fsfix_open(&f, d, O_RDWR);
    KT_EXPECT(t, !IS_ERR_OR_NULL(rf));
    if (!IS_ERR_OR_NULL(rf)) {
        KT_EXPECT_EQ(t, shmem_get_seals(rf), -EINVAL);
        KT_EXPECT_EQ(t, shmem_add_seals(rf, F_SEAL_GROW), -EINVAL);
        KT_EXPECT_EQ(t, shmem_fcntl(rf, F_GET_SEALS, 0), -EINVAL);
        fsfix_close(rf);
    }
    if (!IS_ERR(d))
        dput(d);
    fsfix_unmount(&f);
}

// A shared writable mapping holds the write seal off; once it is gone
// the seal goes on, and then no new one may be made.
void write_seal_against_shared_mappings(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    long fd = memfd("mapped", MFD_ALLOW_SEALING);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0) {
        vm_space_end(&s);
        return;
    }
    struct file *file = fget((unsigned int)fd);
    KT_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, 2 * PAGE_SIZE), 0);
    unsigned long a = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
    // Refused without a trace: the other seals still go on.
    KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), 0);
    KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    // A private mapping is no writer of the file.
    unsigned long p = vm_mmap(file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(p));
    if (!IS_ERR_VALUE(a))
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), F_SEAL_SHRINK | F_SEAL_WRITE);
    unsigned long b = vm_mmap(file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT_EQ(t, (long)b, -EPERM);
    if (!IS_ERR_VALUE(p))
        vm_munmap(p, PAGE_SIZE);
    if (file)
        fput(file);
    sys_close((unsigned int)fd);
    vm_space_end(&s);
}

// A page someone holds beyond the cache and the mappings (I/O in flight)
// keeps the write seal off until it is let go.
void write_seal_waits_for_pinned_pages(ktest *t)
{
    long fd = memfd("pinned", MFD_ALLOW_SEALING);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0)
        return;
    struct file *file = fget((unsigned int)fd);
    KT_EXPECT_EQ(t, sys_ftruncate((unsigned int)fd, 3 * PAGE_SIZE), 0);
    struct page *page = file ? shmem_read_mapping_page_gfp(file->f_mapping, 1, GFP_KERNEL_CTX) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(page));
    if (!IS_ERR_OR_NULL(page)) {
        unsigned long start = jiffies;
        KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
        // It waited (the scans sleep before giving up).
        KT_EXPECT(t, jiffies - start >= 10);
        KT_EXPECT_EQ(t, fcntl(fd, F_GET_SEALS, 0), 0);
        // No tag is left behind.
        KT_EXPECT(t, !radix_tree_tagged(&file->f_mapping->page_tree, PCTAG_TOWRITE));
        put_page(page);
        KT_EXPECT_EQ(t, fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    }
    if (file)
        fput(file);
    sys_close((unsigned int)fd);
}

// The kernel's files: size limits, whole-size accounting unless asked to
// charge page by page, and the charge returned when the file goes.
void kernel_file_setup(ktest *t)
{
    struct {
        loff_t size;
        long err;
    } cases[] = {
        {-1, -EINVAL},
        {0x80000000000LL, -EINVAL},
        {0x7ffffffffffLL, 0},
    };
    for (auto &c : cases) {
        struct file *file = shmem_file_setup("ktest", c.size, VMA_NO_CHARGE);
        if (c.err) {
            KT_EXPECT_EQ(t, IS_ERR(file) ? PTR_ERR(file) : 0, c.err);
            continue;
        }
        KT_EXPECT(t, !IS_ERR(file));
        if (!IS_ERR(file)) {
            KT_EXPECT_EQ(t, i_size_read(file_inode(file)), c.size);
            fput(file);
        }
    }

    // Releases still queued from earlier files return their charge
    // whenever they run: none may run between the two samples.
    fsfix_settle();
    s64 before = percpu_counter_sum(&vm_committed_as);
    struct file *file = shmem_kernel_file_setup("ktest-charged", 10 * PAGE_SIZE + 1, 0);
    KT_EXPECT(t, !IS_ERR(file));
    if (IS_ERR(file))
        return;
    KT_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as) - before, 11);
    KT_EXPECT(t, file_inode(file)->i_flags & IFL_PRIVATE);
    KT_EXPECT_EQ(t, shmem_get_seals(file), F_SEAL_SEAL);
    KT_EXPECT(t, shmem_mapping(file->f_mapping));
    __fput_sync(file);
    KT_EXPECT_EQ(t, percpu_counter_sum(&vm_committed_as), before);
}

// Shared anonymous memory is a tmpfs file of the area's size: what one
// mapping writes, another view of the same file reads.
void shared_anonymous_memory(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (IS_ERR_VALUE(a)) {
        vm_space_end(&s);
        return;
    }
    struct vm_area_struct *vma = find_vma(current->mm, a);
    KT_EXPECT(t, vma && vma->vm_file);
    if (vma && vma->vm_file) {
        struct file *file = vma->vm_file;
        KT_EXPECT(t, shmem_mapping(file->f_mapping));
        KT_EXPECT_EQ(t, i_size_read(file_inode(file)), 3 * PAGE_SIZE);
        KT_EXPECT_STREQ(t, (const char *)file->f_path.dentry->d_name.name, "dev/zero");
        KT_EXPECT(t, vma->vm_ops == &shmem_vm_ops);
        // Zero-filled, and written through to the file's pages.
        char c = 1;
        KT_EXPECT_EQ(t, copy_from_user(&c, (const void *)(a + PAGE_SIZE), 1), 0u);
        KT_EXPECT_EQ(t, c, 0);
        c = 'z';
        KT_EXPECT_EQ(t, copy_to_user((void *)(a + 2 * PAGE_SIZE + 5), &c, 1), 0u);
        struct page *page = find_get_page(file->f_mapping, 2);
        KT_EXPECT(t, page != nullptr);
        if (page) {
            char *k = (char *)kmap(page);
            KT_EXPECT_EQ(t, k[5], 'z');
            kunmap(page);
            put_page(page);
        }
    }
    KT_EXPECT_EQ(t, vm_munmap(a, 3 * PAGE_SIZE), 0);
    vm_space_end(&s);
}

KTEST_SUITE(shmem_seal, KTEST_CASE(memfd_names_and_flags), KTEST_CASE(memfd_name_that_faults),
            KTEST_CASE(seals_added_and_read), KTEST_CASE(seals_need_a_writable_tmpfs_file),
            KTEST_CASE(write_seal_against_shared_mappings), KTEST_CASE(write_seal_waits_for_pinned_pages),
            KTEST_CASE(kernel_file_setup), KTEST_CASE(shared_anonymous_memory));

} // namespace
