// The ethtool command interface: SIOCETHTOOL's dispatch, its privilege
// rule, the conversion between the user records and the driver's
// `ethtool_ops`, and the device's wanted offload features.
//
// Every command runs under the RTNL mutex, which the ioctl layer holds;
// only identify lets go of it while it waits.  Records are copied in and
// out whole: a driver never sees a user pointer.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/ethtool.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/if.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "tx-lockless",
    "netns-local",
    "rx-gro",
    "rx-lro",
    "tx-tcp-segmentation",
    "tx-udp-fragmentation",
    "tx-gso-robust",
    "tx-tcp-ecn-segmentation",
    "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",
    "tx-gre-segmentation",
    "",
    "tx-ipip-segmentation",
    "tx-sit-segmentation",
    "tx-udp_tnl-segmentation",
    "",
    "tx-mpls-segmentation",
    "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",
    "fcoe-mtu",
    "rx-ntuple-filter",
    "rx-hashing",
    "rx-checksum",
    "tx-nocache-copy",
    "loopback",
    "rx-fcs",
    "rx-all",
    "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",
    "l2-fwd-offload",
    "busy-poll",
};

namespace {

constexpr netdev_features_t F(int bit) { return netif_f(bit); }

// The feature words user space sees: two 32-bit blocks.
constexpr unsigned int ETHTOOL_DEV_FEATURE_WORDS = (NETDEV_FEATURE_COUNT + 31) / 32;
constexpr netdev_features_t NETIF_F_ETHTOOL_BITS = (netdev_features_t(1) << NETDEV_FEATURE_COUNT) - 1;
constexpr netdev_features_t NETIF_F_NEVER_CHANGE =
    F(NETIF_F_VLAN_CHALLENGED_BIT) | F(NETIF_F_LLTX_BIT) | F(NETIF_F_NETNS_LOCAL_BIT);
static_assert(NETIF_F_NEVER_CHANGE == 0x3400);

// Larger EEPROM transfers move through one page in chunks of this size.
constexpr u32 EEPROM_CHUNK = PAGE_SIZE;
static_assert(EEPROM_CHUNK == 4096);

// Rules one GRXCLSRLALL may ask for.
constexpr u32 MAX_RULE_LOCS = 1u << 20;

// One identification at a time in the whole system (the driver blinks a
// LED while the caller sleeps without the RTNL).
bool ethtool_phys_id_busy;

int copy_in(void *dst, const void __user *src, size_t n) { return copy_from_user(dst, src, n) ? -EFAULT : 0; }
int copy_out(void __user *dst, const void *src, size_t n) { return copy_to_user(dst, src, n) ? -EFAULT : 0; }
void __user *uoffset(void __user *base, size_t off) { return (char __user *)base + off; }

// A record and the data that follows it in the caller's buffer.
int copy_out_with_tail(void __user *useraddr, const void *rec, size_t rec_size, const void *tail, size_t tail_size)
{
    int ret = copy_out(useraddr, rec, rec_size);
    if (!ret)
        ret = copy_out(uoffset(useraddr, rec_size), tail, tail_size);
    return ret;
}

// ---- Features.

netdev_features_t ethtool_get_feature_mask(u32 eth_cmd)
{
    switch (eth_cmd) {
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_STXCSUM:
        return F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT) |
               F(NETIF_F_SCTP_CSUM_BIT);
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_SRXCSUM:
        return F(NETIF_F_RXCSUM_BIT);
    case ETHTOOL_GSG:
    case ETHTOOL_SSG:
        return F(NETIF_F_SG_BIT);
    case ETHTOOL_GTSO:
    case ETHTOOL_STSO:
        return F(NETIF_F_TSO_BIT) | F(NETIF_F_TSO_ECN_BIT) | F(NETIF_F_TSO6_BIT);
    case ETHTOOL_GUFO:
    case ETHTOOL_SUFO:
        return F(NETIF_F_UFO_BIT);
    case ETHTOOL_GGSO:
    case ETHTOOL_SGSO:
        return F(NETIF_F_GSO_BIT);
    case ETHTOOL_GGRO:
    case ETHTOOL_SGRO:
        return F(NETIF_F_GRO_BIT);
    default:
        return 0;
    }
}

