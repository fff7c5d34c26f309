// ramfs regular files: the generic page-cache read, write and mapping
// paths; fsync has nothing to do.  Splicing waits for pipes.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/ramfs.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

ssize_t ramfs_splice_write(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int)
{
    NOT_BUILT("iter_file_splice_write (splicing from pipes)");
    return -EINVAL;
}

ssize_t ramfs_splice_read(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int)
{
    NOT_BUILT("generic_file_splice_read (splicing into pipes)");
    return -EINVAL;
}

} // namespace

extern "C" {

const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = ramfs_splice_write,
    .splice_read = ramfs_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

} // extern "C"
