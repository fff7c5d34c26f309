// The power capping class: registration of control types and zones, and
// the sysfs files that show a driver's readings and pass settings on to
// it.  Nothing here keeps a value of its own; every file asks the
// driver's tables each time.
//
// A zone's id comes from its parent's allocator (the parent zone's, or
// the control type's for a top-level zone) and goes back there when the
// zone's device is released, which may be long after unregistration.
// Allocation runs under the control type's lock; the release path cannot
// take that lock (a failed registration may drop a device while holding
// it), so both also take one small allocator lock of their own.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/powercap.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int CONSTRAINT_NAME_LEN = 30; // shown name, its newline and terminator
// Room in a zone's attribute list: per constraint (7 used, one spare),
// the zone's own readings, and the terminator.
constexpr int ATTRS_PER_CONSTRAINT = 8;
constexpr int ZONE_ATTRS = 6;

LIST_HEAD(powercap_cntrl_list);
DEFINE_MUTEX(powercap_cntrl_list_lock);
DEFINE_MUTEX(powercap_idr_lock);

struct powercap_constraint_attr {
    struct device_attribute power_limit_attr;
    struct device_attribute time_window_attr;
    struct device_attribute max_power_attr;
    struct device_attribute min_power_attr;
    struct device_attribute max_time_window_attr;
    struct device_attribute min_time_window_attr;
    struct device_attribute name_attr;
};

powercap_constraint_attr constraint_attrs[POWERCAP_CONSTRAINTS_MAX];

inline struct powercap_zone *to_powercap_zone(struct device *dev)
{
    return container_of(dev, struct powercap_zone, dev);
}

inline struct powercap_control_type *to_powercap_control_type(struct device *dev)
{
    return container_of(dev, struct powercap_control_type, dev);
}

// ---- zone readings

using zone_getter = int (*powercap_zone_ops::*)(struct powercap_zone *, u64 *);

template <zone_getter Get> ssize_t zone_reading_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct powercap_zone *pz = to_powercap_zone(dev);
    u64 value;
    if (!(pz->ops->*Get) || (pz->ops->*Get)(pz, &value))
        return -EINVAL;
    return sprintf(buf, "%lld\n", (long long)value);
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", to_powercap_zone(dev)->name);
}

ssize_t energy_uj_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
    struct powercap_zone *pz = to_powercap_zone(dev);
    unsigned long long value;
    if (kstrtoull(buf, 10, &value))
        return -EINVAL;
    // The counter can only be reset, never set.
    if (value)
        return -EINVAL;
    if (!pz->ops->reset_energy_uj || pz->ops->reset_energy_uj(pz))
        return -EINVAL;
    return (ssize_t)len;
}

struct device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
struct device_attribute dev_attr_max_energy_range_uj = {
    {"max_energy_range_uj", 0444}, zone_reading_show<&powercap_zone_ops::get_max_energy_range_uj>, nullptr};
struct device_attribute dev_attr_energy_uj = {
    {"energy_uj", 0644}, zone_reading_show<&powercap_zone_ops::get_energy_uj>, energy_uj_store};
struct device_attribute dev_attr_energy_uj_ro = {
    {"energy_uj", 0444}, zone_reading_show<&powercap_zone_ops::get_energy_uj>, nullptr};
struct device_attribute dev_attr_power_uw = {
    {"power_uw", 0444}, zone_reading_show<&powercap_zone_ops::get_power_uw>, nullptr};
struct device_attribute dev_attr_max_power_range_uw = {
    {"max_power_range_uw", 0444}, zone_reading_show<&powercap_zone_ops::get_max_power_range_uw>, nullptr};

// ---- constraint files: the number comes from the file's own name

int get_constraint_id(struct powercap_zone *pz, struct device_attribute *attr, int *id)
{
    if (sscanf(attr->attr.name, "constraint_%d_", id) != 1)
        return -EINVAL;
    if (*id < 0 || *id >= pz->const_id_cnt)
        return -EINVAL;
    return 0;
}

using constraint_getter = int (*powercap_zone_constraint_ops::*)(struct powercap_zone *, int, u64 *);
using constraint_setter = int (*powercap_zone_constraint_ops::*)(struct powercap_zone *, int, u64);