int ethtool_get_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
    struct ethtool_value edata = {ethcmd, (dev->features & ethtool_get_feature_mask(ethcmd)) ? 1u : 0u};
    return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_one_feature(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
    struct ethtool_value edata;
    if (copy_in(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (edata.data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    __netdev_update_features(dev);
    return 0;
}

// The old flags word and the feature bits it stands for.
constexpr netdev_features_t ETH_ALL_FEATURES = F(NETIF_F_LRO_BIT) | F(NETIF_F_HW_VLAN_CTAG_RX_BIT) |
                                               F(NETIF_F_HW_VLAN_CTAG_TX_BIT) | F(NETIF_F_NTUPLE_BIT) |
                                               F(NETIF_F_RXHASH_BIT);
constexpr u32 ETH_ALL_FLAGS = ETH_FLAG_LRO | ETH_FLAG_RXVLAN | ETH_FLAG_TXVLAN | ETH_FLAG_NTUPLE | ETH_FLAG_RXHASH;

u32 __ethtool_get_flags(struct net_device *dev)
{
    u32 flags = 0;
    if (dev->features & F(NETIF_F_LRO_BIT))
        flags |= ETH_FLAG_LRO;
    if (dev->features & F(NETIF_F_HW_VLAN_CTAG_RX_BIT))
        flags |= ETH_FLAG_RXVLAN;
    if (dev->features & F(NETIF_F_HW_VLAN_CTAG_TX_BIT))
        flags |= ETH_FLAG_TXVLAN;
    if (dev->features & F(NETIF_F_NTUPLE_BIT))
        flags |= ETH_FLAG_NTUPLE;
    if (dev->features & F(NETIF_F_RXHASH_BIT))
        flags |= ETH_FLAG_RXHASH;
    return flags;
}

int __ethtool_set_flags(struct net_device *dev, u32 data)
{
    if (data & ~ETH_ALL_FLAGS)
        return -EINVAL;
    netdev_features_t features = 0;
    if (data & ETH_FLAG_LRO)
        features |= F(NETIF_F_LRO_BIT);
    if (data & ETH_FLAG_RXVLAN)
        features |= F(NETIF_F_HW_VLAN_CTAG_RX_BIT);
    if (data & ETH_FLAG_TXVLAN)
        features |= F(NETIF_F_HW_VLAN_CTAG_TX_BIT);
    if (data & ETH_FLAG_NTUPLE)
        features |= F(NETIF_F_NTUPLE_BIT);
    if (data & ETH_FLAG_RXHASH)
        features |= F(NETIF_F_RXHASH_BIT);

    // Every bit that changes must be one the hardware can change.
    netdev_features_t changed = (features ^ dev->features) & ETH_ALL_FEATURES;
    if (changed & ~dev->hw_features)
        return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

u32 feature_word(netdev_features_t f, unsigned int i) { return (u32)(f >> (32 * i)); }

int ethtool_get_features(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_gfeatures cmd = {ETHTOOL_GFEATURES, ETHTOOL_DEV_FEATURE_WORDS};
    struct ethtool_get_features_block features[ETHTOOL_DEV_FEATURE_WORDS];
    for (unsigned int i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        features[i].available = feature_word(dev->hw_features, i);
        features[i].requested = feature_word(dev->wanted_features, i);
        features[i].active = feature_word(dev->features, i);
        features[i].never_changed = feature_word(NETIF_F_NEVER_CHANGE, i);
    }
    // The caller's own size says how many blocks it has room for.
    u32 copy_size;
    if (get_user(copy_size, (u32 __user *)uoffset(useraddr, __builtin_offsetof(ethtool_gfeatures, size))))
        return -EFAULT;
    if (copy_size > ETHTOOL_DEV_FEATURE_WORDS)
        copy_size = ETHTOOL_DEV_FEATURE_WORDS;
    if (copy_out(useraddr, &cmd, sizeof(cmd)))
        return -EFAULT;
    return copy_out(uoffset(useraddr, sizeof(cmd)), features, copy_size * sizeof(features[0]));
}

int ethtool_set_features(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_sfeatures cmd;
    if (copy_in(&cmd, useraddr, sizeof(cmd)))
        return -EFAULT;
    if (cmd.size != ETHTOOL_DEV_FEATURE_WORDS)
        return -EINVAL;
    struct ethtool_set_features_block features[ETHTOOL_DEV_FEATURE_WORDS];
    if (copy_in(features, uoffset(useraddr, sizeof(cmd)), sizeof(features)))
        return -EFAULT;
    netdev_features_t valid = 0, wanted = 0;
    for (unsigned int i = 0; i < ETHTOOL_DEV_FEATURE_WORDS; i++) {
        valid |= (netdev_features_t)features[i].valid << (32 * i);
        wanted |= (netdev_features_t)features[i].requested << (32 * i);
    }
    if (valid & ~NETIF_F_ETHTOOL_BITS)
        return -EINVAL;
    if (valid & NETIF_F_NEVER_CHANGE)
        return -EINVAL;
    int ret = 0;
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

// ---- String sets.

int __ethtool_get_sset_count(struct net_device *dev, int sset)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (sset == ETH_SS_FEATURES)
        return (int)NETDEV_FEATURE_COUNT;
    if (ops->get_sset_count && ops->get_strings)
        return ops->get_sset_count(dev, sset);
    return -EOPNOTSUPP;
}

void __ethtool_get_strings(struct net_device *dev, u32 stringset, u8 *data)
{
    if (stringset == ETH_SS_FEATURES)
        memcpy(data, netdev_features_strings, sizeof(netdev_features_strings));
    else
        dev->ethtool_ops->get_strings(dev, stringset, data);
}

int ethtool_get_drvinfo(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_drvinfo info;
    memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GDRVINFO;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    // Counts the driver did not fill come from its own operations.
    if (ops->get_sset_count) {
        int rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            info.testinfo_len = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            info.n_stats = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info.n_priv_flags = (u32)rc;
    }
    if (ops->get_regs_len)
        info.regdump_len = (u32)ops->get_regs_len(dev);
    if (ops->get_eeprom_len)
        info.eedump_len = (u32)ops->get_eeprom_len(dev);
    return copy_out(useraddr, &info, sizeof(info));
}

int ethtool_get_sset_info(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_sset_info info;
    if (copy_in(&info, useraddr, sizeof(info)))
        return -EFAULT;
    u64 sset_mask = info.sset_mask;
    if (!sset_mask)
        return 0;
    unsigned int n_bits = (unsigned int)__builtin_popcountll(sset_mask);
    u32 *info_buf = (u32 *)kzalloc(n_bits * sizeof(u32), GFP_USER_CTX);
    if (!info_buf)
        return -ENOMEM;
    // Bits without a set are dropped from the mask handed back.
    info.sset_mask = 0;
    info.reserved = 0;
    info.cmd = ETHTOOL_GSSET_INFO;
    unsigned int n = 0;
    for (int i = 0; i < 64; i++) {
        if (!(sset_mask & (u64(1) << i)))
            continue;
        int rc = __ethtool_get_sset_count(dev, i);
        if (rc >= 0) {
            info.sset_mask |= u64(1) << i;
            info_buf[n++] = (u32)rc;
        }
    }
    int ret = copy_out_with_tail(useraddr, &info, sizeof(info), info_buf, n * sizeof(u32));
    kfree(info_buf);
    return ret;
}

int ethtool_get_strings(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_gstrings gstrings;
    if (copy_in(&gstrings, useraddr, sizeof(gstrings)))
        return -EFAULT;
    int ret = __ethtool_get_sset_count(dev, (int)gstrings.string_set);
    if (ret < 0)
        return ret;
    gstrings.len = (u32)ret;
    u8 *data = (u8 *)kzalloc((size_t)gstrings.len * ETH_GSTRING_LEN, GFP_USER_CTX);
    if (!data)
        return -ENOMEM;
    __ethtool_get_strings(dev, gstrings.string_set, data);
    ret = copy_out_with_tail(useraddr, &gstrings, sizeof(gstrings), data, (size_t)gstrings.len * ETH_GSTRING_LEN);
    kfree(data);
    return ret;
}

// ---- Link, registers, wake-on-LAN, message level.

int ethtool_get_settings(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_cmd cmd;
    int err = __ethtool_get_settings(dev, &cmd);
    if (err < 0)
        return err;
    return copy_out(useraddr, &cmd, sizeof(cmd));
}

int ethtool_get_regs(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_regs || !ops->get_regs_len)
        return -EOPNOTSUPP;
    struct ethtool_regs regs;
    if (copy_in(&regs, useraddr, sizeof(regs)))
        return -EFAULT;
    int reglen = ops->get_regs_len(dev);
    if (reglen < 0)
        return reglen;
    if (regs.len > (u32)reglen)
        regs.len = (u32)reglen;
    void *regbuf = nullptr;
    if (reglen) {
        regbuf = vzalloc((unsigned long)reglen);
        if (!regbuf)
            return -ENOMEM;
    }
    ops->get_regs(dev, &regs, regbuf);
    int ret = copy_out(useraddr, &regs, sizeof(regs));
    if (!ret && regs.len)
        ret = copy_out(uoffset(useraddr, sizeof(regs)), regbuf, regs.len);
    vfree(regbuf);
    return ret;
}

int ethtool_get_value(struct net_device *dev, void __user *useraddr, u32 cmd, u32 (*getter)(struct net_device *))
{
    if (!getter)
        return -EOPNOTSUPP;
    struct ethtool_value edata = {cmd, getter(dev)};
    return copy_out(useraddr, &edata, sizeof(edata));
}

int ethtool_set_value_void(struct net_device *dev, void __user *useraddr, void (*setter)(struct net_device *, u32))
{
    if (!setter)
        return -EOPNOTSUPP;
    struct ethtool_value edata;
    if (copy_in(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    setter(dev, edata.data);
    return 0;
}

int ethtool_set_value(struct net_device *dev, void __user *useraddr, int (*setter)(struct net_device *, u32))
{
    if (!setter)
        return -EOPNOTSUPP;
    struct ethtool_value edata;
    if (copy_in(&edata, useraddr, sizeof(edata)))
        return -EFAULT;
    return setter(dev, edata.data);
}

int ethtool_nway_reset(struct net_device *dev)
{
    if (!dev->ethtool_ops->nway_reset)
        return -EOPNOTSUPP;
    return dev->ethtool_ops->nway_reset(dev);
}

int ethtool_get_link(struct net_device *dev, void __user *useraddr)
{
    if (!dev->ethtool_ops->get_link)
        return -EOPNOTSUPP;
    struct ethtool_value edata = {ETHTOOL_GLINK, (netif_running(dev) && dev->ethtool_ops->get_link(dev)) ? 1u : 0u};
    return copy_out(useraddr, &edata, sizeof(edata));
}

// ---- EEPROMs.

using eeprom_getter = int (*)(struct net_device *, struct ethtool_eeprom *, u8 *);

// Moves the record's [offset, offset + len) in chunks of at most a page,
// each through `step` with the part of the user buffer it belongs to.
// The record is left at the first chunk not moved; `done` counts the
// bytes moved before it.
template <typename Step>
int eeprom_chunks(struct ethtool_eeprom *eeprom, void __user *userbuf, u32 *done, Step step)
{
    u32 bytes_remaining = eeprom->len;
    *done = 0;
    while (bytes_remaining > 0) {
        eeprom->len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
        int ret = step(uoffset(userbuf, *done));
        if (ret)
            return ret;
        *done += eeprom->len;
        eeprom->offset += eeprom->len;
        bytes_remaining -= eeprom->len;
    }
    return 0;
}

// Reads [offset, offset + len) of an EEPROM of `total_len` bytes in
// chunks, each copied out as it arrives; the record goes back with the
// bytes actually delivered.
int ethtool_get_any_eeprom(struct net_device *dev, void __user *useraddr, eeprom_getter getter, u32 total_len)
{
    struct ethtool_eeprom eeprom;
    if (copy_in(&eeprom, useraddr, sizeof(eeprom)))
        return -EFAULT;
    // Neither wrapping nor empty, and inside the EEPROM.
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > total_len)
        return -EINVAL;
    u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_USER_CTX);
    if (!data)
        return -ENOMEM;
    u32 done;
    int ret = eeprom_chunks(&eeprom, uoffset(useraddr, sizeof(eeprom)), &done, [&](void __user *userbuf) {
        int err = getter(dev, &eeprom, data);
        if (err)
            return err;
        return copy_out(userbuf, data, eeprom.len);
    });
    // What was asked for first, and what was delivered.
    eeprom.len = done;
    eeprom.offset -= done;
    if (copy_out(useraddr, &eeprom, sizeof(eeprom)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_get_eeprom(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_eeprom, (u32)ops->get_eeprom_len(dev));
}

int ethtool_set_eeprom(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len)
        return -EOPNOTSUPP;
    struct ethtool_eeprom eeprom;
    if (copy_in(&eeprom, useraddr, sizeof(eeprom)))
        return -EFAULT;
    if (eeprom.offset + eeprom.len <= eeprom.offset)
        return -EINVAL;
    if (eeprom.offset + eeprom.len > (u32)ops->get_eeprom_len(dev))
        return -EINVAL;
    u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_USER_CTX);
    if (!data)
        return -ENOMEM;
    u32 done;
    int ret = eeprom_chunks(&eeprom, uoffset(useraddr, sizeof(eeprom)), &done, [&](const void __user *userbuf) {
        if (copy_in(data, userbuf, eeprom.len))
            return -EFAULT;
        return ops->set_eeprom(dev, &eeprom, data);
    });
    kfree(data);
    return ret;
}

int ethtool_get_module_eeprom(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_module_info || !ops->get_module_eeprom)
        return -EOPNOTSUPP;
    struct ethtool_modinfo modinfo;
    memset(&modinfo, 0, sizeof(modinfo));
    int ret = ops->get_module_info(dev, &modinfo);
    if (ret)
        return ret;
    return ethtool_get_any_eeprom(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

// ---- Records a driver fills or takes whole.

template <typename Rec>
int ethtool_get_record(struct net_device *dev, void __user *useraddr, u32 cmd, int (*getter)(struct net_device *, Rec *))
{
    if (!getter)
        return -EOPNOTSUPP;
    Rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.cmd = cmd;
    int ret = getter(dev, &rec);
    if (ret)
        return ret;
    return copy_out(useraddr, &rec, sizeof(rec));
}

template <typename Rec>
int ethtool_get_record_void(struct net_device *dev, void __user *useraddr, u32 cmd,
                            void (*getter)(struct net_device *, Rec *))
{
    if (!getter)
        return -EOPNOTSUPP;
    Rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.cmd = cmd;
    getter(dev, &rec);
    return copy_out(useraddr, &rec, sizeof(rec));
}

template <typename Rec>
int ethtool_set_record(struct net_device *dev, void __user *useraddr, int (*setter)(struct net_device *, Rec *))
{
    if (!setter)
        return -EOPNOTSUPP;
    Rec rec;
    if (copy_in(&rec, useraddr, sizeof(rec)))
        return -EFAULT;
    return setter(dev, &rec);
}

// The record goes back to the caller after a successful call.
template <typename Rec>
int ethtool_call_record(struct net_device *dev, void __user *useraddr, int (*op)(struct net_device *, Rec *))
{
    if (!op)
        return -EOPNOTSUPP;
    Rec rec;
    if (copy_in(&rec, useraddr, sizeof(rec)))
        return -EFAULT;
    int ret = op(dev, &rec);
    if (ret)
        return ret;
    return copy_out(useraddr, &rec, sizeof(rec));
}

int ethtool_flash_device(struct net_device *dev, void __user *useraddr)
{
    if (!dev->ethtool_ops->flash_device)
        return -EOPNOTSUPP;
    struct ethtool_flash efl;
    if (copy_in(&efl, useraddr, sizeof(efl)))
        return -EFAULT;
    efl.data[ETHTOOL_FLASH_MAX_FILENAME - 1] = 0;
    return dev->ethtool_ops->flash_device(dev, &efl);
}

int ethtool_reset(struct net_device *dev, void __user *useraddr)
{
    if (!dev->ethtool_ops->reset)
        return -EOPNOTSUPP;
    struct ethtool_value reset;
    if (copy_in(&reset, useraddr, sizeof(reset)))
        return -EFAULT;
    int ret = dev->ethtool_ops->reset(dev, &reset.data);
    if (ret)
        return ret;
    return copy_out(useraddr, &reset, sizeof(reset));
}

// ---- Self test and statistics: a count from the driver's string set,
// then that many 64-bit values after the record.

template <typename Rec, uint32_t Rec::*Count>
int ethtool_get_u64_set(struct net_device *dev, void __user *useraddr, int sset,
                        void (*fill)(struct net_device *, Rec *, u64 *))
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!fill || !ops->get_sset_count)
        return -EOPNOTSUPP;
    int n = ops->get_sset_count(dev, sset);
    if (n < 0)
        return n;
    WARN_ON(n == 0);
    Rec rec;
    if (copy_in(&rec, useraddr, sizeof(rec)))
        return -EFAULT;
    rec.*Count = (u32)n;
    u64 *data = (u64 *)kmalloc((size_t)n * sizeof(u64), GFP_USER_CTX);
    if (!data)
        return -ENOMEM;
    fill(dev, &rec, data);
    int ret = copy_out_with_tail(useraddr, &rec, sizeof(rec), data, rec.*Count * sizeof(u64));
    kfree(data);
    return ret;
}

int ethtool_self_test(struct net_device *dev, void __user *useraddr)
{
    return ethtool_get_u64_set<ethtool_test, &ethtool_test::len>(dev, useraddr, ETH_SS_TEST,
                                                                 dev->ethtool_ops->self_test);
}

int ethtool_get_stats(struct net_device *dev, void __user *useraddr)
{
    return ethtool_get_u64_set<ethtool_stats, &ethtool_stats::n_stats>(dev, useraddr, ETH_SS_STATS,
                                                                       dev->ethtool_ops->get_ethtool_stats);
}

int ethtool_get_perm_addr(struct net_device *dev, void __user *useraddr)
{
    struct ethtool_perm_addr epaddr;
    if (copy_in(&epaddr, useraddr, sizeof(epaddr)))
        return -EFAULT;
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_out(useraddr, &epaddr, sizeof(epaddr)))
        return -EFAULT;
    return copy_out(uoffset(useraddr, sizeof(epaddr)), dev->perm_addr, epaddr.size);
}

// ---- Identify.

int ethtool_phys_id(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_phys_id)
        return -EOPNOTSUPP;
    if (ethtool_phys_id_busy)
        return -EBUSY;
    struct ethtool_value id;
    if (copy_in(&id, useraddr, sizeof(id)))
        return -EFAULT;
    int rc = ops->set_phys_id(dev, ETHTOOL_ID_ACTIVE);
    if (rc < 0)
        return rc;

    // The busy flag changes only under the RTNL: a second request sees it
    // set for as long as this one runs, with or without the lock.
    ethtool_phys_id_busy = true;
    dev_hold(dev);
    rtnl_unlock();

    if (rc == 0) {
        // The hardware blinks by itself.
        schedule_timeout_interruptible(id.data ? (long)id.data * HZ : MAX_SCHEDULE_TIMEOUT);
    } else {
        // ON/OFF steps at 2 * rc per second.
        int n = rc * 2;
        long interval = HZ / n;
        u64 count = (u64)id.data;
        do {
            for (int i = n; i > 0; i--) {
                rtnl_lock();
                rc = ops->set_phys_id(dev, (i & 1) ? ETHTOOL_ID_OFF : ETHTOOL_ID_ON);
                rtnl_unlock();
                if (rc)
                    break;
                schedule_timeout_interruptible(interval);
                if (signal_pending(current))
                    break;
            }
        } while (!signal_pending(current) && (id.data == 0 || --count > 0));
    }

    rtnl_lock();
    dev_put(dev);
    ethtool_phys_id_busy = false;
    (void)ops->set_phys_id(dev, ETHTOOL_ID_INACTIVE);
    return rc;
}

