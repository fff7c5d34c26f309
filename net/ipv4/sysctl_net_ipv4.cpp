// net/ipv4: the settings shared by every namespace (registered once) and
// the per-namespace table, with the handlers that need more than integer
// parsing.  The variables belong to the code that reads them; this file
// only names them, with their modes, handlers and limits.
#include <tovix/errno.h>
#include <tovix/cred.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inet_common.h>
#include <tovix/inetdevice.h>
#include <tovix/inetpeer.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/not_built.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/tcp.h>
#include <tovix/udp.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/rcupdate.h>

#include "devinet_internal.h"

namespace {

int ip_ttl_min = 1;
int ip_ttl_max = 255;
int ip_local_port_range_min = 1;
int ip_local_port_range_max = 65535;
int ip_ping_group_range_min = 0;
int ip_ping_group_range_max = 0x7fffffff;
int udp_buf_min = 1;

// ---- ip_local_port_range: two ports, the lower first.

struct net *net_of_port_range(struct ctl_table *table)
{
    return reinterpret_cast<struct net *>(static_cast<char *>(table->data) -
                                          __builtin_offsetof(struct net, ipv4.ip_local_ports.range));
}

void get_local_port_range(struct net *net, int *low, int *high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
        *low = net->ipv4.ip_local_ports.range[0];
        *high = net->ipv4.ip_local_ports.range[1];
    } while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
}

int ipv4_local_port_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct net *net = net_of_port_range(table);
    int range[2];
    struct ctl_table tmp = {
        .data = &range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .extra1 = &ip_local_port_range_min,
        .extra2 = &ip_local_port_range_max,
    };
    get_local_port_range(net, &range[0], &range[1]);
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        if (range[1] < range[0])
            return -EINVAL;
        write_seqlock(&net->ipv4.ip_local_ports.lock);
        net->ipv4.ip_local_ports.range[0] = range[0];
        net->ipv4.ip_local_ports.range[1] = range[1];
        write_sequnlock(&net->ipv4.ip_local_ports.lock);
    }
    return ret;
}

// ---- ping_group_range: two group ids in the reader's user namespace.

struct net *net_of_ping_range(struct ctl_table *table)
{
    return reinterpret_cast<struct net *>(static_cast<char *>(table->data) -
                                          __builtin_offsetof(struct net, ipv4.ping_group_range.range));
}

int ipv4_ping_group_range(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    struct user_namespace *user_ns = current_user_ns();
    struct net *net = net_of_ping_range(table);
    int urange[2];
    kgid_t low, high;
    struct ctl_table tmp = {
        .data = &urange,
        .maxlen = sizeof(urange),
        .mode = table->mode,
        .extra1 = &ip_ping_group_range_min,
        .extra2 = &ip_ping_group_range_max,
    };

    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
        low = net->ipv4.ping_group_range.range[0];
        high = net->ipv4.ping_group_range.range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
    urange[0] = (int)from_kgid_munged(user_ns, low);
    urange[1] = (int)from_kgid_munged(user_ns, high);

    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        low = make_kgid(user_ns, (gid_t)urange[0]);
        high = make_kgid(user_ns, (gid_t)urange[1]);
        if (!gid_valid(low) || !gid_valid(high) || urange[1] < urange[0]) {
            // Anything unmappable or reversed closes the range.
            low = make_kgid(&init_user_ns, 1);
            high = make_kgid(&init_user_ns, 0);
        }
        write_seqlock(&net->ipv4.ping_group_range.lock);
        net->ipv4.ping_group_range.range[0] = low;
        net->ipv4.ping_group_range.range[1] = high;
        write_sequnlock(&net->ipv4.ping_group_range.lock);
    }
    return ret;
}

#define IPV4_INT(name, var, handler)                                                                    \
    {                                                                                                   \
        .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler \
    }

// A setting whose length is its variable's own (a vector, a long, an
// unsigned word), optionally with a floor for every value.
#define IPV4_VAR(name, var, handler)                                                                    \
    {                                                                                                   \
        .procname = name, .data = &(var), .maxlen = sizeof(var), .mode = 0644, .proc_handler = handler \
    }
