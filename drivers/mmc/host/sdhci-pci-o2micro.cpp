// O2 Micro SD host controller PCI set-up (contract in sdhci-pci-o2micro.h).
//
// A programme step that reads and modifies a register ends the whole
// operation when its read fails, leaving the chip as far as it got (the
// lock bit cleared after a successful unlock); the few steps that act on
// whatever a read gave, failed or not, say so.  Write statuses are not
// looked at, except for the last write of the FUJIN2 programme.  No step
// prints anything.
#include <tovix/export.h>
#include <tovix/io.h>
#include <tovix/pci.h>

#include "sdhci-pci-o2micro.h"

namespace {

constexpr int O2_SD_LOCK_WP = 0xD3;
constexpr u8 O2_LOCK_BIT = 0x80;

// The register window's quirk source and FUJIN2's extra control bit.
constexpr unsigned int O2_SD_VENDOR_SETTING = 0x110;
constexpr unsigned int O2_SD_FUJIN2_CTRL = 0x1C8;

// Read failed: the operation ends with this status.
#define O2_TRY(expr)              \
    do {                          \
        int __ret = (expr);       \
        if (__ret)                \
            return __ret;         \
    } while (0)

int set_lock(struct pci_dev *pdev, bool locked)
{
    u8 v;
    O2_TRY(pci_read_config_byte(pdev, O2_SD_LOCK_WP, &v));
    v = locked ? (u8)(v | O2_LOCK_BIT) : (u8)(v & ~O2_LOCK_BIT);
    pci_write_config_byte(pdev, O2_SD_LOCK_WP, v);
    return 0;
}

// Byte read-modify-write: clear then set.
int modify_byte(struct pci_dev *pdev, int where, u8 clear, u8 set)
{
    u8 v;
    O2_TRY(pci_read_config_byte(pdev, where, &v));
    pci_write_config_byte(pdev, where, (u8)((v & ~clear) | set));
    return 0;
}

int modify_dword(struct pci_dev *pdev, int where, u32 clear, u32 set)
{
    u32 v;
    O2_TRY(pci_read_config_dword(pdev, where, &v));
    pci_write_config_dword(pdev, where, (v & ~clear) | set);
    return 0;
}

// The value a read gave, failed or not.
u32 read_unchecked(struct pci_dev *pdev, int where)
{
    u32 v = 0;
    pci_read_config_dword(pdev, where, &v);
    return v;
}

int first_generation(struct pci_dev *pdev)
{
    O2_TRY(set_lock(pdev, false));
    pci_write_config_byte(pdev, 0xEE, 0x08);
    O2_TRY(modify_byte(pdev, 0xEC, 0, 0x20));
    O2_TRY(modify_byte(pdev, 0xE0, 0, 0x01));
    pci_write_config_byte(pdev, 0xE0, 0x73);
    pci_write_config_byte(pdev, 0xE2, 0x39);
    pci_write_config_byte(pdev, 0xE7, 0x08);
    O2_TRY(modify_byte(pdev, 0xF1, 0, 0x08));
    return set_lock(pdev, true);
}

// The clock-base set-up third-generation chips and some FUJIN2 steppings
// share: 0x304's top half from its top byte, bit 22 of 0x3E4 with it.
void clock_base(struct pci_dev *pdev, bool allow_1f34)
{
    const u32 v = read_unchecked(pdev, 0x304);
    if (allow_1f34 && (v >> 24) == 0x01) {
        pci_write_config_dword(pdev, 0x304, (v & 0xFFFF) | 0x1F340000);
        return;
    }
    pci_write_config_dword(pdev, 0x304, (v & 0xFFFF) | 0x2C280000);
    pci_write_config_dword(pdev, 0x3E4, read_unchecked(pdev, 0x3E4) | 0x400000);
}

int second_generation(struct sdhci_pci_chip *chip, bool fujin2)
{
    struct pci_dev *pdev = chip->pdev;
    O2_TRY(set_lock(pdev, false));
    if (fujin2) {
        const u32 top = read_unchecked(pdev, 0xDC) >> 24;
        if (top == 0x11 || top == 0x12) {
            clock_base(pdev, false);
            pci_write_config_byte(pdev, 0x300, 0x44);
            // These steppings need nothing more; the chip is locked as
            // after every other programme.
            return set_lock(pdev, true);
        }
    }
    u32 v;
    if (!pci_read_config_dword(pdev, 0xDC, &v)) {
        pci_write_config_dword(pdev, 0xDC, v & ~0x2000u);
        if (!pci_read_config_dword(pdev, 0xD4, &v))
            pci_write_config_dword(pdev, 0xD4, v | 0x40);
    }
    O2_TRY(modify_dword(pdev, 0x328, 0x0000FF00, 0x07E0C800));
    O2_TRY(modify_dword(pdev, 0xEC, 0, 0x3));
    O2_TRY(modify_dword(pdev, 0x304, ~0xE0C0F8F1u, 0x18270106));
    O2_TRY(modify_dword(pdev, 0x330, 0xE0, 0));
    if (fujin2)
        sdhci_pci_o2_fujin2_pci_init(chip);
    return set_lock(pdev, true);
}

int third_generation(struct pci_dev *pdev)
{
    O2_TRY(set_lock(pdev, false));
    clock_base(pdev, true);
    pci_write_config_byte(pdev, 0x300, 0x55);
    return set_lock(pdev, true);
}

} // namespace

