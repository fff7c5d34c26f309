// The IPv4 /proc/net files and net.ipv4 sysctls as a program sees them, as
// root and first process on lo: every file's header lines, rows that
// follow addresses, routes, neighbours and sockets made here, counters that
// follow a ping, reads in small pieces that give the same text as one large
// read; the sysctls' limits, the forwarding switch and its messages,
// "default" reaching only devices that never set their own value, the
// echo switch, the membership limit and refused unprivileged writes.
//
// Cases run one after another in the same boot: every case puts back the
// settings it changed.  Counters are polled until they settle, since a
// reply reaches the socket before the receive path has finished counting.
#include <initializer_list>

#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "rtnl_client.h"

namespace {

using namespace rtnl_client;

// ---- echoes

long send_icmp(int fd, int type, u16 id, size_t extra = 8)
{
    unsigned char req[64];
    size_t n = build_icmp(req, type, id, 0, extra);
    return send_to(fd, req, n, LOOPBACK) == (long)n ? 0 : -1;
}

// A raw ICMP socket that sees only echo replies, with a bounded wait.
int echo_socket(long wait_sec)
{
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    if (fd < 0)
        return fd;
    struct icmp_filter f = {~(1u << ICMP_ECHOREPLY)};
    setopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f));
    recv_timeout(fd, wait_sec);
    return fd;
}

// The TTL of the echo reply with this identifier, 0 when none came.
int wait_reply(int fd, u16 id, int flags = 0)
{
    unsigned char buf[256];
    for (int n = 0; n < 16; n++) {
        long r = recv_from(fd, buf, sizeof(buf), flags);
        if (r < 28)
            return 0;
        const struct iphdr *h = reinterpret_cast<const struct iphdr *>(buf);
        const struct icmphdr *ic = reinterpret_cast<const struct icmphdr *>(buf + h->ihl * 4);
        if (ic->type == ICMP_ECHOREPLY && ic->un.echo.id == id)
            return h->ttl;
    }
    return 0;
}

// ---- netlink

u32 nl_seq = 100;

int rtnl_socket(u32 groups = 0)
{
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0)
        return fd;
    if (bind_groups(fd, groups) != 0) {
        sys_close(fd);
        return -1;
    }
    recv_timeout(fd, 5);
    return fd;
}

// Sends a request and returns the error of its acknowledgement, passing
// over notifications of the socket's groups that come before it.
int rtnl_do(int fd, request &r)
{
    r.nlh()->nlmsg_flags |= NLM_F_ACK;
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return 1002;
    for (;;) {
        long n = recv_raw(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return 1000;
        struct nlmsghdr *h = (struct nlmsghdr *)rbuf;
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == r.nlh()->nlmsg_seq)
            return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
    }
}

int addr_change(int fd, int type, u32 local, int prefixlen)
{
    struct ifaddrmsg ifa;
    memset(&ifa, 0, sizeof(ifa));
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = (u8)prefixlen;
    ifa.ifa_index = 1;
    request r;
    r.start(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0, &ifa, sizeof(ifa), ++nl_seq);
    r.put_u32(IFA_LOCAL, local);
    r.put_u32(IFA_ADDRESS, local);
    return rtnl_do(fd, r);
}

struct route_spec {
    u32 dst;
    int len;
    int type;
    int scope;
    int tos;
    u32 priority;
    bool on_lo;
};

int route_change(int fd, int msg, const route_spec &s)
{
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = (u8)s.len;
    rtm.rtm_tos = (u8)s.tos;
    rtm.rtm_table = RT_TABLE_MAIN;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = (u8)s.scope;
    rtm.rtm_type = (u8)s.type;
    request r;
    r.start(msg, msg == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, &rtm, sizeof(rtm), ++nl_seq);
    r.put_u32(RTA_DST, s.dst);
    if (s.on_lo)
        r.put_u32(RTA_OIF, 1);
    if (s.priority)
        r.put_u32(RTA_PRIORITY, s.priority);
    return rtnl_do(fd, r);
}

// ---- text

constexpr size_t BIG = 65536;
char text[BIG], other[BIG];

long read_all(const char *path, char *buf = text) { return read_file(path, buf, BIG); }

// A file read `chunk` bytes per call.
long read_in_pieces(const char *path, char *buf, size_t chunk)
{
    if (!proc_ready())
        return -ENOENT;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    size_t n = 0;
    long got;
    while (n + chunk < BIG && (got = sys_read((int)fd, buf + n, chunk)) > 0)
        n += (size_t)got;
    sys_close((int)fd);
    buf[n] = 0;
    return (long)n;
}

// A growing line of text.
struct line {
    char b[4096];
    size_t n = 0;
    line() { b[0] = 0; }
    line &s(const char *t)
    {
        size_t k = strlen(t);
        memcpy(b + n, t, k);
        n += k;
        b[n] = 0;
        return *this;
    }
    line &c(char ch)
    {
        b[n++] = ch;
        b[n] = 0;
        return *this;
    }
    line &dec(long v)
    {
        char tmp[24];
        if (v < 0) {
            c('-');
            v = -v;
        }
        return s(utoa((unsigned long)v, tmp));
    }
    // Upper-case hexadecimal with leading zeros up to `width`.
    line &hex(u32 v, int width)
    {
        char tmp[9];
        for (int i = 7; i >= 0; i--, v >>= 4)
            tmp[i] = "0123456789ABCDEF"[v & 15];
        tmp[8] = 0;
        return s(tmp + 8 - width);
    }
    line &lhex(u32 v) // lower case, no leading zeros
    {
        char tmp[12];
        return s(utoa(v, tmp, 16));
    }
    line &pad(size_t width)
    {
        while (n < width)
            c(' ');
        return *this;
    }
    line &dotted(u32 a)
    {
        return dec(a & 0xff).c('.').dec(a >> 8 & 0xff).c('.').dec(a >> 16 & 0xff).c('.').dec(a >> 24);
    }
};

// The numbers of the TCP line, in order: in use, orphans, TIME-WAIT
// socks, allocated, pool pages; all -1 when the line is missing.
struct tcp_line {
    long inuse = -1, orphan = -1, tw = -1, alloc = -1, mem = -1;
};

tcp_line sockstat_tcp()
{
    tcp_line l;
    read_all("/proc/net/sockstat");
    const char *p = find(text, "\nTCP: ");
    long *fields[] = {&l.inuse, &l.orphan, &l.tw, &l.alloc, &l.mem};
    const char *names[] = {"inuse ", "orphan ", "tw ", "alloc ", "mem "};
    for (int i = 0; p && i < 5; i++) {
        p = find(p, names[i]);
        if (!p)
            break;
        p += strlen(names[i]);
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        *fields[i] = v;
    }
    return l;
}

// Polls the TCP line until `ok` holds of it, ten seconds at most.
template <typename Ok> bool tcp_line_settles(Ok ok)
{
    for (int tries = 0; tries < 1000; tries++) {
        if (ok(sockstat_tcp()))
            return true;
        sleep_ms(10);
    }
    return false;
}

long tcp_call(int call, long a0, long a1 = 0, long a2 = 0)
{
    long args[3] = {a0, a1, a2};
    return socketcall(call, args);
}

