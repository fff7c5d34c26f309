// I/O cookies on QEMU's functions: memory cookies on an edu (offset 0
// reads 0x010000ed, offset 4 reads back the complement of what was
// written), port cookies on a pci-serial (a 16550 whose scratch register,
// offset 7, reads back what was written), the managed BAR table and
// managed resources of a bound edu, the report of invalid cookies, and the
// pinning of ranges ioremap_page_range maps.
//
// Suite "iomap", in a boot of its own with both devices: the first case
// spends the boot's ten reports of invalid cookies, and no other case
// makes any.
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/io.h>
#include <tovix/iomap.h>
#include <tovix/ioport.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/tlbflush.h>

#include "../capture.h"
#include "../pci/edu_test.h"

namespace {

constexpr u16 SERIAL_DEVICE = 0x0002;
constexpr unsigned int UART_SCRATCH = 7;

u8 __iomem *at(void __iomem *cookie, unsigned int offset) { return static_cast<u8 __iomem *>(cookie) + offset; }

struct pci_dev *find_function(ktest *t, u16 vendor, u16 device, const char *option)
{
    struct pci_dev *dev = pci_get_device(vendor, device, nullptr);
    if (!dev)
        ktest_fail(t, __FILE__, __LINE__, "no %04x:%04x function found (boot with -device %s)", vendor, device,
                   option);
    return dev;
}

// Whether some mapping at addr still reaches phys (a released mapping
// whose addresses were handed out again reaches something else).
bool maps(void __iomem *addr, resource_size_t phys)
{
    struct vm_struct *area = find_vm_area((const void *)addr);
    return area && area->phys_addr == phys;
}

// Where the managed mappings' warnings come from.
constexpr const char *DEVRES_WARNING = "lib/devres.cpp:";

bool claimed(resource_size_t start, resource_size_t len) { return check_mem_region(start, len) != 0; }

// The busy node that starts at `start`, searched down the memory tree.
const struct resource *busy_at(const struct resource *root, resource_size_t start)
{
    for (const struct resource *r = root->child; r; r = r->sibling)
        if (r->start <= start && start <= r->end) {
            if ((r->flags & IORESOURCE_BUSY) && r->start == start)
                return r;
            return busy_at(r, start);
        }
    return nullptr;
}

unsigned long vmalloc_used()
{
    struct vmalloc_info info;
    get_vmalloc_info(&info);
    return info.used;
}

// ---- invalid cookies

struct bad_op {
    const char *text;
    // A read's result; writes give 0.
    unsigned int (*run)(void __iomem *cookie);
    unsigned int all_ones;
};

constexpr bad_op reported_ops[] = {
    {"return inb(port)", [](void __iomem *c) { return ioread8(c); }, 0xff},
    {"return inw(port)", [](void __iomem *c) { return ioread16(c); }, 0xffff},
    {"return inl(port)", [](void __iomem *c) { return ioread32(c); }, 0xffffffff},
    {"return pio_read16be(port)", [](void __iomem *c) { return ioread16be(c); }, 0xffff},
    {"return pio_read32be(port)", [](void __iomem *c) { return ioread32be(c); }, 0xffffffff},
    {"outb(val,port)", [](void __iomem *c) { iowrite8(0x5a, c); return 0u; }, 0},
    {"outw(val,port)", [](void __iomem *c) { iowrite16(0x5a5a, c); return 0u; }, 0},
    {"outl(val,port)", [](void __iomem *c) { iowrite32(0x5a5a5a5a, c); return 0u; }, 0},
    {"pio_write16be(val,port)", [](void __iomem *c) { iowrite16be(0x5a5a, c); return 0u; }, 0},
    {"pio_write32be(val,port)", [](void __iomem *c) { iowrite32be(0x5a5a5a5a, c); return 0u; }, 0},
};
static_assert(sizeof(reported_ops) / sizeof(reported_ops[0]) == 10);

// Each invalid access names its cookie and the port operation it stood
// for, ten times; after that they go on silently, reads still all ones.
void invalid_cookies_report_ten_times(ktest *t)
{
    void __iomem *const cookies[] = {nullptr, ioport_map(0, 1), (void __iomem *)1, (void __iomem *)0xffff};
    KT_EXPECT(t, cookies[1] == (void __iomem *)0x10000);
    unsigned int i = 0;
    for (const bad_op &op : reported_ops) {
        void __iomem *cookie = cookies[i++ % 4];
        ktest_util::capture log;
        unsigned int got = op.run(cookie);
        const char *text = log.finish();
        char want[96];
        snprintf(want, sizeof(want), "Bad IO access at port %#lx (%s)", (unsigned long)cookie, op.text);
        if (!strstr(text, want))
            ktest_fail(t, __FILE__, __LINE__, "%s on %p: no \"%s\" in \"%s\"", op.text, cookie, want, text);
        if (got != op.all_ones)
            ktest_fail(t, __FILE__, __LINE__, "%s on %p gave %#x", op.text, cookie, got);
    }

    ktest_util::capture log;
    KT_EXPECT_EQ(t, ioread32(nullptr), 0xffffffffu);
    KT_EXPECT_EQ(t, ioread8(cookies[1]), 0xffu);
    u32 buf[2] = {0x11111111, 0x22222222};
    ioread8_rep(nullptr, buf, 2);
    ioread16_rep(nullptr, buf, 2);
    ioread32_rep(nullptr, buf, 2);
    iowrite8_rep(nullptr, buf, 2);
    iowrite16_rep(nullptr, buf, 2);
    iowrite32_rep(nullptr, buf, 2);
    pci_iounmap(nullptr, nullptr);
    const char *text = log.finish();
    KT_EXPECT(t, !strstr(text, "Bad IO access"));
    KT_EXPECT_EQ(t, buf[0], 0x11111111u);
    KT_EXPECT_EQ(t, buf[1], 0x22222222u);
}

// ---- memory cookies on RAM: the byte order and widths the accessors use

void memory_cookie_widths_and_order(ktest *t)
{
    u8 ram[8] = {};
    void __iomem *c = (void __iomem *)ram;
    iowrite16be(0x1234, c);
    KT_EXPECT(t, ram[0] == 0x12 && ram[1] == 0x34 && ram[2] == 0);
    KT_EXPECT_EQ(t, ioread16be(c), 0x1234u);
    KT_EXPECT_EQ(t, ioread16(c), 0x3412u);
    iowrite32be(0x11223344, c);
    KT_EXPECT(t, ram[0] == 0x11 && ram[1] == 0x22 && ram[2] == 0x33 && ram[3] == 0x44 && ram[4] == 0);
    KT_EXPECT_EQ(t, ioread32(c), 0x44332211u);
    KT_EXPECT_EQ(t, ioread32be(c), 0x11223344u);
    iowrite8(0xa5, at(c, 5));
    KT_EXPECT_EQ(t, ioread8(at(c, 5)), 0xa5u);
    KT_EXPECT(t, ram[4] == 0 && ram[6] == 0);

    // The repeated forms stay on one register; the buffer side moves.
    memset(ram, 0, sizeof(ram));
    const u16 words[3] = {0x0102, 0x0304, 0x0506};
    iowrite16_rep(c, words, 3);
    KT_EXPECT_EQ(t, ioread16(c), 0x0506u);
    KT_EXPECT(t, ram[2] == 0 && ram[3] == 0);
    u16 in[4] = {};
    ioread16_rep(c, in, 3);
    KT_EXPECT(t, in[0] == 0x0506 && in[1] == 0x0506 && in[2] == 0x0506 && in[3] == 0);
    const u8 bytes[3] = {7, 8, 9};
    iowrite8_rep(at(c, 4), bytes, 3);
    KT_EXPECT(t, ram[4] == 9 && ram[5] == 0);

    // Copies go word by word to ascending addresses; a signature is
    // compared byte by byte.
    u32 dst[5] = {};
    const u32 src[4] = {1, 2, 3, 4};
    __iowrite32_copy(dst, src, 3);
    KT_EXPECT(t, dst[0] == 1 && dst[1] == 2 && dst[2] == 3 && dst[3] == 0);
    __iowrite64_copy(dst, src, 2);
    KT_EXPECT(t, dst[3] == 4 && dst[4] == 0);
    static const unsigned char sig[] = {0x55, 0xaa, 0x01};
    u8 rom[3] = {0x55, 0xaa, 0x01};
    KT_EXPECT_EQ(t, check_signature(rom, sig, 3), 1);
    rom[2] = 0x02;
    KT_EXPECT_EQ(t, check_signature(rom, sig, 3), 0);
    KT_EXPECT_EQ(t, check_signature(rom, sig, 2), 1);
}

// ---- port cookies on the pci-serial

void port_cookies_on_pci_serial(ktest *t)
{
    KT_EXPECT(t, ioport_map(0x3f8, 8) == (void __iomem *)(0x3f8 + 0x10000));
    KT_EXPECT(t, ioport_map(0xffff, 1) == (void __iomem *)0x1ffff);
    KT_EXPECT(t, ioport_map(0x10000, 1) == nullptr);

    struct pci_dev *dev = find_function(t, PCI_VENDOR_ID_REDHAT, SERIAL_DEVICE, "pci-serial");
    if (!dev)
        return;
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    unsigned long flags = pci_resource_flags(dev, 0);
    resource_size_t port = pci_resource_start(dev, 0);
    KT_EXPECT(t, flags & IORESOURCE_IO);
    KT_EXPECT(t, pci_resource_len(dev, 0) >= 8);

    void __iomem *c = pci_iomap(dev, 0, 0);
    KT_EXPECT(t, c == (void __iomem *)(unsigned long)(port + 0x10000));
    KT_EXPECT(t, pci_iomap(dev, 0, 4) == c);
    KT_EXPECT(t, ioport_map((unsigned long)port, 8) == c);
    if (c && (flags & IORESOURCE_IO)) {
        u8 __iomem *scratch = at(c, UART_SCRATCH);
        static constexpr u8 values[] = {0x5a, 0xa5, 0x00, 0xff};
        for (u8 v : values) {
            iowrite8(v, scratch);
            KT_EXPECT_EQ(t, ioread8(scratch), v);
            KT_EXPECT_EQ(t, inb((u16)(port + UART_SCRATCH)), v);
        }
        const u8 out[3] = {0x11, 0x22, 0x33};
        iowrite8_rep(scratch, out, 3);
        KT_EXPECT_EQ(t, ioread8(scratch), 0x33u);
        u8 in[5] = {};
        ioread8_rep(scratch, in, 4);
        KT_EXPECT(t, in[0] == 0x33 && in[1] == 0x33 && in[2] == 0x33 && in[3] == 0x33 && in[4] == 0);
        // A port cookie has nothing to unmap.
        ktest_util::capture log;
        pci_iounmap(dev, c);
        KT_EXPECT(t, !strstr(log.finish(), "Bad IO access"));
    }
    pci_disable_device(dev);
    pci_dev_put(dev);
}

// ---- memory cookies on the edu

void edu_pci_iomap(ktest *t)
{
    struct pci_dev *dev = find_function(t, edu::VENDOR, edu::DEVICE, "edu");
    if (!dev)
        return;
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    resource_size_t start = pci_resource_start(dev, 0);
    KT_EXPECT(t, pci_resource_flags(dev, 0) & IORESOURCE_MEM);
    // Nothing behind the empty BARs.
    KT_EXPECT(t, pci_iomap(dev, 1, 0) == nullptr);
    KT_EXPECT(t, pci_iomap(dev, 5, 0) == nullptr);

    void __iomem *c = pci_iomap(dev, 0, 0);
    KT_EXPECT(t, (unsigned long)c >= 0x40000);
    if (c) {
        KT_EXPECT(t, maps(c, start));
        KT_EXPECT_EQ(t, ioread32(at(c, edu::IDENT)), edu::IDENT_VALUE);
        KT_EXPECT_EQ(t, ioread32be(at(c, edu::IDENT)), 0xed000001u);
        iowrite32(0x12345678, at(c, edu::LIVENESS));
        KT_EXPECT_EQ(t, ioread32(at(c, edu::LIVENESS)), ~0x12345678u);
        iowrite32be(0x12345678, at(c, edu::LIVENESS));
        KT_EXPECT_EQ(t, ioread32(at(c, edu::LIVENESS)), ~0x78563412u);
        KT_EXPECT_EQ(t, ioread32be(at(c, edu::LIVENESS)), ~0x12345678u);

        u32 in[4] = {};
        ioread32_rep(at(c, edu::IDENT), in, 3);
        KT_EXPECT(t, in[0] == edu::IDENT_VALUE && in[1] == edu::IDENT_VALUE && in[2] == edu::IDENT_VALUE && in[3] == 0);
        const u32 out[3] = {0x1, 0x2, 0xf0f0f0f0};
        iowrite32_rep(at(c, edu::LIVENESS), out, 3);
        KT_EXPECT_EQ(t, ioread32(at(c, edu::LIVENESS)), 0x0f0f0f0fu);
        __iowrite32_copy(at(c, edu::LIVENESS), &out[2], 1);
        KT_EXPECT_EQ(t, ioread32(at(c, edu::LIVENESS)), 0x0f0f0f0fu);

        pci_iounmap(dev, c);
        KT_EXPECT(t, !maps(c, start));
    }

    // maxlen cuts the mapping (the area holds a guard page besides).
    void __iomem *small = pci_iomap(dev, 0, PAGE_SIZE);
    KT_EXPECT(t, small != nullptr);
    if (small) {
        struct vm_struct *area = find_vm_area((const void *)small);
        KT_EXPECT(t, area && area->size == 2 * PAGE_SIZE);
        KT_EXPECT_EQ(t, ioread32(at(small, edu::IDENT)), edu::IDENT_VALUE);
        pci_iounmap(dev, small);
    }
    pci_disable_device(dev);
    pci_dev_put(dev);
}

// ---- a managed driver on the edu

struct pci_dev *probed;

int managed_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    probed = dev;
    return pcim_enable_device(dev);
}

