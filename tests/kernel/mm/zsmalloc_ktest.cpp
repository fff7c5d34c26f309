// zsmalloc: where objects land in a zspage (handles name the page an
// object starts in and its place there), straddling objects through the
// copy buffer by map mode, the fullness lists choosing where the next
// object goes, pages given back with the last object, a destroyed pool
// telling of what it leaves, and every CPU allocating and mapping at once,
// a CPU brought up again included.
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/zsmalloc.h>

namespace {

// zspage pages come from high memory when there is any (the suite's boot
// has some), so that every access goes through a temporary mapping.
constexpr gfp_t POOL_FLAGS = GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM;

// A pool for a case; a failure is reported on t.
struct zs_pool *new_pool(ktest *t)
{
    struct zs_pool *pool = zs_create_pool(POOL_FLAGS);
    KT_EXPECT(t, pool);
    return pool;
}

unsigned long handle_pfn(unsigned long h) { return h >> ZS_OBJ_INDEX_BITS; }
unsigned long handle_idx(unsigned long h) { return (h & ZS_OBJ_INDEX_MASK) - 1; }

unsigned char pattern(unsigned long obj, unsigned long i) { return (unsigned char)(obj * 37 + i * 11 + 1); }

void fill(struct zs_pool *pool, unsigned long h, unsigned long obj, int size, enum zs_mapmode mode = ZS_MM_WO)
{
    unsigned char *p = (unsigned char *)zs_map_object(pool, h, mode);
    for (int i = 0; i < size; i++)
        p[i] = pattern(obj, (unsigned long)i);
    zs_unmap_object(pool, h);
}

// Whether the object reads back its pattern.
bool intact(struct zs_pool *pool, unsigned long h, unsigned long obj, int size)
{
    const unsigned char *p = (const unsigned char *)zs_map_object(pool, h, ZS_MM_RO);
    bool ok = true;
    for (int i = 0; i < size && ok; i++)
        ok = p[i] == pattern(obj, (unsigned long)i);
    zs_unmap_object(pool, h);
    return ok;
}

// The bytes [off, off + len) of a page frame as the pool stored them.
bool raw_is(unsigned long pfn, unsigned long off, unsigned long len, unsigned long obj, unsigned long from)
{
    const unsigned char *p = (const unsigned char *)kmap_atomic(pfn_to_page(pfn));
    bool ok = true;
    for (unsigned long i = 0; i < len && ok; i++)
        ok = p[off + i] == pattern(obj, from + i);
    kunmap_atomic((void *)p);
    return ok;
}

// The 208-byte class: two-page zspages of 39 objects; 20 start in the
// first page, object 19 straddles by 64 bytes, and the second page's
// first object starts at 64.  Every object round-trips; a 40th starts a
// new zspage.
void layout_of_a_two_page_class(ktest *t)
{
    constexpr int SIZE = 208;
    struct zs_pool *pool = new_pool(t);
    if (!pool)
        return;
    unsigned long h[40] = {};
    for (int i = 0; i < 39; i++) {
        h[i] = zs_malloc(pool, 200); // rounds up into the 208-byte class
        KT_EXPECT(t, h[i] != 0);
        if (!h[i])
            goto out;
        fill(pool, h[i], (unsigned long)i, SIZE);
    }
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 2 * PAGE_SIZE);
    for (int i = 0; i < 39; i++) {
        KT_EXPECT_EQ(t, handle_pfn(h[i]), handle_pfn(i < 20 ? h[0] : h[20]));
        KT_EXPECT_EQ(t, handle_idx(h[i]), i < 20 ? i : i - 20);
        KT_EXPECT(t, intact(pool, h[i], (unsigned long)i, SIZE));
    }
    KT_EXPECT(t, handle_pfn(h[0]) != handle_pfn(h[20]));
    // The boot has high memory: the zspage is there, reached only
    // through temporary mappings.
    if (totalhigh_pages)
        KT_EXPECT(t, PageHighMem(pfn_to_page(handle_pfn(h[0]))) && PageHighMem(pfn_to_page(handle_pfn(h[20]))));
    // Object 19 lies in both pages: its head at the end of the first,
    // its 64-byte tail at the start of the second, then object 20.
    KT_EXPECT(t, raw_is(handle_pfn(h[19]), 19 * SIZE, PAGE_SIZE - 19 * SIZE, 19, 0));
    KT_EXPECT(t, raw_is(handle_pfn(h[20]), 0, 64, 19, PAGE_SIZE - 19 * SIZE));
    KT_EXPECT(t, raw_is(handle_pfn(h[20]), 64, SIZE, 20, 0));
    KT_EXPECT(t, raw_is(handle_pfn(h[38]), 64 + 18 * SIZE, SIZE, 38, 0));
    h[39] = zs_malloc(pool, SIZE);
    KT_EXPECT(t, h[39] && handle_pfn(h[39]) != handle_pfn(h[0]) && handle_pfn(h[39]) != handle_pfn(h[20]));
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 4 * PAGE_SIZE);
out:
    for (int i = 0; i < 40; i++)
        zs_free(pool, h[i]);
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 0);
    zs_destroy_pool(pool);
}

