// The arithmetic of the ACPI GPIO binding that needs no kernel: the event
// method a GpioInt pin runs, its trigger, and the walk of an operation-
// region access over a connection's pin table.  Portable: the host tests
// drive it with lines of their own.
#pragma once

#include <tovix/acpi/kit_rs.h>

// Trigger bits as the interrupt core takes them.
#define ACPI_GPIO_TRIGGER_RISING 0x1u
#define ACPI_GPIO_TRIGGER_FALLING 0x2u
#define ACPI_GPIO_TRIGGER_HIGH 0x4u
#define ACPI_GPIO_TRIGGER_LOW 0x8u

// The lines an operation-region access works on.  `connect` gives the line
// of one pin-table entry, already requested and set up for the connection
// (AE_OK and *line), or the failure status to return.
struct acpi_gpio_region_lines {
    acpi_status (*connect)(void *ctx, u16 pin, const struct acpi_resource_gpio *agpio, void **line);
    int (*get)(void *ctx, void *line);
    void (*set)(void *ctx, void *line, int value);
};

extern "C" {

// "_Exx" for an edge pin, "_Lxx" for a level one (xx: the pin in upper-case
// hex) into name[5]; false for a pin above 255, which only "_EVT" serves.
bool acpi_gpio_event_method_name(unsigned pin, u8 triggering, char name[5]);
// The trigger of an event interrupt from the resource's triggering and
// polarity: a level by polarity, or rising, falling or both edges.
unsigned acpi_gpio_event_trigger(u8 triggering, u8 polarity);
// One read or write of `bits` pins from pin-table index `address` through
// the connection resource `ares`.  A read ORs the levels into *value (bit
// i for index i, without clearing it first); a write sets index i to bit i.
acpi_status acpi_gpio_region_access(const struct acpi_resource *ares, u32 function, u64 address, u32 bits,
                                    u64 *value, const struct acpi_gpio_region_lines *lines, void *ctx);

} // extern "C"
