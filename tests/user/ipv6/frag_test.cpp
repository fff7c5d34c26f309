// Fragments and extension headers as a program on lo sees them, as root
// and first process.
//
// Crafted IPv6 packets go onto lo through a packet socket (pkt6.h): an
// ICMPv6 echo request to ::1, whole or cut into fragments, sometimes behind
// extension headers.  Reassembly that succeeds shows as the echo reply,
// carrying every byte of the request; what fails shows as the error the
// host sends (or none) and the /proc/net/snmp6 counters' changes: order,
// overlaps and duplicates, a non-last fragment that is not a multiple of
// 8, an end past 65535, an atomic fragment, the ECN mix, the queue's
// lifetime (ip6frag_time 1: time exceeded only for the queue that had its
// first fragment), and the options and routing headers a receiver must
// refuse, skip or answer.
//
// The corked-datagram case: an unprivileged user, in a user and network
// namespace of its own, corks a UDP datagram (IPv4, then IPv6) over lo's
// fragmentation offload, turns the offload off with SIOCETHTOOL and corks
// more.  The datagram must then arrive whole, or the sending call fail:
// the data already queued as one aggregate is never treated as an
// ordinary fragment.
//
// Every case runs in a network namespace of its own: its lo, counters and
// reassembly queues start fresh and go with the case.  Waits are bounded:
// pkt6's markers tell when lo has delivered everything a packet caused,
// and the queue expiry is awaited on its counter, not on a clock.
#include <uapi/tovix/ethtool.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "pkt6.h"

namespace {

using namespace inet_client;
using namespace pkt6;

constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

unsigned char pattern(size_t pos) { return (unsigned char)(pos * 7 + (pos >> 8)); }

long lo_ethtool(struct ethtool_value *ev)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_data = ev;
    return lo_ioctl(SIOCETHTOOL, &ifr);
}

// ---- UFO turned off between two corked sends (IPv4 and IPv6)

struct cork_step {
    size_t len;
    bool ufo_off_before; // SIOCETHTOOL ETHTOOL_SUFO 0 first
    bool more;           // MSG_MORE
};

struct cork_case {
    const char *name;
    int family;
    int mtu;
    cork_step steps[4];
    int nsteps;
};

// The first append of each datagram is larger than the MTU, so it chooses
// the aggregate while lo still offers UFO; the aggregate then holds
// kilobytes more than one fragment, which an ordinary buffer could never
// take.
const cork_case cork_cases[] = {
    {"ufo off after the first append", AF_INET, 1500, {{12000, false, true}, {2000, true, true}, {1000, false, false}}, 3},
    {"ufo off before the last append", AF_INET, 1500, {{9000, false, true}, {7000, true, false}}, 2},
    {"ufo off with small appends", AF_INET, 1280,
     {{9000, false, true}, {100, true, true}, {5, false, true}, {3, false, false}}, 4},
    {"IPv6: ufo off after the first append", AF_INET6, 1500,
     {{12000, false, true}, {2000, true, true}, {1000, false, false}}, 3},
    {"IPv6: ufo off before the last append", AF_INET6, 1500, {{9000, false, true}, {7000, true, false}}, 2},
    {"IPv6: ufo off with small appends", AF_INET6, 1280,
     {{9000, false, true}, {100, true, true}, {5, false, true}, {3, false, false}}, 4},
};

unsigned char g_tx[20000];
unsigned char g_rx[20000];

