// The cpu subsystem: /sys/devices/system/cpu with the processor masks and
// one device per registered processor (cpuN), whose "online" file brings
// it up or takes it down, and whose crash-note files tell the crash-dump
// tools where that processor's notes will be written.
#include <tovix/acpi_bus.h>
#include <tovix/bug.h>
#include <tovix/compiler.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>

#include "base.h"

// Bus records name only the callbacks they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
// Zeroed until a crash writes its notes; allocated with the subsystem.
void *crash_notes;
extern int total_cpus;
}

namespace {

constexpr size_t PAGE_BYTES = 4096;

// The registered device of each processor; written once its device is
// fully added, read by anyone.
struct device *cpu_sys_devices[NR_CPUS];

int cpu_subsys_match(struct device *dev, struct device_driver *drv)
{
    // Processor drivers are matched by their ACPI identifiers.
    if (drv->acpi_match_table)
        return acpi_match_device(drv->acpi_match_table, dev) != nullptr;
    return 0;
}

int cpu_subsys_online(struct device *dev) { return cpu_up(dev->id); }
int cpu_subsys_offline(struct device *dev) { return cpu_down(dev->id); }

// "cpu:type:x86,venVVVVfamFFFFmodMMMM:feature:,BBBB,...\n" of the boot
// processor; a page holds it unless the capability list overflows.
ssize_t print_cpu_modalias(char *buf)
{
    ssize_t n = snprintf(buf, PAGE_BYTES, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:",
                         boot_cpu_data.x86_vendor, boot_cpu_data.x86, boot_cpu_data.x86_model);
    for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++) {
        if (!(boot_cpu_data.x86_capability[bit / 32] & (1u << (bit % 32))))
            continue;
        // ",XXXX" and the final newline must still fit.
        if (PAGE_BYTES - static_cast<size_t>(n) < 7) {
            WARN(1, "CPU features overflow page\n");
            break;
        }
        n += sprintf(buf + n, ",%04X", bit);
    }
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

int cpu_uevent(struct device *, struct kobj_uevent_env *env)
{
    char *buf = static_cast<char *>(kzalloc(PAGE_BYTES, GFP_KERNEL_CTX));
    // Without room for the alias the event goes without it.
    if (!buf)
        return 0;
    ssize_t n = print_cpu_modalias(buf);
    // One line in the "uevent" file: the variable carries no newline.
    buf[n - 1] = 0;
    add_uevent_var(env, "MODALIAS=%s", buf);
    kfree(buf);
    return 0;
}

void cpu_device_release(struct device *)
{
    // Processor records are static and live for good: nothing to free.
}

// ---- the root directory's files

ssize_t show_cpus_attr(const struct cpumask *mask, char *buf)
{
    int n = cpulist_scnprintf(buf, static_cast<int>(PAGE_BYTES - 2), mask);
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

ssize_t online_show(struct device *, struct device_attribute *, char *buf)
{
    return show_cpus_attr(cpu_online_mask, buf);
}
ssize_t possible_show(struct device *, struct device_attribute *, char *buf)
{
    return show_cpus_attr(cpu_possible_mask, buf);
}
ssize_t present_show(struct device *, struct device_attribute *, char *buf)
{
    return show_cpus_attr(cpu_present_mask, buf);
}

ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", NR_CPUS - 1);
}

// Possible processors that are not online, then those the firmware
// reported beyond what this kernel can use.
ssize_t offline_show(struct device *, struct device_attribute *, char *buf)
{
    struct cpumask offline;
    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    int n = cpulist_scnprintf(buf, static_cast<int>(PAGE_BYTES - 2), &offline);
    if (total_cpus > static_cast<int>(nr_cpu_ids)) {
        if (n && n < static_cast<int>(PAGE_BYTES - 2))
            n += snprintf(buf + n, PAGE_BYTES - 2 - n, ",");
        if (total_cpus == static_cast<int>(nr_cpu_ids) + 1)
            n += snprintf(buf + n, PAGE_BYTES - 2 - n, "%d", nr_cpu_ids);
        else
            n += snprintf(buf + n, PAGE_BYTES - 2 - n, "%d-%d", nr_cpu_ids, total_cpus - 1);
    }
    n += sprintf(buf + n, "\n");
    return n;
}

ssize_t modalias_show(struct device *, struct device_attribute *, char *buf) { return print_cpu_modalias(buf); }

struct device_attribute dev_attr_online = {{"online", 0444}, online_show, nullptr};
struct device_attribute dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
struct device_attribute dev_attr_present = {{"present", 0444}, present_show, nullptr};
struct device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
struct device_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
struct device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

struct attribute *cpu_root_attrs[] = {
    &dev_attr_online.attr,  &dev_attr_possible.attr, &dev_attr_present.attr, &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr, &dev_attr_modalias.attr, nullptr,
};
const struct attribute_group cpu_root_attr_group = {nullptr, nullptr, cpu_root_attrs, nullptr};
const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

// ---- each processor's crash notes

ssize_t crash_notes_show(struct device *dev, struct device_attribute *, char *buf)
{
    if (!crash_notes)
        return -ENOMEM;
    // The buffer is per processor: its physical address is what a crash
    // kernel reads the notes from.
    unsigned long long addr = per_cpu_ptr_to_phys(per_cpu_ptr(static_cast<char *>(crash_notes), dev->id));
    return sprintf(buf, "%Lx\n", addr);
}

ssize_t crash_notes_size_show(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%zu\n", static_cast<size_t>(CRASH_NOTE_BYTES));
}

struct device_attribute dev_attr_crash_notes = {{"crash_notes", 0400}, crash_notes_show, nullptr};
struct device_attribute dev_attr_crash_notes_size = {{"crash_notes_size", 0400}, crash_notes_size_show, nullptr};

struct attribute *crash_note_cpu_attrs[] = {&dev_attr_crash_notes.attr, &dev_attr_crash_notes_size.attr, nullptr};
const struct attribute_group crash_note_cpu_attr_group = {nullptr, nullptr, crash_note_cpu_attrs, nullptr};
// Hot-pluggable and fixed processors show the same files; the core adds
// "online" for the former.
const struct attribute_group *common_cpu_attr_groups[] = {&crash_note_cpu_attr_group, nullptr};

} // namespace

extern "C" {

struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

int register_cpu(struct cpu *cpu, int num)
{
    cpu->node_id = 0;
    memset(&cpu->dev, 0, sizeof(cpu->dev));
    cpu->dev.id = static_cast<u32>(num);
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online(static_cast<unsigned int>(num));
    WRITE_ONCE(cpu_subsys.uevent, cpu_uevent);
    cpu->dev.groups = common_cpu_attr_groups;

    int error = device_register(&cpu->dev);
    if (!error) {
        // Published only once the device is whole (stores keep their
        // order on this processor family).
        barrier();
        WRITE_ONCE(cpu_sys_devices[num], &cpu->dev);
    }
    return error;
}

void unregister_cpu(struct cpu *cpu)
{
    unsigned int num = cpu->dev.id;
    device_unregister(&cpu->dev);
    WRITE_ONCE(cpu_sys_devices[num], nullptr);
}

struct device *get_cpu_device(unsigned int cpu)
{
    if (cpu < nr_cpu_ids && cpu_possible(cpu))
        return READ_ONCE(cpu_sys_devices[cpu]);
    return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

void __init cpu_dev_init(void)
{
    // Written by a crash, read from the physical addresses shown here.
    crash_notes = __alloc_percpu(CRASH_NOTE_BYTES, 4);
    if (!crash_notes)
        pr_warn("Memory allocation for saving cpu register states failed\n");
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
}

} // extern "C"
