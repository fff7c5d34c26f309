// The file-handle record of name_to_handle_at and open_by_handle_at: an
// 8-byte header, then the filesystem's opaque handle bytes.
#pragma once

#define MAX_HANDLE_SZ 128

struct file_handle {
    unsigned int handle_bytes; // in: room in f_handle; out: bytes used or needed
    int handle_type;
    unsigned char f_handle[];
};

static_assert(sizeof(struct file_handle) == 8);
static_assert(__builtin_offsetof(struct file_handle, handle_type) == 4);
static_assert(__builtin_offsetof(struct file_handle, f_handle) == 8);
