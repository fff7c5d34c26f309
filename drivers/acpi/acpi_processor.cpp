// The processor scan handler: each processor object (or ACPI0007 device)
// is matched to its logical CPU by APIC ID (_MAT, else the MADT), bound
// to the CPU's device, and told the OS's capabilities through _PDC.
#include <tovix/acpi_bus.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

#include "internal.h"

namespace {

struct acpi_processor_errata_piix4 {
    bool throttle;
    bool fdma;
    unsigned long bmisx;
};

struct acpi_processor_throttling {
    u32 address;
    u8 duty_offset;
    u8 duty_width;
};

struct acpi_processor {
    acpi_handle handle;
    u32 acpi_id;
    int apic_id;
    int id;
    u32 pblk;
    bool bm_control;
    struct acpi_processor_throttling throttling;
    struct device *dev;
};

struct acpi_processor_errata_piix4 errata_piix4;

struct acpi_processor *processors[NR_CPUS];
struct acpi_device *processor_device_array[NR_CPUS];

constexpr u8 MADT_LOCAL_APIC = 0;
constexpr u8 MADT_LOCAL_SAPIC = 7;
constexpr u8 MADT_LOCAL_X2APIC = 9;
constexpr u32 MADT_HEADER_SIZE = 44;

void acpi_processor_errata_piix4(void)
{
    errata_piix4 = {};
    struct pci_dev *dev = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7113, nullptr);
    if (!dev)
        return;
    u8 rev = dev->revision;
    pci_dev_put(dev);
    if (rev > 3)
        return;
    if (rev <= 1)
        errata_piix4.throttle = true;
    // Bus-master IDE status and type-F DMA, from the IDE and ISA functions.
    struct pci_dev *ide = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7111, nullptr);
    if (ide) {
        errata_piix4.bmisx = (unsigned long)pci_resource_start(ide, 4);
        pci_dev_put(ide);
    }
    struct pci_dev *isa = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7110, nullptr);
    if (isa) {
        u8 value1 = 0, value2 = 0;
        pci_read_config_byte(isa, 0x76, &value1);
        pci_read_config_byte(isa, 0x77, &value2);
        if ((value1 & 0x80) || (value2 & 0x80))
            errata_piix4.fdma = true;
        pci_dev_put(isa);
    }
}

// The APIC ID of one MADT-style entry describing `acpi_id`, or -1.
int map_madt_entry_one(const u8 *e, u32 len, int type, u32 acpi_id)
{
    if (len < 2)
        return -1;
    switch (e[0]) {
    case MADT_LOCAL_APIC:
        if (len >= 8 && (e[4] & 1) && e[2] == acpi_id)
            return e[3];
        return -1;
    case MADT_LOCAL_X2APIC: {
        if (type != 1 || len < 16)
            return -1;
        u32 flags, uid, id;
        memcpy(&flags, e + 8, 4);
        memcpy(&uid, e + 12, 4);
        memcpy(&id, e + 4, 4);
        if ((flags & 1) && uid == acpi_id)
            return (int)id;
        return -1;
    }
    case MADT_LOCAL_SAPIC: {
        if (len < 12)
            return -1;
        u32 flags;
        memcpy(&flags, e + 8, 4);
        if (!(flags & 1))
            return -1;
        if (type == 1) {
            u32 uid;
            if (len < 16)
                return -1;
            memcpy(&uid, e + 12, 4);
            if (uid != acpi_id)
                return -1;
        } else if (e[2] != acpi_id) {
            return -1;
        }
        return e[3] << 8 | e[4];
    }
    default:
        return -1;
    }
}

int map_mat_entry(acpi_handle handle, int type, u32 acpi_id)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    int apic_id = -1;
    if (ACPI_FAILURE(acpi_evaluate_object(handle, "_MAT", nullptr, &buffer)))
        return -1;
    auto *obj = static_cast<union acpi_object *>(buffer.pointer);
    if (obj && obj->type == ACPI_TYPE_BUFFER && obj->buffer.length >= 2) {
        const u8 *e = obj->buffer.pointer;
        u32 len = e[1] < obj->buffer.length ? e[1] : obj->buffer.length;
        if (e[0] == MADT_LOCAL_APIC || e[0] == MADT_LOCAL_SAPIC)
            apic_id = map_madt_entry_one(e, len, type, acpi_id);
    }
    if (obj)
        ACPI_FREE(obj);
    return apic_id;
}

