// Suite "snapshot": the hibernation image in memory, on the running
// system.  Two boots of its own: a guest with high memory (-m 1280M,
// "snapshot_highmem" on the command line) and one with low memory only.
//
// The copy is made for real (interrupts off, the only CPU), then read out
// through the stream; the loader is fed a stream built here over frames
// this suite holds, so that the frames it must not overwrite are known.
// Every case ends with swsusp_free and the basic bitmaps gone, and checks
// that no frame stays marked as taken.

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/bootmem.h>
#include <tovix/page-flags.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>
#include <tovix/cpumask.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/suspend.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>

#include "../../../kernel/power/power.h"

namespace {

// Lives in the nosave section: never in an image.
int nosave_probe __nosavedata = 1;

u32 pattern_of(unsigned long pfn, unsigned int word, u32 salt) { return (u32)(pfn * 2654435761u) ^ word ^ salt; }

void fill_page(struct page *page, u32 salt)
{
    u32 *p = (u32 *)kmap_atomic(page);
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        p[i] = pattern_of(page_to_pfn(page), i, salt);
    kunmap_atomic(p);
}

bool buf_has(const void *buf, unsigned long pfn, u32 salt)
{
    const u32 *p = (const u32 *)buf;
    for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
        if (p[i] != pattern_of(pfn, i, salt))
            return false;
    return true;
}

bool page_has(struct page *page, u32 salt)
{
    void *p = kmap_atomic(page);
    const bool ok = buf_has(p, page_to_pfn(page), salt);
    kunmap_atomic(p);
    return ok;
}

bool has_highmem(void)
{
    struct zone *zone;
    for_each_populated_zone(zone) if (is_highmem(zone)) return true;
    return false;
}

// A frame of high memory when there is any.  The allocator spreads even
// high-memory requests over the zones in turn, so a request may come
// back low: those are held until a high one comes, then given back.
struct page *alloc_high_page(void)
{
    if (!has_highmem())
        return alloc_page(GFP_KERNEL_CTX);
    LIST_HEAD(spare);
    struct page *page = nullptr;
    for (unsigned int tries = 0; tries < 65536; tries++) {
        page = alloc_page(GFP_HIGHUSER_CTX);
        if (!page || PageHighMem(page))
            break;
        list_add(&page->lru, &spare);
        page = nullptr;
    }
    while (!list_empty(&spare)) {
        struct page *low = list_first_entry(&spare, struct page, lru);
        list_del(&low->lru);
        __free_page(low);
    }
    return page;
}

// No frame may be left marked as taken by the image code.
unsigned long frames_still_taken(void)
{
    unsigned long n = 0;
    memory_bm_position_reset(free_pages_map);
    for (unsigned long pfn = memory_bm_next_pfn(free_pages_map); pfn != BM_END_OF_MAP;
         pfn = memory_bm_next_pfn(free_pages_map))
        if (memory_bm_test_bit(forbidden_pages_map, pfn))
            n++;
    return n;
}

void end_image(ktest *t)
{
    swsusp_free();
    KT_EXPECT_EQ(t, frames_still_taken(), 0);
    KT_EXPECT_EQ(t, nr_copy_pages, 0);
    KT_EXPECT(t, restore_pblist == nullptr && highmem_pblist == nullptr);
    free_basic_memory_bitmaps();
}

// ---- Bitmaps.

void bitmap_bits_across_zone_and_block_edges(ktest *t)
{
    struct memory_bitmap bm;
    KT_EXPECT_EQ(t, memory_bm_create(&bm, GFP_KERNEL_CTX, PG_ANY), 0);

    // Edges: every zone's first and last frame and its neighbours, block
    // edges, the frame after the last.
    unsigned long pfns[32];
    unsigned int n = 0;
    unsigned long first = ~0UL, last = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        const unsigned long s = zone->zone_start_pfn, e = zone_end_pfn(zone);
        pfns[n++] = s;
        pfns[n++] = s + 1;
        pfns[n++] = e - 1;
        first = first < s ? first : s;
        last = last > e ? last : e;
    }
    static const unsigned long block_edges[] = {32767, 32768, 32769, 65536};
    for (unsigned long edge : block_edges)
        if (edge > first && edge < last)
            pfns[n++] = edge;
    // The boot with more than low memory can hold has high memory to test.
    if (ktest_cmdline_has("snapshot_highmem"))
        KT_EXPECT(t, has_highmem());

    // Every edge is covered and starts clear.
    for (unsigned int i = 0; i < n; i++) {
        KT_EXPECT(t, memory_bm_pfn_present(&bm, pfns[i]));
        KT_EXPECT_EQ(t, memory_bm_test_bit(&bm, pfns[i]), 0);
    }
    // The end of memory is not, and the checking set refuses it.
    KT_EXPECT(t, !memory_bm_pfn_present(&bm, last));
    KT_EXPECT_EQ(t, memory_bm_set_bit_check(&bm, last), -EFAULT);

