// The decompressors of the initial root filesystem archive, and the table
// that picks one by the first two bytes of the data.
//
// Each decompressor is called with the whole input in memory: no refill
// function and no output buffer.  It hands every decompressed chunk to
// `flush`; a result other than the chunk's length stops it with a nonzero
// return.  `*posp` receives the number of input bytes the compressed stream
// took (exactly: the caller resumes right after it), `error` a text on
// problems.  0 on success.
#pragma once

extern "C" {
typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                             long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                             void (*error)(const char *x));

// The decompressor for the first two bytes; *name gets the method's name when
// the bytes are known (also when that method is not built: then the result is
// NULL), NULL when len <= 1 or the bytes are unknown.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
           long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
           void (*error)(const char *x));
int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
         long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
         void (*error)(const char *x));
int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
           long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
           void (*error)(const char *x));
int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
          long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
          void (*error)(const char *x));
int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
          long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
          void (*error)(const char *x));
}
