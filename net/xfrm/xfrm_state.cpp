// The IPsec state database of each namespace: three hash tables (by
// destination, source and SPI) over one list of all states, larval states
// made for output lookups, lifetimes and their timer, SPI allocation,
// flushing, resumable walks, migration copies and the key-manager list.
//
// Lock order: a state's `lock`, then the namespace's `xfrm_state_lock`
// (bottom halves off).  Nothing here sleeps under either; the resize and
// the garbage work run from the work queue.  States are never freed here
// directly: the last put queues them for the garbage work, which stops
// their timers first.
#include <climits>
#include <initializer_list>

#include <tovix/audit.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/gfp.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/random.h>
#include <tovix/rculist.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/workqueue.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>

#include "xfrm_state_hash.h"

namespace {

constexpr unsigned int STATE_CHAINS_START = 8;
constexpr unsigned short FAM_INET = 2;
constexpr unsigned short FAM_INET6 = 10;

DEFINE_SPINLOCK(xfrm_state_gc_lock);
DEFINE_MUTEX(hash_resize_mutex);
DEFINE_SPINLOCK(xfrm_km_lock);
LIST_HEAD(xfrm_km_list);
atomic_t acqseq = {0};

inline bool spi_proto(u8 proto) { return proto == 50 || proto == 51 || proto == 108 || proto == 255; }

inline bool addr_equal(const xfrm_address_t *a, const xfrm_address_t *b, unsigned short family)
{
    if (family == FAM_INET6)
        return !memcmp(a->a6, b->a6, sizeof(a->a6));
    return a->a4 == b->a4;
}

inline bool addr_any(const xfrm_address_t *a, unsigned short family)
{
    if (family == FAM_INET6)
        return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
    return a->a4 == 0;
}

// Whether the first `bits` bits of two addresses agree.
bool addr_prefix_equal(const xfrm_address_t *a, const xfrm_address_t *b, unsigned int bits, unsigned short family)
{
    unsigned int words = family == FAM_INET6 ? 4 : 1;
    for (unsigned int w = 0; w < words && bits; w++) {
        unsigned int n = bits > 32 ? 32 : bits;
        u32 mask = n == 32 ? ~0u : ~(~0u >> n);
        if ((ntohl(a->a6[w]) ^ ntohl(b->a6[w])) & mask)
            return false;
        bits -= n;
    }
    return true;
}

inline unsigned int dst_hash(struct net *net, const xfrm_address_t *d, const xfrm_address_t *s, u32 reqid,
                             unsigned short family)
{
    return xfrm_hash::dst(d, s, reqid, family, net->xfrm.state_hmask);
}
inline unsigned int src_hash(struct net *net, const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
    return xfrm_hash::src(d, s, family, net->xfrm.state_hmask);
}
inline unsigned int spi_hash(struct net *net, const xfrm_address_t *d, __be32 spi, u8 proto, unsigned short family)
{
    return xfrm_hash::spi(d, spi, proto, family, net->xfrm.state_hmask);
}

inline u32 now_seconds() { return (u32)get_seconds(); }

struct hlist_head *alloc_chains(unsigned int n)
{
    auto *h = (struct hlist_head *)kzalloc(n * sizeof(struct hlist_head), GFP_KERNEL_CTX);
    return h;
}

inline struct xfrm_state *from_bydst(struct hlist_node *n) { return container_of(n, struct xfrm_state, bydst); }

// ---- growth

void hash_transfer(struct xfrm_state *x, struct hlist_head *ndst, struct hlist_head *nsrc, struct hlist_head *nspi,
                   unsigned int nmask)
{
    hlist_del(&x->bydst);
    hlist_add_head(&x->bydst, ndst + xfrm_hash::dst(&x->id.daddr, &x->props.saddr, x->props.reqid,
                                                    x->props.family, nmask));
    hlist_del(&x->bysrc);
    hlist_add_head(&x->bysrc, nsrc + xfrm_hash::src(&x->id.daddr, &x->props.saddr, x->props.family, nmask));
    if (x->id.spi) {
        hlist_del(&x->byspi);
        hlist_add_head(&x->byspi,
                       nspi + xfrm_hash::spi(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, nmask));
    }
}

void xfrm_hash_resize(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.state_hash_work);
    mutex_lock(&hash_resize_mutex);
    unsigned int nchains = (net->xfrm.state_hmask + 1) * 2;
    struct hlist_head *ndst = alloc_chains(nchains);
    struct hlist_head *nsrc = ndst ? alloc_chains(nchains) : nullptr;
    struct hlist_head *nspi = nsrc ? alloc_chains(nchains) : nullptr;
    if (!nspi) {
        kfree(ndst);
        kfree(nsrc);
        mutex_unlock(&hash_resize_mutex);
        return;
    }
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    unsigned int nmask = nchains - 1;
    for (int i = (int)net->xfrm.state_hmask; i >= 0; i--) {
        struct hlist_node *n, *tmp;
        hlist_for_each_safe(n, tmp, net->xfrm.state_bydst + i)
            hash_transfer(from_bydst(n), ndst, nsrc, nspi, nmask);
    }
    struct hlist_head *odst = net->xfrm.state_bydst, *osrc = net->xfrm.state_bysrc, *ospi = net->xfrm.state_byspi;
    net->xfrm.state_bydst = ndst;
    net->xfrm.state_bysrc = nsrc;
    net->xfrm.state_byspi = nspi;
    net->xfrm.state_hmask = nmask;
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    kfree(odst);
    kfree(osrc);
    kfree(ospi);
    mutex_unlock(&hash_resize_mutex);
}