const struct pci_device_id edu_ids[] = {
    {.vendor = edu::VENDOR, .device = edu::DEVICE, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0,
     .class_mask = 0, .driver_data = 0},
    {},
};

constexpr struct pci_driver make_driver()
{
    struct pci_driver d{};
    d.name = "iomap_test";
    d.id_table = edu_ids;
    d.probe = managed_probe;
    return d;
}

constinit struct pci_driver managed_driver = make_driver();

// The edu bound to a managed driver (enabled through pcim_enable_device)
// until unbind() or the end of the case.
class bound_edu {
public:
    explicit bound_edu(ktest *t)
    {
        probed = nullptr;
        registered_ = pci_register_driver(&managed_driver) == 0;
        KT_EXPECT(t, registered_);
        dev_ = probed;
        if (registered_ && !dev_)
            ktest_fail(t, __FILE__, __LINE__, "the edu was not bound (boot with -device edu)");
    }
    ~bound_edu() { unbind(); }
    bound_edu(const bound_edu &) = delete;
    bound_edu &operator=(const bound_edu &) = delete;

    struct pci_dev *dev() const { return dev_; }
    resource_size_t start() const { return pci_resource_start(dev_, 0); }
    resource_size_t len() const { return pci_resource_len(dev_, 0); }

    // Releases the managed resources, as any unbind does.
    void unbind()
    {
        if (!registered_)
            return;
        pci_unregister_driver(&managed_driver);
        registered_ = false;
        if (dev_)
            dev_->is_managed = 0;
    }

private:
    bool registered_ = false;
    struct pci_dev *dev_ = nullptr;
};

