// ACPI start-up and the bus core: the interpreter's start-up steps of
// acpi_early_init, acpi_init's bus initialisation (hardware, objects, the
// platform _OSC, the interrupt model, the root notify handler), device
// status, _OSC, per-handle private data, the event notifier chain, the
// generic netlink family "acpi_event" that forwards events to user space,
// and the route of every firmware notification to its device object.
#include <tovix/acpi/ec.h>
#include <tovix/acpi_bus.h>
#include <tovix/debugfs.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/genetlink.h>
#include <tovix/gfp.h>
#include <tovix/hexdump.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/pci.h>

#include "internal.h"

extern "C" {
struct kobject *acpi_kobj;
bool osc_sb_apei_support_acked;
struct proc_dir_entry *acpi_root_dir;
}

namespace {

constexpr u32 ACPI_CA_VERSION = 0x20140424;

// The "acpi_event" family: no commands to request, one attribute carrying
// the event record, multicast on its one group.
enum {
    ACPI_GENL_ATTR_UNSPEC,
    ACPI_GENL_ATTR_EVENT, // struct acpi_genl_event
    __ACPI_GENL_ATTR_MAX,
};
constexpr unsigned int ACPI_GENL_ATTR_MAX = __ACPI_GENL_ATTR_MAX - 1;

enum {
    ACPI_GENL_CMD_UNSPEC,
    ACPI_GENL_CMD_EVENT,
};

constexpr unsigned int ACPI_GENL_VERSION = 0x01;

// The event record user space reads, 44 bytes; unused bytes are zero.
struct acpi_genl_event {
    acpi_device_class device_class;
    char bus_id[15];
    u32 type;
    u32 data;
};
static_assert(sizeof(struct acpi_genl_event) == 44);
static_assert(__builtin_offsetof(struct acpi_genl_event, bus_id) == 20);
static_assert(__builtin_offsetof(struct acpi_genl_event, type) == 36);
static_assert(__builtin_offsetof(struct acpi_genl_event, data) == 40);

const struct genl_multicast_group acpi_event_mcgrps[] = {
    {"acpi_mc_group"},
};

struct genl_family acpi_event_genl_family = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = "acpi_event",
    .version = ACPI_GENL_VERSION,
    .maxattr = ACPI_GENL_ATTR_MAX,
    .netnsok = false,
    .parallel_ops = false,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops = nullptr,
    .mcgrps = nullptr,
    .n_ops = 0,
    .n_mcgrps = 0,
    .mcgrp_offset = 0,
    .family_list = {},
    .module = nullptr,
};

// Whether the family registered: before that (or with ACPI off) it has no
// group anybody could listen on.
bool acpi_event_registered;

// Sequence numbers of the family's messages.
atomic_t acpi_event_seqnum = ATOMIC_INIT(0);

void disable_acpi(void)
{
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

// The SCI is level-triggered unless the MADT says otherwise; without an
// I/O APIC the 8259's edge/level register must say so too.  With one, the
// SCI arrives on the GSI its interrupt source override names.
void __init sci_route(void)
{
    if (!acpi_ioapic) {
        if (!(acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)) {
            acpi_sci_flags &= (u16)~ACPI_MADT_TRIGGER_MASK;
            acpi_sci_flags |= ACPI_MADT_TRIGGER_LEVEL;
        }
        acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt,
                                 (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2));
    } else {
        acpi_gbl_FADT.sci_interrupt = (u16)acpi_sci_override_gsi;
    }
}

int __init set_copy_dsdt(const struct dmi_system_id *id)
{
    pr_notice("%s detected - force copy of DSDT to local memory\n", id->ident);
    acpi_gbl_copy_dsdt_locally = 1;
    return 0;
}

const struct dmi_system_id dsdt_dmi_table[] = {
    {
        .callback = set_copy_dsdt,
        .ident = "TOSHIBA Satellite",
        .matches = {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"),
                    DMI_MATCH(DMI_PRODUCT_NAME, "Satellite")},
        .driver_data = nullptr,
    },
    {},
};

