// Slab caches on the live allocator: constructors, alignment, zeroing,
// the refill and flush paths of the per-CPU stacks, slab destruction past
// free_limit, shrinking, destruction, the CPU notifier, and frees that do
// not belong to the cache they are given to.
#include <initializer_list>

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/jump_label.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/stop_machine.h>
#include <tovix/string.h>
#include <tovix/vmstat.h>

#include "../../../mm/slab.h"

namespace {

struct kmem_cache *cache_of(const void *obj) { return compound_head(virt_to_page(obj))->slab_cache; }
struct array_cache *this_stack(struct kmem_cache *c) { return c->array[raw_smp_processor_id()]; }
// Exact counts, per-CPU deltas included.
unsigned long pages_of(enum zone_stat_item item)
{
    unsigned long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone) sum += zone_page_state_snapshot(zone, item);
    return sum;
}
unsigned long slab_pages() { return pages_of(NR_SLAB_UNRECLAIMABLE); }

bool on_list(struct kmem_cache *s)
{
    struct kmem_cache *c;
    list_for_each_entry(c, &slab_caches, list) if (c == s) return true;
    return false;
}

int ctor_calls;
void count_ctor(void *obj)
{
    ctor_calls++;
    memset(obj, 0xc5, 24);
}

// The constructor runs on every object of a new slab, once: not again when
// an object comes back and goes out again.
void constructor_once_per_object(ktest *t)
{
    ctor_calls = 0;
    struct kmem_cache *c = kmem_cache_create("ktest-ctor", 24, 0, 0, count_ctor);
    KT_EXPECT(t, c);
    if (!c)
        return;
    auto *a = (unsigned char *)kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, a);
    KT_EXPECT_EQ(t, ctor_calls, c->num);
    KT_EXPECT_EQ(t, a[0], 0xc5);
    KT_EXPECT_EQ(t, a[23], 0xc5);
    a[0] = 0x11;
    kmem_cache_free(c, a);
    auto *b = (unsigned char *)kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, b == a);
    KT_EXPECT_EQ(t, b[0], 0x11);
    KT_EXPECT_EQ(t, ctor_calls, c->num);
    kmem_cache_free(c, b);
    kmem_cache_destroy(c);
}

void alignment(ktest *t)
{
    struct {
        size_t size, align;
        unsigned long flags;
        size_t want;
    } rows[] = {
        {1, 0, 0, 8},        {13, 8, 0, 8},      {100, 32, 0, 32},   {100, 128, 0, 128},
        {3000, 64, 0, 64},   {40, 0, SLAB_ALIGN_CACHELINE, 64},     {20, 0, SLAB_ALIGN_CACHELINE, 32},
        {600, 256, SLAB_KEEP_ON_SLAB, 256},
    };
    for (auto &r : rows) {
        struct kmem_cache *c = kmem_cache_create("ktest-align", r.size, r.align, r.flags, nullptr);
        KT_EXPECT(t, c);
        if (!c)
            continue;
        KT_EXPECT_EQ(t, c->align, r.want);
        void *objs[40];
        for (void *&p : objs) {
            p = kmem_cache_alloc(c, GFP_KERNEL_CTX);
            KT_EXPECT(t, p && ((unsigned long)p & (r.want - 1)) == 0);
        }
        for (void *p : objs)
            if (p)
                kmem_cache_free(c, p);
        kmem_cache_destroy(c);
    }
}

// GFP_ZEROED clears the object as requested, not the padding behind it.
void zeroed_clears_object_size_only(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-zero", 20, 8, 0, nullptr);
    KT_EXPECT(t, c && c->object_size == 20 && c->size == 24);
    if (!c)
        return;
    auto *p = (unsigned char *)kmem_cache_alloc(c, GFP_KERNEL_CTX);
    memset(p, 0xff, 24);
    kmem_cache_free(c, p);
    auto *q = (unsigned char *)kmem_cache_zalloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, q == p);
    unsigned int zeros = 0;
    for (int i = 0; i < 20; i++)
        zeros += q[i] == 0;
    KT_EXPECT_EQ(t, zeros, 20);
    KT_EXPECT_EQ(t, q[20], 0xff);
    KT_EXPECT_EQ(t, q[23], 0xff);
    kmem_cache_free(c, q);
    kmem_cache_destroy(c);
}