// ---- Receive flow classification and hashing.

// The flow-hash commands' record ends before the flow specification.
size_t rxnfc_size(bool flow_hash) { return flow_hash ? __builtin_offsetof(ethtool_rxnfc, fs) : sizeof(ethtool_rxnfc); }

// The part of the record the caller has; the rest reads as zero.
int rxnfc_copy_in(struct ethtool_rxnfc *info, const void __user *useraddr, size_t size)
{
    memset(info, 0, sizeof(*info));
    return copy_in(info, useraddr, size);
}

int ethtool_get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxnfc)
        return -EOPNOTSUPP;
    size_t info_size = rxnfc_size(cmd == ETHTOOL_GRXFH);
    struct ethtool_rxnfc info;
    if (rxnfc_copy_in(&info, useraddr, info_size))
        return -EFAULT;
    u32 *rule_buf = nullptr;
    if (info.cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt > 0) {
        if (info.rule_cnt > MAX_RULE_LOCS)
            return -ENOMEM;
        rule_buf = (u32 *)kzalloc(info.rule_cnt * sizeof(u32), GFP_USER_CTX);
        if (!rule_buf)
            return -ENOMEM;
    }
    int ret = ops->get_rxnfc(dev, &info, rule_buf);
    if (ret >= 0) {
        ret = copy_out(useraddr, &info, info_size);
        if (!ret && rule_buf)
            ret = copy_out(uoffset(useraddr, info_size), rule_buf, info.rule_cnt * sizeof(u32));
    }
    kfree(rule_buf);
    return ret;
}

