// The PCI serial boards' quirk table and every hook, on made-up functions:
// configuration space in an array, memory BARs in host buffers that the
// fake ioremap hands out, and port I/O over a register file of the test's
// making (a Quatech UART model among them).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "host_support.h"

#include "../../../drivers/tty/serial/8250/8250_pci_quirks.h"
#include <tovix/dmaengine.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/serial_8250.h>
#include <tovix/serial_reg.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/termbits.h>

#include "support/pci_cfg_bytes.h"

namespace {

constexpr u32 ANY = PCI_ANY_ID;

// ---------------------------------------------------------------- fakes

struct fake_fn {
    struct pci_bus bus {};
    struct pci_dev dev {};
    u8 cfg[4096] {};
};

fake_fn *g_fn; // the one function under test

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    if (!g_fn || bus != &g_fn->bus || devfn != g_fn->dev.devfn) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return cfg_bytes_read(g_fn->cfg, where, size, val);
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    if (!g_fn || bus != &g_fn->bus || devfn != g_fn->dev.devfn)
        return PCIBIOS_DEVICE_NOT_FOUND;
    return cfg_bytes_write(g_fn->cfg, where, size, val);
}

// Memory BARs: a host buffer per physical block.
struct mem_block {
    resource_size_t phys;
    std::vector<u8> bytes;
};
std::vector<mem_block> g_mem;
int g_map_fail;   // mappings to refuse from now on
int g_live_maps;  // made by hooks and not yet undone
std::vector<std::pair<resource_size_t, unsigned long>> g_maps;

u8 *phys_to_host(resource_size_t phys, unsigned long size)
{
    for (mem_block &b : g_mem)
        if (phys >= b.phys && phys + size <= b.phys + b.bytes.size())
            return b.bytes.data() + (phys - b.phys);
    return nullptr;
}

// Port I/O: bytes of a sparse space, with hooks for modelled devices.
std::map<unsigned long, u8> g_ports;
std::function<bool(unsigned long, u8 &)> g_in_hook;
std::function<bool(unsigned long, u8)> g_out_hook;
std::vector<std::pair<unsigned long, u32>> g_outl_log;

u8 port_in(unsigned long port)
{
    u8 v;
    if (g_in_hook && g_in_hook(port, v))
        return v;
    auto it = g_ports.find(port);
    return it == g_ports.end() ? 0xff : it->second; // nothing there: the bus floats high
}

void port_out(unsigned long port, u8 v)
{
    if (g_out_hook && g_out_hook(port, v))
        return;
    g_ports[port] = v;
}

// What the board core was asked to do.
struct placement {
    int bar, offset, regshift;
    bool operator==(const placement &) const = default;
};
std::ostream &operator<<(std::ostream &o, const placement &p)
{
    return o << "{bar " << p.bar << ", offset 0x" << std::hex << p.offset << std::dec << ", shift " << p.regshift << "}";
}
std::vector<placement> g_placed;
std::vector<std::string> g_moans;
std::vector<unsigned int> g_sleeps;
int g_set_termios_calls;
int g_fifo_resets;
std::vector<void *> g_devm;

} // namespace

#include "support/pci_bus_accessors.h"

extern "C" {

void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    if (g_map_fail) {
        g_map_fail--;
        return nullptr;
    }
    u8 *p = phys_to_host(phys, size);
    if (!p)
        ADD_FAILURE() << "mapping of unbacked 0x" << std::hex << phys;
    g_maps.push_back({phys, size});
    g_live_maps++;
    return p;
}
void iounmap(volatile void __iomem *) { g_live_maps--; }

u8 serial_quirk_inb(unsigned long port) { return port_in(port); }
void serial_quirk_outb(u8 value, unsigned long port) { port_out(port, value); }
u32 serial_quirk_inl(unsigned long port)
{
    u32 v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | port_in(port + i);
    return v;
}
void serial_quirk_outl(u32 value, unsigned long port)
{
    g_outl_log.push_back({port, value});
    for (int i = 0; i < 4; i++)
        port_out(port + i, (u8)(value >> (8 * i)));
}

// The board core's placement, as the board driver does it: a memory BAR
// is addressed through a mapping the core keeps, an I/O BAR by port.
int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset, int regshift)
{
    g_placed.push_back({bar, offset, regshift});
    struct pci_dev *dev = priv->dev;
    if (bar >= 6)
        return -EINVAL;
    if (pci_resource_flags(dev, bar) & IORESOURCE_MEM) {
        u8 *base = phys_to_host(pci_resource_start(dev, bar), 1);
        port->port.iotype = UPIO_MEM;
        port->port.iobase = 0;
        port->port.mapbase = pci_resource_start(dev, bar) + offset;
        port->port.membase = base ? base + offset : nullptr;
        port->port.regshift = regshift;
    } else {
        port->port.iotype = UPIO_PORT;
        port->port.iobase = pci_resource_start(dev, bar) + offset;
        port->port.regshift = 0;
    }
    return 0;
}

int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
                      struct uart_8250_port *port, int idx)
{
    unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;
    if (board->flags & FL_BASE_BARS)
        bar += idx;
    else
        offset += idx * board->uart_offset;
    return setup_port(priv, port, bar, offset, board->reg_shift);
}

void moan_device(const char *str, struct pci_dev *) { g_moans.push_back(str); }

void msleep(unsigned int ms) { g_sleeps.push_back(ms); }

// Device-lifetime allocations: freed with the test's function.
void *devm_kmalloc(struct device *, size_t size, gfp_t)
{
    g_devm.push_back(calloc(1, size));
    return g_devm.back();
}

void serial8250_do_set_termios(struct uart_port *, struct ktermios *, struct ktermios *) { g_set_termios_calls++; }
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *) { g_fifo_resets++; }

} // extern "C"

namespace {

// ---------------------------------------------------------------- fixture

class SerialQuirks : public ::testing::Test {
protected:
    fake_fn fn;
    struct serial_private *priv = nullptr;
    struct uart_8250_port port {};

    void SetUp() override
    {
        g_fn = &fn;
        fn.dev.bus = &fn.bus;
        fn.dev.devfn = 0x10;
        g_mem.clear();
        g_maps.clear();
        g_map_fail = 0;
        g_live_maps = 0;
        g_ports.clear();
        g_in_hook = nullptr;
        g_out_hook = nullptr;
        g_outl_log.clear();
        g_placed.clear();
        g_moans.clear();
        g_sleeps.clear();
        g_set_termios_calls = 0;
        g_fifo_resets = 0;
        host_printk_log().clear();
        priv = static_cast<struct serial_private *>(calloc(1, sizeof(*priv) + 16 * sizeof(int)));
        priv->dev = &fn.dev;
    }

    void TearDown() override
    {
        // Every mapping a hook makes is undone before it returns.
        EXPECT_EQ(g_live_maps, 0);
        free(priv);
        for (void *p : g_devm)
            free(p);
        g_devm.clear();
        g_fn = nullptr;
    }

