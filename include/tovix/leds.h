// LEDs and their triggers.
//
// A driver fills a `led_classdev` (name, `brightness_set`, optionally
// `brightness_get`, `blink_set`, `max_brightness`, `default_trigger`) and
// registers it: the class "leds" shows it with "brightness",
// "max_brightness" and "trigger".  The core blinks in software with a
// timer per LED when the hardware cannot, and defers a brightness change
// to the system work queue while such a blink runs, so `brightness_set`
// is called from timer, work and any context a trigger fires in: it must
// not sleep.  Triggers are named event sources any subsystem registers;
// each drives the LEDs attached to it.
//
// Lock order: `triggers_list_lock` or `leds_list_lock`, then an LED's
// `trigger_lock`, then a trigger's `leddev_list_lock`.
#pragma once

#include <tovix/led_blink.h>
#include <tovix/list.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct device;
struct led_trigger;

enum led_brightness {
    LED_OFF = 0,
    LED_HALF = 127,
    LED_FULL = 255,
};

struct led_classdev {
    const char *name;
    int brightness;
    int max_brightness; // 0 at registration becomes LED_FULL
    int flags;          // LED_SUSPENDED ... LED_BLINK_INVERT (tovix/led_blink.h)
    void (*brightness_set)(struct led_classdev *led_cdev, enum led_brightness brightness);
    enum led_brightness (*brightness_get)(struct led_classdev *led_cdev);
    // Hardware blinking: 0 when accepted (it may rewrite the delays).
    int (*blink_set)(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
    struct device *dev;
    struct list_head node;
    const char *default_trigger;
    unsigned long blink_delay_on, blink_delay_off; // ms; both 0: not blinking
    struct timer_list blink_timer;
    int blink_brightness;
    struct work_struct set_brightness_work;
    int delayed_set_value;
    struct rw_semaphore trigger_lock;
    struct led_trigger *trigger;
    struct list_head trig_list;
    void *trigger_data;
    bool activated;
};

struct led_trigger {
    // Registered triggers are told apart by name; led_trigger_rename_static
    // writes the new name over this one, so it must then be writable.
    const char *name;
    void (*activate)(struct led_classdev *led_cdev);
    void (*deactivate)(struct led_classdev *led_cdev);
    rwlock_t leddev_list_lock;
    struct list_head led_cdevs;
    struct list_head next_trig;
};

// Events of the per-CPU trigger.
enum cpu_led_event {
    CPU_LED_IDLE_START = 0,
    CPU_LED_IDLE_END = 1,
    CPU_LED_START = 2,
    CPU_LED_STOP = 3,
    CPU_LED_HALTED = 4,
};

extern "C" {

extern struct rw_semaphore leds_list_lock;
extern struct list_head leds_list;
extern struct rw_semaphore triggers_list_lock;
extern struct list_head trigger_list;
extern struct class_ *leds_class;

// LED core.
void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness);
void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
                           int invert);
void led_stop_software_blink(struct led_classdev *led_cdev);

// Class.
int led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_unregister(struct led_classdev *led_cdev);
void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);

// Triggers.
int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
void led_trigger_register_simple(const char *name, struct led_trigger **trigger);
void led_trigger_unregister_simple(struct led_trigger *trigger);
void led_trigger_event(struct led_trigger *trigger, enum led_brightness event);
void led_trigger_blink(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
                               int invert);
// The caller holds led_cdev->trigger_lock for writing.
void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trigger);
void led_trigger_remove(struct led_classdev *led_cdev);
void led_trigger_set_default(struct led_classdev *led_cdev);
void led_trigger_rename_static(const char *name, struct led_trigger *trig);

void ledtrig_cpu(enum cpu_led_event event);
}
