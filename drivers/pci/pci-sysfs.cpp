// The sysfs face of PCI: each function's text attributes (identity,
// resources, state and the controls that enable, remove, rescan or reset
// it), its binary files (configuration space, BAR mappings, expansion
// ROM, VPD), and the rescan controls of the bus type and of each bus.
//
// The text attributes are attribute groups on the PCI bus type and the
// pci_bus class, so the device model makes them with the device.  The
// binary files depend on what the function has and are made here when
// the function is added, once the late start-up step has run.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/vgaarb.h>
#include <tovix/x86/io.h>

#include <tovix/pci-acpi.h>

#include "pci_core.h"

// SR-IOV belongs to a service built later.
#pragma weak pci_sriov_get_totalvfs
#pragma weak pci_num_vf

extern "C" {
int pci_sriov_get_totalvfs(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
}

// The readable length of configuration space for a reader with or
// without the administration capability.
loff_t config_read_limit(struct pci_dev *dev, bool privileged)
{
    if (privileged)
        return dev->cfg_size;
    return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

// Reads [off, off + count) into buf with the widest naturally aligned
// accesses: a byte to reach word alignment, a word to reach dword
// alignment, dwords, then a word and a byte for the tail.
void config_copy_out(struct pci_dev *dev, u8 *data, loff_t off, size_t count)
{
    unsigned int pos = (unsigned int)off;
    size_t size = count;
    if ((pos & 1) && size) {
        u8 val;
        pci_user_read_config_byte(dev, (int)pos, &val);
        data[pos++ - off] = val;
        size--;
    }
    if ((pos & 3) && size > 2) {
        u16 val;
        pci_user_read_config_word(dev, (int)pos, &val);
        data[pos - off] = (u8)val;
        data[pos + 1 - off] = (u8)(val >> 8);
        pos += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val;
        pci_user_read_config_dword(dev, (int)pos, &val);
        for (int i = 0; i < 4; i++)
            data[pos + i - off] = (u8)(val >> (8 * i));
        pos += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val;
        pci_user_read_config_word(dev, (int)pos, &val);
        data[pos - off] = (u8)val;
        data[pos + 1 - off] = (u8)(val >> 8);
        pos += 2;
        size -= 2;
    }
    if (size > 0) {
        u8 val;
        pci_user_read_config_byte(dev, (int)pos, &val);
        data[pos - off] = val;
    }
}

void config_copy_in(struct pci_dev *dev, const u8 *data, loff_t off, size_t count)
{
    unsigned int pos = (unsigned int)off;
    size_t size = count;
    if ((pos & 1) && size) {
        pci_user_write_config_byte(dev, (int)pos, data[pos - off]);
        pos++;
        size--;
    }
    if ((pos & 3) && size > 2) {
        u16 val = (u16)(data[pos - off] | data[pos + 1 - off] << 8);
        pci_user_write_config_word(dev, (int)pos, val);
        pos += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val = 0;
        for (int i = 0; i < 4; i++)
            val |= (u32)data[pos + i - off] << (8 * i);
        pci_user_write_config_dword(dev, (int)pos, val);
        pos += 4;
        size -= 4;
    }
    if (size >= 2) {
        u16 val = (u16)(data[pos - off] | data[pos + 1 - off] << 8);
        pci_user_write_config_word(dev, (int)pos, val);
        pos += 2;
        size -= 2;
    }
    if (size)
        pci_user_write_config_byte(dev, (int)pos, data[pos - off]);
}

namespace {

int sysfs_initialized;

struct pci_dev *kobj_to_pci_dev(struct kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// Whether the file's opener held `cap`: a descriptor passed to another
// process keeps the rights of whoever opened it.
bool opener_capable(struct file *filp, int cap)
{
    return filp && filp->f_cred && security_capable(filp->f_cred, filp->f_cred->user_ns, cap) == 0;
}

unsigned int mask_bits(u64 mask) { return mask ? (unsigned int)fls64(mask) : 0; }


// ---- text attributes of a function

ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    int max = pci_dev->subordinate ? DEVICE_COUNT_RESOURCE : PCI_BRIDGE_RESOURCES;
    char *str = buf;
    for (int i = 0; i < max; i++) {
        struct resource *res = &pci_dev->resource[i];
        str += sprintf(str, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)res->start,
                       (unsigned long long)res->end, (unsigned long long)res->flags);
    }
    return str - buf;
}

ssize_t vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->vendor);
}
ssize_t device_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->device);
}
ssize_t subsystem_vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_vendor);
}
ssize_t subsystem_device_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_device);
}
ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
ssize_t irq_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->irq);
}

