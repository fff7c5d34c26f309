// Legacy interrupt routing, the platform's chipset fix-ups, virtual-channel
// save and restore and HyperTransport interrupt messages, on made-up
// functions whose configuration spaces live in memory.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/htirq.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/pci.h>
#include <tovix/oflux.h>
#include <tovix/pci_regs.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/pci_irq.h>
#include <tovix/x86/x86_init.h>

#include "support/pci_cfg_bytes.h"

// ---- made-up functions
namespace {

struct fake_fn {
    struct pci_dev dev;
    u8 cfg[4096];
    std::string name;
    // Bits of a word that read back clear however they are written (a
    // status that finished), per offset.
    std::map<int, u32> sticky_clear;
    // Every configuration write: offset and value.
    std::vector<std::pair<int, u32>> writes;
    std::vector<struct pci_cap_saved_state *> saved;
};

struct pci_bus g_bus[2];
std::vector<fake_fn *> g_fns;

fake_fn *find_fn(struct pci_bus *bus, unsigned int devfn)
{
    for (fake_fn *f : g_fns)
        if (f->dev.bus == bus && f->dev.devfn == devfn)
            return f;
    return nullptr;
}

fake_fn *fn_of(const struct pci_dev *dev)
{
    for (fake_fn *f : g_fns)
        if (&f->dev == dev)
            return f;
    return nullptr;
}

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return cfg_bytes_read(f->cfg, where, size, val);
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f || cfg_bytes_write(f->cfg, where, size, val))
        return PCIBIOS_DEVICE_NOT_FOUND;
    f->writes.push_back({where, val});
    auto it = f->sticky_clear.find(where);
    if (it != f->sticky_clear.end())
        for (int i = 0; i < 4; i++)
            f->cfg[where + i] &= (u8)~(it->second >> (8 * i));
    return 0;
}

void put8(fake_fn *f, int where, u8 v) { f->cfg[where] = v; }
void put16(fake_fn *f, int where, u16 v)
{
    f->cfg[where] = (u8)v;
    f->cfg[where + 1] = (u8)(v >> 8);
}
void put32(fake_fn *f, int where, u32 v)
{
    for (int i = 0; i < 4; i++)
        f->cfg[where + i] = (u8)(v >> (8 * i));
}
u32 get32(fake_fn *f, int where)
{
    u32 v;
    cfg_read(f->dev.bus, f->dev.devfn, where, 4, &v);
    return v;
}

// State the routing code reads from the rest of the kernel.
std::vector<unsigned int> g_level_irqs;
std::map<unsigned int, bool> g_irq_busy;

// The HyperTransport interrupt layer's part.
struct fake_irq {
    void *handler_data;
    struct irq_chip *chip;
};
std::map<unsigned int, struct irq_desc *> g_descs;
int g_next_irq = 40;
int g_arch_ht_result;
std::vector<unsigned int> g_torn_down;

// ioremap of the ICH's register block: a buffer; the enable bit sticks
// unless told otherwise.
alignas(4) u8 g_rcba[0x4000];
bool g_rcba_bit_sticks = true;
bool g_rcba_mapped;

} // namespace

#include "support/pci_bus_accessors.h"

extern "C" {


int dev_printk(const char *, const struct device *, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    host_printk_log() += buf;
    return 0;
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
struct pci_dev *pci_get_domain_bus_and_slot(int, unsigned int bus, unsigned int devfn)
{
    for (fake_fn *f : g_fns)
        if (f->dev.bus->number == bus && f->dev.devfn == devfn)
            return &f->dev;
    return nullptr;
}
struct pci_dev *pci_dev_get(struct pci_dev *dev) { return dev; }
void pci_dev_put(struct pci_dev *) {}

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
    return (u8)(((pin - 1 + PCI_SLOT(dev->devfn)) % 4) + 1);
}

int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
    fake_fn *f = fn_of(dev);
    int pos = 0x100;
    for (int ttl = 480; ttl-- && pos >= 0x100;) {
        u32 h = get32(f, pos);
        if (!h)
            return 0;
        if ((int)(h & 0xffff) == cap)
            return pos;
        pos = (int)(h >> 20) & 0xffc;
    }
    return 0;
}

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
    fake_fn *f = fn_of(dev);
    u8 pos = f->cfg[PCI_CAPABILITY_LIST];
    for (int ttl = 48; ttl-- && pos >= 0x40; pos = f->cfg[pos + 1])
        if (f->cfg[pos] == PCI_CAP_ID_HT && (f->cfg[pos + 3] & 0xf8) == ht_cap)
            return pos;
    return 0;
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
    for (struct pci_cap_saved_state *s : fn_of(dev)->saved)
        if (s->cap.cap_nr == cap && s->cap.cap_extended)
            return s;
    return nullptr;
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
    auto *s = static_cast<struct pci_cap_saved_state *>(calloc(1, sizeof(struct pci_cap_saved_state) + size + 4));
    s->cap.cap_nr = cap;
    s->cap.cap_extended = true;
    s->cap.size = size;
    fn_of(dev)->saved.push_back(s);
    return 0;
}

bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
    u16 status;
    pci_read_config_word(dev, pos, &status);
    return !(status & mask);
}

// Interrupt routing's surroundings.
unsigned int pci_probe = PCI_PROBE_CONF1;
int pcibios_last_bus = -1;
const struct pci_raw_ops *raw_pci_ops;
unsigned long pirq_table_addr;
int pci_routeirq;
int mp_irq_entries;
int skip_ioapic_setup;
unsigned long io_apic_irqs;
struct x86_init_ops x86_init;
unsigned long hpet_address;

