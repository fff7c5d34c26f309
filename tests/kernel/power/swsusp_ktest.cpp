// The hibernation image on a swap area, over a stream of our own: pages
// of known contents go in through swsusp_write and must come back byte for
// byte through swsusp_check and swsusp_read, compressed and stored page
// for page; the disk is read behind the writer's back to check the mark,
// the map chain and the block format; and faults of the test block
// driver's disk check that a failed write leaves a plain swap area with
// every slot given back, and that a failed read ends the load.
//
// The disks run in bio mode (the boot's tbd.mode=bio), so every page is
// its own request and "the Nth write" is a page of the image.
#include <initializer_list>
#include <new>

#include <tovix/crc32.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/lzo.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vmalloc.h>

#include "../../../kernel/power/power.h"
#include "../../../kernel/power/swap.h"
#include "../block/tbd/tbd.h"
#include "../mm/swap_disk_fixture.h"

namespace {

// ---- The stream: the header page, then pages whose contents follow from
// their index: zeros with a stamp, a short repeated pattern, or noise
// (which LZO cannot shrink, so blocks of it take more than 32 pages).

constexpr unsigned kMaxPages = 1400;

u32 noise(u32 x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void gen_page(unsigned int index, u8 *p)
{
    u32 *w = (u32 *)p;
    switch (index % 5) {
    case 0:
    case 1:
        memset(p, 0, PAGE_SIZE);
        w[index % 1024] = 0xa5a50000u | index;
        break;
    case 2:
        for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
            w[i] = (i % 7) * 0x01010101u + index;
        break;
    default: {
        u32 x = index * 2654435761u + 1;
        for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
            w[i] = x = noise(x);
    }
    }
}

struct stream_state {
    unsigned int total; // pages of the stream, header included
    bool sync_read;     // the sink reuses one buffer
    u8 *src;            // the source's one buffer
    u8 *hdr;            // the sink's header buffer
    u8 *one;            // the sink's buffer when it reuses one
    u8 **pages;         // the sink's buffer per page otherwise
    unsigned int checked, bad;
    unsigned int sink_total;
    bool done;
} st;

unsigned long ts_image_size(void) { return st.total; }

int ts_read_next(struct snapshot_handle *h)
{
    if (h->cur >= st.total)
        return 0;
    if (h->cur == 0) {
        memset(st.src, 0, PAGE_SIZE);
        auto *info = (struct swsusp_info *)st.src;
        info->version_code = SWSUSP_VERSION_CODE;
        info->pages = st.total;
        info->image_pages = st.total - 1;
        info->size = st.total * PAGE_SIZE;
    } else {
        gen_page(h->cur, st.src);
    }
    h->buffer = st.src;
    h->cur++;
    return PAGE_SIZE;
}

void check_page(unsigned int index, const u8 *p)
{
    static u8 want[PAGE_SIZE];
    gen_page(index, want);
    st.checked++;
    if (memcmp(want, p, PAGE_SIZE))
        st.bad++;
}

int ts_write_next(struct snapshot_handle *h)
{
    if (h->cur == 0) {
        h->buffer = st.hdr;
        h->cur = 1;
        return PAGE_SIZE;
    }
    if (h->cur == 1) {
        st.sink_total = ((struct swsusp_info *)st.hdr)->pages;
        if (st.sink_total < 1 || st.sink_total > kMaxPages)
            return -EINVAL;
    }
    // The page handed out last is complete once the next is asked for.
    if (st.sync_read && h->cur >= 2 && st.checked < h->cur - 1)
        check_page(h->cur - 1, st.one);
    if (h->cur >= st.sink_total) {
        st.done = true;
        return 0;
    }
    h->sync_read = st.sync_read;
    h->buffer = st.sync_read ? st.one : st.pages[h->cur];
    h->cur++;
    return PAGE_SIZE;
}

void ts_write_finalize(struct snapshot_handle *h)
{
    if (!st.sync_read)
        for (unsigned int i = 1; i < h->cur; i++)
            check_page(i, st.pages[i]);
}

int ts_image_loaded(struct snapshot_handle *) { return st.done; }

const struct swsusp_stream_ops test_stream = {ts_image_size, ts_read_next, ts_write_next, ts_write_finalize,
                                              ts_image_loaded};

// The CRC the writer must store: over the uncompressed stream after the
// header, computed here on its own.
u32 expected_crc(unsigned int total)
{
    static u8 p[PAGE_SIZE];
    u32 crc = 0;
    for (unsigned int i = 1; i < total; i++) {
        gen_page(i, p);
        crc = crc32_le(crc, p, PAGE_SIZE);
    }
    return crc;
}

// ---- A swap area made resume device, with the test stream plugged in.
// Disks of the test block driver keep their storage after they go, so
// all cases share two 16 MiB disks; a smaller area is a header that ends
// early.  The first completes each page's request as it is submitted (bio
// mode); the second queues requests, merges them and completes them later
// from a timer, so chained requests are really in flight when waited for.
swap_disk *shared_disks[2];
constexpr unsigned int kSlowUs = 20;

struct resume_area {
    swap_disk *disk = nullptr;
    struct tbd_device *dev = nullptr;
    dev_t saved_dev = 0;
    u64 saved_block = 0;
    unsigned int free_before = 0;

    bool make(ktest *t, unsigned int size_mb, unsigned int total, bool sync_read = false, bool queued = false)
    {
        swap_disk *&shared_disk = shared_disks[queued];
        if (total > kMaxPages || size_mb > 16) {
            ktest_fail(t, __FILE__, __LINE__, "stream of %u pages or area of %u MiB too large", total, size_mb);
            return false;
        }
        if (!shared_disk) {
            void *mem = kzalloc(sizeof(swap_disk), GFP_KERNEL_CTX);
            if (!mem) {
                ktest_fail(t, __FILE__, __LINE__, "no memory");
                return false;
            }
            shared_disk = new (mem) swap_disk;
            if (!shared_disk->make(t, 16, queued ? kSlowUs : 0)) {
                shared_disk = nullptr;
                return false;
            }
        }
        shared_disk->header(1, (size_mb << (20 - PAGE_SHIFT)) - 1);
        long err = shared_disk->on();
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "swapon: %ld", err);
            return false;
        }
        disk = shared_disk;
        dev = disk->dev;
        saved_dev = swsusp_resume_device;
        saved_block = swsusp_resume_block;
        swsusp_resume_device = disk_devt(dev->disk);
        swsusp_resume_block = 0;
        st.total = total;
        st.sync_read = sync_read;
        st.checked = st.bad = st.sink_total = 0;
        st.done = false;
        swsusp_stream = &test_stream;
        free_before = count_swap_pages(type(), 1);
        return true;
    }
    int type() { return disk->si()->type; }
    // The signature page as the disk holds it.
    void disk_header(struct swsusp_header *h) { tbd_copy_out(dev, 0, h, sizeof(*h)); }
    bool plain()
    {
        static struct swsusp_header h;
        disk_header(&h);
        return !memcmp(h.sig, "SWAPSPACE2", HIB_SIG_LEN);
    }
    bool marked()
    {
        static struct swsusp_header h;
        disk_header(&h);
        return !memcmp(h.sig, HIBERNATE_SIG, HIB_SIG_LEN) && !memcmp(h.orig_sig, "SWAPSPACE2", HIB_SIG_LEN);
    }
    // The area still works as swap: off, and on again from its header.
    void expect_swapon_again(ktest *t)
    {
        // Slots an image still holds would keep swapoff busy for ever.
        if (swsusp_swap_in_use()) {
            ktest_fail(t, __FILE__, __LINE__, "the image's slots are still taken");
            free_all_swap_pages(type());
        }
        KT_EXPECT_EQ(t, disk->off(), 0);
        KT_EXPECT_EQ(t, disk->on(), 0);
    }
    ~resume_area()
    {
        if (!disk)
            return;
        if (disk->file)
            free_all_swap_pages(type());
        tbd_fault_clear(dev);
        disk->off();
        swsusp_stream = &swsusp_snapshot_stream;
        swsusp_resume_device = saved_dev;
        swsusp_resume_block = saved_block;
    }
};

