// Sizing, sorting and assignment of PCI resources on made-up hierarchies:
// a root bus with two windows, bridges whose configuration registers live
// in memory, and functions whose BARs firmware left unplaced.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/pci.h>

// ---- the made-up hierarchy and the services the sizing code reaches
namespace {

struct ro_bits {
    u32 mask, value; // bits of a dword register that writes do not change
};

struct fake_fn {
    struct pci_dev dev = {};
    u8 cfg[256] = {};
    std::map<int, ro_bits> ro; // by dword offset
    std::string name;
};

struct fake_bus {
    struct pci_bus bus = {};
    std::string name;
};

std::vector<std::unique_ptr<fake_fn>> g_fns;
std::vector<std::unique_ptr<fake_bus>> g_buses;
struct resource g_root_io, g_root_mem;

fake_fn *find_fn(struct pci_bus *bus, unsigned int devfn)
{
    for (auto &f : g_fns)
        if (f->dev.bus == bus && f->dev.devfn == devfn)
            return f.get();
    return nullptr;
}

u32 get32(fake_fn *f, int where)
{
    u32 v;
    memcpy(&v, f->cfg + where, 4);
    return v;
}

void put32(fake_fn *f, int where, u32 v)
{
    auto it = f->ro.find(where & ~3);
    if (it != f->ro.end())
        v = (v & ~it->second.mask) | (it->second.value & it->second.mask);
    memcpy(f->cfg + where, &v, 4);
}

int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 dw = get32(f, where & ~3);
    dw >>= 8 * (where & 3);
    *val = size == 4 ? dw : (dw & ((1u << (8 * size)) - 1));
    return 0;
}

int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_fn *f = find_fn(bus, devfn);
    if (!f)
        return PCIBIOS_DEVICE_NOT_FOUND;
    u32 dw = get32(f, where & ~3);
    int shift = 8 * (where & 3);
    u32 mask = size == 4 ? ~0u : (((1u << (8 * size)) - 1) << shift);
    dw = (dw & ~mask) | ((val << shift) & mask);
    put32(f, where & ~3, dw);
    return 0;
}

} // namespace

#include "support/pci_bus_accessors.h"

extern "C" {

DECLARE_RWSEM(pci_bus_sem);
LIST_HEAD(pci_root_buses);
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64ul << 20;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mem_size = 2ul << 20;


void pcibios_resource_to_bus(struct pci_bus *, struct pci_bus_region *region, struct resource *res)
{
    region->start = res->start;
    region->end = res->end;
}
void pcibios_bus_to_resource(struct pci_bus *, struct resource *res, struct pci_bus_region *region)
{
    res->start = region->start;
    res->end = region->end;
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
    return n < PCI_BRIDGE_RESOURCE_NUM ? bus->resource[n] : nullptr;
}

// The bus allocator's rules: same type, the requested type bits equal, and
// never a non-prefetchable BAR in a prefetchable window.
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask,
                           resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
                                                     resource_size_t),
                           void *alignf_data)
{
    type_mask |= IORESOURCE_TYPE_BITS;
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
        struct resource *r = bus->resource[i];
        if (!r || !r->flags)
            continue;
        if ((res->flags ^ r->flags) & type_mask)
            continue;
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        resource_size_t lo = r->start > min ? r->start : min;
        if (allocate_resource(r, res, size, lo, r->end, align, alignf, alignf_data) == 0)
            return 0;
    }
    return -ENOMEM;
}

resource_size_t pcibios_align_resource(void *, const struct resource *res, resource_size_t, resource_size_t)
{
    return res->start;
}

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
        struct resource *r = dev->bus->resource[i];
        if (!r || resource_type(r) != resource_type(res))
            continue;
        if (res->start < r->start || res->end > r->end)
            continue;
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            return nullptr;
        return r;
    }
    return nullptr;
}

