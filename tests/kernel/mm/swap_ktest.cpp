// Swap areas on disks of the test block driver: the header swapon
// accepts and refuses, slot counts past one byte (continuation pages),
// priorities, the swap cache, readahead windows, pages written to their
// slot and read back (bio and rw_page), and swap entries in faults, fork
// copies and teardown.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/vsprintf.h>
#include <tovix/writeback.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/stat.h>

#include "swap_disk_fixture.h"
#include "swap_ktest_util.h"
#include "../block/tbd/tbd.h"
#include "../fs/fs_fixture.h"
#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

namespace {

struct dentry *root_dentry() { return current->fs->root.dentry; }

unsigned long global_vm_event(int item)
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

unsigned long active_areas()
{
    unsigned long n = 0;
    for (unsigned i = 0; i < nr_swapfiles; i++)
        if ((swap_info[i]->flags & SWP_WRITEOK))
            n++;
    return n;
}

// swapon refuses what is not a usable area and leaves everything as it
// was; what it takes, swapoff gives back.
void swapon_headers(ktest *t)
{
    const u32 bad0[] = {0};
    const u32 bad_far[] = {100000};
    static u32 many[SWAP_MAX_BADPAGES + 1];
    for (u32 i = 0; i <= SWAP_MAX_BADPAGES; i++)
        many[i] = 1 + i % 200;
    struct row {
        const char *what;
        u32 version, last_page, nr_bad;
        const u32 *bad;
        bool magic, swapped;
        long expect;
    } rows[] = {
        {"no signature", 1, 0, 0, nullptr, false, false, -EINVAL},
        {"version 2", 2, 0, 0, nullptr, true, false, -EINVAL},
        {"other byte order", 1, 0, 0, nullptr, true, true, 0},
        {"longer than the disk", 1, 1000, 0, nullptr, true, false, -EINVAL},
        {"bad page 0", 1, 0, 1, bad0, true, false, -EINVAL},
        {"bad page past the end", 1, 0, 1, bad_far, true, false, -EINVAL},
        {"638 bad pages", 1, 0, SWAP_MAX_BADPAGES + 1, many, true, false, -EINVAL},
        {"only the header", 1, 0, 0, nullptr, true, false, -EINVAL}, // last_page set to 0 below
        {"plain", 1, 0, 0, nullptr, true, false, 0},
    };
    swap_disk d;
    if (!d.make(t, 1))
        return;
    for (const row &r : rows) {
        long total0 = total_swap_pages, free0 = get_nr_swap_pages();
        unsigned long areas0 = active_areas();
        bool header_only = !strcmp(r.what, "only the header");
        d.header(r.version, header_only ? 0 : r.last_page, r.nr_bad, r.bad, r.magic, r.swapped);
        if (header_only) {
            // last_page 0: one page, the header itself.
            union swap_header h;
            tbd_copy_out(d.dev, 0, &h, sizeof(h));
            h.info.last_page = 0;
            tbd_copy_in(d.dev, 0, &h, sizeof(h));
        }
        long err = d.on();
        if (err != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: swapon %ld, wanted %ld", r.what, err, r.expect);
        if (err) {
            KT_EXPECT_EQ(t, total_swap_pages, total0);
            KT_EXPECT_EQ(t, get_nr_swap_pages(), free0);
            KT_EXPECT_EQ(t, active_areas(), areas0);
            continue;
        }
        KT_EXPECT_EQ(t, total_swap_pages - total0, (long)d.pages - 1);
        // The same area twice is refused.
        struct file *again = filp_open(d.path, O_RDWR | O_LARGEFILE, 0);
        KT_EXPECT(t, !IS_ERR(again));
        if (!IS_ERR(again)) {
            KT_EXPECT_EQ(t, swapon_file(again, d.path, 0), -EBUSY);
            fput(again);
        }
        KT_EXPECT_EQ(t, swapon_file(d.file, d.path, 0x80000), -EINVAL); // unknown flag
        KT_EXPECT_EQ(t, d.off(), 0);
        KT_EXPECT_EQ(t, total_swap_pages, total0);
        KT_EXPECT_EQ(t, get_nr_swap_pages(), free0);
    }
}

// A slot's count past the byte's 62: continuation pages carry the
// digits, and every reference dropped brings it back to free.
void count_continuation(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    struct swap_info_struct *si = d.si();
    long free0 = get_nr_swap_pages();
    swp_entry_t e = get_swap_page_of_type(si->type);
    KT_EXPECT(t, e.val != 0);
    unsigned long off = swp_offset(e);
    KT_EXPECT_EQ(t, si->swap_map[off], 1);
    KT_EXPECT_EQ(t, get_nr_swap_pages(), free0 - 1);

    for (int i = 1; i < 62; i++)
        KT_EXPECT_EQ(t, swap_duplicate(e), 0);
    KT_EXPECT_EQ(t, si->swap_map[off], SWAPCNT_MAX);
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), -1);
    // The 63rd needs a continuation page.
    KT_EXPECT_EQ(t, swap_duplicate(e), 0);
    KT_EXPECT_EQ(t, si->swap_map[off], COUNT_CONTINUED);
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), 1);
    KT_EXPECT(t, si->flags & SWP_CONTINUED);
    KT_EXPECT_EQ(t, __swap_count(e), 63);
    swap_free(e);
    KT_EXPECT_EQ(t, si->swap_map[off], SWAPCNT_MAX);
    KT_EXPECT_EQ(t, __swap_count(e), 62);

    // 62 + 63 * 127 + 1 = 8064 needs a second page.
    int count = 62;
    while (count < 8064 && swap_duplicate(e) == 0)
        count++;
    KT_EXPECT_EQ(t, count, 8064);
    KT_EXPECT_EQ(t, __swap_count(e), 8064);
    KT_EXPECT_EQ(t, si->swap_map[off], COUNT_CONTINUED);
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), COUNT_CONTINUED);
    KT_EXPECT_EQ(t, swap_count_digit(e, 1), 1);
    swap_free(e);
    KT_EXPECT_EQ(t, __swap_count(e), 8063);
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), SWAPCNT_CONT_MAX);

    while (count-- > 1)
        swap_free(e);
    KT_EXPECT_EQ(t, si->swap_map[off], 0);
    KT_EXPECT_EQ(t, get_nr_swap_pages(), free0);
    KT_EXPECT_EQ(t, si->inuse_pages, 0u);

    // The cache flag: a free slot has none to claim, a claimed one is busy.
    KT_EXPECT_EQ(t, swapcache_prepare(e), -ENOENT);
    swp_entry_t c = get_swap_page(); // comes with the cache flag
    KT_EXPECT_EQ(t, swp_type(c), (unsigned)si->type);
    KT_EXPECT_EQ(t, swapcache_prepare(c), -EEXIST);
    swapcache_free(c, nullptr);
    KT_EXPECT_EQ(t, si->swap_map[swp_offset(c)], 0);
    // Entries of no area are reported, not followed.
    swap_free(swp_entry(20, 5));
    KT_EXPECT_EQ(t, get_nr_swap_pages(), free0);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// Higher priority first; equal priorities take turns; a full area leaves