    // Set them in reverse order (lookups walk backwards), read them back
    // in order through next, twice: the end of the map resets the cursor.
    for (unsigned int i = n; i-- > 0;)
        memory_bm_set_bit(&bm, pfns[i]);
    unsigned long sorted[32];
    unsigned int m = 0;
    for (unsigned int i = 0; i < n; i++) {
        unsigned int j = m;
        while (j > 0 && sorted[j - 1] > pfns[i]) {
            sorted[j] = sorted[j - 1];
            j--;
        }
        if (j > 0 && sorted[j - 1] == pfns[i]) {
            for (; j < m; j++)
                sorted[j] = sorted[j + 1];
            continue;
        }
        sorted[j] = pfns[i];
        m++;
    }
    // The second round relies on the end of the map resetting the cursor.
    memory_bm_position_reset(&bm);
    for (int round = 0; round < 2; round++) {
        for (unsigned int i = 0; i < m; i++)
            KT_EXPECT_EQ(t, memory_bm_next_pfn(&bm), sorted[i]);
        KT_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);
    }
    // Neighbours stay clear, cleared bits read back clear.
    for (unsigned int i = 0; i < m; i++) {
        if (sorted[i] + 1 < last && (i + 1 == m || sorted[i + 1] != sorted[i] + 1))
            KT_EXPECT_EQ(t, memory_bm_test_bit(&bm, sorted[i] + 1), 0);
        memory_bm_clear_bit(&bm, sorted[i]);
        KT_EXPECT_EQ(t, memory_bm_test_bit(&bm, sorted[i]), 0);
    }
    memory_bm_position_reset(&bm);
    KT_EXPECT_EQ(t, memory_bm_next_pfn(&bm), BM_END_OF_MAP);

    // Zones that touch share one run of blocks: each block starts where
    // the last ended, none holds more than 32768 frames.
    struct bm_block *bb;
    unsigned long expect_start = first;
    unsigned int nblocks = 0;
    list_for_each_entry(bb, &bm.blocks, hook) {
        KT_EXPECT_EQ(t, bb->start_pfn, expect_start);
        KT_EXPECT(t, bb->end_pfn > bb->start_pfn && bb->end_pfn - bb->start_pfn <= BM_BITS_PER_BLOCK);
        expect_start = bb->end_pfn;
        nblocks++;
    }
    KT_EXPECT_EQ(t, expect_start, last);
    KT_EXPECT_EQ(t, nblocks, DIV_ROUND_UP(last - first, BM_BITS_PER_BLOCK));
    memory_bm_free(&bm, PG_UNSAFE_CLEAR);
}

void bitmap_metadata_estimate(ktest *t)
{
    // 2 * (b + ceil(b * 20 / 4092)), b = ceil(spanned / 32768).
    static const struct {
        unsigned long spanned;
        unsigned int pages;
    } rows[] = {
        {1, 4}, {4096, 4}, {32768, 4}, {32769, 6}, {225280, 16}, {32768UL * 204, 410}, {32768UL * 205, 414},
    };
    for (const auto &r : rows) {
        struct zone z;
        z.spanned_pages = r.spanned;
        KT_EXPECT_EQ(t, snapshot_additional_pages(&z), r.pages);
    }
}

// ---- Frame classes and the copy.

struct held {
    struct page *page;
    bool high;
};

void basic_bitmaps_and_frame_classes(ktest *t)
{
    struct page *probe = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, probe != nullptr);
    if (!probe)
        return;
    // Without the maps nothing is marked and nothing reads as marked;
    // freeing them only warns.
    ktest_capture_begin();
    free_basic_memory_bitmaps();
    KT_EXPECT(t, strstr(ktest_capture_end(), "WARNING") != nullptr);
    swsusp_set_page_forbidden(probe);
    swsusp_set_page_free(probe);
    KT_EXPECT_EQ(t, swsusp_page_is_forbidden(probe), 0);
    KT_EXPECT_EQ(t, swsusp_page_is_free(probe), 0);

    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0); // a second call keeps the maps
    // The boot's nosave regions (the memory map's holes and firmware
    // areas below 1 MiB) are forbidden, their neighbours are not.
    KT_EXPECT(t, !list_empty(&nosave_regions));
    struct nosave_region *region;
    list_for_each_entry(region, &nosave_regions, list) {
        if (!pfn_valid(region->start_pfn) || !memory_bm_pfn_present(forbidden_pages_map, region->start_pfn))
            continue;
        KT_EXPECT(t, swsusp_page_is_forbidden(pfn_to_page(region->start_pfn)));
        KT_EXPECT(t, swsusp_page_is_forbidden(pfn_to_page(region->end_pfn - 1)));
        KT_EXPECT(t, !swsusp_page_is_free(pfn_to_page(region->start_pfn)));
    }
    bool low_firmware_area = false;
    list_for_each_entry(region, &nosave_regions, list) if (region->start_pfn <= 0xa0 && region->end_pfn >= 0x100)
        low_firmware_area = true;
    KT_EXPECT(t, low_firmware_area);

    // Set and clear each class on a held frame.
    static const struct {
        bool forbidden, free;
    } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto &r : rows) {
        if (r.forbidden)
            swsusp_set_page_forbidden(probe);
        if (r.free)
            swsusp_set_page_free(probe);
        KT_EXPECT_EQ(t, swsusp_page_is_forbidden(probe), r.forbidden);
        KT_EXPECT_EQ(t, swsusp_page_is_free(probe), r.free);
        swsusp_unset_page_forbidden(probe);
        swsusp_unset_page_free(probe);
    }
    // The allocator marks its free frames free, and takes the mark off
    // frames it handed out since, unless the image code took them.
    struct page *gone = alloc_page(GFP_KERNEL_CTX);
    struct page *taken = alloc_page(GFP_KERNEL_CTX);
    swsusp_set_page_forbidden(taken);
    swsusp_set_page_free(taken);
    swsusp_set_page_free(probe);
    __free_page(gone);
    drain_local_pages(nullptr);
    mark_free_pages(page_zone(gone));
    KT_EXPECT(t, swsusp_page_is_free(gone));
    KT_EXPECT(t, !swsusp_page_is_free(probe));
    KT_EXPECT(t, swsusp_page_is_free(taken) && swsusp_page_is_forbidden(taken));
    swsusp_unset_page_forbidden(taken);
    swsusp_unset_page_free(taken);
    __free_page(taken);
    __free_page(probe);

    // The nosave section: its frames, and only they.
    const unsigned long b = __pa(__nosave_begin) >> PAGE_SHIFT;
    const unsigned long e = __pa(__nosave_end) >> PAGE_SHIFT;
    KT_EXPECT(t, (unsigned long)__nosave_begin % PAGE_SIZE == 0 && (unsigned long)__nosave_end % PAGE_SIZE == 0);
    KT_EXPECT(t, e > b);
    KT_EXPECT(t, pfn_is_nosave(__pa(&nosave_probe) >> PAGE_SHIFT));
    KT_EXPECT(t, pfn_is_nosave(b) && pfn_is_nosave(e - 1));
    KT_EXPECT(t, !pfn_is_nosave(b - 1) && !pfn_is_nosave(e));
    free_basic_memory_bitmaps();
    KT_EXPECT(t, forbidden_pages_map == nullptr && free_pages_map == nullptr);
}

