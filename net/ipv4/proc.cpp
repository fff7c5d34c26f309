// /proc/net/snmp, /proc/net/netstat and /proc/net/sockstat of every
// namespace: the IPv4 counters folded over the processors without locks,
// in the fixed order user tools parse.  Also the start-up of the net/ipv4
// sysctls.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/net.h>
#include <tovix/proc_fs.h>
#include <tovix/raw.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/snmp.h>
#include <tovix/tcp.h>
#include <tovix/udp.h>
#include <tovix/sock.h>

#include "devinet_internal.h"

// File operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct snmp_mib {
    const char *name;
    int entry;
};

constexpr snmp_mib snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},
    {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},
    {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},
    {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};

// The ICMP types /proc/net/snmp names, in its order.
struct icmp_type_name {
    int index;
    const char *name;
};
constexpr icmp_type_name icmpmibmap[] = {
    {3, "DestUnreachs"}, {11, "TimeExcds"}, {12, "ParmProbs"},     {4, "SrcQuenchs"},
    {5, "Redirects"},    {8, "Echos"},      {0, "EchoReps"},       {13, "Timestamps"},
    {14, "TimestampReps"}, {17, "AddrMasks"}, {18, "AddrMaskReps"},
};

constexpr snmp_mib snmp4_tcp_list[] = {
    {"RtoAlgorithm", TCP_MIB_RTOALGORITHM}, {"RtoMin", TCP_MIB_RTOMIN},
    {"RtoMax", TCP_MIB_RTOMAX},             {"MaxConn", TCP_MIB_MAXCONN},
    {"ActiveOpens", TCP_MIB_ACTIVEOPENS},   {"PassiveOpens", TCP_MIB_PASSIVEOPENS},
    {"AttemptFails", TCP_MIB_ATTEMPTFAILS}, {"EstabResets", TCP_MIB_ESTABRESETS},
    {"CurrEstab", TCP_MIB_CURRESTAB},       {"InSegs", TCP_MIB_INSEGS},
    {"OutSegs", TCP_MIB_OUTSEGS},           {"RetransSegs", TCP_MIB_RETRANSSEGS},
    {"InErrs", TCP_MIB_INERRS},             {"OutRsts", TCP_MIB_OUTRSTS},
    {"InCsumErrors", TCP_MIB_CSUMERRORS},
};

constexpr snmp_mib snmp4_udp_list[] = {
    {"InDatagrams", UDP_MIB_INDATAGRAMS}, {"NoPorts", UDP_MIB_NOPORTS},
    {"InErrors", UDP_MIB_INERRORS},       {"OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"InCsumErrors", UDP_MIB_CSUMERRORS},
};

// The extended counters, items 1..102 in order.
constexpr const char *snmp4_net_names[] = {
    "SyncookiesSent", "SyncookiesRecv", "SyncookiesFailed", "EmbryonicRsts", "PruneCalled", "RcvPruned",
    "OfoPruned", "OutOfWindowIcmps", "LockDroppedIcmps", "ArpFilter", "TW", "TWRecycled", "TWKilled",
    "PAWSPassive", "PAWSActive", "PAWSEstab", "DelayedACKs", "DelayedACKLocked", "DelayedACKLost",
    "ListenOverflows", "ListenDrops", "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue",
    "TCPPrequeueDropped", "TCPHPHits", "TCPHPHitsToUser", "TCPPureAcks", "TCPHPAcks", "TCPRenoRecovery",
    "TCPSackRecovery", "TCPSACKReneging", "TCPFACKReorder", "TCPSACKReorder", "TCPRenoReorder", "TCPTSReorder",
    "TCPFullUndo", "TCPPartialUndo", "TCPDSACKUndo", "TCPLossUndo", "TCPLostRetransmit", "TCPRenoFailures",
    "TCPSackFailures", "TCPLossFailures", "TCPFastRetrans", "TCPForwardRetrans", "TCPSlowStartRetrans",
    "TCPTimeouts", "TCPLossProbes", "TCPLossProbeRecovery", "TCPRenoRecoveryFail", "TCPSackRecoveryFail",
    "TCPSchedulerFailed", "TCPRcvCollapsed", "TCPDSACKOldSent", "TCPDSACKOfoSent", "TCPDSACKRecv",
    "TCPDSACKOfoRecv", "TCPAbortOnData", "TCPAbortOnClose", "TCPAbortOnMemory", "TCPAbortOnTimeout",
    "TCPAbortOnLinger", "TCPAbortFailed", "TCPMemoryPressures", "TCPSACKDiscard", "TCPDSACKIgnoredOld",
    "TCPDSACKIgnoredNoUndo", "TCPSpuriousRTOs", "TCPMD5NotFound", "TCPMD5Unexpected", "TCPSackShifted",
    "TCPSackMerged", "TCPSackShiftFallback", "TCPBacklogDrop", "TCPMinTTLDrop", "TCPDeferAcceptDrop",
    "IPReversePathFilter", "TCPTimeWaitOverflow", "TCPReqQFullDoCookies", "TCPReqQFullDrop", "TCPRetransFail",
    "TCPRcvCoalesce", "TCPOFOQueue", "TCPOFODrop", "TCPOFOMerge", "TCPChallengeACK", "TCPSYNChallenge",
    "TCPFastOpenActive", "TCPFastOpenActiveFail", "TCPFastOpenPassive", "TCPFastOpenPassiveFail",
    "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPSpuriousRtxHostQueues", "BusyPollRxPackets",
    "TCPAutoCorking", "TCPFromZeroWindowAdv", "TCPToZeroWindowAdv", "TCPWantZeroWindowAdv", "TCPSynRetrans",
    "TCPOrigDataSent", "TCPWqueueTooBig",
};
static_assert(sizeof(snmp4_net_names) / sizeof(snmp4_net_names[0]) == __TOVIX_MIB_MAX - 1);

constexpr snmp_mib snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},
    {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},
    {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTATS_MIB_CSUMERRORS},
    {"InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"InCEPkts", IPSTATS_MIB_CEPKTS},
};

