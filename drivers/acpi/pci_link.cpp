// PCI interrupt links ("PNP0C0F"): each binds disabled, gets an interrupt
// from its _PRS list when the first device behind it is enabled, chosen by
// a penalty table that also counts ISA use, and is programmed again after
// resume.
//
// acpi_link_lock (a mutex: _PRS/_CRS/_SRS run AML) covers the link list,
// every link's fields and the penalties changed by allocation.  Resume
// runs in the system-core phase, on one CPU with interrupts off, so it
// takes no lock and allocates atomically.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pci-acpi.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/vsprintf.h>
#include <tovix/acpi/kit_rs.h>

#include "internal.h"

namespace {

constexpr int ACPI_MAX_IRQS = 256;
constexpr int ACPI_MAX_ISA_IRQ = 16;
constexpr int ACPI_PCI_LINK_MAX_POSSIBLE = 16;

// Penalty units: lower is better.
constexpr int PIRQ_PENALTY_PCI_AVAILABLE = 0;
constexpr int PIRQ_PENALTY_PCI_POSSIBLE = 16 * 16;
constexpr int PIRQ_PENALTY_PCI_USING = 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_TYPICAL = 16 * 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_USED = 16 * 16 * 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_ALWAYS = 16 * 16 * 16 * 16 * 16 * 16;

struct acpi_pci_link_irq {
    u8 active; // current interrupt, 0 none
    u8 triggering;
    u8 polarity;
    u8 resource_type;
    u8 possible_count;
    u8 possible[ACPI_PCI_LINK_MAX_POSSIBLE];
    u8 initialized : 1;
    u8 reserved : 7;
};

struct acpi_pci_link {
    struct list_head list;
    struct acpi_device *device;
    struct acpi_pci_link_irq irq;
    int refcnt;
};

LIST_HEAD(acpi_link_list);
DEFINE_MUTEX(acpi_link_lock);

constinit int acpi_irq_penalty[ACPI_MAX_IRQS] = {
    PIRQ_PENALTY_ISA_ALWAYS,   // IRQ0 timer
    PIRQ_PENALTY_ISA_ALWAYS,   // IRQ1 keyboard
    PIRQ_PENALTY_ISA_ALWAYS,   // IRQ2 cascade
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ3 serial
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ4 serial
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ5 sometimes SoundBlaster
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ6
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ7 parallel, spurious
    PIRQ_PENALTY_ISA_TYPICAL,  // IRQ8 rtc, sometimes
    PIRQ_PENALTY_PCI_AVAILABLE, // IRQ9 PCI, often acpi
    PIRQ_PENALTY_PCI_AVAILABLE, // IRQ10 PCI
    PIRQ_PENALTY_PCI_AVAILABLE, // IRQ11 PCI
    PIRQ_PENALTY_ISA_USED,     // IRQ12 mouse
    PIRQ_PENALTY_ISA_USED,     // IRQ13 fpe, sometimes
    PIRQ_PENALTY_ISA_USED,     // IRQ14 ide0
    PIRQ_PENALTY_ISA_USED,     // IRQ15 ide1
};

int acpi_irq_balance = -1; // -1: not set by a boot option

void report_exception(acpi_handle handle, acpi_status status, const char *what)
{
    acpi_handle_printk(KERN_ERR, handle, "ACPI Exception: %s, %s\n", acpi_format_exception(status), what);
}

// ---- _PRS ------------------------------------------------------------------

acpi_status check_possible(struct acpi_resource *resource, void *context)
{
    auto *link = static_cast<struct acpi_pci_link *>(context);
    const u8 *irqs8 = nullptr;
    const u32 *irqs32 = nullptr;
    u32 count;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ: {
        auto &p = resource->data.irq;
        if (!p.interrupt_count)
            return AE_OK; // firmware lists an empty mask for a disabled link
        irqs8 = p.interrupts;
        count = p.interrupt_count;
        link->irq.triggering = p.triggering;
        link->irq.polarity = p.polarity;
        break;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        auto &p = resource->data.extended_irq;
        if (!p.interrupt_count) {
            printk(KERN_WARNING "ACPI: Blank _PRS EXT IRQ resource\n");
            return AE_OK;
        }
        irqs32 = p.interrupts;
        count = p.interrupt_count;
        link->irq.triggering = p.triggering;
        link->irq.polarity = p.polarity;
        break;
    }
    default:
        printk(KERN_ERR "ACPI: _PRS resource type 0x%x isn't an IRQ\n", resource->type);
        return AE_OK;
    }
    for (u32 i = 0; i < count && i < ACPI_PCI_LINK_MAX_POSSIBLE; i++) {
        u32 irq = irqs8 ? irqs8[i] : irqs32[i];
        if (!irq) {
            printk(KERN_WARNING "ACPI: Invalid _PRS IRQ %d\n", irq);
            continue;
        }
        link->irq.possible[link->irq.possible_count++] = (u8)irq;
    }
    link->irq.resource_type = (u8)resource->type;
    return AE_CTRL_TERMINATE;
}

