// Socket-filter programs on packets: absolute and indirect loads inside,
// across and outside the linear bytes, header-relative offsets, the IPv4
// header-length load, the length loads and every ancillary load, each
// checked, converted and run as an attach would, over a packet record of
// this file's own (the packet side of <tovix/filter.h> below).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/string.h>
#include <uapi/tovix/netlink.h>

namespace bpf_packet_testing {

struct fake_dev {
    int ifindex;
    u16 type;
};

struct fake_packet;

// What the converter loads straight from the record: the context a
// program runs on.
struct fake_meta {
    u32 len = 0;
    u16 protocol = 0; // network order
    u8 pkt_type = 0;  // low 3 bits; the others junk
    const fake_dev *dev = nullptr;
    u32 mark = 0;
    u16 queue_mapping = 0;
    u32 hash = 0;
    u16 vlan_tci = 0;
    fake_packet *owner = nullptr;
};

// The packet: `bytes` is the whole packet, of which the first `linear`
// lie in the buffer after `headroom` bytes of head room; the rest is
// reached only by copying, as paged bytes are.  Bytes of the buffer past
// the linear ones are junk, so a load that reads them in place shows.
struct fake_packet {
    fake_meta meta;
    u32 pay_offset = 0;
    std::vector<u8> bytes;
    std::vector<u8> buffer;
    unsigned int headroom = 16;
    unsigned int linear = 0;
    int network = 0; // header offsets from the packet's first byte
    int mac = 0;
    int copies = 0;

    explicit fake_packet(std::vector<u8> b, unsigned int lin = ~0u) : bytes(std::move(b))
    {
        meta.owner = this;
        meta.len = (u32)bytes.size();
        linear = lin > meta.len ? meta.len : lin;
        buffer.assign(headroom + linear + 32, 0xee);
        memcpy(buffer.data() + headroom, bytes.data(), linear);
    }
    fake_packet(const fake_packet &) = delete;
    fake_packet &operator=(const fake_packet &) = delete;
    const u8 *data() const { return buffer.data() + headroom; }
};

fake_packet *owner_of(const void *ctx) { return static_cast<const fake_meta *>(ctx)->owner; }

// The layout the converter reads; a case may hide the packet type.
bool hide_pkt_type = false;

u32 next_random = 0x9e3779b9;

} // namespace bpf_packet_testing

using bpf_packet_testing::fake_meta;
using bpf_packet_testing::fake_packet;
using bpf_packet_testing::owner_of;

extern "C" {

void bpf_get_packet_layout(struct bpf_packet_layout *l)
{
    l->len = offsetof(fake_meta, len);
    l->protocol = offsetof(fake_meta, protocol);
    l->pkt_type = bpf_packet_testing::hide_pkt_type ? -1 : (s16)offsetof(fake_meta, pkt_type);
    l->dev = offsetof(fake_meta, dev);
    l->dev_ifindex = offsetof(bpf_packet_testing::fake_dev, ifindex);
    l->dev_type = offsetof(bpf_packet_testing::fake_dev, type);
    l->mark = offsetof(fake_meta, mark);
    l->queue_mapping = offsetof(fake_meta, queue_mapping);
    l->hash = offsetof(fake_meta, hash);
    l->vlan_tci = offsetof(fake_meta, vlan_tci);
}

void bpf_get_packet_view(const void *ctx, struct bpf_packet_view *v)
{
    const fake_packet *p = owner_of(ctx);
    v->head = p->buffer.data();
    v->data = p->data();
    v->tail = p->data() + p->linear;
    v->network = p->data() + p->network;
    v->mac = p->data() + p->mac;
    v->len = p->meta.len;
}

const void *bpf_packet_pointer(const void *ctx, int offset, unsigned int size, void *buf)
{
    fake_packet *p = owner_of(ctx);
    EXPECT_GE(offset, 0);
    if ((u64)offset + size <= p->linear)
        return p->data() + offset;
    if ((u64)offset + size > p->meta.len)
        return nullptr;
    p->copies++;
    memcpy(buf, p->bytes.data() + offset, size);
    return buf;
}

u32 bpf_packet_pay_offset(const void *ctx) { return owner_of(ctx)->pay_offset; }

u32 prandom_u32(void)
{
    u32 v = bpf_packet_testing::next_random;
    bpf_packet_testing::next_random = v * 1664525u + 1013904223u;
    return v;
}

} // extern "C"