    void ids(u32 vendor, u32 device, u32 subvendor = 0, u32 subdevice = 0, u32 class_ = 0x070002)
    {
        fn.dev.vendor = (unsigned short)vendor;
        fn.dev.device = (unsigned short)device;
        fn.dev.subsystem_vendor = (unsigned short)subvendor;
        fn.dev.subsystem_device = (unsigned short)subdevice;
        fn.dev.class_ = class_;
    }

    // A memory BAR backed by `size` bytes of `fill`.
    u8 *mem_bar(int bar, resource_size_t phys, size_t size, u8 fill = 0)
    {
        g_mem.push_back({phys, std::vector<u8>(size, fill)});
        fn.dev.resource[bar].start = phys;
        fn.dev.resource[bar].end = phys + size - 1;
        fn.dev.resource[bar].flags = IORESOURCE_MEM;
        return g_mem.back().bytes.data();
    }
    void io_bar(int bar, resource_size_t start, size_t size)
    {
        fn.dev.resource[bar].start = start;
        fn.dev.resource[bar].end = start + size - 1;
        fn.dev.resource[bar].flags = IORESOURCE_IO;
    }
    // Host pointers stay put: every BAR is set up before any is read.
    u8 *mem(int bar) { return phys_to_host(fn.dev.resource[bar].start, 1); }
    static u32 rd32(const u8 *p) { u32 v; memcpy(&v, p, 4); return v; }
    static void wr32(u8 *p, u32 v) { memcpy(p, &v, 4); }
    u32 cfg32(int where) const { u32 v; memcpy(&v, fn.cfg + where, 4); return v; }
    void set_cfg32(int where, u32 v) { memcpy(fn.cfg + where, &v, 4); }

    struct pci_serial_quirk *quirk() { return find_quirk(&fn.dev); }
    int setup(const pciserial_board &board, int idx) { return quirk()->setup(priv, &board, &port, idx); }
};

// ---------------------------------------------------------------- the table

TEST_F(SerialQuirks, FirstMatchingEntryWinsAndTheLastMatchesEverything)
{
    struct row {
        u32 vendor, device, subvendor, subdevice; // the function
        u32 ev, ed, esv, esd;                     // the entry that must be found
        bool has_probe, has_init, has_exit;
    } rows[] = {
        // The Timedia board the probe hook guards, and its vendor's catch-all after it.
        {0x1409, 0x7168, 0x1409, 0x0071, 0x1409, 0x7168, 0x1409, ANY, true, true, false},
        {0x1409, 0x7168, 0x1234, 0x0001, 0x1409, ANY, ANY, ANY, false, false, false},
        // i960 only with its subsystem vendor.
        {0x8086, 0x1960, 0xe4bf, 0x1000, 0x8086, 0x1960, 0xe4bf, ANY, false, true, false},
        {0x8086, 0x1960, 0x1234, 0x1000, ANY, ANY, ANY, ANY, false, false, false},
        // PLX 9050 only for the two boards that need their bridge set.
        {0x10b5, 0x9050, 0xd84d, 0x4055, 0x10b5, 0x9050, 0xd84d, 0x4055, false, true, true},
        {0x10b5, 0x9050, 0x11a9, 0x5334, 0x10b5, 0x9050, 0x11a9, 0x5334, false, true, true},
        {0x10b5, 0x9050, 0xd84d, 0x4056, ANY, ANY, ANY, ANY, false, false, false},
        {0x10b5, 0x106a, 0x10b5, 0x106a, 0x10b5, 0x106a, 0x10b5, 0x106a, false, true, true},
        // National Instruments: the 8420 rows come before the 8430 catch-all.
        {0x1093, 0xd150, 0, 0, 0x1093, 0xd150, ANY, ANY, false, true, true},
        {0x1093, 0xd190, 0, 0, 0x1093, 0xd190, ANY, ANY, false, true, true},
        {0x1093, 0x7080, 0, 0, 0x1093, ANY, ANY, ANY, false, true, true},
        // Intel: the PCH UARTs of another driver, BayTrail, and a device of no row.
        {0x8086, 0x8811, 0, 0, 0x8086, 0x8811, ANY, ANY, false, true, false},
        {0x8086, 0x0f0c, 0, 0, 0x8086, 0x0f0c, ANY, ANY, false, false, false},
        {0x8086, 0x1234, 0, 0, ANY, ANY, ANY, ANY, false, false, false},
        {0x10db, 0x800d, 0, 0, 0x10db, 0x800d, ANY, ANY, false, true, false},
        {0x114f, 0x00f6, 0x1014, 0x0001, 0x114f, 0x00f6, 0x1014, ANY, false, true, false},
        {0x114f, 0x00f6, 0x1015, 0x0001, ANY, ANY, ANY, ANY, false, false, false},
        {0x124b, 0x0001, 0x124b, 0x0408, 0x124b, 0x0001, 0x124b, 0x0408, false, true, true},
        {0x124b, 0x0001, 0x124b, 0x0508, ANY, ANY, ANY, ANY, false, false, false},
        {0x18f7, 0x0021, 0, 0, 0x18f7, 0x0021, ANY, ANY, false, false, false},
        {0x1fd4, 0x1999, 0x1fd4, 0x0002, 0x1fd4, 0x1999, 0x1fd4, ANY, false, true, false},
        {0x1c29, 0x1112, 0, 0, 0x1c29, 0x1112, ANY, ANY, false, false, false},
        // QEMU's boards match no row of their own.
        {0x1b36, 0x0004, 0x1af4, 0x1100, ANY, ANY, ANY, ANY, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.device << "/" << r.subvendor << ":"
                                        << r.subdevice);
        ids(r.vendor, r.device, r.subvendor, r.subdevice);
        struct pci_serial_quirk *q = quirk();
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->vendor, r.ev);
        EXPECT_EQ(q->device, r.ed);
        EXPECT_EQ(q->subvendor, r.esv);
        EXPECT_EQ(q->subdevice, r.esd);
        EXPECT_NE(q->setup, nullptr);
        EXPECT_EQ(q->probe != nullptr, r.has_probe);
        EXPECT_EQ(q->init != nullptr, r.has_init);
        EXPECT_EQ(q->exit != nullptr, r.has_exit);
    }
    // The catch-all only places ports the standard way.
    ids(0x1b36, 0x0002);
    EXPECT_EQ(quirk()->setup, pci_default_setup);
    ids(0x8086, 0x0936);
    EXPECT_NE(quirk()->vendor, ANY);
    EXPECT_EQ(quirk()->setup, pci_default_setup);
}

// ---------------------------------------------------------------- placement