int get_possible(struct acpi_pci_link *link)
{
    acpi_status status = acpi_walk_resources(link->device->handle, "_PRS", check_possible, link);
    if (ACPI_FAILURE(status)) {
        report_exception(link->device->handle, status, "Evaluating _PRS");
        return -ENODEV;
    }
    return 0;
}

// ---- _CRS ------------------------------------------------------------------

acpi_status check_current(struct acpi_resource *resource, void *context)
{
    int *irq = static_cast<int *>(context);
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_START_DEPENDENT:
    case ACPI_RESOURCE_TYPE_END_TAG:
        return AE_OK;
    case ACPI_RESOURCE_TYPE_IRQ:
        // An empty mask is how firmware reports a link it has switched off.
        if (!resource->data.irq.interrupt_count)
            return AE_OK;
        *irq = resource->data.irq.interrupts[0];
        return AE_CTRL_TERMINATE;
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ:
        if (!resource->data.extended_irq.interrupt_count) {
            printk(KERN_WARNING "ACPI: Blank _CRS EXT IRQ resource\n");
            return AE_OK;
        }
        *irq = (int)resource->data.extended_irq.interrupts[0];
        return AE_CTRL_TERMINATE;
    default:
        printk(KERN_ERR "ACPI: _CRS resource type 0x%x isn't an IRQ\n", resource->type);
        return AE_OK;
    }
}

int get_current(struct acpi_pci_link *link)
{
    link->irq.active = 0;
    if (acpi_strict) {
        int result = acpi_bus_get_status(link->device);
        if (result) {
            printk(KERN_ERR "ACPI: Unable to read status\n");
            return result;
        }
        if (!link->device->status.enabled)
            return 0;
    }
    int irq = 0;
    acpi_status status = acpi_walk_resources(link->device->handle, "_CRS", check_current, &irq);
    if (ACPI_FAILURE(status)) {
        report_exception(link->device->handle, status, "Evaluating _CRS");
        return -ENODEV;
    }
    if (acpi_strict && !irq) {
        printk(KERN_ERR "ACPI: _CRS returned 0\n");
        return -ENODEV;
    }
    link->irq.active = (u8)irq;
    return 0;
}

// ---- _SRS ------------------------------------------------------------------

