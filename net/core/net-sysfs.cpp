// The class "net": every registered network device is a class device
// named after it, holding text attributes that show and change the
// device's settings, a "statistics" directory of counters and a "queues"
// directory with one "rx-N" (receive steering) and one "tx-N" (transmit
// steering, byte queue limits) object per real queue.  The class is tagged
// by network namespace, so a sysfs mount shows the devices of the
// namespace that mounted it, and two namespaces can each have their "lo".
//
// The device's memory goes with the last reference to its class device
// (every queue object holds a device reference too): `netdev_release`.
//
// Locking: readers of one device field hold `dev_base_lock` (read) and
// answer only while the device is registered.  Anything that needs the
// RTNL only tries it and restarts the system call when it is busy:
// unregistration holds the RTNL while it waits for these handlers to
// finish, so sleeping on it here could deadlock.  The steering maps and
// flow tables are swapped under a global spin lock each and read by the
// receive path under RCU.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ethtool.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/time.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/panic.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#include <utility>

#include "dev_internal.h"
#include "net-sysfs.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- The namespace type of the class.

bool net_current_may_mount()
{
    struct net *net = current->nsproxy->net_ns;
    return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

// A sysfs super block keeps the memory of its namespace, not its life:
// a mount must not hold a namespace's devices.
void *net_grab_current_ns()
{
    struct net *ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;
    if (ns)
        atomic_inc(&ns->passive);
    return ns;
}

const void *net_initial_ns() { return &init_net; }

const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

constinit const struct kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

// ---- Shared helpers of the handlers.

// The caller's read or write is entered again from the start once the
// signal check on the way out finds no signal (-ERESTARTNOINTR).
ssize_t restart_syscall()
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

bool net_admin_in_dev_ns(const struct net_device *dev) { return ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN); }

// Lowercase hex of `len` bytes, joined by `sep` unless it is 0, then "\n".
ssize_t hex_line(char *buf, const unsigned char *bytes, int len, char sep)
{
    static constexpr char digits[] = "0123456789abcdef";
    char *p = buf;
    for (int i = 0; i < len; i++) {
        if (i && sep)
            *p++ = sep;
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 15];
    }
    *p++ = '\n';
    *p = '\0';
    return p - buf;
}

// A CPU mask as the bitmap printer writes it, then "\n"; a page that
// cannot hold the newline and its terminator is an error.
ssize_t cpumask_line(char *buf, const cpumask *mask)
{
    int len = bitmap_scnprintf(buf, PAGE_SIZE, mask->bits, nr_cpumask_bits);
    if (PAGE_SIZE - (size_t)len < 3)
        return -EINVAL;
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

// ---- Device attributes.

using field_fn = ssize_t (*)(const struct net_device *dev, char *buf);
using setter_fn = int (*)(struct net_device *dev, unsigned long value);

// One field of a registered device, read under the device-list lock.
ssize_t netdev_show(struct device *d, char *buf, field_fn format)
{
    struct net_device *dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(dev))
        ret = format(dev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

// The common write: capability, number (automatic base), then the setter
// under the RTNL while the device is still registered.
ssize_t netdev_store(struct device *d, const char *buf, size_t len, setter_fn set)
{
    struct net_device *dev = to_net_dev(d);
    if (!net_admin_in_dev_ns(dev))
        return -EPERM;
    unsigned long value;
    int ret = kstrtoul(buf, 0, &value);
    if (ret)
        return ret;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t result = 0;
    if (dev_isalive(dev)) {
        ret = set(dev, value);
        result = ret ? ret : (ssize_t)len;
    }
    rtnl_unlock();
    return result;
}

template <field_fn F> ssize_t field_show(struct device *d, struct device_attribute *, char *buf)
{
    return netdev_show(d, buf, F);
}

template <setter_fn S> ssize_t field_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
    return netdev_store(d, buf, len, S);
}

ssize_t fmt_group(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->group); }
ssize_t fmt_type(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->type); }
ssize_t fmt_dev_id(const struct net_device *dev, char *buf) { return sprintf(buf, "%#x\n", dev->dev_id); }
ssize_t fmt_dev_port(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->dev_port); }
ssize_t fmt_iflink(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->iflink); }
ssize_t fmt_ifindex(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->ifindex); }
ssize_t fmt_addr_assign_type(const struct net_device *dev, char *buf)
{
    return sprintf(buf, "%d\n", dev->addr_assign_type);
}
ssize_t fmt_addr_len(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->addr_len); }
ssize_t fmt_link_mode(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev->link_mode); }
ssize_t fmt_mtu(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", (int)dev->mtu); }
ssize_t fmt_flags(const struct net_device *dev, char *buf) { return sprintf(buf, "%#x\n", dev->flags); }
ssize_t fmt_tx_queue_len(const struct net_device *dev, char *buf)
{
    return sprintf(buf, "%lu\n", dev->tx_queue_len);
}
ssize_t fmt_address(const struct net_device *dev, char *buf) { return hex_line(buf, dev->dev_addr, dev->addr_len, ':'); }

int set_group(struct net_device *dev, unsigned long value)
{
    dev_set_group(dev, (int)value);
    return 0;
}
int set_mtu(struct net_device *dev, unsigned long value) { return dev_set_mtu(dev, (int)value); }
int set_flags(struct net_device *dev, unsigned long value) { return dev_change_flags(dev, (unsigned int)value); }
int set_tx_queue_len(struct net_device *dev, unsigned long value)
{
    dev->tx_queue_len = value;
    return 0;
}
int set_carrier(struct net_device *dev, unsigned long value)
{
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, value != 0);
}

