// What the ACPI glue's files share among themselves.
#pragma once

#include <tovix/acpi/acpi_tables.h>
#include <tovix/acpi_bus.h>

extern "C" {
// The table manager's view of memory: the OS layer's mappings and the
// "acpi_rsdp=" root pointer.
extern const acpi_table_mem_ops acpi_os_table_ops;
}

// ---- the OS layer's SCI, _OSI and start-up steps, the sleep glue and
// /sys/firmware/acpi (osl.cpp, sleep.cpp, sysfs.cpp) ----
struct dmi_system_id;
struct work_struct;
struct resource;
extern "C" {
// SCIs the kit's handler took, and those it did not (sysfs "sci", "sci_not").
extern u32 acpi_irq_handled;
extern u32 acpi_irq_not_handled;
// Creates the interrupt counters of /sys/firmware/acpi/interrupts (once).
void acpi_irq_stats_init(void);
// /sys/firmware/acpi, made by acpi_init.
extern struct kobject *acpi_kobj;
// "acpi_osi=" and the DMI quirks.
void acpi_osi_setup(const char *str);
void acpi_dmi_osi_tovix(int enable, const struct dmi_system_id *d);
void acpi_osi_dmi_quirks(void);
bool acpi_queue_hotplug_work(struct work_struct *work);
int acpi_check_resource_conflict(const struct resource *res);
bool acpi_resources_are_enforced(void);
void acpi_os_set_prepare_sleep(int (*func)(u8, u32, u32));
void acpi_os_set_prepare_extended_sleep(int (*func)(u8, u32, u32));
// The sleep state being entered, 0 when none.
u32 acpi_target_system_state(void);
}

// ---- the bus core's start-up calls into the rest of the glue ------------
struct acpi_device;
extern "C" {
extern struct proc_dir_entry *acpi_root_dir;
// The OS layer's second stage (workqueues ready) and the sleep states.
void acpi_os_initialize1(void);
int acpi_sysfs_init(void);
int acpi_sleep_init(void);
int acpi_wakeup_device_init(void);
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
// GHES off ("ghes.disable"): the platform _OSC does not offer APEI.
// Weak: without the error-source driver nothing turns it on.
extern bool ghes_disable __attribute__((weak));

int acpi_str_to_uuid(const char *str, u8 *uuid);
int init_acpi_device_notify(void);
int acpi_scan_init(void);
void acpi_early_processor_set_pdc(void);
int acpi_sleep_proc_init(void);
// Scan handlers registered by acpi_scan_init, in this order.
void acpi_processor_init(void);
void acpi_cmos_rtc_init(void);
void acpi_container_init(void);
void acpi_memory_hotplug_init(void);
void acpi_pnp_init(void);
void acpi_dock_init(void);
// PCI root bridges and interrupt links (their own files).
void acpi_pci_root_init(void);
void acpi_pci_link_init(void);
}

// ---- the namespace scan's helpers ----------------------------------------
extern "C" {
// Whether a scan attached the object (initialised and visited).
bool acpi_device_enumerated(struct acpi_device *adev);
// Marks a physical or ACPI device as able to wake the system.
void acpi_mark_wakeup_capable(struct device *dev, bool capable);
}

// ---- power resources, for the device power-state machine -----------------
extern "C" {
int acpi_power_get_inferred_state(struct acpi_device *adev, int *state);
int acpi_power_wakeup_list_on(struct list_head *list);
int acpi_power_wakeup_list_off(struct list_head *list);
}
