// Direct I/O on tbfs files, for 1 KiB and 4 KiB filesystem blocks on
// disks of 512-byte and 4 KiB sectors.  Kernel buffers are handed over as
// page vectors, so the requests take the same path as pinned user pages.
// Unallocated disk blocks hold a marker byte: a block handed to a file
// without its unwritten parts zeroed shows it.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/bvec.h>
#include <tovix/completion.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "tbfs_fixture.h"

namespace {

struct config {
    const char *name;
    unsigned int bs;
    unsigned int lbs;
};
constexpr config configs[] = {
    {"4k blocks, 512 sectors", 4096, 512},
    {"1k blocks, 512 sectors", 1024, 512},
    {"4k blocks, 4k sectors", 4096, 4096},
};

constexpr unsigned int BUF_ORDER = 4; // 64 KiB
constexpr size_t BUF_SIZE = PAGE_SIZE << BUF_ORDER;

#define EXPECT_BYTES(t, cfg, what, b, len, seed, from)                                                        \
    do {                                                                                                       \
        long m_ = tbfs_fix_mismatch(b, len, seed, from);                                                                \
        if (m_ >= 0)                                                                                           \
            ktest_fail(t, __FILE__, __LINE__, "%s: %s: byte %ld is 0x%x", (cfg).name, what, m_, (b)[m_]);      \
    } while (0)

#define EXPECT_RET(t, cfg, what, got, want)                                                                    \
    do {                                                                                                       \
        long g_ = (long)(got), w_ = (long)(want);                                                              \
        if (g_ != w_)                                                                                          \
            ktest_fail(t, __FILE__, __LINE__, "%s: %s: %ld, want %ld", (cfg).name, what, g_, w_);             \
    } while (0)

struct buffers {
    unsigned char *a = nullptr, *b = nullptr;
    buffers()
    {
        a = (unsigned char *)vmalloc(BUF_SIZE);
        b = (unsigned char *)vmalloc(BUF_SIZE);
    }
    ~buffers()
    {
        vfree(a);
        vfree(b);
    }
};

template <typename Body> void for_each_config(ktest *t, Body body)
{
    buffers buf;
    if (!buf.a || !buf.b) {
        ktest_fail(t, __FILE__, __LINE__, "no buffers");
        return;
    }
    for (const config &c : configs) {
        tbfs_fix f;
        if (tbfs_fix_mount(t, &f, c.bs, c.lbs, 4))
            continue;
        body(f, c, buf);
        tbfs_fix_unmount(&f);
    }
}

loff_t size_of(struct file *file) { return i_size_read(file_inode(file)); }

// ---- Cases.

// Alignment to the filesystem block, else to the device's sector, else
// -EINVAL with nothing written; data written at a sector inside a new
// block comes back with the rest of the block zeroed.
void alignment_rules(ktest *t)
{
    static const struct {
        unsigned int pos, buf_off, len;
    } cases[] = {
        {0, 0, 4096},   {512, 0, 512}, {0, 512, 2048}, {1536, 0, 1024},
        {0, 0, 700},    {100, 0, 512}, {0, 100, 512},  {4096, 0, 8192},
    };
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            const auto &k = cases[i];
            unsigned int unit = ((k.pos | k.buf_off | k.len) % c.bs == 0) ? c.bs : c.lbs;
            bool ok = (k.pos | k.buf_off | k.len) % unit == 0;
            char name[8] = {'a', (char)('0' + i), 0};
            struct file *w = tbfs_fix_create(&f, name, O_RDWR | O_DIRECT);
            if (IS_ERR(w)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: create: %ld", c.name, PTR_ERR(w));
                continue;
            }
            tbfs_fix_fill(buf.a + k.buf_off, k.len, (unsigned char)(i + 1));
            EXPECT_RET(t, c, "direct write", tbfs_fix_rw(w, WRITE, k.pos, buf.a + k.buf_off, k.len),
                       ok ? (long)k.len : -EINVAL);
            EXPECT_RET(t, c, "size after the write", size_of(w), ok ? k.pos + k.len : 0);
            if (ok) {
                // Back through the page cache: the head of the first block is zeros.
                struct file *r = tbfs_fix_open(&f, name, O_RDONLY);
                memset(buf.b, 0xee, BUF_SIZE);
                EXPECT_RET(t, c, "buffered read", tbfs_fix_rw(r, READ, 0, buf.b, k.pos + k.len), k.pos + k.len);
                EXPECT_BYTES(t, c, "head before the write", buf.b, k.pos, 0, 0);
                EXPECT_BYTES(t, c, "written bytes", buf.b + k.pos, k.len, i + 1, 0);
                fsfix_close(r);
                // And direct, with the same alignment, asking for more than there is.
                memset(buf.b, 0xee, BUF_SIZE);
                EXPECT_RET(t, c, "direct read", tbfs_fix_rw(w, READ, k.pos, buf.b + k.buf_off, k.len + unit), k.len);
                EXPECT_BYTES(t, c, "direct read bytes", buf.b + k.buf_off, k.len, i + 1, 0);
            } else {
                EXPECT_RET(t, c, "misaligned direct read", tbfs_fix_rw(w, READ, k.pos, buf.b + k.buf_off, k.len),
                           -EINVAL);
            }
            fsfix_close(w);
        }
    });
}

