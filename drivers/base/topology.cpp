// Each online processor's "topology" directory: its package and core
// numbers and the processors that share its core and its package.  The
// directory comes with a processor's bring-up and goes when it dies.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/topology.h>

namespace {

constexpr int PAGE_BYTES = 4096;

// The processors sharing this one's core, and its package, as the
// bring-up path recorded them.
void thread_siblings(unsigned int cpu, struct cpumask *mask) { cpumask_copy(mask, topology_thread_cpumask(cpu)); }

void core_siblings(unsigned int cpu, struct cpumask *mask) { cpumask_copy(mask, topology_core_cpumask(cpu)); }

ssize_t show_cpumap(bool list, const struct cpumask *mask, char *buf)
{
    int n = list ? cpulist_scnprintf(buf, PAGE_BYTES - 2, mask) : cpumask_scnprintf(buf, PAGE_BYTES - 2, mask);
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", per_cpu(cpu_info, dev->id).phys_proc_id);
}

ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", per_cpu(cpu_info, dev->id).cpu_core_id);
}

template <void (*Map)(unsigned int, struct cpumask *), bool List>
ssize_t map_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct cpumask mask;
    Map(dev->id, &mask);
    return show_cpumap(List, &mask, buf);
}

struct device_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444}, physical_package_id_show,
                                                        nullptr};
struct device_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
struct device_attribute dev_attr_thread_siblings = {{"thread_siblings", 0444}, map_show<thread_siblings, false>,
                                                    nullptr};
struct device_attribute dev_attr_thread_siblings_list = {
    {"thread_siblings_list", 0444}, map_show<thread_siblings, true>, nullptr};
struct device_attribute dev_attr_core_siblings = {{"core_siblings", 0444}, map_show<core_siblings, false>, nullptr};
struct device_attribute dev_attr_core_siblings_list = {{"core_siblings_list", 0444}, map_show<core_siblings, true>,
                                                       nullptr};

struct attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,
    &dev_attr_thread_siblings.attr,     &dev_attr_thread_siblings_list.attr,
    &dev_attr_core_siblings.attr,       &dev_attr_core_siblings_list.attr,
    nullptr,
};

const struct attribute_group topology_attr_group = {"topology", nullptr, default_attrs, nullptr};

int topology_add_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : 0;
}

void topology_remove_dev(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    if (dev)
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
    int rc = 0;

    switch (action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) {
    case CPU_UP_PREPARE:
        rc = topology_add_dev(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        topology_remove_dev(cpu);
        break;
    }
    return notifier_from_errno(rc);
}

struct notifier_block topology_cpu_notifier = {topology_cpu_callback, nullptr, 0};

int __init topology_sysfs_init(void)
{
    int rc = 0;

    // No processor comes or goes between the walk and the registration.
    cpu_maps_update_begin();
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_online(cpu))
            continue;
        rc = topology_add_dev(cpu);
        if (rc)
            goto out;
    }
    __register_cpu_notifier(&topology_cpu_notifier);
out:
    cpu_maps_update_done();
    return rc;
}

} // namespace

device_initcall(topology_sysfs_init);