void hash_grow_check(struct net *net, bool have_collision)
{
    if (have_collision && net->xfrm.state_hmask + 1 < XFRM_STATE_HASHMAX &&
        net->xfrm.state_num > net->xfrm.state_hmask)
        schedule_work(&net->xfrm.state_hash_work);
}

// ---- garbage

void free_state(struct xfrm_state *x)
{
    hrtimer_cancel(&x->mtimer.timer);
    tasklet_kill(&x->mtimer.tasklet);
    del_timer_sync(&x->rtimer);
    kfree(x->aead);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->encap);
    kfree(x->coaddr);
    kfree(x->replay_esn);
    kfree(x->preplay_esn);
    for (struct xfrm_mode *m : {x->inner_mode, x->inner_mode_iaf, x->outer_mode})
        if (m)
            module_put(m->owner);
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        module_put(x->type->owner);
    }
    security_xfrm_state_free(x);
    kfree(x);
}

void xfrm_state_gc_task(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.state_gc_work);
    struct hlist_head gc_list;
    spin_lock_bh(&xfrm_state_gc_lock);
    gc_list.first = nullptr;
    hlist_move_list(&net->xfrm.state_gc_list, &gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    struct hlist_node *n, *tmp;
    hlist_for_each_safe(n, tmp, &gc_list)
        free_state(container_of(n, struct xfrm_state, gclist));
}

// ---- lifetime timer

