// /sys/firmware/efi: the firmware's table addresses, its runtime map
// and the mount point of the variable file system; and the firmware's
// runtime services as the back end of the variable library.
#include <tovix/efi.h>
#include <tovix/efi_vars.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kernel.h>
#include <tovix/vsprintf.h>
#include <tovix/printk.h>
#include <tovix/sysfs.h>
#include <tovix/x86/early_ioremap.h>

struct kobject *efi_kobj;
EXPORT_SYMBOL(efi_kobj);

static struct kobject *efivars_kobj;
struct efivars generic_efivars;
struct efivar_operations generic_ops;

int __init efi_config_init(const efi_config_table_type_t *arch_tables)
{
    const int sz = efi_enabled(EFI_64BIT) ? (int)sizeof(efi_config_table_64_t)
                                          : (int)sizeof(efi_config_table_32_t);
    const unsigned long len = efi.systab->nr_tables * (unsigned long)sz;
    void *tables = early_memremap(efi.systab->tables, len);
    if (!tables) {
        pr_err("efi: Could not map Configuration table!\n");
        return -ENOMEM;
    }
    int ret = efi_config_parse_tables(tables, (int)efi.systab->nr_tables, sz, arch_tables);
    early_iounmap(tables, len);
    return ret;
}

static ssize_t systab_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    if (!efi.systab)
        return -EINVAL;
    char *str = buf;
    const struct {
        const char *name;
        unsigned long addr;
    } lines[] = {
        {"MPS", efi.mps},   {"ACPI20", efi.acpi20}, {"ACPI", efi.acpi}, {"SMBIOS", efi.smbios},
        {"HCDP", efi.hcdp}, {"BOOTINFO", efi.boot_info}, {"UGA", efi.uga},
    };
    for (const auto &l : lines) {
        if (l.addr != EFI_INVALID_TABLE_ADDR)
            str += sprintf(str, "%s=0x%lx\n", l.name, l.addr);
    }
    return str - buf;
}

static ssize_t fw_vendor_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.fw_vendor);
}

static ssize_t runtime_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.runtime);
}

static ssize_t config_table_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "0x%lx\n", efi.config_table);
}

static struct kobj_attribute efi_attr_systab = {{"systab", 0400}, systab_show, nullptr};
static struct kobj_attribute efi_attr_fw_vendor = {{"fw_vendor", 0444}, fw_vendor_show, nullptr};
static struct kobj_attribute efi_attr_runtime = {{"runtime", 0444}, runtime_show, nullptr};
static struct kobj_attribute efi_attr_config_table = {{"config_table", 0444}, config_table_show,
                                                      nullptr};

static struct attribute *efi_subsys_attrs[] = {
    &efi_attr_systab.attr,  &efi_attr_fw_vendor.attr,    &efi_attr_runtime.attr,
    &efi_attr_config_table.attr, nullptr,
};

// An address file is left out while its address is unknown.
static umode_t efi_attr_is_visible(struct kobject *, struct attribute *attr, int)
{
    if (attr == &efi_attr_fw_vendor.attr && efi.fw_vendor == EFI_INVALID_TABLE_ADDR)
        return 0;
    if (attr == &efi_attr_runtime.attr && efi.runtime == EFI_INVALID_TABLE_ADDR)
        return 0;
    if (attr == &efi_attr_config_table.attr && efi.config_table == EFI_INVALID_TABLE_ADDR)
        return 0;
    return attr->mode;
}

static const struct attribute_group efi_subsys_attr_group = {
    .name = nullptr,
    .is_visible = efi_attr_is_visible,
    .attrs = efi_subsys_attrs,
    .bin_attrs = nullptr,
};

static int __init efisubsys_init(void)
{
    if (!efi_enabled(EFI_BOOT))
        return 0;

    efi_kobj = kobject_create_and_add("efi", firmware_kobj);
    if (!efi_kobj) {
        pr_err("efi: efi: Firmware registration failed.\n");
        return -ENOMEM;
    }

    // Without the runtime services the slots are empty: no back end
    // rather than one whose every call would jump to nothing.
    int error = 0;
    if (efi_enabled(EFI_RUNTIME_SERVICES)) {
        generic_ops.get_variable = efi.get_variable;
        generic_ops.get_next_variable = efi.get_next_variable;
        generic_ops.set_variable = efi.set_variable;
        generic_ops.query_variable_store = efi_query_variable_store;
        error = efivars_register(&generic_efivars, &generic_ops, efi_kobj);
        if (error)
            goto err_put;
    }

    error = sysfs_create_group(efi_kobj, &efi_subsys_attr_group);
    if (error) {
        pr_err("efi: efi: Sysfs attribute export failed with error %d.\n", error);
        goto err_unregister;
    }

    error = efi_runtime_map_init(efi_kobj);
    if (error)
        goto err_remove_group;

    efivars_kobj = kobject_create_and_add("efivars", efi_kobj);
    if (!efivars_kobj) {
        pr_err("efi: efivars: Subsystem registration failed.\n");
        error = -ENOMEM;
        goto err_remove_group;
    }
    return 0;

err_remove_group:
    sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
err_unregister:
    if (efi_enabled(EFI_RUNTIME_SERVICES))
        efivars_unregister(&generic_efivars);
err_put:
    kobject_put(efi_kobj);
    efi_kobj = nullptr;
    return error;
}
subsys_initcall(efisubsys_init);
