// The generic read, write and fault paths over the page-cache suites'
// file: data that crosses pages, the end of the file, read errors, which
// reads mark a page accessed, the size and limit checks of a write, and
// faults through filemap_fault and the fault-around of filemap_map_pages.
#include "pagecache_fixture.h"
#include "vm_fixture.h"

#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/resource.h>

namespace {

// Writes that start and end inside pages read back whole; the new pages'
// bytes before the write read as zeros, and the size follows the end.
void write_across_pages_reads_back(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 0);
    if (!f)
        return;
    const size_t len = 3 * PAGE_SIZE + 500;
    const loff_t pos = 1000;
    unsigned char *src = (unsigned char *)kmalloc(len, GFP_KERNEL_CTX);
    unsigned char *dst = (unsigned char *)kzalloc(len + pos + 100, GFP_KERNEL_CTX);
    if (!src || !dst) {
        KT_EXPECT(t, false);
        goto out;
    }
    for (size_t i = 0; i < len; i++)
        src[i] = (unsigned char)(i * 13 + 5);
    KT_EXPECT_EQ(t, pc_write(f, src, len, pos), (ssize_t)len);
    KT_EXPECT_EQ(t, i_size_read(&f->inode), pos + (loff_t)len);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 4);
    KT_EXPECT_EQ(t, atomic_read(&f->readpages), 0); // written pages are never read

    // Everything from 0, asking for more than there is.
    KT_EXPECT_EQ(t, pc_read(f, dst, len + pos + 100, 0), (ssize_t)len + pos);
    {
        bool zeros = true, same = true;
        for (loff_t i = 0; i < pos; i++)
            zeros &= dst[i] == 0;
        for (size_t i = 0; i < len; i++)
            same &= dst[pos + i] == src[i];
        KT_EXPECT(t, zeros);
        KT_EXPECT(t, same);
    }
    // An overwrite inside one page leaves its neighbours.
    {
        const char patch[] = "page cache";
        KT_EXPECT_EQ(t, pc_write(f, patch, sizeof(patch), 2 * PAGE_SIZE - 3), (ssize_t)sizeof(patch));
        memset(dst, 0, len + pos);
        KT_EXPECT_EQ(t, pc_read(f, dst, 20, 2 * PAGE_SIZE - 8), 20);
        KT_EXPECT(t, memcmp(dst + 5, patch, sizeof(patch)) == 0);
        KT_EXPECT_EQ(t, dst[4], src[2 * PAGE_SIZE - 8 + 4 - pos]);
        KT_EXPECT_EQ(t, dst[5 + sizeof(patch)], src[2 * PAGE_SIZE - 8 + 5 + sizeof(patch) - pos]);
    }
out:
    kfree(src);
    kfree(dst);
    pc_file_free(f);
}

// Reads near and past the end of a file the device fills.
void reads_at_the_end(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 5000);
    if (!f)
        return;
    unsigned char buf[200];
    struct Case {
        loff_t pos;
        size_t len;
        ssize_t expect;
    } cases[] = {
        {4990, 100, 10},    // the last partial page: up to the size only
        {4096, 200, 200},   // inside the last page
        {5000, 10, 0},      // at the end
        {9000, 10, 0},      // past it
        {0, 0, 0},          // nothing asked
    };
    for (const Case &c : cases) {
        memset(buf, 0, sizeof(buf));
        ssize_t got = pc_read(f, buf, c.len, c.pos);
        KT_EXPECT_EQ(t, got, c.expect);
        bool ok = true;
        for (ssize_t i = 0; i < got; i++)
            ok &= buf[i] == pc_byte((unsigned long)((c.pos + i) >> PAGE_SHIFT), (unsigned long)((c.pos + i) & (PAGE_SIZE - 1)));
        KT_EXPECT(t, ok);
    }
    // The position a read ended at is remembered for the next one.
    KT_EXPECT_EQ(t, pc_read(f, buf, 100, 4000), 100);
    KT_EXPECT_EQ(t, f->file.f_ra.prev_pos, 4100);
    pc_file_free(f);
}

