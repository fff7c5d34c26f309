// Packet sockets on a real card, for the network shell sessions: the host
// end (QEMU's packet dump, the host's UDP sender) checks what it prints.
//
//     pktcap icmp IFACE COUNT READY     COUNT ICMP frames, each printed as
//                                       "frame PKTTYPE LEN HEX"
//     pktcap filter IFACE PORT READY    a classic filter for UDP port PORT
//                                       passes PORT and not PORT+1
//     pktcap ring IFACE PORT COUNT READY  a version-3 ring behind the same
//                                       filter: frames in blocks plus
//                                       tp_drops make what it was offered,
//                                       COUNT unless the host lost some
//     pktcap send IFACE                 a 59-byte frame goes out, one of
//                                       2000 bytes is refused
//     pktcap hub IFACE OTHER            two cards on one segment: IFACE
//                                       sends, OTHER's socket checks the
//                                       multicast filter, promiscuous
//                                       mode and a tagged frame's tag
//     pktcap mcsink IFACE READY DONE    counts the marked frames reaching
//                                       IFACE until the sender's sync
//                                       frame, prints "solicited frames
//                                       N", then makes DONE
//     pktcap mcsend IFACE MAC DONE      marked frames to MAC, then a sync
//                                       broadcast, again until DONE exists
//                                       (the two run in two namespaces)
//
// READY is a file made once the socket is bound, so the session starts
// the traffic only then.  Waits are long (the emulator's pace is not the
// host's): each mode ends once it has seen what it needs, or fails after
// two minutes without it.  Exit status 0 on success.
#include "packet/packet_client.h"

#include <uapi/tovix/filter.h>
#include <uapi/tovix/mman.h>

namespace {

using namespace packet_client;

constexpr int WAIT_MS = 120000;

unsigned char buf[70000];
char line[200000];

int fail(const char *what)
{
    sys_write(2, "pktcap: ", 8);
    sys_write(2, what, strlen(what));
    sys_write(2, "\n", 1);
    return 1;
}

size_t put(char *at, const char *s)
{
    size_t n = strlen(s);
    memcpy(at, s, n);
    return n;
}

size_t put_num(char *at, unsigned long v)
{
    char num[24];
    return put(at, utoa(v, num));
}

void say(const char *what, unsigned long v)
{
    size_t n = put(line, what);
    line[n++] = ' ';
    n += put_num(line + n, v);
    line[n++] = '\n';
    sys_write(1, line, n);
}

bool parse_num(const char *p, unsigned long *v)
{
    *v = 0;
    if (!*p)
        return false;
    for (; *p; p++) {
        if (*p < '0' || *p > '9' || *v > 100000000)
            return false;
        *v = *v * 10 + (unsigned long)(*p - '0');
    }
    return true;
}

bool make_ready(const char *path)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// The UDP destination port of an Ethernet frame carrying IPv4, or -1.
long udp_dport(const unsigned char *f, long len)
{
    if (len < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00 || (f[14] >> 4) != 4 || f[23] != 17)
        return -1;
    long ihl = (f[14] & 0xf) * 4;
    if (len < 14 + ihl + 8)
        return -1;
    return f[14 + ihl + 2] << 8 | f[14 + ihl + 3];
}

// Accepts UDP over IPv4 to `port` (the whole frame), drops the rest: the
// IP header's length from its first byte, the port after it.
long attach_port_filter(int fd, unsigned port)
{
    static struct sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 6),
        // A later fragment has no UDP header.
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 16),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), // the port, set below
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    prog[8].k = port;
    struct sock_fprog fp = {(unsigned short)(sizeof(prog) / sizeof(prog[0])), prog};
    return setopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp));
}

