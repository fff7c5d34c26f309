// Packet socket rings as programs see them on lo: the geometry a request
// must have (and the sizes that would wrap: a reserve near 2^32, block
// counts near 2^30, more than the address space), the options a ring
// freezes, mapping, frames of versions 1 and 2 with their headers and
// addresses, the 16-bit offsets, a full ring's drops and the losing bit,
// the copy threshold, version-3 blocks retired when full and by the
// timer, a frozen queue, and transmit rings with their refusals; poll on
// both kinds.  The program runs alone as the first process, as root.
#include <initializer_list>

#include "packet/packet_client.h"

namespace {

using namespace packet_client;

constexpr u32 PAGE = 4096;

unsigned char buf[70000];
unsigned char rx[70000];

long set_ring(int fd, int opt, u32 block_size, u32 block_nr, u32 frame_size, u32 frame_nr, u32 tov = 0,
              u32 priv = 0, u32 feature = 0, int len = -1)
{
    struct tpacket_req3 r = {block_size, block_nr, frame_size, frame_nr, tov, priv, feature};
    int v = -1;
    int l = len >= 0 ? len : get_int(fd, PACKET_VERSION, &v) == 0 && v == TPACKET_V3 ? 28 : 16;
    return setopt(fd, SOL_PACKET, opt, &r, l);
}

long drop_ring(int fd, int opt) { return set_ring(fd, opt, 0, 0, 0, 0); }

void *map_ring(int fd, size_t len) { return sys_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }
bool mapped_ok(void *p) { return (unsigned long)p < 0xfffff000ul; }

volatile u32 &status_of(void *frame) { return *(volatile u32 *)frame; }

// Readable or writable within `ms` milliseconds: the revents.
short poll_for(int fd, short events, int ms = 5000)
{
    struct pollfd p = {fd, events, 0};
    return sys(__NR_poll, L(&p), 1, ms) == 1 ? p.revents : 0;
}

struct tpacket_stats_v3 stats3(int fd)
{
    struct tpacket_stats_v3 st = {};
    int len = sizeof(st);
    getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    return st;
}

// A raw socket bound to P_EX on lo with `version` set.
int ring_socket(int version, int type = SOCK_RAW)
{
    int fd = psock(type, 0);
    if (fd < 0 || set_int(fd, SOL_PACKET, PACKET_VERSION, version) || pbind(fd, LO, P_EX)) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

int sender() { return psock(SOCK_RAW, 0); }

// Frames sent on lo wait in the sending processor's backlog, handled in
// order.  On one processor, a marker frame of another type reaching its
// own socket means every frame sent before it has been handled.
constexpr u16 P_MARK = ETH_P_802_EX1 + 1;

bool pin_to_cpu0()
{
    unsigned long mask = 1;
    return sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask)) == 0;
}

struct marker {
    int w = -1, s = -1;
    bool open()
    {
        w = psock(SOCK_RAW, 0);
        s = psock(SOCK_RAW, 0);
        return w >= 0 && s >= 0 && pbind(w, LO, P_MARK) == 0;
    }
    bool sync()
    {
        unsigned char m[60];
        size_t n = frame(m, ZERO_MAC, P_MARK, 46);
        if (psend_to(s, m, n, LO, P_MARK) != (long)n || !readable(w))
            return false;
        return precv(w, m, sizeof(m), MSG_DONTWAIT) == (long)n;
    }
    ~marker()
    {
        sys_close(w);
        sys_close(s);
    }
};

long send_frame(int s, size_t payload, unsigned char fill = 'r')
{
    size_t n = frame(buf, ZERO_MAC, P_EX, payload, fill);
    return psend_to(s, buf, n, LO, P_EX);
}

// ---- geometry

