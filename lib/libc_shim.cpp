// The C-library symbols that the linked compression libraries call and the
// kernel's own library does not already provide (memcpy, memmove, memset,
// memcmp are in lib/string.cpp; libgcc has their 64-bit division).  Their memory is the
// decompressors' (lib/decompress.cpp): kmalloc for small requests, vmalloc
// for large ones, both from process context.  Nothing else in the kernel
// calls these.
#include <tovix/compiler.h>
#include <tovix/string.h>

#include "decompress_internal.h"

extern "C" {

void *malloc(size_t size) { return decompress_alloc(size); }

void *calloc(size_t nmemb, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes))
        return nullptr;
    void *p = decompress_alloc(bytes);
    if (p)
        memset(p, 0, bytes);
    return p;
}

void free(void *p) { decompress_free(p); }

__noreturn void __stack_chk_fail(void);

// What the libraries' stack-protected functions call on a smashed canary
// (their canary is at %gs:20, where the kernel keeps it too).
__noreturn void __stack_chk_fail_local(void) { __stack_chk_fail(); }

} // extern "C"