// A fresh cache grows one slab, an idle stack takes at most 16 objects,
// and the last one pushed (the highest index) goes out first.
void first_allocation_refills_sixteen(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-refill", 64, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    KT_EXPECT_EQ(t, c->limit, 120);
    KT_EXPECT_EQ(t, c->batchcount, 60);
    struct kmem_cache_node *n = get_node(c, 0);
    auto *p = (char *)kmem_cache_alloc(c, GFP_KERNEL_CTX);
    struct page *slab = compound_head(virt_to_page(p));
    KT_EXPECT_EQ(t, slab->active, 16);
    KT_EXPECT(t, p == (char *)slab->s_mem + 15 * c->size);
    KT_EXPECT_EQ(t, this_stack(c)->avail, 15);
    KT_EXPECT_EQ(t, n->free_objects, c->num - 16);
    KT_EXPECT(t, !list_empty(&n->slabs_partial));
    // The touched stack now refills by whole batches of 60, as far as the
    // node has objects (47 left in the slab) before growing another slab.
    void *more[16];
    for (void *&m : more)
        m = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, this_stack(c)->avail, 46);
    KT_EXPECT_EQ(t, slab->active, c->num);
    KT_EXPECT(t, list_empty(&n->slabs_partial) && !list_empty(&n->slabs_full));
    for (void *m : more)
        kmem_cache_free(c, m);
    kmem_cache_free(c, p);
    kmem_cache_destroy(c);
}

// A full stack gives its oldest batch to the shared stack when there is
// one (several possible CPUs), else to the slabs; the most recently freed
// objects stay on the CPU.  Without a shared stack, a slab emptied while
// the node holds more than free_limit free objects goes back to the page
// allocator at once.
void flush_and_free_limit(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-flush", 1024, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    KT_EXPECT_EQ(t, c->limit, 54);
    KT_EXPECT_EQ(t, c->batchcount, 27);
    constexpr int N = 120;
    static void *objs[N];
    for (void *&p : objs)
        p = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    // From empty stacks: what the CPU and the node hold goes back first.
    KT_EXPECT_EQ(t, kmem_cache_shrink(c), 1);
    struct array_cache *ac = this_stack(c);
    struct kmem_cache_node *n = get_node(c, 0);
    struct array_cache *shared = n->shared;
    KT_EXPECT_EQ(t, shared != nullptr, num_possible_cpus() > 1);
    KT_EXPECT_EQ(t, ac->avail, 0);
    unsigned long free_before = n->free_objects;

    for (int i = 0; i < 54; i++)
        kmem_cache_free(c, objs[i]);
    KT_EXPECT_EQ(t, ac->avail, 54);
    kmem_cache_free(c, objs[54]);
    KT_EXPECT_EQ(t, ac->avail, 28);
    KT_EXPECT(t, ac->entry[0] == objs[27] && ac->entry[27] == objs[54]);
    if (shared) {
        KT_EXPECT_EQ(t, shared->avail, 27);
        KT_EXPECT(t, shared->entry[0] == objs[0] && shared->entry[26] == objs[26]);
        KT_EXPECT_EQ(t, n->free_objects, free_before);
    } else {
        KT_EXPECT_EQ(t, n->free_objects, free_before + 27);
    }

    unsigned long pages = slab_pages();
    for (int i = 55; i < N; i++)
        kmem_cache_free(c, objs[i]);
    if (!shared) {
        KT_EXPECT(t, slab_pages() < pages);
        KT_EXPECT(t, n->free_objects <= n->free_limit + c->num);
    }
    KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
    KT_EXPECT(t, list_empty(&n->slabs_free) && list_empty(&n->slabs_partial) && list_empty(&n->slabs_full));
    KT_EXPECT_EQ(t, n->free_objects, 0);
    kmem_cache_destroy(c);
}