// A raw socket for `proto` bound to the device.
int bound_socket(int ifindex, u16 proto)
{
    int fd = psock(SOCK_RAW, proto);
    if (fd < 0 || pbind(fd, ifindex, proto)) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// ---- icmp: frames as the card's dump has them

int capture_icmp(int ifindex, unsigned long count, const char *ready)
{
    int fd = bound_socket(ifindex, ETH_P_ALL);
    if (fd < 0)
        return fail("socket");
    if (!make_ready(ready))
        return fail("ready file");
    static const char hex[] = "0123456789abcdef";
    unsigned long seen = 0;
    const long deadline = now_ms() + WAIT_MS;
    while (seen < count) {
        long left = deadline - now_ms();
        if (left <= 0 || !readable(fd, (int)left))
            return fail("too few ICMP frames");
        struct sockaddr_ll from;
        int fromlen = sizeof(from);
        long n = precv(fd, buf, sizeof(buf), MSG_DONTWAIT, &from, &fromlen);
        if (n < 0)
            return fail("recvfrom");
        if (n < 34 || buf[12] != 0x08 || buf[13] != 0x00 || buf[23] != 1)
            continue;
        size_t at = put(line, "frame ");
        at += put_num(line + at, from.sll_pkttype);
        line[at++] = ' ';
        at += put_num(line + at, (unsigned long)n);
        line[at++] = ' ';
        for (long i = 0; i < n; i++) {
            line[at++] = hex[buf[i] >> 4];
            line[at++] = hex[buf[i] & 15];
        }
        line[at++] = '\n';
        sys_write(1, line, at);
        seen++;
    }
    return 0;
}

// ---- filter: port P passes, P+1 does not

int filter_ports(int ifindex, unsigned port, const char *ready)
{
    // The unfiltered socket tells that datagrams to both ports came.
    int all = bound_socket(ifindex, ETH_P_IP);
    int fd = bound_socket(ifindex, ETH_P_IP);
    if (all < 0 || fd < 0)
        return fail("socket");
    if (attach_port_filter(fd, port))
        return fail("SO_ATTACH_FILTER");
    if (!make_ready(ready))
        return fail("ready file");
    unsigned long seen[2] = {0, 0}, passed[2] = {0, 0}, other = 0;
    const long deadline = now_ms() + WAIT_MS;
    // Three of each at the unfiltered socket; the filtered one is drained
    // as it goes and once more at the end.
    auto drain = [&](int ms) {
        while (readable(fd, ms)) {
            long n = precv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                break;
            long d = udp_dport(buf, n);
            if (d == (long)port)
                passed[0]++;
            else if (d == (long)port + 1)
                passed[1]++;
            else
                other++;
            ms = 0;
        }
    };
    while (seen[0] < 3 || seen[1] < 3) {
        long left = deadline - now_ms();
        if (left <= 0 || !readable(all, (int)left))
            break;
        long n = precv(all, buf, sizeof(buf), MSG_DONTWAIT);
        long d = n < 0 ? -1 : udp_dport(buf, n);
        if (d == (long)port)
            seen[0]++;
        else if (d == (long)port + 1)
            seen[1]++;
        drain(0);
    }
    // Each datagram reached both sockets in the same pass through the
    // taps; a last one to the filtered port is taken here.
    drain(passed[0] ? 0 : 2000);
    say("unfiltered port", seen[0]);
    say("unfiltered port+1", seen[1]);
    say("filtered port", passed[0]);
    say("filtered port+1", passed[1]);
    say("filtered other", other);
    if (seen[0] < 3 || seen[1] < 3)
        return fail("the datagrams did not come");
    return passed[0] >= 1 && passed[1] == 0 && other == 0 ? 0 : 1;
}

// ---- ring: a burst into a version-3 ring

constexpr u32 BLOCK = 4096, NBLOCKS = 4, FRAME = 2048;

int ring_burst(int ifindex, unsigned port, unsigned long count, const char *ready)
{
    int fd = psock(SOCK_RAW, 0);
    if (fd < 0 || set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3))
        return fail("socket");
    if (attach_port_filter(fd, port))
        return fail("SO_ATTACH_FILTER");
    // Small blocks retired after 10 ms: a burst fills the ring faster than
    // this program hands blocks back, and what finds no room is dropped.
    struct tpacket_req3 req = {BLOCK, NBLOCKS, FRAME, BLOCK / FRAME * NBLOCKS, 10, 0, 0};
    if (setopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)))
        return fail("PACKET_RX_RING");
    unsigned char *ring =
        (unsigned char *)sys_mmap(nullptr, BLOCK * NBLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if ((unsigned long)ring >= 0xfffff000ul)
        return fail("mmap");
    if (pbind(fd, ifindex, ETH_P_IP))
        return fail("bind");
    if (!make_ready(ready))
        return fail("ready file");
    unsigned long frames = 0, drops = 0, packets = 0, blocks = 0, strangers = 0;
    u32 next = 0;
    const long deadline = now_ms() + WAIT_MS;
    auto take_stats = [&] {
        struct tpacket_stats_v3 st = {};
        int len = sizeof(st);
        if (getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
            drops += st.tp_drops;
            packets += st.tp_packets;
        }
    };
    // The host's side of the emulator may lose a datagram before the card
    // sees it: once the burst has begun, ten quiet seconds end the count.
    long quiet_since = 0;
    while (frames + drops < count && now_ms() < deadline) {
        struct tpacket_block_desc *bd = (struct tpacket_block_desc *)(ring + next * BLOCK);
        if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
            unsigned long before = packets;
            take_stats();
            if (packets != before || !quiet_since)
                quiet_since = packets ? now_ms() : 0;
            else if (now_ms() - quiet_since > 10000)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            sys(__NR_poll, L(&p), 1, 1000);
            continue;
        }
        blocks++;
        unsigned char *at = (unsigned char *)bd + bd->hdr.bh1.offset_to_first_pkt;
        for (u32 i = 0; i < bd->hdr.bh1.num_pkts; i++) {
            struct tpacket3_hdr *h = (struct tpacket3_hdr *)at;
            if (udp_dport((unsigned char *)h + h->tp_mac, h->tp_snaplen) == (long)port)
                frames++;
            else
                strangers++;
            at += h->tp_next_offset;
        }
        __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        next = (next + 1) % NBLOCKS;
    }
    take_stats();
    say("ring blocks", blocks);
    say("ring frames", frames);
    say("ring drops", drops);
    say("ring packets", packets);
    say("ring strangers", strangers);
    // Every datagram the socket was offered is in a block or counted as a
    // drop; the burst is all there unless the host lost some.
    return frames + drops == packets && packets > 0 && packets <= count && strangers == 0 ? 0 : 1;
}

