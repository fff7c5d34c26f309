// Packet sockets as programs see them on lo: creation and the capability
// it needs, binding and names, raw and datagram frames both ways with the
// addresses and kinds they report, the send refusals (no device, a down
// device, oversize frames and the VLAN allowance), the options with their
// lengths and bad buffers, statistics read and cleared, auxiliary data,
// the virtual-network header, bypassing the queueing disciplines,
// memberships and the device's promiscuity count, /proc/net/packet,
// SOCK_PACKET, and fanout groups (round robin, rollover and refusals).
// The program runs alone as the first process, as root.
#include <initializer_list>

#include <uapi/tovix/virtio_net.h>

#include "packet/packet_client.h"

namespace {

using namespace packet_client;

unsigned char buf[70000];
unsigned char rx[70000];
char text[16384];

// ---- creation, binding, names

int creation_needs_raw_capability()
{
    for (int type : {SOCK_RAW, SOCK_DGRAM, SOCK_PACKET}) {
        int fd = psock(type, ETH_P_ALL);
        CHECK(fd >= 0);
        sys_close(fd);
    }
    CHECK(psock(SOCK_STREAM, 0) == -ESOCKTNOSUPPORT);
    CHECK(psock(SOCK_SEQPACKET, 0) == -ESOCKTNOSUPPORT);
    int st = in_child([](void *) -> int {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            return 2;
        return psock(SOCK_RAW, ETH_P_ALL) == -EPERM ? 0 : 1;
    });
    CHECK(exited_with(st, 0));
    return 0;
}

int bind_and_names()
{
    CHECK(set_lo_flag(true) == 0);
    int fd = psock(SOCK_RAW, 0);
    CHECK(fd >= 0);
    struct sockaddr_storage ss;
    auto *sll = (struct sockaddr_ll *)&ss;
    int len = sizeof(ss);
    // Unbound: no device, so no device type or address.
    CHECK(pgetname(fd, &ss, &len) == 0);
    CHECK(len == 12 && sll->sll_family == AF_PACKET && sll->sll_ifindex == 0 && sll->sll_halen == 0);
    CHECK(sll->sll_protocol == 0 && sll->sll_hatype == 0);

    CHECK(pbind(fd, LO, P_EX, sizeof(struct sockaddr_ll) - 1) == -EINVAL);
    struct sockaddr_ll bad = ll_addr(LO, P_EX);
    bad.sll_family = AF_INET;
    long args[3] = {fd, L(&bad), sizeof(bad)};
    CHECK(socketcall(SYS_BIND, args) == -EINVAL);
    CHECK(pbind(fd, 9999, P_EX) == -ENODEV);
    long uargs[3] = {fd, L(unmapped()), sizeof(struct sockaddr_ll)};
    CHECK(socketcall(SYS_BIND, uargs) == -EFAULT);

    CHECK(pbind(fd, LO, P_EX) == 0);
    len = sizeof(ss);
    CHECK(pgetname(fd, &ss, &len) == 0);
    CHECK(len == 18 && sll->sll_ifindex == LO && sll->sll_hatype == ARPHRD_LOOPBACK_TYPE && sll->sll_halen == 6);
    CHECK(sll->sll_protocol == n16(P_EX) && sll->sll_pkttype == 0);
    CHECK(!memcmp(sll->sll_addr, ZERO_MAC, 6));
    // Protocol 0 keeps the bound one; binding again to the same device
    // and protocol changes nothing.
    CHECK(pbind(fd, LO, 0) == 0);
    CHECK(pbind(fd, LO, P_EX) == 0);
    len = sizeof(ss);
    CHECK(pgetname(fd, &ss, &len) == 0 && sll->sll_protocol == n16(P_EX));
    // No peers.
    len = sizeof(ss);
    long pargs[3] = {fd, L(&ss), L(&len)};
    CHECK(socketcall(SYS_GETPEERNAME, pargs) == -EOPNOTSUPP);
    long cargs[3] = {fd, L(&bad), sizeof(bad)};
    CHECK(socketcall(SYS_CONNECT, cargs) == -EOPNOTSUPP);
    sys_close(fd);
    return 0;
}

// ---- frames on lo

struct got_frame {
    long len;
    struct sockaddr_ll from;
    int fromlen;
};

bool take(int fd, got_frame &g, void *data = rx, size_t size = sizeof(rx))
{
    if (!readable(fd))
        return false;
    g.fromlen = sizeof(struct sockaddr_storage);
    static struct sockaddr_storage ss;
    g.len = precv(fd, data, size, MSG_DONTWAIT, (struct sockaddr_ll *)&ss, &g.fromlen);
    memcpy(&g.from, &ss, sizeof(g.from));
    return g.len >= 0;
}

bool queue_empty(int fd) { return precv(fd, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN; }

int raw_and_dgram_receive()
{
    CHECK(set_lo_flag(true) == 0);
    int raw = psock(SOCK_RAW, ETH_P_ALL), dgram_all = psock(SOCK_DGRAM, ETH_P_ALL), dgram = psock(SOCK_DGRAM, 0);
    int sender = psock(SOCK_RAW, 0);
    CHECK(raw >= 0 && dgram_all >= 0 && dgram >= 0 && sender >= 0);
    CHECK(pbind(raw, LO, ETH_P_ALL) == 0);
    CHECK(pbind(dgram_all, LO, ETH_P_ALL) == 0);
    CHECK(pbind(dgram, LO, P_EX) == 0);

    size_t n = frame(buf, ZERO_MAC, P_EX, 50, 'a');
    CHECK(psend_to(sender, buf, n, LO, P_EX) == (long)n);

    // A tap of every protocol sees the frame leave and arrive; a raw
    // socket keeps the link header, a datagram socket drops it.
    got_frame g;
    bool seen_out = false, seen_host = false;
    for (int i = 0; i < 2; i++) {
        CHECK(take(raw, g));
        CHECK(g.len == (long)n && !memcmp(rx, buf, n));
        CHECK(g.fromlen == 18 && g.from.sll_family == AF_PACKET && g.from.sll_ifindex == LO);
        CHECK(g.from.sll_protocol == n16(P_EX) && g.from.sll_hatype == ARPHRD_LOOPBACK_TYPE);
        CHECK(g.from.sll_halen == 6 && !memcmp(g.from.sll_addr, SRC_MAC, 6));
        seen_out |= g.from.sll_pkttype == PACKET_OUTGOING;
        seen_host |= g.from.sll_pkttype == PACKET_HOST;
    }
    CHECK(seen_out && seen_host);
    CHECK(queue_empty(raw));
    for (int i = 0; i < 2; i++) {
        CHECK(take(dgram_all, g));
        CHECK(g.len == 50 && rx[0] == 'a' && rx[49] == 'a');
    }
    CHECK(queue_empty(dgram_all));
    // A socket of one protocol is a receive handler: it sees the frame
    // arrive only.
    CHECK(take(dgram, g));
    CHECK(g.len == 50 && g.from.sll_pkttype == PACKET_HOST && g.fromlen == 18);
    CHECK(queue_empty(dgram));

    // A sender bound as a tap does not see its own frame leave.
    CHECK(pbind(sender, LO, ETH_P_ALL) == 0);
    CHECK(psend(sender, buf, n) == (long)n);
    CHECK(take(sender, g));
    CHECK(g.len == (long)n && g.from.sll_pkttype == PACKET_HOST);
    CHECK(queue_empty(sender));
    for (int fd : {raw, dgram_all, dgram, sender})
        sys_close(fd);
    return 0;
}

int dgram_send_and_frame_kinds()
{
    CHECK(set_lo_flag(true) == 0);
    int raw = psock(SOCK_RAW, P_EX), d = psock(SOCK_DGRAM, 0);
    CHECK(raw >= 0 && d >= 0);
    CHECK(pbind(raw, LO, P_EX) == 0);
    struct {
        const unsigned char *dst;
        int kind;
    } cases[] = {
        // (lo has no broadcast address: all ones is just multicast there.)
        {ZERO_MAC, PACKET_HOST},
        {BCAST_MAC, PACKET_MULTICAST},
        {MCAST_MAC, PACKET_MULTICAST},
        {OTHER_MAC, PACKET_OTHERHOST},
    };
    for (auto &c : cases) {
        // The device builds the header: our destination, its own source.
        CHECK(psend_to(d, "payload", 7, LO, P_EX, c.dst) == 7);
        got_frame g;
        CHECK(take(raw, g));
        CHECK(g.len == 21);
        CHECK(!memcmp(rx, c.dst, 6) && !memcmp(rx + 6, ZERO_MAC, 6) && rx[12] == 0x88 && rx[13] == 0xb5);
        CHECK(!memcmp(rx + 14, "payload", 7));
        CHECK(g.from.sll_pkttype == c.kind);
        CHECK(!memcmp(g.from.sll_addr, ZERO_MAC, 6));
    }
    CHECK(queue_empty(raw));
    sys_close(raw);
    sys_close(d);
    return 0;
}

int send_refusals()
{
    CHECK(set_lo_flag(true) == 0);
    int raw = psock(SOCK_RAW, 0), d = psock(SOCK_DGRAM, 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    // No address and no bound device, or a device that is not there.
    CHECK(psend(raw, buf, n) == -ENXIO);
    CHECK(psend_to(raw, buf, n, 9999, P_EX) == -ENXIO);
    // Short addresses, and addresses shorter than their own length says.
    CHECK(psend_to(raw, buf, n, LO, P_EX, ZERO_MAC, sizeof(struct sockaddr_ll) - 1) == -EINVAL);
    {
        struct sockaddr_ll sll = ll_addr(LO, P_EX, ZERO_MAC, 9);
        long args[6] = {raw, L(buf), (long)n, 0, L(&sll), sizeof(sll)};
        CHECK(socketcall(SYS_SENDTO, args) == -EINVAL);
    }
    CHECK(psend_to(raw, unmapped(), n, LO, P_EX) == -EFAULT);
    {
        long args[6] = {raw, L(buf), (long)n, 0, L(unmapped()), sizeof(struct sockaddr_ll)};
        CHECK(socketcall(SYS_SENDTO, args) == -EFAULT);
    }

    // A down device.
    CHECK(set_lo_flag(false) == 0);
    CHECK(psend_to(raw, buf, n, LO, P_EX) == -ENETDOWN);
    CHECK(psend_to(d, "x", 1, LO, P_EX) == -ENETDOWN);
    CHECK(set_lo_flag(true) == 0);

    // Sizes against MTU 1500 and the 14-byte header: four bytes more only
    // for a VLAN-tagged frame.
    CHECK(set_lo_mtu(1500) == 0);
    struct {
        size_t len;
        u16 type;
        long want;
    } raw_sizes[] = {
        {1514, P_EX, 1514},
        {1515, P_EX, -EMSGSIZE},
        {1518, P_EX, -EMSGSIZE},
        {1518, ETH_P_8021Q, 1518},
        {1519, ETH_P_8021Q, -EMSGSIZE},
    };
    for (auto &c : raw_sizes) {
        frame(buf, ZERO_MAC, c.type, c.len - 14);
        CHECK(psend_to(raw, buf, c.len, LO, c.type) == c.want);
    }
    // A datagram socket's limit is the MTU (and the tag's bytes cannot
    // be its).
    CHECK(psend_to(d, buf, 1500, LO, P_EX) == 1500);
    CHECK(psend_to(d, buf, 1501, LO, P_EX) == -EMSGSIZE);
    CHECK(set_lo_mtu(65536) == 0);

    // The bound device serves sends without an address.
    CHECK(pbind(raw, LO, P_EX) == 0);
    n = frame(buf, ZERO_MAC, P_EX, 46);
    CHECK(psend(raw, buf, n) == (long)n);
    // Nothing of ours stays charged once lo has taken the frame.
    int outq = -1;
    CHECK(sys(__NR_ioctl, raw, SIOCOUTQ, L(&outq)) == 0 && outq == 0);
    sys_close(raw);
    sys_close(d);
    return 0;
}

// ---- /proc/net/packet

// The fields of the line for the socket with inode `ino`, split at
// spaces; their count, 0 when there is no such line.
int proc_fields(long ino, char fields[10][24])
{
    if (read_file("/proc/net/packet", text, sizeof(text)) <= 0)
        return 0;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        int count = 0;
        for (char *p = line; p < end && count < 10;) {
            while (p < end && *p == ' ')
                p++;
            if (p >= end)
                break;
            int k = 0;
            while (p < end && *p != ' ' && k < 23)
                fields[count][k++] = *p++;
            fields[count][k] = 0;
            while (p < end && *p != ' ')
                p++;
            count++;
        }
        char want[24];
        utoa((unsigned long)ino, want);
        if (count == 9 && streq(fields[8], want))
            return count;
        line = *end ? end + 1 : end;
    }
    return 0;
}

int bind_to_down_device_reports_enetdown()
{
    CHECK(set_lo_flag(false) == 0);
    int fd = psock(SOCK_RAW, 0);
    // The bind succeeds; the error comes asynchronously.
    CHECK(pbind(fd, LO, P_EX) == 0);
    int err = 0, len = sizeof(err);
    CHECK(getopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN);
    CHECK(precv(fd, rx, sizeof(rx), MSG_DONTWAIT) == -EAGAIN);
    CHECK(proc_ready());
    long ino = inode_of(fd);
    CHECK(ino > 0);
    // Not attached while down; attached again when lo comes up.
    auto running = [&]() -> int {
        char f[10][24];
        return proc_fields(ino, f) == 9 ? f[5][0] - '0' : -1;
    };
    CHECK(running() == 0);
    CHECK(set_lo_flag(true) == 0);
    CHECK(running() == 1);
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    int s = psock(SOCK_RAW, 0);
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    got_frame g;
    CHECK(take(fd, g) && g.len == (long)n);
    // Down again: detached, with the error reported once more.
    CHECK(set_lo_flag(false) == 0);
    CHECK(running() == 0);
    CHECK(getopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN);
    CHECK(set_lo_flag(true) == 0);
    sys_close(s);
    sys_close(fd);
    return 0;
}

// ---- options

int option_lengths_and_buffers()
{
    int fd = psock(SOCK_RAW, 0), d = psock(SOCK_DGRAM, 0);
    int v = 1;
    struct {
        int name;
        int len;
        long want;
    } set_cases[] = {
        {PACKET_AUXDATA, 3, -EINVAL},       {PACKET_AUXDATA, 8, 0},           {PACKET_ORIGDEV, 2, -EINVAL},
        {PACKET_COPY_THRESH, 5, -EINVAL},   {PACKET_COPY_THRESH, 4, 0},       {PACKET_VERSION, 3, -EINVAL},
        {PACKET_VERSION, 8, -EINVAL},       {PACKET_RESERVE, 2, -EINVAL},     {PACKET_LOSS, 5, -EINVAL},
        {PACKET_TIMESTAMP, 3, -EINVAL},     {PACKET_FANOUT, 2, -EINVAL},      {PACKET_TX_HAS_OFF, 8, -EINVAL},
        {PACKET_QDISC_BYPASS, 8, -EINVAL},  {PACKET_VNET_HDR, 3, -EINVAL},    {PACKET_ADD_MEMBERSHIP, 15, -EINVAL},
        {PACKET_DROP_MEMBERSHIP, 0, -EINVAL}, {PACKET_RX_RING, 15, -EINVAL},  {PACKET_TX_RING, 4, -EINVAL},
        {3, 4, -ENOPROTOOPT},               {4, 4, -ENOPROTOOPT},             {PACKET_TX_TIMESTAMP, 4, -ENOPROTOOPT},
        {PACKET_STATISTICS, 4, -ENOPROTOOPT}, {PACKET_HDRLEN, 4, -ENOPROTOOPT}, {21, 4, -ENOPROTOOPT},
    };
    for (auto &c : set_cases)
        CHECK(setopt(fd, SOL_PACKET, c.name, &v, c.len) == c.want);
    // Right lengths, unmapped values.
    for (int name : {PACKET_AUXDATA, PACKET_VERSION, PACKET_RESERVE, PACKET_COPY_THRESH, PACKET_FANOUT,
                     PACKET_QDISC_BYPASS, PACKET_TIMESTAMP, PACKET_ADD_MEMBERSHIP})
        CHECK(setopt(fd, SOL_PACKET, name, unmapped(), name == PACKET_ADD_MEMBERSHIP ? 16 : 4) == -EFAULT);
    // Another level is not ours.
    CHECK(setopt(fd, SOL_IP, PACKET_AUXDATA, &v, 4) == -ENOPROTOOPT);
    CHECK(set_int(fd, SOL_PACKET, PACKET_VERSION, 3) == -EINVAL);
    // The virtual-network header is for raw sockets only.
    CHECK(set_int(d, SOL_PACKET, PACKET_VNET_HDR, 1) == -EINVAL);

    // Reading: a negative length, unmapped length or value, a short one.
    int len = -1;
    CHECK(getopt(fd, SOL_PACKET, PACKET_AUXDATA, &v, &len) == -EINVAL);
    CHECK(getopt(fd, SOL_PACKET, PACKET_AUXDATA, &v, unmapped()) == -EFAULT);
    len = 4;
    CHECK(getopt(fd, SOL_PACKET, PACKET_AUXDATA, unmapped(), &len) == -EFAULT);
    CHECK(getopt(fd, SOL_IP, PACKET_AUXDATA, &v, &len) == -ENOPROTOOPT);
    for (int name : {PACKET_ADD_MEMBERSHIP, PACKET_RX_RING, PACKET_TX_RING, PACKET_COPY_THRESH, PACKET_TX_TIMESTAMP, 21}) {
        len = 4;
        CHECK(getopt(fd, SOL_PACKET, name, &v, &len) == -ENOPROTOOPT);
    }
    unsigned char bytes[8];
    memset(bytes, 0xee, sizeof(bytes));
    len = 1;
    CHECK(getopt(fd, SOL_PACKET, PACKET_AUXDATA, bytes, &len) == 0 && len == 1 && bytes[0] == 1 && bytes[1] == 0xee);
    len = 8;
    CHECK(getopt(fd, SOL_PACKET, PACKET_AUXDATA, bytes, &len) == 0 && len == 4);

    // Header lengths by version, the version named in the buffer.
    struct {
        int version;
        long want_ret;
        int want;
    } hdr[] = {{TPACKET_V1, 0, 24}, {TPACKET_V2, 0, 32}, {TPACKET_V3, 0, 48}, {3, -EINVAL, 0}};
    for (auto &h : hdr) {
        int x = h.version;
        len = 4;
        CHECK(getopt(fd, SOL_PACKET, PACKET_HDRLEN, &x, &len) == h.want_ret);
        if (!h.want_ret)
            CHECK(x == h.want && len == 4);
    }
    len = 4;
    CHECK(getopt(fd, SOL_PACKET, PACKET_HDRLEN, unmapped(), &len) == -EFAULT);

    // What was set reads back.
    CHECK(set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V2) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_RESERVE, 128) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_LOSS, 5) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_TIMESTAMP, 0x40) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_TX_HAS_OFF, 1) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_ORIGDEV, 1) == 0);
    CHECK(set_int(fd, SOL_PACKET, PACKET_VNET_HDR, 1) == 0);
    struct {
        int name;
        int want;
    } reads[] = {{PACKET_VERSION, TPACKET_V2}, {PACKET_RESERVE, 128}, {PACKET_LOSS, 1},
                 {PACKET_TIMESTAMP, 0x40},     {PACKET_TX_HAS_OFF, 1}, {PACKET_ORIGDEV, 1},
                 {PACKET_VNET_HDR, 1},         {PACKET_AUXDATA, 1},    {PACKET_FANOUT, 0},
                 {PACKET_QDISC_BYPASS, 0}};
    for (auto &r : reads) {
        int x = -1;
        CHECK(get_int(fd, r.name, &x) == 0 && x == r.want);
    }
    // The obsolete type has no options.
    int sp = psock(SOCK_PACKET, 0);
    CHECK(set_int(sp, SOL_PACKET, PACKET_AUXDATA, 1) == -EOPNOTSUPP);
    len = 4;
    CHECK(getopt(sp, SOL_PACKET, PACKET_AUXDATA, &v, &len) == -EOPNOTSUPP);
    sys_close(sp);
    sys_close(fd);
    sys_close(d);
    return 0;
}