template <constraint_getter Get> ssize_t constraint_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct powercap_zone *pz = to_powercap_zone(dev);
    int id;
    if (get_constraint_id(pz, attr, &id))
        return -EINVAL;
    const struct powercap_zone_constraint_ops *ops = pz->constraints[id].ops;
    u64 value;
    if (!ops || !(ops->*Get) || (ops->*Get)(pz, id, &value))
        return -ENODATA;
    return sprintf(buf, "%lld\n", (long long)value);
}

template <constraint_setter Set>
ssize_t constraint_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    struct powercap_zone *pz = to_powercap_zone(dev);
    int id;
    if (get_constraint_id(pz, attr, &id))
        return -EINVAL;
    unsigned long long value;
    if (kstrtoull(buf, 10, &value))
        return -EINVAL;
    const struct powercap_zone_constraint_ops *ops = pz->constraints[id].ops;
    if (!ops || !(ops->*Set) || (ops->*Set)(pz, id, value))
        return -ENODATA;
    return (ssize_t)len;
}

ssize_t constraint_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct powercap_zone *pz = to_powercap_zone(dev);
    int id;
    if (get_constraint_id(pz, attr, &id))
        return -EINVAL;
    const struct powercap_zone_constraint_ops *ops = pz->constraints[id].ops;
    const char *name = ops && ops->get_name ? ops->get_name(pz, id) : nullptr;
    if (!name)
        return -ENODATA;
    // A long name loses its tail and the newline with it.
    snprintf(buf, CONSTRAINT_NAME_LEN, "%s\n", name);
    return (ssize_t)strlen(buf);
}

void free_constraint_attributes(void)
{
    for (auto &a : constraint_attrs) {
        kfree(a.power_limit_attr.attr.name);
        kfree(a.time_window_attr.attr.name);
        kfree(a.name_attr.attr.name);
        kfree(a.max_power_attr.attr.name);
        kfree(a.min_power_attr.attr.name);
        kfree(a.max_time_window_attr.attr.name);
        kfree(a.min_time_window_attr.attr.name);
        a = {};
    }
}

int create_constraint_attribute(int id, const char *name, umode_t mode, struct device_attribute *dev_attr,
                                ssize_t (*show)(struct device *, struct device_attribute *, char *),
                                ssize_t (*store)(struct device *, struct device_attribute *, const char *, size_t))
{
    dev_attr->attr.name = kasprintf(GFP_KERNEL_CTX, "constraint_%d_%s", id, name);
    if (!dev_attr->attr.name)
        return -ENOMEM;
    dev_attr->attr.mode = mode;
    dev_attr->show = show;
    dev_attr->store = store;
    return 0;
}

int seed_constraint_attributes(void)
{
    for (int i = 0; i < POWERCAP_CONSTRAINTS_MAX; i++) {
        powercap_constraint_attr &a = constraint_attrs[i];
        if (create_constraint_attribute(i, "power_limit_uw", 0644, &a.power_limit_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_power_limit_uw>,
                                        constraint_store<&powercap_zone_constraint_ops::set_power_limit_uw>) ||
            create_constraint_attribute(i, "time_window_us", 0644, &a.time_window_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_time_window_us>,
                                        constraint_store<&powercap_zone_constraint_ops::set_time_window_us>) ||
            create_constraint_attribute(i, "name", 0444, &a.name_attr, constraint_name_show, nullptr) ||
            create_constraint_attribute(i, "max_power_uw", 0444, &a.max_power_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_max_power_uw>, nullptr) ||
            create_constraint_attribute(i, "min_power_uw", 0444, &a.min_power_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_min_power_uw>, nullptr) ||
            create_constraint_attribute(i, "max_time_window_us", 0444, &a.max_time_window_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_max_time_window_us>,
                                        nullptr) ||
            create_constraint_attribute(i, "min_time_window_us", 0444, &a.min_time_window_attr,
                                        constraint_show<&powercap_zone_constraint_ops::get_min_time_window_us>,
                                        nullptr)) {
            free_constraint_attributes();
            return -ENOMEM;
        }
    }
    return 0;
}

