// The serial boards' quirks on the software bus, through the real board
// driver: boards the probe and init hooks refuse stay unbound, a chip that
// reports its own port count gets that many ports, a bridge's interrupt
// set-up is made at bind and undone at unbind, and two placement hooks
// called as the port loop calls them, on the bus's real configuration
// accessors and unanswered I/O.
#include <tovix/8250_pci.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_swbus.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../kernel/printk/logbuf.h"

namespace {

constexpr unsigned int DEVFN = PCI_DEVFN(0x18, 0);

struct fn_desc {
    u16 vendor, device, subvendor, subdevice;
    u32 class_rev; // class << 8 | revision
    u32 bars[6];   // sizing forms; 0: none
};

void make_config(u8 *cfg, const fn_desc &d)
{
    memset(cfg, 0, 256);
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, d.vendor);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, d.device);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, d.class_rev);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_VENDOR_ID, 2, d.subvendor);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_ID, 2, d.subdevice);
    for (int i = 0; i < 6; i++)
        pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0 + 4 * i, 4, d.bars[i]);
}

struct pci_dev *add(ktest *t, const fn_desc &d)
{
    u8 cfg[256];
    make_config(cfg, d);
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(dev));
    return IS_ERR(dev) ? nullptr : dev;
}

// Whether a record logged since `since` holds `text`.
bool logged_since(u64 since, const char *text)
{
    bool found = false;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq && !found; seq++) {
        const struct printk_log *msg = log_from_idx(idx);
        idx = log_next(idx);
        if (seq < since)
            continue;
        size_t n = strlen(text);
        for (size_t i = 0; i + n <= msg->text_len && !found; i++)
            found = memcmp(log_text(msg) + i, text, n) == 0;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return found;
}

u64 log_mark()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u64 seq = log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return seq;
}

unsigned int bound_ports(struct pci_dev *dev)
{
    auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
    return dev->dev.driver && priv ? priv->nr : 0;
}

// Boards the quirks refuse before any port exists: combined cards of
// another driver, an ambiguous NetMos set-up, on-chip UARTs of another
// driver.  Their neighbours in the same family bind.
void swb_8250q_refused_boards(ktest *t)
{
    const u32 io8 = PCI_SWBUS_BAR_IO(8);
    struct {
        fn_desc d;
        bool binds;
        const char *message; // nullptr: none expected
    } rows[] = {
        {{0x1409, 0x7168, 0x1409, 0x0071, 0x07000200, {io8}}, false, "ignoring Timedia subdevice 0071 for parport_serial"},
        {{0x1409, 0x7168, 0x1409, 0x4025, 0x07000200, {io8}}, true, nullptr},
        {{0x9710, 0x9900, 0xa000, 0x3010, 0x07000000, {io8}}, false,
         "NetMos/Mostech serial driver ignoring port on ambiguous config."},
        {{0x8086, 0x8811, 0x8086, 0x8811, 0x07000200, {io8}}, false, nullptr},
    };
    for (const auto &r : rows) {
        u64 mark = log_mark();
        struct pci_dev *dev = add(t, r.d);
        if (!dev)
            continue;
        KT_EXPECT_EQ(t, dev->dev.driver != nullptr, r.binds);
        if (r.binds)
            KT_EXPECT_EQ(t, bound_ports(dev), 1);
        if (r.message)
            KT_EXPECT(t, logged_since(mark, r.message));
        pci_swbus_remove_function(DEVFN);
    }
}

// An Oxford PCI Express chip's own count wins over its board entry's four.
void swb_8250q_oxford_counts_its_ports(ktest *t)
{
    struct pci_dev *dev = add(t, {0x1415, 0xc208, 0x1415, 0x0001, 0x07000200, {PCI_SWBUS_BAR_MEM32(0x4000)}});
    if (!dev)
        return;
    u8 __iomem *bar = static_cast<u8 __iomem *>(ioremap(pci_resource_start(dev, 0), 0x4000));
    KT_EXPECT(t, bar != nullptr);
    static constexpr u8 counts[] = {2, 1};
    for (u8 count : counts) {
        if (!bar)
            break;
        device_release_driver(&dev->dev);
        writel(0x07000200, bar); // the chip's class signature
        writeb(count, bar + 4);
        KT_EXPECT_EQ(t, device_attach(&dev->dev), 1);
        KT_EXPECT_EQ(t, bound_ports(dev), count);
    }
    if (bar)
        iounmap(bar);
    pci_swbus_remove_function(DEVFN);
}

