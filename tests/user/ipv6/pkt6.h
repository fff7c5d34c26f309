// Hand-made IPv6 packets on lo, for the IPv6 user tests while programs
// have no IPv6 sockets: a datagram packet socket of EtherType 0x86DD on
// lo (index 1) sends a crafted packet, which lo hands back to the receive
// path as if a device had delivered it; the same socket reads what comes
// back (the host's replies among them).  `settle` tells when everything a
// packet caused has been seen, without waiting on a clock: it pins the
// program to one CPU, so that lo's per-CPU backlog keeps order, and sends
// two marker frames of an EtherType IPv6 ignores behind the packet.  When
// the first marker comes back the packet was processed (its counters are
// final, any reply queued); when the second comes back every reply was
// received.  The ICMPv6 checksum helper is here as well, and the counters
// of /proc/net/snmp6.  One program includes it once; everything is inline.
#pragma once

#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if_packet.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/sockios.h>

#include "../cpu_pin.h"
#include "../ipv4/inet_client.h"
#include "../ipv4/lo_wire.h"
#include "runtime/ulib.h"

namespace pkt6 {

using namespace inet_client;
using lo_wire::fold;
using lo_wire::LO_INDEX;
using lo_wire::n16;
using lo_wire::n32;
using lo_wire::sum_bytes;

constexpr u16 MARK_PROTO = 0x88B5; // a local experimental EtherType: nothing handles it

// ::1, and an address of 16 bytes from its eight 16-bit groups.
inline struct in6_addr addr6(u16 a, u16 b = 0, u16 c = 0, u16 d = 0, u16 e = 0, u16 f = 0, u16 g = 0, u16 h = 0)
{
    struct in6_addr r;
    u16 w[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; i++)
        r.s6_addr16[i] = n16(w[i]);
    return r;
}
inline struct in6_addr loopback6() { return addr6(0, 0, 0, 0, 0, 0, 0, 1); }

// A datagram packet socket on lo with room for bursts.
inline int bound_packet_socket(u16 proto)
{
    int fd = lo_wire::packet_socket(proto, LO_INDEX, SOCK_DGRAM);
    if (fd >= 0)
        set_int(fd, SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20);
    return fd;
}

// The sockets of one program: IPv6 packets and the markers.
struct wire {
    int fd = -1;
    int mark = -1;
    u32 mark_seq = 0;
};

// lo up, the program pinned to its first CPU, both sockets open.
inline bool open_wire(struct wire *w)
{
    int cpus[32];
    if (!lo_up() || online_cpus(cpus) < 1 || !pin_to(cpus[0]))
        return false;
    w->fd = bound_packet_socket(ETH_P_IPV6);
    w->mark = bound_packet_socket(MARK_PROTO);
    return w->fd >= 0 && w->mark >= 0;
}

inline long send_on_lo(int fd, u16 proto, const void *pkt, size_t len)
{
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = n16(proto);
    sll.sll_ifindex = LO_INDEX;
    sll.sll_halen = 6; // lo's all-zero address
    long args[6] = {fd, L(pkt), (long)len, 0, L(&sll), sizeof(sll)};
    return socketcall(SYS_SENDTO, args);
}

// Sends the IPv6 packet of `len` bytes (from its fixed header on) onto lo.
inline long inject(struct wire *w, const void *pkt, size_t len) { return send_on_lo(w->fd, ETH_P_IPV6, pkt, len); }

// One packet the IPv6 socket received, as lo delivered it.
struct packet {
    unsigned char data[2048];
    size_t len;      // bytes kept (at most sizeof data)
    size_t full_len; // bytes the packet had
};

// What a settle collected: the IPv6 packets lo received after the
// previous settle, in order.  The packets the program injected are among
// them (lo receives them too).
struct seen {
    struct packet pkts[16];
    int count;     // kept
    int overflow;  // received beyond what fits
};

// Receives one frame of `fd` (bounded by the ten-second timeout); its
// length, or a negative errno.
inline long recv_one(int fd, unsigned char *buf, size_t cap, unsigned char *pkttype, int flags = 0)
{
    struct sockaddr_ll from;
    memset(&from, 0, sizeof(from));
    int flen = sizeof(from);
    long args[6] = {fd, L(buf), (long)cap, MSG_TRUNC | flags, L(&from), L(&flen)};
    long r = socketcall(SYS_RECVFROM, args);
    if (r >= 0 && pkttype)
        *pkttype = from.sll_pkttype;
    return r;
}

// Waits for this program's marker `seq` to come back; false on timeout.
inline bool marker_round(struct wire *w)
{
    u32 seq = ++w->mark_seq;
    unsigned char out[8] = {'p', 'k', 't', '6', 0, 0, 0, 0};
    memcpy(out + 4, &seq, 4);
    if (send_on_lo(w->mark, MARK_PROTO, out, sizeof(out)) != (long)sizeof(out))
        return false;
    for (;;) {
        unsigned char in[64];
        unsigned char type = 0;
        long r = recv_one(w->mark, in, sizeof(in), &type);
        if (r < 0)
            return false;
        if (type != PACKET_OUTGOING && r == (long)sizeof(out) && memcmp(in, out, sizeof(out)) == 0)
            return true;
    }
}

// Everything lo received since the last settle into `s` (received copies
// only, not the transmit taps).  False when a marker did not come back.
inline bool settle(struct wire *w, struct seen *s)
{
    s->count = 0;
    s->overflow = 0;
    if (!marker_round(w) || !marker_round(w))
        return false;
    for (;;) {
        static unsigned char buf[65600];
        unsigned char type = 0;
        long r = recv_one(w->fd, buf, sizeof(buf), &type, MSG_DONTWAIT);
        if (r == -EAGAIN)
            return true;
        if (r < 0)
            return false;
        if (type == PACKET_OUTGOING)
            continue;
        if (s->count == (int)(sizeof(s->pkts) / sizeof(s->pkts[0]))) {
            s->overflow++;
            continue;
        }
        struct packet *p = &s->pkts[s->count++];
        p->full_len = (size_t)r;
        p->len = p->full_len < sizeof(p->data) ? p->full_len : sizeof(p->data);
        memcpy(p->data, buf, p->len);
    }
}

inline const struct ipv6hdr *hdr_of(const struct packet *p)
{
    return reinterpret_cast<const struct ipv6hdr *>(p->data);
}

// The first ICMPv6 message of `type` among the collected packets that
// follows its fixed header directly; null when none.
inline const struct packet *find_icmp6(const struct seen *s, int type)
{
    for (int i = 0; i < s->count; i++) {
        const struct packet *p = &s->pkts[i];
        if (p->len < 48 || hdr_of(p)->nexthdr != 58)
            continue;
        if (p->data[40] == type)
            return p;
    }
    return nullptr;
}
inline const struct icmp6hdr *icmp6_of(const struct packet *p)
{
    return reinterpret_cast<const struct icmp6hdr *>(p->data + 40);
}

// ---- building packets

// The fixed header at `buf` for `payload_len` bytes after it.
inline void ip6_header(unsigned char *buf, int nexthdr, const struct in6_addr &src, const struct in6_addr &dst,
                       size_t payload_len, int hop_limit = 64, u32 tclass = 0, u32 flowlabel = 0)
{
    struct ipv6hdr *h = reinterpret_cast<struct ipv6hdr *>(buf);
    u32 word = (6u << 28) | (tclass << 20) | (flowlabel & 0xfffff);
    word = n32(word);
    memcpy(buf, &word, 4);
    h->payload_len = n16((u16)payload_len);
    h->nexthdr = (unsigned char)nexthdr;
    h->hop_limit = (unsigned char)hop_limit;
    h->saddr = src;
    h->daddr = dst;
}

// The upper-layer checksum of `len` bytes at `data` under the IPv6
// pseudo-header (RFC 8200 8.1): addresses, the 32-bit length, the next
// header.  Stored as is, network order.
inline u16 csum6(const struct in6_addr &src, const struct in6_addr &dst, int nexthdr, const void *data, size_t len)
{
    u32 sum = sum_bytes(src.s6_addr, 16);
    sum = sum_bytes(dst.s6_addr, 16, sum);
    const u32 tail[2] = {n32((u32)len), n32((u32)nexthdr)};
    sum = sum_bytes(tail, sizeof(tail), sum);
    return fold(sum_bytes(data, len, sum));
}

// An ICMPv6 message of `type`/`code` with identifier and sequence and
// `extra` counting bytes after the 8-byte header at `buf`; its length.
// The checksum is set for the two addresses.
inline size_t build_icmp6(unsigned char *buf, const struct in6_addr &src, const struct in6_addr &dst, int type,
                          int code, u16 id, u16 seq, size_t extra)
{
    struct icmp6hdr *h = reinterpret_cast<struct icmp6hdr *>(buf);
    memset(buf, 0, sizeof(*h) + extra);
    h->icmp6_type = (unsigned char)type;
    h->icmp6_code = (unsigned char)code;
    h->icmp6_identifier = n16(id);
    h->icmp6_sequence = n16(seq);
    for (size_t i = 0; i < extra; i++)
        buf[sizeof(*h) + i] = (unsigned char)i;
    h->icmp6_cksum = csum6(src, dst, 58, buf, sizeof(*h) + extra);
    return sizeof(*h) + extra;
}

// ---- /proc/net/snmp6: "Name<spaces>\tvalue" lines.

// The counter `name`, or -1 when the file or the line is missing.
inline long long snmp6(const char *name, const char *file = "/proc/net/snmp6")
{
    static char text[32768];
    long n = read_file(file, text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    size_t nl = strlen(name);
    for (const char *p = text; *p;) {
        if (memcmp(p, name, nl) == 0 && (p[nl] == ' ' || p[nl] == '\t')) {
            const char *q = p + nl;
            while (*q == ' ' || *q == '\t')
                q++;
            long long v = 0;
            if (*q < '0' || *q > '9')
                return -1;
            while (*q >= '0' && *q <= '9')
                v = v * 10 + (*q++ - '0');
            return v;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

// A set of counters read before and after a case.
struct counters {
    static constexpr int MAX = 8;
    const char *names[MAX];
    long long before[MAX];
    int n = 0;
};
inline void counters_start(struct counters *c, const char *const *names)
{
    c->n = 0;
    for (; names && *names && c->n < counters::MAX; names++) {
        c->names[c->n] = *names;
        c->before[c->n] = snmp6(*names);
        c->n++;
    }
}
// The change of counter `name` since counters_start (-1000000 when it
// could not be read either time).
inline long long delta(const struct counters *c, const char *name)
{
    for (int i = 0; i < c->n; i++)
        if (streq(c->names[i], name)) {
            long long now = snmp6(name);
            if (now < 0 || c->before[i] < 0)
                return -1000000;
            return now - c->before[i];
        }
    return -1000000;
}

// ---- devices

// The index of device `name`, or a negative error.
inline int ifindex_of(const char *name)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
    long r = sys(__NR_ioctl, fd, SIOCGIFINDEX, L(&ifr));
    sys_close(fd);
    return r ? (int)r : ifr.ifr_ifindex;
}

// Sets and clears device flags (SIOCSIFFLAGS).
inline bool link_flags(const char *name, short set, short clear)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
    bool ok = sys(__NR_ioctl, fd, SIOCGIFFLAGS, L(&ifr)) == 0;
    ifr.ifr_flags = (short)((ifr.ifr_flags | set) & ~clear);
    ok = ok && sys(__NR_ioctl, fd, SIOCSIFFLAGS, L(&ifr)) == 0;
    sys_close(fd);
    return ok;
}

// An ioctl on lo through a UDP socket: what a user owning the namespace
// may do without raw sockets.
long lo_ioctl(unsigned long request, struct ifreq *ifr)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
    memcpy(ifr->ifr_name, "lo", 3);
    long r = sys(__NR_ioctl, fd, (long)request, L(ifr));
    sys_close(fd);
    return r;
}

long set_lo_mtu(int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_mtu = mtu;
    return lo_ioctl(SIOCSIFMTU, &ifr);
}

// dummy0, loaded and up, with ARP and multicast like an Ethernet card:
// its index, or a negative error.
inline int dummy_index()
{
    long mod = sys_open("/lib/dummy.ko", O_RDONLY);
    if (mod < 0)
        return (int)mod;
    long err = sys(__NR_finit_module, mod, L(""), 0);
    sys_close((int)mod);
    // Each case runs in a process of its own: a later one finds it loaded.
    if (err && err != -EEXIST)
        return (int)err;
    if (!link_flags("dummy0", IFF_UP | IFF_MULTICAST, IFF_NOARP))
        return -ENODEV;
    return ifindex_of("dummy0");
}

// An ioctl of an AF_INET6 socket.
inline long ioctl6(unsigned long cmd, void *arg)
{
    int fd = open_socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    long err = sys(__NR_ioctl, fd, cmd, L(arg));
    sys_close(fd);
    return err;
}

// An IPv6 address added to (SIOCSIFADDR) or taken from (SIOCDIFADDR) a
// device.
inline long ifaddr6(unsigned long cmd, int ifindex, const struct in6_addr &a, unsigned int plen)
{
    struct in6_ifreq r;
    memset(&r, 0, sizeof(r));
    r.ifr6_addr = a;
    r.ifr6_prefixlen = plen;
    r.ifr6_ifindex = ifindex;
    return ioctl6(cmd, &r);
}

// Whether /proc/net/if_inet6 comes to list `a` with its detection over.  A
// new address stays tentative (flag 0x40) until the work that ends its
// duplicate detection runs, which may be after the request that added it
// was answered, even with detection off; until then binding it fails.  The
// bound only ends a wait that would never end.
inline bool addr6_usable(const struct in6_addr &a)
{
    static const char hex[] = "0123456789abcdef";
    char key[33];
    for (int i = 0; i < 16; i++) {
        key[2 * i] = hex[a.s6_addr[i] >> 4];
        key[2 * i + 1] = hex[a.s6_addr[i] & 15];
    }
    key[32] = 0;
    static char text[8192];
    for (int waited = 0; waited < 20000; waited += 10) {
        long n = read_file("/proc/net/if_inet6", text, sizeof(text) - 1);
        text[n > 0 ? n : 0] = 0;
        // "ADDRESS IFINDEX PLEN SCOPE FLAGS NAME", the numbers in hex.
        for (const char *line = text; *line;) {
            if (!memcmp(line, key, 32)) {
                const char *f = line + 32;
                for (int field = 0; field < 3; field++) {
                    while (*f == ' ')
                        f++;
                    while (*f && *f != ' ' && *f != '\n')
                        f++;
                }
                while (*f == ' ')
                    f++;
                unsigned flags = 0;
                for (; (*f >= '0' && *f <= '9') || (*f >= 'a' && *f <= 'f'); f++)
                    flags = flags << 4 | (unsigned)(*f <= '9' ? *f - '0' : *f - 'a' + 10);
                if (!(flags & 0x40))
                    return true;
            }
            while (*line && *line != '\n')
                line++;
            if (*line)
                line++;
        }
        sleep_ms(10);
    }
    return false;
}

// A route added (SIOCADDRT) or deleted (SIOCDELRT): dst/len leaves by
// device `ifindex`.
inline long route6(unsigned long cmd, const struct in6_addr &dst, int len, int ifindex)
{
    struct in6_rtmsg m;
    memset(&m, 0, sizeof(m));
    m.rtmsg_dst = dst;
    m.rtmsg_dst_len = (unsigned short)len;
    m.rtmsg_ifindex = ifindex;
    m.rtmsg_flags = RTF_UP;
    return ioctl6(cmd, &m);
}

// dummy0 as dummy_index gives it, with duplicate address detection off so
// that addresses put on it are usable at once: its index, or an error.
inline int dummy_without_dad()
{
    int dev = dummy_index();
    if (dev > 0 && write_text_file("/proc/sys/net/ipv6/conf/dummy0/accept_dad", "0") != 1)
        return -EIO;
    return dev;
}

} // namespace pkt6