inline void add_zone_attr(struct powercap_zone *pz, struct device_attribute *a)
{
    pz->zone_dev_attrs[pz->zone_attr_count++] = &a->attr;
}

int create_constraints(struct powercap_zone *pz, int nr_constraints,
                       const struct powercap_zone_constraint_ops *const_ops)
{
    // Even a zone without constraints must come with the four that every
    // constraint file needs: a driver that cannot set limits has no place
    // in this class.
    if (!const_ops || !const_ops->get_power_limit_uw || !const_ops->set_power_limit_uw ||
        !const_ops->get_time_window_us || !const_ops->set_time_window_us)
        return -EINVAL;
    for (int i = 0; i < nr_constraints; i++) {
        struct powercap_zone_constraint *pconst = &pz->constraints[i];
        pconst->ops = const_ops;
        pconst->power_zone = pz;
        pconst->id = pz->const_id_cnt++;
        powercap_constraint_attr &a = constraint_attrs[pconst->id];
        add_zone_attr(pz, &a.power_limit_attr);
        add_zone_attr(pz, &a.time_window_attr);
        if (const_ops->get_name)
            add_zone_attr(pz, &a.name_attr);
        if (const_ops->get_max_power_uw)
            add_zone_attr(pz, &a.max_power_attr);
        if (const_ops->get_min_power_uw)
            add_zone_attr(pz, &a.min_power_attr);
        if (const_ops->get_max_time_window_us)
            add_zone_attr(pz, &a.max_time_window_attr);
        if (const_ops->get_min_time_window_us)
            add_zone_attr(pz, &a.min_time_window_attr);
    }
    return 0;
}

void create_power_zone_common_attributes(struct powercap_zone *pz)
{
    add_zone_attr(pz, &dev_attr_name);
    if (pz->ops->get_max_energy_range_uj)
        add_zone_attr(pz, &dev_attr_max_energy_range_uj);
    if (pz->ops->get_energy_uj)
        add_zone_attr(pz, pz->ops->reset_energy_uj ? &dev_attr_energy_uj : &dev_attr_energy_uj_ro);
    if (pz->ops->get_power_uw)
        add_zone_attr(pz, &dev_attr_power_uw);
    if (pz->ops->get_max_power_range_uw)
        add_zone_attr(pz, &dev_attr_max_power_range_uw);
}

// ---- "enabled", on every device of the class

ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    bool mode = true;
    if (dev->parent) {
        struct powercap_zone *pz = to_powercap_zone(dev);
        if (pz->ops->get_enable && pz->ops->get_enable(pz, &mode))
            mode = false;
    } else {
        struct powercap_control_type *ct = to_powercap_control_type(dev);
        if (ct->ops && ct->ops->get_enable && ct->ops->get_enable(ct, &mode))
            mode = false;
    }
    return sprintf(buf, "%d\n", mode ? 1 : 0);
}

ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf, size_t len)
{
    bool mode;
    if (strtobool(buf, &mode))
        return -EINVAL;
    if (dev->parent) {
        struct powercap_zone *pz = to_powercap_zone(dev);
        if (pz->ops->set_enable && !pz->ops->set_enable(pz, mode))
            return (ssize_t)len;
    } else {
        struct powercap_control_type *ct = to_powercap_control_type(dev);
        if (ct->ops && ct->ops->set_enable && !ct->ops->set_enable(ct, mode))
            return (ssize_t)len;
    }
    return -ENOSYS;
}

struct device_attribute dev_attr_enabled = {{"enabled", 0644}, enabled_show, enabled_store};
struct attribute *powercap_attrs[] = {&dev_attr_enabled.attr, nullptr};
const struct attribute_group powercap_group = {.attrs = powercap_attrs};
const struct attribute_group *powercap_groups[] = {&powercap_group, nullptr};

