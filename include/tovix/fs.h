// Inodes, superblocks, filesystem types, page-cache mappings and open
// files: the objects of the virtual file system, and the calls that make,
// find and release them.
#pragma once

#include <tovix/atomic.h>
#include <tovix/dcache.h>
#include <tovix/fs_struct.h>
#include <tovix/list.h>
#include <tovix/list_lru.h>
#include <tovix/llist.h>
#include <tovix/mutex.h>
#include <tovix/percpu_counter.h>
#include <tovix/radix-tree.h>
#include <tovix/rbtree.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/rwsem.h>
#include <tovix/seqlock.h>
#include <tovix/shrinker.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/wait.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fs.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/time.h>

struct address_space_operations;
struct backing_dev_info;
struct block_device;
struct cdev;
struct cred;
struct dentry;
struct dquot;
struct export_operations;
struct file;
struct file_lock;
struct fiemap_extent_info;
struct inode;
struct iov_iter;
struct iovec;
struct kiocb;
struct kstat;
struct __old_kernel_stat;
struct stat;
struct stat64;
struct statfs;
struct statfs64;
struct ustat;
struct utimbuf;
struct timeval;
struct tovix_dirent;
struct tovix_dirent64;
struct old_tovix_dirent;
struct kstatfs;
struct module;
struct nameidata;
struct page;
struct pid;
struct pipe_inode_info;
struct poll_table_struct;
struct posix_acl;
struct seq_file;
struct super_block;
struct swap_info_struct;
struct task_struct;
struct vfsmount;
struct vm_area_struct;
struct workqueue_struct;
struct writeback_control;
struct xattr_handler;
struct dir_context;
struct ctl_table;
struct filename;
typedef void *fl_owner_t;
typedef unsigned int fmode_t;

// ---- Permission masks (the `mask` of the inode and file checks).
constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_APPEND = 0x8;     // an open for appending
constexpr int PERM_ACCESS = 0x10;    // the check is access()'s
constexpr int PERM_OPEN = 0x20;      // the check is for an open
constexpr int PERM_CHDIR = 0x40;     // the check is chdir()'s
constexpr int PERM_NOT_BLOCK = 0x80; // in RCU-mode lookup: must not sleep

// ---- Inode flags (`i_flags`).
constexpr unsigned int IFL_SYNC = 0x1;
constexpr unsigned int IFL_NOATIME = 0x2;
constexpr unsigned int IFL_APPEND = 0x4; // writes only at the end
constexpr unsigned int IFL_IMMUTABLE = 0x8;
constexpr unsigned int IFL_DEAD = 0x10; // removed directory
constexpr unsigned int IFL_NOQUOTA = 0x20; // no quota accounting (quota files)
constexpr unsigned int IFL_DIRSYNC = 0x40;
constexpr unsigned int IFL_NOCMTIME = 0x80;
constexpr unsigned int IFL_SWAPFILE = 0x100;
constexpr unsigned int IFL_PRIVATE = 0x200; // kernel-internal: no security checks
constexpr unsigned int IFL_AUTOMOUNT = 0x800;
constexpr unsigned int IFL_NOSEC = 0x1000;

// ---- Path-lookup hints cached in `i_opflags`.
constexpr unsigned short IOPF_NO_PERMISSION_OP = 0x1;
constexpr unsigned short IOPF_HAS_LOOKUP = 0x2;
constexpr unsigned short IOPF_NO_FOLLOW_LINK = 0x4;

// ---- Inode state (`i_state`).
constexpr unsigned int IST_DIRTY_SYNC = 0x1;
constexpr unsigned int IST_DIRTY_DATASYNC = 0x2;
constexpr unsigned int IST_DIRTY_PAGES = 0x4;
constexpr unsigned int IST_DIRTY = IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES;
constexpr int IST_NEW_BIT = 3;
constexpr unsigned int IST_NEW = 1u << IST_NEW_BIT;
constexpr unsigned int IST_WILL_FREE = 0x10;
constexpr unsigned int IST_FREEING = 0x20;
constexpr unsigned int IST_CLEAR = 0x40;
constexpr unsigned int IST_SYNC = 0x80;
constexpr unsigned int IST_REFERENCED = 0x100;
constexpr int IST_DIO_WAKEUP_BIT = 9;
constexpr unsigned int IST_DIO_WAKEUP = 1u << IST_DIO_WAKEUP_BIT;
constexpr unsigned int IST_LINKABLE = 0x400;