bool stream_buffers(ktest *t)
{
    if (st.src)
        return true;
    st.src = (u8 *)__get_free_page(GFP_KERNEL_CTX);
    st.hdr = (u8 *)__get_free_page(GFP_KERNEL_CTX);
    st.one = (u8 *)__get_free_page(GFP_KERNEL_CTX);
    st.pages = (u8 **)vzalloc(sizeof(u8 *) * kMaxPages);
    bool ok = st.src && st.hdr && st.one && st.pages;
    for (unsigned int i = 1; ok && i < kMaxPages; i++)
        ok = (st.pages[i] = (u8 *)__get_free_page(GFP_KERNEL_CTX)) != nullptr;
    if (!ok)
        ktest_fail(t, __FILE__, __LINE__, "no memory for the stream buffers");
    return ok;
}

// Reads the image back as a resuming boot does; 0 or the first error.
int resume(unsigned int *flags)
{
    int ret = swsusp_check();
    if (ret)
        return ret;
    ret = swsusp_read(flags);
    swsusp_close(FM_READ);
    return ret;
}

// ---- Cases.

struct roundtrip_row {
    const char *what;
    unsigned int total; // stream pages, header included
    unsigned int flags;
    bool sync_read;
    unsigned int size_mb;
};

const roundtrip_row roundtrip_rows[] = {
    {"header only, plain", 1, HIB_F_NOCOMPRESS, false, 16},
    {"header only, compressed", 1, HIB_F_CRC32, false, 16},
    {"one block and one page (33 data pages)", 34, HIB_F_CRC32, false, 16},
    {"first map page exactly full, plain", 511, HIB_F_NOCOMPRESS, false, 16},
    {"first map page exactly full, compressed", 511, HIB_F_CRC32 | HIB_F_PLATFORM, false, 16},
    {"two map pages, plain, buffer reused", 1200, HIB_F_NOCOMPRESS | HIB_F_PLATFORM, true, 16},
    {"many blocks, compressed, buffer reused", 1200, HIB_F_CRC32, true, 16},
    {"many blocks, compressed", 1300, HIB_F_CRC32, false, 16},
};

