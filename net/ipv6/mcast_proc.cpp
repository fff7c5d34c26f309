// Each namespace's listener-discovery control socket (every report leaves
// by it, hop limit 1) and its two /proc/net files: "igmp6", one line per
// group of every interface, and "mcfilter6", one line per source of every
// group.  The walks keep a position index and find their record from the
// start on each call, reading groups under the interface lock and
// sources under the group's lock; the files are small and no lock is kept
// across calls.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_common.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/mld.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/sock.h>
#include <tovix/time.h>
#include <uapi/tovix/in.h>

#include "mcast_internal.h"

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

template <const struct seq_operations *Ops> int net_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, Ops, sizeof(struct seq_net_private));
}

template <const struct seq_operations *Ops>
constexpr struct file_operations net_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = net_seq_open<Ops>,
    .release = seq_release_net,
};

// What one line of either file prints, copied out under the locks.
struct mc_line {
    int ifindex;
    char name[IFNAMSIZ];
    struct in6_addr group;
    struct in6_addr source;
    int users;
    u32 flags;
    long ticks_left;
    unsigned long count[2];
};

// The pos-th group (sources false) or source (sources true) of the
// namespace, 0-based.
bool find_line(struct net *net, loff_t pos, bool sources, struct mc_line *out)
{
    bool found = false;
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        for (struct ifmcaddr6 *im = idev->mc_list; im && !found; im = im->next) {
            spin_lock_bh(&im->mca_lock);
            if (!sources) {
                if (pos-- == 0) {
                    found = true;
                    out->users = im->mca_users;
                    out->flags = im->mca_flags;
                    out->ticks_left = (im->mca_flags & MCA_TIMER_RUNNING) && time_after(im->mca_timer.expires, jiffies)
                                          ? (long)jiffies_to_clock_t(im->mca_timer.expires - jiffies)
                                          : 0;
                }
            } else {
                for (struct ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next) {
                    if (pos-- == 0) {
                        found = true;
                        out->source = psf->sf_addr;
                        out->count[MCAST_INCLUDE] = psf->sf_count[MCAST_INCLUDE];
                        out->count[MCAST_EXCLUDE] = psf->sf_count[MCAST_EXCLUDE];
                        break;
                    }
                }
            }
            if (found) {
                out->group = im->mca_addr;
                out->ifindex = dev->ifindex;
                memcpy(out->name, dev->name, IFNAMSIZ);
            }
            spin_unlock_bh(&im->mca_lock);
        }
        read_unlock_bh(&idev->lock);
        if (found)
            break;
    }
    rcu_read_unlock();
    return found;
}

// Positions are carried as pos + 2 so that none is null; position 0 of
// "mcfilter6" is its header.
void *seq_at(struct seq_file *seq, loff_t pos, bool sources, bool header)
{
    if (header && pos == 0)
        return SEQ_START_TOKEN;
    const loff_t index = header ? pos - 1 : pos;
    struct mc_line line;
    return find_line(seq_file_net(seq), index, sources, &line) ? (void *)(uintptr_t)(index + 2) : nullptr;
}

void *igmp6_seq_start(struct seq_file *seq, loff_t *pos) { return seq_at(seq, *pos, false, false); }
void *igmp6_seq_next(struct seq_file *seq, void *, loff_t *pos) { return seq_at(seq, ++*pos, false, false); }
void seq_stop_nothing(struct seq_file *, void *) {}

int igmp6_seq_show(struct seq_file *seq, void *v)
{
    struct mc_line l;
    if (!find_line(seq_file_net(seq), (loff_t)(uintptr_t)v - 2, false, &l))
        return 0;
    seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", l.ifindex, l.name, &l.group, l.users, l.flags, l.ticks_left);
    return 0;
}

const struct seq_operations igmp6_seq_ops = {
    .start = igmp6_seq_start,
    .stop = seq_stop_nothing,
    .next = igmp6_seq_next,
    .show = igmp6_seq_show,
};

void *mcf_seq_start(struct seq_file *seq, loff_t *pos) { return seq_at(seq, *pos, true, true); }
void *mcf_seq_next(struct seq_file *seq, void *, loff_t *pos) { return seq_at(seq, ++*pos, true, true); }

int mcf_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device", "Multicast Address", "Source Address", "INC",
                   "EXC");
        return 0;
    }
    struct mc_line l;
    if (!find_line(seq_file_net(seq), (loff_t)(uintptr_t)v - 2, true, &l))
        return 0;
    seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", l.ifindex, l.name, &l.group, &l.source, l.count[MCAST_INCLUDE],
               l.count[MCAST_EXCLUDE]);
    return 0;
}

const struct seq_operations mcf_seq_ops = {
    .start = mcf_seq_start,
    .stop = seq_stop_nothing,
    .next = mcf_seq_next,
    .show = mcf_seq_show,
};

int igmp6_net_init(struct net *net)
{
    int err = inet_ctl_sock_create(&net->ipv6.igmp_sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
        net->ipv6.igmp_sk = nullptr;
        return err;
    }
    inet6_sk(net->ipv6.igmp_sk)->hop_limit = 1;

    if (!proc_create("igmp6", 0444, net->proc_net, &net_seq_fops<&igmp6_seq_ops>))
        goto out_sock;
    if (!proc_create("mcfilter6", 0444, net->proc_net, &net_seq_fops<&mcf_seq_ops>)) {
        remove_proc_entry("igmp6", net->proc_net);
        goto out_sock;
    }
    return 0;

out_sock:
    inet_ctl_sock_destroy(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
    return -ENOMEM;
}

void igmp6_net_exit(struct net *net)
{
    inet_ctl_sock_destroy(net->ipv6.igmp_sk);
    net->ipv6.igmp_sk = nullptr;
    remove_proc_entry("mcfilter6", net->proc_net);
    remove_proc_entry("igmp6", net->proc_net);
}

struct pernet_operations igmp6_net_ops = {
    .init = igmp6_net_init,
    .exit = igmp6_net_exit,
};

} // namespace

extern "C" {

int igmp6_init(void) { return register_pernet_subsys(&igmp6_net_ops); }

void igmp6_cleanup(void) { unregister_pernet_subsys(&igmp6_net_ops); }

} // extern "C"
