// What the key calls hand back to a user buffer: as much of the text or
// data as the buffer holds; the caller answers with the whole length.
#pragma once

#include <tovix/types.h>
#include <tovix/uaccess.h>

// Copies min(buflen, len) bytes of src to buffer when there is one and
// buflen is not 0: 0, or -EFAULT.
static inline int key_copy_prefix(char __user *buffer, size_t buflen, const void *src, size_t len)
{
    if (!buffer || !buflen)
        return 0;
    return copy_to_user(buffer, src, buflen < len ? buflen : len) != 0 ? -EFAULT : 0;
}