// Holes inside the file read as zeros; the read stops at the size; reads
// from the end on return 0.
void reads_holes_and_eof(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        unsigned int bs = c.bs;
        struct file *b = tbfs_fix_create(&f, "holes", O_RDWR);
        struct file *d = tbfs_fix_open(&f, "holes", O_RDONLY | O_DIRECT);
        if (IS_ERR(b) || IS_ERR(d)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: open", c.name);
            return;
        }
        // Block 0 and half of block 3 through the page cache, not synced:
        // the direct reads must write them back first.
        tbfs_fix_fill(buf.a, bs, 1);
        EXPECT_RET(t, c, "buffered write", tbfs_fix_rw(b, WRITE, 0, buf.a, bs), bs);
        tbfs_fix_fill(buf.a, bs / 2, 2);
        EXPECT_RET(t, c, "buffered write", tbfs_fix_rw(b, WRITE, 3 * bs, buf.a, bs / 2), bs / 2);
        loff_t size = 3 * bs + bs / 2;

        memset(buf.b, 0xee, BUF_SIZE);
        EXPECT_RET(t, c, "read of everything", tbfs_fix_rw(d, READ, 0, buf.b, 6 * bs), size);
        EXPECT_BYTES(t, c, "block 0", buf.b, bs, 1, 0);
        EXPECT_BYTES(t, c, "hole", buf.b + bs, 2 * bs, 0, 0);
        EXPECT_BYTES(t, c, "last half block", buf.b + 3 * bs, bs / 2, 2, 0);
        // The tail of the last block may be filled; nothing past it is.
        for (unsigned int i = 4 * bs; i < 6 * bs; i++)
            if (buf.b[i] != 0xee) {
                ktest_fail(t, __FILE__, __LINE__, "%s: byte %u past the last block was read into", c.name, i);
                break;
            }

        memset(buf.b, 0xee, BUF_SIZE);
        EXPECT_RET(t, c, "read from the last block", tbfs_fix_rw(d, READ, 3 * bs, buf.b, 2 * bs), bs / 2);
        EXPECT_BYTES(t, c, "last block", buf.b, bs / 2, 2, 0);
        EXPECT_RET(t, c, "read at the end", tbfs_fix_rw(d, READ, 4 * bs, buf.b, bs), 0);
        EXPECT_RET(t, c, "read of the hole only", tbfs_fix_rw(d, READ, bs, buf.b, 2 * bs), 2 * bs);
        EXPECT_BYTES(t, c, "hole only", buf.b, 2 * bs, 0, 0);
        // Nothing was allocated for the hole.
        EXPECT_RET(t, c, "bmap of the hole", bmap(file_inode(b), 1), 0);
        EXPECT_RET(t, c, "size", size_of(b), size);
        fsfix_close(d);
        fsfix_close(b);
    });
}

