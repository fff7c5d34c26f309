// Socket buffers in the kernel: fast-clone pairs, the data area's sharing
// between clones (freeing either holder first), expanding a clone's head,
// receive buffers from page fragments and the fragment blocks' reuse,
// segmentation, and the reshaping operations on real pages.
//
// "ktest.skb_under_panic" makes the last case push below the head: the
// system must stop with the room report (a boot of its own).
#include <tovix/err.h>
#include <tovix/flow_keys.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/netdevice.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../net/core/skbuff_internal.h"

namespace {

// The fast-clone pair's count sits right after its two headers.
atomic_t *pair_count(struct sk_buff *first) { return (atomic_t *)(first + 2); }
int dataref(struct sk_buff *skb) { return atomic_read(&skb_shinfo(skb)->dataref); }

void fill(u8 *p, unsigned int len, u8 seed)
{
    for (unsigned int i = 0; i < len; i++)
        p[i] = (u8)(seed + i * 7);
}
bool check(const u8 *p, unsigned int len, u8 seed)
{
    for (unsigned int i = 0; i < len; i++)
        if (p[i] != (u8)(seed + i * 7))
            return false;
    return true;
}

// A buffer of `linear` bytes with `nfrags` page fragments of frag_len bytes
// (each on a page of its own, one extra reference held by the test).
struct paged_skb {
    struct sk_buff *skb = nullptr;
    struct page *pages[4] = {};
    int nfrags = 0;
};

paged_skb make_paged(unsigned int linear, int nfrags, unsigned int frag_len, u8 seed)
{
    paged_skb p;
    p.skb = alloc_skb(linear + 128, GFP_KERNEL_CTX);
    if (!p.skb)
        return p;
    skb_reserve(p.skb, 128);
    fill(skb_put(p.skb, linear), linear, seed);
    for (int i = 0; i < nfrags; i++) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        if (!pg)
            break;
        fill((u8 *)page_address(pg) + 8, frag_len, (u8)(seed + 40 * (i + 1)));
        get_page(pg); // the test's own reference
        p.pages[i] = pg;
        skb_add_rx_frag(p.skb, i, pg, 8, (int)frag_len, PAGE_SIZE);
        p.nfrags++;
    }
    return p;
}

bool paged_intact(struct sk_buff *skb, unsigned int linear, int nfrags, unsigned int frag_len, u8 seed)
{
    if (!check(skb->data, linear, seed))
        return false;
    for (int i = 0; i < nfrags; i++) {
        skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        if (!check((u8 *)page_address(skb_frag_page(f)) + f->page_offset, frag_len, (u8)(seed + 40 * (i + 1))))
            return false;
    }
    return true;
}

void drop_test_refs(paged_skb &p)
{
    for (int i = 0; i < p.nfrags; i++)
        put_page(p.pages[i]);
}

// Reuses freed kmalloc objects of the buffer's size class: a data area
// freed while still in use would be overwritten here.
void churn_kmalloc(unsigned int size)
{
    void *objs[8];
    for (auto &o : objs) {
        o = kmalloc(size, GFP_KERNEL_CTX);
        if (o)
            memset(o, 0x5a, size);
    }
    for (auto *o : objs)
        kfree(o);
}

// ---- Fast clones.

struct fclone_step {
    const char *what;
    bool free_first_first; // free order at the end
};

