// tmpfs file data: holes read as zeros without pages (unless the reader
// is the kernel), writes and truncation keep the page counts, punching
// frees whole pages and zeroes partial ones, preallocation that fails
// takes back only what it added, data/hole seeking, the block limit with
// its one recount, seals on the write path, and swap-out without swap.
#include <initializer_list>

#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

#include "../sched/ktask.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

#include "../../../mm/shmem_internal.h"

namespace {

constexpr loff_t P = PAGE_SIZE;
constexpr int PUNCH = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;

// Fills page `index` of the file with byte b through the write path.
bool write_page(ktest *t, struct file *f, unsigned long index, unsigned char b)
{
    void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    if (!buf) {
        ktest_fail(t, __FILE__, __LINE__, "no buffer");
        return false;
    }
    memset(buf, b, PAGE_SIZE);
    ssize_t n = spf_write(f, buf, PAGE_SIZE, (loff_t)index * P);
    kfree(buf);
    if (n != (ssize_t)PAGE_SIZE) {
        ktest_fail(t, __FILE__, __LINE__, "writing page %lu: %ld", index, (long)n);
        return false;
    }
    return true;
}

void expect_counts(ktest *t, struct file *f, unsigned long pages, long long used, const char *where)
{
    struct spf_counts c = spf_count(f);
    if (c.nrpages != pages || c.alloced != pages || c.blocks != 8ull * pages || c.used != used)
        ktest_fail(t, __FILE__, __LINE__, "%s: nrpages %lu alloced %lu blocks %llu used %lld, expected %lu pages, %lld used",
                   where, c.nrpages, c.alloced, c.blocks, c.used, pages, used);
}

bool page_dirty(struct file *f, unsigned long index)
{
    struct page *page = find_get_page(f->f_mapping, index);
    if (!page)
        return false;
    bool dirty = PageDirty(page);
    put_page(page);
    return dirty;
}

// Whether every byte of buf[from, to) is b.
bool holds(const unsigned char *buf, size_t from, size_t to, unsigned char b)
{
    for (size_t i = from; i < to; i++)
        if (buf[i] != b)
            return false;
    return true;
}

// ---- Reading holes

// A user reader sees zeros in holes and allocates nothing; a reader with
// the kernel's address limit gets the holes filled (and dirtied), since
// it wants the pages themselves.
void hole_reads_allocate_only_for_kernel_readers(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    const loff_t size = 3 * P + 100;
    struct file *f = spf_file(t, &fs, size);
    unsigned char *kbuf = (unsigned char *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL_CTX);
    vm_test_space s = {};
    if (!f || !kbuf || !write_page(t, f, 1, 'D') || vm_space_begin_case(t, &s))
        goto out;
    {
        unsigned long ubuf = vm_map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(ubuf));
        KT_EXPECT_EQ(t, spf_read_user(f, ubuf, 4 * PAGE_SIZE, 0), size);
        memset(kbuf, 0xee, 4 * PAGE_SIZE);
        KT_EXPECT_EQ(t, copy_from_user(kbuf, (const void __user *)ubuf, size), 0);
        KT_EXPECT(t, holds(kbuf, 0, P, 0));
        KT_EXPECT(t, holds(kbuf, P, 2 * P, 'D'));
        KT_EXPECT(t, holds(kbuf, 2 * P, size, 0));
        expect_counts(t, f, 1, 0, "after the user read");
        // At and past the size: nothing, and still nothing allocated.
        KT_EXPECT_EQ(t, spf_read_user(f, ubuf, PAGE_SIZE, size), 0);
        KT_EXPECT_EQ(t, spf_read_user(f, ubuf, PAGE_SIZE, 5 * P), 0);
        expect_counts(t, f, 1, 0, "after reads at the end");
        vm_space_end(&s);
    }

