// The PnP BIOS enumerator's portable half: the installation structure's
// check, and the node data streams read into a device's resources,
// options and ids, and written back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/pnp.h>
#include <tovix/slab.h>

#include "../../drivers/pnp/pnpbios/pnpbios.h"
#include "host_support.h"

std::string &host_printk_log();

namespace {

struct pnp_protocol bios_protocol = [] {
    struct pnp_protocol p;
    memset(&p, 0, sizeof(p));
    p.name = "bios";
    return p;
}();

struct BiosDev {
    pnp_dev *d;
    BiosDev()
    {
        d = static_cast<pnp_dev *>(kzalloc(sizeof(pnp_dev), GFP_KERNEL_CTX));
        INIT_LIST_HEAD(&d->resources);
        INIT_LIST_HEAD(&d->options);
        INIT_LIST_HEAD(&d->global_list);
        d->protocol = &bios_protocol;
        d->dev.init_name = "00:05";
        pnp_add_id(d, "PNP0c02");
    }
    ~BiosDev()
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
    struct resource *res(unsigned long type, unsigned int n) { return pnp_get_resource(d, type, n); }
    std::vector<pnp_option *> options()
    {
        std::vector<pnp_option *> v;
        pnp_option *o;
        list_for_each_entry(o, &d->options, list) v.push_back(o);
        return v;
    }
};

// A node built from its three streams.
struct Node {
    std::vector<u8> bytes;
    explicit Node(std::vector<u8> data, u16 flags = PNPBIOS_DYNAMIC)
    {
        bytes.resize(sizeof(pnp_bios_node));
        bytes.insert(bytes.end(), data.begin(), data.end());
        auto *n = node();
        n->size = (u16)bytes.size();
        n->handle = 5;
        n->eisa_id = 0x020cd041; // PNP0c02
        n->flags = flags;
    }
    pnp_bios_node *node() { return reinterpret_cast<pnp_bios_node *>(bytes.data()); }
    u8 *data() { return bytes.data() + sizeof(pnp_bios_node); }
};

const std::vector<u8> END = {0x79, 0x00};

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> v;
    for (auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Items of the allocated stream.
std::vector<u8> irq(u16 mask) { return {0x22, (u8)mask, (u8)(mask >> 8)}; }
std::vector<u8> dma(u8 mask) { return {0x2a, mask, 0x00}; }
std::vector<u8> port(u16 base, u8 len) { return {0x47, 0x01, (u8)base, (u8)(base >> 8), (u8)base, (u8)(base >> 8), 1, len}; }
std::vector<u8> fixed_port(u16 base, u8 len) { return {0x4b, (u8)base, (u8)(base >> 8), len}; }
std::vector<u8> mem24(u16 base, u16 len)
{
    return {0x81, 9, 0, 0x01, (u8)base, (u8)(base >> 8), (u8)base, (u8)(base >> 8), 0, 0x10, (u8)len, (u8)(len >> 8)};
}
std::vector<u8> fixed_mem32(u32 base, u32 len)
{
    return {0x86, 9,         0,           0x01,         (u8)base,   (u8)(base >> 8),
            (u8)(base >> 16), (u8)(base >> 24), (u8)len, (u8)(len >> 8), (u8)(len >> 16), (u8)(len >> 24)};
}

class PnpBios : public ::testing::Test {
protected:
    void SetUp() override { host_printk_log().clear(); }
};

} // namespace

// ---- the installation structure

TEST(PnpBiosHeader, VerdictsOnLengthChecksumAndVersion)
{
    struct Case {
        const char *what;
        u8 version, length;
        bool fix_sum;
        size_t avail;
        pnpbios_header_verdict want;
    } cases[] = {
        {"good 1.0", 0x10, 0x21, true, 64, PNPBIOS_HEADER_GOOD},
        {"zero length", 0x10, 0, true, 64, PNPBIOS_HEADER_INVALID},
        {"bad sum", 0x10, 0x21, false, 64, PNPBIOS_HEADER_CORRUPTED},
        {"version 0.9", 0x09, 0x21, true, 64, PNPBIOS_HEADER_UNSUPPORTED},
        {"runs past the BIOS area", 0x10, 0x21, true, 0x20, PNPBIOS_HEADER_CORRUPTED},
    };
    for (const Case &c : cases) {
        u8 raw[64] = {};
        auto *h = reinterpret_cast<pnp_bios_install_struct *>(raw);
        h->signature = PNP_SIGNATURE;
        h->version = c.version;
        h->length = c.length;
        h->pm16offset = 0x1234;
        h->pm16cseg = 0xf0000;
        u8 sum = 0;
        for (int i = 0; i < c.length; i++)
            sum = (u8)(sum + raw[i]);
        h->checksum = (u8)(c.fix_sum ? -sum : 1 - sum);
        EXPECT_EQ(pnpbios_check_header(h, c.avail), c.want) << c.what;
    }
}

// ---- allocated resources

TEST_F(PnpBios, AllocatedResourcesDecode)
{
    Node n(cat({irq(0x0028), irq(0), dma(0x04), port(0x3f8, 8), fixed_port(0x60, 0), mem24(0x00d0, 0x0040),
                fixed_mem32(0xfed00000, 0x400), END, END, END}));
    BiosDev dev;
    ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);

