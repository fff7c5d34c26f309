// ID allocators (see include/tovix/idr.h).
//
// A tree of `layers` layers spans IDs 0 .. 256^layers - 1 (capped at
// 0x7fffffff); layer l of an ID's path is indexed by bits 8l .. 8l + 7.  In
// a leaf, bitmap bit n says that slot n is allocated; in an inner layer it
// says that the subtree below slot n is full, so the search for a free ID
// skips full subtrees without entering them.
#include <climits>

#include <tovix/export.h>
#include <tovix/idr.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/percpu.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// This CPU's reserve for idr_preload: layers chained through ary[0].
DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

DEFINE_SPINLOCK(simple_ida_lock);

// ---- The layer cache, "idr_layer_cache".
struct kmem_cache *idr_layer_cache;

idr_layer *layer_cache_zalloc(gfp_t gfp)
{
    return static_cast<idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp));
}

void layer_cache_free(idr_layer *p) { kmem_cache_free(idr_layer_cache, p); }

// ---- Geometry.

// Largest ID a tree of `layers` layers can hold.
inline int idr_max(int layers)
{
    int bits = layers * IDR_BITS;
    if (bits > MAX_IDR_SHIFT)
        bits = MAX_IDR_SHIFT;
    return (int)((1u << bits) - 1);
}

// The ID bits above the span of a layer at level `layer`.
inline int prefix_mask(int layer) { return ~idr_max(layer + 1); }

inline int digit(s64 id, int layer) { return (int)((id >> (IDR_BITS * layer)) & IDR_MASK); }

inline bool bitmap_full(const u32 *bitmap)
{
    for (unsigned int i = 0; i < IDR_SIZE / 32; i++)
        if (bitmap[i] != ~0u)
            return false;
    return true;
}

// ---- Layer life cycle.

void layer_rcu_free(callback_head *head)
{
    layer_cache_free(container_of(head, idr_layer, rcu_head));
}

// Readers may still be walking the layer.
void free_layer(idr *idp, idr_layer *p)
{
    if (idp->hint == p)
        RCU_INIT_POINTER(idp->hint, nullptr);
    call_rcu(&p->rcu_head, layer_rcu_free);
}

// Caller holds idp->lock.
void __move_to_free_list(idr *idp, idr_layer *p)
{
    p->ary[0] = idp->id_free;
    idp->id_free = p;
    idp->id_free_cnt++;
}

void move_to_free_list(idr *idp, idr_layer *p)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    __move_to_free_list(idp, p);
    spin_unlock_irqrestore(&idp->lock, flags);
}

idr_layer *get_from_free_list(idr *idp)
{
    unsigned long flags;
    spin_lock_irqsave(&idp->lock, flags);
    idr_layer *p = idp->id_free;
    if (p) {
        idp->id_free = p->ary[0];
        idp->id_free_cnt--;
        p->ary[0] = nullptr;
    }
    spin_unlock_irqrestore(&idp->lock, flags);
    return p;
}

// A zeroed layer: an ida's come from its private list; an idr's from the
// cache, then this CPU's preload reserve, then the cache once more with the
// caller's own mask (which may report the failure).
idr_layer *layer_alloc(gfp_t gfp, idr *layer_idr)
{
    if (layer_idr)
        return get_from_free_list(layer_idr);

    idr_layer *fresh = layer_cache_zalloc(gfp | GFP_QUIET);
    // The reserve belongs to the process context that filled it.
    if (fresh || in_interrupt())
        return fresh;

    preempt_disable();
    idr_layer **head = this_cpu_ptr(&idr_preload_head);
    fresh = *head;
    if (fresh) {
        *head = fresh->ary[0];
        (*this_cpu_ptr(&idr_preload_cnt))--;
        fresh->ary[0] = nullptr;
    }
    preempt_enable();
    if (fresh)
        return fresh;
    return layer_cache_zalloc(gfp);
}

// ---- Allocation.

// Marks id allocated in its leaf pa[0] and every ancestor whose subtree
// that made full.
void mark_full(idr_layer **pa, int id)
{
    idr_layer *p = pa[0];
    int l = 0;
    __set_bit(id & IDR_MASK, p->bitmap);
    while (bitmap_full(p->bitmap)) {
        p = pa[++l];
        if (!p)
            break;
        id >>= IDR_BITS;
        __set_bit(id & IDR_MASK, p->bitmap);
    }
}