ssize_t broadcast_show(struct device *d, struct device_attribute *, char *buf)
{
    struct net_device *dev = to_net_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    return hex_line(buf, dev->broadcast, dev->addr_len, ':');
}

ssize_t carrier_changes_show(struct device *d, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_changes));
}

ssize_t carrier_show(struct device *d, struct device_attribute *, char *buf)
{
    struct net_device *dev = to_net_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sprintf(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

ssize_t dormant_show(struct device *d, struct device_attribute *, char *buf)
{
    struct net_device *dev = to_net_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sprintf(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
}

constexpr const char *operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
    const struct net_device *dev = to_net_dev(d);
    read_lock(&dev_base_lock);
    unsigned char state = dev->operstate;
    if (!netif_running(dev))
        state = IF_OPER_DOWN;
    read_unlock(&dev_base_lock);
    if (state >= sizeof(operstates) / sizeof(operstates[0]))
        return -EINVAL;
    return sprintf(buf, "%s\n", operstates[state]);
}

// Link speed and duplex come from the driver's ethtool settings; a device
// whose driver reports none has neither.
ssize_t ethtool_settings_show(struct device *d, char *buf, bool duplex)
{
    struct net_device *dev = to_net_dev(d);
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    struct ethtool_cmd cmd;
    if (netif_running(dev) && !__ethtool_get_settings(dev, &cmd)) {
        if (duplex)
            ret = sprintf(buf, "%s\n", cmd.duplex == DUPLEX_HALF ? "half" : cmd.duplex == DUPLEX_FULL ? "full" : "unknown");
        else
            ret = sprintf(buf, "%u\n", (unsigned int)cmd.speed | (unsigned int)cmd.speed_hi << 16);
    }
    rtnl_unlock();
    return ret;
}

ssize_t speed_show(struct device *d, struct device_attribute *, char *buf) { return ethtool_settings_show(d, buf, false); }
ssize_t duplex_show(struct device *d, struct device_attribute *, char *buf) { return ethtool_settings_show(d, buf, true); }

ssize_t ifalias_show(struct device *d, struct device_attribute *, char *buf)
{
    const struct net_device *dev = to_net_dev(d);
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = 0;
    if (dev->ifalias)
        ret = sprintf(buf, "%s\n", dev->ifalias);
    rtnl_unlock();
    return ret;
}

ssize_t ifalias_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
    struct net_device *dev = to_net_dev(d);
    if (!net_admin_in_dev_ns(dev))
        return -EPERM;
    size_t count = len;
    if (count > 0 && buf[count - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall();
    int ret = dev_set_alias(dev, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : (ssize_t)len;
}

ssize_t phys_port_id_show(struct device *d, struct device_attribute *, char *buf)
{
    struct net_device *dev = to_net_dev(d);
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(dev)) {
        struct netdev_phys_port_id ppid;
        ret = dev_get_phys_port_id(dev, &ppid);
        if (!ret)
            ret = hex_line(buf, ppid.id, ppid.id_len, 0);
    }
    rtnl_unlock();
    return ret;
}

ssize_t tx_queue_len_store(struct device *d, struct device_attribute *attr, const char *buf, size_t len)
{
    // The queue length sizes memory every namespace shares.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return field_store<set_tx_queue_len>(d, attr, buf, len);
}

constinit struct device_attribute net_dev_attrs[] = {
    {{"netdev_group", 0644}, field_show<fmt_group>, field_store<set_group>},
    {{"type", 0444}, field_show<fmt_type>, nullptr},
    {{"dev_id", 0444}, field_show<fmt_dev_id>, nullptr},
    {{"dev_port", 0444}, field_show<fmt_dev_port>, nullptr},
    {{"iflink", 0444}, field_show<fmt_iflink>, nullptr},
    {{"ifindex", 0444}, field_show<fmt_ifindex>, nullptr},
    {{"addr_assign_type", 0444}, field_show<fmt_addr_assign_type>, nullptr},
    {{"addr_len", 0444}, field_show<fmt_addr_len>, nullptr},
    {{"link_mode", 0444}, field_show<fmt_link_mode>, nullptr},
    {{"address", 0444}, field_show<fmt_address>, nullptr},
    {{"broadcast", 0444}, broadcast_show, nullptr},
    {{"speed", 0444}, speed_show, nullptr},
    {{"duplex", 0444}, duplex_show, nullptr},
    {{"dormant", 0444}, dormant_show, nullptr},
    {{"operstate", 0444}, operstate_show, nullptr},
    {{"carrier_changes", 0444}, carrier_changes_show, nullptr},
    {{"ifalias", 0644}, ifalias_show, ifalias_store},
    {{"carrier", 0644}, carrier_show, field_store<set_carrier>},
    {{"mtu", 0644}, field_show<fmt_mtu>, field_store<set_mtu>},
    {{"flags", 0644}, field_show<fmt_flags>, field_store<set_flags>},
    {{"tx_queue_len", 0644}, field_show<fmt_tx_queue_len>, tx_queue_len_store},
    {{"phys_port_id", 0444}, phys_port_id_show, nullptr},
};
constexpr size_t NET_DEV_ATTRS = sizeof(net_dev_attrs) / sizeof(net_dev_attrs[0]);

template <size_t... I> constexpr auto dev_attr_pointers(std::index_sequence<I...>)
{
    struct {
        struct attribute *p[sizeof...(I) + 1];
    } list = {{&net_dev_attrs[I].attr..., nullptr}};
    return list;
}

constinit auto net_class_attr_list = dev_attr_pointers(std::make_index_sequence<NET_DEV_ATTRS>());
constinit const struct attribute_group net_class_attrs = {.attrs = net_class_attr_list.p};
constinit const struct attribute_group *net_class_groups[] = {&net_class_attrs, nullptr};

// ---- Statistics.

struct netstat_attribute {
    struct device_attribute dattr;
    size_t offset; // of the counter in rtnl_link_stats64
};

ssize_t netstat_show(struct device *d, struct device_attribute *attr, char *buf)
{
    struct net_device *dev = to_net_dev(d);
    const struct netstat_attribute *a = container_of(attr, struct netstat_attribute, dattr);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(dev)) {
        struct rtnl_link_stats64 temp;
        const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
        u64 value;
        memcpy(&value, (const char *)stats + a->offset, sizeof(value));
        ret = sprintf(buf, "%llu\n", (unsigned long long)value);
    }
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETSTAT_ENTRY(field)                                                                                  \
    {{{#field, 0444}, netstat_show, nullptr}, __builtin_offsetof(struct rtnl_link_stats64, field)}

constinit struct netstat_attribute netstat_table[] = {
    NETSTAT_ENTRY(rx_packets),        NETSTAT_ENTRY(tx_packets),          NETSTAT_ENTRY(rx_bytes),
    NETSTAT_ENTRY(tx_bytes),          NETSTAT_ENTRY(rx_errors),           NETSTAT_ENTRY(tx_errors),
    NETSTAT_ENTRY(rx_dropped),        NETSTAT_ENTRY(tx_dropped),          NETSTAT_ENTRY(multicast),
    NETSTAT_ENTRY(collisions),        NETSTAT_ENTRY(rx_length_errors),    NETSTAT_ENTRY(rx_over_errors),
    NETSTAT_ENTRY(rx_crc_errors),     NETSTAT_ENTRY(rx_frame_errors),     NETSTAT_ENTRY(rx_fifo_errors),
    NETSTAT_ENTRY(rx_missed_errors),  NETSTAT_ENTRY(tx_aborted_errors),   NETSTAT_ENTRY(tx_carrier_errors),
    NETSTAT_ENTRY(tx_fifo_errors),    NETSTAT_ENTRY(tx_heartbeat_errors), NETSTAT_ENTRY(tx_window_errors),
    NETSTAT_ENTRY(rx_compressed),     NETSTAT_ENTRY(tx_compressed),
};
#undef NETSTAT_ENTRY
constexpr size_t NETSTAT_ATTRS = sizeof(netstat_table) / sizeof(netstat_table[0]);
static_assert(NETSTAT_ATTRS == 23);

template <size_t... I> constexpr auto netstat_pointers(std::index_sequence<I...>)
{
    struct {
        struct attribute *p[sizeof...(I) + 1];
    } list = {{&netstat_table[I].dattr.attr..., nullptr}};
    return list;
}

constinit auto netstat_attr_list = netstat_pointers(std::make_index_sequence<NETSTAT_ATTRS>());
constinit const struct attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attr_list.p};

// Wireless devices carry the directory; its contents belong to the
// wireless extensions, which have no attributes here.
constinit struct attribute *wireless_attrs[] = {nullptr};
constinit const struct attribute_group wireless_group = {.name = "wireless", .attrs = wireless_attrs};

// ---- The class.

int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
    struct net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Runs after the last reference: the device core has released it.
void netdev_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    netdev_freemem(dev);
}

const void *net_namespace(struct device *d) { return dev_net(to_net_dev(d)); }

struct class_ net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
};

// ---- Receive queue objects: packet steering.

struct rx_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_rx_queue *queue, struct rx_queue_attribute *attr, const char *buf, size_t len);
};

// A queue object's files reach the queue through the attribute's own
// handlers; a file without one reads or writes as an I/O error.
template <typename Queue, typename QueueAttr>
ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, QueueAttr, attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(container_of(kobj, Queue, kobj), attribute, buf);
}

