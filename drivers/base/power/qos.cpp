// Per-device constraints: resume latency (run-time PM refuses to suspend
// a device whose aggregate is negative), latency tolerance (handed to the
// device's own operation) and flags, on the engine of kernel/power/qos.cpp.
//
// The record is allocated on first use and replaced by a "gone" marker
// at teardown, after which every add fails with -ENODEV.  Lock order:
// dev_pm_qos_sysfs_mtx, dev_pm_qos_mtx, the device's power lock; readers
// of the aggregate take only the power lock.
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

DEFINE_MUTEX(dev_pm_qos_mtx);
DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);
BLOCKING_NOTIFIER_HEAD(dev_pm_notifiers);

// Not a real allocation: a record pointer that says "torn down".
struct dev_pm_qos *const qos_gone = reinterpret_cast<struct dev_pm_qos *>(-ENODEV);

bool qos_live(struct dev_pm_qos *qos) { return qos && qos != qos_gone; }

s32 request_value(struct dev_pm_qos_request *req)
{
    return req->type == DEV_PM_QOS_FLAGS ? req->data.flr.flags : req->data.pnode.prio;
}

int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action, s32 value)
{
    struct dev_pm_qos *qos = req->dev->power.qos;
    int ret;
    switch (req->type) {
    case DEV_PM_QOS_RESUME_LATENCY:
        ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
        if (ret) {
            value = pm_qos_read_value(&qos->resume_latency);
            blocking_notifier_call_chain(&dev_pm_notifiers, (unsigned long)value, req);
        }
        break;
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
        if (ret) {
            value = pm_qos_read_value(&qos->latency_tolerance);
            req->dev->power.set_latency_tolerance(req->dev, value);
        }
        break;
    case DEV_PM_QOS_FLAGS:
        ret = pm_qos_update_flags(&qos->flags, &req->data.flr, action, value);
        break;
    default:
        ret = -EINVAL;
    }
    return ret;
}

// A fresh record: the resume latency with a chain of its own, the
// tolerance "no constraint" at -1, no flags.
int dev_pm_qos_constraints_allocate(struct device *dev)
{
    auto *qos = static_cast<struct dev_pm_qos *>(kzalloc(sizeof(struct dev_pm_qos), GFP_KERNEL_CTX));
    if (!qos)
        return -ENOMEM;
    auto *n = static_cast<struct blocking_notifier_head *>(kzalloc(sizeof(struct blocking_notifier_head), GFP_KERNEL_CTX));
    if (!n) {
        kfree(qos);
        return -ENOMEM;
    }
    BLOCKING_INIT_NOTIFIER_HEAD(n);

    struct pm_qos_constraints *c = &qos->resume_latency;
    plist_head_init(&c->list);
    c->target_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
    c->default_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
    c->no_constraint_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = n;

    c = &qos->latency_tolerance;
    plist_head_init(&c->list);
    c->target_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
    c->default_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
    c->no_constraint_value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    c->type = PM_QOS_MIN;

    INIT_LIST_HEAD(&qos->flags.list);

    spin_lock_irq(&dev->power.lock);
    dev->power.qos = qos;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

// dev_pm_qos_mtx held.
int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
                             enum dev_pm_qos_req_type type, s32 value)
{
    if (!dev || !req)
        return -EINVAL;
    if (type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance)
        return -EINVAL;
    if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n",
             "__dev_pm_qos_add_request"))
        return -EINVAL;
    int ret = 0;
    if (dev->power.qos == qos_gone)
        ret = -ENODEV;
    else if (!dev->power.qos)
        ret = dev_pm_qos_constraints_allocate(dev);
    if (!ret) {
        req->dev = dev;
        req->type = type;
        ret = apply_constraint(req, PM_QOS_ADD_REQ, value);
    }
    return ret;
}