// A page the device cannot read: what was read before it is returned,
// then the error; the file's readahead window shrinks to a quarter.
void read_errors(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 3 * PAGE_SIZE);
    if (!f)
        return;
    unsigned char *buf = (unsigned char *)kmalloc(3 * PAGE_SIZE, GFP_KERNEL_CTX);
    if (!buf) {
        KT_EXPECT(t, false);
        pc_file_free(f);
        return;
    }
    struct page *p0 = pc_read_page(f, 0);
    KT_EXPECT(t, p0 != nullptr);
    f->readpage_fail = true;
    unsigned int ra = f->file.f_ra.ra_pages;
    KT_EXPECT_EQ(t, pc_read(f, buf, 2 * PAGE_SIZE, 0), (ssize_t)PAGE_SIZE);
    KT_EXPECT_EQ(t, pc_read(f, buf, 2 * PAGE_SIZE, PAGE_SIZE), -EIO);
    KT_EXPECT_EQ(t, f->file.f_ra.ra_pages, ra / 16); // two failed reads
    // A page that failed stays cached, not up to date, for a retry.
    struct page *p1 = find_get_page(f->mapping, 1);
    KT_EXPECT(t, p1 && !PageUptodate(p1) && !PageLocked(p1));
    if (p1)
        put_page(p1);
    f->readpage_fail = false;
    KT_EXPECT_EQ(t, pc_read(f, buf, PAGE_SIZE, PAGE_SIZE), (ssize_t)PAGE_SIZE);
    KT_EXPECT_EQ(t, buf[7], pc_byte(1, 7));
    // readpage's own error is returned as it is.
    f->readpage_ret = -ENOMEM;
    KT_EXPECT_EQ(t, pc_read(f, buf, 10, 2 * PAGE_SIZE), -ENOMEM);
    if (p0)
        put_page(p0);
    kfree(buf);
    pc_file_free(f);
}

// A reader that goes on where its last read ended marks the page accessed
// once; going back inside the page marks it again.
void sequential_reads_mark_once(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, PAGE_SIZE);
    if (!f)
        return;
    unsigned char buf[100];
    KT_EXPECT_EQ(t, pc_read(f, buf, 100, 0), 100);
    struct page *page = find_get_page(f->mapping, 0);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        KT_EXPECT(t, PageReferenced(page));
        ClearPageReferenced(page);
        KT_EXPECT_EQ(t, pc_read(f, buf, 100, 100), 100);
        KT_EXPECT(t, !PageReferenced(page));
        KT_EXPECT_EQ(t, pc_read(f, buf, 10, 50), 10);
        KT_EXPECT(t, PageReferenced(page));
        put_page(page);
    }
    pc_file_free(f);
}

// The size and limit checks of a write.
void write_checks(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 12345);
    if (!f)
        return;
    struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
    const struct rlimit saved = *fsize;
    const loff_t lfs = f->sb.s_maxbytes;
    constexpr unsigned long INF = RLIM_INFINITY;
    struct Case {
        unsigned int flags;
        unsigned long limit;
        loff_t maxbytes;
        loff_t pos;
        size_t count;
        int ret;
        loff_t pos_out;
        size_t count_out;
    } cases[] = {
        {O_LARGEFILE, INF, lfs, -1, 1, -EINVAL, -1, 1},
        {O_LARGEFILE, INF, lfs, 100, 50, 0, 100, 50},
        {O_LARGEFILE | O_APPEND, INF, lfs, 5, 10, 0, 12345, 10},
        // The file-size limit: at it fails, across it is cut.
        {O_LARGEFILE, 10000, lfs, 10000, 1, -EFBIG, 10000, 1},
        {O_LARGEFILE, 10000, lfs, 9000, 5000, 0, 9000, 1000},
        // Without O_LARGEFILE nothing goes past 0x7fffffff.
        {0, INF, lfs, 0x7ffff000, 0x2000, 0, 0x7ffff000, 0xfff},
        {0, INF, lfs, 0x7fffffff, 1, -EFBIG, 0x7fffffff, 1},
        {0, INF, lfs, 0x7fffffff, 0, 0, 0x7fffffff, 0},
        {O_LARGEFILE, INF, lfs, 0x7ffff000, 0x2000, 0, 0x7ffff000, 0x2000},
        // The file system's own maximum.
        {O_LARGEFILE, INF, 0x10000, 0x10000, 0, 0, 0x10000, 0},
        {O_LARGEFILE, INF, 0x10000, 0x10000, 1, -EFBIG, 0x10000, 1},
        {O_LARGEFILE, INF, 0x10000, 0xff00, 0x200, 0, 0xff00, 0x100},
    };
    for (const Case &c : cases) {
        f->file.f_flags = c.flags | O_NOATIME | O_RDWR;
        fsize->rlim_cur = c.limit;
        f->sb.s_maxbytes = c.maxbytes;
        loff_t pos = c.pos;
        size_t count = c.count;
        int ret = generic_write_checks(&f->file, &pos, &count, 0);
        fsize->rlim_cur = saved.rlim_cur;
        KT_EXPECT_EQ(t, ret, c.ret);
        KT_EXPECT_EQ(t, pos, c.pos_out);
        KT_EXPECT_EQ(t, count, c.count_out);
    }
    *fsize = saved;
    f->sb.s_maxbytes = lfs;
    pc_file_free(f);
}

