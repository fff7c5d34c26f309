// The per-device quirks of PCI serial boards: which bridge chip must have
// its interrupt output enabled, which clock a board runs at, how many
// ports only the hardware knows of, where each port sits when the board
// spreads them over its BARs, and what the 8250 core must be told about a
// flawed UART.  The board driver looks an entry up once per function and
// calls its hooks from the probe, removal and power paths, which the device
// model serialises: no hook takes a lock of its own.
//
// Every mapping a hook makes is undone before it returns, and a mapping
// that cannot be made is never written through: the hook reports -ENOMEM
// (or, where the board can run without its bridge set-up, says so and goes
// on).
#include "8250_pci_quirks.h"

#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dmaengine.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/serial_8250.h>
#include <tovix/serial_core.h>
#include <tovix/serial_reg.h>
#include <tovix/tty_termios.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>

#include "8250.h"

// Port I/O of the hooks that speak to a board's own I/O registers.  A host
// test links its own, over a register file of its making.
#ifdef TOVIX_HOST
extern "C" {
u8 serial_quirk_inb(unsigned long port);
void serial_quirk_outb(u8 value, unsigned long port);
u32 serial_quirk_inl(unsigned long port);
void serial_quirk_outl(u32 value, unsigned long port);
}
#else
#include <tovix/x86/io.h>
static inline u8 serial_quirk_inb(unsigned long port) { return inb((u16)port); }
static inline void serial_quirk_outb(u8 value, unsigned long port) { outb(value, (u16)port); }
static inline u32 serial_quirk_inl(unsigned long port) { return inl((u16)port); }
static inline void serial_quirk_outl(u32 value, unsigned long port) { outl(value, (u16)port); }
#endif

namespace {

constexpr u32 ANY = PCI_ANY_ID;

// Maps `len` bytes (0: all) of a memory BAR; nullptr when the BAR is not
// memory, is empty or cannot be mapped.  An I/O BAR is never taken for
// memory: writing through its port number would hit unrelated RAM.
u8 __iomem *map_bar(struct pci_dev *dev, int bar, unsigned long len)
{
    if (bar < 0 || bar >= 6 || !(pci_resource_flags(dev, bar) & IORESOURCE_MEM))
        return nullptr;
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t size = pci_resource_len(dev, bar);
    if (!start || !size)
        return nullptr;
    if (len && len < size)
        size = len;
    return static_cast<u8 __iomem *>(ioremap_nocache(start, (unsigned long)size));
}

bool bar_is_mem(struct pci_dev *dev, int bar) { return pci_resource_flags(dev, bar) & IORESOURCE_MEM; }

// ---------------------------------------------------------------- placement

int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
                  int idx)
{
    unsigned int bar = board->flags & FL_BASE_MASK;
    unsigned int offset = board->first_offset;
    if (idx < 4) {
        bar += idx;
    } else {
        bar = 4;
        offset += (idx - 4) * board->uart_offset;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
                            struct uart_8250_port *port, int idx)
{
    // Two ports per BAR over the first three BARs, the rest in the fourth.
    int group = idx < 6 ? idx / 2 : 3;
    unsigned int bar = (board->flags & FL_BASE_MASK) + group;
    unsigned int offset = board->first_offset + (idx - 2 * group) * board->uart_offset;
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    // Some Diva variants leave holes where the remote-console UART sits.
    switch (priv->dev->subsystem_device) {
    case 0x104b:
        if (idx == 3)
            idx++;
        break;
    case 0x1282:
        if (idx > 0)
            idx++;
        if (idx > 2)
            idx++;
        break;
    }
    unsigned int offset = idx > 2 ? 0x18 : board->first_offset;
    offset += idx * board->uart_offset;
    return setup_port(priv, port, board->flags & FL_BASE_MASK, offset, board->reg_shift);
}

int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
                   int idx)
{
    unsigned int bar = board->flags & FL_BASE_MASK;
    unsigned int offset = 0;
    if (idx < 4) {
        bar += idx;
    } else {
        bar = 4;
        offset = (idx - 4) * 8;
    }
    return setup_port(priv, port, bar, offset, 0);
}

int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250_port *port, int idx)
{
    unsigned int bar, offset = board->first_offset;
    switch (idx) {
    case 0:
        bar = 1;
        break;
    case 1:
        bar = 2;
        break;
    default:
        bar = 4;
        offset = (idx - 2) * board->uart_offset;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    unsigned int bar = 0, offset = board->first_offset;
    switch (idx) {
    case 0:
        break;
    case 1:
        offset = board->uart_offset;
        break;
    case 2:
        bar = 1;
        break;
    case 3:
        bar = 1;
        offset = board->uart_offset;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        bar = idx - 2;
        break;
    }
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int sbs_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
              int idx)
{
    if (idx >= 8)
        return 1;
    unsigned int offset = board->first_offset + idx * board->uart_offset;
    if (idx >= 4)
        offset += 0xc00; // the second quad UART sits past the board's control block
    return setup_port(priv, port, 0, offset, board->reg_shift);
}

int pci_omegapci_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250_port *port,
                       int idx)
{
    return setup_port(priv, port, 2, idx * 8, 0);
}

