// Finding a file in an in-memory cpio "newc" archive before any
// filesystem exists (the early microcode loader's look into the initial
// root filesystem).  It reads the archive in place and allocates nothing.
#pragma once

#include <tovix/types.h>

// The rest of a matched name after the searched prefix, with its NUL:
// longer rests are cut to 17 characters.
constexpr int MAX_CPIO_FILE_NAME = 18;

extern "C" {

struct cpio_data {
    void *data;                     // the file's contents inside the archive, or NULL
    size_t size;
    char name[MAX_CPIO_FILE_NAME];  // the name after the prefix
};

// The first regular file in the `len` bytes at `data` whose name begins
// with `path`.  `*nextoff` gets the offset of the entry after it, where a
// further search may start.  Not found: data NULL, size 0, empty name,
// `*nextoff` untouched.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);

} // extern "C"
