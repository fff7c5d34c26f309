// The IPsec policy side in a namespace of its own: the flow cache's
// answers (uncached families, resolver errors, cached negatives,
// generations, re-seeding) and a flush with entries on every processor;
// the policy database (chain order by priority, replacement keeping the
// index, exclusive insertion, index generation, exact against inexact
// lookups, deletion, flushes refused by the security module, resumable
// walks, soft and hard lifetimes); per-socket policies with cloning and
// teardown; migration requests; the input check over security paths.
#include <tovix/audit.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/inetdevice.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/ip.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "ipsec_records.h"
#include "../../../net/xfrm/xfrm_policy_internal.h"

namespace {

// A namespace for one case, so that nothing else's policies or cache
// entries take part.
struct test_net {
    struct net *net;
    explicit test_net(struct ktest *t) : net(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net))
    {
        if (IS_ERR_OR_NULL(net)) {
            ktest_fail(t, __FILE__, __LINE__, "no namespace: %ld", PTR_ERR(net));
            net = nullptr;
        }
    }
    ~test_net()
    {
        if (net)
            put_net(net);
    }
};

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

struct flowi flow4(__be32 d, __be32 s)
{
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.daddr = d;
    fl.u.ip4.saddr = s;
    fl.u.ip4.flowi4_proto = IPPROTO_UDP;
    return fl;
}

// ---- flow cache: an object that counts its references

struct tobj {
    struct flow_cache_object flo;
    atomic_t refs;
    bool dead;
};

struct flow_cache_object *tobj_get(struct flow_cache_object *flo)
{
    struct tobj *o = container_of(flo, struct tobj, flo);
    if (o->dead)
        return nullptr;
    atomic_inc(&o->refs);
    return flo;
}
int tobj_check(struct flow_cache_object *flo) { return !container_of(flo, struct tobj, flo)->dead; }
void tobj_delete(struct flow_cache_object *flo) { atomic_dec(&container_of(flo, struct tobj, flo)->refs); }

const struct flow_cache_ops tobj_ops = {.get = tobj_get, .check = tobj_check, .delete_ = tobj_delete};

enum class answer { object, null, error };

struct resolver_state {
    answer give = answer::object;
    struct tobj *obj = nullptr;
    int calls = 0;
    struct flow_cache_object *last_old = nullptr;
};

struct flow_cache_object *test_resolver(struct net *, const struct flowi *, u16, u8,
                                        struct flow_cache_object *oldobj, void *ctx)
{
    auto *r = static_cast<resolver_state *>(ctx);
    r->calls++;
    r->last_old = oldobj;
    if (oldobj)
        tobj_delete(oldobj);
    switch (r->give) {
    case answer::null:
        return nullptr;
    case answer::error:
        return static_cast<struct flow_cache_object *>(ERR_PTR(-EIO));
    case answer::object:
    default:
        atomic_inc(&r->obj->refs);
        atomic_inc(&r->obj->refs);
        return &r->obj->flo;
    }
}

struct flow_cache_object *lookup(struct net *net, const struct flowi *fl, u16 family, resolver_state *r)
{
    return flow_cache_lookup(net, fl, family, 1, test_resolver, r);
}

void put_result(struct flow_cache_object *flo)
{
    if (!IS_ERR_OR_NULL(flo))
        tobj_delete(flo);
}

// Every lookup of this case runs on one processor, in a work item bound
// to it, so that each one meets the entries of the one before.
long flow_cache_answers_pinned(void *arg)
{
    auto *t = static_cast<struct ktest *>(arg);
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return 0;
    struct tobj obj = {{&tobj_ops}, ATOMIC_INIT(0), false};
    resolver_state r;
    r.obj = &obj;
    struct flowi fl = flow4(ip4(192, 0, 2, 1), ip4(192, 0, 2, 2));

    // A family the cache has no key size for: resolved every time, and
    // the cache keeps no reference.
    put_result(lookup(net, &fl, AF_UNIX, &r));
    put_result(lookup(net, &fl, AF_UNIX, &r));
    KT_EXPECT_EQ(t, r.calls, 2);
    KT_EXPECT(t, r.last_old == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&obj.refs), 0);

    // A resolver error leaves a stale entry: the next lookup asks again.
    r = resolver_state{answer::error, &obj};
    KT_EXPECT(t, IS_ERR(lookup(net, &fl, AF_INET, &r)));
    KT_EXPECT(t, IS_ERR(lookup(net, &fl, AF_INET, &r)));
    KT_EXPECT_EQ(t, r.calls, 2);

    // A negative answer is cached until the generation moves.
    r = resolver_state{answer::null, &obj};
    KT_EXPECT(t, lookup(net, &fl, AF_INET, &r) == nullptr);
    KT_EXPECT(t, lookup(net, &fl, AF_INET, &r) == nullptr);
    KT_EXPECT_EQ(t, r.calls, 1);
    atomic_inc(&net->xfrm.flow_cache_genid);

    // An object is resolved once and then served by `get`.
    r = resolver_state{answer::object, &obj};
    struct flow_cache_object *a = lookup(net, &fl, AF_INET, &r);
    struct flow_cache_object *b = lookup(net, &fl, AF_INET, &r);
    KT_EXPECT(t, a == &obj.flo && b == &obj.flo);
    KT_EXPECT_EQ(t, r.calls, 1);
    KT_EXPECT_EQ(t, atomic_read(&obj.refs), 3); // the cache's and two callers'
    put_result(a);
    put_result(b);

    // After a generation bump the old object is deleted first and the
    // resolver sees no old object.
    atomic_inc(&net->xfrm.flow_cache_genid);
    a = lookup(net, &fl, AF_INET, &r);
    KT_EXPECT_EQ(t, r.calls, 2);
    KT_EXPECT(t, r.last_old == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&obj.refs), 2);
    put_result(a);

    // An object that refuses `get` is handed to the resolver as the old one.
    obj.dead = true;
    struct tobj obj2 = {{&tobj_ops}, ATOMIC_INIT(0), false};
    r.obj = &obj2;
    a = lookup(net, &fl, AF_INET, &r);
    KT_EXPECT(t, a == &obj2.flo);
    KT_EXPECT(t, r.last_old == &obj.flo);
    KT_EXPECT_EQ(t, atomic_read(&obj.refs), 0);
    put_result(a);

    // Re-seeding empties each table at its next lookup there.
    struct flowi other = flow4(ip4(192, 0, 2, 9), ip4(192, 0, 2, 2));
    int cpu = raw_smp_processor_id();
    KT_EXPECT(t, flow_cache_percpu_count(net, cpu) >= 1);
    flow_cache_force_reseed(net);
    put_result(lookup(net, &other, AF_INET, &r));
    KT_EXPECT_EQ(t, flow_cache_percpu_count(net, cpu), 1); // only the new key's entry

    // Nothing may point at this stack once the case ends.
    obj2.dead = true;
    atomic_inc(&net->xfrm.flow_cache_genid);
    flow_cache_flush(net);
    flush_work(&net->xfrm.flow_cache_gc_work);
    KT_EXPECT_EQ(t, flow_cache_percpu_count(net, cpu), 0);
    KT_EXPECT_EQ(t, atomic_read(&obj2.refs), 0);
    return 0;
}

void flow_cache_answers(struct ktest *t) { work_on_cpu(cpumask_first(cpu_online_mask), flow_cache_answers_pinned, t); }

// Entries on every online processor, then a flush of the stale ones.
struct per_cpu_fill {
    struct net *net;
    struct tobj *objs;
    resolver_state *r;
};

