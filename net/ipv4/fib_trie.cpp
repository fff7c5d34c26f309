// The LC-trie engine: node insertion and removal, the longest-prefix walk
// with backtracking, and the resizing (inflate, halve, collapse) that keeps
// the trie shallow.  It knows keys, prefix lengths and alias list heads,
// never routes: the table code (fib_table.cpp) puts aliases in the lists
// and answers, per leaf, whether a lookup matched.
//
// Writers hold the RTNL, which also guards the deferred-free list; readers
// hold only the RCU read lock.  A node replaced during a resize is queued
// and handed to RCU only after its replacement is published.
#include <tovix/errno.h>
#include <tovix/fib_trie.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#ifndef TOVIX_HOST
#include <tovix/vmalloc.h>
#endif

namespace {

constexpr unsigned int inflate_threshold = 50;
constexpr unsigned int halve_threshold = 25;
constexpr unsigned int inflate_threshold_root = 30;
constexpr unsigned int halve_threshold_root = 15;
constexpr int MAX_WORK = 10;
constexpr size_t sync_pages = 128;
constexpr size_t PAGE_BYTES = 4096;

struct kmem_cache *trie_leaf_kmem;

// Replaced internal nodes waiting for the new structure to be published.
struct tnode *tnode_free_head;
size_t tnode_free_size;

inline bool tkey_equals(t_key a, t_key b) { return a == b; }

// The `bits` bits of a and b from `offset` agree (always true for none).
inline bool tkey_sub_equals(t_key a, int offset, int bits, t_key b)
{
    if (bits == 0 || offset >= KEYLENGTH)
        return true;
    if (bits > KEYLENGTH)
        bits = KEYLENGTH;
    return (t_key)((a ^ b) << offset) >> (KEYLENGTH - bits) == 0;
}

// The first bit position at or after `offset` where a and b differ.
inline int tkey_mismatch(t_key a, int offset, t_key b)
{
    t_key diff = a ^ b;
    int i = offset;
    if (!diff)
        return 0;
    while (i < KEYLENGTH && ((t_key)(diff << i) >> (KEYLENGTH - 1)) == 0)
        i++;
    return i;
}

inline void node_set_parent(struct rt_trie_node *n, struct tnode *tp)
{
    unsigned long v = reinterpret_cast<unsigned long>(tp) | (n->parent & NODE_TYPE_MASK);
    __atomic_store_n(&n->parent, v, __ATOMIC_RELEASE);
}

inline void publish_child(struct tnode *tn, unsigned int i, struct rt_trie_node *n)
{
    __atomic_store_n(&tn->child[i], n, __ATOMIC_RELEASE);
}

inline void publish_root(struct trie *t, struct rt_trie_node *n) { __atomic_store_n(&t->trie, n, __ATOMIC_RELEASE); }

inline size_t tnode_size(unsigned int bits) { return sizeof(struct tnode) + (sizeof(struct rt_trie_node *) << bits); }

void *tnode_alloc(size_t size)
{
#ifndef TOVIX_HOST
    if (size > PAGE_BYTES)
        return vzalloc(size);
#endif
    return kzalloc(size, GFP_KERNEL_CTX);
}

void tnode_free_mem(struct tnode *tn)
{
#ifndef TOVIX_HOST
    if (tnode_size(tn->bits) > PAGE_BYTES) {
        vfree(tn);
        return;
    }
#endif
    kfree(tn);
}

void tnode_free_rcu(struct rcu_head *head)
{
    tnode_free_mem(container_of(head, struct tnode, rcu));
}

void leaf_free_rcu(struct rcu_head *head)
{
    kmem_cache_free(trie_leaf_kmem, container_of(head, struct leaf, rcu));
}

void free_leaf(struct leaf *l)
{
    call_rcu(&l->rcu, leaf_free_rcu);
}

struct tnode *tnode_new(t_key key, int pos, int bits)
{
    if (bits <= 0 || pos + bits > KEYLENGTH)
        return nullptr;
    auto *tn = static_cast<struct tnode *>(tnode_alloc(tnode_size(bits)));
    if (tn) {
        tn->parent = T_TNODE;
        tn->pos = (unsigned char)pos;
        tn->bits = (unsigned char)bits;
        tn->key = key;
        tn->full_children = 0;
        tn->empty_children = 1u << bits;
    }
    return tn;
}

struct leaf *leaf_new(t_key key)
{
    if (!trie_leaf_kmem)
        trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(struct leaf), 0, 0, nullptr);
    if (!trie_leaf_kmem)
        return nullptr;
    auto *l = static_cast<struct leaf *>(kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL_CTX));
    if (l) {
        l->parent = T_LEAF;
        l->key = key;
        INIT_HLIST_HEAD(&l->list);
    }
    return l;
}

