// Suite "psyled": the power-supply and LED classes from inside the
// kernel, where the change work can be flushed and a driver's answers
// changed between runs.  Every case unregisters what it registered.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/leds.h>
#include <tovix/power_supply.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- a recording LED

struct kt_led {
    struct led_classdev cdev;
    int sets;
    int last;
};

void kt_led_set(struct led_classdev *c, enum led_brightness b)
{
    kt_led *l = container_of(c, kt_led, cdev);
    l->sets++;
    l->last = b;
}

// ---- a battery and a mains adapter whose answers the cases change

int bat_status;
int bat_status_error;
int mains_online;
int runs; // notifier calls for the battery
int rereport; // changes the notifier reports from inside the work

enum power_supply_property bat_props[] = {POWER_SUPPLY_PROP_STATUS};
enum power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};
char bat_name[] = "kt_bat";
char *mains_feeds[] = {bat_name};

int bat_get(struct power_supply *, enum power_supply_property, union power_supply_propval *val)
{
    if (bat_status_error)
        return bat_status_error;
    val->intval = bat_status;
    return 0;
}

int mains_get(struct power_supply *, enum power_supply_property, union power_supply_propval *val)
{
    val->intval = mains_online;
    return 0;
}

struct power_supply battery;
struct power_supply mains;

void init_supplies()
{
    battery = {};
    battery.name = bat_name;
    battery.type = POWER_SUPPLY_TYPE_BATTERY;
    battery.properties = bat_props;
    battery.num_properties = 1;
    battery.get_property = bat_get;
    mains = {};
    mains.name = "kt_mains";
    mains.type = POWER_SUPPLY_TYPE_MAINS;
    mains.properties = mains_props;
    mains.num_properties = 1;
    mains.get_property = mains_get;
    mains.supplied_to = mains_feeds;
    mains.num_supplicants = 1;
    bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
    bat_status_error = 0;
    mains_online = 0;
    runs = 0;
    rereport = 0;
}

int count_runs(struct notifier_block *, unsigned long event, void *data)
{
    if (event == PSY_EVENT_PROP_CHANGED && data == &battery) {
        runs++;
        if (rereport > 0) {
            rereport--;
            power_supply_changed(&battery);
        }
    }
    return NOTIFY_OK;
}

struct notifier_block run_counter = {.notifier_call = count_runs};

// Waits until the battery's change work has nothing left: a change
// reported from inside a run queues the work again before that run ends.
void settle(struct power_supply *psy)
{
    flush_work(&psy->changed_work);
    flush_work(&psy->changed_work);
}

void system_supply_follows_the_non_batteries(ktest *t)
{
    init_supplies();
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1); // nothing registered
    KT_EXPECT_EQ(t, power_supply_register_no_ws(nullptr, &battery), 0);
    settle(&battery);
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0); // a battery is never asked
    KT_EXPECT_EQ(t, power_supply_register_no_ws(nullptr, &mains), 0);
    settle(&mains);
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(&battery), 0);
    mains_online = 1;
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(&battery), 1);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(&mains), 0); // nobody feeds the mains
    KT_EXPECT(t, power_supply_get_by_name("kt_mains") == &mains);
    KT_EXPECT(t, power_supply_get_by_name("kt_none") == nullptr);
    KT_EXPECT_EQ(t, power_supply_set_battery_charged(&battery), -EINVAL); // no set_charged
    power_supply_unregister(&mains);
    power_supply_unregister(&battery);
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
}

void a_change_during_the_work_runs_it_again(ktest *t)
{
    init_supplies();
    KT_EXPECT_EQ(t, power_supply_reg_notifier(&run_counter), 0);
    KT_EXPECT_EQ(t, power_supply_register_no_ws(nullptr, &battery), 0);
    settle(&battery);
    KT_EXPECT_EQ(t, runs, 1); // registration reports a change
    rereport = 1;
    power_supply_changed(&battery);
    settle(&battery);
    KT_EXPECT_EQ(t, runs, 3);
    power_supply_unregister(&battery);
    power_supply_unreg_notifier(&run_counter);
}

