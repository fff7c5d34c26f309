// The USB controllers' firmware hand-off, and the AMD chipset record, over
// fake controllers: a
// configuration space and a register file per function, and a firmware
// that runs while the hand-off waits (each msleep and udelay advances it).
// Registers with write-1-to-clear or set-only semantics are modelled the
// same way: the fake reads back what the code stored and applies it as
// the hardware would at its next step.
// Built as a program of its own: it supplies the configuration accessors,
// the mappings and the delays the other PCI host tests supply differently.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../../drivers/usb/host/pci-quirks.h"

#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/io.h>
#include <tovix/pci.h>

#include "../support/pci_cfg_bytes.h"

namespace {

struct fake_fn {
    struct pci_dev dev {};
    u8 cfg[4096] {};
    std::vector<u32> regs; // the memory BAR, in dwords
    u64 bar_start = 0;
    std::function<void(fake_fn &)> step; // what the hardware and firmware do at each delay
    // Registers behind a configuration index/data pair: a write hook may
    // take the store, a read hook may answer.
    std::function<bool(fake_fn &, int where, int size, u32 val)> on_write;
    std::function<bool(fake_fn &, int where, int size, u32 *val)> on_read;
    int enables = 0;
    int maps = 0;
    std::vector<int> cfg_reads; // offsets read as dwords

    u32 &reg(u32 offset) { return regs.at(offset / 4); }
    u32 cfg32(int where)
    {
        u32 v;
        cfg_bytes_read(cfg, where, 4, &v);
        return v;
    }
    void set_cfg32(int where, u32 v) { cfg_bytes_write(cfg, where, 4, v); }
};

struct pci_bus g_bus;
std::vector<fake_fn *> g_fns;
std::vector<std::string> g_warnings;
unsigned long g_usec;        // fake time spent in delays
unsigned int g_msleeps;      // msleep calls
unsigned long g_udelays;     // udelay calls
bool g_dmi_matches;          // the firmware-identity table matches this board
bool g_enable_fails;

fake_fn *find_fn(const struct pci_bus *bus, unsigned int devfn)
{
    for (fake_fn *f : g_fns)
        if (f->dev.bus == bus && f->dev.devfn == devfn)
            return f;
    return nullptr;
}

fake_fn *of(const struct pci_dev *dev)
{
    for (fake_fn *f : g_fns)
        if (&f->dev == dev)
            return f;
    return nullptr;
}

void advance(unsigned long usec)
{
    g_usec += usec;
    for (fake_fn *f : g_fns)
        if (f->step)
            f->step(*f);
}

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    if (size == 4)
        f->cfg_reads.push_back(where);
    if (f->on_read && f->on_read(*f, where, size, val))
        return 0;
    return cfg_bytes_read(f->cfg, where, size, val);
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (f->on_write && f->on_write(*f, where, size, val))
        return 0;
    return cfg_bytes_write(f->cfg, where, size, val);
}

// Port space: registers by address, with hooks for the ones that act.
struct port_space {
    std::map<unsigned long, u32> regs;
    std::function<bool(unsigned long port, int size, u32 *val)> on_read;
    std::function<bool(unsigned long port, int size, u32 val)> on_write;
    std::vector<std::pair<unsigned long, u32>> writes;
    int maps = 0;
};
port_space g_ports;

u32 port_read(void __iomem *addr, int size)
{
    unsigned long port = reinterpret_cast<unsigned long>(addr) - 0x10000;
    u32 v;
    if (g_ports.on_read && g_ports.on_read(port, size, &v))
        return v;
    v = g_ports.regs[port];
    return size == 1 ? v & 0xff : size == 2 ? v & 0xffff : v;
}

void port_write(void __iomem *addr, int size, u32 val)
{
    unsigned long port = reinterpret_cast<unsigned long>(addr) - 0x10000;
    g_ports.writes.emplace_back(port, val);
    if (g_ports.on_write && g_ports.on_write(port, size, val))
        return;
    g_ports.regs[port] = val;
}

} // namespace

#include "../support/pci_bus_accessors.h"

extern "C" {

int dev_warn(const struct device *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    __builtin_vsnprintf(buf, sizeof(buf), fmt, ap); // the C library's, not the kernel's
    va_end(ap);
    g_warnings.push_back(buf);
    return 0;
}

int pci_enable_device(struct pci_dev *dev)
{
    if (g_enable_fails)
        return -EIO;
    of(dev)->enables++;
    return 0;
}
void pci_disable_device(struct pci_dev *dev) { of(dev)->enables--; }

void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    for (fake_fn *f : g_fns) {
        if (f->bar_start == phys && size <= f->regs.size() * 4) {
            f->maps++;
            return f->regs.data();
        }
    }
    ADD_FAILURE() << "mapping of an unknown range";
    return nullptr;
}
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar)
{
    EXPECT_EQ(bar, 0);
    fake_fn *f = of(dev);
    return ioremap_nocache(f->bar_start, static_cast<unsigned long>(f->regs.size() * 4));
}
void iounmap(volatile void __iomem *addr)
{
    for (fake_fn *f : g_fns) {
        if (addr == f->regs.data()) {
            f->maps--;
            return;
        }
    }
    ADD_FAILURE() << "unmapping of an unknown range";
}