// filemap_fault called as the fault path calls it: the first fault on a
// page reads it (a major fault), the next finds it; past the size,
// rounded up to pages, is SIGBUS; a page the device cannot read is too.
// The file is long enough that each miss below lies outside the pages
// the earlier misses read around them.
void fault_through_filemap_fault(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 79 * PAGE_SIZE + 100);
    if (!f)
        return;
    struct vm_area_struct vma = {};
    vma.vm_file = &f->file;
    vma.vm_mm = current->active_mm;
    // mmap_miss: the misses of mapped access, up on a miss, down on a hit.
    struct Case {
        pgoff_t pgoff;
        bool fail;
        int expect;
        unsigned int misses;
    } cases[] = {
        {80, false, FAULT_RES_SIGBUS, 0},
        {2, false, FAULT_RES_LOCKED | FAULT_RES_MAJOR, 1}, // reads 0-31 around it
        {2, false, FAULT_RES_LOCKED, 0},
        {36, true, FAULT_RES_SIGBUS, 1},
        {36, false, FAULT_RES_LOCKED, 0}, // the failed page is read again
        {70, false, FAULT_RES_LOCKED | FAULT_RES_MAJOR, 1},
    };
    for (const Case &c : cases) {
        struct vm_fault vmf = {};
        vmf.pgoff = c.pgoff;
        f->readpage_fail = c.fail;
        int ret = filemap_fault(&vma, &vmf);
        KT_EXPECT_EQ(t, ret, c.expect);
        KT_EXPECT_EQ(t, f->file.f_ra.mmap_miss, c.misses);
        if (ret & FAULT_RES_LOCKED) {
            struct page *page = vmf.page;
            KT_EXPECT(t, PageLocked(page) && PageUptodate(page));
            KT_EXPECT(t, page->index == c.pgoff && pc_page_is_pattern(page, 0, PAGE_SIZE));
            unlock_page(page);
            put_page(page);
        }
    }
    // The failed read cut the readahead window to a quarter.
    KT_EXPECT_EQ(t, f->file.f_ra.ra_pages, VM_MAX_READAHEAD_PAGES / 4);
    // With retry allowed and nothing to wait for, the page lock is taken
    // at once; a page another holder has locked sends the fault back
    // (without waiting: FLT_RETRY_NOWAIT).
    {
        struct page *busy = find_lock_page(f->mapping, 1);
        KT_EXPECT(t, busy != nullptr);
        struct vm_fault vmf = {};
        vmf.pgoff = 1;
        vmf.flags = FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT;
        KT_EXPECT_EQ(t, filemap_fault(&vma, &vmf), FAULT_RES_RETRY);
        if (busy) {
            unlock_page(busy);
            put_page(busy);
        }
    }
    pc_file_free(f);
}

