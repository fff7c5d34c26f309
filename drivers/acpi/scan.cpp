// The namespace scan: one acpi_device per present device, processor,
// thermal zone and fixed button, registered on the "acpi" bus, offered to
// the scan handlers and then to ACPI drivers; hot plug (bus check, device
// check, eject) and the deferred deletion of objects whose namespace node
// the kit removed; the per-object sysfs files.
//
// Locks, outermost first: the device-hotplug lock, acpi_scan_lock (whole
// scans, trims, hot-plug runs, handler profiles), then acpi_device_lock
// (parent/child lists, wake-up list, bus-ID list) or a device's
// physical_node_lock.  acpi_hp_context_lock guards adev->hp only.
#include <tovix/acpi_bus.h>
#include <tovix/acpi_lpss.h>
#include <tovix/acpi/kit_rs.h>
#include <tovix/ctype.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/nls.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/page.h>

#include "internal.h"

extern "C" {
struct acpi_device *acpi_root;
DEFINE_MUTEX(acpi_device_lock);
LIST_HEAD(acpi_wakeup_device_list);
bool acpi_force_hot_remove;
}

namespace {

DEFINE_MUTEX(acpi_scan_lock);
DEFINE_MUTEX(acpi_hp_context_lock);
DEFINE_MUTEX(acpi_device_del_lock);
LIST_HEAD(acpi_scan_handlers_list);
LIST_HEAD(acpi_bus_id_list);
LIST_HEAD(acpi_device_del_list);

// The handle of an object whose node the kit has deleted: the address of
// an all-zero page no namespace node can share.
alignas(4096) const u8 invalid_handle_page[4096] = {};
inline acpi_handle invalid_handle() { return const_cast<u8 *>(invalid_handle_page); }

// One entry per hardware ID ever registered; instance numbers only grow,
// so a name is never handed out twice.
struct acpi_device_bus_id {
    char bus_id[15];
    unsigned int instance_no;
    struct list_head node;
};

struct acpi_device *acpi_bus_get_acpi_device_locked(acpi_handle handle, bool ref);

// FADT flags: the buttons are control-method devices, not fixed ones.
constexpr u32 FADT_POWER_BUTTON = 1u << 4;
constexpr u32 FADT_SLEEP_BUTTON = 1u << 5;
// Serial-bus descriptor types; a UART is no I2C/SPI slave.
constexpr u8 SERIAL_BUS_TYPE_UART = 3;

// ---- matching -------------------------------------------------------------

const struct acpi_device_id *acpi_match_id(struct acpi_device *adev,
                                           const struct acpi_device_id *ids)
{
    if (!adev->status.present)
        return nullptr;
    for (const struct acpi_device_id *id = ids; id->id[0]; id++) {
        struct acpi_hardware_id *hwid;
        list_for_each_entry(hwid, &adev->pnp.ids, list) {
            if (!strcmp(id->id, hwid->id))
                return id;
        }
    }
    return nullptr;
}

bool acpi_scan_handler_matching(struct acpi_scan_handler *handler, const char *idstr,
                                const struct acpi_device_id **matchid)
{
    if (handler->match)
        return handler->match(idstr, matchid);
    for (const struct acpi_device_id *devid = handler->ids; devid->id[0]; devid++) {
        if (!strcmp(devid->id, idstr)) {
            if (matchid)
                *matchid = devid;
            return true;
        }
    }
    return false;
}

struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr,
                                                  const struct acpi_device_id **matchid)
{
    struct acpi_scan_handler *handler;
    list_for_each_entry(handler, &acpi_scan_handlers_list, list_node) {
        if (acpi_scan_handler_matching(handler, idstr, matchid))
            return handler;
    }
    return nullptr;
}

// ---- modalias ---------------------------------------------------------------

// "acpi:" and every ID followed by a colon; -ENODEV without IDs, -ENOMEM
// when it does not fit.
int create_modalias(struct acpi_device *adev, char *modalias, int size)
{
    if (list_empty(&adev->pnp.ids))
        return -ENODEV;
    int len = snprintf(modalias, size, "acpi:");
    if (len < 0)
        return -EINVAL;
    if (len >= size)
        return -ENOMEM;
    size -= len;
    struct acpi_hardware_id *id;
    list_for_each_entry(id, &adev->pnp.ids, list) {
        int count = snprintf(&modalias[len], size, "%s:", id->id);
        if (count < 0)
            return -EINVAL;
        if (count >= size)
            return -ENOMEM;
        len += count;
        size -= count;
    }
    modalias[len] = '\0';
    return len;
}

int acpi_device_uevent_modalias_of(struct acpi_device *adev, struct kobj_uevent_env *env)
{
    if (list_empty(&adev->pnp.ids))
        return 0;
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // Overwrite the terminating NUL the empty value left.
    int len = create_modalias(adev, &env->buf[env->buflen - 1], (int)sizeof(env->buf) - env->buflen);
    if (len < 0)
        return len;
    env->buflen += len;
    return 0;
}

// ---- sysfs files ------------------------------------------------------------

ssize_t path_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct acpi_device *adev = to_acpi_device(dev);
    struct acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_get_name(adev->handle, ACPI_FULL_PATHNAME, &path)) || !path.pointer)
        return -ENODEV;
    ssize_t n = snprintf(buf, PAGE_SIZE, "%s\n", (char *)path.pointer);
    ACPI_FREE(path.pointer);
    return n;
}

ssize_t hid_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", acpi_device_hid(to_acpi_device(dev)));
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    int len = create_modalias(to_acpi_device(dev), buf, 1024);
    if (len <= 0)
        return len;
    buf[len++] = '\n';
    return len;
}

// _STR is UTF-16 little-endian; the text and its newline share one page.
ssize_t description_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct acpi_device *adev = to_acpi_device(dev);
    if (!adev->pnp.str_obj)
        return snprintf(buf, PAGE_SIZE, "\n");
    int out = utf16s_to_utf8s(reinterpret_cast<const char16_t *>(adev->pnp.str_obj->buffer.pointer),
                              static_cast<int>(adev->pnp.str_obj->buffer.length / 2), UTF16_LITTLE_ENDIAN,
                              reinterpret_cast<u8 *>(buf), PAGE_SIZE - 1);
    buf[out++] = '\n';
    return (ssize_t)out;
}

ssize_t adr_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%08x\n", (unsigned)to_acpi_device(dev)->pnp.bus_address);
}

ssize_t uid_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", to_acpi_device(dev)->pnp.unique_id);
}

ssize_t eval_show(struct device *dev, const char *name, char *buf)
{
    unsigned long long v;
    if (ACPI_FAILURE(acpi_evaluate_integer(to_acpi_device(dev)->handle, name, nullptr, &v)))
        return -ENODEV;
    return snprintf(buf, PAGE_SIZE, "%llu\n", v);
}

ssize_t sun_show(struct device *dev, struct device_attribute *, char *buf)
{
    return eval_show(dev, "_SUN", buf);
}

ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return eval_show(dev, "_STA", buf);
}

ssize_t power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%s\n", acpi_power_state_string(to_acpi_device(dev)->power.state));
}

ssize_t real_power_state_show(struct device *dev, struct device_attribute *, char *buf)
{
    int state;
    int ret = acpi_device_get_power(to_acpi_device(dev), &state);
    if (ret)
        return ret;
    return snprintf(buf, PAGE_SIZE, "%s\n", acpi_power_state_string(state));
}