// Written, marked on disk, found, unmarked at once, read back whole; on
// both disks.
void roundtrip(ktest *t)
{
    if (!stream_buffers(t))
        return;
    static struct swsusp_header h;
    for (bool queued : {false, true})
    for (const auto &row : roundtrip_rows) {
        resume_area a;
        if (!a.make(t, row.size_mb, row.total, row.sync_read, queued))
            return;
        int ret = swsusp_write(row.flags);
        if (ret) {
            ktest_fail(t, __FILE__, __LINE__, "%s%s: swsusp_write: %d", row.what, queued ? " (queued)" : "", ret);
            continue;
        }
        KT_EXPECT(t, a.marked());
        KT_EXPECT(t, swsusp_swap_in_use());
        a.disk_header(&h);
        KT_EXPECT_EQ(t, h.flags, row.flags);
        KT_EXPECT(t, h.image != 0);
        if (row.flags & HIB_F_CRC32)
            KT_EXPECT_EQ(t, h.crc32, expected_crc(row.total));
        // The slots the image holds: every page, and the map pages.
        unsigned int maps = row.flags & HIB_F_NOCOMPRESS ? row.total / MAP_PAGE_ENTRIES + 1 : 1;
        unsigned int used = a.free_before - count_swap_pages(a.type(), 1);
        if (row.flags & HIB_F_NOCOMPRESS)
            KT_EXPECT_EQ(t, used, row.total + maps);

        unsigned int flags = 0;
        ret = swsusp_check();
        KT_EXPECT_EQ(t, ret, 0);
        // The mark goes as soon as it is seen: a failed resume boots plainly.
        KT_EXPECT(t, a.plain());
        if (!ret) {
            ret = swsusp_read(&flags);
            swsusp_close(FM_READ);
        }
        if (ret || flags != row.flags || st.bad || st.checked != row.total - 1)
            ktest_fail(t, __FILE__, __LINE__, "%s%s: read %d flags %#x, %u of %u pages checked, %u differ",
                       row.what, queued ? " (queued)" : "", ret, flags, st.checked, row.total - 1, st.bad);
        free_all_swap_pages(a.type());
        KT_EXPECT(t, !swsusp_swap_in_use());
        KT_EXPECT_EQ(t, count_swap_pages(a.type(), 1), a.free_before);
        a.expect_swapon_again(t);
    }
}

