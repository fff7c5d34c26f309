// Isochronous set-up of an AGP 3.5 bridge: before the negotiated command
// goes out, the bridge's isochronous bandwidth and request-queue slots are
// divided among the AGP 3.0 masters behind it (the division itself is in
// isoch_calc.cpp); when that cannot be done, the masters share only the
// request-queue slots.  Called from `agp_generic_enable` in process
// context, which serialises enables; allocates as process context may.
#include "agp.h"
#include "mode_calc.h"

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/export.h>
#include <tovix/list.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

// One master behind the bridge, while the set-up runs.
struct agp_3_5_dev {
    struct list_head list;
    u8 capndx;
    u32 maxbw;
    struct pci_dev *dev;
};

namespace {

// NISTAT and NICMD fields.
constexpr int NISTAT_MAXBW_SHIFT = 16;
constexpr int NISTAT_N_SHIFT = 8;
constexpr int NISTAT_Y_SHIFT = 6;
constexpr u16 NICMD_N_MASK = 0xFF << 8;
constexpr u16 NICMD_Y_MASK = 3 << 6;
// The capability walk gives up after this many links (a looping list).
constexpr int CAP_WALK_LIMIT = 48;

u32 read_dword(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    return v;
}

void read_nistat(struct pci_dev *dev, int capndx, u32 *maxbw, u32 *n, u32 *y)
{
    u32 nistat = read_dword(dev, capndx + AGPNISTAT);
    *maxbw = (nistat >> NISTAT_MAXBW_SHIFT) & 0xFF;
    *n = (nistat >> NISTAT_N_SHIFT) & 0xFF;
    *y = (nistat >> NISTAT_Y_SHIFT) & 0x3;
}

void set_command_rq(struct pci_dev *dev, int capndx, u32 rq)
{
    u32 cmd = read_dword(dev, capndx + AGPCMD);
    cmd = (cmd & ~AGPSTAT_RQ_MASK) | ((rq << AGPSTAT_RQ_SHIFT) & AGPSTAT_RQ_MASK);
    pci_write_config_dword(dev, capndx + AGPCMD, cmd);
}

// The AGP capability by the device's own list, or 0.
u8 walk_to_agp(struct pci_dev *dev)
{
    u8 pos = 0;
    pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
    for (int hops = 0; pos && hops < CAP_WALK_LIMIT; hops++) {
        pos &= ~3;
        u8 id = 0;
        pci_read_config_byte(dev, pos, &id);
        if (id == PCI_CAP_ID_AGP)
            return pos;
        pci_read_config_byte(dev, pos + 1, &pos);
    }
    return 0;
}

// Every master must be an AGP 3.0 device running in AGP 3.0 mode, as the
// bridge's electricals are.
int check_masters(struct pci_dev *td, struct list_head *masters)
{
    struct agp_3_5_dev *cur;
    list_for_each_entry(cur, masters, list) {
        struct pci_dev *dev = cur->dev;
        u16 status = 0;
        pci_read_config_word(dev, PCI_STATUS, &status);
        if (!(status & PCI_STATUS_CAP_LIST))
            continue;

        u8 capndx = walk_to_agp(dev);
        if (!capndx) {
            dev_err(&td->dev, "woah!  Non-AGP device %s on secondary bus of AGP 3.5 bridge!\n", pci_name(dev));
            return -ENODEV;
        }
        u32 major = (read_dword(dev, capndx) >> 20) & 0xF;
        if (major < 3) {
            dev_err(&td->dev,
                    "woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 bridge operating "
                    "with AGP 3.0 electricals!\n",
                    pci_name(dev));
            return -ENODEV;
        }
        cur->capndx = capndx;
        if (!(read_dword(dev, capndx + AGPSTAT) & AGPSTAT_MODE_3_0)) {
            dev_err(&td->dev,
                    "woah!  AGP 3.x device %s not operating in AGP 3.x mode on secondary bus "
                    "of AGP 3.5 bridge operating with AGP 3.0 electricals!\n",
                    pci_name(dev));
            return -ENODEV;
        }
    }
    return 0;
}

// The isochronous pass.  The list is left sorted by bandwidth, the order
// the masters are programmed in.
int isochronous_enable(struct agp_bridge_data *bridge, struct list_head *masters, unsigned int ndevs, u32 tstatus)
{
    struct pci_dev *td = bridge->dev;
    auto *m = static_cast<agp_isoch_master *>(kzalloc(sizeof(agp_isoch_master) * ndevs, GFP_KERNEL_CTX));
    auto *entry = static_cast<agp_3_5_dev **>(kzalloc(sizeof(agp_3_5_dev *) * ndevs, GFP_KERNEL_CTX));
    auto *order = static_cast<unsigned int *>(kzalloc(sizeof(unsigned int) * ndevs, GFP_KERNEL_CTX));
    auto *sorted = static_cast<agp_isoch_master *>(kzalloc(sizeof(agp_isoch_master) * ndevs, GFP_KERNEL_CTX));
    int ret = 0;
    if (!m || !entry || !order || !sorted) {
        ret = -ENOMEM;
        goto out;
    }

    {
        unsigned int i = 0;
        struct agp_3_5_dev *cur;
        list_for_each_entry(cur, masters, list) {
            read_nistat(cur->dev, cur->capndx, &m[i].maxbw, &m[i].n, &m[i].y);
            cur->maxbw = m[i].maxbw;
            entry[i++] = cur;
        }
    }
    agp_isoch_order(m, ndevs, order);
    for (unsigned int i = 0; i < ndevs; i++) {
        sorted[i] = m[order[i]];
        list_del(&entry[order[i]]->list);
        list_add_tail(&entry[order[i]]->list, masters);
    }

    {
        agp_isoch_target target{};
        read_nistat(td, bridge->capndx, &target.maxbw, &target.n, &target.y);
        target.rq = (tstatus & AGPSTAT_RQ_MASK) >> AGPSTAT_RQ_SHIFT;

        u32 y = 0;
        if (agp_isoch_payload(&target, sorted, ndevs, &y) != AGP_ISOCH_OK) {
            dev_err(&td->dev, "isochronous bandwidth required by AGP 3.0 devices exceeds that which is "
                              "supported by the AGP 3.0 bridge!\n");
            ret = -ENODEV;
            goto out;
        }

        // Every device moves payloads of the largest size any of them
        // needs; the bridge's transactions per period follow from it.
        u16 tnicmd = 0;
        pci_read_config_word(td, bridge->capndx + AGPNICMD, &tnicmd);
        tnicmd = (u16)((tnicmd & ~NICMD_Y_MASK) | ((y << NISTAT_Y_SHIFT) & NICMD_Y_MASK));
        pci_write_config_word(td, bridge->capndx + AGPNICMD, tnicmd);
        u32 unused_bw, unused_y;
        read_nistat(td, bridge->capndx, &unused_bw, &target.n, &unused_y);
        target.y = y;

        switch (agp_isoch_split(&target, sorted, ndevs)) {
        case AGP_ISOCH_OK:
            break;
        case AGP_ISOCH_NO_TRANSACTIONS:
            dev_err(&td->dev, "number of isochronous transactions per period required by AGP 3.0 devices "
                              "exceeds that which is supported by the AGP 3.0 bridge!\n");
            ret = -ENODEV;
            goto out;
        default:
            dev_err(&td->dev, "number of request queue slots required by the isochronous bandwidth "
                              "requested by AGP 3.0 devices exceeds the number provided by the AGP 3.0 "
                              "bridge!\n");
            ret = -ENODEV;
            goto out;
        }
    }

    for (unsigned int i = 0; i < ndevs; i++) {
        struct agp_3_5_dev *cur = entry[order[i]];
        set_command_rq(cur->dev, cur->capndx, sorted[i].rq);
        u16 nicmd = 0;
        pci_read_config_word(cur->dev, cur->capndx + AGPNICMD, &nicmd);
        nicmd = (u16)((nicmd & ~(NICMD_N_MASK | NICMD_Y_MASK)) | ((sorted[i].n << NISTAT_N_SHIFT) & NICMD_N_MASK) |
                      ((sorted[i].y << NISTAT_Y_SHIFT) & NICMD_Y_MASK));
        pci_write_config_word(cur->dev, cur->capndx + AGPNICMD, nicmd);
    }

out:
    kfree(sorted);
    kfree(order);
    kfree(entry);
    kfree(m);
    return ret;
}

// Without isochronous transfers the masters share the bridge's queue, the
// last one taking the remainder.
void nonisochronous_enable(u32 tstatus, struct list_head *masters, unsigned int ndevs)
{
    u32 trq = (tstatus & AGPSTAT_RQ_MASK) >> AGPSTAT_RQ_SHIFT;
    unsigned int i = 0;
    struct agp_3_5_dev *cur;
    list_for_each_entry(cur, masters, list)
        set_command_rq(cur->dev, cur->capndx, agp_isoch_fallback_rq(trq, ndevs, i++));
}

} // namespace

