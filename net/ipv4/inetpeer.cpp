// Per-remote-address records kept in one AVL tree per family and
// namespace; see include/tovix/inetpeer.h for the locking contract.
//
// Readers descend without locks and trust what they found only when the
// base's sequence count did not move; writers hold the sequence lock
// with bottom halves off.  Unreferenced records are reclaimed along the
// path of a lookup that missed, never by a scan of the whole tree.  An
// invalidated tree is handed, a grace period later, to a work item that
// frees its records as their last holders let go.
#include <tovix/inetpeer.h>
#include <tovix/inetpeer_rate.h>

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/panic.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
}

namespace {

// The shared empty node every leaf points at: height 0, its own subtrees.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct inet_peer peer_fake_node = {
    .avl_left = &peer_fake_node,
    .avl_right = &peer_fake_node,
};
#pragma GCC diagnostic pop
inline struct inet_peer *peer_avl_empty() { return &peer_fake_node; }

struct kmem_cache *peer_cachep;

// Invalidated trees wait here until their records are unreferenced.
LIST_HEAD(gc_list);
DEFINE_SPINLOCK(gc_lock);
void inetpeer_gc_worker(struct work_struct *work);
struct delayed_work gc_work; // set up by inet_initpeers
constexpr unsigned long gc_delay = 60 * HZ;

int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    int n = a->family == 2 ? 1 : 4;
    for (int i = 0; i < n; i++) {
        if (a->addr[i] == b->addr[i])
            continue;
        return a->addr[i] < b->addr[i] ? -1 : 1;
    }
    return 0;
}

inline u32 node_height(const struct inet_peer *p) { return p->avl_height; }

inline void fix_height(struct inet_peer *p)
{
    u32 lh = node_height(p->avl_left), rh = node_height(p->avl_right);
    p->avl_height = (lh > rh ? lh : rh) + 1;
}

// The path of link pointers from the root to where a key is or would go.
struct peer_path {
    struct inet_peer **slot[PEER_MAXDEPTH + 1];
    int depth = 0;

    void push(struct inet_peer **v)
    {
        // An AVL tree this deep would need more records than memory holds.
        BUG_ON(depth > PEER_MAXDEPTH);
        slot[depth++] = v;
    }
};

// Under the base's lock: the record of `daddr` or the empty node, with
// `path` ending at the link that holds (or would hold) it.
struct inet_peer *lookup_locked(const struct inetpeer_addr *daddr, struct inet_peer_base *base, peer_path &path)
{
    path.depth = 0;
    path.push(&base->root);
    struct inet_peer *u = base->root;
    while (u != peer_avl_empty()) {
        int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
        if (cmp == 0)
            break;
        struct inet_peer **v = cmp < 0 ? &u->avl_left : &u->avl_right;
        path.push(v);
        u = *v;
    }
    return u;
}

// Lock-free: a record with a new reference, or NULL.  A writer moving
// nodes meanwhile may make it miss; the caller checks the sequence.
struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr, struct inet_peer_base *base)
{
    struct inet_peer *u = rcu_dereference(base->root);
    int count = 0;
    while (u != peer_avl_empty()) {
        int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
        if (cmp == 0) {
            // -1: being removed, as good as absent.
            if (!atomic_add_unless(&u->refcnt, 1, -1))
                u = nullptr;
            return u;
        }
        u = cmp < 0 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
        if (++count == PEER_MAXDEPTH)
            break;
    }
    return nullptr;
}

// Rotates the subtree at *nodep until both sides differ by at most one.
void rebalance_one(struct inet_peer **nodep)
{
    struct inet_peer *node = *nodep;
    struct inet_peer *l = node->avl_left, *r = node->avl_right;
    u32 lh = node_height(l), rh = node_height(r);
    if (lh > rh + 1) {
        struct inet_peer *ll = l->avl_left, *lr = l->avl_right;
        if (node_height(ll) >= node_height(lr)) {
            node->avl_left = lr;
            fix_height(node);
            l->avl_right = node;
            fix_height(l);
            rcu_assign_pointer(*nodep, l);
        } else {
            node->avl_left = lr->avl_right;
            fix_height(node);
            l->avl_right = lr->avl_left;
            fix_height(l);
            lr->avl_left = l;
            lr->avl_right = node;
            fix_height(lr);
            rcu_assign_pointer(*nodep, lr);
        }
    } else if (rh > lh + 1) {
        struct inet_peer *rr = r->avl_right, *rl = r->avl_left;
        if (node_height(rr) >= node_height(rl)) {
            node->avl_right = rl;
            fix_height(node);
            r->avl_left = node;
            fix_height(r);
            rcu_assign_pointer(*nodep, r);
        } else {
            node->avl_right = rl->avl_left;
            fix_height(node);
            r->avl_left = rl->avl_right;
            fix_height(r);
            rl->avl_right = r;
            rl->avl_left = node;
            fix_height(rl);
            rcu_assign_pointer(*nodep, rl);
        }
    } else {
        fix_height(node);
    }
}