void mtimer_start(struct xfrm_state *x, long secs)
{
    hrtimer_start(&x->mtimer.timer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

enum hrtimer_restart mtimer_expired(struct hrtimer *t)
{
    struct xfrm_state_timer *mt = container_of(t, struct xfrm_state_timer, timer);
    tasklet_hi_schedule(&mt->tasklet);
    return HRTIMER_NORESTART;
}

void xfrm_timer_handler(unsigned long data)
{
    auto *x = (struct xfrm_state *)data;
    long now = (long)now_seconds();
    long next = LONG_MAX;
    int warn = 0;
    int err;

    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto out;
    if (x->km.state == XFRM_STATE_EXPIRED)
        goto expired;
    if (x->lft.hard_add_expires_seconds) {
        long tmo = (long)(x->lft.hard_add_expires_seconds + x->curlft.add_time) - now;
        if (tmo <= 0) {
            if (x->xflags & XFRM_SOFT_EXPIRE) {
                // The soft expiry has not been told yet: tell it first and
                // give the hard one the time that was left between them.
                x->curlft.add_time = (u64)(now - x->saved_tmo - 1);
                tmo = (long)x->lft.hard_add_expires_seconds - x->saved_tmo;
            } else {
                goto expired;
            }
        }
        if (tmo < next)
            next = tmo;
    }
    if (x->lft.hard_use_expires_seconds) {
        long tmo = (long)(x->lft.hard_use_expires_seconds + (x->curlft.use_time ? x->curlft.use_time : now)) - now;
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (x->km.dying)
        goto resched;
    if (x->lft.soft_add_expires_seconds) {
        long tmo = (long)(x->lft.soft_add_expires_seconds + x->curlft.add_time) - now;
        if (tmo <= 0) {
            warn = 1;
            x->xflags &= ~XFRM_SOFT_EXPIRE;
        } else if (tmo < next) {
            next = tmo;
            x->xflags |= XFRM_SOFT_EXPIRE;
            x->saved_tmo = tmo;
        }
    }
    if (x->lft.soft_use_expires_seconds) {
        long tmo = (long)(x->lft.soft_use_expires_seconds + (x->curlft.use_time ? x->curlft.use_time : now)) - now;
        if (tmo <= 0)
            warn = 1;
        else if (tmo < next)
            next = tmo;
    }
    x->km.dying = (u8)warn;
    if (warn)
        km_state_expired(x, 0, 0);
resched:
    if (next != LONG_MAX)
        mtimer_start(x, next);
    goto out;

expired:
    err = __xfrm_state_delete(x);
    if (!err)
        km_state_expired(x, 1, 0);
    xfrm_audit_state_delete(x, err ? 0 : 1, false);
out:
    spin_unlock(&x->lock);
}

// ---- insertion under xfrm_state_lock

void __insert(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    list_add(&x->km.all, &net->xfrm.state_all);
    unsigned int h = dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
    bool collision = !hlist_empty(net->xfrm.state_bydst + h);
    hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);
    hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + src_hash(net, &x->id.daddr, &x->props.saddr, x->props.family));
    if (x->id.spi)
        hlist_add_head(&x->byspi,
                       net->xfrm.state_byspi + spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
    mtimer_start(x, 1);
    if (x->replay_maxage)
        mod_timer(&x->rtimer, jiffies + x->replay_maxage);
    net->xfrm.state_num++;
    hash_grow_check(net, collision);
}

// Moves bundles of older states with the same reqid and addresses on to
// the newcomer.
void __bump_genids(struct xfrm_state *xnew)
{
    struct net *net = xs_net(xnew);
    unsigned short family = xnew->props.family;
    u32 reqid = xnew->props.reqid;
    u32 mark = xnew->mark.v & xnew->mark.m;
    unsigned int h = dst_hash(net, &xnew->id.daddr, &xnew->props.saddr, reqid, family);
    struct xfrm_state *x;
    hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
        if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
            addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid++;
    }
}

struct xfrm_state *__lookup_spi(struct net *net, u32 mark, const xfrm_address_t *daddr, __be32 spi, u8 proto,
                                unsigned short family)
{
    struct xfrm_state *x;
    hlist_for_each_entry(x, net->xfrm.state_byspi + spi_hash(net, daddr, spi, proto, family), byspi) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !addr_equal(&x->id.daddr, daddr, family))
            continue;
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

struct xfrm_state *__lookup_byaddr(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                   const xfrm_address_t *saddr, u8 proto, unsigned short family)
{
    struct xfrm_state *x;
    hlist_for_each_entry(x, net->xfrm.state_bysrc + src_hash(net, daddr, saddr, family), bysrc) {
        if (x->props.family != family || x->id.proto != proto || !addr_equal(&x->id.daddr, daddr, family) ||
            !addr_equal(&x->props.saddr, saddr, family))
            continue;
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

struct xfrm_state *__locate(struct xfrm_state *x, bool use_spi, unsigned short family)
{
    struct net *net = xs_net(x);
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi)
        return __lookup_spi(net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __lookup_byaddr(net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

// The larval state with neither SPI nor a partner yet; with `create` a new
// one for these addresses.
struct xfrm_state *__find_acq_core(struct net *net, const struct xfrm_mark *m, unsigned short family, u8 mode,
                                   u32 reqid, u8 proto, const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   int create)
{
    unsigned int h = dst_hash(net, daddr, saddr, reqid, family);
    u32 mark = m->v & m->m;
    struct xfrm_state *x;
    hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
            (mark & x->mark.m) != x->mark.v || !addr_equal(&x->id.daddr, daddr, family) ||
            !addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    if (!create)
        return nullptr;
    x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    unsigned int full = family == FAM_INET6 ? 128 : 32;
    x->sel.daddr = *daddr;
    x->sel.saddr = *saddr;
    x->sel.prefixlen_d = (u8)full;
    x->sel.prefixlen_s = (u8)full;
    x->props.saddr = *saddr;
    x->id.daddr = *daddr;
    x->km.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->mark = *m;
    x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
    xfrm_state_hold(x);
    hrtimer_start(&x->mtimer.timer, ktime_set(net->xfrm.sysctl_acq_expires, 0), HRTIMER_MODE_REL);
    list_add(&x->km.all, &net->xfrm.state_all);
    hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);
    hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + src_hash(net, daddr, saddr, family));
    net->xfrm.state_num++;
    hash_grow_check(net, x->bydst.next != nullptr);
    return x;
}

struct xfrm_state *__find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
        struct xfrm_state *x;
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (x->km.seq == seq && (mark & x->mark.m) == x->mark.v && x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

// Step 1 of template resolution for one chain.
struct find_ctx {
    const struct flowi *fl;
    struct xfrm_policy *pol;
    const struct xfrm_tmpl *tmpl;
    unsigned short family;
    unsigned short sel_family;
    u32 mark;
    struct xfrm_state *best;
    bool acquire_in_progress;
    int error;
};

void state_look_at(struct xfrm_state *x, find_ctx &c)
{
    if (x->km.state == XFRM_STATE_VALID) {
        if ((x->sel.family && !xfrm_selector_match(&x->sel, c.fl, c.sel_family)) ||
            security_xfrm_state_pol_flow_match(x, c.pol, c.fl) == 0)
            return;
        if (!c.best || (c.best->km.dying > x->km.dying) ||
            (c.best->km.dying == x->km.dying && c.best->curlft.add_time < x->curlft.add_time))
            c.best = x;
    } else if (x->km.state == XFRM_STATE_ACQ) {
        c.acquire_in_progress = true;
    } else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
        if (xfrm_selector_match(&x->sel, c.fl, c.sel_family) && security_xfrm_state_pol_flow_match(x, c.pol, c.fl))
            c.error = -ESRCH;
    }
}

void scan_chain(struct net *net, unsigned int h, const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                bool any_source, find_ctx &c)
{
    struct xfrm_state *x;
    hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
        if (x->props.family != c.family || x->props.reqid != c.tmpl->reqid || (c.mark & x->mark.m) != x->mark.v ||
            (x->props.flags & XFRM_STATE_WILDRECV) || !addr_equal(&x->id.daddr, daddr, c.family) ||
            c.tmpl->mode != x->props.mode || c.tmpl->id.proto != x->id.proto ||
            (c.tmpl->id.spi && c.tmpl->id.spi != x->id.spi))
            continue;
        if (!any_source && !addr_equal(&x->props.saddr, saddr, c.family) && !addr_any(&x->props.saddr, c.family) &&
            !addr_any(saddr, c.family))
            continue;
        state_look_at(x, c);
    }
}

bool walk_filter_match(const struct xfrm_state *x, const struct xfrm_address_filter *f)
{
    if (!f)
        return true;
    if ((f->family == FAM_INET || f->family == FAM_INET6) && x->props.family != f->family)
        return false;
    return addr_prefix_equal(&x->props.saddr, &f->saddr, f->splen, x->props.family) &&
           addr_prefix_equal(&x->id.daddr, &f->daddr, f->dplen, x->props.family);
}

template <typename T> T *dup_record(const T *src, size_t len)
{
    if (!src)
        return nullptr;
    return (T *)kmemdup(src, len, GFP_KERNEL_CTX);
}

} // namespace

// ---- hashes as the tests see them

unsigned int __xfrm_dst_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr, u32 reqid,
                             unsigned short family, unsigned int hmask)
{
    return xfrm_hash::dst(daddr, saddr, reqid, family, hmask);
}
unsigned int __xfrm_src_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr, unsigned short family,
                             unsigned int hmask)
{
    return xfrm_hash::src(daddr, saddr, family, hmask);
}
unsigned int __xfrm_spi_hash(const xfrm_address_t *daddr, __be32 spi, u8 proto, unsigned short family,
                             unsigned int hmask)
{
    return xfrm_hash::spi(daddr, spi, proto, family, hmask);
}

