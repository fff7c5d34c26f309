// /proc/vmcore: the memory of a crashed system, shown by the kernel started
// to capture it (boot option elfcorehdr=).  The file is the merged ELF
// header, the notes, then each load segment's pages read from old memory
// on demand.  The structures are built once at start-up and only read
// afterwards.
#include <tovix/crash_dump.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;
unsigned long long elfcorehdr_size;
}

namespace {

LIST_HEAD(vmcore_list);
struct vmcore_layout layout;
struct proc_dir_entry *proc_vmcore;
int (*oldmem_pfn_is_ram)(unsigned long pfn);

// elfcorehdr=[size@]address
int __init setup_elfcorehdr(char *arg)
{
    char *end;
    if (!arg)
        return -EINVAL;
    elfcorehdr_addr = memparse(arg, &end);
    if (*end == '@') {
        elfcorehdr_size = elfcorehdr_addr;
        elfcorehdr_addr = memparse(end + 1, &end);
    }
    return end > arg ? 0 : -EINVAL;
}

int pfn_is_ram(unsigned long pfn)
{
    int (*fn)(unsigned long) = __atomic_load_n(&oldmem_pfn_is_ram, __ATOMIC_ACQUIRE);
    return fn ? fn(pfn) : 1;
}

// Old memory a page at a time; a frame the RAM test rejects reads as
// zeros.
ssize_t read_from_oldmem(char *buf, size_t count, unsigned long long *ppos, int userbuf)
{
    ssize_t read = 0;
    unsigned long pfn = static_cast<unsigned long>(*ppos / PAGE_SIZE);
    unsigned long offset = static_cast<unsigned long>(*ppos % PAGE_SIZE);

    while (count) {
        size_t nr_bytes = count > PAGE_SIZE - offset ? PAGE_SIZE - offset : count;
        if (pfn_is_ram(pfn) == 0) {
            if (userbuf) {
                if (clear_user(buf, nr_bytes))
                    return -EFAULT;
            } else {
                memset(buf, 0, nr_bytes);
            }
        } else {
            ssize_t tmp = copy_oldmem_page(pfn, buf, nr_bytes, offset, userbuf);
            if (tmp < 0)
                return tmp;
        }
        *ppos += nr_bytes;
        count -= nr_bytes;
        buf += nr_bytes;
        read += static_cast<ssize_t>(nr_bytes);
        pfn++;
        offset = 0;
    }
    return read;
}

unsigned int order_of(size_t size)
{
    unsigned int order = 0;
    while ((static_cast<size_t>(PAGE_SIZE) << order) < size)
        order++;
    return order;
}

void *alloc_hdr(size_t size)
{
    return reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL_CTX | GFP_ZEROED, order_of(size)));
}

void free_hdr(void *buf, size_t size) { free_pages(reinterpret_cast<unsigned long>(buf), order_of(size)); }

void *alloc_notes(size_t size) { return vmalloc_user(size); }

void free_notes(void *buf) { vfree(buf); }

const struct vmcore_hooks hooks = {
    .read_hdr = elfcorehdr_read,
    .read_notes = elfcorehdr_read_notes,
    .alloc_hdr = alloc_hdr,
    .free_hdr = free_hdr,
    .alloc_notes = alloc_notes,
    .free_notes = free_notes,
};

int copy_out(char __user *target, const void *src, size_t size)
{
    return copy_to_user(target, src, size) ? -EFAULT : 0;
}

ssize_t read_vmcore(struct file *, char __user *buffer, size_t buflen, loff_t *fpos)
{
    ssize_t acc = 0;
    unsigned long long pos = static_cast<unsigned long long>(*fpos);
    const unsigned long long hdr_end = layout.elfcorebuf_sz;
    const unsigned long long notes_end = hdr_end + layout.elfnotes_sz;

    if (buflen == 0 || pos >= layout.vmcore_size)
        return 0;
    if (buflen > layout.vmcore_size - pos)
        buflen = static_cast<size_t>(layout.vmcore_size - pos);

    auto advance = [&](size_t tsz) {
        buflen -= tsz;
        pos += tsz;
        *fpos = static_cast<loff_t>(pos);
        buffer += tsz;
        acc += static_cast<ssize_t>(tsz);
    };

    if (pos < hdr_end) {
        size_t tsz = static_cast<size_t>(hdr_end - pos < buflen ? hdr_end - pos : buflen);
        if (copy_out(buffer, layout.elfcorebuf + pos, tsz))
            return -EFAULT;
        advance(tsz);
        if (!buflen)
            return acc;
    }
    if (pos < notes_end) {
        size_t tsz = static_cast<size_t>(notes_end - pos < buflen ? notes_end - pos : buflen);
        if (copy_out(buffer, layout.elfnotes_buf + (pos - hdr_end), tsz))
            return -EFAULT;
        advance(tsz);
        if (!buflen)
            return acc;
    }
    struct vmcore *m;
    list_for_each_entry(m, &vmcore_list, list) {
        unsigned long long chunk_end = static_cast<unsigned long long>(m->offset) + m->size;
        if (pos >= chunk_end)
            continue;
        size_t tsz = static_cast<size_t>(chunk_end - pos < buflen ? chunk_end - pos : buflen);
        unsigned long long start = m->paddr + pos - static_cast<unsigned long long>(m->offset);
        ssize_t tmp = read_from_oldmem(buffer, tsz, &start, 1);
        if (tmp < 0)
            return tmp;
        advance(tsz);
        if (!buflen)
            return acc;
    }
    return acc;
}

