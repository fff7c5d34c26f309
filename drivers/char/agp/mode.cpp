// Telling the host bridge and every AGP device one common transfer mode:
// the bridge's AGP revision, the negotiation of the requested mode with
// what the bridge and the graphics card report (the rules themselves are
// in mode_calc.cpp), and the command written to every AGP device.  Chipset
// drivers with their own enable sequence call the negotiation and the
// command writer directly.
//
// The negotiation consults the global `agp_bridge` for the AGP 3.0 mode
// test and the errata, as single-bridge callers expect; the command stage
// of `agp_generic_enable` uses the bridge it is handed.  Callers serialise
// enables (the device file holds its mutex); nothing here locks.
#include "agp.h"
#include "mode_calc.h"

#include <tovix/device.h>
#include <tovix/export.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/sched.h>

namespace {

void log_notes(const agp_mode_notes &notes)
{
    for (unsigned int i = 0; i < notes.count; i++) {
        const agp_mode_note &n = notes.note[i];
        switch (n.kind) {
        case AGP_NOTE_RESERVED:
            pr_info("agpgart: reserved bits set (%x) in mode 0x%x. Fixed.\n", n.a, n.b);
            break;
        case AGP_NOTE_BRIDGE_ONLY_X4:
            pr_info("agpgart: BIOS bug. AGP bridge claims to only support x4 rate. "
                    "Fixing up support for x2 & x1\n");
            break;
        case AGP_NOTE_BRIDGE_ONLY_X2:
            pr_info("agpgart: BIOS bug. AGP bridge claims to only support x2 rate. "
                    "Fixing up support for x1\n");
            break;
        case AGP_NOTE_RATE_X0:
            pr_info("agpgart: %s tried to set rate=x0. Setting to x1 mode.\n", current->comm);
            break;
        case AGP_NOTE_RATE_X0_AGP3:
            pr_info("agpgart: %s tried to set rate=x0. Setting to AGP3 x4 mode.\n", current->comm);
            break;
        case AGP_NOTE_RATE_HIGH_AGP3:
            pr_info("agpgart: %s tried to set rate=x%d. Setting to AGP3 x8 mode.\n", current->comm, (int)n.a);
            break;
        case AGP_NOTE_BROKEN_AGP2_FLAGS:
            pr_info("agpgart: %s passes broken AGP2 flags (%x) in AGP3 mode. Fixed.\n", current->comm, n.a);
            break;
        case AGP_NOTE_BRIDGE_NO_X8:
            pr_info("agpgart: %s requested AGPx8 but bridge not capable.\n", current->comm);
            break;
        case AGP_NOTE_CARD_NO_X8:
            pr_info("agpgart: %s requested AGPx8 but graphic card not capable.\n", current->comm);
            break;
        }
    }
}

} // namespace

extern "C" {

void get_agp_version(struct agp_bridge_data *bridge)
{
    if (bridge->major_version != 0)
        return;
    u32 ncapid = 0;
    pci_read_config_dword(bridge->dev, bridge->capndx, &ncapid);
    bridge->major_version = (char)((ncapid >> 20) & 0xf);
    bridge->minor_version = (char)((ncapid >> 16) & 0xf);
}
EXPORT_SYMBOL(get_agp_version);

u32 agp_collect_device_status(struct agp_bridge_data *bridge, u32 requested_mode, u32 bridge_agpstat)
{
    // A bridge handed in before any is registered stands for the global one.
    const struct agp_bridge_data *rules = agp_bridge ? agp_bridge : bridge;
    struct pci_dev *device = nullptr;
    int cap_ptr = 0;
    // The first display controller with an AGP capability is the card.
    // pci_get_class drops the previous device's reference as it goes on.
    while ((device = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, device)) != nullptr) {
        cap_ptr = pci_find_capability(device, PCI_CAP_ID_AGP);
        if (cap_ptr)
            break;
    }
    if (!device) {
        pr_info("agpgart: Couldn't find an AGP VGA controller.\n");
        return 0;
    }

    u32 vga_agpstat = 0;
    pci_read_config_dword(device, cap_ptr + AGPSTAT, &vga_agpstat);

    agp_mode_notes notes{};
    bridge_agpstat = agp_mode_negotiate(requested_mode, bridge_agpstat, vga_agpstat,
                                        (rules->mode & AGPSTAT_MODE_3_0) != 0, rules->flags, &notes);
    log_notes(notes);
    pci_dev_put(device);
    return bridge_agpstat;
}
EXPORT_SYMBOL(agp_collect_device_status);

void agp_device_command(u32 bridge_agpstat, bool agp_v3)
{
    struct pci_dev *device = nullptr;
    unsigned int rate = agp_mode_command_rate(bridge_agpstat, agp_v3);
    for_each_pci_dev(device) {
        int agp = pci_find_capability(device, PCI_CAP_ID_AGP);
        if (!agp)
            continue;
        dev_info(&device->dev, "putting AGP V%d device into %dx mode\n", agp_v3 ? 3 : 2, (int)rate);
        pci_write_config_dword(device, agp + AGPCMD, bridge_agpstat);
    }
}
EXPORT_SYMBOL(agp_device_command);

void agp_generic_enable(struct agp_bridge_data *bridge, u32 requested_mode)
{
    u32 bridge_agpstat = 0;
    struct agp_bridge_data *global = agp_bridge ? agp_bridge : bridge;

    get_agp_version(global);
    dev_info(&global->dev->dev, "AGP %d.%d bridge\n", global->major_version, global->minor_version);
    pci_read_config_dword(global->dev, global->capndx + AGPSTAT, &bridge_agpstat);

    bridge_agpstat = agp_collect_device_status(global, requested_mode, bridge_agpstat);
    if (bridge_agpstat == 0)
        return;

    bridge_agpstat |= AGPSTAT_AGP_ENABLE;

    if (bridge->major_version >= 3) {
        if (bridge->mode & AGPSTAT_MODE_3_0) {
            // Isochronous bandwidth is shared out before the command goes
            // out; a bridge that cannot do it still runs asynchronously.
            if (bridge->minor_version >= 5)
                (void)agp_3_5_enable(bridge);
            agp_device_command(bridge_agpstat, true);
            return;
        }
        // An AGP 3.0 bridge in AGP 2 form: no calibration cycles.
        bridge_agpstat &= ~AGPSTAT_CAL_MASK;
        u32 agpctrl = 0;
        pci_read_config_dword(bridge->dev, bridge->capndx + AGPCTRL, &agpctrl);
        agpctrl |= AGPCTRL_CAL_OFF;
        pci_write_config_dword(bridge->dev, bridge->capndx + AGPCTRL, agpctrl);
        dev_info(&bridge->dev->dev, "bridge is in legacy mode, falling back to 2.x\n");
    }

    agp_device_command(bridge_agpstat, false);
}
EXPORT_SYMBOL(agp_generic_enable);

} // extern "C"
