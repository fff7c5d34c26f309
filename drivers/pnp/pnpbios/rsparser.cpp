// The PnP BIOS's node data: three streams in the ISA PnP resource-data
// format (allocated resources, possible resources, compatible ids), read
// into a device's resources, options and ids, and the allocated stream
// rewritten from the device's resources.  Also the installation
// structure's check.  Every item is bounded by the node's own size: a
// stream that runs past it counts as one without an end tag.  Nothing
// here calls the BIOS or sleeps beyond the allocations of the core.
#include <tovix/errno.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#include "pnpbios.h"

extern "C" void pcibios_penalize_isa_irq(int irq, int active);

namespace {

// Item names: small items carry theirs in bits 3-6, large ones are the byte.
enum : int {
    SMALL_TAG_PNPVERNO = 0x01,
    SMALL_TAG_LOGDEVID = 0x02,
    SMALL_TAG_COMPATDEVID = 0x03,
    SMALL_TAG_IRQ = 0x04,
    SMALL_TAG_DMA = 0x05,
    SMALL_TAG_STARTDEP = 0x06,
    SMALL_TAG_ENDDEP = 0x07,
    SMALL_TAG_PORT = 0x08,
    SMALL_TAG_FIXEDPORT = 0x09,
    SMALL_TAG_VENDOR = 0x0e,
    SMALL_TAG_END = 0x0f,
    LARGE_TAG_MEM = 0x81,
    LARGE_TAG_ANSISTR = 0x82,
    LARGE_TAG_VENDOR = 0x84,
    LARGE_TAG_MEM32 = 0x85,
    LARGE_TAG_FIXEDMEM32 = 0x86,
};

u16 le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
u32 le32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
void put16(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
void put32(u8 *p, u32 v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// One item of a stream: p[0] is its tag byte, its data follow.
struct item {
    u8 *p;
    int tag;
    int len;
    u8 *next;
};

// Decodes the item at p; false when it does not fit before end.
bool read_item(u8 *p, u8 *end, item *it)
{
    if (p >= end)
        return false;
    it->p = p;
    if (p[0] & 0x80) {
        if (end - p < 3)
            return false;
        it->tag = p[0];
        it->len = le16(p + 1);
        it->next = p + 3 + it->len;
    } else {
        it->tag = (p[0] >> 3) & 0x0f;
        it->len = p[0] & 0x07;
        it->next = p + 1 + it->len;
    }
    return it->next <= end;
}

// Whether a known item has the length its format fixes; unknown items pass
// here and are reported by the walker.
bool length_ok(const item &it)
{
    switch (it.tag) {
    case SMALL_TAG_IRQ:
        return it.len == 2 || it.len == 3;
    case SMALL_TAG_DMA:
        return it.len == 2;
    case SMALL_TAG_PORT:
        return it.len == 7;
    case SMALL_TAG_FIXEDPORT:
        return it.len == 3;
    case SMALL_TAG_STARTDEP:
        return it.len <= 1;
    case SMALL_TAG_ENDDEP:
        return it.len == 0;
    case SMALL_TAG_COMPATDEVID:
        return it.len == 4;
    case LARGE_TAG_MEM:
    case LARGE_TAG_FIXEDMEM32:
        return it.len == 9;
    case LARGE_TAG_MEM32:
        return it.len == 17;
    default:
        return true;
    }
}

void unknown_tag(const item &it) { pr_err("unknown tag %#x length %d\n", it.tag, it.len); }

void no_end_tag() { pr_err("no end tag in resource structure\n"); }

enum class step { taken, unknown, fail };

// Walks one resource stream to its end tag, handing every item to take with
// its tag (-1 for a known item of the wrong length, which is reported as
// unknown, as is every tag take does not know).  The address after the end
// tag, or null when take failed or the stream has no end tag.
template <typename Take> u8 *walk_stream(u8 *p, u8 *end, Take take)
{
    item it;
    while (read_item(p, end, &it)) {
        int tag = length_ok(it) ? it.tag : -1;
        if (tag == SMALL_TAG_END)
            return it.p + 2;
        step r = take(tag, it);
        if (r == step::fail)
            return nullptr;
        if (r == step::unknown)
            unknown_tag(it);
        p = it.next;
    }
    no_end_tag();
    return nullptr;
}

// ---- allocated resources

void add_allocated_irq(struct pnp_dev *dev, int irq)
{
    if (irq < 0) {
        pnp_add_irq_resource(dev, -1, IORESOURCE_DISABLED);
        return;
    }
    pcibios_penalize_isa_irq(irq, 1);
    pnp_add_irq_resource(dev, irq, 0);
}

void add_allocated_port(struct pnp_dev *dev, u32 start, u32 len)
{
    u32 end = start + len - 1;
    int flags = (len == 0 || end >= 0x10003) ? IORESOURCE_DISABLED : 0;
    pnp_add_io_resource(dev, start, end, flags);
}

void add_allocated_mem(struct pnp_dev *dev, u32 start, u32 len)
{
    int flags = len == 0 ? IORESOURCE_DISABLED : 0;
    pnp_add_mem_resource(dev, start, start + len - 1, flags);
}

// The highest set bit of a mask, -1 for none.
int highest_bit(unsigned int mask) { return mask ? 31 - __builtin_clz(mask) : -1; }

u8 *parse_allocated(struct pnp_dev *dev, u8 *p, u8 *end)
{
    pnp_init_resources(dev);
    return walk_stream(p, end, [&](int tag, const item &it) {
        const u8 *d = it.p;
        switch (tag) {
        case SMALL_TAG_IRQ:
            add_allocated_irq(dev, highest_bit(le16(d + 1)));
            return step::taken;
        case SMALL_TAG_DMA:
            {
                int dma = highest_bit(d[1]);
                pnp_add_dma_resource(dev, dma, dma < 0 ? IORESOURCE_DISABLED : 0);
            }
            return step::taken;
        case SMALL_TAG_PORT:
            add_allocated_port(dev, le16(d + 2), d[7]);
            return step::taken;
        case SMALL_TAG_FIXEDPORT:
            add_allocated_port(dev, le16(d + 1), d[3]);
            return step::taken;
        case LARGE_TAG_MEM:
            add_allocated_mem(dev, (u32)le16(d + 4) << 8, (u32)le16(d + 10) << 8);
            return step::taken;
        case LARGE_TAG_MEM32:
            add_allocated_mem(dev, le32(d + 4), le32(d + 16));
            return step::taken;
        case LARGE_TAG_FIXEDMEM32:
            add_allocated_mem(dev, le32(d + 4), le32(d + 8));
            return step::taken;
        case SMALL_TAG_VENDOR:
        case LARGE_TAG_ANSISTR:
        case LARGE_TAG_VENDOR:
            return step::taken;
        default:
            return step::unknown;
        }
    });
}

// ---- possible resources

u8 *parse_options(struct pnp_dev *dev, u8 *p, u8 *end)
{
    unsigned int option_flags = 0;
    return walk_stream(p, end, [&](int tag, const item &it) {
        const u8 *d = it.p;
        switch (tag) {
        case SMALL_TAG_IRQ: {
            struct pnp_irq_mask map;
            bitmap_zero(map.bits, PNP_IRQ_NR);
            unsigned int bits = le16(d + 1);
            for (int i = 0; i < 16; i++)
                if (bits & (1u << i))
                    __set_bit(i, map.bits);
            unsigned char flags = it.len == 3 ? d[3] : IORESOURCE_IRQ_HIGHEDGE;
            pnp_register_irq_resource(dev, option_flags, &map, flags);
            return step::taken;
        }
        case SMALL_TAG_DMA:
            pnp_register_dma_resource(dev, option_flags, d[1], d[2]);
            return step::taken;
        case SMALL_TAG_PORT:
            pnp_register_port_resource(dev, option_flags, le16(d + 2), le16(d + 4), d[6], d[7],
                                       d[1] ? IORESOURCE_IO_16BIT_ADDR : 0);
            return step::taken;
        case SMALL_TAG_FIXEDPORT:
            pnp_register_port_resource(dev, option_flags, le16(d + 1), le16(d + 1), 0, d[3], IORESOURCE_IO_FIXED);
            return step::taken;
        case SMALL_TAG_STARTDEP:
            option_flags = pnp_new_dependent_set(dev, it.len == 1 ? d[1] : PNP_RES_PRIORITY_ACCEPTABLE);
            return step::taken;
        case SMALL_TAG_ENDDEP:
            option_flags = 0;
            return step::taken;
        case LARGE_TAG_MEM:
            pnp_register_mem_resource(dev, option_flags, (u32)le16(d + 4) << 8, (u32)le16(d + 6) << 8, le16(d + 8),
                                      (u32)le16(d + 10) << 8, d[3]);
            return step::taken;
        case LARGE_TAG_MEM32:
            pnp_register_mem_resource(dev, option_flags, le32(d + 4), le32(d + 8), le32(d + 12), le32(d + 16), d[3]);
            return step::taken;
        case LARGE_TAG_FIXEDMEM32:
            pnp_register_mem_resource(dev, option_flags, le32(d + 4), le32(d + 4), 0, le32(d + 8), d[3]);
            return step::taken;
        default:
            return step::unknown;
        }
    });
}

// ---- compatible ids

u8 *parse_compatible_ids(struct pnp_dev *dev, u8 *p, u8 *end)
{
    char id[PNP_ID_LEN];
    return walk_stream(p, end, [&](int tag, const item &it) {
        const u8 *d = it.p;
        switch (tag) {
        case LARGE_TAG_ANSISTR: {
            int n = it.len < PNP_NAME_LEN ? it.len : PNP_NAME_LEN - 2;
            memcpy(dev->name, d + 3, (size_t)n);
            dev->name[n] = '\0';
            return step::taken;
        }
        case SMALL_TAG_COMPATDEVID:
            pnp_eisa_id_to_string(le32(d + 1) & 0x7fffffffu, id);
            return pnp_add_id(dev, id) ? step::taken : step::fail;
        default:
            return step::unknown;
        }
    });
}

u8 *node_end(struct pnp_bios_node *node)
{
    // A size below the header leaves no data at all.
    u8 *base = (u8 *)node;
    return node->size > sizeof(*node) ? base + node->size : node->data;
}

// ---- writing the allocated stream back

struct counters {
    unsigned int irq, dma, port, mem;
};

struct resource *usable(struct pnp_dev *dev, unsigned long type, unsigned int *n)
{
    struct resource *res = pnp_get_resource(dev, type, (*n)++);
    if (!res || (res->flags & IORESOURCE_DISABLED))
        return nullptr;
    return res;
}

} // namespace

extern "C" enum pnpbios_header_verdict pnpbios_check_header(const struct pnp_bios_install_struct *header,
                                                            size_t avail)
{
    if (header->length == 0)
        return PNPBIOS_HEADER_INVALID;
    if (header->length > avail)
        return PNPBIOS_HEADER_CORRUPTED;
    const u8 *p = reinterpret_cast<const u8 *>(header);
    u8 sum = 0;
    for (unsigned int i = 0; i < header->length; i++)
        sum = (u8)(sum + p[i]);
    if (sum)
        return PNPBIOS_HEADER_CORRUPTED;
    if (header->version < 0x10)
        return PNPBIOS_HEADER_UNSUPPORTED;
    return PNPBIOS_HEADER_GOOD;
}

extern "C" int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    return parse_allocated(dev, node->data, node_end(node)) ? 0 : -EIO;
}

extern "C" int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    u8 *end = node_end(node);
    u8 *p = parse_allocated(dev, node->data, end);
    if (!p)
        return -EIO;
    p = parse_options(dev, p, end);
    if (!p)
        return -EIO;
    p = parse_compatible_ids(dev, p, end);
    if (!p)
        return -EIO;
    return 0;
}