TEST_F(SerialQuirks, PlacementHooksSpreadPortsOverTheirBoardsBars)
{
    struct row {
        const char *what;
        u32 vendor, device, subvendor, subdevice;
        pciserial_board board;
        std::vector<placement> want; // indices 0, 1, ...
    } rows[] = {
        {"AFAVLAB: one BAR each, then BAR 4", 0x14db, 0x2180, 0, 0, {0, 8, 921600, 8, 0, 0x10},
         {{0, 0x10, 0}, {1, 0x10, 0}, {2, 0x10, 0}, {3, 0x10, 0}, {4, 0x10, 0}, {4, 0x18, 0}}},
        {"APCI-7800: two per BAR", 0x10e8, 0x818e, 0, 0, {1, 8, 115200, 8, 0, 0},
         {{1, 0, 0}, {1, 8, 0}, {2, 0, 0}, {2, 8, 0}, {3, 0, 0}, {3, 8, 0}, {4, 0, 0}, {4, 8, 0}}},
        {"Diva 0x104b skips the fourth slot", 0x103c, 0x1048, 0x103c, 0x104b, {0, 4, 115200, 8, 0, 0},
         {{0, 0, 0}, {0, 8, 0}, {0, 0x10, 0}, {0, 0x38, 0}}},
        {"Diva 0x1282 skips slots 1 and 3", 0x103c, 0x1048, 0x103c, 0x1282, {0, 3, 115200, 8, 0, 0},
         {{0, 0, 0}, {0, 0x10, 0}, {0, 0x38, 0}}},
        {"Diva others jump to 0x18 past the third", 0x103c, 0x1048, 0x103c, 0x1049, {0, 4, 115200, 8, 0, 4},
         {{0, 4, 0}, {0, 0xc, 0}, {0, 0x14, 0}, {0, 0x30, 0}}},
        {"SIIG: byte-wide whatever the board says", 0x131f, 0x2050, 0, 0, {0, 6, 921600, 0x20, 2, 0x40},
         {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {4, 8, 0}}},
        {"Titan 800L", 0x14d2, 0x8080, 0, 0, {0, 4, 921600, 8, 0, 4},
         {{1, 4, 0}, {2, 4, 0}, {4, 0, 0}, {4, 8, 0}}},
        {"Timedia", 0x1409, 0x7168, 0x1409, 0x4065, {8, 9, 921600, 8, 0, 0x10},
         {{0, 0x10, 0}, {0, 8, 0}, {1, 0x10, 0}, {1, 8, 0}, {2, 0x10, 0}, {3, 0x10, 0}, {4, 0x10, 0},
          {5, 0x10, 0}, {0, 0x10, 0}}},
        {"SBS: second quad past the control block", 0x124b, 0x0001, 0x124b, 0x0208, {0, 8, 460800, 0x100, 4, 0},
         {{0, 0, 4}, {0, 0x100, 4}, {0, 0x200, 4}, {0, 0x300, 4}, {0, 0x1000, 4}, {0, 0x1100, 4}, {0, 0x1200, 4},
          {0, 0x1300, 4}}},
        {"Omega: BAR 2, 8 apart", 0x10b5, 0xc001, 0, 0, {0, 8, 115200, 0x200, 0, 0},
         {{2, 0, 0}, {2, 8, 0}, {2, 16, 0}}},
        {"NetMos 9900 by datasheet: three BARs a port", 0x9710, 0x9900, 0xa000, 0x3002, {0, 2, 115200, 0, 0, 0},
         {{0, 0, 0}, {3, 0, 0}}},
        {"NetMos 9865 is standard", 0x9710, 0x9865, 0xa000, 0x3002, {8, 2, 115200, 8, 0, 0},
         {{0, 0, 0}, {1, 0, 0}}},
        {"NetMos 9900 of another subsystem is standard", 0x9710, 0x9900, 0xa000, 0x1000, {0, 2, 115200, 8, 0, 0},
         {{0, 0, 0}, {0, 8, 0}}},
        {"Pericom is standard", 0x12d8, 0x7954, 0, 0, {0, 4, 921600, 8, 0, 0},
         {{0, 0, 0}, {0, 8, 0}, {0, 16, 0}, {0, 24, 0}}},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        ids(r.vendor, r.device, r.subvendor, r.subdevice);
        g_placed.clear();
        for (size_t i = 0; i < r.want.size(); i++)
            EXPECT_EQ(setup(r.board, (int)i), 0) << "index " << i;
        EXPECT_EQ(g_placed, r.want);
    }
}

TEST_F(SerialQuirks, PlacementHooksEndTheLoopWhereTheBoardHasNoMorePorts)
{
    // SBS: index 8 is no port.
    ids(0x124b, 0x0001, 0x124b, 0x0108);
    EXPECT_EQ(setup({0, 8, 460800, 0x100, 4, 0}, 8), 1);
    // NI 8430: past the board's port count.
    ids(0x1093, 0x70e2);
    mem_bar(0, 0xd0000000, 0x1000);
    EXPECT_EQ(setup({0, 8, 3686400, 0x10, 0, 0x800}, 8), 1);
    // Fintek: twelve ports at most, and the refusal is an error.
    ids(0x1c29, 0x1112);
    EXPECT_EQ(setup({0, 12, 115200, 8, 0, 0x40}, 12), -EINVAL);
    EXPECT_TRUE(g_placed.empty());
    for (int i = 0x40; i < 0x100; i++)
        ASSERT_EQ(fn.cfg[i], 0) << "config byte " << i;
}