ssize_t eject_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct acpi_device *adev = to_acpi_device(dev);
    if (!count || buf[0] != '1')
        return -EINVAL;
    if ((!adev->handler || !adev->handler->hotplug.enabled) && !adev->driver)
        return -ENODEV;
    acpi_object_type type;
    if (ACPI_FAILURE(acpi_get_type(adev->handle, &type)) || !adev->flags.ejectable)
        return -ENODEV;
    get_device(&adev->dev);
    acpi_status status = acpi_hotplug_schedule(adev, ACPI_OST_EC_OSPM_EJECT);
    if (ACPI_SUCCESS(status))
        return (ssize_t)count;
    put_device(&adev->dev);
    acpi_evaluate_ost(adev->handle, ACPI_OST_EC_OSPM_EJECT, ACPI_OST_SC_NON_SPECIFIC_FAILURE,
                      nullptr);
    return status == AE_NO_MEMORY ? -ENOMEM : -EAGAIN;
}

struct device_attribute dev_attr_path = {{"path", 0444}, path_show, nullptr};
struct device_attribute dev_attr_hid = {{"hid", 0444}, hid_show, nullptr};
struct device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
struct device_attribute dev_attr_description = {{"description", 0444}, description_show, nullptr};
struct device_attribute dev_attr_adr = {{"adr", 0444}, adr_show, nullptr};
struct device_attribute dev_attr_uid = {{"uid", 0444}, uid_show, nullptr};
struct device_attribute dev_attr_sun = {{"sun", 0444}, sun_show, nullptr};
struct device_attribute dev_attr_status = {{"status", 0444}, status_show, nullptr};
struct device_attribute dev_attr_eject = {{"eject", 0200}, nullptr, eject_store};
struct device_attribute dev_attr_power_state = {{"power_state", 0444}, power_state_show, nullptr};
struct device_attribute dev_attr_real_power_state = {{"real_power_state", 0444},
                                                     real_power_state_show, nullptr};

// Which files an object has, decided from what it is.
template <typename F> void for_each_sysfs_file(struct acpi_device *adev, F f)
{
    if (adev->handle)
        f(&dev_attr_path);
    bool h = adev->handle != nullptr;
    if (!list_empty(&adev->pnp.ids)) {
        f(&dev_attr_hid);
        f(&dev_attr_modalias);
    }
    if (adev->pnp.str_obj)
        f(&dev_attr_description);
    if (adev->pnp.type.bus_address)
        f(&dev_attr_adr);
    if (adev->pnp.unique_id)
        f(&dev_attr_uid);
    if (h && acpi_has_method(adev->handle, "_SUN"))
        f(&dev_attr_sun);
    if (h && acpi_has_method(adev->handle, "_STA"))
        f(&dev_attr_status);
    if (h && acpi_has_method(adev->handle, "_EJ0"))
        f(&dev_attr_eject);
    if (adev->flags.power_manageable) {
        f(&dev_attr_power_state);
        if (adev->power.flags.power_resources)
            f(&dev_attr_real_power_state);
    }
}

int acpi_device_setup_files(struct acpi_device *adev)
{
    // _STR is kept for the description file; a failed evaluation leaves
    // the file with an empty text.
    if (adev->handle && acpi_has_method(adev->handle, "_STR")) {
        struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
        if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, "_STR", nullptr, &buffer)) ||
            !buffer.pointer ||
            static_cast<union acpi_object *>(buffer.pointer)->type != ACPI_TYPE_BUFFER) {
            if (buffer.pointer)
                ACPI_FREE(buffer.pointer);
            buffer.pointer = nullptr;
        }
        adev->pnp.str_obj = static_cast<union acpi_object *>(buffer.pointer);
    }
    int result = 0;
    for_each_sysfs_file(adev, [&](struct device_attribute *a) {
        if (!result)
            result = device_create_file(&adev->dev, a);
    });
    // _STR exists but could not be read: the file stays with empty text.
    if (!result && !adev->pnp.str_obj && adev->handle && acpi_has_method(adev->handle, "_STR"))
        result = device_create_file(&adev->dev, &dev_attr_description);
    return result;
}

void acpi_device_remove_files(struct acpi_device *adev)
{
    for_each_sysfs_file(adev, [&](struct device_attribute *a) { device_remove_file(&adev->dev, a); });
    if (!adev->pnp.str_obj && adev->handle && acpi_has_method(adev->handle, "_STR"))
        device_remove_file(&adev->dev, &dev_attr_description);
    if (adev->pnp.str_obj) {
        ACPI_FREE(adev->pnp.str_obj);
        adev->pnp.str_obj = nullptr;
    }
}

// ---- the "acpi" bus -------------------------------------------------------

int acpi_bus_match(struct device *dev, struct device_driver *drv)
{
    struct acpi_device *adev = to_acpi_device(dev);
    struct acpi_driver *adrv = to_acpi_driver(drv);
    return adev->flags.match_driver && !acpi_match_device_ids(adev, adrv->ids);
}

int acpi_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    return acpi_device_uevent_modalias_of(to_acpi_device(dev), env);
}

void acpi_device_notify(acpi_handle, u32 event, void *data)
{
    auto *adev = static_cast<struct acpi_device *>(data);
    struct acpi_driver *driver = adev->driver;
    if (driver && driver->ops.notify)
        driver->ops.notify(adev, event);
}

void acpi_device_notify_fixed(void *data)
{
    acpi_device_notify(nullptr, ACPI_FIXED_HARDWARE_EVENT, data);
}

u32 acpi_device_fixed_event(void *data)
{
    acpi_os_execute(OSL_NOTIFY_HANDLER, acpi_device_notify_fixed, data);
    return ACPI_INTERRUPT_HANDLED;
}

int acpi_device_install_notify_handler(struct acpi_device *adev)
{
    acpi_status status;
    if (adev->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
        status = acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON,
                                                  acpi_device_fixed_event, adev);
    else if (adev->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
        status = acpi_install_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON,
                                                  acpi_device_fixed_event, adev);
    else
        status = acpi_install_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY,
                                             acpi_device_notify, adev);
    return ACPI_FAILURE(status) ? -EINVAL : 0;
}

void acpi_device_remove_notify_handler(struct acpi_device *adev)
{
    if (adev->device_type == ACPI_BUS_TYPE_POWER_BUTTON)
        acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, acpi_device_fixed_event);
    else if (adev->device_type == ACPI_BUS_TYPE_SLEEP_BUTTON)
        acpi_remove_fixed_event_handler(ACPI_EVENT_SLEEP_BUTTON, acpi_device_fixed_event);
    else
        acpi_remove_notify_handler(adev->handle, ACPI_DEVICE_NOTIFY, acpi_device_notify);
}

int acpi_device_probe(struct device *dev)
{
    struct acpi_device *adev = to_acpi_device(dev);
    struct acpi_driver *adrv = to_acpi_driver(dev->driver);
    if (adev->handler && !acpi_is_pnp_device(adev))
        return -EINVAL;
    if (!adrv->ops.add)
        return -ENOSYS;
    int ret = adrv->ops.add(adev);
    if (ret)
        return ret;
    adev->driver = adrv;
    if (adrv->ops.notify) {
        ret = acpi_device_install_notify_handler(adev);
        if (ret) {
            if (adrv->ops.remove)
                adrv->ops.remove(adev);
            adev->driver = nullptr;
            adev->driver_data = nullptr;
            return ret;
        }
    }
    get_device(dev);
    return 0;
}

