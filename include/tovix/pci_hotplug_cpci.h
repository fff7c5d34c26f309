// The CompactPCI hot-swap engine, for board-specific controller drivers.
//
// A controller driver registers its one controller (the ENUM# interrupt, or
// 0 to be polled, and its operations), then each bus with hot-swap slots,
// then starts the engine.  A kernel thread (woken by ENUM#, or polling every
// 100 ms through `query_enum`) configures boards whose Hot Swap register
// shows INS and marks boards whose ejector was opened (EXT); user space then
// writes 0 to the slot's "power" file, which removes the functions, clears
// EXT, lights the blue LED (LOO) and powers the slot off.  Everything here
// sleeps; call it from process context.
#pragma once

#include <tovix/list.h>
#include <tovix/pci.h>
#include <tovix/types.h>

struct hotplug_slot;

// The Hot Swap Control/Status register, at offset 2 of capability 6.
#define HS_CSR_INS 0x0080 // board inserted (write 1 to clear)
#define HS_CSR_EXT 0x0040 // extraction requested (write 1 to clear)
#define HS_CSR_LOO 0x0008 // the hot-swap LED: ready to remove

// One hot-swap slot (a device number of a registered bus).
struct slot {
    u8 number;
    unsigned int devfn;
    struct pci_bus *bus;
    struct pci_dev *dev; // function 0 once configured, referenced
    unsigned int extracting;
    struct hotplug_slot *hotplug_slot;
    struct list_head slot_list;
};

struct cpci_hp_controller_ops {
    int (*query_enum)(void);             // non-zero while ENUM# is asserted (polling)
    int (*enable_irq)(void);
    int (*disable_irq)(void);
    int (*check_irq)(void *dev_id);      // non-zero when a shared interrupt was ours
    int (*hardware_test)(struct slot *slot, u32 value);
    u8 (*get_power)(struct slot *slot);
    int (*set_power)(struct slot *slot, int value);
};

struct cpci_hp_controller {
    unsigned int irq;          // ENUM#; 0 to be polled
    unsigned long irq_flags;   // request flags; IRQ_REQ_SHARED for a shared line
    char *devname;
    void *dev_id;              // the interrupt's cookie, given to check_irq
    char *name;
    struct cpci_hp_controller_ops *ops;
};

extern "C" {

int cpci_hp_register_controller(struct cpci_hp_controller *controller);
int cpci_hp_unregister_controller(struct cpci_hp_controller *controller);
int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last);
int cpci_hp_unregister_bus(struct pci_bus *bus);
int cpci_hp_start(void);
int cpci_hp_stop(void);

// Called by the hot-plug core's start-up: takes its debug switch over.
int cpci_hotplug_init(int debug);

} // extern "C"