// No NUMA locality here: every possible CPU is local.
ssize_t cpus_show(char *buf, bool list)
{
    int n = list ? cpulist_scnprintf(buf, (int)PAGE_SIZE - 2, cpu_possible_mask)
                 : cpumask_scnprintf(buf, (int)PAGE_SIZE - 2, cpu_possible_mask);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
ssize_t local_cpus_show(struct device *, struct device_attribute *, char *buf) { return cpus_show(buf, false); }
ssize_t local_cpulist_show(struct device *, struct device_attribute *, char *buf) { return cpus_show(buf, true); }

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    return sprintf(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pci_dev->vendor, pci_dev->device,
                   pci_dev->subsystem_vendor, pci_dev->subsystem_device, (u8)(pci_dev->class_ >> 16),
                   (u8)(pci_dev->class_ >> 8), (u8)pci_dev->class_);
}

ssize_t dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", mask_bits(to_pci_dev(dev)->dma_mask));
}
ssize_t consistent_dma_mask_bits_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", mask_bits(dev->coherent_dma_mask));
}

ssize_t enabled_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", (unsigned int)atomic_read(&to_pci_dev(dev)->enable_cnt));
}

ssize_t enabled_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned long val;
    ssize_t result = kstrtoul(buf, 0, &val);
    if (result < 0)
        return result;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!val) {
        if (pci_is_enabled(pdev))
            pci_disable_device(pdev);
        else
            result = -EIO;
    } else {
        result = pci_enable_device(pdev);
    }
    return result < 0 ? result : (ssize_t)count;
}

ssize_t broken_parity_status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->broken_parity_status);
}

ssize_t broken_parity_status_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    to_pci_dev(dev)->broken_parity_status = !!val;
    return count;
}

ssize_t msi_bus_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    if (!pdev->subordinate)
        return 0;
    return sprintf(buf, "%u\n", !(pdev->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI));
}

ssize_t msi_bus_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct pci_bus *sub = pdev->subordinate;
    if (!sub)
        return count;
    bool allowed = !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI);
    if (allowed == !!val)
        return count;
    sub->bus_flags ^= PCI_BUS_FLAGS_NO_MSI;
    dev_warn(&pdev->dev, "forced subordinate bus to%s support MSI, bad things could happen\n", val ? "" : " not");
    return count;
}

ssize_t d3cold_allowed_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_pci_dev(dev)->d3cold_allowed);
}

// Run-time power management has nothing to re-evaluate yet: the new
// policy applies at the next transition.
ssize_t d3cold_allowed_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    to_pci_dev(dev)->d3cold_allowed = !!val;
    return count;
}

ssize_t boot_vga_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    struct pci_dev *vga = vga_default_device();
    if (vga)
        return sprintf(buf, "%u\n", pdev == vga);
    return sprintf(buf, "%u\n", !!(pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}

ssize_t remove_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    // The file goes first, so a second writer finds nothing to write to.
    if (val && device_remove_file_self(dev, attr))
        pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
    return count;
}

ssize_t dev_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        pci_rescan_bus(to_pci_dev(dev)->bus);
        pci_unlock_rescan_remove();
    }
    return count;
}

ssize_t reset_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val != 1)
        return -EINVAL;
    int result = pci_reset_function(to_pci_dev(dev));
    return result < 0 ? result : (ssize_t)count;
}

ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", pci_sriov_get_totalvfs(to_pci_dev(dev)));
}

ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", pci_num_vf(to_pci_dev(dev)));
}

ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    u16 num_vfs;
    int ret = kstrtou16(buf, 0, &num_vfs);
    if (ret < 0)
        return ret;
    if (num_vfs > pci_sriov_get_totalvfs(pdev))
        return -ERANGE;
    int current_vfs = pci_num_vf(pdev);
    if (num_vfs == current_vfs)
        return count;
    if (!pdev->driver || !pdev->driver->sriov_configure) {
        dev_info(&pdev->dev, "Driver doesn't support SRIOV configuration via sysfs\n");
        return -ENOSYS;
    }
    if (num_vfs == 0) {
        ret = pdev->driver->sriov_configure(pdev, 0);
        return ret < 0 ? ret : (ssize_t)count;
    }
    if (current_vfs) {
        dev_warn(&pdev->dev, "%d VFs already enabled. Disable before enabling %d VFs\n", current_vfs, num_vfs);
        return -EBUSY;
    }
    ret = pdev->driver->sriov_configure(pdev, num_vfs);
    if (ret < 0)
        return ret;
    if (ret != num_vfs)
        dev_warn(&pdev->dev, "%d VFs requested; only %d enabled\n", num_vfs, ret);
    return count;
}

