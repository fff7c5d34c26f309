// The block cgroup: the "blkio" controller, its per-(cgroup, queue) group
// records made on first use, the registry of the I/O policies with their
// per-group data and files, and the per-device printing and parsing the
// policies' files share.
#include <tovix/atomic64.h>
#include <tovix/blk-cgroup.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/genhd.h>
#include <tovix/iocontext.h>
#include <tovix/kdev_t.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

extern "C" {
struct blkcg blkcg_root = {
    .css = {},
    .lock = __SPIN_LOCK_UNLOCKED(blkcg_root.lock),
    .blkg_tree = RADIX_TREE_INIT(GFP_ATOMIC_CTX),
    .blkg_hint = nullptr,
    .blkg_list = HLIST_HEAD_INIT,
    .id = 0,
    .cfq_weight = 2 * CFQ_WEIGHT_DEFAULT,
    .cfq_leaf_weight = 2 * CFQ_WEIGHT_DEFAULT,
};
}

namespace {

DEFINE_MUTEX(blkcg_pol_mutex);
struct blkcg_policy *blkcg_pols_registered[BLKCG_MAX_POLS];
atomic64_t blkcg_id_next = ATOMIC64_INIT(0);

// The write is made again from the start once the caller returns.
long blkcg_restart_syscall()
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

void blkg_free(struct blkcg_gq *blkg)
{
    if (!blkg)
        return;
    for (auto *pd : blkg->pd)
        kfree(pd);
    blk_exit_rl(&blkg->rl);
    kfree(blkg);
}

void blkg_release_rcu(struct callback_head *head)
{
    struct blkcg_gq *blkg = container_of(head, struct blkcg_gq, callback_head);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_pols_registered[i];
        if (blkg->pd[i] && pol && pol->pd_exit_fn)
            pol->pd_exit_fn(blkg);
    }
    css_put(&blkg->blkcg->css);
    if (blkg->parent)
        blkg_put(blkg->parent);
    blkg_free(blkg);
}

// A zeroed group with data for every policy active on the queue.
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp_mask)
{
    auto *blkg = (struct blkcg_gq *)kzalloc(sizeof(struct blkcg_gq), gfp_mask);
    if (!blkg)
        return nullptr;
    blkg->q = q;
    INIT_LIST_HEAD(&blkg->q_node);
    INIT_HLIST_NODE(&blkg->blkcg_node);
    blkg->blkcg = blkcg;
    atomic_set(&blkg->refcnt, 1);
    if (blkcg != &blkcg_root) {
        if (blk_init_rl(&blkg->rl, q, gfp_mask)) {
            blkg_free(blkg);
            return nullptr;
        }
        blkg->rl.blkg = blkg;
    }

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_pols_registered[i];
        if (!blkcg_policy_enabled(q, pol))
            continue;
        auto *pd = (struct blkg_policy_data *)kzalloc(pol->pd_size, gfp_mask);
        if (!pd) {
            blkg_free(blkg);
            return nullptr;
        }
        blkg->pd[i] = pd;
        pd->blkg = blkg;
        pd->plid = i;
    }
    return blkg;
}

// RCU read lock and queue lock held; consumes new_blkg.
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq *new_blkg)
{
    struct blkcg_gq *blkg, *parent = nullptr;
    int ret;

    if (blkcg_parent(blkcg)) {
        parent = __blkg_lookup(blkcg_parent(blkcg), q, false);
        if (WARN_ON_ONCE(!parent)) {
            blkg_free(new_blkg);
            return (struct blkcg_gq *)ERR_PTR(-EINVAL);
        }
    }
    // A cgroup on its way out gets no new groups: nothing would destroy them.
    if (!css_tryget_online(&blkcg->css)) {
        blkg_free(new_blkg);
        return (struct blkcg_gq *)ERR_PTR(-EINVAL);
    }
    blkg = new_blkg;
    if (!blkg) {
        blkg = blkg_alloc(blkcg, q, GFP_ATOMIC_CTX);
        if (unlikely(!blkg)) {
            css_put(&blkcg->css);
            return (struct blkcg_gq *)ERR_PTR(-ENOMEM);
        }
    }
    if (parent) {
        blkg_get(parent);
        blkg->parent = parent;
    }

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_pols_registered[i];
        if (blkg->pd[i] && pol->pd_init_fn)
            pol->pd_init_fn(blkg);
    }

    spin_lock(&blkcg->lock);
    ret = radix_tree_insert(&blkcg->blkg_tree, (u32)q->id, blkg);
    if (likely(!ret)) {
        hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
        list_add(&blkg->q_node, &q->blkg_list);
        for (int i = 0; i < BLKCG_MAX_POLS; i++) {
            struct blkcg_policy *pol = blkcg_pols_registered[i];
            if (blkg->pd[i] && pol->pd_online_fn)
                pol->pd_online_fn(blkg);
        }
    }
    blkg->online = true;
    spin_unlock(&blkcg->lock);

    if (!ret) {
        if (blkcg == &blkcg_root) {
            q->root_blkg = blkg;
            q->root_rl.blkg = blkg;
        }
        return blkg;
    }
    blkg_put(blkg);
    return (struct blkcg_gq *)ERR_PTR(ret);
}