void fast_clone_table(ktest *t)
{
    const fclone_step steps[] = {{"first freed first", true}, {"clone freed first", false}};
    for (const auto &s : steps) {
        struct sk_buff *skb = alloc_skb_fclone(300, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        KT_EXPECT_EQ(t, skb->fclone, SKB_FCLONE_ORIG);
        KT_EXPECT_EQ(t, (skb + 1)->fclone, SKB_FCLONE_UNAVAILABLE);
        KT_EXPECT_EQ(t, atomic_read(pair_count(skb)), 1);
        fill(skb_put(skb, 300), 300, 3);

        // The first clone lives in the companion.
        struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL_CTX);
        KT_EXPECT(t, c1 == skb + 1);
        KT_EXPECT_EQ(t, c1->fclone, SKB_FCLONE_CLONE);
        KT_EXPECT_EQ(t, atomic_read(pair_count(skb)), 2);
        KT_EXPECT_EQ(t, c1->truesize, skb->truesize);
        KT_EXPECT(t, skb_fclone_busy(skb));

        // A second one while the companion is taken comes from the head cache.
        struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL_CTX);
        KT_EXPECT(t, c2 && c2 != skb + 1);
        KT_EXPECT_EQ(t, c2->fclone, SKB_FCLONE_UNAVAILABLE);
        KT_EXPECT_EQ(t, dataref(skb), 3);
        kfree_skb(c2);

        // Freed, the companion can take a clone again.
        kfree_skb(c1);
        KT_EXPECT_EQ(t, (skb + 1)->fclone, SKB_FCLONE_UNAVAILABLE);
        KT_EXPECT_EQ(t, atomic_read(pair_count(skb)), 1);
        c1 = skb_clone(skb, GFP_KERNEL_CTX);
        KT_EXPECT(t, c1 == skb + 1);
        KT_EXPECT_EQ(t, atomic_read(pair_count(skb)), 2);

        if (s.free_first_first) {
            kfree_skb(skb);
            // The pair stays while its clone lives; the clone's data is intact.
            KT_EXPECT_EQ(t, atomic_read(pair_count(c1 - 1)), 1);
            churn_kmalloc(512);
            KT_EXPECT(t, check(c1->data, 300, 3));
            KT_EXPECT_EQ(t, dataref(c1), 1);
            preempt_disable();
            kfree_skb(c1);
        } else {
            kfree_skb(c1);
            KT_EXPECT(t, check(skb->data, 300, 3));
            preempt_disable();
            kfree_skb(skb);
        }
        // The pair went back whole: this CPU's cache hands the same object
        // out again.
        void *again = kmem_cache_alloc(skbuff_fclone_cache, GFP_ATOMIC_CTX);
        preempt_enable();
        KT_EXPECT(t, again == (void *)skb);
        if (again)
            kmem_cache_free(skbuff_fclone_cache, again);
    }
}

// ---- Freeing a clone releases nothing the other holder still uses (and
// the other way round), linear data and fragments alike.
void clone_free_keeps_shared_data(ktest *t)
{
    for (int clone_first = 0; clone_first < 2; clone_first++) {
        paged_skb p = make_paged(700, 2, 1000, 11);
        KT_EXPECT(t, p.skb && p.nfrags == 2);
        if (!p.skb || p.nfrags != 2)
            return;
        KT_EXPECT_EQ(t, page_count(p.pages[0]), 2);
        struct sk_buff *c = skb_clone(p.skb, GFP_KERNEL_CTX);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            return;
        KT_EXPECT(t, skb_cloned(p.skb) && skb_cloned(c));
        KT_EXPECT_EQ(t, dataref(p.skb), 2);

        struct sk_buff *gone = clone_first ? c : p.skb;
        struct sk_buff *kept = clone_first ? p.skb : c;
        kfree_skb(gone);
        churn_kmalloc(700 + 128);
        KT_EXPECT_EQ(t, dataref(kept), 1);
        KT_EXPECT_EQ(t, page_count(p.pages[0]), 2);
        KT_EXPECT_EQ(t, page_count(p.pages[1]), 2);
        KT_EXPECT(t, paged_intact(kept, 700, 2, 1000, 11));

        kfree_skb(kept);
        KT_EXPECT_EQ(t, page_count(p.pages[0]), 1);
        KT_EXPECT_EQ(t, page_count(p.pages[1]), 1);
        drop_test_refs(p);
    }
}

// A payload-only holder drops 0x10001 of the count.
void payload_only_clone(ktest *t)
{
    struct sk_buff *skb = alloc_skb(100, GFP_KERNEL_CTX);
    struct sk_buff *c = skb ? skb_clone(skb, GFP_KERNEL_CTX) : nullptr;
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    skb_header_release(c);
    KT_EXPECT_EQ(t, dataref(skb), 0x10002);
    KT_EXPECT(t, !skb_header_cloned(skb));
    KT_EXPECT(t, skb_cloned(skb));
    kfree_skb(c);
    KT_EXPECT_EQ(t, dataref(skb), 1);
    kfree_skb(skb);
}

// ---- A buffer with nothing but its header and area goes back to this
// CPU's stacks of the head cache and of its area's class (the next
// allocations of each get the same objects back); one with a destructor
// still runs it, and one whose area is shared leaves the area alone.
int destructor_runs;
void count_destructor(struct sk_buff *) { destructor_runs++; }