long fill_here(void *p)
{
    auto *f = static_cast<per_cpu_fill *>(p);
    int cpu = raw_smp_processor_id();
    resolver_state r;
    r.obj = &f->objs[cpu];
    for (unsigned i = 0; i < 8; i++) {
        struct flowi fl = flow4(ip4(198, 51, 100, i), ip4(198, 51, 100, 200 + (unsigned)cpu));
        put_result(flow_cache_lookup(f->net, &fl, AF_INET, 1, test_resolver, &r));
    }
    return flow_cache_percpu_count(f->net, cpu);
}

void flow_cache_flush_every_cpu(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;

    // Nothing cached: the flush returns at once.
    flow_cache_flush(net);

    auto *objs = static_cast<struct tobj *>(kzalloc(NR_CPUS * sizeof(struct tobj), GFP_KERNEL_CTX));
    KT_EXPECT(t, objs != nullptr);
    if (!objs)
        return;
    for (int i = 0; i < NR_CPUS; i++) {
        objs[i].flo.ops = &tobj_ops;
        atomic_set(&objs[i].refs, 0);
    }
    per_cpu_fill f = {net, objs, nullptr};
    int cpu, ncpus = 0;
    for_each_online_cpu(cpu)
    {
        KT_EXPECT_EQ(t, work_on_cpu(cpu, fill_here, &f), 8L);
        KT_EXPECT_EQ(t, atomic_read(&objs[cpu].refs), 8);
        ncpus++;
    }

    // Valid entries survive a flush.
    flow_cache_flush(net);
    for_each_online_cpu(cpu)
    KT_EXPECT_EQ(t, flow_cache_percpu_count(net, cpu), 8);

    // Stale ones go on every processor, and their objects with them.
    atomic_inc(&net->xfrm.flow_cache_genid);
    flow_cache_flush(net);
    flush_work(&net->xfrm.flow_cache_gc_work);
    for_each_online_cpu(cpu)
    {
        KT_EXPECT_EQ(t, flow_cache_percpu_count(net, cpu), 0);
        KT_EXPECT_EQ(t, atomic_read(&objs[cpu].refs), 0);
    }
    KT_EXPECT(t, ncpus >= 1);
    kfree(objs);
}

// ---- policies

struct xfrm_policy *new_policy(struct net *net, const struct xfrm_selector &sel, u32 priority, u8 type = 0,
                               u32 index = 0)
{
    struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL_CTX);
    if (!p)
        return nullptr;
    p->selector = sel;
    p->family = sel.family;
    p->priority = priority;
    p->type = type;
    p->index = index;
    return p;
}

struct xfrm_selector sel4(__be32 d, int pd, __be32 s, int ps)
{
    struct xfrm_selector sel;
    memset(&sel, 0, sizeof(sel));
    sel.family = AF_INET;
    sel.daddr.a4 = d;
    sel.saddr.a4 = s;
    sel.prefixlen_d = (u8)pd;
    sel.prefixlen_s = (u8)ps;
    return sel;
}

struct xfrm_selector host_sel(__be32 d, __be32 s) { return sel4(d, 32, s, 32); }
struct xfrm_selector net_sel(__be32 d, int plen) { return sel4(d, plen, 0, 0); }

// Priorities of a chain in order.
int chain_priorities(struct net *net, const struct xfrm_selector &sel, int dir, u32 *out, int max)
{
    int n = 0;
    struct xfrm_policy *p;
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    unsigned int h = xfrm_policy_sel_hash(&sel, AF_INET, net->xfrm.policy_bydst[dir].hmask);
    struct hlist_head *chain = h == net->xfrm.policy_bydst[dir].hmask + 1 ? &net->xfrm.policy_inexact[dir]
                                                                           : net->xfrm.policy_bydst[dir].table + h;
    hlist_for_each_entry(p, chain, bydst)
    {
        if (n < max)
            out[n] = p->priority;
        n++;
    }
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return n;
}

void policy_insert_order_and_replace(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    const __be32 d = ip4(203, 0, 113, 1), s = ip4(203, 0, 113, 2);

    // Priorities 5, 1, 5, 9 land sorted, equals in insertion order.
    struct xfrm_policy *pols[4];
    const u32 prios[4] = {5, 1, 5, 9};
    for (int i = 0; i < 4; i++) {
        struct xfrm_selector sel = host_sel(d, s);
        sel.dport = cpu_to_be16((u16)(100 + i)); // four different selectors
        sel.dport_mask = 0xffff;
        pols[i] = new_policy(net, sel, prios[i]);
        KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, pols[i], 0), 0);
    }
    u32 got[8];
    KT_EXPECT_EQ(t, chain_priorities(net, host_sel(d, s), XFRM_POLICY_OUT, got, 8), 4);
    KT_EXPECT(t, got[0] == 1 && got[1] == 5 && got[2] == 5 && got[3] == 9);
    {
        // The first 5 is the first inserted.
        struct xfrm_policy *p;
        int seen = 0;
        read_lock_bh(&net->xfrm.xfrm_policy_lock);
        hlist_for_each_entry(p, net->xfrm.policy_bydst[XFRM_POLICY_OUT].table +
                                    xfrm_policy_addr_hash(&pols[0]->selector.daddr, &pols[0]->selector.saddr, AF_INET,
                                                          net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask),
                             bydst)
        {
            if (seen == 1)
                KT_EXPECT(t, p == pols[0]);
            if (seen == 2)
                KT_EXPECT(t, p == pols[2]);
            seen++;
        }
        read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    }

    // Generated indexes carry the direction, step by 8 and are never 0.
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_EQ(t, xfrm_policy_id2dir(pols[i]->index), XFRM_POLICY_OUT);
        KT_EXPECT(t, pols[i]->index != 0);
    }
    KT_EXPECT_EQ(t, (pols[1]->index - pols[0]->index) % 8, 0u);

    // The same selector and type again: exclusive insertion refuses,
    // otherwise it replaces the old policy and keeps its index.
    struct xfrm_policy *dup = new_policy(net, pols[1]->selector, 7);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, dup, 1), -EEXIST);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 4u);
    u32 old_index = pols[1]->index;
    xfrm_pol_hold(pols[1]);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, dup, 0), 0);
    KT_EXPECT_EQ(t, dup->index, old_index);
    KT_EXPECT(t, pols[1]->walk.dead);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 4u);
    xfrm_pol_put(pols[1]);
    KT_EXPECT_EQ(t, chain_priorities(net, host_sel(d, s), XFRM_POLICY_OUT, got, 8), 4);
    KT_EXPECT(t, got[0] == 5 && got[1] == 5 && got[2] == 7 && got[3] == 9);

    // A requested free index is used; a taken one gives a generated one.
    struct xfrm_policy *want = new_policy(net, net_sel(ip4(203, 0, 113, 0), 24), 3, 0, 0x4001);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, want, 0), 0);
    KT_EXPECT_EQ(t, want->index, 0x4001u);
    struct xfrm_policy *taken = new_policy(net, net_sel(ip4(203, 0, 112, 0), 24), 3, 0, 0x4001);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, taken, 0), 0);
    KT_EXPECT(t, taken->index != 0x4001u && taken->index != 0);
    KT_EXPECT_EQ(t, xfrm_policy_id2dir(taken->index), XFRM_POLICY_OUT);

    // Lookup: the exact chain's best (5) loses only to a strictly lower
    // inexact priority; the /24 at 3 wins, at 5 it would not.
    struct flowi fl = flow4(d, s);
    fl.u.ip4.uli.ports.dport = cpu_to_be16(100);
    struct xfrm_policy *found = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_OUT);
    KT_EXPECT(t, found == want);
    if (!IS_ERR_OR_NULL(found))
        xfrm_pol_put(found);
    KT_EXPECT_EQ(t, xfrm_policy_delete(want, XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(t, xfrm_policy_delete(want, XFRM_POLICY_OUT), -ENOENT);
    struct xfrm_policy *equal = new_policy(net, net_sel(ip4(203, 0, 113, 0), 24), 5);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, equal, 0), 0);
    found = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_OUT);
    KT_EXPECT(t, found == pols[0]);
    if (!IS_ERR_OR_NULL(found))
        xfrm_pol_put(found);
    // A sub-type policy is preferred over every main one.
    struct xfrm_policy *sub = new_policy(net, net_sel(0, 0), 100, XFRM_POLICY_TYPE_SUB);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, sub, 0), 0);
    found = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_OUT);
    KT_EXPECT(t, found == sub);
    if (!IS_ERR_OR_NULL(found))
        xfrm_pol_put(found);
    // No policy for the other direction.
    KT_EXPECT(t, __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_IN) == nullptr);

    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false), 0);
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
}