// ---- life

struct xfrm_state *xfrm_state_alloc(struct net *net)
{
    auto *x = (struct xfrm_state *)kzalloc(sizeof(struct xfrm_state), GFP_ATOMIC_CTX);
    if (!x)
        return nullptr;
    x->xs_net = net;
    atomic_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    hrtimer_init(&x->mtimer.timer, CLOCK_BOOTTIME, HRTIMER_MODE_REL);
    x->mtimer.timer.function = mtimer_expired;
    tasklet_init(&x->mtimer.tasklet, xfrm_timer_handler, (unsigned long)x);
    setup_timer(&x->rtimer, xfrm_replay_timer_handler, (unsigned long)x);
    x->curlft.add_time = now_seconds();
    x->lft.soft_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = XFRM_INF;
    x->lft.hard_byte_limit = XFRM_INF;
    x->lft.hard_packet_limit = XFRM_INF;
    spin_lock_init(&x->lock);
    return x;
}

void __xfrm_state_destroy(struct xfrm_state *x)
{
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    struct net *net = xs_net(x);
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_add_head(&x->gclist, &net->xfrm.state_gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    schedule_work(&net->xfrm.state_gc_work);
}

int __xfrm_state_delete(struct xfrm_state *x)
{
    if (x->km.state == XFRM_STATE_DEAD)
        return -ESRCH;
    struct net *net = xs_net(x);
    x->km.state = XFRM_STATE_DEAD;
    spin_lock(&net->xfrm.xfrm_state_lock);
    list_del(&x->km.all);
    INIT_LIST_HEAD(&x->km.all);
    if (!hlist_unhashed(&x->bydst))
        hlist_del_init(&x->bydst);
    if (!hlist_unhashed(&x->bysrc))
        hlist_del_init(&x->bysrc);
    if (!hlist_unhashed(&x->byspi))
        hlist_del_init(&x->byspi);
    net->xfrm.state_num--;
    spin_unlock(&net->xfrm.xfrm_state_lock);
    // The table's reference.  The timer deletes on that one alone: the
    // garbage work waits for the timer's tasklet before it frees.
    xfrm_state_put(x);
    return 0;
}

int xfrm_state_delete(struct xfrm_state *x)
{
    spin_lock_bh(&x->lock);
    int err = __xfrm_state_delete(x);
    spin_unlock_bh(&x->lock);
    return err;
}

void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
    struct xfrm_state *t = x->tunnel;
    if (!t)
        return;
    if (atomic_read(&t->tunnel_users) == 2)
        xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put(t);
    x->tunnel = nullptr;
}

int xfrm_state_flush(struct net *net, u8 proto, bool task_valid)
{
    int err = 0;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
        struct xfrm_state *x;
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (!xfrm_id_proto_match(x->id.proto, proto) && proto != 0)
                continue;
            int r = security_xfrm_state_delete(x);
            if (r) {
                xfrm_audit_state_delete(x, 0, task_valid);
                spin_unlock_bh(&net->xfrm.xfrm_state_lock);
                return r;
            }
        }
    }
    err = -ESRCH;
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
    restart:
        struct xfrm_state *x;
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (xfrm_state_kern(x) || (proto != 0 && !xfrm_id_proto_match(x->id.proto, proto)))
                continue;
            xfrm_state_hold(x);
            spin_unlock_bh(&net->xfrm.xfrm_state_lock);
            int r = xfrm_state_delete(x);
            xfrm_audit_state_delete(x, r ? 0 : 1, task_valid);
            xfrm_state_put(x);
            if (!r)
                err = 0;
            spin_lock_bh(&net->xfrm.xfrm_state_lock);
            goto restart;
        }
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return err;
}

void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    si->sadcnt = net->xfrm.state_num;
    si->sadhcnt = net->xfrm.state_hmask;
    si->sadhmcnt = XFRM_STATE_HASHMAX;
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}

// ---- lookups

struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr, __be32 spi, u8 proto,
                                     unsigned short family)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __lookup_spi(net, mark, daddr, spi, proto, family);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}

struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                            const xfrm_address_t *saddr, u8 proto, unsigned short family)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __lookup_byaddr(net, mark, daddr, saddr, proto, family);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}

struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family)
{
    struct xfrm_state *found = nullptr;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state_walk *w;
    list_for_each_entry(w, &net->xfrm.state_all, all) {
        if (w->state == XFRM_STATE_DEAD)
            continue; // cursors and the dying
        struct xfrm_state *x = container_of(w, struct xfrm_state, km);
        if (x->props.family == family && x->id.spi == spi) {
            xfrm_state_hold(x);
            found = x;
            break;
        }
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return found;
}

struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                       const xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto,
                                       u32 reqid)
{
    struct xfrm_state *found = nullptr, *x;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    hlist_for_each_entry(x, net->xfrm.state_bydst + dst_hash(net, daddr, saddr, reqid, family), bydst) {
        if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
            !(x->props.flags & XFRM_STATE_WILDRECV) && x->km.state == XFRM_STATE_VALID &&
            addr_equal(&x->id.daddr, daddr, family) &&
            (addr_equal(&x->props.saddr, saddr, family) || addr_any(&x->props.saddr, family) ||
             addr_any(saddr, family)) &&
            mode == x->props.mode && proto == x->id.proto) {
            xfrm_state_hold(x);
            found = x;
            break;
        }
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return found;
}

struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr, const struct flowi *fl,
                                   struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err, unsigned short family)
{
    struct net *net = xp_net(pol);
    static const xfrm_address_t saddr_wildcard = {};
    find_ctx c = {};
    c.fl = fl;
    c.pol = pol;
    c.tmpl = tmpl;
    c.family = tmpl->encap_family;
    c.sel_family = family;
    c.mark = pol->mark.v & pol->mark.m;
    struct xfrm_state *x = nullptr;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    unsigned int h = dst_hash(net, daddr, saddr, tmpl->reqid, c.family);
    scan_chain(net, h, daddr, saddr, false, c);
    if (!c.best && !c.acquire_in_progress) {
        unsigned int hw = dst_hash(net, daddr, &saddr_wildcard, tmpl->reqid, c.family);
        scan_chain(net, hw, daddr, saddr, true, c);
    }
    if (c.best) {
        x = c.best;
        xfrm_state_hold(x);
        *err = 0;
        goto out;
    }
    *err = c.acquire_in_progress ? -EAGAIN : c.error;
    if (*err)
        goto out;
    if (tmpl->id.spi) {
        struct xfrm_state *x0 = __lookup_spi(net, c.mark, daddr, tmpl->id.spi, tmpl->id.proto, c.family);
        if (x0) {
            xfrm_state_put(x0);
            *err = -EEXIST;
            goto out;
        }
    }
    {
        struct km_event ev = {};
        ev.net = net;
        if (!km_is_alive(&ev)) {
            *err = -ESRCH;
            goto out;
        }
    }
    x = xfrm_state_alloc(net);
    if (!x) {
        *err = -ENOMEM;
        goto out;
    }
    {
        struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
        if (!afinfo) {
            *err = -EAFNOSUPPORT;
            goto drop;
        }
        afinfo->init_tempsel(&x->sel, fl);
        if (family != c.family) {
            xfrm_state_put_afinfo(afinfo);
            afinfo = xfrm_state_get_afinfo(c.family);
            if (!afinfo) {
                *err = -EAFNOSUPPORT;
                goto drop;
            }
        }
        afinfo->init_temprop(x, tmpl, daddr, saddr);
        xfrm_state_put_afinfo(afinfo);
    }
    x->mark = pol->mark;
    *err = security_xfrm_state_alloc_acquire(x, pol->security, fl->u.__fl_common.flowic_secid);
    if (*err)
        goto drop;
    if (km_query(x, tmpl, pol) != 0) {
        *err = -ESRCH;
        goto drop;
    }
    x->km.state = XFRM_STATE_ACQ;
    list_add(&x->km.all, &net->xfrm.state_all);
    hlist_add_head(&x->bydst, net->xfrm.state_bydst + h);
    hlist_add_head(&x->bysrc, net->xfrm.state_bysrc + src_hash(net, daddr, saddr, c.family));
    if (x->id.spi)
        hlist_add_head(&x->byspi,
                       net->xfrm.state_byspi + spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, c.family));
    x->lft.hard_add_expires_seconds = net->xfrm.sysctl_acq_expires;
    hrtimer_start(&x->mtimer.timer, ktime_set(net->xfrm.sysctl_acq_expires, 0), HRTIMER_MODE_REL);
    net->xfrm.state_num++;
    hash_grow_check(net, x->bydst.next != nullptr);
    // The table holds the first reference, the caller a second.
    xfrm_state_hold(x);
    goto out;
drop:
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    x = nullptr;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}

struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
                                 const xfrm_address_t *daddr, const xfrm_address_t *saddr, int create,
                                 unsigned short family)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __find_acq_core(net, mark, family, mode, reqid, proto, daddr, saddr, create);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}

struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __find_acq_byseq(net, mark, seq);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}

u32 xfrm_get_acqseq(void)
{
    u32 res;
    do
        res = (u32)atomic_add_return(1, &acqseq);
    while (!res);
    return res;
}

// ---- adding and updating

void xfrm_state_insert(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    __bump_genids(x);
    __insert(x);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}

int xfrm_state_add(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    unsigned short family = x->props.family;
    bool use_spi = spi_proto(x->id.proto);
    struct xfrm_state *x1, *to_put = nullptr;
    int err = 0;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    x1 = __locate(x, use_spi, family);
    if (x1) {
        to_put = x1;
        x1 = nullptr;
        err = -EEXIST;
        goto out;
    }
    if (use_spi && x->km.seq) {
        x1 = __find_acq_byseq(net, x->mark.v & x->mark.m, x->km.seq);
        if (x1 && (x1->id.proto != x->id.proto || !addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
            to_put = x1;
            x1 = nullptr;
        }
    }
    if (use_spi && !x1)
        x1 = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid, x->id.proto, &x->id.daddr,
                             &x->props.saddr, 0);
    __bump_genids(x);
    __insert(x);
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    if (x1) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    if (to_put)
        xfrm_state_put(to_put);
    return err;
}