void nosave_regions_merge_when_they_touch(ktest *t)
{
    // Run on a list of our own: the boot's regions go aside meanwhile.
    struct list_head saved;
    list_replace_init(&nosave_regions, &saved);
    static const struct {
        unsigned long start, end;
    } calls[] = {{0x10, 0x20}, {0x20, 0x30}, {0x30, 0x30}, {0x50, 0x40}, {0x40, 0x48}, {0x48, 0x49}, {0x60, 0x61}};
    static const struct {
        unsigned long start, end;
    } want[] = {{0x10, 0x30}, {0x40, 0x49}, {0x60, 0x61}};
    ktest_capture_begin();
    for (const auto &c : calls)
        __register_nosave_region(c.start, c.end, 1);
    const char *out = ktest_capture_end();
    unsigned int i = 0;
    struct nosave_region *region, *n;
    list_for_each_entry(region, &nosave_regions, list) {
        if (i < sizeof(want) / sizeof(want[0])) {
            KT_EXPECT_EQ(t, region->start_pfn, want[i].start);
            KT_EXPECT_EQ(t, region->end_pfn, want[i].end);
        }
        i++;
    }
    KT_EXPECT_EQ(t, i, 3);
    KT_EXPECT(t, strstr(out, "PM: Registered nosave memory: [mem 0x00010000-0x0001ffff]") != nullptr);
    KT_EXPECT(t, strstr(out, "PM: Registered nosave memory: [mem 0x00020000-0x0002ffff]") != nullptr);
    KT_EXPECT(t, strstr(out, "[mem 0x00050000") == nullptr); // the empty and reversed calls say nothing
    list_for_each_entry_safe(region, n, &nosave_regions, list) {
        list_del(&region->list);
        kfree(region);
    }
    list_replace_init(&saved, &nosave_regions);
}

// The stream of the image just made, read twice: the second read gives
// the same pages (the image is fixed).
struct stream_facts {
    unsigned int pages, list_pages, data_pages, pfns;
    bool increasing, header_ok, end_marker_ok;
};

void read_stream(ktest *t, struct stream_facts *f, struct held *h, unsigned int nh, bool *seen, u32 salt)
{
    struct snapshot_handle handle;
    memset(&handle, 0, sizeof(handle));
    memset(f, 0, sizeof(*f));
    f->increasing = true;
    // The data page of each held frame is found by its index in the pfn list.
    unsigned int *index = (unsigned int *)kzalloc(sizeof(unsigned int) * nh, GFP_KERNEL_CTX);
    for (unsigned int i = 0; i < nh; i++)
        index[i] = ~0u;
    unsigned long prev = 0;
    for (;;) {
        const int r = snapshot_read_next(&handle);
        if (r <= 0) {
            KT_EXPECT_EQ(t, r, 0);
            break;
        }
        KT_EXPECT_EQ(t, r, PAGE_SIZE);
        const unsigned int idx = f->pages++;
        if (idx == 0) {
            const struct swsusp_info *info = (const struct swsusp_info *)data_of(handle);
            f->header_ok = info->version_code == SWSUSP_VERSION_CODE && info->image_pages == nr_copy_pages &&
                           info->pages == snapshot_get_image_size() && info->size == info->pages * PAGE_SIZE &&
                           info->cpus == 0 && !strcmp(info->uts.sysname, init_uts_ns.name.sysname) &&
                           !strcmp(info->uts.release, init_uts_ns.name.release) &&
                           info->num_physpages == contig_page_data.node_present_pages;
            const u8 *tail = (const u8 *)info + 416;
            for (unsigned int i = 0; i < PAGE_SIZE - 416; i++)
                f->header_ok = f->header_ok && !tail[i];
        } else if (idx <= nr_meta_pages) {
            f->list_pages++;
            const u32 *list = (const u32 *)data_of(handle);
            unsigned int j = 0;
            for (; j < PAGE_SIZE / 4 && list[j] != 0xFFFFFFFFu; j++) {
                if (f->pfns && list[j] <= prev)
                    f->increasing = false;
                prev = list[j];
                for (unsigned int k = 0; k < nh; k++)
                    if (page_to_pfn(h[k].page) == list[j])
                        index[k] = f->pfns;
                f->pfns++;
            }
            // Only the last list page may end early, with the marker.
            if (j < PAGE_SIZE / 4)
                f->end_marker_ok = idx == nr_meta_pages && nr_copy_pages % 1024 != 0;
            else if (idx == nr_meta_pages)
                f->end_marker_ok = nr_copy_pages % 1024 == 0;
        } else {
            const unsigned int d = f->data_pages++;
            for (unsigned int k = 0; k < nh; k++)
                if (index[k] == d) {
                    KT_EXPECT(t, buf_has(data_of(handle), page_to_pfn(h[k].page), salt));
                    seen[k] = true;
                }
        }
    }
    kfree(index);
}