namespace bpf_packet_testing {

namespace {

using prog = std::vector<sock_filter>;

sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

constexpr u32 AD(int code) { return (u32)(SKF_AD_OFF + code); }
const sock_filter RET_A = S(BPF_RET | BPF_A, 0);
const sock_filter RET_99 = S(BPF_RET | BPF_K, 99);

// Checks and converts p as an attach does; runs it on a packet.
struct filter_prog {
    std::vector<sock_filter_int> insns;
    int err;

    explicit filter_prog(const prog &p)
    {
        err = sk_chk_filter(p.data(), (unsigned int)p.size());
        int len = 0;
        if (!err)
            err = sk_convert_filter(p.data(), (int)p.size(), nullptr, &len);
        if (!err) {
            insns.resize((size_t)len);
            err = sk_convert_filter(p.data(), (int)p.size(), insns.data(), &len);
        }
    }
    u32 run(const fake_packet &pkt) const { return __sk_run_filter(&pkt.meta, insns.data()); }
};

// Packet bytes 0, 1, 2, ... n - 1 (plus a seed).
std::vector<u8> counting(size_t n, u8 seed = 0)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (u8)(seed + i);
    return b;
}

struct load_case {
    const char *what;
    prog p;
    unsigned int linear; // of 20 counting bytes 0x10.. (~0u: all)
    u32 ret;
    int copies; // loads served by copying
};

// Loads of each size at absolute and indirect offsets: in place, across the
// end of the linear bytes (copied), past the packet (the program ends with
// 0 at once: the return after it is never reached).
TEST(BpfPacketLoads, AbsoluteAndIndirect)
{
    const u32 W8 = 0x18191a1b;
    const std::vector<load_case> cases = {
        {"word at 8", {S(BPF_LD | BPF_W | BPF_ABS, 8), RET_A}, ~0u, W8, 0},
        {"half at 18, the last two bytes", {S(BPF_LD | BPF_H | BPF_ABS, 18), RET_A}, ~0u, 0x2223, 0},
        {"byte at 19", {S(BPF_LD | BPF_B | BPF_ABS, 19), RET_A}, ~0u, 0x23, 0},
        {"word at 17 runs past the end", {S(BPF_LD | BPF_W | BPF_ABS, 17), RET_99}, ~0u, 0, 0},
        {"byte at 20 is past the end", {S(BPF_LD | BPF_B | BPF_ABS, 20), RET_99}, ~0u, 0, 0},
        {"half at 0x7fffffff", {S(BPF_LD | BPF_H | BPF_ABS, 0x7fffffff), RET_99}, ~0u, 0, 0},
        {"word straddling the linear end", {S(BPF_LD | BPF_W | BPF_ABS, 8), RET_A}, 10, W8, 1},
        {"word wholly in the paged part", {S(BPF_LD | BPF_W | BPF_ABS, 12), RET_A}, 10, 0x1c1d1e1f, 1},
        {"word in the linear part, packet paged", {S(BPF_LD | BPF_W | BPF_ABS, 4), RET_A}, 10, 0x14151617, 0},
        {"indirect half at X 4 + 2",
         {S(BPF_LDX | BPF_IMM, 4), S(BPF_LD | BPF_H | BPF_IND, 2), RET_A}, ~0u, 0x1617, 0},
        {"indirect byte at X 19 + 0", {S(BPF_LDX | BPF_IMM, 19), S(BPF_LD | BPF_B | BPF_IND, 0), RET_A}, ~0u, 0x23, 0},
        {"indirect word at X 10 + 8 past the end",
         {S(BPF_LDX | BPF_IMM, 10), S(BPF_LD | BPF_W | BPF_IND, 8), RET_99}, ~0u, 0, 0},
        // X + k wraps to a small positive offset: 32-bit arithmetic.
        {"indirect X 0xfffffffe + 3 is offset 1",
         {S(BPF_LDX | BPF_IMM, 0xfffffffe), S(BPF_LD | BPF_B | BPF_IND, 3), RET_A}, ~0u, 0x11, 0},
        {"indirect X 0xfffffff0 + 2 is negative, no header",
         {S(BPF_LDX | BPF_IMM, 0xfffffff0), S(BPF_LD | BPF_B | BPF_IND, 2), RET_99}, ~0u, 0, 0},
        // A load that fails stops the program even with work after it.
        {"failed load ends before a store and return",
         {S(BPF_LD | BPF_IMM, 5), S(BPF_LD | BPF_B | BPF_ABS, 64), S(BPF_ST, 0), S(BPF_LD | BPF_MEM, 0), RET_A},
         ~0u, 0, 0},
    };
    for (const auto &c : cases) {
        filter_prog f(c.p);
        ASSERT_EQ(f.err, 0) << c.what;
        fake_packet pkt(counting(20, 0x10), c.linear);
        EXPECT_EQ(f.run(pkt), c.ret) << c.what;
        EXPECT_EQ(pkt.copies, c.copies) << c.what;
    }

    // A loaded word with its top bit set against a constant with its top
    // bit set: equal, not sign-extended apart.
    filter_prog high({S(BPF_LD | BPF_W | BPF_ABS, 0), J(BPF_JMP | BPF_JEQ | BPF_K, 0x80000001, 0, 1), RET_99,
                      S(BPF_RET | BPF_K, 1)});
    ASSERT_EQ(high.err, 0);
    EXPECT_EQ(high.run(fake_packet({0x80, 0, 0, 1})), 99u);
    EXPECT_EQ(high.run(fake_packet({0x80, 0, 0, 2})), 1u);
}

// Offsets below 0 address the headers: from SKF_NET_OFF the network
// header, from SKF_LL_OFF the link-layer one; only bytes between the
// buffer's head and the end of its linear bytes.
TEST(BpfPacketLoads, HeaderRelative)
{
    // An Ethernet header at -14 (in the head room is not enough: it must
    // be inside the buffer), then a 20-byte IPv4 header and 8 bytes more.
    std::vector<u8> frame = counting(42, 0x40);
    frame[14 + 9] = 17; // IPv4 protocol
    struct row {
        const char *what;
        sock_filter load;
        int data_at; // packet offset 0 is this byte of the frame
        u32 ret;
    };
    const std::vector<row> rows = {
        {"protocol byte through the network header", S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 9), 14, 17},
        {"network header, data at the transport header", S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 9), 34,
         17},
        {"type word through the link-layer header", S(BPF_LD | BPF_H | BPF_ABS, (u32)SKF_LL_OFF + 12), 14,
         0x4c4d},
        {"last linear byte through the network header", S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 27), 14,
         0x40 + 41},
        {"word running past the tail", S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_NET_OFF + 25), 14, 0},
        {"far past the network header", S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 0xfe000), 14, 0},
        {"just below SKF_NET_OFF is link-layer relative",
         S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF - 1), 14, 0},
        {"below SKF_LL_OFF addresses nothing", S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_LL_OFF - 1), 14, 0},
        {"the lowest offset", S(BPF_LD | BPF_B | BPF_ABS, 0x80000000), 14, 0},
    };
    for (const auto &r : rows) {
        filter_prog f({r.load, RET_A});
        ASSERT_EQ(f.err, 0) << r.what;
        // The whole frame lies in the buffer, and the packet starts at data_at.
        fake_packet pkt(frame);
        pkt.headroom = 0;
        pkt.buffer = frame;
        pkt.buffer.resize(frame.size() + 16, 0xee);
        pkt.headroom = (unsigned int)r.data_at;
        pkt.meta.len = pkt.linear = (u32)frame.size() - (u32)r.data_at;
        pkt.bytes.assign(frame.begin() + r.data_at, frame.end());
        pkt.mac = -r.data_at;
        pkt.network = 14 - r.data_at;
        EXPECT_EQ(f.run(pkt), r.ret) << r.what;
    }
    // A link-layer header that was never set lies before the head.
    filter_prog f({S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_LL_OFF), RET_A});
    fake_packet pkt(frame);
    pkt.mac = -(int)pkt.headroom - 1;
    EXPECT_EQ(f.run(pkt), 0u);
    pkt.mac = -(int)pkt.headroom;
    EXPECT_EQ(f.run(pkt), 0xeeu) << "the head's first byte is inside";
}