// ---- deletion, walks, flushes

int walk_fail_at = -1;
int walk_seen[16];
int walk_n;

int walk_cb(struct xfrm_policy *pol, int dir, int seq, void *)
{
    (void)dir;
    if ((int)pol->priority == walk_fail_at) {
        walk_fail_at = -1;
        return -EAGAIN;
    }
    if (walk_n < 16)
        walk_seen[walk_n] = (int)pol->priority;
    walk_n++;
    (void)seq;
    return 0;
}

int refuse_delete(struct xfrm_sec_ctx *) { return -EACCES; }

void policy_delete_walk_flush(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    int err;

    // An empty database: flush finds nothing, a walk delivers nothing.
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
    struct xfrm_policy_walk w;
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    KT_EXPECT_EQ(t, xfrm_policy_walk(net, &w, walk_cb, nullptr), -ENOENT);
    xfrm_policy_walk_done(&w, net);
    xfrm_policy_walk_init(&w, 7);
    KT_EXPECT_EQ(t, xfrm_policy_walk(net, &w, walk_cb, nullptr), -EINVAL);

    for (u32 i = 0; i < 6; i++) {
        struct xfrm_policy *p = new_policy(net, host_sel(ip4(203, 0, 113, 10 + i), ip4(203, 0, 113, 1)), 10 + i);
        KT_EXPECT_EQ(t, xfrm_policy_insert((int)(i % 3), p, 0), 0);
    }
    struct xfrmk_spdinfo si;
    xfrm_spd_getinfo(net, &si);
    KT_EXPECT(t, si.incnt == 2 && si.outcnt == 2 && si.fwdcnt == 2 && si.inscnt == 0);
    KT_EXPECT_EQ(t, si.spdhmcnt, 1048576u);

    // A walk whose callback fails resumes at the same policy.
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_MAIN);
    walk_n = 0;
    walk_fail_at = 12;
    KT_EXPECT_EQ(t, xfrm_policy_walk(net, &w, walk_cb, nullptr), -EAGAIN);
    int first = walk_n;
    KT_EXPECT_EQ(t, xfrm_policy_walk(net, &w, walk_cb, nullptr), 0);
    KT_EXPECT_EQ(t, walk_n, 6);
    KT_EXPECT_EQ(t, walk_seen[first], 12); // newest first: 15, 14, 13, then 12 again
    KT_EXPECT_EQ(t, walk_seen[0], 15);
    // A finished walk stays finished.
    KT_EXPECT_EQ(t, xfrm_policy_walk(net, &w, walk_cb, nullptr), 0);
    KT_EXPECT_EQ(t, walk_n, 6);
    xfrm_policy_walk_done(&w, net);

    // By selector and by index; an index of another direction is -ENOENT.
    struct xfrm_selector sel = host_sel(ip4(203, 0, 113, 10), ip4(203, 0, 113, 1));
    struct xfrm_policy *p = xfrm_policy_bysel_ctx(net, 0, 0, XFRM_POLICY_IN, &sel, nullptr, 0, &err);
    KT_EXPECT(t, p != nullptr && err == 0);
    if (!p)
        return;
    u32 idx = p->index;
    xfrm_pol_put(p);
    KT_EXPECT(t, xfrm_policy_byid(net, 0, 0, XFRM_POLICY_OUT, idx, 0, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -ENOENT);
    p = xfrm_policy_byid(net, 0, 0, XFRM_POLICY_IN, idx, 1, &err);
    KT_EXPECT(t, p != nullptr && err == 0 && p->walk.dead);
    if (p)
        xfrm_pol_put(p);
    KT_EXPECT(t, xfrm_policy_byid(net, 0, 0, XFRM_POLICY_IN, idx, 0, &err) == nullptr);

    // The security module refusing one deletion keeps every policy, and
    // the refusal is recorded.
    ipsec_records records(t);
    const u32 was_enabled = audit_enabled;
    audit_enabled = 1;
    while (records.next())
        ;
    static struct security_operations refuse_ops;
    refuse_ops = default_security_ops;
    refuse_ops.xfrm_policy_delete_security = refuse_delete;
    security_ops = &refuse_ops;
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -EACCES);
    const char *rec = records.next();
    KT_EXPECT(t, rec && strstr(rec, "op=SPD-delete") == rec && strstr(rec, " res=0"));
    KT_EXPECT(t, records.next() == nullptr);
    sel = host_sel(ip4(203, 0, 113, 11), ip4(203, 0, 113, 1));
    p = xfrm_policy_bysel_ctx(net, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
    KT_EXPECT_EQ(t, err, -EACCES);
    KT_EXPECT(t, p != nullptr && !p->walk.dead);
    if (p)
        xfrm_pol_put(p);
    reset_security_ops();
    xfrm_spd_getinfo(net, &si);
    KT_EXPECT_EQ(t, si.incnt + si.outcnt + si.fwdcnt, 5u);

    // Allowed: each policy removed gets its record of success.
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    int removed = 0;
    while ((rec = records.next()) != nullptr)
        if (strstr(rec, "op=SPD-delete") == rec && strstr(rec, " res=1"))
            removed++;
    KT_EXPECT_EQ(t, removed, 5);
    audit_enabled = was_enabled;
    xfrm_spd_getinfo(net, &si);
    KT_EXPECT_EQ(t, si.incnt + si.outcnt + si.fwdcnt, 0u);
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
}

// Growth: more policies than chains double the direction's table in the
// work item, and lookups still find every one.
void policy_tables_grow(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    const int n = 40;
    for (int i = 0; i < n; i++) {
        struct xfrm_policy *p = new_policy(net, host_sel(ip4(10, 7, 0, (unsigned)i), ip4(10, 8, 0, 1)), (u32)i);
        KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
    }
    flush_work(&net->xfrm.policy_hash_work);
    KT_EXPECT(t, net->xfrm.policy_bydst[XFRM_POLICY_IN].hmask >= 31);
    KT_EXPECT(t, net->xfrm.policy_idx_hmask >= 31);
    for (int i = 0; i < n; i++) {
        struct flowi fl = flow4(ip4(10, 7, 0, (unsigned)i), ip4(10, 8, 0, 1));
        struct xfrm_policy *p = __xfrm_policy_lookup(net, &fl, AF_INET, XFRM_POLICY_IN);
        KT_EXPECT(t, !IS_ERR_OR_NULL(p) && p->priority == (u32)i);
        if (!IS_ERR_OR_NULL(p))
            xfrm_pol_put(p);
    }
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
}