void copy_and_stream(ktest *t)
{
    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
    const unsigned long saved_image_size = image_size;
    image_size = ~0UL / 2;

    // Held frames with known contents, in both kinds of memory.
    constexpr unsigned int NH = 8;
    struct held h[NH];
    for (unsigned int i = 0; i < NH; i++) {
        h[i].high = i % 2 && has_highmem();
        h[i].page = h[i].high ? alloc_high_page() : alloc_page(GFP_KERNEL_CTX);
        KT_EXPECT(t, h[i].page != nullptr);
        KT_EXPECT_EQ(t, PageHighMem(h[i].page), h[i].high);
        fill_page(h[i].page, 0x1111);
    }
    // A held frame inside a nosave region is not saved either.
    struct page *hidden = alloc_page(GFP_KERNEL_CTX);
    const unsigned long hidden_pfn = page_to_pfn(hidden);
    struct nosave_region extra = {{nullptr, nullptr}, hidden_pfn, hidden_pfn + 1};
    list_add_tail(&extra.list, &nosave_regions);
    swsusp_set_page_forbidden(hidden); // what create_basic_memory_bitmaps does with a boot region

    KT_EXPECT_EQ(t, hibernate_preallocate_memory(), 0);
    local_irq_disable();
    const int saved = swsusp_save();
    local_irq_enable();
    KT_EXPECT_EQ(t, saved, 0);

    // What was saved: table of frames and whether the image holds them.
    const unsigned long text_pfn = __pa(&copy_and_stream) >> PAGE_SHIFT;
    const unsigned long nosave_pfn = __pa(&nosave_probe) >> PAGE_SHIFT;
    const struct {
        const char *what;
        unsigned long pfn;
        bool saved;
    } rows[] = {
        {"held normal frame", page_to_pfn(h[0].page), true},
        {"held high frame", page_to_pfn(h[1].page), true},
        {"kernel text (reserved)", text_pfn, true},
        {"nosave section", nosave_pfn, false},
        {"nosave region", hidden_pfn, false},
    };
    for (const auto &r : rows)
        if (memory_bm_test_bit(&orig_bm, r.pfn) != r.saved)
            ktest_fail(t, __FILE__, __LINE__, "%s (pfn %#lx): saved %d", r.what, r.pfn, !r.saved);
    // Over all memory: a saved frame is neither forbidden nor free, and
    // every frame the allocator had free at the copy is left out.
    unsigned long saved_marked = 0, free_saved = 0, free_seen = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        for (unsigned long pfn = zone->zone_start_pfn; pfn < zone_end_pfn(zone); pfn++) {
            if (!pfn_valid(pfn))
                continue;
            struct page *page = pfn_to_page(pfn);
            const bool forbidden = swsusp_page_is_forbidden(page), free = swsusp_page_is_free(page);
            const bool in_image = memory_bm_test_bit(&orig_bm, pfn);
            saved_marked += in_image && (forbidden || free);
            free_seen += free && !forbidden;
            free_saved += free && !forbidden && in_image;
        }
    }
    KT_EXPECT_EQ(t, saved_marked, 0);
    KT_EXPECT_EQ(t, free_saved, 0);
    KT_EXPECT(t, free_seen > 0);
    // No copy frame is itself saved, and copies are taken frames.
    unsigned long copies = 0, overlap = 0, untaken = 0;
    memory_bm_position_reset(&copy_bm);
    for (unsigned long pfn = memory_bm_next_pfn(&copy_bm); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(&copy_bm)) {
        copies++;
        overlap += memory_bm_test_bit(&orig_bm, pfn);
        untaken += !(swsusp_page_is_forbidden(pfn_to_page(pfn)) && swsusp_page_is_free(pfn_to_page(pfn)));
    }
    KT_EXPECT_EQ(t, overlap, 0);
    KT_EXPECT_EQ(t, untaken, 0);
    KT_EXPECT(t, copies >= nr_copy_pages);
    KT_EXPECT(t, nr_copy_pages > 0);
    KT_EXPECT_EQ(t, nr_meta_pages, DIV_ROUND_UP(nr_copy_pages * 4, PAGE_SIZE));

    // The image is a copy: the originals change, the stream does not.
    for (unsigned int i = 0; i < NH; i++)
        fill_page(h[i].page, 0x2222);
    for (int round = 0; round < 2; round++) {
        struct stream_facts f;
        bool seen[NH] = {};
        read_stream(t, &f, h, NH, seen, 0x1111);
        KT_EXPECT(t, f.header_ok);
        KT_EXPECT_EQ(t, f.pages, snapshot_get_image_size());
        KT_EXPECT_EQ(t, f.list_pages, nr_meta_pages);
        KT_EXPECT_EQ(t, f.data_pages, nr_copy_pages);
        KT_EXPECT_EQ(t, f.pfns, nr_copy_pages);
        KT_EXPECT(t, f.increasing);
        KT_EXPECT(t, f.end_marker_ok);
        for (unsigned int i = 0; i < NH; i++)
            KT_EXPECT(t, seen[i]);
    }

    list_del(&extra.list);
    end_image(t);
    for (unsigned int i = 0; i < NH; i++)
        __free_page(h[i].page);
    __free_page(hidden);
    image_size = saved_image_size;
}

