// The ethtool command interface as user space sees it (i386 layouts: a
// 64-bit member is 4-byte aligned inside a record): the SIOCETHTOOL
// request's data pointer addresses one of these records, whose first u32
// is the command number.  Every field is native (little-endian) order; the
// variable parts (register dumps, strings, statistics, EEPROM bytes,
// address bytes, flow-rule locations) follow the fixed part directly.
#pragma once

#include <cstdint>

#include <uapi/tovix/socket.h> // the SOF_TIMESTAMPING_ bits of ETHTOOL_GET_TS_INFO

#ifdef __cplusplus
extern "C" {
#endif

// ---- Command numbers.
#define ETHTOOL_GSET 0x00000001
#define ETHTOOL_SSET 0x00000002
#define ETHTOOL_GDRVINFO 0x00000003
#define ETHTOOL_GREGS 0x00000004
#define ETHTOOL_GWOL 0x00000005
#define ETHTOOL_SWOL 0x00000006
#define ETHTOOL_GMSGLVL 0x00000007
#define ETHTOOL_SMSGLVL 0x00000008
#define ETHTOOL_NWAY_RST 0x00000009
#define ETHTOOL_GLINK 0x0000000a
#define ETHTOOL_GEEPROM 0x0000000b
#define ETHTOOL_SEEPROM 0x0000000c
#define ETHTOOL_GCOALESCE 0x0000000e
#define ETHTOOL_SCOALESCE 0x0000000f
#define ETHTOOL_GRINGPARAM 0x00000010
#define ETHTOOL_SRINGPARAM 0x00000011
#define ETHTOOL_GPAUSEPARAM 0x00000012
#define ETHTOOL_SPAUSEPARAM 0x00000013
#define ETHTOOL_GRXCSUM 0x00000014
#define ETHTOOL_SRXCSUM 0x00000015
#define ETHTOOL_GTXCSUM 0x00000016
#define ETHTOOL_STXCSUM 0x00000017
#define ETHTOOL_GSG 0x00000018
#define ETHTOOL_SSG 0x00000019
#define ETHTOOL_TEST 0x0000001a
#define ETHTOOL_GSTRINGS 0x0000001b
#define ETHTOOL_PHYS_ID 0x0000001c
#define ETHTOOL_GSTATS 0x0000001d
#define ETHTOOL_GTSO 0x0000001e
#define ETHTOOL_STSO 0x0000001f
#define ETHTOOL_GPERMADDR 0x00000020
#define ETHTOOL_GUFO 0x00000021
#define ETHTOOL_SUFO 0x00000022
#define ETHTOOL_GGSO 0x00000023
#define ETHTOOL_SGSO 0x00000024
#define ETHTOOL_GFLAGS 0x00000025
#define ETHTOOL_SFLAGS 0x00000026
#define ETHTOOL_GPFLAGS 0x00000027
#define ETHTOOL_SPFLAGS 0x00000028
#define ETHTOOL_GRXFH 0x00000029
#define ETHTOOL_SRXFH 0x0000002a
#define ETHTOOL_GGRO 0x0000002b
#define ETHTOOL_SGRO 0x0000002c
#define ETHTOOL_GRXRINGS 0x0000002d
#define ETHTOOL_GRXCLSRLCNT 0x0000002e
#define ETHTOOL_GRXCLSRULE 0x0000002f
#define ETHTOOL_GRXCLSRLALL 0x00000030
#define ETHTOOL_SRXCLSRLDEL 0x00000031
#define ETHTOOL_SRXCLSRLINS 0x00000032
#define ETHTOOL_FLASHDEV 0x00000033
#define ETHTOOL_RESET 0x00000034
#define ETHTOOL_SRXNTUPLE 0x00000035 // retired
#define ETHTOOL_GRXNTUPLE 0x00000036 // retired
#define ETHTOOL_GSSET_INFO 0x00000037
#define ETHTOOL_GRXFHINDIR 0x00000038
#define ETHTOOL_SRXFHINDIR 0x00000039
#define ETHTOOL_GFEATURES 0x0000003a
#define ETHTOOL_SFEATURES 0x0000003b
#define ETHTOOL_GCHANNELS 0x0000003c
#define ETHTOOL_SCHANNELS 0x0000003d
#define ETHTOOL_SET_DUMP 0x0000003e
#define ETHTOOL_GET_DUMP_FLAG 0x0000003f
#define ETHTOOL_GET_DUMP_DATA 0x00000040
#define ETHTOOL_GET_TS_INFO 0x00000041
#define ETHTOOL_GMODULEINFO 0x00000042
#define ETHTOOL_GMODULEEEPROM 0x00000043
#define ETHTOOL_GEEE 0x00000044
#define ETHTOOL_SEEE 0x00000045
#define ETHTOOL_GRSSH 0x00000046
#define ETHTOOL_SRSSH 0x00000047

#define ETH_GSTRING_LEN 32
#define ETHTOOL_FWVERS_LEN 32
#define ETHTOOL_BUSINFO_LEN 32
#define ETHTOOL_FLASH_MAX_FILENAME 128

// String sets.
enum ethtool_stringset {
    ETH_SS_TEST = 0,
    ETH_SS_STATS = 1,
    ETH_SS_PRIV_FLAGS = 2,
    ETH_SS_NTUPLE_FILTERS = 3,
    ETH_SS_FEATURES = 4,
};

// Identify (blink) states handed to the driver.
enum ethtool_phys_id_state {
    ETHTOOL_ID_INACTIVE = 0,
    ETHTOOL_ID_ACTIVE = 1,
    ETHTOOL_ID_ON = 2,
    ETHTOOL_ID_OFF = 3,
};

// The old flags word (ETHTOOL_GFLAGS / ETHTOOL_SFLAGS).
enum ethtool_flags {
    ETH_FLAG_TXVLAN = 0x80,
    ETH_FLAG_RXVLAN = 0x100,
    ETH_FLAG_LRO = 0x8000,
    ETH_FLAG_NTUPLE = 0x08000000,
    ETH_FLAG_RXHASH = 0x10000000,
};

// The non-negative result bits of ETHTOOL_SFEATURES.
enum {
    ETHTOOL_F_UNSUPPORTED__BIT = 0,
    ETHTOOL_F_WISH__BIT = 1,
};
#define ETHTOOL_F_UNSUPPORTED (1 << ETHTOOL_F_UNSUPPORTED__BIT)
#define ETHTOOL_F_WISH (1 << ETHTOOL_F_WISH__BIT)

// ---- Records.

// ethtool_cmd's duplex; any other value is unknown.
#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01

struct ethtool_cmd {
    uint32_t cmd;
    uint32_t supported;
    uint32_t advertising;
    uint16_t speed;
    uint8_t duplex;
    uint8_t port;
    uint8_t phy_address;
    uint8_t transceiver;
    uint8_t autoneg;
    uint8_t mdio_support;
    uint32_t maxtxpkt;
    uint32_t maxrxpkt;
    uint16_t speed_hi;
    uint8_t eth_tp_mdix;
    uint8_t eth_tp_mdix_ctrl;
    uint32_t lp_advertising;
    uint32_t reserved[2];
};

struct ethtool_drvinfo {
    uint32_t cmd;
    char driver[32];
    char version[32];
    char fw_version[ETHTOOL_FWVERS_LEN];
    char bus_info[ETHTOOL_BUSINFO_LEN];
    char reserved1[32];
    char reserved2[12];
    uint32_t n_priv_flags;
    uint32_t n_stats;
    uint32_t testinfo_len;
    uint32_t eedump_len;
    uint32_t regdump_len;
};

struct ethtool_value {
    uint32_t cmd;
    uint32_t data;
};

struct ethtool_regs {
    uint32_t cmd;
    uint32_t version;
    uint32_t len;
    uint8_t data[];
};

#define SOPASS_MAX 6
struct ethtool_wolinfo {
    uint32_t cmd;
    uint32_t supported;
    uint32_t wolopts;
    uint8_t sopass[SOPASS_MAX];
};

struct ethtool_eeprom {
    uint32_t cmd;
    uint32_t magic;
    uint32_t offset;
    uint32_t len;
    uint8_t data[];
};

struct ethtool_coalesce {
    uint32_t cmd;
    uint32_t rx_coalesce_usecs;
    uint32_t rx_max_coalesced_frames;
    uint32_t rx_coalesce_usecs_irq;
    uint32_t rx_max_coalesced_frames_irq;
    uint32_t tx_coalesce_usecs;
    uint32_t tx_max_coalesced_frames;
    uint32_t tx_coalesce_usecs_irq;
    uint32_t tx_max_coalesced_frames_irq;
    uint32_t stats_block_coalesce_usecs;
    uint32_t use_adaptive_rx_coalesce;
    uint32_t use_adaptive_tx_coalesce;
    uint32_t pkt_rate_low;
    uint32_t rx_coalesce_usecs_low;
    uint32_t rx_max_coalesced_frames_low;
    uint32_t tx_coalesce_usecs_low;
    uint32_t tx_max_coalesced_frames_low;
    uint32_t pkt_rate_high;
    uint32_t rx_coalesce_usecs_high;
    uint32_t rx_max_coalesced_frames_high;
    uint32_t tx_coalesce_usecs_high;
    uint32_t tx_max_coalesced_frames_high;
    uint32_t rate_sample_interval;
};

struct ethtool_ringparam {
    uint32_t cmd;
    uint32_t rx_max_pending;
    uint32_t rx_mini_max_pending;
    uint32_t rx_jumbo_max_pending;
    uint32_t tx_max_pending;
    uint32_t rx_pending;
    uint32_t rx_mini_pending;
    uint32_t rx_jumbo_pending;
    uint32_t tx_pending;
};

struct ethtool_pauseparam {
    uint32_t cmd;
    uint32_t autoneg;
    uint32_t rx_pause;
    uint32_t tx_pause;
};

struct ethtool_test {
    uint32_t cmd;
    uint32_t flags;
    uint32_t reserved;
    uint32_t len;
    uint64_t data[];
};

struct ethtool_gstrings {
    uint32_t cmd;
    uint32_t string_set;
    uint32_t len;
    uint8_t data[];
};

struct ethtool_stats {
    uint32_t cmd;
    uint32_t n_stats;
    uint64_t data[];
};

struct ethtool_perm_addr {
    uint32_t cmd;
    uint32_t size;
    uint8_t data[];
};

// Flow specifications are the driver's business: only their size and the
// fields this layer copies are fixed here.
struct ethtool_flow_ext {
    uint8_t padding[2];
    uint8_t h_dest[6];
    uint16_t vlan_etype;
    uint16_t vlan_tci;
    uint32_t data[2];
};

union ethtool_flow_union {
    uint8_t hdata[52];
};

struct ethtool_rx_flow_spec {
    uint32_t flow_type;
    union ethtool_flow_union h_u;
    struct ethtool_flow_ext h_ext;
    union ethtool_flow_union m_u;
    struct ethtool_flow_ext m_ext;
    uint64_t ring_cookie;
    uint32_t location;
};

struct ethtool_rxnfc {
    uint32_t cmd;
    uint32_t flow_type;
    uint64_t data;
    struct ethtool_rx_flow_spec fs;
    uint32_t rule_cnt;
    uint32_t rule_locs[];
};

// The older indirection-table form (ETHTOOL_GRXFHINDIR / SRXFHINDIR).
struct ethtool_rxfh_indir {
    uint32_t cmd;
    uint32_t size;
    uint32_t ring_index[];
};

struct ethtool_rxfh {
    uint32_t cmd;
    uint32_t rss_context;
    uint32_t indir_size;
    uint32_t key_size;
    uint32_t rsvd[2];
    uint32_t rss_config[]; // the table, then the key bytes
};
// An `indir_size` that leaves the table as it is (key change only).
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffffu

struct ethtool_flash {
    uint32_t cmd;
    uint32_t region;
    char data[ETHTOOL_FLASH_MAX_FILENAME];
};

struct ethtool_sset_info {
    uint32_t cmd;
    uint32_t reserved;
    uint64_t sset_mask;
    uint32_t data[];
};

struct ethtool_get_features_block {
    uint32_t available;
    uint32_t requested;
    uint32_t active;
    uint32_t never_changed;
};

struct ethtool_gfeatures {
    uint32_t cmd;
    uint32_t size;
    struct ethtool_get_features_block features[];
};

struct ethtool_set_features_block {
    uint32_t valid;
    uint32_t requested;
};

struct ethtool_sfeatures {
    uint32_t cmd;
    uint32_t size;
    struct ethtool_set_features_block features[];
};

struct ethtool_channels {
    uint32_t cmd;
    uint32_t max_rx;
    uint32_t max_tx;
    uint32_t max_other;
    uint32_t max_combined;
    uint32_t rx_count;
    uint32_t tx_count;
    uint32_t other_count;
    uint32_t combined_count;
};

struct ethtool_dump {
    uint32_t cmd;
    uint32_t version;
    uint32_t flag;
    uint32_t len;
    uint8_t data[];
};

struct ethtool_ts_info {
    uint32_t cmd;
    uint32_t so_timestamping;
    int32_t phc_index;
    uint32_t tx_types;
    uint32_t tx_reserved[3];
    uint32_t rx_filters;
    uint32_t rx_reserved[3];
};

struct ethtool_modinfo {
    uint32_t cmd;
    uint32_t type;
    uint32_t eeprom_len;
    uint32_t reserved[8];
};

struct ethtool_eee {
    uint32_t cmd;
    uint32_t supported;
    uint32_t advertised;
    uint32_t lp_advertised;
    uint32_t eee_active;
    uint32_t eee_enabled;
    uint32_t tx_lpi_enabled;
    uint32_t tx_lpi_timer;
    uint32_t reserved[2];
};

#ifdef __cplusplus
} // extern "C"