// Queue lock and cgroup lock held.
void blkg_destroy(struct blkcg_gq *blkg)
{
    struct blkcg *blkcg = blkg->blkcg;

    WARN_ON_ONCE(list_empty(&blkg->q_node));
    WARN_ON_ONCE(hlist_unhashed(&blkg->blkcg_node));

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_pols_registered[i];
        if (blkg->pd[i] && pol->pd_offline_fn)
            pol->pd_offline_fn(blkg);
    }
    blkg->online = false;

    radix_tree_delete(&blkcg->blkg_tree, (u32)blkg->q->id);
    list_del_init(&blkg->q_node);
    // Readers walking the list under RCU still find their way on.
    hlist_del_rcu(&blkg->blkcg_node);
    blkg->blkcg_node.pprev = nullptr;

    if (READ_ONCE(blkcg->blkg_hint) == blkg)
        WRITE_ONCE(blkcg->blkg_hint, nullptr);
    if (blkcg == &blkcg_root) {
        blkg->q->root_blkg = nullptr;
        blkg->q->root_rl.blkg = nullptr;
    }
    blkg_put(blkg);
}

// Queue lock held.
void blkg_destroy_all(struct request_queue *q)
{
    while (!list_empty(&q->blkg_list)) {
        struct blkcg_gq *blkg = list_entry(q->blkg_list.next, struct blkcg_gq, q_node);
        struct blkcg *blkcg = blkg->blkcg;
        spin_lock(&blkcg->lock);
        blkg_destroy(blkg);
        spin_unlock(&blkcg->lock);
    }
}

// ---- The controller.

struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
    struct blkcg *blkcg;
    if (!parent_css) {
        blkcg = &blkcg_root;
    } else {
        blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL_CTX);
        if (!blkcg)
            return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
        blkcg->cfq_weight = CFQ_WEIGHT_DEFAULT;
        blkcg->cfq_leaf_weight = CFQ_WEIGHT_DEFAULT;
        blkcg->id = (u64)atomic64_inc_return(&blkcg_id_next);
    }
    spin_lock_init(&blkcg->lock);
    INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_ATOMIC_CTX);
    INIT_HLIST_HEAD(&blkcg->blkg_list);
    blkcg->blkg_hint = nullptr;
    return &blkcg->css;
}

// Queue locks come before the cgroup's: a busy queue is retried after the
// cgroup's lock has been let go.
void blkcg_css_offline(struct cgroup_subsys_state *css)
{
    struct blkcg *blkcg = css_to_blkcg(css);

    spin_lock_irq(&blkcg->lock);
    while (!hlist_empty(&blkcg->blkg_list)) {
        struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq, blkcg_node);
        struct request_queue *q = blkg->q;
        if (spin_trylock(q->queue_lock)) {
            blkg_destroy(blkg);
            spin_unlock(q->queue_lock);
        } else {
            spin_unlock_irq(&blkcg->lock);
            arch_cpu_relax();
            spin_lock_irq(&blkcg->lock);
        }
    }
    spin_unlock_irq(&blkcg->lock);
}

void blkcg_css_free(struct cgroup_subsys_state *css)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    if (blkcg != &blkcg_root)
        kfree(blkcg);
}

// A shared I/O context would put one context's requests in two groups.
int blkcg_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    int ret = 0;
    for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
        task_lock(task);
        struct io_context *ioc = task->io_context;
        if (ioc && atomic_read(&ioc->nr_tasks) > 1)
            ret = -EINVAL;
        task_unlock(task);
        if (ret)
            break;
    }
    return ret;
}

