// The core net.ipv6 settings: per namespace the directory "net/ipv6" with
// its four switches and the "route" and "icmp" subdirectories (their
// tables come from routing and ICMPv6), and the global read-only table of
// "mld_max_msf" in the initial namespace.
//
// Registration runs at start-up and at namespace creation, in process
// context; the values are plain ints read without locks.
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/net_namespace.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>

int sysctl_mld_max_msf = 64;

namespace {

#define IPV6_CORE_INT(name, var)                                                                                \
    {                                                                                                           \
        .procname = name, .data = &init_net.ipv6.var, .maxlen = sizeof(int), .mode = 0644,                     \
        .proc_handler = proc_dointvec                                                                           \
    }

// Every entry points into the initial namespace; a namespace's copy is
// moved onto its own record.
struct ctl_table ipv6_table_template[] = {
    IPV6_CORE_INT("bindv6only", bindv6only),
    IPV6_CORE_INT("anycast_src_echo_reply", anycast_src_echo_reply),
    IPV6_CORE_INT("flowlabel_consistency", flowlabel_consistency),
    IPV6_CORE_INT("fwmark_reflect", fwmark_reflect),
    {},
};
constexpr size_t IPV6_TABLE_ENTRIES = sizeof(ipv6_table_template) / sizeof(ipv6_table_template[0]) - 1;

struct ctl_table ipv6_rotable[] = {
    {.procname = "mld_max_msf", .data = &sysctl_mld_max_msf, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

struct ctl_table_header *ip6_header;

void free_tables(struct net *net)
{
    kfree(net->ipv6.sysctl_icmp_table);
    kfree(net->ipv6.sysctl_route_table);
    kfree(net->ipv6.sysctl_table);
    net->ipv6.sysctl_icmp_table = nullptr;
    net->ipv6.sysctl_route_table = nullptr;
    net->ipv6.sysctl_table = nullptr;
}

int ipv6_sysctl_net_init(struct net *net)
{
    struct ctl_table *table =
        static_cast<struct ctl_table *>(kmemdup(ipv6_table_template, sizeof(ipv6_table_template), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    for (size_t i = 0; i < IPV6_TABLE_ENTRIES; i++)
        table[i].data = reinterpret_cast<char *>(table[i].data) - reinterpret_cast<char *>(&init_net) +
                        reinterpret_cast<char *>(net);
    net->ipv6.sysctl_table = table;
    net->ipv6.sysctl_route_table = ipv6_route_sysctl_init(net);
    net->ipv6.sysctl_icmp_table = ipv6_icmp_sysctl_init(net);
    if (!net->ipv6.sysctl_route_table || !net->ipv6.sysctl_icmp_table)
        goto err_alloc;

    net->ipv6.sysctl_hdr = register_net_sysctl(net, "net/ipv6", net->ipv6.sysctl_table);
    if (!net->ipv6.sysctl_hdr)
        goto err_alloc;
    net->ipv6.sysctl_route_hdr = register_net_sysctl(net, "net/ipv6/route", net->ipv6.sysctl_route_table);
    if (!net->ipv6.sysctl_route_hdr)
        goto err_route;
    net->ipv6.sysctl_icmp_hdr = register_net_sysctl(net, "net/ipv6/icmp", net->ipv6.sysctl_icmp_table);
    if (!net->ipv6.sysctl_icmp_hdr)
        goto err_icmp;
    return 0;

err_icmp:
    unregister_net_sysctl_table(net->ipv6.sysctl_route_hdr);
    net->ipv6.sysctl_route_hdr = nullptr;
err_route:
    unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
    net->ipv6.sysctl_hdr = nullptr;
err_alloc:
    free_tables(net);
    return -ENOMEM;
}

void ipv6_sysctl_net_exit(struct net *net)
{
    unregister_net_sysctl_table(net->ipv6.sysctl_icmp_hdr);
    unregister_net_sysctl_table(net->ipv6.sysctl_route_hdr);
    unregister_net_sysctl_table(net->ipv6.sysctl_hdr);
    net->ipv6.sysctl_icmp_hdr = net->ipv6.sysctl_route_hdr = net->ipv6.sysctl_hdr = nullptr;
    free_tables(net);
}

struct pernet_operations ipv6_sysctl_net_ops = {
    .init = ipv6_sysctl_net_init,
    .exit = ipv6_sysctl_net_exit,
};

} // namespace

int ipv6_sysctl_register(void)
{
    ip6_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_rotable);
    if (!ip6_header)
        return -ENOMEM;
    int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
    if (err) {
        unregister_net_sysctl_table(ip6_header);
        ip6_header = nullptr;
    }
    return err;
}

void ipv6_sysctl_unregister(void)
{
    unregister_net_sysctl_table(ip6_header);
    unregister_pernet_subsys(&ipv6_sysctl_net_ops);
}
