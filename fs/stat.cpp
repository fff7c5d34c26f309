// The attributes of an inode as the stat family reports them, and the
// byte count behind its block usage.  The system calls and their user
// layouts come with the stat work.
#include <tovix/fs.h>
#include <tovix/spinlock.h>

extern "C" {

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    stat->blksize = 1ul << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}

// i_blocks counts 512-byte units, i_bytes the rest; both under i_lock.
loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    loff_t ret = (loff_t)(((u64)inode->i_blocks << 9) + inode->i_bytes);
    spin_unlock(&inode->i_lock);
    return ret;
}

} // extern "C"
