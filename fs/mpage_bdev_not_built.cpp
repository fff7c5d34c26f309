// The driver's single-page operations of block device files are not built:
// no driver offers them, so the page goes through a bio.
#include <tovix/blk_types.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>

struct page;
struct writeback_control;

extern "C" {
int bdev_read_page(struct block_device *, sector_t, struct page *)
{
    NOT_BUILT("bdev_read_page (block device files)");
    return -EOPNOTSUPP;
}
int bdev_write_page(struct block_device *, sector_t, struct page *, struct writeback_control *)
{
    NOT_BUILT("bdev_write_page (block device files)");
    return -EOPNOTSUPP;
}
}