// The TCP line follows the connections made here: a listener and both
// ends of a connection are in use and allocated; bytes waiting unread
// hold pool pages; the end that closed first leaves a TIME-WAIT sock and
// everything else goes back to where it started.
int sockstat_follows_tcp()
{
    CHECK(lo_up());
    const tcp_line base = sockstat_tcp();
    CHECK(base.mem >= 0);
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(5821);
    int lsn = open_socket(AF_INET, SOCK_STREAM, 0);
    CHECK(lsn >= 0);
    CHECK(set_int(lsn, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(tcp_call(SYS_BIND, lsn, L(&sin), sizeof(sin)) == 0);
    CHECK(tcp_call(SYS_LISTEN, lsn, 4) == 0);
    tcp_line l = sockstat_tcp();
    CHECK(l.inuse == base.inuse + 1 && l.alloc == base.alloc + 1);

    int cli = open_socket(AF_INET, SOCK_STREAM, 0);
    CHECK(cli >= 0);
    CHECK(tcp_call(SYS_CONNECT, cli, L(&sin), sizeof(sin)) == 0);
    int srv = (int)tcp_call(SYS_ACCEPT, lsn, 0, 0);
    CHECK(srv >= 0);
    l = sockstat_tcp();
    CHECK(l.inuse == base.inuse + 3 && l.alloc == base.alloc + 3);

    static char bytes[3000];
    CHECK(sys_write(cli, bytes, sizeof(bytes)) == (long)sizeof(bytes));
    CHECK(tcp_line_settles([&](const tcp_line &t) { return t.mem > base.mem; }));
    long got = 0, n;
    recv_timeout(srv, 10);
    while (got < (long)sizeof(bytes) && (n = recv_from(srv, bytes, sizeof(bytes), 0)) > 0)
        got += n;
    CHECK(got == (long)sizeof(bytes));

    sys_close(cli);
    sys_close(srv);
    CHECK(tcp_line_settles([&](const tcp_line &t) {
        return t.inuse == base.inuse + 1 && t.alloc == base.alloc + 1 && t.tw == base.tw + 1;
    }));
    sys_close(lsn);
    CHECK(tcp_line_settles([&](const tcp_line &t) {
        return t.inuse == base.inuse && t.alloc == base.alloc && t.orphan == base.orphan && t.mem == base.mem;
    }));
    return 0;
}

// ---- sysctls

// The text of a sysctl file (its first line's content, newline dropped).
char sysval[256];
const char *sysctl(const char *path)
{
    long n = read_file(path, sysval, sizeof(sysval));
    if (n < 0)
        return "(unreadable)";
    if (n > 0 && sysval[n - 1] == '\n')
        sysval[n - 1] = 0;
    return sysval;
}
bool sysctl_is(const char *path, const char *want) { return streq(sysctl(path), want); }

// Whether a file's text is what was expected; both printed when not.
bool same_text(const char *got, const char *want)
{
    if (streq(got, want))
        return true;
    print("read:\n");
    print(got);
    print("expected:\n");
    print(want);
    return false;
}
long sysctl_set(const char *path, const char *v) { return write_text_file(path, v); }

// ---- cases

constexpr char ROUTE_HEAD[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
constexpr char RT_CACHE_HEAD[] =
    "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst";
constexpr char ARP_HEAD[] = "IP address       HW type     Flags       HW address            Mask     Device\n";
constexpr char RAW_HEAD[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";
constexpr char SNMP_IP[] = "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                           "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout "
                           "ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates\n";
constexpr char SNMP_ICMP[] =
    "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
    "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors OutDestUnreachs "
    "OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps OutTimestamps OutTimestampReps "
    "OutAddrMasks OutAddrMaskReps\n";
constexpr char SNMP_TCP[] = "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
                            "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n";
constexpr char SNMP_UDP[] =
    "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors\n";
constexpr char SNMP_UDPLITE[] =
    "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors\n";
constexpr char NETSTAT_TCPEXT[] =
    "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned OfoPruned "
    "OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled PAWSPassive PAWSActive PAWSEstab "
    "DelayedACKs DelayedACKLocked DelayedACKLost ListenOverflows ListenDrops TCPPrequeued "
    "TCPDirectCopyFromBacklog TCPDirectCopyFromPrequeue TCPPrequeueDropped TCPHPHits TCPHPHitsToUser "
    "TCPPureAcks TCPHPAcks TCPRenoRecovery TCPSackRecovery TCPSACKReneging TCPFACKReorder TCPSACKReorder "
    "TCPRenoReorder TCPTSReorder TCPFullUndo TCPPartialUndo TCPDSACKUndo TCPLossUndo TCPLostRetransmit "
    "TCPRenoFailures TCPSackFailures TCPLossFailures TCPFastRetrans TCPForwardRetrans TCPSlowStartRetrans "
    "TCPTimeouts TCPLossProbes TCPLossProbeRecovery TCPRenoRecoveryFail TCPSackRecoveryFail "
    "TCPSchedulerFailed TCPRcvCollapsed TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv TCPDSACKOfoRecv "
    "TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory TCPAbortOnTimeout TCPAbortOnLinger TCPAbortFailed "
    "TCPMemoryPressures TCPSACKDiscard TCPDSACKIgnoredOld TCPDSACKIgnoredNoUndo TCPSpuriousRTOs "
    "TCPMD5NotFound TCPMD5Unexpected TCPSackShifted TCPSackMerged TCPSackShiftFallback TCPBacklogDrop "
    "TCPMinTTLDrop TCPDeferAcceptDrop IPReversePathFilter TCPTimeWaitOverflow TCPReqQFullDoCookies "
    "TCPReqQFullDrop TCPRetransFail TCPRcvCoalesce TCPOFOQueue TCPOFODrop TCPOFOMerge TCPChallengeACK "
    "TCPSYNChallenge TCPFastOpenActive TCPFastOpenActiveFail TCPFastOpenPassive TCPFastOpenPassiveFail "
    "TCPFastOpenListenOverflow TCPFastOpenCookieReqd TCPSpuriousRtxHostQueues BusyPollRxPackets "
    "TCPAutoCorking TCPFromZeroWindowAdv TCPToZeroWindowAdv TCPWantZeroWindowAdv TCPSynRetrans "
    "TCPOrigDataSent TCPWqueueTooBig\n";
constexpr char NETSTAT_IPEXT[] =
    "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts InOctets OutOctets "
    "InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors InNoECTPkts InECT1Pkts InECT0Pkts "
    "InCEPkts\n";

int words(const char *p, const char *end)
{
    int n = 0;
    for (bool in = false; p < end; p++) {
        bool sp = *p == ' ';
        if (!sp && !in)
            n++;
        in = !sp;
    }
    return n;
}

// The lines of a pair file come as name line, value line with the same
// tag and as many words; `want` name lines in this order.
bool pairs_match(const char *file, const char *const *want, int count)
{
    const char *p = file;
    for (int i = 0; i < count; i++) {
        // IcmpMsg pairs may sit between the named ones.
        while (memcmp(p, "IcmpMsg:", 8) == 0) {
            for (int k = 0; k < 2; k++) {
                while (*p && *p != '\n')
                    p++;
                if (*p)
                    p++;
            }
        }
        size_t n = strlen(want[i]);
        if (memcmp(p, want[i], n) != 0)
            return false;
        const char *vals = p + n;
        const char *colon = want[i];
        while (*colon != ':')
            colon++;
        size_t tl = (size_t)(colon - want[i]) + 1;
        if (memcmp(vals, want[i], tl) != 0)
            return false;
        const char *end = vals;
        while (*end && *end != '\n')
            end++;
        if (*end != '\n' || words(vals, end) != words(want[i], want[i] + n - 1))
            return false;
        p = end + 1;
    }
    return *p == 0;
}

int headers_of_every_file()
{
    CHECK(lo_up());
    line route;
    route.s(ROUTE_HEAD).pad(127).c('\n');
    CHECK(read_all("/proc/net/route") == 128);
    CHECK(streq(text, route.b));

    // No route cache to list: the header is all there is.
    line cache;
    cache.s(RT_CACHE_HEAD).pad(127).c('\n');
    CHECK(read_all("/proc/net/rt_cache") == 128);
    CHECK(streq(text, cache.b));

    CHECK(read_all("/proc/net/arp") > 0);
    CHECK(starts_with(text, ARP_HEAD));
    CHECK(read_all("/proc/net/raw") > 0);
    CHECK(starts_with(text, RAW_HEAD));

    CHECK(read_all("/proc/net/fib_triestat") > 0);
    CHECK(starts_with(text, "Basic info: size of leaf: 20 bytes, size of tnode: 28 bytes.\n"));
    CHECK(contains(text, "\nLocal:\n\tAver depth:     "));
    CHECK(contains(text, "\n\tMax depth:      "));
    CHECK(contains(text, "\n\tLeaves:         "));
    CHECK(contains(text, "\n\tPrefixes:       "));
    CHECK(contains(text, "\n\tInternal nodes: "));
    CHECK(contains(text, "\n\tPointers: "));
    CHECK(contains(text, "\nNull ptrs: "));
    CHECK(contains(text, "\nTotal size: "));
    CHECK(contains(text, "\nCounters:\n---------\ngets = "));
    CHECK(contains(text, "\nbacktracks = "));
    CHECK(contains(text, "\nsemantic match passed = "));
    CHECK(contains(text, "\nsemantic match miss = "));
    CHECK(contains(text, "\nnull node hit= "));
    CHECK(contains(text, "\nskipped node resize = "));

    CHECK(read_all("/proc/net/fib_trie") > 0);
    CHECK(starts_with(text, "Main:\n") || starts_with(text, "Local:\n"));
    CHECK(contains(text, "Local:\n"));
    CHECK(contains(text, "|-- 127.0.0.1\n"));

    CHECK(read_all("/proc/net/snmp") > 0);
    const char *const snmp[] = {SNMP_IP, SNMP_ICMP, SNMP_TCP, SNMP_UDP, SNMP_UDPLITE};
    CHECK(pairs_match(text, snmp, 5));
    // Forwarding off (2) and the default TTL start the values.
    CHECK(starts_with(find(text, "\nIp: ") + 1, "Ip: 2 64 "));
    // MaxConn is signed: TCP keeps no limit.
    CHECK(pair_value(text, "Tcp:", "MaxConn") <= 0);
    // No IcmpMsg pair before anything ICMP was counted.
    if (pair_value(text, "Icmp:", "InMsgs") == 0 && pair_value(text, "Icmp:", "OutMsgs") == 0)
        CHECK(!contains(text, "IcmpMsg"));

    CHECK(read_all("/proc/net/netstat") > 0);
    const char *const netstat[] = {NETSTAT_TCPEXT, NETSTAT_IPEXT};
    CHECK(pairs_match(text, netstat, 2));

    CHECK(read_all("/proc/net/sockstat") > 0);
    CHECK(starts_with(text, "sockets: used "));
    CHECK(contains(text, "\nTCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse 0 mem 0\nUDPLITE: inuse 0\n"
                         "RAW: inuse "));
    CHECK(contains(text, "\nFRAG: inuse 0 memory 0\n"));
    return 0;
}

const char *const proc_files[] = {"/proc/net/route",   "/proc/net/fib_trie", "/proc/net/fib_triestat",
                                  "/proc/net/arp",     "/proc/net/snmp",     "/proc/net/netstat",
                                  "/proc/net/sockstat", "/proc/net/rt_cache", "/proc/net/raw"};

int small_reads_give_the_same_text()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    // Enough routes that route and fib_trie pass a page.
    constexpr int ROUTES = 48;
    for (int i = 0; i < ROUTES; i++)
        CHECK(route_change(fd, RTM_NEWROUTE, {ip(10, 40, (u32)i, 0), 24, RTN_UNICAST, RT_SCOPE_LINK, 0, 0, true}) ==
              0);
    // Raw sockets for /proc/net/raw to list.
    int raws[4];
    for (int i = 0; i < 4; i++)
        CHECK((raws[i] = open_socket(AF_INET, SOCK_RAW, 250 + i)) >= 0);

    for (const char *path : proc_files) {
        long whole = read_all(path);
        CHECK(whole > 0);
        if (streq(path, "/proc/net/route"))
            CHECK(whole == 128 * (ROUTES + 1));
        for (size_t chunk : {1u, 3u, 7u, 100u, 1000u}) {
            long n = read_in_pieces(path, other, chunk);
            if (n != whole || memcmp(text, other, (size_t)whole) != 0) {
                print(path);
                print_num(" differs read in pieces of", (long)chunk);
                CHECK(false);
            }
        }
        // A seek lands where one large read would have.
        long fd = sys_open(path, O_RDONLY);
        CHECK(fd >= 0);
        long at = whole / 3;
        CHECK(sys(__NR_lseek, fd, at, 0) == at);
        long n = sys_read((int)fd, other, (size_t)(whole - at));
        sys_close((int)fd);
        CHECK(n == whole - at && memcmp(other, text + at, (size_t)n) == 0);
    }
    for (int i = 0; i < ROUTES; i++)
        CHECK(route_change(fd, RTM_DELROUTE, {ip(10, 40, (u32)i, 0), 24, RTN_UNICAST, RT_SCOPE_LINK, 0, 0, true}) ==
              0);
    for (int r : raws)
        sys_close(r);
    sys_close(fd);
    CHECK(read_all("/proc/net/route") == 128);
    return 0;
}

// One /proc/net/route row: `dev` or "*", padded to 127 characters.
void route_row(line &l, const char *dev, u32 dst, u32 gw, int flags, int metric, u32 mask, int mtu = 0,
               int window = 0, int irtt = 0)
{
    size_t start = l.n;
    l.s(dev).c('\t').hex(dst, 8).c('\t').hex(gw, 8).c('\t').hex((u32)flags, 4).s("\t0\t0\t").dec(metric).c('\t');
    l.hex(mask, 8).c('\t').dec(mtu).c('\t').dec(window).c('\t').dec(irtt).pad(start + 127).c('\n');
}

// The table block of fib_triestat that starts with `head`: its value of
// `field`, or -1.
long triestat(const char *head, const char *field)
{
    const char *t = find(text, head);
    if (!t)
        return -1;
    const char *f = find(t, field);
    if (!f)
        return -1;
    f += strlen(field);
    while (*f == ' ')
        f++;
    long v = 0;
    while (*f >= '0' && *f <= '9')
        v = v * 10 + (*f++ - '0');
    return v;
}

// Whether fib_trie lists the leaf `leaf` with an alias line `alias` right
// after it (each indented by its depth).
bool trie_has(const char *table, const char *leaf, const char *alias)
{
    const char *t = find(text, table);
    if (!t)
        return false;
    // The table's block ends at the next header.
    for (const char *p = t + strlen(table); *p;) {
        const char *eol = p;
        while (*eol && *eol != '\n')
            eol++;
        const char *q = p;
        while (*q == ' ')
            q++;
        if (q == p && q < eol && (*q != ' ' && *q != '+' && *q != '|'))
            return false; // the next table's header
        if ((size_t)(eol - q) == strlen(leaf) + 4 && memcmp(q, "|-- ", 4) == 0 &&
            memcmp(q + 4, leaf, strlen(leaf)) == 0) {
            // Alias lines follow, one indentation deeper.
            for (const char *a = eol + 1; *a;) {
                const char *ae = a;
                while (*ae && *ae != '\n')
                    ae++;
                const char *aq = a;
                while (*aq == ' ')
                    aq++;
                if (*aq != '/')
                    break;
                if ((size_t)(ae - aq) == strlen(alias) && memcmp(aq, alias, strlen(alias)) == 0 &&
                    (aq - a) == (q - p) + 3)
                    return true;
                a = *ae ? ae + 1 : ae;
            }
        }
        p = *eol ? eol + 1 : eol;
    }
    return false;
}

int route_files_follow_changes()
{
    CHECK(lo_up());
    int fd = rtnl_socket();
    CHECK(fd >= 0);
    int sk = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(sk >= 0);
    CHECK(read_all("/proc/net/fib_triestat") > 0);
    long main_leaves = triestat("Main:\n", "\tLeaves:");
    long main_prefixes = triestat("Main:\n", "\tPrefixes:");

    CHECK(addr_change(fd, RTM_NEWADDR, ip(10, 1, 1, 1), 24) == 0);
    const route_spec on_lo = {ip(10, 9, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, 0, 7, true};
    const route_spec host = {ip(10, 6, 6, 6), 32, RTN_UNICAST, RT_SCOPE_LINK, 0, 0, true};
    const route_spec unreach = {ip(10, 7, 0, 0), 16, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, 0, 0, false};
    const route_spec tos = {ip(10, 3, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, 0x10, 0, true};
    for (const route_spec *s : {&on_lo, &host, &unreach, &tos})
        CHECK(route_change(fd, RTM_NEWROUTE, *s) == 0);
    // A gateway route through the ioctl, its gateway on lo's /16.
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    struct sockaddr_in *sin = (struct sockaddr_in *)&rt.rt_dst;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip(10, 5, 0, 0);
    sin = (struct sockaddr_in *)&rt.rt_genmask;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip(255, 255, 0, 0);
    sin = (struct sockaddr_in *)&rt.rt_gateway;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = ip(10, 9, 0, 1);
    // Its MTU, window and initial round trip become metrics.
    rt.rt_flags = RTF_UP | RTF_GATEWAY | RTF_MTU | RTF_WINDOW | RTF_IRTT;
    rt.rt_mtu = 1400;
    rt.rt_window = 8192;
    rt.rt_irtt = 100;
    CHECK(sys(__NR_ioctl, sk, SIOCADDRT, L(&rt)) == 0);

    // Rows in key order; lo's own addresses stay in the local table.
    line want;
    want.s(ROUTE_HEAD).pad(127).c('\n');
    route_row(want, "lo", ip(10, 3, 0, 0), 0, 0x0001, 0, ip(255, 255, 0, 0));
    route_row(want, "lo", ip(10, 5, 0, 0), ip(10, 9, 0, 1), 0x0003, 0, ip(255, 255, 0, 0), 1400, 8192, 100);
    route_row(want, "lo", ip(10, 6, 6, 6), 0, 0x0005, 0, 0xffffffff);
    route_row(want, "*", ip(10, 7, 0, 0), 0, 0x0201, 0, ip(255, 255, 0, 0));
    route_row(want, "lo", ip(10, 9, 0, 0), 0, 0x0001, 7, ip(255, 255, 0, 0));
    CHECK(read_all("/proc/net/route") > 0);
    CHECK(same_text(text, want.b));

    CHECK(read_all("/proc/net/fib_trie") > 0);
    CHECK(trie_has("Main:\n", "10.9.0.0", "/16 link UNICAST"));
    CHECK(trie_has("Main:\n", "10.5.0.0", "/16 universe UNICAST"));
    CHECK(trie_has("Main:\n", "10.6.6.6", "/32 link UNICAST"));
    CHECK(trie_has("Main:\n", "10.7.0.0", "/16 universe UNREACHABLE"));
    CHECK(trie_has("Main:\n", "10.3.0.0", "/16 link UNICAST tos=16"));
    CHECK(trie_has("Local:\n", "10.1.1.1", "/32 host LOCAL"));
    CHECK(trie_has("Local:\n", "10.1.1.255", "/32 link BROADCAST"));
    CHECK(!trie_has("Main:\n", "10.1.1.1", "/32 host LOCAL"));

    CHECK(read_all("/proc/net/fib_triestat") > 0);
    CHECK(triestat("Main:\n", "\tLeaves:") == main_leaves + 5);
    CHECK(triestat("Main:\n", "\tPrefixes:") == main_prefixes + 5);

    CHECK(sys(__NR_ioctl, sk, SIOCDELRT, L(&rt)) == 0);
    for (const route_spec *s : {&on_lo, &host, &unreach, &tos})
        CHECK(route_change(fd, RTM_DELROUTE, *s) == 0);
    CHECK(addr_change(fd, RTM_DELADDR, ip(10, 1, 1, 1), 24) == 0);
    CHECK(read_all("/proc/net/route") == 128);
    CHECK(read_all("/proc/net/fib_trie") > 0);
    CHECK(!contains(text, "10.1.1.1\n") && !contains(text, "10.9.0.0\n"));
    CHECK(read_all("/proc/net/fib_triestat") > 0);
    CHECK(triestat("Main:\n", "\tLeaves:") == main_leaves);
    sys_close(sk);
    sys_close(fd);
    return 0;
}

struct arpreq arp_request(u32 addr, int flags)
{
    struct arpreq r;
    memset(&r, 0, sizeof(r));
    struct sockaddr_in *pa = (struct sockaddr_in *)&r.arp_pa;
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = addr;
    r.arp_flags = flags;
    memcpy(r.arp_dev, "lo", 3);
    return r;
}

void arp_row(line &l, u32 addr, int hwtype, int flags, const char *hw, const char *dev)
{
    line a;
    a.dotted(addr);
    l.s(a.b).pad(l.n + 16 - a.n).s(" 0x");
    size_t at = l.n;
    l.lhex((u32)hwtype).pad(at + 10).s("0x");
    at = l.n;
    l.lhex((u32)flags).pad(at + 10).s(hw).s("     *        ").s(dev).c('\n');
}

int arp_lists_entries_and_proxies()
{
    CHECK(lo_up());
    int sk = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(sk >= 0);
    struct arpreq perm = arp_request(ip(10, 1, 1, 9), ATF_PERM | ATF_COM);
    perm.arp_ha.sa_family = ARPHRD_LOOPBACK;
    const unsigned char hw[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    memcpy(perm.arp_ha.sa_data, hw, 6);
    CHECK(sys(__NR_ioctl, sk, SIOCSARP, L(&perm)) == 0);
    struct arpreq proxy = arp_request(ip(10, 1, 1, 8), ATF_PUBL | ATF_NETMASK);
    ((struct sockaddr_in *)&proxy.arp_netmask)->sin_addr.s_addr = 0xffffffff;
    proxy.arp_netmask.sa_family = AF_INET;
    CHECK(sys(__NR_ioctl, sk, SIOCSARP, L(&proxy)) == 0);
    // A proxy entry for every device.
    struct arpreq anydev = arp_request(ip(10, 1, 1, 7), ATF_PUBL | ATF_NETMASK);
    anydev.arp_dev[0] = 0;
    ((struct sockaddr_in *)&anydev.arp_netmask)->sin_addr.s_addr = 0xffffffff;
    anydev.arp_netmask.sa_family = AF_INET;
    CHECK(sys(__NR_ioctl, sk, SIOCSARP, L(&anydev)) == 0);

    // Entries first, then proxies.
    line want;
    want.s(ARP_HEAD);
    arp_row(want, ip(10, 1, 1, 9), ARPHRD_LOOPBACK, 0x6, "00:11:22:aa:bb:cc", "lo");
    arp_row(want, ip(10, 1, 1, 8), ARPHRD_LOOPBACK, 0xc, "00:00:00:00:00:00", "lo");
    arp_row(want, ip(10, 1, 1, 7), 0, 0xc, "00:00:00:00:00:00", "*");
    // The proxies' order is the table's; compare them as a set.
    CHECK(read_all("/proc/net/arp") > 0);
    if (!streq(text, want.b)) {
        line swapped;
        swapped.s(ARP_HEAD);
        arp_row(swapped, ip(10, 1, 1, 9), ARPHRD_LOOPBACK, 0x6, "00:11:22:aa:bb:cc", "lo");
        arp_row(swapped, ip(10, 1, 1, 7), 0, 0xc, "00:00:00:00:00:00", "*");
        arp_row(swapped, ip(10, 1, 1, 8), ARPHRD_LOOPBACK, 0xc, "00:00:00:00:00:00", "lo");
        CHECK(streq(text, swapped.b) || same_text(text, want.b));
    }
    CHECK(same_text(text, want.b));

    CHECK(sys(__NR_ioctl, sk, SIOCDARP, L(&proxy)) == 0);
    CHECK(sys(__NR_ioctl, sk, SIOCDARP, L(&anydev)) == 0);
    CHECK(sys(__NR_ioctl, sk, SIOCDARP, L(&perm)) == 0);
    // A deleted entry may linger as failed (flags 0) until it is
    // collected; it is no longer permanent and the proxy is gone.
    CHECK(read_all("/proc/net/arp") > 0);
    CHECK(!contains(text, "10.1.1.8 ") && !contains(text, "10.1.1.7 "));
    line gone;
    arp_row(gone, ip(10, 1, 1, 9), ARPHRD_LOOPBACK, 0x6, "00:11:22:aa:bb:cc", "lo");
    CHECK(!contains(text, gone.b));
    sys_close(sk);
    return 0;
}

// A snapshot of the counters a ping moves.
struct counters {
    long long v[16];
};
struct counter_name {
    const char *file, *tag, *name;
};
constexpr counter_name ping_counters[] = {
    {"/proc/net/snmp", "Ip:", "InReceives"},     {"/proc/net/snmp", "Ip:", "InDelivers"},
    {"/proc/net/snmp", "Ip:", "OutRequests"},    {"/proc/net/snmp", "Icmp:", "InMsgs"},
    {"/proc/net/snmp", "Icmp:", "InEchos"},      {"/proc/net/snmp", "Icmp:", "InEchoReps"},
    {"/proc/net/snmp", "Icmp:", "OutMsgs"},      {"/proc/net/snmp", "Icmp:", "OutEchos"},
    {"/proc/net/snmp", "Icmp:", "OutEchoReps"},  {"/proc/net/snmp", "IcmpMsg:", "InType8"},
    {"/proc/net/snmp", "IcmpMsg:", "OutType0"},  {"/proc/net/netstat", "IpExt:", "InOctets"},
    {"/proc/net/netstat", "IpExt:", "OutOctets"}, {"/proc/net/snmp", "Icmp:", "InErrors"},
    {"/proc/net/snmp", "Ip:", "InDiscards"},     {"/proc/net/snmp", "Ip:", "OutDiscards"},
};
constexpr int NCOUNTERS = sizeof(ping_counters) / sizeof(ping_counters[0]);

void snapshot(counters &c)
{
    read_all("/proc/net/snmp", text);
    read_all("/proc/net/netstat", other);
    for (int i = 0; i < NCOUNTERS; i++) {
        const counter_name &n = ping_counters[i];
        long long v = pair_value(streq(n.file, "/proc/net/snmp") ? text : other, n.tag, n.name);
        c.v[i] = v < 0 ? 0 : v; // an absent IcmpMsg entry counts 0
    }
}

int snmp_counts_a_ping()
{
    CHECK(lo_up());
    int fd = echo_socket(5);
    CHECK(fd >= 0);
    counters before, after;
    snapshot(before);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x4242, 56) == 0);
    CHECK(wait_reply(fd, 0x4242) > 0);
    // Request and reply: two datagrams of 20 + 64 bytes each way.
    const long long delta[NCOUNTERS] = {2, 2, 2, 2, 1, 1, 2, 1, 1, 1, 1, 168, 168, 0, 0, 0};
    bool settled = false;
    for (int tries = 0; tries < 500 && !settled; tries++) {
        snapshot(after);
        settled = true;
        for (int i = 0; i < NCOUNTERS; i++)
            settled = settled && after.v[i] - before.v[i] == delta[i];
        if (!settled)
            sleep_ms(10);
    }
    if (!settled)
        for (int i = 0; i < NCOUNTERS; i++) {
            print(ping_counters[i].name);
            print_num(" moved by", (long)(after.v[i] - before.v[i]));
        }
    CHECK(settled);

    // A request with a wrong checksum counts as a checksum error and an
    // input error, and draws no reply.
    unsigned char req[16];
    size_t n = build_icmp(req, ICMP_ECHO, 0x4343, 0, 8);
    req[2] ^= 0xff;
    CHECK(read_all("/proc/net/snmp") > 0);
    long long csum_before = pair_value(text, "Icmp:", "InCsumErrors");
    long long err_before = pair_value(text, "Icmp:", "InErrors");
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
    settled = false;
    for (int tries = 0; tries < 500 && !settled; tries++) {
        CHECK(read_all("/proc/net/snmp") > 0);
        settled = pair_value(text, "Icmp:", "InCsumErrors") == csum_before + 1 &&
                  pair_value(text, "Icmp:", "InErrors") == err_before + 1;
        if (!settled)
            sleep_ms(10);
    }
    CHECK(settled);
    sys_close(fd);
    return 0;
}

// The IcmpMsg pairs: at most 16 entries each, only the last one short,
// input types before output types, each in ascending order.
int icmpmsg_pairs_of_sixteen()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 1);
    CHECK(fd >= 0);
    // 17 types that no earlier case sent, each counted out and in.
    for (int type = 20; type < 37; type++)
        CHECK(send_icmp(fd, type, 1) == 0);
    int pairs = 0, entries = 0, last_count = 16;
    bool ok = false;
    for (int tries = 0; tries < 500 && !ok; tries++) {
        CHECK(read_all("/proc/net/snmp") > 0);
        ok = pair_value(text, "IcmpMsg:", "InType36") >= 1;
        if (!ok)
            sleep_ms(10);
    }
    CHECK(ok);
    int prev = -1;
    for (const char *p = find(text, "\nIcmpMsg:"); p; p = find(p + 1, "\nIcmpMsg:")) {
        const char *names = p + 1, *ne = names;
        while (*ne != '\n')
            ne++;
        const char *vals = ne + 1, *ve = vals;
        CHECK(starts_with(vals, "IcmpMsg:"));
        while (*ve != '\n')
            ve++;
        int count = words(names, ne) - 1;
        CHECK(count >= 1 && count <= 16 && words(vals, ve) - 1 == count);
        CHECK(last_count == 16); // only the last pair is short
        last_count = count;
        for (const char *w = names + 8; w < ne;) {
            while (*w == ' ')
                w++;
            bool out = starts_with(w, "OutType");
            CHECK(out || starts_with(w, "InType"));
            w += out ? 7 : 6;
            int t = 0;
            while (*w >= '0' && *w <= '9')
                t = t * 10 + (*w++ - '0');
            int key = t + (out ? 256 : 0);
            CHECK(key > prev);
            prev = key;
        }
        entries += count;
        pairs++;
        p = ve - 1;
    }
    CHECK(pairs == (entries + 15) / 16);
    for (int type = 20; type < 37; type++) {
        line in, out;
        in.s("InType").dec(type);
        out.s("OutType").dec(type);
        CHECK(pair_value(text, "IcmpMsg:", in.b) >= 1 && pair_value(text, "IcmpMsg:", out.b) >= 1);
    }
    sys_close(fd);
    return 0;
}

long sockstat_number(const char *what)
{
    read_all("/proc/net/sockstat");
    const char *p = find(text, what);
    if (!p)
        return -1;
    p += strlen(what);
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

int sockstat_follows_sockets_and_fragments()
{
    CHECK(lo_up());
    long used = sockstat_number("sockets: used ");
    long raw = sockstat_number("\nRAW: inuse ");
    CHECK(used >= 0 && raw >= 0);
    int a = open_socket(AF_INET, SOCK_RAW, 1);
    int b = open_socket(AF_INET, SOCK_RAW, 253);
    CHECK(a >= 0 && b >= 0);
    CHECK(sockstat_number("sockets: used ") == used + 2);
    CHECK(sockstat_number("\nRAW: inuse ") == raw + 2);
    sys_close(b);
    CHECK(sockstat_number("\nRAW: inuse ") == raw + 1);

    // A first fragment alone waits for the rest in a reassembly queue,
    // for two seconds here.
    CHECK(sockstat_number("\nFRAG: inuse ") == 0);
    CHECK(write_text_file("/proc/sys/net/ipv4/ipfrag_time", "2") == 1);
    int hdr = open_socket(AF_INET, SOCK_RAW, 255);
    CHECK(hdr >= 0);
    unsigned char pkt[20 + 16];
    memset(pkt, 0, sizeof(pkt));
    struct iphdr *h = reinterpret_cast<struct iphdr *>(pkt);
    h->version = 4;
    h->ihl = 5;
    h->ttl = 64;
    h->protocol = 253;
    h->id = 0x3412;
    h->frag_off = bswap16(0x2000); // more fragments, offset 0
    h->tot_len = bswap16(sizeof(pkt));
    h->saddr = LOOPBACK;
    h->daddr = LOOPBACK;
    CHECK(send_to(hdr, pkt, sizeof(pkt), LOOPBACK) == (long)sizeof(pkt));
    bool queued = false;
    for (int tries = 0; tries < 500 && !queued; tries++) {
        queued = sockstat_number("\nFRAG: inuse ") == 1;
        if (!queued)
            sleep_ms(10);
    }
    CHECK(queued);
    CHECK(sockstat_number("\nFRAG: inuse 1 memory ") > 0);
    // The queue expires (ipfrag_time) and the line returns to zero.
    bool expired = false;
    for (int tries = 0; tries < 300 && !expired; tries++) {
        expired = contains(text, "\nFRAG: inuse 0 memory 0\n");
        if (!expired) {
            sleep_ms(100);
            sockstat_number("\nFRAG: inuse ");
        }
    }
    CHECK(write_text_file("/proc/sys/net/ipv4/ipfrag_time", "30") == 2);
    CHECK(expired);
    sys_close(hdr);
    sys_close(a);
    CHECK(sockstat_number("\nRAW: inuse ") == raw);
    return 0;
}

// ---- sysctls

constexpr char V4[] = "/proc/sys/net/ipv4/";

const char *path_of(const char *name)
{
    static char p[128];
    size_t a = strlen(V4), b = strlen(name);
    memcpy(p, V4, a);
    memcpy(p + a, name, b + 1);
    return p;
}

struct sysctl_row {
    const char *name;
    const char *dflt;       // as read at boot
    const char *good;       // written, then read back as `reads`
    const char *reads;
    const char *bad[3];     // each refused with -EINVAL, the value kept
};

constexpr sysctl_row sysctl_rows[] = {
    {"ip_default_ttl", "64", "255", "255", {"0", "256", "-1"}},
    {"ip_local_port_range", "32768\t61000", "20000 40000", "20000\t40000", {"40000 30000", "0 100", "100 65536"}},
    {"ping_group_range", "1\t0", "10 20", "10\t20", {"-1 5", "1 2147483648", nullptr}},
    {"icmp_ratelimit", "1000", "500", "500", {nullptr}},
    {"icmp_ratemask", "6168", "6169", "6169", {nullptr}},
    {"icmp_echo_ignore_all", "0", "0", "0", {nullptr}},
    {"icmp_echo_ignore_broadcasts", "1", "1", "1", {nullptr}},
    {"icmp_ignore_bogus_error_responses", "1", "0", "0", {nullptr}},
    {"igmp_max_memberships", "20", "21", "21", {nullptr}},
    {"ip_nonlocal_bind", "0", "1", "1", {nullptr}},
    {"ip_early_demux", "1", "0", "0", {nullptr}},
    {"ip_dynaddr", "0", "1", "1", {nullptr}},
    {"igmp_max_msf", "10", "11", "11", {nullptr}},
    {"inet_peer_minttl", "120", "60", "60", {nullptr}},
    {"inet_peer_maxttl", "600", "300", "300", {nullptr}},
    {"ip_local_reserved_ports", "", "1000-1002,2000", "1000-1002,2000", {"65536", "5-3", "1,-2"}},
    {"ip_no_pmtu_disc", "0", "1", "1", {nullptr}},
    {"ip_forward", "0", "0", "0", {nullptr}},
    {"conf/all/accept_redirects", "1", "1", "1", {nullptr}},
    {"conf/all/accept_source_route", "0", "1", "1", {nullptr}},
    {"conf/default/accept_source_route", "1", "0", "0", {nullptr}},
    {"conf/all/igmpv2_unsolicited_report_interval", "10000", "5000", "5000", {nullptr}},
    {"conf/default/igmpv3_unsolicited_report_interval", "1000", "2000", "2000", {nullptr}},
    {"conf/lo/disable_xfrm", "1", "1", "1", {nullptr}},
    {"conf/lo/disable_policy", "1", "1", "1", {nullptr}},
};

int sysctl_defaults_and_limits()
{
    CHECK(lo_up());
    for (const sysctl_row &r : sysctl_rows) {
        const char *path = path_of(r.name);
        if (!sysctl_is(path, r.dflt)) {
            print(r.name);
            print(" reads ");
            print(sysval);
            print("\n");
            CHECK(false);
        }
        char keep[64];
        memcpy(keep, sysval, strlen(sysval) + 1);
        CHECK(sysctl_set(path, r.good) == (long)strlen(r.good));
        CHECK(sysctl_is(path, r.reads));
        for (const char *bad : r.bad) {
            if (!bad)
                break;
            if (sysctl_set(path, bad) != -EINVAL || !sysctl_is(path, r.reads)) {
                print(r.name);
                print(" took ");
                print(bad);
                print("\n");
                CHECK(false);
            }
        }
        // Back to the boot value (an empty port list clears it).
        CHECK(sysctl_set(path, keep[0] ? keep : "\n") > 0);
        CHECK(sysctl_is(path, r.dflt));
    }
    // A reversed or unmappable group range closes it.
    CHECK(sysctl_set(path_of("ping_group_range"), "100 50") > 0);
    CHECK(sysctl_is(path_of("ping_group_range"), "1\t0"));
    CHECK(sysctl_set(path_of("ping_group_range"), "100 200") > 0);
    CHECK(sysctl_set(path_of("ping_group_range"), "100 50") > 0);
    CHECK(sysctl_is(path_of("ping_group_range"), "1\t0"));
    // Milliseconds kept as jiffies: a value that is no whole number of
    // ticks reads back rounded up to one.
    CHECK(sysctl_set(path_of("icmp_ratelimit"), "1") == 1);
    long ms = read_number_file(path_of("icmp_ratelimit"));
    CHECK(ms >= 1 && ms <= 10);
    CHECK(sysctl_set(path_of("icmp_ratelimit"), "1000") == 4);
    // The snmp file shows the default TTL.
    CHECK(sysctl_set(path_of("ip_default_ttl"), "99") == 2);
    CHECK(read_all("/proc/net/snmp") > 0);
    CHECK(starts_with(find(text, "\nIp: ") + 1, "Ip: 2 99 "));
    CHECK(sysctl_set(path_of("ip_default_ttl"), "64") == 2);
    // Read-only to root as well.
    CHECK(sys_open(path_of("conf/all/mc_forwarding"), O_WRONLY) == -EACCES);
    CHECK(sysctl_is(path_of("conf/lo/mc_forwarding"), "0"));
    return 0;
}

// Text from or to an unmapped address is refused, nothing stored.
int unmapped_buffers_are_refused()
{
    CHECK(proc_ready());
    for (const char *name : {"ip_forward", "conf/all/forwarding", "conf/lo/rp_filter", "conf/default/log_martians",
                             "conf/lo/promote_secondaries", "ip_default_ttl", "ip_local_port_range",
                             "ping_group_range", "ip_local_reserved_ports", "icmp_ratelimit"}) {
        char keep[64];
        memcpy(keep, sysctl(path_of(name)), sizeof(keep));
        long fd = sys_open(path_of(name), O_RDWR);
        CHECK(fd >= 0);
        CHECK(sys_write((int)fd, (const void *)16, 4) == -EFAULT);
        if (!streq(keep, "")) // an empty bitmap has nothing to copy out
            CHECK(sys_read((int)fd, (void *)16, 64) == -EFAULT);
        sys_close((int)fd);
        CHECK(streq(sysctl(path_of(name)), keep));
    }
    for (const char *path : proc_files) {
        long fd = sys_open(path, O_RDONLY);
        CHECK(fd >= 0);
        CHECK(sys_read((int)fd, (void *)16, 64) == -EFAULT);
        sys_close((int)fd);
    }
    return 0;
}

// In a user namespace of its own that owns a network namespace: group
// ids are written and shown in the writer's own terms, and a range with
// an id that has no mapping there closes.
int ping_range_in_user_namespace(void *)
{
    CHECK(sys(__NR_unshare, CLONE_NEWUSER) == 0);
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    const char *range = path_of("ping_group_range");
    // No group maps yet: the closed range's ids show as the overflow id.
    CHECK(sysctl_set(range, "0 0") == 3);
    CHECK(sysctl_is(range, "65534\t65534"));
    CHECK(write_text_file("/proc/self/gid_map", "0 0 1") == 5);
    CHECK(sysctl_set(range, "0 0") == 3);
    CHECK(sysctl_is(range, "0\t0"));
    // 5 has no mapping: the range closes to 1..0, of which only 0 maps.
    CHECK(sysctl_set(range, "0 5") == 3);
    CHECK(sysctl_is(range, "65534\t0"));
    return 0;
}

int ping_group_range_maps_groups()
{
    CHECK(proc_ready());
    int st = in_child(ping_range_in_user_namespace);
    if (!exited_with(st, 0))
        print_num("in the user namespace: failed at", exit_code(st));
    CHECK(exited_with(st, 0));
    CHECK(sysctl_is(path_of("ping_group_range"), "1\t0"));
    return 0;
}

int default_ttl_reaches_packets()
{
    CHECK(lo_up());
    int fd = echo_socket(5);
    CHECK(fd >= 0);
    CHECK(sysctl_set(path_of("ip_default_ttl"), "77") == 2);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x7777) == 0);
    int ttl = wait_reply(fd, 0x7777);
    CHECK(sysctl_set(path_of("ip_default_ttl"), "64") == 2);
    CHECK(ttl == 77);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x6464) == 0);
    CHECK(wait_reply(fd, 0x6464) == 64);
    sys_close(fd);
    return 0;
}