void msleep(unsigned int msecs)
{
    g_msleeps++;
    advance(msecs * 1000ul);
}
void __udelay(unsigned long usecs)
{
    g_udelays++;
    advance(usecs);
}

int dmi_check_system(const struct dmi_system_id *list)
{
    EXPECT_NE(list[0].matches[0].substr[0], '\0');
    return g_dmi_matches ? 1 : 0;
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    bool past = from == nullptr;
    for (fake_fn *f : g_fns) {
        if (!past) {
            past = &f->dev == from;
            continue;
        }
        if ((vendor == PCI_ANY_ID || f->dev.vendor == vendor) && (device == PCI_ANY_ID || f->dev.device == device))
            return &f->dev;
    }
    return nullptr;
}
unsigned int g_puts;
void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        g_puts++;
}

void __iomem *ioport_map(unsigned long port, unsigned int)
{
    g_ports.maps++;
    return reinterpret_cast<void __iomem *>(port + 0x10000);
}
void ioport_unmap(void __iomem *) { g_ports.maps--; }
unsigned int ioread8(void __iomem *addr) { return port_read(addr, 1); }
unsigned int ioread16(void __iomem *addr) { return port_read(addr, 2); }
unsigned int ioread32(void __iomem *addr) { return port_read(addr, 4); }
void iowrite8(u8 val, void __iomem *addr) { port_write(addr, 1, val); }
void iowrite16(u16 val, void __iomem *addr) { port_write(addr, 2, val); }
void iowrite32(u32 val, void __iomem *addr) { port_write(addr, 4, val); }

// One thread: the lock has nothing to exclude.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *) { return 0; }
void _raw_spin_unlock_irqrestore(raw_spinlock_t *, unsigned long) {}
int printk(const char *, ...) { return 0; }

} // extern "C"