int cork_in_own_namespace(void *arg)
{
    const cork_case &c = *static_cast<const cork_case *>(arg);
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    CHECK(sys(__NR_unshare, CLONE_NEWUSER) == 0);
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    CHECK(lo_up());
    CHECK(set_lo_mtu(c.mtu) == 0);
    struct ethtool_value ev = {ETHTOOL_GUFO, 0};
    CHECK(lo_ethtool(&ev) == 0 && ev.data == 1);

    int rx = open_socket(c.family, SOCK_DGRAM, 0);
    int tx = open_socket(c.family, SOCK_DGRAM, 0);
    CHECK(rx >= 0 && tx >= 0);
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(7000);
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = sin.sin_port;
    sin6.sin6_addr = loopback6();
    const bool v6 = c.family == AF_INET6;
    const void *to = v6 ? static_cast<const void *>(&sin6) : &sin;
    const long to_len = v6 ? sizeof(sin6) : sizeof(sin);
    long args[3] = {rx, L(to), to_len};
    CHECK(socketcall(SYS_BIND, args) == 0);
    int big = 1 << 20;
    setopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    recv_timeout(rx, 10);

    size_t total = 0;
    bool failed = false;
    for (int i = 0; i < c.nsteps; i++) {
        const cork_step &s = c.steps[i];
        if (s.ufo_off_before) {
            ev = {ETHTOOL_SUFO, 0};
            CHECK(lo_ethtool(&ev) == 0);
            ev = {ETHTOOL_GUFO, 1};
            CHECK(lo_ethtool(&ev) == 0 && ev.data == 0);
        }
        for (size_t k = 0; k < s.len; k++)
            g_tx[total + k] = pattern(total + k);
        long sargs[6] = {tx, L(g_tx + total), (long)s.len, s.more ? MSG_MORE : 0, L(to), to_len};
        long r = socketcall(SYS_SENDTO, sargs);
        if (r < 0) {
            failed = true;
            break;
        }
        CHECK(r == (long)s.len);
        total += s.len;
    }
    if (failed) {
        // Nothing of a datagram whose send failed may arrive.
        CHECK(recv_from(rx, g_rx, sizeof(g_rx), MSG_DONTWAIT) < 0);
        return 0;
    }
    long got = recv_from(rx, g_rx, sizeof(g_rx), 0);
    CHECK(got == (long)total);
    for (size_t k = 0; k < total; k++)
        CHECK(g_rx[k] == pattern(k));
    return 0;
}

int cork_survives_ufo_turned_off()
{
    CHECK(proc_ready());
    // Users may make user namespaces of their own.
    CHECK(write_text_file("/proc/sys/kernel/unprivileged_userns_clone", "1") == 1);
    for (const cork_case &c : cork_cases) {
        clear_kernel_log();
        int st = in_child(cork_in_own_namespace, const_cast<cork_case *>(&c));
        if (!exited_with(st, 0)) {
            print(c.name);
            print_num(": failed at", exit_code(st));
        }
        CHECK(exited_with(st, 0));
        CHECK(!kernel_log_warned());
    }
    return 0;
}

// ---- IPv6 reassembly and extension headers

constexpr u16 ECHO_ID = 0x6f6b;
constexpr u32 FRAG_ID = 0x12345678;

bool fresh_wire(struct wire *w) { return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && open_wire(w); }

// The echo request every case sends, `len` bytes of ICMPv6 with a pattern
// after the header; the checksum covers the whole message.
unsigned char g_echo[70000];
size_t echo_request(size_t len, u16 seq)
{
    return build_icmp6(g_echo, loopback6(), loopback6(), ICMPV6_ECHO_REQUEST, 0, ECHO_ID, seq, len - 8);
}

// One fragment of the echo request: bytes [off, off + len) of it behind a
// fragment header (`more` sets M), with traffic class `tclass`.
long send_fragment(struct wire *w, size_t off, size_t len, bool more, u32 id = FRAG_ID, u32 tclass = 0)
{
    static unsigned char pkt[70000];
    ip6_header(pkt, NEXTHDR_FRAGMENT, loopback6(), loopback6(), 8 + len, 64, tclass);
    unsigned char *fh = pkt + 40;
    fh[0] = NEXTHDR_ICMP;
    fh[1] = 0;
    u16 fo = (u16)(off | (more ? IP6_MF : 0));
    fh[2] = (unsigned char)(fo >> 8);
    fh[3] = (unsigned char)fo;
    u32 nid = n32(id);
    memcpy(fh + 4, &nid, 4);
    // Past the request's end (a fragment beyond 65535) the bytes are zero.
    if (off + len <= sizeof(g_echo))
        memcpy(pkt + 48, g_echo + off, len);
    else
        memset(pkt + 48, 0, len);
    return inject(w, pkt, 48 + len);
}

// The echo reply to sequence `seq` among what lo delivered, checked byte
// for byte against the request of `len` bytes.
bool reply_is_whole(const struct seen *s, u16 seq, size_t len)
{
    for (int i = 0; i < s->count; i++) {
        const struct packet *p = &s->pkts[i];
        if (p->full_len != 40 + len || hdr_of(p)->nexthdr != NEXTHDR_ICMP || p->data[40] != ICMPV6_ECHO_REPLY)
            continue;
        if (icmp6_of(p)->icmp6_sequence != n16(seq))
            continue;
        size_t kept = p->len - 48;
        return kept > 0 && memcmp(p->data + 48, g_echo + 8, kept < len - 8 ? kept : len - 8) == 0;
    }
    return false;
}