extern "C" {

int agp_3_5_enable(struct agp_bridge_data *bridge)
{
    struct pci_dev *td = bridge->dev;
    u32 tstatus = read_dword(td, bridge->capndx + AGPSTAT);
    if (!(tstatus & AGPSTAT_ISOCH))
        return -ENODEV;

    LIST_HEAD(masters);
    unsigned int ndevs = 0;
    int ret = 0;

    // Display and multimedia functions with an AGP capability are the
    // masters; each joins at the head of the list.
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        int cap = pci_find_capability(dev, PCI_CAP_ID_AGP);
        if (!cap)
            continue;
        unsigned int base_class = (dev->class_ >> 16) & 0xFF;
        if (base_class != 0x03 && base_class != 0x04)
            continue;
        auto *cur = static_cast<agp_3_5_dev *>(kzalloc(sizeof(agp_3_5_dev), GFP_KERNEL_CTX));
        if (!cur) {
            pci_dev_put(dev);
            ret = -ENOMEM;
            goto free_list;
        }
        cur->dev = pci_dev_get(dev);
        cur->capndx = (u8)cap;
        list_add(&cur->list, &masters);
        ndevs++;
    }
    if (ndevs == 0)
        goto free_list;

    ret = check_masters(td, &masters);
    if (ret)
        goto free_list;

    ret = isochronous_enable(bridge, &masters, ndevs, tstatus);
    if (ret) {
        dev_info(&td->dev, "something bad happened setting up isochronous xfers; falling back to "
                           "non-isochronous xfer mode\n");
        nonisochronous_enable(tstatus, &masters, ndevs);
    }

free_list:
    while (!list_empty(&masters)) {
        auto *cur = list_first_entry(&masters, agp_3_5_dev, list);
        list_del(&cur->list);
        pci_dev_put(cur->dev);
        kfree(cur);
    }
    return ret;
}
EXPORT_SYMBOL(agp_3_5_enable);

} // extern "C"