// ---- send: the shortest frame is padded, a too long one refused

int send_sizes(int ifindex)
{
    int fd = psock(SOCK_RAW, 0);
    if (fd < 0)
        return fail("socket");
    // To a locally administered address nobody has, of the local
    // experimental type: the dump finds it by its payload.
    static const unsigned char dst[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x59};
    size_t n = frame(buf, dst, P_EX, 59 - 14, 'p');
    memcpy(buf + 14, "tovix-short-frame", 17);
    long r = psend_to(fd, buf, n, ifindex, P_EX, dst);
    say("sent 59:", (unsigned long)(r < 0 ? 1000 - r : r));
    n = frame(buf, dst, P_EX, 2000 - 14, 'q');
    long r2 = psend_to(fd, buf, n, ifindex, P_EX, dst);
    say("sent 2000: error", (unsigned long)(r2 < 0 ? -r2 : 0));
    // The device's largest frame still goes.
    n = frame(buf, dst, P_EX, 1500, 'm');
    long r3 = psend_to(fd, buf, n, ifindex, P_EX, dst);
    say("sent 1514:", (unsigned long)(r3 < 0 ? 1000 - r3 : r3));
    return r == 59 && r2 == -EMSGSIZE && r3 == 1514 ? 0 : 1;
}

// ---- hub: two cards on one segment

struct hub {
    int rx = -1, tx = -1, rxif = 0, txif = 0;
    unsigned char rx_mac[6];
    unsigned sync_no = 0;
    // What came of each kind of marked frame: its count, the last one's
    // packet type, length and auxiliary data.
    struct seen_t {
        unsigned long n;
        int pkttype;
        long len;
        struct tpacket_auxdata aux;
    } seen[128];

    static constexpr const char *MARK = "tovix-hub-";

    bool open(int txindex, int rxindex)
    {
        txif = txindex;
        rxif = rxindex;
        rx = bound_socket(rxif, ETH_P_ALL);
        tx = psock(SOCK_RAW, 0);
        if (rx < 0 || tx < 0 || set_int(rx, SOL_PACKET, PACKET_AUXDATA, 1))
            return false;
        // The bound socket's name carries the card's address.
        struct sockaddr_ll sll;
        int len = sizeof(sll);
        if (pgetname(rx, &sll, &len) || sll.sll_halen != 6)
            return false;
        memcpy(rx_mac, sll.sll_addr, 6);
        memset(seen, 0, sizeof(seen));
        return true;
    }

    // A frame of kind `kind` (a letter) to `dst`, with the tag (0x8100,
    // tci) before its type when tci is nonzero.
    bool send(const unsigned char *dst, char kind, u16 tci = 0, unsigned no = 0)
    {
        size_t at = 0;
        memcpy(buf, dst, 6);
        memcpy(buf + 6, SRC_MAC, 6);
        at = 12;
        if (tci) {
            buf[at++] = 0x81;
            buf[at++] = 0x00;
            buf[at++] = (unsigned char)(tci >> 8);
            buf[at++] = (unsigned char)tci;
        }
        buf[at++] = (unsigned char)(P_EX >> 8);
        buf[at++] = (unsigned char)P_EX;
        memset(buf + at, 'h', 50);
        memcpy(buf + at, MARK, 10);
        buf[at + 10] = (unsigned char)kind;
        memcpy(buf + at + 11, &no, sizeof(no));
        size_t n = at + 50;
        return psend_to(tx, buf, n, txif, P_EX, dst) == (long)n;
    }

