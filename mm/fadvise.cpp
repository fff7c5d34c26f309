// File access advice: how an open file's readahead behaves, reading a
// range in ahead of use, and dropping a range from the page cache.  The
// read-in and write-out it starts report nothing: advice is a hint.
#include <tovix/backing-dev.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/pagemap.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fadvise.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr u64 LOFF_END = 0x7fffffffffffffffULL;

long fadvise_file(struct file *file, loff_t offset, loff_t len, int advice)
{
    struct inode *inode = file_inode(file);
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    struct address_space *mapping = file->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;

    if (mapping->a_ops->get_xip_mem) {
        // Executed in place: no page cache to advise.
        return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_DONTNEED ? 0 : -EINVAL;
    }

    // The last byte, inclusive; no length (or an overflow) means to the end.
    u64 endbyte = (u64)offset + (u64)len;
    if (!len || endbyte < (u64)len || (loff_t)endbyte < 0)
        endbyte = ~0ULL;
    else
        endbyte--;

    struct backing_dev_info *bdi = mapping->backing_dev_info;
    switch (advice) {
    case POSIX_FADV_NORMAL:
        file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
        spin_lock(&file->f_lock);
        file->f_mode &= ~FM_RANDOM;
        spin_unlock(&file->f_lock);
        return 0;
    case POSIX_FADV_RANDOM:
        spin_lock(&file->f_lock);
        file->f_mode |= FM_RANDOM;
        spin_unlock(&file->f_lock);
        return 0;
    case POSIX_FADV_SEQUENTIAL:
        file->f_ra.ra_pages = (unsigned int)bdi->ra_pages * 2;
        spin_lock(&file->f_lock);
        file->f_mode &= ~FM_RANDOM;
        spin_unlock(&file->f_lock);
        return 0;
    case POSIX_FADV_WILLNEED: {
        pgoff_t start_index = (pgoff_t)((u64)offset >> PAGE_SHIFT);
        pgoff_t end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
        unsigned long nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        force_page_cache_readahead(mapping, file, start_index, nrpages);
        return 0;
    }
    case POSIX_FADV_NOREUSE:
        return 0;
    case POSIX_FADV_DONTNEED: {
        if (!bdi_write_congested(bdi))
            __filemap_fdatawrite_range(mapping, offset, (loff_t)(endbyte > (u64)LOFF_END ? LOFF_END : endbyte),
                                       WB_SYNC_NONE);
        // Only whole pages go: the first one that starts inside the
        // range, through the one holding its last byte.
        pgoff_t start_index = (pgoff_t)(((u64)offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
        pgoff_t end_index = (pgoff_t)(endbyte >> PAGE_SHIFT);
        if (end_index >= start_index) {
            unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
            // Pages still in per-CPU LRU batches cannot be dropped: empty
            // the batches and try once more.
            if (count < end_index - start_index + 1) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        return 0;
    }
    default:
        return -EINVAL;
    }
}

} // namespace

extern "C" {

long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    long ret = fadvise_file(f.file, offset, len, advice);
    fdput(f);
    return ret;
}

long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
    return sys_fadvise64_64(fd, offset, (loff_t)len, advice);
}

} // extern "C"