void pcibios_scan_specific_bus(int) {}
int pcibios_set_irq_routing(struct pci_dev *, int, int) { return 0; }
struct irq_routing_table *pcibios_get_irq_routing_table(void) { return nullptr; }
int dmi_check_system(const struct dmi_system_id *) { return 0; }
int can_request_irq(unsigned int irq, unsigned long) { return !g_irq_busy[irq]; }
void eisa_set_level_irq(unsigned int irq) { g_level_irqs.push_back(irq); }
int IO_APIC_get_PCI_irq_vector(int, int, int, struct io_apic_irq_attr *) { return -1; }
int io_apic_set_pci_routing(struct device *, int, struct io_apic_irq_attr *) { return 0; }

// HyperTransport's surroundings.
struct irq_desc *irq_to_desc(unsigned int irq)
{
    auto it = g_descs.find(irq);
    return it == g_descs.end() ? nullptr : it->second;
}
int __irq_alloc_descs(int, unsigned int, unsigned int, int, struct module *)
{
    int irq = g_next_irq++;
    auto *desc = static_cast<struct irq_desc *>(calloc(1, sizeof(struct irq_desc)));
    desc->irq_data.irq = (unsigned int)irq;
    g_descs[(unsigned int)irq] = desc;
    return irq;
}
void irq_free_descs(unsigned int from, unsigned int cnt)
{
    for (unsigned int i = from; i < from + cnt; i++) {
        free(g_descs[i]);
        g_descs.erase(i);
    }
}
int irq_set_handler_data(unsigned int irq, void *data)
{
    irq_to_desc(irq)->irq_data.handler_data = data;
    return 0;
}
int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
    irq_to_desc(irq)->irq_data.chip = chip;
    return 0;
}
int arch_setup_ht_irq(unsigned int, struct pci_dev *) { return g_arch_ht_result; }
void arch_teardown_ht_irq(unsigned int irq) { g_torn_down.push_back(irq); }

// The ICH's register block.
void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size)
{
    EXPECT_EQ(phys, 0xfed1c000u);
    EXPECT_EQ(size, 0x4000u);
    g_rcba_mapped = true;
    return reinterpret_cast<void __iomem *>(g_rcba);
}
void iounmap(volatile void __iomem *) { g_rcba_mapped = false; }

// The pipeline's hardware-masking lock: one thread here.
unsigned long __oflux_spin_lock_irqsave(__oflux_spinlock_t *) { return 0; }
void __oflux_spin_unlock_irqrestore(__oflux_spinlock_t *, unsigned long) {}

// What the host library's time and security objects reach: no module
// stacked on the capabilities, no security initcalls.
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

} // extern "C"

asm(".pushsection .data.rel.ro.pciirq_security_initcalls,\"aw\"\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");

namespace {

fake_fn *add_fn(struct pci_bus *bus, unsigned int devfn, u16 vendor, u16 device, u32 class_ = 0)
{
    auto *f = new fake_fn{};
    f->dev.bus = bus;
    f->dev.devfn = devfn;
    f->dev.vendor = vendor;
    f->dev.device = device;
    f->dev.class_ = class_;
    f->dev.cfg_size = 4096;
    f->dev.dev.init_name = "fake";
    put16(f, PCI_VENDOR_ID, vendor);
    put16(f, PCI_DEVICE_ID, device);
    g_fns.push_back(f);
    return f;
}

void reset_all()
{
    for (fake_fn *f : g_fns) {
        for (auto *s : f->saved)
            free(s);
        delete f;
    }
    g_fns.clear();
    g_bus[0] = pci_bus{};
    g_bus[1] = pci_bus{};
    g_bus[1].number = 1;
    host_printk_log().clear();
    g_level_irqs.clear();
    g_irq_busy.clear();
    g_torn_down.clear();
    g_arch_ht_result = 0;
    pci_probe = PCI_PROBE_CONF1;
    pcibios_irq_mask = 0xfff8;
    static const int initial[16] = {1000000, 1000000, 1000000, 1000, 1000, 0,      1000,   1000,
                                    0,       0,       0,       0,    1000, 100000, 100000, 100000};
    memcpy(pirq_penalty, initial, sizeof(initial));
    pirq_table = nullptr;
    pirq_router = irq_router{};
    pirq_router_dev = nullptr;
    hpet_address = 0;
    hpet_force_user = 0;
    force_hpet_address = 0;
    force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
    memset(g_rcba, 0, sizeof(g_rcba));
    g_rcba_bit_sticks = true;
    g_rcba_mapped = false;
}

// ==== "$PIR" routing through a PIIX router

// A table with a slot entry per (device number, four links, bitmap).
struct slot_row {
    u8 bus, dev;
    u8 links[4];
    u16 bitmap;
};

std::vector<u8> g_table;

struct irq_routing_table *build_table(const std::vector<slot_row> &rows)
{
    g_table.assign(32 + 16 * rows.size(), 0);
    auto *rt = reinterpret_cast<struct irq_routing_table *>(g_table.data());
    rt->signature = PIRQ_SIGNATURE;
    rt->version = PIRQ_VERSION;
    rt->size = (u16)g_table.size();
    rt->rtr_bus = 0;
    rt->rtr_devfn = PCI_DEVFN(1, 0);
    rt->rtr_vendor = 0x8086;
    rt->rtr_device = 0x122e;
    for (size_t i = 0; i < rows.size(); i++) {
        rt->slots[i].bus = rows[i].bus;
        rt->slots[i].devfn = (u8)PCI_DEVFN(rows[i].dev, 0);
        for (int p = 0; p < 4; p++) {
            rt->slots[i].irq[p].link = rows[i].links[p];
            rt->slots[i].irq[p].bitmap = rows[i].bitmap;
        }
    }
    u8 sum = 0;
    for (u8 b : g_table)
        sum = (u8)(sum + b);
    rt->checksum = (u8)-sum;
    return rt;
}

class PirqRouting : public ::testing::Test {
protected:
    fake_fn *router = nullptr;
    void SetUp() override
    {
        reset_all();
        router = add_fn(&g_bus[0], PCI_DEVFN(1, 0), 0x8086, 0x7000, 0x060100);
    }
    void TearDown() override { reset_all(); }
    fake_fn *device(unsigned int slot, u8 line, u32 class_ = 0x00ff00, struct pci_bus *bus = &g_bus[0])
    {
        fake_fn *f = add_fn(bus, PCI_DEVFN(slot, 0), 0x1234, 0x11e8, class_);
        put8(f, PCI_INTERRUPT_PIN, 1);
        put8(f, PCI_INTERRUPT_LINE, line);
        f->dev.irq = line;
        return f;
    }
    void use(const std::vector<slot_row> &rows)
    {
        build_table(rows);
        pirq_table = pirq_check_routing_table(g_table.data());
        ASSERT_NE(pirq_table, nullptr);
        pirq_find_router(&pirq_router);
    }
};

TEST_F(PirqRouting, RouterIsFoundByTheTablesCompatibleIds)
{
    use({});
    EXPECT_STREQ(pirq_router.name, "PIIX/ICH");
    EXPECT_EQ(pirq_router_dev, &router->dev);
    EXPECT_TRUE(host_printk_logged("PIIX/ICH IRQ router [8086:7000]"));
}

TEST_F(PirqRouting, A440GXHostBridgeRefusesTheIntelRouter)
{
    add_fn(&g_bus[0], PCI_DEVFN(0, 0), 0x8086, 0x71a0);
    use({});
    EXPECT_STREQ(pirq_router.name, "default");
    EXPECT_EQ(pirq_router.get, nullptr);
}

TEST_F(PirqRouting, HardWiredLinkNeverTouchesTheRouter)
{
    fake_fn *d = device(4, 0);
    use({{0, 4, {0xf9, 0, 0, 0}, 0xdef8}});
    put8(router, 0xf9, 5);
    router->writes.clear();
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 9u);
    EXPECT_TRUE(router->writes.empty());
    EXPECT_TRUE(host_printk_logged("hardcoded PCI INT A -> IRQ 9"));
}

