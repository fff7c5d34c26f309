// The flow cache: per namespace and per processor, objects resolved for a
// flow key, family and direction.  Each processor only ever touches its
// own table with bottom halves off, so the tables need no lock; the work
// another processor wants done there runs in that processor's tasklet.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/flow_cache.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/net_namespace.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/socket.h>

namespace {

struct kmem_cache *flow_cachep;

inline unsigned int flow_cache_hash_size(const struct flow_cache *fc) { return 1u << fc->hash_shift; }

inline struct net *flow_cache_net(struct flow_cache *fc)
{
    return container_of(fc, struct net, xfrm.flow_cache_global);
}

bool flow_key_equal(const struct flowi *a, const struct flowi *b, size_t words)
{
    const u32 *x = reinterpret_cast<const u32 *>(a);
    const u32 *y = reinterpret_cast<const u32 *>(b);
    for (size_t i = 0; i < words; i++)
        if (x[i] != y[i])
            return false;
    return true;
}

bool flow_entry_valid(const struct flow_cache_entry *fle)
{
    if (fle->genid != (u32)atomic_read(&fle->net->xfrm.flow_cache_genid))
        return false;
    if (fle->object && !fle->object->ops->check(fle->object))
        return false;
    return true;
}

void flow_entry_kill(struct flow_cache_entry *fle)
{
    if (fle->object)
        fle->object->ops->delete_(fle->object);
    kmem_cache_free(flow_cachep, fle);
}

void flow_cache_gc_task(struct work_struct *work)
{
    struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_gc_work);
    struct list_head gc_list;
    INIT_LIST_HEAD(&gc_list);

    spin_lock_bh(&xfrm->flow_cache_gc_lock);
    list_splice_tail_init(&xfrm->flow_cache_gc_list, &gc_list);
    spin_unlock_bh(&xfrm->flow_cache_gc_lock);

    struct flow_cache_entry *fce, *n;
    list_for_each_entry_safe(fce, n, &gc_list, u.gc_list)
        flow_entry_kill(fce);
}

// Hands removed entries to the garbage work; the count is the caller's.
void flow_cache_queue_garbage(struct flow_cache_percpu *fcp, int deleted, struct list_head *gc_list,
                              struct netns_xfrm *xfrm)
{
    if (!deleted)
        return;
    fcp->hash_count -= deleted;
    spin_lock_bh(&xfrm->flow_cache_gc_lock);
    list_splice_tail(gc_list, &xfrm->flow_cache_gc_list);
    spin_unlock_bh(&xfrm->flow_cache_gc_lock);
    schedule_work(&xfrm->flow_cache_gc_work);
}

// Keeps at most `shrink_to` valid entries per chain.
void __flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp, int shrink_to)
{
    struct list_head gc_list;
    INIT_LIST_HEAD(&gc_list);
    int deleted = 0;
    struct netns_xfrm *xfrm = &flow_cache_net(fc)->xfrm;

    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        int saved = 0;
        struct flow_cache_entry *fle;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist)
        {
            if (saved < shrink_to && flow_entry_valid(fle)) {
                saved++;
            } else {
                deleted++;
                hlist_del(&fle->u.hlist);
                list_add_tail(&fle->u.gc_list, &gc_list);
            }
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);
}

void flow_new_hash_rnd(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
    get_random_bytes(&fcp->hash_rnd, sizeof(u32));
    fcp->hash_rnd_recalc = 0;
    __flow_cache_shrink(fc, fcp, 0);
}

void flow_cache_rnd_timer(unsigned long arg)
{
    auto *fc = reinterpret_cast<struct flow_cache *>(arg);
    int i;
    for_each_possible_cpu(i)
    {
        per_cpu_ptr(fc->percpu, i)->hash_rnd_recalc = 1;
    }
    mod_timer(&fc->rnd_timer, jiffies + FLOW_RESEED_PERIOD);
}

void flow_cache_flush_tasklet(unsigned long data)
{
    auto *info = reinterpret_cast<struct flow_flush_info *>(data);
    struct flow_cache *fc = info->cache;
    struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
    struct netns_xfrm *xfrm = &flow_cache_net(fc)->xfrm;
    struct list_head gc_list;
    INIT_LIST_HEAD(&gc_list);
    int deleted = 0;

    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        struct flow_cache_entry *fle;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist)
        {
            if (flow_entry_valid(fle))
                continue;
            deleted++;
            hlist_del(&fle->u.hlist);
            list_add_tail(&fle->u.gc_list, &gc_list);
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);

    if (atomic_dec_and_test(&info->cpuleft))
        complete(&info->completion);
}

bool flow_cache_percpu_empty(struct flow_cache *fc, int cpu)
{
    struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
    if (!fcp->hash_table)
        return true;
    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++)
        if (!hlist_empty(&fcp->hash_table[i]))
            return false;
    return true;
}

