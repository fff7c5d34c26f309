// Moving a swap-cache page to and from its slot: a one-page bio to the
// block that the area's extents give, a driver's synchronous page path
// when it has one, or the filesystem's direct I/O for a swap file that
// asked for it.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/frontswap.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/uio.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

extern "C" {

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, void (*end_io)(struct bio *, int))
{
    struct bio *bio = bio_alloc(gfp_flags, 1);
    if (bio) {
        bio->bi_iter.bi_sector = (sector_t)map_swap_page(page, &bio->bi_bdev);
        bio->bi_iter.bi_sector <<= PAGE_SHIFT - 9;
        bio->bi_io_vec[0].bv_page = page;
        bio->bi_io_vec[0].bv_len = PAGE_SIZE;
        bio->bi_io_vec[0].bv_offset = 0;
        bio->bi_vcnt = 1;
        bio->bi_iter.bi_size = PAGE_SIZE;
        bio->bi_end_io = end_io;
    }
    return bio;
}

void end_swap_bio_write(struct bio *bio, int)
{
    const bool uptodate = bio->bi_flags & (1UL << BIO_F_UPTODATE);
    struct page *page = bio->bi_io_vec[0].bv_page;
    if (!uptodate) {
        SetPageError(page);
        // Kept in the swap cache and written again later; not rotated
        // as if reclaim had finished with it.
        set_page_dirty(page);
        pr_alert("Write-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
                 MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
        ClearPageReclaim(page);
    }
    end_page_writeback(page);
    bio_put(bio);
}

void end_swap_bio_read(struct bio *bio, int err)
{
    const bool uptodate = bio->bi_flags & (1UL << BIO_F_UPTODATE);
    struct page *page = bio->bi_io_vec[0].bv_page;
    (void)err;
    if (!uptodate) {
        SetPageError(page);
        ClearPageUptodate(page);
        pr_alert("Read-error on swap-device (%u:%u:%llu)\n", MAJOR(bio->bi_bdev->bd_dev),
                 MINOR(bio->bi_bdev->bd_dev), (unsigned long long)bio->bi_iter.bi_sector);
        goto out;
    }
    SetPageUptodate(page);
    // A compressing RAM device may drop its copy once the page is back;
    // the page must then be written again before reclaim frees it.
    if (likely(PageSwapCache(page))) {
        struct swap_info_struct *sis = page_swap_info(page);
        if (sis->flags & SWP_BLKDEV) {
            struct gendisk *disk = sis->bdev->bd_disk;
            if (disk->fops->swap_slot_free_notify) {
                swp_entry_t entry{page_private(page)};
                SetPageDirty(page);
                disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(entry));
            }
        }
    }
out:
    unlock_page(page);
    bio_put(bio);
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
    // Nobody else needs the slot: keep the page as plain anonymous memory.
    if (try_to_free_swap(page)) {
        unlock_page(page);
        return 0;
    }
    // Kept by the compressed cache: no device write.
    if (__frontswap_store(page) == 0) {
        __test_set_page_writeback(page, false);
        unlock_page(page);
        end_page_writeback(page);
        return 0;
    }
    return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *, int))
{
    struct swap_info_struct *sis = page_swap_info(page);
    int ret;

    if (sis->flags & SWP_FILE) {
        static DEFINE_RATELIMIT_STATE(dio_error_rs, 1250, 10);
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        struct bio_vec bv = {.bv_page = page, .bv_len = PAGE_SIZE, .bv_offset = 0};
        struct iov_iter from;
        from.type = ITER_BVEC | WRITE;
        from.iov_offset = 0;
        from.count = PAGE_SIZE;
        from.bvec = &bv;
        from.nr_segs = 1;
        struct kiocb kiocb;
        init_sync_kiocb(&kiocb, swap_file, current);
        kiocb.ki_pos = (loff_t)__page_file_index(page) << PAGE_SHIFT;
        kiocb.ki_nbytes = PAGE_SIZE;

        __test_set_page_writeback(page, false);
        unlock_page(page);
        ret = (int)mapping->a_ops->direct_IO(WRITE, &kiocb, &from, kiocb.ki_pos);
        if (ret == (int)PAGE_SIZE) {
            count_vm_event(PSWPOUT);
            ret = 0;
        } else {
            // Temporary trouble (a network file, say): the page stays
            // dirty and is tried again later.
            set_page_dirty(page);
            ClearPageReclaim(page);
            if (___ratelimit(&dio_error_rs, "swap"))
                pr_err("Write error on dio swapfile (%llu)\n", (unsigned long long)kiocb.ki_pos);
        }
        end_page_writeback(page);
        return ret;
    }

    {
        struct block_device *bdev;
        u64 block = map_swap_page(page, &bdev);
        ret = bdev_write_page(bdev, (sector_t)(block << (PAGE_SHIFT - 9)), page, wbc);
        if (!ret) {
            count_vm_event(PSWPOUT);
            return 0;
        }
    }

    ret = 0;
    {
        struct bio *bio = get_swap_bio(GFP_NOIO_CTX, page, end_write_func);
        if (!bio) {
            set_page_dirty(page);
            unlock_page(page);
            return -ENOMEM;
        }
        int rw = WRITE;
        if (wbc->sync_mode == WB_SYNC_ALL)
            rw |= REQ_SYNC;
        count_vm_event(PSWPOUT);
        __test_set_page_writeback(page, false);
        unlock_page(page);
        submit_bio(rw, bio);
    }
    return ret;
}

int swap_readpage(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    BUG_ON(!PageLocked(page));
    BUG_ON(PageUptodate(page));

    if (__frontswap_load(page) == 0) {
        SetPageUptodate(page);
        unlock_page(page);
        return 0;
    }

    struct swap_info_struct *sis = page_swap_info(page);
    int ret;

    if (sis->flags & SWP_FILE) {
        struct file *swap_file = sis->swap_file;
        struct address_space *mapping = swap_file->f_mapping;
        ret = mapping->a_ops->readpage(swap_file, page);
        if (!ret)
            count_vm_event(PSWPIN);
        return ret;
    }

    {
        struct block_device *bdev;
        u64 block = map_swap_page(page, &bdev);
        ret = bdev_read_page(bdev, (sector_t)(block << (PAGE_SHIFT - 9)), page);
        if (!ret) {
            count_vm_event(PSWPIN);
            return 0;
        }
    }

    struct bio *bio = get_swap_bio(GFP_KERNEL_CTX, page, end_swap_bio_read);
    if (!bio) {
        unlock_page(page);
        return -ENOMEM;
    }
    count_vm_event(PSWPIN);
    submit_bio(READ, bio);
    return 0;
}

int swap_set_page_dirty(struct page *page)
{
    struct swap_info_struct *sis = page_swap_info(page);
    if (sis->flags & SWP_FILE) {
        struct address_space *mapping = sis->swap_file->f_mapping;
        return mapping->a_ops->set_page_dirty(page);
    }
    return __set_page_dirty_no_writeback(page);
}

} // extern "C"