int set_irq(struct acpi_pci_link *link, int irq)
{
    if (!irq)
        return -EINVAL;
    // One descriptor and the end tag, each a whole record.
    const acpi_size size = 2 * sizeof(struct acpi_resource) + 1;
    auto *resource = static_cast<struct acpi_resource *>(
        kzalloc(size, irqs_disabled() ? GFP_ATOMIC_CTX : GFP_KERNEL_CTX));
    if (!resource)
        return -ENOMEM;
    struct acpi_device *device = link->device;
    int result = 0;
    resource[0].length = sizeof(struct acpi_resource);
    switch (link->irq.resource_type) {
    case ACPI_RESOURCE_TYPE_IRQ: {
        resource[0].type = ACPI_RESOURCE_TYPE_IRQ;
        auto &p = resource[0].data.irq;
        p.triggering = link->irq.triggering;
        p.polarity = link->irq.polarity;
        p.shareable = link->irq.triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
        p.interrupt_count = 1;
        p.interrupts[0] = (u8)irq;
        break;
    }
    case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
        resource[0].type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        auto &p = resource[0].data.extended_irq;
        p.producer_consumer = ACPI_CONSUMER;
        p.triggering = link->irq.triggering;
        p.polarity = link->irq.polarity;
        p.shareable = link->irq.triggering == ACPI_EDGE_SENSITIVE ? ACPI_EXCLUSIVE : ACPI_SHARED;
        p.interrupt_count = 1;
        p.interrupts[0] = (u32)irq;
        break;
    }
    default:
        printk(KERN_ERR "ACPI: Invalid Resource_type %d\n", link->irq.resource_type);
        kfree(resource);
        return -EINVAL;
    }
    resource[1].type = ACPI_RESOURCE_TYPE_END_TAG;
    resource[1].length = sizeof(struct acpi_resource);

    struct acpi_buffer buffer = {size, resource};
    acpi_status status = acpi_set_current_resources(device->handle, &buffer);
    if (ACPI_FAILURE(status)) {
        report_exception(device->handle, status, "Evaluating _SRS");
        kfree(resource);
        return -ENODEV;
    }
    result = acpi_bus_get_status(device);
    if (result) {
        printk(KERN_ERR "ACPI: Unable to read status\n");
        goto end;
    }
    if (!device->status.enabled)
        printk(KERN_WARNING "ACPI: %s [%s] disabled and referenced, BIOS bug\n", acpi_device_name(device),
               acpi_device_bid(device));
    result = get_current(link);
    if (result)
        goto end;
    // Some firmware reports something else than it was told; what was
    // programmed is what the device uses.
    if (link->irq.active != irq) {
        printk(KERN_WARNING "ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n", acpi_device_name(device),
               acpi_device_bid(device), link->irq.active, irq);
        link->irq.active = (u8)irq;
    }
end:
    kfree(resource);
    return result;
}

// ---- choosing ----------------------------------------------------------------

int allocate(struct acpi_pci_link *link)
{
    if (link->irq.active) {
        int i;
        for (i = 0; i < link->irq.possible_count; i++)
            if (link->irq.active == link->irq.possible[i])
                break;
        if (i == link->irq.possible_count) {
            if (acpi_strict)
                printk(KERN_WARNING "ACPI: _CRS %d not found in _PRS\n", link->irq.active);
            link->irq.active = 0;
        }
    }
    int irq;
    if (link->irq.active)
        irq = link->irq.active;
    else
        irq = link->irq.possible_count ? link->irq.possible[link->irq.possible_count - 1] : 0;
    if (acpi_irq_balance || !link->irq.active) {
        // From the end, so that among equal penalties the later entry wins.
        for (int i = link->irq.possible_count - 1; i >= 0; i--)
            if (acpi_irq_penalty[irq] > acpi_irq_penalty[link->irq.possible[i]])
                irq = link->irq.possible[i];
    }
    if (set_irq(link, irq)) {
        printk(KERN_ERR "ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
               acpi_device_name(link->device), acpi_device_bid(link->device));
        return -ENODEV;
    }
    acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_USING;
    printk(KERN_WARNING "ACPI: %s [%s] enabled at IRQ %d\n", acpi_device_name(link->device),
           acpi_device_bid(link->device), link->irq.active);
    link->irq.initialized = 1;
    return 0;
}

