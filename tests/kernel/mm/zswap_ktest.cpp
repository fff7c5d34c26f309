// The compressed swap cache on a swap area of the test block driver
// (the cases past the first need "zswap.enabled=1"): pages written to their slot stay
// compressed in memory and come back from there; what cannot be kept
// reaches the disk; entries survive a load that holds them across an
// invalidation; eviction writes entries back to their slots.  Then the
// frontswap layer itself under a backend the case controls.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/frontswap.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/random.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>
#include <uapi/tovix/mman.h>

#include "../../../mm/zswap_internal.h"
#include "swap_disk_fixture.h"
#include "swap_ktest_util.h"
#include "vm_fixture.h"

namespace {

unsigned long vm_event(int item)
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

// Every counter a case looks at, read at once.
struct counters {
    u64 succ_stores, failed_stores, loads, invalidates;
    u64 limit_hit, reclaim_fail, compress_poor, written_back, duplicate;
    int stored;
    unsigned long pswpout, pswpin;

    bool operator==(const counters &) const = default;
    static counters now()
    {
        return counters{frontswap_succ_stores, frontswap_failed_stores, frontswap_loads, frontswap_invalidates,
                        zswap_pool_limit_hit, zswap_reject_reclaim_fail, zswap_reject_compress_poor,
                        zswap_written_back_pages, zswap_duplicate_entry, atomic_read(&zswap_stored_pages),
                        vm_event(PSWPOUT), vm_event(PSWPIN)};
    }
};

// Page contents: a compressible pattern of seed, or random bytes.
void fill(struct page *page, u32 seed, bool random)
{
    u32 *w = (u32 *)kmap(page);
    if (random)
        get_random_bytes(w, PAGE_SIZE);
    else
        for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
            w[i] = seed + (i & 15);
    kunmap(page);
}

bool same(struct page *page, const void *bytes)
{
    void *w = kmap(page);
    bool ok = !memcmp(w, bytes, PAGE_SIZE);
    kunmap(page);
    return ok;
}

bool slot_on_disk(struct swap_disk &d, swp_entry_t e, const void *bytes)
{
    static u8 disk[PAGE_SIZE];
    tbd_copy_out(d.dev, (u64)swp_offset(e) * PAGE_SIZE, disk, PAGE_SIZE);
    return !memcmp(disk, bytes, PAGE_SIZE);
}

bool slot_held(struct swap_disk &d, swp_entry_t e) { return __frontswap_test(d.si(), swp_offset(e)); }

// A swap-cache page with a mapping's reference on its slot, as reclaim
// has it before writing.
struct swapped {
    struct page *page = nullptr;
    swp_entry_t e{0};
    // Off the stack: the swap paths below a case need most of it.
    u8 *copy = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);

    bool make(ktest *t, u32 seed, bool random = false)
    {
        page = copy ? alloc_page(GFP_KERNEL_CTX) : nullptr;
        if (!page) {
            ktest_fail(t, __FILE__, __LINE__, "no page");
            return false;
        }
        fill(page, seed, random);
        void *w = kmap(page);
        memcpy(copy, w, PAGE_SIZE);
        kunmap(page);
        __SetPageLocked(page);
        __SetPageSwapBacked(page);
        SetPageUptodate(page);
        if (add_to_swap(page, nullptr) != 1 || swap_duplicate(swp_entry_t{page_private(page)}) != 0) {
            ktest_fail(t, __FILE__, __LINE__, "no slot");
            return false;
        }
        e = swp_entry_t{page_private(page)};
        unlock_page(page);
        return true;
    }
    // Written as reclaim writes it: the result of swap_writepage.
    int write()
    {
        lock_page(page);
        return swap_write_and_wait(page);
    }
    // Out of the swap cache: only the slot holds the data now.
    void uncache()
    {
        if (!page)
            return;
        lock_page(page);
        delete_from_swap_cache(page);
        unlock_page(page);
        __ClearPageSwapBacked(page);
        put_page(page);
        page = nullptr;
    }
    // The slot's data read back through the swap cache, compared.
    bool reads_back()
    {
        struct page *in = read_swap_cache_async(e, GFP_KERNEL_CTX, nullptr, 0);
        if (!in)
            return false;
        wait_on_page_locked(in);
        bool ok = PageUptodate(in) && same(in, copy);
        lock_page(in);
        delete_from_swap_cache(in);
        unlock_page(in);
        put_page(in);
        return ok;
    }
    // The slot freed (the mapping's reference dropped).
    void release()
    {
        uncache();
        if (e.val)
            swap_free(e);
        e.val = 0;
    }
    ~swapped()
    {
        release();
        kfree(copy);
    }
};