// X = 4 * (P[k] & 0xf) with A kept; a byte past the end ends the program.
TEST(BpfPacketLoads, IpHeaderLength)
{
    std::vector<u8> b = counting(40);
    b[14] = 0x46; // IHL 6: 24 bytes
    filter_prog sum({S(BPF_LD | BPF_IMM, 7), S(BPF_LDX | BPF_B | BPF_MSH, 14), S(BPF_ALU | BPF_ADD | BPF_X, 0),
                     RET_A});
    ASSERT_EQ(sum.err, 0);
    EXPECT_EQ(sum.run(fake_packet(b)), 7u + 24u);
    b[14] = 0xf0; // only the low nibble counts
    EXPECT_EQ(sum.run(fake_packet(b)), 7u);

    filter_prog past({S(BPF_LD | BPF_IMM, 7), S(BPF_LDX | BPF_B | BPF_MSH, 40), RET_99});
    ASSERT_EQ(past.err, 0);
    EXPECT_EQ(past.run(fake_packet(b)), 0u);

    // The usual use: a UDP port behind an IPv4 header of any length.
    b[14] = 0x46;
    b.resize(64, 0);
    b[14 + 24 + 2] = 0x01, b[14 + 24 + 3] = 0x3f;
    filter_prog port({S(BPF_LDX | BPF_B | BPF_MSH, 14), S(BPF_LD | BPF_H | BPF_IND, 16),
                      J(BPF_JMP | BPF_JEQ | BPF_K, 319, 0, 1), S(BPF_RET | BPF_K, 0xffff), S(BPF_RET | BPF_K, 0)});
    ASSERT_EQ(port.err, 0);
    EXPECT_EQ(port.run(fake_packet(b)), 0xffffu);
    b[14] = 0x45;
    EXPECT_EQ(port.run(fake_packet(b)), 0u);
}

