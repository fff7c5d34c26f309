// The PCI serial boards' driver over functions on the software bus: the
// class heuristic (which boards it measures, which it refuses), the ports
// a bound board registers, the redundant-entry report, polled boards, and
// a board with more ports than the 8250 driver has free lines, and PCI
// error recovery.
//
// The bus's I/O BARs lie where nothing answers, so a port there finds no
// UART (its line stays of unknown type); a memory BAR is plain RAM, which
// the 8250 driver takes for a UART.  The cases that need lines to run out
// use memory BARs.
#include <tovix/8250_pci.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/io.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_swbus.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../drivers/tty/serial/8250/8250.h"

namespace {

constexpr unsigned int DEVFN = PCI_DEVFN(6, 0);
constexpr u16 VENDOR = 0x1b36;  // with a device number no table row names
constexpr u16 DEVICE = 0x7e50;

struct bar {
    int index;
    u32 value; // sizing form
};

constexpr int MAX_BARS = 4;

// A function of class `class_rev` (class << 8 | revision) with the BARs
// given (a list ends at the first value 0).
void make_config(u8 *cfg, u16 vendor, u16 device, u32 class_rev, const bar (&bars)[MAX_BARS], u16 subvendor = 0,
                 u16 subdevice = 0)
{
    memset(cfg, 0, 256);
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, vendor);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, device);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, class_rev);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_VENDOR_ID, 2, subvendor);
    pci_swbus_cfg_put(cfg, PCI_SUBSYSTEM_ID, 2, subdevice);
    for (const bar &b : bars)
        if (b.value)
            pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0 + 4 * b.index, 4, b.value);
}

struct pci_dev *add(ktest *t, const u8 *cfg)
{
    struct pci_dev *dev = pci_swbus_add_function(DEVFN, cfg, 256);
    KT_EXPECT(t, !IS_ERR_OR_NULL(dev));
    return IS_ERR_OR_NULL(dev) ? nullptr : dev;
}

struct serial_private *bound(struct pci_dev *dev)
{
    if (dev->driver != &serial_pci_driver)
        return nullptr;
    return static_cast<struct serial_private *>(pci_get_drvdata(dev));
}

// Lines a board could take now: those without a UART.
unsigned int free_lines()
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < nr_uarts; i++)
        n += serial8250_ports[i].port.type == PORT_UNKNOWN;
    return n;
}

// One 8-byte I/O BAR and nothing else named: the heuristic's one port, at
// the BAR's start, at 1843200 Hz, parented by the board; removal gives the
// line back.
void swb_8250_pci_one_bar_one_port(ktest *t)
{
    u8 cfg[256];
    make_config(cfg, VENDOR, DEVICE, 0x07000200, {{0, PCI_SWBUS_BAR_IO(8)}});
    ktest_capture_begin();
    struct pci_dev *dev = add(t, cfg);
    const char *log = ktest_capture_end();
    if (!dev)
        return;
    struct serial_private *priv = bound(dev);
    KT_EXPECT(t, priv != nullptr);
    if (priv) {
        KT_EXPECT_EQ(t, priv->nr, 1);
        KT_EXPECT(t, priv->line[0] >= 0);
        if (priv->line[0] >= 0) {
            const uart_port &p = serial8250_ports[priv->line[0]].port;
            KT_EXPECT_EQ(t, p.iobase, pci_resource_start(dev, 0));
            KT_EXPECT_EQ(t, p.iotype, UPIO_PORT);
            KT_EXPECT_EQ(t, p.uartclk, 1843200);
            KT_EXPECT(t, p.dev == &dev->dev);
        }
    }
    KT_EXPECT(t, !strstr(log, "Redundant entry"));
    int line = priv ? priv->line[0] : -1;
    const struct device *was = &dev->dev;
    pci_swbus_remove_function(DEVFN);
    if (line >= 0)
        KT_EXPECT(t, serial8250_ports[line].port.dev != was);
}

