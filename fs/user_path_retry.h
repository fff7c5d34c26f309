// The retries the path calls share: a walk done again after a stale
// handle, and an attribute change done again after a delegation break.
#pragma once

#include <tovix/fs.h>
#include <tovix/mutex.h>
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

// Runs `change` (given where notify_change reports a delegation to break)
// under the inode's i_mutex; after breaking a delegation it reported,
// runs it again, as the holder may have changed the inode meanwhile.
template <typename Change>
int notify_change_retrying(struct inode *inode, Change change)
{
    struct inode *delegated_inode = nullptr;
    for (;;) {
        mutex_lock(&inode->i_mutex);
        int error = change(&delegated_inode);
        mutex_unlock(&inode->i_mutex);
        if (!delegated_inode)
            return error;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            return error;
    }
}
