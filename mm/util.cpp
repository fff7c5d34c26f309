// Small services on top of kmalloc: copies of user memory, resizing,
// clearing before freeing, and freeing memory of either allocator.  The
// string and buffer copies of kernel memory (kstrdup, kmemdup) are in
// lib/string.cpp.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>

namespace {

// The object itself when its usable size covers new_size, else a new one
// holding the old contents (the old one left alone).
void *do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
    size_t ks = p ? ksize(p) : 0;
    if (ks >= new_size)
        return (void *)p;
    void *ret = kmalloc(new_size, flags);
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

} // namespace

extern "C" {

// The length comes from user space: a request beyond the largest class is
// the caller's to refuse (-ENOMEM), not a kernel fault to report.
void *memdup_user(const void *src, size_t len)
{
    void *p = kmalloc(len, GFP_KERNEL_CTX | GFP_QUIET);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (_copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char *strndup_user(const char *s, long n)
{
    long length = strnlen_user(s, n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    if (length > n)
        return (char *)ERR_PTR(-EINVAL);
    auto *p = (char *)memdup_user(s, length);
    if (IS_ERR(p))
        return p;
    p[length - 1] = '\0';
    return p;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size))
        return ZERO_SIZE_PTR;
    return do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void *ret = do_krealloc(p, new_size, flags);
    if (ret && p != ret)
        kfree(p);
    return ret;
}

void kzfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    memset((void *)p, 0, ksize(p));
    kfree(p);
}

void kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

} // extern "C"
