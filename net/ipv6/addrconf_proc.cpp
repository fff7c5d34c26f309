// /proc/net/if_inet6: every address of the reading namespace, one line
// each, in the order of the global address hash.
//
// The walk runs under RCU with bottom halves off and takes no lock.  Its
// place is the pair (chain, addresses of this namespace before it in that
// chain), so a read that stopped on a full buffer goes on from there,
// whatever other namespaces did to the chain meanwhile.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/seq_file_net.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct if6_iter_state {
    struct seq_net_private p;
    // Address number `pos` of the walk is the `offset`th of this
    // namespace in chain `bucket`.
    loff_t pos;
    unsigned int bucket;
    int offset;
};

struct if6_iter_state *if6_state(struct seq_file *seq) { return static_cast<struct if6_iter_state *>(seq->private_data); }

// The `offset`th address of the namespace from chain `bucket` on (moving
// the place to the chains after it when that one has fewer), or none.
struct inet6_ifaddr *if6_get_at(struct seq_file *seq)
{
    struct if6_iter_state *state = if6_state(seq);
    struct net *net = seq_file_net(seq);
    for (; state->bucket < IN6_ADDR_HSIZE; state->bucket++, state->offset = 0) {
        int seen = 0;
        for (struct hlist_node *n = rcu_dereference(addrconf::inet6_addr_lst[state->bucket].first); n;
             n = rcu_dereference(n->next)) {
            struct inet6_ifaddr *ifa = container_of(n, struct inet6_ifaddr, addr_lst);
            if (!net_eq(dev_net(ifa->idev->dev), net))
                continue;
            if (seen++ == state->offset)
                return ifa;
        }
    }
    return nullptr;
}

// The place one further on.
struct inet6_ifaddr *if6_step(struct seq_file *seq)
{
    struct if6_iter_state *state = if6_state(seq);
    state->pos++;
    state->offset++;
    return if6_get_at(seq);
}

// The seq_file core may come back for the address it looked ahead to and
// could not show: any other number than the remembered one or the one
// after it is found again from the start.
void *if6_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock_bh();
    struct if6_iter_state *state = if6_state(seq);
    if (*pos == state->pos + 1)
        return if6_step(seq);
    if (*pos != state->pos) {
        state->pos = 0;
        state->bucket = 0;
        state->offset = 0;
    }
    struct inet6_ifaddr *ifa = if6_get_at(seq);
    while (ifa && state->pos < *pos)
        ifa = if6_step(seq);
    return ifa;
}

void *if6_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    return if6_step(seq);
}

void if6_seq_stop(struct seq_file *, void *) { rcu_read_unlock_bh(); }

int if6_seq_show(struct seq_file *seq, void *v)
{
    auto *ifp = static_cast<struct inet6_ifaddr *>(v);
    seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex, ifp->prefix_len,
               ifp->scope, (u8)ifp->flags, ifp->idev->dev->name);
    return 0;
}

constexpr struct seq_operations if6_seq_ops = {
    .start = if6_seq_start,
    .stop = if6_seq_stop,
    .next = if6_seq_next,
    .show = if6_seq_show,
};

int if6_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &if6_seq_ops, sizeof(struct if6_iter_state));
}

constexpr struct file_operations if6_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = if6_seq_open,
    .release = seq_release_net,
};

int if6_proc_net_init(struct net *net)
{
    if (!proc_create("if_inet6", 0444, net->proc_net, &if6_fops))
        return -ENOMEM;
    return 0;
}

void if6_proc_net_exit(struct net *net) { remove_proc_entry("if_inet6", net->proc_net); }

struct pernet_operations if6_proc_net_ops = {
    .init = if6_proc_net_init,
    .exit = if6_proc_net_exit,
};

} // namespace

extern "C" {

int if6_proc_init(void) { return register_pernet_subsys(&if6_proc_net_ops); }

void if6_proc_exit(void) { unregister_pernet_subsys(&if6_proc_net_ops); }

} // extern "C"
