// The hot-plug core: the list of registered controller slots, their control
// files, and the routines every controller driver shares (programming a
// newly added function with the firmware's hot-plug parameters, giving a
// hot-added bridge a bus number).
//
// `pci_hp_mutex` guards the list and registration; the control files call
// the driver without it, and drivers lock their own slot state.
#define MODULE_PARAM_PREFIX "pci_hotplug."
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/acpi_bus.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/pci_hotplug_cpci.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#define MY_NAME "pci_hotplug"

bool pci_hotplug_debug;
static bool debug_acpi;
module_param_named(debug, pci_hotplug_debug, bool, 0644);
module_param_named(debug_acpi, debug_acpi, bool, 0644);

#define dbg(fmt, ...)                                                      \
    do {                                                                   \
        if (pci_hotplug_debug)                                             \
            printk(KERN_DEBUG "%s: " fmt, MY_NAME, ##__VA_ARGS__);         \
    } while (0)

namespace {

// ---- the ACPI side: firmware parameters, ejectable objects, OSHP ---------

// The ACPI object of a bus's bridge (the host bridge for a root bus).
acpi_handle acpi_pci_get_bridge_handle(struct pci_bus *pbus)
{
    struct device *dev = pbus->bridge;
    return dev ? ACPI_HANDLE(dev) : nullptr;
}

bool integers(const union acpi_object *fields, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (fields[i].type != ACPI_TYPE_INTEGER)
            return false;
    return true;
}

acpi_status decode_type0_hpx_record(union acpi_object *record, struct hotplug_params *hpp)
{
    union acpi_object *fields = record->package.elements;
    u32 revision = (u32)fields[1].integer.value;
    if (revision != 1) {
        printk(KERN_WARNING "%s: Type 0 Revision %d record not supported\n", __func__, revision);
        return AE_ERROR;
    }
    if (record->package.count != 6 || !integers(fields, 6))
        return AE_ERROR;
    hpp->t0 = &hpp->type0_data;
    hpp->t0->revision = revision;
    hpp->t0->cache_line_size = (u8)fields[2].integer.value;
    hpp->t0->latency_timer = (u8)fields[3].integer.value;
    hpp->t0->enable_serr = (u8)fields[4].integer.value;
    hpp->t0->enable_perr = (u8)fields[5].integer.value;
    return AE_OK;
}

acpi_status decode_type1_hpx_record(union acpi_object *record, struct hotplug_params *hpp)
{
    union acpi_object *fields = record->package.elements;
    u32 revision = (u32)fields[1].integer.value;
    if (revision != 1) {
        printk(KERN_WARNING "%s: Type 1 Revision %d record not supported\n", __func__, revision);
        return AE_ERROR;
    }
    if (record->package.count != 5 || !integers(fields, 5))
        return AE_ERROR;
    hpp->t1 = &hpp->type1_data;
    hpp->t1->revision = revision;
    hpp->t1->max_mem_read = (u8)fields[2].integer.value;
    hpp->t1->avg_max_split = (u8)fields[3].integer.value;
    hpp->t1->tot_max_split = (u16)fields[4].integer.value;
    return AE_OK;
}

acpi_status decode_type2_hpx_record(union acpi_object *record, struct hotplug_params *hpp)
{
    union acpi_object *fields = record->package.elements;
    u32 revision = (u32)fields[1].integer.value;
    if (revision != 1) {
        printk(KERN_WARNING "%s: Type 2 Revision %d record not supported\n", __func__, revision);
        return AE_ERROR;
    }
    if (record->package.count != 18 || !integers(fields, 18))
        return AE_ERROR;
    struct hpp_type2 *t2 = &hpp->type2_data;
    hpp->t2 = t2;
    t2->revision = revision;
    t2->unc_err_mask_and = (u32)fields[2].integer.value;
    t2->unc_err_mask_or = (u32)fields[3].integer.value;
    t2->unc_err_sever_and = (u32)fields[4].integer.value;
    t2->unc_err_sever_or = (u32)fields[5].integer.value;
    t2->cor_err_mask_and = (u32)fields[6].integer.value;
    t2->cor_err_mask_or = (u32)fields[7].integer.value;
    t2->adv_err_cap_and = (u32)fields[8].integer.value;
    t2->adv_err_cap_or = (u32)fields[9].integer.value;
    t2->pci_exp_devctl_and = (u16)fields[10].integer.value;
    t2->pci_exp_devctl_or = (u16)fields[11].integer.value;
    t2->pci_exp_lnkctl_and = (u16)fields[12].integer.value;
    t2->pci_exp_lnkctl_or = (u16)fields[13].integer.value;
    t2->sec_unc_err_sever_and = (u32)fields[14].integer.value;
    t2->sec_unc_err_sever_or = (u32)fields[15].integer.value;
    t2->sec_unc_err_mask_and = (u32)fields[16].integer.value;
    t2->sec_unc_err_mask_or = (u32)fields[17].integer.value;
    return AE_OK;
}

acpi_status acpi_run_hpx(acpi_handle handle, struct hotplug_params *hpp)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    memset(hpp, 0, sizeof(*hpp));
    acpi_status status = acpi_evaluate_object(handle, "_HPX", nullptr, &buffer);
    if (ACPI_FAILURE(status))
        return status;
    auto *package = static_cast<union acpi_object *>(buffer.pointer);
    if (package->type != ACPI_TYPE_PACKAGE) {
        status = AE_ERROR;
        goto exit;
    }
    for (u32 i = 0; i < package->package.count; i++) {
        union acpi_object *record = &package->package.elements[i];
        if (record->type != ACPI_TYPE_PACKAGE || record->package.count < 2 ||
            !integers(record->package.elements, 2)) {
            status = AE_ERROR;
            goto exit;
        }
        u32 type = (u32)record->package.elements[0].integer.value;
        switch (type) {
        case 0:
            status = decode_type0_hpx_record(record, hpp);
            break;
        case 1:
            status = decode_type1_hpx_record(record, hpp);
            break;
        case 2:
            status = decode_type2_hpx_record(record, hpp);
            break;
        default:
            printk(KERN_ERR "%s: Type %d record not supported\n", __func__, type);
            status = AE_ERROR;
            break;
        }
        if (ACPI_FAILURE(status))
            goto exit;
    }
exit:
    ACPI_FREE(buffer.pointer);
    return status;
}

acpi_status acpi_run_hpp(acpi_handle handle, struct hotplug_params *hpp)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    memset(hpp, 0, sizeof(*hpp));
    acpi_status status = acpi_evaluate_object(handle, "_HPP", nullptr, &buffer);
    if (ACPI_FAILURE(status))
        return status;
    auto *package = static_cast<union acpi_object *>(buffer.pointer);
    if (package->type != ACPI_TYPE_PACKAGE || package->package.count != 4 ||
        !integers(package->package.elements, 4)) {
        status = AE_ERROR;
    } else {
        union acpi_object *fields = package->package.elements;
        hpp->t0 = &hpp->type0_data;
        hpp->t0->revision = 1;
        hpp->t0->cache_line_size = (u8)fields[0].integer.value;
        hpp->t0->latency_timer = (u8)fields[1].integer.value;
        hpp->t0->enable_serr = (u8)fields[2].integer.value;
        hpp->t0->enable_perr = (u8)fields[3].integer.value;
    }
    ACPI_FREE(buffer.pointer);
    return status;
}