// The disk as another reader sees it: the map chain's first entry is the
// header page, and a compressed image's first block is a length within
// bounds followed by LZO data of the stream's first 32 pages.
void disk_format(ktest *t)
{
    if (!stream_buffers(t))
        return;
    static struct swsusp_header h;
    static struct swap_map_page map;
    static u8 page[PAGE_SIZE];
    constexpr unsigned int total = 700;
    for (unsigned int flags : {HIB_F_NOCOMPRESS, HIB_F_CRC32}) {
        resume_area a;
        if (!a.make(t, 16, total))
            return;
        KT_EXPECT_EQ(t, swsusp_write(flags), 0);
        a.disk_header(&h);
        tbd_copy_out(a.dev, h.image * PAGE_SIZE, &map, sizeof(map));
        tbd_copy_out(a.dev, map.entries[0] * PAGE_SIZE, page, PAGE_SIZE);
        KT_EXPECT_EQ(t, ((struct swsusp_info *)page)->pages, total);
        if (flags & HIB_F_NOCOMPRESS) {
            // 700 pages: a full first map page, then 189 entries and a 0.
            static struct swap_map_page next;
            KT_EXPECT(t, map.next_swap != 0);
            tbd_copy_out(a.dev, map.next_swap * PAGE_SIZE, &next, sizeof(next));
            KT_EXPECT(t, next.entries[total - MAP_PAGE_ENTRIES - 1] != 0);
            KT_EXPECT_EQ(t, next.entries[total - MAP_PAGE_ENTRIES], 0);
            KT_EXPECT_EQ(t, next.next_swap, 0);
            static u8 want[PAGE_SIZE];
            for (unsigned int i : {1u, 3u, 510u}) {
                tbd_copy_out(a.dev, map.entries[i] * PAGE_SIZE, page, PAGE_SIZE);
                gen_page(i, want);
                KT_EXPECT(t, !memcmp(page, want, PAGE_SIZE));
            }
            tbd_copy_out(a.dev, next.entries[total - MAP_PAGE_ENTRIES - 1] * PAGE_SIZE, page, PAGE_SIZE);
            gen_page(total - 1, want);
            KT_EXPECT(t, !memcmp(page, want, PAGE_SIZE));
            continue;
        }
        // The first block, gathered from its map entries.
        auto *cmp = (u8 *)vmalloc(LZO_CMP_SIZE);
        auto *unc = (u8 *)vmalloc(LZO_UNC_SIZE);
        auto *want = (u8 *)vmalloc(LZO_UNC_SIZE);
        if (cmp && unc && want) {
            for (unsigned int i = 0; i < LZO_CMP_PAGES; i++)
                tbd_copy_out(a.dev, map.entries[1 + i] * PAGE_SIZE, cmp + i * PAGE_SIZE, PAGE_SIZE);
            u32 len = cmp[0] | cmp[1] << 8 | cmp[2] << 16 | (u32)cmp[3] << 24;
            KT_EXPECT(t, len >= 1 && len <= lzo_worst(LZO_UNC_SIZE));
            unsigned long unc_len = LZO_UNC_SIZE;
            if (len >= 1 && len <= lzo_worst(LZO_UNC_SIZE)) {
                KT_EXPECT_EQ(t, lzo1x_decompress_safe(cmp + 4, len, unc, &unc_len, nullptr), LZO_E_OK);
                KT_EXPECT_EQ(t, unc_len, LZO_UNC_SIZE);
                for (unsigned int i = 0; i < LZO_UNC_PAGES; i++)
                    gen_page(1 + i, want + i * PAGE_SIZE);
                KT_EXPECT(t, !memcmp(unc, want, LZO_UNC_SIZE));
            }
        } else {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
        }
        vfree(cmp);
        vfree(unc);
        vfree(want);
    }
}

