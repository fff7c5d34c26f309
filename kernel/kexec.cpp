// kexec_load and reboot's kexec command: building an image from the
// loader's segments, publishing it, and jumping into the normal one.
//
// The image logic itself (segment checks, entry list, destination pages)
// is in kexec_core.cpp; this file gives it real pages, copies from user
// memory, and keeps the two published images.  `kexec_mutex` is only
// tried: a crash must never wait behind a load.
#include <tovix/kexec.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/page-flags.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

extern "C" {
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
DEFINE_MUTEX(kexec_mutex);
int kexec_load_disabled;
bool kexec_in_progress;
}

namespace {

// Image pages are reserved while the image holds them, so nothing else
// takes them for its own (the stub will overwrite or swap them).
struct page *kernel_alloc_pages(gfp_t gfp, unsigned int order)
{
    struct page *pages = alloc_pages(gfp, order);
    if (pages)
        for (unsigned long i = 0; i < (1ul << order); i++)
            SetPageReserved(pages + i);
    return pages;
}

void kernel_free_pages(struct page *pages, unsigned int order)
{
    for (unsigned long i = 0; i < (1ul << order); i++)
        ClearPageReserved(pages + i);
    __free_pages(pages, order);
}

phys_addr_t kernel_page_to_phys(struct page *p) { return page_to_phys(p); }
struct page *kernel_phys_to_page(phys_addr_t phys) { return pfn_to_page((unsigned long)(phys >> PAGE_SHIFT)); }
void *kernel_page_address(struct page *p) { return lowmem_page_address(p); }
void *kernel_kmap(struct page *p) { return kmap(p); }
void kernel_kunmap(struct page *p, void *) { kunmap(p); }
bool kernel_is_highmem(struct page *p) { return PageHighMem(p); }
int kernel_copy_in(void *dst, const void *src, size_t n)
{
    return copy_from_user(dst, (const void __user *)src, n) ? -EFAULT : 0;
}

constinit const kimage_page_ops kernel_page_ops = {
    .alloc_pages = kernel_alloc_pages,
    .free_pages = kernel_free_pages,
    .page_to_phys = kernel_page_to_phys,
    .phys_to_page = kernel_phys_to_page,
    .page_address = kernel_page_address,
    .kmap = kernel_kmap,
    .kunmap = kernel_kunmap,
    .is_highmem = kernel_is_highmem,
    .copy_in = kernel_copy_in,
};

// Crash control pages are carved out of the region, in a hole no segment
// uses, below the kernel's addresses.
struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
    const u64 size = (u64)PAGE_SIZE << order;
    u64 hole_start = (image->control_page + size - 1) & ~(size - 1);
    u64 hole_end = hole_start + size - 1;
    while (hole_end <= crashk_res.end) {
        if (hole_end > KEXEC_CONTROL_MEMORY_LIMIT)
            break;
        bool moved = false;
        for (unsigned long i = 0; i < image->nr_segments; i++) {
            u64 mstart = (u64)(uintptr_t)image->segment[i].mem;
            u64 mend = mstart + image->segment[i].memsz - 1;
            if (!image->segment[i].memsz)
                continue;
            if (hole_end >= mstart && hole_start <= mend) {
                hole_start = (mend + size - 1) & ~(size - 1);
                hole_end = hole_start + size - 1;
                moved = true;
                break;
            }
        }
        if (!moved) {
            image->control_page = (unsigned long)hole_end;
            return pfn_to_page((unsigned long)(hole_start >> PAGE_SHIFT));
        }
    }
    return nullptr;
}

struct page *alloc_control_pages(struct kimage *image, unsigned int order)
{
    if (image->type == KEXEC_TYPE_CRASH)
        return kimage_alloc_crash_control_pages(image, order);
    return kimage_alloc_control_pages(image, order);
}

// A crash segment goes straight into the region: nothing runs there, and
// the crash path must not have to copy anything.
int kimage_load_crash_segment(struct kimage *image, unsigned long index)
{
    const kexec_segment &segment = image->segment[index];
    unsigned long maddr = (unsigned long)(uintptr_t)segment.mem;
    size_t ubytes = segment.bufsz, mbytes = segment.memsz;
    const unsigned char *buf = static_cast<const unsigned char *>(segment.buf);
    while (mbytes) {
        struct page *p = pfn_to_page(maddr >> PAGE_SHIFT);
        auto *ptr = static_cast<unsigned char *>(kmap(p));
        size_t offset = maddr & (PAGE_SIZE - 1);
        size_t mchunk = PAGE_SIZE - offset < mbytes ? PAGE_SIZE - offset : mbytes;
        size_t uchunk = ubytes < mchunk ? ubytes : mchunk;
        if (mchunk > uchunk)
            memset(ptr + offset + uchunk, 0, mchunk - uchunk);
        unsigned long left = uchunk ? copy_from_user(ptr + offset, (const void __user *)buf, uchunk) : 0;
        kunmap(p);
        if (left)
            return -EFAULT;
        ubytes -= uchunk;
        maddr += mchunk;
        buf += mchunk;
        mbytes -= mchunk;
    }
    return 0;
}

int kimage_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
                 struct kexec_segment __user *segments)
{
    auto *image = static_cast<struct kimage *>(kzalloc(sizeof(struct kimage), GFP_KERNEL_CTX));
    if (!image)
        return -ENOMEM;
    struct kexec_segment ksegments[KEXEC_SEGMENT_MAX];
    int result = 0;
    if (nr_segments && copy_from_user(ksegments, segments, nr_segments * sizeof(ksegments[0])))
        result = -EFAULT;
    if (!result)
        result = kimage_init(image, entry, nr_segments, ksegments, &kernel_page_ops);
    if (result) {
        kfree(image);
        return result;
    }
    *rimage = image;
    return 0;
}