BLOCKING_NOTIFIER_HEAD(acpi_chain_head);

void acpi_print_osc_error(acpi_handle handle, struct acpi_osc_context *context,
                          const char *error)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)) || !buffer.pointer)
        pr_debug("%s\n", error);
    else
        pr_debug("%s:%s\n", (char *)buffer.pointer, error);
    if (buffer.pointer)
        ACPI_FREE(buffer.pointer);
    pr_debug("_OSC request data:");
    const u32 *cap = static_cast<const u32 *>(context->cap.pointer);
    for (acpi_size i = 0; i < context->cap.length / sizeof(u32); i++)
        pr_debug("%x ", cap[i]);
    pr_debug("\n");
}

void acpi_bus_private_data_handler(acpi_handle, void *) {}

} // namespace

extern "C" {

// The 16 bytes of a textual UUID in the firmware's mixed-endian order;
// -EINVAL for a malformed text.
int acpi_str_to_uuid(const char *str, u8 *uuid)
{
    static const u8 opc_map_to_uuid[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (str[i] != '-')
                return -EINVAL;
        } else if (hex_to_bin(str[i]) < 0) {
            return -EINVAL;
        }
    }
    for (int i = 0; i < 16; i++) {
        uuid[i] = (u8)(hex_to_bin(str[opc_map_to_uuid[i]]) << 4);
        uuid[i] |= (u8)hex_to_bin(str[opc_map_to_uuid[i] + 1]);
    }
    return 0;
}

acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta)
{
    acpi_status status = acpi_evaluate_integer(handle, "_STA", nullptr, sta);
    if (ACPI_SUCCESS(status))
        return AE_OK;
    if (status == AE_NOT_FOUND) {
        *sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
               ACPI_STA_DEVICE_FUNCTIONING;
        return AE_OK;
    }
    return status;
}

int acpi_bus_get_status(struct acpi_device *adev)
{
    unsigned long long sta;
    if (ACPI_FAILURE(acpi_bus_get_status_handle(adev->handle, &sta)))
        return -ENODEV;
    acpi_set_device_status(adev, (u32)sta);
    return 0;
}

acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context)
{
    u8 uuid[16];
    if (!context || !context->uuid_str || strlen(context->uuid_str) != 36 ||
        acpi_str_to_uuid(context->uuid_str, uuid))
        return AE_ERROR;
    context->ret.length = 0;
    context->ret.pointer = nullptr;

    union acpi_object in_params[4];
    in_params[0].buffer = {ACPI_TYPE_BUFFER, 16, uuid};
    in_params[1].integer = {ACPI_TYPE_INTEGER, (u64)context->rev};
    in_params[2].integer = {ACPI_TYPE_INTEGER, context->cap.length / sizeof(u32)};
    in_params[3].buffer = {ACPI_TYPE_BUFFER, (u32)context->cap.length,
                           static_cast<u8 *>(context->cap.pointer)};
    struct acpi_object_list input = {4, in_params};
    struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};

    acpi_status status = acpi_evaluate_object(handle, "_OSC", &input, &output);
    if (ACPI_FAILURE(status))
        return status;
    if (!output.length || !output.pointer)
        return AE_NULL_OBJECT;

    auto *out_obj = static_cast<union acpi_object *>(output.pointer);
    if (out_obj->type != ACPI_TYPE_BUFFER || out_obj->buffer.length != context->cap.length ||
        out_obj->buffer.length < sizeof(u32)) {
        acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
        status = AE_TYPE;
        goto out;
    }
    {
        u32 ret_word0;
        memcpy(&ret_word0, out_obj->buffer.pointer, sizeof(ret_word0));
        u32 errors = ret_word0 & ~OSC_QUERY_ENABLE;
        if (errors) {
            if (errors & OSC_REQUEST_ERROR)
                acpi_print_osc_error(handle, context, "_OSC request failed");
            if (errors & OSC_INVALID_UUID_ERROR)
                acpi_print_osc_error(handle, context, "_OSC invalid UUID");
            if (errors & OSC_INVALID_REVISION_ERROR)
                acpi_print_osc_error(handle, context, "_OSC invalid revision");
            if (errors & OSC_CAPABILITIES_MASK_ERROR) {
                u32 cap0;
                memcpy(&cap0, context->cap.pointer, sizeof(cap0));
                if (!(cap0 & OSC_QUERY_ENABLE)) {
                    status = AE_SUPPORT;
                    goto out;
                }
                // A query whose capabilities were masked: the answer is
                // what the firmware would grant.
            } else {
                status = AE_ERROR;
                goto out;
            }
        }
    }
    context->ret.length = out_obj->buffer.length;
    context->ret.pointer = kmalloc(context->ret.length, GFP_KERNEL_CTX);
    if (!context->ret.pointer) {
        context->ret.length = 0;
        status = AE_NO_MEMORY;
        goto out;
    }
    memcpy(context->ret.pointer, out_obj->buffer.pointer, context->ret.length);
    status = AE_OK;