// ---- Preallocation.

void preallocation_follows_image_size(ktest *t)
{
    const unsigned long saved_image_size = image_size;
    hibernate_image_size_init();
    KT_EXPECT_EQ(t, image_size, (totalram_pages * 2 / 5) * PAGE_SIZE);
    struct {
        const char *what;
        unsigned long image_size;
        unsigned long taken;
    } rows[] = {
        {"larger than memory", ~0UL / 2, 0},
        {"two fifths of memory", image_size, 0},
        {"zero", 0, 0},
    };
    for (auto &r : rows) {
        KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
        image_size = r.image_size;
        ktest_capture_begin();
        const int error = hibernate_preallocate_memory();
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, error, 0);
        // (another message may come between the line's two halves)
        KT_EXPECT(t, strstr(out, "PM: Preallocating image memory... ") != nullptr);
        KT_EXPECT(t, strstr(out, "done (allocated ") != nullptr);
        // The books agree with the frames: every frame in copy_bm is taken
        // and counted once, in the kind of memory it is.
        unsigned long normal = 0, high = 0, untaken = 0;
        memory_bm_position_reset(&copy_bm);
        for (unsigned long pfn = memory_bm_next_pfn(&copy_bm); pfn != BM_END_OF_MAP;
             pfn = memory_bm_next_pfn(&copy_bm)) {
            struct page *page = pfn_to_page(pfn);
            if (PageHighMem(page))
                high++;
            else
                normal++;
            untaken += !(swsusp_page_is_forbidden(page) && swsusp_page_is_free(page));
        }
        KT_EXPECT_EQ(t, untaken, 0);
        KT_EXPECT_EQ(t, normal, alloc_normal);
        KT_EXPECT_EQ(t, high, alloc_highmem);
        r.taken = normal + high;
        // With a target above everything saveable, one frame per saveable
        // frame: the copy needs no more.  (A smaller target trims to a
        // count taken while other tasks run; only its books are checked.)
        // Frames given back wait on the per-CPU lists, where they count as
        // in use until drained, as the copy does first.
        if (r.image_size > (totalram_pages << PAGE_SHIFT)) {
            drain_local_pages(nullptr);
            const unsigned long saveable = count_data_pages() + count_highmem_pages();
            if (r.taken < saveable)
                ktest_fail(t, __FILE__, __LINE__, "%s: %lu frames for %lu saveable", r.what, r.taken, saveable);
        }
        end_image(t);
        KT_EXPECT_EQ(t, alloc_normal + alloc_highmem, 0);
    }
    image_size = saved_image_size;
}

// ---- Loading.

// A stream over chosen frames, as the writer would store it.
struct image_plan {
    unsigned long pfns[64];
    unsigned int n;
};

void sort_plan(struct image_plan *p)
{
    for (unsigned int i = 1; i < p->n; i++)
        for (unsigned int j = i; j > 0 && p->pfns[j - 1] > p->pfns[j]; j--) {
            const unsigned long x = p->pfns[j];
            p->pfns[j] = p->pfns[j - 1];
            p->pfns[j - 1] = x;
        }
}

void make_header(struct swsusp_info *info, unsigned int n)
{
    memset(info, 0, sizeof(*info));
    memcpy(&info->uts, &init_uts_ns.name, sizeof(info->uts));
    info->version_code = SWSUSP_VERSION_CODE;
    info->num_physpages = contig_page_data.node_present_pages;
    info->image_pages = n;
    info->pages = n + DIV_ROUND_UP(n, 1024) + 1;
    info->size = info->pages * PAGE_SIZE;
}

// Feeds the stream; returns the first error or 0, with the handle left
// where the stream ended.
int feed(struct snapshot_handle *handle, const struct image_plan *p, void (*edit)(struct swsusp_info *))
{
    memset(handle, 0, sizeof(*handle));
    for (unsigned int idx = 0;; idx++) {
        const int r = snapshot_write_next(handle);
        if (r <= 0)
            return r;
        if (idx == 0) {
            make_header((struct swsusp_info *)data_of(*handle), p->n);
            if (edit)
                edit((struct swsusp_info *)data_of(*handle));
        } else if (idx == 1) {
            u32 *list = (u32 *)data_of(*handle);
            memset(list, 0xFF, PAGE_SIZE);
            for (unsigned int i = 0; i < p->n; i++)
                list[i] = (u32)p->pfns[i];
        } else {
            u32 *d = (u32 *)data_of(*handle);
            const unsigned long pfn = p->pfns[idx - 2];
            for (unsigned int i = 0; i < PAGE_SIZE / 4; i++)
                d[i] = pattern_of(pfn, i, 0x3333);
        }
    }
}

