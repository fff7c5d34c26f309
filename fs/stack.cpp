// The stacked-filesystem helpers (see include/tovix/fs_stack.h).
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/fs_stack.h>
#include <tovix/spinlock.h>

extern "C" {

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
    // Read side first, each value under what guards its own writers; the
    // writes then go out under dst's lock, so the caller needs no i_mutex.
    loff_t i_size = i_size_read(src);
    spin_lock(&src->i_lock);
    u64 i_blocks = src->i_blocks;
    spin_unlock(&src->i_lock);

    spin_lock(&dst->i_lock);
    write_seqcount_begin(&dst->i_size_seqcount);
    dst->i_size = i_size;
    write_seqcount_end(&dst->i_size_seqcount);
    dst->i_blocks = i_blocks;
    spin_unlock(&dst->i_lock);
}
EXPORT_SYMBOL_GPL(fsstack_copy_inode_size);

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
    dest->i_mode = src->i_mode;
    dest->i_uid = src->i_uid;
    dest->i_gid = src->i_gid;
    dest->i_rdev = src->i_rdev;
    dest->i_atime = src->i_atime;
    dest->i_mtime = src->i_mtime;
    dest->i_ctime = src->i_ctime;
    dest->i_blkbits = src->i_blkbits;
    dest->i_flags = src->i_flags;
    set_nlink(dest, src->i_nlink);
}
EXPORT_SYMBOL_GPL(fsstack_copy_attr_all);

} // extern "C"