    memset(kbuf, 0xee, 4 * PAGE_SIZE);
    KT_EXPECT_EQ(t, spf_read(f, kbuf, 4 * PAGE_SIZE, 0), size);
    KT_EXPECT(t, holds(kbuf, 0, P, 0));
    KT_EXPECT(t, holds(kbuf, P, 2 * P, 'D'));
    KT_EXPECT(t, holds(kbuf, 2 * P, size, 0));
    expect_counts(t, f, 4, 0, "after the kernel read");
    for (unsigned long i : {0ul, 2ul, 3ul}) {
        bool uptodate = false;
        KT_EXPECT_EQ(t, spf_byte(f, i, 0, &uptodate), 0);
        KT_EXPECT(t, uptodate);
        KT_EXPECT(t, page_dirty(f, i));
    }
out:
    kfree(kbuf);
    spf_close(f);
    spf_unmount(&fs);
}

// The kernel's page lookup: a hole inside the size is filled, the page
// comes back unlocked and up to date; past the size and past the largest
// index it fails.
void kernel_page_lookup(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 2 * P);
    if (!f) {
        spf_unmount(&fs);
        return;
    }
    struct page *page = shmem_read_mapping_page_gfp(f->f_mapping, 1, GFP_KERNEL_CTX);
    KT_EXPECT(t, !IS_ERR(page));
    if (!IS_ERR(page)) {
        KT_EXPECT(t, !PageLocked(page));
        KT_EXPECT(t, PageUptodate(page));
        KT_EXPECT(t, PageSwapBacked(page));
        KT_EXPECT_EQ(t, page->index, 1);
        put_page(page);
    }
    expect_counts(t, f, 1, 0, "after the lookup");
    KT_EXPECT_EQ(t, PTR_ERR(shmem_read_mapping_page_gfp(f->f_mapping, 2, GFP_KERNEL_CTX)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(shmem_read_mapping_page_gfp(f->f_mapping, 0x80000000ul, GFP_KERNEL_CTX)), -EFBIG);
    expect_counts(t, f, 1, 0, "after the failed lookups");
    spf_close(f);
    spf_unmount(&fs);
}

// ---- Writing and shrinking

// A short write to a new page leaves zeros around it; shrinking takes
// whole pages and zeroes the tail of the partial one, so growing again
// shows zeros, not the old bytes; the counts follow each step.
void writes_and_truncation_keep_counts(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 16))
        return;
    struct file *f = spf_file(t, &fs, 0);
    if (!f) {
        spf_unmount(&fs);
        return;
    }
    char a[100];
    memset(a, 'a', sizeof(a));
    KT_EXPECT_EQ(t, spf_write(f, a, sizeof(a), P + 904), 100);
    KT_EXPECT_EQ(t, file_inode(f)->i_size, P + 1004);
    expect_counts(t, f, 1, 1, "after a short write");
    KT_EXPECT(t, spf_page_holds(f, 1, 0, 904, 0));
    KT_EXPECT(t, spf_page_holds(f, 1, 904, 1004, 'a'));
    KT_EXPECT(t, spf_page_holds(f, 1, 1004, PAGE_SIZE, 0));
    KT_EXPECT_EQ(t, spf_byte(f, 0, 0), -1); // the page before stays a hole

    if (!write_page(t, f, 2, 'b') || !write_page(t, f, 3, 'c'))
        goto out;
    expect_counts(t, f, 3, 3, "after two page writes");

    KT_EXPECT_EQ(t, spf_truncate(f, 2 * P + 10), 0);
    KT_EXPECT_EQ(t, file_inode(f)->i_size, 2 * P + 10);
    KT_EXPECT_EQ(t, spf_byte(f, 3, 0), -1);
    KT_EXPECT(t, spf_page_holds(f, 2, 0, 10, 'b'));
    KT_EXPECT(t, spf_page_holds(f, 2, 10, PAGE_SIZE, 0));
    expect_counts(t, f, 2, 2, "after shrinking");

    KT_EXPECT_EQ(t, spf_truncate(f, 4 * P), 0);
    KT_EXPECT(t, spf_page_holds(f, 2, 10, PAGE_SIZE, 0));
    expect_counts(t, f, 2, 2, "after growing");

    KT_EXPECT_EQ(t, spf_truncate(f, 0), 0);
    expect_counts(t, f, 0, 0, "after truncating to 0");
out:
    spf_close(f);
    spf_unmount(&fs);
}

// ---- Punching holes