template <typename Queue, typename QueueAttr>
ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, QueueAttr, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(container_of(kobj, Queue, kobj), attribute, buf, count);
}

constinit const struct sysfs_ops rx_queue_sysfs_ops = {
    .show = queue_attr_show<struct netdev_rx_queue, struct rx_queue_attribute>,
    .store = queue_attr_store<struct netdev_rx_queue, struct rx_queue_attribute>,
};

// One for the maps, one for the flow tables: writers of different queues
// are rare and short.
DEFINE_SPINLOCK(rps_map_lock);
DEFINE_SPINLOCK(rps_dev_flow_lock);

// The steering maps and flow tables leave through these after a grace
// period; the switch that makes the receive path look at them counts the
// maps.
void rps_map_drop(struct rps_map *old)
{
    if (!old)
        return;
    kfree_rcu(old, rcu);
    __atomic_fetch_sub(&rps_needed, 1, __ATOMIC_RELAXED);
}

void rps_dev_flow_table_free(struct callback_head *rcu)
{
    vfree(container_of(rcu, struct rps_dev_flow_table, rcu));
}

void rps_dev_flow_table_drop(struct rps_dev_flow_table *old)
{
    if (old)
        call_rcu(&old->rcu, rps_dev_flow_table_free);
}

ssize_t show_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *, char *buf)
{
    cpumask mask;
    cpumask_clear(&mask);
    rcu_read_lock();
    const struct rps_map *map = rcu_dereference(queue->rps_map);
    if (map)
        for (unsigned int i = 0; i < map->len; i++)
            cpumask_set_cpu(map->cpus[i], &mask);
    rcu_read_unlock();
    return cpumask_line(buf, &mask);
}