// The length loads count the paged bytes too.
TEST(BpfPacketLoads, LengthLoads)
{
    fake_packet pkt(counting(300), 40);
    filter_prog a({S(BPF_LD | BPF_W | BPF_LEN, 0), RET_A});
    filter_prog x({S(BPF_LDX | BPF_W | BPF_LEN, 0), S(BPF_LD | BPF_IMM, 1), S(BPF_ALU | BPF_ADD | BPF_X, 0), RET_A});
    ASSERT_EQ(a.err, 0);
    ASSERT_EQ(x.err, 0);
    EXPECT_EQ(a.run(pkt), 300u);
    EXPECT_EQ(x.run(pkt), 301u);
}

struct ancillary_case {
    const char *what;
    prog p;
    u32 ret;
};

// Each metadata load, with neighbouring fields set to other values so a
// wrong field or width shows; the size bits of the load do not matter.
TEST(BpfPacketLoads, Ancillary)
{
    fake_dev dev{7, 772};
    fake_packet pkt(counting(32));
    pkt.meta.protocol = 0x0008; // 0x0800 in network order
    pkt.meta.pkt_type = 0xf8 | 3;
    pkt.meta.dev = &dev;
    pkt.meta.mark = 0xa5a5f00d;
    pkt.meta.queue_mapping = 0xbeef;
    pkt.meta.hash = 0x12345678;
    pkt.meta.vlan_tci = 0x1abc;
    pkt.pay_offset = 42;

    const std::vector<ancillary_case> cases = {
        {"protocol", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_PROTOCOL)), RET_A}, 0x0800},
        {"packet type, other bits masked", {S(BPF_LD | BPF_B | BPF_ABS, AD(SKF_AD_PKTTYPE)), RET_A}, 3},
        {"interface index", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_IFINDEX)), RET_A}, 7},
        {"hardware type", {S(BPF_LD | BPF_H | BPF_ABS, AD(SKF_AD_HATYPE)), RET_A}, 772},
        {"mark, by a byte-sized load", {S(BPF_LD | BPF_B | BPF_ABS, AD(SKF_AD_MARK)), RET_A}, 0xa5a5f00d},
        {"queue", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_QUEUE)), RET_A}, 0xbeef},
        {"receive hash", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RXHASH)), RET_A}, 0x12345678},
        {"cpu: the host plays CPU 0",
         {S(BPF_LD | BPF_IMM, 55), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_CPU)), RET_A}, 0},
        {"A xor X",
         {S(BPF_LD | BPF_IMM, 0xf0f0), S(BPF_LDX | BPF_IMM, 0x0ff0), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_ALU_XOR_X)),
          RET_A},
         0xff00},
        {"VLAN tag without the present bit", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG)), RET_A}, 0x0abc},
        {"VLAN tag present", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG_PRESENT)), RET_A}, 1},
        {"payload offset", {S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_PAY_OFFSET)), RET_A}, 42},
        // The helpers leave X alone (it lives in a callee-saved register).
        {"X survives a helper call",
         {S(BPF_LDX | BPF_IMM, 9), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_PAY_OFFSET)), S(BPF_MISC | BPF_TXA, 0),
          RET_A},
         9},
        {"scratch memory survives a helper call",
         {S(BPF_LD | BPF_IMM, 31), S(BPF_ST, 15), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_CPU)), S(BPF_LD | BPF_MEM, 15),
          RET_A},
         31},
    };
    for (const auto &c : cases) {
        filter_prog f(c.p);
        ASSERT_EQ(f.err, 0) << c.what;
        EXPECT_EQ(f.run(pkt), c.ret) << c.what;
    }

    // The other VLAN field values: bits above 12 stay, the tag can be 0.
    pkt.meta.vlan_tci = 0xf123;
    EXPECT_EQ(filter_prog({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG)), RET_A}).run(pkt), 0xe123u);
    EXPECT_EQ(filter_prog({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG_PRESENT)), RET_A}).run(pkt), 1u);
    pkt.meta.vlan_tci = 0x0fff;
    EXPECT_EQ(filter_prog({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_VLAN_TAG_PRESENT)), RET_A}).run(pkt), 0u);

    // Without a device the program ends there, returning the A it has.
    pkt.meta.dev = nullptr;
    for (int code : {SKF_AD_IFINDEX, SKF_AD_HATYPE}) {
        filter_prog f({S(BPF_LD | BPF_IMM, 1234), S(BPF_LD | BPF_W | BPF_ABS, AD(code)), RET_99});
        ASSERT_EQ(f.err, 0);
        EXPECT_EQ(f.run(pkt), 1234u) << code;
    }

    // Random: the generator's next numbers, one per load.
    next_random = 0x600d5eed;
    filter_prog r({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RANDOM)), S(BPF_ST, 0),
                   S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RANDOM)), S(BPF_LDX | BPF_MEM, 0),
                   S(BPF_ALU | BPF_SUB | BPF_X, 0), RET_A});
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.run(pkt), 0x600d5eedu * 1664525u + 1013904223u - 0x600d5eedu);
}

