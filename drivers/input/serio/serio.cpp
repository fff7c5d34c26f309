// The serial I/O bus: ports, drivers, their matching and binding, the
// event work item that carries out what serio_event.cpp queues, and the
// sysfs control files.  Probing a device behind a port can take long, so
// every registration, attachment, rescan and reconnect runs in the work
// item under `serio_mutex`, never in the caller (which may be an
// interrupt handler).
#include "serio_internal.h"

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kobject.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/serio.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

namespace {

DEFINE_MUTEX(serio_mutex);
LIST_HEAD(serio_list);
long serio_no;

void serio_handle_event(struct work_struct *work);
DECLARE_WORK(serio_event_work, serio_handle_event);

// ---- binding a driver to a port (drv_mutex held by the callers below)

int serio_connect_driver(struct serio *serio, struct serio_driver *drv)
{
    mutex_lock(&serio->drv_mutex);
    int retval = drv->connect(serio, drv);
    mutex_unlock(&serio->drv_mutex);
    return retval;
}

int serio_reconnect_driver(struct serio *serio)
{
    int retval = -1;
    mutex_lock(&serio->drv_mutex);
    if (serio->drv && serio->drv->reconnect)
        retval = serio->drv->reconnect(serio);
    mutex_unlock(&serio->drv_mutex);
    return retval;
}

void serio_disconnect_driver(struct serio *serio)
{
    mutex_lock(&serio->drv_mutex);
    if (serio->drv)
        serio->drv->disconnect(serio);
    mutex_unlock(&serio->drv_mutex);
}

bool serio_match_port(const struct serio_device_id *ids, const struct serio *serio)
{
    for (; ids->type || ids->proto; ids++) {
        if ((ids->type == SERIO_ANY || ids->type == serio->id.type) &&
            (ids->proto == SERIO_ANY || ids->proto == serio->id.proto) &&
            (ids->extra == SERIO_ANY || ids->extra == serio->id.extra) &&
            (ids->id == SERIO_ANY || ids->id == serio->id.id))
            return true;
    }
    return false;
}

void serio_find_driver(struct serio *serio)
{
    int error = device_attach(&serio->dev);
    if (error < 0)
        dev_warn(&serio->dev, "device_attach() failed for %s (%s), error: %d\n", serio->phys, serio->name,
                 error);
}

void serio_release_port(struct device *dev)
{
    struct serio *serio = to_serio_port(dev);
    kfree(serio);
}

// ---- port life cycle (serio_mutex held)

void serio_add_port(struct serio *serio)
{
    struct serio *parent = serio->parent;
    if (parent) {
        serio_pause_rx(parent);
        list_add_tail(&serio->child_node, &parent->children);
        serio_continue_rx(parent);
    }
    list_add_tail(&serio->node, &serio_list);
    if (serio->start)
        serio->start(serio);
    int error = device_add(&serio->dev);
    if (error)
        dev_err(&serio->dev, "device_add() failed for %s (%s), error: %d\n", serio->phys, serio->name, error);
}

void serio_destroy_port(struct serio *serio)
{
    // A child still waiting for its registration is dropped unseen.
    while (struct serio *child = serio_get_pending_child(serio)) {
        serio_remove_pending_events(child);
        put_device(&child->dev);
    }
    if (serio->stop)
        serio->stop(serio);
    if (serio->parent) {
        serio_pause_rx(serio->parent);
        list_del_init(&serio->child_node);
        serio_continue_rx(serio->parent);
        serio->parent = nullptr;
    }
    if (device_is_registered(&serio->dev))
        device_del(&serio->dev);
    list_del_init(&serio->node);
    serio_remove_pending_events(serio);
    put_device(&serio->dev);
}

// Depth first: every leaf below the port loses its driver and goes away,
// then the port itself loses its driver.
void serio_disconnect_port(struct serio *serio)
{
    while (!list_empty(&serio->children)) {
        struct serio *s = serio;
        while (!list_empty(&s->children))
            s = list_first_entry(&s->children, struct serio, child_node);
        if (s == serio)
            break;
        device_release_driver(&s->dev);
        serio_destroy_port(s);
    }
    device_release_driver(&serio->dev);
}

int serio_reconnect_port(struct serio *serio)
{
    int error = serio_reconnect_driver(serio);
    if (error) {
        serio_disconnect_port(serio);
        serio_find_driver(serio);
    }
    return error;
}

struct serio *serio_next_sibling_up(struct serio *s, struct serio *root)
{
    while (s != root) {
        struct serio *parent = s->parent;
        if (!parent)
            return nullptr;
        if (s->child_node.next != &parent->children)
            return list_entry(s->child_node.next, struct serio, child_node);
        s = parent;
    }
    return nullptr;
}

// Pre-order over the subtree; a port whose reconnect failed was re-probed,
// so its old children are gone and the walk does not descend there.
void serio_reconnect_subtree(struct serio *root)
{
    struct serio *s = root;
    do {
        int error = serio_reconnect_port(s);
        if (!error && !list_empty(&s->children)) {
            s = list_first_entry(&s->children, struct serio, child_node);
            continue;
        }
        s = serio_next_sibling_up(s, root);
    } while (s);
}

void serio_attach_driver(struct serio_driver *drv)
{
    int error = driver_attach(&drv->driver);
    if (error)
        pr_warn("serio: driver_attach() failed for %s with error %d\n", drv->driver.name, error);
}

void serio_handle_event(struct work_struct *)
{
    mutex_lock(&serio_mutex);
    while (struct serio_event *event = serio_get_event()) {
        switch (event->type) {
        case SERIO_REGISTER_PORT:
            serio_add_port(static_cast<struct serio *>(event->object));
            break;
        case SERIO_RECONNECT_PORT:
            serio_reconnect_port(static_cast<struct serio *>(event->object));
            break;
        case SERIO_RESCAN_PORT:
            serio_disconnect_port(static_cast<struct serio *>(event->object));
            serio_find_driver(static_cast<struct serio *>(event->object));
            break;
        case SERIO_RECONNECT_SUBTREE:
            serio_reconnect_subtree(static_cast<struct serio *>(event->object));
            break;
        case SERIO_ATTACH_DRIVER:
            serio_attach_driver(static_cast<struct serio_driver *>(event->object));
            break;
        }
        serio_remove_duplicate_events(event->object, event->type);
        serio_free_event(event);
    }
    mutex_unlock(&serio_mutex);
}

// ---- sysfs

// The comparison runs over exactly the bytes written: a prefix selects the
// word, a trailing newline matches neither.
bool serio_written_is(const char *buf, size_t count, const char *word)
{
    return strncmp(buf, word, count) == 0;
}

ssize_t serio_show_modalias(struct device *dev, struct device_attribute *, char *buf)
{
    struct serio *serio = to_serio_port(dev);
    return sprintf(buf, "serio:ty%02Xpr%02Xid%02Xex%02X\n", serio->id.type, serio->id.proto, serio->id.id,
                   serio->id.extra);
}

ssize_t serio_show_description(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_serio_port(dev)->name);
}