// ---- Attribute changes (`iattr.ia_valid`).
constexpr unsigned int IA_MODE = 0x1;
constexpr unsigned int IA_UID = 0x2;
constexpr unsigned int IA_GID = 0x4;
constexpr unsigned int IA_SIZE = 0x8;
constexpr unsigned int IA_ATIME = 0x10;
constexpr unsigned int IA_MTIME = 0x20;
constexpr unsigned int IA_CTIME = 0x40;
constexpr unsigned int IA_ATIME_SET = 0x80;
constexpr unsigned int IA_MTIME_SET = 0x100;
constexpr unsigned int IA_FORCE = 0x200;
constexpr unsigned int IA_KILL_SUID = 0x800;
constexpr unsigned int IA_KILL_SGID = 0x1000;
constexpr unsigned int IA_FILE = 0x2000;
constexpr unsigned int IA_KILL_PRIV = 0x4000;
constexpr unsigned int IA_OPEN = 0x8000;
constexpr unsigned int IA_TIMES_SET = 0x10000;

// file_update_time / touch_atime selectors.
enum file_time_flags {
    S_ATIME = 1,
    S_MTIME = 2,
    S_CTIME = 4,
    S_VERSION = 8,
};

struct iattr {
    unsigned int ia_valid;
    umode_t ia_mode;
    kuid_t ia_uid;
    kgid_t ia_gid;
    loff_t ia_size;
    struct timespec ia_atime;
    struct timespec ia_mtime;
    struct timespec ia_ctime;
    struct file *ia_file; // with IA_FILE
};

// ---- Page-cache mappings.

// A file's page cache: its pages by index, and the memory areas that map
// it.
struct address_space {
    struct inode *host;
    struct radix_tree_root page_tree;
    spinlock_t tree_lock; // with interrupts off
    // Shared writable mappings (negative: writable mappings forbidden).
    atomic_t i_mmap_writable;
    struct rb_root i_mmap; // areas mapping the file, by page-offset range
    struct list_head i_mmap_nonlinear;
    struct mutex i_mmap_mutex; // guards i_mmap and i_mmap_nonlinear
    unsigned long nrpages;
    unsigned long nrshadows;
    unsigned long writeback_index;
    const struct address_space_operations *a_ops;
    // Bits 0-24: the allocation flags for the mapping's pages; 25-30 AS_*.
    unsigned long flags;
    struct backing_dev_info *backing_dev_info;
    spinlock_t private_lock;
    struct list_head private_list;
    void *private_data;
};

// Bits of address_space.flags above the allocation mask.
enum {
    AS_EIO = 25,
    AS_ENOSPC = 26,
    AS_MM_ALL_LOCKS = 27, // mm_take_all_locks holds i_mmap_mutex
    AS_UNEVICTABLE = 28,
    AS_BALLOON_MAP = 29,
    AS_EXITING = 30,
};

// readpage: the page was unlocked and dropped; look it up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;
// write_begin flags.
constexpr unsigned int AOP_BEGIN_UNINTERRUPTIBLE = 1;
constexpr unsigned int AOP_BEGIN_CONT_EXPAND = 2;
constexpr unsigned int AOP_BEGIN_NOFS = 4;

enum migrate_mode {
    MIGRATE_ASYNC,
    MIGRATE_SYNC_LIGHT,
    MIGRATE_SYNC,
};

struct address_space_operations {
    int (*writepage)(struct page *page, struct writeback_control *wbc);
    int (*readpage)(struct file *, struct page *);
    int (*writepages)(struct address_space *, struct writeback_control *);
    int (*set_page_dirty)(struct page *page);
    int (*readpages)(struct file *filp, struct address_space *mapping, struct list_head *pages, unsigned nr_pages);
    int (*write_begin)(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **fsdata);
    int (*write_end)(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);
    sector_t (*bmap)(struct address_space *, sector_t);
    void (*invalidatepage)(struct page *, unsigned int offset, unsigned int length);
    int (*releasepage)(struct page *, gfp_t);
    void (*freepage)(struct page *);
    ssize_t (*direct_IO)(int rw, struct kiocb *, struct iov_iter *iter, loff_t offset);
    int (*get_xip_mem)(struct address_space *, unsigned long, int, void **, unsigned long *);
    int (*migratepage)(struct address_space *, struct page *newpage, struct page *page, enum migrate_mode);
    int (*launder_page)(struct page *);
    int (*is_partially_uptodate)(struct page *, unsigned long from, unsigned long count);
    void (*is_dirty_writeback)(struct page *, bool *dirty, bool *writeback);
    int (*error_remove_page)(struct address_space *, struct page *);
    int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
    void (*swap_deactivate)(struct file *file);
};

// ---- Inodes.

