// The attributes of a supply and its uevent.  One attribute per property
// the driver declares (and "type" always); every read goes to the driver.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "power_supply.h"

namespace {

constexpr size_t SHOW_ROOM = 4096; // one sysfs page

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count);

#define PSY_ATTR(_name) {{#_name, 0444}, power_supply_show_property, power_supply_store_property}

// Indexed by power_supply_property.
struct device_attribute power_supply_attrs[] = {
    PSY_ATTR(status), PSY_ATTR(charge_type), PSY_ATTR(health), PSY_ATTR(present), PSY_ATTR(online),
    PSY_ATTR(authentic), PSY_ATTR(technology), PSY_ATTR(cycle_count), PSY_ATTR(voltage_max),
    PSY_ATTR(voltage_min), PSY_ATTR(voltage_max_design), PSY_ATTR(voltage_min_design), PSY_ATTR(voltage_now),
    PSY_ATTR(voltage_avg), PSY_ATTR(voltage_ocv), PSY_ATTR(current_max), PSY_ATTR(current_now),
    PSY_ATTR(current_avg), PSY_ATTR(power_now), PSY_ATTR(power_avg), PSY_ATTR(charge_full_design),
    PSY_ATTR(charge_empty_design), PSY_ATTR(charge_full), PSY_ATTR(charge_empty), PSY_ATTR(charge_now),
    PSY_ATTR(charge_avg), PSY_ATTR(charge_counter), PSY_ATTR(constant_charge_current),
    PSY_ATTR(constant_charge_current_max), PSY_ATTR(constant_charge_voltage),
    PSY_ATTR(constant_charge_voltage_max), PSY_ATTR(charge_control_limit), PSY_ATTR(charge_control_limit_max),
    PSY_ATTR(energy_full_design), PSY_ATTR(energy_empty_design), PSY_ATTR(energy_full), PSY_ATTR(energy_empty),
    PSY_ATTR(energy_now), PSY_ATTR(energy_avg), PSY_ATTR(capacity), PSY_ATTR(capacity_alert_min),
    PSY_ATTR(capacity_alert_max), PSY_ATTR(capacity_level), PSY_ATTR(temp), PSY_ATTR(temp_alert_min),
    PSY_ATTR(temp_alert_max), PSY_ATTR(temp_ambient), PSY_ATTR(temp_ambient_alert_min),
    PSY_ATTR(temp_ambient_alert_max), PSY_ATTR(time_to_empty_now), PSY_ATTR(time_to_empty_avg),
    PSY_ATTR(time_to_full_now), PSY_ATTR(time_to_full_avg), PSY_ATTR(type), PSY_ATTR(scope),
    PSY_ATTR(model_name), PSY_ATTR(manufacturer), PSY_ATTR(serial_number),
};
static_assert(sizeof power_supply_attrs / sizeof power_supply_attrs[0] == POWER_SUPPLY_PROP_COUNT);

struct text_table {
    const char *const *texts;
    int count;
};

template <int N> constexpr text_table table(const char *const (&t)[N]) { return {t, N}; }

constexpr const char *status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char *charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
constexpr const char *health_text[] = {"Unknown",     "Good",        "Overheat",
                                       "Dead",        "Over voltage", "Unspecified failure",
                                       "Cold",        "Watchdog timer expire", "Safety timer expire"};
constexpr const char *technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char *capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char *type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
constexpr const char *scope_text[] = {"Unknown", "System", "Device"};

// The text table of a property, or none.
text_table texts_of(int prop)
{
    switch (prop) {
    case POWER_SUPPLY_PROP_STATUS: return table(status_text);
    case POWER_SUPPLY_PROP_CHARGE_TYPE: return table(charge_type_text);
    case POWER_SUPPLY_PROP_HEALTH: return table(health_text);
    case POWER_SUPPLY_PROP_TECHNOLOGY: return table(technology_text);
    case POWER_SUPPLY_PROP_CAPACITY_LEVEL: return table(capacity_level_text);
    case POWER_SUPPLY_PROP_TYPE: return table(type_text);
    case POWER_SUPPLY_PROP_SCOPE: return table(scope_text);
    default: return {nullptr, 0};
    }
}

struct power_supply *to_psy(struct device *dev) { return static_cast<struct power_supply *>(dev_get_drvdata(dev)); }

