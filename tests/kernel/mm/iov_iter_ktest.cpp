// Copies between pages and user buffers through iterators: a copy stops
// at an unmapped page and leaves the iterator just past what moved; empty
// segments are passed over; a kernel-limit iterator copies the same way.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

namespace {

void fill_page(struct page *p, unsigned char base)
{
    auto *k = (unsigned char *)kmap_atomic(p);
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        k[i] = (unsigned char)(base + i);
    kunmap_atomic(k);
}

// The borrowed space and the kernel page a copy case works with; null,
// with nothing held, when either is missing.
struct page *begin_copy_case(ktest *t, vm_test_space *s)
{
    bool have_space = vm_space_begin_case(t, s) == 0;
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page);
    if (!have_space || !page) {
        if (page)
            __free_page(page);
        vm_space_end(s);
        return nullptr;
    }
    return page;
}

// Three pages with the middle one unmapped: a copy across the hole moves
// the bytes before it, in both directions, and stops there.
void copies_stop_at_a_hole(ktest *t)
{
    // Exactly at the hole is the word-by-word copy's promise; the unrolled
    // one that misaligned buffers take on some processors reads ahead and
    // may stop a block early (its own checks are in uaccess).
    struct pin_movsl {
        unsigned long old = movsl_mask;
        pin_movsl() { movsl_mask = 0; }
        ~pin_movsl() { movsl_mask = old; }
    } pin;
    vm_test_space s;
    struct page *page = begin_copy_case(t, &s);
    if (!page)
        return;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    fill_page(page, 0x40);

    // Two segments: 200 bytes before the hole, then 200 whose second half
    // lies in it.
    const struct iovec iov[] = {{(void *)(a + PAGE_SIZE - 300), 200}, {(void *)(a + PAGE_SIZE - 100), 200}};
    struct iov_iter it;
    iov_iter_init(&it, READ, iov, 2, 400);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 400, &it), 300);
    KT_EXPECT_EQ(t, it.count, 100);
    KT_EXPECT(t, it.iov == &iov[1]);
    KT_EXPECT_EQ(t, it.iov_offset, 100);
    unsigned char got[300];
    KT_EXPECT_EQ(t, copy_from_user(got, (const void *)(a + PAGE_SIZE - 300), 300), 0);
    bool same = true;
    for (int i = 0; i < 300; i++)
        same = same && got[i] == (unsigned char)(0x40 + i);
    KT_EXPECT(t, same);

    // From user: the same shape, into the page.
    fill_page(page, 0);
    iov_iter_init(&it, WRITE, iov, 2, 400);
    KT_EXPECT_EQ(t, copy_page_from_iter(page, 0, 400, &it), 300);
    KT_EXPECT_EQ(t, it.count, 100);
    auto *k = (unsigned char *)kmap_atomic(page);
    KT_EXPECT(t, memcmp(k, got, 300) == 0);
    kunmap_atomic(k);
    // The atomic copy reports the bytes before the hole, iterator unmoved.
    iov_iter_init(&it, WRITE, iov, 2, 400);
    KT_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(page, &it, 0, 400), 300);
    KT_EXPECT_EQ(t, it.count, 400);
    // One segment running into the hole, each way: the bytes before it
    // move and the iterator stops just past them, inside the segment.
    const struct iovec into_hole = {(void *)(a + PAGE_SIZE - 100), 200};
    for (int dir : {READ, WRITE}) {
        fill_page(page, 0x10);
        iov_iter_init(&it, dir, &into_hole, 1, 200);
        size_t moved = dir == READ ? copy_page_to_iter(page, 8, 200, &it) : copy_page_from_iter(page, 8, 200, &it);
        KT_EXPECT_EQ(t, moved, 100);
        KT_EXPECT_EQ(t, it.count, 100);
        KT_EXPECT(t, it.iov == &into_hole);
        KT_EXPECT_EQ(t, it.iov_offset, 100);
        KT_EXPECT_EQ(t, it.nr_segs, 1ul);
    }
    // Inside one segment, ending short of its end and then at it.
    fill_page(page, 0x10);
    const struct iovec whole = {(void *)a, 300};
    iov_iter_init(&it, READ, &whole, 1, 300);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 120, &it), 120);
    KT_EXPECT(t, it.iov == &whole && it.iov_offset == 120 && it.count == 180 && it.nr_segs == 1);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 120, 180, &it), 180);
    KT_EXPECT(t, it.iov == &whole + 1 && it.iov_offset == 0 && it.count == 0 && it.nr_segs == 0);
    KT_EXPECT_EQ(t, copy_from_user(got, (const void *)(a + 110), 20), 0);
    same = true;
    for (int i = 0; i < 20; i++)
        same = same && got[i] == (unsigned char)(0x10 + 110 + i);
    KT_EXPECT(t, same);

    // A single segment starting in the hole: nothing moves.
    const struct iovec in_hole = {(void *)(a + PAGE_SIZE), 10};
    iov_iter_init(&it, READ, &in_hole, 1, 10);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 10, &it), 0);
    KT_EXPECT_EQ(t, it.count, 10);
    KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 10), -EFAULT);

    __free_page(page);
    vm_space_end(&s);
}

