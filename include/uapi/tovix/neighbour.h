// Neighbour messages of the routing netlink protocol: entries (ndmsg with
// NDA_* attributes) and tables (ndtmsg with NDTA_* attributes), and the
// entry states and flags they report.
#pragma once

#include <tovix/types.h>

struct ndmsg {
    __u8 ndm_family;
    __u8 ndm_pad1;
    __u16 ndm_pad2;
    __s32 ndm_ifindex;
    __u16 ndm_state; // NUD_*
    __u8 ndm_flags;  // NTF_*
    __u8 ndm_type;
};
static_assert(sizeof(struct ndmsg) == 12);

enum {
    NDA_UNSPEC,
    NDA_DST = 1,
    NDA_LLADDR = 2,
    NDA_CACHEINFO = 3,
    NDA_PROBES = 4,
    __NDA_MAX
};
#define NDA_MAX (__NDA_MAX - 1)

// ndm_flags.  In a bridge (family 7) entry request NTF_SELF names the
// device itself and NTF_MASTER the bridge it is a port of.
#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

// Entry states (ndm_state).
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

// Ages in hundredths of a second.
struct nda_cacheinfo {
    __u32 ndm_confirmed;
    __u32 ndm_used;
    __u32 ndm_updated;
    __u32 ndm_refcnt;
};
static_assert(sizeof(struct nda_cacheinfo) == 16);

struct ndt_stats {
    __u64 ndts_allocs;
    __u64 ndts_destroys;
    __u64 ndts_hash_grows;
    __u64 ndts_res_failed;
    __u64 ndts_lookups;
    __u64 ndts_hits;
    __u64 ndts_rcv_probes_mcast;
    __u64 ndts_rcv_probes_ucast;
    __u64 ndts_periodic_gc_runs;
    __u64 ndts_forced_gc_runs;
};
static_assert(sizeof(struct ndt_stats) == 80);

// Parameters nested in NDTA_PARMS.
enum {
    NDTPA_UNSPEC,
    NDTPA_IFINDEX = 1,
    NDTPA_REFCNT = 2,
    NDTPA_REACHABLE_TIME = 3,
    NDTPA_BASE_REACHABLE_TIME = 4,
    NDTPA_RETRANS_TIME = 5,
    NDTPA_GC_STALETIME = 6,
    NDTPA_DELAY_PROBE_TIME = 7,
    NDTPA_QUEUE_LEN = 8,
    NDTPA_APP_PROBES = 9,
    NDTPA_UCAST_PROBES = 10,
    NDTPA_MCAST_PROBES = 11,
    NDTPA_ANYCAST_DELAY = 12,
    NDTPA_PROXY_DELAY = 13,
    NDTPA_PROXY_QLEN = 14,
    NDTPA_LOCKTIME = 15,
    NDTPA_QUEUE_LENBYTES = 16,
    __NDTPA_MAX
};
#define NDTPA_MAX (__NDTPA_MAX - 1)

struct ndtmsg {
    __u8 ndtm_family;
    __u8 ndtm_pad1;
    __u16 ndtm_pad2;
};
static_assert(sizeof(struct ndtmsg) == 4);

struct ndt_config {
    __u16 ndtc_key_len;
    __u16 ndtc_entry_size;
    __u32 ndtc_entries;
    __u32 ndtc_last_flush; // ms ago
    __u32 ndtc_last_rand;  // ms ago
    __u32 ndtc_hash_rnd;
    __u32 ndtc_hash_mask;
    __u32 ndtc_hash_chain_gc;
    __u32 ndtc_proxy_qlen;
};
static_assert(sizeof(struct ndt_config) == 32);

enum {
    NDTA_UNSPEC,
    NDTA_NAME = 1,
    NDTA_THRESH1 = 2,
    NDTA_THRESH2 = 3,
    NDTA_THRESH3 = 4,
    NDTA_CONFIG = 5,
    NDTA_PARMS = 6,
    NDTA_STATS = 7,
    NDTA_GC_INTERVAL = 8,
    __NDTA_MAX
};
#define NDTA_MAX (__NDTA_MAX - 1)
