// /sys/firmware/acpi: the firmware's tables as raw files, the SCI and
// event counters under interrupts/, and the module parameters of the
// ACPI glue.
//
// The counters are bumped from the SCI on any CPU through the kit's
// global event handler, without a lock: each is a word written with an
// atomic add and read as it stands.
#define MODULE_PARAM_PREFIX "acpi."

#include "internal.h"

#include <tovix/acpi.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

namespace {

// ---- module parameters -------------------------------------------------------

constexpr u32 ACPI_CA_VERSION = 0x20140424;

int param_get_acpica_version(char *buffer, const kernel_param *)
{
    return scnprintf(buffer, PAGE_SIZE, "%x", ACPI_CA_VERSION);
}

const kernel_param_ops param_ops_acpica_version = {
    .flags = 0,
    .set = nullptr,
    .get = param_get_acpica_version,
    .free = nullptr,
};
module_param_cb(acpica_version, &param_ops_acpica_version, nullptr, 0444);

// ---- tables -------------------------------------------------------------------

struct acpi_table_attr {
    bin_attribute attr;
    char name[ACPI_NAME_SIZE + 1];
    int instance;
    char filename[ACPI_NAME_SIZE + 12];
    list_head node;
};

LIST_HEAD(acpi_table_attr_list);
kobject *tables_kobj;
kobject *dynamic_tables_kobj;

ssize_t acpi_table_show(file *, kobject *, bin_attribute *bin_attr, char *buf, loff_t offset,
                        size_t count)
{
    auto *ta = container_of(bin_attr, acpi_table_attr, attr);
    acpi_table_header *t = nullptr;
    if (acpi_get_table(ta->name, (u32)ta->instance, &t) != AE_OK || !t)
        return -ENODEV;
    ssize_t n = 0;
    if (offset < (loff_t)t->length) {
        size_t left = t->length - (size_t)offset;
        n = (ssize_t)(count < left ? count : left);
        memcpy(buf, (const u8 *)t + offset, (size_t)n);
    }
    acpi_put_table(t);
    return n;
}

// Whether a second table of the signature is installed.
bool has_second(const char *sig)
{
    acpi_table_header h;
    return acpi_get_table_header(sig, 2, &h) == AE_OK;
}

void acpi_table_attr_init(acpi_table_attr *ta, const acpi_table_header *h)
{
    if (!h->signature[0])
        memcpy(ta->name, "NULL", ACPI_NAME_SIZE);
    else
        memcpy(ta->name, h->signature, ACPI_NAME_SIZE);
    ta->name[ACPI_NAME_SIZE] = 0;
    ta->instance = 0;
    acpi_table_attr *e;
    list_for_each_entry(e, &acpi_table_attr_list, node)
    {
        if (!memcmp(e->name, ta->name, ACPI_NAME_SIZE) && e->instance > ta->instance)
            ta->instance = e->instance;
    }
    ta->instance++;
    if (ta->instance > 1 || (ta->instance == 1 && has_second(ta->name)))
        snprintf(ta->filename, sizeof(ta->filename), "%s%d", ta->name, ta->instance);
    else
        snprintf(ta->filename, sizeof(ta->filename), "%s", ta->name);
    ta->attr.size = h->length;
    ta->attr.read = acpi_table_show;
    ta->attr.attr.name = ta->filename;
    ta->attr.attr.mode = 0400;
}

int acpi_tables_sysfs_init(void)
{
    tables_kobj = kobject_create_and_add("tables", acpi_kobj);
    if (!tables_kobj)
        return -ENOMEM;
    dynamic_tables_kobj = kobject_create_and_add("dynamic", tables_kobj);
    if (!dynamic_tables_kobj)
        return -ENOMEM;
    for (u32 i = 0;; i++) {
        acpi_table_header *t = nullptr;
        acpi_status st = acpi_get_table_by_index(i, &t);
        if (st == AE_BAD_PARAMETER)
            break;
        if (st != AE_OK || !t)
            continue;
        auto *ta = static_cast<acpi_table_attr *>(kzalloc(sizeof(acpi_table_attr), GFP_KERNEL_CTX));
        if (!ta) {
            acpi_put_table(t);
            return -ENOMEM;
        }
        acpi_table_attr_init(ta, t);
        acpi_put_table(t);
        int ret = sysfs_create_bin_file(tables_kobj, &ta->attr);
        if (ret) {
            kfree(ta);
            return ret;
        }
        list_add_tail(&ta->node, &acpi_table_attr_list);
    }
    kobject_uevent(tables_kobj, KOBJ_ADD);
    kobject_uevent(dynamic_tables_kobj, KOBJ_ADD);
    return 0;
}

// ---- interrupt and event counters ------------------------------------------------

constexpr u32 NUM_FIXED = ACPI_NUM_FIXED_EVENTS;
// After the GPEs and the fixed events.
constexpr u32 COUNT_GPE_ALL = NUM_FIXED;
constexpr u32 COUNT_SCI = NUM_FIXED + 1;
constexpr u32 COUNT_SCI_NOT_AT = NUM_FIXED + 2;
constexpr u32 COUNT_ERROR = NUM_FIXED + 3;
constexpr u32 NUM_COUNTERS_EXTRA = NUM_FIXED + 4;

// Only the low 32 bits are ever shown: a word, so that the SCI on any
// CPU can add to it atomically on this 32-bit machine.
struct event_counter {
    u32 count;
};

u32 num_gpes;
u32 num_counters;
event_counter *all_counters;
kobj_attribute *counter_attrs;
attribute **all_attrs;
char (*counter_names)[16];
u32 acpi_gpe_count;
bool stats_ready;

attribute_group interrupt_stats_attr_group = {
    .name = "interrupts",
    .is_visible = nullptr,
    .attrs = nullptr,
    .bin_attrs = nullptr,
};

const char *const fixed_names[NUM_FIXED] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn", "ff_slp_btn",
                                            "ff_rt_clk"};
