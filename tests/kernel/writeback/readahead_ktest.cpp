// Readahead and file access advice against the page-cache fixture's
// pattern device: how the window starts, grows along a stream and stays
// put for random reads; what each fadvise advice does; readahead(2).
#include <tovix/backing-dev.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/pagemap.h>
#include <tovix/pipe_fs_i.h>
#include <uapi/tovix/fadvise.h>

#include "../mm/pagecache_fixture.h"

namespace {

bool cached(pc_file *f, unsigned long index)
{
    struct page *page = find_get_page(f->mapping, index);
    if (page)
        put_page(page);
    return page != nullptr;
}

bool marked(pc_file *f, unsigned long index)
{
    struct page *page = find_get_page(f->mapping, index);
    bool r = page && PageReadahead(page);
    if (page)
        put_page(page);
    return r;
}

// The window a first read builds, and where it puts its mark.
void initial_windows(ktest *t)
{
    struct Case {
        unsigned long index, req;
        loff_t prev_pos;
        unsigned long start;
        unsigned int size, async;
    } cases[] = {
        {0, 1, -1, 0, 4, 3},    // start of file: 1 page -> 4, mark on page 1
        {0, 16, -1, 0, 32, 16}, // more than max/4: the whole maximum
        {10, 2, 9 * PAGE_SIZE + 100, 10, 4, 2}, // a sequential miss
        {5, 64, -1, 5, 64, 32}, // larger than the maximum, and the reader sits on the mark: one more window
    };
    for (const Case &c : cases) {
        pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 128 * PAGE_SIZE);
        if (!f)
            return;
        f->file.f_ra.prev_pos = c.prev_pos;
        page_cache_sync_readahead(f->mapping, &f->file.f_ra, &f->file, c.index, c.req);
        struct file_ra_state *ra = &f->file.f_ra;
        if (ra->start != c.start || ra->size != c.size || ra->async_size != c.async)
            ktest_fail(t, __FILE__, __LINE__, "index %lu req %lu: window %lu+%u async %u", c.index, c.req,
                       ra->start, ra->size, ra->async_size);
        KT_EXPECT_EQ(t, atomic_read(&f->readpages), c.size);
        KT_EXPECT(t, marked(f, c.start + c.size - c.async));
        KT_EXPECT(t, cached(f, c.start + c.size - 1) && !cached(f, c.start + c.size));
        pc_file_free(f);
    }
}

// A stream that keeps hitting the mark moves the window on, growing it
// up to the maximum; a random read after it reads just what it asked and
// leaves the window alone.
void stream_grows_random_stays(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 256 * PAGE_SIZE);
    if (!f)
        return;
    struct file_ra_state *ra = &f->file.f_ra;
    page_cache_sync_readahead(f->mapping, ra, &f->file, 0, 1);
    struct Step {
        unsigned long start;
        unsigned int size;
    } steps[] = {{4, 8}, {12, 16}, {28, 32}, {60, 32}};
    for (const Step &s : steps) {
        unsigned long mark = ra->start + ra->size - ra->async_size;
        struct page *page = find_get_page(f->mapping, mark);
        KT_EXPECT(t, page && PageReadahead(page));
        if (!page)
            break;
        page_cache_async_readahead(f->mapping, ra, &f->file, page, mark, 1);
        KT_EXPECT(t, !PageReadahead(page));
        put_page(page);
        if (ra->start != s.start || ra->size != s.size || ra->async_size != s.size)
            ktest_fail(t, __FILE__, __LINE__, "window %lu+%u async %u, wanted %lu+%u", ra->start, ra->size,
                       ra->async_size, s.start, s.size);
    }
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), 4 + 8 + 16 + 32 + 32);

    // Random: far from the last read, nothing cached before it.
    unsigned long start = ra->start;
    unsigned int size = ra->size;
    int before = atomic_read(&f->readpages);
    ra->prev_pos = 3 * PAGE_SIZE;
    page_cache_sync_readahead(f->mapping, ra, &f->file, 200, 2);
    KT_EXPECT_EQ(t, atomic_read(&f->readpages) - before, 2);
    KT_EXPECT(t, ra->start == start && ra->size == size);
    KT_EXPECT(t, cached(f, 201) && !cached(f, 202));

    // A mark with no hole within the maximum ahead does nothing.
    before = atomic_read(&f->readpages);
    struct page *page = find_get_page(f->mapping, 10);
    if (page) {
        SetPageReadahead(page);
        ra->start = ra->size = ra->async_size = 0;
        page_cache_async_readahead(f->mapping, ra, &f->file, page, 10, 1);
        put_page(page);
    }
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), before);
    pc_file_free(f);
}

