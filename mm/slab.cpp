// The slab allocator: object caches cut from runs of pages.
//
// Each cache keeps, for every CPU, a stack of free object pointers
// (`array_cache`) that the CPU pushes and pops with its interrupts
// disabled and no lock; behind them one node record (`kmem_cache_node`)
// holds the slabs on three lists (full, partial, free) under `list_lock`,
// with an optional shared stack the CPUs pass objects through.  A slab is
// described by its first page: `slab_cache`, `s_mem` (object 0),
// `freelist` (a byte array of free object indices) and `active`.
//
// This file owns the object paths (allocation, refill, growth, free,
// flush), the layout of a new cache, the sizing and re-tuning of the
// stacks, shrinking and shutdown, the CPU notifier, /proc/slabinfo, and
// the boot sequence that builds the first caches out of static records.
// Cache creation, destruction and the size classes are in slab_common.cpp.
//
// "Interrupts disabled" here is the root stage's stall: every path saves
// and restores it (never the _irq lock forms, which would unstall a stage
// that start-up keeps stalled).
#include "slab.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/jump_label.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/processor.h>

static_assert(sizeof(struct arraycache_init) > 16,
              "until the boot sequence has filled size_index, requests up to 16 bytes have no class");

extern "C" {

enum slab_state slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
struct kmem_cache *kmem_cache;

int slab_max_order;
bool slab_max_order_set;
int slab_early_init = 1;
int use_alien_caches = 1;
// Some slab of some cache holds pages from the emergency reserves.
bool pfmemalloc_active;
// Sockets allowed to use the emergency reserves (the socket layer counts
// them); while there are none, stack entries carry no reserve tag.
struct static_key memalloc_socks = STATIC_KEY_INIT_FALSE;

// Every cache's stack during the boot sequence.
struct arraycache_init initarray_generic = {{0, 1, 1, 0, {}, {}}, {nullptr}};
struct kmem_cache_node init_kmem_cache_node[NUM_INIT_LISTS];

} // extern "C"

namespace {

constexpr int BATCHREFILL_LIMIT = 16;
constexpr unsigned int BOOT_CPUCACHE_ENTRIES = 1;
constexpr unsigned int SHARED_STACK_MARK = 0xbaadf00d;
// Flags that no slab page may be asked for.
constexpr gfp_t GFP_SLAB_BUG_MASK = GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32 | ~GFP_BITS_MASK;

// The cache record of the cache of cache records.
struct kmem_cache kmem_cache_boot = {};

// Holds a node's list_lock with the stage stalled until the scope ends.
class list_lock_guard {
public:
    explicit list_lock_guard(struct kmem_cache_node *n) : lock_(n->list_lock)
    {
        spin_lock_irqsave(&lock_, flags_);
    }
    ~list_lock_guard() { spin_unlock_irqrestore(&lock_, flags_); }
    list_lock_guard(const list_lock_guard &) = delete;
    list_lock_guard &operator=(const list_lock_guard &) = delete;

private:
    spinlock_t &lock_;
    unsigned long flags_;
};

inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep)
{
    return cachep->array[raw_smp_processor_id()];
}

inline bool off_slab(const struct kmem_cache *cachep) { return cachep->flags & SLAB_MGMT_OFF_SLAB; }

inline struct page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }

inline void *index_to_obj(struct kmem_cache *cache, struct page *page, unsigned int idx)
{
    return (char *)page->s_mem + cache->size * idx;
}

inline unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page, void *obj)
{
    u32 offset = (u32)((char *)obj - (char *)page->s_mem);
    return reciprocal_divide(offset, cache->reciprocal_buffer_size);
}

inline u8 *slab_freelist(struct page *page) { return (u8 *)page->freelist; }

void kmem_cache_node_init(struct kmem_cache_node *n)
{
    INIT_LIST_HEAD(&n->slabs_full);
    INIT_LIST_HEAD(&n->slabs_partial);
    INIT_LIST_HEAD(&n->slabs_free);
    n->shared = nullptr;
    n->alien = nullptr;
    n->colour_next = 0;
    spin_lock_init(&n->list_lock);
    n->free_objects = 0;
    n->free_touched = 0;
}

// Spreads the node-level reaps of different caches over time.
void set_next_reap(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
    n->next_reap = jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
}

void set_free_limit(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
    n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
}

// ---- Emergency-reserve tags on stacked pointers

inline bool sk_memalloc_socks() { return static_key_false(&memalloc_socks); }
inline bool is_obj_pfmemalloc(void *objp) { return (unsigned long)objp & SLAB_OBJ_PFMEMALLOC; }
inline void set_obj_pfmemalloc(void **objp) { *objp = (void *)((unsigned long)*objp | SLAB_OBJ_PFMEMALLOC); }
inline void clear_obj_pfmemalloc(void **objp) { *objp = slab_obj_untagged(*objp); }

bool is_slab_pfmemalloc(struct page *page) { return PageSlabPfmemalloc(page); }

// Clears pfmemalloc_active once no slab of this cache carries the mark.
void recheck_pfmemalloc_active(struct kmem_cache *cachep)
{
    if (!pfmemalloc_active)
        return;
    struct kmem_cache_node *n = get_node(cachep, 0);
    list_lock_guard guard(n);
    struct page *page;
    list_for_each_entry(page, &n->slabs_full, lru) if (is_slab_pfmemalloc(page)) return;
    list_for_each_entry(page, &n->slabs_partial, lru) if (is_slab_pfmemalloc(page)) return;
    list_for_each_entry(page, &n->slabs_free, lru) if (is_slab_pfmemalloc(page)) return;
    pfmemalloc_active = false;
}

