// Socket buffers: every packet in the system.
//
// An `sk_buff` is a header that describes a data area.  The area runs from
// `head` to `end`; the packet's linear bytes lie between `data` and `tail`;
// at `end` sits the `skb_shared_info` with the page fragments and the chain
// of further buffers (`frag_list`).  Clones are headers that share one area:
// `dataref` in the shared info counts them (low 16 bits: every holder; high
// 16 bits: holders that see the payload only).  A fast-clone pair is two
// headers and a count in one slab object, so the usual transmit clone costs
// no allocation.
//
// Contract: a buffer is owned by one context at a time; only `users`,
// `dataref`, the fast-clone count and page references are touched by
// several.  Queue functions without underscores take the queue's lock with
// local interrupts disabled; the __ forms expect the caller to hold it.
// Breaking the room limits (push below head, put past end) stops the system.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/checksum.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/types.h>
#include <uapi/tovix/if_packet.h>

struct sock;
struct net_device;
struct dst_entry;
struct sec_path;
struct zk_conntrack;
struct zk_bridge_info;
struct pipe_inode_info;
struct scatterlist;
struct ts_config;
struct ts_state;
struct iovec;

// Device offload features (a bit per feature); the device core names the bits.
typedef u64 netdev_features_t;

// ---- Sizes the buffer arithmetic rests on.
constexpr unsigned int SMP_CACHE_BYTES_SKB = 64;
constexpr unsigned int SKB_DATA_ALIGN(unsigned int x) { return (x + SMP_CACHE_BYTES_SKB - 1) & ~(SMP_CACHE_BYTES_SKB - 1); }
constexpr unsigned int MAX_SKB_FRAGS = 17;
constexpr unsigned int NET_SKB_PAD = 64;          // receive headroom of __netdev_alloc_skb
constexpr unsigned int NETDEV_FRAG_PAGE_MAX_ORDER = 3;
constexpr unsigned int NETDEV_FRAG_PAGE_MAX_SIZE = 4096u << NETDEV_FRAG_PAGE_MAX_ORDER;
constexpr unsigned int NETDEV_PAGECNT_MAX_BIAS = NETDEV_FRAG_PAGE_MAX_SIZE;
constexpr unsigned int SKB_MAX_FRAG_ALLOC = 4096; // largest request served from page fragments

// __alloc_skb's third argument.
constexpr int SKB_ALLOC_FCLONE = 0x01;
constexpr int SKB_ALLOC_RX = 0x02;

// `ip_summed`.
enum : u8 {
    SKB_CSUM_NONE = 0,
    SKB_CSUM_UNNECESSARY = 1,
    SKB_CSUM_COMPLETE = 2,
    SKB_CSUM_PARTIAL = 3,
};
// The short spellings the protocols use.
constexpr u8 CHECKSUM_NONE = SKB_CSUM_NONE;
constexpr u8 CHECKSUM_UNNECESSARY = SKB_CSUM_UNNECESSARY;
constexpr u8 CHECKSUM_COMPLETE = SKB_CSUM_COMPLETE;
constexpr u8 CHECKSUM_PARTIAL = SKB_CSUM_PARTIAL;

// `pkt_type`.
enum : u8 {
    PKT_TYPE_HOST = 0,
    PKT_TYPE_BROADCAST = 1,
    PKT_TYPE_MULTICAST = 2,
    PKT_TYPE_OTHERHOST = 3,
    PKT_TYPE_OUTGOING = 4,
    PKT_TYPE_LOOPBACK = 5,
};
// The PACKET_* spellings are the user ABI's (packet sockets report them).
static_assert(PACKET_HOST == PKT_TYPE_HOST && PACKET_BROADCAST == PKT_TYPE_BROADCAST &&
              PACKET_MULTICAST == PKT_TYPE_MULTICAST && PACKET_OTHERHOST == PKT_TYPE_OTHERHOST &&
              PACKET_OUTGOING == PKT_TYPE_OUTGOING && PACKET_LOOPBACK == PKT_TYPE_LOOPBACK);

// `fclone`.
enum : u8 {
    SKB_FCLONE_UNAVAILABLE = 0,
    SKB_FCLONE_ORIG = 1,
    SKB_FCLONE_CLONE = 2,
};