// The file mapped into a test address space: every page within the size
// reads back, the page past it is SIGBUS (the access fails), and pages
// already cached around a fault are mapped with it.
void mapped_file_faults(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 2 * PAGE_SIZE + 100);
    if (!f)
        return;
    vm_test_space s;
    if (vm_space_begin_case(t, &s)) {
        pc_file_free(f);
        return;
    }
    struct page *p1 = pc_read_page(f, 1);
    unsigned long a = vm_mmap(&f->file, 0, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR((void *)a));
    if (!IS_ERR((void *)a)) {
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 5), pc_byte(0, 5));
        // Page 1 was cached: the fault on page 0 mapped it too.
        KT_EXPECT(t, p1 && vm_page_of(s.mm, a + PAGE_SIZE) == p1);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE + 9), pc_byte(1, 9));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 2 * PAGE_SIZE + 99), pc_byte(2, 99));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 3 * PAGE_SIZE), -1);
        KT_EXPECT(t, vm_page_of(s.mm, a + 3 * PAGE_SIZE) == nullptr);
    }
    if (p1)
        put_page(p1);
    vm_space_end(&s);
    pc_file_free(f);
}

// User buffers with a hole: what was copied before the hole is returned,
// a buffer that starts in a hole gives -EFAULT, never an oops.
void user_buffers_with_holes(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 4 * PAGE_SIZE);
    if (!f)
        return;
    f->file.f_ra.ra_pages = 0; // which pages a copy reached is what counts here
    vm_test_space s;
    if (vm_space_begin_case(t, &s)) {
        pc_file_free(f);
        return;
    }
    unsigned long a = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, !IS_ERR((void *)a));
    if (!IS_ERR((void *)a)) {
        KT_EXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
        const unsigned long hole = a + PAGE_SIZE;
        // Reads: into the mapped page and on into the hole.
        KT_EXPECT_EQ(t, pc_read_user(f, a + PAGE_SIZE - 100, 300, 0), 100);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE - 1), pc_byte(0, 99));
        KT_EXPECT_EQ(t, pc_read_user(f, hole, 300, 0), -EFAULT);
        // Writes: a step is faulted in whole before it is copied, so a
        // write stops with what the steps before the hole carried; the
        // first step here (to the end of page 0) lies in the mapped page.
        for (unsigned i = 0; i < 100; i++)
            vm_write_user_byte(a + PAGE_SIZE - 100 + i, (unsigned char)(0x40 + i));
        loff_t size = i_size_read(&f->inode);
        const loff_t pos = PAGE_SIZE - 100;
        KT_EXPECT_EQ(t, pc_write_user(f, a + PAGE_SIZE - 100, 300, pos), 100);
        KT_EXPECT_EQ(t, pc_write_user(f, hole, 300, pos), -EFAULT);
        KT_EXPECT_EQ(t, i_size_read(&f->inode), size);
        KT_EXPECT(t, find_get_entry(f->mapping, 1) == nullptr); // no step reached page 1
        unsigned char back[101];
        KT_EXPECT_EQ(t, pc_read(f, back, 101, pos), 101);
        KT_EXPECT_EQ(t, back[0], 0x40);
        KT_EXPECT_EQ(t, back[99], 0x40 + 99);
        KT_EXPECT_EQ(t, back[100], pc_byte(1, 0)); // past the write: the device's byte
    }
    vm_space_end(&s);
    pc_file_free(f);
}