// swsusp_unmark puts the area's own signature back and gives the slots
// back; without an image it says so and still gives them back.
void unmark(ktest *t)
{
    if (!stream_buffers(t))
        return;
    resume_area a;
    if (!a.make(t, 16, 100))
        return;
    static struct swsusp_header before;
    a.disk_header(&before);
    KT_EXPECT_EQ(t, swsusp_write(HIB_F_CRC32), 0);
    KT_EXPECT(t, a.marked());
    KT_EXPECT_EQ(t, swsusp_unmark(), 0);
    KT_EXPECT(t, a.plain());
    KT_EXPECT(t, !swsusp_swap_in_use());
    KT_EXPECT_EQ(t, count_swap_pages(a.type(), 1), a.free_before);
    // The area's header page outside the image's fields is untouched.
    static struct swsusp_header after;
    a.disk_header(&after);
    KT_EXPECT(t, !memcmp(before.reserved, after.reserved, sizeof(before.reserved)));

    ktest_capture_begin();
    int ret = swsusp_unmark();
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, -ENODEV);
    KT_EXPECT(t, strstr(log, "PM: Cannot find swsusp signature!"));
    KT_EXPECT(t, a.plain());
    a.expect_swapon_again(t);
}

// swsusp_check on a plain area: -EINVAL and the disk as it was.
void check_plain(ktest *t)
{
    resume_area a;
    if (!a.make(t, 4, 1))
        return;
    static u8 before[PAGE_SIZE], after[PAGE_SIZE];
    tbd_copy_out(a.dev, 0, before, PAGE_SIZE);
    KT_EXPECT_EQ(t, swsusp_check(), -EINVAL);
    tbd_copy_out(a.dev, 0, after, PAGE_SIZE);
    KT_EXPECT(t, !memcmp(before, after, PAGE_SIZE));
    // A failed check left no device: closing only says so.
    swsusp_close(FM_READ);
}

// Refusals of the writer: each fails with its error after or before any
// data, gives every slot back and leaves a plain area.
struct refusal_row {
    const char *what;
    unsigned int size_mb, total, flags;
    bool spoil_signature;
    int err;
    const char *message;
};

const refusal_row refusal_rows[] = {
    // 4 MiB: 1023 slots, not above 100 + 1024.
    {"plain image, too little swap", 4, 100, HIB_F_NOCOMPRESS, false, -ENOSPC, "PM: Not enough free swap"},
    // Noise does not shrink: 1300 pages need more than 511 slots.
    {"compressed image, slots run out", 2, 1300, HIB_F_CRC32, false, -ENOSPC, nullptr},
    {"area signature gone", 16, 200, HIB_F_CRC32, true, -ENODEV, "PM: Swap header not found!"},
};

void refusals(ktest *t)
{
    if (!stream_buffers(t))
        return;
    for (const auto &row : refusal_rows) {
        resume_area a;
        if (!a.make(t, row.size_mb, row.total))
            return;
        if (row.spoil_signature)
            tbd_copy_in(a.dev, 4086, "NOTASWAP!!", HIB_SIG_LEN);
        ktest_capture_begin();
        int ret = swsusp_write(row.flags);
        const char *log = ktest_capture_end();
        if (ret != row.err || (row.message && !strstr(log, row.message)))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d and \"%s\"", row.what, ret, row.err,
                       row.message ? row.message : "");
        KT_EXPECT(t, !swsusp_swap_in_use());
        KT_EXPECT_EQ(t, count_swap_pages(a.type(), 1), a.free_before);
        if (!row.spoil_signature)
            KT_EXPECT(t, a.plain());
    }
}