struct acpi_pci_link *link_of(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device)) {
        printk(KERN_ERR "ACPI: Invalid link device\n");
        return nullptr;
    }
    auto *link = static_cast<struct acpi_pci_link *>(acpi_driver_data(device));
    if (!link)
        printk(KERN_ERR "ACPI: Invalid link context\n");
    return link;
}

// ---- binding -------------------------------------------------------------------

int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *)
{
    auto *link = static_cast<struct acpi_pci_link *>(kzalloc(sizeof(struct acpi_pci_link), GFP_KERNEL_CTX));
    if (!link)
        return -ENOMEM;
    link->device = device;
    strlcpy(acpi_device_name(device), "PCI Interrupt Link", sizeof(acpi_device_name(device)));
    strlcpy(acpi_device_class(device), "pci_irq_routing", sizeof(acpi_device_class(device)));
    device->driver_data = link;

    mutex_lock(&acpi_link_lock);
    int result = get_possible(link);
    if (!result) {
        get_current(link);
        // One line, built whole so that other CPUs' messages cannot split it.
        char line[160];
        int n = scnprintf(line, sizeof(line), "ACPI: %s [%s] (IRQs", acpi_device_name(device),
                          acpi_device_bid(device));
        bool found = false;
        for (int i = 0; i < link->irq.possible_count; i++) {
            if (link->irq.active == link->irq.possible[i]) {
                n += scnprintf(line + n, sizeof(line) - n, " *%d", link->irq.possible[i]);
                found = true;
            } else {
                n += scnprintf(line + n, sizeof(line) - n, " %d", link->irq.possible[i]);
            }
        }
        if (!found)
            n += scnprintf(line + n, sizeof(line) - n, " *%d", link->irq.active);
        n += scnprintf(line + n, sizeof(line) - n, ")");
        if (!device->status.enabled)
            n += scnprintf(line + n, sizeof(line) - n, ", disabled.");
        printk(KERN_INFO "%s\n", line);
        list_add_tail(&link->list, &acpi_link_list);
    }
    // Links stay off until a device needs them.
    acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
    mutex_unlock(&acpi_link_lock);
    if (result) {
        device->driver_data = nullptr;
        kfree(link);
        return result;
    }
    return 1;
}

void acpi_pci_link_remove(struct acpi_device *device)
{
    auto *link = static_cast<struct acpi_pci_link *>(acpi_driver_data(device));
    mutex_lock(&acpi_link_lock);
    list_del(&link->list);
    mutex_unlock(&acpi_link_lock);
    device->driver_data = nullptr;
    kfree(link);
}

void irqrouter_resume(void)
{
    struct acpi_pci_link *link;
    list_for_each_entry(link, &acpi_link_list, list) {
        if (link->refcnt && link->irq.active && link->irq.initialized)
            set_irq(link, link->irq.active);
    }
}

struct syscore_ops irqrouter_syscore_ops = {.node = {}, .suspend = nullptr, .resume = irqrouter_resume, .shutdown = nullptr};

const struct acpi_device_id link_device_ids[] = {
    {"PNP0C0F", 0},
    {"", 0},
};

struct acpi_scan_handler pci_link_handler = {
    .ids = link_device_ids,
    .list_node = LIST_HEAD_INIT(pci_link_handler.list_node),
    .match = nullptr,
    .attach = acpi_pci_link_add,
    .detach = acpi_pci_link_remove,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

// ---- boot options ------------------------------------------------------------

// Up to 16 numbers; the list ends at the first item that is not one.
void irq_list_setup(char *str, bool isa)
{
    for (int i = 0; i < 16; i++) {
        int irq;
        int retval = get_option(&str, &irq);
        if (!retval)
            break;
        if (irq >= 0 && irq < ACPI_MAX_IRQS) {
            if (isa)
                acpi_irq_penalty[irq] += PIRQ_PENALTY_ISA_USED;
            else
                acpi_irq_penalty[irq] = PIRQ_PENALTY_PCI_AVAILABLE;
        }
        if (retval != 2)
            break;
    }
}

int acpi_irq_isa(char *str)
{
    irq_list_setup(str, true);
    return 1;
}

int acpi_irq_pci(char *str)
{
    irq_list_setup(str, false);
    return 1;
}

int acpi_irq_balance_set(char *)
{
    acpi_irq_balance = 1;
    return 1;
}

int acpi_irq_nobalance_set(char *)
{
    acpi_irq_balance = 0;
    return 1;
}

} // namespace

