// What the ACPI glue's files share among themselves.
#pragma once

#include <tovix/acpi/acpi_tables.h>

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
// acpi_init's steps: the workqueues and _OSI strings; /sys/firmware/acpi;
// the sleep states and power-off.
void acpi_os_initialize1(void);
int acpi_sysfs_init(void);
int acpi_sleep_init(void);
// The parent of /sys/firmware/acpi's files (made by acpi_init or, failing
// that, by acpi_sysfs_init).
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
