// The ACPI binding of GPIO chips: a chip whose device has an ACPI companion
// gets its _AEI GpioInt entries turned into interrupts that run the
// firmware's event methods, and a handler of the GPIO operation-region
// space through which firmware reads and writes the chip's lines.  It also
// resolves a device's GpioIo/GpioInt resources for gpiod_get_index.
//
// The interpreter fills `conn_info` (the first member of the context the
// region handler was installed with) before each access; `conn_lock`
// serialises the look-up and creation of connections, values are set
// outside it.
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>
#include <tovix/interrupt.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "gpiolib.h"
#include "gpiolib-acpi-calc.h"

namespace {

struct acpi_gpio_event {
    struct list_head node;
    acpi_handle handle;
    unsigned int pin;
    unsigned int irq;
};

struct acpi_gpio_connection {
    struct list_head node;
    struct gpio_desc *desc;
};

struct acpi_gpio_chip {
    // First: the interpreter writes the current connection here.
    struct acpi_connection_info conn_info;
    struct list_head conns;
    struct mutex conn_lock;
    struct gpio_chip *chip;
    struct list_head events;
};

static_assert(__builtin_offsetof(acpi_gpio_chip, conn_info) == 0);

struct acpi_gpio_lookup {
    struct acpi_gpio_info info;
    int index;
    struct gpio_desc *desc;
    int n;
};

acpi_handle chip_handle(struct gpio_chip *chip) { return chip->dev ? ACPI_HANDLE(chip->dev) : nullptr; }

int acpi_gpiochip_find(struct gpio_chip *gc, void *data)
{
    return gc->dev && ACPI_HANDLE(gc->dev) == data;
}

// The line `pin` of the chip that `path` names, or an error pointer.
struct gpio_desc *acpi_get_gpiod(char *path, int pin)
{
    acpi_handle handle;
    if (!path || ACPI_FAILURE(acpi_get_handle(nullptr, path, &handle)))
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
    struct gpio_chip *chip = gpiochip_find(handle, acpi_gpiochip_find);
    if (!chip)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
    if (pin < 0 || pin >= chip->ngpio)
        return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    return gpiochip_get_desc(chip, (u16)pin);
}

irqreturn_t acpi_gpio_irq_handler(int, void *data)
{
    auto *event = static_cast<struct acpi_gpio_event *>(data);
    acpi_evaluate_object(event->handle, nullptr, nullptr, nullptr);
    return IRQ_HANDLED;
}

irqreturn_t acpi_gpio_irq_handler_evt(int, void *data)
{
    auto *event = static_cast<struct acpi_gpio_event *>(data);
    acpi_execute_simple_method(event->handle, nullptr, event->pin);
    return IRQ_HANDLED;
}

void acpi_gpio_chip_dh(acpi_handle, void *) {}

acpi_status acpi_gpiochip_request_interrupt(struct acpi_resource *ares, void *context)
{
    auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(context);
    struct gpio_chip *chip = acpi_gpio->chip;
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
        return AE_OK;
    struct acpi_resource_gpio *agpio = &ares->data.gpio;
    if (agpio->connection_type != ACPI_RESOURCE_GPIO_TYPE_INT)
        return AE_OK;
    if (!agpio->pin_table_length)
        return AE_OK;

    acpi_handle handle = chip_handle(chip);
    unsigned pin = agpio->pin_table[0];
    irq_handler_t handler = nullptr;
    acpi_handle evt_handle;
    char ev_name[5];
    if (acpi_gpio_event_method_name(pin, agpio->triggering, ev_name) &&
        ACPI_SUCCESS(acpi_get_handle(handle, ev_name, &evt_handle)))
        handler = acpi_gpio_irq_handler;
    if (!handler) {
        if (ACPI_SUCCESS(acpi_get_handle(handle, "_EVT", &evt_handle)))
            handler = acpi_gpio_irq_handler_evt;
    }
    if (!handler)
        return AE_BAD_PARAMETER;

    struct gpio_desc *desc = pin < chip->ngpio ? gpiochip_get_desc(chip, (u16)pin)
                                               : static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    if (IS_ERR(desc)) {
        dev_err(chip->dev, "Failed to get GPIO descriptor\n");
        return AE_ERROR;
    }
    int ret = gpiochip_request_own_desc(desc, "ACPI:Event");
    if (ret) {
        dev_err(chip->dev, "Failed to request GPIO\n");
        return AE_ERROR;
    }
    gpiod_direction_input(desc);
    ret = gpiod_lock_as_irq(desc);
    if (ret) {
        dev_err(chip->dev, "Failed to lock GPIO as interrupt\n");
        goto fail_free_desc;
    }
    {
        int irq = gpiod_to_irq(desc);
        if (irq < 0) {
            dev_err(chip->dev, "Failed to translate GPIO to IRQ\n");
            goto fail_unlock_irq;
        }
        unsigned long irqflags = IRQ_REQ_ONESHOT | acpi_gpio_event_trigger(agpio->triggering, agpio->polarity);

        auto *event = static_cast<struct acpi_gpio_event *>(kzalloc(sizeof(struct acpi_gpio_event), GFP_KERNEL_CTX));
        if (!event)
            goto fail_unlock_irq;
        event->handle = evt_handle;
        event->irq = (unsigned)irq;
        event->pin = pin;
        ret = request_threaded_irq(event->irq, nullptr, handler, irqflags, "ACPI:Event", event);
        if (ret) {
            dev_err(chip->dev, "Failed to setup interrupt handler for %d\n", event->irq);
            kfree(event);
            goto fail_unlock_irq;
        }
        list_add_tail(&event->node, &acpi_gpio->events);
        return AE_OK;
    }
fail_unlock_irq:
    gpiod_unlock_as_irq(desc);
fail_free_desc:
    gpiochip_free_own_desc(desc);
    return AE_ERROR;
}

void acpi_gpiochip_request_interrupts(struct acpi_gpio_chip *acpi_gpio)
{
    INIT_LIST_HEAD(&acpi_gpio->events);
    acpi_walk_resources(chip_handle(acpi_gpio->chip), "_AEI", acpi_gpiochip_request_interrupt, acpi_gpio);
}

void acpi_gpiochip_free_interrupts(struct acpi_gpio_chip *acpi_gpio)
{
    struct gpio_chip *chip = acpi_gpio->chip;
    struct acpi_gpio_event *event, *ep;
    list_for_each_entry_safe_reverse(event, ep, &acpi_gpio->events, node) {
        struct gpio_desc *desc = gpiochip_get_desc(chip, (u16)event->pin);
        free_irq(event->irq, event);
        if (!IS_ERR(desc)) {
            gpiod_unlock_as_irq(desc);
            gpiochip_free_own_desc(desc);
        }
        list_del(&event->node);
        kfree(event);
    }
}

// The line of one pin of the current connection, requested for the region
// the first time it is used and kept until the chip is unbound.
acpi_status acpi_gpio_region_connect(void *ctx, u16 pin, const struct acpi_resource_gpio *agpio, void **line)
{
    auto *achip = static_cast<struct acpi_gpio_chip *>(ctx);
    struct gpio_chip *chip = achip->chip;
    if (pin >= chip->ngpio)
        return AE_ERROR;
    struct gpio_desc *desc = gpiochip_get_desc(chip, pin);
    if (IS_ERR(desc))
        return AE_ERROR;

    acpi_status status = AE_OK;
    mutex_lock(&achip->conn_lock);
    struct acpi_gpio_connection *conn;
    bool found = false;
    list_for_each_entry(conn, &achip->conns, node) {
        if (conn->desc == desc) {
            found = true;
            break;
        }
    }
    if (!found) {
        if (gpiochip_request_own_desc(desc, "ACPI:OpRegion")) {
            status = AE_ERROR;
            goto out;
        }
        switch (agpio->io_restriction) {
        case ACPI_IO_RESTRICT_INPUT:
            gpiod_direction_input(desc);
            break;
        case ACPI_IO_RESTRICT_OUTPUT:
            gpiod_direction_output_raw(desc, agpio->pin_config == ACPI_PIN_CONFIG_PULLUP);
            break;
        default:
            break;
        }
        conn = static_cast<struct acpi_gpio_connection *>(kzalloc(sizeof(struct acpi_gpio_connection), GFP_KERNEL_CTX));
        if (!conn) {
            gpiochip_free_own_desc(desc);
            status = AE_NO_MEMORY;
            goto out;
        }
        conn->desc = desc;
        list_add_tail(&conn->node, &achip->conns);
    }
out:
    mutex_unlock(&achip->conn_lock);
    if (ACPI_SUCCESS(status))
        *line = desc;
    return status;
}

int acpi_gpio_region_get(void *, void *line) { return gpiod_get_raw_value_cansleep(static_cast<struct gpio_desc *>(line)); }
void acpi_gpio_region_set(void *, void *line, int value)
{
    gpiod_set_raw_value_cansleep(static_cast<struct gpio_desc *>(line), value);
}

constinit const struct acpi_gpio_region_lines acpi_gpio_lines = {
    .connect = acpi_gpio_region_connect,
    .get = acpi_gpio_region_get,
    .set = acpi_gpio_region_set,
};

acpi_status acpi_gpio_adr_space_handler(u32 function, acpi_physical_address address, u32 bits, u64 *value,
                                        void *handler_context, void *)
{
    auto *achip = static_cast<struct acpi_gpio_chip *>(handler_context);
    struct acpi_resource *ares = nullptr;
    acpi_status status = acpi_buffer_to_resource(achip->conn_info.connection, achip->conn_info.length, &ares);
    if (ACPI_FAILURE(status))
        return status;
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO) {
        pr_warn("ACPI GPIO: connection of region access is no GPIO resource\n");
        ACPI_FREE(ares);
        return AE_BAD_PARAMETER;
    }
    if (function == ACPI_WRITE && ares->data.gpio.io_restriction == ACPI_IO_RESTRICT_INPUT)
        pr_warn("ACPI GPIO: cannot write to an input-only connection\n");
    status = acpi_gpio_region_access(ares, function, (u64)address, bits, value, &acpi_gpio_lines, achip);
    ACPI_FREE(ares);
    return status;
}

