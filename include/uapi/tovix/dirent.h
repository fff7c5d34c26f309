// Directory entries as getdents, getdents64 and the old readdir call
// return them.  The names are variable-length: a record's length is
// rounded up (4 bytes for getdents, 8 for getdents64), and getdents keeps
// the entry type in the record's last byte.
#pragma once

#if !defined(TOVIX_HOST)
struct tovix_dirent {
    unsigned int d_ino;
    unsigned int d_off; // position of the next entry
    unsigned short d_reclen;
    char d_name[]; // NUL-terminated; the type follows in the last byte
};

struct tovix_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
} __attribute__((packed, aligned(8)));

struct old_tovix_dirent {
    unsigned int d_ino;
    unsigned int d_offset; // the entry's own position
    unsigned short d_namlen;
    char d_name[];
};

static_assert(__builtin_offsetof(struct tovix_dirent, d_name) == 10);
static_assert(__builtin_offsetof(struct tovix_dirent64, d_name) == 19);
static_assert(__builtin_offsetof(struct old_tovix_dirent, d_name) == 10);
#endif
