// The dma-buf core against an exporter of the suite's own that counts
// every operation it is asked for: the export's checks, descriptors and
// references, attachments in order and refused, mappings and their
// errors, the shared kernel mapping, and dma_buf_mmap's offset rules and
// its swap of the area's file.  Every buffer made here is released.
#include <tovix/dma-buf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/platform_device.h>
#include <tovix/sched.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/task_work.h>
#include <uapi/tovix/fcntl.h>

namespace {

struct counts {
    int attach, detach, map, unmap, release, begin, end, kmap, kunmap, mmap, vmap, vunmap;
    int refuse_attach; // attach's answer
    bool map_null;     // map_dma_buf answers NULL
    struct vm_area_struct *mmap_vma;
    struct file *mmap_file; // the area's file as the exporter saw it
};

counts c;
u8 backing[3 * PAGE_SIZE] __aligned(PAGE_SIZE);
struct sg_table the_table;

int t_attach(struct dma_buf *, struct device *, struct dma_buf_attachment *)
{
    c.attach++;
    return c.refuse_attach;
}
void t_detach(struct dma_buf *, struct dma_buf_attachment *) { c.detach++; }
struct sg_table *t_map(struct dma_buf_attachment *, enum dma_data_direction)
{
    c.map++;
    return c.map_null ? nullptr : &the_table;
}
void t_unmap(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction) { c.unmap++; }
void t_release(struct dma_buf *) { c.release++; }
int t_begin(struct dma_buf *, size_t, size_t, enum dma_data_direction)
{
    c.begin++;
    return -EAGAIN;
}
void t_end(struct dma_buf *, size_t, size_t, enum dma_data_direction) { c.end++; }
void *t_kmap(struct dma_buf *, unsigned long n)
{
    c.kmap++;
    return n < 3 ? backing + n * PAGE_SIZE : nullptr;
}
void t_kunmap(struct dma_buf *, unsigned long, void *) { c.kunmap++; }
int t_mmap(struct dma_buf *, struct vm_area_struct *vma)
{
    c.mmap++;
    c.mmap_vma = vma;
    c.mmap_file = vma->vm_file;
    return 0;
}
int t_mmap_fails(struct dma_buf *, struct vm_area_struct *) { return -ENOMEM; }
void *t_vmap(struct dma_buf *)
{
    c.vmap++;
    return backing;
}
void t_vunmap(struct dma_buf *, void *) { c.vunmap++; }

constexpr struct dma_buf_ops full_ops = [] {
    struct dma_buf_ops o{};
    o.attach = t_attach;
    o.detach = t_detach;
    o.map_dma_buf = t_map;
    o.unmap_dma_buf = t_unmap;
    o.release = t_release;
    o.begin_cpu_access = t_begin;
    o.end_cpu_access = t_end;
    o.kmap_atomic = t_kmap;
    o.kunmap_atomic = t_kunmap;
    o.kmap = t_kmap;
    o.kunmap = t_kunmap;
    o.mmap = t_mmap;
    o.vmap = t_vmap;
    o.vunmap = t_vunmap;
    return o;
}();

// Only what is required.
constexpr struct dma_buf_ops bare_ops = [] {
    struct dma_buf_ops o{};
    o.map_dma_buf = t_map;
    o.unmap_dma_buf = t_unmap;
    o.release = t_release;
    o.kmap_atomic = t_kmap;
    o.kmap = t_kmap;
    o.mmap = t_mmap;
    return o;
}();

int priv_token;

struct dma_buf *export_with(const struct dma_buf_ops *ops, size_t size = 3 * PAGE_SIZE)
{
    return dma_buf_export_named(&priv_token, ops, size, O_RDWR, "plat_dmabuf");
}

void reset() { memset(&c, 0, sizeof(c)); }

// The last reference of a file goes from this thread's task work or the
// delayed list: run both before looking for the release.
void settle()
{
    task_work_run();
    flush_delayed_fput();
}

void an_export_needs_every_required_operation(ktest *t)
{
    reset();
    // Each row drops one required operation.
    struct dma_buf_ops (*drop[])(struct dma_buf_ops) = {
        [](struct dma_buf_ops o) { o.map_dma_buf = nullptr; return o; },
        [](struct dma_buf_ops o) { o.unmap_dma_buf = nullptr; return o; },
        [](struct dma_buf_ops o) { o.release = nullptr; return o; },
        [](struct dma_buf_ops o) { o.kmap_atomic = nullptr; return o; },
        [](struct dma_buf_ops o) { o.kmap = nullptr; return o; },
        [](struct dma_buf_ops o) { o.mmap = nullptr; return o; },
    };
    for (auto f : drop) {
        struct dma_buf_ops o = f(bare_ops);
        KT_EXPECT_EQ(t, PTR_ERR(export_with(&o)), -EINVAL);
    }
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_export_named(nullptr, &bare_ops, PAGE_SIZE, O_RDWR, "x")), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_export_named(&priv_token, nullptr, PAGE_SIZE, O_RDWR, "x")), -EINVAL);
    // The optional ones may all be missing.
    struct dma_buf *d = export_with(&bare_ops);
    KT_EXPECT(t, !IS_ERR(d));
    if (IS_ERR(d))
        return;
    KT_EXPECT(t, d->priv == &priv_token);
    KT_EXPECT_EQ(t, d->size, 3 * PAGE_SIZE);
    settle();
    KT_EXPECT_EQ(t, c.release, 0);
    dma_buf_put(d);
    settle();
    KT_EXPECT_EQ(t, c.release, 1); // the export's reference was the last
}