// A steering map's CPUs, as an administrator writes them.
int store_cpumask(const char *buf, size_t len, cpumask *mask)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return bitmap_parse(buf, (unsigned int)len, mask->bits, nr_cpumask_bits);
}

ssize_t store_rps_map(struct netdev_rx_queue *queue, struct rx_queue_attribute *, const char *buf, size_t len)
{
    cpumask mask;
    int err = store_cpumask(buf, len, &mask);
    if (err)
        return err;
    size_t size = sizeof(struct rps_map) + cpumask_weight(&mask) * sizeof(u16);
    if (size < L1_CACHE_BYTES)
        size = L1_CACHE_BYTES;
    struct rps_map *map = static_cast<struct rps_map *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!map)
        return -ENOMEM;
    unsigned int i = 0;
    unsigned int cpu;
    for_each_cpu(cpu, &mask)
        if (cpu_online(cpu))
            map->cpus[i++] = (u16)cpu;
    if (i) {
        map->len = i;
    } else {
        kfree(map);
        map = nullptr;
    }

    spin_lock(&rps_map_lock);
    struct rps_map *old = queue->rps_map;
    rcu_assign_pointer(queue->rps_map, map);
    spin_unlock(&rps_map_lock);

    if (map)
        __atomic_fetch_add(&rps_needed, 1, __ATOMIC_RELAXED);
    rps_map_drop(old);
    return (ssize_t)len;
}

ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, struct rx_queue_attribute *, char *buf)
{
    unsigned long val = 0;
    rcu_read_lock();
    const struct rps_dev_flow_table *table = rcu_dereference(queue->rps_flow_table);
    if (table)
        val = (unsigned long)table->mask + 1;
    rcu_read_unlock();
    return sprintf(buf, "%lu\n", val);
}