int acpi_device_remove(struct device *dev)
{
    struct acpi_device *adev = to_acpi_device(dev);
    struct acpi_driver *adrv = adev->driver;
    if (adrv) {
        if (adrv->ops.notify)
            acpi_device_remove_notify_handler(adev);
        if (adrv->ops.remove)
            adrv->ops.remove(adev);
    }
    adev->driver = nullptr;
    adev->driver_data = nullptr;
    put_device(dev);
    return 0;
}

// ---- device objects ----------------------------------------------------------

void acpi_device_release(struct device *dev)
{
    struct acpi_device *adev = to_acpi_device(dev);
    acpi_free_pnp_ids(&adev->pnp);
    for (int i = (int)ACPI_STATE_D0; i <= (int)ACPI_STATE_D3_HOT; i++)
        acpi_power_resources_list_free(&adev->power.states[i].resources);
    if (adev->wakeup.flags.valid)
        acpi_power_resources_list_free(&adev->wakeup.resources);
    kfree(adev);
}

void acpi_device_del(struct acpi_device *adev)
{
    mutex_lock(&acpi_device_lock);
    if (adev->parent)
        list_del(&adev->node);
    list_del(&adev->wakeup_list);
    mutex_unlock(&acpi_device_lock);

    acpi_power_add_remove_device(adev, false);
    acpi_device_remove_files(adev);
    if (adev->remove)
        adev->remove(adev);
    device_del(&adev->dev);
}

void acpi_device_del_work_fn(struct work_struct *)
{
    for (;;) {
        mutex_lock(&acpi_device_del_lock);
        if (list_empty(&acpi_device_del_list)) {
            mutex_unlock(&acpi_device_del_lock);
            break;
        }
        struct acpi_device *adev =
            list_first_entry(&acpi_device_del_list, struct acpi_device, del_list);
        list_del(&adev->del_list);
        mutex_unlock(&acpi_device_del_lock);

        acpi_device_del(adev);
        // Drop the references its power resources still hold.
        acpi_power_transition(adev, ACPI_STATE_D3_COLD);
        put_device(&adev->dev);
    }
}

DECLARE_WORK(acpi_device_del_work, acpi_device_del_work_fn);

void acpi_scan_init_hotplug(struct acpi_device *adev)
{
    static const struct acpi_device_id battery_ids[] = {{"PNP0C0A", 0}, {"", 0}};
    acpi_handle handle = adev->handle;
    if (acpi_dock_match(handle) ||
        (acpi_has_method(handle, "_EJ0") &&
         (!acpi_match_device_ids(adev, battery_ids) || acpi_bay_match(handle)))) {
        acpi_dock_add(adev);
        return;
    }
    struct acpi_hardware_id *hwid;
    list_for_each_entry(hwid, &adev->pnp.ids, list) {
        if (acpi_scan_match_handler(hwid->id, nullptr)) {
            adev->flags.hotplug_notify = true;
            break;
        }
    }
}

// ---- identification ---------------------------------------------------------

void acpi_add_id(struct acpi_device_pnp *pnp, const char *dev_id)
{
    auto *id = static_cast<struct acpi_hardware_id *>(kmalloc(sizeof(struct acpi_hardware_id), GFP_KERNEL_CTX));
    if (!id)
        return;
    id->id = kstrdup(dev_id, GFP_KERNEL_CTX);
    if (!id->id) {
        kfree(id);
        return;
    }
    list_add_tail(&id->list, &pnp->ids);
    pnp->type.hardware_id = 1;
}

bool acpi_ibm_smbus_match(acpi_handle handle)
{
    if (!dmi_name_in_vendors("IBM"))
        return false;
    struct acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &path)) || !path.pointer)
        return false;
    bool named = !strcmp("SMBS", (char *)path.pointer);
    ACPI_FREE(path.pointer);
    return named && acpi_has_method(handle, "SBI") && acpi_has_method(handle, "SBR") &&
           acpi_has_method(handle, "SBW");
}

bool acpi_object_is_system_bus(acpi_handle handle)
{
    acpi_handle tmp;
    if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB", &tmp)) && tmp == handle)
        return true;
    if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_TZ", &tmp)) && tmp == handle)
        return true;
    return false;
}

void acpi_set_pnp_ids(acpi_handle handle, struct acpi_device_pnp *pnp, int device_type)
{
    switch (device_type) {
    case ACPI_BUS_TYPE_DEVICE: {
        if (handle == ACPI_ROOT_OBJECT) {
            acpi_add_id(pnp, "LNXSYSTM");
            break;
        }
        struct acpi_device_info *info;
        if (ACPI_FAILURE(acpi_get_object_info(handle, &info))) {
            pr_err("ACPI: %s: Error reading device info\n", "acpi_set_pnp_ids");
            return;
        }
        if (info->valid & ACPI_VALID_HID) {
            acpi_add_id(pnp, info->hardware_id.string);
            pnp->type.platform_id = 1;
        }
        if (info->valid & ACPI_VALID_CID) {
            for (u32 i = 0; i < info->compatible_id_list.count; i++)
                acpi_add_id(pnp, info->compatible_id_list.ids[i].string);
        }
        if (info->valid & ACPI_VALID_ADR) {
            pnp->bus_address = info->address;
            pnp->type.bus_address = 1;
        }
        if (info->valid & ACPI_VALID_UID)
            pnp->unique_id = kstrdup(info->unique_id.string, GFP_KERNEL_CTX);
        ACPI_FREE(info);

        if (acpi_is_video_device(handle))
            acpi_add_id(pnp, "LNXVIDEO");
        else if (acpi_bay_match(handle))
            acpi_add_id(pnp, "LNXIOBAY");
        else if (acpi_dock_match(handle))
            acpi_add_id(pnp, "LNXDOCK");
        else if (acpi_ibm_smbus_match(handle))
            acpi_add_id(pnp, "SMBUSIBM");
        else if (list_empty(&pnp->ids) && acpi_object_is_system_bus(handle)) {
            acpi_add_id(pnp, "LNXSYBUS");
            strcpy(pnp->device_name, "System Bus");
            strcpy(pnp->device_class, "system_bus");
        }
        break;
    }
    case ACPI_BUS_TYPE_POWER:
        acpi_add_id(pnp, "LNXPOWER");
        break;
    case ACPI_BUS_TYPE_PROCESSOR:
        acpi_add_id(pnp, "LNXCPU");
        break;
    case ACPI_BUS_TYPE_THERMAL:
        acpi_add_id(pnp, "LNXTHERM");
        break;
    case ACPI_BUS_TYPE_POWER_BUTTON:
        acpi_add_id(pnp, "LNXPWRBN");
        break;
    case ACPI_BUS_TYPE_SLEEP_BUTTON:
        acpi_add_id(pnp, "LNXSLPBN");
        break;
    }
}

// ---- power and wake-up information ------------------------------------------

