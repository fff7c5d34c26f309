// The list of shrinkers: caches outside the page LRU (dentries, inodes,
// shadow nodes) that page reclaim asks to give objects back, in
// proportion to the share of the page lists it scanned.  Reclaim walks
// the list under shrinker_rwsem for reading, and only if it can take it
// at once; registration takes it for writing and so waits until no call
// into a shrinker is running.
#include <tovix/errno.h>
#include <tovix/math64.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/list.h>
#include <tovix/rwsem.h>
#include <tovix/shrinker.h>
#include <tovix/slab.h>

extern "C" {

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

int register_shrinker(struct shrinker *shrinker)
{
    // Per-node calls make no difference with one memory node.
    shrinker->flags &= ~SHRINKER_NUMA_AWARE;
    shrinker->nr_deferred = static_cast<atomic_long_t *>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL_CTX));
    if (!shrinker->nr_deferred)
        return -ENOMEM;
    down_write(&shrinker_rwsem);
    list_add_tail(&shrinker->list, &shrinker_list);
    up_write(&shrinker_rwsem);
    return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
    down_write(&shrinker_rwsem);
    list_del(&shrinker->list);
    up_write(&shrinker_rwsem);
    kfree(shrinker->nr_deferred);
    shrinker->nr_deferred = nullptr;
}

long shrink_slab_total(long nr, unsigned long nr_pages_scanned, unsigned long lru_pages, int seeks,
                       unsigned long freeable, long *delta_out)
{
    // The share of the cache to scan follows the share of the page lists
    // just scanned, weighted by how costly an object is to re-create.
    u64 delta = (u64)(4 * nr_pages_scanned / (unsigned long)seeks);
    delta *= freeable;
    delta = div64_u64(delta, (u64)lru_pages + 1);
    long total = nr + (long)delta;
    if (delta_out)
        *delta_out = (long)delta;
    if (total < 0)
        return total; // the caller reports and repairs the overflow
    // Deferred work alone never empties a cache: the small new share
    // caps the total at half.
    if ((long)delta < (long)(freeable / 4) && total > (long)(freeable / 2))
        total = (long)(freeable / 2);
    if (total > (long)(freeable * 2))
        total = (long)(freeable * 2);
    return total;
}

unsigned long shrink_slab_node(struct shrink_control *shrinkctl, struct shrinker *shrinker,
                               unsigned long nr_pages_scanned, unsigned long lru_pages)
{
    const int nid = shrinkctl->nid;
    const long batch_size = shrinker->batch ? shrinker->batch : 128;
    unsigned long freed = 0;
    unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
    if (freeable == 0)
        return 0;
    // Take all the deferred work: concurrent reclaimers must not repeat it.
    long nr = atomic_long_xchg(&shrinker->nr_deferred[nid], 0);
    long delta;
    long total_scan = shrink_slab_total(nr, nr_pages_scanned, lru_pages, shrinker->seeks, freeable, &delta);
    if (total_scan < 0) {
        printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n", (void *)shrinker->scan_objects,
               total_scan);
        total_scan = (long)freeable;
    }
    while (total_scan >= batch_size || total_scan >= (long)freeable) {
        long nr_to_scan = total_scan < batch_size ? total_scan : batch_size;
        shrinkctl->nr_to_scan = (unsigned long)nr_to_scan;
        unsigned long ret = shrinker->scan_objects(shrinker, shrinkctl);
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        count_vm_events(SLABS_SCANNED, nr_to_scan);
        total_scan -= nr_to_scan;
        cond_resched();
    }
    // What is left is carried to the next call.
    if (total_scan > 0)
        atomic_long_add(total_scan, &shrinker->nr_deferred[nid]);
    return freed;
}

unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
                          unsigned long lru_pages)
{
    unsigned long freed = 0;
    if (nr_pages_scanned == 0)
        nr_pages_scanned = SWAP_CLUSTER_MAX;
    // A registration in progress: report progress rather than wait.
    if (!down_read_trylock(&shrinker_rwsem))
        return 1;
    struct shrinker *shrinker;
    list_for_each_entry(shrinker, &shrinker_list, list) {
        shrinkctl->nid = 0;
        freed += shrink_slab_node(shrinkctl, shrinker, nr_pages_scanned, lru_pages);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return freed;
}

} // extern "C"
