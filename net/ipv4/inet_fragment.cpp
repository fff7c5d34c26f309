// The fragment queue engine: hashing, lookup and creation of reassembly
// queues, per-namespace memory accounting and eviction, queue teardown and
// the periodic re-keying of the hash.
//
// Nothing here looks inside a fragment: the protocol (IPv4 reassembly)
// inserts fragments under the queue lock and calls back into the engine
// to kill and free queues.  Lookups run in softirq context; every lock
// here is therefore taken with bottom halves already disabled by the
// caller or, for the timer and the namespace teardown, by us.
#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet_frag.h>
#include <tovix/jiffies.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>

namespace {

// Moves every queue to the bucket the new seed gives it.  Holding the
// engine lock for writing keeps every lookup and insert of every
// namespace out meanwhile.
void inet_frag_secret_rebuild(unsigned long data)
{
    auto *f = reinterpret_cast<struct inet_frags *>(data);

    write_lock_bh(&f->lock);
    get_random_bytes(&f->rnd, sizeof(u32));
    for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
        struct inet_frag_bucket *hb = &f->hash[i];
        struct inet_frag_queue *q;
        struct hlist_node *n;

        spin_lock(&hb->chain_lock);
        hlist_for_each_entry_safe(q, n, &hb->chain, list) {
            unsigned int hval = f->hashfn(q);
            if (hval != i) {
                struct inet_frag_bucket *hb_dest = &f->hash[hval];
                hlist_del(&q->list);
                // Two bucket locks at once only here, under the writer
                // lock: nobody else can hold one in the other order.
                spin_lock(&hb_dest->chain_lock);
                hlist_add_head(&q->list, &hb_dest->chain);
                spin_unlock(&hb_dest->chain_lock);
            }
        }
        spin_unlock(&hb->chain_lock);
    }
    write_unlock_bh(&f->lock);

    mod_timer(&f->secret_timer, jiffies + (unsigned long)f->secret_interval);
}

struct inet_frag_bucket *bucket_of(struct inet_frags *f, struct inet_frag_queue *q)
{
    return &f->hash[f->hashfn(q) & (INETFRAGS_HASHSZ - 1)];
}

void fq_unlink(struct inet_frag_queue *fq, struct inet_frags *f)
{
    read_lock(&f->lock);
    struct inet_frag_bucket *hb = bucket_of(f, fq);
    spin_lock(&hb->chain_lock);
    hlist_del(&fq->list);
    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);

    spin_lock(&fq->net->lru_lock);
    list_del_init(&fq->lru_list);
    fq->net->nqueues--;
    spin_unlock(&fq->net->lru_lock);
}

struct inet_frag_queue *inet_frag_alloc(struct netns_frags *nf, struct inet_frags *f, void *arg)
{
    auto *q = static_cast<struct inet_frag_queue *>(kzalloc((size_t)f->qsize, GFP_ATOMIC_CTX));
    if (!q)
        return nullptr;

    q->net = nf;
    f->constructor(q, arg);
    add_frag_mem_limit(q, f->qsize);

    setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
    spin_lock_init(&q->lock);
    atomic_set(&q->refcnt, 1);
    INIT_LIST_HEAD(&q->lru_list);
    INIT_HLIST_NODE(&q->list);
    return q;
}

// Interns a new queue unless another CPU interned an equal one since the
// lookup: then that one wins and ours is freed unseen.
struct inet_frag_queue *inet_frag_intern(struct netns_frags *nf, struct inet_frag_queue *qp_in,
                                         struct inet_frags *f, void *arg)
{
    read_lock(&f->lock);
    // The seed may have changed while no lock was held.
    struct inet_frag_bucket *hb = bucket_of(f, qp_in);
    spin_lock(&hb->chain_lock);

    struct inet_frag_queue *qp;
    hlist_for_each_entry(qp, &hb->chain, list) {
        if (qp->net == nf && f->match(qp, arg)) {
            atomic_inc(&qp->refcnt);
            spin_unlock(&hb->chain_lock);
            read_unlock(&f->lock);
            qp_in->last_in |= INET_FRAG_COMPLETE;
            inet_frag_put(qp_in, f);
            return qp;
        }
    }

    qp = qp_in;
    if (!mod_timer(&qp->timer, jiffies + (unsigned long)nf->timeout))
        atomic_inc(&qp->refcnt);

    atomic_inc(&qp->refcnt);
    hlist_add_head(&qp->list, &hb->chain);

    spin_lock(&nf->lru_lock);
    list_add_tail(&qp->lru_list, &nf->lru_list);
    nf->nqueues++;
    spin_unlock(&nf->lru_lock);

    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);
    return qp;
}

} // namespace

void inet_frags_init(struct inet_frags *f)
{
    for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
        spin_lock_init(&f->hash[i].chain_lock);
        INIT_HLIST_HEAD(&f->hash[i].chain);
    }
    rwlock_init(&f->lock);

    setup_timer(&f->secret_timer, inet_frag_secret_rebuild, (unsigned long)f);
    f->secret_timer.expires = (u32)(jiffies + (unsigned long)f->secret_interval);
    add_timer(&f->secret_timer);
}

void inet_frags_fini(struct inet_frags *f) { del_timer_sync(&f->secret_timer); }

int inet_frags_init_net(struct netns_frags *nf)
{
    nf->nqueues = 0;
    INIT_LIST_HEAD(&nf->lru_list);
    spin_lock_init(&nf->lru_lock);
    return percpu_counter_init(&nf->mem, 0);
}

