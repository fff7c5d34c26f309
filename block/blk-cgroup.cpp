// The block cgroup's core for the root cgroup: its per-queue group record
// (created when the first policy is activated on a queue, destroyed when
// the last one goes), the registry of policies and their per-group data.
#include <tovix/blk-cgroup.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

extern "C" {
struct blkcg blkcg_root = {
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

void blkg_free(struct blkcg_gq *blkg)
{
    if (!blkg)
        return;
    for (auto *pd : blkg->pd)
        kfree(pd);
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
    struct blkcg_gq *blkg = new_blkg;
    int ret;

    if (!blkg) {
        blkg = blkg_alloc(blkcg, q, GFP_ATOMIC_CTX);
        if (unlikely(!blkg))
            return (struct blkcg_gq *)ERR_PTR(-ENOMEM);
    }

    // The root cgroup has no parent: nothing to link above it.
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_pols_registered[i];
        if (blkg->pd[i] && pol->pd_init_fn)
            pol->pd_init_fn(blkg);
    }

    spin_lock(&blkcg->lock);
    ret = radix_tree_insert(&blkcg->blkg_tree, (u32)q->id, blkg);
    if (likely(!ret)) {
        hlist_add_head(&blkg->blkcg_node, &blkcg->blkg_list);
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
    hlist_del_init(&blkg->blkcg_node);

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

} // namespace

extern "C" {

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
    // Only the root cgroup exists: it has no ancestors to create first.
    return blkg_create(blkcg, q, nullptr);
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
        // The policy's cgroup files come with the cgroup controller.
        ret = 0;
    }
    mutex_unlock(&blkcg_pol_mutex);
    return ret;
}

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
    mutex_lock(&blkcg_pol_mutex);
    if (!WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_pols_registered[pol->plid] != pol))
        blkcg_pols_registered[pol->plid] = nullptr;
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

// Throttling keeps no per-queue state while no group can carry a limit.
int blkcg_init_queue(struct request_queue *) { return 0; }

void blkcg_drain_queue(struct request_queue *) {}

void blkcg_exit_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    blkg_destroy_all(q);
    spin_unlock_irq(q->queue_lock);
}

bool blk_throtl_bio(struct request_queue *, struct bio *) { return false; }

} // extern "C"