void a_failed_status_read_leaves_the_leds(ktest *t)
{
    init_supplies();
    kt_led led = {};
    led.cdev.name = "kt:bat";
    led.cdev.brightness_set = kt_led_set;
    led.cdev.default_trigger = "kt_bat-full";
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &led.cdev), 0);
    KT_EXPECT_EQ(t, power_supply_register_no_ws(nullptr, &battery), 0);
    settle(&battery);
    KT_EXPECT(t, led.cdev.trigger != nullptr && !strcmp(led.cdev.trigger->name, "kt_bat-full"));
    bat_status = POWER_SUPPLY_STATUS_FULL;
    power_supply_changed(&battery);
    settle(&battery);
    KT_EXPECT_EQ(t, led.last, LED_FULL);
    int sets = led.sets;
    const int errors[] = {-EIO, -ENODATA, -ENODEV};
    for (int error : errors) {
        bat_status_error = error;
        bat_status = POWER_SUPPLY_STATUS_DISCHARGING;
        power_supply_changed(&battery);
        settle(&battery);
        KT_EXPECT_EQ(t, led.sets, sets);
        KT_EXPECT_EQ(t, led.cdev.brightness, LED_FULL);
    }
    bat_status_error = 0;
    power_supply_changed(&battery);
    settle(&battery);
    KT_EXPECT_EQ(t, led.last, LED_OFF);
    power_supply_unregister(&battery);
    KT_EXPECT(t, led.cdev.trigger == nullptr);
    led_classdev_unregister(&led.cdev);
}

void trigger_names_are_unique(ktest *t)
{
    struct led_trigger a = {.name = "kt-dup"};
    struct led_trigger b = {.name = "kt-dup"};
    KT_EXPECT_EQ(t, led_trigger_register(&a), 0);
    KT_EXPECT_EQ(t, led_trigger_register(&b), -EEXIST);
    led_trigger_unregister(&b); // not listed: nothing happens
    struct led_trigger *simple = reinterpret_cast<struct led_trigger *>(1);
    led_trigger_register_simple("kt-dup", &simple);
    KT_EXPECT(t, simple == nullptr);
    led_trigger_unregister(&a);
    led_trigger_register_simple("kt-dup", &simple);
    KT_EXPECT(t, simple != nullptr);
    led_trigger_unregister_simple(simple);
    led_trigger_unregister_simple(nullptr);
}

void blink_with_no_delays_uses_the_default_in_software(ktest *t)
{
    kt_led led = {};
    led.cdev.name = "kt:blink";
    led.cdev.brightness_set = kt_led_set;
    KT_EXPECT_EQ(t, led_classdev_register(nullptr, &led.cdev), 0);
    unsigned long on = 0, off = 0;
    led_blink_set(&led.cdev, &on, &off);
    KT_EXPECT_EQ(t, on, 500);
    KT_EXPECT_EQ(t, off, 500);
    KT_EXPECT_EQ(t, led.cdev.blink_delay_on, 500);
    KT_EXPECT_EQ(t, led.cdev.blink_brightness, LED_FULL);
    // A brightness change while blinking is deferred to the work, which
    // stops the blink.
    led_set_brightness(&led.cdev, LED_HALF);
    flush_work(&led.cdev.set_brightness_work);
    KT_EXPECT_EQ(t, led.cdev.blink_delay_on, 0);
    KT_EXPECT_EQ(t, led.cdev.blink_delay_off, 0);
    KT_EXPECT_EQ(t, led.last, LED_HALF);
    // Suspended, the hardware is off and left alone; resumed, it is back.
    led_classdev_suspend(&led.cdev);
    KT_EXPECT_EQ(t, led.last, LED_OFF);
    int sets = led.sets;
    led_set_brightness(&led.cdev, LED_FULL);
    KT_EXPECT_EQ(t, led.sets, sets);
    led_classdev_resume(&led.cdev);
    KT_EXPECT_EQ(t, led.last, LED_FULL);
    led_classdev_unregister(&led.cdev);
    KT_EXPECT_EQ(t, led.last, LED_OFF);
}

} // namespace

KTEST_SUITE(psyled, KTEST_CASE(system_supply_follows_the_non_batteries),
            KTEST_CASE(a_change_during_the_work_runs_it_again), KTEST_CASE(a_failed_status_read_leaves_the_leds),
            KTEST_CASE(trigger_names_are_unique), KTEST_CASE(blink_with_no_delays_uses_the_default_in_software));