// `tx_flags`.
enum : u8 {
    SKBTX_HW_TSTAMP = 1,
    SKBTX_SW_TSTAMP = 2,
    SKBTX_IN_PROGRESS = 4,
    SKBTX_DEV_ZEROCOPY = 8,
    SKBTX_WIFI_STATUS = 16,
    SKBTX_SHARED_FRAG = 32,
};

// `gso_type`.
enum : u16 {
    SKB_GSO_TCPV4 = 1,
    SKB_GSO_UDP = 2,
    SKB_GSO_DODGY = 4,
    SKB_GSO_TCP_ECN = 8,
    SKB_GSO_TCPV6 = 16,
    SKB_GSO_FCOE = 32,
    SKB_GSO_GRE = 64,
    SKB_GSO_GRE_CSUM = 128,
    SKB_GSO_IPIP = 256,
    SKB_GSO_SIT = 512,
    SKB_GSO_UDP_TUNNEL = 1024,
    SKB_GSO_UDP_TUNNEL_CSUM = 2048,
    SKB_GSO_MPLS = 4096,
};

// `dataref`: the high half counts payload-only holders.
constexpr int SKB_DATAREF_SHIFT = 16;
constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

// Bit 0 of `_skb_refdst`: the destination is borrowed (no reference held).
constexpr unsigned long SKB_DST_NOREF = 1UL;
constexpr unsigned long SKB_DST_PTRMASK = ~SKB_DST_NOREF;

// `vlan_tci` bit marking an accelerated tag as present.
constexpr u16 VLAN_TAG_PRESENT = 0x1000;

extern "C" {

// The TCP send stamp that shares `tstamp`'s place.
struct skb_mstamp {
    union {
        u64 v64;
        struct {
            u32 stamp_us;
            u32 stamp_jiffies;
        };
    };
};

struct sk_buff {
    struct sk_buff *next;
    struct sk_buff *prev;
    union {
        ktime_t tstamp;
        struct skb_mstamp skb_mstamp;
    };
    struct sock *sk;
    struct net_device *dev;
    // Private to the layer holding the buffer.
    char cb[48] __aligned(8);
    unsigned long _skb_refdst;
    struct sec_path *sp;
    unsigned int len;
    unsigned int data_len;
    u16 mac_len;
    u16 hdr_len;
    union {
        __wsum csum;
        struct {
            u16 csum_start;
            u16 csum_offset;
        };
    };
    u32 priority;
    u8 ignore_df : 1, cloned : 1, ip_summed : 2, nohdr : 1, zkctinfo : 3;
    u8 pkt_type : 3, fclone : 2, ipvs_property : 1, peeked : 1, zk_trace : 1;
    __be16 protocol;
    void (*destructor)(struct sk_buff *skb);
    struct zk_conntrack *zkct;
    struct zk_bridge_info *zk_bridge;
    int skb_iif;
    u32 hash;
    __be16 vlan_proto;
    u16 vlan_tci;
    u16 tc_index;
    u16 tc_verd;
    u16 queue_mapping;
    u8 ndisc_nodetype : 2, pfmemalloc : 1, ooo_okay : 1, l4_hash : 1, wifi_acked_valid : 1, wifi_acked : 1,
        no_fcs : 1;
    u8 head_frag : 1, encapsulation : 1, encap_hdr_csum : 1, csum_valid : 1, csum_complete_sw : 1;
    union {
        unsigned int napi_id;
        u32 dma_cookie;
    };
    u32 secmark;
    union {
        u32 mark;
        u32 dropcount;
        u32 reserved_tailroom;
    };
    __be16 inner_protocol;
    u16 inner_transport_header;
    u16 inner_network_header;
    u16 inner_mac_header;
    u16 transport_header;
    u16 network_header;
    u16 mac_header;
    // Everything above is cleared on allocation.
    unsigned char *tail;
    unsigned char *end;
    unsigned char *head;
    unsigned char *data;
    unsigned int truesize;
    atomic_t users;
};

struct skb_frag_struct {
    struct {
        struct page *p;
    } page;
    u16 page_offset;
    u16 size;
};
typedef struct skb_frag_struct skb_frag_t;

struct skb_shared_hwtstamps {
    ktime_t hwtstamp;
    ktime_t syststamp;
};

// Called when a zero-copy buffer's user pages are no longer referenced.
struct ubuf_info {
    void (*callback)(struct ubuf_info *ubuf, bool success);
    void *ctx;
    unsigned long desc;
};

struct skb_shared_info {
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u16 gso_type;
    struct sk_buff *frag_list;
    struct skb_shared_hwtstamps hwtstamps;
    __be32 ip6_frag_id;
    // Everything above is cleared on allocation.
    atomic_t dataref;
    void *destructor_arg;
    skb_frag_t frags[MAX_SKB_FRAGS];
};

// A queue's sentinel: `next` and `prev` stand where a buffer's do.
struct sk_buff_head {
    struct sk_buff *next;
    struct sk_buff *prev;
    u32 qlen;
    spinlock_t lock;
};

// One processor's page-fragment block (receive buffers up to a page).
struct netdev_alloc_cache {
    struct {
        struct page *page;
        u16 offset;
        u16 size;
    } frag;
    unsigned int pagecnt_bias;
};

// How __skb_checksum sums a block and merges it into the running sum.
struct skb_checksum_ops {
    __wsum (*update)(const void *mem, int len, __wsum wsum);
    __wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

// The sequential reader's state (text search over a packet).
struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    struct sk_buff *root_skb;
    struct sk_buff *cur_skb;
    u8 *frag_data;
};

} // extern "C"