void plain_free_recycles(ktest *t)
{
    constexpr unsigned int AREA = 2048; // 1500 bytes, aligned, with the shared info
    struct {
        const char *what;
        bool destructor;
        bool cloned;
    } cases[] = {{"plain", false, false}, {"destructor", true, false}, {"area shared", false, true}};
    for (const auto &c : cases) {
        preempt_disable();
        struct sk_buff *skb = alloc_skb(1500, GFP_ATOMIC_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb) {
            preempt_enable();
            return;
        }
        u8 *head = skb->head;
        KT_EXPECT_EQ(t, ksize(head), AREA);
        destructor_runs = 0;
        if (c.destructor)
            skb->destructor = count_destructor;
        struct sk_buff *other = c.cloned ? skb_clone(skb, GFP_ATOMIC_CTX) : nullptr;
        kfree_skb(skb);
        KT_EXPECT_EQ(t, destructor_runs, c.destructor ? 1 : 0);
        void *again = kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC_CTX);
        void *area = kmalloc(AREA, GFP_ATOMIC_CTX);
        KT_EXPECT(t, again == skb);
        KT_EXPECT(t, (area == head) == !c.cloned);
        if (other) {
            KT_EXPECT_EQ(t, dataref(other), 1);
            kfree_skb(other);
        }
        kfree(area);
        kmem_cache_free(skbuff_head_cache, again);
        preempt_enable();
        if (t->failures) {
            pr_err("plain_free_recycles: case %s\n", c.what);
            return;
        }
    }
}

// ---- A header and an area whose last owner left bytes in them come
// back from allocation with every header field before `tail` and the
// shared info before `dataref` cleared, the rest set: plain and fast
// clone alike.  With local interrupts off the objects just given back
// are the next ones out of this CPU's stacks.
void alloc_clears_stale_header(ktest *t)
{
    constexpr unsigned int AREA = 2048; // 1500 bytes, aligned, with the shared info
    for (int fast = 0; fast < 2; fast++) {
        struct kmem_cache *cache = fast ? skbuff_fclone_cache : skbuff_head_cache;
        unsigned long flags;
        local_irq_save(flags);
        void *stale = kmem_cache_alloc(cache, GFP_ATOMIC_CTX);
        void *stale_area = kmalloc(AREA, GFP_ATOMIC_CTX);
        if (stale)
            memset(stale, 0xa5, ksize(stale));
        if (stale_area)
            memset(stale_area, 0xa5, AREA);
        kfree(stale_area);
        kmem_cache_free(cache, stale);
        struct sk_buff *skb = fast ? alloc_skb_fclone(1500, GFP_ATOMIC_CTX) : alloc_skb(1500, GFP_ATOMIC_CTX);
        local_irq_restore(flags);
        KT_EXPECT(t, stale && stale_area && skb);
        if (!skb)
            return;
        KT_EXPECT(t, skb == stale);
        KT_EXPECT(t, skb->head == stale_area);

        // Cleared but for the role a fast clone's first takes.
        static struct sk_buff expect;
        memset(&expect, 0, sizeof(expect));
        expect.fclone = fast ? SKB_FCLONE_ORIG : SKB_FCLONE_UNAVAILABLE;
        const u8 *bytes = (const u8 *)skb, *want = (const u8 *)&expect;
        unsigned int dirty = 0;
        for (size_t i = 0; i < offsetof(struct sk_buff, transport_header); i++)
            dirty += bytes[i] != want[i];
        KT_EXPECT_EQ(t, dirty, 0u);
        KT_EXPECT_EQ(t, skb->transport_header, SKB_HEADER_UNSET);
        KT_EXPECT_EQ(t, skb->network_header, 0);
        KT_EXPECT_EQ(t, skb->mac_header, SKB_HEADER_UNSET);
        KT_EXPECT(t, skb->data == skb->head && skb->tail == skb->head);
        KT_EXPECT_EQ(t, skb_end_offset(skb), AREA - SKB_SHINFO_SIZE);
        KT_EXPECT_EQ(t, skb->truesize, AREA + SKB_HEAD_SIZE);
        KT_EXPECT_EQ(t, atomic_read(&skb->users), 1);
        KT_EXPECT_EQ(t, skb->fclone, fast ? SKB_FCLONE_ORIG : SKB_FCLONE_UNAVAILABLE);

        const u8 *info = (const u8 *)skb_shinfo(skb);
        dirty = 0;
        for (size_t i = 0; i < offsetof(struct skb_shared_info, dataref); i++)
            dirty += info[i] != 0;
        KT_EXPECT_EQ(t, dirty, 0u);
        KT_EXPECT_EQ(t, dataref(skb), 1);
        if (fast) {
            KT_EXPECT_EQ(t, (skb + 1)->fclone, SKB_FCLONE_UNAVAILABLE);
            KT_EXPECT_EQ(t, atomic_read(pair_count(skb)), 1);
        }
        kfree_skb(skb);
        if (t->failures) {
            pr_err("alloc_clears_stale_header: %s\n", fast ? "fast clone" : "plain");
            return;
        }
    }
}

