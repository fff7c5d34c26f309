// The IPv6 radix tree: node insertion, exact location, the lookup with
// backtracking, repair of emptied nodes and the resumable walker.  It
// knows routes only as keys at fixed offsets and as tree references, so
// the same code runs in the host tests against a brute-force table.
//
// Every change runs under the owning table's write lock; walkers are
// moved under fib6_walker_lock held for reading (the tree lock already
// keeps other writers out).
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/ip6_fib_tree.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

struct kmem_cache *fib6_node_kmem;

// Changed under a table's write lock, but tables have their own locks:
// the update itself is atomic so that two tables never share a number.
atomic_t rt_sernum = ATOMIC_INIT(0);

struct fib6_node *node_alloc(struct fib6_tree_env *env)
{
    auto *fn = (struct fib6_node *)kmem_cache_zalloc(fib6_node_kmem, GFP_ATOMIC_CTX);
    if (fn)
        env->stats->fib_nodes++;
    return fn;
}

struct fib6_node *node_new(struct fib6_tree_env *env, int bit, struct fib6_node *parent, u32 sernum)
{
    struct fib6_node *fn = node_alloc(env);
    if (fn) {
        fn->fn_bit = (u16)bit;
        fn->parent = parent;
        fn->fn_sernum = sernum;
    }
    return fn;
}

void set_child(struct fib6_node *pn, int dir, struct fib6_node *child)
{
    if (dir)
        pn->right = child;
    else
        pn->left = child;
}

// The first bit where a and b differ; 128 when they are equal.
int addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
    for (int i = 0; i < 16; i++) {
        unsigned int x = a->s6_addr[i] ^ b->s6_addr[i];
        if (x)
            return i * 8 + __builtin_clz(x) - 24;
    }
    return 128;
}

struct lookup_args {
    size_t offset;
    const struct in6_addr *addr;
};

struct fib6_node *fib6_lookup_1(struct fib6_node *root, const struct lookup_args *args)
{
    if (!args->addr)
        return nullptr;

    struct fib6_node *fn = root;
    for (;;) {
        struct fib6_node *next = fib6_addr_bit(args->addr, fn->fn_bit) ? fn->right : fn->left;
        if (!next)
            break;
        fn = next;
    }

    while (fn) {
        if (fn->subtree || (fn->fn_flags & RTN_RTINFO)) {
            const struct rt6key *key = fib6_rt_key(fn->leaf, args->offset);
            if (fib6_prefix_equal(&key->addr, args->addr, fn->fn_bit)) {
                struct fib6_node *hit = fn;
                if (fn->subtree)
                    hit = fib6_lookup_1(fn->subtree, args + 1);
                if (hit && (hit->fn_flags & RTN_RTINFO))
                    return hit;
            }
        }
        if (fn->fn_flags & RTN_ROOT)
            break;
        fn = fn->parent;
    }
    return nullptr;
}

struct fib6_node *fib6_locate_1(struct fib6_node *root, const struct in6_addr *addr, int plen, size_t offset)
{
    for (struct fib6_node *fn = root; fn;) {
        const struct rt6key *key = fib6_rt_key(fn->leaf, offset);
        if (plen < fn->fn_bit || !fib6_prefix_equal(&key->addr, addr, fn->fn_bit))
            return nullptr;
        if (plen == fn->fn_bit)
            return fn;
        fn = fib6_addr_bit(addr, fn->fn_bit) ? fn->right : fn->left;
    }
    return nullptr;
}

// May a node be created?  -ENOENT when a replacement needed an existing
// one; otherwise creation goes ahead (with a warning when the request did
// not ask for it).
int may_create(bool allow_create, bool replace_required)
{
    if (allow_create)
        return 0;
    if (replace_required) {
        pr_warn("IPv6: Can't replace route, no match found\n");
        return -ENOENT;
    }
    pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    return 0;
}

} // namespace

extern "C" {

LIST_HEAD(fib6_walkers);
DEFINE_RWLOCK(fib6_walker_lock);

int fib6_node_cache_init(void)
{
    if (fib6_node_kmem)
        return 0;
    fib6_node_kmem = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0, SLAB_ALIGN_CACHELINE, nullptr);
    return fib6_node_kmem ? 0 : -ENOMEM;
}

void fib6_node_cache_exit(void)
{
    kmem_cache_destroy(fib6_node_kmem);
    fib6_node_kmem = nullptr;
}

u32 fib6_new_sernum(void)
{
    for (;;) {
        int old = atomic_read(&rt_sernum);
        int next = (int)((u32)old + 1);
        if (next <= 0)
            next = 1;
        if (atomic_cmpxchg(&rt_sernum, old, next) == old)
            return (u32)next;
    }
}