// The parameter problem (type 4) the host sent, with its code and pointer;
// -1 in *code when there is none.
void param_prob_of(const struct seen *s, int *code, long *pointer)
{
    *code = -1;
    *pointer = -1;
    const struct packet *p = find_icmp6(s, ICMPV6_PARAMPROB);
    if (p) {
        *code = p->data[41];
        *pointer = (long)n32(icmp6_of(p)->icmp6_pointer);
    }
}

struct frag_piece {
    size_t off, len;
    bool more;
    u32 tclass;
};

struct reasm_case {
    const char *name;
    size_t total;        // bytes of the echo request
    frag_piece pieces[5];
    int npieces;
    bool whole;          // the echo reply comes
    int pp_pointer;      // parameter problem code 0 pointing here, -1 none
    long reqds, oks;     // Ip6ReasmReqds and Ip6ReasmOKs deltas
    long fails_min;      // at least this Ip6ReasmFails delta
    long hdr_errors;     // Ip6InHdrErrors delta
};

constexpr u32 ECT0 = 2, CE = 3;

const reasm_case reasm_cases[] = {
    {"in order", 3000, {{0, 1232, true, 0}, {1232, 1232, true, 0}, {2464, 536, false, 0}}, 3, true, -1, 3, 1, 0, 0},
    {"reversed", 3000, {{2464, 536, false, 0}, {1232, 1232, true, 0}, {0, 1232, true, 0}}, 3, true, -1, 3, 1, 0, 0},
    {"last, first, middle", 3000, {{2464, 536, false, 0}, {0, 1232, true, 0}, {1232, 1232, true, 0}}, 3, true, -1, 3,
     1, 0, 0},
    {"overlap drops the datagram", 3000, {{0, 1232, true, 0}, {1224, 1776, false, 0}}, 2, false, -1, 2, 0, 1, 0},
    {"duplicate drops the datagram", 3000, {{0, 1232, true, 0}, {0, 1232, true, 0}, {1232, 1768, false, 0}}, 3,
     false, -1, 3, 0, 1, 0},
    // The disagreeing last fragment goes; the datagram still completes.
    {"second last with another end", 3000, {{1232, 1768, false, 0}, {1232, 1760, false, 0}, {0, 1232, true, 0}}, 3,
     true, -1, 3, 1, 1, 0},
    {"non-last not a multiple of 8", 3000, {{0, 1001, true, 0}}, 1, false, 4, 1, 0, 0, 1},
    {"end past 65535", 3000, {{65528, 16, false, 0}}, 1, false, 42, 1, 0, 0, 1},
    {"ECT(0) with CE", 3000, {{0, 1232, true, ECT0}, {1232, 1768, false, CE}}, 2, true, -1, 2, 1, 0, 0},
    {"not-ECT with CE dropped", 3000, {{0, 1232, true, 0}, {1232, 1768, false, CE}}, 2, false, -1, 2, 0, 1, 0},
};

int reasm_one(const reasm_case &c, u16 seq)
{
    struct wire w;
    CHECK(fresh_wire(&w));
    echo_request(c.total, seq);
    const char *names[] = {"Ip6ReasmReqds", "Ip6ReasmOKs", "Ip6ReasmFails", "Ip6InHdrErrors", nullptr};
    struct counters ctr;
    counters_start(&ctr, names);
    struct seen s;
    for (int i = 0; i < c.npieces; i++) {
        const frag_piece &f = c.pieces[i];
        CHECK(send_fragment(&w, f.off, f.len, f.more, FRAG_ID, f.tclass) > 0);
    }
    CHECK(settle(&w, &s));
    CHECK(reply_is_whole(&s, seq, c.total) == c.whole);
    int code;
    long pointer;
    param_prob_of(&s, &code, &pointer);
    if (c.pp_pointer >= 0) {
        CHECK(code == ICMPV6_HDR_FIELD);
        CHECK(pointer == c.pp_pointer);
    } else {
        CHECK(code == -1);
    }
    CHECK(delta(&ctr, "Ip6ReasmReqds") == c.reqds);
    CHECK(delta(&ctr, "Ip6ReasmOKs") == c.oks);
    CHECK(delta(&ctr, "Ip6ReasmFails") >= c.fails_min);
    CHECK(delta(&ctr, "Ip6InHdrErrors") == c.hdr_errors);
    return 0;
}