// the rotation and a freed slot brings it back.
void priorities(ktest *t)
{
    swap_disk hi, a, b;
    if (!hi.make(t, 1) || !a.make(t, 1) || !b.make(t, 1))
        return;
    hi.header();
    a.header();
    b.header();
    KT_EXPECT_EQ(t, hi.on(SWAP_FLAG_PREFER | 10), 0);
    KT_EXPECT_EQ(t, a.on(SWAP_FLAG_PREFER | 5), 0);
    KT_EXPECT_EQ(t, b.on(SWAP_FLAG_PREFER | 5), 0);
    struct swap_info_struct *shi = hi.si(), *sa = a.si(), *sb = b.si();
    if (!shi || !sa || !sb) {
        ktest_fail(t, __FILE__, __LINE__, "areas missing");
        return;
    }
    static swp_entry_t got[3 * 256];
    unsigned n = 0;
    unsigned hi_pages = shi->pages;
    for (; n < hi_pages; n++) {
        got[n] = get_swap_page();
        if (swp_type(got[n]) != (unsigned)shi->type) {
            ktest_fail(t, __FILE__, __LINE__, "slot %u from type %u", n, swp_type(got[n]));
            break;
        }
    }
    KT_EXPECT_EQ(t, shi->highest_bit, 0u); // full
    unsigned from_a = 0, from_b = 0, alternations = 0;
    int last = -1;
    for (unsigned i = 0; i < 20; i++, n++) {
        got[n] = get_swap_page();
        int type = (int)swp_type(got[n]);
        from_a += type == sa->type;
        from_b += type == sb->type;
        alternations += last >= 0 && type != last;
        last = type;
    }
    KT_EXPECT_EQ(t, from_a + from_b, 20u);
    KT_EXPECT_EQ(t, from_a, 10u);
    KT_EXPECT_EQ(t, alternations, 19u);
    // One slot of the full area freed: it is first again.
    swapcache_free(got[5], nullptr);
    swp_entry_t back = get_swap_page();
    KT_EXPECT_EQ(t, swp_type(back), (unsigned)shi->type);
    got[5] = back;
    for (unsigned i = 0; i < n; i++)
        swapcache_free(got[i], nullptr);
    KT_EXPECT_EQ(t, shi->inuse_pages + sa->inuse_pages + sb->inuse_pages, 0u);
    // Automatic priorities close up when one goes.
    KT_EXPECT_EQ(t, b.off(), 0);
    KT_EXPECT_EQ(t, a.off(), 0);
    KT_EXPECT_EQ(t, hi.off(), 0);
}

