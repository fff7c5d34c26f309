// A test power-supply driver (test builds only): the battery
// "test_battery", the mains adapter "test_ac" and the USB charger
// "test_usb", which feeds the battery.  The battery's status and capacity
// and both chargers' online are writable; capacity takes 0..100 only.
// A capacity write reports its change twice in a row with preemption off,
// as an interrupt handler and a poll that see the same event would: the
// class's work, bound to this CPU, cannot run between the two reports, so
// they must come out as one uevent.  The battery's charge_counter tells
// how often a change of a supply feeding it reached it.
//
// Values are ints written from sysfs handlers and read back anywhere; one
// test task drives them.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/power_supply.h>
#include <tovix/spinlock.h>

namespace {

DEFINE_SPINLOCK(report_lock);
int bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
int bat_capacity = 50;
int feeder_changes;
int ac_online = 1;
int usb_online;

enum power_supply_property bat_props[] = {
    POWER_SUPPLY_PROP_STATUS,     POWER_SUPPLY_PROP_CAPACITY,       POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_HEALTH,     POWER_SUPPLY_PROP_TECHNOLOGY,     POWER_SUPPLY_PROP_CHARGE_COUNTER,
    POWER_SUPPLY_PROP_MODEL_NAME,
};
enum power_supply_property charger_props[] = {POWER_SUPPLY_PROP_ONLINE};

char battery_name[] = "test_battery";
char *usb_feeds[] = {battery_name};

struct power_supply battery;
struct power_supply ac;
struct power_supply usb;

int bat_get(struct power_supply *, enum power_supply_property psp, union power_supply_propval *val)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS: val->intval = bat_status; return 0;
    case POWER_SUPPLY_PROP_CAPACITY: val->intval = bat_capacity; return 0;
    case POWER_SUPPLY_PROP_PRESENT: val->intval = 1; return 0;
    case POWER_SUPPLY_PROP_HEALTH: val->intval = POWER_SUPPLY_HEALTH_GOOD; return 0;
    case POWER_SUPPLY_PROP_TECHNOLOGY: val->intval = POWER_SUPPLY_TECHNOLOGY_LION; return 0;
    case POWER_SUPPLY_PROP_CHARGE_COUNTER: val->intval = feeder_changes; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = "TB-1"; return 0;
    default: return -EINVAL;
    }
}

int bat_set(struct power_supply *psy, enum power_supply_property psp, const union power_supply_propval *val)
{
    switch (psp) {
    case POWER_SUPPLY_PROP_STATUS:
        if (val->intval < POWER_SUPPLY_STATUS_UNKNOWN || val->intval > POWER_SUPPLY_STATUS_FULL)
            return -EINVAL;
        bat_status = val->intval;
        power_supply_changed(psy);
        return 0;
    case POWER_SUPPLY_PROP_CAPACITY:
        if (val->intval < 0 || val->intval > 100)
            return -EINVAL;
        bat_capacity = val->intval;
        {
            unsigned long flags;
            spin_lock_irqsave(&report_lock, flags);
            power_supply_changed(psy);
            power_supply_changed(psy);
            spin_unlock_irqrestore(&report_lock, flags);
        }
        return 0;
    default:
        return -EINVAL;
    }
}

int bat_writeable(struct power_supply *, enum power_supply_property psp)
{
    return psp == POWER_SUPPLY_PROP_STATUS || psp == POWER_SUPPLY_PROP_CAPACITY;
}

void bat_external_power_changed(struct power_supply *) { feeder_changes++; }

int *online_of(struct power_supply *psy) { return psy == &ac ? &ac_online : &usb_online; }

int charger_get(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val)
{
    if (psp != POWER_SUPPLY_PROP_ONLINE)
        return -EINVAL;
    val->intval = *online_of(psy);
    return 0;
}

int charger_set(struct power_supply *psy, enum power_supply_property psp, const union power_supply_propval *val)
{
    if (psp != POWER_SUPPLY_PROP_ONLINE)
        return -EINVAL;
    *online_of(psy) = val->intval != 0;
    power_supply_changed(psy);
    return 0;
}

int charger_writeable(struct power_supply *, enum power_supply_property psp) { return psp == POWER_SUPPLY_PROP_ONLINE; }

int psy_test_init(void)
{
    battery.name = battery_name;
    battery.type = POWER_SUPPLY_TYPE_BATTERY;
    battery.properties = bat_props;
    battery.num_properties = sizeof bat_props / sizeof bat_props[0];
    battery.get_property = bat_get;
    battery.set_property = bat_set;
    battery.property_is_writeable = bat_writeable;
    battery.external_power_changed = bat_external_power_changed;

    for (struct power_supply *c : {&ac, &usb}) {
        c->properties = charger_props;
        c->num_properties = 1;
        c->get_property = charger_get;
        c->set_property = charger_set;
        c->property_is_writeable = charger_writeable;
    }
    ac.name = "test_ac";
    ac.type = POWER_SUPPLY_TYPE_MAINS;
    usb.name = "test_usb";
    usb.type = POWER_SUPPLY_TYPE_USB;
    usb.supplied_to = usb_feeds;
    usb.num_supplicants = 1;

    int rc = power_supply_register(nullptr, &battery);
    if (rc)
        return rc;
    rc = power_supply_register_no_ws(nullptr, &ac);
    if (rc)
        goto no_ac;
    rc = power_supply_register_no_ws(nullptr, &usb);
    if (rc)
        goto no_usb;
    return 0;
no_usb:
    power_supply_unregister(&ac);
no_ac:
    power_supply_unregister(&battery);
    return rc;
}

void psy_test_exit(void)
{
    power_supply_unregister(&usb);
    power_supply_unregister(&ac);
    power_supply_unregister(&battery);
}

} // namespace

module_init(psy_test_init);
module_exit(psy_test_exit);