// Empty segments between data are passed over by the copies, which end
// positioned on the next segment with data.
void copies_skip_empty_segments(ktest *t)
{
    vm_test_space s;
    struct page *page = begin_copy_case(t, &s);
    if (!page)
        return;
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    fill_page(page, 0x10);
    const struct iovec iov[] = {{(void *)a, 10},          {(void *)(a + 500), 0}, {(void *)(a + 100), 10},
                                {(void *)(a + 600), 0},   {(void *)(a + 700), 0}, {(void *)(a + 200), 10}};
    struct iov_iter it;
    iov_iter_init(&it, READ, iov, 6, 30);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 20, &it), 20);
    // Stopped at the end of the third segment; the empty ones after it are
    // stepped over by the next move.
    KT_EXPECT_EQ(t, it.count, 10);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 20, 10, &it), 10);
    KT_EXPECT_EQ(t, it.count, 0);
    unsigned char got[10];
    const unsigned long where[3] = {a, a + 100, a + 200};
    for (int sgm = 0; sgm < 3; sgm++) {
        KT_EXPECT_EQ(t, copy_from_user(got, (const void *)where[sgm], 10), 0);
        bool ok = true;
        for (int i = 0; i < 10; i++)
            ok = ok && got[i] == (unsigned char)(0x10 + sgm * 10 + i);
        KT_EXPECT(t, ok);
    }
    // Bytes at the empty segments' addresses were not touched.
    unsigned char z = 0xff;
    KT_EXPECT_EQ(t, copy_from_user(&z, (const void *)(a + 500), 1), 0);
    KT_EXPECT_EQ(t, z, 0);

    // The same through the kernel address limit, into a kernel buffer.
    static unsigned char kbuf[32];
    memset(kbuf, 0, sizeof(kbuf));
    const struct iovec kiov[] = {{kbuf, 5}, {kbuf + 5, 0}, {kbuf + 8, 5}};
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    iov_iter_init(&it, READ, kiov, 3, 10);
    set_fs(old);
    KT_EXPECT(t, it.type & ITER_KVEC);
    set_fs(KERNEL_DS);
    KT_EXPECT_EQ(t, copy_page_to_iter(page, 0, 10, &it), 10);
    set_fs(old);
    KT_EXPECT(t, kbuf[4] == 0x14 && kbuf[5] == 0 && kbuf[8] == 0x15 && kbuf[12] == 0x19);

    __free_page(page);
    vm_space_end(&s);
}

// Pinning the pages under the current segment: the offset into the first
// page, the bytes covered, the page cap; a read destination needs
// writable pages, a write source does not.
void pinning_follows_the_direction(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 1, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    for (int i = 0; i < 3; i++)
        KT_EXPECT(t, !clear_user((void *)(a + i * PAGE_SIZE), 1));
    const struct iovec iov[] = {{(void *)(a + 100), 2 * PAGE_SIZE}, {(void *)a, 10}};
    struct page *pages[4] = {};
    size_t start = 0;
    struct row {
        size_t maxsize;
        unsigned int maxpages;
        ssize_t want;
        int npages;
    };
    const row rows[] = {
        {~(size_t)0, 4, 2 * PAGE_SIZE, 3}, // the whole segment, three pages
        {~(size_t)0, 2, 2 * PAGE_SIZE - 100, 2},
        {50, 4, 50, 1},
    };
    for (const row &r : rows) {
        struct iov_iter it;
        iov_iter_init(&it, READ, iov, 2, 2 * PAGE_SIZE + 10);
        ssize_t got = iov_iter_get_pages(&it, pages, r.maxsize, r.maxpages, &start);
        KT_EXPECT_EQ(t, got, r.want);
        KT_EXPECT_EQ(t, start, 100);
        KT_EXPECT_EQ(t, it.count, 2 * PAGE_SIZE + 10); // pinning does not advance
        for (int i = 0; i < r.npages && got > 0; i++) {
            KT_EXPECT(t, pages[i]);
            if (pages[i])
                put_page(pages[i]);
            pages[i] = nullptr;
        }
    }
    struct page **arr = nullptr;
    struct iov_iter it;
    iov_iter_init(&it, WRITE, iov, 2, 2 * PAGE_SIZE + 10);
    KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &arr, ~(size_t)0, &start), 2 * PAGE_SIZE);
    if (arr) {
        for (int i = 0; i < 3; i++)
            put_page(arr[i]);
        kvfree(arr);
    }

    // A read-only private file mapping, its page faulted in: a write
    // source pins it, a read destination may not.
    unsigned long m = vm_fixture_mmap(&f, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0);
    KT_EXPECT(t, !(m & ~PAGE_MASK));
    unsigned char c;
    KT_EXPECT_EQ(t, copy_from_user(&c, (const void *)m, 1), 0);
    const struct iovec ro = {(void *)m, 64};
    iov_iter_init(&it, WRITE, &ro, 1, 64);
    KT_EXPECT_EQ(t, iov_iter_get_pages(&it, pages, 64, 1, &start), 64);
    KT_EXPECT(t, pages[0] == f.pages[0]);
    if (pages[0])
        put_page(pages[0]);
    pages[0] = nullptr;
    iov_iter_init(&it, READ, &ro, 1, 64);
    KT_EXPECT(t, iov_iter_get_pages(&it, pages, 64, 1, &start) <= 0);
    if (pages[0])
        put_page(pages[0]);
    vm_fixture_end(&f, &s);
}

} // namespace

KTEST_SUITE(iov_iter, KTEST_CASE(copies_stop_at_a_hole), KTEST_CASE(copies_skip_empty_segments),
            KTEST_CASE(pinning_follows_the_direction));