namespace {

constexpr u32 MEM_BAR = 0xfebf0000;

class UsbHandoff : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fns.clear();
        g_warnings.clear();
        g_usec = 0;
        g_msleeps = 0;
        g_udelays = 0;
        g_dmi_matches = false;
        g_enable_fails = false;
        g_ports = port_space{};
        g_puts = 0;
    }
    void TearDown() override
    {
        for (fake_fn *f : g_fns) {
            EXPECT_EQ(f->maps, 0) << "a mapping left behind";
            EXPECT_EQ(f->enables, 0) << "the device left enabled";
            delete f;
        }
        g_fns.clear();
        EXPECT_EQ(g_ports.maps, 0) << "a port mapping left behind";
    }

    fake_fn *add(unsigned int devfn, u16 vendor, u16 device, u32 class_, size_t bar_bytes)
    {
        auto *f = new fake_fn;
        f->dev.bus = &g_bus;
        f->dev.devfn = devfn;
        f->dev.vendor = vendor;
        f->dev.device = device;
        f->dev.class_ = class_;
        f->regs.assign(bar_bytes / 4, 0);
        if (bar_bytes) {
            f->bar_start = MEM_BAR + devfn * 0x10000;
            f->dev.resource[0].start = f->bar_start;
            f->dev.resource[0].end = f->bar_start + bar_bytes - 1;
            f->dev.resource[0].flags = IORESOURCE_MEM;
        }
        cfg_bytes_write(f->cfg, 0, 2, vendor);
        cfg_bytes_write(f->cfg, 2, 2, device);
        cfg_bytes_write(f->cfg, PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
        g_fns.push_back(f);
        return f;
    }

    bool warned(const std::string &text) const
    {
        for (const std::string &w : g_warnings)
            if (w.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// ---- EHCI: capability length 0x20, the legacy-support capability at
// configuration offset 0x68, as QEMU's usb-ehci has them.
constexpr int EHCI_LEGSUP = 0x68;
constexpr u32 EHCI_OP = 0x20;
constexpr u32 EHCI_CMD = EHCI_OP, EHCI_STS = EHCI_OP + 4, EHCI_INTR = EHCI_OP + 8, EHCI_CONFIGFLAG = EHCI_OP + 0x40;
constexpr u32 EHCI_HALTED = 1u << 12;

struct ehci_state {
    u32 sts = 0;                // the status register as the controller holds it
    int release_after = -1;     // delays after the OS request before the firmware lets go; -1: never
    int waited = 0;
};

// The controller: halted once run is clear; status bits the code wrote
// as ones are cleared (write 1 to clear).  The firmware: clears its
// semaphore some delays after the OS semaphore was set.
std::function<void(fake_fn &)> ehci_model(ehci_state &st)
{
    return [&st](fake_fn &f) {
        u32 written = f.reg(EHCI_STS);
        if (written != st.sts)
            st.sts &= ~(written & 0x3f);
        if (!(f.reg(EHCI_CMD) & 1))
            st.sts |= EHCI_HALTED;
        f.reg(EHCI_STS) = st.sts;
        if ((f.cfg[EHCI_LEGSUP + 3] & 1) && (f.cfg[EHCI_LEGSUP + 2] & 1) && st.release_after >= 0 &&
            ++st.waited > st.release_after)
            f.cfg[EHCI_LEGSUP + 2] = 0;
    };
}

fake_fn *ehci_setup(UsbHandoff *, fake_fn *f, ehci_state &st, bool bios_owned, bool running)
{
    f->reg(0) = 0x20;                  // capability length
    f->reg(0x08) = EHCI_LEGSUP << 8;   // first extended capability
    f->set_cfg32(EHCI_LEGSUP, 0x01 | (bios_owned ? 1u << 16 : 0));
    f->set_cfg32(EHCI_LEGSUP + 4, 0xc0000000 | 0x3f); // SMI enables on
    f->reg(EHCI_CMD) = running ? 0x00080001 : 0x00080000;
    st.sts = running ? 0x0000000c : EHCI_HALTED | 0x4; // pending status bits
    f->reg(EHCI_STS) = st.sts;
    f->reg(EHCI_INTR) = 0x37;
    f->reg(EHCI_CONFIGFLAG) = 1;
    f->step = ehci_model(st);
    return f;
}

TEST_F(UsbHandoff, EhciFirmwareCases)
{
    struct row {
        const char *name;
        bool bios_owned;
        int release_after;
        bool dmi_board; // an Intel 0x283a on a board of the no-hand-off table
        bool running;
        bool warns;
        bool os_requested;
        unsigned int sleeps;
        u32 configflag;
    } rows[] = {
        {"firmware lets go after three polls", true, 3, false, true, false, true, 4, 0},
        {"firmware never lets go", true, -1, false, false, true, true, 100, 0},
        {"firmware does not own it (QEMU's state)", false, -1, false, false, false, false, 0, 1},
        {"a board whose firmware wedges is not asked", true, -1, true, true, false, false, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        g_dmi_matches = r.dmi_board;
        ehci_state st;
        st.release_after = r.release_after;
        fake_fn *f = ehci_setup(this, add(0x08, 0x8086, r.dmi_board ? 0x283a : 0x24cd, 0x0c0320, 0x100), st,
                                r.bios_owned, r.running);

        quirk_usb_early_handoff(&f->dev);
        advance(0); // the controller applies the last store

        EXPECT_EQ(warned("EHCI: BIOS handoff failed (BIOS bug?)"), r.warns);
        EXPECT_EQ(f->cfg[EHCI_LEGSUP + 3], r.os_requested ? 1 : 0) << "OS semaphore";
        EXPECT_EQ(f->cfg[EHCI_LEGSUP + 2] & 1, 0) << "the firmware's semaphore is gone either way";
        EXPECT_EQ(f->cfg32(EHCI_LEGSUP + 4), 0u) << "SMIs off";
        EXPECT_EQ(g_msleeps, r.sleeps) << "polls of the semaphore, 10 ms apart";
        EXPECT_EQ(f->reg(EHCI_CONFIGFLAG), r.configflag);
        EXPECT_EQ(f->reg(EHCI_CMD) & 1, 0u) << "run";
        EXPECT_TRUE(f->reg(EHCI_STS) & EHCI_HALTED);
        EXPECT_EQ(f->reg(EHCI_STS) & 0x3f, 0u);
        EXPECT_EQ(f->reg(EHCI_INTR), 0u);
        TearDown();
    }
}

TEST_F(UsbHandoff, EhciCapabilityWalkEnds)
{
    // A debug-port capability pointing at itself: 63 reads, then the walk
    // gives up; the controller is still halted and quiet.
    {
        ehci_state st;
        fake_fn *f = ehci_setup(this, add(0x08, 0x8086, 0x24cd, 0x0c0320, 0x100), st, false, true);
        f->set_cfg32(EHCI_LEGSUP, 0x0a | (EHCI_LEGSUP << 8));
        quirk_usb_early_handoff(&f->dev);
        advance(0);
        int reads = 0;
        for (int w : f->cfg_reads)
            reads += w == EHCI_LEGSUP;
        EXPECT_EQ(reads, 63);
        EXPECT_TRUE(f->reg(EHCI_STS) & EHCI_HALTED);
        EXPECT_EQ(f->reg(EHCI_INTR), 0u);
        TearDown();
    }
    // A reserved id 0 ends the walk: the legacy capability behind it is
    // never reached, the firmware keeps its SMIs.
    {
        SetUp();
        ehci_state st;
        fake_fn *f = ehci_setup(this, add(0x08, 0x8086, 0x24cd, 0x0c0320, 0x100), st, true, false);
        f->set_cfg32(0x70, 0x01 | (1u << 16));
        f->set_cfg32(0x74, 0x3f);
        f->set_cfg32(EHCI_LEGSUP, 0x00 | (0x70 << 8));
        quirk_usb_early_handoff(&f->dev);
        for (int w : f->cfg_reads)
            EXPECT_NE(w, 0x70);
        EXPECT_EQ(f->cfg32(0x74), 0x3fu);
        EXPECT_EQ(g_msleeps, 0u);
    }
}

// ---- xHCI: capability length 0x40; a supported-protocol capability at
// 0x500, the legacy-support capability after it at 0x520.
constexpr u32 XHCI_OP = 0x40, XHCI_CMD = XHCI_OP, XHCI_STS = XHCI_OP + 4;
constexpr u32 XHCI_LEGACY = 0x520;
constexpr u32 XHCI_BIOS_OWNED = 1u << 16, XHCI_OS_OWNED = 1u << 24;
constexpr u32 XHCI_CNR = 1u << 11, XHCI_HALT = 1u << 0;

struct xhci_state {
    int release_after = -1; // delays after the OS request; -1: never
    int ready_after = 0;    // delays until not-ready clears; -1: never
    bool halts = true;
    int waited = 0, steps = 0;
};

std::function<void(fake_fn &)> xhci_model(xhci_state &st)
{
    return [&st](fake_fn &f) {
        st.steps++;
        if (st.ready_after >= 0 && st.steps > st.ready_after)
            f.reg(XHCI_STS) &= ~XHCI_CNR;
        if (st.halts && !(f.reg(XHCI_CMD) & 1))
            f.reg(XHCI_STS) |= XHCI_HALT;
        u32 &leg = f.reg(XHCI_LEGACY);
        if ((leg & XHCI_OS_OWNED) && (leg & XHCI_BIOS_OWNED) && st.release_after >= 0 && ++st.waited > st.release_after)
            leg &= ~XHCI_BIOS_OWNED;
    };
}

fake_fn *xhci_setup(fake_fn *f, xhci_state &st, bool legacy, bool bios_owned)
{
    f->reg(0) = 0x01000040;                 // version, capability length
    f->reg(0x10) = (0x500 / 4) << 16;       // first extended capability, in dwords
    f->reg(0x500) = 0x02 | (legacy ? (0x20 / 4) << 8 : 0);
    if (legacy) {
        f->reg(XHCI_LEGACY) = 0x01 | (bios_owned ? XHCI_BIOS_OWNED : 0);
        f->reg(XHCI_LEGACY + 4) = 0xe0000000 | 0x00010011 | 0x00000010; // events pending, SMIs enabled
    }
    f->reg(XHCI_CMD) = 0x0000040d;          // running, every interrupt enable
    f->reg(XHCI_STS) = st.ready_after ? XHCI_CNR : 0;
    f->step = xhci_model(st);
    return f;
}

TEST_F(UsbHandoff, XhciFirmwareAndControllerCases)
{
    struct row {
        const char *name;
        bool legacy, bios_owned;
        int release_after, ready_after;
        bool halts;
        std::vector<const char *> warnings;
        bool bios_owned_after;
    } rows[] = {
        {"firmware lets go", true, true, 5, 0, true, {}, false},
        {"firmware never lets go", true, true, -1, 0, true, {"xHCI BIOS handoff failed (BIOS bug ?) "}, false},
        {"no legacy support (QEMU's controllers)", false, false, -1, 0, true, {}, false},
        {"not ready for a while", true, false, -1, 300, true, {}, false},
        {"never ready", true, false, -1, -1, true, {"xHCI HW not ready after 5 sec (HC bug?) status = 0x"}, false},
        {"never halts", true, false, -1, 0, false, {"xHCI HW did not halt within 16000 usec status = 0x"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        xhci_state st;
        st.release_after = r.release_after;
        st.ready_after = r.ready_after;
        st.halts = r.halts;
        fake_fn *f = xhci_setup(add(0x10, 0x1033, 0x0194, 0x0c0330, 0x1000), st, r.legacy, r.bios_owned);
        u32 ctl_before = r.legacy ? f->reg(XHCI_LEGACY + 4) : 0;

        quirk_usb_early_handoff(&f->dev);

        EXPECT_EQ(g_warnings.size(), r.warnings.size());
        for (const char *w : r.warnings)
            EXPECT_TRUE(warned(w)) << w;
        if (r.legacy) {
            EXPECT_EQ((f->reg(XHCI_LEGACY) & XHCI_BIOS_OWNED) != 0, r.bios_owned_after);
            EXPECT_EQ((f->reg(XHCI_LEGACY) & XHCI_OS_OWNED) != 0, r.bios_owned);
            EXPECT_EQ(f->reg(XHCI_LEGACY + 4), (ctl_before & 0x000e1fee) | 0xe0000000) << "SMIs off, events cleared";
        }
        EXPECT_EQ(f->reg(XHCI_CMD) & 0x40d, 0u) << "run and interrupt enables";
        EXPECT_EQ((f->reg(XHCI_STS) & XHCI_HALT) != 0, r.halts);
        if (r.bios_owned && r.release_after < 0) {
            EXPECT_GE(g_udelays, 500u) << "the firmware had its 500 polls";
        }
        TearDown();
    }
}

TEST_F(UsbHandoff, XhciChainOutOfTheBarIsLeftAlone)
{
    // Capabilities that lead past the BAR (the first one here, or a next
    // pointer): a controller that does not answer.  It is not touched, and
    // its mapping and enable are given back.
    for (u32 first : {0x1000u, 0xffcu}) {
        SCOPED_TRACE(first);
        SetUp();
        xhci_state st;
        fake_fn *f = xhci_setup(add(0x10, 0x1b36, 0x000d, 0x0c0330, 0x1000), st, true, true);
        if (first == 0x1000) {
            f->reg(0x10) = (first / 4) << 16;
        } else {
            f->reg(0x500) = 0x02 | (0xff << 8); // 0x500 + 0x3fc = 0x8fc, then
            f->reg(0x8fc) = 0x02 | (0xff << 8); // 0xcf8, then 0x10f4: beyond
            f->reg(0xcf8) = 0x02 | (0xff << 8);
        }
        quirk_usb_early_handoff(&f->dev);
        EXPECT_TRUE(warned("xHCI controller failing to respond"));
        EXPECT_EQ(f->reg(XHCI_CMD), 0x40du) << "still running: nothing was written";
        EXPECT_EQ(f->reg(XHCI_LEGACY) & XHCI_OS_OWNED, 0u);
        TearDown();
    }
}

// ---- OHCI.
constexpr u32 OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
              OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_IR = 1u << 8, OHCI_RWC = 1u << 9, OHCI_OCR = 1u << 3, OHCI_HCR = 1u;

struct ohci_state {
    u32 enabled = 0;        // the interrupt-enable register as the controller holds it
    int release_after = -1; // delays after the ownership request; -1: never
    int waited = 0;
    int resets = 0;
};

// Interrupt enable is set-only through its register and cleared through
// the disable register; a controller reset clears the frame interval,
// turns the master interrupt enable on and leaves the controller
// suspended; SMM gives up routing when asked.
std::function<void(fake_fn &)> ohci_model(ohci_state &st)
{
    return [&st](fake_fn &f) {
        st.enabled |= f.reg(OHCI_INTRENABLE);
        st.enabled &= ~f.reg(OHCI_INTRDISABLE);
        f.reg(OHCI_INTRDISABLE) = 0;
        f.reg(OHCI_INTRENABLE) = st.enabled;
        if (f.reg(OHCI_CMDSTATUS) & OHCI_HCR) {
            st.resets++;
            st.enabled = 1u << 31; // the master enable comes back, as on QEMU's
            f.reg(OHCI_INTRENABLE) = st.enabled;
            f.reg(OHCI_CMDSTATUS) &= ~OHCI_HCR;
            f.reg(OHCI_FMINTERVAL) = 0x00002edf;
            f.reg(OHCI_CONTROL) = (f.reg(OHCI_CONTROL) & OHCI_IR) | (3u << 6);
        }
        if ((f.reg(OHCI_CMDSTATUS) & OHCI_OCR) && st.release_after >= 0 && ++st.waited > st.release_after) {
            f.reg(OHCI_CONTROL) &= ~OHCI_IR;
            f.reg(OHCI_CMDSTATUS) &= ~OHCI_OCR;
        }
    };
}

TEST_F(UsbHandoff, OhciCases)
{
    struct row {
        const char *name;
        u32 control;
        int release_after;
        bool warns;
        unsigned int min_sleeps;
    } rows[] = {
        {"routing set, SMM lets go", OHCI_IR | OHCI_RWC | (2u << 6), 2, false, 3},
        {"routing set, SMM never lets go", OHCI_IR | (2u << 6), -1, true, 50},
        {"no routing, operational (SeaBIOS's state)", 2u << 6, -1, false, 1},
        {"no routing, already in reset", 0, -1, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        ohci_state st;
        st.release_after = r.release_after;
        st.enabled = 0x80000000 | 0x2;
        fake_fn *f = add(0x18, 0x106b, 0x003f, 0x0c0310, 0x100);
        f->reg(OHCI_CONTROL) = r.control;
        f->reg(OHCI_INTRENABLE) = st.enabled;
        f->reg(OHCI_FMINTERVAL) = 0xa7782edf;
        f->step = ohci_model(st);

        quirk_usb_early_handoff(&f->dev);
        advance(0);

        EXPECT_EQ(warned("OHCI: BIOS handoff failed (BIOS bug?) "), r.warns);
        EXPECT_EQ(f->reg(OHCI_INTRENABLE), 0u) << "every interrupt disabled";
        EXPECT_EQ(f->reg(OHCI_CONTROL) & (3u << 6), 0u) << "left in reset";
        EXPECT_EQ(f->reg(OHCI_CONTROL) & OHCI_RWC, r.control & OHCI_RWC) << "remote wake-up connected kept";
        EXPECT_EQ(st.resets, 1) << "one controller reset";
        EXPECT_EQ(f->reg(OHCI_FMINTERVAL), 0xa7782edfu) << "the frame interval survives the reset";
        EXPECT_GE(g_msleeps, r.min_sleeps);
        if (r.warns) {
            EXPECT_EQ(st.waited, 0);
        }
        TearDown();
    }
}

TEST_F(UsbHandoff, OnlyReachableHostControllersAreTouched)
{
    struct row {
        const char *name;
        u16 vendor;
        u32 class_;
        u16 command;
        bool enable_fails;
        bool touched;
        const char *warning;
    } rows[] = {
        {"an xHCI", 0x1b36, 0x0c0330, PCI_COMMAND_MEMORY, false, true, nullptr},
        {"a USB device function, not a host", 0x1b36, 0x0c03fe, PCI_COMMAND_MEMORY, false, false, nullptr},
        {"Netlogic's on-chip controller", 0x184e, 0x0c0330, PCI_COMMAND_MEMORY, false, false, nullptr},
        {"memory decoding off", 0x1b36, 0x0c0330, 0, false, false, nullptr},
        {"enable fails", 0x1b36, 0x0c0330, PCI_COMMAND_MEMORY, true, false,
         "Can't enable PCI device, BIOS handoff failed."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        xhci_state st;
        fake_fn *f = xhci_setup(add(0x10, r.vendor, 0x000d, r.class_, 0x1000), st, false, false);
        cfg_bytes_write(f->cfg, PCI_COMMAND, 2, r.command);
        g_enable_fails = r.enable_fails;
        quirk_usb_early_handoff(&f->dev);
        EXPECT_EQ(f->reg(XHCI_CMD) == 0x40du, !r.touched);
        if (r.warning) {
            EXPECT_TRUE(warned(r.warning));
        } else {
            EXPECT_TRUE(g_warnings.empty());
        }
        TearDown();
    }
}

// ---- Intel port switching.
TEST_F(UsbHandoff, IntelPortSwitching)
{
    struct row {
        const char *name;
        u16 sub_vendor, sub_device;
        u16 ehci_vendor; // 0: no EHCI at all
        bool switched;
    } rows[] = {
        {"an Intel EHCI beside it", 0x8086, 0x7270, 0x8086, true},
        {"no EHCI", 0x8086, 0x7270, 0, false},
        {"only another vendor's EHCI", 0x8086, 0x7270, 0x1033, false},
        {"the Sony board that keeps its ports", 0x104d, 0x90a8, 0x8086, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.ehci_vendor)
            add(0xe8, r.ehci_vendor, 0x1e26, 0x0c0320, 0);
        add(0xa0, 0x8086, 0x1e2d, 0x0c0700, 0); // an Intel function of another class
        xhci_state st;
        fake_fn *x = xhci_setup(add(0xa8, 0x8086, 0x1e31, 0x0c0330, 0x1000), st, false, false);
        x->dev.subsystem_vendor = r.sub_vendor;
        x->dev.subsystem_device = r.sub_device;
        x->set_cfg32(0xdc, 0x0000000f); // SuperSpeed-capable ports
        x->set_cfg32(0xd4, 0x00007fff); // switchable USB 2.0 ports

        quirk_usb_early_handoff(&x->dev);

        EXPECT_EQ(x->cfg32(0xd8), r.switched ? 0x0000000fu : 0u);
        EXPECT_EQ(x->cfg32(0xd0), r.switched ? 0x00007fffu : 0u);
        EXPECT_EQ(x->reg(XHCI_CMD) & 0x40d, 0u) << "halted all the same";
        if (r.switched) {
            usb_disable_xhci_ports(&x->dev);
            EXPECT_EQ(x->cfg32(0xd8), 0u);
            EXPECT_EQ(x->cfg32(0xd0), 0u);
        }
        TearDown();
    }
}

// ---- UHCI: I/O BAR 4 as on piix3-usb-uhci, legacy support at 0xC0.
constexpr unsigned long UHCI_BASE = 0xc040;

// The controller: a reset written to the command register completes at the
// next delay (or never), leaving the registers at zero.
void uhci_model(bool completes)
{
    g_ports.on_write = [](unsigned long port, int, u32 val) {
        g_ports.regs[port] = val;
        return true;
    };
    g_ports.on_read = [completes](unsigned long port, int, u32 *val) {
        *val = g_ports.regs[port];
        if (port == UHCI_BASE && (*val & 2) && completes && g_udelays > 0) {
            g_ports.regs[UHCI_BASE] = 0;
            *val = 0;
        }
        return true;
    };
}

TEST_F(UsbHandoff, UhciResetOnlyWhenNotCleanlySuspended)
{
    struct row {
        const char *name;
        u16 legsup, cmd, intr;
        bool reset;
    } rows[] = {
        {"stopped, configured, suspended, resume only", 0x0000, 0x0048, 0x0002, false},
        {"the same with write-1-to-clear status pending", 0x8f00, 0x0048, 0x0002, false},
        {"running", 0x0000, 0x0049, 0x0002, true},
        {"not configured", 0x0000, 0x0008, 0x0000, true},
        {"not suspended", 0x0000, 0x0040, 0x0000, true},
        {"another interrupt enabled", 0x0000, 0x0048, 0x0004, true},
        {"SMI on", 0x0010, 0x0048, 0x0002, true},
        {"SeaBIOS's running controller", 0x2000, 0x00c1, 0x000f, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        fake_fn *f = add(0x0a, 0x8086, 0x7020, 0x0c0300, 0);
        f->dev.resource[4].start = UHCI_BASE;
        f->dev.resource[4].end = UHCI_BASE + 0x1f;
        f->dev.resource[4].flags = IORESOURCE_IO;
        cfg_bytes_write(f->cfg, PCI_COMMAND, 2, PCI_COMMAND_IO);
        cfg_bytes_write(f->cfg, 0xc0, 2, r.legsup);
        uhci_model(true);
        g_ports.regs[UHCI_BASE] = r.cmd;
        g_ports.regs[UHCI_BASE + 4] = r.intr;

        quirk_usb_early_handoff(&f->dev);

        bool reset_written = false;
        for (auto &[port, val] : g_ports.writes)
            reset_written |= port == UHCI_BASE && (val & 2);
        EXPECT_EQ(reset_written, r.reset);
        if (r.reset) {
            u32 legsup;
            cfg_bytes_read(f->cfg, 0xc0, 2, &legsup);
            EXPECT_EQ(legsup, 0x8f00u) << "routing and SMIs off";
            EXPECT_EQ(g_ports.regs[UHCI_BASE], 0u);
            EXPECT_EQ(g_ports.regs[UHCI_BASE + 4], 0u);
        } else {
            EXPECT_TRUE(g_ports.writes.empty()) << "a clean controller is left alone";
        }
        EXPECT_TRUE(g_warnings.empty());
        TearDown();
    }
}

TEST_F(UsbHandoff, UhciResetThatNeverCompletes)
{
    fake_fn *f = add(0x0a, 0x8086, 0x7020, 0x0c0300, 0);
    uhci_model(false);
    g_ports.regs[UHCI_BASE] = 0x00c1;
    EXPECT_EQ(uhci_check_and_reset_hc(&f->dev, UHCI_BASE), 1);
    EXPECT_TRUE(warned("HCRESET not completed yet!"));
    EXPECT_EQ(g_ports.regs[UHCI_BASE + 4], 0u);
    EXPECT_EQ(g_ports.regs[UHCI_BASE], 0u) << "stopped all the same";
}

// ---- The AMD chipset record.

// Drops the users the calls so far counted, so the next case probes anew.
void amd_release(int users)
{
    for (int i = 0; i < users; i++)
        usb_amd_dev_put();
}

TEST_F(UsbHandoff, AmdChipsetKinds)
{
    struct row {
        const char *name;
        u16 sb_vendor, sb_device; // 0: no south bridge
        u8 rev;
        int find;
        bool hang, prefetch;
        int wakeup;
    } rows[] = {
        {"SB600", 0x1002, 0x4385, 0x10, 0, true, false, 0},
        {"SB700 revision 0x3a", 0x1002, 0x4385, 0x3a, 1, true, false, 0},
        {"SB700 revision 0x3c", 0x1002, 0x4385, 0x3c, 0, false, false, 0},
        {"SB800", 0x1002, 0x4385, 0x42, 1, false, true, 0},
        {"an unknown SMBus revision", 0x1002, 0x4385, 0x20, 0, false, false, 0},
        {"Hudson-2", 0x1022, 0x780b, 0x11, 1, false, false, 0},
        {"Bolton", 0x1022, 0x780b, 0x16, 1, false, false, 0},
        {"Yangtze", 0x1022, 0x780b, 0x39, 0, false, false, 1},
        {"a later FCH", 0x1022, 0x780b, 0x4b, 0, false, false, 0},
        {"no AMD south bridge", 0, 0, 0, 0, false, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.sb_vendor)
            add(0xa0, r.sb_vendor, r.sb_device, 0x0c0500, 0)->dev.revision = r.rev;
        add(0x00, 0x1022, 0x9601, 0x060000, 0);
        fake_fn *ohci = add(0x90, 0x1002, 0x4397, 0x0c0310, 0);
        EXPECT_EQ(usb_amd_find_chipset_info(), r.find);
        EXPECT_EQ(usb_amd_hang_symptom_quirk(), r.hang);
        EXPECT_EQ(usb_amd_prefetch_quirk(), r.prefetch);
        EXPECT_EQ(usb_hcd_amd_remote_wakeup_quirk(&ohci->dev), r.wakeup);
        amd_release(4);
        // Every reference the probe took is given back with the last user.
        unsigned int taken = r.find ? 2 : 0;
        EXPECT_EQ(g_puts, taken + ((r.sb_vendor && !r.find) ? 1 : 0));
        TearDown();
    }
}

TEST_F(UsbHandoff, AmdProbeOnceCountUsers)
{
    fake_fn *sb = add(0xa0, 0x1002, 0x4385, 0x0c0500, 0);
    sb->dev.revision = 0x42;
    add(0x00, 0x1022, 0x9601, 0x060000, 0);
    // A probe after the first would see the south bridge's new revision
    // (an SB600's): the record keeps what the first one saw.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(usb_amd_find_chipset_info(), 1);
        sb->dev.revision = 0x10;
    }
    EXPECT_FALSE(usb_amd_hang_symptom_quirk()) << "probed once: still the SB800 seen first";
    EXPECT_TRUE(usb_amd_prefetch_quirk());
    amd_release(4);
    EXPECT_EQ(g_puts, 0u) << "one user left";
    usb_amd_dev_put();
    EXPECT_EQ(g_puts, 2u) << "the last user drops both devices";
    usb_amd_dev_put();
    EXPECT_EQ(g_puts, 2u) << "a put too many drops nothing";
    EXPECT_EQ(usb_amd_find_chipset_info(), 0) << "probed anew: now an SB600";
    usb_amd_dev_put();
}

// The PLL switch over the south bridge's AB block (reached through the PM
// index pair or the SB700's SMBus register) and the north bridge's
// indirect registers.
TEST_F(UsbHandoff, AmdPllSwitchNests)
{
    struct row {
        const char *name;
        u16 sb_device;
        u8 rev;
        u16 nb_device;
    } rows[] = {
        {"SB800 beside an RS880 (type 1)", 0x4385, 0x42, 0x9601},
        {"SB700 beside a type 2 bridge", 0x4385, 0x3a, 0x1510},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        fake_fn *sb = add(0xa0, 0x1002, r.sb_device, 0x0c0500, 0);
        sb->dev.revision = r.rev;
        sb->set_cfg32(0xf0, 0xb000);
        fake_fn *nb = add(0x00, 0x1022, r.nb_device, 0x060000, 0);
        // The north bridge's indirect registers.
        std::map<u32, u32> nbregs = {{0x10040, 0x00001009}, {0x10002, 0x100}, {0x01100012, 0x1f80},
                                     {0x01100013, 0x1f80}};
        u32 index = 0;
        nb->on_write = [&](fake_fn &, int where, int, u32 val) {
            if (where == 0xe0)
                index = val;
            else if (where == 0xe4)
                nbregs[index] = val;
            else
                return false;
            return true;
        };
        nb->on_read = [&](fake_fn &, int where, int, u32 *val) {
            if (where != 0xe4)
                return false;
            *val = nbregs[index];
            return true;
        };
        // The PM pair gives the AB block's base 0xb000; the AB block's
        // register 0x34 starts with the PLL on (bit 3).
        std::map<u32, u32> pm = {{0xe0, 0x00}, {0xe1, 0xb0}};
        std::map<u32, u32> ab = {{0x34, 0x08}};
        u32 pm_index = 0, ab_index = 0;
        g_ports.on_write = [&](unsigned long port, int, u32 val) {
            if (port == 0xcd6)
                pm_index = val;
            else if (port == 0xb000)
                ab_index = val;
            else if (port == 0xb004)
                ab[ab_index] = val;
            return true;
        };
        g_ports.on_read = [&](unsigned long port, int, u32 *val) {
            *val = port == 0xcd7 ? pm[pm_index] : port == 0xb004 ? ab[ab_index] : ~0u;
            return true;
        };
        ASSERT_EQ(usb_amd_find_chipset_info(), 1);

        auto pll_off = [&] {
            bool off = (ab[0x34] & 0x08) == 0 && (ab[0x34] & 0x210) == 0x210;
            if (r.nb_device == 0x1510)
                return off && (nbregs[0x01100012] & 0x1f80) == 0 && (nbregs[0x01100013] & 0x1f80) == 0;
            return off && (nbregs[0x10040] & 0x1009) == 0 && (nbregs[0x10040] & 0x210) == 0x210 &&
                   (nbregs[0x10002] & 0x100) == 0;
        };
        auto pll_on = [&] {
            bool on = (ab[0x34] & 0x08) && (ab[0x34] & 0x210) == 0;
            if (r.nb_device == 0x1510)
                return on && (nbregs[0x01100012] & 0x1f80) == 0x1f80 && (nbregs[0x01100013] & 0x1f80) == 0x1f80;
            return on && (nbregs[0x10040] & 0x1009) == 0x1009 && (nbregs[0x10040] & 0x210) == 0 &&
                   (nbregs[0x10002] & 0x100);
        };

        usb_amd_quirk_pll_disable();
        EXPECT_TRUE(pll_off()) << "the first disable acts";
        size_t writes = g_ports.writes.size();
        usb_amd_quirk_pll_disable();
        usb_amd_quirk_pll_enable();
        EXPECT_EQ(g_ports.writes.size(), writes) << "nested requests touch nothing";
        EXPECT_TRUE(pll_off()) << "one enable of two disables leaves it off";
        usb_amd_quirk_pll_enable();
        EXPECT_TRUE(pll_on()) << "the last enable undoes it";
        writes = g_ports.writes.size();
        usb_amd_quirk_pll_enable();
        EXPECT_EQ(g_ports.writes.size(), writes) << "an enable too many touches nothing";
        EXPECT_TRUE(pll_on());
        usb_amd_dev_put();
        TearDown();
    }
}

TEST_F(UsbHandoff, Sb800PrefetchBits)
{
    fake_fn *f = add(0x90, 0x1002, 0x4397, 0x0c0310, 0);
    cfg_bytes_write(f->cfg, 0x50, 2, 0x0011);
    sb800_prefetch(&f->dev.dev, 1);
    u32 v;
    cfg_bytes_read(f->cfg, 0x50, 2, &v);
    EXPECT_EQ(v, 0x0311u);
    sb800_prefetch(&f->dev.dev, 0);
    cfg_bytes_read(f->cfg, 0x50, 2, &v);
    EXPECT_EQ(v, 0x0011u);
}

} // namespace