int reassembly_rules()
{
    u16 seq = 1;
    for (const reasm_case &c : reasm_cases) {
        int st = reasm_one(c, seq++);
        if (st) {
            print(c.name);
            print_num(": failed at", st);
            return st;
        }
    }
    return 0;
}

// Offset 0 without M: the packet is whole already, and counts as
// reassembled.
int atomic_fragment_passes()
{
    struct wire w;
    CHECK(fresh_wire(&w));
    echo_request(200, 77);
    const char *names[] = {"Ip6ReasmReqds", "Ip6ReasmOKs", "Ip6ReasmFails", nullptr};
    struct counters ctr;
    counters_start(&ctr, names);
    CHECK(send_fragment(&w, 0, 200, false) > 0);
    struct seen s;
    CHECK(settle(&w, &s));
    CHECK(reply_is_whole(&s, 77, 200));
    CHECK(delta(&ctr, "Ip6ReasmReqds") == 1);
    CHECK(delta(&ctr, "Ip6ReasmOKs") == 1);
    CHECK(delta(&ctr, "Ip6ReasmFails") == 0);
    return 0;
}

// With ip6frag_time 1 two queues expire: one holding only a later
// fragment (no error: nothing to quote), one holding the first fragment
// (time exceeded, code 1, quoting it).
int expiry_sends_time_exceeded_for_first_fragment_only()
{
    struct wire w;
    CHECK(fresh_wire(&w));
    CHECK(write_text_file("/proc/sys/net/ipv6/ip6frag_time", "1") == 1);
    echo_request(3000, 5);
    const char *names[] = {"Ip6ReasmTimeout", "Ip6ReasmFails", nullptr};
    struct counters ctr;
    counters_start(&ctr, names);
    CHECK(send_fragment(&w, 1232, 1232, true, 0x1111) > 0); // datagram A: no first fragment
    CHECK(send_fragment(&w, 0, 1232, true, 0x2222) > 0);    // datagram B: its first fragment
    // Both queues expire within about a second; their counter says when.
    for (int i = 0; i < 1000 && delta(&ctr, "Ip6ReasmTimeout") < 2; i++)
        sleep_ms(10);
    CHECK(delta(&ctr, "Ip6ReasmTimeout") == 2);
    CHECK(delta(&ctr, "Ip6ReasmFails") == 2);
    struct seen s;
    CHECK(settle(&w, &s));
    int exceeded = 0;
    for (int i = 0; i < s.count; i++) {
        const struct packet *p = &s.pkts[i];
        if (p->len < 48 + 48 || hdr_of(p)->nexthdr != NEXTHDR_ICMP || p->data[40] != ICMPV6_TIME_EXCEED)
            continue;
        exceeded++;
        CHECK(p->data[41] == ICMPV6_EXC_FRAGTIME);
        // The quote is B's first fragment: its fragment header's id.
        u32 id;
        memcpy(&id, p->data + 48 + 40 + 4, 4);
        CHECK(id == n32(0x2222));
    }
    CHECK(exceeded == 1);
    return 0;
}

// ---- receive edge cases of the extension headers

struct exthdr_case {
    const char *name;
    u8 first;                   // next header after the fixed header
    unsigned char hdr[24];      // the extension header, its next header set to ICMPv6 by the sender
    size_t hdrlen;
    bool to_group;              // destination ff02::1 instead of ::1
    bool reply;                 // the echo inside is answered
    int pp_code, pp_pointer;    // the parameter problem, -1 none
    const char *counter;        // a counter that grows by one, or null
};