static_assert(sizeof(struct ethtool_cmd) == 44);
static_assert(__builtin_offsetof(struct ethtool_cmd, speed) == 12);
static_assert(__builtin_offsetof(struct ethtool_cmd, maxtxpkt) == 20);
static_assert(__builtin_offsetof(struct ethtool_cmd, speed_hi) == 28);
static_assert(__builtin_offsetof(struct ethtool_cmd, lp_advertising) == 32);
static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(__builtin_offsetof(struct ethtool_drvinfo, bus_info) == 100);
static_assert(__builtin_offsetof(struct ethtool_drvinfo, n_priv_flags) == 176);
static_assert(__builtin_offsetof(struct ethtool_drvinfo, regdump_len) == 192);
static_assert(sizeof(struct ethtool_value) == 8);
static_assert(sizeof(struct ethtool_regs) == 12);
static_assert(sizeof(struct ethtool_wolinfo) == 20);
static_assert(sizeof(struct ethtool_eeprom) == 16);
static_assert(sizeof(struct ethtool_coalesce) == 92);
static_assert(sizeof(struct ethtool_ringparam) == 36);
static_assert(sizeof(struct ethtool_pauseparam) == 16);
static_assert(sizeof(struct ethtool_test) == 16);
static_assert(sizeof(struct ethtool_gstrings) == 12);
static_assert(sizeof(struct ethtool_stats) == 8);
static_assert(sizeof(struct ethtool_perm_addr) == 8);
static_assert(sizeof(struct ethtool_flow_ext) == 20);
static_assert(sizeof(struct ethtool_rx_flow_spec) == 160);
static_assert(__builtin_offsetof(struct ethtool_rx_flow_spec, ring_cookie) == 148);
static_assert(__builtin_offsetof(struct ethtool_rx_flow_spec, location) == 156);
static_assert(__builtin_offsetof(struct ethtool_rxnfc, data) == 8);
static_assert(__builtin_offsetof(struct ethtool_rxnfc, fs) == 16);
static_assert(__builtin_offsetof(struct ethtool_rxnfc, rule_cnt) == 176);
static_assert(sizeof(struct ethtool_rxnfc) == 180);
static_assert(sizeof(struct ethtool_rxfh_indir) == 8);
static_assert(sizeof(struct ethtool_rxfh) == 24);
static_assert(sizeof(struct ethtool_flash) == 136);
static_assert(sizeof(struct ethtool_sset_info) == 16);
static_assert(sizeof(struct ethtool_gfeatures) == 8);
static_assert(sizeof(struct ethtool_get_features_block) == 16);
static_assert(sizeof(struct ethtool_sfeatures) == 8);
static_assert(sizeof(struct ethtool_set_features_block) == 8);
static_assert(sizeof(struct ethtool_channels) == 36);
static_assert(sizeof(struct ethtool_dump) == 16);
static_assert(sizeof(struct ethtool_ts_info) == 44);
static_assert(sizeof(struct ethtool_modinfo) == 44);
static_assert(sizeof(struct ethtool_eee) == 40);
#endif