int geometry_refusals()
{
    CHECK(set_lo_flag(true) == 0);
    int fd = ring_socket(TPACKET_V1);
    CHECK(fd >= 0);
    struct {
        u32 block_size, block_nr, frame_size, frame_nr;
        long want;
    } cases[] = {
        {4096, 4, 2048, 7, -EINVAL},            // frames do not add up
        {0, 4, 2048, 8, -EINVAL},               // no block size
        {4095, 4, 2048, 8, -EINVAL},            // not whole pages
        {0x80000000u, 1, 2048, 0x100000, -EINVAL}, // negative as a signed size
        {4096, 4, 48, 340, -EINVAL},            // smaller than the header (52)
        {4096, 4, 2056 - 2, 8, -EINVAL},        // not a multiple of 16
        {4096, 4, 8192, 0, -EINVAL},            // no frame fits a block
        {4096, 0x80000000u, 2048, 0, -EINVAL},  // 2^32 frames: the product wraps to 0
        {4096, 1u << 30, 4096, 1u << 30, -EINVAL}, // 4 TiB of blocks, a vector of 2^30 pointers
        {1u << 30, 4, 1u << 30, 4, -EINVAL},    // more than the address space
        {0, 0, 0, 8, -EINVAL},                  // frames without blocks
    };
    for (auto &c : cases)
        CHECK(set_ring(fd, PACKET_RX_RING, c.block_size, c.block_nr, c.frame_size, c.frame_nr) == c.want);
    // Nothing to remove is no error.
    CHECK(drop_ring(fd, PACKET_RX_RING) == 0);

    // The reserve counts against the frame, in full width.
    struct {
        u32 reserve;
        long want;
    } reserves[] = {{2048 - 52, 0}, {2048 - 51, -EINVAL}, {0xffffffffu - 51, -EINVAL}, {0xffffffffu, -EINVAL}};
    for (auto &r : reserves) {
        CHECK(set_int(fd, SOL_PACKET, PACKET_RESERVE, (int)r.reserve) == 0);
        CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == r.want);
        CHECK(drop_ring(fd, PACKET_RX_RING) == 0);
    }
    CHECK(set_int(fd, SOL_PACKET, PACKET_RESERVE, 0) == 0);

    // A ring fixes the options it was laid out with.
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == 0);
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == -EBUSY);
    for (int name : {PACKET_VERSION, PACKET_RESERVE, PACKET_LOSS, PACKET_TX_HAS_OFF, PACKET_VNET_HDR})
        CHECK(set_int(fd, SOL_PACKET, name, 0) == -EBUSY);
    int hdr = -1;
    CHECK(get_int(fd, PACKET_VERSION, &hdr) == 0 && hdr == TPACKET_V1);
    CHECK(drop_ring(fd, PACKET_RX_RING) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V2) == 0);
    // The virtual-network header and rings exclude each other.
    CHECK(set_int(fd, SOL_PACKET, PACKET_VNET_HDR, 1) == 0);
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == -EINVAL);
    CHECK(set_int(fd, SOL_PACKET, PACKET_VNET_HDR, 0) == 0);
    // Short requests; unmapped ones.
    CHECK(set_ring(fd, PACKET_TX_RING, 4096, 4, 2048, 8, 0, 0, 0, 15) == -EINVAL);
    CHECK(setopt(fd, SOL_PACKET, PACKET_RX_RING, unmapped(), 16) == -EFAULT);

    // Version 3: the private area's 16-bit size, a block that holds a
    // packet header after it, no transmit ring, the longer request.
    CHECK(set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) == 0);
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8, 10, 0, 0, 16) == -EINVAL);
    struct {
        u32 block_size, priv;
        long want;
    } v3[] = {{4096, 65536, -EINVAL}, {1u << 20, 65536, -EINVAL}, {4096, 4048, -EINVAL}, {4096, 4000, -EINVAL},
              {4096, 3976, 0}, {8192, 4096, 0}};
    for (auto &c : v3) {
        CHECK(set_ring(fd, PACKET_RX_RING, c.block_size, 4, 2048, 4 * (c.block_size / 2048), 10, c.priv) == c.want);
        CHECK(drop_ring(fd, PACKET_RX_RING) == 0);
    }
    CHECK(set_ring(fd, PACKET_TX_RING, 4096, 4, 2048, 8) == -EINVAL);
    sys_close(fd);
    return 0;
}

int mapping_rules()
{
    CHECK(set_lo_flag(true) == 0);
    int fd = ring_socket(TPACKET_V2);
    CHECK(!mapped_ok(map_ring(fd, 4 * PAGE))); // no ring
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == 0);
    CHECK(set_ring(fd, PACKET_TX_RING, 8192, 2, 2048, 8) == 0);
    // One mapping of both rings, receive ring first, from offset 0.
    CHECK((long)map_ring(fd, 4 * PAGE) == -EINVAL);
    CHECK((long)map_ring(fd, 9 * PAGE) == -EINVAL);
    CHECK((long)sys_mmap(nullptr, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 1) == -EINVAL);
    void *m = map_ring(fd, 8 * PAGE);
    CHECK(mapped_ok(m));
    void *m2 = map_ring(fd, 8 * PAGE);
    CHECK(mapped_ok(m2));
    // Kernel and process see one memory: a transmit frame's status word.
    auto *tx0 = (unsigned char *)m + 4 * PAGE;
    status_of(tx0) = 0x5a;
    CHECK(status_of((unsigned char *)m2 + 4 * PAGE) == 0x5a);
    status_of(tx0) = 0;
    // Mapped rings stay.
    CHECK(drop_ring(fd, PACKET_RX_RING) == -EBUSY);
    CHECK(sys_munmap(m, 8 * PAGE) == 0);
    CHECK(drop_ring(fd, PACKET_TX_RING) == -EBUSY);
    // A child's copy of the mapping counts too.
    int st = in_child([](void *) -> int { return 0; });
    CHECK(exited_with(st, 0));
    CHECK(sys_munmap(m2, 8 * PAGE) == 0);
    CHECK(drop_ring(fd, PACKET_TX_RING) == 0);
    CHECK(drop_ring(fd, PACKET_RX_RING) == 0);
    // Close with a live mapping: the pages outlive the socket.
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == 0);
    m = map_ring(fd, 4 * PAGE);
    CHECK(mapped_ok(m));
    sys_close(fd);
    ((volatile unsigned char *)m)[100] = 1;
    CHECK(sys_munmap(m, 4 * PAGE) == 0);
    return 0;
}

