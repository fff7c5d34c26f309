// Acting on the object a user-supplied name leads to, with one more try
// when the answer was a stale handle.
#pragma once

#include <tovix/fs.h>
#include <tovix/namei.h>

#include "file_locks.h"

// Looks `name` up (relative to `dfd`) and hands the path to `act`.  A
// failed lookup is final: the lookup has already retried a stale handle
// itself.  A stale handle from `act` means a cached step went out of date
// under it, so the whole walk is done once more, revalidating every step.
template <typename Act>
long with_user_path(int dfd, const char __user *name, unsigned int lookup_flags, Act act)
{
    for (;;) {
        struct path path;
        long error = user_path_at(dfd, name, lookup_flags, &path);
        if (error)
            return error;
        error = act(&path);
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LK_REVAL;
    }
}