// The forwarding notifications queued on a netconf listener: a bit per
// index seen (all, default, lo) with the value they carried.
int netconf_seen(int fd, int want_value, int attr = NETCONFA_FORWARDING)
{
    int seen = 0;
    for (;;) {
        long n = recv_from(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n <= 0)
            return seen;
        for (struct nlmsghdr *h = (struct nlmsghdr *)rbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWNETCONF)
                continue;
            struct netconfmsg *m = (struct netconfmsg *)NLMSG_DATA(h);
            if (m->ncm_family != AF_INET)
                continue;
            int index = 0, fwd = -1;
            int alen = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*m)));
            for (struct nlattr *a = (struct nlattr *)((char *)m + NLMSG_ALIGN(sizeof(*m)));
                 alen >= (int)sizeof(*a) && a->nla_len >= sizeof(*a) && a->nla_len <= alen;
                 alen -= NLA_ALIGN(a->nla_len), a = (struct nlattr *)((char *)a + NLA_ALIGN(a->nla_len))) {
                int v;
                memcpy(&v, (char *)a + NLA_HDRLEN, 4);
                if (a->nla_type == NETCONFA_IFINDEX)
                    index = v;
                else if (a->nla_type == attr)
                    fwd = v;
            }
            if (fwd != want_value)
                continue;
            if (index == NETCONFA_IFINDEX_ALL)
                seen |= 1;
            else if (index == NETCONFA_IFINDEX_DEFAULT)
                seen |= 2;
            else if (index == 1)
                seen |= 4;
        }
    }
}