struct page *pattern_page(unsigned seed)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (!page)
        return nullptr;
    u32 *w = (u32 *)kmap(page);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        w[i] = seed * 0x9e3779b9u + i;
    kunmap(page);
    return page;
}

bool pattern_ok(struct page *page, unsigned seed)
{
    u32 *w = (u32 *)kmap(page);
    bool ok = true;
    for (unsigned i = 0; i < PAGE_SIZE / 4 && ok; i++)
        ok = w[i] == seed * 0x9e3779b9u + i;
    kunmap(page);
    return ok;
}

// The swap cache: a page added under its entry is found by it, counted
// and removed again with the slot's cache flag.
void swap_cache(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    struct page *page = pattern_page(1);
    if (!page)
        return;
    __SetPageLocked(page);
    __SetPageSwapBacked(page);
    SetPageUptodate(page);
    unsigned long adds = swap_cache_info.add_total, finds = swap_cache_info.find_success;
    unsigned long cached0 = total_swapcache_pages();
    KT_EXPECT_EQ(t, add_to_swap(page, nullptr), 1);
    KT_EXPECT(t, PageSwapCache(page) && PageDirty(page));
    swp_entry_t e{page_private(page)};
    KT_EXPECT_EQ(t, swap_cache_info.add_total, adds + 1);
    KT_EXPECT_EQ(t, total_swapcache_pages(), cached0 + 1);
    KT_EXPECT(t, page_mapping(page) == swap_address_space(e));
    struct page *found = lookup_swap_cache(e);
    KT_EXPECT(t, found == page);
    KT_EXPECT_EQ(t, swap_cache_info.find_success, finds + 1);
    if (found)
        put_page(found);
    KT_EXPECT_EQ(t, page_swapcount(page), 0);
    KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e)], SWAPCNT_HAS_CACHE);
    // Nobody else holds the slot: the page leaves the cache, the slot is free.
    KT_EXPECT_EQ(t, try_to_free_swap(page), 1);
    KT_EXPECT(t, !PageSwapCache(page));
    KT_EXPECT(t, lookup_swap_cache(e) == nullptr);
    KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e)], 0);
    KT_EXPECT_EQ(t, total_swapcache_pages(), cached0);
    __ClearPageLocked(page);
    ClearPageDirty(page);
    __ClearPageSwapBacked(page);
    put_page(page);
    KT_EXPECT_EQ(t, d.off(), 0);
}

