// Single Root I/O Virtualization: a physical function (PF) reads its
// capability when it is added, its VF BARs are sized for every VF at once so
// that assignment leaves room for all of them, and its driver creates and
// destroys the virtual functions (VFs), each a function of its own at a
// routing ID computed from the PF's.
//
// VF creation and removal, and the ATS record the PFs of one device share,
// serialise on the lock of the first PF of the device (`sriov->dev`).
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include "iov.h"
#include "pci_core.h"

namespace {

constexpr int VIRTFN_ID_LEN = 16;

int pci_iov_virtfn_bus(struct pci_dev *dev, int id)
{
    if (!dev->is_physfn)
        return -EINVAL;
    return dev->bus->number + ((dev->devfn + dev->sriov->offset + dev->sriov->stride * id) >> 8);
}

int pci_iov_virtfn_devfn(struct pci_dev *dev, int id)
{
    if (!dev->is_physfn)
        return -EINVAL;
    return (dev->devfn + dev->sriov->offset + dev->sriov->stride * id) & 0xff;
}

struct pci_bus *virtfn_add_bus(struct pci_bus *bus, int busnr)
{
    if (bus->number == busnr)
        return bus;
    struct pci_bus *child = pci_find_bus(pci_domain_nr(bus), busnr);
    if (child)
        return child;
    child = pci_add_new_bus(bus, nullptr, busnr);
    if (!child)
        return nullptr;
    pci_bus_insert_busn_res(child, busnr, busnr);
    return child;
}

void virtfn_remove_bus(struct pci_bus *physbus, struct pci_bus *virtbus)
{
    if (physbus != virtbus && list_empty(&virtbus->devices))
        pci_remove_bus(virtbus);
}

int virtfn_add(struct pci_dev *dev, int id, int reset)
{
    int rc = -ENOMEM;
    struct pci_sriov *iov = dev->sriov;
    struct pci_bus *bus;
    struct pci_dev *virtfn;
    char buf[VIRTFN_ID_LEN];

    mutex_lock(&iov->dev->sriov->lock);
    bus = virtfn_add_bus(dev->bus, pci_iov_virtfn_bus(dev, id));
    if (!bus)
        goto failed;

    virtfn = pci_alloc_dev(bus);
    if (!virtfn)
        goto failed0;

    virtfn->devfn = (unsigned int)pci_iov_virtfn_devfn(dev, id);
    virtfn->vendor = dev->vendor;
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_DID, &virtfn->device);
    pci_setup_device(virtfn);
    virtfn->dev.parent = dev->dev.parent;
    virtfn->physfn = pci_dev_get(dev);
    virtfn->is_virtfn = 1;
    virtfn->multifunction = 0;

    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        struct resource *res = dev->resource + PCI_IOV_RESOURCES + i;
        if (!res->parent)
            continue;
        resource_size_t size = resource_size(res) / iov->total_VFs;
        struct resource *vres = virtfn->resource + i;
        vres->name = pci_name(virtfn);
        vres->flags = res->flags;
        vres->start = res->start + size * (resource_size_t)id;
        vres->end = vres->start + size - 1;
        rc = request_resource(res, vres);
        BUG_ON(rc);
    }

    if (reset)
        __pci_reset_function(virtfn);

    pci_device_add(virtfn, virtfn->bus);
    mutex_unlock(&iov->dev->sriov->lock);

    pci_bus_add_device(virtfn);
    snprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
    rc = sysfs_create_link(&dev->dev.kobj, &virtfn->dev.kobj, buf);
    if (rc)
        goto failed1;
    rc = sysfs_create_link(&virtfn->dev.kobj, &dev->dev.kobj, "physfn");
    if (rc)
        goto failed2;

    kobject_uevent(&virtfn->dev.kobj, KOBJ_CHANGE);
    return 0;

failed2:
    sysfs_remove_link(&dev->dev.kobj, buf);
failed1:
    pci_dev_put(dev);
    mutex_lock(&iov->dev->sriov->lock);
    pci_stop_and_remove_bus_device(virtfn);
failed0:
    virtfn_remove_bus(dev->bus, bus);
failed:
    mutex_unlock(&iov->dev->sriov->lock);
    return rc;
}

