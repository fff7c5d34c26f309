// The driver side of ethtool: the operation table a device may carry.
// The ethtool command interface itself is not built; the device core only
// keeps the pointer, and loopback answers the link query.
#pragma once

#include <tovix/types.h>

struct net_device;

extern "C" {

// Slots in the interface's order.  Only `get_link` is typed: nothing calls
// the others until the command interface exists.
using ethtool_slot_t = void (*)(void);
struct ethtool_ops {
    ethtool_slot_t get_settings, set_settings, get_drvinfo, get_regs_len, get_regs, get_wol, set_wol,
        get_msglevel, set_msglevel, nway_reset;
    u32 (*get_link)(struct net_device *dev);
    ethtool_slot_t get_eeprom_len, get_eeprom, set_eeprom, get_coalesce, set_coalesce, get_ringparam,
        set_ringparam, get_pauseparam, set_pauseparam, self_test, get_strings, set_phys_id, get_ethtool_stats,
        begin, complete, get_priv_flags, set_priv_flags, get_sset_count, get_rxnfc, set_rxnfc, flash_device,
        reset, get_rxfh_key_size, get_rxfh_indir_size, get_rxfh, set_rxfh, get_channels, set_channels,
        get_dump_flag, get_dump_data, set_dump, get_ts_info, get_module_info, get_module_eeprom, get_eee,
        set_eee;
};

// The table of a device whose driver gives none.
extern const struct ethtool_ops default_ethtool_ops;
// Link always up.
u32 always_on(struct net_device *dev);

} // extern "C"