void acpi_bus_init_power_state(struct acpi_device *adev, int state)
{
    struct acpi_device_power_state *ps = &adev->power.states[state];
    char pathname[5] = {'_', 'P', 'R', (char)('0' + state), '\0'};

    INIT_LIST_HEAD(&ps->resources);
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_SUCCESS(acpi_evaluate_object(adev->handle, pathname, nullptr, &buffer)) &&
        buffer.pointer) {
        auto *package = static_cast<union acpi_object *>(buffer.pointer);
        if (package->type == ACPI_TYPE_PACKAGE && package->package.count &&
            !acpi_extract_power_resources(package, 0, &ps->resources))
            adev->power.flags.power_resources = 1;
        ACPI_FREE(buffer.pointer);
    }
    pathname[2] = 'S';
    if (acpi_has_method(adev->handle, pathname))
        ps->flags.explicit_set = 1;
    if (!list_empty(&ps->resources) || (ps->flags.explicit_set && state < (int)ACPI_STATE_D3_HOT)) {
        ps->flags.valid = 1;
        ps->flags.os_accessible = 1;
    }
    ps->power = -1;
    ps->latency = -1;
}

void acpi_bus_get_power_flags(struct acpi_device *adev)
{
    // The fixed buttons have no object to ask.
    if (!adev->handle)
        return;
    if (!acpi_has_method(adev->handle, "_PS0") && !acpi_has_method(adev->handle, "_PR0"))
        return;
    adev->flags.power_manageable = 1;
    if (acpi_has_method(adev->handle, "_PSC"))
        adev->power.flags.explicit_get = 1;
    if (acpi_has_method(adev->handle, "_IRC"))
        adev->power.flags.inrush_current = 1;
    if (acpi_has_method(adev->handle, "_DSW"))
        adev->power.flags.dsw_present = 1;

    for (int i = (int)ACPI_STATE_D0; i <= (int)ACPI_STATE_D3_HOT; i++)
        acpi_bus_init_power_state(adev, i);
    INIT_LIST_HEAD(&adev->power.states[ACPI_STATE_D3_COLD].resources);

    adev->power.states[ACPI_STATE_D0].flags.valid = 1;
    adev->power.states[ACPI_STATE_D0].power = 100;
    struct acpi_device_power_state *cold = &adev->power.states[ACPI_STATE_D3_COLD];
    const struct acpi_device_power_state *hot = &adev->power.states[ACPI_STATE_D3_HOT];
    cold->flags.valid = 1;
    cold->power = 0;
    if (hot->flags.explicit_set)
        cold->flags.explicit_set = 1;
    if (hot->flags.explicit_set || adev->power.flags.power_resources)
        cold->flags.os_accessible = 1;

    if (acpi_bus_init_power(adev)) {
        for (int i = (int)ACPI_STATE_D0; i <= (int)ACPI_STATE_D3_HOT; i++)
            acpi_power_resources_list_free(&adev->power.states[i].resources);
        adev->flags.power_manageable = 0;
    }
}

int acpi_bus_extract_wakeup_device_power_package(acpi_handle handle,
                                                 struct acpi_device_wakeup *wakeup)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    INIT_LIST_HEAD(&wakeup->resources);

    acpi_status status = acpi_evaluate_object(handle, "_PRW", nullptr, &buffer);
    if (ACPI_FAILURE(status)) {
        acpi_handle_printk(KERN_ERR, handle, "ACPI Exception: 0x%04x, Evaluating _PRW\n", status);
        return -ENODATA;
    }
    int err = -ENODATA;
    auto *package = static_cast<union acpi_object *>(buffer.pointer);
    if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 2)
        goto out;

    {
        union acpi_object *element = &package->package.elements[0];
        if (element->type == ACPI_TYPE_PACKAGE) {
            if (element->package.count < 2 ||
                element->package.elements[0].type != ACPI_TYPE_LOCAL_REFERENCE ||
                element->package.elements[1].type != ACPI_TYPE_INTEGER)
                goto out;
            wakeup->gpe_device = element->package.elements[0].reference.handle;
            wakeup->gpe_number = element->package.elements[1].integer.value;
        } else if (element->type == ACPI_TYPE_INTEGER) {
            wakeup->gpe_device = nullptr;
            wakeup->gpe_number = element->integer.value;
        } else {
            goto out;
        }
        element = &package->package.elements[1];
        if (element->type != ACPI_TYPE_INTEGER)
            goto out;
        wakeup->sleep_state = element->integer.value;

        err = acpi_extract_power_resources(package, 2, &wakeup->resources);
        if (err)
            goto out;

        if (!list_empty(&wakeup->resources)) {
            int sleep_state;
            err = acpi_power_wakeup_list_init(&wakeup->resources, &sleep_state);
            if (err) {
                acpi_handle_printk(KERN_WARNING, handle,
                                   "Retrieving current states of wakeup power resources failed\n");
                acpi_power_resources_list_free(&wakeup->resources);
                goto out;
            }
            if ((u64)sleep_state < wakeup->sleep_state) {
                acpi_handle_printk(KERN_WARNING, handle,
                                   "Overriding _PRW sleep state (S%d) by S%d from power resources\n",
                                   (int)wakeup->sleep_state, sleep_state);
                wakeup->sleep_state = (u64)sleep_state;
            }
        }
        acpi_setup_gpe_for_wake(handle, wakeup->gpe_device, (u32)wakeup->gpe_number);
    }
out:
    if (buffer.pointer)
        ACPI_FREE(buffer.pointer);
    return err;
}

void acpi_wakeup_gpe_init(struct acpi_device *adev)
{
    static const struct acpi_device_id button_device_ids[] = {
        {"PNP0C0C", 0}, {"PNP0C0D", 0}, {"PNP0C0E", 0}, {"", 0},
    };
    struct acpi_device_wakeup *wakeup = &adev->wakeup;
    if (!acpi_match_device_ids(adev, button_device_ids)) {
        wakeup->flags.run_wake = 1;
        if (!acpi_match_device_ids(adev, &button_device_ids[1])) {
            // The lid and the sleep button cannot wake the system from S5.
            if (wakeup->sleep_state == ACPI_STATE_S5)
                wakeup->sleep_state = ACPI_STATE_S4;
        }
        acpi_mark_wakeup_capable(&adev->dev, true);
        return;
    }
    acpi_event_status event_status;
    if (ACPI_SUCCESS(acpi_get_gpe_status(wakeup->gpe_device, (u32)wakeup->gpe_number,
                                         &event_status)) &&
        (event_status & ACPI_EVENT_FLAG_HAS_HANDLER))
        wakeup->flags.run_wake = 1;
}

void acpi_bus_get_wakeup_device_flags(struct acpi_device *adev)
{
    if (!adev->handle)
        return;
    if (!acpi_has_method(adev->handle, "_PRW"))
        return;
    int err = acpi_bus_extract_wakeup_device_power_package(adev->handle, &adev->wakeup);
    if (err) {
        acpi_handle_printk(KERN_ERR, adev->handle, "_PRW evaluation error: %d\n", err);
        return;
    }
    adev->wakeup.flags.valid = 1;
    adev->wakeup.prepare_count = 0;
    acpi_wakeup_gpe_init(adev);
    // The firmware starts with wake-up off; it is armed only when asked.
    err = acpi_device_sleep_wake(adev, 0, 0, 0);
    if (err)
        pr_debug("error in _DSW or _PSW evaluation\n");
}

// ---- creation --------------------------------------------------------------

struct acpi_device *acpi_parent_of(acpi_handle handle)
{
    if (!handle)
        return acpi_root;
    acpi_handle h = handle;
    for (;;) {
        acpi_handle parent;
        acpi_status status = acpi_get_parent(h, &parent);
        if (status == AE_NULL_ENTRY)
            return nullptr;
        if (ACPI_FAILURE(status))
            return acpi_root;
        struct acpi_device *adev = acpi_bus_get_acpi_device_noref(parent);
        if (adev)
            return adev;
        h = parent;
    }
}

