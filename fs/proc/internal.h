// The proc filesystem's own records and the calls its parts make of each
// other: registered entries, proc inodes, the per-process entry tables,
// and what the core, the per-process directories, the per-process files
// and the sysctl tree export to one another.
#pragma once

#include <tovix/atomic.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/pid.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct dir_context;
struct path;
struct pid_namespace;
struct proc_ns_operations;
struct seq_file;
struct seq_operations;

// One registered entry; allocated zeroed together with its name.
struct proc_dir_entry {
    unsigned int low_ino;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    const struct inode_operations *proc_iops;
    const struct file_operations *proc_fops;
    struct proc_dir_entry *next, *parent, *subdir;
    void *data;
    atomic_t count;  // references; the last release frees the entry
    atomic_t in_use; // callers inside the owner's operations; < 0 once removal began
    struct completion *pde_unload_completion;
    struct list_head pde_openers; // pde_opener of open files whose owner has a release
    spinlock_t pde_unload_lock;   // guards pde_openers and the closing handshake
    u8 namelen;
    char name[]; // NUL-terminated
};

// One open file of a registered regular entry whose owner has a release.
struct pde_opener {
    struct file *file;
    struct list_head lh;
    int closing;
    struct completion *c;
};

// The one callback a proc inode carries.
union proc_op {
    int (*proc_get_link)(struct dentry *, struct path *);
    int (*proc_read)(struct task_struct *task, char *page);
    int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

// A namespace handle: the namespace and its kind's operations.
struct proc_ns {
    void *ns;
    const struct proc_ns_operations *ns_ops;
};

struct proc_inode {
    struct pid *pid;
    int fd;
    union proc_op op;
    struct proc_dir_entry *pde;
    struct ctl_table_header *sysctl;
    struct ctl_table *sysctl_entry;
    struct proc_ns ns;
    struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

static inline struct pid *proc_pid(struct inode *inode) { return PROC_I(inode)->pid; }

// The task an inode stands for, with a reference; NULL once it is gone.
static inline struct task_struct *get_proc_task(struct inode *inode)
{
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
    atomic_inc(&pde->count);
    return pde;
}

// One row of a per-process entry table.
struct pid_entry {
    const char *name;
    int len;
    umode_t mode;
    const struct inode_operations *iop;
    const struct file_operations *fop;
    union proc_op op;
};

#define NOD(NAME, MODE, IOP, FOP, OP) {(NAME), sizeof(NAME) - 1, (MODE), (IOP), (FOP), OP}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define INF(NAME, MODE, read) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_info_file_operations, {.proc_read = read})
#define ONE(NAME, MODE, show) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

// Makes the inode of a listed name in a per-process directory: 0 or -ENOENT.
typedef int (*instantiate_t)(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr);

extern "C" {

// ---- the core: entry tree, inodes, root (C)
extern struct proc_dir_entry proc_root;
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
// The same, the dentry found getting `ops`.
struct dentry *proc_lookup_de_ops(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry,
                                  const struct dentry_operations *ops);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_readdir(struct file *file, struct dir_context *ctx);
void pde_put(struct proc_dir_entry *pde);
void proc_tty_init(void);
// The mount-table files of a process directory.
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// ---- per-process directories, self, ns and net (D)
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
int proc_setup_self(struct super_block *sb);
void proc_self_init(void);
int proc_net_init(void);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr);
int proc_fd_permission(struct inode *inode, int mask);
extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

// ---- per-process file contents (F)
extern const struct file_operations proc_info_file_operations;   // rows with a proc_read
extern const struct file_operations proc_single_file_operations; // rows with a proc_show
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_auxv(struct task_struct *task, char *buffer);
int proc_pid_limits(struct task_struct *task, char *buffer);
int proc_pid_syscall(struct task_struct *task, char *buffer);
int proc_pid_cmdline(struct task_struct *task, char *buffer);
int proc_pid_wchan(struct task_struct *task, char *buffer);
int proc_oom_score(struct task_struct *task, char *buffer);
int proc_tgid_io_accounting(struct task_struct *task, char *buffer);
int proc_tid_io_accounting(struct task_struct *task, char *buffer);
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_pid_sched_autogroup_operations;
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_pid_attr_operations;
extern const struct file_operations proc_cpuset_operations;
extern const struct file_operations proc_cgroup_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_timers_operations;

// ---- the sysctl tree (L)
int proc_sys_init(void);
void sysctl_head_put(struct ctl_table_header *head);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
}

// ---- blocks the streams add below

// ---- D: per-process directories, descriptors, ns, self and net
struct qstr;
extern "C" {
// A canonical decimal name (no leading zero, below 4294967295) as a
// number; ~0U for anything else.
unsigned int name_to_int(const struct qstr *qstr);
// The task has an address space whose dumpable setting is "user".
bool task_dumpable(struct task_struct *task);
extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
}

// ---- C: helpers of the proc core.
// "." and ".." of a /proc directory for positions 0 and 1; false when the
// emit refused.
bool proc_emit_dots(struct file *file, struct dir_context *ctx);
// Runs the owner's release of one open file once; called and left with
// the entry's pde_unload_lock held.
void proc_close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo);
// The remount of a proc superblock (fs/proc/root.cpp).
int proc_remount(struct super_block *sb, int *flags, char *data);
extern "C" {
int proc_fill_super(struct super_block *s);
void proc_init_inodecache(void);
// The wait-and-release step of a removal.
void proc_entry_rundown(struct proc_dir_entry *de);
// arch/x86/kernel/cpu/proc.cpp: the processor blocks of /proc/cpuinfo.
extern const struct seq_operations cpuinfo_op;
}

// ---- F: the per-process files' own shared pieces
struct mm_struct;
extern "C" {
// The address-space parts of "status" and "statm", shared by the status
// and memory-map files: total size in bytes; the counts of "statm" (pages).
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);
void task_mem(struct seq_file *m, struct mm_struct *mm);
// Positions of "mem" and "pagemap" are addresses: only whence 0 and 1.
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
}
