// SETovix hooks for keys: each key carries the SID its creator chose
// through "keycreate" (or the creator's own), and every use of a key is a
// `key` class check with the key service's permission bits, which are the
// class's bits one for one.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/key.h>
#include <tovix/security.h>
#include <tovix/slab.h>

#include "include/hooks.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

static_assert(KEY_NEED_VIEW == KEY__VIEW && KEY_NEED_READ == KEY__READ && KEY_NEED_WRITE == KEY__WRITE &&
              KEY_NEED_SEARCH == KEY__SEARCH && KEY_NEED_LINK == KEY__LINK && KEY_NEED_SETATTR == KEY__SETATTR);

inline struct key_security_struct *key_sec(const struct key *key)
{
    return static_cast<struct key_security_struct *>(key->security);
}

int setovix_key_alloc(struct key *k, const struct cred *cred, unsigned long)
{
    auto *ksec = static_cast<struct key_security_struct *>(kzalloc(sizeof(struct key_security_struct), GFP_KERNEL_CTX));
    if (!ksec)
        return -ENOMEM;
    const auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
    ksec->sid = tsec->keycreate_sid ? tsec->keycreate_sid : tsec->sid;
    k->security = ksec;
    return 0;
}

void setovix_key_free(struct key *k)
{
    void *ksec = k->security;
    k->security = nullptr;
    kfree(ksec);
}

int setovix_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm)
{
    if (perm == 0)
        return 0;
    return avc_has_perm(cred_sid(cred), key_sec(key_ref_to_ptr(key_ref))->sid, SECCLASS_KEY, perm, nullptr);
}

int setovix_key_getsecurity(struct key *key, char **buffer)
{
    char *context = nullptr;
    u32 len;
    int rc = security_sid_to_context(key_sec(key)->sid, &context, &len);
    if (rc < 0)
        return rc;
    *buffer = context;
    return static_cast<int>(len);
}

} // namespace

void setovix_install_key_hooks(struct security_operations *ops)
{
    ops->key_alloc = setovix_key_alloc;
    ops->key_free = setovix_key_free;
    ops->key_permission = setovix_key_permission;
    ops->key_getsecurity = setovix_key_getsecurity;
}