int ethtool_set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxnfc)
        return -EOPNOTSUPP;
    size_t info_size = rxnfc_size(cmd == ETHTOOL_SRXFH);
    struct ethtool_rxnfc info;
    if (rxnfc_copy_in(&info, useraddr, info_size))
        return -EFAULT;
    int rc = ops->set_rxnfc(dev, &info);
    if (rc)
        return rc;
    // The driver may have chosen the new rule's location.
    if (cmd == ETHTOOL_SRXCLSRLINS)
        return copy_out(useraddr, &info, info_size);
    return 0;
}

// The ring count, for checking and spreading an indirection table.
int ethtool_rx_rings(struct net_device *dev, u32 *rings)
{
    struct ethtool_rxnfc rx_rings;
    memset(&rx_rings, 0, sizeof(rx_rings));
    rx_rings.cmd = ETHTOOL_GRXRINGS;
    int ret = dev->ethtool_ops->get_rxnfc(dev, &rx_rings, nullptr);
    if (ret)
        return ret;
    *rings = (u32)rx_rings.data;
    return 0;
}

// A table from user space, every entry a ring that exists.
int ethtool_copy_validate_indir(u32 *indir, const void __user *useraddr, u32 size, u32 rings)
{
    if (copy_in(indir, useraddr, size * sizeof(u32)))
        return -EFAULT;
    for (u32 i = 0; i < size; i++) {
        if (indir[i] >= rings)
            return -EINVAL;
    }
    return 0;
}