struct leaf_info *leaf_info_new(int plen)
{
    auto *li = static_cast<struct leaf_info *>(kzalloc(sizeof(struct leaf_info), GFP_KERNEL_CTX));
    if (li) {
        li->plen = plen;
        li->mask_plen = inet_make_mask_host(plen);
        INIT_LIST_HEAD(&li->falh);
    }
    return li;
}

// Queues a replaced node; nothing reaches RCU before tnode_free_flush.
void tnode_free_safe(struct tnode *tn)
{
    tn->tnode_free = tnode_free_head;
    tnode_free_head = tn;
    tnode_free_size += tnode_size(tn->bits);
}

// A node never published (a failed resize): freed at once.
void tnode_clean_free(struct tnode *tn)
{
    for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
        auto *c = reinterpret_cast<struct tnode *>(tn->child[i]);
        if (c)
            tnode_free_mem(c);
    }
    tnode_free_mem(tn);
}

inline bool tnode_full(const struct tnode *tn, const struct rt_trie_node *n)
{
    return n && IS_TNODE(n) && reinterpret_cast<const struct tnode *>(n)->pos == tn->pos + tn->bits;
}

// Stores a child keeping the counters exact; `wasfull` -1 computes it.
void tnode_put_child_reorg(struct tnode *tn, unsigned int i, struct rt_trie_node *n, int wasfull)
{
    struct rt_trie_node *chi = tn->child[i];

    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;

    if (wasfull == -1)
        wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;

    if (n)
        node_set_parent(n, tn);
    publish_child(tn, i, n);
}

inline void put_child(struct tnode *tn, unsigned int i, struct rt_trie_node *n) { tnode_put_child_reorg(tn, i, n, -1); }

void check_tnode(const struct tnode *tn)
{
    if (tn && tn->pos + tn->bits > KEYLENGTH)
        pr_warn("fib_trie: node %p pos=%d bits=%d past the key\n", tn, tn->pos, tn->bits);
}

struct rt_trie_node *resize(struct trie *t, struct tnode *tn);