// Direct reads: nothing asked is nothing done; a full direct read needs
// no cache; a short one is finished from the cache; at the end of the
// file it stops.
void direct_reads(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 3 * PAGE_SIZE);
    unsigned char *buf = (unsigned char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
    if (!f || !buf) {
        KT_EXPECT(t, buf != nullptr);
        kfree(buf);
        pc_file_free(f);
        return;
    }
    pc_file_direct(f);
    f->file.f_flags |= O_DIRECT;
    struct Case {
        loff_t pos;
        size_t len;
        ssize_t direct_ret;
        ssize_t expect;
        int calls;
        bool buffered; // pages were read through the cache
    } cases[] = {
        {0, 0, -1, 0, 0, false},
        {0, 2 * PAGE_SIZE, -1, 2 * PAGE_SIZE, 1, false},
        {PAGE_SIZE, 2 * PAGE_SIZE, 100, 2 * PAGE_SIZE, 1, true},
        {3 * PAGE_SIZE, 10, 0, 0, 1, false},
    };
    for (const Case &c : cases) {
        atomic_set(&f->direct_calls, 0);
        atomic_set(&f->readpages, 0);
        f->direct_ret = c.direct_ret;
        memset(buf, 0, 2 * PAGE_SIZE);
        KT_EXPECT_EQ(t, pc_read(f, buf, c.len, c.pos), c.expect);
        KT_EXPECT_EQ(t, atomic_read(&f->direct_calls), c.calls);
        KT_EXPECT_EQ(t, atomic_read(&f->readpages) != 0, c.buffered);
        if (c.buffered) {
            // The cache filled in after the direct bytes.
            loff_t at = c.pos + c.direct_ret;
            KT_EXPECT_EQ(t, buf[c.direct_ret], pc_byte((unsigned long)(at >> PAGE_SHIFT), (unsigned long)(at & (PAGE_SIZE - 1))));
            KT_EXPECT_EQ(t, buf[c.direct_ret - 1], 0);
        }
    }
    kfree(buf);
    pc_file_free(f);
}

// A direct write first empties the cache of its range; a page that
// cannot go (dirty, nobody to write it) sends the caller the buffered
// way with 0.  A write past the end grows the file.
void direct_writes(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 2 * PAGE_SIZE);
    if (!f)
        return;
    pc_file_direct(f);
    unsigned char src[100] = {};
    struct iovec iov = {src, sizeof(src)};
    struct kiocb kiocb = {};
    kiocb.ki_filp = &f->file;
    struct page *p0 = pc_read_page(f, 0), *p1 = pc_read_page(f, 1);
    KT_EXPECT(t, p0 && p1);
    if (p0 && p1) {
        set_page_dirty(p1);
        lru_add_drain();
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        struct iov_iter it;
        iov_iter_init(&it, WRITE, &iov, 1, sizeof(src));
        // Page 1 is dirty: refused with 0, nothing sent.
        KT_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it, PAGE_SIZE + 10), 0);
        KT_EXPECT_EQ(t, atomic_read(&f->direct_calls), 0);
        KT_EXPECT_EQ(t, iov_iter_count(&it), sizeof(src));
        // Page 0 is clean: it leaves the cache, the write goes direct.
        KT_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it, 10), (ssize_t)sizeof(src));
        KT_EXPECT_EQ(t, atomic_read(&f->direct_calls), 1);
        KT_EXPECT(t, p0->mapping == nullptr);
        KT_EXPECT_EQ(t, kiocb.ki_pos, 10 + (loff_t)sizeof(src));
        KT_EXPECT_EQ(t, iov_iter_count(&it), 0);
        // Past the end: the size follows and the inode is dirtied.
        iov_iter_init(&it, WRITE, &iov, 1, sizeof(src));
        KT_EXPECT_EQ(t, generic_file_direct_write(&kiocb, &it, 5 * PAGE_SIZE), (ssize_t)sizeof(src));
        KT_EXPECT_EQ(t, i_size_read(&f->inode), 5 * PAGE_SIZE + (loff_t)sizeof(src));
        KT_EXPECT(t, (f->inode.i_state & IST_DIRTY) == IST_DIRTY);
        set_fs(old);
    }
    if (p0)
        put_page(p0);
    if (p1)
        put_page(p1);
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(filemap, KTEST_CASE(write_across_pages_reads_back), KTEST_CASE(reads_at_the_end),
            KTEST_CASE(read_errors), KTEST_CASE(sequential_reads_mark_once), KTEST_CASE(write_checks),
            KTEST_CASE(fault_through_filemap_fault), KTEST_CASE(mapped_file_faults),
            KTEST_CASE(user_buffers_with_holes), KTEST_CASE(direct_reads), KTEST_CASE(direct_writes));