int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
                          struct uart_8250_port *port, int idx)
{
    struct pci_dev *dev = priv->dev;
    if (dev->device == 0x9865 || (dev->subsystem_device & 0xff00) != 0x3000)
        return pci_default_setup(priv, board, port, idx);
    // These boards order their BARs by the chip's layout: three per port.
    return setup_port(priv, port, 3 * idx, 0, board->reg_shift);
}

int pci_pericom_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    port->port.uartclk = 14745600;
    return pci_default_setup(priv, board, port, idx);
}

int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board,
                     struct uart_8250_port *port, int idx)
{
    if ((unsigned int)idx >= board->num_ports)
        return 1;
    unsigned int bar = board->flags & FL_BASE_MASK;
    u8 __iomem *p = map_bar(priv->dev, bar, 0);
    // A port whose transceiver cannot be switched on would stay deaf.
    if (!p)
        return -ENOMEM;
    unsigned int offset = board->first_offset + idx * board->uart_offset;
    writeb(readb(p + offset + 0x0f) | 0x08, p + offset + 0x0f); // transceiver enable
    iounmap(p);
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250_port *port,
                     int idx)
{
    struct pci_dev *pdev = priv->dev;
    if (idx < 0 || idx > 11)
        return -EINVAL;
    unsigned long iobase = 0xe000 + idx * 8;
    unsigned long ciobase = idx < 4 ? (unsigned long)pci_resource_start(pdev, 3) + idx * 8 : 0;
    u8 config_base = 0x40 + idx * 8;
    dev_dbg(&pdev->dev, "%s: idx=%d iobase=0x%lx ciobase=0x%lx config_base=0x%2x\n", "pci_fintek_setup", idx,
            iobase, ciobase, config_base);
    (void)ciobase;
    pci_write_config_byte(pdev, config_base + 0x00, 0x01); // enable the port
    pci_write_config_byte(pdev, config_base + 0x01, 0x33); // 128-byte FIFO, trigger 8x
    pci_write_config_byte(pdev, config_base + 0x04, (u8)(iobase & 0xff));
    pci_write_config_byte(pdev, config_base + 0x05, (u8)((iobase >> 8) & 0xff));
    pci_write_config_byte(pdev, config_base + 0x06, (u8)pdev->irq);
    port->port.iotype = UPIO_PORT;
    port->port.iobase = iobase;
    port->port.mapbase = 0;
    port->port.membase = nullptr;
    port->port.regshift = 0;
    return 0;
}

int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
                        struct uart_8250_port *port, int idx)
{
    int ret = setup_port(priv, port, idx, 0, board->reg_shift);
    port->port.iotype = UPIO_MEM32;
    port->port.type = PORT_XSCALE;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    port->port.regshift = 2;
    return ret;
}

int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
                             struct uart_8250_port *port, int idx)
{
    int ret = pci_default_setup(priv, board, port, idx);
    port->port.type = PORT_BRCM_TRUMANAGE;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    return ret;
}

int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board,
                        struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_FIXED_TYPE;
    port->port.type = PORT_16550A;
    return pci_default_setup(priv, board, port, idx);
}

int pci_xr17c154_setup(struct serial_private *priv, const struct pciserial_board *board,
                       struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_EXAR_EFR;
    return pci_default_setup(priv, board, port, idx);
}

int pci_xr17v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
                       struct uart_8250_port *port, int idx)
{
    u8 __iomem *p = map_bar(priv->dev, 0, 0);
    if (!p)
        return -ENOMEM;
    port->port.flags |= UPF_EXAR_EFR;
    // The multipurpose pins are shared by the chip's ports: set them once.
    if (idx == 0)
        for (int reg = 0x8f; reg <= 0x9a; reg++)
            writeb(0x00, p + reg);
    writeb(0x00, p + 0x88); // no 8x sampling
    writeb(0xc0, p + 0x08); // trigger table D
    writeb(128, p + 0x0a);  // transmit trigger level
    writeb(128, p + 0x0b);  // receive trigger level
    iounmap(p);
    return pci_default_setup(priv, board, port, idx);
}

int pci_fastcom335_setup(struct serial_private *priv, const struct pciserial_board *board,
                         struct uart_8250_port *port, int idx)
{
    u8 __iomem *p = map_bar(priv->dev, 0, 0);
    if (!p)
        return -ENOMEM;
    port->port.flags |= UPF_EXAR_EFR;
    if (idx == 0) {
        switch (priv->dev->device) {
        case 0x0002:
        case 0x0004:
            writeb(0x78, p + 0x90);
            writeb(0x00, p + 0x92);
            writeb(0x00, p + 0x93);
            break;
        case 0x000a:
        case 0x000b:
            writeb(0x00, p + 0x90);
            writeb(0xc0, p + 0x92);
            writeb(0xc0, p + 0x93);
            break;
        }
        writeb(0x00, p + 0x8f);
        writeb(0x00, p + 0x91);
        writeb(0x00, p + 0x94);
    }
    writeb(0x00, p + 0x88);
    writeb(0xc0, p + 0x08);
    writeb(32, p + 0x0a);
    writeb(32, p + 0x0b);
    iounmap(p);
    return pci_default_setup(priv, board, port, idx);
}

