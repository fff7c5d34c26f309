// ramfs regular files: the generic page-cache read, write, mapping and
// splicing paths; fsync has nothing to do.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/pagemap.h>
#include <tovix/ramfs.h>
#include <tovix/splice.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

} // extern "C"