TEST_F(SerialQuirks, PortFlagsAndTypesTheHooksForce)
{
    struct row {
        const char *what;
        u32 vendor, device;
        upf_t flags;
        int type;  // -1: left for autoconfiguration
        int iotype;
        unsigned int regshift;
    } rows[] = {
        {"WCH CH353 is a 16550A", 0x4348, 0x3253, UPF_FIXED_TYPE, PORT_16550A, UPIO_PORT, 0},
        {"XR17C154 has Exar's EFR", 0x13a8, 0x0154, UPF_EXAR_EFR, -1, UPIO_PORT, 0},
        {"LAN serial skips the TxEn test", 0x8086, 0x108f, UPF_NO_TXEN_TEST, -1, UPIO_PORT, 0},
        {"TruManage", 0x14e4, 0x160a, UPF_FIXED_PORT | UPF_FIXED_TYPE, PORT_BRCM_TRUMANAGE, UPIO_PORT, 0},
        {"KT serial-over-LAN", 0x8086, 0x1d3d, UPF_NO_TXEN_TEST | UPF_BUG_THRE, -1, UPIO_PORT, 0},
        {"CE4100 is an XScale in 32-bit memory", 0x8086, 0x2e66, UPF_FIXED_PORT | UPF_FIXED_TYPE, PORT_XSCALE,
         UPIO_MEM32, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        port = {};
        port.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
        ids(r.vendor, r.device);
        io_bar(0, 0xc000, 8);
        io_bar(1, 0xc100, 8);
        EXPECT_EQ(setup({0, 1, 115200, 8, 0, 0}, 0), 0);
        EXPECT_EQ(port.port.flags, UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ | r.flags);
        EXPECT_EQ((int)port.port.type, r.type < 0 ? 0 : r.type);
        EXPECT_EQ(port.port.iotype, r.iotype);
        EXPECT_EQ(port.port.regshift, r.regshift);
    }
}

TEST_F(SerialQuirks, PericomRunsAtItsOwnClock)
{
    ids(0x12d8, 0x7952);
    port.port.uartclk = 921600 * 16;
    EXPECT_EQ(setup({0, 2, 921600, 8, 0, 0}, 1), 0);
    EXPECT_EQ(port.port.uartclk, 14745600u);
    EXPECT_EQ(g_placed, (std::vector<placement>{{0, 8, 0}}));
}

TEST_F(SerialQuirks, KtPortReadsTheIerShadowWhileTheEngineResets)
{
    ids(0x8086, 0x1d3d);
    io_bar(0, 0xd000, 8);
    ASSERT_EQ(setup({0, 1, 115200, 8, 0, 0}, 0), 0);
    ASSERT_NE(port.port.serial_in, nullptr);
    port.ier = 0x0f;
    struct {
        int reg;
        u8 hw;
        unsigned int want;
    } rows[] = {
        {UART_IER, 0x00, 0x0f}, // reset in progress: what we last wrote holds
        {UART_IER, 0x05, 0x05}, // a live value is taken as read
        {UART_LCR, 0x00, 0x00}, // only IER is shadowed
        {UART_SCR, 0x5a, 0x5a},
    };
    for (const auto &r : rows) {
        g_ports[0xd000 + r.reg] = r.hw;
        EXPECT_EQ(port.port.serial_in(&port.port, r.reg), r.want) << "register " << r.reg;
    }
    ASSERT_NE(port.port.handle_break, nullptr);
    port.port.handle_break(&port.port);
    EXPECT_EQ(g_fifo_resets, 1);
}

TEST_F(SerialQuirks, FintekProgramsEachPortsConfigurationBlock)
{
    ids(0x1c29, 0x1108);
    fn.dev.irq = 11;
    io_bar(3, 0xb000, 0x20);
    memset(fn.cfg + 0x40, 0xee, 0x60);
    for (int idx : {0, 2, 11}) {
        SCOPED_TRACE(idx);
        port = {};
        ASSERT_EQ(setup({0, 12, 115200, 8, 0, 0x40}, idx), 0);
        const u8 *blk = fn.cfg + 0x40 + idx * 8;
        unsigned int io = 0xe000 + idx * 8;
        EXPECT_EQ(blk[0], 0x01);
        EXPECT_EQ(blk[1], 0x33);
        EXPECT_EQ(blk[2], 0xee); // untouched bytes of the block
        EXPECT_EQ(blk[3], 0xee);
        EXPECT_EQ(blk[4], io & 0xff);
        EXPECT_EQ(blk[5], io >> 8);
        EXPECT_EQ(blk[6], 11);
        EXPECT_EQ(blk[7], 0xee);
        EXPECT_EQ(port.port.iobase, io);
        EXPECT_EQ(port.port.iotype, UPIO_PORT);
        EXPECT_EQ(port.port.regshift, 0);
    }
    EXPECT_EQ(fn.cfg[0x40 + 8], 0xee); // port 1's block was never set up
}

TEST_F(SerialQuirks, Ni8430SetupEnablesThePortsTransceiverOnly)
{
    ids(0x1093, 0x70dd);
    u8 *bar = mem_bar(0, 0xd1000000, 0x1000, 0x41);
    const pciserial_board board{0, 4, 3686400, 0x10, 0, 0x800};
    ASSERT_EQ(setup(board, 2), 0);
    EXPECT_EQ(bar[0x800 + 2 * 0x10 + 0x0f], 0x49);
    EXPECT_EQ(bar[0x800 + 1 * 0x10 + 0x0f], 0x41);
    EXPECT_EQ(bar[0x800 + 3 * 0x10 + 0x0f], 0x41);
    EXPECT_EQ(g_placed, (std::vector<placement>{{0, 0x820, 0}}));

    // A mapping that cannot be made is not written through: the port is refused.
    g_placed.clear();
    g_map_fail = 1;
    EXPECT_EQ(setup(board, 3), -ENOMEM);
    EXPECT_TRUE(g_placed.empty());
    EXPECT_EQ(bar[0x800 + 3 * 0x10 + 0x0f], 0x41);
}

TEST_F(SerialQuirks, ExarFifoSetUpPerPortAndSharedPinsOnce)
{
    struct row {
        const char *what;
        u32 device;
        u8 trigger;
        std::map<int, u8> first_port; // registers index 0 sets beyond the per-port ones
    } rows[] = {
        {"XR17V354", 0x13a8 << 16 | 0x0354, 128,
         {{0x8f, 0}, {0x90, 0}, {0x91, 0}, {0x92, 0}, {0x93, 0}, {0x94, 0}, {0x95, 0}, {0x96, 0}, {0x97, 0},
          {0x98, 0}, {0x99, 0}, {0x9a, 0}}},
        {"Fastcom 422/2", 0x18f7u << 16 | 0x0004, 32, {{0x90, 0x78}, {0x92, 0}, {0x93, 0}, {0x8f, 0}, {0x91, 0}, {0x94, 0}}},
        {"Fastcom 232/8", 0x18f7u << 16 | 0x000b, 32,
         {{0x90, 0}, {0x92, 0xc0}, {0x93, 0xc0}, {0x8f, 0}, {0x91, 0}, {0x94, 0}}},
        {"Fastcom XR17V352 board", 0x18f7u << 16 | 0x0022, 128,
         {{0x8f, 0}, {0x90, 0}, {0x91, 0}, {0x92, 0}, {0x93, 0}, {0x94, 0}, {0x95, 0}, {0x96, 0}, {0x97, 0},
          {0x98, 0}, {0x99, 0}, {0x9a, 0}}},
    };
    std::map<int, u8> per_port = {{0x88, 0}, {0x08, 0xc0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_mem.clear();
        ids(r.device >> 16, r.device & 0xffff);
        u8 *bar = mem_bar(0, 0xd2000000, 0x1000, 0xa5);
        for (int idx : {1, 0}) {
            SCOPED_TRACE(idx);
            port = {};
            g_placed.clear();
            memset(bar, 0xa5, 0x1000);
            ASSERT_EQ(setup({0, 4, 921600, 0x200, 0, 0}, idx), 0);
            EXPECT_TRUE(port.port.flags & UPF_EXAR_EFR);
            EXPECT_EQ(g_placed, (std::vector<placement>{{0, idx * 0x200, 0}}));
            std::map<int, u8> want = per_port;
            want[0x0a] = want[0x0b] = r.trigger;
            if (idx == 0)
                want.insert(r.first_port.begin(), r.first_port.end());
            for (int reg = 0; reg < 0x1000; reg++) {
                auto it = want.find(reg);
                ASSERT_EQ(bar[reg], it == want.end() ? 0xa5 : it->second) << "register 0x" << std::hex << reg;
            }
        }
        // No mapping, no port.
        g_placed.clear();
        g_map_fail = 1;
        EXPECT_EQ(setup({0, 4, 921600, 0x200, 0, 0}, 0), -ENOMEM);
        EXPECT_TRUE(g_placed.empty());
    }
}

// ---------------------------------------------------------------- BayTrail

TEST_F(SerialQuirks, BaytrailPortGetsItsDmaDescriptorAndFixedShape)
{
    struct {
        u32 device;
        int rx, tx;
    } rows[] = {{0x0f0a, 3, 2}, {0x0f0c, 5, 4}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.device);
        g_mem.clear();
        port = {};
        ids(0x8086, r.device);
        u8 *bar = mem_bar(0, 0xd3000000, 0x1000);
        ASSERT_EQ(setup({0, 1, 2764800, 0x80, 2, 0}, 0), 0);
        EXPECT_EQ(port.port.iotype, UPIO_MEM);
        EXPECT_EQ(port.port.type, (unsigned int)PORT_16550A);
        EXPECT_EQ(port.port.flags & (UPF_FIXED_PORT | UPF_FIXED_TYPE), UPF_FIXED_PORT | UPF_FIXED_TYPE);
        EXPECT_EQ(port.port.set_termios, byt_set_termios);
        EXPECT_EQ(port.port.fifosize, 64u);
        EXPECT_EQ(port.tx_loadsz, 64u);
        EXPECT_EQ(port.capabilities, 0x0900);
        EXPECT_EQ(rd32(bar + 0x820), 2u); // transmit overflow interrupt masked
        struct uart_8250_dma *dma = port.dma;
        ASSERT_NE(dma, nullptr);
        EXPECT_EQ(dma->fn, byt_dma_filter);
        EXPECT_EQ(dma->txconf.slave_id, (unsigned int)r.tx);
        EXPECT_EQ(dma->rxconf.slave_id, (unsigned int)r.tx + 1);
        EXPECT_EQ(dma->rxconf.src_maxburst, 16u);
        EXPECT_EQ(dma->txconf.dst_maxburst, 16u);
        EXPECT_EQ(dma->rx_size, 0u);
        EXPECT_EQ(dma->rxchan, nullptr);
        // The filter takes exactly the channel its argument names.
        struct dma_chan chans[8] = {};
        std::vector<int> rx_ok, tx_ok;
        for (int i = 0; i < 8; i++) {
            chans[i].chan_id = i;
            if (dma->fn(&chans[i], dma->rx_param))
                rx_ok.push_back(i);
            if (dma->fn(&chans[i], dma->tx_param))
                tx_ok.push_back(i);
        }
        EXPECT_EQ(rx_ok, std::vector<int>{r.rx});
        EXPECT_EQ(tx_ok, std::vector<int>{r.tx});
    }
}

TEST_F(SerialQuirks, BaytrailClockFollowsTheRequestedRate)
{
    ids(0x8086, 0x0f0a);
    u8 *bar = mem_bar(0, 0xd4000000, 0x1000);
    port.port.membase = bar;
    struct {
        speed_t rate;
        unsigned int clock;
        u32 reg;
    } rows[] = {
        {500000, 64000000, 0x80640081},  {1000000, 64000000, 0x80640081}, {2000000, 64000000, 0x80640081},
        {4000000, 64000000, 0x80640081}, {1500000, 48000000, 0x80640061}, {3000000, 48000000, 0x80640061},
        {2500000, 40000000, 0x80640051}, {3500000, 56000000, 0x80640071}, {115200, 73728000, 0x8c351201},
        {9600, 73728000, 0x8c351201},    {3000001, 73728000, 0x8c351201}, {0, 73728000, 0x8c351201},
    };
    int calls = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rate);
        struct ktermios t = {};
        t.c_cflag = BOTHER | CS8 | CREAD;
        t.c_ospeed = t.c_ispeed = r.rate;
        wr32(bar + 0x800, 0);
        byt_set_termios(&port.port, &t, nullptr);
        EXPECT_EQ(port.port.uartclk, r.clock);
        u32 v = rd32(bar + 0x800);
        EXPECT_EQ(v, r.reg);
        // The divider gives the clock it is said to: 100 MHz * M / N.
        u64 m = (v >> 1) & 0x7fff, n = (v >> 16) & 0x7fff;
        EXPECT_EQ(100000000ull * m / n, r.clock);
        EXPECT_EQ(100000000ull * m % n, 0u);
        EXPECT_EQ(g_set_termios_calls, ++calls);
    }
}