ssize_t serio_show_firmware_id(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_serio_port(dev)->firmware_id);
}

ssize_t serio_show_bind_mode(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_serio_port(dev)->manual_bind ? "manual" : "auto");
}

ssize_t serio_set_bind_mode(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct serio *serio = to_serio_port(dev);
    if (serio_written_is(buf, count, "manual"))
        serio->manual_bind = true;
    else if (serio_written_is(buf, count, "auto"))
        serio->manual_bind = false;
    else
        return -EINVAL;
    return count;
}

void serio_remove_queued_rescans(struct serio *serio)
{
    serio_remove_duplicate_events(serio, SERIO_RESCAN_PORT);
}

ssize_t serio_bind_by_name(struct serio *serio, const char *buf, size_t count)
{
    // The name is the bytes written, newline and all.
    char name[64];
    if (count >= sizeof(name))
        return -EINVAL;
    memcpy(name, buf, count);
    name[count] = 0;
    struct device_driver *drv = driver_find(name, &serio_bus);
    if (!drv)
        return -EINVAL;
    struct serio_driver *sdrv = to_serio_driver(drv);
    serio_disconnect_port(serio);
    if (!serio_match_port(sdrv->id_table, serio))
        return count;
    serio->dev.driver = drv;
    if (serio_connect_driver(serio, sdrv)) {
        serio->dev.driver = nullptr;
        return -ENODEV;
    }
    int error = device_bind_driver(&serio->dev);
    if (error) {
        dev_warn(&serio->dev, "device_bind_driver() failed for %s (%s) and %s, error: %d\n", serio->phys,
                 serio->name, sdrv->description, error);
        serio_disconnect_driver(serio);
        serio->dev.driver = nullptr;
        return error;
    }
    return count;
}