// ---- versions 1 and 2

int v1_frames_and_addresses()
{
    CHECK(set_lo_flag(true) == 0);
    CHECK(pin_to_cpu0());
    marker mk;
    CHECK(mk.open());
    int fd = ring_socket(TPACKET_V1), s = sender();
    CHECK(set_ring(fd, PACKET_RX_RING, 4096, 4, 2048, 8) == 0);
    auto *ring = (unsigned char *)map_ring(fd, 4 * PAGE);
    CHECK(mapped_ok(ring));
    CHECK(!(poll_for(fd, POLLIN, 0) & POLLIN));
    auto slot = [&](int i) { return ring + i / 2 * PAGE + i % 2 * 2048; };

    // 1514 bytes of Ethernet: the link header at 66 (52 + 16 = 68, raised
    // to 80, less 14), the network header at 80.
    CHECK(send_frame(s, 1500, 'a') == 1514);
    CHECK(poll_for(fd, POLLIN) & POLLIN);
    auto *h = (struct tpacket_hdr *)ring;
    CHECK((h->tp_status & ~TP_STATUS_TS_SOFTWARE) == TP_STATUS_USER);
    CHECK(h->tp_len == 1514 && h->tp_snaplen == 1514 && h->tp_mac == 66 && h->tp_net == 80);
    CHECK(!memcmp(ring + 66, buf, 1514));
    CHECK(h->tp_usec < 1000000 && h->tp_sec > 0);
    auto *sll = (struct sockaddr_ll *)(ring + 32);
    CHECK(sll->sll_family == AF_PACKET && sll->sll_protocol == n16(P_EX) && sll->sll_ifindex == LO);
    CHECK(sll->sll_hatype == ARPHRD_LOOPBACK_TYPE && sll->sll_pkttype == PACKET_HOST && sll->sll_halen == 6);
    CHECK(!memcmp(sll->sll_addr, SRC_MAC, 6));
    // Nothing queued besides: the ring took it.
    CHECK(precv(fd, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN);
    status_of(h) = TP_STATUS_KERNEL;
    CHECK(!(poll_for(fd, POLLIN, 0) & POLLIN));

    // Eight frames fill it; the ninth and tenth are drops, counted with
    // the packets.
    for (int i = 1; i <= 10; i++)
        CHECK(send_frame(s, 100, (unsigned char)i) == 114);
    CHECK(mk.sync());
    struct tpacket_stats st;
    int len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && len == 8);
    CHECK(st.tp_packets == 11 && st.tp_drops == 2); // the first frame too
    // In order from frame 1 (the head moved past frame 0), none losing:
    // no drop had happened when they were written.
    for (int i = 0; i < 8; i++) {
        unsigned char *f = slot((1 + i) % 8);
        auto *fh = (struct tpacket_hdr *)f;
        CHECK(fh->tp_status & TP_STATUS_USER);
        CHECK(!(fh->tp_status & TP_STATUS_LOSING));
        CHECK(fh->tp_len == 114 && f[fh->tp_mac + 14] == 1 + i);
    }
    // A drop since the statistics were read marks what is written next,
    // until they are read again.
    CHECK(send_frame(s, 100) == 114);
    CHECK(mk.sync());
    for (int i = 0; i < 8; i++)
        status_of(slot(i)) = TP_STATUS_KERNEL;
    CHECK(send_frame(s, 100, 0x77) == 114);
    CHECK(mk.sync());
    auto *f1 = (struct tpacket_hdr *)slot(1);
    CHECK((f1->tp_status & TP_STATUS_USER) && (f1->tp_status & TP_STATUS_LOSING));
    len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && st.tp_drops == 1 && st.tp_packets == 2);
    CHECK(send_frame(s, 100, 0x78) == 114);
    CHECK(mk.sync());
    auto *f2 = (struct tpacket_hdr *)slot(2);
    CHECK((f2->tp_status & TP_STATUS_USER) && !(f2->tp_status & TP_STATUS_LOSING));
    CHECK(poll_for(fd, POLLIN, 0) & POLLIN);
    sys_munmap(ring, 4 * PAGE);
    sys_close(fd);
    sys_close(s);
    return 0;
}