// A BAR is mapped once into the table; the second request gets NULL, an
// unmapped entry can be mapped again, and the unbind unmaps what is left.
void pcim_iomap_once_per_bar(ktest *t)
{
    bound_edu edu(t);
    struct pci_dev *dev = edu.dev();
    if (!dev)
        return;
    void __iomem *const *table = pcim_iomap_table(dev);
    KT_EXPECT(t, table != nullptr);
    if (!table)
        return;
    KT_EXPECT(t, pcim_iomap_table(dev) == table);
    for (int bar = 0; bar < PCIM_IOMAP_MAX; bar++)
        KT_EXPECT(t, table[bar] == nullptr);

    void __iomem *c = pcim_iomap(dev, 0, 0);
    KT_EXPECT(t, c != nullptr && table[0] == c);
    KT_EXPECT(t, pcim_iomap(dev, 0, 0) == nullptr);
    KT_EXPECT(t, table[0] == c);
    if (!c)
        return;
    KT_EXPECT_EQ(t, ioread32(at(c, edu::IDENT)), edu::IDENT_VALUE);

    pcim_iounmap(dev, c);
    KT_EXPECT(t, table[0] == nullptr);
    KT_EXPECT(t, !maps(c, edu.start()));
    {
        ktest_util::capture log;
        pcim_iounmap(dev, c);
        KT_EXPECT(t, strstr(log.finish(), DEVRES_WARNING) != nullptr);
    }

    void __iomem *again = pcim_iomap(dev, 0, 0);
    KT_EXPECT(t, again != nullptr && table[0] == again);
    KT_EXPECT(t, again && maps(again, edu.start()));
    edu.unbind();
    KT_EXPECT(t, !again || !maps(again, edu.start()));
}

