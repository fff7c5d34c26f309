// Old memory of a crashed system, read by a dump-capture kernel: one frame
// at a time through an atomic mapping.  A copy to user space goes through
// a bounce page, since the mapping must not be held across a fault.
#include <tovix/crash_dump.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

void *kdump_buf_page;
// Readers on other CPUs share the bounce page.
DEFINE_MUTEX(kdump_buf_lock);

int __init kdump_buf_page_init(void)
{
    kdump_buf_page = reinterpret_cast<void *>(__get_free_page(GFP_KERNEL_CTX));
    if (!kdump_buf_page) {
        printk(KERN_WARNING "Kdump: Failed to allocate kdump buffer page\n");
        return -ENOMEM;
    }
    return 0;
}

} // namespace

arch_initcall(kdump_buf_page_init);

extern "C" ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf)
{
    if (!csize)
        return 0;
    char *vaddr = static_cast<char *>(kmap_atomic_pfn(pfn));
    if (!userbuf) {
        memcpy(buf, vaddr + offset, csize);
        kunmap_atomic(vaddr);
        return static_cast<ssize_t>(csize);
    }
    if (!kdump_buf_page) {
        kunmap_atomic(vaddr);
        printk(KERN_WARNING "Kdump: Kdump buffer page not allocated\n");
        return -EFAULT;
    }
    kunmap_atomic(vaddr);
    mutex_lock(&kdump_buf_lock);
    vaddr = static_cast<char *>(kmap_atomic_pfn(pfn));
    memcpy(kdump_buf_page, vaddr, PAGE_SIZE);
    kunmap_atomic(vaddr);
    unsigned long left = copy_to_user(buf, static_cast<char *>(kdump_buf_page) + offset, csize);
    mutex_unlock(&kdump_buf_lock);
    return left ? -EFAULT : static_cast<ssize_t>(csize);
}