void powercap_release(struct device *dev)
{
    if (dev->parent) {
        struct powercap_zone *pz = to_powercap_zone(dev);
        // release may free the record: read the flag first.
        bool allocated = pz->allocated;
        mutex_lock(&powercap_idr_lock);
        idr_remove(pz->parent_idr, pz->id);
        mutex_unlock(&powercap_idr_lock);
        idr_destroy(&pz->idr);
        kfree(pz->name);
        kfree(pz->zone_dev_attrs);
        kfree(pz->constraints);
        if (pz->ops->release)
            pz->ops->release(pz);
        if (allocated)
            kfree(pz);
    } else {
        struct powercap_control_type *ct = to_powercap_control_type(dev);
        bool allocated = ct->allocated;
        idr_destroy(&ct->idr);
        if (ct->ops && ct->ops->release)
            ct->ops->release(ct);
        if (allocated)
            kfree(ct);
    }
}

struct class_ powercap_class = {
    .name = "powercap",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = powercap_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = powercap_release,
};

bool control_type_valid(struct powercap_control_type *control_type)
{
    bool found = false;
    mutex_lock(&powercap_cntrl_list_lock);
    struct powercap_control_type *pos;
    list_for_each_entry(pos, &powercap_cntrl_list, node)
    {
        if (pos == control_type) {
            found = true;
            break;
        }
    }
    mutex_unlock(&powercap_cntrl_list_lock);
    return found;
}

int __init powercap_init(void)
{
    int result = seed_constraint_attributes();
    if (result)
        return result;
    return class_register(&powercap_class);
}

} // namespace

device_initcall(powercap_init);