struct inode_operations {
    struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
    void *(*follow_link)(struct dentry *, struct nameidata *);
    int (*permission)(struct inode *, int);
    struct posix_acl *(*get_acl)(struct inode *, int);
    int (*readlink)(struct dentry *, char *, int);
    void (*put_link)(struct dentry *, struct nameidata *, void *);
    int (*create)(struct inode *, struct dentry *, umode_t, bool);
    int (*link)(struct dentry *, struct inode *, struct dentry *);
    int (*unlink)(struct inode *, struct dentry *);
    int (*symlink)(struct inode *, struct dentry *, const char *);
    int (*mkdir)(struct inode *, struct dentry *, umode_t);
    int (*rmdir)(struct inode *, struct dentry *);
    int (*mknod)(struct inode *, struct dentry *, umode_t, dev_t);
    int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *);
    int (*rename2)(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int);
    int (*setattr)(struct dentry *, struct iattr *);
    int (*getattr)(struct vfsmount *mnt, struct dentry *, struct kstat *);
    int (*setxattr)(struct dentry *, const char *, const void *, size_t, int);
    // Copies the attribute `name` into `buffer` (at most `size` bytes;
    // with no buffer only its size is asked): its length, -ERANGE when it
    // does not fit, -ENODATA when absent.
    ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *buffer, size_t size);
    ssize_t (*listxattr)(struct dentry *, char *, size_t);
    int (*removexattr)(struct dentry *dentry, const char *name);
    int (*fiemap)(struct inode *, struct fiemap_extent_info *, u64 start, u64 len);
    int (*update_time)(struct inode *, struct timespec *, int);
    int (*atomic_open)(struct inode *, struct dentry *, struct file *, unsigned open_flag, umode_t create_mode,
                       int *opened);
    int (*tmpfile)(struct inode *, struct dentry *, umode_t);
    int (*set_acl)(struct inode *, struct posix_acl *, int);
};

struct inode {
    umode_t i_mode;
    unsigned short i_opflags; // IOPF_*
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags; // IFL_*
    struct posix_acl *i_acl;
    struct posix_acl *i_default_acl;
    const struct inode_operations *i_op;
    struct super_block *i_sb;
    struct address_space *i_mapping; // &i_data unless redirected
    void *i_security; // the security module's record
    unsigned long i_ino;
    // Readers use i_nlink; only set_nlink and its siblings write __i_nlink.
    union {
        unsigned int i_nlink;
        unsigned int __i_nlink;
    };
    dev_t i_rdev;
    loff_t i_size;
    struct timespec i_atime;
    struct timespec i_mtime;
    struct timespec i_ctime;
    spinlock_t i_lock; // i_state, i_hash, i_version, i_blocks/i_bytes
    unsigned short i_bytes;
    unsigned int i_blkbits;
    u64 i_blocks;
    seqcount_t i_size_seqcount;
    unsigned long i_state; // IST_*
    struct mutex i_mutex;
    unsigned long dirtied_when;
    struct hlist_node i_hash;
    struct list_head i_wb_list;
    struct list_head i_lru;
    struct list_head i_sb_list;
    union {
        struct hlist_head i_dentry;
        struct rcu_head i_rcu;
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    // Writers (positive) or deny-write holders (negative).
    atomic_t i_writecount;
    const struct file_operations *i_fop;
    struct file_lock *i_flock; // locks and leases; null when none
    struct address_space i_data;
    struct dquot *i_dquot[2];
    struct list_head i_devices;
    union {
        struct pipe_inode_info *i_pipe;
        struct block_device *i_bdev;
        struct cdev *i_cdev;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    struct hlist_head i_fsnotify_marks;
    void *i_private;
};

struct inodes_stat_t {
    int nr_inodes;
    int nr_unused;
    int dummy[5];
};

static inline bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & IFL_PRIVATE; }
static inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & IFL_APPEND; }
static inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & IFL_IMMUTABLE; }
static inline bool IS_DEADDIR(const struct inode *inode) { return inode->i_flags & IFL_DEAD; }
static inline bool IS_SWAPFILE(const struct inode *inode) { return inode->i_flags & IFL_SWAPFILE; }
static inline bool IS_AUTOMOUNT(const struct inode *inode) { return inode->i_flags & IFL_AUTOMOUNT; }
static inline bool IS_NOSEC(const struct inode *inode) { return inode->i_flags & IFL_NOSEC; }

static inline uid_t i_uid_read(const struct inode *inode) { return inode->i_uid.val; }
static inline gid_t i_gid_read(const struct inode *inode) { return inode->i_gid.val; }
static inline unsigned int imajor(const struct inode *inode) { return inode->i_rdev >> 20; }
static inline unsigned int iminor(const struct inode *inode) { return inode->i_rdev & 0xfffff; }