// Readahead that must read nothing, or exactly the request.
void readahead_limits(ktest *t)
{
    pc_file *empty = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 0);
    if (empty) {
        page_cache_sync_readahead(empty->mapping, &empty->file.f_ra, &empty->file, 0, 4);
        KT_EXPECT_EQ(t, atomic_read(&empty->readpages), 0);
        KT_EXPECT_EQ(t, empty->mapping->nrpages, 0);
        pc_file_free(empty);
    }
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 64 * PAGE_SIZE);
    if (!f)
        return;
    f->file.f_mode |= FM_RANDOM;
    page_cache_sync_readahead(f->mapping, &f->file.f_ra, &f->file, 0, 3);
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), 3);
    KT_EXPECT_EQ(t, f->file.f_ra.size, 0);
    f->file.f_mode &= ~FM_RANDOM;
    f->file.f_ra.ra_pages = 0;
    page_cache_sync_readahead(f->mapping, &f->file.f_ra, &f->file, 10, 3);
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), 3);
    // Past the end of the file nothing is read; up to it, everything.
    KT_EXPECT_EQ(t, force_page_cache_readahead(f->mapping, &f->file, 60, 10), 0);
    KT_EXPECT(t, cached(f, 63) && !cached(f, 64));
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), 7);
    pc_file_free(f);
}

// fadvise and readahead(2) through a descriptor of the fixture's file.
void advice_through_descriptor(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 16 * PAGE_SIZE);
    if (!f)
        return;
    int fd = get_unused_fd_flags(0);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0) {
        pc_file_free(f);
        return;
    }
    fd_install((unsigned int)fd, get_file(&f->file));
    const long P = PAGE_SIZE;
    struct Case {
        loff_t offset, len;
        int advice;
        long ret;
    } checks[] = {
        {0, 0, 6, -EINVAL},
        {0, -1, POSIX_FADV_NORMAL, -EINVAL},
        {0, 0, POSIX_FADV_NOREUSE, 0},
    };
    for (const Case &c : checks)
        KT_EXPECT_EQ(t, sys_fadvise64_64(fd, c.offset, c.len, c.advice), c.ret);
    KT_EXPECT_EQ(t, sys_fadvise64_64(-1, 0, 0, POSIX_FADV_NORMAL), -EBADF);

    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    KT_EXPECT(t, f->file.f_mode & FM_RANDOM);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    KT_EXPECT(t, !(f->file.f_mode & FM_RANDOM));
    KT_EXPECT_EQ(t, f->file.f_ra.ra_pages, 2 * VM_MAX_READAHEAD_PAGES);
    KT_EXPECT_EQ(t, sys_fadvise64(fd, 0, 0, POSIX_FADV_NORMAL), 0);
    KT_EXPECT_EQ(t, f->file.f_ra.ra_pages, VM_MAX_READAHEAD_PAGES);

    // WILLNEED reads the range in; DONTNEED drops whole pages only.
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, P, 3 * P, POSIX_FADV_WILLNEED), 0);
    KT_EXPECT(t, !cached(f, 0) && cached(f, 1) && cached(f, 3) && !cached(f, 4));
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, POSIX_FADV_WILLNEED), 0); // len 0: to the end
    KT_EXPECT(t, cached(f, 0) && cached(f, 15));
    struct Drop {
        loff_t offset, len;
        unsigned long first, last; // pages dropped (first > last: none)
    } drops[] = {
        {P + 10, 100, 1, 0}, // inside one page: nothing
        {0, 100, 0, 0},      // the page holding the last byte goes
        {12 * P, 0, 12, 15}, // len 0: to the end
    };
    for (const Drop &d : drops) {
        KT_EXPECT_EQ(t, sys_fadvise64_64(fd, d.offset, d.len, POSIX_FADV_DONTNEED), 0);
        for (unsigned long i = 0; i < 16; i++) {
            bool gone = d.first <= d.last && i >= d.first && i <= d.last;
            if (cached(f, i) == gone)
                ktest_fail(t, __FILE__, __LINE__, "DONTNEED %lld+%lld: page %lu %s", d.offset, d.len, i,
                           gone ? "kept" : "dropped");
        }
        // Put the dropped pages back for the next case.
        force_page_cache_readahead(f->mapping, &f->file, 0, 16);
    }

    // readahead(2): the pages of the byte range, on a readable file.
    truncate_inode_pages(f->mapping, 0);
    KT_EXPECT_EQ(t, sys_readahead(fd, 5 * P + 1, (size_t)P), 0);
    KT_EXPECT(t, !cached(f, 4) && cached(f, 5) && cached(f, 6) && !cached(f, 7));
    f->file.f_mode &= ~FM_READ;
    KT_EXPECT_EQ(t, sys_readahead(fd, 0, (size_t)P), -EBADF);
    f->file.f_mode |= FM_READ;
    KT_EXPECT_EQ(t, sys_readahead(-1, 0, (size_t)P), -EBADF);
    KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);

    // A pipe has no page cache to advise, whatever the advice.
    int fds[2];
    KT_EXPECT_EQ(t, do_pipe_flags(fds, 0), 0);
    for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_DONTNEED; advice++)
        KT_EXPECT_EQ(t, sys_fadvise64_64(fds[0], 0, 0, advice), -ESPIPE);
    sys_close((unsigned int)fds[0]);
    sys_close((unsigned int)fds[1]);
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(readahead, KTEST_CASE(initial_windows), KTEST_CASE(stream_grows_random_stays),
            KTEST_CASE(readahead_limits), KTEST_CASE(advice_through_descriptor));