void fib6_node_free(struct fib6_tree_env *env, struct fib6_node *fn)
{
    env->stats->fib_nodes--;
    kmem_cache_free(fib6_node_kmem, fn);
}

struct fib6_node *fib6_new_subtree_root(struct fib6_tree_env *env)
{
    struct fib6_node *sn = node_alloc(env);
    if (!sn)
        return nullptr;
    sn->leaf = env->null_entry;
    fib6_leaf_hold(sn->leaf);
    sn->fn_flags = RTN_ROOT;
    sn->fn_sernum = fib6_new_sernum();
    return sn;
}

struct fib6_node *fib6_add_1(struct fib6_tree_env *env, struct fib6_node *root, const struct in6_addr *addr,
                             int plen, size_t offset, bool allow_create, bool replace_required, int *err)
{
    struct fib6_node *fn = root, *pn = nullptr;
    int dir = 0;
    u32 sernum = fib6_new_sernum();

    *err = 0;
    do {
        const struct rt6key *key = fib6_rt_key(fn->leaf, offset);
        if (plen < fn->fn_bit || !fib6_prefix_equal(&key->addr, addr, fn->fn_bit))
            goto insert_above;

        if (plen == fn->fn_bit) {
            if (!(fn->fn_flags & RTN_RTINFO)) {
                fib6_leaf_release(fn->leaf);
                fn->leaf = nullptr;
            }
            fn->fn_sernum = sernum;
            return fn;
        }

        fn->fn_sernum = sernum;
        dir = fib6_addr_bit(addr, fn->fn_bit);
        pn = fn;
        fn = dir ? fn->right : fn->left;
    } while (fn);

    {
        // Below a node whose side is free: a leaf node there.
        if ((*err = may_create(allow_create, replace_required)))
            return nullptr;
        struct fib6_node *ln = node_new(env, plen, pn, sernum);
        if (!ln) {
            *err = -ENOMEM;
            return nullptr;
        }
        set_child(pn, dir, ln);
        return ln;
    }

insert_above: {
    if ((*err = may_create(allow_create, replace_required)))
        return nullptr;

    // A root matches every key at its length 0, so fn has a parent here.
    pn = fn->parent;
    const struct rt6key *key = fib6_rt_key(fn->leaf, offset);
    int bit = addr_diff(addr, &key->addr);

    if (plen > bit) {
        // The keys part before the new prefix ends: an intermediate node
        // at the first differing bit joins the two.
        struct fib6_node *in = node_new(env, bit, pn, sernum);
        struct fib6_node *ln = in ? node_new(env, plen, in, sernum) : nullptr;
        if (!ln) {
            if (in)
                fib6_node_free(env, in);
            *err = -ENOMEM;
            return nullptr;
        }
        in->leaf = fn->leaf;
        fib6_leaf_hold(in->leaf);
        set_child(pn, dir, in);
        fn->parent = in;
        int side = fib6_addr_bit(addr, bit);
        set_child(in, side, ln);
        set_child(in, !side, fn);
        return ln;
    }

    // The new prefix covers fn's key: the new node goes between.
    struct fib6_node *ln = node_new(env, plen, pn, sernum);
    if (!ln) {
        *err = -ENOMEM;
        return nullptr;
    }
    set_child(pn, dir, ln);
    set_child(ln, fib6_addr_bit(&key->addr, plen), fn);
    fn->parent = ln;
    return ln;
}
}

struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    const struct lookup_args args[] = {
        {fib6_key_dst_off, daddr},
        {fib6_key_src_off, saddr},
        {0, nullptr},
    };
    struct fib6_node *fn = fib6_lookup_1(root, daddr ? args : args + 1);
    if (!fn || (fn->fn_flags & RTN_TL_ROOT))
        fn = root;
    return fn;
}

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                              const struct in6_addr *saddr, int src_len)
{
    struct fib6_node *fn = fib6_locate_1(root, daddr, dst_len, fib6_key_dst_off);
    if (fn && src_len && saddr && fn->subtree)
        fn = fib6_locate_1(fn->subtree, saddr, src_len, fib6_key_src_off);
    if (fn && (fn->fn_flags & RTN_RTINFO))
        return fn;
    return nullptr;
}

struct rt6_info *fib6_find_prefix(struct fib6_tree_env *env, struct fib6_node *fn)
{
    if (fn->fn_flags & RTN_ROOT)
        return env->null_entry;
    while (fn) {
        if (fn->left)
            return fn->left->leaf;
        if (fn->right)
            return fn->right->leaf;
        fn = fn->subtree;
    }
    return nullptr;
}