void image_lands_in_safe_frames(ktest *t)
{
    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
    // Frames the boot kernel holds (these must not be loaded over before
    // the switch) and frames it left free, normal and high.
    struct image_plan p;
    p.n = 0;
    constexpr unsigned int NHELD = 12;
    struct held held[NHELD];
    for (unsigned int i = 0; i < NHELD; i++) {
        held[i].high = i % 3 == 2 && has_highmem();
        held[i].page = held[i].high ? alloc_high_page() : alloc_page(GFP_KERNEL_CTX);
        KT_EXPECT_EQ(t, PageHighMem(held[i].page), held[i].high);
        fill_page(held[i].page, 0x4444);
        p.pfns[p.n++] = page_to_pfn(held[i].page);
    }
    // Taken all at once and then freed, so that no frame comes twice.
    struct page *left[12];
    for (unsigned int i = 0; i < 12; i++) {
        left[i] = alloc_page(i % 3 == 2 ? GFP_HIGHUSER_CTX : GFP_KERNEL_CTX);
        p.pfns[p.n++] = page_to_pfn(left[i]);
    }
    for (unsigned int i = 0; i < 12; i++)
        __free_page(left[i]);
    sort_plan(&p);

    struct snapshot_handle handle;
    KT_EXPECT_EQ(t, feed(&handle, &p, nullptr), 0);
    snapshot_write_finalize(&handle);
    KT_EXPECT(t, snapshot_image_loaded(&handle));
    KT_EXPECT_EQ(t, nr_copy_pages, p.n);

    // Every image frame got its page exactly once: in place (a frame the
    // loader took), or through one backup entry whose frame is safe.
    auto in_image = [&](unsigned long pfn) {
        for (unsigned int i = 0; i < p.n; i++)
            if (p.pfns[i] == pfn)
                return true;
        return false;
    };
    for (unsigned int i = 0; i < p.n; i++) {
        const unsigned long pfn = p.pfns[i];
        struct page *page = pfn_to_page(pfn);
        unsigned int entries = 0;
        bool data_ok = false;
        if (PageHighMem(page)) {
            for (struct highmem_pbe *e = highmem_pblist; e; e = e->next)
                if (e->orig_page == page) {
                    entries++;
                    void *q = kmap_atomic(e->copy_page);
                    data_ok = buf_has(q, pfn, 0x3333);
                    kunmap_atomic(q);
                    KT_EXPECT(t, !in_image(page_to_pfn(e->copy_page)));
                }
        } else {
            for (struct pbe *e = restore_pblist; e; e = e->next)
                if (e->orig_address == page_address(page)) {
                    entries++;
                    data_ok = buf_has(e->address, pfn, 0x3333);
                    KT_EXPECT(t, !in_image(__pa(e->address) >> PAGE_SHIFT));
                }
        }
        if (!entries) {
            // In place: only into a frame the loader itself holds.
            KT_EXPECT(t, swsusp_page_is_forbidden(page) && swsusp_page_is_free(page));
            data_ok = page_has(page, 0x3333);
        }
        KT_EXPECT(t, entries <= 1);
        KT_EXPECT(t, data_ok);
    }
    // Held frames are never loaded over before the switch: each has its
    // entry and still holds its own contents.
    for (unsigned int i = 0; i < NHELD; i++) {
        KT_EXPECT(t, page_has(held[i].page, 0x4444));
        bool named = false;
        if (held[i].high)
            for (struct highmem_pbe *e = highmem_pblist; e; e = e->next)
                named = named || e->orig_page == held[i].page;
        else
            for (struct pbe *e = restore_pblist; e; e = e->next)
                named = named || e->orig_address == page_address(held[i].page);
        KT_EXPECT(t, named);
    }
    // High memory goes into place by exchange, and a second exchange
    // undoes it.
    KT_EXPECT_EQ(t, restore_highmem(), 0);
    for (unsigned int i = 0; i < NHELD; i++)
        if (held[i].high)
            KT_EXPECT(t, page_has(held[i].page, 0x3333));
    KT_EXPECT_EQ(t, restore_highmem(), 0);
    for (unsigned int i = 0; i < NHELD; i++)
        if (held[i].high)
            KT_EXPECT(t, page_has(held[i].page, 0x4444));
    // What the switch does for normal memory: after it, every held frame
    // holds the image's page.
    for (struct pbe *e = restore_pblist; e; e = e->next) {
        bool ours = false;
        for (unsigned int i = 0; i < NHELD; i++)
            ours = ours || (!held[i].high && e->orig_address == page_address(held[i].page));
        if (ours)
            memcpy(e->orig_address, e->address, PAGE_SIZE);
    }
    for (unsigned int i = 0; i < NHELD; i++)
        if (!held[i].high)
            KT_EXPECT(t, page_has(held[i].page, 0x3333));

    end_image(t);
    for (unsigned int i = 0; i < NHELD; i++)
        __free_page(held[i].page);
}

void edit_version(struct swsusp_info *i) { i->version_code++; }
void edit_sysname(struct swsusp_info *i) { i->uts.sysname[0] ^= 1; }
void edit_release(struct swsusp_info *i) { i->uts.release[1] ^= 1; }
void edit_version_string(struct swsusp_info *i) { i->uts.version[0] ^= 1; }
void edit_machine(struct swsusp_info *i) { i->uts.machine[0] ^= 1; }
void edit_memory(struct swsusp_info *i) { i->num_physpages += 256; }
void edit_nodename(struct swsusp_info *i) { i->uts.nodename[0] ^= 1; }
void edit_geometry(struct swsusp_info *i) { i->pages += 5; }