acpi_status acpi_run_oshp(acpi_handle handle, const char *path)
{
    acpi_status status = acpi_evaluate_object(handle, "OSHP", nullptr, nullptr);
    if (ACPI_FAILURE(status)) {
        if (status != AE_NOT_FOUND)
            printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", "acpi_run_oshp", path, status);
    } else if (debug_acpi) {
        printk(KERN_DEBUG "%s:%s OSHP passes\n", "acpi_run_oshp", path);
    }
    return status;
}

bool pcihp_is_ejectable(acpi_handle handle)
{
    if (!acpi_has_method(handle, "_ADR"))
        return false;
    if (acpi_has_method(handle, "_EJ0"))
        return true;
    unsigned long long removable;
    acpi_status status = acpi_evaluate_integer(handle, "_RMV", nullptr, &removable);
    return ACPI_SUCCESS(status) && removable;
}

acpi_status check_hotplug(acpi_handle handle, u32, void *context, void **)
{
    bool *found = static_cast<bool *>(context);
    if (pcihp_is_ejectable(handle)) {
        *found = true;
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

LIST_HEAD(pci_hotplug_slot_list);
DEFINE_MUTEX(pci_hp_mutex);

// Runs one operation with a reference on the driver's module.
template <typename Fn> int with_module(struct pci_slot *pci_slot, Fn fn)
{
    struct hotplug_slot *slot = pci_slot->hotplug;
    if (!slot || !slot->ops)
        return -ENODEV;
    if (!try_module_get(slot->ops->owner))
        return -ENODEV;
    int ret = fn(slot);
    module_put(slot->ops->owner);
    return ret;
}

ssize_t show_value(struct pci_slot *pci_slot, char *buf, int (*get)(struct hotplug_slot *, u8 *), u8 cached)
{
    u8 value = cached;
    int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) { return get ? get(slot, &value) : 0; });
    if (retval)
        return retval;
    return sprintf(buf, "%d\n", value);
}