void descriptors_hold_the_buffer(ktest *t)
{
    reset();
    struct dma_buf *d = export_with(&bare_ops);
    if (IS_ERR(d)) {
        KT_EXPECT(t, !"export failed");
        return;
    }
    KT_EXPECT_EQ(t, dma_buf_fd(nullptr, 0), -EINVAL);
    int fd = dma_buf_fd(d, O_CLOEXEC);
    KT_EXPECT(t, fd >= 0);
    struct dma_buf *g = dma_buf_get(fd);
    KT_EXPECT(t, g == d);
    KT_EXPECT_EQ(t, file_count(d->file), 2);
    dma_buf_put(g);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(-1)), -EBADF);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(1000)), -EBADF);
    // A pipe is not a dma-buf, and is left with the references it had.
    int p[2];
    KT_EXPECT_EQ(t, do_pipe_flags(p, 0), 0);
    struct file *pf = fget(p[0]);
    long before = file_count(pf);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(p[0])), -EINVAL);
    KT_EXPECT_EQ(t, file_count(pf), before);
    fput(pf);
    __close_fd(current->files, p[0]);
    __close_fd(current->files, p[1]);
    settle();
    KT_EXPECT_EQ(t, c.release, 0);
    __close_fd(current->files, fd);
    settle();
    KT_EXPECT_EQ(t, c.release, 1);
}

void attachments_are_listed_newest_first(ktest *t)
{
    reset();
    struct platform_device *pa = platform_device_register_simple("plat-dmabuf-a", -1, nullptr, 0);
    struct platform_device *pb = platform_device_register_simple("plat-dmabuf-b", -1, nullptr, 0);
    struct dma_buf *d = export_with(&full_ops);
    KT_EXPECT(t, !IS_ERR(pa) && !IS_ERR(pb) && !IS_ERR(d));
    if (IS_ERR(pa) || IS_ERR(pb) || IS_ERR(d))
        return;
    struct dma_buf_attachment *a = dma_buf_attach(d, &pa->dev);
    struct dma_buf_attachment *b = dma_buf_attach(d, &pb->dev);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, c.attach, 2);
    KT_EXPECT(t, list_first_entry(&d->attachments, struct dma_buf_attachment, node) == b);
    KT_EXPECT(t, a->dmabuf == d && a->dev == &pa->dev);
    // A refusal frees the attachment and reaches the caller; the list keeps its two.
    c.refuse_attach = -EBUSY;
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_attach(d, &pa->dev)), -EBUSY);
    c.refuse_attach = 0;
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_attach(d, nullptr)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_attach(nullptr, &pa->dev)), -EINVAL);
    // Mapping: the exporter's table, or -ENOMEM for its NULL.
    KT_EXPECT(t, dma_buf_map_attachment(a, DMA_TO_DEVICE) == &the_table);
    dma_buf_unmap_attachment(a, &the_table, DMA_TO_DEVICE);
    c.map_null = true;
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_map_attachment(a, DMA_TO_DEVICE)), -ENOMEM);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_map_attachment(nullptr, DMA_TO_DEVICE)), -EINVAL);
    KT_EXPECT_EQ(t, c.map, 2);
    KT_EXPECT_EQ(t, c.unmap, 1);
    dma_buf_detach(d, b);
    KT_EXPECT(t, list_first_entry(&d->attachments, struct dma_buf_attachment, node) == a);
    dma_buf_detach(d, a);
    KT_EXPECT(t, list_empty(&d->attachments));
    KT_EXPECT_EQ(t, c.detach, 2);
    dma_buf_put(d);
    settle();
    KT_EXPECT_EQ(t, c.release, 1);
    platform_device_unregister(pa);
    platform_device_unregister(pb);
}