    // Takes what the receiving card's socket has, for up to `ms`
    // milliseconds before the first frame; returns the sync number of the
    // last sync frame, or 0.
    unsigned take(int ms)
    {
        unsigned last_sync = 0;
        while (readable(rx, ms)) {
            ms = 0;
            struct sockaddr_ll from;
            struct iovec iov = {rx_buf, sizeof(rx_buf)};
            alignas(4) unsigned char ctl[64];
            struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
            m.msg_name = &from;
            m.msg_namelen = sizeof(from);
            long n = recv_msg(rx, &m, MSG_DONTWAIT);
            if (n < 14 + 15 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            // The receive path took any tag out of the data.
            if (rx_buf[12] != (P_EX >> 8) || rx_buf[13] != (P_EX & 0xff) || memcmp(rx_buf + 14, MARK, 10))
                continue;
            unsigned char kind = rx_buf[24] & 127;
            seen_t &s = seen[kind];
            s.n++;
            s.pkttype = from.sll_pkttype;
            s.len = n;
            memset(&s.aux, 0, sizeof(s.aux));
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
                    c->cmsg_len == CMSG_LEN(sizeof(s.aux)))
                    memcpy(&s.aux, CMSG_DATA(c), sizeof(s.aux));
            if (kind == 'S')
                memcpy(&last_sync, rx_buf + 25, sizeof(last_sync));
        }
        return last_sync;
    }

    // A broadcast after the frames sent so far, until it is back: the
    // segment and the card keep order, so whatever was sent before it and
    // taken has been taken by then.
    bool sync()
    {
        unsigned no = ++sync_no;
        for (int tries = 0; tries < 20; tries++) {
            if (!send(BCAST_MAC, 'S', 0, no))
                return false;
            const long until = now_ms() + 5000;
            while (now_ms() < until)
                if (take(500) == no)
                    return true;
        }
        return false;
    }

    // Sends a frame of `kind` until one arrives (20 tries, each followed
    // by a sync).
    bool deliver(const unsigned char *dst, char kind, u16 tci = 0)
    {
        for (int tries = 0; tries < 20 && !seen[(int)kind].n; tries++)
            if (!send(dst, kind, tci) || !sync())
                return false;
        return seen[(int)kind].n != 0;
    }

    // Sends three frames of `kind` with a sync after each: none may arrive.
    bool kept_out(const unsigned char *dst, char kind)
    {
        for (int i = 0; i < 3; i++)
            if (!send(dst, kind) || !sync())
                return false;
        return seen[(int)kind].n == 0;
    }

    long member(int opt, unsigned short type, const unsigned char *addr)
    {
        struct packet_mreq mr;
        memset(&mr, 0, sizeof(mr));
        mr.mr_ifindex = rxif;
        mr.mr_type = type;
        if (addr) {
            mr.mr_alen = 6;
            memcpy(mr.mr_address, addr, 6);
        }
        return setopt(rx, SOL_PACKET, opt, &mr, sizeof(mr));
    }

    unsigned char rx_buf[2048];
};

hub h;

int two_cards(int txif, int rxif)
{
    if (!h.open(txif, rxif))
        return fail("sockets");
    bool ok = true;
    auto report = [&](const char *what, bool good) {
        size_t n = put(line, good ? "ok " : "FAIL ");
        n += put(line + n, what);
        line[n++] = '\n';
        sys_write(1, line, n);
        ok = ok && good;
    };
    report("sync", h.sync());
    // A group nobody joined (its filter bit is no joined group's either).
    static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    report("multicast to a group not joined stays out", h.kept_out(group, 'm'));
    report("PACKET_MR_MULTICAST joins", h.member(PACKET_ADD_MEMBERSHIP, PACKET_MR_MULTICAST, group) == 0);
    report("multicast to the joined group comes in",
           h.deliver(group, 'M') && h.seen['M'].pkttype == PACKET_MULTICAST);
    report("PACKET_MR_MULTICAST leaves", h.member(PACKET_DROP_MEMBERSHIP, PACKET_MR_MULTICAST, group) == 0);
    report("multicast after leaving stays out", h.kept_out(group, 'n'));

    report("unicast for another address stays out", h.kept_out(OTHER_MAC, 'u'));
    report("PACKET_MR_PROMISC", h.member(PACKET_ADD_MEMBERSHIP, PACKET_MR_PROMISC, nullptr) == 0);
    report("promiscuous: unicast for another address comes in",
           h.deliver(OTHER_MAC, 'U') && h.seen['U'].pkttype == PACKET_OTHERHOST);
    report("PACKET_MR_PROMISC dropped", h.member(PACKET_DROP_MEMBERSHIP, PACKET_MR_PROMISC, nullptr) == 0);
    report("not promiscuous again", h.kept_out(OTHER_MAC, 'w'));

    // Priority 1, id 5, to the receiving card's own address.
    const u16 tci = 0x2005;
    bool vlan = h.deliver(h.rx_mac, 'V', tci);
    const auto &v = h.seen['V'];
    say("vlan status", v.aux.tp_status);
    say("vlan tci", v.aux.tp_vlan_tci);
    say("vlan tpid", v.aux.tp_vlan_tpid);
    say("vlan len", (unsigned long)v.len);
    report("a tagged frame arrives with its tag in the auxiliary data",
           vlan && v.pkttype == PACKET_HOST && v.len == 14 + 50 &&
               v.aux.tp_status == (TP_STATUS_USER | TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID) &&
               v.aux.tp_vlan_tci == tci && v.aux.tp_vlan_tpid == 0x8100);
    return ok ? 0 : 1;
}

