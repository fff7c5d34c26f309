// The registries IPsec states bind to: per-family state operations,
// transform types by protocol and encapsulation modes by number, each
// type and mode pinned by its module for as long as a state uses it and
// loaded on first need by the names "xfrm-type-%d-%d" and
// "xfrm-mode-%d-%d".  Also state initialisation and the per-family sorts
// of templates and states.
//
// The family array is read under RCU and changed under its spinlock with
// bottom halves off; the type and mode maps inside each family record
// have one global spinlock each.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>

namespace {

constexpr unsigned short FAM_INET = 2;
constexpr unsigned short FAM_INET6 = 10;

DEFINE_SPINLOCK(xfrm_state_afinfo_lock);
DEFINE_SPINLOCK(xfrm_type_lock);
DEFINE_SPINLOCK(xfrm_mode_lock);
struct xfrm_state_afinfo *afinfo_slots[NPROTO_XFRM];

// Looks a type or mode up in its family's map with its module pinned,
// asking for the module once when it is missing.
template <typename T, typename Pick>
T *get_pinned(unsigned int family, const char *modfmt, int key, Pick pick)
{
    for (bool asked = false;; asked = true) {
        struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
        if (!afinfo)
            return nullptr;
        T *obj = pick(afinfo);
        if (obj && !try_module_get(obj->owner))
            obj = nullptr;
        xfrm_state_put_afinfo(afinfo);
        if (obj || asked)
            return obj;
        request_module(modfmt, family, key);
    }
}

const struct xfrm_type *xfrm_get_type(u8 proto, unsigned int family)
{
    return get_pinned<const struct xfrm_type>(family, "xfrm-type-%d-%d", proto,
                                              [proto](struct xfrm_state_afinfo *a) { return a->type_map[proto]; });
}

struct xfrm_mode *xfrm_get_mode(unsigned int encap, unsigned int family)
{
    if (encap >= XFRM_MODE_MAX)
        return nullptr;
    return get_pinned<struct xfrm_mode>(family, "xfrm-mode-%d-%d", (int)encap,
                                        [encap](struct xfrm_state_afinfo *a) { return a->mode_map[encap]; });
}

void xfrm_put_mode(struct xfrm_mode *mode) { module_put(mode->owner); }

bool is_tunnel(const struct xfrm_mode *m) { return m->flags & XFRM_MODE_FLAG_TUNNEL; }

// Puts `repl` into one slot of a family's type or mode map where it holds
// `expect`, under the map's lock, once `commit` agrees: -EAFNOSUPPORT
// without the family, `busy` when the slot holds something else.
template <typename T, typename Slot, typename Commit>
int map_change(unsigned int family, spinlock_t *lock, Slot slot, T *expect, T *repl, int busy, Commit commit)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    spin_lock_bh(lock);
    T *&cur = slot(afinfo);
    int err = cur != expect ? busy : commit(afinfo);
    if (!err)
        cur = repl;
    spin_unlock_bh(lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}

// A copy in the given order, for families without their own sort.
template <typename T> int copy_in_order(T **dst, T **src, int n)
{
    for (int i = 0; i < n; i++)
        dst[i] = src[i];
    return 0;
}

} // namespace

int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo)
{
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= NPROTO_XFRM)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    if (afinfo_slots[afinfo->family])
        err = -ENOBUFS;
    else
        rcu_assign_pointer(afinfo_slots[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    return err;
}

int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo)
{
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= NPROTO_XFRM)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_state_afinfo_lock);
    struct xfrm_state_afinfo *cur = afinfo_slots[afinfo->family];
    if (cur) {
        if (cur != afinfo)
            err = -EINVAL;
        else
            RCU_INIT_POINTER(afinfo_slots[afinfo->family], nullptr);
    }
    spin_unlock_bh(&xfrm_state_afinfo_lock);
    synchronize_rcu();
    return err;
}

struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family)
{
    if (family >= NPROTO_XFRM)
        return nullptr;
    rcu_read_lock();
    struct xfrm_state_afinfo *afinfo = rcu_dereference(afinfo_slots[family]);
    if (!afinfo)
        rcu_read_unlock();
    return afinfo;
}

void xfrm_state_put_afinfo(struct xfrm_state_afinfo *) { rcu_read_unlock(); }

int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
    return map_change<const struct xfrm_type>(
        family, &xfrm_type_lock, [type](struct xfrm_state_afinfo *a) -> auto & { return a->type_map[type->proto]; },
        nullptr, type, -EEXIST, [](struct xfrm_state_afinfo *) { return 0; });
}