#define PCI_ATTR(_name, _mode, _show, _store)                                                                \
    struct device_attribute dev_attr_##_name = {                                                             \
        .attr = {.name = #_name, .mode = _mode}, .show = _show, .store = _store}

PCI_ATTR(resource, 0444, resource_show, nullptr);
PCI_ATTR(vendor, 0444, vendor_show, nullptr);
PCI_ATTR(device, 0444, device_show, nullptr);
PCI_ATTR(subsystem_vendor, 0444, subsystem_vendor_show, nullptr);
PCI_ATTR(subsystem_device, 0444, subsystem_device_show, nullptr);
PCI_ATTR(class, 0444, class_show, nullptr);
PCI_ATTR(irq, 0444, irq_show, nullptr);
PCI_ATTR(local_cpus, 0444, local_cpus_show, nullptr);
PCI_ATTR(local_cpulist, 0444, local_cpulist_show, nullptr);
PCI_ATTR(modalias, 0444, modalias_show, nullptr);
PCI_ATTR(dma_mask_bits, 0444, dma_mask_bits_show, nullptr);
PCI_ATTR(consistent_dma_mask_bits, 0444, consistent_dma_mask_bits_show, nullptr);
PCI_ATTR(enabled, 0644, enabled_show, enabled_store);
PCI_ATTR(broken_parity_status, 0644, broken_parity_status_show, broken_parity_status_store);
PCI_ATTR(msi_bus, 0644, msi_bus_show, msi_bus_store);
PCI_ATTR(d3cold_allowed, 0644, d3cold_allowed_show, d3cold_allowed_store);
PCI_ATTR(boot_vga, 0444, boot_vga_show, nullptr);
PCI_ATTR(remove, 0220, nullptr, remove_store);
struct device_attribute dev_attr_dev_rescan = {.attr = {.name = "rescan", .mode = 0220}, .show = nullptr,
                                               .store = dev_rescan_store};
PCI_ATTR(reset, 0200, nullptr, reset_store);
PCI_ATTR(sriov_totalvfs, 0444, sriov_totalvfs_show, nullptr);
PCI_ATTR(sriov_numvfs, 0664, sriov_numvfs_show, sriov_numvfs_store);

struct attribute *pci_dev_attrs[] = {
    &dev_attr_resource.attr,
    &dev_attr_vendor.attr,
    &dev_attr_device.attr,
    &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr,
    &dev_attr_class.attr,
    &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,
    &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr,
    &dev_attr_enabled.attr,
    &dev_attr_broken_parity_status.attr,
    &dev_attr_msi_bus.attr,
    &dev_attr_d3cold_allowed.attr,
    nullptr,
};

struct attribute *pci_dev_hp_attrs[] = {
    &dev_attr_remove.attr,
    &dev_attr_dev_rescan.attr,
    nullptr,
};

umode_t pci_dev_hp_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    return kobj_to_pci_dev(kobj)->is_virtfn ? 0 : a->mode;
}

struct attribute *pci_dev_vga_attrs[] = {
    &dev_attr_boot_vga.attr,
    nullptr,
};

umode_t pci_dev_vga_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    return (kobj_to_pci_dev(kobj)->class_ >> 8) == PCI_CLASS_DISPLAY_VGA ? a->mode : 0;
}

struct attribute *sriov_dev_attrs[] = {
    &dev_attr_sriov_totalvfs.attr,
    &dev_attr_sriov_numvfs.attr,
    nullptr,
};

