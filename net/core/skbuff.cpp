// Socket buffers: allocation, cloning, copying, room, freeing and queues;
// the data operations that reshape a buffer (pulling, trimming, padding,
// making data writable, checksum set-up); segmentation, coalescing and
// zero-copy helpers.  The pure walks over a packet's bytes live in
// skbuff_data.cpp.
//
// Reference counts: `users` counts holders of one header; `dataref` in the
// shared info counts headers sharing one data area (high half: holders of
// the payload only); a fast-clone pair has its own count.  The common
// cases avoid locked operations: a header with `users` 1 and an area with
// `dataref` 1 and no clone are freed without an atomic decrement.
#include <tovix/bug.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/xfrm_policy.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/net_utils.h>
#include <tovix/ratelimit.h>
#include <tovix/sock.h>
#include <tovix/splice.h>
#include <tovix/timekeeping.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>

#include <utility>

#include "skbuff_internal.h"
#include <tovix/export.h>
#include <tovix/zarkle.h>

struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;
bool memalloc_socks_enabled;

// This processor's page-fragment block.
static DEFINE_PER_CPU(struct netdev_alloc_cache, netdev_alloc_cache);

namespace {

// A fast-clone object: the first header, its companion, and the pair's count.
struct sk_buff_fclones {
    struct sk_buff skb1;
    struct sk_buff skb2;
    atomic_t fclone_ref;
};

inline sk_buff_fclones *fclones_of_first(struct sk_buff *skb) { return (sk_buff_fclones *)skb; }
inline sk_buff_fclones *fclones_of_clone(struct sk_buff *skb) { return (sk_buff_fclones *)(skb - 1); }

const char *skb_dev_name(const struct sk_buff *skb) { return skb->dev ? skb->dev->name : "<NULL>"; }

[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char *msg)
{
    pr_emerg("skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
             (int)skb->len, (int)sz, skb->head, skb->data, (unsigned long)(skb->tail - skb->head),
             (unsigned long)(skb->end - skb->head), skb_dev_name(skb));
    BUG();
}

// Takes a data area: first without the emergency reserves and quietly;
// then, if this context may use them, with them (reported in *pfmemalloc).
// The size class is looked up once for both tries, and its object size
// is the area's usable size (*usable): no second lookup through ksize.
inline void *kmalloc_reserve(size_t size, gfp_t flags, bool *pfmemalloc, size_t *usable)
{
    struct kmem_cache *cache = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(cache)))
        return nullptr;
    bool reserve = false;
    void *obj = kmem_cache_alloc(cache, flags | GFP_NO_RESERVES | GFP_QUIET);
    if (unlikely(!obj) && gfp_pfmemalloc_allowed(flags)) {
        obj = kmem_cache_alloc(cache, flags);
        reserve = obj != nullptr;
    }
    if (pfmemalloc)
        *pfmemalloc = reserve;
    *usable = (size_t)cache->object_size;
    return obj;
}

// A route, security path, destructor, connection or bridge record for
// skb_release_head_state to let go.
__always_inline bool skb_holds_state(const struct sk_buff *skb)
{
    return skb->_skb_refdst | (unsigned long)skb->sp | (unsigned long)skb->destructor | (unsigned long)skb->zkct |
           (unsigned long)skb->zk_bridge;
}

// The general allocator's class of a plain buffer's area, from the area's
// size: every area that is no page fragment is a kmalloc object whose
// usable size ends at `end` (allocation, build_skb of an allocator's
// area, pskb_expand_head all set it so), which spares the free a look at
// the area's page.  The class's object size is checked all the same.
__always_inline struct kmem_cache *plain_area_cache(const u8 *head, const u8 *end, unsigned int *size)
{
    *size = (unsigned int)(end - head) + SKB_SHINFO_SIZE;
    return kmalloc_caches[32 - __builtin_clz(*size - 1)];
}

// Frees a buffer without header state (none held, or already let go)
// whose area is its own uncloned slab object with no fragments, chain
// or zero-copy pages and whose header is of the head cache.  Both go
// straight onto this CPU's stacks under one stall; false, with nothing
// done, for any other buffer.
__always_inline bool skb_free_plain(struct sk_buff *skb)
{
    u8 *head = skb->head;
    if (skb->cloned || skb->fclone != SKB_FCLONE_UNAVAILABLE || skb->head_frag || !head)
        return false;
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    // The fragment count and the transmit flags in one load.
    static_assert(offsetof(struct skb_shared_info, tx_flags) == offsetof(struct skb_shared_info, nr_frags) + 1);
    u16 frags_flags;
    __builtin_memcpy(&frags_flags, &shinfo->nr_frags, sizeof(frags_flags));
    if ((frags_flags & (0xffu | (unsigned int)SKBTX_DEV_ZEROCOPY << 8)) || shinfo->frag_list)
        return false;
    unsigned int size;
    struct kmem_cache *area_cache = plain_area_cache(head, skb->end, &size);
    if (unlikely(area_cache->object_size != (int)size))
        return false;
    bool stalled = local_irq_stall();
    bool pushed = kmem_cache_push_pair_stalled(area_cache, head, skbuff_head_cache, skb);
    local_irq_unstall_unless(stalled);
    return pushed;
}

// Word stores with the count fixed at build time: a call into the
// byte-generic memset (or the compiler's own loop for it) costs several
// times the stores themselves on every allocation.
template <size_t... I> __always_inline void zero_words(void *p, std::index_sequence<I...>)
{
    u32 *w = (u32 *)p;
    ((w[I] = 0), ...);
}
// Immediate stores with one-byte displacements: the words past the first
// 128 bytes are stored through a second base the compiler cannot fold
// back, or it would zero registers again and again to store them.
template <size_t... I> __always_inline void zero_words_short(void *p, std::index_sequence<I...> seq)
{
    constexpr size_t NEAR = 32;
    if constexpr (sizeof...(I) <= NEAR) {
        zero_words(p, seq);
    } else {
        zero_words(p, std::make_index_sequence<NEAR>());
        u32 *far = (u32 *)p + NEAR;
        __asm__("" : "+r"(far));
        zero_words(far, std::make_index_sequence<sizeof...(I) - NEAR>());
    }
}