int statistics_read_and_clear()
{
    CHECK(set_lo_flag(true) == 0);
    int fd = psock(SOCK_RAW, 0), s = psock(SOCK_RAW, 0);
    // The smallest receive buffer: a few frames fit, the rest are drops.
    CHECK(set_int(fd, SOL_SOCKET, SO_RCVBUF, 0) == 0);
    CHECK(pbind(fd, LO, P_EX) == 0);
    struct tpacket_stats st;
    int len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && len == 8);
    CHECK(st.tp_packets == 0 && st.tp_drops == 0);

    constexpr unsigned int N = 24;
    size_t n = frame(buf, ZERO_MAC, P_EX, 200);
    for (unsigned int i = 0; i < N; i++)
        CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    // Every frame is counted once, whichever read sees it: wait until the
    // reads add up.
    unsigned int packets = 0, drops = 0;
    for (int tries = 0; packets < N && tries < 500; tries++) {
        len = sizeof(st);
        CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0);
        packets += st.tp_packets;
        drops += st.tp_drops;
        if (packets < N)
            sleep_ms(10);
    }
    CHECK(packets == N);
    CHECK(drops > 0 && drops < N);
    unsigned int queued = 0;
    while (precv(fd, rx, sizeof(rx), MSG_DONTWAIT) == (long)n)
        queued++;
    CHECK(queued + drops == N);
    // Read again: cleared.
    len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && st.tp_packets == 0 && st.tp_drops == 0);
    // A short read takes the first word, and still clears.
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    CHECK(readable(fd));
    unsigned int first = 0;
    len = 4;
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &first, &len) == 0 && len == 4 && first == 1);
    len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0 && st.tp_packets == 0);
    // Unmapped: refused (the counters were read, and are gone).
    len = sizeof(st);
    CHECK(getopt(fd, SOL_PACKET, PACKET_STATISTICS, unmapped(), &len) == -EFAULT);
    sys_close(fd);
    sys_close(s);
    return 0;
}

