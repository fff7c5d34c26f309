// Chipset fix-ups run from the PCI fix-up table: south bridges whose HPET
// exists but was left off by the firmware (switched on here, and again on
// resume), E7520-family memory controllers that balance interrupts in
// hardware, and the scrubber erratum of one AMD northbridge.
#include <tovix/bug.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/irqdesc.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io.h>

extern "C" {

unsigned long force_hpet_address;
enum force_hpet_resume_kind force_hpet_resume_type;
int hpet_msi_disable;

} // extern "C"

namespace {

constexpr unsigned long HPET_BASE = 0xfed00000;

// The device to redo the enabling on at resume, and the ICH's register
// block, kept mapped for the same reason.
struct pci_dev *cached_dev;
void __iomem *rcba_base;

constexpr unsigned int ICH_RCBA = 0xf0;
constexpr unsigned int ICH_HPTC = 0x3404;
constexpr u32 ICH_HPTC_ENABLE = 0x80;
constexpr unsigned int OLD_ICH_GEN_CNTL = 0xd0;
constexpr unsigned int VT8237_HPET = 0x68;
constexpr unsigned int NVIDIA_HPET = 0x44;

// Nothing to force when the firmware announced a block, or a fix-up
// already found one.
bool hpet_known() { return hpet_address || force_hpet_address; }

bool hpet_not_forced(struct pci_dev *dev)
{
    if (hpet_force_user)
        return false;
    dev_info(&dev->dev, "HPET not enabled in BIOS. You might try hpet=force boot option\n");
    return true;
}

void old_ich_enable(struct pci_dev *dev)
{
    u32 val = 0;
    pci_read_config_dword(dev, OLD_ICH_GEN_CNTL, &val);
    if (val & (1u << 17)) {
        force_hpet_address = HPET_BASE | (((val >> 15) & 3) << 12);
        dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", force_hpet_address);
        return;
    }
    // Enable, at the first of the four addresses.
    val = (val & ~(7u << 15)) | (4u << 15);
    pci_write_config_dword(dev, OLD_ICH_GEN_CNTL, val);
    pci_read_config_dword(dev, OLD_ICH_GEN_CNTL, &val);
    if (val & (1u << 17)) {
        force_hpet_address = HPET_BASE | (((val >> 15) & 3) << 12);
        dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        cached_dev = dev;
        force_hpet_resume_type = OLD_ICH_FORCE_HPET_RESUME;
        return;
    }
    dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
}

// A configuration access of the ATI probe that failed: said once.
bool ati_warned;
void ati_check(struct pci_dev *dev, int err)
{
    if (err && !ati_warned) {
        ati_warned = true;
        dev_warn(&dev->dev, "SB4X0 configuration access failed\n");
    }
}

u32 ati_revision(struct pci_dev *dev)
{
    u8 b = 0;
    u32 d = 0;
    ati_check(dev, pci_read_config_byte(dev, 0xac, &b));
    ati_check(dev, pci_write_config_byte(dev, 0xac, (u8)(b & ~(1u << 5))));
    ati_check(dev, pci_read_config_dword(dev, 0x70, &d));
    ati_check(dev, pci_write_config_dword(dev, 0x70, d | (1u << 8)));
    ati_check(dev, pci_read_config_dword(dev, PCI_REVISION_ID, &d));
    u32 rev = d & 0xff;
    dev_printk(KERN_DEBUG, &dev->dev, "SB4X0 revision 0x%x\n", rev);
    return rev;
}

} // namespace

extern "C" {

void ich_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known())
        return;
    u32 rcba = 0;
    pci_read_config_dword(dev, ICH_RCBA, &rcba);
    rcba &= 0xffffc000;
    if (!rcba) {
        dev_printk(KERN_DEBUG, &dev->dev, "RCBA disabled; cannot force enable HPET\n");
        return;
    }
    void __iomem *base = ioremap_nocache(rcba, 0x4000);
    if (!base) {
        dev_printk(KERN_DEBUG, &dev->dev, "ioremap failed; cannot force enable HPET\n");
        return;
    }
    auto *hptc = static_cast<u8 __iomem *>(base) + ICH_HPTC;
    u32 val = readl(hptc);
    if (val & ICH_HPTC_ENABLE) {
        force_hpet_address = HPET_BASE | ((val & 3) << 12);
        dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        iounmap(base);
        return;
    }
    writel(val | ICH_HPTC_ENABLE, hptc);
    val = readl(hptc);
    if (!(val & ICH_HPTC_ENABLE)) {
        force_hpet_address = 0;
        iounmap(base);
        dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
        return;
    }
    force_hpet_address = HPET_BASE | ((val & 3) << 12);
    dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
    force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
    // Kept: the resume path sets the bit again.
    rcba_base = base;
}

void old_ich_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known())
        return;
    old_ich_enable(dev);
}

void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
    if (hpet_known() || hpet_not_forced(dev))
        return;
    old_ich_enable(dev);
}