// ---- lifetimes, through a key manager that records policy expiries

struct expiry_log {
    struct completion soft, soft_again, hard;
    struct xfrm_policy *watch;
    unsigned long soft_at;
    int soft_count, hard_count;
};
expiry_log *expiries;

int km_notify_policy(struct xfrm_policy *xp, int, const struct km_event *c)
{
    expiry_log *e = expiries;
    if (!e || xp != e->watch || c->event != (u32)XFRM_MSG_POLEXPIRE)
        return 0;
    if (c->data.hard) {
        if (e->hard_count++ == 0)
            complete(&e->hard);
    } else {
        if (e->soft_count++ == 0) {
            e->soft_at = jiffies;
            complete(&e->soft);
        } else if (e->soft_count == 2) {
            complete(&e->soft_again);
        }
    }
    return 0;
}

int km_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return -EINVAL; }

void policy_lifetimes(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    static struct xfrm_mgr km;
    km = {};
    km.id = "pol_ktest";
    km.acquire = km_acquire;
    km.notify_policy = km_notify_policy;
    expiry_log log = {};
    init_completion(&log.soft);
    init_completion(&log.soft_again);
    init_completion(&log.hard);
    expiries = &log;
    xfrm_register_km(&km);

    // Soft after one second: a notice, then the next one 30 seconds on.
    struct xfrm_policy *p = new_policy(net, host_sel(ip4(10, 9, 0, 1), ip4(10, 9, 0, 2)), 1);
    p->lft.soft_add_expires_seconds = 1;
    log.watch = p;
    xfrm_pol_hold(p);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
    wait_for_completion(&log.soft);
    read_lock_bh(&p->lock);
    long ahead = (long)(p->timer.expires - log.soft_at);
    bool pending = timer_pending(&p->timer);
    read_unlock_bh(&p->lock);
    KT_EXPECT(t, pending);
    KT_EXPECT(t, ahead >= 30 * (long)HZ && ahead < 31 * (long)HZ);
    KT_EXPECT(t, !p->walk.dead);
    // That round, brought forward, notifies again and lives on.
    if (!mod_timer(&p->timer, jiffies))
        xfrm_pol_hold(p);
    wait_for_completion(&log.soft_again);
    read_lock_bh(&p->lock);
    pending = timer_pending(&p->timer);
    read_unlock_bh(&p->lock);
    KT_EXPECT(t, pending);
    KT_EXPECT(t, !p->walk.dead);
    KT_EXPECT_EQ(t, log.hard_count, 0);

    // A hard limit deletes the policy and says so.
    write_lock_bh(&p->lock);
    p->lft.hard_add_expires_seconds = 2;
    write_unlock_bh(&p->lock);
    if (!mod_timer(&p->timer, jiffies))
        xfrm_pol_hold(p);
    wait_for_completion(&log.hard);
    KT_EXPECT(t, p->walk.dead);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT], 0u);
    xfrm_pol_put(p);

    xfrm_unregister_km(&km);
    synchronize_rcu();
    expiries = nullptr;
}

// ---- per-socket policies

void socket_policies(struct ktest *t)
{
    struct socket *a = nullptr, *b = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &a), 0);
    KT_EXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &b), 0);
    if (!a || !b) {
        if (a)
            sock_release(a);
        return;
    }
    struct net *net = sock_net(a->sk);
    unsigned int in_before = net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
    unsigned int out_before = net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];

    // Only the main type may be a socket's.
    struct xfrm_policy *subp = new_policy(net, net_sel(0, 0), 0, XFRM_POLICY_TYPE_SUB);
    KT_EXPECT_EQ(t, xfrm_sk_policy_insert(a->sk, XFRM_POLICY_OUT, subp), -EINVAL);
    __atomic_store_n(&subp->walk.dead, 1, __ATOMIC_RELAXED);
    xfrm_pol_put(subp);

    struct xfrm_policy *pin = new_policy(net, net_sel(ip4(10, 11, 0, 0), 16), 0);
    struct xfrm_policy *pout = new_policy(net, net_sel(ip4(10, 12, 0, 0), 16), 0);
    KT_EXPECT_EQ(t, xfrm_sk_policy_insert(a->sk, XFRM_POLICY_IN, pin), 0);
    KT_EXPECT_EQ(t, xfrm_sk_policy_insert(a->sk, XFRM_POLICY_OUT, pout), 0);
    xfrm_pol_put(pin); // the table holds them now
    xfrm_pol_put(pout);
    KT_EXPECT_EQ(t, xfrm_policy_id2dir(pin->index), XFRM_POLICY_IN + XFRM_POLICY_MAX);
    KT_EXPECT_EQ(t, xfrm_policy_id2dir(pout->index), XFRM_POLICY_OUT + XFRM_POLICY_MAX);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX], out_before + 1);

    // Lookup by the socket's selector and mark.
    struct flowi in_net = flow4(ip4(10, 12, 3, 4), ip4(10, 1, 1, 1));
    struct flowi off_net = flow4(ip4(10, 13, 3, 4), ip4(10, 1, 1, 1));
    struct xfrm_policy *got = xfrm_sk_policy_lookup(a->sk, XFRM_POLICY_OUT, &in_net);
    KT_EXPECT(t, got == pout);
    if (!IS_ERR_OR_NULL(got))
        xfrm_pol_put(got);
    KT_EXPECT(t, xfrm_sk_policy_lookup(a->sk, XFRM_POLICY_OUT, &off_net) == nullptr);
    pout->mark.v = 1;
    pout->mark.m = 1;
    KT_EXPECT(t, xfrm_sk_policy_lookup(a->sk, XFRM_POLICY_OUT, &in_net) == nullptr);
    a->sk->sk_mark = 3;
    got = xfrm_sk_policy_lookup(a->sk, XFRM_POLICY_OUT, &in_net);
    KT_EXPECT(t, got == pout);
    if (!IS_ERR_OR_NULL(got))
        xfrm_pol_put(got);

    // A clone starts with its parent's slots and gets copies of its own.
    b->sk->sk_policy[0] = a->sk->sk_policy[0];
    b->sk->sk_policy[1] = a->sk->sk_policy[1];
    KT_EXPECT_EQ(t, xfrm_sk_clone_policy(b->sk), 0);
    KT_EXPECT(t, b->sk->sk_policy[1] && b->sk->sk_policy[1] != pout);
    if (b->sk->sk_policy[1]) {
        KT_EXPECT_EQ(t, b->sk->sk_policy[1]->index, pout->index);
        KT_EXPECT_EQ(t, b->sk->sk_policy[1]->mark.v, 1u);
    }
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX], out_before + 2);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX], in_before + 2);

    // Replacing a slot kills the old policy; closing deletes the rest.
    xfrm_pol_hold(pin);
    struct xfrm_policy *pin2 = new_policy(net, net_sel(0, 0), 0);
    KT_EXPECT_EQ(t, xfrm_sk_policy_insert(a->sk, XFRM_POLICY_IN, pin2), 0);
    xfrm_pol_put(pin2);
    KT_EXPECT(t, pin->walk.dead);
    xfrm_pol_put(pin);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX], in_before + 2);
    sock_release(a);
    sock_release(b);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX], in_before);
    KT_EXPECT_EQ(t, net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX], out_before);

    // Option lengths are checked before any key manager is asked.
    KT_EXPECT_EQ(t, xfrm_user_policy(nullptr, IP_XFRM_POLICY, nullptr, 0), -EMSGSIZE);
    KT_EXPECT_EQ(t, xfrm_user_policy(nullptr, IP_XFRM_POLICY, nullptr, 4097), -EMSGSIZE);
    KT_EXPECT_EQ(t, xfrm_user_policy(nullptr, IP_XFRM_POLICY, nullptr, -1), -EMSGSIZE);
}