// The first control message of level 263, type 8, or false.
bool auxdata_of(struct msghdr *m, struct tpacket_auxdata *aux)
{
    for (struct cmsghdr *c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA && c->cmsg_len == CMSG_LEN(sizeof(*aux))) {
            memcpy(aux, CMSG_DATA(c), sizeof(*aux));
            return true;
        }
    }
    return false;
}

int auxdata_truncation_and_peek()
{
    CHECK(set_lo_flag(true) == 0);
    int raw = psock(SOCK_RAW, 0), d = psock(SOCK_DGRAM, 0), s = psock(SOCK_RAW, 0);
    CHECK(pbind(raw, LO, P_EX) == 0 && pbind(d, LO, P_EX) == 0);
    CHECK(set_int(raw, SOL_PACKET, PACKET_AUXDATA, 1) == 0);
    CHECK(set_int(d, SOL_PACKET, PACKET_AUXDATA, 7) == 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 286);
    CHECK(psend_to(s, buf, n, LO, P_EX) == 300);
    CHECK(readable(raw) && readable(d));

    // The queue's first packet, for SIOCINQ; a peek leaves it there.
    int inq = -1;
    CHECK(sys(__NR_ioctl, raw, SIOCINQ, L(&inq)) == 0 && inq == 300);
    CHECK(sys(__NR_ioctl, d, SIOCINQ, L(&inq)) == 0 && inq == 286);
    CHECK(precv(raw, rx, 10, MSG_PEEK | MSG_DONTWAIT) == 10);
    CHECK(precv(raw, rx, 10, MSG_OOB) == -EINVAL);
    CHECK(precv(raw, rx, 10, MSG_WAITALL) == -EINVAL);

    struct {
        int fd;
        size_t buflen;
        int flags;
        long want;
        unsigned int net;
        unsigned int snap;
    } cases[] = {
        {raw, 100, 0, 100, 14, 300},
        {d, 100, MSG_TRUNC, 286, 0, 286},
    };
    for (auto &c : cases) {
        struct iovec iov = {rx, c.buflen};
        alignas(4) unsigned char ctl[64];
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        CHECK(recv_msg(c.fd, &m, c.flags | MSG_DONTWAIT) == c.want);
        CHECK(m.msg_flags & MSG_TRUNC);
        struct tpacket_auxdata aux;
        CHECK(auxdata_of(&m, &aux));
        CHECK(aux.tp_status == TP_STATUS_USER && aux.tp_len == c.snap && aux.tp_snaplen == c.snap);
        CHECK(aux.tp_mac == 0 && aux.tp_net == c.net && aux.tp_vlan_tci == 0 && aux.tp_vlan_tpid == 0);
    }
    CHECK(sys(__NR_ioctl, raw, SIOCINQ, L(&inq)) == 0 && inq == 0);

    // Without auxiliary data no control message; an unmapped buffer.
    CHECK(set_int(d, SOL_PACKET, PACKET_AUXDATA, 0) == 0);
    CHECK(psend_to(s, buf, n, LO, P_EX) == 300);
    CHECK(readable(d));
    {
        struct iovec iov = {rx, sizeof(rx)};
        alignas(4) unsigned char ctl[64];
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        CHECK(recv_msg(d, &m, MSG_DONTWAIT) == 286 && m.msg_controllen == 0);
    }
    CHECK(readable(raw));
    CHECK(precv(raw, unmapped(), 100, MSG_DONTWAIT) == -EFAULT);
    for (int fd : {raw, d, s})
        sys_close(fd);
    return 0;
}