// ---- A clone takes every field of the original but its place in a
// fast-clone pair, and is a holder of its own: from the companion and
// from the head cache alike.
void clone_takes_the_header(ktest *t)
{
    for (int fast = 0; fast < 2; fast++) {
        struct sk_buff *skb = fast ? alloc_skb_fclone(400, GFP_KERNEL_CTX) : alloc_skb(400, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        skb_put(skb, 200);
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + 20);
        for (unsigned int i = 0; i < sizeof(skb->cb); i++)
            skb->cb[i] = (char)(i * 3 + 1);
        skb->priority = 6;
        skb->mark = 0x1234;
        skb->hash = 0xabcdef;
        skb->l4_hash = 1;
        skb->protocol = 0x88b5;
        skb->vlan_tci = 7;
        skb->tc_index = 9;
        skb->pkt_type = 3;
        skb->ip_summed = SKB_CSUM_PARTIAL;
        skb->csum_start = 80;
        skb->csum_offset = 6;
        skb->queue_mapping = 2;
        skb->secmark = 77;
        skb->destructor = count_destructor;
        destructor_runs = 0;

        struct sk_buff *c = skb_clone(skb, GFP_KERNEL_CTX);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            return;
        if (fast)
            KT_EXPECT(t, c == skb + 1);
        KT_EXPECT_EQ(t, c->fclone, fast ? SKB_FCLONE_CLONE : SKB_FCLONE_UNAVAILABLE);
        KT_EXPECT_EQ(t, skb->fclone, fast ? SKB_FCLONE_ORIG : SKB_FCLONE_UNAVAILABLE);
        KT_EXPECT(t, memcmp(c->cb, skb->cb, sizeof(skb->cb)) == 0);
        KT_EXPECT(t, c->priority == 6 && c->mark == 0x1234 && c->hash == 0xabcdef && c->l4_hash);
        KT_EXPECT(t, c->protocol == 0x88b5 && c->vlan_tci == 7 && c->tc_index == 9 && c->pkt_type == 3);
        KT_EXPECT(t, c->ip_summed == SKB_CSUM_PARTIAL && c->csum_start == 80 && c->csum_offset == 6);
        KT_EXPECT(t, c->queue_mapping == 2 && c->secmark == 77);
        KT_EXPECT(t, c->data == skb->data && c->len == 200 && c->tail == skb->tail && c->end == skb->end);
        KT_EXPECT(t, c->network_header == skb->network_header && c->transport_header == skb->transport_header);
        KT_EXPECT(t, c->truesize == skb->truesize);
        KT_EXPECT(t, !c->next && !c->prev && !c->sk && !c->destructor);
        KT_EXPECT(t, c->cloned && skb->cloned && !c->nohdr);
        KT_EXPECT_EQ(t, atomic_read(&c->users), 1);
        KT_EXPECT_EQ(t, dataref(skb), 2);
        kfree_skb(c);
        KT_EXPECT_EQ(t, destructor_runs, 0);
        KT_EXPECT_EQ(t, dataref(skb), 1);
        kfree_skb(skb);
        KT_EXPECT_EQ(t, destructor_runs, 1);
    }
}