struct fib6_node *fib6_repair_tree(struct fib6_tree_env *env, struct fib6_node *fn)
{
    for (;;) {
        WARN_ON(fn->fn_flags & RTN_RTINFO);
        WARN_ON(fn->fn_flags & RTN_TL_ROOT);
        WARN_ON(fn->leaf != nullptr);

        int children = 0;
        struct fib6_node *child = nullptr;
        if (fn->right) {
            child = fn->right;
            children |= 1;
        }
        if (fn->left) {
            child = fn->left;
            children |= 2;
        }

        if (children == 3 || fn->subtree || (children && (fn->fn_flags & RTN_ROOT))) {
            // Still joins something: keep it, keyed by a route below.
            fn->leaf = fib6_find_prefix(env, fn);
            if (!fn->leaf) {
                WARN_ON(1);
                fn->leaf = env->null_entry;
            }
            fib6_leaf_hold(fn->leaf);
            return fn->parent;
        }

        struct fib6_node *pn = fn->parent;
        enum fib6_walk_state nstate;
        if (pn->subtree == fn) {
            WARN_ON(!(fn->fn_flags & RTN_ROOT));
            pn->subtree = nullptr;
            nstate = FWS_L;
        } else {
            WARN_ON(fn->fn_flags & RTN_ROOT);
            if (pn->right == fn)
                pn->right = child;
            else if (pn->left == fn)
                pn->left = child;
            else
                WARN_ON(1);
            if (child)
                child->parent = pn;
            nstate = FWS_R;
        }

        read_lock(&fib6_walker_lock);
        struct fib6_walker_t *w;
        list_for_each_entry(w, &fib6_walkers, lh) {
            if (!child) {
                if (w->root == fn) {
                    w->root = w->node = nullptr;
                } else if (w->node == fn) {
                    w->node = pn;
                    w->state = nstate;
                }
            } else {
                if (w->root == fn)
                    w->root = child;
                if (w->node == fn) {
                    w->node = child;
                    // Past the child's side already: climb instead of
                    // visiting it twice.
                    if (children & 2)
                        w->state = w->state >= FWS_R ? FWS_U : FWS_S;
                    else
                        w->state = w->state >= FWS_C ? FWS_U : FWS_S;
                }
            }
        }
        read_unlock(&fib6_walker_lock);

        fib6_node_free(env, fn);
        if ((pn->fn_flags & RTN_RTINFO) || pn->subtree)
            return pn;

        fib6_leaf_release(pn->leaf);
        pn->leaf = nullptr;
        fn = pn;
    }
}

void fib6_unborrow(struct fib6_tree_env *env, struct fib6_node *fn, struct rt6_info *rt)
{
    for (; fn; fn = fn->parent) {
        if (!(fn->fn_flags & RTN_RTINFO) && fn->leaf == rt) {
            fn->leaf = fib6_find_prefix(env, fn);
            if (!fn->leaf) {
                WARN_ON(1);
                fn->leaf = env->null_entry;
            }
            fib6_leaf_hold(fn->leaf);
            fib6_leaf_release(rt);
        }
    }
}

struct fib6_node *fib6_add_nodes(struct fib6_tree_env *env, struct fib6_node *root, struct rt6_info *rt,
                                 bool allow_create, bool replace_required, struct fib6_node **dst_node, int *err)
{
    struct rt6key *dst = fib6_rt_key(rt, fib6_key_dst_off);
    struct rt6key *src = fib6_rt_key(rt, fib6_key_src_off);

    *dst_node = nullptr;
    struct fib6_node *fn = fib6_add_1(env, root, &dst->addr, dst->plen, fib6_key_dst_off, allow_create,
                                      replace_required, err);
    if (!fn)
        return nullptr;
    *dst_node = fn;
    if (!src->plen)
        return fn;

    struct fib6_node *sn;
    if (!fn->subtree) {
        // Built whole before it is attached, so that a failure leaves the
        // destination node as it was.
        struct fib6_node *sfn = fib6_new_subtree_root(env);
        if (!sfn) {
            *err = -ENOMEM;
            goto st_failure;
        }
        sn = fib6_add_1(env, sfn, &src->addr, src->plen, fib6_key_src_off, allow_create, replace_required, err);
        if (!sn) {
            fib6_leaf_release(sfn->leaf);
            fib6_node_free(env, sfn);
            goto st_failure;
        }
        sfn->parent = fn;
        fn->subtree = sfn;
    } else {
        sn = fib6_add_1(env, fn->subtree, &src->addr, src->plen, fib6_key_src_off, allow_create, replace_required,
                        err);
        if (!sn)
            goto st_failure;
    }
    if (!fn->leaf) {
        fn->leaf = rt;
        fib6_leaf_hold(rt);
    }
    return sn;

st_failure:
    if (!(fn->fn_flags & (RTN_RTINFO | RTN_ROOT)))
        fib6_repair_tree(env, fn);
    *dst_node = nullptr;
    return nullptr;
}

