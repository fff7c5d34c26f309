// The "net_prio" controller: a group's index is its cgroup id; sockets
// made by its members carry it, and every device of the initial namespace
// may map it to a priority for frames sent without one.  The per-device
// map only grows, and only when a non-zero priority needs an entry past
// its end; zero entries cost nothing.
#include <tovix/netprio_cgroup.h>

#include <tovix/bug.h>
#include <tovix/cgroup.h>
#include <tovix/cls_cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr size_t PRIOMAP_MIN_SZ = 128;

struct cgroup_subsys_state *css_of_file(struct seq_file *sf)
{
    return of_css(static_cast<struct kernfs_open_file *>(sf->private_data));
}

u32 css_prioidx(const struct cgroup_subsys_state *css) { return css ? (u32)css->cgroup->id : 0; }

struct netprio_map *priomap_of(struct net_device *dev) { return rcu_dereference(dev->priomap); }

// Makes room in `dev`'s map for index `target_idx`: a new zero-filled map
// of the first power-of-two size from 128 bytes whose entries reach past
// it, the old entries copied, the old map freed after readers are gone.
int extend_netdev_table(struct net_device *dev, u32 target_idx)
{
    ASSERT_RTNL();
    struct netprio_map *old = priomap_of(dev);
    if (old && old->priomap_len > target_idx)
        return 0;

    const size_t hdr = __builtin_offsetof(struct netprio_map, priomap);
    size_t size = PRIOMAP_MIN_SZ;
    for (;;) {
        size_t entries = (size - hdr) / sizeof(u32);
        if (entries > target_idx)
            break;
        if (size > ~(size_t)0 / 2) {
            WARN(1, "netprio: priomap size overflow for index %u\n", target_idx);
            return -ENOSPC;
        }
        size *= 2;
    }
    auto *map = static_cast<struct netprio_map *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!map)
        return -ENOMEM;
    if (old)
        memcpy(map->priomap, old->priomap, old->priomap_len * sizeof(u32));
    map->priomap_len = (u32)((size - hdr) / sizeof(u32));
    rcu_assign_pointer(dev->priomap, map);
    if (old)
        kfree_rcu(old, rcu);
    return 0;
}

u32 netprio_prio(struct cgroup_subsys_state *css, struct net_device *dev)
{
    struct netprio_map *map = priomap_of(dev);
    u32 id = css_prioidx(css);
    return map && id < map->priomap_len ? map->priomap[id] : 0;
}

int netprio_set_prio(struct cgroup_subsys_state *css, struct net_device *dev, u32 prio)
{
    ASSERT_RTNL();
    struct netprio_map *map = priomap_of(dev);
    u32 id = css_prioidx(css);
    // A zero needs no entry: a missing one already reads 0.
    if (!prio && (!map || map->priomap_len <= id))
        return 0;
    int ret = extend_netdev_table(dev, id);
    if (ret)
        return ret;
    priomap_of(dev)->priomap[id] = prio;
    return 0;
}

struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
    auto *css = static_cast<struct cgroup_subsys_state *>(kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL_CTX));
    if (!css)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    return css;
}

// A new group starts with its parent's priority on every device.
int cgrp_css_online(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys_state *parent_css = css->parent;
    if (!parent_css)
        return 0;
    int ret = 0;
    rtnl_lock();
    struct net_device *dev;
    list_for_each_entry (dev, &init_net.dev_base_head, dev_list) {
        ret = netprio_set_prio(css, dev, netprio_prio(parent_css, dev));
        if (ret)
            break;
    }
    rtnl_unlock();
    return ret;
}

void cgrp_css_free(struct cgroup_subsys_state *css) { kfree(css); }

u64 read_prioidx(struct cgroup_subsys_state *css, struct cftype *) { return css_prioidx(css); }

int read_priomap(struct seq_file *sf, void *)
{
    struct cgroup_subsys_state *css = css_of_file(sf);
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu (dev, &init_net.dev_base_head, dev_list)
        seq_printf(sf, "%s %u\n", dev->name, netprio_prio(css, dev));
    rcu_read_unlock();
    return 0;
}

ssize_t write_priomap(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    char devname[IFNAMSIZ + 1]; // 16 characters and the terminator
    u32 prio;
    if (sscanf(buf, "%16s %u", devname, &prio) != 2)
        return -EINVAL;
    struct net_device *dev = dev_get_by_name(&init_net, devname);
    if (!dev)
        return -ENODEV;
    rtnl_lock();
    int ret = netprio_set_prio(of_css(of), dev, prio);
    rtnl_unlock();
    dev_put(dev);
    return ret ?: (ssize_t)nbytes;
}

void net_prio_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    cgroup_tag_sockets(tset, &sock::sk_cgrp_prioidx, css_prioidx(css));
}

constinit struct cftype ss_files[] = {
    [] {
        auto c = cftype_named("prioidx");
        c.read_u64 = read_prioidx;
        return c;
    }(),
    [] {
        auto c = cftype_named("ifpriomap");
        c.seq_show = read_priomap;
        c.write = write_priomap;
        return c;
    }(),
    {}, // end
};

// A device going away takes its map with it, once readers are done.
int netprio_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    if (event != NETDEV_EVT_UNREGISTER)
        return NOTIFY_DONE;
    struct netprio_map *old = priomap_of(dev);
    RCU_INIT_POINTER(dev->priomap, nullptr);
    if (old)
        kfree_rcu(old, rcu);
    return NOTIFY_DONE;
}

struct notifier_block netprio_device_notifier = {netprio_device_event, nullptr, 0};

int __init init_cgroup_netprio(void)
{
    register_netdevice_notifier(&netprio_device_notifier);
    return 0;
}

} // namespace

subsys_initcall(init_cgroup_netprio);

extern "C" {

constinit struct cgroup_subsys net_prio_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = cgrp_css_alloc;
    ss.css_online = cgrp_css_online;
    ss.css_free = cgrp_css_free;
    ss.attach = net_prio_attach;
    ss.base_cftypes = ss_files;
    return ss;
}();

u32 task_netprioidx(struct task_struct *task)
{
    struct css_set *cset = task_css_set(task);
    return cset ? css_prioidx(cset->subsys[net_prio_cgrp_id]) : 0;
}

void sock_update_netprio(struct sock *sk)
{
    if (in_interrupt())
        return;
    rcu_read_lock();
    sk->sk_cgrp_prioidx = task_netprioidx(current);
    rcu_read_unlock();
}

u32 netprio_map_lookup(const struct net_device *dev, u32 prioidx)
{
    // Maps are freed after an ordinary grace period, which a transmit's
    // bottom-half section alone does not hold off.
    rcu_read_lock();
    struct netprio_map *map = rcu_dereference(dev->priomap);
    u32 prio = map && prioidx < map->priomap_len ? map->priomap[prioidx] : 0;
    rcu_read_unlock();
    return prio;
}

} // extern "C"