// The header's fields before `tail` are cleared; the last three are the
// header offsets, of which two start out unset, so the clear stops short
// of them and they are stored once with their starting values.
static_assert(offsetof(struct sk_buff, transport_header) % 4 == 0);
static_assert(offsetof(struct sk_buff, network_header) == offsetof(struct sk_buff, transport_header) + 2);
static_assert(offsetof(struct sk_buff, mac_header) == offsetof(struct sk_buff, network_header) + 2);
static_assert(offsetof(struct sk_buff, tail) - offsetof(struct sk_buff, mac_header) <= 4);
static_assert(offsetof(struct skb_shared_info, dataref) % 4 == 0);

// `Unrolled`: one store a word, for the allocations of the stacks' fast
// path, where the string store's set-up and its last turn cost more than
// the stores; elsewhere one string store keeps the code short.
template <bool Unrolled = false> __always_inline void skb_clear_header(struct sk_buff *skb)
{
    constexpr unsigned long WORDS = offsetof(struct sk_buff, transport_header) / 4;
    if constexpr (Unrolled) {
        zero_words_short(skb, std::make_index_sequence<WORDS>());
    } else {
        unsigned long words = WORDS;
        void *to = skb;
        __asm__ __volatile__("rep stosl" : "+c"(words), "+D"(to) : "a"(0UL) : "memory");
    }
    skb->transport_header = SKB_HEADER_UNSET;
    skb->network_header = 0;
    skb->mac_header = SKB_HEADER_UNSET;
}

// Steps 4 and 5 of allocation: the header around an area of `size`
// usable bytes (shared info excluded).
template <bool Unrolled = false>
__always_inline void skb_init_header(struct sk_buff *skb, u8 *data, unsigned int size, unsigned int truesize)
{
    skb_clear_header<Unrolled>(skb);
    skb->truesize = truesize;
    atomic_set(&skb->users, 1);
    skb->head = data;
    skb->data = data;
    skb->tail = data;
    skb->end = data + size;

    struct skb_shared_info *shinfo = (struct skb_shared_info *)(data + size);
    zero_words(shinfo, std::make_index_sequence<offsetof(struct skb_shared_info, dataref) / 4>());
    atomic_set(&shinfo->dataref, 1);
}

void skb_free_head(struct sk_buff *skb)
{
    if (skb->head_frag)
        put_page(head_page_of(skb->head));
    else
        kfree(skb->head);
}

void skb_drop_list(struct sk_buff **listp)
{
    kfree_skb_list(*listp);
    *listp = nullptr;
}
inline void skb_drop_fraglist(struct sk_buff *skb) { skb_drop_list(&skb_shinfo(skb)->frag_list); }

void skb_clone_fraglist(struct sk_buff *skb)
{
    struct sk_buff *list;
    skb_walk_frags(skb, list) skb_get(list);
}

// Drops this holder's reference on the data area and releases the area,
// its fragments and its chain with the last one.  An uncloned buffer is
// the only holder and releases at once; a clone subtracts its share
// (0x10001 for a payload-only holder) and releases only at zero.
__always_inline void skb_release_data(struct sk_buff *skb)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb->cloned && atomic_sub_return(((int)skb->nohdr << SKB_DATAREF_SHIFT) + 1, &shinfo->dataref))
        return;

    for (int i = 0; i < shinfo->nr_frags; i++)
        __skb_frag_unref(&shinfo->frags[i]);

    // A zero-copy buffer's user pages are no longer referenced.
    if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
        struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;
        if (uarg && uarg->callback)
            uarg->callback(uarg, true);
    }
    if (shinfo->frag_list)
        kfree_skb_list(shinfo->frag_list);
    skb_free_head(skb);
}

__always_inline void kfree_skbmem(struct sk_buff *skb)
{
    sk_buff_fclones *fclones;
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case SKB_FCLONE_ORIG:
        fclones = fclones_of_first(skb);
        // The last user of the pair frees it; a lone first skips the lock.
        if (atomic_read(&fclones->fclone_ref) == 1 || atomic_dec_and_test(&fclones->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fclones);
        return;
    case SKB_FCLONE_CLONE:
    default:
        fclones = fclones_of_clone(skb);
        // The first may clone into its companion again.
        skb->fclone = SKB_FCLONE_UNAVAILABLE;
        if (atomic_dec_and_test(&fclones->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fclones);
        return;
    }
}

void skb_release_all(struct sk_buff *skb)
{
    skb_release_head_state(skb);
    if (skb->head)
        skb_release_data(skb);
}

// The external references of a header, taken again for a copy.
inline void sec_path_get_ref(struct sec_path *sp) { atomic_inc((atomic_t *)sp); }
inline void zk_conntrack_get_ref(struct zk_conntrack *ct) { atomic_inc((atomic_t *)ct); }
inline void zk_bridge_get_ref(struct zk_bridge_info *nf) { atomic_inc((atomic_t *)nf); }

void skb_dst_copy_ref(struct sk_buff *nskb, const struct sk_buff *oskb)
{
    nskb->_skb_refdst = oskb->_skb_refdst;
    if (!(nskb->_skb_refdst & SKB_DST_NOREF) && skb_dst(nskb))
        dst_hold(skb_dst(nskb));
}

// The references a copied header holds on other subsystems' records.
__always_inline void skb_take_header_refs(struct sk_buff *n)
{
    // Most buffers hold none of them: one test for the four.
    if (likely(!(n->_skb_refdst | (unsigned long)n->sp | (unsigned long)n->zkct | (unsigned long)n->zk_bridge)))
        return;
    if (!(n->_skb_refdst & SKB_DST_NOREF) && skb_dst(n))
        dst_hold(skb_dst(n));
    if (n->sp)
        sec_path_get_ref(n->sp);
    if (n->zkct)
        zk_conntrack_get_ref(n->zkct);
    if (n->zk_bridge)
        zk_bridge_get_ref(n->zk_bridge);
}

// The header in one string copy: under -icount a `rep movsl` counts one
// instruction a word, half of a load and a store per field.  The links
// before the time stamp and the count from `users` on are the clone's
// own and set apart, so the copy leaves them out.
__always_inline void copy_header_words(struct sk_buff *n, const struct sk_buff *old)
{
    constexpr size_t FROM = offsetof(struct sk_buff, tstamp), TO = offsetof(struct sk_buff, users);
    static_assert(FROM % 4 == 0 && TO % 4 == 0);
    unsigned long words = (TO - FROM) / 4;
    void *to = (u8 *)n + FROM;
    const void *from = (const u8 *)old + FROM;
    __asm__ __volatile__("rep movsl" : "+c"(words), "+D"(to), "+S"(from) : : "memory");
}

// Clones skb into n, which takes `role` in a fast-clone pair.
__always_inline struct sk_buff *skb_clone_into(struct sk_buff *n, struct sk_buff *skb, u8 role)
{
    // A clone takes every field of the original but its place in a
    // fast-clone pair; it is then made a holder of its own.
    copy_header_words(n, skb);
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    skb_take_header_refs(n);
    n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
    // The flags side by side: the two bytes change in one go.
    n->cloned = 1;
    n->nohdr = 0;
    n->fclone = role;
    n->destructor = nullptr;
    atomic_set(&n->users, 1);

    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

// A clone into a header that keeps its own role.
struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb) { return skb_clone_into(n, skb, n->fclone); }

inline int skb_alloc_rx_flag(const struct sk_buff *skb) { return skb->pfmemalloc ? SKB_ALLOC_RX : 0; }

void skb_copy_header_fields(struct sk_buff *n, const struct sk_buff *old)
{
    n->tstamp = old->tstamp;
    n->dev = old->dev;
    n->transport_header = old->transport_header;
    n->network_header = old->network_header;
    n->mac_header = old->mac_header;
    n->inner_protocol = old->inner_protocol;
    n->inner_transport_header = old->inner_transport_header;
    n->inner_network_header = old->inner_network_header;
    n->inner_mac_header = old->inner_mac_header;
    skb_dst_copy_ref(n, old);
    n->hash = old->hash;
    n->l4_hash = old->l4_hash;
    n->ooo_okay = old->ooo_okay;
    n->no_fcs = old->no_fcs;
    n->encapsulation = old->encapsulation;
    n->encap_hdr_csum = old->encap_hdr_csum;
    n->csum_valid = old->csum_valid;
    n->csum_complete_sw = old->csum_complete_sw;
    n->sp = old->sp;
    if (n->sp)
        sec_path_get_ref(n->sp);
    memcpy(n->cb, old->cb, sizeof(old->cb));
    n->csum = old->csum;
    n->ignore_df = old->ignore_df;
    n->pkt_type = old->pkt_type;
    n->ip_summed = old->ip_summed;
    n->queue_mapping = old->queue_mapping;
    n->priority = old->priority;
    n->ipvs_property = old->ipvs_property;
    n->pfmemalloc = old->pfmemalloc;
    n->protocol = old->protocol;
    n->mark = old->mark;
    n->skb_iif = old->skb_iif;
    n->zkct = old->zkct;
    n->zkctinfo = old->zkctinfo;
    if (n->zkct)
        zk_conntrack_get_ref(n->zkct);
    n->zk_bridge = old->zk_bridge;
    if (n->zk_bridge)
        zk_bridge_get_ref(n->zk_bridge);
    n->zk_trace = old->zk_trace;
    n->tc_index = old->tc_index;
    n->tc_verd = old->tc_verd;
    n->vlan_proto = old->vlan_proto;
    n->vlan_tci = old->vlan_tci;
    n->secmark = old->secmark;
    n->napi_id = old->napi_id;
}

} // namespace