int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
    if (!req)
        return -EINVAL;
    if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n",
             "__dev_pm_qos_update_request"))
        return -EINVAL;
    if (!qos_live(req->dev->power.qos))
        return -ENODEV;
    switch (req->type) {
    case DEV_PM_QOS_RESUME_LATENCY:
    case DEV_PM_QOS_LATENCY_TOLERANCE:
    case DEV_PM_QOS_FLAGS:
        break;
    default:
        return -EINVAL;
    }
    if (request_value(req) == new_value)
        return 0;
    return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
}

int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n",
             "__dev_pm_qos_remove_request"))
        return -EINVAL;
    if (!qos_live(req->dev->power.qos))
        return -ENODEV;
    int ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
    return ret;
}

// dev_pm_qos_mtx held: drops and frees one of the requests this file owns.
void __dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
    struct dev_pm_qos *qos = dev->power.qos;
    if (!qos_live(qos))
        return;
    struct dev_pm_qos_request *req = nullptr;
    switch (type) {
    case DEV_PM_QOS_RESUME_LATENCY:
        req = qos->resume_latency_req;
        qos->resume_latency_req = nullptr;
        break;
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        req = qos->latency_tolerance_req;
        qos->latency_tolerance_req = nullptr;
        break;
    case DEV_PM_QOS_FLAGS:
        req = qos->flags_req;
        qos->flags_req = nullptr;
        break;
    }
    if (req) {
        __dev_pm_qos_remove_request(req);
        kfree(req);
    }
}

void dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
    mutex_lock(&dev_pm_qos_mtx);
    __dev_pm_qos_drop_user_request(dev, type);
    mutex_unlock(&dev_pm_qos_mtx);
}

void __dev_pm_qos_hide_latency_limit(struct device *dev)
{
    if (qos_live(dev->power.qos) && dev->power.qos->resume_latency_req)
        __dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
}

void __dev_pm_qos_hide_flags(struct device *dev)
{
    if (qos_live(dev->power.qos) && dev->power.qos->flags_req)
        __dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);
}

// Removes every request of a list on behalf of owners that are gone; their
// memory is only cleared.
void flush_pnode_list(struct pm_qos_constraints *c)
{
    struct plist_node *node, *n;
    plist_for_each_safe(node, n, &c->list)
    {
        auto *req = container_of(node, struct dev_pm_qos_request, data.pnode);
        apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
        memset(req, 0, sizeof(*req));
    }
}

// One installer for both user-visible limits, so the two cannot drift
// apart.  keep_active wakes the device only once the request exists, which
// is where the flags always did it.
int expose_user_request(struct device *dev, enum dev_pm_qos_req_type type, s32 value,
                        struct dev_pm_qos_request *dev_pm_qos::*slot, int (*sysfs_add)(struct device *),
                        bool keep_active)
{
    auto *req = static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL_CTX));
    if (!req)
        return -ENOMEM;
    int ret = dev_pm_qos_add_request(dev, req, type, value);
    if (ret < 0) {
        kfree(req);
        return ret;
    }

    if (keep_active)
        pm_runtime_get_sync(dev);
    mutex_lock(&dev_pm_qos_sysfs_mtx);
    mutex_lock(&dev_pm_qos_mtx);
    if (!qos_live(dev->power.qos))
        ret = -ENODEV;
    else if (dev->power.qos->*slot)
        ret = -EEXIST;
    if (ret < 0) {
        __dev_pm_qos_remove_request(req);
        kfree(req);
        mutex_unlock(&dev_pm_qos_mtx);
        goto out;
    }
    dev->power.qos->*slot = req;
    mutex_unlock(&dev_pm_qos_mtx);

    ret = sysfs_add(dev);
    if (ret)
        dev_pm_qos_drop_user_request(dev, type);
out:
    mutex_unlock(&dev_pm_qos_sysfs_mtx);
    if (keep_active)
        pm_runtime_put(dev);
    return ret;
}

} // namespace

