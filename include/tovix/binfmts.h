// One exec in progress, as the services built so far see it.  Only the
// members those services read exist yet; the exec work adds the rest in
// declaration order.
#pragma once

struct cred;
struct file;

struct tovix_binprm {
    // The new credentials raise effective capabilities.
    unsigned int cap_effective : 1;
    struct file *file; // the program
    struct cred *cred; // the new credentials, until committed
    int unsafe;        // TSM_UNSAFE_* (<tovix/security.h>)
    unsigned int per_clear; // personality bits the flush of the old image clears
    const char *filename;   // as given to exec
};