// ---- References on records of other subsystems.  No bridge record can
// exist yet: the subsystem that would attach one to a packet is not
// built.  A connection-tracking entry's last reference hands it to the
// tracker that made it.

// The last reference of a security path releases its states.
void sec_path_put_ref(struct sec_path *sp) { secpath_put(sp); }

void zk_conntrack_put_ref(struct zk_conntrack *ct)
{
    if (atomic_dec_and_test((atomic_t *)ct))
        zk_conntrack_destroy(ct);
}

void zk_bridge_put_ref(struct zk_bridge_info *nf)
{
    if (atomic_dec_and_test((atomic_t *)nf))
        kfree(nf);
}

extern "C" {

// ---------------------------------------------------------------- start-up

void skb_init(void)
{
    if (skbuff_head_cache)
        return;
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0,
                                          SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(sk_buff_fclones), 0,
                                            SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
}

static int __init skb_init_call(void)
{
    skb_init();
    return 0;
}
core_initcall(skb_init_call);

// ---------------------------------------------------------------- allocation

// Steps 4 to 6 of allocation around a header and an area of `real` bytes
// (shared info included) from the allocator.
} // extern "C"

template <bool Unrolled = false>
static __always_inline struct sk_buff *skb_init_new(struct sk_buff *skb, u8 *data, unsigned int real, int flags,
                                                    bool pfmemalloc)
{
    unsigned int usable = SKB_WITH_OVERHEAD(real);
    skb_init_header<Unrolled>(skb, data, usable, SKB_TRUESIZE(usable));
    if (unlikely(pfmemalloc))
        skb->pfmemalloc = 1;
    if (flags & SKB_ALLOC_FCLONE) {
        sk_buff_fclones *fclones = fclones_of_first(skb);
        skb->fclone = SKB_FCLONE_ORIG;
        atomic_set(&fclones->fclone_ref, 1);
        fclones->skb2.fclone = SKB_FCLONE_UNAVAILABLE;
        fclones->skb2.pfmemalloc = pfmemalloc;
    }
    return skb;
}

