// The decompressors of the initial root file system archives.  Each is
// called with the whole input and no refill function; it hands every
// decompressed chunk to `flush` (a result other than the chunk's length
// stops it with a nonzero result), stores in *posp the number of input
// bytes the compressed stream took (the caller resumes right after it),
// reports problems through `error`, and returns 0 on success.
#pragma once

extern "C" {
typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                             long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                             void (*error)(const char *x));

// The decompressor for the input's first two bytes.  *name gets the
// method's name whenever the bytes are known, also when that method is
// not built (then the result is NULL); NULL for len <= 1 or unknown bytes.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
           unsigned char *outbuf, long *posp, void (*error)(const char *x));
int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
         unsigned char *outbuf, long *posp, void (*error)(const char *x));
int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
           unsigned char *outbuf, long *posp, void (*error)(const char *x));
int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
          unsigned char *outbuf, long *posp, void (*error)(const char *x));
int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
          unsigned char *outbuf, long *posp, void (*error)(const char *x));
}