void ethtool_default_indir(u32 *indir, u32 size, u32 rings)
{
    for (u32 i = 0; i < size; i++)
        indir[i] = rings ? i % rings : 0;
}

int ethtool_get_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    void __user *size_addr = uoffset(useraddr, __builtin_offsetof(ethtool_rxfh_indir, size));
    u32 user_size;
    if (get_user(user_size, (u32 __user *)size_addr))
        return -EFAULT;
    if (put_user(dev_size, (u32 __user *)size_addr))
        return -EFAULT;
    // A size of 0 only asks for the table's size.
    if (user_size == 0)
        return 0;
    if (user_size != dev_size)
        return -EINVAL;
    u32 *indir = (u32 *)kzalloc(dev_size * sizeof(u32), GFP_USER_CTX);
    if (!indir)
        return -ENOMEM;
    int ret = ops->get_rxfh(dev, indir, nullptr);
    if (!ret)
        ret = copy_out(uoffset(useraddr, sizeof(ethtool_rxfh_indir)), indir, dev_size * sizeof(u32));
    kfree(indir);
    return ret;
}

int ethtool_set_rxfh_indir(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc)
        return -EOPNOTSUPP;
    u32 dev_size = ops->get_rxfh_indir_size(dev);
    if (dev_size == 0)
        return -EOPNOTSUPP;
    u32 user_size;
    if (get_user(user_size, (u32 __user *)uoffset(useraddr, __builtin_offsetof(ethtool_rxfh_indir, size))))
        return -EFAULT;
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    u32 *indir = (u32 *)kzalloc(dev_size * sizeof(u32), GFP_USER_CTX);
    if (!indir)
        return -ENOMEM;
    u32 rings;
    int ret = ethtool_rx_rings(dev, &rings);
    if (ret)
        goto out;
    if (user_size == 0)
        ethtool_default_indir(indir, dev_size, rings);
    else if ((ret = ethtool_copy_validate_indir(indir, uoffset(useraddr, sizeof(ethtool_rxfh_indir)), dev_size,
                                                rings)))
        goto out;
    ret = ops->set_rxfh(dev, indir, nullptr);
