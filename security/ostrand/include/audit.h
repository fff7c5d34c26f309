// Stand-in until the owner's header arrives: the audit decision and the
// module's part of a record.
#pragma once

#include <tovix/tsm_audit.h>
#include <tovix/uidgid.h>

#include "ostrand.h"

enum ozr_ops {
    OP_NULL = 0,
    OP_SYSCTL,
    OP_CAPABLE,
    OP_UNLINK,
    OP_MKDIR,
    OP_RMDIR,
    OP_MKNOD,
    OP_TRUNC,
    OP_LINK,
    OP_SYMLINK,
    OP_RENAME_SRC,
    OP_RENAME_DEST,
    OP_CHMOD,
    OP_CHOWN,
    OP_GETATTR,
    OP_OPEN,
    OP_FPERM,
    OP_FLOCK,
    OP_FMMAP,
    OP_FMPROT,
    OP_CREATE,
};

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

struct ostrand_audit_data {
    int error;
    int op;
    int type;
    struct ozr_profile *profile;
    const char *name;
    const char *info;
    union {
        void *target;
        struct {
            long pos;
            void *target;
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

extern "C" {
int ozr_audit(int type, struct ozr_profile *profile, struct common_audit_data *sa,
              void (*cb)(struct audit_buffer *, void *));
}
