// ne2kfront: the card side of NE2000-compatible Ethernet cards, over the
// nscore library.  It binds the PCI card (10ec:8029, its registers in the
// I/O window of BAR 0) and, when `io=` and `irq=` name one, an ISA card.
//
// The card is an NS8390 with 16 KiB of its own memory at card addresses
// 0x4000-0x7fff (pages 0x40-0x7f) and a station-address PROM at 0.  The
// host reaches card memory only through the chip's remote DMA: start
// address and byte count into the chip, a read or write command, then the
// bytes through the data port, 16 bits at a time in word mode.  All of it
// runs under the library's page_lock (its callbacks are called with the
// lock held), and `dmaing` catches a transfer begun inside another.
#include <tovix/nscore.h>

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/interrupt.h>
#include <tovix/ioport.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/netdevice.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int io;
int irq;

constexpr const char DRV_NAME[] = "ne2kfront";

// Beyond the chip's registers.
constexpr int NE_DATAPORT = 0x10;
constexpr int NE_RESET = 0x1f;
constexpr int NE_IO_EXTENT = 0x20;

// Card memory: two transmit buffers of six pages at 0x40, the ring from
// 0x4c to the end of memory.
constexpr u8 NESM_START_PG = 0x40;
constexpr u8 NESM_RX_START_PG = NESM_START_PG + NSCORE_TX_PAGES;
constexpr u8 NESM_STOP_PG = 0x80;

// Remote DMA commands (no transmit, chip running).
constexpr u8 CMD_RREAD = NS_RREAD | NS_START;   // 0x0a
constexpr u8 CMD_RWRITE = NS_RWRITE | NS_START; // 0x12

// Polls of at most this many 10 µs steps: 20 ms, far beyond what the
// chip needs, short enough to spin under a lock.
constexpr int WAIT_STEPS = 2000;

bool wait_isr(unsigned long base, u8 bit)
{
    for (int i = 0; i < WAIT_STEPS; i++) {
        if (inb((u16)(base + EN0_ISR)) & bit)
            return true;
        udelay(10);
    }
    return false;
}

void read_words(unsigned long base, unsigned char *buf, int count)
{
    u16 port = (u16)(base + NE_DATAPORT);
    for (int i = 0; i + 1 < count; i += 2) {
        u16 w = inw(port);
        buf[i] = (unsigned char)w;
        buf[i + 1] = (unsigned char)(w >> 8);
    }
    if (count & 1)
        buf[count - 1] = (unsigned char)inw(port);
}

void write_words(unsigned long base, const unsigned char *buf, int count)
{
    u16 port = (u16)(base + NE_DATAPORT);
    for (int i = 0; i + 1 < count; i += 2)
        outw((u16)(buf[i] | buf[i + 1] << 8), port);
    if (count & 1)
        outw(buf[count - 1], port);
}

// Sets up a remote DMA of `count` bytes at card address `addr`.
void start_remote_dma(unsigned long base, int count, int addr, u8 cmd)
{
    outb(NS_NODMA | NS_PAGE0 | NS_START, (u16)(base + NS_CMD));
    outb((u8)(count & 0xff), (u16)(base + EN0_RCNTLO));
    outb((u8)(count >> 8), (u16)(base + EN0_RCNTHI));
    outb((u8)(addr & 0xff), (u16)(base + EN0_RSARLO));
    outb((u8)(addr >> 8), (u16)(base + EN0_RSARHI));
    outb(cmd, (u16)(base + NS_CMD));
}

// Waits for the remote DMA to complete and acknowledges it.
void end_remote_dma(struct net_device *dev, const char *what)
{
    if (!wait_isr(dev->base_addr, ENISR_RDC))
        netdev_warn(dev, "%s: remote DMA did not complete\n", what);
    outb(ENISR_RDC, (u16)(dev->base_addr + EN0_ISR));
}

// Whether another remote DMA is under way; when not, this one is.
bool dma_busy(struct net_device *dev, const char *what)
{
    struct ei_device *ei = ei_dev(dev);
    if (ei->dmaing) {
        netdev_err(dev, "DMAing conflict in %s [DMAstat:%d][irqlock:%d]\n", what, ei->dmaing, ei->irqlock);
        return true;
    }
    ei->dmaing = 1;
    return false;
}

// Resets the board: a read and a write of the reset port, then the chip
// raises its reset bit.
bool hard_reset(unsigned long base)
{
    outb(inb((u16)(base + NE_RESET)), (u16)(base + NE_RESET));
    bool done = wait_isr(base, ENISR_RESET);
    outb(ENISR_RESET, (u16)(base + EN0_ISR));
    return done;
}

void ne2k_reset(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    if (!hard_reset(dev->base_addr))
        netdev_err(dev, "reset did not complete\n");
    ei->txing = 0;
    ei->dmaing = 0;
}