out:
    ACPI_FREE(output.pointer);
    return status;
}

void acpi_bus_no_hotplug(acpi_handle handle)
{
    struct acpi_device *adev = nullptr;
    acpi_bus_get_device(handle, &adev);
    if (adev)
        adev->flags.no_hotplug = true;
}

int acpi_bus_attach_private_data(acpi_handle handle, void *data)
{
    acpi_status status = acpi_attach_data(handle, acpi_bus_private_data_handler, data);
    if (ACPI_FAILURE(status)) {
        acpi_handle_printk(KERN_DEBUG, handle, "Error attaching device data\n");
        return -ENODEV;
    }
    return 0;
}

int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
    if (!data)
        return -EINVAL;
    acpi_status status = acpi_get_data(handle, acpi_bus_private_data_handler, data);
    if (ACPI_FAILURE(status)) {
        acpi_handle_printk(KERN_DEBUG, handle, "No context for object\n");
        return -ENODEV;
    }
    return 0;
}

void acpi_bus_detach_private_data(acpi_handle handle)
{
    acpi_detach_data(handle, acpi_bus_private_data_handler);
}

int register_acpi_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&acpi_chain_head, nb);
}

int unregister_acpi_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&acpi_chain_head, nb);
}

int acpi_notifier_call_chain(struct acpi_device *adev, u32 type, u32 data)
{
    struct acpi_bus_event event = {};
    strlcpy(event.device_class, adev->pnp.device_class, sizeof(event.device_class));
    strlcpy(event.bus_id, adev->pnp.bus_id, sizeof(event.bus_id));
    event.type = type;
    event.data = data;
    int ret = blocking_notifier_call_chain(&acpi_chain_head, 0, &event);
    return ret == NOTIFY_BAD ? -EINVAL : 0;
}

int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, int data)
{
    if (!READ_ONCE(acpi_event_registered))
        return 0;

    const int size = nla_total_size(sizeof(struct acpi_genl_event)) + nla_total_size(0);
    struct sk_buff *skb = genlmsg_new(size, GFP_ATOMIC_CTX);
    if (!skb)
        return -ENOMEM;

    const u32 seq = static_cast<u32>(atomic_add_return(1, &acpi_event_seqnum) - 1);
    void *msg_header = genlmsg_put(skb, 0, seq, &acpi_event_genl_family, 0, ACPI_GENL_CMD_EVENT);
    if (!msg_header) {
        nlmsg_free(skb);
        return -ENOMEM;
    }
    struct nlattr *attr = nla_reserve(skb, ACPI_GENL_ATTR_EVENT, sizeof(struct acpi_genl_event));
    if (!attr) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    struct acpi_genl_event *event = static_cast<struct acpi_genl_event *>(nla_data(attr));
    memset(event, 0, sizeof(*event));
    // The fields hold 19 and 14 characters; a longer name is cut there.
    strlcpy(event->device_class, device_class, sizeof(event->device_class));
    strlcpy(event->bus_id, bus_id, sizeof(event->bus_id));
    event->type = type;
    event->data = static_cast<u32>(data);
    genlmsg_end(skb, msg_header);

    genlmsg_multicast(&acpi_event_genl_family, skb, 0, 0, GFP_ATOMIC_CTX);
    return 0;
}