int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
    if (resno < PCI_ROM_RESOURCE) {
        *type = pci_bar_unknown;
        return PCI_BASE_ADDRESS_0 + 4 * resno;
    }
    if (resno == PCI_ROM_RESOURCE) {
        *type = pci_bar_mem32;
        return dev->rom_base_reg;
    }
    return 0;
}

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &top->devices, bus_list) {
        if (cb(dev, userdata))
            return;
        if (dev->subordinate)
            pci_walk_bus(dev->subordinate, cb, userdata);
    }
}

// What the SR-IOV code answers for the virtual-function BARs made below:
// the size of one function's BAR, read from the capability.
resource_size_t pci_sriov_resource_alignment(struct pci_dev *, int) { return 0x4000; }

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *, int) { return 0; }
int pci_domain_nr(struct pci_bus *) { return 0; }
int pci_reenable_device(struct pci_dev *) { return 0; }
void pci_set_master(struct pci_dev *) {}
unsigned int pci_scan_child_bus(struct pci_bus *)
{
    ADD_FAILURE() << "scan";
    return 0;
}
void pcibios_resource_survey_bus(struct pci_bus *) { ADD_FAILURE() << "survey"; }
void pci_bus_add_devices(const struct pci_bus *) { ADD_FAILURE() << "add devices"; }

// The host library's panic path reaches the security framework, whose
// module table and Kesh hooks the main host program provides; nothing
// here gets that far.
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

} // extern "C"

asm(".pushsection .data.rel.ro.pci_setup_security_initcalls,\"aw\"\n"
    ".balign 8\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");

namespace {

class PciSetup : public ::testing::Test {
protected:
    struct pci_bus *root = nullptr;

    void SetUp() override
    {
        g_fns.clear();
        g_buses.clear();
        host_printk_log().clear();
        pci_realloc_enable = undefined;
        pci_mem_start = 0x80000000ul;
        set_root(0x1000, 0xffff, 0x80000000ull, 0xffffffffull);
        root = new_bus(nullptr, nullptr, 0);
        root->resource[0] = &g_root_io;
        root->resource[1] = &g_root_mem;
    }

    void TearDown() override
    {
        release_child_resources(&g_root_io);
        release_child_resources(&g_root_mem);
        g_fns.clear();
        g_buses.clear();
    }

    static void set_root(resource_size_t io_start, resource_size_t io_end, resource_size_t mem_start,
                         resource_size_t mem_end)
    {
        g_root_io = {};
        g_root_io.name = "root io";
        g_root_io.start = io_start;
        g_root_io.end = io_end;
        g_root_io.flags = IORESOURCE_IO;
        g_root_mem = {};
        g_root_mem.name = "root mem";
        g_root_mem.start = mem_start;
        g_root_mem.end = mem_end;
        g_root_mem.flags = IORESOURCE_MEM;
    }

    struct pci_bus *new_bus(struct pci_bus *parent, struct pci_dev *self, int nr)
    {
        auto b = std::make_unique<fake_bus>();
        struct pci_bus *bus = &b->bus;
        INIT_LIST_HEAD(&bus->node);
        INIT_LIST_HEAD(&bus->children);
        INIT_LIST_HEAD(&bus->devices);
        INIT_LIST_HEAD(&bus->slots);
        INIT_LIST_HEAD(&bus->resources);
        bus->parent = parent;
        bus->self = self;
        bus->number = (unsigned char)nr;
        bus->busn_res.start = bus->busn_res.end = (resource_size_t)nr;
        bus->busn_res.flags = IORESOURCE_BUS;
        b->name = "pci_bus 0000:0" + std::to_string(nr);
        bus->dev.kobj.name = b->name.c_str();
        if (parent)
            list_add_tail(&bus->node, &parent->children);
        g_buses.push_back(std::move(b));
        return bus;
    }