// Pops a stacked object that these flags may have: a reserve object only
// for a caller allowed the reserves.  Null sends the caller to refill
// with force_refill set.
void *__ac_get_obj(struct kmem_cache *cachep, struct array_cache *ac, gfp_t flags, bool force_refill)
{
    void *objp = ac->entry[--ac->avail];
    if (!is_obj_pfmemalloc(objp))
        return objp;

    if (gfp_pfmemalloc_allowed(flags)) {
        clear_obj_pfmemalloc(&objp);
        return objp;
    }
    // An ordinary object lower down takes the reserve object's place.
    for (unsigned int i = 0; i < ac->avail; i++) {
        if (!is_obj_pfmemalloc(ac->entry[i])) {
            void *plain = ac->entry[i];
            ac->entry[i] = ac->entry[ac->avail];
            ac->entry[ac->avail] = plain;
            return plain;
        }
    }
    // With free slabs on hand the reserves are no longer short: the slab
    // loses its mark and the object becomes an ordinary one.
    struct kmem_cache_node *n = get_node(cachep, 0);
    if (!list_empty(&n->slabs_free) && force_refill) {
        ClearPageSlabPfmemalloc(virt_to_head_page(objp));
        clear_obj_pfmemalloc(&objp);
        recheck_pfmemalloc_active(cachep);
        return objp;
    }
    ac->avail++;
    return nullptr;
}

inline void *ac_get_obj(struct kmem_cache *cachep, struct array_cache *ac, gfp_t flags, bool force_refill)
{
    if (unlikely(sk_memalloc_socks()))
        return __ac_get_obj(cachep, ac, flags, force_refill);
    return slab_obj_untagged(ac->entry[--ac->avail]);
}

inline void ac_put_obj(struct array_cache *ac, void *objp)
{
    if (unlikely(sk_memalloc_socks()) && pfmemalloc_active && PageSlabPfmemalloc(virt_to_head_page(objp)))
        set_obj_pfmemalloc(&objp);
    ac->entry[ac->avail++] = objp;
}

// ---- Slabs

void *slab_get_obj(struct kmem_cache *cachep, struct page *page)
{
    void *objp = index_to_obj(cachep, page, slab_freelist(page)[page->active]);
    page->active++;
    return objp;
}

void slab_put_obj(struct kmem_cache *cachep, struct page *page, void *objp)
{
    unsigned int objnr = obj_to_index(cachep, page, objp);
    page->active--;
    slab_freelist(page)[page->active] = (u8)objnr;
}

enum zone_stat_item slab_stat_item(const struct kmem_cache *cachep)
{
    return cachep->flags & SLAB_RECLAIMABLE ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
}

struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags)
{
    flags |= cachep->allocflags | GFP_BIT21;
    if (cachep->flags & SLAB_RECLAIMABLE)
        flags |= GFP_MT_RECLAIMABLE;

    struct page *page = alloc_pages_node(0, flags, cachep->gfporder);
    if (!page)
        return nullptr;

    // The allocator says here whether it dipped into the reserves; the
    // word becomes the free-index pointer below.
    bool reserve = page->pfmemalloc;
    if (reserve)
        pfmemalloc_active = true;
    mod_zone_page_state(page_zone(page), slab_stat_item(cachep), 1L << cachep->gfporder);
    __SetPageSlab(page);
    if (reserve)
        SetPageSlabPfmemalloc(page);
    return page;
}

void kmem_freepages(struct kmem_cache *cachep, struct page *page)
{
    BUG_ON(!PageSlab(page));
    mod_zone_page_state(page_zone(page), slab_stat_item(cachep), -(1L << cachep->gfporder));
    __ClearPageSlabPfmemalloc(page);
    __ClearPageSlab(page);
    // `active` shares the map count's word and `s_mem` the mapping's.
    page_mapcount_reset(page);
    page->mapping = nullptr;
    // A reclaiming task (a shrinker emptied this slab) gets the credit.
    if (current->reclaim_state)
        current->reclaim_state->reclaimed_slab += 1UL << cachep->gfporder;
    __free_pages(page, cachep->gfporder);
}

void kmem_rcu_free(struct callback_head *head)
{
    struct page *page = container_of(head, struct page, callback_head);
    kmem_freepages(page->slab_cache, page);
}

void slab_destroy(struct kmem_cache *cachep, struct page *page)
{
    void *freelist = page->freelist;
    if (unlikely(cachep->flags & SLAB_RCU_FREE_PAGES))
        call_rcu(&page->callback_head, kmem_rcu_free);
    else
        kmem_freepages(cachep, page);
    if (off_slab(cachep))
        kmem_cache_free(cachep->freelist_cache, freelist);
}

// Places the free-index array and object 0 in a new slab.
void *alloc_slabmgmt(struct kmem_cache *cachep, struct page *page, size_t colour_off, gfp_t local_flags)
{
    char *addr = (char *)lowmem_page_address(page);
    void *freelist;
    if (off_slab(cachep)) {
        freelist = kmem_cache_alloc(cachep->freelist_cache, local_flags);
        if (!freelist)
            return nullptr;
    } else {
        freelist = addr + colour_off;
        colour_off += cachep->freelist_size;
    }
    page->active = 0;
    page->s_mem = addr + colour_off;
    return freelist;
}

void cache_init_objs(struct kmem_cache *cachep, struct page *page)
{
    for (unsigned int i = 0; i < cachep->num; i++) {
        if (cachep->ctor)
            cachep->ctor(index_to_obj(cachep, page, i));
        slab_freelist(page)[i] = (u8)i;
    }
}

// Adds one slab to the node's free list; false when no pages (or no
// off-slab index array) could be had.  The stage is stalled on entry and
// on return; a sleeping allocation unstalls it meanwhile.
bool cache_grow(struct kmem_cache *cachep, gfp_t flags)
{
    BUG_ON(flags & GFP_SLAB_BUG_MASK);
    gfp_t local = flags & (GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK);
    struct kmem_cache_node *n = get_node(cachep, 0);

    size_t offset;
    {
        list_lock_guard guard(n);
        offset = n->colour_next;
        n->colour_next++;
        if (n->colour_next >= cachep->colour)
            n->colour_next = 0;
    }
    offset *= cachep->colour_off;

    if (local & GFP_MAY_WAIT)
        local_irq_enable();
    // A DMA cache is grown for DMA requests only, and only for them.
    BUG_ON(!(flags & GFP_ZONE_DMA) != !(cachep->allocflags & GFP_ZONE_DMA));

    struct page *page = kmem_getpages(cachep, local);
    void *freelist = nullptr;
    if (page) {
        freelist = alloc_slabmgmt(cachep, page, offset, local & ~GFP_CONSTRAINT_MASK);
        if (!freelist) {
            kmem_freepages(cachep, page);
            page = nullptr;
        }
    }
    if (page) {
        page->slab_cache = cachep;
        page->freelist = freelist;
        cache_init_objs(cachep, page);
    }
    if (local & GFP_MAY_WAIT)
        local_irq_disable();
    if (!page)
        return false;

    list_lock_guard guard(n);
    list_add_tail(&page->lru, &n->slabs_free);
    n->free_objects += cachep->num;
    return true;
}