void flow_cache_flush_per_cpu(void *data)
{
    auto *info = static_cast<struct flow_flush_info *>(data);
    struct tasklet_struct *tasklet = &this_cpu_ptr(info->cache->percpu)->flush_tasklet;
    tasklet->data = reinterpret_cast<unsigned long>(info);
    tasklet_schedule(tasklet);
}

void flow_cache_flush_task(struct work_struct *work)
{
    struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_flush_work);
    flow_cache_flush(container_of(xfrm, struct net, xfrm));
}

int flow_cache_cpu_prepare(struct flow_cache *fc, int cpu)
{
    struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
    size_t sz = sizeof(struct hlist_head) * flow_cache_hash_size(fc);

    if (!fcp->hash_table) {
        fcp->hash_table = static_cast<struct hlist_head *>(kzalloc(sz, GFP_KERNEL_CTX));
        if (!fcp->hash_table) {
            pr_err("NET: failed to allocate flow cache sz %zu\n", sz);
            return -ENOMEM;
        }
        fcp->hash_rnd_recalc = 1;
        fcp->hash_count = 0;
        tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
    }
    return 0;
}

int flow_cache_cpu(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    struct flow_cache *fc = container_of(nfb, struct flow_cache, hotcpu_notifier);
    int cpu = (int)(unsigned long)hcpu;

    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN: {
        int res = flow_cache_cpu_prepare(fc, cpu);
        if (res)
            return notifier_from_errno(res);
        break;
    }
    case CPU_DEAD:
    case CPU_DEAD | CPU_TASKS_FROZEN:
        __flow_cache_shrink(fc, per_cpu_ptr(fc->percpu, cpu), 0);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

void flow_cache_free_tables(struct flow_cache *fc)
{
    int i;
    for_each_possible_cpu(i)
    {
        struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);
        kfree(fcp->hash_table);
        fcp->hash_table = nullptr;
    }
}

} // namespace

extern "C" {

size_t flow_key_size(u16 family)
{
    switch (family) {
    case AF_INET:
        static_assert(sizeof(struct flowi4) % sizeof(u32) == 0);
        return sizeof(struct flowi4) / sizeof(u32);
    case AF_INET6:
        static_assert(sizeof(struct flowi6) % sizeof(u32) == 0);
        return sizeof(struct flowi6) / sizeof(u32);
    default:
        // DECnet keys have no place in this system's flowi: no such family.
        return 0;
    }
}

unsigned int flow_hash_code(u32 rnd, const struct flowi *key, size_t keysize, u32 hash_shift)
{
    const u32 *k = reinterpret_cast<const u32 *>(key);
    return jhash2(k, (u32)keysize, rnd) & ((1u << hash_shift) - 1);
}

struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
                                            flow_resolve_t resolver, void *ctx)
{
    struct flow_cache *fc = &net->xfrm.flow_cache_global;
    struct flow_cache_entry *fle = nullptr;
    struct flow_cache_object *flo;

    local_bh_disable();
    struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
    size_t keysize = flow_key_size(family);

    if (keysize && fcp->hash_table) {
        if (fcp->hash_rnd_recalc)
            flow_new_hash_rnd(fc, fcp);

        unsigned int hash = flow_hash_code(fcp->hash_rnd, key, keysize, fc->hash_shift);
        struct flow_cache_entry *tfle;
        hlist_for_each_entry(tfle, &fcp->hash_table[hash], u.hlist)
        {
            if (tfle->net == net && tfle->family == family && tfle->dir == dir &&
                flow_key_equal(key, &tfle->key, keysize)) {
                fle = tfle;
                break;
            }
        }

        if (!fle) {
            if (fcp->hash_count > fc->high_watermark)
                __flow_cache_shrink(fc, fcp, fc->low_watermark / (int)flow_cache_hash_size(fc));
            fle = static_cast<struct flow_cache_entry *>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC_CTX));
            if (fle) {
                fle->net = net;
                fle->family = family;
                fle->dir = dir;
                memcpy(&fle->key, key, keysize * sizeof(u32));
                fle->object = nullptr;
                hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
                fcp->hash_count++;
            }
        } else if (fle->genid == (u32)atomic_read(&net->xfrm.flow_cache_genid)) {
            flo = fle->object;
            if (!flo)
                goto ret_object;
            flo = flo->ops->get(flo);
            if (flo)
                goto ret_object;
        } else if (fle->object) {
            flo = fle->object;
            flo->ops->delete_(flo);
            fle->object = nullptr;
        }
    }

    if (fle) {
        flo = fle->object;
        fle->object = nullptr;
        flo = resolver(net, key, family, dir, flo, ctx);
        fle->genid = (u32)atomic_read(&net->xfrm.flow_cache_genid);
        if (IS_ERR(flo))
            fle->genid--;
        else
            fle->object = flo;
    } else {
        flo = resolver(net, key, family, dir, nullptr, ctx);
        if (!IS_ERR_OR_NULL(flo))
            flo->ops->delete_(flo);
    }