// Finds the lowest free ID at or after *starting_id inside the current
// tree, adding missing layers on the way down.  On success pa[l] is the
// path's layer at level l (pa[0] the leaf, pa[layers] NULL) and the ID is
// returned.  -EAGAIN: the tree must grow to span *starting_id first.
int sub_alloc(idr *idp, int *starting_id, idr_layer **pa, gfp_t gfp, idr *layer_idr)
{
    s64 id = *starting_id;

restart:
    idr_layer *p = idp->top;
    int l = idp->layers;
    pa[l--] = nullptr;
    for (;;) {
        int n = digit(id, l);
        int m = (int)find_next_zero_bit(p->bitmap, IDR_SIZE, n);
        if (m == IDR_SIZE) {
            // This layer is full from n on: continue one layer up, at the
            // start of the next sibling's span.
            l++;
            s64 old = id;
            id = (id | (((s64)1 << (IDR_BITS * l)) - 1)) + 1;
            if (id >= MAX_IDR_BIT)
                return -ENOSPC;
            if (id > idr_max(idp->layers)) {
                *starting_id = (int)id;
                return -EAGAIN;
            }
            p = pa[l];
            // Still below the same parent: search on from there.
            int up = IDR_BITS * (l + 1);
            if ((old >> up) == (id >> up))
                continue;
            goto restart;
        }
        if (m != n)
            id = ((id >> (IDR_BITS * l)) - n + m) << (IDR_BITS * l);
        if (id >= MAX_IDR_BIT || id < 0)
            return -ENOSPC;
        if (l == 0)
            break;

        if (!p->ary[m]) {
            idr_layer *fresh = layer_alloc(gfp, layer_idr);
            if (!fresh)
                return -ENOMEM;
            fresh->layer = l - 1;
            fresh->prefix = (int)id & prefix_mask(l - 1);
            rcu_assign_pointer(p->ary[m], fresh);
            p->count++;
        }
        pa[l--] = p;
        p = p->ary[m];
    }
    pa[l] = p;
    return (int)id;
}

// Grows the tree until it spans the start, then searches it; grows again
// when the search runs off the top.
int get_empty_slot(idr *idp, int starting_id, idr_layer **pa, gfp_t gfp, idr *layer_idr)
{
    int id = starting_id;

build_up:
    idr_layer *p = idp->top;
    int layers = idp->layers;
    if (!p) {
        p = layer_alloc(gfp, layer_idr);
        if (!p)
            return -ENOMEM;
        p->layer = 0;
        layers = 1;
    }

    while (id > idr_max(layers)) {
        layers++;
        if (!p->count) {
            // Nothing below the top yet: let it span more instead.
            WARN_ONCE(p->prefix, "idr: empty top layer with prefix %#x\n", (unsigned int)p->prefix);
            p->layer++;
            continue;
        }
        idr_layer *fresh = layer_alloc(gfp, layer_idr);
        if (!fresh) {
            // Unpublished tops of this attempt go to the private list,
            // emptied; the published tree is untouched.
            unsigned long flags;
            spin_lock_irqsave(&idp->lock, flags);
            while (p && p != idp->top) {
                idr_layer *below = p->ary[0];
                p->ary[0] = nullptr;
                p->count = 0;
                memset(p->bitmap, 0, sizeof(p->bitmap));
                __move_to_free_list(idp, p);
                p = below;
            }
            spin_unlock_irqrestore(&idp->lock, flags);
            return -ENOMEM;
        }
        fresh->ary[0] = p;
        fresh->count = 1;
        fresh->layer = layers - 1;
        // A new top always keeps the old one in slot 0: it spans from 0.
        fresh->prefix = 0;
        if (bitmap_full(p->bitmap))
            __set_bit(0, fresh->bitmap);
        p = fresh;
    }
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;

    int v = sub_alloc(idp, &id, pa, gfp, layer_idr);
    if (v == -EAGAIN)
        goto build_up;
    return v;
}

void fill_slot(idr *idp, void *ptr, int id, idr_layer **pa)
{
    rcu_assign_pointer(idp->hint, pa[0]);
    rcu_assign_pointer(pa[0]->ary[id & IDR_MASK], (idr_layer *)ptr);
    pa[0]->count++;
    mark_full(pa, id);
}

// ---- Walks.

// Calls fn for the entries of the subtree p, whose first ID is base.
int for_each_below(idr_layer *p, s64 base, int (*fn)(int, void *, void *), void *data)
{
    int shift = IDR_BITS * p->layer;
    for (int i = 0; i < IDR_SIZE; i++) {
        s64 id = base + ((s64)i << shift);
        if (id > INT_MAX)
            break;
        idr_layer *child = rcu_dereference_raw(p->ary[i]);
        if (!child)
            continue;
        int ret = p->layer ? for_each_below(child, id, fn, data) : fn((int)id, child, data);
        if (ret)
            return ret;
    }
    return 0;
}