TEST_F(PirqRouting, RoutedLinkIsFoundAndSetLevel)
{
    fake_fn *d = device(4, 0);
    use({{0, 4, {0x60, 0x61, 0x62, 0x63}, 0xdef8}});
    put8(router, 0x60, 11);
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 11u);
    EXPECT_EQ(g_level_irqs, std::vector<unsigned int>{11});
    EXPECT_TRUE(host_printk_logged("found PCI INT A -> IRQ 11"));
}

TEST_F(PirqRouting, UnroutedLinkTakesTheCheapestFreeLine)
{
    // Router reads 0x80: not routed.  Lines 9 and 10 are allowed; 9 is
    // busy with a non-shared user, so 10 wins.
    fake_fn *d = device(4, 0);
    use({{0, 4, {0x60, 0, 0, 0}, 0x0600}});
    put8(router, 0x60, 0x80);
    pirq_penalty[9] = 0;
    pirq_penalty[10] = 5;
    g_irq_busy[9] = true;
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 10u);
    EXPECT_EQ(router->cfg[0x60], 10);
    EXPECT_TRUE(host_printk_logged("assigned PCI INT A -> IRQ 10"));
}

TEST_F(PirqRouting, WithUsepirqmaskAFirmwareLineOutsideTheMaskIsReplaced)
{
    fake_fn *d = device(4, 5);
    use({{0, 4, {0x60, 0, 0, 0}, 0x0c00}});
    put8(router, 0x60, 0x80);
    pirq_penalty[10] = 50;
    pirq_penalty[11] = 20;
    pci_probe |= PCI_USE_PIRQ_MASK;
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 11u);
    EXPECT_EQ(router->cfg[0x60], 11);
    EXPECT_FALSE(host_printk_logged("try pci=usepirqmask"));
}

TEST_F(PirqRouting, WithoutUsepirqmaskAFirmwareLineOutsideTheMaskIsKeptWithAWarning)
{
    fake_fn *d = device(4, 5);
    use({{0, 4, {0x60, 0, 0, 0}, 0x0c00}});
    put8(router, 0x60, 0x80);
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 5u);
    EXPECT_EQ(router->cfg[0x60], 5);
    EXPECT_TRUE(host_printk_logged("IRQ 5 doesn't match PIRQ mask 0xc00; try pci=usepirqmask"));
}

TEST_F(PirqRouting, DevicesOnTheSameLinkShareTheLine)
{
    fake_fn *a = device(4, 0);
    fake_fn *b = device(6, 0);
    fake_fn *other = device(7, 0);
    // Slot 6's pin A and slot 4's pin A reach link 0x62; slot 7 another.
    use({{0, 4, {0x62, 0, 0, 0}, 0xdef8}, {0, 6, {0x62, 0, 0, 0}, 0xdef8}, {0, 7, {0x63, 0, 0, 0}, 0xdef8}});
    put8(router, 0x62, 10);
    put8(router, 0x63, 11);
    int before = pirq_penalty[10];
    EXPECT_EQ(pcibios_lookup_irq(&a->dev, 1), 1);
    EXPECT_EQ(a->dev.irq, 10u);
    EXPECT_EQ(b->dev.irq, 10u);
    EXPECT_EQ(other->dev.irq, 0u);
    EXPECT_EQ(pirq_penalty[10], before + 2);
    EXPECT_TRUE(host_printk_logged("sharing IRQ 10 with fake"));
}

