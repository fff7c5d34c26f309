// PCI serial boards: the board records that say where a board's UARTs
// are, the per-device quirk hooks that set a board up and place its ports,
// and the calls other PCI drivers of multi-function boards use.  The probe
// path calls the hooks in one order: `probe` before the function is
// enabled, `init` before the ports are made and again on resume, `setup`
// once per port index, `exit` on removal, suspend and a failed creation.
#pragma once

#include <tovix/pci.h>
#include <tovix/serial_8250.h>

struct dma_chan;

// Where a board's UARTs sit.  The UART clock is `base_baud` * 16.
struct pciserial_board {
    unsigned int flags;
    unsigned int num_ports;
    unsigned int base_baud;
    unsigned int uart_offset; // distance between ports within one BAR
    unsigned int reg_shift;   // register stride as a shift
    unsigned int first_offset;
};

// `flags` bits.
constexpr unsigned int FL_BASE_MASK = 0x0007;     // BAR of the first port
constexpr unsigned int FL_BASE_BARS = 0x0008;     // one port per BAR, consecutive BARs
constexpr unsigned int FL_NOIRQ = 0x0080;         // no usable interrupt: ports are polled
constexpr unsigned int FL_REGION_SZ_CAP = 0x0100; // no more ports than fit in the BAR

struct serial_private;

// One quirk entry: a device pattern (0xffffffff matches anything) and its
// hooks.  Only `setup` is always there.
struct pci_serial_quirk {
    u32 vendor;
    u32 device;
    u32 subvendor;
    u32 subdevice;
    int (*probe)(struct pci_dev *dev);                 // 0 or an error: refuses before enabling
    int (*init)(struct pci_dev *dev);                  // <0 error, 0 board's count, >0 port count
    int (*setup)(struct serial_private *priv, const struct pciserial_board *board,
                 struct uart_8250_port *port, int idx); // 0 placed, >0 no such port, <0 error
    void (*exit)(struct pci_dev *dev);
};

// One per bound function: its driver data.
struct serial_private {
    struct pci_dev *dev;
    unsigned int nr; // ports registered
    void __iomem *remapped_bar[6];
    struct pci_serial_quirk *quirk;
    int line[]; // the 8250 line of each port; negative when registration failed
};

extern "C" {
// Placing a port: a memory BAR is mapped once and shared by its ports.
int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset, int regshift);
// The standard placement: BAR flags & 7, `first_offset` + index * `uart_offset`.
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx);
// Reports a board the driver does not know well enough.
void moan_device(const char *str, struct pci_dev *dev);

// The quirk table, searched in order; its last entry matches everything.
extern struct pci_serial_quirk pci_serial_quirks[];
struct pci_serial_quirk *find_quirk(struct pci_dev *dev);

// The BayTrail UARTs' channel filter and clock selection, shared with the
// DMA path and its tests.
bool byt_dma_filter(struct dma_chan *chan, void *param);
void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old);

struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);
}