int virtual_network_header()
{
    CHECK(set_lo_flag(true) == 0);
    int tx = psock(SOCK_RAW, 0), rxs = psock(SOCK_RAW, 0);
    CHECK(pbind(rxs, LO, P_EX) == 0);
    CHECK(set_int(tx, SOL_PACKET, PACKET_VNET_HDR, 1) == 0);
    CHECK(set_int(rxs, SOL_PACKET, PACKET_VNET_HDR, 1) == 0);
    struct virtio_net_hdr vh;
    memset(&vh, 0, sizeof(vh));
    memcpy(buf, &vh, sizeof(vh));
    size_t n = frame(buf + sizeof(vh), ZERO_MAC, P_EX, 60);
    // The header counts in what a send returns.
    CHECK(psend_to(tx, buf, sizeof(vh) + n, LO, P_EX) == (long)(sizeof(vh) + n));
    CHECK(readable(rxs));
    CHECK(precv(rxs, rx, sizeof(rx), MSG_DONTWAIT) == (long)(sizeof(vh) + n));
    struct virtio_net_hdr got;
    memcpy(&got, rx, sizeof(got));
    CHECK(got.gso_type == VIRTIO_NET_HDR_GSO_NONE && got.hdr_len == 0 && got.gso_size == 0);
    CHECK(!memcmp(rx + sizeof(vh), buf + sizeof(vh), n));
    // A receive buffer with no room for the header.
    CHECK(psend_to(tx, buf, sizeof(vh) + n, LO, P_EX) == (long)(sizeof(vh) + n));
    CHECK(readable(rxs));
    CHECK(precv(rxs, rx, 9, MSG_DONTWAIT) == -EINVAL);

    // Headers a send refuses.
    struct {
        u8 flags, gso_type;
        u16 hdr_len, gso_size, csum_start, csum_offset;
        size_t total;
    } bad[] = {
        {0, 0, 0, 0, 0, 0, 9},                                // shorter than the header
        {0, 2, 0, 100, 0, 0, 0},                              // no such segmentation type
        {0, VIRTIO_NET_HDR_GSO_TCPV4, 0, 0, 0, 0, 0},         // segments of no size
        {0, 0, 200, 0, 0, 0, 0},                              // headers longer than the frame
        {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 100, 0, 0},    // checksum past the end
    };
    for (auto &b : bad) {
        struct virtio_net_hdr h = {b.flags, b.gso_type, b.hdr_len, b.gso_size, b.csum_start, b.csum_offset};
        memcpy(buf, &h, sizeof(h));
        size_t total = b.total ? b.total : sizeof(h) + n;
        CHECK(psend_to(tx, buf, total, LO, P_EX) == -EINVAL);
    }
    // The option is fixed while... (no ring here): it can be turned off.
    CHECK(set_int(tx, SOL_PACKET, PACKET_VNET_HDR, 0) == 0);
    CHECK(psend_to(tx, buf + sizeof(vh), n, LO, P_EX) == (long)n);
    sys_close(tx);
    sys_close(rxs);
    return 0;
}

