// Shared DMA buffers: the object, its anonymous file, references,
// attachments, processor access and the debugfs listing.
//
// The buffer lives exactly as long as its file: the export makes the
// file with one reference, descriptors, mappings and dma_buf_get hold
// more, and the file's release frees the buffer.  Every call checks its
// arguments before it reaches the exporter, whose operations do the work.
#include <tovix/anon_inodes.h>
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/dma-buf.h>
#include <tovix/err.h>
#include <tovix/export.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>

namespace {

// Every exported buffer, newest first.
struct dma_buf_list {
    struct list_head head;
    struct mutex lock;
};

constinit dma_buf_list db_list = {LIST_HEAD_INIT(db_list.head), __MUTEX_INITIALIZER(db_list.lock)};

struct dentry *dma_buf_debugfs_dir;


bool is_dma_buf_file(struct file *file);

int dma_buf_release(struct inode *, struct file *file)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    // A kernel mapping outliving every reference would point at freed
    // pages the moment the exporter lets them go.
    BUG_ON(dmabuf->vmapping_counter);
    dmabuf->ops->release(dmabuf);
    {
        mutex_guard g(db_list.lock);
        list_del(&dmabuf->list_node);
    }
    kfree(dmabuf);
    return 0;
}

unsigned long buffer_pages(const struct dma_buf *dmabuf)
{
    size_t size = dmabuf->size;
    return PAGE_ALIGN(size) >> PAGE_SHIFT;
}

int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    // The area must lie inside the buffer; the offset is counted so that
    // a huge one cannot wrap past the check.
    unsigned long pages = buffer_pages(dmabuf);
    if (vma->vm_pgoff > pages || vma_pages(vma) > pages - vma->vm_pgoff)
        return -EINVAL;
    return dmabuf->ops->mmap(dmabuf, vma);
}

loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence)
{
    if (!is_dma_buf_file(file))
        return -EBADF;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    // Only the size can be asked for: the start and the end, nothing between.
    if (offset != 0)
        return -EINVAL;
    loff_t base;
    if (whence == SEEK_END)
        base = static_cast<loff_t>(dmabuf->size);
    else if (whence == SEEK_SET)
        base = 0;
    else
        return -EINVAL;
    file->f_pos = base;
    return base;
}

constinit const struct file_operations dma_buf_fops = [] {
    struct file_operations f{};
    f.llseek = dma_buf_llseek;
    f.mmap = dma_buf_mmap_internal;
    f.release = dma_buf_release;
    return f;
}();

bool is_dma_buf_file(struct file *file) { return file && file->f_op == &dma_buf_fops; }

int dma_buf_describe(struct seq_file *s)
{
    int ret = mutex_lock_interruptible(&db_list.lock);
    if (ret)
        return ret;
    seq_puts(s, "\nDma-buf Objects:\n");
    seq_puts(s, "size\tflags\tmode\tcount\texp_name\n");
    int count = 0;
    size_t size = 0;
    struct dma_buf *buf;
    list_for_each_entry(buf, &db_list.head, list_node) {
        if (mutex_lock_interruptible(&buf->lock)) {
            seq_puts(s, "\tERROR locking buffer object: skipping\n");
            continue;
        }
        seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf->size, buf->file->f_flags,
                   static_cast<unsigned>(buf->file->f_mode), file_count(buf->file), buf->exp_name);
        seq_puts(s, "\tAttached Devices:\n");
        int attached = 0;
        struct dma_buf_attachment *a;
        list_for_each_entry(a, &buf->attachments, node) {
            seq_puts(s, "\t");
            seq_printf(s, "%s\n", dev_name(a->dev));
            attached++;
        }
        mutex_unlock(&buf->lock);
        seq_printf(s, "Total %d devices attached\n\n", attached);
        count++;
        size += buf->size;
    }
    seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
    mutex_unlock(&db_list.lock);
    return 0;
}

int dma_buf_show(struct seq_file *s, void *)
{
    auto show = reinterpret_cast<int (*)(struct seq_file *)>(s->private_data);
    return show(s);
}

int dma_buf_debug_open(struct inode *inode, struct file *file)
{
    return single_open(file, dma_buf_show, inode->i_private);
}