extern "C" {

struct powercap_zone *powercap_register_zone(struct powercap_zone *power_zone,
                                             struct powercap_control_type *control_type, const char *name,
                                             struct powercap_zone *parent, const struct powercap_zone_ops *ops,
                                             int nr_constraints,
                                             const struct powercap_zone_constraint_ops *const_ops)
{
    if (!name || !control_type || !ops || nr_constraints < 0 || nr_constraints > POWERCAP_CONSTRAINTS_MAX ||
        (!ops->get_energy_uj && !ops->get_power_uw) || !control_type_valid(control_type))
        return static_cast<struct powercap_zone *>(ERR_PTR(-EINVAL));

    struct powercap_zone *pz = power_zone;
    if (pz) {
        if (!ops->release)
            return static_cast<struct powercap_zone *>(ERR_PTR(-EINVAL));
        memset(pz, 0, sizeof(*pz));
    } else {
        pz = static_cast<struct powercap_zone *>(kzalloc(sizeof(*pz), GFP_KERNEL_CTX));
        if (!pz)
            return static_cast<struct powercap_zone *>(ERR_PTR(-ENOMEM));
        pz->allocated = true;
    }
    pz->ops = ops;
    pz->control_type_inst = control_type;
    if (parent) {
        pz->dev.parent = &parent->dev;
        pz->parent_idr = &parent->idr;
    } else {
        pz->dev.parent = &control_type->dev;
        pz->parent_idr = &control_type->idr;
    }
    pz->dev.class_ = &powercap_class;

    mutex_lock(&control_type->lock);
    mutex_lock(&powercap_idr_lock);
    int result = idr_alloc(pz->parent_idr, pz, 0, 0, GFP_KERNEL_CTX);
    mutex_unlock(&powercap_idr_lock);
    if (result < 0)
        goto err_idr_alloc;
    pz->id = result;
    idr_init(&pz->idr);

    result = -ENOMEM;
    pz->name = kstrdup(name, GFP_KERNEL_CTX);
    if (!pz->name)
        goto err_name_alloc;
    if (dev_set_name(&pz->dev, "%s:%x", dev_name(pz->dev.parent), pz->id))
        goto err_dev_name;
    pz->constraints = static_cast<struct powercap_zone_constraint *>(
        kzalloc(sizeof(*pz->constraints) * (size_t)nr_constraints, GFP_KERNEL_CTX));
    if (!pz->constraints)
        goto err_const_alloc;
    pz->zone_dev_attrs = static_cast<struct attribute **>(kzalloc(
        sizeof(*pz->zone_dev_attrs) * (size_t)(nr_constraints * ATTRS_PER_CONSTRAINT + ZONE_ATTRS + 1),
        GFP_KERNEL_CTX));
    if (!pz->zone_dev_attrs)
        goto err_attr_alloc;

    create_power_zone_common_attributes(pz);
    result = create_constraints(pz, nr_constraints, const_ops);
    if (result)
        goto err_dev_ret;
    pz->zone_dev_attrs[pz->zone_attr_count] = nullptr;
    pz->dev_zone_attr_group.attrs = pz->zone_dev_attrs;
    pz->dev_attr_groups[0] = &pz->dev_zone_attr_group;
    pz->dev_attr_groups[1] = nullptr;
    pz->dev.groups = pz->dev_attr_groups;
    result = device_register(&pz->dev);
    if (result)
        goto err_dev_ret;
    control_type->nr_zones++;
    mutex_unlock(&control_type->lock);
    return pz;

err_dev_ret:
    kfree(pz->zone_dev_attrs);
err_attr_alloc:
    kfree(pz->constraints);
err_const_alloc:
    kfree(pz->dev.kobj.name);
    pz->dev.kobj.name = nullptr;
err_dev_name:
    kfree(pz->name);
err_name_alloc:
    mutex_lock(&powercap_idr_lock);
    idr_remove(pz->parent_idr, pz->id);
    mutex_unlock(&powercap_idr_lock);
    idr_destroy(&pz->idr);
err_idr_alloc:
    if (pz->allocated)
        kfree(pz);
    mutex_unlock(&control_type->lock);
    return static_cast<struct powercap_zone *>(ERR_PTR(result));
}
EXPORT_SYMBOL_GPL(powercap_register_zone);

int powercap_unregister_zone(struct powercap_control_type *control_type, struct powercap_zone *power_zone)
{
    if (!power_zone || !control_type)
        return -EINVAL;
    mutex_lock(&control_type->lock);
    control_type->nr_zones--;
    mutex_unlock(&control_type->lock);
    device_unregister(&power_zone->dev);
    return 0;
}
EXPORT_SYMBOL_GPL(powercap_unregister_zone);

struct powercap_control_type *powercap_register_control_type(struct powercap_control_type *control_type,
                                                             const char *name,
                                                             const struct powercap_control_type_ops *ops)
{
    if (!name)
        return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
    struct powercap_control_type *ct = control_type;
    if (ct) {
        if (!ops || !ops->release)
            return static_cast<struct powercap_control_type *>(ERR_PTR(-EINVAL));
        memset(ct, 0, sizeof(*ct));
    } else {
        ct = static_cast<struct powercap_control_type *>(kzalloc(sizeof(*ct), GFP_KERNEL_CTX));
        if (!ct)
            return static_cast<struct powercap_control_type *>(ERR_PTR(-ENOMEM));
        ct->allocated = true;
    }
    mutex_init(&ct->lock);
    ct->ops = ops;
    INIT_LIST_HEAD(&ct->node);
    ct->dev.class_ = &powercap_class;
    int result = dev_set_name(&ct->dev, "%s", name);
    if (!result)
        result = device_register(&ct->dev);
    if (result) {
        kfree(ct->dev.kobj.name);
        ct->dev.kobj.name = nullptr;
        if (ct->allocated)
            kfree(ct);
        return static_cast<struct powercap_control_type *>(ERR_PTR(result));
    }
    idr_init(&ct->idr);
    mutex_lock(&powercap_cntrl_list_lock);
    list_add_tail(&ct->node, &powercap_cntrl_list);
    mutex_unlock(&powercap_cntrl_list_lock);
    return ct;
}
EXPORT_SYMBOL_GPL(powercap_register_control_type);

int powercap_unregister_control_type(struct powercap_control_type *control_type)
{
    mutex_lock(&control_type->lock);
    int zones = control_type->nr_zones;
    mutex_unlock(&control_type->lock);
    if (zones) {
        dev_err(&control_type->dev, "Zones of this type still not freed\n");
        return -EINVAL;
    }
    bool found = false;
    mutex_lock(&powercap_cntrl_list_lock);
    struct powercap_control_type *pos;
    list_for_each_entry(pos, &powercap_cntrl_list, node)
    {
        if (pos == control_type) {
            list_del(&pos->node);
            found = true;
            break;
        }
    }
    mutex_unlock(&powercap_cntrl_list_lock);
    if (!found)
        return -ENODEV;
    device_unregister(&control_type->dev);
    return 0;
}
EXPORT_SYMBOL_GPL(powercap_unregister_control_type);

} // extern "C"