extern "C" {

// Every allocation the stacks cannot serve at once: a DMA or zeroed
// area, one beyond the size classes, an empty stack, or while sockets
// may use the emergency reserves.
static noinline struct sk_buff *alloc_skb_slow(unsigned int size, gfp_t gfp_mask, int flags)
{
    struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    if ((flags & SKB_ALLOC_RX) && memalloc_socks_enabled)
        gfp_mask |= GFP_USE_RESERVES;
    size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;

    auto *skb = (struct sk_buff *)kmem_cache_alloc(cache, gfp_mask & ~GFP_ZONE_DMA);
    if (!skb)
        return nullptr;
    bool pfmemalloc;
    size_t real;
    u8 *data = (u8 *)kmalloc_reserve(size, gfp_mask, &pfmemalloc, &real);
    if (unlikely(!data)) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    // The allocator's object may be larger than asked: use all of it.
    return skb_init_new(skb, data, real > size ? (unsigned int)real : size, flags, pfmemalloc);
}

// Shared info makes every area larger than the classes found through
// the small-size table, so an area's class is the bit length of its
// size - 1; the largest sizes wrap round to at most the shared info's.
static_assert(SKB_SHINFO_SIZE >= 192 && kmalloc_index(193) == 8);

// The common case takes the header and the area off this CPU's stacks
// under one stall, the reserves being out of play then (the pop refuses
// while sockets may use them).
static __always_inline struct sk_buff *alloc_skb_in_class(unsigned int size, gfp_t gfp_mask, int flags,
                                                          unsigned int area_class)
{
    if (likely(!(gfp_mask & (GFP_ZONE_DMA | GFP_ZEROED)))) {
        struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
        struct kmem_cache *data_cache = kmalloc_caches[area_class];
        void *skb, *data;
        bool stalled = local_irq_stall();
        if (likely(kmem_cache_pop_pair_stalled(cache, &skb, data_cache, &data))) {
            local_irq_unstall_unless(stalled);
            return skb_init_new<true>((struct sk_buff *)skb, (u8 *)data, (unsigned int)data_cache->object_size,
                                      flags, false);
        }
        local_irq_unstall_unless(stalled);
    }
    return alloc_skb_slow(size, gfp_mask, flags);
}

static __always_inline struct sk_buff *alloc_skb_common(unsigned int size, gfp_t gfp_mask, int flags)
{
    unsigned int area = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
    if (likely(area - (SKB_SHINFO_SIZE + 1) < KMALLOC_MAX_SIZE - SKB_SHINFO_SIZE))
        return alloc_skb_in_class(size, gfp_mask, flags, 32 - __builtin_clz(area - 1));
    return alloc_skb_slow(size, gfp_mask, flags);
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags)
{
    return alloc_skb_common(size, gfp_mask, flags);
}

// The class's areas are all 1 << area_class bytes (above the small-size
// table's classes): the slow path asks for the same.
struct sk_buff *__alloc_skb_class(gfp_t gfp_mask, unsigned int area_class)
{
    return alloc_skb_in_class((1u << area_class) - SKB_SHINFO_SIZE, gfp_mask & ~(GFP_ZONE_DMA | GFP_ZEROED), 0,
                              area_class);
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
    unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
    struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    size = SKB_WITH_OVERHEAD(size);
    skb_init_header(skb, (u8 *)data, size, SKB_TRUESIZE(size));
    skb->head_frag = frag_size != 0;
    return skb;
}

struct sk_buff *__alloc_skb_head(gfp_t gfp_mask)
{
    struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask & ~GFP_ZONE_DMA);
    if (!skb)
        return nullptr;
    skb_clear_header(skb);
    // Without a data area the transport header is not marked unset.
    skb->transport_header = 0;
    skb->head = nullptr;
    skb->truesize = SKB_HEAD_SIZE;
    atomic_set(&skb->users, 1);
    return skb;
}

// ---- Per-CPU page fragments.

void *__netdev_alloc_frag(unsigned int fragsz, gfp_t gfp_mask)
{
    // A request larger than the smallest block could never fit one: the
    // reuse below would go round for ever.
    if (fragsz > SKB_MAX_FRAG_ALLOC)
        return nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct netdev_alloc_cache *nc = this_cpu_ptr(&netdev_alloc_cache);
    void *data = nullptr;

    if (!nc->frag.page)
        goto refill;
recheck:
    if (nc->frag.offset + fragsz > nc->frag.size) {
        // Every fragment handed out is back: the block is reused in place.
        if (atomic_read(&nc->frag.page->_count) == (int)nc->pagecnt_bias ||
            atomic_sub_and_test((int)nc->pagecnt_bias, &nc->frag.page->_count))
            goto recycle;
        // Fragments are still out: they keep the block; take a new one.
        goto refill;
    }
    data = (u8 *)page_address(nc->frag.page) + nc->frag.offset;
    nc->frag.offset = (u16)(nc->frag.offset + fragsz);
    nc->pagecnt_bias--;
    local_irq_restore(flags);
    return data;

refill:
    for (int order = NETDEV_FRAG_PAGE_MAX_ORDER; order >= 0; order--) {
        gfp_t gfp = gfp_mask;
        if (order)
            gfp |= GFP_COMPOUND | GFP_QUIET | GFP_FAIL_FAST;
        nc->frag.page = alloc_pages(gfp, order);
        if (nc->frag.page) {
            nc->frag.size = (u16)(PAGE_SIZE << order);
            goto recycle;
        }
    }
    local_irq_restore(flags);
    return nullptr;

recycle:
    atomic_set(&nc->frag.page->_count, NETDEV_PAGECNT_MAX_BIAS);
    nc->pagecnt_bias = NETDEV_PAGECNT_MAX_BIAS;
    nc->frag.offset = 0;
    goto recheck;
}