TEST_F(PirqRouting, ASharerWithAnotherLineIsAConflictAndKeepsIt)
{
    fake_fn *a = device(4, 0);
    fake_fn *b = device(6, 9);
    use({{0, 4, {0x62, 0, 0, 0}, 0xdef8}, {0, 6, {0x62, 0, 0, 0}, 0xdef8}});
    put8(router, 0x62, 10);
    EXPECT_EQ(pcibios_lookup_irq(&a->dev, 1), 1);
    EXPECT_EQ(b->dev.irq, 9u);
    EXPECT_TRUE(host_printk_logged("IRQ routing conflict: have IRQ 9, want IRQ 10"));
}

TEST_F(PirqRouting, AVgaControllerIsNeverProgrammedThroughTheRouter)
{
    fake_fn *vga = device(2, 0, 0x030000);
    use({{0, 2, {0x60, 0, 0, 0}, 0x0600}});
    put8(router, 0x60, 0x80);
    router->writes.clear();
    EXPECT_EQ(pcibios_lookup_irq(&vga->dev, 1), 0);
    EXPECT_TRUE(router->writes.empty());
    EXPECT_EQ(vga->dev.irq, 0u);
}

TEST_F(PirqRouting, AnOnlyAllowedLineIsGuessedWhenTheRouterCannotSay)
{
    // No router at the table's address: "default", no get nor set.
    router->dev.devfn = PCI_DEVFN(9, 0);
    fake_fn *d = device(4, 0);
    use({{0, 4, {0x60, 0, 0, 0}, 0x0800}});
    EXPECT_STREQ(pirq_router.name, "default");
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    EXPECT_EQ(d->dev.irq, 11u);
    EXPECT_TRUE(host_printk_logged("guessed PCI INT A -> IRQ 11"));
}

TEST_F(PirqRouting, LookupGivesUpWithoutEntryLinkOrPin)
{
    fake_fn *absent = device(8, 0);
    fake_fn *unrouted = device(4, 0);
    fake_fn *nopin = device(6, 0);
    put8(nopin, PCI_INTERRUPT_PIN, 0);
    use({{0, 4, {0, 0x61, 0, 0}, 0xdef8}, {0, 6, {0x60, 0, 0, 0}, 0xdef8}});
    for (fake_fn *f : {absent, unrouted, nopin})
        EXPECT_EQ(pcibios_lookup_irq(&f->dev, 1), 0);
}

TEST_F(PirqRouting, FixupDropsBogusLinesAndTakesTheIsaPenaltyOffUsedLines)
{
    fake_fn *a = device(4, 200);
    device(6, 10);
    device(7, 14);
    pirq_penalty[10] = 1100;   // 100..99999: the ISA penalty goes
    pirq_penalty[14] = 100000; // beyond: kept
    pcibios_fixup_irqs();
    EXPECT_EQ(a->dev.irq, 0u);
    EXPECT_EQ(pirq_penalty[10], 1);
    EXPECT_EQ(pirq_penalty[14], 100001);
}

TEST_F(PirqRouting, BrokenHpBiosMovesLine9OfLink59To11)
{
    fake_fn *d = device(4, 9);
    use({{0, 4, {0x59, 0, 0, 0}, 0x0a00}});
    put8(router, 0x59, 9);
    broken_hp_bios_irq9 = 1;
    EXPECT_EQ(pcibios_lookup_irq(&d->dev, 1), 1);
    broken_hp_bios_irq9 = 0;
    EXPECT_EQ(d->cfg[PCI_INTERRUPT_LINE], 11);
    EXPECT_EQ(router->cfg[0x59], 11);
    EXPECT_EQ(d->dev.irq, 11u);
}

TEST_F(PirqRouting, AcerTravelMateMovesItsCardBusControllerToLink68)
{
    fake_fn *cb = device(4, 11);
    cb->dev.vendor = 0x1217;
    use({{0, 4, {0x60, 0, 0, 0}, 0xdef8}});
    put8(router, 0x60, 11);
    put8(router, 0x68, 10);
    acer_tm360_irqrouting = 1;
    EXPECT_EQ(pcibios_lookup_irq(&cb->dev, 1), 1);
    acer_tm360_irqrouting = 0;
    EXPECT_EQ(cb->cfg[PCI_INTERRUPT_LINE], 10);
    EXPECT_TRUE(host_printk_logged("found PCI INT A -> IRQ 10"));
}

TEST_F(PirqRouting, EnableWarnsForALinelessFunctionButNotALegacyIde)
{
    fake_fn *d = device(4, 0);
    fake_fn *ide = device(5, 0, 0x010180);
    use({});
    EXPECT_EQ(pirq_enable_irq(&d->dev), 0);
    EXPECT_EQ(pirq_enable_irq(&ide->dev), 0);
    std::string log = host_printk_text();
    size_t first = log.find("can't find IRQ for PCI INT A; please try using pci=biosirq");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("can't find IRQ", first + 1), std::string::npos);
}