umode_t sriov_attrs_are_visible(struct kobject *kobj, struct attribute *a, int)
{
    if (!pci_sriov_get_totalvfs || !pci_num_vf)
        return 0;
    return kobj_to_pci_dev(kobj)->is_physfn ? a->mode : 0;
}


// ---- the bus type's and each bus's rescan files

ssize_t bus_rescan_store(struct bus_type *, const char *buf, size_t count)
{
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        struct pci_bus *b = nullptr;
        while ((b = pci_find_next_bus(b)) != nullptr)
            pci_rescan_bus(b);
        pci_unlock_rescan_remove();
    }
    return count;
}

struct bus_attribute bus_attr_rescan = {
    .attr = {.name = "rescan", .mode = 0220},
    .show = nullptr,
    .store = bus_rescan_store,
};

struct attribute *pci_bus_rescan_attrs[] = {
    &bus_attr_rescan.attr,
    nullptr,
};

ssize_t pcibus_rescan_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_bus *bus = to_pci_bus(dev);
    unsigned long val;
    if (kstrtoul(buf, 0, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        if (!pci_is_root_bus(bus) && list_empty(&bus->devices)) {
            pci_rescan_bus_bridge_resize(bus->self);
        } else {
            pci_rescan_bus(bus);
        }
        pci_unlock_rescan_remove();
    }
    return count;
}

ssize_t cpuaffinity_show(struct device *, struct device_attribute *, char *buf) { return cpus_show(buf, false); }
ssize_t cpulistaffinity_show(struct device *, struct device_attribute *, char *buf) { return cpus_show(buf, true); }

struct device_attribute dev_attr_bus_rescan = {
    .attr = {.name = "rescan", .mode = 0220}, .show = nullptr, .store = pcibus_rescan_store};
PCI_ATTR(cpuaffinity, 0444, cpuaffinity_show, nullptr);
PCI_ATTR(cpulistaffinity, 0444, cpulistaffinity_show, nullptr);

struct attribute *pcibus_attrs[] = {
    &dev_attr_bus_rescan.attr,
    &dev_attr_cpuaffinity.attr,
    &dev_attr_cpulistaffinity.attr,
    nullptr,
};

// ---- binary files of a function

ssize_t pci_read_config(struct file *filp, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                        size_t count)
{
    struct pci_dev *dev = kobj_to_pci_dev(kobj);
    loff_t size = config_read_limit(dev, opener_capable(filp, CAP_SYS_ADMIN));
    if (off < 0 || off >= size)
        return 0;
    if ((loff_t)count > size - off)
        count = (size_t)(size - off);
    pci_config_pm_runtime_get(dev);
    config_copy_out(dev, reinterpret_cast<u8 *>(buf), off, count);
    pci_config_pm_runtime_put(dev);
    return (ssize_t)count;
}

ssize_t pci_write_config(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                         size_t count)
{
    struct pci_dev *dev = kobj_to_pci_dev(kobj);
    loff_t size = dev->cfg_size;
    if (off < 0 || off >= size)
        return 0;
    if ((loff_t)count > size - off)
        count = (size_t)(size - off);
    pci_config_pm_runtime_get(dev);
    config_copy_in(dev, reinterpret_cast<const u8 *>(buf), off, count);
    pci_config_pm_runtime_put(dev);
    return (ssize_t)count;
}

struct bin_attribute pci_config_attr = {
    .attr = {.name = "config", .mode = 0644},
    .size = 256,
    .priv = nullptr,
    .read = pci_read_config,
    .write = pci_write_config,
    .mmap = nullptr,
};

struct bin_attribute pcie_config_attr = {
    .attr = {.name = "config", .mode = 0644},
    .size = 4096,
    .priv = nullptr,
    .read = pci_read_config,
    .write = pci_write_config,
    .mmap = nullptr,
};

ssize_t read_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t off,
                      size_t count)
{
    struct pci_dev *dev = kobj_to_pci_dev(kobj);
    loff_t size = (loff_t)bin_attr->size;
    if (off < 0 || off > size)
        return 0;
    if ((loff_t)count > size - off)
        count = (size_t)(size - off);
    return pci_read_vpd(dev, off, count, buf);
}

ssize_t write_vpd_attr(struct file *, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t off,
                       size_t count)
{
    struct pci_dev *dev = kobj_to_pci_dev(kobj);
    loff_t size = (loff_t)bin_attr->size;
    if (off < 0 || off > size)
        return 0;
    if ((loff_t)count > size - off)
        count = (size_t)(size - off);
    return pci_write_vpd(dev, off, count, buf);
}