// Whole pages in the range leave the file, partial ones keep their pages
// with the covered bytes zeroed; the size stays.
void punch_frees_whole_pages_zeroes_partial(ktest *t)
{
    struct Case {
        const char *what;
        loff_t off, len;
    } cases[] = {
        {"one whole page", P, P},
        {"inside one page", 100, 200},
        {"across pages", 4000, 2 * P},
        {"to the end and past it", 3 * P + 10, 3 * P},
        {"the whole file", 0, 4 * P},
    };
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    for (const Case &c : cases) {
        struct file *f = spf_file(t, &fs, 0);
        if (!f)
            break;
        bool ok = true;
        for (unsigned long i = 0; i < 4 && ok; i++)
            ok = write_page(t, f, i, (unsigned char)('A' + i));
        if (!ok) {
            spf_close(f);
            break;
        }
        KT_EXPECT_EQ(t, spf_fallocate(f, PUNCH, c.off, c.len), 0);
        KT_EXPECT_EQ(t, file_inode(f)->i_size, 4 * P);
        unsigned long left = 0;
        for (unsigned long i = 0; i < 4; i++) {
            loff_t pstart = (loff_t)i * P;
            loff_t from = c.off > pstart ? c.off : pstart;
            loff_t to = c.off + c.len < pstart + P ? c.off + c.len : pstart + P;
            bool whole = from == pstart && to == pstart + P;
            if (whole) {
                if (spf_byte(f, i, 0) != -1)
                    ktest_fail(t, __FILE__, __LINE__, "%s: page %lu still cached", c.what, i);
                continue;
            }
            left++;
            unsigned char b = (unsigned char)('A' + i);
            bool right;
            if (from >= to) // untouched
                right = spf_page_holds(f, i, 0, PAGE_SIZE, b);
            else
                right = spf_page_holds(f, i, 0, (unsigned)(from - pstart), b) &&
                        spf_page_holds(f, i, (unsigned)(from - pstart), (unsigned)(to - pstart), 0) &&
                        spf_page_holds(f, i, (unsigned)(to - pstart), PAGE_SIZE, b);
            if (!right)
                ktest_fail(t, __FILE__, __LINE__, "%s: page %lu holds the wrong bytes", c.what, i);
        }
        expect_counts(t, f, left, 0, c.what);
        spf_close(f);
    }

    // Over holes a punch allocates nothing, not even for partial pages.
    struct file *f = spf_file(t, &fs, 4 * P);
    if (f) {
        KT_EXPECT_EQ(t, spf_fallocate(f, PUNCH, 100, 2 * P), 0);
        expect_counts(t, f, 0, 0, "a punch over holes");
        spf_close(f);
    }
    spf_unmount(&fs);
}

// ---- Preallocation

// Preallocated pages are counted but stay not up to date (holes to a
// reader) until written; keep-size leaves the size; a later preallocation
// over such a page clears it; a request larger than the instance is
// refused before anything is allocated.
void fallocate_preallocates(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 8))
        return;
    struct file *f = spf_file(t, &fs, P);
    if (!f || !write_page(t, f, 0, 'x')) {
        spf_close(f);
        spf_unmount(&fs);
        return;
    }
    KT_EXPECT_EQ(t, spf_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 3 * P), 0);
    KT_EXPECT_EQ(t, file_inode(f)->i_size, P);
    expect_counts(t, f, 3, 3, "after a keep-size preallocation");
    bool uptodate = true;
    KT_EXPECT_EQ(t, spf_byte(f, 0, 0, &uptodate), 'x');
    KT_EXPECT(t, uptodate);
    spf_byte(f, 2, 0, &uptodate);
    KT_EXPECT(t, !uptodate);

    KT_EXPECT_EQ(t, spf_fallocate(f, 0, P, 2 * P + 1), 0);
    KT_EXPECT_EQ(t, file_inode(f)->i_size, 3 * P + 1);
    expect_counts(t, f, 4, 4, "after a growing preallocation");
    // Page 1 was preallocated before: this preallocation cleared it.
    KT_EXPECT_EQ(t, spf_byte(f, 1, 0, &uptodate), 0);
    KT_EXPECT(t, uptodate);

    KT_EXPECT_EQ(t, spf_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 9 * P), -ENOSPC);
    KT_EXPECT_EQ(t, spf_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, P), -EOPNOTSUPP);
    expect_counts(t, f, 4, 4, "after refused preallocations");
    spf_close(f);
    spf_unmount(&fs);
}