int ip_forward_turns_every_device()
{
    CHECK(lo_up());
    int nl = rtnl_socket(1u << (RTNLGRP_IPV4_NETCONF - 1));
    CHECK(nl >= 0);
    CHECK(sysctl_set(path_of("ip_forward"), "1") == 1);
    CHECK(netconf_seen(nl, 1) == 7);
    CHECK(sysctl_is(path_of("conf/all/forwarding"), "1"));
    CHECK(sysctl_is(path_of("conf/default/forwarding"), "1"));
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "1"));
    CHECK(sysctl_is(path_of("conf/all/accept_redirects"), "0"));
    CHECK(read_all("/proc/net/snmp") > 0);
    CHECK(starts_with(find(text, "\nIp: ") + 1, "Ip: 1 64 "));

    // "all" is the same switch.
    CHECK(sysctl_set(path_of("conf/all/forwarding"), "0") == 1);
    CHECK(netconf_seen(nl, 0) == 7);
    CHECK(sysctl_is(path_of("ip_forward"), "0"));
    CHECK(sysctl_is(path_of("conf/default/forwarding"), "0"));
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "0"));
    CHECK(sysctl_is(path_of("conf/all/accept_redirects"), "1"));
    CHECK(read_all("/proc/net/snmp") > 0);
    CHECK(starts_with(find(text, "\nIp: ") + 1, "Ip: 2 64 "));

    // "default" turns no device, and says so for itself alone.
    CHECK(sysctl_set(path_of("conf/default/forwarding"), "1") == 1);
    CHECK(netconf_seen(nl, 1) == 2);
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "0"));
    CHECK(sysctl_is(path_of("ip_forward"), "0"));
    CHECK(sysctl_set(path_of("conf/default/forwarding"), "0") == 1);
    CHECK(netconf_seen(nl, 0) == 2);

    // A device of its own leaves "all" alone.
    CHECK(sysctl_set(path_of("conf/lo/forwarding"), "1") == 1);
    CHECK(netconf_seen(nl, 1) == 4);
    CHECK(sysctl_is(path_of("conf/all/forwarding"), "0"));
    CHECK(sysctl_is(path_of("ip_forward"), "0"));
    CHECK(read_all("/proc/net/snmp") > 0);
    CHECK(starts_with(find(text, "\nIp: ") + 1, "Ip: 2 64 "));
    CHECK(sysctl_set(path_of("conf/lo/forwarding"), "0") == 1);
    CHECK(sysctl_set(path_of("conf/lo/rp_filter"), "2") == 1);
    CHECK(netconf_seen(nl, 2, NETCONFA_RP_FILTER) == 4);
    CHECK(sysctl_is(path_of("conf/all/rp_filter"), "0"));
    CHECK(sysctl_is(path_of("conf/default/rp_filter"), "0"));
    CHECK(sysctl_set(path_of("conf/lo/rp_filter"), "0") == 1);
    CHECK(netconf_seen(nl, 0, NETCONFA_RP_FILTER) == 4);
    // rp_filter and proxy_arp changes are told for "all" and "default"
    // too; the same value again tells nobody.
    CHECK(sysctl_set(path_of("conf/all/rp_filter"), "1") == 1);
    CHECK(netconf_seen(nl, 1, NETCONFA_RP_FILTER) == 1);
    CHECK(sysctl_set(path_of("conf/all/rp_filter"), "1") == 1);
    CHECK(netconf_seen(nl, 1, NETCONFA_RP_FILTER) == 0);
    CHECK(sysctl_set(path_of("conf/all/rp_filter"), "0") == 1);
    CHECK(netconf_seen(nl, 0, NETCONFA_RP_FILTER) == 1);
    CHECK(sysctl_set(path_of("conf/default/proxy_arp"), "1") == 1);
    CHECK(netconf_seen(nl, 1, NETCONFA_PROXY_NEIGH) == 2);
    CHECK(sysctl_set(path_of("conf/default/proxy_arp"), "0") == 1);
    CHECK(netconf_seen(nl, 0, NETCONFA_PROXY_NEIGH) == 2);
    CHECK(sysctl_set(path_of("conf/lo/proxy_arp"), "1") == 1);
    CHECK(netconf_seen(nl, 1, NETCONFA_PROXY_NEIGH) == 4);
    CHECK(sysctl_set(path_of("conf/lo/proxy_arp"), "0") == 1);
    CHECK(netconf_seen(nl, 0, NETCONFA_PROXY_NEIGH) == 4);
    // Writing the same value again tells nobody.
    netconf_seen(nl, 0);
    CHECK(sysctl_set(path_of("ip_forward"), "0") == 1);
    CHECK(netconf_seen(nl, 0) == 0);
    sys_close(nl);
    return 0;
}