// ---- the other routers' link encodings
struct router_case {
    const char *what;
    u16 vendor, device;
    const char *name;
    int link, irq;
    int reg;  // where the router keeps it
    u8 value; // what it holds there afterwards
};

class RouterEncodings : public ::testing::TestWithParam<router_case> {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

TEST_P(RouterEncodings, SetThenGet)
{
    const router_case &c = GetParam();
    fake_fn *r = add_fn(&g_bus[0], PCI_DEVFN(7, 0), c.vendor, c.device);
    fake_fn *d = add_fn(&g_bus[0], PCI_DEVFN(4, 0), 0x1234, 0x11e8);
    build_table({});
    auto *rt = reinterpret_cast<struct irq_routing_table *>(g_table.data());
    rt->rtr_devfn = PCI_DEVFN(7, 0);
    rt->rtr_vendor = 0;
    rt->rtr_device = 0;
    pirq_table = rt;
    pirq_find_router(&pirq_router);
    ASSERT_STREQ(pirq_router.name, c.name) << c.what;
    ASSERT_TRUE(pirq_router.set);
    EXPECT_EQ(pirq_router.set(&r->dev, &d->dev, c.link, c.irq), 1) << c.what;
    EXPECT_EQ(r->cfg[c.reg], c.value) << c.what;
    EXPECT_EQ(pirq_router.get(&r->dev, &d->dev, c.link), c.irq) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Routers, RouterEncodings,
    ::testing::Values(router_case{"PIIX byte at the link", 0x8086, 0x7000, "PIIX/ICH", 0x61, 10, 0x61, 10},
                      // ALi: IRQ 10 is code 3; link 3 is the low nybble of 0x49.
                      router_case{"ALI map", 0x10b9, 0x1533, "ALI", 3, 10, 0x49, 0x03},
                      // ITE: link 1 maps to nybble 1, the high half of 0x43.
                      router_case{"ITE map", 0x1283, 0xe886, "ITE", 1, 11, 0x43, 0xb0},
                      // VIA 586: link 1 maps to nybble 3, the high half of 0x56.
                      router_case{"VIA 586 map", 0x1106, 0x0586, "VIA", 1, 9, 0x56, 0x90},
                      // VIA 686: link 4 uses nybble 5, the high half of 0x57.
                      router_case{"VIA link 4", 0x1106, 0x0686, "VIA", 4, 5, 0x57, 0x50},
                      router_case{"OPTi", 0x1045, 0xc700, "OPTI", 0x21, 7, 0xb9, 0x07},
                      router_case{"SiS links 1-4 at 0x41", 0x1039, 0x0008, "SIS", 2, 11, 0x42, 11},
                      // NatSemi: link 1 is nybble 1 (XOR 1): the high half of 0x5c.
                      router_case{"NatSemi", 0x1078, 0x0002, "NatSemi", 1, 12, 0x5c, 0xc0},
                      router_case{"VLSI", 0x1004, 0x0102, "VLSI 82C534", 2, 6, 0x74, 0x60},
                      router_case{"AMD768", 0x1022, 0x7443, "AMD768", 4, 15, 0x57, 0xf0}));

TEST(PirqRouters, SisZeroWritesTheDisableBitAndReadsZero)
{
    reset_all();
    fake_fn *r = add_fn(&g_bus[0], PCI_DEVFN(7, 0), 0x1039, 0x0008);
    put8(r, 0x41, 0x35);
    build_table({});
    auto *rt = reinterpret_cast<struct irq_routing_table *>(g_table.data());
    rt->rtr_devfn = PCI_DEVFN(7, 0);
    rt->rtr_vendor = 0;
    pirq_table = rt;
    pirq_find_router(&pirq_router);
    ASSERT_STREQ(pirq_router.name, "SIS");
    EXPECT_EQ(pirq_router.set(&r->dev, &r->dev, 1, 0), 1);
    EXPECT_EQ(r->cfg[0x41], 0xb0); // bits 6-4 kept, bit 7 set
    EXPECT_EQ(pirq_router.get(&r->dev, &r->dev, 1), 0);
    reset_all();
}

TEST(PirqRouters, LinksBeyondARoutersRangeAreRefused)
{
    struct row {
        u16 vendor, device;
        int link;
    };
    const row rows[] = {{0x10b9, 0x1533, 17}, {0x1283, 0xe886, 5}, {0x1106, 0x0586, 6}, {0x1004, 0x0102, 9}};
    for (const row &r : rows) {
        reset_all();
        fake_fn *rt_dev = add_fn(&g_bus[0], PCI_DEVFN(7, 0), r.vendor, r.device);
        memset(rt_dev->cfg + 0x40, 0xff, 0x80);
        build_table({});
        auto *rt = reinterpret_cast<struct irq_routing_table *>(g_table.data());
        rt->rtr_devfn = PCI_DEVFN(7, 0);
        rt->rtr_vendor = 0;
        pirq_table = rt;
        pirq_find_router(&pirq_router);
        rt_dev->writes.clear();
        EXPECT_EQ(pirq_router.get(&rt_dev->dev, &rt_dev->dev, r.link), 0) << pirq_router.name;
        EXPECT_EQ(pirq_router.set(&rt_dev->dev, &rt_dev->dev, r.link, 10), 0) << pirq_router.name;
        EXPECT_TRUE(rt_dev->writes.empty()) << pirq_router.name;
    }
    EXPECT_TRUE(host_printk_logged("VLSI router PIRQ escape (9)"));
    reset_all();
}

// ---- what makes a table believable
TEST(PirqTable, ChecksumVersionAndSizeAreChecked)
{
    reset_all();
    build_table({{0, 1, {0x60, 0x61, 0x62, 0x63}, 0xdef8}});
    EXPECT_NE(pirq_check_routing_table(g_table.data()), nullptr);
    g_table[8] ^= 1;
    EXPECT_EQ(pirq_check_routing_table(g_table.data()), nullptr);
    g_table[8] ^= 1;
    reinterpret_cast<struct irq_routing_table *>(g_table.data())->version = 0x0101;
    EXPECT_EQ(pirq_check_routing_table(g_table.data()), nullptr);
}

// ==== chipset fix-ups: the HPET forced on

class HpetForcing : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

TEST_F(HpetForcing, Ich7WithTheHpetOffGetsItAtTheFirstAddressAndAgainOnResume)
{
    fake_fn *lpc = add_fn(&g_bus[0], PCI_DEVFN(31, 0), 0x8086, 0x27b8);
    put32(lpc, 0xf0, 0xfed1c001);
    ich_force_enable_hpet(&lpc->dev);
    EXPECT_EQ(force_hpet_address, 0xfed00000ul);
    EXPECT_EQ(force_hpet_resume_type, ICH_FORCE_HPET_RESUME);
    EXPECT_TRUE(g_rcba_mapped); // kept for resume
    EXPECT_TRUE(host_printk_logged("Force enabled HPET at 0xfed00000"));

    // The firmware turned it off across the sleep.
    g_rcba[0x3404] = 0;
    force_hpet_resume();
    EXPECT_EQ(g_rcba[0x3404] & 0x80, 0x80);
    EXPECT_TRUE(host_printk_logged("Force enabled HPET at resume"));
}

TEST_F(HpetForcing, Ich7WithTheHpetOnRecordsItsAddressAndUnmaps)
{
    fake_fn *lpc = add_fn(&g_bus[0], PCI_DEVFN(31, 0), 0x8086, 0x27b8);
    put32(lpc, 0xf0, 0xfed1c001);
    g_rcba[0x3404] = 0x82;
    ich_force_enable_hpet(&lpc->dev);
    EXPECT_EQ(force_hpet_address, 0xfed02000ul);
    EXPECT_EQ(force_hpet_resume_type, NONE_FORCE_HPET_RESUME);
    EXPECT_FALSE(g_rcba_mapped);
}

TEST_F(HpetForcing, NothingIsForcedWhenTheFirmwareAnnouncedAnHpet)
{
    fake_fn *lpc = add_fn(&g_bus[0], PCI_DEVFN(31, 0), 0x8086, 0x27b8);
    put32(lpc, 0xf0, 0xfed1c001);
    hpet_address = 0xfed00000;
    ich_force_enable_hpet(&lpc->dev);
    EXPECT_EQ(force_hpet_address, 0ul);
    EXPECT_FALSE(g_rcba_mapped);
    EXPECT_TRUE(lpc->writes.empty());
}

TEST_F(HpetForcing, Vt8237StaysOffWithoutHpetForce)
{
    fake_fn *sb = add_fn(&g_bus[0], PCI_DEVFN(17, 0), 0x1106, 0x3227);
    vt8237_force_enable_hpet(&sb->dev);
    EXPECT_EQ(force_hpet_address, 0ul);
    EXPECT_TRUE(sb->writes.empty());
    EXPECT_TRUE(host_printk_logged("HPET not enabled in BIOS. You might try hpet=force boot option"));

    hpet_force_user = 1;
    vt8237_force_enable_hpet(&sb->dev);
    EXPECT_EQ(force_hpet_address, 0xfed00000ul);
    EXPECT_EQ(force_hpet_resume_type, VT8237_FORCE_HPET_RESUME);
}

TEST_F(HpetForcing, OldIchWritesTheEnableAndFirstAddress)
{
    fake_fn *lpc = add_fn(&g_bus[0], PCI_DEVFN(31, 0), 0x8086, 0x24d0);
    put32(lpc, 0xd0, 0x00018000); // select 3, disabled
    old_ich_force_enable_hpet(&lpc->dev);
    EXPECT_EQ((get32(lpc, 0xd0) >> 15) & 7, 4u);
    EXPECT_EQ(force_hpet_address, 0xfed00000ul);
    EXPECT_EQ(force_hpet_resume_type, OLD_ICH_FORCE_HPET_RESUME);
}

TEST_F(HpetForcing, AnAtiSb4x0OfRevision81IsLeftAlone)
{
    fake_fn *sb = add_fn(&g_bus[0], PCI_DEVFN(20, 0), 0x1002, 0x4372);
    put8(sb, PCI_REVISION_ID, 0x81);
    hpet_force_user = 1;
    ati_force_enable_hpet(&sb->dev);
    EXPECT_EQ(force_hpet_address, 0ul);
    EXPECT_TRUE(host_printk_logged("SB4X0 revision 0x81"));
    for (auto &w : sb->writes)
        EXPECT_NE(w.first, 0x14) << "the HPET base was written";
}

TEST_F(HpetForcing, NvidiaRecordsTheBaseWithoutItsEnableBit)
{
    fake_fn *sb = add_fn(&g_bus[0], PCI_DEVFN(1, 0), 0x10de, 0x0260);
    hpet_force_user = 1;
    nvidia_force_enable_hpet(&sb->dev);
    EXPECT_EQ(get32(sb, 0x44), 0xfed00001u);
    EXPECT_EQ(force_hpet_address, 0xfed00000ul);
}

TEST_F(HpetForcing, ScrubberErratumClearsSequentialAndRedirectScrub)
{
    fake_fn *nb = add_fn(&g_bus[0], PCI_DEVFN(24, 3), 0x1022, 0x1533);
    put32(nb, 0x58, 0x1234561f);
    put32(nb, 0x5c, 0x00000003);
    amd_disable_seq_and_redirect_scrub(&nb->dev);
    EXPECT_EQ(get32(nb, 0x58), 0x12345600u);
    EXPECT_EQ(get32(nb, 0x5c), 0x00000002u);
}

TEST_F(HpetForcing, E7520BalancingInHardwareTurnsOffAffinityAndIrqDebugging)
{
    struct row {
        u8 revision;
        u16 dev8_word; // bit 13 clear: the firmware left balancing on
        bool turned_off;
    };
    const row rows[] = {{9, 0x0000, true}, {9, 0x2000, false}, {10, 0x0000, false}};
    for (const row &r : rows) {
        reset_all();
        no_irq_affinity = 0;
        noirqdebug = false;
        fake_fn *mch = add_fn(&g_bus[0], PCI_DEVFN(0, 0), 0x8086, 0x3590);
        mch->dev.revision = r.revision;
        put8(mch, 0xf4, 0x01);
        fake_fn *dev8 = add_fn(&g_bus[0], PCI_DEVFN(8, 0), 0x8086, 0x3591);
        put16(dev8, 0x4c, r.dev8_word);
        quirk_intel_irqbalance(&mch->dev);
        EXPECT_EQ(no_irq_affinity, r.turned_off ? 1 : 0) << "revision " << (int)r.revision;
        EXPECT_EQ(noirqdebug, r.turned_off);
        // Device 8 hidden again.
        EXPECT_EQ(mch->cfg[0xf4], 0x01);
    }
    no_irq_affinity = 0;
    noirqdebug = false;
}

// ==== virtual channels

// A VC capability at 0x100: evcc extended VCs, per-VC resource control
// values, optional port arbitration table of VC0.
fake_fn *vc_fn(int evcc, std::vector<u32> res_ctrl, bool parb = false)
{
    fake_fn *f = add_fn(&g_bus[1], PCI_DEVFN(0, 0), 0x8086, 0x1234);
    g_bus[1].self = nullptr;
    put32(f, 0x100, PCI_EXT_CAP_ID_VC | (1u << 16));
    put32(f, 0x104, (u32)evcc | (parb ? (1u << 10) : 0)); // entry size 2 bits
    for (int i = 0; i <= evcc; i++) {
        int res = 0x100 + i * 12;
        if (parb && i == 0)
            put32(f, res + PCI_VC_RES_CAP, PCI_VC_RES_CAP_32_PHASE | (0x08u << 24)); // table at +0x80
        put32(f, res + PCI_VC_RES_CTRL, res_ctrl[(size_t)i]);
    }
    return f;
}

class VcState : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

TEST_F(VcState, OneExtendedVcWithoutTablesNeedsTenBytes)
{
    fake_fn *f = vc_fn(1, {0x800000ff, 0x01000001});
    pci_allocate_vc_save_buffers(&f->dev);
    struct pci_cap_saved_state *s = pci_find_saved_ext_cap(&f->dev, PCI_EXT_CAP_ID_VC);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cap.size, 10u);
}