    struct pci_dev *new_fn(struct pci_bus *bus, unsigned int slot, u32 class_)
    {
        auto f = std::make_unique<fake_fn>();
        struct pci_dev *dev = &f->dev;
        dev->bus = bus;
        dev->devfn = PCI_DEVFN(slot, 0);
        dev->class_ = class_;
        dev->rom_base_reg = PCI_ROM_ADDRESS;
        char name[16];
        snprintf(name, sizeof(name), "0000:%02x:%02x.0", bus->number, slot);
        f->name = name;
        dev->dev.kobj.name = f->name.c_str();
        for (int i = 0; i < PCI_NUM_RESOURCES; i++)
            dev->resource[i].name = f->name.c_str();
        list_add_tail(&dev->bus_list, &bus->devices);
        g_fns.push_back(std::move(f));
        return dev;
    }

    static fake_fn *fn_of(struct pci_dev *dev)
    {
        for (auto &f : g_fns)
            if (&f->dev == dev)
                return f.get();
        return nullptr;
    }

    enum pref_kind { no_pref, pref32, pref64 };

    // A PCI-to-PCI bridge in `slot` of `bus` with the next bus behind it.
    struct pci_dev *new_bridge(struct pci_bus *bus, unsigned int slot, pref_kind pref, bool hotplug = false)
    {
        struct pci_dev *br = new_fn(bus, slot, PCI_CLASS_BRIDGE_PCI << 8);
        br->hdr_type = PCI_HEADER_TYPE_BRIDGE;
        br->is_hotplug_bridge = hotplug;
        fake_fn *f = fn_of(br);
        if (pref == no_pref)
            f->ro[PCI_PREF_MEMORY_BASE] = {~0u, 0};
        else if (pref == pref64)
            f->ro[PCI_PREF_MEMORY_BASE] = {0x000f000f, 0x00010001};
        else
            f->ro[PCI_PREF_MEMORY_BASE] = {0x000f000f, 0};
        put32(f, PCI_PREF_MEMORY_BASE, 0);
        struct pci_bus *child = new_bus(bus, br, (int)g_buses.size());
        br->subordinate = child;
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
            child->resource[i] = &br->resource[PCI_BRIDGE_RESOURCES + i];
        return br;
    }

    // An unplaced BAR as the scan leaves it: size-aligned, start 0.
    static void add_bar(struct pci_dev *dev, int i, resource_size_t size, unsigned long flags)
    {
        struct resource *r = &dev->resource[i];
        r->start = 0;
        r->end = size - 1;
        r->flags = flags | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET;
    }

    static resource_size_t size_of(const struct resource *r) { return r->end - r->start + 1; }

    static int count_logged(const std::string &s)
    {
        std::string text = host_printk_text();
        int n = 0;
        for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1))
            n++;
        return n;
    }
};

constexpr unsigned long MEM = IORESOURCE_MEM;
constexpr unsigned long PREF = IORESOURCE_MEM | IORESOURCE_PREFETCH;
constexpr unsigned long IO = IORESOURCE_IO;

// Two 256 MiB prefetchable BARs and a 1 MiB one: the prefetchable window
// is 513 MiB rounded up to its 128 MiB alignment, and the large BARs go
// first, in the order they were met.
TEST_F(PciSetup, PrefetchableWindowForLargeBars)
{
    struct pci_dev *br = new_bridge(root, 1, pref32);
    struct pci_dev *dev = new_fn(br->subordinate, 0, 0x020000);
    add_bar(dev, 0, 256ull << 20, PREF);
    add_bar(dev, 1, 1ull << 20, PREF);
    add_bar(dev, 2, 256ull << 20, PREF);

    pci_bus_size_bridges(root);
    struct resource *win = &br->resource[PCI_BRIDGE_RESOURCES + 2];
    EXPECT_EQ(size_of(win), 640ull << 20);
    EXPECT_EQ(win->start, 128ull << 20); // the alignment, before placement
    EXPECT_TRUE(win->flags & IORESOURCE_STARTALIGN);
    // Nothing needs the other windows.
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES].flags, 0u);
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 1].flags, 0u);

    pci_assign_unassigned_root_bus_resources(root);
    ASSERT_NE(win->parent, nullptr);
    EXPECT_EQ(win->start % (128ull << 20), 0u);
    EXPECT_EQ(dev->resource[0].start, win->start);
    EXPECT_EQ(dev->resource[2].start, win->start + (256ull << 20));
    EXPECT_EQ(dev->resource[1].start, win->start + (512ull << 20));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dev->resource[i].parent, win) << i;
        EXPECT_FALSE(dev->resource[i].flags & IORESOURCE_UNSET) << i;
        // Written to the function.
        EXPECT_EQ(get32(fn_of(dev), PCI_BASE_ADDRESS_0 + 4 * i), (u32)dev->resource[i].start) << i;
    }
    // The bridge decodes exactly the window.
    u32 reg = get32(fn_of(br), PCI_PREF_MEMORY_BASE);
    EXPECT_EQ((u64)(reg & 0xfff0) << 16, win->start);
    EXPECT_EQ((u64)(reg & 0xfff00000) | 0xfffff, win->end);
    EXPECT_FALSE(host_printk_logged("Some PCI device resources are unassigned"));
}