int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
    return map_change<const struct xfrm_type>(
        family, &xfrm_type_lock, [type](struct xfrm_state_afinfo *a) -> auto & { return a->type_map[type->proto]; },
        type, nullptr, -ENOENT, [](struct xfrm_state_afinfo *) { return 0; });
}

int xfrm_register_mode(struct xfrm_mode *mode, int family)
{
    if (mode->encap >= XFRM_MODE_MAX)
        return -EINVAL;
    return map_change<struct xfrm_mode>(
        (unsigned int)family, &xfrm_mode_lock,
        [mode](struct xfrm_state_afinfo *a) -> auto & { return a->mode_map[mode->encap]; }, nullptr, mode, -EEXIST,
        [mode](struct xfrm_state_afinfo *a) {
            // A mode keeps its family's module loaded.
            if (!try_module_get(a->owner))
                return -ENOENT;
            mode->afinfo = a;
            return 0;
        });
}

int xfrm_unregister_mode(struct xfrm_mode *mode, int family)
{
    if (mode->encap >= XFRM_MODE_MAX)
        return -EINVAL;
    return map_change<struct xfrm_mode>(
        (unsigned int)family, &xfrm_mode_lock,
        [mode](struct xfrm_state_afinfo *a) -> auto & { return a->mode_map[mode->encap]; }, mode, nullptr, -ENOENT,
        [](struct xfrm_state_afinfo *a) {
            module_put(a->owner);
            return 0;
        });
}

int __xfrm_init_state(struct xfrm_state *x, bool init_replay)
{
    unsigned int family = x->props.family;
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
    xfrm_state_put_afinfo(afinfo);
    if (err)
        return err;

    err = -EPROTONOSUPPORT;
    if (x->sel.family != 0) {
        struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, x->sel.family);
        if (!inner)
            return err;
        if (!is_tunnel(inner) && family != x->sel.family) {
            xfrm_put_mode(inner);
            return err;
        }
        x->inner_mode = inner;
    } else {
        unsigned int iafamily = family == FAM_INET ? FAM_INET6 : FAM_INET;
        struct xfrm_mode *inner = xfrm_get_mode(x->props.mode, family);
        if (!inner)
            return err;
        if (!is_tunnel(inner)) {
            xfrm_put_mode(inner);
            return err;
        }
        x->inner_mode = inner;
        struct xfrm_mode *iaf = xfrm_get_mode(x->props.mode, iafamily);
        if (iaf) {
            if (is_tunnel(iaf))
                x->inner_mode_iaf = iaf;
            else
                xfrm_put_mode(iaf);
        }
    }

    x->type = xfrm_get_type(x->id.proto, family);
    if (!x->type)
        return err;
    err = x->type->init_state ? x->type->init_state(x) : 0;
    if (err)
        return err;

    x->outer_mode = xfrm_get_mode(x->props.mode, family);
    if (!x->outer_mode)
        return -EPROTONOSUPPORT;
    if (init_replay) {
        err = xfrm_init_replay(x);
        if (err)
            return err;
    }
    x->km.state = XFRM_STATE_VALID;
    return 0;
}

int xfrm_init_state(struct xfrm_state *x) { return __xfrm_init_state(x, true); }

int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family, struct net *net)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    int err = afinfo->tmpl_sort ? afinfo->tmpl_sort(dst, src, n) : copy_in_order(dst, src, n);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}

int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    struct net *net = n > 0 ? xs_net(*src) : nullptr;
    if (net)
        spin_lock_bh(&net->xfrm.xfrm_state_lock);
    int err = afinfo->state_sort ? afinfo->state_sort(dst, src, n) : copy_in_order(dst, src, n);
    if (net)
        spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}

// What key managers, transform types and modes bind to.
EXPORT_SYMBOL(xfrm_state_register_afinfo);
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);
EXPORT_SYMBOL(xfrm_state_get_afinfo);
EXPORT_SYMBOL(xfrm_state_put_afinfo);
EXPORT_SYMBOL(xfrm_register_type);
EXPORT_SYMBOL(xfrm_unregister_type);
EXPORT_SYMBOL(xfrm_register_mode);
EXPORT_SYMBOL(xfrm_unregister_mode);
EXPORT_SYMBOL(xfrm_init_state);
EXPORT_SYMBOL(__xfrm_init_state);