// Returns objects to their slabs; list_lock is held.  An emptied slab is
// destroyed when the node already holds more than free_limit free objects.
void free_block(struct kmem_cache *cachep, void **objpp, unsigned int nr_objects)
{
    struct kmem_cache_node *n = get_node(cachep, 0);
    for (unsigned int i = 0; i < nr_objects; i++) {
        clear_obj_pfmemalloc(&objpp[i]);
        void *objp = objpp[i];
        struct page *page = virt_to_head_page(objp);
        list_del(&page->lru);
        slab_put_obj(cachep, page, objp);
        n->free_objects++;
        if (page->active == 0) {
            if (n->free_objects > n->free_limit) {
                n->free_objects -= cachep->num;
                slab_destroy(cachep, page);
            } else {
                list_add(&page->lru, &n->slabs_free);
            }
        } else {
            // Recently freed-into slabs wait longest before reuse.
            list_add_tail(&page->lru, &n->slabs_partial);
        }
    }
}

// Moves up to max pointers from the top of one stack to the top of another.
unsigned int transfer_objects(struct array_cache *to, struct array_cache *from, unsigned int max)
{
    unsigned int nr = from->avail;
    if (nr > max)
        nr = max;
    if (nr > to->limit - to->avail)
        nr = to->limit - to->avail;
    if (!nr)
        return 0;
    memcpy(to->entry + to->avail, from->entry + from->avail - nr, sizeof(void *) * nr);
    from->avail -= nr;
    to->avail += nr;
    return nr;
}

noinline void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags, bool force_refill)
{
    struct array_cache *ac = cpu_cache_get(cachep);
    if (unlikely(force_refill))
        goto force_grow;

retry:
    ac = cpu_cache_get(cachep);
    {
        // Signed: the take loop below leaves it at -1 when it runs out.
        int batchcount = (int)ac->batchcount;
        // A stack nobody used lately does not hoard.
        if (!ac->touched && batchcount > BATCHREFILL_LIMIT)
            batchcount = BATCHREFILL_LIMIT;
        struct kmem_cache_node *n = get_node(cachep, 0);

        list_lock_guard guard(n);
        if (n->shared && transfer_objects(ac, n->shared, (unsigned int)batchcount)) {
            n->shared->touched = 1;
        } else {
            while (batchcount > 0) {
                struct page *page;
                if (!list_empty(&n->slabs_partial)) {
                    page = list_first_entry(&n->slabs_partial, struct page, lru);
                } else if (!list_empty(&n->slabs_free)) {
                    page = list_first_entry(&n->slabs_free, struct page, lru);
                    n->free_touched = 1;
                } else {
                    break;
                }
                while (page->active < cachep->num && batchcount--)
                    ac_put_obj(ac, slab_get_obj(cachep, page));
                list_del(&page->lru);
                if (page->active == cachep->num)
                    list_add(&page->lru, &n->slabs_full);
                else
                    list_add(&page->lru, &n->slabs_partial);
            }
            n->free_objects -= ac->avail;
        }
    }

    if (unlikely(!ac->avail)) {
force_grow:
        bool grown = cache_grow(cachep, flags);
        // The stage may have been unstalled: this CPU's stack may differ.
        ac = cpu_cache_get(cachep);
        if (!grown && (!ac->avail || force_refill))
            return nullptr;
        if (!ac->avail)
            goto retry;
    }
    ac->touched = 1;
    return ac_get_obj(cachep, ac, flags, force_refill);
}

// The allocation proper; the stage is stalled.  The flags are the
// caller's: the stack hit needs none of them, so only the paths that
// use them take gfp_allowed_mask off.
inline void *cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    struct array_cache *ac = cpu_cache_get(cachep);
    bool force_refill = false;
    if (likely(ac->avail)) {
        ac->touched = 1;
        // Without reserve sockets the top pointer is an object, perhaps
        // with a stale tag: no null test (kmem_cache_pop_pair_stalled's
        // rule, without its test).
        if (likely(!sk_memalloc_socks()))
            return slab_obj_untagged(ac->entry[--ac->avail]);
        void *objp = __ac_get_obj(cachep, ac, flags & gfp_allowed_mask, false);
        if (objp)
            return objp;
        force_refill = true;
    }
    return cache_alloc_refill(cachep, flags & gfp_allowed_mask, force_refill);
}

// Gives the oldest batch of a full stack to the shared stack, or to the
// slabs when the shared stack has no room; the warm objects stay.
void cache_flusharray(struct kmem_cache *cachep, struct array_cache *ac)
{
    unsigned int batchcount = ac->batchcount;
    struct kmem_cache_node *n = get_node(cachep, 0);
    {
        list_lock_guard guard(n);
        struct array_cache *shared = n->shared;
        if (shared && shared->limit > shared->avail) {
            unsigned int room = shared->limit - shared->avail;
            if (batchcount > room)
                batchcount = room;
            memcpy(&shared->entry[shared->avail], ac->entry, sizeof(void *) * batchcount);
            shared->avail += batchcount;
        } else {
            free_block(cachep, ac->entry, batchcount);
        }
    }
    ac->avail -= batchcount;
    memmove(ac->entry, &ac->entry[batchcount], sizeof(void *) * ac->avail);
}

inline void cache_free(struct kmem_cache *cachep, void *objp)
{
    struct array_cache *ac = cpu_cache_get(cachep);
    if (ac->avail >= ac->limit)
        cache_flusharray(cachep, ac);
    ac_put_obj(ac, objp);
}

