// Disk quota on tbfs.  The quota files are read and written through the
// block map and the device's buffer cache, never their page cache: the
// quota layer drops that cache whenever it syncs.
#include "tbfs_quota.h"

#include <tovix/buffer_head.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>

ssize_t tbfs_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
    struct inode *inode = sb_dqopt(sb)->files[type];
    loff_t i_size = i_size_read(inode);
    if (off > i_size)
        return 0;
    if (off + (loff_t)len > i_size)
        len = (size_t)(i_size - off);
    size_t toread = len;
    unsigned long bs = sb->s_blocksize;
    while (toread > 0) {
        sector_t blk = (sector_t)(off >> sb->s_blocksize_bits);
        size_t offset = (size_t)(off & (loff_t)(bs - 1));
        size_t tocopy = bs - offset < toread ? bs - offset : toread;
        struct buffer_head tmp_bh = {};
        tmp_bh.b_size = bs;
        int err = tbfs_map_block(inode, blk, &tmp_bh, 0);
        if (err < 0)
            return err;
        if (!buffer_mapped(&tmp_bh)) {
            memset(data, 0, tocopy); // a hole
        } else {
            struct buffer_head *bh = sb_bread(sb, tmp_bh.b_blocknr);
            if (!bh)
                return -EIO;
            memcpy(data, bh->b_data + offset, tocopy);
            brelse(bh);
        }
        offset = 0;
        toread -= tocopy;
        data += tocopy;
        off += (loff_t)tocopy;
    }
    return (ssize_t)len;
}

ssize_t tbfs_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
    struct inode *inode = sb_dqopt(sb)->files[type];
    unsigned long bs = sb->s_blocksize;
    size_t towrite = len;
    int err = 0;
    while (towrite > 0) {
        sector_t blk = (sector_t)(off >> sb->s_blocksize_bits);
        size_t offset = (size_t)(off & (loff_t)(bs - 1));
        size_t tocopy = bs - offset < towrite ? bs - offset : towrite;
        struct buffer_head tmp_bh = {};
        tmp_bh.b_size = bs;
        err = tbfs_map_block(inode, blk, &tmp_bh, 1);
        if (err < 0)
            break;
        // A whole block need not be read first.
        struct buffer_head *bh = tocopy == bs ? sb_getblk(sb, tmp_bh.b_blocknr) : sb_bread(sb, tmp_bh.b_blocknr);
        if (!bh) {
            err = -EIO;
            break;
        }
        lock_buffer(bh);
        memcpy(bh->b_data + offset, data, tocopy);
        set_buffer_uptodate(bh);
        mark_buffer_dirty(bh);
        unlock_buffer(bh);
        brelse(bh);
        towrite -= tocopy;
        data += tocopy;
        off += (loff_t)tocopy;
    }
    if (towrite == len && err)
        return err;
    if (off > i_size_read(inode))
        i_size_write(inode, off);
    inode->i_mtime = inode->i_ctime = current_kernel_time();
    mark_inode_dirty(inode);
    return (ssize_t)(len - towrite);
}

int tbfs_quota_new_inode(struct inode *dir, struct inode *inode)
{
    // The directory's own growth is charged too.
    dquot_initialize(dir);
    dquot_initialize(inode);
    int err = dquot_alloc_inode(inode);
    if (err) {
        // Never charged: eviction must not give anything back.
        inode->i_flags |= IFL_NOQUOTA;
        clear_nlink(inode);
    }
    return err;
}

int tbfs_quota_setattr(struct inode *inode, struct iattr *attr)
{
    if (!(attr->ia_valid & (IA_SIZE | IA_UID | IA_GID)))
        return 0;
    dquot_initialize(inode);
    if (((attr->ia_valid & IA_UID) && !uid_eq(attr->ia_uid, inode->i_uid)) ||
        ((attr->ia_valid & IA_GID) && !gid_eq(attr->ia_gid, inode->i_gid)))
        return dquot_transfer(inode, attr);
    return 0;
}