const char *const extra_names[4] = {"gpe_all", "sci", "sci_not", "error"};

void bump(u32 index) { __atomic_fetch_add(&all_counters[index].count, 1u, __ATOMIC_RELAXED); }

void acpi_global_event_handler(u32 type, acpi_handle, u32 number, void *)
{
    if (!all_counters)
        return;
    if (type == ACPI_EVENT_TYPE_GPE) {
        __atomic_fetch_add(&acpi_gpe_count, 1u, __ATOMIC_RELAXED);
        bump(number < num_gpes ? number : num_gpes + COUNT_ERROR);
    } else if (type == ACPI_EVENT_TYPE_FIXED) {
        bump(number < NUM_FIXED ? num_gpes + number : num_gpes + COUNT_ERROR);
    }
}

void delete_gpe_attr_array()
{
    kfree(counter_attrs);
    kfree(all_attrs);
    kfree(all_counters);
    kfree(counter_names);
    counter_attrs = nullptr;
    all_attrs = nullptr;
    all_counters = nullptr;
    counter_names = nullptr;
    num_counters = 0;
}

u32 index_of(const kobj_attribute *attr) { return (u32)(attr - counter_attrs); }

// The event a counter file stands for: GPE number or fixed event.
// false for the other files.
bool counter_event(u32 index, bool *is_gpe, u32 *number)
{
    if (index < num_gpes) {
        *is_gpe = true;
        *number = index;
        return true;
    }
    if (index < num_gpes + NUM_FIXED) {
        *is_gpe = false;
        *number = index - num_gpes;
        return true;
    }
    return false;
}

int get_status(u32 index, acpi_event_status *status, acpi_handle *handle)
{
    bool gpe;
    u32 number;
    if (!counter_event(index, &gpe, &number))
        return -EINVAL;
    if (gpe) {
        if (acpi_get_gpe_device(number, handle) != AE_OK) {
            pr_warn("ACPI Exception: Invalid GPE 0x%x\n", number);
            return -ENXIO;
        }
        return acpi_get_gpe_status(*handle, number, status) == AE_OK ? 0 : -ENXIO;
    }
    return acpi_get_event_status(number, status) == AE_OK ? 0 : -ENXIO;
}