out:
    kfree(indir);
    return ret;
}

// The device's table and key sizes (one of them not empty), and the
// caller's record, which may only name the default context.
int rxfh_open(struct net_device *dev, void __user *useraddr, struct ethtool_rxfh *rxfh, u32 *indir_size,
              u32 *key_size)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    *indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
    *key_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
    if (*indir_size + *key_size == 0)
        return -EOPNOTSUPP;
    if (copy_in(rxfh, useraddr, sizeof(*rxfh)))
        return -EFAULT;
    if (rxfh->rss_context || rxfh->rsvd[0] || rxfh->rsvd[1])
        return -EINVAL;
    return 0;
}

int ethtool_get_rxfh(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_rxfh)
        return -EOPNOTSUPP;
    u32 dev_indir_size, dev_key_size;
    struct ethtool_rxfh rxfh;
    int err = rxfh_open(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size);
    if (err)
        return err;
    u32 user_indir_size = rxfh.indir_size, user_key_size = rxfh.key_size;
    rxfh.indir_size = dev_indir_size;
    rxfh.key_size = dev_key_size;
    if (copy_out(useraddr, &rxfh, sizeof(rxfh)))
        return -EFAULT;
    if (user_indir_size == 0 && user_key_size == 0)
        return 0;
    if ((user_indir_size && user_indir_size != dev_indir_size) || (user_key_size && user_key_size != dev_key_size))
        return -EINVAL;
    size_t total = dev_indir_size * sizeof(u32) + dev_key_size;
    u8 *buf = (u8 *)kzalloc(total, GFP_USER_CTX);
    if (!buf)
        return -ENOMEM;
    u32 *indir = user_indir_size ? (u32 *)buf : nullptr;
    u8 *key = user_key_size ? buf + dev_indir_size * sizeof(u32) : nullptr;
    int ret = ops->get_rxfh(dev, indir, key);
    if (!ret)
        ret = copy_out(uoffset(useraddr, sizeof(rxfh)), buf, total);
    kfree(buf);
    return ret;
}

int ethtool_set_rxfh(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->set_rxfh || !ops->get_rxnfc || !(ops->get_rxfh_key_size || ops->get_rxfh_indir_size))
        return -EOPNOTSUPP;
    u32 dev_indir_size, dev_key_size;
    struct ethtool_rxfh rxfh;
    int err = rxfh_open(dev, useraddr, &rxfh, &dev_indir_size, &dev_key_size);
    if (err)
        return err;
    // Leaving the table alone only makes sense with a new key.
    if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir_size) ||
        (rxfh.key_size && rxfh.key_size != dev_key_size) ||
        (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && rxfh.key_size == 0))
        return -EINVAL;
    u32 indir_bytes = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? dev_indir_size * (u32)sizeof(u32) : 0;
    u8 *buf = (u8 *)kzalloc(indir_bytes + dev_key_size, GFP_USER_CTX);
    if (!buf)
        return -ENOMEM;
    u32 *indir = nullptr;
    u8 *key = nullptr;
    u32 rings;
    int ret = ethtool_rx_rings(dev, &rings);
    if (ret)
        goto out;
    // The table (when given) comes first after the record, then the key.
    if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE) {
        indir = (u32 *)buf;
        if (rxfh.indir_size) {
            ret = ethtool_copy_validate_indir(indir, uoffset(useraddr, sizeof(rxfh)), rxfh.indir_size, rings);
            if (ret)
                goto out;
        } else {
            ethtool_default_indir(indir, dev_indir_size, rings);
        }
    }
    if (rxfh.key_size) {
        key = buf + indir_bytes;
        u32 user_indir_bytes = rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE ? rxfh.indir_size * (u32)sizeof(u32) : 0;
        if (copy_in(key, uoffset(useraddr, sizeof(rxfh) + user_indir_bytes), rxfh.key_size)) {
            ret = -EFAULT;
            goto out;
        }
    }
    ret = ops->set_rxfh(dev, indir, key);