// A direct write that extends the file goes to disk; one that meets a
// hole inside the file completes through the page cache, and either way
// all of it is written.
void writes_extend_and_fill_holes(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        unsigned int bs = c.bs;
        struct file *d = tbfs_fix_create(&f, "grow", O_RDWR | O_DIRECT);
        if (IS_ERR(d)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: create", c.name);
            return;
        }
        tbfs_fix_fill(buf.a, 3 * bs, 3);
        EXPECT_RET(t, c, "extending write", tbfs_fix_rw(d, WRITE, 0, buf.a, 3 * bs), 3 * bs);
        EXPECT_RET(t, c, "size", size_of(d), 3 * bs);
        // On the disk, not only in a cache.
        for (unsigned int blk = 0; blk < 3; blk++) {
            sector_t where = bmap(file_inode(d), blk);
            if (!where) {
                ktest_fail(t, __FILE__, __LINE__, "%s: block %u unmapped", c.name, blk);
                continue;
            }
            tbfs_fix_disk(&f, where, 0, buf.b, bs);
            EXPECT_BYTES(t, c, "disk block", buf.b, bs, 3, (size_t)blk * bs);
        }
        fsfix_close(d);

        // Past the end with a gap: the gap is no part of the old size, so
        // the write goes direct and the gap reads as zeros.
        d = tbfs_fix_create(&f, "gap", O_RDWR | O_DIRECT);
        tbfs_fix_fill(buf.a, bs, 15);
        EXPECT_RET(t, c, "write past a gap", tbfs_fix_rw(d, WRITE, 3 * bs, buf.a, bs), bs);
        EXPECT_RET(t, c, "size", size_of(d), 4 * bs);
        EXPECT_RET(t, c, "bmap of the gap", bmap(file_inode(d), 1), 0);
        memset(buf.b, 0xee, BUF_SIZE);
        EXPECT_RET(t, c, "read over the gap", tbfs_fix_rw(d, READ, 0, buf.b, 4 * bs), 4 * bs);
        EXPECT_BYTES(t, c, "gap", buf.b, 3 * bs, 0, 0);
        EXPECT_BYTES(t, c, "after the gap", buf.b + 3 * bs, bs, 15, 0);
        fsfix_close(d);

        // Blocks 0-3 holes under the size; block 4 written.
        struct file *b = tbfs_fix_create(&f, "holey", O_RDWR);
        d = tbfs_fix_open(&f, "holey", O_RDWR | O_DIRECT);
        tbfs_fix_fill(buf.a, bs, 4);
        EXPECT_RET(t, c, "buffered write", tbfs_fix_rw(b, WRITE, 4 * bs, buf.a, bs), bs);
        tbfs_fix_fill(buf.a, 2 * bs, 5);
        EXPECT_RET(t, c, "write into the hole", tbfs_fix_rw(d, WRITE, bs, buf.a, 2 * bs), 2 * bs);
        // Block 2 is mapped now, 3 still a hole, 4 mapped: part direct, part buffered.
        tbfs_fix_fill(buf.a, 3 * bs, 6);
        EXPECT_RET(t, c, "write over mapped and hole", tbfs_fix_rw(d, WRITE, 2 * bs, buf.a, 3 * bs), 3 * bs);
        EXPECT_RET(t, c, "size", size_of(d), 5 * bs);
        fsfix_close(d);
        fsfix_close(b);

        if (tbfs_fix_remount(t, &f))
            return;
        d = tbfs_fix_open(&f, "holey", O_RDONLY | O_DIRECT);
        memset(buf.b, 0xee, BUF_SIZE);
        EXPECT_RET(t, c, "read back", tbfs_fix_rw(d, READ, 0, buf.b, 6 * bs), 5 * bs);
        EXPECT_BYTES(t, c, "block 0 (hole)", buf.b, bs, 0, 0);
        EXPECT_BYTES(t, c, "block 1", buf.b + bs, bs, 5, 0);
        EXPECT_BYTES(t, c, "blocks 2-4", buf.b + 2 * bs, 3 * bs, 6, 0);
        fsfix_close(d);
    });
}