ssize_t serio_rebind_driver(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct serio *serio = to_serio_port(dev);
    int error = mutex_lock_interruptible(&serio_mutex);
    if (error)
        return error;
    ssize_t retval = count;
    if (serio_written_is(buf, count, "none")) {
        serio_disconnect_port(serio);
    } else if (serio_written_is(buf, count, "reconnect")) {
        serio_reconnect_subtree(serio);
    } else if (serio_written_is(buf, count, "rescan")) {
        serio_disconnect_port(serio);
        serio_find_driver(serio);
    } else {
        retval = serio_bind_by_name(serio, buf, count);
    }
    serio_remove_queued_rescans(serio);
    mutex_unlock(&serio_mutex);
    return retval;
}

#define SERIO_ID_SHOW(field)                                                          \
    ssize_t serio_show_id_##field(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                 \
        return sprintf(buf, "%02x\n", to_serio_port(dev)->id.field);                  \
    }
SERIO_ID_SHOW(type)
SERIO_ID_SHOW(proto)
SERIO_ID_SHOW(id)
SERIO_ID_SHOW(extra)
#undef SERIO_ID_SHOW

struct device_attribute dev_attr_type = {.attr = {.name = "type", .mode = 0444}, .show = serio_show_id_type, .store = nullptr};
struct device_attribute dev_attr_proto = {.attr = {.name = "proto", .mode = 0444}, .show = serio_show_id_proto, .store = nullptr};
struct device_attribute dev_attr_id = {.attr = {.name = "id", .mode = 0444}, .show = serio_show_id_id, .store = nullptr};
struct device_attribute dev_attr_extra = {.attr = {.name = "extra", .mode = 0444}, .show = serio_show_id_extra, .store = nullptr};

struct attribute *serio_id_attrs[] = {&dev_attr_type.attr, &dev_attr_proto.attr, &dev_attr_id.attr,
                                      &dev_attr_extra.attr, nullptr};
const struct attribute_group serio_id_attr_group = {.name = "id", .is_visible = nullptr, .attrs = serio_id_attrs, .bin_attrs = nullptr};

struct device_attribute dev_attr_modalias = {.attr = {.name = "modalias", .mode = 0444}, .show = serio_show_modalias, .store = nullptr};
struct device_attribute dev_attr_description = {.attr = {.name = "description", .mode = 0444}, .show = serio_show_description, .store = nullptr};
struct device_attribute dev_attr_drvctl = {.attr = {.name = "drvctl", .mode = 0200}, .show = nullptr, .store = serio_rebind_driver};
struct device_attribute dev_attr_bind_mode = {.attr = {.name = "bind_mode", .mode = 0644}, .show = serio_show_bind_mode, .store = serio_set_bind_mode};
struct device_attribute dev_attr_firmware_id = {.attr = {.name = "firmware_id", .mode = 0444}, .show = serio_show_firmware_id, .store = nullptr};

struct attribute *serio_device_attrs[] = {&dev_attr_modalias.attr, &dev_attr_description.attr,
                                          &dev_attr_drvctl.attr, &dev_attr_bind_mode.attr,
                                          &dev_attr_firmware_id.attr, nullptr};
const struct attribute_group serio_device_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = serio_device_attrs, .bin_attrs = nullptr};

const struct attribute_group *serio_device_attr_groups[] = {&serio_id_attr_group, &serio_device_attr_group, nullptr};

ssize_t serio_driver_show_description(struct device_driver *drv, char *buf)
{
    struct serio_driver *d = to_serio_driver(drv);
    return sprintf(buf, "%s\n", d->description ? d->description : "(none)");
}

ssize_t serio_driver_show_bind_mode(struct device_driver *drv, char *buf)
{
    return sprintf(buf, "%s\n", to_serio_driver(drv)->manual_bind ? "manual" : "auto");
}