#ifndef TOVIX_HOST
static_assert(sizeof(struct skb_frag_struct) == 8);
static_assert(__builtin_offsetof(struct skb_shared_info, dataref) == 32);
static_assert(SKB_DATA_ALIGN(sizeof(struct skb_shared_info)) == 192);
static_assert(SKB_DATA_ALIGN(sizeof(struct sk_buff)) == 192);
#endif

// Memory charged for a data area of x bytes: area, shared info and header.
constexpr unsigned int SKB_TRUESIZE(unsigned int x)
{
    return x + SKB_DATA_ALIGN(sizeof(struct sk_buff)) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
}
constexpr unsigned int SKB_SHINFO_SIZE = SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
constexpr unsigned int SKB_HEAD_SIZE = SKB_DATA_ALIGN(sizeof(struct sk_buff));
constexpr unsigned int SKB_WITH_OVERHEAD(unsigned int x) { return x - SKB_SHINFO_SIZE; }

extern "C" {

extern struct kmem_cache *skbuff_head_cache;
extern struct kmem_cache *skbuff_fclone_cache;
// Whether any socket may use the emergency reserves.
extern bool memalloc_socks_enabled;

// ---- Allocation and construction.
// Creates the header caches (a failure stops the system).
void skb_init(void);
struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int flags);
// A plain buffer whose area is an object of the general allocator's
// class `area_class` (a kmalloc_caches index above the small-size
// table's: align64(size) + 192 bytes taken up to a power of two); the
// priority asks neither for the DMA zone nor for a zeroed area.
struct sk_buff *__alloc_skb_class(gfp_t priority, unsigned int area_class);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
struct sk_buff *__alloc_skb_head(gfp_t priority);
void *netdev_alloc_frag(unsigned int fragsz);
void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);

// ---- Cloning and copying.
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t priority);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t priority);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t priority);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);

// ---- Room.
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
// Stops the system after a put past the end or on a paged buffer, with
// the address of the caller's put.
[[noreturn]] void skb_over_panic(struct sk_buff *skb, unsigned int len);
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);
void skb_trim(struct sk_buff *skb, unsigned int len);
void skb_headers_offset_update(struct sk_buff *skb, int off);

// ---- Freeing.
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void skb_release_head_state(struct sk_buff *skb);

// ---- Queues (the list's lock with local interrupts disabled).
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);

// ---- Data: copying, summing, reshaping.
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
__wsum csum_partial_ext(const void *buff, int len, __wsum sum);
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len);
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
                      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
int skb_pad(struct sk_buff *skb, int pad);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);

// ---- Segmentation, coalescing and zero-copy.
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features);
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
void skb_tx_error(struct sk_buff *skb);
int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
                            int (*getfrag)(void *from, char *to, int offset, int len, int odd,
                                           struct sk_buff *skb),
                            void *from, int length);
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int len,
                    unsigned int flags);
