// The classic interface ioctls on a socket (SIOC*IF*): interface list, name
// and index queries, flags, MTU, addresses, queue length, device map, the
// driver's private commands, and the entries of ethtool and the wireless
// extensions; and the per-namespace /proc/net files "dev", "dev_mcast",
// "softnet_stat", "ptype" (and, through the wireless extensions, "wireless").
//
// Queries run under RCU; configuration under the RTNL.  A name with an
// alias label ("eth0:1") addresses its base device and is handed back as
// given.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ethtool.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kallsyms.h>
#include <tovix/kmod.h>
#include <tovix/net_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/string.h>
#include <tovix/wext.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/sockios.h>

#include "dev_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int NPROTO = 41;
gifconf_func_t *gifconf_list[NPROTO];

int dev_ifname(struct net *net, struct ifreq __user *arg)
{
    struct ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
        return -EFAULT;
    int error = netdev_get_name(net, ifr.ifr_name, ifr.ifr_ifindex);
    if (error)
        return error;
    if (copy_to_user(arg, &ifr, sizeof(struct ifreq)))
        return -EFAULT;
    return 0;
}

int dev_ifconf(struct net *net, char __user *arg)
{
    struct ifconf ifc;
    if (copy_from_user(&ifc, arg, sizeof(struct ifconf)))
        return -EFAULT;
    char __user *pos = ifc.ifc_buf;
    int len = ifc.ifc_len;
    int total = 0;
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        for (unsigned int i = 0; i < NPROTO; i++) {
            if (!gifconf_list[i])
                continue;
            int done = pos ? gifconf_list[i](dev, pos + total, len - total) : gifconf_list[i](dev, nullptr, 0);
            if (done < 0)
                return -EFAULT;
            total += done;
        }
    }
    ifc.ifc_len = total;
    return copy_to_user(arg, &ifc, sizeof(struct ifconf)) ? -EFAULT : 0;
}

int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = (int)dev->mtu;
        return 0;
    case SIOCGIFHWADDR:
        if (!dev->addr_len)
            memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
        else
            memcpy(ifr->ifr_hwaddr.sa_data, dev->dev_addr,
                   dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len
                                                                   : sizeof(ifr->ifr_hwaddr.sa_data));
        ifr->ifr_hwaddr.sa_family = dev->type;
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
        ifr->ifr_map.irq = (unsigned char)dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = (int)dev->tx_queue_len;
        return 0;
    default:
        return -EINVAL;
    }
}

int hwtstamp_check(struct ifreq *ifr)
{
    struct {
        int flags, tx_type, rx_filter;
    } cfg;
    if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags)
        return -EINVAL;
    if ((unsigned int)cfg.tx_type > 2)
        return -ERANGE;
    if ((unsigned int)cfg.rx_filter > 14)
        return -ERANGE;
    return 0;
}

bool is_driver_ioctl(unsigned int cmd)
{
    return (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || cmd == 0x8990 || cmd == 0x8991 ||
           cmd == 0x8992 || cmd == 0x8993 || cmd == 0x8994 || cmd == 0x8995 || cmd == SIOCGMIIPHY ||
           cmd == SIOCGMIIREG || cmd == SIOCSMIIREG || cmd == 0x89a2 || cmd == 0x89a3 || cmd == SIOCWANDEV ||
           cmd == 0x89b0 || cmd == 0x89b1;
}

int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const struct net_device_ops *ops = dev->netdev_ops;
    int err;
    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, (unsigned int)(unsigned short)ifr->ifr_flags);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        return dev_set_mac_address(dev, &ifr->ifr_hwaddr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
               dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_hwaddr.sa_data));
        call_netdevice_notifiers(NETDEV_EVT_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        if (ops->ndo_set_config) {
            if (!netif_device_present(dev))
                return -ENODEV;
            return ops->ndo_set_config(dev, &ifr->ifr_map);
        }
        return -EOPNOTSUPP;
    case SIOCADDMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_add_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCDELMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_del_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        dev->tx_queue_len = (unsigned long)ifr->ifr_qlen;
        return 0;
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        err = dev_change_name(dev, ifr->ifr_newname);
        return err < 0 ? err : 0;
    case SIOCSIFSLAVE:
        return -EINVAL;
    default:
        if (is_driver_ioctl(cmd)) {
            if (cmd == 0x89b0) {
                err = hwtstamp_check(ifr);
                if (err)
                    return err;
            }
            if (!ops->ndo_do_ioctl)
                return -EOPNOTSUPP;
            if (!netif_device_present(dev))
                return -ENODEV;
            return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
        }
        return -EINVAL;
    }
}

} // namespace