int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board,
                     struct uart_8250_port *port, int idx)
{
    port->port.flags |= UPF_NO_TXEN_TEST;
    dev_dbg(&priv->dev->dev, "serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
            priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor, priv->dev->subsystem_device);
    return pci_default_setup(priv, board, port, idx);
}

// The management engine resets its UART behind our back; IER then reads 0
// for a while, and the value we last wrote is the one that holds.
unsigned int kt_serial_in(struct uart_port *p, int offset)
{
    struct uart_8250_port *up = up_to_u8250p(p);
    unsigned int val = serial_quirk_inb(p->iobase + offset);
    if (offset == UART_IER && val == 0)
        val = up->ier;
    return val;
}

void kt_handle_break(struct uart_port *p) { serial8250_clear_and_reinit_fifos(up_to_u8250p(p)); }

int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
                    int idx)
{
    port->port.flags |= UPF_BUG_THRE;
    port->port.serial_in = kt_serial_in;
    port->port.handle_break = kt_handle_break;
    return skip_tx_en_setup(priv, board, port, idx);
}

// BayTrail's private UART registers, past the 16550 block.
constexpr unsigned int BYT_PRV_CLK = 0x800;
constexpr u32 BYT_PRV_CLK_EN = 1u << 0;
constexpr u32 BYT_PRV_CLK_UPDATE = 1u << 31;
constexpr unsigned int BYT_TX_OVF_INT = 0x820;
constexpr u32 BYT_TX_OVF_INT_MASK = 1u << 1;
constexpr unsigned int BYT_GENERAL_REG = 0x808;
constexpr u32 BYT_GENERAL_DIS_RTS_N_OVERRIDE = 1u << 3;

int byt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
                     struct uart_8250_port *port, int idx)
{
    struct pci_dev *pdev = priv->dev;
    int tx_chan, rx_chan;
    switch (pdev->device) {
    case 0x0f0a:
        rx_chan = 3;
        tx_chan = 2;
        break;
    case 0x0f0c:
        rx_chan = 5;
        tx_chan = 4;
        break;
    default:
        return -EINVAL;
    }
    auto *dma = static_cast<struct uart_8250_dma *>(devm_kzalloc(&pdev->dev, sizeof(struct uart_8250_dma), GFP_KERNEL_CTX));
    if (!dma)
        return -ENOMEM;
    dma->rx_chan_id = rx_chan;
    dma->tx_chan_id = tx_chan;
    dma->txconf.slave_id = tx_chan;
    dma->rxconf.slave_id = tx_chan + 1;
    dma->rxconf.src_maxburst = 16;
    dma->txconf.dst_maxburst = 16;
    dma->fn = byt_dma_filter;
    dma->rx_param = &dma->rx_chan_id;
    dma->tx_param = &dma->tx_chan_id;

    int ret = pci_default_setup(priv, board, port, idx);
    // Nothing is mapped to write through when the placement failed.
    if (ret)
        return ret;
    port->port.iotype = UPIO_MEM;
    port->port.type = PORT_16550A;
    port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    port->port.set_termios = byt_set_termios;
    port->port.fifosize = 64;
    port->tx_loadsz = 64;
    port->dma = dma;
    port->capabilities = UART_CAP_FIFO | UART_CAP_AFE;
    writel(BYT_TX_OVF_INT_MASK, port->port.membase + BYT_TX_OVF_INT);
    return ret;
}

// ---------------------------------------------------------------- board set-up

int pci_hp_diva_init(struct pci_dev *dev)
{
    switch (dev->subsystem_device) {
    case 0x1049:
    case 0x1223:
    case 0x1226:
    case 0x1282:
        return 3;
    case 0x104a:
        return 2;
    case 0x104b:
        return 4;
    case 0x1227:
    case 0x132a:
        return 1;
    }
    return 0;
}

int pci_inteli960ni_init(struct pci_dev *dev)
{
    if (!(dev->subsystem_device & 0x1000))
        return -ENODEV;
    u32 val = 0;
    pci_read_config_dword(dev, 0x44, &val);
    if (val == 0x1000) { // still the reset value: the board's firmware never ran
        dev_dbg(&dev->dev, "Local i960 firmware missing\n");
        return -ENODEV;
    }
    return 0;
}

constexpr unsigned int ITE_887X_IOSIZE = 32;
constexpr u16 ite887x_windows[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};