int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type,
                           unsigned long long sta)
{
    auto *adev = static_cast<struct acpi_device *>(kzalloc(sizeof(struct acpi_device), GFP_KERNEL_CTX));
    if (!adev) {
        pr_err("ACPI: Memory allocation error\n");
        return -ENOMEM;
    }
    acpi_init_device_object(adev, handle, type, sta);
    acpi_bus_get_power_flags(adev);
    acpi_bus_get_wakeup_device_flags(adev);

    int result = acpi_device_add(adev, acpi_device_release);
    if (result) {
        acpi_device_release(&adev->dev);
        return result;
    }
    acpi_power_add_remove_device(adev, true);
    acpi_device_add_finalize(adev);
    *child = adev;
    return 0;
}

int acpi_bus_type_and_status(acpi_handle handle, int *type, unsigned long long *sta)
{
    acpi_object_type acpi_type;
    if (ACPI_FAILURE(acpi_get_type(handle, &acpi_type)))
        return -ENODEV;
    // A plain scope (\_GPE, \_PR_, \_SI_) is no device; only the root is
    // taken whatever its type.
    if (acpi_type == ACPI_TYPE_ANY && handle != ACPI_ROOT_OBJECT)
        return -ENODEV;
    switch (acpi_type) {
    case ACPI_TYPE_ANY:
    case ACPI_TYPE_DEVICE:
        *type = ACPI_BUS_TYPE_DEVICE;
        if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, sta)))
            return -ENODEV;
        return 0;
    case ACPI_TYPE_PROCESSOR:
        *type = ACPI_BUS_TYPE_PROCESSOR;
        if (ACPI_FAILURE(acpi_bus_get_status_handle(handle, sta)))
            return -ENODEV;
        return 0;
    case ACPI_TYPE_THERMAL:
        *type = ACPI_BUS_TYPE_THERMAL;
        *sta = ACPI_STA_DEFAULT;
        return 0;
    case ACPI_TYPE_POWER:
        *type = ACPI_BUS_TYPE_POWER;
        *sta = ACPI_STA_DEFAULT;
        return 0;
    default:
        return -ENODEV;
    }
}

acpi_status acpi_bus_check_add(acpi_handle handle, u32, void *, void **return_value)
{
    struct acpi_device *adev = acpi_bus_get_acpi_device_noref(handle);
    if (adev)
        goto out;

    {
        int type;
        unsigned long long sta;
        if (acpi_bus_type_and_status(handle, &type, &sta))
            return AE_OK;
        if (type == ACPI_BUS_TYPE_POWER) {
            acpi_add_power_resource(handle);
            return AE_OK;
        }
        acpi_add_single_object(&adev, handle, type, sta);
        if (!adev)
            return AE_CTRL_DEPTH;
        acpi_scan_init_hotplug(adev);
    }
out:
    if (return_value && !*return_value)
        *return_value = adev;
    return AE_OK;
}

int acpi_scan_attach_handler(struct acpi_device *adev)
{
    struct acpi_hardware_id *hwid;
    list_for_each_entry(hwid, &adev->pnp.ids, list) {
        const struct acpi_device_id *devid;
        struct acpi_scan_handler *handler = acpi_scan_match_handler(hwid->id, &devid);
        if (!handler)
            continue;
        if (!handler->attach) {
            // Claimed, but by a handler that only keeps it from becoming
            // a platform device.
            adev->pnp.type.platform_id = 0;
            continue;
        }
        adev->handler = handler;
        int ret = handler->attach(adev, devid);
        if (ret > 0)
            return ret;
        adev->handler = nullptr;
        if (ret < 0)
            return ret;
    }
    return 0;
}

int acpi_check_spi_i2c_slave(struct acpi_resource *ares, void *data)
{
    auto *is_slave = static_cast<bool *>(data);
    if (ares->type == ACPI_RESOURCE_TYPE_SERIAL_BUS &&
        ares->data.common_serial_bus.type != SERIAL_BUS_TYPE_UART)
        *is_slave = true;
    // Nothing is collected.
    return -1;
}

void acpi_default_enumeration(struct acpi_device *adev)
{
    LIST_HEAD(resource_list);
    bool is_spi_i2c_slave = false;
    acpi_dev_get_resources(adev, &resource_list, acpi_check_spi_i2c_slave, &is_spi_i2c_slave);
    acpi_dev_free_resource_list(&resource_list);
    if (!is_spi_i2c_slave)
        acpi_create_platform_device(adev);
}

void acpi_bus_attach(struct acpi_device *adev)
{
    acpi_handle ejd;
    if (ACPI_SUCCESS(acpi_bus_get_ejd(adev->handle, &ejd)))
        register_dock_dependent_device(adev, ejd);

    acpi_bus_get_status(adev);
    if (!acpi_device_is_present(adev)) {
        adev->flags.visited = false;
        return;
    }
    if (adev->handler)
        goto ok;

    if (!adev->flags.initialized) {
        acpi_bus_update_power(adev->handle, nullptr);
        adev->flags.initialized = true;
    }
    adev->flags.visited = false;
    {
        int ret = acpi_scan_attach_handler(adev);
        if (ret < 0)
            return;
        if (!ret && adev->pnp.type.platform_id)
            acpi_default_enumeration(adev);
        adev->flags.match_driver = true;
        if (!ret) {
            ret = device_attach(&adev->dev);
            if (ret < 0)
                return;
        }
        adev->flags.visited = true;
    }
ok:
    struct acpi_device *child;
    list_for_each_entry(child, &adev->children, node)
        acpi_bus_attach(child);
    if (adev->handler && adev->handler->hotplug.notify_online)
        adev->handler->hotplug.notify_online(adev);
}

// ---- hot plug --------------------------------------------------------------

acpi_status acpi_bus_offline(acpi_handle handle, u32, void *data, void **ret_p)
{
    struct acpi_device *adev = acpi_bus_get_acpi_device_noref(handle);
    if (!adev)
        return AE_OK;
    bool second_pass = (bool)data;
    if (adev->handler && !adev->handler->hotplug.enabled) {
        *ret_p = &adev->dev;
        return AE_SUPPORT;
    }
    mutex_lock(&adev->physical_node_lock);
    acpi_status status = AE_OK;
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &adev->physical_node_list, node) {
        if (second_pass) {
            if (pn->put_online)
                continue;
        } else {
            pn->put_online = false;
        }
        int ret = device_offline(pn->dev);
        if (acpi_force_hot_remove)
            continue;
        if (ret >= 0) {
            pn->put_online = !ret;
        } else {
            *ret_p = pn->dev;
            if (second_pass) {
                status = AE_ERROR;
                break;
            }
        }
    }
    mutex_unlock(&adev->physical_node_lock);
    return status;
}

acpi_status acpi_bus_online(acpi_handle handle, u32, void *, void **)
{
    struct acpi_device *adev = acpi_bus_get_acpi_device_noref(handle);
    if (!adev)
        return AE_OK;
    mutex_lock(&adev->physical_node_lock);
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &adev->physical_node_list, node) {
        if (pn->put_online) {
            device_online(pn->dev);
            pn->put_online = false;
        }
    }
    mutex_unlock(&adev->physical_node_lock);
    return AE_OK;
}