// I/O windows: sizes below 1 KiB count four times over for the ISA
// aliases, larger ones as they are; the window is aligned to its
// granularity.
TEST_F(PciSetup, IoWindowSizes)
{
    struct row {
        std::vector<resource_size_t> bars;
        bool window_1k;
        resource_size_t window;
    } rows[] = {
        {{0x100, 0x100, 0x100}, false, 0x1000}, // 0x300 -> 0xc00
        {{0x100, 0x100, 0x100, 0x100, 0x100}, false, 0x2000}, // 0x500 -> 0x1400
        {{0x400}, false, 0x1000},
        {{0x400, 0x100}, false, 0x1000}, // 0x400 + 0x100
        {{0x100}, true, 0x400},
        {{0x400, 0x100}, true, 0x800}, // the large BAR sets the alignment
        {{0x10, 0x8}, false, 0x1000},
    };
    for (const row &r : rows) {
        SetUp();
        struct pci_dev *br = new_bridge(root, 1, pref32);
        br->io_window_1k = r.window_1k;
        struct pci_dev *dev = new_fn(br->subordinate, 0, 0x020000);
        for (size_t i = 0; i < r.bars.size(); i++)
            add_bar(dev, (int)i, r.bars[i], IO);
        pci_bus_size_bridges(root);
        struct resource *win = &br->resource[PCI_BRIDGE_RESOURCES];
        EXPECT_TRUE(win->flags & IORESOURCE_IO);
        EXPECT_EQ(size_of(win), r.window) << r.bars.size() << " BARs, 1k " << r.window_1k;
        TearDown();
    }
}

// An empty hot-plug bridge gets the reservations when they are mandatory,
// and loses them without complaint when they are optional and do not fit.
TEST_F(PciSetup, HotplugReservation)
{
    struct pci_dev *br = new_bridge(root, 1, pref32, true);
    pci_bus_size_bridges(root);
    EXPECT_EQ(size_of(&br->resource[PCI_BRIDGE_RESOURCES]), 0x1000u);
    EXPECT_EQ(size_of(&br->resource[PCI_BRIDGE_RESOURCES + 1]), 2ull << 20);

    // With room, the optional sizes are granted and programmed.
    TearDown();
    SetUp();
    br = new_bridge(root, 1, pref32, true);
    pci_assign_unassigned_root_bus_resources(root);
    struct resource *io = &br->resource[PCI_BRIDGE_RESOURCES];
    struct resource *mem = &br->resource[PCI_BRIDGE_RESOURCES + 1];
    ASSERT_NE(io->parent, nullptr);
    ASSERT_NE(mem->parent, nullptr);
    EXPECT_EQ(size_of(io), 0x1000u);
    EXPECT_EQ(size_of(mem), 2ull << 20);
    u32 reg = get32(fn_of(br), PCI_MEMORY_BASE);
    EXPECT_EQ((u64)(reg & 0xfff0) << 16, mem->start);

    // A root with 1 MiB of memory space: the memory reservations go.
    TearDown();
    SetUp();
    set_root(0x1000, 0xffff, 0x80000000ull, 0x800fffffull);
    br = new_bridge(root, 1, pref32, true);
    pci_assign_unassigned_root_bus_resources(root);
    mem = &br->resource[PCI_BRIDGE_RESOURCES + 1];
    EXPECT_EQ(mem->parent, nullptr);
    EXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 2].parent, nullptr);
    EXPECT_NE(br->resource[PCI_BRIDGE_RESOURCES].parent, nullptr);
    EXPECT_FALSE(host_printk_logged("Some PCI device resources are unassigned"));
}