    struct resource *r = dev.res(IORESOURCE_IRQ, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 5u); // the highest bit of 0x0028
    EXPECT_FALSE(r->flags & IORESOURCE_DISABLED);
    r = dev.res(IORESOURCE_IRQ, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & IORESOURCE_DISABLED);
    EXPECT_EQ(r->start, (resource_size_t)-1);

    r = dev.res(IORESOURCE_DMA, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 2u);

    r = dev.res(IORESOURCE_IO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0x3f8u);
    EXPECT_EQ(r->end, 0x3ffu);
    r = dev.res(IORESOURCE_IO, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & IORESOURCE_DISABLED); // length 0

    r = dev.res(IORESOURCE_MEM, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0xd000u);
    EXPECT_EQ(r->end - r->start + 1, 0x4000u);
    r = dev.res(IORESOURCE_MEM, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0xfed00000u);
    EXPECT_EQ(r->end, 0xfed003ffu);
    EXPECT_TRUE(pnp_is_active(dev.d));
}

TEST_F(PnpBios, PortsEndingAt0x10003OrAboveAreDisabled)
{
    Node n(cat({port(0xfffc, 8), port(0xfff8, 8), END, END, END}));
    BiosDev dev;
    ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
    EXPECT_TRUE(dev.res(IORESOURCE_IO, 0)->flags & IORESOURCE_DISABLED);
    EXPECT_FALSE(dev.res(IORESOURCE_IO, 1)->flags & IORESOURCE_DISABLED);
}

TEST_F(PnpBios, UnknownItemsAndWrongLengthsAreSkippedWithAMessage)
{
    // A 4-byte DMA item, a reserved small item, then a good IRQ.
    Node n(cat({{0x2c, 1, 2, 3, 4}, {0x58}, irq(0x0010), END, END, END}));
    BiosDev dev;
    ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
    EXPECT_NE(host_printk_log().find("unknown tag 0x5 length 4"), std::string::npos);
    EXPECT_NE(host_printk_log().find("unknown tag 0xb length 0"), std::string::npos);
    ASSERT_NE(dev.res(IORESOURCE_IRQ, 0), nullptr);
    EXPECT_EQ(dev.res(IORESOURCE_IRQ, 0)->start, 4u);
    EXPECT_EQ(dev.res(IORESOURCE_DMA, 0), nullptr);
}

