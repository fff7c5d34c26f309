// xz: the container, its filters and its integrity checks are liblzma's.
// Only the first stream is decoded: the caller resumes right after it
// (stream padding and a following archive are the caller's).
#include <tovix/decompress/generic.h>

#include "decompress_internal.h"

namespace {

constexpr size_t out_chunk = 64 * 1024;

void *lzma_alloc_cb(void *, size_t nmemb, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes))
        return nullptr;
    return decompress_alloc(bytes);
}

void lzma_free_cb(void *, void *p) { decompress_free(p); }

struct lzma_allocator_abi {
    void *(*alloc)(void *opaque, size_t nmemb, size_t size);
    void (*free)(void *opaque, void *ptr);
    void *opaque;
};
constinit const lzma_allocator_abi lzma_allocator_kernel = {
    .alloc = lzma_alloc_cb,
    .free = lzma_free_cb,
    .opaque = nullptr,
};

const char *lzma_error_text(lzma_ret rc)
{
    switch (rc) {
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
        return "dictionary too large";
    case LZMA_FORMAT_ERROR:
        return "not a stream of this format";
    case LZMA_OPTIONS_ERROR:
        return "unsupported options";
    case LZMA_DATA_ERROR:
        return "corrupt compressed data";
    case LZMA_BUF_ERROR:
        return "unexpected end of compressed data";
    default:
        return "decoder failure";
    }
}

} // namespace

void decompress_lzma_set_allocator(lzma_stream *strm) { strm->allocator = &lzma_allocator_kernel; }

int decompress_lzma_run(const char *method, lzma_stream *strm, lzma_ret init, unsigned char *inbuf, long len,
                        long (*flush)(void *, unsigned long), long *posp)
{
    if (init != LZMA_OK) {
        decompress_report(method, lzma_error_text(init));
        lzma_end(strm);
        return -1;
    }
    unsigned char *out = static_cast<unsigned char *>(decompress_alloc(out_chunk));
    if (!out) {
        decompress_report(method, "out of memory for the output buffer");
        lzma_end(strm);
        return -1;
    }
    strm->next_in = inbuf;
    strm->avail_in = (size_t)len;
    int ret = -1;
    for (;;) {
        strm->next_out = out;
        strm->avail_out = out_chunk;
        lzma_ret rc = lzma_code(strm, LZMA_RUN);
        size_t produced = out_chunk - strm->avail_out;
        if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
            decompress_report(method, lzma_error_text(rc));
            break;
        }
        if (!decompress_flush(flush, out, produced))
            break;
        if (rc == LZMA_STREAM_END) {
            ret = 0;
            break;
        }
        // All input taken, nothing more came out, no end: the stream is cut
        // short (liblzma would say so only on the next call).
        if (strm->avail_in == 0 && produced == 0) {
            decompress_report(method, lzma_error_text(LZMA_BUF_ERROR));
            break;
        }
    }
    if (posp)
        *posp = (long)strm->total_in;
    lzma_end(strm);
    decompress_free(out);
    return ret;
}

extern "C" int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                    long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                    void (*)(const char *))
{
    if (!decompress_call_ok("unxz", inbuf, len, fill, flush, outbuf, posp))
        return -1;
    lzma_stream strm = {};
    decompress_lzma_set_allocator(&strm);
    return decompress_lzma_run("unxz", &strm, lzma_stream_decoder(&strm, decompress_lzma_memlimit, 0),
                               inbuf, len, flush, posp);
}