int xfrm_state_update(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    bool use_spi = spi_proto(x->id.proto);
    struct xfrm_state *x1, *to_put = nullptr;
    int err;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    x1 = __locate(x, use_spi, x->props.family);
    err = -ESRCH;
    if (!x1)
        goto out;
    if (xfrm_state_kern(x1)) {
        to_put = x1;
        err = -EEXIST;
        goto out;
    }
    if (x1->km.state == XFRM_STATE_ACQ) {
        __insert(x);
        x = nullptr;
    }
    err = 0;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    if (to_put)
        xfrm_state_put(to_put);
    if (err)
        return err;
    if (!x) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }
    err = -EINVAL;
    spin_lock_bh(&x1->lock);
    if (x1->km.state == XFRM_STATE_VALID) {
        if (x->encap && x1->encap)
            memcpy(x1->encap, x->encap, sizeof(*x1->encap));
        if (x->coaddr && x1->coaddr)
            memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
        if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
            memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
        memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
        x1->km.dying = 0;
        mtimer_start(x1, 1);
        if (x1->curlft.use_time)
            xfrm_state_check_expire(x1);
        err = 0;
        x->km.state = XFRM_STATE_DEAD;
    }
    spin_unlock_bh(&x1->lock);
    xfrm_state_put(x1);
    if (!err)
        xfrm_state_put(x); // the caller's reference to the copy that was merged
    return err;
}

// ---- SPIs

int verify_spi_info(u8 proto, u32 min, u32 max)
{
    switch (proto) {
    case 50:
    case 51:
        break;
    case 108:
        if (max >= 0x10000)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return min > max ? -EINVAL : 0;
}

int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
    struct net *net = xs_net(x);
    u32 mark = x->mark.v & x->mark.m;
    int err = -ENOENT;
    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD)
        goto unlock;
    err = 0;
    if (x->id.spi)
        goto unlock;
    err = -ENOENT;
    if (low == high) {
        struct xfrm_state *x0 = xfrm_state_lookup(net, mark, &x->id.daddr, htonl(low), x->id.proto,
                                                  x->props.family);
        if (x0) {
            xfrm_state_put(x0);
            goto unlock;
        }
        x->id.spi = htonl(low);
    } else {
        // The whole 32-bit range has a span of 0 in u32: draw from all of it.
        u32 span = high - low + 1;
        u32 attempts = span ? span : UINT_MAX;
        for (u32 h = 0; h < attempts; h++) {
            u32 r;
            get_random_bytes(&r, sizeof(r));
            u32 spi = low + (span ? r % span : r);
            if (!spi)
                continue; // 0 names no SPI
            struct xfrm_state *x0 = xfrm_state_lookup(net, mark, &x->id.daddr, htonl(spi), x->id.proto,
                                                      x->props.family);
            if (!x0) {
                x->id.spi = htonl(spi);
                break;
            }
            xfrm_state_put(x0);
        }
    }
    if (x->id.spi) {
        spin_lock(&net->xfrm.xfrm_state_lock);
        hlist_add_head(&x->byspi,
                       net->xfrm.state_byspi + spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, x->props.family));
        spin_unlock(&net->xfrm.xfrm_state_lock);
        err = 0;
    }
unlock:
    spin_unlock_bh(&x->lock);
    return err;
}

// ---- per-packet checks

int xfrm_state_check_expire(struct xfrm_state *x)
{
    if (!x->curlft.use_time)
        x->curlft.use_time = now_seconds();
    if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
        x->km.state = XFRM_STATE_EXPIRED;
        hrtimer_start(&x->mtimer.timer, 0, HRTIMER_MODE_REL);
        return -EINVAL;
    }
    if (!x->km.dying &&
        (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}

u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
    u32 res;
    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
        res = x->type->get_mtu(x, mtu);
    else
        res = (u32)(mtu - x->props.header_len);
    spin_unlock_bh(&x->lock);
    return res;
}

// ---- walks

void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter)
{
    INIT_LIST_HEAD(&walk->all);
    walk->proto = proto;
    walk->state = XFRM_STATE_DEAD;
    walk->seq = 0;
    walk->filter = filter;
}

int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk, int (*func)(struct xfrm_state *, int, void *),
                    void *data)
{
    int err = 0;
    if (walk->seq != 0 && list_empty(&walk->all))
        return 0; // finished earlier
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct list_head *pos = list_empty(&walk->all) ? net->xfrm.state_all.next : walk->all.next;
    list_del_init(&walk->all);
    for (; pos != &net->xfrm.state_all; pos = pos->next) {
        struct xfrm_state_walk *w = container_of(pos, struct xfrm_state_walk, all);
        if (w->state == XFRM_STATE_DEAD)
            continue;
        struct xfrm_state *x = container_of(w, struct xfrm_state, km);
        if (walk->proto && !xfrm_id_proto_match(x->id.proto, walk->proto))
            continue;
        if (!walk_filter_match(x, walk->filter))
            continue;
        err = func(x, (int)walk->seq, data);
        if (err) {
            // Resume here next time: the cursor sits before this entry.
            list_add_tail(&walk->all, pos);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0)
        err = -ENOENT;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return err;
}

void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net)
{
    kfree(walk->filter);
    walk->filter = nullptr;
    if (list_empty(&walk->all))
        return;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    list_del_init(&walk->all);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}