// A failing BAR undoes the ones done before it: unmapped, released, out of
// the table.
void pcim_iomap_regions_unwinds(ktest *t)
{
    bound_edu edu(t);
    struct pci_dev *dev = edu.dev();
    if (!dev)
        return;
    void __iomem *const *table = pcim_iomap_table(dev);
    if (!table)
        return;
    KT_EXPECT_EQ(t, pci_resource_len(dev, 1), 0u);

    // BAR 0 is claimed and mapped, then the empty BAR 1 fails.
    // A leaked mapping of BAR 0 would hold its whole length.
    unsigned long used = vmalloc_used();
    KT_EXPECT_EQ(t, pcim_iomap_regions(dev, 0x3, "iomap_test"), -EINVAL);
    KT_EXPECT(t, table[0] == nullptr);
    KT_EXPECT(t, !claimed(edu.start(), edu.len()));
    KT_EXPECT(t, (long)(vmalloc_used() - used) < (long)edu.len());
    // The same with the claims of the other BARs of _request_all.
    KT_EXPECT_EQ(t, pcim_iomap_regions_request_all(dev, 0x3, "iomap_test"), -EINVAL);
    KT_EXPECT(t, table[0] == nullptr);
    KT_EXPECT(t, !claimed(edu.start(), edu.len()));
    KT_EXPECT(t, (long)(vmalloc_used() - used) < (long)edu.len());

    // A claim held elsewhere is the claim's error, with nothing mapped.
    struct resource *other = request_mem_region(edu.start(), edu.len(), "other");
    KT_EXPECT(t, other != nullptr);
    {
        ktest_util::capture log;
        KT_EXPECT_EQ(t, pcim_iomap_regions(dev, 0x1, "iomap_test"), -EBUSY);
    }
    KT_EXPECT(t, table[0] == nullptr);
    if (other)
        release_mem_region(edu.start(), edu.len());

    KT_EXPECT_EQ(t, pcim_iomap_regions(dev, 0x1, "iomap_test"), 0);
    KT_EXPECT(t, table[0] != nullptr && claimed(edu.start(), edu.len()));
    if (table[0])
        KT_EXPECT_EQ(t, ioread32(at(table[0], edu::IDENT)), edu::IDENT_VALUE);
    pcim_iounmap_regions(dev, 0x1);
    KT_EXPECT(t, table[0] == nullptr);
    KT_EXPECT(t, !claimed(edu.start(), edu.len()));

    // Left mapped and claimed, both go with the unbind.
    KT_EXPECT_EQ(t, pcim_iomap_regions_request_all(dev, 0x1, "iomap_test"), 0);
    void __iomem *c = table[0];
    KT_EXPECT(t, c && maps(c, edu.start()));
    edu.unbind();
    KT_EXPECT(t, !c || !maps(c, edu.start()));
    KT_EXPECT(t, !claimed(edu.start(), edu.len()));
}