// Pages on the cache's own slab lists.
unsigned long own_pages(struct kmem_cache *c)
{
    struct kmem_cache_node *n = get_node(c, 0);
    unsigned long slabs = 0;
    struct page *page;
    unsigned long flags;
    spin_lock_irqsave(&n->list_lock, flags);
    for (struct list_head *l : {&n->slabs_full, &n->slabs_partial, &n->slabs_free})
        list_for_each_entry(page, l, lru) slabs++;
    spin_unlock_irqrestore(&n->list_lock, flags);
    return slabs << c->gfporder;
}

constexpr int SHRINK_OBJS = 200;
struct shrink_fill {
    struct kmem_cache *c;
    enum zone_stat_item item, other;
    void *objs[SHRINK_OBJS];
    long grew, other_grew;
};

// Runs with every other CPU held in its stopper and this one stalled, so
// nothing but these allocations moves the zone counters between the reads.
int fill_counted(void *arg)
{
    auto *f = (shrink_fill *)arg;
    unsigned long before = pages_of(f->item), other_before = pages_of(f->other);
    for (void *&p : f->objs)
        p = kmem_cache_alloc(f->c, GFP_ATOMIC_CTX);
    f->grew = (long)(pages_of(f->item) - before);
    f->other_grew = (long)(pages_of(f->other) - other_before);
    return 0;
}

// Growing a cache charges exactly its new slab pages to its own counter
// (reclaimable caches are counted apart); shrinking it once its objects
// are all free leaves no slab and gives every page back.  The counters are
// zone-wide, so the charge is read while nothing else can move them, and
// the return is read from the cache's own slabs and pages.
void shrink_gives_pages_back(ktest *t)
{
    for (unsigned long flags : {0ul, (unsigned long)SLAB_RECLAIMABLE}) {
        enum zone_stat_item item = flags ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE;
        enum zone_stat_item other = flags ? NR_SLAB_UNRECLAIMABLE : NR_SLAB_RECLAIMABLE;
        struct kmem_cache *c = kmem_cache_create("ktest-shrink", 300, 0, flags, nullptr);
        if (!c) {
            KT_EXPECT(t, c);
            return;
        }
        // An off-slab index array would charge a kmalloc class too.
        KT_EXPECT(t, !(c->flags & SLAB_MGMT_OFF_SLAB));
        KT_EXPECT_EQ(t, own_pages(c), 0);
        static shrink_fill f;
        f = {c, item, other, {}, 0, 0};
        KT_EXPECT_EQ(t, stop_machine(fill_counted, &f, nullptr), 0);
        unsigned long held = own_pages(c);
        KT_EXPECT(t, held >= (unsigned long)((SHRINK_OBJS + c->num - 1) / c->num) << c->gfporder);
        KT_EXPECT_EQ(t, f.grew, (long)held);
        KT_EXPECT_EQ(t, f.other_grew, 0);

        static struct page *slabs[SHRINK_OBJS];
        int nslabs = 0;
        for (void *p : f.objs) {
            KT_EXPECT(t, p);
            struct page *s = compound_head(virt_to_page(p));
            bool seen = false;
            for (int i = 0; i < nslabs; i++)
                seen = seen || slabs[i] == s;
            if (!seen)
                slabs[nslabs++] = s;
        }
        KT_EXPECT_EQ(t, (unsigned long)nslabs << c->gfporder, held);

        KT_EXPECT_EQ(t, kmem_cache_shrink(c), 1);
        KT_EXPECT_EQ(t, own_pages(c), held);
        for (void *p : f.objs)
            if (p)
                kmem_cache_free(c, p);
        KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
        KT_EXPECT_EQ(t, own_pages(c), 0);
        KT_EXPECT_EQ(t, get_node(c, 0)->free_objects, 0);
        // Back with the page allocator: none is still a slab of this cache
        // (another cache may already have taken one).
        int kept = 0;
        for (int i = 0; i < nslabs; i++)
            kept += PageSlab(slabs[i]) && slabs[i]->slab_cache == c;
        KT_EXPECT_EQ(t, kept, 0);
        kmem_cache_destroy(c);
    }
}