// Every firmware notification passes here first (the system-notify
// handler on the root sees them all).
void acpi_bus_notify(acpi_handle handle, u32 type, void *)
{
    bool hotplug_event = false;
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_BUS_CHECK event\n");
        hotplug_event = true;
        break;
    case ACPI_NOTIFY_DEVICE_CHECK:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_DEVICE_CHECK event\n");
        hotplug_event = true;
        break;
    case ACPI_NOTIFY_DEVICE_WAKE:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_DEVICE_WAKE event\n");
        break;
    case ACPI_NOTIFY_EJECT_REQUEST:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_EJECT_REQUEST event\n");
        hotplug_event = true;
        break;
    case ACPI_NOTIFY_DEVICE_CHECK_LIGHT:
        acpi_handle_printk(KERN_DEBUG, handle, "ACPI_NOTIFY_DEVICE_CHECK_LIGHT event\n");
        break;
    case ACPI_NOTIFY_FREQUENCY_MISMATCH:
        acpi_handle_printk(KERN_ERR, handle,
                           "Device cannot be configured due to a frequency mismatch\n");
        break;
    case ACPI_NOTIFY_BUS_MODE_MISMATCH:
        acpi_handle_printk(KERN_ERR, handle,
                           "Device cannot be configured due to a bus mode mismatch\n");
        break;
    case ACPI_NOTIFY_POWER_FAULT:
        acpi_handle_printk(KERN_ERR, handle, "Device has suffered a power fault\n");
        break;
    default:
        acpi_handle_printk(KERN_DEBUG, handle, "Unknown event type 0x%x\n", type);
        break;
    }

    struct acpi_device *adev = acpi_bus_get_acpi_device(handle);
    if (!adev) {
        acpi_evaluate_ost(handle, type, ACPI_OST_SC_NON_SPECIFIC_FAILURE, nullptr);
        return;
    }
    struct acpi_driver *driver = adev->driver;
    if (driver && driver->ops.notify && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS))
        driver->ops.notify(adev, type);

    // The queued work keeps the reference and drops it when done.
    if (hotplug_event && ACPI_SUCCESS(acpi_hotplug_schedule(adev, type)))
        return;
    acpi_bus_put_acpi_device(adev);
}

void __init acpi_early_init(void)
{
    if (acpi_disabled)
        return;
    pr_info("ACPI: Core revision %08x\n", ACPI_CA_VERSION);
    // From here on every table is checked before anyone is handed it, and
    // mappings outlive the boot windows.
    acpi_gbl_verify_table_checksum = 1;
    // Firmware written against a more forgiving interpreter still runs,
    // unless the user asked for the letter of the standard.
    if (!acpi_strict)
        acpi_gbl_enable_interpreter_slack = 1;
    acpi_gbl_permanent_mmap = 1;
    dmi_check_system(dsdt_dmi_table);

    if (ACPI_FAILURE(acpi_reallocate_root_table())) {
        pr_err("ACPI: Unable to reallocate ACPI tables\n");
        goto error0;
    }
    if (ACPI_FAILURE(acpi_initialize_subsystem())) {
        pr_err("ACPI: Unable to initialize the ACPI Interpreter\n");
        goto error0;
    }
    if (ACPI_FAILURE(acpi_load_tables())) {
        pr_err("ACPI: Unable to load the System Description Tables\n");
        goto error0;
    }
    sci_route();
    // Only the switch into ACPI mode now; handlers, hardware and events
    // wait for acpi_init.
    if (ACPI_FAILURE(acpi_enable_subsystem(~ACPI_NO_ACPI_ENABLE))) {
        pr_err("ACPI: Unable to enable ACPI\n");
        goto error0;
    }
    return;
error0:
    disable_acpi();
}

} // extern "C"