ret_object:
    local_bh_enable();
    return flo;
}

void flow_cache_flush(struct net *net)
{
    struct flow_flush_info info;
    cpumask mask;
    int i;

    get_online_cpus();
    mutex_lock(&net->xfrm.flow_flush_sem);

    cpumask_clear(&mask);
    for_each_online_cpu(i)
    {
        if (!flow_cache_percpu_empty(&net->xfrm.flow_cache_global, i))
            cpumask_set_cpu(i, &mask);
    }
    info.cache = &net->xfrm.flow_cache_global;
    atomic_set(&info.cpuleft, (int)cpumask_weight(&mask));
    if (atomic_read(&info.cpuleft) == 0)
        goto done;

    init_completion(&info.completion);

    local_bh_disable();
    {
        bool self = cpumask_test_and_clear_cpu(raw_smp_processor_id(), &mask);
        on_each_cpu_mask(&mask, flow_cache_flush_per_cpu, &info, false);
        if (self)
            flow_cache_flush_tasklet(reinterpret_cast<unsigned long>(&info));
    }
    local_bh_enable();

    wait_for_completion(&info.completion);

done:
    mutex_unlock(&net->xfrm.flow_flush_sem);
    put_online_cpus();
}

void flow_cache_flush_deferred(struct net *net) { schedule_work(&net->xfrm.flow_cache_flush_work); }

int flow_cache_init(struct net *net)
{
    struct flow_cache *fc = &net->xfrm.flow_cache_global;
    int i;

    if (!flow_cachep) {
        flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    }
    INIT_LIST_HEAD(&net->xfrm.flow_cache_gc_list);
    spin_lock_init(&net->xfrm.flow_cache_gc_lock);
    INIT_WORK(&net->xfrm.flow_cache_gc_work, flow_cache_gc_task);
    INIT_WORK(&net->xfrm.flow_cache_flush_work, flow_cache_flush_task);
    mutex_init(&net->xfrm.flow_flush_sem);

    fc->hash_shift = FLOW_HASH_SHIFT;
    fc->low_watermark = 2 * (int)flow_cache_hash_size(fc);
    fc->high_watermark = 4 * (int)flow_cache_hash_size(fc);

    fc->percpu = alloc_percpu(struct flow_cache_percpu);
    if (!fc->percpu)
        return -ENOMEM;

    cpu_maps_update_begin();
    for_each_online_cpu(i)
    {
        if (flow_cache_cpu_prepare(fc, i)) {
            cpu_maps_update_done();
            flow_cache_free_tables(fc);
            free_percpu(fc->percpu);
            fc->percpu = nullptr;
            return -ENOMEM;
        }
    }
    fc->hotcpu_notifier.notifier_call = flow_cache_cpu;
    fc->hotcpu_notifier.priority = 0;
    __register_cpu_notifier(&fc->hotcpu_notifier);
    cpu_maps_update_done();

    setup_timer(&fc->rnd_timer, flow_cache_rnd_timer, reinterpret_cast<unsigned long>(fc));
    fc->rnd_timer.expires = jiffies + FLOW_RESEED_PERIOD;
    add_timer(&fc->rnd_timer);
    return 0;
}

void flow_cache_fini(struct net *net)
{
    struct flow_cache *fc = &net->xfrm.flow_cache_global;

    del_timer_sync(&fc->rnd_timer);
    unregister_cpu_notifier(&fc->hotcpu_notifier);
    int i;
    for_each_possible_cpu(i)
    {
        struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);
        if (fcp->hash_table)
            tasklet_kill(&fcp->flush_tasklet);
    }
    // Entries still in the tables go to garbage with everything they hold.
    for_each_possible_cpu(i)
    {
        struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);
        if (fcp->hash_table)
            __flow_cache_shrink(fc, fcp, 0);
    }
    flush_work(&net->xfrm.flow_cache_gc_work);
    flow_cache_free_tables(fc);
    free_percpu(fc->percpu);
    fc->percpu = nullptr;
}

int flow_cache_percpu_count(struct net *net, int cpu)
{
    return per_cpu_ptr(net->xfrm.flow_cache_global.percpu, cpu)->hash_count;
}

void flow_cache_force_reseed(struct net *net)
{
    flow_cache_rnd_timer(reinterpret_cast<unsigned long>(&net->xfrm.flow_cache_global));
}

} // extern "C"