// ---- A clone gets its own head; the other holder keeps the old one.
void expand_head_of_clone(ktest *t)
{
    paged_skb p = make_paged(200, 2, 500, 21);
    if (!p.skb || p.nfrags != 2) {
        KT_EXPECT(t, false);
        return;
    }
    p.skb->protocol = htons(0x0800);
    skb_reset_network_header(p.skb);
    struct sk_buff *c = skb_clone(p.skb, GFP_KERNEL_CTX);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    unsigned int old_headroom = skb_headroom(c);
    unsigned char *old_head = c->head;
    KT_EXPECT_EQ(t, pskb_expand_head(c, 64, 32, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, c->head != old_head);
    KT_EXPECT(t, p.skb->head == old_head);
    KT_EXPECT_EQ(t, skb_headroom(c), old_headroom + 64);
    KT_EXPECT(t, skb_tailroom(c) == 0); // paged
    KT_EXPECT_EQ(t, c->cloned, 0);
    KT_EXPECT_EQ(t, dataref(c), 1);
    KT_EXPECT_EQ(t, dataref(p.skb), 1);
    KT_EXPECT_EQ(t, skb_network_offset(c), 0);
    // Both list the fragments; each holds its own page references.
    KT_EXPECT_EQ(t, page_count(p.pages[0]), 3);
    KT_EXPECT(t, paged_intact(c, 200, 2, 500, 21));
    KT_EXPECT(t, paged_intact(p.skb, 200, 2, 500, 21));
    kfree_skb(p.skb);
    churn_kmalloc(200 + 128);
    KT_EXPECT(t, paged_intact(c, 200, 2, 500, 21));
    KT_EXPECT_EQ(t, page_count(p.pages[0]), 2);
    kfree_skb(c);
    KT_EXPECT_EQ(t, page_count(p.pages[0]), 1);
    drop_test_refs(p);
}

// ---- Receive buffers: page fragments up to 3840 bytes.
struct rx_case {
    unsigned int length;
    gfp_t gfp;
    bool from_fragment;
};

void netdev_alloc_skb_sizes(ktest *t)
{
    const rx_case cases[] = {
        {64, GFP_ATOMIC_CTX, true},
        {3840, GFP_ATOMIC_CTX, true},
        {3841, GFP_ATOMIC_CTX, false},
        {100, GFP_KERNEL_CTX, false},               // may sleep
        {100, GFP_ATOMIC_CTX | GFP_ZONE_DMA, false}, // DMA zone
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = __netdev_alloc_skb(nullptr, c.length, c.gfp);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        KT_EXPECT_EQ(t, skb->head_frag, c.from_fragment);
        KT_EXPECT_EQ(t, skb_headroom(skb), NET_SKB_PAD);
        KT_EXPECT(t, skb_tailroom(skb) >= (int)c.length);
        if (c.from_fragment)
            KT_EXPECT_EQ(t, skb->truesize,
                         SKB_TRUESIZE(SKB_DATA_ALIGN(c.length + NET_SKB_PAD)));
        KT_EXPECT(t, skb->dev == nullptr);
        kfree_skb(skb);
    }
}

// ---- Fragment blocks: reused in place once every fragment is back,
// abandoned to their holders otherwise.
constexpr unsigned int FRAG = 1024;

unsigned int block_size(struct page *head)
{
    return (unsigned int)(PAGE_SIZE << (PageHead(head) ? compound_order(head) : 0));
}
bool at_block_start(void *frag) { return frag == page_address(head_page_of(frag)); }
void free_frag(void *frag) { put_page(head_page_of(frag)); }

void fragment_block_reuse_on_this_cpu(ktest *t);

// The fragment blocks are per CPU: the case stays on one.
void fragment_block_reuse(ktest *t)
{
    preempt_disable();
    fragment_block_reuse_on_this_cpu(t);
    preempt_enable();
}

void fragment_block_reuse_on_this_cpu(ktest *t)
{
    // Run to the start of a fresh block.
    void *first = nullptr;
    for (int i = 0; i < 64 && !first; i++) {
        void *f = netdev_alloc_frag(FRAG);
        KT_EXPECT(t, f != nullptr);
        if (!f)
            return;
        if (at_block_start(f))
            first = f;
        else
            free_frag(f);
    }
    KT_EXPECT(t, first != nullptr);
    if (!first)
        return;

    // Fill the block, keep every fragment: the next one starts a new block
    // and the old one stays with its holders.
    struct page *block = head_page_of(first);
    unsigned int per_block = block_size(block) / FRAG;
    void *held[32];
    held[0] = first;
    for (unsigned int i = 1; i < per_block; i++) {
        held[i] = netdev_alloc_frag(FRAG);
        KT_EXPECT(t, held[i] && head_page_of(held[i]) == block);
    }
    for (unsigned int i = 0; i < per_block; i++)
        fill((u8 *)held[i], FRAG, (u8)i);
    void *next = netdev_alloc_frag(FRAG);
    KT_EXPECT(t, next && head_page_of(next) != block && at_block_start(next));
    for (unsigned int i = 0; i < per_block; i++)
        KT_EXPECT(t, check((u8 *)held[i], FRAG, (u8)i));
    KT_EXPECT_EQ(t, page_count(block), (int)per_block);
    for (unsigned int i = 0; i < per_block; i++)
        free_frag(held[i]);

    // The new block, filled and wholly given back, is reused in place.
    struct page *block2 = head_page_of(next);
    unsigned int per_block2 = block_size(block2) / FRAG;
    held[0] = next;
    for (unsigned int i = 1; i < per_block2; i++)
        held[i] = netdev_alloc_frag(FRAG);
    for (unsigned int i = 0; i < per_block2; i++) {
        KT_EXPECT(t, held[i] && head_page_of(held[i]) == block2);
        free_frag(held[i]);
    }
    void *again = netdev_alloc_frag(FRAG);
    KT_EXPECT(t, again == next);
    if (again)
        free_frag(again);
}

// ---- Segmentation: a TCP-sized payload in three page fragments, cut at
// 1448 bytes with and without scatter-gather, reassembles to the input.
constexpr unsigned int HDRS = 14 + 20 + 20;

struct sk_buff *make_gso_skb(paged_skb &p)
{
    // Headers linear, the 3200-byte payload in three fragments.
    p = make_paged(HDRS, 3, 0, 0);
    if (!p.skb || p.nfrags != 3)
        return nullptr;
    struct sk_buff *skb = p.skb;
    const unsigned int lens[3] = {1000, 1500, 700};
    unsigned int total = 0;
    for (int i = 0; i < 3; i++) {
        skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        f->size = (u16)lens[i];
        u8 *va = (u8 *)page_address(skb_frag_page(f)) + f->page_offset;
        for (unsigned int j = 0; j < lens[i]; j++)
            va[j] = (u8)((total + j) * 13 + 1);
        total += lens[i];
    }
    skb->len = HDRS + total;
    skb->data_len = total;
    u8 *h = skb->data;
    memset(h, 0, HDRS);
    h[12] = 0x08; // IPv4
    h[14] = 0x45;
    h[14 + 9] = 6;
    skb->protocol = htons(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    skb->mac_len = 14;
    // The segmentation state: no tunnel headers before the MAC header.
    int mac_offset = skb->mac_header;
    memcpy(skb->cb, &mac_offset, sizeof(mac_offset));
    __skb_pull(skb, HDRS);
    skb_shinfo(skb)->gso_size = 1448;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    return skb;
}

void segment_reassembles(ktest *t)
{
    const netdev_features_t sg_csum = netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_HW_CSUM_BIT);
    const netdev_features_t feature_sets[] = {sg_csum, 0};
    for (netdev_features_t features : feature_sets) {
        paged_skb p;
        struct sk_buff *skb = make_gso_skb(p);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        unsigned int payload = skb->len;
        struct sk_buff *segs = skb_segment(skb, features);
        KT_EXPECT(t, !IS_ERR_OR_NULL(segs));
        if (IS_ERR_OR_NULL(segs))
            return;
        static u8 out[3200];
        unsigned int got = 0, n = 0;
        const unsigned int want[3] = {1448, 1448, 304};
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            unsigned int plen = s->len - HDRS;
            if (n < 3)
                KT_EXPECT_EQ(t, plen, want[n]);
            KT_EXPECT(t, got + plen <= sizeof(out));
            if (got + plen > sizeof(out))
                break;
            KT_EXPECT_EQ(t, skb_copy_bits(s, (int)HDRS, out + got, (int)plen), 0);
            // Each segment carries its own copy of the headers.
            KT_EXPECT_EQ(t, s->data[12], 0x08);
            KT_EXPECT_EQ(t, s->data[14], 0x45);
            KT_EXPECT_EQ(t, skb_network_offset(s), 14);
            if (!features) {
                KT_EXPECT(t, !skb_is_nonlinear(s));
                KT_EXPECT_EQ(t, s->ip_summed, SKB_CSUM_NONE);
                KT_EXPECT_EQ(t, csum_fold(s->csum), csum_fold(csum_partial(s->data + HDRS, (int)plen, 0)));
            }
            got += plen;
        }
        KT_EXPECT_EQ(t, n, 3);
        KT_EXPECT_EQ(t, got, payload);
        bool same = true;
        for (unsigned int j = 0; j < got; j++)
            same = same && out[j] == (u8)(j * 13 + 1);
        KT_EXPECT(t, same);
        kfree_skb_list(segs);
        kfree_skb(skb);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, page_count(p.pages[i]), 1);
        drop_test_refs(p);
    }
}