// The readahead window: hits grow it, neighbours double it, random
// faults shrink it by at most half; page_cluster caps it.
void readahead_window(ktest *t)
{
    int saved = page_cluster;
    struct row {
        int cluster, hits;
        unsigned long offset;
        unsigned long want;
    } rows[] = {
        {0, 6, 9, 1},      // no readahead
        {3, 0, 1000, 1},   // reset: random, previous window small
        {3, 6, 9, 8},      // 6 hits: 8 (rounded up, capped at 8)
        {3, 0, 500, 4},    // random, but never below half of 8
        {3, 0, 501, 2},    // neighbour of the last fault: 2 (half of 4 is 2)
        {3, 0, 9000, 1},   // random: 1
        {2, 20, 30, 4},    // capped at 2^2
        {3, 1, 40, 4},     // 1 hit: 3 rounded up, at least 4
    };
    for (const row &r : rows) {
        page_cluster = r.cluster;
        atomic_set(&swapin_readahead_hits, r.hits);
        unsigned long got = swapin_nr_pages(r.offset);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "cluster %d hits %d offset %lu: window %lu, wanted %lu", r.cluster,
                       r.hits, r.offset, got, r.want);
    }
    page_cluster = saved;
}

// A page written to its slot lands on the disk at the slot's block and
// comes back intact, through a bio and through the driver's rw_page.
void write_and_read_back(ktest *t)
{
    for (int rw_page = 0; rw_page < 2; rw_page++) {
        swap_disk d;
        if (!d.make(t, 1))
            return;
        tbd_set_rw_page(d.dev, rw_page);
        d.header();
        if (long err = d.on()) {
            ktest_fail(t, __FILE__, __LINE__, "swapon: %ld", err);
            return;
        }
        int rw0 = atomic_read(&d.dev->rw_pages);
        unsigned long out0 = global_vm_event(PSWPOUT), in0 = global_vm_event(PSWPIN);
        struct page *page = pattern_page(7 + rw_page);
        if (!page)
            return;
        __SetPageLocked(page);
        __SetPageSwapBacked(page);
        SetPageUptodate(page);
        KT_EXPECT_EQ(t, add_to_swap(page, nullptr), 1);
        swp_entry_t e{page_private(page)};
        // A mapping's reference keeps the slot worth writing.
        KT_EXPECT_EQ(t, swap_duplicate(e), 0);
        KT_EXPECT_EQ(t, swap_write_and_wait(page), 0);
        KT_EXPECT(t, !PageError(page));
        static u32 disk[PAGE_SIZE / 4];
        tbd_copy_out(d.dev, (u64)swp_offset(e) * PAGE_SIZE, disk, PAGE_SIZE);
        u32 *w = (u32 *)kmap(page);
        KT_EXPECT(t, !memcmp(disk, w, PAGE_SIZE));
        kunmap(page);
        lock_page(page);
        delete_from_swap_cache(page);
        unlock_page(page);
        __ClearPageSwapBacked(page);
        put_page(page);

        struct page *in = read_swap_cache_async(e, GFP_KERNEL_CTX, nullptr, 0);
        KT_EXPECT(t, in != nullptr);
        if (in) {
            wait_on_page_locked(in);
            KT_EXPECT(t, PageUptodate(in));
            KT_EXPECT(t, pattern_ok(in, 7 + rw_page));
            lock_page(in);
            delete_from_swap_cache(in);
            unlock_page(in);
            put_page(in);
        }
        swap_free(e);
        KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e)], 0);
        KT_EXPECT(t, global_vm_event(PSWPOUT) > out0);
        KT_EXPECT(t, global_vm_event(PSWPIN) > in0);
        if (rw_page)
            KT_EXPECT(t, atomic_read(&d.dev->rw_pages) >= rw0 + 2);
        else
            KT_EXPECT_EQ(t, atomic_read(&d.dev->rw_pages), rw0);
        KT_EXPECT_EQ(t, d.off(), 0);
    }
}

