// The list of shrinkers: caches outside the page LRU (dentries, inodes,
// shadow nodes) that page reclaim asks to give objects back.  This file
// only keeps the registrations; reclaim walks the list under
// shrinker_rwsem for reading, so taking it for writing here waits until
// no call into a shrinker is running.
#include <tovix/errno.h>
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

} // extern "C"