struct zswap_tree *tree_of(struct swap_disk &d) { return zswap_trees[d.si()->type]; }

unsigned long handle_of(struct swap_disk &d, swp_entry_t e)
{
    struct zswap_entry *entry = zswap_entry_find_get(tree_of(d), swp_offset(e));
    if (!entry)
        return 0;
    unsigned long h = entry->handle;
    zswap_entry_put_unlocked(tree_of(d), entry);
    return h;
}

// With the option the boot set zswap up (an unknown compressor falls
// back to lzo); without it nothing is registered and a page written to
// its slot goes to the disk as before.
void boot_state(ktest *t)
{
    if (zswap_enabled) {
        KT_EXPECT(t, zswap_pool != nullptr);
        KT_EXPECT_STREQ(t, zswap_compressor, "lzo");
        KT_EXPECT(t, frontswap_ops == &zswap_frontswap_ops);
        return;
    }
    KT_EXPECT(t, frontswap_ops == nullptr);
    KT_EXPECT(t, zswap_pool == nullptr);
    swap_disk d;
    if (!d.ready(t))
        return;
    KT_EXPECT(t, tree_of(d) == nullptr);
    counters c0 = counters::now();
    {
        swapped s;
        if (!s.make(t, 0x800))
            return;
        KT_EXPECT_EQ(t, s.write(), 0);
        KT_EXPECT(t, slot_on_disk(d, s.e, s.copy));
    }
    counters c1 = counters::now();
    KT_EXPECT_EQ(t, c1.pswpout, c0.pswpout + 1);
    KT_EXPECT_EQ(t, c1.succ_stores, c0.succ_stores);
    KT_EXPECT_EQ(t, c1.failed_stores, c0.failed_stores);
    KT_EXPECT_EQ(t, c1.invalidates, c0.invalidates);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// A compressible page stays in memory: no device write, counted once
// even when stored twice; it comes back without device I/O and stays
// stored until its slot is freed.
void store_and_load(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    KT_EXPECT(t, tree_of(d) != nullptr);
    counters c0 = counters::now();
    u64 pool0 = zswap_pool_pages;
    {
        swapped s;
        if (!s.make(t, 0x1000))
            return;
        KT_EXPECT_EQ(t, s.write(), 0);
        counters c1 = counters::now();
        KT_EXPECT_EQ(t, c1.succ_stores, c0.succ_stores + 1);
        KT_EXPECT_EQ(t, c1.stored, c0.stored + 1);
        KT_EXPECT(t, zswap_pool_pages > pool0);
        KT_EXPECT_EQ(t, atomic_read(&d.si()->frontswap_pages), 1);
        KT_EXPECT(t, slot_held(d, s.e));
        KT_EXPECT_EQ(t, c1.pswpout, c0.pswpout);
        static const u8 zero[PAGE_SIZE] = {};
        KT_EXPECT(t, slot_on_disk(d, s.e, zero));
        KT_EXPECT_EQ(t, frontswap_curr_pages(), 1u);

        // The same slot again: the new copy replaces the old one.
        KT_EXPECT_EQ(t, s.write(), 0);
        counters c2 = counters::now();
        KT_EXPECT_EQ(t, c2.succ_stores, c0.succ_stores + 2);
        KT_EXPECT_EQ(t, c2.duplicate, c0.duplicate + 1);
        KT_EXPECT_EQ(t, c2.stored, c0.stored + 1);
        KT_EXPECT_EQ(t, atomic_read(&d.si()->frontswap_pages), 1);

        s.uncache();
        KT_EXPECT(t, s.reads_back());
        counters c3 = counters::now();
        KT_EXPECT_EQ(t, c3.loads, c0.loads + 1);
        KT_EXPECT_EQ(t, c3.pswpin, c0.pswpin);
        KT_EXPECT_EQ(t, c3.stored, c0.stored + 1);
        // Shrinking to what is held already does nothing.
        frontswap_shrink(1);
        KT_EXPECT_EQ(t, frontswap_curr_pages(), 1u);
        KT_EXPECT(t, slot_held(d, s.e));
    }
    counters c4 = counters::now();
    KT_EXPECT_EQ(t, c4.stored, c0.stored);
    KT_EXPECT_EQ(t, c4.invalidates, c0.invalidates + 1);
    KT_EXPECT_EQ(t, atomic_read(&d.si()->frontswap_pages), 0);
    KT_EXPECT_EQ(t, zswap_pool_pages, pool0);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// What zswap cannot keep goes to the disk: a page that does not compress
// (counted as poor), also over an older compressed copy of the same slot
// (which must go, or an eviction would write it over the newer data);
// and a store for an area without a tree.
void rejected_stores(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    for (bool over_old : {false, true}) {
        counters c0 = counters::now();
        swapped s;
        if (!s.make(t, 0x2000, !over_old))
            return;
        if (over_old) {
            KT_EXPECT_EQ(t, s.write(), 0);
            KT_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), c0.stored + 1);
            fill(s.page, 0, true);
            void *w = kmap(s.page);
            memcpy(s.copy, w, PAGE_SIZE);
            kunmap(s.page);
        }
        KT_EXPECT_EQ(t, s.write(), 0);
        counters c1 = counters::now();
        KT_EXPECT_EQ(t, c1.compress_poor, c0.compress_poor + 1);
        KT_EXPECT_EQ(t, c1.failed_stores, c0.failed_stores + 1);
        KT_EXPECT_EQ(t, c1.stored, c0.stored);
        KT_EXPECT(t, !slot_held(d, s.e));
        KT_EXPECT_EQ(t, atomic_read(&d.si()->frontswap_pages), 0);
        KT_EXPECT_EQ(t, c1.pswpout, c0.pswpout + 1);
        KT_EXPECT(t, slot_on_disk(d, s.e, s.copy));
        // Read back from the disk, not from a stale copy.
        KT_EXPECT_EQ(t, zswap_frontswap_load((unsigned)d.si()->type, swp_offset(s.e), s.page), -1);
        s.uncache();
        KT_EXPECT(t, s.reads_back());
        KT_EXPECT_EQ(t, counters::now().pswpin, c0.pswpin + 1);
    }

    // No tree for the type: refused, nothing counted.
    counters c0 = counters::now();
    unsigned type = ZSWAP_MAX_SWAPFILES - 1;
    KT_EXPECT(t, zswap_trees[type] == nullptr);
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page);
    if (page) {
        KT_EXPECT_EQ(t, zswap_frontswap_store(type, 5, page), -ENODEV);
        put_page(page);
    }
    counters c1 = counters::now();
    KT_EXPECT(t, c0 == c1);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// A load holds its entry across an invalidation of the slot: the entry