// ---- migration

struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net)
{
    struct xfrm_state *found = nullptr, *x;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    if (m->reqid) {
        unsigned int h = dst_hash(net, &m->old_daddr, &m->old_saddr, m->reqid, m->old_family);
        hlist_for_each_entry(x, net->xfrm.state_bydst + h, bydst) {
            if (x->props.mode != m->mode || x->id.proto != m->proto || m->reqid != x->props.reqid ||
                !addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
                !addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
                continue;
            xfrm_state_hold(x);
            found = x;
            break;
        }
    } else {
        unsigned int h = src_hash(net, &m->old_daddr, &m->old_saddr, m->old_family);
        hlist_for_each_entry(x, net->xfrm.state_bysrc + h, bysrc) {
            if (x->props.mode != m->mode || x->id.proto != m->proto ||
                !addr_equal(&x->id.daddr, &m->old_daddr, m->old_family) ||
                !addr_equal(&x->props.saddr, &m->old_saddr, m->old_family))
                continue;
            xfrm_state_hold(x);
            found = x;
            break;
        }
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return found;
}

struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
    struct xfrm_state *xc = xfrm_state_alloc(xs_net(x));
    if (!xc)
        return nullptr;
    memcpy(&xc->id, &x->id, sizeof(xc->id));
    memcpy(&xc->sel, &x->sel, sizeof(xc->sel));
    xc->lft = x->lft;
    xc->props.mode = x->props.mode;
    xc->props.replay_window = x->props.replay_window;
    xc->props.reqid = x->props.reqid;
    xc->props.family = m->new_family;
    xc->props.saddr = x->props.saddr;
    auto key_bytes = [](unsigned int bits) { return (bits + 7) / 8; };
    if (x->aalg && !(xc->aalg = dup_record(x->aalg, sizeof(*x->aalg) + key_bytes(x->aalg->alg_key_len))))
        goto error;
    if (x->ealg && !(xc->ealg = dup_record(x->ealg, sizeof(*x->ealg) + key_bytes(x->ealg->alg_key_len))))
        goto error;
    if (x->calg && !(xc->calg = dup_record(x->calg, sizeof(*x->calg) + key_bytes(x->calg->alg_key_len))))
        goto error;
    if (x->aead && !(xc->aead = dup_record(x->aead, sizeof(*x->aead) + key_bytes(x->aead->alg_key_len))))
        goto error;
    if (x->encap && !(xc->encap = dup_record(x->encap, sizeof(*x->encap))))
        goto error;
    if (x->coaddr && !(xc->coaddr = dup_record(x->coaddr, sizeof(*x->coaddr))))
        goto error;
    if (x->replay_esn) {
        u32 len = xfrm_replay_state_esn_len(x->replay_esn);
        xc->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL_CTX);
        xc->preplay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL_CTX);
        if (!xc->replay_esn || !xc->preplay_esn)
            goto error;
        xc->replay_esn->bmp_len = x->replay_esn->bmp_len;
        xc->replay_esn->replay_window = x->replay_esn->replay_window;
        memcpy(xc->preplay_esn, xc->replay_esn, len);
    }
    xc->mark = x->mark;
    if (xfrm_init_state(xc) < 0)
        goto error;
    xc->props.flags = x->props.flags;
    xc->props.extra_flags = x->props.extra_flags;
    xc->tfcpad = x->tfcpad;
    xc->replay_maxdiff = x->replay_maxdiff;
    xc->replay_maxage = x->replay_maxage;
    xc->curlft.add_time = x->curlft.add_time;
    xc->km.state = x->km.state;
    xc->km.seq = x->km.seq;
    xc->id.daddr = m->new_daddr;
    xc->props.saddr = m->new_saddr;
    if (addr_equal(&x->id.daddr, &m->new_daddr, m->old_family)) {
        xfrm_state_insert(xc);
    } else if (xfrm_state_add(xc) < 0) {
        goto error;
    }
    return xc;
error:
    xc->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(xc);
    return nullptr;
}

// ---- key managers

int xfrm_register_km(struct xfrm_mgr *km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_add_tail_rcu(&km->list, &xfrm_km_list);
    spin_unlock_bh(&xfrm_km_lock);
    return 0;
}

int xfrm_unregister_km(struct xfrm_mgr *km)
{
    spin_lock_bh(&xfrm_km_lock);
    list_del_rcu(&km->list);
    spin_unlock_bh(&xfrm_km_lock);
    synchronize_rcu();
    return 0;
}

void km_state_notify(struct xfrm_state *x, const struct km_event *c)
{
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->notify)
            km->notify(x, c);
    rcu_read_unlock();
}

void km_state_expired(struct xfrm_state *x, int hard, u32 portid)
{
    struct km_event c = {};
    c.data.hard = (u32)hard;
    c.portid = portid;
    c.event = XFRM_MSG_EXPIRE;
    c.net = xs_net(x);
    km_state_notify(x, &c);
}

void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->notify_policy)
            km->notify_policy(xp, dir, c);
    rcu_read_unlock();
}

void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid)
{
    struct km_event c = {};
    c.data.hard = (u32)hard;
    c.portid = portid;
    c.event = XFRM_MSG_POLEXPIRE;
    c.net = xp_net(pol);
    km_policy_notify(pol, dir, &c);
}

int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->acquire(x, t, pol) == 0)
            err = 0;
    rcu_read_unlock();
    return err;
}