// In a namespace of its own (run in a child): lo there is down and has set
// nothing but the two entries a loopback device always carries.
int fresh_namespace_follows_default(void *)
{
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    // Its own table starts from the boot values.
    static const char *const fresh[][2] = {
        {"icmp_echo_ignore_all", "0"},   {"icmp_echo_ignore_broadcasts", "1"},
        {"icmp_ignore_bogus_error_responses", "1"}, {"icmp_ratelimit", "1000"},
        {"icmp_ratemask", "6168"},       {"ping_group_range", "1\t0"},
        {"ip_local_port_range", "32768\t61000"}, {"ip_local_reserved_ports", ""},
        {"ip_forward", "0"},
    };
    for (const auto &d : fresh)
        if (!sysctl_is(path_of(d[0]), d[1])) {
            print(d[0]);
            print(" reads ");
            print(sysval);
            print("\n");
            CHECK(false);
        }
    CHECK(read_all("/proc/net/route") == 128);
    CHECK(read_all("/proc/net/rt_cache") == 128);
    // It started from the first namespace's "all" and "default".
    CHECK(sysctl_is(path_of("conf/all/log_martians"), "1"));
    CHECK(sysctl_is(path_of("conf/default/secure_redirects"), "0"));
    CHECK(sysctl_is(path_of("conf/lo/secure_redirects"), "0"));
    CHECK(sysctl_set(path_of("conf/default/secure_redirects"), "1") == 1);
    CHECK(sysctl_set(path_of("conf/all/log_martians"), "0") == 1);

    CHECK(sysctl_set(path_of("conf/default/rp_filter"), "2") == 1);
    CHECK(sysctl_is(path_of("conf/lo/rp_filter"), "2"));
    CHECK(sysctl_set(path_of("conf/default/arp_ignore"), "1") == 1);
    CHECK(sysctl_is(path_of("conf/lo/arp_ignore"), "1"));
    // Written on the device: from now on its own.
    CHECK(sysctl_set(path_of("conf/lo/rp_filter"), "1") == 1);
    CHECK(sysctl_set(path_of("conf/default/rp_filter"), "0") == 1);
    CHECK(sysctl_is(path_of("conf/lo/rp_filter"), "1"));
    CHECK(sysctl_is(path_of("conf/all/rp_filter"), "0"));
    CHECK(sysctl_set(path_of("conf/default/arp_ignore"), "0") == 1);
    CHECK(sysctl_is(path_of("conf/lo/arp_ignore"), "0"));
    // Entries that flush the route cache stay where they are written.
    CHECK(sysctl_set(path_of("conf/default/promote_secondaries"), "1") == 1);
    CHECK(sysctl_is(path_of("conf/lo/promote_secondaries"), "0"));

    // The namespace's own counters and tables.
    CHECK(read_all("/proc/net/snmp") > 0);
    CHECK(pair_value(text, "Ip:", "InReceives") == 0);
    CHECK(pair_value(text, "Icmp:", "OutMsgs") == 0);
    // The first namespace's raw socket is not counted or listed here.
    CHECK(read_all("/proc/net/sockstat") > 0);
    CHECK(contains(text, "\nRAW: inuse 0\n"));
    CHECK(read_all("/proc/net/raw") > 0);
    CHECK(streq(text, RAW_HEAD));
    CHECK(sysctl_set(path_of("icmp_echo_ignore_all"), "1") == 1);

    CHECK(sysctl_set(path_of("ip_local_reserved_ports"), "5000-5001") == 9);
    CHECK(sysctl_is(path_of("ip_local_reserved_ports"), "5000-5001"));
    CHECK(sysctl_set(path_of("ip_forward"), "1") == 1);
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "1"));

    // An address given over rtnetlink fixes every entry of the device.
    int nl = rtnl_socket();
    CHECK(nl >= 0);
    CHECK(addr_change(nl, RTM_NEWADDR, ip(10, 2, 2, 2), 24) == 0);
    sys_close(nl);
    CHECK(sysctl_set(path_of("conf/default/arp_ignore"), "2") == 1);
    CHECK(sysctl_is(path_of("conf/lo/arp_ignore"), "0"));
    CHECK(lo_up());
    // Echoes ignored here.
    int fd = echo_socket(1);
    CHECK(fd >= 0);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x5151) == 0);
    CHECK(wait_reply(fd, 0x5151) == 0);
    sys_close(fd);
    return 0;
}