void loader_refuses_foreign_images(ktest *t)
{
    static const struct {
        void (*edit)(struct swsusp_info *);
        int error;
        const char *reason;
        int second; // the second frame: 0 the next one, 1 beyond memory, 2 the first again
    } rows[] = {
        {edit_version, -EPERM, "kernel version", 0},
        {edit_sysname, -EPERM, "system type", 0},
        {edit_release, -EPERM, "kernel release", 0},
        {edit_version_string, -EPERM, "version", 0},
        {edit_machine, -EPERM, "machine", 0},
        {edit_memory, -EPERM, "memory size", 0},
        {edit_geometry, -EINVAL, nullptr, 0},
        {nullptr, -EFAULT, nullptr, 1},
        {nullptr, -EFAULT, nullptr, 2}, // two pages for one frame: the data outruns the list
        {edit_nodename, 0, nullptr, 0}, // another host name is the same system
    };
    for (const auto &r : rows) {
        KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
        struct image_plan p;
        struct page *page = alloc_page(GFP_KERNEL_CTX);
        p.n = 2;
        p.pfns[0] = page_to_pfn(page);
        p.pfns[1] = r.second == 1 ? max_pfn + 8 : r.second == 2 ? p.pfns[0] : page_to_pfn(page) + 1;
        if (p.pfns[1] == page_to_pfn(page) + 1 && !pfn_valid(p.pfns[1]))
            p.pfns[1] = page_to_pfn(page) - 1;
        sort_plan(&p);
        struct snapshot_handle handle;
        ktest_capture_begin();
        const int error = feed(&handle, &p, r.edit);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, error, r.error);
        if (r.reason) {
            char want[64];
            snprintf(want, sizeof(want), "PM: Image mismatch: %s\n", r.reason);
            KT_EXPECT(t, strstr(out, want) != nullptr);
        }
        if (!r.error) {
            snapshot_write_finalize(&handle);
            KT_EXPECT(t, snapshot_image_loaded(&handle));
        } else {
            KT_EXPECT(t, !snapshot_image_loaded(&handle));
        }
        end_image(t);
        __free_page(page);
    }
}

// ---- The switch's page tables.

u64 table_entry(u64 entry) { return entry & 0x000FFFFFFFFFF000ULL; }

void restore_tables_map_low_memory(ktest *t)
{
    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
    const bool pse = boot_cpu_has(X86_FEATURE_PSE);
    KT_EXPECT(t, pse);
    static const struct {
        bool pse;
        unsigned long end_pfn; // 0: max_low_pfn
    } rows[] = {
        {true, 0}, {false, 0}, {true, 512 * 3 + 100}, {false, 512 * 3 + 100}, {false, 1}, {true, 512 * 512 + 7},
    };
    for (const auto &r : rows) {
        const unsigned long end = r.end_pfn ? r.end_pfn : max_low_pfn;
        u64 *pgd = (u64 *)get_safe_page(GFP_ATOMIC_CTX);
        KT_EXPECT(t, pgd != nullptr);
        KT_EXPECT_EQ(t, resume_physical_mapping_init(pgd, end, r.pse), 0);
        KT_EXPECT_EQ(t, pgd[0] | pgd[1] | pgd[2], 0); // only the kernel's quarter
        KT_EXPECT_EQ(t, pgd[3] & 0xFFF, 0x1);
        const u64 *pmd = (const u64 *)__va(table_entry(pgd[3]));
        KT_EXPECT(t, swsusp_page_is_forbidden(virt_to_page(pmd)) && swsusp_page_is_free(virt_to_page(pmd)));
        // Walk the frames at the edges: mapped to themselves below the
        // end (a whole last large page with PSE), absent above.
        const unsigned long mapped_end = r.pse ? DIV_ROUND_UP(end, 512) * 512 : end;
        const unsigned long limit = 512UL * 512; // one GiB of middle-level entries
        const unsigned long probes[] = {0, 1, 511, 512, 513, end - 1, end, end + 1, mapped_end - 1, mapped_end,
                                        limit - 1};
        unsigned int tables = 0;
        for (unsigned int i = 0; i < 512; i++)
            tables += pmd[i] != 0;
        KT_EXPECT_EQ(t, tables, (DIV_ROUND_UP(end, 512) < 512 ? DIV_ROUND_UP(end, 512) : 512UL));
        for (unsigned long pfn : probes) {
            if (pfn >= limit)
                continue;
            const u64 pmde = pmd[pfn / 512];
            const bool want = pfn < mapped_end && pfn < limit;
            if (!want) {
                const bool absent = !pmde || (!(pmde & _PAGE_PSE) &&
                                              !((const u64 *)__va(table_entry(pmde)))[pfn % 512]);
                if (!absent)
                    ktest_fail(t, __FILE__, __LINE__, "pfn %#lx mapped past %#lx", pfn, end);
                continue;
            }
            if (r.pse) {
                KT_EXPECT_EQ(t, pmde & 0xFFF, 0x1E3 & __supported_pte_mask & 0xFFF);
                KT_EXPECT_EQ(t, table_entry(pmde) + (pfn % 512) * PAGE_SIZE, (u64)pfn << PAGE_SHIFT);
            } else {
                KT_EXPECT_EQ(t, pmde & 0xFFF, 0x67);
                const u64 *pte = (const u64 *)__va(table_entry(pmde));
                KT_EXPECT(t, swsusp_page_is_forbidden(virt_to_page(pte)));
                KT_EXPECT_EQ(t, pte[pfn % 512] & 0xFFF, 0x163 & __supported_pte_mask & 0xFFF);
                KT_EXPECT_EQ(t, table_entry(pte[pfn % 512]), (u64)pfn << PAGE_SHIFT);
            }
        }
    }
    end_image(t);
}