// ---- migration

struct xfrm_migrate mig(__be32 od, __be32 os, __be32 nd, __be32 ns)
{
    struct xfrm_migrate m;
    memset(&m, 0, sizeof(m));
    m.old_daddr.a4 = od;
    m.old_saddr.a4 = os;
    m.new_daddr.a4 = nd;
    m.new_saddr.a4 = ns;
    m.proto = IPPROTO_ESP;
    m.mode = XFRM_MODE_TUNNEL;
    m.old_family = m.new_family = AF_INET;
    return m;
}

void policy_migration(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    const __be32 A = ip4(10, 20, 0, 1), B = ip4(10, 20, 0, 2), C = ip4(10, 30, 0, 1), D = ip4(10, 30, 0, 2);
    struct xfrm_selector sel = net_sel(ip4(10, 40, 0, 0), 16);

    struct xfrm_policy *p = new_policy(net, sel, 1);
    p->xfrm_nr = 1;
    p->xfrm_vec[0].id.proto = IPPROTO_ESP;
    p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
    p->xfrm_vec[0].id.daddr.a4 = A;
    p->xfrm_vec[0].saddr.a4 = B;
    p->xfrm_vec[0].encap_family = AF_INET;
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);

    struct xfrm_migrate m[7];
    for (auto &x : m)
        x = mig(A, B, C, D);
    struct row {
        const char *what;
        int n;
        void (*edit)(struct xfrm_migrate *m);
        int err;
    };
    const row rows[] = {
        {"none", 0, nullptr, -EINVAL},
        {"seven", 7, nullptr, -EINVAL},
        {"unchanged", 1, [](struct xfrm_migrate *m) { m[0].new_daddr = m[0].old_daddr; m[0].new_saddr = m[0].old_saddr; }, -EINVAL},
        {"zero new address", 1, [](struct xfrm_migrate *m) { m[0].new_saddr.a4 = 0; }, -EINVAL},
        {"two alike", 2, nullptr, -EINVAL},
        {"no such policy", 1, [](struct xfrm_migrate *) {}, -ENOENT},
    };
    for (const row &r : rows) {
        struct xfrm_migrate mm[7];
        memcpy(mm, m, sizeof(mm));
        if (r.edit)
            r.edit(mm);
        struct xfrm_selector s = sel;
        if (r.err == -ENOENT)
            s.prefixlen_d = 17;
        int err = xfrm_migrate(&s, XFRM_POLICY_OUT, 0, mm, r.n, nullptr, net);
        if (err != r.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.what, err, r.err);
    }

    // A template whose end-points match takes the new ones.
    int genid = atomic_read(&p->genid);
    KT_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, m, 1, nullptr, net), 0);
    KT_EXPECT(t, p->xfrm_vec[0].id.daddr.a4 == C && p->xfrm_vec[0].saddr.a4 == D);
    KT_EXPECT(t, atomic_read(&p->genid) != genid);
    // Nothing left to match: -ENODATA.
    KT_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, m, 1, nullptr, net), -ENODATA);
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
}

// ---- the input check over security paths

int rejects;
int count_reject(struct xfrm_state *, struct sk_buff *, const struct flowi *)
{
    rejects++;
    return 0;
}
const struct xfrm_type reject_type = {.description = "pol_ktest", .owner = nullptr, .proto = IPPROTO_ESP,
                                      .flags = 0, .init_state = nullptr, .destructor = nullptr,
                                      .input = nullptr, .output = nullptr, .reject = count_reject,
                                      .hdr_offset = nullptr, .get_mtu = nullptr};

struct xfrm_state *test_state(struct net *net, u8 proto, u8 mode, u32 reqid, __be32 saddr)
{
    struct xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    x->id.proto = proto;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->props.family = AF_INET;
    x->props.saddr.a4 = saddr;
    x->type = &reject_type;
    return x;
}

void drop_state(struct xfrm_state *x)
{
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
}

struct sk_buff *udp4_packet(struct net *net, __be32 s, __be32 d, u16 sport, u16 dport)
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr) + 8));
    memset(iph, 0, sizeof(struct iphdr) + 8);
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = IPPROTO_UDP;
    iph->ttl = 64;
    iph->tot_len = cpu_to_be16(sizeof(struct iphdr) + 8);
    iph->saddr = s;
    iph->daddr = d;
    auto *ports = reinterpret_cast<__be16 *>(iph + 1);
    ports[0] = cpu_to_be16(sport);
    ports[1] = cpu_to_be16(dport);
    skb->dev = net->loopback_dev;
    return skb;
}

struct xfrm_tmpl tmpl(u8 proto, u8 mode, u8 optional, u32 reqid = 0)
{
    struct xfrm_tmpl t;
    memset(&t, 0, sizeof(t));
    t.id.proto = proto;
    t.mode = mode;
    t.optional = optional;
    t.reqid = reqid;
    t.encap_family = AF_INET;
    t.allalgs = 1;
    return t;
}

