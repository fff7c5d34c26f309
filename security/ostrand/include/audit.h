// Provisional: the declarations this tree needs from the module's audit
// layer, until its own header lands here.
#pragma once

#include <tovix/tsm_audit.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

#include "ostrand.h"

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

enum ozr_ops {
    OP_NULL = 0,
    OP_CAPABLE = 2,
    OP_PTRACE = 33,
    OP_SETRLIMIT = 39,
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
            struct ozr_profile *target;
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
