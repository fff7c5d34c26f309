// The table of compressed formats the root filesystem archive may come in,
// and the memory every decompressor (and the library behind it) lives on.
#include <tovix/decompress/generic.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>

#include "decompress_internal.h"

namespace {

struct compressed_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;  // null: known, but not built into this kernel
};

constexpr compressed_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", gunzip},
    {{0x1f, 0x9e}, "gzip", gunzip},
    {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", unlzma},
    {{0xfd, 0x37}, "xz", unxz},
    {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},
};

// Beyond this the request is a window, a dictionary or an output block:
// virtually contiguous memory does, and physically contiguous runs that
// large may not be there late in a long-running system.
constexpr size_t kmalloc_limit = 2 * PAGE_SIZE;

} // namespace

#ifdef CONFIG_KTEST
int decompress_fail_countdown = -1;
int decompress_live_allocs;
#endif

extern "C" decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name)
{
    if (name)
        *name = nullptr;
    if (len <= 1)
        return nullptr;
    for (const compressed_format &f : compressed_formats) {
        if (inbuf[0] == f.magic[0] && inbuf[1] == f.magic[1]) {
            if (name)
                *name = f.name;
            return f.decompressor;
        }
    }
    return nullptr;
}

extern "C" void *decompress_alloc(size_t size)
{
#ifdef CONFIG_KTEST
    if (decompress_fail_countdown >= 0 && decompress_fail_countdown-- == 0)
        return nullptr;
#endif
    // Quiet: a failure is the run's to report ("out of memory"), and a
    // damaged header may ask for more than there is.
    void *p = size <= kmalloc_limit ? kmalloc(size, GFP_KERNEL_CTX | GFP_QUIET)
                                    : __vmalloc(size, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_QUIET, PAGE_KERNEL);
#ifdef CONFIG_KTEST
    if (p)
        decompress_live_allocs++;
#endif
    return p;
}

extern "C" void decompress_free(void *p)
{
    if (!p)
        return;
#ifdef CONFIG_KTEST
    decompress_live_allocs--;
#endif
    kvfree(p);
}

void decompress_report(const char *method, const char *why) { pr_err("%s: %s\n", method, why); }

bool decompress_call_ok(const char *method, unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                        long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp)
{
    if (posp)
        *posp = 0;
    // Only the whole-input form exists: every caller has the data in memory.
    if (fill || outbuf || !flush || !inbuf) {
        decompress_report(method, "called without the whole input and a flush function");
        return false;
    }
    return len >= 0;
}
