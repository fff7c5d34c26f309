// Disk quota on tbfs: the quota files' I/O and the charging hooks the
// driver calls (tbfs_quota.cpp).  The quota files are ordinary files of
// the mount, turned on by quotactl with the file's path.
#pragma once

#include <tovix/quota.h>

struct buffer_head;

// The driver's block map (tbfs.cpp).
int tbfs_map_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);

ssize_t tbfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off);
ssize_t tbfs_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off);
// A new inode under dir, unlocked yet: its records and its one inode
// charged.  On failure the inode takes no further part (eviction frees
// its slot).
int tbfs_quota_new_inode(struct inode *dir, struct inode *inode);
// Before an attribute change: a new owner or group takes the charges
// along (EDQUOT and nothing changed when it is over its limits).
int tbfs_quota_setattr(struct inode *inode, struct iattr *attr);