// i_size is 64 bits on a 32-bit machine: readers go through the sequence
// count so they never see half an update.  Writers hold i_mutex.
static inline loff_t i_size_read(const struct inode *inode)
{
    loff_t size;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&inode->i_size_seqcount);
        size = inode->i_size;
    } while (read_seqcount_retry(&inode->i_size_seqcount, seq));
    return size;
}

static inline void i_size_write(struct inode *inode, loff_t i_size)
{
    preempt_disable();
    write_seqcount_begin(&inode->i_size_seqcount);
    inode->i_size = i_size;
    write_seqcount_end(&inode->i_size_seqcount);
    preempt_enable();
}

// ---- Superblocks and filesystem types.

// Freeze levels.
enum {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,
    SB_FREEZE_PAGEFAULT = 2,
    SB_FREEZE_FS = 3,
    SB_FREEZE_COMPLETE = 4,
};
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
    struct percpu_counter counter[SB_FREEZE_LEVELS];
    wait_queue_head_t wait;
    int frozen;
    wait_queue_head_t wait_unfrozen;
};

struct quota_format_type;
struct quota_format_ops;
struct quotactl_ops;
struct dquot_operations;
// Quota state of one type on a superblock (include/tovix/quota.h).
struct mem_dqinfo {
    struct quota_format_type *dqi_format;
    int dqi_fmt_id;
    struct list_head dqi_dirty_list; // dirty records of the type
    u32 dqi_flags;                   // DQI_*; the low 16 bits the format's
    unsigned int dqi_bgrace;         // seconds
    unsigned int dqi_igrace;
    s64 dqi_maxblimit; // in the units of fs_disk_quota
    s64 dqi_maxilimit;
    void *dqi_priv;
};
struct quota_info {
    unsigned int flags; // DQUOT_* state bits per type, QI_*
    struct mutex dqio_mutex;
    struct mutex dqonoff_mutex;
    struct rw_semaphore dqptr_sem;
    struct inode *files[2];
    struct mem_dqinfo info[2];
    const struct quota_format_ops *ops[2];
};

struct kstatfs;
struct super_operations {
    struct inode *(*alloc_inode)(struct super_block *sb);
    void (*destroy_inode)(struct inode *);
    void (*dirty_inode)(struct inode *, int flags);
    int (*write_inode)(struct inode *, struct writeback_control *wbc);
    int (*drop_inode)(struct inode *);
    void (*evict_inode)(struct inode *);
    void (*put_super)(struct super_block *);
    int (*sync_fs)(struct super_block *sb, int wait);
    int (*freeze_fs)(struct super_block *);
    int (*unfreeze_fs)(struct super_block *);
    int (*statfs)(struct dentry *, struct kstatfs *);
    int (*remount_fs)(struct super_block *, int *, char *);
    void (*umount_begin)(struct super_block *);
    int (*show_options)(struct seq_file *, struct dentry *);
    int (*show_devname)(struct seq_file *, struct dentry *);
    int (*show_path)(struct seq_file *, struct dentry *);
    int (*show_stats)(struct seq_file *, struct dentry *);
    ssize_t (*quota_read)(struct super_block *, int, char *, size_t, loff_t);
    ssize_t (*quota_write)(struct super_block *, int, const char *, size_t, loff_t);
    int (*bdev_try_to_free_page)(struct super_block *, struct page *, gfp_t);
    long (*nr_cached_objects)(struct super_block *, int);
    long (*free_cached_objects)(struct super_block *, long, int);
};

struct super_block {
    struct list_head s_list;
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    const struct dquot_operations *dq_op;
    const struct quotactl_ops *s_qcop;
    const struct export_operations *s_export_op;
    unsigned long s_flags; // MOUNT_*
    unsigned long s_magic;
    struct dentry *s_root;
    struct rw_semaphore s_umount;
    int s_count; // passive references, under sb_lock
    atomic_t s_active;
    void *s_security;
    const struct xattr_handler **s_xattr;
    struct list_head s_inodes; // under inode_sb_list_lock
    struct hlist_bl_head s_anon;
    struct list_head s_mounts;
    struct block_device *s_bdev;
    struct backing_dev_info *s_bdi;
    void *s_mtd;
    struct hlist_node s_instances; // unhashed: dying
    struct quota_info s_dquot;
    struct sb_writers s_writers;
    char s_id[32];
    u8 s_uuid[16];
    void *s_fs_info;
    unsigned int s_max_links;
    fmode_t s_mode;
    u32 s_time_gran;
    struct mutex s_vfs_rename_mutex;
    char *s_subtype;
    char *s_options;
    const struct dentry_operations *s_d_op;
    int cleancache_poolid;
    struct shrinker s_shrink;
    atomic_long_t s_remove_count;
    int s_readonly_remount;
    struct workqueue_struct *s_dio_done_wq;
    struct list_lru s_dentry_lru;
    struct list_lru s_inode_lru;
    struct rcu_head rcu;
};