int prop_of(const struct device_attribute *attr) { return static_cast<int>(attr - power_supply_attrs); }

ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct power_supply *psy = to_psy(dev);
    int prop = prop_of(attr);
    union power_supply_propval value;

    if (prop == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->type;
    } else {
        int ret = psy->get_property(psy, static_cast<enum power_supply_property>(prop), &value);
        if (ret < 0) {
            if (ret == -ENODATA)
                dev_dbg(dev, "driver has no data for `%s' property\n", attr->attr.name);
            else if (ret != -ENODEV)
                dev_err(dev, "driver failed to report `%s' property: %zd\n", attr->attr.name,
                        static_cast<ssize_t>(ret));
            return ret;
        }
    }

    text_table t = texts_of(prop);
    // A value outside its table is shown as the number the driver gave,
    // never read past the table.
    if (t.texts && value.intval >= 0 && value.intval < t.count)
        return scnprintf(buf, SHOW_ROOM, "%s\n", t.texts[value.intval]);
    if (prop >= POWER_SUPPLY_PROP_MODEL_NAME)
        return scnprintf(buf, SHOW_ROOM, "%s\n", value.strval ? value.strval : "");
    return scnprintf(buf, SHOW_ROOM, "%d\n", value.intval);
}

ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count)
{
    struct power_supply *psy = to_psy(dev);
    long number;
    int ret = kstrtol(buf, 10, &number);
    if (ret < 0)
        return ret;
    if (!psy->set_property)
        return -EINVAL;
    union power_supply_propval value;
    value.intval = static_cast<int>(number);
    ret = psy->set_property(psy, static_cast<enum power_supply_property>(prop_of(attr)), &value);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(count);
}

struct attribute *power_supply_attr_ptrs[POWER_SUPPLY_PROP_COUNT + 1];

umode_t power_supply_attr_is_visible(struct kobject *kobj, struct attribute *, int attrno)
{
    struct power_supply *psy = to_psy(kobj_to_dev(kobj));
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    for (size_t i = 0; i < psy->num_properties; i++) {
        int prop = psy->properties[i];
        if (prop != attrno)
            continue;
        umode_t mode = 0444;
        if (psy->property_is_writeable &&
            psy->property_is_writeable(psy, static_cast<enum power_supply_property>(prop)) > 0)
            mode |= 0200;
        return mode;
    }
    return 0;
}

const struct attribute_group power_supply_attr_group = {
    .name = nullptr,
    .is_visible = power_supply_attr_is_visible,
    .attrs = power_supply_attr_ptrs,
    .bin_attrs = nullptr,
};

const struct attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

} // namespace

void power_supply_init_attrs(struct device_type *dev_type)
{
    dev_type->groups = power_supply_attr_groups;
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
        power_supply_attr_ptrs[i] = &power_supply_attrs[i].attr;
}

int power_supply_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct power_supply *psy = to_psy(dev);
    if (!psy || !psy->dev) {
        dev_dbg(dev, "No power supply yet\n");
        return 0;
    }
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name);
    if (ret)
        return ret;

    auto *prop_buf = static_cast<char *>(kmalloc(SHOW_ROOM, GFP_KERNEL_CTX));
    if (!prop_buf)
        return -ENOMEM;
    for (size_t i = 0; i < psy->num_properties; i++) {
        int prop = psy->properties[i];
        if (prop < 0 || prop >= POWER_SUPPLY_PROP_COUNT)
            continue;
        struct device_attribute *attr = &power_supply_attrs[prop];
        ssize_t n = power_supply_show_property(dev, attr, prop_buf);
        if (n == -ENODEV || n == -ENODATA) {
            ret = 0;
            continue;
        }
        if (n < 0) {
            ret = static_cast<int>(n);
            break;
        }
        char *line = strchr(prop_buf, '\n');
        if (line)
            *line = '\0';
        char upper[40];
        size_t k = 0;
        for (const char *p = attr->attr.name; *p && k + 1 < sizeof upper; p++, k++)
            upper[k] = (*p >= 'a' && *p <= 'z') ? static_cast<char>(*p - 'a' + 'A') : *p;
        upper[k] = '\0';
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, prop_buf);
        if (ret)
            break;
    }
    kfree(prop_buf);
    return ret;
}