extern "C" {

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
                           s32 value)
{
    mutex_lock(&dev_pm_qos_mtx);
    int ret = __dev_pm_qos_add_request(dev, req, type, value);
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
    mutex_lock(&dev_pm_qos_mtx);
    int ret = __dev_pm_qos_update_request(req, new_value);
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
    mutex_lock(&dev_pm_qos_mtx);
    int ret = __dev_pm_qos_remove_request(req);
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
                                    enum dev_pm_qos_req_type type, s32 value)
{
    struct device *ancestor = dev->parent;
    int ret = -ENODEV;
    switch (type) {
    case DEV_PM_QOS_RESUME_LATENCY:
        while (ancestor && !ancestor->power.ignore_children)
            ancestor = ancestor->parent;
        break;
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        while (ancestor && !ancestor->power.set_latency_tolerance)
            ancestor = ancestor->parent;
        break;
    default:
        ancestor = nullptr;
    }
    if (ancestor)
        ret = dev_pm_qos_add_request(ancestor, req, type, value);
    if (ret < 0)
        req->dev = nullptr;
    return ret;
}

int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier)
{
    int ret = 0;
    mutex_lock(&dev_pm_qos_mtx);
    if (dev->power.qos == qos_gone)
        ret = -ENODEV;
    else if (!dev->power.qos)
        ret = dev_pm_qos_constraints_allocate(dev);
    if (!ret)
        ret = blocking_notifier_chain_register(dev->power.qos->resume_latency.notifiers, notifier);
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier)
{
    int retval = 0;
    mutex_lock(&dev_pm_qos_mtx);
    if (qos_live(dev->power.qos))
        retval = blocking_notifier_chain_unregister(dev->power.qos->resume_latency.notifiers, notifier);
    mutex_unlock(&dev_pm_qos_mtx);
    return retval;
}

int dev_pm_qos_add_global_notifier(struct notifier_block *notifier)
{
    return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}

int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier)
{
    return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}

s32 __dev_pm_qos_read_value(struct device *dev)
{
    struct dev_pm_qos *qos = dev->power.qos;
    return qos_live(qos) ? pm_qos_read_value(&qos->resume_latency) : 0;
}

s32 dev_pm_qos_read_value(struct device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    s32 ret = __dev_pm_qos_read_value(dev);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return ret;
}

enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
    struct dev_pm_qos *qos = dev->power.qos;
    if (!qos_live(qos) || list_empty(&qos->flags.list))
        return PM_QOS_FLAGS_UNDEFINED;
    s32 val = qos->flags.effective_flags & mask;
    if (!val)
        return PM_QOS_FLAGS_NONE;
    return val == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
    unsigned long irqflags;
    spin_lock_irqsave(&dev->power.lock, irqflags);
    enum pm_qos_flags_status ret = __dev_pm_qos_flags(dev, mask);
    spin_unlock_irqrestore(&dev->power.lock, irqflags);
    return ret;
}

void dev_pm_qos_constraints_destroy(struct device *dev)
{
    mutex_lock(&dev_pm_qos_sysfs_mtx);
    // The exposed files go first, so no writer reaches a freed request.
    // A device that never reached sysfs has none.
    if (device_is_registered(dev)) {
        pm_qos_sysfs_remove_resume_latency(dev);
        pm_qos_sysfs_remove_flags(dev);
    }

    mutex_lock(&dev_pm_qos_mtx);
    __dev_pm_qos_hide_latency_limit(dev);
    __dev_pm_qos_hide_flags(dev);

    struct dev_pm_qos *qos = dev->power.qos;
    if (qos_live(qos)) {
        flush_pnode_list(&qos->resume_latency);
        flush_pnode_list(&qos->latency_tolerance);
        struct pm_qos_flags_request *f, *tmp;
        list_for_each_entry_safe(f, tmp, &qos->flags.list, node)
        {
            auto *req = container_of(f, struct dev_pm_qos_request, data.flr);
            apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
            memset(req, 0, sizeof(*req));
        }
        // The user's tolerance request was cleared with the rest; its
        // memory is ours.
        kfree(qos->latency_tolerance_req);

        spin_lock_irq(&dev->power.lock);
        dev->power.qos = qos_gone;
        spin_unlock_irq(&dev->power.lock);
        kfree(qos->resume_latency.notifiers);
        kfree(qos);
    } else {
        spin_lock_irq(&dev->power.lock);
        dev->power.qos = qos_gone;
        spin_unlock_irq(&dev->power.lock);
    }
    mutex_unlock(&dev_pm_qos_mtx);
    mutex_unlock(&dev_pm_qos_sysfs_mtx);
}