// Direct and buffered access to one file see each other's data at once.
void cached_pages_stay_coherent(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        unsigned int len = 2 * PAGE_SIZE;
        struct file *b = tbfs_fix_create(&f, "both", O_RDWR);
        struct file *d = tbfs_fix_open(&f, "both", O_RDWR | O_DIRECT);
        if (IS_ERR(b) || IS_ERR(d)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: open", c.name);
            return;
        }
        static const struct {
            bool direct_write;
            unsigned char seed;
        } steps[] = {{false, 7}, {true, 8}, {false, 9}, {true, 10}, {true, 11}, {false, 12}};
        for (const auto &s : steps) {
            tbfs_fix_fill(buf.a, len, s.seed);
            EXPECT_RET(t, c, "write", tbfs_fix_rw(s.direct_write ? d : b, WRITE, 0, buf.a, len), len);
            // Read through the other way first, then the same way.
            struct file *order[2] = {s.direct_write ? b : d, s.direct_write ? d : b};
            for (struct file *r : order) {
                memset(buf.b, 0xee, len);
                EXPECT_RET(t, c, "read", tbfs_fix_rw(r, READ, 0, buf.b, len), len);
                EXPECT_BYTES(t, c, r == d ? "direct read after a write" : "cached read after a write", buf.b, len,
                             s.seed, 0);
            }
        }
        fsfix_close(d);
        fsfix_close(b);
    });
}

// A direct write of one sector into the middle of a new 4 KiB block:
// the block's head and tail are zeroed on the disk.
void new_block_zeroed_around_a_sector(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        if (c.lbs != 512)
            return;
        unsigned int bs = c.bs;
        unsigned int pos = bs + (bs > 1024 ? 1024 : 512);
        struct file *d = tbfs_fix_create(&f, "mid", O_RDWR | O_DIRECT);
        if (IS_ERR(d))
            return;
        tbfs_fix_fill(buf.a, 512, 13);
        EXPECT_RET(t, c, "sector write", tbfs_fix_rw(d, WRITE, pos, buf.a, 512), 512);
        EXPECT_RET(t, c, "size", size_of(d), pos + 512);
        EXPECT_RET(t, c, "bmap of block 0", bmap(file_inode(d), 0), 0);
        sector_t where = bmap(file_inode(d), 1);
        if (where) {
            tbfs_fix_disk(&f, where, 0, buf.b, bs);
            unsigned int in = pos - bs;
            EXPECT_BYTES(t, c, "block head", buf.b, in, 0, 0);
            EXPECT_BYTES(t, c, "the sector", buf.b + in, 512, 13, 0);
            EXPECT_BYTES(t, c, "block tail", buf.b + in + 512, bs - in - 512, 0, 0);
        } else {
            ktest_fail(t, __FILE__, __LINE__, "%s: block 1 unmapped", c.name);
        }
        fsfix_close(d);
    });
}