int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *, u64)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkcg_gq *blkg;

    if (!mutex_trylock(&blkcg_pol_mutex))
        return (int)blkcg_restart_syscall();
    spin_lock_irq(&blkcg->lock);
    hlist_for_each_entry (blkg, &blkcg->blkg_list, blkcg_node) {
        for (int i = 0; i < BLKCG_MAX_POLS; i++) {
            struct blkcg_policy *pol = blkcg_pols_registered[i];
            if (blkcg_policy_enabled(blkg->q, pol) && pol->pd_reset_stats_fn)
                pol->pd_reset_stats_fn(blkg);
        }
    }
    spin_unlock_irq(&blkcg->lock);
    mutex_unlock(&blkcg_pol_mutex);
    return 0;
}

constinit struct cftype blkcg_files[] = {
    blkcg_cft("reset_stats", 0, 0, nullptr, nullptr, nullptr, blkcg_reset_stats),
    {},
};

constexpr struct cgroup_subsys make_blkio_subsys()
{
    struct cgroup_subsys ss = {};
    ss.css_alloc = blkcg_css_alloc;
    ss.css_offline = blkcg_css_offline;
    ss.css_free = blkcg_css_free;
    ss.can_attach = blkcg_can_attach;
    ss.base_cftypes = blkcg_files;
    return ss;
}

} // namespace

extern "C" {

struct cgroup_subsys blkio_cgrp_subsys = make_blkio_subsys();

void blkg_get(struct blkcg_gq *blkg)
{
    WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
    atomic_inc(&blkg->refcnt);
}

void blkg_put(struct blkcg_gq *blkg)
{
    WARN_ON_ONCE(atomic_read(&blkg->refcnt) <= 0);
    if (atomic_dec_and_test(&blkg->refcnt))
        call_rcu(&blkg->callback_head, blkg_release_rcu);
}

bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
    return pol && (q->blkcg_pols[0] & (1ul << pol->plid)) != 0;
}

struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
    struct blkcg_gq *blkg = READ_ONCE(blkcg->blkg_hint);
    if (blkg && blkg->q == q)
        return blkg;
    blkg = (struct blkcg_gq *)radix_tree_lookup(&blkcg->blkg_tree, (u32)q->id);
    if (blkg && blkg->q == q) {
        if (update_hint)
            WRITE_ONCE(blkcg->blkg_hint, blkg);
        return blkg;
    }
    return nullptr;
}

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
    if (unlikely(blk_queue_bypass(q)))
        return nullptr;
    return __blkg_lookup(blkcg, q, false);
}

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
    if (unlikely(blk_queue_bypass(q)))
        return (struct blkcg_gq *)ERR_PTR(blk_queue_dying(q) ? -EINVAL : -EBUSY);
    struct blkcg_gq *blkg = __blkg_lookup(blkcg, q, true);
    if (blkg)
        return blkg;

    // Parents first: from the topmost ancestor without a group down.
    for (;;) {
        struct blkcg *pos = blkcg;
        struct blkcg *parent = blkcg_parent(blkcg);
        while (parent && !__blkg_lookup(parent, q, false)) {
            pos = parent;
            parent = blkcg_parent(parent);
        }
        blkg = blkg_create(pos, q, nullptr);
        if (pos == blkcg || IS_ERR(blkg))
            return blkg;
    }
}

