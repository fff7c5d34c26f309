// The Plug and Play layer's portable half: id storing and matching, EISA
// id conversion, resource and option lists, the resource manager's choices
// and the text of the sysfs files.  The conflict tests are answered here
// from a table of busy ranges, lines and channels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tovix/pnp.h>
#include <tovix/slab.h>
#include <tovix/vsprintf.h>

#include "host_support.h"

std::string &host_printk_log();

// ---- what the portable files call outside themselves
LIST_HEAD(pnp_global);

namespace {
std::vector<std::pair<u64, u64>> busy_ports, busy_mem;
std::vector<int> busy_irqs, busy_dmas;
std::vector<int> penalized;
} // namespace

extern "C" void pcibios_penalize_isa_irq(int irq, int) { penalized.push_back(irq); }

static int range_free(const std::vector<std::pair<u64, u64>> &busy, struct resource *res)
{
    if (res->flags & IORESOURCE_DISABLED)
        return 1;
    for (auto &b : busy)
        if (res->start <= b.second && res->end >= b.first)
            return 0;
    return 1;
}
int pnp_check_port(struct pnp_dev *, struct resource *res) { return range_free(busy_ports, res); }
int pnp_check_mem(struct pnp_dev *, struct resource *res) { return range_free(busy_mem, res); }
int pnp_check_irq(struct pnp_dev *, struct resource *res)
{
    for (int i : busy_irqs)
        if ((u64)i == res->start)
            return 0;
    return 1;
}
int pnp_check_dma(struct pnp_dev *, struct resource *res)
{
    if (res->start == 4)
        return 0;
    for (int i : busy_dmas)
        if ((u64)i == res->start)
            return 0;
    return 1;
}

namespace {

int fake_set_calls;
int fake_set(struct pnp_dev *) { return ++fake_set_calls, 0; }
int fake_disable(struct pnp_dev *) { return 0; }

struct pnp_protocol fake_protocol = [] {
    struct pnp_protocol p;
    memset(&p, 0, sizeof(p));
    p.name = "fake";
    p.set = fake_set;
    p.disable = fake_disable;
    return p;
}();

struct PnpDev {
    pnp_dev *d;
    explicit PnpDev(const char *id = "PNP0501")
    {
        d = static_cast<pnp_dev *>(kzalloc(sizeof(pnp_dev), GFP_KERNEL_CTX));
        INIT_LIST_HEAD(&d->resources);
        INIT_LIST_HEAD(&d->options);
        INIT_LIST_HEAD(&d->global_list);
        d->protocol = &fake_protocol;
        d->dev.init_name = "00:01";
        d->capabilities = PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE;
        pnp_add_id(d, id);
    }
    ~PnpDev()
    {
        pnp_free_resources(d);
        pnp_free_options(d);
        for (pnp_id *id = d->id; id;) {
            pnp_id *n = id->next;
            kfree(id);
            id = n;
        }
        kfree(d);
    }
    std::string resources()
    {
        std::string buf(4096, '\0');
        ssize_t n = pnp_show_resources(d, buf.data());
        return n < 0 ? std::string() : buf.substr(0, (size_t)n);
    }
    std::string options()
    {
        std::string buf(4096, '\0');
        ssize_t n = pnp_show_options(d, buf.data());
        return n < 0 ? std::string() : buf.substr(0, (size_t)n);
    }
};

class Pnp : public ::testing::Test {
protected:
    void SetUp() override
    {
        busy_ports.clear();
        busy_mem.clear();
        busy_irqs.clear();
        busy_dmas.clear();
        penalized.clear();
        fake_set_calls = 0;
        host_printk_log().clear();
    }
};

struct pnp_irq_mask irq_map(std::initializer_list<int> irqs)
{
    struct pnp_irq_mask m;
    memset(&m, 0, sizeof(m));
    for (int i : irqs)
        __set_bit(i, m.bits);
    return m;
}

} // namespace

// ---- ids

TEST_F(Pnp, IdsAreStoredWithLowerCaseDigitsInOrder)
{
    PnpDev dev("PNP0C0F");
    pnp_add_id(dev.d, "ABCDEF0");
    EXPECT_STREQ(dev.d->id->id, "PNP0c0f");
    ASSERT_NE(dev.d->id->next, nullptr);
    EXPECT_STREQ(dev.d->id->next->id, "ABCdef0");
    EXPECT_EQ(dev.d->id->next->next, nullptr);
}

