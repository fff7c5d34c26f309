// tbfs's extended attributes and access control lists: all of an inode's
// names ("user.", "trusted.", "security." and the two list names) live in
// one block of their own, whose number the disk inode keeps where a
// device node keeps its device number.  Device nodes, fifos and sockets
// have no attributes.
#pragma once

#include <cstdint>

struct inode;
struct posix_acl;
struct xattr_handler;

// ---- tbfs_xattr.cpp
extern const struct xattr_handler *const tbfs_xattr_handlers[];
struct posix_acl *tbfs_get_acl(struct inode *inode, int type);
int tbfs_set_acl(struct inode *inode, struct posix_acl *acl, int type);
// A new inode's lists from its directory's default list (the mode is cut
// by it, or by the umask when there is none).
int tbfs_init_acl(struct inode *inode, struct inode *dir);
// The inode is going away with its last name: its block goes back.
void tbfs_xattr_drop(struct inode *inode);

// ---- tbfs.cpp, for the attribute block
uint32_t *tbfs_xattr_slot(struct inode *inode); // the block's number, 0 for none
// Zeroed and charged to the owner's quota; 0 with *err set (-ENOSPC, -EDQUOT).
uint32_t tbfs_alloc_xattr_block(struct inode *inode, int *err);
void tbfs_free_xattr_block(struct inode *inode, uint32_t block);