// leaves the tree at once, its data stays whole, and it is freed at the
// load's last drop.
void invalidate_during_load(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    counters c0 = counters::now();
    swapped s;
    if (!s.make(t, 0x3000))
        return;
    KT_EXPECT_EQ(t, s.write(), 0);
    s.uncache();
    pgoff_t offset = swp_offset(s.e);
    // As a load does: found with a reference taken.
    struct zswap_entry *entry = zswap_entry_find_get(tree_of(d), offset);
    KT_EXPECT(t, entry != nullptr);
    if (!entry)
        return;
    s.release();
    KT_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), c0.stored + 1);
    KT_EXPECT(t, zswap_entry_find_get(tree_of(d), offset) == nullptr);
    // The load finishes from what it holds.
    struct page *in = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, in);
    if (in) {
        unsigned int dlen = PAGE_SIZE;
        u8 *src = (u8 *)zbud_map(zswap_pool, entry->handle) + sizeof(struct zswap_header);
        u8 *dst = (u8 *)kmap(in);
        KT_EXPECT_EQ(t, zswap_comp_op(ZSWAP_COMPOP_DECOMPRESS, src, entry->length, dst, &dlen), 0);
        kunmap(in);
        KT_EXPECT_EQ(t, dlen, PAGE_SIZE);
        KT_EXPECT(t, same(in, s.copy));
        put_page(in);
    }
    zswap_entry_put_unlocked(tree_of(d), entry);
    KT_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), c0.stored);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// Writeback of one entry: to its slot when the page is not in memory,