extern "C" {

int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
    if (family >= NPROTO)
        return -EINVAL;
    gifconf_list[family] = gifconf;
    return 0;
}

void dev_load(struct net *net, const char *name)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    if (dev)
        return;
    int no_module = 1;
    if (ns_capable(net->user_ns, CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE)) {
        if (!request_module("%s", name))
            pr_warn("Loading kernel module for a network device with CAP_SYS_MODULE (deprecated).  Use "
                    "CAP_NET_ADMIN and alias netdev-%s instead.\n",
                    name);
    }
}

int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
    struct ifreq ifr;
    int ret;

    if (cmd == SIOCGIFCONF) {
        rtnl_lock();
        ret = dev_ifconf(net, (char __user *)arg);
        rtnl_unlock();
        return ret;
    }
    if (cmd == SIOCGIFNAME)
        return dev_ifname(net, (struct ifreq __user *)arg);

    if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    char *colon = strchr(ifr.ifr_name, ':');
    if (colon)
        *colon = '\0';

    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
        dev_load(net, ifr.ifr_name);
        rcu_read_lock();
        ret = dev_ifsioc_locked(net, &ifr, cmd);
        rcu_read_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(struct ifreq)))
                ret = -EFAULT;
        }
        return ret;

    case SIOCETHTOOL:
        // Anybody may ask; dev_ethtool applies each command's own rule.
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ethtool(net, &ifr);
        rtnl_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(struct ifreq)))
                ret = -EFAULT;
        }
        return ret;

    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSIFNAME:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(net, &ifr, cmd);
        rtnl_unlock();
        if (!ret) {
            if (colon)
                *colon = ':';
            if (copy_to_user(arg, &ifr, sizeof(struct ifreq)))
                ret = -EFAULT;
        }
        return ret;

    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case 0x8990: // bonding: enslave, release, set hardware address, change active
    case 0x8991:
    case 0x8992:
    case 0x8995:
    case 0x89a2: // bridge: add and delete an interface
    case 0x89a3:
    case 0x89b0: // set hardware time stamping
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case 0x8993: // bonding: slave and bond information
    case 0x8994:
        dev_load(net, ifr.ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(net, &ifr, cmd);
        rtnl_unlock();
        return ret;

    case SIOCGIFMEM:
    case SIOCSIFMEM:
    case SIOCSIFLINK:
        return -ENOTTY;

    default:
        if (cmd == SIOCWANDEV || cmd == 0x89b1 || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            dev_load(net, ifr.ifr_name);
            rtnl_lock();
            ret = dev_ifsioc(net, &ifr, cmd);
            rtnl_unlock();
            if (!ret && copy_to_user(arg, &ifr, sizeof(struct ifreq)))
                ret = -EFAULT;
            return ret;
        }
        if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST)
            return wext_handle_ioctl(net, &ifr, cmd, arg);
        return -ENOTTY;
    }
}

} // extern "C"

// ---- /proc/net files.

namespace {

constexpr unsigned int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr unsigned int get_bucket(loff_t x) { return (unsigned int)(x >> BUCKET_SPACE); }
constexpr unsigned int get_offset(loff_t x) { return (unsigned int)(x & ((1 << BUCKET_SPACE) - 1)); }
constexpr loff_t set_bucket_offset(unsigned int b, unsigned int o) { return ((loff_t)b << BUCKET_SPACE) | o; }

struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    struct hlist_head *h = &net->dev_name_head[get_bucket(*pos)];
    unsigned int count = 0, offset = get_offset(*pos);
    for (struct hlist_node *n = rcu_dereference(h->first); n; n = rcu_dereference(n->next)) {
        if (++count == offset)
            return container_of(n, struct net_device, name_hlist);
    }
    return nullptr;
}

struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
    do {
        struct net_device *dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        unsigned int bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (get_bucket(*pos) < NETDEV_HASHENTRIES);
    return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    if (*pos == 1)
        *pos = set_bucket_offset(0, 1);
    return dev_from_bucket(seq, pos);
}

void dev_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    struct rtnl_link_stats64 temp;
    const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
               "%10llu\n",
               dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
               stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
               stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
               stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
               stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
               stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors,
               stats->tx_compressed);
}

int dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                      "drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, (struct net_device *)v);
    return 0;
}

const struct seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

int dev_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations dev_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_seq_open,
    .release = seq_release_net,
};

