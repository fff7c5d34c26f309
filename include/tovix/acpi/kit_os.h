// The operating-system services the ACPI kit calls.  The kernel's
// drivers/acpi/osl.cpp implements them; host tests give fakes.
#pragma once

#include <tovix/stdarg.h>
#include <tovix/acpi/kit.h>

// PCI address of a configuration-space operation region.
struct acpi_pci_id {
    u16 segment;
    u16 bus;
    u16 device;
    u16 function;
};

using acpi_spinlock = void *;
using acpi_semaphore = void *;
using acpi_mutex = void *;
using acpi_cpu_flags = unsigned long;
using acpi_thread_id = u64;

// acpi_os_execute types
#define OSL_GLOBAL_LOCK_HANDLER 0u
#define OSL_NOTIFY_HANDLER 1u
#define OSL_GPE_HANDLER 2u
#define OSL_DEBUGGER_MAIN_THREAD 3u
#define OSL_DEBUGGER_EXEC_THREAD 4u
#define OSL_EC_POLL_HANDLER 5u
#define OSL_EC_BURST_HANDLER 6u
using acpi_execute_type = u32;
using acpi_osd_exec_callback = void (*)(void *context);
using acpi_osd_handler = u32 (*)(void *context);

// acpi_os_signal functions
#define ACPI_SIGNAL_FATAL 0u
#define ACPI_SIGNAL_BREAKPOINT 1u

extern "C" {

acpi_status acpi_os_initialize(void);
acpi_status acpi_os_terminate(void);

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);

// Widths 8, 16, 32 (ports) and 8-64 (memory, configuration space).
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value,
                                           u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value,
                                            u32 width);

acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *out_handle);
acpi_status acpi_os_delete_semaphore(acpi_semaphore handle);
// timeout in ms, ACPI_WAIT_FOREVER (0xFFFF) waits for good; AE_TIME.
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units);
acpi_status acpi_os_create_lock(acpi_spinlock *out_handle);
void acpi_os_delete_lock(acpi_spinlock handle);
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lock);
void acpi_os_release_lock(acpi_spinlock lock, acpi_cpu_flags flags);

// Runs function(context) later in process context (notify handlers on
// their own queue).
acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function,
                            void *context);
// Waits until everything acpi_os_execute queued has run.
void acpi_os_wait_events_complete(void);
void acpi_os_sleep(u64 ms);
void acpi_os_stall(u32 us);
// 100-ns units since some fixed point.
u64 acpi_os_get_timer(void);
acpi_thread_id acpi_os_get_thread_id(void);

acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler service_routine,
                                              void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler service_routine);

__attribute__((format(printf, 1, 2))) void acpi_os_printf(const char *fmt, ...);
void acpi_os_vprintf(const char *fmt, va_list args);
acpi_status acpi_os_signal(u32 function, void *info);

// Lets the OS replace a predefined object's value (\_OS_): *new_value
// nullptr keeps the kit's.
struct acpi_predefined_names {
    const char *name;
    u8 type;
    const char *val;
};
acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val,
                                        const char **new_value);

// Before the sleep registers are written: AE_CTRL_SKIP skips the write.
acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);

} // extern "C"