// Management off the slab: the index arrays come from a kmalloc class and
// go back with their slabs.
void off_slab_management(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-offslab", 512, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    KT_EXPECT(t, c->flags & SLAB_MGMT_OFF_SLAB);
    KT_EXPECT(t, c->freelist_cache == kmalloc_caches[KMALLOC_SHIFT_LOW]);
    void *p = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    struct page *slab = compound_head(virt_to_page(p));
    KT_EXPECT(t, cache_of(slab->freelist) == c->freelist_cache);
    KT_EXPECT(t, slab->s_mem == lowmem_page_address(slab));
    kmem_cache_free(c, p);
    kmem_cache_destroy(c);
}

// A free to the wrong cache, or of something that is no slab object, is
// reported and refused: both caches stay intact.
void wrong_cache_free_refused(ktest *t)
{
    struct kmem_cache *a = kmem_cache_create("ktest-a", 64, 0, 0, nullptr);
    struct kmem_cache *b = kmem_cache_create("ktest-b", 64, 0, 0, nullptr);
    if (!a || !b) {
        KT_EXPECT(t, a && b);
        return;
    }
    void *obj = kmem_cache_alloc(a, GFP_KERNEL_CTX);
    void *other = kmem_cache_alloc(b, GFP_KERNEL_CTX);
    unsigned int b_avail = this_stack(b)->avail;
    unsigned long b_free = get_node(b, 0)->free_objects;

    ktest_capture_begin();
    kmem_cache_free(b, obj);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "kmem_cache_free:") && strstr(log, "ktest-a") && strstr(log, "ktest-b"));
    KT_EXPECT_EQ(t, this_stack(b)->avail, b_avail);
    KT_EXPECT_EQ(t, get_node(b, 0)->free_objects, b_free);
    // The object is still a's and still in use: b hands out only its own.
    for (int i = 0; i < 200; i++) {
        void *x = kmem_cache_alloc(b, GFP_KERNEL_CTX);
        KT_EXPECT(t, x != obj && cache_of(x) == b);
        kmem_cache_free(b, x);
    }

    static int not_slab;
    ktest_capture_begin();
    kmem_cache_free(a, &not_slab);
    kfree(&not_slab);
    log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "kmem_cache_free:") && strstr(log, "kfree:"));

    kmem_cache_free(a, obj);
    kmem_cache_free(b, other);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

// Destroying a cache with objects in use leaves it in place; a second
// creator reference keeps it alive through one destroy; two caches of one
// name are two caches.
void destroy_rules(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-twice", 48, 0, 0, nullptr);
    struct kmem_cache *d = kmem_cache_create("ktest-twice", 48, 0, 0, nullptr);
    if (!c || !d) {
        KT_EXPECT(t, c && d);
        return;
    }
    KT_EXPECT(t, c != d && on_list(c) && on_list(d));

    void *obj = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    ktest_capture_begin();
    kmem_cache_destroy(c);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "kmem_cache_destroy ktest-twice: Slab cache still has objects"));
    KT_EXPECT(t, on_list(c));
    KT_EXPECT_EQ(t, c->refcount, 0);
    kmem_cache_free(c, obj);
    // The failed destroy left the count at 0; the creator's reference is
    // given back for the real one.
    c->refcount = 1;
    kmem_cache_destroy(c);
    KT_EXPECT(t, !on_list(c));

    d->refcount++;
    kmem_cache_destroy(d);
    KT_EXPECT(t, on_list(d));
    void *x = kmem_cache_alloc(d, GFP_KERNEL_CTX);
    KT_EXPECT(t, x);
    kmem_cache_free(d, x);
    kmem_cache_destroy(d);
    KT_EXPECT(t, !on_list(d));
}