extern "C" int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node)
{
    counters c{};
    u8 *p = node->data;
    u8 *end = node_end(node);
    u8 *after = walk_stream(p, end, [&](int tag, const item &it) {
        u8 *d = it.p;
        struct resource *res;
        switch (tag) {
        case SMALL_TAG_IRQ: {
            res = usable(dev, IORESOURCE_IRQ, &c.irq);
            u32 mask = res && res->start < 16 ? 1u << res->start : 0;
            put16(d + 1, mask);
            return step::taken;
        }
        case SMALL_TAG_DMA:
            res = usable(dev, IORESOURCE_DMA, &c.dma);
            d[1] = res && res->start < 8 ? (u8)(1u << res->start) : 0;
            return step::taken;
        case SMALL_TAG_PORT: {
            res = usable(dev, IORESOURCE_IO, &c.port);
            u32 start = res ? (u32)res->start : 0;
            put16(d + 2, start);
            put16(d + 4, start);
            d[7] = res ? (u8)pnp_resource_len(res) : 0;
            return step::taken;
        }
        case SMALL_TAG_FIXEDPORT:
            res = usable(dev, IORESOURCE_IO, &c.port);
            put16(d + 1, res ? (u32)res->start : 0);
            d[3] = res ? (u8)pnp_resource_len(res) : 0;
            return step::taken;
        case LARGE_TAG_MEM: {
            res = usable(dev, IORESOURCE_MEM, &c.mem);
            u32 start = res ? (u32)res->start >> 8 : 0;
            put16(d + 4, start);
            put16(d + 6, start);
            put16(d + 10, res ? (u32)pnp_resource_len(res) >> 8 : 0);
            return step::taken;
        }
        case LARGE_TAG_MEM32: {
            res = usable(dev, IORESOURCE_MEM, &c.mem);
            u32 start = res ? (u32)res->start : 0;
            put32(d + 4, start);
            put32(d + 8, start);
            put32(d + 16, res ? (u32)pnp_resource_len(res) : 0);
            return step::taken;
        }
        case LARGE_TAG_FIXEDMEM32:
            res = usable(dev, IORESOURCE_MEM, &c.mem);
            put32(d + 4, res ? (u32)res->start : 0);
            put32(d + 8, res ? (u32)pnp_resource_len(res) : 0);
            return step::taken;
        case SMALL_TAG_VENDOR:
        case LARGE_TAG_VENDOR:
            return step::taken;
        default:
            return step::unknown;
        }
    });
    return after ? 0 : -EIO;
}

extern "C" int pnpbios_zero_allocated_data(struct pnp_bios_node *node)
{
    u8 *p = node->data;
    u8 *end = node_end(node);
    item it;
    while (read_item(p, end, &it)) {
        if (it.tag == SMALL_TAG_END)
            return 0;
        u8 *data = it.p + ((it.p[0] & 0x80) ? 3 : 1);
        memset(data, 0, (size_t)it.len);
        p = it.next;
    }
    return -EIO;
}