// file_system_type.fs_flags.
constexpr int FST_REQUIRES_DEV = 0x1;
constexpr int FST_BINARY_MOUNTDATA = 0x2;
constexpr int FST_HAS_SUBTYPE = 0x4;
constexpr int FST_USERNS_MOUNT = 0x8;
constexpr int FST_USERNS_DEV_MOUNT = 0x10;
constexpr int FST_RENAME_MOVES_DENTRY = 0x8000; // its rename moves the dentries itself

struct file_system_type {
    const char *name;
    int fs_flags;
    struct dentry *(*mount)(struct file_system_type *, int, const char *, void *);
    void (*kill_sb)(struct super_block *);
    struct module *owner;
    struct file_system_type *next;
    struct hlist_head fs_supers;
};

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & MOUNT_RDONLY; }
static inline bool IS_RDONLY(const struct inode *inode) { return sb_rdonly(inode->i_sb); }

// ---- Open files.

// An open file's mode bits (`f_mode`).
constexpr fmode_t FM_READ = 0x1;
constexpr fmode_t FM_WRITE = 0x2;
constexpr fmode_t FM_LSEEK = 0x4;
constexpr fmode_t FM_PREAD = 0x8;
constexpr fmode_t FM_PWRITE = 0x10;
constexpr fmode_t FM_RANDOM = 0x1000;
constexpr fmode_t FM_UNSIGNED_OFFSET = 0x2000;
constexpr fmode_t FM_PATH = 0x4000;
constexpr fmode_t FM_ATOMIC_POS = 0x8000;
constexpr fmode_t FM_WRITER = 0x10000;
constexpr fmode_t FM_CAN_READ = 0x20000;
constexpr fmode_t FM_CAN_WRITE = 0x40000;
constexpr fmode_t FM_NONOTIFY = 0x1000000; // no change or permission events

// Atomic-open result bits.
enum {
    FILE_CREATED = 1,
    FILE_OPENED = 2,
};

// The largest transfer of one read or write.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;
// The largest end offset of a file opened without O_LARGEFILE.
constexpr loff_t MAX_NON_LFS = 0x7fffffff;

// Recipient of SIGIO / SIGURG.
struct fown_struct {
    rwlock_t lock;
    struct pid *pid;
    int pid_type;
    kuid_t uid, euid;
    int signum; // 0: plain SIGIO
};

// Readahead state of an open file.
struct file_ra_state {
    unsigned long start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages; // 0: no readahead
    unsigned int mmap_miss;
    loff_t prev_pos; // -1: none
};

struct file {
    union {
        struct llist_node fu_llist;
        struct rcu_head fu_rcuhead;
    } f_u;
    struct path f_path;    // holds its mount and dentry
    struct inode *f_inode; // the inode of f_path.dentry
    const struct file_operations *f_op;
    spinlock_t f_lock;    // f_flags changes, relative seeks
    atomic_long_t f_count; // descriptors, mappings, calls in flight
    unsigned int f_flags;  // open flags
    fmode_t f_mode;
    struct mutex f_pos_lock;
    loff_t f_pos;
    struct fown_struct f_owner;
    const struct cred *f_cred;
    struct file_ra_state f_ra;
    u64 f_version;
    void *f_security;
    void *private_data;
    struct list_head f_ep_links;
    struct list_head f_tfile_llink;
    struct address_space *f_mapping; // page cache used for I/O
};

// The lookup request built from open flags (for do_filp_open).
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files; // always 0
    unsigned long max_files;
};

// A synchronous I/O request on the caller's stack.
struct kiocb {
    struct file *ki_filp;
    void *ki_ctx; // null: synchronous
    void *ki_cancel;
    union {
        void *user;
        struct task_struct *tsk;
    } ki_obj;
    u64 ki_user_data;
    loff_t ki_pos;
    size_t ki_nbytes;
    struct list_head ki_list;
    void *ki_eventfd;
};

// Field by field: every read and write builds one, and a whole-record
// clear becomes a store loop.  A new field must be cleared here too.
static_assert(sizeof(struct kiocb) == 8 * sizeof(void *) + 2 * sizeof(u64), "init_sync_kiocb clears each field");
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp, struct task_struct *tsk)
{
    kiocb->ki_filp = filp;
    kiocb->ki_ctx = nullptr;
    kiocb->ki_cancel = nullptr;
    kiocb->ki_obj.tsk = tsk;
    kiocb->ki_user_data = 0;
    kiocb->ki_pos = 0;
    kiocb->ki_nbytes = 0;
    kiocb->ki_list.next = nullptr;
    kiocb->ki_list.prev = nullptr;
    kiocb->ki_eventfd = nullptr;
}