// Which of BARs 0-5 a resource file stands for, or -1.
int resource_index(struct pci_dev *pdev, struct bin_attribute *attr)
{
    for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
        if (pdev->res_attr[i] == attr || pdev->res_attr_wc[i] == attr)
            return i;
    return -1;
}

int pci_mmap_resource(struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma,
                      int write_combine)
{
    struct pci_dev *pdev = kobj_to_pci_dev(kobj);
    int i = resource_index(pdev, attr);
    if (i < 0)
        return -ENODEV;
    struct resource *res = &pdev->resource[i];
    if (!pci_mmap_fits(pdev, i, vma, PCI_MMAP_SYSFS)) {
        WARN_ONCE(1,
                  "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start 0x%16Lx, size "
                  "0x%16Lx)\n",
                  current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), i,
                  (unsigned long long)pci_resource_start(pdev, i),
                  (unsigned long long)pci_resource_len(pdev, i));
        return -EINVAL;
    }
    vma->vm_pgoff += (unsigned long)(res->start >> PAGE_SHIFT);
    int mmap_type = res->flags & IORESOURCE_MEM ? pci_mmap_mem : pci_mmap_io;
    if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive((u64)res->start))
        return -EINVAL;
    return pci_mmap_page_range(pdev, vma, mmap_type, write_combine);
}

int pci_mmap_resource_uc(struct file *, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
    return pci_mmap_resource(kobj, attr, vma, 0);
}

int pci_mmap_resource_wc(struct file *, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma)
{
    return pci_mmap_resource(kobj, attr, vma, 1);
}

ssize_t pci_resource_io(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off, size_t count,
                        bool write)
{
    struct pci_dev *pdev = kobj_to_pci_dev(kobj);
    int i = resource_index(pdev, attr);
    if (i < 0)
        return -ENODEV;
    if (off < 0)
        return -EINVAL;
    resource_size_t port = pci_resource_start(pdev, i) + (resource_size_t)off;
    if (port > pci_resource_end(pdev, i))
        return 0;
    if (port + count - 1 > pci_resource_end(pdev, i))
        return -EINVAL;
    switch (count) {
    case 1:
        if (write)
            outb(*(u8 *)buf, (u16)port);
        else
            *(u8 *)buf = inb((u16)port);
        return 1;
    case 2:
        if (write)
            outw(*(u16 *)buf, (u16)port);
        else
            *(u16 *)buf = inw((u16)port);
        return 2;
    case 4:
        if (write)
            outl(*(u32 *)buf, (u16)port);
        else
            *(u32 *)buf = inl((u16)port);
        return 4;
    }
    return -EINVAL;
}

ssize_t pci_read_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                             size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, false);
}

ssize_t pci_write_resource_io(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                              size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, true);
}

void pci_remove_resource_files(struct pci_dev *pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        struct bin_attribute *res_attr = pdev->res_attr[i];
        if (res_attr) {
            sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
            kfree(res_attr);
            pdev->res_attr[i] = nullptr;
        }
        res_attr = pdev->res_attr_wc[i];
        if (res_attr) {
            sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
            kfree(res_attr);
            pdev->res_attr_wc[i] = nullptr;
        }
    }
}

// One attribute with its name in the same allocation.
int pci_create_attr(struct pci_dev *pdev, int num, bool write_combine)
{
    constexpr size_t name_len = 16; // "resource%d_wc" and its NUL
    auto *res_attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute) + name_len, GFP_KERNEL_CTX));
    if (!res_attr)
        return -ENOMEM;
    char *res_attr_name = reinterpret_cast<char *>(res_attr + 1);
    if (write_combine) {
        pdev->res_attr_wc[num] = res_attr;
        snprintf(res_attr_name, name_len, "resource%d_wc", num);
        res_attr->mmap = pci_mmap_resource_wc;
    } else {
        pdev->res_attr[num] = res_attr;
        snprintf(res_attr_name, name_len, "resource%d", num);
        res_attr->mmap = pci_mmap_resource_uc;
    }
    if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
        res_attr->read = pci_read_resource_io;
        res_attr->write = pci_write_resource_io;
    }
    res_attr->attr.name = res_attr_name;
    res_attr->attr.mode = 0600;
    res_attr->size = (size_t)pci_resource_len(pdev, num);
    res_attr->priv = &pdev->resource[num];
    int retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
    if (retval) {
        if (write_combine)
            pdev->res_attr_wc[num] = nullptr;
        else
            pdev->res_attr[num] = nullptr;
        kfree(res_attr);
    }
    return retval;
}