struct tnode *inflate(struct trie *t, struct tnode *oldtnode)
{
    unsigned int olen = tnode_child_length(oldtnode);
    struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits + 1);
    if (!tn)
        return nullptr;

    // The halves of every full child with more than one bit first, so that
    // running out of memory leaves the old node untouched.
    for (unsigned int i = 0; i < olen; i++) {
        auto *inode = reinterpret_cast<struct tnode *>(oldtnode->child[i]);
        if (inode && IS_TNODE(reinterpret_cast<struct rt_trie_node *>(inode)) &&
            inode->pos == oldtnode->pos + oldtnode->bits && inode->bits > 1) {
            t_key m = (~0u << (KEYLENGTH - 1)) >> inode->pos;
            struct tnode *left = tnode_new(inode->key & ~m, inode->pos + 1, inode->bits - 1);
            if (!left)
                goto nomem;
            struct tnode *right = tnode_new(inode->key | m, inode->pos + 1, inode->bits - 1);
            if (!right) {
                tnode_free_mem(left);
                goto nomem;
            }
            put_child(tn, 2 * i, reinterpret_cast<struct rt_trie_node *>(left));
            put_child(tn, 2 * i + 1, reinterpret_cast<struct rt_trie_node *>(right));
        }
    }

    for (unsigned int i = 0; i < olen; i++) {
        struct rt_trie_node *node = oldtnode->child[i];
        if (!node)
            continue;
        auto *inode = reinterpret_cast<struct tnode *>(node);
        // A leaf, or a node that skips bits past our new last index bit.
        if (IS_LEAF(node) || inode->pos > tn->pos + tn->bits - 1) {
            put_child(tn, tkey_extract_bits(node->key, oldtnode->pos, oldtnode->bits + 1), node);
            continue;
        }
        if (inode->bits == 1) {
            put_child(tn, 2 * i, inode->child[0]);
            put_child(tn, 2 * i + 1, inode->child[1]);
            tnode_free_safe(inode);
            continue;
        }
        auto *left = reinterpret_cast<struct tnode *>(tn->child[2 * i]);
        put_child(tn, 2 * i, nullptr);
        auto *right = reinterpret_cast<struct tnode *>(tn->child[2 * i + 1]);
        put_child(tn, 2 * i + 1, nullptr);
        unsigned int size = tnode_child_length(left);
        for (unsigned int j = 0; j < size; j++) {
            put_child(left, j, inode->child[j]);
            put_child(right, j, inode->child[j + size]);
        }
        put_child(tn, 2 * i, resize(t, left));
        put_child(tn, 2 * i + 1, resize(t, right));
        tnode_free_safe(inode);
    }
    tnode_free_safe(oldtnode);
    return tn;
nomem:
    tnode_clean_free(tn);
    return nullptr;
}

struct tnode *halve(struct trie *t, struct tnode *oldtnode)
{
    unsigned int olen = tnode_child_length(oldtnode);
    struct tnode *tn = tnode_new(oldtnode->key, oldtnode->pos, oldtnode->bits - 1);
    if (!tn)
        return nullptr;

    for (unsigned int i = 0; i < olen; i += 2) {
        struct rt_trie_node *left = oldtnode->child[i];
        struct rt_trie_node *right = oldtnode->child[i + 1];
        if (left && right) {
            struct tnode *newn = tnode_new(left->key, tn->pos + tn->bits, 1);
            if (!newn)
                goto nomem;
            put_child(tn, i / 2, reinterpret_cast<struct rt_trie_node *>(newn));
        }
    }

    for (unsigned int i = 0; i < olen; i += 2) {
        struct rt_trie_node *left = oldtnode->child[i];
        struct rt_trie_node *right = oldtnode->child[i + 1];
        if (!left) {
            if (right)
                put_child(tn, i / 2, right);
            continue;
        }
        if (!right) {
            put_child(tn, i / 2, left);
            continue;
        }
        auto *bin = reinterpret_cast<struct tnode *>(tn->child[i / 2]);
        put_child(tn, i / 2, nullptr);
        put_child(bin, 0, left);
        put_child(bin, 1, right);
        put_child(tn, i / 2, resize(t, bin));
    }
    tnode_free_safe(oldtnode);
    return tn;
nomem:
    tnode_clean_free(tn);
    return nullptr;
}

