// /proc/net/wireless: one line of signal statistics per wireless device
// of the namespace, walked under the RTNL.  Reading a line clears the
// statistics' "updated" marks, as the statistics command may.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/iw_handler.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/wext.h>

#include "wext_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    // A device with handlers but no statistics shows zeros.
    static const struct iw_statistics nullstats = {};
    struct iw_statistics *stats = get_wireless_stats(dev);
    const struct iw_statistics *shown = stats;
    if (!shown) {
        if (!dev->wireless_handlers)
            return;
        shown = &nullstats;
    }
    u8 upd = shown->qual.updated;
    int dbm = (upd & IW_QUAL_DBM) ? 0x100 : 0;
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, shown->status,
               shown->qual.qual, (upd & IW_QUAL_QUAL_UPDATED) ? '.' : ' ', (int)shown->qual.level - dbm,
               (upd & IW_QUAL_LEVEL_UPDATED) ? '.' : ' ', (int)shown->qual.noise - dbm,
               (upd & IW_QUAL_NOISE_UPDATED) ? '.' : ' ', (int)shown->discard.nwid, (int)shown->discard.code,
               (int)shown->discard.fragment, (int)shown->discard.retries, (int)shown->discard.misc,
               (int)shown->miss.beacon);
    if (stats)
        stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
}

struct net_device *dev_at(struct net *net, loff_t pos)
{
    struct net_device *dev;
    loff_t i = 0;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (i++ == pos)
            return dev;
    }
    return nullptr;
}

void *wireless_seq_start(struct seq_file *seq, loff_t *pos)
{
    rtnl_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    return dev_at(seq_file_net(seq), *pos - 1);
}

void *wireless_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    struct net *net = seq_file_net(seq);
    if (v == SEQ_START_TOKEN)
        return dev_at(net, 0);
    struct net_device *dev = (struct net_device *)v;
    if (dev->dev_list.next == &net->dev_base_head)
        return nullptr;
    return container_of(dev->dev_list.next, struct net_device, dev_list);
}

void wireless_seq_stop(struct seq_file *, void *) { rtnl_unlock(); }

int wireless_dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq,
                   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
                   WIRELESS_EXT);
    else
        wireless_seq_printf_stats(seq, (struct net_device *)v);
    return 0;
}

const struct seq_operations wireless_seq_ops = {
    .start = wireless_seq_start,
    .stop = wireless_seq_stop,
    .next = wireless_seq_next,
    .show = wireless_dev_seq_show,
};

int seq_open_wireless(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &wireless_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations wireless_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_open_wireless,
    .release = seq_release_net,
};

} // namespace

extern "C" {

int wext_proc_init(struct net *net)
{
    if (!proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops))
        return -ENOMEM;
    return 0;
}

void wext_proc_exit(struct net *net) { remove_proc_entry("wireless", net->proc_net); }

} // extern "C"