void acpi_gpiochip_request_regions(struct acpi_gpio_chip *achip)
{
    struct gpio_chip *chip = achip->chip;
    INIT_LIST_HEAD(&achip->conns);
    mutex_init(&achip->conn_lock);
    acpi_status status = acpi_install_address_space_handler(chip_handle(chip), ACPI_ADR_SPACE_GPIO,
                                                            acpi_gpio_adr_space_handler, nullptr, achip);
    if (ACPI_FAILURE(status))
        dev_err(chip->dev, "Failed to install GPIO OpRegion handler\n");
}

void acpi_gpiochip_free_regions(struct acpi_gpio_chip *achip)
{
    struct gpio_chip *chip = achip->chip;
    acpi_status status = acpi_remove_address_space_handler(chip_handle(chip), ACPI_ADR_SPACE_GPIO,
                                                           acpi_gpio_adr_space_handler);
    if (ACPI_FAILURE(status)) {
        dev_err(chip->dev, "Failed to remove GPIO OpRegion handler\n");
        return;
    }
    struct acpi_gpio_connection *conn, *tmp;
    list_for_each_entry_safe_reverse(conn, tmp, &achip->conns, node) {
        gpiochip_free_own_desc(conn->desc);
        list_del(&conn->node);
        kfree(conn);
    }
}