void fib6_add_failed(struct fib6_tree_env *env, struct fib6_node *dn, struct fib6_node *sn, struct rt6_info *rt)
{
    // The destination node of a source route may borrow the failed route
    // (or have lost its key to fib6_add_1): key it by a route below first,
    // so that the repair below can release whatever it holds.
    if (dn && dn != sn && !(dn->fn_flags & RTN_RTINFO) && (!dn->leaf || dn->leaf == rt)) {
        if (dn->leaf)
            fib6_leaf_release(rt);
        dn->leaf = fib6_find_prefix(env, dn);
        if (!dn->leaf)
            dn->leaf = env->null_entry;
        fib6_leaf_hold(dn->leaf);
    }
    // A node the failed request created or emptied of its key carries no
    // routes: out of the tree with it.
    if (sn && !(sn->fn_flags & (RTN_RTINFO | RTN_ROOT)))
        fib6_repair_tree(env, sn);
}

struct fib6_node *fib6_node_emptied(struct fib6_tree_env *env, struct fib6_node *fn)
{
    fn->fn_flags &= ~RTN_RTINFO;
    env->stats->fib_route_nodes--;
    return fib6_repair_tree(env, fn);
}

void fib6_walkers_route_gone(struct rt6_info *rt, struct rt6_info *next)
{
    read_lock(&fib6_walker_lock);
    struct fib6_walker_t *w;
    list_for_each_entry(w, &fib6_walkers, lh) {
        if (w->state == FWS_C && w->leaf == rt) {
            w->leaf = next;
            if (!next)
                w->state = FWS_U;
        }
    }
    read_unlock(&fib6_walker_lock);
}

unsigned int fib6_multipath_choice(const struct fib6_mp_key *key, unsigned int nsiblings)
{
    u32 h = key->proto;
    for (int i = 0; i < 4; i++)
        h ^= key->daddr->s6_addr32[i] ^ key->saddr->s6_addr32[i];
    switch (key->proto) {
    case 6:   // TCP
    case 17:  // UDP
    case 132: // SCTP
        h ^= key->sport;
        h ^= key->dport;
        break;
    case 58: // ICMPv6
        h ^= key->icmp_type;
        h ^= key->icmp_code;
        break;
    }
    h ^= key->flowlabel;
    h = h ^ (h >> 7) ^ (h >> 12);
    return h % (nsiblings + 1);
}

void fib6_walker_link(struct fib6_walker_t *w)
{
    write_lock_bh(&fib6_walker_lock);
    list_add(&w->lh, &fib6_walkers);
    write_unlock_bh(&fib6_walker_lock);
}

void fib6_walker_unlink(struct fib6_walker_t *w)
{
    write_lock_bh(&fib6_walker_lock);
    list_del(&w->lh);
    write_unlock_bh(&fib6_walker_lock);
}

int fib6_walk_continue(struct fib6_walker_t *w)
{
    for (;;) {
        struct fib6_node *fn = w->node;
        if (!fn)
            return 0;

        if (w->prune && fn != w->root && (fn->fn_flags & RTN_RTINFO) && w->state < FWS_C) {
            w->state = FWS_C;
            w->leaf = fn->leaf;
        }
        switch (w->state) {
        case FWS_S:
            if (fn->subtree) {
                w->node = fn->subtree;
                continue;
            }
            w->state = FWS_L;
            [[fallthrough]];
        case FWS_L:
            if (fn->left) {
                w->node = fn->left;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_R;
            [[fallthrough]];
        case FWS_R:
            if (fn->right) {
                w->node = fn->right;
                w->state = FWS_S;
                continue;
            }
            w->state = FWS_C;
            w->leaf = fn->leaf;
            [[fallthrough]];
        case FWS_C:
            if (w->leaf && (fn->fn_flags & RTN_RTINFO)) {
                if (w->skip) {
                    w->skip--;
                } else {
                    int err = w->func(w);
                    if (err)
                        return err;
                    w->count++;
                    continue;
                }
            }
            w->state = FWS_U;
            [[fallthrough]];
        case FWS_U: {
            if (fn == w->root)
                return 0;
            struct fib6_node *pn = fn->parent;
            w->node = pn;
            if (pn->subtree == fn) {
                WARN_ON(!(fn->fn_flags & RTN_ROOT));
                w->state = FWS_L;
                continue;
            }
            if (pn->left == fn) {
                w->state = FWS_R;
                continue;
            }
            if (pn->right == fn) {
                w->state = FWS_C;
                w->leaf = pn->leaf;
                continue;
            }
            WARN_ON(1);
            return 0;
        }
        }
    }
}

int fib6_walk(struct fib6_walker_t *w)
{
    w->state = FWS_S;
    w->node = w->root;
    fib6_walker_link(w);
    int res = fib6_walk_continue(w);
    if (res <= 0)
        fib6_walker_unlink(w);
    return res;
}

} // extern "C"