namespace {

int __init acpi_bus_init_irq(void)
{
    const char *message;
    switch (acpi_irq_model) {
    case ACPI_IRQ_MODEL_PIC:
        message = "PIC";
        break;
    case ACPI_IRQ_MODEL_IOAPIC:
        message = "IOAPIC";
        break;
    case ACPI_IRQ_MODEL_IOSAPIC:
        message = "IOSAPIC";
        break;
    case ACPI_IRQ_MODEL_PLATFORM:
        message = "platform specific model";
        break;
    default:
        pr_info("ACPI: Unknown interrupt routing model\n");
        return -ENODEV;
    }
    pr_info("ACPI: Using %s for interrupt routing\n", message);
    acpi_status status = acpi_execute_simple_method(nullptr, "\\_PIC", (u64)acpi_irq_model);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        pr_err("ACPI Exception: 0x%04x, Evaluating _PIC\n", status);
        return -ENODEV;
    }
    return 0;
}

void __init acpi_bus_osc_support(void)
{
    u32 capbuf[2];
    char uuid[] = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48";
    struct acpi_osc_context context = {uuid, 1, {sizeof(capbuf), capbuf}, {0, nullptr}};
    capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
    capbuf[OSC_SUPPORT_DWORD] = OSC_SB_PR3_SUPPORT | OSC_SB_HOTPLUG_OST_SUPPORT;
    if (!&ghes_disable || !ghes_disable)
        capbuf[OSC_SUPPORT_DWORD] |= OSC_SB_APEI_SUPPORT;

    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
        return;
    if (ACPI_SUCCESS(acpi_run_osc(handle, &context))) {
        const u32 *capbuf_ret = static_cast<const u32 *>(context.ret.pointer);
        if (context.ret.length > OSC_SUPPORT_DWORD * sizeof(u32))
            osc_sb_apei_support_acked = capbuf_ret[OSC_SUPPORT_DWORD] & OSC_SB_APEI_SUPPORT;
        kfree(context.ret.pointer);
    }
}

int __init acpi_bus_init(void)
{
    acpi_os_initialize1();

    acpi_status status = acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI: Unable to start the ACPI Interpreter\n");
        goto error1;
    }
    // The EC from the ECDT serves AML before the objects' _INI methods run;
    // a machine without one is no failure.
    acpi_ec_ecdt_probe();

    status = acpi_initialize_objects(ACPI_FULL_INITIALIZATION);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI: Unable to initialize ACPI objects\n");
        goto error1;
    }
    acpi_bus_osc_support();

    acpi_sysfs_init();
    acpi_early_processor_set_pdc();
    acpi_boot_ec_enable();

    pr_info("ACPI: Interpreter enabled\n");
    acpi_sleep_init();

    if (acpi_bus_init_irq())
        goto error1;

    status = acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify,
                                         nullptr);
    if (ACPI_FAILURE(status)) {
        pr_err("ACPI: Unable to register for device notifications\n");
        goto error1;
    }
    acpi_root_dir = proc_mkdir("acpi", nullptr);
    return 0;

error1:
    acpi_terminate();
    return -ENODEV;
}

int __init acpi_init(void)
{
    if (acpi_disabled) {
        pr_info("ACPI: Interpreter disabled.\n");
        return -ENODEV;
    }
    acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
    if (!acpi_kobj)
        pr_debug("%s: kset create error\n", "acpi_init");

    init_acpi_device_notify();
    int result = acpi_bus_init();
    if (result) {
        disable_acpi();
        return result;
    }
    pci_mmcfg_late_init();
    acpi_scan_init();
    acpi_ec_init();
    debugfs_create_dir("acpi", nullptr);
    acpi_sleep_proc_init();
    acpi_wakeup_device_init();
    return 0;
}
subsys_initcall(acpi_init);

int __init acpi_event_init(void)
{
    if (acpi_disabled)
        return 0;
    if (genl_register_family_with_ops_groups(&acpi_event_genl_family, nullptr, 0, acpi_event_mcgrps,
                                             ARRAY_SIZE(acpi_event_mcgrps)))
        pr_warn("ACPI: Failed to create genetlink family for ACPI event\n");
    else
        WRITE_ONCE(acpi_event_registered, true);
    return 0;
}
fs_initcall(acpi_event_init);

} // namespace