int acpi_find_gpio(struct acpi_resource *ares, void *data)
{
    auto *lookup = static_cast<struct acpi_gpio_lookup *>(data);
    if (ares->type != ACPI_RESOURCE_TYPE_GPIO)
        return 1;
    if (lookup->n++ == lookup->index && !lookup->desc) {
        const struct acpi_resource_gpio *agpio = &ares->data.gpio;
        int pin = agpio->pin_table_length ? agpio->pin_table[0] : -1;
        lookup->desc = acpi_get_gpiod(agpio->resource_source.string_ptr, pin);
        lookup->info.gpioint = agpio->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT;
        lookup->info.active_low = agpio->polarity == ACPI_ACTIVE_LOW;
    }
    return 1;
}

} // namespace

extern "C" {

void acpi_gpiochip_add(struct gpio_chip *chip)
{
    if (!chip || !chip->dev)
        return;
    acpi_handle handle = ACPI_HANDLE(chip->dev);
    if (!handle)
        return;
    auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(kzalloc(sizeof(struct acpi_gpio_chip), GFP_KERNEL_CTX));
    if (!acpi_gpio) {
        dev_err(chip->dev, "Failed to allocate memory for ACPI GPIO chip\n");
        return;
    }
    acpi_gpio->chip = chip;
    INIT_LIST_HEAD(&acpi_gpio->events);
    INIT_LIST_HEAD(&acpi_gpio->conns);
    if (ACPI_FAILURE(acpi_attach_data(handle, acpi_gpio_chip_dh, acpi_gpio))) {
        dev_err(chip->dev, "Failed to attach ACPI GPIO chip\n");
        kfree(acpi_gpio);
        return;
    }
    if (chip->to_irq)
        acpi_gpiochip_request_interrupts(acpi_gpio);
    acpi_gpiochip_request_regions(acpi_gpio);
}

void acpi_gpiochip_remove(struct gpio_chip *chip)
{
    if (!chip || !chip->dev)
        return;
    acpi_handle handle = ACPI_HANDLE(chip->dev);
    if (!handle)
        return;
    void *data = nullptr;
    if (ACPI_FAILURE(acpi_get_data(handle, acpi_gpio_chip_dh, &data)) || !data) {
        dev_warn(chip->dev, "Failed to retrieve ACPI GPIO chip\n");
        return;
    }
    auto *acpi_gpio = static_cast<struct acpi_gpio_chip *>(data);
    acpi_gpiochip_free_regions(acpi_gpio);
    if (chip->to_irq)
        acpi_gpiochip_free_interrupts(acpi_gpio);
    acpi_detach_data(handle, acpi_gpio_chip_dh);
    kfree(acpi_gpio);
}

struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info)
{
    if (!dev)
        return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    acpi_handle handle = ACPI_HANDLE(dev);
    struct acpi_device *adev;
    if (!handle || acpi_bus_get_device(handle, &adev))
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));

    struct acpi_gpio_lookup lookup = {};
    lookup.index = index;
    struct list_head resource_list;
    INIT_LIST_HEAD(&resource_list);
    int ret = acpi_dev_get_resources(adev, &resource_list, acpi_find_gpio, &lookup);
    if (ret < 0)
        return static_cast<struct gpio_desc *>(ERR_PTR(ret));
    acpi_dev_free_resource_list(&resource_list);

    if (lookup.desc && info)
        *info = lookup.info;
    return lookup.desc ? lookup.desc : static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
}

} // extern "C"
