// The memory devices, character major 1: /dev/mem (physical memory),
// /dev/port (I/O ports), /dev/null, /dev/zero, /dev/full, /dev/random,
// /dev/urandom and /dev/kmsg.  One open routine serves the whole major and
// hands each file the operations of its minor's row.  The random devices'
// operations live with the pools (random.cpp); /dev/kmsg belongs to the
// kernel log's readers.
//
// The start-up routine ends by starting the terminal layer (/dev/tty,
// /dev/console and the virtual terminals), which has no initcall
// of its own.
#include <tovix/backing-dev.h>
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/splice.h>
#include <tovix/syslog.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>

#include <tovix/x86/io.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/page.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int MEM_MAJOR = 1;

// Seek positions from here up read as error numbers in a system call's
// result, so /dev/mem and /dev/port refuse them.
constexpr u64 MEM_SEEK_LIMIT = 0xFFFFF001;

// The ports a byte-wide in/out can name.
constexpr unsigned long PORT_LIMIT = 65536;

// ---------------------------------------------------------------- the platform's rules for /dev/mem

// Whether /dev/mem may touch a page frame: the first megabyte always (the
// BIOS and its tables live there), never a frame of an exclusive I/O
// resource, and otherwise only what is not RAM.
int devmem_is_allowed(unsigned long pfn)
{
    if (pfn < 256)
        return 1;
    if (iomem_is_exclusive((u64)pfn << PAGE_SHIFT))
        return 0;
    return !page_is_ram(pfn);
}

// ---------------------------------------------------------------- /dev/mem and /dev/port

// The end of the range must stay within the directly mapped low memory.
bool valid_phys_addr_range(u64 addr, size_t count) { return addr + count <= (u64)__pa(high_memory); }

// Every frame from the one holding `phys` to the end of [phys, phys + size)
// must be allowed; the first refusal names the program.
bool range_is_allowed(u64 phys, u64 size)
{
    u64 from = phys & PAGE_MASK, to = phys + size;
    for (u64 cursor = from; cursor < to; cursor += PAGE_SIZE) {
        if (!devmem_is_allowed((unsigned long)(cursor >> PAGE_SHIFT))) {
            pr_info("Program %s tried to access /dev/mem between %Lx->%Lx.\n", current->comm, from, from + size);
            return false;
        }
    }
    return true;
}

size_t size_inside_page(u64 start, size_t size)
{
    size_t room = PAGE_SIZE - (size_t)(start & (PAGE_SIZE - 1));
    return size < room ? size : room;
}

ssize_t read_mem(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t read = 0;

    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    while (count > 0) {
        size_t sz = size_inside_page(p, count);
        if (!range_is_allowed(p, count))
            return -EPERM;
        void *ptr = xlate_dev_mem_ptr(p);
        if (!ptr)
            return -EFAULT;
        unsigned long remaining = copy_to_user(buf, ptr, sz);
        unxlate_dev_mem_ptr(p, ptr);
        if (remaining)
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += (ssize_t)sz;
    }
    *ppos += read;
    return read;
}

ssize_t write_mem(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t written = 0;

    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    // The copy below leaves what it could not read untouched, rather than
    // clearing physical memory past a fault, and so checks nothing itself.
    if (!access_ok(buf, count))
        return -EFAULT;
    while (count > 0) {
        size_t sz = size_inside_page(p, count);
        if (!range_is_allowed(p, sz))
            return -EPERM;
        void *ptr = xlate_dev_mem_ptr(p);
        if (!ptr) {
            if (written)
                break;
            return -EFAULT;
        }
        unsigned long missed = __copy_from_user_inatomic(ptr, buf, sz);
        unxlate_dev_mem_ptr(p, ptr);
        if (missed) {
            written += (ssize_t)(sz - missed);
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += (ssize_t)sz;
    }
    *ppos += written;
    return written;
}

// Debuggers read a mapping of /dev/mem through physical addresses.
const struct vm_operations_struct mmap_mem_ops = {
    .access = generic_access_phys,
};

int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
    unsigned long size = vma->vm_end - vma->vm_start;
    u64 offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
    if (!range_is_allowed(offset, size))
        return -EPERM;
    // The platform chooses the caching mode the memory-type record allows.
    if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
        return -EINVAL;
    vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
    vma->vm_ops = &mmap_mem_ops;
    if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

// Positions run from 0 up to just below MEM_SEEK_LIMIT; anything else
// leaves the position alone.
loff_t memory_lseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t ret;

    mutex_lock(&inode->i_mutex);
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if ((u64)offset >= MEM_SEEK_LIMIT) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = offset;
        break;
    default:
        ret = -EINVAL;
    }
    mutex_unlock(&inode->i_mutex);
    return ret;
}