// ---- Room, copies, trimming and splitting.
void room_and_copies(ktest *t)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    fill(skb_put(skb, 100), 100, 5);
    KT_EXPECT(t, skb_pull(skb, 101) == nullptr);
    KT_EXPECT_EQ(t, skb->len, 100);
    skb_trim(skb, 100);
    KT_EXPECT_EQ(t, skb->len, 100);
    unsigned char *d = skb_push(skb, 32);
    KT_EXPECT(t, d == skb->head);
    skb_pull(skb, 32);
    skb_reset_network_header(skb);

    struct sk_buff *cp = skb_copy(skb, GFP_KERNEL_CTX);
    KT_EXPECT(t, cp && cp->len == 100 && skb_headroom(cp) == 32 && check(cp->data, 100, 5));
    struct sk_buff *ex = skb_copy_expand(skb, 80, 40, GFP_KERNEL_CTX);
    KT_EXPECT(t, ex && skb_headroom(ex) == 80 && skb_tailroom(ex) >= 40 && check(ex->data, 100, 5));
    KT_EXPECT(t, ex && skb_network_offset(ex) == 0);
    struct sk_buff *rh = skb_realloc_headroom(skb, 200);
    KT_EXPECT(t, rh && skb_headroom(rh) >= 200 && check(rh->data, 100, 5));
    kfree_skb(cp);
    kfree_skb(ex);
    kfree_skb(rh);

    // skb_pad leaves the length alone and zeroes the tail.
    KT_EXPECT_EQ(t, skb_pad(skb, 20), 0);
    KT_EXPECT_EQ(t, skb->len, 100);
    bool zero = true;
    for (int i = 0; i < 20; i++)
        zero = zero && skb->data[100 + i] == 0;
    KT_EXPECT(t, zero);
    kfree_skb(skb);
}