ssize_t serio_driver_set_bind_mode(struct device_driver *drv, const char *buf, size_t count)
{
    struct serio_driver *d = to_serio_driver(drv);
    if (serio_written_is(buf, count, "manual"))
        d->manual_bind = true;
    else if (serio_written_is(buf, count, "auto"))
        d->manual_bind = false;
    else
        return -EINVAL;
    return count;
}

struct driver_attribute driver_attr_description = {.attr = {.name = "description", .mode = 0444}, .show = serio_driver_show_description, .store = nullptr};
struct driver_attribute driver_attr_bind_mode = {.attr = {.name = "bind_mode", .mode = 0644}, .show = serio_driver_show_bind_mode, .store = serio_driver_set_bind_mode};
struct attribute *serio_driver_attrs[] = {&driver_attr_description.attr, &driver_attr_bind_mode.attr, nullptr};
const struct attribute_group serio_driver_group = {.name = nullptr, .is_visible = nullptr, .attrs = serio_driver_attrs, .bin_attrs = nullptr};
const struct attribute_group *serio_driver_groups[] = {&serio_driver_group, nullptr};

// ---- bus operations

int serio_bus_match(struct device *dev, struct device_driver *drv)
{
    struct serio *serio = to_serio_port(dev);
    struct serio_driver *serio_drv = to_serio_driver(drv);
    if (serio->manual_bind || serio_drv->manual_bind)
        return 0;
    return serio_match_port(serio_drv->id_table, serio);
}

int serio_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct serio *serio = to_serio_port(dev);
    int err;
    if ((err = add_uevent_var(env, "SERIO_TYPE=%02x", serio->id.type)))
        return err;
    if ((err = add_uevent_var(env, "SERIO_PROTO=%02x", serio->id.proto)))
        return err;
    if ((err = add_uevent_var(env, "SERIO_ID=%02x", serio->id.id)))
        return err;
    if ((err = add_uevent_var(env, "SERIO_EXTRA=%02x", serio->id.extra)))
        return err;
    if ((err = add_uevent_var(env, "MODALIAS=serio:ty%02Xpr%02Xid%02Xex%02X", serio->id.type, serio->id.proto,
                              serio->id.id, serio->id.extra)))
        return err;
    if (serio->firmware_id[0] && (err = add_uevent_var(env, "SERIO_FIRMWARE_ID=%s", serio->firmware_id)))
        return err;
    return 0;
}

int serio_driver_probe(struct device *dev)
{
    struct serio *serio = to_serio_port(dev);
    struct serio_driver *drv = to_serio_driver(dev->driver);
    return serio_connect_driver(serio, drv);
}

int serio_driver_remove(struct device *dev)
{
    serio_disconnect_driver(to_serio_port(dev));
    return 0;
}

void serio_cleanup(struct serio *serio)
{
    mutex_lock(&serio->drv_mutex);
    if (serio->drv && serio->drv->cleanup)
        serio->drv->cleanup(serio);
    mutex_unlock(&serio->drv_mutex);
}

void serio_shutdown(struct device *dev) { serio_cleanup(to_serio_port(dev)); }

int serio_suspend(struct device *dev)
{
    serio_cleanup(to_serio_port(dev));
    return 0;
}

// Ports come back asynchronously, in the event work item.
int serio_resume(struct device *dev)
{
    serio_queue_event(to_serio_port(dev), nullptr, SERIO_RECONNECT_PORT);
    return 0;
}

// Filled at start-up (the table has many slots this bus leaves empty).
struct dev_pm_ops serio_pm_ops;

} // namespace

struct bus_type serio_bus = {
    .name = "serio",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .dev_attrs = nullptr,
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = serio_driver_groups,
    .match = serio_bus_match,
    .uevent = serio_uevent,
    .probe = serio_driver_probe,
    .remove = serio_driver_remove,
    .shutdown = serio_shutdown,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .pm = &serio_pm_ops,
    .iommu_ops = nullptr,
    .p = nullptr,
};

extern "C" void serio_schedule_event_work(void) { queue_work(system_long_wq, &serio_event_work); }

extern "C" void serio_rescan(struct serio *serio) { serio_queue_event(serio, nullptr, SERIO_RESCAN_PORT); }

extern "C" void serio_reconnect(struct serio *serio)
{
    serio_queue_event(serio, nullptr, SERIO_RECONNECT_SUBTREE);
}