struct rt_trie_node *resize(struct trie *t, struct tnode *tn)
{
    if (!tn)
        return nullptr;
    if (tn->empty_children == tnode_child_length(tn)) {
        tnode_free_safe(tn);
        return nullptr;
    }
    if (tn->empty_children != tnode_child_length(tn) - 1) {
        bool root = !node_parent(reinterpret_cast<struct rt_trie_node *>(tn));
        unsigned int inflate_use = root ? inflate_threshold_root : inflate_threshold;
        unsigned int halve_use = root ? halve_threshold_root : halve_threshold;

        if (tn->full_children > 0) {
            // Inflating only: a node with full children is never halved.
            for (int work = 0; work < MAX_WORK && tn->full_children > 0; work++) {
                unsigned int len = tnode_child_length(tn);
                if (50 * (tn->full_children + len - tn->empty_children) < inflate_use * len)
                    break;
                struct tnode *n = inflate(t, tn);
                if (!n) {
                    t->stats.resize_node_skipped++;
                    break;
                }
                tn = n;
            }
            check_tnode(tn);
            return reinterpret_cast<struct rt_trie_node *>(tn);
        }

        for (int work = 0; work < MAX_WORK && tn->bits > 1; work++) {
            unsigned int len = tnode_child_length(tn);
            if (100 * (len - tn->empty_children) >= halve_use * len)
                break;
            struct tnode *n = halve(t, tn);
            if (!n) {
                t->stats.resize_node_skipped++;
                break;
            }
            tn = n;
        }
        if (tn->empty_children != tnode_child_length(tn) - 1)
            return reinterpret_cast<struct rt_trie_node *>(tn);
    }

    // One child left: it takes the node's place.
    for (unsigned int i = 0; i < tnode_child_length(tn); i++) {
        struct rt_trie_node *n = tn->child[i];
        if (!n)
            continue;
        node_set_parent(n, nullptr);
        tnode_free_safe(tn);
        return n;
    }
    return reinterpret_cast<struct rt_trie_node *>(tn);
}

void trie_rebalance(struct trie *t, struct tnode *tn)
{
    t_key key = tn->key;
    struct tnode *tp;

    while ((tp = node_parent(reinterpret_cast<struct rt_trie_node *>(tn))) != nullptr) {
        unsigned int cindex = tkey_extract_bits(key, tp->pos, tp->bits);
        int wasfull = tnode_full(tp, tp->child[cindex]);
        struct rt_trie_node *n = resize(t, tn);
        tnode_put_child_reorg(tp, cindex, n, wasfull);
        tnode_free_flush();
        tn = tp;
    }
    // tn is the top node now.
    struct rt_trie_node *top = resize(t, tn);
    publish_root(t, top);
    tnode_free_flush();
}

void insert_leaf_info(struct hlist_head *head, struct leaf_info *nw)
{
    struct leaf_info *last = nullptr;
    struct hlist_node *pos = head->first;
    while (pos) {
        auto *li = container_of(pos, struct leaf_info, hlist);
        if (nw->plen > li->plen)
            break;
        last = li;
        pos = pos->next;
    }
    // Fill the new entry first, then publish it with one release store.
    if (!last) {
        nw->hlist.next = head->first;
        nw->hlist.pprev = &head->first;
        if (head->first)
            head->first->pprev = &nw->hlist.next;
        __atomic_store_n(&head->first, &nw->hlist, __ATOMIC_RELEASE);
    } else {
        nw->hlist.next = last->hlist.next;
        nw->hlist.pprev = &last->hlist.next;
        if (last->hlist.next)
            last->hlist.next->pprev = &nw->hlist.next;
        __atomic_store_n(&last->hlist.next, &nw->hlist, __ATOMIC_RELEASE);
    }
}

struct leaf *leaf_walk_rcu(struct tnode *p, struct rt_trie_node *c)
{
    do {
        unsigned int idx = c ? tkey_extract_bits(c->key, p->pos, p->bits) + 1 : 0;
        while (idx < tnode_child_length(p)) {
            c = tnode_get_child(p, idx++);
            if (!c)
                continue;
            if (IS_LEAF(c))
                return reinterpret_cast<struct leaf *>(c);
            p = reinterpret_cast<struct tnode *>(c);
            idx = 0;
        }
        c = reinterpret_cast<struct rt_trie_node *>(p);
    } while ((p = node_parent(c)) != nullptr);
    return nullptr;
}

} // namespace