int open_rawio(struct inode *, struct file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

ssize_t read_port(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
    unsigned long i = (unsigned long)*ppos;
    char __user *tmp = buf;

    if (!access_ok(buf, count))
        return -EFAULT;
    for (; count > 0 && i < PORT_LIMIT; count--, i++, tmp++) {
        if (__put_user((char)inb((unsigned short)i), tmp) < 0)
            return -EFAULT;
    }
    *ppos = (loff_t)i;
    return tmp - buf;
}

ssize_t write_port(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
    unsigned long i = (unsigned long)*ppos;
    const char __user *tmp = buf;

    if (!access_ok(buf, count))
        return -EFAULT;
    for (; count > 0 && i < PORT_LIMIT; count--, i++, tmp++) {
        char c;
        if (__get_user(c, tmp)) {
            if (tmp > buf)
                break;
            return -EFAULT;
        }
        outb((unsigned char)c, (unsigned short)i);
    }
    *ppos = (loff_t)i;
    return tmp - buf;
}

// ---------------------------------------------------------------- /dev/null, /dev/zero, /dev/full

ssize_t read_null(struct file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t write_null(struct file *, const char __user *, size_t count, loff_t *) { return (ssize_t)count; }

ssize_t aio_write_null(struct kiocb *, const struct iovec *iov, unsigned long nr_segs, loff_t)
{
    size_t total = 0;
    for (unsigned long i = 0; i < nr_segs; i++)
        total += iov[i].iov_len;
    return (ssize_t)total;
}

int pipe_to_null(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *sd) { return (int)sd->len; }

ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                          unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// Cleared a page at a time, so that a huge read gives way to signals and
// to other tasks.
ssize_t read_zero(struct file *, char __user *buf, size_t count, loff_t *)
{
    size_t written = 0;

    if (!count)
        return 0;
    if (!access_ok(buf, count))
        return -EFAULT;
    while (count) {
        size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
        unsigned long unwritten = __clear_user(buf, chunk);
        written += chunk - unwritten;
        if (unwritten)
            break;
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        buf += chunk;
        count -= chunk;
        cond_resched();
    }
    return written ? (ssize_t)written : -EFAULT;
}

// Each segment in turn; a segment that could not be filled whole ends the
// request, so what was cleared is one run from the start.
ssize_t aio_read_zero(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
    size_t written = 0;
    for (unsigned long i = 0; i < nr_segs; i++) {
        ssize_t ret = read_zero(iocb->ki_filp, static_cast<char __user *>(iov[i].iov_base), iov[i].iov_len, &pos);
        if (ret < 0)
            break;
        written += (size_t)ret;
        if ((size_t)ret < iov[i].iov_len)
            break;
    }
    return written ? (ssize_t)written : -EFAULT;
}

// A shared mapping is shared memory like any other; a private one takes
// zero pages on demand without help.
int mmap_zero(struct file *, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VMA_SHARED)
        return shmem_zero_setup(vma);
    return 0;
}

ssize_t write_full(struct file *, const char __user *, size_t, loff_t *) { return -ENOSPC; }

loff_t position_reset(struct file *file, loff_t, int) { return file->f_pos = 0; }

// ---------------------------------------------------------------- the table

constinit const struct file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_rawio,
};

constinit const struct file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_rawio,
};

constinit const struct file_operations null_fops = {
    .llseek = position_reset,
    .read = read_null,
    .write = write_null,
    .aio_write = aio_write_null,
    .splice_write = splice_write_null,
};

constinit const struct file_operations zero_fops = {
    .llseek = position_reset,
    .read = read_zero,
    .write = write_null,
    .aio_read = aio_read_zero,
    .aio_write = aio_write_null,
    .mmap = mmap_zero,
};

constinit const struct file_operations full_fops = {
    .llseek = position_reset,
    .read = read_zero,
    .write = write_full,
};

// The zero device's own backing information: its file mapping never
// holds dirty pages to write back.
struct backing_dev_info zero_bdi = {
    .capabilities = BDICAP_MAP_COPY | BDICAP_NO_ACCT_AND_WRITEBACK,
    .name = "zero",
};

struct memdev {
    const char *name;
    umode_t mode;
    const struct file_operations *fops;
    struct backing_dev_info *dev_info;
    // The file's positions run past the signed range (physical addresses).
    bool unsigned_offsets;
};

// One row per minor; the empty rows have no device.
constinit const struct memdev devlist[] = {
    {},
    {"mem", 0, &mem_fops, nullptr, true},
    {},
    {"null", 0666, &null_fops, nullptr, false},
    {"port", 0, &port_fops, nullptr, false},
    {"zero", 0666, &zero_fops, &zero_bdi, false},
    {},
    {"full", 0666, &full_fops, nullptr, false},
    {"random", 0666, &random_fops, nullptr, false},
    {"urandom", 0666, &urandom_fops, nullptr, false},
    {},
    {"kmsg", 0644, &kmsg_fops, nullptr, false},
};
constexpr unsigned int nr_memdevs = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(struct inode *inode, struct file *filp)
{
    unsigned int minor = iminor(inode);
    if (minor >= nr_memdevs)
        return -ENXIO;
    const struct memdev *dev = &devlist[minor];
    if (!dev->fops)
        return -ENXIO;

    filp->f_op = dev->fops;
    if (dev->dev_info)
        filp->f_mapping->backing_dev_info = dev->dev_info;
    if (dev->unsigned_offsets)
        filp->f_mode |= FM_UNSIGNED_OFFSET;
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

constinit const struct file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

struct class_ *mem_class;

char *mem_devnode(struct device *dev, umode_t *mode)
{
    unsigned int minor = MINOR(dev->devt);
    if (mode && minor < nr_memdevs && devlist[minor].mode)
        *mode = devlist[minor].mode;
    return nullptr;
}

} // namespace

extern "C" __init int chr_dev_init(void)
{
    int err = bdi_init(&zero_bdi);
    if (err)
        return err;

    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);

    mem_class = class_create(nullptr, "mem");
    if (IS_ERR(mem_class))
        return (int)PTR_ERR(mem_class);
    mem_class->devnode = mem_devnode;

    for (unsigned int minor = 1; minor < nr_memdevs; minor++) {
        if (devlist[minor].name)
            device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }

    tty_init();
    return 0;
}
fs_initcall(chr_dev_init);
