// A TCP peer that asks for 48-byte segments, with timestamps, SACK and a
// large window, played by this program itself: its segments from
// 10.99.0.2 go onto lo through a packet socket, and the kernel's own
// segments to it are read off dummy0 (the dummy driver, loaded here),
// whose 10.99.0.0/24 holds the kernel's address 10.99.0.1 and routes the
// peer; dummy0 drops what it is given, so nothing of the kernel answers
// for the peer.  The kernel's side is an ordinary accepted socket that a
// write fills; the peer loses chosen first transmissions and SACKs what
// comes after them, so the sender tags, shifts and merges what SACK
// blocks of thousands of segments cover.
//
// Runs as root and first process, in the first network namespace (where
// the driver makes its device).  Every wait is bounded; the peer answers each segment at once, so
// nothing waits on a timer but the retransmission of what the peer lost.
#include <initializer_list>

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "lo_wire.h"

namespace {

using namespace inet_client;
using namespace lo_wire;

constexpr u32 HOST = ip(10, 99, 0, 1);
constexpr u32 PEER = ip(10, 99, 0, 2);
constexpr u16 HOST_PORT = 5200, PEER_PORT = 40000;
constexpr u32 PEER_MSS = 48;
constexpr u32 TOTAL = 1024 * 1024;

long sock_call(int call, long a0 = 0, long a1 = 0, long a2 = 0)
{
    long args[3] = {a0, a1, a2};
    return socketcall(call, args);
}

long ifreq_addr(int fd, unsigned long cmd, const char *name, u32 addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    return sys(__NR_ioctl, fd, (long)cmd, L(&ifr));
}

// dummy0, loaded and up with 10.99.0.1/24; its index, or a negative
// error.
int dummy_device()
{
    long mod = sys_open("/lib/dummy.ko", O_RDONLY);
    if (mod < 0)
        return (int)mod;
    long err = sys(__NR_finit_module, mod, L(""), 0);
    sys_close((int)mod);
    if (err)
        return (int)err;
    if (!link_up("dummy0"))
        return -ENODEV;
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "dummy0", 7);
    long r = ifreq_addr(fd, SIOCSIFADDR, "dummy0", HOST);
    if (r == 0)
        r = ifreq_addr(fd, SIOCSIFNETMASK, "dummy0", ip(255, 255, 255, 0));
    if (r == 0)
        r = sys(__NR_ioctl, fd, SIOCGIFINDEX, L(&ifr));
    sys_close(fd);
    return r ? (int)r : ifr.ifr_ifindex;
}

// ---- the peer

// Sequence numbers compared across the wrap.
bool before(u32 a, u32 b) { return (int)(a - b) < 0; }

// What the peer holds of the kernel's stream: disjoint, sorted ranges.
struct ranges {
    static constexpr int MAX = 32;
    u32 start[MAX], end[MAX];
    int n = 0;
    bool add(u32 s, u32 e)
    {
        // Merge with every range it touches, then insert in order.
        int i = 0;
        while (i < n) {
            if (before(end[i], s) || before(e, start[i])) {
                i++;
                continue;
            }
            if (before(start[i], s))
                s = start[i];
            if (before(e, end[i]))
                e = end[i];
            for (int k = i; k + 1 < n; k++) {
                start[k] = start[k + 1];
                end[k] = end[k + 1];
            }
            n--;
        }
        if (n == MAX)
            return false;
        int at = 0;
        while (at < n && before(start[at], s))
            at++;
        for (int k = n; k > at; k--) {
            start[k] = start[k - 1];
            end[k] = end[k - 1];
        }
        start[at] = s;
        end[at] = e;
        n++;
        return true;
    }
};