// Sector writes into a block the file already has: the rest of the block
// keeps its data (nothing is zeroed around them), also past the old end
// of the file inside its last block.
void sector_writes_into_mapped_blocks(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        if (c.lbs != 512 || c.bs == 512)
            return;
        unsigned int bs = c.bs;
        struct file *b = tbfs_fix_create(&f, "mapped", O_RDWR);
        struct file *d = IS_ERR(b) ? b : tbfs_fix_open(&f, "mapped", O_RDWR | O_DIRECT);
        if (IS_ERR(d)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: open", c.name);
            if (!IS_ERR(b))
                fsfix_close(b);
            return;
        }
        // A whole block and the head of the next.
        unsigned int size = bs + 700;
        tbfs_fix_fill(buf.a, size, 17);
        EXPECT_RET(t, c, "buffered write", tbfs_fix_rw(b, WRITE, 0, buf.a, size), size);
        EXPECT_RET(t, c, "fsync", vfs_fsync(b, 0), 0);
        // One sector inside block 0, one in block 1 past the end.
        tbfs_fix_fill(buf.a, 512, 18);
        EXPECT_RET(t, c, "sector write inside", tbfs_fix_rw(d, WRITE, 512, buf.a, 512), 512);
        EXPECT_RET(t, c, "sector write past the end", tbfs_fix_rw(d, WRITE, bs + 1024, buf.a, 512), 512);
        EXPECT_RET(t, c, "size", size_of(d), bs + 1536);
        memset(buf.b, 0xee, BUF_SIZE);
        EXPECT_RET(t, c, "read back", tbfs_fix_rw(b, READ, 0, buf.b, bs + 1536), bs + 1536);
        EXPECT_BYTES(t, c, "head of block 0", buf.b, 512, 17, 0);
        EXPECT_BYTES(t, c, "the sector", buf.b + 512, 512, 18, 0);
        EXPECT_BYTES(t, c, "rest of block 0", buf.b + 1024, bs - 1024, 17, 1024);
        EXPECT_BYTES(t, c, "old data of block 1", buf.b + bs, 700, 17, bs);
        EXPECT_BYTES(t, c, "old end to the sector", buf.b + bs + 700, 1024 - 700, 0, 0);
        EXPECT_BYTES(t, c, "sector past the old end", buf.b + bs + 1024, 512, 18, 0);
        fsfix_close(d);
        fsfix_close(b);
    });
}

// Sectors gathered from and scattered over four pages in a shuffled
// order: pieces that happen to follow each other in a page and on disk
// share a bio segment, the others start new ones; each sector still
// lands in its place.  Sector-sized pieces need 512-byte sectors.
void scattered_sectors(ktest *t)
{
    constexpr unsigned int N = 24; // sectors
    struct page *pages[4] = {};
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL_CTX);
    struct bio_vec vec[N];
    // Groups of three neighbouring sectors, group g in page g % 4: the
    // first four groups at slots 3-5, the next four back at slots 0-2.
    for (unsigned int i = 0; i < N; i++) {
        unsigned int g = i / 3;
        vec[i].bv_page = pages[g % 4];
        vec[i].bv_offset = ((1 - g / 4) * 3 + i % 3) * 512;
        vec[i].bv_len = 512;
    }

    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &buf) {
        struct file *d = tbfs_fix_create(&f, "scatter", O_RDWR | O_DIRECT);
        if (IS_ERR(d))
            return;
        for (unsigned int i = 0; i < N; i++)
            tbfs_fix_fill((unsigned char *)page_address(vec[i].bv_page) + vec[i].bv_offset, 512, 16, (size_t)i * 512);
        long want = c.lbs == 512 ? (long)(N * 512) : -EINVAL;
        // At block 1 of the file, so that block 0 stays a hole.
        loff_t pos = c.bs;
        EXPECT_RET(t, c, "gathered write", tbfs_fix_rw_vec(d, WRITE, pos, vec, N, N * 512), want);
        if (want > 0) {
            memset(buf.b, 0xee, N * 512);
            EXPECT_RET(t, c, "contiguous read", tbfs_fix_rw(d, READ, pos, buf.b, N * 512), N * 512);
            EXPECT_BYTES(t, c, "gathered sectors", buf.b, N * 512, 16, 0);
            for (auto *p : pages)
                memset(page_address(p), 0xee, PAGE_SIZE);
            EXPECT_RET(t, c, "scattered read", tbfs_fix_rw_vec(d, READ, pos, vec, N, N * 512), N * 512);
            for (unsigned int i = 0; i < N; i++)
                EXPECT_BYTES(t, c, "scattered sector", (unsigned char *)page_address(vec[i].bv_page) + vec[i].bv_offset,
                             512, 16, (size_t)i * 512);
        }
        fsfix_close(d);
    });
    for (auto *p : pages)
        __free_page(p);
}