int pci_ite887x_init(struct pci_dev *dev)
{
    unsigned int base = 0;
    for (u16 w : ite887x_windows) {
        if (!request_region(w, ITE_887X_IOSIZE, "ite887x"))
            continue;
        pci_write_config_dword(dev, 0x60, 0xe5000000u | w); // window enable, decode
        pci_write_config_dword(dev, 0x78, w);
        // A window nobody answers floats high.
        if (serial_quirk_inb(w) != 0xff) {
            base = w;
            break;
        }
        release_region(w, ITE_887X_IOSIZE);
    }
    if (!base) {
        dev_err(&dev->dev, "ite887x: could not find iobase\n");
        return -ENODEV;
    }

    int ports;
    switch (serial_quirk_inb(base + 0x18) & 0x0f) {
    case 0x2: // no serial ports on these kinds
    case 0xa:
        release_region(base, ITE_887X_IOSIZE);
        return 0;
    case 0x6:
        ports = 1;
        break;
    case 0x8:
    case 0xe:
        ports = 2;
        break;
    default:
        moan_device("Unknown ITE887x", dev);
        release_region(base, ITE_887X_IOSIZE);
        return -ENODEV;
    }

    for (int i = 0; i < ports; i++) {
        u32 bar = 0, halves = 0, route = 0;
        pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * i, &bar);
        u32 ioport = bar & 0xff00;
        pci_write_config_dword(dev, 0x64 + 4 * i, 0xe3000000u | ioport);
        pci_read_config_dword(dev, 0x7c, &halves);
        halves = (halves & ~(0xffffu << (16 * i))) | ioport << (16 * i);
        pci_write_config_dword(dev, 0x7c, halves);
        pci_read_config_dword(dev, 0x9c, &route);
        route = (route & ~(0xfu << (12 - 4 * i))) | 1u << (23 - i);
        pci_write_config_dword(dev, 0x9c, route);
    }
    return ports;
}

void pci_ite887x_exit(struct pci_dev *dev)
{
    u32 window = 0;
    pci_read_config_dword(dev, 0x60, &window);
    release_region(window & 0xffff, ITE_887X_IOSIZE);
}

// National Instruments' boards put a bridge in BAR 0 whose interrupt output
// must be opened before the UARTs' interrupts reach the processor.
void ni8420_irq(struct pci_dev *dev, bool on)
{
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return;
    u32 v = readl(p + 0x38);
    writel(on ? v | 0x2000 : v & ~0x2000u, p + 0x38); // processor interrupt enable
    iounmap(p);
}

int pci_ni8420_init(struct pci_dev *dev)
{
    if (!bar_is_mem(dev, 0)) {
        moan_device("no memory in bar", dev);
        return 0;
    }
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return -ENOMEM;
    writel(readl(p + 0x38) | 0x2000, p + 0x38);
    iounmap(p);
    return 0;
}

void pci_ni8420_exit(struct pci_dev *dev)
{
    if (!bar_is_mem(dev, 0)) {
        moan_device("no memory in bar", dev);
        return;
    }
    ni8420_irq(dev, false);
}

int pci_ni8430_init(struct pci_dev *dev)
{
    if (!bar_is_mem(dev, 0)) {
        moan_device("no memory in bar", dev);
        return 0;
    }
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return -ENOMEM;
    u32 window = (((u32)pci_resource_start(dev, 0) + 0x800) & ~0xffu) | 0x80 | 0x0a; // enabled, size code 10
    writel(window, p + 0xc4);
    writel(readl(p + 0xf4) & ~1u, p + 0xf4); // the window reaches the I/O space
    writel(0x01000000, p + 0x08);            // I/O bus interrupt 0 enable
    writel(0x80000000, p + 0x10);            // processor interrupt enable
    iounmap(p);
    return 0;
}

void pci_ni8430_exit(struct pci_dev *dev)
{
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return;
    writel(0x40000000, p + 0x10); // processor interrupt disable
    iounmap(p);
}

int pci_plx9050_init(struct pci_dev *dev)
{
    if (!bar_is_mem(dev, 0)) {
        moan_device("no memory in bar 0", dev);
        return 0;
    }
    u32 irq_config = 0x41; // first local interrupt, active high, enabled
    if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
        irq_config = 0x43;
    if (dev->vendor == 0x10b5 && dev->device == 0x106a)
        irq_config = 0x5b; // two active-high UART interrupts
    u8 __iomem *p = map_bar(dev, 0, 0x80);
    if (!p)
        return -ENOMEM;
    writel(irq_config, p + 0x4c);
    (void)readl(p + 0x4c); // flush the posted write
    iounmap(p);
    return 0;
}

void pci_plx9050_exit(struct pci_dev *dev)
{
    u8 __iomem *p = map_bar(dev, 0, 0x80);
    if (!p)
        return;
    writel(0, p + 0x4c);
    (void)readl(p + 0x4c);
    iounmap(p);
}

int sbs_init(struct pci_dev *dev)
{
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return -ENOMEM;
    writeb(0x10, p + 0x500); // UART reset
    udelay(50);
    writeb(0x00, p + 0x500);
    writeb(0x04, p + 0x500); // interrupt enable
    iounmap(p);
    return 0;
}

void sbs_exit(struct pci_dev *dev)
{
    u8 __iomem *p = map_bar(dev, 0, 0);
    if (!p)
        return;
    writeb(0x00, p + 0x500);
    iounmap(p);
}

