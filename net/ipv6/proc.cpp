// /proc/net/snmp6, /proc/net/sockstat6 and /proc/net/dev_snmp6/<device>
// of every namespace: the IPv6 counters folded over the processors
// without locks, one "name value" line each in the fixed order user tools
// parse.  Named lines appear even when their counter is zero.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_frag.h>
#include <tovix/init.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_proc.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/proc_fs.h>
#include <tovix/rawv6.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/vsprintf.h>

// File operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct snmp6_item {
    const char *name;
    int entry;
};

constexpr snmp6_item snmp6_ipstats_list[] = {
    {"Ip6InReceives", IPSTATS_MIB_INPKTS},
    {"Ip6InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"Ip6InTooBigErrors", IPSTATS_MIB_INTOOBIGERRORS},
    {"Ip6InNoRoutes", IPSTATS_MIB_INNOROUTES},
    {"Ip6InAddrErrors", IPSTATS_MIB_INADDRERRORS},
    {"Ip6InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"Ip6InDiscards", IPSTATS_MIB_INDISCARDS},
    {"Ip6InDelivers", IPSTATS_MIB_INDELIVERS},
    {"Ip6OutForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", IPSTATS_MIB_OUTPKTS},
    {"Ip6OutDiscards", IPSTATS_MIB_OUTDISCARDS},
    {"Ip6OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"Ip6ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT},
    {"Ip6ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"Ip6ReasmOKs", IPSTATS_MIB_REASMOKS},
    {"Ip6ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"Ip6FragOKs", IPSTATS_MIB_FRAGOKS},
    {"Ip6FragFails", IPSTATS_MIB_FRAGFAILS},
    {"Ip6FragCreates", IPSTATS_MIB_FRAGCREATES},
    {"Ip6InMcastPkts", IPSTATS_MIB_INMCASTPKTS},
    {"Ip6OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"Ip6InOctets", IPSTATS_MIB_INOCTETS},
    {"Ip6OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"Ip6InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},
    {"Ip6OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"Ip6InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},
    {"Ip6OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
    {"Ip6InNoECTPkts", IPSTATS_MIB_NOECTPKTS},
    {"Ip6InECT1Pkts", IPSTATS_MIB_ECT1PKTS},
    {"Ip6InECT0Pkts", IPSTATS_MIB_ECT0PKTS},
    {"Ip6InCEPkts", IPSTATS_MIB_CEPKTS},
};
// The counter numbers user tools know these lines by.
static_assert(IPSTATS_MIB_INPKTS == 1 && IPSTATS_MIB_INDELIVERS == 3 && IPSTATS_MIB_OUTOCTETS == 6 &&
              IPSTATS_MIB_INDISCARDS == 13 && IPSTATS_MIB_OUTMCASTPKTS == 24 && IPSTATS_MIB_INMCASTOCTETS == 27 &&
              IPSTATS_MIB_OUTBCASTOCTETS == 30 && IPSTATS_MIB_NOECTPKTS == 32 && IPSTATS_MIB_CEPKTS == 35);

constexpr snmp6_item snmp6_icmp6_list[] = {
    {"Icmp6InMsgs", ICMP6_MIB_INMSGS},
    {"Icmp6InErrors", ICMP6_MIB_INERRORS},
    {"Icmp6OutMsgs", ICMP6_MIB_OUTMSGS},
    {"Icmp6OutErrors", ICMP6_MIB_OUTERRORS},
    {"Icmp6InCsumErrors", ICMP6_MIB_CSUMERRORS},
};

constexpr snmp6_item snmp6_udp6_list[] = {
    {"Udp6InDatagrams", UDP_MIB_INDATAGRAMS}, {"Udp6NoPorts", UDP_MIB_NOPORTS},
    {"Udp6InErrors", UDP_MIB_INERRORS},       {"Udp6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"Udp6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"Udp6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"Udp6InCsumErrors", UDP_MIB_CSUMERRORS},
};

constexpr snmp6_item snmp6_udplite6_list[] = {
    {"UdpLite6InDatagrams", UDP_MIB_INDATAGRAMS}, {"UdpLite6NoPorts", UDP_MIB_NOPORTS},
    {"UdpLite6InErrors", UDP_MIB_INERRORS},       {"UdpLite6OutDatagrams", UDP_MIB_OUTDATAGRAMS},
    {"UdpLite6RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"UdpLite6SndbufErrors", UDP_MIB_SNDBUFERRORS},
    {"UdpLite6InCsumErrors", UDP_MIB_CSUMERRORS},
};

// The ICMPv6 types whose message counters have names of their own.
const char *icmp6type2name(unsigned int type)
{
    switch (type) {
    case 1: return "DestUnreachs";
    case 2: return "PktTooBigs";
    case 3: return "TimeExcds";
    case 4: return "ParmProblems";
    case 128: return "Echos";
    case 129: return "EchoReplies";
    case 130: return "GroupMembQueries";
    case 131: return "GroupMembResponses";
    case 132: return "GroupMembReductions";
    case 133: return "RouterSolicits";
    case 134: return "RouterAdvertisements";
    case 135: return "NeighborSolicits";
    case 136: return "NeighborAdvertisements";
    case 137: return "Redirects";
    case 143: return "MLDv2Reports";
    default: return nullptr;
    }
}

// A block a namespace or device never allocated has counted nothing.
template <typename Item, size_t N, typename Read>
void show_items(struct seq_file *seq, const Item (&items)[N], const char *fmt, Read read)
{
    for (const auto &it : items)
        seq_printf(seq, fmt, it.name, read(it.entry));
}

void show_ip6(struct seq_file *seq, struct ipstats_mib *mib)
{
    show_items(seq, snmp6_ipstats_list, "%-32s\t%llu\n", [mib](int e) {
        return (unsigned long long)(mib ? snmp_fold_field64(mib, e, __builtin_offsetof(struct ipstats_mib, syncp))
                                        : 0);
    });
}

// 32-bit counters kept per processor.
template <size_t N> void show_folded(struct seq_file *seq, const snmp6_item (&items)[N], void *mib)
{
    show_items(seq, items, "%-32s\t%lu\n", [mib](int e) { return mib ? snmp_fold_field(mib, e) : 0UL; });
}

// Every named type in both directions, zero or not; then every counter
// that is not zero, by number.
void show_icmpv6msg(struct seq_file *seq, const atomic_long_t *mibs)
{
    char name[32];
    for (unsigned int i = 0; i < __ICMP6MSG_MIB_MAX; i++) {
        const char *p = icmp6type2name(i & 0xff);
        if (!p)
            continue;
        snprintf(name, sizeof(name), "Icmp6%s%s", i & 0x100 ? "Out" : "In", p);
        seq_printf(seq, "%-32s\t%lu\n", name, mibs ? (unsigned long)atomic_long_read(&mibs[i]) : 0UL);
    }
    for (unsigned int i = 0; mibs && i < __ICMP6MSG_MIB_MAX; i++) {
        unsigned long val = (unsigned long)atomic_long_read(&mibs[i]);
        if (!val)
            continue;
        snprintf(name, sizeof(name), "Icmp6%sType%u", i & 0x100 ? "Out" : "In", i & 0xff);
        seq_printf(seq, "%-32s\t%lu\n", name, val);
    }
}

int snmp6_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    show_ip6(seq, net->ipv6.ipv6_statistics);
    show_folded(seq, snmp6_icmp6_list, net->ipv6.icmpv6_statistics);
    show_icmpv6msg(seq, net->ipv6.icmpv6msg_statistics ? net->ipv6.icmpv6msg_statistics->mibs : nullptr);
    show_folded(seq, snmp6_udp6_list, net->ipv6.udp_stats_in6);
    show_folded(seq, snmp6_udplite6_list, net->ipv6.udplite_stats_in6);
    return 0;
}

// The device's ICMPv6 counters are shared by all processors.
void show_icmp6_dev(struct seq_file *seq, const struct icmpv6_mib_device *mib)
{
    show_items(seq, snmp6_icmp6_list, "%-32s\t%lu\n",
               [mib](int e) { return mib ? (unsigned long)atomic_long_read(&mib->mibs[e]) : 0UL; });
}

int snmp6_dev_seq_show(struct seq_file *seq, void *)
{
    auto *idev = static_cast<struct inet6_dev *>(seq->private_data);
    seq_printf(seq, "%-32s\t%u\n", "ifIndex", (unsigned int)idev->dev->ifindex);
    show_ip6(seq, idev->stats.ipv6);
    show_icmp6_dev(seq, idev->stats.icmpv6dev);
    show_icmpv6msg(seq, idev->stats.icmpv6msgdev ? idev->stats.icmpv6msgdev->mibs : nullptr);
    return 0;
}

int sockstat6_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    // No TCP, UDP or UDP-Lite socket of this family can exist yet, so none
    // is in use; raw sockets are counted by their protocol.
    seq_printf(seq, "TCP6: inuse %d\n", 0);
    seq_printf(seq, "UDP6: inuse %d\n", 0);
    seq_printf(seq, "UDPLITE6: inuse %d\n", 0);
    seq_printf(seq, "RAW6: inuse %d\n", sock_prot_inuse_get(net, &rawv6_prot));
    seq_printf(seq, "FRAG6: inuse %d memory %d\n", net->ipv6.frags.nqueues, sum_frag_mem_limit(&net->ipv6.frags));
    return 0;
}

int snmp6_dev_seq_open(struct inode *inode, struct file *file)
{
    return single_open(file, snmp6_dev_seq_show, PDE_DATA(inode));
}

const struct file_operations snmp6_dev_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp6_dev_seq_open,
    .release = single_release,
};

int ipv6_proc_init_net(struct net *net)
{
    if (!proc_create("sockstat6", 0444, net->proc_net, &net_single_fops<sockstat6_seq_show>))
        return -ENOMEM;
    if (!proc_create("snmp6", 0444, net->proc_net, &net_single_fops<snmp6_seq_show>))
        goto proc_snmp6_fail;
    net->ipv6.proc_net_devsnmp6 = proc_mkdir("dev_snmp6", net->proc_net);
    if (!net->ipv6.proc_net_devsnmp6)
        goto proc_dev_snmp6_fail;
    return 0;

proc_dev_snmp6_fail:
    remove_proc_entry("snmp6", net->proc_net);
proc_snmp6_fail:
    remove_proc_entry("sockstat6", net->proc_net);
    return -ENOMEM;
}

void ipv6_proc_exit_net(struct net *net)
{
    remove_proc_entry("sockstat6", net->proc_net);
    remove_proc_entry("dev_snmp6", net->proc_net);
    remove_proc_entry("snmp6", net->proc_net);
    net->ipv6.proc_net_devsnmp6 = nullptr;
}

struct pernet_operations ipv6_proc_ops = {
    .init = ipv6_proc_init_net,
    .exit = ipv6_proc_exit_net,
};

} // namespace

extern "C" {

int snmp6_register_dev(struct inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return -EINVAL;
    struct net *net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    struct proc_dir_entry *p =
        proc_create_data(idev->dev->name, 0444, net->ipv6.proc_net_devsnmp6, &snmp6_dev_seq_fops, idev);
    if (!p)
        return -ENOMEM;
    idev->stats.proc_dir_entry = p;
    return 0;
}

int snmp6_unregister_dev(struct inet6_dev *idev)
{
    struct net *net = dev_net(idev->dev);
    if (!net->ipv6.proc_net_devsnmp6)
        return -ENOENT;
    if (!idev->stats.proc_dir_entry)
        return -EINVAL;
    proc_remove(idev->stats.proc_dir_entry);
    idev->stats.proc_dir_entry = nullptr;
    return 0;
}

int __init ipv6_misc_proc_init(void) { return register_pernet_subsys(&ipv6_proc_ops); }

void ipv6_misc_proc_exit(void) { unregister_pernet_subsys(&ipv6_proc_ops); }

} // extern "C"
