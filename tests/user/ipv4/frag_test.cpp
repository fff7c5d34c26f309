// IPv4 fragments as a program on lo sees them, as root and first process:
// fragments written whole with IP_HDRINCL on a protocol-255 raw socket
// and the datagram they make read back on a raw socket of protocol 253;
// the reassembly settings (queue lifetime and time exceeded, the memory
// thresholds, the distance between two fragments of one datagram); and
// datagrams that lo at MTU 1500 cuts up and puts together again.
//
// Every case runs in a network namespace of its own: its lo, counters,
// thresholds and reassembly queues start fresh and go with the case.
// Cases whose outcome depends on the order in which fragments arrive run
// on one CPU: lo queues what a CPU sends on that CPU's backlog, in order.
// A datagram that must not arrive is shown absent by a small marker
// datagram sent after it arriving first.
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace {

using namespace inet_client;

constexpr int PROTO = 253;           // taken by the receiving raw socket
constexpr u16 MF = 0x2000, DF = 0x4000;
constexpr u16 MARKER_ID = 0xfeed;

// The byte at `pos` of a datagram's payload as the fragment tagged `tag`
// carries it: a fragment placed at the wrong offset, or data kept from
// the wrong one of two overlapping fragments, shows.
unsigned char pattern(size_t pos, int tag) { return (unsigned char)(pos * 7 + (pos >> 8) + (size_t)tag * 53); }

// Ten seconds: what lo delivers comes within the sending call; only a
// packet that never comes waits this long.
void bound_wait(int fd, long seconds = 10) { recv_timeout(fd, seconds); }

bool ifreq_call(int fd, unsigned long req, struct ifreq *ifr)
{
    memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
    memcpy(ifr->ifr_name, "lo", 3);
    return sys(__NR_ioctl, fd, (long)req, L(ifr)) == 0;
}

bool set_lo_mtu(int mtu)
{
    int fd = inet_socket(SOCK_RAW, 1);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_mtu = mtu;
    bool ok = fd >= 0 && ifreq_call(fd, SIOCSIFMTU, &ifr);
    sys_close(fd);
    return ok;
}

// A namespace of this process's own with lo up (127.0.0.1 comes with it)
// and proc mounted to read its counters.
bool fresh_namespace()
{
    return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up();
}

bool on_one_cpu()
{
    u32 first = 1;
    return sys(__NR_sched_setaffinity, 0, sizeof(first), L(&first)) == 0;
}

// Polls a counter until it reaches `want`; false after 30 s.
bool counter_reaches(const char *name, long want)
{
    for (int i = 0; i < 3000; i++) {
        if (snmp_ip(name) >= want)
            return true;
        sleep_ms(10);
    }
    return false;
}

// The FRAG line of /proc/net/sockstat: queues and bytes in use.
bool frag_usage(long *inuse, long *memory)
{
    static char text[2048];
    if (read_file("/proc/net/sockstat", text, sizeof(text)) <= 0)
        return false;
    for (const char *p = text; *p; p++) {
        if ((p != text && p[-1] != '\n') || !starts_with(p, "FRAG: inuse "))
            continue;
        p += 12;
        *inuse = 0;
        while (*p >= '0' && *p <= '9')
            *inuse = *inuse * 10 + (*p++ - '0');
        if (!starts_with(p, " memory "))
            return false;
        p += 8;
        *memory = 0;
        while (*p >= '0' && *p <= '9')
            *memory = *memory * 10 + (*p++ - '0');
        return true;
    }
    return false;
}

bool set_sysctl(const char *name, long v)
{
    char path[96] = "/proc/sys/net/ipv4/";
    memcpy(path + strlen(path), name, strlen(name) + 1);
    return write_number_file(path, v) > 0 && read_number_file(path) == v;
}

// ---- fragments

struct frag {
    u16 offset; // bytes of payload before this fragment
    u16 len;
    u16 flags; // MF and DF as in the header
    u8 tag;    // which pattern the data carry
    u8 tos;
    u8 nops = 0; // 4-byte words of no-operation options in the header
};

unsigned char pkt[65536];

// One fragment of datagram `id`, header and all, through the
// header-inclusion socket.
long send_frag(int hdr, u16 id, const frag &f)
{
    struct iphdr *ip = reinterpret_cast<struct iphdr *>(pkt);
    size_t hl = 20 + 4 * (size_t)f.nops;
    size_t total = hl + (size_t)f.len;
    memset(pkt, 0, 20);
    memset(pkt + 20, IPOPT_NOOP, hl - 20);
    ip->version = 4;
    ip->ihl = (unsigned)(hl / 4);
    ip->tos = f.tos;
    ip->tot_len = bswap16((u16)total);
    ip->id = bswap16(id);
    ip->frag_off = bswap16((u16)(f.flags | (f.offset >> 3)));
    ip->ttl = 64;
    ip->protocol = PROTO;
    ip->daddr = LOOPBACK;
    for (size_t i = 0; i < f.len; i++)
        pkt[hl + i] = pattern(f.offset + i, f.tag);
    return send_to(hdr, pkt, total, LOOPBACK);
}

bool send_marker(int hdr)
{
    frag m = {0, 8, 0, 0, 0};
    return send_frag(hdr, MARKER_ID, m) == 28;
}

unsigned char rbuf[65600];

// Reads the next datagram; its length, or the error.
long next_datagram(int rx) { return recv_from(rx, rbuf, sizeof(rbuf), 0); }

bool is_marker(long n)
{
    const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(rbuf);
    return n == 28 && ip->id == bswap16(MARKER_ID);
}

// The expected payload, run by run.
struct run {
    u16 len;
    u8 tag;
};

// Whether rbuf holds datagram `id` with exactly these runs of data, a
// header that verifies, and `frag_off` and TOS as given.
bool datagram_is(long n, u16 id, const run *runs, int nruns, u16 frag_off, u8 tos)
{
    size_t total = 0;
    for (int i = 0; i < nruns; i++)
        total += runs[i].len;
    const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(rbuf);
    if (n != (long)(20 + total) || ip->ihl != 5 || ip->id != bswap16(id) || ip->protocol != PROTO)
        return false;
    if (bswap16(ip->tot_len) != 20 + total || ip->frag_off != bswap16(frag_off) || ip->tos != tos)
        return false;
    if (csum(rbuf, 20) != 0 || ip->saddr != LOOPBACK || ip->daddr != LOOPBACK)
        return false;
    size_t pos = 0;
    for (int i = 0; i < nruns; i++)
        for (size_t k = 0; k < runs[i].len; k++, pos++)
            if (rbuf[20 + pos] != pattern(pos, runs[i].tag))
                return false;
    return true;
}

// Sockets of a case: the header-inclusion sender and the protocol-253
// receiver with room for the largest datagram.
struct ends {
    int hdr, rx;
};

bool open_ends(ends *e)
{
    e->hdr = inet_socket(SOCK_RAW, 255);
    e->rx = inet_socket(SOCK_RAW, PROTO);
    if (e->hdr < 0 || e->rx < 0)
        return false;
    bound_wait(e->rx);
    return set_int(e->rx, SOL_SOCKET, SO_RCVBUF, 1 << 20) == 0;
}

// ---- cases

constexpr u8 ECT0 = 2, CE = 3;

struct reasm_case {
    const char *name;
    frag frags[5];
    int nfrags;
    run want[3]; // no runs: the datagram is dropped
    int nwant;
    u16 frag_off; // of the reassembled header
    u8 tos;
};

const reasm_case reasm_cases[] = {
    {"in order", {{0, 1000, MF, 1, 0}, {1000, 1000, MF, 2, 0}, {2000, 500, 0, 3, 0}}, 3,
     {{1000, 1}, {1000, 2}, {500, 3}}, 3, 0, 0},
    {"reverse order", {{2000, 500, 0, 3, 0}, {1000, 1000, MF, 2, 0}, {0, 1000, MF, 1, 0}}, 3,
     {{1000, 1}, {1000, 2}, {500, 3}}, 3, 0, 0},
    {"last, first, middle", {{2000, 500, 0, 3, 0}, {0, 1000, MF, 1, 0}, {1000, 1000, MF, 2, 0}}, 3,
     {{1000, 1}, {1000, 2}, {500, 3}}, 3, 0, 0},
    // Overlaps: an earlier fragment keeps its data over the front of a
    // later one; a later one replaces fragments it covers whole and cuts
    // the front of one it covers in part.
    {"front overlap keeps earlier data", {{0, 1000, MF, 1, 0}, {800, 1000, 0, 2, 0}}, 2, {{1000, 1}, {800, 2}}, 2, 0,
     0},
    {"later fragment covers two whole",
     {{800, 400, MF, 1, 0}, {1200, 400, MF, 2, 0}, {0, 1600, MF, 3, 0}, {1600, 200, 0, 4, 0}}, 4,
     {{1600, 3}, {200, 4}}, 2, 0, 0},
    {"later fragment cuts the next one's front", {{800, 800, MF, 1, 0}, {0, 1200, MF, 2, 0}, {1600, 200, 0, 3, 0}},
     3, {{1200, 2}, {400, 1}, {200, 3}}, 3, 0, 0},
    {"fragment inside an earlier one dropped", {{0, 1600, MF, 1, 0}, {800, 400, MF, 2, 0}, {1600, 200, 0, 3, 0}}, 3,
     {{1600, 1}, {200, 3}}, 2, 0, 0},
    {"duplicate counted once",
     {{0, 800, MF, 1, 0}, {800, 800, MF, 2, 0}, {800, 800, MF, 2, 0}, {1600, 100, 0, 3, 0}}, 4,
     {{800, 1}, {800, 2}, {100, 3}}, 3, 0, 0},
    // A second last fragment that ends elsewhere, and a middle one past
    // the known end, are dropped; the datagram completes without them.
    {"second last fragment with another end",
     {{800, 400, 0, 2, 0}, {1000, 400, 0, 3, 0}, {400, 1200, MF, 4, 0}, {0, 800, MF, 1, 0}}, 4,
     {{800, 1}, {400, 2}}, 2, 0, 0},
    {"middle fragment's odd tail cut", {{0, 1004, MF, 1, 0}, {1000, 300, 0, 2, 0}}, 2, {{1000, 1}, {300, 2}}, 2, 0, 0},
    {"a DF fragment leaves DF", {{0, 1000, MF | DF, 1, 0}, {1000, 500, 0, 2, 0}}, 2, {{1000, 1}, {500, 2}}, 2, DF,
     0},
    {"ECT(0) with CE gives CE", {{0, 1000, MF, 1, ECT0}, {1000, 500, 0, 2, CE}}, 2, {{1000, 1}, {500, 2}}, 2, 0, CE},
    {"not-ECT with CE dropped", {{0, 1000, MF, 1, 0}, {1000, 500, 0, 2, CE}}, 2, {}, 0, 0, 0},
    {"exactly 65535 bytes", {{0, 65000, MF, 1, 0}, {65000, 515, 0, 2, 0}}, 2, {{65000, 1}, {515, 2}}, 2, 0, 0},
    {"past 65535 bytes dropped", {{0, 65000, MF, 1, 0}, {65000, 516, 0, 2, 0}}, 2, {}, 0, 0, 0},
};

void report(const char *what, const char *name)
{
    print(what);
    print(name);
    print("\n");
}

int reassembly_rules()
{
    CHECK(fresh_namespace() && on_one_cpu());
    ends e;
    CHECK(open_ends(&e));
    u16 id = 0x1000;
    for (const reasm_case &c : reasm_cases) {
        id++;
        long oks = snmp_ip("ReasmOKs"), fails = snmp_ip("ReasmFails");
        for (int i = 0; i < c.nfrags; i++) {
            if (send_frag(e.hdr, id, c.frags[i]) != 20 + c.frags[i].len) {
                report("send failed: ", c.name);
                return 1;
            }
        }
        CHECK(send_marker(e.hdr));
        long n = next_datagram(e.rx);
        bool ok;
        if (c.nwant) {
            ok = datagram_is(n, id, c.want, c.nwant, c.frag_off, c.tos) && is_marker(next_datagram(e.rx)) &&
                 snmp_ip("ReasmOKs") == oks + 1;
        } else {
            ok = is_marker(n) && snmp_ip("ReasmOKs") == oks && snmp_ip("ReasmFails") > fails;
        }
        if (!ok) {
            report("wrong outcome: ", c.name);
            return 1;
        }
    }
    // Nothing else came.
    CHECK(recv_from(e.rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// An incomplete datagram expires after ipfrag_time and, when its first
// fragment had come, its sender hears "fragment reassembly time
// exceeded" quoting that fragment.  One without its first fragment goes
// silently.
int expiry_and_time_exceeded()
{
    CHECK(fresh_namespace() && on_one_cpu());
    CHECK(set_sysctl("ipfrag_time", 1));
    // The expiry routes the first fragment again as if it had just come
    // in on lo, which takes 127/8 destinations only with route_localnet.
    CHECK(set_sysctl("conf/lo/route_localnet", 1));
    ends e;
    CHECK(open_ends(&e));
    int icmp = inet_socket(SOCK_RAW, 1);
    CHECK(icmp >= 0);
    bound_wait(icmp, 30);

    const frag tail_only = {800, 400, 0, 5, 0};
    const frag head_only = {0, 800, MF, 6, 0};
    CHECK(send_frag(e.hdr, 0x2001, tail_only) == 420);
    CHECK(send_frag(e.hdr, 0x2002, head_only) == 820);

    static unsigned char buf[1024];
    long n = recv_from(icmp, buf, sizeof(buf), 0);
    CHECK(n >= 20 + 8 + 20 + 8);
    const struct iphdr *outer = reinterpret_cast<const struct iphdr *>(buf);
    CHECK(outer->protocol == 1 && outer->ihl == 5 && outer->daddr == LOOPBACK);
    const unsigned char *msg = buf + 20;
    CHECK(msg[0] == ICMP_TIME_EXCEEDED && msg[1] == ICMP_EXC_FRAGTIME);
    CHECK(csum(msg, (size_t)n - 20) == 0);
    // The quoted header is the first fragment's, as it was sent.
    const struct iphdr *q = reinterpret_cast<const struct iphdr *>(msg + 8);
    CHECK(q->version == 4 && q->ihl == 5 && q->protocol == PROTO);
    CHECK(q->id == bswap16(0x2002) && q->frag_off == bswap16(MF) && q->tot_len == bswap16(820));
    CHECK(q->saddr == LOOPBACK && q->daddr == LOOPBACK && csum(q, 20) == 0);
    // Then as much of its data as fits in 576 bytes.
    long quoted = n - 20 - 8 - 20;
    CHECK(quoted >= 8 && quoted <= 576 - 20 - 8 - 20);
    for (long i = 0; i < quoted; i++)
        CHECK(msg[28 + i] == pattern((size_t)i, 6));

    // Both queues went; the one without its first fragment said nothing
    // (its message, had there been one, would come before this echo's
    // reply: the same CPU sends both onto lo).
    CHECK(counter_reaches("ReasmTimeout", 2));
    CHECK(snmp_ip("ReasmTimeout") == 2 && snmp_ip("ReasmFails") == 2);
    unsigned char echo[16];
    memset(echo, 0, sizeof(echo));
    echo[0] = ICMP_ECHO;
    echo[4] = 0x77;
    reinterpret_cast<struct icmphdr *>(echo)->checksum = csum(echo, sizeof(echo));
    CHECK(send_to(icmp, echo, sizeof(echo), LOOPBACK) == (long)sizeof(echo));
    for (;;) {
        n = recv_from(icmp, buf, sizeof(buf), 0);
        CHECK(n >= 28);
        CHECK(buf[20] != ICMP_TIME_EXCEEDED);
        if (buf[20] == ICMP_ECHOREPLY)
            break;
    }
    // And neither datagram was delivered.
    CHECK(recv_from(e.rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    sys_close(icmp);
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// Options in the first fragment's header only: the datagram gets that
// header, options and all, and every fragment's data go in after it,
// whichever fragment completed it.
int header_of_the_first_fragment()
{
    CHECK(fresh_namespace() && on_one_cpu());
    ends e;
    CHECK(open_ends(&e));
    const frag first = {0, 800, MF, 1, 0, 2}, last = {800, 400, 0, 2, 0, 0};
    for (int reverse = 0; reverse < 2; reverse++) {
        u16 id = (u16)(0x1800 + reverse);
        CHECK(send_frag(e.hdr, id, reverse ? last : first) == (reverse ? 420 : 828));
        CHECK(send_frag(e.hdr, id, reverse ? first : last) == (reverse ? 828 : 420));
        long n = next_datagram(e.rx);
        CHECK(n == 28 + 1200);
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(rbuf);
        CHECK(ip->ihl == 7 && ip->id == bswap16(id) && bswap16(ip->tot_len) == 1228 && ip->frag_off == 0);
        CHECK(csum(rbuf, 28) == 0);
        for (int i = 20; i < 28; i++)
            CHECK(rbuf[i] == IPOPT_NOOP);
        for (size_t i = 0; i < 1200; i++)
            CHECK(rbuf[28 + i] == pattern(i, i < 800 ? 1 : 2));
    }
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// Above ipfrag_high_thresh the oldest queues are freed until memory is
// below ipfrag_low_thresh; each freed queue counts as a reassembly
// failure.
int high_threshold_evicts_oldest()
{
    CHECK(fresh_namespace());
    CHECK(set_sysctl("ipfrag_high_thresh", 200000) && set_sysctl("ipfrag_low_thresh", 100000));
    ends e;
    CHECK(open_ends(&e));
    // Some 2 MB of first fragments, each of its own datagram, from
    // whichever CPU the program runs on.
    constexpr int COUNT = 128;
    const frag head = {0, 16000, MF, 7, 0};
    long reqds = snmp_ip("ReasmReqds"), fails = snmp_ip("ReasmFails");
    for (int i = 0; i < COUNT; i++)
        CHECK(send_frag(e.hdr, (u16)(0x3000 + i), head) == 16020);
    CHECK(counter_reaches("ReasmReqds", reqds + COUNT));
    CHECK(counter_reaches("ReasmFails", fails + 1));
    long inuse = -1, memory = -1;
    CHECK(frag_usage(&inuse, &memory));
    CHECK(inuse > 0 && inuse < COUNT && memory < 1000000);

    // The first datagram's queue was among the first to go: its tail
    // now starts a queue of its own and completes nothing.
    CHECK(on_one_cpu());
    const frag tail = {16000, 100, 0, 8, 0};
    CHECK(send_frag(e.hdr, 0x3000, tail) == 120);
    CHECK(send_marker(e.hdr));
    CHECK(is_marker(next_datagram(e.rx)));

    // Back at the usual thresholds, reassembly goes on.
    CHECK(set_sysctl("ipfrag_high_thresh", 4194304) && set_sysctl("ipfrag_low_thresh", 3145728));
    const frag a = {0, 1000, MF, 1, 0}, b = {1000, 200, 0, 2, 0};
    CHECK(send_frag(e.hdr, 0x3fff, a) == 1020 && send_frag(e.hdr, 0x3fff, b) == 220);
    const run want[] = {{1000, 1}, {200, 2}};
    CHECK(datagram_is(next_datagram(e.rx), 0x3fff, want, 2, 0, 0));
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// Datagram `id`'s first fragment, `between` fragments of other datagrams
// from the same source, then its last fragment: whether it arrives.
int distant_fragments(const ends &e, u16 id, int between, bool *arrived)
{
    const frag first = {0, 800, MF, 1, 0}, last = {800, 400, 0, 2, 0};
    const frag other = {0, 8, MF, 3, 0};
    CHECK(send_frag(e.hdr, id, first) == 820);
    for (int i = 0; i < between; i++)
        CHECK(send_frag(e.hdr, (u16)(id + 0x100 + i), other) == 28);
    CHECK(send_frag(e.hdr, id, last) == 420);
    CHECK(send_marker(e.hdr));
    long n = next_datagram(e.rx);
    const run want[] = {{800, 1}, {400, 2}};
    *arrived = datagram_is(n, id, want, 2, 0, 0);
    CHECK(*arrived || is_marker(n));
    CHECK(!*arrived || is_marker(next_datagram(e.rx)));
    return 0;
}

// At 64, 63 fragments of other datagrams may come between two of one;
// the 64th makes the queue start over without what it held.
int max_distance_64(void *)
{
    CHECK(fresh_namespace() && on_one_cpu());
    ends e;
    CHECK(open_ends(&e));
    bool arrived = false;
    CHECK(distant_fragments(e, 0x4000, 63, &arrived) == 0 && arrived);
    long fails = snmp_ip("ReasmFails");
    CHECK(distant_fragments(e, 0x5000, 64, &arrived) == 0 && !arrived);
    CHECK(snmp_ip("ReasmFails") == fails + 1);
    // The restarted queue holds the last fragment: the first completes it.
    const frag first = {0, 800, MF, 1, 0};
    CHECK(send_frag(e.hdr, 0x5000, first) == 820);
    const run want[] = {{800, 1}, {400, 2}};
    CHECK(datagram_is(next_datagram(e.rx), 0x5000, want, 2, 0, 0));
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// 0 turns the check off.
int max_distance_0(void *)
{
    CHECK(fresh_namespace() && on_one_cpu());
    ends e;
    CHECK(open_ends(&e));
    bool arrived = false;
    CHECK(distant_fragments(e, 0x6000, 200, &arrived) == 0 && arrived);
    sys_close(e.hdr);
    sys_close(e.rx);
    return 0;
}

// ipfrag_max_dist is one setting for every namespace, seen from the
// first one only: set there, the checks run in namespaces of their own,
// and the old value goes back whatever happens.
int max_distance()
{
    CHECK(proc_ready());
    long long old = read_number_file("/proc/sys/net/ipv4/ipfrag_max_dist");
    CHECK(old >= 0);
    int at64 = -1, at0 = -1;
    if (set_sysctl("ipfrag_max_dist", 64))
        at64 = in_child(max_distance_64);
    if (set_sysctl("ipfrag_max_dist", 0))
        at0 = in_child(max_distance_0);
    CHECK(set_sysctl("ipfrag_max_dist", (long)old));
    CHECK(exited_with(at64, 0));
    CHECK(exited_with(at0, 0));
    return 0;
}

// lo at MTU 1500: a 65000-byte datagram of an ordinary raw socket leaves
// in 44 fragments and arrives whole; 65535 bytes in all is the most a
// datagram can have.
int large_datagrams_at_mtu_1500()
{
    CHECK(fresh_namespace());
    CHECK(set_lo_mtu(1500));
    int tx = inet_socket(SOCK_RAW, PROTO);
    int rx = inet_socket(SOCK_RAW, PROTO);
    CHECK(tx >= 0 && rx >= 0);
    bound_wait(rx);
    CHECK(set_int(rx, SOL_SOCKET, SO_RCVBUF, 1 << 20) == 0);
    static unsigned char data[65536];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = pattern(i, 9);

    const size_t sizes[] = {65000, 65515};
    const long pieces[] = {44, 45};
    for (int k = 0; k < 2; k++) {
        size_t size = sizes[k];
        long creates = snmp_ip("FragCreates"), oks = snmp_ip("FragOKs"), reasm = snmp_ip("ReasmOKs");
        CHECK(send_to(tx, data, size, LOOPBACK) == (long)size);
        long n = next_datagram(rx);
        CHECK(n == (long)(20 + size));
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(rbuf);
        CHECK(ip->protocol == PROTO && bswap16(ip->tot_len) == 20 + size && ip->frag_off == 0);
        CHECK(csum(rbuf, 20) == 0);
        CHECK(!memcmp(rbuf + 20, data, size));
        CHECK(snmp_ip("FragCreates") == creates + pieces[k]);
        CHECK(snmp_ip("FragOKs") == oks + 1 && snmp_ip("ReasmOKs") == reasm + 1);
    }
    // One byte more does not fit a datagram, at any MTU.
    CHECK(send_to(tx, data, 65516, LOOPBACK) == -EMSGSIZE);
    CHECK(send_to(tx, data, 65536, LOOPBACK) == -EMSGSIZE);
    CHECK(set_lo_mtu(65536));
    CHECK(send_to(tx, data, 65516, LOOPBACK) == -EMSGSIZE);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    sys_close(tx);
    sys_close(rx);
    return 0;
}

} // namespace

CASES({"reassembly_rules", reassembly_rules}, {"header_of_the_first_fragment", header_of_the_first_fragment},
      {"expiry_and_time_exceeded", expiry_and_time_exceeded},
      {"high_threshold_evicts_oldest", high_threshold_evicts_oldest}, {"max_distance", max_distance},
      {"large_datagrams_at_mtu_1500", large_datagrams_at_mtu_1500})