// Directory reading: a filesystem's iterate emits entries into this
// (embedded first in the caller's larger record).
typedef int (*filldir_t)(void *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
    const filldir_t actor; // nonzero: stop
    loff_t pos;
};

// Directory-entry types handed to filldir.
enum {
    DT_UNKNOWN = 0,
    DT_FIFO = 1,
    DT_CHR = 2,
    DT_DIR = 4,
    DT_BLK = 6,
    DT_REG = 8,
    DT_LNK = 10,
    DT_SOCK = 12,
    DT_WHT = 14,
};

static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    int (*iterate)(struct file *, struct dir_context *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*aio_fsync)(struct kiocb *, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                       unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, struct file_lock *);
    ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
    int (*setlease)(struct file *, long, struct file_lock **);
    long (*fallocate)(struct file *, int mode, loff_t offset, loff_t len);
    int (*show_fdinfo)(struct seq_file *, struct file *);
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline long file_count(const struct file *f) { return atomic_long_read(&f->f_count); }

// Default (and smallest) limit on open files.
constexpr unsigned long NR_FILE = 8192;

// One file on a driver's SIGIO list.  Entries are read under RCU (from
// interrupt context too) and freed after a grace period.
constexpr int FASYNC_MAGIC = 0x4601;
struct fasync_struct {
    spinlock_t fa_lock;
    int magic; // FASYNC_MAGIC
    int fa_fd; // descriptor reported in the signal
    struct fasync_struct *fa_next; // under RCU
    struct file *fa_file;          // null once removed
    struct rcu_head fa_rcu;
};

// An extent-map request as the filesystem's fiemap operation sees it.
struct fiemap_extent;
struct fiemap_extent_info {
    unsigned int fi_flags;          // request flags
    unsigned int fi_extents_mapped; // extents written (or counted)
    unsigned int fi_extents_max;    // room in fi_extents_start; 0 counts only
    struct fiemap_extent *fi_extents_start; // user array
};

// ---- Attributes reported by stat and statfs.
struct kstat {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    dev_t rdev;
    loff_t size;
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    unsigned long blksize;
    unsigned long long blocks;
};

// Same widths and order as the user statfs64 record.
struct kstatfs {
    s32 f_type;
    s32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    s32 f_fsid[2];
    s32 f_namelen;
    s32 f_frsize;
    s32 f_flags;
    s32 f_spare[4];
} __attribute__((packed, aligned(4)));

// ---- Simple filesystems' helpers (fs/libfs.cpp).

// One entry of a simple_fill_super table; the index is the inode number
// (1 is the root's).  A null name skips the slot, "" ends the table.
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};

constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(ssize_t);
struct simple_transaction_argresp {
    ssize_t size;
    char data[];
};