int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (!km->new_mapping)
            continue;
        err = km->new_mapping(x, ipaddr, sport);
        if (!err)
            break;
    }
    rcu_read_unlock();
    return err;
}

int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->report && km->report(net, proto, sel, addr) == 0)
            err = 0;
    rcu_read_unlock();
    return err;
}

int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m, int num_bundles,
               const struct xfrm_kmaddress *k)
{
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list)
        if (km->migrate && km->migrate(sel, dir, type, m, num_bundles, k) == 0)
            err = 0;
    rcu_read_unlock();
    return err;
}

bool km_is_alive(const struct km_event *c)
{
    bool alive = false;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (km->is_alive && km->is_alive(c)) {
            alive = true;
            break;
        }
    }
    rcu_read_unlock();
    return alive;
}

struct xfrm_policy *km_compile_policy(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
    struct xfrm_policy *pol = nullptr;
    int err = -EINVAL;
    struct xfrm_mgr *km;
    rcu_read_lock();
    list_for_each_entry_rcu(km, &xfrm_km_list, list) {
        if (!km->compile_policy)
            continue;
        pol = km->compile_policy(sk, opt, data, len, &err);
        if (err >= 0)
            break;
        pol = nullptr;
    }
    rcu_read_unlock();
    if (err < 0)
        return (struct xfrm_policy *)ERR_PTR(err);
    *dir = err;
    return pol;
}

// ---- namespace

int xfrm_state_init(struct net *net)
{
    INIT_LIST_HEAD(&net->xfrm.state_all);
    net->xfrm.state_bydst = alloc_chains(STATE_CHAINS_START);
    net->xfrm.state_bysrc = alloc_chains(STATE_CHAINS_START);
    net->xfrm.state_byspi = alloc_chains(STATE_CHAINS_START);
    if (!net->xfrm.state_bydst || !net->xfrm.state_bysrc || !net->xfrm.state_byspi) {
        kfree(net->xfrm.state_bydst);
        kfree(net->xfrm.state_bysrc);
        kfree(net->xfrm.state_byspi);
        return -ENOMEM;
    }
    net->xfrm.state_hmask = STATE_CHAINS_START - 1;
    net->xfrm.state_num = 0;
    INIT_WORK(&net->xfrm.state_hash_work, xfrm_hash_resize);
    net->xfrm.state_gc_list.first = nullptr;
    INIT_WORK(&net->xfrm.state_gc_work, xfrm_state_gc_task);
    spin_lock_init(&net->xfrm.xfrm_state_lock);
    return 0;
}

void xfrm_state_fini(struct net *net)
{
    flush_work(&net->xfrm.state_hash_work);
    xfrm_state_flush(net, IPSEC_PROTO_ANY_STATE, false);
    flush_work(&net->xfrm.state_gc_work);
    WARN_ON(!list_empty(&net->xfrm.state_all));
    WARN_ON(!hlist_empty(net->xfrm.state_byspi));
    WARN_ON(!hlist_empty(net->xfrm.state_bysrc));
    WARN_ON(!hlist_empty(net->xfrm.state_bydst));
    kfree(net->xfrm.state_byspi);
    kfree(net->xfrm.state_bysrc);
    kfree(net->xfrm.state_bydst);
}

// What key managers, transform types and modes bind to.
EXPORT_SYMBOL(xfrm_state_alloc);
EXPORT_SYMBOL(__xfrm_state_destroy);
EXPORT_SYMBOL(xfrm_state_add);
EXPORT_SYMBOL(xfrm_state_insert);
EXPORT_SYMBOL(xfrm_state_update);
EXPORT_SYMBOL(xfrm_state_delete);
EXPORT_SYMBOL(xfrm_state_delete_tunnel);
EXPORT_SYMBOL(xfrm_state_flush);
EXPORT_SYMBOL(xfrm_state_lookup);
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);
EXPORT_SYMBOL(xfrm_state_lookup_byspi);
EXPORT_SYMBOL(xfrm_stateonly_find);
EXPORT_SYMBOL(xfrm_find_acq);
EXPORT_SYMBOL(xfrm_find_acq_byseq);
EXPORT_SYMBOL(xfrm_get_acqseq);
EXPORT_SYMBOL(verify_spi_info);
EXPORT_SYMBOL(xfrm_alloc_spi);
EXPORT_SYMBOL(xfrm_state_check_expire);
EXPORT_SYMBOL(xfrm_state_mtu);
EXPORT_SYMBOL(xfrm_sad_getinfo);
EXPORT_SYMBOL(xfrm_state_walk_init);
EXPORT_SYMBOL(xfrm_state_walk);
EXPORT_SYMBOL(xfrm_state_walk_done);
EXPORT_SYMBOL(xfrm_migrate_state_find);
EXPORT_SYMBOL(xfrm_state_migrate);
EXPORT_SYMBOL(xfrm_register_km);
EXPORT_SYMBOL(xfrm_unregister_km);
EXPORT_SYMBOL(km_state_notify);
EXPORT_SYMBOL(km_state_expired);
EXPORT_SYMBOL(km_policy_notify);
EXPORT_SYMBOL(km_policy_expired);
EXPORT_SYMBOL(km_query);
EXPORT_SYMBOL(km_new_mapping);
EXPORT_SYMBOL(km_report);
EXPORT_SYMBOL(km_migrate);
EXPORT_SYMBOL(km_is_alive);