void paged_trim_split_pull(ktest *t)
{
    // Trimming inside the second fragment keeps two, the second shortened.
    paged_skb p = make_paged(50, 3, 300, 31);
    if (!p.skb || p.nfrags != 3) {
        KT_EXPECT(t, false);
        return;
    }
    KT_EXPECT_EQ(t, pskb_trim(p.skb, 50 + 300 + 120), 0);
    KT_EXPECT_EQ(t, skb_shinfo(p.skb)->nr_frags, 2);
    KT_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(p.skb)->frags[1]), 120);
    KT_EXPECT_EQ(t, p.skb->len, 470);
    KT_EXPECT_EQ(t, p.skb->data_len, 420);
    KT_EXPECT_EQ(t, page_count(p.pages[2]), 1);

    // Pulling 310 paged bytes: the first fragment goes, the second moves on.
    KT_EXPECT(t, pskb_may_pull(p.skb, 360));
    KT_EXPECT_EQ(t, skb_headlen(p.skb), 360);
    KT_EXPECT_EQ(t, skb_shinfo(p.skb)->nr_frags, 1);
    KT_EXPECT_EQ(t, skb_frag_size(&skb_shinfo(p.skb)->frags[0]), 110);
    KT_EXPECT_EQ(t, page_count(p.pages[0]), 1);
    u8 whole[470];
    KT_EXPECT_EQ(t, skb_copy_bits(p.skb, 0, whole, 470), 0);
    KT_EXPECT(t, check(whole, 50, 31) && check(whole + 50, 300, 31 + 40) && check(whole + 350, 120, 31 + 80));
    kfree_skb(p.skb);
    drop_test_refs(p);

    // Splitting inside a fragment leaves both sharing its page.
    paged_skb q = make_paged(40, 2, 400, 51);
    struct sk_buff *second = alloc_skb(64, GFP_KERNEL_CTX);
    if (!q.skb || q.nfrags != 2 || !second) {
        KT_EXPECT(t, false);
        return;
    }
    skb_split(q.skb, second, 40 + 400 + 100);
    KT_EXPECT_EQ(t, q.skb->len, 540);
    KT_EXPECT_EQ(t, second->len, 300);
    KT_EXPECT_EQ(t, skb_shinfo(q.skb)->nr_frags, 2);
    KT_EXPECT_EQ(t, skb_shinfo(second)->nr_frags, 1);
    KT_EXPECT(t, skb_frag_page(&skb_shinfo(second)->frags[0]) == q.pages[1]);
    KT_EXPECT_EQ(t, page_count(q.pages[1]), 3);
    u8 rest[300];
    KT_EXPECT_EQ(t, skb_copy_bits(second, 0, rest, 300), 0);
    bool ok = true;
    for (int i = 0; i < 300; i++)
        ok = ok && rest[i] == (u8)(51 + 80 + (100 + i) * 7);
    KT_EXPECT(t, ok);
    kfree_skb(q.skb);
    kfree_skb(second);
    KT_EXPECT_EQ(t, page_count(q.pages[1]), 1);
    drop_test_refs(q);
}

void coalesce_and_shift(ktest *t)
{
    // A shared head cannot take more data.
    struct sk_buff *to = alloc_skb(64, GFP_KERNEL_CTX);
    paged_skb from = make_paged(0, 2, 200, 61);
    if (!to || !from.skb) {
        KT_EXPECT(t, false);
        return;
    }
    skb_put(to, 10);
    struct sk_buff *c = skb_clone(to, GFP_KERNEL_CTX);
    bool stolen;
    int delta;
    KT_EXPECT(t, !skb_try_coalesce(to, from.skb, &stolen, &delta));
    kfree_skb(c);

    // Only page fragments that fit: taken over without stealing a head.
    KT_EXPECT(t, skb_try_coalesce(to, from.skb, &stolen, &delta));
    KT_EXPECT(t, !stolen);
    KT_EXPECT_EQ(t, to->len, 10 + 400);
    KT_EXPECT_EQ(t, skb_shinfo(to)->nr_frags, 2);
    KT_EXPECT_EQ(t, skb_shinfo(from.skb)->nr_frags, 0);
    KT_EXPECT_EQ(t, page_count(from.pages[0]), 2);
    kfree_skb_partial(from.skb, stolen);

    // Shifting 250 bytes moves the first fragment and splits the second.
    struct sk_buff *tgt = alloc_skb(64, GFP_KERNEL_CTX);
    paged_skb src = make_paged(0, 2, 200, 71);
    if (tgt && src.skb) {
        KT_EXPECT_EQ(t, skb_shift(tgt, src.skb, 250), 250);
        KT_EXPECT_EQ(t, tgt->len, 250);
        KT_EXPECT_EQ(t, src.skb->len, 150);
        KT_EXPECT_EQ(t, skb_shinfo(tgt)->nr_frags, 2);
        KT_EXPECT_EQ(t, skb_shinfo(src.skb)->nr_frags, 1);
        KT_EXPECT_EQ(t, page_count(src.pages[1]), 3);
        kfree_skb(tgt);
        kfree_skb(src.skb);
        KT_EXPECT_EQ(t, page_count(src.pages[0]), 1);
        KT_EXPECT_EQ(t, page_count(src.pages[1]), 1);
        drop_test_refs(src);
    }
    kfree_skb(to);
    drop_test_refs(from);
}