// The heuristic over a table of BAR layouts: what it measures, where
// each port goes, and the functions it refuses (left unbound).
void swb_8250_pci_heuristic_cases(ktest *t)
{
    struct row {
        const char *name;
        u16 vendor, device;
        u32 class_rev;
        bar bars[MAX_BARS];
        int result;
        unsigned int flags, ports;
    } rows[] = {
        {"one 32-byte I/O BAR beside one memory BAR", VENDOR, DEVICE, 0x07000200,
         {{0, PCI_SWBUS_BAR_MEM32(0x1000)}, {2, PCI_SWBUS_BAR_IO(32)}}, 0, 2, 4},
        {"four consecutive 8-byte I/O BARs", VENDOR, DEVICE, 0x07000200,
         {{0, PCI_SWBUS_BAR_IO(8)}, {1, PCI_SWBUS_BAR_IO(8)}, {2, PCI_SWBUS_BAR_IO(8)}, {3, PCI_SWBUS_BAR_IO(8)}}, 0,
         FL_BASE_BARS | 0, 4},
        {"8-byte I/O BARs 1 and 2, then 4 after a gap", VENDOR, DEVICE, 0x07000200,
         {{1, PCI_SWBUS_BAR_IO(8)}, {2, PCI_SWBUS_BAR_IO(8)}, {4, PCI_SWBUS_BAR_IO(8)}}, 0, FL_BASE_BARS | 1, 2},
        {"a modem", VENDOR, DEVICE, 0x07030000, {{0, PCI_SWBUS_BAR_IO(8)}}, 0, 0, 1},
        {"programming interface 7", VENDOR, DEVICE, 0x07000700, {{0, PCI_SWBUS_BAR_IO(8)}}, -ENODEV, 0, 0},
        {"a blacklisted function", 0x4348, 0x7053, 0x07000200, {{0, PCI_SWBUS_BAR_IO(8)}}, -ENODEV, 0, 0},
        {"two memory BARs and one I/O BAR", VENDOR, DEVICE, 0x07000200,
         {{0, PCI_SWBUS_BAR_MEM32(0x1000)}, {1, PCI_SWBUS_BAR_MEM32(0x1000)}, {2, PCI_SWBUS_BAR_IO(8)}}, -ENODEV, 0,
         0},
        {"no BAR", VENDOR, DEVICE, 0x07000200, {}, -ENODEV, 0, 0},
    };
    for (const row &r : rows) {
        u8 cfg[256];
        make_config(cfg, r.vendor, r.device, r.class_rev, r.bars);
        struct pci_dev *dev = add(t, cfg);
        if (!dev)
            continue;
        struct pciserial_board board = pci_boards[pbn_default];
        int rc = serial_pci_guess_board(dev, &board);
        if (rc != r.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: heuristic %d, wanted %d", r.name, rc, r.result);
        struct serial_private *priv = bound(dev);
        if (r.result) {
            if (dev->driver)
                ktest_fail(t, __FILE__, __LINE__, "%s: bound though the heuristic refuses it", r.name);
        } else {
            if (board.flags != r.flags || board.num_ports != r.ports)
                ktest_fail(t, __FILE__, __LINE__, "%s: flags %#x ports %u, wanted %#x and %u", r.name, board.flags,
                           board.num_ports, r.flags, r.ports);
            if (!priv || priv->nr != r.ports)
                ktest_fail(t, __FILE__, __LINE__, "%s: %u ports registered, wanted %u", r.name, priv ? priv->nr : 0,
                           r.ports);
            // Where each port goes, by the standard placement.
            if (priv) {
                for (unsigned int i = 0; i < r.ports; i++) {
                    uart_8250_port port;
                    memset(&port, 0, sizeof(port));
                    int bar_no = FL_GET_BASE(board.flags) + ((board.flags & FL_BASE_BARS) ? i : 0);
                    u64 want = pci_resource_start(dev, bar_no) + ((board.flags & FL_BASE_BARS) ? 0 : 8 * i);
                    if (pci_default_setup(priv, &board, &port, static_cast<int>(i)) != 0 || port.port.iobase != want)
                        ktest_fail(t, __FILE__, __LINE__, "%s: port %u at %#lx, wanted %#llx", r.name, i,
                                   port.port.iobase, static_cast<unsigned long long>(want));
                }
            }
        }
        pci_swbus_remove_function(DEVFN);
    }
}

// A named board that the heuristic describes exactly is reported (the
// report names our maintainers) and still gets its port.
void swb_8250_pci_redundant_entry(ktest *t)
{
    u8 cfg[256];
    make_config(cfg, 0x151f, 0x0000, 0x07000200, {{0, PCI_SWBUS_BAR_IO(8)}});
    ktest_capture_begin();
    struct pci_dev *dev = add(t, cfg);
    const char *log = ktest_capture_end();
    if (!dev)
        return;
    KT_EXPECT(t, strstr(log, "Redundant entry in serial pci_table.") != nullptr);
    KT_EXPECT(t, strstr(log, "0x151f,0x0000,0x0000,0x0000") != nullptr);
    KT_EXPECT(t, strstr(log, "Tovix serial maintainers") != nullptr);
    struct serial_private *priv = bound(dev);
    KT_EXPECT(t, priv != nullptr && priv->nr == 1);
    pci_swbus_remove_function(DEVFN);
}

// Flag 0x80: the ports are polled, whatever interrupt the function has.
// The board goes through the exported port creation on a function the
// driver does not bind (class "other communication").
void swb_8250_pci_noirq_board_polls(ktest *t)
{
    u8 cfg[256];
    make_config(cfg, VENDOR, DEVICE, 0x07800000, {{0, PCI_SWBUS_BAR_MEM32(0x1000)}});
    struct pci_dev *dev = add(t, cfg);
    if (!dev)
        return;
    KT_EXPECT(t, dev->driver == nullptr);
    unsigned int irq = dev->irq;
    dev->irq = 9;
    struct {
        unsigned int flags;
        unsigned int irq;
    } rows[] = {{FL_NOIRQ, 0}, {0, 9}};
    for (const auto &r : rows) {
        const struct pciserial_board board = {r.flags, 1, 115200, 8, 0, 0};
        struct serial_private *priv = pciserial_init_ports(dev, &board);
        KT_EXPECT(t, !IS_ERR(priv));
        if (IS_ERR(priv))
            continue;
        KT_EXPECT_EQ(t, priv->nr, 1);
        if (priv->nr == 1 && priv->line[0] >= 0) {
            const uart_port &p = serial8250_ports[priv->line[0]].port;
            if (p.irq != r.irq)
                ktest_fail(t, __FILE__, __LINE__, "flags %#x: irq %u, wanted %u", r.flags, p.irq, r.irq);
            KT_EXPECT_EQ(t, p.iotype, UPIO_MEM);
            KT_EXPECT_EQ(t, p.mapbase, pci_resource_start(dev, 0));
        }
        pciserial_remove_ports(priv);
    }
    dev->irq = irq;
    pci_swbus_remove_function(DEVFN);
}

// A named four-port board (memory BAR 0) with fewer free lines than
// ports: the ports that fit are registered, the first that does not ends
// the loop with its report, `nr` counts what was registered, and removal
// frees every line again.
void swb_8250_pci_lines_run_out(ktest *t)
{
    unsigned int before = free_lines();
    if (before >= 4) {
        ktest_fail(t, __FILE__, __LINE__, "%u free lines: a four-port board cannot run out", before);
        return;
    }
    u8 cfg[256];
    make_config(cfg, 0x15b8, 0x7000, 0x07000200, {{0, PCI_SWBUS_BAR_MEM32(0x1000)}});
    ktest_capture_begin();
    struct pci_dev *dev = add(t, cfg);
    const char *log = ktest_capture_end();
    if (!dev)
        return;
    struct serial_private *priv = bound(dev);
    KT_EXPECT(t, priv != nullptr);
    if (priv) {
        KT_EXPECT_EQ(t, priv->nr, before);
        for (unsigned int i = 0; i < priv->nr; i++) {
            KT_EXPECT(t, priv->line[i] >= 0);
            if (priv->line[i] >= 0) {
                const uart_port &p = serial8250_ports[priv->line[i]].port;
                KT_EXPECT(t, p.type != PORT_UNKNOWN);
                KT_EXPECT_EQ(t, p.mapbase, pci_resource_start(dev, 0) + 8 * i);
            }
        }
        KT_EXPECT_EQ(t, priv->line[priv->nr], -ENOSPC);
    }
    KT_EXPECT(t, strstr(log, "Couldn't register serial port 0, irq ") != nullptr);
    KT_EXPECT(t, strstr(log, ", type 2, error -28") != nullptr);
    KT_EXPECT(t, !strstr(log, "Redundant entry"));
    pci_swbus_remove_function(DEVFN);
    KT_EXPECT_EQ(t, free_lines(), before);
}

// Placement rules on a function the driver leaves alone: ports by offset
// and stride, one per BAR, the cap of flag 0x100 at the BAR's end, and
// BAR numbers past the six refused.
void swb_8250_pci_placement(ktest *t)
{
    u8 cfg[256];
    make_config(cfg, VENDOR, DEVICE, 0x07800000,
                {{0, PCI_SWBUS_BAR_IO(32)}, {1, PCI_SWBUS_BAR_IO(8)}, {2, PCI_SWBUS_BAR_MEM32(0x1000)}});
    struct pci_dev *dev = add(t, cfg);
    if (!dev)
        return;
    struct serial_private *priv =
        static_cast<struct serial_private *>(kzalloc(sizeof(*priv) + 8 * sizeof(int), GFP_KERNEL_CTX));
    KT_EXPECT(t, priv != nullptr);
    if (!priv) {
        pci_swbus_remove_function(DEVFN);
        return;
    }
    priv->dev = dev;
    const u64 io0 = pci_resource_start(dev, 0), io1 = pci_resource_start(dev, 1);
    const u64 mem = pci_resource_start(dev, 2);
    struct row {
        const char *name;
        struct pciserial_board board;
        int idx;
        int rc;
        u64 iobase, mapbase;
        unsigned char regshift;
    } rows[] = {
        {"offset and stride in an I/O BAR", {0, 4, 115200, 8, 0, 0}, 3, 0, io0 + 24, 0, 0},
        {"one port per BAR", {FL_BASE_BARS | 0, 2, 115200, 8, 0, 0}, 1, 0, io1, 0, 0},
        {"a memory BAR keeps its register shift", {2, 4, 921600, 0x20, 2, 0x10}, 2, 0, 0, mem + 0x10 + 0x40, 2},
        {"an I/O BAR drops the register shift", {0, 4, 921600, 8, 2, 0}, 0, 0, io0, 0, 0},
        {"the cap: the last port that fits", {FL_REGION_SZ_CAP | 0, 32, 115200, 8, 0, 0}, 3, 0, io0 + 24, 0, 0},
        {"the cap: the first that does not", {FL_REGION_SZ_CAP | 0, 32, 115200, 8, 0, 0}, 4, 1, 0, 0, 0},
        {"one BAR per port past the sixth", {FL_BASE_BARS | 4, 4, 115200, 8, 0, 0}, 2, -EINVAL, 0, 0, 0},
    };
    for (const row &r : rows) {
        uart_8250_port port;
        memset(&port, 0, sizeof(port));
        int rc = pci_default_setup(priv, &r.board, &port, r.idx);
        if (rc != r.rc) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", r.name, rc, r.rc);
            continue;
        }
        if (rc)
            continue;
        if (port.port.iobase != r.iobase || port.port.mapbase != r.mapbase || port.port.regshift != r.regshift)
            ktest_fail(t, __FILE__, __LINE__, "%s: iobase %#lx mapbase %#llx shift %u", r.name, port.port.iobase,
                       static_cast<unsigned long long>(port.port.mapbase), port.port.regshift);
        if (r.mapbase && (port.port.iotype != UPIO_MEM || port.port.membase != priv->remapped_bar[2] + (r.mapbase - mem)))
            ktest_fail(t, __FILE__, __LINE__, "%s: not reached through the BAR's one mapping", r.name);
    }
    // The memory BAR was mapped once, for every port in it.
    KT_EXPECT(t, priv->remapped_bar[2] != nullptr);
    for (int i = 0; i < 6; i++)
        if (i != 2)
            KT_EXPECT(t, priv->remapped_bar[i] == nullptr);
    if (priv->remapped_bar[2])
        iounmap(priv->remapped_bar[2]);
    kfree(priv);
    pci_swbus_remove_function(DEVFN);
}