// Only memory resources are mapped; a claimed one is refused; the claim
// carries the resource's name, or the device's; the unbind gives back
// both claim and mapping.  Plain managed mappings and port cookies are
// recorded and removed the same way.
void devm_resources(ktest *t)
{
    bound_edu edu(t);
    struct pci_dev *dev = edu.dev();
    if (!dev)
        return;
    struct device *d = &dev->dev;
    struct resource io = {.start = 0x3f8, .end = 0x3ff, .name = "iomap-io", .flags = IORESOURCE_IO,
                          .parent = nullptr, .sibling = nullptr, .child = nullptr};
    // The first half of BAR 0 named, its last page not.
    struct resource mem = {.start = edu.start(), .end = edu.start() + edu.len() / 2 - 1, .name = "iomap-mem",
                           .flags = IORESOURCE_MEM, .parent = nullptr, .sibling = nullptr, .child = nullptr};
    struct resource page = {.start = edu.start() + edu.len() - PAGE_SIZE, .end = edu.start() + edu.len() - 1,
                            .name = nullptr, .flags = IORESOURCE_MEM, .parent = nullptr, .sibling = nullptr,
                            .child = nullptr};
    {
        ktest_util::capture log;
        void __iomem *p = devm_ioremap_resource(d, &io);
        KT_EXPECT(t, IS_ERR(p) && PTR_ERR(p) == -EINVAL);
        KT_EXPECT(t, strstr(log.finish(), "invalid resource") != nullptr);
    }
    {
        ktest_util::capture log;
        void __iomem *p = devm_ioremap_resource(d, nullptr);
        KT_EXPECT(t, IS_ERR(p) && PTR_ERR(p) == -EINVAL);
        KT_EXPECT(t, devm_request_and_ioremap(d, &io) == nullptr);
    }

    void __iomem *m = devm_ioremap_resource(d, &mem);
    KT_EXPECT(t, !IS_ERR_OR_NULL(m));
    if (IS_ERR_OR_NULL(m))
        return;
    KT_EXPECT_EQ(t, ioread32(at(m, edu::IDENT)), edu::IDENT_VALUE);
    const struct resource *busy = busy_at(&iomem_resource, edu.start());
    KT_EXPECT(t, busy && !strcmp(busy->name, "iomap-mem"));
    {
        ktest_util::capture log;
        void __iomem *p = devm_ioremap_resource(d, &mem);
        KT_EXPECT(t, IS_ERR(p) && PTR_ERR(p) == -EBUSY);
        char want[96];
        snprintf(want, sizeof(want), "can't request region for resource %pR", &mem);
        KT_EXPECT(t, strstr(log.finish(), want) != nullptr);
    }

    // An unnamed resource is claimed under the device's name.
    void __iomem *last = devm_ioremap_resource(d, &page);
    KT_EXPECT(t, !IS_ERR_OR_NULL(last));
    busy = busy_at(&iomem_resource, page.start);
    KT_EXPECT(t, busy && !strcmp(busy->name, dev_name(d)));

    void __iomem *plain = devm_ioremap(d, edu.start(), PAGE_SIZE);
    KT_EXPECT(t, plain && ioread32(at(plain, edu::IDENT)) == edu::IDENT_VALUE);
    {
        ktest_util::capture log;
        devm_iounmap(d, plain);
        KT_EXPECT(t, !strstr(log.finish(), DEVRES_WARNING));
        KT_EXPECT(t, !maps(plain, edu.start()));
    }
    void __iomem *port = devm_ioport_map(d, 0x3f8, 8);
    KT_EXPECT(t, port == (void __iomem *)0x103f8);
    {
        ktest_util::capture log;
        devm_ioport_unmap(d, port);
        KT_EXPECT(t, !strstr(log.finish(), DEVRES_WARNING));
    }
    {
        ktest_util::capture log;
        devm_ioport_unmap(d, port);
        KT_EXPECT(t, strstr(log.finish(), DEVRES_WARNING) != nullptr);
    }
    KT_EXPECT(t, devm_ioport_map(d, 0x10000, 1) == nullptr);

    edu.unbind();
    KT_EXPECT(t, !maps(m, edu.start()));
    KT_EXPECT(t, IS_ERR_OR_NULL(last) || !maps(last, page.start));
    KT_EXPECT(t, !claimed(edu.start(), edu.len()));
}