// Why objp has no slab page, told once a cheap test has found that out.
noinline void report_not_slab_object(const void *objp, const char *caller)
{
    if (!virt_addr_valid(objp))
        pr_err("%s: %p is not a directly mapped kernel address\n", caller, objp);
    else
        pr_err("%s: %p is not a slab object\n", caller, objp);
    dump_stack();
}

// The slab page of a kernel object in *pagep; false when objp is not
// inside any slab.  virt_addr_valid as one unsigned range test (an
// address below the direct map wraps above its end); every frame of the
// direct map is below max_mapnr, so that bound needs no test of its own.
// The flags word is read once for the tail test and once more only for a
// tail's head.  Inline, and a plain test for the caller to branch on:
// every free runs it.
__always_inline bool find_slab_page(const void *objp, struct page **pagep)
{
    unsigned long off = (unsigned long)objp - PAGE_OFFSET;
    if (unlikely(off >= (unsigned long)high_memory - PAGE_OFFSET))
        return false;
    struct page *page = pfn_to_page(off >> PAGE_SHIFT);
    unsigned long flags = READ_ONCE(page->flags);
    if (unlikely(flags & (1UL << PG_tail))) {
        page = page->first_page;
        flags = READ_ONCE(page->flags);
    }
    *pagep = page;
    return flags & (1UL << PG_slab);
}

// The slab page of a kernel object, or null (with a report) when objp is
// not inside any slab.
__always_inline struct page *object_slab_page(const void *objp, const char *caller)
{
    struct page *page;
    if (likely(find_slab_page(objp, &page)))
        return page;
    report_not_slab_object(objp, caller);
    return nullptr;
}

// ---- Stacks: sizing, re-tuning, draining

// The largest stack a request may ask for: one whose record still fits
// the largest size class.
constexpr unsigned int MAX_STACK_ENTRIES = (KMALLOC_MAX_SIZE - sizeof(struct array_cache)) / sizeof(void *);

struct array_cache *alloc_arraycache(unsigned int entries, unsigned int batchcount, gfp_t gfp)
{
    if (entries > MAX_STACK_ENTRIES)
        return nullptr;
    auto *nc = (struct array_cache *)kmalloc(sizeof(struct array_cache) + sizeof(void *) * entries, gfp);
    if (nc) {
        nc->avail = 0;
        nc->limit = entries;
        nc->batchcount = batchcount;
        nc->touched = 0;
        spin_lock_init(&nc->lock);
    }
    return nc;
}

// Entries of the shared stack a cache tuned to (shared, batchcount) gets,
// false when it could never be allocated.
bool shared_stack_entries(unsigned int shared, unsigned int batchcount, unsigned int *entries)
{
    return !__builtin_mul_overflow(shared, batchcount, entries) && *entries <= MAX_STACK_ENTRIES;
}

// The shared stack of shared × batchcount entries, or null for none;
// false when it cannot be had.
bool alloc_shared_stack(struct kmem_cache *cachep, gfp_t gfp, struct array_cache **out)
{
    *out = nullptr;
    if (!cachep->shared)
        return true;
    unsigned int entries;
    if (!shared_stack_entries(cachep->shared, cachep->batchcount, &entries))
        return false;
    *out = alloc_arraycache(entries, SHARED_STACK_MARK, gfp);
    return *out != nullptr;
}

// Runs on each CPU: swaps its stack with the prepared one.
void do_ccupdate_local(void *info)
{
    auto *update = (struct ccupdate_struct *)info;
    int cpu = raw_smp_processor_id();
    struct array_cache *old = update->cachep->array[cpu];
    update->cachep->array[cpu] = update->new_[cpu];
    update->new_[cpu] = old;
}

// Everything that can fail is allocated before the first stack is
// swapped: a refused request (a limit no stack can hold, or memory
// short) leaves the cache exactly as it was.
int do_tune_cpucache(struct kmem_cache *cachep, unsigned int limit, unsigned int batchcount,
                     unsigned int shared, gfp_t gfp)
{
    unsigned int shared_entries = 0;
    if (limit > MAX_STACK_ENTRIES || !shared_stack_entries(shared, batchcount, &shared_entries))
        return -ENOMEM;

    auto *update = (struct ccupdate_struct *)kzalloc(
        sizeof(struct ccupdate_struct) + nr_cpu_ids * sizeof(struct array_cache *), gfp);
    if (!update)
        return -ENOMEM;
    struct array_cache *new_shared = nullptr;
    struct kmem_cache_node *new_node = nullptr;
    int cpu;
    if (shared) {
        new_shared = alloc_arraycache(shared_entries, SHARED_STACK_MARK, gfp);
        if (!new_shared)
            goto nomem;
    }
    if (!get_node(cachep, 0)) {
        new_node = (struct kmem_cache_node *)kmalloc(sizeof(struct kmem_cache_node), gfp);
        if (!new_node)
            goto nomem;
    }
    for_each_online_cpu(cpu) {
        update->new_[cpu] = alloc_arraycache(limit, batchcount, gfp);
        if (!update->new_[cpu])
            goto nomem;
    }

    update->cachep = cachep;
    on_each_cpu(do_ccupdate_local, update, 1);

    cachep->batchcount = batchcount;
    cachep->limit = limit;
    cachep->shared = shared;
    if (new_node) {
        kmem_cache_node_init(new_node);
        set_next_reap(cachep, new_node);
        new_node->shared = new_shared;
        set_free_limit(cachep, new_node);
        cachep->node[0] = new_node;
    }

    for_each_online_cpu(cpu) {
        struct array_cache *old = update->new_[cpu];
        if (!old)
            continue;
        {
            list_lock_guard guard(get_node(cachep, 0));
            free_block(cachep, old->entry, old->avail);
        }
        kfree(old);
    }
    kfree(update);

    if (!new_node) {
        struct kmem_cache_node *n = get_node(cachep, 0);
        struct array_cache *old;
        {
            list_lock_guard guard(n);
            old = n->shared;
            if (old)
                free_block(cachep, old->entry, old->avail);
            n->shared = new_shared;
            set_free_limit(cachep, n);
        }
        kfree(old);
    }
    return 0;

nomem:
    for (unsigned int i = 0; i < nr_cpu_ids; i++)
        kfree(update->new_[i]);
    kfree(update);
    kfree(new_shared);
    kfree(new_node);
    return -ENOMEM;
}

