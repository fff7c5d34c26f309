// The pipe's page stash: the pages reads free serve the writes after
// them instead of the page allocator, the stash never outgrows the ring,
// and a smaller ring gives the surplus back.
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

namespace {

struct pipe_case {
    struct file *files[2] = {nullptr, nullptr};
    struct pipe_inode_info *pipe = nullptr;
    char *buf = nullptr;

    bool open(ktest *t)
    {
        buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
        KT_EXPECT(t, buf != nullptr);
        int err = create_pipe_files(files, O_NONBLOCK);
        KT_EXPECT_EQ(t, err, 0);
        if (!buf || err)
            return false;
        pipe = get_pipe_info(files[0]);
        return true;
    }
    ~pipe_case()
    {
        for (struct file *f : files)
            if (f)
                fput(f);
        kfree(buf);
    }
    // Whole pages, each a new slot; false at the first short transfer.
    bool write_pages(unsigned int n)
    {
        for (unsigned int i = 0; i < n; i++) {
            loff_t pos = 0;
            memset(buf, (int)(i + 1), PAGE_SIZE);
            if (vfs_write(files[1], buf, PAGE_SIZE, &pos) != (ssize_t)PAGE_SIZE)
                return false;
        }
        return true;
    }
    bool read_pages(unsigned int n)
    {
        for (unsigned int i = 0; i < n; i++) {
            loff_t pos = 0;
            if (vfs_read(files[0], buf, PAGE_SIZE, &pos) != (ssize_t)PAGE_SIZE)
                return false;
        }
        return true;
    }
    bool holds(struct page *page) const
    {
        for (unsigned int i = 0; i < pipe->buffers; i++)
            if (pipe->bufs[i].ops && pipe->bufs[i].page == page)
                return true;
        return false;
    }
};

void freed_pages_serve_later_writes(ktest *t)
{
    pipe_case c;
    if (!c.open(t))
        return;
    const unsigned int slots = c.pipe->buffers;
    KT_EXPECT(t, c.write_pages(slots));
    struct page *first[PIPE_DEF_BUFFERS];
    for (unsigned int i = 0; i < slots && i < PIPE_DEF_BUFFERS; i++)
        first[i] = c.pipe->bufs[pipe_slot(c.pipe, c.pipe->curbuf, i)].page;
    KT_EXPECT(t, c.read_pages(slots));
    KT_EXPECT_EQ(t, c.pipe->nrbufs, 0u);
    KT_EXPECT_EQ(t, c.pipe->nr_stash, slots);

    // The second fill takes every page of the first back.
    KT_EXPECT(t, c.write_pages(slots));
    KT_EXPECT_EQ(t, c.pipe->nr_stash, 0u);
    unsigned int reused = 0;
    for (unsigned int i = 0; i < slots && i < PIPE_DEF_BUFFERS; i++)
        reused += c.holds(first[i]);
    KT_EXPECT_EQ(t, reused, slots);
    // And the data is the second fill's, in order.
    for (unsigned int i = 0; i < slots; i++) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, vfs_read(c.files[0], c.buf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
        KT_EXPECT(t, c.buf[0] == (char)(i + 1) && c.buf[PAGE_SIZE - 1] == (char)(i + 1));
    }
}

void a_smaller_ring_trims_the_stash(ktest *t)
{
    pipe_case c;
    if (!c.open(t))
        return;
    const unsigned int slots = c.pipe->buffers;
    KT_EXPECT(t, c.write_pages(slots));
    KT_EXPECT(t, c.read_pages(slots - 1));
    KT_EXPECT_EQ(t, c.pipe->nr_stash, slots - 1);
    // Two slots, one of them full: one page may stay spare.
    KT_EXPECT_EQ(t, pipe_fcntl(c.files[1], F_SETPIPE_SZ, 2 * PAGE_SIZE), (long)(2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, c.pipe->nrbufs, 1u);
    KT_EXPECT_EQ(t, c.pipe->nr_stash, 1u);
    // Never more spare pages than slots, however many reads free.
    KT_EXPECT(t, c.write_pages(1));
    KT_EXPECT(t, c.read_pages(2));
    KT_EXPECT(t, c.pipe->nr_stash <= c.pipe->buffers);
    // A failed write leaves the ring as it was.
    loff_t pos = 0;
    KT_EXPECT(t, c.write_pages(2));
    KT_EXPECT_EQ(t, vfs_write(c.files[1], c.buf, 1, &pos), (ssize_t)-EAGAIN);
    KT_EXPECT_EQ(t, c.pipe->nrbufs + c.pipe->nr_stash, 2u);
}

} // namespace

KTEST_SUITE(pipe_stash, KTEST_CASE(freed_pages_serve_later_writes), KTEST_CASE(a_smaller_ring_trims_the_stash));
