// A mount as the rest of the kernel sees it: what is mounted and how.
#pragma once

#include <tovix/types.h>

struct dentry;
struct super_block;
struct file_system_type;
struct path;
struct file;
struct mount;
struct kobject;

// Per-mount flags (`mnt_flags`).
constexpr int MNTF_NOSUID = 0x1; // set-id bits and file capabilities ignored
constexpr int MNTF_NODEV = 0x2;
constexpr int MNTF_NOEXEC = 0x4;
constexpr int MNTF_NOATIME = 0x8;
constexpr int MNTF_NODIRATIME = 0x10;
constexpr int MNTF_RELATIME = 0x20;
constexpr int MNTF_READONLY = 0x40;
constexpr int MNTF_SHRINKABLE = 0x100;
constexpr int MNTF_WRITE_HOLD = 0x200;
constexpr int MNTF_SHARED = 0x1000;
constexpr int MNTF_UNBINDABLE = 0x2000;
constexpr int MNTF_INTERNAL = 0x4000;
constexpr int MNTF_LOCK_ATIME = 0x40000;
constexpr int MNTF_LOCK_NOEXEC = 0x80000;
constexpr int MNTF_LOCK_NOSUID = 0x100000;
constexpr int MNTF_LOCK_NODEV = 0x200000;
constexpr int MNTF_LOCK_READONLY = 0x400000;
constexpr int MNTF_LOCKED = 0x800000;
constexpr int MNTF_DOOMED = 0x1000000;
constexpr int MNTF_SYNC_UMOUNT = 0x2000000;
constexpr int MNTF_MARKED = 0x4000000;
constexpr int MNTF_USER_SETTABLE_MASK = 0x7f;
constexpr int MNTF_ATIME_MASK = 0x38;
constexpr int MNTF_INTERNAL_FLAGS = 0x07005200;

struct vfsmount {
    struct dentry *mnt_root; // root of the mounted tree
    struct super_block *mnt_sb;
    int mnt_flags;
};

extern "C" {
// ---- fs/namespace.cpp
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
static inline struct vfsmount *kern_mount(struct file_system_type *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);
int mnt_want_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
int __mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write_file(struct file *file);
void __mnt_drop_write(struct vfsmount *mnt);
// Write access through an open file (one opened for writing holds it).
int __mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
int __mnt_is_readonly(struct vfsmount *mnt);
int sb_prepare_remount_readonly(struct super_block *sb);
int may_umount(struct vfsmount *mnt);
int may_umount_tree(struct vfsmount *mnt);
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
// Calls f on the root of a collected tree and on each mount below it, until one answers non-zero.
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool path_is_under(const struct path *path1, const struct path *path2);
bool current_chrooted(void);
bool fs_fully_visible(struct file_system_type *type);
void mnt_pin(struct vfsmount *mnt);
void mnt_unpin(struct vfsmount *mnt);
void mnt_init(void);
// /sys/fs, made by mnt_init.
extern struct kobject *fs_kobj;
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
long sys_oldumount(const char *name);
long sys_pivot_root(const char *new_root, const char *put_old);
}