// ---- mcsink and mcsend: a multicast filter seen from another namespace

// The receiving end: what reaches the card up to the first sync frame (the
// segment keeps order, so everything sent before it has come or never
// will).
int mc_sink(int ifindex, const char *ready, const char *done)
{
    h.rxif = ifindex;
    h.rx = bound_socket(ifindex, ETH_P_ALL);
    if (h.rx < 0)
        return fail("socket");
    memset(h.seen, 0, sizeof(h.seen));
    if (!make_ready(ready))
        return fail("ready file");
    unsigned sync = 0;
    for (long until = now_ms() + WAIT_MS; !sync && now_ms() < until;)
        sync = h.take(500);
    say("solicited frames", h.seen[(int)'k'].n);
    make_ready(done);
    return sync ? 0 : fail("no sync frame");
}

bool parse_mac(const char *p, unsigned char *mac)
{
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        for (int d = 0; d < 2; d++, p++) {
            char c = *p;
            unsigned x = c >= '0' && c <= '9' ? (unsigned)(c - '0') : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10) : 16;
            if (x > 15)
                return false;
            v = v * 16 + x;
        }
        mac[i] = (unsigned char)v;
        if (i < 5 && *p++ != ':')
            return false;
    }
    return *p == 0;
}

// The sending end: three marked frames and a sync per round until the
// receiver says it is done; a round lost to a busy receiver is repeated.
int mc_send(int ifindex, const char *mac, const char *done)
{
    unsigned char dst[6];
    if (!parse_mac(mac, dst))
        return fail("bad MAC");
    h.txif = ifindex;
    h.tx = psock(SOCK_RAW, 0);
    if (h.tx < 0)
        return fail("socket");
    for (unsigned round = 1; round <= 240; round++) {
        for (int i = 0; i < 3; i++)
            if (!h.send(dst, 'k'))
                return fail("send");
        if (!h.send(BCAST_MAC, 'S', 0, round))
            return fail("send");
        for (int i = 0; i < 50; i++) {
            long fd = sys_open(done, O_RDONLY, 0);
            if (fd >= 0) {
                sys_close((int)fd);
                return 0;
            }
            sleep_ms(10);
        }
    }
    return fail("the receiver never finished");
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 3)
        return fail("usage: pktcap icmp|filter|ring|send IFACE ...");
    int ifindex = ifindex_of(argv[2]);
    if (ifindex <= 0)
        return fail("no such device");
    unsigned long a = 0, b = 0;
    if (streq(argv[1], "icmp") && argc == 5 && parse_num(argv[3], &a))
        return capture_icmp(ifindex, a, argv[4]);
    if (streq(argv[1], "filter") && argc == 5 && parse_num(argv[3], &a) && a < 65535)
        return filter_ports(ifindex, (unsigned)a, argv[4]);
    if (streq(argv[1], "ring") && argc == 6 && parse_num(argv[3], &a) && parse_num(argv[4], &b) && a < 65536)
        return ring_burst(ifindex, (unsigned)a, b, argv[5]);
    if (streq(argv[1], "send") && argc == 3)
        return send_sizes(ifindex);
    if (streq(argv[1], "mcsink") && argc == 5)
        return mc_sink(ifindex, argv[3], argv[4]);
    if (streq(argv[1], "mcsend") && argc == 5)
        return mc_send(ifindex, argv[3], argv[4]);
    if (streq(argv[1], "hub") && argc == 4) {
        int rxif = ifindex_of(argv[3]);
        return rxif > 0 ? two_cards(ifindex, rxif) : fail("no such device");
    }
    return fail("usage: pktcap icmp|filter|ring|send IFACE ...");
}