void caught(int) {}

struct falloc_job {
    struct file *file;
    loff_t off, len;
    bool signal_self; // a signal pending before the call
    long result;
};

int falloc_task(void *arg)
{
    auto *job = static_cast<falloc_job *>(arg);
    kernel_sigaction(SIGUSR1, caught);
    if (job->signal_self)
        send_sig(SIGUSR1, current, 1);
    job->result = spf_fallocate(job->file, FALLOC_FL_KEEP_SIZE, job->off, job->len);
    flush_signals(current);
    kernel_sigaction(SIGUSR1, SIG_IGN);
    return 0;
}

// A preallocation that fails takes back exactly the pages it added:
// pages that held data, earlier preallocations (also when the failure
// comes at the very first index, where the range to take back is empty)
// and the page at the failing index stay.
//
// The file before each case (4 pages long): page 1 preallocated, pages 2
// and 3 written ('D', 'E'), page 5 preallocated past the size.
void fallocate_failure_takes_back_only_its_pages(ktest *t)
{
    enum How { BLOCK_LIMIT, SIGNAL_FIRST, SIGNAL_MIDWAY };
    struct Case {
        const char *what;
        How how;
        loff_t off, len;
        int result;
        unsigned long cached; // bit i: page i cached afterwards
    } cases[] = {
        // Page 0 is new (the limit of 6 reached), page 1 is cleared,
        // page 4 is refused.
        {"block limit", BLOCK_LIMIT, 0, 6 * P, -ENOSPC, 0x2e},
        {"signal before the first page", SIGNAL_FIRST, 0, 2 * P, -EINTR, 0x2e},
        // Blocked on page 2's lock after adding page 0 (and clearing page
        // 1); the signal stops it at page 3.
        {"signal at an existing page", SIGNAL_MIDWAY, 0, 5 * P, -EINTR, 0x2e},
    };
    for (const Case &c : cases) {
        spf_instance fs;
        if (spf_mount(t, &fs, c.how == BLOCK_LIMIT ? 6 : 0))
            return;
        struct file *f = spf_file(t, &fs, 4 * P);
        bool ok = f && spf_fallocate(f, FALLOC_FL_KEEP_SIZE, P, P) == 0 &&
                  spf_fallocate(f, FALLOC_FL_KEEP_SIZE, 5 * P, P) == 0 && write_page(t, f, 2, 'D') &&
                  write_page(t, f, 3, 'E');
        if (!ok) {
            ktest_fail(t, __FILE__, __LINE__, "%s: set-up", c.what);
            spf_close(f);
            spf_unmount(&fs);
            return;
        }
        // Another file takes one more block: the limit case runs out
        // after two new pages.
        struct file *other = spf_file(t, &fs, P);
        if (other && !write_page(t, other, 0, 'o')) {
            spf_close(other);
            other = nullptr;
        }

        falloc_job job = {f, c.off, c.len, c.how == SIGNAL_FIRST, 0};
        long r;
        if (c.how == SIGNAL_MIDWAY) {
            struct page *held = find_lock_page(f->f_mapping, 2);
            task_struct *task = ktask_start(falloc_task, &job, "spf-falloc");
            // Wait until it added page 0 and sleeps on page 2's lock.
            for (int i = 0; i < 5000; i++) {
                if (f->f_mapping->nrpages == 5 && waitqueue_active(page_waitqueue(held)))
                    break;
                schedule_timeout_uninterruptible(1);
            }
            KT_EXPECT_EQ(t, f->f_mapping->nrpages, 5);
            send_sig(SIGUSR1, task, 1);
            unlock_page(held);
            put_page(held);
            ktask_wait_dead(task);
            r = job.result;
        } else if (c.how == SIGNAL_FIRST) {
            task_struct *task = ktask_start(falloc_task, &job, "spf-falloc");
            ktask_wait_dead(task);
            r = job.result;
        } else {
            r = spf_fallocate(f, FALLOC_FL_KEEP_SIZE, c.off, c.len);
        }
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %ld, expected %d", c.what, r, c.result);

        unsigned long cached = 0;
        for (unsigned long i = 0; i < 8; i++)
            if (spf_byte(f, i, 0) != -1)
                cached |= 1ul << i;
        if (cached != c.cached)
            ktest_fail(t, __FILE__, __LINE__, "%s: cached pages %#lx, expected %#lx", c.what, cached, c.cached);
        KT_EXPECT(t, spf_page_holds(f, 2, 0, PAGE_SIZE, 'D'));
        KT_EXPECT(t, spf_page_holds(f, 3, 0, PAGE_SIZE, 'E'));
        bool uptodate = true;
        spf_byte(f, 5, 0, &uptodate);
        KT_EXPECT(t, !uptodate); // the earlier preallocation past the failure: untouched
        unsigned long pages = (unsigned long)__builtin_popcountl(cached);
        expect_counts(t, f, pages, c.how == BLOCK_LIMIT ? (long long)pages + 1 : 0, c.what);
        KT_EXPECT_EQ(t, file_inode(f)->i_size, 4 * P);
        spf_close(other);
        spf_close(f);
        spf_unmount(&fs);
    }
}

