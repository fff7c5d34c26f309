// Taking USB host controllers from the firmware.  Firmware drives them for
// legacy keyboard and disk emulation (through SMIs); left running, it keeps
// writing to the controller and raising interrupts no driver expects.  So,
// as a final fix-up of every USB function, each controller is claimed (the
// ownership hand-shake of its kind), its SMIs switched off, and it is
// stopped with its interrupts disabled.  The hand-off keeps no state: the
// fix-up runs once per function during enumeration, serialised by it.
// The AMD chipset record at the end is the one shared state, under
// `amd_lock`, for controller drivers that need the chipset's work-arounds.
#include "pci-quirks.h"

#include <initializer_list>

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/io.h>
#include <tovix/iomap.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>

namespace {

constexpr u32 CLASS_UHCI = 0x0c0300;
constexpr u32 CLASS_OHCI = 0x0c0310;
constexpr u32 CLASS_EHCI = 0x0c0320;
constexpr u32 CLASS_XHCI = 0x0c0330;
constexpr u16 VENDOR_NETLOGIC = 0x184e;

// UHCI: configuration word 0xC0 and the I/O registers.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00; // write-1-to-clear status, routing off
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;
constexpr int UHCI_USBCMD = 0;
constexpr int UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001;
constexpr u16 UHCI_USBCMD_HCRESET = 0x0002;
constexpr u16 UHCI_USBCMD_EGSM = 0x0008;
constexpr u16 UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;
constexpr unsigned int UHCI_IO_SIZE = 0x20;

// OHCI operational registers.
constexpr int OHCI_CONTROL = 0x04;
constexpr int OHCI_CMDSTATUS = 0x08;
constexpr int OHCI_INTRENABLE = 0x10;
constexpr int OHCI_INTRDISABLE = 0x14;
constexpr int OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_HCFS = 3u << 6;
constexpr u32 OHCI_USB_RESET = 0;
constexpr u32 OHCI_CTRL_IR = 1u << 8;
constexpr u32 OHCI_CTRL_RWC = 1u << 9;
constexpr u32 OHCI_HCR = 1u << 0;
constexpr u32 OHCI_OCR = 1u << 3;
constexpr u32 OHCI_INTR_OC = 1u << 30;

// EHCI.
constexpr int EHCI_HCC_PARAMS = 0x08;
constexpr int EHCI_USBCMD = 0;
constexpr int EHCI_USBSTS = 4;
constexpr int EHCI_USBINTR = 8;
constexpr int EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0;
constexpr u32 EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBSTS_CLEAR = 0x3f;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;
constexpr int EHCI_USBLEGSUP_BIOS_SEM = 2; // byte offsets in the capability
constexpr int EHCI_USBLEGSUP_OS_SEM = 3;
constexpr int EHCI_USBLEGCTLSTS = 4;
constexpr int EHCI_CAP_LEGACY = 1;

// xHCI.
constexpr int XHCI_HCC_PARAMS = 0x10;
constexpr int XHCI_CAP_LEGACY = 1;
constexpr u32 XHCI_HC_BIOS_OWNED = 1u << 16;
constexpr u32 XHCI_HC_OS_OWNED = 1u << 24;
constexpr int XHCI_LEGACY_CONTROL = 4;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee;
constexpr u32 XHCI_LEGACY_SMI_EVENTS = 0xe0000000;
constexpr int XHCI_USBCMD = 0;
constexpr int XHCI_USBSTS = 4;
constexpr u32 XHCI_CMD_RUN = 1u << 0;
constexpr u32 XHCI_CMD_IRQS = (1u << 2) | (1u << 3) | (1u << 10);
constexpr u32 XHCI_STS_HALT = 1u << 0;
constexpr u32 XHCI_STS_CNR = 1u << 11;
constexpr unsigned int XHCI_MAX_HALT_USEC = 16000;

// Intel xHCI port routing (configuration space).
constexpr int USB_INTEL_XUSB2PR = 0xd0;
constexpr int USB_INTEL_USB2PRM = 0xd4;
constexpr int USB_INTEL_USB3_PSSEN = 0xd8;
constexpr int USB_INTEL_USB3PRM = 0xdc;

// Boards whose firmware wedges when an EHCI hand-off is asked of it.
constinit const struct dmi_system_id ehci_dmi_nohandoff_table[] = {
    {nullptr, nullptr, {DMI_MATCH(DMI_BOARD_NAME, "EXOPG06411"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-CE-133")}, nullptr},
    {nullptr, nullptr, {DMI_MATCH(DMI_BOARD_NAME, "M11JB"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-")}, nullptr},
    {nullptr, nullptr, {DMI_MATCH(DMI_BOARD_NAME, "Ordissimo"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-")}, nullptr},
    {nullptr, nullptr,
     {DMI_MATCH(DMI_BOARD_VENDOR, "HASEE"), DMI_MATCH(DMI_BOARD_NAME, "E210"), DMI_MATCH(DMI_BIOS_VERSION, "6.00")},
     nullptr},
    {},
};

bool io_type_enabled(struct pci_dev *pdev, u16 mask)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    return cmd & mask;
}

// Memory decoding on and BAR 0 assigned: the register block is reachable.
bool mmio_resource_enabled(struct pci_dev *pdev)
{
    return io_type_enabled(pdev, PCI_COMMAND_MEMORY) && (pci_resource_flags(pdev, 0) & IORESOURCE_MEM) &&
           pci_resource_start(pdev, 0) != 0;
}

// Polls `ptr` every `delay_usec` until (value & mask) == done, at most
// wait_usec / delay_usec times; 0 when it got there, -ETIMEDOUT if not.
int handshake(void __iomem *ptr, u32 mask, u32 done, unsigned int wait_usec, unsigned int delay_usec)
{
    for (unsigned int i = 0; i < wait_usec / delay_usec; i++) {
        if ((readl(ptr) & mask) == done)
            return 0;
        udelay(delay_usec);
    }
    return (readl(ptr) & mask) == done ? 0 : -ETIMEDOUT;
}

void quirk_usb_handoff_uhci(struct pci_dev *pdev)
{
    if (!io_type_enabled(pdev, PCI_COMMAND_IO))
        return;
    for (int i = 0; i < 6; i++) {
        if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
            unsigned long base = static_cast<unsigned long>(pci_resource_start(pdev, i));
            if (base)
                uhci_check_and_reset_hc(pdev, base);
            return;
        }
    }
}

void quirk_usb_handoff_ohci(struct pci_dev *pdev)
{
    if (!mmio_resource_enabled(pdev))
        return;
    u8 __iomem *base = static_cast<u8 __iomem *>(pci_ioremap_bar(pdev, 0));
    if (!base)
        return;

    u32 control = readl(base + OHCI_CONTROL);
    if (control & OHCI_CTRL_IR) {
        // Interrupt routing set: SMM owns the controller until it answers
        // the ownership-change request.
        writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
        writel(OHCI_OCR, base + OHCI_CMDSTATUS);
        int tries = 50;
        while (tries > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
            msleep(10);
            tries--;
        }
        if (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)
            dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", readl(base + OHCI_CONTROL));
    }

    writel(~0u, base + OHCI_INTRDISABLE);

    if ((control & OHCI_HCFS) != OHCI_USB_RESET) {
        writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
        readl(base + OHCI_CONTROL);
        msleep(50);
    }

    // The software reset clears the frame interval too; keep it.
    u32 fminterval = readl(base + OHCI_FMINTERVAL);
    writel(OHCI_HCR, base + OHCI_CMDSTATUS);
    for (int cnt = 30; cnt > 0; cnt--) {
        if (!(readl(base + OHCI_CMDSTATUS) & OHCI_HCR))
            break;
        udelay(1);
    }
    writel(fminterval, base + OHCI_FMINTERVAL);

    // The software reset leaves the controller suspended, and may turn the
    // master interrupt enable back on (QEMU's does): leave it in reset
    // with every interrupt off, as a driver expects to find it (and with
    // the firmware's word on remote wake-up, which the reset may clear).
    writel(~0u, base + OHCI_INTRDISABLE);
    writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
    readl(base + OHCI_CONTROL);
    iounmap(base);
}

void ehci_bios_handoff(struct pci_dev *pdev, u8 __iomem *op_reg_base, u32 cap, int offset)
{
    bool try_handoff = true, tried_handoff = false;

    if (pdev->vendor == PCI_VENDOR_ID_INTEL && (pdev->device == 0x283a || pdev->device == 0x27cc)) {
        if (dmi_check_system(ehci_dmi_nohandoff_table))
            try_handoff = false;
    }

    if (try_handoff && (cap & EHCI_USBLEGSUP_BIOS)) {
        dev_dbg(&pdev->dev, "EHCI: BIOS handoff\n");
        pci_write_config_byte(pdev, offset + EHCI_USBLEGSUP_OS_SEM, 1);
        for (int msec = 1000; msec > 0 && (cap & EHCI_USBLEGSUP_BIOS); msec -= 10) {
            tried_handoff = true;
            msleep(10);
            pci_read_config_dword(pdev, offset, &cap);
        }
    }

    if (cap & EHCI_USBLEGSUP_BIOS) {
        // Firmware that never lets go: take the semaphore from it.
        if (try_handoff)
            dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
        pci_write_config_byte(pdev, offset + EHCI_USBLEGSUP_BIOS_SEM, 0);
    }

    // Whatever the firmware did, its SMIs are off from now on.
    pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);

    // The firmware may have routed the ports to companions while it let
    // go: give them back until a driver decides.
    if (tried_handoff)
        writel(0, op_reg_base + EHCI_CONFIGFLAG);
}

void quirk_usb_disable_ehci(struct pci_dev *pdev)
{
    if (!mmio_resource_enabled(pdev))
        return;
    u8 __iomem *base = static_cast<u8 __iomem *>(pci_ioremap_bar(pdev, 0));
    if (!base)
        return;

    u32 cap_length = readb(base);
    u8 __iomem *op_reg_base = base + cap_length;

    // The extended capabilities are in configuration space; a chain that
    // loops is cut after 63 of them.
    u32 hcc_params = readl(base + EHCI_HCC_PARAMS);
    int offset = static_cast<int>((hcc_params >> 8) & 0xff);
    int count = 64;
    while (offset && --count) {
        u32 cap = 0;
        pci_read_config_dword(pdev, offset, &cap);
        switch (cap & 0xff) {
        case EHCI_CAP_LEGACY:
            ehci_bios_handoff(pdev, op_reg_base, cap, offset);
            break;
        case 0:
            // A reserved id: nothing sane follows it.
            cap = 0;
            [[fallthrough]];
        default:
            dev_dbg(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
            break;
        }
        offset = static_cast<int>((cap >> 8) & 0xff);
    }
    if (!count)
        dev_dbg(&pdev->dev, "EHCI: capability loop?\n");

    // Halt the controller if the firmware left it running.
    u32 hcs = readl(op_reg_base + EHCI_USBSTS);
    if (!(hcs & EHCI_USBSTS_HALTED)) {
        writel(readl(op_reg_base + EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op_reg_base + EHCI_USBCMD);
        for (int wait = 20; wait > 0; wait--) {
            writel(EHCI_USBSTS_CLEAR, op_reg_base + EHCI_USBSTS);
            udelay(100);
            u32 sts = readl(op_reg_base + EHCI_USBSTS);
            if (sts == ~0u || (sts & EHCI_USBSTS_HALTED))
                break;
        }
    }

    writel(0, op_reg_base + EHCI_USBINTR);
    writel(EHCI_USBSTS_CLEAR, op_reg_base + EHCI_USBSTS);
    iounmap(base);
}

// The next extended capability after the one at `cap_offset` (or the
// first, given the parameters register), 0 when the chain ends.
u32 xhci_next_cap_offset(u8 __iomem *base, u32 cap_offset)
{
    u32 val = readl(base + cap_offset);
    if (cap_offset == XHCI_HCC_PARAMS)
        return (val >> 16) << 2;
    u32 next = (val >> 8) & 0xff;
    return next ? cap_offset + (next << 2) : 0;
}

void quirk_usb_handoff_xhci(struct pci_dev *pdev)
{
    if (!mmio_resource_enabled(pdev))
        return;
    u64 len = pci_resource_len(pdev, 0);
    u8 __iomem *base =
        static_cast<u8 __iomem *>(ioremap_nocache(pci_resource_start(pdev, 0), static_cast<unsigned long>(len)));
    if (!base)
        return;

    // Find the legacy-support capability; each step moves forward, so the
    // walk ends at the BAR's end at the latest.
    u32 ext_cap_offset = xhci_next_cap_offset(base, XHCI_HCC_PARAMS);
    u32 val = 0;
    while (ext_cap_offset) {
        if (ext_cap_offset + sizeof(val) > len) {
            // Reads of all ones: the chain leads out of the register block.
            dev_warn(&pdev->dev, "xHCI controller failing to respond");
            iounmap(base);
            return;
        }
        val = readl(base + ext_cap_offset);
        if ((val & 0xff) == XHCI_CAP_LEGACY)
            break;
        ext_cap_offset = xhci_next_cap_offset(base, ext_cap_offset);
    }

    if (ext_cap_offset) {
        if (val & XHCI_HC_BIOS_OWNED) {
            writel(val | XHCI_HC_OS_OWNED, base + ext_cap_offset);
            // 5 ms: what the xHCI standard gives the firmware to let go.
            if (handshake(base + ext_cap_offset, XHCI_HC_BIOS_OWNED, 0, 5000, 10)) {
                dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                // Take it ourselves, keeping the claim just made.
                writel((val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED, base + ext_cap_offset);
            }
        }
        u8 __iomem *ctl = base + ext_cap_offset + XHCI_LEGACY_CONTROL;
        writel((readl(ctl) & XHCI_LEGACY_DISABLE_SMI) | XHCI_LEGACY_SMI_EVENTS, ctl);
    }

    if (pdev->vendor == PCI_VENDOR_ID_INTEL)
        usb_enable_intel_xhci_ports(pdev);

    u8 __iomem *op_reg_base = base + (readl(base) & 0xff);

    if (handshake(op_reg_base + XHCI_USBSTS, XHCI_STS_CNR, 0, 5000000, 10))
        dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
                 readl(op_reg_base + XHCI_USBSTS));

    writel(readl(op_reg_base + XHCI_USBCMD) & ~(XHCI_CMD_RUN | XHCI_CMD_IRQS), op_reg_base + XHCI_USBCMD);

    if (handshake(op_reg_base + XHCI_USBSTS, XHCI_STS_HALT, 1, XHCI_MAX_HALT_USEC, 125))
        dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_MAX_HALT_USEC,
                 readl(op_reg_base + XHCI_USBSTS));

    iounmap(base);
}

} // namespace

extern "C" {

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
    void __iomem *io = ioport_map(base, UHCI_IO_SIZE);
    if (!io)
        return;

    // Routing and SMIs off, the write-1-to-clear status bits cleared.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);

    iowrite16(UHCI_USBCMD_HCRESET, static_cast<u8 __iomem *>(io) + UHCI_USBCMD);
    udelay(5);
    if (ioread16(static_cast<u8 __iomem *>(io) + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");

    iowrite16(0, static_cast<u8 __iomem *>(io) + UHCI_USBINTR);
    iowrite16(0, static_cast<u8 __iomem *>(io) + UHCI_USBCMD);
    ioport_unmap(io);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
    u16 legsup = 0;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
        dev_dbg(&pdev->dev, "%s: legsup = 0x%04x\n", __func__, legsup);
        goto reset_needed;
    }
    {
        void __iomem *io = ioport_map(base, UHCI_IO_SIZE);
        if (!io)
            return 0;
        // Clean only when stopped, configured and globally suspended with
        // nothing but resume able to interrupt.
        u16 cmd = static_cast<u16>(ioread16(static_cast<u8 __iomem *>(io) + UHCI_USBCMD));
        u16 intr = static_cast<u16>(ioread16(static_cast<u8 __iomem *>(io) + UHCI_USBINTR));
        ioport_unmap(io);
        if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM)) {
            dev_dbg(&pdev->dev, "%s: cmd = 0x%04x\n", __func__, cmd);
            goto reset_needed;
        }
        if (intr & ~UHCI_USBINTR_RESUME) {
            dev_dbg(&pdev->dev, "%s: intr = 0x%04x\n", __func__, intr);
            goto reset_needed;
        }
    }
    return 0;

reset_needed:
    dev_dbg(&pdev->dev, "Performing full reset\n");
    uhci_reset_hc(pdev, base);
    return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
    // A Sony board whose firmware keeps the ports for itself.
    if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
        return;

    // Without an Intel EHCI beside it there is nothing to switch over.
    struct pci_dev *companion = nullptr;
    bool ehci_found = false;
    while ((companion = pci_get_device(PCI_VENDOR_ID_INTEL, PCI_ANY_ID, companion)) != nullptr) {
        if (companion->class_ == CLASS_EHCI) {
            ehci_found = true;
            pci_dev_put(companion);
            break;
        }
    }
    if (!ehci_found)
        return;

    u32 ports_available = 0;
    pci_read_config_dword(xhci_pdev, USB_INTEL_USB3PRM, &ports_available);
    dev_dbg(&xhci_pdev->dev, "Configurable ports to enable SuperSpeed: 0x%x\n", ports_available);
    pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, ports_available);
    pci_read_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, &ports_available);
    dev_dbg(&xhci_pdev->dev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n", ports_available);

    pci_read_config_dword(xhci_pdev, USB_INTEL_USB2PRM, &ports_available);
    dev_dbg(&xhci_pdev->dev, "Configurable USB 2.0 ports to hand over to xCHI: 0x%x\n", ports_available);
    pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, ports_available);
    pci_read_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, &ports_available);
    dev_dbg(&xhci_pdev->dev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n", ports_available);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
    pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0x0);
    pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0x0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

void quirk_usb_early_handoff(struct pci_dev *pdev)
{
    // Netlogic's on-chip controllers are not PCI devices behind a BAR.
    if (pdev->vendor == VENDOR_NETLOGIC)
        return;
    if (pdev->class_ != CLASS_UHCI && pdev->class_ != CLASS_OHCI && pdev->class_ != CLASS_EHCI &&
        pdev->class_ != CLASS_XHCI)
        return;

    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    if (pdev->class_ == CLASS_UHCI)
        quirk_usb_handoff_uhci(pdev);
    else if (pdev->class_ == CLASS_OHCI)
        quirk_usb_handoff_ohci(pdev);
    else if (pdev->class_ == CLASS_EHCI)
        quirk_usb_disable_ehci(pdev);
    else
        quirk_usb_handoff_xhci(pdev);
    pci_disable_device(pdev);
}

} // extern "C"

// ---- AMD south bridges: the record controller drivers share.

namespace {

struct amd_chipset_info {
    struct pci_dev *nb_dev;
    struct pci_dev *smbus_dev;
    int nb_type;
    struct amd_chipset_type sb_type;
    int isoc_reqs;
    int probe_count;
    int probe_result;
};

constinit struct amd_chipset_info amd_chipset = {};
DEFINE_SPINLOCK(amd_lock);

constexpr u16 VENDOR_AMD = 0x1022;
constexpr u16 VENDOR_ATI = 0x1002;
constexpr u16 AMD_PM_INDEX = 0xcd6; // the PM register pair: index, then data
constexpr u8 AMD_PM_AB_LOW = 0xe0, AMD_PM_AB_HIGH = 0xe1;
constexpr int SB700_SMBUS_AB = 0xf0;
constexpr int NB_PCIE_INDX_ADDR = 0xe0, NB_PCIE_INDX_DATA = 0xe4;
constexpr u32 PCIE_P_CNTL = 0x10040, BIF_NB = 0x10002;
constexpr u32 NB_PIF0_PWRDOWN_0 = 0x01100012, NB_PIF0_PWRDOWN_1 = 0x01100013;

// The south bridge's kind, from its SMBus function; 0 when none is there.
int amd_chipset_sb_type_init(struct amd_chipset_info *pinfo)
{
    pinfo->sb_type.gen = AMD_CHIPSET_UNKNOWN;
    pinfo->smbus_dev = pci_get_device(VENDOR_ATI, 0x4385, nullptr);
    if (pinfo->smbus_dev) {
        u8 rev = pinfo->smbus_dev->revision;
        if (rev >= 0x10 && rev <= 0x1f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB600;
        else if (rev >= 0x30 && rev <= 0x3f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB700;
        else if (rev >= 0x40 && rev <= 0x4f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB800;
        pinfo->sb_type.rev = rev;
        return 1;
    }
    pinfo->smbus_dev = pci_get_device(VENDOR_AMD, 0x780b, nullptr);
    if (!pinfo->smbus_dev) {
        pinfo->sb_type.gen = NOT_AMD_CHIPSET;
        return 0;
    }
    u8 rev = pinfo->smbus_dev->revision;
    if (rev >= 0x11 && rev <= 0x14)
        pinfo->sb_type.gen = AMD_CHIPSET_HUDSON2;
    else if (rev >= 0x15 && rev <= 0x18)
        pinfo->sb_type.gen = AMD_CHIPSET_BOLTON;
    else if (rev >= 0x39 && rev <= 0x3a)
        pinfo->sb_type.gen = AMD_CHIPSET_YANGTZE;
    pinfo->sb_type.rev = rev;
    return 1;
}

// The AB register block's value at index 0x34, read through its
// index/data pair; false for chipsets without the block.
bool amd_ab_read(void __iomem **data, u32 *val)
{
    unsigned long addr;
    enum amd_chipset_gen gen = amd_chipset.sb_type.gen;
    if (gen == AMD_CHIPSET_SB800 || gen == AMD_CHIPSET_HUDSON2 || gen == AMD_CHIPSET_BOLTON) {
        void __iomem *pm = ioport_map(AMD_PM_INDEX, 2);
        if (!pm)
            return false;
        iowrite8(AMD_PM_AB_LOW, pm);
        addr = ioread8(static_cast<u8 __iomem *>(pm) + 1);
        iowrite8(AMD_PM_AB_HIGH, pm);
        addr |= ioread8(static_cast<u8 __iomem *>(pm) + 1) << 8;
        ioport_unmap(pm);
    } else if (gen == AMD_CHIPSET_SB700 && amd_chipset.sb_type.rev <= 0x3b) {
        u32 ab = 0;
        pci_read_config_dword(amd_chipset.smbus_dev, SB700_SMBUS_AB, &ab);
        addr = ab;
    } else {
        return false;
    }
    void __iomem *ab = ioport_map(addr, 8);
    if (!ab)
        return false;
    iowrite32(0x30, ab);
    iowrite32(0x40, static_cast<u8 __iomem *>(ab) + 4);
    iowrite32(0x34, ab);
    *val = ioread32(static_cast<u8 __iomem *>(ab) + 4);
    *data = ab;
    return true;
}

u32 nb_read(u32 reg)
{
    u32 val = 0;
    pci_write_config_dword(amd_chipset.nb_dev, NB_PCIE_INDX_ADDR, reg);
    pci_read_config_dword(amd_chipset.nb_dev, NB_PCIE_INDX_DATA, &val);
    return val;
}

void usb_amd_quirk_pll(bool disable)
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);

    // Nested requests: only the first disable and the last enable act.
    if (disable) {
        if (++amd_chipset.isoc_reqs > 1)
            goto out;
    } else {
        if (amd_chipset.isoc_reqs == 0 || --amd_chipset.isoc_reqs > 0)
            goto out;
    }

    {
        void __iomem *ab = nullptr;
        u32 val = 0;
        if (!amd_ab_read(&ab, &val))
            goto out;
        if (disable) {
            val &= ~0x08u;
            val |= (1u << 4) | (1u << 9);
        } else {
            val |= 0x08u;
            val &= ~((1u << 4) | (1u << 9));
        }
        iowrite32(val, static_cast<u8 __iomem *>(ab) + 4);
        ioport_unmap(ab);
    }

    if (!amd_chipset.nb_dev)
        goto out;

    if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
        u32 val = nb_read(PCIE_P_CNTL);
        val &= ~((1u << 0) | (1u << 3) | (1u << 12) | (1u << 4) | (1u << 9));
        val |= disable ? (1u << 4) | (1u << 9) : (1u << 0) | (1u << 3) | (1u << 12);
        pci_write_config_dword(amd_chipset.nb_dev, NB_PCIE_INDX_DATA, val);

        val = nb_read(BIF_NB);
        val = disable ? val & ~(1u << 8) : val | (1u << 8);
        pci_write_config_dword(amd_chipset.nb_dev, NB_PCIE_INDX_DATA, val);
    } else if (amd_chipset.nb_type == 2) {
        for (u32 reg : {NB_PIF0_PWRDOWN_0, NB_PIF0_PWRDOWN_1}) {
            u32 val = nb_read(reg);
            val = disable ? val & ~(0x3fu << 7) : val | (0x3fu << 7);
            pci_write_config_dword(amd_chipset.nb_dev, NB_PCIE_INDX_DATA, val);
        }
    }
out:
    spin_unlock_irqrestore(&amd_lock, flags);
}

} // namespace

extern "C" {

int usb_amd_find_chipset_info(void)
{
    unsigned long flags;
    struct amd_chipset_info info;
    int ret;

    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count > 0) {
        amd_chipset.probe_count++;
        ret = amd_chipset.probe_result;
        spin_unlock_irqrestore(&amd_lock, flags);
        return ret;
    }
    spin_unlock_irqrestore(&amd_lock, flags);

    // The probe looks devices up, which may sleep: outside the lock.
    info = amd_chipset_info{};
    if (!amd_chipset_sb_type_init(&info)) {
        ret = 0;
        goto commit;
    }
    if (info.sb_type.gen == AMD_CHIPSET_UNKNOWN || info.sb_type.gen == AMD_CHIPSET_SB600 ||
        info.sb_type.gen == AMD_CHIPSET_YANGTZE ||
        (info.sb_type.gen == AMD_CHIPSET_SB700 && info.sb_type.rev > 0x3b)) {
        pci_dev_put(info.smbus_dev);
        info.smbus_dev = nullptr;
        ret = 0;
        goto commit;
    }
    info.nb_dev = pci_get_device(VENDOR_AMD, 0x9601, nullptr);
    if (info.nb_dev) {
        info.nb_type = 1;
    } else if ((info.nb_dev = pci_get_device(VENDOR_AMD, 0x1510, nullptr)) != nullptr) {
        info.nb_type = 2;
    } else if ((info.nb_dev = pci_get_device(VENDOR_AMD, 0x9600, nullptr)) != nullptr) {
        info.nb_type = 3;
    }
    ret = info.probe_result = 1;
    printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");

commit:
    spin_lock_irqsave(&amd_lock, flags);
    if (amd_chipset.probe_count > 0) {
        // Another caller probed meanwhile: its record stands.
        amd_chipset.probe_count++;
        ret = amd_chipset.probe_result;
        spin_unlock_irqrestore(&amd_lock, flags);
        pci_dev_put(info.nb_dev);
        pci_dev_put(info.smbus_dev);
        return ret;
    }
    info.probe_count = 1;
    info.probe_result = ret;
    amd_chipset = info;
    spin_unlock_irqrestore(&amd_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

void usb_amd_dev_put(void)
{
    unsigned long flags;
    spin_lock_irqsave(&amd_lock, flags);
    // A put without a find has nothing to drop.
    if (amd_chipset.probe_count == 0 || --amd_chipset.probe_count > 0) {
        spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    struct pci_dev *nb = amd_chipset.nb_dev;
    struct pci_dev *smbus = amd_chipset.smbus_dev;
    amd_chipset = amd_chipset_info{};
    spin_unlock_irqrestore(&amd_lock, flags);
    pci_dev_put(nb);
    pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void usb_amd_quirk_pll_disable(void) { usb_amd_quirk_pll(true); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void) { usb_amd_quirk_pll(false); }
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

bool usb_amd_hang_symptom_quirk(void)
{
    usb_amd_find_chipset_info();
    const amd_chipset_type &t = amd_chipset.sb_type;
    return t.gen == AMD_CHIPSET_SB600 || (t.gen == AMD_CHIPSET_SB700 && t.rev >= 0x3a && t.rev <= 0x3b);
}
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

bool usb_amd_prefetch_quirk(void)
{
    usb_amd_find_chipset_info();
    return amd_chipset.sb_type.gen == AMD_CHIPSET_SB800;
}
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
    usb_amd_find_chipset_info();
    if (amd_chipset.sb_type.gen != AMD_CHIPSET_YANGTZE)
        return 0;
    dev_dbg(&pdev->dev, "QUIRK: Enable AMD remote wakeup fix\n");
    return 1;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

void sb800_prefetch(struct device *dev, int on)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    u16 misc = 0;
    pci_read_config_word(pdev, 0x50, &misc);
    pci_write_config_word(pdev, 0x50, on ? misc | 0x0300 : misc & 0xfcff);
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

} // extern "C"
