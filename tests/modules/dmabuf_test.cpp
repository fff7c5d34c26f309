// A dma-buf exporter for tests: its misc device "dmabuf_test" exports
// coherent DMA buffers (whole pages) to the caller as descriptors,
// and imports descriptors the way a device driver would (attach, map, read
// through the kernel mapping).  Each live buffer holds a reference on the
// module, so the module cannot go while a descriptor still points at its
// operations.
#include <tovix/dma-buf.h>
#include <tovix/dma-coherent.h>
#include <tovix/dma-mapping.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/miscdevice.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>

#include "dmabuf_test.h"

namespace {

constexpr uint32_t MAX_SIZE = 64 * 1024;

struct test_buffer {
    void *vaddr; // npages pages of coherent memory
    dma_addr_t handle;
    unsigned npages; // pages the size covers
};

size_t bytes_of(const test_buffer *b) { return static_cast<size_t>(b->npages) * PAGE_SIZE; }

// One open file of the device: the attachment it keeps, if any.
struct test_file {
    struct mutex lock;
    struct dma_buf *held;
    struct dma_buf_attachment *attach;
};

struct sg_table *tb_map(struct dma_buf_attachment *a, enum dma_data_direction)
{
    auto *b = static_cast<test_buffer *>(a->dmabuf->priv);
    // One entry over the whole buffer.
    auto *sgt = static_cast<struct sg_table *>(kzalloc(sizeof(struct sg_table), GFP_KERNEL_CTX));
    if (!sgt)
        return static_cast<struct sg_table *>(ERR_PTR(-ENOMEM));
    int err = dma_common_get_sgtable(nullptr, sgt, b->vaddr, b->handle, bytes_of(b));
    if (err) {
        kfree(sgt);
        return static_cast<struct sg_table *>(ERR_PTR(err));
    }
    sgt->sgl->dma_address = b->handle;
    sgt->sgl->dma_length = static_cast<unsigned int>(bytes_of(b));
    return sgt;
}

void tb_unmap(struct dma_buf_attachment *, struct sg_table *sgt, enum dma_data_direction)
{
    // A one-entry table is a single small allocation (the table code's
    // own free is not exported to modules).
    kfree(sgt->sgl);
    kfree(sgt);
}

void tb_release(struct dma_buf *d)
{
    auto *b = static_cast<test_buffer *>(d->priv);
    dma_free_coherent(nullptr, bytes_of(b), b->vaddr, b->handle);
    kfree(b);
    module_put(THIS_MODULE);
}

void *tb_kmap(struct dma_buf *d, unsigned long n)
{
    auto *b = static_cast<test_buffer *>(d->priv);
    return n < b->npages ? static_cast<u8 *>(b->vaddr) + n * PAGE_SIZE : nullptr;
}

int tb_mmap(struct dma_buf *d, struct vm_area_struct *vma)
{
    auto *b = static_cast<test_buffer *>(d->priv);
    // The core has checked the area against the buffer's pages.
    return dma_common_mmap(nullptr, vma, b->vaddr, b->handle, bytes_of(b));
}

void *tb_vmap(struct dma_buf *d) { return static_cast<test_buffer *>(d->priv)->vaddr; }

constinit const struct dma_buf_ops test_ops = [] {
    struct dma_buf_ops o{};
    o.map_dma_buf = tb_map;
    o.unmap_dma_buf = tb_unmap;
    o.release = tb_release;
    o.kmap_atomic = tb_kmap;
    o.kmap = tb_kmap;
    o.mmap = tb_mmap;
    o.vmap = tb_vmap;
    return o;
}();

struct miscdevice test_misc;

long do_export(void *argp)
{
    struct dmabuf_test_export e;
    if (copy_from_user(&e, argp, sizeof(e)))
        return -EFAULT;
    if (!e.size || e.size > MAX_SIZE || (e.flags & ~(uint32_t)O_CLOEXEC))
        return -EINVAL;
    auto *b = static_cast<test_buffer *>(kzalloc(sizeof(test_buffer), GFP_KERNEL_CTX));
    if (!b)
        return -ENOMEM;
    b->npages = (e.size + PAGE_SIZE - 1) / PAGE_SIZE;
    // Coherent memory comes zeroed.
    b->vaddr = dma_alloc_coherent(nullptr, bytes_of(b), &b->handle, GFP_KERNEL_CTX);
    if (!b->vaddr || !try_module_get(THIS_MODULE)) {
        if (b->vaddr)
            dma_free_coherent(nullptr, bytes_of(b), b->vaddr, b->handle);
        kfree(b);
        return -ENOMEM;
    }
    struct dma_buf *d = dma_buf_export_named(b, &test_ops, e.size, O_RDWR, "dmabuf_test");
    if (IS_ERR(d)) {
        dma_free_coherent(nullptr, bytes_of(b), b->vaddr, b->handle);
        kfree(b);
        module_put(THIS_MODULE);
        return PTR_ERR(d);
    }
    int fd = dma_buf_fd(d, (int)e.flags);
    if (fd < 0) {
        dma_buf_put(d); // the release frees the pages and the reference
        return fd;
    }
    e.fd = fd;
    // The descriptor is the caller's now, whatever the copy-out does.
    return copy_to_user(argp, &e, sizeof(e)) ? -EFAULT : 0;
}

long do_import(void *argp)
{
    struct dmabuf_test_import im;
    if (copy_from_user(&im, argp, sizeof(im)))
        return -EFAULT;
    struct dma_buf *d = dma_buf_get(im.fd);
    if (IS_ERR(d))
        return PTR_ERR(d);
    long ret = 0;
    if (im.offset >= d->size) {
        dma_buf_put(d);
        return -EINVAL;
    }
    struct dma_buf_attachment *a = dma_buf_attach(d, test_misc.this_device);
    if (IS_ERR(a)) {
        dma_buf_put(d);
        return PTR_ERR(a);
    }
    struct sg_table *sgt = dma_buf_map_attachment(a, DMA_BIDIRECTIONAL);
    if (IS_ERR(sgt)) {
        ret = PTR_ERR(sgt);
    } else {
        im.nents = sgt->nents;
        ret = dma_buf_begin_cpu_access(d, im.offset, 1, DMA_FROM_DEVICE);
        if (!ret) {
            unsigned long page = im.offset / PAGE_SIZE;
            auto *p = static_cast<u8 *>(dma_buf_kmap(d, page));
            if (p) {
                im.value = p[im.offset % PAGE_SIZE];
                dma_buf_kunmap(d, page, p);
            } else {
                ret = -EINVAL;
            }
            dma_buf_end_cpu_access(d, im.offset, 1, DMA_FROM_DEVICE);
        }
        dma_buf_unmap_attachment(a, sgt, DMA_BIDIRECTIONAL);
    }
    dma_buf_detach(d, a);
    dma_buf_put(d);
    if (!ret && copy_to_user(argp, &im, sizeof(im)))
        ret = -EFAULT;
    return ret;
}

long do_attach(test_file *tf, void *argp)
{
    int fd;
    if (copy_from_user(&fd, argp, sizeof(fd)))
        return -EFAULT;
    mutex_guard g(tf->lock);
    if (tf->attach)
        return -EBUSY;
    struct dma_buf *d = dma_buf_get(fd);
    if (IS_ERR(d))
        return PTR_ERR(d);
    struct dma_buf_attachment *a = dma_buf_attach(d, test_misc.this_device);
    if (IS_ERR(a)) {
        dma_buf_put(d);
        return PTR_ERR(a);
    }
    tf->held = d;
    tf->attach = a;
    return 0;
}

void drop_attachment(test_file *tf)
{
    if (!tf->attach)
        return;
    dma_buf_detach(tf->held, tf->attach);
    dma_buf_put(tf->held);
    tf->attach = nullptr;
    tf->held = nullptr;
}

long test_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *tf = static_cast<test_file *>(file->private_data);
    void *argp = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case DMABUF_TEST_EXPORT:
        return do_export(argp);
    case DMABUF_TEST_IMPORT:
        return do_import(argp);
    case DMABUF_TEST_ATTACH:
        return do_attach(tf, argp);
    case DMABUF_TEST_DETACH: {
        mutex_guard g(tf->lock);
        if (!tf->attach)
            return -EINVAL;
        drop_attachment(tf);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

int test_open(struct inode *, struct file *file)
{
    auto *tf = static_cast<test_file *>(kzalloc(sizeof(test_file), GFP_KERNEL_CTX));
    if (!tf)
        return -ENOMEM;
    mutex_init(&tf->lock);
    file->private_data = tf;
    return 0;
}

int test_release(struct inode *, struct file *file)
{
    auto *tf = static_cast<test_file *>(file->private_data);
    drop_attachment(tf);
    kfree(tf);
    return 0;
}

constinit const struct file_operations test_fops = [] {
    struct file_operations f{};
    f.owner = THIS_MODULE;
    f.unlocked_ioctl = test_ioctl;
    f.open = test_open;
    f.release = test_release;
    return f;
}();

int dmabuf_test_init()
{
    test_misc.minor = MISC_DYNAMIC_MINOR;
    test_misc.name = "dmabuf_test";
    test_misc.fops = &test_fops;
    return misc_register(&test_misc);
}

void dmabuf_test_exit() { misc_deregister(&test_misc); }

} // namespace

module_init(dmabuf_test_init);
module_exit(dmabuf_test_exit);