extern "C" {

void tnode_free_flush(void)
{
    struct tnode *tn;
    while ((tn = tnode_free_head) != nullptr) {
        tnode_free_head = tn->tnode_free;
        tn->tnode_free = nullptr;
        call_rcu(&tn->rcu, tnode_free_rcu);
    }
    // Bound the memory a bulk change keeps waiting on grace periods.
    if (tnode_free_size >= PAGE_BYTES * sync_pages) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

struct leaf *fib_find_node(struct trie *t, u32 key)
{
    int pos = 0;
    struct rt_trie_node *n = __atomic_load_n(&t->trie, __ATOMIC_ACQUIRE);

    while (n && IS_TNODE(n)) {
        auto *tn = reinterpret_cast<struct tnode *>(n);
        check_tnode(tn);
        if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
            break;
        pos = tn->pos + tn->bits;
        n = tnode_get_child(tn, tkey_extract_bits(key, tn->pos, tn->bits));
    }
    if (n && IS_LEAF(n) && tkey_equals(key, n->key))
        return reinterpret_cast<struct leaf *>(n);
    return nullptr;
}

struct leaf_info *find_leaf_info(struct leaf *l, int plen)
{
    for (struct hlist_node *p = __atomic_load_n(&l->list.first, __ATOMIC_ACQUIRE); p;
         p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
        auto *li = container_of(p, struct leaf_info, hlist);
        if (li->plen == plen)
            return li;
    }
    return nullptr;
}

struct list_head *fib_insert_node(struct trie *t, u32 key, int plen)
{
    int pos = 0;
    struct tnode *tp = nullptr;
    struct rt_trie_node *n = t->trie;

    while (n && IS_TNODE(n)) {
        auto *tn = reinterpret_cast<struct tnode *>(n);
        check_tnode(tn);
        if (!tkey_sub_equals(tn->key, pos, tn->pos - pos, key))
            break;
        tp = tn;
        pos = tn->pos + tn->bits;
        n = tn->child[tkey_extract_bits(key, tn->pos, tn->bits)];
    }

    // The key has a leaf: one more prefix length, no restructuring.
    if (n && IS_LEAF(n) && tkey_equals(key, n->key)) {
        struct leaf_info *li = leaf_info_new(plen);
        if (!li)
            return nullptr;
        insert_leaf_info(&reinterpret_cast<struct leaf *>(n)->list, li);
        return &li->falh;
    }

    struct leaf *l = leaf_new(key);
    if (!l)
        return nullptr;
    struct leaf_info *li = leaf_info_new(plen);
    if (!li) {
        kmem_cache_free(trie_leaf_kmem, l);
        return nullptr;
    }
    insert_leaf_info(&l->list, li);

    if (t->trie && !n) {
        // An empty slot of tp takes the leaf.
        put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), reinterpret_cast<struct rt_trie_node *>(l));
    } else {
        // A one-bit node at the first differing bit holds both.
        int newpos;
        struct tnode *tn;
        if (n) {
            pos = tp ? tp->pos + tp->bits : 0;
            newpos = tkey_mismatch(key, pos, n->key);
            tn = tnode_new(n->key, newpos, 1);
        } else {
            newpos = 0;
            tn = tnode_new(key, newpos, 1);
        }
        if (!tn) {
            kfree(li);
            kmem_cache_free(trie_leaf_kmem, l);
            return nullptr;
        }
        node_set_parent(reinterpret_cast<struct rt_trie_node *>(tn), tp);
        unsigned int missbit = tkey_extract_bits(key, newpos, 1);
        put_child(tn, missbit, reinterpret_cast<struct rt_trie_node *>(l));
        put_child(tn, 1 - missbit, n);
        if (tp) {
            put_child(tp, tkey_extract_bits(key, tp->pos, tp->bits), reinterpret_cast<struct rt_trie_node *>(tn));
        } else {
            publish_root(t, reinterpret_cast<struct rt_trie_node *>(tn));
            tp = tn;
        }
    }

    if (tp && tp->pos + tp->bits > 32)
        pr_warn("fib_trie tp=%p pos=%d, bits=%d, key=%0x plen=%d\n", tp, tp->pos, tp->bits, key, plen);
    if (tp)
        trie_rebalance(t, tp);
    return &li->falh;
}