TEST_F(PnpBios, StreamsThatRunPastTheNodeFailWithoutReadingBeyondIt)
{
    struct Case {
        const char *what;
        std::vector<u8> data;
    } cases[] = {
        {"no end tag", cat({irq(0x0010)})},
        {"large item longer than the node", {0x81, 0x40, 0x00, 0x01, 0x00}},
        {"large tag cut in its length", {0x86, 0x09}},
        {"small item cut", {0x47, 0x01, 0xf8}},
        {"options without an end", cat({END, irq(0x0010)})},
        {"ids without an end", cat({END, END, {0x1c, 0x41, 0xd0, 0x05, 0x01}})},
    };
    for (auto &c : cases) {
        host_printk_log().clear();
        Node n(c.data);
        BiosDev dev;
        EXPECT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), -EIO) << c.what;
        EXPECT_NE(host_printk_log().find("no end tag in resource structure"), std::string::npos) << c.what;
    }
}

// ---- possible resources and ids

TEST_F(PnpBios, OptionsFollowDependentSets)
{
    std::vector<u8> opts = {
        0x22, 0x38, 0x00,                                     // IRQ 3-5, high edge by default
        0x31, 0x00,                                           // start dependent, preferred
        0x47, 0x01, 0xf8, 0x03, 0xf8, 0x03, 0x01, 0x08,       // port 0x3f8, 16-bit decode
        0x30,                                                 // start dependent, acceptable
        0x4b, 0xf8, 0x02, 0x08,                               // fixed port 0x2f8
        0x38,                                                 // end dependent
        0x2a, 0x0a, 0x05,                                     // DMA 1 and 3
        0x23, 0x00, 0x80, 0x08,                               // IRQ 15, low level
    };
    Node n(cat({END, opts, END, END}));
    BiosDev dev;
    ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
    auto o = dev.options();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0]->type, IORESOURCE_IRQ);
    EXPECT_FALSE(pnp_option_is_dependent(o[0]));
    EXPECT_EQ(o[0]->u.irq.flags, IORESOURCE_IRQ_HIGHEDGE);
    EXPECT_TRUE(test_bit(3, o[0]->u.irq.map.bits) && test_bit(5, o[0]->u.irq.map.bits));
    EXPECT_FALSE(test_bit(6, o[0]->u.irq.map.bits));

    EXPECT_TRUE(pnp_option_is_dependent(o[1]));
    EXPECT_EQ(pnp_option_priority(o[1]), (unsigned)PNP_RES_PRIORITY_PREFERRED);
    EXPECT_EQ(o[1]->u.port.min, 0x3f8u);
    EXPECT_EQ(o[1]->u.port.size, 8u);
    EXPECT_EQ(o[1]->u.port.flags, IORESOURCE_IO_16BIT_ADDR);

    EXPECT_TRUE(pnp_option_is_dependent(o[2]));
    EXPECT_EQ(pnp_option_priority(o[2]), (unsigned)PNP_RES_PRIORITY_ACCEPTABLE);
    EXPECT_NE(pnp_option_set(o[1]), pnp_option_set(o[2]));
    EXPECT_EQ(o[2]->u.port.min, 0x2f8u);
    EXPECT_EQ(o[2]->u.port.max, 0x2f8u);
    EXPECT_EQ(o[2]->u.port.flags, IORESOURCE_IO_FIXED);

    EXPECT_FALSE(pnp_option_is_dependent(o[3]));
    EXPECT_EQ(o[3]->u.dma.map, 0x0a);
    EXPECT_EQ(o[3]->u.dma.flags, 0x05);
    EXPECT_EQ(o[4]->u.irq.flags, IORESOURCE_IRQ_LOWLEVEL);
}

TEST_F(PnpBios, CompatibleIdsAndName)
{
    std::vector<u8> ids = {0x1c, 0x41, 0xd0, 0x05, 0x01};              // PNP0501
    std::vector<u8> name = {0x82, 5, 0, 'C', 'O', 'M', ' ', '1'};
    std::string longname(60, 'x');
    std::vector<u8> big = {0x82, 60, 0};
    big.insert(big.end(), longname.begin(), longname.end());
    {
        Node n(cat({END, END, ids, name, END}));
        BiosDev dev;
        ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
        ASSERT_NE(dev.d->id->next, nullptr);
        EXPECT_STREQ(dev.d->id->next->id, "PNP0501");
        EXPECT_STREQ(dev.d->name, "COM 1");
    }
    {
        Node n(cat({END, END, big, END}));
        BiosDev dev;
        ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
        EXPECT_EQ(strlen(dev.d->name), (size_t)PNP_NAME_LEN - 2);
    }
}