// Gives back the oldest objects of a stack: all of them when forced,
// else a fifth of its capacity (or half of what it holds, if less), and
// nothing from a stack used since the last visit.
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac, bool force)
{
    if (!ac || !ac->avail)
        return;
    if (ac->touched && !force) {
        ac->touched = 0;
        return;
    }
    list_lock_guard guard(n);
    if (!ac->avail)
        return;
    unsigned int tofree = force ? ac->avail : (ac->limit + 4) / 5;
    if (tofree > ac->avail)
        tofree = (ac->avail + 1) / 2;
    free_block(cachep, ac->entry, tofree);
    ac->avail -= tofree;
    memmove(ac->entry, &ac->entry[tofree], sizeof(void *) * ac->avail);
}

// Destroys up to tofree slabs from the free list, oldest first.
unsigned int drain_freelist(struct kmem_cache *cache, struct kmem_cache_node *n, unsigned int tofree)
{
    unsigned int nr_freed = 0;
    while (nr_freed < tofree) {
        struct page *page;
        {
            list_lock_guard guard(n);
            if (list_empty(&n->slabs_free))
                break;
            page = list_last_entry(&n->slabs_free, struct page, lru);
            list_del(&page->lru);
            n->free_objects -= cache->num;
        }
        slab_destroy(cache, page);
        nr_freed++;
    }
    return nr_freed;
}

unsigned int slabs_tofree(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
    return (n->free_objects + cachep->num - 1) / cachep->num;
}

// Runs on each CPU: empties its own stack into the slabs.
void do_drain(void *arg)
{
    auto *cachep = (struct kmem_cache *)arg;
    struct array_cache *ac = cpu_cache_get(cachep);
    // A cache whose set-up failed half-way may lack either.
    if (!ac || !ac->avail)
        return;
    {
        list_lock_guard guard(get_node(cachep, 0));
        free_block(cachep, ac->entry, ac->avail);
    }
    ac->avail = 0;
}

void drain_cpu_caches(struct kmem_cache *cachep)
{
    on_each_cpu(do_drain, cachep, 1);
    struct kmem_cache_node *n = get_node(cachep, 0);
    if (n)
        drain_array(cachep, n, n->shared, true);
}

// ---- CPUs coming and going

void cpuup_canceled(long cpu)
{
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) {
        struct array_cache *nc = cachep->array[cpu];
        cachep->array[cpu] = nullptr;
        struct kmem_cache_node *n = get_node(cachep, 0);
        if (n && nc) {
            list_lock_guard guard(n);
            n->free_limit -= cachep->batchcount;
            free_block(cachep, nc->entry, nc->avail);
        }
        kfree(nc);
    }
    list_for_each_entry(cachep, &slab_caches, list) {
        struct kmem_cache_node *n = get_node(cachep, 0);
        if (n)
            drain_freelist(cachep, n, slabs_tofree(cachep, n));
    }
}

int cpuup_prepare(long cpu)
{
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) {
        if (!get_node(cachep, 0)) {
            auto *n = (struct kmem_cache_node *)kmalloc(sizeof(struct kmem_cache_node), GFP_KERNEL_CTX);
            if (!n)
                goto bad;
            kmem_cache_node_init(n);
            set_next_reap(cachep, n);
            cachep->node[0] = n;
        }
        list_lock_guard guard(get_node(cachep, 0));
        set_free_limit(cachep, get_node(cachep, 0));
    }
    list_for_each_entry(cachep, &slab_caches, list) {
        struct array_cache *nc = alloc_arraycache(cachep->limit, cachep->batchcount, GFP_KERNEL_CTX);
        if (!nc)
            goto bad;
        struct array_cache *shared;
        if (!alloc_shared_stack(cachep, GFP_KERNEL_CTX, &shared)) {
            kfree(nc);
            goto bad;
        }
        cachep->array[cpu] = nc;
        struct kmem_cache_node *n = get_node(cachep, 0);
        {
            list_lock_guard guard(n);
            if (!n->shared) {
                n->shared = shared;
                shared = nullptr;
            }
        }
        kfree(shared);
    }
    return 0;
bad:
    cpuup_canceled(cpu);
    return -ENOMEM;
}

// ---- The periodic reaper: every few seconds each CPU hands back what
// its stacks and the node's shared stack have not used since the last
// visit, and slowly returns free slabs to the page allocator.
DEFINE_PER_CPU(struct delayed_work, slab_reap_work);

void cache_reap(struct work_struct *w)
{
    struct delayed_work *work = to_delayed_work(w);
    // Never waits: a busy mutex means someone else is reshaping the caches.
    if (mutex_trylock(&slab_mutex)) {
        struct kmem_cache *searchp;
        list_for_each_entry(searchp, &slab_caches, list) {
            struct kmem_cache_node *n = searchp->node[0];
            drain_array(searchp, n, cpu_cache_get(searchp), false);
            if (time_after_eq(jiffies, n->next_reap)) {
                n->next_reap = jiffies + REAPTIMEOUT_NODE;
                drain_array(searchp, n, n->shared, false);
                if (n->free_touched)
                    n->free_touched = 0;
                else
                    drain_freelist(searchp, n,
                                   (n->free_limit + 5 * searchp->num - 1) / (5 * searchp->num));
            }
            _cond_resched();
        }
        mutex_unlock(&slab_mutex);
    }
    schedule_delayed_work(work, round_jiffies_relative(2 * HZ));
}

// Only once the system workqueue exists (cpucache_init, a device
// initcall, arms the CPUs that came up before).
void start_cpu_timer(int cpu)
{
    struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);
    if (system_wq && reap_work->work.func == nullptr) {
        INIT_DEFERRABLE_WORK(reap_work, cache_reap);
        schedule_delayed_work_on(cpu, reap_work, __round_jiffies_relative(HZ, cpu));
    }
}

} // namespace