// A failed page write: the error comes back, nothing is marked, every
// slot goes back, and the area is swap as before.  Writes are counted in
// order: the header page first (synchronous), the data pages, a full map
// page after 511 entries (chained), the last map page, the signature.
struct write_fault_row {
    const char *what;
    unsigned int total, flags;
    unsigned int nth_write; // 0: the signature page (sectors 0-7)
};

const write_fault_row write_fault_rows[] = {
    {"signature page", 100, HIB_F_CRC32, 0},
    {"signature page, plain", 100, HIB_F_NOCOMPRESS, 0},
    {"header page", 100, HIB_F_NOCOMPRESS, 1},
    {"header page, compressed", 100, HIB_F_CRC32, 1},
    {"a data page", 100, HIB_F_NOCOMPRESS, 50},
    {"the only map page (written last)", 100, HIB_F_NOCOMPRESS, 101},
    {"a full map page (chained)", 600, HIB_F_NOCOMPRESS, 512},
    {"the last of two map pages", 600, HIB_F_NOCOMPRESS, 602},
};

void write_faults(ktest *t)
{
    if (!stream_buffers(t))
        return;
    for (const auto &row : write_fault_rows) {
        resume_area a;
        if (!a.make(t, 16, row.total))
            return;
        char rule[48];
        if (row.nth_write)
            snprintf(rule, sizeof(rule), "*:w:1:eio:%u", row.nth_write);
        else
            snprintf(rule, sizeof(rule), "0-7:w:1");
        struct tbd_fault f;
        if (tbd_fault_parse(rule, &f) || tbd_fault_add(a.dev, &f)) {
            ktest_fail(t, __FILE__, __LINE__, "fault rule %s", rule);
            return;
        }
        int ret = swsusp_write(row.flags);
        if (ret != -EIO)
            ktest_fail(t, __FILE__, __LINE__, "%s: swsusp_write %d, wanted -EIO", row.what, ret);
        KT_EXPECT(t, a.plain());
        KT_EXPECT(t, !swsusp_swap_in_use());
        KT_EXPECT_EQ(t, count_swap_pages(a.type(), 1), a.free_before);
        KT_EXPECT_EQ(t, swsusp_check(), -EINVAL);
        a.expect_swapon_again(t);
    }
}

// A failed read at resume ends the check or the read with the error.
enum class read_target { signature, first_map, second_map, data_page };

struct read_fault_row {
    const char *what;
    unsigned int total, flags;
    read_target where;
    bool sync_read;
};

const read_fault_row read_fault_rows[] = {
    {"signature page", 100, HIB_F_NOCOMPRESS, read_target::signature, false},
    {"first map page, plain", 100, HIB_F_NOCOMPRESS, read_target::first_map, false},
    {"first map page, compressed", 100, HIB_F_CRC32, read_target::first_map, false},
    {"second map page, plain", 600, HIB_F_NOCOMPRESS, read_target::second_map, false},
    {"data page, plain, chained", 100, HIB_F_NOCOMPRESS, read_target::data_page, false},
    {"data page, plain, buffer reused", 100, HIB_F_NOCOMPRESS, read_target::data_page, true},
    {"data page, compressed", 100, HIB_F_CRC32, read_target::data_page, false},
};

void read_faults(ktest *t)
{
    if (!stream_buffers(t))
        return;
    static struct swsusp_header h;
    static struct swap_map_page map;
    for (const auto &row : read_fault_rows) {
        resume_area a;
        if (!a.make(t, 16, row.total, row.sync_read))
            return;
        if (swsusp_write(row.flags)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: swsusp_write", row.what);
            continue;
        }
        a.disk_header(&h);
        tbd_copy_out(a.dev, h.image * PAGE_SIZE, &map, sizeof(map));
        u64 page = 0;
        switch (row.where) {
        case read_target::signature: page = 0; break;
        case read_target::first_map: page = h.image; break;
        case read_target::second_map: page = map.next_swap; break;
        case read_target::data_page: page = map.entries[5]; break;
        }
        char rule[48];
        snprintf(rule, sizeof(rule), "%llu-%llu:r:1", (unsigned long long)page * 8, (unsigned long long)page * 8 + 7);
        struct tbd_fault f;
        if (!page && row.where != read_target::signature) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no page to fail", row.what);
            continue;
        }
        if (tbd_fault_parse(rule, &f) || tbd_fault_add(a.dev, &f)) {
            ktest_fail(t, __FILE__, __LINE__, "fault rule %s", rule);
            return;
        }
        unsigned int flags;
        int ret = resume(&flags);
        if (ret != -EIO)
            ktest_fail(t, __FILE__, __LINE__, "%s: resume %d, wanted -EIO", row.what, ret);
        if (row.where == read_target::signature)
            KT_EXPECT(t, a.marked()); // nothing was read, so nothing was consumed
        else
            KT_EXPECT(t, a.plain());
    }
}

