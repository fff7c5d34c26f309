// /proc/acpi/wakeup: the wake-up devices, their deepest wake state and
// the physical devices bound to each; writing a device's name toggles
// its wake-up.  Reading holds acpi_device_lock, then each object's
// physical_node_lock.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/pm_wakeup.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

#include "internal.h"

namespace {

bool may_wakeup(struct device *dev) { return device_may_wakeup(dev); }

int acpi_system_wakeup_device_seq_show(struct seq_file *seq, void *)
{
    seq_printf(seq, "Device\tS-state\t  Status   Sysfs node\n");
    mutex_lock(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!dev->wakeup.flags.valid)
            continue;
        seq_printf(seq, "%s\t  S%d\t", dev->pnp.bus_id, (int)dev->wakeup.sleep_state);
        mutex_lock(&dev->physical_node_lock);
        if (!dev->physical_node_count) {
            seq_printf(seq, "%c%-8s\n", dev->wakeup.flags.run_wake ? '*' : ' ',
                       may_wakeup(&dev->dev) ? "enabled" : "disabled");
        } else {
            struct acpi_device_physical_node *entry;
            list_for_each_entry(entry, &dev->physical_node_list, node) {
                struct device *ldev = get_device(entry->dev);
                if (!ldev)
                    continue;
                if (&entry->node != dev->physical_node_list.next)
                    seq_printf(seq, "\t\t");
                seq_printf(seq, "%c%-8s  %s:%s\n", dev->wakeup.flags.run_wake ? '*' : ' ',
                           (may_wakeup(&dev->dev) || may_wakeup(ldev)) ? "enabled" : "disabled",
                           ldev->bus ? ldev->bus->name : "no-bus", dev_name(ldev));
                put_device(ldev);
            }
        }
        mutex_unlock(&dev->physical_node_lock);
    }
    mutex_unlock(&acpi_device_lock);
    return 0;
}

ssize_t acpi_system_write_wakeup_device(struct file *, const char __user *buffer, size_t count,
                                        loff_t *)
{
    char strbuf[5] = {};
    char str[5] = "";
    size_t len = count > 4 ? 4 : count;
    if (copy_from_user(strbuf, buffer, len))
        return -EFAULT;
    strbuf[len] = '\0';
    // The first word of what was written.
    size_t i = 0, j = 0;
    while (i < len && (strbuf[i] == ' ' || strbuf[i] == '\t' || strbuf[i] == '\n'))
        i++;
    while (i < len && strbuf[i] != ' ' && strbuf[i] != '\t' && strbuf[i] != '\n' && strbuf[i])
        str[j++] = strbuf[i++];
    str[j] = '\0';

    mutex_lock(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!dev->wakeup.flags.valid)
            continue;
        if (j && !strncmp(dev->pnp.bus_id, str, 4)) {
            // The object's own setting when it has one, else that of
            // each physical device that can wake the system.
            if (device_can_wakeup(&dev->dev)) {
                device_set_wakeup_enable(&dev->dev, !device_may_wakeup(&dev->dev));
            } else {
                mutex_lock(&dev->physical_node_lock);
                struct acpi_device_physical_node *entry;
                list_for_each_entry(entry, &dev->physical_node_list, node) {
                    struct device *ldev = get_device(entry->dev);
                    if (!ldev)
                        continue;
                    if (device_can_wakeup(ldev))
                        device_set_wakeup_enable(ldev, !device_may_wakeup(ldev));
                    put_device(ldev);
                }
                mutex_unlock(&dev->physical_node_lock);
            }
            break;
        }
    }
    mutex_unlock(&acpi_device_lock);
    return (ssize_t)len;
}

int acpi_system_wakeup_device_open_fs(struct inode *, struct file *file)
{
    return single_open(file, acpi_system_wakeup_device_seq_show, nullptr);
}

constexpr struct file_operations make_wakeup_fops()
{
    struct file_operations f = {};
    f.open = acpi_system_wakeup_device_open_fs;
    f.read = seq_read;
    f.write = acpi_system_write_wakeup_device;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}

constinit const struct file_operations acpi_system_wakeup_device_fops = make_wakeup_fops();

} // namespace

extern "C" int __init acpi_sleep_proc_init(void)
{
    proc_create_data("wakeup", 0644, acpi_root_dir, &acpi_system_wakeup_device_fops, nullptr);
    return 0;
}
