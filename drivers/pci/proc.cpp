// /proc/bus/pci: the older user view of PCI.  "devices" lists every
// function on one line; a directory per bus holds a file per function
// that reads and writes its configuration space and, for a process with
// raw-I/O rights, maps its BARs.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "pci_core.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Ioctls on a function's file: 'P' 'C' 'I' and a number.
constexpr unsigned int PCIIOC_BASE = ('P' << 24 | 'C' << 16 | 'I' << 8);
constexpr unsigned int PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00;
constexpr unsigned int PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01;
constexpr unsigned int PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02;
constexpr unsigned int PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 0x03;

struct proc_dir_entry *proc_bus_pci_dir;
int proc_initialized;

struct pci_filp_private {
    enum pci_mmap_state mmap_state;
    int write_combine;
};

struct pci_dev *file_pci_dev(struct file *file) { return static_cast<struct pci_dev *>(PDE_DATA(file_inode(file))); }

loff_t proc_bus_pci_lseek(struct file *file, loff_t off, int whence)
{
    struct pci_dev *dev = file_pci_dev(file);
    return fixed_size_llseek(file, off, whence, dev->cfg_size);
}

// Bounce buffer for one transfer: at most the 4 KiB of extended space.
ssize_t proc_bus_pci_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
    struct pci_dev *dev = file_pci_dev(file);
    loff_t pos = *ppos;
    // Privilege is the reader's: a file handed on does not carry it.
    loff_t size = config_read_limit(dev, capable(CAP_SYS_ADMIN));

    if (pos < 0 || pos >= size)
        return 0;
    if ((loff_t)nbytes >= size)
        nbytes = (size_t)size;
    if (pos + (loff_t)nbytes > size)
        nbytes = (size_t)(size - pos);
    if (!access_ok(buf, nbytes))
        return -EINVAL;

    u8 *data = static_cast<u8 *>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL_CTX));
    if (!data)
        return -ENOMEM;
    pci_config_pm_runtime_get(dev);
    config_copy_out(dev, data, pos, nbytes);
    pci_config_pm_runtime_put(dev);

    unsigned long missed = copy_to_user(buf, data, nbytes);
    kfree(data);
    if (missed)
        return -EFAULT;
    *ppos = pos + (loff_t)nbytes;
    return (ssize_t)nbytes;
}

ssize_t proc_bus_pci_write(struct file *file, const char *buf, size_t nbytes, loff_t *ppos)
{
    struct inode *ino = file_inode(file);
    struct pci_dev *dev = file_pci_dev(file);
    loff_t pos = *ppos;
    loff_t size = dev->cfg_size;

    if (pos < 0 || pos >= size)
        return 0;
    if ((loff_t)nbytes >= size)
        nbytes = (size_t)size;
    if (pos + (loff_t)nbytes > size)
        nbytes = (size_t)(size - pos);
    if (!access_ok(buf, nbytes))
        return -EINVAL;

    u8 *data = static_cast<u8 *>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL_CTX));
    if (!data)
        return -ENOMEM;
    if (copy_from_user(data, buf, nbytes)) {
        kfree(data);
        return -EFAULT;
    }
    pci_config_pm_runtime_get(dev);
    config_copy_in(dev, data, pos, nbytes);
    pci_config_pm_runtime_put(dev);
    kfree(data);

    *ppos = pos + (loff_t)nbytes;
    i_size_write(ino, dev->cfg_size);
    return (ssize_t)nbytes;
}

long proc_bus_pci_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pci_dev *dev = file_pci_dev(file);
    auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);

    switch (cmd) {
    case PCIIOC_CONTROLLER:
        return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_IO:
        fpriv->mmap_state = pci_mmap_io;
        return 0;
    case PCIIOC_MMAP_IS_MEM:
        fpriv->mmap_state = pci_mmap_mem;
        return 0;
    case PCIIOC_WRITE_COMBINE:
        fpriv->write_combine = arg ? 1 : 0;
        return 0;
    }
    return -EINVAL;
}

int proc_bus_pci_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct pci_dev *dev = file_pci_dev(file);
    auto *fpriv = static_cast<struct pci_filp_private *>(file->private_data);

    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;

    int i;
    for (i = 0; i <= PCI_STD_RESOURCE_END; i++)
        if (pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
            break;
    if (i > PCI_STD_RESOURCE_END)
        return -ENODEV;

    int ret = pci_mmap_page_range(dev, vma, fpriv->mmap_state, fpriv->write_combine);
    return ret < 0 ? ret : 0;
}