// NI 8430: the bridge window and interrupt enables at bind, each port's
// transceiver on, the processor interrupt off again at unbind.
void swb_8250q_ni8430_bridge(ktest *t)
{
    struct pci_dev *dev = add(t, {0x1093, 0x70db, 0x1093, 0x70db, 0x07000200, {PCI_SWBUS_BAR_MEM32(0x1000)}});
    if (!dev)
        return;
    KT_EXPECT_EQ(t, bound_ports(dev), 2);
    u32 start = (u32)pci_resource_start(dev, 0);
    u8 __iomem *bar = static_cast<u8 __iomem *>(ioremap(start, 0x1000));
    KT_EXPECT(t, bar != nullptr);
    if (bar) {
        KT_EXPECT_EQ(t, readl(bar + 0xc4), ((start + 0x800) & ~0xffu) | 0x8a);
        KT_EXPECT_EQ(t, readl(bar + 0xf4) & 1, 0);
        KT_EXPECT_EQ(t, readl(bar + 0x08), 0x01000000);
        KT_EXPECT_EQ(t, readl(bar + 0x10), 0x80000000);
        KT_EXPECT_EQ(t, readb(bar + 0x80f) & 0x08, 0x08);
        KT_EXPECT_EQ(t, readb(bar + 0x81f) & 0x08, 0x08);
        KT_EXPECT_EQ(t, readb(bar + 0x82f), 0); // no third port
        device_release_driver(&dev->dev);
        KT_EXPECT_EQ(t, readl(bar + 0x10), 0x40000000);
        iounmap(bar);
    }
    pci_swbus_remove_function(DEVFN);
}

// A fresh set of per-function state for calling placement hooks directly.
struct serial_private *new_priv(struct pci_dev *dev)
{
    auto *priv = static_cast<struct serial_private *>(kzalloc(sizeof(struct serial_private) + 16 * sizeof(int), GFP_KERNEL_CTX));
    if (priv)
        priv->dev = dev;
    return priv;
}

// A Quatech card whose option register never answers (the bus floats)
// fails the register test and runs at the base clock.
void swb_8250q_quatech_without_option_register(ktest *t)
{
    struct pci_dev *dev = add(t, {0x135c, 0x0190, 0x135c, 0x0190, 0x07000200, {0, 0, PCI_SWBUS_BAR_IO(8)}});
    if (!dev)
        return;
    struct serial_private *priv = new_priv(dev);
    KT_EXPECT(t, priv != nullptr);
    if (priv) {
        const struct pciserial_board board = {2, 1, 115200, 8, 0, 0};
        struct uart_8250_port port;
        memset(&port, 0, sizeof(port));
        KT_EXPECT_EQ(t, find_quirk(dev)->setup(priv, &board, &port, 0), 0);
        KT_EXPECT_EQ(t, port.port.uartclk, 1843200);
        KT_EXPECT_EQ(t, port.port.iobase, (unsigned long)pci_resource_start(dev, 2));
        kfree(priv);
    }
    pci_swbus_remove_function(DEVFN);
}

// Fintek: each index programs its own configuration block through the
// bus; index 12 is refused before anything is written, which ends the
// port loop there.
void swb_8250q_fintek_index_limit(ktest *t)
{
    struct pci_dev *dev = add(t, {0x1c29, 0x1112, 0x1c29, 0x1112, 0x07000200, {0, 0, 0, PCI_SWBUS_BAR_IO(32)}});
    if (!dev)
        return;
    struct serial_private *priv = new_priv(dev);
    KT_EXPECT(t, priv != nullptr);
    const u8 *cfg = pci_swbus_config(DEVFN);
    if (priv && cfg) {
        const struct pciserial_board board = {0, 16, 115200, 8, 0, 0x40};
        struct uart_8250_port port;
        memset(&port, 0, sizeof(port));
        pci_swbus_clear_writes(DEVFN);
        int idx, rc = 0;
        for (idx = 0; idx < 16; idx++) {
            rc = find_quirk(dev)->setup(priv, &board, &port, idx);
            if (rc)
                break;
            const u8 *blk = cfg + 0x40 + idx * 8;
            unsigned int io = 0xe000 + idx * 8;
            KT_EXPECT_EQ(t, blk[0], 0x01);
            KT_EXPECT_EQ(t, blk[1], 0x33);
            KT_EXPECT_EQ(t, blk[4] | blk[5] << 8, io);
            KT_EXPECT_EQ(t, blk[6], dev->irq & 0xff);
            KT_EXPECT_EQ(t, port.port.iobase, io);
            KT_EXPECT_EQ(t, port.port.iotype, UPIO_PORT);
        }
        KT_EXPECT_EQ(t, idx, 12);
        KT_EXPECT_EQ(t, rc, -EINVAL);
        // Five byte writes per port placed, none for the refused index.
        KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, nullptr, 0), 12 * 5);
        for (int where = 0x40 + 12 * 8; where < 0x40 + 16 * 8; where++)
            KT_EXPECT_EQ(t, pci_swbus_count_writes(DEVFN, where, 1, nullptr), 0);
    }
    kfree(priv);
    pci_swbus_remove_function(DEVFN);
}

} // namespace

KTEST_SUITE(swb_8250_quirks, KTEST_CASE(swb_8250q_refused_boards), KTEST_CASE(swb_8250q_oxford_counts_its_ports),
            KTEST_CASE(swb_8250q_ni8430_bridge), KTEST_CASE(swb_8250q_quatech_without_option_register),
            KTEST_CASE(swb_8250q_fintek_index_limit));