TEST_F(Pnp, IdMatching)
{
    PnpDev dev("PNP0C0F");
    pnp_add_id(dev.d, "WEC1022");
    struct Case {
        const char *id;
        int match;
    } cases[] = {
        {"PNP0C0F", 1}, {"PNP0c0f", 1}, {"PNP0C0X", 1}, {"PNPXXXX", 1}, {"WEC1022", 1},
        {"ANYDEVS", 1}, {"pnp0C0F", 0}, {"PNP0C0E", 0}, {"PNP0C0", 0},  {"PNP0C0F0", 0},
        {"XNP0C0F", 0}, {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(compare_pnp_id(dev.d->id, c.id), c.match) << c.id;
    EXPECT_EQ(compare_pnp_id(nullptr, "ANYDEVS"), 0);
    EXPECT_EQ(compare_pnp_id(dev.d->id, nullptr), 0);
}

TEST_F(Pnp, DriverTableFirstMatchingEntryWins)
{
    PnpDev dev("PNPC10A");
    static const pnp_device_id table[] = {{"PNP0501", 1}, {"PNPC10A", 2}, {"PNPCXXX", 3}, {"", 0}};
    pnp_driver drv;
    memset(&drv, 0, sizeof(drv));
    drv.id_table = table;
    const pnp_device_id *id = pnp_match_device(&drv, dev.d);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->driver_data, 2u);
    PnpDev other("PNP0700");
    EXPECT_EQ(pnp_match_device(&drv, other.d), nullptr);
}

TEST_F(Pnp, EisaIdsAndOldStyleIds)
{
    char buf[8];
    // "PNP0501" compressed: 0x41d0 0x0105 as stored little-endian.
    pnp_eisa_id_to_string(0x0105d041u, buf);
    EXPECT_STREQ(buf, "PNP0501");
    pnp_eisa_id_to_string(0x030cd041u, buf);
    EXPECT_STREQ(buf, "PNP0c03");
    char old[16];
    pnp_convert_id(old, 0xd041, 0x0105);
    EXPECT_STREQ(old, "PNP0501");
}

// ---- lists

TEST_F(Pnp, DependentSetsAndPriorityClipping)
{
    PnpDev dev;
    unsigned int f0 = pnp_new_dependent_set(dev.d, PNP_RES_PRIORITY_PREFERRED);
    unsigned int f1 = pnp_new_dependent_set(dev.d, 7);
    EXPECT_EQ(f0, 0x80000000u);
    EXPECT_EQ(f1, 0x80000000u | (1u << 12) | 0xfffu);
    EXPECT_EQ(dev.d->num_dependent_sets, 2u);
    EXPECT_NE(host_printk_log().find("invalid dependent option priority 7 clipped to 4095"), std::string::npos);
}

TEST_F(Pnp, IrqOptionsPenaliseIsaLinesForPci)
{
    PnpDev dev;
    struct pnp_irq_mask m = irq_map({3, 4, 17});
    ASSERT_EQ(pnp_register_irq_resource(dev.d, 0, &m, IORESOURCE_IRQ_HIGHEDGE), 0);
    EXPECT_EQ(penalized, (std::vector<int>{3, 4}));
}

TEST_F(Pnp, PossibleConfig)
{
    PnpDev dev;
    pnp_register_port_resource(dev.d, 0, 0x3f8, 0x3f8, 0, 8, IORESOURCE_IO_FIXED);
    struct pnp_irq_mask m = irq_map({4});
    pnp_register_irq_resource(dev.d, 0, &m, 0);
    pnp_register_dma_resource(dev.d, 0, 0x0a, 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IO, 0x3f8, 8), 1);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IO, 0x2f8, 8), 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IO, 0x3f8, 16), 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IRQ, 4, 1), 1);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IRQ, 3, 1), 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_IRQ, 300, 1), 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_DMA, 3, 1), 1);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_DMA, 2, 1), 0);
    EXPECT_EQ(pnp_possible_config(dev.d, IORESOURCE_MEM, 0x3f8, 8), 0);
}

TEST_F(Pnp, ActiveMeansSomeFirstResourceIsReal)
{
    struct Case {
        const char *what;
        void (*fill)(pnp_dev *);
        int active;
    } cases[] = {
        {"none", [](pnp_dev *) {}, 0},
        {"io 0-0", [](pnp_dev *d) { pnp_add_io_resource(d, 0, 0, 0); }, 0},
        {"io 0-1", [](pnp_dev *d) { pnp_add_io_resource(d, 0, 1, 0); }, 1},
        {"io 0x3f8", [](pnp_dev *d) { pnp_add_io_resource(d, 0x3f8, 0x3ff, 0); }, 1},
        {"irq -1", [](pnp_dev *d) { pnp_add_irq_resource(d, -1, IORESOURCE_DISABLED); }, 0},
        {"irq 4", [](pnp_dev *d) { pnp_add_irq_resource(d, 4, 0); }, 1},
        {"dma -1", [](pnp_dev *d) { pnp_add_dma_resource(d, -1, 0); }, 0},
        {"mem", [](pnp_dev *d) { pnp_add_mem_resource(d, 0xd0000, 0xd3fff, 0); }, 1},
    };
    for (auto &c : cases) {
        PnpDev dev;
        c.fill(dev.d);
        EXPECT_EQ(pnp_is_active(dev.d), c.active) << c.what;
    }
}