// Walks the recorded path back up (the slots below `end`), rebalancing.
void rebalance_path(peer_path &path, int end)
{
    while (end > 0) {
        struct inet_peer **nodep = path.slot[--end];
        if (*nodep != peer_avl_empty())
            rebalance_one(nodep);
    }
}

void inetpeer_free_rcu(struct callback_head *head)
{
    kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

// Unlinks a claimed record (refcnt -1); freed after a grace period.
void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base, peer_path &path)
{
    struct inet_peer *found = lookup_locked(&p->daddr, base, path);
    BUG_ON(found != p);
    int del = path.depth - 1; // path.slot[del] holds p
    if (p->avl_left == peer_avl_empty()) {
        rcu_assign_pointer(*path.slot[del], p->avl_right);
        path.depth--;
    } else {
        // The rightmost record of the left subtree takes p's place.
        struct inet_peer **v = &p->avl_left;
        path.push(v);
        struct inet_peer *t = *v;
        while (t->avl_right != peer_avl_empty()) {
            v = &t->avl_right;
            path.push(v);
            t = *v;
        }
        // Drop t from its place, then put it where p was.
        *path.slot[--path.depth] = t->avl_left;
        t->avl_left = p->avl_left;
        t->avl_right = p->avl_right;
        t->avl_height = p->avl_height;
        rcu_assign_pointer(*path.slot[del], t);
        // The path went through p's left link; it is t's now.
        path.slot[del + 1] = &t->avl_left;
    }
    rebalance_path(path, path.depth);
    base->total--;
    call_rcu(&p->rcu, inetpeer_free_rcu);
}

// Claims the unreferenced, old enough records on `path` and unlinks
// them.  Returns how many went.
int inet_peer_gc(struct inet_peer_base *base, peer_path &path)
{
    unsigned long ttl = inet_peer_ttl(base->total, inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl, HZ);
    struct inet_peer *gchead = nullptr;
    // The last slot holds the empty node the lookup ended at.
    for (int i = path.depth - 2; i >= 0; i--) {
        struct inet_peer *p = *path.slot[i];
        if (atomic_read(&p->refcnt) != 0)
            continue;
        __atomic_thread_fence(__ATOMIC_ACQUIRE); // dtime was stored before the count dropped
        u32 delta = (u32)jiffies - __atomic_load_n(&p->dtime, __ATOMIC_RELAXED);
        if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
            p->gc_next = gchead;
            gchead = p;
        }
    }
    int cnt = 0;
    struct inet_peer *p;
    while ((p = gchead) != nullptr) {
        gchead = p->gc_next;
        cnt++;
        unlink_from_pool(p, base, path);
    }
    return cnt;
}

void inetpeer_inval_rcu(struct callback_head *head)
{
    struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);
    spin_lock_bh(&gc_lock);
    list_add_tail(&p->gc_list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, gc_delay);
}

// Frees the records of invalidated trees once nobody holds them; the
// still-held wait for the next round.
void inetpeer_gc_worker(struct work_struct *)
{
    LIST_HEAD(list);
    spin_lock_bh(&gc_lock);
    list_splice_init(&gc_list, &list);
    spin_unlock_bh(&gc_lock);
    if (list_empty(&list))
        return;

    struct list_head *pos = list.next;
    while (pos != &list) {
        struct inet_peer *p = container_of(pos, struct inet_peer, gc_list);
        struct inet_peer *c = p->avl_left;
        if (c != peer_avl_empty()) {
            list_add_tail(&c->gc_list, &list);
            p->avl_left = peer_avl_empty();
        }
        c = p->avl_right;
        if (c != peer_avl_empty()) {
            list_add_tail(&c->gc_list, &list);
            p->avl_right = peer_avl_empty();
        }
        pos = pos->next;
        if (!atomic_read(&p->refcnt)) {
            list_del(&p->gc_list);
            kmem_cache_free(peer_cachep, p);
        }
    }
    if (list_empty(&list))
        return;
    spin_lock_bh(&gc_lock);
    list_splice(&list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, gc_delay);
}