int dev_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    struct net_device *dev = (struct net_device *)v;
    struct netdev_hw_addr *ha;
    local_bh_disable();
    spin_lock(&dev->addr_list_lock);
    list_for_each_entry(ha, &dev->mc.list, list) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use);
        for (unsigned int i = 0; i < dev->addr_len; i++)
            seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
    }
    spin_unlock(&dev->addr_list_lock);
    local_bh_enable();
    return 0;
}

const struct seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int dev_mc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations dev_mc_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_mc_seq_open,
    .release = seq_release_net,
};

// softnet_stat: one line per online processor.
struct softnet_data *softnet_get_online(loff_t *pos)
{
    while (*pos < (loff_t)nr_cpu_ids) {
        if (cpu_online((unsigned int)*pos))
            return softnet_of((int)*pos);
        ++*pos;
    }
    return nullptr;
}

void *softnet_seq_start(struct seq_file *, loff_t *pos) { return softnet_get_online(pos); }
void *softnet_seq_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}
void softnet_seq_stop(struct seq_file *, void *) {}

int softnet_seq_show(struct seq_file *seq, void *v)
{
    struct softnet_data *sd = (struct softnet_data *)v;
    unsigned int flow_limit_count = 0;
    rcu_read_lock();
    struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (fl)
        flow_limit_count = (unsigned int)fl->count;
    rcu_read_unlock();
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->time_squeeze, 0, 0, 0, 0, 0, sd->cpu_collision, sd->received_rps, flow_limit_count);
    return 0;
}

const struct seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

int softnet_seq_open(struct inode *, struct file *file) { return seq_open(file, &softnet_seq_ops); }

const struct file_operations softnet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softnet_seq_open,
    .release = seq_release,
};

// ptype: the taps, then the 16 handler chains.
struct packet_type *ptype_get_idx(loff_t pos)
{
    loff_t i = 0;
    struct packet_type *pt;
    list_for_each_entry_rcu(pt, &ptype_all, list) {
        if (i == pos)
            return pt;
        ++i;
    }
    for (int t = 0; t < 16; t++) {
        list_for_each_entry_rcu(pt, &ptype_base[t], list) {
            if (i == pos)
                return pt;
            ++i;
        }
    }
    return nullptr;
}

void *ptype_seq_start(struct seq_file *, loff_t *pos)
{
    rcu_read_lock();
    return *pos ? ptype_get_idx(*pos - 1) : SEQ_START_TOKEN;
}

void *ptype_seq_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return ptype_get_idx(*pos - 1);
}

void ptype_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int ptype_seq_show(struct seq_file *seq, void *v)
{
    struct packet_type *pt = (struct packet_type *)v;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    if (pt->dev && !net_eq(dev_net(pt->dev), seq_file_net(seq)))
        return 0;
    if (pt->type == __builtin_bswap16(ETH_PROTO_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", __builtin_bswap16(pt->type));
    seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
    return 0;
}

const struct seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

int ptype_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations ptype_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ptype_seq_open,
    .release = seq_release_net,
};

int dev_proc_net_init(struct net *net)
{
    if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops))
        goto out;
    if (!proc_create("softnet_stat", 0444, net->proc_net, &softnet_seq_fops))
        goto out_dev;
    if (!proc_create("ptype", 0444, net->proc_net, &ptype_seq_fops))
        goto out_softnet;
    if (wext_proc_init(net))
        goto out_ptype;
    return 0;
out_ptype:
    remove_proc_entry("ptype", net->proc_net);
out_softnet:
    remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
    remove_proc_entry("dev", net->proc_net);
out:
    return -ENOMEM;
}

void dev_proc_net_exit(struct net *net)
{
    wext_proc_exit(net);
    remove_proc_entry("ptype", net->proc_net);
    remove_proc_entry("softnet_stat", net->proc_net);
    remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

int dev_mc_net_init(struct net *net)
{
    if (!proc_create("dev_mcast", 0444, net->proc_net, &dev_mc_seq_fops))
        return -ENOMEM;
    return 0;
}

void dev_mc_net_exit(struct net *net) { remove_proc_entry("dev_mcast", net->proc_net); }

struct pernet_operations dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

} // namespace

extern "C" int dev_proc_init(void)
{
    int ret = register_pernet_subsys(&dev_proc_ops);
    if (ret)
        return ret;
    ret = register_pernet_subsys(&dev_mc_net_ops);
    if (ret)
        unregister_pernet_subsys(&dev_proc_ops);
    return ret;
}