// ---- Seeking for data and holes

// Layout (size 4 pages + 100): page 0 data, 1 hole, 2 preallocated (a
// hole to seeking), 3 and 4 data.
void seek_data_and_holes(ktest *t)
{
    const loff_t size = 4 * P + 100;
    struct Case {
        int whence;
        loff_t offset;
        loff_t result;
    } cases[] = {
        {SEEK_DATA, 0, 0},
        {SEEK_DATA, 10, 10},
        {SEEK_HOLE, 0, P},
        {SEEK_HOLE, P + 5, P + 5},
        {SEEK_DATA, P, 3 * P},       // past the hole and the preallocated page
        {SEEK_DATA, 2 * P + 7, 3 * P},
        {SEEK_HOLE, 2 * P + 7, 2 * P + 7},
        {SEEK_HOLE, 3 * P, size},    // data to the end: the hole is the end
        {SEEK_DATA, 4 * P + 50, 4 * P + 50}, // inside the last data page: itself
        {SEEK_HOLE, 4 * P + 50, size},
        {SEEK_DATA, size, -ENXIO},
        {SEEK_HOLE, size, -ENXIO},
        {SEEK_DATA, -1, -EINVAL},
        {SEEK_HOLE, -1, -EINVAL},
    };
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 0);
    bool ok = f && write_page(t, f, 0, 'a') && write_page(t, f, 3, 'c') && write_page(t, f, 4, 'd') &&
              spf_truncate(f, size) == 0 && spf_fallocate(f, FALLOC_FL_KEEP_SIZE, 2 * P, P) == 0;
    if (!ok) {
        ktest_fail(t, __FILE__, __LINE__, "set-up");
    } else {
        for (const Case &c : cases) {
            f->f_pos = 12345;
            loff_t r = f->f_op->llseek(f, c.offset, c.whence);
            if (r != c.result)
                ktest_fail(t, __FILE__, __LINE__, "%s at %lld: %lld, expected %lld",
                           c.whence == SEEK_DATA ? "SEEK_DATA" : "SEEK_HOLE", c.offset, r, c.result);
            if (f->f_pos != (c.result >= 0 ? c.result : 12345))
                ktest_fail(t, __FILE__, __LINE__, "position %lld after %lld", f->f_pos, c.result);
        }
        // The plain kinds still work (through the library's seek).
        KT_EXPECT_EQ(t, f->f_op->llseek(f, -10, SEEK_END), size - 10);
    }
    spf_close(f);

    // Data only at the start, a hole to the end: no data after it.
    f = spf_file(t, &fs, 0);
    if (f && write_page(t, f, 0, 'a') && spf_truncate(f, 3 * P) == 0) {
        KT_EXPECT_EQ(t, f->f_op->llseek(f, P, SEEK_DATA), -ENXIO);
        KT_EXPECT_EQ(t, f->f_op->llseek(f, 10, SEEK_HOLE), P);
        // A page preallocated past the size is no data inside it.
        KT_EXPECT_EQ(t, spf_fallocate(f, FALLOC_FL_KEEP_SIZE, 3 * P, P), 0);
        KT_EXPECT_EQ(t, f->f_op->llseek(f, P, SEEK_DATA), -ENXIO);
    }
    spf_close(f);
    spf_unmount(&fs);
}