int pci_siig_init(struct pci_dev *dev)
{
    unsigned int kind = dev->device & 0xff00;
    if (kind == 0x1000) {
        u16 mask = 0xfffb;
        if ((dev->device & ~7u) == 0x1000)
            mask = 0xffdf;
        else if ((dev->device & ~7u) == 0x1030)
            mask = 0xf7ff;
        u8 __iomem *p = map_bar(dev, 0, 0x80);
        if (!p)
            return -ENOMEM;
        writew(readw(p + 0x28) & mask, p + 0x28);
        (void)readw(p + 0x28);
        iounmap(p);
        return 0;
    }
    if (kind == 0x2000) {
        u8 v = 0;
        pci_read_config_byte(dev, 0x6f, &v);
        pci_write_config_byte(dev, 0x6f, v & ~0x10); // clock of the first UART
        unsigned int family = dev->device & ~3u;
        if (family == 0x2060 || family == 0x2030) {
            pci_read_config_byte(dev, 0x73, &v);
            pci_write_config_byte(dev, 0x73, v & ~0x10);
        }
        return 0;
    }
    moan_device("Unknown SIIG card", dev);
    return -ENODEV;
}

// Subsystem devices of Timedia boards by port count.
struct timedia_group {
    unsigned int num;
    const u16 *ids;
    unsigned int count;
};
constexpr u16 timedia_single_port[] = {0x4025, 0x4027, 0x4028, 0x5025, 0x5027};
constexpr u16 timedia_dual_port[] = {0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088, 0x4089, 0x5037,
                                     0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079, 0x8137, 0x8138, 0x8237, 0x8238,
                                     0x9079, 0x9137, 0x9138, 0x9237, 0x9238, 0xa079, 0xb079, 0xc079, 0xd079};
constexpr u16 timedia_quad_port[] = {0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256,
                                     0x8257, 0x9056, 0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257,
                                     0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157};
constexpr u16 timedia_eight_port[] = {0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066,
                                      0x9166, 0x9167, 0x9168, 0xa066, 0xa167, 0xa168};
constexpr timedia_group timedia_data[] = {
    {1, timedia_single_port, sizeof(timedia_single_port) / sizeof(u16)},
    {2, timedia_dual_port, sizeof(timedia_dual_port) / sizeof(u16)},
    {4, timedia_quad_port, sizeof(timedia_quad_port) / sizeof(u16)},
    {8, timedia_eight_port, sizeof(timedia_eight_port) / sizeof(u16)},
};

int pci_timedia_probe(struct pci_dev *dev)
{
    // Combined serial and parallel cards: another driver serves them.
    if ((dev->subsystem_device & 0x00f0) >= 0x70) {
        pr_info("ignoring Timedia subdevice %04x for parport_serial\n", dev->subsystem_device);
        return -ENODEV;
    }
    return 0;
}

int pci_timedia_init(struct pci_dev *dev)
{
    for (const timedia_group &g : timedia_data)
        for (unsigned int i = 0; i < g.count; i++)
            if (g.ids[i] == dev->subsystem_device)
                return g.num;
    return 0;
}

int pci_xircom_init(struct pci_dev *)
{
    msleep(100); // the card's UART needs this long after power-up
    return 0;
}

