// The page side inside real tmpfs instances: a file of a user mount with
// a size limit reads holes without pages, fills up to the limit, gives
// blocks back on truncation and punching (through setattr and fallocate
// of the VFS), and seeks data; shared anonymous memory faults its pages
// through the internal instance.
#include "../fs/fs_fixture.h"
#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/pagemap.h>
#include <tovix/percpu_counter.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

#include "../../../mm/shmem_internal.h"

namespace {

constexpr loff_t P = PAGE_SIZE;

long long used_of(struct vfsmount *mnt) { return percpu_counter_sum(&SHMEM_SB(mnt->mnt_sb)->used_blocks); }

void user_mount_file(ktest *t)
{
    struct vfsmount *mnt = tmpfs_mount("size=16k");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    struct dentry *d = fsfix_create(f.root, "data", 0644);
    struct file *fp = IS_ERR(d) ? nullptr : fsfix_open(&f, d, O_RDWR | O_LARGEFILE);
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    vm_test_space s = {};
    if (IS_ERR_OR_NULL(fp) || !page || vm_space_begin_case(t, &s)) {
        ktest_fail(t, __FILE__, __LINE__, "set-up");
        goto out;
    }
    KT_EXPECT(t, fp->f_mapping->a_ops == &shmem_aops);

    // A size set through setattr; the holes read as zeros, allocate nothing.
    KT_EXPECT_EQ(t, do_truncate(d, 3 * P + 100, 0, fp), 0);
    {
        unsigned long ubuf = vm_map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT_EQ(t, spf_read_user(fp, ubuf, 4 * PAGE_SIZE, 0), 3 * P + 100);
        KT_EXPECT_EQ(t, vm_read_user_byte(ubuf + 2 * P + 5), 0);
        KT_EXPECT_EQ(t, fp->f_mapping->nrpages, 0);
        KT_EXPECT_EQ(t, used_of(mnt), 0);
    }

    // Four pages fill the instance; a fifth is refused.
    memset(page, 'p', PAGE_SIZE);
    for (unsigned long i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, spf_write(fp, page, PAGE_SIZE, (loff_t)i * P), (ssize_t)PAGE_SIZE);
    KT_EXPECT_EQ(t, used_of(mnt), 4);
    KT_EXPECT_EQ(t, file_inode(fp)->i_blocks, 32);
    KT_EXPECT_EQ(t, spf_write(fp, page, PAGE_SIZE, 4 * P), -ENOSPC);

    // A punch and a shrink give the blocks back.
    KT_EXPECT_EQ(t, do_fallocate(fp, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, P, P), 0);
    KT_EXPECT_EQ(t, used_of(mnt), 3);
    KT_EXPECT_EQ(t, vfs_llseek(fp, P, SEEK_HOLE), P);
    KT_EXPECT_EQ(t, vfs_llseek(fp, P, SEEK_DATA), 2 * P);
    KT_EXPECT_EQ(t, do_truncate(d, P + 10, 0, fp), 0);
    KT_EXPECT_EQ(t, used_of(mnt), 1);
    KT_EXPECT_EQ(t, file_inode(fp)->i_blocks, 8);
    KT_EXPECT_EQ(t, spf_write(fp, page, PAGE_SIZE, 4 * P), (ssize_t)PAGE_SIZE);
    KT_EXPECT_EQ(t, used_of(mnt), 2);
    vm_space_end(&s);
out:
    kfree(page);
    if (!IS_ERR_OR_NULL(fp))
        fsfix_close(fp);
    if (!IS_ERR(d)) {
        fsfix_unlink(f.root, d);
        dput(d);
    }
    fsfix_settle();
    kern_unmount(mnt);
}

// A shared anonymous mapping is a file of the internal instance: its
// faults fill pages there, which the mapping then shares.
void shared_anonymous_memory(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        down_read(&s.mm->mmap_sem);
        struct vm_area_struct *vma = find_vma(s.mm, a);
        bool ours = vma && vma->vm_ops == &shmem_vm_ops && vma->vm_file;
        struct address_space *mapping = ours ? vma->vm_file->f_mapping : nullptr;
        up_read(&s.mm->mmap_sem);
        KT_EXPECT(t, ours);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + P + 3), 0);
        KT_EXPECT(t, vm_write_user_byte(a + P + 3, 'z'));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + P + 3), 'z');
        if (mapping) {
            struct page *page = find_get_page(mapping, 1);
            KT_EXPECT(t, page && vm_page_of(s.mm, a + P) == page);
            if (page)
                put_page(page);
        }
    }
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(shmem_pages_tmpfs, KTEST_CASE(user_mount_file), KTEST_CASE(shared_anonymous_memory));