// ---- pinning

// A page directory with a kernel middle-level table of its own, on
// pgd_list while it lives: it holds what a pin copies and nothing else.
class own_directory {
public:
    own_directory()
        : dir_(alloc_page(GFP_KERNEL_CTX | GFP_ZEROED)), pmds_page_(alloc_page(GFP_KERNEL_CTX))
    {
        if (!ok())
            return;
        pmds_ = static_cast<pmd_t *>(page_address(pmds_page_));
        memcpy(pmds_, pmd_offset(pgd_offset_k(PAGE_OFFSET), PAGE_OFFSET), PAGE_SIZE);
        static_cast<pgd_t *>(page_address(dir_))[KERNEL_PGD_BOUNDARY] = __pgd(__pa(pmds_) | _PAGE_PRESENT);
        unsigned long flags;
        spin_lock_irqsave(&pgd_lock, flags);
        list_add(&dir_->lru, &pgd_list);
        spin_unlock_irqrestore(&pgd_lock, flags);
    }
    ~own_directory()
    {
        if (ok()) {
            unsigned long flags;
            spin_lock_irqsave(&pgd_lock, flags);
            list_del(&dir_->lru);
            spin_unlock_irqrestore(&pgd_lock, flags);
        }
        if (pmds_page_)
            __free_page(pmds_page_);
        if (dir_)
            __free_page(dir_);
    }
    own_directory(const own_directory &) = delete;
    own_directory &operator=(const own_directory &) = delete;