int qdisc_bypass_skips_taps()
{
    CHECK(set_lo_flag(true) == 0);
    int tap = psock(SOCK_RAW, ETH_P_ALL), s = psock(SOCK_RAW, 0);
    CHECK(pbind(tap, LO, ETH_P_ALL) == 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    int v = -1;
    CHECK(set_int(s, SOL_PACKET, PACKET_QDISC_BYPASS, 1) == 0);
    CHECK(get_int(s, PACKET_QDISC_BYPASS, &v) == 0 && v == 1);
    // Straight to the driver: the transmit taps never see it, lo still
    // hands it back.  A tap's copy would have been queued before.
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    got_frame g;
    CHECK(take(tap, g) && g.len == (long)n && g.from.sll_pkttype == PACKET_HOST);
    CHECK(queue_empty(tap));
    CHECK(set_int(s, SOL_PACKET, PACKET_QDISC_BYPASS, 0) == 0);
    CHECK(get_int(s, PACKET_QDISC_BYPASS, &v) == 0 && v == 0);
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    CHECK(take(tap, g) && g.from.sll_pkttype == PACKET_OUTGOING);
    CHECK(take(tap, g) && g.from.sll_pkttype == PACKET_HOST);
    // Bypassing a down device still refuses.
    CHECK(set_int(s, SOL_PACKET, PACKET_QDISC_BYPASS, 1) == 0);
    CHECK(set_lo_flag(false) == 0);
    CHECK(psend_to(s, buf, n, LO, P_EX) == -ENETDOWN);
    CHECK(set_lo_flag(true) == 0);
    sys_close(tap);
    sys_close(s);
    return 0;
}

// ---- memberships

long membership(int fd, int op, int ifindex, int type, int alen = 0, const unsigned char *addr = nullptr,
                int len = sizeof(struct packet_mreq))
{
    struct packet_mreq_big {
        int mr_ifindex;
        unsigned short mr_type, mr_alen;
        unsigned char mr_address[32];
    } m;
    memset(&m, 0, sizeof(m));
    m.mr_ifindex = ifindex;
    m.mr_type = (unsigned short)type;
    m.mr_alen = (unsigned short)alen;
    if (addr)
        memcpy(m.mr_address, addr, (size_t)alen);
    return setopt(fd, SOL_PACKET, op, &m, len);
}

int promiscuous_membership()
{
    long base = lo_promiscuity();
    CHECK(base >= 0);
    int a = psock(SOCK_RAW, 0), b = psock(SOCK_RAW, 0);
    CHECK(membership(a, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base + 1);
    // The same membership again only counts on the socket.
    CHECK(membership(a, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base + 1);
    CHECK(membership(b, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base + 2);
    CHECK(membership(a, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base + 2);
    // Closing a socket drops what it holds.
    sys_close(b);
    CHECK(lo_promiscuity() == base + 1);
    CHECK(membership(a, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base);
    CHECK(membership(a, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_PROMISC) == -EADDRNOTAVAIL);
    CHECK(membership(a, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_ALLMULTI) == -EADDRNOTAVAIL);
    // Close with several adds outstanding.
    CHECK(membership(a, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(membership(a, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_PROMISC) == 0);
    CHECK(lo_promiscuity() == base + 1);
    sys_close(a);
    CHECK(lo_promiscuity() == base);
    return 0;
}

int membership_refusals()
{
    int fd = psock(SOCK_RAW, 0);
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, 9999, PACKET_MR_PROMISC) == -ENODEV);
    // An address longer than the device's, a length the request does not
    // carry, a multicast address of the wrong length.
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 7, MCAST_MAC) == -EINVAL);
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 9, MCAST_MAC, 16) == -EINVAL);
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 4, MCAST_MAC) == -EINVAL);
    // A well-formed multicast membership, added twice, dropped twice.
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 6, MCAST_MAC) == 0);
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 6, MCAST_MAC, 40) == 0);
    CHECK(membership(fd, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 6, MCAST_MAC) == 0);
    CHECK(membership(fd, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 6, MCAST_MAC) == 0);
    CHECK(membership(fd, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_MULTICAST, 6, MCAST_MAC) == -EADDRNOTAVAIL);
    // Another address is another membership.
    CHECK(membership(fd, PACKET_ADD_MEMBERSHIP, LO, PACKET_MR_UNICAST, 6, OTHER_MAC) == 0);
    CHECK(membership(fd, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_UNICAST, 6, SRC_MAC) == -EADDRNOTAVAIL);
    CHECK(membership(fd, PACKET_DROP_MEMBERSHIP, LO, PACKET_MR_UNICAST, 6, OTHER_MAC) == 0);
    sys_close(fd);
    return 0;
}

