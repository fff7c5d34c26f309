// Deferred I/O: user mappings of a memory-backed frame buffer whose first
// write to each page after a flush is caught, so the driver sends only the
// touched pages to its display, once per delay.
//
// The page list (fbdefio->lock) is sorted by page index and holds each page
// at most once; the write fault and the flush both take the lock, so a
// write either lands in the list the flush is about to send or faults
// anew after the flush has write-protected its page again.  The pages'
// `lru` links thread the list: frame-buffer pages are never on an LRU.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fb.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/page-flags.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long DEFAULT_DELAY = 250; // jiffies: one second

struct page *fb_deferred_io_page(struct fb_info *info, unsigned long offs)
{
    char *screen_base = info->screen_base;
    if (is_vmalloc_addr(screen_base + offs))
        return vmalloc_to_page(screen_base + offs);
    return pfn_to_page((info->fix.smem_start + offs) >> PAGE_SHIFT);
}

int fb_deferred_io_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *info = static_cast<struct fb_info *>(vma->vm_private_data);
    unsigned long offset = vmf->pgoff << PAGE_SHIFT;
    if (offset >= info->fix.smem_len)
        return FAULT_RES_SIGBUS;
    struct page *page = fb_deferred_io_page(info, offset);
    if (!page)
        return FAULT_RES_SIGBUS;
    get_page(page);
    if (vma->vm_file)
        page->mapping = vma->vm_file->f_mapping;
    else
        printk(KERN_ERR "no mapping available\n");
    page->index = vmf->pgoff;
    vmf->page = page;
    return 0;
}

int fb_deferred_io_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    auto *info = static_cast<struct fb_info *>(vma->vm_private_data);
    struct fb_deferred_io *fbdefio = info->fbdefio;

    // The modification time follows writes through the mapping too.
    if (vma->vm_file)
        file_update_time(vma->vm_file);

    mutex_lock(&fbdefio->lock);
    if (fbdefio->first_io && list_empty(&fbdefio->pagelist))
        fbdefio->first_io(info);

    // Locked until the fault has made the entry writable, so that a flush
    // cannot write-protect it in between and lose this write.
    lock_page(page);

    struct list_head *pos = &fbdefio->pagelist;
    bool listed = false;
    struct page *cur;
    list_for_each_entry(cur, &fbdefio->pagelist, lru) {
        if (cur == page) {
            listed = true;
            break;
        }
        if (cur->index > page->index) {
            pos = &cur->lru;
            break;
        }
    }
    if (!listed)
        list_add_tail(&page->lru, pos);
    mutex_unlock(&fbdefio->lock);

    // A flush already pending keeps its time.
    schedule_delayed_work(&info->deferred_work, fbdefio->delay);
    return FAULT_RES_LOCKED;
}

const struct vm_operations_struct fb_deferred_io_vm_ops = {
    .fault = fb_deferred_io_fault,
    .page_mkwrite = fb_deferred_io_mkwrite,
};

int fb_deferred_io_set_page_dirty(struct page *page)
{
    if (!PageDirty(page))
        SetPageDirty(page);
    return 0;
}

const struct address_space_operations fb_deferred_io_aops = {
    .set_page_dirty = fb_deferred_io_set_page_dirty,
};

int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
    vma->vm_ops = &fb_deferred_io_vm_ops;
    vma->vm_flags |= VMA_NO_EXPAND | VMA_NO_DUMP;
    if (!(info->flags & FBF_VIRTUAL))
        vma->vm_flags |= VMA_DEVICE_IO;
    vma->vm_private_data = info;
    return 0;
}

void fb_deferred_io_work(struct work_struct *work)
{
    struct fb_info *info = container_of(work, struct fb_info, deferred_work.work);
    struct fb_deferred_io *fbdefio = info->fbdefio;

    mutex_lock(&fbdefio->lock);
    // Write-protected again in every mapping, so the next write faults.
    struct page *cur;
    list_for_each_entry(cur, &fbdefio->pagelist, lru) {
        lock_page(cur);
        page_mkclean(cur);
        unlock_page(cur);
    }
    fbdefio->deferred_io(info, &fbdefio->pagelist);
    struct list_head *node, *next;
    list_for_each_safe(node, next, &fbdefio->pagelist) list_del_init(node);
    mutex_unlock(&fbdefio->lock);
}

} // namespace

extern "C" {

void fb_deferred_io_init(struct fb_info *info)
{
    struct fb_deferred_io *fbdefio = info->fbdefio;
    BUG_ON(!fbdefio);
    mutex_init(&fbdefio->lock);
    INIT_LIST_HEAD(&fbdefio->pagelist);
    info->fbops->fb_mmap = fb_deferred_io_mmap;
    INIT_DELAYED_WORK(&info->deferred_work, fb_deferred_io_work);
    if (fbdefio->delay == 0)
        fbdefio->delay = DEFAULT_DELAY;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_init);

void fb_deferred_io_open(struct fb_info *, struct inode *, struct file *file)
{
    file->f_mapping->a_ops = &fb_deferred_io_aops;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_open);

void fb_deferred_io_cleanup(struct fb_info *info)
{
    cancel_delayed_work_sync(&info->deferred_work);
    for (unsigned long i = 0; i < info->fix.smem_len; i += PAGE_SIZE) {
        struct page *page = fb_deferred_io_page(info, i);
        page->mapping = nullptr;
    }
    info->fbops->fb_mmap = nullptr;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_cleanup);

int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int)
{
    auto *info = static_cast<struct fb_info *>(file->private_data);
    struct inode *inode = file_inode(file);
    int err = filemap_write_and_wait_range(file->f_mapping, start, end);
    if (err)
        return err;
    // Frame buffers without deferred I/O have nothing to flush.
    if (!info || !info->fbdefio)
        return 0;
    mutex_lock(&inode->i_mutex);
    // Run the flush at once: a pending one would wait out its delay.
    cancel_delayed_work(&info->deferred_work);
    err = schedule_delayed_work(&info->deferred_work, 0);
    mutex_unlock(&inode->i_mutex);
    return err;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_fsync);

} // extern "C"