// The first entry at or after start in the subtree p, whose first ID is base.
void *next_below(idr_layer *p, s64 base, s64 start, int *found)
{
    int shift = IDR_BITS * p->layer;
    s64 first = start > base ? (start - base) >> shift : 0;
    for (s64 i = first; i < IDR_SIZE; i++) {
        s64 id = base + (i << shift);
        if (id > INT_MAX)
            break;
        idr_layer *child = rcu_dereference_raw(p->ary[i]);
        if (!child)
            continue;
        if (!p->layer) {
            *found = (int)id;
            return child;
        }
        if (void *entry = next_below(child, id, start, found))
            return entry;
    }
    return nullptr;
}

void free_subtree(idr *idp, idr_layer *p)
{
    if (p->layer)
        for (int i = 0; i < IDR_SIZE; i++)
            if (p->ary[i])
                free_subtree(idp, p->ary[i]);
    free_layer(idp, p);
}

int report_entry(int, void *, void *) { return 1; }

int free_ida_bitmap(int, void *bitmap, void *)
{
    kfree(bitmap);
    return 0;
}

// Keeps bitmap as the ida's spare, or frees it when there is one already.
void install_spare(ida *ida, ida_bitmap *bitmap)
{
    if (!ida->free_bitmap) {
        unsigned long flags;
        spin_lock_irqsave(&ida->idr.lock, flags);
        if (!ida->free_bitmap) {
            ida->free_bitmap = bitmap;
            bitmap = nullptr;
        }
        spin_unlock_irqrestore(&ida->idr.lock, flags);
    }
    kfree(bitmap);
}

} // namespace

extern "C" {

void idr_init_cache(void)
{
    idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC_ON_FAILURE,
                                        nullptr);
}

void idr_init(struct idr *idp)
{
    memset(idp, 0, sizeof(*idp));
    spin_lock_init(&idp->lock);
}

void idr_preload(gfp_t gfp_mask)
{
    // An interrupt handler could take what the interrupted task reserved.
    WARN_ONCE(in_interrupt(), "idr_preload called in interrupt context\n");

    preempt_disable();
    while (*this_cpu_ptr(&idr_preload_cnt) < MAX_IDR_FREE) {
        preempt_enable();
        idr_layer *fresh = layer_cache_zalloc(gfp_mask);
        preempt_disable();
        if (!fresh)
            break;
        idr_layer **head = this_cpu_ptr(&idr_preload_head);
        fresh->ary[0] = *head;
        *head = fresh;
        (*this_cpu_ptr(&idr_preload_cnt))++;
    }
}
EXPORT_SYMBOL(idr_preload);

int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int max = end > 0 ? end - 1 : INT_MAX; // inclusive
    if (WARN_ONCE(start < 0, "idr_alloc: negative start %d\n", start))
        return -EINVAL;
    if (max < start)
        return -ENOSPC;

    idr_layer *pa[MAX_IDR_LEVEL + 1];
    int id = get_empty_slot(idp, start, pa, gfp_mask, nullptr);
    if (id < 0)
        return id;
    if (id > max)
        return -ENOSPC;
    fill_slot(idp, ptr, id, pa);
    return id;
}
EXPORT_SYMBOL(idr_alloc);

int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
    int id = idr_alloc(idp, ptr, start > idp->cur ? start : idp->cur, end, gfp_mask);
    if (id == -ENOSPC)
        id = idr_alloc(idp, ptr, start, end, gfp_mask);
    // After 0x7fffffff the next round starts from `start` again.
    if (id >= 0)
        idp->cur = id == INT_MAX ? 0 : id + 1;
    return id;
}

void *idr_find_slowpath(struct idr *idp, int id)
{
    if (id < 0)
        return nullptr;
    idr_layer *p = rcu_dereference_raw(idp->top);
    if (!p)
        return nullptr;
    // The top's own height: `layers` may be changing under a reader.
    int layer = p->layer;
    if (id > idr_max(layer + 1))
        return nullptr;
    for (; layer > 0; layer--) {
        p = rcu_dereference_raw(p->ary[digit(id, layer)]);
        if (!p)
            return nullptr;
    }
    return rcu_dereference_raw(p->ary[id & IDR_MASK]);
}

