// Record locks as fcntl reads and writes them, and the flock(2) commands
// (the i386 layouts).
#pragma once

// Lock types (l_type).
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

// flock(2) commands.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4 // do not wait
#define LOCK_UN 8
#define LOCK_MAND 32 // shared-access mode lock; the bits below say what it allows
#define LOCK_READ 64
#define LOCK_WRITE 128
#define LOCK_RW 192

// The lock-manager cancel command a filesystem's lock operation may get.
#define F_CANCELLK 1029

struct flock {
    short l_type;
    short l_whence;
    int l_start;
    int l_len;
    int l_pid;
};

// Packed to four bytes: the 64-bit fields follow the two shorts directly.
struct __attribute__((packed, aligned(4))) flock64 {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
};

static_assert(sizeof(struct flock) == 16);
static_assert(sizeof(struct flock64) == 24);
static_assert(__builtin_offsetof(struct flock64, l_start) == 4);
static_assert(__builtin_offsetof(struct flock64, l_len) == 12);
static_assert(__builtin_offsetof(struct flock64, l_pid) == 20);