ssize_t counter_show(kobject *, kobj_attribute *attr, char *buf)
{
    u32 index = index_of(attr);
    all_counters[num_gpes + COUNT_GPE_ALL].count = acpi_gpe_count;
    all_counters[num_gpes + COUNT_SCI].count = acpi_irq_handled;
    all_counters[num_gpes + COUNT_SCI_NOT_AT].count = acpi_irq_not_handled;
    int size = scnprintf(buf, PAGE_SIZE, "%8u", (u32)all_counters[index].count);
    bool gpe;
    u32 number;
    if (counter_event(index, &gpe, &number)) {
        acpi_event_status status;
        acpi_handle handle;
        int r = get_status(index, &status, &handle);
        if (r)
            return r;
        const char *s;
        if (!(status & ACPI_EVENT_FLAG_HAS_HANDLER))
            s = "   invalid";
        else if (status & ACPI_EVENT_FLAG_ENABLED)
            s = "   enabled";
        else if (status & ACPI_EVENT_FLAG_WAKE_ENABLED)
            s = "   wake_enabled";
        else
            s = "   disabled";
        size += scnprintf(buf + size, PAGE_SIZE - size, "%s", s);
    }
    size += scnprintf(buf + size, PAGE_SIZE - size, "\n");
    return size;
}

ssize_t counter_set(kobject *, kobj_attribute *attr, const char *buf, size_t size)
{
    u32 index = index_of(attr);
    if (index == num_gpes + COUNT_SCI) {
        for (u32 i = 0; i < num_counters; i++)
            all_counters[i].count = 0;
        acpi_gpe_count = 0;
        acpi_irq_handled = 0;
        acpi_irq_not_handled = 0;
        return (ssize_t)size;
    }
    acpi_event_status status;
    acpi_handle handle = nullptr;
    bool gpe = false;
    u32 number = 0;
    int r = -EINVAL;
    if (counter_event(index, &gpe, &number))
        r = get_status(index, &status, &handle);
    if (r || !(status & ACPI_EVENT_FLAG_HAS_HANDLER)) {
        pr_warn("ACPI: Can not change Invalid GPE/Fixed Event status\n");
        return -EINVAL;
    }
    acpi_status result = AE_OK;
    if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLED)) {
        result = gpe ? acpi_disable_gpe(handle, number) : acpi_disable_event(number, 0);
    } else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLED)) {
        result = gpe ? acpi_enable_gpe(handle, number) : acpi_enable_event(number, 0);
    } else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_STATUS_SET)) {
        result = gpe ? acpi_clear_gpe(handle, number) : acpi_clear_event(number);
    } else if (!strcmp(buf, "disable\n") || !strcmp(buf, "enable\n") || !strcmp(buf, "clear\n")) {
        result = AE_OK; // already so
    } else {
        unsigned long long v;
        char tmp[32];
        size_t n = size < sizeof(tmp) - 1 ? size : sizeof(tmp) - 1;
        memcpy(tmp, buf, n);
        tmp[n] = 0;
        if (n && tmp[n - 1] == '\n')
            tmp[n - 1] = 0;
        if (kstrtoull(tmp, 0, &v))
            return -EINVAL;
        all_counters[index].count = (u32)v;
    }
    return result == AE_OK ? (ssize_t)size : -EINVAL;
}

ssize_t pm_profile_show(kobject *, kobj_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", acpi_gbl_FADT.preferred_profile);
}

kobj_attribute pm_profile_attr = {
    .attr = {.name = "pm_profile", .mode = 0444},
    .show = pm_profile_show,
    .store = nullptr,
};

// ---- hot plug ------------------------------------------------------------------

kobject *hotplug_kobj;

ssize_t hotplug_enabled_show(kobject *kobj, kobj_attribute *, char *buf)
{
    auto *hotplug = container_of(kobj, acpi_hotplug_profile, kobj);
    return scnprintf(buf, PAGE_SIZE, "%d\n", hotplug->enabled);
}

ssize_t hotplug_enabled_store(kobject *kobj, kobj_attribute *, const char *buf, size_t size)
{
    auto *hotplug = container_of(kobj, acpi_hotplug_profile, kobj);
    unsigned int val;
    if (kstrtouint(buf, 10, &val) || val > 1)
        return -EINVAL;
    acpi_scan_hotplug_enabled(hotplug, val);
    return (ssize_t)size;
}

