// /proc/sys/net/core: the tunables of the socket layer and the device
// core.  All but one are global and shown in the initial namespace only;
// "somaxconn" exists in every namespace, each with its own value.
//
// The variables belong to their users (sockets, the device core, the
// networking messages); this file only describes them and holds the
// handlers with rules of their own.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jump_label.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/pkt_sched.h>
#include <uapi/tovix/socket.h>
#include <tovix/panic.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <tovix/vmalloc.h>

namespace {

int zero = 0;
int one = 1;
int ushort_max = 65535;

// The largest socket flow table: 2^30 entries.
constexpr unsigned int RPS_SOCK_FLOW_MAX = 1u << 30;

// Entries whose owners are not built yet: they join the table with them.
constexpr const char unbuilt_core_entries[] = "net.core.flow_limit_cpu_bitmap";

size_t rps_sock_flow_table_size(unsigned int entries)
{
    return sizeof(struct rps_sock_flow_table) + entries * sizeof(u16);
}

// The table is replaced whole: readers on the receive path see the old
// one or the new one under RCU, never a half-made one.
DEFINE_MUTEX(sock_flow_mutex);

bool is_power_of_2(unsigned int n) { return n && !(n & (n - 1)); }

unsigned int roundup_pow_of_two(unsigned int n)
{
    unsigned int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

int rps_sock_flow_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_lock(&sock_flow_mutex);
    struct rps_sock_flow_table *orig_sock_table = rps_sock_flow_table;
    unsigned int orig_size = orig_sock_table ? orig_sock_table->mask + 1 : 0;
    unsigned int size = orig_size;

    struct ctl_table tmp = {.data = &size, .maxlen = sizeof(size), .mode = table->mode};
    int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);

    if (write) {
        struct rps_sock_flow_table *sock_table = orig_sock_table;
        if (size) {
            if (size > RPS_SOCK_FLOW_MAX) {
                mutex_unlock(&sock_flow_mutex);
                return -EINVAL;
            }
            size = roundup_pow_of_two(size);
            if (size != orig_size) {
                sock_table = static_cast<struct rps_sock_flow_table *>(vmalloc(rps_sock_flow_table_size(size)));
                if (!sock_table) {
                    mutex_unlock(&sock_flow_mutex);
                    return -ENOMEM;
                }
                sock_table->mask = size - 1;
            } else {
                sock_table = orig_sock_table;
            }
            for (unsigned int i = 0; i < size; i++)
                sock_table->ents[i] = RPS_NO_CPU;
        } else {
            sock_table = nullptr;
        }

        if (sock_table != orig_sock_table) {
            rcu_assign_pointer(rps_sock_flow_table, sock_table);
            if (sock_table)
                __atomic_fetch_add(&rps_needed, 1, __ATOMIC_RELAXED);
            if (orig_sock_table) {
                __atomic_fetch_sub(&rps_needed, 1, __ATOMIC_RELAXED);
                // Receive paths may still read it.
                synchronize_rcu();
                vfree(orig_sock_table);
            }
        }
    }
    mutex_unlock(&sock_flow_mutex);
    return ret;
}

DEFINE_MUTEX(flow_limit_update_mutex);

int flow_limit_table_len_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                loff_t *ppos)
{
    mutex_lock(&flow_limit_update_mutex);
    auto *ptr = static_cast<int *>(table->data);
    int old = *ptr;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!ret && write && (*ptr <= 0 || !is_power_of_2((unsigned int)*ptr))) {
        *ptr = old;
        ret = -EINVAL;
    }
    mutex_unlock(&flow_limit_update_mutex);
    return ret;
}

// The default queueing discipline by name: a write takes effect only for
// a kind the registry has (its module is asked for once).
int set_default_qdisc(struct ctl_table *, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    char id[IFNAMSIZ];
    struct ctl_table tbl = {.data = id, .maxlen = IFNAMSIZ};
    qdisc_get_default(id, IFNAMSIZ);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = qdisc_set_default(id);
    return ret;
}

#define INT_ENTRY(name, var, handler) \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler}
#define MIN1_ENTRY(name, var)                                                                              \
    {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, \
     .extra1 = &one}

struct ctl_table net_core_table[] = {
    MIN1_ENTRY("wmem_max", sysctl_wmem_max),
    MIN1_ENTRY("rmem_max", sysctl_rmem_max),
    MIN1_ENTRY("wmem_default", sysctl_wmem_default),
    MIN1_ENTRY("rmem_default", sysctl_rmem_default),
    INT_ENTRY("dev_weight", weight_p, proc_dointvec),
    INT_ENTRY("netdev_max_backlog", netdev_max_backlog, proc_dointvec),
    INT_ENTRY("netdev_tstamp_prequeue", netdev_tstamp_prequeue, proc_dointvec),
    INT_ENTRY("message_cost", net_ratelimit_state.interval, proc_dointvec_jiffies),
    INT_ENTRY("message_burst", net_ratelimit_state.burst, proc_dointvec),
    INT_ENTRY("optmem_max", sysctl_optmem_max, proc_dointvec),
    {.procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = rps_sock_flow_sysctl},
    INT_ENTRY("flow_limit_table_len", netdev_flow_limit_table_len, flow_limit_table_len_sysctl),
    INT_ENTRY("busy_poll", sysctl_net_busy_poll, proc_dointvec),
    INT_ENTRY("busy_read", sysctl_net_busy_read, proc_dointvec),
    INT_ENTRY("netdev_budget", netdev_budget, proc_dointvec),
    INT_ENTRY("warnings", net_msg_warn, proc_dointvec),
    {.procname = "default_qdisc", .maxlen = IFNAMSIZ, .mode = 0644, .proc_handler = set_default_qdisc},
    {},
};

// The initial namespace's own; others get a copy pointing at their value.
struct ctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ushort_max},
    {},
};

int sysctl_core_net_init(struct net *net)
{
    net->core.sysctl_somaxconn = SOMAXCONN;
    struct ctl_table *tbl = netns_core_table;
    if (!net_eq(net, &init_net)) {
        tbl = static_cast<struct ctl_table *>(kmemdup(tbl, sizeof(netns_core_table), GFP_KERNEL_CTX));
        if (!tbl)
            return -ENOMEM;
        tbl[0].data = &net->core.sysctl_somaxconn;
        // Not shown where the owner is another user namespace: the value
        // stays at its default there.
        if (net->user_ns != &init_user_ns)
            tbl[0].procname = nullptr;
    }
    net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
    if (!net->core.sysctl_hdr) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void sysctl_core_net_exit(struct net *net)
{
    struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->core.sysctl_hdr);
    BUG_ON(tbl == netns_core_table && !net_eq(net, &init_net));
    if (tbl != netns_core_table)
        kfree(tbl);
}

struct pernet_operations sysctl_core_ops = {
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
};

} // namespace

extern "C" int __init sysctl_core_init(void)
{
    NOT_BUILT(unbuilt_core_entries);
    register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}

fs_initcall(sysctl_core_init);