TEST_F(VcState, SaveThenRestoreBringsBackControlsAndTables)
{
    fake_fn *f = vc_fn(1, {0x800000fe, 0x01000003}, true);
    put16(f, 0x100 + PCI_VC_PORT_CTRL, 0x000e);
    for (int i = 0; i < 8; i++) // 32 phases x 2 bits = 8 bytes
        f->cfg[0x180 + i] = (u8)(0xa0 + i);
    pci_allocate_vc_save_buffers(&f->dev);
    ASSERT_EQ(pci_find_saved_ext_cap(&f->dev, PCI_EXT_CAP_ID_VC)->cap.size, 2u + 8 + 4 + 4);
    ASSERT_EQ(pci_save_vc_state(&f->dev), 0);

    // A reset clears it all.
    put16(f, 0x100 + PCI_VC_PORT_CTRL, 0);
    memset(f->cfg + 0x180, 0, 8);
    put32(f, 0x100 + PCI_VC_RES_CTRL, 0x80000000); // VC0 is always on
    put32(f, 0x10c + PCI_VC_RES_CTRL, 0);
    pci_restore_vc_state(&f->dev);

    EXPECT_EQ(f->cfg[0x100 + PCI_VC_PORT_CTRL], 0x0e);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(f->cfg[0x180 + i], 0xa0 + i);
    EXPECT_EQ(get32(f, 0x100 + PCI_VC_RES_CTRL), 0x800000feu);
    // VC1 was off when saved: it stays off, with its TC map back.
    EXPECT_EQ(get32(f, 0x10c + PCI_VC_RES_CTRL), 0x01000003u);
}