int v2_datagram_reserve_and_copy()
{
    CHECK(set_lo_flag(true) == 0);
    int d = ring_socket(TPACKET_V2, SOCK_DGRAM), r = ring_socket(TPACKET_V2), s = sender();
    CHECK(d >= 0 && r >= 0);
    CHECK(set_int(r, SOL_PACKET, PACKET_RESERVE, 32) == 0);
    CHECK(set_int(r, SOL_PACKET, PACKET_COPY_THRESH, 1) == 0);
    CHECK(set_ring(d, PACKET_RX_RING, 4096, 1, 2048, 2) == 0);
    CHECK(set_ring(r, PACKET_RX_RING, 4096, 1, 2048, 2) == 0);
    auto *dr = (unsigned char *)map_ring(d, PAGE), *rr = (unsigned char *)map_ring(r, PAGE);
    CHECK(mapped_ok(dr) && mapped_ok(rr));

    CHECK(send_frame(s, 200, 'b') == 214);
    CHECK(poll_for(d, POLLIN) & POLLIN);
    CHECK(poll_for(r, POLLIN) & POLLIN);
    // A datagram socket's frame starts at the network header: the header
    // length (52) rounded to 16, plus 16.
    auto *h = (struct tpacket2_hdr *)dr;
    CHECK(h->tp_mac == 80 && h->tp_net == 80 && h->tp_len == 200 && h->tp_snaplen == 200);
    CHECK(dr[80] == 'b' && h->tp_nsec < 1000000000u && h->tp_vlan_tci == 0 && h->tp_vlan_tpid == 0);
    // A reserve moves both offsets.
    auto *hr = (struct tpacket2_hdr *)rr;
    CHECK(hr->tp_net == 80 + 32 && hr->tp_mac == 80 + 32 - 14 && hr->tp_len == 214);
    CHECK(!(hr->tp_status & TP_STATUS_COPY));

    // Too big for a frame: cut, and with a copy threshold also queued whole.
    CHECK(send_frame(s, 2986, 'c') == 3000);
    auto *h2 = (struct tpacket2_hdr *)(rr + 2048);
    for (int tries = 0; !(h2->tp_status & TP_STATUS_USER) && tries < 500; tries++)
        sleep_ms(10);
    CHECK(h2->tp_status & TP_STATUS_COPY);
    CHECK(h2->tp_len == 3000 && h2->tp_snaplen == 2048u - h2->tp_mac);
    struct sockaddr_storage ss;
    int flen = sizeof(ss);
    CHECK(precv(r, rx, sizeof(rx), MSG_DONTWAIT, (struct sockaddr_ll *)&ss, &flen) == 3000);
    CHECK(rx[14] == 'c' && rx[2999] == 'c' && flen == 18);
    CHECK(((struct sockaddr_ll *)&ss)->sll_pkttype == PACKET_HOST);
    // The datagram socket has no threshold: cut, nothing queued.
    auto *d2 = (struct tpacket2_hdr *)(dr + 2048);
    CHECK(d2->tp_status & TP_STATUS_USER);
    CHECK(!(d2->tp_status & TP_STATUS_COPY) && d2->tp_snaplen == 2048 - 80);
    CHECK(precv(d, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN);
    for (int fd : {d, r, s})
        sys_close(fd);
    sys_munmap(dr, PAGE);
    sys_munmap(rr, PAGE);
    return 0;
}

int offsets_past_16_bits_are_drops()
{
    CHECK(set_lo_flag(true) == 0);
    int s = sender();
    // Frames of 69,632 bytes (17 pages), one per block.  The reserve puts
    // the network header at 80 + reserve: 65,535 fits the header's 16-bit
    // field, 65,536 does not.
    struct {
        int reserve;
        bool stored;
    } cases[] = {{65455, true}, {65456, false}};
    for (auto &c : cases) {
        int fd = ring_socket(TPACKET_V2);
        CHECK(set_int(fd, SOL_PACKET, PACKET_RESERVE, c.reserve) == 0);
        CHECK(set_ring(fd, PACKET_RX_RING, 17 * PAGE, 1, 17 * PAGE, 1) == 0);
        auto *ring = (unsigned char *)map_ring(fd, 17 * PAGE);
        CHECK(mapped_ok(ring));
        CHECK(send_frame(s, 100, 'd') == 114);
        struct tpacket_stats st = {};
        unsigned int packets = 0, drops = 0;
        for (int tries = 0; packets == 0 && tries < 500; tries++) {
            int len = sizeof(st);
            CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0);
            packets += st.tp_packets;
            drops += st.tp_drops;
            if (!packets)
                sleep_ms(10);
        }
        CHECK(packets == 1);
        auto *h = (struct tpacket2_hdr *)ring;
        if (c.stored) {
            CHECK(drops == 0 && (h->tp_status & TP_STATUS_USER));
            CHECK(h->tp_net == 65535 && h->tp_mac == 65535 - 14 && h->tp_snaplen == 114);
            CHECK(ring[h->tp_mac + 14] == 'd');
        } else {
            CHECK(drops == 1 && h->tp_status == TP_STATUS_KERNEL);
        }
        sys_munmap(ring, 17 * PAGE);
        sys_close(fd);
    }
    sys_close(s);
    return 0;
}

