// The block cgroup's registry and lookups on a disk of the test block
// driver: both policy slots are taken (CFQ's and throttling's), so a third
// policy finds none; a queue in bypass mode hides its groups from lookups
// and refuses to make new ones, and shows them again afterwards.
#include <tovix/blk-cgroup.h>
#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>

#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

void policy_slots(struct ktest *t)
{
    struct blkcg_policy extra = {};
    extra.pd_size = sizeof(struct blkg_policy_data) + 8;
    KT_EXPECT_EQ(t, blkcg_policy_register(&extra), -ENOSPC);
}

void bypass_hides_groups(struct ktest *t)
{
    struct tbd_params p = tbdkt::small_params(tbd_mode::sq);
    p.flags = GENHD_FL_NO_PART_SCAN;
    struct block_device *bdev;
    struct tbd_device *dev = tbdkt::create_opened(p, &bdev);
    struct request_queue *q = dev->q;

    spin_lock_irq(q->queue_lock);
    rcu_read_lock();
    struct blkcg_gq *root = q->root_blkg;
    KT_EXPECT(t, root != nullptr);
    KT_EXPECT(t, blkg_lookup(&blkcg_root, q) == root);
    KT_EXPECT(t, blkg_lookup_create(&blkcg_root, q) == root);
    rcu_read_unlock();
    spin_unlock_irq(q->queue_lock);

    blk_queue_bypass_start(q);
    spin_lock_irq(q->queue_lock);
    rcu_read_lock();
    KT_EXPECT(t, blkg_lookup(&blkcg_root, q) == nullptr);
    KT_EXPECT(t, __blkg_lookup(&blkcg_root, q, false) == root);
    struct blkcg_gq *busy = blkg_lookup_create(&blkcg_root, q);
    KT_EXPECT(t, IS_ERR(busy) && PTR_ERR(busy) == -EBUSY);
    rcu_read_unlock();
    spin_unlock_irq(q->queue_lock);
    blk_queue_bypass_end(q);

    rcu_read_lock();
    KT_EXPECT(t, blkg_lookup(&blkcg_root, q) == root);
    rcu_read_unlock();
    // Every request list of the queue: only the root's while no other
    // cgroup has a group here.
    spin_lock_irq(q->queue_lock);
    struct request_list *rl;
    int lists = 0;
    blk_queue_for_each_rl(rl, q) lists++;
    spin_unlock_irq(q->queue_lock);
    KT_EXPECT_EQ(t, lists, 1);

    blkdev_put(bdev, FM_READ | FM_WRITE);
    tbd_destroy(dev);
}

} // namespace

KTEST_SUITE(blkcg, KTEST_CASE(policy_slots), KTEST_CASE(bypass_hides_groups));