int default_reaches_devices_that_kept_it()
{
    CHECK(lo_up());
    // lo here took its address: "default" no longer reaches it.  (Only
    // entries that "default" of this namespace never had written reach a
    // fresh device: a device starts as a copy of "default", marks and
    // all.)
    CHECK(sysctl_set(path_of("conf/default/arp_announce"), "1") == 1);
    CHECK(sysctl_is(path_of("conf/lo/arp_announce"), "0"));
    CHECK(sysctl_set(path_of("conf/default/arp_announce"), "0") == 1);

    CHECK(sysctl_set(path_of("conf/all/log_martians"), "1") == 1);
    CHECK(sysctl_set(path_of("conf/default/secure_redirects"), "0") == 1);
    int raw = open_socket(AF_INET, SOCK_RAW, 253);
    CHECK(raw >= 0);
    int st = in_child(fresh_namespace_follows_default);
    sys_close(raw);
    CHECK(sysctl_set(path_of("conf/all/log_martians"), "0") == 1);
    CHECK(sysctl_set(path_of("conf/default/secure_redirects"), "1") == 1);
    if (!exited_with(st, 0))
        print_num("in the new namespace: failed at", exit_code(st));
    CHECK(exited_with(st, 0));
    // None of it reached this namespace.
    CHECK(sysctl_is(path_of("conf/default/rp_filter"), "0"));
    CHECK(sysctl_is(path_of("conf/lo/rp_filter"), "0"));
    CHECK(sysctl_is(path_of("conf/default/promote_secondaries"), "0"));
    CHECK(sysctl_is(path_of("icmp_echo_ignore_all"), "0"));
    CHECK(sysctl_is(path_of("ip_local_reserved_ports"), ""));
    CHECK(sysctl_is(path_of("ip_forward"), "0"));
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "0"));
    return 0;
}