struct splice_pipe_desc;
void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config,
                           struct ts_state *state);

// The destination reference (the destination cache's).
void dst_release(struct dst_entry *dst);

} // extern "C"

// ---------------------------------------------------------------- inlines

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
    return (struct skb_shared_info *)skb->end;
}
static inline unsigned char *skb_end_pointer(const struct sk_buff *skb) { return skb->end; }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return (unsigned int)(skb->end - skb->head); }
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb) { return skb->tail; }
static inline void skb_reset_tail_pointer(struct sk_buff *skb) { skb->tail = skb->data; }
static inline void skb_set_tail_pointer(struct sk_buff *skb, int offset) { skb->tail = skb->data + offset; }

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->data_len; }
static inline unsigned int skb_pagelen(const struct sk_buff *skb)
{
    unsigned int len = 0;
    for (int i = skb_shinfo(skb)->nr_frags - 1; i >= 0; i--)
        len += skb_shinfo(skb)->frags[i].size;
    return len + skb_headlen(skb);
}
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned int)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline int skb_availroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail) - (int)skb->reserved_tailroom;
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
    skb->data += len;
    skb->tail += len;
}

// ---- Header offsets (from `head`).
constexpr u16 SKB_HEADER_UNSET = 0xffff;
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != SKB_HEADER_UNSET; }
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_set_mac_header(struct sk_buff *skb, int offset)
{
    skb->mac_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_reset_mac_len(struct sk_buff *skb) { skb->mac_len = (u16)(skb->network_header - skb->mac_header); }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
    skb->network_header = (u16)(skb->data - skb->head + offset);
}
static inline unsigned char *skb_transport_header(const struct sk_buff *skb) { return skb->head + skb->transport_header; }
static inline bool skb_transport_header_was_set(const struct sk_buff *skb)
{
    return skb->transport_header != SKB_HEADER_UNSET;
}
static inline void skb_reset_transport_header(struct sk_buff *skb)
{
    skb->transport_header = (u16)(skb->data - skb->head);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
    skb->transport_header = (u16)(skb->data - skb->head + offset);
}
static inline unsigned char *skb_inner_network_header(const struct sk_buff *skb)
{
    return skb->head + skb->inner_network_header;
}
static inline unsigned char *skb_inner_transport_header(const struct sk_buff *skb)
{
    return skb->head + skb->inner_transport_header;
}
static inline int skb_mac_offset(const struct sk_buff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline int skb_network_offset(const struct sk_buff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const struct sk_buff *skb)
{
    return (int)(skb_transport_header(skb) - skb->data);
}
static inline u32 skb_network_header_len(const struct sk_buff *skb)
{
    return (u32)(skb->transport_header - skb->network_header);
}
static inline int skb_checksum_start_offset(const struct sk_buff *skb)
{
    return (int)skb->csum_start - (int)skb_headroom(skb);
}

// ---- Reference counts and sharing.
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
    atomic_inc(&skb->users);
    return skb;
}
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline bool skb_cloned(const struct sk_buff *skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
// Whether the headers are shared with another holder.
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
    return dataref != 1;
}
// This holder will only look at the payload from now on.
static inline void skb_header_release(struct sk_buff *skb)
{
    skb->nohdr = 1;
    atomic_add_return(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
}
static inline bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
    return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}
static inline bool skb_fclone_busy(const struct sk_buff *skb)
{
    return skb->fclone == SKB_FCLONE_ORIG && (skb + 1)->fclone == SKB_FCLONE_CLONE;
}
// A private copy if the buffer is shared; the original reference is dropped.
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}
static inline struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
    if (skb_cloned(skb)) {
        struct sk_buff *nskb = skb_copy(skb, pri);
        if (nskb)
            consume_skb(skb);
        else
            kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}
static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
    int delta = 0;
    if (headroom > skb_headroom(skb))
        delta = (int)(headroom - skb_headroom(skb));
    if (delta || cloned)
        return pskb_expand_head(skb, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC_CTX);
    return 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom) { return __skb_cow(skb, headroom, skb_cloned(skb)); }
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
    return __skb_cow(skb, headroom, skb_header_cloned(skb));
}
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
    if (skb_cloned(skb))
        return pskb_expand_head(skb, 0, 0, pri);
    return 0;
}