void input_check(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    const __be32 peer = ip4(10, 50, 0, 2), me = ip4(10, 50, 0, 1), gw = ip4(10, 60, 0, 9);

    struct xfrm_state *esp_tr = test_state(net, IPPROTO_ESP, XFRM_MODE_TRANSPORT, 1, 0);
    struct xfrm_state *esp_tun = test_state(net, IPPROTO_ESP, XFRM_MODE_TUNNEL, 2, gw);
    struct xfrm_state *ah_tr = test_state(net, IPPROTO_AH, XFRM_MODE_TRANSPORT, 3, 0);
    KT_EXPECT(t, esp_tr && esp_tun && ah_tr);
    if (!esp_tr || !esp_tun || !ah_tr)
        return;

    // The inbound policy for the peer: ESP tunnel from gw, and an
    // optional AH in transport mode.
    struct xfrm_policy *pol = new_policy(net, host_sel(me, peer), 1);
    pol->xfrm_nr = 2;
    pol->xfrm_vec[0] = tmpl(IPPROTO_ESP, XFRM_MODE_TUNNEL, 0, 2); // outermost last: index 0 is inner
    pol->xfrm_vec[0].saddr.a4 = gw;
    pol->xfrm_vec[1] = tmpl(IPPROTO_AH, XFRM_MODE_TRANSPORT, 1);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, pol, 0), 0);

    struct row {
        const char *what;
        __be32 from;
        struct xfrm_state *path[3]; // outermost first
        int accept;
        int rejects;
    };
    const row rows[] = {
        // No policy covers the flow: accepted unless a tunnel brought it.
        {"no policy, plain", ip4(10, 70, 0, 1), {}, 1, 0},
        {"no policy, transport only", ip4(10, 70, 0, 1), {esp_tr}, 1, 0},
        {"no policy, via a tunnel", ip4(10, 70, 0, 1), {esp_tun}, 0, 1},
        // The policy: the tunnel is mandatory, the optional AH may be absent.
        {"policy, nothing applied", peer, {}, 0, 0},
        {"policy, tunnel", peer, {esp_tun}, 1, 0},
        {"policy, AH then tunnel", peer, {ah_tr, esp_tun}, 1, 0},
        {"policy, transport ESP passed over", peer, {esp_tr, esp_tun}, 1, 0},
        // A tunnel entry the templates do not cover is left over: reject.
        {"policy, tunnel twice", peer, {esp_tun, esp_tun}, 0, 1},
    };
    for (const row &r : rows) {
        struct sk_buff *skb = udp4_packet(net, r.from, me, 4000, 5000);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        int n = 0;
        while (n < 3 && r.path[n])
            n++;
        if (n) {
            skb->sp = secpath_dup(nullptr);
            for (int i = 0; i < n; i++) {
                xfrm_state_hold(r.path[i]);
                skb->sp->xvec[skb->sp->len++] = r.path[i];
            }
        }
        rejects = 0;
        int got = xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb);
        if (got != r.accept || rejects != r.rejects)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d with %d rejects, not %d with %d", r.what, got, rejects,
                       r.accept, r.rejects);
        kfree_skb(skb);
    }

    // Two templates in a sub policy and five in the main one: seven in
    // all, refused without asking any state's type.
    struct xfrm_policy *sub = new_policy(net, host_sel(me, peer), 0, XFRM_POLICY_TYPE_SUB);
    sub->xfrm_nr = 2;
    sub->xfrm_vec[0] = sub->xfrm_vec[1] = tmpl(IPPROTO_ESP, XFRM_MODE_TRANSPORT, 1);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_IN, sub, 0), 0);
    write_lock_bh(&pol->lock);
    pol->xfrm_nr = 5;
    for (int i = 2; i < 5; i++)
        pol->xfrm_vec[i] = tmpl(IPPROTO_AH, XFRM_MODE_TRANSPORT, 1);
    write_unlock_bh(&pol->lock);
    struct sk_buff *skb = udp4_packet(net, peer, me, 4000, 5000);
    if (skb) {
        skb->sp = secpath_dup(nullptr);
        xfrm_state_hold(esp_tun);
        skb->sp->xvec[skb->sp->len++] = esp_tun;
        rejects = 0;
        KT_EXPECT_EQ(t, xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
        KT_EXPECT_EQ(t, rejects, 0);
        kfree_skb(skb);
    }

    // A forwarded packet is checked against the forward direction; a reply
    // checked reversed swaps the flow's ends.
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false), 0);
    struct xfrm_policy *fwd = new_policy(net, host_sel(me, peer), 1);
    fwd->action = XFRM_POLICY_BLOCK;
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_FWD, fwd, 0), 0);
    skb = udp4_packet(net, peer, me, 4000, 5000);
    if (skb) {
        KT_EXPECT_EQ(t, xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb), 0);
        kfree_skb(skb);
    }
    skb = udp4_packet(net, me, peer, 5000, 4000); // the reply, as sent
    if (skb) {
        KT_EXPECT_EQ(t, xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb), 1);
        KT_EXPECT_EQ(t, xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_FWD, skb), 0);
        kfree_skb(skb);
    }

    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    drop_state(esp_tr);
    drop_state(esp_tun);
    drop_state(ah_tr);
}

// ---- output lookups without states

// Loopback routes are never transformed by default (disable_xfrm): the
// namespace's loopback is opened with that lifted, routes made before
// made stale.
void lo_up_transformable(struct net *net)
{
    rtnl_lock();
    dev_open(net->loopback_dev);
    struct in_device *idev = __in_dev_get_rtnl(net->loopback_dev);
    if (idev)
        IN_DEV_CONF_SET(idev, NOXFRM, 0);
    rt_genid_bump_ipv4(net);
    rtnl_unlock();
}

// A plain route to 127.0.0.1 over the namespace's loopback.
struct dst_entry *lo_route(struct net *net, struct flowi *fl)
{
    struct rtable *rt = __ip_route_output_key(net, &fl->u.ip4);
    return IS_ERR(rt) ? nullptr : &rt->dst;
}

struct xfrm_policy *out_policy(struct net *net, u8 action, int ntmpl)
{
    struct xfrm_policy *p = new_policy(net, host_sel(ip4(127, 0, 0, 1), ip4(127, 0, 0, 1)), 1);
    if (!p)
        return nullptr;
    p->action = action;
    p->xfrm_nr = (u8)ntmpl;
    for (int i = 0; i < ntmpl; i++)
        p->xfrm_vec[i] = tmpl(IPPROTO_ESP, XFRM_MODE_TRANSPORT, 0, (u32)(100 + i));
    return p;
}

void output_lookups(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    lo_up_transformable(net);

    struct flowi fl = flow4(ip4(127, 0, 0, 1), ip4(127, 0, 0, 1));
    fl.u.ip4.flowi4_oif = 0;
    struct dst_entry *orig = lo_route(net, &fl);
    KT_EXPECT(t, orig != nullptr);
    if (!orig)
        return;
    dst_release(orig);

    // No policy: the route itself; an ICMP error lookup needs a policy.
    struct dst_entry *d = xfrm_lookup(net, lo_route(net, &fl), &fl, nullptr, 0);
    KT_EXPECT(t, !IS_ERR(d) && d->xfrm == nullptr && !(d->flags & DST_XFRM_QUEUE));
    if (!IS_ERR(d))
        dst_release(d);
    KT_EXPECT(t, PTR_ERR(xfrm_lookup(net, lo_route(net, &fl), &fl, nullptr, XFRM_LOOKUP_ICMP)) == -ENOENT);

    struct row {
        const char *what;
        u8 action;
        int ntmpl;
        int larval_drop;
        int flags;
        bool via_route; // xfrm_lookup_route rather than xfrm_lookup
        long err;       // 0: a route comes back
        int kind;       // 0 plain, 1 blackhole, 2 queueing
    };
    const row rows[] = {
        {"blocked", XFRM_POLICY_BLOCK, 0, 1, 0, false, -EPERM, 0},
        {"blocked by route", XFRM_POLICY_BLOCK, 1, 1, 0, true, -EPERM, 0},
        {"allowed, untransformed", XFRM_POLICY_ALLOW, 0, 1, 0, false, 0, 0},
        {"allowed, ICMP without the flag", XFRM_POLICY_ALLOW, 0, 1, XFRM_LOOKUP_ICMP, false, -ENOENT, 0},
        {"states missing, larval drop", XFRM_POLICY_ALLOW, 1, 1, 0, false, -EREMOTE, 0},
        {"states missing, larval drop, route", XFRM_POLICY_ALLOW, 1, 1, 0, true, 0, 1},
        {"states missing, held", XFRM_POLICY_ALLOW, 1, 0, 0, true, 0, 2},
        {"states missing, no queueing", XFRM_POLICY_ALLOW, 1, 0, 0, false, -EAGAIN, 0},
        {"six templates", XFRM_POLICY_ALLOW, 6, 1, 0, true, -ENOBUFS, 0},
        {"five templates", XFRM_POLICY_ALLOW, 5, 1, 0, true, 0, 1},
    };
    for (const row &r : rows) {
        struct xfrm_policy *p = out_policy(net, r.action, r.ntmpl);
        KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
        net->xfrm.sysctl_larval_drop = r.larval_drop;
        orig = lo_route(net, &fl);
        d = r.via_route ? xfrm_lookup_route(net, orig, &fl, nullptr, r.flags)
                        : xfrm_lookup(net, orig, &fl, nullptr, r.flags);
        long err = IS_ERR(d) ? PTR_ERR(d) : 0;
        if (err == -EREMOTE)
            dst_release(orig); // the one case that leaves the route to the caller
        int kind = -1;
        if (!err) {
            if (d == orig)
                kind = 0;
            else if (d->flags & DST_XFRM_QUEUE)
                kind = 2;
            else if (d->output == dst_discard_sk && !d->xfrm)
                kind = 1;
            dst_release(d);
        }
        if (err != r.err || (!err && kind != r.kind))
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld (kind %d), not %ld (kind %d)", r.what, err, kind, r.err,
                       r.kind);
        KT_EXPECT_EQ(t, xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    }
    net->xfrm.sysctl_larval_drop = 1;
}