void ne2k_get_hdr(struct net_device *dev, struct enscore_pkt_hdr *hdr, int ring_page)
{
    if (dma_busy(dev, "get_hdr")) {
        // A header that cannot be right: the library resynchronises.
        memset(hdr, 0, sizeof(*hdr));
        return;
    }
    start_remote_dma(dev->base_addr, sizeof(*hdr), ring_page << 8, CMD_RREAD);
    unsigned char raw[sizeof(*hdr)];
    read_words(dev->base_addr, raw, sizeof(raw));
    hdr->status = raw[0];
    hdr->next = raw[1];
    hdr->count = (u16)(raw[2] | raw[3] << 8);
    end_remote_dma(dev, "get_hdr");
    ei_dev(dev)->dmaing = 0;
}

// A frame out of the ring; one that runs past its end goes on at its
// start.
void ne2k_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
    struct ei_device *ei = ei_dev(dev);
    if (dma_busy(dev, "block_input"))
        return;
    unsigned char *buf = skb->data;
    int ring_end = ei->stop_page << 8;
    int first = count;
    if (ring_offset + count > ring_end)
        first = ring_end - ring_offset;
    start_remote_dma(dev->base_addr, first, ring_offset, CMD_RREAD);
    read_words(dev->base_addr, buf, first);
    end_remote_dma(dev, "block_input");
    if (first < count) {
        start_remote_dma(dev->base_addr, count - first, ei->rx_start_page << 8, CMD_RREAD);
        read_words(dev->base_addr, buf + first, count - first);
        end_remote_dma(dev, "block_input");
    }
    ei->dmaing = 0;
}

void ne2k_block_output(struct net_device *dev, int count, const unsigned char *buf, int start_page)
{
    if (dma_busy(dev, "block_output"))
        return;
    outb(ENISR_RDC, (u16)(dev->base_addr + EN0_ISR)); // no stale completion
    // Word mode moves whole words: an odd count takes one byte more.
    start_remote_dma(dev->base_addr, (count + 1) & ~1, start_page << 8, CMD_RWRITE);
    write_words(dev->base_addr, buf, count);
    end_remote_dma(dev, "block_output");
    ei_dev(dev)->dmaing = 0;
}

// Reads the station address: the PROM's bytes at card address 0, each
// stored twice, so word i holds byte i.
void read_station_address(unsigned long base, unsigned char *mac)
{
    const struct {
        int reg;
        u8 value;
    } init[] = {
        {NS_CMD, NS_NODMA | NS_PAGE0 | NS_STOP},
        {EN0_DCFG, 0x49}, // word-wide
        {EN0_RCNTLO, 0},
        {EN0_RCNTHI, 0},
        {EN0_IMR, 0},
        {EN0_ISR, 0xff},
        {EN0_RXCR, 0x20}, // receiver off
        {EN0_TXCR, 0x02}, // loopback
    };
    for (const auto &r : init)
        outb(r.value, (u16)(base + r.reg));
    unsigned char prom[2 * ETH_ALEN];
    start_remote_dma(base, sizeof(prom), 0, CMD_RREAD);
    read_words(base, prom, sizeof(prom));
    wait_isr(base, ENISR_RDC);
    outb(ENISR_RDC, (u16)(base + EN0_ISR));
    for (int i = 0; i < ETH_ALEN; i++)
        mac[i] = prom[2 * i];
}

// Whether an NS8390 answers at `base`: the command register reads back
// something other than a floating bus, and a tally counter is cleared by
// reading it.
bool chip_present(unsigned long base)
{
    u8 reg0 = inb((u16)base);
    if (reg0 == 0xff)
        return false;
    outb(NS_NODMA | NS_PAGE1 | NS_STOP, (u16)(base + NS_CMD));
    u8 regd = inb((u16)(base + 0x0d));
    outb(0xff, (u16)(base + 0x0d));
    outb(NS_NODMA | NS_PAGE0, (u16)(base + NS_CMD));
    inb((u16)(base + EN0_COUNTER0));
    if (inb((u16)(base + EN0_COUNTER0)) != 0) {
        outb(reg0, (u16)base);
        outb(regd, (u16)(base + 0x0d));
        return false;
    }
    return true;
}

// Finds, sets up and registers the card at `base`; the device, or an
// encoded error.
struct net_device *ne2k_probe(unsigned long base, int line, unsigned long irqflags, struct device *parent)
{
    if (!request_region(base, NE_IO_EXTENT, DRV_NAME))
        return (struct net_device *)ERR_PTR(-EBUSY);
    int err = -ENODEV;
    struct net_device *dev = nullptr;
    unsigned char mac[ETH_ALEN];
    if (!chip_present(base))
        goto out_release;
    if (!hard_reset(base)) {
        pr_warn("%s: no reset from the card at %#lx\n", DRV_NAME, base);
        goto out_release;
    }
    read_station_address(base, mac);

    err = -ENOMEM;
    dev = __alloc_ei_netdev(0);
    if (!dev)
        goto out_release;
    dev->dev.parent = parent;
    dev->base_addr = base;
    dev->irq = line;
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    memcpy(dev->perm_addr, mac, ETH_ALEN);
    {
        struct ei_device *ei = ei_dev(dev);
        ei->name = "NE2000";
        ei->word16 = 1;
        ei->tx_start_page = NESM_START_PG;
        ei->rx_start_page = NESM_RX_START_PG;
        ei->stop_page = NESM_STOP_PG;
        ei->reset_nscore = ne2k_reset;
        ei->get_nscore_hdr = ne2k_get_hdr;
        ei->block_input = ne2k_block_input;
        ei->block_output = ne2k_block_output;
    }