int pci_create_resource_files(struct pci_dev *pdev)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (!pci_resource_len(pdev, i))
            continue;
        int retval = pci_create_attr(pdev, i, false);
        if (!retval && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
            retval = pci_create_attr(pdev, i, true);
        if (retval) {
            pci_remove_resource_files(pdev);
            return retval;
        }
    }
    return 0;
}

ssize_t pci_write_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                      size_t count)
{
    struct pci_dev *pdev = kobj_to_pci_dev(kobj);
    if (off == 0 && count == 2 && buf[0] == '0')
        pdev->rom_attr_enabled = 0;
    else
        pdev->rom_attr_enabled = 1;
    return (ssize_t)count;
}

ssize_t pci_read_rom(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t off,
                     size_t count)
{
    struct pci_dev *pdev = kobj_to_pci_dev(kobj);
    size_t size;
    if (!pdev->rom_attr_enabled)
        return -EINVAL;
    void __iomem *rom = pci_map_rom(pdev, &size);
    if (!rom || !size) {
        if (rom)
            pci_unmap_rom(pdev, rom);
        return -EIO;
    }
    if (off < 0 || (u64)off >= size) {
        count = 0;
    } else {
        if ((u64)off + count > size)
            count = size - (size_t)off;
        memcpy_fromio(buf, static_cast<const volatile u8 __iomem *>(rom) + off, count);
    }
    pci_unmap_rom(pdev, rom);
    return (ssize_t)count;
}

// The size the "rom" file has: the ROM BAR's length, or the legacy
// window of a shadowed video ROM without one.
size_t rom_file_size(struct pci_dev *pdev)
{
    size_t rom_size = (size_t)pci_resource_len(pdev, PCI_ROM_RESOURCE);
    if (!rom_size && (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW))
        rom_size = 0x20000;
    return rom_size;
}

int pci_create_capabilities_sysfs(struct pci_dev *dev)
{
    if (dev->vpd) {
        auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute), GFP_KERNEL_CTX));
        if (!attr)
            return -ENOMEM;
        attr->size = dev->vpd->len;
        attr->attr.name = "vpd";
        attr->attr.mode = 0600;
        attr->read = read_vpd_attr;
        attr->write = write_vpd_attr;
        int retval = sysfs_create_bin_file(&dev->dev.kobj, attr);
        if (retval) {
            kfree(attr);
            return retval;
        }
        dev->vpd->attr = attr;
    }
    // Resetting is offered only when some method can do it.
    if (!pci_probe_reset_function(dev)) {
        int retval = device_create_file(&dev->dev, &dev_attr_reset);
        if (retval) {
            if (dev->vpd && dev->vpd->attr) {
                sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
                kfree(dev->vpd->attr);
                dev->vpd->attr = nullptr;
            }
            return retval;
        }
        dev->reset_fn = 1;
    }
    return 0;
}

void pci_remove_capabilities_sysfs(struct pci_dev *dev)
{
    if (dev->vpd && dev->vpd->attr) {
        sysfs_remove_bin_file(&dev->dev.kobj, dev->vpd->attr);
        kfree(dev->vpd->attr);
        dev->vpd->attr = nullptr;
    }
    if (dev->reset_fn) {
        device_remove_file(&dev->dev, &dev_attr_reset);
        dev->reset_fn = 0;
    }
}

int pci_sysfs_init(void)
{
    struct pci_dev *pdev = nullptr;
    sysfs_initialized = 1;
    for_each_pci_dev(pdev) {
        int retval = pci_create_sysfs_dev_files(pdev);
        if (retval) {
            pci_dev_put(pdev);
            return retval;
        }
    }
    return 0;
}
late_initcall(pci_sysfs_init);

} // namespace