void vt8237_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || hpet_not_forced(dev))
        return;
    u32 val = 0;
    pci_read_config_dword(dev, VT8237_HPET, &val);
    if (val & 0x80) {
        force_hpet_address = val & ~0x3ffu;
        dev_printk(KERN_DEBUG, &dev->dev, "HPET at 0x%lx\n", force_hpet_address);
        return;
    }
    pci_write_config_dword(dev, VT8237_HPET, HPET_BASE | 0x80);
    pci_read_config_dword(dev, VT8237_HPET, &val);
    if (val & 0x80) {
        force_hpet_address = val & ~0x3ffu;
        dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        cached_dev = dev;
        force_hpet_resume_type = VT8237_FORCE_HPET_RESUME;
        return;
    }
    dev_printk(KERN_DEBUG, &dev->dev, "Failed to force enable HPET\n");
}

void ati_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || hpet_not_forced(dev))
        return;
    if (ati_revision(dev) < 0x82)
        return;

    u32 base = 0;
    pci_write_config_dword(dev, 0x14, HPET_BASE);
    pci_read_config_dword(dev, 0x14, &base);

    // The block's interrupt, through the power-management index pair.
    outb(0x72, 0xcd6);
    u8 b = inb(0xcd7);
    outb(0x72, 0xcd6);
    outb((u8)(b | 1), 0xcd7);
    outb(0x72, 0xcd6);
    b = inb(0xcd7);
    if (!(b & 1))
        return;

    u32 d = 0;
    pci_read_config_dword(dev, 0x64, &d);
    pci_write_config_dword(dev, 0x64, d | (1u << 10));
    pci_read_config_dword(dev, 0x64, &d);
    if (!(d & (1u << 10)))
        return;

    force_hpet_address = base;
    force_hpet_resume_type = ATI_FORCE_HPET_RESUME;
    dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
    cached_dev = dev;
}

void nvidia_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || hpet_not_forced(dev))
        return;
    u32 val = 0;
    pci_write_config_dword(dev, NVIDIA_HPET, HPET_BASE | 1);
    pci_read_config_dword(dev, NVIDIA_HPET, &val);
    force_hpet_address = val & ~1u;
    force_hpet_resume_type = NVIDIA_FORCE_HPET_RESUME;
    dev_printk(KERN_DEBUG, &dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
    cached_dev = dev;
}

void force_disable_hpet_msi(struct pci_dev *) { hpet_msi_disable = 1; }

void force_hpet_resume(void)
{
    u32 val = 0;
    struct device *dev = cached_dev ? &cached_dev->dev : nullptr;
    switch (force_hpet_resume_type) {
    case ICH_FORCE_HPET_RESUME: {
        if (!rcba_base)
            return;
        auto *hptc = static_cast<u8 __iomem *>(rcba_base) + ICH_HPTC;
        val = readl(hptc);
        if (!(val & ICH_HPTC_ENABLE))
            writel(val | ICH_HPTC_ENABLE, hptc);
        val = readl(hptc);
        BUG_ON(!(val & ICH_HPTC_ENABLE));
        printk(KERN_DEBUG "Force enabled HPET at resume\n");
        return;
    }
    case OLD_ICH_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_read_config_dword(cached_dev, OLD_ICH_GEN_CNTL, &val);
        val = (val & ~(7u << 15)) | (4u << 15);
        pci_write_config_dword(cached_dev, OLD_ICH_GEN_CNTL, val);
        pci_read_config_dword(cached_dev, OLD_ICH_GEN_CNTL, &val);
        BUG_ON(((val >> 15) & 7) != 4);
        break;
    case VT8237_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_write_config_dword(cached_dev, VT8237_HPET, HPET_BASE | 0x80);
        pci_read_config_dword(cached_dev, VT8237_HPET, &val);
        BUG_ON(!(val & 0x80));
        break;
    case NVIDIA_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_write_config_dword(cached_dev, NVIDIA_HPET, HPET_BASE | 1);
        break;
    case ATI_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_write_config_dword(cached_dev, 0x14, HPET_BASE);
        break;
    default:
        return;
    }
    dev_printk(KERN_DEBUG, dev, "Force enabled HPET at resume\n");
}

void quirk_intel_irqbalance(struct pci_dev *dev)
{
    if (dev->revision > 9)
        return;
    // Device 8 is hidden unless bit 1 says otherwise.
    u8 config = 0;
    pci_read_config_byte(dev, 0xf4, &config);
    pci_write_config_byte(dev, 0xf4, (u8)(config | 0x2));
    u16 word = 0;
    pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
    if (!(word & (1u << 13))) {
        dev_info(&dev->dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
        noirqdebug_setup(const_cast<char *>(""));
        no_irq_affinity = 1;
    }
    if (!(config & 0x2))
        pci_write_config_byte(dev, 0xf4, config);
}

void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
    // The scrubber's read and write are not atomic against the CC6 save
    // area: sequential and redirect scrubbing off.
    u32 val = 0;
    pci_read_config_dword(dev, 0x58, &val);
    if (val & 0x1f)
        pci_write_config_dword(dev, 0x58, val & ~0x1fu);
    pci_read_config_dword(dev, 0x5c, &val);
    if (val & 0x1)
        pci_write_config_dword(dev, 0x5c, val & ~0x1u);
}

} // extern "C"
