// Between the CompactPCI hot-swap engine's two files: the thread and slot
// bookkeeping (cpci_hotplug_core.cpp) and the configuration-space side
// (cpci_hotplug_pci.cpp: the Hot Swap register, configuring and
// unconfiguring a slot's functions).
#pragma once

#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/pci_hotplug_cpci.h>
#include <tovix/printk.h>

#define CPCI_NAME "cpci_hotplug"

extern "C" {
extern int cpci_debug;
}

#define cpci_err(fmt, ...) printk(KERN_ERR fmt, CPCI_NAME, ##__VA_ARGS__)
#define cpci_warn(fmt, ...) printk(KERN_WARNING fmt, CPCI_NAME, ##__VA_ARGS__)
#define cpci_dbg(fmt, ...)                                    \
    do {                                                      \
        if (cpci_debug)                                       \
            printk(KERN_DEBUG fmt, CPCI_NAME, ##__VA_ARGS__); \
    } while (0)

static inline const char *cpci_slot_name(struct slot *slot) { return hotplug_slot_name(slot->hotplug_slot); }

// The configuration-space side.  Reads that fail count as "bit clear"
// (attention 0, no INS, no EXT); the register of a slot without the
// capability, or whose read fails, is 0xffff.
u8 cpci_get_attention_status(struct slot *slot);
int cpci_set_attention_status(struct slot *slot, int status);
u16 cpci_get_hs_csr(struct slot *slot);
int cpci_check_and_clear_ins(struct slot *slot);
int cpci_check_ext(struct slot *slot);
int cpci_clear_ext(struct slot *slot);
int cpci_led_on(struct slot *slot);
int cpci_led_off(struct slot *slot);
int cpci_configure_slot(struct slot *slot);
int cpci_unconfigure_slot(struct slot *slot);
