// /sys/class/dmi/id: the identity strings the DMI scan decoded, one file
// per slot that has a value, and the module alias made from them, which
// the device's events carry too.  Serial numbers and the UUID identify
// one machine: they are readable by root only.
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

namespace {

struct dmi_device_attribute {
    struct device_attribute dev_attr;
    int field;
};

ssize_t sys_dmi_field_show(struct device *, struct device_attribute *attr, char *page)
{
    const int field = container_of(attr, dmi_device_attribute, dev_attr)->field;
    ssize_t len = scnprintf(page, PAGE_SIZE, "%s\n", dmi_get_system_info(field));
    // A value that fills the page still ends in a newline.
    if (len >= (ssize_t)PAGE_SIZE - 1)
        page[PAGE_SIZE - 2] = '\n';
    return len;
}

#define DMI_ATTR(name, mode, field) \
    dmi_device_attribute sys_dmi_##name##_attr = {{{#name, mode}, sys_dmi_field_show, nullptr}, field}

DMI_ATTR(bios_vendor, 0444, DMI_BIOS_VENDOR);
DMI_ATTR(bios_version, 0444, DMI_BIOS_VERSION);
DMI_ATTR(bios_date, 0444, DMI_BIOS_DATE);
DMI_ATTR(sys_vendor, 0444, DMI_SYS_VENDOR);
DMI_ATTR(product_name, 0444, DMI_PRODUCT_NAME);
DMI_ATTR(product_version, 0444, DMI_PRODUCT_VERSION);
DMI_ATTR(product_serial, 0400, DMI_PRODUCT_SERIAL);
DMI_ATTR(product_uuid, 0400, DMI_PRODUCT_UUID);
DMI_ATTR(board_vendor, 0444, DMI_BOARD_VENDOR);
DMI_ATTR(board_name, 0444, DMI_BOARD_NAME);
DMI_ATTR(board_version, 0444, DMI_BOARD_VERSION);
DMI_ATTR(board_serial, 0400, DMI_BOARD_SERIAL);
DMI_ATTR(board_asset_tag, 0444, DMI_BOARD_ASSET_TAG);
DMI_ATTR(chassis_vendor, 0444, DMI_CHASSIS_VENDOR);
DMI_ATTR(chassis_type, 0444, DMI_CHASSIS_TYPE);
DMI_ATTR(chassis_version, 0444, DMI_CHASSIS_VERSION);
DMI_ATTR(chassis_serial, 0400, DMI_CHASSIS_SERIAL);
DMI_ATTR(chassis_asset_tag, 0444, DMI_CHASSIS_ASSET_TAG);

// In slot order.
dmi_device_attribute *const field_attrs[] = {
    &sys_dmi_bios_vendor_attr,     &sys_dmi_bios_version_attr,    &sys_dmi_bios_date_attr,
    &sys_dmi_sys_vendor_attr,      &sys_dmi_product_name_attr,    &sys_dmi_product_version_attr,
    &sys_dmi_product_serial_attr,  &sys_dmi_product_uuid_attr,    &sys_dmi_board_vendor_attr,
    &sys_dmi_board_name_attr,      &sys_dmi_board_version_attr,   &sys_dmi_board_serial_attr,
    &sys_dmi_board_asset_tag_attr, &sys_dmi_chassis_vendor_attr,  &sys_dmi_chassis_type_attr,
    &sys_dmi_chassis_version_attr, &sys_dmi_chassis_serial_attr,  &sys_dmi_chassis_asset_tag_attr,
};

ssize_t sys_dmi_modalias_show(struct device *, struct device_attribute *, char *page)
{
    ssize_t r = dmi_format_modalias(page, PAGE_SIZE - 1);
    page[r] = '\n';
    page[r + 1] = '\0';
    return r + 1;
}

struct device_attribute sys_dmi_modalias_attr = {{"modalias", 0444}, sys_dmi_modalias_show, nullptr};

// The fields with a value, the alias, the end marker.
struct attribute *sys_dmi_attributes[DMI_STRING_MAX + 2];

struct attribute_group sys_dmi_attribute_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = sys_dmi_attributes,
    .bin_attrs = nullptr,
};

const struct attribute_group *sys_dmi_attribute_groups[] = {&sys_dmi_attribute_group, nullptr};

int dmi_dev_uevent(struct device *, struct kobj_uevent_env *env)
{
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // Written over the variable's terminator, with the room that is left.
    const int room = (int)sizeof(env->buf) - env->buflen;
    if (room <= 1)
        return -ENOMEM;
    char *at = &env->buf[env->buflen - 1];
    int len = dmi_format_modalias(at, room);
    if (len >= room)
        return -ENOMEM;
    env->buflen += len;
    return 0;
}

void dmi_dev_release(struct device *dev) { kfree(dev); }

struct class_ dmi_class = {
    .name = "dmi",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = dmi_dev_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = dmi_dev_release,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

struct device *dmi_dev;

int __init dmi_id_init(void)
{
    if (!dmi_available)
        return -ENODEV;

    int i = 0;
    for (dmi_device_attribute *a : field_attrs)
        if (dmi_get_system_info(a->field))
            sys_dmi_attributes[i++] = &a->dev_attr.attr;
    sys_dmi_attributes[i++] = &sys_dmi_modalias_attr.attr;
    sys_dmi_attributes[i] = nullptr;

    int ret = class_register(&dmi_class);
    if (ret)
        return ret;
    dmi_dev = static_cast<struct device *>(kzalloc(sizeof(*dmi_dev), GFP_KERNEL_CTX));
    if (!dmi_dev) {
        class_unregister(&dmi_class);
        return -ENOMEM;
    }
    dmi_dev->class_ = &dmi_class;
    dev_set_name(dmi_dev, "id");
    dmi_dev->groups = sys_dmi_attribute_groups;
    ret = device_register(dmi_dev);
    if (ret) {
        // The last reference frees the device through the class's release.
        put_device(dmi_dev);
        dmi_dev = nullptr;
        class_unregister(&dmi_class);
        return ret;
    }
    return 0;
}
arch_initcall(dmi_id_init);

} // namespace
