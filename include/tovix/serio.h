// The serial I/O bus: byte-stream ports (the i8042's keyboard and
// auxiliary ports) and the protocol drivers bound to them.
//
// A port driver calls serio_interrupt() from its interrupt handler for
// every received byte; the bound driver's `interrupt` runs under the
// port's `lock` with interrupts disabled, so it must not sleep.  Port
// registration, driver attachment, rescans and reconnects are queued as
// events and carried out in queue order by one work item in process
// context under `serio_mutex`; repeats of an event are merged.  A
// driver's connect, reconnect, disconnect and cleanup of one port are
// serialised by that port's `drv_mutex`.  Lock order: `serio_mutex`,
// a port's `drv_mutex`, then the event lock and a port's `lock`.
#pragma once

#include <tovix/device.h>
#include <tovix/irqreturn.h>
#include <tovix/module.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct module;

// What a port is, and what a driver accepts (0xff in a driver's table:
// any value).  A table ends with a row whose `type` and `proto` are 0.
struct serio_device_id {
    uint8_t type;
    uint8_t extra;
    uint8_t id;
    uint8_t proto;
};
static_assert(sizeof(serio_device_id) == 4);

constexpr uint8_t SERIO_ANY = 0xff;

// Port types and protocols this system uses.
constexpr uint8_t SERIO_8042 = 0x01;     // i8042 port without translation
constexpr uint8_t SERIO_RS232 = 0x02;    // serial line
constexpr uint8_t SERIO_8042_XL = 0x06;  // i8042 keyboard port, translating
constexpr uint8_t SERIO_PS2SER = 0x22;   // AT keyboard on a serial line

// Flags that come with a received byte.
constexpr unsigned int SERIO_TIMEOUT = 1;
constexpr unsigned int SERIO_PARITY = 2;

struct serio_driver;

struct serio {
    void *port_data;
    char name[32];
    char phys[32];
    char firmware_id[128];
    bool manual_bind;
    struct serio_device_id id;
    spinlock_t lock;  // held (interrupts off) while a byte is delivered and while `drv` changes
    int (*write)(struct serio *, unsigned char);
    int (*open)(struct serio *);
    void (*close)(struct serio *);
    int (*start)(struct serio *);
    void (*stop)(struct serio *);
    struct serio *parent;
    struct list_head child_node;
    struct list_head children;
    unsigned int depth;
    struct serio_driver *drv;
    struct mutex drv_mutex;
    struct device dev;
    struct list_head node;
};

static inline struct serio *to_serio_port(struct device *d) { return container_of(d, struct serio, dev); }

struct serio_driver {
    const char *description;
    const struct serio_device_id *id_table;
    bool manual_bind;
    void (*write_wakeup)(struct serio *);
    irqreturn_t (*interrupt)(struct serio *, unsigned char, unsigned int);
    int (*connect)(struct serio *, struct serio_driver *drv);
    int (*reconnect)(struct serio *);
    void (*disconnect)(struct serio *);
    void (*cleanup)(struct serio *);
    struct device_driver driver;
};

static inline struct serio_driver *to_serio_driver(struct device_driver *d)
{
    return container_of(d, struct serio_driver, driver);
}

enum serio_event_type {
    SERIO_RESCAN_PORT,
    SERIO_RECONNECT_PORT,
    SERIO_RECONNECT_SUBTREE,
    SERIO_REGISTER_PORT,
    SERIO_ATTACH_DRIVER,
};

struct serio_event {
    enum serio_event_type type;
    void *object;          // a port, or a driver for SERIO_ATTACH_DRIVER
    struct module *owner;  // referenced while the event is queued
    struct list_head node;
};

extern "C" {
extern struct bus_type serio_bus;

int serio_open(struct serio *serio, struct serio_driver *drv);
void serio_close(struct serio *serio);
void serio_rescan(struct serio *serio);
void serio_reconnect(struct serio *serio);
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags);

void __serio_register_port(struct serio *serio, struct module *owner);
void serio_unregister_port(struct serio *serio);
void serio_unregister_child_port(struct serio *serio);

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name);
void serio_unregister_driver(struct serio_driver *drv);

// Queues an event (any context): 0, or -ENOMEM / -EINVAL with the caller's
// action lost.
int serio_queue_event(void *object, struct module *owner, enum serio_event_type type);
}

#define serio_register_port(serio) __serio_register_port(serio, THIS_MODULE)
#define serio_register_driver(drv) __serio_register_driver(drv, THIS_MODULE, nullptr)

// A byte towards the device: the port's `write`, or -1 when it has none.
static inline int serio_write(struct serio *serio, unsigned char data)
{
    if (serio->write)
        return serio->write(serio, data);
    return -1;
}

static inline void serio_drv_write_wakeup(struct serio *serio)
{
    if (serio->drv && serio->drv->write_wakeup)
        serio->drv->write_wakeup(serio);
}

static inline void *serio_get_drvdata(struct serio *serio) { return dev_get_drvdata(&serio->dev); }
static inline void serio_set_drvdata(struct serio *serio, void *data) { dev_set_drvdata(&serio->dev, data); }

// No byte is delivered between the two.
static inline void serio_pause_rx(struct serio *serio) { spin_lock_irq(&serio->lock); }
static inline void serio_continue_rx(struct serio *serio) { spin_unlock_irq(&serio->lock); }