ssize_t power_read_file(struct pci_slot *pci_slot, char *buf)
{
    struct hotplug_slot *s = pci_slot->hotplug;
    return show_value(pci_slot, buf, s ? s->ops->get_power_status : nullptr, s && s->info ? s->info->power_status : 0);
}

ssize_t power_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    unsigned long lpower = simple_strtoul(buf, nullptr, 10);
    u8 power = (u8)(lpower & 0xff);
    dbg("%s: %s: power = %d\n", pci_slot_name(pci_slot), __func__, power);
    int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
        switch (power) {
        case 0:
            return slot->ops->disable_slot ? slot->ops->disable_slot(slot) : 0;
        case 1:
            return slot->ops->enable_slot ? slot->ops->enable_slot(slot) : 0;
        default:
            printk(KERN_ERR "%s: Illegal value specified for power\n", MY_NAME);
            return -EINVAL;
        }
    });
    return retval ? retval : (ssize_t)count;
}

ssize_t attention_read_file(struct pci_slot *pci_slot, char *buf)
{
    struct hotplug_slot *s = pci_slot->hotplug;
    return show_value(pci_slot, buf, s ? s->ops->get_attention_status : nullptr,
                      s && s->info ? s->info->attention_status : 0);
}

ssize_t attention_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    unsigned long lattention = simple_strtoul(buf, nullptr, 10);
    u8 attention = (u8)(lattention & 0xff);
    dbg("%s: %s:  - attention = %d\n", pci_slot_name(pci_slot), __func__, attention);
    int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
        return slot->ops->set_attention_status ? slot->ops->set_attention_status(slot, attention) : 0;
    });
    return retval ? retval : (ssize_t)count;
}

ssize_t latch_read_file(struct pci_slot *pci_slot, char *buf)
{
    struct hotplug_slot *s = pci_slot->hotplug;
    return show_value(pci_slot, buf, s ? s->ops->get_latch_status : nullptr, s && s->info ? s->info->latch_status : 0);
}

ssize_t presence_read_file(struct pci_slot *pci_slot, char *buf)
{
    struct hotplug_slot *s = pci_slot->hotplug;
    return show_value(pci_slot, buf, s ? s->ops->get_adapter_status : nullptr,
                      s && s->info ? s->info->adapter_status : 0);
}

ssize_t test_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    u32 test = (u32)simple_strtoul(buf, nullptr, 10);
    dbg("%s: %s: test = %d\n", pci_slot_name(pci_slot), __func__, test);
    int retval = with_module(pci_slot, [&](struct hotplug_slot *slot) {
        return slot->ops->hardware_test ? slot->ops->hardware_test(slot, test) : 0;
    });
    return retval ? retval : (ssize_t)count;
}

struct pci_slot_attribute hotplug_slot_attr_power = {
    .attr = {.name = "power", .mode = 0644}, .show = power_read_file, .store = power_write_file};
struct pci_slot_attribute hotplug_slot_attr_attention = {
    .attr = {.name = "attention", .mode = 0644}, .show = attention_read_file, .store = attention_write_file};
struct pci_slot_attribute hotplug_slot_attr_latch = {
    .attr = {.name = "latch", .mode = 0444}, .show = latch_read_file, .store = nullptr};
struct pci_slot_attribute hotplug_slot_attr_presence = {
    .attr = {.name = "adapter", .mode = 0444}, .show = presence_read_file, .store = nullptr};
struct pci_slot_attribute hotplug_slot_attr_test = {
    .attr = {.name = "test", .mode = 0644}, .show = nullptr, .store = test_write_file};

bool has_power_file(struct pci_slot *s)
{
    const struct hotplug_slot_ops *ops = s->hotplug->ops;
    return ops->enable_slot || ops->disable_slot || ops->get_power_status;
}
bool has_attention_file(struct pci_slot *s)
{
    return s->hotplug->ops->set_attention_status || s->hotplug->ops->get_attention_status;
}
bool has_latch_file(struct pci_slot *s) { return s->hotplug->ops->get_latch_status; }
bool has_adapter_file(struct pci_slot *s) { return s->hotplug->ops->get_adapter_status; }
bool has_test_file(struct pci_slot *s) { return s->hotplug->ops->hardware_test; }

