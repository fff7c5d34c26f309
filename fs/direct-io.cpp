// Direct I/O.  The submitter pins user pages 64 at a time, asks the
// filesystem for block runs as long as the rest of the request, and packs
// pieces that stay contiguous on disk and in the file into as few bios as
// the device takes.  One reference per bio in flight plus the submitter's
// keeps the request alive; whoever drops the last runs the completion, so
// it runs exactly once: in the submitter, in the last bio's completion, or
// in the superblock's direct-I/O workqueue.
#include <tovix/aio.h>
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/direct-io.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>

#include "buffer_internal.h"

namespace {

constexpr int DIO_PAGES = 64;
// Bios started between two reapings of the completed ones.
constexpr int DIO_REAP_EVERY = 64;

struct dio {
    int flags;
    int rw;
    struct inode *inode;
    loff_t i_size;
    dio_iodone_t *end_io;
    void *priv; // b_private of the last mapping, for end_io
    spinlock_t bio_lock;
    int page_errors;
    int is_async;
    bool defer_completion;
    int io_error;
    unsigned long refcount;
    struct bio *bio_list; // completed, chained through bi_private
    struct task_struct *waiter;
    struct kiocb *iocb;
    ssize_t result;
    // Not cleared at allocation: the batch is filled before it is read,
    // and the work item is set up only once the batch is done with.
    union {
        struct page *pages[DIO_PAGES];
        struct work_struct complete_work;
    };
} ____cacheline_aligned;

struct dio_submit {
    struct bio *bio;
    unsigned blkbits;
    unsigned blkfactor;
    unsigned start_zero_done;
    int pages_in_io;
    sector_t block_in_file;
    unsigned blocks_available;
    int reap_counter;
    sector_t final_block_in_request;
    int boundary;
    get_block_t *get_block;
    dio_submit_t *submit_io;
    loff_t logical_offset_in_bio;
    sector_t final_block_in_bio;
    sector_t next_block_for_io;
    struct page *cur_page;
    unsigned cur_page_offset;
    unsigned cur_page_len;
    sector_t cur_page_block;
    loff_t cur_page_fs_offset;
    struct iov_iter *iter;
    unsigned head;
    unsigned tail;
    size_t from;
    size_t to;
};

struct kmem_cache *dio_cache;

inline struct page *zero_page() { return virt_to_page(empty_zero_page); }

inline bool inode_is_sync(const struct inode *inode)
{
    return (inode->i_sb->s_flags & MOUNT_SYNCHRONOUS) || (inode->i_flags & IFL_SYNC);
}

inline unsigned dio_pages_present(const struct dio_submit *sdio) { return sdio->tail - sdio->head; }

// Pins the next batch of user pages.  A write whose mapped blocks would
// otherwise stay stale gets them written from the zero page instead.
int dio_refill_pages(struct dio *dio, struct dio_submit *sdio)
{
    ssize_t ret = iov_iter_get_pages(sdio->iter, dio->pages, ~(size_t)0 >> 1, DIO_PAGES, &sdio->from);
    if (ret == 0)
        ret = -EFAULT; // pinned nothing of a buffer the request still counts
    if (ret < 0 && sdio->blocks_available && (dio->rw & WRITE)) {
        if (dio->page_errors == 0)
            dio->page_errors = (int)ret;
        struct page *page = zero_page();
        get_page(page);
        dio->pages[0] = page;
        sdio->head = 0;
        sdio->tail = 1;
        sdio->from = 0;
        sdio->to = PAGE_SIZE;
        return 0;
    }
    if (ret < 0)
        return (int)ret;
    iov_iter_advance(sdio->iter, (size_t)ret);
    size_t end = (size_t)ret + sdio->from;
    sdio->head = 0;
    sdio->tail = (unsigned)((end + PAGE_SIZE - 1) / PAGE_SIZE);
    sdio->to = ((end - 1) & (PAGE_SIZE - 1)) + 1;
    return 0;
}

// Releases the pinned pages the loop never consumed.
void dio_cleanup(struct dio *dio, struct dio_submit *sdio)
{
    while (dio_pages_present(sdio))
        put_page(dio->pages[sdio->head++]);
}

// ---- Completion.

// The final completion: the byte count or the first error, the caller's
// end_io, the end of the inode's direct I/O, and for an asynchronous
// request the sync and the report to its context.
ssize_t dio_complete(struct dio *dio, loff_t offset, ssize_t ret, bool is_async)
{
    ssize_t transferred = 0;
    if (ret == -EIOCBQUEUED)
        ret = 0;
    if (dio->result) {
        transferred = dio->result;
        // Blocks mapped past the size sampled at the start are not data.
        if (!(dio->rw & WRITE) && offset + transferred > dio->i_size)
            transferred = dio->i_size > offset ? (ssize_t)(dio->i_size - offset) : 0;
    }
    if (ret == 0)
        ret = dio->page_errors;
    if (ret == 0)
        ret = dio->io_error;
    if (ret == 0)
        ret = transferred;

    if (dio->end_io && dio->result)
        dio->end_io(dio->iocb, offset, transferred, dio->priv);
    inode_dio_done(dio->inode);

    if (is_async) {
        struct file *file = dio->iocb->ki_filp;
        if ((dio->rw & WRITE) && transferred > 0 && ((file->f_flags & O_DSYNC) || inode_is_sync(dio->inode))) {
            int err = vfs_fsync_range(file, offset, offset + transferred - 1, (file->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0 && ret > 0)
                ret = err;
        }
        aio_complete(dio->iocb, (long)ret, 0);
    }
    kmem_cache_free(dio_cache, dio);
    return ret;
}

void dio_aio_complete_work(struct work_struct *work)
{
    struct dio *dio = container_of(work, struct dio, complete_work);
    dio_complete(dio, dio->iocb->ki_pos, 0, true);
}

// One finished bio: its error, and its pages dirtied (reads) and let go.
int dio_bio_complete(struct dio *dio, struct bio *bio)
{
    bool uptodate = bio_flagged(bio, BIO_F_UPTODATE);
    if (!uptodate)
        dio->io_error = -EIO;
    if (dio->is_async && !(dio->rw & WRITE)) {
        // Dirtied from process context later; that releases the pages.
        bio_check_pages_dirty(bio);
    } else {
        struct bio_vec *bvec;
        unsigned i;
        bio_for_each_segment_all(bvec, bio, i) {
            struct page *page = bvec->bv_page;
            if (!(dio->rw & WRITE) && !PageCompound(page))
                set_page_dirty_lock(page);
            put_page(page);
        }
        bio_put(bio);
    }
    return uptodate ? 0 : -EIO;
}

// Synchronous mode: queued for the submitter, who completes it.
void dio_bio_end_io(struct bio *bio, int)
{
    auto *dio = static_cast<struct dio *>(bio->bi_private);
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    bio->bi_private = dio->bio_list;
    dio->bio_list = bio;
    if (--dio->refcount == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);
}

// Asynchronous mode: completed at once; the last reference completes the
// request, from a workqueue when a sync must follow.
void dio_bio_end_aio(struct bio *bio, int)
{
    auto *dio = static_cast<struct dio *>(bio->bi_private);
    dio_bio_complete(dio, bio);

    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    unsigned long remaining = --dio->refcount;
    if (remaining == 1 && dio->waiter)
        wake_up_process(dio->waiter);
    spin_unlock_irqrestore(&dio->bio_lock, flags);

    if (remaining == 0) {
        if (dio->result && dio->defer_completion) {
            INIT_WORK(&dio->complete_work, dio_aio_complete_work);
            queue_work(dio->inode->i_sb->s_dio_done_wq, &dio->complete_work);
        } else {
            dio_complete(dio, dio->iocb->ki_pos, 0, true);
        }
    }
}

// The next completed bio, sleeping until one comes while any is in
// flight; null once every bio is in.
struct bio *dio_await_one(struct dio *dio)
{
    unsigned long flags;
    struct bio *bio = nullptr;
    spin_lock_irqsave(&dio->bio_lock, flags);
    // The count and the list change under the lock, and the waiter is set
    // under it too: a completion cannot slip between the test and the sleep.
    while (dio->refcount > 1 && dio->bio_list == nullptr) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        dio->waiter = current;
        spin_unlock_irqrestore(&dio->bio_lock, flags);
        io_schedule();
        spin_lock_irqsave(&dio->bio_lock, flags);
        dio->waiter = nullptr;
    }
    if (dio->bio_list) {
        bio = dio->bio_list;
        dio->bio_list = static_cast<struct bio *>(bio->bi_private);
    }
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    return bio;
}

void dio_await_completion(struct dio *dio)
{
    struct bio *bio;
    while ((bio = dio_await_one(dio)) != nullptr)
        dio_bio_complete(dio, bio);
}

// Completes what is already in, every DIO_REAP_EVERY new bios, so that
// pinned pages stay bounded on a long request.
int dio_bio_reap(struct dio *dio, struct dio_submit *sdio)
{
    int ret = 0;
    if (sdio->reap_counter++ >= DIO_REAP_EVERY) {
        while (true) {
            unsigned long flags;
            spin_lock_irqsave(&dio->bio_lock, flags);
            struct bio *bio = dio->bio_list;
            if (bio)
                dio->bio_list = static_cast<struct bio *>(bio->bi_private);
            spin_unlock_irqrestore(&dio->bio_lock, flags);
            if (!bio)
                break;
            int ret2 = dio_bio_complete(dio, bio);
            if (ret == 0)
                ret = ret2;
        }
        sdio->reap_counter = 0;
    }
    return ret;
}

unsigned long drop_refcount(struct dio *dio)
{
    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    unsigned long ret = --dio->refcount;
    spin_unlock_irqrestore(&dio->bio_lock, flags);
    return ret;
}

// ---- Deferred completion.

int sb_init_dio_done_wq(struct super_block *sb)
{
    struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Several requests may race to install it: the first one wins.
    struct workqueue_struct *expected = nullptr;
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &expected, wq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        destroy_workqueue(wq);
    return 0;
}

int dio_set_defer_completion(struct dio *dio)
{
    struct super_block *sb = dio->inode->i_sb;
    if (dio->defer_completion)
        return 0;
    dio->defer_completion = true;
    if (!__atomic_load_n(&sb->s_dio_done_wq, __ATOMIC_ACQUIRE))
        return sb_init_dio_done_wq(sb);
    return 0;
}

// ---- Building and submitting bios.

void dio_bio_alloc(struct dio *dio, struct dio_submit *sdio, struct block_device *bdev, sector_t first_sector,
                   int nr_vecs)
{
    // A sleeping allocation from the bio set's reserve: it cannot fail.
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, (unsigned)nr_vecs);
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = first_sector;
    bio->bi_end_io = dio->is_async ? dio_bio_end_aio : dio_bio_end_io;
    sdio->bio = bio;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

void dio_bio_submit(struct dio *dio, struct dio_submit *sdio)
{
    struct bio *bio = sdio->bio;
    bio->bi_private = dio;

    unsigned long flags;
    spin_lock_irqsave(&dio->bio_lock, flags);
    dio->refcount++;
    spin_unlock_irqrestore(&dio->bio_lock, flags);

    // Pages an asynchronous read fills are dirtied now, while the
    // submitter can still sleep; the completion re-dirties any that
    // were cleaned meanwhile.
    if (dio->is_async && !(dio->rw & WRITE))
        bio_set_pages_dirty(bio);

    if (sdio->submit_io)
        sdio->submit_io(dio->rw, bio, dio->inode, sdio->logical_offset_in_bio);
    else
        submit_bio(dio->rw, bio);

    sdio->bio = nullptr;
    sdio->boundary = 0;
    sdio->logical_offset_in_bio = 0;
}

int dio_new_bio(struct dio *dio, struct dio_submit *sdio, sector_t start_sector, struct buffer_head *map_bh)
{
    int ret = dio_bio_reap(dio, sdio);
    if (ret)
        return ret;
    sector_t sector = start_sector << (sdio->blkbits - 9);
    int nr_pages = bio_get_nr_vecs(map_bh->b_bdev);
    if (sdio->pages_in_io < nr_pages)
        nr_pages = sdio->pages_in_io;
    // The estimate counts the user pages only: zero-page pieces written
    // for a failed pin may use it up before the request ends.
    if (nr_pages < 1)
        nr_pages = 1;
    dio_bio_alloc(dio, sdio, map_bh->b_bdev, sector, nr_pages);
    sdio->boundary = 0;
    return 0;
}

// 0 if the pending piece went into the bio whole, else 1.
int dio_bio_add_page(struct dio_submit *sdio)
{
    int ret = bio_add_page(sdio->bio, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
    if (ret != (int)sdio->cur_page_len)
        return 1;
    if (sdio->cur_page_len + sdio->cur_page_offset == PAGE_SIZE)
        sdio->pages_in_io--;
    get_page(sdio->cur_page);
    sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
    return 0;
}

// Puts the pending piece into a bio: the current one if the piece goes on
// where it ends, on disk and in the file, else a new one.
int dio_send_cur_page(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    int ret = 0;
    if (sdio->bio) {
        loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->bio->bi_iter.bi_size;
        if (sdio->final_block_in_bio != sdio->cur_page_block || sdio->cur_page_fs_offset != bio_next_offset)
            dio_bio_submit(dio, sdio);
    }
    if (sdio->bio == nullptr) {
        ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
        if (ret)
            return ret;
    }
    if (dio_bio_add_page(sdio) != 0) {
        dio_bio_submit(dio, sdio);
        ret = dio_new_bio(dio, sdio, sdio->cur_page_block, map_bh);
        if (ret == 0) {
            ret = dio_bio_add_page(sdio);
            BUG_ON(ret != 0);
        }
    }
    return ret;
}

// Adds a section of a page that maps to disk block `blocknr`: it extends
// the pending piece when both run on together, else the pending piece is
// sent and this one becomes pending.
int submit_page_section(struct dio *dio, struct dio_submit *sdio, struct page *page, unsigned offset, unsigned len,
                        sector_t blocknr, struct buffer_head *map_bh)
{
    int ret = 0;
    if (dio->rw & WRITE)
        current->ioac.write_bytes += len;

    if (sdio->cur_page == page && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
    } else {
        if (sdio->cur_page) {
            ret = dio_send_cur_page(dio, sdio, map_bh);
            put_page(sdio->cur_page);
            sdio->cur_page = nullptr;
            if (ret)
                return ret;
        }
        get_page(page);
        sdio->cur_page = page;
        sdio->cur_page_offset = offset;
        sdio->cur_page_len = len;
        sdio->cur_page_block = blocknr;
        sdio->cur_page_fs_offset = (loff_t)sdio->block_in_file << sdio->blkbits;
    }

    if (sdio->boundary) {
        ret = dio_send_cur_page(dio, sdio, map_bh);
        if (sdio->bio)
            dio_bio_submit(dio, sdio);
        put_page(sdio->cur_page);
        sdio->cur_page = nullptr;
    }
    return ret;
}

// A new filesystem block written only in part by a request finer than the
// filesystem's blocks: the head (end = false) or the tail (end = true)
// that the request does not cover is written from the zero page, so no
// stale disk contents show through.
void dio_zero_block(struct dio *dio, struct dio_submit *sdio, bool end, struct buffer_head *map_bh)
{
    sdio->start_zero_done = 1;
    if (!sdio->blkfactor || !buffer_new(map_bh))
        return;
    unsigned per_fs_block = 1u << sdio->blkfactor;
    unsigned blocks = (unsigned)(sdio->block_in_file & (per_fs_block - 1));
    if (!blocks)
        return;
    if (end)
        blocks = per_fs_block - blocks;
    unsigned bytes = blocks << sdio->blkbits;
    if (submit_page_section(dio, sdio, zero_page(), 0, bytes, sdio->next_block_for_io, map_bh))
        return;
    sdio->next_block_for_io += blocks;
}

// Blocks a new mapping covers may still sit in the device's buffer cache
// with old contents: they must not be written over the new data later.
void clean_blockdev_aliases(struct dio *dio, struct buffer_head *map_bh)
{
    unsigned long nblocks = map_bh->b_size >> dio->inode->i_blkbits;
    for (unsigned long i = 0; i < nblocks; i++)
        unmap_underlying_metadata(map_bh->b_bdev, map_bh->b_blocknr + i);
}

// Asks the filesystem to map the rest of the request at once.
int get_more_blocks(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    int ret = dio->page_errors;
    if (ret != 0)
        return ret;
    BUG_ON(sdio->block_in_file >= sdio->final_block_in_request);
    sector_t fs_startblk = sdio->block_in_file >> sdio->blkfactor;
    sector_t fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
    sector_t fs_count = fs_endblk - fs_startblk + 1;

    map_bh->b_state = 0;
    map_bh->b_size = (size_t)(fs_count << dio->inode->i_blkbits);

    int create = (dio->rw & WRITE) ? 1 : 0;
    if ((dio->flags & DIO_SKIP_HOLES) &&
        sdio->block_in_file < (sector_t)(i_size_read(dio->inode) >> sdio->blkbits))
        create = 0;

    ret = sdio->get_block(dio->inode, fs_startblk, map_bh, create);
    dio->priv = map_bh->b_private;
    if (ret == 0 && buffer_defer_completion(map_bh))
        ret = dio_set_defer_completion(dio);
    return ret;
}

// The main loop: user page by user page, mapped run by mapped run.
int do_direct_IO(struct dio *dio, struct dio_submit *sdio, struct buffer_head *map_bh)
{
    const unsigned blkbits = sdio->blkbits;
    while (sdio->block_in_file < sdio->final_block_in_request) {
        if (dio_pages_present(sdio) == 0) {
            int ret = dio_refill_pages(dio, sdio);
            if (ret)
                return ret;
        }
        size_t from = sdio->head ? 0 : sdio->from;
        size_t to = (sdio->head == sdio->tail - 1) ? sdio->to : PAGE_SIZE;
        struct page *page = dio->pages[sdio->head++];

        while (from < to) {
            if (sdio->blocks_available == 0) {
                int ret = get_more_blocks(dio, sdio, map_bh);
                if (ret) {
                    put_page(page);
                    return ret;
                }
                if (buffer_mapped(map_bh)) {
                    sdio->blocks_available = (unsigned)(map_bh->b_size >> sdio->blkbits);
                    sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
                    if (buffer_new(map_bh))
                        clean_blockdev_aliases(dio, map_bh);
                    if (sdio->blkfactor) {
                        // Mid-way into a filesystem block: its first I/O
                        // blocks are not this request's (a new block's
                        // head is zeroed from the next block on).
                        unsigned long blkmask = (1ul << sdio->blkfactor) - 1;
                        unsigned rem = (unsigned)(sdio->block_in_file & blkmask);
                        if (!buffer_new(map_bh))
                            sdio->next_block_for_io += rem;
                        sdio->blocks_available -= rem;
                    }
                }
            }

            if (!buffer_mapped(map_bh)) {
                // A hole: a write leaves it to buffered I/O; a read past
                // the end stops short; a hole inside the file reads as zeros.
                if (dio->rw & WRITE) {
                    put_page(page);
                    return -ENOTBLK;
                }
                loff_t i_size_aligned = (i_size_read(dio->inode) + (1 << blkbits) - 1) & ~(loff_t)((1 << blkbits) - 1);
                if (sdio->block_in_file >= (sector_t)(i_size_aligned >> blkbits)) {
                    put_page(page);
                    return 0;
                }
                zero_page_range_of(page, (unsigned)from, (unsigned)from + (1u << blkbits)); // a hole reads as zeros
                sdio->block_in_file++;
                from += 1u << blkbits;
                dio->result += 1 << blkbits;
            } else {
                if (unlikely(sdio->blkfactor && !sdio->start_zero_done))
                    dio_zero_block(dio, sdio, false, map_bh);

                unsigned chunk = sdio->blocks_available;
                unsigned u = (unsigned)((to - from) >> blkbits);
                if (chunk > u)
                    chunk = u;
                u = (unsigned)(sdio->final_block_in_request - sdio->block_in_file);
                if (chunk > u)
                    chunk = u;
                unsigned bytes = chunk << blkbits;
                BUG_ON(bytes == 0);

                if (chunk == sdio->blocks_available)
                    sdio->boundary = buffer_boundary(map_bh);
                int ret = submit_page_section(dio, sdio, page, (unsigned)from, bytes, sdio->next_block_for_io, map_bh);
                if (ret) {
                    put_page(page);
                    return ret;
                }
                sdio->next_block_for_io += chunk;
                sdio->block_in_file += chunk;
                from += bytes;
                dio->result += bytes;
                sdio->blocks_available -= chunk;
            }
            BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
            if (sdio->block_in_file == sdio->final_block_in_request)
                break;
        }
        put_page(page);
    }
    return 0;
}

int __init dio_init()
{
    dio_cache = kmem_cache_create("dio", sizeof(struct dio), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}
device_initcall(dio_init);

} // namespace

extern "C" {

ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
                             struct iov_iter *iter, loff_t offset, get_block_t get_block, dio_iodone_t end_io,
                             dio_submit_t submit_io, int flags)
{
    unsigned i_blkbits = inode->i_blkbits;
    unsigned blkbits = i_blkbits;
    size_t count = iov_iter_count(iter);
    loff_t end = offset + (loff_t)count;
    unsigned long align = (unsigned long)offset | iov_iter_alignment(iter);

    if (rw & WRITE)
        rw = (int)(REQ_WRITE | REQ_SYNC);

    // Finer than the filesystem's blocks: the device's sectors will do.
    if (align & ((1ul << blkbits) - 1)) {
        if (!bdev)
            return -EINVAL;
        struct request_queue *q = bdev_get_queue(bdev);
        unsigned lbs = q ? queue_logical_block_size(q) : 0;
        if (!lbs)
            lbs = 512;
        blkbits = (unsigned)__builtin_ctz(lbs);
        if (align & ((1ul << blkbits) - 1))
            return -EINVAL;
    }

    if (!(rw & WRITE) && !count)
        return 0;

    auto *dio = static_cast<struct dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL_CTX));
    if (!dio)
        return -ENOMEM;
    memset(dio, 0, offsetof(struct dio, pages));
    dio->flags = flags;