// Without a prefetchable window, prefetchable BARs share the memory window,
// and so does the hot-plug reservation, doubled.
TEST_F(PciSetup, NoPrefetchableWindow)
{
    struct pci_dev *br = new_bridge(root, 1, no_pref, true);
    struct pci_dev *dev = new_fn(br->subordinate, 0, 0x020000);
    add_bar(dev, 0, 1ull << 20, PREF);
    pci_bus_size_bridges(root);
    EXPECT_FALSE(br->resource[PCI_BRIDGE_RESOURCES + 2].flags & IORESOURCE_PREFETCH);
    EXPECT_EQ(size_of(&br->resource[PCI_BRIDGE_RESOURCES + 1]), 4ull << 20);

    TearDown();
    SetUp();
    br = new_bridge(root, 1, no_pref);
    dev = new_fn(br->subordinate, 0, 0x020000);
    add_bar(dev, 0, 1ull << 20, PREF);
    add_bar(dev, 1, 1ull << 20, MEM);
    pci_assign_unassigned_root_bus_resources(root);
    struct resource *mem = &br->resource[PCI_BRIDGE_RESOURCES + 1];
    EXPECT_EQ(size_of(mem), 2ull << 20);
    EXPECT_EQ(dev->resource[0].parent, mem);
    EXPECT_EQ(dev->resource[1].parent, mem);
}

// A 64-bit prefetchable window takes 64-bit prefetchable BARs; 32-bit
// prefetchable ones then go to the memory window, as 64-bit
// non-prefetchable ones do.
TEST_F(PciSetup, SixtyFourBitPrefetchableWindow)
{
    struct pci_dev *br = new_bridge(root, 1, pref64);
    struct pci_dev *dev = new_fn(br->subordinate, 0, 0x020000);
    add_bar(dev, 0, 4ull << 20, PREF | IORESOURCE_MEM_64);
    add_bar(dev, 2, 1ull << 20, PREF);
    add_bar(dev, 3, 1ull << 20, MEM | IORESOURCE_MEM_64);
    pci_bus_size_bridges(root);
    struct resource *pref = &br->resource[PCI_BRIDGE_RESOURCES + 2];
    EXPECT_TRUE(pref->flags & IORESOURCE_MEM_64);
    EXPECT_EQ(size_of(pref), 4ull << 20);
    EXPECT_EQ(size_of(&br->resource[PCI_BRIDGE_RESOURCES + 1]), 2ull << 20);
}

