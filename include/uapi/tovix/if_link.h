// Link messages of the routing netlink protocol: the link attributes
// (IFLA_*), the counters and device map they carry, the nested link
// information, virtual-function and port records.  On i386 the 64-bit
// members align at 4 bytes, which the sizes below rely on.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/if.h>

// The 23 classic counters of a device, 32 bits each (IFLA_STATS).
struct rtnl_link_stats {
    __u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats) == 92);

// The same counters 64 bits wide (IFLA_STATS64, and the device core's
// statistics record).
struct rtnl_link_stats64 {
    __u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats64) == 184);

// The device map (IFLA_MAP).
struct rtnl_link_ifmap {
    __u64 mem_start;
    __u64 mem_end;
    __u64 base_addr;
    __u16 irq;
    __u8 dma;
    __u8 port;
};

// Link attributes.
enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MTU = 4,
    IFLA_LINK = 5,
    IFLA_QDISC = 6,
    IFLA_STATS = 7,
    IFLA_COST = 8,
    IFLA_PRIORITY = 9,
    IFLA_MASTER = 10,
    IFLA_WIRELESS = 11,
    IFLA_PROTINFO = 12,
    IFLA_TXQLEN = 13,
    IFLA_MAP = 14,
    IFLA_WEIGHT = 15,
    IFLA_OPERSTATE = 16,
    IFLA_LINKMODE = 17,
    IFLA_LINKINFO = 18,
    IFLA_NET_NS_PID = 19,
    IFLA_IFALIAS = 20,
    IFLA_NUM_VF = 21,
    IFLA_VFINFO_LIST = 22,
    IFLA_STATS64 = 23,
    IFLA_VF_PORTS = 24,
    IFLA_PORT_SELF = 25,
    IFLA_AF_SPEC = 26,
    IFLA_GROUP = 27,
    IFLA_NET_NS_FD = 28,
    IFLA_EXT_MASK = 29,
    IFLA_PROMISCUITY = 30,
    IFLA_NUM_TX_QUEUES = 31,
    IFLA_NUM_RX_QUEUES = 32,
    IFLA_CARRIER = 33,
    IFLA_PHYS_PORT_ID = 34,
    IFLA_CARRIER_CHANGES = 35,
    __IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)

// IFLA_EXT_MASK bits.
#define RTEXT_FILTER_VF 1

// Inside IFLA_LINKINFO.
enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND = 1,
    IFLA_INFO_DATA = 2,
    IFLA_INFO_XSTATS = 3,
    IFLA_INFO_SLAVE_KIND = 4,
    IFLA_INFO_SLAVE_DATA = 5,
    __IFLA_INFO_MAX
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

// Inside IFLA_VFINFO_LIST.
enum {
    IFLA_VF_INFO_UNSPEC,
    IFLA_VF_INFO = 1,
    __IFLA_VF_INFO_MAX
};
#define IFLA_VF_INFO_MAX (__IFLA_VF_INFO_MAX - 1)

// Inside IFLA_VF_INFO: records that all start with the VF number.
enum {
    IFLA_VF_UNSPEC,
    IFLA_VF_MAC = 1,
    IFLA_VF_VLAN = 2,
    IFLA_VF_TX_RATE = 3,
    IFLA_VF_SPOOFCHK = 4,
    IFLA_VF_LINK_STATE = 5,
    IFLA_VF_RATE = 6,
    __IFLA_VF_MAX
};
#define IFLA_VF_MAX (__IFLA_VF_MAX - 1)

struct ifla_vf_mac {
    __u32 vf;
    __u8 mac[32];
};
struct ifla_vf_vlan {
    __u32 vf;
    __u32 vlan;
    __u32 qos;
};
struct ifla_vf_tx_rate {
    __u32 vf;
    __u32 rate;
};
struct ifla_vf_rate {
    __u32 vf;
    __u32 min_tx_rate;
    __u32 max_tx_rate;
};
struct ifla_vf_spoofchk {
    __u32 vf;
    __u32 setting;
};
struct ifla_vf_link_state {
    __u32 vf;
    __u32 link_state;
};
static_assert(sizeof(struct ifla_vf_mac) == 36);
static_assert(sizeof(struct ifla_vf_vlan) == 12);
static_assert(sizeof(struct ifla_vf_tx_rate) == 8);
static_assert(sizeof(struct ifla_vf_rate) == 12);
static_assert(sizeof(struct ifla_vf_spoofchk) == 8);
static_assert(sizeof(struct ifla_vf_link_state) == 8);

enum {
    IFLA_VF_LINK_STATE_AUTO,
    IFLA_VF_LINK_STATE_ENABLE,
    IFLA_VF_LINK_STATE_DISABLE,
};

// Inside IFLA_VF_PORTS.
enum {
    IFLA_VF_PORT_UNSPEC,
    IFLA_VF_PORT = 1,
    __IFLA_VF_PORT_MAX
};
#define IFLA_VF_PORT_MAX (__IFLA_VF_PORT_MAX - 1)

// Inside a port nest (IFLA_VF_PORT, IFLA_PORT_SELF).
enum {
    IFLA_PORT_UNSPEC,
    IFLA_PORT_VF = 1,
    IFLA_PORT_PROFILE = 2,
    IFLA_PORT_VSI_TYPE = 3,
    IFLA_PORT_INSTANCE_UUID = 4,
    IFLA_PORT_HOST_UUID = 5,
    IFLA_PORT_REQUEST = 6,
    IFLA_PORT_RESPONSE = 7,
    __IFLA_PORT_MAX
};
#define IFLA_PORT_MAX (__IFLA_PORT_MAX - 1)
#define PORT_PROFILE_MAX 40
#define PORT_UUID_MAX 16

#if defined(__cplusplus) && !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct rtnl_link_ifmap) == 28);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, irq) == 24);
static_assert(__builtin_offsetof(struct rtnl_link_ifmap, port) == 27);
#endif

// ---- IPv4's part of IFLA_AF_SPEC (nest of family 2): IFLA_INET_CONF holds
// one u32 per per-device setting, the attribute type being the setting's
// number (1..28).
enum {
    IFLA_INET_UNSPEC,
    IFLA_INET_CONF = 1,
    __IFLA_INET_MAX,
};
#define IFLA_INET_MAX (__IFLA_INET_MAX - 1)

// ---- IPv6's part of link messages (nested in IFLA_PROTINFO of family-10
// link messages, and in IFLA_AF_SPEC for family 10).
enum {
    IFLA_INET6_UNSPEC,
    IFLA_INET6_FLAGS = 1,      // u32: the device record's flags
    IFLA_INET6_CONF = 2,       // s32 per setting, indexed by DEVCONF_*
    IFLA_INET6_STATS = 3,      // u64: the count, then the IP counters
    IFLA_INET6_MCAST = 4,      // never sent
    IFLA_INET6_CACHEINFO = 5,  // struct ifla_cacheinfo
    IFLA_INET6_ICMP6STATS = 6, // u64: the count, then the ICMPv6 counters
    IFLA_INET6_TOKEN = 7,      // 16 bytes: the interface-identifier token
    __IFLA_INET6_MAX,
};
#define IFLA_INET6_MAX (__IFLA_INET6_MAX - 1)

struct ifla_cacheinfo {
    __u32 max_reasm_len;
    __u32 tstamp;         // hundredths of a second since boot
    __u32 reachable_time; // ms
    __u32 retrans_time;   // ms
};
static_assert(sizeof(struct ifla_cacheinfo) == 16);
static_assert(__builtin_offsetof(struct ifla_cacheinfo, retrans_time) == 12);