    if ((dio->flags & DIO_LOCKING) && !(rw & WRITE)) {
        mutex_lock(&inode->i_mutex);
        int err = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
        if (err) {
            mutex_unlock(&inode->i_mutex);
            kmem_cache_free(dio_cache, dio);
            return err;
        }
    }

    // A write that extends the file completes before the size moves on,
    // unless the caller handles an asynchronous extension.
    dio->is_async = !is_sync_kiocb(iocb) &&
                    !((rw & WRITE) && end > i_size_read(inode) && !(flags & DIO_ASYNC_EXTEND));

    if (dio->is_async && (rw & WRITE) && ((iocb->ki_filp->f_flags & O_DSYNC) || inode_is_sync(inode))) {
        if (dio_set_defer_completion(dio)) {
            kmem_cache_free(dio_cache, dio);
            return -ENOMEM;
        }
    }

    atomic_inc(&inode->i_dio_count);

    struct dio_submit sdio = {};
    struct buffer_head map_bh = {};
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = (sector_t)offset >> blkbits;
    sdio.get_block = get_block;
    sdio.submit_io = submit_io;
    sdio.final_block_in_bio = ~(sector_t)0;
    sdio.next_block_for_io = ~(sector_t)0;
    sdio.iter = iter;
    sdio.final_block_in_request = (sector_t)end >> blkbits;
    // Room for zeroing the first and last filesystem block as well.
    sdio.pages_in_io = (sdio.blkfactor ? 2 : 0) + iov_iter_npages(iter, 0x7fffffff);

