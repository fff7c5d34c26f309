// Copies between a kernel buffer and a scattered user buffer (an iovec
// array).  A fault stops the copy with -EFAULT once the failing piece has
// been tried; the pieces before it stay copied.  Also the copy and check
// of a user's iovec array that the vector calls start with.
#include <tovix/errno.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>

namespace {

size_t piece(size_t avail, int len) { return avail < (size_t)len ? avail : (size_t)len; }

// The most one vector call takes, and the most bytes it moves (the
// largest int rounded down to a page).
constexpr unsigned long kMaxIov = 1024;
constexpr size_t kMaxRwCount = 0x7ffff000;

} // namespace

extern "C" {

int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len)
{
    for (; len > 0; iov++) {
        size_t copy = piece(iov->iov_len, len);
        if (!copy)
            continue;
        if (copy_from_user(kdata, iov->iov_base, copy))
            return -EFAULT;
        kdata += copy;
        len -= (int)copy;
        iov->iov_base = static_cast<char *>(iov->iov_base) + copy;
        iov->iov_len -= copy;
    }
    return 0;
}

int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len)
{
    for (; len > 0; iov++) {
        size_t copy = piece(iov->iov_len, len);
        if (!copy)
            continue;
        if (copy_to_user(iov->iov_base, kdata, copy))
            return -EFAULT;
        kdata += copy;
        len -= (int)copy;
        iov->iov_base = static_cast<char *>(iov->iov_base) + copy;
        iov->iov_len -= copy;
    }
    return 0;
}

// The entries before offset are passed over; nothing is read from the
// array past the last entry needed.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len)
{
    size_t skip = (size_t)offset;
    for (; len > 0; iov++) {
        if (skip >= iov->iov_len) {
            skip -= iov->iov_len;
            continue;
        }
        size_t copy = piece(iov->iov_len - skip, len);
        if (copy_from_user(kdata, static_cast<const char *>(iov->iov_base) + skip, copy))
            return -EFAULT;
        skip = 0;
        kdata += copy;
        len -= (int)copy;
    }
    return 0;
}

int memcpy_toiovecend(const struct iovec *iov, const unsigned char *kdata, int offset, int len)
{
    size_t skip = (size_t)offset;
    for (; len > 0; iov++) {
        if (skip >= iov->iov_len) {
            skip -= iov->iov_len;
            continue;
        }
        size_t copy = piece(iov->iov_len - skip, len);
        if (copy_to_user(static_cast<char *>(iov->iov_base) + skip, kdata, copy))
            return -EFAULT;
        skip = 0;
        kdata += copy;
        len -= (int)copy;
    }
    return 0;
}

// The array is stored in *ret_pointer on every path, so the caller frees
// an allocated one (when it is not fast_pointer) whatever the result.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
{
    struct iovec *iov = fast_pointer;
    ssize_t ret = 0;
    if (nr_segs == 0)
        goto out;
    if (nr_segs > kMaxIov) {
        ret = -EINVAL;
        goto out;
    }
    if (nr_segs > fast_segs) {
        iov = static_cast<struct iovec *>(kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL_CTX));
        if (!iov) {
            ret = -ENOMEM;
            goto out;
        }
    }
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
        ret = -EFAULT;
        goto out;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        const void *buf = iov[seg].iov_base;
        auto len = (ssize_t)iov[seg].iov_len;
        if (len < 0) {
            ret = -EINVAL;
            goto out;
        }
        // type -1: only the lengths matter (the caller checks elsewhere).
        if (type >= 0 && unlikely(!access_ok(buf, (unsigned long)len))) {
            ret = -EFAULT;
            goto out;
        }
        if ((size_t)len > kMaxRwCount - (size_t)ret) {
            len = (ssize_t)(kMaxRwCount - (size_t)ret);
            iov[seg].iov_len = (size_t)len;
        }
        ret += len;
    }
out:
    *ret_pointer = iov;
    return ret;
}

} // extern "C"
