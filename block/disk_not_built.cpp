// The scheduler's entry points that the queue directory calls: the
// elevator framework is not part of the kernel yet.  A queue then has no
// "iosched" directory, and its "scheduler" file answers nothing.
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>

extern "C" {

ssize_t elv_iosched_show(struct request_queue *, char *)
{
    NOT_BUILT("elv_iosched_show (elevator)");
    return -ENOSYS;
}

ssize_t elv_iosched_store(struct request_queue *, const char *, size_t)
{
    NOT_BUILT("elv_iosched_store (elevator)");
    return -ENOSYS;
}

// No scheduler, no directory of its tunables: nothing to register.
int elv_register_queue(struct request_queue *)
{
    NOT_BUILT("elv_register_queue (elevator)");
    return 0;
}

void elv_unregister_queue(struct request_queue *) {}

} // extern "C"

// Flush sequencing is not built: no queue announces a write cache to it,
// so a device's cache flush is an operation the device does not offer.
extern "C" int blkdev_issue_flush(struct block_device *, gfp_t, sector_t *)
{
    NOT_BUILT("blkdev_issue_flush (flush sequencing)");
    return -EOPNOTSUPP;
}