int proc_bus_pci_open(struct inode *, struct file *file)
{
    auto *fpriv = static_cast<struct pci_filp_private *>(kzalloc(sizeof(struct pci_filp_private), GFP_KERNEL_CTX));
    if (!fpriv)
        return -ENOMEM;
    fpriv->mmap_state = pci_mmap_io;
    fpriv->write_combine = 0;
    file->private_data = fpriv;
    return 0;
}

int proc_bus_pci_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

const struct file_operations proc_bus_pci_operations = {
    .llseek = proc_bus_pci_lseek,
    .read = proc_bus_pci_read,
    .write = proc_bus_pci_write,
    .unlocked_ioctl = proc_bus_pci_ioctl,
    .compat_ioctl = proc_bus_pci_ioctl,
    .mmap = proc_bus_pci_mmap,
    .open = proc_bus_pci_open,
    .release = proc_bus_pci_release,
};

// ---- "devices": one line per function, in the order of pci_get_device.
// The iteration holds a reference on the function being shown.

void *pci_seq_start(struct seq_file *, loff_t *pos)
{
    struct pci_dev *dev = nullptr;
    loff_t n = *pos;
    for_each_pci_dev(dev) {
        if (!n--)
            break;
    }
    return dev;
}

void *pci_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    (*pos)++;
    return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<struct pci_dev *>(v));
}

void pci_seq_stop(struct seq_file *, void *v)
{
    if (v)
        pci_dev_put(static_cast<struct pci_dev *>(v));
}

int show_device(struct seq_file *m, void *v)
{
    const struct pci_dev *dev = static_cast<const struct pci_dev *>(v);
    const struct pci_driver *drv = pci_dev_driver(dev);

    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
    for (int i = 0; i < 7; i++) {
        const struct resource *r = &dev->resource[i];
        seq_printf(m, "\t%16llx", (unsigned long long)(r->start | (r->flags & 0xf)));
    }
    for (int i = 0; i < 7; i++) {
        const struct resource *r = &dev->resource[i];
        seq_printf(m, "\t%16llx", r->start < r->end ? (unsigned long long)(r->end - r->start + 1) : 0ull);
    }
    seq_putc(m, '\t');
    if (drv)
        seq_puts(m, drv->name);
    seq_putc(m, '\n');
    return 0;
}

const struct seq_operations proc_bus_pci_devices_op = {
    .start = pci_seq_start,
    .stop = pci_seq_stop,
    .next = pci_seq_next,
    .show = show_device,
};

int proc_bus_pci_dev_open(struct inode *, struct file *file) { return seq_open(file, &proc_bus_pci_devices_op); }

const struct file_operations proc_bus_pci_dev_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_bus_pci_dev_open,
    .release = seq_release,
};

int pci_proc_init(void)
{
    struct pci_dev *dev = nullptr;
    proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
    proc_create("devices", 0, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
    proc_initialized = 1;
    for_each_pci_dev(dev)
        pci_proc_attach_device(dev);
    return 0;
}
device_initcall(pci_proc_init);

} // namespace

extern "C" {

int pci_proc_attach_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->bus;
    char name[16];

    if (!proc_initialized)
        return -EACCES;

    if (!bus->procdir) {
        if (pci_proc_domain(bus))
            snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
        else
            snprintf(name, sizeof(name), "%02x", bus->number);
        bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }

    snprintf(name, sizeof(name), "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    struct proc_dir_entry *e = proc_create_data(name, S_IFREG | S_IRUGO | S_IWUSR, bus->procdir,
                                                &proc_bus_pci_operations, dev);
    if (!e)
        return -ENOMEM;
    proc_set_size(e, dev->cfg_size);
    dev->procent = e;
    return 0;
}

int pci_proc_detach_device(struct pci_dev *dev)
{
    proc_remove(dev->procent);
    dev->procent = nullptr;
    return 0;
}

int pci_proc_detach_bus(struct pci_bus *bus)
{
    proc_remove(bus->procdir);
    bus->procdir = nullptr;
    return 0;
}

} // extern "C"