out:
    kfree(buf);
    return ret;
}

// ---- Dumps and time stamping.

int ethtool_get_dump_data(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (!ops->get_dump_data || !ops->get_dump_flag)
        return -EOPNOTSUPP;
    struct ethtool_dump dump;
    if (copy_in(&dump, useraddr, sizeof(dump)))
        return -EFAULT;
    struct ethtool_dump tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
    int ret = ops->get_dump_flag(dev, &tmp);
    if (ret)
        return ret;
    u32 len = tmp.len < dump.len ? tmp.len : dump.len;
    if (!len)
        return -EFAULT;
    // The driver writes its whole dump; the caller gets what it has room for.
    dump.len = len;
    void *data = vzalloc(tmp.len);
    if (!data)
        return -ENOMEM;
    ret = ops->get_dump_data(dev, &dump, data);
    if (ret)
        goto out;
    if (dump.len != len) {
        WARN_ON(dump.len != tmp.len);
        dump.len = len;
    }
    ret = copy_out_with_tail(useraddr, &dump, sizeof(dump), data, len);
out:
    vfree(data);
    return ret;
}

int ethtool_get_ts_info(struct net_device *dev, void __user *useraddr)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    struct ethtool_ts_info info;
    memset(&info, 0, sizeof(info));
    info.cmd = ETHTOOL_GET_TS_INFO;
    int err;
    if (dev->phydev) {
        // A PHY with its own clock would answer here.
        NOT_BUILT("PHY time-stamping information");
        return -EOPNOTSUPP;
    } else if (ops->get_ts_info) {
        err = ops->get_ts_info(dev, &info);
    } else {
        info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        info.phc_index = -1;
        err = 0;
    }
    if (err)
        return err;
    return copy_out(useraddr, &info, sizeof(info));
}

// Commands anybody may use; every other number needs CAP_NET_ADMIN.
bool ethtool_cmd_is_query(u32 ethcmd)
{
    switch (ethcmd) {
    case ETHTOOL_GSET:
    case ETHTOOL_GDRVINFO:
    case ETHTOOL_GMSGLVL:
    case ETHTOOL_GLINK:
    case ETHTOOL_GCOALESCE:
    case ETHTOOL_GRINGPARAM:
    case ETHTOOL_GPAUSEPARAM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GSSET_INFO:
    case ETHTOOL_GSTRINGS:
    case ETHTOOL_GSTATS:
    case ETHTOOL_GTSO:
    case ETHTOOL_GPERMADDR:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
    case ETHTOOL_GFLAGS:
    case ETHTOOL_GPFLAGS:
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
    case ETHTOOL_GRXFHINDIR:
    case ETHTOOL_GRSSH:
    case ETHTOOL_GFEATURES:
    case ETHTOOL_GCHANNELS:
    case ETHTOOL_GET_TS_INFO:
    case ETHTOOL_GEEE:
        return true;
    default:
        return false;
    }
}

