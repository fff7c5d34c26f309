// devpts: the filesystem of pseudo-terminal slave nodes.  The pty driver
// asks it for pair numbers and slave nodes.  Each call names an inode: a
// "ptmx" node or a slave node; an inode that is not on devpts (/dev/ptmx
// in devtmpfs or a hand-made node) stands for the initial instance.
#pragma once

#include <tovix/types.h>

struct inode;

// The highest pair number plus one, in every instance.
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;

extern "C" {
// The kernel.pty sysctls: the limit over all instances, the part of it
// only the initial instance may take, and the slaves in use.
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

// The lowest free pair number of the instance; -ENOSPC at a limit, -ENOMEM,
// -EIO.
int devpts_new_index(struct inode *ptmx_inode);
void devpts_kill_index(struct inode *ptmx_inode, int idx);
// Makes the slave node named by the index; its inode, or ERR_PTR(-ENOMEM).
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv);
// The private data of a slave node; NULL once the node is deleted or for
// an inode not on devpts.
void *devpts_get_priv(struct inode *pts_inode);
// Deletes a slave node.
void devpts_pty_kill(struct inode *inode);
}