int pci_netmos_init(struct pci_dev *dev)
{
    unsigned int num_serial = dev->subsystem_device & 0xf;
    if (dev->device == 0x9901 || dev->device == 0x9865)
        return 0;
    if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
        return 0;
    switch (dev->device) {
    case 0x9904:
    case 0x9912:
    case 0x9922:
    case 0x9900:
        switch (dev->class_ & 0xff) { // programming interface
        case 2:
            num_serial = 1;
            break;
        case 0:
            if (dev->device == 0x9900) {
                // Only the subsystem says how many ports such a board has.
                if (!num_serial)
                    dev_err(&dev->dev, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
                break;
            }
            [[fallthrough]];
        default:
            moan_device("unknown NetMos/Mostech program interface", dev);
            num_serial = 0;
        }
        break;
    default:
        if (num_serial == 0)
            moan_device("unknown NetMos/Mostech device", dev);
    }
    if (num_serial == 0)
        return -ENODEV;
    return num_serial;
}

int pci_oxsemi_tornado_init(struct pci_dev *dev)
{
    // Only the PCI Express Tornado parts (device numbers 0xcXXX) report
    // their own port count.
    if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
        return 0;
    u8 __iomem *p = map_bar(dev, 0, 5);
    if (!p)
        return -ENOMEM;
    int ports = 0;
    if (readl(p) == 0x07000200) { // the chip's class signature
        ports = readb(p + 4);
        dev_dbg(&dev->dev, "%d ports detected on Oxford PCI Express device\n", ports);
    }
    iounmap(p);
    return ports;
}

int pci_eg20t_init(struct pci_dev *)
{
    return -ENODEV; // these on-chip UARTs belong to another driver
}

// ---------------------------------------------------------------- Quatech

struct quatech_feature {
    u16 devid;
    bool amcc;
};

constexpr quatech_feature quatech_cards[] = {
    {0x0010, true},  {0x0020, true},  {0x0030, true},  {0x0050, true},  {0x0060, true},  {0x0120, true},
    {0x0130, true},  {0x0140, true},  {0x0150, true},  {0x0181, false}, {0x01b1, false}, {0x01e0, false},
    {0x0170, false}, {0x0180, false}, {0x0190, false}, {0x01a0, false}, {0x01b0, false}, {0x01c0, false},
    {0x0278, false}, {0, false},
};

const quatech_feature *quatech_lookup(u16 devid)
{
    for (const quatech_feature *q = quatech_cards; q->devid; q++)
        if (q->devid == devid)
            return q;
    return nullptr;
}

// The option register hides behind SCR while LCR holds 0xbf.
u8 qopr_read(unsigned long base)
{
    u8 lcr = serial_quirk_inb(base + UART_LCR);
    serial_quirk_outb(0xbf, base + UART_LCR);
    u8 val = serial_quirk_inb(base + UART_SCR);
    serial_quirk_outb(lcr, base + UART_LCR);
    return val;
}

void qopr_write(unsigned long base, u8 val)
{
    u8 lcr = serial_quirk_inb(base + UART_LCR);
    serial_quirk_outb(0xbf, base + UART_LCR);
    (void)serial_quirk_inb(base + UART_SCR);
    serial_quirk_outb(val, base + UART_SCR);
    serial_quirk_outb(lcr, base + UART_LCR);
}

// The extended MCR answers at MCR while SCR bit 4 is set.
template <typename Access> void qmcr_access(unsigned long base, Access access)
{
    u8 lcr = serial_quirk_inb(base + UART_LCR);
    serial_quirk_outb(0xbf, base + UART_LCR);
    u8 s = serial_quirk_inb(base + UART_SCR);
    serial_quirk_outb(s | 0x10, base + UART_SCR);
    access(base + UART_MCR);
    serial_quirk_outb(s, base + UART_SCR);
    serial_quirk_outb(lcr, base + UART_LCR);
}

u8 qmcr_read(unsigned long base)
{
    u8 val = 0;
    qmcr_access(base, [&](unsigned long mcr) { val = serial_quirk_inb(mcr); });
    return val;
}

void qmcr_write(unsigned long base, u8 val)
{
    qmcr_access(base, [&](unsigned long mcr) { serial_quirk_outb(val, mcr); });
}

bool quatech_has_qmcr(unsigned long base)
{
    u8 lcr = serial_quirk_inb(base + UART_LCR);
    bool has = false;
    serial_quirk_outb(0xbf, base + UART_LCR);
    if (serial_quirk_inb(base + UART_SCR) & 0x20) {
        serial_quirk_outb(0x80, base + UART_LCR);
        has = !(serial_quirk_inb(base + UART_SCR) & 0x20);
    }
    serial_quirk_outb(lcr, base + UART_LCR);
    return has;
}

// Bits 6-7 of the option register are a read-only echo of a pattern: a
// card that does not give it back has no option register to trust.
bool quatech_test(unsigned long base)
{
    u8 q = qopr_read(base);
    static constexpr struct {
        u8 set, want;
    } steps[] = {{0x00, 0x00}, {0x40, 0x40}, {0x80, 0x40}, {0xc0, 0x80}};
    for (const auto &s : steps) {
        qopr_write(base, (q & 0x3f) | s.set);
        if ((qopr_read(base) & 0xc0) != s.want)
            return false;
    }
    qopr_write(base, q);
    return true;
}

unsigned int quatech_clock(unsigned long base)
{
    if (!quatech_test(base))
        return 1843200;
    u8 q = qopr_read(base);
    unsigned int clock = 1843200;
    qopr_write(base, q & ~3);
    if ((qopr_read(base) & 3) == 0) {
        qopr_write(base, q | 3);
        u8 sel = qopr_read(base) & 3;
        static constexpr unsigned int clocks[] = {1843200, 3686400, 7372800, 14745600};
        clock = clocks[sel];
        q = (q & ~3) | sel;
    }
    qopr_write(base, q);
    return clock;
}

bool quatech_rs422(unsigned long base)
{
    if (!quatech_has_qmcr(base))
        return false;
    u8 saved = qmcr_read(base);
    qmcr_write(base, 0xff);
    bool rs422 = qmcr_read(base) != 0;
    qmcr_write(base, saved);
    return rs422;
}

int pci_quatech_init(struct pci_dev *dev)
{
    const quatech_feature *card = quatech_lookup(dev->device);
    if (!card) {
        pr_err("quatech: unknown port type '0x%04X'.\n", dev->device);
        return 0;
    }
    unsigned long amcc = (unsigned long)pci_resource_start(dev, 0);
    if (card->amcc && amcc) {
        serial_quirk_outl(serial_quirk_inl(amcc + 0x38) | 0x00002000, amcc + 0x38); // interrupt enable
        u32 tmp = serial_quirk_inl(amcc + 0x3c);
        serial_quirk_outl(tmp | 0x01000000, amcc + 0x3c); // reset pulse
        serial_quirk_outl(tmp & ~0x01000000u, amcc + 0x3c);
    }
    return 0;
}

int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    unsigned long base = (unsigned long)pci_resource_start(priv->dev, board->flags & FL_BASE_MASK);
    port->port.iobase = base;
    port->port.uartclk = quatech_clock(base);
    if (quatech_rs422(base))
        pr_warn("quatech: software control of RS422 features not currently supported.\n");
    return pci_default_setup(priv, board, port, idx);
}

void pci_quatech_exit(struct pci_dev *) {}

// ---------------------------------------------------------------- the table

#define QUIRK(v, d, sv, sd, probe_, init_, setup_, exit_)                                                       \
    {.vendor = (v), .device = (d), .subvendor = (sv), .subdevice = (sd), .probe = (probe_), .init = (init_),     \
     .setup = (setup_), .exit = (exit_)}