const exthdr_case exthdr_cases[] = {
    {"seven Pad1", NEXTHDR_HOP, {0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0, 0, 1, 0, 0}, 16, false, true, -1, -1, nullptr},
    {"eight Pad1", NEXTHDR_HOP, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0, 0, 0, 0}, 16, false, false, -1, -1, nullptr},
    {"PadN with data", NEXTHDR_DEST, {0, 0, 1, 4, 0, 9, 0, 0}, 8, false, false, -1, -1, "Ip6InHdrErrors"},
    {"unknown option 00 skipped", NEXTHDR_DEST, {0, 0, 0x1e, 2, 0, 0, 1, 0}, 8, false, true, -1, -1, nullptr},
    {"unknown option 01 dropped", NEXTHDR_DEST, {0, 0, 0x5e, 2, 0, 0, 1, 0}, 8, false, false, -1, -1,
     "Ip6InHdrErrors"},
    {"unknown option 10 answered", NEXTHDR_DEST, {0, 0, 0x9e, 2, 0, 0, 1, 0}, 8, false, false, 2, 42, nullptr},
    {"unknown option 11 answered", NEXTHDR_DEST, {0, 0, 0xde, 2, 0, 0, 1, 0}, 8, false, false, 2, 42, nullptr},
    {"unknown option 10 to a group answered", NEXTHDR_HOP, {0, 0, 0x9e, 2, 0, 0, 1, 0}, 8, true, false, 2, 42,
     nullptr},
    {"unknown option 11 to a group dropped", NEXTHDR_HOP, {0, 0, 0xde, 2, 0, 0, 1, 0}, 8, true, false, -1, -1,
     nullptr},
    {"home address option dropped", NEXTHDR_DEST,
     {0, 2, 1, 0, 201, 16, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 24, false, false, -1, -1,
     nullptr},
    {"type 0 routing header answered", NEXTHDR_ROUTING,
     {0, 2, 0, 1, 0, 0, 0, 0, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 24, false, false, 0, 42,
     "Ip6InHdrErrors"},
    {"spent type 0 routing header passed", NEXTHDR_ROUTING,
     {0, 2, 0, 0, 0, 0, 0, 0, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 24, false, true, -1, -1,
     nullptr},
    {"spent type 2 routing header dropped", NEXTHDR_ROUTING,
     {0, 2, 2, 0, 0, 0, 0, 0, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 24, false, false, -1, -1,
     "Ip6InAddrErrors"},
    {"type 2 routing header refused", NEXTHDR_ROUTING,
     {0, 2, 2, 1, 0, 0, 0, 0, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 24, false, false, -1, -1,
     "Ip6InAddrErrors"},
};

int exthdr_one(const exthdr_case &c, u16 seq)
{
    struct wire w;
    CHECK(fresh_wire(&w));
    const struct in6_addr dst = c.to_group ? addr6(0xff02, 0, 0, 0, 0, 0, 0, 1) : loopback6();
    size_t icmp_len = build_icmp6(g_echo, loopback6(), dst, ICMPV6_ECHO_REQUEST, 0, ECHO_ID, seq, 56);
    static unsigned char pkt[256];
    ip6_header(pkt, c.first, loopback6(), dst, c.hdrlen + icmp_len);
    memcpy(pkt + 40, c.hdr, c.hdrlen);
    pkt[40] = NEXTHDR_ICMP;
    memcpy(pkt + 40 + c.hdrlen, g_echo, icmp_len);
    const char *names[] = {"Ip6InHdrErrors", "Ip6InAddrErrors", nullptr};
    struct counters ctr;
    counters_start(&ctr, names);
    CHECK(inject(&w, pkt, 40 + c.hdrlen + icmp_len) > 0);
    struct seen s;
    CHECK(settle(&w, &s));
    CHECK((find_icmp6(&s, ICMPV6_ECHO_REPLY) != nullptr) == c.reply);
    int code;
    long pointer;
    param_prob_of(&s, &code, &pointer);
    CHECK(code == c.pp_code);
    if (c.pp_code >= 0)
        CHECK(pointer == c.pp_pointer);
    if (c.counter)
        CHECK(delta(&ctr, c.counter) == 1);
    return 0;
}

int extension_header_edge_cases()
{
    u16 seq = 100;
    for (const exthdr_case &c : exthdr_cases) {
        int st = exthdr_one(c, seq++);
        if (st) {
            print(c.name);
            print_num(": failed at", st);
            return st;
        }
    }
    return 0;
}

} // namespace

CASES({"reassembly_rules", reassembly_rules}, {"atomic_fragment_passes", atomic_fragment_passes},
      {"expiry_sends_time_exceeded_for_first_fragment_only", expiry_sends_time_exceeded_for_first_fragment_only},
      {"extension_header_edge_cases", extension_header_edge_cases},
      {"cork_survives_ufo_turned_off", cork_survives_ufo_turned_off})