// Damage the stream after it was written: the reader refuses it.
struct damage_row {
    const char *what;
    bool spoil_crc; // else the first block's stored length becomes block_len
    u32 block_len;
    bool truncate;  // the map chain ends one page early, inside the last block
    int err;
    const char *message;
};

const damage_row damage_rows[] = {
    {"changed CRC", true, 0, false, -ENODATA, "PM: Invalid image CRC32!"},
    {"block length 0", false, 0, false, -1, "PM: Invalid LZO compressed length"},
    {"block length 139332", false, 139332, false, -1, "PM: Invalid LZO compressed length"},
    {"map ends inside a block", false, 0, true, -1, "PM: Using"},
};

void damage(ktest *t)
{
    if (!stream_buffers(t))
        return;
    static struct swsusp_header h;
    static struct swap_map_page map;
    for (const auto &row : damage_rows) {
        resume_area a;
        if (!a.make(t, 16, 200))
            return;
        KT_EXPECT_EQ(t, swsusp_write(HIB_F_CRC32), 0);
        a.disk_header(&h);
        if (row.spoil_crc) {
            h.crc32 ^= 1;
            tbd_copy_in(a.dev, 0, &h, sizeof(h));
        } else if (row.truncate) {
            // 200 pages fit one map page; its last entry goes.
            tbd_copy_out(a.dev, h.image * PAGE_SIZE, &map, sizeof(map));
            unsigned int n = 0;
            while (n < MAP_PAGE_ENTRIES && map.entries[n])
                n++;
            KT_EXPECT(t, n > 2 && n < MAP_PAGE_ENTRIES && !map.next_swap);
            map.entries[n - 1] = 0;
            tbd_copy_in(a.dev, h.image * PAGE_SIZE, &map, sizeof(map));
        } else {
            tbd_copy_out(a.dev, h.image * PAGE_SIZE, &map, sizeof(map));
            u32 len = row.block_len;
            tbd_copy_in(a.dev, map.entries[1] * PAGE_SIZE, &len, sizeof(len));
        }
        unsigned int flags;
        ktest_capture_begin();
        int ret = resume(&flags);
        const char *log = ktest_capture_end();
        if (ret != row.err || !strstr(log, row.message))
            ktest_fail(t, __FILE__, __LINE__, "%s: resume %d, wanted %d and \"%s\"", row.what, ret, row.err,
                       row.message);
        // A changed CRC is seen only once everything was loaded.
        if (row.spoil_crc)
            KT_EXPECT_EQ(t, st.checked, 199);
        KT_EXPECT(t, a.plain());
    }
}

// Progress is told in tenths of the page count, at least every page: five
// data pages print 0% to 40% and no more.
void progress(ktest *t)
{
    if (!stream_buffers(t))
        return;
    for (unsigned int flags : {HIB_F_NOCOMPRESS, HIB_F_CRC32}) {
        resume_area a;
        if (!a.make(t, 16, 6))
            return;
        ktest_capture_begin();
        int ret = swsusp_write(flags);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 0);
        for (const char *line : {"progress:   0%", "progress:  10%", "progress:  20%", "progress:  30%",
                                 "progress:  40%"})
            KT_EXPECT(t, strstr(log, line));
        KT_EXPECT(t, !strstr(log, "progress:  50%"));
        KT_EXPECT(t, strstr(log, "PM: Image saving done."));
    }
}

