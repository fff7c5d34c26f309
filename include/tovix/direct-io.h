// Direct I/O: reads and writes between user memory and disk blocks that
// bypass the page cache.  A filesystem's direct_IO operation (or the block
// device files') calls __blockdev_direct_IO with its block-mapping
// callback.
#pragma once

#include <tovix/types.h>

struct bio;
struct block_device;
struct buffer_head;
struct inode;
struct iov_iter;
struct kiocb;

// __blockdev_direct_IO flags.
enum {
    DIO_LOCKING = 0x01,      // reads take i_mutex and write back the cached range first
    DIO_SKIP_HOLES = 0x02,   // never create blocks inside the file size
    DIO_ASYNC_EXTEND = 0x04, // asynchronous writes past the end stay asynchronous
};

// Called once the whole request is done and some bytes moved.
typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *priv);
// Replaces submit_bio; such bios complete through dio_end_io.
typedef void(dio_submit_t)(int rw, struct bio *bio, struct inode *inode, loff_t file_offset);

typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);

extern "C" {
// Bytes moved, 0, a negative error, or -EIOCBQUEUED when an asynchronous
// request goes on and completes through the iocb.
ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
                             struct iov_iter *iter, loff_t offset, get_block_t get_block, dio_iodone_t end_io,
                             dio_submit_t submit_io, int flags);
void dio_end_io(struct bio *bio, int error);
}