TEST_F(VcState, RestoringAnEnabledVcThatIsStillEnabledDoesNotRenegotiate)
{
    fake_fn *f = vc_fn(1, {0x800000ff, 0x81000001});
    pci_allocate_vc_save_buffers(&f->dev);
    ASSERT_EQ(pci_save_vc_state(&f->dev), 0);
    f->writes.clear();
    pci_restore_vc_state(&f->dev);
    EXPECT_EQ(get32(f, 0x10c + PCI_VC_RES_CTRL), 0x81000001u);
    // Each resource control written once: no enable cycle.
    int vc1_writes = 0;
    for (auto &w : f->writes)
        vc1_writes += w.first == 0x10c + PCI_VC_RES_CTRL;
    EXPECT_EQ(vc1_writes, 1);
}

TEST_F(VcState, AVcEnabledWhenSavedButOffNowIsEnabledAgain)
{
    fake_fn *f = vc_fn(1, {0x800000ff, 0x81000001});
    pci_allocate_vc_save_buffers(&f->dev);
    ASSERT_EQ(pci_save_vc_state(&f->dev), 0);
    put32(f, 0x10c + PCI_VC_RES_CTRL, 0);
    pci_restore_vc_state(&f->dev);
    EXPECT_EQ(get32(f, 0x10c + PCI_VC_RES_CTRL), 0x81000001u);
    EXPECT_FALSE(host_printk_logged("negotiation stuck pending"));
}