// refused while it is (the entry kept), nothing at all for an entry
// invalidated before the lookup.
void writeback(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    enum { TO_DISK, IN_CACHE, INVALIDATED };
    for (int row : {TO_DISK, IN_CACHE, INVALIDATED}) {
        swapped s;
        if (!s.make(t, 0x4000 + (u32)row))
            return;
        KT_EXPECT_EQ(t, s.write(), 0);
        if (row != IN_CACHE)
            s.uncache();
        unsigned long handle = handle_of(d, s.e);
        KT_EXPECT(t, handle != 0);
        struct zswap_entry *held = nullptr;
        if (row == INVALIDATED) {
            held = zswap_entry_find_get(tree_of(d), swp_offset(s.e));
            zswap_frontswap_invalidate_page((unsigned)d.si()->type, swp_offset(s.e));
        }
        counters c0 = counters::now();
        int ret = zswap_writeback_entry(zswap_pool, handle);
        counters c1 = counters::now();
        struct page *cached = find_get_page(swap_address_space(s.e), s.e.val);
        switch (row) {
        case TO_DISK:
            KT_EXPECT_EQ(t, ret, 0);
            KT_EXPECT_EQ(t, c1.written_back, c0.written_back + 1);
            KT_EXPECT_EQ(t, c1.stored, c0.stored - 1);
            KT_EXPECT(t, cached != nullptr);
            if (cached) {
                wait_on_page_writeback(cached);
                KT_EXPECT(t, PageUptodate(cached));
                put_page(cached);
                cached = nullptr;
            }
            KT_EXPECT(t, slot_on_disk(d, s.e, s.copy));
            KT_EXPECT(t, s.reads_back());
            break;
        case IN_CACHE:
            KT_EXPECT_EQ(t, ret, -EEXIST);
            KT_EXPECT_EQ(t, c1.written_back, c0.written_back);
            KT_EXPECT_EQ(t, c1.stored, c0.stored);
            KT_EXPECT_EQ(t, handle_of(d, s.e), handle);
            break;
        case INVALIDATED:
            KT_EXPECT_EQ(t, ret, 0);
            KT_EXPECT(t, cached == nullptr);
            KT_EXPECT_EQ(t, c1.written_back, c0.written_back);
            KT_EXPECT_EQ(t, c1.pswpout, c0.pswpout);
            if (held)
                zswap_entry_put_unlocked(tree_of(d), held);
            break;
        }
        if (cached)
            put_page(cached);
    }
    KT_EXPECT_EQ(t, d.off(), 0);
}

// The pool above its cap: the store evicts the least recent pool page
// first, written back to its slot; when the eviction fails (its page is
// still in memory) the store is refused and the page goes to the disk.
void pool_limit(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    unsigned int saved = zswap_max_pool_percent;
    for (bool evictable : {true, false}) {
        zswap_max_pool_percent = 20;
        counters c0 = counters::now();
        swapped first, second;
        if (!first.make(t, 0x5000) || !second.make(t, 0x6000))
            break;
        KT_EXPECT_EQ(t, first.write(), 0);
        if (evictable)
            first.uncache();
        zswap_max_pool_percent = 0;
        KT_EXPECT_EQ(t, second.write(), 0);
        counters c1 = counters::now();
        KT_EXPECT_EQ(t, c1.limit_hit, c0.limit_hit + 1);
        if (evictable) {
            KT_EXPECT_EQ(t, c1.written_back, c0.written_back + 1);
            KT_EXPECT_EQ(t, c1.stored, c0.stored + 1);
            struct page *cached = find_get_page(swap_address_space(first.e), first.e.val);
            if (cached) {
                wait_on_page_writeback(cached);
                put_page(cached);
            }
            KT_EXPECT(t, slot_on_disk(d, first.e, first.copy));
            KT_EXPECT(t, slot_held(d, second.e));
        } else {
            KT_EXPECT_EQ(t, c1.reclaim_fail, c0.reclaim_fail + 1);
            KT_EXPECT_EQ(t, c1.written_back, c0.written_back);
            KT_EXPECT_EQ(t, c1.stored, c0.stored + 1);
            KT_EXPECT(t, !slot_held(d, second.e));
            KT_EXPECT(t, slot_on_disk(d, second.e, second.copy));
        }
        zswap_max_pool_percent = saved;
        first.uncache();
        second.uncache();
        KT_EXPECT(t, first.reads_back());
        KT_EXPECT(t, second.reads_back());
    }
    zswap_max_pool_percent = saved;
    KT_EXPECT_EQ(t, d.off(), 0);
}