extern "C" int cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    long cpu = (long)hcpu;
    int err = 0;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        mutex_lock(&slab_mutex);
        err = cpuup_prepare(cpu);
        mutex_unlock(&slab_mutex);
        break;
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED:
    case CPU_DOWN_FAILED_FROZEN:
        start_cpu_timer((int)cpu);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
        // Stopped before the CPU goes; it is armed afresh when it returns.
        cancel_delayed_work_sync(&per_cpu(slab_reap_work, cpu));
        per_cpu(slab_reap_work, cpu).work.func = nullptr;
        break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        mutex_lock(&slab_mutex);
        cpuup_canceled(cpu);
        mutex_unlock(&slab_mutex);
        break;
    }
    return notifier_from_errno(err);
}

namespace {

struct notifier_block cpucache_notifier = {.notifier_call = cpuup_callback, .next = nullptr, .priority = 0};

// ---- Boot

void set_up_node(struct kmem_cache *cachep, int index)
{
    cachep->node[0] = &init_kmem_cache_node[index];
    set_next_reap(cachep, cachep->node[0]);
}

// The stacks and node records a cache gets while the allocator boots.
int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp)
{
    if (slab_state >= FULL)
        return enable_cpucache(cachep, gfp);

    int cpu = raw_smp_processor_id();
    if (slab_state == DOWN) {
        // The node record was installed by kmem_cache_init.
        cachep->array[cpu] = &initarray_generic.cache;
        slab_state = PARTIAL;
    } else if (slab_state == PARTIAL) {
        cachep->array[cpu] = &initarray_generic.cache;
        set_up_node(cachep, SIZE_AC);
        slab_state = PARTIAL_ARRAYCACHE;
    } else {
        auto *ac = (struct array_cache *)kmalloc(sizeof(struct arraycache_init), gfp);
        if (!ac)
            return -ENOMEM;
        cachep->array[cpu] = ac;
        if (slab_state == PARTIAL_ARRAYCACHE) {
            set_up_node(cachep, SIZE_NODE);
            slab_state = PARTIAL_NODE;
        } else {
            auto *n = (struct kmem_cache_node *)kmalloc(sizeof(struct kmem_cache_node), gfp);
            BUG_ON(!n);
            kmem_cache_node_init(n);
            cachep->node[0] = n;
            set_next_reap(cachep, n);
        }
    }
    struct array_cache *ac = cpu_cache_get(cachep);
    ac->avail = 0;
    ac->limit = BOOT_CPUCACHE_ENTRIES;
    ac->batchcount = 1;
    ac->touched = 0;
    cachep->batchcount = 1;
    cachep->limit = BOOT_CPUCACHE_ENTRIES;
    return 0;
}

// Moves a boot cache's node record out of its static slot, slabs and all.
void init_list(struct kmem_cache *cachep, struct kmem_cache_node *list)
{
    auto *ptr = (struct kmem_cache_node *)kmalloc(sizeof(struct kmem_cache_node), GFP_NOWAIT_CTX);
    BUG_ON(!ptr);
    memcpy(ptr, list, sizeof(struct kmem_cache_node));
    spin_lock_init(&ptr->list_lock);
    INIT_LIST_HEAD(&ptr->slabs_full);
    INIT_LIST_HEAD(&ptr->slabs_partial);
    INIT_LIST_HEAD(&ptr->slabs_free);
    list_splice(&list->slabs_full, &ptr->slabs_full);
    list_splice(&list->slabs_partial, &ptr->slabs_partial);
    list_splice(&list->slabs_free, &ptr->slabs_free);
    cachep->node[0] = ptr;
}

// Moves a boot cache's stack off initarray_generic.
void replace_boot_stack(struct kmem_cache *cachep)
{
    auto *ptr = (struct array_cache *)kmalloc(sizeof(struct arraycache_init), GFP_NOWAIT_CTX);
    BUG_ON(!ptr);
    memcpy(ptr, cpu_cache_get(cachep), sizeof(struct arraycache_init));
    spin_lock_init(&ptr->lock);
    cachep->array[raw_smp_processor_id()] = ptr;
}

inline void setup_node_pointer(struct kmem_cache *cachep)
{
    cachep->node = (struct kmem_cache_node **)&cachep->array[nr_cpu_ids];
}

} // namespace

size_t cache_line_size(void)
{
    return boot_cpu_data.x86_cache_alignment > 0 ? (size_t)boot_cpu_data.x86_cache_alignment : L1_CACHE_BYTES;
}

extern "C" {

// ---- Object paths

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    bool stalled = local_irq_stall();
    void *objp = cache_alloc(cachep, flags);
    local_irq_unstall_unless(stalled);
    static_assert((GFP_BOOT_MASK & GFP_ZEROED) != 0, "gfp_allowed_mask never takes GFP_ZEROED away");
    if (unlikely(flags & GFP_ZEROED) && objp)
        memset(objp, 0, cachep->object_size);
    return objp;
}
EXPORT_SYMBOL(kmem_cache_alloc);

void *__kmalloc(size_t size, gfp_t flags)
{
    struct kmem_cache *cachep = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(cachep)))
        return cachep;
    return kmem_cache_alloc(cachep, flags);
}
// Modules allocate too (a text-search algorithm's configuration, which
// the framework frees).
EXPORT_SYMBOL(__kmalloc);

// An object given to the wrong cache would corrupt both: refused.
void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
    struct page *page = object_slab_page(objp, "kmem_cache_free");
    if (!page)
        return;
    if (unlikely(page->slab_cache != cachep)) {
        pr_err("kmem_cache_free: %p belongs to cache %s, not %s\n", objp, page->slab_cache->name,
               cachep->name);
        dump_stack();
        return;
    }
    bool stalled = local_irq_stall();
    cache_free(cachep, objp);
    local_irq_unstall_unless(stalled);
}