// A straddling object by map mode: read-only leaves the stored object as
// it was whatever is written to the buffer; write-only stores what was
// written; read-write sees the object and stores the change.  A one-page
// object is mapped in place in every mode.
void straddling_object_by_map_mode(ktest *t)
{
    constexpr int SIZE = 208;
    struct zs_pool *pool = new_pool(t);
    if (!pool)
        return;
    unsigned long h[20] = {};
    for (int i = 0; i < 20; i++) {
        h[i] = zs_malloc(pool, SIZE);
        KT_EXPECT(t, h[i] != 0);
        if (!h[i])
            goto out;
        fill(pool, h[i], (unsigned long)i, SIZE);
    }
    {
        unsigned long s = h[19];
        unsigned char *p = (unsigned char *)zs_map_object(pool, s, ZS_MM_RO);
        memset(p, 0xee, SIZE);
        zs_unmap_object(pool, s);
        KT_EXPECT(t, intact(pool, s, 19, SIZE));
        KT_EXPECT(t, intact(pool, h[18], 18, SIZE)); // its neighbour too

        fill(pool, s, 100, SIZE, ZS_MM_WO);
        KT_EXPECT(t, intact(pool, s, 100, SIZE));

        p = (unsigned char *)zs_map_object(pool, s, ZS_MM_RW);
        bool seen = p[0] == pattern(100, 0) && p[SIZE - 1] == pattern(100, SIZE - 1);
        p[0] ^= 0xff;
        p[SIZE - 1] ^= 0xff; // in the second page
        zs_unmap_object(pool, s);
        KT_EXPECT(t, seen);
        p = (unsigned char *)zs_map_object(pool, s, ZS_MM_RO);
        KT_EXPECT_EQ(t, p[0], (unsigned char)(pattern(100, 0) ^ 0xff));
        KT_EXPECT_EQ(t, p[SIZE - 1], (unsigned char)(pattern(100, SIZE - 1) ^ 0xff));
        KT_EXPECT_EQ(t, p[1], pattern(100, 1));
        zs_unmap_object(pool, s);

        // In place: read-only is not enforced for a one-page object, the
        // mapping is the page itself.
        p = (unsigned char *)zs_map_object(pool, h[3], ZS_MM_RO);
        p[5] = 0;
        zs_unmap_object(pool, h[3]);
        p = (unsigned char *)zs_map_object(pool, h[3], ZS_MM_RO);
        KT_EXPECT_EQ(t, p[5], 0);
        zs_unmap_object(pool, h[3]);
    }
out:
    for (int i = 0; i < 20; i++)
        zs_free(pool, h[i]);
    zs_destroy_pool(pool);
}

// Requests by size: the class each falls in shows in the bytes its first
// zspage adds; sizes outside 1..4096 get no handle.  A new object starts
// with four 0x5a bytes (over its free-list link).
void sizes_and_their_classes(ktest *t)
{
    struct row {
        size_t size;
        unsigned long pages; // of the zspage a first object brings
    };
    static const row rows[] = {
        {1, 1}, {64, 1}, {65, 1}, {100, 2}, {208, 2}, {3072, 3}, {4095, 1}, {4096, 1}, {0, 0}, {4097, 0},
    };
    for (const row &r : rows) {
        struct zs_pool *pool = new_pool(t);
        if (!pool)
            return;
        unsigned long h = zs_malloc(pool, r.size);
        KT_EXPECT_EQ(t, h != 0, r.pages != 0);
        KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), r.pages * PAGE_SIZE);
        if (h) {
            const unsigned char *p = (const unsigned char *)zs_map_object(pool, h, ZS_MM_RO);
            bool filled = p[0] == 0x5a && p[1] == 0x5a && p[2] == 0x5a && p[3] == 0x5a;
            zs_unmap_object(pool, h);
            KT_EXPECT(t, filled);
            if (!filled || h == 0 || zs_get_total_size_bytes(pool) != r.pages * PAGE_SIZE)
                printk("zsmalloc: size %u\n", (unsigned)r.size);
        }
        // A 4096-byte object fills its zspage: the next needs another.
        if (r.size == 4096) {
            unsigned long h2 = zs_malloc(pool, r.size);
            KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 2 * PAGE_SIZE);
            zs_free(pool, h2);
            KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), PAGE_SIZE);
        }
        zs_free(pool, h);
        KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 0);
        zs_free(pool, 0); // ignored
        zs_destroy_pool(pool);
    }
}

