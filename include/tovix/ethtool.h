// The driver side of ethtool: the operation table a device may carry, and
// the command interface's entry and helpers.
//
// Every slot may be absent; a command whose operation is missing answers
// -EOPNOTSUPP.  All slots run under the RTNL mutex (the identify command's
// ON/OFF steps retake it for each call), bracketed by `begin` and
// `complete` when the driver has them.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/ethtool.h>

struct net_device;
struct net;
struct ifreq;

extern "C" {

struct ethtool_ops {
    int (*get_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
    int (*set_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
    void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
    int (*get_regs_len)(struct net_device *dev);
    void (*get_regs)(struct net_device *dev, struct ethtool_regs *regs, void *buf);
    void (*get_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
    int (*set_wol)(struct net_device *dev, struct ethtool_wolinfo *wol);
    u32 (*get_msglevel)(struct net_device *dev);
    void (*set_msglevel)(struct net_device *dev, u32 level);
    int (*nway_reset)(struct net_device *dev);
    u32 (*get_link)(struct net_device *dev);
    int (*get_eeprom_len)(struct net_device *dev);
    int (*get_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*set_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*get_coalesce)(struct net_device *dev, struct ethtool_coalesce *c);
    int (*set_coalesce)(struct net_device *dev, struct ethtool_coalesce *c);
    void (*get_ringparam)(struct net_device *dev, struct ethtool_ringparam *r);
    int (*set_ringparam)(struct net_device *dev, struct ethtool_ringparam *r);
    void (*get_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *p);
    int (*set_pauseparam)(struct net_device *dev, struct ethtool_pauseparam *p);
    void (*self_test)(struct net_device *dev, struct ethtool_test *test, u64 *results);
    void (*get_strings)(struct net_device *dev, u32 stringset, u8 *data);
    // ACTIVE: 0 (the hardware blinks by itself), a frequency in Hz for
    // ON/OFF steps, or an error.
    int (*set_phys_id)(struct net_device *dev, enum ethtool_phys_id_state state);
    void (*get_ethtool_stats)(struct net_device *dev, struct ethtool_stats *stats, u64 *data);
    int (*begin)(struct net_device *dev);
    void (*complete)(struct net_device *dev);
    u32 (*get_priv_flags)(struct net_device *dev);
    int (*set_priv_flags)(struct net_device *dev, u32 flags);
    int (*get_sset_count)(struct net_device *dev, int sset);
    int (*get_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info, u32 *rule_locs);
    int (*set_rxnfc)(struct net_device *dev, struct ethtool_rxnfc *info);
    int (*flash_device)(struct net_device *dev, struct ethtool_flash *flash);
    int (*reset)(struct net_device *dev, u32 *flags);
    u32 (*get_rxfh_key_size)(struct net_device *dev);
    u32 (*get_rxfh_indir_size)(struct net_device *dev);
    int (*get_rxfh)(struct net_device *dev, u32 *indir, u8 *key);
    int (*set_rxfh)(struct net_device *dev, const u32 *indir, const u8 *key);
    void (*get_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*set_channels)(struct net_device *dev, struct ethtool_channels *ch);
    int (*get_dump_flag)(struct net_device *dev, struct ethtool_dump *dump);
    int (*get_dump_data)(struct net_device *dev, struct ethtool_dump *dump, void *buf);
    int (*set_dump)(struct net_device *dev, struct ethtool_dump *dump);
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
    int (*get_module_info)(struct net_device *dev, struct ethtool_modinfo *info);
    int (*get_module_eeprom)(struct net_device *dev, struct ethtool_eeprom *ee, u8 *data);
    int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
    int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
};

// The table of a device whose driver gives none.
extern const struct ethtool_ops default_ethtool_ops;
// Link always up.
u32 always_on(struct net_device *dev);

// The SIOCETHTOOL entry: the request's name picks the device, its data
// pointer the user record.  RTNL held by the caller.
int dev_ethtool(struct net *net, struct ifreq *ifr);
// The link settings into a zeroed `cmd` (its `cmd` set to ETHTOOL_GSET);
// RTNL held.  -EOPNOTSUPP without get_settings.
int __ethtool_get_settings(struct net_device *dev, struct ethtool_cmd *cmd);
// For drivers: 1 while the device has carrier.
u32 ethtool_op_get_link(struct net_device *dev);
// For drivers: software time stamping only.
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);

} // extern "C"

// The number of feature bits the features string set names.
constexpr unsigned int NETDEV_FEATURE_COUNT = 44;
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];