int acpi_scan_try_to_offline(struct acpi_device *adev)
{
    acpi_handle handle = adev->handle;
    struct device *errdev = nullptr;
    // Bottom-up over the subtree, then the object itself.
    acpi_status status = acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, nullptr,
                                             acpi_bus_offline, (void *)false, (void **)&errdev);
    if (status == AE_SUPPORT) {
        dev_warn(errdev, "Offline disabled.\n");
        acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_online, nullptr,
                            nullptr, nullptr);
        return -EPERM;
    }
    acpi_bus_offline(handle, 0, (void *)false, (void **)&errdev);
    if (errdev) {
        errdev = nullptr;
        acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, nullptr, acpi_bus_offline,
                            (void *)true, (void **)&errdev);
        if (!errdev || acpi_force_hot_remove)
            acpi_bus_offline(handle, 0, (void *)true, (void **)&errdev);
        if (errdev && !acpi_force_hot_remove) {
            dev_warn(errdev, "Offline failed.\n");
            acpi_bus_online(handle, 0, nullptr, nullptr);
            acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_online, nullptr,
                                nullptr, nullptr);
            return -EBUSY;
        }
    }
    return 0;
}

int acpi_scan_hot_remove(struct acpi_device *adev)
{
    acpi_handle handle = adev->handle;
    if (adev->handler && adev->handler->hotplug.demand_offline && !acpi_force_hot_remove) {
        if (!acpi_scan_is_offline(adev, true))
            return -EBUSY;
    } else {
        int error = acpi_scan_try_to_offline(adev);
        if (error)
            return error;
    }
    acpi_bus_trim(adev);
    acpi_evaluate_lck(handle, 0);
    acpi_status status = acpi_evaluate_ej0(handle);
    if (status == AE_NOT_FOUND)
        return -ENODEV;
    if (ACPI_FAILURE(status))
        return -EIO;

    unsigned long long sta;
    status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
    if (ACPI_FAILURE(status))
        acpi_handle_printk(KERN_WARNING, handle, "Status check after eject failed (0x%x)\n",
                           status);
    else if (sta & ACPI_STA_DEVICE_ENABLED)
        acpi_handle_printk(KERN_WARNING, handle, "Eject incomplete - status 0x%llx\n", sta);
    return 0;
}

int acpi_scan_device_not_present(struct acpi_device *adev)
{
    if (!acpi_device_enumerated(adev)) {
        dev_warn(&adev->dev, "Still not present\n");
        return -EALREADY;
    }
    acpi_bus_trim(adev);
    return 0;
}

int acpi_scan_device_check(struct acpi_device *adev)
{
    acpi_bus_get_status(adev);
    if (adev->status.present || adev->status.functional) {
        if (adev->handler) {
            dev_warn(&adev->dev, "Already enumerated\n");
            return -EALREADY;
        }
        int error = acpi_bus_scan(adev->handle);
        if (error) {
            dev_warn(&adev->dev, "Namespace scan failure\n");
            return error;
        }
        if (!adev->handler) {
            dev_warn(&adev->dev, "Enumeration failure\n");
            return -ENODEV;
        }
        return 0;
    }
    return acpi_scan_device_not_present(adev);
}

int acpi_scan_bus_check(struct acpi_device *adev)
{
    acpi_bus_get_status(adev);
    if (!(adev->status.present || adev->status.functional)) {
        acpi_scan_device_not_present(adev);
        return 0;
    }
    if (adev->handler && adev->handler->hotplug.scan_dependent)
        return adev->handler->hotplug.scan_dependent(adev);
    int error = acpi_bus_scan(adev->handle);
    if (error) {
        dev_warn(&adev->dev, "Namespace scan failure\n");
        return error;
    }
    struct acpi_device *child;
    list_for_each_entry(child, &adev->children, node) {
        error = acpi_scan_bus_check(child);
        if (error)
            return error;
    }
    return 0;
}

int acpi_generic_hotplug_event(struct acpi_device *adev, u32 type)
{
    switch (type) {
    case ACPI_NOTIFY_BUS_CHECK:
        return acpi_scan_bus_check(adev);
    case ACPI_NOTIFY_DEVICE_CHECK:
        return acpi_scan_device_check(adev);
    case ACPI_NOTIFY_EJECT_REQUEST:
    case ACPI_OST_EC_OSPM_EJECT:
        if (adev->handler && !adev->handler->hotplug.enabled) {
            dev_info(&adev->dev, "Eject disabled\n");
            return -EPERM;
        }
        acpi_evaluate_ost(adev->handle, ACPI_NOTIFY_EJECT_REQUEST,
                          ACPI_OST_SC_EJECT_IN_PROGRESS, nullptr);
        return acpi_scan_hot_remove(adev);
    }
    return -EINVAL;
}

} // namespace

extern "C" {

bool acpi_device_enumerated(struct acpi_device *adev)
{
    return adev && adev->flags.initialized && adev->flags.visited;
}

// ---- locks and handlers ------------------------------------------------------

void acpi_scan_lock_acquire(void) { mutex_lock(&acpi_scan_lock); }
void acpi_scan_lock_release(void) { mutex_unlock(&acpi_scan_lock); }
void acpi_lock_hp_context(void) { mutex_lock(&acpi_hp_context_lock); }
void acpi_unlock_hp_context(void) { mutex_unlock(&acpi_hp_context_lock); }

void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
                                int (*notify)(struct acpi_device *, u32),
                                void (*uevent)(struct acpi_device *, u32))
{
    acpi_lock_hp_context();
    hp->notify = notify;
    hp->uevent = uevent;
    acpi_set_hp_context(adev, hp);
    acpi_unlock_hp_context();
}

int acpi_scan_add_handler(struct acpi_scan_handler *handler)
{
    if (!handler)
        return -EINVAL;
    list_add_tail(&handler->list_node, &acpi_scan_handlers_list);
    return 0;
}

int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler,
                                       const char *hotplug_profile_name)
{
    int error = acpi_scan_add_handler(handler);
    if (error)
        return error;
    acpi_sysfs_add_hotplug_profile(&handler->hotplug, hotplug_profile_name);
    return 0;
}

void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val)
{
    if (!!hotplug->enabled == !!val)
        return;
    mutex_lock(&acpi_scan_lock);
    hotplug->enabled = val;
    mutex_unlock(&acpi_scan_lock);
}

bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent)
{
    bool offline = true;
    mutex_lock(&adev->physical_node_lock);
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &adev->physical_node_list, node) {
        if ((pn->dev->bus && pn->dev->bus->online && pn->dev->bus->offline) && !pn->dev->offline) {
            if (uevent)
                kobject_uevent(&pn->dev->kobj, KOBJ_CHANGE);
            offline = false;
            break;
        }
    }
    mutex_unlock(&adev->physical_node_lock);
    return offline;
}

void acpi_device_hotplug(struct acpi_device *adev, u32 src)
{
    u32 ost_code = ACPI_OST_SC_NON_SPECIFIC_FAILURE;
    int error = -ENODEV;

    lock_device_hotplug();
    mutex_lock(&acpi_scan_lock);

    // The object may have gone while the work waited.
    if (adev->handle == invalid_handle())
        goto err_out;

    if (adev->flags.is_dock_station) {
        error = dock_notify(adev, src);
    } else if (adev->flags.hotplug_notify) {
        error = acpi_generic_hotplug_event(adev, src);
        if (error == -EPERM) {
            ost_code = ACPI_OST_SC_EJECT_NOT_SUPPORTED;
            goto err_out;
        }
    } else {
        int (*notify)(struct acpi_device *, u32);
        acpi_lock_hp_context();
        notify = adev->hp ? adev->hp->notify : nullptr;
        acpi_unlock_hp_context();
        // No generic handling and no callback: nothing to report.
        if (!notify)
            goto out;
        error = notify(adev, src);
    }
    if (!error)
        ost_code = ACPI_OST_SC_SUCCESS;
err_out:
    acpi_evaluate_ost(adev->handle == invalid_handle() ? nullptr : adev->handle, src, ost_code,
                      nullptr);
out:
    put_device(&adev->dev);
    mutex_unlock(&acpi_scan_lock);
    unlock_device_hotplug();
}