void kfree(const void *objp)
{
    // Null and ZERO_SIZE_PTR lie below the direct map, so the slab-page
    // test turns them away too; only then are they told from a bad pointer.
    static_assert(PAGE_OFFSET > 16, "ZERO_SIZE_PTR lies below the direct map");
    struct page *page;
    if (unlikely(!find_slab_page(objp, &page))) {
        if (!ZERO_OR_NULL_PTR(objp))
            report_not_slab_object(objp, "kfree");
        return;
    }
    bool stalled = local_irq_stall();
    cache_free(page->slab_cache, (void *)objp);
    local_irq_unstall_unless(stalled);
}
EXPORT_SYMBOL(kfree);

size_t ksize(const void *objp)
{
    BUG_ON(!objp);
    if (unlikely(objp == ZERO_SIZE_PTR))
        return 0;
    return virt_to_head_page(objp)->slab_cache->object_size;
}

// ---- Cache layout

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags)
{
    slab_layout::layout l{};
    int err = slab_layout::compute_layout(cachep->size, cachep->align, flags, slab_early_init, slab_max_order,
                                          cache_line_size(), &l);
    if (err)
        return err;

    gfp_t gfp = slab_is_available() ? GFP_KERNEL_CTX : GFP_NOWAIT_CTX;
    setup_node_pointer(cachep);

    cachep->align = (int)l.align;
    cachep->size = (unsigned int)l.size;
    cachep->num = l.num;
    cachep->gfporder = l.gfporder;
    cachep->freelist_size = (unsigned int)l.freelist_size;
    cachep->colour = l.colour;
    cachep->colour_off = l.colour_off;
    cachep->flags = (unsigned int)l.flags;
    cachep->allocflags = GFP_COMPOUND;
    if (flags & SLAB_ZONE_DMA)
        cachep->allocflags |= GFP_ZONE_DMA;
    cachep->reciprocal_buffer_size = reciprocal_value(cachep->size);

    if (off_slab(cachep)) {
        cachep->freelist_cache = kmalloc_slab(cachep->freelist_size, 0);
        // The classes are made smallest first and only large objects go
        // off the slab, so the class for the index array exists already.
        BUG_ON(ZERO_OR_NULL_PTR(cachep->freelist_cache));
    }

    err = setup_cpu_cache(cachep, gfp);
    if (err) {
        __kmem_cache_shutdown(cachep);
        return err;
    }
    return 0;
}

// ---- Stack sizing, shrinking, shutdown

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp)
{
    slab_layout::tunables t = slab_layout::cpucache_sizing(cachep->size, num_possible_cpus());
    int err = do_tune_cpucache(cachep, t.limit, t.batchcount, t.shared, gfp);
    if (err)
        pr_err("enable_cpucache failed for %s, error %d.\n", cachep->name, -err);
    return err;
}

int __kmem_cache_shrink(struct kmem_cache *cachep)
{
    drain_cpu_caches(cachep);
    struct kmem_cache_node *n = get_node(cachep, 0);
    if (!n)
        return 0;
    drain_freelist(cachep, n, slabs_tofree(cachep, n));
    return !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial);
}

int kmem_cache_shrink(struct kmem_cache *cachep)
{
    get_online_cpus();
    int ret = __kmem_cache_shrink(cachep);
    put_online_cpus();
    return ret;
}

int __kmem_cache_shutdown(struct kmem_cache *cachep)
{
    if (__kmem_cache_shrink(cachep))
        return 1;
    int cpu;
    for_each_online_cpu(cpu) {
        kfree(cachep->array[cpu]);
        cachep->array[cpu] = nullptr;
    }
    struct kmem_cache_node *n = get_node(cachep, 0);
    if (n) {
        kfree(n->shared);
        kfree(n);
        cachep->node[0] = nullptr;
    }
    return 0;
}

// ---- Boot

void kmem_cache_init(void)
{
    kmem_cache = &kmem_cache_boot;
    setup_node_pointer(kmem_cache);
    // One node: no cross-node stacks.
    use_alien_caches = 0;

    for (int i = 0; i < NUM_INIT_LISTS; i++)
        kmem_cache_node_init(&init_kmem_cache_node[i]);
    set_up_node(kmem_cache, CACHE_CACHE);

    // Above 32 MiB, slabs of two pages are worth their waste.
    if (!slab_max_order_set && totalram_pages > (32ul << 20) >> PAGE_SHIFT)
        slab_max_order = 1;

    // The record ends after the possible CPUs' stacks and the node pointer.
    create_boot_cache(kmem_cache, "kmem_cache",
                      offsetof(struct kmem_cache, array) + nr_cpu_ids * sizeof(struct array_cache *) +
                          sizeof(struct kmem_cache_node *),
                      SLAB_ALIGN_CACHELINE);
    list_add(&kmem_cache->list, &slab_caches);

    kmalloc_caches[INDEX_AC] =
        create_kmalloc_cache("kmalloc-ac", slab_layout::class_size(INDEX_AC), SLAB_ALIGN_CACHELINE);
    kmalloc_caches[INDEX_NODE] =
        create_kmalloc_cache("kmalloc-node", slab_layout::class_size(INDEX_NODE), SLAB_ALIGN_CACHELINE);
    slab_early_init = 0;

    replace_boot_stack(kmem_cache);
    BUG_ON(cpu_cache_get(kmalloc_caches[INDEX_AC]) != &initarray_generic.cache);
    replace_boot_stack(kmalloc_caches[INDEX_AC]);

    init_list(kmem_cache, &init_kmem_cache_node[CACHE_CACHE]);
    init_list(kmalloc_caches[INDEX_AC], &init_kmem_cache_node[SIZE_AC]);
    init_list(kmalloc_caches[INDEX_NODE], &init_kmem_cache_node[SIZE_NODE]);

    create_kmalloc_caches(SLAB_ALIGN_CACHELINE);
}

void kmem_cache_init_late(void)
{
    slab_state = UP;
    mutex_lock(&slab_mutex);
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) {
        if (enable_cpucache(cachep, GFP_NOWAIT_CTX))
            BUG();
    }
    mutex_unlock(&slab_mutex);
    slab_state = FULL;
    register_cpu_notifier(&cpucache_notifier);
}

} // extern "C"