// ---- writing back

TEST_F(PnpBios, WrittenResourcesReadBackTheSame)
{
    Node n(cat({irq(0x0010), dma(0x02), port(0x3f8, 8), fixed_port(0x60, 1), mem24(0x00d0, 0x0040),
                fixed_mem32(0xfed00000, 0x400), {0x79, 0}, END, END}));
    BiosDev dev;
    ASSERT_EQ(pnpbios_parse_data_stream(dev.d, n.node()), 0);
    // New choices: the manager would assign these.
    dev.res(IORESOURCE_IRQ, 0)->start = dev.res(IORESOURCE_IRQ, 0)->end = 7;
    dev.res(IORESOURCE_IO, 0)->start = 0x2f8;
    dev.res(IORESOURCE_IO, 0)->end = 0x2ff;
    dev.res(IORESOURCE_MEM, 0)->start = 0xe000;
    dev.res(IORESOURCE_MEM, 0)->end = 0xe000 + 0x2000 - 1;
    dev.res(IORESOURCE_DMA, 0)->flags |= IORESOURCE_DISABLED;
    ASSERT_EQ(pnpbios_write_resources_to_node(dev.d, n.node()), 0);

    EXPECT_EQ(n.data()[1], 0x80); // IRQ mask 1 << 7
    EXPECT_EQ(n.data()[2], 0x00);
    EXPECT_EQ(n.data()[4], 0x00); // DMA disabled writes zeros

    BiosDev again;
    ASSERT_EQ(pnpbios_read_resources_from_node(again.d, n.node()), 0);
    EXPECT_EQ(again.res(IORESOURCE_IRQ, 0)->start, 7u);
    EXPECT_TRUE(again.res(IORESOURCE_DMA, 0)->flags & IORESOURCE_DISABLED);
    EXPECT_EQ(again.res(IORESOURCE_IO, 0)->start, 0x2f8u);
    EXPECT_EQ(again.res(IORESOURCE_IO, 0)->end, 0x2ffu);
    EXPECT_EQ(again.res(IORESOURCE_IO, 1)->start, 0x60u);
    EXPECT_EQ(again.res(IORESOURCE_MEM, 0)->start, 0xe000u);
    EXPECT_EQ(again.res(IORESOURCE_MEM, 0)->end, 0xffffu);
    EXPECT_EQ(again.res(IORESOURCE_MEM, 1)->start, 0xfed00000u);
}

TEST_F(PnpBios, WritingNeedsAnEndTag)
{
    Node n(cat({irq(0x0010)}));
    BiosDev dev;
    EXPECT_EQ(pnpbios_write_resources_to_node(dev.d, n.node()), -EIO);
    EXPECT_NE(host_printk_log().find("no end tag in resource structure"), std::string::npos);
}

TEST_F(PnpBios, DisablingZeroesEveryAllocatedItemUpToTheEnd)
{
    auto opts = irq(0x0038);
    Node n(cat({irq(0x0010), port(0x3f8, 8), END, opts, END, END}));
    ASSERT_EQ(pnpbios_zero_allocated_data(n.node()), 0);
    const u8 *d = n.data();
    EXPECT_EQ(d[0], 0x22);
    EXPECT_EQ(d[1] | d[2], 0);
    EXPECT_EQ(d[3], 0x47);
    for (int i = 4; i < 11; i++)
        EXPECT_EQ(d[i], 0) << i;
    EXPECT_EQ(d[11], 0x79);
    EXPECT_EQ(d[14], 0x38); // the options stream is untouched
    Node bad(cat({irq(0x0010)}));
    EXPECT_EQ(pnpbios_zero_allocated_data(bad.node()), -EIO);
}