// ---- version 3

struct tpacket_block_desc *block(unsigned char *ring, int n, u32 size) { return (struct tpacket_block_desc *)(ring + n * size); }
u32 block_status(struct tpacket_block_desc *b) { return *(volatile u32 *)&b->hdr.bh1.block_status; }

int v3_blocks_fill_and_freeze()
{
    CHECK(set_lo_flag(true) == 0);
    CHECK(pin_to_cpu0());
    marker mk;
    CHECK(mk.open());
    int fd = ring_socket(TPACKET_V3), s = sender();
    // Four blocks with 16 private bytes each; a timeout long enough that
    // only full blocks retire.
    CHECK(set_ring(fd, PACKET_RX_RING, PAGE, 4, 2048, 8, 60000, 16, 0) == 0);
    auto *ring = (unsigned char *)map_ring(fd, 4 * PAGE);
    CHECK(mapped_ok(ring));
    auto blk = [&](int i) { return block(ring, i, PAGE); };
    auto give_back = [&](int i) { *(volatile u32 *)&blk(i)->hdr.bh1.block_status = TP_STATUS_KERNEL; };
    // 1,000-byte frames: the link header at 82 (68 + 16 raised to 96, less
    // 14), 1,088 bytes a packet; three fit after the 64-byte head.
    for (int i = 0; i < 3; i++)
        CHECK(send_frame(s, 986, (unsigned char)('A' + i)) == 1000);
    CHECK(mk.sync());
    CHECK(block_status(blk(0)) == TP_STATUS_KERNEL);
    CHECK(!(poll_for(fd, POLLIN, 0) & POLLIN));
    CHECK(send_frame(s, 986, 'D') == 1000);
    CHECK(mk.sync());
    CHECK(poll_for(fd, POLLIN, 0) & POLLIN);
    struct tpacket_block_desc *b0 = blk(0);
    CHECK(block_status(b0) == TP_STATUS_USER); // full, not timed out, nothing lost
    CHECK(b0->version == TPACKET_V3 && b0->offset_to_priv == 48);
    CHECK(b0->hdr.bh1.num_pkts == 3 && b0->hdr.bh1.offset_to_first_pkt == 64 && b0->hdr.bh1.seq_num == 1);
    CHECK(b0->hdr.bh1.blk_len == 64 + 3 * 1088);
    unsigned char *p = (unsigned char *)b0 + 64;
    for (int i = 0; i < 3; i++) {
        auto *ph = (struct tpacket3_hdr *)p;
        CHECK(ph->tp_mac == 82 && ph->tp_net == 96 && ph->tp_len == 1000 && ph->tp_snaplen == 1000);
        CHECK(p[82 + 14] == 'A' + i && ph->tp_nsec < 1000000000u);
        CHECK(ph->hv1.tp_rxhash == 0 && ph->hv1.tp_vlan_tci == 0);
        auto *sll = (struct sockaddr_ll *)(p + 48);
        CHECK(sll->sll_family == AF_PACKET && sll->sll_ifindex == LO && sll->sll_halen == 6);
        CHECK(ph->tp_next_offset == (i < 2 ? 1088u : 0u));
        if (i == 2)
            CHECK(b0->hdr.bh1.ts_last_pkt.ts_sec == ph->tp_sec && b0->hdr.bh1.ts_last_pkt.ts_nsec == ph->tp_nsec);
        p += ph->tp_next_offset;
    }
    CHECK(blk(1)->hdr.bh1.seq_num == 2 && blk(1)->hdr.bh1.num_pkts == 1);

    // Blocks 1 to 3 fill (frame 13 retires block 3); block 0 is still the
    // process's: the queue freezes and frames 13 and 14 are drops.
    for (int i = 0; i < 10; i++)
        CHECK(send_frame(s, 986) == 1000);
    CHECK(mk.sync());
    for (int i = 0; i < 4; i++)
        CHECK(block_status(blk(i)) == TP_STATUS_USER);
    struct tpacket_stats_v3 st = stats3(fd);
    CHECK(st.tp_packets == 14 && st.tp_drops == 2 && st.tp_freeze_q_cnt == 1);
    CHECK(poll_for(fd, POLLIN, 0) & POLLIN);
    // Dropped again, with the statistics unread: block 0, handed back and
    // filled, says so.
    CHECK(send_frame(s, 986) == 1000);
    CHECK(mk.sync());
    give_back(0);
    for (int i = 0; i < 4; i++)
        CHECK(send_frame(s, 986) == 1000);
    CHECK(mk.sync());
    CHECK(block_status(b0) == (TP_STATUS_USER | TP_STATUS_LOSING));
    CHECK(b0->hdr.bh1.seq_num == 5 && b0->hdr.bh1.num_pkts == 3);
    st = stats3(fd);
    CHECK(st.tp_drops == 2 && st.tp_freeze_q_cnt == 1);
    // Read: the next block retired is clean (the frame that fills it is
    // dropped after it is retired).
    give_back(1);
    for (int i = 0; i < 4; i++)
        CHECK(send_frame(s, 986) == 1000);
    CHECK(mk.sync());
    CHECK(block_status(blk(1)) == TP_STATUS_USER);
    for (int i = 0; i < 4; i++)
        give_back(i);
    sys_munmap(ring, 4 * PAGE);
    sys_close(fd);
    sys_close(s);
    return 0;
}

