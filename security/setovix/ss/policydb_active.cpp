// The image of the active policy, for setovixfs "policy": written from
// the server's `policydb` under its read lock.  Kernel only: it lives on
// the server's globals, which the host tests of the reader do not carry.
#include <tovix/errno.h>
#include <tovix/rwlock.h>
#include <tovix/vmalloc.h>

#include "policydb.h"
#include "services.h"

extern "C" {

// The size setovixfs gives "policy": what the writer produces, which can
// exceed the loaded image (see policydb_write_len), so a reader gets the
// whole image.
size_t security_policydb_len(void)
{
    read_lock(&policy_rwlock);
    size_t len = policydb.len;
    size_t written = policydb_write_len(&policydb);
    read_unlock(&policy_rwlock);
    return written > len ? written : len;
}

int security_read_policy(void **data, size_t *len)
{
    if (!ss_initialized)
        return -EINVAL;
    // Callers hold the setovixfs mutex, which serialises loads too: the
    // size cannot change between the two locked sections.
    *len = security_policydb_len();
    *data = vmalloc_user(*len);
    if (!*data)
        return -ENOMEM;
    struct policy_file fp = {static_cast<char *>(*data), *len};
    read_lock(&policy_rwlock);
    int rc = policydb_write(&policydb, &fp);
    read_unlock(&policy_rwlock);
    if (rc) {
        vfree(*data);
        *data = nullptr;
        return rc;
    }
    *len -= fp.len;
    return 0;
}

} // extern "C"