int map_madt_entry(int type, u32 acpi_id)
{
    static acpi_table_header *madt;
    static bool read_madt;
    if (!read_madt) {
        if (ACPI_FAILURE(acpi_get_table(ACPI_SIG_MADT, 0, &madt)))
            madt = nullptr;
        read_madt = true;
    }
    if (!madt)
        return -1;
    const u8 *p = reinterpret_cast<const u8 *>(madt) + MADT_HEADER_SIZE;
    const u8 *end = reinterpret_cast<const u8 *>(madt) + madt->length;
    while (p + 2 <= end && p[1] >= 2 && p + p[1] <= end) {
        int apic_id = map_madt_entry_one(p, p[1], type, acpi_id);
        if (apic_id >= 0)
            return apic_id;
        p += p[1];
    }
    return -1;
}

int acpi_get_apicid(acpi_handle handle, int type, u32 acpi_id)
{
    int apic_id = map_mat_entry(handle, type, acpi_id);
    if (apic_id == -1)
        apic_id = map_madt_entry(type, acpi_id);
    return apic_id;
}

int acpi_map_cpuid(int apic_id, u32 acpi_id)
{
    if (apic_id == -1) {
        // Uniprocessor systems may list no APIC IDs at all.
        if (nr_cpu_ids <= 1 && acpi_id == 0)
            return acpi_id;
        return -1;
    }
    int cpu;
    for_each_possible_cpu(cpu) {
        if (x86_cpu_to_apicid[cpu] == apic_id)
            return cpu;
    }
    return -1;
}

int acpi_processor_get_info(struct acpi_device *device, struct acpi_processor *pr)
{
    static int cpu0_initialized;
    acpi_processor_errata_piix4();
    if (acpi_gbl_FADT.pm2_control_block && acpi_gbl_FADT.pm2_control_length)
        pr->bm_control = true;

    union acpi_object object = {};
    struct acpi_buffer buffer = {sizeof(object), &object};
    if (!strcmp(acpi_device_hid(device), "LNXCPU")) {
        acpi_status status = acpi_evaluate_object(pr->handle, nullptr, nullptr, &buffer);
        if (ACPI_FAILURE(status) || object.type != ACPI_TYPE_PROCESSOR) {
            dev_err(&device->dev, "Failed to evaluate processor object (0x%x)\n", status);
            return -ENODEV;
        }
        pr->acpi_id = object.processor.proc_id;
    } else {
        unsigned long long value;
        acpi_status status = acpi_evaluate_integer(pr->handle, "_UID", nullptr, &value);
        if (ACPI_FAILURE(status)) {
            dev_err(&device->dev, "Failed to evaluate processor _UID (0x%x)\n", status);
            return -ENODEV;
        }
        pr->acpi_id = (u32)value;
    }
    int device_declaration = strcmp(acpi_device_hid(device), "LNXCPU") ? 1 : 0;
    pr->apic_id = acpi_get_apicid(pr->handle, device_declaration, pr->acpi_id);
    if (pr->apic_id < 0)
        pr_debug("failed to get CPU APIC ID.\n");
    int cpu_index = acpi_map_cpuid(pr->apic_id, pr->acpi_id);
    if (!cpu0_initialized && !acpi_lapic) {
        cpu0_initialized = 1;
        // Without local APIC entries the first processor is the boot CPU.
        if (cpu_index == -1 && num_online_cpus() == 1)
            cpu_index = 0;
    }
    pr->id = cpu_index;
    if (pr->id == -1)
        return -ENODEV;

    snprintf(device->pnp.bus_id, sizeof(device->pnp.bus_id), "CPU%X", pr->id);
    if (!device_declaration && object.processor.pblk_address) {
        if (object.processor.pblk_length == 6) {
            pr->pblk = (u32)object.processor.pblk_address;
            pr->throttling.address = pr->pblk;
            pr->throttling.duty_offset = acpi_gbl_FADT.duty_offset;
            pr->throttling.duty_width = acpi_gbl_FADT.duty_width;
            request_region(pr->throttling.address, 6, "ACPI CPU throttle");
        } else {
            dev_err(&device->dev, "Invalid PBLK length [%d]\n", object.processor.pblk_length);
        }
    }
    // Its value is not needed, but firmware may expect it read.
    unsigned long long sun;
    acpi_evaluate_integer(pr->handle, "_SUN", nullptr, &sun);
    return 0;
}

