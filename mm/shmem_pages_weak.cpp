// Stand-ins for the tmpfs page side while it is built elsewhere: each is
// weak, so the real one replaces it at link time, and each reports the
// hole and answers as an absent data path would.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>

#include "shmem_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

extern const struct address_space_operations shmem_aops __attribute__((weak)) = {};
extern const struct vm_operations_struct shmem_vm_ops __attribute__((weak)) = {};

__attribute__((weak)) int shmem_getpage_gfp(struct inode *, pgoff_t, struct page **pagep, enum sgp_type, gfp_t,
                                            int *)
{
    NOT_BUILT("shmem_getpage_gfp (tmpfs pages)");
    *pagep = nullptr;
    return -ENOMEM;
}

__attribute__((weak)) int shmem_getpage(struct inode *, pgoff_t, struct page **pagep, enum sgp_type, int *)
{
    NOT_BUILT("shmem_getpage (tmpfs pages)");
    *pagep = nullptr;
    return -ENOMEM;
}

__attribute__((weak)) void shmem_recalc_inode(struct inode *) { NOT_BUILT("shmem_recalc_inode (tmpfs pages)"); }

__attribute__((weak)) int shmem_setattr_size(struct inode *, loff_t)
{
    NOT_BUILT("shmem_setattr_size (tmpfs pages)");
    return -EPERM;
}

__attribute__((weak)) ssize_t shmem_file_read_iter(struct kiocb *, struct iov_iter *)
{
    NOT_BUILT("shmem_file_read_iter (tmpfs pages)");
    return -EIO;
}

__attribute__((weak)) ssize_t shmem_file_splice_read(struct file *, loff_t *, struct pipe_inode_info *, size_t,
                                                     unsigned int)
{
    NOT_BUILT("shmem_file_splice_read (splicing into pipes)");
    return -EINVAL;
}

__attribute__((weak)) long shmem_fallocate(struct file *, int, loff_t, loff_t)
{
    NOT_BUILT("shmem_fallocate (tmpfs pages)");
    return -EOPNOTSUPP;
}

__attribute__((weak)) loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    NOT_BUILT("shmem_file_llseek (tmpfs pages)");
    return generic_file_llseek(file, offset, whence);
}

__attribute__((weak)) int shmem_mmap(struct file *, struct vm_area_struct *)
{
    NOT_BUILT("shmem_mmap (tmpfs pages)");
    return -ENODEV;
}

__attribute__((weak)) void shmem_truncate_range(struct inode *, loff_t, loff_t)
{
    NOT_BUILT("shmem_truncate_range (tmpfs pages)");
}

__attribute__((weak)) struct page *shmem_read_mapping_page_gfp(struct address_space *, pgoff_t, gfp_t)
{
    NOT_BUILT("shmem_read_mapping_page_gfp (tmpfs pages)");
    return static_cast<struct page *>(ERR_PTR(-ENOMEM));
}

} // extern "C"
