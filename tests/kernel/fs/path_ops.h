// Helpers of the mount, name-operation, fs_struct and path-text suites:
// the path system calls on kernel strings, a private root and working
// directory for a case, and a counting test filesystem.
//
// The suites run in PID 1, a kernel thread whose root is rootfs.  Each
// case works below its own directory there and removes what it made.
#pragma once

#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/uaccess.h>

namespace path_ops {

// The system-call bodies take user pointers; kernel strings pass while
// the address limit is raised.
class kernel_ds_scope {
public:
    kernel_ds_scope() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds_scope() { set_fs(old_); }
    kernel_ds_scope(const kernel_ds_scope &) = delete;
    kernel_ds_scope &operator=(const kernel_ds_scope &) = delete;

private:
    mm_segment_t old_;
};

long do_mkdir(const char *name, umode_t mode = 0755);
long do_rmdir(const char *name);
long do_mkfile(const char *name, umode_t mode = 0644);
long do_unlink(const char *name);
long do_rename(const char *from, const char *to, unsigned int flags = 0);
long do_link(const char *from, const char *to);
long do_symlink(const char *target, const char *name);
long do_mount(const char *dev, const char *dir, const char *type, unsigned long flags, void *data = nullptr);
long do_umount(const char *dir, int flags = 0);
long do_chdir(const char *name);
long do_chroot(const char *name);

// 0 when the name resolves (following links); *p then holds references.
int lookup(const char *name, struct path *p);
// Whether the name resolves.
bool exists(const char *name);
// The mount a name resolves into (no reference kept), or null.
struct vfsmount *mount_of(const char *name);
// The inode a name resolves to (no reference kept), or null.
struct inode *inode_of(const char *name);

// Gives the calling task a private fs_struct for the case and puts the
// shared one back at the end (root and pwd changes stay inside).
class private_fs {
public:
    private_fs();
    ~private_fs();
    private_fs(const private_fs &) = delete;
    private_fs &operator=(const private_fs &) = delete;
    bool ok() const { return ok_; }

private:
    struct fs_struct *saved_;
    bool ok_;
};

// ramfs under another name, counting its superblocks' ends: kill_count()
// grows by one when the last reference to a mount of it goes.
struct file_system_type *counting_fs(void);
int kill_count(void);

// Forces deferred file releases and lets a grace period pass, so that
// counts that wait for them are final.
void settle(void);

} // namespace path_ops
