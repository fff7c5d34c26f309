// Address Translation Services, the Page Request Interface and Process
// Address Space IDs: the capabilities an I/O MMU driver switches on in the
// functions it translates for.  The PFs and VFs of one device share one ATS
// record (its smallest translation unit is one setting for all of them),
// kept by the first PF under its SR-IOV lock.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include "iov.h"

namespace {

int ats_alloc_one(struct pci_dev *dev, int ps)
{
    u16 cap;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
    if (!pos)
        return -ENODEV;
    auto *ats = static_cast<struct pci_ats *>(kzalloc(sizeof(struct pci_ats), GFP_KERNEL_CTX));
    if (!ats)
        return -ENOMEM;
    ats->pos = pos;
    ats->stu = ps;
    pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
    ats->qdep = PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
    dev->ats = ats;
    return 0;
}

void ats_free_one(struct pci_dev *dev)
{
    kfree(dev->ats);
    dev->ats = nullptr;
}

// The PF that keeps the shared record of a PF or VF.
struct pci_dev *ats_owner(struct pci_dev *dev)
{
    struct pci_dev *pdev = dev->is_virtfn ? dev->physfn : dev;
    return pdev->sriov->dev;
}

u16 ats_ctrl_value(struct pci_dev *dev, int ps)
{
    u16 ctrl = PCI_ATS_CTRL_ENABLE;
    // A VF takes its translation unit from its PF's setting.
    if (!dev->is_virtfn)
        ctrl |= (u16)PCI_ATS_CTRL_STU(ps - PCI_ATS_MIN_STU);
    return ctrl;
}

} // namespace

extern "C" {

int pci_enable_ats(struct pci_dev *dev, int ps)
{
    int rc;
    BUG_ON(dev->ats && dev->ats->is_enabled);

    if (ps < PCI_ATS_MIN_STU)
        return -EINVAL;

    if (dev->is_physfn || dev->is_virtfn) {
        struct pci_dev *pdev = ats_owner(dev);
        mutex_lock(&pdev->sriov->lock);
        if (pdev->ats)
            rc = pdev->ats->stu == ps ? 0 : -EINVAL;
        else
            rc = ats_alloc_one(pdev, ps);
        if (!rc)
            pdev->ats->ref_cnt++;
        mutex_unlock(&pdev->sriov->lock);
        if (rc)
            return rc;
    }

    // Every function but the record's keeper has a record of its own (a
    // second PF of the device too: it has no shared record to point at).
    if (!(dev->is_physfn || dev->is_virtfn) || ats_owner(dev) != dev) {
        rc = ats_alloc_one(dev, ps);
        if (rc) {
            // Give back the shared record's use taken above.
            if (dev->is_virtfn) {
                struct pci_dev *pdev = ats_owner(dev);
                mutex_lock(&pdev->sriov->lock);
                if (!--pdev->ats->ref_cnt)
                    ats_free_one(pdev);
                mutex_unlock(&pdev->sriov->lock);
            }
            return rc;
        }
    }

    pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ats_ctrl_value(dev, ps));
    dev->ats->is_enabled = 1;
    return 0;
}

void pci_disable_ats(struct pci_dev *dev)
{
    u16 ctrl;
    BUG_ON(!dev->ats || !dev->ats->is_enabled);

    pci_read_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, &ctrl);
    ctrl &= (u16)~PCI_ATS_CTRL_ENABLE;
    pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ctrl);
    dev->ats->is_enabled = 0;

    if (dev->is_physfn || dev->is_virtfn) {
        struct pci_dev *pdev = ats_owner(dev);
        mutex_lock(&pdev->sriov->lock);
        pdev->ats->ref_cnt--;
        if (!pdev->ats->ref_cnt)
            ats_free_one(pdev);
        mutex_unlock(&pdev->sriov->lock);
    }

    if (!(dev->is_physfn || dev->is_virtfn) || ats_owner(dev) != dev)
        ats_free_one(dev);
}

void pci_restore_ats_state(struct pci_dev *dev)
{
    if (!dev->ats || !dev->ats->is_enabled)
        return;
    // The record says ATS was on: a capability that has vanished since
    // (a different card after a reset) cannot be written back.
    if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS)) {
        dev_warn(&dev->dev, "ATS capability gone, ATS not restored\n");
        return;
    }
    pci_write_config_word(dev, dev->ats->pos + PCI_ATS_CTRL, ats_ctrl_value(dev, dev->ats->stu));
}

int pci_ats_queue_depth(struct pci_dev *dev)
{
    u16 cap;
    if (dev->is_virtfn)
        return 0;
    if (dev->ats)
        return dev->ats->qdep;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ATS);
    if (!pos)
        return -ENODEV;
    pci_read_config_word(dev, pos + PCI_ATS_CAP, &cap);
    return PCI_ATS_CAP_QDEP(cap) ? PCI_ATS_CAP_QDEP(cap) : PCI_ATS_MAX_QDEP;
}

int pci_enable_pri(struct pci_dev *pdev, u32 reqs)
{
    u16 control, status;
    u32 max_requests;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return -EINVAL;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    pci_read_config_word(pdev, pos + PCI_PRI_STATUS, &status);
    if ((control & PCI_PRI_CTRL_ENABLE) || !(status & PCI_PRI_STATUS_STOPPED))
        return -EBUSY;
    pci_read_config_dword(pdev, pos + PCI_PRI_MAX_REQ, &max_requests);
    reqs = max_requests < reqs ? max_requests : reqs;
    pci_write_config_dword(pdev, pos + PCI_PRI_ALLOC_REQ, reqs);
    control |= PCI_PRI_CTRL_ENABLE;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
    return 0;
}

void pci_disable_pri(struct pci_dev *pdev)
{
    u16 control;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    control &= (u16)~PCI_PRI_CTRL_ENABLE;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
}

int pci_reset_pri(struct pci_dev *pdev)
{
    u16 control;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PRI);
    if (!pos)
        return -EINVAL;
    pci_read_config_word(pdev, pos + PCI_PRI_CTRL, &control);
    if (control & PCI_PRI_CTRL_ENABLE)
        return -EBUSY;
    control |= PCI_PRI_CTRL_RESET;
    pci_write_config_word(pdev, pos + PCI_PRI_CTRL, control);
    return 0;
}

int pci_enable_pasid(struct pci_dev *pdev, int features)
{
    u16 control, supported;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    pci_read_config_word(pdev, pos + PCI_PASID_CTRL, &control);
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    if (control & PCI_PASID_CTRL_ENABLE)
        return -EINVAL;
    supported &= PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV;
    if ((supported & features) != features)
        return -EINVAL;
    control = (u16)(features | PCI_PASID_CTRL_ENABLE);
    pci_write_config_word(pdev, pos + PCI_PASID_CTRL, control);
    return 0;
}

void pci_disable_pasid(struct pci_dev *pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return;
    pci_write_config_word(pdev, pos + PCI_PASID_CTRL, 0);
}

int pci_pasid_features(struct pci_dev *pdev)
{
    u16 supported;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    return supported & (PCI_PASID_CAP_EXEC | PCI_PASID_CAP_PRIV);
}

int pci_max_pasids(struct pci_dev *pdev)
{
    u16 supported;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_PASID);
    if (!pos)
        return -EINVAL;
    pci_read_config_word(pdev, pos + PCI_PASID_CAP, &supported);
    return 1 << ((supported >> 8) & 0x1f);
}

} // extern "C"