// A swapped-out page comes back on a fault, shared through forks first:
// each fork takes a reference on the slot (past one byte's worth), each
// child's teardown gives one back, and the fault frees the slot.
void fault_fork_teardown(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long a = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    for (unsigned i = 0; i < 2 * PAGE_SIZE; i += 512)
        vm_write_user_byte(a + i, (unsigned char)(i / 512 + 1));
    swp_entry_t e = swap_out_by_hand(d, mm, a);
    swp_entry_t e2 = swap_out_by_hand(d, mm, a + PAGE_SIZE);
    KT_EXPECT(t, e.val && e2.val);
    if (!e.val || !e2.val) {
        vm_space_end(&s);
        return;
    }
    KT_EXPECT(t, is_swap_pte(vm_entry_of(mm, a)));

    constexpr int kForks = 100;
    static struct mm_struct *kids[kForks];
    int made = 0;
    for (; made < kForks; made++) {
        kids[made] = dup_mm(current);
        if (!kids[made])
            break;
    }
    KT_EXPECT_EQ(t, made, kForks);
    KT_EXPECT_EQ(t, __swap_count(e), made + 1);
    // 101 = 38 + 63 * 1: the byte holds 38 and the continuation 1.
    KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e)], COUNT_CONTINUED | ((made + 1) % 63));
    KT_EXPECT_EQ(t, swap_count_digit(e, 0), (made + 1) / 63);
    if (made)
        KT_EXPECT_EQ(t, get_mm_counter(kids[0], MM_SWAPENTS), 2);
    for (int i = 0; i < made; i++)
        mmput(kids[i]);
    KT_EXPECT_EQ(t, __swap_count(e), 1);
    KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e)], 1);

    // The fault reads it back (with readahead of its neighbour).
    unsigned long pgmaj0 = global_vm_event(PGMAJFAULT);
    KT_EXPECT_EQ(t, vm_read_user_byte(a), 1);
    KT_EXPECT_EQ(t, vm_read_user_byte(a + 512), 2);
    KT_EXPECT(t, pte_present(vm_entry_of(mm, a)));
    KT_EXPECT(t, global_vm_event(PGMAJFAULT) > pgmaj0);
    sync_mm_rss(mm);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_SWAPENTS), 1);
    // A write takes the page over: the slot goes.
    KT_EXPECT(t, vm_write_user_byte(a, 0x55));
    KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x55);

    // Teardown of the other entry frees its slot.
    KT_EXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, d.si()->swap_map[swp_offset(e2)] & ~SWAPCNT_HAS_CACHE, 0);
    vm_space_end(&s);
    lru_add_drain_all();
    KT_EXPECT_EQ(t, d.off(), 0);
}

// swapoff brings a swapped-out page of a live address space back into
// memory and leaves no slot in use.
void swapoff_brings_back(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    unsigned long a = vm_map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    for (unsigned p = 0; p < 4; p++)
        vm_write_user_byte(a + p * PAGE_SIZE + 7, (unsigned char)(0x30 + p));
    for (unsigned p = 0; p < 4; p++)
        KT_EXPECT(t, swap_out_by_hand(d, mm, a + p * PAGE_SIZE).val != 0);
    KT_EXPECT_EQ(t, d.si()->inuse_pages, 4u);
    long free_before = get_nr_swap_pages();
    KT_EXPECT_EQ(t, d.off(), 0);
    KT_EXPECT(t, get_nr_swap_pages() <= free_before);
    for (unsigned p = 0; p < 4; p++) {
        KT_EXPECT(t, pte_present(vm_entry_of(mm, a + p * PAGE_SIZE)));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + p * PAGE_SIZE + 7), 0x30 + (int)p);
    }
    sync_mm_rss(mm);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_SWAPENTS), 0);
    vm_space_end(&s);
}

