// Machines whose firmware needs the PCI set-up steered: by DMI identity,
// at the end of the mechanism probe (ISA alignment, bus renumbering,
// device order, scanning every Express device) and once for the ACPI
// road (whether the host bridge's _CRS windows are believed).
#include <tovix/dmi.h>
#include <tovix/init.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/x86/pci.h>

namespace {

int can_skip_ioresource_align(const struct dmi_system_id *d)
{
    pci_probe |= PCI_CAN_SKIP_ISA_ALIGN;
    pr_info("PCI: %s detected, can skip ISA alignment\n", d->ident);
    return 0;
}

int assign_all_busses(const struct dmi_system_id *d)
{
    pci_probe |= PCI_ASSIGN_ALL_BUSSES;
    pr_info("%s detected: enabling PCI bus# renumbering (pci=assign-busses)\n", d->ident);
    return 0;
}

int set_scan_all(const struct dmi_system_id *d)
{
    pr_info("PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
    pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
    return 0;
}

int set_bf_sort(const struct dmi_system_id *d)
{
    if (pci_bf_sort == 0) {
        pci_bf_sort = 3;
        pr_info("PCI: %s detected, enabling pci=bfsort.\n", d->ident);
    }
    return 0;
}

// Dell's OEM record 0xB1 says whether its firmware numbered devices
// breadth first.
void read_dmi_type_b1(const struct dmi_header *dm, void *)
{
    if (dm->type != 0xb1 || dm->length < 8)
        return;
    const u8 *p = reinterpret_cast<const u8 *>(dm) + 4;
    u32 word = (u32)p[4] | (u32)p[5] << 8 | (u32)p[6] << 16 | (u32)p[7] << 24;
    switch ((word >> 9) & 0x03) {
    case 0x00:
        pr_info("dmi type 0xB1 record - unknown flag\n");
        break;
    case 0x01:
        if (pci_bf_sort == 0)
            pci_bf_sort = 3;
        break;
    case 0x02:
        break;
    }
}

int find_sort_method(const struct dmi_system_id *d)
{
    dmi_walk(read_dmi_type_b1, nullptr);
    if (pci_bf_sort == 3) {
        pr_info("PCI: %s detected, enabling pci=bfsort.\n", d->ident);
        return 0;
    }
    return 0;
}

#define SYS(vendor, product) \
    { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) }

constinit const struct dmi_system_id pciprobe_dmi_table[] = {
    {can_skip_ioresource_align, "IBM System x3800", SYS("IBM", "x3800"), nullptr},
    {can_skip_ioresource_align, "IBM System x3850", SYS("IBM", "x3850"), nullptr},
    {can_skip_ioresource_align, "IBM System x3950", SYS("IBM", "x3950"), nullptr},
    {assign_all_busses, "Samsung X20 Laptop", SYS("Samsung Electronics", "SX20S"), nullptr},
    {assign_all_busses, "Compaq EVO N800c", SYS("Compaq", "EVO N800c"), nullptr},
    {set_bf_sort, "Dell PowerEdge 1950", SYS("Dell", "PowerEdge 1950"), nullptr},
    {set_bf_sort, "Dell PowerEdge 1955", SYS("Dell", "PowerEdge 1955"), nullptr},
    {set_bf_sort, "Dell PowerEdge 2900", SYS("Dell", "PowerEdge 2900"), nullptr},
    {set_bf_sort, "Dell PowerEdge 2950", SYS("Dell", "PowerEdge 2950"), nullptr},
    {set_bf_sort, "Dell PowerEdge R900", SYS("Dell", "PowerEdge R900"), nullptr},
    {find_sort_method, "Dell System", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc")}, nullptr},
    {set_bf_sort, "HP ProLiant BL20p G3", SYS("HP", "ProLiant BL20p G3"), nullptr},
    {set_bf_sort, "HP ProLiant BL20p G4", SYS("HP", "ProLiant BL20p G4"), nullptr},
    {set_bf_sort, "HP ProLiant BL30p G1", SYS("HP", "ProLiant BL30p G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL25p G1", SYS("HP", "ProLiant BL25p G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL35p G1", SYS("HP", "ProLiant BL35p G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL45p G1", SYS("HP", "ProLiant BL45p G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL45p G2", SYS("HP", "ProLiant BL45p G2"), nullptr},
    {set_bf_sort, "HP ProLiant BL460c G1", SYS("HP", "ProLiant BL460c G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL465c G1", SYS("HP", "ProLiant BL465c G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL480c G1", SYS("HP", "ProLiant BL480c G1"), nullptr},
    {set_bf_sort, "HP ProLiant BL685c G1", SYS("HP", "ProLiant BL685c G1"), nullptr},
    {set_bf_sort, "HP ProLiant DL360", SYS("HP", "ProLiant DL360"), nullptr},
    {set_bf_sort, "HP ProLiant DL380", SYS("HP", "ProLiant DL380"), nullptr},
    {set_bf_sort, "HP ProLiant DL385 G2", SYS("HP", "ProLiant DL385 G2"), nullptr},
    {set_bf_sort, "HP ProLiant DL585 G2", SYS("HP", "ProLiant DL585 G2"), nullptr},
    {set_scan_all, "Stratus/NEC ftServer", SYS("Stratus", "ftServer"), nullptr},
    {},
};

int set_use_crs(const struct dmi_system_id *)
{
    pci_use_crs = true;
    return 0;
}

int set_nouse_crs(const struct dmi_system_id *)
{
    pci_use_crs = false;
    return 0;
}

int set_ignore_seg(const struct dmi_system_id *id)
{
    pr_info("PCI: %s detected: ignoring ACPI _SEG\n", id->ident);
    pci_ignore_seg = true;
    return 0;
}

constinit const struct dmi_system_id pci_crs_quirks[] = {
    {set_use_crs, "IBM System x3800", SYS("IBM", "x3800"), nullptr},
    {set_use_crs, "ASRock ALiveSATA2-GLAN", {DMI_MATCH(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN")}, nullptr},
    {set_use_crs,
     "ASUS M2V-MX SE",
     {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "M2V-MX SE"),
      DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc.")},
     nullptr},
    {set_use_crs,
     "MSI MS-7253",
     {DMI_MATCH(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"), DMI_MATCH(DMI_BOARD_NAME, "MS-7253"),
      DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")},
     nullptr},
    {set_nouse_crs,
     "Dell Studio 1557",
     {DMI_MATCH(DMI_BOARD_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Studio 1557"),
      DMI_MATCH(DMI_BIOS_VERSION, "A09")},
     nullptr},
    {set_nouse_crs,
     "Thinkpad SL510",
     {DMI_MATCH(DMI_BOARD_VENDOR, "LENOVO"), DMI_MATCH(DMI_BOARD_NAME, "2847DFG"),
      DMI_MATCH(DMI_BIOS_VERSION, "6JET85WW (1.43 )")},
     nullptr},
    {set_ignore_seg, "HP xw9300", SYS("Hewlett-Packard", "HP xw9300 Workstation"), nullptr},
    {},
};

} // namespace

extern "C" {

void dmi_check_pciprobe(void) { dmi_check_system(pciprobe_dmi_table); }

void pci_acpi_crs_quirks(void)
{
    int year;
    if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year < 2008)
        pci_use_crs = false;
    dmi_check_system(pci_crs_quirks);
    // The user's word wins over firmware age and quirks.
    if (pci_probe & PCI_ROOT_NO_CRS)
        pci_use_crs = false;
    else if (pci_probe & PCI_USE__CRS)
        pci_use_crs = true;
    pr_info("PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
            pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

} // extern "C"