constinit const struct file_operations dma_buf_debug_fops = [] {
    struct file_operations f{};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = dma_buf_debug_open;
    f.release = single_release;
    return f;
}();

} // namespace

extern "C" {

struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size, int flags,
                                     const char *exp_name)
{
    if (WARN_ON(!priv || !ops || !ops->map_dma_buf || !ops->unmap_dma_buf || !ops->release ||
                !ops->kmap_atomic || !ops->kmap || !ops->mmap))
        return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
    auto *dmabuf = static_cast<struct dma_buf *>(kzalloc(sizeof(struct dma_buf), GFP_KERNEL_CTX));
    if (!dmabuf)
        return static_cast<struct dma_buf *>(ERR_PTR(-ENOMEM));
    dmabuf->priv = priv;
    dmabuf->ops = ops;
    dmabuf->size = size;
    dmabuf->exp_name = exp_name;
    struct file *file = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, flags);
    if (IS_ERR(file)) {
        kfree(dmabuf);
        return static_cast<struct dma_buf *>(static_cast<void *>(file));
    }
    file->f_mode |= FM_LSEEK;
    dmabuf->file = file;
    mutex_init(&dmabuf->lock);
    INIT_LIST_HEAD(&dmabuf->attachments);
    mutex_guard g(db_list.lock);
    list_add(&dmabuf->list_node, &db_list.head);
    return dmabuf;
}
EXPORT_SYMBOL_GPL(dma_buf_export_named);

int dma_buf_fd(struct dma_buf *dmabuf, int flags)
{
    if (!dmabuf || !dmabuf->file)
        return -EINVAL;
    int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fd < 0)
        return fd;
    fd_install(static_cast<unsigned>(fd), dmabuf->file);
    return fd;
}
EXPORT_SYMBOL_GPL(dma_buf_fd);

struct dma_buf *dma_buf_get(int fd)
{
    struct file *file = fd < 0 ? nullptr : fget(static_cast<unsigned>(fd));
    if (!file)
        return static_cast<struct dma_buf *>(ERR_PTR(-EBADF));
    if (!is_dma_buf_file(file)) {
        fput(file);
        return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
    }
    return static_cast<struct dma_buf *>(file->private_data);
}
EXPORT_SYMBOL_GPL(dma_buf_get);

void dma_buf_put(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf || !dmabuf->file))
        return;
    fput(dmabuf->file);
}
EXPORT_SYMBOL_GPL(dma_buf_put);

struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
    if (WARN_ON(!dmabuf || !dev))
        return static_cast<struct dma_buf_attachment *>(ERR_PTR(-EINVAL));
    auto *attach = static_cast<struct dma_buf_attachment *>(kzalloc(sizeof(struct dma_buf_attachment), GFP_KERNEL_CTX));
    if (!attach)
        return static_cast<struct dma_buf_attachment *>(ERR_PTR(-ENOMEM));
    attach->dev = dev;
    attach->dmabuf = dmabuf;
    mutex_guard g(dmabuf->lock);
    if (dmabuf->ops->attach) {
        int ret = dmabuf->ops->attach(dmabuf, dev, attach);
        if (ret) {
            kfree(attach);
            return static_cast<struct dma_buf_attachment *>(ERR_PTR(ret));
        }
    }
    list_add(&attach->node, &dmabuf->attachments);
    return attach;
}
EXPORT_SYMBOL_GPL(dma_buf_attach);

void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
    if (WARN_ON(!dmabuf || !attach))
        return;
    {
        mutex_guard g(dmabuf->lock);
        list_del(&attach->node);
        if (dmabuf->ops->detach)
            dmabuf->ops->detach(dmabuf, attach);
    }
    kfree(attach);
}
EXPORT_SYMBOL_GPL(dma_buf_detach);

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf))
        return static_cast<struct sg_table *>(ERR_PTR(-EINVAL));
    struct sg_table *sg = attach->dmabuf->ops->map_dma_buf(attach, direction);
    if (!sg)
        sg = static_cast<struct sg_table *>(ERR_PTR(-ENOMEM));
    return sg;
}
EXPORT_SYMBOL_GPL(dma_buf_map_attachment);

