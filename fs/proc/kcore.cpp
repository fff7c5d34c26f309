// /proc/kcore: the kernel's address space as an ELF core file a debugger
// can open.  The registered ranges (vmalloc, modules, low memory) are kept
// on a list under a reader-writer lock; the header area is built on every
// read that touches it, and range data is copied a page at a time, zeros
// where no range or no mapping is.
#include <tovix/bootmem.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kcore.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/pgtable.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

LIST_HEAD(kclist_head);
DEFINE_RWLOCK(kclist_lock);
// The low-memory range is built at the first open.
int kcore_need_update = 1;
struct proc_dir_entry *proc_root_kcore;
struct kcore_list kcore_vmalloc, kcore_modules;

// The third note is the reader's own task record.
constexpr size_t kTaskRecord = sizeof(struct task_struct);

// Under kclist_lock (either side).
size_t kcore_size_locked(int *nphdr, size_t *elf_buflen)
{
    return get_kcore_size(&kclist_head, nphdr, elf_buflen, kTaskRecord);
}

// Rebuilds the low-memory range when an update is due; the old records
// are freed outside the lock.
void kcore_update_ram(void)
{
    struct kcore_list *ent = static_cast<struct kcore_list *>(kmalloc(sizeof(*ent), GFP_KERNEL_CTX));
    if (!ent)
        return;
    ent->addr = KCORE_BASE;
    ent->size = static_cast<size_t>(max_low_pfn) << PAGE_SHIFT;
    ent->type = KCORE_RAM;

    LIST_HEAD(garbage);
    struct kcore_list *pos, *tmp;
    int nphdr;
    size_t elf_buflen;

    write_lock(&kclist_lock);
    if (kcore_need_update) {
        list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
            if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
                list_move(&pos->list, &garbage);
        }
        list_add_tail(&ent->list, &kclist_head);
    } else {
        list_add(&ent->list, &garbage);
    }
    kcore_need_update = 0;
    proc_set_size(proc_root_kcore, static_cast<loff_t>(kcore_size_locked(&nphdr, &elf_buflen)));
    write_unlock(&kclist_lock);

    list_for_each_entry_safe(pos, tmp, &garbage, list) {
        list_del(&pos->list);
        kfree(pos);
    }
}

int open_kcore(struct inode *inode, struct file *)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (READ_ONCE(kcore_need_update))
        kcore_update_ram();
    read_lock(&kclist_lock);
    loff_t size = proc_root_kcore->size;
    read_unlock(&kclist_lock);
    if (i_size_read(inode) != size) {
        mutex_lock(&inode->i_mutex);
        i_size_write(inode, size);
        mutex_unlock(&inode->i_mutex);
    }
    return 0;
}

// The range holding `start`, or null; kclist_lock held.
const struct kcore_list *range_of(unsigned long start)
{
    const struct kcore_list *m;
    list_for_each_entry(m, &kclist_head, list) {
        if (start >= m->addr && start < m->addr + m->size)
            return m;
    }
    return nullptr;
}

ssize_t read_kcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
    ssize_t acc = 0;
    size_t size, tsz;
    size_t elf_buflen;
    int nphdr;
    unsigned long start;

    read_lock(&kclist_lock);
    size = kcore_size_locked(&nphdr, &elf_buflen);
    if (buflen == 0 || *fpos >= static_cast<loff_t>(size)) {
        read_unlock(&kclist_lock);
        return 0;
    }
    if (buflen > size - *fpos)
        buflen = size - static_cast<size_t>(*fpos);

    // The header area, built afresh.
    if (*fpos < static_cast<loff_t>(elf_buflen)) {
        tsz = elf_buflen - static_cast<size_t>(*fpos);
        if (buflen < tsz)
            tsz = buflen;
        char *elf_buf = static_cast<char *>(kzalloc(elf_buflen, GFP_ATOMIC_CTX));
        if (!elf_buf) {
            read_unlock(&kclist_lock);
            return -ENOMEM;
        }
        elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen, &kclist_head, saved_command_line, current, kTaskRecord);
        read_unlock(&kclist_lock);
        if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
            kfree(elf_buf);
            return -EFAULT;
        }
        kfree(elf_buf);
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        if (buflen == 0)
            return acc;
    } else {
        read_unlock(&kclist_lock);
    }

    // The first chunk runs to the next page boundary, later ones a page.
    start = KCORE_BASE + static_cast<unsigned long>(*fpos - elf_buflen);
    tsz = PAGE_SIZE - (start & ~PAGE_MASK);
    if (tsz > buflen)
        tsz = buflen;

    while (buflen) {
        read_lock(&kclist_lock);
        const struct kcore_list *m = range_of(start);
        int type = m ? m->type : -1;
        read_unlock(&kclist_lock);

        if (!m) {
            if (clear_user(buffer, tsz))
                return -EFAULT;
        } else if (type == KCORE_VMALLOC) {
            char *elf_buf = static_cast<char *>(kzalloc(tsz, GFP_KERNEL_CTX));
            if (!elf_buf)
                return -ENOMEM;
            // What vread cannot read stays zero.
            vread(elf_buf, reinterpret_cast<char *>(start), tsz);
            if (copy_to_user(buffer, elf_buf, tsz)) {
                kfree(elf_buf);
                return -EFAULT;
            }
            kfree(elf_buf);
        } else {
            unsigned long left = copy_to_user(buffer, reinterpret_cast<const void *>(start), tsz);
            if (left && clear_user(buffer + tsz - left, left))
                return -EFAULT;
        }
        buflen -= tsz;
        *fpos += tsz;
        buffer += tsz;
        acc += tsz;
        start += tsz;
        tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
    }
    return acc;
}

const struct file_operations proc_kcore_operations = {
    .llseek = default_llseek,
    .read = read_kcore,
    .open = open_kcore,
};

int __init proc_kcore_init(void)
{
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, reinterpret_cast<void *>(VMALLOC_START), VMALLOC_END - VMALLOC_START,
               KCORE_VMALLOC);
    // Modules are loaded into vmalloc space here: the same span again.
    kclist_add(&kcore_modules, reinterpret_cast<void *>(VMALLOC_START), VMALLOC_END - VMALLOC_START,
               KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}

} // namespace

device_initcall(proc_kcore_init);

extern "C" void kclist_add(struct kcore_list *new_range, void *addr, size_t size, int type)
{
    new_range->addr = reinterpret_cast<unsigned long>(addr);
    new_range->size = size;
    new_range->type = type;

    write_lock(&kclist_lock);
    list_add_tail(&new_range->list, &kclist_head);
    write_unlock(&kclist_lock);
}