// The control files in their order, each with the test whether the
// driver can serve it.
const struct {
    struct pci_slot_attribute *attr;
    bool (*present)(struct pci_slot *);
} control_files[] = {
    {&hotplug_slot_attr_power, has_power_file},
    {&hotplug_slot_attr_attention, has_attention_file},
    {&hotplug_slot_attr_latch, has_latch_file},
    {&hotplug_slot_attr_presence, has_adapter_file},
    {&hotplug_slot_attr_test, has_test_file},
};

void fs_remove_slot(struct pci_slot *slot, size_t made)
{
    for (size_t i = 0; i < made; i++)
        if (control_files[i].present(slot))
            sysfs_remove_file(&slot->kobj, &control_files[i].attr->attr);
    pci_hp_remove_module_link(slot);
}

int fs_add_slot(struct pci_slot *slot)
{
    pci_hp_create_module_link(slot);
    for (size_t i = 0; i < ARRAY_SIZE(control_files); i++) {
        if (!control_files[i].present(slot))
            continue;
        int retval = sysfs_create_file(&slot->kobj, &control_files[i].attr->attr);
        if (retval) {
            fs_remove_slot(slot, i);
            return retval;
        }
    }
    return 0;
}

struct hotplug_slot *get_slot_from_name(const char *name)
{
    struct hotplug_slot *slot;
    list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list) {
        if (slot->pci_slot && strcmp(hotplug_slot_name(slot), name) == 0)
            return slot;
    }
    return nullptr;
}

// ---- firmware parameters
const struct hpp_type0 pci_default_type0 = {
    .revision = 1,
    .cache_line_size = 8,
    .latency_timer = 0x40,
    .enable_serr = 0,
    .enable_perr = 0,
};

void program_hpp_type0(struct pci_dev *dev, const struct hpp_type0 *hpp)
{
    u16 pci_cmd, pci_bctl;

    if (!hpp) {
        // Express functions need none of these settings.
        if (pci_is_pcie(dev))
            return;
        dev_info(&dev->dev, "using default PCI settings\n");
        hpp = &pci_default_type0;
    }
    if (hpp->revision > 1) {
        dev_warn(&dev->dev, "PCI settings rev %d not supported; using defaults\n", hpp->revision);
        hpp = &pci_default_type0;
    }

    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, hpp->cache_line_size);
    pci_write_config_byte(dev, PCI_LATENCY_TIMER, hpp->latency_timer);
    pci_read_config_word(dev, PCI_COMMAND, &pci_cmd);
    if (hpp->enable_serr)
        pci_cmd |= PCI_COMMAND_SERR;
    else
        pci_cmd &= (u16)~PCI_COMMAND_SERR;
    if (hpp->enable_perr)
        pci_cmd |= PCI_COMMAND_PARITY;
    else
        pci_cmd &= (u16)~PCI_COMMAND_PARITY;
    pci_write_config_word(dev, PCI_COMMAND, pci_cmd);

    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
        pci_write_config_byte(dev, PCI_SEC_LATENCY_TIMER, hpp->latency_timer);
        pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &pci_bctl);
        if (hpp->enable_serr)
            pci_bctl |= PCI_BRIDGE_CTL_SERR;
        else
            pci_bctl &= (u16)~PCI_BRIDGE_CTL_SERR;
        if (hpp->enable_perr)
            pci_bctl |= PCI_BRIDGE_CTL_PARITY;
        else
            pci_bctl &= (u16)~PCI_BRIDGE_CTL_PARITY;
        pci_write_config_word(dev, PCI_BRIDGE_CONTROL, pci_bctl);
    }
}

void program_hpp_type1(struct pci_dev *dev, const struct hpp_type1 *hpp)
{
    if (hpp)
        dev_warn(&dev->dev, "PCI-X settings not supported\n");
}

void clear_and_set_dword(struct pci_dev *dev, int where, u32 and_mask, u32 or_mask)
{
    u32 reg;
    pci_read_config_dword(dev, where, &reg);
    pci_write_config_dword(dev, where, (reg & and_mask) | or_mask);
}