TEST_F(VcState, SavingWithoutABufferFails)
{
    fake_fn *f = vc_fn(0, {0x800000ff});
    EXPECT_EQ(pci_save_vc_state(&f->dev), -ENOMEM);
    EXPECT_TRUE(host_printk_logged("VC buffer not found in pci_save_vc_state"));
}

TEST_F(VcState, ABufferOfTheWrongSizeIsRefused)
{
    fake_fn *f = vc_fn(0, {0x800000ff});
    pci_add_ext_cap_save_buffer(&f->dev, PCI_EXT_CAP_ID_VC, 10);
    EXPECT_EQ(pci_save_vc_state(&f->dev), -ENOMEM);
    EXPECT_TRUE(host_printk_logged("VC save buffer size does not match @0x100"));
}

// ==== HyperTransport interrupt messages

// An HT interrupt capability at 0x40 whose table's last entry is `last`.
fake_fn *ht_fn(int last)
{
    fake_fn *f = add_fn(&g_bus[0], PCI_DEVFN(3, 0), 0x10de, 0x0050);
    put16(f, PCI_STATUS, PCI_STATUS_CAP_LIST);
    put8(f, PCI_CAPABILITY_LIST, 0x40);
    put8(f, 0x40, PCI_CAP_ID_HT);
    put8(f, 0x41, 0);
    put8(f, 0x43, PCI_HT_CAP_IRQ);
    put32(f, 0x44, (u32)last << 16); // what index 1 reads
    return f;
}

// The (index, data) pairs written through the capability's window.
std::vector<std::pair<u32, u32>> ht_writes(fake_fn *f)
{
    std::vector<std::pair<u32, u32>> out;
    u32 index = 0;
    for (auto &w : f->writes) {
        if (w.first == 0x42)
            index = w.second;
        else if (w.first == 0x44)
            out.push_back({index, w.second});
    }
    return out;
}

int g_updates;
void count_update(struct pci_dev *, int, struct ht_irq_msg *) { g_updates++; }

class HtIrq : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all();
        g_updates = 0;
    }
    void TearDown() override { reset_all(); }
};

TEST_F(HtIrq, OnlyChangedWordsAreWrittenAndUpdateAlwaysRuns)
{
    fake_fn *f = ht_fn(3);
    int irq = __ht_create_irq(&f->dev, 2, count_update);
    ASSERT_GE(irq, 0);
    f->writes.clear();
    struct ht_irq_msg m = {0xf8000041, 0x12};
    write_ht_irq_msg((unsigned int)irq, &m);
    EXPECT_EQ(ht_writes(f), (std::vector<std::pair<u32, u32>>{{0x14, 0xf8000041}, {0x15, 0x12}}));
    EXPECT_EQ(g_updates, 1);

    f->writes.clear();
    write_ht_irq_msg((unsigned int)irq, &m);
    EXPECT_TRUE(ht_writes(f).empty());
    EXPECT_EQ(g_updates, 2);

    // Unmasking touches the low word only.
    f->writes.clear();
    unmask_ht_irq(&irq_to_desc((unsigned int)irq)->irq_data);
    EXPECT_EQ(ht_writes(f), (std::vector<std::pair<u32, u32>>{{0x14, 0xf8000040}}));
    struct ht_irq_msg back;
    fetch_ht_irq_msg((unsigned int)irq, &back);
    EXPECT_EQ(back.address_lo, 0xf8000040u);
    EXPECT_EQ(back.address_hi, 0x12u);
    mask_ht_irq(&irq_to_desc((unsigned int)irq)->irq_data);
    fetch_ht_irq_msg((unsigned int)irq, &back);
    EXPECT_EQ(back.address_lo, 0xf8000041u);
    ht_destroy_irq((unsigned int)irq);
}

TEST_F(HtIrq, AnIndexBeyondTheTableOrNoCapabilityIsInvalid)
{
    fake_fn *f = ht_fn(3);
    EXPECT_EQ(ht_create_irq(&f->dev, 4), -EINVAL);
    int irq = ht_create_irq(&f->dev, 3);
    EXPECT_GE(irq, 0);
    ht_destroy_irq((unsigned int)irq);
    fake_fn *plain = add_fn(&g_bus[0], PCI_DEVFN(5, 0), 0x1234, 0x11e8);
    EXPECT_EQ(ht_create_irq(&plain->dev, 0), -EINVAL);
}

TEST_F(HtIrq, AnArchitectureRefusalFreesEverythingAndIsBusy)
{
    fake_fn *f = ht_fn(1);
    g_arch_ht_result = -ENXIO;
    size_t descs = g_descs.size();
    EXPECT_EQ(ht_create_irq(&f->dev, 0), -EBUSY);
    EXPECT_EQ(g_descs.size(), descs);
    EXPECT_EQ(g_torn_down.size(), 1u);
}

} // namespace