extern "C" {
// ---- fs/inode.cpp
extern struct inodes_stat_t inodes_stat;
extern spinlock_t inode_sb_list_lock;
extern const struct address_space_operations empty_aops;
extern const struct inode_operations empty_iops;
extern const struct file_operations empty_fops;

void inode_init_early(void);
void inode_init(void);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
unsigned int get_next_ino(void);
ino_t iunique(struct super_block *sb, ino_t max_reserved);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                       void *data);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                         void *data);
void unlock_new_inode(struct inode *inode);
void __iget(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
int invalidate_inodes(struct super_block *sb, bool kill_dirty);
long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid);
void destroy_inode(struct inode *inode);
void touch_atime(const struct path *path);
// Updates the file's modification and change times for a write.
int file_update_time(struct file *file);
// Whether file_update_time would change anything now: a writer whose
// stamps are current skips the freeze protection around it.  The answer
// may go stale at once; file_update_time looks again.
bool file_update_time_needed(struct file *file);
int should_remove_suid(struct dentry *dentry);
int file_remove_suid(struct file *file);
bool inode_owner_or_capable(const struct inode *inode);
bool inode_needs_sync(struct inode *inode);
void inode_dio_wait(struct inode *inode);
void inode_dio_done(struct inode *inode);
sector_t bmap(struct inode *inode, sector_t block);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
long get_nr_dirty_inodes(void);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
int inode_change_ok(const struct inode *inode, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
struct timespec current_fs_time(struct super_block *sb);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void inode_add_lru(struct inode *inode);
// Inodes allocated now / unused on the LRU lists (per-CPU sums, at least 0).
long get_nr_inodes(void);
long get_nr_inodes_unused(void);

// ---- fs/caches.cpp: start-up (hash tables early, then everything else)
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
// ---- init/do_mounts.cpp: registers rootfs and what backs it
int init_rootfs(void);

// ---- fs/super.cpp and fs/filesystems.cpp
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *ns,
                        int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
int set_anon_super(struct super_block *s, void *data);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void put_super(struct super_block *sb);
void drop_super(struct super_block *sb);
bool grab_super_passive(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
struct super_block *get_super(struct block_device *bdev);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
void emergency_remount(void);
// Thaws every frozen filesystem on a block device, from a work item.
void emergency_thaw_all(void);
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
int generic_show_options(struct seq_file *m, struct dentry *root);
void kill_block_super(struct super_block *sb);
int ns_test_super(struct super_block *sb, void *data);
int ns_set_super(struct super_block *sb, void *data);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
struct super_block *user_get_super(dev_t dev);
// /proc/filesystems, one line per registered type.
int filesystems_proc_show(struct seq_file *m, void *v);

// ---- fs/libfs.cpp
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct super_operations simple_super_operations;
extern const struct dentry_operations simple_dentry_operations;

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int simple_open(struct inode *inode, struct file *file);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int always_delete_dentry(const struct dentry *dentry);
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name,
                            const struct super_operations *ops, const struct dentry_operations *dops,
                            unsigned long magic);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
void kfree_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
struct inode *alloc_anon_inode(struct super_block *sb);

// ---- fs/file_table.cpp
extern struct files_stat_struct files_stat;
void files_init(unsigned long mempages);
struct file *get_empty_filp(void);
struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop);
void put_filp(struct file *file);
// References on an open file; the last fput releases it.
void fput(struct file *file);
void flush_delayed_fput(void);
void __fput_sync(struct file *file);
unsigned long get_max_files(void);
// The rough count of allocated files (never negative); `nr_files` itself
// is per CPU and summed exactly only at the limit.
unsigned long get_nr_files(void);
extern struct percpu_counter nr_files;
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Writers of an inode against deny-write mappings (exec, MAP_DENYWRITE):
// -ETXTBSY / -EPERM when the other side holds it.
int deny_write_access(struct file *file);
int get_write_access(struct inode *inode);
// A shared writable mapping of the file: -EPERM while writable mappings
// are forbidden.
int mapping_map_writable(struct address_space *mapping);

// ---- fs/open.cpp
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *), const struct cred *cred);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
                int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
struct file *dentry_open(const struct path *path, int flags, const struct cred *creds);
int open_check_o_direct(struct file *f);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags);
int filp_close(struct file *filp, fl_owner_t id);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
int do_truncate(struct dentry *dentry, loff_t start, unsigned int time_attrs, struct file *filp);
long vfs_truncate(const struct path *path, loff_t length);
long do_sys_truncate(const char *pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
long sys_open(const char *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char *filename, int flags, umode_t mode);
long sys_creat(const char *pathname, umode_t mode);
long sys_close(unsigned int fd);
long sys_truncate(const char *path, long length);
long sys_truncate64(const char *path, loff_t length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_access(const char *filename, int mode);
// fs/fs_struct.cpp
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
// fs/open.cpp
long sys_fchmod(unsigned int fd, umode_t mode);
long sys_fchmodat(int dfd, const char *filename, umode_t mode);
long sys_chmod(const char *filename, umode_t mode);
long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
long sys_chown(const char *filename, uid_t user, gid_t group);
long sys_lchown(const char *filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_vhangup(void);

// ---- fs/read_write.cpp
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos);
ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_lseek(unsigned int fd, off_t offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                unsigned int whence);
long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h);
long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);

