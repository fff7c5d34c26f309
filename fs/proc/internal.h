// The proc filesystem's own records: registered entries, the proc inode
// that every /proc file carries, and the calls between its parts.
#pragma once

#include <tovix/atomic.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/list.h>
#include <tovix/pid.h>
#include <tovix/proc_fs.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct dir_context;
struct pid_namespace;
struct seq_file;
struct task_struct;

// One registered entry; its name is stored right after the record.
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
    atomic_t count;  // references; the last one frees the entry
    atomic_t in_use; // callers inside the owner's operations; < 0: being removed
    struct completion *pde_unload_completion;
    struct list_head pde_openers; // one pde_opener per open file with a release
    spinlock_t pde_unload_lock;
    u8 namelen;
    char name[];
};

// One open file of a registered regular entry whose owner has a release.
struct pde_opener {
    struct file *file;
    struct list_head lh;
    int closing;
    struct completion *c;
};

union proc_op {
    int (*proc_get_link)(struct dentry *, struct path *);
    int (*proc_read)(struct task_struct *task, char *page);
    int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

struct nsproxy;
// One kind of namespace, as its files under /proc/PID/ns show it.
struct proc_ns_operations {
    const char *name;
    int type;
    void *(*get)(struct task_struct *task);
    void (*put)(void *ns);
    int (*install)(struct nsproxy *nsproxy, void *ns);
    unsigned int (*inum)(void *ns);
};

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
static inline struct task_struct *get_proc_task(struct inode *inode)
{
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
    atomic_inc(&pde->count);
    return pde;
}

extern "C" {
extern struct proc_dir_entry proc_root;

// ---- fs/proc/inode.cpp
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
int proc_fill_super(struct super_block *s);
void proc_init_inodecache(void);

// ---- fs/proc/generic.cpp
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_readdir(struct file *file, struct dir_context *ctx);
void pde_put(struct proc_dir_entry *pde);
void proc_entry_rundown(struct proc_dir_entry *de);

// ---- fs/proc/proc_tty.cpp
void proc_tty_init(void);

// ---- per-process directories
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
int proc_setup_self(struct super_block *s);
void proc_self_init(void);
int proc_net_init(void);

// ---- sysctl files
int proc_sys_init(void);
void sysctl_head_put(struct ctl_table_header *head);
}

// ---- Stream C: helpers of the proc core.
// "." and ".." of a /proc directory for positions 0 and 1; false when the
// emit refused.
bool proc_emit_dots(struct file *file, struct dir_context *ctx);
// Runs the owner's release of one open file once; called and left with
// the entry's pde_unload_lock held.
void proc_close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo);

// fs/proc/root.cpp: the remount of a proc superblock.
int proc_remount(struct super_block *sb, int *flags, char *data);

// arch/x86/kernel/cpu/proc.cpp: the processor blocks of /proc/cpuinfo.
extern "C" const struct seq_operations cpuinfo_op;

// The mount tables of fs/proc_namespace.cpp, which the
// per-process tables name.
extern "C" {
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
}