int acpi_processor_add(struct acpi_device *device, const struct acpi_device_id *)
{
    auto *pr = static_cast<struct acpi_processor *>(kzalloc(sizeof(struct acpi_processor), GFP_KERNEL_CTX));
    if (!pr)
        return -ENOMEM;
    pr->handle = device->handle;
    strcpy(acpi_device_name(device), "Processor");
    strcpy(acpi_device_class(device), "processor");
    device->driver_data = pr;

    int result = acpi_processor_get_info(device, pr);
    struct device *dev;
    if (result) {
        result = 0; // not a CPU of ours: no attach
        goto err_free_pr;
    }
    if ((unsigned)pr->id >= nr_cpu_ids) {
        result = 0;
        goto err_free_pr;
    }
    if (processor_device_array[pr->id] && processor_device_array[pr->id] != device) {
        dev_warn(&device->dev, "BIOS reported wrong ACPI id %d for the processor\n", pr->id);
        result = 0;
        goto err_free_pr;
    }
    processor_device_array[pr->id] = device;
    processors[pr->id] = pr;

    dev = get_cpu_device(pr->id);
    if (!dev) {
        result = -ENODEV;
        goto err;
    }
    result = acpi_bind_one(dev, device);
    if (result)
        goto err;
    pr->dev = dev;
    result = device_attach(dev);
    if (result < 0) {
        dev_err(dev, "Processor driver could not be attached\n");
        acpi_unbind_one(dev);
        goto err;
    }
    return 1;
err:
    processors[pr->id] = nullptr;
    processor_device_array[pr->id] = nullptr;
err_free_pr:
    kfree(pr);
    device->driver_data = nullptr;
    return result;
}

const struct acpi_device_id processor_device_ids[] = {
    {"LNXCPU", 0}, {"ACPI0007", 0}, {"", 0},
};

struct acpi_scan_handler processor_handler = {
    .ids = processor_device_ids,
    .list_node = LIST_HEAD_INIT(processor_handler.list_node),
    .match = nullptr,
    .attach = acpi_processor_add,
    .detach = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

// ---- _PDC --------------------------------------------------------------------

constexpr u32 ACPI_PDC_REVISION_ID = 1;
constexpr u32 PDC_CAPS_DEFAULT = 0x39A;
constexpr u32 PDC_CAPS_EST = 0xBBB;
constexpr u32 PDC_T_FFH = 0x4;
constexpr u32 PDC_C_C2C3_FFH = 0x200;
constexpr u32 PDC_C_C1_FFH = 0x100;

void acpi_processor_set_pdc(acpi_handle handle)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && boot_cpu_data.x86_vendor != X86_VENDOR_CENTAUR)
        return;
    u32 buf[3] = {ACPI_PDC_REVISION_ID, 1, PDC_CAPS_DEFAULT};
    if (boot_cpu_has(X86_FEATURE_EST))
        buf[2] = PDC_CAPS_EST;
    if (boot_cpu_has(X86_FEATURE_ACPI))
        buf[2] |= PDC_T_FFH;
    if (!boot_cpu_has(X86_FEATURE_MONITOR))
        buf[2] &= ~PDC_C_C2C3_FFH;
    if (boot_option_idle_override == IDLE_NOMWAIT)
        buf[2] &= ~(PDC_C_C1_FFH | PDC_C_C2C3_FFH);

    union acpi_object obj;
    obj.buffer = {ACPI_TYPE_BUFFER, sizeof(buf), reinterpret_cast<u8 *>(buf)};
    struct acpi_object_list input = {1, &obj};
    acpi_evaluate_object(handle, "_PDC", &input, nullptr);
}

acpi_status early_init_pdc(acpi_handle handle, u32, void *, void **)
{
    acpi_processor_set_pdc(handle);
    return AE_OK;
}

acpi_status early_init_pdc_device(acpi_handle handle, u32, void *, void **)
{
    unsigned long long uid;
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_UID", nullptr, &uid)))
        return AE_OK;
    if (acpi_map_cpuid(acpi_get_apicid(handle, 1, (u32)uid), (u32)uid) < 0)
        return AE_OK;
    acpi_processor_set_pdc(handle);
    return AE_OK;
}

int __init set_no_mwait(const struct dmi_system_id *id)
{
    pr_notice("ACPI: %s detected - disabling mwait for CPU C-states\n", id->ident);
    boot_option_idle_override = IDLE_NOMWAIT;
    return 0;
}

const struct dmi_system_id processor_idle_dmi_table[] = {
    {
        .callback = set_no_mwait,
        .ident = "Extensa 5220",
        .matches = {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"),
                    DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_VERSION, "0100"),
                    DMI_MATCH(DMI_BOARD_NAME, "Columbia")},
        .driver_data = nullptr,
    },
    {},
};

} // namespace

extern "C" {

int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id)
{
    return acpi_map_cpuid(acpi_get_apicid(handle, type, acpi_id), acpi_id);
}

void __init acpi_early_processor_set_pdc(void)
{
    dmi_check_system(processor_idle_dmi_table);
    acpi_walk_namespace(ACPI_TYPE_PROCESSOR, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, early_init_pdc,
                        nullptr, nullptr, nullptr);
    acpi_get_devices("ACPI0007", early_init_pdc_device, nullptr, nullptr);
}

void __init acpi_processor_init(void)
{
    processor_handler.hotplug.enabled = true;
    acpi_scan_add_handler_with_hotplug(&processor_handler, "processor");
}

} // extern "C"
