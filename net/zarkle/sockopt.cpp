// Socket-option ranges: a module answers a half-open range of option
// numbers of one family, and the IPv4 and IPv6 option code offers it the
// options no table of theirs knows.  One option mutex; the lookup waits
// for it interruptibly and holds the found range's module while calling.
#include <tovix/zarkle.h>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/module.h>
#include <tovix/mutex.h>

namespace {

DEFINE_MUTEX(zk_sockopt_mutex);
LIST_HEAD(zk_sockopts);

bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The range of pf that answers `val` for get or set, its module held.
struct zk_sockopt_ops *zk_sockopt_find(u8 pf, int val, bool get)
{
    if (mutex_lock_interruptible(&zk_sockopt_mutex) != 0)
        return static_cast<struct zk_sockopt_ops *>(ERR_PTR(-EINTR));
    struct zk_sockopt_ops *ops;
    list_for_each_entry(ops, &zk_sockopts, list) {
        if (ops->pf != pf)
            continue;
        if (ops->owner && !try_module_get(ops->owner)) {
            ops = static_cast<struct zk_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
            goto out;
        }
        if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
                : (val >= ops->set_optmin && val < ops->set_optmax))
            goto out;
        if (ops->owner)
            module_put(ops->owner);
    }
    ops = static_cast<struct zk_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
out:
    mutex_unlock(&zk_sockopt_mutex);
    return ops;
}

} // namespace

extern "C" {

int zk_register_sockopt(struct zk_sockopt_ops *reg)
{
    if (mutex_lock_interruptible(&zk_sockopt_mutex) != 0)
        return -EINTR;
    int ret = 0;
    struct zk_sockopt_ops *ops;
    list_for_each_entry(ops, &zk_sockopts, list) {
        if (ops->pf == reg->pf &&
            (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
             overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
            ret = -EBUSY;
            goto out;
        }
    }
    list_add(&reg->list, &zk_sockopts);
out:
    mutex_unlock(&zk_sockopt_mutex);
    return ret;
}
EXPORT_SYMBOL(zk_register_sockopt);

void zk_unregister_sockopt(struct zk_sockopt_ops *reg)
{
    mutex_lock(&zk_sockopt_mutex);
    list_del(&reg->list);
    mutex_unlock(&zk_sockopt_mutex);
}
EXPORT_SYMBOL(zk_unregister_sockopt);

int zk_setsockopt(struct sock *sk, u8 pf, int val, char __user *opt, unsigned int len)
{
    struct zk_sockopt_ops *ops = zk_sockopt_find(pf, val, false);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int ret = ops->set(sk, val, opt, len);
    if (ops->owner)
        module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(zk_setsockopt);

int zk_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int *len)
{
    struct zk_sockopt_ops *ops = zk_sockopt_find(pf, val, true);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int ret = ops->get(sk, val, opt, len);
    if (ops->owner)
        module_put(ops->owner);
    return ret;
}
EXPORT_SYMBOL(zk_getsockopt);

} // extern "C"