// ---- Checksum set-up and partial sums.
void checksum_setup_cases(ktest *t)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb) {
        KT_EXPECT(t, false);
        return;
    }
    skb_reserve(skb, 16);
    // IPv6, a hop-by-hop header of 8 bytes, then TCP.
    u8 *p = skb_put(skb, 40 + 8 + 20 + 10);
    memset(p, 0, 78);
    p[0] = 0x60;
    p[5] = 8 + 20 + 10;
    p[6] = 0; // hop-by-hop
    p[40] = 6; // then TCP
    p[41] = 0;
    skb->protocol = htons(0x86DD);
    skb_reset_network_header(skb);
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), 0);
    KT_EXPECT_EQ(t, skb->ip_summed, SKB_CSUM_PARTIAL);
    KT_EXPECT_EQ(t, skb_checksum_start_offset(skb), 48);
    KT_EXPECT_EQ(t, skb->csum_offset, 16);
    // A fragment header instead: refused.
    p[6] = 44;
    p[40] = 6;
    p[43] = 1; // more fragments
    KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);

    // start + offset may reach linear length - 2, not one byte more.
    unsigned int hl = skb_headlen(skb);
    KT_EXPECT(t, skb_partial_csum_set(skb, 10, (u16)(hl - 2 - 10)));
    KT_EXPECT(t, !skb_partial_csum_set(skb, 10, (u16)(hl - 2 - 10 + 1)));
    kfree_skb(skb);
}

// ---- Queues.
void queue_operations(ktest *t)
{
    struct sk_buff_head q;
    skb_queue_head_init(&q);
    struct sk_buff *a = alloc_skb(10, GFP_KERNEL_CTX), *b = alloc_skb(10, GFP_KERNEL_CTX),
                   *c = alloc_skb(10, GFP_KERNEL_CTX);
    if (!a || !b || !c) {
        KT_EXPECT(t, false);
        return;
    }
    skb_queue_tail(&q, b);
    skb_queue_head(&q, a);
    skb_append(b, c, &q);
    KT_EXPECT_EQ(t, skb_queue_len(&q), 3);
    KT_EXPECT(t, skb_peek(&q) == a && skb_peek_tail(&q) == c);
    skb_unlink(b, &q);
    KT_EXPECT(t, b->next == nullptr && b->prev == nullptr);
    skb_insert(c, b, &q);
    KT_EXPECT(t, skb_dequeue_tail(&q) == c);
    KT_EXPECT(t, skb_dequeue(&q) == a);
    kfree_skb(a);
    kfree_skb(c);
    skb_queue_purge(&q);
    KT_EXPECT(t, skb_queue_empty(&q));
    KT_EXPECT(t, skb_dequeue(&q) == nullptr);
}

// ---- "ktest.skb_under_panic": pushing below the head stops the system.
void push_below_head_stops(ktest *t)
{
    if (!ktest_cmdline_has("ktest.skb_under_panic"))
        return;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb_reserve(skb, 16);
    skb_push(skb, 17);
    KT_EXPECT(t, false); // not reached
}

} // namespace

KTEST_SUITE(skb, KTEST_CASE(fast_clone_table), KTEST_CASE(clone_free_keeps_shared_data), KTEST_CASE(payload_only_clone),
            KTEST_CASE(plain_free_recycles), KTEST_CASE(alloc_clears_stale_header),
            KTEST_CASE(clone_takes_the_header),
            KTEST_CASE(expand_head_of_clone), KTEST_CASE(netdev_alloc_skb_sizes), KTEST_CASE(fragment_block_reuse),
            KTEST_CASE(segment_reassembles), KTEST_CASE(room_and_copies), KTEST_CASE(paged_trim_split_pull),
            KTEST_CASE(coalesce_and_shift), KTEST_CASE(checksum_setup_cases), KTEST_CASE(queue_operations),
            KTEST_CASE(push_below_head_stops));
