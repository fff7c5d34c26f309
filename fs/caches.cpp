// Start-up of the file-system core: the order in which its caches and
// tables come up.  The dentry and inode hash tables are built early, from
// boot memory; the slab caches, the file table limits and the mount tree
// (with rootfs at its root) once the allocators run.
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/not_built.h>

extern "C" {

void __init vfs_caches_init_early(void)
{
    dcache_init_early();
    inode_init_early();
}

void __init vfs_caches_init(unsigned long mempages)
{
    dcache_init();
    inode_init();
    files_init(mempages);
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

} // extern "C"