// A namespace whose blocks were never allocated has counted nothing.
unsigned long fold(void *mib, int item) { return mib ? snmp_fold_field(mib, item) : 0; }
u64 fold_ip(struct net *net, int item) { return net->mib.ip_statistics ? ip_stats_fold(net, item) : 0; }
unsigned long icmpmsg(struct net *net, int i)
{
    return net->mib.icmpmsg_statistics ? (unsigned long)atomic_long_read(&net->mib.icmpmsg_statistics->mibs[i]) : 0;
}

// Non-zero message counters, in groups of at most 16 name/value pairs.
void icmpmsg_put_line(struct seq_file *seq, const unsigned long *vals, const unsigned short *type, int count)
{
    if (!count)
        return;
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; ++j)
        seq_printf(seq, " %lu", vals[j]);
}

void icmpmsg_put(struct seq_file *seq, struct net *net)
{
    constexpr int PERLINE = 16;
    unsigned long vals[PERLINE];
    unsigned short type[PERLINE];
    int count = 0;
    for (int i = 0; i < __ICMPMSG_MIB_MAX; i++) {
        unsigned long val = icmpmsg(net, i);
        if (!val)
            continue;
        type[count] = (unsigned short)i;
        vals[count++] = val;
        if (count == PERLINE) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    icmpmsg_put_line(seq, vals, type, count);
}

void icmp_put(struct seq_file *seq, struct net *net)
{
    seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " In%s", m.name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " Out%s", m.name);
    void *icmp = net->mib.icmp_statistics;
    seq_printf(seq, "\nIcmp: %lu %lu %lu", fold(icmp, ICMP_MIB_INMSGS), fold(icmp, ICMP_MIB_INERRORS),
               fold(icmp, ICMP_MIB_CSUMERRORS));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", icmpmsg(net, m.index));
    seq_printf(seq, " %lu %lu", fold(icmp, ICMP_MIB_OUTMSGS), fold(icmp, ICMP_MIB_OUTERRORS));
    for (const auto &m : icmpmibmap)
        seq_printf(seq, " %lu", icmpmsg(net, m.index + 256));
}