// ---- matching and lookup ------------------------------------------------------

int acpi_match_device_ids(struct acpi_device *adev, const struct acpi_device_id *ids)
{
    return acpi_match_id(adev, ids) ? 0 : -ENOENT;
}

const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids,
                                               const struct device *dev)
{
    if (!ids || !dev)
        return nullptr;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return nullptr;
    // The companion's handle names the object; a deleted one matches
    // nothing.
    struct acpi_device *found = nullptr;
    if (acpi_bus_get_device(adev->handle, &found) || !found)
        return nullptr;
    return acpi_match_id(found, ids);
}

void acpi_scan_drop_device(acpi_handle handle, void *context)
{
    auto *adev = static_cast<struct acpi_device *>(context);

    mutex_lock(&acpi_device_del_lock);
    // The first entry queues the work; it runs after every hot-plug work
    // queued before it on the ordered queue, and before any queued after.
    if (list_empty(&acpi_device_del_list))
        acpi_queue_hotplug_work(&acpi_device_del_work);
    list_add_tail(&adev->del_list, &acpi_device_del_list);
    adev->handle = invalid_handle();
    mutex_unlock(&acpi_device_del_lock);
    (void)handle;
}

} // extern "C"

namespace {

void get_acpi_device(void *dev)
{
    if (dev)
        get_device(&static_cast<struct acpi_device *>(dev)->dev);
}

struct acpi_device *acpi_bus_get_acpi_device_locked(acpi_handle handle, bool ref)
{
    void *adev = nullptr;
    if (!handle || handle == invalid_handle())
        return nullptr;
    acpi_status status =
        acpi_get_data_full(handle, acpi_scan_drop_device, &adev, ref ? get_acpi_device : nullptr);
    if (ACPI_FAILURE(status))
        return nullptr;
    return static_cast<struct acpi_device *>(adev);
}

} // namespace

extern "C" {

int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev)
{
    if (!adev)
        return -EINVAL;
    *adev = acpi_bus_get_acpi_device_locked(handle, false);
    return *adev ? 0 : -ENODEV;
}

struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle)
{
    return acpi_bus_get_acpi_device_locked(handle, true);
}

void acpi_bus_put_acpi_device(struct acpi_device *adev)
{
    put_device(&adev->dev);
}

struct acpi_device *acpi_bus_get_acpi_device_noref(acpi_handle handle)
{
    return acpi_bus_get_acpi_device_locked(handle, false);
}

const char *acpi_device_hid(struct acpi_device *adev)
{
    if (list_empty(&adev->pnp.ids))
        return "device";
    return list_first_entry(&adev->pnp.ids, struct acpi_hardware_id, list)->id;
}

int acpi_device_modalias(struct device *dev, char *buf, int size)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -ENODEV;
    int len = create_modalias(adev, buf, size - 1);
    if (len <= 0)
        return len;
    buf[len++] = '\n';
    return len;
}

int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -ENODEV;
    if (list_empty(&adev->pnp.ids))
        return -ENODEV;
    return acpi_device_uevent_modalias_of(adev, env);
}

acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd)
{
    if (!handle || !acpi_has_method(handle, "_EJD"))
        return AE_NOT_FOUND;
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, "_EJD", nullptr, &buffer);
    if (ACPI_FAILURE(status))
        return status;
    auto *obj = static_cast<union acpi_object *>(buffer.pointer);
    if (obj && obj->type == ACPI_TYPE_STRING)
        status = acpi_get_handle(ACPI_ROOT_OBJECT, obj->string.pointer, ejd);
    else
        status = AE_TYPE;
    if (obj)
        ACPI_FREE(obj);
    return status;
}

struct bus_type acpi_bus_type = {
    .name = "acpi",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .dev_attrs = nullptr,
    .bus_groups = nullptr,
    .dev_groups = nullptr,
    .drv_groups = nullptr,
    .match = acpi_bus_match,
    .uevent = acpi_device_uevent,
    .probe = acpi_device_probe,
    .remove = acpi_device_remove,
    .shutdown = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .pm = nullptr,
    .iommu_ops = nullptr,
    .p = nullptr,
};

int acpi_bus_register_driver(struct acpi_driver *driver)
{
    if (acpi_disabled)
        return -ENODEV;
    driver->drv.name = driver->name;
    driver->drv.bus = &acpi_bus_type;
    driver->drv.owner = driver->owner;
    return driver_register(&driver->drv);
}

void acpi_bus_unregister_driver(struct acpi_driver *driver)
{
    driver_unregister(&driver->drv);
}

void acpi_free_pnp_ids(struct acpi_device_pnp *pnp)
{
    struct acpi_hardware_id *id, *tmp;
    list_for_each_entry_safe(id, tmp, &pnp->ids, list) {
        kfree(id->id);
        kfree(id);
    }
    kfree(pnp->unique_id);
    pnp->unique_id = nullptr;
}

void acpi_init_device_object(struct acpi_device *adev, acpi_handle handle, int type,
                             unsigned long long sta)
{
    INIT_LIST_HEAD(&adev->pnp.ids);
    INIT_LIST_HEAD(&adev->children);
    INIT_LIST_HEAD(&adev->node);
    INIT_LIST_HEAD(&adev->wakeup_list);
    INIT_LIST_HEAD(&adev->del_list);
    INIT_LIST_HEAD(&adev->physical_node_list);
    INIT_LIST_HEAD(&adev->wakeup.resources);
    for (auto &s : adev->power.states)
        INIT_LIST_HEAD(&s.resources);
    mutex_init(&adev->physical_node_lock);
    adev->device_type = type;
    adev->handle = handle;
    adev->parent = acpi_parent_of(handle);
    acpi_set_device_status(adev, (u32)sta);

    // The short name, without the padding underscores ("_SB_" is _SB).
    if (!adev->parent) {
        strcpy(adev->pnp.bus_id, "ACPI");
    } else if (type == ACPI_BUS_TYPE_POWER_BUTTON) {
        strcpy(adev->pnp.bus_id, "PWRF");
    } else if (type == ACPI_BUS_TYPE_SLEEP_BUTTON) {
        strcpy(adev->pnp.bus_id, "SLPF");
    } else {
        char bus_id[5] = {};
        struct acpi_buffer buffer = {sizeof(bus_id), bus_id};
        acpi_get_name(handle, ACPI_SINGLE_NAME, &buffer);
        bus_id[4] = 0;
        for (int i = 3; i > 1; i--) {
            if (bus_id[i] == '_')
                bus_id[i] = '\0';
            else
                break;
        }
        strcpy(adev->pnp.bus_id, bus_id);
    }
    acpi_set_pnp_ids(handle, &adev->pnp, type);

    if (handle && acpi_has_method(handle, "_STA"))
        adev->flags.dynamic_status = 1;
    if (handle && acpi_has_method(handle, "_RMV"))
        adev->flags.removable = 1;
    if (handle && (acpi_has_method(handle, "_EJD") || acpi_has_method(handle, "_EJ0")))
        adev->flags.ejectable = 1;
    adev->flags.match_driver = false;
    adev->flags.initialized = true;
    adev->flags.visited = false;
    device_initialize(&adev->dev);
    dev_set_uevent_suppress(&adev->dev, true);
}