// A tmpfs page goes to swap as reclaim would send it (writepage from
// reclaim), comes back on a read, is freed with the file's truncation
// and is brought back by swapoff; the file's counts follow.
void tmpfs_pages(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    struct swap_info_struct *si = d.si();
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 4 * PAGE_SIZE);
    if (!f) {
        spf_unmount(&fs);
        return;
    }
    static unsigned char buf[PAGE_SIZE];
    for (unsigned p = 0; p < 4; p++) {
        memset(buf, 0x40 + (int)p, PAGE_SIZE);
        KT_EXPECT_EQ(t, spf_write(f, buf, PAGE_SIZE, (loff_t)p * PAGE_SIZE), (ssize_t)PAGE_SIZE);
    }
    struct inode *inode = file_inode(f);
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    KT_EXPECT_EQ(t, spf_count(f).alloced, 4ul);

    swp_entry_t ent[4] = {};
    for (unsigned p = 1; p < 4; p++) {
        struct page *page = find_lock_page(mapping, p);
        if (!page) {
            ktest_fail(t, __FILE__, __LINE__, "page %u not cached", p);
            continue;
        }
        clear_page_dirty_for_io(page);
        struct writeback_control wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.for_reclaim = 1;
        KT_EXPECT_EQ(t, mapping->a_ops->writepage(page, &wbc), 0);
        wait_on_page_writeback(page);
        void *slot = find_get_entry(mapping, p);
        KT_EXPECT(t, ((unsigned long)slot & 2) != 0);
        ent[p] = radix_to_swp_entry(slot);
        KT_EXPECT_EQ(t, swp_type(ent[p]), (unsigned)si->type);
        KT_EXPECT_EQ(t, swap_count(si->swap_map[swp_offset(ent[p])]), SWAPCNT_SHMEM);
        put_page(page);
        // Out of the swap cache too, so that coming back reads the disk.
        struct page *cached = lookup_swap_cache(ent[p]);
        if (cached) {
            lock_page(cached);
            if (PageSwapCache(cached))
                delete_from_swap_cache(cached);
            unlock_page(cached);
            put_page(cached);
        }
    }
    KT_EXPECT_EQ(t, info->swapped, 3ul);
    KT_EXPECT_EQ(t, mapping->nrpages, 1ul);
    KT_EXPECT_EQ(t, spf_count(f).alloced, 4ul);
    KT_EXPECT_EQ(t, si->inuse_pages, 3u);

    // Read back: from the disk into the file's tree again.
    memset(buf, 0, PAGE_SIZE);
    KT_EXPECT_EQ(t, spf_read(f, buf, PAGE_SIZE, PAGE_SIZE), (ssize_t)PAGE_SIZE);
    KT_EXPECT(t, buf[0] == 0x41 && buf[PAGE_SIZE - 1] == 0x41);
    KT_EXPECT_EQ(t, info->swapped, 2ul);
    KT_EXPECT_EQ(t, spf_count(f).alloced, 4ul);
    KT_EXPECT_EQ(t, si->swap_map[swp_offset(ent[1])], 0);

    // Truncation frees the slot of the page it removes.
    KT_EXPECT_EQ(t, spf_truncate(f, 3 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, si->swap_map[swp_offset(ent[3])] & ~SWAPCNT_HAS_CACHE, 0);
    KT_EXPECT_EQ(t, info->swapped, 1ul);

    // swapoff finds the file that owns the last entry.
    KT_EXPECT_EQ(t, d.off(), 0);
    KT_EXPECT_EQ(t, info->swapped, 0ul);
    KT_EXPECT_EQ(t, spf_byte(f, 2, 100), 0x42);
    KT_EXPECT_EQ(t, spf_count(f).alloced, 3ul);
    spf_close(f);
    spf_unmount(&fs);
}