int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
    if (!device_is_registered(dev) || value < 0)
        return -EINVAL;
    return expose_user_request(dev, DEV_PM_QOS_RESUME_LATENCY, value, &dev_pm_qos::resume_latency_req,
                               pm_qos_sysfs_add_resume_latency, false);
}

void dev_pm_qos_hide_latency_limit(struct device *dev)
{
    mutex_lock(&dev_pm_qos_sysfs_mtx);
    pm_qos_sysfs_remove_resume_latency(dev);
    mutex_lock(&dev_pm_qos_mtx);
    __dev_pm_qos_hide_latency_limit(dev);
    mutex_unlock(&dev_pm_qos_mtx);
    mutex_unlock(&dev_pm_qos_sysfs_mtx);
}

int dev_pm_qos_expose_flags(struct device *dev, s32 val)
{
    if (!device_is_registered(dev))
        return -EINVAL;
    return expose_user_request(dev, DEV_PM_QOS_FLAGS, val, &dev_pm_qos::flags_req, pm_qos_sysfs_add_flags, true);
}

void dev_pm_qos_hide_flags(struct device *dev)
{
    pm_runtime_get_sync(dev);
    mutex_lock(&dev_pm_qos_sysfs_mtx);
    pm_qos_sysfs_remove_flags(dev);
    mutex_lock(&dev_pm_qos_mtx);
    __dev_pm_qos_hide_flags(dev);
    mutex_unlock(&dev_pm_qos_mtx);
    mutex_unlock(&dev_pm_qos_sysfs_mtx);
    pm_runtime_put(dev);
}

int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
    int ret;
    pm_runtime_get_sync(dev);
    mutex_lock(&dev_pm_qos_mtx);
    if (!qos_live(dev->power.qos) || !dev->power.qos->flags_req) {
        ret = -EINVAL;
    } else {
        s32 value = dev_pm_qos_requested_flags(dev);
        if (set)
            value |= mask;
        else
            value &= ~mask;
        ret = __dev_pm_qos_update_request(dev->power.qos->flags_req, value);
    }
    mutex_unlock(&dev_pm_qos_mtx);
    pm_runtime_put(dev);
    return ret;
}

s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev)
{
    mutex_lock(&dev_pm_qos_mtx);
    s32 ret = qos_live(dev->power.qos) && dev->power.qos->latency_tolerance_req
                  ? dev->power.qos->latency_tolerance_req->data.pnode.prio
                  : PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val)
{
    int ret;
    mutex_lock(&dev_pm_qos_mtx);
    if (!qos_live(dev->power.qos) || !dev->power.qos->latency_tolerance_req) {
        if (val < 0) {
            ret = -EINVAL;
            goto out;
        }
        auto *req =
            static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL_CTX));
        if (!req) {
            ret = -ENOMEM;
            goto out;
        }
        ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
        if (ret < 0) {
            kfree(req);
            goto out;
        }
        dev->power.qos->latency_tolerance_req = req;
    } else if (val < 0) {
        __dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
        ret = 0;
    } else {
        ret = __dev_pm_qos_update_request(dev->power.qos->latency_tolerance_req, val);
    }
out:
    mutex_unlock(&dev_pm_qos_mtx);
    return ret;
}

s32 dev_pm_qos_requested_resume_latency(struct device *dev)
{
    return dev->power.qos->resume_latency_req->data.pnode.prio;
}

s32 dev_pm_qos_requested_flags(struct device *dev) { return dev->power.qos->flags_req->data.flr.flags; }

} // extern "C"