int ethtool_run(struct net_device *dev, void __user *useraddr, u32 ethcmd)
{
    const struct ethtool_ops *ops = dev->ethtool_ops;
    switch (ethcmd) {
    case ETHTOOL_GSET:
        return ethtool_get_settings(dev, useraddr);
    case ETHTOOL_SSET:
        return ethtool_set_record<ethtool_cmd>(dev, useraddr, ops->set_settings);
    case ETHTOOL_GDRVINFO:
        return ethtool_get_drvinfo(dev, useraddr);
    case ETHTOOL_GREGS:
        return ethtool_get_regs(dev, useraddr);
    case ETHTOOL_GWOL:
        return ethtool_get_record_void<ethtool_wolinfo>(dev, useraddr, ethcmd, ops->get_wol);
    case ETHTOOL_SWOL:
        return ethtool_set_record<ethtool_wolinfo>(dev, useraddr, ops->set_wol);
    case ETHTOOL_GMSGLVL:
        return ethtool_get_value(dev, useraddr, ethcmd, ops->get_msglevel);
    case ETHTOOL_SMSGLVL:
        return ethtool_set_value_void(dev, useraddr, ops->set_msglevel);
    case ETHTOOL_NWAY_RST:
        return ethtool_nway_reset(dev);
    case ETHTOOL_GLINK:
        return ethtool_get_link(dev, useraddr);
    case ETHTOOL_GEEPROM:
        return ethtool_get_eeprom(dev, useraddr);
    case ETHTOOL_SEEPROM:
        return ethtool_set_eeprom(dev, useraddr);
    case ETHTOOL_GCOALESCE:
        return ethtool_get_record<ethtool_coalesce>(dev, useraddr, ethcmd, ops->get_coalesce);
    case ETHTOOL_SCOALESCE:
        return ethtool_set_record<ethtool_coalesce>(dev, useraddr, ops->set_coalesce);
    case ETHTOOL_GRINGPARAM:
        return ethtool_get_record_void<ethtool_ringparam>(dev, useraddr, ethcmd, ops->get_ringparam);
    case ETHTOOL_SRINGPARAM:
        return ethtool_set_record<ethtool_ringparam>(dev, useraddr, ops->set_ringparam);
    case ETHTOOL_GPAUSEPARAM:
        return ethtool_get_record_void<ethtool_pauseparam>(dev, useraddr, ethcmd, ops->get_pauseparam);
    case ETHTOOL_SPAUSEPARAM:
        return ethtool_set_record<ethtool_pauseparam>(dev, useraddr, ops->set_pauseparam);
    case ETHTOOL_TEST:
        return ethtool_self_test(dev, useraddr);
    case ETHTOOL_GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case ETHTOOL_PHYS_ID:
        return ethtool_phys_id(dev, useraddr);
    case ETHTOOL_GSTATS:
        return ethtool_get_stats(dev, useraddr);
    case ETHTOOL_GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case ETHTOOL_GFLAGS:
        return ethtool_get_value(dev, useraddr, ethcmd, __ethtool_get_flags);
    case ETHTOOL_SFLAGS:
        return ethtool_set_value(dev, useraddr, __ethtool_set_flags);
    case ETHTOOL_GPFLAGS:
        return ethtool_get_value(dev, useraddr, ethcmd, ops->get_priv_flags);
    case ETHTOOL_SPFLAGS:
        return ethtool_set_value(dev, useraddr, ops->set_priv_flags);
    case ETHTOOL_GRXFH:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
        return ethtool_get_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_SRXFH:
    case ETHTOOL_SRXCLSRLDEL:
    case ETHTOOL_SRXCLSRLINS:
        return ethtool_set_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_FLASHDEV:
        return ethtool_flash_device(dev, useraddr);
    case ETHTOOL_RESET:
        return ethtool_reset(dev, useraddr);
    case ETHTOOL_GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GRXFHINDIR:
        return ethtool_get_rxfh_indir(dev, useraddr);
    case ETHTOOL_SRXFHINDIR:
        return ethtool_set_rxfh_indir(dev, useraddr);
    case ETHTOOL_GRSSH:
        return ethtool_get_rxfh(dev, useraddr);
    case ETHTOOL_SRSSH:
        return ethtool_set_rxfh(dev, useraddr);
    case ETHTOOL_GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case ETHTOOL_SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GTSO:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
        return ethtool_get_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_STXCSUM:
    case ETHTOOL_SRXCSUM:
    case ETHTOOL_SSG:
    case ETHTOOL_STSO:
    case ETHTOOL_SUFO:
    case ETHTOOL_SGSO:
    case ETHTOOL_SGRO:
        return ethtool_set_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_GCHANNELS:
        return ethtool_get_record_void<ethtool_channels>(dev, useraddr, ethcmd, ops->get_channels);
    case ETHTOOL_SCHANNELS:
        return ethtool_set_record<ethtool_channels>(dev, useraddr, ops->set_channels);
    case ETHTOOL_SET_DUMP:
        return ethtool_set_record<ethtool_dump>(dev, useraddr, ops->set_dump);
    case ETHTOOL_GET_DUMP_FLAG:
        return ethtool_call_record<ethtool_dump>(dev, useraddr, ops->get_dump_flag);
    case ETHTOOL_GET_DUMP_DATA:
        return ethtool_get_dump_data(dev, useraddr);
    case ETHTOOL_GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    case ETHTOOL_GMODULEINFO:
        return ethtool_call_record<ethtool_modinfo>(dev, useraddr, ops->get_module_info);
    case ETHTOOL_GMODULEEEPROM:
        return ethtool_get_module_eeprom(dev, useraddr);
    case ETHTOOL_GEEE:
        return ethtool_get_record<ethtool_eee>(dev, useraddr, ethcmd, ops->get_eee);
    case ETHTOOL_SEEE:
        return ethtool_set_record<ethtool_eee>(dev, useraddr, ops->set_eee);
    default:
        // Numbers without a command, and the retired n-tuple pair.
        return -EOPNOTSUPP;
    }
}

} // namespace

extern "C" {

int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops->get_settings)
        return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(struct ethtool_cmd));
    cmd->cmd = ETHTOOL_GSET;
    return dev->ethtool_ops->get_settings(dev, cmd);
}
EXPORT_SYMBOL(__ethtool_get_settings);

u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
EXPORT_SYMBOL(ethtool_op_get_link);

int ethtool_op_get_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}
EXPORT_SYMBOL(ethtool_op_get_ts_info);

int dev_ethtool(struct net *net, struct ifreq *ifr)
{
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    void __user *useraddr = ifr->ifr_data;
    if (!dev || !netif_device_present(dev))
        return -ENODEV;
    u32 ethcmd;
    if (copy_in(&ethcmd, useraddr, sizeof(ethcmd)))
        return -EFAULT;
    if (!ethtool_cmd_is_query(ethcmd) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;

    const struct ethtool_ops *ops = dev->ethtool_ops;
    if (ops->begin) {
        int rc = ops->begin(dev);
        if (rc < 0)
            return rc;
    }
    netdev_features_t old_features = dev->features;
    int rc = ethtool_run(dev, useraddr, ethcmd);
    if (ops->complete)
        ops->complete(dev);
    if (old_features != dev->features)
        netdev_features_change(dev);
    return rc;
}

} // extern "C"