int kimage_normal_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
                        struct kexec_segment __user *segments)
{
    struct kimage *image;
    int result = kimage_alloc(&image, entry, nr_segments, segments);
    if (result)
        return result;
    image->control_code_page = kimage_alloc_control_pages(image, 0);
    if (!image->control_code_page) {
        pr_err("Could not allocate control_code_buffer\n");
        kimage_free(image);
        return -ENOMEM;
    }
    image->swap_page = kimage_alloc_control_pages(image, 0);
    if (!image->swap_page) {
        pr_err("Could not allocate swap buffer\n");
        kimage_free(image);
        return -ENOMEM;
    }
    *rimage = image;
    return 0;
}

// The segments are checked (and copied) before the loaded crash image is
// dropped, so a malformed call (a segment ending past 4 GiB among them)
// leaves it in place; from the region checks on, the old image is gone,
// since the new one is about to be written over it.
int kimage_crash_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
                       struct kexec_segment __user *segments)
{
    struct kimage *image;
    int result = kimage_alloc(&image, entry, nr_segments, segments);
    if (result)
        return result;
    // The region holds one image.
    kimage_free(__atomic_exchange_n(&kexec_crash_image, nullptr, __ATOMIC_SEQ_CST));
    if (entry < crashk_res.start || entry > crashk_res.end) {
        kimage_free(image);
        return -EADDRNOTAVAIL;
    }
    image->control_page = (unsigned long)crashk_res.start;
    image->type = KEXEC_TYPE_CRASH;
    // The ends were checked against 4 GiB already, so these sums are exact.
    for (unsigned long i = 0; i < nr_segments; i++) {
        u64 mstart = (u64)(uintptr_t)image->segment[i].mem;
        u64 mend = mstart + image->segment[i].memsz;
        if (mstart < crashk_res.start || mend > crashk_res.end + 1) {
            kimage_free(image);
            return -EADDRNOTAVAIL;
        }
    }
    image->control_code_page = alloc_control_pages(image, 0);
    if (!image->control_code_page) {
        pr_err("Could not allocate control_code_buffer\n");
        kimage_free(image);
        return -ENOMEM;
    }
    *rimage = image;
    return 0;
}

int kimage_load_segment(struct kimage *image, unsigned long index)
{
    if (image->type == KEXEC_TYPE_CRASH)
        return kimage_load_crash_segment(image, index);
    return kimage_load_normal_segment(image, index);
}

// A scoped try of the mutex.
class kexec_trylock {
public:
    kexec_trylock() : held_(mutex_trylock(&kexec_mutex)) {}
    ~kexec_trylock()
    {
        if (held_)
            mutex_unlock(&kexec_mutex);
    }
    explicit operator bool() const { return held_; }
    kexec_trylock(const kexec_trylock &) = delete;
    kexec_trylock &operator=(const kexec_trylock &) = delete;

private:
    bool held_;
};

} // namespace

extern "C" {

void kimage_free(struct kimage *image)
{
    if (!image)
        return;
    // The architecture's tables go first: they map the control page,
    // which the page walk below gives back.
    machine_kexec_cleanup(image);
    kimage_free_pages(image);
    kfree(image);
}

long sys_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment __user *segments,
                    unsigned long flags)
{
    if (!capable(CAP_SYS_BOOT) || kexec_load_disabled)
        return -EPERM;
    if ((flags & 0xffffu) & ~KEXEC_ON_CRASH)
        return -EINVAL;
    if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_386 && (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
        return -EINVAL;
    if (nr_segments > KEXEC_SEGMENT_MAX)
        return -EINVAL;

    kexec_trylock lock;
    if (!lock)
        return -EBUSY;

    struct kimage **dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;
    struct kimage *image = nullptr;
    int result = 0;
    if (nr_segments == 0) {
        kimage_free(__atomic_exchange_n(dest_image, nullptr, __ATOMIC_SEQ_CST));
        return 0;
    }
    if (flags & KEXEC_ON_CRASH) {
        crash_map_reserved_pages();
        result = kimage_crash_alloc(&image, entry, nr_segments, segments);
    } else {
        result = kimage_normal_alloc(&image, entry, nr_segments, segments);
    }
    if (!result)
        result = machine_kexec_prepare(image);
    for (unsigned long i = 0; !result && i < nr_segments; i++)
        result = kimage_load_segment(image, i);
    if (!result) {
        kimage_terminate(image);
        image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
    }
    if (flags & KEXEC_ON_CRASH)
        crash_unmap_reserved_pages();
    // The replaced image after a success, the new one after a failure.
    kimage_free(image);
    return result;
}

int kernel_kexec(void)
{
    kexec_trylock lock;
    if (!lock)
        return -EBUSY;
    if (!kexec_image)
        return -EINVAL;
    kexec_in_progress = true;
    kernel_restart_prepare(nullptr);
    // migrate_to_reboot_cpu pins this task; with CPU hot-plug not built
    // there is nothing to enable again for the shutdown.
    migrate_to_reboot_cpu();
    pr_emerg("Starting new kernel\n");
    machine_shutdown();
    machine_kexec(kexec_image);
}

} // extern "C"
