// IPv6 receive as a program on lo sees it, as root and first process:
// crafted packets through a packet socket (pkt6.h), each row checked by
// the reply it draws, or the absence of one, and by its /proc/net/snmp6
// counters; the family's answers to socket(AF_INET6, ...); and, booted
// with "ipv6.disable=1", the start-up line and the missing family.
//
// Every packet case runs in a network namespace of its own, so its lo,
// its counters and what its packet socket sees belong to that case.
// Waits are bounded by a receive timeout; "nothing came" is known when
// pkt6's settle has seen its marker frames through lo behind the packet.
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "pkt6.h"

namespace {

using namespace pkt6;

constexpr int NEXTHDR_UNKNOWN = 253; // experimental: nothing handles it

// ---- packets

// An echo request from ::1 to ::1 with `extra` body bytes; `trailer`
// bytes of link padding after it that the header does not count.
size_t echo(unsigned char *buf, size_t extra, size_t trailer, const struct in6_addr &dst = loopback6())
{
    size_t icmp_len = build_icmp6(buf + 40, loopback6(), dst, ICMPV6_ECHO_REQUEST, 0, 0x6b6b, 1, extra);
    ip6_header(buf, 58, loopback6(), dst, icmp_len);
    memset(buf + 40 + icmp_len, 0xEE, trailer);
    return 40 + icmp_len + trailer;
}

size_t version_5(unsigned char *buf)
{
    size_t n = echo(buf, 8, 0);
    buf[0] = (unsigned char)((5 << 4) | (buf[0] & 0x0f));
    return n;
}

// The header promises one byte more than came.
size_t truncated(unsigned char *buf)
{
    size_t n = echo(buf, 8, 0);
    struct ipv6hdr *h = reinterpret_cast<struct ipv6hdr *>(buf);
    h->payload_len = n16((u16)(n - 40 + 1));
    return n;
}

// Eight bytes of padding behind the packet: trimmed, the echo answered.
size_t overlong(unsigned char *buf) { return echo(buf, 8, 8); }

size_t unknown_nexthdr(unsigned char *buf)
{
    ip6_header(buf, NEXTHDR_UNKNOWN, loopback6(), loopback6(), 16);
    memset(buf + 40, 0x5A, 16);
    return 56;
}

size_t multicast_source(unsigned char *buf)
{
    size_t n = echo(buf, 8, 0);
    reinterpret_cast<struct ipv6hdr *>(buf)->saddr = addr6(0xff02, 0, 0, 0, 0, 0, 0, 1);
    return n;
}

size_t reserved_scope_group(unsigned char *buf) { return echo(buf, 8, 0, addr6(0xff00, 0, 0, 0, 0, 0, 0, 1)); }

// ---- the table

// A counter's change over one row.
struct moved {
    const char *name;
    long long by;
};

struct rx_row {
    const char *name;
    size_t (*build)(unsigned char *buf);
    int reply_type; // the ICMPv6 answer expected; 0: none at all
    int reply_code;
    int pointer;    // parameter problem's pointer; -1: not checked
    // Every watched counter with its change: an answer that comes back
    // over lo is received and delivered too.
    moved counts[5];
};

const rx_row rows[] = {
    {"version 5", version_5, 0, 0, -1,
     {{"Ip6InReceives", 1}, {"Ip6InHdrErrors", 1}, {"Ip6InTruncatedPkts", 0}, {"Ip6InUnknownProtos", 0},
      {"Ip6InDelivers", 0}}},
    {"payload length one past the data", truncated, 0, 0, -1,
     {{"Ip6InReceives", 1}, {"Ip6InHdrErrors", 0}, {"Ip6InTruncatedPkts", 1}, {"Ip6InUnknownProtos", 0},
      {"Ip6InDelivers", 0}}},
    {"link padding after the payload", overlong, ICMPV6_ECHO_REPLY, 0, -1,
     {{"Ip6InReceives", 2}, {"Ip6InHdrErrors", 0}, {"Ip6InTruncatedPkts", 0}, {"Ip6InUnknownProtos", 0},
      {"Ip6InDelivers", 2}}},
    {"next header 253", unknown_nexthdr, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, 6,
     {{"Ip6InReceives", 2}, {"Ip6InHdrErrors", 0}, {"Ip6InTruncatedPkts", 0}, {"Ip6InUnknownProtos", 1},
      {"Ip6InDelivers", 1}}},
    {"multicast source", multicast_source, 0, 0, -1,
     {{"Ip6InReceives", 1}, {"Ip6InHdrErrors", 1}, {"Ip6InTruncatedPkts", 0}, {"Ip6InUnknownProtos", 0},
      {"Ip6InDelivers", 0}}},
    {"group of reserved scope 0", reserved_scope_group, 0, 0, -1,
     {{"Ip6InReceives", 1}, {"Ip6InHdrErrors", 1}, {"Ip6InTruncatedPkts", 0}, {"Ip6InUnknownProtos", 0},
      {"Ip6InDelivers", 0}}},
};

const char *const watched[] = {"Ip6InReceives", "Ip6InHdrErrors", "Ip6InTruncatedPkts", "Ip6InUnknownProtos",
                               "Ip6InDelivers", nullptr};

bool fresh_namespace() { return sys(__NR_unshare, CLONE_NEWNET) == 0; }

// One row in a namespace of its own; 0 or the failing CHECK's code.
int run_row(const rx_row &row)
{
    CHECK(fresh_namespace());
    struct wire w;
    CHECK(open_wire(&w));
    struct seen s;
    CHECK(settle(&w, &s)); // lo's own start-up traffic, if any

    static unsigned char pkt[2048];
    size_t len = row.build(pkt);
    struct counters c;
    counters_start(&c, watched);
    CHECK(inject(&w, pkt, len) == (long)len);
    CHECK(settle(&w, &s));

    for (const auto &m : row.counts)
        CHECK(delta(&c, m.name) == m.by);

    if (row.reply_type == 0) {
        // Nothing answers a packet dropped on receive.
        for (int i = 0; i < s.count; i++) {
            const struct packet *p = &s.pkts[i];
            CHECK(!(p->len >= 41 && hdr_of(p)->nexthdr == 58 && p->data[40] < 128));
        }
        return 0;
    }

    const struct packet *r = find_icmp6(&s, row.reply_type);
    CHECK(r != nullptr);
    const struct icmp6hdr *ih = icmp6_of(r);
    CHECK(ih->icmp6_code == row.reply_code);
    CHECK(csum6(hdr_of(r)->saddr, hdr_of(r)->daddr, 58, r->data + 40, r->full_len - 40) == 0);
    if (row.reply_type == ICMPV6_ECHO_REPLY) {
        // The echo of the trimmed packet: the body without the padding.
        CHECK(r->full_len == len - 8);
        CHECK(ih->icmp6_identifier == n16(0x6b6b));
    }
    if (row.pointer >= 0) {
        CHECK(n32(ih->icmp6_pointer) == (u32)row.pointer);
        // The quote starts with the offending header.
        CHECK(r->len >= 48 + 40);
        CHECK(memcmp(r->data + 48, pkt, 40) == 0);
    }
    return 0;
}

int case_rx_table()
{
    for (const auto &row : rows) {
        int rc = run_row(row);
        if (rc) {
            print("row failed: ");
            print(row.name);
            print("\n");
            return rc;
        }
    }
    return 0;
}

// Each type answers as the family's registry says: 0 where a protocol
// serves it, else the family's error.
int case_socket_answers()
{
    struct answer {
        int type;
        int protocol;
        long err;
    };
    const answer answers[] = {
        {SOCK_STREAM, 0, 0},
        {SOCK_STREAM, IPPROTO_TCP, 0},
        {SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT},
        {SOCK_DGRAM, 0, 0},
        {SOCK_DGRAM, IPPROTO_UDP, 0},
        {SOCK_DGRAM, IPPROTO_UDPLITE, 0},
        {SOCK_DGRAM, IPPROTO_ICMPV6, -EACCES}, // ping: the default group range admits nobody
        {SOCK_RAW, IPPROTO_ICMPV6, 0}, // a program's raw socket (root here)
        {SOCK_RAW, IPPROTO_RAW, 0},
        {SOCK_RAW, 0, -EPROTONOSUPPORT}, // the wildcard row never matches 0
    };
    for (const auto &a : answers) {
        long fd = open_socket(AF_INET6, a.type, a.protocol);
        if (fd >= 0) {
            sys_close((int)fd);
            fd = 0;
        }
        if (fd != a.err)
            print_num("socket type", a.type), print_num("protocol", a.protocol), print_num("answer", fd);
        CHECK(fd == a.err);
    }
    // IPv4 is untouched.
    long fd = open_socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

bool booted_disabled()
{
    static char cmdline[1024];
    long n = read_file("/proc/cmdline", cmdline, sizeof(cmdline) - 1);
    if (n <= 0)
        return false;
    cmdline[n] = 0;
    return contains(cmdline, "ipv6.disable=1");
}

// With "ipv6.disable=1" the family never registers: the socket layer
// refuses it, and the start-up says why.  Without it, the line is absent.
int case_disabled_at_boot()
{
    CHECK(proc_ready());
    static char log[65536];
    long n = sys(__NR_syslog, 3, L(log), sizeof(log) - 1);
    CHECK(n > 0);
    log[n] = 0;
    const bool said = contains(log, "IPv6: Loaded, but administratively disabled, reboot required to enable");
    if (!booted_disabled()) {
        CHECK(!said);
        return 0;
    }
    CHECK(said);
    const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    for (int t : types) {
        long fd = open_socket(AF_INET6, t, t == SOCK_RAW ? IPPROTO_ICMPV6 : 0);
        CHECK(fd == -EAFNOSUPPORT);
    }
    // Nothing of IPv6 exists: no packet handler, no counters file.
    CHECK(read_file("/proc/net/snmp6", log, sizeof(log)) < 0);
    return 0;
}

int case_receive()
{
    CHECK(proc_ready());
    if (booted_disabled())
        return 0;
    return case_rx_table();
}

int case_sockets()
{
    if (booted_disabled())
        return 0;
    return case_socket_answers();
}

} // namespace

CASES({"receive table", case_receive}, {"socket answers", case_sockets}, {"ipv6.disable", case_disabled_at_boot})