// ---- The whole round: make an image, keep its stream aside, load it
// back and switch to it.  Memory goes back to the moment of the copy;
// the nosave section keeps what the loading side wrote there.

int jumped __nosavedata;
int switch_error __nosavedata;
unsigned int stream_pages __nosavedata, image_pages_made __nosavedata;
int marker = 0x1234;
// Changed after the copy: the switch brings back what the copy saw.
struct page *changed_low, *changed_high;

struct stream_store {
    struct page **pages;
    unsigned int n, cap;
};
struct stream_store store;

// Interrupts off in the processor from before the copy until after the
// switch: nothing may run meanwhile whose traces the switch would undo.
noinline int keep_load_and_switch(void)
{
    // The stream, into frames the image does not hold.
    struct snapshot_handle handle;
    memset(&handle, 0, sizeof(handle));
    store.n = 0;
    for (;;) {
        const int r = snapshot_read_next(&handle);
        if (r <= 0)
            break;
        if (store.n == store.cap)
            return -ENOSPC;
        void *dst = kmap_atomic(store.pages[store.n++]);
        memcpy(dst, data_of(handle), PAGE_SIZE);
        kunmap_atomic(dst);
    }
    stream_pages = store.n;
    image_pages_made = snapshot_get_image_size();
    swsusp_free();
    marker = 0x5678; // the image says 0x1234
    fill_page(changed_low, 0xBBBB);
    fill_page(changed_high, 0xBBBB);
    memset(&handle, 0, sizeof(handle));
    for (unsigned int i = 0;; i++) {
        const int r = snapshot_write_next(&handle);
        if (r < 0)
            return r;
        if (!r)
            break;
        if (i >= store.n)
            return -EFAULT;
        void *src = kmap_atomic(store.pages[i]);
        memcpy(data_of(handle), src, PAGE_SIZE);
        kunmap_atomic(src);
    }
    snapshot_write_finalize(&handle);
    if (!snapshot_image_loaded(&handle))
        return -ENODATA;
    int error = restore_highmem();
    if (error)
        return error;
    jumped = 1;
    error = swsusp_arch_resume();
    jumped = 0;
    restore_highmem();
    return error;
}

void switch_restores_the_image(ktest *t)
{
    KT_EXPECT_EQ(t, num_online_cpus(), 1);
    KT_EXPECT_EQ(t, create_basic_memory_bitmaps(), 0);
    const unsigned long saved_image_size = image_size;
    image_size = ~0UL / 2;
    // Room for the stream, kept out of the image like a nosave region.
    store.cap = (unsigned int)(contig_page_data.node_present_pages / 4);
    store.pages = (struct page **)kzalloc(sizeof(struct page *) * store.cap, GFP_KERNEL_CTX);
    KT_EXPECT(t, store.pages != nullptr);
    unsigned int got = 0;
    for (; store.pages && got < store.cap; got++) {
        store.pages[got] = alloc_page(GFP_HIGHUSER_CTX);
        if (!store.pages[got])
            break;
        swsusp_set_page_forbidden(store.pages[got]);
    }
    store.cap = got;
    KT_EXPECT_EQ(t, hibernate_preallocate_memory(), 0);

    changed_low = alloc_page(GFP_KERNEL_CTX);
    changed_high = alloc_high_page();
    KT_EXPECT_EQ(t, PageHighMem(changed_high), has_highmem());
    fill_page(changed_low, 0xAAAA);
    fill_page(changed_high, 0xAAAA);
    jumped = 0;
    switch_error = 0;
    stream_pages = image_pages_made = 0;
    marker = 0x1234;
    store_gdt(&saved_context.gdt_desc);
    unsigned long flags;
    local_irq_save(flags);
    const unsigned long hard_flags = hard_local_irq_save();
    const int saved = swsusp_arch_suspend();
    if (!saved && !jumped)
        switch_error = keep_load_and_switch(); // returns only when the switch failed
    hard_local_irq_restore(hard_flags);
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, saved, 0);
    KT_EXPECT_EQ(t, switch_error, 0);
    // Back from the image: ordinary memory as at the copy, nosave memory
    // as the loading side left it.
    KT_EXPECT_EQ(t, jumped, 1);
    KT_EXPECT_EQ(t, marker, 0x1234);
    KT_EXPECT(t, page_has(changed_low, 0xAAAA));
    KT_EXPECT(t, page_has(changed_high, 0xAAAA));
    KT_EXPECT(t, image_pages_made > 1);
    KT_EXPECT_EQ(t, stream_pages, image_pages_made);
    __free_page(changed_low);
    __free_page(changed_high);

    end_image(t);
    for (unsigned int i = 0; i < store.cap; i++)
        __free_page(store.pages[i]);
    kfree(store.pages);
    image_size = saved_image_size;
}

} // namespace

KTEST_SUITE(snapshot, KTEST_CASE(bitmap_bits_across_zone_and_block_edges), KTEST_CASE(bitmap_metadata_estimate),
            KTEST_CASE(basic_bitmaps_and_frame_classes), KTEST_CASE(nosave_regions_merge_when_they_touch),
            KTEST_CASE(copy_and_stream), KTEST_CASE(preallocation_follows_image_size),
            KTEST_CASE(image_lands_in_safe_frames), KTEST_CASE(loader_refuses_foreign_images),
            KTEST_CASE(restore_tables_map_low_memory), KTEST_CASE(switch_restores_the_image));
