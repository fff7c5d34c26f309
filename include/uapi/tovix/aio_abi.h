// Asynchronous I/O as user space sees it: the submission block, the
// completion event and the header of the completion ring mapped into the
// submitter's address space.  Shared with user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long aio_context_t;

enum {
    IOCB_CMD_PREAD = 0,
    IOCB_CMD_PWRITE = 1,
    IOCB_CMD_FSYNC = 2,
    IOCB_CMD_FDSYNC = 3,
    IOCB_CMD_PREADV = 7,
    IOCB_CMD_PWRITEV = 8,
};

// aio_flags: signal the event counter named by aio_resfd on completion.
#define IOCB_FLAG_RESFD (1 << 0)

struct io_event {
    unsigned long long data; // the submitter's aio_data
    unsigned long long obj;  // user address of the submitted block
    long long res;           // bytes or a negative error
    long long res2;
};

struct iocb {
    unsigned long long aio_data;
    unsigned int aio_key; // cleared on submission
    unsigned int aio_reserved1;
    unsigned short aio_lio_opcode;
    short aio_reqprio;
    unsigned int aio_fildes;
    unsigned long long aio_buf;    // buffer, or iovec array for the vectored commands
    unsigned long long aio_nbytes; // bytes, or iovec count
    long long aio_offset;
    unsigned long long aio_reserved2;
    unsigned int aio_flags;
    unsigned int aio_resfd;
};

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1u
#define AIO_RING_INCOMPAT_FEATURES 0u

// At offset 0 of the ring; the events follow it.
struct aio_ring {
    unsigned int id; // index in the address space's table
    unsigned int nr; // event slots
    unsigned int head;
    unsigned int tail;
    unsigned int magic;
    unsigned int compat_features;
    unsigned int incompat_features;
    unsigned int header_length; // the events start here
};

#ifdef __cplusplus
}
static_assert(sizeof(struct io_event) == 32);
static_assert(sizeof(struct iocb) == 64);
static_assert(sizeof(struct aio_ring) == 32);
static_assert(__builtin_offsetof(struct iocb, aio_lio_opcode) == 16);
static_assert(__builtin_offsetof(struct iocb, aio_fildes) == 20);
static_assert(__builtin_offsetof(struct iocb, aio_buf) == 24);
static_assert(__builtin_offsetof(struct iocb, aio_offset) == 40);
static_assert(__builtin_offsetof(struct iocb, aio_flags) == 56);
static_assert(__builtin_offsetof(struct iocb, aio_resfd) == 60);
static_assert(__builtin_offsetof(struct io_event, res) == 16);
#endif
