// /proc/self: a link whose text is the reader's own process number in the
// namespace of the proc mount it is read through.  One pseudo inode per
// superblock, all sharing one inode number allocated at start-up.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/timekeeping.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A decimal process number and its terminator.
constexpr int PROC_NUMBUF = 12;

unsigned int self_inum;

// The reader's process number as the mount's namespace sees it; 0 when
// the reader is outside that namespace.
int self_tgid(const struct dentry *dentry)
{
    return task_tgid_nr_ns(current, static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info));
}

int proc_self_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    int tgid = self_tgid(dentry);
    if (!tgid)
        return -ENOENT;
    char tmp[PROC_NUMBUF];
    snprintf(tmp, sizeof(tmp), "%d", tgid);
    return readlink_copy(buffer, buflen, tmp);
}

void *proc_self_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    int tgid = self_tgid(dentry);
    char *name = static_cast<char *>(ERR_PTR(-ENOENT));
    if (tgid) {
        name = static_cast<char *>(kmalloc(PROC_NUMBUF, GFP_KERNEL_CTX));
        if (!name)
            name = static_cast<char *>(ERR_PTR(-ENOMEM));
        else
            snprintf(name, PROC_NUMBUF, "%d", tgid);
    }
    nd_set_link(nd, name);
    return nullptr;
}

constinit const struct inode_operations proc_self_inode_operations = {
    .follow_link = proc_self_follow_link,
    .readlink = proc_self_readlink,
    .put_link = kfree_put_link,
};

} // namespace

extern "C" {

int proc_setup_self(struct super_block *s)
{
    struct inode *root_inode = s->s_root->d_inode;
    struct pid_namespace *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
    mutex_lock(&root_inode->i_mutex);
    struct dentry *self = d_alloc_name(s->s_root, "self");
    if (self) {
        struct inode *inode = new_inode_pseudo(s);
        if (inode) {
            inode->i_ino = self_inum;
            inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = GLOBAL_ROOT_UID;
            inode->i_gid = GLOBAL_ROOT_GID;
            inode->i_op = &proc_self_inode_operations;
            d_instantiate(self, inode);
            d_rehash(self);
        } else {
            dput(self);
            self = nullptr;
        }
    }
    mutex_unlock(&root_inode->i_mutex);
    if (!self) {
        pr_err("proc_fill_super: can't allocate /proc/self\n");
        return -ENOMEM;
    }
    ns->proc_self = self;
    return 0;
}

void proc_self_init(void) { proc_alloc_inum(&self_inum); }

} // extern "C"