// ---- Allocation shorthands.
// __alloc_skb(size, priority, 0): a plain header, the common case.  A
// size fixed when the caller is built (most callers') picks the area's
// size class then.
static __always_inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
#ifndef TOVIX_HOST
    if (__builtin_constant_p(size) && size <= KMALLOC_MAX_SIZE - SKB_SHINFO_SIZE - SMP_CACHE_BYTES_SKB &&
        __builtin_constant_p(priority) && !(priority & (GFP_ZONE_DMA | GFP_ZEROED)))
        return __alloc_skb_class(priority, (unsigned int)kmalloc_index(SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE));
#endif
    return __alloc_skb(size, priority, 0);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
    return __alloc_skb(size, priority, SKB_ALLOC_FCLONE);
}
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC_CTX);
}
static inline struct sk_buff *dev_alloc_skb(unsigned int length) { return netdev_alloc_skb(nullptr, length); }
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
    return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp_mask, false);
}
static inline struct sk_buff *pskb_copy_for_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
    return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp_mask, true);
}
static inline void dev_kfree_skb(struct sk_buff *skb) { consume_skb(skb); }

// ---- Room without checks beyond the debug assertion of the callers.
static inline unsigned char *__skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;
    skb->tail += len;
    skb->len += len;
    return tmp;
}
// In line, checks and all: the call cost as much as the two stores.
static __always_inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;
    if (unlikely(skb->data_len))
        skb_over_panic(skb, len);
    skb->tail = tmp + len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_over_panic(skb, len);
    return tmp;
}
static inline unsigned char *__skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
    skb->len -= len;
    return skb->data += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
    skb->len = len;
    skb->tail = skb->data + len;
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    __skb_trim(skb, len);
    return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
    return len < skb->len ? __pskb_trim(skb, len) : 0;
}
// Trims a received packet to len bytes; a full hardware sum no longer
// covers the data then and is dropped.
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb->ip_summed == SKB_CSUM_COMPLETE)
        skb->ip_summed = SKB_CSUM_NONE;
    return pskb_trim(skb, len);
}
// Whether len bytes can be made linear (pulling them from the fragments).
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
    if (len <= skb_headlen(skb))
        return true;
    if (len > skb->len)
        return false;
    return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
        return nullptr;
    skb->len -= len;
    return skb->data += len;
}
static inline int __skb_linearize(struct sk_buff *skb) { return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM; }
static inline int skb_linearize(struct sk_buff *skb) { return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0; }
static inline int skb_put_padto_len(struct sk_buff *skb, unsigned int len)
{
    return skb->len < len ? skb_pad(skb, (int)(len - skb->len)) : 0;
}

// Bytes at offset as a contiguous block: in place when linear, else copied
// into buffer; null when the packet is too short.
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
    int hlen = (int)skb_headlen(skb);
    if (hlen - offset >= len)
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}
static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to, unsigned int len)
{
    memcpy(to, skb->data, len);
}
static inline void skb_copy_from_linear_data_offset(const struct sk_buff *skb, int offset, void *to,
                                                    unsigned int len)
{
    memcpy(to, skb->data + offset, len);
}
static inline void skb_copy_to_linear_data(struct sk_buff *skb, const void *from, unsigned int len)
{
    memcpy(skb->data, from, len);
}

// ---- Fragments.
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->page.p; }
static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->size = (u16)size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->size = (u16)(frag->size + delta); }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->size = (u16)(frag->size - delta); }
static inline void __skb_frag_set_page(skb_frag_t *frag, struct page *page) { frag->page.p = page; }
// Fragment pages of compound blocks are referenced through the head page.
static inline void skb_frag_ref_page(struct page *page) { get_page(compound_head(page)); }
static inline void skb_frag_unref_page(struct page *page) { put_page(page); }
static inline void __skb_frag_ref(skb_frag_t *frag) { skb_frag_ref_page(skb_frag_page(frag)); }
static inline void __skb_frag_unref(skb_frag_t *frag) { skb_frag_unref_page(skb_frag_page(frag)); }
static inline void skb_frag_ref(struct sk_buff *skb, int f) { __skb_frag_ref(&skb_shinfo(skb)->frags[f]); }
static inline void skb_frag_unref(struct sk_buff *skb, int f) { __skb_frag_unref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
    skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
    frag->page.p = page;
    frag->page_offset = (u16)off;
    frag->size = (u16)size;
    // A page from the emergency reserves makes the whole buffer one.
    if (page->pfmemalloc && !page->mapping)
        skb->pfmemalloc = 1;
}
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
    __skb_fill_page_desc(skb, i, page, off, size);
    skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}