struct peer {
    int wire, tap;
    u32 iss = 0x10000000, irs = 0;
    u32 tsval = 100, ts_recent = 0;
    ranges got;
    unsigned char data[TOTAL];
    // First transmissions counted as they arrive; the first at or past
    // each of these offsets is lost.
    int fresh = 0;
    u32 lose_at[2] = {256 * 1024, 640 * 1024};
    u32 high = 0; // end of the highest data seen
    long segments = 0;
    u32 least = 0xffffffff, largest = 0; // payload bytes of one packet

    u32 rcv_nxt() const { return got.n && got.start[0] == irs + 1 ? got.end[0] : irs + 1; }
};

unsigned char seg[128];

// One segment from the peer: flags, our sequence number, the kernel's
// next byte, the timestamp, and SACK blocks for what the peer holds
// above the kernel's next byte (the newest first).
long peer_send(peer &p, u8 flags, u32 seq, u32 ack, bool syn_options = false)
{
    unsigned char *t = seg + 20;
    memset(t, 0, 20);
    struct tcphdr *th = reinterpret_cast<struct tcphdr *>(t);
    th->source = n16(PEER_PORT);
    th->dest = n16(HOST_PORT);
    th->seq = n32(seq);
    th->ack_seq = n32(ack);
    t[13] = flags;
    th->window = 0xffff;
    unsigned char *o = t + 20;
    if (syn_options) {
        const unsigned char syn[] = {2, 4, 0, (unsigned char)PEER_MSS, 4, 2, 8, 10};
        memcpy(o, syn, sizeof(syn));
        o += sizeof(syn);
    } else {
        *o++ = 1;
        *o++ = 1;
        *o++ = 8;
        *o++ = 10;
    }
    u32 v = n32(p.tsval++), e = n32(p.ts_recent);
    memcpy(o, &v, 4);
    memcpy(o + 4, &e, 4);
    o += 8;
    if (syn_options) {
        // Window scale 7: the window field means 8 MiB.
        const unsigned char ws[] = {1, 3, 3, 7};
        memcpy(o, ws, 4);
        o += 4;
    } else {
        int blocks = 0;
        for (int i = p.got.n - 1; i >= 0 && blocks < 3; i--)
            if (before(ack, p.got.start[i]))
                blocks++;
        if (blocks) {
            *o++ = 1;
            *o++ = 1;
            *o++ = 5;
            *o++ = (unsigned char)(2 + 8 * blocks);
            for (int i = p.got.n - 1, b = 0; i >= 0 && b < blocks; i--) {
                if (!before(ack, p.got.start[i]))
                    continue;
                u32 s = n32(p.got.start[i]), en = n32(p.got.end[i]);
                memcpy(o, &s, 4);
                memcpy(o + 4, &en, 4);
                o += 8;
                b++;
            }
        }
    }
    const size_t tcplen = (size_t)(o - t);
    th->doff = (unsigned short)(tcplen / 4);
    th->check = transport_sum(PEER, HOST, IPPROTO_TCP, t, tcplen, tcplen);
    ip_header(seg, IPPROTO_TCP, PEER, HOST, tcplen);
    return inject(p.wire, seg, 20 + tcplen);
}

unsigned char frame[65536];

// A segment the kernel sent to the peer: its header and payload.
struct kseg {
    const struct tcphdr *th;
    const unsigned char *payload;
    u32 len;
    u32 seq;
};