int pmtu_setting_reaches_new_sockets()
{
    int pmtu[2];
    for (int i = 0; i < 2; i++) {
        CHECK(sysctl_set(path_of("ip_no_pmtu_disc"), i ? "0" : "1") == 1);
        int fd = open_socket(AF_INET, SOCK_RAW, 1);
        CHECK(fd >= 0);
        int len = sizeof(pmtu[i]);
        long args[5] = {fd, SOL_IP, IP_MTU_DISCOVER, L(&pmtu[i]), L(&len)};
        CHECK(socketcall(SYS_GETSOCKOPT, args) == 0);
        sys_close(fd);
    }
    CHECK(pmtu[0] == IP_PMTUDISC_DONT && pmtu[1] == IP_PMTUDISC_WANT);
    return 0;
}

int echo_ignore_all_stops_replies()
{
    CHECK(lo_up());
    int fd = echo_socket(1);
    CHECK(fd >= 0);
    CHECK(sysctl_set(path_of("icmp_echo_ignore_all"), "1") == 1);
    counters before, after;
    snapshot(before);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x1e1e) == 0);
    // The request arrives and is counted, the answer never leaves.
    bool arrived = false;
    for (int tries = 0; tries < 500 && !arrived; tries++) {
        snapshot(after);
        arrived = after.v[4] - before.v[4] == 1; // InEchos
        if (!arrived)
            sleep_ms(10);
    }
    int ttl = wait_reply(fd, 0x1e1e);
    snapshot(after);
    CHECK(sysctl_set(path_of("icmp_echo_ignore_all"), "0") == 1);
    CHECK(arrived);
    CHECK(ttl == 0);
    CHECK(after.v[8] == before.v[8]); // OutEchoReps
    recv_timeout(fd, 5);
    CHECK(send_icmp(fd, ICMP_ECHO, 0x1f1f) == 0);
    CHECK(wait_reply(fd, 0x1f1f) > 0);
    sys_close(fd);
    return 0;
}

