// kernfs: the in-memory tree of named nodes behind /sys.  Owners build
// directories, files and links; kernfs keeps each directory's children in
// a tree sorted by (name hash, tag, name), gives out inode numbers, makes
// VFS inodes and dentries on demand and lets a node be removed while user
// space holds it open.
//
// The contract that makes removal safe: every call from user space into a
// node's owner runs under an active reference (kernfs_get_active).
// Removal first deactivates the node (no new active references), then
// sleeps until the ones held are put.  An owner's operation therefore
// must not remove its own node, except through kernfs_remove_self or
// between kernfs_break_active_protection and its unbreak.
//
// Locks: kernfs_mutex guards every tree, the activation state, `subdirs`
// and the super-block lists; kernfs_rename_lock (a spinlock, interrupts
// off) guards `parent` and `name` for readers that cannot sleep.  Base
// references (`count`) and active references are atomic.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/idr.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct dentry;
struct file;
struct file_system_type;
struct iattr;
struct kernfs_iattrs;
struct kernfs_open_node;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;

// Node type (low four bits of `flags`) and state bits.
enum kernfs_node_type : unsigned short {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};
constexpr unsigned short KERNFS_TYPE_MASK = 0x000f;

enum kernfs_node_flag : unsigned short {
    KERNFS_ACTIVATED = 0x0010,
    KERNFS_NS = 0x0020,
    KERNFS_HAS_SEQ_SHOW = 0x0040,
    KERNFS_HAS_MMAP = 0x0080,
    KERNFS_LOCKDEP = 0x0100,
    KERNFS_STATIC_NAME = 0x0200,
    KERNFS_SUICIDAL = 0x0400,
    KERNFS_SUICIDED = 0x0800,
};

enum kernfs_root_flag : unsigned int {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

// `active` of a node that is not active: one above the most negative value,
// so that n held references read bias + n and the last put lands on it.
constexpr int KERNFS_DEACTIVATED_BIAS = static_cast<int>(0x80000001U);

struct kernfs_elem_dir {
    unsigned long subdirs;
    struct rb_root children;
    struct kernfs_root *root;
};

struct kernfs_elem_symlink {
    struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    struct kernfs_open_node *open;
    loff_t size;
    struct kernfs_node *notify_next; // null: not queued for notification
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    struct kernfs_node *parent; // null only for a root node
    const char *name;
    struct rb_node rb;
    const void *ns;
    unsigned int hash;
    union {
        struct kernfs_elem_dir dir;
        struct kernfs_elem_symlink symlink;
        struct kernfs_elem_attr attr;
    };
    void *priv;
    unsigned short flags;
    umode_t mode;
    unsigned int ino;
    struct kernfs_iattrs *iattr;
};

struct kernfs_syscall_ops {
    int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
    int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
    int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(struct kernfs_node *kn);
    int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

struct kernfs_root {
    struct kernfs_node *kn;
    unsigned int flags;
    struct ida ino_ida;
    struct kernfs_syscall_ops *syscall_ops;
    struct list_head supers; // kernfs_super_info.node
    wait_queue_head_t deactivate_waitq;
};

// One open file of a node: the private data of the file's seq_file.
struct kernfs_open_file {
    struct kernfs_node *kn;
    struct file *file;
    void *priv;
    struct mutex mutex; // the owner's calls for this open file, one at a time
    int event;          // the node's event counter at the last seq_show
    struct list_head list;
    size_t atomic_write_len;
    bool mmapped;
    const struct vm_operations_struct *vm_ops;
};

struct kernfs_ops {
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len; // 0: writes are cut to one page
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
    return static_cast<enum kernfs_node_type>(kn->flags & KERNFS_TYPE_MASK);
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }

extern "C" {
extern struct mutex kernfs_mutex;

// ---- fs/kernfs/dir.cpp
unsigned int kernfs_name_hash(const char *name, const void *ns);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct kernfs_root *kernfs_root_of(struct kernfs_node *kn);

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode,
                                      unsigned flags);
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
bool kernfs_remove_self(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns);

// ---- fs/kernfs/file.cpp
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns,
                                         bool name_is_static);
void kernfs_notify(struct kernfs_node *kn);

// ---- fs/kernfs/symlink.cpp
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);

// ---- fs/kernfs/inode.cpp
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

// ---- fs/kernfs/mount.cpp
const void *kernfs_super_ns(struct super_block *sb);
struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
void kernfs_init(void);
}

// Only for an empty directory: its children will carry namespace tags.
static inline void kernfs_enable_ns(struct kernfs_node *kn)
{
    WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
    WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
    kn->flags |= KERNFS_NS;
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
                                                    void *priv)
{
    return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent, const char *name,
                                                        umode_t mode, loff_t size, const struct kernfs_ops *ops,
                                                        void *priv, const void *ns)
{
    return __kernfs_create_file(parent, name, mode, size, ops, priv, ns, false);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
    return kernfs_rename_ns(kn, new_parent, new_name, nullptr);
}

static inline struct dentry *kernfs_mount(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                                          unsigned long magic, bool *new_sb_created)
{
    return kernfs_mount_ns(fs_type, flags, root, magic, new_sb_created, nullptr);
}