// What cannot be made fails with a report; the record and name go back.
void create_failure(ktest *t)
{
    ktest_capture_begin();
    struct kmem_cache *c = kmem_cache_create("ktest-huge", KMALLOC_MAX_SIZE + 1, 0, 0, nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !c);
    KT_EXPECT(t, strstr(log, "kmem_cache_create(ktest-huge) failed with error -7"));
    // The largest object still fits one slab of the largest order.
    c = kmem_cache_create("ktest-largest", KMALLOC_MAX_SIZE, 0, 0, nullptr);
    KT_EXPECT(t, c && c->num == 1 && c->gfporder == 10);
    if (c)
        kmem_cache_destroy(c);
}

// A CPU coming up gets a stack in every cache; one that does not come (or
// goes) has it taken back with its objects.
void cpu_notifier(ktest *t)
{
    unsigned int cpu = nr_cpu_ids > 1 ? 1 : 0;
    if (cpu == 0 || cpu_online(cpu)) {
        // Nothing to bring up: the notifier has no CPU to prepare.
        KT_EXPECT(t, true);
        return;
    }
    KT_EXPECT_EQ(t, cpuup_callback(nullptr, CPU_UP_PREPARE, (void *)(long)cpu), 1);
    struct kmem_cache *c;
    unsigned int missing = 0;
    list_for_each_entry(c, &slab_caches, list) missing += !c->array[cpu] || c->array[cpu]->limit != c->limit;
    KT_EXPECT_EQ(t, missing, 0);
    KT_EXPECT_EQ(t, cpuup_callback(nullptr, CPU_UP_CANCELED, (void *)(long)cpu), 1);
    unsigned int left = 0;
    list_for_each_entry(c, &slab_caches, list) left += c->array[cpu] != nullptr;
    KT_EXPECT_EQ(t, left, 0);
}

// While sockets may use the emergency reserves, objects of a reserve slab
// are tagged on the stacks and handed only to callers allowed the
// reserves; others get an ordinary object from lower down the stack.
void reserve_objects_kept_for_reserve_callers(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-reserve", 64, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    void *a = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    struct array_cache *ac = this_stack(c);
    KT_EXPECT_EQ(t, ac->avail, 15);
    struct page *slab = compound_head(virt_to_page(a));
    static_key_slow_inc(&memalloc_socks);
    pfmemalloc_active = true;
    SetPageSlabPfmemalloc(slab);

    kmem_cache_free(c, a);
    KT_EXPECT_EQ(t, ac->avail, 16);
    KT_EXPECT(t, ac->entry[15] == (void *)((unsigned long)a | 1));
    // A caller allowed the reserves takes it as it is, untagged.
    void *r = kmem_cache_alloc(c, GFP_KERNEL_CTX | GFP_USE_RESERVES);
    KT_EXPECT(t, r == a);
    kmem_cache_free(c, r);
    // Any other gets an ordinary object; the reserve one takes its place.
    void *b = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, b && b != a && !((unsigned long)b & 1));
    KT_EXPECT(t, ac->entry[0] == (void *)((unsigned long)a | 1));
    // Everything back; draining clears the tags on the way to the slab.
    kmem_cache_free(c, b);
    KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
    static_key_slow_dec(&memalloc_socks);
    pfmemalloc_active = false;
    kmem_cache_destroy(c);
}

