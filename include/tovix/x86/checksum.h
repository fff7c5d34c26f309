// The Internet checksum: ones'-complement sums over byte buffers.
//
// The partial sum is a 32-bit ones'-complement accumulator; callers fold
// it to 16 bits themselves.  Only the folded value is meaningful: the same
// bytes summed from an odd and from an even address may give different
// 32-bit partial sums that fold to the same checksum.
#pragma once

#include <tovix/types.h>

typedef u32 __wsum;

extern "C" {
// Adds len bytes at buff to sum (16-bit units in this processor's byte
// order, an odd last byte as the low half of a unit).
__wsum csum_partial(const void *buff, int len, __wsum sum);

// Copies len bytes from src to dst while adding them to sum.  A fault
// reading src stores -EFAULT at *src_err_ptr and zero-fills all len bytes
// of dst; a fault writing dst stores -EFAULT at *dst_err_ptr.  Either way
// the result is the sum of what was read.  Either side may be user memory.
__wsum csum_partial_copy_generic(const void *src, void *dst, int len, __wsum sum,
                                 int *src_err_ptr, int *dst_err_ptr);
}