int v3_idle_blocks_time_out()
{
    CHECK(set_lo_flag(true) == 0);
    int fd = psock(SOCK_RAW, 0), s = sender();
    CHECK(set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) == 0);
    CHECK(pbind(fd, LO, ETH_P_IP) == 0);
    constexpr int NB = 8;
    CHECK(set_ring(fd, PACKET_RX_RING, PAGE, NB, 2048, 2 * NB, 200, 0, TP_FT_REQ_FILL_RXHASH) == 0);
    auto *ring = (unsigned char *)map_ring(fd, NB * PAGE);
    CHECK(mapped_ok(ring));
    auto blk = [&](int i) { return block(ring, i, PAGE); };
    auto give_back = [&](int i) { *(volatile u32 *)&blk(i)->hdr.bh1.block_status = TP_STATUS_KERNEL; };
    // An IPv4 datagram to nobody here (its flow hash is asked for).
    size_t n = frame(buf, ZERO_MAC, ETH_P_IP, 60, 0);
    static const unsigned char iph[20] = {0x45, 0, 0, 60, 0, 1, 0, 0, 64, 17, 0, 0, 10, 9, 9, 1, 10, 9, 9, 2};
    memcpy(buf + 14, iph, sizeof(iph));
    CHECK(psend_to(s, buf, n, LO, ETH_P_IP) == (long)n);

    // The timer hands blocks over as they are, in order: the one with the
    // datagram, and empty ones stamped when they closed.  Each is handed
    // back as it comes.
    bool seen_packet = false, seen_empty = false;
    unsigned int seq = 1;
    int idx = 0;
    for (int tries = 0; !(seen_packet && seen_empty); tries++) {
        CHECK(tries < 2000);
        struct tpacket_block_desc *b = blk(idx);
        u32 st = block_status(b);
        if (!(st & TP_STATUS_USER)) {
            sleep_ms(10);
            continue;
        }
        CHECK((st & TP_STATUS_BLK_TMO) && b->hdr.bh1.seq_num == seq);
        CHECK(poll_for(fd, POLLIN, 0) & POLLIN);
        if (b->hdr.bh1.num_pkts == 1) {
            auto *ph = (struct tpacket3_hdr *)((unsigned char *)b + 48);
            CHECK(ph->tp_next_offset == 0 && ph->tp_len == 74 && ph->hv1.tp_rxhash != 0);
            CHECK(!memcmp((unsigned char *)ph + ph->tp_mac, buf, n));
            seen_packet = true;
        } else {
            CHECK(b->hdr.bh1.num_pkts == 0 && b->hdr.bh1.blk_len == 48);
            CHECK(b->hdr.bh1.ts_last_pkt.ts_sec >= b->hdr.bh1.ts_first_pkt.ts_sec);
            // Without the datagram yet, it was dropped (ring frozen by a
            // stalled host): send it again.
            if (!seen_packet && stats3(fd).tp_drops)
                CHECK(psend_to(s, buf, n, LO, ETH_P_IP) == (long)n);
            seen_empty = true;
        }
        give_back(idx);
        idx = (idx + 1) % NB;
        seq++;
    }
    // Held from here on: once every block is the process's the queue
    // freezes, and the timer keeps it frozen.
    unsigned int freezes = 0;
    for (int tries = 0; freezes == 0; tries++) {
        CHECK(tries < 2000);
        freezes += stats3(fd).tp_freeze_q_cnt;
        if (!freezes)
            sleep_ms(10);
    }
    for (int i = 0; i < NB; i++)
        CHECK(block_status(blk(i)) & TP_STATUS_USER);
    // Handed back while idle: opened again and, later, retired again.
    unsigned long long before = blk(idx)->hdr.bh1.seq_num;
    give_back(idx);
    for (int tries = 0; !(block_status(blk(idx)) & TP_STATUS_USER); tries++) {
        CHECK(tries < 2000);
        sleep_ms(10);
    }
    CHECK(blk(idx)->hdr.bh1.seq_num > before);
    // Removing the ring stops the timer with it (a timer left running
    // would write into freed blocks).
    CHECK(sys_munmap(ring, NB * PAGE) == 0);
    CHECK(drop_ring(fd, PACKET_RX_RING) == 0);
    sys_close(fd);
    sys_close(s);
    return 0;
}