TEST_F(Pnp, GetResourceCountsPerType)
{
    PnpDev dev;
    pnp_add_io_resource(dev.d, 0x60, 0x60, 0);
    pnp_add_irq_resource(dev.d, 1, 0);
    pnp_add_io_resource(dev.d, 0x64, 0x64, 0);
    struct resource *r = pnp_get_resource(dev.d, IORESOURCE_IO, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x64u);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IO, 2), nullptr);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IRQ, 0)->start, 1u);
    EXPECT_EQ(pnp_get_resource(nullptr, IORESOURCE_IRQ, 0), nullptr);
}

TEST_F(Pnp, RangeReservedLooksAtEveryDevice)
{
    PnpDev dev;
    pnp_add_io_resource(dev.d, 0x400, 0x47f, 0);
    list_add_tail(&dev.d->global_list, &pnp_global);
    EXPECT_EQ(pnp_range_reserved(0x470, 0x48f), 1);
    EXPECT_EQ(pnp_range_reserved(0x480, 0x48f), 0);
    EXPECT_EQ(pnp_range_reserved(0x3ff, 0x400), 1);
    list_del(&dev.d->global_list);
}

// ---- the manager

TEST_F(Pnp, PortAssignmentStepsByAlignment)
{
    PnpDev dev;
    pnp_register_port_resource(dev.d, 0, 0x220, 0x280, 0x20, 0x10, 0);
    busy_ports = {{0x220, 0x22f}};
    ASSERT_EQ(pnp_assign_resources(dev.d, 0), 0);
    struct resource *r = pnp_get_resource(dev.d, IORESOURCE_IO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x240u);
    EXPECT_EQ(r->end, 0x24fu);
    EXPECT_TRUE(r->flags & IORESOURCE_AUTO);

    PnpDev fixed;
    pnp_register_port_resource(fixed.d, 0, 0x220, 0x220, 0, 0x10, 0);
    EXPECT_EQ(pnp_assign_resources(fixed.d, 0), -EBUSY);
    EXPECT_EQ(pnp_get_resource(fixed.d, IORESOURCE_IO, 0), nullptr);
}

TEST_F(Pnp, IrqAndDmaAssignmentOrder)
{
    struct Case {
        const char *what;
        std::initializer_list<int> map;
        unsigned char flags;
        std::vector<int> busy;
        int ret;
        long long irq;
    } cases[] = {
        {"first in preference order", {3, 4, 5, 10}, 0, {}, 0, 5},
        {"skips busy", {3, 4, 5, 10}, 0, {5, 10}, 0, 3},
        {"above 15 untested", {3, 17}, 0, {3, 17}, 0, 17},
        {"all busy", {3, 4}, 0, {3, 4}, -EBUSY, 0},
        {"optional when all busy", {3, 4}, IORESOURCE_IRQ_OPTIONAL, {3, 4}, 0, -1},
        {"empty map", {}, 0, {}, 0, -1},
    };
    for (auto &c : cases) {
        PnpDev dev;
        busy_irqs = c.busy;
        struct pnp_irq_mask m = irq_map(c.map);
        pnp_register_irq_resource(dev.d, 0, &m, c.flags);
        EXPECT_EQ(pnp_assign_resources(dev.d, 0), c.ret) << c.what;
        struct resource *r = pnp_get_resource(dev.d, IORESOURCE_IRQ, 0);
        if (c.ret) {
            EXPECT_EQ(r, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ((long long)r->start, c.irq) << c.what;
        EXPECT_EQ(!!(r->flags & IORESOURCE_DISABLED), c.irq == -1) << c.what;
    }

    PnpDev dma;
    pnp_register_dma_resource(dma.d, 0, 0x10 | 0x01, 0); // channels 4 and 0
    ASSERT_EQ(pnp_assign_resources(dma.d, 0), 0);
    EXPECT_EQ(pnp_get_resource(dma.d, IORESOURCE_DMA, 0)->start, 0u);
    PnpDev cascade;
    pnp_register_dma_resource(cascade.d, 0, 0x10, 0);
    EXPECT_EQ(pnp_assign_resources(cascade.d, 0), -EBUSY);
}

TEST_F(Pnp, AutoConfigTriesDependentSetsInOrder)
{
    PnpDev dev;
    dev.d->active = 0;
    struct pnp_irq_mask m = irq_map({7});
    pnp_register_irq_resource(dev.d, 0, &m, 0); // independent
    for (u64 base : {0x3f8, 0x2f8, 0x3e8}) {
        unsigned int f = pnp_new_dependent_set(dev.d, PNP_RES_PRIORITY_ACCEPTABLE);
        pnp_register_port_resource(dev.d, f, base, base, 0, 8, 0);
    }
    busy_ports = {{0x3f8, 0x3ff}, {0x2f8, 0x2ff}};
    ASSERT_EQ(pnp_auto_config_dev(dev.d), 0);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IO, 0)->start, 0x3e8u);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IO, 1), nullptr);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IRQ, 0)->start, 7u);

    busy_ports.push_back({0x3e8, 0x3ef});
    pnp_init_resources(dev.d);
    EXPECT_EQ(pnp_auto_config_dev(dev.d), -EBUSY);
    EXPECT_NE(host_printk_log().find("unable to assign resources"), std::string::npos);
    // A failed try leaves nothing automatic behind.
    EXPECT_TRUE(list_empty(&dev.d->resources));

    dev.d->active = 1;
    EXPECT_EQ(pnp_auto_config_dev(dev.d), -ENODEV);
}