// A file whose blocks cannot be found is no swap area: tmpfs has no
// readpage to read a header with; a file without bmap "has holes".
void swapon_files(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 16 * PAGE_SIZE);
    if (f) {
        long areas0 = total_swap_pages;
        KT_EXPECT_EQ(t, swapon_file(f, "tmpfs-file", 0), -EINVAL);
        KT_EXPECT_EQ(t, total_swap_pages, areas0);
        spf_close(f);
    }
    spf_unmount(&fs);

    // The root file system's own files (ramfs): a header, no block map.
    struct dentry *dn = fsfix_create(root_dentry(), "swapkt-file", S_IFREG | 0600);
    if (IS_ERR(dn)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(dn));
        return;
    }
    struct file *rf = filp_open("/swapkt-file", O_RDWR | O_LARGEFILE, 0);
    KT_EXPECT(t, !IS_ERR(rf));
    if (!IS_ERR(rf)) {
        static union swap_header h;
        memset(&h, 0, sizeof(h));
        memcpy(h.magic.magic, "SWAPSPACE2", 10);
        h.info.version = 1;
        h.info.last_page = 15;
        loff_t pos = 0;
        for (int i = 0; i < 16; i++)
            __kernel_write(rf, (const char *)&h, sizeof(h), &pos);
        long areas0 = total_swap_pages;
        KT_EXPECT_EQ(t, swapon_file(rf, "/swapkt-file", 0), -EINVAL);
        KT_EXPECT_EQ(t, total_swap_pages, areas0);
        KT_EXPECT(t, !IS_SWAPFILE(file_inode(rf)));
        fput(rf);
    }
    fsfix_unlink(root_dentry(), dn);
    dput(dn);
}

// Reclaim takes anonymous pages out of their mappings into the swap
// cache under fresh slots (add_to_swap, unmapping to swap entries) and
// faults bring them back intact.
void reclaim_round_trip(ktest *t)
{
    swap_disk d;
    if (!d.ready(t))
        return;
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *mm = s.mm;
    constexpr unsigned kPages = 16;
    unsigned long a = vm_map_anon(0, kPages * PAGE_SIZE, PROT_READ | PROT_WRITE);
    for (unsigned p = 0; p < kPages; p++)
        for (unsigned off = 0; off < PAGE_SIZE; off += 1024)
            vm_write_user_byte(a + p * PAGE_SIZE + off, (unsigned char)(p * 7 + off / 1024 + 1));
    lru_add_drain_all();
    unsigned swapped = 0;
    for (unsigned p = 0; p < kPages; p++) {
        struct page *page = vm_page_of(mm, a + p * PAGE_SIZE);
        if (!page || isolate_lru_page(page))
            continue;
        ClearPageActive(page);
        LIST_HEAD(list);
        list_add(&page->lru, &list);
        struct scan_control sc = {};
        sc.gfp_mask = GFP_KERNEL_CTX;
        sc.priority = DEF_PRIORITY;
        sc.may_unmap = 1;
        sc.may_swap = 1;
        sc.may_writepage = 1;
        sc.nr_to_reclaim = 1;
        unsigned long d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
        // The entries were just written: their accessed bits would keep
        // the pages, which this case does not want to age first.
        shrink_page_list(&list, page_zone(page), &sc, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS), &d1, &d2, &d3,
                         &d4, &d5, true);
        while (!list_empty(&list)) {
            struct page *q = list_entry(list.next, struct page, lru);
            list_del(&q->lru);
            putback_lru_page(q);
        }
        swapped += is_swap_pte(vm_entry_of(mm, a + p * PAGE_SIZE));
    }
    KT_EXPECT_EQ(t, swapped, kPages);
    sync_mm_rss(mm);
    KT_EXPECT_EQ(t, get_mm_counter(mm, MM_SWAPENTS), (long)swapped);
    bool intact = true;
    for (unsigned p = 0; p < kPages; p++)
        for (unsigned off = 0; off < PAGE_SIZE; off += 1024)
            intact &= vm_read_user_byte(a + p * PAGE_SIZE + off) == (int)(p * 7 + off / 1024 + 1);
    KT_EXPECT(t, intact);
    vm_space_end(&s);
    lru_add_drain_all();
    KT_EXPECT_EQ(t, d.off(), 0);
}

} // namespace

KTEST_SUITE(swap, KTEST_CASE(swapon_headers), KTEST_CASE(count_continuation), KTEST_CASE(priorities),
            KTEST_CASE(swap_cache), KTEST_CASE(readahead_window), KTEST_CASE(write_and_read_back),
            KTEST_CASE(fault_fork_teardown), KTEST_CASE(swapoff_brings_back), KTEST_CASE(tmpfs_pages),
            KTEST_CASE(swapon_files), KTEST_CASE(reclaim_round_trip));