void program_hpp_type2(struct pci_dev *dev, const struct hpp_type2 *hpp)
{
    if (!hpp)
        return;
    if (hpp->revision > 1) {
        dev_warn(&dev->dev, "PCIe settings rev %d not supported\n", hpp->revision);
        return;
    }
    pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, (u16)~hpp->pci_exp_devctl_and, hpp->pci_exp_devctl_or);
    if (dev->subordinate)
        pcie_capability_clear_and_set_word(dev, PCI_EXP_LNKCTL, (u16)~hpp->pci_exp_lnkctl_and,
                                           hpp->pci_exp_lnkctl_or);

    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return;
    clear_and_set_dword(dev, pos + PCI_ERR_UNCOR_MASK, hpp->unc_err_mask_and, hpp->unc_err_mask_or);
    clear_and_set_dword(dev, pos + PCI_ERR_UNCOR_SEVER, hpp->unc_err_sever_and, hpp->unc_err_sever_or);
    clear_and_set_dword(dev, pos + PCI_ERR_COR_MASK, hpp->cor_err_mask_and, hpp->cor_err_mask_or);
    clear_and_set_dword(dev, pos + PCI_ERR_CAP, hpp->adv_err_cap_and, hpp->adv_err_cap_or);
}

} // namespace

extern "C" {

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
                      struct module *owner, const char *mod_name)
{
    struct pci_slot *pci_slot = nullptr;

    if (slot == nullptr)
        return -ENODEV;
    if ((slot->info == nullptr) || (slot->ops == nullptr))
        return -EINVAL;
    if (slot->release == nullptr) {
        dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
        return -EINVAL;
    }

    slot->ops->owner = owner;
    slot->ops->mod_name = mod_name;

    mutex_lock(&pci_hp_mutex);
    pci_slot = pci_create_slot(bus, devnr, name, slot);
    if (IS_ERR(pci_slot)) {
        mutex_unlock(&pci_hp_mutex);
        return (int)PTR_ERR(pci_slot);
    }

    slot->pci_slot = pci_slot;
    pci_slot->hotplug = slot;
    list_add(&slot->slot_list, &pci_hotplug_slot_list);
    int result = fs_add_slot(pci_slot);
    if (result) {
        // The driver frees the slot on this error: it may not stay listed
        // or bound.
        list_del(&slot->slot_list);
        pci_slot->hotplug = nullptr;
        slot->pci_slot = nullptr;
        pci_destroy_slot(pci_slot);
        mutex_unlock(&pci_hp_mutex);
        return result;
    }
    kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
    dbg("Added slot %s to the list\n", name);
    mutex_unlock(&pci_hp_mutex);
    return 0;
}

int pci_hp_deregister(struct hotplug_slot *slot)
{
    if (!slot)
        return -ENODEV;

    mutex_lock(&pci_hp_mutex);
    // A slot never registered has no `pci_slot`; one whose name another
    // slot now holds is not this one.
    if (!slot->pci_slot || get_slot_from_name(hotplug_slot_name(slot)) != slot) {
        mutex_unlock(&pci_hp_mutex);
        return -ENODEV;
    }

    list_del(&slot->slot_list);
    struct pci_slot *pci_slot = slot->pci_slot;
    fs_remove_slot(pci_slot, ARRAY_SIZE(control_files));
    dbg("Removed slot %s from the list\n", hotplug_slot_name(slot));

    slot->release(slot);
    pci_slot->hotplug = nullptr;
    pci_destroy_slot(pci_slot);
    mutex_unlock(&pci_hp_mutex);
    return 0;
}

int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info)
{
    if (!slot || !info)
        return -ENODEV;
    memcpy(slot->info, info, sizeof(struct hotplug_slot_info));
    return 0;
}

int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp)
{
    // The nearest bridge object above the function, then its ancestors.
    acpi_handle handle = nullptr;
    for (struct pci_bus *pbus = dev->bus; pbus; pbus = pbus->parent) {
        handle = acpi_pci_get_bridge_handle(pbus);
        if (handle)
            break;
    }
    while (handle) {
        if (ACPI_SUCCESS(acpi_run_hpx(handle, hpp)))
            return 0;
        if (ACPI_SUCCESS(acpi_run_hpp(handle, hpp)))
            return 0;
        if (acpi_is_root_bridge(handle))
            break;
        acpi_handle phandle;
        if (ACPI_FAILURE(acpi_get_parent(handle, &phandle)))
            break;
        handle = phandle;
    }
    return -ENODEV;
}