void *idr_replace(struct idr *idp, void *ptr, int id)
{
    if (id < 0)
        return ERR_PTR(-EINVAL);
    idr_layer *p = idp->top;
    if (!p || id > idr_max(p->layer + 1))
        return ERR_PTR(-ENOENT);
    for (int layer = p->layer; layer > 0 && p; layer--)
        p = p->ary[digit(id, layer)];
    int n = id & IDR_MASK;
    if (!p || !test_bit(n, p->bitmap))
        return ERR_PTR(-ENOENT);
    void *old = p->ary[n];
    rcu_assign_pointer(p->ary[n], (idr_layer *)ptr);
    return old;
}

void idr_remove(struct idr *idp, int id)
{
    if (id < 0)
        return;

    // Find the path first: removing an ID that is not there changes nothing.
    idr_layer *pa[MAX_IDR_LEVEL];
    int layers = idp->layers;
    idr_layer *p = idp->top;
    if (!p || id > idr_max(layers))
        goto not_allocated;
    for (int l = layers - 1;; l--) {
        pa[l] = p;
        if (l == 0)
            break;
        p = p->ary[digit(id, l)];
        if (!p)
            goto not_allocated;
    }
    if (!test_bit(id & IDR_MASK, p->bitmap))
        goto not_allocated;

    // No subtree on the path is full any more.
    for (int l = layers - 1; l > 0; l--)
        __clear_bit(digit(id, l), pa[l]->bitmap);
    __clear_bit(id & IDR_MASK, p->bitmap);
    RCU_INIT_POINTER(p->ary[id & IDR_MASK], nullptr);

    // Unlink the layers that became empty, bottom-up.
    for (int l = 0; l < layers && !--pa[l]->count; l++) {
        if (l + 1 < layers) {
            RCU_INIT_POINTER(pa[l + 1]->ary[digit(id, l + 1)], nullptr);
        } else {
            RCU_INIT_POINTER(idp->top, nullptr);
            idp->layers = 0;
        }
        free_layer(idp, pa[l]);
    }

    // A top whose only child is in slot 0 is one layer too many.
    p = idp->top;
    if (p && p->count == 1 && idp->layers > 1 && p->ary[0]) {
        rcu_assign_pointer(idp->top, p->ary[0]);
        idp->layers--;
        p->count = 0;
        memset(p->bitmap, 0, sizeof(p->bitmap));
        free_layer(idp, p);
    }
    return;

not_allocated:
    WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}
EXPORT_SYMBOL(idr_remove);

int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
    idr_layer *top = rcu_dereference_raw(idp->top);
    return top ? for_each_below(top, 0, fn, data) : 0;
}

void *idr_get_next(struct idr *idp, int *nextidp)
{
    if (*nextidp < 0)
        return nullptr;
    idr_layer *top = rcu_dereference_raw(idp->top);
    if (!top)
        return nullptr;
    return next_below(top, 0, *nextidp, nextidp);
}

bool idr_is_empty(struct idr *idp) { return !idr_for_each(idp, report_entry, nullptr); }

void idr_destroy(struct idr *idp)
{
    idr_layer *top = idp->top;
    RCU_INIT_POINTER(idp->top, nullptr);
    idp->layers = 0;
    if (top)
        free_subtree(idp, top);
    while (idp->id_free_cnt)
        layer_cache_free(get_from_free_list(idp));
}

void ida_init(struct ida *ida)
{
    memset(ida, 0, sizeof(*ida));
    idr_init(&ida->idr);
}

