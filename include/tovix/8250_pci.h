// PCI serial boards: the board record, the per-function state and the
// per-vendor quirk hooks that the board driver ("serial") calls.
#pragma once

#include <tovix/types.h>
#include <tovix/compiler.h>
#include <tovix/pci.h>
#include <tovix/serial_8250.h>

// `pciserial_board.flags`.
#define FL_BASE_MASK 0x0007 // BAR of the first port
#define FL_BASE0 0x0000
#define FL_BASE1 0x0001
#define FL_BASE2 0x0002
#define FL_BASE3 0x0003
#define FL_BASE4 0x0004
#define FL_GET_BASE(x) ((x) & FL_BASE_MASK)
#define FL_BASE_BARS 0x0008 // one port per BAR, in consecutive BARs
#define FL_NOIRQ 0x0080     // no usable interrupt: the ports are polled
#define FL_REGION_SZ_CAP 0x0100 // no more ports than fit in the BAR

struct pciserial_board {
    unsigned int flags;
    unsigned int num_ports;
    unsigned int base_baud; // the UART clock is base_baud * 16
    unsigned int uart_offset;
    unsigned int reg_shift;
    unsigned int first_offset;
};

struct pci_serial_quirk;

// One per bound function: its driver data.
struct serial_private {
    struct pci_dev *dev;
    unsigned int nr;
    u8 __iomem *remapped_bar[6]; // one mapping per memory BAR, shared by its ports
    struct pci_serial_quirk *quirk;
    int line[]; // the 8250 line of each port, negative when it failed
};

struct pci_serial_quirk {
    u32 vendor;
    u32 device;
    u32 subvendor;
    u32 subdevice;
    int (*probe)(struct pci_dev *dev);
    int (*init)(struct pci_dev *dev);
    int (*setup)(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port, int idx);
    void (*exit)(struct pci_dev *dev);
};

// The board table's indices; `serial_pci_tbl` refers to boards by these.
enum pci_board_num_t {
    pbn_default = 0,
    pbn_b0_1_115200, pbn_b0_2_115200, pbn_b0_4_115200, pbn_b0_5_115200, pbn_b0_8_115200,
    pbn_b0_1_921600, pbn_b0_2_921600, pbn_b0_4_921600,
    pbn_b0_2_1130000, pbn_b0_4_1152000,
    pbn_b0_2_1152000_200, pbn_b0_4_1152000_200, pbn_b0_8_1152000_200,
    pbn_b0_2_1843200, pbn_b0_4_1843200,
    pbn_b0_2_1843200_200, pbn_b0_4_1843200_200, pbn_b0_8_1843200_200,
    pbn_b0_1_4000000,
    pbn_b0_bt_1_115200, pbn_b0_bt_2_115200, pbn_b0_bt_4_115200, pbn_b0_bt_8_115200,
    pbn_b0_bt_1_460800, pbn_b0_bt_2_460800, pbn_b0_bt_4_460800,
    pbn_b0_bt_1_921600, pbn_b0_bt_2_921600, pbn_b0_bt_4_921600, pbn_b0_bt_8_921600,
    pbn_b1_1_115200, pbn_b1_2_115200, pbn_b1_4_115200, pbn_b1_8_115200, pbn_b1_16_115200,
    pbn_b1_1_921600, pbn_b1_2_921600, pbn_b1_4_921600, pbn_b1_8_921600,
    pbn_b1_2_1250000,
    pbn_b1_bt_1_115200, pbn_b1_bt_2_115200, pbn_b1_bt_4_115200,
    pbn_b1_bt_2_921600,
    pbn_b1_1_1382400, pbn_b1_2_1382400, pbn_b1_4_1382400, pbn_b1_8_1382400,
    pbn_b2_1_115200, pbn_b2_2_115200, pbn_b2_4_115200, pbn_b2_8_115200,
    pbn_b2_1_460800, pbn_b2_4_460800, pbn_b2_8_460800, pbn_b2_16_460800,
    pbn_b2_1_921600, pbn_b2_4_921600, pbn_b2_8_921600,
    pbn_b2_8_1152000,
    pbn_b2_bt_1_115200, pbn_b2_bt_2_115200, pbn_b2_bt_4_115200,
    pbn_b2_bt_2_921600, pbn_b2_bt_4_921600,
    pbn_b3_2_115200, pbn_b3_4_115200, pbn_b3_8_115200,
    pbn_b4_bt_2_921600, pbn_b4_bt_4_921600, pbn_b4_bt_8_921600,
    pbn_panacom, pbn_panacom2, pbn_panacom4,
    pbn_plx_romulus,
    pbn_oxsemi, pbn_oxsemi_1_4000000, pbn_oxsemi_2_4000000, pbn_oxsemi_4_4000000, pbn_oxsemi_8_4000000,
    pbn_intel_i960,
    pbn_sgi_ioc3,
    pbn_computone_4, pbn_computone_6, pbn_computone_8,
    pbn_sbsxrsio,
    pbn_exar_XR17C152, pbn_exar_XR17C154, pbn_exar_XR17C158,
    pbn_exar_XR17V352, pbn_exar_XR17V354, pbn_exar_XR17V358,
    pbn_exar_ibm_saturn,
    pbn_pasemi_1682M,
    pbn_ni8430_2, pbn_ni8430_4, pbn_ni8430_8, pbn_ni8430_16,
    pbn_ADDIDATA_PCIe_1_3906250, pbn_ADDIDATA_PCIe_2_3906250, pbn_ADDIDATA_PCIe_4_3906250, pbn_ADDIDATA_PCIe_8_3906250,
    pbn_ce4100_1_115200,
    pbn_byt,
    pbn_qrk,
    pbn_omegapci,
    pbn_NETMOS9900_2s_115200,
    pbn_brcm_trumanage,
    pbn_fintek_4, pbn_fintek_8, pbn_fintek_12,
    pbn_count, // 112: the first index no board has
};

extern "C" {
// The board table, indexed by `pci_board_num_t`, and the identification
// table (its last entries match by class alone).
extern const struct pciserial_board pci_boards[];
extern const struct pci_device_id serial_pci_tbl[];
extern struct pci_driver serial_pci_driver;

// For drivers of multi-function boards that carry UARTs.
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);

// The placement the quirk hooks build on.
int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset, int regshift);
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port, int idx);
// Reports a board the driver does not know how to drive.
void moan_device(const char *str, struct pci_dev *dev);
// The board heuristic: fills `board` (a copy of pbn_default) or -ENODEV.
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);

// The quirk table (8250_pci_quirks.cpp): the first entry matching the
// function's four identifiers; never none, the last entry matches all.
struct pci_serial_quirk *find_quirk(struct pci_dev *dev);
}
