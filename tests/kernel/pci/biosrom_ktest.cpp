// The option ROMs the firmware copied below 1 MiB, found again for their
// PCI devices: the network card's boot ROM by the card's own IDs or by an
// ID of its driver's table, none for a function without a ROM, and the
// mapping shows the ROM itself.
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/string.h>
#include <tovix/x86/probe_roms.h>

namespace {

constexpr u16 NIC_VENDOR = 0x8086, NIC_DEVICE = 0x100e; // QEMU's e1000
constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;

// A function that is not on any bus: only its IDs and its driver count.
struct pci_dev stand_in;
const struct pci_device_id family_ids[] = {
    {0x8086, 0x1004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {NIC_VENDOR, NIC_DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};
struct pci_driver family_driver;

void nic_rom_found_by_its_ids(ktest *t)
{
    struct pci_dev *nic = pci_get_device(NIC_VENDOR, NIC_DEVICE, nullptr);
    KT_EXPECT(t, nic != nullptr);
    if (!nic)
        return;
    size_t size = pci_biosrom_size(nic);
    KT_EXPECT(t, size >= 512 && size % 512 == 0);
    auto *rom = static_cast<const volatile u8 __iomem *>(pci_map_biosrom(nic));
    KT_EXPECT(t, rom != nullptr);
    if (rom) {
        KT_EXPECT_EQ(t, readb(rom), 0x55);
        KT_EXPECT_EQ(t, readb(rom + 1), 0xaa);
        // The length byte the firmware's copy carries, and its PCI data.
        KT_EXPECT_EQ(t, (size_t)readb(rom + 2) * 512, size);
        u16 pcir = readw(rom + 0x18);
        KT_EXPECT(t, pcir + 8u <= size);
        if (pcir + 8u <= size) {
            KT_EXPECT_EQ(t, readw(rom + pcir + 4), NIC_VENDOR);
            KT_EXPECT_EQ(t, readw(rom + pcir + 6), NIC_DEVICE);
        }
        pci_unmap_biosrom((void __iomem *)rom);
    }
    pci_dev_put(nic);
}

// No ROM in the firmware's area names edu.
void no_rom_without_one(ktest *t)
{
    struct pci_dev *edu = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
    KT_EXPECT(t, edu != nullptr);
    if (!edu)
        return;
    KT_EXPECT_EQ(t, pci_biosrom_size(edu), 0u);
    KT_EXPECT(t, pci_map_biosrom(edu) == nullptr);
    pci_dev_put(edu);
}

// A function of the NIC's family that is not the NIC: its own IDs find
// nothing, a driver that serves the NIC too finds the NIC's ROM.
void rom_found_through_the_driver_table(ktest *t)
{
    stand_in.vendor = 0x8086;
    stand_in.device = 0x1004;
    stand_in.driver = nullptr;
    KT_EXPECT_EQ(t, pci_biosrom_size(&stand_in), 0u);
    family_driver.id_table = family_ids;
    stand_in.driver = &family_driver;
    struct pci_dev *nic = pci_get_device(NIC_VENDOR, NIC_DEVICE, nullptr);
    KT_EXPECT(t, nic != nullptr);
    if (nic) {
        KT_EXPECT(t, pci_biosrom_size(&stand_in) > 0);
        KT_EXPECT_EQ(t, pci_biosrom_size(&stand_in), pci_biosrom_size(nic));
        void __iomem *rom = pci_map_biosrom(&stand_in);
        KT_EXPECT(t, rom != nullptr);
        if (rom)
            pci_unmap_biosrom(rom);
        pci_dev_put(nic);
    }
    stand_in.driver = nullptr;
}

} // namespace

KTEST_SUITE(pci_biosrom, KTEST_CASE(nic_rom_found_by_its_ids), KTEST_CASE(no_rom_without_one),
            KTEST_CASE(rom_found_through_the_driver_table));