// The hold queue of a queueing bundle: 101 packets wait, the next is
// refused, and deleting the policy frees them.
void hold_queue(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    lo_up_transformable(net);
    net->xfrm.sysctl_larval_drop = 0;

    struct flowi fl = flow4(ip4(127, 0, 0, 1), ip4(127, 0, 0, 1));
    struct xfrm_policy *p = out_policy(net, XFRM_POLICY_ALLOW, 1);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
    xfrm_pol_hold(p);
    struct dst_entry *orig = lo_route(net, &fl);
    struct dst_entry *q = orig ? xfrm_lookup_route(net, orig, &fl, nullptr, 0) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(q) && (q->flags & DST_XFRM_QUEUE));
    if (IS_ERR_OR_NULL(q) || !(q->flags & DST_XFRM_QUEUE)) {
        xfrm_pol_put(p);
        return;
    }
    int refused = 0, held = 0;
    for (int i = 0; i < 102; i++) {
        struct sk_buff *skb = udp4_packet(net, ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), 1, 2);
        if (!skb)
            break;
        skb_dst_set(skb, dst_clone(q));
        int err = dst_output(skb);
        if (err == -EAGAIN)
            refused++;
        else if (err == 0)
            held++;
    }
    KT_EXPECT_EQ(t, held, 101);
    KT_EXPECT_EQ(t, refused, 1);
    KT_EXPECT(t, skb_queue_len(&p->polq.hold_queue) <= 101u);
    dst_release(q);
    KT_EXPECT_EQ(t, xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 0u);
    KT_EXPECT(t, !timer_pending(&p->polq.hold_timer));
    xfrm_pol_put(p);
    net->xfrm.sysctl_larval_drop = 1;
}

// The hold timer's rounds while the states stay missing: each retry
// doubles the wait, and once the wait has reached a minute the held
// packets are dropped.  The rounds are run by hand with the wait each row
// names, so no case waits a minute.
void hold_queue_retries_then_purges(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    lo_up_transformable(net);
    net->xfrm.sysctl_larval_drop = 0;

    // The timer looks the held packets' flow up again: the queueing bundle
    // is made for that very flow.
    struct flowi fl;
    struct sk_buff *first = udp4_packet(net, ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), 1, 2);
    KT_EXPECT(t, first != nullptr);
    if (!first)
        return;
    xfrm_decode_session(first, &fl, AF_INET);
    kfree_skb(first);
    struct xfrm_policy *p = out_policy(net, XFRM_POLICY_ALLOW, 1);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
    xfrm_pol_hold(p);
    struct dst_entry *orig = lo_route(net, &fl);
    struct dst_entry *q = orig ? xfrm_lookup_route(net, orig, &fl, nullptr, 0) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(q) && (q->flags & DST_XFRM_QUEUE));
    if (IS_ERR_OR_NULL(q) || !(q->flags & DST_XFRM_QUEUE)) {
        xfrm_pol_put(p);
        return;
    }
    for (int i = 0; i < 3; i++) {
        struct sk_buff *skb = udp4_packet(net, ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), 1, 2);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        skb_dst_set(skb, dst_clone(q));
        KT_EXPECT_EQ(t, dst_output(skb), 0);
    }
    struct row {
        unsigned long wait;
        bool purged;
    };
    const row rows[] = {{25, false}, {XFRM_QUEUE_TMO_MAX / 2, false}, {XFRM_QUEUE_TMO_MAX, true}};
    for (const row &r : rows) {
        // A pending timer's policy reference goes to the round run here.
        if (!del_timer_sync(&p->polq.hold_timer))
            xfrm_pol_hold(p);
        p->polq.timeout = r.wait;
        local_bh_disable();
        xfrm_policy_queue_process(reinterpret_cast<unsigned long>(p));
        local_bh_enable();
        if (r.purged) {
            KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 0u);
            KT_EXPECT_EQ(t, p->polq.timeout, 0ul);
            KT_EXPECT(t, !timer_pending(&p->polq.hold_timer));
        } else {
            KT_EXPECT_EQ(t, skb_queue_len(&p->polq.hold_queue), 3u);
            KT_EXPECT_EQ(t, p->polq.timeout, 2 * r.wait);
            KT_EXPECT(t, timer_pending(&p->polq.hold_timer));
        }
    }
    dst_release(q);
    KT_EXPECT_EQ(t, xfrm_policy_delete(p, XFRM_POLICY_OUT), 0);
    xfrm_pol_put(p);
    net->xfrm.sysctl_larval_drop = 1;
}

// ---- bundles over real states (the test transform types and modes)

extern "C" {
int xfrm_test_type_init(void);
void xfrm_test_type_exit(void);
int xfrm_test_mode_init(void);
void xfrm_test_mode_exit(void);
}

// The test transform types and modes for one case, registered by it
// unless a suite before left them so.
struct test_transforms {
    int type_err = xfrm_test_type_init();
    int mode_err = xfrm_test_mode_init();
    ~test_transforms()
    {
        if (!mode_err)
            xfrm_test_mode_exit();
        if (!type_err)
            xfrm_test_type_exit();
    }
};

struct xfrm_state *added_state(struct net *net, u32 reqid, u32 spi)
{
    struct xfrm_state *x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    x->id.daddr.a4 = ip4(127, 0, 0, 1);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.saddr.a4 = ip4(127, 0, 0, 1);
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.reqid = reqid;
    x->sel.family = AF_INET;
    if (xfrm_init_state(x) || xfrm_state_add(x)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

// Migration moves a tunnel's state to the new end-points: a copy under the
// same SPI, protocol, mode and reqid at the new addresses, the old one
// deleted, the policy's template following.
void state_migration(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    test_transforms keep;

    const __be32 A = ip4(10, 20, 0, 1), B = ip4(10, 20, 0, 2), C = ip4(10, 30, 0, 1), D = ip4(10, 30, 0, 2);
    const u32 reqid = 7;
    const __be32 spi = cpu_to_be32(0x2000);
    struct xfrm_selector sel = net_sel(ip4(10, 40, 0, 0), 16);
    struct xfrm_policy *p = new_policy(net, sel, 1);
    p->xfrm_nr = 1;
    p->xfrm_vec[0].id.proto = IPPROTO_ESP;
    p->xfrm_vec[0].mode = XFRM_MODE_TUNNEL;
    p->xfrm_vec[0].id.daddr.a4 = A;
    p->xfrm_vec[0].saddr.a4 = B;
    p->xfrm_vec[0].reqid = reqid;
    p->xfrm_vec[0].encap_family = AF_INET;
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);

    struct xfrm_state *x = xfrm_state_alloc(net);
    KT_EXPECT(t, x != nullptr);
    if (!x)
        return;
    x->id.daddr.a4 = A;
    x->id.spi = spi;
    x->id.proto = IPPROTO_ESP;
    x->props.saddr.a4 = B;
    x->props.family = AF_INET;
    x->props.mode = XFRM_MODE_TUNNEL;
    x->props.reqid = reqid;
    x->sel = sel;
    const bool added = !xfrm_init_state(x) && !xfrm_state_add(x);
    KT_EXPECT(t, added);
    if (!added) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return;
    }
    xfrm_state_hold(x);

