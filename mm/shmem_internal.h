// What the two halves of tmpfs share: the names and superblock side
// (mm/shmem.cpp) and the page side (mm/shmem_pages.cpp).
#pragma once

#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/shmem_fs.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct writeback_control;
struct pipe_inode_info;

// Largest file: 2^43 - 1 bytes, page index 2^31 - 1.
constexpr loff_t SHMEM_MAX_BYTES = (1ll << 43) - 1;
constexpr pgoff_t SHMEM_MAX_INDEX = (1ul << 31) - 1;

// What the caller of shmem_getpage_gfp wants at an index.
enum sgp_type {
    SGP_READ = 0,   // within the size; a hole gives no page
    SGP_CACHE = 1,  // within the size; a hole is allocated
    SGP_DIRTY = 2,  // as SGP_CACHE, and a new page is dirtied
    SGP_WRITE = 3,  // may go past the size; a new page comes back not up to date
    SGP_FALLOC = 4, // as SGP_WRITE, but an existing stale page is cleared
};

// A running fallocate, published in the inode's i_private (under i_lock)
// so that faults and swap-out can see it.
struct shmem_falloc {
    wait_queue_head_t *waitq; // set only while punching a hole
    pgoff_t start;            // first page of the operation
    pgoff_t next;             // next page to preallocate, or end of the punch
    pgoff_t nr_falloced;      // pages newly allocated
    pgoff_t nr_unswapped;     // preallocated pages swap-out had to keep
};

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
    return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

extern "C" {
// ---- mm/shmem.cpp (names, superblock, inodes)
extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_inode_operations;
extern struct backing_dev_info shmem_backing_dev_info;
// Attribute changes of every tmpfs inode (the size part is the page side's).
int shmem_setattr(struct dentry *dentry, struct iattr *attr);
// A nameless, unlinked regular file of `size` bytes on the instance `mnt`
// (shmem_file_setup's work, there on the internal instance): the last
// close frees it.  The file or an error pointer.
struct file *shmem_file_setup_on(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
                                 unsigned int i_flags);

// ---- mm/shmem_export.cpp (file handles)
extern const struct export_operations shmem_export_ops;

// ---- mm/shmem_pages.cpp (the data path)
// Inodes that may own swap entries (swapoff searches them), most
// recently successful first.
extern struct list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;
extern const struct address_space_operations shmem_aops;
extern const struct vm_operations_struct shmem_vm_ops;
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
                      int *fault_type);
int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, int *fault_type);
void shmem_recalc_inode(struct inode *inode);
// The size part of setattr for a regular file: seals, size and times,
// unmapping and truncation.  0 or an error; called by shmem_setattr
// after inode_change_ok and before setattr_copy.
int shmem_setattr_size(struct inode *inode, loff_t newsize);
int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                               unsigned int flags);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence);
int shmem_mmap(struct file *file, struct vm_area_struct *vma);
// Evict's part: every page of a regular file goes (size already 0).
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
}
