// Component aggregation.  One mutex covers everything: registration,
// bring-up and take-down, and the bind and unbind callbacks, which run
// with it held.  Managed-resource groups make each binding step undoable:
// what a component's bind acquires goes with its unbind.
#include <tovix/bug.h>
#include <tovix/component.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>

struct master {
    struct list_head node;
    struct list_head components; // matched to it, in matching order
    bool bound;
    const struct component_master_ops *ops;
    struct device *dev;
};

namespace {

struct component {
    struct list_head node;        // all components, in registration order
    struct list_head master_node; // its master's list
    struct master *master;
    bool bound;
    const struct component_ops *ops;
    struct device *dev;
};

DEFINE_MUTEX(component_mutex);
LIST_HEAD(component_list);
// Newest first.
LIST_HEAD(masters);

struct master *__master_find(struct device *dev, const struct component_master_ops *ops)
{
    struct master *m;
    list_for_each_entry (m, &masters, node)
        if (m->dev == dev && (!ops || m->ops == ops))
            return m;
    return nullptr;
}

// Lets go of every component matched so far.
void master_remove_components(struct master *master)
{
    while (!list_empty(&master->components)) {
        struct component *c = list_first_entry(&master->components, struct component, master_node);
        list_del(&c->master_node);
        WARN_ON(c->master != master);
        c->master = nullptr;
    }
}

// 1 when bound now, 0 when not (yet), a negative error when binding failed.
int try_to_bring_up_master(struct master *master, struct component *component)
{
    int ret;

    if (master->bound)
        return 0;
    if (master->ops->add_components(master->dev, master)) {
        master_remove_components(master);
        return 0;
    }
    // Complete, but not with the component that just came: not this one's.
    if (component && component->master != master) {
        master_remove_components(master);
        return 0;
    }
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL_CTX)) {
        master_remove_components(master);
        return -ENOMEM;
    }
    ret = master->ops->bind(master->dev);
    if (ret < 0) {
        devres_release_group(master->dev, nullptr);
        dev_info(master->dev, "master bind failed: %d\n", ret);
        master_remove_components(master);
        return ret;
    }
    master->bound = true;
    return 1;
}

int try_to_bring_up_masters(struct component *component)
{
    struct master *m;
    int ret = 0;

    list_for_each_entry (m, &masters, node) {
        ret = try_to_bring_up_master(m, component);
        if (ret != 0)
            break;
    }
    return ret;
}

void take_down_master(struct master *master)
{
    if (master->bound) {
        master->ops->unbind(master->dev);
        devres_release_group(master->dev, nullptr);
        master->bound = false;
    }
    master_remove_components(master);
}

void component_unbind(struct component *component, struct master *master, void *data)
{
    WARN_ON(!component->bound);
    component->ops->unbind(component->dev, master->dev, data);
    component->bound = false;
    // Whatever its bind acquired.
    devres_release_group(component->dev, component);
}

int component_bind(struct component *component, struct master *master, void *data)
{
    int ret;

    // The master's group catches what the component's bind allocates on
    // the master: released if the bind fails, kept if it succeeds.
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL_CTX))
        return -ENOMEM;
    if (!devres_open_group(component->dev, component, GFP_KERNEL_CTX)) {
        devres_release_group(master->dev, nullptr);
        return -ENOMEM;
    }

    dev_dbg(master->dev, "binding %s (ops %ps)\n", dev_name(component->dev), component->ops);
    ret = component->ops->bind(component->dev, master->dev, data);
    if (!ret) {
        component->bound = true;
        devres_close_group(component->dev, component);
        devres_remove_group(master->dev, nullptr);
        dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev),
                 static_cast<const void *>(component->ops));
    } else {
        devres_release_group(component->dev, component);
        devres_release_group(master->dev, nullptr);
        dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
                static_cast<const void *>(component->ops), ret);
    }
    return ret;
}

} // namespace

extern "C" {

int component_master_add_child(struct master *master, int (*compare)(struct device *, void *), void *compare_data)
{
    struct component *c;
    list_for_each_entry (c, &component_list, node) {
        if (c->master)
            continue;
        if (compare(c->dev, compare_data)) {
            c->master = master;
            list_add_tail(&c->master_node, &master->components);
            return 0;
        }
    }
    return -ENXIO;
}

int component_master_add(struct device *dev, const struct component_master_ops *ops)
{
    auto *master = static_cast<struct master *>(kzalloc(sizeof(struct master), GFP_KERNEL_CTX));
    if (!master)
        return -ENOMEM;
    master->dev = dev;
    master->ops = ops;
    INIT_LIST_HEAD(&master->components);

    mutex_lock(&component_mutex);
    list_add(&master->node, &masters);
    int ret = try_to_bring_up_master(master, nullptr);
    if (ret < 0) {
        list_del(&master->node);
        kfree(master);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
    mutex_lock(&component_mutex);
    struct master *master = __master_find(dev, ops);
    if (master) {
        take_down_master(master);
        list_del(&master->node);
        kfree(master);
    }
    mutex_unlock(&component_mutex);
}

void component_unbind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = __master_find(master_dev, nullptr);
    if (!master)
        return;
    struct component *c;
    list_for_each_entry_reverse (c, &master->components, master_node)
        component_unbind(c, master, data);
}

int component_bind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = __master_find(master_dev, nullptr);
    if (!master)
        return -EINVAL;

    struct component *c;
    int ret = 0;
    list_for_each_entry (c, &master->components, master_node) {
        ret = component_bind(c, master, data);
        if (ret)
            break;
    }
    // Those bound before the one that failed are undone, newest first.
    if (ret)
        list_for_each_entry_continue_reverse (c, &master->components, master_node)
            component_unbind(c, master, data);
    return ret;
}

int component_add(struct device *dev, const struct component_ops *ops)
{
    auto *component = static_cast<struct component *>(kzalloc(sizeof(struct component), GFP_KERNEL_CTX));
    if (!component)
        return -ENOMEM;
    component->ops = ops;
    component->dev = dev;
    dev_dbg(dev, "adding component (ops %ps)\n", ops);

    mutex_lock(&component_mutex);
    list_add_tail(&component->node, &component_list);
    int ret = try_to_bring_up_masters(component);
    if (ret < 0) {
        list_del(&component->node);
        kfree(component);
    }
    mutex_unlock(&component_mutex);
    return ret < 0 ? ret : 0;
}

void component_del(struct device *dev, const struct component_ops *ops)
{
    struct component *c, *component = nullptr;

    mutex_lock(&component_mutex);
    list_for_each_entry (c, &component_list, node) {
        if (c->dev == dev && c->ops == ops) {
            list_del(&c->node);
            component = c;
            break;
        }
    }
    if (component && component->master)
        take_down_master(component->master);
    mutex_unlock(&component_mutex);

    WARN_ON(!component);
    kfree(component);
}

} // extern "C"