// An almost-full zspage is filled before an almost-empty one: a slot
// freed in the fuller one is taken again (the free list is last in, first
// out) and no page is added; freeing a whole zspage's objects gives its
// pages back while the other's stay.
void fullness_lists_pick_the_fuller_zspage(ktest *t)
{
    constexpr int SIZE = 208, PER = 39;
    struct zs_pool *pool = new_pool(t);
    if (!pool)
        return;
    unsigned long a[PER] = {}, b = 0, again = 0;
    for (int i = 0; i < PER; i++) {
        a[i] = zs_malloc(pool, SIZE);
        KT_EXPECT(t, a[i] != 0);
        if (!a[i])
            goto out;
    }
    b = zs_malloc(pool, SIZE); // the first zspage is full: a new one
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 4 * PAGE_SIZE);
    zs_free(pool, a[7]);
    again = zs_malloc(pool, SIZE);
    KT_EXPECT_EQ(t, again, a[7]);
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 4 * PAGE_SIZE);
    a[7] = again;
    // Emptying the first zspage gives its pages back; the next object
    // goes into the one left.
    for (int i = 0; i < PER; i++) {
        zs_free(pool, a[i]);
        a[i] = 0;
    }
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 2 * PAGE_SIZE);
    again = zs_malloc(pool, SIZE);
    KT_EXPECT_EQ(t, handle_pfn(again), handle_pfn(b));
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 2 * PAGE_SIZE);
    zs_free(pool, again);
out:
    for (int i = 0; i < PER; i++)
        zs_free(pool, a[i]);
    zs_free(pool, b);
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(pool), 0);
    zs_destroy_pool(pool);
}

// Gives back the pages of a zspage a destroyed pool left: the records are
// put back as the allocator expects them.
void release_left_zspage(unsigned long h, int pages)
{
    struct page *page = pfn_to_page(handle_pfn(h));
    struct page *p[ZS_MAX_PAGES_PER_ZSPAGE] = {page};
    for (int i = 1; i < pages; i++)
        p[i] = i == 1 ? (struct page *)page_private(page) : list_entry(p[i - 1]->lru.next, struct page, lru);
    for (int i = 0; i < pages; i++) {
        ClearPagePrivate(p[i]);
        ClearPagePrivate2(p[i]);
        set_page_private(p[i], 0);
        p[i]->mapping = nullptr;
        p[i]->freelist = nullptr;
        page_mapcount_reset(p[i]);
        __free_page(p[i]);
    }
}

// Destroying a pool that still holds objects: one line per non-empty
// list (a full zspage is on none), and the pages stay allocated.
void destroy_tells_of_what_is_left(ktest *t)
{
    struct zs_pool *pool = new_pool(t);
    if (!pool)
        return;
    unsigned long small = zs_malloc(pool, 100); // 112-byte class, almost empty
    unsigned long h64[40] = {};
    for (auto &h : h64)
        h = zs_malloc(pool, 64); // 40 of 64: almost full
    unsigned long whole = zs_malloc(pool, 4096); // full: on no list
    bool all = small && whole;
    for (auto h : h64)
        all = all && h;
    KT_EXPECT(t, all);
    if (!all) {
        zs_free(pool, small);
        zs_free(pool, whole);
        for (auto h : h64)
            zs_free(pool, h);
        zs_destroy_pool(pool);
        return;
    }
    struct page *left = pfn_to_page(handle_pfn(small));
    ktest_capture_begin();
    zs_destroy_pool(pool);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "Freeing non-empty class with size 64b, fullness group 0\n"));
    KT_EXPECT(t, strstr(log, "Freeing non-empty class with size 112b, fullness group 1\n"));
    KT_EXPECT(t, !strstr(log, "size 4096b"));
    int lines = 0;
    for (const char *p = strstr(log, "Freeing non-empty"); p; p = strstr(p + 1, "Freeing non-empty"))
        lines++;
    KT_EXPECT_EQ(t, lines, 2);
    KT_EXPECT_EQ(t, page_count(left), 1);
    KT_EXPECT(t, PagePrivate(left));
    release_left_zspage(small, 1);
    release_left_zspage(h64[0], 1);
    release_left_zspage(whole, 1);
}