    bool ok() const { return dir_ && pmds_page_; }
    pmd_t entry(unsigned long addr) const { return pmds_[pmd_index(addr)]; }

private:
    struct page *dir_;
    struct page *pmds_page_;
    pmd_t *pmds_ = nullptr;
};

__aligned(PAGE_SIZE) pte_t walk_table[PTRS_PER_PTE];
__aligned(PAGE_SIZE) u32 target[PAGE_SIZE / sizeof(u32)];
constexpr u32 TARGET_MARK = 0x10ad10ad;

// The lowest of `count` consecutive 2 MiB blocks of the vmalloc area that
// init_mm has no table for, searched from the top; 0 if none.
unsigned long free_vmalloc_blocks(unsigned int count)
{
    unsigned long top = VMALLOC_END & PMD_MASK;
    for (unsigned long b = top - count * PMD_SIZE; b >= VMALLOC_START && b >= PAGE_OFFSET; b -= PMD_SIZE) {
        bool all_free = true;
        for (unsigned int i = 0; i < count; i++)
            all_free = all_free && !pmd_present(*pmd_offset(pgd_offset_k(b + i * PMD_SIZE), b + i * PMD_SIZE));
        if (all_free)
            return b;
    }
    return 0;
}

pmd_t *kernel_pmd(unsigned long addr) { return pmd_offset(pgd_offset_k(addr), addr); }

// Gives block the test's page table in init_mm, as a table made earlier.
void install_walk_table(unsigned long block)
{
    memset(walk_table, 0, sizeof(walk_table));
    target[0] = TARGET_MARK;
    pmd_populate_kernel(&init_mm, kernel_pmd(block), walk_table);
}

void remove_walk_table(unsigned long block)
{
    set_pmd(kernel_pmd(block), __pmd(0));
    memset(walk_table, 0, sizeof(walk_table));
    __flush_tlb_all();
}

pmdval_t walk_table_entry() { return __pa(walk_table) | _KERNPG_TABLE; }

struct soft_call {
    struct tasklet_struct tasklet;
    struct completion done;
    unsigned long addr;
    int rc;
    bool serving;
};

