// Copies between a kernel buffer and a scattered user buffer (an iovec
// array).  A fault stops the copy with -EFAULT once the failing piece has
// been tried; the pieces before it stay copied.
#include <tovix/errno.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>

namespace {

size_t piece(size_t avail, int len) { return avail < (size_t)len ? avail : (size_t)len; }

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

} // extern "C"