#define IPV4_VAR_MIN(name, var, lo)                                                                     \
    {                                                                                                   \
        .procname = name, .data = &(var), .maxlen = sizeof(var), .mode = 0644,                          \
        .proc_handler = proc_dointvec_minmax, .extra1 = &(lo)                                           \
    }

struct ctl_table ipv4_table[] = {
    {.procname = "ip_default_ttl",
     .data = &sysctl_ip_default_ttl,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &ip_ttl_min,
     .extra2 = &ip_ttl_max},
    IPV4_INT("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
    IPV4_INT("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
    IPV4_INT("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
    IPV4_INT("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
    IPV4_INT("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
    IPV4_INT("inet_peer_threshold", inet_peer_threshold, proc_dointvec),
    IPV4_INT("inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies),
    IPV4_INT("inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies),
    IPV4_VAR("udp_mem", sysctl_udp_mem, proc_doulongvec_minmax),
    IPV4_VAR_MIN("udp_rmem_min", sysctl_udp_rmem_min, udp_buf_min),
    IPV4_VAR_MIN("udp_wmem_min", sysctl_udp_wmem_min, udp_buf_min),
    {},
};

// ---- TCP

int tcp_retries1_max = 255;
int tcp_syn_retries_min = 1;
int tcp_syn_retries_max = 127;
int tcp_zero = 0;
int tcp_two = 2;
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
int tcp_one = 1;
int tcp_four = 4;
int tcp_min_tso_segs_max = 65535;

int proc_tcp_congestion_control(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    char val[TCP_CA_NAME_MAX];
    struct ctl_table tbl = {.data = val, .maxlen = TCP_CA_NAME_MAX};
    (void)ctl;
    tcp_get_default_congestion_control(val);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(val);
    return ret;
}

constexpr size_t TCP_CA_LIST_MAX = TCP_CA_NAME_MAX * 16;

// A list of names in a buffer of its own, filled by `get`; a written list
// goes to `set` when there is one.
int proc_tcp_ca_list(void (*get)(char *, size_t), int (*set)(char *), int write, void __user *buffer,
                     size_t *lenp, loff_t *ppos)
{
    struct ctl_table tbl = {.maxlen = TCP_CA_LIST_MAX};
    tbl.data = kmalloc(tbl.maxlen, GFP_USER_CTX);
    if (!tbl.data)
        return -ENOMEM;
    get(static_cast<char *>(tbl.data), TCP_CA_LIST_MAX);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (set && write && ret == 0)
        ret = set(static_cast<char *>(tbl.data));
    kfree(tbl.data);
    return ret;
}

int proc_tcp_available_congestion_control(struct ctl_table *, int write, void __user *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    return proc_tcp_ca_list(tcp_get_available_congestion_control, nullptr, write, buffer, lenp, ppos);
}

int proc_tcp_allowed_congestion_control(struct ctl_table *, int write, void __user *buffer, size_t *lenp,
                                        loff_t *ppos)
{
    return proc_tcp_ca_list(tcp_get_allowed_congestion_control, tcp_set_allowed_congestion_control, write, buffer,
                            lenp, ppos);
}

// The Fast Open key as four hex words, "%08x-%08x-%08x-%08x"; a write
// installs the 16 bytes it parses.
constexpr size_t TCP_FASTOPEN_KEY_TEXT = 42;

int proc_tcp_fastopen_key(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    (void)ctl;
    struct ctl_table tbl = {.maxlen = TCP_FASTOPEN_KEY_TEXT};
    tbl.data = kzalloc(tbl.maxlen, GFP_USER_CTX);
    if (!tbl.data)
        return -ENOMEM;
    u32 user_key[4] = {};
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx)
        memcpy(user_key, ctx->key, sizeof(user_key));
    rcu_read_unlock();
    snprintf(static_cast<char *>(tbl.data), tbl.maxlen, "%08x-%08x-%08x-%08x", user_key[0], user_key[1],
             user_key[2], user_key[3]);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        if (sscanf(static_cast<char *>(tbl.data), "%x-%x-%x-%x", &user_key[0], &user_key[1], &user_key[2],
                   &user_key[3]) != 4) {
            ret = -EINVAL;
        } else {
            // Draw the boot key first so that a later first use cannot
            // replace the one written here.
            tcp_fastopen_init_key_once(false);
            ret = tcp_fastopen_reset_cipher(user_key, TCP_FASTOPEN_KEY_LENGTH);
        }
    }
    kfree(tbl.data);
    return ret;
}

#define TCP_INT_RANGE(name, var, lo, hi)                                                                  \
    {                                                                                                     \
        .procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644,                            \
        .proc_handler = proc_dointvec_minmax, .extra1 = &(lo), .extra2 = &(hi)                            \
    }

// TCP's settings, registered beside the table above.
struct ctl_table ipv4_tcp_table[] = {
    IPV4_INT("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
    IPV4_INT("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
    IPV4_INT("tcp_sack", sysctl_tcp_sack, proc_dointvec),
    IPV4_INT("tcp_fack", sysctl_tcp_fack, proc_dointvec),
    IPV4_INT("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
    IPV4_INT("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
    TCP_INT_RANGE("tcp_early_retrans", sysctl_tcp_early_retrans, tcp_zero, tcp_four),
    IPV4_INT("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec),
    IPV4_VAR_MIN("tcp_wmem", sysctl_tcp_wmem, udp_buf_min),
    IPV4_VAR_MIN("tcp_rmem", sysctl_tcp_rmem, udp_buf_min),
    IPV4_VAR("tcp_mem", sysctl_tcp_mem, proc_doulongvec_minmax),
    TCP_INT_RANGE("tcp_syn_retries", sysctl_tcp_syn_retries, tcp_syn_retries_min, tcp_syn_retries_max),
    IPV4_INT("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
    TCP_INT_RANGE("tcp_retries1", sysctl_tcp_retries1, tcp_zero, tcp_retries1_max),
    IPV4_INT("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
    IPV4_INT("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
    IPV4_INT("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
    IPV4_INT("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
    IPV4_INT("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
    IPV4_INT("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
    IPV4_INT("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
    TCP_INT_RANGE("tcp_mtu_probing", sysctl_tcp_mtu_probing, tcp_zero, tcp_two),
    IPV4_INT("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
    IPV4_INT("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
    IPV4_INT("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
    IPV4_INT("tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle, proc_dointvec),
    IPV4_INT("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec),
    IPV4_INT("tcp_max_syn_backlog", sysctl_max_syn_backlog, proc_dointvec),
    IPV4_INT("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
    IPV4_INT("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
    IPV4_VAR("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_dointvec),
    TCP_INT_RANGE("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, tcp_adv_win_scale_min, tcp_adv_win_scale_max),
    IPV4_INT("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
    IPV4_INT("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
    {.procname = "tcp_fastopen_key",
     .maxlen = TCP_FASTOPEN_KEY_TEXT,
     .mode = 0600,
     .proc_handler = proc_tcp_fastopen_key},
    IPV4_INT("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
    IPV4_INT("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
    IPV4_INT("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
    IPV4_INT("tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
    IPV4_INT("tcp_frto", sysctl_tcp_frto, proc_dointvec),
    IPV4_INT("tcp_no_metrics_save", sysctl_tcp_no_metrics_save, proc_dointvec),
    IPV4_INT("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
    IPV4_INT("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
    IPV4_INT("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
    IPV4_INT("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
    IPV4_INT("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
    IPV4_INT("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
    TCP_INT_RANGE("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, tcp_zero, tcp_min_tso_segs_max),
    TCP_INT_RANGE("tcp_autocorking", sysctl_tcp_autocorking, tcp_zero, tcp_one),
    {.procname = "tcp_congestion_control",
     .maxlen = TCP_CA_NAME_MAX,
     .mode = 0644,
     .proc_handler = proc_tcp_congestion_control},
    {.procname = "tcp_available_congestion_control",
     .maxlen = TCP_CA_LIST_MAX,
     .mode = 0444,
     .proc_handler = proc_tcp_available_congestion_control},
    {.procname = "tcp_allowed_congestion_control",
     .maxlen = TCP_CA_LIST_MAX,
     .mode = 0644,
     .proc_handler = proc_tcp_allowed_congestion_control},
    {},
};

// The initial namespace's own; other namespaces get a copy whose data
// pointers are moved onto their own `net`.
struct ctl_table ipv4_net_table[] = {
    IPV4_INT("icmp_echo_ignore_all", init_net.ipv4.sysctl_icmp_echo_ignore_all, proc_dointvec),
    IPV4_INT("icmp_echo_ignore_broadcasts", init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
    IPV4_INT("icmp_ignore_bogus_error_responses", init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses,
             proc_dointvec),
    IPV4_INT("icmp_errors_use_inbound_ifaddr", init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr,
             proc_dointvec),
    IPV4_INT("icmp_ratelimit", init_net.ipv4.sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
    IPV4_INT("icmp_ratemask", init_net.ipv4.sysctl_icmp_ratemask, proc_dointvec),
    {.procname = "ping_group_range",
     .data = &init_net.ipv4.ping_group_range.range,
     .maxlen = sizeof(gid_t) * 2,
     .mode = 0644,
     .proc_handler = ipv4_ping_group_range},
    IPV4_INT("tcp_ecn", init_net.ipv4.sysctl_tcp_ecn, proc_dointvec),
    {.procname = "ip_local_port_range",
     .data = &init_net.ipv4.ip_local_ports.range,
     .maxlen = sizeof(init_net.ipv4.ip_local_ports.range),
     .mode = 0644,
     .proc_handler = ipv4_local_port_range},
    {.procname = "ip_local_reserved_ports",
     .data = &init_net.ipv4.sysctl_local_reserved_ports,
     .maxlen = 65536,
     .mode = 0644,
     .proc_handler = proc_do_large_bitmap},
    IPV4_INT("ip_no_pmtu_disc", init_net.ipv4.sysctl_ip_no_pmtu_disc, proc_dointvec),
    IPV4_INT("ip_forward_use_pmtu", init_net.ipv4.sysctl_ip_fwd_use_pmtu, proc_dointvec),
    IPV4_INT("fwmark_reflect", init_net.ipv4.sysctl_fwmark_reflect, proc_dointvec),
    IPV4_INT("tcp_fwmark_accept", init_net.ipv4.sysctl_tcp_fwmark_accept, proc_dointvec),
    {},
};
constexpr size_t IPV4_NET_TABLE_ENTRIES = sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]) - 1;
static_assert(IPV4_NET_TABLE_ENTRIES == 14);

int ipv4_sysctl_init_net(struct net *net)
{
    struct ctl_table *table = ipv4_net_table;
    if (!net_eq(net, &init_net)) {
        table = static_cast<struct ctl_table *>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL_CTX));
        if (!table)
            return -ENOMEM;
        // Every entry's variable sits at the same place in its own net.
        for (size_t i = 0; i < IPV4_NET_TABLE_ENTRIES; i++)
            table[i].data = reinterpret_cast<char *>(table[i].data) - reinterpret_cast<char *>(&init_net) +
                            reinterpret_cast<char *>(net);
    }
    net->ipv4.sysctl_tcp_ecn = 2;
    net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!net->ipv4.ipv4_hdr)
        goto err_reg;
    net->ipv4.sysctl_local_reserved_ports =
        static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL_CTX));
    if (!net->ipv4.sysctl_local_reserved_ports)
        goto err_ports;
    return 0;

err_ports:
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
err_reg:
    if (table != ipv4_net_table)
        kfree(table);
    return -ENOMEM;
}

void ipv4_sysctl_exit_net(struct net *net)
{
    // A file of this namespace may still be open elsewhere: unregistering
    // waits for the handlers under way, and only then can the port bitmap
    // they write into go.
    struct ctl_table *table = net->ipv4.ipv4_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    kfree(net->ipv4.sysctl_local_reserved_ports);
    net->ipv4.sysctl_local_reserved_ports = nullptr;
    if (table != ipv4_net_table)
        kfree(table);
}

struct pernet_operations ipv4_sysctl_ops = {
    .init = ipv4_sysctl_init_net,
    .exit = ipv4_sysctl_exit_net,
};

} // namespace

int ipv4_sysctl_init(void)
{
    if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_table))
        return -ENOMEM;
    if (!register_net_sysctl(&init_net, "net/ipv4", ipv4_tcp_table))
        return -ENOMEM;
    return register_pernet_subsys(&ipv4_sysctl_ops);
}