void map_in_softirq(unsigned long data)
{
    soft_call *call = reinterpret_cast<soft_call *>(data);
    call->serving = in_serving_softirq();
    call->rc = ioremap_page_range(call->addr, call->addr + PAGE_SIZE, __pa(target), PAGE_KERNEL);
    complete(&call->done);
}

// A soft interrupt maps into an existing table and pins nothing; the same
// call from a task pins the table into every directory.
void soft_interrupt_mapping_stays_unpinned(ktest *t)
{
    unsigned long block = free_vmalloc_blocks(1);
    KT_EXPECT(t, block != 0);
    own_directory dir;
    KT_EXPECT(t, dir.ok());
    if (!block || !dir.ok())
        return;
    install_walk_table(block);

    soft_call call;
    init_completion(&call.done);
    call.addr = block;
    call.rc = 1;
    call.serving = false;
    tasklet_init(&call.tasklet, map_in_softirq, reinterpret_cast<unsigned long>(&call));
    tasklet_schedule(&call.tasklet);
    // A guard against a hang, not a time limit.
    bool ran = wait_for_completion_timeout(&call.done, 60 * HZ) != 0;
    tasklet_kill(&call.tasklet);
    pmd_t after_soft = dir.entry(block);
    u32 seen = ran ? *(volatile u32 *)block : 0;

    int rc = ioremap_page_range(block + PAGE_SIZE, block + 2 * PAGE_SIZE, __pa(target), PAGE_KERNEL);
    pmd_t after_task = dir.entry(block);
    u32 seen_task = *(volatile u32 *)(block + PAGE_SIZE);
    remove_walk_table(block);

    KT_EXPECT(t, ran);
    KT_EXPECT(t, call.serving);
    KT_EXPECT_EQ(t, call.rc, 0);
    KT_EXPECT_EQ(t, seen, TARGET_MARK);
    KT_EXPECT_EQ(t, pmd_val(after_soft), 0);
    KT_EXPECT_EQ(t, rc, 0);
    KT_EXPECT_EQ(t, seen_task, TARGET_MARK);
    KT_EXPECT_EQ(t, pmd_val(after_task), walk_table_entry());
}

// A walk that runs out of page tables in its second block still pins the
// first, which it did fill.
void failed_walk_still_pins(ktest *t)
{
    unsigned long first = free_vmalloc_blocks(2);
    KT_EXPECT(t, first != 0);
    own_directory dir;
    KT_EXPECT(t, dir.ok());
    if (!first || !dir.ok())
        return;
    install_walk_table(first);
    unsigned long last_page = first + PMD_SIZE - PAGE_SIZE;

    ioremap_fail_next_table = true;
    int rc = ioremap_page_range(last_page, first + PMD_SIZE + PAGE_SIZE, __pa(target), PAGE_KERNEL);
    bool consumed = !ioremap_fail_next_table;
    ioremap_fail_next_table = false;
    pmd_t pinned = dir.entry(last_page);
    bool second_empty = pmd_none(*kernel_pmd(first + PMD_SIZE));
    u32 seen = *(volatile u32 *)last_page;
    remove_walk_table(first);

    KT_EXPECT_EQ(t, rc, -ENOMEM);
    KT_EXPECT(t, consumed);
    KT_EXPECT(t, second_empty);
    KT_EXPECT_EQ(t, seen, TARGET_MARK);
    KT_EXPECT_EQ(t, pmd_val(pinned), walk_table_entry());
}

} // namespace

KTEST_SUITE(iomap, KTEST_CASE(invalid_cookies_report_ten_times), KTEST_CASE(memory_cookie_widths_and_order),
            KTEST_CASE(port_cookies_on_pci_serial), KTEST_CASE(edu_pci_iomap), KTEST_CASE(pcim_iomap_once_per_bar),
            KTEST_CASE(pcim_iomap_regions_unwinds), KTEST_CASE(devm_resources),
            KTEST_CASE(soft_interrupt_mapping_stays_unpinned), KTEST_CASE(failed_walk_still_pins));