void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
    nf->low_thresh = 0;

    local_bh_disable();
    inet_frag_evictor(nf, f, true);
    local_bh_enable();

    // An expiry that was already running when its queue was killed still
    // holds the timer's reference, and its last put frees the queue
    // against this namespace's memory counter.  Timers run with bottom
    // halves off: once every such section has ended, no queue of the
    // namespace is left.
    synchronize_rcu_bh();

    percpu_counter_destroy(&nf->mem);
}

void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
    if (del_timer(&fq->timer))
        atomic_dec(&fq->refcnt);

    if (!(fq->last_in & INET_FRAG_COMPLETE)) {
        fq_unlink(fq, f);
        atomic_dec(&fq->refcnt);
        fq->last_in |= INET_FRAG_COMPLETE;
    }
}

void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work)
{
    WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
    WARN_ON(timer_pending(&q->timer));

    unsigned int sum = 0;
    struct sk_buff *fp = q->fragments;
    while (fp) {
        struct sk_buff *xp = fp->next;
        sum += fp->truesize;
        if (f->skb_free)
            f->skb_free(fp);
        kfree_skb(fp);
        fp = xp;
    }
    int sum_truesize = (int)sum + f->qsize;
    if (work)
        *work -= sum_truesize;
    sub_frag_mem_limit(q, sum_truesize);

    if (f->destructor)
        f->destructor(q);
    kfree(q);
}

int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force)
{
    if (!force && frag_mem_limit(nf) <= nf->high_thresh)
        return 0;

    int work = frag_mem_limit(nf) - nf->low_thresh;
    if (!force && work <= 0)
        return 0;

    int evicted = 0;
    while (work > 0 || force) {
        spin_lock(&nf->lru_lock);
        if (list_empty(&nf->lru_list)) {
            spin_unlock(&nf->lru_lock);
            break;
        }
        struct inet_frag_queue *q = list_first_entry(&nf->lru_list, struct inet_frag_queue, lru_list);
        atomic_inc(&q->refcnt);
        // Off the list now, so that no other CPU's evictor takes it too.
        list_del_init(&q->lru_list);
        spin_unlock(&nf->lru_lock);

        spin_lock(&q->lock);
        if (!(q->last_in & INET_FRAG_COMPLETE))
            inet_frag_kill(q, f);
        spin_unlock(&q->lock);

        if (atomic_dec_and_test(&q->refcnt))
            inet_frag_destroy(q, f, &work);
        evicted++;
    }
    return evicted;
}

struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key,
                                       unsigned int hash)
{
    struct inet_frag_bucket *hb = &f->hash[hash & (INETFRAGS_HASHSZ - 1)];
    unsigned int depth = 0;
    struct inet_frag_queue *q;

    spin_lock(&hb->chain_lock);
    hlist_for_each_entry(q, &hb->chain, list) {
        if (q->net == nf && f->match(q, key)) {
            atomic_inc(&q->refcnt);
            spin_unlock(&hb->chain_lock);
            read_unlock(&f->lock);
            return q;
        }
        depth++;
    }
    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);

    if (depth > INETFRAGS_MAXDEPTH)
        return static_cast<struct inet_frag_queue *>(ERR_PTR(-ENOBUFS));

    q = inet_frag_alloc(nf, f, key);
    if (!q)
        return nullptr;
    return inet_frag_intern(nf, q, f, key);
}

void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix)
{
    static const char msg[] = "inet_frag_find: Fragment hash bucket list length grew over limit 128. "
                              "Dropping fragment.\n";

    if (PTR_ERR(q) == -ENOBUFS && net_msg_warn && net_ratelimit())
        pr_warn("%s%s", prefix, msg);
}

int inet_frag_reasm_split(struct inet_frag_queue *q, struct sk_buff *head)
{
    // A head that carries a fragment list of its own keeps it in a new
    // empty buffer, so that the queue's fragments can be chained on the
    // head's list.
    if (!skb_has_frag_list(head))
        return 0;
    struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC_CTX);
    if (!clone)
        return -ENOMEM;
    clone->next = head->next;
    head->next = clone;
    skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
    skb_frag_list_init(head);
    unsigned int plen = 0;
    for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
        plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
    clone->len = clone->data_len = head->data_len - plen;
    head->data_len -= clone->len;
    head->len -= clone->len;
    clone->csum = 0;
    clone->ip_summed = head->ip_summed;
    add_frag_mem_limit(q, (int)clone->truesize);
    return 0;
}

void inet_frag_reasm_join(struct inet_frag_queue *q, struct sk_buff *head)
{
    int sum_truesize = (int)head->truesize;
    struct sk_buff **nextp = &skb_shinfo(head)->frag_list;
    for (struct sk_buff *fp = head->next; fp;) {
        struct sk_buff *next = fp->next;
        bool headstolen;
        int delta;

        sum_truesize += (int)fp->truesize;
        if (head->ip_summed != fp->ip_summed)
            head->ip_summed = SKB_CSUM_NONE;
        else if (head->ip_summed == SKB_CSUM_COMPLETE)
            head->csum = csum_add(head->csum, fp->csum);

        // Data merged into the head where it fits, else chained.
        if (skb_try_coalesce(head, fp, &headstolen, &delta)) {
            kfree_skb_partial(fp, headstolen);
        } else {
            fp->next = nullptr;
            *nextp = fp;
            nextp = &fp->next;
            head->data_len += fp->len;
            head->len += fp->len;
            head->truesize += fp->truesize;
        }
        fp = next;
    }
    sub_frag_mem_limit(q, sum_truesize);
    head->next = nullptr;
}