static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline void skb_frag_list_init(struct sk_buff *skb) { skb_shinfo(skb)->frag_list = nullptr; }
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline bool skb_head_is_locked(const struct sk_buff *skb) { return !skb->head_frag || skb_cloned(skb); }

// ---- Ownership, destination, hash.
static inline void skb_orphan(struct sk_buff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    }
}
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
    return (struct dst_entry *)(skb->_skb_refdst & SKB_DST_PTRMASK);
}
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst) { skb->_skb_refdst = (unsigned long)dst; }
static inline void skb_dst_set_noref_raw(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
}
static inline bool skb_dst_is_noref(const struct sk_buff *skb)
{
    return (skb->_skb_refdst & SKB_DST_NOREF) && skb_dst(skb);
}
void skb_dst_force(struct sk_buff *skb);
static inline void skb_dst_drop(struct sk_buff *skb)
{
    if (skb->_skb_refdst) {
        if (!(skb->_skb_refdst & SKB_DST_NOREF))
            dst_release(skb_dst(skb));
        skb->_skb_refdst = 0;
    }
}
static inline void skb_clear_hash(struct sk_buff *skb)
{
    skb->hash = 0;
    skb->l4_hash = 0;
}
static inline void skb_set_hash_l4(struct sk_buff *skb, u32 hash, bool is_l4)
{
    skb->l4_hash = is_l4;
    skb->hash = hash;
}
extern "C" void __skb_get_hash(struct sk_buff *skb);
static inline u32 skb_get_hash(struct sk_buff *skb)
{
    if (!skb->l4_hash)
        __skb_get_hash(skb);
    return skb->hash;
}
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue) { skb->queue_mapping = (u16)(rx_queue + 1); }
static inline u16 skb_get_rx_queue(const struct sk_buff *skb) { return (u16)(skb->queue_mapping - 1); }
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }
static inline void skb_set_queue_mapping(struct sk_buff *skb, u16 queue_mapping) { skb->queue_mapping = queue_mapping; }
static inline u16 skb_get_queue_mapping(const struct sk_buff *skb) { return skb->queue_mapping; }
static inline bool skb_csum_unnecessary(const struct sk_buff *skb) { return skb->ip_summed & SKB_CSUM_UNNECESSARY; }
static inline bool vlan_tx_tag_present(const struct sk_buff *skb) { return skb->vlan_tci & VLAN_TAG_PRESENT; }

// ---- Queues: the __ forms run under the caller's lock.
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
    spin_lock_init(&list->lock);
    list->prev = list->next = (struct sk_buff *)list;
    list->qlen = 0;
}
static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
    list->prev = list->next = (struct sk_buff *)list;
    list->qlen = 0;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
    return list->next == (const struct sk_buff *)list;
}
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
    return skb->next == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->next;
    return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->prev;
    return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
                                struct sk_buff_head *list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = prev->next = newsk;
    list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
    __skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
    __skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    __skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    list->qlen--;
    struct sk_buff *next = skb->next, *prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
    struct sk_buff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}
// Moves every buffer of list to the end of head; list is left empty.
static inline void skb_queue_splice_tail_init(struct sk_buff_head *list, struct sk_buff_head *head)
{
    if (!skb_queue_empty(list)) {
        struct sk_buff *first = list->next, *last = list->prev, *next = (struct sk_buff *)head,
                       *prev = head->prev;
        first->prev = prev;
        prev->next = first;
        last->next = next;
        next->prev = last;
        head->qlen += list->qlen;
        __skb_queue_head_init(list);
    }
}
#define skb_queue_walk(queue, skb) \
    for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                         \
    for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); \
         skb = tmp, tmp = skb->next)
