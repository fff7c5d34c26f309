// The LED triggers of a supply: a battery's four follow its status, any
// other supply's one follows "online".  Runs only from registration,
// unregistration and the change work.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/leds.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

#include "power_supply.h"

namespace {

void free_names(struct power_supply *psy)
{
    kfree(psy->charging_full_trig_name);
    kfree(psy->charging_trig_name);
    kfree(psy->full_trig_name);
    kfree(psy->charging_blink_full_solid_trig_name);
    kfree(psy->online_trig_name);
    psy->charging_full_trig_name = nullptr;
    psy->charging_trig_name = nullptr;
    psy->full_trig_name = nullptr;
    psy->charging_blink_full_solid_trig_name = nullptr;
    psy->online_trig_name = nullptr;
}

void update_bat_leds(struct power_supply *psy)
{
    union power_supply_propval status;
    if (psy->get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
        return;
    unsigned long delay_on = 0, delay_off = 0;
    switch (status.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
        break;
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

void update_gen_leds(struct power_supply *psy)
{
    union power_supply_propval online;
    if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
        return;
    led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

} // namespace

int power_supply_create_triggers(struct power_supply *psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY) {
        psy->charging_full_trig_name = kasprintf(GFP_KERNEL_CTX, "%s-charging-or-full", psy->name);
        psy->charging_trig_name = kasprintf(GFP_KERNEL_CTX, "%s-charging", psy->name);
        psy->full_trig_name = kasprintf(GFP_KERNEL_CTX, "%s-full", psy->name);
        psy->charging_blink_full_solid_trig_name =
            kasprintf(GFP_KERNEL_CTX, "%s-charging-blink-full-solid", psy->name);
        if (!psy->charging_full_trig_name || !psy->charging_trig_name || !psy->full_trig_name ||
            !psy->charging_blink_full_solid_trig_name) {
            free_names(psy);
            return -ENOMEM;
        }
        led_trigger_register_simple(psy->charging_full_trig_name, &psy->charging_full_trig);
        led_trigger_register_simple(psy->charging_trig_name, &psy->charging_trig);
        led_trigger_register_simple(psy->full_trig_name, &psy->full_trig);
        led_trigger_register_simple(psy->charging_blink_full_solid_trig_name,
                                    &psy->charging_blink_full_solid_trig);
    } else {
        psy->online_trig_name = kasprintf(GFP_KERNEL_CTX, "%s-online", psy->name);
        if (!psy->online_trig_name)
            return -ENOMEM;
        led_trigger_register_simple(psy->online_trig_name, &psy->online_trig);
    }
    return 0;
}

void power_supply_remove_triggers(struct power_supply *psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY) {
        led_trigger_unregister_simple(psy->charging_full_trig);
        led_trigger_unregister_simple(psy->charging_trig);
        led_trigger_unregister_simple(psy->full_trig);
        led_trigger_unregister_simple(psy->charging_blink_full_solid_trig);
        psy->charging_full_trig = psy->charging_trig = psy->full_trig = nullptr;
        psy->charging_blink_full_solid_trig = nullptr;
    } else {
        led_trigger_unregister_simple(psy->online_trig);
        psy->online_trig = nullptr;
    }
    free_names(psy);
}

void power_supply_update_leds(struct power_supply *psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
        update_bat_leds(psy);
    else
        update_gen_leds(psy);
}
