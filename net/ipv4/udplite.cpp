// UDP-Lite over IPv4 (protocol 136): UDP's machinery on its own table,
// with a checksum that may cover only the head of the datagram.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/udp.h>

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet_common.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <uapi/tovix/in.h>

extern "C" {

struct udp_table udplite_table;

int udplite_sk_init(struct sock *sk)
{
    udp_sk(sk)->pcflag = UDPLITE_BIT;
    return 0;
}

int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplite_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

} // extern "C"

namespace {

// No memory accounting and no rehash: the records of UDP-Lite carry none.
constexpr struct proto make_udplite_prot()
{
    struct proto p{};
    p.close = udp_lib_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = udp_disconnect;
    p.ioctl = udp_ioctl;
    p.init = udplite_sk_init;
    p.destroy = udp_destroy_sock;
    p.setsockopt = udp_setsockopt;
    p.getsockopt = udp_getsockopt;
    p.sendmsg = udp_sendmsg;
    p.recvmsg = udp_recvmsg;
    p.sendpage = udp_sendpage;
    p.backlog_rcv = udp_queue_rcv_skb;
    p.hash = udp_lib_hash;
    p.unhash = udp_lib_unhash;
    p.get_port = udp_v4_get_port;
    p.clear_sk = sk_prot_clear_portaddr_nulls;
    p.obj_size = sizeof(struct udp_sock);
    p.slab_flags = SLAB_RCU_FREE_PAGES;
    p.h.udp_table = &udplite_table;
    const char name[] = "UDP-Lite";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

struct udp_seq_afinfo udplite4_seq_afinfo = {
    .name = "udplite",
    .family = AF_INET,
    .udp_table = &udplite_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = {.show = udp4_seq_show}, // same lines as UDP's
};

int udplite4_proc_init_net(struct net *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(struct net *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

struct pernet_operations udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

} // namespace

extern "C" {

struct proto udplite_prot = make_udplite_prot();

const struct net_protocol udplite_protocol = {
    .handler = udplite_rcv,
    .err_handler = udplite_err,
    .no_policy = 1,
    .netns_ok = 1,
};

struct inet_protosw udplite4_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .flags = INET_PROTOSW_PERMANENT,
};

void __init udplite4_register(void)
{
    udp_table_init(&udplite_table, "UDP-Lite");
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
        goto out_unregister_proto;
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
    return;

out_unregister_proto:
    proto_unregister(&udplite_prot);
out_register_err:
    pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}

} // extern "C"
