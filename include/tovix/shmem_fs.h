// tmpfs: files kept wholly in the page cache.  One internal instance
// backs shared anonymous memory and memfd files; users mount others with
// size and inode limits.
#pragma once

#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/percpu_counter.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/xattr.h>

struct vm_area_struct;
struct vfsmount;
struct user_struct;
struct page;

constexpr unsigned long TMPFS_MAGIC = 0x01021994;

// An instance's limits and usage (the superblock's s_fs_info).  Memory
// policies are not supported, so no policy is kept.
struct shmem_sb_info {
    unsigned long max_blocks; // 0: unlimited
    struct percpu_counter used_blocks;
    unsigned long max_inodes; // 0: unlimited
    unsigned long free_inodes;
    spinlock_t stat_lock; // free_inodes and limit changes
    kuid_t uid;           // of the root directory
    kgid_t gid;
    umode_t mode;
};

// A tmpfs inode around its VFS inode.
struct shmem_inode_info {
    spinlock_t lock; // alloced, swapped, flags
    unsigned int seals;
    unsigned long flags; // VMA_NO_CHARGE, VMA_LOCKED
    unsigned long alloced;
    union {
        unsigned long swapped; // regular file: pages in swap
        char *symlink;         // short link: the target
    };
    struct list_head swaplist;
    struct simple_xattrs xattrs;
    struct inode vfs_inode;
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
    return container_of(inode, struct shmem_inode_info, vfs_inode);
}

extern "C" {
// ---- mm/shmem.cpp
// The internal mount, or an error pointer when it failed at boot.
extern struct vfsmount *shm_mnt;
int shmem_init(void); // once; later calls do nothing
// Sets up an instance on `sb` (rootfs mounts through it): user limits
// and options unless `sb` is a kernel mount.
int shmem_fill_super(struct super_block *sb, void *data, int silent);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
bool shmem_mapping(struct address_space *mapping);
// Locks the file's pages in memory (or unlocks them), charging `user`.
int shmem_lock(struct file *file, int lock, struct user_struct *user);
// Charges `size` bytes of locked shared memory to `user` within the
// caller's RLIMIT_MEMLOCK (unlimited with CAP_IPC_LOCK): 1 and a
// reference on `user` if allowed, else 0.  The unlock gives both back.
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
int shmem_get_seals(struct file *file);
int shmem_add_seals(struct file *file, unsigned int seals);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
long sys_memfd_create(const char *uname, unsigned int flags);

// ---- mm/shmem_pages.cpp
// Frees pages (and swap) of the byte range [lstart, lend]; lend -1 is the
// end of the file.
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
// Swapoff's search for the file owning swap entry `swap` (its value), with
// the locked swap-cache page; unlocks and drops the page.  0 or an error.
int shmem_unuse(unsigned long swap, struct page *page);
}