void virtfn_remove(struct pci_dev *dev, int id, int reset)
{
    char buf[VIRTFN_ID_LEN];
    struct pci_sriov *iov = dev->sriov;
    struct pci_dev *virtfn = pci_get_domain_bus_and_slot(pci_domain_nr(dev->bus), (unsigned int)pci_iov_virtfn_bus(dev, id),
                                                         (unsigned int)pci_iov_virtfn_devfn(dev, id));
    if (!virtfn)
        return;

    if (reset) {
        device_release_driver(&virtfn->dev);
        __pci_reset_function(virtfn);
    }

    snprintf(buf, sizeof(buf), "virtfn%u", (unsigned int)id);
    sysfs_remove_link(&dev->dev.kobj, buf);
    // The VF's directory may already be gone (a removal from user space):
    // its link went with it.
    if (virtfn->dev.kobj.sd)
        sysfs_remove_link(&virtfn->dev.kobj, "physfn");

    struct pci_bus *vbus = virtfn->bus;
    mutex_lock(&iov->dev->sriov->lock);
    pci_stop_and_remove_bus_device(virtfn);
    virtfn_remove_bus(dev->bus, vbus);
    mutex_unlock(&iov->dev->sriov->lock);

    // The look-up's reference, then the PF reference the VF held.
    pci_dev_put(virtfn);
    pci_dev_put(dev);
}

int sriov_enable(struct pci_dev *dev, int nr_virtfn)
{
    int rc, i, nres;
    u16 initial, offset, stride;
    struct pci_dev *pdev;
    struct pci_sriov *iov = dev->sriov;
    int bars = 0;
    int bus;

    if (!nr_virtfn)
        return 0;
    if (iov->num_VFs)
        return -EINVAL;

    pci_read_config_word(dev, iov->pos + PCI_SRIOV_INITIAL_VF, &initial);
    if (initial > iov->total_VFs || (!(iov->cap & PCI_SRIOV_CAP_VFM) && initial != iov->total_VFs))
        return -EIO;
    if (nr_virtfn < 0 || nr_virtfn > iov->total_VFs || (!(iov->cap & PCI_SRIOV_CAP_VFM) && nr_virtfn > initial))
        return -EINVAL;

    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_OFFSET, &offset);
    pci_read_config_word(dev, iov->pos + PCI_SRIOV_VF_STRIDE, &stride);
    if (!offset || (nr_virtfn > 1 && !stride))
        return -EIO;

    nres = 0;
    for (i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        bars |= (1 << (i + PCI_IOV_RESOURCES));
        if (dev->resource[i + PCI_IOV_RESOURCES].parent)
            nres++;
    }
    if (nres != iov->nres) {
        dev_err(&dev->dev, "not enough MMIO resources for SR-IOV\n");
        return -ENOMEM;
    }

    iov->offset = offset;
    iov->stride = stride;

    bus = pci_iov_virtfn_bus(dev, nr_virtfn - 1);
    if (bus > (int)dev->bus->busn_res.end) {
        dev_err(&dev->dev, "SR-IOV: bus number out of range\n");
        return -ENOMEM;
    }

    if (pci_enable_resources(dev, bars)) {
        dev_err(&dev->dev, "SR-IOV: IOV BARS not allocated\n");
        return -ENOMEM;
    }

    if (iov->link != dev->devfn) {
        pdev = pci_get_slot(dev->bus, iov->link);
        if (!pdev)
            return -ENODEV;
        if (!pdev->is_physfn) {
            pci_dev_put(pdev);
            return -ENOSYS;
        }
        rc = sysfs_create_link(&dev->dev.kobj, &pdev->dev.kobj, "dep_link");
        pci_dev_put(pdev);
        if (rc)
            return rc;
    }

    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, (u16)nr_virtfn);
    iov->ctrl |= PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE;
    pci_cfg_access_lock(dev);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    msleep(100);
    pci_cfg_access_unlock(dev);

    iov->initial_VFs = initial;
    if (nr_virtfn < initial)
        initial = (u16)nr_virtfn;

    for (i = 0; i < initial; i++) {
        rc = virtfn_add(dev, i, 0);
        if (rc)
            goto failed;
    }

    kobject_uevent(&dev->dev.kobj, KOBJ_CHANGE);
    iov->num_VFs = (u16)nr_virtfn;
    return 0;

failed:
    for (int j = 0; j < i; j++)
        virtfn_remove(dev, j, 0);
    iov->ctrl &= (u16)~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    pci_cfg_access_lock(dev);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, 0);
    msleep(1000);
    pci_cfg_access_unlock(dev);
    if (iov->link != dev->devfn)
        sysfs_remove_link(&dev->dev.kobj, "dep_link");
    return rc;
}

