// Files for kernel objects reachable only through a descriptor (event
// counters, epoll sets, notification groups...): they share one inode of
// the internal "anon_inodefs", each with a dentry named after its kind.
#pragma once

#include <tovix/fs.h>

extern "C" {

extern struct vfsmount *anon_inode_mnt;
extern struct inode *anon_inode_inode;

// A new file of kind `name` on the shared inode: the access mode comes
// from the open-style `flags` (with O_NONBLOCK and the no-notification
// bit), `priv` becomes its private data.  An error pointer on failure.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
// The same, installed in a new descriptor (O_CLOEXEC honoured): the
// descriptor or a negative error.
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);

// Inodes whose contents could not be read: every operation fails with
// -EIO, so that they can be dropped safely.
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
// A new inode from iget_locked whose filling failed: made bad, unlocked
// (its waiters see a bad inode) and put.
void iget_failed(struct inode *inode);

} // extern "C"