// PCI error recovery on a bound board: a permanent failure is given up
// at once; otherwise the ports are suspended and the device disabled
// until the slot reset enables it again, and resume wakes the ports.
void swb_8250_pci_error_recovery(ktest *t)
{
    u8 cfg[256];
    make_config(cfg, VENDOR, DEVICE, 0x07000200, {{0, PCI_SWBUS_BAR_IO(8)}});
    struct pci_dev *dev = add(t, cfg);
    if (!dev)
        return;
    struct serial_private *priv = bound(dev);
    const struct pci_error_handlers *eh = serial_pci_driver.err_handler;
    KT_EXPECT(t, priv != nullptr && priv->nr == 1 && eh != nullptr);
    if (!priv || priv->nr != 1 || !eh) {
        pci_swbus_remove_function(DEVFN);
        return;
    }
    const uart_port &p = serial8250_ports[priv->line[0]].port;

    KT_EXPECT_EQ(t, eh->error_detected(dev, pci_channel_io_perm_failure), PCI_ERS_RESULT_DISCONNECT);
    KT_EXPECT(t, pci_is_enabled(dev));
    KT_EXPECT_EQ(t, p.suspended, 0);

    KT_EXPECT_EQ(t, eh->error_detected(dev, pci_channel_io_frozen), PCI_ERS_RESULT_NEED_RESET);
    KT_EXPECT(t, !pci_is_enabled(dev));
    KT_EXPECT_EQ(t, p.suspended, 1);

    KT_EXPECT_EQ(t, eh->slot_reset(dev), PCI_ERS_RESULT_RECOVERED);
    KT_EXPECT(t, pci_is_enabled(dev));
    eh->resume(dev);
    KT_EXPECT_EQ(t, p.suspended, 0);
    KT_EXPECT(t, p.dev == &dev->dev);
    pci_swbus_remove_function(DEVFN);
}

} // namespace

KTEST_SUITE(swb_8250_pci, KTEST_CASE(swb_8250_pci_one_bar_one_port), KTEST_CASE(swb_8250_pci_heuristic_cases),
            KTEST_CASE(swb_8250_pci_redundant_entry), KTEST_CASE(swb_8250_pci_noirq_board_polls),
            KTEST_CASE(swb_8250_pci_lines_run_out), KTEST_CASE(swb_8250_pci_error_recovery),
            KTEST_CASE(swb_8250_pci_placement));
