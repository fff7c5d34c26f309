// Weak stand-ins for calls of the page-cache paths into other parts of
// the file-system core that have not reached this branch yet; the real
// definitions replace them at link time.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>

extern "C" {

__attribute__((weak)) void touch_atime(const struct path *)
{
    NOT_BUILT("touch_atime (inode times)");
}

__attribute__((weak)) int __sb_start_write(struct super_block *, int, bool)
{
    NOT_BUILT("__sb_start_write (superblock freeze levels)");
    return 1;
}

__attribute__((weak)) void __sb_end_write(struct super_block *, int)
{
    NOT_BUILT("__sb_end_write (superblock freeze levels)");
}

__attribute__((weak)) int file_remove_suid(struct file *)
{
    NOT_BUILT("file_remove_suid (inode attributes)");
    return 0;
}

__attribute__((weak)) int vfs_fsync_range(struct file *, loff_t, loff_t, int)
{
    NOT_BUILT("vfs_fsync_range (file sync)");
    return -EINVAL;
}

} // extern "C"