int ipv4_inetpeer_init(struct net *net)
{
    auto *bp = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL_CTX);
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    net->ipv4.peers = bp;
    return 0;
}

void ipv4_inetpeer_exit(struct net *net)
{
    struct inet_peer_base *bp = net->ipv4.peers;
    net->ipv4.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

struct pernet_operations ipv4_inetpeer_ops = {
    .init = ipv4_inetpeer_init,
    .exit = ipv4_inetpeer_exit,
};

} // namespace

extern "C" void inet_peer_base_init(struct inet_peer_base *base)
{
    base->root = peer_avl_empty();
    seqlock_init(&base->lock);
    base->total = 0;
}

// Called once by route start-up: the record cache, the thresholds for
// this much memory, and the base of every namespace.
extern "C" void inet_initpeers(void)
{
    // A small machine keeps fewer records.
    unsigned long mb = totalram_pages >> (20 - PAGE_SHIFT);
    if (mb <= 8)
        inet_peer_threshold >>= 4;
    else if (mb <= 16)
        inet_peer_threshold >>= 2;
    else if (mb <= 32)
        inet_peer_threshold >>= 1;

    INIT_DELAYED_WORK(&gc_work, inetpeer_gc_worker);
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
                                    SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    if (register_pernet_subsys(&ipv4_inetpeer_ops))
        panic("IP: failed to set up the peer records");
}

extern "C" struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create)
{
    rcu_read_lock();
    unsigned int seq = read_seqbegin(&base->lock);
    struct inet_peer *p = lookup_rcu(daddr, base);
    bool invalidated = read_seqretry(&base->lock, seq);
    rcu_read_unlock();

    if (p)
        return p;
    if (!create && !invalidated)
        return nullptr;

    peer_path path;
    int gccnt = 0;
    write_seqlock_bh(&base->lock);
    for (;;) {
        p = lookup_locked(daddr, base, path);
        if (p != peer_avl_empty()) {
            atomic_inc(&p->refcnt);
            write_sequnlock_bh(&base->lock);
            return p;
        }
        if (gccnt)
            break;
        gccnt = inet_peer_gc(base, path);
        if (!gccnt || !create)
            break;
    }

    p = create ? (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC_CTX) : nullptr;
    if (p) {
        p->daddr = *daddr;
        atomic_set(&p->refcnt, 1);
        atomic_set(&p->rid, 0);
        for (int i = 0; i < INET_PEER_METRICS; i++)
            p->metrics[i] = 0;
        p->metrics[0] = (u32)INETPEER_METRICS_NEW;
        p->rate_tokens = 0;
        // A minute back, so that the first token count starts full.
        p->rate_last = jiffies - 60 * HZ;
        p->dtime = 0;
        INIT_LIST_HEAD(&p->gc_list);

        p->avl_left = p->avl_right = peer_avl_empty();
        p->avl_height = 1;
        rcu_assign_pointer(*path.slot[path.depth - 1], p);
        rebalance_path(path, path.depth - 1);
        base->total++;
    }
    write_sequnlock_bh(&base->lock);
    return p;
}

extern "C" void inet_putpeer(struct inet_peer *p)
{
    __atomic_store_n(&p->dtime, (u32)jiffies, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE); // dtime before the count drops
    atomic_dec(&p->refcnt);
}

extern "C" bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
    if (!peer)
        return true;
    u32 tokens = __atomic_load_n(&peer->rate_tokens, __ATOMIC_RELAXED);
    unsigned long last = __atomic_load_n(&peer->rate_last, __ATOMIC_RELAXED);
    bool rc = inet_peer_tokens_allow(&tokens, &last, jiffies, timeout);
    __atomic_store_n(&peer->rate_last, last, __ATOMIC_RELAXED);
    __atomic_store_n(&peer->rate_tokens, tokens, __ATOMIC_RELAXED);
    return rc;
}

extern "C" void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
    write_seqlock_bh(&base->lock);
    struct inet_peer *root = base->root;
    if (root != peer_avl_empty()) {
        rcu_assign_pointer(base->root, peer_avl_empty());
        base->total = 0;
        call_rcu(&root->gc_rcu, inetpeer_inval_rcu);
    }
    write_sequnlock_bh(&base->lock);
}