void *netdev_alloc_frag(unsigned int fragsz)
{
    gfp_t gfp = GFP_ATOMIC_CTX | GFP_CACHE_COLD;
    if (memalloc_socks_enabled)
        gfp |= GFP_USE_RESERVES;
    return __netdev_alloc_frag(fragsz, gfp);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp_mask)
{
    struct sk_buff *skb = nullptr;
    unsigned int fragsz = SKB_DATA_ALIGN(length + NET_SKB_PAD) + SKB_SHINFO_SIZE;

    if (fragsz <= SKB_MAX_FRAG_ALLOC && !(gfp_mask & (GFP_MAY_WAIT | GFP_ZONE_DMA))) {
        if (memalloc_socks_enabled)
            gfp_mask |= GFP_USE_RESERVES;
        void *data = __netdev_alloc_frag(fragsz, gfp_mask);
        if (data) {
            skb = build_skb(data, fragsz);
            if (!skb)
                put_page(head_page_of(data));
        }
    } else {
        skb = __alloc_skb(length + NET_SKB_PAD, gfp_mask, SKB_ALLOC_RX);
    }
    if (skb) {
        skb_reserve(skb, NET_SKB_PAD);
        skb->dev = dev;
    }
    return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
    skb_fill_page_desc(skb, i, page, off, size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
    skb_frag_size_add(&skb_shinfo(skb)->frags[i], size);
    skb->len += size;
    skb->data_len += size;
    skb->truesize += truesize;
}

// ---------------------------------------------------------------- freeing

void skb_release_head_state(struct sk_buff *skb)
{
    skb_dst_drop(skb);
    if (skb->sp) {
        sec_path_put_ref(skb->sp);
        skb->sp = nullptr;
    }
    if (skb->destructor) {
        WARN_ON(in_irq());
        skb->destructor(skb);
    }
    zk_reset(skb);
    skb->tc_index = 0;
    skb->tc_verd = 0;
}

// Frees a header without header state that is not plain (a clone, one
// of a fast-clone pair, an area with fragments, a full stack), with its
// share of the area.
static noinline void skb_free_stateless(struct sk_buff *skb)
{
    if (skb->head)
        skb_release_data(skb);
    kfree_skbmem(skb);
}

// Frees a header that holds state.  Once its state is let go (a socket's
// packets carry a destructor), a plain buffer takes the quick way back
// like any other.
static noinline void skb_free_stateful(struct sk_buff *skb)
{
    skb_release_head_state(skb);
    if (!skb_free_plain(skb))
        skb_free_stateless(skb);
}

// Frees a header whose last user is gone, with its share of the area.
static __always_inline void skb_free(struct sk_buff *skb)
{
    if (unlikely(skb_holds_state(skb)))
        skb_free_stateful(skb);
    else if (likely(skb_free_plain(skb)))
        return;
    else
        skb_free_stateless(skb);
}

// The last user frees; a buffer with `users` 1 needs no locked decrement.
static __always_inline void skb_put_user(struct sk_buff *skb)
{
    if (unlikely(!skb))
        return;
    if (likely(atomic_read(&skb->users) == 1) || atomic_dec_and_test(&skb->users))
        skb_free(skb);
}

void __kfree_skb(struct sk_buff *skb) { skb_free(skb); }
void kfree_skb(struct sk_buff *skb) { skb_put_user(skb); }
void consume_skb(struct sk_buff *skb) { skb_put_user(skb); }
EXPORT_SYMBOL(consume_skb);

void kfree_skb_list(struct sk_buff *segs)
{
    while (segs) {
        struct sk_buff *next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        kmem_cache_free(skbuff_head_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}

// ---------------------------------------------------------------- cloning and copying

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old) { skb_copy_header_fields(n, old); }

void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
    skb_release_all(dst);
    return __skb_clone(dst, src);
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
    if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp_mask))
        return nullptr;

    if (skb->fclone == SKB_FCLONE_ORIG && fclones_of_first(skb)->skb2.fclone == SKB_FCLONE_UNAVAILABLE) {
        // The companion takes its role with the copy.
        sk_buff_fclones *fclones = fclones_of_first(skb);
        atomic_inc(&fclones->fclone_ref);
        return skb_clone_into(&fclones->skb2, skb, SKB_FCLONE_CLONE);
    }
    if (skb->pfmemalloc)
        gfp_mask |= GFP_USE_RESERVES;
    auto *n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
    if (!n)
        return nullptr;
    return skb_clone_into(n, skb, SKB_FCLONE_UNAVAILABLE);
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask)
{
    int headerlen = (int)skb_headroom(skb);
    unsigned int size = skb_end_offset(skb) + skb->data_len;
    struct sk_buff *n = __alloc_skb(size, gfp_mask, skb_alloc_rx_flag(skb));
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
        BUG();
    copy_skb_header(n, skb);
    return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask)
{
    int oldheadroom = (int)skb_headroom(skb);
    struct sk_buff *n =
        __alloc_skb((unsigned int)(newheadroom + (int)skb->len + newtailroom), gfp_mask, skb_alloc_rx_flag(skb));
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);

    int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
    int head_copy_off = newheadroom - head_copy_len;
    if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len))
        BUG();
    copy_skb_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone)
{
    unsigned int size = skb_headlen(skb) + (unsigned int)headroom;
    int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
    struct sk_buff *n = __alloc_skb(size, gfp_mask, flags);
    if (!n)
        return nullptr;

    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    skb_copy_from_linear_data(skb, n->data, n->len);

    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;

    if (skb_shinfo(skb)->nr_frags) {
        if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp_mask)) {
            kfree_skb(n);
            return nullptr;
        }
        int i;
        for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
            skb_frag_ref(skb, i);
        }
        skb_shinfo(n)->nr_frags = (u8)i;
    }
    if (skb_has_frag_list(skb)) {
        skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
        skb_clone_fraglist(n);
    }
    copy_skb_header(n, skb);
    return n;
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask)
{
    BUG_ON(nhead < 0);
    if (skb_shared(skb))
        BUG();

    unsigned int size = (unsigned int)(nhead + (int)skb_end_offset(skb) + ntail);
    if (skb->pfmemalloc)
        gfp_mask |= GFP_USE_RESERVES;
    size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
    size_t real;
    u8 *data = (u8 *)kmalloc_reserve(size, gfp_mask, nullptr, &real);
    if (!data)
        return -ENOMEM;
    if (real > size)
        size = (unsigned int)real;
    size = SKB_WITH_OVERHEAD(size);

    // Everything up to the tail, then the shared info with its fragments.
    memcpy(data + nhead, skb->head, skb_tail_pointer(skb) - skb->head);
    memcpy((struct skb_shared_info *)(data + size), skb_shinfo(skb),
           offsetof(struct skb_shared_info, frags) + skb_shinfo(skb)->nr_frags * sizeof(skb_frag_t));

    if (skb_cloned(skb)) {
        // Another holder keeps the old area: this one takes its own
        // references on what the new area now lists, then drops its share.
        if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, gfp_mask)) {
            kfree(data);
            return -ENOMEM;
        }
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
            skb_frag_ref(skb, i);
        if (skb_has_frag_list(skb))
            skb_clone_fraglist(skb);
        skb_release_data(skb);
    } else {
        skb_free_head(skb);
    }
    long off = (data + nhead) - skb->head;

    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    skb_headers_offset_update(skb, nhead);
    skb->hdr_len = 0;
    skb->cloned = 0;
    skb->nohdr = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    return 0;
}
EXPORT_SYMBOL(pskb_expand_head);

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0)
        return pskb_copy(skb, GFP_ATOMIC_CTX);
    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
    if (skb2 && pskb_expand_head(skb2, (int)SKB_DATA_ALIGN((unsigned int)delta), 0, GFP_ATOMIC_CTX)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
    if (skb->ip_summed == SKB_CSUM_PARTIAL)
        skb->csum_start = (u16)(skb->csum_start + off);
    skb->transport_header = (u16)(skb->transport_header + off);
    skb->network_header = (u16)(skb->network_header + off);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = (u16)(skb->mac_header + off);
    skb->inner_transport_header = (u16)(skb->inner_transport_header + off);
    skb->inner_network_header = (u16)(skb->inner_network_header + off);
    skb->inner_mac_header = (u16)(skb->inner_mac_header + off);
}

// ---------------------------------------------------------------- room

unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    if (skb->data < skb->head)
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

// The put itself is in line (skbuff.h): this frame's return address is
// the put's place in its caller.
noinline void skb_over_panic(struct sk_buff *skb, unsigned int len)
{
    skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
}
EXPORT_SYMBOL(skb_over_panic);

unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    return skb->data += len;
}

unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
    if (tail != skb) {
        skb->data_len += len;
        skb->len += len;
    }
    return skb_put(tail, (unsigned int)len);
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->len > len) {
        if (WARN_ON(skb->data_len))
            return;
        __skb_trim(skb, len);
    }
}

// ---------------------------------------------------------------- queues

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = __skb_dequeue_tail(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_after(list, old, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_insert(newsk, old->prev, old, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}

// ---------------------------------------------------------------- data operations

unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
    BUG_ON(len > skb->len);
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    // A complete sum covers the pulled bytes: take them out of it.
    if (skb->ip_summed == SKB_CSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)len, 0));
    return skb->data += len;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
    if (start > skb_headlen(skb) || (int)start + (int)off > (int)skb_headlen(skb) - 2) {
        if (net_ratelimit())
            pr_warn("skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
        return false;
    }
    skb->ip_summed = SKB_CSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + start);
    skb->csum_offset = off;
    skb_set_transport_header(skb, start);
    return true;
}

unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
    int eat = delta - (int)(skb->end - skb->tail);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC_CTX))
            return nullptr;
    }
    if (skb_copy_bits(skb, (int)skb_headlen(skb), skb_tail_pointer(skb), delta))
        BUG();

    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb_has_frag_list(skb)) {
        eat = delta;
        for (int i = 0; i < shinfo->nr_frags; i++) {
            int size = (int)skb_frag_size(&shinfo->frags[i]);
            if (size >= eat) {
                eat = 0;
                break;
            }
            eat -= size;
        }
        // The fragments do not hold all the bytes: eat chained buffers.
        if (eat) {
            struct sk_buff *list = shinfo->frag_list, *clone = nullptr, *insp = nullptr;
            do {
                BUG_ON(!list);
                if ((int)list->len <= eat) {
                    eat -= (int)list->len;
                    list = list->next;
                    insp = list;
                } else {
                    if (skb_shared(list)) {
                        clone = skb_clone(list, GFP_ATOMIC_CTX);
                        if (!clone)
                            return nullptr;
                        insp = list->next;
                        list = clone;
                    } else {
                        insp = list;
                    }
                    if (!pskb_pull(list, (unsigned int)eat)) {
                        kfree_skb(clone);
                        return nullptr;
                    }
                    break;
                }
            } while (eat);

            while ((list = shinfo->frag_list) != insp) {
                shinfo->frag_list = list->next;
                kfree_skb(list);
            }
            if (clone) {
                clone->next = list;
                shinfo->frag_list = clone;
            }
        }
    }

    // Drop the pulled bytes from the fragments.
    eat = delta;
    int k = 0;
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = (int)skb_frag_size(&shinfo->frags[i]);
        if (size <= eat) {
            skb_frag_unref(skb, i);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].page_offset = (u16)(shinfo->frags[k].page_offset + eat);
                skb_frag_size_sub(&shinfo->frags[k], eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = (u8)k;

    skb->tail += delta;
    skb->data_len -= (unsigned int)delta;
    return skb_tail_pointer(skb);
}
EXPORT_SYMBOL(__pskb_pull_tail);

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
    unsigned int offset = skb_headlen(skb);
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    int nfrags = shinfo->nr_frags;
    int err, i = 0;

    if (skb_cloned(skb) && (err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX)) != 0)
        return err;
    shinfo = skb_shinfo(skb);

    {
        // Whether the new end lies in the linear part or a fragment.
        bool found = offset >= len;
        for (; !found && i < nfrags; i++) {
            unsigned int end = offset + skb_frag_size(&shinfo->frags[i]);
            if (end < len) {
                offset = end;
                continue;
            }
            skb_frag_size_set(&shinfo->frags[i], len - offset);
            found = true;
        }
        if (found) {
            // Fragments past the end and the whole chain go.
            shinfo->nr_frags = (u8)i;
            for (; i < nfrags; i++)
                skb_frag_unref(skb, i);
            if (skb_has_frag_list(skb))
                skb_drop_fraglist(skb);
            goto done;
        }
    }
    {
        struct sk_buff **fragp, *frag;
        for (fragp = &shinfo->frag_list; (frag = *fragp) != nullptr; fragp = &frag->next) {
            unsigned int end = offset + frag->len;
            if (skb_shared(frag)) {
                struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC_CTX);
                if (!nfrag)
                    return -ENOMEM;
                nfrag->next = frag->next;
                consume_skb(frag);
                frag = nfrag;
                *fragp = frag;
            }
            if (end < len) {
                offset = end;
                continue;
            }
            if (end > len && (err = pskb_trim(frag, len - offset)) != 0)
                return err;
            if (frag->next)
                skb_drop_list(&frag->next);
            break;
        }
    }

done:
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb_set_tail_pointer(skb, (int)len);
    }
    return 0;
}

int skb_pad(struct sk_buff *skb, int pad)
{
    int err;
    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, pad);
        return 0;
    }
    {
        int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
        if (skb_cloned(skb) || ntail > 0) {
            err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, GFP_ATOMIC_CTX);
            if (err)
                goto free_skb;
        }
    }
    err = skb_linearize(skb);
    if (err)
        goto free_skb;
    memset(skb->data + skb->len, 0, pad);
    return 0;
free_skb:
    kfree_skb(skb);
    return err;
}

int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer)
{
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) &&
        !__pskb_pull_tail(skb, (int)(skb_pagelen(skb) - skb_headlen(skb))))
        return -ENOMEM;

    if (!skb_has_frag_list(skb)) {
        if (skb_tailroom(skb) < tailbits &&
            pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC_CTX))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }

    int elt = 1;
    bool copyflag = false;
    struct sk_buff **skb_p = &skb_shinfo(skb)->frag_list, *skb1;
    while ((skb1 = *skb_p) != nullptr) {
        int ntail = 0;
        // Once one buffer is shared, every later one is copied too.
        if (skb_shared(skb1))
            copyflag = true;
        if (!skb1->next && tailbits &&
            (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
            ntail = tailbits + 128;
        if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
            struct sk_buff *skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC_CTX)
                                              : skb_copy_expand(skb1, (int)skb_headroom(skb1), ntail, GFP_ATOMIC_CTX);
            if (!skb2)
                return -ENOMEM;
            if (skb1->sk)
                skb_set_owner_w(skb2, skb1->sk);
            skb2->next = skb1->next;
            *skb_p = skb2;
            kfree_skb(skb1);
            skb1 = skb2;
        }
        elt++;
        *trailer = skb1;
        skb_p = &skb1->next;
    }
    return elt;
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
    if (xnet) {
        if (skb->destructor) {
            skb->destructor(skb);
            skb->destructor = nullptr;
            skb->sk = nullptr;
        } else {
            // An owned buffer always has the destructor that uncharges it.
            BUG_ON(skb->sk);
        }
    }
    skb->tstamp = 0;
    skb->pkt_type = PKT_TYPE_HOST;
    skb->skb_iif = 0;
    skb->ignore_df = 0;
    skb_dst_drop(skb);
    skb->mark = 0;
    if (skb->sp) {
        sec_path_put_ref(skb->sp);
        skb->sp = nullptr;
    }
    zk_reset(skb);
    skb->zk_trace = 0;
}

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb_dev_name(skb));
}

unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        // The TCP data offset: the high nibble of byte 12, in words.
        unsigned int thlen = (skb_transport_header(skb)[12] >> 4) * 4u;
        return thlen + shinfo->gso_size;
    }
    return shinfo->gso_size;
}

// ---- Checksum set-up for packets a virtual device must complete.

static int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
    if (skb_headlen(skb) >= len)
        return 0;
    if (max > skb->len)
        max = skb->len;
    if (!__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
        return -ENOMEM;
    if (skb_headlen(skb) < len)
        return -EPROTO;
    return 0;
}

namespace {
constexpr unsigned int MAX_IP_HDR_LEN = 128;
constexpr unsigned int MAX_IPV6_HDR_LEN = 256;
constexpr unsigned int MAX_TCP_HDR_LEN = 60;
constexpr u8 IPPROTO_TCP_NUM = 6, IPPROTO_UDP_NUM = 17;
} // namespace

// Pulls the transport header and marks its checksum field as the one to
// complete; returns the field's address.
static __sum16 *skb_checksum_setup_ip(struct sk_buff *skb, u8 proto, unsigned int off, int *err)
{
    unsigned int field;
    switch (proto) {
    case IPPROTO_TCP_NUM:
        *err = skb_maybe_pull_tail(skb, off + 20, off + MAX_TCP_HDR_LEN);
        field = 16;
        break;
    case IPPROTO_UDP_NUM:
        *err = skb_maybe_pull_tail(skb, off + 8, off + 8);
        field = 6;
        break;
    default:
        *err = -EPROTO;
        return nullptr;
    }
    if (*err)
        return nullptr;
    if (!skb_partial_csum_set(skb, (u16)off, (u16)field)) {
        *err = -EPROTO;
        return nullptr;
    }
    return (__sum16 *)(skb->data + off + field);
}

static int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 20, MAX_IP_HDR_LEN);
    if (err < 0)
        return err;
    const u8 *iph = skb->data;
    // More-fragments flag or a fragment offset.
    if (get_unaligned_be16(iph + 6) & 0x3fff)
        return -EPROTO;
    unsigned int off = (iph[0] & 0x0f) * 4u;
    u8 proto = iph[9];
    __sum16 *csum = skb_checksum_setup_ip(skb, proto, off, &err);
    if (!csum)
        return err;
    if (recalculate) {
        iph = skb->data;
        __be32 saddr, daddr;
        memcpy(&saddr, iph + 12, 4);
        memcpy(&daddr, iph + 16, 4);
        __sum16 v = (__sum16)~csum_tcpudp_magic(saddr, daddr, (unsigned short)(skb->len - off), proto, 0);
        memcpy(csum, &v, sizeof(v));
    }
    return 0;
}

static int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
    int err = skb_maybe_pull_tail(skb, 40, MAX_IPV6_HDR_LEN);
    if (err < 0)
        return err;
    u8 nexthdr = skb->data[6];
    unsigned int off = 40;
    unsigned int len = 40 + get_unaligned_be16(skb->data + 4);
    bool done = false, fragment = false;

    while (off <= len && !done) {
        const u8 *hp;
        switch (nexthdr) {
        case 0:  // hop-by-hop options
        case 43: // routing
        case 60: // destination options
            err = skb_maybe_pull_tail(skb, off + 2, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            hp = skb->data + off;
            nexthdr = hp[0];
            off += (hp[1] + 1u) * 8u;
            break;
        case 51: // authentication
            err = skb_maybe_pull_tail(skb, off + 12, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            hp = skb->data + off;
            nexthdr = hp[0];
            off += (hp[1] + 2u) * 4u;
            break;
        case 44: // fragment
            err = skb_maybe_pull_tail(skb, off + 8, MAX_IPV6_HDR_LEN);
            if (err < 0)
                return err;
            hp = skb->data + off;
            if (get_unaligned_be16(hp + 2) & 0xfff9)
                fragment = true;
            nexthdr = hp[0];
            off += 8;
            break;
        default:
            done = true;
            break;
        }
    }
    if (!done || fragment)
        return -EPROTO;

    __sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off, &err);
    if (!csum)
        return err;
    if (recalculate) {
        const u8 *ip6h = skb->data;
        __sum16 v = (__sum16)~csum_ipv6_magic(ip6h + 8, ip6h + 24, skb->len - off, nexthdr, 0);
        memcpy(csum, &v, sizeof(v));
    }
    return 0;
}

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
    switch (skb->protocol) {
    case htons(ETH_P_IP):
        return skb_checksum_setup_ipv4(skb, recalculate);
    case htons(ETH_P_IPV6):
        return skb_checksum_setup_ipv6(skb, recalculate);
    default:
        return -EPROTO;
    }
}

// ---------------------------------------------------------------- error queue

namespace {

// The extended error record a report carries in the control block: 44
// bytes cleared, then "no message of the desired type" from the time-stamp
// and transmit-status origin.
constexpr unsigned int EXT_ERR_RECORD_SIZE = 44;
static_assert(sizeof(struct sock_exterr_skb) <= EXT_ERR_RECORD_SIZE);
constexpr u8 EE_ORIGIN_TXSTATUS = SO_EE_ORIGIN_TIMESTAMPING;

void skb_set_err_record(struct sk_buff *skb, u8 origin)
{
    memset(skb->cb, 0, EXT_ERR_RECORD_SIZE);
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = ENOMSG;
    serr->ee.ee_origin = origin;
}

void sock_rmem_free(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    atomic_sub_return((int)skb->truesize, &sk->sk_rmem_alloc);
}

} // namespace

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
    if ((unsigned int)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned int)sk->sk_rcvbuf)
        return -ENOMEM;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add_return((int)skb->truesize, &sk->sk_rmem_alloc);
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
    struct sock *sk = orig_skb->sk;
    if (!sk)
        return;
    if (hwtstamps)
        skb_shinfo(orig_skb)->hwtstamps = *hwtstamps;
    else
        orig_skb->tstamp = ktime_get_real();

    struct sk_buff *skb = skb_clone(orig_skb, GFP_ATOMIC_CTX);
    if (!skb)
        return;
    skb_set_err_record(skb, SO_EE_ORIGIN_TIMESTAMPING);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