static int __init cpucache_init(void)
{
    unsigned int cpu;
    for_each_online_cpu(cpu)
        start_cpu_timer((int)cpu);
    slab_state = FULL;
    return 0;
}
device_initcall(cpucache_init);

// ---- /proc/slabinfo: the cache table, and re-tuning by writing to it

namespace {

struct slabinfo {
    unsigned long active_objs;
    unsigned long num_objs;
    unsigned long active_slabs;
    unsigned long num_slabs;
    unsigned long shared_avail;
    unsigned int limit;
    unsigned int batchcount;
    unsigned int shared;
    unsigned int objects_per_slab;
    unsigned int cache_order;
};

// Counts the slabs under list_lock.  Objects sitting in a CPU's or the
// shared stack are allocated from their slab, so they count as active.
void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo)
{
    unsigned long active_objs = 0, num_slabs = 0, free_objects = 0, shared_avail = 0, active_slabs = 0;
    const char *error = nullptr;
    struct kmem_cache_node *n = get_node(cachep, 0);
    if (n) {
        list_lock_guard guard(n);
        struct page *page;
        list_for_each_entry(page, &n->slabs_full, lru) {
            if (page->active != cachep->num && !error)
                error = "slabs_full accounting error";
            active_objs += cachep->num;
            active_slabs++;
        }
        list_for_each_entry(page, &n->slabs_partial, lru) {
            if ((page->active == cachep->num || !page->active) && !error)
                error = "slabs_partial accounting error";
            active_objs += page->active;
            active_slabs++;
        }
        list_for_each_entry(page, &n->slabs_free, lru) {
            if (page->active && !error)
                error = "slabs_free accounting error";
            num_slabs++;
        }
        free_objects = n->free_objects;
        if (n->shared)
            shared_avail = n->shared->avail;
    }
    num_slabs += active_slabs;
    unsigned long num_objs = num_slabs * cachep->num;
    if (num_objs - active_objs != free_objects && !error)
        error = "free_objects accounting error";
    if (error)
        pr_err("slab: cache %s error: %s\n", cachep->name, error);

    *sinfo = {active_objs, num_objs,         active_slabs, num_slabs,     shared_avail,
              cachep->limit, cachep->batchcount, cachep->shared, cachep->num, cachep->gfporder};
}

void print_slabinfo_header(struct seq_file *m)
{
    seq_puts(m, "slabinfo - version: 2.1\n");
    seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
    seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
    seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
    seq_putc(m, '\n');
}

// The walk holds slab_mutex from start to stop, so no cache comes or goes
// (or is re-tuned) under it.
void *s_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&slab_mutex);
    if (!*pos)
        print_slabinfo_header(m);
    return seq_list_start(&slab_caches, *pos);
}

void *slab_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &slab_caches, pos); }

void slab_stop(struct seq_file *, void *) { mutex_unlock(&slab_mutex); }

int s_show(struct seq_file *m, void *p)
{
    struct kmem_cache *cachep = list_entry((struct list_head *)p, struct kmem_cache, list);
    struct slabinfo sinfo;
    get_slabinfo(cachep, &sinfo);
    seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", cachep->name, sinfo.active_objs, sinfo.num_objs, cachep->size,
               sinfo.objects_per_slab, 1 << sinfo.cache_order);
    seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
    seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
    seq_putc(m, '\n');
    return 0;
}

const struct seq_operations slabinfo_op = {
    .start = s_start,
    .stop = slab_stop,
    .next = slab_next,
    .show = s_show,
};

int slabinfo_open(struct inode *, struct file *file) { return seq_open(file, &slabinfo_op); }

constexpr size_t MAX_SLABINFO_WRITE = 128;

// "NAME LIMIT BATCHCOUNT SHARED" re-tunes the first cache of that name.
// Values that make no stack (a limit or batchcount below 1, a batchcount
// above the limit, a negative shared factor) change nothing and succeed.
ssize_t slabinfo_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
    char kbuf[MAX_SLABINFO_WRITE + 1];
    if (count > MAX_SLABINFO_WRITE)
        return -EINVAL;
    if (copy_from_user(kbuf, buffer, count))
        return -EFAULT;
    kbuf[count] = '\0';

    char *tmp = strchr(kbuf, ' ');
    if (!tmp)
        return -EINVAL;
    *tmp++ = '\0';
    int limit, batchcount, shared;
    if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
        return -EINVAL;

    int res = -EINVAL;
    // CPUs neither come nor go while the stacks are swapped (the order of
    // cache creation: hotplug first, then the mutex).
    get_online_cpus();
    mutex_lock(&slab_mutex);
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) {
        if (strcmp(cachep->name, kbuf))
            continue;
        if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
            res = 0;
        else
            res = do_tune_cpucache(cachep, (unsigned int)limit, (unsigned int)batchcount, (unsigned int)shared,
                                   GFP_KERNEL_CTX);
        break;
    }
    mutex_unlock(&slab_mutex);
    put_online_cpus();
    return res < 0 ? res : (ssize_t)count;
}

// Operation tables name only the slots they fill.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = slabinfo_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

} // namespace

// Root only: the table shows kernel allocation patterns, and a write
// re-sizes a cache's stacks.
static int __init slab_proc_init(void)
{
    proc_create("slabinfo", 0600, nullptr, &proc_slabinfo_operations);
    return 0;
}
device_initcall(slab_proc_init);

// "slab_max_order=N": the highest order the layout search may reach
// without need, 0 to 10.
static int __init slab_max_order_setup(char *str)
{
    int order = (int)simple_strtol(str, nullptr, 0);
    if (order < 0)
        order = 0;
    if (order > (int)slab_layout::MAX_GFPORDER)
        order = (int)slab_layout::MAX_GFPORDER;
    slab_max_order = order;
    slab_max_order_set = true;
    return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

static int __init noaliencache_setup(char *)
{
    use_alien_caches = 0;
    return 1;
}
__setup("noaliencache", noaliencache_setup);
