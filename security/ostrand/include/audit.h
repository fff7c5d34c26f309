// Ostrand's audit records and the decision every mediation takes through
// them.
//
// A caller fills an ostrand_audit_data (error, operation, names, and the
// fields of its own kind) hung from a common_audit_data, and hands both to
// ozr_audit with AUDIT_OSTRAND_AUTO or a type it decided itself.  The
// decision applies the profile's modes (quiet, complain, kill, forced
// audit), writes the one record (type 1400) with the module's prefix, then
// the framework's pid and comm, then the caller's fields from `cb`, and
// returns the error the hook hands back.  Records are built atomically;
// nothing here sleeps, so callers may hold spinlocks.
#pragma once

#include <tovix/printk.h>
#include <tovix/tsm_audit.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

#include "ostrand.h"
#include "params.h"

struct audit_buffer;

enum audit_type {
    AUDIT_OSTRAND_AUDIT = 0,
    AUDIT_OSTRAND_ALLOWED = 1,
    AUDIT_OSTRAND_DENIED = 2,
    AUDIT_OSTRAND_HINT = 3,
    AUDIT_OSTRAND_STATUS = 4,
    AUDIT_OSTRAND_ERROR = 5,
    AUDIT_OSTRAND_KILL = 6,
    AUDIT_OSTRAND_AUTO = 7,
};

// The operation a record names; op_table holds the texts.
enum ozr_ops {
    OP_NULL = 0,
    OP_SYSCTL = 1,
    OP_CAPABLE = 2,
    OP_UNLINK = 3,
    OP_MKDIR = 4,
    OP_RMDIR = 5,
    OP_MKNOD = 6,
    OP_TRUNC = 7,
    OP_LINK = 8,
    OP_SYMLINK = 9,
    OP_RENAME_SRC = 10,
    OP_RENAME_DEST = 11,
    OP_CHMOD = 12,
    OP_CHOWN = 13,
    OP_GETATTR = 14,
    OP_OPEN = 15,
    OP_FPERM = 16,
    OP_FLOCK = 17,
    OP_FMMAP = 18,
    OP_FMPROT = 19,
    OP_CREATE = 20,
    OP_POST_CREATE = 21,
    OP_BIND = 22,
    OP_CONNECT = 23,
    OP_LISTEN = 24,
    OP_ACCEPT = 25,
    OP_SENDMSG = 26,
    OP_RECVMSG = 27,
    OP_GETSOCKNAME = 28,
    OP_GETPEERNAME = 29,
    OP_GETSOCKOPT = 30,
    OP_SETSOCKOPT = 31,
    OP_SOCK_SHUTDOWN = 32,
    OP_PTRACE = 33,
    OP_EXEC = 34,
    OP_CHANGE_HAT = 35,
    OP_CHANGE_PROFILE = 36,
    OP_CHANGE_ONEXEC = 37,
    OP_SETPROCATTR = 38,
    OP_SETRLIMIT = 39,
    OP_PROF_REPL = 40,
    OP_PROF_LOAD = 41,
    OP_PROF_RM = 42,
    OP_TABLE_SIZE = 43,
};

// The module's part of a record.  `name`, `info` and the strings of the
// union are the caller's and only read while the record is written.
struct ostrand_audit_data {
    int error;
    int op;   // an ozr_ops
    int type; // an audit_type, set by ozr_audit_msg
    struct ozr_profile *profile;
    const char *name;
    const char *info;
    union {
        void *target; // ptrace: the tracee's profile
        struct {
            long pos;
            const struct ozr_profile *target;
        } iface;
        struct {
            int rlim;
            unsigned long max;
        } rlim;
        struct {
            const char *target;
            u32 request;
            u32 denied;
            kuid_t ouid;
        } fs;
    };
};

// A record that names no object: `sa` points at `ad`, both zeroed but
// for the operation.
#define OZR_DEFINE_AUDIT_DATA(sa, ad, operation)    \
    struct ostrand_audit_data ad = {};              \
    struct common_audit_data sa = {};               \
    sa.type = TSM_AUDIT_DATA_NONE;                  \
    sa.ostrand_audit_data = &ad;                    \
    ad.op = (operation)

extern "C" {
// Operation texts ("null" .. "profile_remove") and record type texts
// ("AUDIT" .. "AUTO"), indexed by value.
extern const char *const op_table[OP_TABLE_SIZE];
extern const char *const ozr_audit_type[8];

// The decision for `profile` (never NULL) on the record `sa`: writes at
// most one record, may send SIGKILL to the current task, and returns the
// error to hand back (0 for a complain-mode -EACCES or -EPERM).
int ozr_audit(int type, struct ozr_profile *profile, struct common_audit_data *sa,
              void (*cb)(struct audit_buffer *, void *));
// Writes the record as `type`, with no decision.
void ozr_audit_msg(int type, struct common_audit_data *sa, void (*cb)(struct audit_buffer *, void *));
// A "STATUS" record with `text` as info (while auditing is on) and
// "Ostrand: TEXT" in the log at information level.
void ozr_info_message(const char *text);
}

// Error messages: error level, "Ostrand: " prefix, rate-limited.  Debug
// messages: only with "ostrand.debug" set, at debug level, rate-limited.
#define ozr_error(fmt, ...)                                               \
    do {                                                                  \
        if (printk_ratelimit())                                           \
            printk(KERN_ERR "Ostrand: " fmt "\n", ##__VA_ARGS__);         \
    } while (0)
#define ozr_debug(fmt, ...)                                               \
    do {                                                                  \
        if (ostrand_debug && printk_ratelimit())                          \
            printk(KERN_DEBUG "Ostrand: " fmt "\n", ##__VA_ARGS__);       \
    } while (0)
