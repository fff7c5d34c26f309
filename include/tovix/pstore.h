// The persistent store: a backend driver keeps records in storage that
// survives a reboot; the store writes the end of the kernel log there when
// the kernel oopses or panics, and the "pstore" filesystem shows every
// record the backend holds as a read-only file.  Unlinking a file erases
// its record.
//
// Exactly one backend registers, once, and is never unregistered.  Its
// `buf` is shared by every dump under `buf_lock`; a dump in panic, NMI or
// emergency-restart context does not wait for that lock.  `read` hands
// over a buffer the store frees; `write` finds the record's bytes in `buf`.
#pragma once

#include <tovix/kmsg_dump.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/types.h>

struct module;

enum pstore_type_id {
    PSTORE_TYPE_DMESG = 0,
    PSTORE_TYPE_MCE = 1,
    PSTORE_TYPE_CONSOLE = 2,
    PSTORE_TYPE_FTRACE = 3,
    PSTORE_TYPE_PPC_RTAS = 4,
    PSTORE_TYPE_PPC_OF = 5,
    PSTORE_TYPE_PPC_COMMON = 6,
    PSTORE_TYPE_UNKNOWN = 255,
};

// The backend cannot survive a dump interrupting another (it has one
// window, say): only the kernel-log dump uses it.
#define PSTORE_FLAGS_FRAGILE 1

struct pstore_info {
    struct module *owner;
    const char *name;
    spinlock_t buf_lock;
    char *buf;
    size_t bufsize;
    struct mutex read_mutex;
    int flags;
    int (*open)(struct pstore_info *psi);
    int (*close)(struct pstore_info *psi);
    // The record size (> 0), or 0 or a negative error number at the end.
    ssize_t (*read)(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
                    bool *compressed, struct pstore_info *psi);
    int (*write)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part, int count,
                 bool compressed, size_t size, struct pstore_info *psi);
    int (*write_buf)(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
                     const char *buf, bool compressed, size_t size, struct pstore_info *psi);
    int (*erase)(enum pstore_type_id type, u64 id, int count, struct timespec time, struct pstore_info *psi);
    void *data;
};

// One 12-byte function-trace record, as a backend stores it.
struct pstore_ftrace_record {
    u32 ip;
    u32 parent_ip;
    u32 cpu;
};
static_assert(sizeof(pstore_ftrace_record) == 12);

extern "C" {

// 0; -EPERM when "pstore.backend" names another; -EBUSY when a backend is
// registered already; -EINVAL when its module cannot be pinned.
int pstore_register(struct pstore_info *psi);

// True where a dump must not wait for a lock: NMI, panic, emergency restart.
bool pstore_cannot_block_path(enum kmsg_dump_reason reason);

} // extern "C"