// Above this mask the table's size in bytes would not fit a word.
constexpr unsigned long RPS_DEV_FLOW_MASK_MAX = 0x1FFFFFFD;

ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, struct rx_queue_attribute *, const char *buf,
                                     size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long count;
    int rc = kstrtoul(buf, 0, &count);
    if (rc < 0)
        return rc;
    struct rps_dev_flow_table *table = nullptr;
    if (count) {
        // Round up to a power of two: fill every bit below the top one.
        unsigned long mask = count - 1;
        for (unsigned int shift = 1; shift < sizeof(mask) * 8; shift <<= 1)
            mask |= mask >> shift;
        if (mask > RPS_DEV_FLOW_MASK_MAX)
            return -EINVAL;
        table = static_cast<struct rps_dev_flow_table *>(
            vmalloc(sizeof(struct rps_dev_flow_table) + (mask + 1) * sizeof(struct rps_dev_flow)));
        if (!table)
            return -ENOMEM;
        table->mask = (unsigned int)mask;
        for (unsigned long i = 0; i <= mask; i++) {
            table->flows[i].cpu = RPS_NO_CPU;
            table->flows[i].filter = 0;
            table->flows[i].last_qtail = 0;
        }
    }

    spin_lock(&rps_dev_flow_lock);
    struct rps_dev_flow_table *old = queue->rps_flow_table;
    rcu_assign_pointer(queue->rps_flow_table, table);
    spin_unlock(&rps_dev_flow_lock);

    rps_dev_flow_table_drop(old);
    return (ssize_t)len;
}

constinit struct rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
constinit struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
    {"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt};

constinit struct attribute *rx_queue_default_attrs[] = {
    &rps_cpus_attribute.attr,
    &rps_dev_flow_table_cnt_attribute.attr,
    nullptr,
};

const void *queue_namespace_of(struct net_device *dev)
{
    struct device *d = &dev->dev;
    if (d->class_ && d->class_->ns_type)
        return d->class_->namespace_(d);
    return nullptr;
}

void rx_queue_release(struct kobject *kobj)
{
    struct netdev_rx_queue *queue = container_of(kobj, struct netdev_rx_queue, kobj);
    // Nobody writes the queue's files any more: the swaps' locks are not
    // needed to take the pointers.
    struct rps_map *map = queue->rps_map;
    RCU_INIT_POINTER(queue->rps_map, (struct rps_map *)nullptr);
    rps_map_drop(map);
    struct rps_dev_flow_table *table = queue->rps_flow_table;
    RCU_INIT_POINTER(queue->rps_flow_table, (struct rps_dev_flow_table *)nullptr);
    rps_dev_flow_table_drop(table);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void *rx_queue_namespace(struct kobject *kobj)
{
    return queue_namespace_of(container_of(kobj, struct netdev_rx_queue, kobj)->dev);
}

struct kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = rx_queue_default_attrs,
    .namespace_ = rx_queue_namespace,
};

// ---- Transmit queue objects: timeouts, transmit steering, byte queue
// limits.

struct netdev_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, char *buf);
    ssize_t (*store)(struct netdev_queue *queue, struct netdev_queue_attribute *attr, const char *buf, size_t len);
};

