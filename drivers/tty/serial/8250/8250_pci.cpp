// The PCI driver "serial": 8250-compatible UARTs on PCI boards.  A board
// is either named by the identification table (which points into the board
// table) or, matched by its class alone, measured by the BAR heuristic.
// Vendor-specific set-up goes through the quirk entry found for the
// function (8250_pci_quirks.cpp); the ports themselves are ordinary 8250
// lines, registered and autoconfigured by the 8250 core.
#include <tovix/8250_pci.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "8250.h"

// Names of the usual form: flags = BAR (+ one port per BAR), ports 8 bytes
// apart from offset 0; a trailing _200 puts them 0x200 apart.
constinit const struct pciserial_board pci_boards[] = {
    {0, 1, 115200, 8, 0, 0}, // pbn_default
    {0x00, 1, 115200, 8, 0, 0}, // pbn_b0_1_115200
    {0x00, 2, 115200, 8, 0, 0}, // pbn_b0_2_115200
    {0x00, 4, 115200, 8, 0, 0}, // pbn_b0_4_115200
    {0x00, 5, 115200, 8, 0, 0}, // pbn_b0_5_115200
    {0x00, 8, 115200, 8, 0, 0}, // pbn_b0_8_115200
    {0x00, 1, 921600, 8, 0, 0}, // pbn_b0_1_921600
    {0x00, 2, 921600, 8, 0, 0}, // pbn_b0_2_921600
    {0x00, 4, 921600, 8, 0, 0}, // pbn_b0_4_921600
    {0x00, 2, 1130000, 8, 0, 0}, // pbn_b0_2_1130000
    {0x00, 4, 1152000, 8, 0, 0}, // pbn_b0_4_1152000
    {0x00, 2, 1152000, 0x200, 0, 0}, // pbn_b0_2_1152000_200
    {0x00, 4, 1152000, 0x200, 0, 0}, // pbn_b0_4_1152000_200
    {0x00, 8, 1152000, 0x200, 0, 0}, // pbn_b0_8_1152000_200
    {0x00, 2, 1843200, 8, 0, 0}, // pbn_b0_2_1843200
    {0x00, 4, 1843200, 8, 0, 0}, // pbn_b0_4_1843200
    {0x00, 2, 1843200, 0x200, 0, 0}, // pbn_b0_2_1843200_200
    {0x00, 4, 1843200, 0x200, 0, 0}, // pbn_b0_4_1843200_200
    {0x00, 8, 1843200, 0x200, 0, 0}, // pbn_b0_8_1843200_200
    {0x00, 1, 4000000, 8, 0, 0}, // pbn_b0_1_4000000
    {0x08, 1, 115200, 8, 0, 0}, // pbn_b0_bt_1_115200
    {0x08, 2, 115200, 8, 0, 0}, // pbn_b0_bt_2_115200
    {0x08, 4, 115200, 8, 0, 0}, // pbn_b0_bt_4_115200
    {0x08, 8, 115200, 8, 0, 0}, // pbn_b0_bt_8_115200
    {0x08, 1, 460800, 8, 0, 0}, // pbn_b0_bt_1_460800
    {0x08, 2, 460800, 8, 0, 0}, // pbn_b0_bt_2_460800
    {0x08, 4, 460800, 8, 0, 0}, // pbn_b0_bt_4_460800
    {0x08, 1, 921600, 8, 0, 0}, // pbn_b0_bt_1_921600
    {0x08, 2, 921600, 8, 0, 0}, // pbn_b0_bt_2_921600
    {0x08, 4, 921600, 8, 0, 0}, // pbn_b0_bt_4_921600
    {0x08, 8, 921600, 8, 0, 0}, // pbn_b0_bt_8_921600
    {0x01, 1, 115200, 8, 0, 0}, // pbn_b1_1_115200
    {0x01, 2, 115200, 8, 0, 0}, // pbn_b1_2_115200
    {0x01, 4, 115200, 8, 0, 0}, // pbn_b1_4_115200
    {0x01, 8, 115200, 8, 0, 0}, // pbn_b1_8_115200
    {0x01, 16, 115200, 8, 0, 0}, // pbn_b1_16_115200
    {0x01, 1, 921600, 8, 0, 0}, // pbn_b1_1_921600
    {0x01, 2, 921600, 8, 0, 0}, // pbn_b1_2_921600
    {0x01, 4, 921600, 8, 0, 0}, // pbn_b1_4_921600
    {0x01, 8, 921600, 8, 0, 0}, // pbn_b1_8_921600
    {0x01, 2, 1250000, 8, 0, 0}, // pbn_b1_2_1250000
    {0x09, 1, 115200, 8, 0, 0}, // pbn_b1_bt_1_115200
    {0x09, 2, 115200, 8, 0, 0}, // pbn_b1_bt_2_115200
    {0x09, 4, 115200, 8, 0, 0}, // pbn_b1_bt_4_115200
    {0x09, 2, 921600, 8, 0, 0}, // pbn_b1_bt_2_921600
    {0x01, 1, 1382400, 8, 0, 0}, // pbn_b1_1_1382400
    {0x01, 2, 1382400, 8, 0, 0}, // pbn_b1_2_1382400
    {0x01, 4, 1382400, 8, 0, 0}, // pbn_b1_4_1382400
    {0x01, 8, 1382400, 8, 0, 0}, // pbn_b1_8_1382400
    {0x02, 1, 115200, 8, 0, 0}, // pbn_b2_1_115200
    {0x02, 2, 115200, 8, 0, 0}, // pbn_b2_2_115200
    {0x02, 4, 115200, 8, 0, 0}, // pbn_b2_4_115200
    {0x02, 8, 115200, 8, 0, 0}, // pbn_b2_8_115200
    {0x02, 1, 460800, 8, 0, 0}, // pbn_b2_1_460800
    {0x02, 4, 460800, 8, 0, 0}, // pbn_b2_4_460800
    {0x02, 8, 460800, 8, 0, 0}, // pbn_b2_8_460800
    {0x02, 16, 460800, 8, 0, 0}, // pbn_b2_16_460800
    {0x02, 1, 921600, 8, 0, 0}, // pbn_b2_1_921600
    {0x02, 4, 921600, 8, 0, 0}, // pbn_b2_4_921600
    {0x02, 8, 921600, 8, 0, 0}, // pbn_b2_8_921600
    {0x02, 8, 1152000, 8, 0, 0}, // pbn_b2_8_1152000
    {0x0a, 1, 115200, 8, 0, 0}, // pbn_b2_bt_1_115200
    {0x0a, 2, 115200, 8, 0, 0}, // pbn_b2_bt_2_115200
    {0x0a, 4, 115200, 8, 0, 0}, // pbn_b2_bt_4_115200
    {0x0a, 2, 921600, 8, 0, 0}, // pbn_b2_bt_2_921600
    {0x0a, 4, 921600, 8, 0, 0}, // pbn_b2_bt_4_921600
    {0x03, 2, 115200, 8, 0, 0}, // pbn_b3_2_115200
    {0x03, 4, 115200, 8, 0, 0}, // pbn_b3_4_115200
    {0x03, 8, 115200, 8, 0, 0}, // pbn_b3_8_115200
    {0x04, 2, 921600, 8, 0, 0}, // pbn_b4_bt_2_921600
    {0x04, 4, 921600, 8, 0, 0}, // pbn_b4_bt_4_921600
    {0x04, 8, 921600, 8, 0, 0}, // pbn_b4_bt_8_921600
    {0x02, 2, 921600, 0x400, 7, 0}, // pbn_panacom
    {0x0a, 2, 921600, 0x400, 7, 0}, // pbn_panacom2
    {0x0a, 4, 921600, 0x400, 7, 0}, // pbn_panacom4
    {0x02, 4, 921600, 0x20, 2, 0x03}, // pbn_plx_romulus
    {0x100, 32, 115200, 8, 0, 0}, // pbn_oxsemi
    {0, 1, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_1_4000000
    {0, 2, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_2_4000000
    {0, 4, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_4_4000000
    {0, 8, 4000000, 0x200, 0, 0x1000}, // pbn_oxsemi_8_4000000
    {0, 32, 921600, 0x20, 2, 0x10000}, // pbn_intel_i960
    {0x80, 1, 458333, 8, 0, 0x20178}, // pbn_sgi_ioc3
    {0, 4, 921600, 0x40, 2, 0x200}, // pbn_computone_4
    {0, 6, 921600, 0x40, 2, 0x200}, // pbn_computone_6
    {0, 8, 921600, 0x40, 2, 0x200}, // pbn_computone_8
    {0, 8, 460800, 0x100, 4, 0}, // pbn_sbsxrsio
    {0, 2, 921600, 0x200, 0, 0}, // pbn_exar_XR17C152
    {0, 4, 921600, 0x200, 0, 0}, // pbn_exar_XR17C154
    {0, 8, 921600, 0x200, 0, 0}, // pbn_exar_XR17C158
    {0, 2, 7812500, 0x400, 0, 0}, // pbn_exar_XR17V352
    {0, 4, 7812500, 0x400, 0, 0}, // pbn_exar_XR17V354
    {0, 8, 7812500, 0x400, 0, 0}, // pbn_exar_XR17V358
    {0, 1, 921600, 0x200, 0, 0}, // pbn_exar_ibm_saturn
    {0, 1, 8333333, 0, 0, 0}, // pbn_pasemi_1682M
    {0, 2, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_2
    {0, 4, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_4
    {0, 8, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_8
    {0, 16, 3686400, 0x10, 0, 0x800}, // pbn_ni8430_16
    {0, 1, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_1_3906250
    {0, 2, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_2_3906250
    {0, 4, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_4_3906250
    {0, 8, 3906250, 0x200, 0, 0x1000}, // pbn_ADDIDATA_PCIe_8_3906250
    {0x08, 2, 921600, 0, 2, 0}, // pbn_ce4100_1_115200
    {0, 1, 2764800, 0x80, 2, 0}, // pbn_byt
    {0, 1, 2764800, 0, 2, 0}, // pbn_qrk
    {0, 8, 115200, 0x200, 0, 0}, // pbn_omegapci
    {0, 2, 115200, 0, 0, 0}, // pbn_NETMOS9900_2s_115200
    {0, 1, 115200, 0, 2, 0}, // pbn_brcm_trumanage
    {0, 4, 115200, 8, 0, 0x40}, // pbn_fintek_4
    {0, 8, 115200, 8, 0, 0x40}, // pbn_fintek_8
    {0, 12, 115200, 8, 0, 0x40}, // pbn_fintek_12
};
static_assert(sizeof(pci_boards) / sizeof(pci_boards[0]) == pbn_count);

#define E(v, d, b) {(v), (d), PCI_ANY_ID, PCI_ANY_ID, 0, 0, (b)}
#define S(v, d, sv, sd, b) {(v), (d), (sv), (sd), 0, 0, (b)}
// Matched in order: a board with subsystem identifiers comes before the
// same chip's catch-all entry; the class entries come last.
constinit const struct pci_device_id serial_pci_tbl[] = {
    S(0x13fe, 0x3620, 0x3620, 0x0001, pbn_b2_8_921600),
    E(0x10b5, 0x1076, pbn_b2_8_921600),
    S(0x10b5, 0x9030, 0x155f, 0xf010, pbn_b2_8_921600),
    S(0x13fe, 0x3618, 0x3618, PCI_ANY_ID, pbn_b0_4_921600),
    S(0x13fe, 0xf618, 0x3618, PCI_ANY_ID, pbn_b0_4_921600),
    S(0x11cb, 0x9501, 0x11cb, 0xa004, pbn_b0_4_921600),
    E(0x14d2, 0xa003, pbn_b0_4_921600),
    E(0x14d2, 0xa004, pbn_b0_4_921600),
    E(0x14d2, 0xa009, pbn_b0_4_921600),
    E(0x14d2, 0xa007, pbn_b0_4_921600),
    E(0x14d2, 0xa008, pbn_b0_4_921600),
    E(0x14d2, 0xa310, pbn_b0_4_921600),
    E(0x14d2, 0xa312, pbn_b0_4_921600),
    E(0x14d2, 0xa314, pbn_b0_4_921600),
    E(0x14d2, 0xa315, pbn_b0_4_921600),
    S(0x1982, 0x1600, 0x1204, 0x0004, pbn_b0_4_921600),
    S(0x1982, 0x1600, 0x1208, 0x0004, pbn_b0_4_921600),
    S(0x1982, 0x16ff, 0x1208, 0x0004, pbn_b0_4_921600),
    S(0x1982, 0x1700, 0x1204, 0x0004, pbn_b0_4_921600),
    S(0x1982, 0x1700, 0x1208, 0x0004, pbn_b0_4_921600),
    S(0x1982, 0x17ff, 0x1208, 0x0004, pbn_b0_4_921600),
    S(0x11b0, 0x0001, 0x12c4, 0x0001, pbn_b1_8_1382400),
    S(0x11b0, 0x0002, 0x12c4, 0x0001, pbn_b1_8_1382400),
    S(0x11b0, 0x0001, 0x12c4, 0x0002, pbn_b1_4_1382400),
    S(0x11b0, 0x0002, 0x12c4, 0x0002, pbn_b1_4_1382400),
    S(0x11b0, 0x0001, 0x12c4, 0x0003, pbn_b1_2_1382400),
    S(0x11b0, 0x0002, 0x12c4, 0x0003, pbn_b1_2_1382400),
    S(0x11b0, 0x0002, 0x12c4, 0x0004, pbn_b1_8_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x0005, pbn_b1_8_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x0009, pbn_b1_8_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x000a, pbn_b1_8_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x0006, pbn_b1_4_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x0007, pbn_b1_4_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x000b, pbn_b1_4_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x0008, pbn_b1_2_921600),
    S(0x11b0, 0x0002, 0x12c4, 0x000c, pbn_b1_2_1250000),
    S(0x1415, 0x9501, 0x12c4, 0x0201, pbn_b0_2_1843200),
    S(0x1415, 0x9501, 0x12c4, 0x0202, pbn_b0_4_1843200),
    S(0x1415, 0x9501, 0x14db, 0x2150, pbn_b0_4_1152000),
    S(0x1415, 0x9501, 0x131f, 0x2050, pbn_b0_4_1152000),
    S(0x13a8, 0x0152, 0x12c4, 0x0300, pbn_b0_2_1843200_200),
    S(0x13a8, 0x0152, 0x12c4, 0x0310, pbn_b0_2_1843200_200),
    S(0x13a8, 0x0152, 0x12c4, 0x0320, pbn_b0_2_1843200_200),
    S(0x13a8, 0x0152, 0x12c4, 0x0330, pbn_b0_2_1843200_200),
    S(0x13a8, 0x0154, 0x12c4, 0x0301, pbn_b0_4_1843200_200),
    S(0x13a8, 0x0154, 0x12c4, 0x0311, pbn_b0_4_1843200_200),
    S(0x13a8, 0x0154, 0x12c4, 0x0321, pbn_b0_4_1843200_200),
    S(0x13a8, 0x0154, 0x12c4, 0x0331, pbn_b0_4_1843200_200),
    S(0x13a8, 0x0158, 0x12c4, 0x0302, pbn_b0_8_1843200_200),
    S(0x13a8, 0x0158, 0x12c4, 0x0312, pbn_b0_8_1843200_200),
    S(0x13a8, 0x0158, 0x12c4, 0x0322, pbn_b0_8_1843200_200),
    S(0x13a8, 0x0158, 0x12c4, 0x0332, pbn_b0_8_1843200_200),
    S(0x13a8, 0x0152, 0x1014, 0x03d4, pbn_exar_ibm_saturn),
    E(0x135e, 0x7101, pbn_b2_bt_1_115200),
    E(0x135e, 0x7201, pbn_b2_bt_2_115200),
    E(0x135e, 0x7202, pbn_b2_bt_2_115200),
    E(0x10b5, 0xa001, pbn_b2_bt_2_115200),
    E(0x15aa, 0x2000, pbn_b2_bt_2_115200),
    E(0x135e, 0x7402, pbn_b2_bt_4_115200),
    E(0x135e, 0x7401, pbn_b2_bt_4_115200),
    E(0x135e, 0x7801, pbn_b2_8_115200),
    E(0x135e, 0x7804, pbn_b2_8_115200),
    S(0x10b5, 0x9050, 0x10b5, 0x1588, pbn_b2_8_115200),
    E(0x135e, 0x7803, pbn_b2_8_460800),
    S(0x10b5, 0x9050, 0x12e0, 0x0021, pbn_b2_8_460800),
    S(0x10b5, 0x9050, 0x124d, 0xf010, pbn_b2_8_460800),
    E(0x10b5, 0x1103, pbn_b2_bt_2_921600),
    E(0x131f, 0x1030, pbn_b2_bt_2_921600),
    E(0x131f, 0x1031, pbn_b2_bt_2_921600),
    E(0x131f, 0x1032, pbn_b2_bt_2_921600),
    E(0x10b5, 0x1077, pbn_b2_4_921600),
    S(0x10b5, 0x9030, 0x155f, 0xf001, pbn_b2_4_921600),
    S(0x10b5, 0x9050, 0x10b5, 0x1584, pbn_b2_4_115200),
    S(0x10b5, 0x9030, 0x12fe, 0x0111, pbn_b2_4_115200),
    S(0x10b5, 0x9050, 0xd84d, 0x4055, pbn_b2_4_115200),
    E(0x135c, 0x0170, pbn_b2_4_115200),
    E(0x135c, 0x01a0, pbn_b2_4_115200),
    E(0x135a, 0x0dc0, pbn_b2_4_115200),
    S(0x10b5, 0x9050, 0x11a9, 0x5334, pbn_panacom),
    E(0x14d4, 0x0400, pbn_panacom4),
    E(0x14d4, 0x0402, pbn_panacom2),
    S(0x10b5, 0x9050, 0x12e0, 0x0031, pbn_b2_4_460800),
    S(0x10b5, 0x9050, 0x124d, 0xf001, pbn_b2_4_460800),
    S(0x10b5, 0x9050, 0x12e0, 0x0011, pbn_b2_16_460800),
    S(0x10b5, 0x9050, 0x12e0, 0x0041, pbn_b2_16_460800),
    S(0x10b5, 0x106a, 0x10b5, 0x106a, pbn_plx_romulus),
    E(0x135c, 0x0010, pbn_b1_4_115200),
    E(0x135c, 0x0040, pbn_b1_4_115200),
    E(0x135c, 0x0120, pbn_b1_4_115200),
    E(0x135c, 0x0140, pbn_b1_4_115200),
    E(0x135c, 0x0020, pbn_b1_2_115200),
    E(0x135c, 0x0030, pbn_b1_2_115200),
    E(0x135c, 0x0130, pbn_b1_2_115200),
    E(0x135c, 0x0150, pbn_b1_2_115200),
    E(0x135c, 0x0181, pbn_b2_2_115200),
    E(0x135c, 0x01b1, pbn_b2_2_115200),
    E(0x135c, 0x0180, pbn_b2_2_115200),
    E(0x135c, 0x01b0, pbn_b2_2_115200),
    E(0x135a, 0x0d80, pbn_b2_2_115200),
    E(0x135c, 0x0050, pbn_b1_8_115200),
    E(0x135c, 0x0060, pbn_b1_8_115200),
    E(0x1093, 0xd150, pbn_b1_8_115200),
    E(0x1093, 0xd1f0, pbn_b1_8_115200),
    E(0x10e8, 0x818e, pbn_b1_8_115200),
    E(0x135c, 0x0190, pbn_b2_1_115200),
    E(0x135c, 0x01c0, pbn_b2_1_115200),
    E(0x103c, 0x1290, pbn_b2_1_115200),
    E(0x135c, 0x01e0, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x0800, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x1d00, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x2600, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x2700, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x3c00, pbn_b0_8_115200),
    S(0x1522, 0x0100, 0x1522, 0x3d00, pbn_b0_8_115200),
    E(0x15b8, 0x700f, pbn_b0_8_115200),
    E(0x1415, 0x9505, pbn_b0_bt_2_921600),
    E(0x1415, 0x9521, pbn_b0_bt_2_921600),
    E(0x14d2, 0xa306, pbn_b0_bt_2_921600),
    E(0x131f, 0x2030, pbn_b0_bt_2_921600),
    E(0x131f, 0x2031, pbn_b0_bt_2_921600),
    E(0x131f, 0x2032, pbn_b0_bt_2_921600),
    S(0x1415, 0x950a, 0x131f, 0x2500, pbn_b0_2_115200),
    S(0x1415, 0x950a, 0x131f, 0x2530, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x0200, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x0400, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x0600, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x0c00, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x2200, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x2300, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x3200, pbn_b0_2_115200),
    S(0x1522, 0x0100, 0x1522, 0x3300, pbn_b0_2_115200),
    E(0x15b8, 0x7001, pbn_b0_2_115200),
    E(0x15b8, 0x700a, pbn_b0_2_115200),
    E(0x15b8, 0x700d, pbn_b0_2_115200),
    E(0x1415, 0x950a, pbn_b0_2_1130000),
    S(0x1415, 0x950b, 0x1415, 0x0001, pbn_b0_1_921600),
    E(0x14d2, 0xa001, pbn_b0_1_921600),
    E(0x131f, 0x2000, pbn_b0_1_921600),
    E(0x131f, 0x2001, pbn_b0_1_921600),
    E(0x131f, 0x2002, pbn_b0_1_921600),
    E(0x1415, 0x9501, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x0300, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x0500, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x0700, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x0d00, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x2400, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x2500, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x3400, pbn_b0_4_115200),
    S(0x1522, 0x0100, 0x1522, 0x3500, pbn_b0_4_115200),
    E(0x15b8, 0x7000, pbn_b0_4_115200),
    E(0x15b8, 0x7009, pbn_b0_4_115200),
    E(0x15b8, 0x700c, pbn_b0_4_115200),
    E(0x1415, 0x9538, pbn_b2_8_1152000),
    E(0x1415, 0xc101, pbn_b0_1_4000000),
    E(0x1415, 0xc105, pbn_b0_1_4000000),
    E(0x1415, 0xc120, pbn_b0_1_4000000),
    E(0x1415, 0xc124, pbn_b0_1_4000000),
    E(0x1415, 0xc140, pbn_b0_1_4000000),
    E(0x1415, 0xc141, pbn_b0_1_4000000),
    E(0x1415, 0xc144, pbn_b0_1_4000000),
    E(0x1415, 0xc145, pbn_b0_1_4000000),
    E(0x1415, 0xc11b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc11f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc138, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc13d, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc40b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc40f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc41b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc41f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc42b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc42f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc43b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc43f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc44b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc44f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc45b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc45f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc46b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc46f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc47b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc47f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc48b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc48f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc49b, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc49f, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4ab, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4af, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4bb, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4bf, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4cb, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc4cf, pbn_oxsemi_1_4000000),
    S(0x1522, 0x4000, 0x1522, 0x4001, pbn_oxsemi_1_4000000),
    E(0x14d2, 0xa010, pbn_oxsemi_1_4000000),
    E(0x1415, 0xc158, pbn_oxsemi_2_4000000),
    E(0x1415, 0xc15d, pbn_oxsemi_2_4000000),
    S(0x1522, 0x4000, 0x1522, 0x4002, pbn_oxsemi_2_4000000),
    S(0x114f, 0x00f6, 0x1014, PCI_ANY_ID, pbn_oxsemi_2_4000000),
    E(0x14d2, 0xa012, pbn_oxsemi_2_4000000),
    E(0x14d2, 0xa016, pbn_oxsemi_2_4000000),
    E(0x14d2, 0xa017, pbn_oxsemi_2_4000000),
    E(0x1415, 0xc208, pbn_oxsemi_4_4000000),
    E(0x1415, 0xc20d, pbn_oxsemi_4_4000000),
    S(0x1522, 0x4000, 0x1522, 0x4004, pbn_oxsemi_4_4000000),
    E(0x14d2, 0xa013, pbn_oxsemi_4_4000000),
    E(0x1415, 0xc308, pbn_oxsemi_8_4000000),
    E(0x1415, 0xc30d, pbn_oxsemi_8_4000000),
    S(0x1522, 0x4000, 0x1522, 0x4008, pbn_oxsemi_8_4000000),
    E(0x14d2, 0xa014, pbn_oxsemi_8_4000000),
    S(0x124b, 0x0001, 0x124b, 0x0108, pbn_sbsxrsio),
    S(0x124b, 0x0001, 0x124b, 0x0208, pbn_sbsxrsio),
    S(0x124b, 0x0001, 0x124b, 0x0308, pbn_sbsxrsio),
    S(0x124b, 0x0001, 0x124b, 0x0408, pbn_sbsxrsio),
    E(0x11c1, 0x0480, pbn_b1_1_115200),
    S(0x127a, 0x1004, 0x1048, 0x1500, pbn_b1_1_115200),
    S(0x103c, 0x1048, 0x103c, 0x1301, pbn_b1_1_115200),
    E(0x14d2, 0xa005, pbn_b0_2_921600),
    E(0x14d2, 0x8010, pbn_b1_1_921600),
    E(0x14d2, 0x8020, pbn_b1_bt_2_921600),
    E(0x14d2, 0x8040, pbn_b0_bt_4_921600),
    E(0x131f, 0x2050, pbn_b0_bt_4_921600),
    E(0x131f, 0x2051, pbn_b0_bt_4_921600),
    E(0x131f, 0x2052, pbn_b0_bt_4_921600),
    E(0x14d2, 0x8080, pbn_b0_bt_8_921600),
    E(0x131f, 0x2080, pbn_b0_bt_8_921600),
    E(0x131f, 0x2081, pbn_b0_bt_8_921600),
    E(0x131f, 0x2082, pbn_b0_bt_8_921600),
    E(0x14d2, 0x8028, pbn_b4_bt_2_921600),
    E(0x14d2, 0x8048, pbn_b4_bt_4_921600),
    E(0x14d2, 0x8088, pbn_b4_bt_8_921600),
    E(0x131f, 0x1000, pbn_b2_1_460800),
    E(0x131f, 0x1001, pbn_b2_1_460800),
    E(0x131f, 0x1002, pbn_b2_1_460800),
    E(0x131f, 0x1050, pbn_b2_bt_4_921600),
    E(0x131f, 0x1051, pbn_b2_bt_4_921600),
    E(0x131f, 0x1052, pbn_b2_bt_4_921600),
    S(0x8e0e, 0x0302, 0x8e0e, 0x0001, pbn_computone_4),
    S(0x8e0e, 0x0302, 0x8e0e, 0x0002, pbn_computone_8),
    S(0x8e0e, 0x0302, 0x8e0e, 0x0003, pbn_computone_6),
    E(0x1415, 0x9511, pbn_oxsemi),
    S(0x1409, 0x7168, 0x1409, PCI_ANY_ID, pbn_b0_bt_1_921600),
    {0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070000, 0xffff00, pbn_b0_bt_1_921600},
    {0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070200, 0xffff00, pbn_b0_bt_1_921600},
    E(0x14db, 0x2180, pbn_b0_bt_8_115200),
    E(0x14db, 0x2182, pbn_b0_bt_8_115200),
    E(0x1407, 0x0100, pbn_b0_bt_2_115200),
    E(0x1407, 0x0101, pbn_b0_bt_2_115200),
    E(0x1407, 0x0102, pbn_b0_bt_2_115200),
    E(0x1407, 0x0120, pbn_b0_bt_2_115200),
    E(0x1407, 0x0121, pbn_b0_bt_2_115200),
    S(0x9710, 0x9835, 0x1014, 0x0299, pbn_b0_bt_2_115200),
    S(0x9710, 0x9865, 0xa000, 0x3002, pbn_b0_bt_2_115200),
    E(0x5372, 0x6872, pbn_b0_bt_2_115200),
    E(0x4348, 0x5046, pbn_b0_bt_2_115200),
    E(0x4348, 0x3253, pbn_b0_bt_2_115200),
    E(0x1407, 0x0180, pbn_b0_bt_4_460800),
    E(0x1407, 0x0181, pbn_b0_bt_4_460800),
    E(0x1407, 0x0200, pbn_b0_bt_2_460800),
    E(0x1407, 0x0201, pbn_b0_bt_2_460800),
    E(0x1407, 0x0202, pbn_b0_bt_2_460800),
    E(0x1407, 0x0500, pbn_b0_bt_1_115200),
    E(0x1407, 0x0600, pbn_b0_bt_1_460800),
    E(0x1028, 0x0012, pbn_b1_1_1382400),
    E(0x1028, 0x0008, pbn_b1_1_1382400),
    S(0x8086, 0x1960, 0xe4bf, PCI_ANY_ID, pbn_intel_i960),
    E(0x115d, 0x0103, pbn_b0_1_115200),
    E(0x115d, 0x0101, pbn_b0_1_115200),
    E(0x151f, 0x0000, pbn_b0_1_115200),
    S(0x1522, 0x0100, 0x1522, 0x2000, pbn_b0_1_115200),
    S(0x1522, 0x0100, 0x1522, 0x2100, pbn_b0_1_115200),
    S(0x1522, 0x0100, 0x1522, 0x3000, pbn_b0_1_115200),
    S(0x1522, 0x0100, 0x1522, 0x3100, pbn_b0_1_115200),
    E(0x15b8, 0x7002, pbn_b0_1_115200),
    E(0x15b8, 0x700b, pbn_b0_1_115200),
    E(0x15b8, 0x700e, pbn_b0_1_115200),
    S(0x9710, 0x9901, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x9710, 0x9912, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x9710, 0x9922, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x9710, 0x9904, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x9710, 0x9900, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x9710, 0x9865, 0xa000, 0x1000, pbn_b0_1_115200),
    S(0x10a9, 0x0003, 0xff00, 0x0000, pbn_sgi_ioc3),
    E(0x103c, 0x1048, pbn_b0_5_115200),
    E(0x6666, 0x0004, pbn_b3_2_115200),
    E(0x6666, 0x0001, pbn_b3_4_115200),
    E(0x6666, 0x0002, pbn_b3_8_115200),
    E(0x13a8, 0x0152, pbn_exar_XR17C152),
    E(0x13a8, 0x0154, pbn_exar_XR17C154),
    E(0x13a8, 0x0158, pbn_exar_XR17C158),
    E(0x13a8, 0x0352, pbn_exar_XR17V352),
    E(0x18f7, 0x0022, pbn_exar_XR17V352),
    E(0x13a8, 0x0354, pbn_exar_XR17V354),
    E(0x18f7, 0x0020, pbn_exar_XR17V354),
    E(0x13a8, 0x0358, pbn_exar_XR17V358),
    E(0x18f7, 0x0021, pbn_exar_XR17V358),
    E(0x1283, 0x8872, pbn_b1_bt_1_115200),
    E(0x1959, 0xa004, pbn_pasemi_1682M),
    E(0x1093, 0xd2b0, pbn_b1_16_115200),
    E(0x1093, 0xd1f1, pbn_b1_16_115200),
    E(0x1093, 0xd140, pbn_b1_bt_4_115200),
    E(0x1093, 0xd270, pbn_b1_bt_4_115200),
    E(0x1093, 0xd1e0, pbn_b1_bt_4_115200),
    E(0x1093, 0xd1a0, pbn_b1_bt_4_115200),
    E(0x1093, 0xd130, pbn_b1_bt_2_115200),
    E(0x1093, 0xd250, pbn_b1_bt_2_115200),
    E(0x1093, 0xd1d0, pbn_b1_bt_2_115200),
    E(0x1093, 0xd190, pbn_b1_bt_2_115200),
    E(0x1093, 0x7080, pbn_ni8430_2),
    E(0x1093, 0x70db, pbn_ni8430_2),
    E(0x1093, 0x70e8, pbn_ni8430_2),
    E(0x1093, 0x70ea, pbn_ni8430_2),
    E(0x1093, 0x70dd, pbn_ni8430_4),
    E(0x1093, 0x70df, pbn_ni8430_4),
    E(0x1093, 0x70ec, pbn_ni8430_4),
    E(0x1093, 0x70ee, pbn_ni8430_4),
    E(0x1093, 0x70e2, pbn_ni8430_8),
    E(0x1093, 0x70e4, pbn_ni8430_8),
    E(0x1093, 0x70e6, pbn_ni8430_16),
    E(0x1093, 0x70e7, pbn_ni8430_16),
    E(0x15b8, 0x7012, pbn_ADDIDATA_PCIe_4_3906250),
    E(0x15b8, 0x7011, pbn_ADDIDATA_PCIe_2_3906250),
    E(0x15b8, 0x7010, pbn_ADDIDATA_PCIe_1_3906250),
    E(0x15b8, 0x7013, pbn_ADDIDATA_PCIe_8_3906250),
    S(0x9710, 0x9900, 0xa000, 0x3002, pbn_NETMOS9900_2s_115200),
    S(0x9710, 0x9865, 0xa000, 0x3004, pbn_b0_bt_4_115200),
    E(0x4348, 0x3453, pbn_b0_bt_4_115200),
    E(0x8086, 0x2e66, pbn_ce4100_1_115200),
    {0x8086, 0x0f0a, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt},
    {0x8086, 0x0f0c, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt},
    E(0x8086, 0x0936, pbn_qrk),
    E(0x10b5, 0xc001, pbn_omegapci),
    E(0x14e4, 0x160a, pbn_brcm_trumanage),
    E(0x18f7, 0x0004, pbn_b0_2_1152000_200),
    E(0x18f7, 0x0002, pbn_b0_4_1152000_200),
    E(0x18f7, 0x000a, pbn_b0_4_1152000_200),
    E(0x18f7, 0x000b, pbn_b0_8_1152000_200),
    E(0x1c29, 0x1104, pbn_fintek_4),
    E(0x1c29, 0x1108, pbn_fintek_8),
    E(0x1c29, 0x1112, pbn_fintek_12),
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_COMMUNICATION_SERIAL << 8, 0xffff00, pbn_default},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_COMMUNICATION_MODEM << 8, 0xffff00, pbn_default},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_COMMUNICATION_MULTISERIAL << 8, 0xffff00, pbn_default},
    {0, 0, 0, 0, 0, 0, 0},
};
#undef E
#undef S
static_assert(sizeof(serial_pci_tbl) / sizeof(serial_pci_tbl[0]) == 342);

namespace {

// Functions of serial or modem class that are neither: the heuristic
// leaves them alone.
struct vendor_device {
    u16 vendor, device;
};
constexpr vendor_device blacklist[] = {
    {0x10b9, 0x5457}, {0x1057, 0x3052}, {0x1543, 0x3052}, {0x4348, 0x7053}, {0x4348, 0x5053},
};

bool on_blacklist(const struct pci_dev *dev)
{
    for (const vendor_device &b : blacklist) {
        if (dev->vendor == b.vendor && dev->device == b.device)
            return true;
    }
    return false;
}

bool same_layout(const struct pciserial_board &a, const struct pciserial_board &b)
{
    return a.num_ports == b.num_ports && a.base_baud == b.base_baud && a.uart_offset == b.uart_offset &&
           a.reg_shift == b.reg_shift && a.first_offset == b.first_offset;
}

void unmap_bars(struct serial_private *priv)
{
    for (u8 __iomem *&bar : priv->remapped_bar) {
        if (bar)
            iounmap(bar);
        bar = nullptr;
    }
}

} // namespace

extern "C" {

void moan_device(const char *str, struct pci_dev *dev)
{
    // dev_err's prefix names the device.
    dev_err(&dev->dev,
            "%s\n"
            "Please send the output of lspci -vv, this\n"
            "message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
            "manufacturer and name of serial board or\n"
            "modem board to the Tovix serial maintainers <tovix-serial@tovix.invalid>.\n",
            str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}
EXPORT_SYMBOL(moan_device);

int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset, int regshift)
{
    struct pci_dev *dev = priv->dev;

    if (bar < 0 || bar >= 6)
        return -EINVAL;
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        if (!priv->remapped_bar[bar])
            priv->remapped_bar[bar] = static_cast<u8 __iomem *>(pci_ioremap_bar(dev, bar));
        if (!priv->remapped_bar[bar])
            return -ENOMEM;
        port->port.iotype = UPIO_MEM;
        port->port.iobase = 0;
        port->port.mapbase = pci_resource_start(dev, bar) + offset;
        port->port.membase = priv->remapped_bar[bar] + offset;
        port->port.regshift = static_cast<unsigned char>(regshift);
    } else {
        port->port.iotype = UPIO_PORT;
        port->port.iobase = static_cast<unsigned long>(pci_resource_start(dev, bar) + offset);
        port->port.mapbase = 0;
        port->port.membase = nullptr;
        port->port.regshift = 0;
    }
    return 0;
}
EXPORT_SYMBOL(setup_port);

int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
                      int idx)
{
    unsigned int bar = FL_GET_BASE(board->flags);
    unsigned int offset = board->first_offset;

    if (board->flags & FL_BASE_BARS)
        bar += idx;
    else
        offset += idx * board->uart_offset;

    if (board->flags & FL_REGION_SZ_CAP) {
        // Ports past the BAR's end would be someone else's registers.
        u64 len = bar < 6 ? pci_resource_len(priv->dev, bar) : 0;
        u64 room = len > board->first_offset ? (len - board->first_offset) >> (board->reg_shift + 3) : 0;
        if (static_cast<u64>(idx) >= room)
            return 1;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}
EXPORT_SYMBOL(pci_default_setup);

int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
    unsigned int cls = dev->class_ >> 8;
    int num_iomem = 0, num_port = 0, first_port = -1;

    if ((cls != PCI_CLASS_COMMUNICATION_SERIAL && cls != PCI_CLASS_COMMUNICATION_MODEM) || (dev->class_ & 0xff) > 6)
        return -ENODEV;
    if (on_blacklist(dev))
        return -ENODEV;

    for (int i = 0; i < 6; i++) {
        if (pci_resource_flags(dev, i) & IORESOURCE_IO) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
        if (pci_resource_flags(dev, i) & IORESOURCE_MEM)
            num_iomem++;
    }

    // One I/O window and at most one memory window (a bridge's registers):
    // the window holds 8-byte UARTs back to back.
    if (num_iomem <= 1 && num_port == 1) {
        board->flags = first_port;
        board->num_ports = static_cast<unsigned int>(pci_resource_len(dev, first_port) / 8);
        return 0;
    }

    // Otherwise one UART per 8-byte I/O BAR, in consecutive BARs.
    first_port = -1;
    num_port = 0;
    for (int i = 0; i < 6; i++) {
        if ((pci_resource_flags(dev, i) & IORESOURCE_IO) && pci_resource_len(dev, i) == 8 &&
            (first_port == -1 || first_port + num_port == i)) {
            num_port++;
            if (first_port == -1)
                first_port = i;
        }
    }
    if (num_port > 1) {
        board->flags = first_port | FL_BASE_BARS;
        board->num_ports = num_port;
        return 0;
    }
    return -ENODEV;
}

struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
    struct pci_serial_quirk *quirk = find_quirk(dev);
    int nr_ports = static_cast<int>(board->num_ports);

    if (quirk->init) {
        int rc = quirk->init(dev);
        if (rc < 0)
            return static_cast<struct serial_private *>(ERR_PTR(rc));
        if (rc)
            nr_ports = rc;
    }

    auto *priv = static_cast<struct serial_private *>(
        kzalloc(sizeof(struct serial_private) + sizeof(int) * static_cast<unsigned int>(nr_ports), GFP_KERNEL_CTX));
    if (!priv) {
        if (quirk->exit)
            quirk->exit(dev);
        return static_cast<struct serial_private *>(ERR_PTR(-ENOMEM));
    }
    priv->dev = dev;
    priv->quirk = quirk;

    struct uart_8250_port uart;
    memset(&uart, 0, sizeof(uart));
    uart.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
    uart.port.uartclk = board->base_baud * 16;
    uart.port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
    uart.port.dev = &dev->dev;

    int i;
    for (i = 0; i < nr_ports; i++) {
        if (quirk->setup(priv, board, &uart, i))
            break;
        dev_dbg(&dev->dev, "Setup PCI port: port %lx, irq %d, type %d\n", uart.port.iobase, uart.port.irq,
                uart.port.iotype);
        priv->line[i] = serial8250_register_8250_port(&uart);
        if (priv->line[i] < 0) {
            dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n", uart.port.iobase,
                    uart.port.irq, uart.port.iotype, priv->line[i]);
            break;
        }
    }
    priv->nr = static_cast<unsigned int>(i);
    return priv;
}
EXPORT_SYMBOL(pciserial_init_ports);

void pciserial_remove_ports(struct serial_private *priv)
{
    for (unsigned int i = 0; i < priv->nr; i++)
        serial8250_unregister_port(priv->line[i]);
    unmap_bars(priv);

    // The quirk is looked up again: the entry may be gone with a module.
    struct pci_serial_quirk *quirk = find_quirk(priv->dev);
    if (quirk->exit)
        quirk->exit(priv->dev);
    kfree(priv);
}
EXPORT_SYMBOL(pciserial_remove_ports);

void pciserial_suspend_ports(struct serial_private *priv)
{
    for (unsigned int i = 0; i < priv->nr; i++) {
        if (priv->line[i] >= 0)
            serial8250_suspend_port(priv->line[i]);
    }
    // Board-level set-up is lost with power; resume runs `init` again.
    if (priv->quirk->exit)
        priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL(pciserial_suspend_ports);

void pciserial_resume_ports(struct serial_private *priv)
{
    if (priv->quirk->init)
        priv->quirk->init(priv->dev);
    for (unsigned int i = 0; i < priv->nr; i++) {
        if (priv->line[i] >= 0)
            serial8250_resume_port(priv->line[i]);
    }
}
EXPORT_SYMBOL(pciserial_resume_ports);

} // extern "C"

namespace {

int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent)
{
    struct pci_serial_quirk *quirk = find_quirk(dev);
    if (quirk->probe) {
        int rc = quirk->probe(dev);
        if (rc)
            return rc;
    }

    if (ent->driver_data >= pbn_count) {
        dev_err(&dev->dev, "invalid driver_data: %ld\n", static_cast<long>(ent->driver_data));
        return -EINVAL;
    }

    const struct pciserial_board *board = &pci_boards[ent->driver_data];

    int rc = pci_enable_device(dev);
    pci_save_state(dev);
    if (rc)
        return rc;

    struct pciserial_board tmp;
    if (ent->driver_data == pbn_default) {
        // Matched by class: only the heuristic can say what the board is.
        tmp = *board;
        rc = serial_pci_guess_board(dev, &tmp);
        if (rc) {
            pci_disable_device(dev);
            return -ENODEV;
        }
        board = &tmp;
    } else {
        // A named board the heuristic would have found anyway: its table
        // entry is dead weight, worth telling the maintainers.
        tmp = pci_boards[pbn_default];
        if (serial_pci_guess_board(dev, &tmp) == 0 && same_layout(tmp, *board))
            moan_device("Redundant entry in serial pci_table.", dev);
    }

    struct serial_private *priv = pciserial_init_ports(dev, board);
    if (IS_ERR(priv)) {
        pci_disable_device(dev);
        return static_cast<int>(PTR_ERR(priv));
    }
    pci_set_drvdata(dev, priv);
    return 0;
}

void pciserial_remove_one(struct pci_dev *dev)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    pci_set_drvdata(dev, nullptr);
    pciserial_remove_ports(priv);
    pci_disable_device(dev);
}

int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    if (priv)
        pciserial_suspend_ports(priv);
    pci_save_state(dev);
    pci_set_power_state(dev, pci_choose_state(dev, state));
    return 0;
}

int pciserial_resume_one(struct pci_dev *dev)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    pci_set_power_state(dev, PCI_D0);
    pci_restore_state(dev);
    if (priv) {
        // The device was disabled with its power: enable it again before
        // the ports touch their registers.
        if (pci_enable_device(dev))
            dev_err(&dev->dev, "Unable to re-enable ports, trying to continue.\n");
        pciserial_resume_ports(priv);
    }
    return 0;
}

pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev, pci_channel_state_t state)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    if (state == pci_channel_io_perm_failure)
        return PCI_ERS_RESULT_DISCONNECT;
    if (priv)
        pciserial_suspend_ports(priv);
    pci_disable_device(dev);
    return PCI_ERS_RESULT_NEED_RESET;
}

pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev)
{
    if (pci_enable_device(dev))
        return PCI_ERS_RESULT_DISCONNECT;
    pci_restore_state(dev);
    pci_save_state(dev);
    return PCI_ERS_RESULT_RECOVERED;
}

void serial8250_io_resume(struct pci_dev *dev)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    if (priv)
        pciserial_resume_ports(priv);
}

constinit const struct pci_error_handlers serial8250_err_handler = {
    .error_detected = serial8250_io_error_detected,
    .mmio_enabled = nullptr,
    .link_reset = nullptr,
    .slot_reset = serial8250_io_slot_reset,
    .reset_notify = nullptr,
    .resume = serial8250_io_resume,
};

} // namespace

struct pci_driver serial_pci_driver = {
    .node = {},
    .name = "serial",
    .id_table = serial_pci_tbl,
    .probe = pciserial_init_one,
    .remove = pciserial_remove_one,
    .suspend = pciserial_suspend_one,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .resume = pciserial_resume_one,
    .shutdown = nullptr,
    .sriov_configure = nullptr,
    .err_handler = &serial8250_err_handler,
    .driver = {},
    .dynids = {},
};

namespace {

int serial8250_pci_init(void)
{
    return pci_register_driver(&serial_pci_driver);
}

} // namespace

device_initcall(serial8250_pci_init);