__setup("acpi_irq_isa=", acpi_irq_isa);
__setup("acpi_irq_pci=", acpi_irq_pci);
__setup("acpi_irq_balance", acpi_irq_balance_set);
__setup("acpi_irq_nobalance", acpi_irq_nobalance_set);

extern "C" {

int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name)
{
    struct acpi_pci_link *link = link_of(handle);
    if (!link)
        return -1;
    if (index) {
        printk(KERN_ERR "ACPI: Invalid index %d\n", index);
        return -1;
    }
    mutex_lock(&acpi_link_lock);
    if (link->irq.initialized) {
        if (link->refcnt == 0)
            set_irq(link, link->irq.active); // was disabled by a free: turn it back on
    } else if (allocate(link)) {
        mutex_unlock(&acpi_link_lock);
        return -1;
    }
    if (!link->irq.active) {
        mutex_unlock(&acpi_link_lock);
        printk(KERN_ERR "ACPI: Link active IRQ is 0!\n");
        return -1;
    }
    link->refcnt++;
    int irq = link->irq.active;
    if (triggering)
        *triggering = link->irq.triggering;
    if (polarity)
        *polarity = link->irq.polarity;
    if (name)
        *name = acpi_device_bid(link->device);
    mutex_unlock(&acpi_link_lock);
    return irq;
}

int acpi_pci_link_free_irq(acpi_handle handle)
{
    struct acpi_pci_link *link = link_of(handle);
    if (!link)
        return -1;
    mutex_lock(&acpi_link_lock);
    if (!link->irq.initialized) {
        mutex_unlock(&acpi_link_lock);
        printk(KERN_ERR "ACPI: Link isn't initialized\n");
        return -1;
    }
    // Several functions share a link and none says when it is the last
    // user, so the count stays; only a link nobody ever took is switched
    // off.
    if (link->refcnt == 0)
        acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
    int irq = link->irq.active;
    mutex_unlock(&acpi_link_lock);
    return irq;
}

void acpi_penalize_isa_irq(int irq, int active)
{
    if (irq >= 0 && irq < ACPI_MAX_IRQS)
        acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

int acpi_irq_penalty_init(void)
{
    struct acpi_pci_link *link;
    mutex_lock(&acpi_link_lock);
    list_for_each_entry(link, &acpi_link_list, list) {
        if (link->irq.possible_count) {
            int penalty = PIRQ_PENALTY_PCI_POSSIBLE / link->irq.possible_count;
            for (int i = 0; i < link->irq.possible_count; i++)
                if (link->irq.possible[i] < ACPI_MAX_ISA_IRQ)
                    acpi_irq_penalty[link->irq.possible[i]] += penalty;
        } else if (link->irq.active) {
            acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_POSSIBLE;
        }
    }
    if (acpi_gbl_FADT.sci_interrupt < ACPI_MAX_IRQS)
        acpi_irq_penalty[acpi_gbl_FADT.sci_interrupt] += PIRQ_PENALTY_PCI_USING;
    mutex_unlock(&acpi_link_lock);
    return 0;
}

void acpi_pci_link_init(void)
{
    if (acpi_noirq)
        return;
    if (acpi_irq_balance == -1)
        acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
    register_syscore_ops(&irqrouter_syscore_ops);
    acpi_scan_add_handler(&pci_link_handler);
}

} // extern "C"