constinit const struct sysfs_ops netdev_queue_sysfs_ops = {
    .show = queue_attr_show<struct netdev_queue, struct netdev_queue_attribute>,
    .store = queue_attr_store<struct netdev_queue, struct netdev_queue_attribute>,
};

ssize_t show_trans_timeout(struct netdev_queue *queue, struct netdev_queue_attribute *, char *buf)
{
    spin_lock_irq(&queue->_xmit_lock);
    unsigned long trans_timeout = queue->trans_timeout;
    spin_unlock_irq(&queue->_xmit_lock);
    return sprintf(buf, "%lu", trans_timeout);
}

unsigned int get_netdev_queue_index(const struct netdev_queue *queue)
{
    const struct net_device *dev = queue->dev;
    unsigned int i = (unsigned int)(queue - dev->_tx);
    BUG_ON(i >= dev->num_tx_queues);
    return i;
}

ssize_t show_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *, char *buf)
{
    struct net_device *dev = queue->dev;
    u16 index = (u16)get_netdev_queue_index(queue);
    cpumask mask;
    cpumask_clear(&mask);
    rcu_read_lock();
    const struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            const struct xps_map *map = rcu_dereference(dev_maps->cpu_map[cpu]);
            if (!map)
                continue;
            for (unsigned int j = 0; j < map->len; j++) {
                if (map->queues[j] == index) {
                    cpumask_set_cpu(cpu, &mask);
                    break;
                }
            }
        }
    }
    rcu_read_unlock();
    return cpumask_line(buf, &mask);
}

ssize_t store_xps_map(struct netdev_queue *queue, struct netdev_queue_attribute *, const char *buf, size_t len)
{
    cpumask mask;
    int err = store_cpumask(buf, len, &mask);
    if (err)
        return err;
    err = netif_set_xps_queue(queue->dev, &mask, (u16)get_netdev_queue_index(queue));
    return err ? err : (ssize_t)len;
}

constinit struct netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, show_trans_timeout, nullptr};
constinit struct netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, show_xps_map, store_xps_map};

constinit struct attribute *netdev_queue_default_attrs[] = {
    &queue_trans_timeout.attr,
    &xps_cpus_attribute.attr,
    nullptr,
};

// A limit: "max" (newline or not) or a decimal count up to the maximum.
int bql_set(const char *buf, unsigned int *pvalue)
{
    if (!strncmp(buf, "max", 3) && (buf[3] == '\0' || (buf[3] == '\n' && buf[4] == '\0'))) {
        *pvalue = DQL_MAX_LIMIT;
        return 0;
    }
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    if (value > DQL_MAX_LIMIT)
        return -EINVAL;
    *pvalue = value;
    return 0;
}

template <unsigned int dql::*Field> ssize_t bql_show(struct netdev_queue *queue, struct netdev_queue_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", queue->dql.*Field);
}

template <unsigned int dql::*Field>
ssize_t bql_store(struct netdev_queue *queue, struct netdev_queue_attribute *, const char *buf, size_t len)
{
    unsigned int value;
    int err = bql_set(buf, &value);
    if (err < 0)
        return err;
    queue->dql.*Field = value;
    return (ssize_t)len;
}

ssize_t bql_show_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_set_hold_time(struct netdev_queue *queue, struct netdev_queue_attribute *, const char *buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    queue->dql.slack_hold_time = (unsigned int)msecs_to_jiffies(value);
    return (ssize_t)len;
}