// Without the packet type's byte the converter leaves the load as a packet
// load, which cannot succeed: the program drops.
TEST(BpfPacketLoads, PacketTypeWithoutLayout)
{
    hide_pkt_type = true;
    filter_prog f({S(BPF_LD | BPF_B | BPF_ABS, AD(SKF_AD_PKTTYPE)), RET_99});
    hide_pkt_type = false;
    ASSERT_EQ(f.err, 0);
    fake_packet pkt(counting(8000));
    pkt.meta.pkt_type = 2;
    EXPECT_EQ(f.run(pkt), 0u);
    EXPECT_TRUE(host_printk_logged("Please fix convert_ancillary, as pkt_type couldn't be found!"));
}

void put_attr(std::vector<u8> &b, u16 type, const std::vector<u8> &payload)
{
    nlattr h{(u16)(sizeof(nlattr) + payload.size()), type};
    const u8 *hp = reinterpret_cast<const u8 *>(&h);
    b.insert(b.end(), hp, hp + sizeof(h));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
}

// Netlink attribute searches from offset A for type X: the found
// attribute's offset, 0 when absent, when A leaves no room for a header,
// or when the packet is not linear; the nested form searches inside the
// attribute at A, which must fit in the packet.
TEST(BpfPacketLoads, NetlinkAttributes)
{
    std::vector<u8> b(16, 0); // a message header's worth before the attributes
    put_attr(b, 1, {1, 2, 3, 4});     // at 16
    put_attr(b, 2, {5});              // at 24
    std::vector<u8> inner;
    put_attr(inner, 7, {9, 9});
    put_attr(inner, 8, {1, 2, 3, 4});
    put_attr(b, 3, inner);            // at 32, children at 36 and 44
    const u32 end = (u32)b.size();

    struct row {
        const char *what;
        u32 a, x;
        bool nest;
        u32 ret;
    };
    const std::vector<row> rows = {
        {"first", 16, 1, false, 16},
        {"second", 16, 2, false, 24},
        {"from the second on", 24, 1, false, 0},
        {"absent", 16, 9, false, 0},
        {"A at the last header's place", end - 4, 1, false, 0},
        {"A past room for a header", end - 3, 1, false, 0},
        {"A far out", 0xfffffff0, 1, false, 0},
        {"nested first", 32, 7, true, 36},
        {"nested second", 32, 8, true, 44},
        {"nested absent", 32, 1, true, 0},
        {"nested in a leaf", 16, 1, true, 0},
        {"nested A far out", 0xfffffff0, 7, true, 0},
    };
    for (const auto &r : rows) {
        filter_prog f({S(BPF_LD | BPF_IMM, r.a), S(BPF_LDX | BPF_IMM, r.x),
                       S(BPF_LD | BPF_W | BPF_ABS, AD(r.nest ? SKF_AD_NLATTR_NEST : SKF_AD_NLATTR)), RET_A});
        ASSERT_EQ(f.err, 0) << r.what;
        EXPECT_EQ(f.run(fake_packet(b)), r.ret) << r.what;
    }

    // A nest whose length runs past the packet.
    std::vector<u8> cut = b;
    cut.resize(40);
    filter_prog nest({S(BPF_LD | BPF_IMM, 32), S(BPF_LDX | BPF_IMM, 7),
                      S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_NLATTR_NEST)), RET_A});
    EXPECT_EQ(nest.run(fake_packet(cut)), 0u);
    EXPECT_EQ(nest.run(fake_packet(b)), 36u);
    // A paged packet is not searched.
    filter_prog flat({S(BPF_LD | BPF_IMM, 16), S(BPF_LDX | BPF_IMM, 2), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_NLATTR)),
                      RET_A});
    EXPECT_EQ(flat.run(fake_packet(b)), 24u);
    EXPECT_EQ(flat.run(fake_packet(b, end - 1)), 0u);
    EXPECT_EQ(nest.run(fake_packet(b, end - 1)), 0u);
    // Too short for any attribute.
    EXPECT_EQ(filter_prog({S(BPF_LD | BPF_IMM, 0), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_NLATTR)), RET_A})
                  .run(fake_packet({1, 2, 3})),
              0u);
}

} // namespace

} // namespace bpf_packet_testing