    dio->end_io = end_io;
    dio->i_size = i_size_read(inode);
    dio->iocb = iocb;
    dio->inode = inode;
    dio->rw = rw;
    spin_lock_init(&dio->bio_lock);
    dio->refcount = 1;

    struct blk_plug plug;
    blk_start_plug(&plug);

    ssize_t retval = do_direct_IO(dio, &sdio, &map_bh);
    if (retval)
        dio_cleanup(dio, &sdio);
    if (retval == -ENOTBLK)
        retval = 0; // a write met a hole: buffered I/O does the rest

    dio_zero_block(dio, &sdio, true, &map_bh);

    if (sdio.cur_page) {
        int ret2 = dio_send_cur_page(dio, &sdio, &map_bh);
        if (retval == 0)
            retval = ret2;
        put_page(sdio.cur_page);
        sdio.cur_page = nullptr;
    }
    if (sdio.bio)
        dio_bio_submit(dio, &sdio);

    blk_finish_plug(&plug);
    dio_cleanup(dio, &sdio);

    if ((dio->flags & DIO_LOCKING) && !(rw & WRITE))
        mutex_unlock(&inode->i_mutex);

    if (dio->is_async && retval == 0 && dio->result && (!(rw & WRITE) || dio->result == (ssize_t)count))
        retval = -EIOCBQUEUED;
    else
        dio_await_completion(dio);

    if (drop_refcount(dio) == 0)
        retval = dio_complete(dio, offset, retval, false);
    else
        BUG_ON(retval != -EIOCBQUEUED);
    return retval;
}

void dio_end_io(struct bio *bio, int error)
{
    auto *dio = static_cast<struct dio *>(bio->bi_private);
    if (dio->is_async)
        dio_bio_end_aio(bio, error);
    else
        dio_bio_end_io(bio, error);
}

} // extern "C"