ssize_t bql_show_inflight(struct netdev_queue *queue, struct netdev_queue_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

constinit struct netdev_queue_attribute bql_limit_attribute = {
    {"limit", 0644}, bql_show<&dql::limit>, bql_store<&dql::limit>};
constinit struct netdev_queue_attribute bql_limit_max_attribute = {
    {"limit_max", 0644}, bql_show<&dql::max_limit>, bql_store<&dql::max_limit>};
constinit struct netdev_queue_attribute bql_limit_min_attribute = {
    {"limit_min", 0644}, bql_show<&dql::min_limit>, bql_store<&dql::min_limit>};
constinit struct netdev_queue_attribute bql_hold_time_attribute = {
    {"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
constinit struct netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

constinit struct attribute *dql_attrs[] = {
    &bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};

constinit const struct attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

void netdev_queue_release(struct kobject *kobj)
{
    struct netdev_queue *queue = container_of(kobj, struct netdev_queue, kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

const void *netdev_queue_namespace(struct kobject *kobj)
{
    return queue_namespace_of(container_of(kobj, struct netdev_queue, kobj)->dev);
}

struct kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = netdev_queue_default_attrs,
    .namespace_ = netdev_queue_namespace,
};

int rx_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_rx_queue *queue = dev->_rx + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error) {
        // The put would drop a device reference never taken.
        kobj->ktype = nullptr;
        kobject_put(kobj);
        return error;
    }
    if (dev->sysfs_rx_queue_group) {
        error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
        if (error) {
            kobj->ktype = nullptr;
            kobject_put(kobj);
            return error;
        }
    }
    kobject_uevent(kobj, KOBJ_ADD);
    dev_hold(queue->dev);
    return 0;
}

int netdev_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_queue *queue = dev->_tx + index;
    struct kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (!error) {
        error = sysfs_create_group(kobj, &dql_group);
        if (!error) {
            kobject_uevent(kobj, KOBJ_ADD);
            dev_hold(queue->dev);
            return 0;
        }
    }
    kobj->ktype = nullptr;
    kobject_put(kobj);
    return error;
}

int register_queue_kobjects(struct net_device *dev)
{
    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    int real_rx = (int)dev->real_num_rx_queues;
    int real_tx = (int)dev->real_num_tx_queues;
    int error = net_rx_queue_update_kobjects(dev, 0, real_rx);
    if (error) {
        real_rx = 0;
        real_tx = 0;
        goto error;
    }
    error = netdev_queue_update_kobjects(dev, 0, real_tx);
    if (error) {
        real_tx = 0;
        goto error;
    }
    return 0;

error:
    netdev_queue_update_kobjects(dev, real_tx, 0);
    net_rx_queue_update_kobjects(dev, real_rx, 0);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
    return error;
}

void remove_queue_kobjects(struct net_device *dev)
{
    net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
}

bool class_registered;

} // namespace

extern "C" {

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    // On failure this removes the ones just added.
    while (--i >= new_num) {
        if (dev->sysfs_rx_queue_group)
            sysfs_remove_group(&dev->_rx[i].kobj, dev->sysfs_rx_queue_group);
        kobject_put(&dev->_rx[i].kobj);
    }
    return error;
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        sysfs_remove_group(&dev->_tx[i].kobj, &dql_group);
        kobject_put(&dev->_tx[i].kobj);
    }
    return error;
}

int netdev_register_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    dev->groups = ndev->sysfs_groups;
    dev_set_name(dev, "%s", ndev->name);

    // A driver's own group may sit in slot 0.
    const struct attribute_group **groups = ndev->sysfs_groups;
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (ndev->ieee80211_ptr || ndev->wireless_handlers)
        *groups++ = &wireless_group;

    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        device_del(dev);
        return error;
    }
    // Runtime power management would be told here to allocate without
    // I/O for this device; nothing runs runtime power management yet, so
    // there is nothing to mark.
    return 0;
}

void netdev_unregister_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    kobject_get(&dev->kobj);
    remove_queue_kobjects(ndev);
    device_del(dev);
    // The reference taken above keeps the record until the device core's
    // final release drops it (netdev_run_todo), beside free_netdev's.
}

int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

// Registers the namespace type and the class; the network start-up calls
// it before any device registers (a second call does nothing).
int netdev_kobject_init(void)
{
    if (class_registered)
        return 0;
    kobj_ns_type_register(&net_ns_type_operations);
    int error = class_register(&net_class);
    if (!error)
        class_registered = true;
    return error;
}

} // extern "C"

namespace {

int __init net_class_init(void)
{
    int error = netdev_kobject_init();
    if (error)
        panic("Could not register the network device class: %d", error);
    return 0;
}

} // namespace

postcore_initcall(net_class_init);
