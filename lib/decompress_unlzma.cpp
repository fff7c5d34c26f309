// The bare lzma format (13-byte header, then the range-coded data, ending
// with the end marker or at the size in the header): liblzma's decoder.
#include <tovix/decompress/generic.h>

#include "decompress_internal.h"

extern "C" int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                      long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                      void (*)(const char *))
{
    if (!decompress_call_ok("unlzma", inbuf, len, fill, flush, outbuf, posp))
        return -1;
    lzma_stream strm = {};
    decompress_lzma_set_allocator(&strm);
    return decompress_lzma_run("unlzma", &strm, lzma_alone_decoder(&strm, decompress_lzma_memlimit), inbuf,
                               len, flush, posp);
}