kobj_attribute hotplug_enabled_attr = {
    .attr = {.name = "enabled", .mode = 0644},
    .show = hotplug_enabled_show,
    .store = hotplug_enabled_store,
};

attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};

// Profiles live inside their scan handlers, which are never freed.
void hotplug_profile_release(kobject *) {}

kobj_type acpi_hotplug_profile_ktype = {
    .release = hotplug_profile_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = hotplug_profile_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

ssize_t force_remove_show(kobject *, kobj_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", (int)acpi_force_hot_remove);
}

ssize_t force_remove_store(kobject *, kobj_attribute *, const char *buf, size_t size)
{
    bool val;
    if (strtobool(buf, &val))
        return -EINVAL;
    lock_device_hotplug();
    acpi_force_hot_remove = val;
    unlock_device_hotplug();
    return (ssize_t)size;
}

kobj_attribute force_remove_attr = {
    .attr = {.name = "force_remove", .mode = 0644},
    .show = force_remove_show,
    .store = force_remove_store,
};

} // namespace

extern "C" {

void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name)
{
    if (!hotplug_kobj ||
        kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, hotplug_kobj, "%s", name)) {
        pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
        return;
    }
    kobject_uevent(&hotplug->kobj, KOBJ_ADD);
}

void acpi_irq_stats_init(void)
{
    if (stats_ready)
        return;
    stats_ready = true;
    num_gpes = acpi_current_gpe_count;
    num_counters = num_gpes + NUM_COUNTERS_EXTRA;
    all_attrs = static_cast<attribute **>(kzalloc((num_counters + 1) * (sizeof(attribute *)), GFP_KERNEL_CTX));
    all_counters = static_cast<event_counter *>(kzalloc((num_counters) * (sizeof(event_counter)), GFP_KERNEL_CTX));
    counter_attrs = static_cast<kobj_attribute *>(kzalloc((num_counters) * (sizeof(kobj_attribute)), GFP_KERNEL_CTX));
    counter_names = static_cast<char(*)[16]>(kzalloc((num_counters) * (16), GFP_KERNEL_CTX));
    if (!all_attrs || !all_counters || !counter_attrs || !counter_names ||
        acpi_install_global_event_handler(acpi_global_event_handler, nullptr) != AE_OK) {
        delete_gpe_attr_array();
        return;
    }
    for (u32 i = 0; i < num_counters; i++) {
        if (i < num_gpes)
            snprintf(counter_names[i], 16, "gpe%02X", i);
        else if (i < num_gpes + NUM_FIXED)
            snprintf(counter_names[i], 16, "%s", fixed_names[i - num_gpes]);
        else
            snprintf(counter_names[i], 16, "%s", extra_names[i - num_gpes - NUM_FIXED]);
        counter_attrs[i].attr.name = counter_names[i];
        counter_attrs[i].attr.mode = 0644;
        counter_attrs[i].show = counter_show;
        counter_attrs[i].store = counter_set;
        all_attrs[i] = &counter_attrs[i].attr;
    }
    interrupt_stats_attr_group.attrs = all_attrs;
    // Before /sys/firmware/acpi exists the group is added by acpi_sysfs_init.
    if (acpi_kobj && sysfs_create_group(acpi_kobj, &interrupt_stats_attr_group))
        delete_gpe_attr_array();
}

int __init acpi_sysfs_init(void)
{
    if (!acpi_kobj)
        return -ENOMEM;
    int ret = acpi_tables_sysfs_init();
    if (ret)
        return ret;
    hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
    if (!hotplug_kobj)
        return -ENOMEM;
    ret = sysfs_create_file(hotplug_kobj, &force_remove_attr.attr);
    if (ret)
        return ret;
    ret = sysfs_create_file(acpi_kobj, &pm_profile_attr.attr);
    if (ret)
        return ret;
    pr_debug("ACPI: /sys/firmware/acpi ready\n");
    return 0;
}

} // extern "C"
