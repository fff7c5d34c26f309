// Path names to (mount, dentry) pairs: the walk, its intents, opening by
// path, the namespace operations (create, link, unlink, rename ...) and
// the permission checks they make.
#pragma once

#include <tovix/dcache.h>
#include <tovix/fs_struct.h>
#include <tovix/types.h>
#include <uapi/tovix/limits.h>

struct file;
struct inode;
struct open_flags;
struct audit_names;

// Lookup flags (nameidata.flags; callers pass the low ones).
constexpr unsigned int LK_FOLLOW = 0x1;
constexpr unsigned int LK_DIRECTORY = 0x2;
constexpr unsigned int LK_AUTOMOUNT = 0x4;
constexpr unsigned int LK_PARENT = 0x10;
constexpr unsigned int LK_REVAL = 0x20;
constexpr unsigned int LK_RCU = 0x40;
constexpr unsigned int LK_OPEN = 0x100;
constexpr unsigned int LK_CREATE = 0x200;
constexpr unsigned int LK_EXCL = 0x400;
constexpr unsigned int LK_RENAME_TARGET = 0x800;
constexpr unsigned int LK_JUMPED = 0x1000;
constexpr unsigned int LK_ROOT = 0x2000;
constexpr unsigned int LK_EMPTY = 0x4000;

// What the last component was.
enum {
    LAST_NORM,
    LAST_ROOT,
    LAST_DOT,
    LAST_DOTDOT,
    LAST_BIND,
};

constexpr unsigned int MAX_NESTED_LINKS = 8;
constexpr unsigned int MAX_TOTAL_LINKS = 40;

// A path name copied into the kernel.  The record sits at the start of a
// 4096-byte names buffer with the name behind it; long names move the
// record out (`separate`) and take the whole buffer.
struct filename {
    const char *name;
    const char *uptr; // where it was copied from
    struct audit_names *aname;
    bool separate;
};
static_assert(sizeof(struct filename) == 16 || sizeof(void *) != 4);

// One lookup's state, on the caller's stack.
struct nameidata {
    struct path path;
    struct qstr last;
    struct path root;
    struct inode *inode; // of path.dentry as reached
    unsigned int flags;
    unsigned int seq; // d_seq of path.dentry (RCU mode)
    unsigned int m_seq; // mount_lock at the start
    int last_type;
    unsigned int depth;
    char *saved_names[MAX_NESTED_LINKS + 1];
};

static inline void nd_set_link(struct nameidata *nd, char *path) { nd->saved_names[nd->depth] = path; }
static inline char *nd_get_link(struct nameidata *nd) { return nd->saved_names[nd->depth]; }

extern "C" {
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern const struct inode_operations page_symlink_inode_operations;

// ---- fs/namei.cpp: names, the walk, lookups
void path_get(const struct path *path);
void path_put(const struct path *path);
static inline bool path_equal(const struct path *a, const struct path *b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}

struct filename *getname_flags(const char *user_name, int flags, int *empty);
struct filename *getname(const char *user_name);
struct filename *getname_kernel(const char *kernel_name);
void putname(struct filename *name);
void final_putname(struct filename *name);

int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct nameidata *nd);
int kern_path(const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path);
int user_path_at_empty(int dfd, const char *user_name, unsigned int flags, struct path *path, int *empty);
int user_path_at(int dfd, const char *user_name, unsigned int flags, struct path *path);
struct filename *user_path_parent(int dfd, const char *user_name, struct nameidata *nd, unsigned int flags);
struct dentry *kern_path_locked(const char *name, struct path *path);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_path_mountpoint_at(int dfd, const char *user_name, unsigned int flags, struct path *path);
struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags);
void nd_jump_link(struct nameidata *nd, struct path *path);

int follow_up(struct path *path);
int follow_down_one(struct path *path);
void follow_mount(struct path *path);
int follow_down(struct path *path);

int generic_readlink(struct dentry *dentry, char *user_buf, int buflen);
int readlink_copy(char *user_buf, int buflen, const char *link);
void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd);
void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
int page_readlink(struct dentry *dentry, char *user_buf, int buflen);
int page_symlink(struct inode *inode, const char *symname, int len);
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);

// ---- fs/namei.cpp: opening by path
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op);
int may_open(struct path *path, int acc_mode, int flag);

// ---- fs/namei.cpp: permission checks
int inode_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
int generic_permission(struct inode *inode, int mask);
bool check_sticky(struct inode *dir, struct inode *inode);

// ---- fs/namei_ops.cpp: namespace operations
int may_create(struct inode *dir, struct dentry *child);
int may_delete(struct inode *dir, struct dentry *victim, bool isdir);
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated_inode, unsigned int flags);
void dentry_unhash(struct dentry *dentry);
struct dentry *kern_path_create(int dfd, const char *name, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *user_name, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
long do_unlinkat(int dfd, const char *pathname);
long do_rmdir(int dfd, const char *pathname);

long sys_link(const char *oldname, const char *newname);
long sys_unlink(const char *pathname);
long sys_mknod(const char *filename, umode_t mode, unsigned int dev);
long sys_rename(const char *oldname, const char *newname);
long sys_mkdir(const char *pathname, umode_t mode);
long sys_rmdir(const char *pathname);
long sys_symlink(const char *oldname, const char *newname);
long sys_mkdirat(int dfd, const char *pathname, umode_t mode);
long sys_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags);
}