// Every online CPU at once: objects of several classes, straddling ones
// among them, allocated, written, checked and freed in one shared pool.
struct stress {
    struct zs_pool *pool;
    atomic_t bad;
    atomic_t left;
    atomic_t ids;
    struct completion done;
};

int stress_thread(void *arg)
{
    auto *s = static_cast<struct stress *>(arg);
    static const int sizes[] = {64, 200, 208, 1000, 3072, 4096, 333};
    const unsigned long me = (unsigned long)atomic_add_return(1, &s->ids) * 1000;
    unsigned long h[64];
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 64; i++) {
            int size = sizes[(i + round) % 7];
            h[i] = zs_malloc(s->pool, (size_t)size);
            if (!h[i]) {
                atomic_inc(&s->bad);
                continue;
            }
            fill(s->pool, h[i], me + (unsigned long)i, size);
        }
        for (int i = 0; i < 64; i++) {
            int size = sizes[(i + round) % 7];
            if (h[i] && !intact(s->pool, h[i], me + (unsigned long)i, size))
                atomic_inc(&s->bad);
            zs_free(s->pool, h[i]);
        }
        cond_resched();
    }
    if (atomic_dec_and_test(&s->left))
        complete(&s->done);
    return 0;
}

void every_cpu_at_once(ktest *t)
{
    struct stress s;
    s.pool = new_pool(t);
    if (!s.pool)
        return;
    atomic_set(&s.bad, 0);
    atomic_set(&s.left, 1);
    atomic_set(&s.ids, 0);
    init_completion(&s.done);
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        struct task_struct *k = kthread_create(stress_thread, &s, "zs_stress%u", cpu);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            continue;
        kthread_bind(k, cpu);
        atomic_inc(&s.left);
        wake_up_process(k);
    }
    if (atomic_dec_and_test(&s.left))
        complete(&s.done);
    wait_for_completion(&s.done);
    KT_EXPECT_EQ(t, atomic_read(&s.bad), 0);
    KT_EXPECT_EQ(t, zs_get_total_size_bytes(s.pool), 0);
    zs_destroy_pool(s.pool);
}

struct on_cpu {
    struct zs_pool *pool;
    unsigned long h;
    bool ok;
    struct completion done;
};

int straddle_on_cpu(void *arg)
{
    auto *o = static_cast<struct on_cpu *>(arg);
    fill(o->pool, o->h, 77, 208, ZS_MM_RW);
    o->ok = intact(o->pool, o->h, 77, 208);
    complete(&o->done);
    return 0;
}

// A CPU taken down and brought up again has its copy buffer back: a
// straddling object maps there.
void cpu_back_up_maps_straddling(ktest *t)
{
    unsigned int victim = 0;
    for (unsigned int cpu = 1; cpu < NR_CPUS && !victim; cpu++)
        if (cpu_online(cpu))
            victim = cpu;
    if (!victim)
        return; // one CPU: nothing to take down
    struct on_cpu o;
    o.pool = new_pool(t);
    if (!o.pool)
        return;
    unsigned long h[20] = {};
    for (auto &x : h)
        x = zs_malloc(o.pool, 208);
    o.h = h[19];
    o.ok = false;
    init_completion(&o.done);
    KT_EXPECT(t, o.h != 0);
    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    KT_EXPECT(t, !cpu_online(victim));
    KT_EXPECT_EQ(t, cpu_up(victim), 0);
    if (o.h && cpu_online(victim)) {
        struct task_struct *k = kthread_create(straddle_on_cpu, &o, "zs_oncpu");
        KT_EXPECT(t, !IS_ERR(k));
        if (!IS_ERR(k)) {
            kthread_bind(k, victim);
            wake_up_process(k);
            wait_for_completion(&o.done);
            KT_EXPECT(t, o.ok);
        }
    }
    for (auto x : h)
        zs_free(o.pool, x);
    zs_destroy_pool(o.pool);
}

} // namespace

KTEST_SUITE(zsmalloc, KTEST_CASE(layout_of_a_two_page_class), KTEST_CASE(straddling_object_by_map_mode),
            KTEST_CASE(sizes_and_their_classes), KTEST_CASE(fullness_lists_pick_the_fuller_zspage),
            KTEST_CASE(destroy_tells_of_what_is_left), KTEST_CASE(every_cpu_at_once),
            KTEST_CASE(cpu_back_up_maps_straddling));