// Swapoff brings the pages of a live address space back from the pool
// (their disk slots hold zeros: nothing is read from there) and leaves
// the area's tree gone and nothing stored.
void swapoff_empties_pool(ktest *t)
{
    if (!zswap_enabled)
        return;
    swap_disk d;
    if (!d.ready(t))
        return;
    vm_test_space vs;
    if (vm_space_begin_case(t, &vs))
        return;
    counters c0 = counters::now();
    unsigned type = (unsigned)d.si()->type;
    unsigned long a = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    struct page *copy = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, copy);
    for (unsigned p = 0; copy && p < 2; p++) {
        unsigned long addr = a + p * PAGE_SIZE;
        fill(copy, 0x9000 + p, false);
        u32 *w = (u32 *)kmap(copy);
        for (unsigned i = 0; i < PAGE_SIZE; i += 256)
            vm_write_user_byte(addr + i, ((u8 *)w)[i]);
        kunmap(copy);
        swp_entry_t e = swap_out_by_hand(d, vs.mm, addr);
        KT_EXPECT(t, e.val != 0);
        if (!e.val)
            break;
        // The slot's copy in the pool only.
        static const u8 zero[PAGE_SIZE] = {};
        tbd_copy_in(d.dev, (u64)swp_offset(e) * PAGE_SIZE, zero, PAGE_SIZE);
        lock_page(copy);
        set_page_private(copy, e.val);
        KT_EXPECT_EQ(t, __frontswap_store(copy), 0);
        set_page_private(copy, 0);
        unlock_page(copy);
    }
    KT_EXPECT_EQ(t, atomic_read(&zswap_stored_pages), c0.stored + 2);
    KT_EXPECT_EQ(t, d.off(), 0);
    counters c1 = counters::now();
    KT_EXPECT_EQ(t, c1.stored, c0.stored);
    KT_EXPECT_EQ(t, c1.loads, c0.loads + 2);
    KT_EXPECT_EQ(t, c1.pswpin, c0.pswpin);
    KT_EXPECT(t, zswap_trees[type] == nullptr);
    for (unsigned p = 0; copy && p < 2; p++) {
        fill(copy, 0x9000 + p, false);
        u8 *w = (u8 *)kmap(copy);
        for (unsigned i = 0; i < PAGE_SIZE; i += 256)
            KT_EXPECT_EQ(t, vm_read_user_byte(a + p * PAGE_SIZE + i), w[i]);
        kunmap(copy);
    }
    if (copy)
        put_page(copy);
    vm_space_end(&vs);
}

// ---- The frontswap layer under a backend the case controls

struct fake_backend {
    unsigned inits[FRONTSWAP_TYPES];
    int store_result;
    unsigned stores, loads, invalidated_pages, invalidated_areas;
};
fake_backend fake;

void fake_init(unsigned type) { fake.inits[type]++; }
int fake_store(unsigned, pgoff_t, struct page *)
{
    fake.stores++;
    return fake.store_result;
}
int fake_load(unsigned, pgoff_t, struct page *)
{
    fake.loads++;
    return 0;
}
void fake_invalidate_page(unsigned, pgoff_t) { fake.invalidated_pages++; }
void fake_invalidate_area(unsigned) { fake.invalidated_areas++; }
struct frontswap_ops fake_ops = {fake_init, fake_store, fake_load, fake_invalidate_page, fake_invalidate_area};

