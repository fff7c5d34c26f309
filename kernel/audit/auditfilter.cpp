// Audit rule lists: the wire format of rules, their parsing into kernel
// rules, the six lists and the inode hash they live in, adding, deleting
// and listing, and the system-call classes that rules name by number.
//
// Writers hold audit_filter_mutex; the matchers read the lists under RCU,
// so a rule is never changed in place: a copy replaces it and the
// original is freed after a grace period.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/slab.h>

#include "audit.h"

namespace {

constexpr unsigned int kClassSyscalls = AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES; // 2032

// For each class number the set of its calls, or none; written once at
// start-up, read by parsing and matching.
u32 *classes[AUDIT_SYSCALL_CLASSES];

} // namespace

int audit_register_class(int cls, const unsigned int *list)
{
    auto *p = static_cast<u32 *>(kzalloc(AUDIT_BITMASK_SIZE * sizeof(u32), GFP_KERNEL_CTX));
    if (!p)
        return -ENOMEM;
    for (; *list != ~0u; list++) {
        unsigned int n = *list;
        if (n >= kClassSyscalls) {
            kfree(p);
            return -EINVAL;
        }
        p[n / 32] |= 1u << (n % 32);
    }
    if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls]) {
        kfree(p);
        return -EINVAL;
    }
    classes[cls] = p;
    return 0;
}

int audit_match_class(int cls, unsigned int nr)
{
    if (nr >= AUDIT_BITMASK_SIZE * 32 || cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls])
        return 0;
    return (classes[cls][nr / 32] >> (nr % 32)) & 1;
}
