// Directory entries as the services built so far see them.  Only the
// members those services read exist yet; the dentry cache adds the rest
// in declaration order.
#pragma once

struct inode;

struct dentry {
    struct inode *d_inode; // null for a negative entry
};

// The inode behind a dentry (null for a negative one).
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }

extern "C" {
// A counted reference to a dentry (null passes through), and its release.
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
}