static void leaf_info_free_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct leaf_info, rcu));
}

void trie_remove_leaf_info(struct leaf *, struct leaf_info *li)
{
    hlist_del_rcu(&li->hlist);
    call_rcu(&li->rcu, leaf_info_free_rcu);
}

void trie_leaf_remove(struct trie *t, struct leaf *l)
{
    struct tnode *tp = node_parent(reinterpret_cast<struct rt_trie_node *>(l));
    if (tp) {
        put_child(tp, tkey_extract_bits(l->key, tp->pos, tp->bits), nullptr);
        trie_rebalance(t, tp);
    } else {
        publish_root(t, nullptr);
    }
    free_leaf(l);
}

int trie_lookup(struct trie *t, t_key key, int (*check)(struct trie *t, struct leaf *l, t_key key, void *arg),
                void *arg)
{
    struct rt_trie_node *n = __atomic_load_n(&t->trie, __ATOMIC_ACQUIRE);
    if (!n)
        return 1;
    t->stats.gets++;
    if (IS_LEAF(n))
        return check(t, reinterpret_cast<struct leaf *>(n), key, arg);

    auto *pn = reinterpret_cast<struct tnode *>(n);
    unsigned int chopped_off = 0;
    t_key cindex = 0;
    unsigned int current_prefix_length = KEYLENGTH;

    while (pn) {
        unsigned int pos = pn->pos;
        unsigned int bits = pn->bits;
        if (!chopped_off)
            cindex = tkey_extract_bits(mask_pfx(key, current_prefix_length), pos, bits);
        n = tnode_get_child(pn, cindex);
        if (!n) {
            t->stats.null_node_hit++;
            goto backtrace;
        }
        if (IS_LEAF(n)) {
            int ret = check(t, reinterpret_cast<struct leaf *>(n), key, arg);
            if (ret > 0)
                goto backtrace;
            return ret;
        }
        {
            auto *cn = reinterpret_cast<struct tnode *>(n);
            // A subtree whose skipped bits cannot match any shorter prefix
            // of the key is not worth descending into.
            if (current_prefix_length < pos + bits) {
                if (tkey_extract_bits(cn->key, current_prefix_length, cn->pos - current_prefix_length) ||
                    !tnode_get_child(cn, 0))
                    goto backtrace;
            }
            t_key pref_mismatch = mask_pfx(cn->key ^ key, cn->pos);
            if (pref_mismatch) {
                unsigned int mp = (unsigned)__builtin_clz(pref_mismatch);
                if (tkey_extract_bits(cn->key, mp, cn->pos - mp) != 0)
                    goto backtrace;
                if (current_prefix_length >= cn->pos)
                    current_prefix_length = mp;
            }
            pn = cn;
            chopped_off = 0;
            continue;
        }
    backtrace:
        chopped_off++;
        // Zero bits do not change the index: skip them.
        while (chopped_off <= pn->bits && !(cindex & (1u << (chopped_off - 1))))
            chopped_off++;
        if (current_prefix_length > pn->pos + pn->bits - chopped_off)
            current_prefix_length = pn->pos + pn->bits - chopped_off;
        if (chopped_off <= pn->bits) {
            cindex &= ~(1u << (chopped_off - 1));
        } else {
            struct tnode *parent = node_parent(reinterpret_cast<struct rt_trie_node *>(pn));
            if (!parent)
                return 1;
            cindex = tkey_extract_bits(pn->key, parent->pos, parent->bits);
            pn = parent;
            chopped_off = 0;
            t->stats.backtrack++;
            goto backtrace;
        }
    }
    return 1;
}

struct leaf *trie_firstleaf(struct trie *t)
{
    struct rt_trie_node *n = __atomic_load_n(&t->trie, __ATOMIC_ACQUIRE);
    if (!n)
        return nullptr;
    if (IS_LEAF(n))
        return reinterpret_cast<struct leaf *>(n);
    return leaf_walk_rcu(reinterpret_cast<struct tnode *>(n), nullptr);
}

