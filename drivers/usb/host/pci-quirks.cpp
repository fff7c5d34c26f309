// Taking USB host controllers from the firmware.  Firmware drives them for
// legacy keyboard and disk emulation (through SMIs); left running, it keeps
// writing to the controller and raising interrupts no driver expects.  So,
// as a final fix-up of every USB function, each controller is claimed (the
// ownership hand-shake of its kind), its SMIs switched off, and it is
// stopped with its interrupts disabled.  Nothing here keeps state: the
// fix-up runs once per function during enumeration, serialised by it.
#include "pci-quirks.h"

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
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
            // 5 ms, as the controller's specification allows the firmware.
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
    // Routing and SMIs off, the write-1-to-clear status bits cleared.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);

    outw(UHCI_USBCMD_HCRESET, static_cast<u16>(base + UHCI_USBCMD));
    udelay(5);
    if (inw(static_cast<u16>(base + UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");

    outw(0, static_cast<u16>(base + UHCI_USBINTR));
    outw(0, static_cast<u16>(base + UHCI_USBCMD));
}

int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
    u16 legsup = 0;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
        dev_dbg(&pdev->dev, "%s: legsup = 0x%04x\n", __func__, legsup);
        goto reset_needed;
    }
    {
        // Clean only when stopped, configured and globally suspended with
        // nothing but resume able to interrupt.
        u16 cmd = inw(static_cast<u16>(base + UHCI_USBCMD));
        if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM)) {
            dev_dbg(&pdev->dev, "%s: cmd = 0x%04x\n", __func__, cmd);
            goto reset_needed;
        }
        u16 intr = inw(static_cast<u16>(base + UHCI_USBINTR));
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