extern "C" {

int sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip)
{
    struct pci_dev *pdev = chip->pdev;
    O2_TRY(modify_dword(pdev, 0x88, 0x7000, 0));
    O2_TRY(modify_dword(pdev, 0x64, 0x80800, 0x400));
    O2_TRY(modify_dword(pdev, 0xD4, 0, 0x10));
    pci_write_config_dword(pdev, 0x350, 0x2492);
    O2_TRY(modify_dword(pdev, 0x68, 0x3000, 0));
    O2_TRY(modify_dword(pdev, 0x334, 0x1FE, 0xCC));
    O2_TRY(modify_dword(pdev, 0x300, 0xFF, 0x66));
    O2_TRY(modify_dword(pdev, 0x35C, 0xFC, 0x84));
    O2_TRY(modify_dword(pdev, 0x3E0, ~0xBFDFFFFFu, 0x30000000));
    O2_TRY(modify_dword(pdev, 0xE0, 0xF0000000, 0x30000000));
    u32 v;
    O2_TRY(pci_read_config_dword(pdev, 0xFC, &v));
    return pci_write_config_dword(pdev, 0xFC, (v & ~0xF0000u) | 0x80000);
}
EXPORT_SYMBOL(sdhci_pci_o2_fujin2_pci_init);

int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip)
{
    switch (chip->pdev->device) {
    case PCI_DEVICE_ID_O2_8220:
    case PCI_DEVICE_ID_O2_8221:
    case PCI_DEVICE_ID_O2_8320:
    case PCI_DEVICE_ID_O2_8321:
        return first_generation(chip->pdev);
    case PCI_DEVICE_ID_O2_SDS0:
    case PCI_DEVICE_ID_O2_SDS1:
        return second_generation(chip, false);
    case PCI_DEVICE_ID_O2_FUJIN2:
        return second_generation(chip, true);
    case PCI_DEVICE_ID_O2_SEABIRD0:
    case PCI_DEVICE_ID_O2_SEABIRD1:
        return third_generation(chip->pdev);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(sdhci_pci_o2_probe);

int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot)
{
    const unsigned short device = slot->chip->pdev->device;
    switch (device) {
    case PCI_DEVICE_ID_O2_SDS0:
    case PCI_DEVICE_ID_O2_SDS1:
    case PCI_DEVICE_ID_O2_FUJIN2:
    case PCI_DEVICE_ID_O2_SEABIRD0:
    case PCI_DEVICE_ID_O2_SEABIRD1:
        break;
    default:
        return 0;
    }
    struct sdhci_host *host = slot->host;
    if (readl((u8 __iomem *)host->ioaddr + O2_SD_VENDOR_SETTING) & 0x1)
        host->quirks |= SDHCI_QUIRK_MULTIBLOCK_READ_ACMD12;
    if (device == PCI_DEVICE_ID_O2_FUJIN2) {
        u8 __iomem *ctrl = (u8 __iomem *)host->ioaddr + O2_SD_FUJIN2_CTRL;
        writel(readl(ctrl) | 0x1000, ctrl);
    }
    return 0;
}
EXPORT_SYMBOL(sdhci_pci_o2_probe_slot);

int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip)
{
    sdhci_pci_o2_probe(chip);
    return 0;
}
EXPORT_SYMBOL(sdhci_pci_o2_resume);

} // extern "C"