// Requests of 1 MiB cross the blocks where the file's map moves to map
// blocks (one and two levels), so the disk runs break there; every byte
// still lands where bmap says and reads back, direct and cached.
void large_requests_cross_map_blocks(ktest *t)
{
    constexpr size_t BIG = 1 << 20;
    auto *big = (unsigned char *)vmalloc(BIG);
    auto *back = (unsigned char *)vmalloc(BIG);
    if (!big || !back) {
        ktest_fail(t, __FILE__, __LINE__, "no buffers");
        vfree(big);
        vfree(back);
        return;
    }
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &) {
        unsigned int bs = c.bs;
        struct file *d = tbfs_fix_create(&f, "big", O_RDWR | O_DIRECT);
        if (IS_ERR(d))
            return;
        tbfs_fix_fill(big, BIG, 14);
        EXPECT_RET(t, c, "1 MiB direct write", tbfs_fix_rw(d, WRITE, 0, big, BIG), BIG);
        struct inode *inode = file_inode(d);
        unsigned int nblocks = (unsigned int)(BIG / bs);
        const unsigned int probes[] = {0, 19, 20, 21, 275, 276, 277, nblocks - 1};
        for (unsigned int blk : probes) {
            if (blk >= nblocks)
                continue;
            sector_t where = bmap(inode, blk);
            if (!where) {
                ktest_fail(t, __FILE__, __LINE__, "%s: block %u unmapped", c.name, blk);
                continue;
            }
            tbfs_fix_disk(&f, where, 0, back, bs);
            EXPECT_BYTES(t, c, "disk block", back, bs, 14, (size_t)blk * bs);
        }
        memset(back, 0xee, BIG);
        EXPECT_RET(t, c, "1 MiB direct read", tbfs_fix_rw(d, READ, 0, back, BIG), BIG);
        EXPECT_BYTES(t, c, "direct read", back, BIG, 14, 0);
        // A read that starts just before the first map block.
        memset(back, 0xee, 64 * 1024);
        EXPECT_RET(t, c, "read across block 20", tbfs_fix_rw(d, READ, 18 * bs, back, 64 * 1024), 64 * 1024);
        EXPECT_BYTES(t, c, "read across block 20", back, 64 * 1024, 14, 18 * bs);
        fsfix_close(d);
        if (tbfs_fix_remount(t, &f))
            return;
        struct file *b = tbfs_fix_open(&f, "big", O_RDONLY);
        memset(back, 0xee, BIG);
        EXPECT_RET(t, c, "cached read", tbfs_fix_rw(b, READ, 0, back, BIG), BIG);
        EXPECT_BYTES(t, c, "cached read after a remount", back, BIG, 14, 0);
        fsfix_close(b);
    });
    vfree(big);
    vfree(back);
}

// Several threads at once, each on a file of its own and on its own part
// of a shared file, alternating direct and buffered writes and reads.
struct mix_ctx {
    tbfs_fix *f;
    struct file *shared_direct, *shared_cached;
    atomic_t errors;
    atomic_t done;
    int nthreads;
    int next_id;
    struct completion all;
    int first_failed; // set once
    char first[96];
};

void mix_fail(mix_ctx *c, int id, int round, int k, const char *what, long v)
{
    atomic_inc(&c->errors);
    if (!__atomic_exchange_n(&c->first_failed, 1, __ATOMIC_ACQ_REL))
        snprintf(c->first, sizeof(c->first), "thread %d round %d %s: %s %ld", id, round, k ? "shared" : "own", what, v);
}

constexpr size_t MIX_LEN = 16 * 1024;