// ---- transmit

// Frame i of a transmit ring of 2048-byte frames, two per page.
unsigned char *tx_frame(unsigned char *ring, int i) { return ring + i / 2 * PAGE + i % 2 * 2048; }

void put_frame(unsigned char *f, size_t payload, unsigned char fill, u32 len_override = 0)
{
    auto *h = (struct tpacket2_hdr *)f;
    size_t n = frame(f + 32, ZERO_MAC, P_EX, payload, fill);
    h->tp_len = len_override ? len_override : (u32)n;
    status_of(f) = TP_STATUS_SEND_REQUEST;
}

int tx_ring_sends_and_refuses()
{
    CHECK(set_lo_flag(true) == 0);
    int tx = ring_socket(TPACKET_V2), l = psock(SOCK_RAW, 0);
    CHECK(pbind(l, LO, P_EX) == 0);
    CHECK(set_ring(tx, PACKET_TX_RING, PAGE, 2, 2048, 4) == 0);
    auto *ring = (unsigned char *)map_ring(tx, 2 * PAGE);
    CHECK(mapped_ok(ring));
    CHECK(poll_for(tx, POLLOUT, 0) & POLLOUT);
    // Nothing asked for: nothing sent.
    CHECK(psend(tx, nullptr, 0) == 0);

    put_frame(tx_frame(ring, 0), 86, 'e');
    put_frame(tx_frame(ring, 1), 186, 'f');
    CHECK(psend(tx, nullptr, 0) == 100 + 200);
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 100 && rx[14] == 'e');
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 200 && rx[14] == 'f');
    // lo let the packets go at once: both frames are available again.
    CHECK((status_of(tx_frame(ring, 0)) & ~TP_STATUS_TS_SOFTWARE) == TP_STATUS_AVAILABLE);
    CHECK((status_of(tx_frame(ring, 1)) & ~TP_STATUS_TS_SOFTWARE) == TP_STATUS_AVAILABLE);

    // A frame too long stops the send there, marked; the one before went.
    put_frame(tx_frame(ring, 2), 86, 'g');
    put_frame(tx_frame(ring, 3), 86, 'h', 2048 - 32 + 1);
    CHECK(psend(tx, nullptr, 0) == -EMSGSIZE);
    CHECK(status_of(tx_frame(ring, 3)) == TP_STATUS_WRONG_FORMAT);
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 100 && rx[14] == 'g');
    CHECK(precv(l, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN);
    // A length the process wrote as negative is as long as ever.
    put_frame(tx_frame(ring, 3), 86, 'h', 0xffffffffu);
    CHECK(psend(tx, nullptr, 0) == -EMSGSIZE);
    // With the loss option set, a bad frame is skipped.
    CHECK(sys_munmap(ring, 2 * PAGE) == 0);
    CHECK(drop_ring(tx, PACKET_TX_RING) == 0);
    CHECK(set_int(tx, SOL_PACKET, PACKET_LOSS, 1) == 0);
    CHECK(set_ring(tx, PACKET_TX_RING, PAGE, 2, 2048, 4) == 0);
    ring = (unsigned char *)map_ring(tx, 2 * PAGE);
    CHECK(mapped_ok(ring));
    put_frame(tx_frame(ring, 0), 86, 'i');
    put_frame(tx_frame(ring, 1), 86, 'j', 10); // shorter than the link header
    put_frame(tx_frame(ring, 2), 86, 'k');
    CHECK(psend(tx, nullptr, 0) == 200);
    CHECK(status_of(tx_frame(ring, 1)) == TP_STATUS_AVAILABLE);
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 100 && rx[14] == 'i');
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 100 && rx[14] == 'k');

    // Frames that say where their data starts: within the frame only.
    CHECK(sys_munmap(ring, 2 * PAGE) == 0);
    CHECK(drop_ring(tx, PACKET_TX_RING) == 0);
    CHECK(set_int(tx, SOL_PACKET, PACKET_LOSS, 0) == 0);
    CHECK(set_int(tx, SOL_PACKET, PACKET_TX_HAS_OFF, 1) == 0);
    CHECK(set_ring(tx, PACKET_TX_RING, PAGE, 2, 2048, 4) == 0);
    ring = (unsigned char *)map_ring(tx, 2 * PAGE);
    CHECK(mapped_ok(ring));
    unsigned char *f = tx_frame(ring, 0); // a new ring starts at frame 0
    auto *h = (struct tpacket2_hdr *)f;
    size_t n = frame(f + 256, ZERO_MAC, P_EX, 86, 'm');
    h->tp_len = (u32)n;
    h->tp_mac = 256;
    status_of(f) = TP_STATUS_SEND_REQUEST;
    CHECK(psend(tx, nullptr, 0) == 100);
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 100 && rx[14] == 'm');
    f = tx_frame(ring, 1);
    h = (struct tpacket2_hdr *)f;
    h->tp_len = 100;
    h->tp_mac = 16; // inside the header
    status_of(f) = TP_STATUS_SEND_REQUEST;
    CHECK(psend(tx, nullptr, 0) == -EINVAL);
    CHECK(status_of(f) == TP_STATUS_WRONG_FORMAT);
    h->tp_mac = 2000; // data past the frame's end
    status_of(f) = TP_STATUS_SEND_REQUEST;
    CHECK(psend(tx, nullptr, 0) == -EINVAL);

    // Sending needs a device, up.
    int unbound = psock(SOCK_RAW, 0);
    CHECK(set_int(unbound, SOL_PACKET, PACKET_VERSION, TPACKET_V2) == 0);
    CHECK(set_ring(unbound, PACKET_TX_RING, PAGE, 1, 2048, 2) == 0);
    CHECK(psend(unbound, nullptr, 0) == -ENXIO);
    CHECK(set_lo_flag(false) == 0);
    CHECK(psend(tx, nullptr, 0) == -ENETDOWN);
    CHECK(set_lo_flag(true) == 0);
    sys_close(unbound);
    sys_munmap(ring, 2 * PAGE);
    sys_close(tx);
    sys_close(l);
    return 0;
}