void processor_access_goes_to_the_exporter(ktest *t)
{
    reset();
    struct dma_buf *full = export_with(&full_ops);
    struct dma_buf *bare = export_with(&bare_ops);
    if (IS_ERR(full) || IS_ERR(bare)) {
        KT_EXPECT(t, !"export failed");
        return;
    }
    KT_EXPECT_EQ(t, dma_buf_begin_cpu_access(full, 0, 16, DMA_FROM_DEVICE), -EAGAIN);
    KT_EXPECT_EQ(t, dma_buf_begin_cpu_access(bare, 0, 16, DMA_FROM_DEVICE), 0); // none: allowed
    KT_EXPECT_EQ(t, dma_buf_begin_cpu_access(nullptr, 0, 16, DMA_FROM_DEVICE), -EINVAL);
    dma_buf_end_cpu_access(full, 0, 16, DMA_FROM_DEVICE);
    dma_buf_end_cpu_access(bare, 0, 16, DMA_FROM_DEVICE);
    KT_EXPECT_EQ(t, c.begin, 1);
    KT_EXPECT_EQ(t, c.end, 1);
    KT_EXPECT(t, dma_buf_kmap(full, 1) == backing + PAGE_SIZE);
    KT_EXPECT(t, dma_buf_kmap_atomic(full, 2) == backing + 2 * PAGE_SIZE);
    dma_buf_kunmap(full, 1, backing + PAGE_SIZE);
    dma_buf_kunmap_atomic(full, 2, backing + 2 * PAGE_SIZE);
    dma_buf_kunmap(bare, 0, backing); // no kunmap: nothing called
    KT_EXPECT_EQ(t, c.kmap, 2);
    KT_EXPECT_EQ(t, c.kunmap, 2);
    // One kernel mapping, shared: two maps give one address and need two unmaps.
    void *v1 = dma_buf_vmap(full);
    void *v2 = dma_buf_vmap(full);
    KT_EXPECT(t, v1 == backing && v2 == v1);
    KT_EXPECT_EQ(t, c.vmap, 1);
    KT_EXPECT_EQ(t, full->vmapping_counter, 2u);
    dma_buf_vunmap(full, v1);
    KT_EXPECT_EQ(t, c.vunmap, 0);
    dma_buf_vunmap(full, v2);
    KT_EXPECT_EQ(t, c.vunmap, 1);
    KT_EXPECT(t, full->vmap_ptr == nullptr);
    KT_EXPECT(t, dma_buf_vmap(bare) == nullptr); // the exporter has none
    dma_buf_put(full);
    dma_buf_put(bare);
    settle();
    KT_EXPECT_EQ(t, c.release, 2);
}

void mmap_checks_the_offset_and_swaps_the_file(ktest *t)
{
    reset();
    struct dma_buf *d = export_with(&full_ops);
    if (IS_ERR(d)) {
        KT_EXPECT(t, !"export failed");
        return;
    }
    // An area of two pages whose file is some other file, as a driver's
    // mmap of its own device file hands it on.
    int p[2];
    KT_EXPECT_EQ(t, do_pipe_flags(p, 0), 0);
    struct file *other = fget(p[0]);
    struct vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = vma.vm_start + 2 * PAGE_SIZE;
    vma.vm_file = other;
    long other_refs = file_count(other);
    long buf_refs = file_count(d->file);
    struct {
        unsigned long pgoff;
        int err;
    } bad[] = {{2, -EINVAL}, {~0ul, -EOVERFLOW}, {~0ul - 1, -EOVERFLOW}, {~0ul - 2, -EINVAL}};
    for (auto &b : bad) {
        KT_EXPECT_EQ(t, dma_buf_mmap(d, &vma, b.pgoff), b.err);
        KT_EXPECT(t, vma.vm_file == other);
    }
    KT_EXPECT_EQ(t, dma_buf_mmap(nullptr, &vma, 0), -EINVAL);
    KT_EXPECT_EQ(t, dma_buf_mmap(d, nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(t, c.mmap, 0);
    // Accepted: the exporter sees the buffer's file and the new offset, and
    // the area's old file loses the area's reference to the buffer's.
    KT_EXPECT_EQ(t, dma_buf_mmap(d, &vma, 1), 0);
    KT_EXPECT_EQ(t, c.mmap, 1);
    KT_EXPECT(t, c.mmap_file == d->file);
    KT_EXPECT_EQ(t, vma.vm_pgoff, 1);
    KT_EXPECT_EQ(t, file_count(other), other_refs - 1);
    KT_EXPECT_EQ(t, file_count(d->file), buf_refs + 1);
    fput(vma.vm_file); // what unmapping the area would drop
    // A refusing exporter: the area keeps its file, the buffer its count.
    struct dma_buf_ops failing = full_ops;
    failing.mmap = t_mmap_fails;
    struct dma_buf *f = export_with(&failing);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        struct file *mine = fget(p[1]);
        vma.vm_file = mine;
        long mine_refs = file_count(mine);
        long f_refs = file_count(f->file);
        KT_EXPECT_EQ(t, dma_buf_mmap(f, &vma, 0), -ENOMEM);
        KT_EXPECT(t, vma.vm_file == mine);
        KT_EXPECT_EQ(t, file_count(mine), mine_refs);
        KT_EXPECT_EQ(t, file_count(f->file), f_refs);
        fput(mine);
        dma_buf_put(f);
    }
    __close_fd(current->files, p[0]);
    __close_fd(current->files, p[1]);
    dma_buf_put(d);
    settle();
    KT_EXPECT_EQ(t, c.release, 2);
}

} // namespace

KTEST_SUITE(plat_dmabuf, KTEST_CASE(an_export_needs_every_required_operation),
            KTEST_CASE(descriptors_hold_the_buffer), KTEST_CASE(attachments_are_listed_newest_first),
            KTEST_CASE(processor_access_goes_to_the_exporter), KTEST_CASE(mmap_checks_the_offset_and_swaps_the_file));
