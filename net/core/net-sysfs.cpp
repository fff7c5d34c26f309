// The class "net": every registered network device is a class device
// named after it, with a "queues" directory holding one "rx-N" and one
// "tx-N" object per real queue.  The class is tagged by network
// namespace, so a sysfs mount shows the devices of the namespace that
// mounted it, and two namespaces can each have their "lo".
//
// The device's memory goes with the last reference to its class device
// (every queue object holds a device reference too): `netdev_release`.
// The device attributes are not built; the directories carry only the
// device model's own files ("uevent", links).
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/panic.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/sock.h>

#include "net-sysfs.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- The namespace type of the class.

bool net_current_may_mount()
{
    struct net *net = current->nsproxy->net_ns;
    return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

// A sysfs super block keeps the memory of its namespace, not its life:
// a mount must not hold a namespace's devices.
void *net_grab_current_ns()
{
    struct net *ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;
    if (ns)
        atomic_inc(&ns->passive);
    return ns;
}

const void *net_initial_ns() { return &init_net; }

const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

constinit const struct kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

// ---- The class.

int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
    struct net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Runs after the last reference: the device core has released it.
void netdev_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    netdev_freemem(dev);
}

const void *net_namespace(struct device *d) { return dev_net(to_net_dev(d)); }

struct class_ net_class = {
    .name = "net",
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
};

// ---- Queue objects.

const void *queue_namespace_of(struct net_device *dev)
{
    struct device *d = &dev->dev;
    if (d->class_ && d->class_->ns_type)
        return d->class_->namespace_(d);
    return nullptr;
}

void rx_queue_release(struct kobject *kobj)
{
    struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);
    // Steering maps are only written by the queue attributes, which are
    // not built: nothing to free here yet.
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void *rx_queue_namespace(struct kobject *kobj)
{
    return queue_namespace_of(container_of(kobj, struct netdev_rx_queue, kobj)->dev);
}

struct kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .namespace_ = rx_queue_namespace,
};

void netdev_queue_release(struct kobject *kobj)
{
    struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void *netdev_queue_namespace(struct kobject *kobj)
{
    return queue_namespace_of(container_of(kobj, struct netdev_queue, kobj)->dev);
}

struct kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .namespace_ = netdev_queue_namespace,
};

int rx_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_rx_queue *queue = dev->_rx + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error) {
        // The put would drop a device reference never taken.
        kobj->ktype = nullptr;
        kobject_put(kobj);
        return error;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    dev_hold(queue->dev);
    return 0;
}

int netdev_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_queue *queue = dev->_tx + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (error) {
        kobj->ktype = nullptr;
        kobject_put(kobj);
        return error;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    dev_hold(queue->dev);
    return 0;
}

int register_queue_kobjects(struct net_device *dev)
{
    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    int real_rx = (int)dev->real_num_rx_queues;
    int real_tx = (int)dev->real_num_tx_queues;
    int error = net_rx_queue_update_kobjects(dev, 0, real_rx);
    if (error) {
        real_rx = 0;
        real_tx = 0;
        goto error;
    }
    error = netdev_queue_update_kobjects(dev, 0, real_tx);
    if (error) {
        real_tx = 0;
        goto error;
    }
    return 0;

error:
    netdev_queue_update_kobjects(dev, real_tx, 0);
    net_rx_queue_update_kobjects(dev, real_rx, 0);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
    return error;
}

void remove_queue_kobjects(struct net_device *dev)
{
    net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
}

bool class_registered;

} // namespace

extern "C" {

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    // On failure this removes the ones just added.
    while (--i >= new_num)
        kobject_put(&dev->_rx[i].kobj);
    return error;
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num)
        kobject_put(&dev->_tx[i].kobj);
    return error;
}

int netdev_register_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    dev->groups = ndev->sysfs_groups;
    dev_set_name(dev, "%s", ndev->name);

    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        device_del(dev);
        return error;
    }
    return 0;
}

void netdev_unregister_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    kobject_get(&dev->kobj);
    remove_queue_kobjects(ndev);
    device_del(dev);
    // The reference taken above keeps the record until the device core's
    // final release drops it (netdev_run_todo), beside free_netdev's.
}

// Registers the namespace type and the class; the network start-up calls
// it before any device registers (a second call does nothing).
int netdev_kobject_init(void)
{
    if (class_registered)
        return 0;
    NOT_BUILT("network device sysfs attributes (/sys/class/net/<dev>/ files and statistics)");
    kobj_ns_type_register(&net_ns_type_operations);
    int error = class_register(&net_class);
    if (!error)
        class_registered = true;
    return error;
}

} // extern "C"

namespace {

int __init net_class_init(void)
{
    int error = netdev_kobject_init();
    if (error)
        panic("Could not register the network device class: %d", error);
    return 0;
}

} // namespace

postcore_initcall(net_class_init);