// Without a backend nothing is held; an area enabled then gets its init
// at registration, one enabled after at once; a failed second store
// clears the slot; write-through still writes; an exclusive load gives
// the slot up and leaves the page dirty.
void frontswap_layer(ktest *t)
{
    fake = fake_backend{};
    struct frontswap_ops *old = frontswap_register_ops(nullptr);
    KT_EXPECT(t, old == (zswap_enabled ? &zswap_frontswap_ops : nullptr));
    {
        swap_disk a, b;
        if (!a.ready(t))
            goto restore;
        {
            swapped s;
            if (!s.make(t, 0x7000))
                goto restore;
            counters c0 = counters::now();
            KT_EXPECT_EQ(t, s.write(), 0);
            KT_EXPECT_EQ(t, counters::now().pswpout, c0.pswpout + 1);
            KT_EXPECT(t, !slot_held(a, s.e));
            lock_page(s.page);
            KT_EXPECT_EQ(t, __frontswap_load(s.page), -1);
            unlock_page(s.page);
        }

        KT_EXPECT(t, frontswap_register_ops(&fake_ops) == nullptr);
        unsigned ta = (unsigned)a.si()->type;
        KT_EXPECT_EQ(t, fake.inits[ta], 1u);
        if (!b.ready(t))
            goto restore;
        unsigned tb = (unsigned)b.si()->type;
        KT_EXPECT_EQ(t, fake.inits[tb], 1u);
        KT_EXPECT_EQ(t, fake.inits[ta], 1u);

        swapped s;
        if (!s.make(t, 0x7100))
            goto restore;
        counters c0 = counters::now();
        KT_EXPECT_EQ(t, s.write(), 0);
        KT_EXPECT_EQ(t, s.write(), 0);
        KT_EXPECT_EQ(t, atomic_read(&a.si()->frontswap_pages) + atomic_read(&b.si()->frontswap_pages), 1);
        swap_disk &home = (unsigned)swp_type(s.e) == ta ? a : b;
        KT_EXPECT(t, slot_held(home, s.e));
        fake.store_result = -ENOMEM;
        KT_EXPECT_EQ(t, s.write(), 0);
        KT_EXPECT(t, !slot_held(home, s.e));
        KT_EXPECT_EQ(t, atomic_read(&home.si()->frontswap_pages), 0);
        counters c1 = counters::now();
        KT_EXPECT_EQ(t, c1.succ_stores, c0.succ_stores + 2);
        KT_EXPECT_EQ(t, c1.failed_stores, c0.failed_stores + 1);
        KT_EXPECT_EQ(t, c1.pswpout, c0.pswpout + 1);

        // Write-through: held, counted, and written all the same.
        fake.store_result = 0;
        frontswap_writethrough(true);
        KT_EXPECT_EQ(t, s.write(), 0);
        frontswap_writethrough(false);
        KT_EXPECT(t, slot_held(home, s.e));
        KT_EXPECT_EQ(t, counters::now().pswpout, c0.pswpout + 2);
        KT_EXPECT(t, slot_on_disk(home, s.e, s.copy));

        // An exclusive load: filled, dirty, no longer held.
        frontswap_tmem_exclusive_gets(true);
        lock_page(s.page);
        ClearPageDirty(s.page);
        KT_EXPECT_EQ(t, __frontswap_load(s.page), 0);
        KT_EXPECT(t, PageDirty(s.page));
        unlock_page(s.page);
        frontswap_tmem_exclusive_gets(false);
        KT_EXPECT(t, !slot_held(home, s.e));
        KT_EXPECT_EQ(t, fake.loads, 1u);
        KT_EXPECT_EQ(t, atomic_read(&home.si()->frontswap_pages), 0);

        // A held slot is invalidated when freed; the areas at swapoff.
        KT_EXPECT_EQ(t, s.write(), 0);
        KT_EXPECT(t, slot_held(home, s.e));
        s.release();
        KT_EXPECT_EQ(t, fake.invalidated_pages, 1u);
        KT_EXPECT_EQ(t, counters::now().invalidates, c0.invalidates + 1);
        KT_EXPECT_EQ(t, b.off(), 0);
        KT_EXPECT_EQ(t, a.off(), 0);
        KT_EXPECT_EQ(t, fake.invalidated_areas, 2u);
    }
restore:
    frontswap_register_ops(old);
    KT_EXPECT(t, frontswap_ops == old);
}

} // namespace

KTEST_SUITE(zswap, KTEST_CASE(boot_state), KTEST_CASE(store_and_load), KTEST_CASE(rejected_stores),
            KTEST_CASE(invalidate_during_load), KTEST_CASE(writeback), KTEST_CASE(pool_limit), KTEST_CASE(swapoff_empties_pool),
            KTEST_CASE(frontswap_layer));
