// Copies between a kernel buffer and a scattered user buffer described by
// an iovec array.  Each returns 0 or -EFAULT.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/uio.h>

extern "C" {

// Consume the array: each entry used advances its iov_base and shrinks
// its iov_len by what was copied; entries of length 0 are passed over.
int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len);
// Start offset bytes into the array's data and leave the array as it was.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
int memcpy_toiovecend(const struct iovec *iov, const unsigned char *kdata, int offset, int len);

} // extern "C"