// A tag left on a stack when the last reserve socket goes (an object of a
// reserve slab freed while sockets could use the reserves, or freed on
// another CPU while the key was being switched off) is no part of the
// object's address: the allocation without the key hands out the object.
void reserve_tag_never_reaches_a_caller(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-reserve-tag", 64, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    // One CPU's stack throughout.
    cpumask saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())), 0);
    void *a = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    struct array_cache *ac = this_stack(c);
    struct page *slab = compound_head(virt_to_page(a));
    static_key_slow_inc(&memalloc_socks);
    pfmemalloc_active = true;
    SetPageSlabPfmemalloc(slab);
    kmem_cache_free(c, a);
    KT_EXPECT(t, ac->entry[ac->avail - 1] == (void *)((unsigned long)a | 1));
    static_key_slow_dec(&memalloc_socks);
    void *b = kmem_cache_alloc(c, GFP_KERNEL_CTX);
    KT_EXPECT(t, b == a);
    kmem_cache_free(c, b);
    KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
    ClearPageSlabPfmemalloc(slab);
    pfmemalloc_active = false;
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &saved), 0);
    kmem_cache_destroy(c);
}

// After the boot sequence: stack sizes by buffer size, the classes under
// their final names, and slab_max_order raised on a machine above 32 MiB.
void boot_state(ktest *t)
{
    KT_EXPECT(t, slab_is_available());
    KT_EXPECT_EQ(t, slab_state, FULL);
    KT_EXPECT_STREQ(t, kmalloc_caches[5]->name, "kmalloc-32");
    KT_EXPECT_STREQ(t, kmalloc_caches[6]->name, "kmalloc-64");
    KT_EXPECT_STREQ(t, kmalloc_dma_caches[1]->name, "dma-kmalloc-96");
    KT_EXPECT_STREQ(t, kmem_cache->name, "kmem_cache");
    struct kmem_cache *k4096 = kmalloc_caches[12], *k8192 = kmalloc_caches[13];
    KT_EXPECT(t, k4096->limit == 24 && k4096->batchcount == 12);
    KT_EXPECT(t, k8192->limit == 8 && k8192->batchcount == 4 && k8192->shared == 0);
    KT_EXPECT(t, kmalloc_caches[22]->limit == 1);
    if (num_possible_cpus() == 1)
        KT_EXPECT_EQ(t, kmalloc_caches[7]->shared, 0);
    else
        KT_EXPECT_EQ(t, kmalloc_caches[7]->shared, 8);
    // "slab_max_order=" wins over the memory size, clamped to 0-10.
    if (ktest_cmdline_has("slab_max_order=0"))
        KT_EXPECT(t, slab_max_order == 0 && slab_max_order_set);
    else if (ktest_cmdline_has("slab_max_order=99"))
        KT_EXPECT(t, slab_max_order == 10 && slab_max_order_set);
    else
        KT_EXPECT_EQ(t, slab_max_order, totalram_pages > 8192 ? 1 : 0);
    // Every cache has its stack and node record off the boot statics.
    struct kmem_cache *c;
    unsigned int boot_left = 0;
    list_for_each_entry(c, &slab_caches, list) {
        struct kmem_cache_node *n = get_node(c, 0);
        boot_left += !n || (n >= init_kmem_cache_node && n < init_kmem_cache_node + NUM_INIT_LISTS);
        boot_left += this_stack(c) == &initarray_generic.cache;
    }
    KT_EXPECT_EQ(t, boot_left, 0);
}

} // namespace

KTEST_SUITE(slab, KTEST_CASE(boot_state), KTEST_CASE(constructor_once_per_object), KTEST_CASE(alignment),
            KTEST_CASE(zeroed_clears_object_size_only), KTEST_CASE(first_allocation_refills_sixteen),
            KTEST_CASE(flush_and_free_limit), KTEST_CASE(shrink_gives_pages_back), KTEST_CASE(off_slab_management),
            KTEST_CASE(wrong_cache_free_refused), KTEST_CASE(destroy_rules), KTEST_CASE(create_failure),
            KTEST_CASE(cpu_notifier), KTEST_CASE(reserve_objects_kept_for_reserve_callers),
            KTEST_CASE(reserve_tag_never_reaches_a_caller));