void acpi_device_add_finalize(struct acpi_device *adev)
{
    dev_set_uevent_suppress(&adev->dev, false);
    kobject_uevent(&adev->dev.kobj, KOBJ_ADD);
}

int acpi_device_add(struct acpi_device *adev, void (*release)(struct device *))
{
    if (adev->handle) {
        acpi_status status = acpi_attach_data(adev->handle, acpi_scan_drop_device, adev);
        if (ACPI_FAILURE(status)) {
            acpi_handle_printk(KERN_ERR, adev->handle, "Unable to attach device data\n");
            return -ENODEV;
        }
    }

    auto *new_bus_id = static_cast<struct acpi_device_bus_id *>(
        kzalloc(sizeof(struct acpi_device_bus_id), GFP_KERNEL_CTX));
    if (!new_bus_id) {
        pr_err("ACPI: Memory allocation error\n");
        if (adev->handle)
            acpi_detach_data(adev->handle, acpi_scan_drop_device);
        return -ENOMEM;
    }

    mutex_lock(&acpi_device_lock);
    // IDs longer than an entry holds share the entry of their first 14
    // characters, and with it one instance counter.
    const char *hid = acpi_device_hid(adev);
    struct acpi_device_bus_id *acpi_device_bus_id;
    bool found = false;
    list_for_each_entry(acpi_device_bus_id, &acpi_bus_id_list, node) {
        if (!strncmp(acpi_device_bus_id->bus_id, hid, sizeof(acpi_device_bus_id->bus_id) - 1) &&
            strlen(hid) >= strlen(acpi_device_bus_id->bus_id)) {
            acpi_device_bus_id->instance_no++;
            found = true;
            kfree(new_bus_id);
            break;
        }
    }
    if (!found) {
        acpi_device_bus_id = new_bus_id;
        strlcpy(acpi_device_bus_id->bus_id, hid, sizeof(acpi_device_bus_id->bus_id));
        acpi_device_bus_id->instance_no = 0;
        list_add_tail(&acpi_device_bus_id->node, &acpi_bus_id_list);
    }
    dev_set_name(&adev->dev, "%s:%02x", acpi_device_bus_id->bus_id,
                 acpi_device_bus_id->instance_no);

    if (adev->parent)
        list_add_tail(&adev->node, &adev->parent->children);
    if (adev->wakeup.flags.valid)
        list_add_tail(&adev->wakeup_list, &acpi_wakeup_device_list);
    mutex_unlock(&acpi_device_lock);

    if (adev->parent)
        adev->dev.parent = &adev->parent->dev;
    adev->dev.bus = &acpi_bus_type;
    adev->dev.release = release;
    int result = device_add(&adev->dev);
    if (result) {
        dev_err(&adev->dev, "Error registering device\n");
        mutex_lock(&acpi_device_lock);
        if (adev->parent)
            list_del(&adev->node);
        list_del(&adev->wakeup_list);
        mutex_unlock(&acpi_device_lock);
        if (adev->handle)
            acpi_detach_data(adev->handle, acpi_scan_drop_device);
        return result;
    }
    result = acpi_device_setup_files(adev);
    if (result)
        pr_err("ACPI: Error creating sysfs interface for device %s\n", dev_name(&adev->dev));
    return 0;
}

int acpi_bus_scan(acpi_handle handle)
{
    void *device = nullptr;
    if (ACPI_SUCCESS(acpi_bus_check_add(handle, 0, nullptr, &device)))
        acpi_walk_namespace(ACPI_TYPE_ANY, handle, ACPI_UINT32_MAX, acpi_bus_check_add, nullptr,
                            nullptr, &device);
    if (device) {
        acpi_bus_attach(static_cast<struct acpi_device *>(device));
        return 0;
    }
    return -ENODEV;
}

void acpi_bus_trim(struct acpi_device *adev)
{
    struct acpi_device *child;
    list_for_each_entry_reverse(child, &adev->children, node)
        acpi_bus_trim(child);

    adev->flags.match_driver = false;
    if (adev->handler) {
        if (adev->handler->detach)
            adev->handler->detach(adev);
        adev->handler = nullptr;
    } else {
        device_release_driver(&adev->dev);
    }
    // The object stays, powered down, until a later check attaches it
    // again with its power state read afresh.
    acpi_device_set_power(adev, ACPI_STATE_D3_COLD);
    adev->flags.initialized = false;
    adev->flags.visited = false;
}

} // extern "C"

namespace {

int acpi_bus_scan_fixed(void)
{
    // Fixed-feature buttons: the FADT's flags say the button is not a
    // control-method device.
    if (!(acpi_gbl_FADT.flags & FADT_POWER_BUTTON)) {
        struct acpi_device *adev = nullptr;
        int result = acpi_add_single_object(&adev, nullptr, ACPI_BUS_TYPE_POWER_BUTTON,
                                            ACPI_STA_DEFAULT);
        if (result)
            return result;
        adev->flags.match_driver = true;
        result = device_attach(&adev->dev);
        if (result < 0)
            return result;
        acpi_mark_wakeup_capable(&adev->dev, true);
    }
    if (!(acpi_gbl_FADT.flags & FADT_SLEEP_BUTTON)) {
        struct acpi_device *adev = nullptr;
        int result = acpi_add_single_object(&adev, nullptr, ACPI_BUS_TYPE_SLEEP_BUTTON,
                                            ACPI_STA_DEFAULT);
        if (result)
            return result;
        adev->flags.match_driver = true;
        result = device_attach(&adev->dev);
        if (result < 0)
            return result;
    }
    return 0;
}

const struct acpi_device_id memory_device_ids[] = {{"PNP0C80", 0}, {"", 0}};
struct acpi_scan_handler memory_device_handler = {
    .ids = memory_device_ids,
    .list_node = LIST_HEAD_INIT(memory_device_handler.list_node),
    .match = nullptr,
    .attach = nullptr,
    .detach = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

} // namespace

extern "C" {

int __init acpi_scan_init(void)
{
    int result = bus_register(&acpi_bus_type);
    if (result)
        pr_err("ACPI: Could not register bus type\n");

    acpi_pci_root_init();
    acpi_pci_link_init();
    acpi_processor_init();
    acpi_lpss_init();
    acpi_cmos_rtc_init();
    acpi_container_init();
    acpi_scan_add_handler(&memory_device_handler);
    acpi_pnp_init();

    mutex_lock(&acpi_scan_lock);
    result = acpi_bus_scan(ACPI_ROOT_OBJECT);
    if (result)
        goto out;
    result = acpi_bus_get_device(ACPI_ROOT_OBJECT, &acpi_root);
    if (result)
        goto out;

    if (!acpi_gbl_reduced_hardware) {
        result = acpi_bus_scan_fixed();
        if (result) {
            acpi_detach_data(acpi_root->handle, acpi_scan_drop_device);
            acpi_device_del(acpi_root);
            put_device(&acpi_root->dev);
            goto out;
        }
    }
    acpi_update_all_gpes();
out:
    mutex_unlock(&acpi_scan_lock);
    return result;
}

} // extern "C"
