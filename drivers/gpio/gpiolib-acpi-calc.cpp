// The ACPI GPIO binding's choices that depend on the resource alone: which
// event method a pin runs, its interrupt trigger, and which pins an
// operation-region access touches and how their levels meet the value.
// Nothing here allocates, locks or sleeps; the lines come from the caller.
#include <tovix/acpi/kit_rs.h>

#include "gpiolib-acpi-calc.h"

extern "C" {

bool acpi_gpio_event_method_name(unsigned pin, u8 triggering, char name[5])
{
    // Two hex digits name the method: higher pins have none of their own.
    if (pin > 255)
        return false;
    static constexpr char hex[] = "0123456789ABCDEF";
    name[0] = '_';
    name[1] = triggering == ACPI_EDGE_SENSITIVE ? 'E' : 'L';
    name[2] = hex[(pin >> 4) & 0xf];
    name[3] = hex[pin & 0xf];
    name[4] = '\0';
    return true;
}

unsigned acpi_gpio_event_trigger(u8 triggering, u8 polarity)
{
    if (triggering == ACPI_LEVEL_SENSITIVE)
        return polarity == ACPI_ACTIVE_LOW ? ACPI_GPIO_TRIGGER_LOW : ACPI_GPIO_TRIGGER_HIGH;
    switch (polarity) {
    case ACPI_ACTIVE_HIGH:
        return ACPI_GPIO_TRIGGER_RISING;
    case ACPI_ACTIVE_LOW:
        return ACPI_GPIO_TRIGGER_FALLING;
    default:
        return ACPI_GPIO_TRIGGER_RISING | ACPI_GPIO_TRIGGER_FALLING;
    }
}

acpi_status acpi_gpio_region_access(const struct acpi_resource *ares, u32 function, u64 address, u32 bits,
                                    u64 *value, const struct acpi_gpio_region_lines *lines, void *ctx)
{
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
        return AE_BAD_PARAMETER;
    const struct acpi_resource_gpio *agpio = &ares->data.gpio;
    // Checked before any pin: a refused write touches no line.
    if (function == ACPI_WRITE && agpio->io_restriction == ACPI_IO_RESTRICT_INPUT)
        return AE_BAD_PARAMETER;

    // Compared before adding: an address near the top must not wrap.
    u64 end = agpio->pin_table_length;
    if (address >= end)
        return AE_OK;
    if (bits < end - address)
        end = address + bits;
    for (u64 i = address; i < end; i++) {
        void *line = nullptr;
        acpi_status status = lines->connect(ctx, agpio->pin_table[i], agpio, &line);
        if (ACPI_FAILURE(status))
            return status;
        // Index i is bit i of the value.  Indexes past its 64 bits have no
        // bit: they read into nothing and are written 0, never shifted out
        // of range.
        bool in_value = i < 64;
        if (function == ACPI_WRITE)
            lines->set(ctx, line, in_value ? (int)((*value >> i) & 1) : 0);
        else if (lines->get(ctx, line) && in_value)
            *value |= (u64)1 << i;
    }
    return AE_OK;
}

} // extern "C"