// A CardBus bridge gets two I/O windows and two memory windows of fixed
// sizes, the first memory window prefetchable when the bridge takes that;
// otherwise the second gets both shares.  With a realloc list every
// window is optional.
TEST_F(PciSetup, CardbusWindows)
{
    struct row {
        bool takes_prefetch;
        bool realloc;
    } rows[] = {{true, false}, {false, false}, {true, true}};
    for (const row &r : rows) {
        SetUp();
        struct pci_dev *cb = new_fn(root, 2, PCI_CLASS_BRIDGE_CARDBUS << 8);
        cb->hdr_type = PCI_HEADER_TYPE_CARDBUS;
        if (!r.takes_prefetch)
            fn_of(cb)->ro[PCI_CB_BRIDGE_CONTROL & ~3] = {PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 << 16, 0};
        // Firmware left memory window 1 prefetchable: that goes.
        cfg_write(cb->bus, cb->devfn, PCI_CB_BRIDGE_CONTROL, 2, PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
        struct pci_bus *child = new_bus(root, cb, 1);
        cb->subordinate = child;
        for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
            child->resource[i] = &cb->resource[PCI_BRIDGE_RESOURCES + i];

        LIST_HEAD(realloc_head);
        __pci_bus_size_bridges(root, r.realloc ? &realloc_head : nullptr);
        struct resource *w = &cb->resource[PCI_BRIDGE_RESOURCES];
        u32 ctl;
        cfg_read(cb->bus, cb->devfn, PCI_CB_BRIDGE_CONTROL, 2, &ctl);
        EXPECT_FALSE(ctl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
        if (r.realloc) {
            // Sizes 0 now, the windows' sizes wanted on the list.
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(size_of(&w[i]), 0u) << i;
            size_t n = 0;
            struct list_head *pos, *tmp;
            list_for_each_safe(pos, tmp, &realloc_head) {
                n++;
                list_del(pos);
                kfree(pos);
            }
            EXPECT_EQ(n, 4u);
            TearDown();
            continue;
        }
        EXPECT_EQ(w[0].flags & IO, IO);
        EXPECT_EQ(size_of(&w[0]), 256u);
        EXPECT_EQ(size_of(&w[1]), 256u);
        if (r.takes_prefetch) {
            EXPECT_EQ(w[2].flags & PREF, PREF);
            EXPECT_EQ(size_of(&w[2]), 64ull << 20);
            EXPECT_EQ(size_of(&w[3]), 64ull << 20);
        } else {
            EXPECT_FALSE(w[2].flags & IORESOURCE_MEM);
            EXPECT_EQ(size_of(&w[3]), 128ull << 20);
        }
        EXPECT_EQ(w[3].flags & PREF, MEM);

        // Placed and written to the bridge's base and limit pairs.
        pci_bus_assign_resources(root);
        EXPECT_NE(w[3].parent, nullptr);
        EXPECT_EQ(get32(fn_of(cb), PCI_CB_MEMORY_BASE_1), (u32)w[3].start);
        EXPECT_EQ(get32(fn_of(cb), PCI_CB_MEMORY_LIMIT_1), (u32)w[3].end);
        EXPECT_EQ(get32(fn_of(cb), PCI_CB_IO_BASE_0), (u32)w[0].start);
        TearDown();
    }
}

// Resources of one bus are placed largest alignment first; equal
// alignments in bus order, then by BAR index.
TEST_F(PciSetup, SortedByAlignment)
{
    struct pci_dev *a = new_fn(root, 3, 0x020000);
    struct pci_dev *b = new_fn(root, 4, 0x020000);
    add_bar(a, 0, 0x1000, MEM);
    add_bar(a, 1, 1ull << 20, MEM);
    add_bar(b, 0, 1ull << 20, MEM);
    add_bar(b, 1, 0x10000, MEM);
    add_bar(b, 2, 0x20, IO);
    pci_bus_assign_resources(root);
    std::string log = host_printk_text();
    std::vector<size_t> at = {
        log.find("0000:00:03.0: BAR 1: assigned"), log.find("0000:00:04.0: BAR 0: assigned"),
        log.find("0000:00:04.0: BAR 1: assigned"), log.find("0000:00:03.0: BAR 0: assigned"),
        log.find("0000:00:04.0: BAR 2: assigned"),
    };
    for (size_t i = 0; i < at.size(); i++)
        ASSERT_NE(at[i], std::string::npos) << i << "\n" << log;
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_LT(at[i - 1], at[i]) << i;
    // Lowest fit in sorted order packs the large ones first.
    EXPECT_EQ(a->resource[1].start, 0x80000000u);
    EXPECT_EQ(b->resource[0].start, 0x80100000u);
    EXPECT_EQ(b->resource[1].start, 0x80200000u);
    EXPECT_EQ(a->resource[0].start, 0x80210000u);
}

// What the sort leaves alone: host bridges, functions of class 0, fixed
// BARs, and an interrupt controller that decodes.
TEST_F(PciSetup, SortSkips)
{
    struct row {
        u32 class_;
        u16 command;
        unsigned long extra;
        bool placed;
    } rows[] = {
        {0x060000, 0, 0, false},
        {0x000000, 0, 0, false},
        {0x080000, PCI_COMMAND_MEMORY, 0, false},
        {0x080000, 0, 0, true},
        {0x020000, 0, IORESOURCE_PCI_FIXED, false},
        {0x020000, 0, 0, true},
    };
    for (const row &r : rows) {
        SetUp();
        struct pci_dev *dev = new_fn(root, 3, r.class_);
        // Firmware's address, not claimed.
        dev->resource[0] = {};
        dev->resource[0].start = 0x90000000;
        dev->resource[0].end = 0x90000fff;
        dev->resource[0].flags = MEM | IORESOURCE_SIZEALIGN | r.extra;
        u32 cmd = r.command;
        cfg_write(dev->bus, dev->devfn, PCI_COMMAND, 2, cmd);
        pci_bus_assign_resources(root);
        EXPECT_EQ(dev->resource[0].parent != nullptr, r.placed) << std::hex << r.class_;
        if (!r.placed)
            EXPECT_EQ(dev->resource[0].start, 0x90000000u) << std::hex << r.class_;
        TearDown();
    }
}

// A BAR that cannot be placed is cleared; it goes on the fail list (and so
// causes a retry) unless it is a ROM nobody asked to decode.
TEST_F(PciSetup, FailList)
{
    struct row {
        int resno;
        unsigned long flags;
        size_t entries;
    } rows[] = {
        {0, MEM, 1},
        {PCI_ROM_RESOURCE, MEM | IORESOURCE_READONLY, 0},
        {PCI_ROM_RESOURCE, MEM | IORESOURCE_READONLY | IORESOURCE_ROM_ENABLE, 1},
    };
    for (const row &r : rows) {
        SetUp();
        struct pci_dev *dev = new_fn(root, 3, 0x020000);
        add_bar(dev, r.resno, 1ull << 32, r.flags); // larger than the root window
        LIST_HEAD(fail);
        __pci_bus_assign_resources(root, nullptr, &fail);
        size_t n = 0;
        struct list_head *pos, *tmp;
        list_for_each_safe(pos, tmp, &fail) {
            n++;
            list_del(pos);
            kfree(pos); // the entry's list link is its first member
        }
        EXPECT_EQ(n, r.entries) << r.resno;
        EXPECT_EQ(dev->resource[r.resno].flags, 0u);
        EXPECT_EQ(dev->resource[r.resno].end, 0u);
        TearDown();
    }
}

// The number of tries and the closing hint follow "pci=realloc".
TEST_F(PciSetup, ReallocTries)
{
    struct row {
        enum enable_type enable;
        bool vf_bar; // a virtual-function BAR firmware left at 0
        // Each try reports the failing BAR once; a try that holds optional
        // sizes (the VF BAR's) first tries with them, and reports it again.
        int reports;
        const char *hint;
    } rows[] = {
        {undefined, false, 1, "Some PCI device resources are unassigned, try booting with pci=realloc"},
        {user_disabled, false, 1, nullptr},
        {user_disabled, true, 1 + 1, nullptr},
        {user_enabled, false, 3, nullptr}, // two bridge levels: three tries
        {undefined, true, 3 + 1, "Automatically enabled pci realloc, if you have problem, try booting with "
                                 "pci=realloc=off"},
    };
    for (const row &r : rows) {
        SetUp();
        pci_realloc_enable = r.enable;
        // Two bridge levels; the deepest function wants more than there is.
        struct pci_dev *br1 = new_bridge(root, 1, pref32);
        struct pci_dev *br2 = new_bridge(br1->subordinate, 0, pref32);
        struct pci_dev *dev = new_fn(br2->subordinate, 0, 0x020000);
        add_bar(dev, 0, 1ull << 32, MEM | IORESOURCE_MEM_64);
        if (r.vf_bar)
            add_bar(dev, PCI_IOV_RESOURCES, 0x4000, MEM);
        pci_assign_unassigned_root_bus_resources(root);
        EXPECT_EQ(count_logged(std::string(dev->dev.kobj.name) + ": BAR 0: can't assign mem"), r.reports)
            << r.enable << "\n" << host_printk_text();
        for (const char *h : {"Some PCI device resources are unassigned", "Automatically enabled pci realloc"})
            EXPECT_EQ(host_printk_logged(h), r.hint && !strncmp(h, r.hint, strlen(h))) << r.enable << h;
        TearDown();
    }
}

TEST_F(PciSetup, ReallocOption)
{
    struct row {
        const char *value;
        enum enable_type before, after;
    } rows[] = {
        {"on", undefined, user_enabled},
        {"off", user_enabled, user_disabled},
        {"onx", undefined, user_enabled},
        {"maybe", auto_enabled, auto_enabled},
        {"", user_disabled, user_disabled},
    };
    for (const row &r : rows) {
        pci_realloc_enable = r.before;
        pci_realloc_get_opt(r.value);
        EXPECT_EQ(pci_realloc_enable, r.after) << r.value;
    }
}

// Claiming: unset, no window, conflict, success.
TEST_F(PciSetup, Claim)
{
    struct pci_dev *a = new_fn(root, 3, 0x020000);
    struct pci_dev *b = new_fn(root, 4, 0x020000);
    auto set = [](struct pci_dev *d, int i, resource_size_t start, resource_size_t size, unsigned long flags) {
        d->resource[i].start = start;
        d->resource[i].end = start + size - 1;
        d->resource[i].flags = flags;
    };
    set(a, 0, 0x90000000, 0x1000, MEM);
    set(a, 1, 0x90000000, 0x1000, MEM | IORESOURCE_UNSET);
    set(a, 2, 0x10000000, 0x1000, MEM); // below the root window
    set(b, 0, 0x90000800, 0x1000, MEM);
    EXPECT_EQ(pci_claim_resource(a, 0), 0);
    EXPECT_EQ(a->resource[0].parent, &g_root_mem);
    EXPECT_EQ(pci_claim_resource(a, 1), -EINVAL);
    EXPECT_TRUE(host_printk_logged("can't claim BAR 1 [mem size 0x00001000]: no address assigned"));
    EXPECT_EQ(pci_claim_resource(a, 2), -EINVAL);
    EXPECT_TRUE(host_printk_logged("no compatible bridge window"));
    EXPECT_EQ(pci_claim_resource(b, 0), -EBUSY);
    EXPECT_TRUE(host_printk_logged("address conflict with 0000:00:03.0 [mem 0x90000000-0x90000fff]"));
    EXPECT_EQ(b->resource[0].parent, nullptr);
}

// Decoding is turned on only for BARs that are assigned and claimed.
TEST_F(PciSetup, EnableResources)
{
    struct pci_dev *dev = new_fn(root, 3, 0x020000);
    add_bar(dev, 0, 0x1000, MEM);
    add_bar(dev, 1, 0x100, IO);
    EXPECT_EQ(pci_enable_resources(dev, 1 << 0), -EINVAL);
    EXPECT_TRUE(host_printk_logged("can't enable device: BAR 0 [mem size 0x00001000] not assigned"));
    pci_bus_assign_resources(root);
    dev->resource[1].flags &= ~IORESOURCE_UNSET;
    release_resource(&dev->resource[1]);
    EXPECT_EQ(pci_enable_resources(dev, (1 << 0) | (1 << 1)), -EINVAL);
    EXPECT_TRUE(host_printk_logged("not claimed"));
    EXPECT_EQ(pci_enable_resources(dev, 1 << 0), 0);
    u32 cmd;
    cfg_read(dev->bus, dev->devfn, PCI_COMMAND, 2, &cmd);
    EXPECT_EQ(cmd, (u32)PCI_COMMAND_MEMORY);
    EXPECT_TRUE(host_printk_logged("enabling device (0000 -> 0002)"));
}

} // namespace