// ---- The block limit

// At the limit a new page is refused only after the file's counts were
// brought up to date once: a page that left this file's cache without
// being counted frees its block for the retry; one of another file does
// not (only the file at hand is recounted).
void block_limit_recounts_once(ktest *t)
{
    struct Case {
        const char *what;
        bool stale_in_same_file;
        long result;
    } cases[] = {
        {"stale page in the same file", true, (long)PAGE_SIZE},
        {"stale page in another file", false, -ENOSPC},
    };
    for (const Case &c : cases) {
        spf_instance fs;
        if (spf_mount(t, &fs, 4))
            return;
        struct file *a = spf_file(t, &fs, 0);
        struct file *b = spf_file(t, &fs, 0);
        bool ok = a && b && write_page(t, a, 0, 'a') && write_page(t, a, 1, 'a') && write_page(t, a, 2, 'a') &&
                  write_page(t, b, 0, 'b');
        if (!ok) {
            ktest_fail(t, __FILE__, __LINE__, "%s: set-up", c.what);
        } else {
            // A page dropped from the cache behind tmpfs's back, as an
            // error removal would: its block is not given back yet.
            struct file *victim = c.stale_in_same_file ? a : b;
            unsigned long vindex = c.stale_in_same_file ? 1 : 0;
            struct page *page = find_lock_page(victim->f_mapping, vindex);
            KT_EXPECT(t, page != nullptr);
            if (page) {
                KT_EXPECT_EQ(t, generic_error_remove_page(victim->f_mapping, page), 0);
                unlock_page(page);
                put_page(page);
            }
            KT_EXPECT_EQ(t, spf_count(a).used, 4);

            void *buf = kzalloc(PAGE_SIZE, GFP_KERNEL_CTX);
            long r = buf ? (long)spf_write(a, buf, PAGE_SIZE, 5 * P) : -ENOMEM;
            kfree(buf);
            if (r != c.result)
                ktest_fail(t, __FILE__, __LINE__, "%s: write %ld, expected %ld", c.what, r, c.result);
            // Either 0, 2 and 5 (the stale block reused), or 0, 1 and 2
            // with b's dropped page still counted.
            expect_counts(t, a, 3, 4, c.what);
        }
        spf_close(a);
        spf_close(b);
        spf_unmount(&fs);
    }
}

// ---- Seals on the write path

void seals_on_the_write_path(ktest *t)
{
    struct Case {
        const char *what;
        unsigned int seals;
        enum { WRITE, FALLOCATE, TRUNCATE, PUNCH_HOLE } op;
        loff_t pos, len; // for TRUNCATE: len is the new size
        long result;
    } cases[] = {
        {"write, write-sealed", F_SEAL_WRITE, Case::WRITE, 0, 10, -EPERM},
        {"punch, write-sealed", F_SEAL_WRITE, Case::PUNCH_HOLE, 0, P, -EPERM},
        {"write inside, grow-sealed", F_SEAL_GROW, Case::WRITE, 100, 10, 10},
        {"write at the end, grow-sealed", F_SEAL_GROW, Case::WRITE, 2 * P, 10, -EPERM},
        // Written page by page: the part inside goes, the rest is refused.
        {"write across the end, grow-sealed", F_SEAL_GROW, Case::WRITE, 2 * P - 5, 10, 5},
        {"preallocate past the end, grow-sealed", F_SEAL_GROW, Case::FALLOCATE, P, 2 * P, -EPERM},
        {"preallocate inside, grow-sealed", F_SEAL_GROW, Case::FALLOCATE, 0, P, 0},
        {"grow, grow-sealed", F_SEAL_GROW, Case::TRUNCATE, 0, 3 * P, -EPERM},
        {"shrink, grow-sealed", F_SEAL_GROW, Case::TRUNCATE, 0, P, 0},
        {"shrink, shrink-sealed", F_SEAL_SHRINK, Case::TRUNCATE, 0, P, -EPERM},
        {"grow, shrink-sealed", F_SEAL_SHRINK, Case::TRUNCATE, 0, 3 * P, 0},
    };
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    char buf[16];
    memset(buf, 'w', sizeof(buf));
    for (const Case &c : cases) {
        struct file *f = spf_file(t, &fs, 0);
        if (!f || !write_page(t, f, 0, 'o') || !write_page(t, f, 1, 'o')) {
            spf_close(f);
            break;
        }
        SHMEM_I(file_inode(f))->seals = c.seals;
        long r = 0;
        switch (c.op) {
        case Case::WRITE:
            r = (long)spf_write(f, buf, (size_t)c.len, c.pos);
            break;
        case Case::FALLOCATE:
            r = spf_fallocate(f, 0, c.pos, c.len);
            break;
        case Case::PUNCH_HOLE:
            r = spf_fallocate(f, PUNCH, c.pos, c.len);
            break;
        case Case::TRUNCATE:
            r = spf_truncate(f, c.len);
            break;
        }
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, r, c.result);
        loff_t size = file_inode(f)->i_size;
        if (c.seals & F_SEAL_GROW)
            KT_EXPECT(t, size <= 2 * P);
        if (c.result < 0) {
            // Refused: nothing changed.
            KT_EXPECT_EQ(t, size, 2 * P);
            KT_EXPECT(t, spf_page_holds(f, 0, 0, PAGE_SIZE, 'o'));
            KT_EXPECT(t, spf_page_holds(f, 1, 0, PAGE_SIZE, 'o'));
        }
        spf_close(f);
    }
    spf_unmount(&fs);
}