// The groups the PCI bus type and the pci_bus class attach.
const struct attribute_group pci_dev_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = pci_dev_attrs, .bin_attrs = nullptr};
const struct attribute_group pci_dev_hp_attr_group = {
    .name = nullptr, .is_visible = pci_dev_hp_attrs_are_visible, .attrs = pci_dev_hp_attrs, .bin_attrs = nullptr};
const struct attribute_group pci_dev_vga_attr_group = {
    .name = nullptr, .is_visible = pci_dev_vga_attrs_are_visible, .attrs = pci_dev_vga_attrs, .bin_attrs = nullptr};
const struct attribute_group sriov_dev_attr_group = {
    .name = nullptr, .is_visible = sriov_attrs_are_visible, .attrs = sriov_dev_attrs, .bin_attrs = nullptr};

const struct attribute_group pci_bus_rescan_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = pci_bus_rescan_attrs, .bin_attrs = nullptr};

const struct attribute_group pcibus_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = pcibus_attrs, .bin_attrs = nullptr};

const struct attribute_group *pcibus_groups[] = {
    &pcibus_group,
    nullptr,
};

extern "C" {

int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api)
{
    if (!pci_resource_len(pdev, resno))
        return 0;
    unsigned long nr = vma_pages(vma);
    unsigned long start = vma->vm_pgoff;
    unsigned long size = (unsigned long)(((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1);
    unsigned long pci_start = 0;
    if (mmap_api == PCI_MMAP_PROCFS) {
        struct pci_bus_region region;
        pcibios_resource_to_bus(pdev->bus, &region, &pdev->resource[resno]);
        pci_start = (unsigned long)(region.start >> PAGE_SHIFT);
    }
    if (start < pci_start)
        return 0;
    // Counted without overflow: the request's end against the BAR's.
    unsigned long first = start - pci_start;
    return first < size && nr <= size - first;
}

int pci_create_sysfs_dev_files(struct pci_dev *pdev)
{
    if (!sysfs_initialized)
        return -EACCES;

    int retval;
    if (pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE)
        retval = sysfs_create_bin_file(&pdev->dev.kobj, &pci_config_attr);
    else
        retval = sysfs_create_bin_file(&pdev->dev.kobj, &pcie_config_attr);
    if (retval)
        return retval;

    retval = pci_create_resource_files(pdev);
    if (retval)
        goto err_config_file;

    if (size_t rom_size = rom_file_size(pdev)) {
        auto *attr = static_cast<struct bin_attribute *>(kzalloc(sizeof(struct bin_attribute), GFP_KERNEL_CTX));
        if (!attr) {
            retval = -ENOMEM;
            goto err_resource_files;
        }
        attr->size = rom_size;
        attr->attr.name = "rom";
        attr->attr.mode = 0600;
        attr->read = pci_read_rom;
        attr->write = pci_write_rom;
        retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
        if (retval) {
            kfree(attr);
            goto err_resource_files;
        }
        pdev->rom_attr = attr;
    }

    retval = pci_create_capabilities_sysfs(pdev);
    if (retval)
        goto err_rom_file;

    pci_create_firmware_label_files(pdev);
    return 0;

err_rom_file:
    if (pdev->rom_attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
        kfree(pdev->rom_attr);
        pdev->rom_attr = nullptr;
    }
err_resource_files:
    pci_remove_resource_files(pdev);
err_config_file:
    if (pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE)
        sysfs_remove_bin_file(&pdev->dev.kobj, &pci_config_attr);
    else
        sysfs_remove_bin_file(&pdev->dev.kobj, &pcie_config_attr);
    return retval;
}

void pci_remove_sysfs_dev_files(struct pci_dev *pdev)
{
    if (!sysfs_initialized)
        return;

    pci_remove_capabilities_sysfs(pdev);
    if (pdev->cfg_size < PCI_CFG_SPACE_EXP_SIZE)
        sysfs_remove_bin_file(&pdev->dev.kobj, &pci_config_attr);
    else
        sysfs_remove_bin_file(&pdev->dev.kobj, &pcie_config_attr);
    pci_remove_resource_files(pdev);
    if (rom_file_size(pdev) && pdev->rom_attr) {
        sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
        kfree(pdev->rom_attr);
        pdev->rom_attr = nullptr;
    }
    pci_remove_firmware_label_files(pdev);
}

} // extern "C"