void sriov_disable(struct pci_dev *dev)
{
    struct pci_sriov *iov = dev->sriov;
    if (!iov->num_VFs)
        return;
    for (int i = 0; i < iov->num_VFs; i++)
        virtfn_remove(dev, i, 0);
    iov->ctrl &= (u16)~(PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    pci_cfg_access_lock(dev);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    msleep(1000);
    pci_cfg_access_unlock(dev);
    if (iov->link != dev->devfn)
        sysfs_remove_link(&dev->dev.kobj, "dep_link");
    iov->num_VFs = 0;
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, 0);
}

int sriov_init(struct pci_dev *dev, int pos)
{
    int i, bar64;
    int rc;
    int nres;
    u32 pgsz;
    u16 ctrl, total, offset, stride;
    struct pci_sriov *iov;
    struct resource *res;
    struct pci_dev *pdev;

    if (pci_pcie_type(dev) != PCI_EXP_TYPE_RC_END && pci_pcie_type(dev) != PCI_EXP_TYPE_ENDPOINT)
        return -ENODEV;

    pci_read_config_word(dev, pos + PCI_SRIOV_CTRL, &ctrl);
    if (ctrl & PCI_SRIOV_CTRL_VFE) {
        pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
        msleep(1000);
    }

    pci_read_config_word(dev, pos + PCI_SRIOV_TOTAL_VF, &total);
    if (!total)
        return 0;

    ctrl = 0;
    list_for_each_entry(pdev, &dev->bus->devices, bus_list)
        if (pdev->is_physfn)
            goto found;
    pdev = nullptr;
    if (pci_ari_enabled(dev->bus))
        ctrl |= PCI_SRIOV_CTRL_ARI;

found:
    pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, ctrl);
    pci_write_config_word(dev, pos + PCI_SRIOV_NUM_VF, 0);
    pci_read_config_word(dev, pos + PCI_SRIOV_VF_OFFSET, &offset);
    pci_read_config_word(dev, pos + PCI_SRIOV_VF_STRIDE, &stride);
    if (!offset || (total > 1 && !stride))
        return -EIO;

    pci_read_config_dword(dev, pos + PCI_SRIOV_SUP_PGSIZE, &pgsz);
    if (!pgsz)
        return -EIO;
    // The smallest page size the function supports.
    pgsz &= ~(pgsz - 1);
    pci_write_config_dword(dev, pos + PCI_SRIOV_SYS_PGSIZE, pgsz);

    nres = 0;
    for (i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        res = dev->resource + PCI_IOV_RESOURCES + i;
        bar64 = __pci_read_base(dev, 0, res, (unsigned int)(pos + PCI_SRIOV_BAR + i * 4));
        if (!res->flags)
            continue;
        if (resource_size(res) & (PAGE_SIZE - 1)) {
            rc = -EIO;
            goto failed;
        }
        res->end = res->start + resource_size(res) * total - 1;
        nres++;
        i += bar64;
    }

    iov = static_cast<struct pci_sriov *>(kzalloc(sizeof(*iov), GFP_KERNEL_CTX));
    if (!iov) {
        rc = -ENOMEM;
        goto failed;
    }

    iov->pos = pos;
    iov->nres = nres;
    iov->ctrl = ctrl;
    iov->total_VFs = total;
    iov->offset = offset;
    iov->stride = stride;
    iov->pgsz = pgsz;
    iov->self = dev;
    pci_read_config_dword(dev, pos + PCI_SRIOV_CAP, &iov->cap);
    pci_read_config_byte(dev, pos + PCI_SRIOV_FUNC_LINK, &iov->link);
    // An integrated endpoint names its dependency by function only.
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END)
        iov->link = (u8)PCI_DEVFN(PCI_SLOT(dev->devfn), iov->link);

    if (pdev)
        iov->dev = pci_dev_get(pdev);
    else
        iov->dev = dev;
    mutex_init(&iov->lock);

    dev->sriov = iov;
    dev->is_physfn = 1;
    return 0;

failed:
    for (i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        res = dev->resource + PCI_IOV_RESOURCES + i;
        res->flags = 0;
    }
    return rc;
}

