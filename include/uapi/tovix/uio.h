// One piece of a scattered user buffer.  Shared with user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct iovec {
    void *iov_base;        // user address
    __SIZE_TYPE__ iov_len; // bytes
};

#ifdef __cplusplus
}
#if !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct iovec) == 8);
static_assert(__builtin_offsetof(struct iovec, iov_len) == 4);
#endif
#endif