void pci_configure_slot(struct pci_dev *dev)
{
    struct pci_dev *cdev;
    struct hotplug_params hpp;

    if (!(dev->hdr_type == PCI_HEADER_TYPE_NORMAL ||
          (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI)))
        return;

    pcie_bus_configure_settings(dev->bus);

    memset(&hpp, 0, sizeof(hpp));
    if (pci_get_hp_params(dev, &hpp))
        dev_warn(&dev->dev, "no hotplug settings from platform\n");

    program_hpp_type2(dev, hpp.t2);
    program_hpp_type1(dev, hpp.t1);
    program_hpp_type0(dev, hpp.t0);

    if (dev->subordinate) {
        list_for_each_entry(cdev, &dev->subordinate->devices, bus_list)
            pci_configure_slot(cdev);
    }
}

int pci_hp_add_bridge(struct pci_dev *dev)
{
    struct pci_bus *parent = dev->bus;
    int pass, busnr, start = parent->busn_res.start;
    int end = parent->busn_res.end;

    for (busnr = start; busnr <= end; busnr++) {
        if (!pci_find_bus(pci_domain_nr(parent), busnr))
            break;
    }
    if (busnr-- > end) {
        printk(KERN_ERR "No bus number available for hot-added bridge %s\n", pci_name(dev));
        return -1;
    }
    for (pass = 0; pass < 2; pass++)
        busnr = pci_scan_bridge(parent, dev, busnr, pass);
    if (!dev->subordinate)
        return -1;
    return 0;
}

int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags)
{
    flags &= OSC_SHPC_NATIVE_HP_CONTROL;
    if (!flags) {
        printk(KERN_ERR "%s: Invalid flags %u specified!\n", "acpi_pcihp", flags);
        return -EINVAL;
    }
    // The root bridge's _OSC first.
    struct pci_bus *root = pdev->bus;
    while (root->parent)
        root = root->parent;
    acpi_handle chandle = acpi_pci_get_bridge_handle(root);
    acpi_status status = AE_NOT_FOUND;
    if (chandle) {
        u32 mask = flags;
        status = acpi_pci_osc_control_set(chandle, &mask, flags);
        if (ACPI_SUCCESS(status))
            goto got_one;
        if (status == AE_SUPPORT)
            goto no_control;
    }
    {
        // Then OSHP, from the function's own object up to its root bridge.
        acpi_handle handle = ACPI_HANDLE(&pdev->dev);
        if (!handle) {
            for (struct pci_bus *pbus = pdev->bus; pbus && !handle; pbus = pbus->parent)
                handle = acpi_pci_get_bridge_handle(pbus);
        }
        while (handle) {
            char path[128] = "";
            struct acpi_buffer string = {sizeof(path), path};
            acpi_get_name(handle, ACPI_FULL_PATHNAME, &string);
            if (debug_acpi)
                printk(KERN_DEBUG "Trying to get hotplug control for %s\n", path);
            status = acpi_run_oshp(handle, path);
            if (ACPI_SUCCESS(status))
                goto got_one;
            if (acpi_is_root_bridge(handle))
                break;
            acpi_handle parent;
            if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
                break;
            handle = parent;
        }
    }
no_control:
    if (debug_acpi)
        printk(KERN_DEBUG "Cannot get control of hotplug hardware for pci %s\n", pci_name(pdev));
    return -ENODEV;
got_one:
    if (debug_acpi)
        printk(KERN_DEBUG "Gained control for hotplug HW for pci %s (%s)\n", pci_name(pdev), "");
    return 0;
}

bool acpi_pci_check_ejectable(struct pci_bus *pbus, void *handle)
{
    acpi_handle bridge_handle = acpi_pci_get_bridge_handle(pbus);
    if (!bridge_handle)
        return false;
    acpi_handle parent_handle;
    if (ACPI_FAILURE(acpi_get_parent(handle, &parent_handle)))
        return false;
    if (bridge_handle != parent_handle)
        return false;
    return pcihp_is_ejectable(handle);
}

bool acpi_pci_detect_ejectable(void *handle)
{
    bool found = false;
    if (!handle)
        return found;
    acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, check_hotplug, nullptr, &found, nullptr);
    return found;
}

} // extern "C"

namespace {

int pci_hotplug_init(void)
{
    // The CompactPCI layer has nothing to set up here but its debug switch.
    cpci_hotplug_init(pci_hotplug_debug);
    printk(KERN_INFO "%s: PCI Hot Plug PCI Core version: 0.5\n", MY_NAME);
    return 0;
}

} // namespace

device_initcall(pci_hotplug_init);