TEST_F(Pnp, HandSetResourcesSurviveAssignment)
{
    PnpDev dev;
    pnp_register_port_resource(dev.d, 0, 0x220, 0x280, 0x20, 0x10, IORESOURCE_IO_16BIT_ADDR);
    pnp_add_io_resource(dev.d, 0x300, 0x30f, 0);
    ASSERT_EQ(pnp_assign_resources(dev.d, 0), 0);
    struct resource *r = pnp_get_resource(dev.d, IORESOURCE_IO, 0);
    EXPECT_EQ(r->start, 0x300u);
    EXPECT_EQ(r->flags & IORESOURCE_BITS, (unsigned long)IORESOURCE_IO_16BIT_ADDR);
    EXPECT_FALSE(r->flags & IORESOURCE_AUTO);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IO, 1), nullptr);
}

TEST_F(Pnp, ActivateAndDisableGoThroughTheProtocol)
{
    PnpDev dev;
    pnp_register_port_resource(dev.d, 0, 0x3f8, 0x3f8, 0, 8, 0);
    ASSERT_EQ(pnp_activate_dev(dev.d), 0);
    EXPECT_EQ(dev.d->active, 1);
    EXPECT_EQ(fake_set_calls, 1);
    EXPECT_EQ(pnp_activate_dev(dev.d), 0); // already active
    EXPECT_EQ(fake_set_calls, 1);
    ASSERT_EQ(pnp_disable_dev(dev.d), 0);
    EXPECT_EQ(dev.d->active, 0);
    EXPECT_TRUE(list_empty(&dev.d->resources));

    dev.d->capabilities &= ~PNP_WRITE;
    EXPECT_EQ(pnp_start_dev(dev.d), -EINVAL);
}

// ---- sysfs text

TEST_F(Pnp, ResourcesText)
{
    PnpDev dev;
    dev.d->active = 1;
    pnp_add_io_resource(dev.d, 0x3f8, 0x3ff, 0);
    pnp_add_irq_resource(dev.d, 4, 0);
    pnp_add_mem_resource(dev.d, 0xb0000000, 0xbfffffff, IORESOURCE_WINDOW);
    pnp_add_dma_resource(dev.d, 2, IORESOURCE_DISABLED);
    pnp_add_bus_resource(dev.d, 0, 0xff);
    EXPECT_EQ(dev.resources(), "state = active\n"
                               "io 0x3f8-0x3ff\n"
                               "irq 4\n"
                               "mem 0xb0000000-0xbfffffff window\n"
                               "dma disabled\n"
                               "bus 0x0-0xff\n");
}

