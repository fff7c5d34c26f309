// Private to lib/decompress*.cpp, lib/libc_shim.cpp and the persistent
// store's compressor (fs/pstore/platform.cpp): the memory the
// decompressors and the libraries they call live on, and the few entry
// points of those libraries (zlib, liblzma, lzo2, lz4: the distribution's
// i386 static libraries, linked into the image).  The declarations follow
// the libraries' public headers for this ABI; those headers pull in the C
// library's, which kernel code never includes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Memory.  Small requests come from kmalloc, large ones (dictionaries,
// windows, output blocks) from vmalloc; the free tells them apart.  Both
// may sleep: the decompressors run in process context.
void *decompress_alloc(size_t size);
void decompress_free(void *p);

// Test hooks: the allocation after `decompress_fail_countdown` more
// successful ones fails (negative: none fails); `decompress_live_allocs`
// counts what is allocated and not yet freed.
extern int decompress_fail_countdown;
extern int decompress_live_allocs;

// ---- zlib 1.2
struct z_stream {
    const unsigned char *next_in;
    unsigned int avail_in;
    unsigned long total_in;
    unsigned char *next_out;
    unsigned int avail_out;
    unsigned long total_out;
    const char *msg;
    void *state;
    void *(*zalloc)(void *opaque, unsigned int items, unsigned int size);
    void (*zfree)(void *opaque, void *address);
    void *opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};
#define ZLIB_VERSION_TEXT "1.2.13"
constexpr int Z_OK = 0, Z_STREAM_END = 1, Z_NEED_DICT = 2, Z_STREAM_ERROR = -2;
constexpr int Z_DATA_ERROR = -3, Z_MEM_ERROR = -4, Z_BUF_ERROR = -5;
constexpr int Z_NO_FLUSH = 0, Z_FINISH = 4;
constexpr int Z_MAX_WBITS = 15;
constexpr int Z_DEFLATED = 8, Z_DEFAULT_STRATEGY = 0;
int inflateInit2_(z_stream *strm, int window_bits, const char *version, int stream_size);
int inflate(z_stream *strm, int flush);
int inflateEnd(z_stream *strm);
int deflateInit2_(z_stream *strm, int level, int method, int window_bits, int mem_level, int strategy,
                  const char *version, int stream_size);
int deflate(z_stream *strm, int flush);
int deflateEnd(z_stream *strm);

// ---- liblzma 5
struct lzma_stream {
    const uint8_t *next_in;
    size_t avail_in;
    uint64_t total_in;
    uint8_t *next_out;
    size_t avail_out;
    uint64_t total_out;
    const void *allocator;
    void *internal;
    void *reserved_ptr[4];
    uint64_t seek_pos;
    uint64_t reserved_int2;
    size_t reserved_int3;
    size_t reserved_int4;
    int reserved_enum1;
    int reserved_enum2;
};
enum lzma_ret : int {
    LZMA_OK = 0, LZMA_STREAM_END = 1, LZMA_NO_CHECK = 2, LZMA_UNSUPPORTED_CHECK = 3,
    LZMA_GET_CHECK = 4, LZMA_MEM_ERROR = 5, LZMA_MEMLIMIT_ERROR = 6, LZMA_FORMAT_ERROR = 7,
    LZMA_OPTIONS_ERROR = 8, LZMA_DATA_ERROR = 9, LZMA_BUF_ERROR = 10, LZMA_PROG_ERROR = 11,
};
enum lzma_action : int { LZMA_RUN = 0, LZMA_FINISH = 3 };
lzma_ret lzma_stream_decoder(lzma_stream *strm, uint64_t memlimit, uint32_t flags);
lzma_ret lzma_alone_decoder(lzma_stream *strm, uint64_t memlimit);
lzma_ret lzma_code(lzma_stream *strm, lzma_action action);
void lzma_end(lzma_stream *strm);

// ---- lzo2
constexpr int LZO_E_OK = 0;
int lzo1x_decompress_safe(const unsigned char *src, unsigned long src_len, unsigned char *dst,
                          unsigned long *dst_len, void *wrkmem);
uint32_t lzo_adler32(uint32_t c, const unsigned char *buf, unsigned long len);
uint32_t lzo_crc32(uint32_t c, const unsigned char *buf, unsigned long len);

// ---- lz4
int LZ4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);

} // extern "C"

// The i386 layouts the libraries were built with.
static_assert(sizeof(void *) != 4 || sizeof(z_stream) == 56);
static_assert(sizeof(void *) != 4 || sizeof(lzma_stream) == 88);

// Why a run failed, in the kernel log at error level ("gunzip: why").  The
// caller's `error` is left alone: its own "decompressor failed" is the
// record of a failed run, and a first text from here would pre-empt it.
void decompress_report(const char *method, const char *why);
// Every decompressor's start: clears *posp (when given) and checks the
// arguments, of which only the whole-input form exists.
bool decompress_call_ok(const char *method, unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                        long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp);
// Hands one chunk to the caller; false when the caller stops the run.
static inline bool decompress_flush(long (*flush)(void *, unsigned long), void *buf, unsigned long len)
{
    return len == 0 || flush(buf, len) == (long)len;
}

// liblzma's decoding loop for a stream its caller has set up (xz or the
// bare lzma format): runs it over the input, ends it, frees its memory.
int decompress_lzma_run(const char *method, lzma_stream *strm, lzma_ret init, unsigned char *inbuf, long len,
                        long (*flush)(void *, unsigned long), long *posp);
// Points liblzma's allocations at decompress_alloc/decompress_free.
void decompress_lzma_set_allocator(lzma_stream *strm);
// The most a stream's dictionary may ask for.
constexpr uint64_t decompress_lzma_memlimit = 128ull << 20;