// Reads the kernel's next segment to the peer; false when none came
// within `ms` milliseconds.  The peer's view of the timestamp follows.
bool next_segment(peer &p, kseg *k, int ms)
{
    for (;;) {
        long n = capture(p.tap, frame, sizeof(frame));
        if (n == -EAGAIN) {
            struct {
                int fd;
                short events, revents;
            } pe = {p.tap, POLLIN, 0};
            if (sys(__NR_poll, L(&pe), 1, ms) != 1)
                return false;
            continue;
        }
        if (n < 40)
            continue;
        const struct iphdr *ip4 = reinterpret_cast<const struct iphdr *>(frame);
        if (ip4->protocol != IPPROTO_TCP || ip4->daddr != PEER)
            continue;
        const size_t ihl = ip4->ihl * 4u;
        k->th = reinterpret_cast<const struct tcphdr *>(frame + ihl);
        const size_t thl = k->th->doff * 4u;
        if (n < (long)(ihl + thl) || k->th->dest != n16(PEER_PORT))
            continue;
        k->payload = frame + ihl + thl;
        k->len = (u32)(n - (long)(ihl + thl));
        k->seq = n32(k->th->seq);
        // The timestamp option, to echo.
        const unsigned char *o = frame + ihl + 20, *end = frame + ihl + thl;
        while (o < end && *o != 0) {
            if (*o == 1) {
                o++;
                continue;
            }
            if (o + 1 >= end || o[1] < 2)
                break;
            if (o[0] == 8 && o[1] == 10) {
                u32 v;
                memcpy(&v, o + 2, 4);
                p.ts_recent = n32(v);
            }
            o += o[1];
        }
        return true;
    }
}

struct tcp_info info_of(int fd)
{
    struct tcp_info ti;
    memset(&ti, 0, sizeof(ti));
    int len = sizeof(ti);
    getopt(fd, SOL_TCP, TCP_INFO, &ti, &len);
    return ti;
}

char klog[65536];

