// Framework start-up: empty hook lists, the per-namespace /proc/net/zarkle
// directory, the logger files, and the IPv4 family table (its functions
// live with the IPv4 tunnel helpers; the entry keeps the route key).
#include <tovix/zarkle.h>

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ip_tunnels.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file_net.h>
#include <uapi/tovix/socket.h>

#include "zarkle_internal.h"

extern "C" {
void zk_ip_saveroute(const struct sk_buff *skb, struct ip_rt_info *rt_info, unsigned int hook);
int zk_ip_reroute(struct sk_buff *skb, const struct ip_rt_info *rt_info, unsigned int hook);
}

namespace {

void zk_ipv4_saveroute(const struct sk_buff *skb, struct zk_queue_entry *entry)
{
    zk_ip_saveroute(skb, static_cast<struct ip_rt_info *>(zk_queue_entry_reroute(entry)),
                    entry->hook);
}

int zk_ipv4_reroute(struct sk_buff *skb, const struct zk_queue_entry *entry)
{
    return zk_ip_reroute(skb, static_cast<const struct ip_rt_info *>(zk_queue_entry_reroute(entry)),
                         entry->hook);
}

constinit const struct zk_afinfo zk_ip_afinfo = {
    .family = AF_INET,
    .checksum = zk_ip_checksum,
    .checksum_partial = zk_ip_checksum_partial,
    .route = zk_ip_route,
    .saveroute = zk_ipv4_saveroute,
    .reroute = zk_ipv4_reroute,
    .route_key_size = sizeof(struct ip_rt_info),
};

int zarkle_net_init(struct net *net)
{
    net->zk.proc_zarkle = proc_net_mkdir(net, "zarkle", net->proc_net);
    if (!net->zk.proc_zarkle) {
        if (net != &init_net)
            pr_err("cannot create zarkle proc entry\n");
        return -ENOMEM;
    }
    return 0;
}

void zarkle_net_exit(struct net *net) { remove_proc_entry("zarkle", net->proc_net); }

struct pernet_operations zarkle_net_ops = {
    .init = zarkle_net_init,
    .exit = zarkle_net_exit,
};

} // namespace

extern "C" int ipv4_zarkle_init(void) { return zk_register_afinfo(&zk_ip_afinfo); }

extern "C" int __init zarkle_init(void)
{
    zk_hooks_init();
    int ret = register_pernet_subsys(&zarkle_net_ops);
    if (ret < 0)
        return ret;
    ret = zarkle_log_init();
    if (ret < 0) {
        unregister_pernet_subsys(&zarkle_net_ops);
        return ret;
    }
    return ipv4_zarkle_init();
}
subsys_initcall(zarkle_init);