int snmp_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);

    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const auto &m : snmp4_ipstats_list)
        seq_printf(seq, " %s", m.name);
    seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(net, FORWARDING) ? 1 : 2, sysctl_ip_default_ttl);
    for (const auto &m : snmp4_ipstats_list)
        seq_printf(seq, " %llu", (unsigned long long)fold_ip(net, m.entry));

    icmp_put(seq, net);
    icmpmsg_put(seq, net);

    seq_puts(seq, "\nTcp:");
    for (const auto &m : snmp4_tcp_list)
        seq_printf(seq, " %s", m.name);
    seq_puts(seq, "\nTcp:");
    for (const auto &m : snmp4_tcp_list) {
        unsigned long v = fold(net->mib.tcp_statistics, m.entry);
        // MaxConn is signed: -1 means "no limit".
        if (m.entry == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", (long)v);
        else
            seq_printf(seq, " %lu", v);
    }

    seq_puts(seq, "\nUdp:");
    for (const auto &m : snmp4_udp_list)
        seq_printf(seq, " %s", m.name);
    seq_puts(seq, "\nUdp:");
    for (const auto &m : snmp4_udp_list)
        seq_printf(seq, " %lu", fold(net->mib.udp_statistics, m.entry));

    seq_puts(seq, "\nUdpLite:");
    for (const auto &m : snmp4_udp_list)
        seq_printf(seq, " %s", m.name);
    seq_puts(seq, "\nUdpLite:");
    for (const auto &m : snmp4_udp_list)
        seq_printf(seq, " %lu", fold(net->mib.udplite_statistics, m.entry));
    seq_putc(seq, '\n');
    return 0;
}

int netstat_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);

    seq_puts(seq, "TcpExt:");
    for (const char *name : snmp4_net_names)
        seq_printf(seq, " %s", name);
    seq_puts(seq, "\nTcpExt:");
    for (int i = 1; i < __TOVIX_MIB_MAX; i++)
        seq_printf(seq, " %lu", fold(net->mib.net_statistics, i));

    seq_puts(seq, "\nIpExt:");
    for (const auto &m : snmp4_ipextstats_list)
        seq_printf(seq, " %s", m.name);
    seq_puts(seq, "\nIpExt:");
    for (const auto &m : snmp4_ipextstats_list)
        seq_printf(seq, " %llu", (unsigned long long)fold_ip(net, m.entry));
    seq_putc(seq, '\n');
    return 0;
}

int sockstat_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);

    socket_seq_show(seq);
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(net, &tcp_prot),
               (int)percpu_counter_sum_positive(&tcp_orphan_count), tcp_death_row.tw_count,
               (int)percpu_counter_sum_positive(&tcp_sockets_allocated), atomic_long_read(&tcp_memory_allocated));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(net, &udp_prot),
               atomic_long_read(&udp_memory_allocated));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_prot));
    seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(net), ip_frag_mem(net));
    return 0;
}

int sockstat_seq_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, sockstat_seq_show); }
int snmp_seq_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, snmp_seq_show); }
int netstat_seq_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, netstat_seq_show); }

const struct file_operations sockstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sockstat_seq_open,
    .release = single_release_net,
};
const struct file_operations snmp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp_seq_open,
    .release = single_release_net,
};
const struct file_operations netstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netstat_seq_open,
    .release = single_release_net,
};

int ip_proc_init_net(struct net *net)
{
    if (!proc_create("sockstat", 0444, net->proc_net, &sockstat_seq_fops))
        goto out_sockstat;
    if (!proc_create("netstat", 0444, net->proc_net, &netstat_seq_fops))
        goto out_netstat;
    if (!proc_create("snmp", 0444, net->proc_net, &snmp_seq_fops))
        goto out_snmp;
    return 0;

out_snmp:
    remove_proc_entry("netstat", net->proc_net);
out_netstat:
    remove_proc_entry("sockstat", net->proc_net);
out_sockstat:
    return -ENOMEM;
}

void ip_proc_exit_net(struct net *net)
{
    remove_proc_entry("snmp", net->proc_net);
    remove_proc_entry("netstat", net->proc_net);
    remove_proc_entry("sockstat", net->proc_net);
}

struct pernet_operations ip_proc_ops = {
    .init = ip_proc_init_net,
    .exit = ip_proc_exit_net,
};

} // namespace

extern "C" int __init ipv4_proc_init(void)
{
    int err = ipv4_sysctl_init();
    if (err)
        return err;
    return register_pernet_subsys(&ip_proc_ops);
}