void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
                              enum dma_data_direction direction)
{
    if (WARN_ON(!attach || !attach->dmabuf || !sg_table))
        return;
    attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_unmap_attachment);

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, enum dma_data_direction direction)
{
    if (WARN_ON(!dmabuf))
        return -EINVAL;
    if (dmabuf->ops->begin_cpu_access)
        return dmabuf->ops->begin_cpu_access(dmabuf, start, len, direction);
    return 0;
}
EXPORT_SYMBOL_GPL(dma_buf_begin_cpu_access);

void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, enum dma_data_direction direction)
{
    WARN_ON(!dmabuf);
    if (dmabuf && dmabuf->ops->end_cpu_access)
        dmabuf->ops->end_cpu_access(dmabuf, start, len, direction);
}
EXPORT_SYMBOL_GPL(dma_buf_end_cpu_access);

void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap_atomic);

void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->kunmap_atomic)
        dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap_atomic);

void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap(dmabuf, page_num);
}
EXPORT_SYMBOL_GPL(dma_buf_kmap);

void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->kunmap)
        dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}
EXPORT_SYMBOL_GPL(dma_buf_kunmap);

int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff)
{
    if (WARN_ON(!dmabuf || !vma))
        return -EINVAL;
    unsigned long pages = vma_pages(vma);
    if (pgoff + pages < pgoff)
        return -EOVERFLOW;
    if (pgoff + pages > buffer_pages(dmabuf))
        return -EINVAL;
    // The area now maps the buffer's file; its own file goes only when the
    // exporter has taken the area.
    get_file(dmabuf->file);
    struct file *oldfile = vma->vm_file;
    vma->vm_file = dmabuf->file;
    vma->vm_pgoff = pgoff;
    int ret = dmabuf->ops->mmap(dmabuf, vma);
    if (ret) {
        vma->vm_file = oldfile;
        fput(dmabuf->file);
    } else if (oldfile) {
        fput(oldfile);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(dma_buf_mmap);

void *dma_buf_vmap(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    if (!dmabuf->ops->vmap)
        return nullptr;
    mutex_guard g(dmabuf->lock);
    if (dmabuf->vmapping_counter) {
        dmabuf->vmapping_counter++;
        BUG_ON(!dmabuf->vmap_ptr);
        return dmabuf->vmap_ptr;
    }
    BUG_ON(dmabuf->vmap_ptr);
    void *ptr = dmabuf->ops->vmap(dmabuf);
    if (WARN_ON_ONCE(IS_ERR(ptr)))
        ptr = nullptr;
    if (!ptr)
        return nullptr;
    dmabuf->vmap_ptr = ptr;
    dmabuf->vmapping_counter = 1;
    return ptr;
}
EXPORT_SYMBOL_GPL(dma_buf_vmap);

void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    BUG_ON(!dmabuf->vmap_ptr);
    BUG_ON(dmabuf->vmapping_counter == 0);
    BUG_ON(dmabuf->vmap_ptr != vaddr);
    mutex_guard g(dmabuf->lock);
    if (--dmabuf->vmapping_counter == 0) {
        if (dmabuf->ops->vunmap)
            dmabuf->ops->vunmap(dmabuf, vaddr);
        dmabuf->vmap_ptr = nullptr;
    }
}
EXPORT_SYMBOL_GPL(dma_buf_vunmap);

int dma_buf_debugfs_create_file(const char *name, int (*show)(struct seq_file *))
{
    if (!dma_buf_debugfs_dir)
        return -ENODEV;
    struct dentry *d = debugfs_create_file(name, 0444, dma_buf_debugfs_dir, reinterpret_cast<void *>(show),
                                           &dma_buf_debug_fops);
    return IS_ERR_OR_NULL(d) ? -ENOMEM : 0;
}
EXPORT_SYMBOL_GPL(dma_buf_debugfs_create_file);

} // extern "C"

namespace {

int dma_buf_init()
{
    dma_buf_debugfs_dir = debugfs_create_dir("dma_buf", nullptr);
    if (IS_ERR_OR_NULL(dma_buf_debugfs_dir)) {
        dma_buf_debugfs_dir = nullptr;
        return 0;
    }
    if (dma_buf_debugfs_create_file("bufinfo", dma_buf_describe))
        pr_debug("dma_buf: debugfs: failed to create node bufinfo\n");
    return 0;
}
subsys_initcall(dma_buf_init);

} // namespace