int mmap_vmcore_fault(struct vm_area_struct *, struct vm_fault *) { return FAULT_RES_SIGBUS; }

const struct vm_operations_struct vmcore_mmap_ops = {
    .fault = mmap_vmcore_fault,
};

int mmap_vmcore(struct file *, struct vm_area_struct *vma)
{
    unsigned long size = vma->vm_end - vma->vm_start;
    unsigned long long start = static_cast<unsigned long long>(vma->vm_pgoff) << PAGE_SHIFT;

    if (size > layout.vmcore_size || start + size > layout.vmcore_size)
        return -EINVAL;
    if (vma->vm_flags & (VMA_WRITE | VMA_EXEC))
        return -EPERM;
    vma->vm_flags &= ~(VMA_MAY_WRITE | VMA_MAY_EXEC);
    vma->vm_flags |= VMA_MIXED_FRAMES;
    vma->vm_ops = &vmcore_mmap_ops;

    // The header pages first, by their frames.
    if (start < layout.elfcorebuf_sz) {
        unsigned long pfn = static_cast<unsigned long>(__pa(layout.elfcorebuf + start) >> PAGE_SHIFT);
        unsigned long tsz = static_cast<unsigned long>(layout.elfcorebuf_sz - start);
        if (tsz > size)
            tsz = size;
        if (remap_oldmem_pfn_range(vma, vma->vm_start, pfn, tsz, vma->vm_page_prot))
            return -EAGAIN;
    }
    // The notes and the chunks would follow; nothing maps frames yet, so
    // the first step has already answered.
    return -EAGAIN;
}

const struct file_operations proc_vmcore_operations = {
    .llseek = default_llseek,
    .read = read_vmcore,
    .mmap = mmap_vmcore,
};

int __init vmcore_init(void)
{
    if (!(elfcorehdr_addr < ELFCORE_ADDR_ERR))
        return 0;
    int rc = elfcorehdr_alloc(&elfcorehdr_addr, &elfcorehdr_size);
    if (rc)
        return rc;
    layout.vc_list = &vmcore_list;
    rc = vmcore_parse_headers(elfcorehdr_addr, &hooks, &layout);
    elfcorehdr_free(elfcorehdr_addr);
    elfcorehdr_addr = ELFCORE_ADDR_ERR;
    if (rc) {
        pr_warn("Kdump: vmcore not initialized\n");
        return rc;
    }
    proc_vmcore = proc_create("vmcore", S_IRUSR, nullptr, &proc_vmcore_operations);
    if (proc_vmcore)
        proc_set_size(proc_vmcore, static_cast<loff_t>(layout.vmcore_size));
    return 0;
}

} // namespace

early_param("elfcorehdr", setup_elfcorehdr);
fs_initcall(vmcore_init);

extern "C" {

int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn))
{
    int (*none)(unsigned long) = nullptr;
    return __atomic_compare_exchange_n(&oldmem_pfn_is_ram, &none, fn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 0
               : -EBUSY;
}

void unregister_oldmem_pfn_is_ram(void)
{
    __atomic_store_n(&oldmem_pfn_is_ram, nullptr, __ATOMIC_SEQ_CST);
}

// The header lies in old memory already; nothing to set aside.
int elfcorehdr_alloc(unsigned long long *, unsigned long long *) { return 0; }
void elfcorehdr_free(unsigned long long) {}

ssize_t elfcorehdr_read(char *buf, size_t count, unsigned long long *ppos)
{
    return read_from_oldmem(buf, count, ppos, 0);
}

ssize_t elfcorehdr_read_notes(char *buf, size_t count, unsigned long long *ppos)
{
    return read_from_oldmem(buf, count, ppos, 0);
}

int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn, unsigned long size,
                           pgprot_t prot)
{
    return remap_pfn_range(vma, from, pfn, size, prot);
}

void vmcore_cleanup(void)
{
    if (proc_vmcore) {
        remove_proc_entry("vmcore", nullptr);
        proc_vmcore = nullptr;
    }
    vmcore_free_layout(&hooks, &layout);
}

} // extern "C"