// ---- fs/fcntl.cpp and fs/ioctl.cpp
int __f_setown(struct file *filp, struct pid *pid, int type, int force);
int f_setown(struct file *filp, unsigned long arg, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, void *argp);
int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// ---- fs/stat.cpp: attributes, statistics and link text.  The user
// records are those of <uapi/tovix/stat.h> and <uapi/tovix/statfs.h>.
void generic_fillattr(struct inode *inode, struct kstat *stat);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat);
int vfs_getattr(const struct path *path, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flag);
int vfs_stat(const char *name, struct kstat *stat);
int vfs_lstat(const char *name, struct kstat *stat);
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int user_statfs(const char *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
long sys_stat(const char *filename, struct __old_kernel_stat *statbuf);
long sys_lstat(const char *filename, struct __old_kernel_stat *statbuf);
long sys_fstat(unsigned int fd, struct __old_kernel_stat *statbuf);
long sys_newstat(const char *filename, struct stat *statbuf);
long sys_newlstat(const char *filename, struct stat *statbuf);
long sys_newfstat(unsigned int fd, struct stat *statbuf);
long sys_stat64(const char *filename, struct stat64 *statbuf);
long sys_lstat64(const char *filename, struct stat64 *statbuf);
long sys_fstat64(unsigned long fd, struct stat64 *statbuf);
long sys_fstatat64(int dfd, const char *filename, struct stat64 *statbuf, int flag);
long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_statfs(const char *pathname, struct statfs *buf);
long sys_statfs64(const char *pathname, size_t sz, struct statfs64 *buf);
long sys_fstatfs(unsigned int fd, struct statfs *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 *buf);
long sys_ustat(unsigned dev, struct ustat *ubuf);

// ---- fs/utimes.cpp: setting access and modification times (`times`
// NULL: now; nanoseconds may be UTIME_NOW or UTIME_OMIT).
long do_utimes(int dfd, const char *filename, struct timespec *times, int flags);
long sys_utime(const char *filename, struct utimbuf *times);
long sys_utimes(const char *filename, struct timeval *utimes);
long sys_futimesat(int dfd, const char *filename, struct timeval *utimes);
long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags);

// ---- fs/readdir.cpp: directory reading (records of <uapi/tovix/dirent.h>)
int iterate_dir(struct file *file, struct dir_context *ctx);
long sys_old_readdir(unsigned int fd, struct old_tovix_dirent *dirent, unsigned int count);
long sys_getdents(unsigned int fd, struct tovix_dirent *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, struct tovix_dirent64 *dirent, unsigned int count);

// ---- fs/char_dev.cpp: character-device regions and opening device nodes
// (the `cdev` record is in <tovix/cdev.h>).
extern const struct file_operations def_chr_fops;
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void unregister_chrdev_region(dev_t from, unsigned count);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
int chrdev_open(struct inode *inode, struct file *filp);
void cd_forget(struct inode *inode);
void chrdev_init(void);

// ---- fs/sync.cpp
int sync_filesystem(struct super_block *sb);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
// Starts writing back every filesystem from a context that cannot sleep
// on it (a forced power-off): the work runs in a worker.
void emergency_sync(void);

// ---- fs/fs-writeback.cpp: the inode's dirty state (IST_DIRTY_* bits to add)
void __mark_inode_dirty(struct inode *inode, int flags);
}

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, IST_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, IST_DIRTY_SYNC); }

static inline struct file *get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    return f;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
static inline void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}
static inline void mapping_unmap_writable(struct address_space *mapping)
{
    atomic_dec(&mapping->i_mmap_writable);
}
static inline bool mapping_mapped(struct address_space *mapping)
{
    return mapping->i_mmap.rb_node || !list_empty(&mapping->i_mmap_nonlinear);
}
static inline bool mapping_writably_mapped(struct address_space *mapping)
{
    return atomic_read(&mapping->i_mmap_writable) > 0;
}
static inline void inode_inc_link_count(struct inode *inode)
{
    inc_nlink(inode);
    mark_inode_dirty(inode);
}
static inline void inode_dec_link_count(struct inode *inode)
{
    drop_nlink(inode);
    mark_inode_dirty(inode);
}
static inline void file_accessed(struct file *file)
{
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
}
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }
static inline void file_start_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
}
static inline void file_end_write(struct file *file)
{
    if (S_ISREG(file_inode(file)->i_mode))
        __sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
}

// ---- Block device files (fs/block_dev.cpp).
// Open-mode bits that only block devices read.
constexpr fmode_t FM_NDELAY = 0x40;
constexpr fmode_t FM_EXCL = 0x80;
constexpr fmode_t FM_WRITE_IOCTL = 0x100;

struct block_device;
struct gendisk;
extern "C" {
extern struct super_block *blockdev_superblock;
void bdev_cache_init(void);
struct block_device *I_BDEV(struct inode *inode);
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
void bd_forget(struct inode *inode);
struct block_device *lookup_bdev(const char *path);
bool sb_is_blkdev_sb(struct super_block *sb);
long nr_blockdev_pages(void);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
void bd_set_size(struct block_device *bdev, loff_t size);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
int revalidate_disk(struct gendisk *disk);
int check_disk_change(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
void kill_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int __sync_blockdev(struct block_device *bdev, int wait);
int sync_blockdev(struct block_device *bdev);
int fsync_bdev(struct block_device *bdev);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from);
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
extern const struct file_operations def_blk_fops;
extern const struct address_space_operations def_blk_aops;
}