TEST_F(SerialQuirks, BaytrailHardwareFlowControlFollowsCrtscts)
{
    ids(0x8086, 0x0f0c);
    u8 *bar = mem_bar(0, 0xd5000000, 0x1000);
    port.port.membase = bar;
    struct {
        u32 before;
        bool crtscts;
        u32 after;
    } rows[] = {{0x00000000, true, 0x8}, {0xfffffff7, true, 0xffffffff}, {0xffffffff, false, 0xfffffff7}, {0x8, false, 0}};
    for (const auto &r : rows) {
        wr32(bar + 0x808, r.before);
        struct ktermios t = {};
        t.c_cflag = B115200 | CS8 | (r.crtscts ? CRTSCTS : 0);
        byt_set_termios(&port.port, &t, nullptr);
        EXPECT_EQ(rd32(bar + 0x808), r.after) << std::hex << r.before;
    }
}

// ---------------------------------------------------------------- board set-up

TEST_F(SerialQuirks, PortCountsFromTheSubsystem)
{
    struct row {
        const char *what;
        u32 vendor, device, subvendor, subdevice;
        int want;
    } rows[] = {
        {"Diva Tosca", 0x103c, 0x1048, 0x103c, 0x1049, 3},  {"Diva Everest", 0x103c, 0x1048, 0x103c, 0x1282, 3},
        {"Diva Halfdome", 0x103c, 0x1048, 0x103c, 0x104a, 2}, {"Diva Keystone", 0x103c, 0x1048, 0x103c, 0x104b, 4},
        {"Diva Maestro", 0x103c, 0x1048, 0x103c, 0x1227, 1}, {"Diva other", 0x103c, 0x1048, 0x103c, 0x1301, 0},
        {"Timedia 1", 0x1409, 0x7168, 0x1409, 0x5027, 1},    {"Timedia 2", 0x1409, 0x7168, 0x1409, 0x0002, 2},
        {"Timedia 2 last", 0x1409, 0x7168, 0x1409, 0xd079, 2}, {"Timedia 4", 0x1409, 0x7168, 0x1409, 0xb157, 4},
        {"Timedia 8", 0x1409, 0x7168, 0x1409, 0x4065, 8},    {"Timedia unknown", 0x1409, 0x7168, 0x1409, 0x4026, 0},
        {"Timedia on 1fd4", 0x1fd4, 0x1999, 0x1fd4, 0xa168, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ids(r.vendor, r.device, r.subvendor, r.subdevice);
        ASSERT_NE(quirk()->init, nullptr);
        EXPECT_EQ(quirk()->init(&fn.dev), r.want);
    }
}

TEST_F(SerialQuirks, TimediaProbeLeavesCombinedCardsToTheirDriver)
{
    struct {
        u32 subdevice;
        int want;
    } rows[] = {{0x0071, -ENODEV}, {0x4078, -ENODEV}, {0x40f0, -ENODEV}, {0x4065, 0}, {0x406f, 0}};
    for (const auto &r : rows) {
        host_printk_log().clear();
        ids(0x1409, 0x7168, 0x1409, r.subdevice);
        ASSERT_NE(quirk()->probe, nullptr);
        EXPECT_EQ(quirk()->probe(&fn.dev), r.want) << std::hex << r.subdevice;
        std::ostringstream line;
        line << "ignoring Timedia subdevice " << std::hex << std::setw(4) << std::setfill('0') << r.subdevice
             << " for parport_serial";
        EXPECT_EQ(host_printk_logged(line.str()), r.want != 0);
    }
}

TEST_F(SerialQuirks, I960NeedsItsFirmwareRunning)
{
    struct {
        u32 subdevice, reg44;
        int want;
    } rows[] = {{0x1000, 0x00000000, 0}, {0x1000, 0x00001000, -ENODEV}, {0x1000, 0x00001001, 0},
                {0x0fff, 0x00000000, -ENODEV}};
    for (const auto &r : rows) {
        ids(0x8086, 0x1960, 0xe4bf, r.subdevice);
        set_cfg32(0x44, r.reg44);
        EXPECT_EQ(quirk()->init(&fn.dev), r.want) << std::hex << r.subdevice << " " << r.reg44;
    }
}

TEST_F(SerialQuirks, NetmosCountsAndRefusals)
{
    struct row {
        u32 device, subvendor, subdevice, progif;
        int want;
        const char *moan; // nullptr: none
        bool ambiguous;
    } rows[] = {
        {0x9901, 0xa000, 0x1000, 0, 0, nullptr, false},
        {0x9865, 0xa000, 0x3004, 0, 0, nullptr, false},
        {0x9835, 0x1014, 0x0299, 0, 0, nullptr, false},
        {0x9835, 0xa000, 0x1002, 0, 2, nullptr, false},
        {0x9835, 0xa000, 0x1000, 0, -ENODEV, "unknown NetMos/Mostech device", false},
        {0x9900, 0xa000, 0x1000, 2, 1, nullptr, false},
        {0x9912, 0xa000, 0x1004, 2, 1, nullptr, false},
        {0x9900, 0xa000, 0x3012, 0, 2, nullptr, false},
        {0x9900, 0xa000, 0x3010, 0, -ENODEV, nullptr, true},
        {0x9904, 0xa000, 0x1002, 0, -ENODEV, "unknown NetMos/Mostech program interface", false},
        {0x9922, 0xa000, 0x1002, 3, -ENODEV, "unknown NetMos/Mostech program interface", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.device << "/" << r.subdevice << " pi " << r.progif);
        g_moans.clear();
        host_printk_log().clear();
        ids(0x9710, r.device, r.subvendor, r.subdevice, 0x070000 | r.progif);
        EXPECT_EQ(quirk()->init(&fn.dev), r.want);
        EXPECT_EQ(g_moans, r.moan ? std::vector<std::string>{r.moan} : std::vector<std::string>{});
        EXPECT_EQ(host_printk_logged("NetMos/Mostech serial driver ignoring port on ambiguous config."), r.ambiguous);
    }
}

TEST_F(SerialQuirks, OxfordTornadoReportsItsOwnPortCount)
{
    struct row {
        const char *what;
        u32 vendor, device, subvendor;
        u32 signature;
        u8 ports;
        int map_fail;
        int want;
        bool maps;
    } rows[] = {
        {"older Oxford part: board count, nothing mapped", 0x1415, 0x9501, 0, 0x07000200, 4, 0, 0, false},
        {"Tornado with the signature", 0x1415, 0xc208, 0, 0x07000200, 3, 0, 3, true},
        {"Tornado without it", 0x1415, 0xc208, 0, 0x07000201, 3, 0, 0, true},
        {"rebadged Tornado", 0x1522, 0x4000, 0, 0x07000200, 8, 0, 8, true},
        {"IBM's", 0x114f, 0x00f6, 0x1014, 0x07000200, 2, 0, 2, true},
        {"no mapping", 0x1415, 0xc101, 0, 0x07000200, 1, 1, -ENOMEM, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_mem.clear();
        g_maps.clear();
        ids(r.vendor, r.device, r.subvendor, 1);
        u8 *bar = mem_bar(0, 0xd6000000, 0x4000);
        wr32(bar, r.signature);
        bar[4] = r.ports;
        g_map_fail = r.map_fail;
        EXPECT_EQ(quirk()->init(&fn.dev), r.want);
        EXPECT_EQ(g_maps.empty(), !r.maps || r.map_fail);
        if (!g_maps.empty()) {
            EXPECT_EQ(g_maps[0].second, 5u);
        }
    }
}

TEST_F(SerialQuirks, OtherDriversBoardsAreRefusedAndSlowOnesWaitedFor)
{
    for (u32 d : {0x8811u, 0x8814u}) {
        ids(0x8086, d);
        EXPECT_EQ(quirk()->init(&fn.dev), -ENODEV);
    }
    ids(0x10db, 0x8027);
    EXPECT_EQ(quirk()->init(&fn.dev), -ENODEV);
    ids(0x115d, 0x0103);
    EXPECT_EQ(quirk()->init(&fn.dev), 0);
    EXPECT_EQ(g_sleeps, std::vector<unsigned int>{100});
}

TEST_F(SerialQuirks, BridgeInterruptEnablesOfMemoryBridges)
{
    struct row {
        const char *what;
        u32 vendor, device, subvendor, subdevice;
        // register offset -> value before, after init, after exit
        std::vector<std::tuple<int, u32, u32, u32>> regs;
        unsigned long map_len; // 0: the whole BAR
    } rows[] = {
        {"NI 8420", 0x1093, 0xd130, 0, 0, {{0x38, 0x00000101, 0x00002101, 0x00000101}}, 0},
        {"NI 8420 with the bit set", 0x1093, 0xd2b0, 0, 0, {{0x38, 0xffffffff, 0xffffffff, 0xffffdfff}}, 0},
        {"NI 8430", 0x1093, 0x70e6, 0, 0,
         {{0xc4, 0, 0xd700088a, 0xd700088a}, {0xf4, 0x000000ff, 0x000000fe, 0x000000fe},
          {0x08, 0, 0x01000000, 0x01000000}, {0x10, 0, 0x80000000, 0x40000000}},
         0},
        {"PLX 9050 on a Panacom", 0x14d4, 0x0400, 0, 0, {{0x4c, 0xdeadbeef, 0x43, 0}}, 0x80},
        {"PLX 9050 of d84d", 0x10b5, 0x9050, 0xd84d, 0x4055, {{0x4c, 0xdeadbeef, 0x43, 0}}, 0x80},
        {"PLX 9050 of 11a9", 0x10b5, 0x9050, 0x11a9, 0x5334, {{0x4c, 0xdeadbeef, 0x41, 0}}, 0x80},
        {"Romulus: two active-high interrupts", 0x10b5, 0x106a, 0x10b5, 0x106a, {{0x4c, 0xdeadbeef, 0x5b, 0}}, 0x80},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_mem.clear();
        g_maps.clear();
        g_moans.clear();
        ids(r.vendor, r.device, r.subvendor, r.subdevice);
        u8 *bar = mem_bar(0, 0xd7000000, 0x1000);
        for (auto &[reg, before, after_init, after_exit] : r.regs)
            wr32(bar + reg, before);
        ASSERT_NE(quirk()->init, nullptr);
        ASSERT_NE(quirk()->exit, nullptr);
        EXPECT_EQ(quirk()->init(&fn.dev), 0);
        for (auto &[reg, before, after_init, after_exit] : r.regs)
            EXPECT_EQ(rd32(bar + reg), after_init) << "init, register 0x" << std::hex << reg;
        ASSERT_FALSE(g_maps.empty());
        EXPECT_EQ(g_maps[0].second, r.map_len ? r.map_len : 0x1000);
        quirk()->exit(&fn.dev);
        for (auto &[reg, before, after_init, after_exit] : r.regs)
            EXPECT_EQ(rd32(bar + reg), after_exit) << "exit, register 0x" << std::hex << reg;
        EXPECT_TRUE(g_moans.empty());

        // No mapping: the bridge is left alone and the board refused.
        g_map_fail = 1;
        EXPECT_EQ(quirk()->init(&fn.dev), -ENOMEM);
        for (auto &[reg, before, after_init, after_exit] : r.regs)
            EXPECT_EQ(rd32(bar + reg), after_exit);
        g_map_fail = 0;

        // An I/O BAR 0 is reported and the board goes on without the set-up.
        io_bar(0, 0xe000, 0x100);
        g_maps.clear();
        EXPECT_EQ(quirk()->init(&fn.dev), 0);
        EXPECT_TRUE(g_maps.empty());
        ASSERT_FALSE(g_moans.empty());
        EXPECT_EQ(g_moans[0], r.vendor == 0x1093 ? "no memory in bar" : "no memory in bar 0");
    }
}

TEST_F(SerialQuirks, SbsResetsItsUartsAndEnablesTheirInterrupt)
{
    ids(0x124b, 0x0001, 0x124b, 0x0308);
    u8 *bar = mem_bar(0, 0xd8000000, 0x1000, 0x5a);
    EXPECT_EQ(quirk()->init(&fn.dev), 0);
    EXPECT_EQ(bar[0x500], 0x04);
    EXPECT_EQ(bar[0x4ff], 0x5a);
    EXPECT_EQ(bar[0x501], 0x5a);
    quirk()->exit(&fn.dev);
    EXPECT_EQ(bar[0x500], 0x00);
    g_map_fail = 1;
    EXPECT_EQ(quirk()->init(&fn.dev), -ENOMEM);
    g_map_fail = 1;
    quirk()->exit(&fn.dev); // nothing to write through
}

TEST_F(SerialQuirks, SiigSelectsItsUartClocks)
{
    struct row {
        u32 device;
        int want;
        u16 reg28;         // after init, from 0xffff
        u8 cfg6f, cfg73;   // after init, from 0xff
        bool maps;
    } rows[] = {
        {0x1000, 0, 0xffdf, 0xff, 0xff, true},  {0x1007, 0, 0xffdf, 0xff, 0xff, true},
        {0x1030, 0, 0xf7ff, 0xff, 0xff, true},  {0x1010, 0, 0xfffb, 0xff, 0xff, true},
        {0x2050, 0, 0xffff, 0xef, 0xff, false}, {0x2060, 0, 0xffff, 0xef, 0xef, false},
        {0x2063, 0, 0xffff, 0xef, 0xef, false}, {0x2031, 0, 0xffff, 0xef, 0xef, false},
        {0x2040, 0, 0xffff, 0xef, 0xff, false}, {0x3000, -ENODEV, 0xffff, 0xff, 0xff, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.device);
        g_mem.clear();
        g_maps.clear();
        g_moans.clear();
        ids(0x131f, r.device);
        u8 *bar = mem_bar(0, 0xd9000000, 0x400, 0xff);
        fn.cfg[0x6f] = fn.cfg[0x73] = 0xff;
        EXPECT_EQ(quirk()->init(&fn.dev), r.want);
        u16 reg28;
        memcpy(&reg28, bar + 0x28, 2);
        EXPECT_EQ(reg28, r.reg28);
        EXPECT_EQ(fn.cfg[0x6f], r.cfg6f);
        EXPECT_EQ(fn.cfg[0x73], r.cfg73);
        EXPECT_EQ(!g_maps.empty(), r.maps);
        if (r.maps && !g_maps.empty()) {
            EXPECT_EQ(g_maps[0].second, 0x80u);
        }
        EXPECT_EQ(g_moans, r.want ? std::vector<std::string>{"Unknown SIIG card"} : std::vector<std::string>{});
    }
    ids(0x131f, 0x1000);
    g_map_fail = 1;
    EXPECT_EQ(quirk()->init(&fn.dev), -ENOMEM);
}

// ---------------------------------------------------------------- ITE 887x

class Ite887x : public SerialQuirks {
protected:
    std::vector<struct resource *> held;
    void SetUp() override
    {
        SerialQuirks::SetUp();
        ids(0x1283, 0x8872);
        set_cfg32(0x10, 0x0000e401);
        set_cfg32(0x14, 0x0000e8f1);
        set_cfg32(0x7c, 0x12345678);
        set_cfg32(0x9c, 0x0000ffff);
    }
    void TearDown() override
    {
        for (struct resource *r : held)
            release_region(r->start, resource_size(r));
        SerialQuirks::TearDown();
    }
    void hold(unsigned int start) { held.push_back(request_region(start, 32, "test")); }
    bool free_window(unsigned int start)
    {
        struct resource *r = request_region(start, 32, "probe");
        if (r)
            release_region(start, 32);
        return r != nullptr;
    }
};

TEST_F(Ite887x, FindsTheFirstConnectedFreeWindowAndRoutesItsPorts)
{
    hold(0x2a0);              // someone else's
    g_ports[0x220] = 0x00;    // 0x2c0 floats: not connected; 0x220 answers
    g_ports[0x220 + 0x18] = 0x38; // chip kind 8: two serial ports
    ASSERT_NE(quirk()->init, nullptr);
    EXPECT_EQ(quirk()->init(&fn.dev), 2);
    EXPECT_EQ(cfg32(0x60), 0xe5000220u);
    EXPECT_EQ(cfg32(0x78), 0x220u);
    EXPECT_EQ(cfg32(0x64), 0xe300e400u);
    EXPECT_EQ(cfg32(0x68), 0xe300e800u);
    EXPECT_EQ(cfg32(0x7c), 0xe800e400u);
    EXPECT_EQ(cfg32(0x9c), 0x00c000ffu);
    EXPECT_TRUE(free_window(0x2c0)); // tried and given back
    EXPECT_FALSE(free_window(0x220)); // kept for the ports
    quirk()->exit(&fn.dev);
    EXPECT_TRUE(free_window(0x220));
}

TEST_F(Ite887x, ChipKinds)
{
    struct {
        u8 kind;
        int want;
        bool moan;
    } rows[] = {{0x06, 1, false}, {0x0e, 2, false}, {0x02, 0, false}, {0x0a, 0, false}, {0x05, -ENODEV, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.kind);
        g_moans.clear();
        g_ports[0x2a0] = 0x00;
        g_ports[0x2a0 + 0x18] = 0xf0 | r.kind;
        EXPECT_EQ(quirk()->init(&fn.dev), r.want);
        EXPECT_EQ(g_moans, r.moan ? std::vector<std::string>{"Unknown ITE887x"} : std::vector<std::string>{});
        EXPECT_EQ(free_window(0x2a0), r.want <= 0);
        if (r.want > 0)
            quirk()->exit(&fn.dev);
        ASSERT_TRUE(free_window(0x2a0));
    }
}

TEST_F(Ite887x, NoWindowAnswers)
{
    hold(0x280);
    EXPECT_EQ(quirk()->init(&fn.dev), -ENODEV);
    EXPECT_TRUE(host_printk_logged("ite887x: could not find iobase"));
    for (unsigned int w : {0x2a0u, 0x2c0u, 0x220u, 0x240u, 0x1e0u, 0x200u})
        EXPECT_TRUE(free_window(w)) << std::hex << w;
}

// ---------------------------------------------------------------- Quatech

// A Quatech UART: the option register answers at SCR while LCR is 0xbf
// (bits 6-7 give back a fixed function of what was written, bits 0-1 pick
// the clock up to the card's fastest), and cards with the extended MCR
// show it at MCR while the option register's bit 4 is set.
struct quatech_model {
    unsigned long base = 0;
    bool echo_ok = false; // a real option register
    u8 max_sel = 0;       // fastest clock selector the card takes
    bool qmcr = false;    // has the extended MCR
    u8 qmcr_mask = 0;     // bits of the extended MCR that stick (RS-422 cards)
    u8 lcr = 0x03, scr = 0x00, mcr = 0x0b, opr = 0x24, xmcr = 0x00;
    std::vector<u8> opr_writes;

    u8 opr_read() const
    {
        u8 v = opr & 0x3c;
        if (echo_ok) {
            static constexpr u8 echo[4] = {0x00, 0x40, 0x40, 0x80};
            v |= echo[opr >> 6];
        } else {
            v |= opr & 0xc0; // a plain scratch register
        }
        v |= std::min<u8>(opr & 3, max_sel);
        if (qmcr)
            v |= 0x20;
        else
            v &= ~0x20;
        return v;
    }
    bool in(unsigned long port, u8 &v)
    {
        if (port < base || port >= base + 8)
            return false;
        switch (port - base) {
        case UART_LCR: v = lcr; return true;
        case UART_SCR: v = lcr == 0xbf ? opr_read() : scr; return true;
        case UART_MCR: v = lcr == 0xbf && qmcr && (opr & 0x10) ? xmcr : mcr; return true;
        }
        v = 0;
        return true;
    }
    bool out(unsigned long port, u8 v)
    {
        if (port < base || port >= base + 8)
            return false;
        switch (port - base) {
        case UART_LCR: lcr = v; break;
        case UART_SCR:
            if (lcr == 0xbf) {
                opr = v;
                opr_writes.push_back(v);
            } else {
                scr = v;
            }
            break;
        case UART_MCR:
            if (lcr == 0xbf && qmcr && (opr & 0x10))
                xmcr = v & qmcr_mask;
            else
                mcr = v;
            break;
        }
        return true;
    }
};

TEST_F(SerialQuirks, QuatechClockAndRs422ByTheCardsOptionRegister)
{
    struct row {
        const char *what;
        bool echo_ok;
        u8 max_sel;
        bool qmcr;
        u8 qmcr_mask;
        unsigned int clock;
        bool rs422;
    } rows[] = {
        {"no option register", false, 3, false, 0, 1843200, false},
        {"selector fixed at 1x", true, 0, false, 0, 1843200, false},
        {"2x card", true, 1, false, 0, 3686400, false},
        {"4x card", true, 2, true, 0x00, 7372800, false},
        {"8x RS-422 card", true, 3, true, 0x0f, 14745600, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        host_printk_log().clear();
        g_placed.clear();
        port = {};
        quatech_model m;
        m.base = 0xa000;
        m.echo_ok = r.echo_ok;
        m.max_sel = r.max_sel;
        m.qmcr = r.qmcr;
        m.qmcr_mask = r.qmcr_mask;
        m.xmcr = 0x05 & r.qmcr_mask;
        m.opr = r.qmcr ? 0x24 : 0x04; // bit 5 reads as the card has it
        const u8 opr0 = m.opr;
        u8 xmcr_before = m.xmcr;
        g_in_hook = [&](unsigned long p, u8 &v) { return m.in(p, v); };
        g_out_hook = [&](unsigned long p, u8 v) { return m.out(p, v); };
        ids(0x135c, 0x0190);
        io_bar(2, 0xa000, 8);
        ASSERT_EQ(setup({2, 1, 115200, 8, 0, 0}, 0), 0);
        EXPECT_EQ(port.port.uartclk, r.clock);
        EXPECT_EQ(host_printk_logged("quatech: software control of RS422 features not currently supported."),
                  r.rs422);
        EXPECT_EQ(m.lcr, 0x03); // the line settings come back every time
        EXPECT_EQ(m.mcr, 0x0b);
        EXPECT_EQ(m.xmcr, xmcr_before);
        EXPECT_EQ(g_placed, (std::vector<placement>{{2, 0, 0}}));
        if (r.echo_ok) // the selector keeps what the card took; other bits as found
            EXPECT_EQ(m.opr, (opr0 & ~3) | std::min<u8>(3, r.max_sel));
        else // a failed test leaves the register as last written
            EXPECT_EQ(m.opr, (opr0 & 0x3f) | 0x80);
        g_in_hook = nullptr;
        g_out_hook = nullptr;
    }
}

TEST_F(SerialQuirks, QuatechInitPulsesTheAmccBridgeOnly)
{
    struct row {
        u32 device;
        bool amcc;
        bool unknown;
    } rows[] = {{0x0010, true, false}, {0x0150, true, false}, {0x0181, false, false}, {0x0278, false, false},
                {0x0999, false, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.device);
        g_outl_log.clear();
        g_ports.clear();
        host_printk_log().clear();
        ids(0x135c, r.device);
        io_bar(0, 0x9000, 0x40);
        for (int i = 0; i < 4; i++) {
            g_ports[0x9038 + i] = (u8)(0x00000011 >> (8 * i));
            g_ports[0x903c + i] = (u8)(0x00a00000 >> (8 * i));
        }
        EXPECT_EQ(quirk()->init(&fn.dev), 0);
        using w = std::pair<unsigned long, u32>;
        const std::vector<w> pulse = {{0x9038, 0x00002011}, {0x903c, 0x01a00000}, {0x903c, 0x00a00000}};
        EXPECT_EQ(g_outl_log, r.amcc ? pulse : std::vector<w>{});
        EXPECT_EQ(host_printk_logged("quatech: unknown port type '0x0999'."), r.unknown);
    }
    // An AMCC card without BAR 0 is left alone.
    g_outl_log.clear();
    ids(0x135c, 0x0010);
    fn.dev.resource[0] = {};
    EXPECT_EQ(quirk()->init(&fn.dev), 0);
    EXPECT_TRUE(g_outl_log.empty());
    ASSERT_NE(quirk()->exit, nullptr);
    quirk()->exit(&fn.dev);
}

} // namespace
