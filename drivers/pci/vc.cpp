// The PCI Express virtual-channel capabilities (VC, VC9 and MFVC) across
// a reset or a sleep: one routine walks a capability's layout and either
// measures the buffer it needs, saves into it, or restores from it.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/string.h>

namespace {

struct vc_kind {
    u16 id;
    const char *name;
};

// In the order handled.
const vc_kind vc_kinds[] = {
    {PCI_EXT_CAP_ID_MFVC, "MFVC"},
    {PCI_EXT_CAP_ID_VC, "VC"},
    {PCI_EXT_CAP_ID_VC9, "VC9"},
};

u32 read32(struct pci_dev *dev, int where)
{
    u32 v = 0;
    pci_read_config_dword(dev, where, &v);
    return v;
}

u16 read16(struct pci_dev *dev, int where)
{
    u16 v = 0;
    pci_read_config_word(dev, where, &v);
    return v;
}

// Enables VC `res` and its partner across the link.
void pci_vc_enable(struct pci_dev *dev, int pos, int res, bool vc9)
{
    // A root or downstream port's link is enabled from the far end.
    if (pci_is_pcie(dev) &&
        (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT || pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM))
        return;

    int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
    int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
    u32 ctrl = read32(dev, ctrl_pos);
    u32 id = ctrl & PCI_VC_RES_CTRL_ID;

    struct pci_dev *link = nullptr;
    int status_pos2 = 0;
    if (!vc9 && !pci_is_root_bus(dev->bus)) {
        struct pci_dev *up = dev->bus->self;
        int pos2 = up ? pci_find_ext_capability(up, PCI_EXT_CAP_ID_VC) : 0;
        if (pos2) {
            int evcc = (int)(read32(up, pos2 + PCI_VC_PORT_CAP1) & PCI_VC_CAP1_EVCC);
            for (int i = 1; i <= evcc; i++) {
                int ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
                u32 ctrl2 = read32(up, ctrl_pos2);
                if ((ctrl2 & PCI_VC_RES_CTRL_ID) != id)
                    continue;
                // Off then on: the partner renegotiates with us.
                if (ctrl2 & PCI_VC_RES_CTRL_ENABLE)
                    pci_write_config_dword(up, ctrl_pos2, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
                pci_write_config_dword(up, ctrl_pos2, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
                link = up;
                status_pos2 = pos2 + PCI_VC_RES_STATUS + i * PCI_CAP_VC_PER_VC_SIZEOF;
                break;
            }
        }
    }

    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
    if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
        dev_err(&dev->dev, "VC%d negotiation stuck pending\n", (int)(id >> 24));
    if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
        dev_err(&link->dev, "VC%d negotiation stuck pending\n", (int)(id >> 24));
}

// Copies `size` bytes of a table, as dwords, between the buffer and
// configuration space.
void copy_table(struct pci_dev *dev, int where, u8 *buf, int size, bool save)
{
    for (int i = 0; i < size / 4; i++) {
        u32 v;
        if (save) {
            v = read32(dev, where + i * 4);
            memcpy(buf + i * 4, &v, 4);
        } else {
            memcpy(&v, buf + i * 4, 4);
            pci_write_config_dword(dev, where + i * 4, v);
        }
    }
}

// Without a buffer: the size one needs.  With one: save into it or restore
// from it, 0 or an error.
int pci_vc_do_save_buffer(struct pci_dev *dev, int pos, struct pci_cap_saved_state *save_state, bool save, bool vc9)
{
    u8 *buf = nullptr;
    if (save_state) {
        int need = pci_vc_do_save_buffer(dev, pos, nullptr, save, vc9);
        if (need != (int)save_state->cap.size) {
            dev_err(&dev->dev, "VC save buffer size does not match @0x%x\n", pos);
            return -ENOMEM;
        }
        buf = reinterpret_cast<u8 *>(save_state->cap.data);
    }

    u32 cap1 = read32(dev, pos + PCI_VC_PORT_CAP1);
    int evcc = (int)(cap1 & PCI_VC_CAP1_EVCC);
    int lpevcc = (int)((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
    int len = 0;

    // Port VC Control first on restore: the arbitration select changes
    // only while VC0 alone is active.
    if (buf) {
        u16 ctrl;
        if (save) {
            ctrl = read16(dev, pos + PCI_VC_PORT_CTRL);
            memcpy(buf, &ctrl, 2);
        } else {
            memcpy(&ctrl, buf, 2);
            pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
        }
        buf += 2;
    }
    len += 2;

    if (lpevcc) {
        u32 cap2 = read32(dev, pos + PCI_VC_PORT_CAP2);
        int vcarb_offset = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
        if (vcarb_offset) {
            int phases = 0;
            if (cap2 & PCI_VC_CAP2_128_PHASE)
                phases = 128;
            else if (cap2 & PCI_VC_CAP2_64_PHASE)
                phases = 64;
            else if (cap2 & PCI_VC_CAP2_32_PHASE)
                phases = 32;
            int size = (lpevcc + 1) * phases * 4 / 8;
            if (size && buf) {
                copy_table(dev, pos + vcarb_offset, buf, size, save);
                if (!save) {
                    u16 ctrl = read16(dev, pos + PCI_VC_PORT_CTRL);
                    pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16)(ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE));
                    if (!pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
                        dev_err(&dev->dev, "VC arbitration table failed to load\n");
                }
                buf += size;
            }
            len += size;
        }
    }

    for (int i = 0; i <= evcc; i++) {
        int res_pos = pos + i * PCI_CAP_VC_PER_VC_SIZEOF;
        u32 cap = read32(dev, res_pos + PCI_VC_RES_CAP);
        int parb_offset = (int)((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
        if (parb_offset) {
            int phases = 0;
            if (cap & PCI_VC_RES_CAP_256_PHASE)
                phases = 256;
            else if (cap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
                phases = 128;
            else if (cap & PCI_VC_RES_CAP_64_PHASE)
                phases = 64;
            else if (cap & PCI_VC_RES_CAP_32_PHASE)
                phases = 32;
            int entry_bits = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);
            int size = entry_bits * phases / 8;
            if (size && buf) {
                copy_table(dev, pos + parb_offset, buf, size, save);
                buf += size;
            }
            len += size;
        }

        if (buf) {
            int ctrl_pos = res_pos + PCI_VC_RES_CTRL;
            if (save) {
                u32 ctrl = read32(dev, ctrl_pos);
                memcpy(buf, &ctrl, 4);
            } else {
                u32 saved;
                memcpy(&saved, buf, 4);
                u32 now = read32(dev, ctrl_pos);
                // The enable bit is switched on below, after negotiation
                // with the partner: never written from the buffer.
                u32 ctrl = (saved & ~PCI_VC_RES_CTRL_ENABLE) | (now & PCI_VC_RES_CTRL_ENABLE);
                pci_write_config_dword(dev, ctrl_pos, ctrl);
                if (ctrl & PCI_VC_RES_CTRL_ARB_SELECT) {
                    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
                    if (!pci_wait_for_pending(dev, res_pos + PCI_VC_RES_STATUS, PCI_VC_RES_STATUS_TABLE))
                        dev_err(&dev->dev, "VC%d port arbitration table failed to load\n", i);
                }
                if ((saved ^ now) & PCI_VC_RES_CTRL_ENABLE)
                    pci_vc_enable(dev, pos, i, vc9);
            }
            buf += 4;
        }
        len += 4;
    }
    return buf ? 0 : len;
}

} // namespace

extern "C" {

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
    for (const vc_kind &k : vc_kinds) {
        int pos = pci_find_ext_capability(dev, k.id);
        if (!pos)
            continue;
        int len = pci_vc_do_save_buffer(dev, pos, nullptr, false, k.id == PCI_EXT_CAP_ID_VC9);
        if (pci_add_ext_cap_save_buffer(dev, k.id, (unsigned int)len))
            dev_err(&dev->dev, "unable to preallocate %s save buffer\n", k.name);
    }
}

int pci_save_vc_state(struct pci_dev *dev)
{
    for (const vc_kind &k : vc_kinds) {
        int pos = pci_find_ext_capability(dev, k.id);
        if (!pos)
            continue;
        struct pci_cap_saved_state *save_state = pci_find_saved_ext_cap(dev, k.id);
        if (!save_state) {
            dev_err(&dev->dev, "%s buffer not found in %s\n", k.name, "pci_save_vc_state");
            return -ENOMEM;
        }
        int ret = pci_vc_do_save_buffer(dev, pos, save_state, true, k.id == PCI_EXT_CAP_ID_VC9);
        if (ret) {
            dev_err(&dev->dev, "%s save unsuccessful %s\n", k.name, "pci_save_vc_state");
            return ret;
        }
    }
    return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
    for (const vc_kind &k : vc_kinds) {
        int pos = pci_find_ext_capability(dev, k.id);
        struct pci_cap_saved_state *save_state = pos ? pci_find_saved_ext_cap(dev, k.id) : nullptr;
        if (!save_state)
            continue;
        pci_vc_do_save_buffer(dev, pos, save_state, false, k.id == PCI_EXT_CAP_ID_VC9);
    }
}

} // extern "C"