EXPORT_SYMBOL(skb_tstamp_tx);

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
    struct sock *sk = skb->sk;
    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    skb_set_err_record(skb, EE_ORIGIN_TXSTATUS);
    // Queuing orphans the buffer: the socket must outlive that.
    sock_hold(sk);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
    sock_put(sk);
}

// ---------------------------------------------------------------- pages into buffers and pipes

// The socket's page fragment (this tree keeps no per-task fragment).
static struct page_frag *skb_sock_page_frag(struct sock *sk) { return &sk->sk_frag; }

int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
                            int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
                            void *from, int length)
{
    int frg_cnt = skb_shinfo(skb)->nr_frags;
    int offset = 0;
    struct page_frag *pfrag = skb_sock_page_frag(sk);

    do {
        if (frg_cnt >= (int)MAX_SKB_FRAGS)
            return -EMSGSIZE;
        if (!sk_page_frag_refill(sk, pfrag))
            return -ENOMEM;
        int room = (int)pfrag->size - (int)pfrag->offset;
        int copy = length < room ? length : room;
        if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, 0, skb) < 0)
            return -EFAULT;
        skb_fill_page_desc(skb, frg_cnt, pfrag->page, pfrag->offset, copy);
        frg_cnt++;
        pfrag->offset = (u16)(pfrag->offset + copy);
        get_page(pfrag->page);
        skb->truesize += (unsigned int)copy;
        atomic_add_return(copy, &sk->sk_wmem_alloc);
        skb->len += (unsigned int)copy;
        skb->data_len += (unsigned int)copy;
        offset += copy;
        length -= copy;
    } while (length > 0);
    return 0;
}

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

namespace {

// A linear part that is not a page fragment of its own (or is shared) is
// copied into the socket's page fragment before a pipe may hold it.
struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
    struct page_frag *pfrag = skb_sock_page_frag(sk);
    if (!sk_page_frag_refill(sk, pfrag))
        return nullptr;
    unsigned int room = pfrag->size - pfrag->offset;
    if (*len > room)
        *len = room;
    memcpy((u8 *)page_address(pfrag->page) + pfrag->offset, (u8 *)page_address(page) + *offset, *len);
    *offset = pfrag->offset;
    pfrag->offset = (u16)(pfrag->offset + *len);
    return pfrag->page;
}

bool spd_can_coalesce(const struct splice_pipe_desc *spd, struct page *page, unsigned int offset)
{
    return spd->nr_pages && spd->pages[spd->nr_pages - 1] == page &&
           spd->partial[spd->nr_pages - 1].offset + spd->partial[spd->nr_pages - 1].len == offset;
}

// Adds one page range; true when the descriptor cannot take more.
bool spd_fill_page(struct splice_pipe_desc *spd, struct page *page, unsigned int *len, unsigned int offset,
                   bool linear, struct sock *sk)
{
    if (spd->nr_pages == (int)MAX_SKB_FRAGS)
        return true;
    if (linear) {
        page = linear_to_page(page, len, &offset, sk);
        if (!page)
            return true;
    }
    if (spd_can_coalesce(spd, page, offset)) {
        spd->partial[spd->nr_pages - 1].len += *len;
        return false;
    }
    get_page(page);
    spd->pages[spd->nr_pages] = page;
    spd->partial[spd->nr_pages].len = *len;
    spd->partial[spd->nr_pages].offset = offset;
    spd->nr_pages++;
    return false;
}

bool splice_segment(struct page *page, unsigned int poff, unsigned int plen, unsigned int *off, unsigned int *len,
                    struct splice_pipe_desc *spd, bool linear, struct sock *sk)
{
    if (!*len)
        return true;
    if (*off >= plen) {
        *off -= plen;
        return false;
    }
    poff += *off;
    plen -= *off;
    *off = 0;
    do {
        unsigned int flen = *len < plen ? *len : plen;
        if (spd_fill_page(spd, page, &flen, poff, linear, sk))
            return true;
        poff += flen;
        plen -= flen;
        *len -= flen;
    } while (*len && plen);
    return false;
}

bool skb_splice_one(struct sk_buff *skb, unsigned int *offset, unsigned int *len, struct splice_pipe_desc *spd,
                    struct sock *sk)
{
    if (splice_segment(virt_to_page(skb->data), (unsigned int)((unsigned long)skb->data & (PAGE_SIZE - 1)),
                       skb_headlen(skb), offset, len, spd, skb_head_is_locked(skb), sk))
        return true;
    for (int seg = 0; seg < skb_shinfo(skb)->nr_frags; seg++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[seg];
        if (splice_segment(skb_frag_page(f), f->page_offset, skb_frag_size(f), offset, len, spd, false, sk))
            return true;
    }
    return false;
}

} // namespace

int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int tlen,
                    unsigned int flags)
{
    struct partial_page partial[MAX_SKB_FRAGS];
    struct page *pages[MAX_SKB_FRAGS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = MAX_SKB_FRAGS,
        .flags = flags,
        .ops = &nosteal_pipe_buf_ops,
        .spd_release = sock_spd_release,
    };
    struct sock *sk = skb->sk;
    int ret = 0;

    if (!skb_splice_one(skb, &offset, &tlen, &spd, sk) && tlen) {
        struct sk_buff *frag_iter;
        skb_walk_frags(skb, frag_iter)
        {
            if (!tlen)
                break;
            if (skb_splice_one(frag_iter, &offset, &tlen, &spd, sk))
                break;
        }
    }
    if (spd.nr_pages) {
        // The pipe may sleep: the socket lock is dropped around it.
        release_sock(sk);
        ret = (int)splice_to_pipe(pipe, &spd);
        lock_sock(sk);
    }
    return ret;
}

} // extern "C"

// A queued buffer outlives the RCU section that lent it its destination.
void skb_dst_force(struct sk_buff *skb)
{
    if (skb_dst_is_noref(skb)) {
        dst_hold(skb_dst(skb));
        skb->_skb_refdst &= ~SKB_DST_NOREF;
    }
}