    struct xfrm_migrate m = mig(A, B, C, D);
    m.reqid = reqid;
    KT_EXPECT_EQ(t, xfrm_migrate(&sel, XFRM_POLICY_OUT, 0, &m, 1, nullptr, net), 0);
    xfrm_address_t old_dst{}, new_dst{};
    old_dst.a4 = A;
    new_dst.a4 = C;
    struct xfrm_state *moved = xfrm_state_lookup(net, 0, &new_dst, spi, IPPROTO_ESP, AF_INET);
    KT_EXPECT(t, moved != nullptr && moved != x);
    if (moved) {
        KT_EXPECT(t, moved->props.saddr.a4 == D);
        KT_EXPECT_EQ(t, moved->props.reqid, reqid);
        KT_EXPECT_EQ(t, moved->props.mode, XFRM_MODE_TUNNEL);
        KT_EXPECT_EQ(t, moved->km.state, XFRM_STATE_VALID);
        KT_EXPECT(t, moved->type == x->type);
        xfrm_state_put(moved);
    }
    KT_EXPECT_EQ(t, x->km.state, XFRM_STATE_DEAD);
    KT_EXPECT(t, xfrm_state_lookup(net, 0, &old_dst, spi, IPPROTO_ESP, AF_INET) == nullptr);
    KT_EXPECT(t, p->xfrm_vec[0].id.daddr.a4 == C && p->xfrm_vec[0].saddr.a4 == D);
    xfrm_state_put(x);
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    xfrm_state_flush(net, 0, false);
}

void bundles(struct ktest *t)
{
    test_net tn(t);
    struct net *net = tn.net;
    if (!net)
        return;
    lo_up_transformable(net);
    struct flowi fl = flow4(ip4(127, 0, 0, 1), ip4(127, 0, 0, 1));
    test_transforms keep;

    struct xfrm_state *x = added_state(net, 100, 0x1000);
    KT_EXPECT(t, x != nullptr);
    if (!x)
        return;
    struct xfrm_policy *p = out_policy(net, XFRM_POLICY_ALLOW, 1);
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);

    // A bundle of one entry applying the state, ending in the plain route.
    struct dst_entry *orig = lo_route(net, &fl);
    struct dst_entry *b1 = orig ? xfrm_lookup(net, orig, &fl, nullptr, 0) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(b1));
    if (IS_ERR_OR_NULL(b1))
        return;
    KT_EXPECT(t, b1->xfrm == x);
    KT_EXPECT(t, b1->child && !b1->child->xfrm && b1->path == b1->child);
    KT_EXPECT(t, b1->ops->check(b1, 0) == b1);
    KT_EXPECT_EQ(t, reinterpret_cast<struct xfrm_dst *>(b1)->num_xfrms, 1);
    KT_EXPECT(t, p->curlft.use_time != 0);

    // The flow cache serves the same bundle again.
    struct dst_entry *b2 = xfrm_lookup(net, lo_route(net, &fl), &fl, nullptr, 0);
    KT_EXPECT(t, b2 == b1);
    if (!IS_ERR_OR_NULL(b2))
        dst_release(b2);

    // Deleting the state makes the bundle fail its check, and a new state
    // gives the next lookup a new bundle.
    xfrm_state_delete(x);
    KT_EXPECT(t, b1->ops->check(b1, 0) == nullptr);
    struct xfrm_state *y = added_state(net, 100, 0x2000);
    KT_EXPECT(t, y != nullptr);
    b2 = xfrm_lookup(net, lo_route(net, &fl), &fl, nullptr, 0);
    KT_EXPECT(t, !IS_ERR_OR_NULL(b2) && b2 != b1 && b2->xfrm == y);
    dst_release(b1);
    b1 = b2;

    // A policy replaced under a bundle makes that one fail too.
    if (!IS_ERR_OR_NULL(b1)) {
        struct xfrm_policy *p2 = out_policy(net, XFRM_POLICY_ALLOW, 1);
        KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, p2, 0), 0); // replaces p
        KT_EXPECT(t, b1->ops->check(b1, 0) == nullptr);
        b2 = xfrm_lookup(net, lo_route(net, &fl), &fl, nullptr, 0);
        KT_EXPECT(t, !IS_ERR_OR_NULL(b2) && b2 != b1 && b2->xfrm == y);
        if (!IS_ERR_OR_NULL(b2))
            dst_release(b2);
        dst_release(b1);
    }

    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);

    // A packet held while its state is missing leaves once the state is
    // there: the hold timer finds the real bundle and sends it through it.
    net->xfrm.sysctl_larval_drop = 0;
    struct xfrm_policy *hp = out_policy(net, XFRM_POLICY_ALLOW, 1);
    hp->xfrm_vec[0].reqid = 200;
    KT_EXPECT_EQ(t, xfrm_policy_insert(XFRM_POLICY_OUT, hp, 0), 0);
    orig = lo_route(net, &fl);
    struct dst_entry *q = orig ? xfrm_lookup_route(net, orig, &fl, nullptr, 0) : nullptr;
    KT_EXPECT(t, !IS_ERR_OR_NULL(q) && (q->flags & DST_XFRM_QUEUE));
    if (!IS_ERR_OR_NULL(q) && (q->flags & DST_XFRM_QUEUE)) {
        struct sk_buff *skb = udp4_packet(net, ip4(127, 0, 0, 1), ip4(127, 0, 0, 1), 1, 2);
        if (skb) {
            skb_dst_set(skb, dst_clone(q));
            KT_EXPECT_EQ(t, dst_output(skb), 0);
        }
        KT_EXPECT_EQ(t, skb_queue_len(&hp->polq.hold_queue), 1u);
        struct xfrm_state *z = added_state(net, 200, 0x3000);
        KT_EXPECT(t, z != nullptr);
        // The hold timer retries on its own; wait for it to let go.
        while (z && (skb_queue_len(&hp->polq.hold_queue) || timer_pending(&hp->polq.hold_timer)))
            schedule_timeout_uninterruptible(1);
        if (z) {
            KT_EXPECT_EQ(t, hp->polq.timeout, 0ul);
            // Out through the state (and back in over lo through it too).
            KT_EXPECT(t, z->curlft.packets >= 1);
            xfrm_state_delete(z);
            xfrm_state_put(z);
        }
    }
    if (!IS_ERR_OR_NULL(q))
        dst_release(q);
    KT_EXPECT_EQ(t, xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false), 0);
    net->xfrm.sysctl_larval_drop = 1;
    if (y) {
        xfrm_state_delete(y);
        xfrm_state_put(y);
    }
    xfrm_state_put(x);
    xfrm_garbage_collect(net);
    flush_work(&net->xfrm.flow_cache_gc_work);
    flush_work(&net->xfrm.state_gc_work);
}

} // namespace

KTEST_SUITE(xfrm_pol, KTEST_CASE(flow_cache_answers), KTEST_CASE(flow_cache_flush_every_cpu),
            KTEST_CASE(policy_insert_order_and_replace), KTEST_CASE(policy_delete_walk_flush),
            KTEST_CASE(policy_tables_grow), KTEST_CASE(policy_lifetimes), KTEST_CASE(socket_policies),
            KTEST_CASE(policy_migration), KTEST_CASE(input_check), KTEST_CASE(output_lookups),
            KTEST_CASE(hold_queue), KTEST_CASE(hold_queue_retries_then_purges), KTEST_CASE(bundles),
            KTEST_CASE(state_migration));