void sriov_release(struct pci_dev *dev)
{
    // Every VF holds a reference on its PF, so at the PF's release none is
    // left; a count that says otherwise is stale (VFs removed one by one
    // from user space), not worth stopping the machine for.
    WARN_ON(dev->sriov->num_VFs);
    if (dev != dev->sriov->dev)
        pci_dev_put(dev->sriov->dev);
    kfree(dev->sriov);
    dev->sriov = nullptr;
}

void sriov_restore_state(struct pci_dev *dev)
{
    u16 ctrl;
    struct pci_sriov *iov = dev->sriov;

    pci_read_config_word(dev, iov->pos + PCI_SRIOV_CTRL, &ctrl);
    if (ctrl & PCI_SRIOV_CTRL_VFE)
        return;

    for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++)
        pci_update_resource(dev, i);

    pci_write_config_dword(dev, iov->pos + PCI_SRIOV_SYS_PGSIZE, iov->pgsz);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_NUM_VF, iov->num_VFs);
    pci_write_config_word(dev, iov->pos + PCI_SRIOV_CTRL, iov->ctrl);
    if (iov->ctrl & PCI_SRIOV_CTRL_VFE)
        msleep(100);
}

} // namespace

extern "C" {

int pci_iov_init(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return -ENODEV;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_SRIOV);
    if (pos)
        return sriov_init(dev, pos);
    return -ENODEV;
}

void pci_iov_release(struct pci_dev *dev)
{
    if (dev->is_physfn)
        sriov_release(dev);
}

int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
    if (resno < PCI_IOV_RESOURCES || resno > PCI_IOV_RESOURCE_END)
        return 0;
    BUG_ON(!dev->is_physfn);
    *type = pci_bar_unknown;
    return dev->sriov->pos + PCI_SRIOV_BAR + 4 * (resno - PCI_IOV_RESOURCES);
}

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno)
{
    struct resource tmp;
    enum pci_bar_type type;
    int reg = pci_iov_resource_bar(dev, resno, &type);
    if (!reg)
        return 0;
    memset(&tmp, 0, sizeof(tmp));
    __pci_read_base(dev, (int)type, &tmp, (unsigned int)reg);
    return resource_alignment(&tmp);
}

void pci_restore_iov_state(struct pci_dev *dev)
{
    if (dev->is_physfn)
        sriov_restore_state(dev);
}

int pci_iov_bus_range(struct pci_bus *bus)
{
    int max = 0;
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (!dev->is_physfn)
            continue;
        int busnr = pci_iov_virtfn_bus(dev, dev->sriov->total_VFs - 1);
        if (busnr > max)
            max = busnr;
    }
    return max ? max - bus->number : 0;
}

int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
    if (!dev->is_physfn)
        return -ENOSYS;
    return sriov_enable(dev, nr_virtfn);
}

void pci_disable_sriov(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return;
    sriov_disable(dev);
}

int pci_num_vf(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return 0;
    return dev->sriov->num_VFs;
}

int pci_vfs_assigned(struct pci_dev *dev)
{
    struct pci_dev *vfdev;
    unsigned int vfs_assigned = 0;
    unsigned short dev_id;

    if (!dev->is_physfn)
        return 0;
    pci_read_config_word(dev, dev->sriov->pos + PCI_SRIOV_VF_DID, &dev_id);
    // pci_get_device drops the reference of the function it was given.
    vfdev = pci_get_device(dev->vendor, dev_id, nullptr);
    while (vfdev) {
        if (vfdev->is_virtfn && pci_physfn(vfdev) == dev && (vfdev->dev_flags & PCI_DEV_FLAGS_ASSIGNED))
            vfs_assigned++;
        vfdev = pci_get_device(dev->vendor, dev_id, vfdev);
    }
    return (int)vfs_assigned;
}

int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
    if (!dev->is_physfn)
        return -ENOSYS;
    if (numvfs > dev->sriov->total_VFs)
        return -EINVAL;
    if (dev->sriov->ctrl & PCI_SRIOV_CTRL_VFE)
        return -EBUSY;
    dev->sriov->driver_max_VFs = numvfs;
    return 0;
}

int pci_sriov_get_totalvfs(struct pci_dev *dev)
{
    if (!dev->is_physfn)
        return 0;
    if (dev->sriov->driver_max_VFs)
        return dev->sriov->driver_max_VFs;
    return dev->sriov->total_VFs;
}

} // extern "C"