int proc_net_packet_lines()
{
    CHECK(set_lo_flag(true) == 0);
    CHECK(proc_ready());
    int raw = psock(SOCK_RAW, ETH_P_ALL), d = psock(SOCK_DGRAM, 0);
    CHECK(pbind(raw, LO, ETH_P_ALL) == 0);
    CHECK(read_file("/proc/net/packet", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"));
    char f[10][24];
    CHECK(proc_fields(inode_of(raw), f) == 9);
    // type 3, protocol 0003, lo, running, nothing queued, root.
    CHECK(streq(f[2], "3") && streq(f[3], "0003") && streq(f[4], "1") && streq(f[5], "1") && streq(f[6], "0"));
    CHECK(streq(f[7], "0"));
    CHECK(proc_fields(inode_of(d), f) == 9);
    CHECK(streq(f[2], "2") && streq(f[3], "0000") && streq(f[4], "0") && streq(f[5], "0"));
    // Queued bytes show.
    int s = psock(SOCK_RAW, 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    CHECK(readable(raw));
    CHECK(proc_fields(inode_of(raw), f) == 9 && !streq(f[6], "0"));
    // Closed sockets leave.
    long ino = inode_of(d);
    sys_close(d);
    CHECK(proc_fields(ino, f) == 0);
    sys_close(raw);
    sys_close(s);
    return 0;
}

// ---- SOCK_PACKET

int sock_packet_type()
{
    CHECK(set_lo_flag(true) == 0);
    int sp = psock(SOCK_PACKET, ETH_P_ALL);
    CHECK(sp >= 0);
    struct sockaddr sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_family = AF_PACKET;
    memcpy(sa.sa_data, "lo", 3);
    long args[3] = {sp, L(&sa), sizeof(sa) + 2};
    CHECK(socketcall(SYS_BIND, args) == -EINVAL);
    struct sockaddr nosuch = sa;
    memcpy(nosuch.sa_data, "nosuch0", 8);
    long nargs[3] = {sp, L(&nosuch), sizeof(nosuch)};
    CHECK(socketcall(SYS_BIND, nargs) == -ENODEV);
    args[2] = sizeof(sa);
    CHECK(socketcall(SYS_BIND, args) == 0);
    struct sockaddr_storage ss;
    int len = sizeof(ss);
    CHECK(pgetname(sp, &ss, &len) == 0 && len == 16);
    auto *got = (struct sockaddr *)&ss;
    CHECK(got->sa_family == AF_PACKET && streq(got->sa_data, "lo"));

    // Sending needs an address naming the device.
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    CHECK(psend(sp, buf, n) == -ENOTCONN);
    struct sockaddr_pkt to;
    memset(&to, 0, sizeof(to));
    to.spkt_family = AF_PACKET;
    memcpy(to.spkt_device, "lo", 3);
    to.spkt_protocol = n16(P_EX);
    long sargs[6] = {sp, L(buf), (long)n, 0, L(&to), 15};
    CHECK(socketcall(SYS_SENDTO, sargs) == -EINVAL);
    memcpy(to.spkt_device, "nosuch0", 8);
    sargs[5] = sizeof(to);
    CHECK(socketcall(SYS_SENDTO, sargs) == -ENODEV);
    memcpy(to.spkt_device, "lo\0\0\0\0\0", 8);
    CHECK(socketcall(SYS_SENDTO, sargs) == (long)n);

    // It receives what lo hands back (and, as a tap, what it sends) with
    // a device-name address whose family is the device type.
    bool host = false;
    for (int i = 0; i < 2 && !host; i++) {
        CHECK(readable(sp));
        struct sockaddr_storage from;
        int flen = sizeof(from);
        long r = precv(sp, rx, sizeof(rx), MSG_DONTWAIT, (struct sockaddr_ll *)&from, &flen);
        CHECK(r == (long)n && !memcmp(rx, buf, n));
        auto *pk = (struct sockaddr_pkt *)&from;
        CHECK(flen == 18 && pk->spkt_family == ARPHRD_LOOPBACK_TYPE && streq((const char *)pk->spkt_device, "lo"));
        CHECK(pk->spkt_protocol == n16(P_EX));
        host = true;
    }
    CHECK(host);
    sys_close(sp);
    return 0;
}

// ---- fanout

int fanout_value(int id, int mode, int flags = 0) { return id | mode << 16 | flags; }

int bound(u16 proto = P_EX)
{
    int fd = psock(SOCK_RAW, 0);
    if (fd >= 0 && pbind(fd, LO, proto) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// Which of `fds` receives the next frame: its index, or -1.
int receiver_of(const int *fds, int count)
{
    struct pollfd p[4];
    for (int i = 0; i < count; i++)
        p[i] = {fds[i], POLLIN, 0};
    if (sys(__NR_poll, L(p), count, 5000) < 1)
        return -1;
    for (int i = 0; i < count; i++) {
        if (p[i].revents & POLLIN) {
            precv(fds[i], rx, sizeof(rx), MSG_DONTWAIT);
            return i;
        }
    }
    return -1;
}

int fanout_round_robin()
{
    CHECK(set_lo_flag(true) == 0);
    int m[3], s = psock(SOCK_RAW, 0);
    for (int &fd : m) {
        fd = bound();
        CHECK(fd >= 0);
        CHECK(set_int(fd, SOL_PACKET, PACKET_FANOUT, fanout_value(7, PACKET_FANOUT_LB)) == 0);
    }
    int v = -1;
    CHECK(get_int(m[1], PACKET_FANOUT, &v) == 0 && v == fanout_value(7, PACKET_FANOUT_LB));
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    // One frame at a time, each to the next member in joining order.
    for (int i = 0; i < 4; i++) {
        CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
        CHECK(receiver_of(m, 3) == i % 3);
        for (int fd : m)
            CHECK(queue_empty(fd));
    }
    // A member that leaves takes its turn with it.
    sys_close(m[0]);
    int rest[2] = {m[1], m[2]};
    int first = -1;
    for (int i = 0; i < 4; i++) {
        CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
        int r = receiver_of(rest, 2);
        CHECK(r >= 0);
        if (i == 0)
            first = r;
        else
            CHECK(r == (first + i) % 2);
    }
    for (int fd : rest)
        sys_close(fd);
    sys_close(s);
    return 0;
}

int fanout_rollover_takes_the_overflow()
{
    CHECK(set_lo_flag(true) == 0);
    int m[2], s = psock(SOCK_RAW, 0);
    for (int &fd : m) {
        fd = bound();
        CHECK(fd >= 0);
    }
    // The first member has the smallest buffer and is never read until
    // the end; the second is drained as frames come.
    CHECK(set_int(m[0], SOL_SOCKET, SO_RCVBUF, 0) == 0);
    for (int fd : m)
        CHECK(set_int(fd, SOL_PACKET, PACKET_FANOUT, fanout_value(8, PACKET_FANOUT_ROLLOVER)) == 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 200);
    int counts[2] = {0, 0};
    unsigned int drops = 0;
    constexpr int N = 20;
    for (int i = 0; i < N; i++) {
        CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
        // Wait for the frame to land before the next: the second member's
        // frames are read, the first member's counted (the statistics add
        // up over reads).
        for (int tries = 0; counts[0] + counts[1] < i + 1; tries++) {
            CHECK(tries < 500);
            while (precv(m[1], rx, sizeof(rx), MSG_DONTWAIT) == (long)n)
                counts[1]++;
            struct tpacket_stats st;
            int len = sizeof(st);
            CHECK(getopt(m[0], SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0);
            counts[0] += (int)st.tp_packets;
            drops += st.tp_drops;
            if (counts[0] + counts[1] < i + 1)
                sleep_ms(10);
        }
    }
    // The first member took frames until it was full, the second the rest;
    // with a member that has room nothing is dropped.
    CHECK(counts[0] > 0 && counts[1] > 0 && counts[0] + counts[1] == N);
    CHECK(drops == 0);
    int drained = 0;
    while (precv(m[0], rx, sizeof(rx), MSG_DONTWAIT) == (long)n)
        drained++;
    CHECK(drained == counts[0]);
    for (int fd : m)
        sys_close(fd);
    sys_close(s);
    return 0;
}

int fanout_refusals()
{
    CHECK(set_lo_flag(true) == 0);
    // Not bound with a protocol: not running.
    int unbound = psock(SOCK_RAW, 0);
    CHECK(set_int(unbound, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == -EINVAL);
    // Modes that do not exist, and rollover with the rollover flag.
    int a = bound();
    CHECK(set_int(a, SOL_PACKET, PACKET_FANOUT, fanout_value(9, 6)) == -EINVAL);
    CHECK(set_int(a, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_ROLLOVER, 0x10000000)) == -EINVAL);
    CHECK(set_int(a, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == 0);
    CHECK(set_int(a, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == -EALREADY);
    // A member cannot be rebound.
    CHECK(pbind(a, LO, P_EX) == -EINVAL);
    // One group, one mode; the same flags; the same protocol and device.
    int b = bound();
    CHECK(set_int(b, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_LB)) == -EINVAL);
    CHECK(set_int(b, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH, 0x80000000)) == -EINVAL);
    int c = bound(ETH_P_802_3_MIN);
    CHECK(set_int(c, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == -EINVAL);
    CHECK(set_int(b, SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == 0);
    int v = -1;
    CHECK(get_int(b, PACKET_FANOUT, &v) == 0 && v == fanout_value(9, PACKET_FANOUT_HASH));
    // Another group id is another group.
    CHECK(set_int(c, SOL_PACKET, PACKET_FANOUT, fanout_value(10, PACKET_FANOUT_CPU, 0x80000000)) == 0);
    CHECK(get_int(c, PACKET_FANOUT, &v) == 0 && v == fanout_value(10, PACKET_FANOUT_CPU, 0x80000000));

    // At most 256 members: the group has two, 254 more fit.
    static int more[255];
    for (int i = 0; i < 254; i++) {
        more[i] = bound();
        CHECK(more[i] >= 0);
        CHECK(set_int(more[i], SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == 0);
    }
    more[254] = bound();
    CHECK(set_int(more[254], SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == -ENOSPC);
    // A place freed is a place taken.
    sys_close(more[0]);
    CHECK(set_int(more[254], SOL_PACKET, PACKET_FANOUT, fanout_value(9, PACKET_FANOUT_HASH)) == 0);
    // One frame reaches one member.
    int s = psock(SOCK_RAW, 0);
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    CHECK(psend_to(s, buf, n, LO, P_EX) == (long)n);
    int all[257], count = 0;
    all[count++] = a;
    all[count++] = b;
    for (int i = 1; i < 255; i++)
        all[count++] = more[i];
    int got = 0;
    for (int tries = 0; got == 0 && tries < 500; tries++) {
        for (int i = 0; i < count; i++)
            if (precv(all[i], rx, sizeof(rx), MSG_DONTWAIT) == (long)n)
                got++;
        if (!got)
            sleep_ms(10);
    }
    CHECK(got == 1);
    for (int i = 0; i < count; i++)
        CHECK(queue_empty(all[i]));
    for (int i = 0; i < count; i++)
        sys_close(all[i]);
    for (int fd : {unbound, c, s})
        sys_close(fd);
    return 0;
}

} // namespace

CASES({"creation_needs_raw_capability", creation_needs_raw_capability}, {"bind_and_names", bind_and_names},
      {"raw_and_dgram_receive", raw_and_dgram_receive}, {"dgram_send_and_frame_kinds", dgram_send_and_frame_kinds},
      {"send_refusals", send_refusals}, {"bind_to_down_device_reports_enetdown", bind_to_down_device_reports_enetdown},
      {"option_lengths_and_buffers", option_lengths_and_buffers},
      {"statistics_read_and_clear", statistics_read_and_clear},
      {"auxdata_truncation_and_peek", auxdata_truncation_and_peek},
      {"virtual_network_header", virtual_network_header}, {"qdisc_bypass_skips_taps", qdisc_bypass_skips_taps},
      {"promiscuous_membership", promiscuous_membership}, {"membership_refusals", membership_refusals},
      {"proc_net_packet_lines", proc_net_packet_lines}, {"sock_packet_type", sock_packet_type},
      {"fanout_round_robin", fanout_round_robin},
      {"fanout_rollover_takes_the_overflow", fanout_rollover_takes_the_overflow},
      {"fanout_refusals", fanout_refusals})