extern "C" void __serio_register_port(struct serio *serio, struct module *owner)
{
    spin_lock_init(&serio->lock);
    mutex_init(&serio->drv_mutex);
    INIT_LIST_HEAD(&serio->node);
    INIT_LIST_HEAD(&serio->child_node);
    INIT_LIST_HEAD(&serio->children);
    device_initialize(&serio->dev);
    dev_set_name(&serio->dev, "serio%ld", __atomic_fetch_add(&serio_no, 1, __ATOMIC_RELAXED));
    serio->dev.bus = &serio_bus;
    serio->dev.release = serio_release_port;
    serio->dev.groups = serio_device_attr_groups;
    if (serio->parent) {
        serio->dev.parent = &serio->parent->dev;
        serio->depth = serio->parent->depth + 1;
    } else {
        serio->depth = 0;
    }
    serio_queue_event(serio, owner, SERIO_REGISTER_PORT);
}

extern "C" void serio_unregister_port(struct serio *serio)
{
    mutex_lock(&serio_mutex);
    serio_disconnect_port(serio);
    serio_destroy_port(serio);
    mutex_unlock(&serio_mutex);
}

extern "C" void serio_unregister_child_port(struct serio *serio)
{
    struct serio *s, *next;
    mutex_lock(&serio_mutex);
    list_for_each_entry_safe(s, next, &serio->children, child_node) {
        serio_disconnect_port(s);
        serio_destroy_port(s);
    }
    mutex_unlock(&serio_mutex);
}

extern "C" int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
    bool manual_bind = drv->manual_bind;
    drv->driver.bus = &serio_bus;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    // No slow probe in the caller: the event work item attaches the driver.
    drv->manual_bind = true;
    int error = driver_register(&drv->driver);
    if (error) {
        pr_err("serio: driver_register() failed for %s, error: %d\n", drv->driver.name, error);
        return error;
    }
    if (!manual_bind) {
        drv->manual_bind = false;
        error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER);
        if (error) {
            driver_unregister(&drv->driver);
            return error;
        }
    }
    return 0;
}

extern "C" void serio_unregister_driver(struct serio_driver *drv)
{
    mutex_lock(&serio_mutex);
    drv->manual_bind = true;
    serio_remove_pending_events(drv);
start_over:
    struct serio *serio;
    list_for_each_entry(serio, &serio_list, node) {
        if (serio->drv == drv) {
            serio_disconnect_port(serio);
            serio_find_driver(serio);
            // Ports may have gone away meanwhile.
            goto start_over;
        }
    }
    driver_unregister(&drv->driver);
    mutex_unlock(&serio_mutex);
}

extern "C" int serio_open(struct serio *serio, struct serio_driver *drv)
{
    serio_pause_rx(serio);
    serio->drv = drv;
    serio_continue_rx(serio);
    if (serio->open && serio->open(serio)) {
        serio_pause_rx(serio);
        serio->drv = nullptr;
        serio_continue_rx(serio);
        return -1;
    }
    return 0;
}

extern "C" void serio_close(struct serio *serio)
{
    if (serio->close)
        serio->close(serio);
    serio_pause_rx(serio);
    serio->drv = nullptr;
    serio_continue_rx(serio);
}

extern "C" irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int dfl)
{
    unsigned long flags;
    irqreturn_t ret = IRQ_NONE;

    spin_lock_irqsave(&serio->lock, flags);
    if (serio->drv) {
        ret = serio->drv->interrupt(serio, data, dfl);
    } else if (!dfl && device_is_registered(&serio->dev)) {
        // A device plugged into an idle port announces itself.
        serio_rescan(serio);
        ret = IRQ_HANDLED;
    }
    spin_unlock_irqrestore(&serio->lock, flags);
    return ret;
}

namespace {
int __init serio_init(void)
{
    serio_pm_ops.suspend = serio_suspend;
    serio_pm_ops.resume = serio_resume;
    serio_pm_ops.poweroff = serio_suspend;
    serio_pm_ops.restore = serio_resume;
    int error = bus_register(&serio_bus);
    if (error)
        pr_err("serio: Failed to register serio bus, error: %d\n", error);
    return error;
}
} // namespace
subsys_initcall(serio_init);