int tx_ring_datagram_builds_headers()
{
    CHECK(set_lo_flag(true) == 0);
    int tx = ring_socket(TPACKET_V1, SOCK_DGRAM), l = psock(SOCK_RAW, 0);
    CHECK(pbind(l, LO, P_EX) == 0);
    CHECK(set_ring(tx, PACKET_TX_RING, PAGE, 1, 2048, 2) == 0);
    auto *ring = (unsigned char *)map_ring(tx, PAGE);
    CHECK(mapped_ok(ring));
    auto *h = (struct tpacket_hdr *)ring;
    memset(ring + 32, 'n', 40);
    h->tp_len = 40;
    status_of(ring) = TP_STATUS_SEND_REQUEST;
    struct sockaddr_ll to = ll_addr(LO, P_EX, OTHER_MAC);
    long args[6] = {tx, 0, 0, MSG_DONTWAIT, L(&to), sizeof(to)};
    CHECK(socketcall(SYS_SENDTO, args) == 40);
    CHECK(readable(l) && precv(l, rx, sizeof(rx), MSG_DONTWAIT) == 54);
    CHECK(!memcmp(rx, OTHER_MAC, 6) && rx[12] == 0x88 && rx[13] == 0xb5 && rx[14] == 'n' && rx[53] == 'n');
    // A short address is refused before any frame is looked at.
    status_of(ring + 2048) = TP_STATUS_SEND_REQUEST;
    args[5] = sizeof(to) - 1;
    CHECK(socketcall(SYS_SENDTO, args) == -EINVAL);
    CHECK(status_of(ring + 2048) == TP_STATUS_SEND_REQUEST);
    sys_munmap(ring, PAGE);
    sys_close(tx);
    sys_close(l);
    return 0;
}

} // namespace

CASES({"geometry_refusals", geometry_refusals}, {"mapping_rules", mapping_rules},
      {"v1_frames_and_addresses", v1_frames_and_addresses},
      {"v2_datagram_reserve_and_copy", v2_datagram_reserve_and_copy},
      {"offsets_past_16_bits_are_drops", offsets_past_16_bits_are_drops},
      {"v3_blocks_fill_and_freeze", v3_blocks_fill_and_freeze}, {"v3_idle_blocks_time_out", v3_idle_blocks_time_out},
      {"tx_ring_sends_and_refuses", tx_ring_sends_and_refuses},
      {"tx_ring_datagram_builds_headers", tx_ring_datagram_builds_headers})