#define SETUP(v, d, sv, sd, setup_) QUIRK(v, d, sv, sd, nullptr, nullptr, setup_, nullptr)

} // namespace

extern "C" {

struct pci_serial_quirk pci_serial_quirks[] = {
    SETUP(0x10e8, 0x818e, ANY, ANY, addidata_apci7800_setup),
    SETUP(0x14db, ANY, ANY, ANY, afavlab_setup),
    QUIRK(0x103c, 0x1048, ANY, ANY, nullptr, pci_hp_diva_init, pci_hp_diva_setup, nullptr),
    QUIRK(0x8086, 0x1960, 0xe4bf, ANY, nullptr, pci_inteli960ni_init, pci_default_setup, nullptr),
    SETUP(0x8086, 0x1062, ANY, ANY, skip_tx_en_setup),
    SETUP(0x8086, 0x108f, ANY, ANY, skip_tx_en_setup),
    SETUP(0x8086, 0x1085, ANY, ANY, skip_tx_en_setup),
    SETUP(0x8086, 0x2e66, ANY, ANY, ce4100_serial_setup),
    SETUP(0x8086, 0x1d3d, ANY, ANY, kt_serial_setup),
    SETUP(0x8086, 0x0f0a, ANY, ANY, byt_serial_setup),
    SETUP(0x8086, 0x0f0c, ANY, ANY, byt_serial_setup),
    SETUP(0x8086, 0x0936, ANY, ANY, pci_default_setup),
    QUIRK(0x1283, 0x8872, ANY, ANY, nullptr, pci_ite887x_init, pci_default_setup, pci_ite887x_exit),
#define NI8420(d) QUIRK(0x1093, d, ANY, ANY, nullptr, pci_ni8420_init, pci_default_setup, pci_ni8420_exit)
    NI8420(0xd2b0), NI8420(0xd150), NI8420(0xd140), NI8420(0xd130), NI8420(0xd270), NI8420(0xd250),
    NI8420(0xd1f1), NI8420(0xd1f0), NI8420(0xd1e0), NI8420(0xd1d0), NI8420(0xd1a0), NI8420(0xd190),
#undef NI8420
    QUIRK(0x1093, ANY, ANY, ANY, nullptr, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit),
    QUIRK(0x135c, ANY, ANY, ANY, nullptr, pci_quatech_init, pci_quatech_setup, pci_quatech_exit),
    QUIRK(0x14d4, 0x0400, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
    QUIRK(0x14d4, 0x0402, ANY, ANY, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
    SETUP(0x12d8, 0x7952, ANY, ANY, pci_pericom_setup),
    SETUP(0x12d8, 0x7954, ANY, ANY, pci_pericom_setup),
    SETUP(0x12d8, 0x7958, ANY, ANY, pci_pericom_setup),
    SETUP(0x10b5, 0x9030, 0x155f, ANY, pci_default_setup),
    QUIRK(0x10b5, 0x9050, 0xd84d, 0x4055, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
    QUIRK(0x10b5, 0x9050, 0x11a9, 0x5334, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
    QUIRK(0x10b5, 0x106a, 0x10b5, 0x106a, nullptr, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
    QUIRK(0x124b, 0x0001, 0x124b, 0x0108, nullptr, sbs_init, sbs_setup, sbs_exit),
    QUIRK(0x124b, 0x0001, 0x124b, 0x0208, nullptr, sbs_init, sbs_setup, sbs_exit),
    QUIRK(0x124b, 0x0001, 0x124b, 0x0308, nullptr, sbs_init, sbs_setup, sbs_exit),
    QUIRK(0x124b, 0x0001, 0x124b, 0x0408, nullptr, sbs_init, sbs_setup, sbs_exit),
    QUIRK(0x131f, ANY, ANY, ANY, nullptr, pci_siig_init, pci_siig_setup, nullptr),
    SETUP(0x14d2, 0x8040, ANY, ANY, titan_400l_800l_setup),
    SETUP(0x14d2, 0x8080, ANY, ANY, titan_400l_800l_setup),
    QUIRK(0x1409, 0x7168, 0x1409, ANY, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, nullptr),
    SETUP(0x1409, ANY, ANY, ANY, pci_timedia_setup),
    QUIRK(0x1fd4, 0x1999, 0x1fd4, ANY, nullptr, pci_timedia_init, pci_timedia_setup, nullptr),
    SETUP(0x13a8, 0x0152, ANY, ANY, pci_xr17c154_setup),
    SETUP(0x13a8, 0x0154, ANY, ANY, pci_xr17c154_setup),
    SETUP(0x13a8, 0x0158, ANY, ANY, pci_xr17c154_setup),
    SETUP(0x13a8, 0x0352, ANY, ANY, pci_xr17v35x_setup),
    SETUP(0x13a8, 0x0354, ANY, ANY, pci_xr17v35x_setup),
    SETUP(0x13a8, 0x0358, ANY, ANY, pci_xr17v35x_setup),
    QUIRK(0x115d, 0x0103, ANY, ANY, nullptr, pci_xircom_init, pci_default_setup, nullptr),
    QUIRK(0x9710, ANY, ANY, ANY, nullptr, pci_netmos_init, pci_netmos_9900_setup, nullptr),
    QUIRK(0x1415, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr),
    QUIRK(0x1522, ANY, ANY, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr),
    QUIRK(0x114f, 0x00f6, 0x1014, ANY, nullptr, pci_oxsemi_tornado_init, pci_default_setup, nullptr),
#define EG20T(v, d) QUIRK(v, d, ANY, ANY, nullptr, pci_eg20t_init, pci_default_setup, nullptr)
    EG20T(0x8086, 0x8811), EG20T(0x8086, 0x8812), EG20T(0x8086, 0x8813), EG20T(0x8086, 0x8814),
    EG20T(0x10db, 0x8027), EG20T(0x10db, 0x8028), EG20T(0x10db, 0x8029), EG20T(0x10db, 0x800c),
    EG20T(0x10db, 0x800d),
#undef EG20T
    SETUP(0x10b5, 0xc001, ANY, ANY, pci_omegapci_setup),
    SETUP(0x4348, 0x5053, ANY, ANY, pci_wch_ch353_setup),
    SETUP(0x4348, 0x7053, ANY, ANY, pci_wch_ch353_setup),
    SETUP(0x4348, 0x3453, ANY, ANY, pci_wch_ch353_setup),
    SETUP(0x4348, 0x5046, ANY, ANY, pci_wch_ch353_setup),
    SETUP(0x4348, 0x3253, ANY, ANY, pci_wch_ch353_setup),
    SETUP(0x18f7, 0x0004, ANY, ANY, pci_fastcom335_setup),
    SETUP(0x18f7, 0x0002, ANY, ANY, pci_fastcom335_setup),
    SETUP(0x18f7, 0x000a, ANY, ANY, pci_fastcom335_setup),
    SETUP(0x18f7, 0x000b, ANY, ANY, pci_fastcom335_setup),
    SETUP(0x18f7, 0x0022, ANY, ANY, pci_xr17v35x_setup),
    SETUP(0x18f7, 0x0020, ANY, ANY, pci_xr17v35x_setup),
    SETUP(0x18f7, 0x0021, ANY, ANY, pci_xr17v35x_setup),
    SETUP(0x14e4, 0x160a, ANY, ANY, pci_brcm_trumanage_setup),
    SETUP(0x1c29, 0x1104, ANY, ANY, pci_fintek_setup),
    SETUP(0x1c29, 0x1108, ANY, ANY, pci_fintek_setup),
    SETUP(0x1c29, 0x1112, ANY, ANY, pci_fintek_setup),
    // Everything else: the board table says it all.
    SETUP(ANY, ANY, ANY, ANY, pci_default_setup),
};

static inline bool quirk_id_matches(u32 quirk_id, u32 dev_id) { return quirk_id == ANY || quirk_id == dev_id; }

struct pci_serial_quirk *find_quirk(struct pci_dev *dev)
{
    struct pci_serial_quirk *q = pci_serial_quirks;
    // The last entry matches every function, so the walk always ends on one.
    for (;; q++)
        if (quirk_id_matches(q->vendor, dev->vendor) && quirk_id_matches(q->device, dev->device) &&
            quirk_id_matches(q->subvendor, dev->subsystem_vendor) &&
            quirk_id_matches(q->subdevice, dev->subsystem_device))
            return q;
}

bool byt_dma_filter(struct dma_chan *chan, void *param)
{
    return param && chan->chan_id == *static_cast<int *>(param);
}
EXPORT_SYMBOL(byt_dma_filter);

// The fractional divider feeds the UART 100 MHz * M / N: the clocks below
// divide evenly into the rates asked for most; every other rate gets
// 73.728 MHz, a multiple of the classic rates.
void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
    u32 reg;
    switch (tty_termios_baud_rate(termios)) {
    case 500000:
    case 1000000:
    case 2000000:
    case 4000000:
        p->uartclk = 64000000;
        reg = 0x80640081;
        break;
    case 1500000:
    case 3000000:
        p->uartclk = 48000000;
        reg = 0x80640061;
        break;
    case 2500000:
        p->uartclk = 40000000;
        reg = 0x80640051;
        break;
    case 3500000:
        p->uartclk = 56000000;
        reg = 0x80640071;
        break;
    default:
        p->uartclk = 73728000;
        reg = 0x8c351201;
    }
    // The divider takes new values only on an update with the clock gated.
    writel(reg & ~(BYT_PRV_CLK_EN | BYT_PRV_CLK_UPDATE), p->membase + BYT_PRV_CLK);
    writel(reg, p->membase + BYT_PRV_CLK);

    reg = readl(p->membase + BYT_GENERAL_REG);
    if (termios->c_cflag & CRTSCTS)
        reg |= BYT_GENERAL_DIS_RTS_N_OVERRIDE;
    else
        reg &= ~BYT_GENERAL_DIS_RTS_N_OVERRIDE;
    writel(reg, p->membase + BYT_GENERAL_REG);

    serial8250_do_set_termios(p, termios, old);
}
EXPORT_SYMBOL(byt_set_termios);

} // extern "C"