struct leaf *trie_nextleaf(struct leaf *l)
{
    auto *c = reinterpret_cast<struct rt_trie_node *>(l);
    struct tnode *p = node_parent(c);
    if (!p)
        return nullptr;
    return leaf_walk_rcu(p, c);
}

struct leaf *trie_leafindex(struct trie *t, int index)
{
    struct leaf *l = trie_firstleaf(t);
    while (l && index-- > 0)
        l = trie_nextleaf(l);
    return l;
}

int trie_flush(struct trie *t, int (*flush_list)(struct leaf_info *li, void *arg), void *arg)
{
    struct leaf *ll = nullptr;
    int found = 0;
    for (struct leaf *l = trie_firstleaf(t); l; l = trie_nextleaf(l)) {
        struct hlist_node *p = l->list.first;
        while (p) {
            struct hlist_node *next = p->next;
            struct leaf_info *li = container_of(p, struct leaf_info, hlist);
            found += flush_list(li, arg);
            if (list_empty(&li->falh))
                trie_remove_leaf_info(l, li);
            p = next;
        }
        // The previous leaf goes only once the walk has moved past it.
        if (ll && !ll->list.first)
            trie_leaf_remove(t, ll);
        ll = l;
    }
    if (ll && !ll->list.first)
        trie_leaf_remove(t, ll);
    return found;
}

} // extern "C"

struct rt_trie_node *fib_trie_get_next(struct fib_trie_iter *iter)
{
    struct tnode *tn = iter->tnode;
    unsigned int cindex = iter->index;

    for (;;) {
        while (cindex < tnode_child_length(tn)) {
            struct rt_trie_node *n = tnode_get_child(tn, cindex);
            if (n) {
                if (IS_LEAF(n)) {
                    iter->tnode = tn;
                    iter->index = cindex + 1;
                } else {
                    // Descend into the internal node.
                    iter->tnode = reinterpret_cast<struct tnode *>(n);
                    iter->index = 0;
                    ++iter->depth;
                }
                return n;
            }
            ++cindex;
        }
        // Up to the parent, after this node's slot.
        struct tnode *p = node_parent(reinterpret_cast<struct rt_trie_node *>(tn));
        if (!p)
            break;
        cindex = tkey_extract_bits(tn->key, p->pos, p->bits) + 1;
        tn = p;
        --iter->depth;
    }
    return nullptr;
}

struct rt_trie_node *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t)
{
    struct rt_trie_node *n = __atomic_load_n(&t->trie, __ATOMIC_ACQUIRE);
    if (!n)
        return nullptr;
    if (IS_TNODE(n)) {
        iter->tnode = reinterpret_cast<struct tnode *>(n);
        iter->index = 0;
        iter->depth = 1;
    } else {
        iter->tnode = nullptr;
        iter->index = 0;
        iter->depth = 0;
    }
    return n;
}

void trie_collect_stats(struct trie *t, struct trie_stat *s)
{
    struct fib_trie_iter iter;
    *s = {};
    for (struct rt_trie_node *n = fib_trie_get_first(&iter, t); n; n = iter.tnode ? fib_trie_get_next(&iter) : nullptr) {
        if (IS_LEAF(n)) {
            auto *l = reinterpret_cast<struct leaf *>(n);
            s->leaves++;
            s->totdepth += iter.depth;
            if (iter.depth > s->maxdepth)
                s->maxdepth = iter.depth;
            for (struct hlist_node *p = l->list.first; p; p = p->next)
                ++s->prefixes;
        } else {
            auto *tn = reinterpret_cast<struct tnode *>(n);
            s->tnodes++;
            if (tn->bits < MAX_STAT_DEPTH)
                s->nodesizes[tn->bits]++;
            for (unsigned int i = 0; i < tnode_child_length(tn); i++)
                if (!tn->child[i])
                    s->nullpointers++;
        }
    }
}