long join(int fd, u32 group)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof(m));
    m.imr_multiaddr.s_addr = group;
    m.imr_ifindex = 1;
    return setopt(fd, SOL_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

int igmp_max_memberships_limits_joins()
{
    CHECK(lo_up());
    int fd = open_socket(AF_INET, SOCK_RAW, 253);
    CHECK(fd >= 0);
    CHECK(sysctl_set(path_of("igmp_max_memberships"), "2") == 1);
    long first = join(fd, ip(239, 1, 1, 1));
    long second = join(fd, ip(239, 1, 1, 2));
    long third = join(fd, ip(239, 1, 1, 3));
    CHECK(sysctl_set(path_of("igmp_max_memberships"), "3") == 1);
    long fourth = join(fd, ip(239, 1, 1, 3));
    CHECK(sysctl_set(path_of("igmp_max_memberships"), "20") == 2);
    CHECK(first == 0 && second == 0);
    CHECK(third == -ENOBUFS);
    CHECK(fourth == 0);
    sys_close(fd);
    return 0;
}

int root_fd = -1;

int unprivileged_writer(void *)
{
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    // A file root opened is checked again at every write.
    CHECK(sys_write(root_fd, "1", 1) == -EPERM);
    for (const char *name : {"ip_default_ttl", "ip_forward", "conf/all/forwarding", "conf/default/rp_filter",
                             "conf/lo/rp_filter", "icmp_echo_ignore_all", "ip_local_port_range"}) {
        CHECK(sys_open(path_of(name), O_WRONLY) == -EACCES);
        long fd = sys_open(path_of(name), O_RDONLY);
        CHECK(fd >= 0);
        sys_close((int)fd);
    }
    CHECK(read_all("/proc/net/snmp") > 0);
    return 0;
}

int unprivileged_writes_are_refused()
{
    CHECK(proc_ready());
    root_fd = (int)sys_open(path_of("ip_default_ttl"), O_WRONLY);
    CHECK(root_fd >= 0);
    CHECK(exited_with(in_child(unprivileged_writer), 0));
    sys_close(root_fd);
    CHECK(sysctl_is(path_of("ip_default_ttl"), "64"));
    CHECK(sysctl_is(path_of("ip_forward"), "0"));
    return 0;
}

// Route changes hold the lock a forwarding switch needs: a write that
// finds it taken comes again, never failing and never half done.  The
// churn runs until the writer is done (a flag in shared memory).
volatile int *churn_stop;

int route_churn(long)
{
    int fd = rtnl_socket();
    if (fd < 0)
        return 1;
    const route_spec s = {ip(10, 66, 0, 0), 16, RTN_UNICAST, RT_SCOPE_LINK, 0, 0, true};
    while (!*churn_stop)
        if (route_change(fd, RTM_NEWROUTE, s) != 0 || route_change(fd, RTM_DELROUTE, s) != 0)
            return 2;
    sys_close(fd);
    return 0;
}

int forwarding_writes_while_routes_change()
{
    CHECK(lo_up());
    churn_stop = (volatile int *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)churn_stop > 0 || (long)churn_stop < -4095);
    *churn_stop = 0;
    long churn = spawn(route_churn);
    CHECK(churn > 0);
    int bad = 0;
    for (int i = 0; i < 300; i++) {
        const char *v = i & 1 ? "0" : "1";
        long r = sysctl_set(path_of("ip_forward"), v);
        if (r != 1 || !sysctl_is(path_of("conf/lo/forwarding"), v) ||
            !sysctl_is(path_of("conf/default/forwarding"), v)) {
            print_num("forwarding write returned", r);
            bad++;
            break;
        }
    }
    *churn_stop = 1;
    CHECK(sysctl_set(path_of("ip_forward"), "0") == 1);
    CHECK(exited_with(reap(churn), 0));
    CHECK(bad == 0);
    CHECK(sysctl_is(path_of("conf/lo/forwarding"), "0"));
    CHECK(sysctl_is(path_of("conf/all/accept_redirects"), "1"));
    return 0;
}

// Opens settings of a namespace of its own into the table it shares with
// its parent, then ends, and the namespace with it.
int open_in_new_namespace(void *)
{
    if (sys(__NR_unshare, CLONE_NEWNET) != 0)
        return 1;
    for (const char *name : {"conf/lo/rp_filter", "conf/all/forwarding", "conf/default/rp_filter",
                             "icmp_echo_ignore_all", "ip_local_reserved_ports", "ip_local_port_range"})
        if (sys_open(path_of(name), O_RDWR) < 0)
            return 2;
    return 0;
}

int settings_of_a_dead_namespace()
{
    CHECK(proc_ready());
    int base = (int)sys(__NR_dup, 0);
    CHECK(base >= 0);
    sys_close(base);
    // A child sharing this file table (no stack of its own: it runs on a
    // copy, as after fork).
    long pid = sys(__NR_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        sys_exit(open_in_new_namespace(nullptr));
    CHECK(pid > 0);
    CHECK(exited_with(reap(pid), 0));
    // Until the namespace is taken down its settings still work; after,
    // every access finds them gone.  Nothing else is acceptable.
    bool gone = false;
    char buf[64];
    for (int tries = 0; tries < 3000 && !gone; tries++) {
        int seen_gone = 0;
        for (int fd = base; fd < base + 6; fd++) {
            long r = sys(__NR_pread64, fd, L(buf), sizeof(buf), 0, 0);
            if (r == -ENOENT) {
                seen_gone++;
                continue;
            }
            CHECK(r >= 0);
            const char *v = fd == base + 4 ? "7\n" : fd == base + 5 ? "1 2\n" : "1\n";
            long w = sys(__NR_pwrite64, fd, L(v), (long)strlen(v), 0, 0);
            CHECK(w == (long)strlen(v) || w == -ENOENT);
        }
        gone = seen_gone == 6;
        if (!gone)
            sleep_ms(10);
    }
    for (int fd = base; fd < base + 6; fd++)
        sys_close(fd);
    CHECK(gone);
    // This namespace's settings are as they were.
    CHECK(sysctl_is(path_of("conf/lo/rp_filter"), "0"));
    CHECK(sysctl_is(path_of("icmp_echo_ignore_all"), "0"));
    CHECK(sysctl_is(path_of("ip_local_port_range"), "32768\t61000"));
    return 0;
}

} // namespace

CASES({"headers_of_every_file", headers_of_every_file},
      {"small_reads_give_the_same_text", small_reads_give_the_same_text},
      {"route_files_follow_changes", route_files_follow_changes},
      {"arp_lists_entries_and_proxies", arp_lists_entries_and_proxies},
      {"snmp_counts_a_ping", snmp_counts_a_ping},
      {"icmpmsg_pairs_of_sixteen", icmpmsg_pairs_of_sixteen},
      {"sockstat_follows_sockets_and_fragments", sockstat_follows_sockets_and_fragments},
      {"sockstat_follows_tcp", sockstat_follows_tcp},
      {"sysctl_defaults_and_limits", sysctl_defaults_and_limits},
      {"unmapped_buffers_are_refused", unmapped_buffers_are_refused},
      {"ping_group_range_maps_groups", ping_group_range_maps_groups},
      {"default_ttl_reaches_packets", default_ttl_reaches_packets},
      {"ip_forward_turns_every_device", ip_forward_turns_every_device},
      {"default_reaches_devices_that_kept_it", default_reaches_devices_that_kept_it},
      {"echo_ignore_all_stops_replies", echo_ignore_all_stops_replies},
      {"igmp_max_memberships_limits_joins", igmp_max_memberships_limits_joins},
      {"unprivileged_writes_are_refused", unprivileged_writes_are_refused},
      {"forwarding_writes_while_routes_change", forwarding_writes_while_routes_change},
      {"settings_of_a_dead_namespace", settings_of_a_dead_namespace},
      {"pmtu_setting_reaches_new_sockets", pmtu_setting_reaches_new_sockets})
