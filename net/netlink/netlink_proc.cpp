// /proc/net/netlink: one line per netlink socket of the reader's
// namespace, protocols in order, hash buckets in order.  The walk holds
// the table lock shared from start to stop, so positions stay valid
// between lines of one read.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "af_netlink.h"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>

namespace {

// The pos-th socket of the namespace (0-based), or none.
struct netlink_sock *netlink_seq_idx(struct net *net, loff_t pos)
{
    loff_t off = 0;
    for (int i = 0; i < MAX_LINKS; i++) {
        struct nl_portid_hash *hash = &nl_table[i].hash;
        for (unsigned int j = 0; j <= hash->mask; j++) {
            struct netlink_sock *nlk;
            hlist_for_each_entry(nlk, &hash->table[j], node)
            {
                if (!net_eq(sock_net(&nlk->sk), net))
                    continue;
                if (off == pos)
                    return nlk;
                ++off;
            }
        }
    }
    return nullptr;
}

void *netlink_seq_start(struct seq_file *seq, loff_t *pos)
{
    read_lock(&nl_table_lock);
    return *pos ? netlink_seq_idx(seq_file_net(seq), *pos - 1) : SEQ_START_TOKEN;
}

void *netlink_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    return netlink_seq_idx(seq_file_net(seq), *pos - 1);
}

void netlink_seq_stop(struct seq_file *, void *) { read_unlock(&nl_table_lock); }

int netlink_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
        return 0;
    }
    auto *nlk = static_cast<struct netlink_sock *>(v);
    struct sock *s = &nlk->sk;
    seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", s, (int)s->sk_protocol, nlk->portid,
               nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
               nlk->cb_running ? 1 : 0, atomic_read(&s->sk_refcnt), atomic_read(&s->sk_drops), sock_i_ino(s));
    return 0;
}

const struct seq_operations netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

int netlink_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &netlink_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations netlink_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netlink_seq_open,
    .release = seq_release_net,
};

} // namespace

int netlink_proc_init(struct net *net)
{
    if (!proc_create("netlink", 0444, net->proc_net, &netlink_seq_fops))
        return -ENOMEM;
    return 0;
}

void netlink_proc_exit(struct net *net) { remove_proc_entry("netlink", net->proc_net); }
