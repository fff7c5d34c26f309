// The PCI Express native hot-plug driver: one controller per port with a
// slot (the slot registers of the port's Express capability), one slot per
// controller, and the slot's own workqueue on which every event and power
// request runs.
#pragma once

#include <tovix/device.h>
#include <tovix/irqreturn.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

extern "C" {
extern bool pciehp_poll_mode;
extern int pciehp_poll_time;
extern bool pciehp_debug;
extern bool pciehp_force;
}

#define ctrl_dbg(ctrl, format, ...)                                           \
    do {                                                                      \
        if (pciehp_debug)                                                     \
            dev_printk(KERN_DEBUG, &(ctrl)->pcie->device, format, ##__VA_ARGS__); \
    } while (0)
#define ctrl_err(ctrl, format, ...) dev_err(&(ctrl)->pcie->device, format, ##__VA_ARGS__)
#define ctrl_info(ctrl, format, ...) dev_info(&(ctrl)->pcie->device, format, ##__VA_ARGS__)
#define ctrl_warn(ctrl, format, ...) dev_warn(&(ctrl)->pcie->device, format, ##__VA_ARGS__)

// Slot states.
#define STATIC_STATE 0
#define BLINKINGON_STATE 1
#define BLINKINGOFF_STATE 2
#define POWERON_STATE 3
#define POWEROFF_STATE 4

// Events the interrupt path queues.
#define INT_PRESENCE_ON 1
#define INT_PRESENCE_OFF 2
#define INT_SWITCH_CLOSE 3
#define INT_SWITCH_OPEN 4
#define INT_POWER_FAULT 5
#define INT_BUTTON_PRESS 7
#define INT_LINK_UP 10
#define INT_LINK_DOWN 11

#define DISABLE_REQ 0
#define ENABLE_REQ 1

struct controller;

struct slot {
    u8 state;
    struct controller *ctrl;
    struct hotplug_slot *hotplug_slot;
    struct delayed_work work; // the attention button's grace period
    struct mutex lock;        // over `state` and `work`
    struct mutex hotplug_lock; // enable and disable never overlap
    struct workqueue_struct *wq;
};

struct event_info {
    u32 event_type;
    struct slot *p_slot;
    struct work_struct work;
};

struct controller {
    struct mutex ctrl_lock; // serialises commands
    struct pcie_device *pcie;
    struct slot *slot;
    wait_queue_head_t queue; // command completion
    u32 slot_cap;
    struct timer_list poll_timer;
    // Set by a command, cleared by the interrupt path at its completion:
    // a word of its own, since both sides write it without a common lock.
    unsigned int cmd_busy;
    unsigned int no_cmd_complete : 1;
    unsigned int link_active_reporting : 1;
    unsigned int notification_enabled : 1;
    unsigned int power_fault_detected;
};

#define ATTN_BUTTN(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_ABP)
#define POWER_CTRL(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_PCP)
#define MRL_SENS(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_MRLSP)
#define ATTN_LED(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_AIP)
#define PWR_LED(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_PIP)
#define HP_SUPR_RM(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_HPS)
#define EMI(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_EIP)
#define NO_CMD_CMPL(ctrl) ((ctrl)->slot_cap & PCI_EXP_SLTCAP_NCCS)
#define PSN(ctrl) ((ctrl)->slot_cap >> 19)

static inline const char *slot_name(struct slot *slot) { return hotplug_slot_name(slot->hotplug_slot); }

static inline struct pci_dev *ctrl_dev(struct controller *ctrl) { return ctrl->pcie->port; }

extern "C" {

// ---- the controller (pciehp_hpc.cpp)
struct controller *pcie_init(struct pcie_device *dev);
int pcie_init_notification(struct controller *ctrl);
void pcie_shutdown_notification(struct controller *ctrl);
void pcie_enable_notification(struct controller *ctrl);
void pciehp_release_ctrl(struct controller *ctrl);
int pciehp_reset_slot(struct slot *slot, int probe);
int pciehp_get_attention_status(struct slot *slot, u8 *status);
int pciehp_set_attention_status(struct slot *slot, u8 status);
int pciehp_get_latch_status(struct slot *slot, u8 *status);
int pciehp_get_adapter_status(struct slot *slot, u8 *status);
int pciehp_get_power_status(struct slot *slot, u8 *status);
int pciehp_query_power_fault(struct slot *slot);
void pciehp_green_led_on(struct slot *slot);
void pciehp_green_led_off(struct slot *slot);
void pciehp_green_led_blink(struct slot *slot);
int pciehp_power_on_slot(struct slot *slot);
void pciehp_power_off_slot(struct slot *slot);
int pciehp_check_link_status(struct controller *ctrl);
bool pciehp_check_link_active(struct controller *ctrl);
// One pass of the interrupt path: whether any event was found.
irqreturn_t pcie_isr(int irq, void *dev_id);

// ---- slot events and power sequencing (pciehp_ctrl.cpp)
int pciehp_handle_attention_button(struct slot *p_slot);
int pciehp_handle_switch_change(struct slot *p_slot);
int pciehp_handle_presence_change(struct slot *p_slot);
int pciehp_handle_power_fault(struct slot *p_slot);
void pciehp_handle_linkstate_change(struct slot *p_slot);
int pciehp_enable_slot(struct slot *p_slot);
int pciehp_disable_slot(struct slot *p_slot);
int pciehp_sysfs_enable_slot(struct slot *p_slot);
int pciehp_sysfs_disable_slot(struct slot *p_slot);
void pciehp_queue_pushbutton_work(struct work_struct *work);

// ---- adding and removing the card's functions (pciehp_pci.cpp)
int pciehp_configure_device(struct slot *p_slot);
int pciehp_unconfigure_device(struct slot *p_slot);

// ---- slot detection (pciehp_core.cpp)
int pciehp_acpi_slot_detection_init(void);
int pciehp_acpi_slot_detection_check(struct pci_dev *dev);

} // extern "C"