// A peer announcing MSS 48 with timestamps and SACK gets segments of at
// least 48 payload bytes (the floor holds after the option bytes), and a
// megabyte sent to it with two first transmissions lost arrives whole:
// the sender's counts of packets out, SACKed, lost and retransmitted
// never pass what it has out, end at zero, and the kernel warns of
// nothing on the way.
int tiny_mss_peer_gets_whole_segments()
{
    CHECK(proc_ready() && lo_up());
    const int dummy = dummy_device();
    if (dummy < 0) {
        print_num("dummy0: ", dummy);
        CHECK(dummy >= 0);
    }
    static peer p;
    p.wire = wire_socket();
    p.tap = tap_socket(dummy);
    CHECK(p.wire >= 0 && p.tap >= 0);
    int lst = inet_socket(SOCK_STREAM, 0);
    CHECK(lst >= 0);
    struct sockaddr_in sin = to_addr(HOST);
    sin.sin_port = n16(HOST_PORT);
    CHECK(sock_call(SYS_BIND, lst, L(&sin), sizeof(sin)) == 0);
    CHECK(sock_call(SYS_LISTEN, lst, 1) == 0);
    // What the kernel has logged so far is not this case's.
    sys(__NR_syslog, 5, 0, 0);

    // The handshake.
    CHECK(peer_send(p, 0x02, p.iss, 0, true) > 0);
    kseg k;
    if (!next_segment(p, &k, 5000)) {
        static char t[8192];
        read_file("/proc/net/snmp", t, sizeof(t));
        print(t);
        CHECK(false);
    }
    CHECK((k.th->syn) && k.th->ack && n32(k.th->ack_seq) == p.iss + 1);
    p.irs = k.seq;
    p.high = p.irs + 1;
    CHECK(peer_send(p, 0x10, p.iss + 1, p.irs + 1) > 0);
    int conn = (int)sock_call(SYS_ACCEPT, lst, 0, 0);
    CHECK(conn >= 0);
    CHECK(set_int(conn, SOL_TCP, TCP_NODELAY, 1) == 0);
    // Room for the whole megabyte: the window, not the buffer, paces it,
    // and Reno's slow start grows it by what is acknowledged alone, not
    // by round-trip times a busy host would stretch.
    CHECK(set_int(conn, SOL_SOCKET, SO_SNDBUFFORCE, 4 << 20) == 0);
    CHECK(setopt(conn, SOL_TCP, TCP_CONGESTION, "reno", 4) == 0);
    CHECK(sys(__NR_fcntl64, conn, F_SETFL, O_NONBLOCK) == 0);
    struct tcp_info ti = info_of(conn);
    CHECK((ti.tcpi_options & 3) == 3); // timestamps and SACK
    if (ti.tcpi_snd_mss < PEER_MSS) {
        print_num("send MSS ", ti.tcpi_snd_mss);
        CHECK(ti.tcpi_snd_mss >= PEER_MSS);
    }

    static unsigned char out[TOTAL];
    for (u32 i = 0; i < TOTAL; i++)
        out[i] = (unsigned char)(i * 13 + i / 4099);
    u32 written = 0, max_sacked = 0;
    int idle = 0;
    while (p.rcv_nxt() != p.irs + 1 + TOTAL) {
        if (written < TOTAL) {
            long args[4] = {conn, L(out + written), (long)(TOTAL - written), MSG_DONTWAIT};
            long n = socketcall(SYS_SEND, args);
            if (n > 0)
                written += (u32)n;
            else
                CHECK(n == -EAGAIN);
        }
        if (!next_segment(p, &k, written < TOTAL ? 20 : 1000)) {
            CHECK(++idle < (written < TOTAL ? 1500 : 30));
            continue;
        }
        idle = 0;
        if (k.len == 0)
            continue;
        const u32 off = k.seq - (p.irs + 1);
        CHECK(off < TOTAL && k.len <= TOTAL - off);
        p.segments++;
        if (k.len < p.least && off + k.len != TOTAL)
            p.least = k.len;
        if (k.len > p.largest)
            p.largest = k.len;
        // The first new data past 64 KiB and past 160 KiB is lost, once:
        // the window is wide by then, so what follows fills SACK blocks.
        bool lost = false;
        if (!before(k.seq, p.high)) {
            p.fresh++;
            for (u32 &at : p.lose_at)
                if (at && off >= at) {
                    lost = true;
                    at = 0;
                }
            p.high = k.seq + k.len;
        }
        if (!lost) {
            memcpy(p.data + off, k.payload, k.len);
            CHECK(p.got.add(k.seq, k.seq + k.len));
        }
        CHECK(peer_send(p, 0x10, p.iss + 1, p.rcv_nxt()) > 0);
        ti = info_of(conn);
        if (ti.tcpi_sacked > ti.tcpi_unacked || ti.tcpi_lost > ti.tcpi_unacked ||
            ti.tcpi_retrans > ti.tcpi_unacked || ti.tcpi_snd_mss < PEER_MSS) {
            print_num("unacked ", ti.tcpi_unacked);
            print_num("sacked ", ti.tcpi_sacked);
            print_num("lost ", ti.tcpi_lost);
            print_num("retrans ", ti.tcpi_retrans);
            print_num("send MSS ", ti.tcpi_snd_mss);
            CHECK(false);
        }
        if (ti.tcpi_sacked > max_sacked)
            max_sacked = ti.tcpi_sacked;
    }
    CHECK(!memcmp(p.data, out, TOTAL));
    // Every packet but the last held whole segments of at least 48 bytes,
    // and SACK blocks covered thousands of segments at a time.
    CHECK(p.least >= PEER_MSS);
    CHECK(max_sacked >= 1000);
    ti = info_of(conn);
    CHECK(ti.tcpi_unacked == 0 && ti.tcpi_sacked == 0 && ti.tcpi_lost == 0 && ti.tcpi_retrans == 0);
    CHECK(ti.tcpi_total_retrans > 0);
    long n = sys(__NR_syslog, 3, L(klog), sizeof(klog) - 1);
    CHECK(n >= 0);
    klog[n] = 0;
    if (contains(klog, "WARNING") || contains(klog, "BUG")) {
        print(klog);
        CHECK(false);
    }
    // Reset the connection: nothing is left to time out.
    CHECK(peer_send(p, 0x04, p.iss + 1, 0) > 0);
    sys_close(conn);
    sys_close(lst);
    return 0;
}

} // namespace

CASES({"tiny_mss_peer_gets_whole_segments", tiny_mss_peer_gets_whole_segments})