// The compression threads: one per processor beyond the first, 1 to 3.
void thread_count(ktest *t)
{
    unsigned int n = num_online_cpus();
    unsigned int want = n <= 1 ? 1 : n - 1 > 3 ? 3 : n - 1;
    KT_EXPECT_EQ(t, hib_lzo_threads(), want);
}

// ---- Across a power-off: disk 0 in an ivshmem BAR keeps the image for
// the next boot over the same file.  The first boot ("ktest.swsusp_write")
// makes the area and writes a compressed image, leaving the slots taken as
// a powering-off machine does; the second ("ktest.swsusp_read") has no
// swap on, finds the image by the device number alone as a resuming boot
// does, reads it whole, and then the area is swap again.
constexpr unsigned int kPairPages = 1300;

void across_boots(ktest *t)
{
    bool writing = ktest_cmdline_has("ktest.swsusp_write");
    bool reading = ktest_cmdline_has("ktest.swsusp_read");
    struct tbd_device *dev = tbd_get(0);
    if (!dev || writing == reading) {
        ktest_fail(t, __FILE__, __LINE__, "disk 0 %p, write %d read %d", (void *)dev, writing, reading);
        return;
    }
    if (!stream_buffers(t))
        return;
    // The fixture's disk, made of the boot's disk 0; never destroyed.
    void *mem = kzalloc(sizeof(swap_disk), GFP_KERNEL_CTX);
    if (!mem)
        return;
    swap_disk *d = new (mem) swap_disk;
    d->dev = dev;
    d->pages = (unsigned long)(get_capacity(dev->disk) >> 3);
    snprintf(d->path, sizeof(d->path), "/swsusp0");
    d->node = fsfix_mknod(swap_fixture_root(), d->path + 1, S_IFBLK | 0600, disk_devt(dev->disk));
    if (IS_ERR(d->node)) {
        ktest_fail(t, __FILE__, __LINE__, "mknod: %ld", PTR_ERR(d->node));
        return;
    }
    swsusp_resume_device = disk_devt(dev->disk);
    swsusp_resume_block = 0;
    st.total = kPairPages;
    st.sync_read = false;
    swsusp_stream = &test_stream;
    static struct swsusp_header h;
    if (writing) {
        d->header();
        KT_EXPECT_EQ(t, d->on(), 0);
        KT_EXPECT_EQ(t, swsusp_write(HIB_F_CRC32), 0);
        tbd_copy_out(dev, 0, &h, sizeof(h));
        KT_EXPECT(t, !memcmp(h.sig, HIBERNATE_SIG, HIB_SIG_LEN));
    } else {
        unsigned int flags = 0;
        KT_EXPECT_EQ(t, resume(&flags), 0);
        KT_EXPECT_EQ(t, flags, HIB_F_CRC32);
        KT_EXPECT_EQ(t, st.checked, kPairPages - 1);
        KT_EXPECT_EQ(t, st.bad, 0);
        KT_EXPECT(t, st.done);
        tbd_copy_out(dev, 0, &h, sizeof(h));
        KT_EXPECT(t, !memcmp(h.sig, "SWAPSPACE2", HIB_SIG_LEN));
        KT_EXPECT_EQ(t, d->on(), 0);
        KT_EXPECT_EQ(t, d->off(), 0);
    }
    // The image stays in the lower half of the disk, clear of the pages
    // the "tbd_ivshmem" suite keeps in these boots.
    tbd_copy_out(dev, 0, &h, sizeof(h));
    KT_EXPECT(t, h.image < 8192);
    swsusp_stream = &swsusp_snapshot_stream;
}

} // namespace

KTEST_SUITE(swsusp_pair, KTEST_CASE(across_boots));

KTEST_SUITE(swsusp, KTEST_CASE(roundtrip), KTEST_CASE(disk_format), KTEST_CASE(unmark), KTEST_CASE(check_plain),
            KTEST_CASE(refusals), KTEST_CASE(write_faults), KTEST_CASE(read_faults), KTEST_CASE(damage),
            KTEST_CASE(progress), KTEST_CASE(thread_count));
