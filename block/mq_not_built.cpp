// Services of the generic disk layer that the multiqueue attributes reach.
#include <tovix/blk-mq.h>
#include <tovix/not_built.h>

extern "C" struct kobject *blk_mq_disk_kobj(struct gendisk *)
{
    // The disk's device directory comes with generic disks.
    NOT_BUILT("disk_to_dev (generic disks)");
    return nullptr;
}