int blkcg_policy_register(struct blkcg_policy *pol)
{
    int i, ret;

    if (WARN_ON(pol->pd_size < sizeof(struct blkg_policy_data)))
        return -EINVAL;

    mutex_lock(&blkcg_pol_mutex);
    ret = -ENOSPC;
    for (i = 0; i < BLKCG_MAX_POLS; i++)
        if (!blkcg_pols_registered[i])
            break;
    if (i < BLKCG_MAX_POLS) {
        pol->plid = i;
        blkcg_pols_registered[i] = pol;
        if (pol->cftypes)
            WARN_ON(cgroup_add_cftypes(&blkio_cgrp_subsys, pol->cftypes));
        ret = 0;
    }
    mutex_unlock(&blkcg_pol_mutex);
    return ret;
}

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
    mutex_lock(&blkcg_pol_mutex);
    if (!WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_pols_registered[pol->plid] != pol)) {
        if (pol->cftypes)
            cgroup_rm_cftypes(pol->cftypes);
        blkcg_pols_registered[pol->plid] = nullptr;
    }
    mutex_unlock(&blkcg_pol_mutex);
}

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
    struct blkcg_gq *blkg, *spare;
    int cnt = 0, ret = 0;

    if (blkcg_policy_enabled(q, pol))
        return 0;

    spare = blkg_alloc(&blkcg_root, q, GFP_KERNEL_CTX);
    if (!spare)
        return -ENOMEM;

    blk_queue_bypass_start(q);

    spin_lock_irq(q->queue_lock);
    rcu_read_lock();
    blkg = __blkg_lookup(&blkcg_root, q, false);
    if (blkg)
        blkg_free(spare);
    else
        blkg = blkg_create(&blkcg_root, q, spare);
    rcu_read_unlock();
    if (IS_ERR(blkg)) {
        ret = (int)PTR_ERR(blkg);
        spin_unlock_irq(q->queue_lock);
        goto out;
    }
    list_for_each_entry(blkg, &q->blkg_list, q_node) cnt++;
    spin_unlock_irq(q->queue_lock);

    {
        // Data records for every group, allocated where sleeping is allowed.
        auto **pds = (struct blkg_policy_data **)kzalloc((size_t)cnt * sizeof(void *), GFP_KERNEL_CTX);
        int n = 0;
        if (!pds) {
            ret = -ENOMEM;
            goto out;
        }
        for (; n < cnt; n++) {
            pds[n] = (struct blkg_policy_data *)kzalloc(pol->pd_size, GFP_KERNEL_CTX);
            if (!pds[n]) {
                ret = -ENOMEM;
                break;
            }
        }
        if (!ret) {
            int used = 0;
            spin_lock_irq(q->queue_lock);
            list_for_each_entry(blkg, &q->blkg_list, q_node) {
                if (WARN_ON(used >= cnt)) {
                    ret = -ENOMEM;
                    break;
                }
                struct blkg_policy_data *pd = pds[used];
                pds[used++] = nullptr;
                spin_lock(&blkg->blkcg->lock);
                blkg->pd[pol->plid] = pd;
                pd->blkg = blkg;
                pd->plid = pol->plid;
                if (pol->pd_init_fn)
                    pol->pd_init_fn(blkg);
                spin_unlock(&blkg->blkcg->lock);
            }
            if (!ret)
                q->blkcg_pols[0] |= 1ul << pol->plid;
            spin_unlock_irq(q->queue_lock);
        }
        for (int i = 0; i < cnt; i++)
            kfree(pds[i]);
        kfree(pds);
    }
out:
    blk_queue_bypass_end(q);
    return ret;
}

void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
    struct blkcg_gq *blkg;

    if (!blkcg_policy_enabled(q, pol))
        return;

    blk_queue_bypass_start(q);
    spin_lock_irq(q->queue_lock);
    q->blkcg_pols[0] &= ~(1ul << pol->plid);
    if (!q->blkcg_pols[0])
        blkg_destroy_all(q);

    list_for_each_entry(blkg, &q->blkg_list, q_node) {
        spin_lock(&blkg->blkcg->lock);
        if (pol->pd_offline_fn)
            pol->pd_offline_fn(blkg);
        if (pol->pd_exit_fn)
            pol->pd_exit_fn(blkg);
        kfree(blkg->pd[pol->plid]);
        blkg->pd[pol->plid] = nullptr;
        spin_unlock(&blkg->blkcg->lock);
    }
    spin_unlock_irq(q->queue_lock);
    blk_queue_bypass_end(q);
}

// ---- Statistics and the per-device files.

u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off)
{
    u64 sum = 0;
    blkg_for_each_online_pd(pd, [&](struct blkg_policy_data *pos) {
        sum += blkg_stat_read((struct blkg_stat *)((char *)pos + off));
    });
    return sum;
}

struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat sum = {};
    blkg_for_each_online_pd(pd, [&](struct blkg_policy_data *pos) {
        struct blkg_rwstat v = blkg_rwstat_read((struct blkg_rwstat *)((char *)pos + off));
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            sum.cnt[i] += v.cnt[i];
    });
    return sum;
}

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
    struct device *dev = blkg->q->backing_dev_info.dev;
    return dev ? dev_name(dev) : nullptr;
}

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg, blkg_prfill_fn *prfill,
                       const struct blkcg_policy *pol, int data, bool show_total)
{
    struct blkcg_gq *blkg;
    u64 total = 0;

    rcu_read_lock();
    hlist_for_each_entry (blkg, &blkcg->blkg_list, blkcg_node) {
        spin_lock_irq(blkg->q->queue_lock);
        if (blkcg_policy_enabled(blkg->q, pol))
            total += prfill(sf, blkg->pd[pol->plid], data);
        spin_unlock_irq(blkg->q->queue_lock);
    }
    rcu_read_unlock();
    if (show_total)
        seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
    const char *dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
    return v;
}

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat)
{
    static const char *const rwstr[] = {"Read", "Write", "Sync", "Async"};
    const char *dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)rwstat->cnt[i]);
    u64 v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE];
    seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
    return v;
}

u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    return __blkg_prfill_u64(sf, pd, blkg_stat_read((struct blkg_stat *)((char *)pd + off)));
}

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat rwstat = blkg_rwstat_read((struct blkg_rwstat *)((char *)pd + off));
    return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
                   struct blkg_conf_ctx *ctx)
{
    unsigned int major, minor;
    unsigned long long v;
    int part;

    if (sscanf(input, "%u:%u %llu", &major, &minor, &v) != 3)
        return -EINVAL;
    if (major > MAJOR(~0u) || minor > MINORMASK)
        return -EINVAL;
    struct gendisk *disk = get_gendisk(MKDEV(major, minor), &part);
    if (!disk)
        return -EINVAL;
    // Only whole disks carry limits and weights.
    if (part) {
        put_disk(disk);
        return -EINVAL;
    }

    struct request_queue *q = disk->queue;
    rcu_read_lock();
    spin_lock_irq(q->queue_lock);
    struct blkcg_gq *blkg = nullptr;
    if (!blkcg_policy_enabled(q, pol))
        blkg = (struct blkcg_gq *)ERR_PTR(-EINVAL);
    else
        blkg = blkg_lookup_create(blkcg, q);
    if (IS_ERR(blkg)) {
        int ret = (int)PTR_ERR(blkg);
        spin_unlock_irq(q->queue_lock);
        rcu_read_unlock();
        put_disk(disk);
        // A queue that is being switched over: try again shortly.
        if (ret == -EBUSY) {
            msleep(10);
            ret = (int)blkcg_restart_syscall();
        }
        return ret;
    }
    ctx->disk = disk;
    ctx->blkg = blkg;
    ctx->v = v;
    return 0;
}

void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
    spin_unlock_irq(ctx->disk->queue->queue_lock);
    rcu_read_unlock();
    put_disk(ctx->disk);
}

// ---- Request lists.

struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio)
{
    rcu_read_lock();
    struct blkcg *blkcg = bio_blkcg(bio);
    if (blkcg == &blkcg_root)
        goto root_rl;
    {
        struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
        if (IS_ERR(blkg))
            goto root_rl;
        blkg_get(blkg);
        rcu_read_unlock();
        return &blkg->rl;
    }
root_rl:
    rcu_read_unlock();
    return &q->root_rl;
}

void blk_put_rl(struct request_list *rl)
{
    if (rl->blkg && rl->blkg->blkcg != &blkcg_root)
        blkg_put(rl->blkg);
}

struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q)
{
    struct list_head *ent;
    if (rl == &q->root_rl) {
        ent = &q->blkg_list;
        // The root group's own list is never used.
        if (list_empty(ent))
            return nullptr;
    } else {
        ent = &rl->blkg->q_node;
    }
    for (;;) {
        ent = ent->next;
        if (ent == &q->blkg_list)
            return nullptr;
        struct blkcg_gq *blkg = list_entry(ent, struct blkcg_gq, q_node);
        if (blkg->blkcg != &blkcg_root)
            return &blkg->rl;
    }
}

// ---- Queue hooks.

int blkcg_init_queue(struct request_queue *q) { return blk_throtl_init(q); }

void blkcg_drain_queue(struct request_queue *q)
{
    // A queue whose groups are gone has nothing parked.
    if (!q->root_blkg)
        return;
    blk_throtl_drain(q);
}

void blkcg_exit_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    blkg_destroy_all(q);
    spin_unlock_irq(q->queue_lock);
    blk_throtl_exit(q);
}

} // extern "C"