    err = request_irq((unsigned int)line, ei_interrupt, irqflags, DRV_NAME, dev);
    if (err)
        goto out_free;
    NSnscore_init(dev, 0);
    err = register_netdev(dev);
    if (err)
        goto out_irq;
    netdev_info(dev, "NE2000 at %#lx, IRQ %d, %pM\n", base, line, dev->dev_addr);
    return dev;

out_irq:
    free_irq((unsigned int)line, dev);
out_free:
    free_netdev(dev);
out_release:
    release_region(base, NE_IO_EXTENT);
    return (struct net_device *)ERR_PTR(err);
}

void ne2k_remove(struct net_device *dev)
{
    unsigned long base = dev->base_addr;
    unregister_netdev(dev);
    free_irq((unsigned int)dev->irq, dev);
    release_region(base, NE_IO_EXTENT);
    free_netdev(dev);
}

// ---- the PCI card

int ne2k_pci_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int err = pci_enable_device(pdev);
    if (err)
        return err;
    unsigned long base = (unsigned long)pci_resource_start(pdev, 0);
    if (!base || !(pci_resource_flags(pdev, 0) & IORESOURCE_IO)) {
        dev_err(&pdev->dev, "no I/O window in BAR 0\n");
        pci_disable_device(pdev);
        return -ENODEV;
    }
    struct net_device *dev = ne2k_probe(base, (int)pdev->irq, IRQ_REQ_SHARED, &pdev->dev);
    if (IS_ERR(dev)) {
        pci_disable_device(pdev);
        return (int)PTR_ERR(dev);
    }
    pci_set_drvdata(pdev, dev);
    return 0;
}

void ne2k_pci_remove(struct pci_dev *pdev)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    ne2k_remove(dev);
    pci_set_drvdata(pdev, nullptr);
    pci_disable_device(pdev);
}

// A sleep cuts the card's power: its registers come back reset, and a
// frame sent while the machine went down or came up never reports its
// end.  The interface is taken out of service across the sleep (no sends,
// no transmit watchdog) and the chip set up again before it returns.
int ne2k_pci_suspend(struct pci_dev *pdev, pm_message_t)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    netif_device_detach(dev);
    pci_save_state(pdev);
    pci_disable_device(pdev);
    return 0;
}

int ne2k_pci_resume(struct pci_dev *pdev)
{
    struct net_device *dev = (struct net_device *)pci_get_drvdata(pdev);
    pci_restore_state(pdev);
    int err = pci_enable_device(pdev);
    if (err) {
        dev_err(&pdev->dev, "cannot enable the card after a sleep: %d\n", err);
        return err;
    }
    disable_irq((unsigned int)dev->irq);
    ne2k_reset(dev);
    NSnscore_init(dev, netif_running(dev) ? 1 : 0);
    enable_irq((unsigned int)dev->irq);
    netif_device_attach(dev);
    return 0;
}

const struct pci_device_id ne2k_pci_ids[] = {
    {PCI_DEVICE(0x10ec, 0x8029)},
    {},
};

struct pci_driver ne2k_pci_driver = {
    .name = DRV_NAME,
    .id_table = ne2k_pci_ids,
    .probe = ne2k_pci_probe,
    .remove = ne2k_pci_remove,
    .suspend = ne2k_pci_suspend,
    .resume = ne2k_pci_resume,
};

// ---- the ISA card the parameters name

struct net_device *isa_dev;

int ne2kfront_init()
{
    if (io) {
        if (irq <= 0) {
            pr_err("%s: io=%#x needs irq=\n", DRV_NAME, io);
            return -EINVAL;
        }
        struct net_device *dev = ne2k_probe((unsigned long)io, irq, 0, nullptr);
        if (IS_ERR(dev)) {
            pr_info("%s: no NE2000 at io=%#x\n", DRV_NAME, io);
            return (int)PTR_ERR(dev);
        }
        isa_dev = dev;
    }
    int err = __pci_register_driver(&ne2k_pci_driver, THIS_MODULE, DRV_NAME);
    if (err && isa_dev) {
        ne2k_remove(isa_dev);
        isa_dev = nullptr;
    }
    return err;
}

void ne2kfront_exit()
{
    pci_unregister_driver(&ne2k_pci_driver);
    if (isa_dev)
        ne2k_remove(isa_dev);
}

} // namespace

module_param(io, int, 0444);
MODULE_PARM_DESC(io, "I/O base of an ISA card");
module_param(irq, int, 0444);
MODULE_PARM_DESC(irq, "IRQ line of the ISA card");
MODULE_ALIAS("pci:v000010ECd00008029sv*sd*bc*sc*i*");

module_init(ne2kfront_init);
module_exit(ne2kfront_exit);
