// The quality-of-service engine (sorted request lists with one aggregate,
// flag unions) and the system classes built on it, with their character
// devices: an open file holds one request, a write changes it, closing
// the file drops it.
//
// `pm_qos_lock` covers every list and aggregate, device constraints
// included; notifier chains run after it is released and may sleep.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/miscdevice.h>
#include <tovix/pm_qos.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/workqueue.h>

extern "C" {
DEFINE_SPINLOCK(pm_qos_lock);
}

namespace {

struct pm_qos_object {
    struct pm_qos_constraints *constraints;
    struct miscdevice pm_qos_power_miscdev;
    const char *name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

struct pm_qos_constraints cpu_dma_constraints = {
    .list = PLIST_HEAD_INIT(cpu_dma_constraints.list),
    .target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .no_constraint_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &cpu_dma_lat_notifier,
};
struct pm_qos_constraints network_lat_constraints = {
    .list = PLIST_HEAD_INIT(network_lat_constraints.list),
    .target_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .no_constraint_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &network_lat_notifier,
};
struct pm_qos_constraints network_tput_constraints = {
    .list = PLIST_HEAD_INIT(network_tput_constraints.list),
    .target_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .no_constraint_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .type = PM_QOS_MAX,
    .notifiers = &network_throughput_notifier,
};

struct pm_qos_object null_pm_qos = {.constraints = nullptr, .pm_qos_power_miscdev = {}, .name = ""};
struct pm_qos_object cpu_dma_pm_qos = {
    .constraints = &cpu_dma_constraints, .pm_qos_power_miscdev = {}, .name = "cpu_dma_latency"};
struct pm_qos_object network_lat_pm_qos = {
    .constraints = &network_lat_constraints, .pm_qos_power_miscdev = {}, .name = "network_latency"};
struct pm_qos_object network_throughput_pm_qos = {
    .constraints = &network_tput_constraints, .pm_qos_power_miscdev = {}, .name = "network_throughput"};

struct pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {
    &null_pm_qos,
    &cpu_dma_pm_qos,
    &network_lat_pm_qos,
    &network_throughput_pm_qos,
};

s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
    if (plist_head_empty(&c->list))
        return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    default:
        // A record nobody set up: the empty answer is the only sane one.
        WARN(1, "Unknown PM QoS type in %s\n", __func__);
        return PM_QOS_DEFAULT_VALUE;
    }
}

s32 flags_effective(struct pm_qos_flags *pqf)
{
    return list_empty(&pqf->list) ? 0 : pqf->effective_flags;
}

void pm_qos_work_fn(struct work_struct *work)
{
    struct pm_qos_request *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
    if (req->node.prio != PM_QOS_DEFAULT_VALUE)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
                             PM_QOS_DEFAULT_VALUE);
}

void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    if (new_value != req->node.prio)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
                             new_value);
}

// ---- The character devices.

int find_pm_qos_object_by_minor(int minor)
{
    for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
        if (minor == pm_qos_array[i]->pm_qos_power_miscdev.minor)
            return i;
    return -1;
}

int pm_qos_power_open(struct inode *inode, struct file *filp)
{
    int pm_qos_class = find_pm_qos_object_by_minor(iminor(inode));
    if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
        return -EPERM;
    auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL_CTX));
    if (!req)
        return -ENOMEM;
    pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
    filp->private_data = req;
    return 0;
}

int pm_qos_power_release(struct inode *, struct file *filp)
{
    auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

ssize_t pm_qos_power_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
    auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
    if (!req || !pm_qos_request_active(req))
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&pm_qos_lock, flags);
    s32 value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
    spin_unlock_irqrestore(&pm_qos_lock, flags);
    return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

ssize_t pm_qos_power_write(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
    s32 value;
    if (count == sizeof(s32)) {
        if (copy_from_user(&value, buf, sizeof(s32)))
            return -EFAULT;
    } else {
        int ret = kstrtoint_from_user(buf, count, 16, &value);
        if (ret)
            return ret;
    }
    pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
    return count;
}

// Operation tables name only the entries they fill.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constinit const struct file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};
#pragma GCC diagnostic pop

int register_pm_qos_misc(struct pm_qos_object *qos)
{
    qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
    qos->pm_qos_power_miscdev.name = qos->name;
    qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
    return misc_register(&qos->pm_qos_power_miscdev);
}

int pm_qos_power_init(void)
{
    for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
        int ret = register_pm_qos_misc(pm_qos_array[i]);
        if (ret < 0) {
            printk(KERN_ERR "pm_qos_param: %s setup failed\n", pm_qos_array[i]->name);
            return ret;
        }
    }
    return 0;
}

} // namespace

late_initcall(pm_qos_power_init);

extern "C" {

s32 pm_qos_read_value(struct pm_qos_constraints *c) { return __atomic_load_n(&c->target_value, __ATOMIC_RELAXED); }

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value)
{
    unsigned long flags;
    spin_lock_irqsave(&pm_qos_lock, flags);
    s32 prev_value = pm_qos_get_value(c);
    int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;

    switch (action) {
    case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
    case PM_QOS_UPDATE_REQ:
        // The list keeps its order only if the node is taken off before
        // its priority changes.
        plist_del(node, &c->list);
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
    }

    s32 curr_value = pm_qos_get_value(c);
    __atomic_store_n(&c->target_value, curr_value, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&pm_qos_lock, flags);

    if (prev_value == curr_value)
        return 0;
    if (c->notifiers)
        blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
    return 1;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
                         enum pm_qos_req_action action, s32 val)
{
    unsigned long irqflags;
    spin_lock_irqsave(&pm_qos_lock, irqflags);
    s32 prev_value = flags_effective(pqf);

    auto remove = [pqf, req] {
        list_del(&req->node);
        s32 all = 0;
        struct pm_qos_flags_request *r;
        list_for_each_entry(r, &pqf->list, node) all |= r->flags;
        pqf->effective_flags = all;
    };
    switch (action) {
    case PM_QOS_REMOVE_REQ:
        remove();
        break;
    case PM_QOS_UPDATE_REQ:
        remove();
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        pqf->effective_flags |= val;
        break;
    }

    s32 curr_value = flags_effective(pqf);
    spin_unlock_irqrestore(&pm_qos_lock, irqflags);
    return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }

int pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
    if (!req)
        return;
    if (pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "pm_qos_add_request() called for already added request\n");
        return;
    }
    req->pm_qos_class = pm_qos_class;
    INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
    pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "pm_qos_update_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
}

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us)
{
    if (!req)
        return;
    if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
        return;
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
    schedule_delayed_work(&req->work, usecs_to_jiffies(timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "pm_qos_remove_request() called for unknown object\n");
        return;
    }
    cancel_delayed_work_sync(&req->work);
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                         PM_QOS_DEFAULT_VALUE);
    memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
    return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

} // extern "C"
