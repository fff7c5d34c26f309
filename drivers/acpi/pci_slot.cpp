// Physical slots named by firmware: every device object with _ADR and _SUN
// directly below a PCI bus's ACPI object gives that bus a pci_slot named by
// the _SUN number, so the slots show in sysfs without a hot-plug driver.
//
// slot_list_lock serialises enumeration and removal; pci_create_slot takes
// the PCI bus semaphore itself.
#define MODULE_PARAM_PREFIX "pci_slot."

#include <tovix/acpi_bus.h>
#include <tovix/dmi.h>
#include <tovix/err.h>
#include <tovix/list.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

namespace {

constexpr const char *MY_NAME = "pci_slot";
constexpr int SLOT_NAME_SIZE = 21; // u64 in decimal and the NUL

bool debug;
bool check_sta_before_sun;

struct acpi_pci_slot {
    struct pci_slot *pci_slot;
    struct list_head list;
};

LIST_HEAD(slot_list);
DEFINE_MUTEX(slot_list_lock);

#define dbg(fmt, ...)                                      \
    do {                                                   \
        if (debug)                                         \
            printk(KERN_DEBUG fmt, ##__VA_ARGS__);         \
    } while (0)

int check_slot(acpi_handle handle, unsigned long long *sun)
{
    int device = -1;
    unsigned long long adr, sta;
    char path[128] = "";
    struct acpi_buffer buffer = {sizeof(path), path};
    acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer);
    dbg("%s: Checking slot on path: %s\n", MY_NAME, path);

    if (check_sta_before_sun) {
        // Some firmware answers _SUN for absent devices with garbage.
        acpi_status status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
        if (ACPI_SUCCESS(status) && !(sta & ACPI_STA_DEVICE_PRESENT))
            return -1;
    }
    acpi_status status = acpi_evaluate_integer(handle, "_ADR", nullptr, &adr);
    if (ACPI_FAILURE(status)) {
        dbg("%s: _ADR returned %d on %s\n", MY_NAME, (int)status, path);
        return -1;
    }
    status = acpi_evaluate_integer(handle, "_SUN", nullptr, sun);
    if (ACPI_FAILURE(status)) {
        dbg("%s: _SUN returned %d on %s\n", MY_NAME, (int)status, path);
        return -1;
    }
    device = (int)((adr >> 16) & 0xffff);
    return device;
}

acpi_status register_slot(acpi_handle handle, u32, void *context, void **)
{
    auto *pci_bus = static_cast<struct pci_bus *>(context);
    unsigned long long sun;
    int device = check_slot(handle, &sun);
    if (device < 0)
        return AE_OK;

    // One slot per device number, whatever number of functions it has.
    struct acpi_pci_slot *slot;
    list_for_each_entry(slot, &slot_list, list) {
        struct pci_slot *pci_slot = slot->pci_slot;
        if (pci_slot->bus == pci_bus && pci_slot->number == (unsigned int)device)
            return AE_OK;
    }
    slot = static_cast<struct acpi_pci_slot *>(kmalloc(sizeof(*slot), GFP_KERNEL_CTX));
    if (!slot) {
        printk(KERN_ERR "%s: %s: cannot allocate memory\n", MY_NAME, "register_slot");
        return AE_OK;
    }
    char name[SLOT_NAME_SIZE];
    snprintf(name, sizeof(name), "%llu", sun);
    struct pci_slot *pci_slot = pci_create_slot(pci_bus, device, name, nullptr);
    if (IS_ERR(pci_slot)) {
        printk(KERN_ERR "%s: pci_create_slot returned %ld\n", MY_NAME, PTR_ERR(pci_slot));
        kfree(slot);
        return AE_OK;
    }
    slot->pci_slot = pci_slot;
    list_add(&slot->list, &slot_list);
    get_device(&pci_bus->dev);
    dbg("%s: pci_slot: %p, pci_bus: %x, device: %d, name: %s\n", MY_NAME, (void *)pci_slot, pci_bus->number,
        device, name);
    return AE_OK;
}

int do_sta_before_sun(const struct dmi_system_id *d)
{
    printk(KERN_INFO "%s: %s detected: will evaluate _STA before calling _SUN\n", MY_NAME, d->ident);
    check_sta_before_sun = true;
    return 0;
}

const struct dmi_system_id acpi_pci_slot_dmi_table[] = {
    {do_sta_before_sun,
     "Fujitsu PRIMEQUEST",
     {DMI_MATCH(DMI_BIOS_VENDOR, "FUJITSU LIMITED"), DMI_MATCH(DMI_BIOS_VERSION, "PRIMEQUEST")},
     nullptr},
    {},
};

} // namespace

module_param(debug, bool, 0644);

extern "C" {

void acpi_pci_slot_enumerate(struct pci_bus *bus)
{
    acpi_handle handle = bus->bridge ? ACPI_HANDLE(bus->bridge) : nullptr;
    if (!handle)
        return;
    mutex_lock(&slot_list_lock);
    acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, register_slot, nullptr, bus, nullptr);
    mutex_unlock(&slot_list_lock);
}

void acpi_pci_slot_remove(struct pci_bus *bus)
{
    struct acpi_pci_slot *slot, *tmp;
    mutex_lock(&slot_list_lock);
    list_for_each_entry_safe(slot, tmp, &slot_list, list) {
        if (slot->pci_slot->bus == bus) {
            list_del(&slot->list);
            pci_destroy_slot(slot->pci_slot);
            put_device(&bus->dev);
            kfree(slot);
        }
    }
    mutex_unlock(&slot_list_lock);
}

void acpi_pci_slot_init(void) { dmi_check_system(acpi_pci_slot_dmi_table); }

} // extern "C"