// ---- Swap-out without swap

// With no swap (and for a locked file) the page stays: dirty, in the
// cache; reclaim gets it back locked to keep it active, anyone else gets
// it unlocked.
void writepage_keeps_the_page(ktest *t)
{
    struct Case {
        const char *what;
        bool for_reclaim;
        bool locked_file;
        int result;
    } cases[] = {
        {"reclaim", true, false, AOP_WRITEPAGE_ACTIVATE},
        {"reclaim, locked file", true, true, AOP_WRITEPAGE_ACTIVATE},
        {"not reclaim", false, false, 0},
    };
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    for (const Case &c : cases) {
        struct file *f = spf_file(t, &fs, 0);
        if (!f || !write_page(t, f, 0, 's')) {
            spf_close(f);
            break;
        }
        struct shmem_inode_info *info = SHMEM_I(file_inode(f));
        if (c.locked_file)
            info->flags |= VMA_LOCKED;
        struct page *page = find_lock_page(f->f_mapping, 0);
        if (!page) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no page", c.what);
            spf_close(f);
            break;
        }
        ClearPageDirty(page); // as reclaim's clear_page_dirty_for_io would
        struct writeback_control wbc = {};
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.nr_to_write = 1;
        wbc.for_reclaim = c.for_reclaim;
        int r = f->f_mapping->a_ops->writepage(page, &wbc);
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, r, c.result);
        KT_EXPECT(t, PageDirty(page));
        KT_EXPECT_EQ(t, PageLocked(page), c.for_reclaim);
        KT_EXPECT(t, page->mapping == f->f_mapping);
        if (PageLocked(page))
            unlock_page(page);
        put_page(page);
        KT_EXPECT(t, spf_page_holds(f, 0, 0, PAGE_SIZE, 's'));
        expect_counts(t, f, 1, 0, c.what);
        info->flags &= ~VMA_LOCKED;
        spf_close(f);
    }
    spf_unmount(&fs);
}

} // namespace

KTEST_SUITE(shmem_pages, KTEST_CASE(hole_reads_allocate_only_for_kernel_readers), KTEST_CASE(kernel_page_lookup),
            KTEST_CASE(writes_and_truncation_keep_counts), KTEST_CASE(punch_frees_whole_pages_zeroes_partial),
            KTEST_CASE(fallocate_preallocates), KTEST_CASE(fallocate_failure_takes_back_only_its_pages),
            KTEST_CASE(seek_data_and_holes), KTEST_CASE(block_limit_recounts_once),
            KTEST_CASE(seals_on_the_write_path), KTEST_CASE(writepage_keeps_the_page));