int mix_thread(void *data)
{
    auto *c = (mix_ctx *)data;
    int id = __atomic_fetch_add(&c->next_id, 1, __ATOMIC_RELAXED);
    auto *w = (unsigned char *)vmalloc(MIX_LEN);
    auto *r = (unsigned char *)vmalloc(MIX_LEN);
    char name[8] = {'m', (char)('0' + id), 0};
    struct file *own_d = tbfs_fix_create(c->f, name, O_RDWR | O_DIRECT);
    struct file *own_b = IS_ERR(own_d) ? own_d : tbfs_fix_open(c->f, name, O_RDWR);
    if (!w || !r || IS_ERR(own_d) || IS_ERR(own_b)) {
        atomic_inc(&c->errors);
    } else {
        for (int round = 0; round < 16; round++) {
            bool direct_write = round & 1;
            unsigned char seed = (unsigned char)(id * 40 + round + 1); // never 0: that means zeros
            // Own file: anywhere in the first 8 regions; shared: region id.
            loff_t own_pos = (loff_t)((round * 5 + id) % 8) * MIX_LEN;
            loff_t shared_pos = (loff_t)id * MIX_LEN;
            struct file *targets[2][2] = {{own_d, own_b}, {c->shared_direct, c->shared_cached}};
            loff_t pos[2] = {own_pos, shared_pos};
            for (int k = 0; k < 2; k++) {
                tbfs_fix_fill(w, MIX_LEN, seed, (size_t)pos[k]);
                struct file *wf = targets[k][direct_write ? 0 : 1], *rf = targets[k][direct_write ? 1 : 0];
                ssize_t n = tbfs_fix_rw(wf, WRITE, pos[k], w, MIX_LEN);
                if (n != (ssize_t)MIX_LEN)
                    mix_fail(c, id, round, k, direct_write ? "direct write" : "cached write", (long)n);
                memset(r, 0xee, MIX_LEN);
                n = tbfs_fix_rw(rf, READ, pos[k], r, MIX_LEN);
                long bad = tbfs_fix_mismatch(r, MIX_LEN, seed, (size_t)pos[k]);
                if (n != (ssize_t)MIX_LEN)
                    mix_fail(c, id, round, k, direct_write ? "cached read" : "direct read", (long)n);
                else if (bad >= 0)
                    mix_fail(c, id, round, k, direct_write ? "cached read, byte" : "direct read, byte", bad);
            }
        }
    }
    if (!IS_ERR_OR_NULL(own_b))
        fsfix_close(own_b);
    if (!IS_ERR_OR_NULL(own_d))
        fsfix_close(own_d);
    vfree(w);
    vfree(r);
    if (atomic_add_return(1, &c->done) == c->nthreads)
        complete(&c->all);
    return 0;
}

void concurrent_direct_and_cached(ktest *t)
{
    for_each_config(t, [&](tbfs_fix &f, const config &c, buffers &) {
        mix_ctx m{};
        m.f = &f;
        m.nthreads = 4;
        init_completion(&m.all);
        m.shared_direct = tbfs_fix_create(&f, "shared", O_RDWR | O_DIRECT);
        m.shared_cached = IS_ERR(m.shared_direct) ? m.shared_direct : tbfs_fix_open(&f, "shared", O_RDWR);
        if (IS_ERR(m.shared_direct) || IS_ERR(m.shared_cached)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: shared file", c.name);
            if (!IS_ERR(m.shared_direct))
                fsfix_close(m.shared_direct);
            return;
        }
        for (int i = 0; i < m.nthreads; i++) {
            struct task_struct *k = kthread_create(mix_thread, &m, "dio_mix/%d", i);
            kthread_bind(k, (unsigned int)i % num_online_cpus());
            wake_up_process(k);
        }
        wait_for_completion(&m.all);
        if (atomic_read(&m.errors))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d failed steps, first %s", c.name, atomic_read(&m.errors),
                       m.first);
        fsfix_close(m.shared_cached);
        fsfix_close(m.shared_direct);
    });
}

} // namespace

KTEST_SUITE(dio, KTEST_CASE(alignment_rules), KTEST_CASE(reads_holes_and_eof), KTEST_CASE(writes_extend_and_fill_holes),
            KTEST_CASE(cached_pages_stay_coherent), KTEST_CASE(new_block_zeroed_around_a_sector),
            KTEST_CASE(sector_writes_into_mapped_blocks), KTEST_CASE(scattered_sectors), KTEST_CASE(large_requests_cross_map_blocks), KTEST_CASE(concurrent_direct_and_cached));