int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
    while (ida->idr.id_free_cnt < MAX_IDR_FREE) {
        idr_layer *fresh = layer_cache_zalloc(gfp_mask);
        if (!fresh)
            return 0;
        move_to_free_list(&ida->idr, fresh);
    }
    if (!ida->free_bitmap) {
        auto *bitmap = static_cast<ida_bitmap *>(kmalloc(sizeof(ida_bitmap), gfp_mask));
        if (!bitmap)
            return 0;
        install_spare(ida, bitmap);
    }
    return 1;
}

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
    if (starting_id < 0)
        return -EINVAL;

    idr_layer *pa[MAX_IDR_LEVEL + 1];
    int idr_id = starting_id / IDA_BITMAP_BITS;
    int offset = starting_id % IDA_BITMAP_BITS;

    for (;;) {
        int t = get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
        if (t < 0)
            return t == -ENOMEM ? -EAGAIN : t;
        if ((s64)t * IDA_BITMAP_BITS >= MAX_IDR_BIT)
            return -ENOSPC;
        if (t != idr_id)
            offset = 0;
        idr_id = t;

        idr_layer *leaf = pa[0];
        auto *bitmap = reinterpret_cast<ida_bitmap *>(leaf->ary[t & IDR_MASK]);
        if (!bitmap) {
            unsigned long flags;
            spin_lock_irqsave(&ida->idr.lock, flags);
            bitmap = ida->free_bitmap;
            ida->free_bitmap = nullptr;
            spin_unlock_irqrestore(&ida->idr.lock, flags);
            if (!bitmap)
                return -EAGAIN;
            memset(bitmap, 0, sizeof(*bitmap));
            rcu_assign_pointer(leaf->ary[t & IDR_MASK], reinterpret_cast<idr_layer *>(bitmap));
            leaf->count++;
        }

        int bit = (int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
        if (bit == IDA_BITMAP_BITS) {
            // This chunk is full from offset on: the next one.
            idr_id++;
            offset = 0;
            continue;
        }

        s64 id = (s64)idr_id * IDA_BITMAP_BITS + bit;
        if (id >= MAX_IDR_BIT)
            return -ENOSPC;
        __set_bit(bit, bitmap->bitmap);
        if (++bitmap->nr_busy == IDA_BITMAP_BITS)
            mark_full(pa, idr_id);
        *p_id = (int)id;

        // A leaf serves nearly a thousand IDs: hand preloaded layers back
        // one at a time rather than keep them all.
        if (ida->idr.id_free_cnt || ida->free_bitmap) {
            idr_layer *spare = get_from_free_list(&ida->idr);
            if (spare)
                layer_cache_free(spare);
        }
        return 0;
    }
}

void ida_remove(struct ida *ida, int id)
{
    idr *idp = &ida->idr;
    idr_layer *pa[MAX_IDR_LEVEL];
    int layers = idp->layers;
    idr_layer *p = idp->top;
    int idr_id = id / IDA_BITMAP_BITS;
    int offset = id % IDA_BITMAP_BITS;
    ida_bitmap *bitmap;

    if (id < 0 || !p || idr_id > idr_max(layers))
        goto not_allocated;
    for (int l = layers - 1;; l--) {
        pa[l] = p;
        if (l == 0)
            break;
        p = p->ary[digit(idr_id, l)];
        if (!p)
            goto not_allocated;
    }
    bitmap = reinterpret_cast<ida_bitmap *>(p->ary[idr_id & IDR_MASK]);
    if (!bitmap || !test_bit(offset, bitmap->bitmap))
        goto not_allocated;

    // Neither the chunk nor anything above it is full any more.
    for (int l = layers - 1; l >= 0; l--)
        __clear_bit(digit(idr_id, l), pa[l]->bitmap);
    __clear_bit(offset, bitmap->bitmap);
    if (--bitmap->nr_busy == 0) {
        // idr_remove takes only allocated slots.
        __set_bit(idr_id & IDR_MASK, p->bitmap);
        idr_remove(idp, idr_id);
        install_spare(ida, bitmap);
    }
    return;

not_allocated:
    WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
    // The chunk bitmaps are the ida's own: they go with it.
    idr_for_each(&ida->idr, free_ida_bitmap, nullptr);
    idr_destroy(&ida->idr);
    kfree(ida->free_bitmap);
    ida->free_bitmap = nullptr;
}

int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
    BUG_ON((int)start < 0 || (int)end < 0); // IDs are non-negative ints: a caller's bug
    unsigned int max;
    if (end == 0) {
        max = 0x80000000u;
    } else {
        BUG_ON(end < start); // an empty range is a caller's bug
        max = end - 1;
    }

    for (;;) {
        if (!ida_pre_get(ida, gfp_mask))
            return -ENOMEM;
        unsigned long flags;
        spin_lock_irqsave(&simple_ida_lock, flags);
        int id;
        int ret = ida_get_new_above(ida, (int)start, &id);
        if (!ret) {
            if ((unsigned int)id > max) {
                ida_remove(ida, id);
                ret = -ENOSPC;
            } else {
                ret = id;
            }
        }
        spin_unlock_irqrestore(&simple_ida_lock, flags);
        if (ret != -EAGAIN)
            return ret;
    }
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
    unsigned long flags;
    spin_lock_irqsave(&simple_ida_lock, flags);
    ida_remove(ida, (int)id);
    spin_unlock_irqrestore(&simple_ida_lock, flags);
}

} // extern "C"