TEST_F(Pnp, OptionsText)
{
    PnpDev dev;
    pnp_register_port_resource(dev.d, 0, 0x3f8, 0x3f8, 8, 8, IORESOURCE_IO_16BIT_ADDR);
    unsigned int f0 = pnp_new_dependent_set(dev.d, PNP_RES_PRIORITY_PREFERRED);
    struct pnp_irq_mask m = irq_map({2, 3, 9});
    pnp_register_irq_resource(dev.d, f0, &m, IORESOURCE_IRQ_HIGHEDGE | IORESOURCE_IRQ_OPTIONAL);
    pnp_register_dma_resource(dev.d, f0, 0x0a, IORESOURCE_DMA_8AND16BIT | IORESOURCE_DMA_MASTER | 0x40);
    unsigned int f1 = pnp_new_dependent_set(dev.d, PNP_RES_PRIORITY_FUNCTIONAL);
    struct pnp_irq_mask none = irq_map({});
    pnp_register_irq_resource(dev.d, f1, &none, 0);
    pnp_register_mem_resource(dev.d, 0, 0xd0000, 0xdffff, 0x4000, 0x4000,
                              IORESOURCE_MEM_WRITEABLE | IORESOURCE_MEM_SHADOWABLE | IORESOURCE_MEM_32BIT);
    pnp_register_dma_resource(dev.d, 0, 0, IORESOURCE_DMA_16BIT | 0xc0);
    EXPECT_EQ(dev.options(), "port 0x3f8-0x3f8, align 0x7, size 0x8, 16-bit address decoding\n"
                             "Dependent: 00 - Priority preferred\n"
                             "  irq 2/9,3,2/9 High-Edge (optional)\n"
                             "  dma 1,3 8-bit&16-bit master type-A\n"
                             "Dependent: 01 - Priority functional\n"
                             "  irq <none>\n"
                             "Memory 0xd0000-0xdffff, align 0x4000, size 0x4000, writeable, shadowable, 32-bit\n"
                             "dma <none> 16-bit type-F\n");
}

TEST_F(Pnp, LongOutputStopsAtTheLastWholePiece)
{
    PnpDev dev;
    for (int i = 0; i < 400; i++)
        pnp_add_io_resource(dev.d, 0x1000 + i, 0x1000 + i, 0);
    std::string text = dev.resources();
    std::string full = "state = disabled\n";
    std::vector<size_t> ends; // where each formatted piece ends
    ends.push_back(full.size());
    char line[64];
    for (int i = 0; i < 400; i++) {
        full += "io";
        ends.push_back(full.size());
        snprintf(line, sizeof(line), " %#x-%#x\n", 0x1000 + i, 0x1000 + i);
        full += line;
        ends.push_back(full.size());
    }
    EXPECT_LT(text.size(), 4096u);
    EXPECT_EQ(full.substr(0, text.size()), text);
    // It ends on a piece boundary, and the next piece would have filled
    // the page.
    size_t k = 0;
    while (k < ends.size() && ends[k] < text.size())
        k++;
    ASSERT_LT(k + 1, ends.size());
    EXPECT_EQ(ends[k], text.size());
    EXPECT_GE(ends[k + 1], 4096u);
}

TEST_F(Pnp, ResourcesCommands)
{
    PnpDev dev;
    const char set[] = "  SET io 0x3f8 - 0x3ff Irq 4 io 0x2e8 dma 3 mem 0xd0000-0xd3fff bus 2 bogus io 5";
    EXPECT_EQ(pnp_store_resources(dev.d, set, sizeof(set) - 1), (ssize_t)(sizeof(set) - 1));
    EXPECT_EQ(dev.resources(), "state = disabled\n"
                               "io 0x3f8-0x3ff\n"
                               "irq 4\n"
                               "io 0x2e8-0x2e8\n"
                               "dma 3\n"
                               "mem 0xd0000-0xd3fff\n"
                               "bus 0x2-0x2\n");

    // Set by hand, so the manager keeps them when it activates.
    pnp_register_port_resource(dev.d, 0, 0x100, 0x100, 0, 8, 0);
    EXPECT_EQ(pnp_store_resources(dev.d, "activate", 8), 8);
    EXPECT_EQ(dev.d->active, 1);
    EXPECT_EQ(pnp_get_resource(dev.d, IORESOURCE_IO, 0)->start, 0x3f8u);

    // Commands that need an inactive device do nothing on an active one.
    EXPECT_EQ(pnp_store_resources(dev.d, "clear", 5), 5);
    EXPECT_FALSE(list_empty(&dev.d->resources));

    EXPECT_EQ(pnp_store_resources(dev.d, "disable\n", 8), 8);
    EXPECT_EQ(dev.d->active, 0);
    EXPECT_EQ(pnp_store_resources(dev.d, "clear", 5), 5);
    EXPECT_TRUE(list_empty(&dev.d->resources));

    dev.d->status = 1;
    EXPECT_EQ(pnp_store_resources(dev.d, "clear", 5), -EBUSY);
    EXPECT_NE(host_printk_log().find("in use; can't configure"), std::string::npos);
}
